// Typed values: the parsed-value cache of an element and the getters that point into it.
//
// The first typed read parses the whole value once. Binary values become their
// little-endian units (AT as one 32-bit tag each), text values one untrimmed string, and
// every other value its backslash-separated pieces, trimmed of spaces, then converted
// for DS, IS, AS, DA, TM and DT. Every cache holds one zeroed element past its last
// value, so that index = count reads as empty; a string cache also keeps the start of
// each string, so that string i is found without walking the ones before it.
//
// Caches are allocated under the accounting name of the value store, which frees them.
#define VK_SOURCE VK_SOURCE_NAME(DSValue)
#include "DSTyped.hpp"

#include "CharacterSet.hpp"
#include "DictVR.hpp"
#include "Utils.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace vkd::typed {

namespace {

// Whether a number read by strtod that from_chars found out of range is too large
// (rather than too small): the position of its first significant digit and its exponent.
bool Overflows(const char* s, const char* e, bool bHex) {
  auto isDigit = [bHex](char c) {
    return (c >= '0' && c <= '9') || (bHex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  };
  V_INT64 nLead = 0;  // digits before the point after leading zeros, or minus the zeros after it
  bool bSeen = false, bPoint = false;
  const char* p = s;
  for (; p < e && (isDigit(*p) || *p == '.'); ++p) {
    if (*p == '.') {
      bPoint = true;
      continue;
    }
    if (!bSeen) {
      if (*p == '0') {
        if (bPoint) --nLead;
        continue;
      }
      bSeen = true;
    }
    if (!bPoint) ++nLead;
  }
  V_INT64 nExp = 0;
  if (p < e && (*p == (bHex ? 'p' : 'e') || *p == (bHex ? 'P' : 'E'))) {
    const char* q = nullptr;
    nExp = ParseInteger(p + 1, e, &q);
  }
  // Both terms are far from the limits for any text that overflowed or underflowed.
  nExp = std::clamp<V_INT64>(nExp, -(V_INT64(1) << 40), V_INT64(1) << 40);
  return (bHex ? nLead * 4 : nLead) + nExp > 0;
}

}  // namespace

double ParseDecimal(const char* p, const char* pEnd, const char** ppStop) {
  const char* s = p;
  while (s < pEnd && IsCSpace(static_cast<unsigned char>(*s))) ++s;
  bool bNegative = false;
  if (s < pEnd && (*s == '+' || *s == '-')) bNegative = *s++ == '-';
  // from_chars takes a '-' of its own, which strtod would not after a sign.
  if (s >= pEnd || *s == '+' || *s == '-') {
    *ppStop = p;
    return 0.0;
  }
  double v = 0.0;
  if (pEnd - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    const char* h = s + 2;
    if (h < pEnd && *h != '-' && *h != '+') {
      const auto r = std::from_chars(h, pEnd, v, std::chars_format::hex);
      if (r.ec != std::errc::invalid_argument) {
        if (r.ec == std::errc::result_out_of_range)
          v = Overflows(h, r.ptr, true) ? HUGE_VAL : 0.0;
        *ppStop = r.ptr;
        return bNegative ? -v : v;
      }
    }
    // "0x" with no hexadecimal digits: strtod reads the 0.
    *ppStop = s + 1;
    return bNegative ? -0.0 : 0.0;
  }
  const auto r = std::from_chars(s, pEnd, v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) {
    *ppStop = p;
    return 0.0;
  }
  if (r.ec == std::errc::result_out_of_range) v = Overflows(s, r.ptr, false) ? HUGE_VAL : 0.0;
  *ppStop = r.ptr;
  return bNegative ? -v : v;
}

V_INT64 ParseInteger(const char* p, const char* pEnd, const char** ppStop) {
  const char* s = p;
  while (s < pEnd && IsCSpace(static_cast<unsigned char>(*s))) ++s;
  bool bNegative = false;
  if (s < pEnd && (*s == '+' || *s == '-')) bNegative = *s++ == '-';
  V_UINT64 nMagnitude = 0;
  // An unsigned target takes no sign of its own, so "+-5" stays unconverted.
  const auto r = std::from_chars(s, pEnd, nMagnitude, 10);
  if (r.ec == std::errc::invalid_argument) {
    *ppStop = p;
    return 0;
  }
  *ppStop = r.ptr;
  constexpr V_UINT64 kMaxPositive = V_UINT64(std::numeric_limits<V_INT64>::max());
  if (r.ec == std::errc::result_out_of_range) nMagnitude = std::numeric_limits<V_UINT64>::max();
  if (bNegative) return nMagnitude > kMaxPositive ? std::numeric_limits<V_INT64>::min() : -V_INT64(nMagnitude);
  return nMagnitude > kMaxPositive ? std::numeric_limits<V_INT64>::max() : V_INT64(nMagnitude);
}

V_INT64 TruncateToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<V_INT64>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<V_INT64>::min();
  return V_INT64(v);
}

