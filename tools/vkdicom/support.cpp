/*
 * Turns command-line text into tags, counts and file lists, loads files into data sets, and words
 * results for the terminal. A tag argument is tried as hexadecimal first and then as a keyword,
 * which is compared with what KeywordOf makes of each dictionary name. Loading runs a file system
 * check, the library's parser and a plausibility check in that order, and the first failure leaves
 * its reason in *pWhy. Progress remembers the width of the line it last drew, so that the next
 * Step or Clear can blank it.
 */
#include "support.hpp"

#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Callers check the length of s first, since the loop indexes up to at + n unguarded. More than 8
// digits would push the leading ones out of the 32 bits.
std::optional<V_UINT32> Hex(const std::string& s, size_t at, size_t n) {
  V_UINT32 v = 0;
  for (size_t i = at; i < at + n; ++i) {
    const int d = HexValue(s[i]);
    if (d < 0) return std::nullopt;
    v = (v << 4) | V_UINT32(d);
  }
  return v;
}

bool EndsWithRetiredMark(const V_WCHAR* pszName) {
  static constexpr std::u16string_view kMark = u" (Retired)";
  if (!pszName) return false;
  const std::u16string_view name(pszName);
  return name.size() >= kMark.size() && name.substr(name.size() - kMark.size()) == kMark;
}

}  // namespace

std::optional<V_UINT32> ParseTagText(const std::string& text) {
  if (text.size() == 8) return Hex(text, 0, 8);
  std::string body = text;
  // Stripping the parentheses leaves the 9 characters of the bare form, so "(0010,0020)" and
  // "0010,0020" share the checks below and both give 0x00100020.
  if (body.size() == 11 && body.front() == '(' && body.back() == ')') body = body.substr(1, 9);
  if (body.size() != 9 || body[4] != ',') return std::nullopt;
  auto g = Hex(body, 0, 4), e = Hex(body, 5, 4);
  if (!g || !e) return std::nullopt;
  return (*g << 16) | *e;
}

std::string TagText(V_UINT32 nTag) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "(%04X,%04X)", unsigned(nTag >> 16), unsigned(nTag & 0xFFFF));
  return buf;
}

std::string KeywordOf(const V_WCHAR* pszName) {
  std::string k;
  if (!pszName) return k;
  const V_WCHAR* p = pszName;
  // An identifier cannot start with a digit, so the leading 2 or 3 is spelled out. The character
  // after the D must be a space or the end, which leaves other names that begin with these
  // characters to the loop.
  if ((p[0] == u'2' || p[0] == u'3') && p[1] == u'D' && (p[2] == 0 || p[2] == u' ')) {
    k = p[0] == u'2' ? "twod" : "threed";
    p += 2;
  }
  const V_WCHAR* end = p;
  while (*end) ++end;
  for (; p < end; ++p) {
    const V_WCHAR c = *p;
    // Only an 's that ends a word is dropped; any other apostrophe is skipped alone and its
    // following letter kept. This step passes the apostrophe and the loop's own increment passes
    // the s.
    if (c == u'\'' && p + 1 < end && p[1] == u's' && (p + 2 == end || p[2] == u' ')) {
      ++p;
      continue;
    }
    if (c >= u'A' && c <= u'Z')
      k.push_back(char(c - u'A' + 'a'));
    else if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
      k.push_back(char(c));
  }
  return k;
}

pDICOMTAG FindKeyword(const std::string& keyword) {
  std::string want;
  for (char c : keyword) {
    // Keywords hold only ASCII letters and digits, so text with a space or punctuation is refused
    // before the table is walked.
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return nullptr;
    want.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  if (want.empty()) return nullptr;
  // Keywords name standard elements: private rows (odd groups) have none.
  auto standard = [](pDICOMTAG t) { return ((t->nTag >> 16) & 1) == 0; };
  for (pDICOMTAG t = V_DicomGetFirstTag(); t; t = V_DicomGetNextTag(t))
    if (standard(t) && KeywordOf(t->pszName) == want) return t;
  // The table marks retired rows with " (Retired)", which is no part of their keyword
  // unless the standard's name has it too (those matched above).
  const std::string marked = want + "retired";
  // A second walk, not a test inside the first, lets an exact match late in the table win over a
  // retired row that comes earlier.
  for (pDICOMTAG t = V_DicomGetFirstTag(); t; t = V_DicomGetNextTag(t))
    if (standard(t) && EndsWithRetiredMark(t->pszName) && KeywordOf(t->pszName) == marked) return t;
  return nullptr;
}

std::optional<V_UINT32> ParseTagOrKeyword(const std::string& text) {
  // The tag form wins: eight characters that are all hex digits are never looked up as a keyword.
  // "Modality" also has eight, but M is no hex digit, so it goes on to the dictionary.
  if (auto tag = ParseTagText(text)) return tag;
  if (pDICOMTAG t = FindKeyword(text)) return t->nTag;
  return std::nullopt;
}

std::string VRLetters(V_UINT16 nVR) {
  // The first letter sits in the high byte: 0x504E gives 'P' (0x50) and 'N' (0x4E), so "PN".
  const char a = char(nVR >> 8), b = char(nVR & 0xFF);
  if (a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z') return std::string{a, b};
  return "??";
}

std::string ErrorText(V_INT32 nCode) {
  // The range test comes before the cast because 16 bits would wrap: 65536 would be looked up as
  // code 0. Codes outside the range are printed as plain numbers.
  const char* name = nCode >= 0 && nCode <= 0xFFFF ? V_DicomGetErrorNameA(V_UINT16(nCode)) : nullptr;
  const char* text = nCode >= 0 && nCode <= 0xFFFF ? V_DicomGetErrorTextA(V_UINT16(nCode)) : nullptr;
  if (!name) return "error " + std::to_string(nCode);
  std::string s = name;
  if (text && *text) s += std::string(" (") + text + ")";
  return s;
}

std::optional<unsigned long> ParseCount(const std::string& text) {
  unsigned long v = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v);
  // Comparing r.ptr with the end rejects trailing characters, as in "12x", where parsing stops at
  // the x. A value too large for unsigned long sets r.ec.
  if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

bool CheckReadable(const std::string& path, std::string* pWhy) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    *pWhy = "not found";
    return false;
  }
  if (std::filesystem::is_directory(status)) {
    *pWhy = "is a folder";
    return false;
  }
  if (access(path.c_str(), R_OK) != 0) {
    *pWhy = "not readable";
    return false;
  }
  return true;
}

