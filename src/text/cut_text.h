// The length limit every composed text obeys: directory names, file paths,
// console messages and log records are cut to kMaxText characters. Shared by
// config, log, protocol and server so that none of them owns the rule for the
// others. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace karvel::text {

inline constexpr size_t kMaxText = 255;

// Text cut to at most kMaxText characters.
std::string CutText(std::string_view text);

}  // namespace karvel::text
