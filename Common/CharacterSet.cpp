// STAND-IN (issue #7): one conversion for every VR — ASCII below 0x80, the fall-back
// code page above it, strictly both ways — and no list of active character sets.
#define VK_SOURCE VK_SOURCE_NAME(DS)
#include "CharacterSet.hpp"

#include "DictVR.hpp"
#include "Utils.hpp"

namespace {

// Decodes with the fall-back code page; on failure out holds what converted before it.
BOOL DecodeFallback(const char* pText, size_t nLength, std::u16string& out) {
  out.clear();
  size_t i = 0;
  while (i < nLength && static_cast<unsigned char>(pText[i]) < 0x80) out.push_back(static_cast<char16_t>(pText[i++]));
  if (i == nLength) return TRUE;
  std::u16string rest;
  const vkd::CodePageResult r = vkd::CodePageToUtf16(vkd::FallbackCodePage(), pText + i, nLength - i, rest);
  if (!r.ok()) return FALSE;
  out += rest;
  return TRUE;
}

}  // namespace

namespace vkd {

V_UINT16 CharacterSetOfSetterNumber(V_UINT16 nNumber) {
  if (nNumber >= 1 && nNumber <= 11) return nNumber;
  if (nNumber >= 12 && nNumber <= 14) return static_cast<V_UINT16>(nNumber + 14);
  return 0;
}

V_UINT16 CheckSetterCharacterSet(VDicomDS*, V_UINT16 nSetId) {
  return nSetId == 0 ? DICOM_SUCCESS : DICOM_ERROR_CHARSET;
}

BOOL EncodeStringValue(VDicomDS*, V_UINT16 nSetId, const V_WCHAR* pText, size_t nUnits, std::string& out) {
  out.clear();
  if (nSetId != 0) return FALSE;
  size_t i = 0;
  while (i < nUnits && pText[i] < 0x80) out.push_back(static_cast<char>(pText[i++]));
  if (i == nUnits) return TRUE;
  std::string rest;
  if (!Utf16ToCodePage(FallbackCodePage(), pText + i, nUnits - i, rest).ok()) return FALSE;
  out += rest;
  return TRUE;
}

BOOL DecodeUnaffectedText(const char* pText, size_t nLength, std::u16string& out) {
  return DecodeFallback(pText, nLength, out);
}

}  // namespace vkd

V_UINT16 VDicomDS::UpdateSpecificCharacterSet() { return DICOM_SUCCESS; }

V_UINT16 VDicomDS::RefreshCharacterSet() { return DICOM_SUCCESS; }

BOOL VDicomDS::IsElementAffectedByCharacterSet(pDICOMELEMENT pElement) {
  if (!pElement) return FALSE;
  switch (pElement->nVR) {
    case vkd::VRCode("SH"): case vkd::VRCode("LO"): case vkd::VRCode("ST"):
    case vkd::VRCode("LT"): case vkd::VRCode("PN"): case vkd::VRCode("UT"): return TRUE;
    default: return FALSE;
  }
}

V_UINT32 VDicomDS::ConvertStringValue(const char* pszValue, V_UINT32 nLength, V_WCHAR* pBuffer,
                                      V_UINT32 nBufferChars) {
  std::u16string out;
  if (pszValue) DecodeFallback(pszValue, nLength, out);
  if (!pBuffer) return static_cast<V_UINT32>(out.size() + 1);
  if (nBufferChars == 0) return 0;
  const size_t n = out.size() < nBufferChars - 1 ? out.size() : nBufferChars - 1;
  for (size_t i = 0; i < n; ++i) pBuffer[i] = out[i];
  for (size_t i = n; i < nBufferChars; ++i) pBuffer[i] = 0;
  return static_cast<V_UINT32>(n + 1);
}
