// Depth conversions and the range scan.
//
// Gray to gray keeps numbers: widening copies each value, narrowing shifts right so that
// HighBit lands on the new top bit. Everything else goes through 8-bit R, G, B per pixel.
// Palettes for 1 and 8 bits are exact when the image has few enough colours, otherwise a
// median cut over a 5-5-5 histogram; there is no dithering, so results are reproducible.

#include "BitmapPrivate.hpp"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

using namespace krn;

namespace {

// Converts images between depths and scans gray images for their value range. Both conversions run
// inside ConvertInto, which checks the source, lets the conversion build a separate result and
// only then stores it. ColorRes picks the route: gray to gray goes to GrayDepth, an unchanged
// indexed image is copied, and the rest is decoded row by row by RgbReader. For 1 and 8 bits
// BuildPalette must run first, because it sets the mode and tables by which Palette turns each
// colour into an index. The range scan works on raw samples and writes its result into the handle.
struct Rgb {
  uint8_t r, g, b;
};

// Packs the channels into 24 bits without loss, so equal keys mean equal colours: (255, 128, 0)
// gives 0xFF8000.
uint32_t Key(Rgb c) { return (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) | c.b; }
// The weights add up to 1000 and the 500 rounds to nearest, so white stays 255 and pure green
// becomes 150185 / 1000 = 150.
uint8_t Luma(Rgb c) { return static_cast<uint8_t>((c.r * 299u + c.g * 587u + c.b * 114u + 500u) / 1000u); }

// Entries of a palette or LUT that really exist (a hostile count is cut at the block).
uint64_t ColorsPresent(const RGBQUAD* p, uint64_t nClaimed) {
  // Answers 0 for a missing table, so callers can use the count alone as the limit for an index.
  if (!p) return 0;
  return std::min<uint64_t>(nClaimed, BlockSize(p) / sizeof(RGBQUAD));
}

// Reads rows of any layout as 8-bit R, G, B.
class RgbReader {
public:
  // Works out once what is the same for every pixel. The handle is kept by pointer, so it must
  // outlive the reader and stay unchanged while rows are read.
  explicit RgbReader(const BITMAPHANDLE* p) : m_p(p) {
    m_nColors = ColorsPresent(p->pPalette, p->nColors > 0 ? static_cast<uint64_t>(p->nColors) : 0);
    m_bLut = (p->Flags & KRN_BITMAP_USE_LUT) && p->pLUT;
    m_nLut = m_bLut ? ColorsPresent(p->pLUT, p->LUTLength) : 0;
    // A LUT without entries counts as none; Gray subtracts 1 from m_nLut and relies on it being at
    // least 1.
    m_bLut = m_bLut && m_nLut > 0;
    m_nHigh = EffectiveHighBit(p);
    m_bSigned = (p->Flags & KRN_BITMAP_SIGNED) != 0;
    // Brings the top sample bit down to bit 7: HighBit 11 shifts by 4. Samples of fewer than 8
    // bits are not scaled up, so 63 with HighBit 5 stays 63.
    m_nShift = std::max(0, m_nHigh + 1 - 8);
  }
  // Fills Width entries of out, which the caller must provide. The handle is expected to have
  // passed HasImage, as the row pointer is not checked here.
  void Row(V_INT32 y, Rgb* out) const {
    const uint8_t* row = RowPtr(m_p, y);
    const V_INT32 w = m_p->Width;
    switch (m_p->BitsPerPixel) {
      case 1:
      case 8:
        for (V_INT32 x = 0; x < w; ++x) out[x] = Palette(vkrows::GetSample(row, m_p->BitsPerPixel, x));
        return;
      case 24:
        for (V_INT32 x = 0; x < w; ++x) out[x] = Colour(row + 3 * static_cast<size_t>(x));
        return;
      case 32:
        // Colour pixels take 4 bytes, of which the fourth is not read. With gray order the 32 bits
        // are one sample and go on to the gray branch.
        if (m_p->Order != KRN_ORDER_GRAY) {
          for (V_INT32 x = 0; x < w; ++x) out[x] = Colour(row + 4 * static_cast<size_t>(x));
          return;
        }
        [[fallthrough]];
      default:
        for (V_INT32 x = 0; x < w; ++x) out[x] = Gray(vkrows::GetSample(row, m_p->BitsPerPixel, x));
        return;
    }
  }

private:
  Rgb Palette(uint32_t i) const {
    // Pixels pointing past the palette become black; with no palette at all the count is 0, so all
    // of them do.
    if (i >= m_nColors) return Rgb{0, 0, 0};
    const RGBQUAD& q = m_p->pPalette[i];
    return Rgb{q.rgbRed, q.rgbGreen, q.rgbBlue};
  }
  Rgb Colour(const uint8_t* q) const {
    // Any order other than RGB is read as BGR.
    return m_p->Order == KRN_ORDER_RGB ? Rgb{q[0], q[1], q[2]} : Rgb{q[2], q[1], q[0]};
  }
  Rgb Gray(uint32_t raw) const {
    int64_t v = SampleValue(raw, m_nHigh, m_bSigned);
    // A signed 12-bit sample of 0xFFF is -1, and masking it back to 12 bits gives index 4095.
    uint64_t u = static_cast<uint64_t>(v) & MaskOf(m_nHigh + 1);  // two's complement index
    if (m_bLut) {
      // Samples beyond the end of the LUT take its last entry.
      const RGBQUAD& q = m_p->pLUT[std::min<uint64_t>(u, m_nLut - 1)];
      return Rgb{q.rgbRed, q.rgbGreen, q.rgbBlue};
    }
    // Signed values are offset so that the most negative one is black.
    if (m_bSigned) u = static_cast<uint64_t>(v + (int64_t(1) << m_nHigh));
    auto g = static_cast<uint8_t>(u >> m_nShift);
    return Rgb{g, g, g};
  }

