// The C functions of a data set's life.
#define VK_SOURCE VK_SOURCE_NAME(DS2)
#include "Utils.hpp"

#include <VKDicom/VDicomDS.hpp>

VKDICOM_API VDicomDS* V_DicomCreateDS(const V_WCHAR* pszTempFolder) {
  try {
    return VK_NEW(VDicomDS, pszTempFolder);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VKDICOM_API void V_DicomFreeDS(VDicomDS* pDS) { VK_DELETE(pDS); }
