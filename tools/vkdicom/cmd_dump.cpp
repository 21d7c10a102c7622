// vkdicom dump: the element tree of files as text or in the DICOM JSON model, through the
// C interface.
#include "commands.hpp"
#include "support.hpp"
#include "text.hpp"

#include <VKDicom/VKDicom.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage: vkdicom dump [--json] [--max-value N] [--tag TAG]... FILE|FOLDER...\n"
    "Prints the element tree of each file: tag, VR, length, name and the value text, items\n"
    "and the elements of sequences indented. A folder stands for every file below it.\n"
    "  --json         the DICOM JSON model instead (file meta elements left out); several\n"
    "                 files give an array with one object per file read\n"
    "  --max-value N  cut value text after N characters (default 64; 0: whole values);\n"
    "                 JSON always holds whole values\n"
    "  --tag TAG      only elements with this tag, with what they contain and the\n"
    "                 sequences and items above them; TAG is gggg,eeee or (gggg,eeee);\n"
    "                 may be given several times\n"
    "A progress line is shown on a terminal when several files are read.\n"
    "Exit codes: 0 every file dumped, 1 no file could be read (not found, not readable or\n"
    "not DICOM), 2 usage error, 4 some files dumped and some not.\n";

// Tag FFFE,E000 of an item, with the group in the high 16 bits as in nTag.
constexpr V_UINT32 kItem = 0xFFFEE000u;
// Length value of an element whose extent is not given in its header. It must be tested before
// nLength is used as a size. Strings also compares a value count with it.
constexpr V_UINT32 kUndefined = 0xFFFFFFFFu;
// Binary values above this size are shown from their first bytes only.
constexpr V_UINT32 kLargeValue = 65536;

// Packs two letters as nVR holds them, first letter in the high byte: "SQ" gives 0x5351. Being
// constexpr, it can be compared with nVR at no run-time cost.
constexpr V_UINT16 VR(const char* s) { return V_UINT16((unsigned char)s[0] << 8 | (unsigned char)s[1]); }

// An empty tag list means no filter, and a maxValue of 0 means no cut.
struct Options {
  bool json = false;
  unsigned long maxValue = 64;
  std::vector<V_UINT32> tags;
};

// Walks one loaded data set and appends its text or JSON form to a string owned by the caller.
// Both forms recurse from an element to its children and share the tag filter in Shown. The data
// set, the options and the output string are only referred to, so they must outlive the object.
class Dumper {
public:
  Dumper(VDicomDS* ds, const Options& o, std::string& out) : m_ds(ds), m_opt(o), m_out(out) {}

  void Text() {
    for (pDICOMELEMENT e = V_DicomGetFirstElement(m_ds, nullptr, TRUE, TRUE); e; e = Next(e)) TextElement(e, 0, false);
  }

  void Json(int indent) {
    m_out += '{';
    bool first = true;
    // Whether a comma is due is tracked through "first", which JsonElement clears only when it
    // really writes something. Elements dropped by the filter therefore leave no stray comma.
    for (pDICOMELEMENT e = V_DicomGetFirstElement(m_ds, nullptr, TRUE, TRUE); e; e = Next(e)) {
      if ((e->nTag >> 16) == 0x0002) continue;
      JsonElement(e, indent + 1, false, first);
    }
    // The closing brace gets its own line only if a member was written; otherwise the object stays
    // "{}".
    if (!first) m_out += '\n' + std::string(size_t(indent) * 2, ' ');
    m_out += '}';
  }

private:
  // The recursion relies on this staying among the siblings of e; going deeper is left to Child.
  pDICOMELEMENT Next(pDICOMELEMENT e) { return V_DicomGetNextElement(m_ds, e, TRUE, TRUE); }
  pDICOMELEMENT Child(pDICOMELEMENT e) { return V_DicomGetChildElement(m_ds, e, TRUE); }

