// Our T.81 encoders: lossless process 14 with predictor 1 and 12-bit sequential DCT.
// Both gather symbol statistics first and write optimised Huffman tables (K.2): the
// standard's example tables cover only 8-bit DCT, and with fixed tables noise could
// outgrow any buffer estimate.
#include "JpegInternal.hpp"

#include <cmath>

namespace vkjpeg {

namespace {

constexpr const V_WCHAR* kSource = u"VFCMP15U\\Encode.cpp";

const uint8_t kLuminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

void PutMarker(Sink& s, uint8_t m) {
  s.Put(0xFF);
  s.Put(m);
}

void PutDHT(Sink& s, int tc, int th, const uint8_t bits[17], const uint8_t* vals, int n) {
  PutMarker(s, kDHT);
  s.Put16(static_cast<uint32_t>(2 + 17 + n));
  s.Put(static_cast<uint8_t>(tc << 4 | th));
  for (int l = 1; l <= 16; ++l) s.Put(bits[l]);
  s.Write(vals, static_cast<size_t>(n));
}

// The sample of component c at (x, y), as an unsigned pattern.
inline uint32_t SampleAt(const Source& src, int c, uint32_t x, uint32_t y) {
  const uint8_t* row = src.rows + y * src.stride;
  if (src.bits == 24) {
    // Component 0 is red whatever the order of the rows.
    const int byte = src.order == KRN_ORDER_BGR ? 2 - c : c;
    return row[3 * x + byte];
  }
  return GetGray(row, src.bits, x);
}

// Difference modulo 2^16 in -32767 … 32768 (H.1.2.2) and its category.
struct Diff {
  int32_t d;
  int ssss;
};
inline Diff DiffOf(int32_t x, int32_t px) {
  int32_t d = static_cast<int32_t>(static_cast<uint32_t>(x - px) & 0xFFFF);
  if (d > 32768) d -= 65536;
  const uint32_t a = d < 0 ? static_cast<uint32_t>(-d) : static_cast<uint32_t>(d);
  return {d, a >= 32768 ? 16 : Category(a)};
}

inline void PutDiff(BitWriter& bw, const HuffCode& t, const Diff& df) {
  bw.Put(t.code[df.ssss], t.len[df.ssss]);
  if (df.ssss == 0 || df.ssss == 16) return;
  const int32_t v = df.d < 0 ? df.d + (1 << df.ssss) - 1 : df.d;
  bw.Put(static_cast<uint32_t>(v), df.ssss);
}

}  // namespace

int QualityFromFactor(int f) {
  if (f < 2) f = 2;
  if (f > 255) f = 255;
  // round(99 (f - 2) / 253), half away from zero
  const int loss = (2 * 99 * (f - 2) + 253) / (2 * 253);
  return 100 - loss;
}

void ScaledLuminanceTable(int q, uint16_t out[64]) {
  if (q < 1) q = 1;
  if (q > 100) q = 100;
  const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
  for (int i = 0; i < 64; ++i) {
    long v = (kLuminance[i] * scale + 50) / 100;
    if (v < 1) v = 1;
    if (v > 32767) v = 32767;
    out[i] = static_cast<uint16_t>(v);
  }
}

int EncodeLossless(const Source& src, Sink& sink) {
  const int nc = src.bits == 24 ? 3 : 1;
  int P = 8;
  if (src.bits == 12 || src.bits == 16) {
    const int hb = src.highBit;
    P = hb + 1 < 2 ? 2 : hb + 1;
    uint32_t all = 0;
    for (uint32_t y = 0; y < src.height; ++y)
      for (uint32_t x = 0; x < src.width; ++x) all |= SampleAt(src, 0, x, y);
    if (src.bits == 16) {
      if (P < 16 && (all >> P)) P = 16;  // bits above HighBit: keep every one
    } else {
      while (P < 12 && (all >> P)) ++P;
    }
  }
  const int32_t init = 1 << (P - 1);
  // Pass 1: statistics of the difference categories.
  uint32_t freq[256] = {};
  for (uint32_t y = 0; y < src.height; ++y)
    for (uint32_t x = 0; x < src.width; ++x)
      for (int c = 0; c < nc; ++c) {
        const int32_t v = static_cast<int32_t>(SampleAt(src, c, x, y));
        const int32_t px = x > 0 ? static_cast<int32_t>(SampleAt(src, c, x - 1, y))
                                 : (y > 0 ? static_cast<int32_t>(SampleAt(src, c, 0, y - 1)) : init);
        ++freq[DiffOf(v, px).ssss];
      }
  uint8_t bits[17], vals[256];
  const int n = OptimiseTable(freq, bits, vals);
  HuffCode code;
  BuildEncodeTable(bits, vals, n, code);

  PutMarker(sink, kSOI);
  PutMarker(sink, 0xC3);
  sink.Put16(static_cast<uint32_t>(8 + 3 * nc));
  sink.Put(static_cast<uint8_t>(P));
  sink.Put16(src.height);
  sink.Put16(src.width);
  sink.Put(static_cast<uint8_t>(nc));
  static const uint8_t kRgbIds[3] = {'R', 'G', 'B'};
  for (int c = 0; c < nc; ++c) {
    sink.Put(nc == 3 ? kRgbIds[c] : static_cast<uint8_t>(1));
    sink.Put(0x11);
    sink.Put(0);
  }
  PutDHT(sink, 0, 0, bits, vals, n);
  PutMarker(sink, kSOS);
  sink.Put16(static_cast<uint32_t>(6 + 2 * nc));
  sink.Put(static_cast<uint8_t>(nc));
  for (int c = 0; c < nc; ++c) {
    sink.Put(nc == 3 ? kRgbIds[c] : static_cast<uint8_t>(1));
    sink.Put(0x00);
  }
  sink.Put(1);  // predictor 1
  sink.Put(0);
  sink.Put(0);  // Pt 0
  BitWriter bw(sink);
  for (uint32_t y = 0; y < src.height; ++y)
    for (uint32_t x = 0; x < src.width; ++x)
      for (int c = 0; c < nc; ++c) {
        const int32_t v = static_cast<int32_t>(SampleAt(src, c, x, y));
        const int32_t px = x > 0 ? static_cast<int32_t>(SampleAt(src, c, x - 1, y))
                                 : (y > 0 ? static_cast<int32_t>(SampleAt(src, c, 0, y - 1)) : init);
        PutDiff(bw, code, DiffOf(v, px));
      }
  bw.Flush();
  PutMarker(sink, kEOI);
  return KRN_SUCCESS;
}

int EncodeExtended12(const Source& src, int q, Sink& sink) {
  const int lo = src.lowBit;
  const uint32_t mask = (1u << (src.highBit - src.lowBit + 1)) - 1;
  uint16_t quant[64];
  ScaledLuminanceTable(q, quant);
  const size_t bw = (src.width + 7) / 8, bh = (src.height + 7) / 8;
  const V_UINT64 nCoef = static_cast<V_UINT64>(bw) * bh * 64;
  Buffer coefBuf(kSource);
  if (nCoef * 2 > (V_UINT64(1) << 34) || !coefBuf.Allocate(static_cast<size_t>(nCoef * 2), __LINE__))
    return KRN_ERROR_NO_MEMORY;
  int16_t* coefs = coefBuf.As<int16_t>();

  // Forward DCT and quantisation of every block (edges replicated).
  float m[8][8];
  for (int x = 0; x < 8; ++x)
    for (int u = 0; u < 8; ++u)
      m[x][u] = static_cast<float>((u == 0 ? std::sqrt(0.5) : 1.0) / 2.0 * std::cos((2 * x + 1) * u * M_PI / 16.0));
  uint32_t dcFreq[256] = {}, acFreq[256] = {};
  int32_t pred = 0;
  for (size_t by = 0; by < bh; ++by) {
    for (size_t bx = 0; bx < bw; ++bx) {
      float f[64], tmp[64];
      for (int y = 0; y < 8; ++y) {
        uint32_t sy = static_cast<uint32_t>(by * 8 + y);
        if (sy >= src.height) sy = src.height - 1;
        for (int x = 0; x < 8; ++x) {
          uint32_t sx = static_cast<uint32_t>(bx * 8 + x);
          if (sx >= src.width) sx = src.width - 1;
          const uint32_t v = (SampleAt(src, 0, sx, sy) >> lo) & mask;
          f[8 * y + x] = static_cast<float>(v) - 2048.0f;
        }
      }
      // tmp[y][u] = sum_x f[y][x] M[x][u]; F[v][u] = sum_y M[y][v] tmp[y][u]
      for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
          float a = 0;
          for (int x = 0; x < 8; ++x) a += f[8 * y + x] * m[x][u];
          tmp[8 * y + u] = a;
        }
      int16_t* out = coefs + (by * bw + bx) * 64;
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
          float a = 0;
          for (int y = 0; y < 8; ++y) a += m[y][v] * tmp[8 * y + u];
          const float qv = a / quant[8 * v + u];
          long r = std::lround(qv);
          if (r > 32767) r = 32767;
          if (r < -32767) r = -32767;
          out[8 * v + u] = static_cast<int16_t>(r);
        }
      // Statistics.
      const int32_t d = out[0] - pred;
      pred = out[0];
      ++dcFreq[Category(static_cast<uint32_t>(d < 0 ? -d : d))];
      int run = 0;
      for (int k = 1; k < 64; ++k) {
        const int32_t c = out[kZigzag[k]];
        if (c == 0) {
          ++run;
          continue;
        }
        while (run > 15) {
          ++acFreq[0xF0];
          run -= 16;
        }
        ++acFreq[run << 4 | Category(static_cast<uint32_t>(c < 0 ? -c : c))];
        run = 0;
      }
      if (run) ++acFreq[0x00];
    }
  }
  uint8_t dcBits[17], dcVals[256], acBits[17], acVals[256];
  const int nDc = OptimiseTable(dcFreq, dcBits, dcVals);
  const int nAc = OptimiseTable(acFreq, acBits, acVals);
  HuffCode dc, ac;
  BuildEncodeTable(dcBits, dcVals, nDc, dc);
  BuildEncodeTable(acBits, acVals, nAc, ac);

  PutMarker(sink, kSOI);
  bool wide = false;
  for (uint16_t v : quant) wide |= v > 255;
  PutMarker(sink, kDQT);
  sink.Put16(wide ? 2 + 1 + 128 : 2 + 1 + 64);
  sink.Put(wide ? 0x10 : 0x00);
  for (int k = 0; k < 64; ++k) {
    if (wide)
      sink.Put16(quant[kZigzag[k]]);
    else
      sink.Put(static_cast<uint8_t>(quant[kZigzag[k]]));
  }
  PutMarker(sink, 0xC1);
  sink.Put16(11);
  sink.Put(12);
  sink.Put16(src.height);
  sink.Put16(src.width);
  sink.Put(1);
  sink.Put(1);
  sink.Put(0x11);
  sink.Put(0);
  PutDHT(sink, 0, 0, dcBits, dcVals, nDc);
  PutDHT(sink, 1, 0, acBits, acVals, nAc);
  PutMarker(sink, kSOS);
  sink.Put16(8);
  sink.Put(1);
  sink.Put(1);
  sink.Put(0x00);
  sink.Put(0);
  sink.Put(63);
  sink.Put(0);
  BitWriter w(sink);
  auto putValue = [&](int32_t v, int s) {
    if (s == 0) return;
    w.Put(static_cast<uint32_t>(v < 0 ? v + (1 << s) - 1 : v), s);
  };
  pred = 0;
  const size_t nBlocks = bw * bh;
  for (size_t b = 0; b < nBlocks; ++b) {
    const int16_t* blk = coefs + b * 64;
    const int32_t d = blk[0] - pred;
    pred = blk[0];
    const int s = Category(static_cast<uint32_t>(d < 0 ? -d : d));
    w.Put(dc.code[s], dc.len[s]);
    putValue(d, s);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
      const int32_t c = blk[kZigzag[k]];
      if (c == 0) {
        ++run;
        continue;
      }
      while (run > 15) {
        w.Put(ac.code[0xF0], ac.len[0xF0]);
        run -= 16;
      }
      const int sz = Category(static_cast<uint32_t>(c < 0 ? -c : c));
      const int rs = run << 4 | sz;
      w.Put(ac.code[rs], ac.len[rs]);
      putValue(c, sz);
      run = 0;
    }
    if (run) w.Put(ac.code[0x00], ac.len[0x00]);
  }
  w.Flush();
  PutMarker(sink, kEOI);
  return KRN_SUCCESS;
}

}  // namespace vkjpeg
