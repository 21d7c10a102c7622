// The built-in context groups: the facts the older edition pins (order, flags, versions,
// includes) and the invariants of the generated concepts.
#include "ContextGroup.hpp"

#include <VKDicom/VDicomContextGroup.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using CG = VDicomContextGroup;
using namespace vkd::cg;

// The table's order: ascending, except that CID 3001 comes before CID 3000.
const V_UINT32 kOrder[] = {
    2,    4,    5,    6,    7,    8,    9,    10,   11,   12,   18,   19,    20,    21,    23,    25,    26,   29,
    30,   42,   82,   244,  3001, 3000, 3003, 3010, 3011, 3014, 3015, 3019,  3082,  3090,  3101,  3240,  3241, 3250,
    3254, 3261, 3262, 3263, 3264, 3271, 3335, 3337, 3339, 4009, 4010, 4011,  4012,  4013,  4014,  4015,  4016, 4017,
    4018, 4019, 4020, 4021, 4030, 4031, 4200, 4201, 4202, 4203, 4204, 4205,  4206,  4207,  4208,  4209,  5000, 5001,
    6000, 6001, 6002, 6003, 6004, 6005, 6006, 6007, 6008, 6009, 6010, 6011,  6012,  6013,  6014,  6015,  6016, 6017,
    6018, 6019, 6020, 6021, 6022, 6023, 6024, 6025, 6026, 6027, 6028, 6029,  6030,  6031,  6032,  6033,  6034, 6035,
    6036, 6037, 6038, 6039, 6040, 6041, 6042, 6043, 6044, 6045, 6046, 6047,  6100,  6101,  6102,  6103,  6104, 6105,
    6106, 6107, 6108, 6109, 6110, 6111, 6112, 6113, 6114, 6115, 6116, 6117,  6118,  6119,  6120,  6121,  6122, 6123,
    6124, 6125, 6126, 6127, 6128, 6129, 6130, 6131, 6132, 6133, 6134, 6135,  6136,  6137,  6138,  6139,  6140, 6141,
    6142, 6143, 6144, 6145, 7000, 7001, 7002, 7003, 7004, 7005, 7010, 7011,  7012,  7201,  7202,  7203,  7210, 7452,
    7453, 7454, 7455, 7456, 7460, 7461, 7462, 7470, 7471, 7472, 9231, 9232,  9300,  12001, 12002, 12140, 12141};

bool In(V_UINT32 n, V_UINT32 lo, V_UINT32 hi) { return n >= lo && n <= hi; }
bool OneOf(V_UINT32 n, std::initializer_list<V_UINT32> set) {
  for (V_UINT32 x : set)
    if (x == n) return true;
  return false;
}

// Groups are extensible unless listed here; the range 4013 to 4019 includes both ends.
bool Extensible(V_UINT32 n) {
  return !(OneOf(n, {244, 3015, 6022, 6023, 6034, 6035, 6036, 6042, 6047, 7455, 7456}) || In(n, 4013, 4019));
}

// (year, month, day) as the older edition lists them.
std::tuple<int, int, int> Version(V_UINT32 n) {
  // A zero marks a part that the version does not have: these two groups carry no date at all, and
  // CID 7455 has just a year. The conditions do not overlap, and a group that none of them names
  // gets the last tuple.
  if (OneOf(n, {42, 82})) return {0, 0, 0};
  if (n == 7455) return {2003, 0, 0};
  if (OneOf(n, {30, 244, 3015, 7005}) || In(n, 6100, 6145)) return {2003, 1, 8};
  if (OneOf(n, {5, 6, 21, 26, 4010, 4011, 4012, 4014, 4030, 4031, 12140, 12141})) return {2004, 3, 22};
  if (OneOf(n, {29, 7202}) || In(n, 4200, 4209)) return {2004, 9, 21};
  if (OneOf(n, {3101, 5000, 5001})) return {2004, 1, 12};
  if (n == 3000) return {2004, 3, 26};
  if (n == 7210) return {2003, 6, 19};
  return {2002, 9, 4};
}

// Maps a group to the groups it includes directly, in their stored order. A group without an entry
// must include nothing.
std::map<V_UINT32, std::vector<V_UINT32>> Includes() {
  std::map<V_UINT32, std::vector<V_UINT32>> m = {
      {30, {29}},
      {3015, {3014}},
      {4030, {4031}},
      {6016, {6014, 6017}},
      {6030, {6031, 6032, 6033}},
      {6102, {6103, 6104, 6105, 6106, 6109, 6138}},
      {6109, {6110, 6111, 6112, 6113, 6114, 6116, 6117}},
      {6117, {3015}},
      {6124, {6125, 6126, 6127}},
      {6143, {6144}},
  };
  // These groups each include just the one that follows, such as CID 6001 in CID 6000. CID 6016 is
  // listed above instead because it also includes CID 6014.
  for (V_UINT32 n : {6000, 6002, 6004, 6006, 6008, 6010, 6012, 6014, 6018, 6020, 6022, 6024, 6026, 6028})
    m[n] = {n + 1};
  return m;
}

