// What a load leaves behind besides the tree: the odd-length log, which FixBadElements
// works through, and the element offset table of DS_ELEMENT_OFFSETS.
//
// Both refer to elements by pointer. An element that is deleted leaves both at once
// (DeleteSubtree calls ForgetReaderElement), so neither a later FixBadElements nor a new
// element at a reused address sees a freed one; a reset releases them.
#define VK_SOURCE VK_SOURCE_NAME(DSRead)
#include "DSPrivate.hpp"
#include "DictVR.hpp"
#include "Utils.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace {

constexpr V_UINT32 kMaxOddLengths = 50;
constexpr V_UINT32 kReasonOddLength = 12;

// A record of the log: the element slot holds a whole pointer.
struct OddRecord {
  V_UINT32 nReason;
  pDICOMELEMENT pElement;
  V_UINT32 bPending;
};

struct OffsetNode {
  DICOMLINK link;
  pDICOMELEMENT pElement;
  V_UINT32 nOffset;
};

V_UINT64 HomeSlot(pDICOMELEMENT p, V_UINT64 nCapacity) {
  const V_UINT64 h = V_UINT64(reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
  return h >> (64 - std::countr_zero(nCapacity));
}

}  // namespace

struct VDicomDS::ReaderState {
  OddRecord odd[kMaxOddLengths];
  V_UINT32 nOdd;
  // The table as a list (newest first) and, for look-ups, an open-addressing map from
  // element to list node with linear probing; it never fills beyond half.
  VDicomTree offsets;
  OffsetNode** pSlots;
  V_UINT64 nCapacity;
  V_UINT64 nMapped;

  OffsetNode** Slot(pDICOMELEMENT p) {
    if (!nCapacity) return nullptr;
    const V_UINT64 mask = nCapacity - 1;
    for (V_UINT64 i = HomeSlot(p, nCapacity);; i = (i + 1) & mask) {
      if (!pSlots[i]) return nullptr;
      if (pSlots[i]->pElement == p) return &pSlots[i];
    }
  }
  bool Grow() {
    const V_UINT64 nNew = nCapacity ? nCapacity * 2 : 64;
    auto** pNew = static_cast<OffsetNode**>(VK_ALLOC(sizeof(OffsetNode*) * size_t(nNew)));
    if (!pNew) return false;
    memset(pNew, 0, sizeof(OffsetNode*) * size_t(nNew));
    for (V_UINT64 i = 0; i < nCapacity; ++i) {
      if (OffsetNode* n = pSlots[i]) {
        V_UINT64 j = HomeSlot(n->pElement, nNew);
        while (pNew[j]) j = (j + 1) & (nNew - 1);
        pNew[j] = n;
      }
    }
    VK_FREE(pSlots);
    pSlots = pNew;
    nCapacity = nNew;
    return true;
  }
  void Place(OffsetNode* n) {
    V_UINT64 i = HomeSlot(n->pElement, nCapacity);
    while (pSlots[i]) i = (i + 1) & (nCapacity - 1);
    pSlots[i] = n;
    ++nMapped;
  }
  // Removes the entry in slot i, moving later entries of its probe run back.
  void Erase(OffsetNode** pSlot) {
    const V_UINT64 mask = nCapacity - 1;
    V_UINT64 i = V_UINT64(pSlot - pSlots);
    pSlots[i] = nullptr;
    --nMapped;
    for (V_UINT64 j = (i + 1) & mask; pSlots[j]; j = (j + 1) & mask) {
      const V_UINT64 h = HomeSlot(pSlots[j]->pElement, nCapacity);
      // The entry at j may move to i when its home does not lie in (i, j].
      const bool bStays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
      if (bStays) continue;
      pSlots[i] = pSlots[j];
      pSlots[j] = nullptr;
      i = j;
    }
  }
};

VDicomDS::ReaderState* VDicomDS::ReaderStateMade() {
  if (!m_pReaderState) {
    void* p = VK_ALLOC(sizeof(ReaderState));
    if (!p) return nullptr;
    memset(p, 0, sizeof(ReaderState));
    m_pReaderState = new (p) ReaderState();
  }
  return m_pReaderState;
}

void VDicomDS::ResetReaderState() {
  ReaderState* s = m_pReaderState;
  if (!s) return;
  while (s->offsets.pFirst) s->offsets.Delete(s->offsets.pFirst);
  VK_FREE(s->pSlots);
  s->~ReaderState();
  VK_FREE(s);
  m_pReaderState = nullptr;
}

