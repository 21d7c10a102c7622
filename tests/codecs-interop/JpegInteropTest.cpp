// JPEG against the peers, both ways: streams from cjpeg and dcmcjpeg into our decoder,
// and our streams into djpeg, dcmdjpeg and gdcmconv.
#include "codecs-interop/PeerSupport.hpp"

#include <fstream>

using namespace vkcodectest;
using namespace vkpeer;

namespace {

// Checks that our JPEG codec and the peer tools agree on each other's streams. The first half lets
// cjpeg or dcmcjpeg encode a picture, decodes the result with our decoder and compares it with the
// source or with what djpeg or dcmdjpeg makes of it; the second half encodes with ours and lets
// the peers decode. The DICOM tools need a file around the pixels, so Wrap builds one with
// attributes matching the data, FirstFrame takes the coded stream out and NativePixels the decoded
// samples. Lossless results must be equal, while lossy ones from the DICOM tools may differ by one
// level.
const char* kBaseline = "1.2.840.10008.1.2.4.50";
const char* kExtended = "1.2.840.10008.1.2.4.51";
const char* kLossless = "1.2.840.10008.1.2.4.70";
const char* kExplicit = "1.2.840.10008.1.2.1";

class JpegInterop : public CodecTest {
protected:
  WorkDir m_work;
};

// Gray values of a decoded 24-bit row set (B = G = R expected).
Image GrayOf24(const Decoded& d) {
  Image g(d.image.w, d.image.h, 8);
  // Takes the first byte of each triple only; that the other two are equal is checked separately
  // by the caller.
  for (size_t i = 0; i < g.v.size(); ++i) g.v[i] = d.image.v[3 * i];
  return g;
}

// Turns the decoder's B, G, R rows into R, G, B values, the order the peers' pictures have.
Image RgbOf(const Decoded& d) { return FromRows(d.rows.data(), d.image.w, d.image.h, 24, KRN_ORDER_BGR); }

uint32_t MaxDiff(const Image& a, const Image& b) {
  // A size mismatch is recorded without leaving the function: the fatal ASSERT macros need a void
  // return type, and this one returns a value.
  EXPECT_EQ(a.v.size(), b.v.size());
  return MaxAbsDiff(a, b);
}

// ---------------------------------------------------------------- peers' streams

TEST_F(JpegInterop, CjpegGrayVariants) {
  RequirePeer("cjpeg");
  RequirePeer("djpeg");
  // Neither 77 nor 45 is a multiple of 8, so the right and bottom edges end in partly filled
  // blocks.
  const Image src = Gradient(77, 45, 8, 8, 3, 40);
  WriteFile(m_work / "in.pgm", ToPnm(src));
  const std::vector<std::vector<std::string>> variants = {
      {}, {"-progressive"}, {"-arithmetic"}, {"-restart", "1"}, {"-optimize"}, {"-progressive", "-arithmetic"}};
  for (const std::vector<std::string>& v : variants) {
    std::string name;
    for (const std::string& s : v) name += s + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"-grayscale", "-quality", "85"};
    args.insert(args.end(), v.begin(), v.end());
    // The input file comes last because cjpeg expects its switches before the file name.
    args.insert(args.end(), {"-outfile", m_work / "g.jpg", m_work / "in.pgm"});
    ASSERT_EQ(Peer("cjpeg", args).exitCode, 0);
    ASSERT_EQ(Peer("djpeg", {"-pnm", "-outfile", m_work / "g.pgm", m_work / "g.jpg"}).exitCode, 0);
    Image ref;
    // What djpeg decodes is the reference, not the source picture, since quality 85 already loses
    // data.
    ASSERT_TRUE(FromPnm(ReadFile(m_work / "g.pgm"), ref));
    const Bytes stream = ReadFile(m_work / "g.jpg");
    const Decoded d8 = DecodeJpeg(stream, src.w, src.h, 8);
    ASSERT_EQ(d8.result, KRN_SUCCESS);
    EXPECT_EQ(d8.image.v, ref.v) << "equal to djpeg";
    // A sample of 200 must stay 200 in a 16-bit row and not be stretched to the larger range.
    const Decoded d16 = DecodeJpeg(stream, src.w, src.h, 16);
    ASSERT_EQ(d16.result, KRN_SUCCESS);
    EXPECT_EQ(d16.image.v, ref.v) << "widened, not scaled";
    const Decoded d24 = DecodeJpeg(stream, src.w, src.h, 24);
    ASSERT_EQ(d24.result, KRN_SUCCESS);
    EXPECT_EQ(GrayOf24(d24).v, ref.v);
    // Gray decoded to 24 bits has to repeat the value in all three channels.
    for (size_t i = 0; i < ref.v.size(); ++i)
      ASSERT_TRUE(d24.image.v[3 * i] == d24.image.v[3 * i + 1] && d24.image.v[3 * i + 1] == d24.image.v[3 * i + 2]);
    // Cut in the middle of the scan data.
    const Bytes cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() * 3 / 4));
    // The header is intact and announces the full size, so only the missing scan data can reveal
    // the cut. It must end in a read error and not in a successful, partly filled picture.
    EXPECT_EQ(DecodeJpeg(cut, src.w, src.h, 8).result, KRN_ERROR_FILE_READ);
  }
}

