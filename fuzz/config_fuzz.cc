// Fuzz target for the configuration file reader: arbitrary file texts go to
// ApplyConfigText. The echo must be whole records (a line as read, then
// " -- OK" or " -- ERROR" and LF) of lines that can come out of a file, OK
// exactly for the reader's keys (config::SettingKeys) with values this
// model's own rule for the key takes; the settings must be those the echoed
// lines give; and neither a comment line put in front nor anything after a
// Ctrl-Z may change the echo. The target refuses to start while a key of the
// reader has no rule here.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_reader.h"
#include "config/settings.h"
#include "fuzz_support.h"
#include "platform/memory.h"
#include "platform/snapshot_files.h"
#include "platform/sockets.h"
#include "text/cut_text.h"
#include "text/number_text.h"

namespace {

using karvel::config::Settings;

using karvel::fuzz::Fail;

// The line is a view into the echo, so a Record must not outlive the string it was parsed from.
struct Record {
  std::string_view line;
  bool ok;
};

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

Record ParseRecord(std::string_view text) {
  // 9 and 6 are the lengths of " -- ERROR" and " -- OK". Just the last verdict is cut off, so "X
  // -- OK -- ERROR" gives the line "X -- OK" and a refusal.
  if (EndsWith(text, " -- ERROR")) return {text.substr(0, text.size() - 9), false};
  if (EndsWith(text, " -- OK")) return {text.substr(0, text.size() - 6), true};
  Fail("an echo record without its verdict", text);
}

void CheckLine(std::string_view line) {
  if (line.empty() || line.front() == ';') Fail("a comment was echoed", line);
  if (line.size() > karvel::text::kMaxText) Fail("an echoed line longer than 255", line);
  // CR, LF and Ctrl-Z each end a line or the whole text, so a line holding one of them would mean
  // the reader had read past a boundary.
  if (line.find_first_of("\r\n\x1a") != std::string_view::npos) Fail("a line end or Ctrl-Z inside a line", line);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Blank values and values that do not parse count as 1 rather than as errors, which is why
// LOGLEVEL and CHANNELLOG take whatever follows them.
int32_t NumberOrOne(std::string_view value) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return 1;
  return karvel::text::ParseInt32(value.substr(first)).value_or(1);
}

// Digits only, no leading zero but "0" itself, value within [low, high].
bool DecimalWithin(std::string_view text, size_t max_digits, long low, long high) {
  // The digit cap comes before strtol; with the callers' caps of 3 and 5 digits the number cannot
  // overflow a long.
  if (text.empty() || text.size() > max_digits) return false;
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  const long number = std::strtol(std::string(text).c_str(), nullptr, 10);
  return number >= low && number <= high;
}

// "a.b.c.d:port" after leading spaces: four dotted octets, then a port.
bool IsAddressAndPort(std::string_view value) {
  // For a value of nothing but spaces find_first_not_of gives npos; the min turns that into the
  // whole size, and the loop then refuses the empty rest.
  value.remove_prefix(std::min(value.size(), value.find_first_not_of(' ')));
  size_t octets = 0;
  for (;;) {
    const size_t end = value.find_first_of(".:");
    if (end == std::string_view::npos || !DecimalWithin(value.substr(0, end), 3, 0, 255)) return false;
    ++octets;
    const char separator = value[end];
    value.remove_prefix(end + 1);
    // The colon must come right after the fourth octet, so "1.2.3:80" fails here with three, while
    // "1.2.3.4.5:80" fails on the next line at its fourth dot.
    if (separator == ':') return octets == 4 && DecimalWithin(value, 5, 1, 65535);
    if (octets == 4) return false;
  }
}

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Splits on commas; each piece trimmed.
std::vector<std::string_view> Entries(std::string_view value) {
  std::vector<std::string_view> entries;
  // Empty pieces are kept: "a,,b" gives three entries and an empty value gives one. The address
  // models then refuse the whole list, because an empty entry is not an address.
  for (size_t comma; (comma = value.find(',')) != std::string_view::npos; value.remove_prefix(comma + 1)) {
    entries.push_back(Trim(value.substr(0, comma)));
  }
  entries.push_back(Trim(value));
  return entries;
}

bool AddressOf(int family, std::string_view text, karvel::platform::IpAddress& ip) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so a text of that size or more cannot be an
  // address. The copy on the next line is needed because inet_pton wants a terminated string and a
  // view has no terminator.
  if (text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string terminated(text);
  ip.v6 = family == AF_INET6;
  // inet_pton returns 1 for success alone; 0 means malformed text and -1 an unknown family. For
  // AF_INET it writes just the first four bytes.
  return inet_pton(family, terminated.c_str(), ip.bytes.data()) == 1;
}

// Digits only, no leading sign, within [low, high].
bool DecimalIn(std::string_view text, long low, long high, long& number) {
  // Five digits at most keep stol from throwing. Leading zeros pass here, unlike in DecimalWithin:
  // "00080" is 80.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  number = std::stol(std::string(text));
  return number >= low && number <= high;
}

bool ListenModel(std::string_view value, std::vector<karvel::config::ListenAddress>& out) {
  // Entries gather in a local list that replaces the setting only after the last one has passed,
  // so one bad entry leaves the earlier list as it was. AllowModel works the same way.
  std::vector<karvel::config::ListenAddress> addresses;
  for (std::string_view entry : Entries(value)) {
    karvel::config::ListenAddress address{std::string(entry), {}, 0, {}};
    std::string_view rest;
    if (entry.substr(0, 5) == "unix:") {
      const std::string_view path = entry.substr(5);
      // Linux gives a socket path 108 bytes with its NUL, so 107 is the longest that fits. The
      // value was already split on commas, so a path cannot contain one.
      if (path.empty() || path.size() > 107 || path.find('\0') != std::string_view::npos) return false;
      address.unix_path = std::string(path);
      addresses.push_back(address);
      continue;
    }
    if (!entry.empty() && entry.front() == '[') {
      const size_t close = entry.find(']');
      // For "[::1]:8080" the bracket closes at index 4, which gives the address "::1" and leaves
      // ":8080" for the port check.
      if (close == std::string_view::npos || !AddressOf(AF_INET6, entry.substr(1, close - 1), address.ip)) return false;
      rest = entry.substr(close + 1);
    } else {
      // Without brackets the first colon starts the port, so a bare "::1" has an empty address and
      // is refused. With no colon the whole entry is the address.
      const size_t colon = entry.find(':');
      if (!AddressOf(AF_INET, entry.substr(0, colon), address.ip)) return false;
      if (colon != std::string_view::npos) rest = entry.substr(colon);
    }
    long port = 0;
    if (!rest.empty() && (rest.front() != ':' || !DecimalIn(rest.substr(1), 1, 65535, port))) return false;
    address.port = static_cast<uint16_t>(port);
    addresses.push_back(address);
  }
  out = addresses;
  return true;
}

bool AllowModel(std::string_view value, std::vector<karvel::config::Network>& out) {
  std::vector<karvel::config::Network> networks;
  for (std::string_view entry : Entries(value)) {
    const size_t slash = entry.find('/');
    const std::string_view address = entry.substr(0, slash);
    karvel::config::Network network;
    const int family = address.find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
    if (!AddressOf(family, address, network.base)) return false;
    long prefix = family == AF_INET6 ? 128 : 32;
    // Without a slash the prefix stays at full length, a single host. The same variable serves as
    // upper bound and as result; that works because the bound is passed by value before the result
    // is written.
    if (slash != std::string_view::npos && !DecimalIn(entry.substr(slash + 1), 0, prefix, prefix)) return false;
    network.prefix_bits = static_cast<int>(prefix);
    for (int bit = network.prefix_bits; bit < (family == AF_INET6 ? 128 : 32); ++bit) {
      network.base.bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    }
    networks.push_back(network);
  }
  out = networks;
  return true;
}

bool PathModel(std::string_view value, std::string& path) {
  if (Trim(value).empty()) return false;
  path = std::string(Trim(value));
  return true;
}

// The model's own statement of each key's value rule, written apart from the
// reader so that the reader is never checked against itself: whether the
// value is taken, and its effect on the settings.
using ModelRule = bool (*)(std::string_view value, Settings& settings);

bool LogLevelModel(std::string_view value, Settings& settings) {
  // The low byte alone is kept, so 256 becomes 0 and -1 becomes 255.
  settings.LogLevel = static_cast<uint8_t>(NumberOrOne(value) & 0xFF);
  return true;
}

bool ChannelLogModel(std::string_view value, Settings& settings) {
  settings.ChannelLogLevel = NumberOrOne(value);
  return true;
}

bool UserModel(std::string_view value, Settings& settings) {
  // The names are searched for anywhere in the value and the three flags are set anew by each USER
  // line. "IPANDLOGINONLY" sets the last two, and a value with none of the names clears them all.
  settings.UserIpOnly = Contains(value, "IPONLY");
  settings.UserIpAndLogin = Contains(value, "IPANDLOGIN");
  settings.UserLoginOnly = Contains(value, "LOGINONLY");
  return true;
}

bool KbdModel(std::string_view value, Settings& settings) {
  // A capital "NO" anywhere disables, so "NONE" does too, while "no" or an empty value enables.
  settings.KbdEnabled = !Contains(value, "NO");
  return true;
}

// A value that is not taken leaves no limit.
bool MemLimitModel(std::string_view value, Settings& settings) {
  settings.MemLimitMiB = 0;
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  std::string_view digits = value.substr(first);
  // Digits are MiB; one trailing m/M says so too, g/G makes them GiB.
  uint64_t unit = 1;
  if (digits.ends_with('g') || digits.ends_with('G')) unit = 1024;
  // One unit letter is removed at most: "2g" becomes 2 with unit 1024, hence 2048 MiB, but "2gm"
  // becomes "2g" and fails the digit check.
  if (unit == 1024 || digits.ends_with('m') || digits.ends_with('M')) digits.remove_suffix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const uint64_t host_mib = karvel::platform::PhysicalMemoryBytes() >> 20;
  uint64_t mib = 0;
  for (const char c : digits) {
    mib = mib * 10 + static_cast<uint64_t>(c - '0');
    // Comparing after each digit stops a long number before it can overflow. "0" passes and means
    // no limit, the same state a refused value leaves.
    if (mib * unit > host_mib) return false;
  }
  settings.MemLimitMiB = mib * unit;
  return true;
}

// Exactly one of the two names, nothing around it.
bool ProtocolModel(std::string_view value, Settings& settings) {
  if (value != "KARVEL" && value != "MEMCACHED") return false;
  settings.Protocol = value == "KARVEL" ? karvel::config::Dialect::kKarvel : karvel::config::Dialect::kMemcached;
  return true;
}

bool ThreadsModel(std::string_view value, Settings& settings) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  const std::optional<int32_t> threads = karvel::text::ParseInt32(value.substr(first));
  if (!threads || *threads < 1 || *threads > 1024) return false;
  settings.Threads = *threads;
  return true;
}

