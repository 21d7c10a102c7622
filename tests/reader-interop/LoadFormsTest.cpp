// The other ways in: every sample loaded from its bytes in memory, and loaded with
// DS_LOAD_CLOSE (values copied out of the source, which is closed), must walk exactly as
// the file loaded from its path, value bytes included.
#include "Walks.hpp"
#include "interop/Peer.hpp"

#include <VKDicom/VKDicom.h>

#include <gtest/gtest.h>

namespace {

using namespace vktest::walk;

// Pairs the entries by position, not by path, so one extra or missing entry also reports the pairs
// that follow it wherever they no longer line up. An empty result means the walks agree in path,
// VR, length and digest. At most eight lines are returned, so eight may stand for more.
std::string Differences(const FileWalk& a, const FileWalk& b) {
  std::string out;
  const size_t n = std::max(a.entries.size(), b.entries.size());
  for (size_t i = 0, shown = 0; i < n && shown < 8; ++i) {
    // The shorter walk yields null past its end, which counts as a difference and prints as "-" on
    // that side.
    const Entry* x = i < a.entries.size() ? &a.entries[i] : nullptr;
    const Entry* y = i < b.entries.size() ? &b.entries[i] : nullptr;
    if (x && y && x->path == y->path && x->vr == y->vr && x->length == y->length && x->digest == y->digest) continue;
    out += "  " + (x ? x->path + " " + x->vr + " " + x->length + " " + x->digest : std::string("-")) + " / " +
           (y ? y->path + " " + y->vr + " " + y->length + " " + y->digest : std::string("-")) + "\n";
    ++shown;
  }
  return out;
}

TEST(ReaderInterop, MemoryAndLoadCloseWalkAsThePath) {
  RequirePydicom();
  const std::string folder = CorpusFolder();
  ASSERT_FALSE(folder.empty());
  const std::vector<std::string> files = CorpusFiles(folder);
  const std::string walker = std::string(VK_BIN_DIR) + "/vk_dswalk";
  // The option must come before the files, so the second and third jobs start with it and get the
  // files appended in the same order as the first. That makes walks[0][i], walks[1][i] and
  // walks[2][i] the same sample.
  std::vector<Job> jobs = {{walker, files}, {walker, {"--memory"}}, {walker, {"--load-close"}}};
  for (const auto& f : files) {
    jobs[1].args.push_back(f);
    jobs[2].args.push_back(f);
  }
  const std::vector<vktest::RunResult> runs = RunAll(jobs, 3);
  std::vector<std::vector<FileWalk>> walks;
  for (const auto& r : runs) {
    ASSERT_EQ(r.exitCode, 0) << r.err;
    walks.push_back(ParseWalks(r.out));
    ASSERT_EQ(walks.back().size(), files.size());
  }
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const FileWalk& path = walks[0][i];
    const FileWalk& memory = walks[1][i];
    const FileWalk& close = walks[2][i];
    // Results are compared with each other, not with success: a sample that fails to load must
    // fail the same way in all three forms.
    EXPECT_EQ(memory.nResult, path.nResult);
    EXPECT_EQ(close.nResult, path.nResult);
    EXPECT_EQ(memory.nFlags, path.nFlags);
    EXPECT_EQ(close.nFlags, path.nFlags | DS_LOAD_CLOSE);
    EXPECT_EQ(memory.compression, path.compression);
    EXPECT_EQ(close.compression, path.compression);
    EXPECT_EQ(Differences(path, memory), "") << "memory";
    EXPECT_EQ(Differences(path, close), "") << "DS_LOAD_CLOSE";
  }
}

}  // namespace
