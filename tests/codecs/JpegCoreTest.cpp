// Pieces of our T.81 code on their own: Huffman tables (K.2 optimisation, F.2.2.3
// decoding), the bit reader's handling of stuffing and markers, and the quality scale.
#include "codecs/jpeg/JpegInternal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <cmath>
#include <random>
#include <vector>

using namespace vkjpeg;

namespace {

// bits[l] is the number of codes of length l from 1 to 16, and vals lists the symbols from the
// shortest code to the longest, the form in which a JPEG stream carries a table.
struct Table {
  uint8_t bits[17] = {};
  uint8_t vals[256] = {};
  int n = 0;
};

Table Optimise(const std::vector<uint32_t>& f) {
  uint32_t freq[256] = {};
  // Shorter lists leave the remaining symbols at frequency 0, which means unused.
  for (size_t i = 0; i < f.size() && i < 256; ++i) freq[i] = f[i];
  Table t;
  t.n = OptimiseTable(freq, t.bits, t.vals);
  return t;
}

std::vector<std::vector<uint32_t>> FrequencyTables() {
  std::vector<std::vector<uint32_t>> out;
  out.push_back({5});                    // one symbol
  out.push_back({0, 0, 0, 9, 0, 1});     // two
  out.push_back(std::vector<uint32_t>(256, 1));
  // Thirty symbols have a nonzero count. Such frequencies make each merge add one level, so a
  // plain Huffman tree would be 29 deep and the limit of 16 has to act.
  std::vector<uint32_t> fib(40, 0);      // Fibonacci frequencies: unlimited depth far above 16
  uint32_t a = 1, b = 1;
  for (size_t i = 0; i < 30; ++i) {
    fib[i] = a;
    const uint32_t c = a + b;
    a = b;
    b = c;
  }
  out.push_back(fib);
  std::mt19937 rng(5);
  for (int k = 0; k < 20; ++k) {
    std::vector<uint32_t> r(256);
    // About a quarter of the symbols are unused, and the varying modulus spreads the rest from a
    // few counts to millions, which gives uneven code lengths.
    for (uint32_t& v : r) v = (rng() % 4 == 0) ? 0 : (rng() % (1u << (rng() % 24)));
    out.push_back(r);
  }
  return out;
}

TEST(JpegHuffman, OptimisedTablesAreValidAndLimitedTo16Bits) {
  for (const std::vector<uint32_t>& f : FrequencyTables()) {
    const Table t = Optimise(f);
    int used = 0;
    for (uint32_t v : f) used += v > 0;
    EXPECT_EQ(t.n, used);
    int total = 0;
    uint64_t kraft = 0;  // in units of 2^-16
    for (int l = 1; l <= 16; ++l) {
      total += t.bits[l];
      // A code of length l uses 2^(16 - l) of the 65536 possible 16-bit patterns, so a single
      // 1-bit code takes 32768.
      kraft += uint64_t(t.bits[l]) << (16 - l);
    }
    EXPECT_EQ(total, t.n);
    // Strictly less, because a full sum would mean that the code of all ones had been given to a
    // symbol, which JPEG forbids.
    EXPECT_LT(kraft, uint64_t(1) << 16) << "the all-ones code must stay free";
    // Every used symbol once, no unused one.
    std::vector<int> seen(256, 0);
    for (int i = 0; i < t.n; ++i) ++seen[t.vals[i]];
    for (int s = 0; s < 256; ++s) EXPECT_EQ(seen[s], f.size() > size_t(s) && f[s] > 0 ? 1 : 0) << s;
    // Close to the entropy: a Huffman code averages less than H + 1 bits a symbol.
    HuffCode code;
    BuildEncodeTable(t.bits, t.vals, t.n, code);
    double total_f = 0, cost = 0, h = 0;
    for (size_t x = 0; x < f.size(); ++x) total_f += f[x];
    for (size_t x = 0; x < f.size(); ++x) {
      if (!f[x]) continue;
      EXPECT_GT(code.len[x], 0) << x;
      cost += double(f[x]) * code.len[x];
      // h is the entropy of the whole input in bits, not per symbol, so it compares directly with
      // cost.
      h -= double(f[x]) * std::log2(double(f[x]) / total_f);
    }
    // The extra 2 % pays for the length limit and the reserved code. For the single symbol of
    // count 5, cost is 5, h is 0 and the bound 5.1.
    EXPECT_LE(cost, h + 1.02 * total_f);
    HuffTable dec;
    std::memcpy(dec.bits, t.bits, sizeof t.bits);
    std::memcpy(dec.vals, t.vals, sizeof t.vals);
    dec.nVals = t.n;
    // The decoder has to accept the same counts and symbols that the optimiser produced.
    EXPECT_TRUE(BuildDecodeTable(dec));
  }
}

TEST(JpegHuffman, DecodeTableRefusesOversubscribedCodes) {
  struct Case {
    std::vector<int> bits;  // counts for lengths 1, 2, …
    bool ok;
  };
  // A set is refused when a length needs more codes than the shorter ones leave. After one 1-bit
  // code only 10 and 11 remain, so {1, 3} fails; four 2-bit codes leave nothing for a third
  // length. Filling the space completely is accepted.
  const std::vector<Case> cases = {
      {{2}, true},        // 0, 1: complete
      {{3}, false},       // three codes of length 1
      {{1, 2}, true},     // 0, 10, 11
      {{1, 3}, false},
      {{0, 4, 1}, false},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}, true},
  };
  for (const Case& c : cases) {
    HuffTable t;
    int n = 0;
    for (size_t l = 0; l < c.bits.size(); ++l) {
      // The case lists start at length 1, while index 0 of the table stands for no length.
      t.bits[l + 1] = static_cast<uint8_t>(c.bits[l]);
      n += c.bits[l];
    }
    for (int i = 0; i < n && i < 256; ++i) t.vals[i] = static_cast<uint8_t>(i);
    t.nVals = n;
    EXPECT_EQ(BuildDecodeTable(t), c.ok) << c.bits.size();
  }
}

