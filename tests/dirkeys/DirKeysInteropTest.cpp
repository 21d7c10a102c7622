// pydicom's sample directories loaded and walked by key, against what dcdirdmp prints
// for the hierarchy and dcmdump for the records in file order.
#include "DirKeysSupport.hpp"

#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <set>
#include <sstream>

using namespace dirtest;

namespace {

std::string SampleFolder() {
  const vktest::RunResult r =
      vktest::Run("/usr/bin/python3", {"-c", "import os, pydicom.data; print(os.path.dirname(pydicom.data.__file__))"});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s + "/test_files/dicomdirtests/";
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0' || s.back() == '\t')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return s.substr(b);
}

struct Line {
  size_t depth;
  std::string type;
  std::string fileID;
  bool operator==(const Line&) const = default;
};

// Our hierarchy walk, bounded by the number of records.
std::vector<Line> OurWalk(VDicomDS& ds, size_t nRecords) {
  std::vector<Line> v;
  size_t n = 0;
  for (pDICOMELEMENT r = ds.GetFirstKey(nullptr, FALSE); r && n <= nRecords; r = ds.GetNextKey(r, FALSE), ++n) {
    size_t depth = 0;
    for (pDICOMELEMENT p = ds.GetParentKey(r); p && depth <= nRecords; p = ds.GetParentKey(p)) ++depth;
    v.push_back({depth, TypeOf(ds, r), Trim(Bytes(ds, Child(ds, r, kFileID)))});
    if (!Child(ds, r, kFileID)) v.back().fileID = "";
  }
  return v;
}

// dcdirdmp: one line per record, indented by tabs, its type first; a file ID follows on
// its own line after "->".
std::vector<Line> DirDump(const std::string& text) {
  std::vector<Line> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t tabs = 0;
    while (tabs < line.size() && line[tabs] == '\t') ++tabs;
    const std::string rest = Trim(line.substr(tabs));
    if (rest.rfind("->", 0) == 0) {
      if (!v.empty()) v.back().fileID = Trim(rest.substr(2));
    } else if (!rest.empty() && rest.rfind("Error", 0) != 0 && rest.rfind("Warning", 0) != 0 && rest[0] != '(') {
      // Messages about values (the empty icon of a record made with every key) are not records.
      v.push_back({tabs, rest, ""});
    }
  }
  return v;
}

// dcmdump: the types of the records, in file order.
std::vector<std::string> DumpTypes(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string line;
  const std::string prefix = "    (0004,1430) CS [";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t end = line.find(']', prefix.size());
    v.push_back(Trim(line.substr(prefix.size(), end - prefix.size())));
  }
  return v;
}

class PydicomDirectory : public ::testing::TestWithParam<const char*> {};

TEST_P(PydicomDirectory, WalkMatchesThePeers) {
  RequirePydicom();
  RequirePeer("dcmdump");
  RequirePeer("dcdirdmp");
  const std::string path = SampleFolder() + GetParam();
  DS ds = NewDS();
  const std::u16string wpath(path.begin(), path.end());
  ASSERT_EQ(ds->LoadDS(wpath.c_str(), 0), DICOM_SUCCESS) << path;
  ds->RefreshKeys();
  Plain plain(*ds);
  const auto records = plain.Records();

  // Records in file order, against dcmdump.
  std::vector<std::string> ours;
  for (pDICOMELEMENT r : records) ours.push_back(TypeOf(*ds, r));
  const vktest::RunResult dump = vktest::Run(vktest::FindProgram("dcmdump"), {"-q", path});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(ours, DumpTypes(dump.out));

  // The hierarchy, against dcdirdmp: each record once, with its depth and file ID.
  const std::vector<Line> walk = OurWalk(*ds, records.size());
  std::set<std::string> seen;
  const vktest::RunResult dir = vktest::Run(vktest::FindProgram("dcdirdmp"), {path});
  ASSERT_EQ(dir.exitCode, 0) << dir.err;
  const std::vector<Line> peer = DirDump(dir.out + dir.err);  // dcdirdmp prints to stderr
  ASSERT_EQ(walk.size(), peer.size());
  for (size_t i = 0; i < walk.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(walk[i].depth, peer[i].depth);
    // dcdirdmp prints a record's key values after its type.
    EXPECT_EQ(peer[i].type.rfind(walk[i].type, 0), 0u) << peer[i].type << " / " << walk[i].type;
    EXPECT_EQ(walk[i].fileID, peer[i].fileID);
  }
  EXPECT_EQ(walk.size(), records.size());
}

// -nooffset (dcdirdmp itself stops at its item lengths) and -nopatient (dcdirdmp stops
// at the unknown record type) are checked against dcmdump and for a bounded walk only.
INSTANTIATE_TEST_SUITE_P(Variants, PydicomDirectory,
                         ::testing::Values("DICOMDIR", "DICOMDIR-bigEnd", "DICOMDIR-implicit", "DICOMDIR-reordered",
                                           "DICOMDIR-empty.dcm"));

