// Replays the documents fuzz target's seeds and regression inputs in the ordinary build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "documents_invariants.h"

namespace relay::fuzzing {
namespace {

TEST(DocumentsCorpus, EverySeedKeepsTheInvariants) {
  const std::filesystem::path dir = RELAY_DOCUMENTS_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(checkDocuments(text), "") << entry.path().filename();
    ++files;
  }
  EXPECT_GE(files, 4u);
}

}  // namespace
}  // namespace relay::fuzzing
