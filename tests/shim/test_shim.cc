// Test-only preload library (never part of the product). It gives each
// black-box test its own port and lets a test make taking on a connection
// fail:
//   KARVEL_TEST_PORT=N            getservbyname("memcached", "tcp") answers port N
//   KARVEL_TEST_NO_SERVICE=1      getservbyname answers "no entry"
//   KARVEL_TEST_FAIL_THREADS=1    taking on a connection fails: a worker's
//                                 epoll_ctl(EPOLL_CTL_ADD) of a TCP socket
//                                 fails with ENOMEM
//   KARVEL_TEST_THREADS=N         only the first N threads the process creates
//                                 start; pthread_create fails with EAGAIN after
//   KARVEL_TEST_NAMES=S           the server's system-wide names (abstract Unix
//                                 socket addresses) get "-S" appended, so that
//                                 servers of tests running side by side do not
//                                 see each other's names
//   KARVEL_TEST_CLOCK_AHEAD=N     the wall clock (time, CLOCK_REALTIME) reads N
//                                 seconds later (earlier when N < 0)
//   KARVEL_TEST_SLOW_FSYNC=MS     every fsync first sleeps MS milliseconds
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {

struct servent* getservbyname(const char* name, const char* proto) {
  static struct servent entry;
  static char entry_name[] = "memcached";
  static char entry_proto[] = "tcp";
  static char* no_aliases[] = {nullptr};
  const char* port = std::getenv("KARVEL_TEST_PORT");
  if (std::getenv("KARVEL_TEST_NO_SERVICE") != nullptr || port == nullptr) return nullptr;
  if (std::strcmp(name, "memcached") != 0 || std::strcmp(proto, "tcp") != 0) return nullptr;
  entry.s_name = entry_name;
  entry.s_aliases = no_aliases;
  entry.s_port = htons(static_cast<uint16_t>(std::atoi(port)));
  entry.s_proto = entry_proto;
  return &entry;
}

using EpollCtlFn = int (*)(int, int, int, struct epoll_event*);

bool IsInternetSocket(int descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

int epoll_ctl(int set, int operation, int descriptor, struct epoll_event* event) {
  static EpollCtlFn real = reinterpret_cast<EpollCtlFn>(dlsym(RTLD_NEXT, "epoll_ctl"));
  if (std::getenv("KARVEL_TEST_FAIL_THREADS") != nullptr && operation == EPOLL_CTL_ADD &&
      IsInternetSocket(descriptor)) {
    errno = ENOMEM;
    return -1;
  }
  return real(set, operation, descriptor, event);
}

using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument) {
  static PthreadCreateFn real = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  static std::atomic<long> created{0};
  const char* limit = std::getenv("KARVEL_TEST_THREADS");
  if (limit != nullptr && created.fetch_add(1) >= std::atol(limit)) return EAGAIN;
  return real(thread, attributes, body, argument);
}

using BindFn = int (*)(int, const struct sockaddr*, socklen_t);

int bind(int socket, const struct sockaddr* address, socklen_t length) {
  static BindFn real = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
  const char* suffix = std::getenv("KARVEL_TEST_NAMES");
  const size_t path_offset = offsetof(struct sockaddr_un, sun_path);
  if (suffix == nullptr || address == nullptr || address->sa_family != AF_UNIX || length <= path_offset + 1)
    return real(socket, address, length);
  const auto* unix_address = reinterpret_cast<const struct sockaddr_un*>(address);
  if (unix_address->sun_path[0] != '\0') return real(socket, address, length);
  struct sockaddr_un renamed = *unix_address;
  size_t name_length = length - path_offset;
  const size_t suffix_length = std::strlen(suffix);
  if (name_length + 1 + suffix_length > sizeof renamed.sun_path) return real(socket, address, length);
  renamed.sun_path[name_length++] = '-';
  std::memcpy(renamed.sun_path + name_length, suffix, suffix_length);
  name_length += suffix_length;
  return real(socket, reinterpret_cast<const struct sockaddr*>(&renamed),
              static_cast<socklen_t>(path_offset + name_length));
}

long ClockAhead() {
  const char* ahead = std::getenv("KARVEL_TEST_CLOCK_AHEAD");
  return ahead == nullptr ? 0 : std::atol(ahead);
}

using ClockGettimeFn = int (*)(clockid_t, struct timespec*);

int clock_gettime(clockid_t clock, struct timespec* moment) {
  static ClockGettimeFn real = reinterpret_cast<ClockGettimeFn>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, moment);
  if (result == 0 && clock == CLOCK_REALTIME) moment->tv_sec += ClockAhead();
  return result;
}

time_t time(time_t* out) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != nullptr) *out = now.tv_sec;
  return now.tv_sec;
}

using FsyncFn = int (*)(int);

int fsync(int descriptor) {
  static FsyncFn real = reinterpret_cast<FsyncFn>(dlsym(RTLD_NEXT, "fsync"));
  if (const char* slow = std::getenv("KARVEL_TEST_SLOW_FSYNC")) usleep(static_cast<useconds_t>(std::atol(slow) * 1000));
  return real(descriptor);
}
}