char* ReadWholeValue(VDicomDS* pDS, pDICOMELEMENT p, size_t nExtra, bool* pbMemory) {
  if (!p || p->nLength == kUndefinedLength) return nullptr;
  // The declared length is only trusted once the bytes are known to be there.
  if (p->nLength && !pDS->SegmentsInFiles(p)) return nullptr;
  const size_t nLength = p->nLength;
  char* pBuffer = static_cast<char*>(VK_ALLOC(nLength + nExtra));
  if (!pBuffer) {
    if (pbMemory) *pbMemory = true;
    return nullptr;
  }
  if (nLength && !pDS->GetFileBinaryValue(p, pBuffer, 0, p->nLength)) {
    VK_FREE(pBuffer);
    return nullptr;
  }
  memset(pBuffer + nLength, 0, nExtra);
  return pBuffer;
}

// ---------------------------------------------------------------- kinds

BOOL KindAccepts(V_UINT16 nVR, V_UINT16 nKind) {
  switch (nKind) {
    case VALUE_KIND_CHAR: return nVR == VRCode("OB") || nVR == VRCode("SQ") || nVR == VRCode("UN");
    case VALUE_KIND_SHORT: return nVR == VRCode("OW") || nVR == VRCode("SS") || nVR == VRCode("US");
    case VALUE_KIND_LONG:
      return nVR == VRCode("AT") || nVR == VRCode("IS") || nVR == VRCode("SL") || nVR == VRCode("UL") ||
             nVR == VRCode("OL");
    case VALUE_KIND_FLOAT: return nVR == VRCode("FL") || nVR == VRCode("OF");
    case VALUE_KIND_DOUBLE: return nVR == VRCode("DS") || nVR == VRCode("FD") || nVR == VRCode("OD");
    case VALUE_KIND_STRING:
      switch (nVR) {
        case VRCode("AE"): case VRCode("CS"): case VRCode("LO"): case VRCode("LT"): case VRCode("SH"):
        case VRCode("ST"): case VRCode("UI"): case VRCode("UT"): case VRCode("PN"): case VRCode("UC"):
        case VRCode("UR"):
          return TRUE;
        default:
          return FALSE;
      }
    case VALUE_KIND_AGE: return nVR == VRCode("AS");
    case VALUE_KIND_DATE: return nVR == VRCode("DA");
    case VALUE_KIND_TIME: return nVR == VRCode("TM");
    case VALUE_KIND_DATETIME: return nVR == VRCode("DT");
    case VALUE_KIND_INTEGER_STRING: return nVR == VRCode("IS");
    default: return TRUE;
  }
}

// ---------------------------------------------------------------- dates and times

