/*
 * Checks that images written or recompressed by other DICOM tools come back through
 * VDicomDS::GetImage with the right pixels. MakeSource generates frames, wraps them in an
 * uncompressed file and keeps the samples; a peer program turns that file into another, and Decode
 * reads the result. Lossless results must equal the kept samples, while lossy ones are held
 * against a peer's own decoder and, more loosely, the source. The last test instead runs a
 * separate C program on such files and compares only the sizes it prints.
 */
#include "PeerSupport.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <gtest/gtest.h>

#include <codecvt>
#include <locale>

namespace {

using namespace vkpeer;
using vkcodectest::Image;

// Widens each char by itself, so only ASCII paths come through unchanged; a multi-byte UTF-8
// character would turn into several wrong units.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Every frame of a file through GetImage, as sample values (colour as R, G, B).
struct Decoded {
  // Both results start at values of their own, so an rc still at -999 tells that the load failed
  // and no frame was tried.
  V_UINT16 load = 0xFFFF;
  V_INT32 rc = -999;
  // Holds the frames decoded before the first failure, so it can be shorter than the file's image
  // count when rc is not DICOM_SUCCESS.
  std::vector<Image> frames;
};

// Decodes the frames in order and stops at the first one that fails, so rc belongs to the last
// GetImage call made.
Decoded Decode(const std::string& path, bool bKeepIntact = false) {
  Decoded d;
  VDicomDS ds;
  const std::u16string w = Wide(path);
  d.load = ds.LoadDS(w.c_str(), 0);
  if (d.load != DICOM_SUCCESS) return d;
  ds.SetKeepPixelDataIntactFlag(bKeepIntact ? TRUE : FALSE);
  const V_UINT32 n = ds.GetCountImage(nullptr);
  // A file without images must report an error here, because the loop below would not run to set
  // one.
  d.rc = n ? DICOM_SUCCESS : DICOM_ERROR_IMAGE;
  for (V_UINT32 i = 0; i < n; ++i) {
    BITMAPHANDLE bm{};
    d.rc = ds.GetImage(nullptr, &bm, sizeof bm, i, 0, 0, 0, nullptr, nullptr);
    if (d.rc != DICOM_SUCCESS) break;
    // Rows are kept at the bitmap's own stride, BytesPerLine, which can be wider than the pixels.
    // The size_t casts keep the products from overflowing 32 bits.
    Bytes rows(size_t(bm.BytesPerLine) * bm.Height);
    for (V_INT32 y = 0; y < bm.Height; ++y)
      V_KrnGetBitmapRow(&bm, rows.data() + size_t(y) * bm.BytesPerLine, y, V_UINT32(bm.BytesPerLine));
    Image im = vkcodectest::FromRows(rows.data(), uint32_t(bm.Width), uint32_t(bm.Height), bm.BitsPerPixel, bm.Order);
    if (bm.BitsPerPixel == 8 && bm.nColors == 256) {
      // A gray 8-bit bitmap holds indexes into its gray palette.
      RGBQUAD pal[256];
      V_KrnGetBitmapColors(&bm, 0, 256, pal);
      // Replaces each index by its palette entry; red is enough because the three channels of a
      // gray entry are equal. An index 3 whose entry is (12, 12, 12) becomes 12.
      for (uint32_t& v : im.v) v = pal[v].rgbRed;
    }
    d.frames.push_back(im);
    V_KrnFreeBitmap(&bm);
  }
  return d;
}

// Frames of native little-endian pixels (interleaved samples).
std::vector<Image> SplitFrames(const Bytes& raw, const Attrs& a, int frames) {
  std::vector<Image> out;
  // Works for whole-byte samples only, since 12 / 8 would give 1. For 32 rows, 24 columns and 3
  // samples of 8 bits, per is 32 * 24 * 3 * 1 = 2304 bytes.
  const size_t bytes = size_t(a.bitsAllocated / 8), per = size_t(a.rows) * a.columns * a.samples * bytes;
  for (int f = 0; f < frames; ++f) {
    Bytes one(raw.begin() + long(f * per), raw.begin() + long(std::min(raw.size(), (f + 1) * per)));
    if (a.samples == 3) {
      Image im(a.columns, a.rows, 24);
      // Stops at the shorter of the two, so a frame cut short leaves the rest of the image as it
      // was constructed.
      for (size_t i = 0; i < im.v.size() && i < one.size(); ++i) im.v[i] = one[i];
      out.push_back(im);
    } else {
      out.push_back(GrayFromNative(one, a.columns, a.rows, a.bitsAllocated));
    }
  }
  return out;
}

// A generated file together with the samples it was made from, so that a converted copy can be
// judged without decoding the original.
struct Source {
  const char* name;
  Attrs attrs;
  int frames;
  std::string path;
  std::vector<Image> pixels;
};

// Frame i of a source holds a pattern made from i, so frame order faults show.
Source MakeSource(const WorkDir& w, const char* name, Attrs a, int frames) {
  // The name also forms the .dcm and .raw paths, so two sources in one WorkDir need different
  // names or the second overwrites the first.
  Source s{name, a, frames, w / (std::string(name) + ".dcm"), {}};
  Bytes all;
  for (int f = 0; f < frames; ++f) {
    const Image im = a.samples == 3 ? vkcodectest::Gradient(a.columns, a.rows, 24, 8, uint32_t(f + 1), 2)
                                    : vkcodectest::Gradient(a.columns, a.rows, a.bitsAllocated, a.bitsStored,
                                                            uint32_t(f + 1), 3);
    // The file's bytes and the kept reference both come from the same im, which is what makes a
    // later exact comparison meaningful.
    const Bytes b = a.samples == 3 ? NativeRgb(im) : NativeGray(im, a.bitsAllocated);
    all.insert(all.end(), b.begin(), b.end());
    s.pixels.push_back(im);
  }
  const std::string raw = w / (std::string(name) + ".raw");
  WriteFile(raw, all);
  std::vector<std::string> args = {"wrap", s.path};
  for (const std::string& x : AttrArgs(a)) args.push_back(x);
  // This transfer syntax is explicit VR little endian, so the peers start from uncompressed
  // pixels.
  args.insert(args.end(), {"--frames", std::to_string(frames), "--transfer-syntax", "1.2.840.10008.1.2.1", raw});
  const vktest::RunResult r = DcmFrames(args);
  // ASSERT_EQ cannot be used in a function that returns a value. A failure is recorded here, but
  // the caller still gets the source and carries on.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return s;
}

// Exact wants a difference of 0 from the source. Lossy allows 1 against the peer's decoder and
// wants more than 30 dB against the source. Refused wants a file that loads but whose GetImage
// gives DICOM_ERROR_IMAGE.
enum class Expect { Exact, Lossy, Refused };

struct Conversion {
  const char* name;
  const char* program;
  std::vector<std::string> args;  // IN and OUT are appended (after them for gdcmconv -i/-o)
  int source;                     // index into the sources
  Expect expect;
  // Must be set on Lossy rows, the only ones that run it, and is null on the others.
  const char* decoder;            // the peer's own decoder, for lossy results
  std::vector<std::string> first = {};  // a gdcmconv step before (splitting needs compressed input)
};

double PsnrOf(const Image& a, const Image& b, int precision) { return vkcodectest::Psnr(a, b, precision); }

TEST(ImageInterop, PeerCompressedFramesDecode) {
  for (const char* p : {"dcmcjpeg", "dcmdjpeg", "dcmcrle", "dcmconv", "gdcmconv", "dcmcjpls"}) RequirePeer(p);
  RequirePydicom();
  WorkDir w;
  // Rows come before columns in Attrs, so this is 40 wide and 48 high.
  Attrs gray8{48, 40, 1, 8, 8, 7, 0, 0, "MONOCHROME2"};
  Attrs gray12{48, 40, 1, 16, 12, 11, 0, 0, "MONOCHROME2"};
  Attrs rgb{32, 24, 3, 8, 8, 7, 0, 0, "RGB"};
  // One frame of 256 * 256 * 2 = 131072 native bytes, used by the rows that split a compressed
  // stream at 2048.
  Attrs big{256, 256, 1, 16, 16, 15, 0, 0, "MONOCHROME2"};
  // Conversion::source is an index into this order: 0 gray8, 1 gray12, 2 rgb, 3 big. Inserting a
  // source in front shifts every row of the table.
  std::vector<Source> sources = {MakeSource(w, "gray8", gray8, 3), MakeSource(w, "gray12", gray12, 2),
                                 MakeSource(w, "rgb", rgb, 2), MakeSource(w, "big", big, 1)};
  // The +pt 2 row counts as lossy although +el is a lossless process, because a point transform of
  // 2 drops the two lowest bits. The dcmcjpls row produces JPEG-LS, which is expected to be
  // refused.
  const Conversion conversions[] = {
      {"dcmcjpeg +e1", "dcmcjpeg", {"+e1"}, 0, Expect::Exact, nullptr},
      {"dcmcjpeg +el +sv 1", "dcmcjpeg", {"+el", "+sv", "1"}, 1, Expect::Exact, nullptr},
      {"dcmcjpeg +el +sv 4", "dcmcjpeg", {"+el", "+sv", "4"}, 1, Expect::Exact, nullptr},
      {"dcmcjpeg +el +sv 7", "dcmcjpeg", {"+el", "+sv", "7"}, 2, Expect::Exact, nullptr},
      {"dcmcjpeg +el +pt 2", "dcmcjpeg", {"+el", "+pt", "2"}, 0, Expect::Lossy, "dcmdjpeg"},
      {"dcmcjpeg +eb", "dcmcjpeg", {"+eb"}, 0, Expect::Lossy, "dcmdjpeg"},
      {"dcmcjpeg +eb colour", "dcmcjpeg", {"+eb"}, 2, Expect::Lossy, "dcmdjpeg"},
      {"dcmcjpeg +eb +cr", "dcmcjpeg", {"+eb", "+cr"}, 2, Expect::Lossy, "dcmdjpeg"},
      {"dcmcjpeg +ee", "dcmcjpeg", {"+ee"}, 1, Expect::Lossy, "dcmdjpeg"},
      {"dcmcjpeg +ep", "dcmcjpeg", {"+ep"}, 0, Expect::Lossy, "dcmdjpeg"},
      {"dcmcjpeg +e1 +fs 1 -ot", "dcmcjpeg", {"+e1", "+fs", "1", "-ot"}, 0, Expect::Exact, nullptr},
      {"dcmcrle", "dcmcrle", {}, 0, Expect::Exact, nullptr},
      {"dcmcrle 16", "dcmcrle", {}, 1, Expect::Exact, nullptr},
      {"dcmcrle rgb", "dcmcrle", {}, 2, Expect::Exact, nullptr},
      {"dcmconv +tb", "dcmconv", {"+tb"}, 1, Expect::Exact, nullptr},
      {"dcmconv +ti", "dcmconv", {"+ti"}, 2, Expect::Exact, nullptr},
      {"gdcmconv --rle", "gdcmconv", {"--rle"}, 1, Expect::Exact, nullptr},
      {"gdcmconv --jpeg", "gdcmconv", {"--jpeg"}, 0, Expect::Exact, nullptr},
      {"gdcmconv --j2k", "gdcmconv", {"--j2k"}, 1, Expect::Exact, nullptr},
      {"gdcmconv --j2k rgb", "gdcmconv", {"--j2k"}, 2, Expect::Exact, nullptr},
      {"gdcmconv --j2k, -S 2048", "gdcmconv", {"-S", "2048"}, 3, Expect::Exact, nullptr, {"--j2k"}},
      {"gdcmconv --jpeg, -S 2048", "gdcmconv", {"-S", "2048"}, 3, Expect::Exact, nullptr, {"--jpeg"}},
      {"gdcmconv --lossy --jpeg -q 90", "gdcmconv", {"--lossy", "--jpeg", "-q", "90"}, 0, Expect::Lossy, "dcmdjpeg"},
      {"dcmcjpls", "dcmcjpls", {}, 0, Expect::Refused, nullptr},
  };
  for (const Conversion& c : conversions) {
    const Source& s = sources[size_t(c.source)];
    // The row's index names the file, as the row names hold spaces and plus signs. The subtraction
    // needs c to be a reference into the array; a copy would break it.
    const std::string out = w / (std::string("out-") + std::to_string(&c - conversions) + ".dcm");
    std::vector<std::string> args = c.args;
    std::string in = s.path;
    if (!c.first.empty()) {
      in = out + ".first.dcm";
      std::vector<std::string> a1 = c.first;
      a1.insert(a1.end(), {"-i", s.path, "-o", in});
      const vktest::RunResult r1 = Peer(c.program, a1);
      ASSERT_EQ(r1.exitCode, 0) << c.name << ": " << r1.err;
    }
    // Only this branch reads in, so a row's first step has an effect for gdcmconv alone; the other
    // programs are given the source file.
    if (std::string(c.program) == "gdcmconv") {
      args.insert(args.end(), {"-i", in, "-o", out});
    } else {
      args.insert(args.end(), {s.path, out});
    }
    const vktest::RunResult r = Peer(c.program, args);
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    const Decoded d = Decode(out);
    ASSERT_EQ(d.load, DICOM_SUCCESS) << c.name;
    // The load has already succeeded at this point: the refusal must come from decoding the
    // pixels, not from reading the file.
    if (c.expect == Expect::Refused) {
      EXPECT_EQ(d.rc, DICOM_ERROR_IMAGE) << c.name;
      continue;
    }
    ASSERT_EQ(d.rc, DICOM_SUCCESS) << c.name;
    ASSERT_EQ(d.frames.size(), size_t(s.frames)) << c.name;
    std::vector<Image> reference = s.pixels;
    // A lossy result cannot equal the source, so the peer decompresses the same file and its
    // pixels, read by pydicom, become the reference.
    if (c.expect == Expect::Lossy) {
      const std::string back = w / (std::string("back-") + std::to_string(&c - conversions) + ".dcm");
      const vktest::RunResult dr = Peer(c.decoder, {out, back});
      ASSERT_EQ(dr.exitCode, 0) << c.name << ": " << dr.err;
      std::string err;
      reference = SplitFrames(PydicomPixels(back, w, &err), s.attrs, s.frames);
      ASSERT_EQ(reference.size(), size_t(s.frames)) << err;
    }
    for (int f = 0; f < s.frames; ++f) {
      const Image& ours = d.frames[size_t(f)];
      ASSERT_EQ(ours.v.size(), reference[size_t(f)].v.size()) << c.name << " frame " << f;
      const uint32_t diff = vkcodectest::MaxAbsDiff(ours, reference[size_t(f)]);
      if (c.expect == Expect::Exact) {
        EXPECT_EQ(diff, 0u) << c.name << " frame " << f;
      } else {
        // Decoders may round the inverse transform differently, hence the tolerance of one step.
        EXPECT_LE(diff, 1u) << c.name << " frame " << f << ": against " << c.decoder;
        // Agreeing with the peer does not show that the picture survived, so the frame must also
        // be near the source. With the usual PSNR formula, 30 dB at 8 bits is an RMS error of
        // about 255 / 31.6 = 8.
        EXPECT_GT(PsnrOf(ours, s.pixels[size_t(f)], s.attrs.bitsStored), 30.0) << c.name << " frame " << f;
      }
    }
  }
}

}  // namespace

