// The class of a data set, from the IOD table, and the attributes that name it.
#define VK_SOURCE VK_SOURCE_NAME(DS)
#include "DSPrivate.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomIOD.hpp>

#include <cstring>
#include <string_view>

namespace {

// TRUE when one backslash-separated piece of the class's UID list equals uid. Empty
// pieces never match: an empty UID would otherwise name a query/retrieve level.
bool ListsUID(const V_WCHAR* pszList, std::string_view uid) {
  if (uid.empty()) return false;
  for (const V_WCHAR* p = pszList; *p;) {
    const V_WCHAR* q = p;
    while (*q && *q != u'\\') ++q;
    const size_t n = size_t(q - p);
    if (n == uid.size()) {
      size_t i = 0;
      while (i < n && p[i] == V_WCHAR(static_cast<unsigned char>(uid[i]))) ++i;
      if (i == n) return true;
    }
    p = *q ? q + 1 : q;
  }
  return false;
}

// The modality a class's data sets carry; null when it has none.
const char* ModalityOf(V_UINT32 nClass) {
  switch (nClass) {
    case 0: return "CR";
    case 1: return "CT";
    case 2: return "MR";
    case 3: case 4: return "NM";
    case 5: case 6: case 7: case 8: return "US";
    case 9: case 10: case 11: case 12: case 13: case 14: return "OT";
    case 15: case 16: return "XA";
    case 17: return "RF";
    case 18: return "RTIMAGE";
    case 19: return "RTDOSE";
    case 20: return "RTSTRUCT";
    case 21: return "RTPLAN";
    case 22: return "PT";
    case 23: case 24: return "OT";
    case 25: case 26: return "HC";
    case 27: case 28: return "DX";
    case 29: case 30: return "MG";
    case 31: case 32: return "IO";
    case 36: return "ES";
    case 37: return "GM";
    case 38: return "SM";
    case 39: return "XC";
    default: return nullptr;
  }
}

}  // namespace

// The class from (0002,0002) Media Storage SOP Class UID, else (0008,0016) SOP Class UID,
// read as 8-bit text of at most 256 characters: the first class node, in table order,
// that lists it.
BOOL VDicomDS::GetClass(V_UINT32* pClass) {
  V_UINT32 nClass = 0xFFFF;
  pDICOMELEMENT p = FindAtLevel(nullptr, 0x00020002);
  if (!p) p = FindAtLevel(nullptr, 0x00080016);
  if (!p) {
    if (pClass) *pClass = nClass;
    return FALSE;
  }
  char text[256];
  V_UINT32 n = 0;
  if (p->nLength != vkd::kUndefinedLength && p->nLength) {
    n = p->nLength < sizeof text ? p->nLength : V_UINT32(sizeof text);
    if (!GetFileBinaryValue(p, text, 0, n)) n = 0;
  }
  std::string_view uid(text, n);
  if (const size_t nul = uid.find('\0'); nul != std::string_view::npos) uid = uid.substr(0, nul);
  while (!uid.empty() && uid.back() == ' ') uid.remove_suffix(1);
  while (!uid.empty() && uid.front() == ' ') uid.remove_prefix(1);
  // Class nodes only: Insert may put other nodes at the top level.
  for (pDICOMIOD c = VDicomIOD::GetFirst(nullptr, TRUE); c; c = c->pNext) {
    if (c->nType != DICOM_IOD_TYPE_CLASS) continue;
    if (!c->pszDescription) break;
    if (ListsUID(c->pszDescription, uid)) {
      nClass = c->nCode;
      break;
    }
  }
  if (pClass) *pClass = nClass;
  return TRUE;
}

BOOL VDicomDS::SetClass(V_UINT32 nClass) {
  pDICOMIOD pClass = VDicomIOD::FindClass(nClass);
  if (!pClass || !pClass->pszDescription) return FALSE;
  char uid[256];
  size_t n = 0;
  for (const V_WCHAR* p = pClass->pszDescription; *p && *p != u'\\' && n < sizeof uid; ++p)
    uid[n++] = *p < 0x80 ? char(*p) : '?';
  if (n == 0) return TRUE;
  BOOL bOk = TRUE;
  auto store = [&](V_UINT32 nTag, const char* psz, size_t nLen) {
    pDICOMELEMENT e = FindAtLevel(nullptr, nTag);
    if (!e) e = InsertElement(nullptr, FALSE, nTag, 0, FALSE, 0xFFFFFFFF);
    if (!e || !SetBinaryValue(e, psz, V_UINT32(nLen))) bOk = FALSE;
  };
  store(0x00020002, uid, n);
  store(0x00080016, uid, n);
  if (const char* pszModality = ModalityOf(nClass)) store(0x00080060, pszModality, std::strlen(pszModality));
  store(0x00020016, "VELMKIT", 7);
  return bOk;
}