  bool Matches(pDICOMELEMENT e) const {
    for (V_UINT32 t : m_opt.tags)
      if (t == e->nTag) return true;
    return false;
  }
  // Something below e matches the filter.
  bool Holds(pDICOMELEMENT e) {
    // Searches depth first and stops at the first match. With the filter in use, each level of the
    // dump may search its subtree again.
    for (pDICOMELEMENT c = Child(e); c; c = Next(c))
      if (Matches(c) || Holds(c)) return true;
    return false;
  }
  // Shown at all; *pAll: with everything below it.
  bool Shown(pDICOMELEMENT e, bool under, bool* pAll) {
    *pAll = under || m_opt.tags.empty() || Matches(e);
    // An element kept only because of something below it returns true with *pAll false, so its
    // other children still have to pass the filter themselves. A match sets *pAll, which callers
    // hand down as "under" to show the whole subtree.
    return *pAll || Holds(e);
  }

  static std::string Name(V_UINT32 nTag) {
    // The order of the tests matters: element number 0 is a group length in odd groups too, so it
    // is settled before the private check. 0x00090010 gives "Private Creator" and 0x00091001
    // "Private Tag".
    if (nTag == kItem) return "Item";
    if ((nTag & 0xFFFF) == 0) return "Group Length";
    const V_UINT16 group = V_UINT16(nTag >> 16), element = V_UINT16(nTag & 0xFFFF);
    if (group & 1) {
      if (element >= 0x0010 && element <= 0x00FF) return "Private Creator";
      return "Private Tag";
    }
    if (pDICOMTAG t = V_DicomFindTag(nTag)) return ToUtf8(t->pszName);
    return "Unknown Tag";
  }

  // The value text of e, cut after the option's number of characters ("..." then).
  std::string Value(pDICOMELEMENT e, bool* pNone) {
    *pNone = false;
    const unsigned long max = m_opt.maxValue;
    std::string s;
    bool cut = false;
    // Only these three VRs take the short cut, and only when a cut is wanted; with maxValue 0 the
    // full conversion below runs.
    if (max && e->nLength > kLargeValue && (e->nVR == VR("OB") || e->nVR == VR("UN") || e->nVR == VR("OW"))) {
      // The first bytes in the form the value text gives them, without reading the rest.
      const bool words = e->nVR == VR("OW");
      // Enough bytes to pass the limit in either form. A word takes two bytes and gives at least
      // two characters with its separator: for 64 characters, 132 bytes hold 66 words, or at least
      // 131 characters.
      std::vector<V_UINT8> head(size_t(max) * 2 + 4);
      if (!V_DicomGetBinaryValue(m_ds, e, head.data(), V_UINT32(head.size()))) {
        *pNone = true;
        return s;
      }
      // Stops once the text is longer than max, so the common cut below has something to remove.
      // For words the extra 1 in the bound keeps head[i + 1] inside the buffer.
      for (size_t i = 0; i + (words ? 1 : 0) < head.size() && s.size() <= max; i += words ? 2 : 1) {
        if (i) s += '\\';
        char buf[8];
        if (words) std::snprintf(buf, sizeof buf, "%u", unsigned(head[i] | head[i + 1] << 8));
        else std::snprintf(buf, sizeof buf, "%02X", unsigned(head[i]));
        s += buf;
      }
      cut = true;
    } else {
      // Called twice: without a buffer it gives the size needed, then it fills a buffer of that
      // size. A result of 0 from either call is reported as "no value", which differs from an
      // empty text.
      const V_UINT32 need = V_DicomGetConvertValue(m_ds, e, nullptr, 0);
      if (need == 0) {
        *pNone = true;
        V_DicomFreeValue(m_ds, e);
        return s;
      }
      std::vector<V_WCHAR> buf(need);
      if (V_DicomGetConvertValue(m_ds, e, buf.data(), need) == 0) {
        *pNone = true;
        V_DicomFreeValue(m_ds, e);
        return s;
      }
      s = ToUtf8(buf.data());
    }
    // The element's parsed caches are not needed again: keep memory flat over big files.
    V_DicomFreeValue(m_ds, e);
    if (max) {
      // Cut at a character boundary.
      size_t chars = 0, i = 0;
      for (; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == max) break;
      // The loop counts only bytes that start a UTF-8 character and stops at the start of
      // character number max + 1. With max 2, "abc" stops at index 2 and keeps "ab"; a text of
      // exactly max characters runs to the end and is not cut.
      if (i < s.size()) {
        s.resize(i);
        cut = true;
      }
    }
    // Line breaks and other control characters would split the one-line-per-element layout. Bytes
    // of multi-byte UTF-8 characters are 0x80 or above and stay untouched.
    for (char& c : s)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (cut) s += "...";
    return s;
  }

