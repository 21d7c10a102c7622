// Loading one frame into a bitmap: description, bitmap, decoding, rows, then the value
// range and the depth asked for.
#define VK_SOURCE VK_SOURCE_NAME(DSImage)
#include "DSImage.hpp"
#include "Utils.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace vkd {

namespace {

// Both types describe functions of the image processing module that are fetched by name and cast,
// so they must follow its exports exactly.
typedef V_INT32 (*pfnGetMinMaxVal)(const BITMAPHANDLE* pBitmap, V_INT32* pnMin, V_INT32* pnMax);
typedef V_INT32 (*pfnShiftBitmapData)(const BITMAPHANDLE* pSrc, V_INT32 nLow, V_INT32 nHigh, pBITMAPHANDLE pDst,
                                      V_INT32 nDstLow, V_INT32 nDstBits);

constexpr V_UINT32 kTagManufacturer = 0x00080070;
constexpr V_UINT32 kFlagsGrayOnly = 0x2 | 0x4 | 0x8;

// The JPEG-LS kinds are missing here although their frames can be located; GetFrameBinaryData can
// still hand out their bytes.
bool KindDecodable(V_UINT32 k) {
  return k == DICOM_COMPRESSION_NONE || k == DICOM_COMPRESSION_RLE || k == DICOM_COMPRESSION_JPEG_LOSSLESS ||
         k == DICOM_COMPRESSION_JPEG_LOSSY || k == DICOM_COMPRESSION_J2K_LOSSLESS || k == DICOM_COMPRESSION_J2K_LOSSY;
}

// A manufacturer whose files carry a smallest/largest pixel value that cannot be trusted.
bool ForcesRangeScan(VDicomDS* pDS) {
  char text[16] = {};
  const V_UINT32 n = pDS->FindGetValue(nullptr, kTagManufacturer, text, 0, sizeof text, 0);
  return n && std::strcmp(text, "Toshiba") == 0;
}

// Creates the empty bitmap that the description calls for. Only 8-bit gray and 1-bit images get a
// palette here; BuildPalette sets that of palette-colour images afterwards.
V_INT32 AllocateBitmap(const IMAGEINFO& i, pBITMAPHANDLE pBitmap, V_UINT32 nStructSize) {
  const V_INT32 w = static_cast<V_INT32>(i.nColumns), h = static_cast<V_INT32>(i.nRows);
  const V_INT32 bits = static_cast<V_INT32>(i.nBitsPerPixel);
  RGBQUAD palette[256];
  const RGBQUAD* pPalette = nullptr;
  V_INT32 nOrder = static_cast<V_INT32>(i.nOrder);
  if (bits == 8 && i.bGray) {
    // The inverse ramp maps 0 to white and 255 to black, as MONOCHROME1 requires, without changing
    // the pixels.
    const bool bInverse = i.nPhotometric != PHOTOMETRIC_MONOCHROME2;
    for (int k = 0; k < 256; ++k) {
      const V_UINT8 v = static_cast<V_UINT8>(bInverse ? 255 - k : k);
      palette[k] = RGBQUAD{v, v, v, 0};
    }
    pPalette = palette;
    nOrder = KRN_ORDER_RGB;
  } else if (bits == 1) {
    palette[0] = RGBQUAD{0, 0, 0, 0};
    palette[1] = RGBQUAD{255, 255, 255, 0};
    pPalette = palette;
  }
  V_INT32 rc = V_KrnAllocateBitmap(pBitmap, nStructSize, KRN_MEMORY_CONVENTIONAL, w, h, bits, nOrder, pPalette,
                                   KRN_TOP_LEFT, nullptr, 0);
  if (rc != KRN_SUCCESS) return rc;
  // Both directions must be known, otherwise the bitmap keeps the resolution it was allocated
  // with.
  if (i.nXResolution && i.nYResolution) {
    pBitmap->XResolution = static_cast<V_INT32>(i.nXResolution);
    pBitmap->YResolution = static_cast<V_INT32>(i.nYResolution);
  }
  return KRN_SUCCESS;
}

// Step 10: the 256-entry palette of a palette-colour image of up to 256 entries.
void BuildPalette(const IMAGEINFO& i, pBITMAPHANDLE pBitmap) {
  const V_UINT16* t[3] = {i.pRed, i.pGreen, i.pBlue};
  const PaletteDescriptor* d[3] = {&i.red, &i.green, &i.blue};
  // One range over all three tables, so the stretch below scales each channel alike and the
  // colours keep their balance.
  V_INT64 lo = 0, hi = 0;
  bool bAny = false;
  for (int c = 0; c < 3; ++c)
    for (V_UINT32 k = 0; t[c] && k < d[c]->nEntries; ++k) {
      if (!bAny || t[c][k] < lo) lo = t[c][k];
      if (!bAny || t[c][k] > hi) hi = t[c][k];
      bAny = true;
    }
  RGBQUAD colors[256];
  for (int k = 0; k < 256; ++k) {
    // Pixel values count from the lowest first mapped value of the three channels, so bitmap index
    // 0 stands for that value.
    const V_INT64 v = k + static_cast<V_INT64>(i.nPaletteFirst);
    V_UINT8 comp[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c) {
      if (!t[c] || !d[c]->nEntries) continue;
      // A channel can cover a smaller range than the others; values outside take its first or last
      // entry.
      const V_INT64 first = d[c]->nFirst, last = first + d[c]->nEntries - 1;
      const V_INT64 e = t[c][std::clamp(v, first, last) - first];
      // With lo 0 and hi 65280, an entry of 32640 becomes 127. When all entries are equal there is
      // no range to divide by, so the top 8 bits of the entry are used instead.
      comp[c] = hi == lo ? static_cast<V_UINT8>(d[c]->nBits > 8 ? e >> (d[c]->nBits - 8) : e)
                         : static_cast<V_UINT8>((e - lo) * 255 / (hi - lo));
    }
    // RGBQUAD begins with blue, while comp begins with red.
    colors[k] = RGBQUAD{comp[2], comp[1], comp[0], 0};
  }
  V_KrnPutBitmapColors(pBitmap, 0, 256, colors);
}

V_UINT16 Decode(FrameLoad& f) {
  switch (f.nKind) {
    case DICOM_COMPRESSION_NONE: return DecodeNativeFrame(f);
    case DICOM_COMPRESSION_RLE: return DecodeRleFrame(f);
    case DICOM_COMPRESSION_JPEG_LOSSLESS:
    case DICOM_COMPRESSION_JPEG_LOSSY: return DecodeJpegFrame(f);
    // LoadFrame has already refused what KindDecodable does not list, so only the two JPEG 2000
    // kinds are left.
    default: return DecodeJ2kFrame(f);
  }
}

// Step 12 for gray bitmaps, and the value range of every bitmap.
void SetPaint(const IMAGEINFO& i, pBITMAPHANDLE b, bool bKeepIntact) {
  if (i.bGray) {
    // Stored 12 with high bit 15 gives bits 4 to 15; stored 12 with high bit 11 gives 0 to 11.
    b->LowBit = static_cast<V_INT32>(i.nHighBit + 1 - i.nBitsStored);
    b->HighBit = static_cast<V_INT32>(i.nHighBit);
    if (i.nPixelRepresentation == 1) {
      b->Flags |= KRN_BITMAP_SIGNED;
    } else {
      b->Flags &= ~static_cast<V_UINT32>(KRN_BITMAP_SIGNED);
    }
    if (b->BitsPerPixel == 8) b->LowBit = 0, b->HighBit = 7;
  }
  (void)bKeepIntact;
  if (b->BitsPerPixel == 32) {
    V_KrnScanBitmapRange(b, nullptr, nullptr);
  } else {
    auto getMinMax = reinterpret_cast<pfnGetMinMaxVal>(SharedSiblingFunction(SiblingModule::ImageProcessing, "V_GetMinMaxVal"));
    V_INT32 lo = 0, hi = 0;
    // Without the function, or when it fails, the range is 0 to 0 and the load still succeeds.
    if (!getMinMax || getMinMax(b, &lo, &hi) != KRN_SUCCESS) lo = hi = 0;
    b->MinVal = lo;
    b->MaxVal = hi;
  }
  b->PaintLowBit = b->LowBit;
  b->PaintHighBit = b->HighBit;
}

// Steps 13 and 14: the depth the caller asked for.
V_INT32 ChangeDepth(const IMAGEINFO& i, pBITMAPHANDLE b, V_INT32 nBits) {
  if (nBits == 16 && b->BitsPerPixel == 12) {
    auto shift = reinterpret_cast<pfnShiftBitmapData>(
        SharedSiblingFunction(SiblingModule::ImageProcessing, "V_ShiftBitmapData"));
    if (shift) {
      BITMAPHANDLE dst{};
      V_KrnInitBitmap(&dst, sizeof dst, b->Width, b->Height, 16);
      const V_INT32 rc = shift(b, 0, 11, &dst, 0, 16);
      if (rc != KRN_SUCCESS) return rc;
      // The old pixels go only after the shift has worked, so on failure b is still whole and the
      // caller can free it.
      V_KrnFreeBitmap(b);
      *b = dst;
    }
  }
  // A depth of 0 means the bitmap stays as decoded. A 12-bit bitmap shifted to 16 above also ends
  // here.
  if (nBits == 0 || nBits == b->BitsPerPixel) return KRN_SUCCESS;
  if ((nBits == 8 || nBits == 12 || nBits == 16) && i.bGray && b->BitsPerPixel != 24)
    return V_KrnGrayDepthBitmap(b, b, sizeof *b, nBits);
  return V_KrnColorResBitmap(b, b, sizeof *b, nBits, KRN_CRF_OPTIMIZEDPALETTE | KRN_CRF_BYTEORDERBGR, nullptr, 0);
}

}  // namespace

}  // namespace vkd