TEST(PydicomDirectoryOdd, NoOffsetAndNoPatientStillWalk) {
  RequirePydicom();
  RequirePeer("dcmdump");
  for (const char* name : {"DICOMDIR-nooffset", "DICOMDIR-nopatient"}) {
    SCOPED_TRACE(name);
    const std::string path = SampleFolder() + name;
    DS ds = NewDS();
    const std::u16string wpath(path.begin(), path.end());
    if (ds->LoadDS(wpath.c_str(), 0) != DICOM_SUCCESS) continue;  // a refused file is fine
    ds->RefreshKeys();
    Plain plain(*ds);
    const auto records = plain.Records();
    std::vector<std::string> ours;
    for (pDICOMELEMENT r : records) ours.push_back(TypeOf(*ds, r));
    const vktest::RunResult dump = vktest::Run(vktest::FindProgram("dcmdump"), {"-q", "+E", path});
    EXPECT_EQ(ours, DumpTypes(dump.out));
    const auto walk = OurWalk(*ds, records.size());
    EXPECT_LE(walk.size(), records.size());
    // Key inserts and deletes keep working on what was loaded.
    pDICOMELEMENT r = ds->InsertKey(nullptr, "PATIENT", TRUE);
    ASSERT_NE(r, nullptr);
    ds->DeleteKey(r);
    EXPECT_EQ(plain.Records().size(), records.size());
  }
}

}  // namespace

namespace {

void Fill(VDicomDS& ds, pDICOMELEMENT r, V_UINT32 tag, const std::string& v) {
  pDICOMELEMENT e = Child(ds, r, tag);
  ASSERT_NE(e, nullptr) << std::hex << tag;
  ds.SetBinaryValue(e, v.data(), V_UINT32(v.size()));
}

// 3 patients x 2 studies x 2 series x 5 images made with InsertKey and saved. The type
// texts are given padded to even length: InsertKey stores them byte for byte.
TEST(BuiltDirectory, PeersReadTheHierarchy) {
  RequirePeer("dcdirdmp");
  RequirePeer("dcmdump");
  DS ds = NewDS();
  ASSERT_EQ(ds->InitDS(71, 0x25), DICOM_SUCCESS);
  int n = 0;
  for (int p = 0; p < 3; ++p) {
    pDICOMELEMENT pa = ds->InsertKey(nullptr, "PATIENT ", TRUE);
    Fill(*ds, pa, 0x00100010, "DOE^" + std::string(1, char('A' + p)));
    Fill(*ds, pa, 0x00100020, "ID" + std::to_string(p));
    for (int s = 0; s < 2; ++s) {
      pDICOMELEMENT st = ds->InsertKey(pa, "STUDY ", TRUE);
      Fill(*ds, st, 0x0020000D, "1.2.826.0.1.3680043.10.1071." + std::to_string(++n));
      for (int e = 0; e < 2; ++e) {
        pDICOMELEMENT se = ds->InsertKey(st, "SERIES", TRUE);
        Fill(*ds, se, 0x00080060, "OT");
        for (int i = 0; i < 5; ++i) {
          pDICOMELEMENT im = ds->InsertKey(se, "IMAGE ", TRUE);
          Fill(*ds, im, 0x00041500, "P" + std::to_string(p) + "\\S" + std::to_string(s) + "\\E" + std::to_string(e) +
                                        "\\I" + std::to_string(i));
        }
      }
    }
  }
  char folder[] = "/tmp/vkdirXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/DICOMDIR";
  const std::u16string wpath(path.begin(), path.end());
  ASSERT_EQ(ds->SaveDS(wpath.c_str(), 0x25), DICOM_SUCCESS);

  Plain plain(*ds);
  const std::vector<Line> ours = OurWalk(*ds, plain.Records().size());
  ASSERT_EQ(ours.size(), 3u + 6u + 12u + 60u);
  const vktest::RunResult dir = vktest::Run(vktest::FindProgram("dcdirdmp"), {path});
  const std::vector<Line> peer = DirDump(dir.out + dir.err);
  ASSERT_EQ(peer.size(), ours.size()) << dir.out << dir.err;
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(peer[i].depth, ours[i].depth) << i;
    EXPECT_EQ(peer[i].type.rfind(ours[i].type, 0), 0u) << peer[i].type;
    EXPECT_EQ(peer[i].fileID, ours[i].fileID) << i;
  }
  const vktest::RunResult dump = vktest::Run(vktest::FindProgram("dcmdump"), {"-q", path});
  EXPECT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(DumpTypes(dump.out).size(), ours.size());
  // Loaded back, the same hierarchy.
  DS back = NewDS();
  ASSERT_EQ(back->LoadDS(wpath.c_str(), 0), DICOM_SUCCESS);
  Plain plainBack(*back);
  const std::vector<Line> again = OurWalk(*back, plainBack.Records().size());
  EXPECT_TRUE(again == ours);
  (void)std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

}  // namespace
