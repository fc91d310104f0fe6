/*
 * Opens the log for a level above 0 and, at the close, writes a line for each cause set in the
 * Ending, so several can appear.
 */
#include "protocol/channel_words.h"

namespace karvel::protocol {

ChannelWords::ChannelWords(int socket, int32_t level, Start start) : level_(level) {
  if (level_ > 0) log_.Open(socket);
  if (start == Start::kAnnounce) log_.Line("Channel open");
}

void ChannelWords::Close(const Ending& ending) {
  if (ending.timed_out) log_.Line("Channel timeout");
  if (ending.remote_closed) log_.Line("Channel closed, remote socket closed");
  if (ending.io_error) log_.Line("Channel closed, IO error");
  log_.Close();
}

}  // namespace karvel::protocol
