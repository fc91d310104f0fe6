#include "warm/save.h"

#include <array>
#include <atomic>
#include <cmath>
#include <string_view>

#include "platform/clock.h"
#include "platform/locks.h"
#include "platform/snapshot_files.h"
#include "warm/checksum.h"
#include "warm/parallel.h"
#include "warm/warm_format.h"

namespace karvel::warm {
namespace {

constexpr size_t kWalkBatch = 256;
constexpr int kProgressMs = 2000;

// The store's moments (its own clock) as UTC Unix seconds.
struct ClockPair {
  int64_t wall = platform::WallClockSecond();
  platform::TDayTime day = platform::Now();
  int64_t UnixOf(platform::TDayTime moment) const {
    return wall + std::llround((moment - day) * platform::kSecondsPerDay);
  }
};

struct SaveJob {
  SaveJob(const store::ItemStore& walked, const platform::FileHandle& written) : store(walked), file(written) {}
  const store::ItemStore& store;
  const platform::FileHandle& file;
  // On a file system in memory, blocks are copied into this mapping of the
  // file, side by side; past its end, or where a copy cannot be prepared,
  // they are written.
  platform::FileMapping mapping;
  // Elsewhere the disk writes the file while it grows.
  platform::WritebackAsWritten writeback;
  // The file's first bytes whose room was reserved before the save: copies
  // there need no preparing.
  uint64_t reserved = 0;
  ClockPair clock;
  std::atomic<size_t> next_shard{0};
  std::atomic<uint64_t> end_offset{kHeaderSize};
  std::atomic<uint64_t> items{0};
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> highest_cas{0};
  std::atomic<bool> failed{false};
  platform::Mutex error_mutex;
  std::string error GUARDED_BY(error_mutex);

