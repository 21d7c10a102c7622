// A small SHA-1 (FIPS 180-4) for fingerprinting value bytes in the interop walks: the
// peers' side hashes with Python's hashlib, so the two must agree byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vktest {

// Hashes a byte stream in 64-byte blocks. Update feeds complete blocks to Block, which folds them
// into m_h, and keeps the remainder in m_block for the next call, so the sizes of the pieces
// passed in do not affect the digest. HexDigest pads through Update as well and then prints m_h.
class Sha1 {
public:
  void Update(const void* pData, size_t n) {
    const auto* p = static_cast<const uint8_t*>(pData);
    m_total += n;
    if (m_fill) {
      const size_t take = n < 64 - m_fill ? n : 64 - m_fill;
      std::memcpy(m_block + m_fill, p, take);
      m_fill += take;
      p += take;
      n -= take;
      // By now n is 0. Falling through would set m_fill to 0 and lose the bytes gathered so far.
      if (m_fill < 64) return;
      Block(m_block);
      m_fill = 0;
    }
    for (; n >= 64; p += 64, n -= 64) Block(p);
    std::memcpy(m_block, p, n);
    m_fill = n;
  }

  // Lower-case hex digest; the object is spent afterwards.
  std::string HexDigest() {
    // Taken before padding, because Update counts the padding bytes in m_total too.
    const uint64_t bits = m_total * 8;
    const uint8_t one = 0x80, zero = 0;
    // Padding stops at 56 so that the length fills the block: after 3 data bytes come 0x80, 52
    // zeros and 8 length bytes. With more than 55 bytes waiting, it runs on into another block.
    Update(&one, 1);
    while (m_fill != 56) Update(&zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(len, 8);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint32_t w : m_h)
      for (int s = 28; s >= 0; s -= 4) out += kHex[(w >> s) & 15];
    return out;
  }

private:
  static uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  void Block(const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const uint32_t t = Rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = Rol(b, 30);
      b = a;
      a = t;
    }
    m_h[0] += a;
    m_h[1] += b;
    m_h[2] += c;
    m_h[3] += d;
    m_h[4] += e;
  }

  uint32_t m_h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  uint8_t m_block[64] = {};
  // Between calls this is 0 to 63, as a full block is hashed at once.
  size_t m_fill = 0;
  uint64_t m_total = 0;
};

}  // namespace vktest
