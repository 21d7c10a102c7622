/*
 * Feeds hand-built JPEG 2000 headers to J2kHeaderScanner and checks what it takes from the SIZ
 * segment. Codestream builds the bytes and Scan passes them to a fresh scanner in one Feed call,
 * while the split test calls Feed in two parts. In these tests Feed gives 1 once the segment is
 * complete, 0 while it still lacks one, and -1 when the segment is invalid.
 */
#include "j2k_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// One SIZ component. The low seven bits of ssiz hold the depth minus one and the top bit marks
// signed samples: 11 is 12-bit unsigned, 0x8F is 16-bit signed. xr and yr are the subsampling
// steps.
struct Comp {
  uint8_t ssiz, xr, yr;
};

// SOC, SIZ and a COD stub, with chosen fields.
std::vector<uint8_t> Codestream(uint16_t rsiz, uint32_t x, uint32_t y, std::vector<Comp> comps, uint32_t xt = 0,
                                uint32_t yt = 0, int lsizOverride = -1) {
  std::vector<uint8_t> s = {0xFF, 0x4F, 0xFF, 0x51};
  // Codestream numbers are big-endian, so the high byte goes first.
  auto u16 = [&](uint32_t v) { s.push_back(uint8_t(v >> 8)), s.push_back(uint8_t(v)); };
  auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v & 0xFFFF); };
  // The length counts its own two bytes but not the marker: 41 for one component, 47 for three. An
  // override changes just this field, not the bytes that follow.
  u16(lsizOverride >= 0 ? uint32_t(lsizOverride) : uint32_t(38 + 3 * comps.size()));
  u16(rsiz);
  u32(x), u32(y), u32(0), u32(0);
  // A tile size of 0 stands for the image size, giving a single tile.
  u32(xt ? xt : x), u32(yt ? yt : y), u32(0), u32(0);
  u16(uint32_t(comps.size()));
  for (const Comp& c : comps) s.push_back(c.ssiz), s.push_back(c.xr), s.push_back(c.yr);
  const uint8_t cod[] = {0xFF, 0x52, 0x00, 0x0C, 0, 0, 0, 1, 0, 5, 4, 4, 0, 0};
  s.insert(s.end(), std::begin(cod), std::end(cod));
  return s;
}

int Scan(const std::vector<uint8_t>& s, vkd::J2kSiz* pSiz = nullptr) {
  vkd::J2kHeaderScanner scanner;
  EXPECT_TRUE(scanner.Valid());
  const int r = scanner.Feed(s.data(), s.data() + s.size());
  // Copied on failure as well, so callers can check that a rejected header left the depth at 0.
  if (pSiz) *pSiz = scanner.Siz();
  return r;
}

TEST(SizScanner, DepthsProfilesAndLimits) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    int result;
    uint32_t depth;
    uint16_t profile;
  };
  const Comp g12{11, 1, 1}, c8{7, 1, 1};
  // The depth is the sum over the components, counting at most four: five of 8 bits give 32. The
  // profile is not Rsiz itself: 0 maps to 2, 1 to 0, 2 to 1, 3 to 4 and 4 to 5. Bit 14 is dropped
  // first, so 0x4001 acts as 1, while bit 15 gives 3 in this table.
  const Case cases[] = {
      {"12-bit gray", Codestream(0, 64, 32, {g12}), 1, 12, 2},
      {"RGB 8-bit", Codestream(0, 64, 32, {c8, c8, c8}), 1, 24, 2},
      {"a fifth component is not counted", Codestream(0, 8, 8, {c8, c8, c8, c8, c8}), 1, 32, 2},
      {"signed 16", Codestream(0, 8, 8, {{0x8F, 1, 1}}), 1, 16, 2},
      {"Rsiz 1", Codestream(1, 8, 8, {c8}), 1, 8, 0},
      {"Rsiz 2", Codestream(2, 8, 8, {c8}), 1, 8, 1},
      {"Rsiz 3", Codestream(3, 8, 8, {c8}), 1, 8, 4},
      {"Rsiz 4", Codestream(4, 8, 8, {c8}), 1, 8, 5},
      {"Rsiz bit 14 ignored", Codestream(0x4001, 8, 8, {c8}), 1, 8, 0},
      {"Rsiz bit 15", Codestream(0x8123, 8, 8, {c8}), 1, 8, 3},
      {"Rsiz 5 is invalid", Codestream(5, 8, 8, {c8}), -1, 0, 0},
      {"Lsiz 40 is below one component", Codestream(0, 8, 8, {c8}, 0, 0, 40), -1, 0, 0},
      {"no SOC", std::vector<uint8_t>{0xFF, 0x51, 0, 41}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    vkd::J2kSiz siz{};
    EXPECT_EQ(Scan(c.stream, &siz), c.result) << c.name;
    EXPECT_EQ(siz.nTotalDepth, c.depth) << c.name;
    if (c.result == 1) {
      EXPECT_EQ(siz.nProfile, c.profile) << c.name;
    }
  }
}

TEST(SizScanner, SizesAndNegativeTileSize) {
  vkd::J2kSiz siz{};
  // 0x80000000 is negative when read as a signed 32-bit number.
  ASSERT_EQ(Scan(Codestream(0, 640, 480, {{7, 2, 1}}, 0x80000000u, 256), &siz), 1);
  EXPECT_EQ(siz.nXsiz, 640u);
  EXPECT_EQ(siz.nYsiz, 480u);
  EXPECT_EQ(siz.nXTsiz, 640u) << "a negative tile width takes the image width";
  EXPECT_EQ(siz.nYTsiz, 256u);
  EXPECT_EQ(siz.nCsiz, 1);
  EXPECT_EQ(siz.components[0].nXRsiz, 2);
}

TEST(SizScanner, OverlongSegmentIsInvalidAndStaysInItsBuffer) {
  // 300 bytes of content: the scanner keeps 255 of them (an overflow would be caught by
  // the sanitizer, the buffer is exactly 255 bytes) and reports the segment invalid.
  std::vector<uint8_t> s = Codestream(0, 8, 8, {{7, 1, 1}}, 0, 0, 302);
  // Two markers (4 bytes), the length field (2), 300 bytes of content to match Lsiz 302, and 4
  // bytes beyond the segment.
  s.resize(4 + 2 + 300 + 4, 0x77);
  vkd::J2kSiz siz{};
  EXPECT_EQ(Scan(s, &siz), -1);
  EXPECT_EQ(siz.nTotalDepth, 0u);
}

TEST(SizScanner, EverySplitPoint) {
  const std::vector<uint8_t> s = Codestream(0, 100, 50, {{11, 1, 1}});
  const size_t nSizEnd = 4 + 41;  // SOC, SIZ marker, then Lsiz bytes
  // Both ends are included, so an empty first part (k = 0) is tried too. At k = 44 the segment
  // lacks its last byte and the second call must finish it; from k = 45 the first call already
  // returns 1.
  for (size_t k = 0; k <= s.size(); ++k) {
    vkd::J2kHeaderScanner scanner;
    const int first = scanner.Feed(s.data(), s.data() + k);
    if (k < nSizEnd) {
      EXPECT_EQ(first, 0) << "split at " << k;
      EXPECT_EQ(scanner.Feed(s.data() + k, s.data() + s.size()), 1) << "split at " << k;
    } else {
      EXPECT_EQ(first, 1) << "split at " << k;
    }
    EXPECT_EQ(scanner.Siz().nTotalDepth, 12u) << "split at " << k;
    EXPECT_EQ(scanner.Siz().nXsiz, 100u) << "split at " << k;
  }
}

}  // namespace
