// ConformanceDS: the flags of each element against the dictionaries, the pixel-data pass
// through the image stand-in, the callback's power to stop the walk, the edits it cannot
// make, and the caches the walk leaves as they were.
#include "dataset/DSTest.hpp"

#include "DSConformance.hpp"

#include <VKDicom/VDicomTag.hpp>

#include <map>
#include <string>

using namespace dstest;

namespace {

constexpr V_UINT32 kSopClass = 0x00080016;
constexpr const char* kCtClass = "1.2.840.10008.5.1.4.1.1.2";

// A null parent inserts at the top level, any other parent receives the element as a child. The
// value is written as raw bytes, so several values need backslashes in a string VR or U16s for
// 16-bit ones. An empty value leaves the element without one, which the minimum-count case relies
// on.
pDICOMELEMENT Put(VDicomDS& ds, pDICOMELEMENT parent, V_UINT32 nTag, V_UINT16 nVR, const std::string& value) {
  pDICOMELEMENT p = ds.InsertElement(parent, parent != nullptr, nTag, nVR, FALSE, 0);
  EXPECT_NE(p, nullptr);
  if (p && !value.empty() && !ds.SetBinaryValue(p, value.data(), V_UINT32(value.size()))) ADD_FAILURE();
  return p;
}

// Packs the numbers low byte first, two bytes each: 512 becomes 00 02.
std::string U16s(std::initializer_list<uint16_t> v) {
  std::string s;
  for (uint16_t x : v) s += char(x & 0xFF), s += char(x >> 8);
  return s;
}

// Every call of the walk's callback, by element; the result it gives back.
struct Flags {
  // Flags from several calls for one element are merged here, while order gets an entry per call.
  // Comparing the two shows whether an element was reported more than once.
  std::map<pDICOMELEMENT, V_UINT16> of;
  std::vector<pDICOMELEMENT> order;
  // Nonzero lets the walk go on, 0 stops it.
  V_INT32 nAnswer = 1;
  static V_INT32 Record(pDICOMELEMENT p, V_UINT16 nFlags, void* pUser) {
    auto* self = static_cast<Flags*>(pUser);
    self->of[p] |= nFlags;
    self->order.push_back(p);
    return self->nAnswer;
  }
};

// A data set of a known class, so that only what a case adds can be flagged.
DS KnownClass() {
  DS ds = NewDS();
  Put(*ds, nullptr, kSopClass, VR("UI"), kCtClass);
  return ds;
}

// A private row of the tag table for one test; removed again at the end of the scope.
struct TagRowScope {
  // The tag table is shared by the whole process, so a row left behind could change the outcome of
  // other tests. The pointer from Insert is kept because Delete takes the row, not the tag.
  pDICOMTAG pRow;
  TagRowScope(V_UINT32 nTag, V_UINT16 nVR, V_UINT32 nMin, V_UINT32 nMax, V_UINT32 nDivide)
      : pRow(VDicomTag::Insert(nTag, 0xFFFFFFFF, u"conformance test row", nVR, nMin, nMax, nDivide)) {
    EXPECT_NE(pRow, nullptr);
  }
  ~TagRowScope() {
    if (pRow) VDicomTag::Delete(pRow);
  }
};

}  // namespace

TEST(ConformanceDS, EmptyDataSetIsTrueWithoutACall) {
  DS ds = NewDS();
  Flags f;
  // The missing class is reported on the first element; with no element there is nothing to carry
  // that flag.
  EXPECT_TRUE(ds->ConformanceDS(&Flags::Record, &f));
  EXPECT_TRUE(f.order.empty());
  EXPECT_TRUE(V_DicomConformanceDS(ds.get(), nullptr, nullptr));
  EXPECT_FALSE(V_DicomConformanceDS(nullptr, nullptr, nullptr));
}

