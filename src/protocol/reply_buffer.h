// Replies waiting to be sent on one connection: text, and values of large
// items that go out straight from the item's memory (kept valid by a shared
// reference), in order. The engine sends from the front as the socket takes
// bytes and resumes where a partial send stopped. Owned by one worker thread:
// a worker's scratch buffer while replies go out at once, or a connection's
// own once the socket stops taking them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sockets.h"
#include "store/item_store.h"

namespace karvel::protocol {

class ReplyBuffer {
 public:
  void WriteLine(std::string_view text) {
    Text().append(text.data(), text.size());
    Text().append("\r\n", 2);
  }
  void Write(std::string_view text) { Text().append(text.data(), text.size()); }
  // Text is appended here for replies assembled in place.
  std::string& Text();
  // A shared value after everything written so far.
  void AppendShared(store::SharedValue value);

  // Unsent bytes.
  size_t Size() const;
  bool Empty() const { return Size() == 0; }

  // The unsent bytes as at most max_ranges ranges; gives their count.
  size_t Ranges(platform::ByteRange* ranges, size_t max_ranges) const;
  // Drops count bytes from the front (they were sent).
  void Consume(size_t count);
  // Everything goes; capacity is kept when keep_capacity.
  void Clear(bool keep_capacity);
  // Replaces this buffer's contents by from's unsent bytes and clears from.
  void TakeUnsent(ReplyBuffer& from);

 private:
  struct Piece {
    std::string text;  // used when value is empty
    store::SharedValue value;
  };
  static size_t PieceSize(const Piece& piece);
  void StartPiece();

  std::vector<Piece> pieces_;
  size_t first_ = 0;        // first piece not sent whole
  size_t first_skip_ = 0;   // bytes of it already sent
  size_t before_last_ = 0;  // bytes of every piece but the last, sent ones included
  size_t consumed_ = 0;     // bytes sent
};

}  // namespace karvel::protocol
