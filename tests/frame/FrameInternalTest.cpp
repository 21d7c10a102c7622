// Internal services of the frame: accounted memory per mode, socket-error translation,
// the spin lock, the sibling loaders, and the VR classes after shut-down.
#define VK_SOURCE u"FrameInternalTest"
#include "Utils.hpp"

#include "DictVR.hpp"
#include "frame/Accounting.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Puts the memory mode back when a test ends. The mode outlives a single test, and a failed ASSERT
// returns early, so the restoring is done in the destructor and not at the end of the test body.
class ModeGuard {
public:
  ModeGuard() : m_nMode(vkd::MemoryMode()) {}
  ~ModeGuard() { V_DicomSetMemoryAllocation(m_nMode); }

private:
  V_UINT16 m_nMode;
};

TEST(Memory, EachModeUsesItsFamilyAndReleasesCleanly) {
  ModeGuard guard;
  vktest::RecordsOn on;
  for (V_UINT16 nMode : {V_UINT16(1), V_UINT16(2)}) {
    SCOPED_TRACE(nMode);
    V_DicomSetMemoryAllocation(nMode);
    ASSERT_EQ(vkd::MemoryMode(), nMode);
    // The counts are compared with this reading, not with zero, because other blocks of the
    // process may already be live.
    const auto before = vktest::Stats();
    // The record must carry the line of the VK_ALLOC call, so this line has to stay directly above
    // it. A line put between the two makes the nLine check fail.
    const int nLine = __LINE__ + 1;
    void* p = VK_ALLOC(100);
    ASSERT_NE(p, nullptr);
    auto recs = vktest::RecordsOf(p);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].nFamily, nMode);
    EXPECT_EQ(recs[0].nKind, nMode);
    EXPECT_EQ(recs[0].nLine, nLine);
    EXPECT_EQ(recs[0].file, u"FrameInternalTest");
    EXPECT_EQ(vktest::Stats().nLiveBlocks[nMode], before.nLiveBlocks[nMode] + 1);

    // The block may move when it grows from 100 to 5000 bytes, so its record is looked up again
    // under the new pointer. It must still be one record and of the same family, or the block
    // would be freed by the wrong one.
    p = VK_REALLOC(p, 5000);
    ASSERT_NE(p, nullptr);
    recs = vktest::RecordsOf(p);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].nFamily, nMode);
    VK_FREE(p);
    // Freeing null must change nothing: the live and mismatch counts below would show it.
    VK_FREE(nullptr);

    const auto after = vktest::Stats();
    EXPECT_EQ(after.nLiveBlocks[nMode], before.nLiveBlocks[nMode]);
    EXPECT_EQ(after.nMismatches, before.nMismatches);
  }
}

TEST(Memory, ReallocOfNullAllocates) {
  void* p = VK_REALLOC(nullptr, 16);
  ASSERT_NE(p, nullptr);
  VK_FREE(p);
}

TEST(SocketErrors, Translation) {
  struct Case {
    int nError;
    V_UINT16 nCode;
  };
  // 29 serves both as the code for EHOSTUNREACH and as the answer for an error without a match.
  // The EAI_ values are negative in glibc, so they cannot collide with the positive errno values
  // in the same table. EWOULDBLOCK and EAGAIN are the same number on Linux.
  const Case kCases[] = {
      {EACCES, 30},       {EWOULDBLOCK, 57}, {EAGAIN, 57},       {EAI_NONAME, 58},
      {EAI_NODATA, 59},   {EAI_FAIL, 60},    {EAI_AGAIN, 63},    {65, 65},
      {EHOSTUNREACH, 29}, {ECONNREFUSED, 35}, {ETIMEDOUT, 56},   {EINPROGRESS, 39},
      {EOPNOTSUPP, 51},   {ESHUTDOWN, 54},
      // The rows added for Linux.
      {ENFILE, 43},       {ENOMEM, 48},      {EPIPE, 54},
      // No match.
      {0, 29},            {ENOENT, 29},      {-9999, 29},        {EAI_SYSTEM, 29},
  };
  for (const Case& c : kCases) EXPECT_EQ(vkd::TranslateSocketError(c.nError), c.nCode) << c.nError;
  // Every code the translation gives is a network code of the table.
  for (int e = -20; e < 200; ++e) {
    // The range from -20 to 199 takes in the negative resolver errors as well as the errno values.
    const V_UINT16 n = vkd::TranslateSocketError(e);
    EXPECT_TRUE(n == 29 || (n >= 30 && n <= 65)) << e;
    EXPECT_NE(vkd::ErrorName(n), nullptr);
  }
}