using vkd::IMAGEINFO;

namespace {

// The worker behind GetImage, for one named element.
V_INT32 LoadFrame(VDicomDS* pDS, pDICOMELEMENT pElement, pBITMAPHANDLE pBitmap, V_UINT32 nStructSize, V_UINT32 nFrame,
                  V_INT32 nBitsPerPixel, V_UINT32 nFlags, pKRNFILEREADCALLBACK pfnCallback, void* pUserData) {
  // Asked first, so a missing module is reported before anything is read or allocated.
  if (!vkd::IsSharedFunctionAvailable(vkd::SiblingModule::ImageProcessing, "V_GetMinMaxVal"))
    return DICOM_ERROR_IMGCOR_FUNCTION;
  const bool bKeepIntact = pDS->GetKeepPixelDataIntactFlag() != FALSE;
  if (bKeepIntact) nFlags &= ~vkd::kFlagsGrayOnly;
  // Overlays (0x1) and the modality and VOI transformations (0x2, 0x4, 0x8, 0x10, 0x20)
  // are accepted; they take effect once the overlay and lookup-table services exist.
  (void)nFlags;
  IMAGEINFO info;
  V_UINT16 rc = pDS->GetInfoImage(pElement, &info, nFrame, TRUE);
  // For use once the bitmap exists: frees it and clears the caller's structure, so no stale
  // pointers are left in it.
  auto fail = [&](V_INT32 code) {
    V_KrnFreeBitmap(pBitmap);
    std::memset(pBitmap, 0, nStructSize < sizeof *pBitmap ? nStructSize : sizeof *pBitmap);
    VDicomDS::FreeInfoImage(&info);
    return code;
  };
  // fail cannot be used yet, because *pBitmap still holds whatever the caller passed in, and
  // freeing that would be wrong.
  if (rc != DICOM_SUCCESS) return VDicomDS::FreeInfoImage(&info), rc;
  vkd::FrameLoad f{};
  f.pDS = pDS;
  f.pInfo = &info;
  f.pBitmap = pBitmap;
  f.nKind = info.bIcon ? DICOM_COMPRESSION_NONE : info.nCompression;
  f.bKeepIntact = bKeepIntact;
  f.bForceScan = vkd::ForcesRangeScan(pDS);
  if (info.nSamplesPerPixel >= 5 || !info.pFrameElement || info.pFrameElement->nLength == 0 ||
      !vkd::KindDecodable(f.nKind))
    return VDicomDS::FreeInfoImage(&info), DICOM_ERROR_IMAGE;

  // Optional so that the block can be given back early: before the second attempt and right after
  // the rows are converted.
  std::optional<vkd::FrameBuffer> buffer;
  // The second pass runs only when a JPEG stream does not fit an 8-bit bitmap.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::memset(pBitmap, 0, sizeof *pBitmap);
    const V_INT32 k = vkd::AllocateBitmap(info, pBitmap, nStructSize);
    if (k != KRN_SUCCESS) return VDicomDS::FreeInfoImage(&info), k;
    if (info.nPhotometric == PHOTOMETRIC_PALETTE && info.nBitsPerPixel == 8) vkd::BuildPalette(info, pBitmap);
    const V_UINT64 nBitmapBytes = static_cast<V_UINT64>(pBitmap->BytesPerLine) * static_cast<V_UINT64>(pBitmap->Height);
    // Native and RLE frames arrive in file layout, codec output in bitmap rows, so the larger of
    // the two is taken plus 8 bytes. For 10 by 10 pixels of 8-bit RGB that is max(300, 320) + 8 =
    // 328.
    f.nFrameBytes = static_cast<size_t>(std::max<V_UINT64>(info.nFrameSize, nBitmapBytes) + 8);
    buffer.emplace(pDS, f.nFrameBytes);
    f.pFrame = buffer->Get();
    if (!f.pFrame) return fail(DICOM_ERROR_MEMORY);
    // Native frames zero only what their read leaves; the decoders get a clean buffer.
    if (f.nKind != DICOM_COMPRESSION_NONE) std::memset(f.pFrame, 0, f.nFrameBytes);
    f.bDecoded = FALSE;
    rc = vkd::Decode(f);
    // A colour stream in a file that says gray: load it as colour after all.
    if (rc == DICOM_ERROR_CODEC && attempt == 0 && pBitmap->BitsPerPixel == 8) {
      // The spare block must be handed back before emplace asks for it again, and the 8-bit bitmap
      // freed before its structure is cleared.
      buffer.reset();
      f.pFrame = nullptr;
      V_KrnFreeBitmap(pBitmap);
      // The description is rewritten to match 24-bit colour, since the bitmap, the buffer size and
      // the row conversion are all derived from it.
      info.nBitsPerPixel = 24;
      info.nSamplesPerPixel = 3;
      info.nOrder = KRN_ORDER_BGR;
      info.bGray = FALSE;
      info.nPixelRepresentation = 0;
      // Only the gray names are replaced; a YBR kind stays, so the decoder still knows that a
      // colour conversion is due.
      if (info.nPhotometric <= PHOTOMETRIC_MONOCHROME2) info.nPhotometric = PHOTOMETRIC_RGB;
      info.nFrameSize = static_cast<V_UINT64>(info.nRows) * info.nColumns * 3 * ((info.nBitsAllocated - 1) / 8 + 1);
      continue;
    }
    break;
  }
  if (rc != DICOM_SUCCESS) return fail(rc);
  const V_INT32 r = vkd::ConvertRows(f, pfnCallback, pUserData);
  buffer.reset();
  if (r != DICOM_SUCCESS) return fail(r);
  // The value bits and range describe the decoded depth, so they are set before ChangeDepth alters
  // it.
  vkd::SetPaint(info, pBitmap, bKeepIntact);
  const V_INT32 d = vkd::ChangeDepth(info, pBitmap, nBitsPerPixel);
  if (d != KRN_SUCCESS) return fail(d);
  VDicomDS::FreeInfoImage(&info);
  return DICOM_SUCCESS;
}

