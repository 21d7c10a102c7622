// vkdicom convert: one file written again in another transfer syntax, through the C
// interface's Part 10 writer.
#include "commands.hpp"
#include "support.hpp"
#include "text.hpp"

#include <VKDicom/VKDicom.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Loads one DICOM file and saves it in a chosen transfer syntax. CmdConvert parses the arguments,
// FindTarget turns the name into a UID and encoding bits, and SourceSyntax reads what the file was
// in, which decides whether the change is possible. CompleteMeta then fills gaps in the header
// before V_DicomSaveDS writes the result. Usage errors are found before the input is opened, and
// unsupported changes before anything is written.
constexpr char kUsage[] =
    "usage: vkdicom convert IN OUT --ts NAME|UID [--group-lengths] [--explicit-lengths] [--no-meta]\n"
    "Writes IN again as OUT in the transfer syntax NAME or UID. OUT may be IN: the file is\n"
    "replaced only once the new one is complete. A file meta header that IN lacks, wholly\n"
    "or in part, is completed from the data set (SOP class and instance UIDs).\n"
    "  --ts NAME|UID       implicit (1.2.840.10008.1.2), explicit (1.2.840.10008.1.2.1),\n"
    "                      big (1.2.840.10008.1.2.2), deflate (1.2.840.10008.1.2.1.99), or\n"
    "                      a transfer syntax UID or its name in the UID table\n"
    "  --group-lengths     write a group length element before each group\n"
    "  --explicit-lengths  write sequences and items with defined lengths\n"
    "  --no-meta           a bare data set: no preamble and no file meta elements (so no\n"
    "                      record of the transfer syntax in the file)\n"
    "Syntaxes with compressed pixel data can be written only from a file that is already\n"
    "in that syntax; compressing and decompressing on write are not supported yet.\n"
    "Exit codes: 0 written, 1 IN not found, not readable or not DICOM, OUT not written, or\n"
    "a conversion that is not supported yet; 2 usage error.\n";

constexpr const char* kImplicit = "1.2.840.10008.1.2";
constexpr const char* kExplicit = "1.2.840.10008.1.2.1";
constexpr const char* kBig = "1.2.840.10008.1.2.2";
constexpr const char* kDeflate = "1.2.840.10008.1.2.1.99";

