// Internal pieces of the JPEG plug-in: the T.81 marker parser, Huffman tables, bit I/O,
// our lossless (process 14) and 12-bit sequential DCT codecs, and row output.
#pragma once

#include "../CodecApi.h"
#include "../CodecCommon.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vkjpeg {

using vkcodec::Buffer;
using vkcodec::Sink;

// ---------------------------------------------------------------- markers
constexpr uint8_t kSOI = 0xD8;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kSOS = 0xDA;
constexpr uint8_t kDQT = 0xDB;
constexpr uint8_t kDNL = 0xDC;
constexpr uint8_t kDRI = 0xDD;
constexpr uint8_t kDHT = 0xC4;
constexpr uint8_t kDAC = 0xCC;
constexpr uint8_t kAPP0 = 0xE0;
constexpr uint8_t kAPP14 = 0xEE;

// SOF0 … SOF15 except DHT (C4), JPG (C8) and DAC (CC).
inline bool IsSOF(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

struct Component {
  uint8_t id = 0;
  uint8_t h = 1, v = 1;
  uint8_t tq = 0;
};

struct FrameHeader {
  uint8_t sof = 0;        // marker code, 0 before the SOF is seen
  int precision = 0;      // P
  uint32_t width = 0;     // X
  uint32_t height = 0;    // Y (0: defined by DNL)
  int nComponents = 0;    // Nf (1 … 4 accepted by the parser)
  Component comp[4];
  int hMax = 1, vMax = 1;
};

// What the dispatcher needs before choosing a decoder.
struct StreamInfo {
  FrameHeader frame;
  bool bJfif = false;
  bool bAdobe = false;
  int nAdobeTransform = -1;
  int nFrameComponentsDeclared = 0;  // Nf as written (may exceed 4)
};

// Parses from SOI up to and including the first SOF. Results: KRN_SUCCESS,
// KRN_ERROR_FILE_FORMAT (no SOI, corrupt marker structure), KRN_ERROR_FILE_READ (the data
// end before a SOF) or KRN_ERROR_CODEC_MISMATCH (more than 4 components).
int ParseToFrame(const uint8_t* data, size_t size, StreamInfo& info);

// YCbCr is assumed for a JFIF marker, Adobe transform 1, or ids other than R, G, B.
bool ColourIsYCbCr(const StreamInfo& info);

// Marker-level reading shared by the dispatcher and our decoder.
// The next marker at or after pos: extraneous bytes and fill bytes are skipped. Returns
// the marker code and leaves pos after it, or -1 when the data end first.
int NextMarker(const uint8_t* data, size_t size, size_t& pos);
// A marker segment at pos (after its marker): its payload without the length field.
// Leaves pos after the segment. KRN_SUCCESS, KRN_ERROR_FILE_READ or KRN_ERROR_FILE_FORMAT.
int ReadSegment(const uint8_t* data, size_t size, size_t& pos, const uint8_t*& payload, size_t& len);
// Markers that stand alone, without a length field.
inline bool IsStandalone(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD9); }
int ParseSOF(uint8_t marker, const uint8_t* p, size_t len, StreamInfo& info);
void ParseAPP(uint8_t marker, const uint8_t* p, size_t len, StreamInfo& info);

// ---------------------------------------------------------------- Huffman
struct HuffTable {
  bool bDefined = false;
  uint8_t bits[17] = {};   // bits[l]: codes of length l
  uint8_t vals[256] = {};
  int nVals = 0;
  // Decoding.
  uint16_t look[512] = {};  // 9-bit prefix -> (length << 8) | symbol; 0 when longer
  int32_t maxcode[18] = {};
  int32_t valptr[17] = {};
  int32_t mincode[17] = {};
};

// Builds the decoding tables from bits and vals; false for an oversubscribed code.
bool BuildDecodeTable(HuffTable& t);

