// Character sets: the table of defined terms, the data set's list of active sets, the
// conversion of stored bytes to UTF-16 (with ISO 2022 escapes) and back, and the check
// a wide string setter runs.
//
// Every conversion goes through the code-page converter of Utils (per-thread iconv
// descriptors). DICOM's 7-bit JIS sets and its restricted repertoires are mapped onto
// the EUC forms iconv knows.
#define VK_SOURCE VK_SOURCE_NAME(CharacterSet)
#include "CharacterSet.hpp"

#include "DictVR.hpp"
#include "DSPrivate.hpp"
#include "Utils.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

namespace vkd {

namespace {

constexpr V_UINT32 kSpecificCharacterSetTag = 0x00080005u;
constexpr unsigned char kEsc = 0x1B;

// How a set's bytes become UTF-16.
enum class Decode : V_UINT8 {
  Fallback,  // the build's fall-back code page, C1 bytes it leaves undefined as C1 controls
  Page,      // the iconv code page as it stands
  Jis0208,   // 7-bit pairs: high bits set, then EUC-JP
  Jis0212,   // 7-bit pairs: 0x8F plus high bits, then EUC-JP
};

struct CharsetInfo {
  const char* pszTerm;
  const char* pszPage;  // iconv name for Decode::Page and the single-entry encoder
  Decode decode;
};

const CharsetInfo kCharsets[kCharsetCount] = {
    {"", nullptr, Decode::Fallback},
    {"ISO_IR 100", "ISO-8859-1", Decode::Page},
    {"ISO_IR 101", "ISO-8859-2", Decode::Page},
    {"ISO_IR 109", "ISO-8859-3", Decode::Page},
    {"ISO_IR 110", "ISO-8859-4", Decode::Page},
    {"ISO_IR 144", "ISO-8859-5", Decode::Page},
    {"ISO_IR 127", "ISO-8859-6", Decode::Page},
    {"ISO_IR 126", "ISO-8859-7", Decode::Page},
    {"ISO_IR 138", "ISO-8859-8", Decode::Page},
    {"ISO_IR 148", "ISO-8859-9", Decode::Page},
    {"ISO_IR 13", "CP932", Decode::Page},
    {"ISO_IR 166", "CP874", Decode::Page},
    {"ISO 2022 IR 6", nullptr, Decode::Fallback},
    {"ISO 2022 IR 100", "ISO-8859-1", Decode::Page},
    {"ISO 2022 IR 101", "ISO-8859-2", Decode::Page},
    {"ISO 2022 IR 109", "ISO-8859-3", Decode::Page},
    {"ISO 2022 IR 110", "ISO-8859-4", Decode::Page},
    {"ISO 2022 IR 144", "ISO-8859-5", Decode::Page},
    {"ISO 2022 IR 127", "ISO-8859-6", Decode::Page},
    {"ISO 2022 IR 126", "ISO-8859-7", Decode::Page},
    {"ISO 2022 IR 138", "ISO-8859-8", Decode::Page},
    {"ISO 2022 IR 148", "ISO-8859-9", Decode::Page},
    {"ISO 2022 IR 13", "CP932", Decode::Page},
    {"ISO 2022 IR 166", "CP874", Decode::Page},
    {"ISO 2022 IR 87", "EUC-JP", Decode::Jis0208},
    {"ISO 2022 IR 159", "EUC-JP", Decode::Jis0212},
    {"ISO 2022 IR 149", "CP949", Decode::Page},
    {"ISO_IR 192", "UTF-8", Decode::Page},
    {"GB18030", "GB18030", Decode::Page},
    {"ISO 2022 IR 58", "EUC-CN", Decode::Page},
    {"GBK", "GBK", Decode::Page},
};

// Escapes of three bytes: the two bytes after ESC and the set they select.
struct Escape3 {
  char a, b;
  V_UINT16 nId;
};
const Escape3 kEscapes3[] = {
    {'(', 'B', 12}, {'-', 'A', 13}, {'-', 'B', 14}, {'-', 'C', 15}, {'-', 'D', 16}, {'-', 'L', 17},
    {'-', 'G', 18}, {'-', 'F', 19}, {'-', 'H', 20}, {'-', 'M', 21}, {')', 'I', 22}, {'-', 'T', 23},
    {'$', 'B', 24}, {'(', 'J', 22},
};

const char* HostUtf16() { return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE"; }

bool ValidId(V_UINT16 nId) { return nId < kCharsetCount; }

// ---------------------------------------------------------------- decoding

// Bytes 0x80-0x9F that the fall-back page leaves undefined (bit i: byte 0x80 + i).
std::once_flag g_c1Once;
V_UINT32 g_nC1Mask = 0;
V_UINT32 UndefinedFallbackC1() {
  std::call_once(g_c1Once, [] {
    V_UINT32 m = 0;
    std::string scratch;
    for (int i = 0; i < 32; ++i) {
      const char c = char(0x80 + i);
      if (!ConvertCodePage(FallbackCodePage(), HostUtf16(), &c, 1, scratch).ok()) m |= 1u << i;
    }
    g_nC1Mask = m;
  });
  return g_nC1Mask;
}

void AppendAscii(const unsigned char* p, size_t n, std::u16string& out) {
  const size_t nOld = out.size();
  out.resize(nOld + n);
  char16_t* d = out.data() + nOld;
  for (size_t i = 0; i < n; ++i) d[i] = p[i];
}

bool AllAscii(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] >= 0x80) return false;
  return true;
}

// Appends the UTF-16 of n bytes in iconv page pszPage. On failure appends what converted
// before the failing byte and reports it.
// Scratch buffers of the calling thread, at namespace scope: the library keeps no
// function-local statics (they would be torn down before its detach hook).
thread_local std::string t_scratch;   // converter output
thread_local std::string t_euc;       // JIS pairs as EUC-JP
thread_local std::string t_part;      // a piece of fall-back encoding
thread_local std::string t_bytes;     // one character's bytes

CodePageStatus AppendPage(const char* pszPage, const void* p, size_t n, std::u16string& out) {
  if (!n) return CodePageStatus::Ok;
  CodePageResult r = ConvertCodePage(pszPage, HostUtf16(), p, n, t_scratch);
  if (!r.ok()) {
    const CodePageStatus status = r.status;
    if (status == CodePageStatus::NoMemory || r.nErrorOffset == 0 || r.nErrorOffset > n) return status;
    if (!ConvertCodePage(pszPage, HostUtf16(), p, r.nErrorOffset, t_scratch).ok()) return status;
    r.status = status;
  }
  const size_t nUnits = t_scratch.size() / sizeof(char16_t);
  const size_t nOld = out.size();
  out.resize(nOld + nUnits);
  std::memcpy(out.data() + nOld, t_scratch.data(), nUnits * sizeof(char16_t));
  return r.status;
}

CodePageStatus AppendFallback(const unsigned char* p, size_t n, std::u16string& out) {
  const V_UINT32 nUndefined = UndefinedFallbackC1();
  size_t nStart = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    if (b < 0x80 || b > 0x9F || !(nUndefined & (1u << (b - 0x80)))) continue;
    const CodePageStatus s = AppendPage(FallbackCodePage(), p + nStart, i - nStart, out);
    if (s != CodePageStatus::Ok) return s;
    out.push_back(char16_t(b));
    nStart = i + 1;
  }
  return AppendPage(FallbackCodePage(), p + nStart, n - nStart, out);
}

