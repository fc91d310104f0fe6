/*
 * Wraps the Linux file calls for writing a file privately, flushing it and renaming it into place,
 * and for checking who else could change it. Failures come back as a bool, an empty optional or a
 * closed handle, and several calls also turn errno into text. Bytes reach a file through pwrite or
 * a shared mapping; for both, atomic counters per stretch let the thread that completes a stretch
 * make the kernel call for it. SyncFile belongs before RenameDurably, so that a crash cannot leave
 * the final name on unwritten data.
 */
#include "platform/snapshot_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/memory.h"

namespace karvel::platform {
namespace {

bool OwnedByUsOrRoot(const struct stat& info) { return info.st_uid == geteuid() || info.st_uid == 0; }

void SetError(std::string* error, int error_number) {
  if (error != nullptr) *error = ErrorText(error_number);
}

}  // namespace

std::string ErrorText(int error_number) {
  char buffer[128];
  // The GNU strerror_r may return a static string and leave the buffer untouched, so its result is
  // used, not the buffer.
  return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

// "/var/a" gives "/var"; "/a" gives "/", where a plain cut at the slash would leave an empty
// string.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FolderCheck CheckPrivateFolder(const std::string& folder) {
  struct stat info {};
  // stat follows links, so a linked folder is judged by its target's owner and mode.
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return FolderCheck::kMissing;
  if (!OwnedByUsOrRoot(info)) return FolderCheck::kOtherOwner;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FolderCheck::kOpenToOthers;
  if (access(folder.c_str(), W_OK | X_OK) != 0) return FolderCheck::kNotWritable;
  return FolderCheck::kUsable;
}

PathKind KindOfPath(const std::string& path, uint64_t* size) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return PathKind::kMissing;
  if (!S_ISREG(info.st_mode)) return PathKind::kOther;
  // Written for a regular file only; otherwise the caller's value stays as it was.
  if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
  return PathKind::kRegularFile;
}

// A missing path gives false, so this does not tell whether the file exists. A symbolic link
// counts as writable, since Linux gives links mode 0777.
bool WritableByOthers(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !OwnedByUsOrRoot(info);
}

FileHandle CreatePrivateFile(const std::string& path, std::string* error) {
  FileHandle file(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.IsOpen()) SetError(error, errno);
  return file;
}

FileHandle OpenForReading(const std::string& path, std::string* error) {
  FileHandle file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.IsOpen()) SetError(error, errno);
  return file;
}

