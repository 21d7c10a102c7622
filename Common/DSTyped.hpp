// What the typed-value sources share: text to number and back without the process
// locale, the white-space sets, whole-value reads and the string cache's index.
#pragma once

#include "DSPrivate.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <cstddef>

namespace vkd::typed {

constexpr V_UINT32 kNotParsed = 0xFFFFFFFFu;
constexpr V_UINT32 kToTheEnd = 0xFFFFFFFFu;

// The "C" locale's isspace: space, tab, line feed, vertical tab, form feed, return.
inline bool IsCSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtod as the "C" locale reads [p, pEnd): leading white space, a sign, then the
// longest decimal or hexadecimal floating-point prefix, infinity or NaN. Overflow gives
// ±HUGE_VAL, underflow ±0 (or the denormal). *ppStop: where reading stopped (p when
// nothing was converted, and the result is then 0).
double ParseDecimal(const char* p, const char* pEnd, const char** ppStop);
// strtol(…, 10) with a 64-bit long: white space, a sign, digits; saturated at the
// 64-bit limits. *ppStop as above.
V_INT64 ParseInteger(const char* p, const char* pEnd, const char** ppStop);
inline V_INT32 ClampInt32(V_INT64 v) {
  return v < -2147483647LL - 1 ? V_INT32(-2147483647 - 1) : v > 2147483647LL ? V_INT32(2147483647) : V_INT32(v);
}

// The DS text of a finite double (%.15g with a '.' after a mantissa that has none,
// the final '.' dropped unless bKeepPoint, fewer digits until it fits 16 characters).
// Writes at most 16 characters into pOut (no terminator); returns the count, 0 for NaN
// and the infinities.
size_t FormatDS(double v, bool bKeepPoint, char* pOut);

// A floating value truncated toward zero into the 64-bit range (NaN gives 0), so that
// conversions to narrower integers never overflow.
V_INT64 TruncateToInt64(double v);

// The whole value of p into a buffer of the accounted allocator with nExtra zero bytes
// after it (release with VK_FREE). Null when the value does not lie inside its files,
// cannot be read, or memory runs out (*pbMemory is then set). A value of length 0 gives
// a buffer of nExtra zeros.
char* ReadWholeValue(VDicomDS* pDS, pDICOMELEMENT p, size_t nExtra, bool* pbMemory);

// The offsets array of a parsed string cache: entry i is where string i starts, and
// entry nValueCount the trailing empty string.
inline V_UINT32* StringOffsets(pDICOMELEMENT p) {
  const size_t nAt = (size_t(Node(p)->nCacheText) + 3) & ~size_t(3);
  return reinterpret_cast<V_UINT32*>(static_cast<char*>(p->pValueCache) + nAt);
}

// Parses the element into its cache when it is not parsed yet (no element check).
BOOL ParseValue(VDicomDS* pDS, pDICOMELEMENT p);
// VerifyVR without the element check.
BOOL KindAccepts(V_UINT16 nVR, V_UINT16 nKind);
// Index and count of a request against the parsed count, in 64 bits (no element check).
BOOL CheckRequest(VDicomDS* pDS, pDICOMELEMENT p, V_UINT32 nIndex, V_UINT32* pnCount, V_UINT16 nKind);

// Date, time and date-time fields read from text by position (the range reader's rules).
void ReadDatePart(const char* p, const char* pEnd, VALUEDATE* pDate);
void ReadTimePart(const char* p, const char* pEnd, VALUETIME* pTime);
void ReadDateTimePart(const char* p, const char* pEnd, VALUEDATETIME* pDateTime);

// The unset markers.
constexpr VALUEDATE kUnsetDate{0xFFFF, 0xFFFF, 0xFFFF};
constexpr VALUETIME kUnsetTime{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
constexpr VALUEDATETIME kUnsetDateTime{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

}  // namespace vkd::typed