// 7-bit JIS pairs as EUC-JP: 0208 sets the high bits, 0212 adds the 0x8F prefix.
CodePageStatus AppendJis(const unsigned char* p, size_t n, bool b0212, std::u16string& out) {
  if (n % 2) return CodePageStatus::Invalid;
  if (!n) return CodePageStatus::Ok;
  t_euc.clear();
  t_euc.reserve(b0212 ? n / 2 * 3 : n);
  for (size_t i = 0; i < n; i += 2) {
    if (b0212) t_euc.push_back(char(0x8F));
    t_euc.push_back(char(p[i] | 0x80));
    t_euc.push_back(char(p[i + 1] | 0x80));
  }
  return AppendPage("EUC-JP", t_euc.data(), t_euc.size(), out);
}

CodePageStatus AppendSegment(V_UINT16 nId, const unsigned char* p, size_t n, bool bFast, std::u16string& out) {
  const CharsetInfo& cs = kCharsets[ValidId(nId) ? nId : 0];
  if (bFast && cs.decode != Decode::Jis0208 && cs.decode != Decode::Jis0212 && AllAscii(p, n)) {
    AppendAscii(p, n, out);
    return CodePageStatus::Ok;
  }
  switch (cs.decode) {
    case Decode::Fallback: return AppendFallback(p, n, out);
    case Decode::Page: return AppendPage(cs.pszPage, p, n, out);
    case Decode::Jis0208: return AppendJis(p, n, false, out);
    case Decode::Jis0212: return AppendJis(p, n, true, out);
  }
  return CodePageStatus::Invalid;
}

V_UINT16 CodeOf(CodePageStatus s) {
  if (s == CodePageStatus::Ok) return DICOM_SUCCESS;
  return s == CodePageStatus::NoMemory ? DICOM_ERROR_MEMORY : DICOM_ERROR_PARAMETER;
}

// Whether a single entry scans for escapes when its value holds ESC.
bool ScansEscapes(V_UINT16 nId) { return (nId >= 12 && nId <= 26) || nId == 29; }

// ---------------------------------------------------------------- fast paths
// Each gives exactly what the plain conversion above gives (the tests compare them).

// Single-byte pages: the converter's answer for each of the 256 bytes, asked once per
// process. Byte 0x80 + k of the fall-back page that the page leaves undefined is C1.
struct ByteTable {
  char16_t map[256];
  bool valid[256];
  // Bytes >= 0x80 by the character they stand for, for encoding.
  std::pair<char16_t, unsigned char> reverse[128];
  size_t nReverse;
};

const char* const kBytePages[] = {"ISO-8859-1", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5",
                                  "ISO-8859-6", "ISO-8859-7", "ISO-8859-8", "ISO-8859-9", "CP874"};
constexpr size_t kFallbackTable = std::size(kBytePages);

const ByteTable* BuildTable(const char* pszPage, bool bFallback) {
  auto* t = new (std::nothrow) ByteTable();
  if (!t) return nullptr;
  std::u16string one;
  for (int b = 0; b < 256; ++b) {
    const unsigned char c = static_cast<unsigned char>(b);
    one.clear();
    const CodePageStatus s = bFallback ? AppendFallback(&c, 1, one) : AppendPage(pszPage, &c, 1, one);
    if (s == CodePageStatus::NoMemory) {
      delete t;
      return nullptr;
    }
    t->valid[b] = s == CodePageStatus::Ok && one.size() == 1;
    t->map[b] = t->valid[b] ? one[0] : 0;
    if (b < 0x80 && (!t->valid[b] || t->map[b] != b)) {  // not ASCII-compatible: no table
      delete t;
      return nullptr;
    }
  }
  // Encoding through the table needs one byte per character: a page that maps two bytes
  // to one character keeps the converter.
  t->nReverse = 0;
  for (int b = 0x80; b < 256; ++b)
    if (t->valid[b]) t->reverse[t->nReverse++] = {t->map[b], static_cast<unsigned char>(b)};
  std::sort(t->reverse, t->reverse + t->nReverse);
  for (size_t k = 1; k < t->nReverse; ++k)
    if (t->reverse[k].first == t->reverse[k - 1].first || t->reverse[k].first < 0x80) {
      delete t;
      return nullptr;
    }
  if (t->nReverse && t->reverse[0].first < 0x80) {
    delete t;
    return nullptr;
  }
  return t;
}

// The table of a single-byte page (null: none, use the converter). Built once per process.
const ByteTable* TableOf(const char* pszPage, bool bFallback) {
  static std::once_flag once[kFallbackTable + 1];
  static const ByteTable* tables[kFallbackTable + 1];
  size_t k = kFallbackTable;
  if (!bFallback) {
    for (k = 0; k < kFallbackTable; ++k)
      if (pszPage && std::strcmp(kBytePages[k], pszPage) == 0) break;
    if (k == kFallbackTable) return nullptr;
  }
  std::call_once(once[k], [&] { tables[k] = BuildTable(bFallback ? nullptr : pszPage, bFallback); });
  return tables[k];
}

// The same per set id, without the name look-up.
const ByteTable* TableOfId(V_UINT16 nId) {
  static std::once_flag once[kCharsetCount];
  static const ByteTable* tables[kCharsetCount];
  if (!ValidId(nId)) nId = 0;
  std::call_once(once[nId], [nId] {
    const CharsetInfo& cs = kCharsets[nId];
    tables[nId] = cs.decode == Decode::Fallback ? TableOf(nullptr, true)
                  : cs.decode == Decode::Page   ? TableOf(cs.pszPage, false)
                                                : nullptr;
  });
  return tables[nId];
}

CodePageStatus AppendTable(const ByteTable& t, const unsigned char* p, size_t n, std::u16string& out) {
  const size_t nOld = out.size();
  out.resize(nOld + n);
  char16_t* d = out.data() + nOld;
  for (size_t i = 0; i < n; ++i) {
    if (!t.valid[p[i]]) {
      out.resize(nOld + i);
      return CodePageStatus::Invalid;
    }
    d[i] = t.map[p[i]];
  }
  return CodePageStatus::Ok;
}

