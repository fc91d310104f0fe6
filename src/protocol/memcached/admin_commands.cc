// The memcached dialect's commands about the server rather than an item:
// flush_all, verbosity, cache_memlimit, stats, version, quit and shutdown.
#include <optional>
#include <string>

#include "config/version.h"
#include "protocol/memcached/command_line.h"
#include "protocol/memcached/connection_stats.h"
#include "protocol/memcached/stats.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

using stats::Counter;

constexpr uint64_t kSmallestMemoryLimitMiB = 8;

// version and quit take no words after them: memccapable expects such lines
// refused by a server whose version number is as low as karvel's.
bool HasNoArguments(Line& line) {
  if (line.words().Count() == 1) return true;
  line.out().WriteLine(kError);
  return false;
}

}  // namespace

// Flushes at once, or at a later time when a delay is given. A delay that does not parse is
// refused before anything is counted or flushed.
After FlushAll(Line& line) {
  if (!line.TakeWords(1, 3)) return After::kNextLine;
  const Words& words = line.words();
  platform::TDayTime at = platform::Now();
  // A noreply word is not a delay: "flush_all noreply" has 2 - 1 = 1 word and flushes now, while
  // "flush_all 10 noreply" has 3 - 1 = 2 and reads the 10.
  if (words.Count() - (line.noreply() ? 1 : 0) >= 2) {
    const std::optional<int32_t> delay = ParseInt32Low(words[1]);
    if (!delay) {
      line.Reply(kBadExpiry);
      return After::kNextLine;
    }
    // Zero and negative delays keep the current time set above.
    if (*delay > 0) at = Expiry(*delay);
  }
  line.Count(Counter::kCmdFlush);
  line.context().store.FlushAll(at);
  line.Reply("OK");
  return After::kNextLine;
}

After Verbosity(Line& line) {
  if (!line.TakeWords(2, 3)) return After::kNextLine;
  const std::optional<uint64_t> level = text::ParseUnsigned64(line.words()[1]);
  if (!level) {
    line.Reply(kBadFormat);
    return After::kNextLine;
  }
  SetVerbosity(*level);
  line.Reply("OK");
  return After::kNextLine;
}

After MemoryLimit(Line& line) {
  if (!line.TakeWords(2, 3)) return After::kNextLine;
  const std::optional<int64_t> mebibytes = text::ParseSigned64(line.words()[1]);
  // The sign is tested before the cast below, which would turn -1 into a huge limit that passes
  // the minimum check.
  if (!mebibytes || *mebibytes < 0) {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  if (static_cast<uint64_t>(*mebibytes) < kSmallestMemoryLimitMiB) {
    line.Reply("MEMLIMIT_TOO_SMALL cannot set maxbytes to less than 8m");
    return After::kNextLine;
  }
  // The shift turns mebibytes into bytes: 64 becomes 67108864.
  line.context().store.SetMemoryLimit(static_cast<uint64_t>(*mebibytes) << 20);
  line.Reply("OK");
  return After::kNextLine;
}

After Stats(Line& line) {
  line.Count(Counter::kCmdStats);
  // A bare "stats" gives an empty group, which goes on to WriteStats; cachedump and conns are
  // taken out first because they have writers of their own.
  const std::string_view group = line.words().Count() >= 2 ? line.words()[1] : std::string_view();
  if (group == "cachedump") return CacheDump(line);
  if (group == "conns") {
    WriteConnectionStats(line.context().socket, line.out());
    return After::kNextLine;
  }
  if (!WriteStats(group, line.context().store, line.context().item_limit, line.out())) line.out().WriteLine(kError);
  return After::kNextLine;
}

After Version(Line& line) {
  if (!HasNoArguments(line)) return After::kNextLine;
  // Counted after the argument check, so a refused line leaves the figure alone.
  line.Count(Counter::kCmdVersion);
  std::string& text = line.out().Text();
  text.append("VERSION ");
  text.append(config::kVersionNumber);
  text.append("\r\n");
  return After::kNextLine;
}

// A quit followed by other words gets an error and the connection goes on to its next line.
After Quit(Line& line) { return HasNoArguments(line) ? After::kQuit : After::kNextLine; }

After Shutdown(Line& line) {
  line.out().WriteLine("ERROR: shutdown not enabled");
  return After::kNextLine;
}

}  // namespace karvel::protocol::memcached
