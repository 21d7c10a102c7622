// Values moved between an element found by tag and a caller's array of any numeric
// type (FindGetValue, FindSetValue), and 64-bit integer strings (GetLong64Value).
//
// These read and write bytes directly: the element's cache is neither used nor dropped.
// Binary values are read in blocks, so a large array is never copied whole.
#define VK_SOURCE VK_SOURCE_NAME(DSValue)
#include "DSTyped.hpp"

#include "DictVR.hpp"
#include "Utils.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

using namespace vkd::typed;
using vkd::VRCode;

namespace {

// How a VR's value reads as numbers.
enum class Source { U8, U16, S16, U32, S32, U64, S64, F32, F64, AT, Text, IS, DS };

// Picks the reading route for FindGetValue. OW counts as 16-bit words and OL as 32-bit ones. LT,
// ST, UT and UR fall to the byte default, so unlike the Text group they are neither trimmed nor
// given a closing zero.
Source SourceOf(V_UINT16 nVR) {
  switch (nVR) {
    case VRCode("AT"): return Source::AT;
    case VRCode("UL"): case VRCode("OL"): return Source::U32;
    case VRCode("SL"): return Source::S32;
    case VRCode("US"): case VRCode("OW"): return Source::U16;
    case VRCode("SS"): return Source::S16;
    case VRCode("FL"): case VRCode("OF"): return Source::F32;
    case VRCode("FD"): case VRCode("OD"): return Source::F64;
    case VRCode("UV"): case VRCode("OV"): return Source::U64;
    case VRCode("SV"): return Source::S64;
    case VRCode("IS"): return Source::IS;
    case VRCode("DS"): return Source::DS;
    case VRCode("AE"): case VRCode("AS"): case VRCode("CS"): case VRCode("DA"): case VRCode("DT"):
    case VRCode("LO"): case VRCode("PN"): case VRCode("SH"): case VRCode("TM"): case VRCode("UI"):
    case VRCode("UC"):
      return Source::Text;
    default:
      return Source::U8;  // OB, UN, LT, ST, UT, UR and VRs missing from the table: bytes
  }
}

// Bytes per unit in the binary route. AT counts 4 because group and element together make one
// value. Text, IS and DS would get 1 here, but FindGetValue handles them before it asks.
V_UINT32 UnitOfSource(Source s) {
  switch (s) {
    case Source::U16: case Source::S16: return 2;
    case Source::U32: case Source::S32: case Source::F32: case Source::AT: return 4;
    case Source::U64: case Source::S64: case Source::F64: return 8;
    default: return 1;
  }
}

// One value on its way: an integer (its 64-bit pattern and signedness) or a floating value.
struct Number {
  // Selects the valid member: d when true, nBits when false.
  bool bFloat;
  // Matters for an integer that becomes floating: the pattern of all ones is -1 when signed and
  // about 1.8e19 when unsigned.
  bool bUnsigned;
  // Signed values arrive sign-extended to 64 bits, so cutting this to a narrower type keeps the
  // two's-complement pattern: -1 becomes 0xFFFF in 16 bits.
  V_UINT64 nBits;
  double d;
};

Number FromInteger(V_INT64 v) { return {false, false, V_UINT64(v), 0.0}; }
Number FromUnsigned(V_UINT64 v) { return {false, true, v, 0.0}; }
Number FromFloat(double v) { return {true, false, 0, v}; }

// A floating value is truncated toward zero first, so -2.7 becomes -2 and its low byte is 0xFE.
V_UINT64 BitsOf(const Number& n) { return n.bFloat ? V_UINT64(TruncateToInt64(n.d)) : n.nBits; }
double DoubleOf(const Number& n) {
  if (n.bFloat) return n.d;
  return n.bUnsigned ? double(n.nBits) : double(V_INT64(n.nBits));
}

// Converting a finite double beyond float's range is undefined in C++, so such values become an
// infinity explicitly: 1e39 gives +infinity. NaN and the infinities skip the test and convert
// directly.
float Narrow(double d) {
  if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max()))
    return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  return float(d);
}

