/*
 * Builds time-stamped text and hands it to the installed sink or, without one, to the platform's
 * console and file writers. Console lines and log records share TimeStamp, but a record ends in CR
 * LF and is cut to text::kMaxText, while a line ends in LF and is not cut. The sink pointer is
 * stored with release and loaded with acquire, so a thread that sees a sink also sees what was
 * written before its installation.
 */
#include "log/console_log.h"

#include <atomic>
#include <cstdio>

#include "log/log_setup.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "text/cut_text.h"

namespace karvel::log {
namespace {

constexpr std::string_view kLightRed = "\x1b[91m";
constexpr std::string_view kLightGrey = "\x1b[37m";

// Keeps whole console lines from interleaving.
platform::Mutex& ConsoleLock() {
  static platform::Mutex lock;
  return lock;
}

std::atomic<Sink*> g_sink{nullptr};

void WriteText(std::string_view text) {
  Sink* const sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink->Console(text);
    return;
  }
  platform::WriteConsole(text);
}

}  // namespace

// A channel log at its highest level stamps every request, so each thread
// keeps the text of the current second rather than converting the time anew.
std::string TimeStamp() {
  // No current second equals -1, so a thread's first call fills the text.
  thread_local int64_t stamped_second = -1;
  thread_local char text[32];
  // Read before the local time: if the clock ticks in between, the text runs a second ahead and is
  // rebuilt on the next call.
  const int64_t second = platform::WallClockSecond();
  if (second != stamped_second) {
    const platform::LocalTime t = platform::LocalNow();
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", t.day, t.month, t.year % 100, t.hour, t.minute,
                  t.second);
    stamped_second = second;
  }
  return text;
}

std::string MakeRecord(std::string_view message) {
  std::string record = TimeStamp();
  record += ' ';
  record += message;
  record += "\r\n";
  if (record.size() > text::kMaxText) record.resize(text::kMaxText);
  return record;
}

void ConsoleLine(std::string_view message) {
  std::string line;
  const bool colour = g_sink.load(std::memory_order_acquire) == nullptr && platform::ConsoleIsTerminal();
  if (colour) line += (!message.empty() && message[0] == '!') ? kLightRed : kLightGrey;
  line += TimeStamp();
  line += ' ';
  line += message;
  // Back to grey, so that a red line does not colour what follows it.
  if (colour) line += kLightGrey;
  line += '\n';
  // The line is already complete here, so the lock is held for the write alone.
  const platform::MutexLock hold(ConsoleLock());
  WriteText(line);
}

void ConsoleText(std::string_view text) { WriteText(text); }

void LogLine(std::string_view message) {
  if (!MainLogWants(kStartupRecords)) return;
  const std::string record = MakeRecord(message);
  Sink* const sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink->MainLog(record);
    return;
  }
  platform::AppendRecord(platform::JoinPath(LogFolder(), "karvel.log"), record);
}

void InstallSink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace karvel::log
