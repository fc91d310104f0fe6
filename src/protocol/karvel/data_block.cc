/*
 * Gathers a value whose length is announced before its bytes. Start picks the way by that length:
 * small values are written straight into a pending item, larger ones into a growing buffer that
 * Finish copies into an item. Append counts bytes even after memory ran out, so Remaining still
 * reaches 0 at the block's end and the reader stays in step with the input.
 */
#include "protocol/karvel/data_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace karvel::protocol {

bool DataBlock::Start(std::string_view key, uint32_t count) {
  Clear();
  // Set before Grow, which caps the buffer at count_.
  count_ = count;
  if (count <= kDirectLimit) {
    item_ = store::PendingItem::Make(key, count);
    return static_cast<bool>(item_);
  }
  key_.assign(key.data(), key.size());
  return Grow(kDirectLimit);
}

bool DataBlock::Grow(size_t needed) {
  if (needed <= capacity_) return true;
  // With small pieces, a count of 150000 gives capacities of 65536, 131072 and then 150000, not
  // 262144.
  const size_t capacity = std::min<size_t>(std::max(needed, capacity_ * 2), count_);
  char* grown = static_cast<char*>(std::realloc(collected_, capacity));
  if (grown == nullptr) return false;
  collected_ = grown;
  capacity_ = capacity;
  return true;
}

size_t DataBlock::Append(const char* data, size_t size) {
  const size_t taken = std::min<size_t>(size, Remaining());
  if (taken == 0) return 0;
  if (item_) {
    std::memcpy(item_.Value() + received_, data, taken);
  } else if (!failed_ && Grow(received_ + taken)) {
    std::memcpy(collected_ + received_, data, taken);
  } else {
    // Out of memory: the rest of the block is still read, then refused.
    failed_ = true;
  }
  received_ += static_cast<uint32_t>(taken);
  return taken;
}

store::PendingItem DataBlock::Finish() {
  store::PendingItem finished;
  if (item_) {
    finished = std::move(item_);
  } else if (!failed_ && collected_ != nullptr) {
    finished = store::PendingItem::Make(key_, count_);
    // Copies count_ bytes, so the block must be complete by now.
    if (finished) std::memcpy(finished.Value(), collected_, count_);
  }
  Clear();
  return finished;
}

void DataBlock::Clear() {
  item_ = store::PendingItem();
  std::free(collected_);
  collected_ = nullptr;
  capacity_ = 0;
  key_.clear();
  count_ = 0;
  received_ = 0;
  failed_ = false;
}

}  // namespace karvel::protocol