TEST(SpinLock, ExcludesOtherThreads) {
  long nCounter = 0;  // deliberately not atomic: only the lock protects it
  int nInside = 0;
  bool bOverlap = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // The guard is given no lock to use, so the test relies on all guards sharing one. It is
        // held until the end of the loop body, which covers the three statements below.
        vkd::SpinLockGuard lock;
        // A thread that is alone inside sees 1 here. If a second thread got in, it could see 2,
        // and bOverlap would record that.
        if (++nInside != 1) bOverlap = true;
        ++nCounter;
        --nInside;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bOverlap);
  // Eight threads with 20000 rounds each make 160000. An unprotected increment could lose updates
  // and leave the sum short.
  EXPECT_EQ(nCounter, 8L * 20000);
}

// ---------------------------------------------------------------- sibling loaders

std::string PluginModulePath(const char* pszVariant, vkd::SiblingModule m) {
  // Any existing file of the folder serves as the module path; the plug-in itself will do.
  return std::string(VK_TEST_PLUGIN_DIR) + "/" + pszVariant + "/" + vkd::SiblingFileName(m);
}

using Entry = int (*)();

// The cast fits the test plug-ins, whose entry points are called without arguments and return a
// number that tells which one was reached.
int Call(void* p) { return reinterpret_cast<Entry>(p)(); }

// The order of names matters: the entry at index k must return 100 + k + 1 from the full plug-in
// and 200 + k + 1 from the partial one. V_ApplyVOILUT has index 2 and so returns 103 or 203.
// Reordering a row breaks the test even though every name still resolves.
struct LoaderCase {
  vkd::SiblingModule module;
  std::vector<const char*> names;  // in the stand-in's numbering, from 1
  const char* missingInPartial;
};

const LoaderCase kLoaderCases[] = {
    {vkd::SiblingModule::ImageProcessing,
     {"V_ApplyModalityLUT", "V_ApplyLinearModalityLUT", "V_ApplyVOILUT", "V_ApplyLinearVOILUT",
      "V_GetMinMaxVal", "V_GetLinearVOILUT", "V_CountLUTColors", "V_CountLUTColorsExt",
      "V_ShiftBitmapData"},
     "V_ShiftBitmapData"},
    {vkd::SiblingModule::JpegCodec, {"fltLoadBuffer", "fltSaveBuffer"}, "fltSaveBuffer"},
    {vkd::SiblingModule::Jpeg2000, {"fltInfo", "fltLoad", "fltSave"}, "fltSave"},
};

TEST(SiblingLoader, PresentPartialAndAbsent) {
  for (const LoaderCase& c : kLoaderCases) {
    SCOPED_TRACE(vkd::SiblingFileName(c.module));
    {
      vkd::SiblingLoader full(c.module);
      EXPECT_FALSE(full.IsLoaded());
      // Asking for a function before anything is loaded gives null and is not an error, so a
      // caller can test the pointer alone.
      EXPECT_EQ(full.Function(c.names[0]), nullptr);
      ASSERT_TRUE(full.LoadFrom(PluginModulePath("full", c.module).c_str())) << full.LastError();
      EXPECT_TRUE(full.IsLoaded());
      for (size_t k = 0; k < c.names.size(); ++k) {
        void* p = full.Function(c.names[k]);
        ASSERT_NE(p, nullptr) << c.names[k];
        EXPECT_EQ(Call(p), 100 + int(k) + 1) << c.names[k];
      }
      EXPECT_EQ(full.Function("V_NotAnEntryPoint"), nullptr);
      EXPECT_EQ(full.Function(nullptr), nullptr);
      // Unloading also forgets the resolved names. A pointer obtained before this must not be
      // called afterwards, since the code behind it may no longer be mapped.
      full.Unload();
      EXPECT_FALSE(full.IsLoaded());
      EXPECT_EQ(full.Function(c.names[0]), nullptr);
      // Loading again resolves the names again.
      ASSERT_TRUE(full.LoadFrom(PluginModulePath("full", c.module).c_str()));
      EXPECT_NE(full.Function(c.names[0]), nullptr);
    }
    {
      vkd::SiblingLoader partial(c.module);
      // A plug-in that lacks an entry point still loads. The gap shows up for that one name, while
      // the other functions stay usable.
      ASSERT_TRUE(partial.LoadFrom(PluginModulePath("partial", c.module).c_str()));
      for (size_t k = 0; k < c.names.size(); ++k) {
        void* p = partial.Function(c.names[k]);
        // One side is made a std::string so that the text is compared and not the two pointers.
        if (std::string(c.names[k]) == c.missingInPartial) {
          EXPECT_EQ(p, nullptr);
          EXPECT_FALSE(partial.HasFunction(c.names[k]));
        } else {
          ASSERT_NE(p, nullptr) << c.names[k];
          EXPECT_EQ(Call(p), 200 + int(k) + 1);
        }
      }
    }
    {
      // The test program's own folder has no plug-ins.
      vkd::SiblingLoader absent(c.module);
      EXPECT_FALSE(absent.LoadFrom(vkd::ModulePath()));
      EXPECT_FALSE(absent.IsLoaded());
      EXPECT_EQ(absent.Function(c.names[0]), nullptr);
      EXPECT_FALSE(absent.LastError().empty());
      // An empty module path is a failure too, not a request to search somewhere else.
      EXPECT_FALSE(absent.LoadFrom(""));
    }
  }
}