  const BITMAPHANDLE* m_p;
  uint64_t m_nColors = 0;
  bool m_bLut = false;
  uint64_t m_nLut = 0;
  V_INT32 m_nHigh = 7;
  bool m_bSigned = false;
  V_INT32 m_nShift = 0;
};

// ------------------------------------------------------------------ palettes
struct Palette {
  // The position of a colour here is the pixel value that is written, whichever mode is in use.
  std::vector<RGBQUAD> colors;
  std::unordered_map<uint32_t, uint32_t> exact;  // colour -> index, for exact palettes
  std::vector<uint16_t> binIndex;                // 5-5-5 bin -> index, for the median cut
  int mode = 0;  // 0 exact, 1 bins, 2 fixed 3-3-2, 3 black and white, 4 nearest of a given set
  std::unordered_map<uint32_t, uint32_t> nearest;  // cache of mode 4

  // Gives the pixel value for a colour by the method BuildPalette selected. It is not const
  // because mode 4 remembers its answers.
  uint32_t Index(Rgb c) {
    switch (mode) {
      case 0: {
        auto it = exact.find(Key(c));
        return it == exact.end() ? 0 : it->second;
      }
      case 1: return binIndex[Bin(c)];
      // Red takes the top three bits, green the next three and blue the last two: (255, 128, 64)
      // gives 224 + 16 + 1 = 241. The fixed palette in BuildPalette is laid out the same way, so
      // both must change together.
      case 2: return (static_cast<uint32_t>(c.r >> 5) << 5) | (static_cast<uint32_t>(c.g >> 5) << 2) | (c.b >> 6);
      case 3: return Luma(c) >= 128 ? 1u : 0u;
      default: {
        auto it = nearest.find(Key(c));
        // The search below visits the whole palette, so a colour that repeats in the image pays
        // for it once.
        if (it != nearest.end()) return it->second;
        uint32_t best = 0;
        int64_t bestD = INT64_MAX;
        for (size_t i = 0; i < colors.size(); ++i) {
          int64_t dr = int64_t(colors[i].rgbRed) - c.r, dg = int64_t(colors[i].rgbGreen) - c.g,
                  db = int64_t(colors[i].rgbBlue) - c.b;
          int64_t d = dr * dr + dg * dg + db * db;
          // Squared distance over the three channels orders colours as the true distance would.
          // The strict comparison gives a tie to the lowest index.
          if (d < bestD) {
            bestD = d;
            best = static_cast<uint32_t>(i);
          }
        }
        nearest.emplace(Key(c), best);
        return best;
      }
    }
  }
  // Keeps the top five bits of each channel, which yields 0 to 32767 and matches the table sizes
  // used with it. For example, (255, 0, 8) falls into bin 31 * 1024 + 1 = 31745.
  static uint32_t Bin(Rgb c) {
    return (static_cast<uint32_t>(c.r >> 3) << 10) | (static_cast<uint32_t>(c.g >> 3) << 5) | (c.b >> 3);
  }
};

struct BinStat {
  // Sums hold the full 8-bit values rather than bin positions, so a box later averages its real
  // colours.
  uint64_t count = 0, r = 0, g = 0, b = 0;
};

// Median cut over the occupied 5-5-5 bins: the box with the widest channel range is
// split at its weighted median until nMax boxes exist or none can be split.
void MedianCut(const std::vector<BinStat>& bins, uint32_t nMax, Palette& pal) {
  // A box is a half-open range of this list. Splitting reorders bins only inside the chosen box,
  // so the ranges of the others stay valid.
  std::vector<uint32_t> occupied;
  for (uint32_t i = 0; i < bins.size(); ++i)
    if (bins[i].count) occupied.push_back(i);
  struct Box {
    size_t begin, end;
  };
  // Channel 0 is red at bit 10, 1 green at bit 5 and 2 blue at bit 0, the layout that Bin
  // produces.
  auto chan = [](uint32_t bin, int c) { return (bin >> (10 - 5 * c)) & 31u; };
  auto range = [&](const Box& bx, int* pChannel) {
    uint32_t best = 0;
    *pChannel = 0;
    for (int c = 0; c < 3; ++c) {
      uint32_t lo = 31, hi = 0;
      for (size_t i = bx.begin; i < bx.end; ++i) {
        lo = std::min(lo, chan(occupied[i], c));
        hi = std::max(hi, chan(occupied[i], c));
      }
      // Red is taken unconditionally to set a starting value; on a tie the earlier channel wins.
      if (c == 0 || hi - lo > best) {
        best = hi - lo;
        *pChannel = c;
      }
    }
    return best;
  };
  std::vector<Box> boxes{{0, occupied.size()}};
  while (boxes.size() < nMax) {
    size_t pick = SIZE_MAX;
    uint32_t pickRange = 0;
    int pickChannel = 0;
    for (size_t k = 0; k < boxes.size(); ++k) {
      // A box with a single bin cannot be divided. When only such boxes are left, pick stays unset
      // and the loop ends with fewer than nMax colours.
      if (boxes[k].end - boxes[k].begin < 2) continue;
      int c = 0;
      uint32_t r = range(boxes[k], &c);
      if (pick == SIZE_MAX || r > pickRange) {
        pick = k;
        pickRange = r;
        pickChannel = c;
      }
    }
    if (pick == SIZE_MAX) break;
    Box bx = boxes[pick];
    std::sort(occupied.begin() + static_cast<std::ptrdiff_t>(bx.begin),
              occupied.begin() + static_cast<std::ptrdiff_t>(bx.end), [&](uint32_t a, uint32_t b) {
                uint32_t ca = chan(a, pickChannel), cb = chan(b, pickChannel);
                // Ties are broken by bin number because std::sort does not keep the order of equal
                // items; this makes the palette repeatable.
                return ca != cb ? ca < cb : a < b;
              });
    uint64_t total = 0;
    for (size_t i = bx.begin; i < bx.end; ++i) total += bins[occupied[i]].count;
    uint64_t acc = 0;
    size_t cut = bx.begin + 1;
    // Pixels are counted, not bins. Counts of 10, 70 and 20 reach half of 100 at the second bin,
    // so the cut leaves 80 and 20. Stopping before the last bin guarantees that neither part is
    // empty.
    for (size_t i = bx.begin; i < bx.end - 1; ++i) {
      acc += bins[occupied[i]].count;
      cut = i + 1;
      if (acc * 2 >= total) break;
    }
    // The lower part reuses the slot and the upper one goes to the end; the final positions become
    // the palette indexes.
    boxes[pick] = Box{bx.begin, cut};
    boxes.push_back(Box{cut, bx.end});
  }
  pal.mode = 1;
  // Bins without pixels keep index 0. They are not looked up, since the pixels written later come
  // from the same image as the counts.
  pal.binIndex.assign(32768, 0);
  pal.colors.clear();
  for (size_t k = 0; k < boxes.size(); ++k) {
    BinStat s;
    for (size_t i = boxes[k].begin; i < boxes[k].end; ++i) {
      const BinStat& b = bins[occupied[i]];
      s.count += b.count;
      s.r += b.r;
      s.g += b.g;
      s.b += b.b;
      pal.binIndex[occupied[i]] = static_cast<uint16_t>(k);
    }
    uint64_t n = s.count ? s.count : 1;
    // Adding n / 2 rounds the average: a sum of 7 over 2 pixels gives 4. RGBQUAD is filled in the
    // order blue, green, red.
    pal.colors.push_back(RGBQUAD{static_cast<V_UINT8>((s.b + n / 2) / n), static_cast<V_UINT8>((s.g + n / 2) / n),
                                 static_cast<V_UINT8>((s.r + n / 2) / n), 0});
  }
}

// Builds the palette of an nBits (1 or 8) result of pSrc.
V_INT32 BuildPalette(const BITMAPHANDLE* pSrc, V_INT32 nBits, V_UINT32 uFlags, const RGBQUAD* pUser, V_UINT32 uUser,
                     Palette& pal) {
  const uint32_t nMax = 1u << nBits;
  if (uFlags & KRN_CRF_USERPALETTE) {
    // More colours than nMax would produce indexes that do not fit the pixel; fewer are accepted.
    // An empty set is refused because the nearest search needs a candidate.
    if (!pUser || uUser == 0 || uUser > nMax) return KRN_ERROR_INV_PARAMETER;
    pal.colors.assign(pUser, pUser + uUser);
    pal.mode = 4;
    return KRN_SUCCESS;
  }
  // Tested after the user palette, so that one wins when both flags are set.
  if (uFlags & KRN_CRF_FIXEDPALETTE) {
    if (nBits == 1) {
      pal.colors = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
      pal.mode = 3;
    } else {
      pal.colors.resize(256);
      for (uint32_t i = 0; i < 256; ++i)
        pal.colors[i] = RGBQUAD{static_cast<V_UINT8>((i & 3) * 255 / 3), static_cast<V_UINT8>(((i >> 2) & 7) * 255 / 7),
                                static_cast<V_UINT8>(((i >> 5) & 7) * 255 / 7), 0};
      pal.mode = 2;
    }
    return KRN_SUCCESS;
  }
  // Optimised: the image's own colours in order of appearance when they fit.
  RgbReader reader(pSrc);
  std::vector<Rgb> row(static_cast<size_t>(pSrc->Width));
  bool bFits = true;
  // The scan ends as soon as one colour too many turns up, so a photograph usually costs only part
  // of this pass.
  for (V_INT32 y = 0; y < pSrc->Height && bFits; ++y) {
    reader.Row(y, row.data());
    for (const Rgb& c : row) {
      if (pal.exact.find(Key(c)) != pal.exact.end()) continue;
      // Checked only for a colour not seen before, so an image with exactly nMax colours still
      // gets an exact palette.
      if (pal.colors.size() == nMax) {
        bFits = false;
        break;
      }
      pal.exact.emplace(Key(c), static_cast<uint32_t>(pal.colors.size()));
      pal.colors.push_back(RGBQUAD{c.b, c.g, c.r, 0});
    }
  }
  if (bFits) {
    pal.mode = 0;
    return KRN_SUCCESS;
  }
  // The partial table would be wrong for the other modes, which fill colors from the start.
  pal.exact.clear();
  pal.colors.clear();
  // More than two colours cannot be exact at 1 bit, so they are split at medium brightness.
  if (nBits == 1) {
    pal.colors = {RGBQUAD{0, 0, 0, 0}, RGBQUAD{255, 255, 255, 0}};
    pal.mode = 3;
    return KRN_SUCCESS;
  }
  // The counting starts again from the first row, because the pass above stopped early and kept no
  // pixel counts.
  std::vector<BinStat> bins(32768);
  for (V_INT32 y = 0; y < pSrc->Height; ++y) {
    reader.Row(y, row.data());
    for (const Rgb& c : row) {
      BinStat& b = bins[Palette::Bin(c)];
      ++b.count;
      b.r += c.r;
      b.g += c.g;
      b.b += c.b;
    }
  }
  MedianCut(bins, nMax, pal);
  return KRN_SUCCESS;
}

// ------------------------------------------------------------------ gray depth
bool IsGrayRamp(const BITMAPHANDLE* p) {
  // Only the full identity ramp qualifies, for then the pixel value is the gray level and the
  // palette can be skipped.
  if (p->BitsPerPixel != 8) return false;
  uint64_t n = ColorsPresent(p->pPalette, p->nColors > 0 ? static_cast<uint64_t>(p->nColors) : 0);
  if (n != 256) return false;
  for (uint32_t i = 0; i < 256; ++i) {
    const RGBQUAD& q = p->pPalette[i];
    if (q.rgbRed != i || q.rgbGreen != i || q.rgbBlue != i) return false;
  }
  return true;
}

// Carries the fields a conversion keeps.
void CarryCommon(const BITMAPHANDLE* pSrc, BITMAPHANDLE* pDst) {
  // MakeBitmap sets a top-left view while conversions keep rows in their stored order; without
  // this line a source with another view would be shown differently.
  pDst->ViewPerspective = pSrc->ViewPerspective;
  pDst->XResolution = pSrc->XResolution;
  pDst->YResolution = pSrc->YResolution;
}

// Works on sample numbers. For an indexed source these are the palette indexes and its colours are
// not consulted, so a caller that wants the visible shade has to go through ColorRes.
V_INT32 GrayDepth(const BITMAPHANDLE* pSrc, V_INT32 nBits, BITMAPHANDLE* pOut) {
  if (!(IsGrayDepth(pSrc) || IsIndexed(pSrc))) return KRN_ERROR_INV_PARAMETER;
  if (nBits != 8 && nBits != 12 && nBits != 16 && nBits != 32) return KRN_ERROR_INV_PARAMETER;
  const bool bSrcSigned = IsGrayDepth(pSrc) && (pSrc->Flags & KRN_BITMAP_SIGNED);
  const V_INT32 nHigh = IsIndexed(pSrc) ? pSrc->BitsPerPixel - 1 : EffectiveHighBit(pSrc);
  // Based on the bits in use rather than the store: 16-bit pixels with HighBit 11 narrow to 8 bits
  // by 4, not 8, and to 12 bits by nothing.
  const V_INT32 nShift = std::max(0, nHigh + 1 - nBits);
  // An 8-bit result indexes a gray ramp: signed values are offset to keep black at the bottom.
  const bool bOffset = bSrcSigned && nBits == 8;
  const bool bDstSigned = bSrcSigned && !bOffset;

  BITMAPHANDLE t;
  V_INT32 r = MakeBitmap(&t, pSrc->Width, pSrc->Height, nBits, KRN_ORDER_GRAY, nullptr);
  if (r != KRN_SUCCESS) return r;
  const uint32_t nMask = MaskOf(nBits);
  for (V_INT32 y = 0; y < pSrc->Height; ++y) {
    const uint8_t* in = RowPtr(pSrc, y);
    uint8_t* out = RowPtr(&t, y);
    for (V_INT32 x = 0; x < pSrc->Width; ++x) {
      int64_t v = SampleValue(vkrows::GetSample(in, pSrc->BitsPerPixel, x), nHigh, bSrcSigned);
      v >>= nShift;  // arithmetic for negative values
      // A signed 16-bit -32768 shifts to -128 and ends at 0; 32767 shifts to 127 and ends at 255.
      if (bOffset) v += 128;
      // Masking stores a negative value in two's complement at the new width, so -1 is written as
      // 0xFFFF in 16 bits.
      vkrows::PutSample(out, nBits, x, static_cast<uint32_t>(v) & nMask);
    }
  }
  CarryCommon(pSrc, &t);
  if (bDstSigned) t.Flags |= KRN_BITMAP_SIGNED;
  if (IsIndexed(pSrc)) {
    t.LowBit = 0;
    // The depth grows but the values do not: 8-bit indexes in a 16-bit result still use bits 0 to
    // 7.
    t.HighBit = pSrc->BitsPerPixel - 1;
    t.PaintLowBit = t.LowBit;
    t.PaintHighBit = t.HighBit;
  } else {
    // Bit numbers move with the samples and are held inside the new store; a LowBit of 2 under a
    // shift of 4 becomes 0.
    auto shiftDown = [&](V_INT32 b) { return std::clamp(b - nShift, 0, nBits - 1); };
    t.LowBit = shiftDown(std::max(pSrc->LowBit, 0));
    // Going from 12 to 16 bits leaves it at 11, and from 16 to 12 bits it becomes 15 - 4 = 11.
    t.HighBit = nHigh - nShift;
    t.PaintLowBit = shiftDown(std::max(pSrc->PaintLowBit, 0));
    t.PaintHighBit = shiftDown(pSrc->PaintHighBit >= 0 ? pSrc->PaintHighBit : nHigh);
    t.MinVal = static_cast<V_INT32>(static_cast<int64_t>(pSrc->MinVal) >> nShift) + (bOffset ? 128 : 0);
    t.MaxVal = static_cast<V_INT32>(static_cast<int64_t>(pSrc->MaxVal) >> nShift) + (bOffset ? 128 : 0);
    // Two zeros are kept as zeros; the offset for a signed source would otherwise turn them into
    // 128 and 128.
    if (pSrc->MinVal == 0 && pSrc->MaxVal == 0) t.MinVal = t.MaxVal = 0;
    // Widening keeps every value, so the LUT still applies; narrowing changes the index.
    if (nShift == 0 && nBits != 8 && (pSrc->Flags & KRN_BITMAP_USE_LUT) && pSrc->pLUT) {
      uint64_t n = ColorsPresent(pSrc->pLUT, pSrc->LUTLength);
      if (n) {
        t.pLUT = static_cast<RGBQUAD*>(AllocBlock(n * sizeof(RGBQUAD), __LINE__));
        if (!t.pLUT) {
          // t is not yet known to the caller, so its pixels are freed here.
          ReleaseBitmap(&t);
          return KRN_ERROR_NO_MEMORY;
        }
        std::memcpy(t.pLUT, pSrc->pLUT, static_cast<size_t>(n) * sizeof(RGBQUAD));
        t.LUTLength = static_cast<V_UINT32>(n);
        t.Flags |= KRN_BITMAP_USE_LUT;
      }
    }
  }
  *pOut = t;
  return KRN_SUCCESS;
}

// The order of the tests matters: gray pairs leave first and keep their full precision, which the
// 8-bit route below would lose.
V_INT32 ColorRes(const BITMAPHANDLE* pSrc, V_INT32 nBits, V_UINT32 uFlags, const RGBQUAD* pUser, V_UINT32 uUser,
                 BITMAPHANDLE* pOut) {
  const bool bSrcGray = IsGrayDepth(pSrc) || IsGrayRamp(pSrc);
  const bool bDstGray = nBits == 12 || nBits == 16 || (nBits == 32 && (uFlags & KRN_CRF_BYTEORDERGRAY));
  if (bSrcGray && bDstGray) return GrayDepth(pSrc, nBits, pOut);
  // An explicit palette request skips this shortcut, because GrayDepth always delivers the plain
  // gray ramp.
  if (bSrcGray && nBits == 8 && !(uFlags & (KRN_CRF_USERPALETTE | KRN_CRF_FIXEDPALETTE))) {
    return GrayDepth(pSrc, 8, pOut);
  }
  // Same indexed depth with no palette request: the image as it is.
  if (IsIndexed(pSrc) && pSrc->BitsPerPixel == nBits && !(uFlags & (KRN_CRF_USERPALETTE | KRN_CRF_FIXEDPALETTE))) {
    BITMAPHANDLE t;
    // What arrives here is 1 bit, or 8 bits with a palette other than the gray ramp. Pixels,
    // palette and the remaining fields are duplicated unchanged.
    V_INT32 r = V_KrnCopyBitmap(&t, pSrc, sizeof(BITMAPHANDLE));
    if (r == KRN_SUCCESS) *pOut = t;
    return r;
  }

  V_INT32 nOrder = KRN_ORDER_BGR;
  // BGR wins if both order flags are given. With neither, a colour source of 24 or 32 bits passes
  // on its own order.
  if (uFlags & KRN_CRF_BYTEORDERBGR) nOrder = KRN_ORDER_BGR;
  else if (uFlags & KRN_CRF_BYTEORDERRGB) nOrder = KRN_ORDER_RGB;
  else if ((pSrc->BitsPerPixel == 24 || pSrc->BitsPerPixel == 32) && !IsGrayDepth(pSrc)) nOrder = pSrc->Order;
  if (bDstGray) nOrder = KRN_ORDER_GRAY;

  Palette pal;
  if (nBits <= 8) {
    V_INT32 r = BuildPalette(pSrc, nBits, uFlags, pUser, uUser, pal);
    if (r != KRN_SUCCESS) return r;
  }
  BITMAPHANDLE t;
  V_INT32 r = MakeBitmap(&t, pSrc->Width, pSrc->Height, nBits, nOrder, nullptr);
  if (r != KRN_SUCCESS) return r;
  if (nBits <= 8) {
    // MakeBitmap has put its default ramp here. Clearing it leaves unused entries black: an image
    // of 3 colours at 8 bits ends with 253 of them.
    std::memset(t.pPalette, 0, sizeof(RGBQUAD) * static_cast<size_t>(t.nColors));
    std::copy(pal.colors.begin(), pal.colors.end(), t.pPalette);
  }
  RgbReader reader(pSrc);
  std::vector<Rgb> row(static_cast<size_t>(pSrc->Width));
  for (V_INT32 y = 0; y < pSrc->Height; ++y) {
    reader.Row(y, row.data());
    uint8_t* out = RowPtr(&t, y);
    for (V_INT32 x = 0; x < pSrc->Width; ++x) {
      const Rgb c = row[static_cast<size_t>(x)];
      if (nBits <= 8) {
        vkrows::PutSample(out, nBits, x, pal.Index(c));
      } else if (bDstGray) {
        // Luma yields 0 to 255 and is stored without scaling to the deeper range, which is why
        // HighBit is set to 7 after the loop.
        vkrows::PutSample(out, nBits, x, Luma(c));
      } else {
        uint8_t* q = out + static_cast<size_t>(x) * (nBits == 24 ? 3 : 4);
        if (nOrder == KRN_ORDER_RGB) {
          q[0] = c.r;
          q[1] = c.g;
          q[2] = c.b;
        } else {
          q[0] = c.b;
          q[1] = c.g;
          q[2] = c.r;
        }
      }
    }
  }
  CarryCommon(pSrc, &t);
  if (bDstGray) {
    t.HighBit = 7;
    t.PaintHighBit = 7;
  }
  *pOut = t;
  return KRN_SUCCESS;
}

// Runs a conversion into pDst; pDst == pSrc replaces the source.
template <class F>
V_INT32 ConvertInto(const BITMAPHANDLE* pSrc, BITMAPHANDLE* pDst, V_UINT32 uStructSize, F&& convert) {
  // Runs the checks shared by both conversions, so convert may assume a source with complete
  // pixels. If pDst is a different handle, it is overwritten without being released and must not
  // own memory.
  if (!pSrc || !pDst) return KRN_ERROR_INV_PARAMETER;
  if (uStructSize != sizeof(BITMAPHANDLE) || !IsHandle(pSrc)) return KRN_ERROR_INV_STRUCT_SIZE;
  if (!HasImage(pSrc)) return KRN_ERROR_INV_PARAMETER;
  BITMAPHANDLE t;
  V_INT32 r;
  try {
    // The result goes into t while the source is still being read, which is what makes converting
    // in place possible.
    r = convert(&t);
  } catch (const std::bad_alloc&) {
    return KRN_ERROR_NO_MEMORY;
  }
  if (r != KRN_SUCCESS) return r;
  // Done only after success, so a failed conversion in place leaves the original image intact.
  if (pDst == pSrc) ReleaseBitmap(pDst);
  *pDst = t;
  return KRN_SUCCESS;
}

}  // namespace

