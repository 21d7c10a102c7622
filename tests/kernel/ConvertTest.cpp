/*
 * Converts small bitmaps with the kernel's gray depth and colour resolution functions, scans gray
 * ones for their extremes, and compares the results with numbers worked out by hand. Test values
 * pass through SetSample into rows and from there into a bitmap; after the conversion Row fetches
 * the stored bytes, and Samples or Colours turns them back into numbers to compare. The helpers do
 * their own bit packing, so a packing mistake in the kernel cannot cancel itself out. Bitmaps hold
 * kernel memory and are freed by hand, also when a conversion in place has replaced their
 * contents.
 */
#include "KernelFixture.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

using ConvertTest = KernelTest;

// The documented layouts, written out independently of the kernel.
uint32_t Sample(const std::vector<uint8_t>& row, int x, int bpp) {
  // One-bit pixels run from the top bit down: x = 0 is bit 7 of the first byte and x = 9 is bit 6
  // of the second. A depth without a case falls through to 0.
  switch (bpp) {
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1;
    case 8: return row[x];
    case 12: {
      // Two pixels share three bytes, so a pair starts at x / 2 * 3. For the bytes BC 3A 12 the
      // even pixel is BC plus the low half of 3A shifted up, 0xABC; the odd one is the high half
      // of 3A plus 12 shifted up by four, 0x123.
      size_t k = static_cast<size_t>(x / 2) * 3;
      return x % 2 ? (row[k + 1] >> 4) | (row[k + 2] << 4) : row[k] | ((row[k + 1] & 0x0F) << 8);
    }
    case 16: return row[2 * x] | (row[2 * x + 1] << 8);
    case 32: {
      uint32_t v;
      // Copying avoids an unaligned access through a cast pointer; the value is read in the byte
      // order of the machine.
      std::memcpy(&v, &row[4 * static_cast<size_t>(x)], 4);
      return v;
    }
  }
  return 0;
}
// The inverse of Sample for 8, 12, 16 and 32 bits; for another depth, 1 bit included, the row
// stays as it was.
void SetSample(std::vector<uint8_t>& row, int x, int bpp, uint32_t v) {
  switch (bpp) {
    case 8: row[x] = static_cast<uint8_t>(v); break;
    case 12: {
      size_t k = static_cast<size_t>(x / 2) * 3;
      if (x % 2) {
        // The middle byte belongs to both pixels of a pair. Each branch masks out its own half and
        // keeps the neighbour's, so the two can be written in either order.
        row[k + 1] = static_cast<uint8_t>((row[k + 1] & 0x0F) | ((v & 0xF) << 4));
        row[k + 2] = static_cast<uint8_t>(v >> 4);
      } else {
        row[k] = static_cast<uint8_t>(v);
        row[k + 1] = static_cast<uint8_t>((row[k + 1] & 0xF0) | ((v >> 8) & 0xF));
      }
      break;
    }
    case 16: row[2 * x] = static_cast<uint8_t>(v), row[2 * x + 1] = static_cast<uint8_t>(v >> 8); break;
    case 32: std::memcpy(&row[4 * static_cast<size_t>(x)], &v, 4); break;
  }
}

std::vector<uint8_t> Row(const BITMAPHANDLE& b, int y) {
  std::vector<uint8_t> r(static_cast<size_t>(b.BytesPerLine));
  // The row comes back whole, padding included, and the kernel must report exactly BytesPerLine.
  // EXPECT is used because a gtest ASSERT needs a function returning void.
  EXPECT_EQ(V_KrnGetBitmapRow(&b, r.data(), y, static_cast<V_UINT32>(r.size())), b.BytesPerLine);
  return r;
}