TEST(ConformanceDS, FlagsOfOneElement) {
  // Rows added for the test: a divider of 0 (never divided by) and "2-2n".
  TagRowScope zero(0x001910F0, VR("US"), 1, DICOM_VM_N, 0);
  TagRowScope pairs(0x001910F1, VR("US"), 2, DICOM_VM_N, 2);
  struct Case {
    const char* what;
    V_UINT32 nTag;
    V_UINT16 nVR;
    std::string value;
    V_UINT16 nFlags;
  };
  // Binary values are counted by length over unit size, so U16s({1, 2}) is 4 / 2 = 2 values.
  // (0028,1101) wants exactly 3 in multiples of 3: 2 values miss the minimum and the divider, 4
  // exceed the maximum and also leave a remainder of 1. The unknown VR ZZ counts single bytes, so
  // "ab" is 2 values where 1 is allowed. Two backslashes separate three empty strings, which
  // satisfies a count of 3.
  const Case cases[] = {
      {"known tag, right VR and count", 0x00280010, VR("US"), U16s({512}), 0},
      {"tag missing from the table", 0x00111001, VR("UN"), "ab", CONFORMANCE_UNKNOWN_TAG},
      {"private tag with a VR of its own", 0x00111001, VR("LO"), "ab", CONFORMANCE_UNKNOWN_TAG | CONFORMANCE_WRONG_VR},
      {"VR outside the table (binary, unit 1)", 0x00280010, VR("ZZ"), "ab",
       CONFORMANCE_UNKNOWN_VR | CONFORMANCE_WRONG_VR | CONFORMANCE_MAX_VM},
      {"wrong VR", 0x00280010, VR("SS"), U16s({1}), CONFORMANCE_WRONG_VR},
      {"no value: below the minimum", 0x00280010, VR("US"), "", CONFORMANCE_MIN_VM},
      {"two values for one", 0x00280010, VR("US"), U16s({1, 2}), CONFORMANCE_MAX_VM},
      {"3 expected, 2 given", 0x00281101, VR("US"), U16s({1, 2}), CONFORMANCE_MIN_VM | CONFORMANCE_DIVIDE_VM},
      {"3 expected, 4 given", 0x00281101, VR("US"), U16s({1, 2, 3, 4}), CONFORMANCE_MAX_VM | CONFORMANCE_DIVIDE_VM},
      {"3 expected, 3 given", 0x00281101, VR("US"), U16s({1, 2, 3}), 0},
      {"2-2n with 3 values", 0x001910F1, VR("US"), U16s({1, 2, 3}), CONFORMANCE_DIVIDE_VM},
      {"2-2n with 4 values", 0x001910F1, VR("US"), U16s({1, 2, 3, 4}), 0},
      {"divider 0", 0x001910F0, VR("US"), U16s({1, 2, 3}), 0},
      {"string VR, one value too many", 0x00200032, VR("DS"), "1\\2\\3\\4",
       CONFORMANCE_MAX_VM | CONFORMANCE_DIVIDE_VM},
      {"string VR, as many as asked", 0x00200032, VR("DS"), "1\\2\\3", 0},
      {"string VR, empty values count", 0x00200032, VR("DS"), "\\\\", 0},
      {"OB counts as one", 0x00420011, VR("OB"), std::string(10, 'x'), 0},
      {"OL counts as one", 0x00660040, VR("OL"), std::string(16, 'x'), 0},
      {"OD counts as one", 0x00660022, VR("OD"), std::string(16, 'x'), 0},
      {"OV counts as one", 0x00720081, VR("OV"), std::string(16, 'x'), 0},
      {"UR counts as one, backslashes and all", 0x00081190, VR("UR"), "http://a\\b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh data set per case keeps one case's element from being reported in the next.
    DS ds = KnownClass();
    pDICOMELEMENT p = Put(*ds, nullptr, c.nTag, c.nVR, c.value);
    ASSERT_NE(p, nullptr);
    Flags f;
    EXPECT_EQ(ds->ConformanceDS(&Flags::Record, &f), c.nFlags ? FALSE : TRUE);
    EXPECT_EQ(f.of.count(p) ? f.of[p] : 0, c.nFlags);
    // One call carries all flags of the element combined, so even a case with three flags expects
    // a single entry.
    EXPECT_EQ(f.order.size(), c.nFlags ? 1u : 0u) << "only the case's element may be flagged";
    // Without a callback the verdict must be the same.
    EXPECT_EQ(V_DicomConformanceDS(ds.get(), nullptr, nullptr), c.nFlags ? FALSE : TRUE);
  }
}

TEST(ConformanceDS, ClassIsFlaggedOnTheFirstElementOnly) {
  DS ds = NewDS();
  pDICOMELEMENT first = Put(*ds, nullptr, 0x00080005, VR("CS"), "ISO_IR 100");
  Put(*ds, nullptr, kSopClass, VR("UI"), "1.2.3.4");
  Put(*ds, nullptr, 0x00100010, VR("PN"), "Doe^John");
  Flags f;
  EXPECT_FALSE(ds->ConformanceDS(&Flags::Record, &f));
  ASSERT_EQ(f.order.size(), 1u);
  // (0008,0005) sorts ahead of the class element (0008,0016). The flag goes to the first element
  // of the tree, and the element that holds the unknown class gets none.
  EXPECT_EQ(f.order[0], first);
  EXPECT_EQ(f.of[first], CONFORMANCE_UNKNOWN_CLASS);

  // Without a class element at all.
  DS bare = NewDS();
  pDICOMELEMENT only = Put(*bare, nullptr, 0x00100010, VR("PN"), "Doe^John");
  Flags g;
  EXPECT_FALSE(bare->ConformanceDS(&Flags::Record, &g));
  EXPECT_EQ(g.of[only], CONFORMANCE_UNKNOWN_CLASS);
}

TEST(ConformanceDS, WalksIntoSequencesAndItems) {
  DS ds = KnownClass();
  pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00081115, VR("SQ"), FALSE, 0);
  ASSERT_NE(sq, nullptr);
  pDICOMELEMENT item = ds->InsertElement(sq, TRUE, kItem, VR("OB"), TRUE, kAppend);
  ASSERT_NE(item, nullptr);
  Put(*ds, item, 0x00081150, VR("UI"), "1.2.3");
  pDICOMELEMENT bad = Put(*ds, item, 0x00280010, VR("US"), U16s({1, 2}));
  // Inserted after bad but sorted before it by tag. This lets the order check below tell tree
  // order from insertion order.
  pDICOMELEMENT nested = ds->InsertElement(item, TRUE, 0x00089215, VR("SQ"), FALSE, 0);
  pDICOMELEMENT inner = ds->InsertElement(nested, TRUE, kItem, VR("OB"), TRUE, kAppend);
  pDICOMELEMENT deep = Put(*ds, inner, 0x00080100, VR("LO"), "x");  // LO where SH belongs
  Flags f;
  EXPECT_FALSE(ds->ConformanceDS(&Flags::Record, &f));
  EXPECT_EQ(f.of.size(), 2u);
  EXPECT_EQ(f.of[bad], CONFORMANCE_MAX_VM);
  EXPECT_EQ(f.of[deep], CONFORMANCE_WRONG_VR);
  EXPECT_EQ(f.order, (std::vector<pDICOMELEMENT>{deep, bad})) << "tree order: (0008,9215) comes before (0028,0010)";
}

