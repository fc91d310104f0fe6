#include "protocol/memcached/stats.h"

#include <atomic>
#include <charconv>
#include <string>

#include "config/settings.h"
#include "config/version.h"
#include "platform/memory.h"
#include "platform/process_info.h"
#include "protocol/memcached/commands.h"
#include "stats/counters.h"
#include "stats/server_facts.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

// Read when the program is loaded: the start of "uptime".
const int64_t start_unix_time = platform::UnixTimeSeconds();
std::atomic<uint64_t> verbosity{0};

class StatWriter {
 public:
  explicit StatWriter(ReplyBuffer& out) : text_(out.Text()) {}

  void Text(std::string_view name, std::string_view value) {
    Name(name);
    text_.append(value);
    text_.append("\r\n");
  }
  void Number(std::string_view name, uint64_t value) {
    Name(name);
    char digits[24];
    text_.append(digits, std::to_chars(digits, digits + sizeof(digits), value).ptr);
    text_.append("\r\n");
  }
  // Seconds with six decimals, as rusage figures are given.
  void Seconds(std::string_view name, int64_t microseconds) {
    const std::string fraction = std::to_string(1000000 + microseconds % 1000000).substr(1);
    Text(name, std::to_string(microseconds / 1000000) + "." + fraction);
  }
  void End() { text_.append("END\r\n"); }

 private:
  void Name(std::string_view name) {
    text_.append("STAT ");
    text_.append(name);
    text_.push_back(' ');
  }

  std::string& text_;
};

uint64_t WorkerThreads() { return static_cast<uint64_t>(stats::TheServerFacts().worker_threads); }

uint64_t MaxBytes(const store::StoreStats& items) {
  return items.limit_bytes != 0 ? items.limit_bytes : platform::PhysicalMemoryBytes();
}

// What memcached reports as "bytes": ItemBytes summed over the items held.
uint64_t ItemByteTotal(const store::StoreStats& items) {
  return items.key_value_bytes + items.curr_items * ItemBytes(0, 0, 0);
}

void General(const store::ItemStore& store, StatWriter& stat) {
  const auto sum = stats::Sum();
  const auto count = [&sum](Counter counter) { return stats::SumOf(sum, counter); };
  const store::StoreStats items = store.Stats();
  const int64_t now = platform::UnixTimeSeconds();
  const platform::CpuTime cpu = platform::ProcessCpuTime();
  stat.Number("pid", static_cast<uint64_t>(platform::ProcessId()));
  stat.Number("uptime", static_cast<uint64_t>(now - start_unix_time));
  stat.Number("time", static_cast<uint64_t>(now));
  stat.Text("version", config::kVersionNumber);
  stat.Number("pointer_size", sizeof(void*) * 8);
  stat.Seconds("rusage_user", cpu.user_us);
  stat.Seconds("rusage_system", cpu.system_us);
  stat.Number("curr_connections", count(Counter::kCurrConnections));
  stat.Number("total_connections", count(Counter::kTotalConnections));
  stat.Number("rejected_connections", count(Counter::kRefusedConnections));
  stat.Number("cmd_get", count(Counter::kCmdGet));
  stat.Number("cmd_set", count(Counter::kCmdSet));
  stat.Number("cmd_flush", count(Counter::kCmdFlush));
  stat.Number("cmd_touch", count(Counter::kCmdTouch));
  stat.Number("get_hits", count(Counter::kGetHits));
  stat.Number("get_misses", count(Counter::kGetMisses));
  stat.Number("get_expired", count(Counter::kGetExpired));
  stat.Number("get_flushed", count(Counter::kGetFlushed));
  stat.Number("delete_misses", count(Counter::kDeleteMisses));
  stat.Number("delete_hits", count(Counter::kDeleteHits));
  stat.Number("incr_misses", count(Counter::kIncrMisses));
  stat.Number("incr_hits", count(Counter::kIncrHits));
  stat.Number("decr_misses", count(Counter::kDecrMisses));
  stat.Number("decr_hits", count(Counter::kDecrHits));
  stat.Number("cas_misses", count(Counter::kCasMisses));
  stat.Number("cas_hits", count(Counter::kCasHits));
  stat.Number("cas_badval", count(Counter::kCasBadval));
  stat.Number("touch_hits", count(Counter::kTouchHits));
  stat.Number("touch_misses", count(Counter::kTouchMisses));
  stat.Number("store_too_large", count(Counter::kStoreTooLarge));
  stat.Number("store_no_memory", count(Counter::kStoreNoMemory));
  stat.Number("auth_cmds", count(Counter::kAuthCommands));
  stat.Number("auth_errors", count(Counter::kAuthErrors));
  stat.Number("bytes_read", count(Counter::kBytesRead));
  stat.Number("bytes_written", count(Counter::kBytesWritten));
  stat.Number("limit_maxbytes", MaxBytes(items));
  stat.Number("accepting_conns", 1);
  stat.Number("threads", WorkerThreads());
  stat.Number("bytes", ItemByteTotal(items));
  stat.Number("curr_items", items.curr_items);
  stat.Number("total_items", count(Counter::kStoreStored));
  stat.Number("expired_unfetched", items.expired_unfetched);
  stat.Number("evicted_unfetched", items.evicted_unfetched);
  stat.Number("evictions", items.evictions);
  stat.Number("reclaimed", items.reclaimed);
}

