// BITMAPHANDLE life, row and palette access, deep copies and bitmap lists.

#include "BitmapPrivate.hpp"

#include <algorithm>
#include <new>
#include <vector>

namespace krn {

// Creates, edits, copies and releases BITMAPHANDLE images and keeps ordered lists that own such
// handles. Blocks come from AllocBlock, which refuses a size that does not fit size_t, and go back
// through ReleaseBitmap, which spares pixels the caller supplied. The entry points check the
// structure size first, since it marks an initialised handle, and the row calls test the shape
// against the memory again on each call. New images and copies are built in a local handle and
// assigned to the output at the end, so a failure leaves the output untouched. List insertion and
// removal move ownership instead of copying pixels.
void* AllocBlock(uint64_t nBytes, int nLine) {
  if (nBytes > SIZE_MAX) return nullptr;
  return V_KrnAllocMemory2(static_cast<size_t>(nBytes), 1, nLine, KRN_SOURCE_BITMAP);
}

namespace {

// Up to 8 bits a palette cannot outgrow the pixel values, so 1 bit gives 2 and 8 bits give 256;
// deeper images fall back to the fixed kernel limit.
V_INT32 PaletteLimit(V_INT32 nBits) { return nBits <= 8 ? (1 << nBits) : KRN_MAX_PALETTE_COLORS; }

// Writes 2^nBits entries, so p must have room for them. With two entries the step is 255, giving
// black and white; with 256 the gray level equals the index.
void DefaultPalette(RGBQUAD* p, V_INT32 nBits) {
  V_INT32 n = 1 << nBits;
  for (V_INT32 i = 0; i < n; ++i) {
    auto v = static_cast<V_UINT8>(n == 2 ? i * 255 : i);
    p[i] = RGBQUAD{v, v, v, 0};
  }
}

// uStructSize is set again after the clearing because IsHandle recognises a handle by it; an
// emptied handle therefore stays valid for later calls.
void EmptyHandle(BITMAPHANDLE* p) {
  std::memset(p, 0, sizeof(*p));
  p->uStructSize = sizeof(BITMAPHANDLE);
}

// The bit number is per sample, not per pixel. Colour at 24 or 32 bits has 8-bit channels and gets
// 7, while 12-bit gray gets 11 and 32-bit gray gets 31.
V_INT32 DefaultHighBit(V_INT32 nBits, V_INT32 nOrder) {
  if (nBits == 24 || (nBits == 32 && nOrder != KRN_ORDER_GRAY)) return 7;
  return nBits - 1;
}

// Forces the requested order to one the depth can have: 12 and 16 bits are gray whatever was
// asked, and an unsuitable order at 24 or 32 bits becomes BGR.
V_INT32 OrderFor(V_INT32 nBits, V_INT32 nOrder) {
  switch (nBits) {
    case 12:
    case 16: return KRN_ORDER_GRAY;
    case 24: return nOrder == KRN_ORDER_RGB ? KRN_ORDER_RGB : KRN_ORDER_BGR;
    case 32: return (nOrder == KRN_ORDER_RGB || nOrder == KRN_ORDER_GRAY) ? nOrder : KRN_ORDER_BGR;
    default: return KRN_ORDER_RGB;
  }
}

// Shape fields of a handle, without memory.
void SetShape(BITMAPHANDLE* p, V_INT32 nWidth, V_INT32 nHeight, V_INT32 nBits, V_INT32 nOrder) {
  p->Width = nWidth;
  p->Height = nHeight;
  p->BitsPerPixel = nBits;
  V_INT32 nBpl = 0;
  // BitmapLayout rejects a zero width or height, so an empty shape ends with a stride of 0 instead
  // of an unset value.
  p->BytesPerLine = BitmapLayout(nWidth, nHeight, nBits, &nBpl, nullptr) ? nBpl : 0;
  p->ViewPerspective = KRN_TOP_LEFT;
  p->Order = OrderFor(nBits, nOrder);
  p->LowBit = 0;
  // Reads p->Order, not nOrder, so the order has to be normalised first: at 32 bits it decides
  // between 7 and 31.
  p->HighBit = DefaultHighBit(nBits, p->Order);
  p->PaintLowBit = 0;
  p->PaintHighBit = p->HighBit;
}

// Null means either nothing to copy or no memory. Callers tell the two apart by looking at n
// themselves.
RGBQUAD* CopyColors(const RGBQUAD* p, uint64_t n, int nLine) {
  if (!p || n == 0) return nullptr;
  auto* q = static_cast<RGBQUAD*>(AllocBlock(n * sizeof(RGBQUAD), nLine));
  if (q) std::memcpy(q, p, static_cast<size_t>(n) * sizeof(RGBQUAD));
  return q;
}

}  // namespace

// Builds a conventional image in t and assigns it to pOut last. Whatever pOut held is overwritten
// without being released, so it must not own memory on entry. A given pPalette is read for the
// full 2^nBits entries, 256 at 8 bits.
V_INT32 MakeBitmap(BITMAPHANDLE* pOut, V_INT32 nWidth, V_INT32 nHeight, V_INT32 nBits, V_INT32 nOrder,
                   const RGBQUAD* pPalette) {
  uint64_t nSize = 0;
  if (nWidth <= 0 || nHeight <= 0 || !IsBitmapDepth(nBits)) return KRN_ERROR_INV_PARAMETER;
  // Sign and depth were checked just above, so a refusal here means the image is too large, which
  // is reported as lack of memory.
  if (!BitmapLayout(nWidth, nHeight, nBits, nullptr, &nSize)) return KRN_ERROR_NO_MEMORY;
  BITMAPHANDLE t;
  EmptyHandle(&t);
  SetShape(&t, nWidth, nHeight, nBits, nOrder);
  t.pPrivData = AllocBlock(nSize, __LINE__);
  if (!t.pPrivData) return KRN_ERROR_NO_MEMORY;
  t.uPrivDataSize = nSize;
  t.nPrivMemoryKind = KRN_MEMORY_CONVENTIONAL;
  if (nBits <= 8) {
    V_INT32 n = 1 << nBits;
    t.pPalette = static_cast<RGBQUAD*>(AllocBlock(sizeof(RGBQUAD) * static_cast<uint64_t>(n), __LINE__));
    if (!t.pPalette) {
      // t has not been handed out yet, so the pixel block must go back here or nothing would refer
      // to it.
      FreeOwnFamily(t.pPrivData, __LINE__, KRN_SOURCE_BITMAP);
      return KRN_ERROR_NO_MEMORY;
    }
    if (pPalette) std::memcpy(t.pPalette, pPalette, sizeof(RGBQUAD) * static_cast<size_t>(n));
    else DefaultPalette(t.pPalette, nBits);
    t.nColors = n;
  }
  t.Flags = KRN_BITMAP_ALLOCATED;
  *pOut = t;
  return KRN_SUCCESS;
}

// Pixels are freed only for conventional memory, since user memory belongs to the caller. Palette
// and LUT are freed for either kind, as they are kernel copies even over a user buffer. Emptying
// the handle afterwards drops the old pointers, so a second release finds nothing to free.
void ReleaseBitmap(BITMAPHANDLE* p) {
  if (p->nPrivMemoryKind == KRN_MEMORY_CONVENTIONAL && p->pPrivData)
    FreeOwnFamily(p->pPrivData, __LINE__, KRN_SOURCE_BITMAP);
  FreeOwnFamily(p->pPalette, __LINE__, KRN_SOURCE_BITMAP);
  FreeOwnFamily(p->pLUT, __LINE__, KRN_SOURCE_BITMAP);
  EmptyHandle(p);
}

}  // namespace krn

