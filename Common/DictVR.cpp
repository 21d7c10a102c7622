// The process-wide VR table and its C functions.
#include "DictVR.hpp"

#include "DictTable.hpp"

namespace vkd {
namespace {

struct VRTraits {
  using Rec = DICOMVR;
  using Key = V_UINT16;
  using Index = dict::LetterPairIndex<dict::Node<DICOMVR>, VRTraits>;

  static Key KeyOf(const Rec& r) noexcept { return r.nCode; }
  static bool Matches(const Rec& r, Key nCode) noexcept { return r.nCode == nCode; }
  static void FreeStrings(Rec& r) noexcept {
    std::free(r.pszName);
    r.pszName = nullptr;
  }
  static V_WCHAR*& Name(Rec& r) noexcept { return r.pszName; }
};

constinit dict::Dictionary<VRTraits> g_vr;

bool Fill(DICOMVR& r, V_UINT16 nCode, const V_WCHAR* pszName, V_UINT32 nMaxLength, V_UINT16 nFlags,
          V_UINT16 nUnitSize) noexcept {
  r.nCode = nCode;
  r.nMaxLength = nMaxLength;
  r.nFlags = nFlags;
  r.nUnitSize = nUnitSize;
  r.pszName = dict::Dup(pszName);
  return r.pszName != nullptr;
}

}  // namespace

VRInfo GetVRInfo(V_UINT16 nCode) noexcept {
  const DICOMVR* r = g_vr.Find(nCode);
  if (!r) return {VR_FLAG_BINARY, 1};
  return {r->nFlags, r->nUnitSize ? r->nUnitSize : V_UINT16{1}};
}

V_UINT16 GetVRUnitSize(V_UINT16 nCode) noexcept { return GetVRInfo(nCode).nUnitSize; }

VRClass GetVRClass(V_UINT16 nCode) noexcept {
  const V_UINT16 nFlags = GetVRInfo(nCode).nFlags;
  if (nFlags & VR_FLAG_BINARY) return VRClass::Binary;
  if (nFlags & VR_FLAG_TEXT) return VRClass::Text;
  return VRClass::String;
}

pDICOMVR dict::FindVRWalk(V_UINT16 nCode) noexcept { return g_vr.Walk(nCode); }

}  // namespace vkd

using vkd::g_vr;

pDICOMVR VDicomVR::GetFirst() { return g_vr.First(); }
pDICOMVR VDicomVR::GetLast() { return g_vr.Last(); }
pDICOMVR VDicomVR::GetNext(pDICOMVR pVR) { return g_vr.Next(pVR); }
pDICOMVR VDicomVR::GetPrev(pDICOMVR pVR) { return g_vr.Prev(pVR); }
V_UINT32 VDicomVR::GetCount() { return g_vr.Count(); }
BOOL VDicomVR::Exists(pDICOMVR pVR) { return g_vr.Exists(pVR); }
pDICOMVR VDicomVR::FindIndex(V_UINT32 nIndex) { return g_vr.FindIndex(nIndex); }
pDICOMVR VDicomVR::Find(V_UINT16 nCode) { return g_vr.Find(nCode); }

pDICOMVR VDicomVR::Insert(V_UINT16 nCode, const V_WCHAR* pszName, V_UINT32 nMaxLength, V_UINT16 nFlags,
                          V_UINT16 nUnitSize) {
  if (!pszName) return nullptr;
  return g_vr.Insert([&](DICOMVR& r) { return vkd::Fill(r, nCode, pszName, nMaxLength, nFlags, nUnitSize); });
}

pDICOMVR VDicomVR::Delete(pDICOMVR pVR) { return g_vr.Delete(pVR); }
BOOL VDicomVR::SetName(pDICOMVR pVR, const V_WCHAR* pszName) { return g_vr.SetName(pVR, pszName); }
void VDicomVR::Reset() { g_vr.Reset(); }

BOOL VDicomVR::Default() {
  return g_vr.Default(vkd::dict::kDefaultVRRows, vkd::dict::kDefaultVRRowCount,
                      [](DICOMVR& r, const vkd::VRRow& row) {
                        return vkd::Fill(r, row.nCode, row.pszName, row.nMaxLength, row.nFlags, row.nUnitSize);
                      });
}

// ------------------------------------------------------------------ C interface

pDICOMVR V_DicomGetFirstVR(void) { return VDicomVR::GetFirst(); }
pDICOMVR V_DicomGetLastVR(void) { return VDicomVR::GetLast(); }
pDICOMVR V_DicomGetNextVR(pDICOMVR pVR) { return VDicomVR::GetNext(pVR); }
pDICOMVR V_DicomGetPrevVR(pDICOMVR pVR) { return VDicomVR::GetPrev(pVR); }
V_UINT32 V_DicomGetCountVR(void) { return VDicomVR::GetCount(); }
BOOL V_DicomExistsVR(pDICOMVR pVR) { return VDicomVR::Exists(pVR); }
pDICOMVR V_DicomFindIndexVR(V_UINT32 nIndex) { return VDicomVR::FindIndex(nIndex); }
pDICOMVR V_DicomFindVR(V_UINT16 nCode) { return VDicomVR::Find(nCode); }
pDICOMVR V_DicomInsertVR(V_UINT16 nCode, const V_WCHAR* pszName, V_UINT32 nMaxLength, V_UINT16 nFlags,
                         V_UINT16 nUnitSize) {
  return VDicomVR::Insert(nCode, pszName, nMaxLength, nFlags, nUnitSize);
}
pDICOMVR V_DicomDeleteVR(pDICOMVR pVR) { return VDicomVR::Delete(pVR); }
BOOL V_DicomSetNameVR(pDICOMVR pVR, const V_WCHAR* pszName) { return VDicomVR::SetName(pVR, pszName); }
void V_DicomResetVR(void) { VDicomVR::Reset(); }
BOOL V_DicomDefaultVR(void) { return VDicomVR::Default(); }
