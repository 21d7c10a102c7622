// Replays a fuzz target's seed corpus (VK_FUZZ_SEEDS) through its entry point: the
// target aborts on a failed check, and the sanitizers catch the rest.
#include <gtest/gtest.h>

#include <VKDicom/VDicomNet.hpp>

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzReplay, SeedCorpus) {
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
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    // Every prefix too: cut PDUs are the common hostile case.
    for (size_t n = 0; n < bytes.size(); n += 1 + bytes.size() / 64) LLVMFuzzerTestOneInput(bytes.data(), n);
  }
}
