// Replays the session fuzz target's seeds (exchanges of the end-to-end tests, and any regression
// inputs kept beside them) through a real session with the fuzz target's invariants.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "session_invariants.h"

namespace relay::fuzzing {
namespace {

std::vector<uint8_t> readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SessionCorpus, EverySeedKeepsTheSessionInvariants) {
  const std::filesystem::path dir = RELAY_SESSION_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(checkSession(readAll(entry.path())), "") << entry.path().filename();
    ++files;
  }
  EXPECT_GT(files, 0u);
}

// Streams broken in ways the session must survive: truncated, oversized and garbage.
TEST(SessionCorpus, BrokenStreamsEndTheSessionCleanly) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      {0x68},
      {0x68, 0x04, 0x07},
      {0x68, 0xFF, 0x00, 0x00, 0x00, 0x00},
      {0x00, 0x04, 0x07, 0x00, 0x00, 0x00},
      std::vector<uint8_t>(3000, 0x68),
  };
  for (const auto& in : inputs) EXPECT_EQ(checkSession(in), "") << in.size();
}

}  // namespace
}  // namespace relay::fuzzing
