#include "log/channel_log.h"

#include <cstdio>

#include "config/settings.h"
#include "log/console_log.h"
#include "text/cut_text.h"

namespace karvel::log {

std::string ChannelLogFileName(int socket_number, const platform::LocalTime& date) {
  char date_text[16];
  std::snprintf(date_text, sizeof date_text, "%02d%02d%02d", date.day, date.month, date.year % 100);
  return "karvel_" + std::to_string(socket_number) + "_" + date_text + ".log";
}

void ChannelLog::Open(int socket_number) {
  const std::string name = ChannelLogFileName(socket_number, platform::LocalNow());
  file_ = platform::OpenForAppend(text::CutText(platform::JoinPath(config::LogDir(), name)));
}

bool ChannelLog::IsOpen() const { return file_.IsOpen(); }

void ChannelLog::Line(std::string_view message) {
  if (!file_.IsOpen()) return;
  platform::WriteRecord(file_, MakeRecord(message));
}

void ChannelLog::Close() { file_.Close(); }

}  // namespace karvel::log
