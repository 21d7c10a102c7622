// Huffman tables: decoding tables (T.81 F.2.2.3 with a 9-bit look-ahead), canonical
// encoding codes (C.2) and optimal code lengths limited to 16 bits (K.2).
#include "JpegInternal.hpp"

namespace vkjpeg {

const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

bool BuildDecodeTable(HuffTable& t) {
  int32_t code = 0;
  int k = 0;
  for (int l = 1; l <= 16; ++l) {
    t.valptr[l] = k;
    t.mincode[l] = code;
    code += t.bits[l];
    k += t.bits[l];
    if (code > (1 << l)) return false;  // more codes than the length has room for
    t.maxcode[l] = t.bits[l] ? code - 1 : -1;
    code <<= 1;
  }
  t.maxcode[17] = -1;
  if (k != t.nVals) return false;
  std::memset(t.look, 0, sizeof t.look);
  for (int l = 1; l <= 9; ++l) {
    for (int i = 0; i < t.bits[l]; ++i) {
      const int c = t.mincode[l] + i;
      const uint16_t entry = static_cast<uint16_t>(l << 8 | t.vals[t.valptr[l] + i]);
      const int shift = 9 - l;
      for (int s = 0; s < (1 << shift); ++s) t.look[(c << shift) | s] = entry;
    }
  }
  return true;
}

void BuildFastDiffTable(const HuffTable& t, FastDiff* out) {
  std::memset(out, 0, sizeof(FastDiff) << kFastBits);
  for (int l = 1; l <= kFastBits; ++l) {
    for (int i = 0; i < t.bits[l]; ++i) {
      const int code = t.mincode[l] + i;
      const int s = t.vals[t.valptr[l] + i];
      if (s > 16) continue;  // invalid category: the general path refuses it
      const int extra = (s == 0 || s == 16) ? 0 : s;
      if (l + extra > kFastBits) continue;
      const int free = kFastBits - l - extra;
      for (int v = 0; v < (1 << extra); ++v) {
        const int32_t diff = s == 0 ? 0 : s == 16 ? 32768 : Extend(static_cast<uint32_t>(v), s);
        const int base = (code << (kFastBits - l)) | (v << free);
        for (int r = 0; r < (1 << free); ++r) out[base | r] = FastDiff{diff, static_cast<uint8_t>(l + extra)};
      }
    }
  }
}

void BuildEncodeTable(const uint8_t bits[17], const uint8_t* vals, int nVals, HuffCode& out) {
  out = HuffCode{};
  uint32_t code = 0;
  int k = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int i = 0; i < bits[l] && k < nVals; ++i, ++k) {
      out.code[vals[k]] = static_cast<uint16_t>(code++);
      out.len[vals[k]] = static_cast<uint8_t>(l);
    }
    code <<= 1;
  }
}

int OptimiseTable(const uint32_t freq[256], uint8_t bits[17], uint8_t vals[256]) {
  constexpr int kN = 257;  // symbol 256 reserves the all-ones code point
  uint64_t f[kN];
  int codesize[kN] = {};
  int others[kN];
  for (int i = 0; i < 256; ++i) f[i] = freq[i];
  f[256] = 1;
  for (int& o : others) o = -1;
  for (;;) {
    // The two least frequent live symbols; ties go to the larger symbol, so the
    // reserved one ends among the longest codes.
    int v1 = -1, v2 = -1;
    for (int i = 0; i < kN; ++i)
      if (f[i] && (v1 < 0 || f[i] <= f[v1])) v1 = i;
    for (int i = 0; i < kN; ++i)
      if (f[i] && i != v1 && (v2 < 0 || f[i] <= f[v2])) v2 = i;
    if (v2 < 0) break;
    f[v1] += f[v2];
    f[v2] = 0;
    ++codesize[v1];
    while (others[v1] >= 0) {
      v1 = others[v1];
      ++codesize[v1];
    }
    others[v1] = v2;
    ++codesize[v2];
    while (others[v2] >= 0) {
      v2 = others[v2];
      ++codesize[v2];
    }
  }
  int count[kN + 1] = {};
  for (int i = 0; i < kN; ++i)
    if (codesize[i]) ++count[codesize[i]];
  // K.3: limit the lengths to 16.
  for (int i = kN; i > 16; --i) {
    while (count[i] > 0) {
      int j = i - 2;
      while (j > 0 && count[j] == 0) --j;
      if (j <= 0) break;
      count[i] -= 2;
      count[i - 1] += 1;
      count[j + 1] += 2;
      count[j] -= 1;
    }
  }
  // Drop the reserved code point from the longest length.
  int i = 16;
  while (i > 0 && count[i] == 0) --i;
  if (i > 0) --count[i];
  for (int l = 0; l <= 16; ++l) bits[l] = static_cast<uint8_t>(l ? count[l] : 0);
  // Symbols by their unlimited code length, then by value.
  int n = 0;
  for (int len = 1; len <= kN && n < 256; ++len)
    for (int s = 0; s < 256; ++s)
      if (codesize[s] == len) vals[n++] = static_cast<uint8_t>(s);
  return n;
}

}  // namespace vkjpeg
