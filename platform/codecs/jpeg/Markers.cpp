// T.81 marker structure (Annex B): finding markers, reading segments, the frame header
// and the JFIF and Adobe application markers that decide the colour space.
#include "JpegInternal.hpp"

namespace vkjpeg {

// Walks the marker segments of a JPEG stream from SOI to the first frame header and fills a
// StreamInfo on the way. ParseToFrame drives the walk: NextMarker moves a shared position just
// past a marker code, or to the end with -1, ReadSegment bounds the payload and steps over it, and
// the payload goes to ParseSOF, which ends the walk, or to ParseAPP. Application markers therefore
// count only when they stand before the frame header. ColourIsYCbCr reads the collected flags
// afterwards.
int NextMarker(const uint8_t* data, size_t size, size_t& pos) {
  while (pos < size) {
    if (data[pos] != 0xFF) {
      ++pos;  // extraneous byte
      continue;
    }
    size_t q = pos + 1;
    while (q < size && data[q] == 0xFF) ++q;  // fill bytes
    if (q >= size) break;
    if (data[q] == 0x00) {  // a stuffed byte outside entropy data: extraneous
      pos = q + 1;
      continue;
    }
    pos = q + 1;
    return data[q];
  }
  pos = size;
  return -1;
}

// pos must not exceed size, because size - pos is unsigned. On failure pos, payload and len keep
// their old values.
int ReadSegment(const uint8_t* data, size_t size, size_t& pos, const uint8_t*& payload, size_t& len) {
  if (size - pos < 2) return KRN_ERROR_FILE_READ;
  const size_t l = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
  if (l < 2) return KRN_ERROR_FILE_FORMAT;
  if (size - pos < l) return KRN_ERROR_FILE_READ;
  payload = data + pos + 2;
  // The length field counts its own two bytes: 00 11 gives l = 17, a payload of 15 bytes and a
  // step of 17.
  len = l - 2;
  pos += l;
  return KRN_SUCCESS;
}

int ParseSOF(uint8_t marker, const uint8_t* p, size_t len, StreamInfo& info) {
  if (len < 6) return KRN_ERROR_FILE_FORMAT;
  FrameHeader& f = info.frame;
  f = FrameHeader{};
  f.sof = marker;
  f.precision = p[0];
  f.height = static_cast<uint32_t>(p[1]) << 8 | p[2];
  f.width = static_cast<uint32_t>(p[3]) << 8 | p[4];
  const int nf = p[5];
  info.nFrameComponentsDeclared = nf;
  // Three bytes per declared component, with no slack: nf = 3 needs len = 17. This check also
  // bounds the reads in the loop.
  if (len != 6 + 3 * static_cast<size_t>(nf)) return KRN_ERROR_FILE_FORMAT;
  // A height of 0 passes here; LoadBuffer turns it down with its own code.
  if (f.precision < 2 || f.precision > 16 || f.width == 0 || nf == 0) return KRN_ERROR_FILE_FORMAT;
  // Only four components are stored, but the loop still checks all nf of them.
  f.nComponents = nf < 4 ? nf : 4;
  for (int i = 0; i < nf; ++i) {
    const uint8_t* c = p + 6 + 3 * i;
    const int h = c[1] >> 4, v = c[1] & 15;
    if (h < 1 || h > 4 || v < 1 || v > 4 || c[2] > 3) return KRN_ERROR_FILE_FORMAT;
    for (int j = 0; j < i; ++j)
      if (p[6 + 3 * j] == c[0]) return KRN_ERROR_FILE_FORMAT;
    if (i < 4) {
      f.comp[i].id = c[0];
      f.comp[i].h = static_cast<uint8_t>(h);
      f.comp[i].v = static_cast<uint8_t>(v);
      f.comp[i].tq = c[2];
      if (h > f.hMax) f.hMax = h;
      if (v > f.vMax) f.vMax = v;
    }
  }
  return KRN_SUCCESS;
}

void ParseAPP(uint8_t marker, const uint8_t* p, size_t len, StreamInfo& info) {
  // The length is tested first, so memcmp stays inside the payload.
  if (marker == kAPP0 && len >= 5 && std::memcmp(p, "JFIF\0", 5) == 0) info.bJfif = true;
  if (marker == kAPP14 && len >= 12 && std::memcmp(p, "Adobe", 5) == 0) {
    info.bAdobe = true;
    info.nAdobeTransform = p[11];
  }
}

int ParseToFrame(const uint8_t* data, size_t size, StreamInfo& info) {
  info = StreamInfo{};
  if (!data || size < 2 || data[0] != 0xFF || data[1] != kSOI) return KRN_ERROR_FILE_FORMAT;
  size_t pos = 2;
  for (;;) {
    const int m = NextMarker(data, size, pos);
    if (m < 0) return KRN_ERROR_FILE_READ;
    const uint8_t marker = static_cast<uint8_t>(m);
    if (marker == kSOI || marker == kEOI || marker == kSOS || (marker >= 0xD0 && marker <= 0xD7))
      return KRN_ERROR_FILE_FORMAT;  // no frame before these
    // Standalone markers have no length field, so ReadSegment must not run on them.
    if (IsStandalone(marker)) continue;
    const uint8_t* payload = nullptr;
    size_t len = 0;
    const int r = ReadSegment(data, size, pos, payload, len);
    if (r != KRN_SUCCESS) return r;
    if (IsSOF(marker)) return ParseSOF(marker, payload, len, info);
    ParseAPP(marker, payload, len, info);
  }
}

// JFIF outranks Adobe, and component ids count only when both are absent. Gray frames with neither
// marker also answer true.
bool ColourIsYCbCr(const StreamInfo& info) {
  if (info.bJfif) return true;
  if (info.bAdobe) return info.nAdobeTransform != 0;
  const FrameHeader& f = info.frame;
  if (f.nComponents >= 3 && f.comp[0].id == 'R' && f.comp[1].id == 'G' && f.comp[2].id == 'B') return false;
  return true;
}

}  // namespace vkjpeg
