// The image attributes written back from a bitmap, for the pixel-data writer.
#define VK_SOURCE VK_SOURCE_NAME(DSImage)
#include "DSImage.hpp"

#include "Utils.hpp"

#include <cstring>

namespace {

using vkd::IMAGEINFO;

// Indexed directly by nPhotometric, so the order of the strings has to follow the PHOTOMETRIC_
// values. A value of 10 or more is read as entry 0, MONOCHROME1, both in DescribeBitmap and in
// SetInfoImage.
constexpr const char* kPhotometricText[] = {"MONOCHROME1", "MONOCHROME2", "PALETTE COLOR", "RGB",     "ARGB",
                                            "CMYK",        "YBR_FULL_422", "YBR_FULL",     "YBR_RCT", "YBR_ICT"};

// Removes the first match only. An absent tag is no error, so callers pass tags without testing
// for them.
void DeleteAtLevel(VDicomDS* pDS, pDICOMELEMENT pAt, V_UINT32 nTag) {
  if (pDICOMELEMENT p = pDS->FindFirstElement(pAt, nTag, TRUE)) pDS->DeleteElement(p);
}

// The last argument of FindSetValue goes with the buffer's type: 2 with V_UINT32 here, 0 with char
// and 4 with double further down.
void StoreU32(VDicomDS* pDS, pDICOMELEMENT pAt, V_UINT32 nTag, V_UINT32 nValue) {
  pDS->FindSetValue(pAt, nTag, &nValue, 1, 2);
}

// The attributes of a 1-bit image that describe gray values: ranges, LUTs, windows,
// overlays. They would contradict the new pixels.
void DeleteGrayPresentation(VDicomDS* pDS, pDICOMELEMENT pAt) {
  constexpr V_UINT32 kTags[] = {0x00280106, 0x00280107, 0x00283000, 0x00281052, 0x00281053, 0x00281054,
                                0x00281101, 0x00281102, 0x00281103, 0x00281201, 0x00281202, 0x00281203,
                                0x00281221, 0x00281222, 0x00281223, 0x00281199, 0x00281050, 0x00281051,
                                0x00281055, 0x00283010};
  for (V_UINT32 nTag : kTags) {
    // Removed at pAt and then at the top level, so that a copy at the root does not outlive the
    // one beside the pixels.
    DeleteAtLevel(pDS, pAt, nTag);
    DeleteAtLevel(pDS, nullptr, nTag);
  }
  // Overlay groups 6000-601E.
  for (pDICOMELEMENT p = pDS->GetFirstElement(nullptr, TRUE, TRUE); p;) {
    const V_UINT32 nGroup = p->nTag >> 16;
    // Even groups only: tag 60020010 shifts down to 6002 and goes, while one in group 6001 stays.
    if (nGroup >= 0x6000 && nGroup <= 0x601E && !(nGroup & 1)) {
      // The successor is fetched first, because p cannot be followed once it is deleted.
      pDICOMELEMENT pNext = pDS->GetNextElement(p, TRUE, TRUE);
      pDS->DeleteElement(p);
      p = pNext;
    } else {
      p = pDS->GetNextElement(p, TRUE, TRUE);
    }
  }
}

void DescribeBitmap(const BITMAPHANDLE& bm, V_UINT32 nPhotometric, IMAGEINFO* p) {
  const V_INT32 b = bm.BitsPerPixel;
  p->nColumns = static_cast<V_UINT32>(bm.Width);
  p->nRows = static_cast<V_UINT32>(bm.Height);
  p->nOrder = static_cast<V_UINT32>(bm.Order);
  p->nXResolution = static_cast<V_UINT32>(bm.XResolution);
  p->nYResolution = static_cast<V_UINT32>(bm.YResolution);
  p->nBitsPerPixel = static_cast<V_UINT32>(b);
  p->nPhotometric = nPhotometric;
  // A depth such as 24 is described as samples of 8 bits, 24 / 8 = 3 of them. One bit is corrected
  // below, as 1 / 8 would give no samples at all.
  p->nBitsAllocated = (b == 8 || b == 12 || b == 16 || b == 32) ? static_cast<V_UINT32>(b) : 8;
  p->nSamplesPerPixel = b == 16 ? 1 : static_cast<V_UINT32>(b / 8);
  if (b == 1) p->nBitsAllocated = 1, p->nSamplesPerPixel = 1;
  if (b == 12) p->nSamplesPerPixel = 1;
  switch (nPhotometric) {
    case PHOTOMETRIC_MONOCHROME1: p->bGray = TRUE; break;
    case PHOTOMETRIC_MONOCHROME2: p->bGray = b != 1; break;
    case PHOTOMETRIC_PALETTE:
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_ARGB:
    case PHOTOMETRIC_CMYK: p->bGray = FALSE; break;
    // The remaining kinds count as gray unless they have three samples, so nSamplesPerPixel must
    // be set before this switch.
    default: p->bGray = p->nSamplesPerPixel != 3; break;
  }
  V_INT32 nLow = 0, nHigh = 7;
  if (b >= 9 && b <= 16) {
    // Negative bit positions stand for the full depth. A 16-bit bitmap with LowBit 0 and HighBit
    // 11 stores 12 bits with high bit 11.
    nLow = bm.LowBit > 0 ? bm.LowBit : 0;
    nHigh = bm.HighBit >= 0 ? bm.HighBit : b - 1;
    p->nBitsStored = static_cast<V_UINT32>(nHigh - nLow + 1);
    p->nHighBit = static_cast<V_UINT32>(nHigh);
  } else if (b == 1) {
    p->nBitsStored = 1, p->nHighBit = 0;
  } else {
    p->nBitsStored = 8, p->nHighBit = 7;
  }
  p->nPixelRepresentation = (b != 1 && (bm.Flags & KRN_BITMAP_SIGNED)) ? 1 : 0;
  p->nPlanarConfiguration = (b < 24 && b != 1) ? 1 : 0;
  // Indexed pixels get palette descriptors and no smallest or largest value, since an index is not
  // an intensity.
  if (!p->bGray && (b == 8 || b == 1)) {
    if (b == 8) p->red = p->green = p->blue = vkd::PaletteDescriptor{256, 0, 16};
    p->nPaletteEntries = b == 8 ? 256 : 0;
  } else {
    p->bSmallest = p->bLargest = TRUE;
    if (b >= 9 && b <= 16) {
      p->nSmallest = bm.MinVal;
      // A MaxVal of 0 is taken as not set, and the largest value follows from the stored bits:
      // bits 0 to 11 give (1 << 12) - 1 = 4095.
      p->nLargest = bm.MaxVal ? bm.MaxVal : static_cast<V_INT32>((1u << (nHigh + 1 - nLow)) - 1);
    } else {
      p->nSmallest = 0, p->nLargest = 255;
    }
  }
  // Comes last because it overrides results from above: 32 / 8 gave four samples, but the pixel is
  // described as one unsigned 32-bit sample.
  if (b == 32) {
    p->nBitsAllocated = p->nBitsStored = 32;
    p->nHighBit = 31;
    p->nSamplesPerPixel = 1;
    p->nPixelRepresentation = 0;
  }
  // Copies at most 29 characters and no terminator; the closing zero comes from the memset in
  // SetInfoImage.
  for (int i = 0; kPhotometricText[nPhotometric < 10 ? nPhotometric : 0][i] && i < 29; ++i)
    p->szPhotometric[i] = static_cast<V_WCHAR>(kPhotometricText[nPhotometric < 10 ? nPhotometric : 0][i]);
}

void StorePalette(VDicomDS* pDS, pDICOMELEMENT pAt, const BITMAPHANDLE& bm) {
  RGBQUAD colors[256] = {};
  V_KrnGetBitmapColors(&bm, 0, 256, colors);
  V_UINT32 table[256];
  for (int c = 0; c < 3; ++c) {
    const V_UINT32 d[3] = {256, 0, 16};
    pDS->FindSetValue(pAt, 0x00281101 + static_cast<V_UINT32>(c), d, 3, 2);
    for (int i = 0; i < 256; ++i) {
      const V_UINT32 v = c == 0 ? colors[i].rgbRed : c == 1 ? colors[i].rgbGreen : colors[i].rgbBlue;
      // Stretches 8 bits to the full 16-bit range: 128 becomes 32896 and 255 becomes 65535.
      table[i] = v * 65535 / 255;
    }
    pDS->FindSetValue(pAt, 0x00281201 + static_cast<V_UINT32>(c), table, 256, 2);
  }
  // The palette replaces the value range, so a range left from earlier gray pixels is removed.
  DeleteAtLevel(pDS, pAt, 0x00280106);
  DeleteAtLevel(pDS, pAt, 0x00280107);
}

void StoreRange(VDicomDS* pDS, pDICOMELEMENT pAt, const IMAGEINFO& info, V_INT32 b) {
  if (b != 32) {
    StoreU32(pDS, pAt, 0x00280106, static_cast<V_UINT32>(info.nSmallest));
    StoreU32(pDS, pAt, 0x00280107, static_cast<V_UINT32>(info.nLargest));
    // The sum is taken in 64 bits, so limits near the ends of V_INT32 cannot overflow.
    const double center = (static_cast<V_INT64>(info.nLargest) + info.nSmallest) / 2;
    const double width = static_cast<double>(static_cast<V_INT64>(info.nLargest) - info.nSmallest);
    // The window is written at the top level even when pAt is an item, unlike the range above.
    pDS->FindSetValue(nullptr, 0x00281050, &center, 1, 4);
    pDS->FindSetValue(nullptr, 0x00281051, &width, 1, 4);
  }
  constexpr V_UINT32 kDrop[] = {0x00281052, 0x00281053, 0x00281101, 0x00281102, 0x00281103,
                                0x00281201, 0x00281202, 0x00281203, 0x00281199};
  for (V_UINT32 nTag : kDrop) DeleteAtLevel(pDS, pAt, nTag);
}

}  // namespace

