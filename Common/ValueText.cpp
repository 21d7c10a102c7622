// Value text: any element value as one line of display text, and back. Numbers go
// through std::to_chars/from_chars so that the host's locale never shows in the text.
#define VK_SOURCE VK_SOURCE_NAME(DS)
#include "CharacterSet.hpp"
#include "DSPrivate.hpp"
#include "DictVR.hpp"
#include "Utils.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vkd::VRCode;

// The text form chosen for a VR. The same choice drives ValueTextOf, which writes the text, and
// SetConvertValueA, which reads it back, so a new form needs a matching branch in both.
enum class Form {
  String,    // the string values as parsed
  Ds,        // the stored text
  Signed32,  // IS, SL
  Unsigned32,
  Signed16,
  Unsigned16,  // US, OW
  Float,       // FL, OF
  Double,      // FD
  Tag,
  Age,
  Date,
  Time,
  DateTime,
  Signed64,    // SV
  Unsigned64,  // UV
  Bytes,       // OB, UN: the typed byte values
  RawBytes,    // any other VR: the value bytes as stored
};

// A VR not listed here falls to RawBytes, so its value still shows as hex bytes and can be set
// from them.
Form FormOf(V_UINT16 nVR) {
  switch (nVR) {
    case VRCode("AE"): case VRCode("CS"): case VRCode("LO"): case VRCode("LT"): case VRCode("PN"):
    case VRCode("SH"): case VRCode("ST"): case VRCode("UI"): case VRCode("UT"): case VRCode("UC"):
    case VRCode("UR"): return Form::String;
    case VRCode("DS"): return Form::Ds;
    case VRCode("IS"): case VRCode("SL"): return Form::Signed32;
    case VRCode("UL"): return Form::Unsigned32;
    case VRCode("SS"): return Form::Signed16;
    case VRCode("US"): case VRCode("OW"): return Form::Unsigned16;
    case VRCode("FL"): case VRCode("OF"): return Form::Float;
    case VRCode("FD"): return Form::Double;
    case VRCode("AT"): return Form::Tag;
    case VRCode("AS"): return Form::Age;
    case VRCode("DA"): return Form::Date;
    case VRCode("TM"): return Form::Time;
    case VRCode("DT"): return Form::DateTime;
    case VRCode("SV"): return Form::Signed64;
    case VRCode("UV"): return Form::Unsigned64;
    case VRCode("OB"): case VRCode("UN"): return Form::Bytes;
    default: return Form::RawBytes;
  }
}

// ---------------------------------------------------------------- formatting

template <class T>
void AppendInt(std::string& s, T v, int nWidth = 0, bool bPlus = false) {
  // Room enough for any 64-bit integer: at most 20 characters with the sign, and to_chars adds no
  // terminator.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  const size_t n = size_t(r.ptr - buf);
  const bool bNegative = n && buf[0] == '-';
  // The sign goes out ahead of the padding and nWidth counts digits only: -5 at width 4 gives
  // "-0005". A number longer than nWidth is written whole, never cut.
  if (bPlus && !bNegative) s += '+';
  const size_t nDigits = bNegative ? n - 1 : n;
  if (bNegative) s += '-';
  for (size_t i = nDigits; i < size_t(nWidth); ++i) s += '0';
  s.append(bNegative ? buf + 1 : buf, nDigits);
}

// Upper-case hex filled with zeros on the left: 0x1F at width 4 gives "001F". to_chars writes
// lower case, hence the mapping of a to f in the last loop.
void AppendHex(std::string& s, unsigned v, int nWidth) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  for (long i = r.ptr - buf; i < nWidth; ++i) s += '0';
  for (char* p = buf; p < r.ptr; ++p) s += char(*p >= 'a' && *p <= 'f' ? *p - 'a' + 'A' : *p);
}

// Appends nothing when the number does not fit the buffer, so a failed conversion leaves no
// half-written digits in s.
void AppendFloat(std::string& s, double v, std::chars_format fmt, int nPrecision) {
  // The largest float in fixed form with six decimals takes 47 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt, nPrecision);
  if (r.ec == std::errc()) s.append(buf, size_t(r.ptr - buf));
}

// Month, day, year, with the year unpadded: 3 February 2024 is "02/03/2024". SetConvertValueA
// reads the fields in this same order, so the two must change together.
void AppendDate(std::string& s, const VALUEDATE& d) {
  AppendInt(s, unsigned(d.nMonth), 2);
  s += '/';
  AppendInt(s, unsigned(d.nDay), 2);
  s += '/';
  AppendInt(s, unsigned(d.nYear));
}

