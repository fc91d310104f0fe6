// karvel's version texts, all in one place. The number comes from the build
// (the project version in CMakeLists.txt, as KARVEL_VERSION); the KARVEL
// dialect's reply and the start-up banner are fixed texts of their own.
// Read by the start-up banner and by both dialects' version replies.
#pragma once

#include <string_view>

namespace karvel::config {

// "n.n.n", as the memcached dialect's "VERSION" reply and its stats give it.
inline constexpr std::string_view kVersionNumber = KARVEL_VERSION;

inline constexpr std::string_view kKarvelVersionReply = "VERSION Karvel v. 0.0.1";
inline constexpr std::string_view kBanner = "KARVEL v.0.03a";

}  // namespace karvel::config
