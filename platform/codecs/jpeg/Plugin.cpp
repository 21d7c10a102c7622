// Entry points of libVFCMP15U.so: argument checks, the dispatcher on the first SOF, and
// the choice of encoder. The contract is in CodecApi.h.
#include "JpegInternal.hpp"
#include "Turbo.h"

#include <new>

namespace vkjpeg {

namespace {

// Checks the arguments of the two exported entry points and routes each call to a codec.
// LoadBuffer parses up to the first frame header, compares it with the size and depth the caller
// expects, then sends 8-bit DCT frames to vk_turbo_decode and the others it accepts to DecodeOwn.
// SaveBuffer requires the DIB header and the bitmap handle to agree, then picks the lossless,
// turbo or 12-bit encoder from quality and depth. The exported wrappers turn exceptions into
// kernel codes, so none crosses the C boundary.
constexpr const V_WCHAR* kSource = u"VFCMP15U\\Plugin.cpp";
// The limit itself is refused: both tests use >=, so 2147483647 bytes is the largest frame that
// passes.
constexpr uint64_t kMaxFrameBytes = uint64_t(1) << 31;

// Baseline, extended and progressive Huffman, then sequential and progressive arithmetic coding.
// Lossless 0xC3 is absent, so it goes to DecodeOwn.
bool IsTurboSof(uint8_t m) { return m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC9 || m == 0xCA; }

int LoadBuffer(const void* pData, V_UINT32 uSize, void* pOut, V_INT32 nWidth, V_INT32 nHeight, V_INT32 nBits) {
  if (!pData || !pOut || nWidth < 1 || nWidth > 65535 || nHeight < 1 || nHeight > 65535) return KRN_ERROR_INV_PARAMETER;
  if (nBits != 8 && nBits != 12 && nBits != 16 && nBits != 24) return KRN_ERROR_INV_PARAMETER;
  const uint32_t w = static_cast<uint32_t>(nWidth), h = static_cast<uint32_t>(nHeight);
  const size_t stride = vkcodec::StrideOf(w, nBits);
  // The product is formed in 64 bits so that it cannot wrap where size_t has 32.
  if (static_cast<uint64_t>(stride) * h >= kMaxFrameBytes) return KRN_ERROR_INV_PARAMETER;
  const uint8_t* data = static_cast<const uint8_t*>(pData);
  if (uSize < 2 || data[0] != 0xFF || data[1] != kSOI) return KRN_ERROR_FILE_FORMAT;

  StreamInfo info;
  int r = ParseToFrame(data, uSize, info);
  if (r != KRN_SUCCESS) return r;
  const FrameHeader& f = info.frame;
  // This must come before the size comparison, or such a frame would be reported as a mismatch
  // instead of unsupported.
  if (f.height == 0) return KRN_ERROR_CODEC_UNSUPPORTED;  // DNL
  if (f.width != w || f.height != h) return KRN_ERROR_CODEC_MISMATCH;
  const bool turbo = f.precision == 8 && IsTurboSof(f.sof);
  const bool extended = f.precision == 12 && (f.sof == 0xC0 || f.sof == 0xC1);
  const bool lossless = f.sof == 0xC3;
  if (!turbo && !extended && !lossless) return KRN_ERROR_CODEC_UNSUPPORTED;
  const int nf = info.nFrameComponentsDeclared;
  if (nf != 1 && nf != 3) return KRN_ERROR_CODEC_MISMATCH;
  if (nf == 3 && nBits != 24) return KRN_ERROR_INV_BITS_PER_PIXEL;
  // Gray samples must fit the output depth: precision 12 is refused for 8 bits and accepted for 12
  // or 16. A 24-bit target skips this test.
  if (nf == 1 && nBits != 24 && f.precision > nBits) return KRN_ERROR_CODEC_MISMATCH;

  uint8_t* out = static_cast<uint8_t*>(pOut);
  if (turbo) {
    vkcodec::Buffer scratch(kSource);
    if (!scratch.Allocate(static_cast<size_t>(w) * 3, __LINE__)) return KRN_ERROR_NO_MEMORY;
    VkTurboDecode req{};
    req.pData = data;
    req.uSize = uSize;
    req.pOut = out;
    req.uStride = stride;
    req.nWidth = nWidth;
    req.nHeight = nHeight;
    req.nBits = nBits;
    req.nComponents = nf;
    req.pScratch = scratch.Data();
    // Coefficient buffers of a progressive or multi-scan frame, with room for padding
    // to whole MCUs; nothing larger is ever needed for a frame of this size.
    req.nMemoryLimit = static_cast<long>(static_cast<uint64_t>(w + 64) * (h + 64) * static_cast<uint64_t>(nf) * 8 +
                                         (uint64_t(16) << 20));
    return vk_turbo_decode(&req);
  }
  Target t{out, stride, w, h, nBits};
  return DecodeOwn(data, uSize, info, t);
}

int SaveBuffer(const void* pDib, const BITMAPHANDLE* pBitmap, void* pOut, V_UINT32* puSize, V_INT32 nFormat,
               V_INT32 nQuality, V_UINT32 uFlags) {
  if (!pDib || !pBitmap || !pOut || !puSize) return KRN_ERROR_INV_PARAMETER;
  if (nFormat != CODEC_FORMAT_JPEG) return KRN_ERROR_INVALID_FORMAT;
  if (nQuality < 0 || nQuality > 255) return KRN_ERROR_INV_PARAMETER;
  if (pBitmap->uStructSize != sizeof(BITMAPHANDLE)) return KRN_ERROR_INV_PARAMETER;
  CODECDIBHEADER dib;
  // Copied out, so pDib needs no particular alignment for the header fields.
  std::memcpy(&dib, pDib, sizeof dib);
  const V_INT32 bits = pBitmap->BitsPerPixel;
  const V_INT32 w = pBitmap->Width, h = pBitmap->Height;
  // A negative biHeight marks a top-down DIB, so the first stored row is the top one, as the
  // encoders receive it.
  if (dib.biSize != CODEC_DIB_HEADER_SIZE || dib.biWidth != w || dib.biHeight != -h || dib.biPlanes != 1 ||
      dib.biBitCount != bits || dib.biCompression != 0)
    return KRN_ERROR_INV_PARAMETER;
  if (w < 1 || w > 65535 || h < 1 || h > 65535) return KRN_ERROR_INV_PARAMETER;
  if (bits != 8 && bits != 12 && bits != 16 && bits != 24) return KRN_ERROR_INV_PARAMETER;
  const size_t stride = vkcodec::StrideOf(static_cast<uint32_t>(w), bits);
  if (pBitmap->BytesPerLine < 0 || static_cast<size_t>(pBitmap->BytesPerLine) != stride) return KRN_ERROR_INV_PARAMETER;
  if (static_cast<uint64_t>(stride) * static_cast<uint64_t>(h) >= kMaxFrameBytes ||
      dib.biSizeImage != stride * static_cast<size_t>(h))
    return KRN_ERROR_INV_PARAMETER;
  // LowBit and HighBit describe the sample field only for 12 and 16 bits; for 8 and 24 they are
  // not checked.
  if ((bits == 12 || bits == 16) &&
      (pBitmap->LowBit < 0 || pBitmap->LowBit > pBitmap->HighBit || pBitmap->HighBit >= bits))
    return KRN_ERROR_INV_PARAMETER;

  Source src;
  src.rows = static_cast<const uint8_t*>(pDib) + CODEC_DIB_HEADER_SIZE;
  src.stride = stride;
  src.width = static_cast<uint32_t>(w);
  src.height = static_cast<uint32_t>(h);
  src.bits = bits;
  src.order = pBitmap->Order;
  src.lowBit = pBitmap->LowBit;
  src.highBit = pBitmap->HighBit;

  uint8_t* out = static_cast<uint8_t*>(pOut);
  size_t size = 0;
  int r;
  // Quality 0 selects lossless coding at every accepted depth, so this test must precede the
  // choice by depth.
  if (nQuality == 0) {
    Sink sink(out, *puSize);
    r = EncodeLossless(src, sink);
    size = sink.Size();
  } else if (bits == 8 || bits == 24) {
    VkTurboEncode req{};
    req.pRows = src.rows;
    req.uStride = stride;
    req.nWidth = w;
    req.nHeight = h;
    req.nComponents = bits == 24 ? 3 : 1;
    req.bBgr = pBitmap->Order == KRN_ORDER_BGR;
    req.nQuality = QualityFromFactor(nQuality);
    req.bOptimize = (uFlags & CODEC_OPTION_OPTIMIZE) != 0;
    req.pOut = out;
    req.uCapacity = *puSize;
    r = vk_turbo_encode(&req);
    size = req.uSize;
  } else {
    // The 12-bit coder takes a field of at most 12 bits: bits 0 to 11 differ by 11 and pass, bits
    // 0 to 12 are refused.
    if (pBitmap->HighBit - pBitmap->LowBit > 11) return KRN_ERROR_CODEC_MISMATCH;
    Sink sink(out, *puSize);
    r = EncodeExtended12(src, QualityFromFactor(nQuality), sink);
    size = sink.Size();
  }
  if (r != KRN_SUCCESS) return r;
  if (size > 0xFFFFFFFFu) return KRN_ERROR_NO_MEMORY;
  // *puSize still holds the capacity here; it has to be compared before the next line replaces it
  // with the stream size.
  const bool fits = size <= *puSize;
  *puSize = static_cast<V_UINT32>(size);
  // When the buffer is too small the caller still gets the needed size in *puSize and can retry.
  // Any other failure leaves *puSize unchanged.
  return fits ? KRN_SUCCESS : KRN_ERROR_CODEC_TOO_SMALL;
}

}  // namespace

}  // namespace vkjpeg

