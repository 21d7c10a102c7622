// The image-processing plug-in: a table of cases per function, on kernel bitmaps.
#include "codecs/J2kCaller.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

using namespace vkcodectest;

namespace {

// Members are initialised in the order of their declaration, so plugin has to stay first: each
// pointer below is fetched from it. The list given to plugin holds the same names as the Get
// calls, and a new function goes into both.
struct ImgCorLib {
  Plugin plugin{"libVKIMGCOR15U.so",
                {"V_GetMinMaxVal", "V_ApplyLinearModalityLUT", "V_ApplyModalityLUT", "V_ApplyLinearVOILUT",
                 "V_ApplyVOILUT", "V_GetLinearVOILUT", "V_CountLUTColors", "V_CountLUTColorsExt", "V_ShiftBitmapData"}};
  pfnV_GetMinMaxVal minMax = plugin.Get<pfnV_GetMinMaxVal>("V_GetMinMaxVal");
  pfnV_ApplyLinearModalityLUT linearModality = plugin.Get<pfnV_ApplyLinearModalityLUT>("V_ApplyLinearModalityLUT");
  pfnV_ApplyModalityLUT modality = plugin.Get<pfnV_ApplyModalityLUT>("V_ApplyModalityLUT");
  pfnV_ApplyLinearVOILUT linearVoi = plugin.Get<pfnV_ApplyLinearVOILUT>("V_ApplyLinearVOILUT");
  pfnV_ApplyVOILUT voi = plugin.Get<pfnV_ApplyVOILUT>("V_ApplyVOILUT");
  pfnV_GetLinearVOILUT getLinear = plugin.Get<pfnV_GetLinearVOILUT>("V_GetLinearVOILUT");
  pfnV_CountLUTColors count = plugin.Get<pfnV_CountLUTColors>("V_CountLUTColors");
  pfnV_CountLUTColorsExt countExt = plugin.Get<pfnV_CountLUTColorsExt>("V_CountLUTColorsExt");
  pfnV_ShiftBitmapData shift = plugin.Get<pfnV_ShiftBitmapData>("V_ShiftBitmapData");
};

// The static is built on the first call, so the library is loaded once and then shared by the
// tests.
ImgCorLib& Lib() {
  static ImgCorLib l;
  return l;
}

class ImgCorTest : public CodecTest {
protected:
  // A failed ASSERT leaves SetUp at once and gtest then skips the test body, so no test goes on to
  // call through these pointers when the library did not load.
  void SetUp() override {
    ASSERT_TRUE(Lib().plugin.Loaded()) << Lib().plugin.Error();
    ASSERT_NE(Lib().shift, nullptr);
    CodecTest::SetUp();
  }
};

// Repeats v over the samples: with three values, sample 3 gets v[0] again and sample 4 gets v[1].
// v must not be empty, because its size is the divisor.
Image Values(uint32_t w, uint32_t h, int bits, std::vector<uint32_t> v) {
  Image im(w, h, bits);
  for (size_t i = 0; i < im.v.size(); ++i) im.v[i] = v[i % v.size()];
  return im;
}

// Copies the pixels out through the kernel's row call, with BytesPerLine as the distance between
// rows. FromRows is given no stride, so that distance has to be the one that follows from width
// and depth.
Image Read(const BITMAPHANDLE& bm) {
  std::vector<uint8_t> rows(size_t(bm.BytesPerLine) * bm.Height);
  for (V_INT32 y = 0; y < bm.Height; ++y)
    V_KrnGetBitmapRow(&bm, rows.data() + size_t(y) * bm.BytesPerLine, y, static_cast<V_UINT32>(bm.BytesPerLine));
  return FromRows(rows.data(), static_cast<uint32_t>(bm.Width), static_cast<uint32_t>(bm.Height), bm.BitsPerPixel);
}

// The value of a sample: bits lo … hi, sign-extended when signed.
int64_t Value(uint32_t sample, int lo, int hi, bool s) {
  // Sample 0x2000 with bits 2 … 13 signed: w is 12, the shifted field is 0x800 = 2048, its top bit
  // is set, so the result is 2048 - 4096 = -2048. The width must stay below 32, since 1u is
  // shifted by it.
  const int w = hi - lo + 1;
  const uint32_t v = (sample >> lo) & ((1u << w) - 1);
  return s && (v >> (w - 1)) ? int64_t(v) - (int64_t(1) << w) : int64_t(v);
}

// ---------------------------------------------------------------- min / max

TEST_F(ImgCorTest, GetMinMaxVal) {
  // lo, hi and s describe the field that the bitmap declares; mn and mx are the extremes expected
  // of the field's values, not of the raw samples.
  struct Case {
    const char* name;
    Image image;
    int lo, hi;
    bool s;
    int32_t mn, mx;
  };
  // In the first case 0xF003 counts as 3 and 0x8FFF as 0xFFF, because bits 12 … 15 lie outside the
  // field. With the field at bit 4, 0x00F0 is 0x0F and 0x0FFF is 0xFF. Results are signed 32-bit
  // numbers, so an unsigned 0xF0000000 is expected as 0x7FFFFFFF.
  const std::vector<Case> cases = {
      {"garbage above HighBit", Values(5, 3, 16, {0xF003, 0x8FFF, 0x0100}), 0, 11, false, 3, 0xFFF},
      {"signed 12, sign-extended", Values(5, 3, 16, {0x0800, 0x07FF, 0x0FFF, 0xF000}), 0, 11, true, -2048, 2047},
      {"the same unsigned", Values(5, 3, 16, {0x0800, 0x07FF, 0x0FFF, 0xF000}), 0, 11, false, 0, 4095},
      {"12-bit packed signed", Values(7, 1, 12, {0x801, 0x7FE, 0x005}), 0, 11, true, -2047, 2046},
      {"field from bit 4", Values(3, 3, 16, {0x00F0, 0x0FFF, 0x0A0F}), 4, 11, false, 0x0F, 0xFF},
      {"8-bit", Values(9, 2, 8, {17, 200, 3}), 0, 7, false, 3, 200},
      {"24-bit over all channels", Values(4, 2, 24, {9, 250, 40}), 0, 7, false, 9, 250},
      {"32-bit unsigned", Values(2, 2, 32, {5, 0x7FFFFFFF}), 0, 31, false, 5, 0x7FFFFFFF},
      {"32-bit above 2^31 - 1", Values(2, 2, 32, {5, 0xF0000000u}), 0, 31, false, 5, 0x7FFFFFFF},
      {"32-bit signed", Values(2, 2, 32, {0xFFFFFFFEu, 7}), 0, 31, true, -2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelBitmap bm(c.image, c.lo, c.hi, c.s);
    // Without an allocated bitmap the calls below would have nothing to work on, so a failure ends
    // the test here.
    ASSERT_EQ(bm.Result(), KRN_SUCCESS);
    V_INT32 mn = 0, mx = 0;
    ASSERT_EQ(Lib().minMax(bm.Get(), &mn, &mx), KRN_SUCCESS);
    EXPECT_EQ(mn, c.mn);
    EXPECT_EQ(mx, c.mx);
  }
  // A 1-bit bitmap as a bare handle, which therefore has to be freed by hand below. No pixel is
  // written into it, yet 0 and 1 are expected. Both outputs start at 5, so a call that leaves them
  // alone is noticed.
  BITMAPHANDLE one{};
  ASSERT_EQ(V_KrnAllocateBitmap(&one, sizeof one, KRN_MEMORY_CONVENTIONAL, 9, 2, 1, 0, nullptr, 1, nullptr, 0), KRN_SUCCESS);
  V_INT32 mn = 5, mx = 5;
  EXPECT_EQ(Lib().minMax(&one, &mn, &mx), KRN_SUCCESS);
  EXPECT_EQ(mn, 0);
  EXPECT_EQ(mx, 1);
  V_KrnFreeBitmap(&one);
  EXPECT_EQ(Lib().minMax(nullptr, &mn, &mx), KRN_ERROR_INV_PARAMETER);
  // V_KrnInitBitmap only describes a bitmap of 4 by 4 with 16 bits and attaches no pixels. The
  // call has to refuse such a handle, not just a null pointer.
  BITMAPHANDLE empty{};
  V_KrnInitBitmap(&empty, sizeof empty, 4, 4, 16);
  EXPECT_EQ(Lib().minMax(&empty, &mn, &mx), KRN_ERROR_INV_PARAMETER) << "no image memory";
}

// ---------------------------------------------------------------- modality

TEST_F(ImgCorTest, ApplyLinearModalityLUT) {
  // f gives the expected output value for an input value, computed as v * m + b with the rounding
  // and clamping of the case. outSigned, outLo and outHi are the field the handle must describe
  // afterwards. In this table flag 2 lets the field grow and flag 8 holds it to its old bits.
  struct Case {
    const char* name;
    Image image;
    int lo, hi;
    bool s;
    double b, m;
    V_UINT32 flags;
    bool outSigned;
    int outLo, outHi;
    std::function<int64_t(int64_t)> f;  // expected value from the input value
  };
  // Rounds halves away from zero: 1 * 0.5 - 100 = -99.5 becomes -100, and 4095 * 0.5 - 100 =
  // 1947.5 becomes 1948. Plain floor(v + 0.5) would turn -99.5 into -99.
  auto half = [](double v) { return int64_t(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5)); };
  const Image ct = Values(17, 3, 16, {0, 1, 1023, 1024, 2048, 4095, 3000});
  // The expected HighBit follows from the results. Slope 8 reaches 4095 * 8 = 32760, which takes
  // 15 bits, so bits 0 … 14; 12-bit storage has no room for that and stops at 4095. In the last
  // case the inputs 1, -1 and -2048 give 12, 8 and -4086, which fit 13 signed bits.
  const std::vector<Case> cases = {
      // -1024 … 3071 needs 13 bits as two's complement.
      {"-1024 / 1, widen", ct, 0, 11, false, -1024, 1, 2, true, 0, 12, [](int64_t v) { return v - 1024; }},
      {"0.5 with a negative intercept, widen", Values(9, 1, 16, {0, 1, 3, 5, 4095}), 0, 11, false, -100, 0.5, 2, true, 0, 11,
       [&](int64_t v) { return half(v * 0.5 - 100); }},
      {"-1024 / 1, clamped to the field", ct, 0, 11, false, -1024, 1, 2 | 8, false, 0, 11,
       [](int64_t v) { return std::max<int64_t>(v - 1024, 0); }},
      {"0.5 - 100, clamped", Values(9, 1, 16, {0, 1, 3, 5, 4095}), 0, 11, false, -100, 0.5, 8, false, 0, 11,
       [&](int64_t v) { return std::max<int64_t>(half(v * 0.5 - 100), 0); }},
      {"slope 8 widens HighBit", ct, 0, 11, false, 0, 8, 2, false, 0, 14, [](int64_t v) { return v * 8; }},
      {"slope 8 in 12-bit storage is clamped", Values(7, 1, 12, {0, 100, 4095}), 0, 11, false, 0, 8, 2, false, 0, 11,
       [](int64_t v) { return std::min<int64_t>(v * 8, 4095); }},
      {"signed input, field from bit 2", Values(5, 1, 16, {0x0004, 0x3FFC, 0x2000}), 2, 13, true, 10, 2, 2, true, 0, 12,
       [](int64_t v) { return v * 2 + 10; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelBitmap bm(c.image, c.lo, c.hi, c.s);
    ASSERT_EQ(bm.Result(), KRN_SUCCESS);
    // The function works in place, so the input must be read before the call; expected values
    // can't be computed from the bitmap later.
    const Image before = Read(*bm.Get());
    ASSERT_EQ(Lib().linearModality(bm.Get(), c.b, c.m, c.flags), KRN_SUCCESS);
    // A reference, not a copy: LowBit, HighBit, Flags and the extremes are those the call left in
    // the handle.
    const BITMAPHANDLE& b = *bm.Get();
    EXPECT_EQ((b.Flags & KRN_BITMAP_SIGNED) != 0, c.outSigned);
    EXPECT_EQ(b.LowBit, c.outLo);
    EXPECT_EQ(b.HighBit, c.outHi);
    const Image after = Read(b);
    int64_t mn = INT64_MAX, mx = INT64_MIN;
    for (size_t i = 0; i < before.v.size(); ++i) {
      // The input is decoded with the field of the case and the output with the field now in the
      // handle, as the two differ when the result was widened or moved down to bit 0.
      const int64_t want = c.f(Value(before.v[i], c.lo, c.hi, c.s));
      ASSERT_EQ(Value(after.v[i], b.LowBit, b.HighBit, c.outSigned), want) << i;
      mn = std::min(mn, want);
      mx = std::max(mx, want);
      // Applies when growing was not allowed, or when flag 8 overrides it. The mask can be built
      // from the input field because that field is then also the output field.
      if (!(c.flags & 2) || (c.flags & 8)) {
        // Clamped in place: bits outside the field are kept.
        const uint32_t field = ((1u << (c.hi - c.lo + 1)) - 1) << c.lo;
        ASSERT_EQ(after.v[i] & ~field, before.v[i] & ~field);
      }
    }
    // The call must also store the extremes of its results: -1024 and 3071 for the first case.
    EXPECT_EQ(b.MinVal, mn);
    EXPECT_EQ(b.MaxVal, mx);
  }
}

TEST_F(ImgCorTest, ApplyModalityLUT) {
  // The index is the value less the first mapped value, held to 0 … 4. With -2 as first, -4 gives
  // entry 0 (100), -1 gives entry 1 (200), and 2 and above give entry 4 (60000).
  const std::vector<V_UINT16> data = {100, 200, 300, 400, 60000};
  DICOMLUTDESCRIPTOR d{sizeof(DICOMLUTDESCRIPTOR), 5, -2, 16};
  // Signed 12-bit values -4 … 5: below the first entry, inside, above the last.
  KernelBitmap bm(Values(10, 1, 16, {0xFFC, 0xFFD, 0xFFE, 0xFFF, 0, 1, 2, 3, 4, 5}), 0, 11, true);
  ASSERT_EQ(Lib().modality(bm.Get(), data.data(), &d, 2), KRN_SUCCESS);
  const Image out = Read(*bm.Get());
  EXPECT_EQ(out.v, (std::vector<uint32_t>{100, 100, 100, 200, 300, 400, 60000, 60000, 60000, 60000}));
  // The input was signed, but table entries are unsigned, so the flag has to be gone. HighBit 15
  // comes from the 16 bits per entry, though the input field ended at bit 11.
  EXPECT_EQ(bm.Get()->Flags & KRN_BITMAP_SIGNED, 0u);
  EXPECT_EQ(bm.Get()->LowBit, 0);
  EXPECT_EQ(bm.Get()->HighBit, 15);
  EXPECT_EQ(bm.Get()->MinVal, 100);
  EXPECT_EQ(bm.Get()->MaxVal, 60000);
  // 8-bit entries into 12-bit storage.
  DICOMLUTDESCRIPTOR d8{sizeof(DICOMLUTDESCRIPTOR), 3, 0, 8};
  // 300 does not fit 8 bits and is expected as 255. Value 2 selects that entry, and value 9 lies
  // past the end and takes the same last entry.
  const std::vector<V_UINT16> small = {5, 7, 300};
  KernelBitmap b12(Values(4, 1, 12, {0, 1, 2, 9}), 0, 11, false);
  ASSERT_EQ(Lib().modality(b12.Get(), small.data(), &d8, 2), KRN_SUCCESS);
  EXPECT_EQ(Read(*b12.Get()).v, (std::vector<uint32_t>{5, 7, 255, 255}));
  EXPECT_EQ(b12.Get()->HighBit, 7);
  DICOMLUTDESCRIPTOR bad = d;
  bad.uStructSize = 12;
  EXPECT_EQ(Lib().modality(bm.Get(), data.data(), &bad, 2), KRN_ERROR_INV_STRUCT_SIZE);
  // Restores the valid descriptor, so that the entry count is the only thing wrong in the next
  // call and the size error can't come first.
  bad = d;
  bad.nNumberOfEntries = 0;
  EXPECT_EQ(Lib().modality(bm.Get(), data.data(), &bad, 2), KRN_ERROR_INV_PARAMETER);
}

// ---------------------------------------------------------------- VOI

// PS3.3 C.11.2.1.2.1 with y 0 … 255, written here from the standard's text.
uint8_t Reference(double x, double c, double w) {
  // Widths below 1 count as 1. Then both limits fall on c - 0.5 and the first two branches cover
  // every x, so the division by w - 1 is never reached with zero.
  if (w < 1) w = 1;
  double y;
  if (x <= c - 0.5 - (w - 1) / 2)
    y = 0;
  else if (x > c - 0.5 + (w - 1) / 2)
    y = 255;
  else
    y = ((x - (c - 0.5)) / (w - 1) + 0.5) * 255;
  // Rounds to the nearest level, halves upwards. For centre 40.5 and width 17 the ramp runs from
  // 32 to 48; x = 40 gives 127.5 and so level 128.
  return static_cast<uint8_t>(std::floor(y + 0.5));
}

// The display table of a bitmap, by value.
std::function<uint8_t(int64_t)> DisplayOf(const BITMAPHANDLE& b) {
  // The returned function owns a copy of the table, so it keeps showing this state even if the
  // bitmap gets another window. Masking v to w bits turns a negative value into its two's
  // complement index: with 12 bits, -1 reads entry 4095. Only red is looked at, which is enough
  // for grey tables.
  const int w = b.HighBit - b.LowBit + 1;
  if (b.BitsPerPixel == 8) {
    std::vector<RGBQUAD> pal(256);
    V_KrnGetBitmapColors(&b, 0, 256, pal.data());
    return [pal, w](int64_t v) { return pal[static_cast<size_t>(v & ((1 << w) - 1))].rgbRed; };
  }
  // The index can reach 2^w - 1, so the table must have an entry for each pattern of the field;
  // the VOI test checks LUTLength for that.
  std::vector<RGBQUAD> lut(b.pLUT, b.pLUT + b.LUTLength);
  return [lut, w](int64_t v) { return lut[static_cast<size_t>(v & ((int64_t(1) << w) - 1))].rgbRed; };
}

TEST_F(ImgCorTest, ApplyLinearVOILUTFollowsTheStandard) {
  struct Depth {
    const char* name;
    int bits, lo, hi;
    bool s;
  };
  const std::vector<Depth> depths = {{"8-bit palette", 8, 0, 7, false},
                                     {"12 stored in 16", 16, 0, 11, false},
                                     {"signed 12 packed", 12, 0, 11, true},
                                     {"16 signed", 16, 0, 15, true}};
  struct Window {
    double c, w;
  };
  // Widths 0 and -5 are expected to act like width 1, a hard step between 99 and 100. 2048 / 4096
  // spans the whole unsigned 12-bit range.
  const std::vector<Window> windows = {{100, 1}, {100, 0}, {100, -5}, {100, 2}, {2048, 4096}, {-300, 400}, {40.5, 17}};
  for (const Depth& d : depths) {
    // One bitmap serves all windows and flags of a depth, so each call must replace the table left
    // by the one before instead of building on it. The pixels are all 0; only the table is
    // examined.
    KernelBitmap bm(Constant(3, 2, d.bits, 0), d.lo, d.hi, d.s);
    ASSERT_EQ(bm.Result(), KRN_SUCCESS);
    const int width = d.hi - d.lo + 1;
    const int64_t vmin = d.s ? -(int64_t(1) << (width - 1)) : 0, vmax = d.s ? (int64_t(1) << (width - 1)) - 1 : (int64_t(1) << width) - 1;
    for (const Window& w : windows)
      for (V_UINT32 flags : {0u, 2u}) {
        SCOPED_TRACE(std::string(d.name) + " c " + std::to_string(w.c) + " w " + std::to_string(w.w) + " flags " + std::to_string(flags));
        ASSERT_EQ(Lib().linearVoi(bm.Get(), w.c, w.w, flags), KRN_SUCCESS);
        // The 8-bit bitmap carries its result in the palette, so the LUT fields are checked for
        // the other depths only.
        if (d.bits != 8) {
          EXPECT_EQ(bm.Get()->LUTLength, 1u << width);
          EXPECT_NE(bm.Get()->Flags & KRN_BITMAP_USE_LUT, 0u);
        }
        const auto shown = DisplayOf(*bm.Get());
        // The step limits the work: 1 for 8 bits, 4095 / 3000 + 1 = 2 for 12 bits and 65535 / 3000
        // + 1 = 22 for 16 bits.
        for (int64_t v = vmin; v <= vmax; v += (vmax - vmin) / 3000 + 1) {
          uint8_t want = Reference(double(v), w.c, w.w);
          // The inversion comes after rounding: level 128 turns into 127. Inverting first and
          // rounding then could differ by one at halves.
          if (flags & 2) want = static_cast<uint8_t>(255 - want);
          ASSERT_EQ(shown(v), want) << v;
        }
      }
  }
}

TEST_F(ImgCorTest, ApplyVOILUTScalesTheData) {
  struct Case {
    const char* name;
    std::vector<V_UINT16> data;
    DICOMLUTDESCRIPTOR d;
    bool s;
  };
  // One table falls from 255 to 0, the other rises in steps of 65 to 999 * 65 = 64935, which still
  // fits V_UINT16.
  std::vector<V_UINT16> ramp8(256), ramp16(1000);
  for (size_t i = 0; i < ramp8.size(); ++i) ramp8[i] = static_cast<V_UINT16>(255 - i);
  for (size_t i = 0; i < ramp16.size(); ++i) ramp16[i] = static_cast<V_UINT16>(i * 65);
  const std::vector<Case> cases = {
      {"8-bit data", ramp8, {sizeof(DICOMLUTDESCRIPTOR), 256, 100, 8}, false},
      {"16-bit data, signed first", ramp16, {sizeof(DICOMLUTDESCRIPTOR), 1000, -500, 16}, true},
      {"constant LUT of one entry", {777}, {sizeof(DICOMLUTDESCRIPTOR), 1, 0, 12}, false},
  };
  for (const Case& c : cases)
    for (V_UINT32 flags : {0u, 2u}) {
      SCOPED_TRACE(std::string(c.name) + (flags ? " inverted" : ""));
      KernelBitmap bm(Constant(2, 2, 16, 0), 0, 11, c.s);
      ASSERT_EQ(Lib().voi(bm.Get(), c.data.data(), &c.d, flags), KRN_SUCCESS);
      const auto shown = DisplayOf(*bm.Get());
      // Scaling is by the largest number the entry width can hold, not by the largest entry
      // present. The constant 777 with 12 bits gives 777 * 255 / 4095 = 48.4, so level 48, or 207
      // inverted.
      const double top = double((1 << c.d.nBitsPerEntry) - 1);
      for (int64_t v = c.s ? -2048 : 0; v <= (c.s ? 2047 : 4095); ++v) {
        // Values outside the mapped range use the nearest end: with first value 100 and 256
        // entries, 0 … 100 read entry 0 and 355 … 4095 read entry 255.
        const int64_t i = std::clamp<int64_t>(v - c.d.nFirstStoredPixelValueMapped, 0, c.d.nNumberOfEntries - 1);
        uint8_t want = static_cast<uint8_t>(std::floor(std::min<double>(c.data[static_cast<size_t>(i)], top) * 255 / top + 0.5));
        if (flags & 2) want = static_cast<uint8_t>(255 - want);
        ASSERT_EQ(shown(v), want) << v;
      }
    }
}

TEST_F(ImgCorTest, LinearWindowReadsBack) {
  struct Case {
    int bits, lo, hi;
    bool s;
    double c, w;
    V_UINT32 flags;
  };
  // For 4000 / 1000 the ramp would end at 4499, but the values stop at 4095, where the level is
  // only 152. The window must be found from the part of the ramp that is there.
  const std::vector<Case> cases = {
      {16, 0, 11, false, 1000, 400, 0}, {16, 0, 11, false, 40, 800, 2},  {16, 0, 11, false, 2048, 4096, 0},
      {16, 0, 11, false, 300, 1, 0},    {16, 0, 11, false, 300, 2, 0},   {16, 0, 15, true, -600, 1500, 0},
      {12, 0, 11, true, 0, 300, 2},     {8, 0, 7, false, 128, 256, 0},   {8, 0, 7, false, 60, 30, 2},
      {16, 0, 11, false, 4000, 1000, 0},  // a window reaching past the values
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("c " + std::to_string(c.c) + " w " + std::to_string(c.w));
    KernelBitmap bm(Constant(2, 2, c.bits, 0), c.lo, c.hi, c.s);
    ASSERT_EQ(Lib().linearVoi(bm.Get(), c.c, c.w, c.flags), KRN_SUCCESS);
    double gc = 0, gw = 0;
    ASSERT_EQ(Lib().getLinear(bm.Get(), &gc, &gw), KRN_SUCCESS);
    // The table holds levels rounded to 8 bits, so centre and width can't be recovered exactly;
    // one value of difference is allowed.
    EXPECT_NEAR(gc, c.c, 1.0);
    EXPECT_NEAR(gw, c.w, 1.0);
  }
  // A curved LUT is no window.
  KernelBitmap bm(Constant(2, 2, 16, 0), 0, 11, false);
  std::vector<RGBQUAD> curve(4096);
  // The curve rises from 0 to 255 like a window would, but its middle entry is about 56 where a
  // straight ramp has about 128.
  for (size_t i = 0; i < curve.size(); ++i) {
    const uint8_t y = static_cast<uint8_t>(std::lround(255 * std::pow(double(i) / 4095, 2.2)));
    curve[i] = RGBQUAD{y, y, y, 0};
  }
  ASSERT_EQ(V_KrnSetBitmapLUT(bm.Get(), curve.data(), static_cast<V_UINT32>(curve.size())), KRN_SUCCESS);
  double gc = 0, gw = 0;
  EXPECT_EQ(Lib().getLinear(bm.Get(), &gc, &gw), KRN_ERROR_LUT_NOT_LINEAR);
  // With the same level everywhere there is no slope from which to derive a centre or width.
  for (RGBQUAD& q : curve) q = RGBQUAD{9, 9, 9, 0};
  V_KrnSetBitmapLUT(bm.Get(), curve.data(), static_cast<V_UINT32>(curve.size()));
  EXPECT_EQ(Lib().getLinear(bm.Get(), &gc, &gw), KRN_ERROR_LUT_NOT_LINEAR) << "a constant LUT";
}

TEST_F(ImgCorTest, CountLUTColors) {
  auto lutOf = [](std::vector<uint8_t> ys) {
    std::vector<RGBQUAD> l;
    for (uint8_t y : ys) l.push_back(RGBQUAD{y, y, y, 0});
    return l;
  };
  struct Case {
    const char* name;
    std::vector<RGBQUAD> lut;
    V_UINT32 flags;
    V_INT32 n, first;
  };
  // The count runs from the last entry of the flat start to the first entry of the flat end, both
  // included. In the first case that is entry 2 to entry 6, so 5. In the signed case the order by
  // value is 0, 0, 20, 40, 50, 60, 255, 255 from -4 on, so -3 to 2, which is 6.
  const std::vector<Case> cases = {
      {"ramp inside", lutOf({0, 0, 0, 10, 20, 30, 255, 255}), 1, 5, 2},
      {"no flat ends", lutOf({1, 2, 3, 4}), 1, 4, 0},
      {"constant", lutOf({7, 7, 7, 7, 7}), 1, 1, 0},
      {"constant, signed", lutOf({7, 7, 7, 7}), 2, 1, -2},
      // Signed: index v mod 8, values -4 … 3; entries 4 … 7 are -4 … -1.
      {"signed modulo", lutOf({50, 60, 255, 255, 0, 0, 20, 40}), 2, 6, -3},
      {"colour differs only in blue", {RGBQUAD{1, 0, 0, 0}, RGBQUAD{1, 0, 0, 0}, RGBQUAD{2, 0, 0, 0}}, 1, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V_INT32 n = 0, first = 0;
    ASSERT_EQ(Lib().count(c.lut.data(), static_cast<V_UINT32>(c.lut.size()), c.flags, &n, &first), KRN_SUCCESS);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(first, c.first);
  }
  V_INT32 n = 0, first = 0;
  EXPECT_EQ(Lib().count(nullptr, 4, 1, &n, &first), KRN_ERROR_INV_PARAMETER);
  // Over the bitmap's own LUT: the window's ramp.
  KernelBitmap bm(Constant(2, 2, 16, 0), 0, 11, true);
  ASSERT_EQ(Lib().linearVoi(bm.Get(), 100, 51, 0), KRN_SUCCESS);
  // The bitmap is signed, so the black run starts at entry 2048 (value -2048), passes entry 4095
  // (value -1) and goes on from entry 0. Only a walk in the order of the values finds where it
  // ends.
  ASSERT_EQ(Lib().countExt(bm.Get(), 0, &n, &first), KRN_SUCCESS);
  // Values up to c - 0.5 - (w - 1)/2 = 74.5 are 0: the last of them is 74; from 125 on 255.
  EXPECT_EQ(first, 74);
  EXPECT_EQ(n, 125 - 74 + 1);
}

// ---------------------------------------------------------------- shift

TEST_F(ImgCorTest, ShiftBitmapData) {
  // lo and hi bound the field in the source, dlo is the bit where it starts in the destination,
  // and dbits is the destination's depth.
  struct Case {
    const char* name;
    Image image;
    bool s;
    int lo, hi, dlo, dbits;
  };
  std::vector<Case> cases;
  // With these odd widths a packed 12-bit row ends in the middle of a byte: 7 samples take 84
  // bits.
  for (uint32_t w : {1u, 7u, 9u, 17u, 513u}) {
    cases.push_back({"12 to 16 keeps the values", Noise(w, 3, 12, 12, w), false, 0, 11, 0, 16});
    cases.push_back({"signed 12 to 16", Noise(w, 1, 12, 12, w + 1), true, 0, 11, 0, 16});
  }
  cases.push_back({"16 bits 4 … 15 to 12", Noise(9, 3, 16, 16, 1), false, 4, 15, 0, 12});
  cases.push_back({"8 to bit 3 of 16", Noise(9, 3, 8, 8, 2), false, 0, 7, 3, 16});
  cases.push_back({"16 to 8", Noise(9, 3, 16, 16, 3), false, 8, 15, 0, 8});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(c.image.w));
    KernelBitmap src(c.image, 0, c.image.bits - 1, c.s);
    src.Get()->XResolution = 150;
    src.Get()->YResolution = 75;
    // -3 and 99 are markers, unrelated to the noise. Finding them in the destination shows that
    // the extremes are carried over, not computed anew.
    src.Get()->MinVal = -3;
    src.Get()->MaxVal = 99;
    BITMAPHANDLE dst{};
    // Deliberately a different size and depth: the call has to give the destination its own
    // geometry and memory, which is freed at the end of each round.
    V_KrnInitBitmap(&dst, sizeof dst, 1, 1, 8);
    ASSERT_EQ(Lib().shift(src.Get(), c.lo, c.hi, &dst, c.dlo, c.dbits), KRN_SUCCESS);
    EXPECT_EQ(dst.BitsPerPixel, c.dbits);
    EXPECT_EQ(dst.LowBit, c.dlo);
    // The field keeps its width: bits 0 … 7 placed at bit 3 end at bit 10.
    EXPECT_EQ(dst.HighBit, c.dlo + c.hi - c.lo);
    EXPECT_EQ((dst.Flags & KRN_BITMAP_SIGNED) != 0, c.s);
    EXPECT_EQ(dst.XResolution, 150);
    EXPECT_EQ(dst.YResolution, 75);
    EXPECT_EQ(dst.MinVal, -3);
    EXPECT_EQ(dst.MaxVal, 99);
    const Image out = Read(dst);
    for (size_t i = 0; i < out.v.size(); ++i) {
      ASSERT_EQ(Value(out.v[i], dst.LowBit, dst.HighBit, c.s), Value(c.image.v[i], c.lo, c.hi, c.s)) << i;
      // Code that ignores HighBit and reads the whole signed word must see the same value: 12-bit
      // 0x800 has to be stored as 0xF800 in 16 bits, both being -2048.
      if (c.s && c.dlo == 0) {
        // Sign-extended through the destination.
        const int32_t full = static_cast<int32_t>(out.v[i] << (32 - c.dbits)) >> (32 - c.dbits);
        ASSERT_EQ(full, Value(c.image.v[i], c.lo, c.hi, true));
      }
    }
    V_KrnFreeBitmap(&dst);
  }
  // Each call breaks one rule: bit 12 does not exist in a 12-bit source, 12 bits from bit 8 would
  // end at bit 19 of 16, source and destination are the same handle, and 24 bits is no accepted
  // depth.
  KernelBitmap src(Noise(4, 4, 12, 12, 1), 0, 11, false);
  BITMAPHANDLE dst{};
  EXPECT_EQ(Lib().shift(src.Get(), 0, 12, &dst, 0, 16), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(Lib().shift(src.Get(), 0, 11, &dst, 8, 16), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(Lib().shift(src.Get(), 0, 11, src.Get(), 0, 16), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(Lib().shift(src.Get(), 0, 11, &dst, 0, 24), KRN_ERROR_INV_PARAMETER);
}

}  // namespace