// Writes element i of the caller's buffer.
void Put(void* pBuffer, V_UINT16 nType, size_t i, const Number& n) {
  // Integer targets keep the low bits and do not saturate: 300 stored as type 0 becomes 44. The
  // default case stands for type 4 alone, because FindGetValue has already refused anything
  // larger.
  switch (nType) {
    case 0: static_cast<V_UINT8*>(pBuffer)[i] = V_UINT8(BitsOf(n)); break;
    case 1: static_cast<V_UINT16*>(pBuffer)[i] = V_UINT16(BitsOf(n)); break;
    case 2: static_cast<V_UINT32*>(pBuffer)[i] = V_UINT32(BitsOf(n)); break;
    case 3: static_cast<float*>(pBuffer)[i] = Narrow(DoubleOf(n)); break;
    default: static_cast<double*>(pBuffer)[i] = DoubleOf(n); break;
  }
}

// A unit of little-endian bytes as a number.
Number Decode(Source s, const V_UINT8* b) {
  // memcpy takes the bytes in the host's order, so this relies on a little-endian host. It reads
  // exactly UnitOfSource(s) bytes.
  switch (s) {
    case Source::U16: { V_UINT16 v; memcpy(&v, b, 2); return FromUnsigned(v); }
    case Source::S16: { V_INT16 v; memcpy(&v, b, 2); return FromInteger(v); }
    case Source::U32: { V_UINT32 v; memcpy(&v, b, 4); return FromUnsigned(v); }
    case Source::AT: {
      // The group word, then the element word: one tag, whose low half is the element.
      V_UINT16 w[2];
      // The bytes 10 00 20 00 give the words 0x0010 and 0x0020, hence the tag 0x00100020. Read as
      // one 32-bit integer they would give 0x00200010.
      memcpy(w, b, 4);
      return FromUnsigned((V_UINT32(w[0]) << 16) | w[1]);
    }
    case Source::S32: { V_INT32 v; memcpy(&v, b, 4); return FromInteger(v); }
    case Source::U64: { V_UINT64 v; memcpy(&v, b, 8); return FromUnsigned(v); }
    case Source::S64: { V_INT64 v; memcpy(&v, b, 8); return FromInteger(v); }
    case Source::F32: { float v; memcpy(&v, b, 4); return FromFloat(v); }
    case Source::F64: { double v; memcpy(&v, b, 8); return FromFloat(v); }
    default: return FromUnsigned(*b);
  }
}

// A multiple of every unit size (1, 2, 4 and 8), so no unit straddles two blocks; a block holds
// 8192 doubles.
constexpr V_UINT32 kBlock = 65536;

// Ends of the backslash-separated pieces of [s, e), each trimmed of spaces.
template <class F>
V_UINT64 ForEachPiece(const char* s, const char* e, F visit) {
  // The visitor gets the piece number and its trimmed bounds, and returns false to stop. The
  // result counts the pieces visited, including the one that stopped the walk. An empty range
  // still has one empty piece, and "1\2\" has three, the last one empty.
  V_UINT64 i = 0;
  for (const char* q = s;; ++i) {
    const char* b = static_cast<const char*>(memchr(q, '\\', size_t(e - q)));
    if (!b) b = e;
    const char* ps = q;
    const char* pe = b;
    while (ps < pe && *ps == ' ') ++ps;
    while (pe > ps && pe[-1] == ' ') --pe;
    if (!visit(i, ps, pe)) return i + 1;
    if (b == e) return i + 1;
    q = b + 1;
  }
}

}  // namespace