using namespace krn;

// ------------------------------------------------------------------ bitmap lists
struct _KRNBITMAPLIST {
  std::vector<BITMAPHANDLE> items;
};

extern "C" {

// Describes a shape without memory, so zero sizes are accepted here although allocation refuses
// them. Pointers already in the handle are cleared, not freed; a handle that owns an image has to
// be freed before it is initialised again.
VKKRN_API V_INT32 V_KrnInitBitmap(pBITMAPHANDLE pBitmap, V_UINT32 uStructSize, V_INT32 nWidth, V_INT32 nHeight,
                                  V_INT32 nBitsPerPixel) {
  if (!pBitmap) return KRN_ERROR_INV_PARAMETER;
  if (uStructSize != sizeof(BITMAPHANDLE)) return KRN_ERROR_INV_STRUCT_SIZE;
  if (nWidth < 0 || nHeight < 0 || !IsBitmapDepth(nBitsPerPixel)) return KRN_ERROR_INV_PARAMETER;
  EmptyHandle(pBitmap);
  SetShape(pBitmap, nWidth, nHeight, nBitsPerPixel, KRN_ORDER_BGR);
  return KRN_SUCCESS;
}

// Conventional memory is delegated to MakeBitmap; user memory wraps pData without copying, so the
// buffer must outlive the handle. Rows in it must follow the kernel stride, padded to 4 bytes: 10
// pixels at 24 bits use 30 bytes but occupy 32.
VKKRN_API V_INT32 V_KrnAllocateBitmap(pBITMAPHANDLE pBitmap, V_UINT32 uStructSize, V_INT32 nMemoryKind, V_INT32 nWidth,
                                      V_INT32 nHeight, V_INT32 nBitsPerPixel, V_INT32 nOrder, const RGBQUAD* pPalette,
                                      V_INT32 nViewPerspective, void* pData, V_UINT64 uDataSize) {
  if (!pBitmap) return KRN_ERROR_INV_PARAMETER;
  if (uStructSize != sizeof(BITMAPHANDLE)) return KRN_ERROR_INV_STRUCT_SIZE;
  if (nWidth <= 0 || nHeight <= 0 || !IsBitmapDepth(nBitsPerPixel)) return KRN_ERROR_INV_PARAMETER;
  V_INT32 nBpl = 0;
  uint64_t nSize = 0;
  if (!BitmapLayout(nWidth, nHeight, nBitsPerPixel, &nBpl, &nSize)) return KRN_ERROR_NO_MEMORY;
  BITMAPHANDLE t;
  if (nMemoryKind == KRN_MEMORY_CONVENTIONAL) {
    V_INT32 r = MakeBitmap(&t, nWidth, nHeight, nBitsPerPixel, nOrder, pPalette);
    if (r != KRN_SUCCESS) return r;
  } else if (nMemoryKind == KRN_MEMORY_USER) {
    if (!pData || uDataSize < nSize) return KRN_ERROR_INV_PARAMETER;
    EmptyHandle(&t);
    SetShape(&t, nWidth, nHeight, nBitsPerPixel, nOrder);
    if (nBitsPerPixel <= 8) {
      V_INT32 n = 1 << nBitsPerPixel;
      // The palette is a kernel block even when the pixels are not, which lets ReleaseBitmap free
      // it without asking for the memory kind.
      t.pPalette = static_cast<RGBQUAD*>(AllocBlock(sizeof(RGBQUAD) * static_cast<uint64_t>(n), __LINE__));
      if (!t.pPalette) return KRN_ERROR_NO_MEMORY;
      if (pPalette) std::memcpy(t.pPalette, pPalette, sizeof(RGBQUAD) * static_cast<size_t>(n));
      else DefaultPalette(t.pPalette, nBitsPerPixel);
      t.nColors = n;
    }
    t.pPrivData = pData;
    // The whole buffer size is recorded, not just the part this shape needs, because HasImage
    // later compares the current shape with it.
    t.uPrivDataSize = uDataSize;
    t.nPrivMemoryKind = KRN_MEMORY_USER;
    t.Flags = KRN_BITMAP_ALLOCATED;
  } else {
    return KRN_ERROR_INV_PARAMETER;
  }
  // SetShape has already chosen top-left; zero or a negative value keeps that default.
  if (nViewPerspective > 0) t.ViewPerspective = nViewPerspective;
  *pBitmap = t;
  return KRN_SUCCESS;
}

VKKRN_API V_INT32 V_KrnFreeBitmap(pBITMAPHANDLE pBitmap) {
  if (!pBitmap) return KRN_ERROR_INV_PARAMETER;
  if (pBitmap->uStructSize == 0) return KRN_SUCCESS;  // never initialised: nothing owned
  // Any other size means a structure of unknown layout, whose pointer fields cannot be read, let
  // alone freed.
  if (pBitmap->uStructSize != sizeof(BITMAPHANDLE)) return KRN_ERROR_INV_STRUCT_SIZE;
  ReleaseBitmap(pBitmap);
  return KRN_SUCCESS;
}

VKKRN_API V_INT32 V_KrnLockBitmap(pBITMAPHANDLE pBitmap) {
  if (!HasImage(pBitmap)) return KRN_ERROR_INV_PARAMETER;
  ++pBitmap->nPrivLockCount;
  return KRN_SUCCESS;
}

VKKRN_API V_INT32 V_KrnUnlockBitmap(pBITMAPHANDLE pBitmap) {
  if (!HasImage(pBitmap)) return KRN_ERROR_INV_PARAMETER;
  // The count stops at zero, so a surplus unlock succeeds without driving it negative.
  if (pBitmap->nPrivLockCount > 0) --pBitmap->nPrivLockCount;
  return KRN_SUCCESS;
}

// Clips a request to the end of the image, not to the end of the row, so one call can cover
// several rows. With a stride of 8 and 3 rows, row 1 starts at offset 8 and at most 16 bytes
// remain. The caller must have checked nRow against Height, otherwise the subtraction would wrap.
// The INT32_MAX limit keeps the count within the return type.
static V_INT32 RowSpan(const BITMAPHANDLE* p, V_INT32 nRow, V_UINT32 uBytes, uint64_t* pnOffset) {
  uint64_t nTotal = static_cast<uint64_t>(p->BytesPerLine) * static_cast<uint64_t>(p->Height);
  uint64_t nOffset = static_cast<uint64_t>(nRow) * static_cast<uint64_t>(p->BytesPerLine);
  uint64_t n = std::min<uint64_t>({uBytes, nTotal - nOffset, static_cast<uint64_t>(INT32_MAX)});
  *pnOffset = nOffset;
  return static_cast<V_INT32>(n);
}

// Returns the number of bytes copied, which is less than uBytes when the request runs past the
// last row. Row padding counts as data.
VKKRN_API V_INT32 V_KrnGetBitmapRow(const BITMAPHANDLE* pBitmap, void* pBuffer, V_INT32 nRow, V_UINT32 uBytes) {
  if (!HasImage(pBitmap) || !pBuffer) return KRN_ERROR_INV_PARAMETER;
  if (nRow < 0 || nRow >= pBitmap->Height) return KRN_ERROR_INV_PARAMETER;
  uint64_t nOffset = 0;
  V_INT32 n = RowSpan(pBitmap, nRow, uBytes, &nOffset);
  std::memcpy(pBuffer, static_cast<const uint8_t*>(pBitmap->pPrivData) + nOffset, static_cast<size_t>(n));
  return n;
}

VKKRN_API V_INT32 V_KrnPutBitmapRow(pBITMAPHANDLE pBitmap, const void* pBuffer, V_INT32 nRow, V_UINT32 uBytes) {
  if (!HasImage(pBitmap) || !pBuffer) return KRN_ERROR_INV_PARAMETER;
  if (nRow < 0 || nRow >= pBitmap->Height) return KRN_ERROR_INV_PARAMETER;
  uint64_t nOffset = 0;
  V_INT32 n = RowSpan(pBitmap, nRow, uBytes, &nOffset);
  // Unlike memcpy, memmove permits a source that overlaps the image, such as another row of the
  // same bitmap.
  std::memmove(static_cast<uint8_t*>(pBitmap->pPrivData) + nOffset, pBuffer, static_cast<size_t>(n));
  return n;
}

// Needs only a valid handle, not pixels. A start beyond the palette, or no palette at all, gives 0
// entries rather than an error; with 256 entries, index 250 and a count of 20 return 6.
VKKRN_API V_INT32 V_KrnGetBitmapColors(const BITMAPHANDLE* pBitmap, V_INT32 nIndex, V_INT32 nCount, RGBQUAD* pColors) {
  if (!IsHandle(pBitmap) || !pColors || nIndex < 0 || nCount < 0) return KRN_ERROR_INV_PARAMETER;
  if (!pBitmap->pPalette || nIndex >= pBitmap->nColors) return 0;
  V_INT32 n = std::min(nCount, pBitmap->nColors - nIndex);
  std::memcpy(pColors, pBitmap->pPalette + nIndex, sizeof(RGBQUAD) * static_cast<size_t>(n));
  return n;
}

VKKRN_API V_INT32 V_KrnPutBitmapColors(pBITMAPHANDLE pBitmap, V_INT32 nIndex, V_INT32 nCount, const RGBQUAD* pColors) {
  if (!IsHandle(pBitmap) || !pColors || nIndex < 0 || nCount <= 0) return KRN_ERROR_INV_PARAMETER;
  V_INT32 nLimit = PaletteLimit(pBitmap->BitsPerPixel);
  // Comparing with nLimit - nCount avoids adding two caller values that might overflow. The first
  // test keeps that difference from going negative.
  if (nCount > nLimit || nIndex > nLimit - nCount) return KRN_ERROR_INV_PARAMETER;
  V_INT32 nOld = pBitmap->pPalette ? std::max(pBitmap->nColors, 0) : 0;
  // The palette grows just far enough and never shrinks: 16 entries written at index 14 with a
  // count of 4 become 18, while a write inside the old range keeps the block.
  V_INT32 nNew = std::max(nOld, nIndex + nCount);
  if (nNew > nOld) {
    auto* q = static_cast<RGBQUAD*>(AllocBlock(sizeof(RGBQUAD) * static_cast<uint64_t>(nNew), __LINE__));
    // The old palette is still attached here, so running out of memory changes nothing in the
    // handle.
    if (!q) return KRN_ERROR_NO_MEMORY;
    if (nOld) std::memcpy(q, pBitmap->pPalette, sizeof(RGBQUAD) * static_cast<size_t>(nOld));
    FreeOwnFamily(pBitmap->pPalette, __LINE__, KRN_SOURCE_BITMAP);
    pBitmap->pPalette = q;
    pBitmap->nColors = nNew;
  }
  std::memmove(pBitmap->pPalette + nIndex, pColors, sizeof(RGBQUAD) * static_cast<size_t>(nCount));
  return KRN_SUCCESS;
}

// A null pLUT or zero length removes the table. The USE_LUT flag is kept in step with the pointer,
// because readers decide by it whether samples go through the LUT.
VKKRN_API V_INT32 V_KrnSetBitmapLUT(pBITMAPHANDLE pBitmap, const RGBQUAD* pLUT, V_UINT32 uLength) {
  if (!IsHandle(pBitmap)) return KRN_ERROR_INV_PARAMETER;
  if (uLength > KRN_MAX_LUT_LENGTH) return KRN_ERROR_INV_PARAMETER;
  RGBQUAD* q = nullptr;
  if (pLUT && uLength) {
    // Copied before the old table is freed: a failed allocation keeps the old one, and pLUT may
    // even point at the handle's own table.
    q = CopyColors(pLUT, uLength, __LINE__);
    if (!q) return KRN_ERROR_NO_MEMORY;
  }
  FreeOwnFamily(pBitmap->pLUT, __LINE__, KRN_SOURCE_BITMAP);
  pBitmap->pLUT = q;
  pBitmap->LUTLength = q ? uLength : 0;
  if (q) pBitmap->Flags |= KRN_BITMAP_USE_LUT;
  else pBitmap->Flags &= ~static_cast<V_UINT32>(KRN_BITMAP_USE_LUT);
  return KRN_SUCCESS;
}

// Makes a copy that shares no memory with the source. The pixels become conventional memory even
// when the source wraps a user buffer. pDst is overwritten without being released, so it must not
// own anything on entry.
VKKRN_API V_INT32 V_KrnCopyBitmap(pBITMAPHANDLE pDst, const BITMAPHANDLE* pSrc, V_UINT32 uStructSize) {
  if (!pDst || !pSrc || pDst == pSrc) return KRN_ERROR_INV_PARAMETER;
  if (uStructSize != sizeof(BITMAPHANDLE) || !IsHandle(pSrc)) return KRN_ERROR_INV_STRUCT_SIZE;
  BITMAPHANDLE t = *pSrc;
  // Every borrowed pointer is cleared before anything can fail. The error exits below call
  // ReleaseBitmap on t, which would otherwise free the source's blocks.
  t.pPrivData = nullptr;
  t.uPrivDataSize = 0;
  t.nPrivMemoryKind = 0;
  t.nPrivLockCount = 0;
  t.pPrivOverlays = nullptr;
  t.pPalette = nullptr;
  t.pLUT = nullptr;
  t.Flags &= ~static_cast<V_UINT32>(KRN_BITMAP_ALLOCATED);
  // A source that was only initialised has no pixels to copy and passes through with its shape,
  // palette and LUT. One that claims pixels its shape does not match is refused.
  if (pSrc->Flags & KRN_BITMAP_ALLOCATED) {
    if (!HasImage(pSrc)) return KRN_ERROR_INV_PARAMETER;
    // Sized by the shape, so spare bytes at the end of a larger user buffer are not carried over.
    uint64_t nSize = static_cast<uint64_t>(pSrc->BytesPerLine) * static_cast<uint64_t>(pSrc->Height);
    t.pPrivData = AllocBlock(nSize, __LINE__);
    if (!t.pPrivData) return KRN_ERROR_NO_MEMORY;
    std::memcpy(t.pPrivData, pSrc->pPrivData, static_cast<size_t>(nSize));
    t.uPrivDataSize = nSize;
    t.nPrivMemoryKind = KRN_MEMORY_CONVENTIONAL;
    t.Flags |= KRN_BITMAP_ALLOCATED;
  }
  if (pSrc->pPalette && pSrc->nColors > 0) {
    // A palette never exceeds its block: cut a hostile nColors at what is there.
    uint64_t nHave = BlockSize(pSrc->pPalette) / sizeof(RGBQUAD);
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(pSrc->nColors), nHave ? nHave : 0);
    t.pPalette = CopyColors(pSrc->pPalette, n, __LINE__);
    // The count follows what was really copied, so it cannot claim entries that the new block
    // lacks.
    t.nColors = static_cast<V_INT32>(t.pPalette ? n : 0);
    if (n && !t.pPalette) {
      // t already owns the copied pixels at this point and pDst has not seen them.
      ReleaseBitmap(&t);
      return KRN_ERROR_NO_MEMORY;
    }
  }
  if (pSrc->pLUT && pSrc->LUTLength > 0) {
    uint64_t nHave = BlockSize(pSrc->pLUT) / sizeof(RGBQUAD);
    // LUTLength is a public field and may have been changed, so the block's real size limits how
    // much is read.
    uint64_t n = std::min<uint64_t>(pSrc->LUTLength, nHave);
    t.pLUT = CopyColors(pSrc->pLUT, n, __LINE__);
    t.LUTLength = static_cast<V_UINT32>(t.pLUT ? n : 0);
    if (n && !t.pLUT) {
      // Frees the pixels and the palette copied so far.
      ReleaseBitmap(&t);
      return KRN_ERROR_NO_MEMORY;
    }
  }
  *pDst = t;
  return KRN_SUCCESS;
}

