#include "config/config_reader.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "log/console_log.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/snapshot_files.h"
#include "platform/sockets.h"
#include "text/cut_text.h"
#include "text/number_text.h"

namespace karvel::config {
namespace {

constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
constexpr char kEndOfFile = '\x1a';
constexpr int32_t kInvalidNumber = 1;

// Hands out the file's lines one at a time. The byte limit counts every byte
// taken, dropped CRs included, so a line of CR-ended lines joins at most 255
// bytes of the file; whatever is left of a cut line is then skipped as a whole.
class LineReader {
 public:
  // Nothing from a Ctrl-Z on belongs to the file, which also ends any skip.
  explicit LineReader(std::string_view text) : text_(text.substr(0, text.find(kEndOfFile))) {}

  bool AtEnd() const { return pos_ >= text_.size(); }

  std::string Next() {
    std::string line = TakeLine();
    SkipPastLineEnd();
    return line;
  }

 private:
  std::string TakeLine() {
    std::string line;
    for (size_t taken = 0; taken < text::kMaxText && !AtEnd() && text_[pos_] != kLineFeed; ++taken, ++pos_) {
      if (text_[pos_] != kCarriageReturn) line += text_[pos_];
    }
    return line;
  }

  // Unlike taking a line, the skip also ends at a lone CR.
  void SkipPastLineEnd() {
    while (!AtEnd()) {
      const char c = text_[pos_++];
      if (c == kLineFeed) return;
      if (c == kCarriageReturn) {
        if (!AtEnd() && text_[pos_] == kLineFeed) ++pos_;
        return;
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool IsComment(const std::string& line) { return line.empty() || line[0] == ';'; }

int32_t NumericValue(const std::string& value) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos) return kInvalidNumber;
  return text::ParseInt32(std::string_view(value).substr(first)).value_or(kInvalidNumber);
}

bool Contains(const std::string& value, std::string_view part) { return value.find(part) != std::string::npos; }

// A number the value must be, within [low, high]; nothing otherwise.
std::optional<int32_t> NumberWithin(const std::string& value, int32_t low, int32_t high) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  const std::optional<int32_t> number = text::ParseInt32(std::string_view(value).substr(first));
  if (!number || *number < low || *number > high) return std::nullopt;
  return number;
}

template <typename Value>
bool Assign(std::optional<Value> parsed, Value& setting) {
  if (!parsed) return false;
  setting = std::move(*parsed);
  return true;
}

// A file path: the value without spaces around it, not empty.
bool AssignPath(const std::string& value, std::string& setting) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  setting = value.substr(first, value.find_last_not_of(' ') - first + 1);
  return true;
}

// MiB from 0 to the host's memory: decimal digits after any leading spaces,
// then nothing but, as memcached users write sizes, one unit letter: m or M
// (MiB, the unit of plain digits too), g or G (GiB).
std::optional<uint64_t> MemLimitValue(const std::string& value) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  size_t end = value.size();
  uint64_t unit_mib = 1;
  switch (value.back()) {
    case 'g':
    case 'G':
      unit_mib = 1024;
      --end;
      break;
    case 'm':
    case 'M':
      --end;
      break;
    default:
      break;
  }
  if (end == first) return std::nullopt;
  const uint64_t host_mib = platform::PhysicalMemoryBytes() >> 20;
  uint64_t mib = 0;
  for (size_t i = first; i < end; ++i) {
    const char c = value[i];
    if (c < '0' || c > '9') return std::nullopt;
    mib = mib * 10 + static_cast<uint64_t>(c - '0');
    if (mib * unit_mib > host_mib) return std::nullopt;
  }
  mib *= unit_mib;
  return mib;
}

// A decimal number of at most max_digits digits without a leading zero (but
// "0" itself), within [low, high].
bool IsPlainNumber(std::string_view text, size_t max_digits, uint32_t low, uint32_t high) {
  if (text.empty() || text.size() > max_digits || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  return number >= low && number <= high;
}

// An IPv4 address in dotted decimal and a port, "a.b.c.d:port", after any
// leading spaces; nothing otherwise.
std::optional<std::string> AddressAndPort(const std::string& value) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  const std::string_view text = std::string_view(value).substr(first);
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !IsPlainNumber(text.substr(colon + 1), 5, 1, 65535)) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  for (int part = 0; part < 4; ++part) {
    const size_t dot = address.find('.');
    if ((part < 3) != (dot != std::string_view::npos)) return std::nullopt;
    if (!IsPlainNumber(address.substr(0, dot), 3, 0, 255)) return std::nullopt;
    address = part < 3 ? address.substr(dot + 1) : std::string_view();
  }
  return std::string(text);
}

