// Classes and modules of data sets: GetClass, SetClass through InitDS, and the module
// members of the data set.
#include "DSPrivate.hpp"

#include <VKDicom/VDicomDS.hpp>
#include <VKDicom/VDicomIOD.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr give a data set back through V_DicomFreeDS, the counterpart of V_DicomCreateDS,
// instead of through delete.
struct FreeDS {
  void operator()(VDicomDS* p) const { V_DicomFreeDS(p); }
};
using DS = std::unique_ptr<VDicomDS, FreeDS>;
DS NewDS() { return DS(V_DicomCreateDS(nullptr)); }

constexpr V_UINT32 kItem = 0xFFFEE000u;

// Without a parent the element goes to the top level, otherwise below the parent. Failures are
// reported with ADD_FAILURE because ASSERT macros cannot be used in a function that returns a
// value.
pDICOMELEMENT Put(VDicomDS& ds, V_UINT32 tag, const std::string& value, pDICOMELEMENT parent = nullptr) {
  pDICOMELEMENT p = ds.InsertElement(parent, parent ? TRUE : FALSE, tag, 0, FALSE, 0xFFFFFFFF);
  if (!p) {
    ADD_FAILURE() << "insert " << std::hex << tag;
    return nullptr;
  }
  // Raw bytes: no pad, so that NUL and odd lengths reach the reader as they are.
  if (!value.empty() && !ds.InsertBinaryValue(p, value.data(), 0, V_UINT32(value.size())))
    ADD_FAILURE() << "value of " << std::hex << tag;
  return p;
}