bool MetricsModel(std::string_view value, Settings& settings) {
  if (!IsAddressAndPort(value)) return false;
  // The check above has proved there is text after the spaces, so the position found is valid.
  // Trailing spaces were refused as part of the port.
  settings.MetricsAddress = std::string(value.substr(value.find_first_not_of(' ')));
  return true;
}

bool MaxConnsModel(std::string_view value, Settings& settings) {
  // Reset before the checks, so a refused MAXCONNS line also undoes an earlier accepted one.
  // THREADS differs: a refused value there keeps the earlier number.
  settings.MaxConns = 0;
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  const std::optional<int32_t> limit = karvel::text::ParseInt32(value.substr(first));
  if (!limit || *limit < 1 || *limit > karvel::platform::DescriptorLimit()) return false;
  settings.MaxConns = *limit;
  return true;
}

// 1 to 1024 MiB, never above a MEMLIMIT already read; refused: back to 1.
bool ItemMaxModel(std::string_view value, Settings& settings) {
  settings.ItemMaxMiB = 1;
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  const std::optional<int32_t> mib = karvel::text::ParseInt32(value.substr(first));
  if (!mib || *mib < 1 || *mib > 1024) return false;
  // The result depends on line order: "ITEMMAX 64" is refused after "MEMLIMIT 32" but taken before
  // it. A limit of 0 means none is set.
  if (settings.MemLimitMiB != 0 && static_cast<uint64_t>(*mib) > settings.MemLimitMiB) return false;
  settings.ItemMaxMiB = static_cast<uint32_t>(*mib);
  return true;
}

