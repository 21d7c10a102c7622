// libVKIMGCOR15U.so: value ranges, modality and VOI lookup tables and bit shifting of
// gray bitmaps. The contract is in ImgCorApi.h. Pixels move through the kernel's row
// functions; LUTs and palettes are handed to the kernel, which keeps its own copies.
#include "ImgCorApi.h"
#include "KernelRows.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Computes value ranges, applies modality tables to pixels, installs and reads back VOI display
// tables, and moves bit fields between depths. The bitmap functions check the handle first; those
// that interpret gray samples then describe the value bits as a Field, which converts between
// stored patterns and signed or unsigned values. Pixel work runs through ForEachRow, which fetches
// a row into one buffer, hands it to a lambda and stores it back on request. Modality functions
// rewrite samples and then the handle's bit range, while VOI functions leave samples alone and
// replace the palette or LUT. The exported functions wrap this in Guard.
constexpr const V_WCHAR* kSource = u"VKIMGCOR15U\\ImgCor.cpp";

// An accounted block, released with the object.
template <class T>
class Block {
public:
  ~Block() {
    if (m_p) V_KrnFreeMemory1(m_p, __LINE__, kSource);
  }
  bool Allocate(size_t n) {
    // A count of zero still gets one element, so success means a non-null pointer.
    if (n == 0) n = 1;
    // Divides instead of multiplying, so the byte count below cannot wrap.
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
    // Call this once per object, because m_p is overwritten without a look at its old value.
    m_p = static_cast<T*>(V_KrnAllocMemory1(n * sizeof(T), 1, __LINE__, kSource));
    if (m_p) std::memset(static_cast<void*>(m_p), 0, n * sizeof(T));
    return m_p != nullptr;
  }
  T* Get() const { return m_p; }
  T& operator[](size_t i) const { return m_p[i]; }

private:
  // Owned here. Pass a Block by reference: a copy would share the pointer and both destructors
  // would free it.
  T* m_p = nullptr;
};

bool Usable(const BITMAPHANDLE* b) {
  return b && b->uStructSize == sizeof(BITMAPHANDLE) && (b->Flags & KRN_BITMAP_ALLOCATED) && b->Width > 0 &&
         b->Height > 0 && b->BytesPerLine > 0;
}

int CheckBitmap(const BITMAPHANDLE* b) {
  if (!b) return KRN_ERROR_INV_PARAMETER;
  // The size is compared before other fields are read, since a different size means a different
  // record layout, and it has its own error code.
  if (b->uStructSize != sizeof(BITMAPHANDLE)) return KRN_ERROR_INV_STRUCT_SIZE;
  return Usable(b) ? KRN_SUCCESS : KRN_ERROR_INV_PARAMETER;
}

bool IsLutDepth(int bits) { return bits == 8 || bits == 12 || bits == 16; }

// The value field of a gray bitmap: bits lo … hi, signed or not.
struct Field {
  // Both ends are inclusive. Bits 0 to 11 signed give a width of 12, a mask of 0xFFF and a range
  // of -2048 to 2047.
  int lo = 0, hi = 0;
  bool bSigned = false;
  int Width() const { return hi - lo + 1; }
  // Shifting a 32-bit value by 32 is undefined, hence the separate case.
  uint32_t Mask() const { return Width() >= 32 ? 0xFFFFFFFFu : (1u << Width()) - 1; }
  // The 64-bit arithmetic keeps the limits exact up to a field 32 bits wide.
  int64_t Min() const { return bSigned ? -(int64_t(1) << (Width() - 1)) : 0; }
  int64_t Max() const { return bSigned ? (int64_t(1) << (Width() - 1)) - 1 : (int64_t(1) << Width()) - 1; }
  // Value of a stored bit pattern (already shifted down and masked).
  int64_t ValueOf(uint32_t pattern) const {
    // With the top field bit set, 2^width is subtracted: 0xFFF in 12 bits is 4095 - 4096 = -1.
    if (bSigned && (pattern >> (Width() - 1)) & 1) return static_cast<int64_t>(pattern) - (int64_t(1) << Width());
    return pattern;
  }
  // The inverse of ValueOf for values within Min and Max. Larger values lose their high bits, so
  // callers clamp first.
  uint32_t PatternOf(int64_t v) const { return static_cast<uint32_t>(v) & Mask(); }
  int64_t Read(uint32_t sample) const { return ValueOf((sample >> lo) & Mask()); }
};

// A false result means f must not be used: it has been filled in, but its width or shifts may be
// out of range.
bool FieldOf(const BITMAPHANDLE* b, Field& f) {
  f.lo = b->LowBit;
  f.hi = b->HighBit;
  f.bSigned = (b->Flags & KRN_BITMAP_SIGNED) != 0;
  return f.lo >= 0 && f.lo <= f.hi && f.hi < b->BitsPerPixel && f.hi < 32;
}

