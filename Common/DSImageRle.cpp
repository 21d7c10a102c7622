// RLE frames: PackBits segments, most significant byte first (PS3.5 G.2). Works on
// caller buffers only, so it allocates nothing.
#include "DSImageRle.h"

#include <cstring>
#include <limits>

namespace vkd {

namespace {

// Size of the fixed header: 16 words of 4 bytes. It is also the lowest legal segment offset, since
// offsets count from the start of the header.
constexpr size_t kHeaderBytes = 64;
constexpr V_UINT32 kMaxSegments = 15;
constexpr size_t kMaxRun = 127;      // replicate run bytes
constexpr size_t kMaxLiteral = 126;  // literal bytes

// Assembles the word byte by byte, so the result depends neither on the host's byte order nor on
// the alignment of p. The caller must have checked that four bytes are readable.
V_UINT32 ReadLE32(const V_UINT8* p) {
  return static_cast<V_UINT32>(p[0]) | static_cast<V_UINT32>(p[1]) << 8 | static_cast<V_UINT32>(p[2]) << 16 |
         static_cast<V_UINT32>(p[3]) << 24;
}

void WriteLE32(V_UINT8* p, V_UINT32 v) {
  p[0] = static_cast<V_UINT8>(v);
  p[1] = static_cast<V_UINT8>(v >> 8);
  p[2] = static_cast<V_UINT8>(v >> 16);
  p[3] = static_cast<V_UINT8>(v >> 24);
}

// Later arithmetic leans on these checks: PlaceOf divides by nBytesPerSample, and the offset
// arrays are sized for at most 15 segments. The final test excludes 4 samples of 4 bytes, which
// would need 16.
bool ValidLayout(const RleLayout& l) {
  if (l.nWidth == 0 || l.nHeight == 0) return false;
  if (l.nSamples != 1 && l.nSamples != 3 && l.nSamples != 4) return false;
  if (l.nBytesPerSample != 1 && l.nBytesPerSample != 2 && l.nBytesPerSample != 4) return false;
  if (l.nPlanar > 1) return false;
  return l.nSamples * l.nBytesPerSample <= kMaxSegments;
}

// Where segment k lives in the native frame: first byte and distance between pixels.
struct SegmentPlace {
  size_t nStart;
  size_t nStep;
};

// Splits k into a sample and a byte rank, then finds that byte in the little-endian frame. For
// 16-bit RGB, k = 3 gives s = 1, j = 1, b = 0: the low byte of green. Interleaved that is start 2,
// step 6; in planes it is start 2 * nPixels, step 2.
SegmentPlace PlaceOf(const RleLayout& l, V_UINT32 k, size_t nPixels) {
  const V_UINT32 s = k / l.nBytesPerSample;
  const V_UINT32 j = k % l.nBytesPerSample;          // 0 = most significant
  const size_t b = l.nBytesPerSample - 1 - j;         // offset of that byte in a little-endian sample
  if (l.nPlanar) return {s * nPixels * l.nBytesPerSample + b, l.nBytesPerSample};
  return {static_cast<size_t>(s) * l.nBytesPerSample + b, static_cast<size_t>(l.nSamples) * l.nBytesPerSample};
}

// One PackBits segment into nCount bytes at out, out + step, … Fails when the segment
// ends before nCount bytes or a literal runs past the segment.
bool DecodeSegment(const V_UINT8* p, const V_UINT8* end, V_UINT8* out, size_t step, size_t nCount) {
  size_t n = 0;
  // Contiguous output can use memcpy and memset. The loop further down applies the same rules with
  // a stride, so a change to one must be made in both.
  if (step == 1) {
    while (n < nCount) {
      if (p >= end) return false;
      const V_UINT8 h = *p++;
      // Header 0 to 127 announces h + 1 literal bytes, and 129 to 255 repeats the next byte 257 -
      // h times, so 255 means 2 and 129 means 128. Header 128 matches neither branch and is
      // skipped without output.
      if (h < 128) {
        const size_t len = static_cast<size_t>(h) + 1;
        // Comparing the remaining length avoids forming a pointer beyond the segment. The whole
        // literal must be present even when the line below keeps just part of it.
        if (static_cast<size_t>(end - p) < len) return false;
        const size_t take = len < nCount - n ? len : nCount - n;
        std::memcpy(out + n, p, take);
        p += len;
        n += take;
      } else if (h > 128) {
        if (p >= end) return false;
        const size_t len = 257u - h;
        const size_t take = len < nCount - n ? len : nCount - n;
        std::memset(out + n, *p++, take);
        n += take;
      }
    }
    return true;
  }
  V_UINT8* o = out;
  while (n < nCount) {
    if (p >= end) return false;
    const V_UINT8 h = *p++;
    if (h < 128) {
      const size_t len = static_cast<size_t>(h) + 1;
      if (static_cast<size_t>(end - p) < len) return false;
      const size_t take = len < nCount - n ? len : nCount - n;
      for (size_t i = 0; i < take; ++i, o += step) *o = p[i];
      p += len;
      n += take;
    } else if (h > 128) {
      if (p >= end) return false;
      const size_t len = 257u - h;
      const size_t take = len < nCount - n ? len : nCount - n;
      const V_UINT8 v = *p++;
      for (size_t i = 0; i < take; ++i, o += step) *o = v;
      n += take;
    }
  }
  return true;
}

// Output that writes while there is room and always counts.
class Sink {
public:
  // A null buffer gets capacity 0, so Put merely counts. This lets one encoding pass serve both to
  // measure and to write.
  Sink(V_UINT8* out, size_t cap) : m_out(out), m_cap(out ? cap : 0) {}
  void Put(V_UINT8 b) {
    if (m_pos < m_cap) m_out[m_pos] = b;
    ++m_pos;
  }
  size_t Pos() const { return m_pos; }
  // Ordered so that the subtraction cannot wrap: m_cap - at is evaluated after at <= m_cap is
  // known. At does no check of its own, so call this first.
  bool Fits(size_t at, size_t n) const { return at <= m_cap && n <= m_cap - at; }
  V_UINT8* At(size_t at) { return m_out + at; }

private:
  V_UINT8* m_out;
  size_t m_cap;
  size_t m_pos = 0;
};

// Byte i of a segment.
struct Strided {
  const V_UINT8* p;
  size_t step;
  V_UINT8 operator[](size_t i) const { return p[i * step]; }
};

// Src is either a plain pointer or Strided; indexing is all that is asked of it. Each round
// consumes at least one byte, so the loop ends. Example: 1 2 2 2 3 becomes literal 01 01 02, run
// FF 02, literal 00 03.
template <class Src>
void EncodeSegment(const Src& src, size_t n, Sink& sink) {
  size_t p = 0;
  while (p < n) {
    if (p + 1 < n && src[p] == src[p + 1]) {
      const V_UINT8 v = src[p];
      size_t len = 2;
      while (len < kMaxRun && p + len < n && src[p + len] == v) ++len;
      // The inverse of the decoder's 257 - h: a run of 2 is written as 255 and one of 127 as 130,
      // so the reserved header 128 is never produced.
      sink.Put(static_cast<V_UINT8>(257 - len));
      sink.Put(v);
      p += len;
      continue;
    }
    // A literal: up to 126 bytes, ending with the first byte of an equal pair.
    size_t len = 0;
    while (len < kMaxLiteral && p + len < n) {
      const size_t i = p + len;
      ++len;
      // The test follows ++len, so the first byte of the pair joins this literal and the next
      // round starts at the second. For 1 2 2 3 the literal is 1 2, and the remaining 2 3 forms
      // another literal, not a run.
      if (i + 1 < n && src[i] == src[i + 1]) break;
    }
    sink.Put(static_cast<V_UINT8>(len - 1));
    for (size_t i = 0; i < len; ++i) sink.Put(src[p + i]);
    p += len;
  }
}

}  // namespace

// Zero doubles as the rejection signal: the decoder and the encoder both test for it before they
// touch a buffer.
size_t RleFrameSize(const RleLayout& l) {
  if (!ValidLayout(l)) return 0;
  const V_UINT64 size = static_cast<V_UINT64>(l.nWidth) * l.nHeight * l.nSamples * l.nBytesPerSample;
  if (size > static_cast<V_UINT64>(std::numeric_limits<V_INT32>::max())) return 0;
  return static_cast<size_t>(size);
}

V_INT32 RleDecodeFrame(const V_UINT8* item, size_t len, const RleLayout& layout, V_UINT8* out, size_t outLen) {
  const size_t frame = RleFrameSize(layout);
  if (!item || !out || frame == 0 || outLen < frame) return KRN_ERROR_INV_PARAMETER;
  if (len < kHeaderBytes) return KRN_ERROR_FILE_FORMAT;
  const V_UINT32 nSegments = ReadLE32(item);
  // Since the layout is already valid, equality here also bounds nSegments by 15, which keeps the
  // loops inside offsets and the header.
  if (nSegments != layout.nSamples * layout.nBytesPerSample) return KRN_ERROR_FILE_FORMAT;
  V_UINT32 offsets[kMaxSegments + 1];
  for (V_UINT32 k = 0; k < nSegments; ++k) {
    offsets[k] = ReadLE32(item + 4 + 4 * k);
    if (offsets[k] < kHeaderBytes || offsets[k] > len) return KRN_ERROR_FILE_FORMAT;
    // Ascending offsets guarantee begin <= end for each segment, which the unsigned length test in
    // DecodeSegment relies on. Equal offsets pass here, but the empty segment then fails to decode
    // because nPixels is at least 1.
    if (k > 0 && offsets[k] < offsets[k - 1]) return KRN_ERROR_FILE_FORMAT;
  }
  const size_t nPixels = static_cast<size_t>(layout.nWidth) * layout.nHeight;
  for (V_UINT32 k = 0; k < nSegments; ++k) {
    const V_UINT8* begin = item + offsets[k];
    // The last segment has no successor, so it extends to the end of the item, trailing padding
    // included.
    const V_UINT8* end = k + 1 < nSegments ? item + offsets[k + 1] : item + len;
    const SegmentPlace place = PlaceOf(layout, k, nPixels);
    if (!DecodeSegment(begin, end, out + place.nStart, place.nStep, nPixels)) return KRN_ERROR_FILE_FORMAT;
  }
  return KRN_SUCCESS;
}

V_INT32 RleEncodeFrame(const V_UINT8* frame, const RleLayout& layout, V_UINT8* out, size_t* len) {
  if (!frame || !len || RleFrameSize(layout) == 0) return KRN_ERROR_INV_PARAMETER;
  // The capacity has to be read now, because *len is overwritten with the encoded size at the end.
  const size_t cap = out ? *len : 0;
  Sink sink(out, cap);
  const V_UINT32 nSegments = layout.nSamples * layout.nBytesPerSample;
  V_UINT32 offsets[16] = {};
  offsets[0] = nSegments;
  // Reserves the header with zeros. Segment offsets are known only after encoding, so the real
  // words are written over it afterwards.
  for (size_t i = 0; i < kHeaderBytes; ++i) sink.Put(0);
  const size_t nPixels = static_cast<size_t>(layout.nWidth) * layout.nHeight;
  for (V_UINT32 k = 0; k < nSegments; ++k) {
    const size_t at = sink.Pos();
    if (at > std::numeric_limits<V_UINT32>::max()) return KRN_ERROR_INV_PARAMETER;
    offsets[1 + k] = static_cast<V_UINT32>(at);
    const SegmentPlace place = PlaceOf(layout, k, nPixels);
    // A step of 1 passes the raw pointer and spares a multiplication per byte; the output is the
    // same as through Strided.
    if (place.nStep == 1)
      EncodeSegment(frame + place.nStart, nPixels, sink);
    else
      EncodeSegment(Strided{frame + place.nStart, place.nStep}, nPixels, sink);
  }
  const size_t total = sink.Pos();
  // Skipped when measuring or when the buffer cannot hold the whole header. Unused offset words
  // stay zero from the initialiser.
  if (out && sink.Fits(0, kHeaderBytes))
    for (size_t i = 0; i < 16; ++i) WriteLE32(sink.At(4 * i), offsets[i]);
  *len = total;
  // Checked after *len is set, so a caller whose buffer was too small learns the size to allocate.
  if (out && total > cap) return KRN_ERROR_CODEC_TOO_SMALL;
  return KRN_SUCCESS;
}

}  // namespace vkd