TEST_F(JpegInterop, CjpegColour) {
  RequirePeer("cjpeg");
  RequirePeer("djpeg");
  const Image src = Gradient(64, 40, 24, 8, 4, 30);
  WriteFile(m_work / "in.ppm", ToPnm(src));
  // The first three variants differ in how far the chroma is subsampled; -rgb stores the
  // components without conversion to YCbCr, so the decoder must not convert them back.
  const std::vector<std::vector<std::string>> variants = {{"-sample", "1x1"}, {"-sample", "2x1"}, {"-sample", "2x2"}, {"-rgb"}};
  for (const std::vector<std::string>& v : variants) {
    SCOPED_TRACE(v[0] + (v.size() > 1 ? " " + v[1] : ""));
    std::vector<std::string> args = v;
    args.insert(args.end(), {"-outfile", m_work / "c.jpg", m_work / "in.ppm"});
    ASSERT_EQ(Peer("cjpeg", args).exitCode, 0);
    ASSERT_EQ(Peer("djpeg", {"-ppm", "-outfile", m_work / "c.ppm", m_work / "c.jpg"}).exitCode, 0);
    Image ref;
    ASSERT_TRUE(FromPnm(ReadFile(m_work / "c.ppm"), ref));
    const Bytes stream = ReadFile(m_work / "c.jpg");
    const Decoded d = DecodeJpeg(stream, src.w, src.h, 24);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    // Equality also covers the subsampled variants, so our chroma upsampling has to give the same
    // values as djpeg's.
    EXPECT_EQ(RgbOf(d).v, ref.v) << "djpeg's RGB, written B, G, R";
    // A colour stream is not reduced to gray: the one-channel depths are refused because of the
    // requested depth, although the stream itself is valid.
    EXPECT_EQ(DecodeJpeg(stream, src.w, src.h, 8).result, KRN_ERROR_INV_BITS_PER_PIXEL);
    EXPECT_EQ(DecodeJpeg(stream, src.w, src.h, 16).result, KRN_ERROR_INV_BITS_PER_PIXEL);
  }
}

struct LosslessCase {
  int bitsAllocated, precision;
  uint32_t w, h;
};

