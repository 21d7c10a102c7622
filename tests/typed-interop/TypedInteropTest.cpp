// Every DS, IS, US, SS, UL, SL, FL, FD, AT, DA and TM value and every string of the
// sample files that pydicom ships, read here and by pydicom: equal apart from the
// expected kinds of difference (invalid numeric text, which pydicom keeps as text).
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

TEST(TypedInterop, ValuesEqualPydicomsOnEveryCorpusFile) {
  RequirePydicom();
  const vktest::RunResult list = vktest::Run("/usr/bin/python3", {VK_TYPED_PYDICOM, "--list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const std::vector<std::string> files = Lines(list.out);
  ASSERT_GE(files.size(), 80u) << "the corpus of python3-pydicom";

  const vktest::RunResult walk = vktest::Run(std::string(VK_BIN_DIR) + "/vk_typedwalk", files);
  ASSERT_EQ(walk.exitCode, 0) << walk.err;
  std::string walkFile = ::testing::TempDir() + "vktypedXXXXXX";
  const int fd = mkstemp(walkFile.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, walk.out.data(), walk.out.size()), ssize_t(walk.out.size()));
  close(fd);

  const vktest::RunResult cmp = vktest::Run("/usr/bin/python3", {VK_TYPED_PYDICOM, "--compare", walkFile});
  unlink(walkFile.c_str());
  std::vector<std::string> unexpected;
  size_t nCompared = 0, nExpected = 0;
  for (const std::string& line : Lines(cmp.out)) {
    if (line.rfind("unexpected\t", 0) == 0) unexpected.push_back(line);
    if (line.rfind("expected\t", 0) == 0) ++nExpected;
    if (line.rfind("summary\t", 0) == 0) nCompared = std::strtoul(line.c_str() + 8, nullptr, 10);
  }
  for (const std::string& u : unexpected) ADD_FAILURE() << u;
  EXPECT_EQ(cmp.exitCode, unexpected.empty() ? 0 : 1) << cmp.err;
  // Thousands of values take part; a walk that printed nothing must not pass.
  EXPECT_GE(nCompared, 2000u);
  // The listed difference does occur: badVR.dcm's IS "1A".
  EXPECT_NE(cmp.out.find("expected\tbadVR.dcm"), std::string::npos) << cmp.out;
  RecordProperty("expected_differences", std::to_string(nExpected));
}
