// The image description: attributes into IMAGEINFO, the frame locator with its index,
// and the attributes written back from a bitmap.
#define VK_SOURCE VK_SOURCE_NAME(DSImage)
#include "DSImage.hpp"

#include "Utils.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace vkd {

namespace {

// Each tag holds the group in the high 16 bits and the element in the low 16, so 0x00280010 is
// (0028,0010).
constexpr V_UINT32 kTagSamplesPerPixel = 0x00280002;
constexpr V_UINT32 kTagPhotometric = 0x00280004;
constexpr V_UINT32 kTagPlanarConfiguration = 0x00280006;
constexpr V_UINT32 kTagRows = 0x00280010;
constexpr V_UINT32 kTagColumns = 0x00280011;
constexpr V_UINT32 kTagBitsAllocated = 0x00280100;
constexpr V_UINT32 kTagBitsStored = 0x00280101;
constexpr V_UINT32 kTagHighBit = 0x00280102;
constexpr V_UINT32 kTagPixelRepresentation = 0x00280103;
constexpr V_UINT32 kTagSmallestImage = 0x00280106;
constexpr V_UINT32 kTagLargestImage = 0x00280107;
constexpr V_UINT32 kTagSmallestSeries = 0x00280104;  // the retired pair, read when the first is absent
constexpr V_UINT32 kTagLargestSeries = 0x00280105;
// Only the red tags are named. Green and blue are reached by adding 1 and 2, for the descriptors,
// the plain tables and the segmented tables alike.
constexpr V_UINT32 kTagRedDescriptor = 0x00281101;
constexpr V_UINT32 kTagRedData = 0x00281201;
constexpr V_UINT32 kTagRedSegmented = 0x00281221;

// The position in this table becomes nPhotometric, so the order has to match the PHOTOMETRIC
// constants. Entry 0 is also the text used when the attribute is absent.
constexpr const char* kPhotometricNames[] = {"MONOCHROME1", "MONOCHROME2", "PALETTE COLOR", "RGB",     "ARGB",
                                             "CMYK",        "YBR_FULL_422", "YBR_FULL",     "YBR_RCT", "YBR_ICT"};

// pPresent lets a caller tell a missing attribute from one that happens to equal the default;
// GetInfoImage needs that for rows and columns.
V_UINT32 ReadU32(VDicomDS* pDS, pDICOMELEMENT pAt, V_UINT32 nTag, V_UINT32 nDefault, BOOL* pPresent = nullptr) {
  V_UINT32 v = 0;
  // The last argument of FindGetValue goes with the buffer's type: in this file 0 is used for
  // text, 1 for 16-bit, 2 for 32-bit and 4 for double values.
  const BOOL bFound = pDS->FindGetValue(pAt, nTag, &v, 0, 1, 2) == 1;
  if (pPresent) *pPresent = bFound;
  return bFound ? v : nDefault;
}

// A 16-bit value, signed when bSigned.
BOOL ReadValue16(VDicomDS* pDS, pDICOMELEMENT pAt, V_UINT32 nTag, BOOL bSigned, V_INT32* pValue) {
  V_UINT16 v = 0;
  // On failure *pValue is left alone, so GetInfoImage can chain a second tag with || after a first
  // that is absent.
  if (pDS->FindGetValue(pAt, nTag, &v, 0, 1, 1) != 1) return FALSE;
  *pValue = bSigned ? static_cast<V_INT16>(v) : static_cast<V_INT32>(v);
  return TRUE;
}

// Fewer than three values give an all-zero descriptor, and an entry count of 0 is what the other
// methods take as "no table".
PaletteDescriptor ReadDescriptor(VDicomDS* pDS, pDICOMELEMENT pAt, V_UINT32 nTag, BOOL bSignedFirst) {
  V_UINT16 v[3] = {0, 0, 0};
  PaletteDescriptor d{0, 0, 0};
  if (pDS->FindGetValue(pAt, nTag, v, 0, 3, 1) < 3) return d;
  // The count is a 16-bit field, so a full table of 65536 entries is written as 0.
  d.nEntries = v[0] ? v[0] : 65536;
  // The first mapped value has the signedness of the pixels: 0xFC00 is -1024 for signed data and
  // 64512 for unsigned.
  d.nFirst = bSignedFirst ? static_cast<V_INT16>(v[1]) : static_cast<V_INT32>(v[1]);
  d.nBits = v[2];
  return d;
}

// The photometric text: the value with spaces trimmed, as FindGetValue gives it.
V_UINT32 ReadPhotometric(VDicomDS* pDS, pDICOMELEMENT pAt, char (&text)[31]) {
  std::memset(text, 0, sizeof text);
  V_UINT8 buf[31] = {};
  const V_UINT32 n = pDS->FindGetValue(pAt, kTagPhotometric, buf, 0, 31, 0);
  if (n == 0) return 0;
  // The value may fill all 31 bytes of buf, so 30 are taken and the last place is kept for the
  // terminator.
  std::memcpy(text, buf, 30);
  text[30] = 0;
  return 1;
}

// Index of a photometric text; -1 when unknown.
int ClassifyPhotometric(const char* pszText) {
  // The comparison is exact, and the bound has to grow with kPhotometricNames.
  for (int i = 0; i < 10; ++i)
    if (std::strcmp(pszText, kPhotometricNames[i]) == 0) return i;
  return -1;
}

// 25.4 mm per inch: the first spacing of the four with two values wins.
void ReadResolution(VDicomDS* pDS, pDICOMELEMENT pAt, IMAGEINFO* p) {
  // Listed by priority. A tag with fewer than two values is passed over for the next one.
  constexpr V_UINT32 kSpacings[] = {0x00280030, 0x00181164, 0x00182010, 0x00187022};
  for (V_UINT32 nTag : kSpacings) {
    double v[2] = {0, 0};
    if (pDS->FindGetValue(pAt, nTag, v, 0, 2, 4) < 2) continue;
    // The first value is the spacing between rows, hence the vertical resolution. A spacing of 0.5
    // mm gives 25.4 / 0.5 + 0.5 = 51.3, stored as 51. A spacing that is not positive leaves the
    // field at 0, which AllocateBitmap takes as unknown.
    if (v[0] > 0) p->nYResolution = static_cast<V_UINT32>(static_cast<V_INT64>(25.4 / v[0] + 0.5));
    if (v[1] > 0) p->nXResolution = static_cast<V_UINT32>(static_cast<V_INT64>(25.4 / v[1] + 0.5));
    return;
  }
}

// Bitmap depth, gray flag and order of the photometric index (step 5 of the description).
V_UINT16 ClassifyBitmap(IMAGEINFO* p) {
  // Works only from fields already read: the samples, the three bit counts and the palette size
  // must be in place before the call.
  const V_UINT32 k = p->nPhotometric;
  const bool b3 = p->nSamplesPerPixel == 3;
  switch (k) {
    case PHOTOMETRIC_MONOCHROME1: p->nBitsPerPixel = 8, p->bGray = TRUE; break;
    case PHOTOMETRIC_MONOCHROME2:
      if (p->nBitsStored == 1 && p->nBitsAllocated == 1 && p->nHighBit == 0) {
        p->nBitsPerPixel = 1, p->bGray = FALSE;
      } else {
        p->nBitsPerPixel = 8, p->bGray = TRUE;
      }
      break;
    // Up to 256 entries fit a bitmap palette, so the pixels can stay 8-bit indexes; a larger table
    // needs each pixel as 24-bit colour.
    case PHOTOMETRIC_PALETTE: p->nBitsPerPixel = p->nPaletteEntries <= 256 ? 8 : 24, p->bGray = FALSE; break;
    case PHOTOMETRIC_RGB:
    case PHOTOMETRIC_ARGB:
    case PHOTOMETRIC_CMYK: p->nBitsPerPixel = 24, p->bGray = FALSE; break;
    // The YBR kinds come here. Three samples make a colour bitmap, anything else a gray one.
    default: p->nBitsPerPixel = b3 ? 24 : 8, p->bGray = b3 ? FALSE : TRUE; break;
  }
  if (p->bGray && p->nBitsAllocated == 24) return DICOM_ERROR_IMAGE;
  // Gray starts at 8 bits and then takes the allocated depth, so MONOCHROME2 with 12 bits
  // allocated becomes a 12-bit bitmap. Palette images are left out because their depth follows
  // from the table, not from the index width.
  if (p->nBitsPerPixel == 8 && k != PHOTOMETRIC_PALETTE &&
      (p->nBitsAllocated == 32 || p->nBitsAllocated == 16 || p->nBitsAllocated == 12))
    p->nBitsPerPixel = p->nBitsAllocated;
  p->nOrder = p->nBitsPerPixel == 16 || p->nBitsPerPixel == 12 || (p->nBitsPerPixel == 32 && p->bGray) ? KRN_ORDER_GRAY
              : p->nBitsPerPixel == 24                                                                 ? KRN_ORDER_BGR
                                                                                                       : KRN_ORDER_RGB;
  return DICOM_SUCCESS;
}

// The sample layouts that the decoders can hold; anything else would shift by a
// negative amount or read past the frame.
bool LayoutAccepted(const IMAGEINFO& p) {
  const V_UINT32 ba = p.nBitsAllocated, bs = p.nBitsStored, hb = p.nHighBit, spp = p.nSamplesPerPixel;
  if (!(ba == 1 || ba == 8 || ba == 12 || ba == 16 || ba == 32)) return false;
  // The lowest value bit is hb + 1 - bs and must not be negative. Stored 12 with high bit 11
  // starts at bit 0; stored 12 with high bit 10 is refused.
  if (bs < 1 || bs > ba || hb + 1 < bs || hb >= ba) return false;
  if (!(spp == 1 || spp == 3 || spp == 4)) return false;
  // Samples of 1 and 12 bits are packed across bytes. That layout is supported for one sample per
  // pixel only, and the RLE decoder counts in whole bytes per sample.
  if ((ba == 1 || ba == 12) && (spp != 1 || p.nCompression == DICOM_COMPRESSION_RLE)) return false;
  return true;
}

// Size of one uncompressed frame as stored in the file, without the padding that bitmap rows have.
// A 2 by 2 image with three 16-bit samples takes 4 * 2 * 3 = 24 bytes.
V_UINT64 FrameSizeOf(const IMAGEINFO& p) {
  const V_UINT64 rows = p.nRows, cols = p.nColumns;
  // One-bit rows each start on a new byte, so 10 columns take 2 bytes. The 12-bit case below runs
  // on across rows instead: 3 by 3 pixels take (108 + 7) / 8 = 14 bytes.
  if (p.nBitsAllocated == 1 && p.nSamplesPerPixel == 1) return (cols + 7) / 8 * rows;
  if (p.nBitsAllocated == 12) return (rows * cols * 12 + 7) / 8;  // two samples in three bytes
  return rows * cols * ((p.nBitsAllocated - 1) / 8 + 1) * p.nSamplesPerPixel;
}

// Fills the tables of the IMAGEINFO one channel at a time. After a failure the earlier channels
// stay allocated, and GetInfoImage releases them with FreeInfoImage.
V_UINT16 LoadPalettes(VDicomDS* pDS, pDICOMELEMENT pAt, IMAGEINFO* p) {
  PaletteDescriptor* d[3] = {&p->red, &p->green, &p->blue};
  V_UINT16** t[3] = {&p->pRed, &p->pGreen, &p->pBlue};
  // Without the plain red table the three tables are read in their segmented form.
  const bool bSegmented = pDS->FindGetValue(pAt, kTagRedData, nullptr, 0, 1, 1) == 0;
  for (int c = 0; c < 3; ++c) {
    if (!d[c]->nEntries) continue;
    *t[c] = static_cast<V_UINT16*>(VK_ALLOC(d[c]->nEntries * sizeof(V_UINT16)));
    if (!*t[c]) return DICOM_ERROR_MEMORY;
    // A table value shorter than its descriptor promises leaves the remaining entries at 0.
    std::memset(*t[c], 0, d[c]->nEntries * sizeof(V_UINT16));
    const V_UINT32 nOffset = static_cast<V_UINT32>(c);
    if (!bSegmented) {
      pDS->FindGetValue(pAt, kTagRedData + nOffset, *t[c], 0, d[c]->nEntries, 1);
      continue;
    }
    // The segmented form is accepted only when all three descriptors give 16 bits.
    if (p->red.nBits != 16 || p->green.nBits != 16 || p->blue.nBits != 16) return DICOM_ERROR_BAD_ELEMENT;
    pDICOMELEMENT pSeg = nullptr;
    // Searches the element's own level first and then each enclosing level, stopping at the first
    // match.
    for (pDICOMELEMENT q = pAt; q && !pSeg; q = pDS->GetParentElement(q))
      pSeg = pDS->FindFirstElement(q, kTagRedSegmented + nOffset, TRUE);
    if (!pSeg || DecodeSegmentedPaletteColorLUTData(pDS, pSeg, *t[c], d[c]->nEntries) != DICOM_SUCCESS)
      return DICOM_ERROR_BAD_ELEMENT;
  }
  return DICOM_SUCCESS;
}

// ---------------------------------------------------------------- frames

FrameIndex::Entry* BuildEntry(VDicomDS* pDS, pDICOMELEMENT pPixelData, V_UINT32 nCompression, FrameIndex::Entry& e) {
  // Lists the items that begin a frame by looking at their bytes. The first item is taken as the
  // offset table, but its contents are not used to find frames.
  e.pPixelData = pPixelData;
  e.nCompression = nCompression;
  e.starts.clear();
  e.nError = DICOM_SUCCESS;
  V_UINT32 nCount = 0;
  pDICOMELEMENT pFirst = nullptr;
  for (pDICOMELEMENT q = pDS->GetChildElement(pPixelData, TRUE); q; q = pDS->GetNextElement(q, TRUE, TRUE)) {
    // Anything but items of known length makes the whole sequence unusable. The error is kept in
    // the entry, so later calls fail at once without another walk.
    if (q->nTag != kTagItem || q->nLength == 0xFFFFFFFF) {
      e.nError = DICOM_ERROR_IMAGE;
      e.starts.clear();
      return &e;
    }
    if (!pFirst) {
      pFirst = q;  // the basic offset table
      nCount = 1;
      continue;
    }
    if (ItemStartsFrame(pDS, q, nCompression)) {
      e.starts.push_back(q);
      ++nCount;
    }
  }
  // A lone first item of at least 4 bytes is the frame itself.
  if (nCount == 1 && pFirst && pFirst->nLength >= 4) e.starts.push_back(pFirst);
  return &e;
}

// Creates the index on first use without a lock. Several threads may arrive together; one pointer
// is published and every caller returns that one.
FrameIndex* IndexOf(std::atomic<FrameIndex*>& slot) {
  FrameIndex* p = slot.load(std::memory_order_acquire);
  if (p) return p;
  FrameIndex* pNew = new (std::nothrow) FrameIndex();
  if (!pNew) return nullptr;
  // When the exchange fails it loads the winner's pointer into p, which is what the last line
  // returns.
  if (slot.compare_exchange_strong(p, pNew, std::memory_order_acq_rel)) return pNew;
  delete pNew;  // another reader made it first
  return p;
}

// The frame count and the start of frame nFrame of encapsulated pixel data, through the
// index (built on first need, rebuilt when the data set has been edited).
V_UINT16 FindFrames(VDicomDS* pDS, std::atomic<FrameIndex*>& slot, pDICOMELEMENT pPixelData, V_UINT32 nCompression,
                    V_UINT32 nFrame, V_UINT32* pnFrames, pDICOMELEMENT* ppStart) {
  FrameIndex* pIndex = IndexOf(slot);
  if (!pIndex) return DICOM_ERROR_MEMORY;
  // Held while an entry is built too, so two threads asking for the same pixel data do not both
  // walk its items.
  std::lock_guard<std::mutex> guard(pIndex->lock);
  // The entries hold element pointers, which an edit can make stale, so a changed generation drops
  // them all.
  if (pIndex->nGeneration != pDS->GetEditGeneration()) {
    pIndex->entries.clear();
    pIndex->nGeneration = pDS->GetEditGeneration();
  }
  FrameIndex::Entry* e = nullptr;
  for (FrameIndex::Entry& x : pIndex->entries)
    if (x.pPixelData == pPixelData && x.nCompression == nCompression) e = &x;
  if (!e) {
    try {
      // The entry is added first and filled in place. The two try blocks differ because only the
      // second failure leaves an entry behind.
      pIndex->entries.emplace_back();
    } catch (const std::bad_alloc&) {
      return DICOM_ERROR_MEMORY;
    }
    try {
      e = BuildEntry(pDS, pPixelData, nCompression, pIndex->entries.back());
    } catch (const std::bad_alloc&) {
      // A half-built entry must go, or the next call would find it and take its short list for the
      // real frame count.
      pIndex->entries.pop_back();
      return DICOM_ERROR_MEMORY;
    }
  }
  if (e->nError != DICOM_SUCCESS) return e->nError;
  *pnFrames = static_cast<V_UINT32>(e->starts.size());
  // A frame number past the end still succeeds and reports the count, but *ppStart is left alone.
  // GetInfoImage sees the null pointer and returns the error.
  if (nFrame < *pnFrames) *ppStart = e->starts[nFrame];
  return DICOM_SUCCESS;
}

V_UINT16 LocateFrame(VDicomDS* pDS, std::atomic<FrameIndex*>& slot, pDICOMELEMENT pElement, V_UINT32 nFrame,
                     IMAGEINFO* p) {
  // Icon pixels are treated as uncompressed whatever the transfer syntax says.
  const V_UINT32 nKind = p->bIcon ? DICOM_COMPRESSION_NONE : p->nCompression;
  if (pElement->nLength == 0xFFFFFFFF) {
    // Encapsulated frames need a codec kind; native data never has undefined length.
    if (nKind == DICOM_COMPRESSION_NONE) return DICOM_ERROR_IMAGE;
    return FindFrames(pDS, slot, pElement, nKind, nFrame, &p->nFrames, &p->pFrameElement);
  }
  if (nKind == DICOM_COMPRESSION_NONE) {
    const V_UINT64 nSize = p->nFrameSize;
    // Only whole frames count: 1,000,000 bytes at 262,144 per frame give 3.
    V_UINT64 n = nSize ? pElement->nLength / nSize : 1;
    // A value shorter than one frame still counts as one; DecodeNativeFrame fills the missing part
    // with zeros.
    if (n == 0 && pElement->nLength) n = 1;
    p->nFrames = static_cast<V_UINT32>(std::min<V_UINT64>(n, 0xFFFFFFFF));
    if (nFrame < p->nFrames) {
      p->pFrameElement = pElement;
      // nFrame is below the count, so the offset lies inside the 32-bit element length and the
      // cast loses nothing.
      p->nFrameOffset = static_cast<V_UINT32>(nSize * nFrame);
    }
    return DICOM_SUCCESS;
  }
  // Compressed data of defined length is a single frame, and an empty value is none.
  p->nFrames = pElement->nLength ? 1 : 0;
  if (nFrame < p->nFrames) p->pFrameElement = pElement;
  return DICOM_SUCCESS;
}

}  // namespace