bool ListenModeModel(std::string_view value, Settings& settings) {
  const size_t first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return false;
  const std::string_view digits = value.substr(first);
  if (digits.size() > 4 || digits.find_first_not_of("01234567") != std::string_view::npos) return false;
  uint32_t mode = 0;
  // Reads the digits as octal: "0660" runs through 0, 6, 54 and 432. Four digits can reach 07777,
  // hence the check against 0777 that follows.
  for (const char c : digits) mode = mode * 8 + static_cast<uint32_t>(c - '0');
  if (mode > 0777) return false;
  settings.ListenMode = mode;
  return true;
}

bool ListenRule(std::string_view value, Settings& settings) { return ListenModel(value, settings.Listen); }
bool AllowRule(std::string_view value, Settings& settings) { return AllowModel(value, settings.Allow); }
bool TlsCertModel(std::string_view value, Settings& settings) { return PathModel(value, settings.TlsCert); }
bool TlsKeyModel(std::string_view value, Settings& settings) { return PathModel(value, settings.TlsKey); }
bool TlsCaModel(std::string_view value, Settings& settings) { return PathModel(value, settings.TlsCa); }
bool AuthFileModel(std::string_view value, Settings& settings) { return PathModel(value, settings.AuthFile); }
// A path whose folder no other user can write; the folder check is the
// platform's, asked of the same folder.
bool WarmFileModel(std::string_view value, Settings& settings) {
  std::string path;
  if (!PathModel(value, path)) return false;
  if (karvel::platform::CheckPrivateFolder(karvel::platform::FolderOf(path)) !=
      karvel::platform::FolderCheck::kUsable) {
    return false;
  }
  settings.WarmFile = path;
  return true;
}

