/*
 * Checks the kernel's bitmap handles: allocating or wrapping an image, moving rows, palettes and
 * lookup tables, deep copies, lists and gray classification. A BITMAPHANDLE has public fields that
 * callers may edit, while the image hangs off pPrivData, so several tests alter the fields and
 * expect the kernel to cope. Most bitmaps come from the Allocate helper, and Stride and Pattern
 * supply the expected row length and contents independently of the kernel. Ownership is the
 * recurring theme: a handle is freed by whoever holds it, a wrapped buffer stays with the caller,
 * and a list takes over what is inserted.
 */
#include "KernelFixture.hpp"

#include <climits>
#include <cstring>
#include <vector>

namespace {

using BitmapTest = KernelTest;

constexpr V_INT32 kDepths[] = {1, 8, 12, 16, 24, 32};
// At 1 bit per pixel, 7 pixels fit in one byte and 9 spill into a second, so partly used bytes and
// row padding are both covered.
constexpr V_INT32 kWidths[] = {1, 7, 9};

// Rounds a row up to whole 32-bit words: 7 pixels at 24 bits are 168 bits, (168 + 31) / 32 = 6
// words, so 24 bytes of which 3 are padding. The product is 32-bit, so use it for small shapes
// only.
V_INT32 Stride(V_INT32 w, V_INT32 bpp) { return ((w * bpp + 31) / 32) * 4; }

// 89 is odd, so the values do not repeat within 256 bytes, and neighbouring seeds shift every byte
// by 7. A row that is displaced or swapped with another therefore shows up.
std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 89 + seed * 7 + 1);
  return v;
}

// Makes a top-left bitmap whose image memory the kernel provides, hence the null buffer of size 0.
// On success the caller has to free the handle.
V_INT32 Allocate(BITMAPHANDLE& b, V_INT32 w, V_INT32 h, V_INT32 bpp, V_INT32 order = KRN_ORDER_BGR,
                 const RGBQUAD* pal = nullptr) {
  return V_KrnAllocateBitmap(&b, sizeof(b), KRN_MEMORY_CONVENTIONAL, w, h, bpp, order, pal, KRN_TOP_LEFT, nullptr, 0);
}

