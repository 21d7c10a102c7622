// Frame decoders: native, RLE, JPEG (the codec plug-in) and JPEG 2000 (the embedded
// codec), each filling the frame buffer of a FrameLoad.
#define VK_SOURCE VK_SOURCE_NAME(DSImage)
#include "CompUtil.hpp"
#include "DSImage.hpp"
#include "DSImageRle.h"
#include "Utils.hpp"
#include "../Filters/J2k/read_j2k_header/j2k_parser.h"

#include <algorithm>
#include <cstring>

namespace vkd {

namespace {

// DecodeJpegFrame reaches the plug-in through a reinterpret_cast to this type, so the signature
// has to match the export exactly; the compiler cannot check it.
typedef int (*pfnFltLoadBuffer)(const void* pData, V_UINT32 uSize, void* pOut, V_INT32 nReserved1, V_INT32 nWidth,
                                V_INT32 nHeight, V_INT32 nBits, V_INT32 nReserved2, V_INT32 nReserved3);

V_UINT8 Clamp8(V_INT32 v) { return static_cast<V_UINT8>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Full-range YCbCr to RGB (the inverse of the full-range forward transform), 16-bit fixed
// point with rounding.
void YbrPixel(V_INT32 y, V_INT32 cb, V_INT32 cr, V_UINT8* pR, V_UINT8* pG, V_UINT8* pB) {
  // Chroma is stored with 128 as zero. With y=100, cb=128, cr=228 the centred cr is 100, which
  // gives R=240, G=29, B=100.
  cb -= 128;
  cr -= 128;
  *pR = Clamp8(y + ((91881 * cr + 32768) >> 16));
  *pG = Clamp8(y - ((22554 * cb + 46802 * cr + 32768) >> 16));
  *pB = Clamp8(y + ((116130 * cb + 32768) >> 16));
}

// A range test, so it depends on the numeric order of the DICOM_COMPRESSION constants.
bool IsFrameStartKind(V_UINT32 nKind) { return nKind >= DICOM_COMPRESSION_JPEG_LOSSLESS && nKind <= DICOM_COMPRESSION_J2K_LOSSY; }

}  // namespace

// Converts in place and keeps the layout, so nPlanarConfiguration still describes the buffer
// afterwards. With 4 pixels, pixel 1 sits at bytes 1, 5 and 9 when planar and at 3, 4 and 5 when
// interleaved.
void YbrFullToRgb(V_UINT8* p, size_t nPixels, V_UINT32 nPlanar) {
  for (size_t i = 0; i < nPixels; ++i) {
    V_UINT8* y = nPlanar ? p + i : p + 3 * i;
    V_UINT8* cb = nPlanar ? p + nPixels + i : y + 1;
    V_UINT8* cr = nPlanar ? p + 2 * nPixels + i : y + 2;
    // The three samples are passed by value, so writing the results over the same bytes is
    // harmless.
    YbrPixel(*y, *cb, *cr, y, cb, cr);
  }
}

// Joins the fragments of one frame into a single block in two passes: the first finds the last
// item and the total size, the second copies. On success the caller owns *ppData and releases it
// with VK_FREE; on failure it stays null.
V_UINT16 CollectFrameItems(VDicomDS* pDS, pDICOMELEMENT pFirst, V_UINT32 nKind, V_UINT8** ppData, size_t* pnSize) {
  *ppData = nullptr;
  *pnSize = 0;
  if (!pFirst || pFirst->nLength == 0xFFFFFFFF) return DICOM_ERROR_IMAGE;
  // Defined-length pixel data under a compressed syntax is one frame: its whole value.
  const bool bItems = pFirst->nTag == kTagItem && IsFrameStartKind(nKind);
  // Item lengths are 32-bit, so the sum is kept in 64 bits and cannot wrap before it is compared
  // with the limit.
  V_UINT64 nTotal = 0;
  pDICOMELEMENT pEnd = pFirst;
  for (pDICOMELEMENT q = pFirst; q; q = pDS->GetNextElement(q, TRUE, TRUE)) {
    if (q != pFirst && (q->nTag != kTagItem || q->nLength == 0xFFFFFFFF || ItemStartsFrame(pDS, q, nKind))) break;
    // Declared lengths are believed only for bytes that are there.
    if (!pDS->SegmentsInFiles(q)) return DICOM_ERROR_READ;
    nTotal += q->nLength;
    pEnd = q;
    if (!bItems) break;
  }
  if (nTotal > VK_MAX_FRAME_BYTES) return DICOM_ERROR_IMAGE;
  // The extra byte keeps the request above zero when the frame is empty.
  V_UINT8* p = static_cast<V_UINT8*>(VK_ALLOC(static_cast<size_t>(nTotal) + 1));
  if (!p) return DICOM_ERROR_MEMORY;
  size_t n = 0;
  // Stops at the item found by the first pass instead of testing for frame starts again, which
  // would read the items' bytes a second time.
  for (pDICOMELEMENT q = pFirst;; q = pDS->GetNextElement(q, TRUE, TRUE)) {
    if (q->nLength && !pDS->GetBinaryValue(q, p + n, 0, q->nLength)) {
      VK_FREE(p);
      return DICOM_ERROR_READ;
    }
    n += q->nLength;
    if (q == pEnd) break;
  }
  *ppData = p;
  *pnSize = n;
  return DICOM_SUCCESS;
}

V_UINT16 DecodeNativeFrame(FrameLoad& f) {
  const IMAGEINFO& info = *f.pInfo;
  pDICOMELEMENT e = info.pFrameElement;
  if (!f.pDS->SegmentsInFiles(e)) return DICOM_ERROR_READ;
  // A frame that runs past the end of the value is read as far as it goes.
  const V_UINT64 nAvail = e->nLength > info.nFrameOffset ? e->nLength - info.nFrameOffset : 0;
  // With a value of 1000 bytes, an offset of 900 and a frame size of 300, n is 100 and the other
  // 200 bytes are zeroed below.
  const V_UINT32 n = static_cast<V_UINT32>(std::min<V_UINT64>(nAvail, info.nFrameSize));
  if (n && !f.pDS->GetBinaryValue(e, f.pFrame, info.nFrameOffset, n)) return DICOM_ERROR_READ;
  // This also clears the slack behind the frame; LoadFrame relies on it and does not zero the
  // buffer for native data.
  std::memset(f.pFrame + n, 0, f.nFrameBytes - n);  // a short frame's missing rows are black
  if (info.nPhotometric == PHOTOMETRIC_YBR_FULL && info.nBitsAllocated == 8 && info.nSamplesPerPixel == 3)
    YbrFullToRgb(f.pFrame, static_cast<size_t>(info.nRows) * info.nColumns, info.nPlanarConfiguration);
  return DICOM_SUCCESS;
}

V_UINT16 DecodeRleFrame(FrameLoad& f) {
  const IMAGEINFO& info = *f.pInfo;
  V_UINT8* pItem = nullptr;
  size_t nItem = 0;
  V_UINT16 rc = CollectFrameItems(f.pDS, info.pFrameElement, DICOM_COMPRESSION_RLE, &pItem, &nItem);
  if (rc != DICOM_SUCCESS) return rc;
  RleLayout layout;
  layout.nWidth = info.nColumns;
  layout.nHeight = info.nRows;
  layout.nSamples = info.nSamplesPerPixel;
  // Whole bytes only: 16 bits give 2. LayoutAccepted has already refused 1-bit and 12-bit samples
  // for RLE, where this division would give 0 or 1.
  layout.nBytesPerSample = info.nBitsAllocated / 8;
  layout.nPlanar = info.nPlanarConfiguration;
  const V_INT32 r = RleDecodeFrame(pItem, nItem, layout, f.pFrame, f.nFrameBytes);
  VK_FREE(pItem);
  if (r == KRN_ERROR_NO_MEMORY) return DICOM_ERROR_MEMORY;
  if (r != KRN_SUCCESS) return DICOM_ERROR_IMAGE;
  if (info.nPhotometric == PHOTOMETRIC_YBR_FULL && info.nBitsAllocated == 8 && info.nSamplesPerPixel == 3)
    YbrFullToRgb(f.pFrame, static_cast<size_t>(info.nRows) * info.nColumns, info.nPlanarConfiguration);
  return DICOM_SUCCESS;
}

V_UINT16 DecodeJpegFrame(FrameLoad& f) {
  const IMAGEINFO& info = *f.pInfo;
  // Looked up before the frame is collected, so a missing plug-in costs no reading and leaves
  // nothing to free.
  auto load = reinterpret_cast<pfnFltLoadBuffer>(SharedSiblingFunction(SiblingModule::JpegCodec, "fltLoadBuffer"));
  if (!load) return DICOM_ERROR_CODEC_FUNCTION;
  V_UINT8* pData = nullptr;
  size_t nData = 0;
  V_UINT16 rc = CollectFrameItems(f.pDS, info.pFrameElement, f.nKind, &pData, &nData);
  if (rc != DICOM_SUCCESS) return rc;
  const V_INT32 nBits = f.pBitmap->BitsPerPixel;
  const int r = load(pData, static_cast<V_UINT32>(nData), f.pFrame, 0, static_cast<V_INT32>(info.nColumns),
                     static_cast<V_INT32>(info.nRows), nBits, 0, 0);
  VK_FREE(pData);
  // LoadFrame watches for this one code: it then retries an 8-bit bitmap as 24-bit colour. Other
  // failures end the load.
  if (r == KRN_ERROR_INV_BITS_PER_PIXEL) return DICOM_ERROR_CODEC;
  if (r < 0) return DICOM_ERROR_IMAGE;
  f.bDecoded = TRUE;
  f.nDecodedBits = static_cast<V_UINT32>(nBits);
  // Lossless colour comes in reverse stream order: for YBR_FULL that is Cr, Cb, Y.
  if (nBits == 24 && info.nPhotometric == PHOTOMETRIC_YBR_FULL && f.nKind == DICOM_COMPRESSION_JPEG_LOSSLESS) {
    // The codec's rows follow the bitmap's line length, which can include padding, so the step is
    // not simply three times the columns.
    const size_t nStride = static_cast<size_t>(f.pBitmap->BytesPerLine);
    for (V_UINT32 y = 0; y < info.nRows; ++y) {
      V_UINT8* p = f.pFrame + y * nStride;
      for (V_UINT32 x = 0; x < info.nColumns; ++x, p += 3) {
        V_UINT8 r8, g8, b8;
        // The results go back in blue, green, red order, the byte order of a 24-bit bitmap here.
        YbrPixel(p[2], p[1], p[0], &r8, &g8, &b8);
        p[0] = b8, p[1] = g8, p[2] = r8;
      }
    }
  }
  // The decoded pixels are interleaved whatever the data set says, so the attribute is corrected
  // for the row conversion that follows.
  f.pInfo->nPlanarConfiguration = 0;
  return DICOM_SUCCESS;
}

V_UINT16 DecodeJ2kFrame(FrameLoad& f) {
  IMAGEINFO& info = *f.pInfo;
  V_UINT8* pData = nullptr;
  size_t nData = 0;
  V_UINT16 rc = CollectFrameItems(f.pDS, info.pFrameElement, f.nKind, &pData, &nData);
  if (rc != DICOM_SUCCESS) return rc;
  // Every return from here on goes through done, which frees the collected stream.
  auto done = [&](V_UINT16 code) {
    VK_FREE(pData);
    return code;
  };
  J2kHeaderScanner scanner;
  if (!scanner.Valid()) return done(DICOM_ERROR_MEMORY);
  if (scanner.Feed(pData, pData + nData) != 1) return done(DICOM_ERROR_IMAGE);
  const J2kSiz& siz = scanner.Siz();
  // The image width is the grid extent less its offset. In 64 bits an offset beyond the extent
  // gives a huge number that matches no column count; in 32 bits, 10 less 0xFFFFFFF6 would wrap to
  // 20.
  if (static_cast<V_UINT64>(siz.nXsiz) - siz.nXOsiz != info.nColumns ||
      static_cast<V_UINT64>(siz.nYsiz) - siz.nYOsiz != info.nRows)
    return done(DICOM_ERROR_IMAGE);
  const V_INT32 nBits = f.pBitmap->BitsPerPixel;
  // A one-component stream in a colour image is decoded as expanded gray.
  if (siz.nCsiz != info.nSamplesPerPixel && !(siz.nCsiz == 1 && info.nSamplesPerPixel == 3))
    return done(DICOM_ERROR_IMAGE);
  if (siz.nCsiz == 1 && info.bGray) {
    // The stream knows its precision better than a file that claims more.
    const V_UINT32 nExpected = (nBits >= 9 && nBits <= 16) ? info.nBitsStored : static_cast<V_UINT32>(nBits);
    // A file that claims 16 stored bits over a 12-bit stream ends with nBitsStored 12 and nHighBit
    // 11, and SetPaint later takes the value bits from these. Depths above the allocated bits are
    // ignored.
    if (siz.nTotalDepth != nExpected && siz.nTotalDepth <= info.nBitsAllocated && siz.nTotalDepth >= 1) {
      info.nBitsStored = siz.nTotalDepth;
      info.nHighBit = siz.nTotalDepth - 1;
    }
  }
  KRNFILEINFO fi{};
  fi.uStructSize = sizeof fi;
  fi.Format = KRN_FORMAT_J2K;
  fi.Width = static_cast<V_INT32>(info.nColumns);
  fi.Height = static_cast<V_INT32>(info.nRows);
  fi.BitsPerPixel = nBits;
  fi.Order = f.pBitmap->Order;
  fi.ViewPerspective = KRN_TOP_LEFT;
  fi.PageNumber = 1;
  fi.XResolution = f.pBitmap->XResolution;
  fi.YResolution = f.pBitmap->YResolution;
  BITMAPHANDLE target{};
  // The target bitmap is laid over f.pFrame, so the codec writes straight into the frame buffer.
  // Freeing target below drops only this handle; the FrameBuffer in LoadFrame still owns the
  // memory.
  V_INT32 r = V_KrnAllocateBitmap(&target, sizeof target, KRN_MEMORY_USER, fi.Width, fi.Height, nBits,
                                  f.pBitmap->Order, f.pBitmap->pPalette, KRN_TOP_LEFT, f.pFrame, f.nFrameBytes);
  if (r != KRN_SUCCESS) return done(DICOM_ERROR_IMAGE);
  KRNJ2KDECODEREQUEST req{};
  req.uStructSize = sizeof req;
  req.pBitmap = &target;
  req.uBitmapStructSize = sizeof target;
  req.bReady = TRUE;
  req.pFileInfo = &fi;
  CEmbeddedCompressionBase codec(ModulePath());
  r = codec.DecodeJ2K(pData, static_cast<V_UINT32>(nData), &req);
  V_KrnFreeBitmap(&target);
  // A missing codec and lack of memory keep their own codes, so the caller can tell them from a
  // damaged stream.
  if (r == KRN_ERROR_J2K_FILTER_MISSING) return done(DICOM_ERROR_J2K_LIBRARY);
  if (r == KRN_ERROR_NO_MEMORY) return done(DICOM_ERROR_MEMORY);
  if (r != KRN_SUCCESS) return done(DICOM_ERROR_IMAGE);
  f.bDecoded = TRUE;
  f.nDecodedBits = static_cast<V_UINT32>(nBits);
  return done(DICOM_SUCCESS);
}

}  // namespace vkd
