// What the rest of the library needs of the UID table, beyond the public class.
#pragma once

#include <VKDicom/VDicomUID.hpp>

#include <cstddef>

namespace vkd {

// The UID of a DICOM_TRANSFER_SYNTAXES value; null for a value above 9.
const V_WCHAR* TransferSyntaxUID(V_UINT32 nTransferSyntax) noexcept;

struct UIDRow {
  const V_WCHAR* pszUID;
  const V_WCHAR* pszName;
  V_UINT32 nType;
};

namespace dict {
// The default rows, in table order (dictionaries/UIDTable.cpp, generated).
extern const UIDRow kDefaultUIDRows[];
extern const size_t kDefaultUIDRowCount;

// Reference for tests and benchmarks: the first record with the UID, by a plain walk.
pDICOMUID FindUIDWalk(const V_WCHAR* pszUID) noexcept;
}  // namespace dict

}  // namespace vkd
