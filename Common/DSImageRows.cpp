// The frame buffer into bitmap rows, one row at a time, by output kind.
#define VK_SOURCE VK_SOURCE_NAME(DSImage)
#include "DSImage.hpp"
#include "Utils.hpp"
#include "../platform/KernelRows.hpp"

#include <algorithm>
#include <cstring>

namespace vkd {

namespace {

// Where sample s of pixel (x, y) lies in the frame buffer, and how to read it.
struct Samples {
  const V_UINT8* p;
  // nRowStride serves interleaved data and nPlane serves planar data; Raw uses one or the other
  // according to bPlanar.
  size_t nRowStride, nPlane;
  V_UINT32 nBytes, nSamples, nColumns;
  bool bPlanar;
  // Returns the sample's container bytes as an unsigned little-endian number, with no masking or
  // sign handling; Layout does that. Coordinates are not checked, so the caller keeps x, y and s
  // within the frame.
  V_UINT64 Raw(V_UINT32 y, V_UINT32 x, V_UINT32 s) const {
    const V_UINT8* q = bPlanar ? p + s * nPlane + (static_cast<size_t>(y) * nColumns + x) * nBytes
                               : p + y * nRowStride + (static_cast<size_t>(x) * nSamples + s) * nBytes;
    V_UINT64 v = 0;
    for (V_UINT32 i = 0; i < nBytes; ++i) v |= static_cast<V_UINT64>(q[i]) << (8 * i);
    return v;
  }
};

// The sample layout of step 7: mask, shift and sign offset.
struct Layout {
  V_UINT64 nMask;
  V_UINT32 nShift;
  V_UINT64 nSignOffset;
  // Covers the bytes of the container, whereas nMask covers the stored bits after the shift.
  V_UINT64 nRawMask;
  V_UINT32 nBitsStored;
  V_UINT32 nHighBit;
  bool bSigned;
  // Adding the sign offset moves signed samples to an unsigned scale that keeps their order. With
  // 12 bits stored and high bit 11, the offset is 2048: raw 0xF800 (-2048) gives 0 and 0xFFFF (-1)
  // gives 2047. The carry above the stored bits is removed by nMask.
  V_UINT64 Value(V_UINT64 raw) const { return (((raw & nRawMask) + nSignOffset) >> nShift) & nMask; }
  // The signed (or unsigned) stored value, for palette look-ups.
  V_INT64 Stored(V_UINT64 raw) const {
    V_UINT64 v = (raw >> nShift) & nMask;
    // Sign extension by subtraction: for 12 stored bits, 0xFFF becomes 4095 - 4096 = -1. The sign
    // offset is not applied here, because palette descriptors count from the stored value.
    if (bSigned && nBitsStored < 64 && (v >> (nBitsStored - 1)) & 1) return static_cast<V_INT64>(v) - (V_INT64(1) << nBitsStored);
    return static_cast<V_INT64>(v);
  }
  // Keeps the top 8 of the stored bits, so a 12-bit 4095 becomes 255. Values of 8 bits or fewer
  // pass unchanged and are not stretched.
  V_UINT8 To8(V_UINT64 v) const { return static_cast<V_UINT8>(nBitsStored > 8 ? v >> (nBitsStored - 8) : v); }
};

// Describes the buffer according to its origin. Decoded frames follow the bitmap's geometry,
// native ones follow the image attributes, and the row functions can then use Raw for either.
Samples SamplesOf(const FrameLoad& f) {
  const IMAGEINFO& i = *f.pInfo;
  Samples s{};
  s.p = f.pFrame;
  s.nColumns = i.nColumns;
  if (f.bDecoded) {
    // Codec output: bitmap rows, interleaved, at the bitmap's stride.
    s.nBytes = f.nDecodedBits == 24 ? 1 : f.nDecodedBits / 8;
    s.nSamples = f.nDecodedBits == 24 ? 3 : 1;
    s.nRowStride = static_cast<size_t>(f.pBitmap->BytesPerLine);
    s.bPlanar = false;
    return s;
  }
  // The floor of 1 matters for 1-bit images, where the division gives 0. MonochromeRow handles
  // 1-bit and 12-bit bitmaps from the packed bytes, without Raw.
  s.nBytes = std::max<V_UINT32>(1, i.nBitsAllocated / 8);
  s.nSamples = i.nSamplesPerPixel;
  s.nRowStride = static_cast<size_t>(i.nColumns) * s.nBytes * s.nSamples;
  s.nPlane = static_cast<size_t>(i.nRows) * i.nColumns * s.nBytes;
  // With a single sample, planes and interleaving are the same, so such images take the
  // interleaved path and can use its direct copies.
  s.bPlanar = i.nPlanarConfiguration == 1 && s.nSamples > 1;
  return s;
}

Layout LayoutOf(const FrameLoad& f, const Samples& s) {
  const IMAGEINFO& i = *f.pInfo;
  Layout l{};
  // A codec may deliver a narrower container than the attributes state: 12 stored bits in an 8-bit
  // bitmap are capped at 8. The next line then puts the high bit right at the top of those bits,
  // which makes the shift 0.
  l.nBitsStored = f.bDecoded ? std::min<V_UINT32>(i.nBitsStored, s.nBytes * 8) : i.nBitsStored;
  l.nHighBit = f.bDecoded ? l.nBitsStored - 1 : i.nHighBit;
  // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case; nRawMask below
  // needs the same care for 8-byte samples.
  l.nMask = l.nBitsStored >= 64 ? ~0ull : (1ull << l.nBitsStored) - 1;
  // Number of unused bits below the stored value: high bit 15 with 12 bits stored gives 4, high
  // bit 11 gives 0.
  l.nShift = l.nHighBit + 1 - l.nBitsStored;
  l.bSigned = i.nPixelRepresentation == 1;
  // One at the sign bit's position in the raw sample, as Value adds it before shifting. With
  // bKeepIntact set, signed samples keep their bit pattern.
  l.nSignOffset = (l.bSigned && !f.bKeepIntact) ? (1ull << l.nHighBit) : 0;
  l.nRawMask = s.nBytes >= 8 ? ~0ull : (1ull << (8 * s.nBytes)) - 1;
  return l;
}

// Palette look-up of step 10: the index of stored value v, and a component scaled by the
// tables' own range (or by the descriptor's bits when the range is one value).
struct Palette {
  const IMAGEINFO* pInfo;
  // Smallest and largest entry across the three tables together, filled in by PaletteOf.
  V_INT64 nMin, nMax;
  // Values outside the table take its first or last entry. With nFirst 100 and 256 entries, 90
  // maps to 0 and 400 to 255. The descriptor must have at least one entry, or the clamp bounds
  // would be reversed.
  V_UINT32 Index(V_INT64 v, const PaletteDescriptor& d) const {
    const V_INT64 lo = d.nFirst, hi = static_cast<V_INT64>(d.nFirst) + d.nEntries - 1;
    return static_cast<V_UINT32>(std::clamp(v, lo, hi) - lo);
  }
  V_UINT8 Component(const V_UINT16* t, const PaletteDescriptor& d, V_INT64 v) const {
    if (!t || !d.nEntries) return 0;
    const V_INT64 e = t[Index(v, d)];
    // A single-valued range would divide by zero below, so the descriptor's bit depth decides the
    // scaling instead.
    if (nMax == nMin) return static_cast<V_UINT8>(d.nBits > 8 ? e >> (d.nBits - 8) : e);
    // One range for red, green and blue preserves the balance between them. With a range of 0 to
    // 65280, entry 32768 becomes 32768 * 255 / 65280 = 128.
    return static_cast<V_UINT8>((e - nMin) * 255 / (nMax - nMin));
  }
};

// Absent tables are skipped. If none has entries, both limits stay 0, which Component treats as a
// single-valued range.
Palette PaletteOf(const IMAGEINFO& i) {
  Palette p{&i, 0, 0};
  bool bAny = false;
  const V_UINT16* t[3] = {i.pRed, i.pGreen, i.pBlue};
  const PaletteDescriptor* d[3] = {&i.red, &i.green, &i.blue};
  for (int c = 0; c < 3; ++c) {
    if (!t[c]) continue;
    for (V_UINT32 k = 0; k < d[c]->nEntries; ++k) {
      // bAny makes the first entry set both limits; otherwise the initial 0 would stand as the
      // minimum even when no entry is that low.
      if (!bAny || t[c][k] < p.nMin) p.nMin = t[c][k];
      if (!bAny || t[c][k] > p.nMax) p.nMax = t[c][k];
      bAny = true;
    }
  }
  return p;
}

// Mirrors the bit order by swapping nibbles, then pairs, then neighbours: 0x01 goes to 0x10, 0x40
// and finally 0x80.
V_UINT8 Reverse(V_UINT8 b) {
  b = static_cast<V_UINT8>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<V_UINT8>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<V_UINT8>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Delivers samples without Layout: no shift, mask or sign offset is applied, and MONOCHROME1 is
// not inverted here. The branches differ only in how the bytes reach the bitmap's depth.
void MonochromeRow(const FrameLoad& f, const Samples& s, V_UINT32 y, V_UINT8* pRow) {
  const IMAGEINFO& i = *f.pInfo;
  const V_INT32 bits = f.pBitmap->BitsPerPixel;
  const V_UINT32 cols = i.nColumns;
  if (f.bDecoded) {
    // The decoded buffer already has the bitmap's stride, so a whole line is copied, padding
    // included.
    std::memcpy(pRow, f.pFrame + y * s.nRowStride, static_cast<size_t>(f.pBitmap->BytesPerLine));
    return;
  }
  if (bits == 32) {
    std::memcpy(pRow, f.pFrame + y * s.nRowStride, 4 * static_cast<size_t>(cols));
  } else if (bits == 12) {
    // Native 12-bit samples run on across rows: a row may start mid-byte.
    const size_t k0 = static_cast<size_t>(y) * cols;
    // Two samples share 3 bytes, so an even sample index begins on a byte boundary. With 5
    // columns, row 2 starts at sample 10, byte 15, and can be copied; row 1 starts at sample 5,
    // mid-byte, and is repacked sample by sample.
    if (k0 % 2 == 0) {
      std::memcpy(pRow, f.pFrame + k0 / 2 * 3, (static_cast<size_t>(cols) * 12 + 7) / 8);
    } else {
      for (V_UINT32 x = 0; x < cols; ++x) vkrows::PutSample(pRow, 12, x, vkrows::GetSample(f.pFrame, 12, k0 + x));
    }
  } else if (bits == 1) {
    const size_t n = (cols + 7) / 8;
    const V_UINT8* p = f.pFrame + y * n;
    // DICOM keeps the first pixel of a byte in its lowest bit; reversing puts it in the highest.
    for (size_t k = 0; k < n; ++k) pRow[k] = Reverse(p[k]);
  } else if (!s.bPlanar && s.nSamples == 1 && s.nBytes * 8 == static_cast<V_UINT32>(bits)) {
    // Samples already in the bitmap's layout (little endian, one per pixel).
    std::memcpy(pRow, f.pFrame + y * s.nRowStride, static_cast<size_t>(cols) * s.nBytes);
  } else if (bits == 16) {
    // Reached when the layout rules out a straight copy, such as planar data. Sample 0 of each
    // pixel is taken and written low byte first.
    for (V_UINT32 x = 0; x < cols; ++x) {
      const V_UINT64 v = s.Raw(y, x, 0);
      pRow[2 * x] = static_cast<V_UINT8>(v);
      pRow[2 * x + 1] = static_cast<V_UINT8>(v >> 8);
    }
  } else {
    for (V_UINT32 x = 0; x < cols; ++x) pRow[x] = static_cast<V_UINT8>(s.Raw(y, x, 0));
  }
}

void RgbRow(const FrameLoad& f, const Samples& s, const Layout& l, V_UINT32 y, V_UINT8* pRow) {
  const V_UINT32 cols = f.pInfo->nColumns;
  // Codec rows already have the bitmap's layout, so neither the channel swap nor the Layout
  // scaling applies to them.
  if (f.bDecoded) {
    std::memcpy(pRow, f.pFrame + y * s.nRowStride, static_cast<size_t>(f.pBitmap->BytesPerLine));
    return;
  }
  // These conditions are the ones under which Value and To8 would leave a sample unchanged, so
  // skipping them gives the same result as the general loop.
  if (!s.bPlanar && s.nSamples == 3 && s.nBytes == 1 && l.nBitsStored == 8 && l.nShift == 0 && !l.nSignOffset) {
    // Full-range 8-bit interleaved samples: only R and B change places.
    const V_UINT8* p = f.pFrame + y * s.nRowStride;
    for (V_UINT32 x = 0; x < cols; ++x, p += 3) {
      V_UINT8* o = pRow + 3 * x;
      o[0] = p[2], o[1] = p[1], o[2] = p[0];
    }
    return;
  }
  for (V_UINT32 x = 0; x < cols; ++x) {
    V_UINT8* o = pRow + 3 * x;
    // Too few samples for colour: the first one is repeated in the three channels, giving grey,
    // and Raw is not asked for samples that do not exist.
    if (s.nSamples < 3) {
      o[0] = o[1] = o[2] = l.To8(l.Value(s.Raw(y, x, 0)));
      continue;
    }
    o[2] = l.To8(l.Value(s.Raw(y, x, 0)));
    o[1] = l.To8(l.Value(s.Raw(y, x, 1)));
    o[0] = l.To8(l.Value(s.Raw(y, x, 2)));
  }
}

void PaletteRow(const FrameLoad& f, const Samples& s, const Layout& l, const Palette& pal, V_UINT32 y, V_UINT32 nSample,
                V_UINT8* pRow) {
  const IMAGEINFO& i = *f.pInfo;
  const V_UINT32 cols = i.nColumns;
  for (V_UINT32 x = 0; x < cols; ++x) {
    // Uses Stored rather than Value, since the sign offset would shift the value away from the
    // descriptor's first entry.
    const V_INT64 v = l.Stored(s.Raw(y, x, nSample));
    if (f.pBitmap->BitsPerPixel == 8) {
      // An 8-bit bitmap receives the index itself, counted from nPaletteFirst, not a colour. The
      // 16 merely fills the descriptor's bit count, which Index does not read.
      pRow[x] = static_cast<V_UINT8>(pal.Index(v, PaletteDescriptor{i.nPaletteEntries, i.nPaletteFirst, 16}));
      continue;
    }
    V_UINT8* o = pRow + 3 * x;
    o[0] = pal.Component(i.pBlue, i.blue, v);
    o[1] = pal.Component(i.pGreen, i.green, v);
    o[2] = pal.Component(i.pRed, i.red, v);
  }
}

// The value range of step 8 for CMYK scaling.
void ValueRange(const FrameLoad& f, const Samples& s, const Layout& l, V_UINT64* pMin, V_UINT64* pMax) {
  const IMAGEINFO& i = *f.pInfo;
  // Moves an attribute onto the scale of Value and clamps it there. With a sign offset of 2048 and
  // a 12-bit mask, -2048 becomes 0, and 5000 becomes 7048, cut to 4095.
  auto fromAttr = [&](V_INT32 v) {
    const V_INT64 w = static_cast<V_INT64>(v) + static_cast<V_INT64>(l.nSignOffset);
    return std::min<V_UINT64>(w < 0 ? 0 : static_cast<V_UINT64>(w), l.nMask);
  };
  // The attributes spare a scan of the whole frame. An equal pair gives no usable range, so it
  // leads to the scan, as bForceScan does.
  if (i.bSmallest && i.bLargest && !f.bForceScan && i.nSmallest != i.nLargest) {
    *pMin = fromAttr(i.nSmallest);
    *pMax = fromAttr(i.nLargest);
    return;
  }
  // Starts with the limits reversed, so the first sample sets both.
  V_UINT64 lo = l.nMask, hi = 0;
  for (V_UINT32 y = 0; y < i.nRows; ++y)
    for (V_UINT32 x = 0; x < i.nColumns; ++x)
      for (V_UINT32 c = 0; c < s.nSamples; ++c) {
        const V_UINT64 v = l.Value(s.Raw(y, x, c));
        lo = std::min(lo, v), hi = std::max(hi, v);
        // The range cannot grow beyond the full mask, so the rest of the frame need not be read;
        // goto leaves the three loops at once.
        if (lo == 0 && hi == l.nMask) goto done;
      }
done:
  *pMin = lo;
  *pMax = hi;
}

void CmykRow(const FrameLoad& f, const Samples& s, const Layout& l, V_UINT64 nMin, V_UINT64 nMax, V_UINT32 y,
             V_UINT8* pRow) {
  auto scale = [&](V_UINT64 v) -> V_UINT32 {
    // Together the two comparisons guard the division: past them nMin < v < nMax holds, so the
    // divisor is positive even if the caller passed equal limits.
    if (v <= nMin) return 0;
    if (v >= nMax) return 255;
    return static_cast<V_UINT32>((v - nMin) * 255 / (nMax - nMin));
  };
  for (V_UINT32 x = 0; x < f.pInfo->nColumns; ++x) {
    const V_UINT32 c = scale(l.Value(s.Raw(y, x, 0))), m = scale(l.Value(s.Raw(y, x, 1)));
    const V_UINT32 ye = scale(l.Value(s.Raw(y, x, 2))), k = scale(l.Value(s.Raw(y, x, 3)));
    V_UINT8* o = pRow + 3 * x;
    // Ink and black add up and are capped before the subtraction, which would wrap in unsigned
    // arithmetic. c = 50 with k = 30 gives red 175; c = 100 with k = 200 gives 0. Red goes to byte
    // 2 because rows are stored blue first.
    o[2] = static_cast<V_UINT8>(255 - std::min<V_UINT32>(c + k, 255));
    o[1] = static_cast<V_UINT8>(255 - std::min<V_UINT32>(m + k, 255));
    o[0] = static_cast<V_UINT8>(255 - std::min<V_UINT32>(ye + k, 255));
  }
}


void FileInfoOf(const FrameLoad& f, KRNFILEINFO* fi) {
  // The longest name below, "JPEG2000 Lossless", needs 17 characters and a terminator.
  static_assert(sizeof(fi->Compression) / sizeof(fi->Compression[0]) >= 20, "room for the names");
  const IMAGEINFO& i = *f.pInfo;
  // Clears the fields not set below and also supplies the terminator of Compression, as the copy
  // loop stops before writing one.
  std::memset(fi, 0, sizeof *fi);
  fi->uStructSize = sizeof *fi;
  fi->Format = i.bGray ? KRN_FORMAT_DICOM_GRAY : KRN_FORMAT_DICOM_COLOR;
  fi->Width = f.pBitmap->Width;
  fi->Height = f.pBitmap->Height;
  fi->BitsPerPixel = f.pBitmap->BitsPerPixel;
  fi->BytesPerLine = f.pBitmap->BytesPerLine;
  fi->SizeDisk = i.pFrameElement ? i.pFrameElement->nLength : 0;
  fi->SizeMem = static_cast<V_UINT64>(f.pBitmap->BytesPerLine) * static_cast<V_UINT64>(f.pBitmap->Height);
  const char* pszName = "Unknown";
  switch (f.nKind) {
    case DICOM_COMPRESSION_NONE: pszName = "None"; break;
    case DICOM_COMPRESSION_RLE: pszName = "Run Length"; break;
    case DICOM_COMPRESSION_JPEG_LOSSLESS: pszName = "JPEG Lossless"; break;
    case DICOM_COMPRESSION_JPEG_LOSSY: pszName = "JPEG Lossy"; break;
    case DICOM_COMPRESSION_J2K_LOSSLESS: pszName = "JPEG2000 Lossless"; break;
    case DICOM_COMPRESSION_J2K_LOSSY: pszName = "JPEG2000"; break;
    default: break;
  }
  for (int k = 0; pszName[k]; ++k) fi->Compression[k] = static_cast<V_WCHAR>(pszName[k]);
  fi->ViewPerspective = KRN_TOP_LEFT;
  fi->Order = f.pBitmap->Order;
  fi->PageNumber = static_cast<V_INT32>(i.nFrameIndex);
  fi->TotalPages = static_cast<V_INT32>(i.nFrames);
  fi->XResolution = f.pBitmap->XResolution;
  fi->YResolution = f.pBitmap->YResolution;
  fi->Flags = 1;
}

}  // namespace

// Layout, palette range and file info are computed once; then each row is built in one reused
// buffer, offered to the callback and stored in the bitmap. The first failure stops the loop, and
// rows stored before it remain in the bitmap.
V_INT32 ConvertRows(FrameLoad& f, pKRNFILEREADCALLBACK pfnCallback, void* pUserData) {
  const IMAGEINFO& i = *f.pInfo;
  const Samples s = SamplesOf(f);
  const Layout l = LayoutOf(f, s);
  const Palette pal = PaletteOf(i);
  V_UINT32 nOut = i.nPhotometric;
  // From this constant upwards the photometric value no longer selects a conversion; the bitmap's
  // depth does, 24 bits meaning RGB and anything else monochrome.
  if (nOut >= PHOTOMETRIC_YBR_FULL_422) nOut = f.pBitmap->BitsPerPixel == 24 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MONOCHROME2;
  V_UINT64 nMin = 0, nMax = 0;
  // Found before the loop because every row must be scaled by the same limits, and finding them
  // may take a pass over the whole frame.
  if (nOut == PHOTOMETRIC_CMYK) ValueRange(f, s, l, &nMin, &nMax);
  const size_t nStride = static_cast<size_t>(f.pBitmap->BytesPerLine);
  V_UINT8* pRow = static_cast<V_UINT8*>(VK_ALLOC(nStride ? nStride : 1));
  // Nothing is locked yet, so a plain return is enough. From the lock on, failures must leave
  // through the end of the function, which unlocks the bitmap and frees the row.
  if (!pRow) return DICOM_ERROR_MEMORY;
  KRNFILEINFO fi;
  FileInfoOf(f, &fi);
  V_INT32 rc = DICOM_SUCCESS;
  V_KrnLockBitmap(f.pBitmap);
  for (V_UINT32 y = 0; y < i.nRows && rc == DICOM_SUCCESS; ++y) {
    // The buffer is reused, so clearing it keeps the previous row's bytes out of the padding and
    // of pixels a converter does not write.
    std::memset(pRow, 0, nStride);
    switch (nOut) {
      case PHOTOMETRIC_MONOCHROME1:
      case PHOTOMETRIC_MONOCHROME2: MonochromeRow(f, s, y, pRow); break;
      case PHOTOMETRIC_PALETTE:
        if (f.bDecoded && f.nDecodedBits == 24) {
          RgbRow(f, s, l, y, pRow);  // a colour stream in a palette file: already colour
        } else {
          PaletteRow(f, s, l, pal, y, 0, pRow);
        }
        break;
      case PHOTOMETRIC_RGB: RgbRow(f, s, l, y, pRow); break;
      case PHOTOMETRIC_CMYK: CmykRow(f, s, l, nMin, nMax, y, pRow); break;
      case PHOTOMETRIC_ARGB:
        // With the three tables present, sample 0 is looked up as a palette index.
        if (i.pRed && i.pGreen && i.pBlue) {
          PaletteRow(f, s, l, pal, y, 0, pRow);
        } else {
          // Without palette tables the colour samples follow the alpha sample.
          for (V_UINT32 x = 0; x < i.nColumns; ++x) {
            V_UINT8* o = pRow + 3 * x;
            o[2] = l.To8(l.Value(s.Raw(y, x, 1)));
            o[1] = l.To8(l.Value(s.Raw(y, x, 2)));
            o[0] = l.To8(l.Value(s.Raw(y, x, 3)));
          }
        }
        break;
      default: MonochromeRow(f, s, y, pRow); break;
    }
    if (pfnCallback) {
      V_UINT32 uFlags = KRN_ROW_FLAG_DATA | KRN_ROW_FLAG_TOPFIRST;
      // The flags are independent, so a frame of a single row carries both FIRST and LAST.
      if (y == 0) uFlags |= KRN_ROW_FLAG_FIRST;
      if (y + 1 == i.nRows) uFlags |= KRN_ROW_FLAG_LAST;
      const V_INT32 r = pfnCallback(&fi, f.pBitmap, pRow, uFlags, static_cast<V_INT32>(y), 1, pUserData);
      // The callback runs before the row is stored. Its code is returned unchanged, and the row it
      // refused does not reach the bitmap.
      if (r != KRN_SUCCESS) {
        rc = r;
        break;
      }
    }
    // Anything less than a full row counts as failure, negative results included, hence the signed
    // comparison. The loop condition then ends the conversion.
    if (V_KrnPutBitmapRow(f.pBitmap, pRow, static_cast<V_INT32>(y), static_cast<V_UINT32>(nStride)) <
        static_cast<V_INT32>(nStride))
      rc = DICOM_ERROR_IMAGE;
  }
  V_KrnUnlockBitmap(f.pBitmap);
  VK_FREE(pRow);
  return rc;
}

}  // namespace vkd