// A gray bitmap filled with values[y * w + x].
BITMAPHANDLE GrayBitmap(int w, int h, int bpp, const std::vector<uint32_t>& values, int highBit, bool bSigned = false) {
  BITMAPHANDLE b{};
  EXPECT_EQ(V_KrnAllocateBitmap(&b, sizeof(b), KRN_MEMORY_CONVENTIONAL, w, h, bpp, KRN_ORDER_GRAY, nullptr, KRN_TOP_LEFT,
                                nullptr, 0),
            KRN_SUCCESS);
  // HighBit is set by hand after the allocation, so a test can describe values narrower than their
  // storage, such as 12 significant bits in 16.
  b.HighBit = highBit;
  if (bSigned) b.Flags |= KRN_BITMAP_SIGNED;
  for (int y = 0; y < h; ++y) {
    // The buffer starts out zeroed, so padding and an unused half byte at the row's end hold known
    // zeros. Tests that compare raw rows depend on this.
    std::vector<uint8_t> r(static_cast<size_t>(b.BytesPerLine));
    for (int x = 0; x < w; ++x) SetSample(r, x, bpp, values[static_cast<size_t>(y * w + x)]);
    V_KrnPutBitmapRow(&b, r.data(), y, static_cast<V_UINT32>(r.size()));
  }
  return b;
}

std::vector<uint32_t> Samples(const BITMAPHANDLE& b) {
  // Values come out row by row, in the same y * w + x order GrayBitmap takes, so input and output
  // vectors compare directly. They are raw bits: a signed -16 in 12 bits reads as 0xFF0.
  std::vector<uint32_t> v;
  for (int y = 0; y < b.Height; ++y) {
    auto r = Row(b, y);
    for (int x = 0; x < b.Width; ++x) v.push_back(Sample(r, x, b.BitsPerPixel));
  }
  return v;
}

struct Colour {
  uint8_t r, g, b;
  // The defaulted comparison lets EXPECT_EQ compare whole vectors of colours.
  bool operator==(const Colour&) const = default;
};
// The colour of every pixel, through the palette where there is one.
std::vector<Colour> Colours(const BITMAPHANDLE& b) {
  std::vector<Colour> v;
  for (int y = 0; y < b.Height; ++y) {
    auto r = Row(b, y);
    for (int x = 0; x < b.Width; ++x) {
      if (b.BitsPerPixel <= 8) {
        const RGBQUAD& q = b.pPalette[Sample(r, x, b.BitsPerPixel)];
        v.push_back({q.rgbRed, q.rgbGreen, q.rgbBlue});
      } else {
        // Above 8 bits the pixels are taken as whole bytes per channel: the step is 3 for 24 bits
        // and 4 for 32, where the fourth byte is ignored. An order other than RGB is read as BGR.
        size_t step = b.BitsPerPixel / 8, k = static_cast<size_t>(x) * step;
        v.push_back(b.Order == KRN_ORDER_RGB ? Colour{r[k], r[k + 1], r[k + 2]} : Colour{r[k + 2], r[k + 1], r[k]});
      }
    }
  }
  return v;
}

TEST_F(ConvertTest, TwelveBitsAreThePackedDicomLayout) {
  // Pixels 0xABC and 0x123 are stored as BC 3A 12.
  BITMAPHANDLE b = GrayBitmap(2, 1, 12, {0, 0}, 11);
  // Two 12-bit pixels fill three bytes; the fourth pads the row, which is why the put must report
  // 4.
  const uint8_t packed[4] = {0xBC, 0x3A, 0x12, 0};
  ASSERT_EQ(V_KrnPutBitmapRow(&b, packed, 0, 4), 4);
  // Source and destination are the same handle, so the 16-bit result takes the place of the 12-bit
  // pixels and Samples then reads b at its new depth.
  ASSERT_EQ(V_KrnGrayDepthBitmap(&b, &b, sizeof(b), 16), KRN_SUCCESS);
  EXPECT_EQ(Samples(b), (std::vector<uint32_t>{0xABC, 0x123}));
  V_KrnFreeBitmap(&b);
}

