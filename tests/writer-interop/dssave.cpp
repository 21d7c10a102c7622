// Loads each input and saves it through the public interface.
// usage: vk_dssave [--load FLAGS] FLAGS IN OUT   (flags in hexadecimal: the DS_… bits)
// Exit status: 0 when both succeeded, else 100 + the load result or the save result.
#include <VKDicom/VDicomDS.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::u16string Wide(const char* s) {
  std::u16string w;
  for (; *s; ++s) w += char16_t(static_cast<unsigned char>(*s));
  return w;
}
}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  unsigned long nLoad = 0;
  if (argc > 2 && strcmp(argv[1], "--load") == 0) {
    nLoad = strtoul(argv[2], nullptr, 16);
    i = 3;
  }
  if (argc - i != 3) {
    fprintf(stderr, "usage: %s [--load FLAGS] FLAGS IN OUT\n", argv[0]);
    return 2;
  }
  const unsigned long nFlags = strtoul(argv[i], nullptr, 16);
  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return 99;
  const V_UINT16 r = ds->LoadDS(Wide(argv[i + 1]).c_str(), V_UINT16(nLoad));
  if (r != DICOM_SUCCESS) {
    fprintf(stderr, "%s: load failed with %u\n", argv[i + 1], r);
    V_DicomFreeDS(ds);
    return 100 + r;
  }
  const V_UINT16 s = ds->SaveDS(Wide(argv[i + 2]).c_str(), V_UINT16(nFlags));
  if (s != DICOM_SUCCESS) fprintf(stderr, "%s: save failed with %u\n", argv[i + 2], s);
  V_DicomFreeDS(ds);
  return s;
}