  // Writes the line of e, then its children one level deeper. "under" tells that an ancestor
  // matched the filter, so e is shown without a test of its own.
  void TextElement(pDICOMELEMENT e, int level, bool under) {
    bool all = false;
    if (!Shown(e, under, &all)) return;
    std::string line(size_t(level) * 2, ' ');
    line += TagText(e->nTag);
    const bool nested = Child(e) != nullptr || e->nLength == kUndefined;
    if (e->nTag == kItem) {
      // Numbers items from 1 by counting the siblings before them. Siblings hidden by the filter
      // count too, so the number shows the position in the data set.
      int index = 1;
      for (pDICOMELEMENT p = V_DicomGetPrevElement(m_ds, e, TRUE, TRUE); p; p = V_DicomGetPrevElement(m_ds, p, TRUE, TRUE))
        ++index;
      line += " item " + std::to_string(index);
      if (!nested) line += "  " + std::to_string(e->nLength) + " bytes";
    } else {
      char head[64];
      // The dash fills the same eight columns as a number, which keeps the names aligned.
      if (e->nLength == kUndefined) std::snprintf(head, sizeof head, " %s %8s  ", VRLetters(e->nVR).c_str(), "-");
      else std::snprintf(head, sizeof head, " %s %8u  ", VRLetters(e->nVR).c_str(), unsigned(e->nLength));
      line += head;
      line += Name(e->nTag);
      // Value must not be asked for an undefined length, as that is no byte count; the number of
      // children is shown instead.
      if (e->nLength != kUndefined) {
        bool none = false;
        std::string v = Value(e, &none);
        if (!none) line += "  [" + v + "]";
      } else {
        int items = 0;
        for (pDICOMELEMENT c = Child(e); c; c = Next(c)) ++items;
        // Encapsulated pixel data hold fragments, not items of a data set.
        const char* what = e->nVR == VR("SQ") ? (items == 1 ? " item)" : " items)") : (items == 1 ? " fragment)" : " fragments)");
        line += "  (" + std::to_string(items) + what;
      }
    }
    m_out += line;
    m_out += '\n';
    for (pDICOMELEMENT c = Child(e); c; c = Next(c)) TextElement(c, level + 1, all);
  }

  // ---------------------------------------------------------------- JSON

