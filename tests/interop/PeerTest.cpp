/*
 * Checks the verdicts, the PATH search and the Python probe by calling them directly, not through
 * RequirePeer, so that a missing peer cannot skip these tests.
 */
#include "interop/Peer.hpp"

namespace {

TEST(PeerFinder, VerdictForMissingPeerDependsOnCI) {
  EXPECT_EQ(vktest::VerdictFor(false, true), vktest::PeerVerdict::Fail);
  EXPECT_EQ(vktest::VerdictFor(false, false), vktest::PeerVerdict::Skip);
  EXPECT_EQ(vktest::VerdictFor(true, true), vktest::PeerVerdict::Found);
  EXPECT_EQ(vktest::VerdictFor(true, false), vktest::PeerVerdict::Found);
}

TEST(PeerFinder, FindsProgramsOnPathOnly) {
  EXPECT_FALSE(vktest::FindProgram("sh").empty());
  EXPECT_TRUE(vktest::FindProgram("vk-no-such-program-here").empty());
  EXPECT_EQ(vktest::PackageOf("gdcmdump"), "libgdcm-tools");
}

TEST(PeerFinder, PythonModuleProbe) {
  // json is in Python's standard library, so it needs no extra package.
  EXPECT_TRUE(vktest::PythonHasModule("json"));
  EXPECT_FALSE(vktest::PythonHasModule("vk_no_such_module"));
}

}  // namespace
