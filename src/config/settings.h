// The process-wide settings and the configuration folder. Written by the main
// thread during start-up (the folder by server/startup through
// MutableConfigDir, the settings by ReadConfig through MutableSettings) before
// any other thread exists; read without locks, as constants, by every thread
// afterwards. Code that serves connections is handed the settings (the engine
// and the conversations keep a const reference) rather than reading them here;
// the logger is handed its level and folder (log/log_setup.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/address_lists.h"
#include "log/log_setup.h"

namespace karvel::config {

// The protocol every connection speaks: karvel's own, or memcached's.
enum class Dialect { kKarvel, kMemcached };

struct Settings {
  uint8_t LogLevel = log::kDefaultMainLogLevel;  // main log, by log/log_setup.h's levels
  int32_t ChannelLogLevel = 1;                   // channel logs: <=0 none, 1..5 open/close, 6+ words
  bool UserIpOnly = false;                       // the USER flags are stored and read by nothing
  bool UserIpAndLogin = true;
  bool UserLoginOnly = false;
  bool KbdEnabled = true;  // false: no keyboard control thread
  int32_t Threads = 0;     // worker threads; 0: the default count
  Dialect Protocol = Dialect::kKarvel;
  uint64_t MemLimitMiB = 0;           // MiB the item store may hold; 0: no limit
  std::string MetricsAddress;         // "a.b.c.d:port" of the metrics endpoint; empty: none
  std::vector<ListenAddress> Listen;  // empty: every IPv4 address of the host
  std::vector<Network> Allow;         // empty: every peer
  std::string TlsCert;                // PEM files; a certificate makes every listener TLS only
  std::string TlsKey;
  std::string TlsCa;           // client certificates must be signed by one of these
  std::string AuthFile;        // user:password lines of the memcached dialect's authentication
  int32_t MaxConns = 0;        // open client connections at most; 0: no limit
  uint32_t ListenMode = 0700;  // permission bits of the Unix sockets' files
  uint32_t ItemMaxMiB = 1;     // the memcached dialect's largest item (protocol/memcached/item_limits.h)
  std::string WarmFile;        // where the cache is kept across an orderly stop; empty: not kept
};

const Settings& CurrentSettings();
// For the configuration reader and for tests only: nothing else changes them.
Settings& MutableSettings();

// A folder text of at most 255 characters; empty means the working directory.
const std::string& ConfigDir();
// For start-up and for tests only.
std::string& MutableConfigDir();

inline constexpr int32_t kMaxThreads = 1024;
inline constexpr int32_t kMaxItemMaxMiB = 1024;

}  // namespace karvel::config
