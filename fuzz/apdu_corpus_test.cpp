// Replays the fuzz target's seed corpus (and any regression inputs kept beside it) through the
// decoder in the ordinary build, with the fuzz target's invariants.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "apdu_invariants.h"

namespace relay::fuzzing {
namespace {

TEST(ApduCorpus, EverySeedKeepsTheDecoderInvariants) {
  const std::filesystem::path dir = RELAY_APDU_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t files = 0, decoded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> octets((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(checkApdu(octets), "") << entry.path().filename();
    iec104::APDU apdu;
    if (!apdu.parseAPDU(octets)) ++decoded;
    ++files;
  }
  // The corpus holds both frames that decode and frames that must fail.
  EXPECT_GE(files, 30u);
  EXPECT_GT(decoded, 0u);
  EXPECT_LT(decoded, files);
}

}  // namespace
}  // namespace relay::fuzzing
