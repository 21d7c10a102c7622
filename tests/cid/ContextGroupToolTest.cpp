// vkdicom cid: a group as Load builds it, one concept, exit codes.
#include "support/Run.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the vkdicom tool with given arguments and checks its exit code, stdout and stderr. Vk
// starts the tool and Lines splits what it printed, so a listing can be read as one header line
// followed by one tab-separated line per concept. The tests keep no state between them and compare
// separate runs with each other or with fixed text.
vktest::RunResult Vk(const std::vector<std::string>& args) { return vktest::Run(vktest::VkdicomPath(), args); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CidTool, ListsTheGroupAsLoadBuildsIt) {
  const vktest::RunResult r = Vk({"cid", "CID 2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = Lines(r.out);
  // One header line plus 45 concepts.
  ASSERT_EQ(lines.size(), 46u);
  EXPECT_EQ(lines[0], "CID 2\tAnatomic Modifier\textensible\t2002-09-04");
  EXPECT_EQ(lines[1], "SNM3\t-\tG-A100\tRight");
  EXPECT_EQ(lines[2], "SNM3\t-\tG-A101\tLeft");
  EXPECT_EQ(Vk({"cid", "2"}).out, r.out);
  // Letter case and surrounding spaces do not matter in the identifier, and the CID prefix may be
  // left out.
  EXPECT_EQ(Vk({"cid", " cid 2 "}).out, r.out);

  const vktest::RunResult laterality = Vk({"cid", "244"});
  ASSERT_EQ(laterality.exitCode, 0) << laterality.err;
  EXPECT_EQ(Lines(laterality.out).at(0), "CID 244\tLaterality\tnon-extensible\t2003-01-08");
}

TEST(CidTool, AnIncludingGroupEndsWithTheIncludedOne) {
  const auto g30 = Lines(Vk({"cid", "30"}).out);
  const auto g29 = Lines(Vk({"cid", "29"}).out);
  ASSERT_GT(g29.size(), 1u);
  ASSERT_GT(g30.size(), g29.size());
  // Both header lines differ, so the count drops one: the last g29.size() - 1 lines of CID 30 must
  // be the concepts of CID 29, in the same order.
  EXPECT_EQ(std::vector<std::string>(g30.end() - static_cast<long>(g29.size() - 1), g30.end()),
            std::vector<std::string>(g29.begin() + 1, g29.end()));
}

TEST(CidTool, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;          // the whole of stdout, unless "*"
    std::string errContains;
  };
  // Exit code 1 means the lookup found nothing, 2 that the arguments were wrong.
  const Case cases[] = {
      {{"cid", "2", "99sdm", "g-a101"}, 0, "SNM3\t-\tG-A101\tLeft\n", ""},
      {{"cid", "CID 30", "DCM", "CT"}, 0, "*", ""},
      {{"cid", "2", "DCM", "130290"}, 1, "", "CID 2 holds no concept DCM 130290"},
      {{"cid", "99999"}, 1, "", "no built-in context group 'CID 99999'"},
      {{"cid", "CID x"}, 1, "", "no built-in context group"},
      {{"cid", ""}, 1, "", "no built-in context group"},
      {{"cid"}, 2, "", "takes ID"},
      {{"cid", "2", "SNM3"}, 2, "", "takes ID"},
      {{"cid", "--bogus"}, 2, "", "unknown option '--bogus'"},
      {{"cid", "--help"}, 0, "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    const vktest::RunResult r = Vk(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.out != "*") EXPECT_EQ(r.out, c.out);
    else EXPECT_FALSE(r.out.empty());
    // An empty errContains is found at position 0, so those cases accept whatever stderr holds.
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
  }
}

}  // namespace
