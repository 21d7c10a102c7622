// The character-set layer behind the wide string getters and setters.
#ifndef VK_CHARACTERSET_HPP
#define VK_CHARACTERSET_HPP

#include "VKDicom/VDicomDS.hpp"

#include <string>

namespace vkd {

// The set id (0, or 1-28) that a wide string setter's number names: 1-11 as is,
// 12 → 26, 13 → 27, 14 → 28; anything else is 0 (none named).
V_UINT16 CharacterSetOfSetterNumber(V_UINT16 nNumber);

// The setter check for set nSetId (0: none named): DICOM_SUCCESS, DICOM_ERROR_CHARSET
// when the data set's sets do not admit it, DICOM_ERROR_MEMORY.
V_UINT16 CheckSetterCharacterSet(VDicomDS* pDS, V_UINT16 nSetId);

// Wide text of one value to 8-bit bytes in set nSetId (0: the data set's default
// conversion). Strict: FALSE when a character cannot be represented.
BOOL EncodeStringValue(VDicomDS* pDS, V_UINT16 nSetId, const V_WCHAR* pText, size_t nUnits, std::string& out);

// 8-bit text of a value whose VR the character sets do not affect, to wide text.
// Strict: FALSE (and out cut at the failure) when a byte sequence is invalid.
BOOL DecodeUnaffectedText(const char* pText, size_t nLength, std::u16string& out);

}  // namespace vkd

#endif
