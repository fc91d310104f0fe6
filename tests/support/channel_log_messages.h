// Reads back what the conversations wrote to the channel logs of a folder,
// without the time stamps, so that tests compare the messages exactly.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace karvel::testing {

// The messages of every channel log in folder, each followed by "|", files
// in directory order. A record is "dd/mm/yy hh:nn:ss message" and CR LF.
inline std::string ChannelLogMessages(const std::filesystem::path& folder) {
  constexpr size_t kStampLength = 18;  // the time stamp and its space
  std::string messages;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) messages += line.substr(kStampLength, line.size() - kStampLength - 1) + "|";
  }
  return messages;
}

}  // namespace karvel::testing
