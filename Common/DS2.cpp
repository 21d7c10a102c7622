// The C functions of a data set: each forwards to the method of the same name.
#define VK_SOURCE VK_SOURCE_NAME(DS2)
#include "Utils.hpp"

#include <VKDicom/VDicomDS.hpp>

// The returned object belongs to the caller, who gives it back through V_DicomFreeDS. The other
// functions here call through pDS with no null test, so a null result must be caught before the
// first of them.
VKDICOM_API VDicomDS* V_DicomCreateDS(const V_WCHAR* pszTempFolder) {
  try {
    return VK_NEW(VDicomDS, pszTempFolder);
  } catch (const std::bad_alloc&) {
    // Both the allocation and the constructor run inside the try, so bad_alloc from either becomes
    // null; a C caller could not catch the exception.
    return nullptr;
  }
}

// VK_DELETE pairs with the VK_NEW in V_DicomCreateDS, so only pointers from that function belong
// here.
VKDICOM_API void V_DicomFreeDS(VDicomDS* pDS) { VK_DELETE(pDS); }

VKDICOM_API void V_DicomResetDS(VDicomDS* pDS) { pDS->ResetDS(); }

// The call runs on the destination: pDstParent goes with pDS, and pSrcElement with pSrcDS.
VKDICOM_API V_UINT16 V_DicomCopyDS(VDicomDS* pDS, pDICOMELEMENT pDstParent, VDicomDS* pSrcDS,
                                   pDICOMELEMENT pSrcElement) {
  return pDS->CopyDS(pDstParent, pSrcDS, pSrcElement);
}

VKDICOM_API void V_DicomGetInfoDS(VDicomDS* pDS, V_UINT32* pClass, V_UINT16* pFlags) {
  pDS->GetInfoDS(pClass, pFlags);
}

// ConformanceDS reports through the callback passed to it, not through the one set here, although
// both have the same type.
VKDICOM_API void V_DicomSetDebugDS(VDicomDS* pDS, DICOMDEBUGCALLBACK pfnCallback, void* pUserData) {
  pDS->SetDebugDS(pfnCallback, pUserData);
}

VKDICOM_API void V_DicomGetPreamble(VDicomDS* pDS, V_UINT8* pBuffer, V_UINT16 nLength) {
  pDS->GetPreamble(pBuffer, nLength);
}

VKDICOM_API void V_DicomSetPreamble(VDicomDS* pDS, const V_UINT8* pBuffer, V_UINT16 nLength) {
  pDS->SetPreamble(pBuffer, nLength);
}

VKDICOM_API BOOL V_DicomGetKeepPixelDataIntactFlag(VDicomDS* pDS) { return pDS->GetKeepPixelDataIntactFlag(); }

VKDICOM_API void V_DicomSetKeepPixelDataIntactFlag(VDicomDS* pDS, BOOL bKeep) {
  pDS->SetKeepPixelDataIntactFlag(bKeep);
}

// ConformanceDS starts its walk here with a null element, bLevel FALSE and bVolatile TRUE.
VKDICOM_API pDICOMELEMENT V_DicomGetFirstElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile) {
  return pDS->GetFirstElement(pElement, bLevel, bVolatile);
}

VKDICOM_API pDICOMELEMENT V_DicomGetLastElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile) {
  return pDS->GetLastElement(pElement, bLevel, bVolatile);
}

// To walk on, pass the element just returned with the same flags until null comes back, as
// ConformanceDS does.
VKDICOM_API pDICOMELEMENT V_DicomGetNextElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile) {
  return pDS->GetNextElement(pElement, bLevel, bVolatile);
}

VKDICOM_API pDICOMELEMENT V_DicomGetPrevElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile) {
  return pDS->GetPrevElement(pElement, bLevel, bVolatile);
}

VKDICOM_API pDICOMELEMENT V_DicomGetChildElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bVolatile) {
  return pDS->GetChildElement(pElement, bVolatile);
}

