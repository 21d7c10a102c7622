// Wide text: UTF-16 helpers, the White_Space trims and the UTF-16 <-> UTF-8 holders.
// Nothing here consults the locale: the same bytes give the same text everywhere.
#define VK_SOURCE VK_SOURCE_NAME(Utils)
#include "Utils.hpp"

#include <cstring>
#include <limits>

namespace vkd {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

inline bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Writes one to four bytes and returns the position after them, with no bounds check, so the
// caller must have sized the buffer. For example U+20AC takes the three-byte branch and becomes E2
// 82 AC. Surrogate values are not rejected here; Utf16ToUtf8 replaces lone ones beforehand.
inline char* PutUtf8(char* d, char32_t c) {
  if (c < 0x80) {
    *d++ = char(c);
  } else if (c < 0x800) {
    *d++ = char(0xC0 | (c >> 6));
    *d++ = char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *d++ = char(0xE0 | (c >> 12));
    *d++ = char(0x80 | ((c >> 6) & 0x3F));
    *d++ = char(0x80 | (c & 0x3F));
  } else {
    *d++ = char(0xF0 | (c >> 18));
    *d++ = char(0x80 | ((c >> 12) & 0x3F));
    *d++ = char(0x80 | ((c >> 6) & 0x3F));
    *d++ = char(0x80 | (c & 0x3F));
  }
  return d;
}

inline V_WCHAR* PutUtf16(V_WCHAR* d, char32_t c) {
  if (c < 0x10000) {
    *d++ = V_WCHAR(c);
  } else {
    // The remaining 20 bits are split into two halves of ten. U+1F600 leaves 0xF600, which gives
    // 0xD83D and then 0xDC00 + 0x200 = 0xDE00.
    c -= 0x10000;
    *d++ = V_WCHAR(0xD800 | (c >> 10));
    *d++ = V_WCHAR(0xDC00 | (c & 0x3FF));
  }
  return d;
}

// Decodes one code point at p[i] (i < n) and advances i. An ill-formed sequence yields
// U+FFFD for its maximal subpart: the lead byte and the continuation bytes that were
// still acceptable, so that the byte which broke the sequence starts the next one.
inline char32_t NextUtf8(const unsigned char* p, size_t n, size_t& i, bool& bInvalid) {
  const unsigned char b0 = p[i++];
  if (b0 < 0x80) return b0;
  size_t nMore;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    nMore = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    nMore = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    nMore = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bInvalid = true;  // a stray continuation byte, C0, C1 or F5..FF
    return kReplacement;
  }
  for (size_t k = 0; k < nMore; ++k) {
    // Only the second byte has a narrowed range; later continuation bytes accept the full 80..BF.
    const unsigned char lower = k == 0 ? lo : 0x80;
    const unsigned char upper = k == 0 ? hi : 0xBF;
    // The offending byte is left unconsumed, as i advances only after a byte is accepted. E2 82 41
    // therefore gives one U+FFFD, and the next call returns 'A'.
    if (i >= n || p[i] < lower || p[i] > upper) {
      bInvalid = true;
      return kReplacement;
    }
    c = (c << 6) | (p[i++] & 0x3F);
  }
  return c;
}

}  // namespace

// ---------------------------------------------------------------- UTF-16 helpers

size_t WLen(const V_WCHAR* psz) {
  if (!psz) return 0;
  const V_WCHAR* p = psz;
  while (*p) ++p;
  return size_t(p - psz);
}

// Orders by UTF-16 code unit, not by code point, so a surrogate pair sorts before U+FFFD. A null
// pointer sorts before every string, the empty one included, and equals only another null.
int WCmp(const V_WCHAR* a, const V_WCHAR* b) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  while (*a && *a == *b) ++a, ++b;
  return int(*a) - int(*b);
}

int WNCmp(const V_WCHAR* a, const V_WCHAR* b, size_t n) {
  if (n == 0) return 0;
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  // Stopping at n == 1 leaves both pointers on the last unit that may be compared, so the
  // subtraction below never reads past n units.
  for (; n > 1 && *a && *a == *b; --n) ++a, ++b;
  return int(*a) - int(*b);
}

// dst must be non-null and hold src with its terminator; a null src yields an empty string.
V_WCHAR* WCpy(V_WCHAR* dst, const V_WCHAR* src) {
  V_WCHAR* d = dst;
  if (src)
    while ((*d++ = *src++) != 0) {
    }
  else
    *d = 0;
  return dst;
}

// nCapacity counts the terminator: with 4, "abcdef" is cut to "abc" and 3 is returned. The cut
// goes by unit and can split a surrogate pair.
size_t WCpyN(V_WCHAR* dst, size_t nCapacity, const V_WCHAR* src) {
  if (!dst || nCapacity == 0) return 0;
  size_t n = 0;
  if (src)
    for (; n + 1 < nCapacity && src[n]; ++n) dst[n] = src[n];
  dst[n] = 0;
  return n;
}

// Null means either that psz was null or that the allocation failed. The copy includes the
// terminator.
V_WCHAR* WDup(const V_WCHAR* psz, int nLine, const V_WCHAR* pszFile) {
  if (!psz) return nullptr;
  const size_t n = WLen(psz) + 1;
  auto* p = static_cast<V_WCHAR*>(MemAlloc(n * sizeof(V_WCHAR), nLine, pszFile));
  if (p) std::memcpy(p, psz, n * sizeof(V_WCHAR));
  return p;
}

