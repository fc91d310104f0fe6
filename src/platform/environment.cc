/*
 * Looks a name up in one pass over the process's environment, returning at once on an exact match
 * and otherwise falling back to the first match that differs only in case.
 */
#include "platform/environment.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace karvel::platform {

std::string EnvironmentValue(std::string_view name) {
  const char* caseless_match = nullptr;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    const char* equals = std::strchr(text, '=');
    // Equal lengths are required first, so that PATH does not match an entry for PATHEXT.
    if (equals == nullptr || static_cast<size_t>(equals - text) != name.size()) continue;
    if (std::strncmp(text, name.data(), name.size()) == 0) return std::string(equals + 1);
    if (caseless_match == nullptr && strncasecmp(text, name.data(), name.size()) == 0) caseless_match = equals + 1;
  }
  return caseless_match != nullptr ? std::string(caseless_match) : std::string();
}

}  // namespace karvel::platform