void VDicomDS::ForgetReaderElementNow(pDICOMELEMENT pElement) {
  ReaderState* s = m_pReaderState;
  V_UINT32 k = 0;
  for (V_UINT32 i = 0; i < s->nOdd; ++i)
    if (s->odd[i].pElement != pElement) s->odd[k++] = s->odd[i];
  s->nOdd = k;
  if (OffsetNode** pSlot = s->nMapped ? s->Slot(pElement) : nullptr) {
    OffsetNode* n = *pSlot;
    s->Erase(pSlot);
    s->offsets.Delete(&n->link);
  }
}

BOOL VDicomDS::HasOddLengthRoom() {
  ReaderState* s = ReaderStateMade();
  return s && s->nOdd < kMaxOddLengths;
}

BOOL VDicomDS::LogOddLength(pDICOMELEMENT pElement) {
  if (!HasOddLengthRoom()) return FALSE;
  m_pReaderState->odd[m_pReaderState->nOdd++] = {kReasonOddLength, pElement, 1};
  return TRUE;
}

V_UINT32 VDicomDS::OddLengthCount() const { return m_pReaderState ? m_pReaderState->nOdd : 0; }

BOOL VDicomDS::RecordElementOffset(pDICOMELEMENT pElement, V_UINT64 nOffset) {
  ReaderState* s = ReaderStateMade();
  if (!s || !pElement) return FALSE;
  const V_UINT32 n32 = V_UINT32(std::min<V_UINT64>(nOffset, 0xFFFFFFFFu));
  if (OffsetNode** pSlot = s->Slot(pElement)) {
    (*pSlot)->nOffset = n32;
    return TRUE;
  }
  if ((s->nMapped + 1) * 2 > s->nCapacity && !s->Grow()) return FALSE;
  auto* n = reinterpret_cast<OffsetNode*>(s->offsets.Insert(nullptr, sizeof(OffsetNode), 0));
  if (!n) return FALSE;
  n->pElement = pElement;
  n->nOffset = n32;
  s->Place(n);
  return TRUE;
}

V_UINT32 VDicomDS::GetOffsetTable(pDICOMELEMENT* ppElements, V_UINT32* pnOffsets, V_UINT32 nMax,
                                  V_UINT32* pnMapped) {
  V_UINT32 n = 0;
  if (m_pReaderState) {
    for (pDICOMLINK l = m_pReaderState->offsets.pFirst; l; l = l->pNext, ++n) {
      if (n >= nMax) continue;
      const auto* o = reinterpret_cast<const OffsetNode*>(l);
      if (ppElements) ppElements[n] = o->pElement;
      if (pnOffsets) pnOffsets[n] = o->nOffset;
    }
  }
  if (pnMapped) *pnMapped = m_pReaderState ? V_UINT32(m_pReaderState->nMapped) : 0;
  return n;
}

V_UINT32 VDicomDS::GetElementOffset(pDICOMELEMENT pElement) {
  if (!pElement || !(m_nFlags & DS_ELEMENT_OFFSETS) || !m_pReaderState || IsForeignElement(pElement)) return 0;
  OffsetNode** pSlot = m_pReaderState->Slot(pElement);
  return pSlot ? (*pSlot)->nOffset : 0;
}

namespace {

// Copies count values of the getter's type and stores them back through the setter of
// the same kind: the setter writes the VR's even-length form. Null from the getter (a
// value that does not parse, a date range) gives false.
template <class T, class Get, class Set>
bool Restore(VDicomDS& ds, pDICOMELEMENT p, V_UINT32 nCount, Get get, Set set, bool* pbMemory) {
  const T* pValues = nCount ? (ds.*get)(p, 0, nCount) : nullptr;
  if (nCount && !pValues) return false;
  T one{};
  T* pCopy = nCount ? static_cast<T*>(VK_ALLOC(sizeof(T) * size_t(nCount))) : &one;
  if (!pCopy) {
    *pbMemory = true;
    return false;
  }
  if (nCount) memcpy(static_cast<void*>(pCopy), pValues, sizeof(T) * size_t(nCount));
  const bool ok = (ds.*set)(p, pCopy, nCount) == 1;
  if (nCount) VK_FREE(pCopy);
  return ok;
}

bool RestoreStrings(VDicomDS& ds, pDICOMELEMENT p, V_UINT32 nCount, bool* pbMemory) {
  const char* pValues = ds.GetStringValueA(p, 0, nCount);
  if (!pValues) return false;
  // Text kept whole (LT, ST, UT) that holds a zero byte cannot pass through zero-ended
  // strings without losing its tail: it is padded in place instead.
  const V_UINT16 nVR = p->nVR;
  if ((nVR == vkd::VRCode("LT") || nVR == vkd::VRCode("ST") || nVR == vkd::VRCode("UT")) &&
      strlen(pValues) != p->nLength)
    return false;
  // The values lie back to back inside the value's cache, each ended by a zero byte.
  size_t nBytes = 0;
  for (V_UINT32 i = 0; i < nCount; ++i) nBytes += strlen(pValues + nBytes) + 1;
  char* pCopy = static_cast<char*>(VK_ALLOC(nBytes));
  if (!pCopy) {
    *pbMemory = true;
    return false;
  }
  memcpy(pCopy, pValues, nBytes);
  const bool ok = ds.SetStringValueA(p, pCopy, nCount) == 1;
  VK_FREE(pCopy);
  return ok;
}

}  // namespace