// ------------------------------------------------------------------ bitmap lists
VKKRN_API V_INT32 V_KrnCreateBitmapList(HBITMAPLIST* phList) {
  if (!phList) return KRN_ERROR_INV_PARAMETER;
  *phList = nullptr;
  auto* p = new (std::nothrow) _KRNBITMAPLIST();
  if (!p) return KRN_ERROR_NO_MEMORY;
  V_KrnRegisterObject(KRN_KIND_OBJECT, p, __LINE__, KRN_SOURCE_BITMAP);
  *phList = p;
  return KRN_SUCCESS;
}

VKKRN_API V_INT32 V_KrnDestroyBitmapList(HBITMAPLIST hList) {
  if (!hList) return KRN_SUCCESS;
  // The vector holds plain structures whose destruction frees nothing, so each image is released
  // explicitly before the list goes.
  for (BITMAPHANDLE& b : hList->items) ReleaseBitmap(&b);
  V_KrnUnregisterObject(KRN_KIND_OBJECT, hList, __LINE__, KRN_SOURCE_BITMAP);
  delete hList;
  return KRN_SUCCESS;
}

// The cast loses nothing, because insertion stops the list at INT32_MAX items.
VKKRN_API V_INT32 V_KrnGetBitmapListCount(HBITMAPLIST hList, V_UINT32* puCount) {
  if (!hList || !puCount) return KRN_ERROR_INV_PARAMETER;
  *puCount = static_cast<V_UINT32>(hList->items.size());
  return KRN_SUCCESS;
}

