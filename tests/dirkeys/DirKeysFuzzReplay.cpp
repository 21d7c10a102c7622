// Replays the seed corpus of fuzz/dicomdir_keys through the target's entry point, without
// libFuzzer: the target aborts on a failed check and the sanitizers catch the rest. Each
// seed is also replayed with every choice of deletions in its last two bytes.
#include <gtest/gtest.h>

#include "support/SeedCorpus.hpp"

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using vktest::FilesIn;

TEST(DirKeysFuzzReplay, Seeds) {
  const auto files = FilesIn(VK_FUZZ_SEEDS);
  ASSERT_GE(files.size(), 5u) << VK_FUZZ_SEEDS;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    // The sequence delimiter ends every seed; trailing bytes choose the deletions.
    for (int k = 0; k < 16; ++k) {
      std::vector<uint8_t> b = bytes;
      b.push_back(uint8_t(k * 7));
      b.push_back(uint8_t(k));
      LLVMFuzzerTestOneInput(b.data(), b.size());
    }
  }
}

}  // namespace
