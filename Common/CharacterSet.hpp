// The character-set layer behind the wide string getters and setters and the value text.
#ifndef VK_CHARACTERSET_HPP
#define VK_CHARACTERSET_HPP

#include "VKDicom/VDicomDS.hpp"

#include <string>

namespace vkd {

// Character set ids: 0 is the default repertoire, 1-28 the classic defined terms,
// 29 "ISO 2022 IR 58" and 30 "GBK".
constexpr V_UINT16 kCharsetCount = 31;
constexpr V_UINT16 kCharsetUtf8 = 27;
// Entries the data set's list holds, and the setter check's own parse.
constexpr V_UINT32 kCharsetListMax = 10;
constexpr V_UINT32 kCharsetCheckMax = 12;

// The defined term of an id ("" for 0 and ids out of range), and the id of a term (0
// when unknown; the term is compared as given, without trimming).
const char* CharacterSetTerm(V_UINT16 nId);
V_UINT16 CharacterSetOfTerm(const char* pszTerm, size_t nLength);

// Parses (0008,0005) text into at most nMax ids: an empty first value gives 0, empty
// later values are passed over, values are trimmed of spaces. *pnCount gets the entries
// kept. DICOM_SUCCESS, or DICOM_ERROR_PARAMETER when more than nMax entries were met.
V_UINT16 ParseCharacterSetList(const char* pText, size_t nLength, V_UINT16* pIds, V_UINT32 nMax, V_UINT32* pnCount);

// Bytes of one value under a list of ids to UTF-16. Strict: on failure out holds what
// converted before it and the result is DICOM_ERROR_PARAMETER (DICOM_ERROR_MEMORY when
// memory runs out).
V_UINT16 DecodeWithList(const V_UINT16* pIds, V_UINT32 nCount, const char* pText, size_t nLength,
                        std::u16string& out);
// UTF-16 text of one value to bytes under a list of ids: one entry encodes in that set
// without escapes, two or more with ISO 2022 code extensions. bPersonName makes ^ and =
// reset points. Strict: FALSE (out empty) when a character cannot be represented.
BOOL EncodeWithList(const V_UINT16* pIds, V_UINT32 nCount, BOOL bPersonName, const V_WCHAR* pText, size_t nUnits,
                    std::string& out);

// The set id (0, or 1-28) that a wide string setter's number names: 1-11 as is,
// 12 → 26, 13 → 27, 14 → 28; anything else is 0 (none named).
V_UINT16 CharacterSetOfSetterNumber(V_UINT16 nNumber);

// The setter check for set nSetId (0: none named, always admitted): DICOM_SUCCESS,
// DICOM_ERROR_CHARSET when the data set's sets do not admit it, DICOM_ERROR_MEMORY.
// May replace (0008,0005) and rebuild the data set's list.
V_UINT16 CheckSetterCharacterSet(VDicomDS* pDS, V_UINT16 nSetId);

// Wide text of one value to bytes in the data set's character sets (the check has
// admitted nSetId before). nVR: the element's VR; ^ and = are reset points for PN and
// for an unknown VR (0). Strict: FALSE when a character cannot be represented.
BOOL EncodeStringValue(VDicomDS* pDS, V_UINT16 nSetId, const V_WCHAR* pText, size_t nUnits, std::string& out,
                       V_UINT16 nVR = 0);

// Bytes of one value of an affected VR under the data set's list to wide text: a
// DICOM_ERROR_… code; on failure out is cut where the failure was found.
V_UINT16 DecodeStringValue(VDicomDS* pDS, const char* pText, size_t nLength, std::u16string& out);

// Bytes of a value whose VR the character sets do not affect (the fall-back code page),
// and the reverse. Decoding never fails; encoding is strict.
BOOL DecodeUnaffectedText(const char* pText, size_t nLength, std::u16string& out);
BOOL EncodeUnaffectedText(const V_WCHAR* pText, size_t nUnits, std::string& out);

// For tests: the conversion without the ASCII fast path.
V_UINT16 DecodeWithListPlain(const V_UINT16* pIds, V_UINT32 nCount, const char* pText, size_t nLength,
                             std::u16string& out);

}  // namespace vkd

#endif
