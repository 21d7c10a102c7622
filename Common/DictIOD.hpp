// The default IOD table as constant data, and the table's internal entry points.
#pragma once

#include <VKDicom/VKDicom.h>

namespace vkd::dict {

// A row of a constant list; a row of type kIODEnd ends each list. Names and descriptions
// are offsets into kDefaultIODText.
struct IODRow {
  V_UINT8 nType;
  const IODRow* pChildren;
  V_UINT32 nCode;
  V_UINT32 nName;
  V_UINT16 nUsage;
  V_UINT32 nDescription;
};
inline constexpr V_UINT8 kIODEnd = 0xFF;

extern const V_WCHAR kDefaultIODText[];
extern const IODRow* const kDefaultIODRows;

// The first module node with the code in the whole table, in pre-order (the index of
// Find(NULL, code, MODULE, FALSE)).
pDICOMIOD FindFirstModuleIOD(V_UINT32 nModule) noexcept;
// The plain walks the indexes must agree with (for tests).
pDICOMIOD FindFirstModuleIODWalk(V_UINT32 nModule) noexcept;
pDICOMIOD FindClassIODWalk(V_UINT32 nClass) noexcept;
// Start-up's Default: the default table is built on its first use.
void ScheduleDefaultIOD() noexcept;
// TRUE when the node lies below the Basic Directory class.
bool UnderClassIOD(pDICOMIOD pIOD, V_UINT32 nClass) noexcept;

}  // namespace vkd::dict