struct KeyModel {
  std::string_view name;
  ModelRule rule;
};

constexpr KeyModel kKeyModels[] = {
    {"LOGLEVEL", LogLevelModel}, {"CHANNELLOG", ChannelLogModel},
    {"USER", UserModel},         {"KBD", KbdModel},
    {"MEMLIMIT", MemLimitModel}, {"PROTOCOL", ProtocolModel},
    {"THREADS", ThreadsModel},   {"METRICS", MetricsModel},
    {"LISTEN", ListenRule},      {"ALLOW", AllowRule},
    {"TLSCERT", TlsCertModel},   {"TLSKEY", TlsKeyModel},
    {"TLSCA", TlsCaModel},       {"AUTHFILE", AuthFileModel},
    {"MAXCONNS", MaxConnsModel}, {"LISTENMODE", ListenModeModel},
    {"ITEMMAX", ItemMaxModel},   {"WARMFILE", WarmFileModel},
};

ModelRule RuleOf(std::string_view name) {
  for (const KeyModel& model : kKeyModels) {
    if (model.name == name) return model.rule;
  }
  return nullptr;
}

bool IsReaderKey(std::string_view name) {
  for (const karvel::config::SettingKey& key : karvel::config::SettingKeys()) {
    if (key.name == name) return true;
  }
  return false;
}

// The key names are the reader's; the model must have a rule for each of
// them, and no rule for a key the reader does not know.
void CheckModelCoversTheKeys() {
  // Checked in both directions before the first input, which is what lets ApplyEchoedLine call the
  // rule it finds without testing for null.
  for (const karvel::config::SettingKey& key : karvel::config::SettingKeys()) {
    if (RuleOf(key.name) == nullptr) Fail("the model has no rule for the key", key.name);
  }
  for (const KeyModel& model : kKeyModels) {
    if (!IsReaderKey(model.name)) Fail("the model has a rule for a key the reader does not know", model.name);
  }
}

// The settings line's own effect, read from its echo.
bool ApplyEchoedLine(std::string_view line, Settings& settings) {
  const size_t space = line.find(' ');
  const std::string_view key = line.substr(0, space);
  // Just the first space separates; further ones stay in the value for the rule to skip or refuse.
  // A key without a space gets an empty value, which KBD takes and THREADS refuses.
  const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (!IsReaderKey(key)) return false;
  return RuleOf(key)(value, settings);
}

