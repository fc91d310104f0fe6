// The commands of the memcached dialect: one command line in, its replies
// out, against the shared store and the serving worker's counters. Storage
// commands leave a PendingBlock for the conversation to fill with the data
// block that follows; the conversation hands it back once the block's bytes
// have all arrived. Called by the memcached conversation only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/reply_buffer.h"
#include "stats/counters.h"
#include "store/item_store.h"

namespace karvel::protocol::memcached {

// memcached's default item size limit, counted as memcached counts an item.
inline constexpr uint64_t kItemSizeLimit = uint64_t{1024} * 1024;

// A storage command's data block on its way: value bytes go into the item,
// then the two bytes that must be CR LF. A block that is only dropped (too
// large, no memory) has no item and gets no reply at its end.
struct PendingBlock {
  store::PendingItem item;
  store::McRequest request{store::McVerb::kSet, 0, 0, 0};
  uint64_t remaining = 0;  // bytes of the value and its line end still to come
  uint32_t filled = 0;     // value bytes taken
  char line_end[2] = {};
  bool noreply = false;
  std::string meta_line;  // an ms line, whose reply is written once the block is stored; empty otherwise

  bool Active() const { return remaining > 0; }
};

struct Context {
  ReplyBuffer* out = nullptr;  // the reply buffer of the Feed being served
  store::ItemStore& store;
  stats::Counters& counters;
};

enum class After { kNextLine, kReadBlock, kQuit };

// Runs one command line, given without its line end. kReadBlock: block is
// set up and the next bytes are its data.
After RunLine(Context& context, std::string_view line, PendingBlock& block);

// The block's last byte has arrived: stores it (or refuses a bad one) and
// replies; the block is then inactive.
void FinishBlock(Context& context, PendingBlock& block);

// Bytes memcached counts for an item: its header with the cas value, the key
// with an end byte, the value with its CR LF, and 4 more for non-zero flags.
uint64_t ItemBytes(size_t key_length, uint64_t value_length, uint32_t flags);

}  // namespace karvel::protocol::memcached