// What FindTarget learned about the requested syntax. The flags carry encoding bits only when
// native is true; otherwise they stay 0 and the data set can only be written in the syntax it came
// in.
struct Target {
  std::string uid;
  std::string name;
  V_UINT16 flags = 0;    // the encoding bits of SaveDS
  bool native = false;  // written by this program
};

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Letters and digits only, lower case: "Explicit VR Big Endian" finds "Explicit VR - Big Endian".
std::string Folded(const std::string& s) {
  std::string out;
  for (char c : Lower(s))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// A UID that the table does not know stands for itself, so messages have something to show.
std::string NameOfUid(const std::string& uid) {
  pDICOMUID u = V_DicomFindUID(FromUtf8(uid).c_str());
  return u ? ToUtf8(u->pszName) : uid;
}

// The transfer syntax a NAME or UID stands for; false when it is none.
bool FindTarget(const std::string& text, Target* t) {
  // The short names are tried first and in any case of letters; the UID table is searched only
  // when none of them fits.
  const std::string low = Lower(text);
  std::string uid;
  if (low == "implicit" || low == "implicit-le") uid = kImplicit;
  else if (low == "explicit" || low == "explicit-le") uid = kExplicit;
  else if (low == "big" || low == "explicit-be") uid = kBig;
  else if (low == "deflate" || low == "deflated") uid = kDeflate;
  if (uid.empty()) {
    for (pDICOMUID u = V_DicomGetFirstUID(); u; u = V_DicomGetNextUID(u)) {
      // The table also holds UIDs of other kinds, which must not be taken for a transfer syntax.
      if (u->nType != DICOM_UID_TYPE_TRANSFER_NATIVE && u->nType != DICOM_UID_TYPE_TRANSFER_ENCAPSULATED) continue;
      // A UID must match exactly, a name only in its folded form. Text without letters or digits,
      // such as "...", folds to nothing and is kept from matching a name that does the same.
      if (ToUtf8(u->pszUID) == text || (!Folded(text).empty() && Folded(ToUtf8(u->pszName)) == Folded(text))) {
        uid = ToUtf8(u->pszUID);
        break;
      }
    }
  }
  if (uid.empty()) return false;
  t->uid = uid;
  t->name = NameOfUid(uid);
  // Assumed true here and taken back by the last else, which catches each syntax that is not one
  // of the four constants.
  t->native = true;
  if (uid == kImplicit) t->flags = DS_IMPLICIT_VR | DS_LITTLE_ENDIAN;
  else if (uid == kExplicit) t->flags = DS_EXPLICIT_VR | DS_LITTLE_ENDIAN;
  else if (uid == kBig) t->flags = DS_EXPLICIT_VR | DS_BIG_ENDIAN;
  else if (uid == kDeflate) t->flags = DS_DEFLATED | DS_EXPLICIT_VR | DS_LITTLE_ENDIAN;
  else t->native = false;
  return true;
}

// (0002,0010) of the loaded file, empty without one.
std::string SourceSyntax(VDicomDS* ds) {
  pDICOMELEMENT e = V_DicomFindFirstElement(ds, nullptr, 0x00020010u, TRUE);
  const char* s = e ? V_DicomGetStringValueA(ds, e, 0, 1) : nullptr;
  // UI values are padded to an even length: the 17 characters of the implicit syntax are stored
  // with a trailing NUL. The padding must go, or the comparisons with the constants would fail.
  std::string uid = s ? s : "";
  while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\0')) uid.pop_back();
  return uid;
}

// An empty UID, from a file without a header, counts as native. A UID missing from the table
// counts as encapsulated, so such a file can only be written back in its own syntax.
bool IsEncapsulated(const std::string& uid) {
  if (uid.empty() || uid == kImplicit || uid == kExplicit || uid == kBig || uid == kDeflate) return false;
  pDICOMUID u = V_DicomFindUID(FromUtf8(uid).c_str());
  return !u || u->nType != DICOM_UID_TYPE_TRANSFER_NATIVE;
}

// Packs the two letters with the first in the high byte: VR("UI") is 0x5549.
constexpr V_UINT16 VR(const char* s) { return V_UINT16((unsigned char)s[0] << 8 | (unsigned char)s[1]); }

// A UI value of the top level, empty without one.
std::string TopUid(VDicomDS* ds, V_UINT32 nTag) {
  pDICOMELEMENT e = V_DicomFindFirstElement(ds, nullptr, nTag, TRUE);
  const char* s = e ? V_DicomGetStringValueA(ds, e, 0, 1) : nullptr;
  return s ? s : "";
}

// Inserts without looking for an existing element, so the caller must have found the tag absent or
// the data set would hold it twice.
bool PutUid(VDicomDS* ds, V_UINT32 nTag, const std::string& uid) {
  pDICOMELEMENT e = V_DicomInsertElement(ds, nullptr, FALSE, nTag, VR("UI"), FALSE, 0xFFFFFFFFu);
  std::u16string w = FromUtf8(uid);
  w.push_back(u'\0');
  return e && V_DicomSetStringValue(ds, e, w.c_str(), 1, 0) == 1;
}

// A data set read without a file meta header has none of its elements but what the
// writer stores, (0002,0010): the rest of a valid header comes from the data set.
bool CompleteMeta(VDicomDS* ds, std::string* pWhy) {
  if (!V_DicomFindFirstElement(ds, nullptr, 0x00020001u, TRUE)) {
    const V_UINT8 version[2] = {0x00, 0x01};
    pDICOMELEMENT e = V_DicomInsertElement(ds, nullptr, FALSE, 0x00020001u, VR("OB"), FALSE, 0xFFFFFFFFu);
    // The comma operator stores the message first and then returns false.
    if (!e || !V_DicomSetBinaryValue(ds, e, version, 2)) return *pWhy = "cannot add (0002,0001)", false;
  }
  const struct {
    V_UINT32 meta, from;
  } copies[] = {{0x00020002u, 0x00080016u}, {0x00020003u, 0x00080018u}};
  // Pairs each header element with its source: SOP class from (0008,0016), SOP instance from
  // (0008,0018). A value already in the header is kept, even when the data set says otherwise.
  for (const auto& c : copies) {
    if (V_DicomFindFirstElement(ds, nullptr, c.meta, TRUE)) continue;
    const std::string uid = TopUid(ds, c.from);
    if (uid.empty()) continue;  // nothing to take it from: left out, as the input had it
    if (!PutUid(ds, c.meta, uid)) return *pWhy = "cannot add " + std::string(c.meta == 0x00020002u ? "(0002,0002)" : "(0002,0003)"), false;
  }
  if (!V_DicomFindFirstElement(ds, nullptr, 0x00020012u, TRUE) && !PutUid(ds, 0x00020012u, VK_IMPLEMENTATION_UID))
    return *pWhy = "cannot add (0002,0012)", false;
  return true;
}

}  // namespace

