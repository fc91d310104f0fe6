/*
 * Builds the statistics replies by appending STAT lines straight to the reply buffer's text.
 * WriteStats picks a group by name and hands its function a StatWriter, which does the appending;
 * WriteStats itself adds the closing END, so a group function must not. The general figures come
 * from one sum of the counters and one reading of the store, while the items and slabs groups walk
 * store::SizeClasses(). The verbosity level is the one value here that changes between calls, and
 * it is atomic because worker threads may set and read it at the same time.
 */
#include "protocol/memcached/stats.h"

#include <array>
#include <atomic>
#include <string>

#include "config/settings.h"
#include "config/version.h"
#include "platform/memory.h"
#include "platform/process_info.h"
#include "protocol/memcached/commands.h"
#include "stats/counters.h"
#include "stats/server_facts.h"
#include "stats/warm_figures.h"
#include "store/size_classes.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

// Read when the program is loaded: the start of "uptime".
const int64_t start_unix_time = platform::UnixTimeSeconds();
// Relaxed order is enough for this number: it is only reported, and no other data is published
// through it.
std::atomic<uint64_t> verbosity{0};

// Holds a reference to the reply buffer's own string, so the buffer must outlive the writer.
// Nothing is written on destruction: a reply lacks its END line unless End is called.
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
    text::AppendDecimal(text_, value);
    text_.append("\r\n");
  }
  // Seconds with six decimals, as rusage figures are given.
  void Seconds(std::string_view name, int64_t microseconds) {
    // Adding 1000000 and cutting off the leading 1 keeps the zeros in front of the fraction:
    // 2000345 microseconds leave 345, which becomes "1000345" and then "000345", giving
    // "2.000345". The count must not be negative.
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

// A figure that is one counter summed over every worker, or two.
struct CounterStat {
  std::string_view name;
  Counter counter;
  Counter also = Counter::kCount;  // kCount: none
};

// In the order memcached gives them in "stats".
constexpr CounterStat kGeneralCounters[] = {
    {"curr_connections", Counter::kCurrConnections},
    {"total_connections", Counter::kTotalConnections},
    // Turned away by the allow-list, or declined (over MAXCONNS, or no room).
    {"rejected_connections", Counter::kRefusedConnections, Counter::kDeclinedConnections},
    {"cmd_get", Counter::kCmdGet},
    {"cmd_set", Counter::kCmdSet},
    {"cmd_flush", Counter::kCmdFlush},
    {"cmd_touch", Counter::kCmdTouch},
    {"get_hits", Counter::kGetHits},
    {"get_misses", Counter::kGetMisses},
    {"get_expired", Counter::kGetExpired},
    {"get_flushed", Counter::kGetFlushed},
    {"delete_misses", Counter::kDeleteMisses},
    {"delete_hits", Counter::kDeleteHits},
    {"incr_misses", Counter::kIncrMisses},
    {"incr_hits", Counter::kIncrHits},
    {"decr_misses", Counter::kDecrMisses},
    {"decr_hits", Counter::kDecrHits},
    {"cas_misses", Counter::kCasMisses},
    {"cas_hits", Counter::kCasHits},
    {"cas_badval", Counter::kCasBadval},
    {"touch_hits", Counter::kTouchHits},
    {"touch_misses", Counter::kTouchMisses},
    {"store_too_large", Counter::kStoreTooLarge},
    {"store_no_memory", Counter::kStoreNoMemory},
    {"auth_cmds", Counter::kAuthCommands},
    {"auth_errors", Counter::kAuthErrors},
    {"bytes_read", Counter::kBytesRead},
    {"bytes_written", Counter::kBytesWritten},
};

// The table's length is deduced from the array, so a figure is added by adding a row, and the
// rows' order is the order of the reply.
template <size_t kSize>
void WriteCounters(const CounterStat (&figures)[kSize], const std::array<uint64_t, stats::kCounterCount>& sum,
                   StatWriter& stat) {
  for (const CounterStat& figure : figures) {
    // kCount marks a row with a single counter and is tested first, so that it is never looked up
    // as a counter. With 3 refused and 2 declined connections, rejected_connections shows 5.
    const uint64_t also = figure.also != Counter::kCount ? stats::SumOf(sum, figure.also) : 0;
    stat.Number(figure.name, stats::SumOf(sum, figure.counter) + also);
  }
}

uint64_t WorkerThreads() { return static_cast<uint64_t>(stats::TheServerFacts().worker_threads); }

// A limit of 0 is reported as the machine's physical memory, in both the general figures and the
// settings.
uint64_t MaxBytes(const store::StoreStats& items) {
  return items.limit_bytes != 0 ? items.limit_bytes : platform::PhysicalMemoryBytes();
}

// What memcached reports as "bytes": ItemBytes summed over the items held.
uint64_t ItemByteTotal(const store::StoreStats& items) {
  // The store's sum covers only keys and values, so what ItemBytes gives for an item with nothing
  // in it is added once per item held.
  return items.key_value_bytes + items.curr_items * ItemBytes(0, 0, 0);
}

void General(const store::ItemStore& store, StatWriter& stat) {
  // The sum, the store's figures and the time are each read once, so figures drawn from the same
  // reading agree with each other: "time" less "uptime" is exactly the start time. The counters
  // and the store are still read one after the other, so under load they can differ slightly.
  const auto sum = stats::Sum();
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
  WriteCounters(kGeneralCounters, sum, stat);
  stat.Number("limit_maxbytes", MaxBytes(items));
  stat.Number("accepting_conns", 1);
  stat.Number("threads", WorkerThreads());
  stat.Number("bytes", ItemByteTotal(items));
  stat.Number("curr_items", items.curr_items);
  stat.Number("total_items", stats::SumOf(sum, Counter::kStoreStored));
  stat.Number("expired_unfetched", items.expired_unfetched);
  stat.Number("evicted_unfetched", items.evicted_unfetched);
  stat.Number("evictions", items.evictions);
  stat.Number("reclaimed", items.reclaimed);
  const stats::WarmFigures& warm = stats::TheWarmFigures();
  // The warm figures are left out altogether when none were kept. A figure that must show in every
  // reply has to be written above this return.
  if (!warm.kept) return;
  stat.Number("warm_loaded_items", warm.loaded_items);
  stat.Number("warm_dropped_expired", warm.dropped_expired);
  stat.Number("warm_dropped_limit", warm.dropped_limit);
  // Seconds takes whole microseconds: a load of 1.25 seconds is passed as 1250000 and shown as
  // "1.250000".
  stat.Seconds("warm_load_seconds", static_cast<int64_t>(warm.load_seconds * 1e6));
}

void Settings(const store::ItemStore& store, uint64_t item_limit, StatWriter& stat) {
  stat.Number("maxbytes", MaxBytes(store.Stats()));
  stat.Number("maxconns", static_cast<uint64_t>(stats::TheServerFacts().max_connections));
  stat.Number("tcpport", stats::TheServerFacts().tcp_port);
  stat.Number("verbosity", verbosity.load(std::memory_order_relaxed));
  // This and the other literal values in the function are constants, not read from any setting;
  // making one of them configurable means changing its line here too.
  stat.Text("evictions", "on");
  stat.Number("num_threads", WorkerThreads());
  stat.Text("cas_enabled", "yes");
  stat.Number("item_size_max", item_limit);
  stat.Text("flush_enabled", "yes");
  stat.Number("idle_timeout", 0);
}

// A figure of one class: "<prefix><number>:<name>".
class ClassStatWriter {
 public:
  // The part shared by a class's figures is built once, such as "items:3:" for class 3, or "3:"
  // when the prefix is empty.
  ClassStatWriter(StatWriter& stat, std::string_view prefix, uint32_t number)
      : stat_(stat), name_(std::string(prefix) + std::to_string(number) + ":"), prefix_size_(name_.size()) {}

  void Number(std::string_view name, uint64_t value) {
    // Cuts the name back to the shared part before adding the next one, so "items:3:number"
    // becomes "items:3:evicted" instead of growing with each figure.
    name_.resize(prefix_size_);
    name_.append(name);
    stat_.Number(name_, value);
  }

 private:
  StatWriter& stat_;
  std::string name_;
  // Must stay declared after name_: members are initialized in the order of declaration, and this
  // one is set from name_'s length.
  size_t prefix_size_;
};

// Each class holding items, as memcached lists its LRUs: the figures karvel
// keeps per class. It keeps no LRU, so neither ages nor LRU moves.
void Items(const store::ItemStore&, StatWriter& stat) {
  for (const store::SizeClass& size_class : store::SizeClasses()) {
    // A class with no item in it now is skipped, so the numbers listed can have gaps, and
    // evictions or reclaims it counted earlier are not shown while it is empty.
    if (size_class.used_slots == 0) continue;
    ClassStatWriter figure(stat, "items:", size_class.number);
    figure.Number("number", size_class.used_slots);
    figure.Number("mem_requested", size_class.requested_bytes);
    figure.Number("evicted", size_class.evicted);
    figure.Number("reclaimed", size_class.reclaimed);
    figure.Number("expired_unfetched", size_class.expired_unfetched);
    figure.Number("evicted_unfetched", size_class.evicted_unfetched);
  }
}

// Each class holding memory. A memcached page is the unit a class grows by:
// karvel's block (one or more 64 KiB pages), or for the items in their own
// allocation the item itself, whose chunk size is the largest item allowed.
// The command counters memcached gives per class are counted for all
// classes together: "stats" has them.
void Slabs(uint64_t item_limit, StatWriter& stat) {
  uint64_t active = 0;
  uint64_t held = 0;
  for (const store::SizeClass& size_class : store::SizeClasses()) {
    // Tests blocks where Items tests used slots: a class whose items are all gone but which still
    // has blocks is listed here, and its memory counts in total_malloced.
    if (size_class.blocks == 0) continue;
    ++active;
    held += size_class.held_bytes;
    ClassStatWriter figure(stat, "", size_class.number);
    figure.Number("chunk_size", size_class.own_allocation ? item_limit : size_class.slot_size);
    figure.Number("chunks_per_page", size_class.slots_per_block);
    figure.Number("total_pages", size_class.blocks);
    figure.Number("total_chunks", size_class.total_slots);
    figure.Number("used_chunks", size_class.used_slots);
    figure.Number("free_chunks", size_class.free_slots);
    figure.Number("free_chunks_end", size_class.uncarved_slots);
  }
  stat.Number("active_slabs", active);
  stat.Number("total_malloced", held);
}

}  // namespace