// Hours, minutes, seconds and millionths. Used for times and for the second half of a date-time,
// where the fixed six digits let the fraction be read back as a plain integer.
void AppendTime(std::string& s, const VALUETIME& t) {
  AppendInt(s, unsigned(t.nHours), 2);
  s += ':';
  AppendInt(s, unsigned(t.nMinutes), 2);
  s += ':';
  AppendInt(s, unsigned(t.nSeconds), 2);
  s += '.';
  // Six digits everywhere: 5 millionths is ".000005", never ".5".
  AppendInt(s, unsigned(t.nFractions), 6);
}

// A date with all three fields at 0xFFFF is a marker, not a date: on meeting one, ValueTextOf
// reads the whole element through the range calls.
bool IsUnsetDate(const VALUEDATE& d) { return d.nYear == 0xFFFF && d.nMonth == 0xFFFF && d.nDay == 0xFFFF; }
bool IsUnsetTime(const VALUETIME& t) {
  return t.nHours == 0xFFFF && t.nMinutes == 0xFFFF && t.nSeconds == 0xFFFF && t.nFractions == 65535;
}

// An open range has its single bound in a, whichever side is open; b is read only for
// RANGE_BETWEEN. The dash shows the open side: a range up to 3 February 2024 is "-02/03/2024". Any
// other kind is written as the single value a.
template <class T, class F>
void AppendRange(std::string& s, V_UINT32 nKind, const T& a, const T& b, F append) {
  switch (nKind) {
    case RANGE_FROM: append(s, a), s += '-'; break;
    case RANGE_UNTIL: s += '-', append(s, a); break;
    case RANGE_BETWEEN: append(s, a), s += '-', append(s, b); break;
    default: append(s, a); break;
  }
}

// Builds the number byte by byte, so neither the alignment of p nor the host's byte order matters.
// The shifts run on an unsigned type and the sign appears only in the final cast. Bytes 2C 01
// followed by zeros give 300.
template <class T>
T LittleEndian(const V_UINT8* p) {
  using U = std::conditional_t<sizeof(T) == 8, V_UINT64, V_UINT32>;
  U v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= U(p[i]) << (8 * i);
  return static_cast<T>(v);
}

// ---------------------------------------------------------------- parsing (as strtol, strtod)

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A position in text that need not be zero-terminated: end bounds every read, so parsing one piece
// cannot run into the next. It is cheap to copy, and the parsers advance a copy and store it back
// only on success.
struct Cursor {
  const char* p;
  const char* end;
  bool AtEnd() const { return p >= end; }
  // Steps over one separator without checking which character it is, so "02-03-2024" is read like
  // "02/03/2024". At the end it does nothing, and the fields that are missing then parse as 0.
  void SkipOne() {
    if (p < end) ++p;
  }
  void SkipSpaces() {
    while (p < end && IsSpace(*p)) ++p;
  }
};

