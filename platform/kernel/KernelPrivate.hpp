// Internal services shared by the kernel's source files.
#pragma once

#include <VKDicom/VKKernel.h>

#include <cstddef>
#include <cstdint>

// Accounting source names of the kernel's own requests.
#define KRN_SOURCE_ACCOUNTING u".\\Kernel\\Accounting.cpp"
#define KRN_SOURCE_FILE u".\\Kernel\\File.cpp"
#define KRN_SOURCE_BITMAP u".\\Kernel\\Bitmap.cpp"
#define KRN_SOURCE_CONVERT u".\\Kernel\\Convert.cpp"

namespace krn {

// Releases a block through the family it was allocated with, so that the kernel's own
// frees of caller-visible blocks (palettes, LUTs) never count as mismatches. Null and
// unknown pointers are ignored (an unknown one still counts as a mismatch).
void FreeOwnFamily(void* pMem, int nLine, const V_WCHAR* pszFile);

// Size in bytes of a live accounted block, 0 for null or an unknown pointer.
size_t BlockSize(const void* pMem);

}  // namespace krn
