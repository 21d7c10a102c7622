// The JPEG plug-in through its two entry points, as the library calls them: round trips
// through our encoders, the dispatcher's checks, hand-built and damaged streams.
#include "codecs/CodecTestSupport.hpp"

#include <functional>
#include <random>

using namespace vkcodectest;

namespace {

using Bytes = std::vector<uint8_t>;

// What the first SOF and the markers before the first SOS say.
struct Header {
  // The defaults mean "not seen": sof stays 0 without a frame header, transform stays -1 without
  // an Adobe segment, and ss, se and al stay -1 when no SOS is reached.
  uint8_t sof = 0;
  int precision = 0;
  uint32_t width = 0, height = 0;
  int nf = 0;
  // Room for four component ids; nf keeps the count the stream states, even when it is larger.
  uint8_t ids[4] = {};
  bool jfif = false, adobe = false;
  int transform = -1;
  int ns = 0, ss = -1, se = -1, al = -1;
};

// Walks the marker segments from just behind the SOI and returns at the first SOS, so
// entropy-coded data is not parsed. It expects complete streams such as our encoders write, since
// the loop condition covers just the marker and its length field.
Header ParseHeader(const Bytes& s) {
  Header h;
  size_t p = 2;
  while (p + 4 <= s.size() && s[p] == 0xFF) {
    const uint8_t m = s[p + 1];
    // The big-endian length counts its own two bytes but not the marker, which is why the step at
    // the end of the loop is 2 + len.
    const size_t len = size_t(s[p + 2]) << 8 | s[p + 3];
    const uint8_t* d = s.data() + p + 4;
    // The SOF markers share the range C0 to CF with DHT (C4), JPG (C8) and DAC (CC), which have to
    // be left out or a Huffman table would be read as a frame header.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      h.sof = m;
      h.precision = d[0];
      h.height = uint32_t(d[1]) << 8 | d[2];
      h.width = uint32_t(d[3]) << 8 | d[4];
      h.nf = d[5];
      // Each component entry takes three bytes (id, sampling, quantisation table) from d[6] on, so
      // the ids are at d[6], d[9] and d[12].
      for (int i = 0; i < h.nf && i < 4; ++i) h.ids[i] = d[6 + 3 * i];
    } else if (m == 0xE0 && len >= 7 && std::memcmp(d, "JFIF", 4) == 0) {
      h.jfif = true;
    } else if (m == 0xEE && len >= 14 && std::memcmp(d, "Adobe", 5) == 0) {
      h.adobe = true;
      // The colour transform is the last of the 12 payload bytes, behind the five letters and
      // three 16-bit fields: 5 + 6 = 11.
      h.transform = d[11];
    } else if (m == 0xDA) {
      h.ns = d[0];
      // Ns is followed by two bytes per component, so the spectral fields move with it: for one
      // component Ss is d[3], for three it is d[7].
      h.ss = d[1 + 2 * h.ns];
      h.se = d[2 + 2 * h.ns];
      // Ah is in the high four bits of this byte and Al in the low four.
      h.al = d[3 + 2 * h.ns] & 15;
      break;
    }
    p += 2 + len;
  }
  return h;
}

// Position of the first marker m (after SOI), or npos.
size_t FindMarker(const Bytes& s, uint8_t m) {
  // This compares raw byte pairs and does not walk segments, so a payload that holds FF followed
  // by m would match as well. In entropy-coded data a plain FF is followed by a stuffed 00, so
  // such data does not imitate a marker.
  for (size_t i = 2; i + 1 < s.size(); ++i)
    if (s[i] == 0xFF && s[i + 1] == m) return i;
  return std::string::npos;
}

class JpegCodecTest : public CodecTest {
protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may call
  // load and save without checking the pointers themselves. The plug-in is checked before the base
  // fixture sets up.
  void SetUp() override {
    ASSERT_TRUE(Jpeg().plugin.Loaded()) << Jpeg().plugin.Error();
    ASSERT_NE(Jpeg().load, nullptr);
    ASSERT_NE(Jpeg().save, nullptr);
    CodecTest::SetUp();
  }
};

// ---------------------------------------------------------------- lossless

struct LosslessCase {
  std::string name;
  Image image;
  // First and last significant bit of a sample, given to HandleFor; they describe the handle and
  // do not change the pixels in image.
  int lowBit, highBit;
  bool bSigned;
  int precision;  // expected P of the stream
};

// The expected precision follows a pattern: 8 for 8-bit images, highBit + 1 for deeper ones, but 2
// at the least, and 16 when bits above highBit are set.
std::vector<LosslessCase> LosslessCases() {
  std::vector<LosslessCase> cases;
  cases.push_back({"8-bit ramp", Ramp(257, 3, 8, 8), 0, 7, false, 8});
  // Ten small sizes, down to a single pixel and a single row, where the predictor has no left or
  // upper neighbour. The seed w * 7 + h gives each size its own noise.
  for (uint32_t w : {1u, 7u, 9u, 17u, 513u})
    for (uint32_t h : {1u, 3u}) cases.push_back({"8-bit noise " + std::to_string(w) + "x" + std::to_string(h), Noise(w, h, 8, 8, w * 7 + h), 0, 7, false, 8});
  // The values use 4 bits but the handle says HighBit 7, and the stream is expected to keep P 8.
  cases.push_back({"palette indexes", Noise(33, 5, 8, 4, 5), 0, 7, false, 8});
  cases.push_back({"12-bit packed ramp", Ramp(64, 64, 12, 12), 0, 11, false, 12});
  // 17 packed samples of 12 bits make 204 bits, so a row ends in the middle of a byte.
  cases.push_back({"12-bit packed, odd width", Noise(17, 3, 12, 12, 3), 0, 11, false, 12});
  // Packed 12-bit storage with 10 significant bits: the stream precision comes from the handle's
  // HighBit and not from the storage depth.
  cases.push_back({"12-bit packed, HighBit 9", Noise(9, 3, 12, 10, 4), 0, 9, false, 10});
  cases.push_back({"16-bit, HighBit 11, clean", Ramp(64, 64, 16, 12), 0, 11, false, 12});
  Image garbage = Ramp(64, 64, 16, 12);
  // Every third pixel gets bits 13 and 15 set, above the HighBit of 11 that the handle states.
  // Exact return of these values takes a stream of 16 bits instead of 12.
  for (size_t i = 0; i < garbage.v.size(); i += 3) garbage.v[i] |= 0xA000;  // overlay bits
  cases.push_back({"16-bit, garbage above bit 11", garbage, 0, 11, false, 16});
  // Neighbours far apart give differences beyond the 16-bit range; lossless JPEG takes them modulo
  // 65536, and the decoder has to wrap the same way.
  cases.push_back({"16-bit jumps (differences wrap)", Jumps(37, 23, 16, 16), 0, 15, false, 16});
  Image signedRamp = Ramp(256, 256, 16, 16);  // every 16-bit pattern, negative ones included
  cases.push_back({"16-bit signed, every value", signedRamp, 0, 15, true, 16});
  // One significant bit would give P 1, but lossless JPEG begins at 2, so 2 is expected here.
  cases.push_back({"16-bit, HighBit 0", Noise(7, 3, 16, 1, 9), 0, 0, false, 2});
  cases.push_back({"16-bit, HighBit 6", Noise(513, 3, 16, 7, 10), 0, 6, false, 7});
  return cases;
}

