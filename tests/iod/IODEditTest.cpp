// Editing the IOD table: placement by Insert, what Delete returns, the string setters,
// start-up and shut-down, and the look-up index against the plain walk.
#include "DictIOD.hpp"

#include <VKDicom/VDicomIOD.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Null and the empty string both give an empty result, so a comparison through this cannot tell
// them apart.
std::u16string Text(const V_WCHAR* p) { return p ? std::u16string(p) : std::u16string(); }

pDICOMIOD LastTop() { return VDicomIOD::GetLast(nullptr, TRUE); }

// The IOD table is static state shared by the whole test program. It is rebuilt before each test
// and again after it, so edits do not leak into tests that run later.
class IODEdit : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(VDicomIOD::Default()); }
  void TearDown() override { VDicomIOD::Default(); }
};

// The cases run one after another on the same table without a rebuild. That works because each
// expects its node to be the last of its run, whatever earlier cases have added there.
TEST_F(IODEdit, InsertPlacesNodesByTypeAndNeighbour) {
  pDICOMIOD ct = VDicomIOD::FindClass(1);
  pDICOMIOD patient = VDicomIOD::FindModule(1, 0);
  pDICOMIOD name = patient->pChild;
  ASSERT_NE(name, nullptr);
  struct Case {
    const char* what;
    pDICOMIOD neighbor;
    BOOL bChild;
    V_UINT8 type;
    // Where the node must end up: its parent, and last in that run.
    pDICOMIOD parent;
  };
  const Case cases[] = {
      {"a class ignores its neighbour", patient, TRUE, DICOM_IOD_TYPE_CLASS, nullptr},
      {"a class without neighbour", nullptr, FALSE, DICOM_IOD_TYPE_CLASS, nullptr},
      {"a module beside a class becomes its last child", ct, FALSE, DICOM_IOD_TYPE_MODULE, ct},
      {"a module with bChild below a module", patient, TRUE, DICOM_IOD_TYPE_MODULE, patient},
      {"an attribute with bChild", name, TRUE, DICOM_IOD_TYPE_ELEMENT, name},
      {"an attribute without bChild joins the neighbour's run", name, FALSE, DICOM_IOD_TYPE_ELEMENT, patient},
      {"a module without bChild beside a module", patient, FALSE, DICOM_IOD_TYPE_MODULE, ct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All the nodes get code 9999. Two of them are modules below class 1, so Insert has to accept
    // a code its siblings already use.
    pDICOMIOD p = VDicomIOD::Insert(c.neighbor, c.bChild, 9999, u"new", c.type, 1, u"d");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pParent, c.parent);
    EXPECT_EQ(p->pNext, nullptr);
    // A class has no parent whose pLastChild could be compared, so the end of the top-level run is
    // looked up instead.
    if (c.parent)
      EXPECT_EQ(c.parent->pLastChild, p);
    else
      EXPECT_EQ(LastTop(), p);
    EXPECT_EQ(Text(p->pszName), u"new");
    EXPECT_EQ(Text(p->pszDescription), u"d");
    EXPECT_TRUE(VDicomIOD::Exists(p));
  }
}

// Only a class can do without a neighbour, since a module or attribute takes its place from one. A
// null name or description is refused as well, while an empty description is accepted elsewhere in
// these tests.
TEST_F(IODEdit, InsertRefusesWhatItCannotPlace) {
  pDICOMIOD patient = VDicomIOD::FindModule(1, 0);
  EXPECT_EQ(VDicomIOD::Insert(nullptr, TRUE, 1, u"m", DICOM_IOD_TYPE_MODULE, 0, u""), nullptr);
  EXPECT_EQ(VDicomIOD::Insert(nullptr, FALSE, 1, u"e", DICOM_IOD_TYPE_ELEMENT, 3, u""), nullptr);
  EXPECT_EQ(VDicomIOD::Insert(patient, TRUE, 1, nullptr, DICOM_IOD_TYPE_ELEMENT, 3, u""), nullptr);
  EXPECT_EQ(VDicomIOD::Insert(patient, TRUE, 1, u"e", DICOM_IOD_TYPE_ELEMENT, 3, nullptr), nullptr);
  EXPECT_EQ(VDicomIOD::Insert(nullptr, FALSE, 200, nullptr, DICOM_IOD_TYPE_CLASS, 2, u""), nullptr);
  // A neighbour that is not a node of the table.
  DICOMIOD stranger{};
  EXPECT_EQ(VDicomIOD::Insert(&stranger, TRUE, 1, u"e", DICOM_IOD_TYPE_ELEMENT, 3, u""), nullptr);
}

