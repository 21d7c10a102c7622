// The frame through the public interface: memory modes, start-up and shut-down, the
// error table, the data set's life with accounting, and ending a program without
// shutting down.
#include <VKDicom/VDicomDS.hpp>
#include <VKDicom/VKDicom.h>

#include "frame/Accounting.hpp"
#include "support/Run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

TEST(Frame, SetMemoryAllocationSequence) {
  V_DicomEngineStartup(0);  // start-up sets mode 1
  // The call returns the previous mode, or 0 if it refuses the new one. From mode 1, the values 0
  // and 3 are refused and change nothing, 2 returns 1, the second 2 returns 2, and 1 returns 2.
  // The last call then returns 1.
  const V_UINT16 kModes[] = {0, 3, 2, 2, 1};
  const V_UINT16 kResults[] = {0, 0, 1, 2, 2};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(V_DicomSetMemoryAllocation(kModes[i]), kResults[i]) << i;
  EXPECT_EQ(V_DicomSetMemoryAllocation(1), 1);
}

TEST(Frame, StartupSetsModeOne) {
  V_DicomSetMemoryAllocation(2);
  V_DicomEngineStartup(0);
  // Setting a mode is also how the old one is read: the result 1 shows that start-up replaced the
  // 2 set above.
  EXPECT_EQ(V_DicomSetMemoryAllocation(1), 1);
}

using VRRow = std::tuple<V_UINT16, std::u16string, V_UINT32, V_UINT16, V_UINT16>;
using UIDRow = std::tuple<std::u16string, std::u16string, V_UINT32>;

// Copies the whole table in list order. The strings are copied too, because the snapshot is
// compared after a shut-down, when the rows it came from are gone. A null name becomes an empty
// string, since a std::u16string must not be built from null.
std::vector<VRRow> VRTable() {
  std::vector<VRRow> rows;
  for (pDICOMVR p = V_DicomGetFirstVR(); p; p = V_DicomGetNextVR(p))
    rows.emplace_back(p->nCode, p->pszName ? p->pszName : u"", p->nMaxLength, p->nFlags, p->nUnitSize);
  return rows;
}

// Takes the same kind of snapshot of the UID table, so that contents and order can be compared
// across a restart.
std::vector<UIDRow> UIDTable() {
  std::vector<UIDRow> rows;
  for (pDICOMUID p = V_DicomGetFirstUID(); p; p = V_DicomGetNextUID(p))
    rows.emplace_back(p->pszUID ? p->pszUID : u"", p->pszName ? p->pszName : u"", p->nType);
  return rows;
}

void ExpectEmptyTables() {
  EXPECT_EQ(V_DicomGetCountVR(), 0u);
  EXPECT_EQ(V_DicomGetCountUID(), 0u);
  EXPECT_EQ(V_DicomGetFirstVR(), nullptr);
  EXPECT_EQ(V_DicomGetLastUID(), nullptr);
  EXPECT_EQ(V_DicomFindIndexVR(0), nullptr);
  // A VR code holds its first letter in the high byte: "UL" is 0x55 and 0x4C, giving 0x554C.
  for (const char* code : {"UL", "OB", "PN", "SQ", "ZZ"})
    EXPECT_EQ(V_DicomFindVR(V_UINT16((code[0] << 8) | code[1])), nullptr) << code;
  EXPECT_EQ(V_DicomFindUID(u"1.2.840.10008.1.2"), nullptr);
  EXPECT_EQ(V_DicomFindUID(u"1.2.3.4"), nullptr);
}

TEST(Frame, ShutdownEmptiesAndStartupRestoresDefaults) {
  V_DicomEngineStartup(0);
  const std::vector<VRRow> vrDefaults = VRTable();
  const std::vector<UIDRow> uidDefaults = UIDTable();
  ASSERT_FALSE(vrDefaults.empty());
  ASSERT_FALSE(uidDefaults.empty());

  // The application changes both tables.
  ASSERT_NE(V_DicomInsertVR(0x5858, u"Test XX", 10, 0x0200, 1), nullptr);
  ASSERT_NE(V_DicomDeleteVR(V_DicomFindVR(0x554C)), nullptr);  // UL
  ASSERT_NE(V_DicomInsertUID(u"1.2.3.4", u"Test UID", 3), nullptr);
  ASSERT_NE(V_DicomDeleteUID(V_DicomFindUID(u"1.2.840.10008.1.2")), nullptr);
  // Makes sure the table really differs from the defaults. Without this, the comparison after
  // start-up would prove nothing.
  ASSERT_NE(VRTable(), vrDefaults);

  V_DicomEngineShutdown();
  ExpectEmptyTables();
  // The inserted row is looked up separately because the helper tries only a fixed set of codes.
  EXPECT_EQ(V_DicomFindVR(0x5858), nullptr);

  V_DicomEngineStartup(0);
  EXPECT_EQ(VRTable(), vrDefaults);
  EXPECT_EQ(UIDTable(), uidDefaults);
  EXPECT_EQ(V_DicomFindVR(0x5858), nullptr);
  EXPECT_NE(V_DicomFindVR(0x554C), nullptr);
  EXPECT_EQ(V_DicomFindUID(u"1.2.3.4"), nullptr);
}

