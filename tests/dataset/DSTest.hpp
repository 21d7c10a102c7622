// Helpers of the data-set tests: data sets that free themselves, a recorder for the
// element-error callback, value bytes and source files written by the test.
#pragma once

#include "DSPrivate.hpp"

#include <VKDicom/VDicomDS.hpp>
#include <VKDicom/VKKernel.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace dstest {

constexpr V_UINT16 VR(const char (&s)[3]) {
  return static_cast<V_UINT16>((static_cast<unsigned char>(s[0]) << 8) | static_cast<unsigned char>(s[1]));
}

constexpr V_UINT32 kItem = 0xFFFEE000u;
constexpr V_UINT32 kAppend = 0xFFFFFFFFu;

struct FreeDS {
  void operator()(VDicomDS* p) const { V_DicomFreeDS(p); }
};
using DS = std::unique_ptr<VDicomDS, FreeDS>;

inline DS NewDS(const V_WCHAR* pszFolder = nullptr) {
  DS ds(V_DicomCreateDS(pszFolder));
  if (!ds) ADD_FAILURE() << "V_DicomCreateDS failed";
  return ds;
}

// What the element-error callback was given.
struct Reports {
  std::vector<std::pair<pDICOMELEMENT, V_UINT16>> calls;
  static V_INT32 Record(pDICOMELEMENT p, V_UINT16 nCode, void* pUser) {
    static_cast<Reports*>(pUser)->calls.emplace_back(p, nCode);
    return 1;
  }
  void Attach(VDicomDS& ds) { ds.SetDebugDS(&Record, this); }
  V_UINT16 LastCode() const { return calls.empty() ? 0 : calls.back().second; }
  pDICOMELEMENT LastElement() const { return calls.empty() ? nullptr : calls.back().first; }
};

// The whole value, read back through the store.
inline std::vector<uint8_t> ValueOf(VDicomDS& ds, pDICOMELEMENT p) {
  std::vector<uint8_t> v(p->nLength);
  if (p->nLength && !ds.GetBinaryValue(p, v.data(), 0, p->nLength)) ADD_FAILURE() << "value not readable";
  return v;
}

inline std::vector<uint8_t> StoredOf(VDicomDS& ds, pDICOMELEMENT p) {
  std::vector<uint8_t> v(p->nLength);
  if (p->nLength && !ds.ReadStoredBytes(p, v.data(), 0, p->nLength)) ADD_FAILURE() << "value not readable";
  return v;
}

inline std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline V_UINT64 SegmentSum(pDICOMELEMENT p) {
  V_UINT64 n = 0;
  for (V_UINT32 i = 0; i < p->nSegmentCount; ++i) n += p->pSegmentLengths[i];
  return n;
}

// Everything about an element's value that a failed operation must leave alone.
struct ValueState {
  std::vector<uint8_t> bytes;
  V_UINT32 nLength;
  V_UINT32 nSegments;
  bool operator==(const ValueState&) const = default;
};
inline ValueState StateOf(VDicomDS& ds, pDICOMELEMENT p) {
  return {ValueOf(ds, p), p->nLength, p->nSegmentCount};
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A fresh folder under the test temporary folder, removed (with its files) at the end.
class TempFolder {
public:
  TempFolder() {
    std::string t = ::testing::TempDir() + "vkdsXXXXXX";
    if (!mkdtemp(t.data())) ADD_FAILURE() << "mkdtemp failed";
    m_path = t;
  }
  ~TempFolder() { (void)std::system(("rm -rf '" + m_path + "'").c_str()); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return m_path; }
  std::u16string WidePath() const { return Wide(m_path); }

  // Writes a file of these bytes and returns its path.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string p = m_path + "/" + name;
    FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) {
      ADD_FAILURE() << "cannot write " << p;
      return p;
    }
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return p;
  }

private:
  std::string m_path;
};

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> v;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  int c;
  while ((c = std::fgetc(f)) != EOF) v.push_back(uint8_t(c));
  std::fclose(f);
  return v;
}

// Opens a file read-only as a data set's source (its own file object), as the loader does.
inline bool OpenSource(VDicomDS& ds, const std::string& path) {
  const std::u16string w = Wide(path);
  VDicomFile* f = ds.GetOwnFile();
  if (!f->Open(w.c_str(), DICOM_FILE_READ | DICOM_FILE_OWNED)) return false;
  ds.SetCurrentSource(f);
  return true;
}

inline size_t OpenDescriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

}  // namespace dstest
