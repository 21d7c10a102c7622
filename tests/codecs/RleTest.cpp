// RLE frames (PS3.5 Annex G): hand-built items against the decoder, run boundaries of
// the encoder, and round trips over layouts.
#include "codecs/CodecTestSupport.hpp"

#include "DSImageRle.h"

#include <random>

using vkd::RleDecodeFrame;
using vkd::RleEncodeFrame;
using vkd::RleFrameSize;
using vkd::RleLayout;

namespace {

using Bytes = std::vector<uint8_t>;

// Lowest byte first: 400 is 0x190 and is stored as 90 01 00 00. The four bytes from at on must
// already exist in b.
void PutLE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An item from segments; count and offsets may be overridden to make broken headers.
Bytes Item(const std::vector<Bytes>& segments, int count = -1, std::vector<uint32_t> offsets = {}) {
  // The header is 64 bytes: the segment count in the first four, then room for 15 offsets. Offsets
  // count from the start of the item, so three segments of 3 bytes get 64, 67 and 70.
  Bytes out(64, 0);
  uint32_t at = 64;
  std::vector<uint32_t> natural;
  for (const Bytes& s : segments) {
    natural.push_back(at);
    at += static_cast<uint32_t>(s.size());
  }
  // Overriding offsets changes only the header; the segment bytes stay where they are. An empty
  // list means no override.
  if (offsets.empty()) offsets = natural;
  // Any count from 0 up is an override, so that a header with 0 segments can be built; only a
  // negative one means the real number.
  PutLE32(out, 0, count >= 0 ? static_cast<uint32_t>(count) : static_cast<uint32_t>(segments.size()));
  // The 16th offset would start at byte 64, behind the header, so the loop stops at 15.
  for (size_t k = 0; k < offsets.size() && k < 15; ++k) PutLE32(out, 4 + 4 * k, offsets[k]);
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  return out;
}

RleLayout Layout(uint32_t w, uint32_t h, uint32_t samples = 1, uint32_t bytes = 1, uint32_t planar = 0) {
  RleLayout l;
  l.nWidth = w;
  l.nHeight = h;
  l.nSamples = samples;
  l.nBytesPerSample = bytes;
  l.nPlanar = planar;
  return l;
}

// frame is compared only when success is expected, which is why the failing cases leave it empty.
struct DecodeCase {
  const char* name;
  RleLayout layout;
  Bytes item;
  int expected;
  Bytes frame;  // expected output when the result is success
};

class RleDecode : public vkcodectest::CodecTest {};

TEST_F(RleDecode, HandBuiltItems) {
  const RleLayout gray8 = Layout(4, 2);  // 8 pixels
  const RleLayout rgb = Layout(2, 1, 3);
  // A header byte n up to 127 announces n + 1 literal bytes, so 0x07 covers all 8 pixels.
  const Bytes lit8 = {0x07, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes plain = {1, 2, 3, 4, 5, 6, 7, 8};
  // A header byte n above 128 repeats the next byte 257 - n times. 0xFB gives six 9s, and of the
  // three literals after it only two still fit into 8 pixels. 0x81 asks for 128 copies and is cut
  // to 8. Too much data is thus accepted and cut, while too little is an error: 0x06 yields only 7
  // of 8 bytes, and a final 0xFF has no value to repeat.
  const std::vector<DecodeCase> cases = {
      {"literal", gray8, Item({lit8}), KRN_SUCCESS, plain},
      {"run then literal cut at the end", gray8, Item({{0xFB, 9, 0x02, 1, 2, 3}}), KRN_SUCCESS, {9, 9, 9, 9, 9, 9, 1, 2}},
      {"segment count 0", gray8, Item({lit8}, 0), KRN_ERROR_FILE_FORMAT, {}},
      {"segment count 16", gray8, Item({lit8}, 16), KRN_ERROR_FILE_FORMAT, {}},
      {"count differs from samples x bytes", gray8, Item({lit8, lit8}), KRN_ERROR_FILE_FORMAT, {}},
      {"offsets decrease", rgb, Item({{0x01, 1, 2}, {0x01, 3, 4}, {0x01, 5, 6}}, -1, {64, 70, 67}),
       KRN_ERROR_FILE_FORMAT, {}},
      {"offset past the end", rgb, Item({{0x01, 1, 2}, {0x01, 3, 4}, {0x01, 5, 6}}, -1, {64, 67, 400}),
       KRN_ERROR_FILE_FORMAT, {}},
      {"equal offsets leave a segment empty", rgb, Item({{0x01, 1, 2}, {0x01, 3, 4}, {0x01, 5, 6}}, -1, {64, 64, 67}),
       KRN_ERROR_FILE_FORMAT, {}},
      {"offset inside the header", gray8, Item({lit8}, -1, {60}), KRN_ERROR_FILE_FORMAT, {}},
      {"literal overruns its segment", rgb, Item({{0x03, 1, 2}, {0x01, 3, 4}, {0x01, 5, 6}}), KRN_ERROR_FILE_FORMAT, {}},
      {"run longer than the output is cut", gray8, Item({{0x81, 7}}), KRN_SUCCESS, {7, 7, 7, 7, 7, 7, 7, 7}},
      {"header byte 128 is skipped", gray8, Item({{0x80, 0x80, 0x07, 1, 2, 3, 4, 5, 6, 7, 8}}), KRN_SUCCESS, plain},
      {"short segment", gray8, Item({{0x06, 1, 2, 3, 4, 5, 6, 7}}), KRN_ERROR_FILE_FORMAT, {}},
      {"padded last segment", gray8, Item({{0x07, 1, 2, 3, 4, 5, 6, 7, 8, 0x00}}), KRN_SUCCESS, plain},
      {"run without its value", gray8, Item({{0x06, 1, 2, 3, 4, 5, 6, 7, 0xFF}}), KRN_ERROR_FILE_FORMAT, {}},
      {"item shorter than its header", gray8, Bytes(40, 0), KRN_ERROR_FILE_FORMAT, {}},
      // 16 bits: segment 0 holds the most significant bytes.
      {"16-bit, high bytes first", Layout(2, 1, 1, 2), Item({{0x01, 0x12, 0xAB}, {0x01, 0x34, 0xCD}}), KRN_SUCCESS,
       {0x34, 0x12, 0xCD, 0xAB}},
      // Planar 1 with 3 × 5 bytes per row: plane s starts at s × W × H.
      {"planar 1, odd row bytes", Layout(5, 1, 3, 1, 1),
       Item({{0x04, 1, 2, 3, 4, 5}, {0x04, 11, 12, 13, 14, 15}, {0x04, 21, 22, 23, 24, 25}}), KRN_SUCCESS,
       {1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 21, 22, 23, 24, 25}},
      {"planar 0 interleaves", Layout(2, 1, 3), Item({{0x01, 1, 2}, {0x01, 3, 4}, {0x01, 5, 6}}), KRN_SUCCESS,
       {1, 3, 5, 2, 4, 6}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = RleFrameSize(c.layout);
    ASSERT_GT(size, 0u);
    // The 16 extra bytes are not part of the size given to the decoder. They must keep 0xEE in the
    // failing cases too, since a broken item must not cause a write past the frame.
    Bytes out(size + 16, 0xEE);
    const int r = RleDecodeFrame(c.item.data(), c.item.size(), c.layout, out.data(), size);
    EXPECT_EQ(r, c.expected);
    for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past the frame";
    if (c.expected == KRN_SUCCESS) {
      ASSERT_LE(c.frame.size(), size);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(size)), c.frame);
    }
  }
}

TEST_F(RleDecode, RefusesBadArguments) {
  // A valid item for one gray pixel, 0x00 being a literal of one byte, so in each call below the
  // changed argument is the reason for the refusal.
  const Bytes item = Item({{0x00, 1}});
  Bytes out(4);
  EXPECT_EQ(RleDecodeFrame(nullptr, item.size(), Layout(1, 1), out.data(), out.size()), KRN_ERROR_INV_PARAMETER);
  EXPECT_EQ(RleDecodeFrame(item.data(), item.size(), Layout(1, 1), nullptr, out.size()), KRN_ERROR_INV_PARAMETER);
  // Two pixels need two bytes but the stated size is 1. The real buffer has 4, so the check
  // concerns the size passed in.
  EXPECT_EQ(RleDecodeFrame(item.data(), item.size(), Layout(2, 1), out.data(), 1), KRN_ERROR_INV_PARAMETER);
  // In order: no width, no height, 2 samples, 3 bytes per sample, 4 samples of 4 bytes, which
  // would need 16 segments where the header has 15 offsets, and a planar value other than 0 or 1.
  const RleLayout bad[] = {Layout(0, 1), Layout(1, 0), Layout(1, 1, 2), Layout(1, 1, 1, 3), Layout(1, 1, 4, 4),
                           Layout(1, 1, 1, 1, 2)};
  for (const RleLayout& l : bad) {
    // A size of 0 is how RleFrameSize reports an unusable layout, so callers can test for it
    // before allocating.
    EXPECT_EQ(RleFrameSize(l), 0u);
    EXPECT_EQ(RleDecodeFrame(item.data(), item.size(), l, out.data(), out.size()), KRN_ERROR_INV_PARAMETER);
  }
}

// ---------------------------------------------------------------- encoding

Bytes EncodeOne(const Bytes& frame, const RleLayout& l) {
  // Encodes in two passes, first with a null output to learn the size and then into a buffer of
  // exactly that size. Every test that encodes through here also checks that both passes agree.
  size_t n = 0;
  // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile in
  // a function that returns one.
  EXPECT_EQ(RleEncodeFrame(frame.data(), l, nullptr, &n), KRN_SUCCESS);
  Bytes out(n);
  // Goes in as the capacity and comes back as the size used; n stays untouched for the comparison.
  size_t got = n;
  EXPECT_EQ(RleEncodeFrame(frame.data(), l, out.data(), &got), KRN_SUCCESS);
  EXPECT_EQ(got, n) << "size pass and write pass differ";
  return out;
}

// A segment ends where the next begins, and the last one at the end of the item. Padding after the
// last segment would therefore show up in the result; RunBoundaries expects none, even for the 127
// bytes of "alternating 126".
Bytes SegmentOf(const Bytes& item, int k) {
  // The top byte is widened to unsigned first; as a plain int, a value of 128 or more shifted by
  // 24 would reach the sign bit.
  uint32_t n = item[0] | item[1] << 8 | item[2] << 16 | uint32_t(item[3]) << 24;
  auto off = [&](uint32_t i) {
    const size_t a = 4 + 4 * i;
    return item[a] | item[a + 1] << 8 | item[a + 2] << 16 | uint32_t(item[a + 3]) << 24;
  };
  const uint32_t b = off(static_cast<uint32_t>(k));
  const uint32_t e = static_cast<uint32_t>(k) + 1 < n ? off(static_cast<uint32_t>(k) + 1) : static_cast<uint32_t>(item.size());
  return Bytes(item.begin() + b, item.begin() + e);
}

Bytes Repeat(uint8_t v, size_t n) { return Bytes(n, v); }
// No two neighbours are equal, so no run can form and the encoder has to use literals throughout.
Bytes Alternating(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 2 ? 0x55 : 0xAA);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The header is the length minus 1: {1, 2, 3} becomes 02 01 02 03. The input must have 1 to 128
// bytes, as an empty one would wrap to header 255, which means a run.
Bytes Literal(const Bytes& b) { return Cat({{static_cast<uint8_t>(b.size() - 1)}, b}); }
// The inverse of the decoder's 257 - n: 2 copies give header 255, 6 give 251 and 127 give 130.
// Valid for n from 2 to 128.
Bytes ReplicateRun(uint8_t v, size_t n) { return {static_cast<uint8_t>(257 - n), v}; }

// segment is the exact output expected, so the cases fix how the encoder splits its input and not
// merely that the result decodes.
struct EncodeCase {
  const char* name;
  Bytes row;
  Bytes segment;
};

class RleEncode : public vkcodectest::CodecTest {};

TEST_F(RleEncode, RunBoundaries) {
  const Bytes alt126 = Alternating(126), alt127 = Alternating(127), alt128 = Alternating(128), alt129 = Alternating(129);
  // The expected splits show the encoder's own limits, both below the 128 the format allows: a run
  // stops at 127 bytes and a literal at 126. So 130 equal bytes become 127 + 3, 128 become a run
  // of 127 and a one-byte literal, and 127 alternating bytes become 126 + 1. In 1 2 3 3 3 4 5 the
  // literal takes the first 3, which leaves a run of two: 02 01 02 03, FF 03, 01 04 05.
  const std::vector<EncodeCase> cases = {
      {"1 byte", Repeat(7, 1), Literal({7})},
      {"2 equal", Repeat(7, 2), ReplicateRun(7, 2)},
      {"127 equal", Repeat(7, 127), ReplicateRun(7, 127)},
      {"128 equal", Repeat(7, 128), Cat({ReplicateRun(7, 127), Literal({7})})},
      {"129 equal", Repeat(7, 129), Cat({ReplicateRun(7, 127), ReplicateRun(7, 2)})},
      {"130 equal: 127 and 3", Repeat(7, 130), Cat({ReplicateRun(7, 127), ReplicateRun(7, 3)})},
      {"alternating 126", alt126, Literal(alt126)},
      {"alternating 127", alt127, Cat({Literal(Bytes(alt127.begin(), alt127.begin() + 126)), Literal({alt127[126]})})},
      {"alternating 128", alt128, Cat({Literal(Bytes(alt128.begin(), alt128.begin() + 126)), Literal({alt128[126], alt128[127]})})},
      {"alternating 129", alt129,
       Cat({Literal(Bytes(alt129.begin(), alt129.begin() + 126)), Literal({alt129[126], alt129[127], alt129[128]})})},
      // A literal takes the first byte of an equal pair.
      {"3-byte repeat between literals", {1, 2, 3, 3, 3, 4, 5}, Cat({Literal({1, 2, 3}), ReplicateRun(3, 2), Literal({4, 5})})},
      {"pair at the end", {1, 2, 2}, Cat({Literal({1, 2}), Literal({2})})},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RleLayout l = Layout(static_cast<uint32_t>(c.row.size()), 1);
    const Bytes item = EncodeOne(c.row, l);
    EXPECT_EQ(SegmentOf(item, 0), c.segment);
    // The same row must also come back through the decoder, which ties the expected bytes to what
    // the decoder accepts.
    Bytes back(c.row.size());
    EXPECT_EQ(RleDecodeFrame(item.data(), item.size(), l, back.data(), back.size()), KRN_SUCCESS);
    EXPECT_EQ(back, c.row);
  }
}

TEST_F(RleEncode, RunsCrossRows) {
  // Two rows of 3 equal bytes make one run of 6.
  const Bytes item = EncodeOne(Repeat(9, 6), Layout(3, 2));
  // The segment is FB 09. An encoder that ended its runs at each row would give FE 09 twice.
  EXPECT_EQ(SegmentOf(item, 0), ReplicateRun(9, 6));
}

// Segment order for wider samples and more samples: most significant byte first,
// samples in order.
TEST_F(RleEncode, SegmentOrder) {
  struct Case {
    RleLayout layout;
    Bytes frame;
  };
  // Each frame is one row with interleaved samples, low byte first within a sample; the index
  // computed below relies on both.
  const std::vector<Case> cases = {
      {Layout(2, 1, 1, 2), {0x34, 0x12, 0x78, 0x56}},
      {Layout(1, 1, 1, 4), {0x44, 0x33, 0x22, 0x11}},
      {Layout(1, 1, 4, 1), {0x01, 0x02, 0x03, 0x04}},
      {Layout(1, 1, 3, 2), {0x11, 0xA1, 0x22, 0xA2, 0x33, 0xA3}},
  };
  for (const Case& c : cases) {
    const uint32_t bytes = c.layout.nBytesPerSample;
    const uint32_t n = c.layout.nSamples * bytes;
    SCOPED_TRACE(n);
    const Bytes item = EncodeOne(c.frame, c.layout);
    // The first byte is the low byte of the count, which is enough because a count never exceeds
    // 15.
    ASSERT_EQ(item[0], n);
    const size_t pixels = c.layout.nWidth;
    for (uint32_t k = 0; k < n; ++k) {
      // Segment k holds one byte position of one sample. With 3 samples of 2 bytes, k = 2 gives s
      // = 1 and b = 1, the byte 0xA2, and k = 3 gives s = 1 and b = 0, the byte 0x22.
      const uint32_t s = k / bytes, b = bytes - 1 - k % bytes;
      Bytes expected;
      for (size_t p = 0; p < pixels; ++p) expected.push_back(c.frame[(p * c.layout.nSamples + s) * bytes + b]);
      const Bytes seg = SegmentOf(item, static_cast<int>(k));
      Bytes decoded(pixels);
      // Each segment is wrapped into an item of its own and decoded as 8-bit gray. The check then
      // does not depend on how the decoder orders segments, so the same mistake on both sides
      // cannot cancel out.
      ASSERT_EQ(RleDecodeFrame(Item({seg}).data(), 64 + seg.size(), Layout(static_cast<uint32_t>(pixels), 1),
                               decoded.data(), decoded.size()),
                KRN_SUCCESS);
      EXPECT_EQ(decoded, expected) << "segment " << k;
    }
  }
}

TEST_F(RleEncode, RoundTripsEveryLayout) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (uint32_t samples : {1u, 3u, 4u})
    for (uint32_t bytes : {1u, 2u, 4u})
      for (uint32_t planar : {0u, 1u})
        for (uint32_t w : {1u, 7u, 9u, 17u, 513u})
          for (uint32_t h : {1u, 3u}) {
            // Drops only 4 samples of 4 bytes: 16 segments do not fit the 15 offsets of the
            // header.
            if (samples * bytes > 15) continue;
            const RleLayout l = Layout(w, h, samples, bytes, planar);
            const size_t size = RleFrameSize(l);
            for (int kind = 0; kind < 2; ++kind) {
              Bytes frame(size);
              // Random bytes lead mostly to literals, while i / 50 stays constant for 50 bytes at
              // a time and leads to runs.
              for (size_t i = 0; i < size; ++i) frame[i] = kind == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 50);
              const Bytes item = EncodeOne(frame, l);
              // The spare bytes lie outside the size passed to the decoder; the first of them is
              // checked below for a write past the frame.
              Bytes back(size + 8, 0xEE);
              ASSERT_EQ(RleDecodeFrame(item.data(), item.size(), l, back.data(), size), KRN_SUCCESS)
                  << samples << "x" << bytes << " planar " << planar << " " << w << "x" << h;
              EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<ptrdiff_t>(size)), frame);
              EXPECT_EQ(back[size], 0xEE);
            }
          }
}

