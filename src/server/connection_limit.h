// MAXCONNS: the count of open client connections across every listener and
// worker. The accept loop admits each new connection here before handing it
// on; the admission (a ConnectionPlace) travels inside the connection's
// channel and gives its place back when the channel goes, on whichever
// thread that happens. TryAdmit is the accept loop's alone; places are
// given back on any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace karvel::server {

class ConnectionLimit;

// One admitted connection's place; empty when it was not admitted.
class ConnectionPlace {
 public:
  ConnectionPlace() = default;
  ConnectionPlace(ConnectionPlace&& other) noexcept : open_(other.open_) { other.open_ = nullptr; }
  ConnectionPlace& operator=(ConnectionPlace&& other) noexcept;
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() { Release(); }

  bool Held() const { return open_ != nullptr; }

 private:
  friend class ConnectionLimit;
  explicit ConnectionPlace(std::atomic<int64_t>* open) : open_(open) {}
  void Release();

  std::atomic<int64_t>* open_ = nullptr;
};

class ConnectionLimit {
 public:
  explicit ConnectionLimit(int64_t limit) : limit_(limit) {}  // 0: no limit
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  // A place while fewer than the limit are open; an empty one otherwise.
  // Idle connections keep theirs: nobody is closed to make room.
  ConnectionPlace TryAdmit();

 private:
  const int64_t limit_;
  std::atomic<int64_t> open_{0};
};

}  // namespace karvel::server
