/*
 * Joins a line that arrives in pieces; one that arrives whole is returned in place, without a
 * copy.
 */
#include "protocol/karvel/line_collector.h"

#include <cstring>
#include <new>

namespace karvel::protocol {

bool LineCollector::Keep(const char* data, size_t size) {
  if (!kept_) {
    kept_.reset(new (std::nothrow) char[kMaxLine]);
    if (!kept_) return false;
  }
  // Scan counts kept_length_ towards kMaxLine, so the joined pieces fit the buffer.
  std::memcpy(kept_.get() + kept_length_, data, size);
  kept_length_ += size;
  return true;
}

std::string_view LineCollector::Complete(const char* data, size_t size) {
  if (!kept_) return {data, size};
  std::memcpy(kept_.get() + kept_length_, data, size);
  kept_length_ += size;
  return {kept_.get(), kept_length_};
}

}  // namespace karvel::protocol