// Strict UTF-8 as the converter reads it: no overlong forms, surrogates or values past
// U+10FFFF; a sequence cut by the end of the input is a failure too.
CodePageStatus AppendUtf8(const unsigned char* p, size_t n, std::u16string& out) {
  const size_t nOld = out.size();
  out.reserve(nOld + n);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t k;
    char32_t cp, nMin;
    if (c >= 0xC2 && c <= 0xDF) k = 1, cp = c & 0x1F, nMin = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) k = 2, cp = c & 0x0F, nMin = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) k = 3, cp = c & 0x07, nMin = 0x10000;
    else return CodePageStatus::Invalid;
    size_t j = 1;
    for (; j <= k && i + j < n; ++j) {
      if ((p[i + j] & 0xC0) != 0x80) return CodePageStatus::Invalid;
      cp = (cp << 6) | (p[i + j] & 0x3F);
    }
    if (j <= k) {
      // Cut by the end: invalid when what is there can never complete.
      return CodePageStatus::Incomplete;
    }
    if (cp < nMin || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return CodePageStatus::Invalid;
    if (cp >= 0x10000) {
      out.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += k + 1;
  }
  return CodePageStatus::Ok;
}

// Segments of a value in turn. The fast form converts through the tables and the UTF-8
// reader, and joins runs of segments that one multi-byte page reads alike (EUC-JP for the
// JIS sets and ASCII between them, CP949 and EUC-CN with ASCII) into one conversion; a
// run is only extended where what it holds ends on a character boundary.
class SegmentDecoder {
public:
  SegmentDecoder(bool bFast, std::u16string& out) : m_bFast(bFast), m_out(out) { m_pending.clear(); }

  CodePageStatus Segment(V_UINT16 nId, const unsigned char* p, size_t n) {
    if (!m_bFast) return AppendSegment(nId, p, n, false, m_out);
    if (!n) return CodePageStatus::Ok;
    const CharsetInfo& cs = kCharsets[ValidId(nId) ? nId : 0];
    const bool bJis = cs.decode == Decode::Jis0208 || cs.decode == Decode::Jis0212;
    if (!bJis && AllAscii(p, n)) {
      if (m_pszPending && EndsOnBoundary()) {
        m_pending.append(reinterpret_cast<const char*>(p), n);
        return CodePageStatus::Ok;
      }
      const CodePageStatus s = Flush();
      if (s != CodePageStatus::Ok) return s;
      AppendAscii(p, n, m_out);
      return CodePageStatus::Ok;
    }
    if (cs.decode == Decode::Fallback || cs.decode == Decode::Page) {
      if (const ByteTable* t = TableOfId(nId)) {
        const CodePageStatus s = Flush();
        return s != CodePageStatus::Ok ? s : AppendTable(*t, p, n, m_out);
      }
      if (cs.decode == Decode::Fallback) {
        const CodePageStatus s = Flush();
        return s != CodePageStatus::Ok ? s : AppendSegment(nId, p, n, false, m_out);
      }
    }
    if (cs.decode == Decode::Page && std::strcmp(cs.pszPage, "UTF-8") == 0) {
      const CodePageStatus s = Flush();
      return s != CodePageStatus::Ok ? s : AppendUtf8(p, n, m_out);
    }
    const bool bJoinable = bJis ? JisJoinable(p, n, cs.decode == Decode::Jis0212)
                                : (std::strcmp(cs.pszPage, "CP949") == 0 || std::strcmp(cs.pszPage, "EUC-CN") == 0);
    if (!bJoinable) {
      const CodePageStatus s = Flush();
      return s != CodePageStatus::Ok ? s : AppendSegment(nId, p, n, false, m_out);
    }
    const char* pszPage = bJis ? "EUC-JP" : cs.pszPage;
    if (m_pszPending && (std::strcmp(m_pszPending, pszPage) != 0 || !EndsOnBoundary())) {
      const CodePageStatus s = Flush();
      if (s != CodePageStatus::Ok) return s;
    }
    m_pszPending = pszPage;
    if (!bJis) {
      m_pending.append(reinterpret_cast<const char*>(p), n);
      m_bJisLast = false;
      return CodePageStatus::Ok;
    }
    if (n % 2) {
      const CodePageStatus s = Flush();
      return s != CodePageStatus::Ok ? s : CodePageStatus::Invalid;
    }
    for (size_t i = 0; i < n; i += 2) {
      if (cs.decode == Decode::Jis0212) m_pending.push_back(char(0x8F));
      m_pending.push_back(char(p[i] | 0x80));
      m_pending.push_back(char(p[i + 1] | 0x80));
    }
    m_bJisLast = true;
    return CodePageStatus::Ok;
  }

  CodePageStatus Flush() {
    if (!m_pszPending) return CodePageStatus::Ok;
    const char* pszPage = m_pszPending;
    m_pszPending = nullptr;
    const CodePageStatus s = AppendPage(pszPage, m_pending.data(), m_pending.size(), m_out);
    m_pending.clear();
    return s;
  }

private:
  // EUC-JP reads the pairs as pairs when no byte is a single-shift code; a pair that is
  // not a character fails at the same byte alone or joined.
  static bool JisJoinable(const unsigned char* p, size_t n, bool b0212) {
    for (size_t i = 0; i < n; ++i) {
      const unsigned char b = p[i] | 0x80;
      if (b == 0x8E || b == 0x8F || b < 0xA1 || b == 0xFF) return false;
    }
    (void)b0212;
    return true;
  }
  // Pairs of the JIS sets always end whole; CP949 and EUC-CN end whole after an ASCII byte.
  bool EndsOnBoundary() const {
    return m_pending.empty() || m_bJisLast || static_cast<unsigned char>(m_pending.back()) < 0x80;
  }

  bool m_bFast;
  std::u16string& m_out;
  const char* m_pszPending = nullptr;
  bool m_bJisLast = false;
  static thread_local std::string m_pending;
};

thread_local std::string SegmentDecoder::m_pending;