int CmdConvert(int argc, char** argv) {
  std::vector<std::string> names;
  std::string ts;
  V_UINT16 extra = 0;
  bool noMeta = false, endOfOptions = false;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // A lone "-" and an empty argument count as file names, and after "--" so does everything
    // else, which allows names that begin with a dash.
    if (endOfOptions || a.empty() || a[0] != '-' || a == "-") names.push_back(a);
    else if (IsHelp(argv[i])) {
      std::printf("%s", kUsage);
      return kExitOk;
    } else if (a == "--") endOfOptions = true;
    else if (a == "--ts") {
      // The next argument is taken whatever it looks like, so "--ts --help" looks for a syntax
      // named --help.
      if (i + 1 >= argc) return Complain("convert", "--ts needs a NAME or UID; see vkdicom convert --help", kExitUsage);
      ts = argv[++i];
    } else if (a == "--group-lengths") extra |= DS_GROUP_LENGTHS;
    else if (a == "--explicit-lengths") extra |= DS_LENGTH_EXPLICIT;
    else if (a == "--no-meta") noMeta = true;
    else return Complain("convert", "unknown option '" + a + "'", kExitUsage);
  }
  if (names.size() != 2) return Complain("convert", "takes IN and OUT; see vkdicom convert --help", kExitUsage);
  if (ts.empty()) return Complain("convert", "--ts NAME|UID is required; see vkdicom convert --help", kExitUsage);
  Target target;
  if (!FindTarget(ts, &target))
    return Complain("convert",
                    "'" + ts + "' is not a transfer syntax (implicit, explicit, big, deflate, or a UID)",
                    kExitUsage);
  const std::string& in = names[0];
  const std::string& out = names[1];

  DataSet ds;
  std::string why;
  if (!LoadFile(ds.get(), in, 0, &why)) return Complain("convert", in + ": " + why, kExitFailed);
  const std::string source = SourceSyntax(ds.get());
  // Starts from the header choice and the length options; the encoding bits are added below, for
  // native conversions only.
  V_UINT16 flags = extra | (noMeta ? DS_METAHEADER_ABSENT | DS_EXCLUDE_METAHEADER_GROUP : DS_METAHEADER_PRESENT);
  // Either side being encapsulated means the pixel data would need a codec, so source and target
  // must be equal. A JPEG file to explicit is refused as decompressing, and an explicit file to a
  // JPEG syntax as compressing. When they are equal, no encoding bits are set.
  if (!target.native || IsEncapsulated(source)) {
    // Encapsulated pixel data are copied as they are; a change of codec needs the codecs
    // on write.
    if (source != target.uid) {
      const std::string what = IsEncapsulated(source) ? "decompressing " + NameOfUid(source) + " pixel data"
                                                       : "compressing to " + target.name;
      return Complain("convert", in + ": " + what + " is not supported yet", kExitFailed);
    }
  } else {
    flags |= target.flags;
  }
  // Runs after the load, because it takes the missing UIDs from the data set, and before the save.
  // With --no-meta the header group is left out, so there is nothing to complete.
  if (!noMeta && !CompleteMeta(ds.get(), &why)) return Complain("convert", out + ": not written: " + why, kExitFailed);
  const V_UINT16 rc = V_DicomSaveDS(ds.get(), FromUtf8(out).c_str(), flags);
  if (rc != DICOM_SUCCESS) return Complain("convert", out + ": not written: " + ErrorText(rc), kExitFailed);
  return kExitOk;
}