// Hands out a shallow copy: its pointers still refer to the list's memory and the list remains the
// owner. V_KrnRemoveBitmapListItem is the call that gives an item away.
VKKRN_API V_INT32 V_KrnGetBitmapListItem(HBITMAPLIST hList, V_INT32 nIndex, pBITMAPHANDLE pBitmap,
                                         V_UINT32 uStructSize) {
  if (!hList || !pBitmap) return KRN_ERROR_INV_PARAMETER;
  if (uStructSize != sizeof(BITMAPHANDLE)) return KRN_ERROR_INV_STRUCT_SIZE;
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= hList->items.size()) return KRN_ERROR_INV_PARAMETER;
  *pBitmap = hList->items[static_cast<size_t>(nIndex)];
  return KRN_SUCCESS;
}

// Moves the image into the list. An index of -1 or the current count appends; a smaller one shifts
// the later items up.
VKKRN_API V_INT32 V_KrnInsertBitmapListItem(HBITMAPLIST hList, V_INT32 nIndex, pBITMAPHANDLE pBitmap) {
  if (!hList || !pBitmap) return KRN_ERROR_INV_PARAMETER;
  if (!IsHandle(pBitmap)) return KRN_ERROR_INV_STRUCT_SIZE;
  size_t n = hList->items.size();
  if (n >= static_cast<size_t>(INT32_MAX)) return KRN_ERROR_NO_MEMORY;
  size_t at;
  if (nIndex == -1) at = n;
  else if (nIndex >= 0 && static_cast<size_t>(nIndex) <= n) at = static_cast<size_t>(nIndex);
  else return KRN_ERROR_INV_PARAMETER;
  try {
    // The exception is caught here so that it does not leave a C interface. On failure the
    // caller's handle is unchanged and still owns its image.
    hList->items.insert(hList->items.begin() + static_cast<std::ptrdiff_t>(at), *pBitmap);
  } catch (const std::bad_alloc&) {
    return KRN_ERROR_NO_MEMORY;
  }
  // The list's copy now owns the blocks; leaving the pointers here as well would let both sides
  // free them.
  EmptyHandle(pBitmap);
  return KRN_SUCCESS;
}