TEST_F(JpegCodecTest, LosslessRoundTripsExactly) {
  for (const LosslessCase& c : LosslessCases()) {
    SCOPED_TRACE(c.name);
    const BITMAPHANDLE bm = HandleFor(c.image, c.lowBit, c.highBit, c.bSigned);
    // Quality 0 selects the lossless process; the lossy tests pass 1 to 255 through the same
    // parameter.
    const Encoded e = EncodeJpeg(c.image, 0, bm);
    ASSERT_EQ(e.result, KRN_SUCCESS);
    const Header h = ParseHeader(e.data);
    // C3 is SOF3, the sequential lossless process with Huffman coding.
    EXPECT_EQ(h.sof, 0xC3);
    EXPECT_EQ(h.precision, c.precision);
    EXPECT_EQ(h.nf, 1);
    EXPECT_EQ(h.ns, 1);
    // In a lossless scan the Ss field carries the predictor number; 1 predicts from the left
    // neighbour.
    EXPECT_EQ(h.ss, 1) << "predictor";
    // A point transform above 0 would drop low bits before coding, and the exact comparison below
    // could not hold.
    EXPECT_EQ(h.al, 0) << "point transform";
    const Decoded d = DecodeJpeg(e.data, c.image.w, c.image.h, c.image.bits);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    // Compares with the untouched source, so bits above HighBit have to survive too.
    EXPECT_EQ(d.image.v, c.image.v);
  }
}

TEST_F(JpegCodecTest, LosslessColourHoldsRgbWhateverTheOrder) {
  // The order changes how the source rows are laid out, while the stream and the decoded rows have
  // to be the same for both.
  for (int order : {KRN_ORDER_BGR, KRN_ORDER_RGB}) {
    for (const Image& base : {Bars(35, 3), Noise(17, 7, 24, 8, 11)}) {
      Image im = base;
      im.order = order;
      SCOPED_TRACE(order);
      const Encoded e = EncodeJpeg(im, 0);
      ASSERT_EQ(e.result, KRN_SUCCESS);
      const Header h = ParseHeader(e.data);
      EXPECT_EQ(h.sof, 0xC3);
      EXPECT_EQ(h.precision, 8);
      ASSERT_EQ(h.nf, 3);
      EXPECT_EQ(h.ns, 3) << "one interleaved scan";
      // The component ids are the letters themselves, which names the colours in the stream
      // itself.
      EXPECT_EQ(std::string(h.ids, h.ids + 3), "RGB");
      // Lossless colour comes back in reverse stream order: B, G, R.
      const Decoded d = DecodeJpeg(e.data, im.w, im.h, 24);
      ASSERT_EQ(d.result, KRN_SUCCESS);
      // Reads the rows as B, G, R even when the source was in R, G, B order, because the decoder's
      // output order does not depend on the encoder's input.
      const Image back = FromRows(d.rows.data(), im.w, im.h, 24, KRN_ORDER_BGR);
      EXPECT_EQ(back.v, im.v);
    }
  }
}

