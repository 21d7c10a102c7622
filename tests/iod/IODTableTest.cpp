// The generated IOD table: its invariants, each of which catches one kind of generator
// fault, checked against the committed inputs of the generator.
#include "DictIOD.hpp"

#include <VKDicom/VDicomIOD.hpp>
#include <VKDicom/VDicomTag.hpp>
#include <VKDicom/VDicomVR.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Widens byte by byte, which gives the right text for ASCII input only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::u16string Text(const V_WCHAR* p) { return p ? std::u16string(p) : std::u16string(); }

// Rows of one of the generator's tab-separated inputs, header and comments left out.
std::vector<std::vector<std::string>> ReadInput(const std::string& name) {
  // A file that cannot be opened yields no rows rather than an error; the callers' checks of the
  // row count turn that into a failure.
  std::ifstream f(std::string(VK_SOURCE_DIR) + "/dictionaries/generate/" + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  bool bHeader = true;
  while (std::getline(f, line)) {
    // The first line is dropped whatever it holds, so the header has to stand before any comment
    // line.
    if (bHeader) {
      bHeader = false;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    // getline reports no field after a final tab: "7", tab, "name", tab gives two fields in the
    // loop, and the empty third is added here. Without it, reading column 2 of a class without UID
    // would run past the end of the row.
    if (line.back() == '\t') fields.emplace_back();
    rows.push_back(fields);
  }
  return rows;
}

// TRUE keeps the walk on the top level. The tests that pass FALSE visit every node, each parent
// before its children.
std::vector<pDICOMIOD> Classes() {
  std::vector<pDICOMIOD> v;
  for (pDICOMIOD p = VDicomIOD::GetFirst(nullptr, TRUE); p; p = VDicomIOD::GetNext(p, TRUE)) v.push_back(p);
  return v;
}

// The node itself counts: null gives 0, a class 1, a module directly below it 2.
int Depth(pDICOMIOD p) {
  int d = 0;
  for (; p; p = p->pParent) ++d;
  return d;
}

// Looks at direct children only and returns the first match. A null parent gives null, so a failed
// look-up can be passed straight in.
pDICOMIOD ChildWithCode(pDICOMIOD parent, V_UINT32 code, V_UINT8 type) {
  for (pDICOMIOD c = parent ? parent->pChild : nullptr; c; c = c->pNext)
    if (c->nCode == code && c->nType == type) return c;
  return nullptr;
}

// Searches the direct children of each module, not the contents of sequences. When several modules
// hold the tag, the first module in table order decides which usage is seen.
pDICOMIOD AttributeOf(pDICOMIOD pClass, V_UINT32 tag) {
  for (pDICOMIOD m = pClass->pChild; m; m = m->pNext)
    if (pDICOMIOD a = ChildWithCode(m, tag, DICOM_IOD_TYPE_ELEMENT)) return a;
  return nullptr;
}

// These tests only read the table, so it is built before each one but not restored afterwards.
class IODTable : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(VDicomIOD::Default()); }
};

TEST_F(IODTable, ClassesInOrderWithTheirCodesNamesAndUIDs) {
  const auto rows = ReadInput("iod-classes.tsv");
  const auto classes = Classes();
  ASSERT_EQ(rows.size(), 112u);
  // Both counts have to agree before the loop, which uses one index for rows and classes. The
  // order of the input is thereby checked as well.
  ASSERT_EQ(classes.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i][1]);
    EXPECT_EQ(classes[i]->nType, DICOM_IOD_TYPE_CLASS);
    EXPECT_EQ(classes[i]->nCode, std::stoul(rows[i][0]));
    EXPECT_EQ(Text(classes[i]->pszName), Wide(rows[i][1]));
    EXPECT_EQ(Text(classes[i]->pszDescription), Wide(rows[i][2]));
    EXPECT_EQ(classes[i]->nUsage, 2);
  }
  // The transcription keeps the two double spaces.
  EXPECT_EQ(Text(VDicomIOD::FindClass(79)->pszName), u"Patient level  for the patient/study only query/retrieve model");
  EXPECT_EQ(Text(VDicomIOD::FindModule(102, 236)->pszName), u"Key Object Document  Series");
}

TEST_F(IODTable, EveryModuleCodeOccursWithItsName) {
  std::map<V_UINT32, std::u16string> names;
  for (const auto& r : ReadInput("iod-modules.tsv")) names[V_UINT32(std::stoul(r[0]))] = Wide(r[1]);
  // A code listed twice in the input would collapse in the map and fail this count. Codes 0 to 252
  // without 139 are 253 - 1 = 252.
  ASSERT_EQ(names.size(), 252u);
  std::set<V_UINT32> seen;
  for (pDICOMIOD p = VDicomIOD::GetFirst(nullptr, FALSE); p; p = VDicomIOD::GetNext(p, FALSE)) {
    if (p->nType != DICOM_IOD_TYPE_MODULE) continue;
    seen.insert(p->nCode);
    // Checked before the look-up below, because operator[] would quietly add an empty name for an
    // unknown code.
    ASSERT_TRUE(names.count(p->nCode)) << "module code " << p->nCode;
    EXPECT_EQ(Text(p->pszName), names[p->nCode]) << "module " << p->nCode;
  }
  for (V_UINT32 code = 0; code <= 252; ++code) {
    if (code == 139) {
      EXPECT_FALSE(seen.count(code));
      continue;
    }
    EXPECT_TRUE(seen.count(code)) << "module " << code << " occurs nowhere";
  }
}

