// Connection threads: StartChannel takes over each accepted socket from the
// accept loop and either starts a thread of its own for it (ChannelThread,
// 131072-byte stack) or declines it with the 7 bytes "ERROR" LF CR. The
// thread owns its TChannel record from creation to its last act.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sockets.h"
#include "platform/threads.h"

namespace karvel::server {

struct TChannel {
  int Socket = -1;
  platform::PeerAddress PeerAddr;
  int32_t Timeout = 0;
  uint32_t PeerIp = 0;
  std::string AddrText;  // dotted decimal, at most 20 characters
};

inline constexpr size_t kChannelStack = 131072;
inline constexpr int32_t kChannelTimeout = 120000;

using ThreadStarter = bool (*)(platform::ThreadBody body, void* argument, size_t stack_size);

void StartChannel(int socket, const platform::PeerAddress& peer, ThreadStarter start_thread = platform::StartThread);

void* ChannelThread(void* record);

}  // namespace karvel::server
