// Helpers of the character-set tests: data sets with a given (0008,0005) and values
// stored as raw bytes, and printable forms of UTF-16 and byte strings.
#pragma once

#include "CharacterSet.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cstest {

constexpr V_UINT16 VR(const char (&s)[3]) {
  return static_cast<V_UINT16>((static_cast<unsigned char>(s[0]) << 8) | static_cast<unsigned char>(s[1]));
}
constexpr V_UINT32 kCharsetTag = 0x00080005u;
constexpr V_UINT32 kNameTag = 0x00100010u;

struct FreeDS {
  void operator()(VDicomDS* p) const { V_DicomFreeDS(p); }
};
using DS = std::unique_ptr<VDicomDS, FreeDS>;

inline DS NewDS() {
  DS ds(V_DicomCreateDS(nullptr));
  if (!ds) ADD_FAILURE() << "V_DicomCreateDS failed";
  return ds;
}

// A top-level element holding the bytes as they stand.
inline pDICOMELEMENT Put(VDicomDS& ds, V_UINT32 nTag, V_UINT16 nVR, const std::string& bytes) {
  pDICOMELEMENT p = ds.InsertElement(nullptr, FALSE, nTag, nVR, FALSE, 0xFFFFFFFFu);
  if (!p) {
    ADD_FAILURE() << "InsertElement failed";
    return nullptr;
  }
  if (!bytes.empty() && !ds.SetBinaryValue(p, bytes.data(), V_UINT32(bytes.size()))) ADD_FAILURE();
  return p;
}

// A data set whose (0008,0005) holds text (none when bMissing), with the list rebuilt.
inline DS WithCharset(const std::string& text, bool bMissing = false) {
  DS ds = NewDS();
  if (!bMissing) Put(*ds, kCharsetTag, VR("CS"), text);
  ds->UpdateSpecificCharacterSet();
  return ds;
}

inline std::vector<V_UINT16> ListOf(VDicomDS& ds) {
  V_UINT16 ids[vkd::kCharsetListMax];
  const V_UINT32 n = ds.GetCharacterSetList(ids);
  return std::vector<V_UINT16>(ids, ids + n);
}

inline std::string ValueBytes(VDicomDS& ds, pDICOMELEMENT p) {
  std::string s(p->nLength, '\0');
  if (p->nLength && !ds.GetBinaryValue(p, s.data(), p->nLength)) ADD_FAILURE();
  return s;
}

// Printable forms for failure messages.
inline std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}
inline std::string Units(const std::u16string& s) {
  std::string out;
  char b[8];
  for (char16_t c : s) {
    std::snprintf(b, sizeof b, "%04X ", unsigned(c));
    out += b;
  }
  return out;
}

}  // namespace cstest