TEST_F(IODTable, AttributesResolveThroughTheTagTableAndDepthStaysWithinSix) {
  for (pDICOMIOD p = VDicomIOD::GetFirst(nullptr, FALSE); p; p = VDicomIOD::GetNext(p, FALSE)) {
    // The class counts as level 1, so at most five levels may lie below it.
    EXPECT_LE(Depth(p), 6);
    if (!p->pParent) {
      EXPECT_EQ(p->nType, DICOM_IOD_TYPE_CLASS) << "top-level node " << p->nCode;
      continue;
    }
    if (p->nType != DICOM_IOD_TYPE_ELEMENT) continue;
    // For an attribute nCode is its tag, for the other node types a number of its own. A tag
    // missing from the tag table would leave the attribute without a VR.
    pDICOMTAG t = VDicomTag::Find(p->nCode);
    ASSERT_NE(t, nullptr) << std::hex << p->nCode;
    EXPECT_NE(VDicomVR::Find(t->nVR), nullptr) << std::hex << p->nCode;
    EXPECT_LE(p->nUsage, DICOM_IOD_USAGE_TYPE_3);
  }
}

TEST_F(IODTable, BelowTheRecordSequenceOnlyKeyModules) {
  pDICOMIOD info = VDicomIOD::FindModule(71, 149);
  ASSERT_NE(info, nullptr);
  std::vector<V_UINT32> tags;
  for (pDICOMIOD c = info->pChild; c; c = c->pNext) tags.push_back(c->nCode);
  // Compares a vector, so the order of the four attributes matters, not just their presence.
  EXPECT_EQ(tags, (std::vector<V_UINT32>{0x00041200, 0x00041202, 0x00041212, 0x00041220}));
  pDICOMIOD seq = ChildWithCode(info, 0x00041220, DICOM_IOD_TYPE_ELEMENT);
  ASSERT_NE(seq, nullptr);
  // A set, so neither the order of the key modules nor a repeated one is noticed; only a missing
  // or additional code fails.
  std::set<V_UINT32> keys;
  for (pDICOMIOD c = seq->pChild; c; c = c->pNext) {
    EXPECT_EQ(c->nType, DICOM_IOD_TYPE_MODULE);
    EXPECT_EQ(c->nUsage, DICOM_IOD_USAGE_CONDITIONAL);
    keys.insert(c->nCode);
  }
  std::set<V_UINT32> expected;
  // 150 to 168 are 19 codes; with the four below, 23 are expected.
  for (V_UINT32 k = 150; k <= 168; ++k) expected.insert(k);
  expected.insert({199, 217, 218, 243});
  EXPECT_EQ(keys, expected);
  // No record attribute: InsertKey makes those itself.
  for (pDICOMIOD p = seq; p; p = VDicomIOD::GetNext(p, FALSE)) {
    // The walk does not stop at the end of the subtree by itself. The first later node that is no
    // deeper than the sequence marks that end; the sequence has the same depth, hence the
    // exception for it.
    if (Depth(p) <= Depth(seq) && p != seq) break;
    if (p->nType == DICOM_IOD_TYPE_ELEMENT && p != seq) {
      EXPECT_FALSE(p->nCode >= 0x00041400 && p->nCode <= 0x0004151A) << std::hex << p->nCode;
    }
  }
  EXPECT_NE(VDicomIOD::Find(nullptr, 151, DICOM_IOD_TYPE_MODULE, FALSE), nullptr);
  // Searching from null covers the whole table, so this also shows that the first module 151 found
  // anywhere is the one of class 71.
  EXPECT_TRUE(vkd::dict::UnderClassIOD(VDicomIOD::Find(nullptr, 151, DICOM_IOD_TYPE_MODULE, FALSE), 71));
}