// The spare block comes from VK_ALLOC and is released separately. No FrameBuffer may still be
// alive, because its destructor unlocks a lock inside the index.
void FreeFrameIndex(FrameIndex* pIndex) {
  if (pIndex) VK_FREE(pIndex->pSpare);
  delete pIndex;
}

// Borrows the spare block kept with the data set, so loading frame after frame does not allocate
// each time. The contents are whatever the last user left, so the caller has to clear or fill
// them. Get can give null and must be checked.
FrameBuffer::FrameBuffer(VDicomDS* pDS, size_t nBytes) {
  // Only ordinary frame sizes are kept: a data set should not hold on to a huge block.
  constexpr size_t kMaxSpare = size_t(16) << 20;
  FrameIndex* pIndex = nBytes <= kMaxSpare ? IndexOf(pDS->FrameIndexSlot()) : nullptr;
  // Not a blocking lock: if another load on this data set has the spare block, this one takes the
  // path below and allocates its own.
  if (pIndex && pIndex->spareLock.try_lock()) {
    // The block only grows. The old one is freed before the new one is requested, since its
    // contents are not needed.
    if (pIndex->nSpare < nBytes) {
      VK_FREE(pIndex->pSpare);
      pIndex->pSpare = static_cast<V_UINT8*>(VK_ALLOC(nBytes));
      pIndex->nSpare = pIndex->pSpare ? nBytes : 0;
    }
    if (pIndex->pSpare) {
      // The lock stays held for the life of this object and marks the block as in use; the
      // destructor releases it.
      m_pIndex = pIndex;
      m_p = pIndex->pSpare;
      return;
    }
    pIndex->spareLock.unlock();
  }
  m_p = static_cast<V_UINT8*>(VK_ALLOC(nBytes));
}

