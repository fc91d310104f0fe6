// The memcached dialect's statistics replies: "stats" with memcached's
// general figures, and its settings, items, slabs, sizes and reset groups.
// Counters come summed over every worker's block; item figures from the
// store, and per size class from its slabs (store/size_classes). Called by
// the memcached commands from any worker thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/reply_buffer.h"
#include "store/item_store.h"

namespace karvel::protocol::memcached {

// Writes the reply to "stats" (empty group) or "stats <group>"; false, with
// nothing written, for a group it does not know. item_limit is ITEMMAX in
// bytes, which "stats settings" reports.
bool WriteStats(std::string_view group, const store::ItemStore& store, uint64_t item_limit, ReplyBuffer& out);

// The level "verbosity" sets; reported in "stats settings".
void SetVerbosity(uint64_t level);

}  // namespace karvel::protocol::memcached
