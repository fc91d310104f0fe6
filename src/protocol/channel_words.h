// A conversation's channel log as both dialects keep it: opened when
// CHANNELLOG is above 0 with "Channel open", every command word held from
// level 6 on and written once a Feed is done (before its replies leave), and
// the end lines of the conversation's Ending at its close. Owned by one
// conversation; used by its worker thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "log/channel_log.h"
#include "protocol/conversation.h"

namespace karvel::protocol {

class ChannelWords {
 public:
  // How the log starts: with "Channel open", or going on with the log a
  // conversation the connection began with opened and announced.
  enum class Start { kAnnounce, kTakeOver };
  ChannelWords(int socket, int32_t level, Start start = Start::kAnnounce);

  // The word of a request; logged from CHANNELLOG 6 on.
  void Word(std::string_view word) {
    if (level_ >= kWordLevel) log_.Word(word);
  }
  // Writes the words held, once a Feed is done.
  void FeedDone() { log_.WriteWords(); }
  // Writes the ending's lines and closes the log.
  void Close(const Ending& ending);

 private:
  static constexpr int32_t kWordLevel = 6;

  const int32_t level_;
  log::ChannelLog log_;
};

}  // namespace karvel::protocol
