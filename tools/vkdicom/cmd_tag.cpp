// vkdicom tag: one row of the data dictionary, by tag or by name.
#include "commands.hpp"
#include "support.hpp"
#include "text.hpp"

#include <VKDicom/VKDicom.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Looks up one row of the data dictionary and prints it as a tab-separated line. The argument is
// first parsed as a tag in one of three fixed shapes. If it parses, the library's tag search alone
// decides the result. Otherwise the text is matched against row names by a walk through the table,
// then as a keyword. A row found either way goes through the same printing code, which formats the
// VR and multiplicity.
constexpr char kUsage[] =
    "usage: vkdicom tag TAG|NAME\n"
    "Prints the data dictionary row that TAG matches, or the first row, in table order, whose\n"
    "name equals NAME (letters compared without case), else whose keyword does (PatientName\n"
    "for \"Patient's Name\"). TAG is gggg,eeee, (gggg,eeee) or eight hex digits. Output: tag,\n"
    "mask, VR, VM, name; a repeating-group row shows its tag with the repeat digits zero and\n"
    "its mask.\n"
    "Exit codes: 0 found, 1 no such row, 2 usage error.\n";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly n hex digits at s.
std::optional<V_UINT32> ParseHex(const char* s, size_t n) {
  // Each digit shifts the value left four bits, so callers pass at most eight digits to fit 32
  // bits.
  V_UINT32 value = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = HexDigit(s[i]);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<V_UINT32>(d);
  }
  return value;
}

// gggg,eeee, (gggg,eeee) or gggggeeee; nothing else is a tag.
std::optional<V_UINT32> ParseTag(const std::string& text) {
  // Eight characters that are not all hex give no tag here, so the caller goes on to treat them as
  // a name.
  if (text.size() == 8) return ParseHex(text.c_str(), 8);
  std::string body = text;
  // "(0010,0020)" has 11 characters; dropping the brackets leaves the nine of "0010,0020", which
  // yield 0x00100020.
  if (body.size() == 11 && body.front() == '(' && body.back() == ')') body = body.substr(1, 9);
  if (body.size() != 9 || body[4] != ',') return std::nullopt;
  auto group = ParseHex(body.c_str(), 4);
  auto element = ParseHex(body.c_str() + 5, 4);
  if (!group || !element) return std::nullopt;
  return (*group << 16) | *element;
}

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameName(const V_WCHAR* name, const std::u16string& wanted) {
  // A row without a name matches nothing, not even empty text.
  if (!name) return false;
  size_t i = 0;
  for (; i < wanted.size(); ++i)
    if (name[i] == 0 || FoldAscii(name[i]) != FoldAscii(wanted[i])) return false;
  // Both must end together; otherwise "Patient" would match "Patient's Name".
  return name[i] == 0;
}

// The first row, in table order, whose name equals the text.
pDICOMTAG FindByName(const std::u16string& wanted) {
  for (pDICOMTAG t = V_DicomGetFirstTag(); t; t = V_DicomGetNextTag(t))
    if (SameName(t->pszName, wanted)) return t;
  return nullptr;
}

std::string VRText(V_UINT16 nVR) {
  // The first letter is in the high byte: 0x504E gives "PN". Unless both bytes are printable, the
  // value is shown in hex.
  const char a = static_cast<char>(nVR >> 8), b = static_cast<char>(nVR & 0xFF);
  if (a >= 0x21 && a <= 0x7E && b >= 0x21 && b <= 0x7E) return std::string{a, b};
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(nVR));
  return buf;
}

// The multiplicity as the standard writes it: "1", "1-3", "1-n", "2-2n". A triple that
// has no such form is shown as minimum-maximum/divider.
std::string VMText(const DICOMTAG* t) {
  const std::string lo = std::to_string(t->nMinVM);
  const std::string hi = t->nMaxVM == DICOM_VM_N ? "n" : std::to_string(t->nMaxVM);
  const V_UINT32 d = t->nDivideVM;
  // A fixed count prints as one number only if the divider goes into it, so 2, 2, 2 gives "2" but
  // 3, 3, 2 gives "3-3/2".
  if (t->nMinVM == t->nMaxVM && d != 0 && t->nMinVM % d == 0) return lo;
  if (d == 1 && t->nMinVM < t->nMaxVM) return lo + "-" + hi;
  if (t->nMaxVM == DICOM_VM_N && d > 1 && t->nMinVM == d) return lo + "-" + lo + "n";
  return lo + "-" + hi + "/" + std::to_string(d);
}

void PrintTag(const DICOMTAG* t) {
  std::printf("(%04X,%04X)\t0x%08X\t%s\t%s\t%s\n", static_cast<unsigned>(t->nTag >> 16),
              static_cast<unsigned>(t->nTag & 0xFFFF), static_cast<unsigned>(t->nMask), VRText(t->nVR).c_str(),
              VMText(t).c_str(), ToUtf8(t->pszName).c_str());
}

}  // namespace

int CmdTag(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      std::printf("%s", kUsage);
      return kExitOk;
    }
    // A lone "-" is not an option and goes on as a name.
    if (argv[i][0] == '-' && argv[i][1] != '\0')
      return Complain("tag", std::string("unknown option '") + argv[i] + "'", kExitUsage);
  }
  if (argc != 1) return Complain("tag", "takes one TAG or NAME; see vkdicom tag --help", kExitUsage);
  const std::string arg = argv[0];
  if (arg.empty()) return Complain("tag", "the TAG or NAME is empty", kExitUsage);
  // Text shaped like a tag is final: if no row matches, it is not retried as a name.
  if (auto tag = ParseTag(arg)) {
    pDICOMTAG t = V_DicomFindTag(*tag);
    if (!t) return Complain("tag", "no row of the data dictionary matches " + arg, kExitFailed);
    PrintTag(t);
    return kExitOk;
  }
  pDICOMTAG t = FindByName(FromUtf8(arg));
  if (!t) t = FindKeyword(arg);
  if (!t) return Complain("tag", "no row of the data dictionary is named '" + arg + "'", kExitFailed);
  PrintTag(t);
  return kExitOk;
}