TEST(ConformanceDS, ACallbackResultOfZeroStopsTheWalk) {
  DS ds = KnownClass();
  pDICOMELEMENT a = Put(*ds, nullptr, 0x00280010, VR("SS"), U16s({1}));
  Put(*ds, nullptr, 0x00280011, VR("SS"), U16s({1}));
  Flags f;
  f.nAnswer = 0;
  EXPECT_FALSE(ds->ConformanceDS(&Flags::Record, &f));
  // Both SS elements are wrong, so a walk that ignored the answer would have recorded two.
  EXPECT_EQ(f.order, std::vector<pDICOMELEMENT>{a});
  // The busy state must be cleared on an early exit too, or the insert that follows would be
  // refused.
  EXPECT_FALSE(ds->IsBusy());
  // The tree takes edits again.
  EXPECT_NE(ds->InsertElement(nullptr, FALSE, 0x00100020, VR("LO"), FALSE, 0), nullptr);

  // The same when the walk stops in the pixel-data pass.
  DS px = KnownClass();
  // This element passes the first pass without a flag, so the one call recorded below comes from
  // the pixel-data pass.
  Put(*px, nullptr, 0x7FE00010, VR("OW"), U16s({1, 2}));
  Flags g;
  g.nAnswer = 0;
  EXPECT_FALSE(px->ConformanceDS(&Flags::Record, &g));
  EXPECT_EQ(g.order.size(), 1u);
  EXPECT_FALSE(px->IsBusy());
}

namespace {

// A callback that tries to change the tree during the walk. It records the refusals instead of
// asserting on the spot, so the test can also check how many calls there were.
struct Editor {
  VDicomDS* pDS;
  std::vector<bool> refused;  // per call: both the insert and the delete were refused
  bool busySeen = true;
  static V_INT32 Try(pDICOMELEMENT p, V_UINT16, void* pUser) {
    auto* self = static_cast<Editor*>(pUser);
    // Stays true just as long as the data set was busy on each call so far.
    self->busySeen = self->busySeen && self->pDS->IsBusy();
    const bool bInsert = self->pDS->InsertElement(nullptr, FALSE, 0x00100030, VR("DA"), FALSE, 0) == nullptr;
    // p is the element the walk is standing on; removing it would pull the node out from under the
    // walk. A null result counts as a refusal.
    const bool bDelete = self->pDS->DeleteElement(p) == nullptr;
    self->refused.push_back(bInsert && bDelete);
    return 1;
  }
};

// Collects the tags in tree order, nested elements included, to compare the tree before and after
// a walk.
std::vector<V_UINT32> Tags(VDicomDS& ds) {
  std::vector<V_UINT32> v;
  for (pDICOMELEMENT p = ds.GetFirstElement(nullptr, FALSE, TRUE); p; p = ds.GetNextElement(p, FALSE, TRUE))
    v.push_back(p->nTag);
  return v;
}

}  // namespace