// Turns a null pointer into an empty string, so that a missing text fails a comparison instead of
// crashing the test.
std::u16string S(const V_WCHAR* p) { return p ? std::u16string(p) : std::u16string(); }

TEST(ContextGroupData, RowsInTheOlderEditionsOrderWithFlagsAndVersions) {
  // The table is shared by the whole process, so groups left by another test are cleared before
  // loading, and the Reset at the end leaves it empty for the next one.
  CG::Reset();
  ASSERT_EQ(CG::Load(nullptr), DICOM_SUCCESS);
  ASSERT_EQ(CG::GetCount(), std::size(kOrder));
  ASSERT_EQ(kGroupRowCount, std::size(kOrder));
  pDICOMCONTEXTGROUP g = CG::GetFirst();
  // Walks the expected numbers and the linked groups side by side. The counts were compared first,
  // and the null check stops the walk if the links end early.
  for (V_UINT32 n : kOrder) {
    SCOPED_TRACE(n);
    ASSERT_NE(g, nullptr);
    const std::string id = "CID " + std::to_string(n);
    EXPECT_EQ(S(g->pszContextIdentifier), std::u16string(id.begin(), id.end()));
    EXPECT_EQ(g->bExtensible, Extensible(n) ? 1u : 0u);
    const auto [y, m, d] = Version(n);
    ASSERT_NE(g->pVersion, nullptr);
    EXPECT_EQ(g->pVersion->nYear, y);
    EXPECT_EQ(g->pVersion->nMonth, m);
    EXPECT_EQ(g->pVersion->nDay, d);
    EXPECT_EQ(g->pVersion->nHours + g->pVersion->nMinutes + g->pVersion->nSeconds, 0);
    EXPECT_EQ(g->pVersion->nFractions, 0u);
    EXPECT_EQ(g->pVersion->nOffset, 0);
    EXPECT_FALSE(S(g->pszName).empty());
    g = CG::GetNext(g);
  }
  EXPECT_EQ(S(CG::Find(u"CID 6001")->pszName), u"Overall Breast Composition from BI-RADS\u00AE");
  EXPECT_EQ(S(CG::Find(u"CID 4018")->pszName),
            u"Primary Anatomic Structure for Intra-oral Radiography (Permanent Dentition - Designation of Teeth)");
  CG::Reset();
}

// The includes of all groups lie in one array, and each group row names its slice by first
// position and count. The entries are row positions, not CID numbers, so they are translated
// through kGroupRows before the comparison, which also checks their order.
TEST(ContextGroupData, IncludesAreTheOlderEditionsAndFormNoCycle) {
  const auto expected = Includes();
  for (size_t i = 0; i < kGroupRowCount; ++i) {
    const GroupRow& r = kGroupRows[i];
    SCOPED_TRACE(r.nNumber);
    EXPECT_LE(r.nIncludeCount, 7u);
    std::vector<V_UINT32> got;
    for (V_UINT32 k = 0; k < r.nIncludeCount; ++k) {
      const V_UINT16 j = kIncludeRows[r.nFirstInclude + k];
      // A failed ASSERT leaves the test, so the cycle search below can use these positions as
      // indexes without checking them again.
      ASSERT_LT(j, kGroupRowCount);
      got.push_back(kGroupRows[j].nNumber);
    }
    const auto it = expected.find(r.nNumber);
    EXPECT_EQ(got, it == expected.end() ? std::vector<V_UINT32>{} : it->second);
  }
  // Depth-first walk from every row: a row met again on the current path closes a cycle.
  std::vector<int> state(kGroupRowCount, 0);  // 0 new, 1 on the path, 2 done
  // Each entry holds a row and the position of the next include to follow, so a row can be resumed
  // once the walk below it has ended.
  std::vector<std::pair<size_t, V_UINT32>> stack;
  for (size_t start = 0; start < kGroupRowCount; ++start) {
    if (state[start]) continue;
    stack.push_back({start, 0});
    state[start] = 1;
    while (!stack.empty()) {
      auto& [row, next] = stack.back();
      // All includes of this row have been followed without meeting the path again. Marking it
      // done lets later starts and other parents pass over it.
      if (next == kGroupRows[row].nIncludeCount) {
        state[row] = 2;
        stack.pop_back();
        continue;
      }
      // The position is advanced before anything is pushed. Row and next are references into the
      // stack, and push_back may move its storage, so neither may be used after that.
      const size_t j = kIncludeRows[kGroupRows[row].nFirstInclude + next++];
      // State 1 means that the row is an ancestor on the current path. Meeting a row in state 2 is
      // allowed, since two groups may include the same one.
      ASSERT_NE(state[j], 1) << "cycle through CID " << kGroupRows[j].nNumber;
      if (state[j] == 0) {
        state[j] = 1;
        stack.push_back({j, 0});
      }
    }
  }
}

using Key = std::pair<std::u16string, std::u16string>;  // designator, value