namespace {

// The number in up to nWidth characters (strtol over them), as a 16-bit field.
V_UINT16 Field(const char* p, size_t nWidth) {
  const char* q = nullptr;
  return static_cast<V_UINT16>(ParseInteger(p, p + nWidth, &q));
}

// Up to six fraction digits scaled to millionths.
V_UINT32 Fraction(const char* p, const char* pEnd) {
  V_UINT32 v = 0;
  int n = 0;
  for (; p < pEnd && n < 6 && *p >= '0' && *p <= '9'; ++p, ++n) v = v * 10 + V_UINT32(*p - '0');
  for (; n < 6; ++n) v *= 10;
  return v;
}

// Single values of the cache. A field is read only when that many characters remain;
// otherwise the rest of the value is passed over.
struct Cursor {
  const char* p;
  const char* e;
  bool bStopped = false;
  bool Take(size_t nWidth, V_UINT16* pField) {
    if (bStopped || size_t(e - p) < nWidth) {
      bStopped = true;
      return false;
    }
    *pField = Field(p, nWidth);
    p += nWidth;
    return true;
  }
  void Skip(char c) {
    if (!bStopped && p < e && *p == c) ++p;
  }
};

void ParseDate(const char* s, size_t n, VALUEDATE* d) {
  if (memchr(s, '-', n)) {
    *d = kUnsetDate;
    return;
  }
  *d = {0, 0, 0};
  Cursor c{s, s + n};
  if (c.Take(4, &d->nYear)) c.Skip('.');
  if (c.Take(2, &d->nMonth)) c.Skip('.');
  if (c.Take(2, &d->nDay)) c.Skip('.');
}

void ParseTime(const char* s, size_t n, VALUETIME* t) {
  if (memchr(s, '-', n)) {
    *t = kUnsetTime;
    return;
  }
  *t = {0, 0, 0, 0};
  Cursor c{s, s + n};
  if (c.Take(2, &t->nHours)) c.Skip(':');
  if (c.Take(2, &t->nMinutes)) c.Skip(':');
  if (c.Take(2, &t->nSeconds)) c.Skip('.');
  if (c.bStopped || c.p >= c.e) return;
  // Whatever remains: its first six characters, filled with '0' on the right.
  char digits[6];
  const size_t m = std::min<size_t>(6, size_t(c.e - c.p));
  memcpy(digits, c.p, m);
  memset(digits + m, '0', 6 - m);
  const char* q = nullptr;
  const V_INT64 v = ParseInteger(digits, digits + 6, &q);
  t->nFractions = v < 0 ? 0 : V_UINT32(v);
}

void ParseDateTime(const char* s, size_t n, VALUEDATETIME* d) {
  *d = {0, 0, 0, 0, 0, 0, 0, 0};
  // The fields end where an offset begins.
  const char* e = s + n;
  const char* pSign = s;
  while (pSign < e && *pSign != '+' && *pSign != '-') ++pSign;
  Cursor c{s, pSign};
  if (c.Take(4, &d->nYear)) c.Skip('.');
  if (c.Take(2, &d->nMonth)) c.Skip('.');
  if (c.Take(2, &d->nDay)) c.Skip('.');
  if (c.Take(2, &d->nHours)) c.Skip(':');
  if (c.Take(2, &d->nMinutes)) c.Skip(':');
  if (c.Take(2, &d->nSeconds) && c.p < c.e && *c.p == '.') d->nFractions = Fraction(c.p + 1, c.e);
  if (pSign < e) {
    const char* q = nullptr;
    d->nOffset = ClampInt32(ParseInteger(pSign, e, &q));
  }
}

// By position, for the range reader: each field takes what is left of its width.
const char* TakeField(const char* p, const char* e, size_t nWidth, V_UINT16* pField) {
  const size_t m = std::min<size_t>(nWidth, size_t(e - p));
  *pField = m ? Field(p, m) : 0;
  return p + m;
}

const char* ReadTimeFields(const char* p, const char* e, VALUETIME* t) {
  p = TakeField(p, e, 2, &t->nHours);
  p = TakeField(p, e, 2, &t->nMinutes);
  p = TakeField(p, e, 2, &t->nSeconds);
  t->nFractions = 0;
  if (p < e && *p == '.') {
    ++p;
    t->nFractions = Fraction(p, e);
    while (p < e && *p >= '0' && *p <= '9') ++p;
  }
  return p;
}

}  // namespace

void ReadDatePart(const char* p, const char* e, VALUEDATE* d) {
  p = TakeField(p, e, 4, &d->nYear);
  p = TakeField(p, e, 2, &d->nMonth);
  TakeField(p, e, 2, &d->nDay);
}

void ReadTimePart(const char* p, const char* e, VALUETIME* t) { ReadTimeFields(p, e, t); }