// Symbols written with a table of long and short codes read back, through the
// look-ahead and the slow path alike.
TEST(JpegHuffman, EncodeDecodeRoundTrip) {
  std::vector<uint32_t> fib(30, 0);
  uint32_t a = 1, b = 1;
  for (size_t i = 0; i < 30; ++i) {
    fib[i] = a;
    const uint32_t c = a + b;
    a = b;
    b = c;
  }
  const Table t = Optimise(fib);
  HuffCode code;
  BuildEncodeTable(t.bits, t.vals, t.n, code);
  HuffTable dec;
  std::memcpy(dec.bits, t.bits, sizeof t.bits);
  std::memcpy(dec.vals, t.vals, sizeof t.vals);
  dec.nVals = t.n;
  ASSERT_TRUE(BuildDecodeTable(dec));
  // Makes sure that the longest codes exist, since the slow path would otherwise go untested.
  EXPECT_EQ(*std::max_element(code.len, code.len + 30), 16);

  std::mt19937 rng(3);
  std::vector<int> symbols(5000);
  // Symbols are drawn evenly and not by their frequencies, so the rare ones with long codes turn
  // up as often as the short ones.
  for (int& s : symbols) s = static_cast<int>(rng() % 30);
  // At most 16 code bits and 11 extra bits for 5000 symbols are 16875 bytes, and stuffing can at
  // worst double that, so 65536 are enough.
  std::vector<uint8_t> out(1 << 16);
  vkcodec::Sink sink(out.data(), out.size());
  BitWriter w(sink);
  for (int s : symbols) {
    w.Put(code.code[s], code.len[s]);
    // Symbol 5 adds the low five bits of the pattern, 26, and symbols 0, 12 and 24 add none.
    w.Put(0x5A5A & ((1u << (s % 12)) - 1), s % 12);  // extra bits, as after a category
  }
  w.Flush();
  ASSERT_TRUE(sink.Fits());
  BitReader br(out.data(), out.data() + sink.Size());
  for (int s : symbols) {
    // One check for each symbol has to cover its code and the extra bits after it, up to 27 bits,
    // as Get is called without another fill.
    if (br.NeedsFill()) br.Fill();
    ASSERT_EQ(DecodeSymbol(br, dec), s);
    if (s % 12) {
      ASSERT_EQ(br.Get(s % 12), 0x5A5Au & ((1u << (s % 12)) - 1));
    }
  }
  EXPECT_FALSE(br.Overrun());
}

