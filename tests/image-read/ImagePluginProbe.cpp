// Loads a copy of the library and decodes frame 0 of each file given, printing the
// result of V_DicomGetImage for each:  vk_image_plugin_probe LIBRARY-PATH FILE...
#include <VKDicom/VKDicom.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vk_image_plugin_probe LIBRARY-PATH FILE...\n");
    return 2;
  }
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto create = reinterpret_cast<VDicomDS* (*)(const V_WCHAR*)>(dlsym(h, "V_DicomCreateDS"));
  auto destroy = reinterpret_cast<void (*)(VDicomDS*)>(dlsym(h, "V_DicomFreeDS"));
  auto load = reinterpret_cast<decltype(&V_DicomLoadDS)>(dlsym(h, "V_DicomLoadDS"));
  auto get = reinterpret_cast<decltype(&V_DicomGetImage)>(dlsym(h, "V_DicomGetImage"));
  // dlsym on the handle also searches its dependencies, the kernel among them.
  auto freeBitmap = reinterpret_cast<decltype(&V_KrnFreeBitmap)>(dlsym(h, "V_KrnFreeBitmap"));
  if (!create || !destroy || !load || !get || !freeBitmap) return 1;
  for (int i = 2; i < argc; ++i) {
    VDicomDS* pDS = create(nullptr);
    const std::string path = argv[i];
    const std::u16string wide(path.begin(), path.end());
    const V_UINT16 rc = load(pDS, wide.c_str(), 0);
    BITMAPHANDLE bm{};
    const V_INT32 r = rc == DICOM_SUCCESS ? get(pDS, nullptr, &bm, sizeof bm, 0, 0, 0, 0, nullptr, nullptr) : -1;
    std::printf("%d\n", r);
    if (freeBitmap) freeBitmap(&bm);
    destroy(pDS);
  }
  return 0;
}
