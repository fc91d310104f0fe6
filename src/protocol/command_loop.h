// The command loop: serves one connection from its first byte to its end.
// It collects command lines and data blocks, dispatches command words
// (exact, case-sensitive; silence for anything unknown), writes replies, and
// keeps the connection's channel log. Runs in the connection's thread; the
// store is the only state it shares.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/socket_text.h"
#include "store/item_store.h"

namespace karvel::protocol {

// Runs until quit, the idle limit (timeout, counted in seconds, read afresh
// for every line), the peer's close, an I/O error, or the stop flag. Leaves
// nothing unsent in out.
void CommandLoop(InputStream& in, OutputStream& out, const int32_t& timeout, const std::atomic<uint8_t>& stop_flag,
                 store::ItemStore& store);

}  // namespace karvel::protocol
