#include "platform/system_names.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace karvel::platform {

NameHold HoldSystemName(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract namespace: a leading zero byte, then the name.
  const size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  const int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (holder < 0) return {false, errno};
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::bind(holder, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    const int error = errno;
    ::close(holder);
    return {false, error};
  }
  // The descriptor stays open for the life of the process: that is the hold.
  return {true, 0};
}

}  // namespace karvel::platform
