/*
 * Reduces user:password lines to pairs of SHA-256 digests, wipes the text they came from, and
 * checks a login by digesting it the same way and comparing.
 */
#include "access/password_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace karvel::access {

PasswordFile::PasswordFile(std::string& file_text) {
  std::string_view text = file_text;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the first colon splits: "a:b:c" gives user "a" and password "b:c".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      malformed_ = true;
      continue;
    }
    users_.push_back({DigestOf(line.substr(0, colon)), DigestOf(line.substr(colon + 1))});
  }
  // Comes last because the line views above point into this buffer.
  OPENSSL_cleanse(file_text.data(), file_text.size());
}

bool PasswordFile::Check(std::string_view user, std::string_view password) const {
  const Digest name = DigestOf(user);
  const Digest secret = DigestOf(password);
  int matched = 0;
  // No early exit, and & instead of &&, so that the time taken does not show which entry or half
  // matched.
  for (const User& entry : users_) {
    const int same_name = CRYPTO_memcmp(entry.name.data(), name.data(), name.size()) == 0;
    const int same_secret = CRYPTO_memcmp(entry.password.data(), secret.data(), secret.size()) == 0;
    matched |= same_name & same_secret;
  }
  return matched != 0;
}

PasswordFile::Digest PasswordFile::DigestOf(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace karvel::access
