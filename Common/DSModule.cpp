// Initialising a data set for a class, and the modules of a data set, from the IOD table.
#define VK_SOURCE VK_SOURCE_NAME(DS)
#include "DSKeys.hpp"
#include "DSPrivate.hpp"
#include "DictIOD.hpp"
#include "DictVR.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomIOD.hpp>

#include <cstring>
#include <new>

namespace {

constexpr V_UINT32 kBasicDirectory = 71;
constexpr V_UINT16 kVR_SQ = vkd::VRCode("SQ");

// Usage codes that count as required where the library filters.
bool Required(const DICOMIOD* p) {
  return p->nUsage == DICOM_IOD_USAGE_KEY_UNIQUE || p->nUsage == DICOM_IOD_USAGE_TYPE_1 ||
         p->nUsage == DICOM_IOD_USAGE_TYPE_2;
}

bool RepeatingGroup(V_UINT32 nGroup) {
  return (nGroup >= 0x5000 && nGroup <= 0x5FFF) || (nGroup >= 0x6000 && nGroup <= 0x7FFF) || nGroup >= 0xD000;
}

bool IsBasicDirectoryModule(V_UINT32 nModule) {
  return vkd::dict::UnderClassIOD(vkd::dict::FindFirstModuleIOD(nModule), kBasicDirectory);
}

}  // namespace

namespace vkd {

// Attribute nodes below p that pass the filter, counted through nested module nodes;
// stops at the first.
bool HasFilteredAttributes(const DICOMIOD* p, BOOL bAll) {
  for (const DICOMIOD* c = p->pChild; c; c = c->pNext) {
    if (!bAll && !Required(c)) continue;
    if (c->nType == DICOM_IOD_TYPE_ELEMENT) return true;
    if (c->nType == DICOM_IOD_TYPE_MODULE && HasFilteredAttributes(c, bAll)) return true;
  }
  return false;
}

bool RequiredUsage(const DICOMIOD* p) { return Required(p); }

}  // namespace vkd

pDICOMMODULE VDicomDS::ModuleBuffer() {
  if (!m_pModule) {
    m_pModule = static_cast<pDICOMMODULE>(VK_ALLOC(sizeof(DICOMMODULE)));
    if (m_pModule) std::memset(m_pModule, 0, sizeof(DICOMMODULE));
  }
  return m_pModule;
}

// Fills pParent (the top level when null) from the children of pModule: existing elements
// are used as they are, one item goes into a new or empty sequence. FALSE when an
// insertion failed.
BOOL VDicomDS::FillModule(pDICOMELEMENT pParent, pDICOMIOD pModule, BOOL bAll) {
  BOOL bOk = TRUE;
  for (pDICOMIOD n = pModule->pChild; n; n = n->pNext) {
    if (!bAll && !Required(n)) continue;
    if (n->nType == DICOM_IOD_TYPE_MODULE) {
      if (n->pChild && !FillModule(pParent, n, bAll)) bOk = FALSE;
      continue;
    }
    if (n->nType != DICOM_IOD_TYPE_ELEMENT) continue;
    pDICOMELEMENT e = FindAtLevel(pParent, n->nCode);
    if (!e) {
      const V_UINT16 nVR = GetDefaultVR(pParent, n->nCode, TRUE);
      e = InsertElement(pParent, TRUE, n->nCode, nVR, nVR == kVR_SQ ? TRUE : FALSE, 0xFFFFFFFF);
      if (!e) {
        // A tag the data set refuses (a group length, say) is no memory failure.
        if ((n->nCode & 0xFFFF) != 0) bOk = FALSE;
        continue;
      }
    }
    if (!e->pChild && e->nLength == vkd::kUndefinedLength && vkd::HasFilteredAttributes(n, bAll)) {
      pDICOMELEMENT item = InsertElement(e, TRUE, vkd::kItemTag, 0, TRUE, 0xFFFFFFFF);
      if (!item) {
        bOk = FALSE;
        continue;
      }
      if (!FillModule(item, n, bAll)) bOk = FALSE;
    }
  }
  return bOk;
}

