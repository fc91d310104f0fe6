// The VALUE reply of both dialects' retrievals: "VALUE <key> <flags>
// <bytes>" (and " <cas>" where asked), CR LF, the value, CR LF. The writer is
// the visit the store calls under its read lock. A value large enough to be
// shared is not copied: it goes out straight from the item's memory, and it
// is appended to the reply only in Finish, once the lock is released, so
// that no reply buffer grows while a shard is locked. Used by one retrieval
// at a time, in the serving worker's thread.
#pragma once

#include <string_view>

#include "protocol/reply_buffer.h"
#include "store/item_store.h"

namespace karvel::protocol {

// The value and its CR LF after a reply's first line, as every reply that
// carries a value sends it: copied under the store's lock, or, when large
// enough to be shared, appended in Finish once the lock is released.
class ValueBody {
 public:
  // The visit's part, under the store's lock.
  void Write(ReplyBuffer& out, const store::ItemValue& item);
  // After the visit, outside the lock.
  void Finish(ReplyBuffer& out);

 private:
  store::SharedValue shared_;
};

// How a dialect writes the VALUE line.
struct ValueLine {
  bool flags_unsigned;  // memcached prints the flag bits as unsigned, the KARVEL dialect as signed
  bool with_cas;
};

class ValueWriter {
 public:
  ValueWriter(ReplyBuffer& out, std::string_view key, ValueLine line) : out_(out), key_(key), line_(line) {}

  // The visit, under the store's lock.
  void operator()(const store::ItemValue& item);

  // After the visit, outside the lock: a shared value and its line end.
  void Finish() { body_.Finish(out_); }

 private:
  ReplyBuffer& out_;
  std::string_view key_;
  ValueLine line_;
  ValueBody body_;
};

}  // namespace karvel::protocol
