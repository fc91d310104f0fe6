// The logger's own settings: the main log's level and the folder of every log
// file. Start-up (server/startup) hands them down: the folder before the first
// record, the level once the configuration file is read. Both are set by one
// thread while no other thread logs (start-up before the workers exist; tests
// between their threads' lives) and read by every thread afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace karvel::log {

// Main-log levels: a record goes to karvel.log when the level set here is at
// least the record's own. LOGLEVEL 0 writes nothing.
inline constexpr uint8_t kStartupRecords = 1;     // start-up and its errors
inline constexpr uint8_t kConnectionRecords = 2;  // each connection, bind and refusal too
inline constexpr uint8_t kDefaultMainLogLevel = kStartupRecords;

void SetMainLogLevel(uint8_t level);
// Whether a record of record_level goes to the main log.
bool MainLogWants(uint8_t record_level);

// The folder of karvel.log and the channel logs, at most 255 characters;
// empty means the working directory.
void SetLogFolder(std::string folder);
const std::string& LogFolder();

}  // namespace karvel::log
