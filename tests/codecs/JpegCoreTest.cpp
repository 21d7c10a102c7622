// Pieces of our T.81 code on their own: Huffman tables (K.2 optimisation, F.2.2.3
// decoding), the bit reader's handling of stuffing and markers, and the quality scale.
#include "codecs/jpeg/JpegInternal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace vkjpeg;

namespace {

struct Table {
  uint8_t bits[17] = {};
  uint8_t vals[256] = {};
  int n = 0;
};

Table Optimise(const std::vector<uint32_t>& f) {
  uint32_t freq[256] = {};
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
      kraft += uint64_t(t.bits[l]) << (16 - l);
    }
    EXPECT_EQ(total, t.n);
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
      h -= double(f[x]) * std::log2(double(f[x]) / total_f);
    }
    EXPECT_LE(cost, h + 1.02 * total_f);
    HuffTable dec;
    std::memcpy(dec.bits, t.bits, sizeof t.bits);
    std::memcpy(dec.vals, t.vals, sizeof t.vals);
    dec.nVals = t.n;
    EXPECT_TRUE(BuildDecodeTable(dec));
  }
}

TEST(JpegHuffman, DecodeTableRefusesOversubscribedCodes) {
  struct Case {
    std::vector<int> bits;  // counts for lengths 1, 2, …
    bool ok;
  };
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
  EXPECT_EQ(*std::max_element(code.len, code.len + 30), 16);

  std::mt19937 rng(3);
  std::vector<int> symbols(5000);
  for (int& s : symbols) s = static_cast<int>(rng() % 30);
  std::vector<uint8_t> out(1 << 16);
  vkcodec::Sink sink(out.data(), out.size());
  BitWriter w(sink);
  for (int s : symbols) {
    w.Put(code.code[s], code.len[s]);
    w.Put(0x5A5A & ((1u << (s % 12)) - 1), s % 12);  // extra bits, as after a category
  }
  w.Flush();
  ASSERT_TRUE(sink.Fits());
  BitReader br(out.data(), out.data() + sink.Size());
  for (int s : symbols) {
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
  EXPECT_EQ(br.Position(), data + 3) << "stopped at the marker";
  EXPECT_EQ(br.Get(8), 0u);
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
  for (int f = 2; f < 255; ++f) EXPECT_GE(QualityFromFactor(f), QualityFromFactor(f + 1)) << f;

  uint16_t t[64];
  ScaledLuminanceTable(50, t);
  EXPECT_EQ(t[0], 16);
  EXPECT_EQ(t[63], 99);
  EXPECT_EQ(t[kZigzag[1]], 11);
  ScaledLuminanceTable(100, t);
  for (uint16_t v : t) EXPECT_EQ(v, 1);
  ScaledLuminanceTable(1, t);
  EXPECT_EQ(t[0], 800);  // 16 × 5000 / 100
  ScaledLuminanceTable(75, t);
  EXPECT_EQ(t[0], 8);
}

}  // namespace