// Every row put is the row got, for each depth and odd widths; the owned image has exactly
// BytesPerLine * Height bytes, so a stray byte is a heap overflow under asan, and the
// wrapped buffer carries guard bytes that must stay as they were.
TEST_F(BitmapTest, RowsRoundTripAtEveryDepthAndWidth) {
  constexpr size_t kGuard = 64;
  for (V_INT32 bpp : kDepths) {
    for (V_INT32 w : kWidths) {
      SCOPED_TRACE(testing::Message() << bpp << " bits, width " << w);
      const V_INT32 h = 3;
      const V_INT32 bpl = Stride(w, bpp);
      BITMAPHANDLE owned{};
      ASSERT_EQ(Allocate(owned, w, h, bpp), KRN_SUCCESS);
      EXPECT_EQ(owned.BytesPerLine, bpl);
      EXPECT_EQ(owned.Width, w);
      EXPECT_EQ(owned.Height, h);
      EXPECT_EQ(owned.BitsPerPixel, bpp);
      EXPECT_EQ(owned.ViewPerspective, KRN_TOP_LEFT);
      EXPECT_TRUE(owned.Flags & KRN_BITMAP_ALLOCATED);
      EXPECT_EQ(owned.nColors, bpp <= 8 ? (1 << bpp) : 0);
      // BGR was requested, but the kernel reports the order that fits the depth: gray at 12 and 16
      // bits, RGB for palette depths, and the requested one only at 24 and 32.
      EXPECT_EQ(owned.Order, (bpp == 12 || bpp == 16) ? KRN_ORDER_GRAY : bpp <= 8 ? KRN_ORDER_RGB : KRN_ORDER_BGR);

      // Layout is 64 guard bytes, the image, 64 guard bytes. For width 9 at 24 bits a row takes 28
      // bytes, so the total is 64 + 84 + 64 = 212.
      std::vector<unsigned char> store(kGuard + static_cast<size_t>(bpl) * h + kGuard, 0xA5);
      BITMAPHANDLE wrapped{};
      ASSERT_EQ(V_KrnAllocateBitmap(&wrapped, sizeof(wrapped), KRN_MEMORY_USER, w, h, bpp, KRN_ORDER_BGR, nullptr,
                                    KRN_TOP_LEFT, store.data() + kGuard, static_cast<V_UINT64>(bpl) * h),
                KRN_SUCCESS);

      for (BITMAPHANDLE* b : {&owned, &wrapped}) {
        ASSERT_EQ(V_KrnLockBitmap(b), KRN_SUCCESS);
        for (V_INT32 y = 0; y < h; ++y) {
          auto row = Pattern(static_cast<size_t>(bpl), static_cast<unsigned>(y + bpp));
          EXPECT_EQ(V_KrnPutBitmapRow(b, row.data(), y, static_cast<V_UINT32>(bpl)), bpl);
        }
        // Reading starts only after all rows are written, so a put that spilled into a
        // neighbouring row is noticed.
        for (V_INT32 y = 0; y < h; ++y) {
          std::vector<unsigned char> back(static_cast<size_t>(bpl) + 8, 0xEE);
          // Asking for more than the last row holds moves only what is there.
          V_UINT32 ask = static_cast<V_UINT32>(bpl + (y == h - 1 ? 8 : 0));
          // The last row is asked for 8 bytes too many, yet the result is still bpl because the
          // image ends there. The 0xEE bytes behind the row show whether more was copied.
          EXPECT_EQ(V_KrnGetBitmapRow(b, back.data(), y, ask), bpl);
          auto row = Pattern(static_cast<size_t>(bpl), static_cast<unsigned>(y + bpp));
          EXPECT_TRUE(std::equal(row.begin(), row.end(), back.begin())) << "row " << y;
          EXPECT_EQ(back[static_cast<size_t>(bpl)], 0xEE);
        }
        // Several rows in one call follow each other at BytesPerLine.
        std::vector<unsigned char> all(static_cast<size_t>(bpl) * h);
        EXPECT_EQ(V_KrnGetBitmapRow(b, all.data(), 0, static_cast<V_UINT32>(all.size())), bpl * h);
        auto last = Pattern(static_cast<size_t>(bpl), static_cast<unsigned>(h - 1 + bpp));
        EXPECT_TRUE(std::equal(last.begin(), last.end(), all.end() - bpl));
        ASSERT_EQ(V_KrnUnlockBitmap(b), KRN_SUCCESS);
      }
      for (size_t i = 0; i < kGuard; ++i) {
        ASSERT_EQ(store[i], 0xA5) << "before, " << i;
        ASSERT_EQ(store[store.size() - 1 - i], 0xA5) << "after, " << i;
      }
      EXPECT_EQ(V_KrnFreeBitmap(&owned), KRN_SUCCESS);
      EXPECT_EQ(V_KrnFreeBitmap(&wrapped), KRN_SUCCESS);
    }
  }
}

