#include "platform/resident_memory.h"

#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/memory.h"

namespace karvel::platform {

// /proc/self/statm: the total size, then the resident size, in pages.
uint64_t ResidentBytes() {
  std::string statm;
  if (ReadWholeFile("/proc/self/statm", statm) != ReadStatus::kOk) return 0;
  const size_t space = statm.find(' ');
  if (space == std::string::npos) return 0;
  const uint64_t pages = std::strtoull(statm.c_str() + space + 1, nullptr, 10);
  return pages * PageBytes();
}

}  // namespace karvel::platform
