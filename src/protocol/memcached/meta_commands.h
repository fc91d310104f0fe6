// memcached's meta commands in the memcached dialect: mg (get), ms (set),
// md (delete), ma (arithmetic), mn (no-op) and me (debug), with their
// flags, quiet mode, opaque tokens, base64 keys, and the stale-while-
// revalidate protocol (an invalidated or vivified item, or one whose TTL
// runs low, hands one client a win, W, and tells the rest, Z). They share
// the store, cas values and counters with the classic commands, and count
// under the kinds they perform (mg as get or touch, ms as set, md as
// delete, ma as incr or decr). Called by the dialect's command table.
#pragma once

#include <string_view>

#include "protocol/memcached/commands.h"
#include "protocol/memcached/store_rules.h"

namespace karvel::protocol::memcached {

// Each takes the whole command line without its line end.
After MetaGet(Context& context, std::string_view line);
After MetaSet(Context& context, std::string_view line, PendingBlock& block);
After MetaDelete(Context& context, std::string_view line);
After MetaArithmetic(Context& context, std::string_view line);
After MetaDebug(Context& context, std::string_view line);
After MetaNoOp(Context& context);

// The reply to an ms whose data block was stored with this outcome.
void ReplyMetaSet(Context& context, const PendingBlock& block, StorageOutcome outcome, uint64_t stored_cas);

}  // namespace karvel::protocol::memcached
