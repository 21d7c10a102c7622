// Encapsulated frames through GetImage: RLE (items built here), JPEG and JPEG 2000
// (streams made by the plug-ins' own encoders).
#include "ImageReadSupport.hpp"
#include "codecs/J2kCaller.hpp"

namespace {

using namespace vkimgtest;
using vkcodectest::Image;

constexpr uint32_t T(uint16_t g, uint16_t e) { return MakeTag(g, e); }
constexpr const char* kJpegLossless = "1.2.840.10008.1.2.4.70";
constexpr const char* kJ2kLossless = "1.2.840.10008.1.2.4.90";

class ImageCodecs : public vkcodectest::CodecTest {};

// An RLE item of literal runs from a native frame (interleaved samples, little endian).
std::vector<uint8_t> RleItem(const std::vector<uint8_t>& frame, uint32_t pixels, uint32_t samples, uint32_t bytes) {
  // One segment for each byte of each sample, most significant byte first: 16-bit RGB gives six,
  // in the order R high, R low, G high, G low, B high, B low.
  std::vector<std::vector<uint8_t>> segs;
  for (uint32_t s = 0; s < samples; ++s)
    for (uint32_t j = 0; j < bytes; ++j) {
      std::vector<uint8_t> plane;
      // The frame is little endian, so the high byte sits last in a sample. For pixel 2, sample 1
      // of 3, two bytes and j = 0, the index is (2 * 3 + 1) * 2 + 1 = 15.
      for (uint32_t p = 0; p < pixels; ++p) plane.push_back(frame[(p * samples + s) * bytes + (bytes - 1 - j)]);
      std::vector<uint8_t> seg;
      for (size_t i = 0; i < plane.size(); i += 128) {
        const size_t n = std::min<size_t>(128, plane.size() - i);
        // A literal run is its length less one, then the bytes, at most 128 of them. A plane of 15
        // pixels becomes the byte 14 and 15 values, 16 bytes in all.
        seg.push_back(uint8_t(n - 1));
        seg.insert(seg.end(), plane.begin() + long(i), plane.begin() + long(i + n));
      }
      if (seg.size() % 2) seg.push_back(0x80);  // a no-op byte keeps segments even
      segs.push_back(seg);
    }
  // The header is 16 little-endian 32-bit words: the segment count, then room for 15 offsets.
  // Unused offsets stay 0.
  std::vector<uint8_t> item(64, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) item[at + i] = uint8_t(v >> (8 * i));
  };
  put32(0, uint32_t(segs.size()));
  // Offsets count from the start of the item, so the first segment is at 64. Three segments of 16
  // bytes lie at 64, 80 and 96.
  uint32_t off = 64;
  for (size_t k = 0; k < segs.size(); ++k) {
    put32(4 + 4 * k, off);
    off += uint32_t(segs[k].size());
  }
  for (const auto& s : segs) item.insert(item.end(), s.begin(), s.end());
  return item;
}

TEST_F(ImageCodecs, Rle) {
  struct Case {
    const char* name;
    uint16_t bits, samples, planar, pr;
    const char* photometric;
  };
  const Case cases[] = {
      {"8-bit", 8, 1, 0, 0, "MONOCHROME2"},  {"16-bit signed", 16, 1, 0, 1, "MONOCHROME2"},
      {"RGB", 8, 3, 0, 0, "RGB"},            {"RGB planar 1", 8, 3, 1, 0, "RGB"},
      {"16-bit RGB", 16, 3, 0, 0, "RGB"},    {"CMYK", 8, 4, 0, 0, "CMYK"},
  };
  for (const Case& c : cases) {
    const uint32_t rows = 3, cols = 5, pixels = rows * cols, bytes = c.bits / 8u;
    std::vector<uint8_t> frame(pixels * c.samples * bytes);
    // The cast wraps at 256. The odd factor keeps all bytes of a frame distinct, the largest being
    // 90 bytes, so swapped planes or bytes show.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 37 + 11);
    // The same frame native (planar as the file says) gives the reference pixels.
    std::vector<uint8_t> native = frame;
    // Only the native copy is rearranged, as RLE segments separate the samples anyway. In the RGB
    // case, sample 1 of pixel 2 moves from index 7 to 1 * 15 + 2 = 17.
    if (c.planar) {
      for (uint32_t p = 0; p < pixels; ++p)
        for (uint32_t s = 0; s < c.samples; ++s) native[s * pixels + p] = frame[p * c.samples + s];
    }
    // Both files get the same attributes apart from the transfer syntax, so a difference in the
    // pixels can only come from the encoding.
    auto attrs = [&](const char* ts) {
      ImageAttrs a = c.samples == 1 ? ImageAttrs::Gray(rows, cols, c.bits, 1, ts) : Color(rows, cols, c.photometric, c.samples, c.bits, c.planar, ts);
      a.Numbers(T(0x28, 0x103), "US", {c.pr});
      return a;
    };
    const Frame ref = LoadFrame(WithPixels(attrs(vkfix::kExplicitLittleEndian), native, bytes == 1 ? "OB" : "OW"));
    ASSERT_EQ(ref.rc, DICOM_SUCCESS) << c.name;
    // The empty first item is the offset table, which must be there even when it holds no offsets.
    const Frame rle = LoadFrame(attrs(vkfix::kRleLossless).Fragments({{}, RleItem(frame, pixels, c.samples, bytes)}));
    ASSERT_EQ(rle.rc, DICOM_SUCCESS) << c.name;
    // Comparing with the native file's decoded image, not with the raw bytes, gives signed and
    // CMYK samples the same treatment on both sides.
    EXPECT_EQ(rle.image.v, ref.image.v) << c.name;
  }
}

