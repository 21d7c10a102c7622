// The character-set layer: a list of sets and a value through ConvertStringValue.
//
// Input: byte 0 bit 7 clear: bits 0-1 + 1 entries, their ids in the next bytes (mod 31),
// written as (0008,0005) text; bit 7 set: the (0008,0005) text itself, up to the first
// zero byte. The rest is the value. Checks: buffers of several sizes get a terminated,
// well-formed prefix of the full text and nothing past their end; when the value decodes,
// text that encodes under the same list decodes back to itself.
#include "CharacterSet.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

bool WellFormed(const V_WCHAR* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 0xD800 && p[i] <= 0xDBFF) {
      if (i + 1 >= n || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (p[i] >= 0xDC00 && p[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string charset;
  size_t at = 1;
  if (data[0] & 0x80) {
    while (at < size && data[at] && charset.size() < 256) charset += char(data[at++]);
    if (at < size) ++at;
  } else {
    const size_t n = (data[0] & 3u) + 1;
    for (size_t i = 0; i < n && at < size; ++i, ++at) {
      if (i) charset += '\\';
      charset += vkd::CharacterSetTerm(V_UINT16(data[at] % vkd::kCharsetCount));
    }
  }
  const char* value = reinterpret_cast<const char*>(data + at);
  const V_UINT32 nValue = V_UINT32(size - at);

  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return 0;
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00080005u, 0x4353 /* CS */, FALSE, 0xFFFFFFFFu);
  if (p && !charset.empty()) ds->SetBinaryValue(p, charset.data(), V_UINT32(charset.size()));
  ds->UpdateSpecificCharacterSet();
  V_UINT16 ids[vkd::kCharsetListMax];
  const V_UINT32 nIds = ds->GetCharacterSetList(ids);
  Check(nIds >= 1 && nIds <= vkd::kCharsetListMax);

  std::u16string full;
  const V_UINT16 nCode = vkd::DecodeStringValue(ds, value, nValue, full);
  Check(WellFormed(full.data(), full.size()));
  const V_UINT32 nNeeded = ds->ConvertStringValue(value, nValue, nullptr, 0);
  Check(nNeeded == full.size() + 1);
  for (V_UINT32 nSize : {0u, 1u, 2u, 3u, 7u, nNeeded - 1, nNeeded, nNeeded + 5}) {
    std::vector<V_WCHAR> buf(size_t(nSize) + 1, 0xABCD);
    const V_UINT32 r = ds->ConvertStringValue(value, nValue, buf.data(), nSize);
    Check(buf[nSize] == 0xABCD);
    if (nSize == 0) {
      Check(r == 0);
      continue;
    }
    Check(r >= 1 && r <= nSize && buf[r - 1] == 0);
    Check(WellFormed(buf.data(), r - 1));
    Check(std::memcmp(buf.data(), full.data(), (r - 1) * sizeof(V_WCHAR)) == 0);
    // Cut only where the buffer ends (one unit earlier before a pair).
    Check(r - 1 == full.size() || r + 1 >= nSize);
  }

  if (nCode == DICOM_SUCCESS) {
    for (BOOL bPersonName : {TRUE, FALSE}) {
      std::string bytes;
      if (!vkd::EncodeWithList(ids, nIds, bPersonName, full.data(), full.size(), bytes)) continue;
      std::u16string again;
      Check(vkd::DecodeWithList(ids, nIds, bytes.data(), bytes.size(), again) == DICOM_SUCCESS);
      Check(again == full);
    }
  }
  V_DicomFreeDS(ds);
  return 0;
}
