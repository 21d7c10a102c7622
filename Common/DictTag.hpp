// What the rest of the library needs of the tag table, beyond the public class.
#pragma once

#include <VKDicom/VDicomTag.hpp>

#include <cstddef>

namespace vkd {

struct TagRow {
  V_UINT32 nTag;
  V_UINT32 nMask;
  V_UINT16 nVR;
  V_UINT32 nMinVM;
  V_UINT32 nMaxVM;
  V_UINT32 nDivideVM;
  V_UINT32 nName;  // offset of the zero-terminated name in kDefaultTagText
};

namespace dict {
// The default rows, in table order, and their names (dictionaries/TagTable.cpp, generated).
extern const V_WCHAR kDefaultTagText[];
extern const TagRow kDefaultTagRows[];
extern const size_t kDefaultTagRowCount;

// Reference for tests and benchmarks: the first record the tag matches, by a plain walk.
pDICOMTAG FindTagWalk(V_UINT32 nTag) noexcept;
}  // namespace dict

}  // namespace vkd
