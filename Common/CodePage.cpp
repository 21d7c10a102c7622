// Code-page conversion over glibc iconv. Descriptors are costly to open, so each thread
// keeps the few it used last; a descriptor is never shared between threads.
#define VK_SOURCE VK_SOURCE_NAME(Utils)
#include "Utils.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <strings.h>

#ifndef VK_FALLBACK_CODEPAGE
#define VK_FALLBACK_CODEPAGE "WINDOWS-1252"
#endif

namespace vkd {

namespace {

const char* HostUtf16() { return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE"; }

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

class DescriptorCache {
public:
  ~DescriptorCache() { Clear(); }

  // A descriptor in its initial shift state, or kNoDescriptor when iconv has none.
  iconv_t Get(const char* pszFrom, const char* pszTo) {
    for (size_t i = 0; i < m_nUsed; ++i) {
      Entry& e = m_entries[i];
      if (e.from == pszFrom && e.to == pszTo) {
        iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
        if (i != 0) std::swap(m_entries[i], m_entries[0]);  // keep the hot one first
        return m_entries[0].cd;
      }
    }
    iconv_t cd = iconv_open(pszTo, pszFrom);
    if (cd == kNoDescriptor) return cd;
    Entry e;
    try {
      e.from = pszFrom;
      e.to = pszTo;
    } catch (const std::bad_alloc&) {
      iconv_close(cd);
      throw;
    }
    e.cd = cd;
    if (m_nUsed == kSize) {
      iconv_close(m_entries[kSize - 1].cd);
      --m_nUsed;
    }
    for (size_t i = m_nUsed; i > 0; --i) m_entries[i] = std::move(m_entries[i - 1]);
    m_entries[0] = std::move(e);
    ++m_nUsed;
    return cd;
  }

  void Clear() {
    for (size_t i = 0; i < m_nUsed; ++i) iconv_close(m_entries[i].cd);
    m_nUsed = 0;
  }

private:
  struct Entry {
    std::string from, to;
    iconv_t cd = kNoDescriptor;
  };
  static constexpr size_t kSize = 8;
  Entry m_entries[kSize];
  size_t m_nUsed = 0;
};

thread_local DescriptorCache t_cache;

CodePageResult Fail(CodePageStatus status, size_t nOffset = 0) {
  CodePageResult r;
  r.status = status;
  r.nErrorOffset = nOffset;
  return r;
}

CodePageResult ConvertRaw(const char* pszFrom, const char* pszTo, const void* pIn, size_t nIn,
                          std::string& out) {
  out.clear();
  iconv_t cd = t_cache.Get(CanonicalCodePage(pszFrom), CanonicalCodePage(pszTo));
  if (cd == kNoDescriptor) return Fail(CodePageStatus::Unsupported);

  // Most conversions stay within twice the input; the loop grows the buffer otherwise.
  out.resize(nIn < 16 ? 32 : (nIn > out.max_size() / 2 ? nIn : nIn * 2));
  char* pSrc = const_cast<char*>(static_cast<const char*>(pIn));
  size_t nSrcLeft = nIn;
  size_t nDone = 0;
  for (;;) {
    char* pDst = out.data() + nDone;
    size_t nDstLeft = out.size() - nDone;
    // Input first, then one call without input that writes the final shift sequence.
    const bool bFlush = nSrcLeft == 0;
    const size_t r = bFlush ? iconv(cd, nullptr, nullptr, &pDst, &nDstLeft)
                            : iconv(cd, &pSrc, &nSrcLeft, &pDst, &nDstLeft);
    const int nErr = errno;
    nDone = out.size() - nDstLeft;
    if (r != size_t(-1)) {
      if (bFlush) break;
      continue;
    }
    if (nErr == E2BIG) {
      if (out.size() > out.max_size() / 2) throw std::bad_alloc();
      out.resize(out.size() * 2);
      continue;
    }
    const size_t nOffset = nIn - nSrcLeft;
    out.clear();
    if (nErr == EILSEQ) return Fail(CodePageStatus::Invalid, nOffset);
    if (nErr == EINVAL) return Fail(CodePageStatus::Incomplete, nOffset);
    return Fail(CodePageStatus::Invalid, nOffset);
  }
  out.resize(nDone);
  return CodePageResult{};
}

}  // namespace

const char* FallbackCodePage() { return VK_FALLBACK_CODEPAGE; }

const char* CanonicalCodePage(const char* pszName) {
  if (!pszName) return "";
  // iconv's SHIFT_JIS lacks the vendor rows that DICOM files written on the usual
  // platforms carry; CP932 is the superset they mean.
  static const char* const kShiftJis[] = {"SHIFT_JIS", "SHIFT-JIS", "SJIS", "MS_KANJI", "CSSHIFTJIS"};
  for (const char* p : kShiftJis)
    if (strcasecmp(pszName, p) == 0) return "CP932";
  // Plain UTF-16 would expect or write a byte-order mark.
  if (strcasecmp(pszName, "UTF-16") == 0 || strcasecmp(pszName, "UTF16") == 0) return "UTF-16LE";
  return pszName;
}

CodePageResult ConvertCodePage(const char* pszFrom, const char* pszTo, const void* pIn, size_t nIn,
                               std::string& out) {
  try {
    if (!pszFrom || !pszTo || (!pIn && nIn)) {
      out.clear();
      return Fail(CodePageStatus::Unsupported);
    }
    return ConvertRaw(pszFrom, pszTo, nIn ? pIn : "", nIn, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    return Fail(CodePageStatus::NoMemory);
  }
}

CodePageResult CodePageToUtf16(const char* pszFrom, const void* pIn, size_t nIn, std::u16string& out) {
  try {
    out.clear();
    std::string bytes;
    CodePageResult r = ConvertCodePage(pszFrom, HostUtf16(), pIn, nIn, bytes);
    if (!r.ok()) return r;
    out.resize(bytes.size() / sizeof(V_WCHAR));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(V_WCHAR));
    return r;
  } catch (const std::bad_alloc&) {
    out.clear();
    return Fail(CodePageStatus::NoMemory);
  }
}

CodePageResult Utf16ToCodePage(const char* pszTo, const V_WCHAR* pIn, size_t nUnits, std::string& out) {
  if (nUnits > SIZE_MAX / sizeof(V_WCHAR)) {
    out.clear();
    return Fail(CodePageStatus::NoMemory);
  }
  CodePageResult r = ConvertCodePage(HostUtf16(), pszTo, pIn, nUnits * sizeof(V_WCHAR), out);
  // Offsets count UTF-16 units for this direction.
  r.nErrorOffset /= sizeof(V_WCHAR);
  return r;
}

void ReleaseCodePageCache() { t_cache.Clear(); }

}  // namespace vkd