// Base 10 or 16 with an optional sign; saturates at the 64-bit limits. No digits: 0, and
// the cursor stays where it was.
V_INT64 ParseInteger(Cursor& c, int nBase) {
  // All reading is done on this copy; c moves only once a digit has been found.
  Cursor at = c;
  at.SkipSpaces();
  bool bNegative = false;
  if (!at.AtEnd() && (*at.p == '+' || *at.p == '-')) bNegative = *at.p++ == '-';
  // The prefix is skipped only when a hex digit follows it. In "0xZ" the leading 0 is the number
  // and the cursor stops at the x.
  if (nBase == 16 && at.end - at.p >= 3 && at.p[0] == '0' && (at.p[1] == 'x' || at.p[1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(at.p[2])))
    at.p += 2;
  // The magnitude is gathered unsigned and the sign applied at the end, so the most negative value
  // needs no special path.
  V_UINT64 v = 0;
  bool bAny = false, bOverflow = false;
  for (; !at.AtEnd(); ++at.p) {
    const char ch = *at.p;
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (nBase == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (nBase == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else break;
    bAny = true;
    // Tests before multiplying whether v * nBase + d would pass the unsigned 64-bit limit. After
    // an overflow the loop still consumes the remaining digits, so the cursor ends behind the
    // whole number and the next field starts in the right place.
    if (v > (std::numeric_limits<V_UINT64>::max() - V_UINT64(d)) / V_UINT64(nBase)) bOverflow = true;
    else v = v * V_UINT64(nBase) + V_UINT64(d);
  }
  if (!bAny) return 0;
  c = at;
  constexpr V_UINT64 kMax = V_UINT64(std::numeric_limits<V_INT64>::max());
  // The negative side reaches one further than the positive, hence kMax + 1. Negating as unsigned
  // avoids signed overflow for exactly that value.
  if (bNegative) return (bOverflow || v > kMax + 1) ? std::numeric_limits<V_INT64>::min() : V_INT64(0 - v);
  return (bOverflow || v > kMax) ? std::numeric_limits<V_INT64>::max() : V_INT64(v);
}

// Needed beside ParseInteger because that one saturates at the signed limit, and the upper half of
// the unsigned 64-bit range would be lost.
V_UINT64 ParseUnsigned64(Cursor& c) {
  Cursor at = c;
  at.SkipSpaces();
  // A negative number becomes 0, yet ParseInteger still runs so that the cursor passes over its
  // digits.
  if (!at.AtEnd() && *at.p == '-') {
    ParseInteger(c, 10);
    return 0;
  }
  // from_chars does not accept a leading plus sign, so it is stepped over here.
  if (!at.AtEnd() && *at.p == '+') ++at.p;
  V_UINT64 v = 0;
  auto r = std::from_chars(at.p, at.end, v);
  if (r.ptr == at.p) return 0;
  // On overflow from_chars leaves v unchanged, so the limit has to be set by hand.
  if (r.ec == std::errc::result_out_of_range) {
    v = std::numeric_limits<V_UINT64>::max();
    while (r.ptr < at.end && *r.ptr >= '0' && *r.ptr <= '9') ++r.ptr;
  }
  c.p = r.ptr;
  return v;
}

// Clamps instead of wrapping: 5000000000 becomes 2147483647, where a bare cast would give
// 705032704.
V_INT32 Saturate32(V_INT64 v) {
  if (v > std::numeric_limits<V_INT32>::max()) return std::numeric_limits<V_INT32>::max();
  if (v < std::numeric_limits<V_INT32>::min()) return std::numeric_limits<V_INT32>::min();
  return V_INT32(v);
}

// Like ParseInteger, returns 0 and leaves the cursor alone when there is no number. The sign is
// taken by hand because from_chars refuses a plus.
double ParseDouble(Cursor& c) {
  Cursor at = c;
  at.SkipSpaces();
  bool bNegative = false;
  if (!at.AtEnd() && (*at.p == '+' || *at.p == '-')) bNegative = *at.p++ == '-';
  // from_chars takes a minus of its own, so without this test "+-5" would pass as a number.
  if (!at.AtEnd() && (*at.p == '+' || *at.p == '-')) return 0;
  double v = 0;
  auto r = std::from_chars(at.p, at.end, v);
  if (r.ptr == at.p) return 0;
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range: the sign of infinity or zero as strtod gives it.
    std::string digits(at.p, r.ptr);
    // from_chars reports too large and too small alike. A minus after the exponent letter marks
    // the small case: "1e-400" gives 0, "1e400" gives infinity.
    const bool bTiny = digits.find_first_of("eE") != std::string::npos &&
                       digits.find('-', digits.find_first_of("eE")) != std::string::npos;
    v = bTiny ? 0.0 : HUGE_VAL;
  }
  c.p = r.ptr;
  // The sign is applied last, so it also reaches the infinity or zero set above.
  return bNegative ? -v : v;
}

// The backslash-separated pieces of the text, nCount of them (missing ones empty).
std::vector<std::string_view> Pieces(const char* pszText, V_UINT32 nCount) {
  // The views point into pszText and own nothing; the text must stay alive and unchanged while
  // they are in use.
  std::vector<std::string_view> out;
  out.reserve(nCount);
  std::string_view rest = pszText ? std::string_view(pszText) : std::string_view();
  bool bMore = pszText != nullptr;
  // Yields exactly nCount entries whatever the text holds: "1\2" with a count of 3 gives "1", "2"
  // and an empty view, while with a count of 1 the "2" is ignored.
  for (V_UINT32 i = 0; i < nCount; ++i) {
    if (!bMore) {
      out.emplace_back();
      continue;
    }
    const size_t k = rest.find('\\');
    // Without a further backslash k is npos, and substr then returns all that is left as the last
    // piece.
    out.push_back(rest.substr(0, k));
    if (k == std::string_view::npos) bMore = false;
    else rest.remove_prefix(k + 1);
  }
  return out;
}

// A missing piece has a null view, so p and end are both null and the cursor is at its end from
// the start; the parsers then return 0.
Cursor CursorOf(std::string_view v) { return Cursor{v.data(), v.data() + v.size()}; }

// Cuts wide text to at most nUnits units without splitting a surrogate pair.
size_t CutUnits(const std::u16string& s, size_t nUnits) {
  size_t n = s.size() < nUnits ? s.size() : nUnits;
  // A last unit from 0xD800 to 0xDBFF is the first half of a surrogate pair whose second half
  // falls past the cut, so it is dropped too.
  if (n < s.size() && n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
  return n;
}

// The display text of the element; false when it has none (no values, a failed read).
bool ValueTextOf(VDicomDS* pDS, pDICOMELEMENT p, std::string& s) {
  // On false, s may hold part of the text, since a range read can fail midway; callers must use s
  // only when the result is true.
  s.clear();
  // An element of undefined length has no byte count to size a read by, so it has no text.
  if (!p || p->nLength == vkd::kUndefinedLength) return false;
  const Form form = FormOf(p->nVR);
  // Taken before any getter runs, because a getter may fill the typed cache and change the count.
  const bool bWasParsed = p->nValueCount != 0xFFFFFFFFu;

  // Forms read from the stored bytes, without the typed cache.
  if (form == Form::Ds || form == Form::RawBytes || form == Form::Signed64 || form == Form::Unsigned64) {
    if (!p->nLength) return false;
    std::vector<V_UINT8> bytes(p->nLength);
    if (!pDS->GetBinaryValue(p, bytes.data(), 0, p->nLength)) return false;
    if (form == Form::Ds) {
      // The stored bytes are passed on as they are: any backslashes between values and any padding
      // come from the element itself.
      s.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return true;
    }
    if (form == Form::RawBytes) {
      for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += '\\';
        AppendHex(s, bytes[i], 2);
      }
      return true;
    }
    // Only whole 8-byte values count: 20 bytes give two numbers and the last four are left out,
    // while fewer than eight give no text at all.
    const size_t n = bytes.size() / 8;
    if (!n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (i) s += '\\';
      if (form == Form::Signed64) AppendInt(s, LittleEndian<V_INT64>(&bytes[i * 8]));
      else AppendInt(s, LittleEndian<V_UINT64>(&bytes[i * 8]));
    }
    return true;
  }

  // No values means no text, which callers see as 0, as distinct from a value that is an empty
  // string.
  const V_UINT32 n = pDS->GetCountValue(p);
  if (n == 0) return false;
  // Puts a backslash between values but not before the first, matching the split made by Pieces.
  auto sep = [&](V_UINT32 i) {
    if (i) s += '\\';
  };
  switch (form) {
    case Form::String: {
      // The getter returns n zero-terminated strings lying back to back, so each step moves past
      // the terminator to the next one.
      const char* v = pDS->GetStringValueA(p, 0, n);
      if (!v) return false;
      for (V_UINT32 i = 0; i < n; ++i) {
        sep(i);
        const size_t len = std::strlen(v);
        s.append(v, len);
        v += len + 1;
      }
      return true;
    }
    case Form::Signed32:
    case Form::Unsigned32:
    case Form::Tag: {
      const V_UINT32* v = pDS->GetLongValue(p, 0, n);
      if (!v) return false;
      for (V_UINT32 i = 0; i < n; ++i) {
        sep(i);
        // The getter hands out unsigned 32-bit units for all three forms. The cast restores the
        // sign, and a tag is split into its halves: 0x00100020 becomes "0010:0020".
        if (form == Form::Signed32) AppendInt(s, V_INT32(v[i]));
        else if (form == Form::Unsigned32) AppendInt(s, v[i]);
        else AppendHex(s, v[i] >> 16, 4), s += ':', AppendHex(s, v[i] & 0xFFFF, 4);
      }
      return true;
    }
    case Form::Signed16:
    case Form::Unsigned16: {
      const V_UINT16* v = pDS->GetShortValue(p, 0, n);
      if (!v) return false;
      for (V_UINT32 i = 0; i < n; ++i) {
        sep(i);
        // The cast to 16 bits signed must come before widening: 0xFFFF is -1 here, and would be
        // 65535 without it.
        if (form == Form::Signed16) AppendInt(s, int(V_INT16(v[i])));
        else AppendInt(s, unsigned(v[i]));
      }
      return true;
    }
    case Form::Float: {
      const float* v = pDS->GetFloatValue(p, 0, n);
      if (!v) return false;
      // Always six decimals, so 1.5 reads "1.500000".
      for (V_UINT32 i = 0; i < n; ++i) sep(i), AppendFloat(s, double(v[i]), std::chars_format::fixed, 6);
      return true;
    }
    case Form::Double: {
      const double* v = pDS->GetDoubleValue(p, 0, n);
      if (!v) return false;
      for (V_UINT32 i = 0; i < n; ++i) {
        sep(i);
        // The general form counts significant digits and drops trailing zeros. With 8 digits the
        // whole number 12345678 stays as it is; with 7 it would turn into 1.234568e+07. The finite
        // test is needed because infinity equals its own floor.
        const bool bWhole = std::isfinite(v[i]) && std::floor(v[i]) == v[i];
        AppendFloat(s, v[i], std::chars_format::general, bWhole ? 8 : 7);
      }
      // The cache goes only when this call made it: a caller may hold pointers into it.
      if (!bWasParsed) pDS->FreeValue(p);
      return true;
    }
    case Form::Age: {
      const VALUEAGE* v = pDS->GetAgeValue(p, 0, n);
      if (!v) return false;
      for (V_UINT32 i = 0; i < n; ++i) {
        sep(i);
        AppendInt(s, unsigned(v[i].nNumber));
        s += ' ';
        // SetConvertValueA recognises these words by their endings, so a change of wording must be
        // made there as well. An unknown reference leaves just the number and the space.
        switch (v[i].nReference) {
          case 'D': s += "days"; break;
          case 'W': s += "weeks"; break;
          case 'M': s += "months"; break;
          case 'Y': s += "years"; break;
          default: break;
        }
      }
      return true;
    }
    case Form::Date: {
      const VALUEDATE* v = pDS->GetDateValue(p, 0, n);
      // One unset date, or no plain values at all, switches the whole element to the range calls.
      // Single dates among the ranges still come out right, as AppendRange writes just the first
      // bound for them.
      bool bRanges = !v;
      for (V_UINT32 i = 0; v && i < n && !bRanges; ++i) bRanges = IsUnsetDate(v[i]);
      for (V_UINT32 i = 0; i < n; ++i) {
        sep(i);
        if (!bRanges) {
          AppendDate(s, v[i]);
          continue;
        }
        VALUEDATERANGE r;
        if (pDS->GetDateRangeValue(p, i, &r) != DICOM_SUCCESS) return false;
        AppendRange(s, r.nRangeKind, r.Date1, r.Date2, AppendDate);
      }
      return true;
    }
    case Form::Time: {
      const VALUETIME* v = pDS->GetTimeValue(p, 0, n);
      bool bRanges = !v;
      // Same scheme as for dates: a single unset time sends every value through GetTimeRangeValue.
      for (V_UINT32 i = 0; v && i < n && !bRanges; ++i) bRanges = IsUnsetTime(v[i]);
      for (V_UINT32 i = 0; i < n; ++i) {
        sep(i);
        if (!bRanges) {
          AppendTime(s, v[i]);
          continue;
        }
        VALUETIMERANGE r;
        if (pDS->GetTimeRangeValue(p, i, &r) != DICOM_SUCCESS) return false;
        AppendRange(s, r.nRangeKind, r.Time1, r.Time2, AppendTime);
      }
      return true;
    }
    case Form::DateTime: {
      const VALUEDATETIME* v = pDS->GetDateTimeValue(p, 0, n);
      if (!v) return false;
      for (V_UINT32 i = 0; i < n; ++i) {
        sep(i);
        AppendDate(s, VALUEDATE{v[i].nYear, v[i].nMonth, v[i].nDay});
        s += "  ";
        AppendTime(s, VALUETIME{v[i].nHours, v[i].nMinutes, v[i].nSeconds, v[i].nFractions});
        // The forced sign is the only thing between the fraction and the offset: 5 millionths with
        // an offset of 100 ends in ".000005+100". Reading back, ParseInteger stops at the plus and
        // takes the offset from there.
        AppendInt(s, long(v[i].nOffset), 0, true);
      }
      return true;
    }
    case Form::Bytes: {
      const V_UINT8* v = pDS->GetCharValue(p, 0, n);
      if (!v) return false;
      for (V_UINT32 i = 0; i < n; ++i) sep(i), AppendHex(s, v[i], 2);
      return true;
    }
    default: return false;
  }
}

}  // namespace

// Returns the size in bytes with the terminator, or 0 when there is no text. There is no capacity
// argument, so the caller asks first with a null buffer and then passes one of at least that size.
V_UINT32 VDicomDS::GetConvertValueA(pDICOMELEMENT pElement, char* pBuffer) {
  if (!pElement || IsForeignElement(pElement)) return 0;
  try {
    std::string s;
    // The size limit keeps size() + 1 within the 32-bit result; otherwise it would wrap to 0 and
    // look like a failure.
    if (!ValueTextOf(this, pElement, s) || s.size() >= 0xFFFFFFFFu) return 0;
    if (pBuffer) {
      std::memcpy(pBuffer, s.data(), s.size());
      pBuffer[s.size()] = '\0';
    }
    return V_UINT32(s.size() + 1);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// The wide form takes a capacity and cuts the text to fit. Elements that depend on the data set's
// character set are decoded by ConvertStringValue, the others by DecodeUnaffectedText.
V_UINT32 VDicomDS::GetConvertValue(pDICOMELEMENT pElement, V_WCHAR* pBuffer, V_UINT32 nBufferChars) {
  if (!pElement || IsForeignElement(pElement)) return 0;
  try {
    std::string s;
    if (!ValueTextOf(this, pElement, s) || s.size() >= 0xFFFFFFFFu) return 0;
    if (IsElementAffectedByCharacterSet(pElement))
      return ConvertStringValue(s.data(), V_UINT32(s.size()), pBuffer, nBufferChars);
    // The size query answers from the byte length, without decoding.
    if (!pBuffer) return V_UINT32(s.size() + 1);
    // With no room even for the terminator nothing is written; it also keeps nBufferChars - 1
    // below from wrapping.
    if (nBufferChars == 0) return 0;
    std::u16string w;
    vkd::DecodeUnaffectedText(s.data(), s.size(), w);
    const size_t n = CutUnits(w, nBufferChars - 1);
    std::memcpy(pBuffer, w.data(), n * sizeof(V_WCHAR));
    pBuffer[n] = 0;
    // Counts the units really written with the terminator, so after a cut it is the shortened
    // length.
    return V_UINT32(n + 1);
  } catch (const std::bad_alloc&) {
    // Leaves the caller an empty string instead of stale buffer content.
    if (pBuffer && nBufferChars) pBuffer[0] = 0;
    return 0;
  }
}

// nCount, not the text, decides how many values are set; missing pieces become empty strings or
// zeros. Each branch parses into a local array and hands it to the typed setter in one call, so
// parsing itself never touches the element.
int VDicomDS::SetConvertValueA(pDICOMELEMENT pElement, const char* pszText, V_UINT32 nCount) {
  if (!pElement || IsForeignElement(pElement)) return 0;
  if (pElement->nLength == vkd::kUndefinedLength) return 0;
  try {
    if (nCount == 0) {
      // Emptying a value through the byte store keeps the typed cache: drop it here.
      const BOOL bOk = SetBinaryValue(pElement, nullptr, 0);
      FreeValue(pElement);
      return bOk ? 1 : 0;
    }
    const std::vector<std::string_view> pieces = Pieces(pszText, nCount);
    const Form form = FormOf(pElement->nVR);
    switch (form) {
      case Form::String: {
        std::string joined;
        const V_UINT16 nVR = pElement->nVR;
        if (nCount == 1 && (nVR == VRCode("LT") || nVR == VRCode("ST") || nVR == VRCode("UT"))) {
          // One value that may hold backslashes: all of the text.
          joined = pszText ? pszText : "";
          joined += '\0';
        } else {
          // The setter expects nCount strings back to back, each with its own terminator, and
          // empty pieces still need theirs.
          for (std::string_view v : pieces) joined.append(v), joined += '\0';
        }
        return SetStringValueA(pElement, joined.data(), nCount);
      }
      case Form::Ds:
      case Form::Double: {
        std::vector<double> v(nCount);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          v[i] = ParseDouble(c);
        }
        return SetDoubleValue(pElement, v.data(), nCount);
      }
      case Form::Float: {
        std::vector<float> v(nCount);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          v[i] = float(ParseDouble(c));
        }
        return SetFloatValue(pElement, v.data(), nCount);
      }
      case Form::Signed32:
      case Form::Unsigned32:
      case Form::Tag: {
        std::vector<V_UINT32> v(nCount);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          if (form == Form::Tag) {
            // Reads "0010:0020" as 0x10, steps over the colon, then reads 0x20, giving 0x00100020.
            // The mask keeps an oversized element number out of the group half.
            const V_UINT32 g = V_UINT32(ParseInteger(c, 16));
            c.SkipOne();
            const V_UINT32 e = V_UINT32(ParseInteger(c, 16));
            v[i] = (g << 16) | (e & 0xFFFF);
          } else {
            v[i] = V_UINT32(Saturate32(ParseInteger(c, 10)));
          }
        }
        return SetLongValue(pElement, v.data(), nCount);
      }
      case Form::Signed16:
      case Form::Unsigned16: {
        std::vector<V_UINT16> v(nCount);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          // The cast keeps the low 16 bits, so -1 is handed over as 0xFFFF, the pattern the signed
          // form turns back into -1.
          v[i] = V_UINT16(Saturate32(ParseInteger(c, 10)));
        }
        return SetShortValue(pElement, v.data(), nCount);
      }
      case Form::Age: {
        std::vector<VALUEAGE> v(nCount);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          v[i].nNumber = V_UINT16(Saturate32(ParseInteger(c, 10)));
          const std::string_view t = pieces[i];
          // Only the word endings are matched, so "3 Days" and "3 days" both give D. Text without
          // a known word counts as years.
          v[i].nReference = t.find("ays") != t.npos     ? 'D'
                            : t.find("eeks") != t.npos  ? 'W'
                            : t.find("onths") != t.npos ? 'M'
                                                        : 'Y';
        }
        return SetAgeValue(pElement, v.data(), nCount);
      }
      case Form::Date: {
        std::vector<VALUEDATE> v(nCount);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          v[i].nMonth = V_UINT16(Saturate32(ParseInteger(c, 10)));
          c.SkipOne();
          v[i].nDay = V_UINT16(Saturate32(ParseInteger(c, 10)));
          c.SkipOne();
          v[i].nYear = V_UINT16(Saturate32(ParseInteger(c, 10)));
        }
        return SetDateValue(pElement, v.data(), nCount);
      }
      case Form::Time: {
        std::vector<VALUETIME> v(nCount);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          v[i].nHours = V_UINT16(Saturate32(ParseInteger(c, 10)));
          c.SkipOne();
          v[i].nMinutes = V_UINT16(Saturate32(ParseInteger(c, 10)));
          c.SkipOne();
          v[i].nSeconds = V_UINT16(Saturate32(ParseInteger(c, 10)));
          c.SkipOne();
          // The first six characters of the fraction, filled with zeros on the right.
          char digits[7] = "000000";
          // ".5" fills the buffer to "500000" and so means half a second, not 5 millionths.
          // Parsing stops at the first character that is no digit.
          for (int k = 0; k < 6 && !c.AtEnd(); ++k) digits[k] = *c.p++;
          Cursor f{digits, digits + 6};
          v[i].nFractions = V_UINT32(Saturate32(ParseInteger(f, 10)));
        }
        return SetTimeValue(pElement, v.data(), nCount);
      }
      case Form::DateTime: {
        std::vector<VALUEDATETIME> v(nCount);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          // The order is that of the displayed text, not of the structure. One SkipOne follows
          // each field; the second of the two spaces after the year is skipped by the next
          // ParseInteger.
          V_UINT16* fields[6] = {&v[i].nMonth, &v[i].nDay, &v[i].nYear, &v[i].nHours, &v[i].nMinutes, &v[i].nSeconds};
          for (V_UINT16* f : fields) {
            *f = V_UINT16(Saturate32(ParseInteger(c, 10)));
            c.SkipOne();
          }
          // No filling with zeros here: the fraction is read as a count of millionths, so
          // ".000005" gives 5, and the signed number right behind it is the offset.
          v[i].nFractions = V_UINT32(Saturate32(ParseInteger(c, 10)));
          v[i].nOffset = Saturate32(ParseInteger(c, 10));
        }
        return SetDateTimeValue(pElement, v.data(), nCount);
      }
      case Form::Bytes: {
        std::vector<V_UINT8> v(nCount);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          v[i] = V_UINT8(ParseInteger(c, 16));
        }
        return SetCharValue(pElement, v.data(), nCount);
      }
      case Form::RawBytes: {
        std::vector<V_UINT8> v(nCount);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          v[i] = V_UINT8(ParseInteger(c, 16));
        }
        const BOOL bOk = SetBinaryValue(pElement, v.data(), nCount);
        FreeValue(pElement);
        return bOk ? 1 : 0;
      }
      case Form::Signed64:
      case Form::Unsigned64: {
        // Keeps the byte length within 32 bits: the largest count let through is 536870911, which
        // makes 4294967288 bytes.
        if (nCount > 0xFFFFFFFEu / 8) return 0;
        std::vector<V_UINT8> v(size_t(nCount) * 8);
        for (V_UINT32 i = 0; i < nCount; ++i) {
          Cursor c = CursorOf(pieces[i]);
          const V_UINT64 x = form == Form::Signed64 ? V_UINT64(ParseInteger(c, 10)) : ParseUnsigned64(c);
          // Lowest byte first, the inverse of LittleEndian; the bit pattern is the same for both
          // signs.
          for (int k = 0; k < 8; ++k) v[size_t(i) * 8 + size_t(k)] = V_UINT8(x >> (8 * k));
        }
        const BOOL bOk = SetBinaryValue(pElement, v.data(), V_UINT32(v.size()));
        FreeValue(pElement);
        return bOk ? 1 : 0;
      }
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::length_error&) {
    // Thrown by reserve and the vector constructors when a count passes their maximum size; the
    // caller just sees 0.
    return 0;
  }
}

