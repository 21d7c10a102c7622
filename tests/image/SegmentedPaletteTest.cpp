/*
 * Runs DecodeSegmentedPaletteColorLUTData over small tables of 16-bit words and compares the
 * result code and the expanded entries. A table is a chain of segments: 0 copies values, 1 draws a
 * line from the last value to a new one, and 2 repeats earlier segments.
 */
#include "DSImage.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SegmentedPalette, Table) {
  struct Case {
    const char* name;
    std::vector<uint16_t> table;
    uint32_t entries;
    V_UINT16 rc;
    std::vector<uint16_t> out;
  };
  // In the indirect case, 8 is a byte offset and so word 4, the linear segment. Repeated from 40
  // to 40, it adds 40 twice: six of seven entries. Offset 14 is word 7, just past a 7-word table.
  const Case cases[] = {
      {"discrete then linear", {0, 2, 0, 100, 1, 2, 200}, 4, DICOM_SUCCESS, {0, 100, 150, 200}},
      {"linear with nothing before it", {1, 2, 200}, 4, DICOM_ERROR_LUT_DATA, {}},
      {"output past the entry count", {0, 3, 1, 2, 3, 1, 4, 9}, 5, DICOM_ERROR_LUT_DATA, {}},
      {"opcode 3", {0, 1, 5, 3, 0}, 4, DICOM_ERROR_LUT_DATA, {}},
      {"discrete length past the table", {0, 9, 1, 2}, 16, DICOM_ERROR_LUT_DATA, {}},
      {"indirect", {0, 2, 10, 20, 1, 2, 40, 2, 1, 8, 0}, 7, DICOM_SUCCESS, {10, 20, 30, 40, 40, 40}},
      {"indirect outside the table", {0, 1, 5, 2, 1, 200, 0}, 4, DICOM_ERROR_LUT_DATA, {}},
      {"indirect past the end of the table", {0, 1, 5, 2, 1, 14, 0}, 4, DICOM_ERROR_LUT_DATA, {}},
      {"indirect with fewer segments than declared", {2, 3, 12, 0, 0, 0, 0, 1, 5, 1, 1, 9}, 8, DICOM_ERROR_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> out(c.entries, 0xEEEE);
    const V_UINT16 rc = vkd::DecodeSegmentedPaletteColorLUTData(c.table.data(), V_UINT32(c.table.size()), out.data(),
                                                                c.entries);
    EXPECT_EQ(rc, c.rc) << c.name;
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(out[i], c.out[i]) << c.name << " at " << i;
  }
}

}  // namespace