TEST(JpegBitReader, StuffingAndMarkers) {
  // FF 00 is one FF byte; FF D0 is a marker, after which zero bits are padding.
  const uint8_t data[] = {0xFF, 0x00, 0x81, 0xFF, 0xD0, 0x77};
  BitReader br(data, data + sizeof data);
  br.Fill();
  EXPECT_EQ(br.Get(8), 0xFFu);
  EXPECT_EQ(br.Get(8), 0x81u);
  EXPECT_FALSE(br.Overrun());
  // The position is that of the marker's FF, so a caller can go on to parse the marker from there.
  EXPECT_EQ(br.Position(), data + 3) << "stopped at the marker";
  EXPECT_EQ(br.Get(8), 0u);
  // Filling ahead with zeros is not an overrun; only taking such a bit is, which is why the check
  // before this Get was still false.
  EXPECT_TRUE(br.Overrun()) << "bits past the marker were taken";

  const uint8_t cut[] = {0x12, 0xFF};  // a lone FF at the end
  BitReader b2(cut, cut + sizeof cut);
  b2.Fill();
  EXPECT_EQ(b2.Get(8), 0x12u);
  EXPECT_FALSE(b2.Overrun());
  b2.Get(1);
  EXPECT_TRUE(b2.Overrun());
}

TEST(JpegQuality, FactorScale) {
  EXPECT_EQ(QualityFromFactor(2), 100);
  EXPECT_EQ(QualityFromFactor(1), 100);
  EXPECT_EQ(QualityFromFactor(20), 93);
  EXPECT_EQ(QualityFromFactor(100), 62);
  EXPECT_EQ(QualityFromFactor(255), 1);
  // A larger factor means stronger compression, so the quality may stay level or fall from one
  // factor to the next but may not rise.
  for (int f = 2; f < 255; ++f) EXPECT_GE(QualityFromFactor(f), QualityFromFactor(f + 1)) << f;

  uint16_t t[64];
  // Quality 50 is the neutral point of the scale and returns the example luminance table of T.81
  // itself, with 16 first and 99 last.
  ScaledLuminanceTable(50, t);
  EXPECT_EQ(t[0], 16);
  EXPECT_EQ(t[63], 99);
  // The table is in row order: the second zigzag coefficient is the one right of DC, with 11,
  // while the one below DC has 12.
  EXPECT_EQ(t[kZigzag[1]], 11);
  ScaledLuminanceTable(100, t);
  // The scale reaches 0 % at quality 100, and a divisor of 0 is not allowed, so each entry is
  // raised to 1.
  for (uint16_t v : t) EXPECT_EQ(v, 1);
  ScaledLuminanceTable(1, t);
  EXPECT_EQ(t[0], 800);  // 16 × 5000 / 100
  ScaledLuminanceTable(75, t);
  // Above 50 the scale is 200 - 2 x quality percent, here 50 %, which halves 16.
  EXPECT_EQ(t[0], 8);
}

}  // namespace

