// The process-wide UID table and its C functions.
#include "DictUID.hpp"

#include "DictTable.hpp"

namespace vkd {
namespace {

struct UIDTraits {
  using Rec = DICOMUID;
  using Key = std::u16string_view;
  using Index = dict::HashIndex<dict::Node<DICOMUID>, UIDTraits>;

  static Key KeyOf(const Rec& r) noexcept { return Key(r.pszUID, dict::WideLength(r.pszUID)); }
  // The length sits in the top 16 bits, so equal hashes mean equal lengths (below 0xFFFF).
  static size_t Hash(Key k) noexcept {
    const uint64_t nLength = k.size() < 0xFFFF ? k.size() : 0xFFFF;
    return static_cast<size_t>((dict::HashWide(k) & 0xFFFFFFFFFFFFull) | (nLength << 48));
  }
  static bool Matches(const Rec& r, Key k) noexcept { return dict::WideEquals(r.pszUID, k); }
  // After equal hashes: both strings have k.size() units, so both may be read that far.
  static bool SameKey(const Rec& r, Key k) noexcept {
    if (k.size() >= 0xFFFF) return Matches(r, k);
    return dict::WideEqualN(r.pszUID, k.data(), k.size()) && r.pszUID[k.size()] == 0;
  }
  static void FreeStrings(Rec& r) noexcept {
    std::free(r.pszUID);
    std::free(r.pszName);
    r.pszUID = nullptr;
    r.pszName = nullptr;
  }
  static V_WCHAR*& Name(Rec& r) noexcept { return r.pszName; }
};

constinit dict::Dictionary<UIDTraits> g_uid;

bool Fill(DICOMUID& r, const V_WCHAR* pszUID, const V_WCHAR* pszName, V_UINT32 nType) noexcept {
  r.nType = nType;
  r.pszUID = dict::Dup(pszUID);
  r.pszName = r.pszUID ? dict::Dup(pszName) : nullptr;
  return r.pszName != nullptr;
}

constexpr const V_WCHAR* kTransferSyntaxUIDs[] = {
    u"1.2.840.10008.1.2",       // DICOM_TS_IMPLICIT_VR_LITTLE_ENDIAN
    u"1.2.840.10008.1.2.1",     // DICOM_TS_EXPLICIT_VR_LITTLE_ENDIAN
    u"1.2.840.10008.1.2.2",     // DICOM_TS_EXPLICIT_VR_BIG_ENDIAN
    u"1.2.840.10008.1.2.5",     // DICOM_TS_RLE_LOSSLESS
    u"1.2.840.10008.1.2.4.50",  // DICOM_TS_JPEG_BASELINE
    u"1.2.840.10008.1.2.4.51",  // DICOM_TS_JPEG_EXTENDED
    u"1.2.840.10008.1.2.4.57",  // DICOM_TS_JPEG_LOSSLESS_NH
    u"1.2.840.10008.1.2.4.70",  // DICOM_TS_JPEG_LOSSLESS_NH_FIRST_ORDER
    u"1.2.840.10008.1.2.4.90",  // DICOM_TS_JPEG2000_LOSSLESS
    u"1.2.840.10008.1.2.4.91",  // DICOM_TS_JPEG2000
};
static_assert(sizeof(kTransferSyntaxUIDs) / sizeof(kTransferSyntaxUIDs[0]) == DICOM_TS_JPEG2000 + 1);

}  // namespace

const V_WCHAR* TransferSyntaxUID(V_UINT32 nTransferSyntax) noexcept {
  if (nTransferSyntax > DICOM_TS_JPEG2000) return nullptr;
  return kTransferSyntaxUIDs[nTransferSyntax];
}

pDICOMUID dict::FindUIDWalk(const V_WCHAR* pszUID) noexcept {
  return pszUID ? g_uid.Walk(std::u16string_view(pszUID, dict::WideLength(pszUID))) : nullptr;
}

}  // namespace vkd

using vkd::g_uid;

pDICOMUID VDicomUID::GetFirst() { return g_uid.First(); }
pDICOMUID VDicomUID::GetLast() { return g_uid.Last(); }
pDICOMUID VDicomUID::GetNext(pDICOMUID pUID) { return g_uid.Next(pUID); }
pDICOMUID VDicomUID::GetPrev(pDICOMUID pUID) { return g_uid.Prev(pUID); }
V_UINT32 VDicomUID::GetCount() { return g_uid.Count(); }
BOOL VDicomUID::Exists(pDICOMUID pUID) { return g_uid.Exists(pUID); }
pDICOMUID VDicomUID::FindIndex(V_UINT32 nIndex) { return g_uid.FindIndex(nIndex); }

pDICOMUID VDicomUID::Find(const V_WCHAR* pszUID) {
  return pszUID ? g_uid.Find(std::u16string_view(pszUID, vkd::dict::WideLength(pszUID))) : nullptr;
}

pDICOMUID VDicomUID::Insert(const V_WCHAR* pszUID, const V_WCHAR* pszName, V_UINT32 nType) {
  if (!pszUID || !pszName) return nullptr;
  return g_uid.Insert([&](DICOMUID& r) { return vkd::Fill(r, pszUID, pszName, nType); });
}

pDICOMUID VDicomUID::Delete(pDICOMUID pUID) { return g_uid.Delete(pUID); }
BOOL VDicomUID::SetName(pDICOMUID pUID, const V_WCHAR* pszName) { return g_uid.SetName(pUID, pszName); }
void VDicomUID::Reset() { g_uid.Reset(); }

BOOL VDicomUID::Default() {
  return g_uid.Default(vkd::dict::kDefaultUIDRows, vkd::dict::kDefaultUIDRowCount,
                       [](DICOMUID& r, const vkd::UIDRow& row) {
                         return vkd::Fill(r, row.pszUID, row.pszName, row.nType);
                       });
}

// ------------------------------------------------------------------ C interface

pDICOMUID V_DicomGetFirstUID(void) { return VDicomUID::GetFirst(); }
pDICOMUID V_DicomGetLastUID(void) { return VDicomUID::GetLast(); }
pDICOMUID V_DicomGetNextUID(pDICOMUID pUID) { return VDicomUID::GetNext(pUID); }
pDICOMUID V_DicomGetPrevUID(pDICOMUID pUID) { return VDicomUID::GetPrev(pUID); }
V_UINT32 V_DicomGetCountUID(void) { return VDicomUID::GetCount(); }
BOOL V_DicomExistsUID(pDICOMUID pUID) { return VDicomUID::Exists(pUID); }
pDICOMUID V_DicomFindIndexUID(V_UINT32 nIndex) { return VDicomUID::FindIndex(nIndex); }
pDICOMUID V_DicomFindUID(const V_WCHAR* pszUID) { return VDicomUID::Find(pszUID); }
pDICOMUID V_DicomInsertUID(const V_WCHAR* pszUID, const V_WCHAR* pszName, V_UINT32 nType) {
  return VDicomUID::Insert(pszUID, pszName, nType);
}
pDICOMUID V_DicomDeleteUID(pDICOMUID pUID) { return VDicomUID::Delete(pUID); }
BOOL V_DicomSetNameUID(pDICOMUID pUID, const V_WCHAR* pszName) { return VDicomUID::SetName(pUID, pszName); }
void V_DicomResetUID(void) { VDicomUID::Reset(); }
BOOL V_DicomDefaultUID(void) { return VDicomUID::Default(); }
