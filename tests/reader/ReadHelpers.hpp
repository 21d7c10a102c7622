// What the reader's tests share: data sets that free themselves, loads from memory, and
// the tree as text.
#pragma once

#include <VKDicom/VDicomDS.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace readtest {

inline constexpr V_UINT16 VR(const char (&s)[3]) {
  return V_UINT16((static_cast<unsigned char>(s[0]) << 8) | static_cast<unsigned char>(s[1]));
}

struct FreeDS {
  void operator()(VDicomDS* p) const { V_DicomFreeDS(p); }
};
using DS = std::unique_ptr<VDicomDS, FreeDS>;

inline DS NewDS() {
  DS ds(V_DicomCreateDS(nullptr));
  EXPECT_TRUE(ds);
  return ds;
}

inline V_UINT16 Load(VDicomDS& ds, const std::vector<uint8_t>& bytes, V_UINT16 nFlags) {
  return V_DicomLoadDSMemory(&ds, bytes.data(), V_UINT32(bytes.size()), nFlags);
}

inline V_UINT16 Flags(VDicomDS& ds) {
  V_UINT16 n = 0;
  ds.GetInfoDS(nullptr, &n);
  return n;
}

inline std::vector<uint8_t> Value(VDicomDS& ds, pDICOMELEMENT p) {
  std::vector<uint8_t> v(p->nLength);
  if (p->nLength && !ds.GetBinaryValue(p, v.data(), 0, p->nLength)) return {0xEE};
  return v;
}

inline std::string Text(VDicomDS& ds, pDICOMELEMENT p) {
  auto v = Value(ds, p);
  return {v.begin(), v.end()};
}

// Every element in tree order as "depth:gggg,eeee:VR:length".
inline std::string Walk(VDicomDS& ds) {
  std::string out;
  for (pDICOMELEMENT p = ds.GetFirstElement(nullptr, FALSE, TRUE); p; p = ds.GetNextElement(p, FALSE, TRUE)) {
    char buf[64];
    snprintf(buf, sizeof buf, "%u:%04X,%04X:%c%c:%X ", ds.GetLevelElement(p), p->nTag >> 16, p->nTag & 0xFFFF,
             p->nVR >> 8, p->nVR & 0xFF, p->nLength);
    out += buf;
  }
  return out;
}

inline pDICOMELEMENT Find(VDicomDS& ds, V_UINT32 nTag) { return ds.FindFirstElement(nullptr, nTag, FALSE); }

// Every element in tree order with its value bytes (little endian; a long value as its
// FNV-1a hash), or "?" when the value cannot be read: two trees that give the same text
// hold the same data.
inline std::string WalkWithValues(VDicomDS& ds) {
  std::string out;
  for (pDICOMELEMENT p = ds.GetFirstElement(nullptr, FALSE, TRUE); p; p = ds.GetNextElement(p, FALSE, TRUE)) {
    char buf[64];
    snprintf(buf, sizeof buf, "%u:%04X,%04X:%c%c:%X=", ds.GetLevelElement(p), p->nTag >> 16, p->nTag & 0xFFFF,
             p->nVR >> 8, p->nVR & 0xFF, p->nLength);
    out += buf;
    if (p->nLength != 0xFFFFFFFF) {
      std::vector<uint8_t> v(p->nLength);
      if (p->nLength && !ds.GetBinaryValue(p, v.data(), 0, p->nLength)) {
        out += "?";
      } else {
        if (v.size() > 64) {
          uint64_t h = 0xCBF29CE484222325ull;
          for (uint8_t b : v) h = (h ^ b) * 0x100000001B3ull;
          snprintf(buf, sizeof buf, "#%016llX", static_cast<unsigned long long>(h));
          out += buf;
        } else {
          for (uint8_t b : v) {
            snprintf(buf, sizeof buf, "%02X", b);
            out += buf;
          }
        }
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace readtest
