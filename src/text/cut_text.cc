/*
 * Copies the leading kMaxText bytes into a new string; shorter text stays whole.
 */
#include "text/cut_text.h"

namespace karvel::text {

std::string CutText(std::string_view text) { return std::string(text.substr(0, kMaxText)); }

}  // namespace karvel::text
