// The data block of a storage command while it arrives. A block of modest
// size becomes the new item's memory at once; a larger announced count only
// reserves memory as bytes actually come, so a client announcing a huge
// count and sending nothing costs nothing. Owned by one conversation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/item_store.h"

namespace karvel::protocol {

class DataBlock {
 public:
  DataBlock() = default;
  DataBlock(const DataBlock&) = delete;
  DataBlock& operator=(const DataBlock&) = delete;
  ~DataBlock() { Clear(); }

  // Prepares for count bytes of the value of key; false when no memory.
  bool Start(std::string_view key, uint32_t count);
  // Takes at most Remaining() bytes; gives how many were taken.
  size_t Append(const char* data, size_t size);
  uint32_t Remaining() const { return count_ - received_; }
  // The item holding the whole value; empty when memory ran out on the way.
  store::PendingItem Finish();
  void Clear();

  static constexpr uint32_t kDirectLimit = 64 * 1024;

 private:
  bool Grow(size_t needed);

  store::PendingItem item_;
  char* collected_ = nullptr;  // only for counts above kDirectLimit
  size_t capacity_ = 0;
  std::string key_;
  uint32_t count_ = 0;
  uint32_t received_ = 0;
  bool failed_ = false;
};

}  // namespace karvel::protocol
