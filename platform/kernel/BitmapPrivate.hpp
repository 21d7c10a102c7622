// Bitmap layout helpers shared by the bitmap and conversion sources.
#pragma once

#include "KernelPrivate.hpp"
#include "KernelRows.hpp"

#include <cstdint>
#include <cstring>

namespace krn {

inline bool IsBitmapDepth(V_INT32 nBits) {
  return nBits == 1 || nBits == 8 || nBits == 12 || nBits == 16 || nBits == 24 || nBits == 32;
}

// Row stride and image size of a shape, in 64 bits; false for a shape the kernel does
// not hold (non-positive, unknown depth, or larger than KRN_MAX_BITMAP_BYTES).
inline bool BitmapLayout(V_INT32 nWidth, V_INT32 nHeight, V_INT32 nBits, V_INT32* pnBytesPerLine, uint64_t* pnSize) {
  if (nWidth <= 0 || nHeight <= 0 || !IsBitmapDepth(nBits)) return false;
  uint64_t nBpl = (static_cast<uint64_t>(nWidth) * static_cast<uint64_t>(nBits) + 31) / 32 * 4;
  if (nBpl > INT32_MAX) return false;
  uint64_t nSize = nBpl * static_cast<uint64_t>(nHeight);
  if (nSize > KRN_MAX_BITMAP_BYTES) return false;
  if (pnBytesPerLine) *pnBytesPerLine = static_cast<V_INT32>(nBpl);
  if (pnSize) *pnSize = nSize;
  return true;
}

inline bool IsHandle(const BITMAPHANDLE* p) { return p && p->uStructSize == sizeof(BITMAPHANDLE); }

// A handle whose image memory is present and large enough for its public shape: callers
// may have changed Width, Height or BytesPerLine, so every access checks again.
inline bool HasImage(const BITMAPHANDLE* p) {
  if (!IsHandle(p) || !(p->Flags & KRN_BITMAP_ALLOCATED) || !p->pPrivData) return false;
  if (p->Height <= 0 || p->Width <= 0 || !IsBitmapDepth(p->BitsPerPixel)) return false;
  V_INT32 nBpl = 0;
  uint64_t nSize = 0;
  if (!BitmapLayout(p->Width, p->Height, p->BitsPerPixel, &nBpl, &nSize)) return false;
  return p->BytesPerLine == nBpl && nSize <= p->uPrivDataSize;
}

inline uint8_t* RowPtr(const BITMAPHANDLE* p, V_INT32 nRow) {
  return static_cast<uint8_t*>(p->pPrivData) + static_cast<uint64_t>(nRow) * static_cast<uint64_t>(p->BytesPerLine);
}

// A gray sample store: 12, 16 bits, or 32 bits with the gray order.
inline bool IsGrayDepth(const BITMAPHANDLE* p) {
  return p->BitsPerPixel == 12 || p->BitsPerPixel == 16 || (p->BitsPerPixel == 32 && p->Order == KRN_ORDER_GRAY);
}
inline bool IsIndexed(const BITMAPHANDLE* p) { return p->BitsPerPixel == 1 || p->BitsPerPixel == 8; }

// HighBit when it describes the samples, else the top bit of the store.
inline V_INT32 EffectiveHighBit(const BITMAPHANDLE* p) {
  V_INT32 nStore = p->BitsPerPixel == 24 ? 8 : p->BitsPerPixel;
  if (p->BitsPerPixel == 32 && p->Order != KRN_ORDER_GRAY) nStore = 8;
  return (p->HighBit >= 0 && p->HighBit < nStore) ? p->HighBit : nStore - 1;
}

inline uint32_t MaskOf(V_INT32 nBits) { return nBits >= 32 ? 0xFFFFFFFFu : ((1u << nBits) - 1u); }

// The sample's value: masked to HighBit + 1 bits, sign-extended when signed.
inline int64_t SampleValue(uint32_t raw, V_INT32 nHighBit, bool bSigned) {
  uint32_t m = raw & MaskOf(nHighBit + 1);
  if (bSigned && nHighBit < 31 && (m >> nHighBit) & 1u) return static_cast<int64_t>(m) - (int64_t(1) << (nHighBit + 1));
  if (bSigned && nHighBit >= 31) return static_cast<int64_t>(static_cast<int32_t>(m));
  return static_cast<int64_t>(m);
}

// Internal allocation of image memory, palettes and LUTs (family 2, kernel names).
void* AllocBlock(uint64_t nBytes, int nLine);

// Fills a fresh handle (zeroed, size set) for an allocated image of that shape and
// order; allocates and zeroes the memory and, for 1 and 8 bits, a palette of 2^bits
// entries (pPalette, or black/white and a gray ramp). Returns a kernel code.
V_INT32 MakeBitmap(BITMAPHANDLE* pOut, V_INT32 nWidth, V_INT32 nHeight, V_INT32 nBits, V_INT32 nOrder,
                   const RGBQUAD* pPalette);
// Releases everything a handle owns and leaves it empty (size kept).
void ReleaseBitmap(BITMAPHANDLE* p);

}  // namespace krn
