// Loading and unloading the library in one process: each attach starts it, each
// detach shuts it down, and nothing stays mapped or allocated.
#include <VKDicom/VKDicom.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>

namespace {

bool IsMapped(const char* pszBaseName) {
  struct Search {
    const char* name;
    bool found;
  } s{pszBaseName, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* user) {
        auto* s = static_cast<Search*>(user);
        const char* slash = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
        if (slash && std::strcmp(slash + 1, s->name) == 0) s->found = true;
        return 0;
      },
      &s);
  return s.found;
}

template <class F>
F Sym(void* h, const char* name) {
  return reinterpret_cast<F>(dlsym(h, name));
}

TEST(DlCycle, LoadUseUnloadThreeTimes) {
  const std::string path = std::string(VK_LIB_DIR) + "/libVKDIC15U.so";
  ASSERT_FALSE(IsMapped("libVKDIC15U.so"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto countVR = Sym<V_UINT32 (*)()>(h, "V_DicomGetCountVR");
    auto findUID = Sym<pDICOMUID (*)(const V_WCHAR*)>(h, "V_DicomFindUID");
    auto insertVR = Sym<pDICOMVR (*)(V_UINT16, const V_WCHAR*, V_UINT32, V_UINT16, V_UINT16)>(h, "V_DicomInsertVR");
    auto create = Sym<VDicomDS* (*)(const V_WCHAR*)>(h, "V_DicomCreateDS");
    auto destroy = Sym<void (*)(VDicomDS*)>(h, "V_DicomFreeDS");
    auto shutdown = Sym<void (*)()>(h, "V_DicomEngineShutdown");
    ASSERT_TRUE(countVR && findUID && insertVR && create && destroy && shutdown);

    // The attach hook ran start-up.
    EXPECT_GT(countVR(), 0u);
    EXPECT_NE(findUID(u"1.2.840.10008.1.2"), nullptr);
    // Leave state behind for the detach hook: an inserted row, and on every second
    // round an explicit shut-down before it.
    EXPECT_NE(insertVR(0x5858, u"Cycle", 4, 0x0100, 1), nullptr);
    VDicomDS* pDS = create(nullptr);
    EXPECT_NE(pDS, nullptr);
    destroy(pDS);
    if (i % 2 == 1) {
      shutdown();
      EXPECT_EQ(countVR(), 0u);
    }
    ASSERT_EQ(dlclose(h), 0);
    EXPECT_FALSE(IsMapped("libVKDIC15U.so"));
    EXPECT_FALSE(IsMapped("libVKKRN15U.so"));
  }
}

}  // namespace