// ---------------------------------------------------------------- restart intervals
namespace {

// Declared by hand, so it must agree with the definition. C linkage makes it the same function
// even inside this unnamed namespace.
extern "C" int fltLoadBuffer(const void*, V_UINT32, void*, V_INT32, V_INT32, V_INT32, V_INT32, V_INT32, V_INT32);

// A lossless stream with predictor 1 and a restart interval, written here from T.81
// H.1.2.1: each interval starts like the scan, its first sample predicted by
// 2^(P - 1) and the rest of its first line by Ra; later lines start with Rb.
std::vector<uint8_t> LosslessWithRestarts(const std::vector<std::vector<uint16_t>>& planes, uint32_t w, uint32_t h,
                                          int precision, uint32_t ri) {
  const int nc = static_cast<int>(planes.size());
  // A difference before coding: its category, which gets the Huffman code, and the plain bits that
  // follow. All are collected first because the optimal table needs the complete counts.
  struct Sym {
    int ssss;
    uint32_t bits;
  };
  std::vector<Sym> syms;
  uint32_t freq[256] = {};
  // x0 and y0 are where the current interval began, and inInterval counts its pixels. An interval
  // of 0 disables restarts.
  uint32_t x0 = 0, y0 = 0, inInterval = 0;
  std::vector<size_t> restartsBefore;  // index into syms where a restart comes first
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      if (ri && inInterval == ri) {
        restartsBefore.push_back(syms.size());
        x0 = x, y0 = y, inInterval = 0;
      }
      ++inInterval;
      for (int c = 0; c < nc; ++c) {
        const std::vector<uint16_t>& p = planes[static_cast<size_t>(c)];
        int32_t px;
        // The interval start is tested first. If y equals y0 and x is 0, the interval starts
        // there, so the left neighbour below is read only for x of at least 1.
        if (y == y0 && x == x0)
          px = 1 << (precision - 1);
        else if (y == y0 || x > 0)
          px = p[y * w + x - 1];
        else
          px = p[(y - 1) * w];
        // Differences are taken modulo 65536 and moved to -32767 to 32768. From 65535 to 0 the
        // step is therefore 1, not -65535.
        int32_t d = static_cast<int32_t>(static_cast<uint32_t>(p[y * w + x] - px) & 0xFFFF);
        if (d > 32768) d -= 65536;
        const uint32_t a = static_cast<uint32_t>(d < 0 ? -d : d);
        // Only 32768 reaches category 16, which has no extra bits. A first 16-bit sample of 0
        // against the prediction 32768 produces it.
        const int s = a >= 32768 ? 16 : Category(a);
        // Negative values are stored offset by 2^s - 1, so in category 2 the values -3, -2, 2 and
        // 3 become 0, 1, 2 and 3.
        const uint32_t bits = (s == 0 || s == 16) ? 0 : static_cast<uint32_t>(d < 0 ? d + (1 << s) - 1 : d) & ((1u << s) - 1);
        syms.push_back({s, bits});
        ++freq[s];
      }
    }
  uint8_t bits[17], vals[256];
  const int n = OptimiseTable(freq, bits, vals);
  HuffCode code;
  BuildEncodeTable(bits, vals, n, code);
  std::vector<uint8_t> out(1 << 22);
  vkcodec::Sink sink(out.data(), out.size());
  auto marker = [&](uint8_t m) {
    sink.Put(0xFF);
    sink.Put(m);
  };
  marker(0xD8);
  // SOF3, the frame type for lossless Huffman coding.
  marker(0xC3);
  sink.Put16(static_cast<uint32_t>(8 + 3 * nc));
  sink.Put(static_cast<uint8_t>(precision));
  sink.Put16(h);
  sink.Put16(w);
  sink.Put(static_cast<uint8_t>(nc));
  for (int c = 0; c < nc; ++c) {
    sink.Put(static_cast<uint8_t>(c + 1));
    sink.Put(0x11);
    sink.Put(0);
  }
  marker(0xC4);
  // Two bytes of length, one for class and identifier, sixteen counts, then the n symbols. All
  // components share this one table.
  sink.Put16(static_cast<uint32_t>(19 + n));
  sink.Put(0);
  for (int l = 1; l <= 16; ++l) sink.Put(bits[l]);
  sink.Write(vals, static_cast<size_t>(n));
  marker(0xDD);
  sink.Put16(4);
  sink.Put16(ri);
  marker(0xDA);
  sink.Put16(static_cast<uint32_t>(6 + 2 * nc));
  sink.Put(static_cast<uint8_t>(nc));
  for (int c = 0; c < nc; ++c) {
    sink.Put(static_cast<uint8_t>(c + 1));
    sink.Put(0);
  }
  // In a lossless scan this byte, the spectral start elsewhere, selects the predictor.
  sink.Put(1);
  sink.Put(0);
  sink.Put(0);
  auto bw = std::make_unique<BitWriter>(sink);
  size_t next = 0;
  int rst = 0;
  for (size_t i = 0; i < syms.size(); ++i) {
    if (next < restartsBefore.size() && restartsBefore[next] == i) {
      // The open byte has to be completed before the marker, and the new writer below begins the
      // next interval with no bits left over.
      bw->Flush();
      marker(static_cast<uint8_t>(0xD0 + rst));
      // Restart numbers run from 0 to 7 and begin again, so D7 is followed by D0.
      rst = (rst + 1) & 7;
      bw = std::make_unique<BitWriter>(sink);
      ++next;
    }
    const Sym& s = syms[i];
    const int extra = (s.ssss == 0 || s.ssss == 16) ? 0 : s.ssss;
    // Code and extra bits go out in one call of at most 31 bits, 16 for the code and 15 for the
    // value.
    bw->Put(static_cast<uint32_t>(code.code[s.ssss]) << extra | s.bits, code.len[s.ssss] + extra);
  }
  bw->Flush();
  marker(0xD9);
  out.resize(sink.Size());
  return out;
}

