#include "log/channel_log.h"

#include <cstdio>

#include "log/console_log.h"
#include "log/log_setup.h"
#include "text/cut_text.h"

namespace karvel::log {
namespace {

// Words held for more than this many bytes go out at once.
constexpr size_t kHeldLimit = 4096;

}  // namespace

std::string ChannelLogFileName(int socket_number, const platform::LocalTime& date) {
  char date_text[16];
  std::snprintf(date_text, sizeof date_text, "%02d%02d%02d", date.day, date.month, date.year % 100);
  return "karvel_" + std::to_string(socket_number) + "_" + date_text + ".log";
}

void ChannelLog::Open(int socket_number) {
  const std::string name = ChannelLogFileName(socket_number, platform::LocalNow());
  file_ = platform::OpenForAppend(text::CutText(platform::JoinPath(LogFolder(), name)));
}

bool ChannelLog::IsOpen() const { return file_.IsOpen(); }

void ChannelLog::Line(std::string_view message) {
  if (!file_.IsOpen()) return;
  WriteWords();
  platform::WriteRecord(file_, MakeRecord(message));
}

void ChannelLog::Word(std::string_view word) {
  if (!file_.IsOpen()) return;
  held_ += MakeRecord(word);
  if (held_.size() >= kHeldLimit) WriteWords();
}

void ChannelLog::WriteWords() {
  if (held_.empty()) return;
  platform::WriteRecord(file_, held_);
  // An idle connection keeps no buffer.
  std::string().swap(held_);
}

void ChannelLog::Close() {
  if (file_.IsOpen()) WriteWords();
  file_.Close();
}

}  // namespace karvel::log
