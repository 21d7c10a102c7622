// Writes the seed corpus of fuzz/image_read into DIR: one small file per compression
// kind and photometric interpretation. Byte 0 of each seed is the fuzz target's option
// byte. usage: vk_image_fuzz_seeds DIR
#include "ImageReadSupport.hpp"
#include "codecs/J2kCaller.hpp"

#include <cstdio>
#include <fstream>

using namespace vkimgtest;

namespace {

constexpr uint32_t T(uint16_t g, uint16_t e) { return MakeTag(g, e); }

// Puts the option byte in front of the data set, so a seed is fuzz input and not a readable DICOM
// file by itself.
void Write(const std::string& dir, const std::string& name, const ImageAttrs& a, uint8_t option = 0) {
  std::vector<uint8_t> b = a.Bytes();
  b.insert(b.begin(), option);
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

}  // namespace

// DIR must already exist, since opening an output stream does not create directories.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // 72 bytes, enough for 4 rows of 6 pixels with three samples; the native seeds take what they
  // need from the front.
  std::vector<uint8_t> px(4 * 6 * 3);
  // Values wrap at 256, for example 9 * 29 = 261 is stored as 5.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 29);
  Write(dir, "native-mono2", WithPixels(ImageAttrs::Gray(4, 6), {px.begin(), px.begin() + 24}, "OB"));
  // One frame takes 2 * 6 * 2 = 24 bytes, so the 72 bytes hold three.
  Write(dir, "native-mono1-16", WithPixels(ImageAttrs::Gray(2, 6, 16).Text(T(0x28, 4), "CS", "MONOCHROME1"), px, "OW"), 2);
  Write(dir, "native-rgb-planar", WithPixels(Color(4, 6, "RGB", 3, 8, 1), px, "OB"));
  Write(dir, "native-ybr", WithPixels(Color(4, 6, "YBR_FULL", 3, 8, 0), px, "OB"));
  // Six one-bit pixels fit in a byte, which gives one byte per row.
  Write(dir, "native-1bit", WithPixels(ImageAttrs::Gray(4, 6, 1, 4), {1, 2, 3, 4}, "OB"));
  // 3 * 3 * 12 = 108 bits, rounded up to 14 bytes.
  Write(dir, "native-12bit", WithPixels(ImageAttrs::Gray(3, 3, 12, 14), {px.begin(), px.begin() + 14}, "OB"), 4);
  Write(dir, "native-cmyk", WithPixels(Color(2, 3, "CMYK", 4, 8, 0), {px.begin(), px.begin() + 24}, "OB"));
  // The tables have four entries, and only the first sample, 0, is below 4, so the other indices
  // run past the table's end.
  Write(dir, "native-palette",
        WithPixels(ImageAttrs::Gray(4, 6), {px.begin(), px.begin() + 24}, "OB")
            .Text(T(0x28, 4), "CS", "PALETTE COLOR")
            .Numbers(T(0x28, 0x1101), "US", {4, 0, 16})
            .Numbers(T(0x28, 0x1102), "US", {4, 0, 16})
            .Numbers(T(0x28, 0x1103), "US", {4, 0, 16})
            .Numbers(T(0x28, 0x1201), "OW", {0, 100, 200, 65535})
            .Numbers(T(0x28, 0x1202), "OW", {5, 6, 7, 8})
            .Numbers(T(0x28, 0x1203), "OW", {9, 9, 9, 9}));
  // Each table is a list of segments: 0 starts a run of literal values, 1 a linear ramp with its
  // length and end value. Red is 0, 100 and then two steps to 200; blue is 7 and then three steps
  // to 9. Each list expands to the four entries its descriptor declares.
  Write(dir, "native-segmented",
        WithPixels(ImageAttrs::Gray(4, 6), {px.begin(), px.begin() + 24}, "OB")
            .Text(T(0x28, 4), "CS", "PALETTE COLOR")
            .Numbers(T(0x28, 0x1101), "US", {4, 0, 16})
            .Numbers(T(0x28, 0x1102), "US", {4, 0, 16})
            .Numbers(T(0x28, 0x1103), "US", {4, 0, 16})
            .Numbers(T(0x28, 0x1221), "OW", {0, 2, 0, 100, 1, 2, 200})
            .Numbers(T(0x28, 0x1222), "OW", {0, 4, 1, 2, 3, 4})
            .Numbers(T(0x28, 0x1223), "OW", {0, 1, 7, 1, 3, 9}));
  // RLE: one literal run per segment.
  std::vector<uint8_t> rle(64, 0);
  // The 64-byte header holds the segment count and then little-endian offsets: one segment,
  // starting at byte 64, right after the header.
  rle[0] = 1;
  rle[4] = 64;
  // A control byte n below 128 means n + 1 literal bytes follow, so 23 covers the 24 pixels.
  rle.push_back(23);
  rle.insert(rle.end(), px.begin(), px.begin() + 24);
  // 0x80 is a no-op in this run-length code; it brings the fragment to an even 90 bytes.
  rle.push_back(0x80);
  Write(dir, "rle-mono2", ImageAttrs::Gray(4, 6, 8, 1, vkfix::kRleLossless).Fragments({{}, rle}));

  const vkcodectest::Image g8 = vkcodectest::Gradient(8, 8, 8, 8, 1);
  const vkcodectest::Image rgb = vkcodectest::Gradient(8, 8, 24, 8, 2);
  const vkcodectest::Encoded jl = vkcodectest::EncodeJpeg(g8, 0), jb = vkcodectest::EncodeJpeg(g8, 20),
                             jc = vkcodectest::EncodeJpeg(rgb, 20);
  // Each compressed seed is written only if its encoding succeeded, so a codec failure makes the
  // corpus smaller but does not end the run.
  if (jl.result == KRN_SUCCESS)
    Write(dir, "jpeg-lossless", ImageAttrs::Gray(8, 8, 8, 1, "1.2.840.10008.1.2.4.70").Fragments({{}, jl.data}));
  if (jb.result == KRN_SUCCESS)
    Write(dir, "jpeg-baseline", ImageAttrs::Gray(8, 8, 8, 1, vkfix::kJpegBaseline).Fragments({{}, jb.data}));
  // The stream has three components while the data set declares one sample per pixel, so the
  // decoder meets a contradiction.
  if (jc.result == KRN_SUCCESS)
    Write(dir, "jpeg-colour-in-gray", ImageAttrs::Gray(8, 8, 8, 1, vkfix::kJpegBaseline).Fragments({{}, jc.data}));
  const FILEJ2KOPTIONS lossless = vkcodectest::LosslessOptions();
  vkcodectest::EncodeParams p;
  // Only the address is stored, so the options must outlive both encode calls.
  p.options = &lossless;
  const vkcodectest::J2kEncoded k = vkcodectest::J2kEncode(g8, p), kc = vkcodectest::J2kEncode(rgb, p);
  if (k.result == KRN_SUCCESS)
    Write(dir, "j2k-mono2", ImageAttrs::Gray(8, 8, 8, 1, "1.2.840.10008.1.2.4.90").Fragments({{}, k.stream}));
  if (kc.result == KRN_SUCCESS)
    Write(dir, "j2k-rgb", Color(8, 8, "YBR_RCT", 3, 8, 0, "1.2.840.10008.1.2.4.90").Fragments({{}, kc.stream}));
  return 0;
}