bool SameSettings(const Settings& a, const Settings& b) {
  // A field left out here would go unchecked, so a new setting needs its comparison added as well
  // as its rule.
  return a.LogLevel == b.LogLevel && a.ChannelLogLevel == b.ChannelLogLevel && a.UserIpOnly == b.UserIpOnly &&
         a.UserIpAndLogin == b.UserIpAndLogin && a.UserLoginOnly == b.UserLoginOnly && a.KbdEnabled == b.KbdEnabled &&
         a.Threads == b.Threads && a.MemLimitMiB == b.MemLimitMiB && a.MetricsAddress == b.MetricsAddress &&
         a.Listen == b.Listen && a.Allow == b.Allow && a.TlsCert == b.TlsCert && a.TlsKey == b.TlsKey &&
         a.TlsCa == b.TlsCa && a.AuthFile == b.AuthFile && a.Protocol == b.Protocol && a.MaxConns == b.MaxConns &&
         a.ListenMode == b.ListenMode && a.ItemMaxMiB == b.ItemMaxMiB && a.WarmFile == b.WarmFile;
}

size_t LineEnds(std::string_view text) {
  size_t count = 0;
  // CR LF counts twice, so this is an upper bound on the line ends rather than their exact number.
  for (char c : text) count += c == '\n' || c == '\r';
  return count;
}

void CheckEcho(std::string_view text, const std::string& echo, const Settings& settings) {
  // The loop below relies on this: with a final LF each find succeeds. Without one, end + 1 would
  // wrap to 0 and the loop would not advance.
  if (!echo.empty() && echo.back() != '\n') Fail("the echo ends inside a record", echo);
  Settings expected;
  size_t records = 0;
  for (std::string_view rest = echo; !rest.empty();) {
    const size_t end = rest.find('\n');
    const Record record = ParseRecord(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    CheckLine(record.line);
    // Refused lines are applied too, because some rules reset their setting on refusal. Echo order
    // matters as well, since later lines override earlier ones and ITEMMAX looks at MEMLIMIT.
    if (ApplyEchoedLine(record.line, expected) != record.ok) Fail("a verdict that does not fit the key", record.line);
    ++records;
  }
  // The extra one is for a last line without a line end.
  if (records > LineEnds(text) + 1) Fail("more records than lines", echo);
  if (!SameSettings(settings, expected)) Fail("settings other than the echoed lines give", echo);
}

std::string EchoOf(std::string_view text) {
  // Fresh settings for each run, so that a difference in the echo can come from the text alone.
  Settings settings;
  return karvel::config::ApplyConfigText(text, settings);
}

void CheckCutWord(std::string_view text) {
  std::string rest(text);
  const std::string word = karvel::config::CutWord(rest, ' ');
  const bool had_separator = text.find(' ') != std::string_view::npos;
  // Joining the parts again must give the input: "a b c" cuts into "a" and "b c", with the one
  // separator put back. Without a separator nothing is added.
  if ((had_separator ? word + ' ' + rest : word + rest) != text) Fail("CutWord lost bytes", text);
  if (word.find(' ') != std::string::npos) Fail("CutWord gave a word with a separator", text);
}

void CheckCompleteLines(std::string_view text) {
  const std::string_view whole = karvel::config::CompleteLines(text);
  // Together the three checks allow one answer, the text up to and including its last LF: "a\nb"
  // must give "a\n", and a text without LF must give nothing.
  if (text.substr(0, whole.size()) != whole) Fail("CompleteLines is not a prefix", text);
  if (!whole.empty() && whole.back() != '\n') Fail("CompleteLines ends inside a line", text);
  if (text.substr(whole.size()).find('\n') != std::string_view::npos) Fail("CompleteLines dropped a whole line", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  CheckModelCoversTheKeys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings settings;
  const std::string echo = karvel::config::ApplyConfigText(text, settings);
  CheckEcho(text, echo, settings);
  if (EchoOf(std::string(";comment\n").append(text)) != echo) Fail("a comment line in front changed the echo", text);
  // A reader that went on past Ctrl-Z would echo one more record for LOGLEVEL. This also checks
  // that a last line cut off by Ctrl-Z is echoed just like one cut off by the end of the text.
  if (EchoOf(std::string(text).append("\x1a"
                                      "LOGLEVEL 9\n")) != echo)
    Fail("bytes after Ctrl-Z were read", text);
  CheckCutWord(text);
  CheckCompleteLines(text);
  return 0;
}
