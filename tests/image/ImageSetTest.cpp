/*
 * Checks what SetInfoImage writes into a data set when it is given a bitmap. Target supplies a
 * data set that already holds attributes which may not fit the new image, and Bitmap supplies a 6
 * x 4 bitmap whose bit range, sign and values a test can change before the call. The tests then
 * read the attributes back through Target, looking both at what was written and at what was
 * removed. The last test passes flags that stop all or part of the writing.
 */
#include "DSImage.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

constexpr uint32_t T(uint16_t g, uint16_t e) { return (uint32_t(g) << 16) | e; }

// Owns the bitmap data from construction to destruction. Do not copy it: both copies would free
// the same handle. Width 6 and height 4 differ so that swapped rows and columns show.
struct Bitmap {
  BITMAPHANDLE bm{};
  Bitmap(int bits, int order = KRN_ORDER_GRAY) {
    EXPECT_EQ(V_KrnAllocateBitmap(&bm, sizeof bm, KRN_MEMORY_CONVENTIONAL, 6, 4, bits, order, nullptr, KRN_TOP_LEFT,
                                  nullptr, 0),
              KRN_SUCCESS);
  }
  ~Bitmap() { V_KrnFreeBitmap(&bm); }
};

// A data set with an empty pixel data element and old attributes: (0028,1053), (0028,0006) and a
// palette descriptor. The getters pass a type number that must match the buffer: 2 for V_UINT32, 4
// for double, 0 for text.
struct Target {
  std::unique_ptr<VDicomDS> ds = std::make_unique<VDicomDS>();
  pDICOMELEMENT px = nullptr;
  Target() {
    // Attributes the writer must replace or drop.
    const double one = 1;
    ds->FindSetValue(nullptr, T(0x28, 0x1053), &one, 1, 4);
    ds->FindSetValue(nullptr, T(0x28, 0x0006), &one, 1, 4);
    const V_UINT32 d[3] = {16, 0, 16};
    ds->FindSetValue(nullptr, T(0x28, 0x1101), d, 3, 2);
    px = ds->InsertElement(nullptr, FALSE, T(0x7FE0, 0x0010), 0x4F57, FALSE, 0xFFFFFFFF);
  }
  bool Has(uint32_t tag) { return ds->FindFirstElement(nullptr, tag, TRUE) != nullptr; }
  V_UINT32 U(uint32_t tag) {
    // No case expects 0xDEAD, so a read that stores nothing fails the comparison instead of
    // passing as 0. The -1 in D does the same job.
    V_UINT32 v = 0xDEAD;
    ds->FindGetValue(nullptr, tag, &v, 0, 1, 2);
    return v;
  }
  double D(uint32_t tag) {
    double v = -1;
    ds->FindGetValue(nullptr, tag, &v, 0, 1, 4);
    return v;
  }
  std::string S(uint32_t tag) {
    // Reads at most 31 characters into 32 zeroed bytes, so the text stays terminated.
    char buf[32] = {};
    ds->FindGetValue(nullptr, tag, buf, 0, 31, 0);
    return buf;
  }
};

TEST(SetInfoImage, AttributesFromABitmap) {
  struct Case {
    const char* name;
    int bits, order, low, high;
    bool bSigned;
    V_UINT32 photometric;
    V_UINT32 ba, bs, hb, pr, spp;
    const char* text;
  };
  // Bits stored follow from the bit range: low bit 0 and high bit 11 give 12 bits stored in 16
  // allocated. A 24-bit bitmap becomes 3 samples of 8 bits each.
  const Case cases[] = {
      {"8-bit MONOCHROME2", 8, KRN_ORDER_RGB, 0, 7, false, PHOTOMETRIC_MONOCHROME2, 8, 8, 7, 0, 1, "MONOCHROME2"},
      {"16-bit, high bit 11", 16, KRN_ORDER_GRAY, 0, 11, false, PHOTOMETRIC_MONOCHROME2, 16, 12, 11, 0, 1,
       "MONOCHROME2"},
      {"signed 16-bit", 16, KRN_ORDER_GRAY, 0, 15, true, PHOTOMETRIC_MONOCHROME1, 16, 16, 15, 1, 1, "MONOCHROME1"},
      {"24-bit RGB", 24, KRN_ORDER_BGR, 0, 7, false, PHOTOMETRIC_RGB, 8, 8, 7, 0, 3, "RGB"},
      {"32-bit", 32, KRN_ORDER_GRAY, 0, 31, true, PHOTOMETRIC_MONOCHROME2, 32, 32, 31, 0, 1, "MONOCHROME2"},
      {"1-bit", 1, KRN_ORDER_RGB, 0, 0, false, PHOTOMETRIC_MONOCHROME2, 1, 1, 0, 0, 1, "MONOCHROME2"},
  };
  for (const Case& c : cases) {
    Target t;
    Bitmap b(c.bits, c.order);
    b.bm.LowBit = c.low;
    b.bm.HighBit = c.high;
    if (c.bSigned) b.bm.Flags |= KRN_BITMAP_SIGNED;
    // With S = 10 and L = 2000, the window centre is (2000 + 10) / 2 = 1005 and the width 2000 -
    // 10 = 1990.
    b.bm.MinVal = 10;
    b.bm.MaxVal = 2000;
    vkd::IMAGEINFO info;
    t.ds->SetInfoImage(t.px, &info, &b.bm, 0, c.photometric, TRUE, 0);
    EXPECT_EQ(t.U(T(0x28, 0x100)), c.ba) << c.name;
    EXPECT_EQ(t.U(T(0x28, 0x101)), c.bs) << c.name;
    EXPECT_EQ(t.U(T(0x28, 0x102)), c.hb) << c.name;
    EXPECT_EQ(t.U(T(0x28, 0x103)), c.pr) << c.name;
    EXPECT_EQ(t.U(T(0x28, 0x002)), c.spp) << c.name;
    EXPECT_EQ(t.U(T(0x28, 0x010)), 4u) << c.name;
    EXPECT_EQ(t.U(T(0x28, 0x011)), 6u) << c.name;
    EXPECT_EQ(t.S(T(0x28, 0x004)), c.text) << c.name;
    // Target has already set this attribute, so for one sample the call has to remove it, not
    // merely skip writing it.
    EXPECT_EQ(t.Has(T(0x28, 0x006)), c.spp == 3) << c.name << ": planar configuration only for 3 samples";
    // The 1-bit case loses the old slope and palette and gets no value range, although MinVal and
    // MaxVal are set. The 16-bit cases get the range and the window derived from it.
    if (c.bits == 1) {
      EXPECT_FALSE(t.Has(T(0x28, 0x1101))) << c.name;
      EXPECT_FALSE(t.Has(T(0x28, 0x1053))) << c.name;
      EXPECT_FALSE(t.Has(T(0x28, 0x106))) << c.name;
    } else if (c.bits == 16) {
      EXPECT_EQ(t.U(T(0x28, 0x106)), 10u) << c.name;
      EXPECT_EQ(t.U(T(0x28, 0x107)), 2000u) << c.name;
      EXPECT_EQ(t.D(T(0x28, 0x1050)), 1005.0) << c.name << ": (L + S) / 2";
      EXPECT_EQ(t.D(T(0x28, 0x1051)), 1990.0) << c.name << ": L - S";
      EXPECT_FALSE(t.Has(T(0x28, 0x1053))) << c.name;
      EXPECT_FALSE(t.Has(T(0x28, 0x1101))) << c.name;
    }
  }
}

