// vkdicom cid: a built-in context group as Load builds it, or one concept of it.
#include "commands.hpp"
#include "text.hpp"

#include <VKDicom/VKDicom.h>

#include <cstdio>
#include <string>

namespace {

// Looks up a built-in context group and prints either all its concepts or the one that is asked
// for. CmdCid checks the arguments, brings the identifier into the form the library expects, loads
// the group and only then finds it and reads its concepts. Text is UTF-8 on the command line and
// in the output, and UTF-16 in the library calls between.
constexpr char kUsage[] =
    "usage: vkdicom cid ID [DESIGNATOR CODE]\n"
    "Loads the built-in context group ID (\"CID 2\" or just 2) with the groups it includes and\n"
    "prints a header line (identifier, title, extensible or non-extensible, version), then one\n"
    "line per concept in load order: designator, coding scheme version (- when none), code\n"
    "value, code meaning. With DESIGNATOR and CODE it prints only the first concept of the\n"
    "group with them (case is ignored; 99SDM is searched as SNM3).\n"
    "Exit codes: 0 found, 1 no such group or concept, 2 usage error.\n";

// The empty string is refused, so an empty ID is not turned into a bare "CID ".
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A null pointer means the group has no version and gives "-"; otherwise year 2004, month 1, day 9
// gives 2004-01-09.
std::string VersionText(const VALUEDATETIME* v) {
  if (!v) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", static_cast<unsigned>(v->nYear), static_cast<unsigned>(v->nMonth),
                static_cast<unsigned>(v->nDay));
  return buf;
}

void PrintConcept(const DICOMCODEDCONCEPT* c) {
  std::printf("%s\t%s\t%s\t%s\n", ToUtf8(c->pszCodingSchemeDesignator).c_str(),
              c->pszCodingSchemeVersion ? ToUtf8(c->pszCodingSchemeVersion).c_str() : "-",
              ToUtf8(c->pszCodeValue).c_str(), ToUtf8(c->pszCodeMeaning).c_str());
}

}  // namespace

int CmdCid(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    // Help is tested inside the scan, before the count of arguments, so "2 --help" prints the
    // usage. A lone "-" is no option and passes as a value.
    if (IsHelp(argv[i])) {
      std::printf("%s", kUsage);
      return kExitOk;
    }
    if (argv[i][0] == '-' && argv[i][1] != '\0')
      return Complain("cid", std::string("unknown option '") + argv[i] + "'", kExitUsage);
  }
  if (argc != 1 && argc != 3) return Complain("cid", "takes ID or ID DESIGNATOR CODE; see vkdicom cid --help", kExitUsage);
  std::string id = argv[0];
  // A plain 2 becomes "CID 2"; text with any other character goes to the library as typed.
  if (AllDigits(id)) id = "CID " + id;
  const std::u16string wide = FromUtf8(id);
  const V_UINT16 nResult = V_DicomLoadContextGroup(wide.c_str());
  if (nResult == DICOM_ERROR_PARAMETER) return Complain("cid", "no built-in context group '" + id + "'", kExitFailed);
  if (nResult != DICOM_SUCCESS)
    return Complain("cid", "cannot load '" + id + "': " + V_DicomGetErrorTextA(nResult), kExitFailed);
  // The find follows a successful load and uses the same identifier; a null result still has to be
  // caught, as g is dereferenced below.
  pDICOMCONTEXTGROUP g = V_DicomFindContextGroup(wide.c_str());
  if (!g) return Complain("cid", "'" + id + "' was loaded but is not found", kExitFailed);

  if (argc == 3) {
    const std::u16string designator = FromUtf8(argv[1]), value = FromUtf8(argv[2]);
    pDICOMCODEDCONCEPT c = V_DicomFindCodedConcept(g, designator.c_str(), value.c_str());
    if (!c)
      return Complain("cid", ToUtf8(g->pszContextIdentifier) + " holds no concept " + argv[1] + " " + argv[2],
                      kExitFailed);
    PrintConcept(c);
    return kExitOk;
  }
  std::printf("%s\t%s\t%s\t%s\n", ToUtf8(g->pszContextIdentifier).c_str(), ToUtf8(g->pszName).c_str(),
              g->bExtensible ? "extensible" : "non-extensible", VersionText(g->pVersion).c_str());
  for (pDICOMCODEDCONCEPT c = V_DicomGetFirstCodedConcept(g); c; c = V_DicomGetNextCodedConcept(c)) PrintConcept(c);
  return kExitOk;
}
