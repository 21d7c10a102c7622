/*
 * Builds small images in memory, decodes them through LoadFrame and compares samples, palettes and
 * bitmap fields with values taken from the input or worked out by hand. The usual path is from
 * attributes to bytes, then a loaded data set, then a Frame. Return codes are asserted before
 * samples are read, because a failed load leaves the image and palette empty. Two tests keep one
 * data set open instead, to make several calls on it: one for callbacks, lists and raw bytes, the
 * other for the flag that keeps pixel data intact.
 */
#include "ImageReadSupport.hpp"

#include <cmath>

namespace {

using namespace vkimgtest;
using vkcodectest::Image;

constexpr uint32_t T(uint16_t g, uint16_t e) { return MakeTag(g, e); }

class ImageRead : public vkcodectest::CodecTest {};

TEST_F(ImageRead, GraySamplesAndPaintBits) {
  // The first four numbers go into the data set as bits allocated, bits stored, high bit and pixel
  // representation; the last two are expected. The low bit is high - stored + 1, so 12 stored bits
  // ending at bit 15 start at bit 4.
  struct Case {
    const char* name;
    uint16_t bits, stored, high, pr;
    int low, paintHigh;
  };
  const Case cases[] = {
      {"8-bit", 8, 8, 7, 0, 0, 7},
      {"16-bit", 16, 16, 15, 0, 0, 15},
      {"12 stored, high bit 11", 16, 12, 11, 0, 0, 11},
      {"12 stored, high bit 15", 16, 12, 15, 0, 4, 15},
      {"signed 16", 16, 16, 15, 1, 0, 15},
  };
  for (const Case& c : cases) {
    std::vector<uint16_t> v(12);
    // The step 4099 is 0x1003, so both bytes change from sample to sample. In the signed case the
    // sum wraps at 16 bits, giving negative values first and positive ones from i = 8 on. Many
    // values also exceed 12 bits, which shows that bits outside the stored range are not masked
    // off.
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(i * 4099 + (c.pr ? 0x8000 : 0));
    // The 8-bit case keeps only the low byte of each value.
    std::vector<uint8_t> bytes = c.bits == 8 ? std::vector<uint8_t>(v.begin(), v.end()) : Le16(v);
    ImageAttrs a = WithPixels(ImageAttrs::Gray(3, 4, c.bits), bytes, c.bits == 8 ? "OB" : "OW");
    a.Numbers(T(0x28, 0x101), "US", {c.stored}).Numbers(T(0x28, 0x102), "US", {c.high}).Numbers(T(0x28, 0x103), "US", {c.pr});
    const Frame f = LoadFrame(a);
    ASSERT_EQ(f.rc, DICOM_SUCCESS) << c.name;
    EXPECT_EQ(f.bm.BitsPerPixel, c.bits) << c.name;
    EXPECT_EQ(f.bm.LowBit, c.low) << c.name;
    EXPECT_EQ(f.bm.HighBit, c.paintHigh) << c.name;
    EXPECT_EQ((f.bm.Flags & KRN_BITMAP_SIGNED) != 0, c.pr == 1) << c.name;
    for (size_t i = 0; i < v.size(); ++i) {
      const uint32_t want = c.bits == 8 ? uint8_t(v[i]) : v[i];
      EXPECT_EQ(f.image.v[i], want) << c.name << ": stored samples unchanged, at " << i;
    }
  }
}

TEST_F(ImageRead, MonochromePalettesAndOneBit) {
  // Only the palette matters here, so the default fill is used as pixel data.
  const Frame mono1 = LoadFrame(ImageAttrs::Gray(2, 2).Text(T(0x28, 0x04), "CS", "MONOCHROME1"));
  ASSERT_EQ(mono1.rc, DICOM_SUCCESS);
  ASSERT_EQ(mono1.palette.size(), 256u);
  EXPECT_EQ(mono1.palette[0].rgbRed, 255) << "entry 0 white";
  EXPECT_EQ(mono1.palette[255].rgbGreen, 0) << "entry 255 black";
  const Frame mono2 = LoadFrame(ImageAttrs::Gray(2, 2));
  ASSERT_EQ(mono2.rc, DICOM_SUCCESS);
  EXPECT_EQ(mono2.palette[10].rgbBlue, 10);

  // 10 columns: each row is 2 bytes, the first pixel in the lowest bit.
  ImageAttrs bits = WithPixels(ImageAttrs::Gray(2, 10, 1), {0x01, 0x02, 0x80, 0x00}, "OB");
  const Frame one = LoadFrame(bits);
  ASSERT_EQ(one.rc, DICOM_SUCCESS);
  EXPECT_EQ(one.bm.BitsPerPixel, 1);
  // Byte 0x01 sets pixel 0 and the following 0x02 sets pixel 9; in the second row 0x80 sets pixel
  // 7. The bitmap holds the first pixel in the highest bit, so the reader has to reverse each
  // byte.
  const uint32_t row0[10] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint32_t row1[10] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  for (uint32_t x = 0; x < 10; ++x) {
    EXPECT_EQ(one.image.At(x, 0), row0[x]) << x;
    EXPECT_EQ(one.image.At(x, 1), row1[x]) << x;
  }
  ASSERT_EQ(one.palette.size(), 2u);
  EXPECT_EQ(one.palette[1].rgbRed, 255);
}

TEST_F(ImageRead, RgbLayouts) {
  const std::vector<uint8_t> interleaved = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  // The same four pixels as above, stored as a full red plane, then green, then blue.
  const std::vector<uint8_t> planar = {10, 40, 70, 100, 20, 50, 80, 110, 30, 60, 90, 120};
  const Frame a = LoadFrame(WithPixels(Color(2, 2, "RGB", 3, 8, 0), interleaved, "OB"));
  const Frame b = LoadFrame(WithPixels(Color(2, 2, "RGB", 3, 8, 1), planar, "OB"));
  ASSERT_EQ(a.rc, DICOM_SUCCESS);
  ASSERT_EQ(b.rc, DICOM_SUCCESS);
  EXPECT_EQ(a.bm.BitsPerPixel, 24);
  EXPECT_EQ(a.image.v, b.image.v);
  // Pixel (1, 1) is the fourth, so its samples start at index 9 of the interleaved list: 100, 110,
  // 120.
  EXPECT_EQ(a.image.At(1, 1, 0), 100u);
  EXPECT_EQ(a.image.At(1, 1, 2), 120u);

  // 16-bit RGB keeps the high bits.
  std::vector<uint16_t> v = {0x1234, 0xFF00, 0x0100, 0x8000, 0x7FFF, 0x0000};
  const Frame c = LoadFrame(WithPixels(Color(1, 2, "RGB", 3, 16, 0), Le16(v)));
  ASSERT_EQ(c.rc, DICOM_SUCCESS);
  // The low byte is dropped without rounding: 0x7FFF gives 0x7F, not 0x80.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(c.image.v[i], uint32_t(v[i] >> 8)) << i;
}

TEST_F(ImageRead, YbrFullToRgb) {
  // A gray ramp stays gray; pure colours match the full-range inverse within 1.
  std::vector<uint8_t> ybr;
  // Both chroma values at 128 mean no colour, so red, green and blue must all equal the luma, even
  // at 0 and 255.
  for (int y : {0, 16, 128, 235, 255}) ybr.insert(ybr.end(), {uint8_t(y), 128, 128});
  ybr.insert(ybr.end(), {76, 85, 255});   // red
  ybr.insert(ybr.end(), {150, 44, 21});   // green
  ybr.insert(ybr.end(), {29, 255, 107});  // blue
  const Frame f = LoadFrame(WithPixels(Color(1, 8, "YBR_FULL", 3, 8, 0), ybr, "OB"));
  ASSERT_EQ(f.rc, DICOM_SUCCESS);
  const int grays[5] = {0, 16, 128, 235, 255};
  for (uint32_t x = 0; x < 5; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(f.image.At(x, 0, c), uint32_t(grays[x])) << x;
  // The inputs are whole numbers, so the inverse does not land exactly on pure colours. For red,
  // 76 + 1.402 * (255 - 128) is about 254.05, hence 254.
  const int pure[3][3] = {{254, 0, 0}, {0, 255, 1}, {0, 0, 255}};
  for (uint32_t k = 0; k < 3; ++k)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(int(f.image.At(5 + k, 0, c)), pure[k][c], 1) << k << "," << c;
}

TEST_F(ImageRead, CmykAndArgb) {
  // CMYK scaled by the value range; output R = 255 - min(C + K, 255) …
  const std::vector<uint8_t> cmyk = {0, 0, 0, 0, 255, 0, 0, 0, 100, 50, 25, 100};
  ImageAttrs a = WithPixels(Color(1, 3, "CMYK", 4, 8, 0), cmyk, "OB");
  // A declared range of 0 to 255 makes the scaling leave 8-bit samples as they are.
  a.Numbers(T(0x28, 0x106), "US", {0}).Numbers(T(0x28, 0x107), "US", {255});
  const Frame f = LoadFrame(a);
  ASSERT_EQ(f.rc, DICOM_SUCCESS);
  // In the third pixel K = 100 is added to each ink: 255 - 200 = 55, 255 - 150 = 105 and 255 - 125
  // = 130.
  const int want[3][3] = {{255, 255, 255}, {0, 255, 255}, {55, 105, 130}};
  for (uint32_t x = 0; x < 3; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(int(f.image.At(x, 0, c)), want[x][c]) << x << "," << c;
  // ARGB without palette tables: the colour samples after alpha.
  const Frame g = LoadFrame(WithPixels(Color(1, 1, "ARGB", 4, 8, 0), {9, 200, 100, 50}, "OB"));
  ASSERT_EQ(g.rc, DICOM_SUCCESS);
  // The leading 9 is alpha and must not turn up as red.
  EXPECT_EQ(g.image.At(0, 0, 0), 200u);
  EXPECT_EQ(g.image.At(0, 0, 2), 50u);
}

TEST_F(ImageRead, PaletteColour) {
  // Adds three lookup tables: red rises by 16 per entry, green falls by 16 and blue is constant,
  // so a swapped table or a wrong index shows in the result.
  auto tables = [](ImageAttrs a, uint16_t entries, int16_t first, uint16_t bits) {
    std::vector<uint16_t> red(entries), green(entries), blue(entries);
    for (uint16_t i = 0; i < entries; ++i) red[i] = uint16_t(i * 16), green[i] = uint16_t(65535 - i * 16), blue[i] = 0x8000;
    a.Text(T(0x28, 0x04), "CS", "PALETTE COLOR");
    for (int c = 0; c < 3; ++c) {
      // The descriptor holds the entry count, the first mapped value and the bits per entry. A
      // negative first value is written as its 16-bit pattern: -1024 becomes 0xFC00.
      a.Numbers(T(0x28, uint16_t(0x1101 + c)), "US", {entries, uint16_t(first), bits});
      const std::vector<uint16_t>& t = c == 0 ? red : c == 1 ? green : blue;
      a.Set(T(0x28, uint16_t(0x1201 + c)), [c, t](ByteBuilder& b) { b.OW(T(0x28, uint16_t(0x1201 + c)), t); });
    }
    return a;
  };
  const Frame small = LoadFrame(tables(WithPixels(ImageAttrs::Gray(1, 3), {0, 1, 255}, "OB"), 256, 0, 16));
  ASSERT_EQ(small.rc, DICOM_SUCCESS);
  EXPECT_EQ(small.bm.BitsPerPixel, 8);
  EXPECT_EQ(small.image.v[2], 255u) << "index data";
  ASSERT_EQ(small.palette.size(), 256u);
  // Components are scaled by the range of all three tables (0 … 65535 here).
  EXPECT_EQ(small.palette[255].rgbRed, 4080 * 255 / 65535);
  EXPECT_EQ(small.palette[0].rgbGreen, 255);

  // 4096 entries from -1024, signed 16-bit data, into 24 bits.
  ImageAttrs big = tables(WithPixels(ImageAttrs::Gray(1, 3, 16), Le16({uint16_t(-1024), 0, 3071})), 4096, -1024, 16);
  // With signed data the samples -1024, 0 and 3071 select entries 0, 1024 and 4095. Read as
  // unsigned, 0xFC00 would be 64512 and no longer match the table's start.
  big.Numbers(T(0x28, 0x103), "US", {1});
  const Frame f = LoadFrame(big);
  ASSERT_EQ(f.rc, DICOM_SUCCESS);
  EXPECT_EQ(f.bm.BitsPerPixel, 24);
  EXPECT_EQ(f.image.At(0, 0, 0), 0u) << "the first entry";
  // Entry 1024 holds 16384, which scales to about 63.
  EXPECT_GT(f.image.At(1, 0, 0), 60u);
  EXPECT_EQ(f.image.At(2, 0, 0), 65520u * 255 / 65535) << "the last entry";
}

TEST_F(ImageRead, ShortLastFrameAnd12BitPacking) {
  // Half a frame counts as one: its missing row comes out black.
  const Frame last = LoadFrame(WithPixels(ImageAttrs::Gray(2, 2, 8, 2), {5, 6}, "OB"), 0);
  ASSERT_EQ(last.rc, DICOM_SUCCESS);
  EXPECT_EQ(last.image.v, (std::vector<uint32_t>{5, 6, 0, 0}));

  // Bits allocated 12 at an odd width: rows start mid-byte.
  const uint32_t cols = 3, rows = 3;
  std::vector<uint32_t> values(cols * rows);
  // Nine samples of 12 bits are 108 bits, or 14 bytes rounded up. One spare byte is present while
  // the samples are being written.
  std::vector<uint8_t> packed((values.size() * 12 + 7) / 8 + 1, 0);
  for (size_t k = 0; k < values.size(); ++k) {
    values[k] = uint32_t(k * 411 + 7) & 0xFFF;
    vkcodectest::PutSample(packed.data(), 12, uint32_t(k), values[k]);
  }
  // Drops the spare byte, so the element has exactly the length the image needs.
  packed.resize((values.size() * 12 + 7) / 8);
  ImageAttrs a = WithPixels(ImageAttrs::Gray(rows, cols, 12, 1), packed, "OB");
  const Frame f = LoadFrame(a);
  ASSERT_EQ(f.rc, DICOM_SUCCESS);
  EXPECT_EQ(f.bm.BitsPerPixel, 12);
  EXPECT_EQ(f.image.v, values);
  const Frame wide = LoadFrame(a, 0, 16);
  ASSERT_EQ(wide.rc, DICOM_SUCCESS);
  EXPECT_EQ(wide.bm.BitsPerPixel, 16);
  EXPECT_EQ(wide.image.v, values) << "widened to 16 bits, values kept";
}

TEST_F(ImageRead, ThirtyTwoBit) {
  std::vector<uint8_t> b;
  // 70000 does not fit in 16 bits, and 0x7FFFFFFF is the largest signed 32-bit value, so a
  // narrowed or shifted sample would show.
  for (uint32_t v : {0u, 70000u, 0x7FFFFFFFu, 12345678u})
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  const Frame f = LoadFrame(WithPixels(ImageAttrs::Gray(2, 2, 32), b, "OB"));
  ASSERT_EQ(f.rc, DICOM_SUCCESS);
  EXPECT_EQ(f.bm.BitsPerPixel, 32);
  EXPECT_EQ(f.image.v, (std::vector<uint32_t>{0, 70000, 0x7FFFFFFF, 12345678}));
  EXPECT_EQ(f.bm.MaxVal, 0x7FFFFFFF);
}

TEST_F(ImageRead, EncodingsGiveTheSamePixels) {
  std::vector<uint16_t> v(20);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(i * 3001);
  const Frame ref = LoadFrame(WithPixels(ImageAttrs::Gray(4, 5, 16), Le16(v)));
  ASSERT_EQ(ref.rc, DICOM_SUCCESS);
  for (const char* ts : {vkfix::kImplicitLittleEndian, vkfix::kExplicitBigEndian}) {
    // The input is little-endian each time; WithPixels swaps it for the big-endian syntax, so the
    // stored bytes differ while the sample values stay equal.
    const Frame f = LoadFrame(WithPixels(ImageAttrs::Gray(4, 5, 16, 0, ts), Le16(v)));
    ASSERT_EQ(f.rc, DICOM_SUCCESS) << ts;
    EXPECT_EQ(f.image.v, ref.image.v) << ts;
  }
}

TEST_F(ImageRead, CallbackListsAndRawBytes) {
  // Twelve bytes at 2 x 2 x 8 bits make three frames, numbered 0 to 2.
  Loaded l(WithPixels(ImageAttrs::Gray(2, 2, 8, 12), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "OB").Bytes());
  ASSERT_EQ(l.rc, DICOM_SUCCESS);
  // Shared with the callback through its user pointer. A stopAt of -1 matches no row, so by
  // default the load runs to its end.
  struct Calls {
    std::vector<V_UINT32> flags;
    int stopAt = -1;
  } calls;
  auto cb = [](pKRNFILEINFO fi, pBITMAPHANDLE, V_UINT8*, V_UINT32 uFlags, V_INT32 nRow, V_INT32 nLines,
               void* p) -> V_INT32 {
    Calls* c = static_cast<Calls*>(p);
    EXPECT_EQ(nLines, 1);
    EXPECT_EQ(fi->Format, KRN_FORMAT_DICOM_GRAY);
    EXPECT_EQ(fi->TotalPages, 3);
    c->flags.push_back(uFlags);
    return nRow == c->stopAt ? 0 : KRN_SUCCESS;
  };
  Frame f = LoadFrame(*l.ds, l.PixelData(), 2, 0, 0, cb, &calls);
  ASSERT_EQ(f.rc, DICOM_SUCCESS);
  // Two rows delivered one at a time give two calls; 4 is set only on the first and 8 only on the
  // last.
  EXPECT_EQ(calls.flags, (std::vector<V_UINT32>{3 | 4, 3 | 8}));
  EXPECT_EQ(f.image.v, (std::vector<uint32_t>{9, 10, 11, 12}));
  calls.flags.clear();
  // Refusing row 0 must end the load at once, so a single call is recorded.
  calls.stopAt = 0;
  f = LoadFrame(*l.ds, l.PixelData(), 0, 0, 0, cb, &calls);
  EXPECT_EQ(f.rc, 0) << "the callback's result";
  EXPECT_EQ(calls.flags.size(), 1u);

  HBITMAPLIST list = nullptr;
  ASSERT_EQ(V_KrnCreateBitmapList(&list), KRN_SUCCESS);
  // The request goes past the end, so only frames 1 and 2 are added.
  EXPECT_EQ(l.ds->GetImageList(l.PixelData(), list, 1, 10, 0, 0, 0), DICOM_SUCCESS);
  V_UINT32 n = 0;
  V_KrnGetBitmapListCount(list, &n);
  EXPECT_EQ(n, 2u);
  // In 32 bits 2 + 0xFFFFFFFF would wrap to 1. Frame 2 must still be added, behind the two bitmaps
  // already in the list.
  EXPECT_EQ(l.ds->GetImageList(l.PixelData(), list, 2, 0xFFFFFFFF, 0, 0, 0), DICOM_SUCCESS) << "no wrap";
  V_KrnGetBitmapListCount(list, &n);
  EXPECT_EQ(n, 3u);
  V_KrnDestroyBitmapList(list);

  V_UINT32 size = 0;
  // A null buffer asks only for the size; the second call then copies frame 1, bytes 5 to 8.
  EXPECT_EQ(l.ds->GetFrameBinaryData(l.PixelData(), 1, nullptr, &size), DICOM_SUCCESS);
  EXPECT_EQ(size, 4u);
  uint8_t raw[4] = {};
  EXPECT_EQ(l.ds->GetFrameBinaryData(l.PixelData(), 1, raw, &size), DICOM_SUCCESS);
  EXPECT_EQ(raw[0], 5);
  EXPECT_EQ(raw[3], 8);
}

TEST_F(ImageRead, KeepPixelDataIntactAndNullElement) {
  Loaded l(WithPixels(ImageAttrs::Gray(1, 2, 8, 2), {7, 9}, "OB").Bytes());
  ASSERT_EQ(l.rc, DICOM_SUCCESS);
  l.ds->SetKeepPixelDataIntactFlag(TRUE);
  // A null element stands for the data set's own pixel data, so no lookup is needed first.
  const Frame f = LoadFrame(*l.ds, nullptr, 0, 0, 0x2 | 0x4);
  ASSERT_EQ(f.rc, DICOM_SUCCESS);
  EXPECT_EQ(f.image.v, (std::vector<uint32_t>{7, 9}));
  EXPECT_EQ(f.bm.MinVal, 7);
  EXPECT_EQ(f.bm.MaxVal, 9);
  // The data set has a single frame, so index 1 is already out of range.
  const Frame none = LoadFrame(*l.ds, nullptr, 1);
  EXPECT_EQ(none.rc, DICOM_ERROR_IMAGE);
}

}  // namespace
