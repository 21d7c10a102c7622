// Replays the seeds of fuzz/load_ds and the files of fuzz/regressions through the
// target's body (fuzz/LoadDsWalk.hpp), without libFuzzer: the body aborts on a broken
// invariant and the sanitizers catch the rest. Seeds are also replayed cut short and
// under every flag byte.
#include "LoadDsWalk.hpp"
#include "fuzz-replay/LoadSeeds.hpp"

#include <gtest/gtest.h>

#include "support/SeedCorpus.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using vktest::FilesIn;

// The regular files of a folder (not its subfolders).
std::vector<uint8_t> Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(LoadFuzzReplay, SeedsAndRegressions) {
  const auto files = FilesIn(VK_SOURCE_DIR "/fuzz/seeds/load_ds");
  ASSERT_EQ(files.size(), loadseeds::Seeds().size()) << "run vk_load_fuzz_seeds fuzz/seeds/load_ds";
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> bytes = Read(path);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(vkfuzz::LoadDsOne(bytes.data(), bytes.size()), 0);
    // Cuts at a spread of places (every byte of a short seed).
    const size_t step = bytes.size() < 512 ? 1 : bytes.size() / 256;
    for (size_t n = 0; n < bytes.size(); n += step) vkfuzz::LoadDsOne(bytes.data(), n);
    for (int flags = 0; flags < 256; ++flags) {
      bytes[0] = uint8_t(flags);
      vkfuzz::LoadDsOne(bytes.data(), bytes.size());
    }
  }
  // Findings of earlier fuzzing runs, kept once fixed: this target's folder, and loose
  // files at the top (other targets keep theirs in folders of their own).
  std::vector<std::string> regressions = FilesIn(VK_SOURCE_DIR "/fuzz/regressions");
  for (const std::string& path : FilesIn(VK_SOURCE_DIR "/fuzz/regressions/load_ds")) regressions.push_back(path);
  for (const std::string& path : regressions) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = Read(path);
    EXPECT_EQ(vkfuzz::LoadDsOne(bytes.data(), bytes.size()), 0);
  }
}