// The reverse of insertion: the structure is copied out before the erase, and the caller must free
// it from then on. Later items move down by one.
VKKRN_API V_INT32 V_KrnRemoveBitmapListItem(HBITMAPLIST hList, V_INT32 nIndex, pBITMAPHANDLE pBitmap,
                                            V_UINT32 uStructSize) {
  if (!hList || !pBitmap) return KRN_ERROR_INV_PARAMETER;
  if (uStructSize != sizeof(BITMAPHANDLE)) return KRN_ERROR_INV_STRUCT_SIZE;
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= hList->items.size()) return KRN_ERROR_INV_PARAMETER;
  *pBitmap = hList->items[static_cast<size_t>(nIndex)];
  hList->items.erase(hList->items.begin() + nIndex);
  return KRN_SUCCESS;
}

// ------------------------------------------------------------------ gray kind
static V_INT32 KindOfRamp(const RGBQUAD* p, uint64_t n) {
  // Stops at the first entry whose channels differ, since one coloured entry makes the table not
  // gray. Equal neighbours are allowed in a ramp: 0, 0, 128, 255 counts as increasing.
  if (!p || n == 0) return KRN_GRAY_NONE;
  for (uint64_t i = 0; i < n; ++i)
    if (p[i].rgbRed != p[i].rgbGreen || p[i].rgbRed != p[i].rgbBlue) return KRN_GRAY_NONE;
  if (n == 1) return KRN_GRAY_OTHER;
  bool bUp = true, bDown = true;
  for (uint64_t i = 1; i < n; ++i) {
    if (p[i].rgbRed < p[i - 1].rgbRed) bUp = false;
    if (p[i].rgbRed > p[i - 1].rgbRed) bDown = false;
  }
  // A constant table such as 5, 5, 5 passes both direction tests, so the ends must differ too;
  // otherwise it falls through to KRN_GRAY_OTHER.
  if (bUp && p[n - 1].rgbRed > p[0].rgbRed) return KRN_GRAY_INCREASING;
  if (bDown && p[n - 1].rgbRed < p[0].rgbRed) return KRN_GRAY_DECREASING;
  return KRN_GRAY_OTHER;
}