void VDicomDS::InitEmpty(V_UINT16 nFlags) {
  ResetDS();
  V_UINT16 f = V_UINT16(m_nFlags & ~(DS_GROUP_LENGTHS | DS_LENGTH_EXPLICIT));
  for (V_UINT16 nGroup : {V_UINT16(0x0003), V_UINT16(0x000C), V_UINT16(0x0030)})
    if (nFlags & nGroup) f = V_UINT16((f & ~nGroup) | (nFlags & nGroup));
  f = V_UINT16(f | (nFlags & (DS_KEEP_PIXEL_DATA_INTACT | DS_REQUIRED_ELEMENTS_ONLY)));
  m_nFlags = f;
}

V_UINT16 VDicomDS::InitDS(V_UINT32 nClass, V_UINT16 nFlags) {
  InitEmpty(nFlags);
  const BOOL bAll = (m_nFlags & DS_REQUIRED_ELEMENTS_ONLY) ? FALSE : TRUE;

  pDICOMIOD pClass = VDicomIOD::FindClass(nClass);
  if (!pClass) return DICOM_SUCCESS;
  BOOL bOk = TRUE;
  if (!SetClass(nClass) && pClass->pszDescription && pClass->pszDescription[0]) bOk = FALSE;
  if (nClass == kBasicDirectory) {
    for (pDICOMIOD m = pClass->pChild; m; m = m->pNext)
      if (m->nType == DICOM_IOD_TYPE_MODULE && !InsertModuleKey(nullptr, m, FALSE)) bOk = FALSE;
  } else if (pClass->pChild && pClass->pChild->nType == DICOM_IOD_TYPE_MODULE) {
    for (pDICOMIOD m = pClass->pChild; m; m = m->pNext) {
      if (m->nType != DICOM_IOD_TYPE_MODULE || (!bAll && !Required(m))) continue;
      if (!FillModule(nullptr, m, bAll)) bOk = FALSE;
    }
  } else {
    // The query/retrieve levels: attributes directly below the class.
    if (!FillModule(nullptr, pClass, bAll)) bOk = FALSE;
  }
  return bOk ? DICOM_SUCCESS : DICOM_ERROR_MEMORY;
}

// Records into the data set's buffer the elements of the module node that the top level
// holds, in table order, without volatile ones, at most 1000. Null when none was found.
pDICOMMODULE VDicomDS::CollectModule(pDICOMIOD pModule, V_UINT32 nModule) {
  pDICOMMODULE pBuf = ModuleBuffer();
  if (!pBuf) return nullptr;
  pBuf->nModule = nModule;
  pBuf->nCount = 0;
  if (!pModule) return nullptr;
  pDICOMIOD pFirst = nullptr;
  for (pDICOMIOD n = pModule->pChild; n && !pFirst; n = n->pNext)
    if (n->nType == DICOM_IOD_TYPE_ELEMENT) pFirst = n;
  if (!pFirst) return nullptr;
  auto add = [&](V_UINT32 nTag) {
    if (pBuf->nCount >= DICOM_MODULE_MAX_ELEMENTS) return;
    pDICOMELEMENT e = FindAtLevel(nullptr, nTag);
    if (e && !IsVolatileElement(e)) pBuf->pElement[pBuf->nCount++] = e;
  };
  const V_UINT32 nGroup = pFirst->nCode >> 16;
  if (RepeatingGroup(nGroup)) {
    // Sixteen groups, each searched for every attribute, and never past group FFFF.
    for (V_UINT32 nOffset = 0; nOffset <= 0x1E; nOffset += 2) {
      for (pDICOMIOD n = pModule->pChild; n; n = n->pNext) {
        if (n->nType != DICOM_IOD_TYPE_ELEMENT) continue;
        const V_UINT32 g = (n->nCode >> 16) + nOffset;
        if (g > 0xFFFF) continue;
        add((g << 16) | (n->nCode & 0xFFFF));
      }
    }
  } else {
    for (pDICOMIOD n = pModule->pChild; n; n = n->pNext)
      if (n->nType == DICOM_IOD_TYPE_ELEMENT) add(n->nCode);
  }
  return pBuf->nCount ? pBuf : nullptr;
}

pDICOMMODULE VDicomDS::FindModule(V_UINT32 nModule) {
  V_UINT32 nClass = 0xFFFF;
  GetClass(&nClass);
  if (nClass == kBasicDirectory) return nullptr;
  pDICOMIOD pModule = VDicomIOD::FindModule(nClass, nModule);
  if (!pModule) return nullptr;
  return CollectModule(pModule, nModule);
}