namespace {

TEST(ImageInterop, YbrFullAndPydicomRle) {
  RequirePydicom();
  RequirePeer("dcmj2pnm");
  WorkDir w;
  Attrs rgb{24, 20, 3, 8, 8, 7, 0, 0, "RGB"};
  const Source s = MakeSource(w, "rgb", rgb, 1);
  const std::string ybr = w / "ybr.dcm", back = w / "back.raw";
  // One call writes both the YBR file and pydicom's own conversion of it back to RGB, which is the
  // closest reference below.
  vktest::RunResult r = DcmFrames({"ybr", s.path, ybr, back});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Decoded d = Decode(ybr);
  ASSERT_EQ(d.rc, DICOM_SUCCESS);
  ASSERT_EQ(d.frames.size(), 1u);
  const std::vector<Image> pyback = SplitFrames(ReadFile(back), rgb, 1);
  EXPECT_LE(vkcodectest::MaxAbsDiff(d.frames[0], pyback[0]), 1u) << "against pydicom's reverse conversion";
  // Wider than the limit above because the way to YBR and the way back each round.
  EXPECT_LE(vkcodectest::MaxAbsDiff(d.frames[0], s.pixels[0]), 2u) << "against the source";
  const std::string ppm = w / "ybr.ppm";
  r = Peer("dcmj2pnm", {"+op", ybr, ppm});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Image theirs;
  ASSERT_TRUE(FromPnm(ReadFile(ppm), theirs));
  // dcmj2pnm's own conversion differs from pydicom's by up to 2 (we match pydicom exactly).
  EXPECT_LE(vkcodectest::MaxAbsDiff(d.frames[0], theirs), 2u) << "against dcmj2pnm";

  const std::string rle = w / "rle.dcm";
  r = DcmFrames({"compress", s.path, rle});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Decoded dr = Decode(rle);
  ASSERT_EQ(dr.rc, DICOM_SUCCESS);
  // RLE loses nothing, so no tolerance applies here.
  EXPECT_EQ(vkcodectest::MaxAbsDiff(dr.frames[0], s.pixels[0]), 0u) << "pydicom's RLE";
}

TEST(ImageInterop, BitsAllocated12AgainstDcmj2pnm) {
  RequirePydicom();
  RequirePeer("dcmj2pnm");
  WorkDir w;
  // Odd width: rows start in the middle of a byte.
  const uint32_t cols = 13, rows = 5;
  Image im(cols, rows, 12);
  // 13 * 5 * 12 = 780 bits round up to 98 bytes; one spare byte is added while packing and cut off
  // again below.
  Bytes packed((size_t(cols) * rows * 12 + 7) / 8 + 1, 0);
  for (uint32_t k = 0; k < cols * rows; ++k) {
    // The odd multiplier makes all 65 values differ within 12 bits, so a misplaced sample shows.
    // Sample 0 is 5, and sample 11 is 4372 & 0xFFF = 276.
    im.v[k] = (k * 397 + 5) & 0xFFF;
    // Samples follow each other without row padding: row 1 starts at sample 13, bit 156, halfway
    // through byte 19.
    vkcodectest::PutSample(packed.data(), 12, k, im.v[k]);
  }
  packed.resize((size_t(cols) * rows * 12 + 7) / 8);
  // DICOM values have an even length. The 98 bytes here already do, so this matters only for other
  // image sizes.
  if (packed.size() % 2) packed.push_back(0);
  const std::string raw = w / "p12.raw", dcm = w / "p12.dcm", pgm = w / "p12.pgm";
  WriteFile(raw, packed);
  Attrs a{rows, cols, 1, 12, 12, 11, 0, 0, "MONOCHROME2"};
  std::vector<std::string> args = {"wrap", dcm};
  for (const std::string& x : AttrArgs(a)) args.push_back(x);
  args.insert(args.end(), {"--transfer-syntax", "1.2.840.10008.1.2.1", raw});
  vktest::RunResult r = DcmFrames(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Decoded d = Decode(dcm);
  ASSERT_EQ(d.rc, DICOM_SUCCESS);
  // Compared with the generated values first, so this check still counts when the peer cannot read
  // the file and the rest is skipped.
  EXPECT_EQ(d.frames[0].v, im.v);
  r = Peer("dcmj2pnm", {"+opw", "-W", dcm, pgm});
  if (r.exitCode != 0) GTEST_SKIP() << "dcmj2pnm does not read this packing: " << r.err;
  // An ASCII PGM: P2, width, height, maxval, then the values.
  const Bytes text = ReadFile(pgm);
  std::istringstream in(std::string(text.begin(), text.end()));
  std::string magic;
  uint32_t w2 = 0, h2 = 0, maxval = 0;
  in >> magic >> w2 >> h2 >> maxval;
  ASSERT_EQ(magic, "P2");
  ASSERT_EQ(w2 * h2, im.v.size());
  for (size_t i = 0; i < im.v.size(); ++i) {
    uint32_t v = 0;
    in >> v;
    // The peer writes the 12-bit values scaled to 16 bits, a factor of 16: sample 0 is 5 here and
    // 80 there.
    EXPECT_EQ(d.frames[0].v[i] * 16, v) << i;
  }
}

}  // namespace

namespace {

// The same picture goes in uncompressed, as RLE, as baseline JPEG and as JPEG 2000, all in one run
// of the C program.
TEST(ImageInterop, CProgramDecodesEachKind) {
  for (const char* p : {"dcmcjpeg", "dcmcrle", "gdcmconv"}) RequirePeer(p);
  RequirePydicom();
  WorkDir w;
  Attrs gray{32, 24, 1, 8, 8, 7, 0, 0, "MONOCHROME2"};
  const Source s = MakeSource(w, "gray", gray, 1);
  const std::string rle = w / "rle.dcm", jpeg = w / "jpeg.dcm", j2k = w / "j2k.dcm";
  ASSERT_EQ(Peer("dcmcrle", {s.path, rle}).exitCode, 0);
  ASSERT_EQ(Peer("dcmcjpeg", {"+eb", s.path, jpeg}).exitCode, 0);
  ASSERT_EQ(Peer("gdcmconv", {"--j2k", "-i", s.path, "-o", j2k}).exitCode, 0);
  const vktest::RunResult r = vktest::Run(std::string(VK_BIN_DIR) + "/vk_image_c", {s.path, rle, jpeg, j2k});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The program prints an error line for a file it cannot decode and still exits with 0, so this
  // text is what catches a decoding failure. Width comes first: 32 rows by 24 columns print as
  // 24x32.
  EXPECT_EQ(r.out, "24x32x8\n24x32x8\n24x32x8\n24x32x8\n");
}

}  // namespace
