// The AUTHFILE's users: "user:password" lines read once at start-up, kept
// only as SHA-256 digests, and checked in time that does not depend on which
// bytes of a name or password were right. Built by start-up before any
// other thread exists; Check is called by the memcached dialect's
// conversations on every worker and is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace karvel::access {

class PasswordFile {
 public:
  // Every line is a user: the name before the first ":", the password after
  // it, a CR at the end dropped. A line without ":" (an empty one too) makes
  // the file malformed, as memcached -Y refuses it. The text is overwritten
  // once read, so no clear password stays in memory.
  explicit PasswordFile(std::string& text);

  bool Malformed() const { return malformed_; }

  // Looks at every user whatever matches, so the time taken tells nothing.
  bool Check(std::string_view user, std::string_view password) const;

 private:
  using Digest = std::array<uint8_t, 32>;
  struct User {
    Digest name;
    Digest password;
  };
  static Digest DigestOf(std::string_view text);

  std::vector<User> users_;
  bool malformed_ = false;
};

}  // namespace karvel::access
