/*
 * Opens, reads and appends to files through FileHandle, which owns one descriptor and closes it
 * when destroyed. Open failures travel as a handle holding a negative descriptor, which
 * WriteRecord skips and ReadWholeFile reports as kNotOpened.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace karvel::platform {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this check a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

FileHandle::~FileHandle() { Close(); }

// The caller now owns the descriptor and must close it; this handle is left closed.
int FileHandle::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileHandle::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileHandle OpenForAppend(const std::string& path) {
  // O_APPEND moves to the end of the file as part of each write, so records from several handles
  // do not overwrite each other.
  return FileHandle(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

void WriteRecord(const FileHandle& file, std::string_view record) {
  if (!file.IsOpen()) return;
  ssize_t ignored = ::write(file.Get(), record.data(), record.size());
  (void)ignored;
}

void AppendRecord(const std::string& path, std::string_view record) {
  FileHandle file = OpenForAppend(path);
  WriteRecord(file, record);
}

ReadStatus ReadWholeFile(const std::string& path, std::string& contents) {
  contents.clear();
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsOpen()) return ReadStatus::kNotOpened;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n > 0) {
      contents.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return ReadStatus::kOk;
    } else if (errno != EINTR) {
      // An interrupted read falls through to another round; other errors end here with the earlier
      // chunks still in contents.
      return ReadStatus::kReadError;
    }
  }
}

bool ReadableByOthers(const std::string& path) {
  struct stat status {};
  // A file that cannot be examined, such as a missing one, counts as not readable by others.
  if (::stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace karvel::platform
