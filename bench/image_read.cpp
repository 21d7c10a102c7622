// Frame decoding through the public interface, on files that bench/run writes (native)
// or has the peers compress:
//   bench_image_read decode FILE REPEATS   per-frame seconds of GetImage over all frames
//                                          (best of REPEATS), and of a memcpy of the frame
//   bench_image_read lookup FILE REPEATS   seconds of a fresh load plus GetInfoImage of the
//                                          last frame (best of REPEATS)
// Output is one JSON object on stdout.
#include <VKDicom/VDicomDS.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::u16string Wide(const char* p) { return std::u16string(p, p + std::strlen(p)); }

int Decode(const char* path, int repeats) {
  VDicomDS ds;
  const std::u16string w = Wide(path);
  if (ds.LoadDS(w.c_str(), 0) != DICOM_SUCCESS) return 1;
  const V_UINT32 n = ds.GetCountImage(nullptr);
  if (!n) return 1;
  double best = 1e30;
  size_t bytes = 0;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = Now();
    for (V_UINT32 i = 0; i < n; ++i) {
      BITMAPHANDLE bm{};
      if (ds.GetImage(nullptr, &bm, sizeof bm, i, 0, 0, 0, nullptr, nullptr) != DICOM_SUCCESS) return 1;
      bytes = size_t(bm.BytesPerLine) * size_t(bm.Height);
      V_KrnFreeBitmap(&bm);
    }
    best = std::min(best, (Now() - t0) / n);
  }
  // The physical floor: copying the decoded frame's bytes once.
  std::vector<unsigned char> a(bytes, 1), b(bytes);
  double copy = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = Now();
    for (V_UINT32 i = 0; i < n; ++i) {
      a[i % bytes] = static_cast<unsigned char>(i);
      std::memcpy(b.data(), a.data(), bytes);
    }
    copy = std::min(copy, (Now() - t0) / n);
  }
  std::printf("{\"per_frame\": %.9g, \"frames\": %u, \"memcpy\": %.9g, \"check\": %u}\n", best, n, copy, b[bytes / 2]);
  return 0;
}

int Lookup(const char* path, int repeats) {
  const std::u16string w = Wide(path);
  double best = 1e30;
  V_UINT32 n = 0;
  for (int r = 0; r < repeats; ++r) {
    VDicomDS ds;
    const double t0 = Now();
    if (ds.LoadDS(w.c_str(), 0) != DICOM_SUCCESS) return 1;
    pDICOMELEMENT px = ds.FindFirstElement(nullptr, 0x7FE00010, TRUE);
    n = ds.GetCountImage(px);
    DICOMIMAGE info{};
    if (!n || ds.GetInfoImage(px, &info, n - 1) != DICOM_SUCCESS) return 1;
    best = std::min(best, Now() - t0);
  }
  std::printf("{\"lookup\": %.9g, \"frames\": %u}\n", best, n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s decode|lookup FILE REPEATS\n", argv[0]);
    return 2;
  }
  const int repeats = std::max(1, std::atoi(argv[3]));
  if (std::strcmp(argv[1], "decode") == 0) return Decode(argv[2], repeats);
  if (std::strcmp(argv[1], "lookup") == 0) return Lookup(argv[2], repeats);
  return 2;
}