V_UINT16 VDicomDS::FixBadElements() {
  ReaderState* s = m_pReaderState;
  if (!s) return DICOM_SUCCESS;
  bool bMemory = false;
  V_UINT32 i = 0;
  try {
    for (; i < s->nOdd; ++i) {
      OddRecord& r = s->odd[i];
      pDICOMELEMENT p = r.pElement;
      if (!r.bPending || !p || p->nLength == vkd::kUndefinedLength || !(p->nLength & 1)) continue;
      // A value that does not lie inside its file is skipped and keeps its odd length.
      if (!SegmentsInFiles(p)) continue;
      const V_UINT32 nLength = p->nLength;
      const V_UINT16 nVR = p->nVR;
      bool bDone = false;
      if (vkd::GetVRClass(nVR) == vkd::VRClass::Binary) {
        // The binary setters store count × unit bytes of the values read: the bytes of the
        // whole units, and a pad byte after a value of unit 1. Done in place, which gives
        // the same bytes without reading a value that may be large.
        const V_UINT32 nUnit = std::max<V_UINT32>(1, vkd::GetVRUnitSize(nVR));
        if (nUnit == 1) {
          const V_UINT8 nPad = nVR == vkd::VRCode("OB") || nVR == vkd::VRCode("UI") ? 0x00 : 0x20;
          bDone = InsertFileBinaryValue(p, &nPad, nLength, 1) && !(p->nLength & 1);
        } else {
          bDone = DeleteFileBinaryValue(p, nLength - nLength % nUnit, nLength % nUnit);
        }
        if (bDone) FreeValue(p);
      } else {
        const V_UINT32 nCount = GetCountValue(p);
        if (VerifyVR(p, VALUE_KIND_STRING))
          bDone = RestoreStrings(*this, p, nCount, &bMemory);
        else if (VerifyVR(p, VALUE_KIND_LONG))  // IS
          bDone = Restore<V_UINT32>(*this, p, nCount, &VDicomDS::GetLongValue, &VDicomDS::SetLongValue, &bMemory);
        else if (VerifyVR(p, VALUE_KIND_DOUBLE))  // DS
          bDone = Restore<double>(*this, p, nCount, &VDicomDS::GetDoubleValue, &VDicomDS::SetDoubleValue, &bMemory);
        else if (VerifyVR(p, VALUE_KIND_AGE))
          bDone = Restore<VALUEAGE>(*this, p, nCount, &VDicomDS::GetAgeValue, &VDicomDS::SetAgeValue, &bMemory);
        else if (VerifyVR(p, VALUE_KIND_DATE))
          bDone = Restore<VALUEDATE>(*this, p, nCount, &VDicomDS::GetDateValue, &VDicomDS::SetDateValue, &bMemory);
        else if (VerifyVR(p, VALUE_KIND_TIME))
          bDone = Restore<VALUETIME>(*this, p, nCount, &VDicomDS::GetTimeValue, &VDicomDS::SetTimeValue, &bMemory);
        else if (VerifyVR(p, VALUE_KIND_DATETIME))
          bDone = Restore<VALUEDATETIME>(*this, p, nCount, &VDicomDS::GetDateTimeValue, &VDicomDS::SetDateTimeValue,
                                         &bMemory);
        if (!bDone && !bMemory) {
          // No typed setter can take the value (a date range, text that does not parse):
          // the text gets its pad byte, as the store pads any odd text.
          const V_UINT8 nPad = nVR == vkd::VRCode("UI") ? 0x00 : 0x20;
          if (InsertFileBinaryValue(p, &nPad, nLength, 1)) FreeValue(p);
        }
      }
      if (bMemory) break;
    }
  } catch (const std::bad_alloc&) {
    bMemory = true;
  }
  if (!bMemory) {
    s->nOdd = 0;
    return DICOM_SUCCESS;
  }
  // Out of memory: the records from the one that failed stay for a later call.
  memmove(s->odd, s->odd + i, sizeof(OddRecord) * (s->nOdd - i));
  s->nOdd -= i;
  return DICOM_ERROR_MEMORY;
}
