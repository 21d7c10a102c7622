// Shared by the codec tests: loading the plug-ins as the library does, generated
// images in the kernel's row layout, DIB buffers for the JPEG encoder, and the check
// that every case leaves the kernel's accounting where it found it.
#pragma once

#include <gtest/gtest.h>

#include <VKDicom/VKDicom.h>
#include <VKDicom/VKKernel.hpp>

#include "codecs/CodecApi.h"
#include "codecs/J2kFilterApi.h"
#include "imgcor/ImgCorApi.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vkcodectest {

inline size_t Stride(uint32_t w, int bits) { return (static_cast<size_t>(w) * bits + 31) / 32 * 4; }

// A gray or colour image held as sample values; ToRows gives the kernel row layout.
struct Image {
  uint32_t w = 0, h = 0;
  int bits = 8;                 // 8, 12, 16, 24, 32
  int order = KRN_ORDER_BGR;    // 24 bits: the byte order of ToRows
  std::vector<uint32_t> v;      // gray: w*h values; 24 bits: w*h*3 values R, G, B

  Image() = default;
  Image(uint32_t w_, uint32_t h_, int bits_) : w(w_), h(h_), bits(bits_), v(size_t(w_) * h_ * (bits_ == 24 ? 3 : 1)) {}
  uint32_t& At(uint32_t x, uint32_t y, int c = 0) { return v[(size_t(y) * w + x) * (bits == 24 ? 3 : 1) + c]; }
  uint32_t At(uint32_t x, uint32_t y, int c = 0) const { return v[(size_t(y) * w + x) * (bits == 24 ? 3 : 1) + c]; }
  size_t StrideBytes() const { return Stride(w, bits); }
};

// Writes value v of pixel x into a row of the kernel's layout.
inline void PutSample(uint8_t* row, int bits, uint32_t x, uint32_t v) {
  switch (bits) {
    case 8: row[x] = static_cast<uint8_t>(v); break;
    case 12: {
      uint8_t* p = row + (x / 2) * 3;
      if (x % 2 == 0) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>((p[1] & 0xF0) | ((v >> 8) & 0x0F));
      } else {
        p[1] = static_cast<uint8_t>((p[1] & 0x0F) | ((v & 0x0F) << 4));
        p[2] = static_cast<uint8_t>(v >> 4);
      }
      break;
    }
    case 16:
      row[2 * x] = static_cast<uint8_t>(v);
      row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      break;
    case 32:
      for (int i = 0; i < 4; ++i) row[4 * x + i] = static_cast<uint8_t>(v >> (8 * i));
      break;
    default: break;
  }
}

inline uint32_t GetSample(const uint8_t* row, int bits, uint32_t x) {
  switch (bits) {
    case 8: return row[x];
    case 12: {
      const uint8_t* p = row + (x / 2) * 3;
      return x % 2 == 0 ? (p[0] | (p[1] & 0x0Fu) << 8) : ((p[1] >> 4) | uint32_t(p[2]) << 4);
    }
    case 16: return row[2 * x] | uint32_t(row[2 * x + 1]) << 8;
    case 32: return row[4 * x] | uint32_t(row[4 * x + 1]) << 8 | uint32_t(row[4 * x + 2]) << 16 | uint32_t(row[4 * x + 3]) << 24;
    default: return 0;
  }
}

// Rows of the kernel's layout from an image; padding bytes are filled with pad.
inline std::vector<uint8_t> ToRows(const Image& im, uint8_t pad = 0) {
  const size_t stride = im.StrideBytes();
  std::vector<uint8_t> out(stride * im.h, pad);
  for (uint32_t y = 0; y < im.h; ++y) {
    uint8_t* row = out.data() + y * stride;
    std::memset(row, 0, (size_t(im.w) * im.bits + 7) / 8);
    for (uint32_t x = 0; x < im.w; ++x) {
      if (im.bits == 24) {
        const uint32_t r = im.At(x, y, 0), g = im.At(x, y, 1), b = im.At(x, y, 2);
        uint8_t* p = row + 3 * x;
        if (im.order == KRN_ORDER_BGR) {
          p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r);
        } else {
          p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b);
        }
      } else {
        PutSample(row, im.bits, x, im.At(x, y));
      }
    }
  }
  return out;
}