// Encoding: code and length per symbol.
struct HuffCode {
  uint16_t code[256] = {};
  uint8_t len[256] = {};
};
void BuildEncodeTable(const uint8_t bits[17], const uint8_t* vals, int nVals, HuffCode& out);

// Annex K.2: optimal code lengths limited to 16 bits from symbol frequencies (256
// entries). Fills bits (index 1 … 16) and vals, returns the number of symbols.
int OptimiseTable(const uint32_t freq[256], uint8_t bits[17], uint8_t vals[256]);

// ---------------------------------------------------------------- bit input
// Entropy-coded data: removes stuffed zero bytes, stops at a marker and pads with zero
// bits after it. Reading into the padding is detected by Overrun().
class BitReader {
public:
  BitReader(const uint8_t* p, const uint8_t* end) : m_p(p), m_end(end) {}

  inline void Fill() {
    // Fast path: eight bytes without an 0xFF among them go in at once.
    if (m_n <= 56 && !m_stop && m_end - m_p >= 8) {
      uint64_t w;
      std::memcpy(&w, m_p, 8);
      const uint64_t x = ~w;
      if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
        const int k = (64 - m_n) >> 3;
        const uint64_t be = __builtin_bswap64(w) & (~0ull << (64 - 8 * k));
        m_acc |= be >> m_n;
        m_n += 8 * k;
        m_p += k;
        return;
      }
    }
    while (m_n <= 56) {
      uint32_t b = 0;
      if (!m_stop && m_p < m_end) {
        b = *m_p;
        if (b == 0xFF) {
          if (m_p + 1 < m_end && m_p[1] == 0) {
            m_p += 2;
          } else {
            m_stop = true;
            b = 0;
            m_pad += 8;
          }
        } else {
          ++m_p;
        }
      } else {
        m_stop = true;
        m_pad += 8;
      }
      m_acc |= static_cast<uint64_t>(b) << (56 - m_n);
      m_n += 8;
    }
  }
  inline uint32_t Peek(int n) const { return static_cast<uint32_t>(m_acc >> (64 - n)); }
  inline void Skip(int n) {
    m_acc <<= n;
    m_n -= n;
  }
  inline uint32_t Get(int n) {
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  inline bool NeedsFill() const { return m_n < 32; }
  // Bits of padding were consumed: the segment ended before the data did.
  bool Overrun() const { return m_n < m_pad; }
  // Drops the buffered bits; the position is then at the next marker or extraneous byte.
  void Reset() {
    m_acc = 0;
    m_n = 0;
    m_pad = 0;
    m_stop = false;
  }
  const uint8_t* Position() const { return m_p; }
  void SetPosition(const uint8_t* p) {
    m_p = p;
    Reset();
  }
  bool AtEnd() const { return m_p >= m_end; }

private:
  const uint8_t* m_p;
  const uint8_t* m_end;
  uint64_t m_acc = 0;
  int m_n = 0;
  int m_pad = 0;
  bool m_stop = false;
};

// Decodes one symbol; -1 for a code that the table does not hold.
inline int DecodeSymbol(BitReader& br, const HuffTable& t) {
  const uint32_t v = t.look[br.Peek(9)];
  if (v) {
    br.Skip(static_cast<int>(v >> 8));
    return static_cast<int>(v & 0xFF);
  }
  const uint32_t code16 = br.Peek(16);
  for (int l = 10; l <= 16; ++l) {
    const int32_t code = static_cast<int32_t>(code16 >> (16 - l));
    if (code <= t.maxcode[l]) {
      br.Skip(l);
      return t.vals[(t.valptr[l] + code - t.mincode[l]) & 0xFF];
    }
  }
  return -1;
}

// Lossless differences of short codes in one look-up: the code and its additional bits
// within kFastBits; bits 0 sends the decoder to the general path.
constexpr int kFastBits = 11;
struct FastDiff {
  int32_t diff;
  uint8_t bits;
};
void BuildFastDiffTable(const HuffTable& t, FastDiff* out);  // 1 << kFastBits entries

