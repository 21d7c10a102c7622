// The conformance walk: which elements the dictionaries do not back (class, tag, VR,
// value multiplicity) and which pixel data cannot be described.
//
// The walk never changes the tree (the busy flag makes InsertElement and DeleteElement
// refuse, so a callback cannot either) and leaves every cache as it found it: a value it
// had to parse to count is released again, a value parsed before stays, so pointers that
// the application holds from a getter keep working.
#define VK_SOURCE VK_SOURCE_NAME(DSConformance)
#include "DSConformance.hpp"
#include "DSPrivate.hpp"
#include "DSReadImage.hpp"
#include "DictVR.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomTag.hpp>
#include <VKDicom/VDicomVR.hpp>

#include <algorithm>
#include <new>

namespace {

using vkd::VRCode;

constexpr V_UINT32 kNotParsed = 0xFFFFFFFFu;

// VRs whose value is one value whatever its length.
bool CountsAsOne(V_UINT16 nVR) {
  switch (nVR) {
    case VRCode("OB"): case VRCode("OF"): case VRCode("OW"): case VRCode("UT"): case VRCode("UN"):
    case VRCode("OD"): case VRCode("OL"): case VRCode("OV"): case VRCode("UR"):
      return true;
    default:
      return false;
  }
}

// Restores the busy flag as it was, however the walk ends.
class BusyScope {
public:
  explicit BusyScope(VDicomDS* pDS) : m_pDS(pDS), m_bWas(pDS->IsBusy()) { pDS->SetBusy(TRUE); }
  ~BusyScope() { m_pDS->SetBusy(m_bWas); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

private:
  VDicomDS* m_pDS;
  BOOL m_bWas;
};

}  // namespace

namespace vkd {

// The number of values of pElement as the typed layer counts them, leaving its caches as
// they were. Binary values are counted from their length (what parsing would give)
// when they lie inside their files, so that a large array is not read just to be counted.
V_UINT32 ConformanceCount(VDicomDS* pDS, pDICOMELEMENT p) {
  if (CountsAsOne(p->nVR)) return 1;
  if (p->nValueCount != kNotParsed) return p->nValueCount;
  if (GetVRClass(p->nVR) == VRClass::Binary && pDS->SegmentsInFiles(p)) {
    const V_UINT32 nUnit = std::max<V_UINT32>(1, GetVRUnitSize(p->nVR));
    return p->nLength / nUnit;
  }
  const V_UINT32 nCount = pDS->GetCountValue(p);
  if (p->nValueCount != kNotParsed) {
    // Only the cache this call built goes; a wide copy handed out earlier stays.
    V_WCHAR* pWide = p->pWideCache;
    p->pWideCache = nullptr;
    ReleaseCaches(p);
    p->pWideCache = pWide;
  }
  return nCount;
}

}  // namespace vkd

BOOL VDicomDS::ConformanceDS(DICOMDEBUGCALLBACK pfnCallback, void* pUserData) {
  BusyScope busy(this);
  BOOL bResult = TRUE;
  try {
    // A flagged element: FALSE from now on; TRUE when the walk goes on. Without a
    // callback nothing more can be learnt, so the walk ends at once.
    auto report = [&](pDICOMELEMENT p, V_UINT16 nFlags) -> bool {
      bResult = FALSE;
      return pfnCallback && pfnCallback(p, nFlags, pUserData) != 0;
    };

    bool bFirst = true;
    for (pDICOMELEMENT p = GetFirstElement(nullptr, FALSE, TRUE); p; p = GetNextElement(p, FALSE, TRUE)) {
      V_UINT16 nFlags = 0;
      if (bFirst) {
        bFirst = false;
        V_UINT32 nClass = 0xFFFF;
        GetClass(&nClass);
        if (nClass == 0xFFFF) nFlags |= CONFORMANCE_UNKNOWN_CLASS;
      }
      const pDICOMTAG pTag = VDicomTag::Find(p->nTag);
      if (!pTag) nFlags |= CONFORMANCE_UNKNOWN_TAG;
      if (!VDicomVR::Find(p->nVR)) nFlags |= CONFORMANCE_UNKNOWN_VR;
      if (p->nVR != GetDefaultVR(p, p->nTag, FALSE)) nFlags |= CONFORMANCE_WRONG_VR;
      if (pTag && p->nTag != vkd::kItemTag && p->nLength != vkd::kUndefinedLength) {
        const V_UINT32 nCount = vkd::ConformanceCount(this, p);
        if (nCount < pTag->nMinVM) nFlags |= CONFORMANCE_MIN_VM;
        if (nCount > pTag->nMaxVM) nFlags |= CONFORMANCE_MAX_VM;
        // A row may carry a divider of 0 (VDicomTag::Insert takes it): no test then.
        if (pTag->nDivideVM && nCount % pTag->nDivideVM) nFlags |= CONFORMANCE_DIVIDE_VM;
      }
      if (nFlags && !report(p, nFlags)) return FALSE;
    }

    for (pDICOMELEMENT p = FindFirstElement(nullptr, vkd::kPixelDataTag, FALSE); p; p = FindNextElement(p, FALSE)) {
      // At least one frame: pixel data that cannot be described at all has no frame count.
      const V_UINT32 nFrames = std::max<V_UINT32>(1, vkd::ImageFrameCount(this, p));
      for (V_UINT32 i = 0; i < nFrames; ++i) {
        if (vkd::DescribeImageFrame(this, p, i) != DICOM_SUCCESS) {
          // One report per element, as for the flags of the first pass.
          if (!report(p, CONFORMANCE_IMAGE)) return FALSE;
          break;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  return bResult;
}

VKDICOM_API BOOL V_DicomConformanceDS(VDicomDS* pDS, DICOMDEBUGCALLBACK pfnCallback, void* pUserData) {
  if (!pDS) return FALSE;
  return pDS->ConformanceDS(pfnCallback, pUserData);
}