// Calls fn(row bytes, y) for every row; with bWrite the row is stored back.
template <class F>
int ForEachRow(BITMAPHANDLE* b, bool bWrite, F&& fn) {
  // One buffer serves all rows, so fn must not keep the pointer after it returns.
  Block<uint8_t> row;
  if (!row.Allocate(static_cast<size_t>(b->BytesPerLine))) return KRN_ERROR_NO_MEMORY;
  const V_UINT32 n = static_cast<V_UINT32>(b->BytesPerLine);
  for (V_INT32 y = 0; y < b->Height; ++y) {
    // The kernel functions return the number of bytes moved; any other count is treated as a
    // failure.
    if (V_KrnGetBitmapRow(b, row.Get(), y, n) != static_cast<V_INT32>(n)) return KRN_ERROR_INV_PARAMETER;
    fn(row.Get(), y);
    // If this fails midway, the earlier rows stay changed.
    if (bWrite && V_KrnPutBitmapRow(b, row.Get(), y, n) != static_cast<V_INT32>(n)) return KRN_ERROR_INV_PARAMETER;
  }
  return KRN_SUCCESS;
}

int64_t RoundHalfAway(double v) {
  // Halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
  const double r = v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5);
  // Converting a double outside the range of int64_t is undefined. Such results, infinity
  // included, become large values of the same sign, which Clamp later brings into the field.
  if (r >= 9.2e18) return std::numeric_limits<int64_t>::max() / 2;
  if (r <= -9.2e18) return std::numeric_limits<int64_t>::min() / 2;
  return static_cast<int64_t>(r);
}

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Bits that hold every value of [lo, hi], two's complement when lo is negative.
int BitsFor(int64_t lo, int64_t hi) {
  // Tries widths upwards until both ends fit: 0 to 4095 needs 12 bits, while -1024 to 3071 needs
  // 13 because 12 signed bits stop at 2047.
  for (int n = 1; n < 63; ++n) {
    const int64_t mn = lo < 0 ? -(int64_t(1) << (n - 1)) : 0;
    const int64_t mx = lo < 0 ? (int64_t(1) << (n - 1)) - 1 : (int64_t(1) << n) - 1;
    if (lo >= mn && hi <= mx) return n;
  }
  return 63;
}

