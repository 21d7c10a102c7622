// The body of fuzz/load_ds, shared with the replay test (tests/fuzz-replay), which runs it
// without libFuzzer.
//
// Input: byte 0 chooses the load flags; the rest is a memory block for LoadDSMemory.
// After the load every element is read through every getter that applies to it (bytes,
// typed values, ranges, 64-bit integers, FindGetValue), its offset and default VR are
// asked, then GetTS, the conformance walk (whose callback tries to edit the tree),
// the pixel-data check, a CopyDS into a second data set, deletes and the free. A broken
// invariant aborts; the sanitizers catch the rest.
#pragma once

#include <VKDicom/VDicomDS.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vkfuzz {

inline V_UINT16 LoadFlagsOf(uint8_t b) {
  V_UINT16 n = 0;
  if (b & 0x01) n |= DS_METAHEADER_PRESENT;
  if (b & 0x02) n |= DS_METAHEADER_ABSENT;
  if (b & 0x04) n |= DS_LITTLE_ENDIAN;
  if (b & 0x08) n |= DS_BIG_ENDIAN;
  if (b & 0x10) n |= DS_IMPLICIT_VR;
  if (b & 0x20) n |= DS_EXPLICIT_VR;
  if (b & 0x40) n |= DS_ELEMENT_OFFSETS;
  if (b & 0x80) n |= DS_LOAD_CLOSE;
  return n;
}

// Values beyond this many are not each visited by the per-index getters.
constexpr V_UINT32 kMaxIndexed = 64;

// Reads every byte of a getter's result so that the sanitizers see an overrun.
template <typename T>
inline void Touch(const T* p, V_UINT32 n) {
  if (!p) return;
  volatile uint8_t sink = 0;
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  for (size_t i = 0; i < size_t(n) * sizeof(T); ++i) sink = sink ^ b[i];
  (void)sink;
}

inline void TouchStrings(const char* p, V_UINT32 n) {
  if (!p) return;
  volatile size_t sink = 0;
  for (V_UINT32 i = 0; i < n; ++i) {
    const size_t len = strlen(p);
    sink = sink + len;
    p += len + 1;
  }
  (void)sink;
}

inline void TouchWide(const V_WCHAR* p) {
  if (!p) return;
  volatile V_WCHAR sink = 0;
  while (*p) sink = sink ^ *p++;
  (void)sink;
}

inline void ReadTyped(VDicomDS* ds, pDICOMELEMENT p) {
  const V_UINT32 n = ds->GetCountValue(p);
  if (n == 0 || n == 0xFFFFFFFF) return;
  // Every getter, all values from index 0; those that do not take the VR give null.
  Touch(ds->GetCharValue(p, 0, n), n);
  Touch(ds->GetShortValue(p, 0, n), n);
  Touch(ds->GetLongValue(p, 0, n), n);
  Touch(ds->GetFloatValue(p, 0, n), n);
  Touch(ds->GetDoubleValue(p, 0, n), n);
  Touch(ds->GetAgeValue(p, 0, n), n);
  Touch(ds->GetDateValue(p, 0, n), n);
  Touch(ds->GetTimeValue(p, 0, n), n);
  Touch(ds->GetDateTimeValue(p, 0, n), n);
  TouchStrings(ds->GetStringValueA(p, 0, n), n);
  // Past the end: refused, never read.
  if (ds->GetShortValue(p, n, 1) || ds->GetStringValueA(p, n + 1, 0xFFFFFFFF)) std::abort();
  TouchWide(ds->GetStringValue(p, 0, 1));
  const V_UINT32 nIndexed = n < kMaxIndexed ? n : kMaxIndexed;
  for (V_UINT32 i = 0; i < nIndexed; ++i) {
    TouchWide(ds->GetStringValue(p, i, 0xFFFFFFFF));
    VALUEDATERANGE dr;
    VALUETIMERANGE tr;
    VALUEDATETIMERANGE dtr;
    (void)ds->GetDateRangeValue(p, i, &dr);
    (void)ds->GetTimeRangeValue(p, i, &tr);
    (void)ds->GetDateTimeRangeValue(p, i, &dtr);
  }
  TouchWide(ds->GetStringValue(p, 0, nIndexed));
  V_INT64 big[kMaxIndexed];
  (void)ds->GetLong64Value(p, big, 0, nIndexed);
  for (V_UINT16 type = 0; type <= 4; ++type) {
    const V_UINT32 nNeeded = ds->FindGetValue(p, p->nTag, nullptr, 0, 0xFFFFFFFF, type);
    if (nNeeded > (1u << 24)) continue;
    std::vector<double> out(nNeeded ? nNeeded : 1);  // room for the widest type
    const V_UINT32 nGot = ds->FindGetValue(p, p->nTag, out.data(), 0, nNeeded, type);
    if (nGot > nNeeded) std::abort();
  }
  ds->FreeValue(p);
}