void Settings(const store::ItemStore& store, StatWriter& stat) {
  stat.Number("maxbytes", MaxBytes(store.Stats()));
  stat.Number("verbosity", verbosity.load(std::memory_order_relaxed));
  stat.Text("evictions", "on");
  stat.Number("num_threads", WorkerThreads());
  stat.Text("cas_enabled", "yes");
  stat.Number("item_size_max", kItemSizeLimit);
  stat.Text("flush_enabled", "yes");
  stat.Number("idle_timeout", 0);
}

// All items are in one class, numbered 1 as memcached numbers its first.
void Items(const store::ItemStore& store, StatWriter& stat) {
  const store::StoreStats items = store.Stats();
  if (items.curr_items == 0) return;
  stat.Number("items:1:number", items.curr_items);
  stat.Number("items:1:mem_requested", ItemByteTotal(items));
  stat.Number("items:1:evicted", items.evictions);
  stat.Number("items:1:reclaimed", items.reclaimed);
  stat.Number("items:1:expired_unfetched", items.expired_unfetched);
  stat.Number("items:1:evicted_unfetched", items.evicted_unfetched);
}

void Slabs(const store::ItemStore& store, StatWriter& stat) {
  const auto sum = stats::Sum();
  const auto count = [&sum](Counter counter) { return stats::SumOf(sum, counter); };
  const store::StoreStats items = store.Stats();
  if (items.curr_items != 0) {
    stat.Number("1:used_chunks", items.curr_items);
    stat.Number("1:get_hits", count(Counter::kGetHits));
    stat.Number("1:cmd_set", count(Counter::kCmdSet));
    stat.Number("1:delete_hits", count(Counter::kDeleteHits));
    stat.Number("1:incr_hits", count(Counter::kIncrHits));
    stat.Number("1:decr_hits", count(Counter::kDecrHits));
    stat.Number("1:cas_hits", count(Counter::kCasHits));
    stat.Number("1:cas_badval", count(Counter::kCasBadval));
    stat.Number("1:touch_hits", count(Counter::kTouchHits));
  }
  stat.Number("active_slabs", items.curr_items != 0 ? 1 : 0);
  stat.Number("total_malloced", items.held_bytes);
}

}  // namespace

bool WriteStats(std::string_view group, const store::ItemStore& store, ReplyBuffer& out) {
  if (group == "reset") {
    stats::ResetAll();
    out.WriteLine("RESET");
    return true;
  }
  using Group = void (*)(const store::ItemStore& store, StatWriter& stat);
  Group write = nullptr;
  if (group.empty()) write = General;
  if (group == "settings") write = Settings;
  if (group == "items") write = Items;
  if (group == "slabs") write = Slabs;
  if (group == "sizes")
    write = [](const store::ItemStore&, StatWriter& stat) { stat.Text("sizes_status", "disabled"); };
  if (write == nullptr) return false;
  StatWriter stat(out);
  write(store, stat);
  stat.End();
  return true;
}

void SetVerbosity(uint64_t level) { verbosity.store(level, std::memory_order_relaxed); }

}  // namespace karvel::protocol::memcached