TEST_F(IODTable, TheEdgeCasesOfTheTable) {
  pDICOMIOD ct = VDicomIOD::FindClass(1);
  ASSERT_NE(ct, nullptr);
  struct Case {
    V_UINT32 tag;
    V_UINT16 usage;
  };
  for (Case c : {Case{0x00100010, DICOM_IOD_USAGE_TYPE_2}, Case{0x00104000, DICOM_IOD_USAGE_TYPE_3},
                 Case{0x0020000D, DICOM_IOD_USAGE_TYPE_1}}) {
    // Class 1 gives one attribute for each usage: the patient's name is Type 2, the patient
    // comments are Type 3 and the Study Instance UID is Type 1.
    pDICOMIOD a = AttributeOf(ct, c.tag);
    ASSERT_NE(a, nullptr) << std::hex << c.tag;
    EXPECT_EQ(a->nUsage, c.usage) << std::hex << c.tag;
  }
  pDICOMIOD overlay = VDicomIOD::FindModule(1, DICOM_IOD_MODULE_OVERLAY_PLANE);
  ASSERT_NE(overlay, nullptr);
  ASSERT_NE(overlay->pChild, nullptr);
  // The table holds the overlay attributes once, for group 6000. Groups 6002 and up have no nodes
  // here; a data set's FindModule derives them from this one.
  EXPECT_EQ(overlay->pChild->nCode, 0x60000010u);
  // Worklist attributes carry their return-key types; the rest is optional there.
  pDICOMIOD sps = VDicomIOD::FindModule(84, DICOM_IOD_MODULE_SCHEDULED_PROCEDURE_STEP_MODULE);
  ASSERT_NE(sps, nullptr);
  pDICOMIOD seq = ChildWithCode(sps, 0x00400100, DICOM_IOD_TYPE_ELEMENT);
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(seq->nUsage, DICOM_IOD_USAGE_TYPE_1);
  // Modality is looked up inside the sequence, because its usage there is separate from that of a
  // Modality in another module.
  pDICOMIOD modality = ChildWithCode(seq, 0x00080060, DICOM_IOD_TYPE_ELEMENT);
  ASSERT_NE(modality, nullptr);
  EXPECT_EQ(modality->nUsage, DICOM_IOD_USAGE_TYPE_1);
  // Query/retrieve levels hold their keys directly.
  pDICOMIOD patientLevel = VDicomIOD::FindClass(72);
  ASSERT_NE(patientLevel->pChild, nullptr);
  // These classes have no module level in between, so code that expects every child of a class to
  // be a module would go wrong on them.
  EXPECT_EQ(patientLevel->pChild->nType, DICOM_IOD_TYPE_ELEMENT);
  EXPECT_EQ(ChildWithCode(patientLevel, 0x00100020, DICOM_IOD_TYPE_ELEMENT)->nUsage, DICOM_IOD_USAGE_KEY_UNIQUE);
}

TEST_F(IODTable, ModulesThatOtherSubsystemsReadHaveAttributes) {
  struct Case {
    V_UINT32 nClass;
    V_UINT32 nModule;
  };
  // FindModule looks within one class, so each module is paired with a class that contains it.
  const Case cases[] = {
      {1, DICOM_IOD_MODULE_GENERAL_EQUIPMENT},     {1, DICOM_IOD_MODULE_GENERAL_IMAGE},
      {1, DICOM_IOD_MODULE_IMAGE_PIXEL},           {1, DICOM_IOD_MODULE_OVERLAY_PLANE},
      {11, DICOM_IOD_MODULE_CURVE},                {85, DICOM_IOD_MODULE_GRAPHIC_ANNOTATION},
      {83, DICOM_IOD_MODULE_SR_DOCUMENT_GENERAL},  {83, DICOM_IOD_MODULE_SR_DOCUMENT_CONTENT},
      {87, DICOM_IOD_MODULE_WAVEFORM},             {87, DICOM_IOD_MODULE_WAVEFORM_ANNOTATION},
  };
  for (const Case& c : cases) {
    pDICOMIOD m = VDicomIOD::FindModule(c.nClass, c.nModule);
    ASSERT_NE(m, nullptr) << "class " << c.nClass << " module " << c.nModule;
    EXPECT_NE(m->pChild, nullptr) << "module " << c.nModule << " is empty";
  }
}

// Letters become capitals, and each run of spaces or punctuation becomes one underscore. Class 79,
// "Patient level  for the patient/study only query/retrieve model", shows both: its double space
// and its slashes each give a single underscore.
TEST_F(IODTable, GeneratedConstantsFollowTheNamingRule) {
  EXPECT_EQ(DICOM_IOD_CLASS_COMPUTED_TOMOGRAPHY_IMAGE_STORAGE, 1);
  EXPECT_EQ(DICOM_IOD_CLASS_NUCLEAR_MEDICINE_IMAGE_STORAGE_RETIRED, 4);
  EXPECT_EQ(DICOM_IOD_CLASS_DIGITAL_X_RAY_IMAGE_STORAGE_FOR_PRESENTATION, 27);
  EXPECT_EQ(DICOM_IOD_CLASS_PATIENT_LEVEL_FOR_THE_PATIENT_STUDY_ONLY_QUERY_RETRIEVE_MODEL, 79);
  EXPECT_EQ(DICOM_IOD_MODULE_XA_POSITIONER, 53);
  EXPECT_EQ(DICOM_IOD_MODULE_XRF_POSITIONER, 57);
  EXPECT_EQ(DICOM_IOD_MODULE_IMAGE_BOX_PRESENTATION, 121);
  EXPECT_EQ(DICOM_IOD_MODULE_COLOR_IMAGE_BOX_PRESENTATION, 122);
  EXPECT_EQ(DICOM_IOD_MODULE_CONTRAST_BOLUS, 8);
  EXPECT_EQ(DICOM_IOD_MODULE_NM_SERIES_RETIRED, 140);
  EXPECT_EQ(DICOM_IOD_MODULE_OVERLAY_CURVE_ACTIVATION, 206);
}

}  // namespace