  void Fail(const std::string& why) {
    platform::MutexLock lock(error_mutex);
    if (!failed.exchange(true)) error = why;
  }
  std::string Error() {
    platform::MutexLock lock(error_mutex);
    return error;
  }
};

void RaiseTo(std::atomic<uint64_t>& highest, uint64_t value) {
  uint64_t seen = highest.load(std::memory_order_relaxed);
  while (seen < value && !highest.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

FileRecord ToFileRecord(const store::ItemRecord& record, const ClockPair& clock) {
  FileRecord out;
  out.key = record.key;
  out.value = record.value;
  out.flags = record.flags;
  out.cas = record.cas;
  out.expire_at = store::Expires(record.expire) ? std::max<int64_t>(clock.UnixOf(record.expire), 1) : 0;
  out.accessed_at = clock.wall - record.idle_seconds;
  out.use_count = record.use_count;
  out.on_probation = record.on_probation;
  out.marks = record.marks;
  return out;
}

// One thread's share: a buffer per rank, written out as a block when the
// next record would take it past the block size. Each buffer keeps room for
// its block's header in front of the records, so that a block goes out in
// one write: writers of one file take turns on its lock for every write.
class BlockWriter {
 public:
  explicit BlockWriter(SaveJob& job) : job_(job) {
    for (std::string& buffer : buffers_) {
      buffer.reserve(kBlockHeaderSize + kBlockTarget);
      buffer.resize(kBlockHeaderSize);
    }
  }

  void Add(const store::ItemRecord& record) {
    const FileRecord file_record = ToFileRecord(record, job_.clock);
    const unsigned rank = RankOf(record.use_count, record.on_probation);
    RaiseTo(job_.highest_cas, record.cas);
    const size_t size = RecordSize(file_record);
    if (size > kBlockTarget) {
      WriteAlone(file_record, rank);
      return;
    }
    if (buffers_[rank].size() - kBlockHeaderSize + size > kBlockTarget) Flush(rank);
    AppendRecord(file_record, buffers_[rank]);
    ++counts_[rank];
  }

  void FlushAll() {
    for (unsigned rank = 0; rank < kRanks; ++rank) Flush(rank);
  }

 private:
  void Flush(unsigned rank) {
    std::string& buffer = buffers_[rank];
    if (buffer.size() == kBlockHeaderSize) return;
    const uint32_t crc = Crc32c(std::string_view(buffer).substr(kBlockHeaderSize));
    PutHeader(buffer, rank, counts_[rank], buffer.size() - kBlockHeaderSize, crc);
    Write(counts_[rank], {buffer});
    buffer.resize(kBlockHeaderSize);
    counts_[rank] = 0;
  }

  // A record larger than a block goes out as a block of its own, its value
  // written straight from the item.
  void WriteAlone(const FileRecord& record, unsigned rank) {
    std::string encoded(kBlockHeaderSize, '\0');
    AppendRecordHead(record, encoded);
    const uint32_t crc = Crc32c(record.value, Crc32c(std::string_view(encoded).substr(kBlockHeaderSize)));
    PutHeader(encoded, rank, 1, encoded.size() - kBlockHeaderSize + record.value.size(), crc);
    Write(1, {encoded, record.value});
  }

  static void PutHeader(std::string& buffer, unsigned rank, uint32_t records, uint64_t payload, uint32_t crc) {
    const BlockHeader block{static_cast<uint32_t>(payload), records, static_cast<uint8_t>(rank), crc};
    buffer.replace(0, kBlockHeaderSize, EncodeBlockHeader(block));
  }

  // parts: the block, its header first.
  void Write(uint32_t records, std::initializer_list<std::string_view> parts) {
    if (job_.failed.load(std::memory_order_relaxed)) return;
    uint64_t total = 0;
    for (std::string_view part : parts) total += part.size();
    uint64_t at = job_.end_offset.fetch_add(total, std::memory_order_relaxed);
    if (!CopyIntoMapping(at, total, parts) && WriteParts(at, parts)) job_.writeback.Written(at, total);
    // In the file now: its pages need not stay in this process's memory,
    // which would otherwise grow by the file's size.
    if (job_.mapping.IsMapped()) job_.mapping.Done(at, total);
    job_.items.fetch_add(records, std::memory_order_relaxed);
    job_.blocks.fetch_add(1, std::memory_order_relaxed);
  }

  bool CopyIntoMapping(uint64_t at, uint64_t total, std::initializer_list<std::string_view> parts) {
    const platform::FileMapping& mapping = job_.mapping;
    if (!mapping.IsMapped()) return false;
    if (at + total > job_.reserved && !mapping.PrepareWrite(at, total)) return false;
    char* to = mapping.Data() + at;
    for (std::string_view part : parts) to = std::copy(part.begin(), part.end(), to);
    return true;
  }

  bool WriteParts(uint64_t at, std::initializer_list<std::string_view> parts) {
    std::string error;
    for (std::string_view part : parts) {
      if (!platform::WriteAt(job_.file, at, part, &error)) {
        job_.Fail(error);
        return false;
      }
      at += part.size();
    }
    return true;
  }

  SaveJob& job_;
  std::array<std::string, kRanks> buffers_;
  std::array<uint32_t, kRanks> counts_{};
};

void SaveShards(void* context) {
  SaveJob& job = *static_cast<SaveJob*>(context);
  BlockWriter writer(job);
  const size_t shards = job.store.ShardCount();
  for (;;) {
    const size_t shard = job.next_shard.fetch_add(1, std::memory_order_relaxed);
    if (shard >= shards || job.failed.load(std::memory_order_relaxed)) break;
    store::WalkCursor cursor;
    cursor.shard = shard;
    cursor.end_shard = shard + 1;
    while (!cursor.done && !job.failed.load(std::memory_order_relaxed)) {
      job.store.VisitRecords(cursor, kWalkBatch, [&writer](const store::ItemRecord& record) { writer.Add(record); });
    }
  }
  writer.FlushAll();
}

bool Finish(SaveJob& job, const platform::FileHandle& file, const std::string& temp, const std::string& path,
            std::string& error) {
  FileHeader header;
  header.saved_at = job.clock.wall;
  if (const std::optional<platform::TDayTime> flush = job.store.PendingFlush()) {
    header.pending_flush_at = std::max<int64_t>(job.clock.UnixOf(*flush), 1);
  }
  header.records = job.items.load();
  header.blocks = job.blocks.load();
  header.highest_cas = job.highest_cas.load();
  job.mapping = platform::FileMapping();
  return platform::WriteAt(file, 0, EncodeHeader(header), &error) &&
         platform::ResizeFile(file, job.end_offset.load(), &error) && platform::SyncFile(file, &error) &&
         platform::RenameDurably(temp, path, &error);
}

// The most the file can take: a record carries at most kRecordHeaderSize
// bytes beside the key and value its item's slot holds, every block holds at
// least one record, and each thread leaves one block per rank unfilled.
uint64_t LargestFileSize(const store::ItemStore& store, int threads) {
  const store::StoreStats stats = store.Stats();
  const uint64_t per_item = kRecordHeaderSize + kBlockHeaderSize;
  return kHeaderSize + stats.held_bytes + stats.curr_items * per_item +
         static_cast<uint64_t>(threads) * kRanks * kBlockHeaderSize;
}

// On a file system in memory, a mapping of the whole file it may become; its
// size is set back to what was written once the blocks are in. On a disk,
// the writing out of what is written.
void ChooseHowToWrite(SaveJob& job, int threads) {
  // The store may have shrunk since room was reserved: the reserved pages
  // stay in the file until the last resize.
  const uint64_t largest = std::max(LargestFileSize(job.store, threads), job.reserved);
  if (!platform::OnMemoryFileSystem(job.file)) {
    job.writeback = platform::WritebackAsWritten(job.file, largest);
    return;
  }
  if (largest > SIZE_MAX || !platform::ResizeFile(job.file, largest, nullptr)) return;
  job.mapping = platform::MapForWriting(job.file, static_cast<size_t>(largest));
  // The header goes in last, by a write.
  if (job.mapping.IsMapped()) job.mapping.Done(0, kHeaderSize);
}

}  // namespace

std::string TempPathOf(const std::string& path) { return path + ".tmp"; }

PreparedFile PrepareSaveFile(const store::ItemStore& store, const std::string& path, int64_t until_ms) {
  PreparedFile prepared;
  prepared.file = platform::CreatePrivateFile(TempPathOf(path), nullptr);
  if (!prepared.file.IsOpen() || !platform::OnMemoryFileSystem(prepared.file)) return prepared;
  // A step is a few tens of milliseconds on tmpfs; the last one measured
  // says whether another still ends in time.
  constexpr uint64_t kReserveStep = uint64_t{64} << 20;
  const uint64_t wanted = LargestFileSize(store, SnapshotThreads());
  int64_t step_ms = 0;
  while (prepared.reserved < wanted) {
    const int64_t start_ms = platform::MonotonicMs();
    if (start_ms + step_ms > until_ms) break;
    const uint64_t length = std::min(kReserveStep, wanted - prepared.reserved);
    if (!platform::ReserveFileRoom(prepared.file, prepared.reserved, length)) break;
    prepared.reserved += length;
    step_ms = platform::MonotonicMs() - start_ms;
  }
  return prepared;
}

SaveOutcome SaveSnapshot(const store::ItemStore& store, const std::string& path,
                         const std::function<void(uint64_t, uint64_t)>& progress, PreparedFile prepared) {
  SaveOutcome outcome;
  const std::string temp = TempPathOf(path);
  platform::FileHandle file =
      prepared.file.IsOpen() ? std::move(prepared.file) : platform::CreatePrivateFile(temp, &outcome.error);
  if (!file.IsOpen()) {
    outcome.error = temp + ": " + outcome.error;
    return outcome;
  }
  SaveJob job(store, file);
  job.reserved = prepared.reserved;
  const int threads = SnapshotThreads();
  ChooseHowToWrite(job, threads);
  RunInParallel(threads, SaveShards, &job, kProgressMs,
                [&job, &progress] { progress(job.items.load(), job.end_offset.load()); });
  std::string error;
  if (job.failed.load() || !Finish(job, file, temp, path, error)) {
    outcome.error = job.failed.load() ? job.Error() : error;
    platform::RemoveFile(temp);
    return outcome;
  }
  outcome.saved = true;
  outcome.items = job.items.load();
  outcome.bytes = job.end_offset.load();
  return outcome;
}

}  // namespace karvel::warm