// m_pIndex tells the two cases apart: a borrowed block is handed back by unlocking, an own block
// is freed.
FrameBuffer::~FrameBuffer() {
  if (m_pIndex) {
    m_pIndex->spareLock.unlock();
  } else {
    VK_FREE(m_p);
  }
}

// The search begins at the parent, so the icon sequence element itself does not count as under an
// icon. A null element gives FALSE.
BOOL IsUnderIcon(VDicomDS* pDS, pDICOMELEMENT pElement) {
  for (pDICOMELEMENT q = pElement ? pDS->GetParentElement(pElement) : nullptr; q; q = pDS->GetParentElement(q))
    if (q->nTag == kTagIconImageSequence) return TRUE;
  return FALSE;
}

// Both BuildEntry and CollectFrameItems ask this question, so they agree on where a frame ends and
// the next begins.
BOOL ItemStartsFrame(VDicomDS* pDS, pDICOMELEMENT pItem, V_UINT32 nCompression) {
  switch (nCompression) {
    case DICOM_COMPRESSION_JPEG_LOSSLESS:
    case DICOM_COMPRESSION_JPEG_LOSSY:
    case DICOM_COMPRESSION_JPEG_LS_LOSSLESS:
    case DICOM_COMPRESSION_JPEG_LS_LOSSY: {
      V_UINT8 b[3] = {};
      // A frame opens with the start-of-image marker FF D8 followed by the FF of the next marker.
      // An item without it continues the frame before.
      return pItem->nLength >= 3 && pDS->GetBinaryValue(pItem, b, 0, 3) && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
    }
    case DICOM_COMPRESSION_J2K_LOSSLESS:
    case DICOM_COMPRESSION_J2K_LOSSY: {
      // Small codestreams are frames too: look for SOC SIZ in the first 512 bytes.
      if (pItem->nLength < 4) return FALSE;
      V_UINT8 b[512];
      const V_UINT32 n = std::min<V_UINT32>(pItem->nLength, 512);
      if (!pDS->GetBinaryValue(pItem, b, 0, n)) return FALSE;
      for (V_UINT32 i = 0; i + 4 <= n; ++i)
        if (b[i] == 0xFF && b[i + 1] == 0x4F && b[i + 2] == 0xFF && b[i + 3] == 0x51) return TRUE;
      return FALSE;
    }
    // Other kinds, RLE among them, have one item per frame.
    default:
      return TRUE;
  }
}