void VDicomDS::SetInfoImage(pDICOMELEMENT pElement, IMAGEINFO* pInfo, const BITMAPHANDLE* pBitmap, V_UINT32 nFrame,
                            V_UINT32 nPhotometric, BOOL bWrite, V_UINT32 nFlags) {
  // A refused call leaves pInfo untouched.
  if (!pInfo || !pBitmap || (nFlags & 0xF8)) return;
  // Zeroed first because DescribeBitmap sets some fields only for certain depths.
  std::memset(pInfo, 0, sizeof *pInfo);
  DescribeBitmap(*pBitmap, nPhotometric, pInfo);
  pInfo->nFrameIndex = nFrame;
  // Without bWrite the call only fills pInfo and the data set stays as it is.
  if (!bWrite) return;
  const IMAGEINFO& i = *pInfo;
  StoreU32(this, pElement, 0x00280101, i.nBitsStored);
  StoreU32(this, pElement, 0x00280100, i.nBitsAllocated);
  StoreU32(this, pElement, 0x00280102, i.nHighBit);
  StoreU32(this, pElement, 0x00280103, i.nPixelRepresentation);
  StoreU32(this, pElement, 0x00280010, i.nRows);
  StoreU32(this, pElement, 0x00280011, i.nColumns);
  StoreU32(this, pElement, 0x00280002, i.nSamplesPerPixel);
  if (i.nSamplesPerPixel == 3) {
    StoreU32(this, pElement, 0x00280006, i.nPlanarConfiguration);
  } else {
    DeleteAtLevel(this, pElement, 0x00280006);
  }
  const char* pszText = kPhotometricText[nPhotometric < 10 ? nPhotometric : 0];
  FindSetValue(pElement, 0x00280004, pszText, static_cast<V_UINT32>(std::strlen(pszText)), 0);

  const V_INT32 b = pBitmap->BitsPerPixel;
  // This flag holds back the palette and the range, but a 1-bit image loses its gray attributes
  // regardless.
  const bool bGeometryOnly = (nFlags & 0x20000000u) != 0;
  if (b == 1) {
    DeleteGrayPresentation(this, pElement);
  } else if (!i.bGray && b == 8) {
    if (!bGeometryOnly) StorePalette(this, pElement, *pBitmap);
  } else if (!bGeometryOnly) {
    StoreRange(this, pElement, i, b);
  }
}