// The image held by rows of the kernel's layout (24 bits read in the given order).
inline Image FromRows(const uint8_t* rows, uint32_t w, uint32_t h, int bits, int order = KRN_ORDER_BGR) {
  Image im(w, h, bits);
  im.order = order;
  const size_t stride = Stride(w, bits);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = rows + y * stride;
    for (uint32_t x = 0; x < w; ++x) {
      if (bits == 24) {
        const uint8_t* p = row + 3 * x;
        const bool bgr = order == KRN_ORDER_BGR;
        im.At(x, y, 0) = bgr ? p[2] : p[0];
        im.At(x, y, 1) = p[1];
        im.At(x, y, 2) = bgr ? p[0] : p[2];
      } else {
        im.At(x, y) = GetSample(row, bits, x);
      }
    }
  }
  return im;
}

// ---------------------------------------------------------------- generated images
inline uint32_t MaxOf(int precision) { return precision >= 32 ? 0xFFFFFFFFu : (1u << precision) - 1; }

// Every stored value of the precision in turn (wrapping), so a ramp covers the range.
inline Image Ramp(uint32_t w, uint32_t h, int bits, int precision) {
  Image im(w, h, bits);
  const uint64_t n = uint64_t(1) << precision;
  const uint64_t total = uint64_t(w) * h;
  for (uint64_t i = 0; i < total; ++i) im.v[i] = static_cast<uint32_t>(total >= n ? i % n : i * (n - 1) / (total > 1 ? total - 1 : 1));
  return im;
}

// Values that jump between 0 and the maximum, so lossless differences wrap modulo 2^16.
inline Image Jumps(uint32_t w, uint32_t h, int bits, int precision) {
  Image im(w, h, bits);
  const uint32_t top = MaxOf(precision);
  for (size_t i = 0; i < im.v.size(); ++i) im.v[i] = i % 3 == 0 ? 0 : (i % 3 == 1 ? top : static_cast<uint32_t>((i * 977) & top));
  return im;
}

inline Image Noise(uint32_t w, uint32_t h, int bits, int precision, uint32_t seed) {
  Image im(w, h, bits);
  std::mt19937 rng(seed);
  const uint32_t top = MaxOf(precision);
  for (uint32_t& x : im.v) x = rng() & top;
  return im;
}

// A smooth diagonal gradient over the precision, with a little seeded noise.
inline Image Gradient(uint32_t w, uint32_t h, int bits, int precision, uint32_t seed = 1, uint32_t noise = 0) {
  Image im(w, h, bits);
  std::mt19937 rng(seed);
  const uint64_t top = MaxOf(precision);
  const int nc = bits == 24 ? 3 : 1;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < nc; ++c) {
        uint64_t v = (uint64_t(x) * (c + 1) * top / (w > 1 ? w - 1 : 1) + uint64_t(y) * top / (h > 1 ? h - 1 : 1)) / 2;
        if (noise) v += rng() % (noise + 1);
        im.At(x, y, c) = static_cast<uint32_t>(v > top ? top : v);
      }
  return im;
}

inline Image Constant(uint32_t w, uint32_t h, int bits, uint32_t value) {
  Image im(w, h, bits);
  for (uint32_t& x : im.v) x = value;
  return im;
}

// Vertical red, green and blue bars (24 bits).
inline Image Bars(uint32_t w, uint32_t h) {
  Image im(w, h, 24);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const int c = static_cast<int>(x * 3 / w);
      for (int k = 0; k < 3; ++k) im.At(x, y, k) = k == c ? 255 : 0;
    }
  return im;
}