VKDICOM_API pDICOMELEMENT V_DicomGetParentElement(VDicomDS* pDS, pDICOMELEMENT pElement) {
  return pDS->GetParentElement(pElement);
}

VKDICOM_API pDICOMELEMENT V_DicomGetRootElement(VDicomDS* pDS, pDICOMELEMENT pElement) {
  return pDS->GetRootElement(pElement);
}

VKDICOM_API V_UINT32 V_DicomGetLevelElement(VDicomDS* pDS, pDICOMELEMENT pElement) {
  return pDS->GetLevelElement(pElement);
}

VKDICOM_API pDICOMELEMENT V_DicomFindFirstElement(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nTag, BOOL bLevel) {
  return pDS->FindFirstElement(pElement, nTag, bLevel);
}

VKDICOM_API pDICOMELEMENT V_DicomFindLastElement(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nTag, BOOL bLevel) {
  return pDS->FindLastElement(pElement, nTag, bLevel);
}

// No tag is passed, so the search continues from a previous hit: ConformanceDS gets its first
// pixel data element from FindFirstElement and feeds each hit back in here.
VKDICOM_API pDICOMELEMENT V_DicomFindNextElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel) {
  return pDS->FindNextElement(pElement, bLevel);
}

VKDICOM_API pDICOMELEMENT V_DicomFindPrevElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel) {
  return pDS->FindPrevElement(pElement, bLevel);
}

// The result can be null: the insert is refused while the busy flag is set, as it is during
// ConformanceDS. SetClass shows a plain call, with a null neighbor, VR 0 and index 0xFFFFFFFF, and
// counts null as failure.
VKDICOM_API pDICOMELEMENT V_DicomInsertElement(VDicomDS* pDS, pDICOMELEMENT pNeighbor, BOOL bChild, V_UINT32 nTag,
                                               V_UINT16 nVR, BOOL bSequence, V_UINT32 nIndex) {
  return pDS->InsertElement(pNeighbor, bChild, nTag, nVR, bSequence, nIndex);
}

// Also refused while the busy flag is set, so a conformance callback cannot remove the element
// that the walk is about to step on from.
VKDICOM_API pDICOMELEMENT V_DicomDeleteElement(VDicomDS* pDS, pDICOMELEMENT pElement) {
  return pDS->DeleteElement(pElement);
}

VKDICOM_API BOOL V_DicomExistsElement(VDicomDS* pDS, pDICOMELEMENT pElement) { return pDS->ExistsElement(pElement); }

VKDICOM_API BOOL V_DicomIsVolatileElement(VDicomDS* pDS, pDICOMELEMENT pElement) {
  return pDS->IsVolatileElement(pElement);
}

VKDICOM_API BOOL V_DicomGetBinaryValue(VDicomDS* pDS, pDICOMELEMENT pElement, void* pBuffer, V_UINT32 nCount) {
  return pDS->GetBinaryValue(pElement, pBuffer, nCount);
}

// For text, nCount leaves out the terminating zero: SetClass stores "VELMKIT" with a count of 7.
VKDICOM_API BOOL V_DicomSetBinaryValue(VDicomDS* pDS, pDICOMELEMENT pElement, const void* pData, V_UINT32 nCount) {
  return pDS->SetBinaryValue(pElement, pData, nCount);
}

// The offset comes before the count and both are V_UINT32, so swapped arguments still compile.
VKDICOM_API BOOL V_DicomInsertBinaryValue(VDicomDS* pDS, pDICOMELEMENT pElement, const void* pData, V_UINT32 nOffset,
                                          V_UINT32 nCount) {
  return pDS->InsertBinaryValue(pElement, pData, nOffset, nCount);
}

VKDICOM_API void V_DicomFreeValue(VDicomDS* pDS, pDICOMELEMENT pElement) { pDS->FreeValue(pElement); }
