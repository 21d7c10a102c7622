// vkdicom tag: look-up by tag in its three spellings and by name, output fields, exit codes.
#include "support/Run.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using vktest::VkdicomPath;

// Runs the vkdicom program as a child process and compares what it prints and returns with a table
// of cases. Each case holds the arguments after "tag", the exact stdout, and a piece of text that
// stderr must contain. The cases fix three exit codes: 0 for a printed row, 1 when nothing is
// found, 2 for wrong usage.
struct TagToolCase {
  std::vector<std::string> args;
  int exitCode;
  std::string out;          // the whole of stdout
  std::string errContains;  // on stderr
};

// GoogleTest calls this to describe a failing case. The quotes keep an empty argument visible.
void PrintTo(const TagToolCase& c, std::ostream* os) {
  *os << "vkdicom tag";
  for (const std::string& a : c.args) *os << " '" << a << "'";
}

class TagTool : public ::testing::TestWithParam<TagToolCase> {};

TEST_P(TagTool, ExitCodeAndOutput) {
  const TagToolCase& c = GetParam();
  std::vector<std::string> args = {"tag"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  vktest::RunResult r = vktest::Run(VkdicomPath(), args);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(r.out, c.out);
  // An empty errContains is found at position 0 of any text, so such a case leaves stderr
  // unchecked.
  EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
}

// The output shows the row's own tag, not the one asked for: 6002,0010 prints (6000,0010) with its
// mask. Names match in any letter case but only as a whole, so "Overlay" finds nothing although
// "Overlay Rows" exists. A malformed tag such as 6002,00100 ends as not found, with exit code 1.
INSTANTIATE_TEST_SUITE_P(
    Vkdicom, TagTool,
    ::testing::Values(
        TagToolCase{{"6002,0010"}, 0, "(6000,0010)\t0xFF01FFFF\tUS\t1\tOverlay Rows\n", ""},
        TagToolCase{{"(60fe,0010)"}, 0, "(6000,0010)\t0xFF01FFFF\tUS\t1\tOverlay Rows\n", ""},
        TagToolCase{{"7FE00010"}, 0, "(7FE0,0010)\t0xFFFFFFFF\tOW\t1\tPixel Data\n", ""},
        TagToolCase{{"source image ids (retired)"}, 0,
                    "(0020,3100)\t0xFFFFFF00\tCS\t1-n\tSource Image IDs (Retired)\n", ""},
        TagToolCase{{"PIXEL SPACING"}, 0, "(0028,0030)\t0xFFFFFFFF\tDS\t2\tPixel Spacing\n", ""},
        TagToolCase{{"0028,0034"}, 0, "(0028,0034)\t0xFFFFFFFF\tIS\t2\tPixel Aspect Ratio\n", ""},
        TagToolCase{{"0008,1162"}, 0, "(0008,1162)\t0xFFFFFFFF\tUL\t3-3n\tCalculated Frame List\n", ""},
        TagToolCase{{"0018,1600"}, 0, "(0018,1600)\t0xFFFFFFFF\tCS\t1-3\tShutter Shape\n", ""},
        TagToolCase{{"1000,1235"}, 0, "(1000,0005)\t0xFFFF000F\tUS\t3\tShift Table Triplet (Retired)\n", ""},
        // Of two rows with one name or one tag, the first in table order.
        TagToolCase{{"0009,0010"}, 0, "(0009,0010)\t0xFFFFFFFF\tLO\t1\tSPI Release 1 - Comments\n", ""},
        TagToolCase{{"siemens med - recognition code"}, 0,
                    "(0009,0010)\t0xFFFFFFFF\tLO\t1\tSIEMENS MED - Recognition Code\n", ""},
        TagToolCase{{"6001,0010"}, 1, "", "6001,0010"},
        TagToolCase{{"Overlay"}, 1, "", "'Overlay'"},
        TagToolCase{{"6002,00100"}, 1, "", "'6002,00100'"},
        TagToolCase{{}, 2, "", "one TAG or NAME"},
        TagToolCase{{"0010,0010", "0010,0020"}, 2, "", "one TAG or NAME"},
        TagToolCase{{""}, 2, "", "empty"},
        TagToolCase{{"--bogus"}, 2, "", "unknown option '--bogus'"}));

// Asked-for help is a success and goes to stdout, unlike the usage errors above.
TEST(TagToolHelp, PrintsUsage) {
  vktest::RunResult r = vktest::Run(VkdicomPath(), {"tag", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("usage: vkdicom tag TAG|NAME"), std::string::npos) << r.out;
}

}  // namespace
