// Replays the seed corpus of fuzz/read_ds (VK_FUZZ_SEEDS) and its regressions through
// the target's entry point, without libFuzzer: the target aborts on a failed check and
// the sanitizers catch the rest. Every prefix of each seed is replayed too.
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

TEST(ReadFuzzReplay, SeedsAndPrefixes) {
  const auto files = FilesIn(VK_FUZZ_SEEDS);
  ASSERT_GE(files.size(), 5u) << VK_FUZZ_SEEDS;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    for (size_t n = 0; n < bytes.size(); ++n) LLVMFuzzerTestOneInput(bytes.data(), n);
    // Each flag byte over the whole seed.
    for (int flags = 0; flags < 256; ++flags) {
      bytes[0] = uint8_t(flags);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
  }
}

}  // namespace
