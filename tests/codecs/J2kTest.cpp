// The JPEG 2000 filter driven by the test-side kernel caller: lossless round trips,
// the options as they land in the codestream, row delivery, refusals, and I/O that
// goes through the kernel's file functions.
#include "codecs/J2kCaller.hpp"

#include <array>
#include <functional>
#include <random>

using namespace vkcodectest;

namespace {

using Bytes = std::vector<uint8_t>;

// Rounds a sample precision up to the row depth the tests decode into, so 10 bits give 12 and 13
// give 16. Above 16 the precision itself comes back.
int DepthOf(int bits) { return bits <= 8 ? 8 : bits <= 12 ? 12 : bits <= 16 ? 16 : bits; }

class J2kFilterTest : public CodecTest {
protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can call the three
  // entry points without checking them for null. The plugin is checked before the base SetUp runs.
  void SetUp() override {
    ASSERT_TRUE(J2k().plugin.Loaded()) << J2k().plugin.Error();
    ASSERT_NE(J2k().info, nullptr);
    ASSERT_NE(J2k().load, nullptr);
    ASSERT_NE(J2k().save, nullptr);
    CodecTest::SetUp();
  }
};

// The image the decoder must deliver for a gray source: bits lowBit … highBit as a
// value, sign-extended and cut to the row depth.
Image ExpectedGray(const Image& src, int lowBit, int highBit, bool bSigned, int depth) {
  Image out(src.w, src.h, depth);
  const int width = highBit - lowBit + 1;
  // The shift limits the range lowBit to highBit to 31 bits, since shifting a 32-bit value by 32
  // is undefined. The row mask below avoids the same shift with its own branch for depth 32.
  const uint32_t mask = (1u << width) - 1;
  const uint32_t dmask = depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1;
  for (size_t i = 0; i < src.v.size(); ++i) {
    uint32_t v = (src.v[i] >> lowBit) & mask;
    // With bits 0 to 11, a signed 0x800 becomes 0xFFFFF800 here. The row mask then leaves 0xF800
    // at depth 16 and 0x800 at depth 12.
    if (bSigned && (v >> (width - 1)) & 1) v |= ~mask;
    out.v[i] = v & dmask;
  }
  return out;
}

struct GrayCase {
  std::string name;
  Image image;
  // Both ends are inclusive, so the precision expected in the codestream is highBit - lowBit + 1,
  // whatever recordBits says.
  int lowBit, highBit;
  bool bSigned;
  int recordBits;  // bits of the save and of the file information
};

std::vector<GrayCase> GrayCases() {
  std::vector<GrayCase> c;
  c.push_back({"8-bit ramp", Ramp(256, 3, 8, 8), 0, 7, false, 8});
  // Odd widths and single rows give rows that do not end on a word boundary and images too small
  // to halve evenly. The seed w + h keeps each image the same from run to run.
  for (uint32_t w : {1u, 7u, 9u, 17u, 513u})
    for (uint32_t h : {1u, 3u}) c.push_back({"8-bit noise " + std::to_string(w) + "x" + std::to_string(h), Noise(w, h, 8, 8, w + h), 0, 7, false, 8});
  c.push_back({"12-bit packed ramp", Ramp(64, 64, 12, 12), 0, 11, false, 12});
  c.push_back({"12-bit packed, odd width", Noise(9, 3, 12, 12, 2), 0, 11, false, 12});
  // 64 x 64 pixels are 4096, as many as there are 12-bit values, and reading them as signed covers
  // both halves of the range.
  c.push_back({"12-bit signed in 16", Ramp(64, 64, 16, 12), 0, 11, true, 12});
  // Only every second pixel gets the extra high bits, so a filter that let them through would
  // differ from one that masks them. The save asks for 16 bits here, while the stream must still
  // state a precision of 12.
  Image garbage = Ramp(64, 64, 16, 12);
  for (size_t i = 0; i < garbage.v.size(); i += 2) garbage.v[i] |= 0xF000;  // bits above HighBit are ignored
  c.push_back({"12 stored with garbage above", garbage, 0, 11, false, 16});
  c.push_back({"16-bit unsigned noise", Noise(37, 23, 16, 16, 3), 0, 15, false, 16});
  c.push_back({"16-bit signed, every value", Ramp(256, 256, 16, 16), 0, 15, true, 16});
  Image shifted = Noise(33, 9, 16, 16, 4);
  // Ten bits taken from the middle of the word: the low four are shifted out and the top two
  // masked off. DepthOf(10) is 12, so this case is decoded into 12-bit and 16-bit rows.
  c.push_back({"16-bit, bits 4 to 13", shifted, 4, 13, false, 16});
  c.push_back({"1x1, default levels", Noise(1, 1, 16, 16, 5), 0, 15, false, 16});
  c.push_back({"3x3, default levels", Noise(3, 3, 8, 8, 6), 0, 7, false, 8});
  return c;
}

TEST_F(J2kFilterTest, LosslessGrayIsExact) {
  const FILEJ2KOPTIONS o = LosslessOptions();
  for (const GrayCase& c : GrayCases()) {
    SCOPED_TRACE(c.name);
    EncodeParams params;
    params.bits = c.recordBits;
    params.options = &o;
    params.lowBit = c.lowBit;
    params.highBit = c.highBit;
    params.bSigned = c.bSigned;
    // Each case is encoded, its header parsed, and the stream decoded again. The result is
    // compared with ExpectedGray and not with the source, because bits outside lowBit to highBit
    // are lost by design.
    const J2kEncoded e = J2kEncode(c.image, params);
    ASSERT_EQ(e.result, KRN_SUCCESS);
    // Begin and End of the row services must pair up exactly once for each save.
    EXPECT_EQ(e.services.nBegins, 1);
    EXPECT_EQ(e.services.nEnds, 1);
    // Records of 12 bits are also requested as 16-bit rows; only 8-bit records get 8-bit rows.
    EXPECT_EQ(e.services.nBits, c.recordBits == 8 ? 8 : 16);
    const J2kHeader h = ParseJ2kHeader(e.stream);
    ASSERT_TRUE(h.ok) << "a raw codestream, not JP2";
    EXPECT_EQ(h.nc, 1);
    EXPECT_EQ(h.precision[0], c.highBit - c.lowBit + 1);
    EXPECT_EQ(h.sign[0], c.bSigned ? 1 : 0);
    EXPECT_EQ(h.wavelet, 1) << "reversible 5/3";
    // The depth comes from the precision found in the stream and not from recordBits, so the case
    // saved as 16 bits with 12 significant ones is read back into 12-bit rows.
    const int depth = DepthOf(h.precision[0]);
    const J2kDecoded d = J2kDecode(e.stream, c.image.w, c.image.h, depth);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    // The row count has to hold before FromRows reads h rows from the buffer, hence the fatal
    // check.
    ASSERT_EQ(d.rowNumbers.size(), c.image.h);
    const Image back = FromRows(d.rows.data(), c.image.w, c.image.h, depth);
    EXPECT_EQ(back.v, ExpectedGray(c.image, c.lowBit, c.highBit, c.bSigned, depth).v);
    // Signed values must keep their sign in the wider row, so 0x800 reads as 0xF800. Unsigned ones
    // get zeros above their precision.
    if (depth == 12) {
      // The same stream into 16 bits: sign-extended to 16.
      const J2kDecoded w16 = J2kDecode(e.stream, c.image.w, c.image.h, 16);
      ASSERT_EQ(w16.result, KRN_SUCCESS);
      EXPECT_EQ(FromRows(w16.rows.data(), c.image.w, c.image.h, 16).v,
                ExpectedGray(c.image, c.lowBit, c.highBit, c.bSigned, 16).v);
    }
  }
}

TEST_F(J2kFilterTest, ColourFollowsTheTransformOptionAndTheOrder) {
  for (int mct : {0, 1}) {
    for (int srcOrder : {KRN_ORDER_BGR, KRN_ORDER_RGB}) {
      SCOPED_TRACE("mct " + std::to_string(mct) + " source order " + std::to_string(srcOrder));
      // The seed is fixed, so all four pairs of transform and source order start from the same
      // samples.
      Image im = Noise(19, 11, 24, 8, 7);
      im.order = srcOrder;
      FILEJ2KOPTIONS o = LosslessOptions();
      o.bColorTransform = mct;
      EncodeParams params;
      params.options = &o;
      const J2kEncoded e = J2kEncode(im, params);
      ASSERT_EQ(e.result, KRN_SUCCESS);
      EXPECT_EQ(e.services.nBits, 24);
      // The filter asks for RGB rows even when the bitmap is BGR, which leaves any swap to the
      // side that supplies the rows.
      EXPECT_EQ(e.services.nOrder, KRN_ORDER_RGB);
      const J2kHeader h = ParseJ2kHeader(e.stream);
      EXPECT_EQ(h.nc, 3);
      EXPECT_EQ(h.mct, mct);
      // Both target orders are compared with the same im.v, so a swap of red and blue in either
      // the save or the load shows up as a difference.
      for (int order : {KRN_ORDER_BGR, KRN_ORDER_RGB}) {
        const J2kDecoded d = J2kDecode(e.stream, im.w, im.h, 24, order);
        ASSERT_EQ(d.result, KRN_SUCCESS);
        EXPECT_EQ(FromRows(d.rows.data(), im.w, im.h, 24, order).v, im.v) << "order " << order;
      }
    }
  }
}

TEST_F(J2kFilterTest, GrayIntoColourRows) {
  const Image im = Ramp(64, 64, 16, 12);
  const FILEJ2KOPTIONS o = LosslessOptions();
  EncodeParams params;
  params.options = &o;
  params.highBit = 11;
  const J2kEncoded e = J2kEncode(im, params);
  ASSERT_EQ(e.result, KRN_SUCCESS);
  const J2kDecoded d = J2kDecode(e.stream, im.w, im.h, 24);
  ASSERT_EQ(d.result, KRN_SUCCESS);
  const Image back = FromRows(d.rows.data(), im.w, im.h, 24);
  // The 12-bit value is reduced to its top 8 bits and repeated in the three channels: 0xABC
  // becomes 0xAB, 0xAB, 0xAB.
  for (size_t i = 0; i < im.v.size(); ++i)
    for (int k = 0; k < 3; ++k) ASSERT_EQ(back.v[3 * i + k], im.v[i] >> 4);
}

TEST_F(J2kFilterTest, LossyCompressionControl) {
  const Image im = Gradient(128, 96, 16, 12, 3, 40);
  // Ratios are measured against 16-bit storage, two bytes a pixel, although only 12 bits are
  // coded: 128 x 96 x 2 is 24576 bytes.
  const double raw = 128.0 * 96 * 2;
  struct Case {
    const char* name;
    int control;
    float ratio;
    int target;
    int quality;
    double expectRatio;
  };
  // The expected ratio of a quality factor is half the factor. A target of 2048 bytes is 24576 /
  // 2048, or 12:1.
  const std::vector<Case> cases = {
      {"ratio field 15", J2K_COMPRESSION_RATIO, 15.0f, 0, 0, 15},
      {"target size 2048", J2K_COMPRESSION_TARGETSIZE, 0, 2048, 0, raw / 2048},
      {"factor 20 gives 10:1", J2K_COMPRESSION_QFACTOR, 0, 0, 20, 10},
      {"factor 60 gives 30:1", J2K_COMPRESSION_QFACTOR, 0, 0, 60, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILEJ2KOPTIONS o = FILEJ2KOPTIONS_DEFAULTS;
    o.nCompressionControl = c.control;
    // A zero in the table means that the case leaves the option at its default, so each case sets
    // only the field its control mode reads.
    if (c.ratio) o.fCompressionRatio = c.ratio;
    if (c.target) o.nTargetFileSize = c.target;
    EncodeParams params;
    params.options = &o;
    params.highBit = 11;
    params.quality = c.quality;
    const J2kEncoded e = J2kEncode(im, params);
    ASSERT_EQ(e.result, KRN_SUCCESS);
    const J2kHeader h = ParseJ2kHeader(e.stream);
    EXPECT_EQ(h.wavelet, 0) << "irreversible 9/7";
    // The rate control may miss its goal by 10 % upwards and 50 % downwards. At 15:1 the goal is
    // 1638 bytes, so sizes from 820 to 1802 pass.
    EXPECT_LE(double(e.stream.size()), raw / c.expectRatio * 1.1);
    EXPECT_GE(double(e.stream.size()), raw / c.expectRatio * 0.5);
    const J2kDecoded d = J2kDecode(e.stream, im.w, im.h, 12);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    // The reference is cut to the same 12 bits as the decoded rows, so that the error is measured
    // on one scale. With a peak of 4095, 40 dB allows an RMS error of about 41.
    EXPECT_GE(Psnr(ExpectedGray(im, 0, 11, false, 12), FromRows(d.rows.data(), im.w, im.h, 12), 12), 40.0);
  }
  // A quality that asks for less than 1:1 stays at 1:1.
  FILEJ2KOPTIONS o = FILEJ2KOPTIONS_DEFAULTS;
  EncodeParams params;
  params.options = &o;
  params.highBit = 11;
  // Halved like the factors above, 0 would ask for a ratio of 0:1. The floor of 60 dB, about 4 in
  // RMS error, shows that nearly nothing was discarded.
  params.quality = 0;
  const J2kEncoded e = J2kEncode(im, params);
  ASSERT_EQ(e.result, KRN_SUCCESS);
  const J2kDecoded d = J2kDecode(e.stream, im.w, im.h, 12);
  ASSERT_EQ(d.result, KRN_SUCCESS);
  EXPECT_GE(Psnr(ExpectedGray(im, 0, 11, false, 12), FromRows(d.rows.data(), im.w, im.h, 12), 12), 60.0);
}

TEST_F(J2kFilterTest, OptionsShowInTheMainHeader) {
  // The image is smaller than the default 640 x 480 tile, so the default case has a single tile,
  // while the 64 x 32 tiles below divide it.
  const Image im = Noise(200, 150, 8, 8, 9);
  struct Case {
    const char* name;
    // Each case edits a fresh copy of the lossless options through set, and check then looks at
    // the parsed header of the resulting stream.
    std::function<void(FILEJ2KOPTIONS&)> set;
    std::function<void(const J2kHeader&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", [](FILEJ2KOPTIONS&) {},
       [](const J2kHeader& h) {
         EXPECT_EQ(h.xt, 640u);
         EXPECT_EQ(h.yt, 480u);
         EXPECT_EQ(h.levels, 5);
         EXPECT_EQ(h.progression, 0);
         // The codestream stores a code block side as an exponent; the parsed header is expected
         // to give it in samples.
         EXPECT_EQ(h.xcb, 64);
         EXPECT_EQ(h.ycb, 64);
         EXPECT_EQ(h.guardBits, 2);
         EXPECT_EQ(h.layers, 1);
       }},
      {"tiles and offsets",
       [](FILEJ2KOPTIONS& o) {
         o.nTileWidth = 64;
         o.nTileHeight = 32;
         o.nImageOffsetX = 10;
         o.nImageOffsetY = 6;
         // The tile grid must start at or before the image origin, and its first tile must contain
         // part of the image. Here 4 is not above 10, and 4 + 64 reaches past it.
         o.nTileOffsetX = 4;
         o.nTileOffsetY = 2;
       },
       [](const J2kHeader& h) {
         EXPECT_EQ(h.xt, 64u);
         EXPECT_EQ(h.yt, 32u);
         EXPECT_EQ(h.x0, 10u);
         EXPECT_EQ(h.y0, 6u);
         EXPECT_EQ(h.xt0, 4u);
         EXPECT_EQ(h.yt0, 2u);
         // SIZ holds the far edge on the reference grid and not the image size, so the offsets are
         // added: 200 + 10 and 150 + 6.
         EXPECT_EQ(h.xsiz, 210u);
         EXPECT_EQ(h.ysiz, 156u);
         // A tile side of 32 can be halved five times, so the default of 5 levels stays. The 16 x
         // 16 tiles below allow four halvings, and the filter lowers the count instead of
         // refusing.
         EXPECT_EQ(h.levels, 5);
       }},
      {"levels 3", [](FILEJ2KOPTIONS& o) { o.nDecompositionLevels = 3; }, [](const J2kHeader& h) { EXPECT_EQ(h.levels, 3); }},
      {"levels lowered to the tile", [](FILEJ2KOPTIONS& o) { o.nTileWidth = o.nTileHeight = 16; },
       [](const J2kHeader& h) { EXPECT_EQ(h.levels, 4); }},
      {"progression RPCL", [](FILEJ2KOPTIONS& o) { o.nProgressionOrder = J2K_PROGRESSION_RPCL; },
       [](const J2kHeader& h) { EXPECT_EQ(h.progression, 2); }},
      {"progression CPRL", [](FILEJ2KOPTIONS& o) { o.nProgressionOrder = J2K_PROGRESSION_CPRL; },
       [](const J2kHeader& h) { EXPECT_EQ(h.progression, 4); }},
      {"code blocks 32 x 16",
       [](FILEJ2KOPTIONS& o) {
         // Width and height differ so that an exchange of the two in the header would be noticed.
         o.nCodeBlockWidth = 32;
         o.nCodeBlockHeight = 16;
       },
       [](const J2kHeader& h) {
         EXPECT_EQ(h.xcb, 32);
         EXPECT_EQ(h.ycb, 16);
       }},
      {"guard bits 3", [](FILEJ2KOPTIONS& o) { o.nGuardBits = 3; }, [](const J2kHeader& h) { EXPECT_EQ(h.guardBits, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILEJ2KOPTIONS o = LosslessOptions();
    c.set(o);
    EncodeParams params;
    params.options = &o;
    const J2kEncoded e = J2kEncode(im, params);
    ASSERT_EQ(e.result, KRN_SUCCESS);
    const J2kHeader h = ParseJ2kHeader(e.stream);
    ASSERT_TRUE(h.ok);
    c.check(h);
    const J2kDecoded d = J2kDecode(e.stream, im.w, im.h, 8);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    // Whatever the options do to the layout, the lossless stream must still give back every
    // sample.
    EXPECT_EQ(FromRows(d.rows.data(), im.w, im.h, 8).v, im.v);
  }
}

TEST_F(J2kFilterTest, SaveRefusals) {
  const Image im = Noise(16, 16, 8, 8, 1);
  // Starts from valid defaults and lets the caller spoil one setting, so that a refusal can be put
  // down to that setting.
  auto with = [&](std::function<void(FILEJ2KOPTIONS&)> set) {
    FILEJ2KOPTIONS o = FILEJ2KOPTIONS_DEFAULTS;
    set(o);
    EncodeParams params;
    params.options = &o;
    return J2kEncode(im, params).result;
  };
  EXPECT_EQ(with([](FILEJ2KOPTIONS& o) { o.uStructSize = 100; }), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(with([](FILEJ2KOPTIONS& o) { o.nCompressionControl = 4; }), KRN_ERROR_INV_PARAMETER);
  // JPEG 2000 numbers its progression orders 0 to 4, so 5 is the first invalid one.
  EXPECT_EQ(with([](FILEJ2KOPTIONS& o) { o.nProgressionOrder = 5; }), KRN_ERROR_INV_PARAMETER);
  // Code block sides must be powers of two, which 48 is not.
  EXPECT_EQ(with([](FILEJ2KOPTIONS& o) { o.nCodeBlockWidth = 48; }), KRN_ERROR_INV_PARAMETER);
  // Each side is valid alone, but a code block may hold at most 4096 samples and 128 x 64 is 8192.
  EXPECT_EQ(with([](FILEJ2KOPTIONS& o) { o.nCodeBlockWidth = 128, o.nCodeBlockHeight = 64; }), KRN_ERROR_INV_PARAMETER);
  // The field for guard bits is three bits wide in the codestream, so 7 is the largest value that
  // fits.
  EXPECT_EQ(with([](FILEJ2KOPTIONS& o) { o.nGuardBits = 8; }), KRN_ERROR_INV_PARAMETER);
  // Moves only the tile grid and leaves the image offset at its default, which puts the tile
  // origin to the right of the image origin.
  EXPECT_EQ(with([](FILEJ2KOPTIONS& o) { o.nTileOffsetX = 5; }), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(with([](FILEJ2KOPTIONS& o) { o.nTileWidth = 0; }), KRN_ERROR_INV_PARAMETER);
  EncodeParams params;
  params.format = 127;
  EXPECT_EQ(J2kEncode(im, params).result, KRN_ERROR_INVALID_FORMAT);
  // The parameters are reset first, as the bad format would otherwise still be set and could hide
  // the refusal of the bit depth.
  params = EncodeParams{};
  params.bits = 10;
  EXPECT_EQ(J2kEncode(im, params).result, KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(J2k().save(nullptr), KRN_ERROR_INV_PARAMETER);
}

TEST_F(J2kFilterTest, RowServicesAndTheirEnd) {
  const Image im = Noise(16, 8, 16, 16, 2);
  const FILEJ2KOPTIONS o = LosslessOptions();
  struct Case {
    // wantBits and wantOrder are what the filter must request from the row services, which can
    // differ from the depth of the record, as 12 does.
    int bits, wantBits, wantOrder;
  };
  for (const Case& c : {Case{8, 8, KRN_ORDER_RGB}, Case{12, 16, KRN_ORDER_GRAY}, Case{16, 16, KRN_ORDER_GRAY},
                        Case{24, 24, KRN_ORDER_RGB}, Case{32, 32, KRN_ORDER_GRAY}}) {
    SCOPED_TRACE(c.bits);
    // Picks a source whose pixel depth equals the record depth. The 32-bit one carries 20
    // significant bits.
    const Image src = c.bits == 24 ? Noise(16, 8, 24, 8, 3) : (c.bits == 12 ? Noise(16, 8, 12, 12, 3) : (c.bits == 32 ? Noise(16, 8, 32, 20, 3) : (c.bits == 8 ? Noise(16, 8, 8, 8, 3) : im)));
    EncodeParams params;
    params.bits = c.bits;
    params.options = &o;
    // Only the 32-bit source names its highest bit, 19 for 20 bits of data; for the others -1
    // names none.
    params.highBit = c.bits == 32 ? 19 : -1;
    const J2kEncoded e = J2kEncode(src, params);
    ASSERT_EQ(e.result, KRN_SUCCESS);
    EXPECT_EQ(e.services.nBits, c.wantBits);
    EXPECT_EQ(e.services.nOrder, c.wantOrder);
    EXPECT_EQ(e.services.nEnds, 1);
    // The other depths have exact round trips in the tests above, so only 32 bits need one here.
    if (c.bits == 32) {
      const J2kDecoded d = J2kDecode(e.stream, src.w, src.h, 32);
      ASSERT_EQ(d.result, KRN_SUCCESS);
      EXPECT_EQ(FromRows(d.rows.data(), src.w, src.h, 32).v, src.v);
    }
  }
  // End runs on every path: a failing row, a failing Begin.
  EncodeParams fail;
  fail.options = &o;
  fail.failRowsAt = 3;
  // An arbitrary code that must come back from the save unchanged, as must -78 from the failing
  // Begin.
  fail.failCode = -77;
  const J2kEncoded e1 = J2kEncode(im, fail);
  EXPECT_EQ(e1.result, -77);
  EXPECT_EQ(e1.services.nEnds, 1);
  EncodeParams failBegin;
  failBegin.options = &o;
  failBegin.beginCode = -78;
  const J2kEncoded e2 = J2kEncode(im, failBegin);
  EXPECT_EQ(e2.result, -78);
  EXPECT_EQ(e2.services.nEnds, 1);
  // After a failed Begin no row may be requested, yet End is still called once.
  EXPECT_EQ(e2.services.nRowCalls, 0);
  // Without services the filter reads the bitmap itself.
  EncodeParams direct;
  direct.options = &o;
  direct.bServices = false;
  const J2kEncoded e3 = J2kEncode(im, direct);
  ASSERT_EQ(e3.result, KRN_SUCCESS);
  // No Begin proves that the services stayed out of it, and the round trip below shows that the
  // filter then read the pixels correctly by itself.
  EXPECT_EQ(e3.services.nBegins, 0);
  const J2kDecoded d = J2kDecode(e3.stream, im.w, im.h, 16);
  ASSERT_EQ(d.result, KRN_SUCCESS);
  EXPECT_EQ(FromRows(d.rows.data(), im.w, im.h, 16).v, im.v);
}

TEST_F(J2kFilterTest, RowDelivery) {
  const Image im = Noise(9, 5, 8, 8, 4);
  const FILEJ2KOPTIONS o = LosslessOptions();
  EncodeParams params;
  params.options = &o;
  const J2kEncoded e = J2kEncode(im, params);
  ASSERT_EQ(e.result, KRN_SUCCESS);
  const J2kDecoded d = J2kDecode(e.stream, im.w, im.h, 8);
  ASSERT_EQ(d.result, KRN_SUCCESS);
  ASSERT_EQ(d.flags.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d.rowNumbers[i], static_cast<V_INT32>(i));
    // Every row carries the data and top-first flags. Row 0 adds FIRST and row 4 adds LAST, and
    // the exact comparison rejects any further flag.
    V_UINT32 want = KRN_ROW_FLAG_DATA | KRN_ROW_FLAG_TOPFIRST;
    if (i == 0) want |= KRN_ROW_FLAG_FIRST;
    if (i == 4) want |= KRN_ROW_FLAG_LAST;
    EXPECT_EQ(d.flags[i], want) << i;
  }
  EXPECT_TRUE(d.bBitmapPassedThrough);
  // A callback result other than 1 stops the decode and becomes the result.
  const J2kDecoded stop = J2kDecode(e.stream, im.w, im.h, 8, KRN_ORDER_BGR, 2, -55);
  EXPECT_EQ(stop.result, -55);
  // The callback fails at row 2, which is itself recorded, so rows 0, 1 and 2 arrive and nothing
  // after them.
  EXPECT_EQ(stop.rowNumbers.size(), 3u);
}

// A hand-made main header: SOC, SIZ with the given fields, EOC.
Bytes HandSiz(uint32_t w, uint32_t h, uint32_t tw, uint32_t th, std::vector<std::array<int, 3>> comps) {
  // SOC is FF4F and the SIZ marker FF51. Numbers in the codestream are big-endian, which p16 and
  // p32 take care of.
  Bytes s = {0xFF, 0x4F, 0xFF, 0x51};
  auto p16 = [&](uint32_t v) {
    s.push_back(static_cast<uint8_t>(v >> 8));
    s.push_back(static_cast<uint8_t>(v));
  };
  auto p32 = [&](uint32_t v) {
    p16(v >> 16);
    p16(v & 0xFFFF);
  };
  // The segment length counts itself but not the marker: 2 length, 2 capabilities, 32 for eight
  // sizes, 2 for the component count, then 3 for each component. One component gives 41.
  p16(static_cast<uint32_t>(38 + 3 * comps.size()));
  p16(0);
  // The order is fixed by the format: image extent, image offset, tile size, tile offset, each
  // horizontal before vertical.
  for (uint32_t v : {w, h, 0u, 0u, tw, th, 0u, 0u}) p32(v);
  p16(static_cast<uint32_t>(comps.size()));
  for (const auto& c : comps) {
    // The first byte is the precision minus one with the sign in the top bit, so 7 means 8 bits
    // unsigned. The other two are the horizontal and vertical subsampling steps.
    s.push_back(static_cast<uint8_t>(c[0]));
    s.push_back(static_cast<uint8_t>(c[1]));
    s.push_back(static_cast<uint8_t>(c[2]));
  }
  // No coding parameters or tiles follow, so the refusal expected for these streams has to be
  // reached from SIZ alone.
  s.push_back(0xFF);
  s.push_back(0xD9);
  return s;
}

TEST_F(J2kFilterTest, LoadRefusals) {
  const FILEJ2KOPTIONS o = LosslessOptions();
  const Image gray = Noise(20, 10, 16, 16, 5);
  const Image rgb = Noise(20, 10, 24, 8, 6);
  EncodeParams params;
  params.options = &o;
  params.highBit = 11;
  const J2kEncoded g12 = J2kEncode(gray, params);
  // Undoes the 12-bit limit before the colour image is encoded with the same parameters.
  params.highBit = -1;
  const J2kEncoded c = J2kEncode(rgb, params);
  ASSERT_EQ(g12.result, KRN_SUCCESS);
  ASSERT_EQ(c.result, KRN_SUCCESS);
  // Two thirds of the stream keep the header and lose the end of the tile data, so the fault
  // appears only while decoding.
  const Bytes cut(g12.stream.begin(), g12.stream.begin() + static_cast<ptrdiff_t>(g12.stream.size() * 2 / 3));
  Bytes signedRgb = c.stream;
  // Offset 42 is SOC 2, SIZ marker 2, length 2, capabilities 2, eight sizes 32 and component count
  // 2. Setting the top bit turns 8 bits unsigned into signed.
  signedRgb[42] |= 0x80;  // Ssiz of the first component
  struct Case {
    const char* name;
    Bytes stream;
    uint32_t w, h;
    int bits;
    int expected;
  };
  // Mismatch means a valid stream that does not fit the caller's size or depth; unsupported means
  // a layout the filter does not handle. One-pixel tiles over 4096 x 4096 would make 16777216
  // tiles, far more than the 16-bit tile index can number.
  const std::vector<Case> cases = {
      {"wrong width", g12.stream, 21, 10, 12, KRN_ERROR_CODEC_MISMATCH},
      {"wrong height", g12.stream, 20, 9, 12, KRN_ERROR_CODEC_MISMATCH},
      {"precision 12 into 8", g12.stream, 20, 10, 8, KRN_ERROR_CODEC_MISMATCH},
      {"RGB into 8", c.stream, 20, 10, 8, KRN_ERROR_CODEC_MISMATCH},
      {"RGB into 16", c.stream, 20, 10, 16, KRN_ERROR_CODEC_MISMATCH},
      {"signed colour", signedRgb, 20, 10, 24, KRN_ERROR_CODEC_MISMATCH},
      {"truncated", cut, 20, 10, 12, KRN_ERROR_FILE_READ},
      {"4096 x 4096 in 1 x 1 tiles", HandSiz(4096, 4096, 1, 1, {{7, 1, 1}}), 4096, 4096, 8, KRN_ERROR_CODEC_UNSUPPORTED},
      {"2 components", HandSiz(8, 8, 8, 8, {{7, 1, 1}, {7, 1, 1}}), 8, 8, 24, KRN_ERROR_CODEC_UNSUPPORTED},
      {"4 components", HandSiz(8, 8, 8, 8, {{7, 1, 1}, {7, 1, 1}, {7, 1, 1}, {7, 1, 1}}), 8, 8, 24, KRN_ERROR_CODEC_UNSUPPORTED},
      {"subsampled", HandSiz(8, 8, 8, 8, {{7, 1, 1}, {7, 2, 2}, {7, 2, 2}}), 8, 8, 24, KRN_ERROR_CODEC_UNSUPPORTED},
      {"not a codestream", Bytes(100, 0x42), 8, 8, 8, KRN_ERROR_FILE_FORMAT},
      {"SIZ cut short", Bytes(g12.stream.begin(), g12.stream.begin() + 20), 20, 10, 12, KRN_ERROR_FILE_READ},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const J2kDecoded d = J2kDecode(k.stream, k.w, k.h, k.bits);
    EXPECT_EQ(d.result, k.expected);
    EXPECT_TRUE(d.rows.empty()) << "no rows of a refused stream";
  }
  TempFile f;
  f.Write(g12.stream);
  // The stop row of -1 and code 0 leave the callback succeeding, so that only the format, the last
  // argument, is at fault.
  EXPECT_EQ(J2kDecodeFile(f.Path(), 20, 10, 12, KRN_ORDER_BGR, -1, 0, 127).result, KRN_ERROR_INVALID_FORMAT);
  EXPECT_EQ(J2kDecodeFile(f.Path() + ".missing", 20, 10, 12).result, KRN_ERROR_FILE_OPEN);
  EXPECT_EQ(J2kDecodeFile(f.Path(), 20, 10, 0).result, KRN_ERROR_INV_PARAMETER);
  // Only the size and the path are filled in. The file is a good one, so the refusal comes from
  // the members left null.
  KRNFILTERLOAD bare{};
  bare.uStructSize = sizeof bare;
  bare.pszFile = f.Path().c_str();
  EXPECT_EQ(J2k().load(&bare), KRN_ERROR_INV_PARAMETER) << "file information and callback are required";
}

// A JP2 file around a codestream: signature, file type, header (ihdr, colr), codestream.
Bytes WrapJp2(const Bytes& cs, uint32_t w, uint32_t h, int nc, int precision) {
  // The signature box has a fixed content of 12 bytes, its own length included.
  Bytes out = {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  auto p32 = [](Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto box = [&](const char* type, const Bytes& body) {
    // A box length covers its own 8 bytes of length and type, so the 12-byte ftyp body gives 20.
    p32(out, static_cast<uint32_t>(8 + body.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
  };
  box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});
  Bytes ihdr;
  // The image header stores height before width, the reverse of SIZ.
  p32(ihdr, h);
  p32(ihdr, w);
  ihdr.push_back(0);
  ihdr.push_back(static_cast<uint8_t>(nc));
  // The precision is stored minus one, so 10 bits are written as 9. Compression type 7, next, is
  // the only one JP2 defines.
  ihdr.push_back(static_cast<uint8_t>(precision - 1));
  ihdr.insert(ihdr.end(), {7, 0, 0});
  // Method 1 selects an enumerated colour space, whose number follows: 16 for sRGB, 17 for
  // greyscale.
  Bytes colr = {1, 0, 0};
  p32(colr, nc == 3 ? 16 : 17);
  Bytes jp2h;
  // The header box contains other boxes, so its children are assembled in jp2h first. The box
  // helper appends straight to out and needs the finished body to know its length.
  p32(jp2h, static_cast<uint32_t>(8 + ihdr.size()));
  jp2h.insert(jp2h.end(), {'i', 'h', 'd', 'r'});
  jp2h.insert(jp2h.end(), ihdr.begin(), ihdr.end());
  p32(jp2h, static_cast<uint32_t>(8 + colr.size()));
  jp2h.insert(jp2h.end(), {'c', 'o', 'l', 'r'});
  jp2h.insert(jp2h.end(), colr.begin(), colr.end());
  box("jp2h", jp2h);
  // The codestream goes last, because the header box has to come before it.
  box("jp2c", cs);
  return out;
}

TEST_F(J2kFilterTest, InfoAndJp2Wrapper) {
  const FILEJ2KOPTIONS o = LosslessOptions();
  struct Case {
    Image image;
    int highBit;
    int bits, order;
  };
  // The second image keeps 10 bits, and the information must report them as 12, the next row
  // depth.
  const std::vector<Case> cases = {{Noise(12, 7, 8, 8, 1), 7, 8, KRN_ORDER_RGB},
                                   {Noise(12, 7, 16, 16, 2), 9, 12, KRN_ORDER_GRAY},
                                   {Noise(12, 7, 16, 16, 3), 15, 16, KRN_ORDER_GRAY},
                                   {Noise(12, 7, 24, 8, 4), 7, 24, KRN_ORDER_BGR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EncodeParams params;
    params.options = &o;
    params.highBit = c.highBit;
    const J2kEncoded e = J2kEncode(c.image, params);
    ASSERT_EQ(e.result, KRN_SUCCESS);
    for (bool jp2 : {false, true}) {
      const Bytes file = jp2 ? WrapJp2(e.stream, c.image.w, c.image.h, c.bits == 24 ? 3 : 1, c.highBit + 1) : e.stream;
      TempFile f;
      f.Write(file);
      const V_INT32 h = V_KrnFileOpen(f.Path().c_str(), KRN_O_RDONLY, 0);
      ASSERT_GE(h, 0);
      // The query must find the start of the file by itself and not rely on where the handle
      // stands.
      V_KrnFileSeek(h, 5, 0);  // positioned anywhere
      KRNFILEINFO info{};
      info.uStructSize = sizeof info;
      KRNFILTERINFO req{};
      req.uStructSize = sizeof req;
      req.hFile = h;
      req.pFileInfo = &info;
      EXPECT_EQ(J2k().info(&req), KRN_SUCCESS);
      V_KrnFileClose(h);
      EXPECT_EQ(info.Format, KRN_FORMAT_J2K);
      EXPECT_EQ(info.Width, static_cast<V_INT32>(c.image.w));
      EXPECT_EQ(info.Height, static_cast<V_INT32>(c.image.h));
      EXPECT_EQ(info.BitsPerPixel, c.bits);
      EXPECT_EQ(info.Order, c.order);
      EXPECT_EQ(info.TotalPages, 1);
      // The JP2 file decodes like its codestream.
      const J2kDecoded a = J2kDecode(e.stream, c.image.w, c.image.h, c.bits);
      // The codestream and its JP2 form are decoded to the same depth, so the wrapper may not
      // change a single row byte.
      const J2kDecoded b = J2kDecode(file, c.image.w, c.image.h, c.bits);
      ASSERT_EQ(b.result, KRN_SUCCESS) << (jp2 ? "jp2" : "j2k");
      EXPECT_EQ(a.rows, b.rows);
    }
  }
  TempFile junk;
  junk.Write(Bytes(64, 0x11));
  KRNFILEINFO info{};
  info.uStructSize = sizeof info;
  KRNFILTERINFO req{};
  req.uStructSize = sizeof req;
  // With no handle the filter has to open the path itself, the other way of naming the file.
  req.hFile = -1;
  req.pszFile = junk.Path().c_str();
  req.pFileInfo = &info;
  EXPECT_EQ(J2k().info(&req), KRN_ERROR_FILE_FORMAT);
}

// ---------------------------------------------------------------- kernel I/O

// An in-memory file behind the kernel's per-thread redirection, as the library installs it.
struct MemoryFile {
  // Outlives a close, so that the load can read what the save wrote; only an open with the
  // truncate flag empties it.
  Bytes data;
  size_t pos = 0;
  int opens = 0;
  std::string lastPath;
  static V_INT32 Open(void* u, const char* path, V_UINT32 flags, V_UINT32) {
    MemoryFile* m = static_cast<MemoryFile*>(u);
    ++m->opens;
    m->lastPath = path;
    m->pos = 0;
    if (flags & KRN_O_TRUNC) m->data.clear();
    // There is one file and one fixed handle. The other functions return -1 for any other number,
    // which exposes a handle that did not come from here.
    return 5;
  }
  static V_INT32 Read(void* u, V_INT32 h, void* buf, V_UINT32 n) {
    MemoryFile* m = static_cast<MemoryFile*>(u);
    if (h != 5) return -1;
    // Limits the count to what is left: at position 8 of 10 bytes a request for 4 gives 2. At or
    // past the end it gives 0, which the caller sees as end of file.
    const size_t take = std::min<size_t>(n, m->data.size() - std::min(m->pos, m->data.size()));
    std::memcpy(buf, m->data.data() + m->pos, take);
    m->pos += take;
    return static_cast<V_INT32>(take);
  }
  static V_INT32 Write(void* u, V_INT32 h, const void* buf, V_UINT32 n) {
    MemoryFile* m = static_cast<MemoryFile*>(u);
    if (h != 5) return -1;
    // Grows the file only when the write passes its end, with zeros in any gap. A write further
    // back replaces bytes and keeps the length.
    if (m->data.size() < m->pos + n) m->data.resize(m->pos + n);
    std::memcpy(m->data.data() + m->pos, buf, n);
    m->pos += n;
    return static_cast<V_INT32>(n);
  }
  static V_INT64 Seek(void* u, V_INT32 h, V_INT64 off, V_INT32 origin) {
    MemoryFile* m = static_cast<MemoryFile*>(u);
    if (h != 5) return -1;
    // Origin 0 counts from the start, 1 from the current position, and anything else from the end.
    const V_INT64 base = origin == 0 ? 0 : origin == 1 ? static_cast<V_INT64>(m->pos) : static_cast<V_INT64>(m->data.size());
    m->pos = static_cast<size_t>(base + off);
    return static_cast<V_INT64>(m->pos);
  }
  static V_INT32 Truncate(void*, V_INT32, V_UINT64) { return 0; }
  static V_INT32 Close(void*, V_INT32 h) { return h == 5 ? 0 : -1; }
};

TEST_F(J2kFilterTest, EveryByteGoesThroughTheKernelFileFunctions) {
  const Image im = Noise(33, 21, 16, 16, 8);
  MemoryFile mem;
  KRNFILEIO io{};
  io.uStructSize = sizeof io;
  io.pfnOpen = MemoryFile::Open;
  io.pfnRead = MemoryFile::Read;
  io.pfnWrite = MemoryFile::Write;
  io.pfnSeek = MemoryFile::Seek;
  io.pfnTruncate = MemoryFile::Truncate;
  io.pfnClose = MemoryFile::Close;
  io.pUserData = &mem;
  // Receives the functions in force so far, which have to be put back before the test ends because
  // io points at a local object.
  KRNFILEIO previous{};
  previous.uStructSize = sizeof previous;
  ASSERT_TRUE(V_KrnSetFileIO(&io, &previous));

  KernelBitmap bm(im, 0, 15, false);
  FILEJ2KOPTIONS o = LosslessOptions();
  KRNFILTERSAVE save{};
  save.uStructSize = sizeof save;
  save.pszFile = "DUMMY";
  save.pBitmap = bm.Get();
  save.nBitsPerPixel = 16;
  save.nFormat = KRN_FORMAT_J2K;
  save.pJ2KOptions = &o;
  save.uJ2KOptionsSize = sizeof o;
  // The result is kept and checked at the end. A fatal check here would leave the function with
  // the redirection still in place and mem gone.
  const int saved = J2k().save(&save);
  const Bytes stream = mem.data;

  KRNFILEINFO info{};
  info.uStructSize = sizeof info;
  // Filled in by hand from the known image, as the load requires file information from its caller.
  info.Format = KRN_FORMAT_J2K;
  info.Width = static_cast<V_INT32>(im.w);
  info.Height = static_cast<V_INT32>(im.h);
  info.BitsPerPixel = 16;
  J2kDecoded out;
  out.stride = Stride(im.w, 16);
  BITMAPHANDLE target{};
  LoadContext ctx{&out, &target, target, &info, -1, 0};
  KRNFILTERLOAD load{};
  load.uStructSize = sizeof load;
  load.pszFile = "DUMMY";
  load.pBitmap = &target;
  load.uBitmapStructSize = sizeof target;
  load.pfnCallback = CollectRow;
  load.pFileInfo = &info;
  load.pUserData = &ctx;
  const int loaded = J2k().load(&load);
  // From here on fatal checks can return without leaving the redirection behind. If no functions
  // were set before, null is passed instead of the empty structure.
  V_KrnSetFileIO(previous.pfnOpen || previous.pfnRead ? &previous : nullptr, nullptr);

  ASSERT_EQ(saved, KRN_SUCCESS);
  EXPECT_EQ(mem.lastPath, "DUMMY");
  // One open for the save and one for the load.
  EXPECT_EQ(mem.opens, 2);
  ASSERT_TRUE(ParseJ2kHeader(stream).ok);
  ASSERT_EQ(loaded, KRN_SUCCESS);
  EXPECT_EQ(FromRows(out.rows.data(), im.w, im.h, 16).v, im.v);
}

}  // namespace
