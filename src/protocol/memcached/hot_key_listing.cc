/*
 * Takes one merged report, if hot key tracking is on, and writes its entries in the order given,
 * numbering them from 1; an empty report gives just END, unlike the error line for tracking turned
 * off.
 */
#include "protocol/memcached/hot_key_listing.h"

#include <string>

#include "protocol/memcached/dumps.h"
#include "stats/hot_keys.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {

namespace {

// Worded as memcached words its other features an operator has to turn on.
constexpr std::string_view kHotKeysOff = "ERROR: hotkeys not enabled";

}  // namespace

void WriteHotKeys(ReplyBuffer& out) {
  if (!stats::HotKeysEnabled()) {
    out.WriteLine(kHotKeysOff);
    return;
  }
  const stats::HotKeysReport report = stats::HottestKeys();
  std::string& text = out.Text();
  // Position in the report, so keys with equal counts still get different ranks.
  uint64_t rank = 0;
  for (const stats::HotKey& hot : report.hottest) {
    text.append("HOTKEY ");
    text::AppendDecimal(text, ++rank);
    text.push_back(' ');
    AppendUrlEncoded(text, hot.key);
    text.push_back(' ');
    text::AppendDecimal(text, hot.requests);
    text.append("\r\n");
  }
  text.append("END\r\n");
}

}  // namespace karvel::protocol::memcached
