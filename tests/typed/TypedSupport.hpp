// Helpers of the typed-value tests: data sets that free themselves, elements with raw
// values, stored bytes and the element-error callback.
#pragma once

#include <VKDicom/VDicomDS.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace typedtest {

constexpr V_UINT16 VR(const char (&s)[3]) {
  return static_cast<V_UINT16>((static_cast<unsigned char>(s[0]) << 8) | static_cast<unsigned char>(s[1]));
}

struct FreeDS {
  void operator()(VDicomDS* p) const { V_DicomFreeDS(p); }
};
using DS = std::unique_ptr<VDicomDS, FreeDS>;

inline DS NewDS() {
  DS ds(V_DicomCreateDS(nullptr));
  if (!ds) ADD_FAILURE() << "V_DicomCreateDS failed";
  return ds;
}

// A data set whose elements are made with raw little-endian values, each under its own
// private tag unless one is given.
class Values {
public:
  Values() : m_ds(NewDS()) {}
  VDicomDS& ds() { return *m_ds; }
  VDicomDS* operator->() { return m_ds.get(); }

  pDICOMELEMENT Add(V_UINT16 nVR, const std::string& bytes, V_UINT32 nTag = 0) {
    if (!nTag) nTag = 0x00091000u + m_nNext++;
    pDICOMELEMENT p = m_ds->InsertElement(nullptr, FALSE, nTag, nVR, FALSE, 0);
    if (!p) {
      ADD_FAILURE() << "insert failed";
      return nullptr;
    }
    if (!bytes.empty() && !m_ds->SetBinaryValue(p, bytes.data(), V_UINT32(bytes.size())))
      ADD_FAILURE() << "value not stored";
    return p;
  }
  template <class T>
  pDICOMELEMENT AddUnits(V_UINT16 nVR, std::initializer_list<T> v) {
    std::string b(v.size() * sizeof(T), '\0');
    size_t i = 0;
    for (const T& x : v) memcpy(&b[sizeof(T) * i++], &x, sizeof(T));
    return Add(nVR, b);
  }

  // The stored value as little-endian bytes.
  std::string Bytes(pDICOMELEMENT p) {
    std::string v(p->nLength, '\0');
    if (p->nLength && !m_ds->GetBinaryValue(p, v.data(), p->nLength)) return "<unreadable>";
    return v;
  }

private:
  DS m_ds;
  V_UINT32 m_nNext = 0x10;
};

// What the element-error callback was given.
struct Reports {
  std::vector<std::pair<pDICOMELEMENT, V_UINT16>> calls;
  static V_INT32 Record(pDICOMELEMENT p, V_UINT16 nCode, void* pUser) {
    static_cast<Reports*>(pUser)->calls.emplace_back(p, nCode);
    return 1;
  }
  void Attach(VDicomDS& ds) { ds.SetDebugDS(&Record, this); }
};

// The strings GetStringValueA gives for values index … index + count − 1.
inline std::vector<std::string> Strings(VDicomDS& ds, pDICOMELEMENT p) {
  std::vector<std::string> out;
  const V_UINT32 n = ds.GetCountValue(p);
  const char* s = ds.GetStringValueA(p, 0, n);
  if (!s) return out;
  for (V_UINT32 i = 0; i < n; ++i) {
    out.emplace_back(s);
    s += out.back().size() + 1;
  }
  return out;
}

inline std::u16string U16(const char16_t* p) { return p ? std::u16string(p) : std::u16string(u"<null>"); }

}  // namespace typedtest