V_UINT16 DecodeValue(const V_UINT16* pIds, V_UINT32 nCount, const char* pText, size_t nLength, bool bFast,
                     std::u16string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(pText);
  if (!p || !nLength) return DICOM_SUCCESS;
  const V_UINT16 nFirst = (nCount && pIds && ValidId(pIds[0])) ? pIds[0] : 0;
  const bool bHasEsc = std::memchr(p, kEsc, nLength) != nullptr;
  SegmentDecoder decoder(bFast, out);
  if (nCount < 2 && !(bHasEsc && ScansEscapes(nFirst))) {
    CodePageStatus s = decoder.Segment(nFirst, p, nLength);
    if (s == CodePageStatus::Ok) s = decoder.Flush();
    return CodeOf(s);
  }

  V_UINT16 nCurrent = nFirst;
  size_t nSegment = 0;
  size_t i = 0;
  while (i < nLength) {
    if (p[i] != kEsc) {
      ++i;
      continue;
    }
    const bool bComplete = i + 3 < nLength && p[i + 1] && p[i + 2] && p[i + 3];
    CodePageStatus s = decoder.Segment(nCurrent, p + nSegment, i - nSegment);
    if (s != CodePageStatus::Ok) {
      decoder.Flush();
      return CodeOf(s);
    }
    if (!bComplete) return CodeOf(decoder.Flush());  // a cut escape ends the value
    size_t nEscape = 3;
    if (p[i + 1] == '$' && p[i + 2] == ')' && p[i + 3] == 'C') {
      nCurrent = 26, nEscape = 4;
    } else if (p[i + 1] == '$' && p[i + 2] == '(' && p[i + 3] == 'D') {
      nCurrent = 25, nEscape = 4;
    } else if (p[i + 1] == '$' && p[i + 2] == ')' && p[i + 3] == 'A') {
      nCurrent = 29, nEscape = 4;
    } else {
      nCurrent = 0;
      for (const Escape3& e : kEscapes3)
        if (p[i + 1] == static_cast<unsigned char>(e.a) && p[i + 2] == static_cast<unsigned char>(e.b)) {
          nCurrent = e.nId;
          break;
        }
    }
    i += nEscape;
    nSegment = i;
  }
  CodePageStatus s = decoder.Segment(nCurrent, p + nSegment, nLength - nSegment);
  const CodePageStatus f = decoder.Flush();
  return CodeOf(s != CodePageStatus::Ok ? s : f);
}

// ---------------------------------------------------------------- encoding

// The graphic sets the ISO 2022 encoder designates.
enum class Graphic : V_UINT8 {
  None,
  Ascii,     // G0: ISO 646 IRV
  Romaji,    // G0: JIS X 0201 Roman, written as ASCII
  Jis0208,   // G0, two bytes
  Jis0212,   // G0, two bytes
  Latin,     // G1: the upper half of an ISO 8859 part (page in pszPage)
  Katakana,  // G1: JIS X 0201 katakana
  Thai,      // G1: TIS 620
  Ksx1001,   // G1, two bytes
  Gb2312,    // G1, two bytes
  Whole,     // a set without code extensions (UTF-8, GB18030, GBK): value 1 only
};

struct EncodeSet {
  Graphic g0, g1;
  const char* pszG0Escape;  // designation bytes after ESC, null when none
  const char* pszG1Escape;
  V_UINT16 nG0Id, nG1Id;  // the id a decoder switches to at the escape
  const char* pszPage;    // for Latin, Thai and Whole
};

EncodeSet EncodeSetOf(V_UINT16 nId) {
  static const char* const kLatinEscapes[9] = {"-A", "-B", "-C", "-D", "-L", "-G", "-F", "-H", "-M"};
  EncodeSet e{Graphic::Ascii, Graphic::None, "(B", nullptr, 12, 0, nullptr};
  if (!ValidId(nId)) return e;
  if ((nId >= 1 && nId <= 9) || (nId >= 13 && nId <= 21)) {
    const V_UINT16 k = nId <= 9 ? nId : V_UINT16(nId - 12);
    e.g1 = Graphic::Latin;
    e.pszG1Escape = kLatinEscapes[k - 1];
    e.nG1Id = V_UINT16(12 + k);
    e.pszPage = kCharsets[nId].pszPage;
  } else if (nId == 10 || nId == 22) {
    e = {Graphic::Romaji, Graphic::Katakana, "(J", ")I", 22, 22, nullptr};
  } else if (nId == 11 || nId == 23) {
    e.g1 = Graphic::Thai, e.pszG1Escape = "-T", e.nG1Id = 23, e.pszPage = "CP874";
  } else if (nId == 24) {
    e = {Graphic::Jis0208, Graphic::None, "$B", nullptr, 24, 0, nullptr};
  } else if (nId == 25) {
    e = {Graphic::Jis0212, Graphic::None, "$(D", nullptr, 25, 0, nullptr};
  } else if (nId == 26) {
    e.g1 = Graphic::Ksx1001, e.pszG1Escape = "$)C", e.nG1Id = 26;
  } else if (nId == 29) {
    e.g1 = Graphic::Gb2312, e.pszG1Escape = "$)A", e.nG1Id = 29;
  } else if (nId == 27 || nId == 28 || nId == 30) {
    e = {Graphic::Whole, Graphic::None, nullptr, nullptr, nId, 0, kCharsets[nId].pszPage};
  }
  return e;
}

// The bytes of one code point (cp, given as its n UTF-16 units) in iconv page pszPage.
bool PageBytes(const char* pszPage, const V_WCHAR* pUnits, size_t n, std::string& bytes) {
  return Utf16ToCodePage(pszPage, pUnits, n, bytes).ok();
}

bool IsTwoHigh(const std::string& b, size_t nAt) {
  return static_cast<unsigned char>(b[nAt]) >= 0xA1 && static_cast<unsigned char>(b[nAt]) <= 0xFE &&
         static_cast<unsigned char>(b[nAt + 1]) >= 0xA1 && static_cast<unsigned char>(b[nAt + 1]) <= 0xFE;
}

// The byte of a single-byte page for cp through its table; 0 when it has none.
int TableByte(const ByteTable& t, char32_t cp) {
  if (cp < 0x80) return int(cp);
  auto it = std::lower_bound(t.reverse, t.reverse + t.nReverse, std::pair<char16_t, unsigned char>(char16_t(cp), 0));
  return (cp <= 0xFFFF && it != t.reverse + t.nReverse && it->first == cp) ? it->second : -1;
}

bool GraphicBytesPlain(Graphic g, const char* pszPage, char32_t cp, const V_WCHAR* pUnits, size_t n,
                       std::string& out);