  void Quote(const std::string& s) {
    m_out += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"': m_out += "\\\""; break;
        case '\\': m_out += "\\\\"; break;
        case '\n': m_out += "\\n"; break;
        case '\r': m_out += "\\r"; break;
        case '\t': m_out += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
            m_out += buf;
          } else {
            m_out += char(c);
          }
      }
    }
    m_out += '"';
  }

  void Base64(const std::vector<V_UINT8>& b) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    m_out += '"';
    size_t i = 0;
    // Three bytes form 24 bits, written as four digits of 6 bits: 4D 61 6E gives "TWFu".
    for (; i + 3 <= b.size(); i += 3) {
      const V_UINT32 v = V_UINT32(b[i]) << 16 | V_UINT32(b[i + 1]) << 8 | b[i + 2];
      m_out += kDigits[v >> 18];
      m_out += kDigits[(v >> 12) & 63];
      m_out += kDigits[(v >> 6) & 63];
      m_out += kDigits[v & 63];
    }
    // One or two bytes left over are filled up with zero bits and padded with "=" to four
    // characters: a single 4D gives "TQ==".
    if (b.size() - i == 1) {
      const V_UINT32 v = V_UINT32(b[i]) << 16;
      m_out += kDigits[v >> 18];
      m_out += kDigits[(v >> 12) & 63];
      m_out += "==";
    } else if (b.size() - i == 2) {
      const V_UINT32 v = V_UINT32(b[i]) << 16 | V_UINT32(b[i + 1]) << 8;
      m_out += kDigits[v >> 18];
      m_out += kDigits[(v >> 12) & 63];
      m_out += kDigits[(v >> 6) & 63];
      m_out += '=';
    }
    m_out += '"';
  }

  void Number(double v) {
    // JSON has no number form for NaN or the infinities, so they are written as strings.
    if (!std::isfinite(v)) {
      Quote(std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity");
      return;
    }
    char buf[64];
    // to_chars gives the shortest text that reads back as the same double, with no influence of
    // the locale. It adds no terminating NUL, hence the append up to r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    m_out.append(buf, r.ptr);
  }
  template <class T>
  void Integer(T v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    m_out.append(buf, r.ptr);
  }

  std::vector<V_UINT8> Bytes(pDICOMELEMENT e) {
    // Allocates the full stated length, so JsonElement deals with undefined lengths before it gets
    // here. A failed read gives an empty vector, the same as an empty value.
    std::vector<V_UINT8> b(e->nLength);
    if (e->nLength && !V_DicomGetBinaryValue(m_ds, e, b.data(), e->nLength)) b.clear();
    return b;
  }

  // The stored text split at backslashes, each value without surrounding spaces and NULs.
  static std::vector<std::string> SplitText(const std::vector<V_UINT8>& b) {
    // Starts with one value, so empty input gives one empty string rather than none; AllEmpty then
    // keeps the "Value" member out.
    std::vector<std::string> values(1);
    for (V_UINT8 c : b) {
      if (c == '\\') values.emplace_back();
      else values.back() += char(c);
    }
    for (std::string& v : values) {
      // [a, z) shrinks from both ends. A value of nothing but padding ends with a == z and becomes
      // empty.
      size_t a = 0, z = v.size();
      while (a < z && (v[a] == ' ' || v[a] == '\0')) ++a;
      while (z > a && (v[z - 1] == ' ' || v[z - 1] == '\0')) --z;
      v = v.substr(a, z - a);
    }
    return values;
  }

  // The string values through the typed getter (character sets applied).
  std::vector<std::string> Strings(pDICOMELEMENT e) {
    std::vector<std::string> values;
    const V_UINT32 n = V_DicomGetCountValue(m_ds, e);
    // A count equal to kUndefined is treated as no values.
    for (V_UINT32 i = 0; i < n && n != kUndefined; ++i) {
      const V_WCHAR* w = V_DicomGetStringValue(m_ds, e, i, 1);
      // A null pointer becomes an empty string, so later values keep their positions.
      std::string v = w ? ToUtf8(w) : std::string();
      // Trailing spaces are padding for every string VR; leading ones count in texts.
      while (!v.empty() && v.back() == ' ') v.pop_back();
      values.push_back(std::move(v));
    }
    // Comes after the loop because the values have been converted into strings of their own by
    // then.
    V_DicomFreeValue(m_ds, e);
    return values;
  }

  // Also true for an empty list. Callers use it to leave out "Value" altogether when there would
  // be nothing in it but nulls.
  static bool AllEmpty(const std::vector<std::string>& v) {
    for (const std::string& s : v)
      if (!s.empty()) return false;
    return true;
  }

  void StringValues(const std::vector<std::string>& values, bool pn) {
    m_out += ", \"Value\": [";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) m_out += ", ";
      // An empty value among others is written as null, so the remaining ones keep their place in
      // the array.
      if (values[i].empty()) {
        m_out += "null";
      } else if (pn) {
        static constexpr const char* kGroups[] = {"Alphabetic", "Ideographic", "Phonetic"};
        std::vector<std::string> groups(1);
        // Only the first two "=" separate groups; a further one stays in the third group. Empty
        // groups are skipped below: "A^B==C" gives Alphabetic "A^B" and Phonetic "C".
        for (char c : values[i]) {
          if (c == '=' && groups.size() < 3) groups.emplace_back();
          else groups.back() += c;
        }
        m_out += '{';
        bool first = true;
        for (size_t g = 0; g < groups.size(); ++g) {
          if (groups[g].empty()) continue;
          if (!first) m_out += ", ";
          first = false;
          Quote(kGroups[g]);
          m_out += ": ";
          Quote(groups[g]);
        }
        m_out += '}';
      } else {
        Quote(values[i]);
      }
    }
    m_out += ']';
  }

  // Numbers kept as decimal text (IS, DS): a number when the text is one, else the text.
  void DecimalValues(const std::vector<std::string>& values, bool integer) {
    m_out += ", \"Value\": [";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) m_out += ", ";
      std::string t = values[i];
      // from_chars does not accept a leading plus sign, though the stored text may have one.
      if (!t.empty() && t[0] == '+') t.erase(0, 1);
      const char* end = t.data() + t.size();
      long long n = 0;
      double d = 0;
      if (t.empty()) {
        m_out += "null";
      } else if (auto r = std::from_chars(t.data(), end, n); integer && r.ec == std::errc() && r.ptr == end) {
        Integer(n);
      } else if (auto q = std::from_chars(t.data(), end, d); q.ec == std::errc() && q.ptr == end) {
        Number(d);
      } else {
        Quote(values[i]);
      }
    }
    m_out += ']';
  }

  template <class T>
  static T Read(const V_UINT8* p) {
    T v;
    // memcpy rather than a pointer cast, because p need not be aligned for T.
    std::memcpy(&v, p, sizeof v);  // the interface gives little-endian bytes, as the host
    return v;
  }

  template <class T>
  void BinaryNumbers(const std::vector<V_UINT8>& b) {
    m_out += ", \"Value\": [";
    // Bytes at the end that do not fill a whole T are ignored: 7 bytes read as 16-bit numbers give
    // 3 values.
    for (size_t i = 0; i + sizeof(T) <= b.size(); i += sizeof(T)) {
      if (i) m_out += ", ";
      const T v = Read<T>(&b[i]);
      // A float is widened first, so the text is that of the double: 0.1f is written as
      // 0.10000000149011612.
      if constexpr (std::is_floating_point_v<T>) Number(double(v));
      else Integer(v);
    }
    m_out += ']';
  }

  // The encapsulated value as stored: each item header and its bytes.
  std::vector<V_UINT8> Fragments(pDICOMELEMENT e) {
    std::vector<V_UINT8> b;
    for (pDICOMELEMENT c = Child(e); c; c = Next(c)) {
      // The item tag as little-endian group FFFE and element E000, then the length with its low
      // byte first: 258 gives 02 01 00 00.
      const V_UINT8 head[8] = {0xFE, 0xFF, 0x00, 0xE0, V_UINT8(c->nLength), V_UINT8(c->nLength >> 8),
                               V_UINT8(c->nLength >> 16), V_UINT8(c->nLength >> 24)};
      b.insert(b.end(), head, head + 8);
      const std::vector<V_UINT8> part = Bytes(c);
      b.insert(b.end(), part.begin(), part.end());
    }
    return b;
  }

  // Appends one member, key and object, for e. "first" belongs to the enclosing object and is
  // shared by all its members.
  void JsonElement(pDICOMELEMENT e, int indent, bool under, bool& first) {
    bool all = false;
    if (!Shown(e, under, &all)) return;
    if (!first) m_out += ',';
    first = false;
    const std::string pad(size_t(indent) * 2, ' ');
    char key[16];
    std::snprintf(key, sizeof key, "%08X", unsigned(e->nTag));
    V_UINT16 vr = e->nVR;
    // A VR without printable letters is written as UN; as vr itself changes, the value then goes
    // to the InlineBinary branch at the end.
    if (VRLetters(vr) == "??") vr = VR("UN");
    m_out += '\n' + pad + '"' + key + "\": {\"vr\": \"" + VRLetters(vr) + '"';
    if (vr == VR("SQ")) {
      m_out += ", \"Value\": [";
      bool firstItem = true;
      // Items have no key in JSON and become plain objects of the array, so they are filtered here
      // and do not pass through JsonElement themselves.
      for (pDICOMELEMENT item = Child(e); item; item = Next(item)) {
        bool itemAll = false;
        if (!Shown(item, all, &itemAll)) continue;
        if (!firstItem) m_out += ',';
        firstItem = false;
        m_out += '\n' + pad + "  {";
        bool firstChild = true;
        // Two levels deeper: one for the item's braces, one for its members.
        for (pDICOMELEMENT c = Child(item); c; c = Next(c)) JsonElement(c, indent + 2, itemAll, firstChild);
        if (!firstChild) m_out += '\n' + pad + "  ";
        m_out += '}';
      }
      if (!firstItem) m_out += '\n' + pad;
      m_out += "]}";
      return;
    }
    // Sequences have returned above, so children here are fragments. This must come before the
    // typed branches, which take nLength as a byte count.
    if (e->nLength == kUndefined || Child(e)) {
      const std::vector<V_UINT8> b = Fragments(e);
      if (!b.empty()) {
        m_out += ", \"InlineBinary\": ";
        Base64(b);
      }
      m_out += '}';
      return;
    }
    // An empty element keeps only its "vr" member.
    if (e->nLength == 0) {
      m_out += '}';
      return;
    }
    const std::string letters = VRLetters(vr);
    if (letters == "AE" || letters == "CS" || letters == "LO" || letters == "LT" || letters == "SH" ||
        letters == "ST" || letters == "UI" || letters == "UT" || letters == "UC" || letters == "UR" ||
        letters == "PN") {
      const std::vector<std::string> values = Strings(e);
      if (!AllEmpty(values)) StringValues(values, letters == "PN");
    } else if (letters == "DA" || letters == "DT" || letters == "TM" || letters == "AS") {
      // These VRs and the decimal ones below are split from the raw bytes; the text VRs above go
      // through Strings for their character sets.
      const std::vector<std::string> values = SplitText(Bytes(e));
      if (!AllEmpty(values)) StringValues(values, false);
    } else if (letters == "IS" || letters == "DS") {
      const std::vector<std::string> values = SplitText(Bytes(e));
      if (!AllEmpty(values)) DecimalValues(values, letters == "IS");
    } else if (letters == "US") {
      BinaryNumbers<V_UINT16>(Bytes(e));
    } else if (letters == "SS") {
      BinaryNumbers<V_INT16>(Bytes(e));
    } else if (letters == "UL") {
      BinaryNumbers<V_UINT32>(Bytes(e));
    } else if (letters == "SL") {
      BinaryNumbers<V_INT32>(Bytes(e));
    } else if (letters == "UV") {
      BinaryNumbers<V_UINT64>(Bytes(e));
    } else if (letters == "SV") {
      BinaryNumbers<V_INT64>(Bytes(e));
    } else if (letters == "FL") {
      BinaryNumbers<float>(Bytes(e));
    } else if (letters == "FD") {
      BinaryNumbers<double>(Bytes(e));
    } else if (letters == "AT") {
      const std::vector<V_UINT8> b = Bytes(e);
      m_out += ", \"Value\": [";
      for (size_t i = 0; i + 4 <= b.size(); i += 4) {
        if (i) m_out += ", ";
        char buf[16];
        // A tag is stored as two 16-bit numbers, group first. 10 00 20 00 gives "00100020"; read
        // as one 32-bit number the halves would be swapped.
        std::snprintf(buf, sizeof buf, "%04X%04X", unsigned(Read<V_UINT16>(&b[i])), unsigned(Read<V_UINT16>(&b[i + 2])));
        Quote(buf);
      }
      m_out += ']';
    } else {
      const std::vector<V_UINT8> b = Bytes(e);
      if (!b.empty()) {
        m_out += ", \"InlineBinary\": ";
        Base64(b);
      }
    }
    m_out += '}';
  }

  VDicomDS* m_ds;
  const Options& m_opt;
  std::string& m_out;
};

}  // namespace