TEST(JpegLossless, RestartIntervals) {
  const uint32_t w = 23, h = 9;
  std::mt19937 rng(8);
  std::vector<std::vector<uint16_t>> planes(3, std::vector<uint16_t>(w * h));
  // The fixed 0 and 65535 next to each other exercise the wrap of differences, and the random
  // samples give the other categories.
  for (auto& p : planes)
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint16_t>(i % 5 == 0 ? 0 : (i % 5 == 1 ? 65535 : rng()));
  // With rows of 23 pixels these intervals are one pixel, part of a row, one row, two rows, and
  // more than four rows.
  for (uint32_t ri : {1u, 7u, 23u, 46u, 100u}) {
    for (int nc : {1, 3}) {
      SCOPED_TRACE("Ri " + std::to_string(ri) + ", components " + std::to_string(nc));
      std::vector<std::vector<uint16_t>> use(planes.begin(), planes.begin() + nc);
      if (nc == 3)
        for (auto& p : use)
          for (uint16_t& v : p) v &= 0xFF;  // colour comes out 8 bits a sample
      const std::vector<uint8_t> s = LosslessWithRestarts(use, w, h, nc == 3 ? 8 : 16, ri);
      const int bits = nc == 3 ? 24 : 16;
      // Rows are padded to four bytes: 23 pixels take 48 bytes at 16 bits and 72 at 24.
      const size_t stride = (size_t(w) * bits + 31) / 32 * 4;
      std::vector<uint8_t> out(stride * h, 0);
      ASSERT_EQ(fltLoadBuffer(s.data(), static_cast<V_UINT32>(s.size()), out.data(), 0, w, h, bits, 0, 0), KRN_SUCCESS);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          if (nc == 1) {
            ASSERT_EQ(out[y * stride + 2 * x] | out[y * stride + 2 * x + 1] << 8, use[0][y * w + x]) << x << "," << y;
          } else {
            // Components come out in BGR order, so component 0 is the third byte of its pixel.
            for (int c = 0; c < 3; ++c) ASSERT_EQ(out[y * stride + 3 * x + (2 - c)], use[static_cast<size_t>(c)][y * w + x]);
          }
        }
      // A wrong restart number is refused.
      std::vector<uint8_t> bad = s;
      // An FF inside coded data is followed by a stuffed 00, so FF D1 can only be the second
      // restart marker. Changing it to D3 breaks the sequence after D0.
      for (size_t i = 2; i + 1 < bad.size(); ++i)
        if (bad[i] == 0xFF && bad[i + 1] == 0xD1) {
          bad[i + 1] = 0xD3;
          break;
        }
      // A stream with fewer than two restarts would have nothing to change and is passed over.
      if (bad != s) {
        EXPECT_EQ(fltLoadBuffer(bad.data(), static_cast<V_UINT32>(bad.size()), out.data(), 0, w, h, bits, 0, 0),
                  KRN_ERROR_FILE_FORMAT);
      }
    }
  }
}

}  // namespace