// Equal keys collapse in the set, so a size below nConceptCount reveals a duplicate. The
// designator is stored as text, so two indexes with the same name would count as one.
std::set<Key> OwnKeys(const GroupRow& r) {
  std::set<Key> keys;
  for (V_UINT32 i = 0; i < r.nConceptCount; ++i) {
    const ConceptRow& c = kConceptRows[r.nFirstConcept + i];
    keys.insert({kDesignators[c.nDesignator], c.pszValue});
  }
  return keys;
}

// Collects the rows reached through includes at any depth; the start row is not added itself. A
// row is followed only when it is new to the set, so the recursion ends even if there were a
// cycle. From CID 6102 it gets to CID 3014 by way of 6109, 6117 and 3015.
void Closure(size_t row, std::set<size_t>& out) {
  const GroupRow& r = kGroupRows[row];
  for (V_UINT32 k = 0; k < r.nIncludeCount; ++k) {
    const size_t j = kIncludeRows[r.nFirstInclude + k];
    if (out.insert(j).second) Closure(j, out);
  }
}

bool IsWhite(char16_t c) { return c == u' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x3000; }

TEST(ContextGroupData, ConceptsAreUniqueCleanAndNotInTheirIncludes) {
  size_t nTotal = 0;
  for (size_t i = 0; i < kGroupRowCount; ++i) {
    const GroupRow& r = kGroupRows[i];
    SCOPED_TRACE(r.nNumber);
    const std::set<Key> own = OwnKeys(r);
    EXPECT_EQ(own.size(), r.nConceptCount) << "a (designator, value) appears twice";
    std::set<size_t> included;
    // Indirect includes count too: a concept that a group inherits at any depth must not be
    // repeated among its own.
    Closure(i, included);
    for (size_t j : included)
      for (const Key& k : OwnKeys(kGroupRows[j]))
        EXPECT_EQ(own.count(k), 0u) << "also in CID " << kGroupRows[j].nNumber;
    for (V_UINT32 k = 0; k < r.nConceptCount; ++k) {
      const ConceptRow& c = kConceptRows[r.nFirstConcept + k];
      ASSERT_LT(c.nDesignator, kDesignatorCount);
      const std::u16string meaning = c.pszMeaning, value = c.pszValue;
      EXPECT_FALSE(meaning.empty());
      // The zero width space is not covered by IsWhite and would be invisible, so it is searched
      // for in the whole text and not just at the ends.
      EXPECT_EQ(meaning.find(u'\u200B'), std::u16string::npos);
      EXPECT_FALSE(IsWhite(meaning.front()) || IsWhite(meaning.back()));
      // The test for an empty value comes first, because front and back may not be called on an
      // empty string.
      EXPECT_FALSE(value.empty() || IsWhite(value.front()) || IsWhite(value.back()));
    }
    nTotal += r.nConceptCount;
  }
  EXPECT_GT(nTotal, 3000u);  // about 3,600 from the current edition
  for (size_t d = 0; d < kDesignatorCount; ++d) {
    const std::u16string name = kDesignators[d];
    EXPECT_NE(name, u"SCT") << "SNOMED CT concepts are mapped to their legacy codes";
    EXPECT_NE(name, u"SCPECG");
    EXPECT_NE(name, u"BI");
  }
}

TEST(ContextGroupData, LegacySnomedCodesComeFromTheMapping) {
  const std::string path = std::string(VK_SOURCE_DIR) + "/../shared/dicom-data/snomed-sct-to-srt.tsv";
  std::ifstream in(path);
  if (!in) {
    // On a build server that sets CI to "true" the missing table is a failure, so the check cannot
    // drop out unnoticed. Elsewhere the test is skipped.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "missing " << path;
    GTEST_SKIP() << "no standard data at " << path;
  }
  std::set<std::u16string> legacy;
  std::string line;
  // The first line must be the expected header, which proves the column order before the second
  // column is taken from each row.
  std::getline(in, line);
  ASSERT_EQ(line, "sct\tsrt");
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    legacy.insert(std::u16string(line.begin() + static_cast<long>(tab) + 1, line.end()));
  }
  // A cut-off table would make valid codes look unknown below, so its size is checked first.
  ASSERT_GT(legacy.size(), 7000u);
  size_t nChecked = 0;
  for (size_t i = 0; i < kGroupRowCount; ++i)
    for (V_UINT32 k = 0; k < kGroupRows[i].nConceptCount; ++k) {
      const ConceptRow& c = kConceptRows[kGroupRows[i].nFirstConcept + k];
      const std::u16string d = kDesignators[c.nDesignator], v = c.pszValue;
      // Only concepts under the two legacy SNOMED designators have to occur in the mapping; other
      // coding schemes are passed over.
      if (d != u"SNM3" && d != u"SRT") continue;
      ++nChecked;
      EXPECT_EQ(legacy.count(v), 1u) << "CID " << kGroupRows[i].nNumber << " " << std::string(v.begin(), v.end());
      // The designator follows from the code: those starting with "R-" belong under SRT and the
      // rest under SNM3, so G-A100 must have SNM3. The comparison checks both directions at once.
      EXPECT_EQ(d == u"SRT", v.rfind(u"R-", 0) == 0);
    }
  // Without this the test would also pass if no concept carried either designator.
  EXPECT_GT(nChecked, 1000u);
}

}  // namespace
