#include <VKDicom/VKKernel.hpp>

#include "KernelFixture.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A fresh folder per case, removed at the end.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vkkrn-loader-XXXXXX").string();
    if (mkdtemp(tmpl.data())) m_path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) fs::remove_all(m_path, ec);
  }
  const fs::path& Path() const { return m_path; }

private:
  fs::path m_path;
};

using Answer = int (*)();

class LoaderTest : public KernelTest {};

TEST_F(LoaderTest, LoadsBesideTheModuleAndResolvesRegisteredFunctions) {
  V_DllLoader loader;
  EXPECT_FALSE(loader.IsLoaded());
  EXPECT_TRUE(loader.AddFunction("KrnTestAnswer"));  // before loading: registered only
  EXPECT_TRUE(loader.AddFunction("KrnTestMissing"));
  EXPECT_EQ(loader.Function("KrnTestAnswer"), nullptr);

  ASSERT_TRUE(loader.LoadWithPath(VK_KERNEL_TEST_PLUGIN, VK_KERNEL_TEST_PLUGIN_NAME, "Test.Component", 0))
      << loader.LastError();
  EXPECT_TRUE(loader.IsLoaded());
  auto pfn = reinterpret_cast<Answer>(loader.Function("KrnTestAnswer"));
  ASSERT_NE(pfn, nullptr);
  EXPECT_EQ(pfn(), 42);
  // A name the library lacks gives null, and so does a name never registered.
  EXPECT_EQ(loader.Function("KrnTestMissing"), nullptr);
  EXPECT_NE(std::string(loader.LastError()).find("KrnTestMissing"), std::string::npos);
  EXPECT_EQ(loader.Function("KrnTestUnregistered"), nullptr);
  EXPECT_EQ(loader.Function(nullptr), nullptr);
  // Registered after loading: resolved at once; FALSE when it is not there.
  EXPECT_FALSE(loader.AddFunction("KrnTestOther"));
  EXPECT_FALSE(loader.AddFunction(nullptr));
  EXPECT_FALSE(loader.AddFunction(""));

  loader.Unload();
  EXPECT_FALSE(loader.IsLoaded());
  EXPECT_EQ(loader.Function("KrnTestAnswer"), nullptr);
  loader.Unload();  // twice is harmless
  // The names stay registered for the next load.
  ASSERT_TRUE(loader.LoadWithPath(VK_KERNEL_TEST_PLUGIN, VK_KERNEL_TEST_PLUGIN_NAME, "Test.Component", 0));
  EXPECT_NE(loader.Function("KrnTestAnswer"), nullptr);
}

TEST_F(LoaderTest, TheLibraryComesFromTheModulesFolderOnly) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  fs::path anchor = dir.Path() / "libAnchor.so";
  std::ofstream(anchor) << "anchor";
  V_DllLoader loader;
  ASSERT_TRUE(loader.AddFunction("KrnTestAnswer"));

  // The plug-in sits in the library folder, where a bare-name load from the kernel would
  // find it; beside this module there is none, so nothing is loaded.
  EXPECT_FALSE(loader.LoadWithPath(anchor.c_str(), VK_KERNEL_TEST_PLUGIN_NAME, "Test.Component", 0));
  EXPECT_FALSE(loader.IsLoaded());
  std::string err = loader.LastError();
  EXPECT_NE(err.find("Test.Component"), std::string::npos) << err;
  EXPECT_NE(err.find(dir.Path().string()), std::string::npos) << err;

  // A copy beside the module is the one loaded, reached through a symbolic link to the
  // module as well (the folder is that of the resolved path).
  fs::copy_file(VK_KERNEL_TEST_PLUGIN, dir.Path() / VK_KERNEL_TEST_PLUGIN_NAME);
  TempDir other;
  fs::path link = other.Path() / "link.so";
  fs::create_symlink(anchor, link);
  ASSERT_TRUE(loader.LoadWithPath(link.c_str(), VK_KERNEL_TEST_PLUGIN_NAME, "Test.Component", 0)) << loader.LastError();
  Dl_info info{};
  void* pfn = loader.Function("KrnTestAnswer");
  ASSERT_NE(pfn, nullptr);
  ASSERT_NE(dladdr(pfn, &info), 0);
  EXPECT_EQ(fs::path(info.dli_fname), fs::canonical(dir.Path() / VK_KERNEL_TEST_PLUGIN_NAME));
}

TEST_F(LoaderTest, RefusesNamesWithFoldersAndMissingModules) {
  V_DllLoader loader;
  const std::string plugin = VK_KERNEL_TEST_PLUGIN;
  const std::string pluginDir = fs::path(plugin).parent_path().string();
  struct Case {
    const char* module;
    std::string file;
  } cases[] = {
      {VK_KERNEL_TEST_PLUGIN, plugin},                              // absolute name
      {VK_KERNEL_TEST_PLUGIN, "../" + fs::path(pluginDir).filename().string() + "/" VK_KERNEL_TEST_PLUGIN_NAME},
      {VK_KERNEL_TEST_PLUGIN, ""},
      {VK_KERNEL_TEST_PLUGIN, ".."},
      {VK_KERNEL_TEST_PLUGIN, "libVKKRNABSENT.so"},                 // absent
      {"/nonexistent/folder/module.so", VK_KERNEL_TEST_PLUGIN_NAME},  // module path unresolvable
      {nullptr, VK_KERNEL_TEST_PLUGIN_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_FALSE(loader.LoadWithPath(c.module, c.file.c_str(), "X", 0));
    EXPECT_FALSE(loader.IsLoaded());
    EXPECT_STRNE(loader.LastError(), "");
  }
  EXPECT_FALSE(loader.LoadWithPath(VK_KERNEL_TEST_PLUGIN, nullptr, "X", 0));
}

}  // namespace