// The element and frame within it of a frame counted over the whole data set.
pDICOMELEMENT FindFrameElement(VDicomDS* pDS, V_UINT32 nFrame, V_UINT32* pLocal) {
  // Frames are numbered through the pixel data elements in order, with icons skipped as in
  // GetCountImage. If two elements hold 3 and 5 frames, frame 4 is frame 1 of the second.
  V_UINT64 nBase = 0;
  for (pDICOMELEMENT p = pDS->FindFirstElement(nullptr, vkd::kTagPixelData, FALSE); p;
       p = pDS->FindNextElement(p, FALSE)) {
    if (vkd::IsUnderIcon(pDS, p)) continue;
    const V_UINT32 n = pDS->GetCountImage(p);
    if (nFrame < nBase + n) {
      *pLocal = static_cast<V_UINT32>(nFrame - nBase);
      return p;
    }
    nBase += n;
  }
  return nullptr;
}

}  // namespace

V_INT32 VDicomDS::GetImage(pDICOMELEMENT pElement, pBITMAPHANDLE pBitmap, V_UINT32 nStructSize, V_UINT32 nFrame,
                           V_INT32 nBitsPerPixel, V_INT32 /*nOrder: not used*/, V_UINT32 nFlags,
                           pKRNFILEREADCALLBACK pfnCallback, void* pUserData) {
  // Later code clears and fills a whole BITMAPHANDLE, so no other size is accepted.
  if (!pBitmap || nStructSize != sizeof(BITMAPHANDLE)) return DICOM_ERROR_PARAMETER;
  if (IsForeignElement(pElement)) return DICOM_ERROR_PARAMETER;
  V_UINT32 nLocal = nFrame;
  if (!pElement) {
    pElement = FindFrameElement(this, nFrame, &nLocal);
    if (!pElement) {
      std::memset(pBitmap, 0, sizeof *pBitmap);
      return DICOM_ERROR_IMAGE;
    }
  }
  try {
    return LoadFrame(this, pElement, pBitmap, nStructSize, nLocal, nBitsPerPixel, nFlags, pfnCallback, pUserData);
  } catch (const std::bad_alloc&) {
    // Keeps the exception from reaching the caller, who expects error codes only.
    return DICOM_ERROR_MEMORY;
  }
}