V_UINT16 DecodeSegmentedPaletteColorLUTData(VDicomDS* pDS, pDICOMELEMENT pSegmented, V_UINT16* pOut,
                                            V_UINT32 nEntries) {
  if (!pSegmented || pSegmented->nLength == 0xFFFFFFFF) return DICOM_ERROR_LUT_DATA;
  // An odd last byte is dropped, because the table is made of 16-bit words.
  const V_UINT32 nWords = pSegmented->nLength / 2;
  V_UINT16* pTable = static_cast<V_UINT16*>(VK_ALLOC(static_cast<size_t>(nWords) * 2 + 2));
  if (!pTable) return DICOM_ERROR_MEMORY;
  // Starts as a read error, so a failed read falls through to the single VK_FREE with the right
  // code.
  V_UINT16 rc = DICOM_ERROR_READ;
  if (pDS->SegmentsInFiles(pSegmented) && pDS->GetBinaryValue(pSegmented, pTable, 0, nWords * 2))
    rc = DecodeSegmentedPaletteColorLUTData(pTable, nWords, pOut, nEntries);
  VK_FREE(pTable);
  return rc;
}

namespace {

// Decodes segments from word w on (at most nSegments of them when bLimited) into pOut.
V_UINT16 DecodeSegments(const V_UINT16* t, V_UINT32 nWords, V_UINT32 w, V_UINT32 nSegments, bool bLimited,
                        bool bIndirectAllowed, V_UINT16* pOut, V_UINT32 nEntries, V_UINT32* pWritten) {
  V_UINT32 nDone = 0;
  // The main table runs to its end; the segments named by an indirect one run for a given count.
  while ((bLimited ? nDone < nSegments : w < nWords)) {
    if (w + 2 > nWords) return bLimited ? DICOM_ERROR_PARAMETER : DICOM_ERROR_LUT_DATA;
    const V_UINT16 op = t[w], n = t[w + 1];
    w += 2;
    if (op == 0) {
      // w never passes nWords here, so the subtraction cannot wrap. The next test relies in the
      // same way on *pWritten staying within nEntries.
      if (n > nWords - w) return DICOM_ERROR_LUT_DATA;
      if (n > nEntries - *pWritten) return DICOM_ERROR_LUT_DATA;
      std::memcpy(pOut + *pWritten, t + w, n * sizeof(V_UINT16));
      *pWritten += n;
      w += n;
    } else if (op == 1) {
      // A linear segment starts from the last entry written, so it cannot come first.
      if (w + 1 > nWords || *pWritten == 0) return DICOM_ERROR_LUT_DATA;
      if (n > nEntries - *pWritten) return DICOM_ERROR_LUT_DATA;
      const V_INT64 y0 = pOut[*pWritten - 1], y1 = t[w];
      // From 100 to 200 with n = 4 this writes 125, 150, 175 and 200; the starting value is not
      // repeated. Signed 64-bit arithmetic lets the ramp fall as well as rise.
      for (V_UINT32 i = 1; i <= n; ++i) pOut[(*pWritten)++] = static_cast<V_UINT16>(y0 + (y1 - y0) * i / n);
      w += 1;
    } else if (op == 2 && bIndirectAllowed) {
      if (w + 2 > nWords) return DICOM_ERROR_LUT_DATA;
      const V_UINT32 nTarget = t[w] / 2u;  // the low word of the byte offset
      w += 2;
      if (nTarget >= nWords) return DICOM_ERROR_LUT_DATA;
      // Repeats n segments from an earlier place, adding to the same output. Indirect segments are
      // not allowed inside, so the recursion goes one level deep and cannot loop.
      const V_UINT16 rc = DecodeSegments(t, nWords, nTarget, n, true, false, pOut, nEntries, pWritten);
      if (rc != DICOM_SUCCESS) return rc;
    } else {
      return DICOM_ERROR_LUT_DATA;
    }
    ++nDone;
  }
  return DICOM_SUCCESS;
}

}  // namespace

