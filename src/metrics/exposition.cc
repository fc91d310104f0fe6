/*
 * Turns counters, latency sums, store figures and warm-load figures into Prometheus metric
 * families, built anew on each Collect. Two constant tables drive the plain counters: one
 * describes the families, the other assigns each counter to a family and label value, and
 * AddCounters joins them by name. The other Add functions spell out their families in code. Each
 * appends to the vector it is given, so the order of calls in Collect is the order of the result.
 * The groups are read one after another, so under load they may show slightly different moments.
 */
#include "metrics/exposition.h"

#include <string>
#include <string_view>

#include "platform/resident_memory.h"
#include "stats/counters.h"
#include "stats/histogram.h"
#include "stats/warm_figures.h"

namespace karvel::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using stats::Counter;

constexpr double kUsPerSecond = 1e6;  // divided by, so that 10 µs reads 1e-05 exactly
// The latency sum is kept in nanoseconds and exported in seconds: 2,500,000,000 becomes 2.5.
constexpr double kNsPerSecond = 1e9;

// A counter exported as one series of a family; label_value empty for a
// family without labels.
struct CounterSeries {
  Counter counter;
  // Must match a name in kCounterFamilies exactly: a series whose family is not listed there is
  // dropped without any error.
  std::string_view family;
  std::string_view label_value;
};

// The heading shared by all series of a family. A new counter needs a row in kCounterSeries, and a
// row here too if its family is new.
struct FamilyText {
  std::string_view name;
  std::string_view label;  // the name of the family's one label; empty for none
  std::string_view help;
};

constexpr FamilyText kCounterFamilies[] = {
    {"karvel_commands_total", "command",
     "Commands received, by kind (get and touch: keys asked for; set: storage commands, cas included)"},
    {"karvel_hits_total", "command", "Commands that found their key, by kind"},
    {"karvel_misses_total", "command", "Commands that did not find their key, by kind"},
    {"karvel_get_expired_total", "", "Keys asked for by get that were found expired"},
    {"karvel_get_flushed_total", "", "Keys asked for by get that were found flushed"},
    {"karvel_cas_badval_total", "", "cas commands refused because the item had changed"},
    {"karvel_store_outcomes_total", "outcome", "Storage commands, by how they ended"},
    {"karvel_read_bytes_total", "", "Bytes read from client connections"},
    {"karvel_written_bytes_total", "", "Bytes written to client connections"},
    {"karvel_connections_total", "", "Connections taken on"},
    {"karvel_declined_connections_total", "", "Connections closed at once because no worker could take them"},
    {"karvel_refused_connections_total", "", "Connections refused by the address rules"},
    {"karvel_connection_endings_total", "reason", "Connections ended by a time-out or an I/O error"},
    {"karvel_auth_commands_total", "", "Authentication commands"},
    {"karvel_auth_errors_total", "", "Authentication commands that failed"},
};