TEST_F(JpegInterop, DcmcjpegLosslessEveryPredictor) {
  RequirePeer("dcmcjpeg");
  RequirePeer("dcmdjpeg");
  RequirePydicom();
  // The three cases cover full 8 bits, 12 bits stored in 16 and full 16 bits. The 8-bit picture
  // has 37 * 23 = 851 bytes, an odd number.
  for (const LosslessCase& c : {LosslessCase{8, 8, 37, 23}, LosslessCase{16, 12, 41, 19}, LosslessCase{16, 16, 37, 23}}) {
    const Image src = Jumps(c.w, c.h, c.bitsAllocated, c.precision);
    Attrs a;
    a.rows = c.h;
    a.columns = c.w;
    a.bitsAllocated = c.bitsAllocated;
    a.bitsStored = c.precision;
    a.highBit = c.precision - 1;
    WriteFile(m_work / "in.raw", NativeGray(src, c.bitsAllocated));
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "in.dcm", a, kExplicit, {m_work / "in.raw"}, &err)) << err;
    // The selection values 1 to 7 are the predictors of lossless JPEG.
    for (int sv = 1; sv <= 7; ++sv)
      for (int pt : {0, 2}) {
        // The point transform is tried with the first and last predictor only, which makes nine
        // runs per picture instead of fourteen.
        if (pt && sv != 1 && sv != 7) continue;
        SCOPED_TRACE("P " + std::to_string(c.precision) + " sv " + std::to_string(sv) + " pt " + std::to_string(pt));
        const vktest::RunResult r = Peer("dcmcjpeg", {"+el", "+sv", std::to_string(sv), "+pt", std::to_string(pt),
                                                      m_work / "in.dcm", m_work / "l.dcm"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Bytes stream = FirstFrame(m_work, m_work / "l.dcm", &err);
        ASSERT_FALSE(stream.empty()) << err;
        Image want = src;
        // A point transform of 2 drops the two lowest bits, so the source is no longer the right
        // answer: 1023 is coded as 255 and comes back as 1020. What dcmdjpeg decodes takes its
        // place.
        if (pt) {
          ASSERT_EQ(Peer("dcmdjpeg", {m_work / "l.dcm", m_work / "d.dcm"}).exitCode, 0);
          want = GrayFromNative(NativePixels(m_work / "d.dcm", m_work), c.w, c.h, c.bitsAllocated);
        }
        // Data with 12 stored bits goes into 16-bit rows here; packed 12-bit rows are tried
        // further down.
        const int target = c.bitsAllocated == 8 ? 8 : 16;
        const Decoded d = DecodeJpeg(stream, c.w, c.h, target);
        ASSERT_EQ(d.result, KRN_SUCCESS);
        EXPECT_EQ(d.image.v, want.v);
        // dcmcjpeg may code 12 stored bits at P 16; only P <= 12 fits 12-bit rows.
        int precision = 0;
        // Looks for the frame header of lossless JPEG, marker FF C3. Two length bytes follow the
        // marker, so the precision is at i + 4: in FF C3 00 0B 0C it is 12. The search starts
        // behind the two bytes of the start marker.
        for (size_t i = 2; i + 4 < stream.size(); ++i)
          if (stream[i] == 0xFF && stream[i + 1] == 0xC3) {
            precision = stream[i + 4];
            break;
          }
        // If no such marker was found, precision is still 0 and the test stops here.
        ASSERT_GE(precision, c.precision);
        if (precision <= 12) {
          const Decoded d12 = DecodeJpeg(stream, c.w, c.h, 12);
          ASSERT_EQ(d12.result, KRN_SUCCESS);
          EXPECT_EQ(d12.image.v, want.v) << "packed 12 bits";
        } else {
          // The decision rests on the precision in the frame header, not on the values: a stream
          // declared as 16 bits is refused even if its samples would fit into 12.
          EXPECT_EQ(DecodeJpeg(stream, c.w, c.h, 12).result, KRN_ERROR_CODEC_MISMATCH);
        }
      }
  }
}