TEST_F(RleEncode, TooSmallReportsTheSizeAndWritesNothingPast) {
  Bytes frame(300);
  std::mt19937 rng(7);
  for (uint8_t& b : frame) b = static_cast<uint8_t>(rng());
  const RleLayout l = Layout(100, 1, 3);
  size_t need = 0;
  ASSERT_EQ(RleEncodeFrame(frame.data(), l, nullptr, &need), KRN_SUCCESS);
  // The capacities end before the header, inside it, right behind it and one byte short of the
  // whole item. With 0 the pointer is still not null, so this is a buffer without room and not a
  // question for the size.
  for (size_t cap : {size_t(0), size_t(10), size_t(64), need - 1}) {
    Bytes out(cap + 32, 0xEE);
    size_t n = cap;
    EXPECT_EQ(RleEncodeFrame(frame.data(), l, out.data(), &n), KRN_ERROR_CODEC_TOO_SMALL) << cap;
    // The needed size replaces the capacity even on failure, so a caller can allocate that much
    // and try again, as the last call does.
    EXPECT_EQ(n, need);
    for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "cap " << cap;
  }
  Bytes out(need);
  size_t n = need;
  EXPECT_EQ(RleEncodeFrame(frame.data(), l, out.data(), &n), KRN_SUCCESS);
  EXPECT_EQ(n, need);
}

}  // namespace
