// SASL's PLAIN mechanism over the AUTHFILE's users: the client's one
// message, "authzid NUL authcid NUL password", checked against the same
// digests the text login uses. Called by the memcached dialect's binary
// conversations on any worker; pure, so thread-safe.
#pragma once

#include <string_view>

#include "access/password_file.h"

namespace karvel::access {

// The one mechanism offered; clients may write it in any case.
inline constexpr std::string_view kPlainMechanism = "PLAIN";
bool IsPlainMechanism(std::string_view name);

// True when the message names a user of the file with its password. An
// authzid other than empty or the user's own name asks to act as someone
// else, which no user may: it fails, as an empty password does.
bool CheckPlain(const PasswordFile& passwords, std::string_view message);

}  // namespace karvel::access
