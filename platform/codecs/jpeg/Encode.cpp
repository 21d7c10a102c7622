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

// Markers bypass BitWriter and go straight to the sink, so no zero byte is stuffed after the 0xFF.
// Inside entropy-coded data BitWriter adds that zero, which is how a reader tells the two apart.
void PutMarker(Sink& s, uint8_t m) {
  s.Put(0xFF);
  s.Put(m);
}

// Writes a segment holding a single table. The length counts its own two bytes, the class/id byte,
// the 16 counts and the n symbols; n must equal the sum of bits[1] to bits[16], or a reader would
// lose its place. bits[0] is unused.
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
// Wrapping keeps the category within 0 to 16: x = 0 after px = 65535 gives -65535, which masks to
// 1 and so has category 1. A decoder adding modulo 2^16 gets the same sample back. 32768 stays
// positive and is the one value of category 16.
inline Diff DiffOf(int32_t x, int32_t px) {
  int32_t d = static_cast<int32_t>(static_cast<uint32_t>(x - px) & 0xFFFF);
  if (d > 32768) d -= 65536;
  const uint32_t a = d < 0 ? static_cast<uint32_t>(-d) : static_cast<uint32_t>(d);
  return {d, a >= 32768 ? 16 : Category(a)};
}


}  // namespace

