// Typed setters: values formatted into the VR's stored form, which replaces the value.
//
// Binary values are the caller's units (AT as group and element words); every other
// value becomes text joined by backslashes. Numbers are written without the process
// locale, so a host in a decimal-comma locale still stores "1.5".
#define VK_SOURCE VK_SOURCE_NAME(DSValue)
#include "DSTyped.hpp"

#include "CharacterSet.hpp"
#include "DictVR.hpp"
#include "Utils.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace vkd::typed {

// Starts at 15 significant digits and drops one per round until the text fits. One third takes 17
// characters at 15 digits and exactly 16 at 14 digits, so 0.33333333333333 is returned; its
// negative needs one digit fewer for the sign.
size_t FormatDS(double v, bool bKeepPoint, char* pOut) {
  if (!std::isfinite(v)) return 0;
  for (int nDigits = 15; nDigits >= 1; --nDigits) {
    char t[48];
    // One byte of t is held back for the point that may be inserted below.
    const auto r = std::to_chars(t, t + sizeof t - 1, v, std::chars_format::general, nDigits);
    if (r.ec != std::errc()) return 0;
    size_t n = size_t(r.ptr - t);
    // A mantissa without a point gets one, as the classic conversion writes it.
    const char* pExp = static_cast<const char*>(memchr(t, 'e', n));
    // The point belongs before the exponent: 1e20 is first printed as "1e+20" and becomes
    // "1.e+20".
    const size_t nMantissa = pExp ? size_t(pExp - t) : n;
    if (!memchr(t, '.', nMantissa)) {
      memmove(t + nMantissa + 1, t + nMantissa, n - nMantissa);
      t[nMantissa] = '.';
      ++n;
    }
    // Drops a point at the very end, so "5." becomes "5". In "1.e+20" the point is not last and
    // stays.
    if (!bKeepPoint && n > 1 && t[n - 1] == '.') --n;
    if (n <= 16) {
      memcpy(pOut, t, n);
      return n;
    }
  }
  return 0;
}

}  // namespace vkd::typed

using namespace vkd::typed;
using vkd::VRCode;

