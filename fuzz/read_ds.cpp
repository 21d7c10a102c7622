// The data-set reader over memory (VDicomDS::LoadDSMemory).
//
// Input: byte 0 chooses the load flags (header and encoding bits, pixel-data bit, and
// 0x80 for element offsets with the copy into the value file); the rest is the stream.
// After a load every element is visited: a value whose segments lie inside their files
// must read back and be no longer than the input (or, inflated, than the value file's
// cap), offsets must lie inside the stream and the offset table must hold exactly the
// elements; GetTS, the default VR and the pixel-data check are asked, the tree is copied
// into a second data set, elements are deleted (the table must follow), and both sets are
// freed.
#include "DSPrivate.hpp"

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
  if (b & 0x80) n |= DS_ELEMENT_OFFSETS | DS_LOAD_CLOSE;
  return n;
}

// Inflated data may not grow past this: a small input must not fill the disk.
constexpr V_UINT64 kInflateCap = 64u << 20;

// The offset table holds the live elements and nothing else.
void CheckTable(VDicomDS* ds, V_UINT32 nElements) {
  V_UINT32 nMapped = 0;
  const V_UINT32 n = ds->GetOffsetTable(nullptr, nullptr, 0, &nMapped);
  V_UINT16 nFlags = 0;
  ds->GetInfoDS(nullptr, &nFlags);
  if (n != nMapped || ((nFlags & DS_ELEMENT_OFFSETS) && n != nElements) || (!(nFlags & DS_ELEMENT_OFFSETS) && n))
    std::abort();
}

V_UINT32 CountElements(VDicomDS* ds) {
  V_UINT32 n = 0;
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, TRUE); p; p = ds->GetNextElement(p, FALSE, TRUE)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  vkd::SetValueFileLimitForTest(kInflateCap);
  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return 0;
  const V_UINT16 r = V_DicomLoadDSMemory(ds, data + 1, V_UINT32(size - 1), FlagsOf(data[0]));
  if (r != DICOM_SUCCESS && ds->GetFirstElement(nullptr, FALSE, TRUE)) std::abort();  // failed: empty
  // LoadDSMemory rewrote every odd length it logged.
  if (ds->OddLengthCount()) std::abort();
  V_UINT16 nFlags = 0;
  ds->GetInfoDS(nullptr, &nFlags);
  const V_UINT64 nMaxValue = (nFlags & DS_DEFLATED) ? kInflateCap : size;
  const V_UINT64 nMaxOffset = (nFlags & DS_DEFLATED) ? kInflateCap + size : size;
  std::vector<uint8_t> buf;
  V_UINT32 n = 0;
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, TRUE); p; p = ds->GetNextElement(p, FALSE, TRUE)) {
    ++n;
    if (p->nLength != 0xFFFFFFFF && ds->SegmentsInFiles(p)) {
      // Values live in the input, or in what it inflated to: never longer than that.
      if (p->nLength > nMaxValue) std::abort();
      buf.resize(p->nLength);
      if (p->nLength && !ds->GetBinaryValue(p, buf.data(), 0, p->nLength)) std::abort();
    }
    if (ds->GetElementOffset(p) >= nMaxOffset) std::abort();
    (void)ds->GetDefaultVR(p, p->nTag, FALSE);
  }
  CheckTable(ds, n);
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
  CheckTable(ds, CountElements(ds));
  (void)ds->FixBadElements();
  V_DicomFreeDS(ds);
  return 0;
}