V_UINT16 DecodeSegmentedPaletteColorLUTData(const V_UINT16* pTable, V_UINT32 nWords, V_UINT16* pOut,
                                            V_UINT32 nEntries) {
  if (!pTable || !pOut) return DICOM_ERROR_PARAMETER;
  V_UINT32 nWritten = 0;
  // Entries past the decoded ones are not touched; LoadPalettes has set them to 0 beforehand.
  return DecodeSegments(pTable, nWords, 0, 0, false, true, pOut, nEntries, &nWritten);
}

}  // namespace vkd

using vkd::IMAGEINFO;

// Fills the description step by step, and the order matters: signedness before the descriptors,
// bit counts and palette before ClassifyBitmap, the layout check before the frame size, and the
// size before LocateFrame. With bLoadPalettes the caller must call FreeInfoImage even after an
// error, as later steps can fail with the tables loaded.
V_UINT16 VDicomDS::GetInfoImage(pDICOMELEMENT pElement, IMAGEINFO* p, V_UINT32 nFrame, BOOL bLoadPalettes) {
  if (!p) return DICOM_ERROR_PARAMETER;
  // Done before the element is tested, so callers that ignore the result, such as GetCountImage,
  // read zeros.
  std::memset(p, 0, sizeof *p);
  if (!pElement) return DICOM_ERROR_IMAGE;
  V_UINT16 nFlags = 0, nCompression = 0;
  GetTS(&nFlags, &nCompression, nullptr);
  p->nCompression = nCompression;
  p->bIcon = vkd::IsUnderIcon(this, pElement);
  if (p->bIcon) p->nCompression = DICOM_COMPRESSION_NONE;

  BOOL bRows = FALSE, bColumns = FALSE;
  p->nRows = vkd::ReadU32(this, pElement, vkd::kTagRows, 0, &bRows);
  p->nColumns = vkd::ReadU32(this, pElement, vkd::kTagColumns, 0, &bColumns);
  if (!bRows || !bColumns) return DICOM_ERROR_BAD_ELEMENT;

  p->nPixelRepresentation = vkd::ReadU32(this, pElement, vkd::kTagPixelRepresentation, 0);
  // Also decides how the first mapped palette value and the smallest and largest pixel values are
  // read.
  const BOOL bSigned = p->nPixelRepresentation == 1;
  p->red = vkd::ReadDescriptor(this, pElement, vkd::kTagRedDescriptor, bSigned);
  p->green = vkd::ReadDescriptor(this, pElement, vkd::kTagRedDescriptor + 1, bSigned);
  p->blue = vkd::ReadDescriptor(this, pElement, vkd::kTagRedDescriptor + 2, bSigned);
  bool bAny = false;
  for (const vkd::PaletteDescriptor* d : {&p->red, &p->green, &p->blue}) {
    if (!d->nEntries) continue;
    // The three channels may differ, so the summary takes the largest entry count and the lowest
    // first value; channels without a table are left out.
    p->nPaletteEntries = std::max(p->nPaletteEntries, d->nEntries);
    p->nPaletteFirst = bAny ? std::min(p->nPaletteFirst, d->nFirst) : d->nFirst;
    bAny = true;
  }
  if (bLoadPalettes) {
    const V_UINT16 rc = vkd::LoadPalettes(this, pElement, p);
    if (rc != DICOM_SUCCESS) {
      FreeInfoImage(p);
      return rc;
    }
  }

  p->nBitsStored = vkd::ReadU32(this, pElement, vkd::kTagBitsStored, 0);
  p->nBitsAllocated = vkd::ReadU32(this, pElement, vkd::kTagBitsAllocated, 0);
  p->nHighBit = vkd::ReadU32(this, pElement, vkd::kTagHighBit, 0);
  p->bSmallest = vkd::ReadValue16(this, pElement, vkd::kTagSmallestImage, bSigned, &p->nSmallest) ||
                 vkd::ReadValue16(this, pElement, vkd::kTagSmallestSeries, bSigned, &p->nSmallest);
  p->bLargest = vkd::ReadValue16(this, pElement, vkd::kTagLargestImage, bSigned, &p->nLargest) ||
                vkd::ReadValue16(this, pElement, vkd::kTagLargestSeries, bSigned, &p->nLargest);
  p->nSamplesPerPixel = vkd::ReadU32(this, pElement, vkd::kTagSamplesPerPixel, 1);
  if (p->nSamplesPerPixel == 0) p->nSamplesPerPixel = 1;
  if (p->nSamplesPerPixel > 1) p->nPlanarConfiguration = vkd::ReadU32(this, pElement, vkd::kTagPlanarConfiguration, 0);

  char text[31];
  // Index 0 stands when the attribute is absent, so such an image is treated as MONOCHROME1.
  int nIndex = 0;
  if (vkd::ReadPhotometric(this, pElement, text)) {
    for (int i = 0; i < 30 && text[i]; ++i) p->szPhotometric[i] = static_cast<unsigned char>(text[i]);
    nIndex = vkd::ClassifyPhotometric(text);
  } else {
    for (int i = 0; vkd::kPhotometricNames[0][i]; ++i) p->szPhotometric[i] = vkd::kPhotometricNames[0][i];
  }
  if (nIndex < 0) return DICOM_ERROR_PHOTOMETRIC;
  p->nPhotometric = static_cast<V_UINT32>(nIndex);
  // Native 4:2:2 data (Y Y Cb Cr per pair of pixels) is not three samples per pixel.
  if (p->nPhotometric == PHOTOMETRIC_YBR_FULL_422 && p->nCompression == DICOM_COMPRESSION_NONE)
    return DICOM_ERROR_PHOTOMETRIC;
  // Four-sample interpretations need their four samples.
  if ((p->nPhotometric == PHOTOMETRIC_CMYK || p->nPhotometric == PHOTOMETRIC_ARGB) && p->nSamplesPerPixel != 4)
    return DICOM_ERROR_IMAGE;
  V_UINT16 rc = vkd::ClassifyBitmap(p);
  if (rc != DICOM_SUCCESS) return rc;
  vkd::ReadResolution(this, pElement, p);

  if (p->nRows == 0 || p->nColumns == 0 || !vkd::LayoutAccepted(*p)) return DICOM_ERROR_IMAGE;
  p->nFrameSize = vkd::FrameSizeOf(*p);
  // Bitmap rows are padded to 4 bytes: 10 columns of 24 bits are 240 bits, which round up to 32
  // bytes.
  const V_UINT64 nBitmap = static_cast<V_UINT64>((static_cast<V_UINT64>(p->nColumns) * p->nBitsPerPixel + 31) / 32 * 4) *
                           p->nRows;
  if (p->nFrameSize > VK_MAX_FRAME_BYTES || nBitmap > VK_MAX_FRAME_BYTES) return DICOM_ERROR_IMAGE;

  // Tested late, so an element of another tag gets its attributes described before the error.
  if (pElement->nTag != vkd::kTagPixelData) return DICOM_ERROR_IMAGE;
  rc = vkd::LocateFrame(this, m_pFrameIndex, pElement, nFrame, p);
  if (rc != DICOM_SUCCESS) return rc;
  if (!p->pFrameElement) return DICOM_ERROR_IMAGE;
  // Colour samples are treated as unsigned whatever the file says.
  if (p->nSamplesPerPixel == 3) p->nPixelRepresentation = 0;
  p->nFrameIndex = nFrame;
  return DICOM_SUCCESS;
}

