// The default tag table: what look-ups return, how application rows interact with the
// defaults, and the invariants of the generated data.
#include "TagTest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tagtest {
namespace {

// Tests the process-wide tag table through its public calls, with the fixture restoring the VR and
// tag defaults before each test so that a test may delete, insert or reset rows. The first tests
// look tags up and edit the list, holding Find to one rule: the first row in table order with (tag
// & mask) == row tag wins. The later ones walk the untouched default list and compare order,
// masks, VRs, multiplicities and names with fixed counts and with tab-separated source files.
// Split cuts that list into standard, (FFFx) and private rows for them.
constexpr V_UINT32 N = DICOM_VM_N;

class TagTable : public ::testing::Test {
protected:
  // The VR table is restored as well because one test looks up the VR of every tag row in it. A
  // fatal failure here keeps the test body from running on a half-prepared table.
  void SetUp() override {
    ASSERT_TRUE(VDicomVR::Default());
    ASSERT_TRUE(VDicomTag::Default());
  }
  // The table outlives the test, so edits left in it would reach whichever test runs next in the
  // same process.
  void TearDown() override { VDicomTag::Default(); }
};

// One expected look-up. The defaults let an entry stop early: {0x60010010, nullptr} asserts only
// that nothing matches. Since a mask of 0 means "not checked", an entry cannot ask for a catch-all
// row.
struct LookupCase {
  V_UINT32 nTag = 0;
  const char* pszName = nullptr;  // null: no row matches
  V_UINT32 nMask = 0;             // 0: not checked
  const char* pszVR = nullptr;    // null: not checked
  V_UINT32 nMin = 0, nMax = 0, nDiv = 0;  // all 0: not checked
};

// The masks decide which entries hit. 0x60FE0010 & 0xFF01FFFF is 0x60000010, the tag of the
// overlay row, while 0x60FF0010 keeps the odd-group bit, gives 0x60010010 and equals no row.
// Likewise 0x10001235 & 0xFFFF000F is 0x10000005. ResetEmptiesEveryLookup uses the same tags
// again.
const LookupCase kLookups[] = {
    // Even overlay groups only, up to 60FE.
    {0x60020010, "Overlay Rows", 0xFF01FFFF, "US", 1, 1, 1},
    {0x60010010, nullptr},
    {0x60FE0010, "Overlay Rows", 0xFF01FFFF, "US", 1, 1, 1},
    {0x60FF0010, nullptr},
    {0x50FE3000, "Curve Data (Retired)", 0xFF01FFFF, "OW"},
    {0x50FF3000, nullptr},
    {0x00203105, "Source Image IDs (Retired)", 0xFFFFFF00, "CS", 1, N, 1},
    // Exact rows come before the masked family that also matches them.
    {0x00280400, "Transform Label (Retired)", 0xFFFFFFFF, "LO"},
    {0x00280410, "Rows For Nth Order Coefficients (Retired)", 0xFFFFFF0F, "US"},
    {0x00280405, nullptr},
    {0x7FE00010, "Pixel Data", 0xFFFFFFFF, "OW", 1, 1, 1},
    {0x7FE00020, "Coefficients SDVN (Retired)", 0xFFFFFFFF, "OW"},
    {0x7F100010, "Variable Pixel Data (Retired)", 0xFF01FFFF, "OW"},
    {0x7F110010, nullptr},
    {0x10001235, "Shift Table Triplet (Retired)", 0xFFFF000F, "US", 3, 3, 3},
    {0x10101234, "Zonal Map (Retired)", 0xFFFF0000, "US", 1, N, 1},
    {0x1010ABCD, "Zonal Map (Retired)", 0xFFFF0000, "US"},
    {0xFFFEE000, "Item", 0xFFFFFFFF, "OB", 1, 1, 1},
    {0xFFFEE0DD, "Sequence Delimitation Item", 0xFFFFFFFF, "OB", 1, 1, 1},
    {0xFFFAFFFA, "Digital Signatures Sequence", 0xFFFFFFFF, "SQ", 1, 1, 1},
    // Of two rows with the same tag, the earlier one.
    {0x00090010, "SPI Release 1 - Comments", 0xFFFFFFFF, "LO"},
    {0x00190010, "SIEMENS CM VA0 CMS - Net Frequency", 0xFFFFFFFF, "DS"},
    {0x00190011, "SIEMENS CM VA0 ACQU - Sequence File Name", 0xFFFFFFFF, "LO"},
    {0x00090011, nullptr},
    {0x0040050A, "Specimen Accession Number", 0xFFFFFFFF, "LO"},
    {0x00100010, "Patient's Name", 0xFFFFFFFF, "PN", 1, 1, 1},
    {0x00280030, "Pixel Spacing", 0xFFFFFFFF, "DS", 2, 2, 2},
    {0x00081162, "Calculated Frame List", 0xFFFFFFFF, "UL", 3, N, 3},
    {0x00181600, "Shutter Shape", 0xFFFFFFFF, "CS", 1, 3, 1},
    {0x00000000, "Command Group Length", 0xFFFFFFFF, "UL"},
    {0x12345678, nullptr},
    {0xFFFFFFFF, nullptr},
};

TEST_F(TagTable, LookupTable) {
  for (const LookupCase& c : kLookups) {
    SCOPED_TRACE(TagText(c.nTag));
    pDICOMTAG t = VDicomTag::Find(c.nTag);
    // Pointers are compared, not contents, so Find, the walk and the C call must agree on the very
    // same row even where two rows share a tag.
    EXPECT_EQ(t, WalkFind(c.nTag));
    EXPECT_EQ(V_DicomFindTag(c.nTag), t);
    if (!c.pszName) {
      EXPECT_EQ(t, nullptr) << Ascii(t ? t->pszName : nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Ascii(t->pszName), c.pszName);
    if (c.nMask) {
      EXPECT_EQ(t->nMask, c.nMask);
    }
    if (c.pszVR) {
      // VR takes a reference to an array of three chars, which a const char* cannot bind to, so
      // the braces build one. "US" becomes 0x5553.
      EXPECT_EQ(t->nVR, VR({c.pszVR[0], c.pszVR[1], 0}));
    }
    // One non-zero value turns on all three checks, so an entry that gives any multiplicity has to
    // give it whole.
    if (c.nMin || c.nMax || c.nDiv) {
      EXPECT_EQ(t->nMinVM, c.nMin);
      EXPECT_EQ(t->nMaxVM, c.nMax);
      EXPECT_EQ(t->nDivideVM, c.nDiv);
    }
  }
}

// An application row never shadows a default one that also matches, until that goes.
TEST_F(TagTable, ApplicationRowsWaitForTheDefaultRow) {
  struct Case {
    V_UINT32 nTag;          // tag of the application row (mask 0xFFFFFFFF)
    V_UINT32 nOtherMember;  // another tag the default row matches, or 0
  };
  // The first case covers a masked default row, which also answers for (6002,0010); the second an
  // exact one. They touch different rows, so the table needs no restoring between them.
  for (const Case& c : {Case{0x60000010, 0x60020010}, Case{0x00100010, 0}}) {
    SCOPED_TRACE(TagText(c.nTag));
    pDICOMTAG def = VDicomTag::Find(c.nTag);
    ASSERT_NE(def, nullptr);
    const V_UINT32 n = VDicomTag::GetCount();
    pDICOMTAG app = VDicomTag::Insert(c.nTag, 0xFFFFFFFF, u"Application Row", VR("LO"), 1, 1, 1);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(VDicomTag::GetLast(), app);
    EXPECT_EQ(VDicomTag::GetCount(), n + 1);
    // Insert appends, so the default row still comes first in table order and keeps winning.
    EXPECT_EQ(VDicomTag::Find(c.nTag), def);
    // def must not be used after this call, as its row is gone.
    VDicomTag::Delete(def);
    EXPECT_EQ(VDicomTag::Find(c.nTag), app);
    if (c.nOtherMember) {
      // The application row cannot stand in for the whole family: 0x60020010 under its mask
      // 0xFFFFFFFF stays 0x60020010, which is not 0x60000010.
      EXPECT_EQ(VDicomTag::Find(c.nOtherMember), nullptr);
    }
  }
}

// Find reports only the first of two rows with one tag. The second stays in the list and must
// surface as soon as the first is deleted, which an index that keeps a single row per key has to
// allow for.
TEST_F(TagTable, DeletingTheFirstOfADuplicatePairRevealsTheSecond) {
  pDICOMTAG first = VDicomTag::Find(0x00090010);
  ASSERT_NE(first, nullptr);
  VDicomTag::Delete(first);
  pDICOMTAG second = VDicomTag::Find(0x00090010);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Ascii(second->pszName), "SIEMENS MED - Recognition Code");
  VDicomTag::Delete(second);
  // No third row and no masked family covers this tag, so the look-up ends empty.
  EXPECT_EQ(VDicomTag::Find(0x00090010), nullptr);
}

// Mask 0 matches every tag no earlier row takes; a tag with bits outside its mask matches none.
TEST_F(TagTable, CatchAllAndUnmatchableRows) {
  // Insert accepts this row although nothing can match it: any key & 0xFFFFFF00 ends in 00,
  // whereas the row's tag ends in 11.
  pDICOMTAG never = VDicomTag::Insert(0x00100011, 0xFFFFFF00, u"Never", VR("LO"), 1, 1, 1);
  ASSERT_NE(never, nullptr);
  EXPECT_EQ(VDicomTag::Find(0x00100011), nullptr);
  EXPECT_EQ(WalkFind(0x00100011), nullptr);

  // Appended last, the catch-all gets just the tags that all earlier rows leave over. These
  // include 0x00100011, because the row inserted above it has that tag but does not match it.
  pDICOMTAG all = VDicomTag::Insert(0, 0, u"Anything", VR("UN"), 1, N, 1);
  ASSERT_NE(all, nullptr);
  for (V_UINT32 tag : {0x60010010u, 0x12345678u, 0xFFFFFFFFu, 0x00100011u, 0x00090011u})
    EXPECT_EQ(VDicomTag::Find(tag), all) << TagText(tag);
  EXPECT_EQ(Ascii(VDicomTag::Find(0x00100010)->pszName), "Patient's Name");
  EXPECT_EQ(Ascii(VDicomTag::Find(0x60020010)->pszName), "Overlay Rows");
  // Being unreachable by look-up does not remove a row from the list.
  EXPECT_EQ(VDicomTag::Exists(never), TRUE);
}

TEST_F(TagTable, ResetEmptiesEveryLookup) {
  VDicomTag::Reset();
  EXPECT_EQ(VDicomTag::GetCount(), 0u);
  EXPECT_EQ(VDicomTag::GetFirst(), nullptr);
  EXPECT_EQ(VDicomTag::GetLast(), nullptr);
  EXPECT_EQ(VDicomTag::FindIndex(0), nullptr);
  // The table holds tags with and without a default row; after Reset both kinds must come back
  // null.
  for (const LookupCase& c : kLookups) EXPECT_EQ(VDicomTag::Find(c.nTag), nullptr) << TagText(c.nTag);
  // A row inserted into the empty table is found, and Default throws it away again.
  pDICOMTAG t = VDicomTag::Insert(0x60000010, 0xFF01FFFF, u"Mine", VR("US"), 1, 1, 1);
  ASSERT_NE(t, nullptr);
  // 0x60040010 & 0xFF01FFFF is 0x60000010, so masked matching works for a row that was inserted
  // into an empty table.
  EXPECT_EQ(VDicomTag::Find(0x60040010), t);
  ASSERT_TRUE(VDicomTag::Default());
  // Compared by name because t went away with the table that Default replaced.
  EXPECT_EQ(Ascii(VDicomTag::Find(0x60040010)->pszName), "Overlay Rows");
}

// A null name is refused by the C++ and the C call alike. The tag has no default row, so a row
// added by mistake would show in the count, in the last pointer and in the look-up.
TEST_F(TagTable, InsertWithNullNameChangesNothing) {
  const V_UINT32 n = VDicomTag::GetCount();
  pDICOMTAG last = VDicomTag::GetLast();
  EXPECT_EQ(VDicomTag::Insert(0x00090011, 0xFFFFFFFF, nullptr, VR("LO"), 1, 1, 1), nullptr);
  EXPECT_EQ(V_DicomInsertTag(0x00090011, 0xFFFFFFFF, nullptr, VR("LO"), 1, 1, 1), nullptr);
  EXPECT_EQ(VDicomTag::GetCount(), n);
  EXPECT_EQ(VDicomTag::GetLast(), last);
  EXPECT_EQ(VDicomTag::Find(0x00090011), nullptr);
}

TEST_F(TagTable, DeleteAndFindIndexAtTheEnds) {
  const V_UINT32 n = VDicomTag::GetCount();
  pDICOMTAG last = VDicomTag::FindIndex(n - 1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last, VDicomTag::GetLast());
  EXPECT_EQ(Ascii(last->pszName), "PAPYRUS - Image Sequence");
  EXPECT_EQ(VDicomTag::FindIndex(n), nullptr);
  // Read before the delete, since last cannot be passed to GetPrev once its row is gone.
  pDICOMTAG before = VDicomTag::GetPrev(last);
  EXPECT_EQ(VDicomTag::Delete(last), before);  // the last row: its previous
  pDICOMTAG first = VDicomTag::GetFirst();
  pDICOMTAG second = VDicomTag::GetNext(first);
  EXPECT_EQ(VDicomTag::Delete(first), second);  // otherwise its next
  EXPECT_EQ(VDicomTag::GetFirst(), second);
  EXPECT_EQ(VDicomTag::GetCount(), n - 2);
  // The first row was the one for (0000,0000), and no other row matches that tag.
  EXPECT_EQ(VDicomTag::Find(0x00000000), nullptr);
}

// ------------------------------------------------------------------ generated data

bool IsFFFx(const DICOMTAG* t) { return (t->nTag >> 16) >= 0xFFFA; }

struct Layout {
  std::vector<pDICOMTAG> standard;  // up to the (FFFx) rows
  std::vector<pDICOMTAG> fffx;
  std::vector<pDICOMTAG> rest;      // the private rows
};

// Splits in one pass by position, not by tag alone. Rows are standard until the first (FFFx) row,
// then fffx until the first other row, and from there on everything is rest. An (FFFx) row out of
// place therefore ends up in rest and upsets the counts and comparisons of the tests below.
Layout Split() {
  Layout l;
  for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t)) {
    if (l.fffx.empty() && !IsFFFx(t))
      l.standard.push_back(t);
    else if (l.rest.empty() && IsFFFx(t))
      l.fffx.push_back(t);
    else
      l.rest.push_back(t);
  }
  return l;
}