void ReadDateTimePart(const char* p, const char* e, VALUEDATETIME* d) {
  const char* pSign = p;
  while (pSign < e && *pSign != '+' && *pSign != '-') ++pSign;
  p = TakeField(p, pSign, 4, &d->nYear);
  p = TakeField(p, pSign, 2, &d->nMonth);
  p = TakeField(p, pSign, 2, &d->nDay);
  VALUETIME t{};
  ReadTimeFields(p, pSign, &t);
  d->nHours = t.nHours;
  d->nMinutes = t.nMinutes;
  d->nSeconds = t.nSeconds;
  d->nFractions = t.nFractions;
  d->nOffset = 0;
  if (pSign < e) {
    // A sign and four digits.
    const char* pDigits = pSign + 1;
    const char* pStop = pDigits;
    while (pStop < e && pStop - pDigits < 4 && *pStop >= '0' && *pStop <= '9') ++pStop;
    V_INT32 v = 0;
    for (const char* q = pDigits; q < pStop; ++q) v = v * 10 + (*q - '0');
    d->nOffset = *pSign == '-' ? -v : v;
  }
}

// ---------------------------------------------------------------- parsing

namespace {

// Splits the text at backslashes into zero-ended pieces, each cut at a zero byte and
// trimmed of spaces, packed back to back from the start. The text is n bytes; returns
// the count of pieces and the bytes they take (*pnPacked).
V_UINT64 PackPieces(char* pText, size_t n, size_t* pnPacked) {
  V_UINT64 nCount = 0;
  size_t w = 0;
  size_t i = 0;
  for (;;) {
    size_t s = i;
    while (i < n && pText[i] != '\\') ++i;
    size_t e = i;
    const void* pZero = memchr(pText + s, 0, e - s);
    if (pZero) e = size_t(static_cast<const char*>(pZero) - pText);
    while (s < e && pText[s] == ' ') ++s;
    while (e > s && pText[e - 1] == ' ') --e;
    memmove(pText + w, pText + s, e - s);
    w += e - s;
    pText[w++] = 0;
    ++nCount;
    if (i >= n) break;
    ++i;  // the backslash
  }
  *pnPacked = w;
  return nCount;
}

template <class T>
T* NewArray(V_UINT64 nCount) {
  // One zeroed element past the last.
  if (nCount + 1 > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
  T* p = static_cast<T*>(VK_ALLOC(size_t(nCount + 1) * sizeof(T)));
  if (p) memset(static_cast<void*>(p), 0, size_t(nCount + 1) * sizeof(T));
  return p;
}

// Converts the packed pieces into an array, one element per piece.
template <class T, class F>
void* ConvertPieces(const char* pText, V_UINT64 nCount, F convert) {
  T* pArray = NewArray<T>(nCount);
  if (!pArray) return nullptr;
  const char* s = pText;
  for (V_UINT64 i = 0; i < nCount; ++i) {
    const size_t n = strlen(s);
    convert(s, n, &pArray[i]);
    s += n + 1;
  }
  return pArray;
}

// Adds the offsets array behind the packed strings (nPacked bytes, plus the trailing
// empty string). Returns the cache, or null (the text is then released).
char* IndexStrings(pDICOMELEMENT p, char* pText, size_t nPacked, V_UINT64 nCount) {
  const size_t nText = nPacked + 1;
  const size_t nAt = (nText + 3) & ~size_t(3);
  if (nText > 0xFFFFFFFFu || nCount + 1 > (std::numeric_limits<size_t>::max() - nAt) / 4) {
    VK_FREE(pText);
    return nullptr;
  }
  char* pCache = static_cast<char*>(VK_REALLOC(pText, nAt + size_t(nCount + 1) * 4));
  if (!pCache) {
    VK_FREE(pText);
    return nullptr;
  }
  memset(pCache + nPacked, 0, nAt - nPacked);
  auto* pOffsets = reinterpret_cast<V_UINT32*>(pCache + nAt);
  size_t at = 0;
  for (V_UINT64 i = 0; i < nCount; ++i) {
    pOffsets[i] = V_UINT32(at);
    at += strlen(pCache + at) + 1;
  }
  pOffsets[nCount] = V_UINT32(nPacked);
  Node(p)->nCacheText = V_UINT32(nText);
  return pCache;
}

}  // namespace

BOOL ParseValue(VDicomDS* pDS, pDICOMELEMENT p) {
  if (!p || p->nLength == kUndefinedLength) return FALSE;
  if (p->nValueCount != kNotParsed) return TRUE;
  if (p->nLength == 0) {
    ReleaseCaches(p);
    p->nValueCount = 0;
    return TRUE;
  }
  const V_UINT16 nVR = p->nVR;
  const VRClass nClass = GetVRClass(nVR);
  const size_t nLength = p->nLength;
  void* pCache = nullptr;
  V_UINT64 nCount = 0;

  if (nClass == VRClass::Binary) {
    const V_UINT32 nUnit = std::max<V_UINT32>(1, GetVRUnitSize(nVR));
    nCount = nLength / nUnit;
    char* pBytes = ReadWholeValue(pDS, p, nUnit, nullptr);
    if (!pBytes) return FALSE;
    // A partial last unit is not a value: it reads as the zeroed element past the end.
    memset(pBytes + nCount * nUnit, 0, nLength + nUnit - nCount * nUnit);
    if (nVR == VRCode("AT")) {
      for (V_UINT64 i = 0; i < nCount; ++i) {
        V_UINT16 w[2];
        memcpy(w, pBytes + i * 4, 4);
        const V_UINT32 nTag = (V_UINT32(w[0]) << 16) | w[1];
        memcpy(pBytes + i * 4, &nTag, 4);
      }
    }
    pCache = pBytes;
  } else if (nClass == VRClass::Text) {
    char* pText = ReadWholeValue(pDS, p, 1, nullptr);
    if (!pText) return FALSE;
    nCount = 1;
    // The one string is the whole text, zero bytes included; the empty one follows it.
    pCache = IndexStrings(p, pText, nLength + 1, 1);
  } else {
    // Room for the extra terminator that packing adds (pieces + 1 bytes at most).
    char* pText = ReadWholeValue(pDS, p, 2, nullptr);
    if (!pText) return FALSE;
    size_t nPacked = 0;
    nCount = PackPieces(pText, nLength, &nPacked);
    if (nCount >= kNotParsed) {
      VK_FREE(pText);
      return FALSE;
    }
    switch (nVR) {
      case VRCode("DS"):
        pCache = ConvertPieces<double>(pText, nCount, [](const char* s, size_t n, double* v) {
          const char* q = nullptr;
          *v = ParseDecimal(s, s + n, &q);
        });
        break;
      case VRCode("IS"):
        pCache = ConvertPieces<V_INT32>(pText, nCount, [](const char* s, size_t n, V_INT32* v) {
          const char* q = nullptr;
          *v = ClampInt32(ParseInteger(s, s + n, &q));
        });
        break;
      case VRCode("AS"):
        pCache = ConvertPieces<VALUEAGE>(pText, nCount, [](const char* s, size_t n, VALUEAGE* v) {
          const char* q = nullptr;
          v->nNumber = static_cast<V_UINT16>(ParseInteger(s, s + n, &q));
          v->nReference = q < s + n ? *q : 0;
        });
        break;
      case VRCode("DA"): pCache = ConvertPieces<VALUEDATE>(pText, nCount, ParseDate); break;
      case VRCode("TM"): pCache = ConvertPieces<VALUETIME>(pText, nCount, ParseTime); break;
      case VRCode("DT"): pCache = ConvertPieces<VALUEDATETIME>(pText, nCount, ParseDateTime); break;
      default:
        pCache = IndexStrings(p, pText, nPacked, nCount);
        pText = nullptr;
        break;
    }
    if (pText) VK_FREE(pText);
  }
  if (!pCache) return FALSE;
  VK_FREE(p->pValueCache);
  p->pValueCache = pCache;
  p->nValueCount = V_UINT32(nCount);
  return TRUE;
}

BOOL CheckRequest(VDicomDS* pDS, pDICOMELEMENT p, V_UINT32 nIndex, V_UINT32* pnCount, V_UINT16 nKind) {
  if (!p || !pnCount || !KindAccepts(p->nVR, nKind)) return FALSE;
  if (!ParseValue(pDS, p)) return FALSE;
  const V_UINT32 n = p->nValueCount;
  if (nIndex > n) return FALSE;
  V_UINT32 nCount = *pnCount;
  if (nCount == kToTheEnd) nCount = n - nIndex;
  if (V_UINT64(nIndex) + nCount > n) return FALSE;
  *pnCount = nCount;
  return TRUE;
}

}  // namespace vkd::typed

