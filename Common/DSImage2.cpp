// The C functions of the image services: each forwards to the method of the same name.
#define VK_SOURCE VK_SOURCE_NAME(DSImage)
#include "Utils.hpp"

#include <VKDicom/VDicomDS.hpp>

// The null test stands before the try because a method call on a null pointer is undefined and
// would not arrive as an exception.
VKDICOM_API V_UINT16 V_DicomGetInfoImage(VDicomDS* pDS, pDICOMELEMENT pElement, pDICOMIMAGE pImage, V_UINT32 nFrame) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  try {
    return pDS->GetInfoImage(pElement, pImage, nFrame);
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

// The result has no room for an error code, so 0 also stands for a null data set and for memory
// running out.
VKDICOM_API V_UINT32 V_DicomGetCountImage(VDicomDS* pDS, pDICOMELEMENT pElement) {
  if (!pDS) return 0;
  try {
    return pDS->GetCountImage(pElement);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// The result is a signed 32-bit value, passed on unchanged; ConvertRows, for one, can return the
// callback's own code instead of a DICOM code.
VKDICOM_API V_INT32 V_DicomGetImage(VDicomDS* pDS, pDICOMELEMENT pElement, pBITMAPHANDLE pBitmap, V_UINT32 nStructSize,
                                    V_UINT32 nFrame, V_INT32 nBitsPerPixel, V_INT32 nOrder, V_UINT32 nFlags,
                                    pKRNFILEREADCALLBACK pfnCallback, void* pUserData) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  return pDS->GetImage(pElement, pBitmap, nStructSize, nFrame, nBitsPerPixel, nOrder, nFlags, pfnCallback, pUserData);
}

VKDICOM_API V_INT32 V_DicomGetImageList(VDicomDS* pDS, pDICOMELEMENT pElement, HBITMAPLIST hList, V_UINT32 nFirst,
                                        V_UINT32 nCount, V_INT32 nBitsPerPixel, V_INT32 nOrder, V_UINT32 nFlags) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  try {
    return pDS->GetImageList(pElement, hList, nFirst, nCount, nBitsPerPixel, nOrder, nFlags);
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

// The status is the return value and the size goes through pnSize. With a null pDS nothing is
// written there, so test the status before reading the size.
VKDICOM_API V_UINT16 V_DicomGetFrameBinaryData(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nFrame, void* pBuffer,
                                               V_UINT32* pnSize) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  try {
    return pDS->GetFrameBinaryData(pElement, nFrame, pBuffer, pnSize);
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}
