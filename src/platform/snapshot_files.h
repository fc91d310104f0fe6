// Files as a snapshot of the cache needs them (src/warm): a private new file
// created beside its final name, written and read at offsets from several
// threads, flushed to disk and renamed into place; and the checks that keep
// another user from planting or changing one (the folder's owner and mode,
// the file's). Errors come back as strerror text for the console.
// Thread-safe: the descriptor calls (pread, pwrite) take no shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace karvel::platform {

enum class FolderCheck {
  kUsable,
  kMissing,       // no such folder (or not a folder)
  kNotWritable,   // this process cannot create files in it
  kOpenToOthers,  // group or others may write in it
  kOtherOwner,    // owned by another user (and not by root)
};

// Checks the folder a file is to be kept in.
FolderCheck CheckPrivateFolder(const std::string& folder);

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& path);

enum class PathKind { kMissing, kRegularFile, kOther };
// What lies at the path, links not followed; size of a regular file.
PathKind KindOfPath(const std::string& path, uint64_t* size = nullptr);

// Whether a regular file may be written by group or others, or belongs to
// another user than this process's (root excepted).
bool WritableByOthers(const std::string& path);

// A new file at path for reading and writing (a mapping of it needs both),
// mode 0600, never one already there nor through a link
// (O_EXCL|O_NOFOLLOW); closed, with *error set, on failure.
FileHandle CreatePrivateFile(const std::string& path, std::string* error);
// An existing regular file for reading, not through a link.
FileHandle OpenForReading(const std::string& path, std::string* error);

// The whole buffer at offset, retrying short writes; false with *error.
bool WriteAt(const FileHandle& file, uint64_t offset, std::string_view bytes, std::string* error);
// Fills buffer from offset; gives the bytes read (fewer at the end of the
// file), nothing on an error.
std::optional<size_t> ReadAt(const FileHandle& file, uint64_t offset, char* buffer, size_t length);
// Tells the kernel the file is read once from start to end.
void AdviseSequential(const FileHandle& file);
// Starts reading [offset, offset + length) from the disk into the page cache.
void AdviseWillNeed(const FileHandle& file, uint64_t offset, uint64_t length);

// Whether the file lives in memory (tmpfs, ramfs), where writers of one file
// take turns on its lock for every write but may copy into a shared mapping
// of it side by side.
bool OnMemoryFileSystem(const FileHandle& file);
// Sets the file's size: a file grown so reads as zeros there and takes no
// room until written.
bool ResizeFile(const FileHandle& file, uint64_t size, std::string* error);
// Gives the file room for [offset, offset + length) now, growing it as
// needed, so that writing there later finds its pages allocated (and can
// no longer fail for want of room); false when the file system has no room
// or cannot reserve.
bool ReserveFileRoom(const FileHandle& file, uint64_t offset, uint64_t length);

// A file written for a snapshot is followed in stretches of this size: a
// mapping drops its pages from resident memory, a disk file starts their
// writing, each stretch once it is whole.
inline constexpr uint64_t kSnapshotStretch = uint64_t{8} << 20;

// A shared mapping of a file, unmapped when it goes. Empty when the system
// refused it.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(char* data, size_t size);
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  bool IsMapped() const { return data_ != nullptr; }
  char* Data() const { return data_; }
  size_t Size() const { return size_; }

  // Makes [offset, offset + length) present and writable, the file's room
  // for it taken: false, nothing written, where the file system has no room
  // (a plain store to such a page would kill the process with SIGBUS).
  bool PrepareWrite(uint64_t offset, size_t length) const;
  // [offset, offset + length) is not looked at again: once every byte of a
  // stretch of kSnapshotStretch is, its pages leave the process's resident
  // memory (their bytes stay in the file). Whole stretches, since every drop
  // interrupts each thread of the process to forget the pages; with a few
  // threads working near one another, a few stretches stay resident.
  // Thread-safe.
  void Done(uint64_t offset, size_t length) const;

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> done_;  // bytes done per whole stretch
};

// The first `size` bytes of a file opened for writing.
FileMapping MapForWriting(const FileHandle& file, size_t size);

// Starts the disk's writing of a file's pages as each whole stretch of it is
// written, so that the disk works while the file is still being filled and
// the flush at the end finds little left (990 MB: that flush took 0.2 s
// after the writes). For a file written once at offsets below largest_size,
// by several threads. Empty: does nothing.
class WritebackAsWritten {
 public:
  WritebackAsWritten() = default;
  WritebackAsWritten(const FileHandle& file, uint64_t largest_size);

  // Thread-safe.
  void Written(uint64_t offset, uint64_t length) const;

 private:
  int descriptor_ = -1;
  uint64_t size_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> written_;  // bytes written per whole stretch
};

bool SyncFile(const FileHandle& file, std::string* error);
// Renames within a folder, then flushes the folder so that the new name
// survives a crash of the machine.
bool RenameDurably(const std::string& from, const std::string& to, std::string* error);
bool RemoveFile(const std::string& path);  // false when it was not there or stays
// Names of the folder's entries that start with prefix.
std::vector<std::string> NamesStartingWith(const std::string& folder, std::string_view prefix);

std::string ErrorText(int error_number);

}  // namespace karvel::platform