TEST_F(JpegInterop, DcmcjpegLosslessColour) {
  RequirePeer("dcmcjpeg");
  RequirePydicom();
  const Image src = Noise(21, 13, 24, 8, 6);
  const Bytes native = NativeRgb(src);
  // Both passes use the same bytes and change only the label, so the expected rows can be worked
  // out from the stored bytes without any colour conversion.
  for (const char* photometric : {"RGB", "YBR_FULL"}) {
    SCOPED_TRACE(photometric);
    Attrs a;
    a.rows = src.h;
    a.columns = src.w;
    a.samples = 3;
    a.photometric = photometric;
    WriteFile(m_work / "in.raw", native);
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "in.dcm", a, kExplicit, {m_work / "in.raw"}, &err)) << err;
    ASSERT_EQ(Peer("dcmcjpeg", {"+e1", m_work / "in.dcm", m_work / "l.dcm"}).exitCode, 0);
    const Bytes stream = FirstFrame(m_work, m_work / "l.dcm", &err);
    ASSERT_FALSE(stream.empty()) << err;
    const Decoded d = DecodeJpeg(stream, src.w, src.h, 24);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    // Reverse stream order: B, G, R for RGB; Cr, Cb, Y for YBR_FULL — the stored bytes
    // of each pixel, reversed.
    const size_t stride = Stride(src.w, 24);
    // Compares the raw rows instead of an Image because the byte order in memory is the point
    // here. Each row starts at y * stride, which leaves out any padding. For k = 0 the expected
    // byte is the third of the pixel, for k = 2 the first.
    for (uint32_t y = 0; y < src.h; ++y)
      for (uint32_t x = 0; x < src.w; ++x)
        for (int k = 0; k < 3; ++k) {
          const size_t i = size_t(y) * src.w + x;
          ASSERT_EQ(d.rows[y * stride + 3 * x + k], native[3 * i + (2 - k)]) << i;
        }
  }
}

TEST_F(JpegInterop, DcmcjpegExtended12) {
  RequirePeer("dcmcjpeg");
  RequirePeer("dcmdjpeg");
  RequirePydicom();
  const Image src = Gradient(67, 45, 16, 12, 3, 100);
  Attrs a;
  a.rows = src.h;
  a.columns = src.w;
  a.bitsAllocated = 16;
  a.bitsStored = 12;
  a.highBit = 11;
  WriteFile(m_work / "in.raw", NativeGray(src, 16));
  std::string err;
  ASSERT_TRUE(Wrap(m_work / "in.dcm", a, kExplicit, {m_work / "in.raw"}, &err)) << err;
  ASSERT_EQ(Peer("dcmcjpeg", {"+ee", m_work / "in.dcm", m_work / "e.dcm"}).exitCode, 0);
  ASSERT_EQ(Peer("dcmdjpeg", {m_work / "e.dcm", m_work / "d.dcm"}).exitCode, 0);
  const Image ref = GrayFromNative(NativePixels(m_work / "d.dcm", m_work), src.w, src.h, 16);
  const Bytes stream = FirstFrame(m_work, m_work / "e.dcm", &err);
  ASSERT_FALSE(stream.empty()) << err;
  const Decoded d16 = DecodeJpeg(stream, src.w, src.h, 16);
  ASSERT_EQ(d16.result, KRN_SUCCESS);
  EXPECT_LE(MaxDiff(d16.image, ref), 1u) << "within ±1 of dcmdjpeg";
  const Decoded d12 = DecodeJpeg(stream, src.w, src.h, 12);
  ASSERT_EQ(d12.result, KRN_SUCCESS);
  // Unpacked, the 12-bit rows must hold exactly the values of the 16-bit ones, so the tolerance
  // towards dcmdjpeg does not apply between our own outputs.
  EXPECT_EQ(d12.image.v, d16.image.v) << "packed";
  // A 12-bit stream is not scaled down to fit 8-bit rows.
  EXPECT_EQ(DecodeJpeg(stream, src.w, src.h, 8).result, KRN_ERROR_CODEC_MISMATCH);
  // 12-bit progressive is not implemented.
  if (Peer("dcmcjpeg", {"+ep", m_work / "in.dcm", m_work / "p.dcm"}).exitCode == 0) {
    // Reached only if dcmcjpeg was able to write such a stream; otherwise the test ends without
    // this check.
    const Bytes prog = FirstFrame(m_work, m_work / "p.dcm", &err);
    ASSERT_FALSE(prog.empty());
    EXPECT_EQ(DecodeJpeg(prog, src.w, src.h, 16).result, KRN_ERROR_CODEC_UNSUPPORTED);
  }
}