bool LooksLikeDicom(VDicomDS* ds, const std::string& path, std::string* pWhy) {
  // Without a file meta header any bytes parse as some element: the first one must fit
  // in the file and be a dictionary tag or carry a VR of the table.
  V_UINT16 flags = 0;
  V_DicomGetInfoDS(ds, nullptr, &flags);
  if (!(flags & DS_METAHEADER_ABSENT)) return true;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  pDICOMELEMENT first = V_DicomGetFirstElement(ds, nullptr, TRUE, TRUE);
  // A length of 0xFFFFFFFF is DICOM's mark for undefined length, not a byte count, so it is exempt
  // from the comparison with the file size.
  const bool fits = !ec && first && (first->nLength == 0xFFFFFFFFu || first->nLength <= size);
  if (fits && (V_DicomFindTag(first->nTag) || V_DicomFindVR(first->nVR))) return true;
  *pWhy = "not readable as DICOM: no file meta header, and no data set element at the start";
  return false;
}

bool LoadFile(VDicomDS* ds, const std::string& path, V_UINT16 nFlags, std::string* pWhy) {
  // Checking the path first gives a missing file or a folder its own plain message instead of a
  // library error code.
  if (!CheckReadable(path, pWhy)) return false;
  if (!ds) {
    *pWhy = "out of memory";
    return false;
  }
  const V_UINT16 rc = V_DicomLoadDS(ds, FromUtf8(path).c_str(), nFlags);
  if (rc != DICOM_SUCCESS) {
    *pWhy = "not readable as DICOM: " + ErrorText(rc);
    return false;
  }
  return LooksLikeDicom(ds, path, pWhy);
}

// The order of the names is kept and sorting applies within each folder only. Duplicates stay, so
// a file named both directly and through its folder is listed twice.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& names, std::vector<std::string>* pMissing) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::error_code ec;
    if (fs::is_directory(name, ec)) {
      std::vector<std::string> found;
      fs::recursive_directory_iterator it(name, fs::directory_options::skip_permission_denied, ec), end;
      for (; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) found.push_back(it->path().string());
      // A walk that stops on an error reports the folder here, yet the files found up to then are
      // still returned.
      if (ec) pMissing->push_back(name);
      std::sort(found.begin(), found.end());
      out.insert(out.end(), found.begin(), found.end());
    } else {
      // Files that are missing or unreadable are reported by the load that follows.
      out.push_back(name);
    }
  }
  return out;
}

// A single file gets no progress line, even on a terminal.
Progress::Progress(size_t nTotal) : m_total(nTotal), m_on(nTotal > 1 && isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { Clear(); }

void Progress::Clear() {
  // A zero width means nothing is on screen, so repeated calls, including the one from the
  // destructor, write nothing.
  if (!m_on || !m_width) return;
  std::fprintf(stderr, "\r%*s\r", int(m_width), "");
  std::fflush(stderr);
  m_width = 0;
}

void Progress::Step(const std::string& name) {
  ++m_done;
  if (!m_on) return;
  std::string line = "[" + std::to_string(m_done) + "/" + std::to_string(m_total) + "] " + name;
  if (line.size() > 78) line = line.substr(0, 75) + "...";
  // Spaces cover what a longer previous line would leave behind: after 40 characters, a line of 30
  // gets 10. The text is then written again so that the cursor ends right after it.
  const size_t pad = m_width > line.size() ? m_width - line.size() : 0;
  std::fprintf(stderr, "\r%s%*s", line.c_str(), int(pad), "");
  if (pad) std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  m_width = line.size();
}