TEST(ConformanceDS, TheCallbackCannotEditTheTree) {
  DS ds = KnownClass();
  Put(*ds, nullptr, 0x00280010, VR("SS"), U16s({1}));
  Put(*ds, nullptr, 0x7FE00010, VR("OW"), U16s({1, 2}));  // reported by the pixel pass as well
  const std::vector<V_UINT32> before = Tags(*ds);
  // busySeen keeps its default of true, so by itself it would also hold if the callback had not
  // run; the check of refused rules that out.
  Editor e{ds.get(), {}};
  EXPECT_FALSE(ds->ConformanceDS(&Editor::Try, &e));
  // Two entries: the wrong VR from the first pass and the pixel data from the second, so edits are
  // refused in both.
  EXPECT_EQ(e.refused, (std::vector<bool>{true, true}));
  EXPECT_TRUE(e.busySeen);
  EXPECT_EQ(Tags(*ds), before);
  EXPECT_FALSE(ds->IsBusy());
}

TEST(ConformanceDS, PixelDataGoesThroughTheImageDescription) {
  // The image stand-in describes no frame: each pixel data element, nested ones too,
  // is reported once, in tree order, after every element of the first pass.
  DS ds = KnownClass();
  pDICOMELEMENT top = Put(*ds, nullptr, 0x7FE00010, VR("OW"), U16s({1, 2}));
  pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00880200, VR("SQ"), FALSE, 0);  // Icon Image Sequence
  pDICOMELEMENT item = ds->InsertElement(sq, TRUE, kItem, VR("OB"), TRUE, kAppend);
  pDICOMELEMENT icon = Put(*ds, item, 0x7FE00010, VR("OW"), U16s({3, 4}));
  // Inserted last, but it belongs to the first pass, so it must be reported ahead of both pixel
  // data elements.
  pDICOMELEMENT late = Put(*ds, nullptr, 0x00280011, VR("SS"), U16s({1}));
  Flags f;
  EXPECT_FALSE(ds->ConformanceDS(&Flags::Record, &f));
  // The icon precedes the top-level pixel data because its sequence (0088,0200) sorts before
  // (7FE0,0010).
  EXPECT_EQ(f.order, (std::vector<pDICOMELEMENT>{late, icon, top}));
  EXPECT_EQ(f.of[top], CONFORMANCE_IMAGE);
  EXPECT_EQ(f.of[icon], CONFORMANCE_IMAGE);
  EXPECT_EQ(f.of[late], CONFORMANCE_WRONG_VR);
}

TEST(ConformanceDS, CachesParsedBeforeStayAndTheWalksOwnGo) {
  DS ds = KnownClass();
  pDICOMELEMENT rows = Put(*ds, nullptr, 0x00280010, VR("US"), U16s({512}));
  // Counting a DS value means splitting the string at its backslashes, so the walk has to parse
  // this one itself.
  pDICOMELEMENT pos = Put(*ds, nullptr, 0x00200032, VR("DS"), "1\\2\\3");
  pDICOMELEMENT name = Put(*ds, nullptr, 0x00100010, VR("PN"), "Doe^John");
  // The pointer leads into the element's cache. It stays usable after the walk only if the walk
  // leaves existing caches alone.
  V_UINT16* pRows = ds->GetShortValue(rows, 0, 1);
  ASSERT_NE(pRows, nullptr);
  ASSERT_NE(ds->GetStringValueA(name, 0, 1), nullptr);
  // Kept to compare addresses: a cache freed and parsed again would hold the same text, yet might
  // sit elsewhere.
  void* pNameCache = name->pValueCache;
  EXPECT_TRUE(ds->ConformanceDS(nullptr, nullptr));
  // Taken before the walk: still there, still readable (ASan checks the read).
  EXPECT_EQ(rows->pValueCache, static_cast<void*>(pRows));
  EXPECT_EQ(*pRows, 512);
  EXPECT_EQ(name->pValueCache, pNameCache);
  EXPECT_STREQ(static_cast<const char*>(name->pValueCache), "Doe^John");
  // Parsed by the walk only: released.
  EXPECT_EQ(pos->nValueCount, 0xFFFFFFFFu);
  // A count of 0xFFFFFFFF together with a null cache is the unparsed state, as it was before the
  // walk.
  EXPECT_EQ(pos->pValueCache, nullptr);
}