namespace {

// Decimal digits of v, at least nWidth of them (printf's %0*u).
void AppendPadded(std::string& out, V_UINT64 v, int nWidth) {
  // The width is a minimum: 5 at width 3 gives "005", while 1234 at width 3 is written in full.
  // The buffer holds the 20 digits of the largest 64-bit value.
  char t[24];
  const auto r = std::to_chars(t, t + sizeof t, v);
  for (int n = int(r.ptr - t); n < nWidth; ++n) out.push_back('0');
  out.append(t, r.ptr);
}

void AppendSigned(std::string& out, V_INT64 v) {
  char t[24];
  const auto r = std::to_chars(t, t + sizeof t, v);
  out.append(t, r.ptr);
}

// The order year, month, day without separators turns 2024, 3, 5 into "20240305".
void AppendDate(std::string& out, const VALUEDATE& d) {
  AppendPadded(out, d.nYear, 4);
  AppendPadded(out, d.nMonth, 2);
  AppendPadded(out, d.nDay, 2);
}

// nFractions counts millionths, so it needs the zeros on its left: 5 is written ".000005". 9:05:07
// with 250000 gives "090507.250000".
void AppendTime(std::string& out, const VALUETIME& t) {
  AppendPadded(out, t.nHours, 2);
  AppendPadded(out, t.nMinutes, 2);
  AppendPadded(out, t.nSeconds, 2);
  out.push_back('.');
  AppendPadded(out, t.nFractions, 6);
}

// Date, time and offset follow each other directly, 26 characters for a four-digit year:
// "20240305090507.250000-0500" has nOffset -500.
void AppendDateTime(std::string& out, const VALUEDATETIME& d) {
  AppendDate(out, {d.nYear, d.nMonth, d.nDay});
  AppendTime(out, {d.nHours, d.nMinutes, d.nSeconds, d.nFractions});
  // "%+05d"; an offset that four digits cannot hold is written as +0000.
  const V_INT32 nOffset = d.nOffset < -9999 || d.nOffset > 9999 ? 0 : d.nOffset;
  out.push_back(nOffset < 0 ? '-' : '+');
  AppendPadded(out, V_UINT64(nOffset < 0 ? -V_INT64(nOffset) : nOffset), 4);
}

// The checks every setter starts with; the caches are dropped once they pass.
bool BeginSet(VDicomDS* pDS, pDICOMELEMENT p, V_UINT16 nKind) {
  // The null test must come first, since the later ones read the element. Elements of undefined
  // length are refused, and KindAccepts ties each setter to the VRs it may write.
  if (!p || pDS->IsForeignElement(p) || !KindAccepts(p->nVR, nKind) || p->nLength == vkd::kUndefinedLength)
    return false;
  // The parsed form of the old value must go, or a later typed read could return it instead of the
  // new one. This happens before the new values are formatted, so a setter that fails in
  // formatting has lost the cache but not the stored value.
  vkd::ReleaseCaches(p);
  return true;
}

int StoreBytes(VDicomDS* pDS, pDICOMELEMENT p, const void* pData, V_UINT64 nBytes) {
  // Compared in 64 bits before the length is narrowed for SetBinaryValue.
  if (nBytes > vkd::kMaxValueLength) return 0;
  return pDS->SetBinaryValue(p, nBytes ? pData : nullptr, V_UINT32(nBytes)) ? 1 : 0;
}

int StoreText(VDicomDS* pDS, pDICOMELEMENT p, const std::string& text) {
  return StoreBytes(pDS, p, text.data(), text.size());
}

// A binary VR takes the caller's units as they are; AT tags become two words.
template <class T>
int SetUnits(VDicomDS* pDS, pDICOMELEMENT p, const T* pValues, V_UINT32 nCount) {
  // A count of 0 empties the value and needs no array.
  if (nCount == 0) return StoreBytes(pDS, p, nullptr, 0);
  if (!pValues) return 0;
  // In 32 bits, 0x40000000 longs of 4 bytes would come out as a length of 0.
  const V_UINT64 nBytes = V_UINT64(nCount) * sizeof(T);
  if constexpr (sizeof(T) == 4) {
    if (p->nVR == VRCode("AT")) {
      // Also tested here so that an oversized count is refused before the allocation.
      if (nBytes > vkd::kMaxValueLength) return 0;
      auto* pWords = static_cast<V_UINT16*>(VK_ALLOC(size_t(nBytes)));
      if (!pWords) return 0;
      for (V_UINT32 i = 0; i < nCount; ++i) {
        // This branch is also compiled for float, so the four bytes are copied as they are rather
        // than converted.
        V_UINT32 nTag;
        memcpy(&nTag, &pValues[i], 4);
        // Group word first: 0x00100020 is stored as 0x0010, 0x0020, the order in which Decode puts
        // AT tags together again.
        pWords[2 * size_t(i)] = V_UINT16(nTag >> 16);
        pWords[2 * size_t(i) + 1] = V_UINT16(nTag);
      }
      const int nResult = StoreBytes(pDS, p, pWords, nBytes);
      VK_FREE(pWords);
      return nResult;
    }
  }
  return StoreBytes(pDS, p, pValues, nBytes);
}

// Text values joined by backslashes; append(out, value) writes one.
template <class T, class F>
int SetJoined(VDicomDS* pDS, pDICOMELEMENT p, const T* pValues, V_UINT32 nCount, F append) {
  // The whole text is built before the store, so when append refuses one value nothing is written.
  // A count of 0 gives an empty text and thus an empty value.
  if (nCount && !pValues) return 0;
  try {
    std::string text;
    for (V_UINT32 i = 0; i < nCount; ++i) {
      if (i) text.push_back('\\');
      if (!append(text, pValues[i])) return 0;
    }
    return StoreText(pDS, p, text);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

bool IsAgeUnit(char c) { return c == 'D' || c == 'W' || c == 'M' || c == 'Y'; }

}  // namespace

int VDicomDS::SetCharValue(pDICOMELEMENT pElement, const V_UINT8* pValues, V_UINT32 nCount) {
  if (!BeginSet(this, pElement, VALUE_KIND_CHAR)) return 0;
  return SetUnits(this, pElement, pValues, nCount);
}

int VDicomDS::SetShortValue(pDICOMELEMENT pElement, const V_UINT16* pValues, V_UINT32 nCount) {
  if (!BeginSet(this, pElement, VALUE_KIND_SHORT)) return 0;
  return SetUnits(this, pElement, pValues, nCount);
}

// An IS element gets decimal text, in which 0xFFFFFFFF is written as "-1"; the other VRs accepted
// here get 32-bit units or tags.
int VDicomDS::SetLongValue(pDICOMELEMENT pElement, const V_UINT32* pValues, V_UINT32 nCount) {
  if (!BeginSet(this, pElement, VALUE_KIND_LONG)) return 0;
  if (pElement->nVR == VRCode("IS"))
    return SetJoined(this, pElement, pValues, nCount, [](std::string& out, V_UINT32 v) {
      AppendSigned(out, static_cast<V_INT32>(v));
      return true;
    });
  return SetUnits(this, pElement, pValues, nCount);
}

int VDicomDS::SetFloatValue(pDICOMELEMENT pElement, const float* pValues, V_UINT32 nCount) {
  if (!BeginSet(this, pElement, VALUE_KIND_FLOAT)) return 0;
  return SetUnits(this, pElement, pValues, nCount);
}

// A DS element gets text, any other accepted VR the raw doubles. FormatDS returns 0 for NaN and
// the infinities; the lambda turns that into false, and SetJoined then gives up the whole call.
int VDicomDS::SetDoubleValue(pDICOMELEMENT pElement, const double* pValues, V_UINT32 nCount) {
  if (!BeginSet(this, pElement, VALUE_KIND_DOUBLE)) return 0;
  if (pElement->nVR == VRCode("DS"))
    return SetJoined(this, pElement, pValues, nCount, [](std::string& out, double v) {
      char t[16];
      const size_t n = FormatDS(v, false, t);
      out.append(t, n);
      return n != 0;
    });
  return SetUnits(this, pElement, pValues, nCount);
}

// The units are checked for the whole array before BeginSet, so a bad one leaves the cache in
// place too. A number of 5 with unit Y is stored as "005Y".
int VDicomDS::SetAgeValue(pDICOMELEMENT pElement, const VALUEAGE* pValues, V_UINT32 nCount) {
  if (nCount && !pValues) return 0;
  for (V_UINT32 i = 0; i < nCount; ++i)
    if (!IsAgeUnit(pValues[i].nReference)) return 0;
  if (!BeginSet(this, pElement, VALUE_KIND_AGE)) return 0;
  return SetJoined(this, pElement, pValues, nCount, [](std::string& out, const VALUEAGE& v) {
    AppendPadded(out, v.nNumber, 3);
    out.push_back(v.nReference);
    return true;
  });
}

int VDicomDS::SetDateValue(pDICOMELEMENT pElement, const VALUEDATE* pValues, V_UINT32 nCount) {
  if (!BeginSet(this, pElement, VALUE_KIND_DATE)) return 0;
  return SetJoined(this, pElement, pValues, nCount, [](std::string& out, const VALUEDATE& v) {
    AppendDate(out, v);
    return true;
  });
}

int VDicomDS::SetTimeValue(pDICOMELEMENT pElement, const VALUETIME* pValues, V_UINT32 nCount) {
  if (!BeginSet(this, pElement, VALUE_KIND_TIME)) return 0;
  return SetJoined(this, pElement, pValues, nCount, [](std::string& out, const VALUETIME& v) {
    AppendTime(out, v);
    return true;
  });
}

int VDicomDS::SetDateTimeValue(pDICOMELEMENT pElement, const VALUEDATETIME* pValues, V_UINT32 nCount) {
  if (!BeginSet(this, pElement, VALUE_KIND_DATETIME)) return 0;
  return SetJoined(this, pElement, pValues, nCount, [](std::string& out, const VALUEDATETIME& v) {
    AppendDateTime(out, v);
    return true;
  });
}

// pValues holds nCount zero-terminated strings back to back, such as "A", zero, "BC", zero for a
// count of 2, which is stored as "A\BC".
int VDicomDS::SetStringValueA(pDICOMELEMENT pElement, const char* pValues, V_UINT32 nCount) {
  if (!BeginSet(this, pElement, VALUE_KIND_STRING)) return 0;
  if (nCount && !pValues) return 0;
  try {
    // Strings lose the spaces at both ends of the text built so far after each value, so
    // later values keep their leading spaces; text is joined untouched.
    const bool bTrim = (vkd::GetVRInfo(pElement->nVR).nFlags & VR_FLAG_STRING) != 0;
    std::string text;
    const char* s = pValues;
    for (V_UINT32 i = 0; i < nCount; ++i) {
      const size_t n = strlen(s);
      if (i) text.push_back('\\');
      text.append(s, n);
      // Steps over the terminator to the next string, so nCount must not exceed the strings really
      // present.
      s += n + 1;
      if (bTrim) {
        size_t e = text.size();
        while (e && text[e - 1] == ' ') --e;
        size_t b = 0;
        while (b < e && text[b] == ' ') ++b;
        text.resize(e);
        text.erase(0, b);
      }
    }
    return StoreText(this, pElement, text);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Encodes each wide string on its own, then hands the bytes to SetStringValueA for joining,
// trimming and storing. The element is tested here as well as there, because the character set
// check may change the data set and must not do so for an element that will be refused.
int VDicomDS::SetStringValue(pDICOMELEMENT pElement, const V_WCHAR* pValues, V_UINT32 nCount,
                             V_UINT16 nCharacterSet) {
  if (!pElement || IsForeignElement(pElement) || !vkd::typed::KindAccepts(pElement->nVR, VALUE_KIND_STRING) ||
      pElement->nLength == vkd::kUndefinedLength)
    return 0;
  if (nCount && !pValues) return 0;
  try {
    const V_UINT16 nSet = vkd::CharacterSetOfSetterNumber(nCharacterSet);
    // The check may replace (0008,0005): it must not be the element being set.
    if (nSet && pElement->nTag == 0x00080005u) return 0;
    if (vkd::CheckSetterCharacterSet(this, nSet) != DICOM_SUCCESS) return 0;
    std::string bytes, one;
    const V_WCHAR* w = pValues;
    for (V_UINT32 i = 0; i < nCount; ++i) {
      const size_t n = vkd::WLen(w);
      // One string that cannot be encoded fails the call before the element's value is touched.
      if (!vkd::EncodeStringValue(this, nSet, w, n, one, pElement->nVR)) return 0;
      bytes += one;
      // SetStringValueA finds the end of each string with strlen, so each needs its own zero.
      bytes.push_back('\0');
      w += n + 1;
    }
    return SetStringValueA(pElement, bytes.data(), nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// ---------------------------------------------------------------- ranges

namespace {

template <class Range, class Value, class Append>
int SetRanges(VDicomDS* pDS, pDICOMELEMENT p, const Range* pRanges, V_UINT32 nCount, V_UINT16 nKind,
              Value Range::*pFirst, Value Range::*pSecond, Append append) {
  // The kind of the first range is tested before the caches go; a later range of unknown kind
  // becomes an empty value in the switch. pRanges may not be null even for a count of 0, unlike
  // the arrays of the plain setters.
  if (!pRanges || (nCount && pRanges[0].nRangeKind > RANGE_BETWEEN)) return 0;
  if (!BeginSet(pDS, p, nKind)) return 0;
  return SetJoined(pDS, p, pRanges, nCount, [&](std::string& out, const Range& r) {
    // An open range uses the first field whichever side is open: "20240305-" for RANGE_FROM and
    // "-20240305" for RANGE_UNTIL. The second field is read for RANGE_BETWEEN alone, as in
    // "20240301-20240331".
    switch (r.nRangeKind) {
      case RANGE_SINGLE: append(out, r.*pFirst); break;
      case RANGE_FROM:
        append(out, r.*pFirst);
        out.push_back('-');
        break;
      case RANGE_UNTIL:
        out.push_back('-');
        append(out, r.*pFirst);
        break;
      case RANGE_BETWEEN:
        append(out, r.*pFirst);
        out.push_back('-');
        append(out, r.*pSecond);
        break;
      default: break;  // an empty value
    }
    return true;
  });
}

}  // namespace

// The member pointers tell SetRanges which fields are the two ends, so one template serves all
// three range types, with the same formatter as the single values.
int VDicomDS::SetDateRangeValue(pDICOMELEMENT pElement, const VALUEDATERANGE* pRanges, V_UINT32 nCount) {
  return SetRanges(this, pElement, pRanges, nCount, VALUE_KIND_DATE, &VALUEDATERANGE::Date1,
                   &VALUEDATERANGE::Date2, AppendDate);
}

int VDicomDS::SetTimeRangeValue(pDICOMELEMENT pElement, const VALUETIMERANGE* pRanges, V_UINT32 nCount) {
  return SetRanges(this, pElement, pRanges, nCount, VALUE_KIND_TIME, &VALUETIMERANGE::Time1,
                   &VALUETIMERANGE::Time2, AppendTime);
}

// Both ends carry their own offset, written after the fraction and before the hyphen that
// separates them.
int VDicomDS::SetDateTimeRangeValue(pDICOMELEMENT pElement, const VALUEDATETIMERANGE* pRanges, V_UINT32 nCount) {
  return SetRanges(this, pElement, pRanges, nCount, VALUE_KIND_DATETIME, &VALUEDATETIMERANGE::DateTime1,
                   &VALUEDATETIMERANGE::DateTime2, AppendDateTime);
}