TEST_F(IODEdit, DeleteReturnsNextElsePreviousElseParent) {
  pDICOMIOD ct = VDicomIOD::FindClass(1);
  // The tree is a with children b, c, d, and one node below c. Deleting c gives d, not its own
  // child; d has no next sibling, so it gives b; b is then alone, so it gives a.
  pDICOMIOD a = VDicomIOD::Insert(ct, FALSE, 5000, u"a", DICOM_IOD_TYPE_MODULE, 0, u"");
  pDICOMIOD b = VDicomIOD::Insert(a, TRUE, 1, u"b", DICOM_IOD_TYPE_ELEMENT, 3, u"");
  pDICOMIOD c = VDicomIOD::Insert(a, TRUE, 2, u"c", DICOM_IOD_TYPE_ELEMENT, 3, u"");
  pDICOMIOD d = VDicomIOD::Insert(a, TRUE, 3, u"d", DICOM_IOD_TYPE_ELEMENT, 3, u"");
  VDicomIOD::Insert(c, TRUE, 4, u"below c", DICOM_IOD_TYPE_ELEMENT, 3, u"");
  EXPECT_EQ(VDicomIOD::Delete(c), d);   // next sibling
  EXPECT_EQ(VDicomIOD::Delete(d), b);   // previous sibling
  EXPECT_EQ(VDicomIOD::Delete(b), a);   // parent
  EXPECT_EQ(VDicomIOD::Delete(nullptr), nullptr);
  // b is a stale pointer by now; the test passes it on as an address but does not read through it.
  EXPECT_FALSE(VDicomIOD::Exists(b));
  EXPECT_EQ(a->pChild, nullptr);
  // Deleting a class with its subtree leaves no module of it to find.
  pDICOMIOD next = VDicomIOD::GetNext(ct, TRUE);
  // The expected neighbour was fetched before this call, because ct may not be read once it is
  // deleted.
  EXPECT_EQ(VDicomIOD::Delete(ct), next);
  EXPECT_EQ(VDicomIOD::FindClass(1), nullptr);
  EXPECT_EQ(VDicomIOD::FindModule(1, 0), nullptr);
}

TEST_F(IODEdit, StringSettersCopyAndRefuseNull) {
  pDICOMIOD ct = VDicomIOD::FindClass(1);
  const V_WCHAR* before = ct->pszName;
  EXPECT_FALSE(VDicomIOD::SetName(ct, nullptr));
  EXPECT_FALSE(VDicomIOD::SetName(nullptr, u"x"));
  EXPECT_FALSE(VDicomIOD::SetDescription(ct, nullptr));
  // Compares pointers, not text: a refused call must leave the old string itself in place, not
  // replace it by an equal one.
  EXPECT_EQ(ct->pszName, before);
  std::u16string name = u"renamed";
  ASSERT_TRUE(VDicomIOD::SetName(ct, name.c_str()));
  name[0] = u'X';  // the table holds its own copy
  EXPECT_EQ(Text(ct->pszName), u"renamed");
  // Source and target are the same buffer here, so the setter has to copy the text before it
  // releases the old string.
  ASSERT_TRUE(VDicomIOD::SetName(ct, ct->pszName));  // its own current name
  EXPECT_EQ(Text(ct->pszName), u"renamed");
  ASSERT_TRUE(VDicomIOD::SetDescription(ct, u"1.2.3"));
  EXPECT_EQ(VDicomIOD::FindClass(1), ct);
  EXPECT_EQ(Text(ct->pszDescription), u"1.2.3");
}

TEST_F(IODEdit, StartupShutdownStartupAndDefaultAfterEdits) {
  // The count is taken from the fresh table, so the test needs no fixed number and still notices
  // modules lost or doubled by a second Default.
  const V_UINT32 nModules = VDicomIOD::GetCountModule(1);
  ASSERT_GT(nModules, 0u);
  VDicomIOD::Reset();
  EXPECT_EQ(VDicomIOD::GetFirst(nullptr, FALSE), nullptr);
  EXPECT_EQ(VDicomIOD::FindClass(1), nullptr);
  EXPECT_EQ(VDicomIOD::Find(nullptr, 0, DICOM_IOD_TYPE_MODULE, FALSE), nullptr);
  VDicomIOD::Reset();  // twice is harmless
  ASSERT_TRUE(VDicomIOD::Default());
  EXPECT_EQ(VDicomIOD::GetCountModule(1), nModules);

  // One edit of each kind, a rename, a removal and an addition, so that Default has to undo all
  // three and not merely add what is missing.
  VDicomIOD::SetName(VDicomIOD::FindClass(1), u"edited");
  VDicomIOD::Delete(VDicomIOD::FindModule(1, 0));
  VDicomIOD::Insert(nullptr, FALSE, 500, u"extra", DICOM_IOD_TYPE_CLASS, 2, u"");
  ASSERT_TRUE(VDicomIOD::Default());
  EXPECT_EQ(Text(VDicomIOD::FindClass(1)->pszName), u"Computed Tomography Image Storage");
  EXPECT_EQ(VDicomIOD::GetCountModule(1), nModules);
  EXPECT_EQ(VDicomIOD::FindClass(500), nullptr);
  VDicomIOD::SetInitialized(FALSE);  // does nothing
  EXPECT_NE(VDicomIOD::FindClass(1), nullptr);
}

