// The segmented palette decoder: the input is the table (16-bit words) after a
// two-byte entry count; nothing may be written past the entries.
#include "DSImage.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const V_UINT32 nEntries = 1 + (data[0] | static_cast<V_UINT32>(data[1]) << 8) % 4096;
  const size_t nWords = (size - 2) / 2;
  std::vector<V_UINT16> table(nWords + 1);
  if (nWords) std::memcpy(table.data(), data + 2, nWords * 2);
  std::vector<V_UINT16> out(nEntries + 8, 0xA5A5);
  const V_UINT16 rc = vkd::DecodeSegmentedPaletteColorLUTData(table.data(), static_cast<V_UINT32>(nWords), out.data(), nEntries);
  if (rc != DICOM_SUCCESS && rc != DICOM_ERROR_LUT_DATA && rc != DICOM_ERROR_PARAMETER) std::abort();
  for (size_t i = nEntries; i < out.size(); ++i)
    if (out[i] != 0xA5A5) std::abort();
  return 0;
}