V_INT32 VDicomDS::GetImageList(pDICOMELEMENT pElement, HBITMAPLIST hList, V_UINT32 nFirst, V_UINT32 nCount,
                               V_INT32 nBitsPerPixel, V_INT32 nOrder, V_UINT32 nFlags) {
  if (!hList) return DICOM_ERROR_PARAMETER;
  if (IsForeignElement(pElement)) return DICOM_ERROR_PARAMETER;
  if (nCount > 0xFFFFFFFFu - nFirst) nCount = 0xFFFFFFFFu - nFirst;  // first + count must not wrap
  const V_UINT32 nFrames = GetCountImage(pElement);
  // The range is cut to the frames there are; a first frame past the end adds nothing and still
  // returns success.
  const V_UINT32 nEnd = std::min(nFirst + nCount, nFrames);
  for (V_UINT32 i = nFirst; i < nEnd; ++i) {
    BITMAPHANDLE bm{};
    const V_INT32 rc = GetImage(pElement, &bm, sizeof bm, i, nBitsPerPixel, nOrder, nFlags, nullptr, nullptr);
    // Frames inserted before the failure stay in the list.
    if (rc != DICOM_SUCCESS) return rc;
    // bm is freed here only when the insertion fails; after a success it is left to the list.
    if (V_KrnInsertBitmapListItem(hList, -1, &bm) != KRN_SUCCESS) {
      V_KrnFreeBitmap(&bm);
      return DICOM_ERROR_MEMORY;
    }
  }
  return DICOM_SUCCESS;
}