bool WEqualsAscii(const V_WCHAR* pszWide, const char* pszAscii) {
  if (!pszWide || !pszAscii) return pszWide == nullptr && pszAscii == nullptr;
  for (; *pszWide && *pszAscii; ++pszWide, ++pszAscii) {
    const auto b = static_cast<unsigned char>(*pszAscii);
    // Bytes from 0x80 up never match, even against the wide unit of the same value.
    if (b >= 0x80 || *pszWide != V_WCHAR(b)) return false;
  }
  return *pszWide == 0 && *pszAscii == 0;
}

bool IsWhiteSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Every White_Space character lies in the BMP, so a surrogate never counts as one.
V_WCHAR* TrimRightW(V_WCHAR* psz) {
  if (!psz) return psz;
  size_t n = WLen(psz);
  while (n > 0 && IsWhiteSpace(psz[n - 1])) --n;
  psz[n] = 0;
  return psz;
}

V_WCHAR* TrimLeftW(V_WCHAR* psz) {
  if (!psz) return psz;
  size_t nSkip = 0;
  while (psz[nSkip] && IsWhiteSpace(psz[nSkip])) ++nSkip;
  // The ranges overlap, hence memmove; the extra unit carries the terminator along. Shifting the
  // text keeps the caller's pointer valid as the start of the buffer.
  if (nSkip) std::memmove(psz, psz + nSkip, (WLen(psz + nSkip) + 1) * sizeof(V_WCHAR));
  return psz;
}

// ---------------------------------------------------------------- UTF-16 <-> UTF-8

bool Utf16ToUtf8(const V_WCHAR* p, size_t n, char* dst, size_t* pnOut) {
  // dst needs room for n * kMaxUtf8PerUnit bytes and gets no terminator. Bad input does not stop
  // the conversion: each lone surrogate becomes U+FFFD and only the result turns false.
  bool bValid = true;
  char* d = dst;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = p[i];
    if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(p[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(p[i + 1]) - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      c = kReplacement;
      bValid = false;
    }
    d = PutUtf8(d, c);
  }
  if (pnOut) *pnOut = size_t(d - dst);
  return bValid;
}

bool Utf8ToUtf16(const char* p, size_t n, V_WCHAR* dst, size_t* pnOut) {
  bool bInvalid = false;
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  V_WCHAR* d = dst;
  // NextUtf8 advances i by at least one byte, so the loop ends. No sequence yields more units than
  // it has bytes (four bytes make two units), so n units in dst always suffice.
  for (size_t i = 0; i < n;) d = PutUtf16(d, NextUtf8(b, n, i, bInvalid));
  if (pnOut) *pnOut = size_t(d - dst);
  return !bInvalid;
}

bool Utf16ToUtf8(const V_WCHAR* p, size_t n, std::string& out) {
  if (n > std::numeric_limits<size_t>::max() / kMaxUtf8PerUnit) throw std::bad_alloc();
  // Sized for the worst case first, then shrunk to the bytes actually written.
  out.resize(n * kMaxUtf8PerUnit);
  size_t nOut = 0;
  const bool bValid = Utf16ToUtf8(p, n, out.data(), &nOut);
  out.resize(nOut);
  return bValid;
}

bool Utf8ToUtf16(const char* p, size_t n, std::u16string& out) {
  out.resize(n);
  size_t nOut = 0;
  const bool bValid = Utf8ToUtf16(p, n, out.data(), &nOut);
  out.resize(nOut);
  return bValid;
}

// ---------------------------------------------------------------- holders

U2A_Class::U2A_Class(const V_WCHAR* psz) {
  if (psz) Convert(psz, WLen(psz));
}

// With an explicit count, zero units inside the text are converted too, so the length may exceed
// what strlen finds.
U2A_Class::U2A_Class(const V_WCHAR* p, size_t nUnits) {
  if (p) Convert(p, nUnits);
}

void U2A_Class::Convert(const V_WCHAR* p, size_t nUnits) {
  // The bound leaves room for the terminator added to the product below. On this path, as on a
  // failed allocation, only m_bNoMemory reports the failure.
  if (nUnits >= (std::numeric_limits<size_t>::max() - 1) / kMaxUtf8PerUnit) {
    m_bNoMemory = true;
    return;
  }
  m_psz = VK_NEW_ARRAY(char, nUnits * kMaxUtf8PerUnit + 1);
  if (!m_psz) {
    m_bNoMemory = true;
    return;
  }
  m_bInvalid = !Utf16ToUtf8(p, nUnits, m_psz, &m_nLength);
  m_psz[m_nLength] = '\0';
}

U2A_Class::~U2A_Class() { VK_DELETE_ARRAY(m_psz); }

A2U_Class::A2U_Class(const char* psz) {
  if (psz) Convert(psz, std::strlen(psz));
}

A2U_Class::A2U_Class(const char* p, size_t nBytes) {
  if (p) Convert(p, nBytes);
}

void A2U_Class::Convert(const char* p, size_t nBytes) {
  // Keeps (nBytes + 1) * sizeof(V_WCHAR) from overflowing.
  if (nBytes >= std::numeric_limits<size_t>::max() / sizeof(V_WCHAR) - 1) {
    m_bNoMemory = true;
    return;
  }
  m_psz = VK_NEW_ARRAY(V_WCHAR, nBytes + 1);
  if (!m_psz) {
    m_bNoMemory = true;
    return;
  }
  m_bInvalid = !Utf8ToUtf16(p, nBytes, m_psz, &m_nLength);
  m_psz[m_nLength] = 0;
}

A2U_Class::~A2U_Class() { VK_DELETE_ARRAY(m_psz); }

}  // namespace vkd
