// Writes the seed corpora of the codec fuzz targets from the fixture builders and our
// own encoders:  vk_make_codec_seeds <source>/fuzz/seeds
// Each seed starts with the selector bytes its target reads (see fuzz/<name>.cpp).
#include "codecs/J2kCaller.hpp"

#include "DSImageRle.h"

#include <cstdio>
#include <fstream>

using namespace vkcodectest;

namespace {

using Bytes = std::vector<uint8_t>;

// Put raises this once for each seed it writes, and main prints it at the end. A seed skipped for
// an empty body is not counted.
int g_written = 0;

// The prefix goes first and the body follows with nothing between, because the target takes its
// selector bytes off the front and decodes the rest. An empty body is reported by name and
// skipped, and the other seeds still get written. An existing file of the same name is replaced;
// the directory must already exist, since ofstream does not create one.
void Put(const std::string& dir, const std::string& name, const Bytes& prefix, const Bytes& body) {
  if (body.empty()) {
    std::fprintf(stderr, "empty seed %s\n", name.c_str());
    return;
  }
  std::ofstream o(dir + "/" + name, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
  o.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  ++g_written;
}

// Shares its name with the argument-less Jpeg() that main asks for the plug-in; the argument list
// picks the overload.
Bytes Jpeg(const Image& im, int q, int lo = 0, int hi = -1) { return EncodeJpeg(im, q, HandleFor(im, lo, hi)).data; }

// The selector follows the pixel size of the image: 0 for 8 bits, 1 for 12, 2 for 16 and 3 for
// RGB. Quality 0 is used for the lossless seeds, 20 or 50 for the others.
void JpegSeeds(const std::string& dir) {
  Put(dir, "lossless8", {0}, Jpeg(Noise(16, 8, 8, 8, 1), 0));
  Put(dir, "lossless12", {1}, Jpeg(Ramp(16, 8, 12, 12), 0));
  Put(dir, "lossless16", {2}, Jpeg(Jumps(16, 8, 16, 16), 0));
  // 12-bit values in 16-bit pixels: bits 0 to 11 are passed as the used range, while the selector
  // stays 2 because it goes by the pixel size.
  Put(dir, "lossless16-p12", {2}, Jpeg(Gradient(24, 8, 16, 12, 2, 20), 0, 0, 11));
  Put(dir, "lossless-rgb", {3}, Jpeg(Bars(16, 8), 0));
  Put(dir, "extended12", {2}, Jpeg(Gradient(24, 16, 16, 12, 3, 40), 20, 0, 11));
  Put(dir, "baseline8", {0}, Jpeg(Gradient(24, 16, 8, 8, 4, 20), 20));
  Put(dir, "baseline-rgb", {3}, Jpeg(Gradient(24, 16, 24, 8, 5, 20), 20));
  // Calls EncodeJpeg directly because the helper above has no parameter for codec options.
  Put(dir, "baseline-optimised", {0}, EncodeJpeg(Gradient(24, 16, 8, 8, 6, 20), 50, CODEC_OPTION_OPTIMIZE).data);
}

void RleSeeds(const std::string& dir) {
  // The fields hold selector bytes, not sizes, so the same five values serve for the layout and
  // for the prefix. Changing one changes both, which keeps the body decodable under its own
  // prefix.
  struct L {
    const char* name;
    uint8_t w, h, samples, bytes, planar;
  };
  // Selector bytes: width - 1, height - 1, samples index (1, 3, 4), bytes index (1, 2, 4), planar.
  const L layouts[] = {{"gray8", 15, 3, 0, 0, 0}, {"rgb", 9, 2, 1, 0, 0}, {"rgb-planar", 9, 2, 1, 0, 1},
                       {"gray16", 12, 3, 0, 1, 0}, {"gray32", 6, 1, 0, 2, 0}, {"argb16", 4, 1, 2, 1, 1}};
  for (const L& l : layouts) {
    static const V_UINT32 kS[3] = {1, 3, 4}, kB[3] = {1, 2, 4};
    vkd::RleLayout layout;
    // Adding 1 means that no selector byte can ask for a width or height of 0. For argb16, {4, 1,
    // 2, 1, 1} becomes 5 x 2 pixels, 4 samples of 2 bytes, planar: a frame of 80 bytes.
    layout.nWidth = l.w + 1u;
    layout.nHeight = l.h + 1u;
    layout.nSamples = kS[l.samples];
    layout.nBytesPerSample = kB[l.bytes];
    layout.nPlanar = l.planar;
    Bytes frame(vkd::RleFrameSize(layout));
    // Every 7 bytes start with four of 0x40 and go on with three that differ (124, 155, 186 in the
    // first group), so the gray8 frame gives the encoder both runs and literals.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i % 7 < 4 ? 0x40 : i * 31);
    size_t n = 0;
    // With a null output this call only stores the needed size in n. The second call takes n as
    // the capacity of the buffer, so it must not change in between.
    vkd::RleEncodeFrame(frame.data(), layout, nullptr, &n);
    Bytes item(n);
    vkd::RleEncodeFrame(frame.data(), layout, item.data(), &n);
    Put(dir, l.name, {l.w, l.h, l.samples, l.bytes, l.planar}, item);
  }
}

void J2kSeeds(const std::string& dir) {
  FILEJ2KOPTIONS lossless = LosslessOptions();
  FILEJ2KOPTIONS tiled = lossless;
  // 8 x 8 tiles on the 20 x 20 image below make 3 x 3 tiles, with the last column and row only 4
  // pixels wide or high, so partial tiles are covered too.
  tiled.nTileWidth = tiled.nTileHeight = 8;
  tiled.nProgressionOrder = J2K_PROGRESSION_RPCL;
  FILEJ2KOPTIONS lossy = FILEJ2KOPTIONS_DEFAULTS;
  // hi is the index of the highest used bit, so 12-bit data passes 11. Quality stays 0 except for
  // the lossy seed.
  auto enc = [](const Image& im, const FILEJ2KOPTIONS* o, int hi, bool s, int q = 0) {
    EncodeParams params;
    params.options = o;
    params.highBit = hi;
    params.bSigned = s;
    params.quality = q;
    return J2kEncode(im, params).stream;
  };
  // Selector byte: depth index (8, 12, 16, 24, 32), plus 8 for RGB order.
  Put(dir, "gray8", {0}, enc(Noise(16, 12, 8, 8, 1), &lossless, 7, false));
  // The selector goes by the used depth here: 12-bit data in 16-bit pixels takes index 1, where
  // the JPEG seeds take 2.
  Put(dir, "gray12", {1}, enc(Ramp(16, 12, 16, 12), &lossless, 11, false));
  Put(dir, "signed16", {2}, enc(Ramp(16, 12, 16, 16), &lossless, 15, true));
  Put(dir, "rgb-mct", {3}, enc(Noise(16, 12, 24, 8, 2), &lossless, 7, false));
  // 3 | 8 is 11: depth index 3 (24 bits) with the RGB order flag set.
  Put(dir, "rgb-order0", {3 | 8}, enc(Bars(16, 12), &lossless, 7, false));
  Put(dir, "tiled", {0}, enc(Noise(20, 20, 8, 8, 3), &tiled, 7, false));
  Put(dir, "lossy", {1}, enc(Gradient(24, 16, 16, 12, 4, 50), &lossy, 11, false, 20));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEEDS_DIR (fuzz/seeds of the source tree)\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  // Checked before the first Put, so without the plug-ins no seed file is touched, not even the
  // RLE ones, which do not go through a plug-in.
  if (!Jpeg().plugin.Loaded() || !J2k().plugin.Loaded()) {
    std::fprintf(stderr, "the codec plug-ins are not built\n");
    return 1;
  }
  JpegSeeds(root + "/jpeg_decode");
  RleSeeds(root + "/rle_decode");
  J2kSeeds(root + "/j2k_decode");
  std::printf("%d seeds written\n", g_written);
  return 0;
}
