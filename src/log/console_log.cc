#include "log/console_log.h"

#include <cstdio>
#include <mutex>

#include "config/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"

namespace karvel::log {
namespace {

constexpr std::string_view kLightRed = "\x1b[91m";
constexpr std::string_view kLightGrey = "\x1b[37m";

std::mutex& ConsoleLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// A channel log at its highest level stamps every request, so each thread
// keeps the text of the current second rather than converting the time anew.
std::string TimeStamp() {
  thread_local int64_t stamped_second = -1;
  thread_local char text[32];
  const int64_t second = platform::WallClockSecond();
  if (second != stamped_second) {
    const platform::LocalTime t = platform::LocalNow();
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", t.day, t.month, t.year % 100, t.hour, t.minute,
                  t.second);
    stamped_second = second;
  }
  return text;
}

std::string CutText(std::string_view text) { return std::string(text.substr(0, config::kMaxText)); }

std::string MakeRecord(std::string_view message) {
  std::string record = TimeStamp();
  record += ' ';
  record += message;
  record += "\r\n";
  if (record.size() > config::kMaxText) record.resize(config::kMaxText);
  return record;
}

void ConsoleLine(std::string_view message) {
  std::string line;
  const bool colour = platform::ConsoleIsTerminal();
  if (colour) line += (!message.empty() && message[0] == '!') ? kLightRed : kLightGrey;
  line += TimeStamp();
  line += ' ';
  line += message;
  if (colour) line += kLightGrey;
  line += '\n';
  std::lock_guard<std::mutex> hold(ConsoleLock());
  platform::WriteConsole(line);
}

void ConsoleText(std::string_view text) { platform::WriteConsole(text); }

void LogLine(std::string_view message) {
  if (config::CurrentSettings().LogLevel == 0) return;
  platform::AppendRecord(platform::JoinPath(config::LogDir(), "karvel.log"), MakeRecord(message));
}

}  // namespace karvel::log