// One stream into every target depth.
TEST_F(JpegCodecTest, TargetDepths) {
  const Image g8 = Ramp(40, 7, 8, 8);
  const Encoded lossless8 = EncodeJpeg(g8, 0);
  const Image g12 = Ramp(40, 7, 16, 12);
  const Encoded lossless12 = EncodeJpeg(g12, 0, HandleFor(g12, 0, 11));
  const Encoded baseline = EncodeJpeg(Gradient(40, 7, 8, 8), 2);
  ASSERT_EQ(lossless8.result, KRN_SUCCESS);
  ASSERT_EQ(lossless12.result, KRN_SUCCESS);
  ASSERT_EQ(baseline.result, KRN_SUCCESS);
  // Lossy pixels differ from their source, so this 8-bit decode is the reference for the other
  // depths of the baseline stream.
  const Decoded base8 = DecodeJpeg(baseline.data, 40, 7, 8);
  ASSERT_EQ(base8.result, KRN_SUCCESS);

  struct Case {
    const char* name;
    // Points into the Encoded objects above, which have to outlive the table.
    const Bytes* stream;
    int bits;
    std::function<uint32_t(uint32_t x, uint32_t y, int c)> expected;
  };
  // Widening keeps the number: a sample of 200 is still 200 in 12 or 16 bits and is not scaled.
  // Going from 12 bits down to the 8 of a colour channel drops the low four, so 4095 becomes 255.
  const std::vector<Case> cases = {
      {"lossless 8 into 12", &lossless8.data, 12, [&](uint32_t x, uint32_t y, int) { return g8.At(x, y); }},
      {"lossless 8 into 16 is widened", &lossless8.data, 16, [&](uint32_t x, uint32_t y, int) { return g8.At(x, y); }},
      {"lossless 8 into 24 is gray", &lossless8.data, 24, [&](uint32_t x, uint32_t y, int) { return g8.At(x, y); }},
      {"lossless 12 into 12", &lossless12.data, 12, [&](uint32_t x, uint32_t y, int) { return g12.At(x, y); }},
      {"lossless 12 into 24 is shifted down", &lossless12.data, 24,
       [&](uint32_t x, uint32_t y, int) { return g12.At(x, y) >> 4; }},
      {"baseline into 16 is widened", &baseline.data, 16, [&](uint32_t x, uint32_t y, int) { return base8.image.At(x, y); }},
      {"baseline into 12", &baseline.data, 12, [&](uint32_t x, uint32_t y, int) { return base8.image.At(x, y); }},
      {"baseline into 24 is gray", &baseline.data, 24, [&](uint32_t x, uint32_t y, int) { return base8.image.At(x, y); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = DecodeJpeg(*c.stream, 40, 7, c.bits);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    // For 24 bits all three channels are compared with the same gray value; the lambdas ignore the
    // channel number.
    for (uint32_t y = 0; y < 7; ++y)
      for (uint32_t x = 0; x < 40; ++x)
        for (int k = 0; k < (c.bits == 24 ? 3 : 1); ++k) ASSERT_EQ(d.image.At(x, y, k), c.expected(x, y, k)) << x << "," << y;
  }
}

// ---------------------------------------------------------------- lossy

struct LossyCase {
  std::string name;
  Image image;
  int lowBit, highBit;
  int precision;      // of the values for PSNR
  uint8_t sof;
  // The DCT frames used here have P 8 or 12, so this can be larger than precision: the image with
  // 10 significant bits is expected in a 12-bit stream.
  int streamPrecision;
  // In decibels and in the order of the factors array; the floors fall as the factor rises.
  double floor[4];    // PSNR floors for factors 2, 20, 100, 255
};

TEST_F(JpegCodecTest, LossyQualityScale) {
  Image shifted = Gradient(96, 80, 16, 10, 3, 8);  // 10 significant bits from bit 2
  // The two bits below LowBit are filled with ones that must not reach the stream. A value of 5
  // becomes 23, and 23 >> 2 gives 5 again.
  for (uint32_t& v : shifted.v) v = (v << 2) | 0x3;
  const std::vector<LossyCase> cases = {
      {"8-bit gradient", Gradient(96, 80, 8, 8, 1, 6), 0, 7, 8, 0xC0, 8, {54, 40, 37, 24}},
      {"12-bit packed", Gradient(96, 80, 12, 12, 2, 60), 0, 11, 12, 0xC1, 12, {76, 58, 46, 35}},
      {"16-bit, 12 stored", Gradient(96, 80, 16, 12, 4, 60), 0, 11, 12, 0xC1, 12, {76, 58, 46, 35}},
      {"16-bit, bits 2 to 11", shifted, 2, 11, 10, 0xC1, 12, {65, 50, 46, 25}},
      {"RGB gradient", Gradient(96, 80, 24, 8, 5, 6), 0, 7, 8, 0xC0, 8, {55, 41, 38, 24}},
  };
  // A quality above 0 is a compression factor: a larger number means coarser quantisation and a
  // smaller stream.
  const int factors[4] = {2, 20, 100, 255};
  for (const LossyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The largest size_t lets the first factor pass; from then on each size is compared with the
    // one before, and equal sizes are allowed.
    size_t previous = SIZE_MAX;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(factors[i]);
      const Encoded e = EncodeJpeg(c.image, factors[i], HandleFor(c.image, c.lowBit, c.highBit));
      ASSERT_EQ(e.result, KRN_SUCCESS);
      EXPECT_LE(e.data.size(), previous) << "a larger factor made the stream grow";
      previous = e.data.size();
      const Header h = ParseHeader(e.data);
      EXPECT_EQ(h.sof, c.sof);
      EXPECT_EQ(h.precision, c.streamPrecision);
      if (c.image.bits == 24) {
        EXPECT_EQ(std::string(h.ids, h.ids + 3), "RGB");
        // The Adobe segment with transform 0 says that the components are stored as RGB; a decoder
        // that assumed YCbCr would show wrong colours.
        EXPECT_TRUE(h.adobe);
        EXPECT_EQ(h.transform, 0);
      }
      const Decoded d = DecodeJpeg(e.data, c.image.w, c.image.h, c.image.bits);
      ASSERT_EQ(d.result, KRN_SUCCESS);
      Image expected = c.image;
      // The decoder returns samples that start at bit 0, so the source is brought to the same form
      // first. For bits 2 to 11 the mask is (1 << 10) - 1 = 1023.
      if (c.lowBit > 0)
        for (uint32_t& v : expected.v) v = (v >> c.lowBit) & ((1u << (c.highBit - c.lowBit + 1)) - 1);
      // Colour is read from the raw rows in the decoder's fixed B, G, R order; gray can use the
      // image that DecodeJpeg unpacked.
      const Image back = c.image.bits == 24 ? FromRows(d.rows.data(), c.image.w, c.image.h, 24, KRN_ORDER_BGR) : d.image;
      EXPECT_GE(Psnr(expected, back, c.precision), c.floor[i]);
    }
  }
}

TEST_F(JpegCodecTest, QualityOneCountsAsTwo) {
  const Image im = Gradient(64, 64, 8, 8, 1, 10);
  const Encoded one = EncodeJpeg(im, 1), two = EncodeJpeg(im, 2);
  ASSERT_EQ(one.result, KRN_SUCCESS);
  // Equal streams mean that the quantisation tables agree along with the coded data, which a
  // comparison of pixels alone would not show.
  EXPECT_EQ(one.data, two.data);
}

TEST_F(JpegCodecTest, OptimisedTablesKeepPixelsAndNeverGrow) {
  for (const Image& im : {Gradient(120, 90, 8, 8, 1, 20), Noise(64, 48, 8, 8, 2), Gradient(80, 60, 24, 8, 3, 10)}) {
    for (int f : {2, 20, 100}) {
      // The option may change the Huffman tables but not the quantised coefficients, so the size
      // may shrink while the decoded rows stay identical.
      const Encoded plain = EncodeJpeg(im, f), optimised = EncodeJpeg(im, f, CODEC_OPTION_OPTIMIZE);
      ASSERT_EQ(plain.result, KRN_SUCCESS);
      ASSERT_EQ(optimised.result, KRN_SUCCESS);
      EXPECT_LE(optimised.data.size(), plain.data.size());
      // Without this check an encoder that ignored the option would pass, since equal sizes and
      // equal rows are accepted.
      EXPECT_NE(optimised.data, plain.data);
      const Decoded a = DecodeJpeg(plain.data, im.w, im.h, im.bits), b = DecodeJpeg(optimised.data, im.w, im.h, im.bits);
      ASSERT_EQ(a.result, KRN_SUCCESS);
      ASSERT_EQ(b.result, KRN_SUCCESS);
      EXPECT_EQ(a.rows, b.rows);
    }
  }
}

// Noise at quality 0 and factor 2 may not fit max(2 × size, 200): the call either fits
// or says how much it needs, never writing past the buffer.
TEST_F(JpegCodecTest, EncoderNeverWritesPastTheBuffer) {
  // The two tiny images fall under the 200-byte minimum, while the larger noise images are hard to
  // compress and put pressure on the 2 × size limit.
  const std::vector<Image> images = {Noise(1, 1, 8, 8, 1),    Noise(3, 1, 24, 8, 2),   Noise(64, 64, 8, 8, 3),
                                     Noise(64, 64, 16, 16, 4), Noise(33, 17, 12, 12, 5), Noise(48, 48, 24, 8, 6)};
  for (const Image& im : images) {
    for (int q : {0, 2}) {
      if (q && im.bits == 16) continue;  // lossy 16-bit needs at most 12 bits
      SCOPED_TRACE(std::to_string(im.bits) + " bits, quality " + std::to_string(q));
      // HighBit counts within one sample, so it is 7 for 24-bit colour and not 23.
      const BITMAPHANDLE bm = HandleFor(im, 0, im.bits == 24 ? 7 : im.bits - 1);
      const Bytes dib = DibFor(bm, ToRows(im));
      const size_t image = size_t(bm.BytesPerLine) * bm.Height;
      // For example, the 64 × 64 8-bit image has 4096 bytes and gets 8192, while the single pixel
      // gets 200.
      const size_t cap = 2 * image < 200 ? 200 : 2 * image;
      for (size_t trial : {cap, size_t(100), size_t(0)}) {
        // The 256 extra bytes form a guard zone behind the size reported to the encoder. They also
        // keep out.data() a usable pointer when trial is 0.
        Bytes out(trial + 256, 0x5A);
        // size goes in as the capacity and comes back as the bytes written, or as the bytes needed
        // when the call fails with KRN_ERROR_CODEC_TOO_SMALL.
        V_UINT32 size = static_cast<V_UINT32>(trial);
        const int r = Jpeg().save(dib.data(), &bm, out.data(), &size, CODEC_FORMAT_JPEG, q, 0);
        // The guard zone is checked before the result is looked at, so it counts for success and
        // failure alike.
        for (size_t i = trial; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A) << "written past " << trial;
        if (r == KRN_SUCCESS) {
          EXPECT_LE(size, trial);
          continue;
        }
        ASSERT_EQ(r, KRN_ERROR_CODEC_TOO_SMALL);
        ASSERT_GT(size, trial);
        // The reported need has to be exact: a buffer of just that size must succeed, and the
        // stream must fill it completely.
        Bytes retry(size);
        V_UINT32 size2 = size;
        ASSERT_EQ(Jpeg().save(dib.data(), &bm, retry.data(), &size2, CODEC_FORMAT_JPEG, q, 0), KRN_SUCCESS);
        EXPECT_EQ(size2, size);
        const Decoded d = DecodeJpeg(retry, im.w, im.h, im.bits);
        EXPECT_EQ(d.result, KRN_SUCCESS);
      }
    }
  }
}

TEST_F(JpegCodecTest, EncoderRefusals) {
  const Image im = Gradient(16, 8, 8, 8);
  const BITMAPHANDLE good = HandleFor(im);
  const Bytes dib = DibFor(good, ToRows(im));
  Bytes out(4096);
  auto save = [&](const void* pDib, const BITMAPHANDLE* bm, int format, int quality) {
    // save changes size, so each call starts with a fresh copy of the capacity.
    V_UINT32 size = static_cast<V_UINT32>(out.size());
    return Jpeg().save(pDib, bm, out.data(), &size, format, quality, 0);
  };
  EXPECT_EQ(save(dib.data(), &good, 11, 0), KRN_ERROR_INVALID_FORMAT);
  EXPECT_EQ(save(dib.data(), &good, 164, 50), KRN_ERROR_INVALID_FORMAT);
  // -1 and 256 lie just outside the accepted quality range of 0 to 255.
  EXPECT_EQ(save(dib.data(), &good, CODEC_FORMAT_JPEG, -1), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(save(dib.data(), &good, CODEC_FORMAT_JPEG, 256), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(save(nullptr, &good, CODEC_FORMAT_JPEG, 0), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(save(dib.data(), nullptr, CODEC_FORMAT_JPEG, 0), KRN_ERROR_INV_PARAMETER);
  // The lambda cannot pass a null output or a null size, so these two cases call the entry point
  // directly.
  V_UINT32 size = 16;
  EXPECT_EQ(Jpeg().save(dib.data(), &good, nullptr, &size, CODEC_FORMAT_JPEG, 0, 0), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(Jpeg().save(dib.data(), &good, out.data(), nullptr, CODEC_FORMAT_JPEG, 0, 0), KRN_ERROR_INV_PARAMETER);

  // The DIB header disagrees with the handle.
  struct Change {
    const char* name;
    // Gets copies of both structures, so an entry can break either side of the agreement.
    std::function<void(CODECDIBHEADER&, BITMAPHANDLE&)> apply;
  };
  const std::vector<Change> changes = {
      {"width", [](CODECDIBHEADER& h, BITMAPHANDLE&) { h.biWidth += 1; }},
      {"height sign", [](CODECDIBHEADER& h, BITMAPHANDLE&) { h.biHeight = -h.biHeight; }},
      {"bit count", [](CODECDIBHEADER& h, BITMAPHANDLE&) { h.biBitCount = 24; }},
      {"header size", [](CODECDIBHEADER& h, BITMAPHANDLE&) { h.biSize = 12; }},
      {"image size", [](CODECDIBHEADER& h, BITMAPHANDLE&) { h.biSizeImage += 4; }},
      {"bytes per line", [](CODECDIBHEADER&, BITMAPHANDLE& b) { b.BytesPerLine += 4; }},
      {"handle size", [](CODECDIBHEADER&, BITMAPHANDLE& b) { b.uStructSize -= 1; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // Each change starts from the valid pair, so a refusal can come from that one change alone.
    Bytes d = dib;
    BITMAPHANDLE bm = good;
    CODECDIBHEADER h;
    // The header is copied out and back with memcpy because a byte vector is not a CODECDIBHEADER
    // object that could be accessed in place.
    std::memcpy(&h, d.data(), sizeof h);
    c.apply(h, bm);
    std::memcpy(d.data(), &h, sizeof h);
    EXPECT_EQ(save(d.data(), &bm, CODEC_FORMAT_JPEG, 0), KRN_ERROR_INV_PARAMETER);
  }

  // Depths the codec does not take, and lossy 16 bits with more than 12 significant.
  for (int bits : {1, 32}) {
    // The header and the handle agree here, so the refusal is due to the depth, and it is the same
    // for quality 0 and 50.
    Image other = Constant(16, 8, bits, 1);
    const BITMAPHANDLE bm = HandleFor(other);
    const Bytes d = DibFor(bm, ToRows(other));
    EXPECT_EQ(save(d.data(), &bm, CODEC_FORMAT_JPEG, 0), KRN_ERROR_INV_PARAMETER) << bits;
    EXPECT_EQ(save(d.data(), &bm, CODEC_FORMAT_JPEG, 50), KRN_ERROR_INV_PARAMETER) << bits;
  }
  const Image wide = Gradient(16, 8, 16, 13);
  const BITMAPHANDLE bm13 = HandleFor(wide, 0, 12);
  const Bytes d13 = DibFor(bm13, ToRows(wide));
  // 13 significant bits are one more than the 12-bit DCT can hold. The next call shows that the
  // same pixels and handle are fine without loss.
  EXPECT_EQ(save(d13.data(), &bm13, CODEC_FORMAT_JPEG, 50), KRN_ERROR_CODEC_MISMATCH);
  EXPECT_EQ(save(d13.data(), &bm13, CODEC_FORMAT_JPEG, 0), KRN_SUCCESS);
  // LowBit 9 above HighBit 3 leaves no significant bits at all, which is refused even in lossless
  // mode.
  const BITMAPHANDLE inverted = HandleFor(wide, 9, 3);
  EXPECT_EQ(save(d13.data(), &inverted, CODEC_FORMAT_JPEG, 0), KRN_ERROR_INV_PARAMETER);
}

// ---------------------------------------------------------------- decoding checks

TEST_F(JpegCodecTest, DecoderArgumentChecks) {
  const Encoded e = EncodeJpeg(Gradient(8, 8, 8, 8), 0);
  ASSERT_EQ(e.result, KRN_SUCCESS);
  Bytes out(4096);
  // Changes one argument at a time around a valid 8 × 8 call, with fixed zeros for the parameters
  // that are not under test.
  auto load = [&](const void* data, size_t size, void* o, int w, int h, int bits) {
    return Jpeg().load(data, static_cast<V_UINT32>(size), o, 0, w, h, bits, 0, 0);
  };
  EXPECT_EQ(load(nullptr, e.data.size(), out.data(), 8, 8, 8), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(load(e.data.data(), e.data.size(), nullptr, 8, 8, 8), KRN_ERROR_INV_PARAMETER);
  // JPEG stores width and height in 16 bits, so 65535 is the largest size a frame can state and
  // 65536 is the first one beyond it.
  for (int w : {0, -1, 65536}) EXPECT_EQ(load(e.data.data(), e.data.size(), out.data(), w, 8, 8), KRN_ERROR_INV_PARAMETER);
  for (int h : {0, 65536}) EXPECT_EQ(load(e.data.data(), e.data.size(), out.data(), 8, h, 8), KRN_ERROR_INV_PARAMETER);
  // bits is the storage depth of the target rows, not the stream precision: 10 is refused here
  // although a stream may have P 10.
  for (int bits : {0, 1, 10, 32}) EXPECT_EQ(load(e.data.data(), e.data.size(), out.data(), 8, 8, bits), KRN_ERROR_INV_PARAMETER);
  // 2^31 bytes or more are refused before anything is read.
  EXPECT_EQ(load(e.data.data(), e.data.size(), out.data(), 65535, 65535, 24), KRN_ERROR_INV_PARAMETER);
  // The arguments are checked before the stream.
  const Bytes junk = {0x00, 0x01, 0x02};
  EXPECT_EQ(load(junk.data(), junk.size(), out.data(), 0, 8, 8), KRN_ERROR_INV_PARAMETER);
  // The same three bytes as in the call above; with valid arguments the missing SOI is what gets
  // reported.
  EXPECT_EQ(load(junk.data(), junk.size(), out.data(), 8, 8, 8), KRN_ERROR_FILE_FORMAT);
  // A single byte cannot hold the two-byte SOI, even though it is the right first byte.
  EXPECT_EQ(load(e.data.data(), 1, out.data(), 8, 8, 8), KRN_ERROR_FILE_FORMAT);
  std::mt19937 rng(99);
  for (int i = 0; i < 20; ++i) {
    Bytes random(200);
    for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
    // Keeps the noise from starting with an SOI by chance, so that the expected error is certain.
    // The generator has a fixed seed, so a failure can be repeated.
    random[0] = static_cast<uint8_t>(random[0] == 0xFF ? 0 : random[0]);
    EXPECT_EQ(load(random.data(), random.size(), out.data(), 8, 8, 8), KRN_ERROR_FILE_FORMAT);
  }
}

// A hand-made header: SOI, a frame header, then EOI.
Bytes FrameOnly(uint8_t sof, int precision, uint32_t w, uint32_t h, int nf, int hv = 0x11) {
  // There is no table and no scan behind the frame header, so a test with this stream sees just
  // what the header checks decide. hv holds the horizontal sampling factor in its high four bits
  // and the vertical one in its low four, and each component gets the same value.
  Bytes s = {0xFF, 0xD8, 0xFF, sof};
  // Eight bytes are fixed: the length field 2, precision 1, height 2, width 2 and component count
  // 1. With three bytes per component, nf 1 gives 11 and nf 3 gives 17.
  const size_t len = 8 + 3 * size_t(nf);
  s.push_back(static_cast<uint8_t>(len >> 8));
  s.push_back(static_cast<uint8_t>(len));
  s.push_back(static_cast<uint8_t>(precision));
  // The frame header has the height before the width, the reverse of the parameter order.
  s.push_back(static_cast<uint8_t>(h >> 8));
  s.push_back(static_cast<uint8_t>(h));
  s.push_back(static_cast<uint8_t>(w >> 8));
  s.push_back(static_cast<uint8_t>(w));
  s.push_back(static_cast<uint8_t>(nf));
  for (int i = 0; i < nf; ++i) {
    s.push_back(static_cast<uint8_t>(i + 1));
    s.push_back(static_cast<uint8_t>(hv));
    s.push_back(0);
  }
  s.push_back(0xFF);
  s.push_back(0xD9);
  return s;
}

TEST_F(JpegCodecTest, DispatcherRefusals) {
  const Image g12 = Gradient(20, 10, 16, 12);
  const Encoded lossless12 = EncodeJpeg(g12, 0, HandleFor(g12, 0, 11));
  const Encoded rgb = EncodeJpeg(Bars(20, 10), 0);
  const Encoded baselineRgb = EncodeJpeg(Bars(20, 10), 30);
  ASSERT_EQ(lossless12.result, KRN_SUCCESS);
  ASSERT_EQ(rgb.result, KRN_SUCCESS);
  ASSERT_EQ(baselineRgb.result, KRN_SUCCESS);
  struct Case {
    const char* name;
    Bytes stream;
    uint32_t w, h;
    int bits;
    int expected;
  };
  // Some rows also fix which check wins. Four components into 8 bits report a mismatch and not a
  // wrong depth, and a height of 0 reports unsupported although it differs from the requested 10
  // as well. A stream that ends inside a segment is a read error, while an EOI in place of a frame
  // is a format error.
  const std::vector<Case> cases = {
      {"SOF wider than the request", lossless12.data, 19, 10, 16, KRN_ERROR_CODEC_MISMATCH},
      {"SOF narrower than the request", lossless12.data, 21, 10, 16, KRN_ERROR_CODEC_MISMATCH},
      {"SOF shorter than the request", lossless12.data, 20, 11, 16, KRN_ERROR_CODEC_MISMATCH},
      {"P 12 into 8", lossless12.data, 20, 10, 8, KRN_ERROR_CODEC_MISMATCH},
      {"lossless colour into 8", rgb.data, 20, 10, 8, KRN_ERROR_INV_BITS_PER_PIXEL},
      {"lossless colour into 16", rgb.data, 20, 10, 16, KRN_ERROR_INV_BITS_PER_PIXEL},
      {"baseline colour into 8", baselineRgb.data, 20, 10, 8, KRN_ERROR_INV_BITS_PER_PIXEL},
      {"baseline colour into 12", baselineRgb.data, 20, 10, 12, KRN_ERROR_INV_BITS_PER_PIXEL},
      {"4 components", FrameOnly(0xC3, 8, 20, 10, 4), 20, 10, 24, KRN_ERROR_CODEC_MISMATCH},
      {"4 components into 8", FrameOnly(0xC0, 8, 20, 10, 4), 20, 10, 8, KRN_ERROR_CODEC_MISMATCH},
      {"2 components", FrameOnly(0xC1, 8, 20, 10, 2), 20, 10, 24, KRN_ERROR_CODEC_MISMATCH},
      {"SOF11 (lossless arithmetic)", FrameOnly(0xCB, 8, 20, 10, 1), 20, 10, 8, KRN_ERROR_CODEC_UNSUPPORTED},
      {"SOF5 (hierarchical)", FrameOnly(0xC5, 8, 20, 10, 1), 20, 10, 8, KRN_ERROR_CODEC_UNSUPPORTED},
      {"SOF7", FrameOnly(0xC7, 8, 20, 10, 1), 20, 10, 8, KRN_ERROR_CODEC_UNSUPPORTED},
      {"SOF13", FrameOnly(0xCD, 8, 20, 10, 1), 20, 10, 8, KRN_ERROR_CODEC_UNSUPPORTED},
      {"12-bit progressive", FrameOnly(0xC2, 12, 20, 10, 1), 20, 10, 16, KRN_ERROR_CODEC_UNSUPPORTED},
      {"12-bit arithmetic", FrameOnly(0xC9, 12, 20, 10, 1), 20, 10, 16, KRN_ERROR_CODEC_UNSUPPORTED},
      {"16-bit DCT", FrameOnly(0xC1, 16, 20, 10, 1), 20, 10, 16, KRN_ERROR_CODEC_UNSUPPORTED},
      {"height by DNL", FrameOnly(0xC0, 8, 20, 0, 1), 20, 10, 8, KRN_ERROR_CODEC_UNSUPPORTED},
      {"subsampled lossless colour", FrameOnly(0xC3, 8, 20, 10, 3, 0x21), 20, 10, 24, KRN_ERROR_CODEC_UNSUPPORTED},
      {"no frame before EOI", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 20, 10, 8, KRN_ERROR_FILE_FORMAT},
      {"data end before a frame", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, 20, 10, 8, KRN_ERROR_FILE_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = Stride(c.w, c.bits) * c.h;
    // Exactly the size of the requested rows, filled with a pattern that shows a write of any
    // other value.
    Bytes out(size, 0xA5);
    EXPECT_EQ(Jpeg().load(c.stream.data(), static_cast<V_UINT32>(c.stream.size()), out.data(), 0, static_cast<V_INT32>(c.w),
                          static_cast<V_INT32>(c.h), c.bits, 0, 0),
              c.expected);
    EXPECT_EQ(out, Bytes(size, 0xA5)) << "nothing may be written before the checks pass";
  }
}

// ---------------------------------------------------------------- damaged streams

struct Stream {
  const char* name;
  Image image;
  int quality;
  int lowBit, highBit;
};

std::vector<Stream> Streams() {
  // One stream for each kind of coding the encoder produces. Quality 0 makes the lossless ones, 10
  // the DCT ones, and the noise or rough gradients give them enough entropy-coded data to cut and
  // damage.
  return {{"lossless 16", Noise(40, 30, 16, 16, 1), 0, 0, 15},
          {"lossless RGB", Noise(40, 30, 24, 8, 2), 0, 0, 7},
          {"extended 12", Gradient(40, 30, 16, 12, 3, 100), 10, 0, 11},
          {"baseline 8", Gradient(40, 30, 8, 8, 4, 30), 10, 0, 7},
          {"baseline RGB", Gradient(40, 30, 24, 8, 5, 30), 10, 0, 7}};
}

TEST_F(JpegCodecTest, TruncatedStreamsFailWithReadError) {
  for (const Stream& s : Streams()) {
    SCOPED_TRACE(s.name);
    const Encoded e = EncodeJpeg(s.image, s.quality, HandleFor(s.image, s.lowBit, s.highBit));
    ASSERT_EQ(e.result, KRN_SUCCESS);
    const size_t sos = FindMarker(e.data, 0xDA);
    ASSERT_NE(sos, std::string::npos);
    // The SOS segment takes 8 + 2 × Ns bytes with its marker, so 10 for one component and 14 for
    // three. A cut at sos + 20 therefore keeps the whole header and a few bytes of data; the
    // others cut in the middle and 40 bytes before the end.
    for (size_t cut : {sos + 20, (sos + e.data.size()) / 2, e.data.size() - 40}) {
      const Bytes part(e.data.begin(), e.data.begin() + static_cast<ptrdiff_t>(cut));
      const Decoded d = DecodeJpeg(part, s.image.w, s.image.h, s.image.bits);
      EXPECT_EQ(d.result, KRN_ERROR_FILE_READ) << "cut at " << cut << " of " << e.data.size();
    }
    // The EOI is part of the stream: without it the end is premature too.
    const Bytes noEoi(e.data.begin(), e.data.end() - 2);
    // The complete stream has to decode first, so that the failure without the EOI can be put down
    // to the two missing bytes. Its rows also serve as the reference for the stream with a tail.
    const Decoded full = DecodeJpeg(e.data, s.image.w, s.image.h, s.image.bits);
    ASSERT_EQ(full.result, KRN_SUCCESS);
    EXPECT_EQ(DecodeJpeg(noEoi, s.image.w, s.image.h, s.image.bits).result, KRN_ERROR_FILE_READ);
    // Extraneous bytes after the EOI are accepted.
    Bytes tail = e.data;
    tail.insert(tail.end(), {0x00, 0x11, 0x22});
    const Decoded t = DecodeJpeg(tail, s.image.w, s.image.h, s.image.bits);
    EXPECT_EQ(t.result, KRN_SUCCESS);
    EXPECT_EQ(t.rows, full.rows);
  }
}

// Field edits of our own streams: each gives a negative result and no write past the rows.
TEST_F(JpegCodecTest, HostileHeaderFields) {
  const Image g = Noise(24, 16, 16, 12, 8);
  // Both base streams come from the same image, so one decode call with its size and 16 bits fits
  // every edit.
  const Encoded lossless = EncodeJpeg(g, 0, HandleFor(g, 0, 11));
  const Encoded extended = EncodeJpeg(g, 10, HandleFor(g, 0, 11));
  ASSERT_EQ(lossless.result, KRN_SUCCESS);
  ASSERT_EQ(extended.result, KRN_SUCCESS);
  struct Edit {
    const char* name;
    const Encoded* base;
    std::function<void(Bytes&)> apply;
  };
  // Offsets count from the FF of the marker: the length is at 2 and the payload starts at 4. In
  // DHT that is the class and table byte, with the code counts from 5. In SOS with one component
  // it is Ns, then id, tables, Ss, Se and Ah/Al at 5 to 9. In SOF it is P, with Nf at 9 and the
  // first sampling byte at 11.
  auto at = [](const Bytes& s, uint8_t m) { return FindMarker(s, m); };
  const std::vector<Edit> edits = {
      {"DHT oversubscribed", &lossless,
       [&](Bytes& s) {
         // Three codes of length 1, the same number of values.
         const size_t p = at(s, 0xC4) + 5;
         // The total is kept so that the segment length still agrees with the counts and the code
         // lengths alone are wrong. With 13 values the counts become 3 of length 1 and 10 of
         // length 16, yet one bit can tell just two codes apart.
         int n = 0;
         for (int l = 0; l < 16; ++l) n += s[p + l];
         for (int l = 0; l < 16; ++l) s[p + l] = 0;
         s[p] = 3;
         s[p + 15] = static_cast<uint8_t>(n - 3);
       }},
      {"DHT counts beyond the segment", &lossless, [&](Bytes& s) { s[at(s, 0xC4) + 5 + 16] = 200; }},
      {"DHT class 2", &lossless, [&](Bytes& s) { s[at(s, 0xC4) + 4] = 0x20; }},
      {"SOS with Ns 0", &lossless, [&](Bytes& s) { s[at(s, 0xDA) + 4] = 0; }},
      {"SOS names no component", &lossless, [&](Bytes& s) { s[at(s, 0xDA) + 5] = 9; }},
      {"SOS uses an undefined table", &lossless, [&](Bytes& s) { s[at(s, 0xDA) + 6] = 0x30; }},
      {"lossless Se not 0", &lossless, [&](Bytes& s) { s[at(s, 0xDA) + 8] = 5; }},
      {"predictor 0", &lossless, [&](Bytes& s) { s[at(s, 0xDA) + 7] = 0; }},
      {"predictor 8", &lossless, [&](Bytes& s) { s[at(s, 0xDA) + 7] = 8; }},
      {"Pt not below P", &lossless, [&](Bytes& s) { s[at(s, 0xDA) + 9] = 12; }},
      {"Ah not 0", &lossless, [&](Bytes& s) { s[at(s, 0xDA) + 9] = 0x10; }},
      {"DCT Ss not 0", &extended, [&](Bytes& s) { s[at(s, 0xDA) + 7] = 1; }},
      {"DCT Se not 63", &extended, [&](Bytes& s) { s[at(s, 0xDA) + 8] = 40; }},
      {"DCT AC table missing", &extended, [&](Bytes& s) { s[at(s, 0xDA) + 6] = 0x01; }},
      {"DQT precision 2", &extended, [&](Bytes& s) { s[at(s, 0xDB) + 4] = 0x20; }},
      {"SOF component count without its bytes", &lossless, [&](Bytes& s) { s[at(s, 0xC3) + 9] = 3; }},
      {"SOF sampling 0", &lossless, [&](Bytes& s) { s[at(s, 0xC3) + 11] = 0x01; }},
      {"SOF precision 1", &lossless, [&](Bytes& s) { s[at(s, 0xC3) + 4] = 1; }},
      {"restart interval without markers", &lossless,
       [&](Bytes& s) {
         const size_t p = at(s, 0xDA);
         // Inserted right before the SOS, this DRI sets an interval of 5, but the entropy data
         // behind it was written without any RST markers.
         s.insert(s.begin() + static_cast<ptrdiff_t>(p), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x05});
       }},
      {"DRI of length 5", &lossless,
       [&](Bytes& s) {
         const size_t p = at(s, 0xDA);
         // The extra byte matches the stated length, so the next marker is still found where it
         // should be and the length itself is the error: DRI has a fixed length of 4.
         s.insert(s.begin() + static_cast<ptrdiff_t>(p), {0xFF, 0xDD, 0x00, 0x05, 0x00, 0x05, 0x00});
       }},
      {"second frame header", &lossless,
       [&](Bytes& s) {
         const size_t p = at(s, 0xC3);
         const size_t len = size_t(s[p + 2]) << 8 | s[p + 3];
         // The segment is copied out first because vector::insert must not be given iterators into
         // the vector it is changing.
         const Bytes sof(s.begin() + static_cast<ptrdiff_t>(p), s.begin() + static_cast<ptrdiff_t>(p + 2 + len));
         s.insert(s.begin() + static_cast<ptrdiff_t>(at(s, 0xDA)), sof.begin(), sof.end());
       }},
      {"DNL marker", &lossless,
       [&](Bytes& s) {
         const size_t p = at(s, 0xDA);
         // The line count of 16 equals the true image height, so the refusal is about the marker
         // and not about its value.
         s.insert(s.begin() + static_cast<ptrdiff_t>(p), {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x10});
       }},
      {"entropy data replaced by ones", &lossless,
       [&](Bytes& s) {
         const size_t p = at(s, 0xDA);
         const size_t len = size_t(s[p + 2]) << 8 | s[p + 3];
         // FF 00 stands for one stuffed data byte FF, so the decoder sees long runs of one bits,
         // and JPEG reserves the code made of ones alone. The bound i + 2 leaves the two bytes of
         // the EOI in place.
         for (size_t i = p + 2 + len; i + 2 < s.size(); ++i) s[i] = (i % 2) ? 0xFF : 0x00;
       }},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    Bytes s = e.base->data;
    e.apply(s);
    // Size and depth are those of the unedited stream, so the request itself gives no reason to
    // fail.
    const Decoded d = DecodeJpeg(s, g.w, g.h, 16);
    EXPECT_LT(d.result, 0);
  }
}

// A legal progressive stream of one 8 × 8 block per component with all coefficients
// zero: DC in one scan, then every AC coefficient on its own, from Al 13 down to 0.
// One component makes 883 scans, three make 2647.
Bytes ManyScans(int nc) {
  // The DQT length 0x43 is 67: two length bytes, one table byte and the 64 entries, which are all
  // 1.
  Bytes s = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  s.insert(s.end(), 64, 1);
  s.insert(s.end(), {0xFF, 0xC2, 0x00, static_cast<uint8_t>(8 + 3 * nc), 8, 0, 8, 0, 8, static_cast<uint8_t>(nc)});
  for (int c = 0; c < nc; ++c) s.insert(s.end(), {static_cast<uint8_t>(c + 1), 0x11, 0});
  for (uint8_t tc : {0x00, 0x10}) {  // one code, '0', for the symbol 0
    // Length 0x14 is 20: the length field 2, the class byte 1, sixteen counts and one value.
    // Symbol 0 means a zero difference for DC and end of block for AC, so the same table contents
    // serve both classes.
    s.insert(s.end(), {0xFF, 0xC4, 0x00, 0x14, tc, 1});
    s.insert(s.end(), 15, 0);
    s.push_back(0);
  }
  auto scan = [&](std::vector<int> comps, int ss, int se, int ah, int al) {
    s.insert(s.end(), {0xFF, 0xDA, 0x00, static_cast<uint8_t>(6 + 2 * comps.size()), static_cast<uint8_t>(comps.size())});
    for (int c : comps) s.insert(s.end(), {static_cast<uint8_t>(c + 1), 0x00});
    s.insert(s.end(), {static_cast<uint8_t>(ss), static_cast<uint8_t>(se), static_cast<uint8_t>(ah << 4 | al)});
    // One component gives 0x7F, a zero bit and seven ones; three give 0x1F, three zero bits and
    // five ones. One byte is enough since each component has a single block.
    s.push_back(static_cast<uint8_t>(0xFF >> comps.size()));  // one '0' code per block, padded with ones
  };
  std::vector<int> all;
  for (int c = 0; c < nc; ++c) all.push_back(c);
  // Progressive JPEG lets a DC scan interleave the components, so one scan covers them all, while
  // an AC scan may name just one component.
  scan(all, 0, 0, 0, 0);
  for (int c = 0; c < nc; ++c)
    for (int k = 1; k < 64; ++k) {
      // First pass at Al 13, the highest the standard allows, then 13 refinements of one bit each:
      // 14 scans per coefficient. 63 × 14 = 882, plus the DC scan, gives the 883.
      scan({c}, k, k, 0, 13);
      for (int ah = 13; ah >= 1; --ah) scan({c}, k, k, ah, ah - 1);
    }
  s.insert(s.end(), {0xFF, 0xD9});
  return s;
}

TEST_F(JpegCodecTest, ProgressiveScansAreCappedAt1000) {
  const Bytes few = ManyScans(1), many = ManyScans(3);
  const Decoded d = DecodeJpeg(few, 8, 8, 8);
  ASSERT_EQ(d.result, KRN_SUCCESS) << "883 legal scans";
  // With all coefficients zero, every sample is just the level shift of 8-bit data, 128, in all 64
  // pixels.
  EXPECT_EQ(d.image.v, std::vector<uint32_t>(64, 128));
  // The larger stream is built by the same rules as the accepted one, so the number of scans is
  // what makes the difference.
  EXPECT_EQ(DecodeJpeg(many, 8, 8, 24).result, KRN_ERROR_FILE_FORMAT) << "2647 scans";
}

// Random byte damage: any result, but never a write outside the rows (the sanitizer
// build checks the rest).
TEST_F(JpegCodecTest, RandomDamageStaysInsideTheRows) {
  // The fixed seed makes the damage repeatable. One generator runs through all streams, so a
  // stream added before others changes the damage the later ones get.
  std::mt19937 rng(2024);
  for (const Stream& s : Streams()) {
    const Encoded e = EncodeJpeg(s.image, s.quality, HandleFor(s.image, s.lowBit, s.highBit));
    ASSERT_EQ(e.result, KRN_SUCCESS);
    for (int trial = 0; trial < 60; ++trial) {
      Bytes damaged = e.data;
      const int n = 1 + static_cast<int>(rng() % 6);
      // The first two bytes are spared: a broken SOI would be refused at once and the parsers
      // behind it would not run. Positions may repeat, so between one and six bytes are hit at
      // most.
      for (int k = 0; k < n; ++k) damaged[2 + rng() % (damaged.size() - 2)] = static_cast<uint8_t>(rng());
      DecodeJpeg(damaged, s.image.w, s.image.h, s.image.bits);
    }
  }
}

}  // namespace