TEST_F(IODEdit, ModuleQueriesOfTheTable) {
  // FindIndexModule counts module children only; the index-th child may be anything.
  pDICOMIOD ct = VDicomIOD::FindClass(1);
  std::vector<pDICOMIOD> children;
  for (pDICOMIOD c = ct->pChild; c; c = c->pNext) children.push_back(c);
  ASSERT_GE(children.size(), 4u);
  EXPECT_EQ(VDicomIOD::FindIndexModule(1, 0), children[0]);
  EXPECT_EQ(VDicomIOD::FindIndexModule(1, 3), children[3]);
  EXPECT_EQ(VDicomIOD::FindIndexModule(1, V_UINT32(children.size())), nullptr);
  EXPECT_EQ(VDicomIOD::GetCountModule(1), children.size());
  EXPECT_EQ(VDicomIOD::FindIndexModule(0xFFFF, 0), nullptr);
  EXPECT_EQ(VDicomIOD::GetCountModule(0xFFFF), 0u);
  // A non-module child between modules is passed over by the count only.
  pDICOMIOD attr = VDicomIOD::Insert(children[0], FALSE, 0x00100010, u"stray", DICOM_IOD_TYPE_ELEMENT, 3, u"");
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(VDicomIOD::GetCountModule(1), children.size());
  // With n modules the stray attribute is appended at index n, while the module count stays n. The
  // index runs over children of every type, so the two agree only as long as a class holds nothing
  // but modules.
  EXPECT_EQ(VDicomIOD::FindIndexModule(1, V_UINT32(children.size())), attr);
  // FindModule searches the whole subtree of the class, depth first.
  EXPECT_EQ(VDicomIOD::FindModule(71, 151)->pParent->nCode, 0x00041220u);
}

// Random edits; after each, the indexed look-ups must give what the plain walk gives.
TEST_F(IODEdit, IndexedLookupsAgreeWithThePlainWalk) {
  // The seed is fixed, so a failing step number leads to the same edits on the next run.
  std::mt19937 rng(20261222);
  std::vector<pDICOMIOD> nodes;
  // Delete, Default and Reset leave old node pointers stale, so the list is rebuilt after each
  // edit, before the next node is picked from it.
  auto refresh = [&] {
    nodes.clear();
    for (pDICOMIOD p = VDicomIOD::GetFirst(nullptr, FALSE); p; p = VDicomIOD::GetNext(p, FALSE)) nodes.push_back(p);
  };
  auto check = [&](int step) {
    // 0, 1, 7, 300 and 301 are codes that the edits below can insert; the others are touched only
    // by deletes and rebuilds.
    for (V_UINT32 code : {0u, 1u, 7u, 10u, 150u, 151u, 204u, 252u, 300u, 301u}) {
      ASSERT_EQ(VDicomIOD::Find(nullptr, code, DICOM_IOD_TYPE_MODULE, FALSE), vkd::dict::FindFirstModuleIODWalk(code))
          << "step " << step << " module " << code;
      ASSERT_EQ(VDicomIOD::FindClass(code), vkd::dict::FindClassIODWalk(code)) << "step " << step << " class " << code;
    }
  };
  refresh();
  for (int step = 0; step < 250; ++step) {
    const unsigned op = rng() % 100;
    // An empty table fails this test and the next one, so any op from 0 to 84 then ends in
    // Default. A Reset is therefore soon followed by a full table again.
    if (op < 45 && !nodes.empty()) {
      pDICOMIOD n = nodes[rng() % nodes.size()];
      const V_UINT8 type = V_UINT8(rng() % 3);
      // Three times in four the code is 0 to 7, which gives duplicates where the first match in
      // walk order has to win; otherwise it is 300 or 301.
      const V_UINT32 code = type == DICOM_IOD_TYPE_ELEMENT ? 0x00100010u : V_UINT32(rng() % 4 ? rng() % 8 : 300 + rng() % 2);
      VDicomIOD::Insert(n, rng() % 2, code, u"r", type, 0, u"");
    } else if (op < 85 && !nodes.empty()) {
      // Deleting near the top drops much of the table: prefer deep nodes.
      pDICOMIOD n = nodes[nodes.size() - 1 - rng() % (nodes.size() < 50 ? nodes.size() : 50)];
      // One time in four any node may go, so whole classes with their subtrees are deleted too.
      if (rng() % 4 == 0) n = nodes[rng() % nodes.size()];
      VDicomIOD::Delete(n);
    } else if (op < 92) {
      VDicomIOD::Default();
    } else if (op < 94) {
      VDicomIOD::Reset();
    } else {
      // Adds classes with codes 0 to 2 at the end of the top level, so class 1 can exist twice, or
      // come back after its deletion.
      VDicomIOD::Insert(nullptr, FALSE, rng() % 3, u"class", DICOM_IOD_TYPE_CLASS, 2, u"");
    }
    refresh();
    check(step);
    // A failed ASSERT inside the check lambda leaves only the lambda, so the loop has to be
    // stopped here.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