// The bytes of code point cp in graphic set g, appended to out; false when g lacks it.
// The multi-byte sets remember their answers per thread: names repeat.
bool GraphicBytes(Graphic g, const char* pszPage, char32_t cp, const V_WCHAR* pUnits, size_t n, std::string& out) {
  if (g == Graphic::Latin || g == Graphic::Thai) {
    if (const ByteTable* t = TableOf(pszPage, false)) {
      const int b = TableByte(*t, cp);
      if (cp < 0xA0 || b < 0xA0) return false;
      out.push_back(char(b));
      return true;
    }
  }
  if (g != Graphic::Jis0208 && g != Graphic::Jis0212 && g != Graphic::Ksx1001 && g != Graphic::Gb2312)
    return GraphicBytesPlain(g, pszPage, cp, pUnits, n, out);
  struct Entry {
    V_UINT32 nKey;  // graphic in the top bits, code point below; 0: empty
    V_UINT8 nBytes; // 0xFF: not in the set
    char bytes[3];
  };
  thread_local Entry t_cache[1024];
  const V_UINT32 nKey = (V_UINT32(g) << 24) | V_UINT32(cp);
  Entry& e = t_cache[(cp * 2654435761u >> 22) & 1023];
  if (e.nKey != nKey) {
    std::string b;
    const bool bOk = GraphicBytesPlain(g, pszPage, cp, pUnits, n, b);
    e.nKey = nKey;
    e.nBytes = bOk ? V_UINT8(b.size()) : 0xFF;
    std::memcpy(e.bytes, b.data(), bOk ? b.size() : 0);
  }
  if (e.nBytes == 0xFF) return false;
  out.append(e.bytes, e.nBytes);
  return true;
}

bool GraphicBytesPlain(Graphic g, const char* pszPage, char32_t cp, const V_WCHAR* pUnits, size_t n,
                       std::string& out) {
  switch (g) {
    case Graphic::None: return false;
    case Graphic::Ascii:
    case Graphic::Romaji:
      if (cp >= 0x80) return false;
      out.push_back(char(cp));
      return true;
    case Graphic::Katakana:
      if (cp < 0xFF61 || cp > 0xFF9F) return false;
      out.push_back(char(0xA1 + (cp - 0xFF61)));
      return true;
    case Graphic::Latin:
    case Graphic::Thai:
      if (cp < 0xA0 || !PageBytes(pszPage, pUnits, n, t_bytes) || t_bytes.size() != 1 ||
          static_cast<unsigned char>(t_bytes[0]) < 0xA0)
        return false;
      out += t_bytes;
      return true;
    case Graphic::Jis0208:
      if (cp < 0x80 || !PageBytes("EUC-JP", pUnits, n, t_bytes) || t_bytes.size() != 2 || !IsTwoHigh(t_bytes, 0))
        return false;
      out.push_back(char(t_bytes[0] & 0x7F));
      out.push_back(char(t_bytes[1] & 0x7F));
      return true;
    case Graphic::Jis0212:
      if (cp < 0x80 || !PageBytes("EUC-JP", pUnits, n, t_bytes) || t_bytes.size() != 3 ||
          static_cast<unsigned char>(t_bytes[0]) != 0x8F || !IsTwoHigh(t_bytes, 1))
        return false;
      out.push_back(char(t_bytes[1] & 0x7F));
      out.push_back(char(t_bytes[2] & 0x7F));
      return true;
    case Graphic::Ksx1001:
    case Graphic::Gb2312:
      if (cp < 0x80 || !PageBytes(g == Graphic::Ksx1001 ? "EUC-KR" : "EUC-CN", pUnits, n, t_bytes) ||
          t_bytes.size() != 2 || !IsTwoHigh(t_bytes, 0))
        return false;
      out += t_bytes;
      return true;
    case Graphic::Whole:
      if (!PageBytes(pszPage, pUnits, n, t_bytes)) return false;
      out += t_bytes;
      return true;
  }
  return false;
}

// Whether a decoder in set nId reads the bytes of graphic set g correctly.
bool DecodesGraphic(V_UINT16 nId, Graphic g, const char* pszPage) {
  switch (g) {
    case Graphic::None: return false;
    case Graphic::Ascii:
    case Graphic::Romaji: return nId != 24 && nId != 25;
    case Graphic::Jis0208: return nId == 24;
    case Graphic::Jis0212: return nId == 25;
    case Graphic::Latin:
      return kCharsets[nId].decode == Decode::Page && kCharsets[nId].pszPage &&
             std::strcmp(kCharsets[nId].pszPage, pszPage) == 0;
    case Graphic::Katakana: return nId == 10 || nId == 22;
    case Graphic::Thai: return nId == 11 || nId == 23;
    case Graphic::Ksx1001: return nId == 26;
    case Graphic::Gb2312: return nId == 29;
    case Graphic::Whole: return kCharsets[nId].pszPage && std::strcmp(kCharsets[nId].pszPage, pszPage) == 0;
  }
  return false;
}

void AppendEscape(std::string& out, const char* pszEscape) {
  out.push_back(char(kEsc));
  out += pszEscape;
}

// Reads the code point at pText[i]; a lone surrogate fails.
bool NextCodePoint(const V_WCHAR* pText, size_t nUnits, size_t i, char32_t& cp, size_t& n) {
  const char16_t u = pText[i];
  if (u < 0xD800 || u > 0xDFFF) {
    cp = u, n = 1;
    return true;
  }
  if (u >= 0xDC00 || i + 1 >= nUnits || pText[i + 1] < 0xDC00 || pText[i + 1] > 0xDFFF) return false;
  cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(pText[i + 1]) - 0xDC00);
  n = 2;
  return true;
}

