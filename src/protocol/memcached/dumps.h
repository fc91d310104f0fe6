// The memcached dialect's key listings: "stats cachedump <class> <limit>"
// and "lru_crawler metadump all|hash|<classes>", in memcached's formats.
// Items are listed by their size class, numbered as "stats items" and
// "stats slabs" number them (store/size_classes). A listing is streamed:
// each step walks a small batch of the store under one shard's lock, and the
// conversation goes on with it across Feed calls once the client has taken
// what was written, so neither the store nor a slow reader holds anyone else
// up; a listing of classes that hold no item ends at once, without a walk. Called by the memcached
// commands (the first step) and by the text conversation (the rest).
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/memcached/commands.h"
#include "store/item_store.h"
#include "store/size_classes.h"

namespace karvel::protocol::memcached {

// A listing under way on one connection.
struct Dump {
  enum class Format { kNone, kCacheDump, kMetaDump };
  Format format = Format::kNone;
  uint64_t limit = 0;  // cachedump: the most items listed; 0 for all
  uint64_t listed = 0;
  std::bitset<store::kLastSizeClassNumber + 1> classes;  // by number: the classes listed
  store::WalkCursor cursor;

  bool Active() const { return format != Format::kNone; }
};

// Appends a key with every byte but the unreserved ones of a URL as %XX, as
// memcached writes keys in a metadump; the hot keys listing writes them so too.
void AppendUrlEncoded(std::string& text, std::string_view key);

// Writes more of context.dump until the reply buffer holds kOutputBound
// bytes or the listing has ended with its END line (the dump is then
// inactive).
void ContinueDump(Context& context);

}  // namespace karvel::protocol::memcached
