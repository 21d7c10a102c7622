// Internal pieces of the JPEG 2000 filter: locating the codestream and reading its SIZ
// before OpenJPEG is asked to allocate anything.
#pragma once

#include "../CodecCommon.hpp"
#include "../J2kFilterApi.h"

#include <cstddef>
#include <cstdint>

namespace vkj2k {

struct SizComponent {
  bool bSigned = false;
  int precision = 0;  // 1 … 38
  int dx = 1, dy = 1;
};

struct Siz {
  uint32_t xsiz = 0, ysiz = 0, x0 = 0, y0 = 0;
  uint32_t xt = 0, yt = 0, xt0 = 0, yt0 = 0;
  int nComponents = 0;  // Csiz
  SizComponent comp[4];
  uint64_t nTiles = 0;
  uint32_t Width() const { return xsiz - x0; }
  uint32_t Height() const { return ysiz - y0; }
};

enum class Container { None, Codestream, Jp2 };

// What the bytes hold: a raw codestream (SOC then SIZ), a JP2 file, or neither.
// For JP2, *pOffset/*pLength receive the contiguous codestream box's content.
Container Identify(const uint8_t* data, size_t size, size_t* pOffset, size_t* pLength);

// Reads the SIZ that must follow SOC. KRN_SUCCESS, KRN_ERROR_FILE_READ (cut short) or
// KRN_ERROR_FILE_FORMAT (not a valid SIZ).
int ReadSiz(const uint8_t* cs, size_t size, Siz& siz);

}  // namespace vkj2k
