// vkdicom as scripts use it: exit codes, one tab-separated line per record, messages on
// stderr that name the argument.
#include "support/Run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vktest::VkdicomPath;

// One row of the table: the arguments passed to the tool and what must come back. The two text
// fields are searched for as substrings, so a field left empty matches whatever was printed,
// because find reports an empty needle at position 0.
struct ToolCase {
  std::vector<std::string> args;
  int exitCode;
  std::string outContains;  // on stdout
  std::string errContains;  // on stderr
};

class ToolCases : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolCases, ExitCodeAndOutput) {
  const ToolCase& c = GetParam();
  vktest::RunResult r = vktest::Run(VkdicomPath(), c.args);
  // A failed comparison prints the captured stderr, which usually tells why the exit code differs.
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_NE(r.out.find(c.outContains), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Vkdicom, ToolCases,
    ::testing::Values(
        ToolCase{{"--version"}, 0, "vkdicom 15.", ""},
        ToolCase{{"--help"}, 0, "usage: vkdicom", ""},
        ToolCase{{}, 2, "", "usage: vkdicom"},
        ToolCase{{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        ToolCase{{"vr", "UL"}, 0, "UL\tUnsigned Long\t4\t0x0100\t4\n", ""},
        ToolCase{{"vr", "ul"}, 0, "UL\tUnsigned Long", ""},
        ToolCase{{"vr", "QQ"}, 1, "", "no VR 'QQ'"},
        ToolCase{{"vr", "U"}, 2, "", "'U' is not a two-letter VR code"},
        ToolCase{{"vr", "--bogus"}, 2, "", "unknown option '--bogus'"},
        ToolCase{{"vr", "UL", "US"}, 2, "", "at most one argument"},
        ToolCase{{"uid", "1.2.840.10008.1.2"}, 0, "1.2.840.10008.1.2\tImplicit VR - Little Endian\t1\n", ""},
        ToolCase{{"uid", "1.2.3"}, 1, "", "'1.2.3' is not a UID of the table"},
        ToolCase{{"uid", "-x"}, 2, "", "unknown option '-x'"},
        // A name first, then a keyword; a retired row's keyword has no "Retired" in it.
        ToolCase{{"tag", "PatientName"}, 0, "(0010,0010)\t0xFFFFFFFF\tPN\t1\tPatient's Name\n", ""},
        ToolCase{{"tag", "InterpretationApproverSequence"}, 0, "(4008,0111)\t", ""},
        ToolCase{{"tag", "LossyImageCompression"}, 0, "(0028,2110)\t", ""},
        ToolCase{{"tag", "Patient_Name"}, 1, "", "'Patient_Name'"}));

// Every subcommand answers --help on stdout with exit code 0.
TEST(Tool, EverySubcommandHasHelp) {
  vktest::RunResult top = vktest::Run(VkdicomPath(), {"--help"});
  ASSERT_EQ(top.exitCode, 0);
  std::vector<std::string> commands;
  size_t at = top.out.find("Commands");
  ASSERT_NE(at, std::string::npos);
  // Here line is the index of a newline, so line + 1 starts the next row and line + 3 skips its
  // two-space indent. With the newline at 100, the command name starts at 103 and runs up to the
  // next space.
  for (size_t line = top.out.find('\n', at); line != std::string::npos; line = top.out.find('\n', line + 1)) {
    // The list ends at the first row without the indent. A newline at the very end of the output
    // is fine too: compare accepts a position equal to the size and finds a difference.
    if (top.out.compare(line + 1, 2, "  ") != 0) break;
    size_t start = line + 3, end = top.out.find(' ', start);
    commands.push_back(top.out.substr(start, end - start));
  }
  // Without this check an unparsed list would let the loop below pass without running a single
  // command.
  ASSERT_FALSE(commands.empty());
  for (const std::string& cmd : commands) {
    vktest::RunResult r = vktest::Run(VkdicomPath(), {cmd, "--help"});
    EXPECT_EQ(r.exitCode, 0) << cmd;
    EXPECT_NE(r.out.find("usage: vkdicom " + cmd), std::string::npos) << cmd << ": " << r.out;
  }
}

TEST(Tool, ListsWholeTablesInOrder) {
  vktest::RunResult vr = vktest::Run(VkdicomPath(), {"vr"});
  ASSERT_EQ(vr.exitCode, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(vr.out.rfind("AE\tApplication Entity\t16\t0x0201\t1\n", 0), 0u);
  size_t lines = 0;
  // The comparison adds 1 for a newline and 0 otherwise, which counts the printed rows.
  for (char ch : vr.out) lines += ch == '\n';
  EXPECT_EQ(lines, 34u);
  vktest::RunResult uid = vktest::Run(VkdicomPath(), {"uid"});
  ASSERT_EQ(uid.exitCode, 0);
  EXPECT_EQ(uid.out.rfind("1.2.840.10008.1.1\t", 0), 0u);
}

}  // namespace