// Null text is refused here even for a count of 0, while SetConvertValueA accepts it.
int VDicomDS::SetConvertValue(pDICOMELEMENT pElement, const V_WCHAR* pszText, V_UINT32 nCount) {
  if (!pszText || !pElement || IsForeignElement(pElement)) return 0;
  try {
    const size_t nUnits = vkd::WLen(pszText);
    std::string bytes;
    // The converter GetConvertValue decodes with, so that wide text round-trips.
    if (IsElementAffectedByCharacterSet(pElement)) {
      // Split before encoding: a multi-byte character may hold the byte of a backslash.
      const V_UINT16 nVR = pElement->nVR;
      // With a count of 1 these VRs take the whole text as one value, backslashes included, as
      // SetConvertValueA does.
      const bool bOneText = nCount == 1 && (nVR == VRCode("LT") || nVR == VRCode("ST") || nVR == VRCode("UT"));
      std::string one;
      size_t nStart = 0;
      for (V_UINT32 i = 0; i < nCount; ++i) {
        size_t nEnd = nStart;
        while (nEnd < nUnits && (bOneText || pszText[nEnd] != u'\\')) ++nEnd;
        // All values are encoded before the element is set, so a piece that cannot be encoded
        // leaves the old value in place.
        if (!vkd::EncodeStringValue(this, 0, pszText + nStart, nEnd - nStart, one, nVR)) return 0;
        // A piece with characters that encodes to nothing counts as a failure, so text is not
        // silently replaced by an empty value.
        if (nEnd > nStart && one.empty()) return 0;
        bytes += one;
        bytes += '\0';
        // Once the text is used up nStart stays at nUnits, so the remaining values are encoded
        // from empty ranges.
        nStart = nEnd < nUnits ? nEnd + 1 : nUnits;
      }
      // A count of 0 goes to the emptying branch of SetConvertValueA, which also drops the typed
      // cache.
      return nCount ? SetStringValueA(pElement, bytes.data(), nCount) : SetConvertValueA(pElement, "", 0);
    }
    if (!vkd::EncodeUnaffectedText(pszText, nUnits, bytes) || (nUnits && bytes.empty())) return 0;
    // This text can be encoded in one go, and SetConvertValueA then splits the bytes at the
    // backslashes.
    return SetConvertValueA(pElement, bytes.c_str(), nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Plain function form of the method; a null data set gives 0, the same answer as an element
// without text.
VKDICOM_API V_UINT32 V_DicomGetConvertValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_WCHAR* pBuffer,
                                            V_UINT32 nBufferChars) {
  if (!pDS) return 0;
  return pDS->GetConvertValue(pElement, pBuffer, nBufferChars);
}

// Returns 0 for a null data set, otherwise whatever the method reports.
VKDICOM_API int V_DicomSetConvertValue(VDicomDS* pDS, pDICOMELEMENT pElement, const V_WCHAR* pszText,
                                       V_UINT32 nCount) {
  if (!pDS) return 0;
  return pDS->SetConvertValue(pElement, pszText, nCount);
}