TEST_F(BitmapTest, RowsOutsideTheHeightFailAndMoveNothing) {
  BITMAPHANDLE b{};
  ASSERT_EQ(Allocate(b, 9, 4, 16), KRN_SUCCESS);
  std::vector<unsigned char> image(static_cast<size_t>(b.BytesPerLine) * 4, 0x3C);
  // Each put passes the start of image, which works because all its bytes are equal.
  for (V_INT32 y = 0; y < 4; ++y) V_KrnPutBitmapRow(&b, image.data(), y, static_cast<V_UINT32>(b.BytesPerLine));
  std::vector<unsigned char> buf(static_cast<size_t>(b.BytesPerLine), 0x77);
  // -1 and 4 lie just outside. The extremes catch 32-bit offset arithmetic: with 20 bytes per
  // line, INT32_MIN * 20 would wrap to 0 and look like row 0.
  for (V_INT32 row : {-1, 4, 5, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(row);
    EXPECT_LT(V_KrnGetBitmapRow(&b, buf.data(), row, static_cast<V_UINT32>(buf.size())), 0);
    for (unsigned char c : buf) ASSERT_EQ(c, 0x77);
    // buf holds 0x77 while the image holds 0x3C, so a put that wrote anything despite its error
    // would show in the full comparison below.
    EXPECT_LT(V_KrnPutBitmapRow(&b, buf.data(), row, static_cast<V_UINT32>(buf.size())), 0);
  }
  std::vector<unsigned char> back(image.size());
  EXPECT_EQ(V_KrnGetBitmapRow(&b, back.data(), 0, static_cast<V_UINT32>(back.size())), static_cast<V_INT32>(back.size()));
  EXPECT_EQ(back, image);
  EXPECT_LT(V_KrnGetBitmapRow(&b, nullptr, 0, 4), 0);

  // A handle whose public shape was enlarged after allocation is refused, not overrun.
  BITMAPHANDLE grown = b;
  grown.Height = 1000;
  // Row 999 is within the Height the handle now claims, so the refusal must rest on the image
  // really allocated. grown shares that image with b and must not be freed itself.
  EXPECT_LT(V_KrnGetBitmapRow(&grown, buf.data(), 999, static_cast<V_UINT32>(buf.size())), 0);
  grown = b;
  grown.BytesPerLine *= 100;
  // The stride now claims 2000 bytes, which would place row 3 at offset 6000 of an 80-byte image.
  EXPECT_LT(V_KrnGetBitmapRow(&grown, buf.data(), 3, static_cast<V_UINT32>(buf.size())), 0);
  V_KrnFreeBitmap(&b);
  EXPECT_LT(V_KrnGetBitmapRow(&b, buf.data(), 0, 4), 0);  // freed: no image
}

TEST_F(BitmapTest, AWrappedBufferSurvivesFree) {
  std::vector<unsigned char> store(static_cast<size_t>(Stride(7, 24)) * 5, 0x42);
  BITMAPHANDLE b{};
  ASSERT_EQ(V_KrnAllocateBitmap(&b, sizeof(b), KRN_MEMORY_USER, 7, 5, 24, KRN_ORDER_RGB, nullptr, KRN_TOP_LEFT,
                                store.data(), store.size()),
            KRN_SUCCESS);
  EXPECT_EQ(b.Order, KRN_ORDER_RGB);
  ASSERT_EQ(V_KrnFreeBitmap(&b), KRN_SUCCESS);
  // Free clears the image pointer and the allocated flag but keeps uStructSize, which leaves the
  // handle empty yet still valid to pass in again.
  EXPECT_EQ(b.pPrivData, nullptr);
  EXPECT_EQ(b.Flags & KRN_BITMAP_ALLOCATED, 0u);
  EXPECT_EQ(b.uStructSize, sizeof(BITMAPHANDLE));
  for (unsigned char c : store) ASSERT_EQ(c, 0x42);
  EXPECT_EQ(V_KrnFreeBitmap(&b), KRN_SUCCESS);  // freeing an empty handle again is harmless

  // Too small a buffer, or none, is refused.
  EXPECT_EQ(V_KrnAllocateBitmap(&b, sizeof(b), KRN_MEMORY_USER, 7, 5, 24, KRN_ORDER_RGB, nullptr, KRN_TOP_LEFT,
                                store.data(), store.size() - 1),
            KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(V_KrnAllocateBitmap(&b, sizeof(b), KRN_MEMORY_USER, 7, 5, 24, KRN_ORDER_RGB, nullptr, KRN_TOP_LEFT, nullptr,
                                store.size()),
            KRN_ERROR_INV_PARAMETER);
  // Memory type 3 is refused even though the null buffer and size 0 are what a conventional
  // allocation passes.
  EXPECT_EQ(V_KrnAllocateBitmap(&b, sizeof(b), 3, 7, 5, 24, KRN_ORDER_RGB, nullptr, KRN_TOP_LEFT, nullptr, 0),
            KRN_ERROR_INV_PARAMETER);
}

TEST_F(BitmapTest, ACopyIsDeep) {
  std::vector<RGBQUAD> pal(256);
  for (int i = 0; i < 256; ++i) pal[i] = RGBQUAD{static_cast<V_UINT8>(i), static_cast<V_UINT8>(255 - i), 9, 0};
  BITMAPHANDLE src{};
  ASSERT_EQ(Allocate(src, 9, 3, 8, KRN_ORDER_RGB, pal.data()), KRN_SUCCESS);
  std::vector<RGBQUAD> lut(4096);
  // The low byte and i >> 4 together hold all 12 bits of the index, so all 4096 entries differ and
  // a misplaced one is detected.
  for (size_t i = 0; i < lut.size(); ++i) lut[i] = RGBQUAD{static_cast<V_UINT8>(i), static_cast<V_UINT8>(i >> 4), 1, 0};
  ASSERT_EQ(V_KrnSetBitmapLUT(&src, lut.data(), static_cast<V_UINT32>(lut.size())), KRN_SUCCESS);
  EXPECT_TRUE(src.Flags & KRN_BITMAP_USE_LUT);
  auto rows = Pattern(static_cast<size_t>(src.BytesPerLine) * 3, 4);
  ASSERT_EQ(V_KrnPutBitmapRow(&src, rows.data(), 0, static_cast<V_UINT32>(rows.size())), static_cast<V_INT32>(rows.size()));
  // Set directly in the handle after allocation, so the copy has to take them from the public
  // fields.
  src.XResolution = 300;
  src.MinVal = 3;
  src.MaxVal = 200;

  BITMAPHANDLE copy{};
  ASSERT_EQ(V_KrnCopyBitmap(&copy, &src, sizeof(copy)), KRN_SUCCESS);
  EXPECT_NE(copy.pPrivData, src.pPrivData);
  EXPECT_NE(copy.pPalette, src.pPalette);
  EXPECT_NE(copy.pLUT, src.pLUT);
  // The source goes first on purpose: everything read from the copy afterwards must live in its
  // own memory.
  ASSERT_EQ(V_KrnFreeBitmap(&src), KRN_SUCCESS);

  EXPECT_EQ(copy.XResolution, 300);
  EXPECT_EQ(copy.MinVal, 3);
  EXPECT_EQ(copy.MaxVal, 200);
  EXPECT_TRUE(copy.Flags & KRN_BITMAP_USE_LUT);
  std::vector<unsigned char> back(rows.size());
  EXPECT_EQ(V_KrnGetBitmapRow(&copy, back.data(), 0, static_cast<V_UINT32>(back.size())), static_cast<V_INT32>(back.size()));
  EXPECT_EQ(back, rows);
  std::vector<RGBQUAD> palBack(256);
  EXPECT_EQ(V_KrnGetBitmapColors(&copy, 0, 256, palBack.data()), 256);
  EXPECT_EQ(std::memcmp(palBack.data(), pal.data(), 256 * sizeof(RGBQUAD)), 0);
  ASSERT_EQ(copy.LUTLength, lut.size());
  EXPECT_EQ(std::memcmp(copy.pLUT, lut.data(), lut.size() * sizeof(RGBQUAD)), 0);
  // A handle cannot be its own target. The refusal must leave it intact, as it is still freed
  // below.
  EXPECT_EQ(V_KrnCopyBitmap(&copy, &copy, sizeof(copy)), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(V_KrnFreeBitmap(&copy), KRN_SUCCESS);
}

// The palette and LUT may be handed to another handle (as a filter does with its local
// bitmap): the first handle forgets them, and each is freed exactly once.
TEST_F(BitmapTest, FreeingAHandleWithClearedPaletteAndLutIsFine) {
  BITMAPHANDLE local{};
  ASSERT_EQ(Allocate(local, 4, 4, 8), KRN_SUCCESS);
  RGBQUAD lut[16] = {};
  ASSERT_EQ(V_KrnSetBitmapLUT(&local, lut, 16), KRN_SUCCESS);
  BITMAPHANDLE target{};
  // Init gives target a shape but no image, so all it will own is what is handed over next.
  ASSERT_EQ(V_KrnInitBitmap(&target, sizeof(target), 4, 4, 8), KRN_SUCCESS);
  target.nColors = local.nColors;
  target.pPalette = local.pPalette;
  target.pLUT = local.pLUT;
  target.LUTLength = local.LUTLength;
  target.Flags |= local.Flags & KRN_BITMAP_USE_LUT;
  // Both handles point at the same palette and LUT at this moment. Unless local forgets them, the
  // two frees below would release each one twice.
  local.nColors = 0;
  local.pPalette = nullptr;
  local.pLUT = nullptr;
  local.LUTLength = 0;
  local.Flags &= ~static_cast<V_UINT32>(KRN_BITMAP_USE_LUT);
  EXPECT_EQ(V_KrnFreeBitmap(&local), KRN_SUCCESS);
  EXPECT_EQ(V_KrnFreeBitmap(&target), KRN_SUCCESS);
}

TEST_F(BitmapTest, OversizedOrBadShapesFailWithoutAllocating) {
  struct Case {
    V_INT32 w, h, bpp, expected;
  } cases[] = {
      {INT32_MAX, INT32_MAX, 32, KRN_ERROR_NO_MEMORY},  // would wrap 32- and 64-bit products
      {INT32_MAX, 1, 32, KRN_ERROR_NO_MEMORY},          // one row beyond a 32-bit stride
      {70000, 70000, 32, KRN_ERROR_NO_MEMORY},          // above the cap
      {65536, 65536, 8, KRN_ERROR_NO_MEMORY},           // exactly 4 GiB: above the cap
      {0, 5, 8, KRN_ERROR_INV_PARAMETER},
      {5, -1, 8, KRN_ERROR_INV_PARAMETER},
      {5, 5, 7, KRN_ERROR_INV_PARAMETER},
      {5, 5, 0, KRN_ERROR_INV_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " x " << c.bpp);
    BITMAPHANDLE b{};
    EXPECT_EQ(Allocate(b, c.w, c.h, c.bpp), c.expected);
    // A failed allocation must not leave an image pointer behind, because b is passed in again
    // straight away.
    EXPECT_EQ(b.pPrivData, nullptr);
    std::vector<unsigned char> tiny(16);
    // Claiming UINT64_MAX bytes gets past any comparison with the buffer size, so the shape itself
    // has to be refused. Only 16 bytes really exist.
    EXPECT_NE(V_KrnAllocateBitmap(&b, sizeof(b), KRN_MEMORY_USER, c.w, c.h, c.bpp, 0, nullptr, 1, tiny.data(), UINT64_MAX),
              KRN_SUCCESS);
  }
  BITMAPHANDLE b{};
  EXPECT_EQ(V_KrnAllocateBitmap(&b, sizeof(b) - 1, 1, 4, 4, 8, 0, nullptr, 1, nullptr, 0), KRN_ERROR_INV_STRUCT_SIZE);
  EXPECT_EQ(V_KrnInitBitmap(&b, sizeof(b) + 8, 4, 4, 8), KRN_ERROR_INV_STRUCT_SIZE);
  EXPECT_EQ(V_KrnAllocateBitmap(nullptr, sizeof(b), 1, 4, 4, 8, 0, nullptr, 1, nullptr, 0), KRN_ERROR_INV_PARAMETER);
  // An injected allocation failure is reported and leaves nothing behind.
  V_KrnFailAllocation(1);
  EXPECT_EQ(Allocate(b, 4, 4, 8), KRN_ERROR_NO_MEMORY);
  V_KrnFailAllocation(2);  // the image succeeds, its palette fails
  // An 8-bit bitmap takes two allocations, so the image obtained first has to be given back when
  // the second one fails.
  EXPECT_EQ(Allocate(b, 4, 4, 8), KRN_ERROR_NO_MEMORY);
}

TEST_F(BitmapTest, InitSetsTheShapeWithoutMemory) {
  BITMAPHANDLE b;
  // Filling the handle with garbage shows that Init writes the fields checked below instead of
  // relying on a zeroed struct.
  std::memset(&b, 0xCD, sizeof(b));
  ASSERT_EQ(V_KrnInitBitmap(&b, sizeof(b), 9, 2, 12), KRN_SUCCESS);
  EXPECT_EQ(b.uStructSize, sizeof(b));
  EXPECT_EQ(b.Width, 9);
  EXPECT_EQ(b.BytesPerLine, Stride(9, 12));
  EXPECT_EQ(b.Order, KRN_ORDER_GRAY);
  EXPECT_EQ(b.HighBit, 11);
  EXPECT_EQ(b.Flags, 0u);
  EXPECT_EQ(b.pPrivData, nullptr);
  EXPECT_EQ(b.pPalette, nullptr);
  EXPECT_LT(V_KrnLockBitmap(&b), 0);
  // Freeing a handle that never had an image succeeds, although locking it is an error.
  EXPECT_EQ(V_KrnFreeBitmap(&b), KRN_SUCCESS);
}

TEST_F(BitmapTest, PaletteGetAndPutStayInsideTheLimit) {
  BITMAPHANDLE b{};
  ASSERT_EQ(Allocate(b, 3, 3, 1), KRN_SUCCESS);
  RGBQUAD got[4] = {};
  // Four entries are requested but a 1-bit palette has two; the result is the number delivered,
  // not an error.
  EXPECT_EQ(V_KrnGetBitmapColors(&b, 0, 4, got), 2);  // black and white by default
  EXPECT_EQ(got[0].rgbRed, 0);
  EXPECT_EQ(got[1].rgbRed, 255);
  // RGBQUAD stores blue, green, red and a reserved byte in that order, so the 255 is the red part.
  RGBQUAD red{0, 0, 255, 0};
  EXPECT_EQ(V_KrnPutBitmapColors(&b, 1, 1, &red), KRN_SUCCESS);
  EXPECT_EQ(V_KrnGetBitmapColors(&b, 1, 1, got), 1);
  EXPECT_EQ(got[0].rgbRed, 255);
  EXPECT_EQ(got[0].rgbGreen, 0);
  EXPECT_EQ(V_KrnPutBitmapColors(&b, 2, 1, &red), KRN_ERROR_INV_PARAMETER);  // 1 bit: two entries
  EXPECT_EQ(V_KrnPutBitmapColors(&b, -1, 1, &red), KRN_ERROR_INV_PARAMETER);
  // Reading past the end yields 0 entries, whereas writing there is an error.
  EXPECT_EQ(V_KrnGetBitmapColors(&b, 2, 1, got), 0);
  V_KrnFreeBitmap(&b);

  // A 24-bit bitmap has no palette until one is put; then it grows as needed.
  ASSERT_EQ(Allocate(b, 3, 3, 24), KRN_SUCCESS);
  EXPECT_EQ(V_KrnGetBitmapColors(&b, 0, 4, got), 0);
  RGBQUAD four[4] = {{1, 1, 1, 0}, {2, 2, 2, 0}, {3, 3, 3, 0}, {4, 4, 4, 0}};
  EXPECT_EQ(V_KrnPutBitmapColors(&b, 10, 4, four), KRN_SUCCESS);
  // Writing 4 entries from index 10 extends the palette to 10 + 4 = 14.
  EXPECT_EQ(b.nColors, 14);
  // From index 12 only entries 12 and 13 exist. got[1] is entry 13, which came from four[3].
  EXPECT_EQ(V_KrnGetBitmapColors(&b, 12, 4, got), 2);
  EXPECT_EQ(got[1].rgbBlue, 4);
  // 250 + 7 = 257 exceeds the 256 entries allowed. four has only 4 entries, so the refusal must
  // come before the source is read.
  EXPECT_EQ(V_KrnPutBitmapColors(&b, 250, 7, four), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(V_KrnSetBitmapLUT(&b, four, KRN_MAX_LUT_LENGTH + 1), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(V_KrnSetBitmapLUT(&b, four, 4), KRN_SUCCESS);
  // A null table of length 0 removes the LUT and also clears its flag.
  EXPECT_EQ(V_KrnSetBitmapLUT(&b, nullptr, 0), KRN_SUCCESS);
  EXPECT_EQ(b.pLUT, nullptr);
  EXPECT_EQ(b.Flags & KRN_BITMAP_USE_LUT, 0u);
  V_KrnFreeBitmap(&b);
}

TEST_F(BitmapTest, ListAppendsWithMinusOneAndGetsByIndex) {
  HBITMAPLIST list = nullptr;
  ASSERT_EQ(V_KrnCreateBitmapList(&list), KRN_SUCCESS);
  for (V_INT32 w : {3, 5, 7}) {
    BITMAPHANDLE b{};
    ASSERT_EQ(Allocate(b, w, 2, 16), KRN_SUCCESS);
    ASSERT_EQ(V_KrnInsertBitmapListItem(list, -1, &b), KRN_SUCCESS);
    EXPECT_EQ(b.pPrivData, nullptr);  // the list owns it now
    // Harmless, because the insert emptied the caller's handle; the bitmap in the list is not
    // affected.
    EXPECT_EQ(V_KrnFreeBitmap(&b), KRN_SUCCESS);
  }
  BITMAPHANDLE first{};
  ASSERT_EQ(Allocate(first, 1, 1, 8), KRN_SUCCESS);
  // Inserting at 0 pushes the others back, so the widths become 1, 3, 5, 7.
  ASSERT_EQ(V_KrnInsertBitmapListItem(list, 0, &first), KRN_SUCCESS);
  BITMAPHANDLE bad{};
  ASSERT_EQ(Allocate(bad, 1, 1, 8), KRN_SUCCESS);
  EXPECT_EQ(V_KrnInsertBitmapListItem(list, 6, &bad), KRN_ERROR_INV_PARAMETER);
  // Only -1 means append; other negative positions are errors.
  EXPECT_EQ(V_KrnInsertBitmapListItem(list, -2, &bad), KRN_ERROR_INV_PARAMETER);
  EXPECT_NE(bad.pPrivData, nullptr);  // refused: still the caller's
  V_KrnFreeBitmap(&bad);

  V_UINT32 n = 0;
  ASSERT_EQ(V_KrnGetBitmapListCount(list, &n), KRN_SUCCESS);
  EXPECT_EQ(n, 4u);
  const V_INT32 widths[] = {1, 3, 5, 7};
  for (V_INT32 i = 0; i < 4; ++i) {
    BITMAPHANDLE item{};
    // Fetching does not transfer ownership, so item is not freed here: the bitmap still belongs to
    // the list.
    ASSERT_EQ(V_KrnGetBitmapListItem(list, i, &item, sizeof(item)), KRN_SUCCESS);
    EXPECT_EQ(item.Width, widths[i]);
  }
  BITMAPHANDLE item{};
  EXPECT_EQ(V_KrnGetBitmapListItem(list, 4, &item, sizeof(item)), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(V_KrnGetBitmapListItem(list, -1, &item, sizeof(item)), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(V_KrnGetBitmapListItem(list, 0, &item, sizeof(item) + 1), KRN_ERROR_INV_STRUCT_SIZE);

  // Taking one out hands its ownership back.
  BITMAPHANDLE out{};
  ASSERT_EQ(V_KrnRemoveBitmapListItem(list, 1, &out, sizeof(out)), KRN_SUCCESS);
  EXPECT_EQ(out.Width, 3);
  V_KrnGetBitmapListCount(list, &n);
  EXPECT_EQ(n, 3u);
  V_KrnFreeBitmap(&out);
  // Three bitmaps are still in the list and nobody else frees them, so destroying it has to
  // release them too.
  EXPECT_EQ(V_KrnDestroyBitmapList(list), KRN_SUCCESS);
  EXPECT_EQ(V_KrnDestroyBitmapList(nullptr), KRN_SUCCESS);
}

TEST_F(BitmapTest, GrayKindFollowsPaletteOrLut) {
  std::vector<RGBQUAD> up(256), down(256), other(256), colour(256);
  for (int i = 0; i < 256; ++i) {
    // 7 is odd, so i * 7 modulo 256 visits every level once, but not in order: 36 gives 252 and 37
    // gives 3. That makes a gray palette that neither rises nor falls.
    auto v = static_cast<V_UINT8>(i), r = static_cast<V_UINT8>(255 - i), o = static_cast<V_UINT8>((i * 7) & 255);
    up[i] = {v, v, v, 0};
    down[i] = {r, r, r, 0};
    other[i] = {o, o, o, 0};
    // Green is 255 - v, which never equals v for a whole number, so no entry is gray.
    colour[i] = {v, r, v, 0};
  }
  struct Case {
    V_INT32 bpp;
    const RGBQUAD* palette;
    const RGBQUAD* lut;
    V_INT32 kind;
  } cases[] = {
      {8, up.data(), nullptr, KRN_GRAY_INCREASING},   {8, down.data(), nullptr, KRN_GRAY_DECREASING},
      {8, other.data(), nullptr, KRN_GRAY_OTHER},     {8, colour.data(), nullptr, KRN_GRAY_NONE},
      {16, nullptr, nullptr, KRN_GRAY_INCREASING},    {16, nullptr, down.data(), KRN_GRAY_DECREASING},
      {12, nullptr, colour.data(), KRN_GRAY_NONE},    {24, nullptr, nullptr, KRN_GRAY_NONE},
      {1, nullptr, nullptr, KRN_GRAY_INCREASING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bpp << " bits, case kind " << c.kind);
    BITMAPHANDLE b{};
    ASSERT_EQ(Allocate(b, 2, 2, c.bpp, KRN_ORDER_BGR, c.palette), KRN_SUCCESS);
    // At 12 and 16 bits there is no palette to judge, so the LUT decides when present; without one
    // the 16-bit case counts as increasing.
    if (c.lut) {
      ASSERT_EQ(V_KrnSetBitmapLUT(&b, c.lut, 256), KRN_SUCCESS);
    }
    // -1 is a marker that the call has to overwrite. It succeeds for colour bitmaps too and
    // reports KRN_GRAY_NONE as the kind.
    V_INT32 kind = -1;
    EXPECT_EQ(V_KrnGetBitmapGrayKind(&b, &kind), KRN_SUCCESS);
    EXPECT_EQ(kind, c.kind);
    V_KrnFreeBitmap(&b);
  }
}

TEST_F(BitmapTest, OverlaysAreNotKeptYet) {
  BITMAPHANDLE b{};
  ASSERT_EQ(Allocate(b, 2, 2, 8), KRN_SUCCESS);
  // Starts at 99 so that the 0 expected below must have been written by the call.
  V_UINT32 n = 99;
  EXPECT_EQ(V_KrnGetOverlayCount(&b, &n, 0), KRN_SUCCESS);
  EXPECT_EQ(n, 0u);
  BITMAPHANDLE plane{};
  EXPECT_EQ(V_KrnGetOverlayBitmap(&b, 0, &plane, sizeof(plane), 1), KRN_ERROR_NOT_SUPPORTED);
  // Resampling is also answered with not supported, and b is still freed normally afterwards.
  EXPECT_EQ(V_KrnResizeBitmap(&b, &b, sizeof(b), 4, 4, KRN_SIZE_RESAMPLE), KRN_ERROR_NOT_SUPPORTED);
  V_KrnFreeBitmap(&b);
}

}  // namespace