extern "C" {

VKKRN_API V_INT32 V_KrnColorResBitmap(const BITMAPHANDLE* pSrc, pBITMAPHANDLE pDst, V_UINT32 uStructSize,
                                      V_INT32 nBitsPerPixel, V_UINT32 uFlags, const RGBQUAD* pPalette,
                                      V_UINT32 uColors) {
  // GrayDepth checks the depth itself, but ColorRes relies on this test.
  if (!IsBitmapDepth(nBitsPerPixel)) return KRN_ERROR_INV_PARAMETER;
  return ConvertInto(pSrc, pDst, uStructSize,
                     [&](BITMAPHANDLE* pOut) { return ColorRes(pSrc, nBitsPerPixel, uFlags, pPalette, uColors, pOut); });
}

VKKRN_API V_INT32 V_KrnGrayDepthBitmap(const BITMAPHANDLE* pSrc, pBITMAPHANDLE pDst, V_UINT32 uStructSize,
                                       V_INT32 nBitsPerPixel) {
  return ConvertInto(pSrc, pDst, uStructSize, [&](BITMAPHANDLE* pOut) { return GrayDepth(pSrc, nBitsPerPixel, pOut); });
}

// Finds the lowest and highest sample, records them in MinVal and MaxVal and returns them through
// the optional pointers. At 8 bits the indexes are compared, not the palette colours. Bits above
// HighBit are ignored.
VKKRN_API V_INT32 V_KrnScanBitmapRange(pBITMAPHANDLE pBitmap, V_INT64* pnMin, V_INT64* pnMax) {
  if (!HasImage(pBitmap)) return KRN_ERROR_INV_PARAMETER;
  if (!(IsGrayDepth(pBitmap) || pBitmap->BitsPerPixel == 8)) return KRN_ERROR_INV_PARAMETER;
  const bool bSigned = IsGrayDepth(pBitmap) && (pBitmap->Flags & KRN_BITMAP_SIGNED);
  const V_INT32 nHigh = pBitmap->BitsPerPixel == 8 ? 7 : EffectiveHighBit(pBitmap);
  // Start values are replaced by the first pixel, and HasImage guarantees that there is one.
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (V_INT32 y = 0; y < pBitmap->Height; ++y) {
    const uint8_t* row = RowPtr(pBitmap, y);
    for (V_INT32 x = 0; x < pBitmap->Width; ++x) {
      int64_t v = SampleValue(vkrows::GetSample(row, pBitmap->BitsPerPixel, x), nHigh, bSigned);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // The handle's fields have 32 bits, so an unsigned 32-bit sample of 4294967295 is recorded as
  // 2147483647, while pnMax receives the full value.
  auto clamp32 = [](int64_t v) { return static_cast<V_INT32>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  pBitmap->MinVal = clamp32(lo);
  pBitmap->MaxVal = clamp32(hi);
  if (pnMin) *pnMin = lo;
  if (pnMax) *pnMax = hi;
  return KRN_SUCCESS;
}

VKKRN_API V_INT32 V_KrnResizeBitmap(const BITMAPHANDLE*, pBITMAPHANDLE, V_UINT32, V_INT32, V_INT32, V_UINT32) {
  return KRN_ERROR_NOT_SUPPORTED;
}

}  // extern "C"
