// Files as the logs and the configuration reader need them: an owned
// descriptor, append-only log files written one record per write(2), and
// reading a whole small file. Called by log/ and config/; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace karvel::platform {

// Joins a directory text and a file name with "/"; an empty directory means
// the current working directory.
std::string JoinPath(std::string_view dir, std::string_view name);

// An open file descriptor, closed when the owner goes away.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool IsOpen() const { return fd_ >= 0; }
  int Get() const { return fd_; }
  int Release();
  void Close();

 private:
  int fd_ = -1;
};

// Opens (creating it if missing) a file for appending; closed on failure.
FileHandle OpenForAppend(const std::string& path);

// One write(2) of the whole record; a short or failed write is ignored.
void WriteRecord(const FileHandle& file, std::string_view record);

// Appends one record to the file at path: open, write, close.
void AppendRecord(const std::string& path, std::string_view record);

enum class ReadStatus { kOk, kNotOpened, kReadError };
// Reads the whole file into contents; on kReadError contents holds what was
// read before the error.
ReadStatus ReadWholeFile(const std::string& path, std::string& contents);

// Whether the file's mode lets its group or anyone else read it.
bool ReadableByOthers(const std::string& path);

}  // namespace karvel::platform