int CmdDump(int argc, char** argv) {
  Options opt;
  std::vector<std::string> names;
  bool endOfOptions = false;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" and an empty argument count as names, as does everything after "--".
    if (endOfOptions || a.empty() || a[0] != '-' || a == "-") {
      names.push_back(a);
    } else if (IsHelp(argv[i])) {
      std::printf("%s", kUsage);
      return kExitOk;
    } else if (a == "--") {
      endOfOptions = true;
    } else if (a == "--json") {
      opt.json = true;
    } else if (a == "--max-value" || a == "--tag") {
      if (i + 1 >= argc) return Complain("dump", a + " needs a value; see vkdicom dump --help", kExitUsage);
      // Takes the next argument whatever it looks like, even one starting with a dash.
      const std::string v = argv[++i];
      if (a == "--max-value") {
        auto n = ParseCount(v);
        if (!n) return Complain("dump", "--max-value '" + v + "' is not a number of characters", kExitUsage);
        opt.maxValue = *n;
      } else {
        auto t = ParseTagText(v);
        if (!t) return Complain("dump", "--tag '" + v + "' is not a tag (gggg,eeee)", kExitUsage);
        opt.tags.push_back(*t);
      }
    } else {
      return Complain("dump", "unknown option '" + a + "'", kExitUsage);
    }
  }
  if (names.empty()) return Complain("dump", "needs at least one FILE or FOLDER; see vkdicom dump --help", kExitUsage);

  std::vector<std::string> unlisted;
  const std::vector<std::string> files = ExpandInputs(names, &unlisted);
  size_t failed = 0, done = 0;
  Progress progress(files.size());
  for (const std::string& f : unlisted) {
    // The return value of Complain is not used here: an unreadable folder is counted and the run
    // goes on, with the exit code worked out at the end.
    Complain("dump", f + ": folder not readable", 0);
    ++failed;
  }
  // Decides on the JSON array and the "# file" headings. Two names count as several even if just
  // one file comes out of them, while a folder holding a single file gives a plain object.
  const bool several = files.size() > 1 || names.size() > 1;
  if (opt.json && several) std::fputs("[", stdout);
  for (const std::string& file : files) {
    progress.Step(file);
    DataSet ds;
    std::string why;
    if (!LoadFile(ds.get(), file, 0, &why)) {
      progress.Clear();
      Complain("dump", file + ": " + why, 0);
      ++failed;
      continue;
    }
    // The whole dump of a file is built in memory first, so the progress line can be cleared right
    // before it is written.
    std::string out;
    Dumper d(ds.get(), opt, out);
    if (opt.json) {
      // The comma depends on files already written, not on the loop position, so a file that
      // failed leaves no gap in the array.
      if (several) out += done ? ",\n  " : "\n  ";
      d.Json(several ? 1 : 0);
    } else {
      if (several) out += "# " + file + "\n";
      d.Text();
    }
    progress.Clear();
    std::fwrite(out.data(), 1, out.size(), stdout);
    ++done;
  }
  if (opt.json && several) std::fputs("\n]", stdout);
  // Without an array and without a dumped file nothing was printed, so no line end is due.
  if (opt.json && (several || done)) std::fputs("\n", stdout);
  // Flushed before the exit code is chosen, so that a write error showing up only now overrides
  // the result of the files.
  if (std::fflush(stdout) != 0) return Complain("dump", "cannot write the output", kExitFailed);
  if (failed == 0) return kExitOk;
  return done ? kExitPartial : kExitFailed;
}