// Counts the walk's reports and tries an edit at each: the tree must not change.
struct WalkProbe {
  VDicomDS* ds;
  V_UINT32 nCalls;
  static V_INT32 OnFlags(pDICOMELEMENT p, V_UINT16 nFlags, void* pUser) {
    auto* self = static_cast<WalkProbe*>(pUser);
    if (!p || !nFlags || nFlags > 0xFF) std::abort();
    if (self->ds->InsertElement(nullptr, FALSE, 0x00100010, 0, FALSE, 0)) std::abort();
    if (self->ds->DeleteElement(p)) std::abort();
    // Stop now and then, so that the early return is taken too.
    return ++self->nCalls % 17 ? 1 : 0;
  }
};

inline int LoadDsOne(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return 0;
  const uint8_t* stream = data + 1;
  const size_t nStream = size - 1;
  const V_UINT16 r = V_DicomLoadDSMemory(ds, stream, V_UINT32(nStream), LoadFlagsOf(data[0]));
  if (r != DICOM_SUCCESS && ds->GetFirstElement(nullptr, FALSE, TRUE)) std::abort();  // failed: empty
  V_UINT16 nFlagsWord = 0;
  ds->GetInfoDS(nullptr, &nFlagsWord);
  const bool bDeflated = (nFlagsWord & DS_DEFLATED) != 0;

  std::vector<uint8_t> buf;
  V_UINT32 nElements = 0;
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, TRUE); p; p = ds->GetNextElement(p, FALSE, TRUE)) {
    ++nElements;
    if (p->nLength != 0xFFFFFFFF && ds->SegmentsInFiles(p)) {
      // Values read from the input are never longer than it (inflated ones, and values
      // that FixBadElements rewrote into the value file, may be).
      if (!bDeflated && !ds->HasValueFile() && p->nLength > nStream) std::abort();
      buf.resize(p->nLength);
      if (p->nLength && !ds->GetBinaryValue(p, buf.data(), 0, p->nLength)) std::abort();
      if (p->nLength > 3 && !ds->GetBinaryValue(p, buf.data(), p->nLength / 2, p->nLength - p->nLength / 2))
        std::abort();
      ReadTyped(ds, p);
    } else if (p->nLength != 0xFFFFFFFF) {
      // Unreadable: the getters fail, nothing is allocated by the declared length.
      uint8_t b[16];
      (void)ds->GetBinaryValue(p, b, 0, sizeof b);
      (void)ds->GetCountValue(p);
      (void)ds->GetStringValueA(p, 0, 1);
      ds->FreeValue(p);
    }
    const V_UINT32 nOffset = ds->GetElementOffset(p);
    if (!bDeflated && nOffset && nOffset >= nStream) std::abort();
    (void)ds->GetDefaultVR(p, p->nTag, FALSE);
  }

  V_UINT16 f = 0, c = 0;
  (void)ds->GetTS(&f, &c, nullptr);
  char uid[65];
  const size_t nUid = nStream < 64 ? nStream : 64;
  memcpy(uid, stream, nUid);
  uid[nUid] = 0;
  (void)ds->GetTS(&f, &c, uid);

  WalkProbe probe{ds, 0};
  (void)V_DicomConformanceDS(ds, &WalkProbe::OnFlags, &probe);
  (void)V_DicomConformanceDS(ds, nullptr, nullptr);
  if (ds->IsBusy()) std::abort();

  V_UINT32 nBad = 0, nGood = 0;
  (void)V_DicomIsBadPixelData(ds, &nBad, &nGood);

  if (VDicomDS* copy = V_DicomCreateDS(nullptr)) {
    (void)copy->CopyDS(nullptr, ds, nullptr);
    V_UINT32 nCopied = 0;
    for (pDICOMELEMENT p = copy->GetFirstElement(nullptr, FALSE, TRUE); p; p = copy->GetNextElement(p, FALSE, TRUE))
      ++nCopied;
    if (nCopied > nElements) std::abort();
    V_DicomFreeDS(copy);
  }

  // Delete every third element in tree order (subtrees go with their parent), then free.
  V_UINT32 i = 0;
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, TRUE); p;) {
    if (i++ % 3 == 0) {
      // The next element outside p's subtree.
      pDICOMELEMENT q = p;
      while (q && !q->pNext) q = q->pParent;
      pDICOMELEMENT next = q ? q->pNext : nullptr;
      ds->DeleteElement(p);
      p = next;
    } else {
      p = ds->GetNextElement(p, FALSE, TRUE);
    }
  }
  V_DicomFreeDS(ds);
  return 0;
}

}  // namespace vkfuzz
