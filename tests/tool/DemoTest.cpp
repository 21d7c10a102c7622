// vkdicom demo: the end-to-end run on a machine with nothing but loopback.
#include "ToolFiles.hpp"
#include "support/Run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vktest::VkdicomPath;

// Runs the vkdicom program with its demo subcommand and judges it from outside, by exit code,
// printed report and the files it leaves. The first test uses StepLine to pick the line of each
// name in kSteps out of the output, then checks that the temporary folder is gone. The second
// keeps the folder, looks at its contents and runs the demo into it again. The tests share no
// state, since each one starts its own process.
const char* const kSteps[] = {"build", "read", "png", "listen", "store", "check"};

// The summary line of a step: "ok   NAME   12.3 ms  detail".
std::string StepLine(const std::string& out, const std::string& step) {
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The name begins at column 5, behind the status and its padding, and the added space stops a
    // step from matching a longer word. The length test comes first because compare throws when
    // its start lies past the end of the line.
    if (line.size() > 15 && line.compare(5, step.size() + 1, step + " ") == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // A step that is absent gives an empty line, so the check for "ok   " fails with the full output
  // shown instead of throwing.
  return {};
}

TEST(Demo, RunsEveryStepAndCleansUp) {
  const vktest::RunResult r = vktest::Run(VkdicomPath(), {"demo"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* step : kSteps) {
    const std::string line = StepLine(r.out, step);
    EXPECT_EQ(line.substr(0, 5), "ok   ") << step << " in:\n" << r.out;
    EXPECT_NE(line.find(" ms  "), std::string::npos) << line;
  }
  EXPECT_NE(r.out.find("16 files read back, pixels equal"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("16 files sent over one association, 16 stored"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("16 received files, pixels equal"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("storage acceptor on 127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ndemo passed\n"), std::string::npos) << r.out;
  // The temporary folder is gone afterwards.
  const std::string head = "vkdicom demo in ";
  // The folder name is cut from the rest of this first line, so the test has to stop here if the
  // line starts differently; a wrong path would not exist either and would pass the check below.
  ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
  const std::string dir = r.out.substr(head.size(), r.out.find('\n') - head.size());
  EXPECT_FALSE(fs::exists(dir)) << dir;
}

TEST(Demo, KeepLeavesTheStudyThePngAndWhatArrived) {
  vktooltest::Scratch scratch;
  const std::string dir = scratch.Path("kept/demo");
  const vktest::RunResult r = vktest::Run(VkdicomPath(), {"demo", "--keep", dir});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("files kept in " + dir), std::string::npos) << r.out;
  for (const char* folder : {"implicit", "explicit", "big-endian", "deflated"})
    for (const char* name : {"ct1", "ct2", "ct3", "rgb"})
      EXPECT_TRUE(fs::is_regular_file(dir + "/study/" + folder + "/" + name + ".dcm")) << folder << "/" << name;
  size_t received = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir + "/received"))
    if (e.is_regular_file()) ++received;
  // Four folders with four files each make the 16 that must arrive.
  EXPECT_EQ(received, 16u);
  // The first CT image: a dark corner and a bright disc in the middle.
  const vktooltest::Png png = vktooltest::ReadPng(dir + "/ct1.png");
  ASSERT_EQ(png.width, 64);
  ASSERT_EQ(png.height, 64);
  ASSERT_EQ(png.channels, 1);
  EXPECT_LT(png.at(0, 0), 10);
  EXPECT_GT(png.at(32, 32), 200);
  // This point lies on the row of the centre but near the left edge, outside the bright part.
  EXPECT_LT(png.at(8, 32), png.at(32, 32));
  // A second run into the same folder would mix two studies: refused, files untouched.
  const vktest::RunResult again = vktest::Run(VkdicomPath(), {"demo", "--keep", dir});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
  EXPECT_TRUE(fs::is_regular_file(dir + "/ct1.png"));
}

TEST(Demo, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {{"demo", "--keep"}, 2, "--keep needs a folder"},
      {{"demo", "extra"}, 2, "unexpected argument 'extra'"},
  };
  for (const Case& c : cases) {
    const vktest::RunResult r = vktest::Run(VkdicomPath(), c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  const vktest::RunResult help = vktest::Run(VkdicomPath(), {"demo", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: vkdicom demo [--keep DIR]"), std::string::npos) << help.out;
}

}  // namespace
