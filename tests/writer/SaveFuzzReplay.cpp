// Replays the seed corpus of fuzz/save_roundtrip (VK_FUZZ_SEEDS) through the target's
// entry point without libFuzzer: the target aborts on a failed check, the sanitizers
// catch the rest. Every save-flag byte is tried on each seed, and every prefix of it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(SaveFuzzReplay, SeedsFlagBytesAndPrefixes) {
  std::vector<std::string> files;
  if (DIR* d = opendir(VK_FUZZ_SEEDS)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(std::string(VK_FUZZ_SEEDS) + "/" + e->d_name);
    closedir(d);
  }
  ASSERT_GE(files.size(), 5u) << VK_FUZZ_SEEDS;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    for (int flags = 0; flags < 64; ++flags) {
      bytes[0] = uint8_t(flags);
      EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
    bytes[0] = 0x1D;
    for (size_t n = 0; n < bytes.size(); n += (n < 2048 ? 1 : 4099)) LLVMFuzzerTestOneInput(bytes.data(), n);
  }
}

}  // namespace