using namespace vkd::typed;
using vkd::VRCode;

// ---------------------------------------------------------------- checks

BOOL VDicomDS::VerifyVR(pDICOMELEMENT pElement, V_UINT16 nKind) {
  if (!pElement || IsForeignElement(pElement)) return FALSE;
  return KindAccepts(pElement->nVR, nKind);
}

V_UINT32 VDicomDS::GetSizeVR(V_UINT16 nVR) { return std::max<V_UINT32>(1, vkd::GetVRUnitSize(nVR)); }

BOOL VDicomDS::VerifyTypeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32* pnCount, V_UINT16 nKind) {
  if (!pElement || IsForeignElement(pElement)) return FALSE;
  try {
    return CheckRequest(this, pElement, nIndex, pnCount, nKind);
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
}

void VDicomDS::DelSpaces(char* pszValue, V_UINT32 nLength) {
  if (!pszValue) return;
  pszValue[nLength] = 0;
  DelSpaces(pszValue);
}

void VDicomDS::DelSpaces(char* pszValue) {
  if (!pszValue) return;
  size_t n = strlen(pszValue);
  while (n && pszValue[n - 1] == ' ') --n;
  size_t s = 0;
  while (s < n && pszValue[s] == ' ') ++s;
  memmove(pszValue, pszValue + s, n - s);
  pszValue[n - s] = 0;
}

// ---------------------------------------------------------------- getters

V_UINT32 VDicomDS::GetCountValue(pDICOMELEMENT pElement) {
  if (!pElement) return 0;
  try {
    return ParseValue(this, pElement) ? pElement->nValueCount : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

namespace {

// The cache address of value nIndex for a getter of kind nKind with elements of type T.
template <class T>
T* TypedAt(VDicomDS* pDS, pDICOMELEMENT p, V_UINT32 nIndex, V_UINT32 nCount, V_UINT16 nKind) {
  if (!p || pDS->IsForeignElement(p)) return nullptr;
  if (!CheckRequest(pDS, p, nIndex, &nCount, nKind) || !p->pValueCache) return nullptr;
  // A binary cache holds units of the VR's size: a table that gave the VR another unit
  // than the getter's element must not let the pointer run past the cache.
  if (vkd::GetVRClass(p->nVR) == vkd::VRClass::Binary &&
      std::max<V_UINT32>(1, vkd::GetVRUnitSize(p->nVR)) != sizeof(T))
    return nullptr;
  return static_cast<T*>(p->pValueCache) + nIndex;
}

// Field by field: VALUETIME has padding.
bool IsUnset(const VALUEDATE& d) { return d.nYear == 0xFFFF && d.nMonth == 0xFFFF && d.nDay == 0xFFFF; }
bool IsUnset(const VALUETIME& t) {
  return t.nHours == 0xFFFF && t.nMinutes == 0xFFFF && t.nSeconds == 0xFFFF && t.nFractions == 0xFFFF;
}

// Dates and times: a range holds the unset marker and is refused.
template <class T>
T* RecordAt(VDicomDS* pDS, pDICOMELEMENT p, V_UINT32 nIndex, V_UINT32 nCount, V_UINT16 nKind) {
  if (!p || pDS->IsForeignElement(p)) return nullptr;
  if (!CheckRequest(pDS, p, nIndex, &nCount, nKind) || !p->pValueCache) return nullptr;
  T* pAt = static_cast<T*>(p->pValueCache) + nIndex;
  for (V_UINT32 i = 0; i < nCount; ++i)
    if (IsUnset(pAt[i])) {
      pDS->ReportElement(p, DICOM_DEBUG_BAD_ELEMENT);
      return nullptr;
    }
  return pAt;
}

}  // namespace

V_UINT8* VDicomDS::GetCharValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  return TypedAt<V_UINT8>(this, pElement, nIndex, nCount, VALUE_KIND_CHAR);
}

V_UINT16* VDicomDS::GetShortValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  return TypedAt<V_UINT16>(this, pElement, nIndex, nCount, VALUE_KIND_SHORT);
}

V_UINT32* VDicomDS::GetLongValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  return TypedAt<V_UINT32>(this, pElement, nIndex, nCount, VALUE_KIND_LONG);
}

