// The codestream's main header start (ITU-T T.800 A.5.1) and the JP2 box structure
// (T.800 I.4), read with every length checked against the bytes that are there.
#include "J2kInternal.hpp"

namespace vkj2k {

namespace {

uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }

const uint8_t kJp2Signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};

}  // namespace

// The output pointers are written only when a codestream is found; on None they keep the caller's
// values. A jp2c box is accepted by its type alone and its content is not looked at here, so
// ReadSiz still has to test for SOC.
Container Identify(const uint8_t* data, size_t size, size_t* pOffset, size_t* pLength) {
  if (size >= 4 && data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51) {
    *pOffset = 0;
    *pLength = size;
    return Container::Codestream;
  }
  if (size < 12 || std::memcmp(data, kJp2Signature, 12) != 0) return Container::None;
  size_t pos = 12;
  // Top-level boxes, bounded by the data; the codestream box ends the search.
  for (int n = 0; n < 4096 && size - pos >= 8; ++n) {
    uint64_t len = Be32(data + pos);
    const uint32_t type = Be32(data + pos + 4);
    size_t header = 8;
    if (len == 1) {
      if (size - pos < 16) return Container::None;
      len = Be64(data + pos + 8);
      header = 16;
    } else if (len == 0) {
      len = size - pos;
    }
    // These two bounds keep pos at or below size, so the unsigned size - pos cannot wrap, and they
    // move pos by at least 8 on each turn. A stored length of 2 to 7 fails here because it would
    // not even cover its own header.
    if (len < header || len > size - pos) return Container::None;
    if (type == 0x6A703263) {  // 'jp2c'
      *pOffset = pos + header;
      *pLength = static_cast<size_t>(len) - header;
      return Container::Jp2;
    }
    pos += static_cast<size_t>(len);
  }
  return Container::None;
}

int ReadSiz(const uint8_t* cs, size_t size, Siz& siz) {
  siz = Siz{};
  if (size < 4) return KRN_ERROR_FILE_READ;
  if (cs[0] != 0xFF || cs[1] != 0x4F || cs[2] != 0xFF || cs[3] != 0x51) return KRN_ERROR_FILE_FORMAT;
  if (size < 6) return KRN_ERROR_FILE_READ;
  const uint32_t lsiz = Be16(cs + 4);
  if (lsiz < 41) return KRN_ERROR_FILE_FORMAT;
  if (size - 4 < lsiz) return KRN_ERROR_FILE_READ;
  const uint8_t* p = cs + 6;  // after Lsiz
  siz.xsiz = Be32(p + 2);
  siz.ysiz = Be32(p + 6);
  siz.x0 = Be32(p + 10);
  siz.y0 = Be32(p + 14);
  siz.xt = Be32(p + 18);
  siz.yt = Be32(p + 22);
  siz.xt0 = Be32(p + 26);
  siz.yt0 = Be32(p + 30);
  const uint32_t csiz = Be16(p + 34);
  // Lsiz counts its own two bytes, 36 - 2 + 2 fixed bytes after them and 3 per component, so three
  // components need 38 + 9 = 47. The equality also keeps the component reads below within the
  // bytes already checked.
  if (csiz < 1 || csiz > 16384 || lsiz != 38 + 3 * csiz) return KRN_ERROR_FILE_FORMAT;
  if (siz.xsiz <= siz.x0 || siz.ysiz <= siz.y0 || siz.xt == 0 || siz.yt == 0) return KRN_ERROR_FILE_FORMAT;
  if (siz.xt0 > siz.x0 || siz.yt0 > siz.y0) return KRN_ERROR_FILE_FORMAT;
  // The first tile must reach past the image origin. The sums are taken in 64 bits because two
  // 32-bit fields can add up to more than 32 bits hold.
  if (static_cast<uint64_t>(siz.xt0) + siz.xt <= siz.x0 || static_cast<uint64_t>(siz.yt0) + siz.yt <= siz.y0)
    return KRN_ERROR_FILE_FORMAT;
  siz.nComponents = static_cast<int>(csiz);
  // Only the first four components are checked and stored, while nComponents keeps the full Csiz,
  // so a loop over comp has to stop at four.
  for (uint32_t i = 0; i < csiz && i < 4; ++i) {
    const uint8_t* c = p + 36 + 3 * i;
    siz.comp[i].bSigned = (c[0] & 0x80) != 0;
    siz.comp[i].precision = (c[0] & 0x7F) + 1;
    siz.comp[i].dx = c[1];
    siz.comp[i].dy = c[2];
    if (siz.comp[i].precision > 38 || c[1] == 0 || c[2] == 0) return KRN_ERROR_FILE_FORMAT;
  }
  // Rounds up: xsiz 1000 with xt0 0 and xt 256 gives 1255 / 256 = 4 tiles across.
  const uint64_t tx = (static_cast<uint64_t>(siz.xsiz) - siz.xt0 + siz.xt - 1) / siz.xt;
  const uint64_t ty = (static_cast<uint64_t>(siz.ysiz) - siz.yt0 + siz.yt - 1) / siz.yt;
  siz.nTiles = tx * ty;
  return KRN_SUCCESS;
}

}  // namespace vkj2k
