// The built-in context groups (dictionaries/ContextGroups.cpp, generated) and what tests
// and benchmarks need beyond the public class.
#pragma once

#include <VKDicom/VDicomContextGroup.hpp>

#include <cstddef>

namespace vkd::cg {

struct ConceptRow {
  V_UINT8 nDesignator;  // index into kDesignators
  const V_WCHAR* pszValue;
  const V_WCHAR* pszMeaning;
};

struct GroupRow {
  const V_WCHAR* pszIdentifier;  // "CID n"
  V_UINT32 nNumber;              // n
  const V_WCHAR* pszTitle;
  V_UINT8 bExtensible;
  V_UINT16 nYear;
  V_UINT16 nMonth;
  V_UINT16 nDay;
  V_UINT32 nFirstConcept;  // into kConceptRows
  V_UINT32 nConceptCount;
  V_UINT32 nFirstInclude;  // into kIncludeRows
  V_UINT32 nIncludeCount;
};

extern const V_WCHAR* const kDesignators[];
extern const size_t kDesignatorCount;
extern const ConceptRow kConceptRows[];
extern const V_UINT16 kIncludeRows[];
extern const GroupRow kGroupRows[];
extern const size_t kGroupRowCount;
extern const V_UINT16 kGroupRowsByNumber[];  // row indexes by ascending nNumber

// The row whose identifier equals the text (trimmed, ASCII case folded); null if none.
const GroupRow* FindRow(const V_WCHAR* psz) noexcept;
// The same by comparing the text with every row's identifier, for tests.
const GroupRow* FindRowWalk(const V_WCHAR* psz) noexcept;

}  // namespace vkd::cg