// Recognises the masked rows that stand outside tag order. The mask test matters: exact
// (7FE0,0010) also begins with 7F but is not a moved row.
bool IsMoved(const DICOMTAG* t) {
  return (t->nMask == 0xFFFFFF0F && (t->nTag & 0xFFFFFFF0) == 0x00280400) ||
         (t->nMask == 0xFF01FFFF && (t->nTag >> 24) == 0x7F);
}

// Order decides what Find returns, so it is checked here. 0x7FE00010 & 0xFF01FFFF is 0x7F000010,
// hence the masked 7F rows would take Pixel Data if they stood at their place in tag order, ahead
// of the exact 7FE0 rows.
TEST_F(TagTable, RowsAscendExceptTheTwoMovedRuns) {
  const Layout l = Split();
  ASSERT_FALSE(l.standard.empty());
  const DICOMTAG* prev = nullptr;
  for (const DICOMTAG* t : l.standard) {
    // prev is left alone, so the rows on either side of a moved run are compared with each other.
    if (IsMoved(t)) continue;
    if (prev) {
      // Equal tags are allowed only as an exact row followed by a masked one; the other way round
      // the masked row would hide the exact one.
      const bool bAscends = prev->nTag < t->nTag ||
                            (prev->nTag == t->nTag && prev->nMask == 0xFFFFFFFF && t->nMask != 0xFFFFFFFF);
      EXPECT_TRUE(bAscends) << TagText(prev->nTag) << " then " << TagText(t->nTag);
    }
    prev = t;
  }
  // Each moved run follows its anchor row at once.
  struct Run {
    V_UINT32 nAnchor;
    size_t nRows;
  };
  for (const Run& r : {Run{0x00280404, 4}, Run{0x7FE00040, 5}}) {
    SCOPED_TRACE(TagText(r.nAnchor));
    auto it = std::find_if(l.standard.begin(), l.standard.end(),
                           [&](const DICOMTAG* t) { return t->nTag == r.nAnchor && t->nMask == 0xFFFFFFFF; });
    ASSERT_NE(it, l.standard.end());
    // The anchor and its whole run must fit before it[i] is read below.
    ASSERT_GE(static_cast<size_t>(l.standard.end() - it), r.nRows + 1);
    for (size_t i = 1; i <= r.nRows; ++i) EXPECT_TRUE(IsMoved(it[static_cast<std::ptrdiff_t>(i)])) << i;
    if (static_cast<size_t>(l.standard.end() - it) > r.nRows + 1) {
      EXPECT_FALSE(IsMoved(it[static_cast<std::ptrdiff_t>(r.nRows + 1)]));
    }
  }
  const size_t nMoved = std::count_if(l.standard.begin(), l.standard.end(), IsMoved);
  // 4 + 5 rows: together with the two runs this shows that no moved row stands anywhere else.
  EXPECT_EQ(nMoved, 9u);
}

