#include "log/channel_log.h"

#include <atomic>
#include <cstdio>

#include "log/console_log.h"
#include "log/log_setup.h"
#include "text/cut_text.h"

namespace karvel::log {
namespace {

// Words held for more than this many bytes go out at once.
constexpr size_t kHeldLimit = 4096;

// Counts the reopen requests. Each log compares it with the value it opened
// its file in before a write: one relaxed load of a line that changes only on
// a hang-up, instead of a lock per write.
std::atomic<uint64_t>& ReopenGeneration() {
  static std::atomic<uint64_t> generation{0};
  return generation;
}

}  // namespace

std::string ChannelLogFileName(int socket_number, const platform::LocalTime& date) {
  char date_text[16];
  std::snprintf(date_text, sizeof date_text, "%02d%02d%02d", date.day, date.month, date.year % 100);
  return "karvel_" + std::to_string(socket_number) + "_" + date_text + ".log";
}

void ReopenChannelLogs() { ReopenGeneration().fetch_add(1, std::memory_order_relaxed); }

void ChannelLog::Open(int socket_number) {
  const std::string name = ChannelLogFileName(socket_number, platform::LocalNow());
  path_ = text::CutText(platform::JoinPath(LogFolder(), name));
  generation_ = ReopenGeneration().load(std::memory_order_relaxed);
  file_ = platform::OpenForAppend(path_);
}

// A reopen that fails leaves the log closed, as a failed Open does.
void ChannelLog::FollowReopen() {
  const uint64_t now = ReopenGeneration().load(std::memory_order_relaxed);
  if (now == generation_) return;
  generation_ = now;
  file_.Close();
  file_ = platform::OpenForAppend(path_);
}

bool ChannelLog::IsOpen() const { return file_.IsOpen(); }

void ChannelLog::Line(std::string_view message) {
  if (!file_.IsOpen()) return;
  WriteWords();
  FollowReopen();
  platform::WriteRecord(file_, MakeRecord(message));
}

void ChannelLog::Word(std::string_view word) {
  if (!file_.IsOpen()) return;
  held_ += MakeRecord(word);
  if (held_.size() >= kHeldLimit) WriteWords();
}

void ChannelLog::WriteWords() {
  if (held_.empty()) return;
  FollowReopen();
  platform::WriteRecord(file_, held_);
  // An idle connection keeps no buffer.
  std::string().swap(held_);
}

void ChannelLog::Close() {
  if (file_.IsOpen()) WriteWords();
  file_.Close();
}

}  // namespace karvel::log