// Maps the clamped factor linearly onto quality 100 down to 1. For f = 10 the loss is (1584 + 253)
// / 506 = 3, giving 97; f = 255 gives a loss of 99 and quality 1.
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
  // A percentage applied to the base table: 5000 at q = 1, 100 at q = 50, 0 at q = 100. At q = 75
  // it is 50, so the entry 16 becomes (800 + 50) / 100 = 8. At q = 100 each entry computes to 0,
  // and the lower clamp raises it to 1, since a zero step could not be divided by.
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
  const uint32_t W = src.width, H = src.height;
  const size_t n = static_cast<size_t>(W) * H;
  // The samples, one plane per component.
  Buffer planeBuf(kSource);
  if (!planeBuf.Allocate(n * nc * sizeof(uint16_t), __LINE__)) return KRN_ERROR_NO_MEMORY;
  uint16_t* planes = planeBuf.As<uint16_t>();
  // The OR of the samples shows which bit positions occur anywhere in the image; the precision
  // choice below depends on it.
  uint32_t all = 0;
  for (uint32_t y = 0; y < H; ++y)
    for (int c = 0; c < nc; ++c) {
      uint16_t* out = planes + c * n + static_cast<size_t>(y) * W;
      for (uint32_t x = 0; x < W; ++x) {
        const uint32_t v = SampleAt(src, c, x, y);
        out[x] = static_cast<uint16_t>(v);
        all |= v;
      }
    }
  int P = 8;
  // The declared high bit sets P, with 2 as the minimum, but losing stray bits would break
  // losslessness. With 12-bit rows and highBit 9, P starts at 10; a sample with bit 11 set raises
  // it to 12. Samples are not shifted by lowBit, so the low bits are coded too.
  if (src.bits == 12 || src.bits == 16) {
    P = src.highBit + 1 < 2 ? 2 : src.highBit + 1;
    if (src.bits == 16) {
      if (P < 16 && (all >> P)) P = 16;  // bits above HighBit: keep every one
    } else {
      while (P < 12 && (all >> P)) ++P;
    }
  }
  const int32_t init = 1 << (P - 1);
  // Pass 1: every difference once, as (value bits << 5) | category, interleaved by
  // component as the scan codes them; and the category statistics.
  Buffer symBuf(kSource);
  if (!symBuf.Allocate(n * nc * sizeof(uint32_t), __LINE__)) return KRN_ERROR_NO_MEMORY;
  uint32_t* sym = symBuf.As<uint32_t>();
  uint32_t freq[256] = {};
  for (int c = 0; c < nc; ++c) {
    const uint16_t* plane = planes + c * n;
    for (uint32_t y = 0; y < H; ++y) {
      const uint16_t* row = plane + static_cast<size_t>(y) * W;
      for (uint32_t x = 0; x < W; ++x) {
        // The left neighbour predicts, except in column 0, where the sample above does, and at the
        // very first sample, which uses mid-range. The planes are packed without padding, so
        // stepping back W entries lands on the row above.
        const int32_t px = x > 0 ? row[x - 1] : (y > 0 ? row[-static_cast<ptrdiff_t>(W)] : init);
        const Diff df = DiffOf(row[x], px);
        // Negative differences are stored as d + 2^ssss - 1, leaving the top additional bit clear:
        // -3 in category 2 becomes 00 and -2 becomes 01, while 2 and 3 stay 10 and 11. Extend
        // reverses this.
        const int32_t v = df.d < 0 ? df.d + (1 << df.ssss) - 1 : df.d;
        const uint32_t bits = (df.ssss == 0 || df.ssss == 16) ? 0 : static_cast<uint32_t>(v) & ((1u << df.ssss) - 1);
        sym[(static_cast<size_t>(y) * W + x) * nc + c] = bits << 5 | static_cast<uint32_t>(df.ssss);
        ++freq[df.ssss];
      }
    }
  }
  // One table serves all components, so their statistics were pooled in freq. A symbol that was
  // not counted gets no code, so the second pass may emit only what pass 1 stored.
  uint8_t bits[17], vals[256];
  const int nv = OptimiseTable(freq, bits, vals);
  HuffCode code;
  BuildEncodeTable(bits, vals, nv, code);

  PutMarker(sink, kSOI);
  PutMarker(sink, 0xC3);
  sink.Put16(static_cast<uint32_t>(8 + 3 * nc));
  sink.Put(static_cast<uint8_t>(P));
  sink.Put16(H);
  sink.Put16(W);
  sink.Put(static_cast<uint8_t>(nc));
  // With ids other than these, ColourIsYCbCr may take the samples for YCbCr. The scan header has
  // to repeat the same ids.
  static const uint8_t kRgbIds[3] = {'R', 'G', 'B'};
  for (int c = 0; c < nc; ++c) {
    sink.Put(nc == 3 ? kRgbIds[c] : static_cast<uint8_t>(1));
    sink.Put(0x11);
    sink.Put(0);
  }
  PutDHT(sink, 0, 0, bits, vals, nv);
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
  // Code and additional bits in one write: at most 16 + 15 bits.
  uint32_t codeOf[17];
  int lenOf[17];
  for (int k = 0; k <= 16; ++k) {
    codeOf[k] = code.code[k];
    lenOf[k] = code.len[k];
  }
  const size_t total = n * nc;
  for (size_t i = 0; i < total; ++i) {
    const uint32_t e = sym[i];
    const int ssss = static_cast<int>(e & 31);
    // Categories 0 and 16 each stand for a single difference and carry no additional bits. For the
    // others, a 3-bit code 101 with category 2 and bits 00 goes out as 10100, five bits.
    const int extra = (ssss == 0 || ssss == 16) ? 0 : ssss;
    bw.Put(codeOf[ssss] << extra | e >> 5, lenOf[ssss] + extra);
  }
  // The last partial byte must reach the sink before the marker, which is written to the sink
  // directly.
  bw.Flush();
  PutMarker(sink, kEOI);
  return KRN_SUCCESS;
}