// Rows of one family need not stand together, since AddCounters scans the whole table for each
// family. Within a family each label value must be unique, or two series would carry the same
// labels, which Prometheus does not accept. In a family without a label the value stays empty, and
// there can be just one row.
constexpr CounterSeries kCounterSeries[] = {
    {Counter::kCmdGet, "karvel_commands_total", "get"},
    {Counter::kCmdSet, "karvel_commands_total", "set"},
    {Counter::kCmdCas, "karvel_commands_total", "cas"},
    {Counter::kCmdDelete, "karvel_commands_total", "delete"},
    {Counter::kCmdIncr, "karvel_commands_total", "incr"},
    {Counter::kCmdDecr, "karvel_commands_total", "decr"},
    {Counter::kCmdTouch, "karvel_commands_total", "touch"},
    {Counter::kCmdFlush, "karvel_commands_total", "flush"},
    {Counter::kCmdVersion, "karvel_commands_total", "version"},
    {Counter::kCmdStats, "karvel_commands_total", "stats"},
    {Counter::kCmdOther, "karvel_commands_total", "other"},
    {Counter::kGetHits, "karvel_hits_total", "get"},
    {Counter::kDeleteHits, "karvel_hits_total", "delete"},
    {Counter::kIncrHits, "karvel_hits_total", "incr"},
    {Counter::kDecrHits, "karvel_hits_total", "decr"},
    {Counter::kCasHits, "karvel_hits_total", "cas"},
    {Counter::kTouchHits, "karvel_hits_total", "touch"},
    {Counter::kGetMisses, "karvel_misses_total", "get"},
    {Counter::kDeleteMisses, "karvel_misses_total", "delete"},
    {Counter::kIncrMisses, "karvel_misses_total", "incr"},
    {Counter::kDecrMisses, "karvel_misses_total", "decr"},
    {Counter::kCasMisses, "karvel_misses_total", "cas"},
    {Counter::kTouchMisses, "karvel_misses_total", "touch"},
    {Counter::kGetExpired, "karvel_get_expired_total", ""},
    {Counter::kGetFlushed, "karvel_get_flushed_total", ""},
    {Counter::kCasBadval, "karvel_cas_badval_total", ""},
    {Counter::kStoreStored, "karvel_store_outcomes_total", "stored"},
    {Counter::kStoreRefused, "karvel_store_outcomes_total", "refused"},
    {Counter::kStoreTooLarge, "karvel_store_outcomes_total", "too_large"},
    {Counter::kStoreNoMemory, "karvel_store_outcomes_total", "no_memory"},
    {Counter::kBytesRead, "karvel_read_bytes_total", ""},
    {Counter::kBytesWritten, "karvel_written_bytes_total", ""},
    {Counter::kTotalConnections, "karvel_connections_total", ""},
    {Counter::kDeclinedConnections, "karvel_declined_connections_total", ""},
    {Counter::kRefusedConnections, "karvel_refused_connections_total", ""},
    {Counter::kTimeoutEndings, "karvel_connection_endings_total", "timeout"},
    {Counter::kIoErrorEndings, "karvel_connection_endings_total", "io_error"},
    {Counter::kAuthCommands, "karvel_auth_commands_total", ""},
    {Counter::kAuthErrors, "karvel_auth_errors_total", ""},
};

// Copies the texts into strings the family owns and leaves its metric list empty; the caller adds
// at least one metric before handing the family on.
MetricFamily NewFamily(std::string_view name, std::string_view help, MetricType type) {
  MetricFamily family;
  family.name = std::string(name);
  family.help = std::string(help);
  family.type = type;
  return family;
}

// With "command" and "get" the series reads command="get". An empty label gives a series without
// labels, and value is then ignored.
ClientMetric WithLabel(std::string_view label, std::string_view value) {
  ClientMetric metric;
  if (!label.empty()) metric.label.push_back({std::string(label), std::string(value)});
  return metric;
}

void AddCounters(std::vector<MetricFamily>& families) {
  // Summed once for the whole function, so that every counter and the connections gauge below come
  // from the same pass over the workers.
  const auto sum = stats::Sum();
  for (const FamilyText& text : kCounterFamilies) {
    MetricFamily family = NewFamily(text.name, text.help, MetricType::Counter);
    for (const CounterSeries& series : kCounterSeries) {
      // Compares the characters, not the pointers, so the two tables may spell the name in
      // separate literals.
      if (series.family != text.name) continue;
      ClientMetric metric = WithLabel(text.label, series.label_value);
      // Prometheus values are doubles: counts are exact up to 2^53 and rounded beyond.
      metric.counter.value = static_cast<double>(stats::SumOf(sum, series.counter));
      family.metric.push_back(std::move(metric));
    }
    families.push_back(std::move(family));
  }
  MetricFamily current = NewFamily("karvel_current_connections", "Connections open now", MetricType::Gauge);
  // The unsigned sum is read as signed before it becomes a double, so that a sum below zero shows
  // as a small negative number: 2^64 - 1 gives -1 instead of about 1.8e19.
  current.metric.emplace_back().gauge.value =
      static_cast<double>(static_cast<int64_t>(stats::SumOf(sum, Counter::kCurrConnections)));
  families.push_back(std::move(current));
}

