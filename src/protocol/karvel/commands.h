// The commands of the KARVEL dialect as its conversation dispatches them:
// storage commands (set, add, replace, cas) with their pending store, and the
// one-line commands (get, gets, delete, incr, decr, touch). Each runs in the
// serving worker's thread against the shared store, writes its replies to
// the connection's reply buffer and counts what it did in the worker's
// counters.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "protocol/karvel/data_block.h"
#include "protocol/karvel/words.h"
#include "protocol/reply_buffer.h"
#include "stats/counters.h"
#include "store/item_store.h"

namespace karvel::protocol {

// A storage command waiting for its data block and closing line.
struct PendingStore {
  enum class Kind { kNone, kNewItem, kReplaceInPlace };
  Kind kind = Kind::kNone;
  store::Condition condition = store::Condition::kAlways;
  std::string flags_text;
  platform::TDayTime expiry = 0;
  DataBlock block;

  bool Active() const { return kind != Kind::kNone; }
  void Clear() {
    kind = Kind::kNone;
    block.Clear();
  }
};

struct CommandContext {
  ReplyBuffer* out;  // the buffer of the Feed in progress
  store::ItemStore& store;
  PendingStore& pending;
  stats::Counters& counters;  // the serving worker's
};

enum class StorageVerb { kSet, kAdd, kReplace };  // cas stores like set

// Storage command line: clears the way and starts the pending store, or
// replies "NOT_STORED" at once.
void StorageCommand(CommandContext& context, StorageVerb verb, RestOfLine rest);
// Called when the block and its closing line have arrived.
void CompleteStore(CommandContext& context);

void RetrievalCommand(CommandContext& context, RestOfLine rest);
void DeleteCommand(CommandContext& context, RestOfLine rest);
void ArithmeticCommand(CommandContext& context, bool increase, RestOfLine rest);
void TouchCommand(CommandContext& context, RestOfLine rest);

}  // namespace karvel::protocol