// Two passes: the first transforms and quantises the blocks and counts symbols, the second codes
// the stored coefficients with tables built from those counts. Width and height must be at least
// 1, because edge replication reads row[W - 1] and line H - 1.
int EncodeExtended12(const Source& src, int q, Sink& sink) {
  const int lo = src.lowBit;
  // Selects the bits lowBit to highBit. With 4 and 15, the sample 0xABC7 becomes 0xABC = 2748, and
  // 700 after the level shift by 2048.
  const uint32_t mask = (1u << (src.highBit - src.lowBit + 1)) - 1;
  uint16_t quant[64];
  ScaledLuminanceTable(q, quant);
  float reciprocal[64];
  for (int i = 0; i < 64; ++i) reciprocal[i] = 1.0f / quant[i];
  const uint32_t W = src.width, H = src.height;
  const size_t bw = (W + 7) / 8, bh = (H + 7) / 8;
  const size_t nBlocks = bw * bh;
  // Quantised coefficients in zigzag order, with a mask of the nonzero ones per block.
  Buffer coefBuf(kSource), maskBuf(kSource), rowBuf(kSource);
  // A block takes 128 bytes of coefficients. The limit of 2^34 bytes is tested first, in 64 bits,
  // before the products are passed to Allocate.
  if (static_cast<V_UINT64>(nBlocks) * 128 > (V_UINT64(1) << 34) || !coefBuf.Allocate(nBlocks * 64 * 2, __LINE__) ||
      !maskBuf.Allocate(nBlocks * 8, __LINE__) || !rowBuf.Allocate(bw * 8 * 8 * sizeof(float), __LINE__))
    return KRN_ERROR_NO_MEMORY;
  int16_t* coefs = coefBuf.As<int16_t>();
  uint64_t* masks = maskBuf.As<uint64_t>();
  float* band = rowBuf.As<float>();  // eight sample rows, edges replicated, level-shifted

  float m[8][8];
  for (int x = 0; x < 8; ++x)
    for (int u = 0; u < 8; ++u)
      m[x][u] = static_cast<float>((u == 0 ? std::sqrt(0.5) : 1.0) / 2.0 * std::cos((2 * x + 1) * u * M_PI / 16.0));
  // Separable forward DCT, each pass on sums and differences of mirrored samples:
  // F[even k] = sum_{n<4} M[n][k] (f[n] + f[7-n]), F[odd k] the same with differences.
  auto fdct8 = [&m](const float* in, size_t step, float* o, size_t ostep) {
    float sum[4], dif[4];
    for (int n = 0; n < 4; ++n) {
      sum[n] = in[n * step] + in[(7 - n) * step];
      dif[n] = in[n * step] - in[(7 - n) * step];
    }
    for (int k = 0; k < 8; ++k) {
      const float* h = (k & 1) ? dif : sum;
      o[k * ostep] = m[0][k] * h[0] + m[1][k] * h[1] + m[2][k] * h[2] + m[3][k] * h[3];
    }
  };
  uint8_t natural[64];  // natural index -> zigzag position
  for (int k = 0; k < 64; ++k) natural[kZigzag[k]] = static_cast<uint8_t>(k);

  uint32_t dcFreq[256] = {}, acFreq[256] = {};
  int32_t pred = 0;
  const size_t bandStride = bw * 8;
  for (size_t by = 0; by < bh; ++by) {
    for (int y = 0; y < 8; ++y) {
      uint32_t sy = static_cast<uint32_t>(by * 8 + y);
      // Lines below the image repeat the last one, as columns past the right edge repeat the last
      // sample, so partial blocks gain no artificial edge.
      if (sy >= H) sy = H - 1;
      float* row = band + y * bandStride;
      for (uint32_t x = 0; x < W; ++x) row[x] = static_cast<float>((SampleAt(src, 0, x, sy) >> lo) & mask) - 2048.0f;
      for (size_t x = W; x < bandStride; ++x) row[x] = row[W - 1];
    }
    for (size_t bx = 0; bx < bw; ++bx) {
      float tmp[64], F[64];
      // Rows first, then columns with a step of 8, leaving F in natural order to match quant and
      // reciprocal. A flat block of value 700 gives a DC of 8 * 700 = 5600 and other terms near
      // zero.
      for (int y = 0; y < 8; ++y) fdct8(band + y * bandStride + bx * 8, 1, tmp + 8 * y, 1);
      for (int u = 0; u < 8; ++u) fdct8(tmp + u, 8, F + u, 8);
      const size_t b = by * bw + bx;
      int16_t* out = coefs + b * 64;
      // Quantise (a loop the compiler vectorises), then reorder and mark the nonzero.
      int32_t r[64];
      for (int i = 0; i < 64; ++i) {
        float qv = F[i] * reciprocal[i];
        // Clamping keeps the result within int16_t. The cast truncates toward zero, so adding half
        // with the sign of qv rounds to nearest: -2.6 becomes -3.1 and then -3.
        qv = qv < -32767.0f ? -32767.0f : (qv > 32767.0f ? 32767.0f : qv);
        r[i] = static_cast<int32_t>(qv + (qv < 0 ? -0.5f : 0.5f));
      }
      for (int i = 0; i < 64; ++i) out[natural[i]] = static_cast<int16_t>(r[i]);
      uint64_t nz = 0;
      for (int k = 0; k < 64; ++k) nz |= static_cast<uint64_t>(out[k] != 0) << k;
      masks[b] = nz;
      // Statistics.
      const int32_t d = out[0] - pred;
      pred = out[0];
      ++dcFreq[Category(static_cast<uint32_t>(d < 0 ? -d : d))];
      int last = 0;
      // Bit 0, the DC term, is masked off. Taking the lowest set bit and clearing it visits the
      // nonzero AC terms in zigzag order without scanning the zeros.
      for (uint64_t ac = nz & ~uint64_t(1); ac; ac &= ac - 1) {
        const int k = __builtin_ctzll(ac);
        // With last = 0 and k = 20 the run is 19: one 0xF0 stands for 16 zeros and 3 remain, so a
        // coefficient of -5 (category 3) counts as symbol 0x33. The coding loop must split runs
        // identically, or it would need symbols without a code.
        int run = k - last - 1;
        for (; run > 15; run -= 16) ++acFreq[0xF0];
        const int32_t c = out[k];
        ++acFreq[run << 4 | Category(static_cast<uint32_t>(c < 0 ? -c : c))];
        last = k;
      }
      // End of block covers the trailing zeros, including a block with no AC terms; it is omitted
      // when position 63 itself is nonzero.
      if (last != 63) ++acFreq[0x00];
    }
  }
  uint8_t dcBits[17], dcVals[256], acBits[17], acVals[256];
  const int nDc = OptimiseTable(dcFreq, dcBits, dcVals);
  const int nAc = OptimiseTable(acFreq, acBits, acVals);
  HuffCode dc, ac;
  BuildEncodeTable(dcBits, dcVals, nDc, dc);
  BuildEncodeTable(acBits, acVals, nAc, ac);

  PutMarker(sink, kSOI);
  // Low qualities push steps above 255, which need 16-bit entries: at q = 10 the entry 121 becomes
  // 605. The segment length and the precision nibble must agree with the entry size.
  bool wide = false;
  for (uint16_t v : quant) wide |= v > 255;
  PutMarker(sink, kDQT);
  sink.Put16(wide ? 2 + 1 + 128 : 2 + 1 + 64);
  sink.Put(wide ? 0x10 : 0x00);
  // quant is in natural order, but the segment lists its entries in zigzag order.
  for (int k = 0; k < 64; ++k) {
    if (wide)
      sink.Put16(quant[kZigzag[k]]);
    else
      sink.Put(static_cast<uint8_t>(quant[kZigzag[k]]));
  }
  PutMarker(sink, 0xC1);
  sink.Put16(11);
  sink.Put(12);
  sink.Put16(H);
  sink.Put16(W);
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
  // A symbol and its additional bits in one write (at most 16 + 15 bits).
  auto put = [&](const HuffCode& t, int sym, int32_t v, int s) {
    // Same mapping of negative values as in the lossless coder: -5 with s = 3 becomes -5 + 7 = 2,
    // written as 010. For s = 0 nothing follows the code.
    const uint32_t extra = s ? static_cast<uint32_t>(v < 0 ? v + (1 << s) - 1 : v) & ((1u << s) - 1) : 0;
    w.Put(static_cast<uint32_t>(t.code[sym]) << s | extra, t.len[sym] + s);
  };
  // Restarting from 0, as the first pass did, reproduces the DC differences that were counted.
  pred = 0;
  for (size_t b = 0; b < nBlocks; ++b) {
    const int16_t* blk = coefs + b * 64;
    const int32_t d = blk[0] - pred;
    pred = blk[0];
    const int s = Category(static_cast<uint32_t>(d < 0 ? -d : d));
    put(dc, s, d, s);
    int last = 0;
    for (uint64_t acm = masks[b] & ~uint64_t(1); acm; acm &= acm - 1) {
      const int k = __builtin_ctzll(acm);
      int run = k - last - 1;
      for (; run > 15; run -= 16) w.Put(ac.code[0xF0], ac.len[0xF0]);
      const int32_t c = blk[k];
      const int sz = Category(static_cast<uint32_t>(c < 0 ? -c : c));
      put(ac, run << 4 | sz, c, sz);
      last = k;
    }
    if (last != 63) w.Put(ac.code[0x00], ac.len[0x00]);
  }
  w.Flush();
  PutMarker(sink, kEOI);
  return KRN_SUCCESS;
}

}  // namespace vkjpeg