// Adds a single family with one histogram per command kind, kinds without requests included, so
// the set of series stays the same from scrape to scrape.
void AddLatencies(std::vector<MetricFamily>& families) {
  MetricFamily family =
      NewFamily("karvel_request_duration_seconds",
                "Server time of a request, from its last byte read to its reply queued for the socket, by command kind",
                MetricType::Histogram);
  const auto sums = stats::SumLatency();
  // The index serves both as position in sums and as CommandKind value, so the kinds must be
  // numbered from 0 without gaps.
  for (size_t kind = 0; kind < stats::kCommandKindCount; ++kind) {
    const stats::LatencySummary& summary = sums[kind];
    ClientMetric metric = WithLabel("command", stats::CommandKindName(static_cast<stats::CommandKind>(kind)));
    metric.histogram.sample_count = summary.count;
    metric.histogram.sample_sum = static_cast<double>(summary.sum_ns) / kNsPerSecond;
    // Prometheus buckets are cumulative, and so are the counts taken here: 3 requests within the
    // first bound and 2 more within the second give 3 and 5. Slower requests than the last bound
    // appear in sample_count alone; the text serializer writes the +Inf bucket from it.
    for (size_t bound = 0; bound < stats::kExportBoundsUs.size(); ++bound) {
      // Bounds are held in microseconds and exported in seconds, as the family's name promises:
      // 250 becomes 0.00025.
      metric.histogram.bucket.push_back(
          {summary.cumulative[bound], static_cast<double>(stats::kExportBoundsUs[bound]) / kUsPerSecond});
    }
    family.metric.push_back(std::move(metric));
  }
  families.push_back(std::move(family));
}

// Adds a family with one unlabelled series. Meant for counters and gauges: any type other than
// Counter has its value put in the gauge field, which a histogram would not show.
void AddOne(std::vector<MetricFamily>& families, MetricType type, std::string_view name, std::string_view help,
            uint64_t value) {
  MetricFamily family = NewFamily(name, help, type);
  // The reference points into family.metric, so the value is set before the family is moved away.
  ClientMetric& metric = family.metric.emplace_back();
  (type == MetricType::Counter ? metric.counter.value : metric.gauge.value) = static_cast<double>(value);
  families.push_back(std::move(family));
}

// Works on one StoreStats taken by the caller, so the store is asked once per scrape. Sizes that
// can shrink are gauges; running totals are counters, whose fall Prometheus would take for a
// restart.
void AddStore(std::vector<MetricFamily>& families, const store::StoreStats& store) {
  constexpr MetricType kGauge = MetricType::Gauge;
  constexpr MetricType kCounter = MetricType::Counter;
  AddOne(families, kGauge, "karvel_items", "Items held by the store", store.curr_items);
  AddOne(families, kGauge, "karvel_item_bytes", "Key and value bytes of the items held", store.key_value_bytes);
  AddOne(families, kGauge, "karvel_held_bytes", "Memory the store holds for items and their index", store.held_bytes);
  AddOne(families, kGauge, "karvel_memory_limit_bytes", "The store's memory limit (MEMLIMIT); 0 for none",
         store.limit_bytes);
  AddOne(families, kCounter, "karvel_evictions_total", "Live items removed to make room", store.evictions);
  AddOne(families, kCounter, "karvel_reclaimed_total", "Expired items removed to make room", store.reclaimed);
  AddOne(families, kCounter, "karvel_expired_unfetched_total", "Items that expired without ever being read",
         store.expired_unfetched);
  AddOne(families, kCounter, "karvel_evicted_unfetched_total", "Items evicted without ever being read",
         store.evicted_unfetched);
}

// What this start's load of the warm file did.
void AddWarm(std::vector<MetricFamily>& families, const stats::WarmFigures& warm) {
  // Gauges throughout, because these are the results of one load and not totals that go on
  // growing.
  constexpr MetricType kGauge = MetricType::Gauge;
  AddOne(families, kGauge, "karvel_warm_loaded_items", "Items loaded from the warm file at start-up",
         warm.loaded_items);
  AddOne(families, kGauge, "karvel_warm_dropped_expired", "Items of the warm file dropped as expired",
         warm.dropped_expired);
  AddOne(families, kGauge, "karvel_warm_dropped_limit", "Items of the warm file dropped for the memory limit",
         warm.dropped_limit);
  // Built by hand because AddOne takes a whole number: a load of 0.8 seconds would be exported as
  // 0.
  MetricFamily seconds = NewFamily("karvel_warm_load_seconds", "Time the warm file took to load", kGauge);
  seconds.metric.emplace_back().gauge.value = warm.load_seconds;
  families.push_back(std::move(seconds));
}

}  // namespace

// Everything is gathered in locals and the object itself is not changed, so the two serving
// threads can collect at the same time. The store is held by reference and must outlive this
// object.
std::vector<MetricFamily> Exposition::Collect() const {
  std::vector<MetricFamily> families;
  AddCounters(families);
  AddLatencies(families);
  AddStore(families, store_.Stats());
  AddOne(families, MetricType::Gauge, "karvel_resident_memory_bytes", "Resident memory of the karvel process",
         platform::ResidentBytes());
  AddWarm(families, stats::TheWarmFigures());
  return families;
}

}  // namespace karvel::metrics