bool ApplyLogLevel(const std::string& value, Settings& settings) {
  settings.LogLevel = static_cast<uint8_t>(NumericValue(value) & 0xFF);
  return true;
}

bool ApplyChannelLog(const std::string& value, Settings& settings) {
  settings.ChannelLogLevel = NumericValue(value);
  return true;
}

bool ApplyUser(const std::string& value, Settings& settings) {
  settings.UserIpOnly = Contains(value, "IPONLY");
  settings.UserIpAndLogin = Contains(value, "IPANDLOGIN");
  settings.UserLoginOnly = Contains(value, "LOGINONLY");
  return true;
}

bool ApplyKbd(const std::string& value, Settings& settings) {
  settings.KbdEnabled = !Contains(value, "NO");
  return true;
}

// A value that is not taken leaves no limit rather than an earlier one.
bool ApplyMemLimit(const std::string& value, Settings& settings) {
  const std::optional<uint64_t> mib = MemLimitValue(value);
  settings.MemLimitMiB = mib.value_or(0);
  return mib.has_value();
}

// The whole value names the dialect; anything else leaves the setting alone.
bool ApplyProtocol(const std::string& value, Settings& settings) {
  if (value == "KARVEL") {
    settings.Protocol = Dialect::kKarvel;
    return true;
  }
  if (value == "MEMCACHED") {
    settings.Protocol = Dialect::kMemcached;
    return true;
  }
  return false;
}

bool ApplyThreads(const std::string& value, Settings& settings) {
  return Assign(NumberWithin(value, 1, kMaxThreads), settings.Threads);
}

bool ApplyMetrics(const std::string& value, Settings& settings) {
  return Assign(AddressAndPort(value), settings.MetricsAddress);
}

bool ApplyListen(const std::string& value, Settings& settings) {
  return Assign(ParseListenList(value), settings.Listen);
}
bool ApplyAllow(const std::string& value, Settings& settings) {
  return Assign(ParseNetworkList(value), settings.Allow);
}
// A value that is not taken leaves no limit rather than an earlier one.
bool ApplyMaxConns(const std::string& value, Settings& settings) {
  const std::optional<int32_t> limit = NumberWithin(value, 1, platform::DescriptorLimit());
  settings.MaxConns = limit.value_or(0);
  return limit.has_value();
}

// Octal permission bits, 0 to 777, after any leading spaces.
bool ApplyListenMode(const std::string& value, Settings& settings) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string::npos || value.size() - first > 4) return false;
  uint32_t mode = 0;
  for (size_t i = first; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '7') return false;
    mode = mode * 8 + static_cast<uint32_t>(value[i] - '0');
  }
  if (mode > 0777) return false;
  settings.ListenMode = mode;
  return true;
}

// 1 to kMaxItemMaxMiB, and no larger than a MEMLIMIT read before it (an item
// larger than the memory limit could never be stored); a value that is not
// taken leaves memcached's 1 MiB rather than an earlier one.
bool ApplyItemMax(const std::string& value, Settings& settings) {
  const std::optional<int32_t> mib = NumberWithin(value, 1, kMaxItemMaxMiB);
  const bool taken = mib && (settings.MemLimitMiB == 0 || static_cast<uint64_t>(*mib) <= settings.MemLimitMiB);
  settings.ItemMaxMiB = taken ? static_cast<uint32_t>(*mib) : 1;
  return taken;
}