TEST(SetInfoImage, PaletteOfAColourBitmap) {
  Target t;
  Bitmap b(8, KRN_ORDER_RGB);
  RGBQUAD colors[256];
  // Red falls while green rises and blue stays at 51, so swapped channels give different numbers.
  for (int i = 0; i < 256; ++i) {
    colors[i] = RGBQUAD{};
    colors[i].rgbRed = V_UINT8(255 - i);
    colors[i].rgbGreen = V_UINT8(i);
    colors[i].rgbBlue = 51;
  }
  ASSERT_EQ(V_KrnPutBitmapColors(&b.bm, 0, 256, colors), KRN_SUCCESS);
  vkd::IMAGEINFO info;
  t.ds->SetInfoImage(t.px, &info, &b.bm, 0, PHOTOMETRIC_PALETTE, TRUE, 0);
  V_UINT16 d[3] = {};
  ASSERT_EQ(t.ds->FindGetValue(nullptr, T(0x28, 0x1101), d, 0, 3, 1), 3u);
  EXPECT_EQ(d[0], 256);
  EXPECT_EQ(d[1], 0);
  EXPECT_EQ(d[2], 16);
  V_UINT16 red[256] = {}, blue[256] = {};
  ASSERT_EQ(t.ds->FindGetValue(nullptr, T(0x28, 0x1201), red, 0, 256, 1), 256u);
  ASSERT_EQ(t.ds->FindGetValue(nullptr, T(0x28, 0x1203), blue, 0, 256, 1), 256u);
  // Palette entries are widened from 8 to 16 bits by v * 65535 / 255, which is v * 257: 255
  // becomes 65535 and 51 becomes 13107.
  EXPECT_EQ(red[0], 65535u * 255 / 255) << "the bitmap's red is the palette entry's rgbRed";
  EXPECT_EQ(blue[7], 51u * 65535 / 255);
  EXPECT_EQ(t.S(T(0x28, 0x004)), "PALETTE COLOR");
}

TEST(SetInfoImage, FlagsThatHoldItBack) {
  // Each flag is tried alone on a fresh Target. The missing (0028,0100) shows that nothing was
  // written, and the surviving (0028,1053) shows that the old attributes were not cleared either.
  for (V_UINT32 flags : {0x08u, 0x10u, 0x20u, 0x40u, 0x80u}) {
    Target t;
    Bitmap b(16);
    vkd::IMAGEINFO info;
    t.ds->SetInfoImage(t.px, &info, &b.bm, 0, PHOTOMETRIC_MONOCHROME2, TRUE, flags);
    EXPECT_FALSE(t.Has(T(0x28, 0x100))) << flags;
    EXPECT_TRUE(t.Has(T(0x28, 0x1053))) << flags;
  }
  Target t;
  Bitmap b(16);
  vkd::IMAGEINFO info;
  t.ds->SetInfoImage(t.px, &info, &b.bm, 0, PHOTOMETRIC_MONOCHROME2, TRUE, 0x20000000u);
  EXPECT_TRUE(t.Has(T(0x28, 0x100))) << "the geometry is written";
  EXPECT_FALSE(t.Has(T(0x28, 0x106))) << "but no value range";
  EXPECT_TRUE(t.Has(T(0x28, 0x1053)));
}

}  // namespace