// Saturates instead of wrapping: an unsigned 32-bit sample of 4294967295 is reported as
// 2147483647.
int32_t ToInt32(int64_t v) {
  return static_cast<int32_t>(Clamp(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

RGBQUAD Gray(uint8_t y) { return RGBQUAD{y, y, y, 0}; }

// PS3.3 C.11.2.1.2.1, output 0 … 255.
uint8_t Window(double x, double c, double w) {
  if (w < 1) w = 1;
  // Centre 40 and width 400 put the lower limit at -160 and the upper one at 239. Value 40 lies
  // just past the middle and gives 127.8, rounded to 128.
  if (x <= c - 0.5 - (w - 1) / 2) return 0;
  // At width 1 both limits are c - 0.5, so one of the two returns is taken and the division by w -
  // 1 = 0 is not reached.
  if (x > c - 0.5 + (w - 1) / 2) return 255;
  const double y = ((x - (c - 0.5)) / (w - 1) + 0.5) * 255.0;
  const double r = std::floor(y + 0.5);
  return static_cast<uint8_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// Builds the display table of a gray bitmap from fn(value) and installs it: the palette
// for 8 bits, else pLUT indexed by the stored pattern.
template <class F>
int InstallDisplayTable(BITMAPHANDLE* b, const Field& f, bool bInvert, F&& fn) {
  const bool b8 = b->BitsPerPixel == 8;
  // The palette is indexed by the whole byte, so it needs 256 entries however narrow the field is.
  // The LUT has one entry per field pattern, 4096 for 12 bits.
  const size_t n = b8 ? 256 : (size_t(1) << f.Width());
  if (!b8 && n > KRN_MAX_LUT_LENGTH) return KRN_ERROR_INV_PARAMETER;
  Block<RGBQUAD> lut;
  if (!lut.Allocate(n)) return KRN_ERROR_NO_MEMORY;
  for (size_t i = 0; i < n; ++i) {
    // For 8 bits the index is a raw sample, and Read strips the bits outside the field. Otherwise
    // the index is already a pattern: for a signed 12-bit field, entry 4095 belongs to value -1.
    const int64_t v = b8 ? f.Read(static_cast<uint32_t>(i)) : f.ValueOf(static_cast<uint32_t>(i));
    uint8_t y = fn(v);
    // Inverting the finished gray level gives the same result for windows and for tables.
    if (bInvert) y = static_cast<uint8_t>(255 - y);
    lut[i] = Gray(y);
  }
  if (b8) return V_KrnPutBitmapColors(b, 0, 256, lut.Get()) >= 0 ? KRN_SUCCESS : KRN_ERROR_INV_PARAMETER;
  return V_KrnSetBitmapLUT(b, lut.Get(), static_cast<V_UINT32>(n));
}

// data must hold nNumberOfEntries entries; there is no length here to compare with.
int CheckDescriptor(const V_UINT16* data, const DICOMLUTDESCRIPTOR* d) {
  if (!data || !d) return KRN_ERROR_INV_PARAMETER;
  if (d->uStructSize != sizeof(DICOMLUTDESCRIPTOR)) return KRN_ERROR_INV_STRUCT_SIZE;
  if (d->nNumberOfEntries < 1 || d->nNumberOfEntries > 65536 || d->nBitsPerEntry < 1 || d->nBitsPerEntry > 16)
    return KRN_ERROR_INV_PARAMETER;
  return KRN_SUCCESS;
}

uint32_t LutEntry(const V_UINT16* data, const DICOMLUTDESCRIPTOR* d, int64_t v) {
  // Values outside the table take its first or last entry. With first value 100 and 256 entries,
  // 50 reads entry 0, 120 reads entry 20 and 1000 reads entry 255.
  const int64_t i = Clamp(v - d->nFirstStoredPixelValueMapped, 0, d->nNumberOfEntries - 1);
  const uint32_t mask = (1u << d->nBitsPerEntry) - 1;
  const uint32_t e = data[i];
  // An entry above the declared depth is limited, not masked: 5000 at 12 bits becomes 4095, where
  // masking would give 904.
  return e > mask ? mask : e;
}

// ---------------------------------------------------------------- the functions

V_INT32 GetMinMaxVal(const BITMAPHANDLE* b, V_INT32* pMin, V_INT32* pMax) {
  if (!pMin || !pMax) return KRN_ERROR_INV_PARAMETER;
  int rc = CheckBitmap(b);
  if (rc != KRN_SUCCESS) return rc;
  const int bits = b->BitsPerPixel;
  // The two possible values are reported without reading pixels, so an image of a single colour
  // also gives 0 and 1.
  if (bits == 1) {
    *pMin = 0;
    *pMax = 1;
    return KRN_SUCCESS;
  }
  int64_t mn = std::numeric_limits<int64_t>::max(), mx = std::numeric_limits<int64_t>::min();
  BITMAPHANDLE* mb = const_cast<BITMAPHANDLE*>(b);  // read only: rows are not written back
  if (bits == 24) {
    // Covers the pixel bytes and leaves out row padding. The range runs over all three channels
    // together.
    const int32_t n = b->Width * 3;
    rc = ForEachRow(mb, false, [&](uint8_t* row, V_INT32) {
      for (int32_t i = 0; i < n; ++i) {
        mn = row[i] < mn ? row[i] : mn;
        mx = row[i] > mx ? row[i] : mx;
      }
    });
  } else if (bits == 32) {
    const bool s = (b->Flags & KRN_BITMAP_SIGNED) != 0;
    rc = ForEachRow(mb, false, [&](uint8_t* row, V_INT32) {
      for (int32_t x = 0; x < b->Width; ++x) {
        // Unlike the gray depths below, 32-bit samples use the whole word and ignore LowBit and
        // HighBit.
        const uint32_t u = vkrows::GetSample(row, 32, x);
        const int64_t v = s ? static_cast<int64_t>(static_cast<int32_t>(u)) : static_cast<int64_t>(u);
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
      }
    });
  } else if (bits == 8 || bits == 16) {
    // Compare bit patterns with the sign bit flipped: their order is the values' order,
    // and the loop stays free of branches.
    Field f;
    if (!FieldOf(b, f)) return KRN_ERROR_INV_PARAMETER;
    // In a signed 12-bit field the flip is 0x800: -1 turns from 0xFFF into 0x7FF and 0 turns into
    // 0x800, so an unsigned comparison puts them in the right order.
    const uint32_t mask = f.Mask(), flip = f.bSigned ? 1u << (f.Width() - 1) : 0u;
    const int lo = f.lo;
    uint32_t qmn = 0xFFFFFFFFu, qmx = 0;
    const int32_t w = b->Width;
    rc = ForEachRow(mb, false, [&](uint8_t* row, V_INT32) {
      // Locals, so that the loop vectorises.
      uint32_t lmn = qmn, lmx = qmx;
      if (bits == 16) {
        // Rows are little endian, as the host is.
        const uint16_t* r16 = reinterpret_cast<const uint16_t*>(row);
        for (int32_t x = 0; x < w; ++x) {
          const uint32_t q = ((static_cast<uint32_t>(r16[x]) >> lo) & mask) ^ flip;
          lmn = std::min(lmn, q);
          lmx = std::max(lmx, q);
        }
      } else {
        for (int32_t x = 0; x < w; ++x) {
          const uint32_t q = ((static_cast<uint32_t>(row[x]) >> lo) & mask) ^ flip;
          lmn = std::min(lmn, q);
          lmx = std::max(lmx, q);
        }
      }
      qmn = lmn;
      qmx = lmx;
    });
    if (b->Width > 0 && b->Height > 0) {
      // A second XOR with the same bit restores the pattern before it is read as a value.
      mn = f.ValueOf(qmn ^ flip);
      mx = f.ValueOf(qmx ^ flip);
    }
  } else if (IsLutDepth(bits)) {
    // Only 12 bits gets here, since 8 and 16 were taken above. Packed samples share bytes, so they
    // are read one at a time.
    Field f;
    if (!FieldOf(b, f)) return KRN_ERROR_INV_PARAMETER;
    rc = ForEachRow(mb, false, [&](uint8_t* row, V_INT32) {
      for (int32_t x = 0; x < b->Width; ++x) {
        const int64_t v = f.Read(vkrows::GetSample(row, bits, x));
        mn = v < mn ? v : mn;
        mx = v > mx ? v : mx;
      }
    });
  } else {
    return KRN_ERROR_INV_PARAMETER;
  }
  // On failure the caller's outputs are left as they were.
  if (rc != KRN_SUCCESS) return rc;
  *pMin = ToInt32(mn);
  *pMax = ToInt32(mx);
  return KRN_SUCCESS;
}

// Works in two passes: the first finds the range of results that occur in the image, the second
// writes them, because the output field depends on that range.
V_INT32 ApplyLinearModalityLUT(BITMAPHANDLE* b, double intercept, double slope, V_UINT32 flags) {
  int rc = CheckBitmap(b);
  if (rc != KRN_SUCCESS) return rc;
  if (!IsLutDepth(b->BitsPerPixel) || !std::isfinite(intercept) || !std::isfinite(slope)) return KRN_ERROR_INV_PARAMETER;
  Field f;
  if (!FieldOf(b, f)) return KRN_ERROR_INV_PARAMETER;
  const int bits = b->BitsPerPixel;
  // Every stored pattern's result, computed once.
  const size_t n = size_t(1) << f.Width();
  Block<int64_t> result;
  if (!result.Allocate(n)) return KRN_ERROR_NO_MEMORY;
  for (size_t p = 0; p < n; ++p)
    result[p] = RoundHalfAway(static_cast<double>(f.ValueOf(static_cast<uint32_t>(p))) * slope + intercept);
  // Taken before clamping and only over patterns present in the image, so unused values do not
  // widen the field.
  int64_t mn = std::numeric_limits<int64_t>::max(), mx = std::numeric_limits<int64_t>::min();
  rc = ForEachRow(b, false, [&](uint8_t* row, V_INT32) {
    for (int32_t x = 0; x < b->Width; ++x) {
      const int64_t r = result[(vkrows::GetSample(row, bits, x) >> f.lo) & f.Mask()];
      mn = r < mn ? r : mn;
      mx = r > mx ? r : mx;
    }
  });
  if (rc != KRN_SUCCESS) return rc;

  // CLAMP wins when both flags are given. Without widening, the field keeps its position, width
  // and sign.
  const bool widen = (flags & IMGCOR_MODALITY_WIDEN) && !(flags & IMGCOR_MODALITY_CLAMP);
  Field out = f;
  if (widen) {
    out.lo = 0;
    // A 12-bit unsigned image in 16-bit storage with values 0 to 4095, slope 1 and intercept -1024
    // yields -1024 to 3071: signed, 13 bits wide, HighBit 12.
    out.bSigned = mn < 0;
    int width = BitsFor(mn, mx);
    // The field never gets narrower than before.
    if (width < f.Width()) width = f.Width();
    // Storage depth is the ceiling; results that still do not fit are clamped in the second pass.
    if (width > bits) width = bits;
    out.hi = width - 1;
  }
  const int64_t lo = out.Min(), hi = out.Max();
  const uint32_t storageMask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  rc = ForEachRow(b, true, [&](uint8_t* row, V_INT32) {
    for (int32_t x = 0; x < b->Width; ++x) {
      const uint32_t s = vkrows::GetSample(row, bits, x);
      const int64_t r = Clamp(result[(s >> f.lo) & f.Mask()], lo, hi);
      uint32_t v;
      if (widen) {
        v = static_cast<uint32_t>(r) & storageMask;  // sign-extended through the storage
      } else {
        // Without widening, bits outside the value field are preserved and only the field is
        // replaced.
        const uint32_t fieldMask = out.Mask() << out.lo;
        v = (s & ~fieldMask) | (out.PatternOf(r) << out.lo);
      }
      vkrows::PutSample(row, bits, x, v);
    }
  });
  if (rc != KRN_SUCCESS) return rc;
  // The handle is changed only after all rows are stored, since its bit range and sign must
  // describe the new samples.
  if (widen) {
    b->LowBit = 0;
    b->HighBit = out.hi;
    if (out.bSigned)
      b->Flags |= KRN_BITMAP_SIGNED;
    else
      b->Flags &= ~static_cast<V_UINT32>(KRN_BITMAP_SIGNED);
  }
  // Clamping keeps order, so the clamped ends are the exact range of the stored values.
  b->MinVal = ToInt32(Clamp(mn, lo, hi));
  b->MaxVal = ToInt32(Clamp(mx, lo, hi));
  return KRN_SUCCESS;
}

V_INT32 ApplyModalityLUT(BITMAPHANDLE* b, const V_UINT16* data, const DICOMLUTDESCRIPTOR* d, V_UINT32) {
  int rc = CheckBitmap(b);
  if (rc != KRN_SUCCESS) return rc;
  rc = CheckDescriptor(data, d);
  if (rc != KRN_SUCCESS) return rc;
  if (!IsLutDepth(b->BitsPerPixel)) return KRN_ERROR_INV_PARAMETER;
  Field f;
  if (!FieldOf(b, f)) return KRN_ERROR_INV_PARAMETER;
  const int bits = b->BitsPerPixel;
  // The result can hold no more bits than the storage: 16-bit entries in a 12-bit bitmap give 12
  // bits, and larger entries are limited to 4095.
  const int outBits = d->nBitsPerEntry < bits ? d->nBitsPerEntry : bits;
  const uint32_t top = (1u << outBits) - 1;
  // Entries are unsigned, so zero is a sufficient start for the maximum.
  int64_t mn = std::numeric_limits<int64_t>::max(), mx = 0;
  rc = ForEachRow(b, true, [&](uint8_t* row, V_INT32) {
    for (int32_t x = 0; x < b->Width; ++x) {
      // The table is looked up by value, so a signed source field has to be decoded first.
      uint32_t v = LutEntry(data, d, f.Read(vkrows::GetSample(row, bits, x)));
      if (v > top) v = top;
      mn = v < mn ? v : mn;
      mx = static_cast<int64_t>(v) > mx ? v : mx;
      // The whole sample is overwritten, so bits outside the old field are lost; the result starts
      // at bit 0.
      vkrows::PutSample(row, bits, x, v);
    }
  });
  if (rc != KRN_SUCCESS) return rc;
  // The old field was copied into f, so the handle can change here, once the rows are done.
  b->LowBit = 0;
  b->HighBit = outBits - 1;
  b->Flags &= ~static_cast<V_UINT32>(KRN_BITMAP_SIGNED);
  b->MinVal = ToInt32(mn);
  b->MaxVal = ToInt32(mx);
  return KRN_SUCCESS;
}

V_INT32 ApplyLinearVOILUT(BITMAPHANDLE* b, double c, double w, V_UINT32 flags) {
  int rc = CheckBitmap(b);
  if (rc != KRN_SUCCESS) return rc;
  if (!IsLutDepth(b->BitsPerPixel) || !std::isfinite(c) || !std::isfinite(w)) return KRN_ERROR_INV_PARAMETER;
  Field f;
  if (!FieldOf(b, f)) return KRN_ERROR_INV_PARAMETER;
  // Pixels, MinVal and MaxVal are not touched, so another window can be applied later without
  // loss.
  return InstallDisplayTable(b, f, (flags & IMGCOR_VOI_INVERT) != 0,
                             [&](int64_t v) { return Window(static_cast<double>(v), c, w); });
}

V_INT32 ApplyVOILUT(BITMAPHANDLE* b, const V_UINT16* data, const DICOMLUTDESCRIPTOR* d, V_UINT32 flags) {
  int rc = CheckBitmap(b);
  if (rc != KRN_SUCCESS) return rc;
  rc = CheckDescriptor(data, d);
  if (rc != KRN_SUCCESS) return rc;
  if (!IsLutDepth(b->BitsPerPixel)) return KRN_ERROR_INV_PARAMETER;
  Field f;
  if (!FieldOf(b, f)) return KRN_ERROR_INV_PARAMETER;
  const double top = static_cast<double>((1u << d->nBitsPerEntry) - 1);
  return InstallDisplayTable(b, f, (flags & IMGCOR_VOI_INVERT) != 0, [&](int64_t v) {
    // Scales the entry depth to 0 to 255 with rounding: at 12 bits, 2048 * 255 / 4095 = 127.53
    // gives 128, and 4095 gives 255.
    return static_cast<uint8_t>(std::floor(LutEntry(data, d, v) * 255.0 / top + 0.5));
  });
}

// The table of a gray bitmap in value order: entry k is the value first + k.
struct Table {
  Block<RGBQUAD> entries;
  size_t n = 0;
  int64_t first = 0;
};

// Undoes the pattern order used by InstallDisplayTable, in which a signed field's negative values
// come last, so that callers see one ramp over rising values.
int TableOf(const BITMAPHANDLE* b, Table& t) {
  Field f;
  if (!FieldOf(b, f)) return KRN_ERROR_INV_PARAMETER;
  if (b->BitsPerPixel == 8) {
    RGBQUAD pal[256];
    const V_INT32 got = V_KrnGetBitmapColors(b, 0, 256, pal);
    if (got != 256) return KRN_ERROR_INV_PARAMETER;
    // Index i holds value Read(i); only the indexes of a plain 8-bit field form a table.
    if (f.lo != 0 || f.hi != 7) return KRN_ERROR_INV_PARAMETER;
    t.n = 256;
    if (!t.entries.Allocate(256)) return KRN_ERROR_NO_MEMORY;
    t.first = f.Min();
    // For a signed field first is -128: k = 0 reads palette index 0x80 and k = 128 reads index 0.
    for (size_t k = 0; k < 256; ++k) t.entries[k] = pal[f.PatternOf(t.first + static_cast<int64_t>(k))];
    return KRN_SUCCESS;
  }
  if (!b->pLUT || b->LUTLength == 0) return KRN_ERROR_INV_PARAMETER;
  t.n = b->LUTLength;
  if (!t.entries.Allocate(t.n)) return KRN_ERROR_NO_MEMORY;
  const bool s = (b->Flags & KRN_BITMAP_SIGNED) != 0;
  // Taken from the table length, not from the bit range of the handle: 4096 signed entries start
  // at -2048.
  t.first = s ? -static_cast<int64_t>(t.n / 2) : 0;
  for (size_t k = 0; k < t.n; ++k) {
    const int64_t v = t.first + static_cast<int64_t>(k);
    // The remainder of a negative number is negative or zero in C++, so n is added before the
    // second remainder: -2048 with n = 4096 reads index 2048.
    t.entries[k] = b->pLUT[static_cast<size_t>(((v % static_cast<int64_t>(t.n)) + static_cast<int64_t>(t.n)) %
                                               static_cast<int64_t>(t.n))];
  }
  return KRN_SUCCESS;
}

// Inverts Window: it checks that the table looks like a rounded ramp and solves for centre and
// width. The outputs are written only on success.
V_INT32 GetLinearVOILUT(const BITMAPHANDLE* b, double* pc, double* pw) {
  if (!pc || !pw) return KRN_ERROR_INV_PARAMETER;
  int rc = CheckBitmap(b);
  if (rc != KRN_SUCCESS) return rc;
  if (!IsLutDepth(b->BitsPerPixel)) return KRN_ERROR_INV_PARAMETER;
  Table t;
  rc = TableOf(b, t);
  if (rc != KRN_SUCCESS) return rc;
  for (size_t k = 0; k < t.n; ++k)
    if (t.entries[k].rgbRed != t.entries[k].rgbGreen || t.entries[k].rgbRed != t.entries[k].rgbBlue)
      return KRN_ERROR_LUT_NOT_LINEAR;
  const int y0 = t.entries[0].rgbRed, y1 = t.entries[t.n - 1].rgbRed;
  if (y0 == y1) return KRN_ERROR_LUT_NOT_LINEAR;  // constant: no window to tell
  // A falling table is judged as its mirror image, so an inverted window returns the same centre
  // and width as the upright one. The inversion itself is not reported.
  const bool inverted = y0 > y1;
  auto Y = [&](size_t k) { return inverted ? 255 - t.entries[k].rgbRed : t.entries[k].rgbRed; };
  // Non-decreasing, 0 before the ramp and 255 after it.
  size_t firstIn = t.n, lastIn = 0, nIn = 0;
  for (size_t k = 0; k < t.n; ++k) {
    // Together with the end tests, this makes the entries between 1 and 254 one contiguous run
    // from firstIn to lastIn.
    if (k > 0 && Y(k) < Y(k - 1)) return KRN_ERROR_LUT_NOT_LINEAR;
    if (Y(k) > 0 && Y(k) < 255) {
      if (firstIn == t.n) firstIn = k;
      lastIn = k;
      ++nIn;
    }
  }
  const double base = static_cast<double>(t.first);
  // Two intermediate entries are the least that determine a line. Entries at 0 and 255 stay out of
  // the fit because clamping flattens them.
  if (nIn >= 2) {
    // Least squares over the ramp: y = a x + b.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t k = firstIn; k <= lastIn; ++k) {
      const double x = base + static_cast<double>(k), y = Y(k);
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double m = static_cast<double>(lastIn - firstIn + 1);
    const double den = m * sxx - sx * sx;
    if (den <= 0) return KRN_ERROR_LUT_NOT_LINEAR;
    const double a = (m * sxy - sx * sy) / den;
    // Window rises by 255 / (w - 1) per value and reaches 127.5 at x = c - 0.5; solving these
    // gives the two results below. A slope of 1 with b0 = 0 yields width 256 and centre 128.
    const double b0 = (sy - a * sx) / m;
    if (!(a > 0)) return KRN_ERROR_LUT_NOT_LINEAR;
    // Gray levels were rounded to whole numbers, so small deviations from the line are expected;
    // more than 1.5 levels means the table is not a window.
    for (size_t k = firstIn; k <= lastIn; ++k)
      if (std::fabs(a * (base + static_cast<double>(k)) + b0 - Y(k)) > 1.5) return KRN_ERROR_LUT_NOT_LINEAR;
    *pw = 1.0 + 255.0 / a;
    *pc = (127.5 - b0) / a + 0.5;
    return KRN_SUCCESS;
  }
  // A step of at most one intermediate entry: a window of width 1 or 2.
  size_t lastLow = 0;
  while (lastLow + 1 < t.n && Y(lastLow + 1) == 0) ++lastLow;
  // The table has to start at black, otherwise the edge of the step lies outside it and cannot be
  // located.
  if (Y(lastLow) != 0) return KRN_ERROR_LUT_NOT_LINEAR;
  // If value 99 is the last black one and 100 is full, the centre is 100 at width 1. At width 2
  // the level is (x - c + 1) * 255, so a single entry of 51 at value 100 puts the centre at 100.8.
  if (nIn == 0) {
    *pw = 1.0;
    *pc = base + static_cast<double>(lastLow) + 1.0;
  } else {
    *pw = 2.0;
    *pc = base + static_cast<double>(firstIn) + 1.0 - Y(firstIn) / 255.0;
  }
  return KRN_SUCCESS;
}

// Finds the part of a table where colours change, walking in value order. Levels 0, 0, 0, 80, 160,
// 255, 255, 255 give first = 2 and count = 4: the last entry of the lower plateau up to the first
// of the upper one. len must not be zero.
int CountColors(const RGBQUAD* lut, size_t len, bool bSigned, V_INT32* pn, V_INT32* pFirst) {
  const int64_t n = static_cast<int64_t>(len);
  const int64_t vmin = bSigned ? -(n / 2) : 0;
  // Maps a value to its stored position; negative values wrap to the upper half of the table.
  auto at = [&](int64_t v) -> const RGBQUAD& { return lut[static_cast<size_t>(((v % n) + n) % n)]; };
  auto same = [](const RGBQUAD& a, const RGBQUAD& b) {
    return a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue;
  };
  const int64_t vmax = vmin + n - 1;
  int64_t lo = vmin;
  while (lo < vmax && same(at(lo + 1), at(vmin))) ++lo;
  // All entries have one colour, so there is no upper plateau to search for.
  if (lo == vmax) {
    *pn = 1;
    *pFirst = ToInt32(vmin);
    return KRN_SUCCESS;
  }
  int64_t hi = vmax;
  while (hi > lo && same(at(hi - 1), at(vmax))) --hi;
  *pFirst = ToInt32(lo);
  *pn = ToInt32(hi - lo + 1);
  return KRN_SUCCESS;
}

V_INT32 ShiftBitmapData(const BITMAPHANDLE* src, V_INT32 lo, V_INT32 hi, BITMAPHANDLE* dst, V_INT32 dlo, V_INT32 dbits) {
  int rc = CheckBitmap(src);
  if (rc != KRN_SUCCESS) return rc;
  if (!dst || dst == src) return KRN_ERROR_INV_PARAMETER;
  const int sbits = src->BitsPerPixel;
  if (!IsLutDepth(sbits) || !IsLutDepth(dbits)) return KRN_ERROR_INV_PARAMETER;
  // Both the source field and its new position must lie within the sample. Moving bits 0 to 11 to
  // destination bit 4 needs 16-bit storage.
  if (lo < 0 || lo > hi || hi >= sbits || dlo < 0 || dlo + (hi - lo) >= dbits) return KRN_ERROR_INV_PARAMETER;
  const BITMAPHANDLE s = *src;  // dst may be allocated over whatever it held; keep src's record
  rc = V_KrnAllocateBitmap(dst, sizeof(BITMAPHANDLE), KRN_MEMORY_CONVENTIONAL, s.Width, s.Height, dbits,
                           dbits == 8 ? KRN_ORDER_RGB : KRN_ORDER_GRAY, nullptr,
                           s.ViewPerspective ? s.ViewPerspective : KRN_TOP_LEFT, nullptr, 0);
  if (rc != KRN_SUCCESS) return rc;
  const bool sgn = (s.Flags & KRN_BITMAP_SIGNED) != 0;
  const int width = hi - lo + 1;
  const uint32_t mask = (1u << width) - 1;
  const uint32_t dmask = dbits >= 32 ? 0xFFFFFFFFu : (1u << dbits) - 1;
  Block<uint8_t> out;
  if (!out.Allocate(static_cast<size_t>(dst->BytesPerLine))) {
    // dst is already allocated here, so failures from this point on must release it.
    V_KrnFreeBitmap(dst);
    return KRN_ERROR_NO_MEMORY;
  }
  BITMAPHANDLE* ms = const_cast<BITMAPHANDLE*>(src);
  rc = ForEachRow(ms, false, [&](uint8_t* row, V_INT32 y) {
    // Clears the padding and whatever the previous row left in the buffer.
    std::memset(out.Get(), 0, static_cast<size_t>(dst->BytesPerLine));
    for (int32_t x = 0; x < s.Width; ++x) {
      uint32_t v = (vkrows::GetSample(row, sbits, x) >> lo) & mask;
      // A negative 12-bit pattern 0x800 becomes 0xFFFFF800, and in 16-bit storage with dlo = 0 it
      // is stored as 0xF800. Bits below dlo stay zero.
      if (sgn && (v >> (width - 1)) & 1) v |= ~mask;  // sign-extend above the field
      vkrows::PutSample(out.Get(), dbits, x, (v << dlo) & dmask);
    }
    V_KrnPutBitmapRow(dst, out.Get(), y, static_cast<V_UINT32>(dst->BytesPerLine));
  });
  if (rc != KRN_SUCCESS) {
    V_KrnFreeBitmap(dst);
    return rc;
  }
  dst->LowBit = dlo;
  dst->HighBit = dlo + (hi - lo);
  // The paint range is set to the moved field, matching LowBit and HighBit.
  dst->PaintLowBit = dst->LowBit;
  dst->PaintHighBit = dst->HighBit;
  if (sgn) dst->Flags |= KRN_BITMAP_SIGNED;
  // Copied from the source record, not recomputed from the extracted bits.
  dst->MinVal = s.MinVal;
  dst->MaxVal = s.MaxVal;
  dst->XResolution = s.XResolution;
  dst->YResolution = s.YResolution;
  dst->ViewPerspective = s.ViewPerspective;
  return KRN_SUCCESS;
}

// Keeps C++ exceptions from leaving the exported C functions. A failed allocation has its own
// code; other exceptions become a parameter error.
template <class F>
V_INT32 Guard(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return KRN_ERROR_NO_MEMORY;
  } catch (...) {
    return KRN_ERROR_INV_PARAMETER;
  }
}

}  // namespace

extern "C" {

VKDICOM_EXPORT V_INT32 V_GetMinMaxVal(const BITMAPHANDLE* pBitmap, V_INT32* pnMin, V_INT32* pnMax) {
  return Guard([&] { return GetMinMaxVal(pBitmap, pnMin, pnMax); });
}

VKDICOM_EXPORT V_INT32 V_ApplyLinearModalityLUT(pBITMAPHANDLE pBitmap, double fIntercept, double fSlope, V_UINT32 uFlags) {
  return Guard([&] { return ApplyLinearModalityLUT(pBitmap, fIntercept, fSlope, uFlags); });
}

VKDICOM_EXPORT V_INT32 V_ApplyModalityLUT(pBITMAPHANDLE pBitmap, const V_UINT16* pData, const DICOMLUTDESCRIPTOR* pDesc,
                                          V_UINT32 uFlags) {
  return Guard([&] { return ApplyModalityLUT(pBitmap, pData, pDesc, uFlags); });
}

VKDICOM_EXPORT V_INT32 V_ApplyLinearVOILUT(pBITMAPHANDLE pBitmap, double fCenter, double fWidth, V_UINT32 uFlags) {
  return Guard([&] { return ApplyLinearVOILUT(pBitmap, fCenter, fWidth, uFlags); });
}

VKDICOM_EXPORT V_INT32 V_ApplyVOILUT(pBITMAPHANDLE pBitmap, const V_UINT16* pData, const DICOMLUTDESCRIPTOR* pDesc,
                                     V_UINT32 uFlags) {
  return Guard([&] { return ApplyVOILUT(pBitmap, pData, pDesc, uFlags); });
}

VKDICOM_EXPORT V_INT32 V_GetLinearVOILUT(const BITMAPHANDLE* pBitmap, double* pfCenter, double* pfWidth) {
  return Guard([&] { return GetLinearVOILUT(pBitmap, pfCenter, pfWidth); });
}

VKDICOM_EXPORT V_INT32 V_CountLUTColors(const RGBQUAD* pLUT, V_UINT32 uLength, V_UINT32 uFlags, V_INT32* pnCount,
                                        V_INT32* pnFirst) {
  return Guard([&]() -> V_INT32 {
    // An empty table is refused here because CountColors divides by the length.
    if (!pLUT || uLength == 0 || !pnCount || !pnFirst) return KRN_ERROR_INV_PARAMETER;
    return CountColors(pLUT, uLength, (uFlags & IMGCOR_COUNT_SIGNED) != 0, pnCount, pnFirst);
  });
}

// The sign comes from the bitmap's own flag, whereas V_CountLUTColors has no bitmap and takes it
// from uFlags.
VKDICOM_EXPORT V_INT32 V_CountLUTColorsExt(const BITMAPHANDLE* pBitmap, V_UINT32 uFlags, V_INT32* pnCount, V_INT32* pnFirst) {
  (void)uFlags;
  return Guard([&]() -> V_INT32 {
    if (!pnCount || !pnFirst) return KRN_ERROR_INV_PARAMETER;
    const int rc = CheckBitmap(pBitmap);
    if (rc != KRN_SUCCESS) return rc;
    if (!pBitmap->pLUT || pBitmap->LUTLength == 0) return KRN_ERROR_INV_PARAMETER;
    return CountColors(pBitmap->pLUT, pBitmap->LUTLength, (pBitmap->Flags & KRN_BITMAP_SIGNED) != 0, pnCount, pnFirst);
  });
}

// pDst receives a newly allocated bitmap on success, which the caller then has to free.
VKDICOM_EXPORT V_INT32 V_ShiftBitmapData(const BITMAPHANDLE* pSrc, V_INT32 nLowBit, V_INT32 nHighBit, pBITMAPHANDLE pDst,
                                         V_INT32 nDstLowBit, V_INT32 nDstBits) {
  return Guard([&] { return ShiftBitmapData(pSrc, nLowBit, nHighBit, pDst, nDstLowBit, nDstBits); });
}

}  // extern "C"