// Meant to be called twice: with a null buffer it stores the size in *pnSize, with a buffer it
// takes *pnSize as the capacity. In the second case *pnSize is not updated.
V_UINT16 VDicomDS::GetFrameBinaryData(pDICOMELEMENT pElement, V_UINT32 nFrame, void* pBuffer, V_UINT32* pnSize) {
  if (IsForeignElement(pElement)) return DICOM_ERROR_PARAMETER;
  IMAGEINFO info;
  const V_UINT16 rc = GetInfoImage(pElement, &info, nFrame, TRUE);
  // Only the tables are released, so the fields used below stay valid; this also covers the error
  // return.
  FreeInfoImage(&info);
  if (rc != DICOM_SUCCESS) return rc;
  if (!info.pFrameElement || !pnSize) return DICOM_SUCCESS;
  const V_UINT32 nKind = info.bIcon ? DICOM_COMPRESSION_NONE : info.nCompression;
  if (nKind == DICOM_COMPRESSION_NONE) {
    if (!pBuffer) {
      *pnSize = static_cast<V_UINT32>(std::min<V_UINT64>(info.nFrameSize, 0xFFFFFFFF));
      return DICOM_SUCCESS;
    }
    pDICOMELEMENT e = info.pFrameElement;
    const V_UINT64 nAvail = e->nLength > info.nFrameOffset ? e->nLength - info.nFrameOffset : 0;
    // Limited by what the value holds, the caller's room and the frame size. Unlike
    // DecodeNativeFrame, the missing part of a short frame is not zeroed.
    const V_UINT32 n = static_cast<V_UINT32>(std::min<V_UINT64>({nAvail, *pnSize, info.nFrameSize}));
    if (n && (!SegmentsInFiles(e) || !GetBinaryValue(e, pBuffer, info.nFrameOffset, n))) return DICOM_ERROR_WRITE;
    return DICOM_SUCCESS;
  }
  // Encapsulated: the frame's items in order, whatever the codec.
  V_UINT8* pData = nullptr;
  size_t nData = 0;
  // The size query collects the whole frame as well, so it costs as much reading as the copy.
  const V_UINT16 r = vkd::CollectFrameItems(this, info.pFrameElement, nKind, &pData, &nData);
  // A failed read is reported as DICOM_ERROR_WRITE, the same code as for native data above.
  if (r != DICOM_SUCCESS) return r == DICOM_ERROR_READ ? static_cast<V_UINT16>(DICOM_ERROR_WRITE) : r;
  if (pBuffer) {
    // A buffer that is too small gets the beginning of the frame, and the call still succeeds.
    const size_t n = std::min<size_t>(nData, *pnSize);
    std::memcpy(pBuffer, pData, n);
  } else {
    *pnSize = static_cast<V_UINT32>(nData);
  }
  VK_FREE(pData);
  return DICOM_SUCCESS;
}
