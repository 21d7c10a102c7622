// The value count of the conformance walk, for tests that compare it with the typed layer.
#pragma once

#include <VKDicom/VDicomDS.hpp>

namespace vkd {

// The number of values of an element as the walk counts it: 1 for the VRs that hold one
// value whatever their length, else GetCountValue's count. Caches are left as they were.
V_UINT32 ConformanceCount(VDicomDS* pDS, pDICOMELEMENT pElement);

}  // namespace vkd
