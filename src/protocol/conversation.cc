/*
 * Writes a channel log's last lines: each flag set in the ending adds its own, so several may
 * appear before the log closes.
 */
#include "protocol/conversation.h"

namespace karvel::protocol {

void CloseChannelLog(log::ChannelLog& channel_log, const Ending& ending) {
  if (ending.timed_out) channel_log.Line("Channel timeout");
  if (ending.remote_closed) channel_log.Line("Channel closed, remote socket closed");
  if (ending.io_error) channel_log.Line("Channel closed, IO error");
  channel_log.Close();
}

}  // namespace karvel::protocol
