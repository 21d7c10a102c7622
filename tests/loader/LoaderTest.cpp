// The sibling-library contract on a copied installation: plug-ins are found beside the
// library only, are mapped while a data set exists, and are gone after the last one.
#include <VKDicom/VKDicom.h>

#include "loader/Sandbox.hpp"
#include "support/Run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using vktest::MappedPaths;

const char kImgCor[] = "libVKIMGCOR15U.so";
const char kCmp[] = "libVFCMP15U.so";
const char kJ2k[] = "libVFJ2K15U.so";

std::string PluginFile(const char* variant, const char* file) {
  return std::string(VK_TEST_PLUGIN_DIR) + "/" + variant + "/" + file;
}

// A sandbox with the library loaded from it.
class Installation {
public:
  // variant: "full", "partial" or nullptr (no plug-ins at all).
  explicit Installation(const char* variant) {
    if (!m_box.ok() || !m_box.CopyLibraries(VK_LIB_DIR)) return;
    if (variant)
      for (const char* file : {kImgCor, kCmp, kJ2k})
        if (!m_box.Copy(PluginFile(variant, file), file)) return;
    m_h = dlopen(m_box.path("libVKDIC15U.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_h) {
      m_error = dlerror();
      return;
    }
    m_hKernel = dlopen(m_box.path("libVKKRN15U.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    create = reinterpret_cast<decltype(create)>(dlsym(m_h, "V_DicomCreateDS"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(m_h, "V_DicomFreeDS"));
    if (m_hKernel) {
      accountingEnable = reinterpret_cast<decltype(accountingEnable)>(dlsym(m_hKernel, "V_KrnAccountingEnable"));
      accountingLive = reinterpret_cast<decltype(accountingLive)>(dlsym(m_hKernel, "V_KrnAccountingLive"));
    }
  }
  ~Installation() { Close(); }

  bool ok() const { return m_h && m_hKernel && create && destroy && accountingEnable && accountingLive; }
  const std::string& error() const { return m_error; }
  const vktest::Sandbox& box() const { return m_box; }

  // Only the copies are mapped, or nothing of that name.
  std::vector<std::string> Mapped(const char* file) const { return MappedPaths(file); }
  std::vector<std::string> Copied(const char* file) const { return {m_box.path(file)}; }

  KRNACCOUNTSTATS Stats() const {
    KRNACCOUNTSTATS s{};
    s.uStructSize = sizeof s;
    accountingLive(&s);
    return s;
  }

  void Close() {
    if (m_hKernel) dlclose(m_hKernel);
    if (m_h) dlclose(m_h);
    m_h = m_hKernel = nullptr;
  }

  VDicomDS* (*create)(const V_WCHAR*) = nullptr;
  void (*destroy)(VDicomDS*) = nullptr;
  BOOL (*accountingEnable)(BOOL) = nullptr;
  BOOL (*accountingLive)(pKRNACCOUNTSTATS) = nullptr;

private:
  vktest::Sandbox m_box;
  void* m_h = nullptr;
  void* m_hKernel = nullptr;
  std::string m_error;
};

class Loader : public ::testing::Test {
protected:
  void SetUp() override {
    // Nothing of ours may be mapped before a case starts, or the copies would not be used.
    for (const char* file : {"libVKDIC15U.so", "libVKKRN15U.so", kImgCor, kCmp, kJ2k})
      ASSERT_TRUE(MappedPaths(file).empty()) << file;
  }
  void TearDown() override {
    for (const char* file : {"libVKDIC15U.so", "libVKKRN15U.so", kImgCor, kCmp, kJ2k})
      EXPECT_TRUE(MappedPaths(file).empty()) << file << " still mapped";
  }
};

TEST_F(Loader, PluginsBesideTheLibraryLiveAsLongAsTheDataSets) {
  Installation inst("full");
  ASSERT_TRUE(inst.ok()) << inst.error();
  EXPECT_EQ(inst.Mapped("libVKKRN15U.so"), inst.Copied("libVKKRN15U.so"));
  EXPECT_TRUE(inst.Mapped(kImgCor).empty());  // not before the first data set

  VDicomDS* a = inst.create(nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(inst.Mapped(kImgCor), inst.Copied(kImgCor));
  EXPECT_EQ(inst.Mapped(kCmp), inst.Copied(kCmp));
  EXPECT_TRUE(inst.Mapped(kJ2k).empty());  // loaded per operation, not per data set

  VDicomDS* b = inst.create(nullptr);
  ASSERT_NE(b, nullptr);
  inst.destroy(a);
  EXPECT_EQ(inst.Mapped(kImgCor), inst.Copied(kImgCor)) << "unloaded while a data set remains";
  inst.destroy(b);
  EXPECT_TRUE(inst.Mapped(kImgCor).empty());
  EXPECT_TRUE(inst.Mapped(kCmp).empty());

  // A new first data set loads them again.
  VDicomDS* c = inst.create(nullptr);
  EXPECT_EQ(inst.Mapped(kImgCor), inst.Copied(kImgCor));
  inst.destroy(c);
  EXPECT_TRUE(inst.Mapped(kImgCor).empty());
}

TEST_F(Loader, MissingPluginsAreNoError) {
  Installation inst(nullptr);
  ASSERT_TRUE(inst.ok()) << inst.error();
  VDicomDS* a = inst.create(u"/tmp");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(inst.Mapped(kImgCor).empty());
  EXPECT_TRUE(inst.Mapped(kCmp).empty());
  inst.destroy(a);
}

TEST_F(Loader, PluginMissingAFunctionIsStillLoaded) {
  Installation inst("partial");
  ASSERT_TRUE(inst.ok()) << inst.error();
  VDicomDS* a = inst.create(nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(inst.Mapped(kImgCor), inst.Copied(kImgCor));
  EXPECT_EQ(inst.Mapped(kCmp), inst.Copied(kCmp));
  inst.destroy(a);
  EXPECT_TRUE(inst.Mapped(kImgCor).empty());
}

TEST_F(Loader, DataSetsOnEightThreads) {
  Installation inst("full");
  ASSERT_TRUE(inst.ok()) << inst.error();
  inst.accountingEnable(TRUE);
  const KRNACCOUNTSTATS before = inst.Stats();

  std::atomic<int> nFailed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Hold one or two at a time, so that first and last uses race.
        VDicomDS* a = inst.create(nullptr);
        VDicomDS* b = (i + t) % 3 == 0 ? inst.create(u"/tmp") : nullptr;
        if (!a) ++nFailed;
        inst.destroy(b);
        inst.destroy(a);
      }
    });
  for (auto& th : threads) th.join();

  EXPECT_EQ(nFailed.load(), 0);
  EXPECT_TRUE(inst.Mapped(kImgCor).empty());
  EXPECT_TRUE(inst.Mapped(kCmp).empty());
  const KRNACCOUNTSTATS after = inst.Stats();
  EXPECT_EQ(after.nLiveObjects, before.nLiveObjects);
  EXPECT_EQ(after.nLiveBlocks[1], before.nLiveBlocks[1]);
  EXPECT_EQ(after.nLiveBlocks[2], before.nLiveBlocks[2]);
  EXPECT_EQ(after.nMismatches, before.nMismatches);
  inst.accountingEnable(FALSE);
}

// A plug-in that only a search path would find is never loaded: the probe runs with
// LD_LIBRARY_PATH naming a folder that has the plug-ins, next to a copy without them.
TEST_F(Loader, SearchPathNeverStandsInForAPlugin) {
  vktest::Sandbox install, elsewhere;
  ASSERT_TRUE(install.ok() && elsewhere.ok());
  ASSERT_TRUE(install.CopyLibraries(VK_LIB_DIR));
  for (const char* file : {kImgCor, kCmp}) ASSERT_TRUE(elsewhere.Copy(PluginFile("full", file), file));

  const char* old = getenv("LD_LIBRARY_PATH");
  const std::string saved = old ? old : "";
  setenv("LD_LIBRARY_PATH", elsewhere.dir().c_str(), 1);
  const vktest::RunResult r =
      vktest::Run(std::string(VK_BIN_DIR) + "/vk_loader_probe", {install.path("libVKDIC15U.so")});
  if (old)
    setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  else
    unsetenv("LD_LIBRARY_PATH");

  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_NE(r.out.find("probe done"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("while "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("after "), std::string::npos) << r.out;
  // The search path was live: a bare name does find the other copy.
  EXPECT_NE(r.out.find("bare " + elsewhere.path(kImgCor)), std::string::npos) << r.out;
}

// The same probe on an installation with the plug-ins, as a control for the above.
TEST_F(Loader, ProbeSeesPluginsOfItsInstallation) {
  vktest::Sandbox install;
  ASSERT_TRUE(install.ok() && install.CopyLibraries(VK_LIB_DIR));
  for (const char* file : {kImgCor, kCmp}) ASSERT_TRUE(install.Copy(PluginFile("full", file), file));
  const vktest::RunResult r =
      vktest::Run(std::string(VK_BIN_DIR) + "/vk_loader_probe", {install.path("libVKDIC15U.so")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("while ") + kImgCor + " " + install.path(kImgCor)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string("while ") + kCmp + " " + install.path(kCmp)), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("after "), std::string::npos) << r.out;
}

}  // namespace