TEST_F(ImageCodecs, Jpeg) {
  // Lossless 16-bit gray, exact.
  const Image gray = vkcodectest::Gradient(24, 16, 16, 12, 3);
  const vkcodectest::Encoded lossless = vkcodectest::EncodeJpeg(gray, 0, vkcodectest::HandleFor(gray, 0, 11));
  ASSERT_EQ(lossless.result, KRN_SUCCESS);
  ImageAttrs a = ImageAttrs::Gray(16, 24, 16, 1, kJpegLossless);
  // States 12 bits stored with high bit 11, matching the samples that were encoded, inside 16
  // allocated bits.
  a.Numbers(T(0x28, 0x101), "US", {12}).Numbers(T(0x28, 0x102), "US", {11});
  // Split over three fragments after an empty offset table.
  const std::vector<uint8_t>& s = lossless.data;
  // The last fragment takes what the division leaves over: 100 bytes would split into 33, 33 and
  // 34.
  const size_t third = s.size() / 3;
  a.Fragments({{}, {s.begin(), s.begin() + long(third)}, {s.begin() + long(third), s.begin() + long(2 * third)},
               {s.begin() + long(2 * third), s.end()}});
  const Frame f = LoadFrame(a);
  ASSERT_EQ(f.rc, DICOM_SUCCESS);
  EXPECT_EQ(vkcodectest::MaxAbsDiff(f.image, gray), 0u);

  // A colour stream in a file that says 8-bit MONOCHROME2 comes back as 24-bit BGR.
  Image rgb = vkcodectest::Gradient(16, 8, 24, 8, 5);
  const vkcodectest::Encoded colour = vkcodectest::EncodeJpeg(rgb, 0);
  ASSERT_EQ(colour.result, KRN_SUCCESS);
  const Frame c = LoadFrame(ImageAttrs::Gray(8, 16, 8, 1, kJpegLossless).Fragments({{}, colour.data}));
  ASSERT_EQ(c.rc, DICOM_SUCCESS);
  // The file claims one 8-bit sample, so 24 bits here show that the layout was taken from the
  // stream.
  EXPECT_EQ(c.bm.BitsPerPixel, 24);
  EXPECT_EQ(c.bm.Order, KRN_ORDER_BGR);
  EXPECT_EQ(vkcodectest::MaxAbsDiff(c.image, rgb), 0u);

  // Baseline lossy 8-bit stays close; JPEG-LS is refused.
  const Image g8 = vkcodectest::Gradient(32, 32, 8, 8, 9);
  const vkcodectest::Encoded lossy = vkcodectest::EncodeJpeg(g8, 10);
  ASSERT_EQ(lossy.result, KRN_SUCCESS);
  const Frame l = LoadFrame(ImageAttrs::Gray(32, 32, 8, 1, vkfix::kJpegBaseline).Fragments({{}, lossy.data}));
  ASSERT_EQ(l.rc, DICOM_SUCCESS);
  EXPECT_GT(vkcodectest::Psnr(l.image, g8, 8), 30.0);
  // Defined-length pixel data under a JPEG syntax: the whole value is the one frame.
  const Frame whole = LoadFrame(WithPixels(ImageAttrs::Gray(32, 32, 8, 1, vkfix::kJpegBaseline), lossy.data, "OB"));
  ASSERT_EQ(whole.rc, DICOM_SUCCESS);
  // The same stream must decode to the same samples however it is stored, so even a lossy result
  // is compared exactly.
  EXPECT_EQ(whole.image.v, l.image.v);
  // The stream is the baseline JPEG that decoded above; only the transfer syntax changes, so that
  // alone causes the refusal.
  const Frame ls = LoadFrame(ImageAttrs::Gray(32, 32, 8, 1, "1.2.840.10008.1.2.4.80").Fragments({{}, lossy.data}));
  EXPECT_EQ(ls.rc, DICOM_ERROR_IMAGE);
}