TEST_F(TagTable, MasksOnlyOnTheSevenFamilies) {
  // Family: mask, and the bits every member shares under it.
  struct Family {
    V_UINT32 nMask;
    V_UINT32 nFixedMask;  // which bits of nTag identify the family
    V_UINT32 nFixed;
    size_t nRows;
  };
  // Three families share the mask 0xFF01FFFF and differ in their top byte, which is why mask and
  // fixed bits are both compared. The row counts add up to the 88 masked rows expected below.
  const Family families[] = {
      {0xFF01FFFF, 0xFF000000, 0x50000000, 26}, {0xFF01FFFF, 0xFF000000, 0x60000000, 40},
      {0xFF01FFFF, 0xFF000000, 0x7F000000, 5},  {0xFFFFFF00, 0xFFFFFF00, 0x00203100, 1},
      {0xFFFFFF0F, 0xFFFFF000, 0x00280000, 9},  {0xFFFF000F, 0xFFFF0000, 0x10000000, 6},
      {0xFFFF0000, 0xFFFF0000, 0x10100000, 1},
  };
  std::vector<size_t> counts(std::size(families), 0);
  size_t nMasked = 0;
  for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t)) {
    if (t->nMask == 0xFFFFFFFF) continue;
    ++nMasked;
    EXPECT_EQ(t->nTag & ~t->nMask, 0u) << TagText(t->nTag) << ": a row that can never match";
    bool bKnown = false;
    for (size_t i = 0; i < std::size(families); ++i) {
      if (t->nMask == families[i].nMask && (t->nTag & families[i].nFixedMask) == families[i].nFixed) {
        ++counts[i];
        bKnown = true;
      }
    }
    EXPECT_TRUE(bKnown) << TagText(t->nTag) << " mask " << std::hex << t->nMask;
  }
  EXPECT_EQ(nMasked, 88u);
  for (size_t i = 0; i < std::size(families); ++i)
    EXPECT_EQ(counts[i], families[i].nRows) << "family " << TagText(families[i].nFixed);
}

