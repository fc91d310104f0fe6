#include "protocol/memcached/dumps.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process_info.h"
#include "protocol/conversation.h"
#include "protocol/memcached/command_line.h"
#include "protocol/memcached/meta_request.h"
#include "text/number_text.h"

namespace karvel::protocol::memcached {
namespace {

using Classes = decltype(Dump::classes);

// Items listed under one shard's lock at a time.
constexpr size_t kBatch = 64;

constexpr std::string_view kBadCommandLine = "CLIENT_ERROR bad command line";
constexpr std::string_view kIllegalClass = "CLIENT_ERROR Illegal slab id";
constexpr std::string_view kBadClass = "BADCLASS invalid class id";

// A moment of the store's clock as Unix seconds, as both listings give
// expiries and accesses.
int64_t UnixExpiry(const store::ItemValue& item, int64_t now_unix) {
  if (!store::Expires(item.expire)) return 0;
  return now_unix + SecondsLeft(item.expire).value_or(0);
}

// ITEM <key> [<value bytes> b; <expiry, Unix seconds, 0 for none> s]
void AppendCacheDumpLine(std::string& text, const store::WalkedItem& item, int64_t now_unix) {
  text.append("ITEM ");
  text.append(item.key);
  text.append(" [");
  text::AppendDecimal(text, item.value.value.size());
  text.append(" b; ");
  text::AppendDecimal(text, UnixExpiry(item.value, now_unix));
  text.append(" s]\r\n");
}

// memcached ends each metadump line with a bare LF.
void AppendMetaDumpLine(std::string& text, const store::WalkedItem& item, int64_t now_unix) {
  const store::ItemValue& value = item.value;
  text.append("key=");
  AppendUrlEncoded(text, item.key);
  text.append(" exp=");
  if (store::Expires(value.expire)) {
    text::AppendDecimal(text, UnixExpiry(value, now_unix));
  } else {
    text.append("-1");
  }
  text.append(" la=");
  text::AppendDecimal(text, now_unix - static_cast<int64_t>(value.idle_seconds));
  text.append(" cas=");
  text::AppendDecimal(text, value.cas);
  text.append(value.marks.fetched ? " fetch=yes" : " fetch=no");
  text.append(" cls=");
  text::AppendDecimal(text, store::SizeClassNumber(value));
  text.append(" size=");
  text::AppendDecimal(text, ItemBytes(item.key.size(), value.value.size(), static_cast<uint32_t>(value.flags)));
  text.push_back('\n');
}

// Clients such as PHP's getAllKeys ask for every class number in turn, and
// a walk of a large store for a class with nothing in it costs as much as
// one that lists everything.
bool HoldItems(const Classes& classes) {
  const std::vector<store::SizeClass> in_use = store::SizeClasses();
  return std::any_of(in_use.begin(), in_use.end(), [&classes](const store::SizeClass& size_class) {
    return size_class.used_slots != 0 && classes.test(size_class.number);
  });
}

void Start(Context& context, Dump::Format format, uint64_t limit, const Classes& classes) {
  if (context.dump == nullptr) {
    context.out->WriteLine(kError);
    return;
  }
  if (!HoldItems(classes)) {
    context.out->WriteLine("END");
    return;
  }
  *context.dump = Dump{.format = format, .limit = limit, .listed = 0, .classes = classes, .cursor = {}};
  ContinueDump(context);
}

bool IsClassNumber(uint64_t number) { return number >= 1 && number <= store::kLastSizeClassNumber; }

// A metadump's classes: "all", "hash" (karvel walks its hash table either
// way), or class numbers joined by commas; nothing for an argument memcached
// refuses.
std::optional<Classes> ListedClasses(std::string_view classes) {
  Classes listed;
  if (classes == "all" || classes == "hash") return listed.set();
  for (;;) {
    const size_t comma = classes.find(',');
    const std::optional<uint64_t> number = text::ParseUnsigned64(classes.substr(0, comma));
    if (!number || !IsClassNumber(*number)) return std::nullopt;
    listed.set(*number);
    if (comma == std::string_view::npos) return listed;
    classes.remove_prefix(comma + 1);
  }
}

}  // namespace

void AppendUrlEncoded(std::string& text, std::string_view key) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= 'a' && byte <= 'z') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      text.push_back(c);
    } else {
      text.push_back('%');
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 15]);
    }
  }
}

void ContinueDump(Context& context) {
  Dump& dump = *context.dump;
  std::string& text = context.out->Text();
  const int64_t now_unix = platform::UnixTimeSeconds();
  const bool cachedump = dump.format == Dump::Format::kCacheDump;
  const auto wanted = [&dump] { return dump.limit == 0 || dump.listed < dump.limit; };
  while (dump.Active() && context.out->Size() < kOutputBound) {
    if (dump.cursor.done || !wanted()) {
      text.append("END\r\n");
      dump = Dump();
      return;
    }
    // A walk shows whole buckets, so a limited dump drops what goes past it.
    context.store.VisitSome(dump.cursor, kBatch, [&](const store::WalkedItem& item) {
      if (!wanted() || !dump.classes.test(store::SizeClassNumber(item.value))) return;
      ++dump.listed;
      if (cachedump) {
        AppendCacheDumpLine(text, item, now_unix);
      } else {
        AppendMetaDumpLine(text, item, now_unix);
      }
    });
  }
}

// stats cachedump <class> <limit>: a limit of 0 lists every item; words
// after the limit are ignored, as memcached ignores them.
After CacheDump(Line& line) {
  const Words& words = line.words();
  if (words.Count() < 4) {
    line.out().WriteLine(kBadCommandLine);
    return After::kNextLine;
  }
  const std::optional<uint64_t> number = text::ParseUnsigned64(words[2]);
  const std::optional<uint64_t> limit = text::ParseUnsigned64(words[3]);
  if (!number || !limit || *number > UINT32_MAX || *limit > UINT32_MAX) {
    line.out().WriteLine(kBadFormat);
    return After::kNextLine;
  }
  if (*number > store::kLastSizeClassNumber) {
    line.out().WriteLine(kIllegalClass);
    return After::kNextLine;
  }
  // memcached lists nothing for class 0, which holds no items.
  if (*number == 0) {
    line.out().WriteLine("END");
    return After::kNextLine;
  }
  Start(line.context(), Dump::Format::kCacheDump, *limit, Classes().set(*number));
  return After::kNextLine;
}

// Of memcached's crawler commands, karvel answers the metadump.
After LruCrawler(Line& line) {
  const Words& words = line.words();
  if (words.More() || words.Count() != 3 || words[1] != "metadump") {
    line.out().WriteLine(kError);
    return After::kNextLine;
  }
  const std::optional<Classes> listed = ListedClasses(words[2]);
  if (!listed) {
    line.out().WriteLine(kBadClass);
  } else {
    Start(line.context(), Dump::Format::kMetaDump, 0, *listed);
  }
  return After::kNextLine;
}

}  // namespace karvel::protocol::memcached