TEST_F(ImageCodecs, Jpeg2000) {
  // EncodeParams keeps a pointer to these options, so they must live as long as p is in use.
  const FILEJ2KOPTIONS lossless = vkcodectest::LosslessOptions();
  vkcodectest::EncodeParams p;
  p.options = &lossless;
  // A small 12-bit codestream in a file that claims 16 bits stored.
  const Image gray = vkcodectest::Gradient(20, 10, 16, 12, 4);
  p.highBit = 11;
  const vkcodectest::J2kEncoded e = vkcodectest::J2kEncode(gray, p);
  ASSERT_EQ(e.result, KRN_SUCCESS);
  // Holds the encoder to a stream under 512 bytes, so that the case goes on covering a small one.
  ASSERT_LT(e.stream.size(), 512u);
  ImageAttrs a = ImageAttrs::Gray(10, 20, 16, 1, kJ2kLossless).Fragments({{}, e.stream});
  const Frame f = LoadFrame(a);
  ASSERT_EQ(f.rc, DICOM_SUCCESS);
  EXPECT_EQ(f.bm.HighBit, 11) << "the stream's depth wins";
  EXPECT_EQ(vkcodectest::MaxAbsDiff(f.image, gray), 0u);

  // The codestream's size must be the image's.
  const Frame wrong = LoadFrame(ImageAttrs::Gray(10, 21, 16, 1, kJ2kLossless).Fragments({{}, e.stream}));
  EXPECT_EQ(wrong.rc, DICOM_ERROR_IMAGE);

  // RGB into an RGB file; an RGB stream in a gray file is refused.
  p.highBit = -1;
  const Image rgb = vkcodectest::Gradient(12, 6, 24, 8, 2);
  const vkcodectest::J2kEncoded ce = vkcodectest::J2kEncode(rgb, p);
  ASSERT_EQ(ce.result, KRN_SUCCESS);
  const Frame c = LoadFrame(Color(6, 12, "YBR_RCT", 3, 8, 0, kJ2kLossless).Fragments({{}, ce.stream}));
  ASSERT_EQ(c.rc, DICOM_SUCCESS);
  EXPECT_EQ(vkcodectest::MaxAbsDiff(c.image, rgb), 0u);
  // Unlike the lossless JPEG case, where a colour stream overrides a gray header, a JPEG 2000
  // stream with more samples than the file states is an error.
  const Frame g = LoadFrame(ImageAttrs::Gray(6, 12, 8, 1, kJ2kLossless).Fragments({{}, ce.stream}));
  EXPECT_EQ(g.rc, DICOM_ERROR_IMAGE);
}

TEST_F(ImageCodecs, RawFrameBytes) {
  // These bytes are no decodable JPEG, which does not matter here because the call hands out the
  // stored bytes without decoding.
  const std::vector<uint8_t> a = {0xFF, 0xD8, 0xFF, 1, 2, 3}, b = {4, 5, 6, 7};
  Loaded l(ImageAttrs::Gray(4, 4, 8, 1, vkfix::kJpegBaseline).Fragments({{}, a, b}).Bytes());
  ASSERT_EQ(l.rc, DICOM_SUCCESS);
  V_UINT32 size = 0;
  // A null buffer asks for the size alone: 6 + 4 = 10, without the empty offset table or the item
  // headers.
  ASSERT_EQ(l.ds->GetFrameBinaryData(l.PixelData(), 0, nullptr, &size), DICOM_SUCCESS);
  EXPECT_EQ(size, 10u) << "the compressed length of the frame's items";
  std::vector<uint8_t> out(size);
  // The size from the first call goes back in with a buffer of that length, and the two fragments
  // come out joined in order.
  ASSERT_EQ(l.ds->GetFrameBinaryData(l.PixelData(), 0, out.data(), &size), DICOM_SUCCESS);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