TEST_F(ConvertTest, TwelveToSixteenToTwelveIsExact) {
  for (bool bSigned : {false, true}) {
    SCOPED_TRACE(bSigned ? "signed" : "unsigned");
    // An odd width leaves the last pixel of each row alone in a half-filled pair.
    const int w = 9, h = 5;
    // The fixed seed gives the same values in both rounds and on each run.
    std::mt19937 rng(12);
    std::vector<uint32_t> v(w * h);
    for (auto& x : v) x = rng() & 0xFFF;
    // The edge values are forced in: zero, all bits set (-1 when signed) and the sign bit alone
    // (-2048 when signed).
    v[0] = 0;
    v[1] = 0xFFF;
    v[2] = 0x800;
    BITMAPHANDLE b12 = GrayBitmap(w, h, 12, v, 11, bSigned);
    b12.MinVal = 0;
    b12.MaxVal = 4095;
    BITMAPHANDLE b16{};
    ASSERT_EQ(V_KrnGrayDepthBitmap(&b12, &b16, sizeof(b16), 16), KRN_SUCCESS);
    EXPECT_EQ(b16.BitsPerPixel, 16);
    EXPECT_EQ(b16.Order, KRN_ORDER_GRAY);
    EXPECT_EQ(b16.HighBit, 11);
    EXPECT_EQ(b16.MaxVal, 4095);
    EXPECT_EQ((b16.Flags & KRN_BITMAP_SIGNED) != 0, bSigned);
    auto s16 = Samples(b16);
    for (size_t i = 0; i < v.size(); ++i) {
      // Widening keeps each value: unsigned as it is, signed sign-extended.
      uint32_t expect = (bSigned && (v[i] & 0x800)) ? (v[i] | 0xF000) : v[i];
      ASSERT_EQ(s16[i], expect) << i;
    }
    BITMAPHANDLE back{};
    // The way back uses the colour function rather than the gray one, so both are held to the same
    // 12-bit layout. The extended sign bits must drop out again.
    ASSERT_EQ(V_KrnColorResBitmap(&b16, &back, sizeof(back), 12, 0, nullptr, 0), KRN_SUCCESS);
    EXPECT_EQ(Samples(back), v);
    // Raw rows are compared as well as samples, so the packing, the spare half byte after the
    // ninth pixel and the padding must match too.
    for (int y = 0; y < h; ++y) EXPECT_EQ(Row(back, y), Row(b12, y)) << y;
    for (BITMAPHANDLE* p : {&b12, &b16, &back}) V_KrnFreeBitmap(p);
  }
}

TEST_F(ConvertTest, NarrowingKeepsTheBitsBelowHighBit) {
  // The result is the input shifted right by highBit - 7 and cut to 8 bits. 0xABCD >> 8 is 0xAB,
  // 0x0ABC >> 4 is 0xAB, and with HighBit 7 nothing moves. In the last case the F lies above
  // HighBit and must not leak into the result.
  struct Case {
    int highBit;
    uint32_t in, out;
  } cases[] = {{15, 0xABCD, 0xAB}, {11, 0x0ABC, 0xAB}, {7, 0x00C3, 0xC3}, {11, 0xFABC, 0xAB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.highBit);
    BITMAPHANDLE b = GrayBitmap(3, 1, 16, {c.in, 0, c.in}, c.highBit);
    BITMAPHANDLE b8{};
    ASSERT_EQ(V_KrnGrayDepthBitmap(&b, &b8, sizeof(b8), 8), KRN_SUCCESS);
    EXPECT_EQ(Samples(b8), (std::vector<uint32_t>{c.out, 0, c.out}));
    EXPECT_EQ(b8.HighBit, 7);
    EXPECT_EQ(b8.Order, KRN_ORDER_RGB);
    ASSERT_EQ(b8.nColors, 256);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(b8.pPalette[i].rgbRed, i);  // a gray ramp
    V_INT32 kind = 0;
    V_KrnGetBitmapGrayKind(&b8, &kind);
    EXPECT_EQ(kind, KRN_GRAY_INCREASING);
    // The colour route to 8 bits of a gray source gives the same.
    BITMAPHANDLE viaColor{};
    ASSERT_EQ(V_KrnColorResBitmap(&b, &viaColor, sizeof(viaColor), 8, 6, nullptr, 0), KRN_SUCCESS);
    EXPECT_EQ(Samples(viaColor), Samples(b8));
    for (BITMAPHANDLE* p : {&b, &b8, &viaColor}) V_KrnFreeBitmap(p);
  }
  // A signed 16-bit value narrowed to 12 bits keeps its sign.
  BITMAPHANDLE s = GrayBitmap(2, 1, 16, {0xFF00, 0x0100}, 15, true);  // -256, 256
  // Going from HighBit 15 to 11 shifts right by four with the sign kept: 256 / 16 is 16, and -256
  // becomes -16, whose low 12 bits are 0xFF0.
  ASSERT_EQ(V_KrnGrayDepthBitmap(&s, &s, sizeof(s), 12), KRN_SUCCESS);
  EXPECT_EQ(Samples(s), (std::vector<uint32_t>{0xFF0, 0x010}));  // -16, 16
  EXPECT_TRUE(s.Flags & KRN_BITMAP_SIGNED);
  EXPECT_EQ(s.HighBit, 11);
  V_KrnFreeBitmap(&s);
}