TEST(SiblingLoader, OneTableOfFileNames) {
  EXPECT_STREQ(vkd::SiblingFileName(vkd::SiblingModule::ImageProcessing), "libVKIMGCOR15U.so");
  EXPECT_STREQ(vkd::SiblingFileName(vkd::SiblingModule::JpegCodec), "libVFCMP15U.so");
  EXPECT_STREQ(vkd::SiblingFileName(vkd::SiblingModule::Jpeg2000), "libVFJ2K15U.so");
  EXPECT_STREQ(vkd::SiblingFileName(vkd::SiblingModule::Annotation), "libVKANN15U.so");
  EXPECT_STREQ(vkd::SiblingComponentName(vkd::SiblingModule::ImageProcessing),
               "Velmkit.ImageProcessing.Core.ImageProcessingCoreFunctions");
  EXPECT_STREQ(vkd::SiblingComponentName(vkd::SiblingModule::JpegCodec), "Velmkit.Codecs.Cmp.CmpCodec");
}

TEST(SharedSiblings, UsesCountedWithoutThePlugins) {
  // The use count is shared by the whole process, so an acquire left without its release by an
  // earlier test would show here.
  ASSERT_EQ(vkd::SharedSiblingUses(), 0u);
  vkd::AcquireSharedSiblings();
  vkd::AcquireSharedSiblings();
  EXPECT_EQ(vkd::SharedSiblingUses(), 2u);
  // Beside the test program there is no plug-in: no error, and nothing available.
  EXPECT_FALSE(vkd::IsSharedSiblingLoaded(vkd::SiblingModule::ImageProcessing));
  EXPECT_FALSE(vkd::IsSharedFunctionAvailable(vkd::SiblingModule::ImageProcessing, "V_GetMinMaxVal"));
  EXPECT_FALSE(vkd::IsSharedFunctionAvailable(vkd::SiblingModule::Jpeg2000, "fltLoad"));
  // The kept message names the library file, which tells a user what could not be loaded.
  EXPECT_NE(vkd::SharedSiblingLastError(vkd::SiblingModule::ImageProcessing).find("libVKIMGCOR15U.so"),
            std::string::npos);
  vkd::ReleaseSharedSiblings();
  vkd::ReleaseSharedSiblings();
  vkd::ReleaseSharedSiblings();  // one too many is ignored
  // The count stays at 0 after the extra release. If it wrapped below zero, later acquires and
  // releases would no longer balance.
  EXPECT_EQ(vkd::SharedSiblingUses(), 0u);
}

// ---------------------------------------------------------------- module path

TEST(Module, PathIsThisProgramResolved) {
  ASSERT_TRUE(vkd::IsAttached());
  const std::string path = vkd::ModulePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  char real[PATH_MAX];
  // realpath resolves symbolic links, so the module path has to be the resolved one as well. The
  // buffer of PATH_MAX characters is what realpath requires.
  ASSERT_NE(realpath("/proc/self/exe", real), nullptr);
  EXPECT_EQ(path, real);
}

// ---------------------------------------------------------------- shut-down

TEST(Shutdown, VRClassesFallBackToBinaryUnitOne) {
  const V_UINT16 kUL = vkd::VRCode("UL"), kOB = vkd::VRCode("OB"), kPN = vkd::VRCode("PN");
  // The classes are checked before shut-down as well, so the fallback below is seen as a change:
  // UL goes from unit size 4 to 1, and PN from String to Binary.
  ASSERT_EQ(vkd::GetVRUnitSize(kUL), 4);
  ASSERT_EQ(vkd::GetVRClass(kPN), vkd::VRClass::String);
  V_DicomEngineShutdown();
  for (V_UINT16 n : {kUL, kOB, kPN}) {
    EXPECT_EQ(vkd::GetVRUnitSize(n), 1);
    EXPECT_EQ(vkd::GetVRClass(n), vkd::VRClass::Binary);
  }
  // Later tests in this process need the tables again. The checks after shut-down are EXPECTs, so
  // a failed one does not return before this start-up.
  V_DicomEngineStartup(0);
  EXPECT_EQ(vkd::GetVRUnitSize(kUL), 4);
  EXPECT_EQ(vkd::GetVRClass(kPN), vkd::VRClass::String);
}

}  // namespace
