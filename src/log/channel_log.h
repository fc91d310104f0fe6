// The channel log: one file per connection socket number and day in the log
// folder, holding time-stamped records of how a conversation went. The
// conversation decides when to open it and what to write; this module only
// names, opens and appends to the file. A ChannelLog belongs to one
// connection's conversation and is not shared between threads; two logs of
// the same socket number never write at the same time, so no lock is taken.
// ReopenChannelLogs (the hang-up signal, after log rotation) makes every open
// channel log close its file and open its name anew before its next write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"

namespace karvel::log {

// "karvel_<socket>_<ddmmyy>.log": socket number in decimal, local date at opening.
std::string ChannelLogFileName(int socket_number, const platform::LocalTime& date);

// Any thread: every open channel log reopens its file by name before it next
// writes, so that a log renamed away is written to a new file of its name.
void ReopenChannelLogs();

// One connection's channel log: either one open file (append mode, records as
// the main log's) or none. Owned by the connection's conversation; used by one
// thread at a time.
//
// Lines are written at once, one write(2) each. Command words, which come with
// every request, are held until WriteWords: the conversation writes the words
// of everything it was fed in one go, before its replies leave, so that a
// batch of requests costs one system call and a reader of the log sees every
// word by the time its reply arrives.
class ChannelLog {
 public:
  ChannelLog() = default;
  ~ChannelLog() { Close(); }
  ChannelLog(const ChannelLog&) = delete;
  ChannelLog& operator=(const ChannelLog&) = delete;

  // Opens JoinPath(LogFolder(), name) cut to 255 for append, creating it; on
  // failure the log stays closed and nothing is reported.
  void Open(int socket_number);
  bool IsOpen() const;
  void Line(std::string_view message);  // one record when open, else nothing
  void Word(std::string_view word);     // a record held until WriteWords
  void WriteWords();
  // Writes the held words first.
  void Close();

 private:
  // Reopens path_ when ReopenChannelLogs was called since the file was opened.
  void FollowReopen();

  platform::FileHandle file_;
  std::string path_;         // the file's path while open
  uint64_t generation_ = 0;  // the reopen generation the file was opened in
  std::string held_;         // records not yet written, in order
};

}  // namespace karvel::log