bool ApplyTlsCert(const std::string& value, Settings& settings) { return AssignPath(value, settings.TlsCert); }
bool ApplyTlsKey(const std::string& value, Settings& settings) { return AssignPath(value, settings.TlsKey); }
bool ApplyTlsCa(const std::string& value, Settings& settings) { return AssignPath(value, settings.TlsCa); }
bool ApplyAuthFile(const std::string& value, Settings& settings) { return AssignPath(value, settings.AuthFile); }
// Only in a folder no other user can write: the file is read back into the
// cache. Refused, the setting stays unset and nothing is saved or loaded.
bool ApplyWarmFile(const std::string& value, Settings& settings) {
  std::string path;
  if (!AssignPath(value, path)) return false;
  if (platform::CheckPrivateFolder(platform::FolderOf(path)) != platform::FolderCheck::kUsable) return false;
  settings.WarmFile = path;
  return true;
}

constexpr SettingKey kSettingKeys[] = {
    {"LOGLEVEL", ApplyLogLevel}, {"CHANNELLOG", ApplyChannelLog},
    {"USER", ApplyUser},         {"KBD", ApplyKbd},
    {"MEMLIMIT", ApplyMemLimit}, {"PROTOCOL", ApplyProtocol},
    {"THREADS", ApplyThreads},   {"METRICS", ApplyMetrics},
    {"LISTEN", ApplyListen},     {"ALLOW", ApplyAllow},
    {"TLSCERT", ApplyTlsCert},   {"TLSKEY", ApplyTlsKey},
    {"TLSCA", ApplyTlsCa},       {"AUTHFILE", ApplyAuthFile},
    {"MAXCONNS", ApplyMaxConns}, {"LISTENMODE", ApplyListenMode},
    {"ITEMMAX", ApplyItemMax},   {"WARMFILE", ApplyWarmFile},
};

// Returns whether the line is a setting karvel knows with a value it takes.
bool ApplySetting(const std::string& key, const std::string& value, Settings& settings) {
  for (const SettingKey& setting : kSettingKeys) {
    if (setting.name == key) return setting.apply(value, settings);
  }
  return false;
}

void ApplyLine(const std::string& line, Settings& settings, std::string& echo) {
  if (IsComment(line)) return;
  echo += line;
  std::string value = line;
  const std::string key = CutWord(value, ' ');
  echo += ApplySetting(key, value, settings) ? " -- OK\n" : " -- ERROR\n";
}

}  // namespace

std::span<const SettingKey> SettingKeys() { return kSettingKeys; }

std::string ApplyConfigText(std::string_view file_text, Settings& settings) {
  std::string echo;
  LineReader reader(file_text);
  while (!reader.AtEnd()) ApplyLine(reader.Next(), settings, echo);
  return echo;
}

void ReadConfig() {
  log::ConsoleText("■ Loading config file\n");
  const std::string path = text::CutText(platform::JoinPath(ConfigDir(), "KARVEL.CFG"));
  std::string contents;
  const platform::ReadStatus status = platform::ReadWholeFile(path, contents);
  if (status == platform::ReadStatus::kNotOpened) {
    log::ConsoleText(text::CutText("! " + path + " -- file not found") + "\n");
    return;
  }
  // A line cut short by the error could read as a different setting.
  std::string_view usable = contents;
  if (status == platform::ReadStatus::kReadError) usable = CompleteLines(usable);
  log::ConsoleText(ApplyConfigText(usable, MutableSettings()));
  log::ConsoleText("■ Configuration OK\n");
}

std::string CutWord(std::string& text, char separator) {
  const size_t at = text.find(separator);
  if (at == std::string::npos) {
    std::string word = std::move(text);
    text.clear();
    return word;
  }
  std::string word = text.substr(0, at);
  text.erase(0, at + 1);
  return word;
}

std::string_view CompleteLines(std::string_view text) {
  const size_t last = text.rfind(kLineFeed);
  if (last == std::string_view::npos) return {};
  return text.substr(0, last + 1);
}

}  // namespace karvel::config