extern "C" {

VKDICOM_EXPORT int fltLoadBuffer(const void* pData, V_UINT32 uSize, void* pOut, V_INT32 nReserved1, V_INT32 nWidth,
                                 V_INT32 nHeight, V_INT32 nBits, V_INT32 nReserved2, V_INT32 nReserved3) {
  (void)nReserved1;
  (void)nReserved2;
  (void)nReserved3;
  try {
    return vkjpeg::LoadBuffer(pData, uSize, pOut, nWidth, nHeight, nBits);
  } catch (const std::bad_alloc&) {
    return KRN_ERROR_NO_MEMORY;
  } catch (...) {
    // Exceptions other than a failed allocation are reported as a format error.
    return KRN_ERROR_FILE_FORMAT;
  }
}

VKDICOM_EXPORT int fltSaveBuffer(const void* pDib, const BITMAPHANDLE* pBitmap, void* pOut, V_UINT32* puSize,
                                 V_INT32 nFormat, V_INT32 nQuality, V_UINT32 uFlags) {
  try {
    return vkjpeg::SaveBuffer(pDib, pBitmap, pOut, puSize, nFormat, nQuality, uFlags);
  } catch (const std::bad_alloc&) {
    return KRN_ERROR_NO_MEMORY;
  } catch (...) {
    return KRN_ERROR_FILE_FORMAT;
  }
}

}  // extern "C"