// ---------------------------------------------------------------- comparisons
inline uint32_t MaxAbsDiff(const Image& a, const Image& b) {
  uint32_t m = 0;
  for (size_t i = 0; i < a.v.size() && i < b.v.size(); ++i) {
    const uint32_t d = a.v[i] > b.v[i] ? a.v[i] - b.v[i] : b.v[i] - a.v[i];
    if (d > m) m = d;
  }
  return m;
}

// PSNR in dB against the peak of the precision; infinity for equal images.
inline double Psnr(const Image& a, const Image& b, int precision) {
  double se = 0;
  for (size_t i = 0; i < a.v.size(); ++i) {
    const double d = double(a.v[i]) - double(b.v[i]);
    se += d * d;
  }
  if (se == 0) return 1e9;
  const double mse = se / double(a.v.size());
  const double peak = double(MaxOf(precision));
  return 10.0 * std::log10(peak * peak / mse);
}

// ---------------------------------------------------------------- plug-ins
// Loads a plug-in the way the library does: by absolute path from the library folder,
// RTLD_NOW | RTLD_LOCAL.
class Plugin {
public:
  Plugin(const char* pszFile, std::initializer_list<const char*> functions) {
    const std::string anchor = std::string(VK_LIB_DIR) + "/libVKKRN15U.so";
    m_bLoaded = m_loader.LoadWithPath(anchor.c_str(), pszFile, pszFile, 0) != FALSE;
    for (const char* f : functions) m_loader.AddFunction(f);
  }
  bool Loaded() const { return m_bLoaded; }
  template <class F>
  F Get(const char* pszName) const {
    return reinterpret_cast<F>(m_loader.Function(pszName));
  }
  const char* Error() const { return m_loader.LastError(); }

private:
  V_DllLoader m_loader;
  bool m_bLoaded = false;
};

struct JpegCodec {
  Plugin plugin{"libVFCMP15U.so", {"fltLoadBuffer", "fltSaveBuffer"}};
  pfnFltLoadBuffer load = plugin.Get<pfnFltLoadBuffer>("fltLoadBuffer");
  pfnFltSaveBuffer save = plugin.Get<pfnFltSaveBuffer>("fltSaveBuffer");
};

// One process-wide instance: loading is what the packaging tests check; the codec
// tests just use it.
inline JpegCodec& Jpeg() {
  static JpegCodec c;
  return c;
}

// The handle fltSaveBuffer reads, and the DIB buffer it takes.
inline BITMAPHANDLE HandleFor(const Image& im, int lowBit = 0, int highBit = -1, bool bSigned = false) {
  BITMAPHANDLE bm{};
  V_KrnInitBitmap(&bm, sizeof bm, static_cast<V_INT32>(im.w), static_cast<V_INT32>(im.h), im.bits);
  bm.Order = im.bits == 24 ? im.order : (im.bits == 8 ? KRN_ORDER_RGB : KRN_ORDER_GRAY);
  bm.LowBit = lowBit;
  bm.HighBit = highBit >= 0 ? highBit : (im.bits == 24 ? 7 : im.bits - 1);
  if (bSigned) bm.Flags |= KRN_BITMAP_SIGNED;
  return bm;
}

inline std::vector<uint8_t> DibFor(const BITMAPHANDLE& bm, const std::vector<uint8_t>& rows) {
  CODECDIBHEADER h{};
  h.biSize = CODEC_DIB_HEADER_SIZE;
  h.biWidth = bm.Width;
  h.biHeight = -bm.Height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<V_UINT16>(bm.BitsPerPixel);
  h.biSizeImage = static_cast<V_UINT32>(bm.BytesPerLine) * static_cast<V_UINT32>(bm.Height);
  h.biXPelsPerMeter = h.biYPelsPerMeter = 2835;
  std::vector<uint8_t> out(sizeof h + rows.size());
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, rows.data(), rows.size());
  return out;
}