// Only the tables are released and set to null, so a second call does nothing and the other fields
// stay readable.
void VDicomDS::FreeInfoImage(IMAGEINFO* p) {
  if (!p) return;
  VK_FREE(p->pRed);
  VK_FREE(p->pGreen);
  VK_FREE(p->pBlue);
  p->pRed = p->pGreen = p->pBlue = nullptr;
}

// Copies the description even when rc is an error, so the fields can be partly filled. A null
// pImage makes the call a mere check. No tables are loaded, so there is nothing to free.
V_UINT16 VDicomDS::GetInfoImage(pDICOMELEMENT pElement, DICOMIMAGE* pImage, V_UINT32 nFrame) {
  if (IsForeignElement(pElement)) return DICOM_ERROR_PARAMETER;
  IMAGEINFO info;
  const V_UINT16 rc = GetInfoImage(pElement, &info, nFrame, FALSE);
  if (!pImage) return rc;
  DICOMIMAGE& d = *pImage;
  d.nCompression = info.nCompression;
  std::memcpy(d.szPhotometric, info.szPhotometric, sizeof d.szPhotometric);
  d.nPhotometric = info.nPhotometric;
  d.nSamplesPerPixel = info.nSamplesPerPixel;
  d.nRows = info.nRows;
  d.nColumns = info.nColumns;
  d.nBitsAllocated = info.nBitsAllocated;
  d.nBitsStored = info.nBitsStored;
  d.nHighBit = info.nHighBit;
  d.nPixelRepresentation = info.nPixelRepresentation;
  d.nPlanarConfiguration = info.nPlanarConfiguration;
  d.nXResolution = info.nXResolution;
  d.nYResolution = info.nYResolution;
  d.nSmallestPixelValue = info.nSmallest;
  d.bSmallestPixelValue = info.bSmallest;
  d.nLargestPixelValue = info.nLargest;
  d.bLargestPixelValue = info.bLargest;
  d.nRedEntries = info.red.nEntries;
  d.nRedFirst = info.red.nFirst;
  d.nRedBits = info.red.nBits;
  d.nGreenEntries = info.green.nEntries;
  d.nGreenFirst = info.green.nFirst;
  d.nGreenBits = info.green.nBits;
  d.nBlueEntries = info.blue.nEntries;
  d.nBlueFirst = info.blue.nFirst;
  d.nBlueBits = info.blue.nBits;
  d.nPaletteEntries = info.nPaletteEntries;
  d.nPaletteFirst = info.nPaletteFirst;
  d.nBitsPerPixel = info.nBitsPerPixel;
  d.bGray = info.bGray;
  d.nFrames = info.nFrames;
  return rc;
}

V_UINT32 VDicomDS::GetCountImage(pDICOMELEMENT pElement) {
  IMAGEINFO info;
  if (pElement) {
    if (IsForeignElement(pElement)) return 0;
    // The result is ignored on purpose: nFrames is 0 unless the frames were located.
    GetInfoImage(pElement, &info, 0, FALSE);
    return info.nFrames;
  }
  // Summed in 64 bits and capped at the end, so many elements cannot wrap the total.
  V_UINT64 nTotal = 0;
  for (pDICOMELEMENT p = FindFirstElement(nullptr, vkd::kTagPixelData, FALSE); p; p = FindNextElement(p, FALSE)) {
    if (vkd::IsUnderIcon(this, p)) continue;  // a thumbnail is not a frame of the image
    GetInfoImage(p, &info, 0, FALSE);
    nTotal += info.nFrames;
  }
  return static_cast<V_UINT32>(std::min<V_UINT64>(nTotal, 0xFFFFFFFF));
}