TEST_F(ConvertTest, PaletteImageThroughTwentyFourBitsAndBackIsExact) {
  const int w = 9, h = 7;
  std::mt19937 rng(3);
  std::vector<RGBQUAD> pal(256);
  // RGBQUAD starts with blue, so blue counts up while red counts down. That makes the 256 entries
  // distinct whatever green is, and the index comparison further down needs this: a repeated
  // colour could come back as a different index.
  for (int i = 0; i < 256; ++i)
    pal[i] = RGBQUAD{static_cast<V_UINT8>(i), static_cast<V_UINT8>(rng()), static_cast<V_UINT8>(255 - i), 0};
  BITMAPHANDLE b8{};
  ASSERT_EQ(V_KrnAllocateBitmap(&b8, sizeof(b8), KRN_MEMORY_CONVENTIONAL, w, h, 8, 0, pal.data(), 1, nullptr, 0),
            KRN_SUCCESS);
  for (int y = 0; y < h; ++y) {
    std::vector<uint8_t> r(static_cast<size_t>(b8.BytesPerLine));
    for (int x = 0; x < w; ++x) r[x] = static_cast<uint8_t>(rng());
    V_KrnPutBitmapRow(&b8, r.data(), y, static_cast<V_UINT32>(r.size()));
  }
  // Without an order flag the result is expected as BGR, the same as with the BGR flag.
  for (V_UINT32 order : {0u, static_cast<V_UINT32>(KRN_CRF_BYTEORDERRGB), static_cast<V_UINT32>(KRN_CRF_BYTEORDERBGR)}) {
    SCOPED_TRACE(order);
    BITMAPHANDLE b24{};
    ASSERT_EQ(V_KrnColorResBitmap(&b8, &b24, sizeof(b24), 24, order, nullptr, 0), KRN_SUCCESS);
    EXPECT_EQ(b24.Order, order == KRN_CRF_BYTEORDERRGB ? KRN_ORDER_RGB : KRN_ORDER_BGR);
    EXPECT_EQ(Colours(b24), Colours(b8));

    // Optimised palette: the same colour everywhere.
    BITMAPHANDLE back{};
    // The image has 63 pixels, so at most 63 colours, and a 256-entry palette can hold each of
    // them exactly. The new palette may list them in another order, so colours are compared here,
    // not indices.
    ASSERT_EQ(V_KrnColorResBitmap(&b24, &back, sizeof(back), 8, KRN_CRF_OPTIMIZEDPALETTE | KRN_CRF_BYTEORDERBGR,
                                  nullptr, 0),
              KRN_SUCCESS);
    EXPECT_EQ(Colours(back), Colours(b8));
    // The original palette given back: the same indices too.
    BITMAPHANDLE same{};
    ASSERT_EQ(V_KrnColorResBitmap(&b24, &same, sizeof(same), 8, KRN_CRF_USERPALETTE, pal.data(), 256), KRN_SUCCESS);
    EXPECT_EQ(Samples(same), Samples(b8));
    for (BITMAPHANDLE* p : {&b24, &back, &same}) V_KrnFreeBitmap(p);
  }
  V_KrnFreeBitmap(&b8);
}

