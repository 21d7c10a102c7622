// What the rest of the library needs of the VR table, beyond the public class.
#pragma once

#include <VKDicom/VDicomVR.hpp>

#include <cstddef>

namespace vkd {

// The two letters of a VR as its code, first letter in the high byte: VRCode("UL").
constexpr V_UINT16 VRCode(const char (&s)[3]) noexcept {
  return static_cast<V_UINT16>((static_cast<unsigned char>(s[0]) << 8) | static_cast<unsigned char>(s[1]));
}

// Flags and unit size of the first record with this code. A code that is not in the
// table (and every code after shut-down) is binary with unit size 1. A unit size of 0,
// which an application may insert, counts as 1 so that callers can divide by it.
struct VRInfo {
  V_UINT16 nFlags;
  V_UINT16 nUnitSize;
};
VRInfo GetVRInfo(V_UINT16 nCode) noexcept;
V_UINT16 GetVRUnitSize(V_UINT16 nCode) noexcept;

// How a value of the VR is handled: binary numbers or bytes (VR_FLAG_BINARY, or not in
// the table), text that is always one value (VR_FLAG_TEXT), or backslash-separated
// strings (everything else).
enum class VRClass { Binary, Text, String };
VRClass GetVRClass(V_UINT16 nCode) noexcept;

struct VRRow {
  V_UINT16 nCode;
  const V_WCHAR* pszName;
  V_UINT32 nMaxLength;
  V_UINT16 nFlags;
  V_UINT16 nUnitSize;
};

namespace dict {
// The default rows, in table order (dictionaries/VRTable.cpp).
extern const VRRow kDefaultVRRows[];
extern const size_t kDefaultVRRowCount;

// Reference for tests and benchmarks: the first record with the code, by a plain walk.
pDICOMVR FindVRWalk(V_UINT16 nCode) noexcept;
}  // namespace dict

}  // namespace vkd