// 12-bit colour (YCbCr 4:4:4) into 24 bits: converted at 12 bits, then shifted down.
TEST_F(JpegInterop, DcmcjpegExtendedColour) {
  RequirePeer("dcmcjpeg");
  RequirePeer("dcmdjpeg");
  RequirePydicom();
  const Image src = Gradient(64, 40, 24, 8, 9, 20);
  Attrs a;
  a.rows = src.h;
  a.columns = src.w;
  a.samples = 3;
  a.photometric = "RGB";
  WriteFile(m_work / "in.raw", NativeRgb(src));
  std::string err;
  ASSERT_TRUE(Wrap(m_work / "in.dcm", a, kExplicit, {m_work / "in.raw"}, &err)) << err;
  ASSERT_EQ(Peer("dcmcjpeg", {"+ee", "+bt", "+s4", m_work / "in.dcm", m_work / "e.dcm"}).exitCode, 0);
  ASSERT_EQ(Peer("dcmdjpeg", {m_work / "e.dcm", m_work / "d.dcm"}).exitCode, 0);
  const Bytes ref = NativePixels(m_work / "d.dcm", m_work);
  const Bytes stream = FirstFrame(m_work, m_work / "e.dcm", &err);
  ASSERT_FALSE(stream.empty()) << err;
  const Decoded d = DecodeJpeg(stream, src.w, src.h, 24);
  ASSERT_EQ(d.result, KRN_SUCCESS);
  const Image ours = RgbOf(d);
  // dcmdjpeg returns the 12-bit samples in two bytes each, so its output has twice as many bytes
  // as our picture has values.
  ASSERT_EQ(ref.size(), ours.v.size() * 2);
  Image theirs(src.w, src.h, 24);
  // Joins the two bytes, low one first, and drops the four lowest bits: F0 0F is 0x0FF0, or 4080,
  // and becomes 255.
  for (size_t i = 0; i < theirs.v.size(); ++i) theirs.v[i] = (ref[2 * i] | ref[2 * i + 1] << 8) >> 4;
  EXPECT_LE(MaxDiff(ours, theirs), 1u);
  EXPECT_EQ(DecodeJpeg(stream, src.w, src.h, 16).result, KRN_ERROR_INV_BITS_PER_PIXEL);
}

TEST_F(JpegInterop, DcmcjpegLossyAgreesWithDcmdjpeg) {
  RequirePeer("dcmcjpeg");
  RequirePeer("dcmdjpeg");
  RequirePydicom();
  // The cases below hold pointers to these two pictures, which therefore have to outlive the loop.
  const Image colour = Gradient(64, 48, 24, 8, 7, 30);
  const Image gray = Gradient(64, 48, 8, 8, 8, 30);
  struct Case {
    const char* name;
    const Image* image;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {"gray +eb", &gray, {"+eb"}},        {"gray +ep", &gray, {"+ep"}},      {"colour +eb", &colour, {"+eb"}},
      {"colour +ep", &colour, {"+ep"}},    {"colour +s2", &colour, {"+eb", "+s2"}},
      {"colour +cr", &colour, {"+eb", "+cr"}}, {"colour +n2", &colour, {"+eb", "+n2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool rgb = c.image->bits == 24;
    Attrs a;
    a.rows = c.image->h;
    a.columns = c.image->w;
    a.samples = rgb ? 3 : 1;
    a.photometric = rgb ? "RGB" : "MONOCHROME2";
    WriteFile(m_work / "in.raw", rgb ? NativeRgb(*c.image) : NativeGray(*c.image, 8));
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "in.dcm", a, kExplicit, {m_work / "in.raw"}, &err)) << err;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {m_work / "in.dcm", m_work / "e.dcm"});
    ASSERT_EQ(Peer("dcmcjpeg", args).exitCode, 0);
    ASSERT_EQ(Peer("dcmdjpeg", {m_work / "e.dcm", m_work / "d.dcm"}).exitCode, 0);
    // The size of the picture in samples equals its size in bytes at 8 bits, so it also tells
    // where the padding begins.
    const Bytes ref = Unpadded(NativePixels(m_work / "d.dcm", m_work), c.image->v.size());
    const Bytes stream = FirstFrame(m_work, m_work / "e.dcm", &err);
    ASSERT_FALSE(stream.empty()) << err;
    const Decoded d = DecodeJpeg(stream, c.image->w, c.image->h, rgb ? 24 : 8);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    const Image ours = rgb ? RgbOf(d) : d.image;
    Image theirs(c.image->w, c.image->h, rgb ? 24 : 8);
    ASSERT_EQ(ref.size(), theirs.v.size());
    for (size_t i = 0; i < ref.size(); ++i) theirs.v[i] = ref[i];
    EXPECT_LE(MaxDiff(ours, theirs), 1u);
  }
}

