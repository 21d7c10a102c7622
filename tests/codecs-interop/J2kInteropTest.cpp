// JPEG 2000 against OpenJPEG's tools and GDCM, both ways.
#include "codecs-interop/PeerSupport.hpp"

#include <functional>

using namespace vkcodectest;
using namespace vkpeer;

namespace {

// Checks that our JPEG 2000 codec and the peer tools read each other's streams. In one direction
// opj_compress writes a stream, and our decoder must give the values opj_decompress gives; in the
// other our encoder writes it, and opj_dump, opj_decompress or gdcmconv reads it. For GDCM the
// codestream is first wrapped into a DICOM file whose attributes must describe it. ReadRawl and
// OurValues bring both sides into the same form, one vector of signed values per component, so
// they can be compared directly. The tools exchange data through files in the fixture's work
// folder, and each case overwrites those of the one before.
const char* kJ2kLossless = "1.2.840.10008.1.2.4.90";
// Used for the lossy streams; the lossless ones carry the identifier above.
const char* kJ2k = "1.2.840.10008.1.2.4.91";

class J2kInterop : public CodecTest {
protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test calls into
    // a plugin that did not load.
    ASSERT_TRUE(J2k().plugin.Loaded()) << J2k().plugin.Error();
    CodecTest::SetUp();
  }
  // GoogleTest builds a new fixture object for each test, so every test has its own WorkDir
  // object.
  WorkDir m_work;
};

// opj_decompress's .rawl: components one after another, little-endian samples of one
// byte up to 8 bits, two above; signed values in two's complement.
std::vector<std::vector<int32_t>> ReadRawl(const Bytes& b, uint32_t w, uint32_t h, int nc, int precision, bool sgn) {
  std::vector<std::vector<int32_t>> out(static_cast<size_t>(nc));
  // The width of a sample follows from the precision alone: 12 bits take two bytes, 8 bits take
  // one.
  const size_t n = size_t(w) * h, bytes = precision > 8 ? 2 : 1;
  for (int c = 0; c < nc; ++c)
    for (size_t i = 0; i < n; ++i) {
      // Components are stored as whole planes. For a 64 x 48 colour picture with one byte per
      // sample, n is 3072, so the first green sample lies at offset 3072.
      const size_t at = (c * n + i) * bytes;
      // A file that is too short gives an empty result, which the caller notices because the
      // number of components is then wrong.
      if (at + bytes > b.size()) return {};
      // Signed samples are read from their precision, whether or not the tool extended
      // the sign through the whole sample.
      int32_t v = (bytes == 2 ? (b[at] | b[at + 1] << 8) : b[at]) & ((1 << precision) - 1);
      // Two's complement from the top bit of the precision: at 12 bits 0xFFF becomes 4095 - 4096 =
      // -1 and 0x800 becomes -2048.
      if (sgn && (v >> (precision - 1)) & 1) v -= 1 << precision;
      out[static_cast<size_t>(c)].push_back(v);
    }
  return out;
}

// Our rows as component values (gray: sign-extended from D; colour: R, G, B).
std::vector<std::vector<int32_t>> OurValues(const J2kDecoded& d, uint32_t w, uint32_t h, int depth, bool sgn) {
  // FromRows undoes the row layout; the order argument says that the decoder wrote B, G, R.
  const Image im = FromRows(d.rows.data(), w, h, depth, KRN_ORDER_BGR);
  const int nc = depth == 24 ? 3 : 1;
  std::vector<std::vector<int32_t>> out(static_cast<size_t>(nc));
  for (size_t i = 0; i < size_t(w) * h; ++i)
    for (int c = 0; c < nc; ++c) {
      int32_t v = static_cast<int32_t>(im.v[i * nc + c]);
      // The sign is taken at the row depth, not at the stream's precision, so a signed sample has
      // to arrive already extended to the full depth. The test for depth < 32 keeps the shift by
      // depth within the range of an int.
      if (sgn && depth < 32 && (v >> (depth - 1)) & 1) v -= 1 << depth;
      out[static_cast<size_t>(c)].push_back(v);
    }
  return out;
}

// One opj_compress run and how to read its result. The depth is the bits per pixel requested from
// our decoder, while precision is the bits per sample in the stream; they differ when 12-bit data
// is decoded into 16-bit rows, or for colour with 24 and 8. Cases that are not lossless are
// compared with opj_decompress but not with the source.
struct PeerStream {
  std::string name;
  std::string input;  // file name in the work folder
  std::vector<std::string> options;
  uint32_t w, h;
  int depth;
  int precision;
  bool sgn;
  bool lossless;
  // The extension makes opj_compress write a bare codestream or a JP2 file. Being last with a
  // default, it can be left out of the initializers.
  std::string output = "x.j2k";
};