TEST(Frame, ShutdownTwiceThenStartup) {
  V_DicomEngineStartup(0);
  // The snapshots are taken before the shut-downs, since the tables are empty afterwards.
  const std::vector<VRRow> vrDefaults = VRTable();
  const std::vector<UIDRow> uidDefaults = UIDTable();
  V_DicomEngineShutdown();
  V_DicomEngineShutdown();
  ExpectEmptyTables();
  V_DicomEngineStartup(0);
  V_DicomEngineStartup(0);  // start-up twice replaces, it does not append
  EXPECT_EQ(VRTable(), vrDefaults);
  EXPECT_EQ(UIDTable(), uidDefaults);
}

TEST(Frame, EveryErrorCodeHasNameAndText) {
  std::set<unsigned> listed;
// Expanded once for each row of the error list. #name turns the identifier into text, so the name
// the library returns must match the spelling in the list.
#define VK_CHECK_ERROR_(code, name, text)               \
  listed.insert(code);                                  \
  EXPECT_STREQ(V_DicomGetErrorNameA(code), #name);      \
  EXPECT_STREQ(V_DicomGetErrorTextA(code), text);       \
  EXPECT_GT(std::string(text).size(), 0u);
  VKDICOM_ERROR_LIST(VK_CHECK_ERROR_)
#undef VK_CHECK_ERROR_
  size_t nUnlisted = 0;
  // The counter is wider than 16 bits on purpose: a V_UINT16 would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (unsigned n = 0; n <= 0xFFFF; ++n) {
    if (listed.count(n)) continue;
    ++nUnlisted;
    ASSERT_EQ(V_DicomGetErrorNameA(V_UINT16(n)), nullptr) << n;
    ASSERT_EQ(V_DicomGetErrorTextA(V_UINT16(n)), nullptr) << n;
  }
  // The loop visits 0x10000 values. A listed code above 0xFFFF would not be visited but would
  // still be in the set, and the sum would come out too large.
  EXPECT_EQ(nUnlisted + listed.size(), 0x10000u);
  // Names are unique.
  std::set<std::string> names;
  for (unsigned n : listed) EXPECT_TRUE(names.insert(V_DicomGetErrorNameA(V_UINT16(n))).second) << n;
}

TEST(DataSet, FreeNullIsIgnored) {
  vktest::RecordsOn on;
  const auto before = vktest::Stats();
  V_DicomFreeDS(nullptr);
  const auto after = vktest::Stats();
  EXPECT_EQ(after.nLiveObjects, before.nLiveObjects);
  EXPECT_EQ(after.nMismatches, before.nMismatches);
}

TEST(DataSet, CreateAndFreeAreAccountedAsObjects) {
  vktest::RecordsOn on;
  // The cast gives both elements one type; a bare nullptr beside a string literal would leave the
  // list's type undeducible.
  for (const V_WCHAR* folder : {static_cast<const V_WCHAR*>(nullptr), u"/tmp"}) {
    const auto before = vktest::Stats();
    VDicomDS* pDS = V_DicomCreateDS(folder);
    ASSERT_NE(pDS, nullptr);
    const auto recs = vktest::RecordsOf(pDS);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].nKind, KRN_KIND_OBJECT);
    // The record names a source file of the library and not this test, because the object is
    // allocated inside V_DicomCreateDS.
    EXPECT_EQ(recs[0].file, u".\\Common\\DS2.cpp");
    EXPECT_GT(recs[0].nLine, 0);
    EXPECT_EQ(vktest::Stats().nLiveObjects, before.nLiveObjects + 1);

    V_DicomFreeDS(pDS);
    // The pointer is dead here and serves just as a key for the lookup; it is not dereferenced.
    EXPECT_TRUE(vktest::RecordsOf(pDS).empty());
    const auto after = vktest::Stats();
    EXPECT_EQ(after.nLiveObjects, before.nLiveObjects);
    // Both families are compared, so a block the data set took for its own use and kept after the
    // free would show, whichever mode it came from.
    EXPECT_EQ(after.nLiveBlocks[1], before.nLiveBlocks[1]);
    EXPECT_EQ(after.nLiveBlocks[2], before.nLiveBlocks[2]);
    EXPECT_EQ(after.nMismatches, before.nMismatches);
  }
}

