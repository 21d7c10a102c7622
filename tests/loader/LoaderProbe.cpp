// Loads a copy of the library, creates and frees a data set, and reports which
// plug-ins were mapped, and from where, on the way:
//   vk_loader_probe LIBRARY-PATH
// prints "while NAME PATH" for each plug-in mapped while the data set exists,
// "after NAME PATH" for each still mapped after the free, and, for a bare-name
// dlopen of the image-processing library (what a search path would find),
// "bare PATH" or "bare none".
#include <VKDicom/VKDicom.h>

#include "loader/Sandbox.hpp"

#include <cstdio>

namespace {

const char* const kPlugins[] = {"libVKIMGCOR15U.so", "libVFCMP15U.so"};

void Report(const char* when) {
  for (const char* name : kPlugins)
    for (const std::string& p : vktest::MappedPaths(name)) std::printf("%s %s %s\n", when, name, p.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vk_loader_probe LIBRARY-PATH\n");
    return 2;
  }
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto create = reinterpret_cast<VDicomDS* (*)(const V_WCHAR*)>(dlsym(h, "V_DicomCreateDS"));
  auto destroy = reinterpret_cast<void (*)(VDicomDS*)>(dlsym(h, "V_DicomFreeDS"));
  if (!create || !destroy) return 1;
  VDicomDS* pDS = create(nullptr);
  if (!pDS) return 1;
  Report("while");
  destroy(pDS);
  Report("after");
  dlclose(h);

  void* bare = dlopen("libVKIMGCOR15U.so", RTLD_NOW | RTLD_LOCAL);
  const std::vector<std::string> paths = vktest::MappedPaths("libVKIMGCOR15U.so");
  std::printf("bare %s\n", bare && !paths.empty() ? paths[0].c_str() : "none");
  if (bare) dlclose(bare);
  std::printf("probe done\n");
  return 0;
}
