/*
 * Matches the mechanism name and cuts a PLAIN message into views of the caller's bytes, leaving
 * the password's verdict to PasswordFile::Check.
 */
#include "access/sasl_plain.h"

#include <cctype>

namespace karvel::access {

bool IsPlainMechanism(std::string_view name) {
  if (name.size() != kPlainMechanism.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // toupper is undefined for negative values other than EOF, which bytes above 0x7F can be where
    // char is signed.
    if (std::toupper(static_cast<unsigned char>(name[i])) != kPlainMechanism[i]) return false;
  }
  return true;
}

bool CheckPlain(const PasswordFile& passwords, std::string_view message) {
  const size_t first = message.find('\0');
  if (first == std::string_view::npos) return false;
  const size_t second = message.find('\0', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view authzid = message.substr(0, first);
  const std::string_view user = message.substr(first + 1, second - first - 1);
  // Only the first two NULs separate fields; a later one stays part of the password.
  const std::string_view password = message.substr(second + 1);
  if (user.empty() || password.empty() || (!authzid.empty() && authzid != user)) return false;
  return passwords.Check(user, password);
}

}  // namespace karvel::access