TEST_F(TagTable, EveryRowHasAKnownVRAndASoundMultiplicity) {
  for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t)) {
    SCOPED_TRACE(TagText(t->nTag) + " " + Ascii(t->pszName));
    EXPECT_NE(VDicomVR::Find(t->nVR), nullptr);
    EXPECT_LE(t->nMinVM, t->nMaxVM);
    EXPECT_GE(t->nMinVM, 1u);
    // Fatal, because the divisor is used in the remainders that follow and must not be zero.
    ASSERT_GE(t->nDivideVM, 1u);
    EXPECT_EQ(t->nMinVM % t->nDivideVM, 0u);
    // N marks an open upper end, as in 3-n steps of 3, so it need not be a multiple of the
    // divisor.
    if (t->nMaxVM != N) {
      EXPECT_EQ(t->nMaxVM % t->nDivideVM, 0u);
    }
    ASSERT_NE(t->pszName, nullptr);
    EXPECT_NE(t->pszName[0], 0);
  }
}

TEST_F(TagTable, FFFxRowsThenThePrivateBlockInFileOrder) {
  const Layout l = Split();
  // Fatal, since the loop below indexes five entries.
  ASSERT_EQ(l.fffx.size(), 5u);
  const V_UINT32 fffx[] = {0xFFFAFFFA, 0xFFFCFFFC, 0xFFFEE000, 0xFFFEE00D, 0xFFFEE0DD};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(l.fffx[i]->nTag, fffx[i]);

  std::ifstream in(std::string(VK_SOURCE_DIR) + "/dictionaries/generate/private-tags.tsv");
  ASSERT_TRUE(in) << "private-tags.tsv";
  std::string line;
  std::getline(in, line);  // header
  size_t i = 0;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # do not count as rows and do not advance i.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string tag, vr, vm, name;
    std::getline(fields, tag, '\t');
    std::getline(fields, vr, '\t');
    // The multiplicity is read only to get to the name column; it is not compared.
    std::getline(fields, vm, '\t');
    std::getline(fields, name, '\t');
    // Checked before indexing, so a table shorter than the file fails with the name of the missing
    // row.
    ASSERT_LT(i, l.rest.size()) << "private row missing: " << name;
    const DICOMTAG* t = l.rest[i++];
    EXPECT_EQ(t->nTag, std::stoul(tag, nullptr, 16)) << name;
    EXPECT_EQ(t->nMask, 0xFFFFFFFFu) << name;
    EXPECT_EQ(t->nVR, VR({vr[0], vr[1], 0})) << name;
    EXPECT_EQ(Ascii(t->pszName), name);
  }
  // The fixed count catches a shortened file, and the comparison after it catches extra rows at
  // the end of the table.
  EXPECT_EQ(i, 48u);
  EXPECT_EQ(l.rest.size(), i) << "rows after the private block";
}

