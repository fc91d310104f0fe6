#include "server/connection_limit.h"

namespace karvel::server {

ConnectionPlace& ConnectionPlace::operator=(ConnectionPlace&& other) noexcept {
  if (this != &other) {
    Release();
    open_ = other.open_;
    other.open_ = nullptr;
  }
  return *this;
}

void ConnectionPlace::Release() {
  if (open_ == nullptr) return;
  open_->fetch_sub(1, std::memory_order_relaxed);
  open_ = nullptr;
}

ConnectionPlace ConnectionLimit::TryAdmit() {
  // Only the accept loop admits, so the count can only have fallen between
  // the check and the increment.
  if (limit_ != 0 && open_.load(std::memory_order_relaxed) >= limit_) return ConnectionPlace();
  open_.fetch_add(1, std::memory_order_relaxed);
  return ConnectionPlace(&open_);
}

}  // namespace karvel::server