TEST_F(J2kInterop, OpjCompressStreams) {
  RequirePeer("opj_compress");
  RequirePeer("opj_decompress");
  const Image gray8 = Gradient(200, 150, 8, 8, 1, 40);
  // With 61 pixels a packed 12-bit row takes 732 bits, or 91.5 bytes, so rows end in the middle of
  // a byte.
  Image gray12 = Gradient(61, 47, 16, 12, 2, 300);
  const Image rgb = Gradient(64, 48, 24, 8, 3, 40);
  WriteFile(m_work / "g8.pgm", ToPnm(gray8));
  // The maximum value 4095 in the PNM header tells opj_compress that the samples have 12 bits.
  WriteFile(m_work / "g12.pgm", ToPnm(gray12, 4095));
  WriteFile(m_work / "c.ppm", ToPnm(rgb));
  // Signed 16-bit raw input, every pattern of the range.
  Bytes s16;
  std::vector<int32_t> signedValues;
  for (uint32_t i = 0; i < 512u * 512u; ++i) {
    // As 7 is odd, i * 7 modulo 65536 passes through all 65536 patterns before repeating, and the
    // 262144 pixels cover the range four times. For example, i = 4682 gives 32774, which is -32762
    // as a signed value.
    const int32_t v = static_cast<int16_t>(static_cast<uint16_t>(i * 7));
    signedValues.push_back(v);
    s16.push_back(static_cast<uint8_t>(v));
    s16.push_back(static_cast<uint8_t>(v >> 8));
  }
  WriteFile(m_work / "s16.rawl", s16);
  WriteFile(m_work / "one.pgm", ToPnm(Noise(1, 1, 8, 8, 4)));
  WriteFile(m_work / "eight.pgm", ToPnm(Noise(8, 8, 8, 8, 5)));

  std::vector<PeerStream> cases;
  // The option -n counts resolutions, so 1 means no wavelet decomposition at all and 6 means five
  // levels.
  for (int n = 1; n <= 6; ++n) cases.push_back({"-n " + std::to_string(n), "g8.pgm", {"-n", std::to_string(n)}, 200, 150, 8, 8, false, true});
  cases.push_back({"-t 64,64", "g8.pgm", {"-t", "64,64"}, 200, 150, 8, 8, false, true});
  for (const char* p : {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"}) cases.push_back({std::string("-p ") + p, "g8.pgm", {"-p", p}, 200, 150, 8, 8, false, true});
  cases.push_back({"-b 4,4", "g8.pgm", {"-b", "4,4"}, 200, 150, 8, 8, false, true});
  cases.push_back({"-b 64,64", "g8.pgm", {"-b", "64,64"}, 200, 150, 8, 8, false, true});
  // The irreversible transform at a rate of 10 loses data, so the last flag is false and the
  // source comparison is skipped.
  cases.push_back({"-I", "g8.pgm", {"-I", "-r", "10"}, 200, 150, 8, 8, false, false});
  cases.push_back({"RGB -mct 0", "c.ppm", {"-mct", "0"}, 64, 48, 24, 8, false, true});
  cases.push_back({"RGB -mct 1", "c.ppm", {"-mct", "1"}, 64, 48, 24, 8, false, true});
  // This case and the next encode the same input; only the depth asked of our decoder changes,
  // packed 12 bits first and then 16.
  cases.push_back({"12-bit gray", "g12.pgm", {}, 61, 47, 12, 12, false, true});
  cases.push_back({"12-bit gray into 16", "g12.pgm", {}, 61, 47, 16, 12, false, true});
  cases.push_back({"signed 16-bit raw", "s16.rawl", {"-F", "512,512,1,16,s"}, 512, 512, 16, 16, true, true});
  cases.push_back({"1 x 1, -n 1", "one.pgm", {"-n", "1"}, 1, 1, 8, 8, false, true});
  cases.push_back({"8 x 8, -n 1", "eight.pgm", {"-n", "1"}, 8, 8, 8, 8, false, true});
  cases.push_back({"JP2 file", "g8.pgm", {}, 200, 150, 8, 8, false, true, "x.jp2"});
  for (const PeerStream& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-i", m_work / c.input, "-o", m_work / c.output};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const vktest::RunResult r = Peer("opj_compress", args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Bytes stream = ReadFile(m_work / c.output);
    // Only the 1 x 1 and 8 x 8 pictures get here. Their complete streams, headers included, have
    // to stay below 512 bytes.
    if (c.w <= 8) {
      EXPECT_LT(stream.size(), 512u);
    }
    ASSERT_EQ(Peer("opj_decompress", {"-i", m_work / c.output, "-o", m_work / "y.rawl"}).exitCode, 0);
    const int nc = c.depth == 24 ? 3 : 1;
    const auto theirs = ReadRawl(ReadFile(m_work / "y.rawl"), c.w, c.h, nc, c.precision, c.sgn);
    ASSERT_EQ(theirs.size(), static_cast<size_t>(nc));
    const J2kDecoded d = J2kDecode(stream, c.w, c.h, c.depth);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    const auto ours = OurValues(d, c.w, c.h, c.depth, c.sgn);
    // Exact equality is required even for the irreversible case, so both decoders must round
    // alike.
    EXPECT_EQ(ours, theirs) << "opj_decompress";
    if (!c.lossless) continue;
    // And the source itself.
    std::vector<std::vector<int32_t>> src(static_cast<size_t>(nc));
    // The raw file has no PNM header to parse, so the values kept while writing it serve as the
    // source.
    if (c.input == "s16.rawl") {
      src[0] = signedValues;
    } else {
      Image im;
      ASSERT_TRUE(FromPnm(ReadFile(m_work / c.input), im));
      for (size_t i = 0; i < size_t(c.w) * c.h; ++i)
        for (int k = 0; k < nc; ++k) src[static_cast<size_t>(k)].push_back(static_cast<int32_t>(im.v[i * nc + k]));
    }
    EXPECT_EQ(ours, src) << "the source";
  }
}

TEST_F(J2kInterop, OpjCompressRefusals) {
  RequirePeer("opj_compress");
  WriteFile(m_work / "g.pgm", ToPnm(Gradient(32, 32, 8, 8)));
  // 1024 bytes, enough for 16 x 16 pixels with four components of 8 bits.
  Bytes four(16 * 16 * 4, 0x40);
  WriteFile(m_work / "four.raw", four);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t w, h;
    int bits;
  };
  const std::vector<Case> cases = {
      {"subsampled", {"-i", m_work / "g.pgm", "-o", m_work / "s.j2k", "-s", "2,2"}, 16, 16, 8},
      {"4 components", {"-i", m_work / "four.raw", "-o", m_work / "s.j2k", "-F", "16,16,4,8,u", "-n", "1"}, 16, 16, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vktest::RunResult r = Peer("opj_compress", c.args);
    // The tool has to produce the stream first; otherwise a missing file could pass for a refusal
    // by our decoder.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Bytes s = ReadFile(m_work / "s.j2k");
    // The record's size need not matter: the layout is refused first or the size is wrong.
    const J2kDecoded d = J2kDecode(s, c.w, c.h, c.bits);
    EXPECT_TRUE(d.result == KRN_ERROR_CODEC_UNSUPPORTED || d.result == KRN_ERROR_CODEC_MISMATCH) << d.result;
    // A refused stream must not leave partly decoded rows behind.
    EXPECT_TRUE(d.rows.empty());
  }
}

// A picture for our encoder. The precision is highBit + 1, and for signed cases the image holds
// bit patterns whose sign is worked out only when values are compared.
struct OursCase {
  std::string name;
  Image image;
  int highBit;
  bool sgn;
  int mct;
};

std::vector<OursCase> Ours() {
  return {{"8-bit", Noise(37, 23, 8, 8, 1), 7, false, 1},
          {"12 stored in 16", Ramp(64, 64, 16, 12), 11, false, 1},
          {"16-bit unsigned", Noise(37, 23, 16, 16, 2), 15, false, 1},
          {"16-bit signed", Ramp(256, 64, 16, 16), 15, true, 1},
          {"12 signed in 16", Ramp(64, 64, 16, 12), 11, true, 1},
          {"RGB with MCT", Noise(37, 23, 24, 8, 3), 7, false, 1},
          {"RGB without MCT", Noise(37, 23, 24, 8, 4), 7, false, 0}};
}

TEST_F(J2kInterop, PeersReadOurLossless) {
  RequirePeer("opj_decompress");
  RequirePeer("opj_dump");
  RequirePeer("gdcmconv");
  RequirePydicom();
  for (const OursCase& c : Ours()) {
    SCOPED_TRACE(c.name);
    FILEJ2KOPTIONS o = LosslessOptions();
    // Set for gray pictures too, where it has no effect: the transform needs three components,
    // which is why the dump check below expects mct=0 for them.
    o.bColorTransform = c.mct;
    EncodeParams params;
    params.options = &o;
    params.highBit = c.highBit;
    params.bSigned = c.sgn;
    const J2kEncoded e = J2kEncode(c.image, params);
    ASSERT_EQ(e.result, KRN_SUCCESS);
    WriteFile(m_work / "ours.j2k", e.stream);
    const bool rgb = c.image.bits == 24;
    const int nc = rgb ? 3 : 1, precision = c.highBit + 1;
    // opj_dump: precision, sign and the transform.
    const vktest::RunResult dump = Peer("opj_dump", {"-i", m_work / "ours.j2k"});
    ASSERT_EQ(dump.exitCode, 0);
    EXPECT_NE(dump.out.find("prec=" + std::to_string(precision)), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find(std::string("sgnd=") + (c.sgn ? "1" : "0")), std::string::npos);
    EXPECT_NE(dump.out.find("mct=" + std::to_string(rgb ? c.mct : 0)), std::string::npos);
    EXPECT_NE(dump.out.find("qmfbid=1"), std::string::npos) << "reversible";
    // opj_decompress: the source values.
    ASSERT_EQ(Peer("opj_decompress", {"-i", m_work / "ours.j2k", "-o", m_work / "y.rawl"}).exitCode, 0);
    const auto theirs = ReadRawl(ReadFile(m_work / "y.rawl"), c.image.w, c.image.h, nc, precision, c.sgn);
    std::vector<std::vector<int32_t>> src(static_cast<size_t>(nc));
    for (size_t i = 0; i < size_t(c.image.w) * c.image.h; ++i)
      for (int k = 0; k < nc; ++k) {
        // Brings the source to the form ReadRawl returns: bits above the precision are masked off
        // first, then the sign is extended, so a 12-bit 0xFFF counts as -1 when signed and 4095
        // when not.
        int32_t v = static_cast<int32_t>(c.image.v[i * nc + k] & ((1u << precision) - 1));
        if (c.sgn && (v >> (precision - 1)) & 1) v -= 1 << precision;
        src[static_cast<size_t>(k)].push_back(v);
      }
    EXPECT_EQ(theirs, src) << "opj_decompress";
    // gdcmconv --raw of the codestream wrapped as .90.
    Attrs a;
    a.rows = c.image.h;
    a.columns = c.image.w;
    a.samples = nc;
    // DICOM counts the allocated bits per sample, whereas image.bits is per pixel, so 24-bit
    // colour becomes 8.
    a.bitsAllocated = rgb ? 8 : c.image.bits;
    a.bitsStored = precision;
    a.highBit = c.highBit;
    a.pixelRep = c.sgn ? 1 : 0;
    // The photometric interpretation has to name the transform used in the codestream: YBR_RCT
    // with the reversible colour transform, RGB without it.
    a.photometric = rgb ? (c.mct ? "YBR_RCT" : "RGB") : "MONOCHROME2";
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "ours.dcm", a, kJ2kLossless, {m_work / "ours.j2k"}, &err)) << err;
    const vktest::RunResult g = Peer("gdcmconv", {"--raw", m_work / "ours.dcm", m_work / "g.dcm"});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    const Bytes native = NativePixels(m_work / "g.dcm", m_work);
    const Bytes want = rgb ? NativeRgb(c.image) : NativeGray(c.image, c.image.bits);
    if (rgb) {
      // The colour noise has 37 * 23 * 3 = 2553 bytes. DICOM pixel data has an even length, so the
      // padding is removed before comparing.
      EXPECT_EQ(Unpadded(native, want.size()), want) << "gdcmconv --raw";
    } else {
      // Bits above HighBit are not part of the value.
      const Image back = GrayFromNative(native, c.image.w, c.image.h, c.image.bits);
      for (size_t i = 0; i < back.v.size(); ++i)
        ASSERT_EQ(back.v[i] & ((1u << precision) - 1), c.image.v[i] & ((1u << precision) - 1)) << i;
    }
  }
}