// Two or more entries: ISO 2022 code extensions. Each character stays in the current
// set when it can, else goes to the first entry in list order that holds it, after that
// entry's designation. The decoders of interest read each run after an escape with the
// escape's set, so the current set is tracked as they see it (nCurrent) beside the real
// G0 and G1 designations.
bool EncodeIso2022(const V_UINT16* pIds, V_UINT32 nCount, bool bPersonName, const V_WCHAR* pText, size_t nUnits,
                   std::string& out) {
  EncodeSet sets[kCharsetCheckMax];
  const V_UINT32 n = nCount < kCharsetCheckMax ? nCount : kCharsetCheckMax;
  for (V_UINT32 k = 0; k < n; ++k) sets[k] = EncodeSetOf(pIds[k]);
  const EncodeSet& first = sets[0];
  Graphic g0 = first.g0, g1 = first.g1;
  const char* pszG0Page = first.pszPage;
  const char* pszG1Page = first.pszPage;
  const EncodeSet* pG1Owner = &first;
  V_UINT16 nCurrent = ValidId(pIds[0]) ? pIds[0] : 0;
  bool bOtherG1 = false;  // a G1 set other than value 1's has been designated
  bool bNeedG1 = false;   // after a reset point: the next G1 character gets a designation

  auto resetG0 = [&] {
    if (g0 == first.g0 || !first.pszG0Escape) return;
    AppendEscape(out, first.pszG0Escape);
    g0 = first.g0, pszG0Page = first.pszPage, nCurrent = first.nG0Id;
  };

  for (size_t i = 0; i < nUnits;) {
    char32_t cp;
    size_t nCp;
    if (!NextCodePoint(pText, nUnits, i, cp, nCp)) return false;
    // A zero byte right after an escape ends a decoder's scan: not representable here.
    if (cp == 0) return false;
    const V_WCHAR* pUnits = pText + i;
    i += nCp;
    const bool bReset = cp == '\\' || cp == '\r' || cp == '\n' || cp == '\t' || cp == '\f' ||
                        (bPersonName && (cp == '^' || cp == '='));
    if (bReset) {
      resetG0();
      bNeedG1 = bOtherG1;
    }
    // In the sets in force.
    if (DecodesGraphic(nCurrent, g0, pszG0Page) && GraphicBytes(g0, pszG0Page, cp, pUnits, nCp, out)) continue;
    if (DecodesGraphic(nCurrent, g1, pszG1Page)) {
      const size_t nMark = out.size();
      if (GraphicBytes(g1, pszG1Page, cp, pUnits, nCp, out)) {
        if (bNeedG1 && pG1Owner->pszG1Escape) {
          std::string bytes = out.substr(nMark);
          out.resize(nMark);
          AppendEscape(out, pG1Owner->pszG1Escape);
          out += bytes;
          nCurrent = pG1Owner->nG1Id;
        }
        bNeedG1 = false;
        continue;
      }
    }
    // The first entry that holds the character.
    bool bDone = false;
    for (V_UINT32 k = 0; k < n && !bDone; ++k) {
      const EncodeSet& e = sets[k];
      std::string bytes;
      if (e.pszG0Escape && GraphicBytes(e.g0, e.pszPage, cp, pUnits, nCp, bytes)) {
        AppendEscape(out, e.pszG0Escape);
        g0 = e.g0, pszG0Page = e.pszPage, nCurrent = e.nG0Id;
      } else if (e.pszG1Escape && GraphicBytes(e.g1, e.pszPage, cp, pUnits, nCp, bytes)) {
        AppendEscape(out, e.pszG1Escape);
        g1 = e.g1, pszG1Page = e.pszPage, nCurrent = e.nG1Id, pG1Owner = &e;
        if (e.g1 != first.g1 || (e.pszPage != first.pszPage && (!e.pszPage || !first.pszPage ||
                                                                std::strcmp(e.pszPage, first.pszPage) != 0)))
          bOtherG1 = true;
        bNeedG1 = false;
      } else {
        continue;
      }
      out += bytes;
      bDone = true;
    }
    if (!bDone) return false;
  }
  resetG0();
  return true;
}

// One entry: the whole value in that set, no escapes.
bool EncodeSingle(V_UINT16 nId, const V_WCHAR* pText, size_t nUnits, std::string& out);

bool EncodeTable(const ByteTable& t, const V_WCHAR* pText, size_t nUnits, std::string& out) {
  out.resize(nUnits);
  for (size_t i = 0; i < nUnits; ++i) {
    const int b = TableByte(t, pText[i]);
    if (b < 0 || (pText[i] >= 0xD800 && pText[i] <= 0xDFFF)) {
      out.clear();
      return false;
    }
    out[i] = char(b);
  }
  return true;
}

bool EncodeFallback(const V_WCHAR* pText, size_t nUnits, std::string& out) {
  out.clear();
  if (const ByteTable* t = TableOf(nullptr, true)) return EncodeTable(*t, pText, nUnits, out);
  const V_UINT32 nUndefined = UndefinedFallbackC1();
  size_t nStart = 0;
  for (size_t i = 0; i <= nUnits; ++i) {
    const bool bEnd = i == nUnits;
    const bool bC1 = !bEnd && pText[i] >= 0x80 && pText[i] <= 0x9F && (nUndefined & (1u << (pText[i] - 0x80)));
    if (!bEnd && !bC1) continue;
    if (i > nStart) {
      if (!Utf16ToCodePage(FallbackCodePage(), pText + nStart, i - nStart, t_part).ok()) return false;
      out += t_part;
    }
    if (bC1) out.push_back(char(pText[i]));
    nStart = i + 1;
  }
  return true;
}

bool EncodeSingle(V_UINT16 nId, const V_WCHAR* pText, size_t nUnits, std::string& out) {
  out.clear();
  const CharsetInfo& cs = kCharsets[ValidId(nId) ? nId : 0];
  if (cs.decode != Decode::Jis0208 && cs.decode != Decode::Jis0212) {
    bool bAscii = true;
    for (size_t i = 0; i < nUnits && bAscii; ++i) bAscii = pText[i] < 0x80;
    if (bAscii) {
      out.resize(nUnits);
      for (size_t i = 0; i < nUnits; ++i) out[i] = char(pText[i]);
      return true;
    }
  }
  if (cs.decode == Decode::Fallback) return EncodeFallback(pText, nUnits, out);
  // Repertoires narrower than the decoding page go character by character.
  Graphic g = Graphic::None;
  if (nId == 10 || nId == 22) g = Graphic::Katakana;
  else if (nId == 24) g = Graphic::Jis0208;
  else if (nId == 25) g = Graphic::Jis0212;
  else if (nId == 26) g = Graphic::Ksx1001;
  else if (nId == 29) g = Graphic::Gb2312;
  if (g == Graphic::None) {
    if (const ByteTable* t = TableOf(cs.pszPage, false)) return EncodeTable(*t, pText, nUnits, out);
    return Utf16ToCodePage(cs.pszPage, pText, nUnits, out).ok();
  }
  for (size_t i = 0; i < nUnits;) {
    char32_t cp;
    size_t nCp;
    if (!NextCodePoint(pText, nUnits, i, cp, nCp)) return false;
    if (cp < 0x80 && g != Graphic::Jis0208 && g != Graphic::Jis0212) out.push_back(char(cp));
    else if (!GraphicBytes(g, nullptr, cp, pText + i, nCp, out)) return false;
    i += nCp;
  }
  return true;
}

// ---------------------------------------------------------------- the data set's (0008,0005)

// Streams (0008,0005) of pElement through the list parse without holding it whole.
class ListParser {
public:
  ListParser(V_UINT16* pIds, V_UINT32 nMax) : m_pIds(pIds), m_nMax(nMax) {}

  void Feed(const char* p, size_t n) {
    for (size_t i = 0; i < n && !m_bStopped; ++i) {
      const char c = p[i];
      if (c == '\0') {
        m_bStopped = true;
      } else if (c == '\\') {
        EndValue();
      } else if (c == ' ' && m_nLen == 0) {
        // leading space
      } else if (m_nLen < sizeof m_value) {
        m_value[m_nLen++] = c;
      } else if (c != ' ') {
        m_bTooLong = true;
      }
    }
  }