TEST(DataSet, ConstructedDirectlyAsWell) {
  const auto before = vktest::Stats();
  {
    // One object ends with the block and the other with delete, both before the second reading of
    // the counts.
    VDicomDS ds(u"/tmp");
    VDicomDS* p = new VDicomDS();
    delete p;
  }
  const auto after = vktest::Stats();
  EXPECT_EQ(after.nLiveBlocks[1], before.nLiveBlocks[1]);
  EXPECT_EQ(after.nMismatches, before.nMismatches);
}

TEST(DataSet, AllocationFailureGivesNull) {
  // The first accounted allocation of the construction fails.
  const auto before = vktest::Stats();
  V_KrnFailAllocation(1);
  VDicomDS* pDS = V_DicomCreateDS(u"/tmp");
  // The failure is switched off before any check, so that a setting that was not used up cannot
  // hit a later allocation.
  V_KrnFailAllocation(0);
  EXPECT_EQ(pDS, nullptr);
  const auto after = vktest::Stats();
  EXPECT_EQ(after.nLiveObjects, before.nLiveObjects);
  // A construction that fails halfway has to give back whatever it had taken.
  EXPECT_EQ(after.nLiveBlocks[1], before.nLiveBlocks[1]);
  V_DicomFreeDS(pDS);
}

// ---------------------------------------------------------------- ending the program

// At exit, C++ static destructors run before the detach hook, which then empties the
// tables: no state of the library may be an object that a static destructor tears
// down, nor need a dynamic initialiser that might run after the attach hook.
TEST(Exit, LibraryHasNoStaticObjectsToTearDown) {
  // nm is run with -C so that guard variables appear under their readable name, which the search
  // below depends on.
  const vktest::RunResult r = vktest::Run("/usr/bin/nm", {"-C", std::string(VK_LIB_DIR) + "/libVKDIC15U.so"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  size_t nSymbols = 0, nStart = 0;
  for (size_t nEnd; (nEnd = r.out.find('\n', nStart)) != std::string::npos; nStart = nEnd + 1) {
    const std::string line = r.out.substr(nStart, nEnd - nStart);
    ++nSymbols;
    // Sanitizer builds register their globals from prioritised initialisers
    // (_GLOBAL__sub_I_00099_…); those are not ours.
    const size_t nInit = line.find("_GLOBAL__sub_I_");
    if (nInit != std::string::npos) {
      // 15 is the length of "_GLOBAL__sub_I_", so this is the first character after the prefix. In
      // _GLOBAL__sub_I_00099_ it is '0' and the line is accepted; a name that goes on with a
      // letter or underscore fails.
      const char c = line.size() > nInit + 15 ? line[nInit + 15] : ' ';
      EXPECT_TRUE(c >= '0' && c <= '9') << "namespace-scope object with a dynamic initialiser or destructor: " << line;
    }
    EXPECT_EQ(line.find("_GLOBAL__sub_D_"), std::string::npos) << line;
    EXPECT_EQ(line.find("guard variable for"), std::string::npos)
        << "function-local static, destroyed at exit before the detach hook: " << line;
  }
  EXPECT_GT(nSymbols, 100u);  // nm did list the library
}


// The probe is a program of its own because what happens at exit can be judged only from outside,
// once the process has ended.
std::string ProbePath() { return std::string(VK_BIN_DIR) + "/vk_frame_exit_probe"; }

TEST(Exit, WithoutShutdownAndAfterShutdown) {
  // Under the sanitizers a leak or a use after free at exit fails the probe.
  const char* kModes[] = {"no-shutdown", "shutdown-first", "startup-again", "thread"};
  for (const char* mode : kModes) {
    SCOPED_TRACE(mode);
    const vktest::RunResult r = vktest::Run(ProbePath(), {mode});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The error output is searched as well, in case a report was printed but the exit code stayed
    // 0.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("probe done"), std::string::npos) << r.out;
  }
}

}  // namespace