// Judges by tables and depth alone, so an image without pixels can be asked too. Indexed images
// are classed by their palette, gray depths by an active LUT, and a gray depth without one counts
// as increasing.
VKKRN_API V_INT32 V_KrnGetBitmapGrayKind(const BITMAPHANDLE* pBitmap, V_INT32* pnKind) {
  if (!IsHandle(pBitmap) || !pnKind) return KRN_ERROR_INV_PARAMETER;
  const BITMAPHANDLE* p = pBitmap;
  if (IsIndexed(p)) {
    uint64_t n = std::min<uint64_t>(p->nColors > 0 ? static_cast<uint64_t>(p->nColors) : 0,
                                    BlockSize(p->pPalette) / sizeof(RGBQUAD));
    *pnKind = KindOfRamp(p->pPalette, n);
  } else if (IsGrayDepth(p)) {
    if ((p->Flags & KRN_BITMAP_USE_LUT) && p->pLUT && p->LUTLength) {
      uint64_t n = std::min<uint64_t>(p->LUTLength, BlockSize(p->pLUT) / sizeof(RGBQUAD));
      *pnKind = KindOfRamp(p->pLUT, n);
    } else {
      *pnKind = KRN_GRAY_INCREASING;
    }
  } else {
    *pnKind = KRN_GRAY_NONE;
  }
  return KRN_SUCCESS;
}

