// The commands of the memcached dialect: one command line in, its replies
// out, against the shared store and the serving worker's counters. Storage
// commands leave a PendingBlock for the conversation to fill with the data
// block that follows; the conversation hands it back once the block's bytes
// have all arrived. The command table (commands.cc) names every command word
// with its handler and latency kind; the handlers stand by family in
// storage_commands.cc, retrieval_commands.cc and admin_commands.cc. Called
// by the memcached text conversation; the binary commands count storage and
// time requests by the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/memcached/item_limits.h"
#include "protocol/memcached/store_rules.h"
#include "protocol/reply_buffer.h"
#include "stats/counters.h"
#include "stats/histogram.h"
#include "store/item_store.h"

namespace karvel::protocol::memcached {

// A storage command's data block on its way: value bytes go into the item,
// then the two bytes that must be CR LF. A block that is only dropped (too
// large, no memory) has no item and gets no reply at its end.
struct PendingBlock {
  store::PendingItem item;
  StorageRequest request{StorageVerb::kSet, 0, 0, 0};
  uint64_t remaining = 0;  // bytes of the value and its line end still to come
  uint32_t filled = 0;     // value bytes taken
  char line_end[2] = {};
  bool noreply = false;
  std::string meta_line;  // an ms line, whose reply is written once the block is stored; empty otherwise

  bool Active() const { return remaining > 0; }
};

struct Dump;

struct Context {
  ReplyBuffer* out = nullptr;  // the reply buffer of the Feed being served
  store::ItemStore& store;
  stats::Counters& counters;
  Dump* dump = nullptr;                  // the text conversation's key listing; nullptr where none can run
  int socket = -1;                       // the connection's own, as the connection listing names it
  uint64_t item_limit = kItemSizeLimit;  // ITEMMAX in bytes
};

enum class After { kNextLine, kReadBlock, kQuit };

struct LineRun {
  After after;
  // The latency kind of the request; kOther for anything memcached would not
  // run as one of the kinds (verbosity, an unknown word, an empty line).
  stats::CommandKind kind;
};

// Runs one command line, given without its line end. kReadBlock: block is
// set up and the next bytes are its data.
LineRun RunLine(Context& context, std::string_view line, PendingBlock& block);

// The block's last byte has arrived: stores it (or refuses a bad one) and
// replies; the block is then inactive.
void FinishBlock(Context& context, PendingBlock& block);

// A storage command's counts as "stats" reports them: when it starts (every
// verb as a set, cas as a cas too), and its outcome.
void CountStorageCommand(stats::Counters& counters, StorageVerb verb);
void CountStorageOutcome(stats::Counters& counters, StorageVerb verb, StorageOutcome outcome);

// One key's retrieval counted as "stats" reports it: as a get, or as a
// touch for the forms that give a new expiry, with the lookup's status.
void CountRetrieval(const store::ItemStore& store, stats::Counters& counters, std::string_view key, bool touches,
                    store::LookupStatus status);

// Lines whose keys can be many: get and gets.
bool IsRetrievalLine(std::string_view line);

// Readies the store for the get, gets and mg lines at the front of data, and
// the storage lines among them whose blocks have come whole, up to a batch
// of keys, so that their lookups' cache misses overlap
// (store::ItemStore::Prefetch). Gives the bytes of the lines it covered: 0
// when the first is not a whole line of those, or names more keys than a
// batch holds (Retrieve readies such a line itself).
size_t PrefetchRetrievals(const store::ItemStore& store, const char* data, size_t size);

// The one lookup that the lines PrefetchRetrievals would cover make, which
// it leaves unreadied (a single lookup has nothing to overlap with): its key,
// empty when they make none or several, and the bytes of those lines.
struct LoneLookup {
  std::string_view key;
  size_t covered = 0;
};
LoneLookup LoneLookupOf(const char* data, size_t size);

// The latency kind of a command word as the command table gives it; kOther
// for a word it does not know.
stats::CommandKind KindOfWord(std::string_view word);

}  // namespace karvel::protocol::memcached