float* VDicomDS::GetFloatValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  return TypedAt<float>(this, pElement, nIndex, nCount, VALUE_KIND_FLOAT);
}

double* VDicomDS::GetDoubleValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  return TypedAt<double>(this, pElement, nIndex, nCount, VALUE_KIND_DOUBLE);
}

pVALUEAGE VDicomDS::GetAgeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  return TypedAt<VALUEAGE>(this, pElement, nIndex, nCount, VALUE_KIND_AGE);
}

pVALUEDATE VDicomDS::GetDateValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  return RecordAt<VALUEDATE>(this, pElement, nIndex, nCount, VALUE_KIND_DATE);
}

pVALUETIME VDicomDS::GetTimeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  return RecordAt<VALUETIME>(this, pElement, nIndex, nCount, VALUE_KIND_TIME);
}

pVALUEDATETIME VDicomDS::GetDateTimeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  // Date-times are never unset: their hyphen may be an offset.
  return TypedAt<VALUEDATETIME>(this, pElement, nIndex, nCount, VALUE_KIND_DATETIME);
}

char* VDicomDS::GetStringValueA(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pElement || IsForeignElement(pElement)) return nullptr;
  try {
    if (!CheckRequest(this, pElement, nIndex, &nCount, VALUE_KIND_STRING) || !pElement->pValueCache) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return static_cast<char*>(pElement->pValueCache) + StringOffsets(pElement)[nIndex];
}

