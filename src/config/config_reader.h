// The reader of the optional configuration file KARVEL.CFG in the
// configuration directory. It applies each setting line to the settings and
// echoes it on the console with its verdict. Called once by start-up in the
// main thread before any other thread exists; ReadConfig writes
// CurrentSettings() without a lock, so it must not run alongside readers.
//
// The file, as read here: LF ends a line; CR is dropped wherever it stands
// (and still counts toward a line's 255 characters); Ctrl-Z ends the file.
// A line longer than 255 characters is cut, and the reader then skips past
// the next LF, or the next CR and an LF right after it. Empty lines and lines
// starting with ";" are comments. The key is the text before the first space,
// the value everything after it. LOGLEVEL and CHANNELLOG take a number
// (leading spaces skipped, then text::ParseInt32's rule with nothing after);
// an empty or invalid value gives 1, and so does a decimal value outside the
// signed 32-bit range (it is not a number). LOGLEVEL keeps the low 8 bits.
// USER sets its three flags from substring tests on every USER line; KBD
// disables the keyboard when the value contains "NO". THREADS takes a number
// from 1 to 1024 (the worker count); any other value is an error and the
// default count stays. MEMLIMIT takes the MiB the item store may hold,
// decimal digits after any leading spaces and then at most one of m or M
// (MiB) or g or G (GiB), from 0 (no limit) to the host's memory; any other
// value is an ERROR and leaves no limit. PROTOCOL takes
// exactly KARVEL or MEMCACHED; any other value is an error and the dialect
// stays.
// LISTEN and ALLOW take address lists (config/address_lists.h); TLSCERT,
// TLSKEY, TLSCA and AUTHFILE a file path (spaces around it dropped); a value
// that does not parse is an error and the earlier value stays. MAXCONNS
// takes the most open client connections, 1 to the process's descriptor
// limit; any other value is an error and leaves no limit. LISTENMODE takes
// the Unix sockets' permission bits in octal, 0 to 777; any other value is
// an error and the earlier mode stays.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace karvel::config {

// One key of the file: its name (the line's text before the first space) and
// how a value applies to the settings; apply returns whether the value is
// taken ("OK" in the echo).
struct SettingKey {
  std::string_view name;
  bool (*apply)(const std::string& value, Settings& settings);
};

// Every key the reader knows, each once; a line with any other key is an error.
std::span<const SettingKey> SettingKeys();

// Applies the text of a configuration file to settings and returns the console
// echo exactly as it is written: for each setting line, the line as read, then
// " -- OK\n" or " -- ERROR\n". (No "Loading"/"Configuration OK" lines here.)
std::string ApplyConfigText(std::string_view file_text, Settings& settings);

// The whole start-up step: writes "■ Loading config file\n", reads
// JoinPath(ConfigDir(), "KARVEL.CFG") (cut to 255 characters), applies it to
// CurrentSettings(), writes the echo and "■ Configuration OK\n"; or writes
// "! <path> -- file not found\n" (cut to 255 before the "\n") when the file
// cannot be opened. All straight to the console with log::ConsoleText.
// A read error part-way keeps the settings of the lines read whole before it,
// and the "■ Configuration OK" line is still written.
void ReadConfig();

// Splits off the text before the first separator: returns it and removes it
// and the separator from the front of text. Without a separator, returns the
// whole text and leaves text empty.
std::string CutWord(std::string& text, char separator);

// The text up to and including its last LF (empty without one): the part of
// a file cut short by a read error whose lines are known to be whole.
std::string_view CompleteLines(std::string_view text);

}  // namespace karvel::config