// ---------------------------------------------------------------- our streams

struct OursCase {
  std::string name;
  Image image;
  int bitsAllocated, bitsStored;
  std::string photometric;
};

std::vector<OursCase> LosslessOurs() {
  std::vector<OursCase> c;
  c.push_back({"8-bit jumps", Jumps(37, 23, 8, 8), 8, 8, "MONOCHROME2"});
  c.push_back({"12 stored", Jumps(41, 19, 16, 12), 16, 12, "MONOCHROME2"});
  c.push_back({"16 bits", Jumps(37, 23, 16, 16), 16, 16, "MONOCHROME2"});
  Image bgr = Bars(30, 9);
  // The order applies to the rows given to the encoder. The peers must see R, G, B in both colour
  // cases, whichever way the rows came in.
  bgr.order = KRN_ORDER_BGR;
  c.push_back({"RGB bars from BGR rows", bgr, 8, 8, "RGB"});
  Image rgbOrder = Noise(17, 9, 24, 8, 3);
  rgbOrder.order = KRN_ORDER_RGB;
  c.push_back({"RGB noise from RGB rows", rgbOrder, 8, 8, "RGB"});
  return c;
}

TEST_F(JpegInterop, PeersReadOurLossless) {
  RequirePeer("dcmdjpeg");
  RequirePeer("gdcmconv");
  RequirePydicom();
  for (const OursCase& c : LosslessOurs()) {
    SCOPED_TRACE(c.name);
    const bool rgb = c.image.bits == 24;
    // A factor of 0 selects lossless coding; the lossy tests below pass 2, 20 or 100. The high bit
    // tells the encoder the precision, so 12 stored bits give 11.
    const Encoded e = EncodeJpeg(c.image, 0, HandleFor(c.image, 0, rgb ? 7 : c.bitsStored - 1));
    ASSERT_EQ(e.result, KRN_SUCCESS);
    WriteFile(m_work / "f.jpg", e.data);
    Attrs a;
    a.rows = c.image.h;
    a.columns = c.image.w;
    a.samples = rgb ? 3 : 1;
    a.bitsAllocated = c.bitsAllocated;
    a.bitsStored = c.bitsStored;
    a.highBit = c.bitsStored - 1;
    a.photometric = c.photometric;
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "ours.dcm", a, kLossless, {m_work / "f.jpg"}, &err)) << err;
    const Bytes want = rgb ? NativeRgb(c.image) : NativeGray(c.image, c.bitsAllocated);
    ASSERT_EQ(Peer("dcmdjpeg", {m_work / "ours.dcm", m_work / "d.dcm"}).exitCode, 0);
    // The coding is lossless, so both peers must return the source bytes exactly, once the padding
    // is gone.
    EXPECT_EQ(Unpadded(NativePixels(m_work / "d.dcm", m_work), want.size()), want) << "dcmdjpeg";
    const vktest::RunResult g = Peer("gdcmconv", {"--raw", m_work / "ours.dcm", m_work / "g.dcm"});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    EXPECT_EQ(Unpadded(NativePixels(m_work / "g.dcm", m_work), want.size()), want) << "gdcmconv --raw";
  }
}