  V_UINT16 Finish(V_UINT32* pnCount) {
    EndValue();
    *pnCount = m_nCount;
    return m_bOverflow ? DICOM_ERROR_PARAMETER : DICOM_SUCCESS;
  }

private:
  void EndValue() {
    while (m_nLen && m_value[m_nLen - 1] == ' ') --m_nLen;
    const bool bFirst = m_nValues++ == 0;
    const size_t nLen = m_nLen;
    const bool bTooLong = m_bTooLong;
    m_nLen = 0, m_bTooLong = false;
    if (nLen == 0 && !bFirst) return;
    if (m_nCount == m_nMax) {
      m_bOverflow = true;
      return;
    }
    m_pIds[m_nCount++] = bTooLong ? 0 : CharacterSetOfTerm(m_value, nLen);
  }

  V_UINT16* m_pIds;
  V_UINT32 m_nMax;
  V_UINT32 m_nCount = 0;
  V_UINT32 m_nValues = 0;
  char m_value[64];
  size_t m_nLen = 0;
  bool m_bTooLong = false;
  bool m_bStopped = false;
  bool m_bOverflow = false;
};

// Parses the element's value: *pbEmpty when it is missing, empty or all spaces.
V_UINT16 ParseElement(VDicomDS* pDS, pDICOMELEMENT p, V_UINT16* pIds, V_UINT32 nMax, V_UINT32* pnCount,
                      bool* pbEmpty) {
  *pbEmpty = true;
  if (!p || !p->nLength || p->nLength == kUndefinedLength) {
    pIds[0] = 0;
    *pnCount = 1;
    return DICOM_SUCCESS;
  }
  ListParser parser(pIds, nMax);
  char chunk[512];
  for (V_UINT32 nOffset = 0; nOffset < p->nLength;) {
    const V_UINT32 n = std::min<V_UINT32>(sizeof chunk, p->nLength - nOffset);
    if (!pDS->GetBinaryValue(p, chunk, nOffset, n)) break;
    for (V_UINT32 i = 0; i < n; ++i)
      if (chunk[i] != ' ' && chunk[i] != '\0') *pbEmpty = false;
    parser.Feed(chunk, n);
    nOffset += n;
  }
  return parser.Finish(pnCount);
}

pDICOMELEMENT FindSpecificCharacterSet(VDicomDS* pDS) {
  // Tree order: a top-level (0008,0005) comes before everything but the subtrees of the
  // few elements with smaller tags, so the index answers most data sets at once.
  pDICOMELEMENT pTop = pDS->FindFirstElement(nullptr, kSpecificCharacterSetTag, TRUE);
  if (pTop) {
    bool bNestedBefore = false;
    for (pDICOMELEMENT q = pDS->GetFirstElement(nullptr, TRUE, TRUE); q && q != pTop;
         q = pDS->GetNextElement(q, TRUE, TRUE))
      if (pDS->GetChildElement(q, TRUE)) bNestedBefore = true;
    if (!bNestedBefore) return pTop;
  }
  return pDS->FindFirstElement(nullptr, kSpecificCharacterSetTag, FALSE);
}

}  // namespace

// ---------------------------------------------------------------- table

const char* CharacterSetTerm(V_UINT16 nId) { return ValidId(nId) ? kCharsets[nId].pszTerm : ""; }

V_UINT16 CharacterSetOfTerm(const char* pszTerm, size_t nLength) {
  if (!pszTerm || !nLength) return 0;
  for (V_UINT16 i = 1; i < kCharsetCount; ++i)
    if (std::strlen(kCharsets[i].pszTerm) == nLength && std::memcmp(kCharsets[i].pszTerm, pszTerm, nLength) == 0)
      return i;
  return 0;
}

V_UINT16 ParseCharacterSetList(const char* pText, size_t nLength, V_UINT16* pIds, V_UINT32 nMax,
                               V_UINT32* pnCount) {
  ListParser parser(pIds, nMax);
  if (pText) parser.Feed(pText, nLength);
  return parser.Finish(pnCount);
}

