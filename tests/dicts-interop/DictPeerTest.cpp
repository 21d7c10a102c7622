// The VR and UID tables against pydicom's view of the same UIDs and VRs.
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <VKDicom/VDicomUID.hpp>
#include <VKDicom/VDicomVR.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kPython = "/usr/bin/python3";

// A null pointer gives an empty string. Each code unit from 0x80 up becomes a single '?', so the
// result keeps the length of the input.
std::string Narrow(const V_WCHAR* p) {
  std::string s;
  for (; p && *p; ++p) s.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  return s;
}

// The high byte is the first letter: 0x5A41 gives "ZA". The braces build a string of exactly these
// two characters, with no terminator needed.
std::string VRName(V_UINT16 nCode) {
  return {static_cast<char>(nCode >> 8), static_cast<char>(nCode & 0xFF)};
}

// Splits text into lines and each line at its tabs. An empty cell in the middle is kept, but an
// empty last cell is lost: "a\tb\t" gives two cells, not three.
std::vector<std::vector<std::string>> TabRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream cellIn(line);
    for (std::string cell; std::getline(cellIn, cell, '\t');) cells.push_back(cell);
    // A blank line has no cells and is dropped, so callers may read row[0] unchecked.
    if (!cells.empty()) rows.push_back(cells);
  }
  return rows;
}

// Rows whose type disagrees with pydicom's, or that pydicom does not know, and why.
const std::map<std::string, std::string> kUIDExceptions = {
    {"1.2.840.10008.1.20", "Papyrus 3 is a transfer syntax to pydicom; typed 0 so that the default "
                           "association never proposes it"},
    {"1.2.840.10008.2.16.4", "a coding scheme: none of our types fits, so 0"},
    {"1.2.840.10008.5.1.4.1.1.9.1", "the retired trial waveform class, typed 0"},
    {"1.2.840.10008.5.1.4.1.1.9.1.1", "ECG waveform class typed 0 on purpose: kept out of the default association"},
    {"1.2.840.10008.5.1.4.1.1.9.1.2", "ECG waveform class typed 0 on purpose: kept out of the default association"},
    {"1.2.840.113619.4.2", "private UID that pydicom does not know"},
    {"1.2.840.113619.4.3", "private UID that pydicom does not know"},
    {"1.2.840.113619.4.4", "private UID that pydicom does not know"},
    {"1.2.840.113619.4.10", "private UID that pydicom does not know"},
    {"1.2.840.113619.7.2", "private UID that pydicom does not know"},
};

// Whether our type agrees with pydicom's description of the UID.
bool Agrees(V_UINT32 nOurs, const std::string& type, const std::string& compressed) {
  // Both the kind and the compression have to match: an encapsulated type against compressed "0"
  // is a disagreement.
  if (type == "Transfer Syntax")
    return (nOurs == DICOM_UID_TYPE_TRANSFER_NATIVE && compressed == "0") ||
           (nOurs == DICOM_UID_TYPE_TRANSFER_ENCAPSULATED && compressed == "1");
  if (type == "SOP Class") return nOurs == DICOM_UID_TYPE_CLASS;
  if (type == "Meta SOP Class") return nOurs == DICOM_UID_TYPE_META_CLASS;
  if (type == "Application Context Name") return nOurs == DICOM_UID_TYPE_APPLICATION;
  // Tests the start and the end of the text, so "Well-known SOP Instance" and its variants all
  // match. Any type not handled here or above, the script's '-' included, agrees with nothing,
  // whatever our type is.
  const bool bInstance = type.rfind("Well-known", 0) == 0 && type.size() >= 8 &&
                         type.compare(type.size() - 8, 8, "Instance") == 0;
  return bInstance && nOurs == DICOM_UID_TYPE_INSTANCE;
}

