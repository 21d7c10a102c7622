// The data-set reader over memory (VDicomDS::LoadDSMemory).
//
// Input: byte 0 chooses the load flags (header and encoding bits, pixel-data bit); the
// rest is the stream. After a load every element is visited: a value whose segments lie
// inside the input must read back, GetTS, the default VR and the pixel-data check are
// asked, the tree is copied into a second data set, elements are deleted, and both sets
// are freed.
#include <VKDicom/VDicomDS.hpp>

#include <cstdlib>
#include <vector>

namespace {

V_UINT16 FlagsOf(uint8_t b) {
  V_UINT16 n = 0;
  if (b & 0x01) n |= DS_METAHEADER_PRESENT;
  if (b & 0x02) n |= DS_METAHEADER_ABSENT;
  if (b & 0x04) n |= DS_LITTLE_ENDIAN;
  if (b & 0x08) n |= DS_BIG_ENDIAN;
  if (b & 0x10) n |= DS_IMPLICIT_VR;
  if (b & 0x20) n |= DS_EXPLICIT_VR;
  if (b & 0x40) n |= DS_KEEP_PIXEL_DATA_INTACT;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return 0;
  const V_UINT16 r = V_DicomLoadDSMemory(ds, data + 1, V_UINT32(size - 1), FlagsOf(data[0]));
  if (r != DICOM_SUCCESS && ds->GetFirstElement(nullptr, FALSE, TRUE)) std::abort();  // failed: empty
  std::vector<uint8_t> buf;
  V_UINT32 n = 0;
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, TRUE); p; p = ds->GetNextElement(p, FALSE, TRUE)) {
    ++n;
    if (p->nLength != 0xFFFFFFFF && ds->SegmentsInFiles(p)) {
      // Values live in the input: never longer than it.
      if (p->nLength > size) std::abort();
      buf.resize(p->nLength);
      if (p->nLength && !ds->GetBinaryValue(p, buf.data(), 0, p->nLength)) std::abort();
    }
    (void)ds->GetDefaultVR(p, p->nTag, FALSE);
  }
  V_UINT16 f = 0, c = 0;
  (void)ds->GetTS(&f, &c, nullptr);
  V_UINT32 nBad = 0, nGood = 0;
  (void)V_DicomIsBadPixelData(ds, &nBad, &nGood);
  if (VDicomDS* copy = V_DicomCreateDS(nullptr)) {
    (void)copy->CopyDS(nullptr, ds, nullptr);
    V_DicomFreeDS(copy);
  }
  // Delete every third top-level element, then free the rest with the set.
  V_UINT32 i = 0;
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, TRUE, TRUE); p;) {
    pDICOMELEMENT next = p->pNext;
    if (i++ % 3 == 0) ds->DeleteElement(p);
    p = next;
  }
  V_DicomFreeDS(ds);
  return 0;
}
