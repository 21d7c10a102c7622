// Shared by the writer's tests: building data sets in code, saving them to bytes, and an
// independent reading of what was written.
#pragma once

#include "fixtures/ByteBuilder.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace writetest {

// Packs the first letter into the high byte, so "US" becomes 0x5553 whatever the host's byte
// order. The parameter takes two letters and a terminator.
constexpr V_UINT16 VR(const char (&s)[3]) { return V_UINT16(V_UINT8(s[0]) << 8 | V_UINT8(s[1])); }

// Hands back null when the insertion gives none. With n of 0 the element stays without a value,
// which tests use for empty elements and for values added later.
inline pDICOMELEMENT Add(VDicomDS& ds, pDICOMELEMENT parent, uint32_t tag, V_UINT16 vr, const void* data = nullptr,
                         uint32_t n = 0) {
  pDICOMELEMENT p = ds.InsertElement(parent, TRUE, tag, vr, FALSE, 0xFFFFFFFF);
  if (p && n) ds.SetBinaryValue(p, data, n);
  return p;
}
inline pDICOMELEMENT AddText(VDicomDS& ds, pDICOMELEMENT parent, uint32_t tag, V_UINT16 vr, const std::string& s) {
  return Add(ds, parent, tag, vr, s.data(), uint32_t(s.size()));
}
inline pDICOMELEMENT AddContainer(VDicomDS& ds, pDICOMELEMENT parent, uint32_t tag, V_UINT16 vr) {
  return ds.InsertElement(parent, TRUE, tag, vr, TRUE, 0xFFFFFFFF);
}
inline pDICOMELEMENT AddItem(VDicomDS& ds, pDICOMELEMENT seq) {
  return ds.InsertElement(seq, TRUE, vkfix::kItemTag, 0, TRUE, 0xFFFFFFFF);
}

inline std::vector<uint8_t> Value(VDicomDS& ds, pDICOMELEMENT p) {
  std::vector<uint8_t> v(p && p->nLength != 0xFFFFFFFF ? p->nLength : 0);
  // A null element or one of undefined length has left v empty. A failed read gives the single
  // byte 0xEE instead, so that a comparison fails rather than passing for an empty value.
  if (!v.empty() && !ds.GetBinaryValue(p, v.data(), 0, uint32_t(v.size()))) v.assign(1, 0xEE);
  return v;
}
inline std::string Text(VDicomDS& ds, pDICOMELEMENT p) {
  std::vector<uint8_t> v = Value(ds, p);
  return std::string(v.begin(), v.end());
}

// Saves through SaveDS into a memory block; *pResult gets the code.
inline std::vector<uint8_t> SaveToBytes(VDicomDS& ds, V_UINT16 flags, V_UINT16* pResult = nullptr) {
  pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(0);
  std::vector<uint8_t> out;
  VDicomFile f;
  // Stands as the result if the block cannot be allocated or the handle cannot be set.
  V_UINT16 r = DICOM_ERROR_MEMORY;
  if (block && f.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY | DICOM_FILE_READ | DICOM_FILE_WRITE)) {
    r = ds.SaveDS(&f, flags);
    const auto* p = static_cast<const uint8_t*>(V_DicomGetMemoryBlockData(block));
    // Copied whatever SaveDS returned, so that a test can check that a refused save wrote nothing.
    // It has to happen before the block is freed.
    out.assign(p, p + V_DicomGetMemoryBlockSize(block));
  }
  if (block) V_DicomFreeMemoryBlock(block);
  if (pResult) *pResult = r;
  return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> v;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    fclose(f);
  }
  return v;
}

// Copies char by char without decoding UTF-8, so paths have to be ASCII.
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace writetest
