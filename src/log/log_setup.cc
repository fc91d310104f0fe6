#include "log/log_setup.h"

#include <atomic>
#include <utility>

namespace karvel::log {
namespace {

// Read by every thread for every record: atomic, so that setting it never
// races a reader, at no cost to the readers.
std::atomic<uint8_t> g_main_log_level{kDefaultMainLogLevel};

std::string& Folder() {
  static std::string folder;
  return folder;
}

}  // namespace

void SetMainLogLevel(uint8_t level) { g_main_log_level.store(level, std::memory_order_relaxed); }

bool MainLogWants(uint8_t record_level) { return g_main_log_level.load(std::memory_order_relaxed) >= record_level; }

void SetLogFolder(std::string folder) { Folder() = std::move(folder); }

const std::string& LogFolder() { return Folder(); }

}  // namespace karvel::log