pDICOMMODULE VDicomDS::FindIndexModule(V_UINT32 nIndex) {
  V_UINT32 nClass = 0xFFFF;
  GetClass(&nClass);
  if (nClass == kBasicDirectory) return nullptr;
  pDICOMIOD pClass = VDicomIOD::FindClass(nClass);
  if (!pClass) return nullptr;
  for (pDICOMIOD m = pClass->pChild; m; m = m->pNext) {
    if (m->nType != DICOM_IOD_TYPE_MODULE) continue;
    pDICOMMODULE p = FindModule(m->nCode);
    if (!p) continue;
    if (nIndex == 0) return p;
    --nIndex;
  }
  return nullptr;
}

V_UINT32 VDicomDS::GetCountModule() {
  V_UINT32 nClass = 0xFFFF;
  GetClass(&nClass);
  if (nClass == kBasicDirectory) return 0;
  pDICOMIOD pClass = VDicomIOD::FindClass(nClass);
  if (!pClass) return 0;
  V_UINT32 n = 0;
  for (pDICOMIOD m = pClass->pChild; m; m = m->pNext)
    if (m->nType == DICOM_IOD_TYPE_MODULE && FindModule(m->nCode)) ++n;
  return n;
}

pDICOMMODULE VDicomDS::InsertModule(V_UINT32 nModule, BOOL bAll) {
  if (IsBasicDirectoryModule(nModule)) return nullptr;
  V_UINT32 nClass = 0xFFFF;
  GetClass(&nClass);
  pDICOMIOD pModule = VDicomIOD::FindModule(nClass, nModule);
  if (!pModule) pModule = vkd::dict::FindFirstModuleIOD(nModule);
  if (!pModule) return nullptr;
  // A module that stands inside a sequence attribute only fits into an item of it.
  if (pModule->pParent && pModule->pParent->nType == DICOM_IOD_TYPE_ELEMENT) return nullptr;
  FillModule(nullptr, pModule, bAll);
  // The elements of the node inserted from, also when the class lacks the module.
  return CollectModule(pModule, nModule);
}

void VDicomDS::DeleteModule(V_UINT32 nModule) {
  if (IsBasicDirectoryModule(nModule)) return;
  pDICOMMODULE p = FindModule(nModule);
  if (!p) return;
  for (V_UINT32 i = 0; i < p->nCount; ++i) DeleteElement(p->pElement[i]);
  // The pointers are dangling now: nobody may read them again.
  std::memset(p->pElement, 0, sizeof(pDICOMELEMENT) * p->nCount);
  p->nCount = 0;
}

void VDicomDS::FreeModulesAndKeys() {
  VK_FREE(m_pModule);
  m_pModule = nullptr;
  vkd::FreeKeyIndex(m_pKeys);
  m_pKeys = nullptr;
  VK_FREE(m_pKeyText);
  m_pKeyText = nullptr;
}

// ------------------------------------------------------------------ C interface

VKDICOM_API V_UINT16 V_DicomInitDS(VDicomDS* pDS, V_UINT32 nClass, V_UINT16 nFlags) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  try {
    return pDS->InitDS(nClass, nFlags);
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}
VKDICOM_API pDICOMMODULE V_DicomFindModule(VDicomDS* pDS, V_UINT32 nModule) {
  return pDS ? pDS->FindModule(nModule) : nullptr;
}
VKDICOM_API pDICOMMODULE V_DicomFindIndexModule(VDicomDS* pDS, V_UINT32 nIndex) {
  return pDS ? pDS->FindIndexModule(nIndex) : nullptr;
}
VKDICOM_API V_UINT32 V_DicomGetCountModule(VDicomDS* pDS) { return pDS ? pDS->GetCountModule() : 0; }
VKDICOM_API pDICOMMODULE V_DicomInsertModule(VDicomDS* pDS, V_UINT32 nModule, BOOL bAll) {
  if (!pDS) return nullptr;
  try {
    return pDS->InsertModule(nModule, bAll);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
VKDICOM_API void V_DicomDeleteModule(VDicomDS* pDS, V_UINT32 nModule) {
  if (pDS) pDS->DeleteModule(nModule);
}