// F.2.2.1 EXTEND of s additional bits (1 … 15).
inline int32_t Extend(uint32_t v, int s) {
  return v < (1u << (s - 1)) ? static_cast<int32_t>(v) - static_cast<int32_t>((1u << s) - 1) : static_cast<int32_t>(v);
}

// ---------------------------------------------------------------- bit output
class BitWriter {
public:
  explicit BitWriter(Sink& sink) : m_sink(sink) {}
  // len 0 … 32.
  inline void Put(uint32_t code, int len) {
    if (len == 0) return;
    m_acc = (m_acc << len) | (code & static_cast<uint32_t>((uint64_t(1) << len) - 1));
    m_n += len;
    while (m_n >= 8) {
      m_n -= 8;
      const uint8_t b = static_cast<uint8_t>(m_acc >> m_n);
      m_sink.Put(b);
      if (b == 0xFF) m_sink.Put(0);
    }
  }
  // Pads the last byte with one bits.
  void Flush() {
    if (m_n > 0) Put(0x7F, 8 - m_n);
  }

private:
  Sink& m_sink;
  uint64_t m_acc = 0;
  int m_n = 0;
};

// Magnitude category of a difference or coefficient.
inline int Category(uint32_t a) { return a ? 32 - __builtin_clz(a) : 0; }

extern const uint8_t kZigzag[64];  // zigzag position -> natural index

// ---------------------------------------------------------------- row output
struct Target {
  uint8_t* out;
  size_t stride;
  uint32_t width;
  uint32_t height;
  int bits;  // 8, 12, 16, 24
};

// Writes gray value v (already at the output scale) of pixel x into a row.
inline void PutGray(uint8_t* row, int bits, uint32_t x, uint32_t v) {
  switch (bits) {
    case 8:
      row[x] = static_cast<uint8_t>(v);
      break;
    case 12: {
      uint8_t* p = row + (x >> 1) * 3;
      if ((x & 1) == 0) {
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
    default:
      row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = static_cast<uint8_t>(v);
      break;
  }
}

// Reads gray sample x of a row of 8, 12 or 16 bits.
inline uint32_t GetGray(const uint8_t* row, int bits, uint32_t x) {
  switch (bits) {
    case 8:
      return row[x];
    case 12: {
      const uint8_t* p = row + (x >> 1) * 3;
      if ((x & 1) == 0) return p[0] | static_cast<uint32_t>(p[1] & 0x0F) << 8;
      return static_cast<uint32_t>(p[1] >> 4) | static_cast<uint32_t>(p[2]) << 4;
    }
    default:
      return row[2 * x] | static_cast<uint32_t>(row[2 * x + 1]) << 8;
  }
}

// ---------------------------------------------------------------- our codecs
// Decodes a SOF3 or a SOF0/SOF1 P 12 stream (already checked by the dispatcher against
// the target) into the target rows.
int DecodeOwn(const uint8_t* data, size_t size, const StreamInfo& info, const Target& target);

// Encoder input: rows of 8, 12, 16 or 24 bits as in the contract.
struct Source {
  const uint8_t* rows;
  size_t stride;
  uint32_t width;
  uint32_t height;
  int bits;
  int order;     // 24 bits: 0 RGB, 1 BGR
  int lowBit;
  int highBit;
};

// SOF3, SV 1, Pt 0, optimised tables.
int EncodeLossless(const Source& src, Sink& sink);
// SOF1, P 12, one component, Annex K luminance table scaled to quality q (1 … 100).
int EncodeExtended12(const Source& src, int q, Sink& sink);

// libjpeg-turbo quality for a loss factor 2 … 255.
int QualityFromFactor(int f);
// Annex K.1 luminance table scaled like libjpeg's jpeg_set_quality; natural order.
void ScaledLuminanceTable(int q, uint16_t out[64]);

}  // namespace vkjpeg
