// The image services over memory loads: GetInfoImage, GetCountImage and GetImage of
// every frame, with the plug-ins of the library's folder.
//
// Input: byte 0 chooses the keep-pixel-data-intact flag and the depth asked for; the
// rest is a Part 10 file or a bare data set.
#include <VKDicom/VDicomDS.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One data set lives for the whole run: it holds the plug-ins loaded, since unmapping
  // instrumented libraries between inputs pulls their coverage counters from under the
  // fuzzer.
  static VDicomDS* s_pKeeper = new VDicomDS();
  (void)s_pKeeper;
  if (size < 2) return 0;
  static const V_INT32 kDepths[4] = {0, 8, 16, 24};
  VDicomDS ds;
  if (ds.LoadDSMemory(data + 1, static_cast<V_UINT32>(size - 1), 0) != DICOM_SUCCESS) return 0;
  ds.SetKeepPixelDataIntactFlag((data[0] & 1) ? TRUE : FALSE);
  const V_INT32 nDepth = kDepths[(data[0] >> 1) & 3];
  V_UINT32 nSeen = 0;
  for (pDICOMELEMENT p = ds.FindFirstElement(nullptr, 0x7FE00010, FALSE); p && nSeen < 4;
       p = ds.FindNextElement(p, FALSE), ++nSeen) {
    DICOMIMAGE image{};
    ds.GetInfoImage(p, &image, 0);
    // Large images are legitimate but only slow the search down: decode small ones.
    const V_UINT64 nPixels = static_cast<V_UINT64>(image.nRows) * image.nColumns;
    if (nPixels > (1u << 20)) continue;
    const V_UINT32 nFrames = ds.GetCountImage(p);
    for (V_UINT32 i = 0; i < nFrames && i < 8; ++i) {
      BITMAPHANDLE bm{};
      const V_INT32 rc = ds.GetImage(p, &bm, sizeof bm, i, nDepth, 0, data[0] >> 3, nullptr, nullptr);
      if (rc == DICOM_SUCCESS && !(bm.Flags & KRN_BITMAP_ALLOCATED)) std::abort();
      if (rc != DICOM_SUCCESS && bm.uStructSize != 0) std::abort();  // a failed load leaves the handle zeroed
      V_KrnFreeBitmap(&bm);
      V_UINT32 n = 0;
      ds.GetFrameBinaryData(p, i, nullptr, &n);
    }
  }
  ds.GetCountImage(nullptr);
  return 0;
}
