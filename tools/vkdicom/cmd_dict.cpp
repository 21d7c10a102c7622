// vkdicom vr / uid: dictionary look-ups.
#include "commands.hpp"
#include "text.hpp"

#include <VKDicom/VKDicom.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The two code letters are packed into nCode with the first in the high byte, so 0x554C prints as
// "UL". The casts to unsigned match the %u and %X conversions, since printf does not check
// argument types.
void PrintVR(const DICOMVR* vr) {
  std::printf("%c%c\t%s\t%u\t0x%04X\t%u\n", static_cast<char>(vr->nCode >> 8), static_cast<char>(vr->nCode & 0xFF),
              ToUtf8(vr->pszName).c_str(), static_cast<unsigned>(vr->nMaxLength), static_cast<unsigned>(vr->nFlags),
              static_cast<unsigned>(vr->nUnitSize));
}

// The type goes out as a bare number; its meanings are spelled out in the usage text of CmdUid, so
// the two must stay in step.
void PrintUID(const DICOMUID* uid) {
  std::printf("%s\t%s\t%u\n", ToUtf8(uid->pszUID).c_str(), ToUtf8(uid->pszName).c_str(),
              static_cast<unsigned>(uid->nType));
}

// Shared shape of the two commands: no argument lists all, one argument looks one up.
int CheckArgs(const char* cmd, int argc, char** argv, const char* usage) {
  // Options are checked before the count, so "vr UL --help" still prints the usage. A lone "-"
  // passes as an ordinary argument.
  for (int i = 0; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      std::printf("%s", usage);
      return kExitOk;
    }
    if (argv[i][0] == '-' && argv[i][1] != '\0')
      return Complain(cmd, std::string("unknown option '") + argv[i] + "'", kExitUsage);
  }
  if (argc > 1) return Complain(cmd, "takes at most one argument", kExitUsage);
  // -1 lies outside the exit codes and means "carry on"; the callers return at once on a result of
  // 0 or more.
  return -1;
}

}  // namespace

int CmdVr(int argc, char** argv) {
  static const char kUsage[] =
      "usage: vkdicom vr [CODE]\n"
      "Prints the value representation CODE (two letters, e.g. UL), or every VR in table order:\n"
      "code, name, maximum length, flags, unit size.\n";
  if (int rc = CheckArgs("vr", argc, argv, kUsage); rc >= 0) return rc;
  if (argc == 0) {
    // The walk ends when the table gives a null pointer.
    for (pDICOMVR vr = V_DicomGetFirstVR(); vr; vr = V_DicomGetNextVR(vr)) PrintVR(vr);
    return kExitOk;
  }
  const char* code = argv[0];
  // The casts to unsigned char matter: isalpha and toupper are undefined for negative char values,
  // which bytes above 0x7F can be.
  if (std::strlen(code) != 2 || !std::isalpha(static_cast<unsigned char>(code[0])) ||
      !std::isalpha(static_cast<unsigned char>(code[1])))
    return Complain("vr", std::string("'") + code + "' is not a two-letter VR code", kExitUsage);
  // Upper-casing makes the look-up independent of case: "ul" becomes 0x55 << 8 | 0x4C = 0x554C.
  V_UINT16 value = static_cast<V_UINT16>((std::toupper(static_cast<unsigned char>(code[0])) << 8) |
                                         std::toupper(static_cast<unsigned char>(code[1])));
  pDICOMVR vr = V_DicomFindVR(value);
  if (!vr) return Complain("vr", std::string("no VR '") + code + "' in the table", kExitFailed);
  PrintVR(vr);
  return kExitOk;
}

int CmdUid(int argc, char** argv) {
  static const char kUsage[] =
      "usage: vkdicom uid [UID]\n"
      "Prints the well-known UID (exact match), or every UID in table order: UID, name, type\n"
      "(0 other, 1 native transfer syntax, 2 encapsulated transfer syntax, 3 SOP class,\n"
      "4 meta SOP class, 5 well-known instance, 6 application context).\n";
  if (int rc = CheckArgs("uid", argc, argv, kUsage); rc >= 0) return rc;
  if (argc == 0) {
    for (pDICOMUID uid = V_DicomGetFirstUID(); uid; uid = V_DicomGetNextUID(uid)) PrintUID(uid);
    return kExitOk;
  }
  // The converted text is held in a variable so that the pointer from c_str() stays valid during
  // the look-up.
  std::u16string key = FromUtf8(argv[0]);
  pDICOMUID uid = V_DicomFindUID(key.c_str());
  if (!uid) return Complain("uid", std::string("'") + argv[0] + "' is not a UID of the table", kExitFailed);
  PrintUID(uid);
  return kExitOk;
}
