#include "warm/load.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/locks.h"
#include "warm/checksum.h"
#include "warm/parallel.h"
#include "warm/warm_format.h"

namespace karvel::warm {
namespace {

constexpr int kProgressMs = 2000;

struct BlockPlace {
  uint64_t offset;  // of its payload
  BlockHeader header;
};

// The blocks found so far, in file order: the scanner appends, loaders read
// the first Count() from any thread. Kept in segments that never move, so
// that an append never disturbs a reader.
class BlockPlaces {
 public:
  // Room for as many as the file can hold, set before the scan.
  explicit BlockPlaces(uint64_t most) : segments_(static_cast<size_t>(most / kSegment + 1)) {}

  void Append(const BlockPlace& place) {
    const size_t count = count_.load(std::memory_order_relaxed);
    std::unique_ptr<BlockPlace[]>& segment = segments_[count / kSegment];
    if (!segment) segment = std::make_unique<BlockPlace[]>(kSegment);
    segment[count % kSegment] = place;
    count_.store(count + 1, std::memory_order_release);
  }
  size_t Count() const { return count_.load(std::memory_order_acquire); }
  // Only below a Count() seen.
  const BlockPlace& operator[](size_t index) const { return segments_[index / kSegment][index % kSegment]; }

 private:
  static constexpr size_t kSegment = 4096;
  std::vector<std::unique_ptr<BlockPlace[]>> segments_;
  std::atomic<size_t> count_{0};
};

struct LoadJob {
  LoadJob(store::ItemStore& filled, const Source& read, const FileHeader& header, const LoadClock& now)
      : store(filled),
        source(read),
        file(header),
        clock(now),
        blocks(std::min<uint64_t>(header.blocks, read.Size() / kBlockHeaderSize)) {}
  store::ItemStore& store;
  const Source& source;
  const FileHeader& file;
  LoadClock clock;
  BlockPlaces blocks;
  // Unlimited, blocks load as the scan finds them, in file order; under a
  // limit the scan ends first and each round loads order[next, order_end).
  bool streamed = true;
  std::atomic<bool> scan_taken{false};
  std::atomic<bool> scan_done{false};
  std::string scan_problem;  // set by the scan before scan_done
  uint64_t advised_to = 0;   // the file is being read ahead up to here
  std::vector<size_t> order;
  size_t order_end = 0;
  std::atomic<size_t> next{0};
  int64_t elapsed = 0;  // seconds between save and load, 0 or more
  std::atomic<uint64_t> loaded{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> dropped_expired{0};
  std::atomic<uint64_t> dropped_limit{0};
  platform::Mutex problem_mutex;
  std::string problem GUARDED_BY(problem_mutex);

  void Problem(const std::string& why) {
    platform::MutexLock lock(problem_mutex);
    if (problem.empty()) problem = why;
  }
};

// Read ahead of the scan by this much, so that a disk streams while the
// loaders parse what came in; asked for a step at a time, since each ask
// holds the scan while the kernel queues its reads.
constexpr uint64_t kReadAhead = uint64_t{128} << 20;
constexpr uint64_t kReadAheadStep = uint64_t{8} << 20;

void ReadAheadOf(LoadJob& job, uint64_t offset) {
  while (job.advised_to < offset + kReadAhead && job.advised_to < job.source.Size()) {
    job.source.WillNeed(job.advised_to, kReadAheadStep);
    job.advised_to += kReadAheadStep;
  }
}

// The blocks the file holds, in file order; stops at the first block header
// that does not hold, saying why.
void ScanBlocks(LoadJob& job) {
  const uint64_t size = job.source.Size();
  uint64_t offset = kHeaderSize;
  char bytes[kBlockHeaderSize];
  std::string& problem = job.scan_problem;
  for (uint64_t i = 0; i < job.file.blocks; ++i) {
    ReadAheadOf(job, offset);
    const std::optional<size_t> read = job.source.ReadAt(offset, bytes, kBlockHeaderSize);
    if (!read) {
      problem = "read error at block " + std::to_string(i);
      break;
    }
    BlockHeader header;
    if (const std::optional<std::string> bad = DecodeBlockHeader({bytes, *read}, header)) {
      problem = *bad + " at block " + std::to_string(i) + " (offset " + std::to_string(offset) + ")";
      break;
    }
    if (size - offset - kBlockHeaderSize < header.payload_size) {
      problem = "truncated in block " + std::to_string(i);
      break;
    }
    job.blocks.Append({offset + kBlockHeaderSize, header});
    offset += kBlockHeaderSize + header.payload_size;
  }
  if (problem.empty() && offset != size) problem = "bytes after the last block";
  job.scan_done.store(true, std::memory_order_release);
}

// Moments beyond any clock's reach (a file made by hand) are kept within
// it, so that the sums below cannot overflow.
int64_t WithinReach(int64_t moment) {
  constexpr int64_t kFar = int64_t{1} << 40;
  return std::clamp(moment, -kFar, kFar);
}

// Seconds left of a saved moment at load; 0 or less: passed.
int64_t SecondsLeft(int64_t saved_moment, const LoadJob& job) {
  return WithinReach(saved_moment) - WithinReach(job.file.saved_at) - job.elapsed;
}

// Whole blocks only: every record is read and checked before any goes in.
bool ReadRecords(std::string_view payload, uint32_t count, std::vector<FileRecord>& records) {
  records.clear();
  size_t offset = 0;
  FileRecord record;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadRecord(payload, offset, record)) return false;
    records.push_back(record);
  }
  return offset == payload.size();
}

// The record as the store takes it; false, counted as dropped, when its
// expiry passed while karvel was stopped.
bool ToItemRecord(LoadJob& job, const FileRecord& record, store::ItemRecord& item) {
  item = store::ItemRecord{};
  item.key = record.key;
  item.value = record.value;
  item.flags = record.flags;
  item.cas = record.cas;
  if (record.expire_at != 0) {
    const int64_t left = SecondsLeft(record.expire_at, job);
    if (left <= 0) {
      job.dropped_expired.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    item.expire = job.clock.day_now + static_cast<double>(left) / platform::kSecondsPerDay;
  }
  const int64_t idle = WithinReach(job.file.saved_at) + job.elapsed - WithinReach(record.accessed_at);
  item.idle_seconds = static_cast<uint32_t>(std::clamp<int64_t>(idle, 0, UINT32_MAX));
  item.use_count = record.use_count;
  item.on_probation = record.on_probation;
  item.marks = record.marks;
  return true;
}

// A block's records go in as one batch.
void Insert(LoadJob& job, const std::vector<FileRecord>& records, std::vector<store::ItemRecord>& items,
            std::vector<store::StoreOutcome>& outcomes) {
  items.resize(records.size());
  size_t kept = 0;
  for (const FileRecord& record : records) {
    if (ToItemRecord(job, record, items[kept])) ++kept;
  }
  items.resize(kept);
  outcomes.resize(kept);
  job.store.InsertRecords(items, outcomes);
  const auto stored = static_cast<uint64_t>(std::count(outcomes.begin(), outcomes.end(), store::StoreOutcome::kStored));
  job.loaded.fetch_add(stored, std::memory_order_relaxed);
  job.dropped_limit.fetch_add(kept - stored, std::memory_order_relaxed);
}

// The block's payload, read into buffer; nothing when it cannot be read.
std::optional<std::string_view> PayloadOf(const LoadJob& job, const BlockPlace& place, std::string& buffer) {
  const size_t size = place.header.payload_size;
  buffer.resize(size);
  const std::optional<size_t> read = job.source.ReadAt(place.offset, buffer.data(), size);
  if (!read || *read != size) return std::nullopt;
  return buffer;
}

void LoadBlock(LoadJob& job, size_t index, std::string& buffer, std::vector<FileRecord>& records,
               std::vector<store::ItemRecord>& items, std::vector<store::StoreOutcome>& outcomes) {
  const BlockPlace& place = job.blocks[index];
  job.bytes.fetch_add(kBlockHeaderSize + place.header.payload_size, std::memory_order_relaxed);
  const std::optional<std::string_view> payload = PayloadOf(job, place, buffer);
  if (!payload) return job.Problem("read error in block " + std::to_string(index));
  if (Crc32c(*payload) != place.header.payload_crc) {
    job.Problem("checksum does not match in block " + std::to_string(index));
  } else if (!ReadRecords(*payload, place.header.records, records)) {
    job.Problem("unsound record in block " + std::to_string(index));
  } else {
    Insert(job, records, items, outcomes);
  }
}

// The next block in file order once the scan has found it; none when the
// scan ended before it.
std::optional<size_t> NextScanned(LoadJob& job) {
  constexpr int kWaitMs = 1;
  const size_t at = job.next.fetch_add(1, std::memory_order_relaxed);
  while (at >= job.blocks.Count()) {
    // Read again after seeing the scan done: it may have found more before.
    if (job.scan_done.load(std::memory_order_acquire) && at >= job.blocks.Count()) return std::nullopt;
    platform::SleepMs(kWaitMs);
  }
  return at;
}

std::optional<size_t> NextInOrder(LoadJob& job) {
  const size_t at = job.next.fetch_add(1, std::memory_order_relaxed);
  if (at >= job.order_end) return std::nullopt;
  return job.order[at];
}

// The first thread to arrive scans, while the others load what it found;
// then it loads too.
void LoadBlocks(void* context) {
  LoadJob& job = *static_cast<LoadJob*>(context);
  if (job.streamed && !job.scan_taken.exchange(true)) ScanBlocks(job);
  std::string buffer;
  std::vector<FileRecord> records;
  std::vector<store::ItemRecord> items;
  std::vector<store::StoreOutcome> outcomes;
  while (const std::optional<size_t> index = job.streamed ? NextScanned(job) : NextInOrder(job)) {
    LoadBlock(job, *index, buffer, records, items, outcomes);
  }
}

// Under a limit, rank by rank from the most used.
std::vector<std::pair<size_t, size_t>> Rounds(LoadJob& job) {
  const size_t count = job.blocks.Count();
  job.order.resize(count);
  for (size_t i = 0; i < count; ++i) job.order[i] = i;
  std::stable_sort(job.order.begin(), job.order.end(),
                   [&job](size_t a, size_t b) { return job.blocks[a].header.rank > job.blocks[b].header.rank; });
  std::vector<std::pair<size_t, size_t>> rounds;
  for (size_t start = 0; start < count;) {
    size_t end = start;
    while (end < count && job.blocks[job.order[end]].header.rank == job.blocks[job.order[start]].header.rank) ++end;
    rounds.emplace_back(start, end);
    start = end;
  }
  return rounds;
}

// The items the load will bring: all the file holds, or under a memory
// limit the share of it that fits in the room left. The header's count is
// believed only as far as the file's size allows, since a file made by hand
// may claim any.
uint64_t ExpectedItems(const store::ItemStore& store, const FileHeader& file, uint64_t file_size) {
  const uint64_t records = std::min(file.records, file_size / (kRecordHeaderSize + 1));
  const store::StoreStats stats = store.Stats();
  if (stats.limit_bytes == 0) return records;
  const uint64_t room = stats.limit_bytes > stats.held_bytes ? stats.limit_bytes - stats.held_bytes : 0;
  if (room >= file_size) return records;
  return static_cast<uint64_t>(static_cast<double>(records) * static_cast<double>(room) /
                               static_cast<double>(std::max<uint64_t>(file_size, 1)));
}

}  // namespace

LoadOutcome LoadSnapshot(store::ItemStore& store, const Source& source, const LoadClock& clock, int threads,
                         const std::function<void(uint64_t, uint64_t)>& progress) {
  LoadOutcome outcome;
  std::string header_bytes(kHeaderSize, '\0');
  const std::optional<size_t> read = source.ReadAt(0, header_bytes.data(), kHeaderSize);
  if (!read) {
    outcome.problem = "read error in the header";
    return outcome;
  }
  header_bytes.resize(*read);
  FileHeader file;
  if (const std::optional<std::string> bad = DecodeHeader(header_bytes, file)) {
    outcome.problem = *bad;
    return outcome;
  }
  LoadJob job(store, source, file, clock);
  ReadAheadOf(job, kHeaderSize);
  job.elapsed = std::max<int64_t>(WithinReach(clock.wall_now) - WithinReach(file.saved_at), 0);
  const bool flushed = file.pending_flush_at != 0 && SecondsLeft(file.pending_flush_at, job) <= 0;
  const auto tick = [&job, &progress] { progress(job.loaded.load(), job.bytes.load()); };
  if (flushed) {
    // A flush_all that came due while karvel was stopped took every item.
    outcome.dropped_expired = file.records;
    ScanBlocks(job);
  } else {
    store.ExpectItems(ExpectedItems(store, file, source.Size()));
    job.streamed = store.Stats().limit_bytes == 0;
    if (job.streamed) {
      RunInParallel(threads, LoadBlocks, &job, kProgressMs, tick);
    } else {
      ScanBlocks(job);
      for (const auto& [start, end] : Rounds(job)) {
        job.next.store(start);
        job.order_end = end;
        RunInParallel(threads, LoadBlocks, &job, kProgressMs, tick);
      }
    }
    if (file.pending_flush_at != 0) {
      store.FlushAll(clock.day_now +
                     static_cast<double>(SecondsLeft(file.pending_flush_at, job)) / platform::kSecondsPerDay);
    }
  }
  outcome.loaded = job.loaded.load();
  outcome.bytes = kHeaderSize + job.bytes.load();
  outcome.dropped_expired += job.dropped_expired.load();
  outcome.dropped_limit = job.dropped_limit.load();
  {
    platform::MutexLock lock(job.problem_mutex);
    outcome.problem = !job.problem.empty() ? job.problem : job.scan_problem;
  }
  return outcome;
}

}  // namespace karvel::warm
