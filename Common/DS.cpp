// VDicomDS: construction and destruction.
#define VK_SOURCE VK_SOURCE_NAME(DS)
#include "Utils.hpp"

#include <VKDicom/VDicomDS.hpp>

VDicomDS::VDicomDS(const V_WCHAR* pszTempFolder) : m_pszTempFolder(nullptr) {
  if (pszTempFolder) {
    m_pszTempFolder = VK_WDUP(pszTempFolder);
    if (!m_pszTempFolder) throw std::bad_alloc();
  }
  try {
    vkd::AcquireSharedSiblings();
  } catch (...) {
    VK_FREE(m_pszTempFolder);
    throw;
  }
}

VDicomDS::~VDicomDS() {
  vkd::ReleaseSharedSiblings();
  VK_FREE(m_pszTempFolder);
}