TEST_F(JpegInterop, DcmdjpegReadsOurExtended) {
  RequirePeer("dcmdjpeg");
  RequirePydicom();
  const Image src = Gradient(96, 80, 16, 12, 4, 60);
  // A higher factor means stronger compression, so the quality demanded below falls from 76 to 58
  // and then 46 dB.
  for (int f : {2, 20, 100}) {
    SCOPED_TRACE(f);
    const Encoded e = EncodeJpeg(src, f, HandleFor(src, 0, 11));
    ASSERT_EQ(e.result, KRN_SUCCESS);
    WriteFile(m_work / "f.jpg", e.data);
    Attrs a;
    a.rows = src.h;
    a.columns = src.w;
    a.bitsAllocated = 16;
    a.bitsStored = 12;
    a.highBit = 11;
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "ours.dcm", a, kExtended, {m_work / "f.jpg"}, &err)) << err;
    ASSERT_EQ(Peer("dcmdjpeg", {m_work / "ours.dcm", m_work / "d.dcm"}).exitCode, 0);
    const Image theirs = GrayFromNative(NativePixels(m_work / "d.dcm", m_work), src.w, src.h, 16);
    // Measured against the 12-bit range, not the 16 bits the samples are stored in.
    EXPECT_GE(Psnr(src, theirs, 12), f == 2 ? 76 : (f == 20 ? 58 : 46));
    const Decoded d = DecodeJpeg(e.data, src.w, src.h, 16);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    // However much was lost against the source, both decoders have to read the same stream alike.
    EXPECT_LE(MaxDiff(d.image, theirs), 1u);
  }
}

TEST_F(JpegInterop, PeersReadOurBaseline) {
  RequirePeer("djpeg");
  RequirePeer("dcmdjpeg");
  RequirePydicom();
  Image bars = Bars(48, 16);
  bars.order = KRN_ORDER_BGR;
  Image gradRgb = Gradient(64, 48, 24, 8, 5, 20);
  gradRgb.order = KRN_ORDER_RGB;
  const std::vector<OursCase> cases = {{"gray", Gradient(64, 48, 8, 8, 2, 20), 8, 8, "MONOCHROME2"},
                                       {"RGB bars", bars, 8, 8, "RGB"},
                                       {"RGB gradient", gradRgb, 8, 8, "RGB"}};
  for (const OursCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool rgb = c.image.bits == 24;
    const Encoded e = EncodeJpeg(c.image, 20);
    ASSERT_EQ(e.result, KRN_SUCCESS);
    // Our own decoding is the common reference: djpeg has to match it exactly and dcmdjpeg within
    // one level.
    const Decoded ours = DecodeJpeg(e.data, c.image.w, c.image.h, rgb ? 24 : 8);
    ASSERT_EQ(ours.result, KRN_SUCCESS);
    const Image mine = rgb ? RgbOf(ours) : ours.image;
    WriteFile(m_work / "f.jpg", e.data);
    // With -pnm djpeg picks gray or colour output by itself, so one call serves all cases.
    ASSERT_EQ(Peer("djpeg", {"-pnm", "-outfile", m_work / "f.pnm", m_work / "f.jpg"}).exitCode, 0);
    Image dj;
    ASSERT_TRUE(FromPnm(ReadFile(m_work / "f.pnm"), dj));
    EXPECT_EQ(dj.v, mine.v) << "djpeg";
    Attrs a;
    a.rows = c.image.h;
    a.columns = c.image.w;
    a.samples = rgb ? 3 : 1;
    a.photometric = c.photometric;
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "ours.dcm", a, kBaseline, {m_work / "f.jpg"}, &err)) << err;
    ASSERT_EQ(Peer("dcmdjpeg", {m_work / "ours.dcm", m_work / "d.dcm"}).exitCode, 0);
    const Bytes ref = Unpadded(NativePixels(m_work / "d.dcm", m_work), c.image.v.size());
    Image theirs(c.image.w, c.image.h, rgb ? 24 : 8);
    ASSERT_EQ(ref.size(), theirs.v.size());
    for (size_t i = 0; i < ref.size(); ++i) theirs.v[i] = ref[i];
    EXPECT_LE(MaxDiff(theirs, mine), 1u) << "dcmdjpeg";
    if (rgb) {
      // This compares with the source, not with another decoder, because two decoders could agree
      // on wrong colours. Red and blue swapped would be off by 255 in a pure red pixel, far beyond
      // the 12 levels allowed for coding loss.
      EXPECT_LE(MaxDiff(theirs, c.image), 12u) << "an RGB frame labelled RGB keeps its colours";
    }
  }
}

}  // namespace