TEST(ConformanceDS, CountsBinaryValuesAsTheTypedLayerDoes) {
  // The walk counts binary values from their length; it must agree with GetCountValue.
  struct Case {
    V_UINT32 nTag;
    V_UINT16 nVR;
    size_t nBytes;
  };
  // Covers units of 2, 4 and 8 bytes, an empty value and the unknown VR QQ. For example, 12 bytes
  // of UL are 3 values and 24 of FD are 3. Two sizes do not divide evenly, 7 bytes of US and 6 of
  // AT (4 bytes per value), and there both ways of counting must treat the remainder alike.
  const Case cases[] = {{0x00280010, VR("US"), 6}, {0x00189219, VR("SS"), 4}, {0x00280106, VR("US"), 0},
                        {0x00186011, VR("UL"), 12}, {0x00189089, VR("FD"), 24}, {0x00700022, VR("FL"), 20},
                        {0x00209165, VR("AT"), 8},  {0x00111001, VR("QQ"), 6},  {0x00280010, VR("US"), 7},
                        {0x00720082, VR("SV"), 16}, {0x00720083, VR("UV"), 24}, {0x00280009, VR("AT"), 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nTag);
    DS ds = NewDS();
    // The content does not matter, only the length does.
    pDICOMELEMENT p = Put(*ds, nullptr, c.nTag, c.nVR, std::string(c.nBytes, '\1'));
    // Taken before GetCountValue, which may parse the value and would then spoil the check that
    // the walk's count left the element unparsed.
    const V_UINT32 nWalk = vkd::ConformanceCount(ds.get(), p);
    EXPECT_EQ(p->nValueCount, 0xFFFFFFFFu) << "the walk parsed nothing";
    EXPECT_EQ(nWalk, ds->GetCountValue(p));
  }
}

TEST(ConformanceDS, DefaultVRComesFromTheValuesBesideTheElement) {
  // (50xx,3000) takes its VR from (50xx,0103) at its own level: 0 US, 1 SS, 2 FL, 3 FD,
  // 4 SL, anything else or nothing US.
  struct Case {
    const char* what;
    int nRepresentation;  // -1: no (5000,0103)
    bool bNested;         // the curve data in an item, the representation at the top
    V_UINT16 nVR;
    std::string value;
    V_UINT16 nFlags;
  };
  // Exactly one value of 2, 4 or 8 bytes, so the count is right in each case and only the VR can
  // be flagged.
  const std::string one16 = U16s({1}), one32(4, '\0'), one64(8, '\0');
  // In the nested case the representation says FL, but it is not beside the curve data. The lookup
  // finds nothing at the item's level and falls back to US, so FL is reported as wrong.
  const Case cases[] = {
      {"FL as its representation says", 2, false, VR("FL"), one32, 0},
      {"FD as its representation says", 3, false, VR("FD"), one64, 0},
      {"US where FL is said", 2, false, VR("US"), one16, CONFORMANCE_WRONG_VR},
      {"no representation: US", -1, false, VR("US"), one16, 0},
      {"representation above 4: US", 9, false, VR("US"), one16, 0},
      {"representation at another level", 2, true, VR("FL"), one32, CONFORMANCE_WRONG_VR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DS ds = KnownClass();
    if (c.nRepresentation >= 0) Put(*ds, nullptr, 0x50000103, VR("US"), U16s({uint16_t(c.nRepresentation)}));
    // Stays null unless the case is nested, which puts the curve data at the top level next to
    // (5000,0103).
    pDICOMELEMENT parent = nullptr;
    if (c.bNested) {
      pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00081115, VR("SQ"), FALSE, 0);
      parent = ds->InsertElement(sq, TRUE, kItem, VR("OB"), TRUE, kAppend);
    }
    pDICOMELEMENT curve = Put(*ds, parent, 0x50003000, c.nVR, c.value);
    Flags f;
    EXPECT_EQ(ds->ConformanceDS(&Flags::Record, &f), c.nFlags ? FALSE : TRUE);
    EXPECT_EQ(f.of.count(curve) ? f.of[curve] : 0, c.nFlags);
    // The added sequence, item and representation must not be flagged themselves.
    EXPECT_EQ(f.order.size(), c.nFlags ? 1u : 0u);
  }
}