// Every retired attribute of the source, and no other, is named "... (Retired)"; the
// one override keeps (0040,050A) current.
TEST_F(TagTable, RetiredRowsAreMarked) {
  const std::string path = std::string(VK_SOURCE_DIR) + "/../shared/dicom-data/elements-current.tsv";
  std::ifstream in(path);
  // Without the data the test fails under CI but is skipped elsewhere.
  if (!in) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") {
      FAIL() << "missing " << path;
    }
    GTEST_SKIP() << "the standard's data is not at " << path;
  }
  std::map<std::pair<V_UINT32, V_UINT32>, bool> retired;  // (tag, mask) -> RET
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag, vr, vm, name, ret;
    std::getline(fields, tag, '\t');
    std::getline(fields, vr, '\t');
    std::getline(fields, vm, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, ret, '\t');
    V_UINT32 value = 0, mask = 0;
    // Each x gives a zero digit in both value and mask: 60xx0010 becomes value 0x60000010 and mask
    // 0xFF00FFFF. The step after the loop adds 0x00010000, giving 0xFF01FFFF, the table's
    // even-groups-only mask.
    for (char c : tag) {
      value = (value << 4) | (c == 'x' ? 0 : static_cast<V_UINT32>(std::stoul(std::string(1, c), nullptr, 16)));
      mask = (mask << 4) | (c == 'x' ? 0 : 0xF);
    }
    if (mask != 0xFFFFFFFF && (tag.rfind("50", 0) == 0 || tag.rfind("60", 0) == 0 || tag.rfind("7F", 0) == 0))
      mask |= 0x00010000;
    retired[{value, mask}] = ret == "RET";
  }
  ASSERT_GT(retired.size(), 5000u);
  retired[{0x0040050A, 0xFFFFFFFF}] = false;  // the override
  size_t nSeen = 0;
  const Layout l = Split();
  // Private rows are left out because this source does not list them.
  for (const std::vector<pDICOMTAG>* part : {&l.standard, &l.fffx}) {
    for (const DICOMTAG* t : *part) {
      // Keyed by tag and mask together, so an exact and a masked row with the same tag stay apart.
      auto it = retired.find({t->nTag, t->nMask});
      ASSERT_NE(it, retired.end()) << TagText(t->nTag) << " is not in the source";
      ++nSeen;
      const std::string name = Ascii(t->pszName);
      // " (Retired)" is 10 characters long, and a name must have some text in front of it.
      const bool bMarked = name.size() > 10 && name.compare(name.size() - 10, 10, " (Retired)") == 0;
      EXPECT_EQ(bMarked, it->second) << TagText(t->nTag) << " " << name;
      EXPECT_EQ(name.find("(Retired) (Retired)"), std::string::npos) << name;
    }
  }
  // Every row was found in the source above; equal totals show that no source entry lacks a row.
  EXPECT_EQ(nSeen, retired.size());
}

}  // namespace
}  // namespace tagtest
