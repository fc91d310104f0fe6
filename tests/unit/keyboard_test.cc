#include "server/keyboard.h"

#include <gtest/gtest.h>

#include <string>

namespace karvel::server {
namespace {

std::string g_keys;
size_t g_next = 0;

int NextScriptedKey() { return g_next < g_keys.size() ? static_cast<unsigned char>(g_keys[g_next++]) : -1; }

// Feeds the keys; gives whether a halt key was found and how many keys were read.
std::pair<bool, size_t> Halts(const std::string& keys, uint8_t run = 1) {
  g_keys = keys;
  g_next = 0;
  std::atomic<uint8_t> flag{run};
  const bool halted = WaitForHaltKey(flag, NextScriptedKey);
  return {halted, g_next};
}

TEST(WaitForHaltKey, StopsOnlyOnCtrlXAndAltX) {
  using namespace std::string_literals;
  struct Case {
    std::string keys;
    bool halts;
    size_t keys_read;
  };
  // One case a line.
  // clang-format off
  const Case cases[] = {
      {"\x18", true, 1},
      {"\x1bx", true, 2},
      {"\x1bX", true, 2},
      {"\0\x2d"s, true, 2},
      {"ab\x01\x18", true, 4},
      {"x", false, 1},
      {"\x1b[A", false, 3},
      {"\0\x3b"s, false, 2},
      {"\x1bq\x18", true, 3},
      {"", false, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(Halts(c.keys), std::make_pair(c.halts, c.keys_read)) << "keys of length " << c.keys.size();
  }
}

TEST(WaitForHaltKey, AClearedRunFlagLeavesTheLoopBeforeReading) {
  // The loop is left as if halted: the caller then asks for the end, which
  // waits for the termination already running.
  EXPECT_EQ(Halts("abc", 0), std::make_pair(true, size_t{0}));
}

}  // namespace
}  // namespace karvel::server
