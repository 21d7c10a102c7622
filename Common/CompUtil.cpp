// Runs a JPEG 2000 filter plug-in against memory instead of disk. Both directions load the
// plug-in, fill a load or save record, point the kernel's file I/O at a MemoryFile through
// MemoryFileRedirect, and call the plug-in's entry point. While decoding, the filter reads the
// codestream through the memory callbacks and delivers rows to PutRows, which stores them in the
// target bitmap. While encoding, it pulls rows through RowsBegin, RowsGet and RowsEnd and writes
// the codestream into the memory file. The contexts and the MemoryFile live on the caller's stack,
// so they are valid for that one call, and the redirection must be undone before the plug-in is
// unloaded.
#define VK_SOURCE VK_SOURCE_NAME(CompUtil)
#include "CompUtil.hpp"

#include "Utils.hpp"
#include "VKDicom/VKDicom.h"

#include <cstring>
#include <new>

namespace vkd {

namespace {

// The filter's entry points (its contract header lives with the plug-in).
typedef V_INT32 (*pfnFltLoad)(pKRNFILTERLOAD pLoad);
typedef V_INT32 (*pfnFltSave)(pKRNFILTERSAVE pSave);

// The one valid handle is a constant, so a handle carries no state of its own: position and size
// live in the MemoryFile. With any other handle this yields null, which the callbacks turn into
// -1.
MemoryFile* FileOf(void* pUserData, V_INT32 hFile) {
  return hFile == kMemoryFileHandle ? static_cast<MemoryFile*>(pUserData) : nullptr;
}

// The memory file must use the kernel allocator because its buffer can pass to the caller, who
// releases it with V_KrnFreeMemory1. Row buffers further down use VK_ALLOC and VK_FREE instead;
// the two families must not be mixed.
V_UINT8* KernelAlloc(V_UINT64 n) { return static_cast<V_UINT8*>(V_KrnAllocMemory1(n, 0, __LINE__, VK_SOURCE)); }
V_UINT8* KernelRealloc(V_UINT8* p, V_UINT64 n) {
  return static_cast<V_UINT8*>(V_KrnReallocMemory1(p, n, __LINE__, VK_SOURCE));
}
void KernelFree(void* p) {
  if (p) V_KrnFreeMemory1(p, __LINE__, VK_SOURCE);
}

// Changes the logical size within the present capacity and never allocates. The position stays
// put, so after a cut it may lie beyond the end, and reads then return -1 until a seek brings it
// back.
V_INT32 MemoryFileTruncate(void* pUserData, V_INT32 hFile, V_UINT64 nSize) {
  MemoryFile* f = FileOf(pUserData, hFile);
  if (!f || nSize > f->nCapacity) return -1;
  f->nSize = nSize;
  return 0;
}

// Makes room for end bytes: the grow callback first, then our own growth.
V_INT32 Grow(MemoryFile* f, V_UINT64 nEnd) {
  // Rounds up to whole grains of 32768 bytes so that many small writes do not each reallocate:
  // nEnd 40000 gives 72767 / 32768 = 2 grains, or 65536 bytes, while exactly 32768 stays at one
  // grain.
  const V_UINT64 nCapacity = (nEnd + kMemoryFileGrain - 1) / kMemoryFileGrain * kMemoryFileGrain;
  if (f->pfnGrow) {
    // The callback works on copies, so one that declines cannot leave the file with a half-changed
    // buffer or capacity.
    V_UINT8* pBuffer = f->pBuffer;
    V_UINT64 nNew = f->nCapacity;
    if (f->pfnGrow(nCapacity, &pBuffer, &nNew, f->pGrowContext) == 1) {
      f->pBuffer = pBuffer;
      f->nCapacity = nNew;
      return 1;
    }
  }
  // A fixed buffer ends here with an error code, which MemoryFileWrite returns without having
  // stored anything.
  if (!(f->nFlags & kMemoryFileGrowable)) return KRN_ERROR_BUFFER_TOO_SMALL;
  V_UINT8* p = f->pBuffer ? KernelRealloc(f->pBuffer, nCapacity) : KernelAlloc(nCapacity);
  if (!p) return 1;  // the old buffer stays; the write is cut to what fits
  // Bytes between the old capacity and the new one are not left uninitialised: a seek
  // past the end followed by a write would otherwise hand out stale heap contents.
  std::memset(p + f->nCapacity, 0, nCapacity - f->nCapacity);
  f->pBuffer = p;
  f->nCapacity = nCapacity;
  return 1;
}

}  // namespace

// The path is ignored, since pUserData already names the file. Each open rewinds to the start;
// truncation drops the contents but keeps the buffer and its capacity for reuse.
V_INT32 MemoryFileOpen(void* pUserData, const char*, V_UINT32 nFlags, V_UINT32) {
  MemoryFile* f = static_cast<MemoryFile*>(pUserData);
  if (!f) return -1;
  f->nPosition = 0;
  if (nFlags & KRN_O_TRUNC) f->nSize = 0;
  return kMemoryFileHandle;
}

// Returns the number of bytes copied, 0 exactly at the end, or -1 when the position lies past it.
// The whole destination is cleared first, even when the call then fails, so the tail of a short
// read holds zeros.
V_INT32 MemoryFileRead(void* pUserData, V_INT32 hFile, void* pBuffer, V_UINT32 nCount) {
  MemoryFile* f = FileOf(pUserData, hFile);
  if (pBuffer && nCount) std::memset(pBuffer, 0, nCount);
  if (!f || !pBuffer || f->nPosition > f->nSize) return -1;
  V_UINT64 n = f->nSize - f->nPosition;
  if (n > nCount) n = nCount;
  // The count is returned as a signed 32-bit value, so a larger transfer is cut to keep the result
  // from turning negative.
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  if (n) std::memcpy(pBuffer, f->pBuffer + f->nPosition, n);
  f->nPosition += n;
  return static_cast<V_INT32>(n);
}

// May store fewer bytes than asked. With capacity 32768, position 32760 and 100 bytes to write, a
// failed reallocation still makes Grow return 1; 8 bytes are then copied and 8 is returned.
// Callers must therefore compare the result with nCount.
V_INT32 MemoryFileWrite(void* pUserData, V_INT32 hFile, const void* pData, V_UINT32 nCount) {
  MemoryFile* f = FileOf(pUserData, hFile);
  if (!f || !pData) return -1;
  const V_UINT64 nEnd = f->nPosition + nCount;
  if (nEnd > f->nCapacity) {
    const V_INT32 r = Grow(f, nEnd);
    if (r != 1) return r;
  }
  // After a failed growth the position can still lie beyond the capacity, and the unsigned
  // subtraction below would wrap to a huge count.
  if (f->nPosition > f->nCapacity) return -1;
  V_UINT64 n = f->nCapacity - f->nPosition;
  if (n > nCount) n = nCount;
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  if (n) std::memcpy(f->pBuffer + f->nPosition, pData, n);
  f->nPosition += n;
  // The size only moves forward here: overwriting bytes in the middle leaves the end where it was.
  if (f->nPosition > f->nSize) f->nSize = f->nPosition;
  return static_cast<V_INT32>(n);
}

// Origins 0, 1 and 2 count from the start, the current position and the end. A target past the end
// is accepted: a later write grows the buffer to reach it, while a read there fails.
V_INT64 MemoryFileSeek(void* pUserData, V_INT32 hFile, V_INT64 nOffset, V_INT32 nOrigin) {
  MemoryFile* f = FileOf(pUserData, hFile);
  if (!f) return -1;
  V_INT64 nBase;
  switch (nOrigin) {
    case 0: nBase = 0; break;
    case 1: nBase = static_cast<V_INT64>(f->nPosition); break;
    case 2: nBase = static_cast<V_INT64>(f->nSize); break;
    default: return -1;
  }
  V_INT64 nNew;
  if (__builtin_add_overflow(nBase, nOffset, &nNew) || nNew < 0) return -1;  // position unchanged
  f->nPosition = static_cast<V_UINT64>(nNew);
  return nNew;
}

V_INT32 MemoryFileClose(void* pUserData, V_INT32 hFile) {
  MemoryFile* f = FileOf(pUserData, hFile);
  if (!f) return -1;
  // Gives back the slack left by grain rounding. Buffers with a grow callback are left alone
  // because the callback may have supplied them. The shrink may move the block, even one the
  // caller passed in, so the pointer must be read from the MemoryFile afterwards.
  if (f->nCapacity > f->nSize && !f->pfnGrow && (f->nFlags & kMemoryFileGrowable) && f->pBuffer) {
    // An empty file is freed outright rather than reallocated to zero bytes, leaving a null buffer
    // with capacity 0.
    if (f->nSize == 0) {
      KernelFree(f->pBuffer);
      f->pBuffer = nullptr;
      f->nCapacity = 0;
    } else if (V_UINT8* p = KernelRealloc(f->pBuffer, f->nSize)) {
      f->pBuffer = p;
      f->nCapacity = f->nSize;
    }
  }
  return 0;
}

// Keeps a pointer to the file and also passes it to the kernel as user data, so the MemoryFile
// must outlive this object. A refused installation shows only in Installed(), which must be
// checked before the filter runs.
MemoryFileRedirect::MemoryFileRedirect(MemoryFile* pFile) : m_pFile(pFile), m_previous{}, m_bInstalled(false) {
  KRNFILEIO io{};
  io.uStructSize = sizeof io;
  io.pfnOpen = MemoryFileOpen;
  io.pfnRead = MemoryFileRead;
  io.pfnWrite = MemoryFileWrite;
  io.pfnSeek = MemoryFileSeek;
  io.pfnTruncate = MemoryFileTruncate;
  io.pfnClose = MemoryFileClose;
  io.pUserData = pFile;
  m_previous.uStructSize = sizeof m_previous;
  m_bInstalled = V_KrnSetFileIO(&io, &m_previous) != FALSE;
}

// Covers early exits. After Finish the flag is clear and this does nothing. Passing 1 restores the
// I/O without releasing the buffer, which stays in the MemoryFile.
MemoryFileRedirect::~MemoryFileRedirect() {
  if (m_bInstalled) Finish(1, nullptr, nullptr);
}

void MemoryFileRedirect::Finish(V_INT32 nResult, V_UINT8** ppBuffer, V_UINT64* pnSize) {
  if (m_bInstalled) {
    V_KrnSetFileIO(&m_previous, nullptr);
    m_bInstalled = false;
  }
  // A buffer that is not owned is handed back even after a failure, because growth may have moved
  // it and the caller's old pointer would then be stale.
  const bool bHandOut = nResult == 1 || !(m_pFile->nFlags & kMemoryFileOwned);
  if (!bHandOut) {
    KernelFree(m_pFile->pBuffer);
    m_pFile->pBuffer = nullptr;
    m_pFile->nSize = m_pFile->nCapacity = 0;
  }
  if (ppBuffer) *ppBuffer = m_pFile->pBuffer;
  if (pnSize) *pnSize = m_pFile->nSize;
}

// Rounds up to the next of 8, 12 or 16 bits, so 10 becomes 12 and 13 becomes 16. Depths above 16,
// such as 24, pass through unchanged.
V_INT32 J2kRowDepth(V_INT32 nBits) {
  if (nBits <= 8) return 8;
  if (nBits <= 12) return 12;
  if (nBits <= 16) return 16;
  return nBits;
}

namespace {

// Bytes per row, padded to a multiple of four: 5 pixels of 12 bits are 60 bits, (60 + 31) / 32 = 2
// words, so 8 bytes. The product is formed in 64 bits so that wide, deep rows do not overflow it.
V_INT32 StrideOf(V_INT32 nWidth, V_INT32 nBits) {
  return static_cast<V_INT32>(((static_cast<V_INT64>(nWidth) * nBits + 31) / 32) * 4);
}

// Below 24 bits there is no colour order to state. From 24 bits up, an order other than RGB or
// gray is treated as BGR.
V_UINT32 OrderFlag(V_INT32 nBits, V_INT32 nOrder) {
  if (nBits < 24) return 0;
  if (nOrder == KRN_ORDER_RGB) return KRN_CRF_BYTEORDERRGB;
  if (nOrder == KRN_ORDER_GRAY) return KRN_CRF_BYTEORDERGRAY;
  return KRN_CRF_BYTEORDERBGR;
}

// One row through the kernel's colour-resolution change: the row is wrapped as a one-row
// bitmap of format fmt and converted to the depth and order of want.
V_INT32 ConvertRow(const BITMAPHANDLE& fmt, V_UINT8* pRow, V_INT32 nBits, V_INT32 nOrder, const BITMAPHANDLE* pPaletteOf,
                   V_UINT8* pOut, V_UINT32 nOutBytes, BITMAPHANDLE* pResultFormat) {
  BITMAPHANDLE src{};
  V_INT32 rc = V_KrnAllocateBitmap(&src, sizeof src, KRN_MEMORY_USER, fmt.Width, 1, fmt.BitsPerPixel, fmt.Order,
                                   fmt.pPalette, KRN_TOP_LEFT, pRow, static_cast<V_UINT64>(fmt.BytesPerLine));
  if (rc != KRN_SUCCESS) return rc;
  // The allocation call takes neither the used bit range nor the sign, so both are carried over
  // before converting; otherwise the conversion would not know which bits of a sample count.
  src.LowBit = fmt.LowBit;
  src.HighBit = fmt.HighBit;
  src.Flags |= fmt.Flags & KRN_BITMAP_SIGNED;
  BITMAPHANDLE dst{};
  V_UINT32 uFlags = OrderFlag(nBits, nOrder);
  const RGBQUAD* pPalette = nullptr;
  V_UINT32 nColors = 0;
  // For results of up to 8 bits the supplied palette is imposed, so the pixel indices refer to
  // colours that bitmap already has.
  if (nBits <= 8 && pPaletteOf && pPaletteOf->pPalette && pPaletteOf->nColors > 0) {
    uFlags |= KRN_CRF_USERPALETTE;
    pPalette = pPaletteOf->pPalette;
    nColors = static_cast<V_UINT32>(pPaletteOf->nColors);
  }
  rc = V_KrnColorResBitmap(&src, &dst, sizeof dst, nBits, uFlags, pPalette, nColors);
  if (rc == KRN_SUCCESS) {
    if (V_KrnGetBitmapRow(&dst, pOut, 0, nOutBytes) < 0) rc = KRN_ERROR_INV_PARAMETER;
    // Reports just the bit range and the sign of the converted row. RowsBegin uses this to
    // describe its output format; the other callers pass null.
    if (pResultFormat) {
      pResultFormat->LowBit = dst.LowBit;
      pResultFormat->HighBit = dst.HighBit;
      pResultFormat->Flags = dst.Flags & KRN_BITMAP_SIGNED;
    }
    V_KrnFreeBitmap(&dst);
  }
  V_KrnFreeBitmap(&src);
  return rc;
}

// ---------------------------------------------------------------- decoding

struct DecodeContext {
  pBITMAPHANDLE pTarget;
  BITMAPHANDLE format;  // the rows as the filter delivers them
  V_UINT8* pRowBuffer;  // target-sized, when the depths differ
  pKRNFILEREADCALLBACK pfnUser;
  void* pUser;
};

// Called by the filter with nLines consecutive rows, packed at format.BytesPerLine and starting at
// image row nRow. The bitmap argument is ignored in favour of the context's target. Each row index
// is checked against the target height, so a bad row stops the load after earlier rows of the
// block have been stored.
V_INT32 PutRows(pKRNFILEINFO pInfo, pBITMAPHANDLE, V_UINT8* pBuffer, V_UINT32 uFlags, V_INT32 nRow, V_INT32 nLines,
                void* pUserData) {
  DecodeContext* c = static_cast<DecodeContext*>(pUserData);
  pBITMAPHANDLE t = c->pTarget;
  if (!pBuffer || nLines < 0) return KRN_ERROR_INV_PARAMETER;
  for (V_INT32 i = 0; i < nLines; ++i) {
    const V_INT32 y = nRow + i;
    if (y < 0 || y >= t->Height) return KRN_ERROR_INV_PARAMETER;
    V_UINT8* pRow = pBuffer + static_cast<size_t>(i) * static_cast<size_t>(c->format.BytesPerLine);
    const V_UINT8* pPut = pRow;
    V_UINT32 nBytes = static_cast<V_UINT32>(c->format.BytesPerLine);
    if (c->pRowBuffer) {
      nBytes = static_cast<V_UINT32>(t->BytesPerLine);
      const V_INT32 rc = ConvertRow(c->format, pRow, t->BitsPerPixel, t->Order, t, c->pRowBuffer, nBytes, nullptr);
      if (rc != KRN_SUCCESS) return rc;
      pPut = c->pRowBuffer;
    }
    if (nBytes > static_cast<V_UINT32>(t->BytesPerLine)) return KRN_ERROR_INV_PARAMETER;
    if (V_KrnPutBitmapRow(t, pPut, y, nBytes) < 0) return KRN_ERROR_INV_PARAMETER;
  }
  // The user callback runs once per block, after its rows are in the bitmap. It receives the
  // filter's own rows, not the converted ones, and a result other than KRN_SUCCESS is returned to
  // the filter.
  if (c->pfnUser) {
    const V_INT32 rc = c->pfnUser(pInfo, t, pBuffer, uFlags, nRow, nLines, c->pUser);
    if (rc != KRN_SUCCESS) return rc;
  }
  return KRN_SUCCESS;
}

}  // namespace

// The file information must be filled in beforehand: format, size, depth and order are read from
// it before the filter runs. With bReady set, the rows go into the caller's allocated bitmap and
// are converted if its depth differs; otherwise a bitmap is allocated here.
V_INT32 CEmbeddedCompressionBase::DecodeJ2K(const V_UINT8* pData, V_UINT32 nCount, pKRNJ2KDECODEREQUEST pRequest) {
  if (!m_pszModulePath || !pData || !nCount || !pRequest || !pRequest->pBitmap) return KRN_ERROR_INV_PARAMETER;
  pBITMAPHANDLE t = pRequest->pBitmap;
  if (pRequest->bReady && !(t->Flags & KRN_BITMAP_ALLOCATED)) return KRN_ERROR_INV_PARAMETER;
  pKRNFILEINFO pInfo = pRequest->pFileInfo;
  if (!pInfo) return KRN_ERROR_INV_PARAMETER;
  if (!pRequest->bReady) {
    const V_INT32 rc = V_KrnInitBitmap(t, pRequest->uBitmapStructSize, 1, 1, 1);
    if (rc != KRN_SUCCESS) return rc;
  }
  if (pInfo->Format != KRN_FORMAT_J2K) return KRN_ERROR_INVALID_FORMAT;
  if (pInfo->Width <= 0 || pInfo->Height <= 0) return KRN_ERROR_INV_PARAMETER;

  DecodeContext ctx{};
  ctx.pTarget = t;
  ctx.pfnUser = pRequest->pfnCallback;
  ctx.pUser = pRequest->pUserData;
  BITMAPHANDLE& fmt = ctx.format;
  fmt.uStructSize = sizeof fmt;
  fmt.Width = pInfo->Width;
  fmt.Height = pInfo->Height;
  fmt.BitsPerPixel = J2kRowDepth(pInfo->BitsPerPixel);
  fmt.BytesPerLine = StrideOf(fmt.Width, fmt.BitsPerPixel);
  fmt.Order = pInfo->Order;
  fmt.ViewPerspective = pInfo->ViewPerspective;
  fmt.XResolution = pInfo->XResolution;
  fmt.YResolution = pInfo->YResolution;
  fmt.LowBit = 0;
  // Below 24 bits the top bit follows the row depth, not the stream's depth: a 10-bit image
  // arrives in 12-bit rows and gets HighBit 11. From 24 bits up the range is fixed at 0 to 7.
  fmt.HighBit = fmt.BitsPerPixel >= 24 ? 7 : fmt.BitsPerPixel - 1;

  bool bAllocated = false;
  if (!pRequest->bReady) {
    const V_INT32 nOrder = fmt.BitsPerPixel >= 24 ? fmt.Order : KRN_ORDER_GRAY;
    const V_INT32 rc = V_KrnAllocateBitmap(t, pRequest->uBitmapStructSize, KRN_MEMORY_CONVENTIONAL, fmt.Width,
                                           fmt.Height, fmt.BitsPerPixel, nOrder, nullptr, KRN_TOP_LEFT, nullptr, 0);
    if (rc != KRN_SUCCESS) return rc;
    bAllocated = true;
  }
  t->ViewPerspective = fmt.ViewPerspective;
  t->XResolution = fmt.XResolution;
  t->YResolution = fmt.YResolution;
  if (t->BitsPerPixel >= 24) t->Order = fmt.Order;
  // Common exit for failures from here on. It frees the bitmap only if this call allocated it; a
  // ready bitmap remains the caller's.
  auto fail = [&](V_INT32 rc) {
    if (ctx.pRowBuffer) VK_FREE(ctx.pRowBuffer);
    if (bAllocated) V_KrnFreeBitmap(t);
    return rc;
  };
  // Only the depth is compared. Colour targets have just taken over the stream's order, so a
  // difference in order alone needs no conversion.
  if (t->BitsPerPixel != fmt.BitsPerPixel) {
    ctx.pRowBuffer = static_cast<V_UINT8*>(VK_ALLOC(static_cast<size_t>(t->BytesPerLine)));
    if (!ctx.pRowBuffer) return fail(KRN_ERROR_NO_MEMORY);
  }

  SiblingLoader loader(SiblingModule::Jpeg2000);
  if (!loader.LoadFrom(m_pszModulePath)) return fail(KRN_ERROR_J2K_FILTER_MISSING);
  auto load = reinterpret_cast<pfnFltLoad>(loader.Function("fltLoad"));
  if (!load) return fail(KRN_ERROR_INV_PARAMETER);

  KRNLOADFILEOPTION zero{};
  zero.uStructSize = sizeof zero;
  KRNFILTERLOAD rec{};
  rec.uStructSize = sizeof rec;
  // A placeholder name: MemoryFileOpen ignores the path.
  rec.pszFile = "DUMMY";
  rec.pBitmap = t;
  rec.uBitmapStructSize = pRequest->uBitmapStructSize;
  rec.pfnCallback = PutRows;
  rec.pFileInfo = pInfo;
  rec.pUserData = &ctx;
  rec.pLoadOptions = pRequest->pLoadOptions ? pRequest->pLoadOptions : &zero;

  MemoryFile file;
  file.pBuffer = const_cast<V_UINT8*>(pData);  // neither owned nor growable: never written
  file.nCapacity = file.nSize = nCount;
  MemoryFileRedirect redirect(&file);
  if (!redirect.Installed()) return fail(KRN_ERROR_INV_PARAMETER);
  const V_INT32 rc = load(&rec);
  // The I/O is restored while the plug-in is still loaded. On success the bitmap stays with the
  // caller and just the row buffer is released.
  redirect.Finish(rc, nullptr, nullptr);
  loader.Unload();
  return rc == KRN_SUCCESS ? (ctx.pRowBuffer ? (VK_FREE(ctx.pRowBuffer), rc) : rc) : fail(rc);
}

// ---------------------------------------------------------------- encoding

namespace {

// State shared by the three row callbacks during one save. The row buffers come from VK_ALLOC and
// the table from the kernel allocator, so EndContext releases them differently.
struct EncodeContext {
  pBITMAPHANDLE pSource;
  BITMAPHANDLE format;      // the rows the filter asked for
  bool bConvert;
  V_UINT8* pIn;             // one source row
  V_UINT8* pOut;            // the rows handed out
  V_UINT32 nOutRows;        // rows pOut holds room for
  RGBQUAD* pTable;          // palette or gray table made by Begin
};

// Clears the pointers after freeing, so it can run repeatedly: at the start of RowsBegin, in
// RowsEnd, on errors, and once more after the filter returns.
void EndContext(EncodeContext* c) {
  VK_FREE(c->pIn);
  VK_FREE(c->pOut);
  KernelFree(c->pTable);
  c->pIn = c->pOut = nullptr;
  c->pTable = nullptr;
  c->nOutRows = 0;
}

V_INT32 RowsEnd(void* pContext) {
  EndContext(static_cast<EncodeContext*>(pContext));
  return KRN_SUCCESS;
}

// Describes the rows the filter will receive and prepares the buffers for them. It must succeed
// before RowsGet, which refuses to run without pOut. Starting again first releases what an earlier
// Begin left.
V_INT32 RowsBegin(void* pContext, V_INT32 nBits, V_INT32 nOrder, V_UINT32 uFlags, pBITMAPHANDLE pFmt) {
  EncodeContext* c = static_cast<EncodeContext*>(pContext);
  const BITMAPHANDLE& s = *c->pSource;
  if (!pFmt) return KRN_ERROR_INV_PARAMETER;
  EndContext(c);
  BITMAPHANDLE& f = c->format;
  f = BITMAPHANDLE{};
  f.uStructSize = sizeof f;
  f.Width = s.Width;
  f.Height = s.Height;
  f.BitsPerPixel = nBits;
  f.BytesPerLine = StrideOf(s.Width, nBits);
  f.Order = nBits >= 24 ? nOrder : KRN_ORDER_GRAY;
  f.ViewPerspective = KRN_TOP_LEFT;
  f.XResolution = s.XResolution;
  f.YResolution = s.YResolution;
  f.LowBit = s.LowBit;
  f.HighBit = s.HighBit;
  f.Flags = s.Flags & KRN_BITMAP_SIGNED;
  // A differing order counts only from 24 bits up; below that the output order is gray.
  c->bConvert = nBits != s.BitsPerPixel || (nBits >= 24 && nOrder != s.Order);
  const size_t nIn = static_cast<size_t>(s.BytesPerLine);
  const size_t nOut = static_cast<size_t>(f.BytesPerLine);
  c->pIn = static_cast<V_UINT8*>(VK_ALLOC(nIn ? nIn : 1));
  c->pOut = static_cast<V_UINT8*>(VK_ALLOC(nOut ? nOut : 1));
  if (!c->pIn || !c->pOut) return EndContext(c), KRN_ERROR_NO_MEMORY;
  c->nOutRows = 1;
  if (c->bConvert && s.Height > 0) {
    // Converting the first row tells which bits the converted samples occupy.
    if (V_KrnGetBitmapRow(&s, c->pIn, 0, static_cast<V_UINT32>(nIn)) < 0) return EndContext(c), KRN_ERROR_INV_PARAMETER;
    const V_INT32 rc = ConvertRow(s, c->pIn, nBits, f.Order, &s, c->pOut, static_cast<V_UINT32>(nOut), &f);
    if (rc != KRN_SUCCESS) return EndContext(c), rc;
    // Whole-byte samples are described as using bits 0 to 7, whatever range the conversion
    // reported.
    if (nBits >= 24 || nBits == 8) f.LowBit = 0, f.HighBit = 7;
  }
  if (uFlags & (KRN_SAVE_WANT_PALETTE | KRN_SAVE_WANT_GRAY)) {
    c->pTable = static_cast<RGBQUAD*>(V_KrnAllocMemory1(256 * sizeof(RGBQUAD), 0, __LINE__, VK_SOURCE));
    if (!c->pTable) return EndContext(c), KRN_ERROR_NO_MEMORY;
    // The table has 256 entries either way. With a 16-colour source, entries 0 to 15 are copied
    // and the rest form a gray ramp, entry 200 being {200, 200, 200, 0}. If no palette is wanted
    // or the source has none, the whole table is the ramp.
    const bool bPalette = (uFlags & KRN_SAVE_WANT_PALETTE) && s.pPalette && s.nColors > 0;
    for (int i = 0; i < 256; ++i) {
      if (bPalette && i < s.nColors) {
        c->pTable[i] = s.pPalette[i];
      } else {
        const V_UINT8 v = static_cast<V_UINT8>(i);
        c->pTable[i] = RGBQUAD{v, v, v, 0};
      }
    }
    // The format only borrows the table. The context owns it, so the filter may use it until
    // RowsEnd.
    f.pPalette = c->pTable;
    f.nColors = 256;
  }
  *pFmt = f;
  return KRN_SUCCESS;
}

// Hands out nCount packed rows in a buffer that belongs to the context. The next call overwrites
// or replaces it, so the filter must be done with the rows by then.
V_INT32 RowsGet(void* pContext, V_INT32 nRow, V_INT32 nCount, const V_UINT8** ppRows) {
  EncodeContext* c = static_cast<EncodeContext*>(pContext);
  const BITMAPHANDLE& s = *c->pSource;
  // Written as a subtraction so that nRow + nCount cannot overflow: with height 100 and 8 rows,
  // the last valid start is 92.
  if (!ppRows || !c->pOut || nCount <= 0 || nRow < 0 || nRow > s.Height - nCount) return KRN_ERROR_INV_PARAMETER;
  const size_t nOut = static_cast<size_t>(c->format.BytesPerLine);
  if (static_cast<V_UINT32>(nCount) > c->nOutRows) {
    // The larger buffer is obtained before the old one is freed, so running out of memory leaves
    // the context usable. It does not shrink again before RowsEnd.
    V_UINT8* p = static_cast<V_UINT8*>(VK_ALLOC(nOut * static_cast<size_t>(nCount)));
    if (!p) return KRN_ERROR_NO_MEMORY;
    VK_FREE(c->pOut);
    c->pOut = p;
    c->nOutRows = static_cast<V_UINT32>(nCount);
  }
  for (V_INT32 i = 0; i < nCount; ++i) {
    V_UINT8* pDst = c->pOut + nOut * static_cast<size_t>(i);
    if (!c->bConvert) {
      if (V_KrnGetBitmapRow(&s, pDst, nRow + i, static_cast<V_UINT32>(nOut)) < 0) return KRN_ERROR_INV_PARAMETER;
      continue;
    }
    if (V_KrnGetBitmapRow(&s, c->pIn, nRow + i, static_cast<V_UINT32>(s.BytesPerLine)) < 0)
      return KRN_ERROR_INV_PARAMETER;
    const V_INT32 rc = ConvertRow(s, c->pIn, c->format.BitsPerPixel, c->format.Order, &s, pDst,
                                  static_cast<V_UINT32>(nOut), nullptr);
    if (rc != KRN_SUCCESS) return rc;
  }
  *ppRows = c->pOut;
  return KRN_SUCCESS;
}

}  // namespace

V_INT32 CEmbeddedCompressionBase::EncodeJ2K(V_UINT8** ppOut, V_UINT32* pnSize, pKRNJ2KENCODEREQUEST pRequest) {
  if (!m_pszModulePath || !ppOut || !pnSize || !pRequest || !pRequest->pBitmap) return KRN_ERROR_INV_PARAMETER;
  if (pRequest->nFormat != KRN_FORMAT_J2K) return KRN_ERROR_INVALID_FORMAT;

  SiblingLoader loader(SiblingModule::Jpeg2000);
  if (!loader.LoadFrom(m_pszModulePath)) return KRN_ERROR_J2K_FILTER_MISSING;
  auto save = reinterpret_cast<pfnFltSave>(loader.Function("fltSave"));
  if (!save) return KRN_ERROR_INV_PARAMETER;

  EncodeContext ctx{};
  ctx.pSource = pRequest->pBitmap;
  FILEJ2KOPTIONS options = FILEJ2KOPTIONS_DEFAULTS;
  // The caller's options count only when their size matches exactly; otherwise the defaults are
  // used.
  if (pRequest->pJ2KOptions && pRequest->uJ2KOptionsSize == sizeof options)
    std::memcpy(&options, pRequest->pJ2KOptions, sizeof options);
  KRNFILTERSAVE rec{};
  rec.uStructSize = sizeof rec;
  rec.pszFile = "DUMMY";
  rec.pBitmap = pRequest->pBitmap;
  rec.nBitsPerPixel = pRequest->nBitsPerPixel;
  rec.nFormat = KRN_FORMAT_J2K;
  rec.nQualityFactor = pRequest->nQualityFactor;
  rec.pSaveOptions = pRequest->pSaveOptions;
  rec.pJ2KOptions = &options;
  rec.uJ2KOptionsSize = sizeof options;
  rec.pfnBegin = RowsBegin;
  rec.pfnRows = RowsGet;
  rec.pfnEnd = RowsEnd;
  rec.pServiceContext = &ctx;

  MemoryFile file;
  // A caller's buffer supplies capacity, not content: nSize stays 0 and writing starts at the
  // front. It is growable but not owned, so a failure does not make Finish free it.
  if (*ppOut && *pnSize) {
    file.pBuffer = *ppOut;
    file.nCapacity = *pnSize;
    file.nFlags = kMemoryFileGrowable;
  } else {
    file.nFlags = kMemoryFileOwned | kMemoryFileGrowable;
  }
  MemoryFileRedirect redirect(&file);
  if (!redirect.Installed()) return KRN_ERROR_INV_PARAMETER;
  V_INT32 rc = save(&rec);
  EndContext(&ctx);  // in case the filter failed between Begin and End
  // The length is returned in 32 bits, so a larger stream becomes an error before Finish, which
  // then frees an owned buffer.
  if (rc == KRN_SUCCESS && file.nSize > 0xFFFFFFFFu) rc = KRN_ERROR_FILE_WRITE;
  V_UINT8* pBuffer = nullptr;
  V_UINT64 nSize = 0;
  redirect.Finish(rc, &pBuffer, &nSize);
  loader.Unload();
  // The caller's buffer is reported back even on failure, since growing or closing may have moved
  // it or, when nothing was written, released it.
  if (rc == KRN_SUCCESS || !(file.nFlags & kMemoryFileOwned)) {
    *ppOut = pBuffer;
    *pnSize = static_cast<V_UINT32>(nSize);
  } else {
    *ppOut = nullptr;
    *pnSize = 0;
  }
  return rc;
}

}  // namespace vkd
