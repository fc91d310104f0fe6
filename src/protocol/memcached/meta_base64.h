// Base64 keys of the meta commands (the b flag): the standard alphabet with
// padding, as memcached's clients send binary keys. Pure functions; called
// by the meta command line reader and its reply writer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace karvel::protocol::memcached {

// Decodes text into out (room for at least text.size() * 3 / 4 bytes); gives
// the decoded length, or nullopt for a length that is not a multiple of 4, a
// byte outside the alphabet, or padding anywhere but at the end.
std::optional<size_t> DecodeBase64(std::string_view text, char* out);

// Appends the encoding of bytes to text.
void AppendBase64(std::string& text, std::string_view bytes);

}  // namespace karvel::protocol::memcached