bool WriteAt(const FileHandle& file, uint64_t offset, std::string_view bytes, std::string* error) {
  while (!bytes.empty()) {
    const ssize_t n = pwrite(file.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno, so it is reported as a full disk; carrying on would loop
      // forever.
      SetError(error, n < 0 ? errno : ENOSPC);
      return false;
    }
    // After a short write of 4 of 10 bytes at offset 100, the next round writes 6 bytes at 104.
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

std::optional<size_t> ReadAt(const FileHandle& file, uint64_t offset, char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(file.Get(), buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // The end of the file is no error: the count so far is returned, 0 when offset lies at or past
    // the end.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// A length of 0 means up to the end of the file. Advice changes only speed, so its result is
// ignored.
void AdviseSequential(const FileHandle& file) { posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

void AdviseWillNeed(const FileHandle& file, uint64_t offset, uint64_t length) {
  posix_fadvise(file.Get(), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

bool OnMemoryFileSystem(const FileHandle& file) {
  struct statfs info {};
  // A file system that cannot be queried is treated as a disk.
  if (fstatfs(file.Get(), &info) != 0) return false;
  return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
}

bool ResizeFile(const FileHandle& file, uint64_t size, std::string* error) {
  if (ftruncate(file.Get(), static_cast<off_t>(size)) == 0) return true;
  SetError(error, errno);
  return false;
}

bool ReserveFileRoom(const FileHandle& file, uint64_t offset, uint64_t length) {
  // Unlike posix_fallocate, this does not fall back to writing into each block where the file
  // system lacks support; it just fails.
  return fallocate(file.Get(), 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0;
}

namespace {

FileMapping MapFile(const FileHandle& file, size_t size, int protection) {
  // mmap refuses a length of 0, so an empty file gives an empty mapping.
  if (size == 0) return {};
  void* data = mmap(nullptr, size, protection, MAP_SHARED, file.Get(), 0);
  if (data == MAP_FAILED) return {};
  return {static_cast<char*>(data), size};
}

// Adds [offset, offset + length) to the bytes done in each whole stretch of
// a region of `size` bytes, and calls whole(stretch) for each stretch whose
// last byte this was; the tail past the last whole stretch is not counted.
template <typename Whole>
void TallyStretches(std::atomic<uint64_t>* done, uint64_t size, uint64_t stretch_bytes, uint64_t offset,
                    uint64_t length, const Whole& whole) {
  // With 8 MiB stretches, a 20 MiB region has 2 whole ones. A range of 4 MiB at 6 MiB adds 2 MiB
  // to stretch 0, then 2 MiB to stretch 1.
  const uint64_t whole_stretches = size / stretch_bytes;
  for (const uint64_t end = offset + length; offset < end;) {
    const uint64_t stretch = offset / stretch_bytes;
    if (stretch >= whole_stretches) return;
    const uint64_t part = std::min(end, (stretch + 1) * stretch_bytes) - offset;
    // fetch_add returns the old count, so just one thread sees the sum reach the full stretch.
    // This holds only if each byte is reported once: a repeat would fill the count early or jump
    // past it. Relaxed order is enough, as atomicity alone picks that thread.
    if (done[stretch].fetch_add(part, std::memory_order_relaxed) + part == stretch_bytes) whole(stretch);
    offset += part;
  }
}

}  // namespace

FileMapping::FileMapping(char* data, size_t size)
    : data_(data), size_(size), done_(std::make_unique<std::atomic<uint64_t>[]>(size / kSnapshotStretch + 1)) {}

// The source is left null, so its destructor unmaps nothing and the mapping keeps one owner.
FileMapping::FileMapping(FileMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), done_(std::move(other.done_)) {}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    // The mapping held so far is released before its address is overwritten; the self-assignment
    // check keeps this from unmapping the very mapping being kept.
    if (data_ != nullptr) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    done_ = std::move(other.done_);
  }
  return *this;
}

FileMapping::~FileMapping() {
  if (data_ != nullptr) munmap(data_, size_);
}

bool FileMapping::PrepareWrite(uint64_t offset, size_t length) const {
  // Subtracting from size_ instead of adding to offset keeps a huge length from wrapping round and
  // passing.
  if (offset > size_ || length > size_ - offset) return false;
  // madvise needs a page-aligned start. With 4096-byte pages, offset 5000 becomes 4096 and the
  // length grows by 904.
  const uint64_t first = offset - offset % PageBytes();
  return madvise(data_ + first, offset + length - first, MADV_POPULATE_WRITE) == 0;
}

void FileMapping::Done(uint64_t offset, size_t length) const {
  // An empty mapping has size 0, so only an empty range passes, and the absent counters are not
  // touched.
  if (offset > size_ || length > size_ - offset) return;
  TallyStretches(done_.get(), size_, kSnapshotStretch, offset, length, [this](uint64_t stretch) {
    madvise(data_ + stretch * kSnapshotStretch, kSnapshotStretch, MADV_DONTNEED);
  });
}

// Keeps the descriptor number, not the handle, so the file must stay open for as long as Written
// is called.
WritebackAsWritten::WritebackAsWritten(const FileHandle& file, uint64_t largest_size)
    : descriptor_(file.Get()),
      size_(largest_size),
      written_(std::make_unique<std::atomic<uint64_t>[]>(largest_size / kSnapshotStretch + 1)) {}

// Only a start: the kernel queues the stretch's pages for the disk and
// returns; the flush at the end waits for them. A failure here costs only
// the overlap, since that flush writes whatever is left and reports errors.
void WritebackAsWritten::Written(uint64_t offset, uint64_t length) const {
  if (descriptor_ < 0 || offset > size_ || length > size_ - offset) return;
  TallyStretches(written_.get(), size_, kSnapshotStretch, offset, length, [this](uint64_t stretch) {
    sync_file_range(descriptor_, static_cast<off_t>(stretch * kSnapshotStretch), kSnapshotStretch,
                    SYNC_FILE_RANGE_WRITE);
  });
}

FileMapping MapForWriting(const FileHandle& file, size_t size) { return MapFile(file, size, PROT_READ | PROT_WRITE); }

bool SyncFile(const FileHandle& file, std::string* error) {
  if (fsync(file.Get()) == 0) return true;
  SetError(error, errno);
  return false;
}

bool RenameDurably(const std::string& from, const std::string& to, std::string* error) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    SetError(error, errno);
    return false;
  }
  const FileHandle folder(open(FolderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename has already taken effect, so the outcome of this flush does not change the result.
  if (folder.IsOpen()) fsync(folder.Get());
  return true;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

std::vector<std::string> NamesStartingWith(const std::string& folder, std::string_view prefix) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  // A folder that cannot be opened looks the same to the caller as one without matches.
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  return names;
}

}  // namespace karvel::platform