V_WCHAR* VDicomDS::GetStringValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pElement || IsForeignElement(pElement)) return nullptr;
  try {
    const bool bOne = nCount == 1 || nCount == kToTheEnd;
    V_UINT32 n = bOne ? 1 : nCount;
    if (!CheckRequest(this, pElement, nIndex, &n, VALUE_KIND_STRING) || !pElement->pValueCache) return nullptr;
    const bool bAffected = IsElementAffectedByCharacterSet(pElement);
    const char* pText = static_cast<const char*>(pElement->pValueCache);
    const V_UINT32* pOffsets = StringOffsets(pElement);
    std::u16string out, one;
    for (V_UINT32 i = 0; i < n; ++i) {
      const char* s = pText + pOffsets[nIndex + i];
      const size_t nBytes = strlen(s);
      if (bAffected) {
        // Strict: a value that cannot be decoded gives no string at all.
        if (vkd::DecodeStringValue(this, s, nBytes, one) != DICOM_SUCCESS) return nullptr;
      } else {
        vkd::DecodeUnaffectedText(s, nBytes, one);
      }
      out += one;
      if (!bOne) out.push_back(u'\0');
    }
    const size_t nUnits = out.size() + 1;
    auto* pWide = static_cast<V_WCHAR*>(VK_ALLOC(nUnits * sizeof(V_WCHAR)));
    if (!pWide) return nullptr;
    memcpy(pWide, out.data(), out.size() * sizeof(V_WCHAR));
    pWide[out.size()] = 0;
    VK_FREE(pElement->pWideCache);
    pElement->pWideCache = pWide;
    return pWide;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// ---------------------------------------------------------------- ranges

namespace {

// The piece of a range value that a range getter reads: its kind and its one or two
// parts. pText owns the bytes (release with VK_FREE); bFound FALSE: no such piece.
struct RangeText {
  char* pText = nullptr;
  bool bFound = false;
  V_UINT32 nKind = RANGE_SINGLE;
  const char* s1 = nullptr;
  const char* e1 = nullptr;
  const char* s2 = nullptr;
  const char* e2 = nullptr;
  ~RangeText() { VK_FREE(pText); }
};

V_UINT16 FindRangePiece(VDicomDS* pDS, pDICOMELEMENT p, V_UINT32 nIndex, V_UINT16 nKind, RangeText* r) {
  if (!p || pDS->IsForeignElement(p)) return DICOM_ERROR_PARAMETER;
  V_UINT32 nOne = 1;
  if (!CheckRequest(pDS, p, nIndex, &nOne, nKind)) return DICOM_ERROR_PARAMETER;
  bool bMemory = false;
  r->pText = ReadWholeValue(pDS, p, 1, &bMemory);
  if (!r->pText) return bMemory ? DICOM_ERROR_MEMORY : DICOM_ERROR_PARAMETER;
  const char* s = r->pText;
  const char* e = r->pText + p->nLength;
  while (s < e && IsCSpace(static_cast<unsigned char>(*s))) ++s;
  while (e > s && IsCSpace(static_cast<unsigned char>(e[-1]))) --e;
  // Piece number nIndex, empty pieces passed over.
  const char* ps = nullptr;
  const char* pe = nullptr;
  V_UINT32 nAt = 0;
  for (const char* q = s; q < e;) {
    const char* b = static_cast<const char*>(memchr(q, '\\', size_t(e - q)));
    if (!b) b = e;
    if (b > q && nAt++ == nIndex) {
      ps = q;
      pe = b;
      break;
    }
    q = b + 1;
  }
  if (!ps) return DICOM_SUCCESS;
  r->bFound = true;
  const char* pHyphen = static_cast<const char*>(memchr(ps, '-', size_t(pe - ps)));
  if (!pHyphen) {
    r->nKind = RANGE_SINGLE;
    r->s1 = ps, r->e1 = pe;
  } else if (pHyphen == ps) {
    r->nKind = RANGE_UNTIL;
    r->s1 = ps + 1, r->e1 = pe;
  } else if (pe[-1] == '-') {
    r->nKind = RANGE_FROM;
    r->s1 = ps, r->e1 = pHyphen;
  } else {
    r->nKind = RANGE_BETWEEN;
    r->s1 = ps, r->e1 = pHyphen;
    r->s2 = pHyphen + 1, r->e2 = pe;
  }
  return DICOM_SUCCESS;
}

template <class Range, class Value, class Read>
V_UINT16 GetRange(VDicomDS* pDS, pDICOMELEMENT p, V_UINT32 nIndex, Range* pRange, V_UINT16 nKind,
                  Value Range::*pFirst, Value Range::*pSecond, const Value& unset, Read read) {
  if (!pRange) return DICOM_ERROR_PARAMETER;
  try {
    RangeText r;
    const V_UINT16 nResult = FindRangePiece(pDS, p, nIndex, nKind, &r);
    if (nResult != DICOM_SUCCESS) return nResult;
    memset(static_cast<void*>(pRange), 0, sizeof(Range));
    if (r.bFound) {
      pRange->nRangeKind = r.nKind;
      pRange->*pFirst = unset;
      pRange->*pSecond = unset;
      read(r.s1, r.e1, &(pRange->*pFirst));
      if (r.nKind == RANGE_BETWEEN) read(r.s2, r.e2, &(pRange->*pSecond));
    }
    return DICOM_SUCCESS;
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

}  // namespace

V_UINT16 VDicomDS::GetDateRangeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, pVALUEDATERANGE pRange) {
  return GetRange(this, pElement, nIndex, pRange, VALUE_KIND_DATE, &VALUEDATERANGE::Date1, &VALUEDATERANGE::Date2,
                  kUnsetDate, ReadDatePart);
}

V_UINT16 VDicomDS::GetTimeRangeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, pVALUETIMERANGE pRange) {
  return GetRange(this, pElement, nIndex, pRange, VALUE_KIND_TIME, &VALUETIMERANGE::Time1, &VALUETIMERANGE::Time2,
                  kUnsetTime, ReadTimePart);
}

V_UINT16 VDicomDS::GetDateTimeRangeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, pVALUEDATETIMERANGE pRange) {
  return GetRange(this, pElement, nIndex, pRange, VALUE_KIND_DATETIME, &VALUEDATETIMERANGE::DateTime1,
                  &VALUEDATETIMERANGE::DateTime2, kUnsetDateTime, ReadDateTimePart);
}
