// The inflater on streams made by zlib here: raw and zlib-wrapped, fed whole or in small
// pieces, with the fall-back from raw to zlib, trailing bytes, truncation and damage.
#include "Inflate.hpp"
#include "ZlibFixtures.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vkd::InflateFormat;
using vkd::InflateStatus;
using readtest::Compress;

// Text that compresses well, then bytes that do not.
std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> v;
  v.reserve(n);
  uint32_t x = 12345;
  while (v.size() < n) {
    if (v.size() < n / 2) {
      const char* word = (v.size() / 7) % 3 ? "DICOM\\" : "deflate ";
      for (const char* c = word; *c && v.size() < n / 2; ++c) v.push_back(uint8_t(*c));
    } else {
      x = x * 1103515245u + 12345u;
      v.push_back(uint8_t(x >> 16));
    }
  }
  return v;
}

struct Collected {
  std::vector<uint8_t> bytes;
  size_t nRefuseAfter = SIZE_MAX;
  static bool Sink(void* p, const V_UINT8* pData, V_UINT32 n) {
    auto* c = static_cast<Collected*>(p);
    if (c->bytes.size() + n > c->nRefuseAfter) return false;
    c->bytes.insert(c->bytes.end(), pData, pData + n);
    return true;
  }
};

// Feeds the stream in pieces of nPiece bytes until a status other than More.
InflateStatus FeedAll(vkd::Inflater& inf, const std::vector<uint8_t>& in, size_t nPiece, Collected& out,
                      size_t* pnUsed) {
  InflateStatus st = InflateStatus::More;
  size_t nUsed = 0;
  for (size_t at = 0; at < in.size() && st == InflateStatus::More;) {
    const size_t n = std::min(nPiece, in.size() - at);
    size_t used = 0;
    st = inf.Feed(in.data() + at, n, &Collected::Sink, &out, &used);
    nUsed += used;
    at += n;
  }
  if (pnUsed) *pnUsed = nUsed;
  return st;
}

TEST(Inflate, FormatsLevelsAndPieceSizes) {
  const auto payload = Payload(300000);
  struct Row {
    const char* name;
    int nLevel;
    bool bWrapped;
    InflateFormat format;
    InflateStatus nExpected;
  } rows[] = {
      {"raw level 1, auto", 1, false, InflateFormat::RawOrZlib, InflateStatus::End},
      {"raw level 9, auto", 9, false, InflateFormat::RawOrZlib, InflateStatus::End},
      {"raw level 0 (stored), auto", 0, false, InflateFormat::RawOrZlib, InflateStatus::End},
      {"zlib level 6, auto", 6, true, InflateFormat::RawOrZlib, InflateStatus::End},
      {"zlib level 1, auto", 1, true, InflateFormat::RawOrZlib, InflateStatus::End},
      {"raw, raw only", 6, false, InflateFormat::Raw, InflateStatus::End},
      {"zlib, zlib only", 6, true, InflateFormat::Zlib, InflateStatus::End},
      {"zlib, raw only", 6, true, InflateFormat::Raw, InflateStatus::Corrupt},
      {"raw, zlib only", 6, false, InflateFormat::Zlib, InflateStatus::Corrupt},
  };
  for (const Row& r : rows) {
    const auto stream = Compress(payload, r.nLevel, r.bWrapped);
    for (size_t nPiece : {stream.size(), size_t(1), size_t(7), size_t(5000)}) {
      SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(nPiece));
      vkd::Inflater inf(r.format);
      Collected out;
      size_t nUsed = 0;
      EXPECT_EQ(FeedAll(inf, stream, nPiece, out, &nUsed), r.nExpected);
      if (r.nExpected == InflateStatus::End) {
        EXPECT_TRUE(inf.Ended());
        EXPECT_EQ(inf.Wrapped(), r.bWrapped);
        EXPECT_EQ(nUsed, stream.size());
        EXPECT_EQ(inf.TotalOut(), payload.size());
        EXPECT_TRUE(out.bytes == payload);
      } else {
        EXPECT_TRUE(out.bytes.empty());
      }
    }
  }
}

TEST(Inflate, TrailingBytesTruncationDamageAndRefusal) {
  const auto payload = Payload(100000);
  const auto raw = Compress(payload, 6, false);
  const auto wrapped = Compress(payload, 6, true);

  // A pad byte after the stream is not taken; later calls take nothing either.
  {
    auto padded = raw;
    padded.push_back(0);
    vkd::Inflater inf;
    Collected out;
    size_t nUsed = 0;
    EXPECT_EQ(inf.Feed(padded.data(), padded.size(), &Collected::Sink, &out, &nUsed), InflateStatus::End);
    EXPECT_EQ(nUsed, raw.size());
    EXPECT_EQ(inf.Feed(padded.data(), 1, &Collected::Sink, &out, &nUsed), InflateStatus::End);
    EXPECT_EQ(nUsed, 0u);
    EXPECT_TRUE(out.bytes == payload);
  }
  // Cut before the final block: everything fed is taken, and a prefix comes out.
  for (const std::vector<uint8_t>* stream : {&raw, &wrapped}) {
    std::vector<uint8_t> cut(stream->begin(), stream->end() - 40);
    vkd::Inflater inf;
    Collected out;
    EXPECT_EQ(FeedAll(inf, cut, 999, out, nullptr), InflateStatus::More);
    EXPECT_FALSE(inf.Ended());
    ASSERT_LE(out.bytes.size(), payload.size());
    EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), payload.begin()));
  }
  // Damage: not a deflate stream at all (a gzip header), a bad block after output, and a
  // zlib check value that does not match; the status then stays.
  const std::vector<uint8_t> gzip = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  const auto middle = Compress(payload, 6, false, payload.size() / 3);
  auto check = wrapped;
  check.back() ^= 0x55;
  for (const std::vector<uint8_t>* stream : {&gzip, &middle, static_cast<const std::vector<uint8_t>*>(&check)}) {
    vkd::Inflater inf;
    Collected out;
    EXPECT_EQ(FeedAll(inf, *stream, 4096, out, nullptr), InflateStatus::Corrupt);
    EXPECT_EQ(out.bytes.size(), stream == &gzip ? 0u : stream == &middle ? payload.size() / 3 : payload.size());
    EXPECT_EQ(inf.Feed(raw.data(), raw.size(), &Collected::Sink, &out, nullptr), InflateStatus::Corrupt);
  }
  // A sink that refuses stops the stream for good.
  vkd::Inflater inf;
  Collected out;
  out.nRefuseAfter = 70000;
  EXPECT_EQ(FeedAll(inf, raw, raw.size(), out, nullptr), InflateStatus::Stopped);
  EXPECT_LE(out.bytes.size(), 70000u);
  EXPECT_EQ(inf.Feed(raw.data(), 1, &Collected::Sink, &out, nullptr), InflateStatus::Stopped);
}

TEST(Inflate, ZlibHeaderCheck) {
  struct Row {
    V_UINT8 cmf, flg;
    bool bHeader;
  } rows[] = {
      {0x78, 0x9C, true},  {0x78, 0x01, true},  {0x78, 0xDA, true}, {0x48, 0x89, true},
      {0x78, 0x9D, false},  // check bits wrong
      {0x79, 0x9C, false},  // not deflate
      {0x88, 0x98, false},  // window too large
      {0x78, 0xBB, false},  // preset dictionary
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(r.cmf) << " " << int(r.flg));
    EXPECT_EQ(vkd::IsZlibHeader(r.cmf, r.flg), r.bHeader);
  }
}

}  // namespace