// Finds the element, then takes one of three routes by VR: IS and DS are parsed piece by piece,
// Text yields character codes, and everything else is decoded as binary units. nIndex and nCount
// therefore count numbers, bytes of stored text or units respectively. Returns how many entries
// were produced, 0 on failure.
V_UINT32 VDicomDS::FindGetValue(pDICOMELEMENT pElement, V_UINT32 nTag, void* pBuffer, V_UINT32 nIndex,
                                V_UINT32 nCount, V_UINT16 nType) {
  if (nType > 4) return 0;
  if (pElement && IsForeignElement(pElement)) return 0;
  try {
    pDICOMELEMENT p = nullptr;
    // Without a starting element the search covers the data set from its beginning. With one, it
    // is repeated from each ancestor in turn until the tag turns up, so a value in an enclosing
    // level serves an element nested in a sequence.
    if (!pElement)
      p = FindFirstElement(nullptr, nTag, TRUE);
    else
      for (pDICOMELEMENT pAt = pElement; pAt && !p; pAt = pAt->pParent) p = FindFirstElement(pAt, nTag, TRUE);
    if (!p || p->nLength == vkd::kUndefinedLength || p->nLength == 0 || nCount == 0) return 0;
    // Checked before any buffer is sized from nLength.
    if (!SegmentsInFiles(p)) return 0;

    const Source s = SourceOf(p->nVR);
    if (s == Source::IS || s == Source::DS) {
      char* pText = ReadWholeValue(this, p, 1, nullptr);
      if (!pText) return 0;
      V_UINT32 nDone = 0;
      // Summed in 64 bits: nIndex 1 with nCount 0xFFFFFFFF would wrap to 0 in 32 bits and select
      // nothing.
      const V_UINT64 nEnd = V_UINT64(nIndex) + nCount;
      ForEachPiece(pText, pText + p->nLength, [&](V_UINT64 i, const char* ps, const char* pe) {
        // With nIndex 1 and nCount 2, "10\20\30\40" skips piece 0, stores 20 and 30 in slots 0 and
        // 1, stops at piece 3 and returns 2.
        if (i < nIndex) return true;
        if (i >= nEnd) return false;
        if (pBuffer) {
          const char* q = nullptr;
          // IS saturates at the 32-bit limits, so "3000000000" reads as 2147483647. A piece with
          // no number in it gives 0 and still counts, which keeps later values in their slots.
          const Number n = s == Source::IS ? FromInteger(ClampInt32(ParseInteger(ps, pe, &q)))
                                           : FromFloat(ParseDecimal(ps, pe, &q));
          Put(pBuffer, nType, nDone, n);
        }
        ++nDone;
        return true;
      });
      VK_FREE(pText);
      return nDone;
    }

    if (s == Source::Text) {
      if (nIndex >= p->nLength) return 0;
      // The test above keeps this subtraction from going below zero. The window is cut from the
      // stored bytes before trimming, so nIndex may fall in the middle of a value.
      const V_UINT32 nRead = std::min(nCount, p->nLength - nIndex);
      char* pText = static_cast<char*>(VK_ALLOC(size_t(nRead) + 1));
      if (!pText) return 0;
      if (!GetFileBinaryValue(p, pText, nIndex, nRead)) {
        VK_FREE(pText);
        return 0;
      }
      // Bounds the strlen below when the stored text has no zero byte of its own.
      pText[nRead] = 0;
      // The text ends at a zero byte; each piece loses its spaces, the separators stay.
      const char* e = pText + strlen(pText);
      // The text is compacted in place. w cannot overtake the piece being read, because each step
      // writes no more than it has read; memmove is needed since both ranges may overlap. " A \B "
      // becomes "A\B" with w ending at 3.
      size_t w = 0;
      ForEachPiece(pText, e, [&](V_UINT64 i, const char* ps, const char* pe) {
        if (i) pText[w++] = '\\';
        memmove(pText + w, ps, size_t(pe - ps));
        w += size_t(pe - ps);
        return true;
      });
      pText[w] = 0;
      // The count includes the closing zero, which takes the last slot when space is short: "ABCD"
      // with nCount 3 gives A, B, 0. nCount is at least 1 here, so nResult - 1 cannot wrap.
      const V_UINT64 nResult = std::min<V_UINT64>(V_UINT64(w) + 1, nCount);
      if (pBuffer) {
        for (V_UINT64 i = 0; i + 1 < nResult; ++i)
          Put(pBuffer, nType, size_t(i), FromUnsigned(static_cast<unsigned char>(pText[i])));
        Put(pBuffer, nType, size_t(nResult - 1), FromUnsigned(0));
      }
      VK_FREE(pText);
      return V_UINT32(nResult);
    }

    const V_UINT32 nUnit = UnitOfSource(s);
    // Trailing bytes that do not fill a unit are ignored: 10 bytes of FL give 2 values.
    const V_UINT32 nUnits = p->nLength / nUnit;
    if (nIndex >= nUnits) return 0;
    const V_UINT32 n = std::min(nCount, nUnits - nIndex);
    // A count request for binary data needs no read at all.
    if (!pBuffer) return n;
    V_UINT8* pBlock = static_cast<V_UINT8*>(VK_ALLOC(kBlock));
    if (!pBlock) return 0;
    const V_UINT32 nPerBlock = kBlock / nUnit;
    for (V_UINT32 nDone = 0; nDone < n;) {
      const V_UINT32 m = std::min(nPerBlock, n - nDone);
      // nIndex + nDone stays below nUnits, so the byte offset stays below nLength and fits 32
      // bits. If a later block fails the call returns 0, though the caller's buffer already holds
      // the earlier blocks.
      if (!GetFileBinaryValue(p, pBlock, (nIndex + nDone) * nUnit, m * nUnit)) {
        VK_FREE(pBlock);
        return 0;
      }
      for (V_UINT32 i = 0; i < m; ++i) Put(pBuffer, nType, size_t(nDone) + i, Decode(s, pBlock + size_t(i) * nUnit));
      nDone += m;
    }
    VK_FREE(pBlock);
    return n;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

namespace {

// One caller value of type nType.
Number Take(const void* pValues, V_UINT16 nType, size_t i) {
  // Integer types are taken as unsigned; SignedOf reinterprets them when the target VR is signed.
  switch (nType) {
    case 0: return FromUnsigned(static_cast<const V_UINT8*>(pValues)[i]);
    case 1: return FromUnsigned(static_cast<const V_UINT16*>(pValues)[i]);
    case 2: return FromUnsigned(static_cast<const V_UINT32*>(pValues)[i]);
    case 3: return FromFloat(static_cast<const float*>(pValues)[i]);
    default: return FromFloat(static_cast<const double*>(pValues)[i]);
  }
}

// The value as a signed target sees it: 8- and 16-bit sources are sign-extended.
V_INT64 SignedOf(const Number& n, V_UINT16 nType) {
  // A type 1 value of 0xFFFF becomes -1 in an SL element, while UL goes through BitsOf and stores
  // 65535. Type 2 is read as a signed 32-bit value, so SV also receives -1 for 0xFFFFFFFF.
  if (n.bFloat) return TruncateToInt64(n.d);
  if (nType == 0) return V_INT8(n.nBits);
  if (nType == 1) return V_INT16(n.nBits);
  return V_INT32(n.nBits);
}

void AppendUnit(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }

// The stored form of the caller's values in the element's VR. FALSE for a value that
// the VR cannot hold (a DS that is not finite).
bool Encode(V_UINT16 nVR, const void* pValues, V_UINT32 nCount, V_UINT16 nType, std::string& out) {
  // Binary VRs get their units back to back, IS and DS get text joined by backslashes, and any
  // other VR gets the low byte of each value, so text is passed as character codes. After a false
  // result out holds a partial value, which the caller must discard.
  for (V_UINT32 i = 0; i < nCount; ++i) {
    const Number n = Take(pValues, nType, i);
    switch (nVR) {
      case VRCode("US"): case VRCode("OW"): { const V_UINT16 v = V_UINT16(BitsOf(n)); AppendUnit(out, &v, 2); break; }
      case VRCode("SS"): { const V_INT16 v = V_INT16(SignedOf(n, nType)); AppendUnit(out, &v, 2); break; }
      case VRCode("UL"): case VRCode("OL"): { const V_UINT32 v = V_UINT32(BitsOf(n)); AppendUnit(out, &v, 4); break; }
      case VRCode("SL"): { const V_INT32 v = V_INT32(SignedOf(n, nType)); AppendUnit(out, &v, 4); break; }
      case VRCode("UV"): case VRCode("OV"): { const V_UINT64 v = BitsOf(n); AppendUnit(out, &v, 8); break; }
      case VRCode("SV"): { const V_INT64 v = SignedOf(n, nType); AppendUnit(out, &v, 8); break; }
      case VRCode("FL"): case VRCode("OF"): { const float v = Narrow(DoubleOf(n)); AppendUnit(out, &v, 4); break; }
      case VRCode("FD"): case VRCode("OD"): { const double v = DoubleOf(n); AppendUnit(out, &v, 8); break; }
      case VRCode("AT"): {
        // 8- and 16-bit values are element numbers of group 0; wider ones whole tags.
        const V_UINT32 nTag = nType <= 1 ? V_UINT32(BitsOf(n) & 0xFFFF) : V_UINT32(BitsOf(n));
        const V_UINT16 w[2] = {V_UINT16(nTag >> 16), V_UINT16(nTag)};
        AppendUnit(out, w, 4);
        break;
      }
      case VRCode("IS"): {
        if (i) out.push_back('\\');
        V_INT32 v;
        // Floating values saturate, so 3e9 is written as 2147483647. Integers keep their 32-bit
        // pattern: 0xFFFFFFFF of type 2 is written as -1, but 0xFFFF of type 1 as 65535.
        if (n.bFloat)
          v = ClampInt32(TruncateToInt64(n.d));
        else
          v = V_INT32(V_UINT32(n.nBits));
        char t[16];
        const auto r = std::to_chars(t, t + sizeof t, v);
        out.append(t, r.ptr);
        break;
      }
      case VRCode("DS"): {
        if (i) out.push_back('\\');
        char t[16];
        // The point is kept, so 5.0 is stored as "5."; SetDoubleValue stores "5" for the same
        // number.
        const size_t k = FormatDS(DoubleOf(n), true, t);
        if (!k) return false;
        out.append(t, k);
        break;
      }
      default: out.push_back(char(V_UINT8(BitsOf(n)))); break;
    }
    // Tested after each value, so an oversized result stops early instead of being built whole.
    if (out.size() > vkd::kMaxValueLength) return false;
  }
  return true;
}

}  // namespace

// Stores into the element found from pElement, or inserts one with the default VR when there is
// none. Unlike FindGetValue it does not climb to the parents, so a tag that exists just in an
// outer level is not overwritten there. Returns the element, or null on failure.
pDICOMELEMENT VDicomDS::FindSetValue(pDICOMELEMENT pElement, V_UINT32 nTag, const void* pValues, V_UINT32 nCount,
                                     V_UINT16 nType) {
  if (nType > 4 || (nCount && !pValues)) return nullptr;
  if (pElement && IsForeignElement(pElement)) return nullptr;
  pDICOMELEMENT p = nullptr;
  // This and p live outside the try block so that the cleanup at the end also works after an
  // exception.
  bool bInserted = false;
  try {
    p = FindFirstElement(pElement, nTag, TRUE);
    if (!p) {
      // The new element joins pElement's level: its parent is the context of the VR.
      const V_UINT16 nVR = GetDefaultVR(pElement ? pElement->pParent : nullptr, nTag, TRUE);
      p = InsertElement(pElement, FALSE, nTag, nVR, FALSE, 0xFFFFFFFF);
      if (!p) return nullptr;
      bInserted = true;
    }
    // With no values the element is returned as found or as inserted; an existing value is not
    // emptied.
    if (nCount == 0) return p;
    std::string bytes;
    // Encoding finishes before the store begins, so a value the VR cannot hold leaves an existing
    // element's value as it was.
    if (Encode(p->nVR, pValues, nCount, nType, bytes) &&
        SetBinaryValue(p, bytes.data(), V_UINT32(bytes.size())))
      return p;
  } catch (const std::bad_alloc&) {
  }
  // A failed store leaves nothing behind that this call made.
  if (bInserted) DeleteElement(p);
  return nullptr;
}

// Reads IS text at 64-bit width, for numbers that the 32-bit getters would clamp. pValues must
// have room for nCount entries.
V_UINT16 VDicomDS::GetLong64Value(pDICOMELEMENT pElement, V_INT64* pValues, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pElement || !pValues) return DICOM_ERROR_PARAMETER;
  if (IsForeignElement(pElement)) return DICOM_ERROR_BAD_ELEMENT;
  if (pElement->nVR != VRCode("IS") || pElement->nLength == vkd::kUndefinedLength || pElement->nLength == 0)
    return DICOM_ERROR_PARAMETER;
  // The sum is made in 64 bits so that a large nCount cannot wrap past the test.
  if (pElement->nValueCount != kNotParsed && V_UINT64(nIndex) + nCount > pElement->nValueCount)
    return DICOM_ERROR_PARAMETER;
  try {
    char* pText = ReadWholeValue(this, pElement, 1, nullptr);
    if (!pText) return DICOM_ERROR_BAD_ELEMENT;
    const V_UINT64 nEnd = V_UINT64(nIndex) + nCount;
    ForEachPiece(pText, pText + pElement->nLength, [&](V_UINT64 i, const char* ps, const char* pe) {
      if (i >= nEnd) return false;
      if (i >= nIndex) {
        const char* q = nullptr;
        // Saturates at the 64-bit limits, not the 32-bit ones: "3000000000" comes back whole.
        pValues[i - nIndex] = ParseInteger(ps, pe, &q);
      }
      return true;
    });
    VK_FREE(pText);
    return DICOM_SUCCESS;
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_BAD_ELEMENT;
  }
}