// Settings and slabs need item_limit, which the Group signature does not carry, so they are called
// directly; the remaining groups share one function pointer.
bool WriteStats(std::string_view group, const store::ItemStore& store, uint64_t item_limit, ReplyBuffer& out) {
  if (group == "reset") {
    // The answer to a reset is the single line RESET, without STAT lines or END, so it returns
    // before a StatWriter is made.
    stats::ResetAll();
    out.WriteLine("RESET");
    return true;
  }
  if (group == "settings" || group == "slabs") {
    StatWriter stat(out);
    if (group == "settings") {
      Settings(store, item_limit, stat);
    } else {
      Slabs(item_limit, stat);
    }
    stat.End();
    return true;
  }
  using Group = void (*)(const store::ItemStore& store, StatWriter& stat);
  // Stays null unless one of the names below matches. They exclude each other, so the order of the
  // tests does not matter.
  Group write = nullptr;
  if (group.empty()) write = General;
  if (group == "items") write = Items;
  if (group == "sizes")
    write = [](const store::ItemStore&, StatWriter& stat) { stat.Text("sizes_status", "disabled"); };
  // Must come before the StatWriter is used: the caller is promised an untouched buffer for an
  // unknown group.
  if (write == nullptr) return false;
  StatWriter stat(out);
  write(store, stat);
  stat.End();
  return true;
}

// Stores the level as given, without a range check; within this code it changes nothing but the
// figure in the settings group.
void SetVerbosity(uint64_t level) { verbosity.store(level, std::memory_order_relaxed); }

}  // namespace karvel::protocol::memcached