TEST_F(ConvertTest, ManyColoursQuantiseDeterministicallyWithoutDither) {
  const int w = 64, h = 64;
  BITMAPHANDLE b24{};
  ASSERT_EQ(V_KrnAllocateBitmap(&b24, sizeof(b24), KRN_MEMORY_CONVENTIONAL, w, h, 24, KRN_ORDER_BGR, nullptr, 1, nullptr,
                                0),
            KRN_SUCCESS);
  for (int y = 0; y < h; ++y) {
    std::vector<uint8_t> r(static_cast<size_t>(b24.BytesPerLine));
    for (int x = 0; x < w; ++x) {
      // Blue depends on x alone and green on y alone, so the 64 x 64 pixels have 4096 different
      // colours. The largest channel value is 252, so nothing wraps in the casts.
      r[3 * x] = static_cast<uint8_t>(x * 4);      // blue
      r[3 * x + 1] = static_cast<uint8_t>(y * 4);  // green
      r[3 * x + 2] = static_cast<uint8_t>((x + y) * 2);
    }
    V_KrnPutBitmapRow(&b24, r.data(), y, static_cast<V_UINT32>(r.size()));
  }
  BITMAPHANDLE a{}, b{};
  ASSERT_EQ(V_KrnColorResBitmap(&b24, &a, sizeof(a), 8, KRN_CRF_OPTIMIZEDPALETTE, nullptr, 0), KRN_SUCCESS);
  // The same input is converted a second time; indices and palette bytes must both repeat.
  ASSERT_EQ(V_KrnColorResBitmap(&b24, &b, sizeof(b), 8, KRN_CRF_OPTIMIZEDPALETTE, nullptr, 0), KRN_SUCCESS);
  EXPECT_EQ(Samples(a), Samples(b));
  EXPECT_EQ(std::memcmp(a.pPalette, b.pPalette, 256 * sizeof(RGBQUAD)), 0);
  // 4096 colours into 256 entries: every pixel lands near its colour, and a flat area of
  // one colour maps to one index (no dither pattern).
  auto in = Colours(b24), out = Colours(a);
  int worst = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // The largest error in a single channel over the whole image. The bytes are promoted to int
    // before subtracting, so a negative difference survives until abs.
    worst = std::max({worst, std::abs(in[i].r - out[i].r), std::abs(in[i].g - out[i].g), std::abs(in[i].b - out[i].b)});
  }
  EXPECT_LE(worst, 24);
  const auto indices = Samples(a);
  std::set<uint32_t> used(indices.begin(), indices.end());
  EXPECT_EQ(used.size(), 256u);  // far more colours than entries: every entry in use
  for (BITMAPHANDLE* p : {&b24, &a, &b}) V_KrnFreeBitmap(p);

  // A flat image: one colour, one index.
  BITMAPHANDLE flat{};
  ASSERT_EQ(V_KrnAllocateBitmap(&flat, sizeof(flat), 1, 5, 5, 24, KRN_ORDER_BGR, nullptr, 1, nullptr, 0), KRN_SUCCESS);
  BITMAPHANDLE one{};
  ASSERT_EQ(V_KrnColorResBitmap(&flat, &one, sizeof(one), 1, 0, nullptr, 0), KRN_SUCCESS);
  EXPECT_EQ(Samples(one), std::vector<uint32_t>(25, 0));
  for (BITMAPHANDLE* p : {&flat, &one}) V_KrnFreeBitmap(p);
}