// Strips trailing NULs and spaces, with which DICOM pads values to even length, so tests can
// compare plain text. A missing element gives "<missing>", an empty one gives "".
std::string ValueOf(VDicomDS& ds, V_UINT32 tag) {
  pDICOMELEMENT p = ds.FindFirstElement(nullptr, tag, TRUE);
  if (!p) return "<missing>";
  // Meant for elements with a real length. A sequence of undefined length has nLength 0xFFFFFFFF,
  // which would be taken as the string size.
  std::string s(p->nLength, '\0');
  if (p->nLength) ds.GetBinaryValue(p, s.data(), 0, p->nLength);
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Has(VDicomDS& ds, V_UINT32 tag) { return ds.FindFirstElement(nullptr, tag, TRUE) != nullptr; }

// Reads the class through GetInfoDS, the second way to it beside GetClass; the tests below expect
// both to agree.
V_UINT32 ClassOf(VDicomDS& ds) {
  V_UINT32 c = 0;
  ds.GetInfoDS(&c, nullptr);
  return c;
}

TEST(DataSetClass, FromTheSOPClassUIDs) {
  struct Case {
    const char* what;
    std::optional<std::string> media;  // (0002,0002)
    std::optional<std::string> sop;    // (0008,0016)
    V_UINT32 nClass;
    BOOL bAnswer;
  };
  const std::string ct = "1.2.840.10008.5.1.4.1.1.2";
  const Case cases[] = {
      {"media storage CT", ct, "1.2.840.10008.5.1.4.1.1.7", 1, TRUE},
      {"SOP class SC without media storage", {}, "1.2.840.10008.5.1.4.1.1.7", 9, TRUE},
      {"a UID no class lists", "1.2.3.4", {}, 0xFFFF, TRUE},
      {"neither", {}, {}, 0xFFFF, FALSE},
      {"empty UID, not a query/retrieve level", "", {}, 0xFFFF, TRUE},
      {"padded with NUL", ct + std::string(1, '\0'), {}, 1, TRUE},
      {"padded with a space", ct + " ", {}, 1, TRUE},
      {"a prefix of a class UID", "1.2.840.10008.5.1.4.1.1", {}, 0xFFFF, TRUE},
      {"1,000-byte UID", std::string(1000, '1'), {}, 0xFFFF, TRUE},
      {"CT followed by 1,000 more bytes", ct + std::string(1000, '9'), {}, 0xFFFF, TRUE},
      {"the Basic Directory", "1.2.840.10008.1.3.10", {}, 71, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DS ds = NewDS();
    // Tests whether the optional is set, not whether its text is empty: "" inserts an element
    // without a value, {} inserts none.
    if (c.media) Put(*ds, 0x00020002, *c.media);
    if (c.sop) Put(*ds, 0x00080016, *c.sop);
    // A start value that no case expects, so the test notices if GetClass leaves it alone when it
    // returns FALSE.
    V_UINT32 nClass = 12345;
    EXPECT_EQ(ds->GetClass(&nClass), c.bAnswer);
    EXPECT_EQ(nClass, c.nClass);
    EXPECT_EQ(ClassOf(*ds), c.nClass);
  }
}

TEST(DataSetClass, ARenamedUIDListIsWhatTheTableSays) {
  // The class comes from the table as it stands, not from a list of its own.
  ASSERT_TRUE(VDicomIOD::Default());
  // The C++ literal holds a single backslash, which separates two UIDs. The data set carries the
  // second one, so the whole list has to be searched.
  ASSERT_TRUE(VDicomIOD::SetDescription(VDicomIOD::FindClass(9), u"9.9.9\\1.2.3"));
  DS ds = NewDS();
  Put(*ds, 0x00080016, "1.2.3");
  EXPECT_EQ(ClassOf(*ds), 9u);
  ASSERT_TRUE(VDicomIOD::Default());
  // The data set is unchanged, yet its class is now unknown: the class is worked out when asked
  // for and not kept from the earlier call.
  EXPECT_EQ(ClassOf(*ds), 0xFFFFu);
}

TEST(InitDS, FillsAClass) {
  ASSERT_TRUE(VDicomIOD::Default());
  struct Case {
    V_UINT16 nFlags;
    bool bType3;
  };
  for (Case c : {Case{0, true}, Case{DS_REQUIRED_ELEMENTS_ONLY, false}}) {
    SCOPED_TRACE(c.nFlags);
    DS ds = NewDS();
    ASSERT_EQ(ds->InitDS(1, c.nFlags), DICOM_SUCCESS);
    EXPECT_EQ(ValueOf(*ds, 0x00080060), "CT");
    EXPECT_EQ(ValueOf(*ds, 0x00020016), "VELMKIT");
    EXPECT_EQ(ValueOf(*ds, 0x00020002), "1.2.840.10008.5.1.4.1.1.2");
    EXPECT_EQ(ValueOf(*ds, 0x00080016), "1.2.840.10008.5.1.4.1.1.2");
    EXPECT_EQ(ClassOf(*ds), 1u);
    EXPECT_TRUE(Has(*ds, 0x00100010));
    EXPECT_TRUE(Has(*ds, 0x0020000D));
    // (0010,4000) is Type 3 in class 1, so it tells the two flag values apart.
    EXPECT_EQ(Has(*ds, 0x00104000), c.bType3);
    V_UINT16 flags = 0;
    ds->GetInfoDS(nullptr, &flags);
    // The flag must also stay readable from the data set after InitDS.
    EXPECT_EQ(flags & DS_REQUIRED_ELEMENTS_ONLY, c.nFlags & DS_REQUIRED_ELEMENTS_ONLY);
  }
}

TEST(InitDS, DirectoryAndCommandSets) {
  DS ds = NewDS();
  ASSERT_EQ(ds->InitDS(71, 0x0024), DICOM_SUCCESS);
  pDICOMELEMENT seq = ds->FindFirstElement(nullptr, 0x00041220, TRUE);
  ASSERT_NE(seq, nullptr);
  // The record sequence starts empty and with undefined length, so no directory record exists yet.
  EXPECT_EQ(seq->nLength, 0xFFFFFFFFu);
  EXPECT_EQ(seq->pChild, nullptr);
  EXPECT_TRUE(Has(*ds, 0x00041200));
  V_UINT16 flags = 0;
  ds->GetInfoDS(nullptr, &flags);
  EXPECT_EQ(flags & DS_TRANSFER_SYNTAX_MASK, 0x0024);

  ASSERT_EQ(ds->InitDS(0xFFFF, 0x0014), DICOM_SUCCESS);
  // The same data set still held the directory elements, so InitDS must drop the old content even
  // when the class is 0xFFFF and brings none.
  EXPECT_EQ(ds->GetFirstElement(nullptr, FALSE, TRUE), nullptr);
  ds->GetInfoDS(nullptr, &flags);
  EXPECT_EQ(flags & DS_TRANSFER_SYNTAX_MASK, 0x0014);
  EXPECT_EQ(ClassOf(*ds), 0xFFFFu);
}

TEST(InitDS, TakesOnlyTheFlagGroupsThatAreSet) {
  struct Case {
    V_UINT16 nFlags;
    V_UINT16 expected;  // under mask 0x14FF
  };
  // After ResetDS the flags are 0x0025; group lengths and explicit lengths are cleared.
  const Case cases[] = {
      {0x0000, 0x0025}, {0x0002, 0x0026}, {0x0008, 0x0029}, {0x0010, 0x0015},
      {0x0040 | 0x0080, 0x0025}, {0x001A, 0x001A}, {0x0400, 0x0425}, {0x1000, 0x1025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nFlags);
    DS ds = NewDS();
    ASSERT_EQ(ds->InitDS(0xFFFF, c.nFlags), DICOM_SUCCESS);
    V_UINT16 flags = 0;
    ds->GetInfoDS(nullptr, &flags);
    EXPECT_EQ(flags & 0x14FF, c.expected);
  }
}

TEST(InitDS, WorklistAndQueryIdentifiers) {
  DS ds = NewDS();
  ASSERT_EQ(ds->InitDS(84, DS_REQUIRED_ELEMENTS_ONLY), DICOM_SUCCESS);
  pDICOMELEMENT sps = ds->FindFirstElement(nullptr, 0x00400100, TRUE);
  ASSERT_NE(sps, nullptr);
  ASSERT_NE(sps->pChild, nullptr);  // one item
  // The item is the child of the sequence, and its own child is the first element inside it, where
  // the search for Modality starts.
  EXPECT_NE(ds->FindFirstElement(sps->pChild->pChild, 0x00080060, TRUE), nullptr);
  EXPECT_TRUE(Has(*ds, 0x00100010));
  EXPECT_FALSE(Has(*ds, 0x00101040));  // Patient's Address: not a return key

  // Reuses the data set that held (0010,0010) a moment ago, so its absence below also shows that
  // InitDS cleared the worklist content.
  ASSERT_EQ(ds->InitDS(72, DS_REQUIRED_ELEMENTS_ONLY), DICOM_SUCCESS);
  EXPECT_TRUE(Has(*ds, 0x00100020));   // the unique key
  EXPECT_FALSE(Has(*ds, 0x00100010));  // a required key
  EXPECT_FALSE(Has(*ds, 0x00020002));  // a level has no UID
  ASSERT_EQ(ds->InitDS(72, 0), DICOM_SUCCESS);
  EXPECT_TRUE(Has(*ds, 0x00100010));
}

// A data set of class 1 holding the given tags with one byte pairs of value.
DS DataSetOfCT(const std::vector<V_UINT32>& tags) {
  // The SOP class element is what makes this class 1; without it the class would be unknown and
  // the module queries would find nothing.
  DS ds = NewDS();
  Put(*ds, 0x00080016, "1.2.840.10008.5.1.4.1.1.2");
  for (V_UINT32 t : tags) Put(*ds, t, "12");
  return ds;
}

TEST(Modules, FindModuleSearchesSixteenRepeatingGroups) {
  DS ds = DataSetOfCT({0x60000010, 0x60020010, 0x60020011, 0x60200010});
  pDICOMMODULE m = ds->FindModule(DICOM_IOD_MODULE_OVERLAY_PLANE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->nModule, V_UINT32(DICOM_IOD_MODULE_OVERLAY_PLANE));
  std::vector<V_UINT32> found;
  for (V_UINT32 i = 0; i < m->nCount; ++i) found.push_back(m->pElement[i]->nTag);
  // The sixteen even groups from 6000 end at 0x6000 + 2 * 15 = 0x601E. (6020,0010) lies one step
  // further and is left out, although it is in the data set.
  EXPECT_EQ(found, (std::vector<V_UINT32>{0x60000010, 0x60020010, 0x60020011}));
  EXPECT_EQ(ds->FindModule(DICOM_IOD_MODULE_CT_IMAGE), nullptr);  // nothing of it present
  EXPECT_EQ(ds->FindModule(DICOM_IOD_MODULE_PATIENT_KEY), nullptr);  // not a CT module
}

TEST(Modules, RepeatingGroupsNearTheTopDoNotWrap) {
  // A module of the table whose attributes sit in group FFF0: groups FFF0 to FFFE only.
  ASSERT_TRUE(VDicomIOD::Default());
  pDICOMIOD m = VDicomIOD::Insert(VDicomIOD::FindClass(1), FALSE, 4000, u"high", DICOM_IOD_TYPE_MODULE, 2, u"");
  ASSERT_NE(VDicomIOD::Insert(m, TRUE, 0xFFF00010, u"a", DICOM_IOD_TYPE_ELEMENT, 3, u""), nullptr);
  // The eighth group from FFF0 is FFFE. In 16 bits the ninth and tenth would wrap to 0000 and
  // 0002, so the first two elements are just what a wrapping search would wrongly pick up.
  DS ds = DataSetOfCT({0x00000010, 0x00020010, 0xFFF00010, 0xFFFA0010});
  pDICOMMODULE found = ds->FindModule(4000);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->nCount, 2u);
  EXPECT_EQ(found->pElement[0]->nTag, 0xFFF00010u);
  EXPECT_EQ(found->pElement[1]->nTag, 0xFFFA0010u);
  // The added module sits in the shared table, which has no fixture here to restore it.
  ASSERT_TRUE(VDicomIOD::Default());
}

TEST(Modules, InsertModuleCases) {
  ASSERT_TRUE(VDicomIOD::Default());
  DS ds = DataSetOfCT({});
  // Twice: the second time changes nothing.
  pDICOMMODULE m = ds->InsertModule(DICOM_IOD_MODULE_PATIENT, TRUE);
  ASSERT_NE(m, nullptr);
  // Copied because the result points to a buffer that later module calls on the same data set
  // reuse; comparing through m alone would compare the buffer with itself.
  std::vector<pDICOMELEMENT> first(m->pElement, m->pElement + m->nCount);
  pDICOMELEMENT seq = ds->FindFirstElement(nullptr, 0x00081120, TRUE);  // Referenced Patient Sequence
  ASSERT_NE(seq, nullptr);
  ASSERT_NE(seq->pChild, nullptr);
  // Inserting the module gives its sequence exactly one item, and repeating the call must not
  // append another.
  EXPECT_EQ(seq->pChild->pNext, nullptr);
  m = ds->InsertModule(DICOM_IOD_MODULE_PATIENT, TRUE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::vector<pDICOMELEMENT>(m->pElement, m->pElement + m->nCount), first);
  EXPECT_EQ(seq->pChild->pNext, nullptr);  // still one item

  // The modules of the Basic Directory are refused for this data set, in contrast to RT Dose
  // below, which is also foreign to class 1.
  EXPECT_EQ(ds->InsertModule(DICOM_IOD_MODULE_STUDY_KEY, TRUE), nullptr);  // a Basic Directory module
  EXPECT_EQ(ds->InsertModule(DICOM_IOD_MODULE_FILE_SET_IDENTIFICATION, TRUE), nullptr);
  EXPECT_FALSE(Has(*ds, 0x00041130));

  // A module the class lacks comes from its first node anywhere.
  EXPECT_EQ(VDicomIOD::FindModule(1, DICOM_IOD_MODULE_RT_DOSE), nullptr);
  m = ds->InsertModule(DICOM_IOD_MODULE_RT_DOSE, TRUE);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(Has(*ds, 0x30040002));  // Dose Units

  // A module standing inside a sequence of the table is not inserted at the top level.
  pDICOMIOD inner = VDicomIOD::Insert(VDicomIOD::FindModule(1, 0)->pChild, TRUE, 4001, u"inner",
                                      DICOM_IOD_TYPE_MODULE, 0, u"");
  // Gives the inner module an attribute, so that the refusal below cannot come from the module
  // being empty.
  ASSERT_NE(VDicomIOD::Insert(inner, TRUE, 0x00091010, u"x", DICOM_IOD_TYPE_ELEMENT, 3, u""), nullptr);
  EXPECT_EQ(ds->InsertModule(4001, TRUE), nullptr);
  ASSERT_TRUE(VDicomIOD::Default());
}

TEST(Modules, ExistingValuesAreKept) {
  DS ds = DataSetOfCT({});
  Put(*ds, 0x00100010, "Doe^Jane");
  ds->InsertModule(DICOM_IOD_MODULE_PATIENT, TRUE);
  // InsertModule adds only what is absent; an element already there keeps its value.
  EXPECT_EQ(ValueOf(*ds, 0x00100010), "Doe^Jane");
}

TEST(Modules, DeleteModuleEmptiesTheBuffer) {
  DS ds = DataSetOfCT({0x60000010, 0x60020010, 0x00100010});
  // Kept across the delete on purpose: the checks below read the same buffer through this old
  // pointer and must find it emptied.
  pDICOMMODULE m = ds->FindModule(DICOM_IOD_MODULE_OVERLAY_PLANE);
  ASSERT_NE(m, nullptr);
  ds->DeleteModule(DICOM_IOD_MODULE_OVERLAY_PLANE);
  EXPECT_EQ(m->nCount, 0u);
  EXPECT_EQ(m->pElement[0], nullptr);
  EXPECT_FALSE(Has(*ds, 0x60000010));
  // Deleting covers the repeated group 6002 as well as group 6000, for which the table has its
  // nodes.
  EXPECT_FALSE(Has(*ds, 0x60020010));
  EXPECT_TRUE(Has(*ds, 0x00100010));
  EXPECT_EQ(ds->FindModule(DICOM_IOD_MODULE_OVERLAY_PLANE), nullptr);
}

TEST(Modules, CountAndIndexOverTheModulesPresent) {
  ASSERT_TRUE(VDicomIOD::Default());
  DS ds = NewDS();
  ASSERT_EQ(ds->InitDS(1, DS_REQUIRED_ELEMENTS_ONLY), DICOM_SUCCESS);
  // Present: the mandatory modules that hold a required attribute.
  V_UINT32 expected = 0;
  std::vector<V_UINT32> present;
  for (pDICOMIOD mod = VDicomIOD::FindClass(1)->pChild; mod; mod = mod->pNext) {
    if (ds->FindModule(mod->nCode)) {
      ++expected;
      present.push_back(mod->nCode);
    }
  }
  // Guards against an empty comparison: with nothing present, the loop below would pass without
  // checking anything.
  ASSERT_GT(expected, 3u);
  EXPECT_EQ(ds->GetCountModule(), expected);
  for (V_UINT32 i = 0; i < expected; ++i) {
    pDICOMMODULE m = ds->FindIndexModule(i);
    ASSERT_NE(m, nullptr);
    // The index runs over the modules present in the data set, skipping absent ones, unlike
    // VDicomIOD::FindIndexModule, which indexes the children in the table.
    EXPECT_EQ(m->nModule, present[i]);
  }
  EXPECT_EQ(ds->FindIndexModule(expected), nullptr);
  // The Basic Directory and an unknown class have no module queries.
  DS dir = NewDS();
  ASSERT_EQ(dir->InitDS(71, 0), DICOM_SUCCESS);
  EXPECT_EQ(dir->GetCountModule(), 0u);
  EXPECT_EQ(dir->FindModule(DICOM_IOD_MODULE_DIRECTORY_INFORMATION), nullptr);
  DS none = NewDS();
  EXPECT_EQ(none->GetCountModule(), 0u);
  EXPECT_EQ(none->FindIndexModule(0), nullptr);
}

TEST(Modules, CInterface) {
  DS ds = NewDS();
  EXPECT_EQ(V_DicomInitDS(ds.get(), 9, 0), DICOM_SUCCESS);
  // The C functions take the data set as a pointer, so null has to be answered: with an error code
  // here, with a null module at the end of this test.
  EXPECT_EQ(V_DicomInitDS(nullptr, 9, 0), DICOM_ERROR_PARAMETER);
  EXPECT_NE(V_DicomFindModule(ds.get(), DICOM_IOD_MODULE_PATIENT), nullptr);
  EXPECT_GT(V_DicomGetCountModule(ds.get()), 0u);
  EXPECT_NE(V_DicomFindIndexModule(ds.get(), 0), nullptr);
  V_DicomDeleteModule(ds.get(), DICOM_IOD_MODULE_PATIENT);
  EXPECT_EQ(V_DicomFindModule(ds.get(), DICOM_IOD_MODULE_PATIENT), nullptr);
  // Inserting after the delete shows that the emptied module buffer can be filled again.
  EXPECT_NE(V_DicomInsertModule(ds.get(), DICOM_IOD_MODULE_PATIENT, FALSE), nullptr);
  EXPECT_EQ(V_DicomFindModule(nullptr, 0), nullptr);
}

}  // namespace