V_UINT16 DecodeWithList(const V_UINT16* pIds, V_UINT32 nCount, const char* pText, size_t nLength,
                        std::u16string& out) {
  try {
    return DecodeValue(pIds, nCount, pText, nLength, true, out);
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

V_UINT16 DecodeWithListPlain(const V_UINT16* pIds, V_UINT32 nCount, const char* pText, size_t nLength,
                             std::u16string& out) {
  try {
    return DecodeValue(pIds, nCount, pText, nLength, false, out);
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

BOOL EncodeWithList(const V_UINT16* pIds, V_UINT32 nCount, BOOL bPersonName, const V_WCHAR* pText, size_t nUnits,
                    std::string& out) {
  out.clear();
  if (!pText && nUnits) return FALSE;
  try {
    const V_UINT16 nDefault = 0;
    if (!pIds || !nCount) pIds = &nDefault, nCount = 1;
    const bool bOk = nCount >= 2 ? EncodeIso2022(pIds, nCount, bPersonName, pText, nUnits, out)
                                 : EncodeSingle(pIds[0], pText, nUnits, out);
    if (!bOk) out.clear();
    return bOk ? TRUE : FALSE;
  } catch (const std::bad_alloc&) {
    out.clear();
    return FALSE;
  }
}

V_UINT16 CharacterSetOfSetterNumber(V_UINT16 nNumber) {
  if (nNumber >= 1 && nNumber <= 11) return nNumber;
  if (nNumber >= 12 && nNumber <= 14) return static_cast<V_UINT16>(nNumber + 14);
  return 0;
}

V_UINT16 CheckSetterCharacterSet(VDicomDS* pDS, V_UINT16 nSetId) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  if (nSetId == 0) return DICOM_SUCCESS;
  if (!ValidId(nSetId)) return DICOM_ERROR_CHARSET;
  try {
    pDICOMELEMENT p = FindSpecificCharacterSet(pDS);
    V_UINT16 ids[kCharsetCheckMax];
    V_UINT32 nCount = 0;
    bool bEmpty = true;
    ParseElement(pDS, p, ids, kCharsetCheckMax, &nCount, &bEmpty);
    const bool bReplace = nCount == 1 && (bEmpty || (nSetId == kCharsetUtf8 && ids[0] == 0));
    if (!bReplace) {
      for (V_UINT32 i = 0; i < nCount; ++i)
        if (ids[i] == nSetId) {
          // The caller may have changed (0008,0005) since the list was built: the
          // encoder must see what the check saw.
          V_UINT16 listed[kCharsetListMax];
          V_UINT32 nListed = pDS->GetCharacterSetList(listed);
          if (nListed != std::min(nCount, kCharsetListMax) ||
              std::memcmp(listed, ids, nListed * sizeof(V_UINT16)) != 0) {
            const V_UINT16 nRebuild = pDS->UpdateSpecificCharacterSet();
            if (nRebuild == DICOM_ERROR_MEMORY) return nRebuild;
          }
          return DICOM_SUCCESS;
        }
      return DICOM_ERROR_CHARSET;
    }
    if (p) pDS->DeleteElement(p);
    pDICOMELEMENT pNew = pDS->InsertElement(nullptr, FALSE, kSpecificCharacterSetTag, VRCode("CS"), FALSE, 0xFFFFFFFFu);
    if (!pNew) {
      pDS->UpdateSpecificCharacterSet();
      return DICOM_ERROR_MEMORY;
    }
    const char* pszTerm = CharacterSetTerm(nSetId);
    if (!pDS->SetBinaryValue(pNew, pszTerm, V_UINT32(std::strlen(pszTerm)))) {
      pDS->DeleteElement(pNew);
      pDS->UpdateSpecificCharacterSet();
      return DICOM_ERROR_MEMORY;
    }
    const V_UINT16 nRebuild = pDS->UpdateSpecificCharacterSet();
    return nRebuild == DICOM_ERROR_MEMORY ? nRebuild : V_UINT16(DICOM_SUCCESS);
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

BOOL EncodeStringValue(VDicomDS* pDS, V_UINT16, const V_WCHAR* pText, size_t nUnits, std::string& out,
                       V_UINT16 nVR) {
  out.clear();
  if (!pDS) return FALSE;
  V_UINT16 ids[kCharsetListMax];
  const V_UINT32 nCount = pDS->GetCharacterSetList(ids);
  const BOOL bPersonName = (nVR == 0 || nVR == VRCode("PN")) ? TRUE : FALSE;
  return EncodeWithList(ids, nCount, bPersonName, pText, nUnits, out);
}

V_UINT16 DecodeStringValue(VDicomDS* pDS, const char* pText, size_t nLength, std::u16string& out) {
  out.clear();
  if (!pDS) return DICOM_ERROR_PARAMETER;
  V_UINT16 ids[kCharsetListMax];
  const V_UINT32 nCount = pDS->GetCharacterSetList(ids);
  return DecodeWithList(ids, nCount, pText, nLength, out);
}

BOOL DecodeUnaffectedText(const char* pText, size_t nLength, std::u16string& out) {
  const V_UINT16 nDefault = 0;
  return DecodeWithList(&nDefault, 1, pText, nLength, out) == DICOM_SUCCESS ? TRUE : FALSE;
}

BOOL EncodeUnaffectedText(const V_WCHAR* pText, size_t nUnits, std::string& out) {
  const V_UINT16 nDefault = 0;
  return EncodeWithList(&nDefault, 1, FALSE, pText, nUnits, out);
}

}  // namespace vkd

// ---------------------------------------------------------------- the data set's list

V_UINT32 VDicomDS::GetCharacterSetList(V_UINT16* pIds) {
  std::lock_guard<std::recursive_mutex> guard(m_valueLock);
  if (!m_bCharacterSetsBuilt) UpdateSpecificCharacterSet();
  if (!m_pCharacterSets) {
    pIds[0] = 0;
    return 1;
  }
  const V_UINT32 nCount = m_pCharacterSets[0];
  std::memcpy(pIds, m_pCharacterSets + 1, nCount * sizeof(V_UINT16));
  return nCount;
}

V_UINT16 VDicomDS::UpdateSpecificCharacterSet() {
  std::lock_guard<std::recursive_mutex> guard(m_valueLock);
  try {
    V_UINT16 ids[vkd::kCharsetListMax];
    V_UINT32 nCount = 0;
    bool bEmpty = true;
    const V_UINT16 nResult =
        vkd::ParseElement(this, vkd::FindSpecificCharacterSet(this), ids, vkd::kCharsetListMax, &nCount, &bEmpty);
    if (nCount == 0) ids[0] = 0, nCount = 1;
    m_bCharacterSetsBuilt = TRUE;
    if (!m_pCharacterSets && nCount == 1 && ids[0] == 0) return nResult;  // (0) needs no block
    if (!m_pCharacterSets) {
      m_pCharacterSets = static_cast<V_UINT16*>(VK_ALLOC((vkd::kCharsetListMax + 1) * sizeof(V_UINT16)));
      if (!m_pCharacterSets) {
        m_bCharacterSetsBuilt = FALSE;
        return DICOM_ERROR_MEMORY;
      }
    }
    m_pCharacterSets[0] = V_UINT16(nCount);
    std::memcpy(m_pCharacterSets + 1, ids, nCount * sizeof(V_UINT16));
    return nResult;
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

V_UINT16 VDicomDS::RefreshCharacterSet() { return UpdateSpecificCharacterSet(); }

V_UINT16 VDicomDS::RefreshCharacterSetAfterCopy() { return RefreshCharacterSet(); }

void VDicomDS::FreeCharacterSets() {
  VK_FREE(m_pCharacterSets);
  m_pCharacterSets = nullptr;
  m_bCharacterSetsBuilt = FALSE;
}

BOOL VDicomDS::IsElementAffectedByCharacterSet(pDICOMELEMENT pElement) {
  if (!pElement || IsForeignElement(pElement)) return FALSE;
  switch (pElement->nVR) {
    case vkd::VRCode("SH"): case vkd::VRCode("LO"): case vkd::VRCode("ST"): case vkd::VRCode("LT"):
    case vkd::VRCode("PN"): case vkd::VRCode("UT"): case vkd::VRCode("UC"): return TRUE;
    default: return FALSE;
  }
}

namespace {
thread_local std::u16string t_out;  // the converted value, reused by the calling thread
}  // namespace

V_UINT32 VDicomDS::ConvertStringValue(const char* pszValue, V_UINT32 nLength, V_WCHAR* pBuffer,
                                      V_UINT32 nBufferChars) {
  try {
    vkd::DecodeStringValue(this, pszValue, pszValue ? nLength : 0, t_out);
    if (!pBuffer) return t_out.size() >= 0xFFFFFFFFu ? V_UINT32(0) : V_UINT32(t_out.size() + 1);
    if (nBufferChars == 0) return 0;
    size_t n = t_out.size() < nBufferChars - 1 ? t_out.size() : nBufferChars - 1;
    // Never leave half of a surrogate pair at the cut.
    if (n < t_out.size() && n > 0 && t_out[n - 1] >= 0xD800 && t_out[n - 1] <= 0xDBFF) --n;
    std::memcpy(pBuffer, t_out.data(), n * sizeof(V_WCHAR));
    std::memset(pBuffer + n, 0, (nBufferChars - n) * sizeof(V_WCHAR));
    return V_UINT32(n + 1);
  } catch (const std::bad_alloc&) {
    if (pBuffer && nBufferChars) pBuffer[0] = 0;
    return 0;
  }
}