TEST_F(J2kInterop, OptionsShowInOpjDump) {
  RequirePeer("opj_dump");
  const Image im = Noise(200, 150, 16, 12, 5);
  struct Case {
    const char* name;
    std::function<void(FILEJ2KOPTIONS&)> set;
    std::vector<std::string> expect;
  };
  // The expected texts follow from the options. Two decomposition levels give three resolutions,
  // blocks of 16 x 32 show as exponents 4 and 5, and an image of 200 x 150 at offset 10, 6 ends at
  // 210, 156. The line break in "prg=0\n" is needed because plain "prg=0" would also match
  // "prg=0x4".
  const std::vector<Case> cases = {
      {"defaults", [](FILEJ2KOPTIONS&) {}, {"numresolutions=6", "cblkw=2^6", "cblkh=2^6", "prg=0\n", "numgbits=2"}},
      {"levels 2, CPRL, 16 x 32 blocks, 3 guard bits",
       [](FILEJ2KOPTIONS& o) {
         o.nDecompositionLevels = 2;
         o.nProgressionOrder = J2K_PROGRESSION_CPRL;
         o.nCodeBlockWidth = 16;
         o.nCodeBlockHeight = 32;
         o.nGuardBits = 3;
       },
       {"numresolutions=3", "cblkw=2^4", "cblkh=2^5", "prg=0x4", "numgbits=3"}},
      {"tiles 64 x 32 at 4, 2; image at 10, 6",
       [](FILEJ2KOPTIONS& o) {
         o.nTileWidth = 64;
         o.nTileHeight = 32;
         o.nTileOffsetX = 4;
         o.nTileOffsetY = 2;
         o.nImageOffsetX = 10;
         o.nImageOffsetY = 6;
       },
       {"tx0=4, ty0=2", "tdx=64, tdy=32", "x0=10, y0=6", "x1=210, y1=156"}},
      {"lossy", [](FILEJ2KOPTIONS& o) { o.nCompressionControl = J2K_COMPRESSION_RATIO; }, {"qmfbid=0", "prec=12"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh lossless options, so a setting from one case cannot leak into
    // the next.
    FILEJ2KOPTIONS o = LosslessOptions();
    c.set(o);
    EncodeParams params;
    params.options = &o;
    // High bit 11 is where the prec=12 expected in the lossy case comes from.
    params.highBit = 11;
    const J2kEncoded e = J2kEncode(im, params);
    ASSERT_EQ(e.result, KRN_SUCCESS);
    WriteFile(m_work / "o.j2k", e.stream);
    const vktest::RunResult dump = Peer("opj_dump", {"-i", m_work / "o.j2k"});
    ASSERT_EQ(dump.exitCode, 0);
    for (const std::string& s : c.expect) EXPECT_NE(dump.out.find(s), std::string::npos) << s << "\n" << dump.out;
  }
}

TEST_F(J2kInterop, GdcmReadsOurLossy) {
  RequirePeer("gdcmconv");
  RequirePeer("opj_decompress");
  RequirePydicom();
  for (const Image& im : {Gradient(96, 64, 8, 8, 6, 20), Gradient(96, 64, 24, 8, 7, 20)}) {
    const bool rgb = im.bits == 24;
    SCOPED_TRACE(rgb ? "RGB" : "gray");
    FILEJ2KOPTIONS o = FILEJ2KOPTIONS_DEFAULTS;
    EncodeParams params;
    params.options = &o;
    params.quality = 20;  // 10:1
    const J2kEncoded e = J2kEncode(im, params);
    ASSERT_EQ(e.result, KRN_SUCCESS);
    WriteFile(m_work / "l.j2k", e.stream);
    Attrs a;
    a.rows = im.h;
    a.columns = im.w;
    a.samples = rgb ? 3 : 1;
    // The lossy colour path uses the irreversible transform, so the label is YBR_ICT here and not
    // YBR_RCT.
    a.photometric = rgb ? "YBR_ICT" : "MONOCHROME2";
    std::string err;
    ASSERT_TRUE(Wrap(m_work / "l.dcm", a, kJ2k, {m_work / "l.j2k"}, &err)) << err;
    ASSERT_EQ(Peer("gdcmconv", {"--raw", m_work / "l.dcm", m_work / "g.dcm"}).exitCode, 0);
    // With 8-bit samples im.v has one element per byte, so its size is also the byte count without
    // padding.
    const Bytes native = Unpadded(NativePixels(m_work / "g.dcm", m_work), im.v.size());
    Image theirs(im.w, im.h, im.bits);
    ASSERT_EQ(native.size(), theirs.v.size());
    for (size_t i = 0; i < native.size(); ++i) theirs.v[i] = native[i];
    // This bounds the loss against the source; the comparison with our own decoder that follows
    // shows whether the two decoders agree on the same stream.
    EXPECT_GE(Psnr(im, theirs, 8), 30.0);
    const J2kDecoded d = J2kDecode(e.stream, im.w, im.h, im.bits);
    ASSERT_EQ(d.result, KRN_SUCCESS);
    // One level of difference is allowed because decoders may round the irreversible transform
    // differently.
    EXPECT_LE(MaxAbsDiff(FromRows(d.rows.data(), im.w, im.h, im.bits, KRN_ORDER_BGR), theirs), 1u);
  }
}

}  // namespace