TEST_F(ConvertTest, GrayAndColourMeetThroughEightBits) {
  // 16-bit gray to 24 bits takes the eight bits below HighBit.
  BITMAPHANDLE g = GrayBitmap(3, 1, 16, {0x0FFF, 0x0800, 0x0010}, 11);
  BITMAPHANDLE c{};
  ASSERT_EQ(V_KrnColorResBitmap(&g, &c, sizeof(c), 24, KRN_CRF_BYTEORDERRGB, nullptr, 0), KRN_SUCCESS);
  EXPECT_EQ(Colours(c), (std::vector<Colour>{{255, 255, 255}, {128, 128, 128}, {1, 1, 1}}));
  // With a LUT in use, gray values are painted through it.
  std::vector<RGBQUAD> lut(4096, RGBQUAD{1, 2, 3, 0});
  lut[0x800] = RGBQUAD{30, 20, 10, 0};
  ASSERT_EQ(V_KrnSetBitmapLUT(&g, lut.data(), 4096), KRN_SUCCESS);
  BITMAPHANDLE painted{};
  ASSERT_EQ(V_KrnColorResBitmap(&g, &painted, sizeof(painted), 32, KRN_CRF_BYTEORDERBGR, nullptr, 0), KRN_SUCCESS);
  EXPECT_EQ(Colours(painted)[1], (Colour{10, 20, 30}));
  EXPECT_EQ(Colours(painted)[0], (Colour{3, 2, 1}));

  // Colour to 16 bits: the luminance, 0 to 255, with HighBit 7.
  BITMAPHANDLE lum{};
  // The pixels of c have equal channels, so their luminance is that channel value itself.
  ASSERT_EQ(V_KrnColorResBitmap(&c, &lum, sizeof(lum), 16, 0, nullptr, 0), KRN_SUCCESS);
  EXPECT_EQ(Samples(lum), (std::vector<uint32_t>{255, 128, 1}));
  EXPECT_EQ(lum.HighBit, 7);
  EXPECT_EQ(lum.Order, KRN_ORDER_GRAY);

  // RGB to BGR swaps the bytes, and in place replaces the source.
  auto before = Colours(c);
  ASSERT_EQ(V_KrnColorResBitmap(&c, &c, sizeof(c), 24, KRN_CRF_BYTEORDERBGR, nullptr, 0), KRN_SUCCESS);
  EXPECT_EQ(c.Order, KRN_ORDER_BGR);
  EXPECT_EQ(Colours(c), before);
  EXPECT_EQ(Row(c, 0)[0], 255);
  // At three bytes a pixel, byte 6 is the first byte of pixel 2.
  EXPECT_EQ(Row(c, 0)[6], 1);

  // The refused calls in turn: a depth of 9 bits, a structure size four bytes short, a user
  // palette flag without a palette, and a gray-only function given colour. lum still holds the
  // earlier result and is freed below.
  EXPECT_EQ(V_KrnColorResBitmap(&c, &lum, sizeof(lum), 9, 0, nullptr, 0), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(V_KrnColorResBitmap(&c, &lum, sizeof(lum) - 4, 8, 0, nullptr, 0), KRN_ERROR_INV_STRUCT_SIZE);
  EXPECT_EQ(V_KrnColorResBitmap(&c, &lum, sizeof(lum), 8, KRN_CRF_USERPALETTE, nullptr, 0), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(V_KrnGrayDepthBitmap(&c, &lum, sizeof(lum), 16), KRN_ERROR_INV_PARAMETER);  // colour is no gray
  for (BITMAPHANDLE* p : {&g, &c, &painted, &lum}) V_KrnFreeBitmap(p);
}

TEST_F(ConvertTest, RangeScanFindsSignedAndUnsignedExtremes) {
  // lo and hi are the 64-bit results, minVal and maxVal the 32-bit fields of the handle. Unsigned
  // 0xFFFFFFFF does not fit the field, so MaxVal stops at INT32_MAX while hi is exact. The second
  // case is all negative (-2 and -16), so a maximum that started from 0 would show.
  struct Case {
    bool bSigned;
    std::vector<uint32_t> values;
    int64_t lo, hi;
    V_INT32 minVal, maxVal;
  } cases[] = {
      {true, {5, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX},
      {true, {0xFFFFFFFEu, 0xFFFFFFF0u}, -16, -2, -16, -2},
      {false, {7, 0xFFFFFFFFu, 3}, 3, 0xFFFFFFFFll, 3, INT32_MAX},
      {false, {100, 200, 150}, 100, 200, 100, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bSigned ? "signed" : "unsigned");
    BITMAPHANDLE b = GrayBitmap(static_cast<int>(c.values.size()), 1, 32, c.values, 31, c.bSigned);
    V_INT64 lo = 0, hi = 0;
    ASSERT_EQ(V_KrnScanBitmapRange(&b, &lo, &hi), KRN_SUCCESS);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
    EXPECT_EQ(b.MinVal, c.minVal);
    EXPECT_EQ(b.MaxVal, c.maxVal);
    V_KrnFreeBitmap(&b);
  }
  // 12 bits stored in 16 with a signed HighBit of 11.
  BITMAPHANDLE s = GrayBitmap(3, 1, 16, {0x0FFF, 0x0800, 0x07FF}, 11, true);
  // Both output pointers may be null; the results are then read from the handle.
  ASSERT_EQ(V_KrnScanBitmapRange(&s, nullptr, nullptr), KRN_SUCCESS);
  EXPECT_EQ(s.MinVal, -2048);
  EXPECT_EQ(s.MaxVal, 2047);
  V_KrnFreeBitmap(&s);
  BITMAPHANDLE colour{};
  ASSERT_EQ(V_KrnAllocateBitmap(&colour, sizeof(colour), 1, 2, 2, 24, 1, nullptr, 1, nullptr, 0), KRN_SUCCESS);
  EXPECT_EQ(V_KrnScanBitmapRange(&colour, nullptr, nullptr), KRN_ERROR_INV_PARAMETER);
  V_KrnFreeBitmap(&colour);
}

TEST_F(ConvertTest, AFailedConversionLeavesTheSourceAlone) {
  BITMAPHANDLE g = GrayBitmap(4, 4, 16, std::vector<uint32_t>(16, 0x1234), 15);
  // A copy of the handle, not of the pixels: it shares g's memory, serves only for comparison and
  // must not be freed itself.
  BITMAPHANDLE before = g;
  for (V_UINT32 n = 1; n <= 3; ++n) {
    V_KrnFailAllocation(n);
    V_INT32 r = V_KrnColorResBitmap(&g, &g, sizeof(g), 24, 0, nullptr, 0);
    // Switched off at once, so the allocations made below by the test itself are not hit.
    V_KrnFailAllocation(0);
    if (r == KRN_SUCCESS) {
      // On success the conversion in place has turned g into the 24-bit image, so it is freed and
      // the gray source and its copy are rebuilt for the next round.
      V_KrnFreeBitmap(&g);
      g = GrayBitmap(4, 4, 16, std::vector<uint32_t>(16, 0x1234), 15);
      before = g;
      continue;
    }
    EXPECT_EQ(r, KRN_ERROR_NO_MEMORY);
    // The handle must be unchanged byte for byte, its pointers included, before the pixels are
    // looked at.
    EXPECT_EQ(std::memcmp(&g, &before, sizeof(g)), 0);
    EXPECT_EQ(Samples(g), std::vector<uint32_t>(16, 0x1234));
  }
  V_KrnFreeBitmap(&g);
}

}  // namespace