// ------------------------------------------------------------------ overlays
// No overlay planes are kept yet: the count is 0 and every plane index is out of range.
VKKRN_API V_INT32 V_KrnGetOverlayCount(const BITMAPHANDLE* pBitmap, V_UINT32* puCount, V_UINT32) {
  if (!IsHandle(pBitmap) || !puCount) return KRN_ERROR_INV_PARAMETER;
  *puCount = 0;
  return KRN_SUCCESS;
}
VKKRN_API V_INT32 V_KrnGetOverlayAttributes(const BITMAPHANDLE*, V_UINT32, void*, V_UINT32, V_UINT32) {
  return KRN_ERROR_NOT_SUPPORTED;
}
VKKRN_API V_INT32 V_KrnSetOverlayAttributes(pBITMAPHANDLE, V_UINT32, const void*, V_UINT32) {
  return KRN_ERROR_NOT_SUPPORTED;
}
VKKRN_API V_INT32 V_KrnGetOverlayBitmap(const BITMAPHANDLE*, V_UINT32, pBITMAPHANDLE, V_UINT32, V_UINT32) {
  return KRN_ERROR_NOT_SUPPORTED;
}
VKKRN_API V_INT32 V_KrnSetOverlayBitmap(pBITMAPHANDLE, V_UINT32, pBITMAPHANDLE, V_UINT32) {
  return KRN_ERROR_NOT_SUPPORTED;
}
VKKRN_API V_INT32 V_KrnUpdateBitmapOverlayBits(pBITMAPHANDLE, V_UINT32, V_UINT32) { return KRN_ERROR_NOT_SUPPORTED; }

}  // extern "C"