// The whole table goes to one Python run as arguments, and the answers are matched back by UID.
TEST(DictionariesAgainstPydicom, UIDTypes) {
  RequirePydicom();
  ASSERT_TRUE(VDicomUID::Default());
  // With -c, sys.argv[1:] holds what follows the script, here the UIDs appended below. Compression
  // is asked only of transfer syntaxes, since pydicom raises an error for other UIDs; '-' fills
  // the cell so that each row keeps three.
  std::vector<std::string> args = {"-c",
                                   "import sys\n"
                                   "from pydicom.uid import UID\n"
                                   "for u in sys.argv[1:]:\n"
                                   "    x = UID(u)\n"
                                   "    ts = x.type == 'Transfer Syntax'\n"
                                   "    c = ('1' if x.is_compressed else '0') if ts else '-'\n"
                                   "    print(u, x.type or '-', c, sep='\\t')\n"};
  std::map<std::string, V_UINT32> ours;
  for (pDICOMUID r = VDicomUID::GetFirst(); r; r = r->pNext) {
    args.push_back(Narrow(r->pszUID));
    ours.emplace(args.back(), r->nType);
  }
  const vktest::RunResult run = vktest::Run(kPython, args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto rows = TabRows(run.out);
  // Also catches a UID listed twice: it is passed and printed twice, but emplace keeps one entry,
  // so three arguments with two distinct UIDs give 3 rows against 2.
  ASSERT_EQ(rows.size(), ours.size()) << run.out;

  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    const std::string& uid = row[0];
    const bool bAgrees = Agrees(ours.at(uid), row[1], row[2]);
    const auto ex = kUIDExceptions.find(uid);
    if (ex == kUIDExceptions.end()) {
      EXPECT_TRUE(bAgrees) << uid << ": ours " << ours.at(uid) << ", pydicom '" << row[1]
                           << "' compressed " << row[2];
    } else {
      // A listed exception has to disagree still, or the list would hide a later mismatch.
      EXPECT_FALSE(bAgrees) << uid << " is listed as an exception (" << ex->second
                            << ") but agrees: take it off the list";
    }
  }
  // The loop above meets only UIDs from our table, so an exception for a removed row would
  // otherwise go unnoticed.
  for (const auto& [uid, why] : kUIDExceptions) EXPECT_TRUE(ours.count(uid)) << uid << " (" << why << ") is not a row";
}

TEST(DictionariesAgainstPydicom, VRFlagsAndLimits) {
  RequirePydicom();
  ASSERT_TRUE(VDicomVR::Default());
  // Prints three rows, each a label followed by its items. The lambda accepts enum members and
  // plain strings alike. IS is taken out of the binary set because its integers are stored as
  // characters.
  const vktest::RunResult run = vktest::Run(
      kPython, {"-c",
                "from pydicom import valuerep as v\n"
                "name = lambda x: getattr(x, 'value', x)\n"
                "binary = {name(x) for x in v.BYTES_VR | v.INT_VR} | {'FL', 'FD'}\n"
                "binary.discard('IS')\n"
                "print('binary', *sorted(binary), sep='\\t')\n"
                "print('string', *sorted(name(x) for x in v.STR_VR), sep='\\t')\n"
                "print('maxlen', *sorted(f'{name(k)}={n}' for k, n in v.MAX_VALUE_LEN.items()), sep='\\t')\n"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::map<std::string, std::vector<std::string>> sets;
  for (const auto& row : TabRows(run.out)) sets[row[0]] = {row.begin() + 1, row.end()};
  ASSERT_EQ(sets.size(), 3u) << run.out;
  const std::set<std::string> binary(sets["binary"].begin(), sets["binary"].end());
  const std::set<std::string> strings(sets["string"].begin(), sets["string"].end());

  // Holds pointers into the live table, so the table must not change while this map is in use.
  std::map<std::string, pDICOMVR> ours;
  for (pDICOMVR r = VDicomVR::GetFirst(); r; r = r->pNext) ours.emplace(VRName(r->nCode), r);
  ASSERT_EQ(ours.size(), 34u);
  for (const auto& [vr, r] : ours) {
    // Each check works both ways: a VR in neither pydicom set must have none of these flags.
    EXPECT_EQ((r->nFlags & VR_FLAG_BINARY) != 0, binary.count(vr) == 1) << vr;
    EXPECT_EQ((r->nFlags & (VR_FLAG_STRING | VR_FLAG_TEXT)) != 0, strings.count(vr) == 1) << vr;
  }
  // The loop above starts from our rows and can't see a VR that only pydicom has.
  for (const auto& vr : binary) EXPECT_TRUE(ours.count(vr)) << vr << " is binary to pydicom but not in our table";
  for (const auto& vr : strings) EXPECT_TRUE(ours.count(vr)) << vr << " is a string to pydicom but not in our table";

  // With no items the loop below would pass without comparing anything.
  ASSERT_FALSE(sets["maxlen"].empty());
  for (const std::string& item : sets["maxlen"]) {
    const size_t eq = item.find('=');
    ASSERT_NE(eq, std::string::npos) << item;
    const std::string vr = item.substr(0, eq);
    // Has to stop the test here: ours[vr] on an unknown VR would insert a null pointer, which is
    // then dereferenced.
    ASSERT_TRUE(ours.count(vr)) << vr;
    // Compared as text: "AE=16" splits at index 2, and our limit has to print as "16".
    EXPECT_EQ(std::to_string(ours[vr]->nMaxLength), item.substr(eq + 1)) << vr;
  }
}

}  // namespace