struct Encoded {
  int result = 0;
  std::vector<uint8_t> data;
};

// Encodes with a buffer of max(2 × image size, 200) bytes, as the library sizes it.
inline Encoded EncodeJpeg(const Image& im, int quality, const BITMAPHANDLE& bm, V_UINT32 flags = 0) {
  const std::vector<uint8_t> dib = DibFor(bm, ToRows(im));
  const size_t image = size_t(bm.BytesPerLine) * bm.Height;
  size_t cap = 2 * image < 200 ? 200 : 2 * image;
  Encoded e;
  for (int attempt = 0; attempt < 2; ++attempt) {
    e.data.assign(cap, 0);
    V_UINT32 size = static_cast<V_UINT32>(cap);
    e.result = Jpeg().save(dib.data(), &bm, e.data.data(), &size, CODEC_FORMAT_JPEG, quality, flags);
    if (e.result == KRN_ERROR_CODEC_TOO_SMALL) {
      cap = size;
      continue;
    }
    if (e.result == KRN_SUCCESS) e.data.resize(size);
    break;
  }
  return e;
}
inline Encoded EncodeJpeg(const Image& im, int quality, V_UINT32 flags = 0) {
  return EncodeJpeg(im, quality, HandleFor(im), flags);
}

struct Decoded {
  int result = 0;
  std::vector<uint8_t> rows;
  Image image;
};

// Decodes into a buffer whose padding and guard bytes hold 0xA5, and checks that none
// of them changed.
inline Decoded DecodeJpeg(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h, int bits) {
  Decoded d;
  const size_t stride = Stride(w, bits), used = (size_t(w) * bits + 7) / 8;
  const size_t guard = 64;
  d.rows.assign(stride * h + guard, 0xA5);
  d.result = Jpeg().load(stream.data(), static_cast<V_UINT32>(stream.size()), d.rows.data(), 0, static_cast<V_INT32>(w),
                         static_cast<V_INT32>(h), bits, 0, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (size_t i = used; i < stride; ++i) EXPECT_EQ(d.rows[y * stride + i], 0xA5) << "padding written, row " << y;
  for (size_t i = 0; i < guard; ++i) EXPECT_EQ(d.rows[stride * h + i], 0xA5) << "written past the rows";
  // The caller sees the rows only; the guard bytes have been checked.
  d.rows.resize(stride * h);
  if (d.result == KRN_SUCCESS) d.image = FromRows(d.rows.data(), w, h, bits);
  return d;
}

// ---------------------------------------------------------------- accounting
inline KRNACCOUNTSTATS AccountingNow() {
  KRNACCOUNTSTATS s{};
  s.uStructSize = sizeof s;
  V_KrnAccountingLive(&s);
  return s;
}

// Every test of the codecs leaves the kernel's accounting at its baseline.
class CodecTest : public ::testing::Test {
protected:
  void SetUp() override {
    Jpeg();  // the process-wide plug-in is not part of any one case
    m_before = AccountingNow();
  }
  void TearDown() override {
    const KRNACCOUNTSTATS after = AccountingNow();
    EXPECT_EQ(after.nLiveBlocks[1], m_before.nLiveBlocks[1]) << "family 1 blocks left behind";
    EXPECT_EQ(after.nLiveBlocks[2], m_before.nLiveBlocks[2]) << "family 2 blocks left behind";
    EXPECT_EQ(after.nLiveBytes[1], m_before.nLiveBytes[1]);
    EXPECT_EQ(after.nLiveObjects, m_before.nLiveObjects);
    EXPECT_EQ(after.nLiveFiles, m_before.nLiveFiles) << "kernel files left open";
    EXPECT_EQ(after.nMismatches, m_before.nMismatches);
  }

private:
  KRNACCOUNTSTATS m_before{};
};

}  // namespace vkcodectest
