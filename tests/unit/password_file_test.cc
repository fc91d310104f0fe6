/*
 * Builds password files from text in memory and checks which name and password pairs they accept
 * and which texts count as malformed.
 */
#include "access/password_file.h"

#include <gtest/gtest.h>

#include <string>

namespace karvel::access {
namespace {

TEST(PasswordFile, UsersAndTheirPasswords) {
  std::string text = "alice:s3cret\r\nbob:pa:ss word\ncarol:\n:nameless\n";
  const PasswordFile file(text);
  EXPECT_FALSE(file.Malformed());
  EXPECT_TRUE(file.Check("alice", "s3cret"));
  // The \r before the newline belongs to the line ending, so it is no part of the password.
  EXPECT_FALSE(file.Check("alice", "s3cret\r"));
  EXPECT_FALSE(file.Check("alice", "s3cre"));
  EXPECT_FALSE(file.Check("Alice", "s3cret"));
  EXPECT_TRUE(file.Check("bob", "pa:ss word"));  // the name ends at the first colon
  EXPECT_FALSE(file.Check("bob:pa", "ss word"));
  EXPECT_TRUE(file.Check("carol", ""));
  EXPECT_TRUE(file.Check("", "nameless"));
  EXPECT_FALSE(file.Check("alice", "pa:ss word"));  // a password counts only with its own user
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "the file text is wiped once read";
}

TEST(PasswordFile, LinesWithoutAColonMakeItMalformed) {
  for (const char* content : {"alice:x\n\nbob:y\n", "alice:x\nbob\n", "alice"}) {
    // The constructor wipes the text it reads, so each case needs its own writable copy.
    std::string text = content;
    EXPECT_TRUE(PasswordFile(text).Malformed()) << content;
  }
  // An empty text has no line that could lack a colon, and a final newline starts no further line.
  for (const char* content : {"", "alice:x", "alice:x\n", "alice:x\r\n"}) {
    std::string text = content;
    EXPECT_FALSE(PasswordFile(text).Malformed()) << content;
  }
}

}  // namespace
}  // namespace karvel::access
