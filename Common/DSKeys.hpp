// The index of a directory's records: key -> record, link target -> the record linking
// to it, level -> its last record, and the keys in use. It is rebuilt whenever the data
// set's edit generation has moved since it was built; the key operations keep it current
// themselves. Every hit is checked against the tree, since callers may write
// nRecordOffset directly.
#pragma once

#include <VKDicom/VDicomDS.hpp>

#include <set>
#include <unordered_map>

namespace vkd {

struct KeyIndex {
  bool bValid = false;
  V_UINT64 nGeneration = 0;
  pDICOMELEMENT pSequence = nullptr;  // the top-level (0004,1220) it was built from
  V_UINT32 nRecords = 0;
  std::unordered_map<V_UINT32, pDICOMELEMENT> byKey;     // first record with the key
  std::unordered_map<V_UINT32, pDICOMELEMENT> nextFrom;  // target of (0004,1400) -> first source
  std::unordered_map<V_UINT32, pDICOMELEMENT> childFrom;  // target of (0004,1420) -> first source
  std::unordered_map<pDICOMELEMENT, pDICOMELEMENT> lastOf;  // parent record (null: root) -> last
  std::set<V_UINT32> used;
  V_UINT32 nFreeHint = 1;  // no key below it is free
};

void FreeKeyIndex(KeyIndex* p);

// Module-fill helpers shared with the key operations.
bool HasFilteredAttributes(const DICOMIOD* p, BOOL bAll);
bool RequiredUsage(const DICOMIOD* p);

}  // namespace vkd
