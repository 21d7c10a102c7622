// Helpers of the tag table tests.
#pragma once

#include <VKDicom/VDicomTag.hpp>
#include <VKDicom/VDicomVR.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace tagtest {

// The Find the table must agree with: the first match of a walk over the public list.
inline pDICOMTAG WalkFind(V_UINT32 nTag) {
  for (pDICOMTAG p = VDicomTag::GetFirst(); p; p = VDicomTag::GetNext(p))
    if ((nTag & p->nMask) == p->nTag) return p;
  return nullptr;
}

constexpr V_UINT16 VR(const char (&s)[3]) {
  return static_cast<V_UINT16>((static_cast<unsigned char>(s[0]) << 8) | static_cast<unsigned char>(s[1]));
}

inline std::string TagText(V_UINT32 nTag) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "(%04X,%04X)", static_cast<unsigned>(nTag >> 16),
                static_cast<unsigned>(nTag & 0xFFFF));
  return buf;
}

inline std::string Ascii(const V_WCHAR* psz) {
  std::string s;
  for (; psz && *psz; ++psz) s += *psz < 0x80 ? static_cast<char>(*psz) : '?';
  return s;
}

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace tagtest
