// Replays the seed corpus of a fuzz target (VK_FUZZ_SEEDS) through its entry point,
// without libFuzzer: the target aborts on a failed check and the sanitizers catch the
// rest. Every prefix of each seed, and each value of its first byte, is replayed too.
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

TEST(FuzzReplay, SeedsPrefixesAndFirstBytes) {
  const auto files = FilesIn(VK_FUZZ_SEEDS);
  ASSERT_GE(files.size(), 5u) << VK_FUZZ_SEEDS;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    for (size_t n = 0; n < bytes.size(); ++n) LLVMFuzzerTestOneInput(bytes.data(), n);
    for (int b = 0; b < 256; ++b) {
      bytes[0] = uint8_t(b);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
  }
}

}  // namespace
