// The memcached dialect's "stats hotkeys": the hottest keys of the last
// minute as stats/hot_keys merges them, one line each, keys only. Called by
// the stats command.
#pragma once

#include "protocol/reply_buffer.h"

namespace karvel::protocol::memcached {

// HOTKEY <rank> <key> <estimated requests>, hottest first, then END; a key is
// written URL-encoded as a metadump writes it, so any byte it holds reads
// back unambiguously. With HOTKEYS OFF, an error line.
void WriteHotKeys(ReplyBuffer& out);

}  // namespace karvel::protocol::memcached
