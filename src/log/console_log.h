// Console lines and the main log. ConsoleLine writes one time-stamped line
// under the console lock (light red for lines starting with "!" on a
// terminal); ConsoleText writes straight to the console; LogLine appends one
// record to karvel.log in the log directory, gated by LogLevel. Called by
// every subsystem from any thread; none of them reports a failure.
#pragma once

#include <string>
#include <string_view>

namespace karvel::log {

// "dd/mm/yy hh:nn:ss" for the current local time.
std::string TimeStamp();

// The record of a log file: time stamp, space, message, CR LF, cut to 255.
std::string MakeRecord(std::string_view message);

void ConsoleLine(std::string_view message);
void ConsoleText(std::string_view text);
void LogLine(std::string_view message);

}  // namespace karvel::log
