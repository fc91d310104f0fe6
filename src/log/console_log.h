// Console lines and the main log. ConsoleLine writes one time-stamped line
// under the console lock (light red for lines starting with "!" on a
// terminal); ConsoleText writes straight to the console; LogLine appends one
// record to karvel.log in the log folder, at the start-up level (callers ask
// MainLogWants first for records of a higher level; log/log_setup.h). Both go to
// standard output and karvel.log unless a Sink is installed (tests read what
// was written there). Called by every subsystem from any thread; none of
// them reports a failure.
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

// Takes the console text and the main-log records in place of standard output
// and karvel.log, for tests. A sink is not a terminal: console lines come
// without colours. Its calls come from any thread, at the same time too, so a
// sink does its own locking.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Console(std::string_view text) = 0;
  virtual void MainLog(std::string_view record) = 0;
};

// Installs the sink (nullptr: back to standard output and karvel.log). The
// sink must outlive every write that may still be under way.
void InstallSink(Sink* sink);

}  // namespace karvel::log
