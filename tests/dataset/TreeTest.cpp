// The element tree of a data set: insertion order and refusals against a plain model of
// the rules, navigation with and without volatile elements, foreign pointers while the
// callback is set, deep trees and deletion.
#include "DSTest.hpp"

#include <VKDicom/VDicomTag.hpp>

#include <algorithm>
#include <map>
#include <random>
#include <set>

using namespace dstest;

namespace {

// One level under the plain rules: items go to their index, every other tag after the
// last tag that is not greater, and a tag already present is refused.
struct ModelLevel {
  // tags[i] is the tag of elements[i]. Insert and Erase change both vectors at the same position,
  // so the two must never be edited apart.
  std::vector<V_UINT32> tags;
  std::vector<pDICOMELEMENT> elements;

  // Returns the position the new element must get, or -1 for a refusal. In a level {00080016,
  // 00100020} the tag 00100010 gives 1, and 00100020 gives -1. The index counts for items only.
  long Place(V_UINT32 nTag, V_UINT32 nIndex) const {
    // The clamp sends an index beyond the end, kAppend included, to the end of the level.
    // Returning here also exempts items from the duplicate check below.
    if (nTag == kItem) return long(std::min<size_t>(nIndex, tags.size()));
    // The whole level is searched, not just the part up to the insertion point, because items
    // placed by index can leave a level out of tag order.
    for (V_UINT32 t : tags)
      if (t == nTag) return -1;
    // The scan stops at the first greater tag, which matters once an item stands in front. In
    // {FFFEE000, 00100010} the tag 00200010 goes to position 0, before the item, and not behind
    // 00100010.
    size_t i = 0;
    while (i < tags.size() && tags[i] <= nTag) ++i;
    return long(i);
  }
  void Insert(long pos, V_UINT32 nTag, pDICOMELEMENT p) {
    tags.insert(tags.begin() + pos, nTag);
    elements.insert(elements.begin() + pos, p);
  }
  void Erase(size_t pos) {
    tags.erase(tags.begin() + long(pos));
    elements.erase(elements.begin() + long(pos));
  }
};

// Follows the raw pNext links, so volatile elements are included and no navigation call takes part
// beyond the one that gave pFirst. A null pFirst gives an empty list.
std::vector<V_UINT32> LevelTags(pDICOMELEMENT pFirst) {
  std::vector<V_UINT32> v;
  for (pDICOMELEMENT p = pFirst; p; p = p->pNext) v.push_back(p->nTag);
  return v;
}

// The item tag FFFEE000 is not refused here, since its low word is E000. Callers that want no
// items must exclude it themselves, as RandomTags does.
bool Refused(V_UINT32 t) { return (t & 0xFFFF) == 0 || t == 0xFFFEE0DD || t == 0xFFFEE00D || t == 0xFFFCFFFC; }

// Random tags over the whole range, groups above 0x8000 included, with repeats.
std::vector<V_UINT32> RandomTags(size_t n, std::mt19937& rng) {
  // The small set of groups crowds many tags into few groups, so neighbouring tags differ in the
  // element number only. Groups from 0x8000 up have the top bit set and would sort first if tags
  // were compared as signed numbers.
  static const V_UINT16 kGroups[] = {0x0002, 0x0008, 0x0010, 0x0028, 0x7FE0, 0x8001, 0x9000, 0xC0DE, 0xFFFE, 0xFFFF};
  std::vector<V_UINT32> v;
  while (v.size() < n) {
    V_UINT32 t;
    // About one tag in ten repeats an earlier one, which gives RunLevel its duplicate refusals.
    if (!v.empty() && rng() % 10 == 0)
      t = v[rng() % v.size()];
    else if (rng() % 4 == 0)
      t = (V_UINT32(kGroups[rng() % 10]) << 16) | (rng() % 0xFFFF + 1);
    else
      t = rng();
    // A rejected draw adds nothing and the loop draws again, so the result has exactly n tags.
    if (Refused(t) || t == kItem) continue;
    v.push_back(t);
  }
  return v;
}

// One run of inserts (in the given order) and random deletes at one level, checked at
// every step against the model. Returns a transcript: per step the result position (or
// -1) and at the end the level's tags, so that runs can be compared.
std::vector<long> RunLevel(VDicomDS& ds, pDICOMELEMENT pParent, const std::vector<V_UINT32>& tags,
                           const std::vector<V_UINT32>& indexes, std::mt19937& rng, Reports* pReports) {
  // The model starts empty, so the level under pParent must be empty too when RunLevel is called.
  ModelLevel model;
  std::vector<long> transcript;
  for (size_t step = 0; step < tags.size(); ++step) {
    const V_UINT32 t = tags[step];
    // An empty index list stands for kAppend at every step. A list that is not empty must be as
    // long as tags.
    const V_UINT32 nIndex = indexes.empty() ? kAppend : indexes[step];
    const long pos = model.Place(t, nIndex);
    // Only the growth of the list is checked, so reports left by earlier runs on the same recorder
    // do no harm.
    const size_t nCalls = pReports ? pReports->calls.size() : 0;
    // With TRUE the first argument is the parent of the new element, and a null parent means the
    // top level. With FALSE, as in other tests, it is a neighbour on the same level.
    pDICOMELEMENT p = ds.InsertElement(pParent, TRUE, t, VR("UL"), FALSE, nIndex);
    transcript.push_back(pos);
    if (pos < 0) {
      EXPECT_EQ(p, nullptr) << step;
      if (pReports) {
        EXPECT_EQ(pReports->calls.size(), nCalls + 1);
        EXPECT_EQ(pReports->LastCode(), DICOM_DEBUG_DUPLICATE);
        // The reported element must carry the refused tag. The insert returned null, so it cannot
        // be the result of this call.
        EXPECT_EQ(pReports->LastElement()->nTag, t);
      }
      continue;
    }
    if (!p) {
      ADD_FAILURE() << "insert failed at step " << step;
      // Model and tree differ from here on, so each later step would fail as well and hide the
      // first cause.
      return transcript;
    }
    model.Insert(pos, t, p);
    // The model already holds p at pos, so its neighbours are at pos - 1 and pos + 1. Comparing
    // pointers also proves that the elements around p were not replaced.
    EXPECT_EQ(p->pPrev, pos ? model.elements[size_t(pos) - 1] : nullptr) << step;
    EXPECT_EQ(p->pNext, size_t(pos) + 1 < model.elements.size() ? model.elements[size_t(pos) + 1] : nullptr) << step;
    EXPECT_EQ(p->pParent, pParent);
    // Every fifth step deletes, but refused steps never get here, so a duplicate at such a step
    // skips its delete. The draws from rng therefore depend on the model alone and are the same in
    // runs with equal input.
    if (step % 5 == 4 && !model.tags.empty()) {
      const size_t k = rng() % model.tags.size();
      // After a delete the next sibling is returned, else the previous one, else the parent. With
      // three elements, k = 1 expects element 2 and k = 2 expects element 1. A lone element
      // expects pParent, which is null at the top level.
      pDICOMELEMENT pExpected = k + 1 < model.elements.size() ? model.elements[k + 1]
                                : k ? model.elements[k - 1]
                                    : pParent;
      EXPECT_EQ(ds.DeleteElement(model.elements[k]), pExpected) << step;
      model.Erase(k);
      // Deletes are coded from -2 downwards, k = 0 as -2 and k = 3 as -5, so they cannot be
      // confused with a refusal (-1) or a position (0 and up).
      transcript.push_back(-2 - long(k));
    }
    // A full walk costs time in proportion to the level, so it is made once in a thousand steps.
    // The link checks above cover the steps between.
    if (step % 1000 == 999) {
      EXPECT_EQ(LevelTags(pParent ? pParent->pChild : ds.GetFirstElement(nullptr, TRUE, TRUE)), model.tags) << step;
    }
  }
  const std::vector<V_UINT32> final = LevelTags(pParent ? pParent->pChild : ds.GetFirstElement(nullptr, TRUE, TRUE));
  EXPECT_EQ(final, model.tags);
  // Every tag is found, at its level, as the plain walk finds it.
  for (size_t i = 0; i < model.tags.size(); i += 7) {
    // Looks for the first match from the front by raw links. Only items can occur more than once
    // in a level, so for other tags the first and last match are the same element.
    pDICOMELEMENT pWalk = nullptr;
    for (pDICOMELEMENT p = pParent ? pParent->pChild : ds.GetFirstElement(nullptr, TRUE, TRUE); p; p = p->pNext)
      if (p->nTag == model.tags[i]) {
        pWalk = p;
        break;
      }
    // Any element of the level can serve as the anchor of a level search. Using one instead of
    // null makes the same call work for the top level and below a parent.
    EXPECT_EQ(ds.FindFirstElement(model.elements[0], model.tags[i], TRUE), pWalk);
    pDICOMELEMENT pWalkLast = nullptr;
    // The test comes before the decrement, so k runs from size - 1 down to 0 and the unsigned
    // counter does not wrap inside the loop.
    for (size_t k = model.tags.size(); k-- > 0;)
      if (model.tags[k] == model.tags[i]) {
        pWalkLast = model.elements[k];
        break;
      }
    EXPECT_EQ(ds.FindLastElement(model.elements.back(), model.tags[i], TRUE), pWalkLast);
    // A neighbouring tag that the level does not hold.
    const V_UINT32 nAbsent = model.tags[i] + 1;
    // The next number may itself be in the level, so that is ruled out first. For FFFFFFFF the sum
    // wraps to 0, a tag with a zero low word, which inserts refuse, so it is absent as well.
    if (std::find(model.tags.begin(), model.tags.end(), nAbsent) == model.tags.end()) {
      EXPECT_EQ(ds.FindFirstElement(model.elements[0], nAbsent, TRUE), nullptr);
    }
  }
  // The transcript holds positions and tags but no pointers. Pointers differ from one data set to
  // the next and would make two runs impossible to compare.
  transcript.insert(transcript.end(), final.begin(), final.end());
  return transcript;
}

}  // namespace

// Each pass adds two transcripts: runs[0] and runs[1] without the callback, runs[2] and runs[3]
// with it. Setting the callback may add reports but must not change where an element goes or which
// insert is refused.
TEST(ElementTree, LevelMatchesTheModelWithAndWithoutCallback) {
  std::mt19937 rng(20240601);
  const std::vector<V_UINT32> tags = RandomTags(10000, rng);
  std::vector<V_UINT32> ascending = tags;
  std::sort(ascending.begin(), ascending.end());
  std::vector<std::vector<long>> runs;
  for (bool bCallback : {false, true}) {
    SCOPED_TRACE(bCallback ? "callback" : "no callback");
    DS ds = NewDS();
    Reports reports;
    if (bCallback) reports.Attach(*ds);
    // Seeded anew in each pass, so both passes delete at the same positions. One generator shared
    // by the passes would make the transcripts differ.
    std::mt19937 deletes(7);
    // Random order at the top level, then ascending order under a sequence item.
    runs.push_back(RunLevel(*ds, nullptr, tags, {}, deletes, bCallback ? &reports : nullptr));
    // The random tags may already hold this one. The insert is then refused, and the next line
    // takes the element that is there.
    pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00081115, VR("SQ"), FALSE, 0);
    if (!sq) sq = ds->FindFirstElement(nullptr, 0x00081115, TRUE);
    ASSERT_NE(sq, nullptr);
    pDICOMELEMENT item = ds->InsertElement(sq, TRUE, kItem, 0, TRUE, kAppend);
    ASSERT_NE(item, nullptr);
    // Ascending input puts equal tags side by side and sends each accepted tag to the end of the
    // level, unlike the random order of the first run.
    runs.push_back(RunLevel(*ds, item, ascending, {}, deletes, bCallback ? &reports : nullptr));
    // The distinct tags, in order, are what the top level holds when nothing is deleted.
    DS fresh = NewDS();
    // Refused repeats return null and are ignored on purpose. The set below drops the same repeats
    // and sorts the rest as unsigned numbers.
    for (V_UINT32 t : tags) fresh->InsertElement(nullptr, FALSE, t, VR("UL"), FALSE, 0);
    const std::set<V_UINT32> distinct(tags.begin(), tags.end());
    EXPECT_EQ(LevelTags(fresh->GetFirstElement(nullptr, TRUE, TRUE)), std::vector<V_UINT32>(distinct.begin(), distinct.end()));
  }
  EXPECT_EQ(runs[0], runs[2]);
  EXPECT_EQ(runs[1], runs[3]);
}

// Items placed by index among other tags put a level out of tag order: the rules still
// hold exactly, whatever index the level had grown before.
TEST(ElementTree, ItemsMixedIntoALargeLevelMatchTheModel) {
  std::mt19937 rng(99);
  std::vector<V_UINT32> tags = RandomTags(3000, rng);
  std::vector<V_UINT32> indexes(tags.size(), kAppend);
  // The first 400 tags stay ordinary, so the level first grows in tag order. After that every
  // third tag is an item, at an index from 0 to 599 or at the end.
  for (size_t i = 400; i < tags.size(); i += 3) {
    tags[i] = kItem;
    indexes[i] = rng() % 2 ? rng() % 600 : kAppend;
  }
  DS ds = NewDS();
  Reports reports;
  reports.Attach(*ds);
  pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00400275, VR("SQ"), FALSE, 0);
  ASSERT_NE(sq, nullptr);
  RunLevel(*ds, sq, tags, indexes, rng, &reports);
}

TEST(ElementTree, RefusedTags) {
  DS ds = NewDS();
  Reports reports;
  reports.Attach(*ds);
  pDICOMELEMENT anchor = ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  ASSERT_NE(anchor, nullptr);
  // Each tag is tried without a neighbour and beside an existing element. Both ways must report
  // exactly once, which is why the list is cleared before each call.
  for (V_UINT32 t : {0x00080000u, 0xFFFEE0DDu, 0xFFFEE00Du, 0xFFFCFFFCu}) {
    SCOPED_TRACE(t);
    for (pDICOMELEMENT neighbor : {static_cast<pDICOMELEMENT>(nullptr), anchor}) {
      reports.calls.clear();
      EXPECT_EQ(ds->InsertElement(neighbor, FALSE, t, VR("UL"), FALSE, 0), nullptr);
      ASSERT_EQ(reports.calls.size(), 1u);
      EXPECT_EQ(reports.LastCode(), DICOM_DEBUG_BAD_TAG);
    }
  }
  // None of the eight refused inserts may leave anything behind, so the anchor is still alone.
  EXPECT_EQ(LevelTags(ds->GetFirstElement(nullptr, TRUE, TRUE)), std::vector<V_UINT32>{0x00100010});
}

TEST(ElementTree, OrderOfThreeTopLevelInserts) {
  DS ds = NewDS();
  for (V_UINT32 t : {0x00100020u, 0x00080016u, 0x00100010u}) ASSERT_NE(ds->InsertElement(nullptr, FALSE, t, 0, FALSE, 0), nullptr);
  EXPECT_EQ(LevelTags(ds->GetFirstElement(nullptr, TRUE, TRUE)), (std::vector<V_UINT32>{0x00080016, 0x00100010, 0x00100020}));
}

TEST(ElementTree, ItemPositionsByIndex) {
  // Two items are there before the third is placed, so positions 0 to 2 are possible. Index 7 and
  // kAppend are past the end and both give position 2.
  const struct {
    V_UINT32 nIndex;
    size_t nPosition;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {7, 2}, {kAppend, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nIndex);
    DS ds = NewDS();
    pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00081115, 0, FALSE, 0);
    ASSERT_NE(sq, nullptr);
    // The VR passed was 0 and the length flag FALSE. The VR comes from the tag table, and the
    // sequence gets undefined length in spite of the flag.
    EXPECT_EQ(sq->nVR, VR("SQ"));
    EXPECT_EQ(sq->nLength, 0xFFFFFFFFu);
    pDICOMELEMENT a = ds->InsertElement(sq, TRUE, kItem, 0, TRUE, kAppend);
    pDICOMELEMENT b = ds->InsertElement(sq, TRUE, kItem, 0, TRUE, kAppend);
    pDICOMELEMENT item = ds->InsertElement(sq, TRUE, kItem, 0, TRUE, c.nIndex);
    ASSERT_TRUE(a && b && item);
    std::vector<pDICOMELEMENT> order;
    for (pDICOMELEMENT p = sq->pChild; p; p = p->pNext) order.push_back(p);
    std::vector<pDICOMELEMENT> expected = {a, b};
    expected.insert(expected.begin() + long(c.nPosition), item);
    EXPECT_EQ(order, expected);
    // The parent's last-child link has to follow an append, but must stay on b when the new item
    // goes in front of it.
    EXPECT_EQ(sq->pLastChild, expected.back());
  }
}

TEST(ElementTree, ChildUnderAnElementWithDefinedLength) {
  DS ds = NewDS();
  Reports reports;
  reports.Attach(*ds);
  pDICOMELEMENT pn = ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  ASSERT_NE(pn, nullptr);
  // The length of 0 is a defined length, the case this test is about. Such an element takes one
  // child and refuses the second, while a sequence of undefined length takes many.
  ASSERT_EQ(pn->nLength, 0u);
  pDICOMELEMENT first = ds->InsertElement(pn, TRUE, 0x00100020, VR("LO"), FALSE, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->pParent, pn);
  EXPECT_TRUE(reports.calls.empty());
  EXPECT_EQ(ds->InsertElement(pn, TRUE, 0x00100030, VR("DA"), FALSE, 0), nullptr);
  ASSERT_EQ(reports.calls.size(), 1u);
  EXPECT_EQ(reports.LastCode(), DICOM_DEBUG_BAD_ELEMENT);
  // The report names the parent that cannot take another child, and not the child already in it.
  EXPECT_EQ(reports.LastElement(), pn);
  // The same through the first child as neighbour.
  EXPECT_EQ(ds->InsertElement(first, FALSE, 0x00100030, VR("DA"), FALSE, 0), nullptr);
  EXPECT_EQ(reports.LastCode(), DICOM_DEBUG_BAD_ELEMENT);
}

TEST(ElementTree, VRFromTheTagTable) {
  V_UINT32 nUnknown = 0x7FF10011;
  // The cases with nUnknown mean something only while the table has no entry for it, so this is
  // checked first.
  ASSERT_EQ(VDicomTag::Find(nUnknown), nullptr);
  const struct {
    V_UINT32 nTag;
    // The table is asked when the VR passed is 0 or UN. Any other VR is kept even if the table
    // differs, so 00100010 passed as LO stays LO. A tag without an entry keeps what was passed, be
    // it UN or 0.
    V_UINT16 nVR, nExpected;
  } cases[] = {{0x00280010, 0, VR("US")}, {0x00100010, VR("UN"), VR("PN")}, {nUnknown, VR("UN"), VR("UN")},
               {nUnknown, 0, 0}, {0x00100010, VR("LO"), VR("LO")}};
  DS ds = NewDS();
  for (const auto& c : cases) {
    // Emptying the data set lets the cases use the same tag again. Without it the second insert of
    // 00100010 would be refused as a duplicate.
    ds->ResetDS();
    pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, c.nTag, c.nVR, FALSE, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nVR, c.nExpected) << std::hex << c.nTag;
  }
}

TEST(ElementTree, NewElementRecord) {
  DS ds = NewDS();
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->nLength, 0u);
  EXPECT_EQ(p->nValueCount, 0xFFFFFFFFu);
  EXPECT_EQ(p->pValueCache, nullptr);
  EXPECT_EQ(p->pWideCache, nullptr);
  EXPECT_EQ(p->nRecordOffset, 0u);
  // A new element already has one segment, of length 0 and assigned to the value file. The count
  // is asserted because the next lines read entry 0 of each segment array.
  ASSERT_EQ(p->nSegmentCount, 1u);
  EXPECT_EQ(p->pSegmentOffsets[0], 0xFFFFFFFFu);
  EXPECT_EQ(p->pSegmentLengths[0], 0u);
  EXPECT_EQ(p->pSegmentFiles[0], ds->GetValueFile());
  // The flag TRUE gives undefined length for any VR, here LO, and not just for sequences.
  pDICOMELEMENT seq = ds->InsertElement(nullptr, FALSE, 0x00100011, VR("LO"), TRUE, 0);
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(seq->nLength, 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- navigation

namespace {

// States the rule a second time, apart from IsVolatileElement, so the navigation calls are
// compared with something other than their own answer.
bool TestVolatile(pDICOMELEMENT p) {
  static const std::set<V_UINT32> kTags = {
      0x00020010, 0x00280002, 0x00280004, 0x00280006, 0x00280008, 0x00280010, 0x00280011, 0x00280030,
      0x00280034, 0x00280100, 0x00280101, 0x00280102, 0x00280103, 0x00280106, 0x00280107, 0x00281101,
      0x00281102, 0x00281103, 0x00281199, 0x00281201, 0x00281202, 0x00281203, 0x00540070, 0x00540080,
      0x00540081, 0x00041200, 0x00041202, 0x00041400, 0x00041420};
  // Items count as volatile only directly under 7FE00010. That element itself is not in the list,
  // and items of other sequences are not volatile.
  return kTags.count(p->nTag) || (p->nTag == kItem && p->pParent && p->pParent->nTag == 0x7FE00010);
}

// Pre-order over the raw links.
std::vector<pDICOMELEMENT> TreeOrder(VDicomDS& ds) {
  // An explicit stack replaces recursion. Siblings are pushed from last to first, so the first one
  // is popped next. With roots A and D, and B and C under A, the stack goes D A, then D C B, and
  // the result is A B C D.
  std::vector<pDICOMELEMENT> out;
  std::vector<pDICOMELEMENT> stack;
  for (pDICOMELEMENT p = ds.GetLastElement(nullptr, TRUE, TRUE); p; p = p->pPrev) stack.push_back(p);
  while (!stack.empty()) {
    pDICOMELEMENT p = stack.back();
    stack.pop_back();
    out.push_back(p);
    for (pDICOMELEMENT c = p->pLastChild; c; c = c->pPrev) stack.push_back(c);
  }
  return out;
}

// (0002,0010) first, a sequence whose item ends with volatile elements, pixel data with
// fragments, and volatile elements last at the top level.
void BuildNavigationTree(VDicomDS& ds) {
  ds.InsertElement(nullptr, FALSE, 0x00020010, VR("UI"), FALSE, 0);
  ds.InsertElement(nullptr, FALSE, 0x00080016, VR("UI"), FALSE, 0);
  // Eight top-level elements, four below this sequence, three fragments and three below the last
  // sequence make 18 in all. The tests rely on that number.
  pDICOMELEMENT sq = ds.InsertElement(nullptr, FALSE, 0x00082112, VR("SQ"), FALSE, 0);
  pDICOMELEMENT item = ds.InsertElement(sq, TRUE, kItem, 0, TRUE, kAppend);
  ds.InsertElement(item, TRUE, 0x00081150, VR("UI"), FALSE, 0);
  ds.InsertElement(item, TRUE, 0x00280010, VR("US"), FALSE, 0);
  ds.InsertElement(item, TRUE, 0x00280011, VR("US"), FALSE, 0);
  ds.InsertElement(nullptr, FALSE, 0x00280100, VR("US"), FALSE, 0);
  // The undefined length asked for by TRUE is needed here, since an element of defined length
  // would refuse the second fragment.
  pDICOMELEMENT px = ds.InsertElement(nullptr, FALSE, 0x7FE00010, VR("OB"), TRUE, 0);
  for (int i = 0; i < 3; ++i) ds.InsertElement(px, TRUE, kItem, 0, TRUE, kAppend);
  ds.InsertElement(nullptr, FALSE, 0x7FE10010, VR("OB"), FALSE, 0);
  ds.InsertElement(nullptr, FALSE, 0xFFFA0001, VR("UL"), FALSE, 0);
  // An item that holds volatile elements only.
  pDICOMELEMENT sq2 = ds.InsertElement(nullptr, FALSE, 0xFFFA0002, VR("SQ"), FALSE, 0);
  pDICOMELEMENT item2 = ds.InsertElement(sq2, TRUE, kItem, 0, TRUE, kAppend);
  // These two come last in tree order, so a backward walk without volatile elements has to skip
  // them before it returns its first element.
  ds.InsertElement(item2, TRUE, 0x00280002, VR("US"), FALSE, 0);
  ds.InsertElement(item2, TRUE, 0x00280004, VR("CS"), FALSE, 0);
}

}  // namespace

TEST(Navigation, LevelAndTreeOrderWithAndWithoutVolatileElements) {
  DS ds = NewDS();
  BuildNavigationTree(*ds);
  const std::vector<pDICOMELEMENT> all = TreeOrder(*ds);
  // BuildNavigationTree ignores the results of its inserts, so this count is what shows that they
  // all succeeded.
  ASSERT_EQ(all.size(), 18u);
  std::vector<pDICOMELEMENT> steady;
  for (pDICOMELEMENT p : all)
    if (!TestVolatile(p)) steady.push_back(p);

  for (BOOL bVolatile : {TRUE, FALSE}) {
    SCOPED_TRACE(bVolatile);
    const std::vector<pDICOMELEMENT>& want = bVolatile ? all : steady;
    // Tree order forward and backward.
    std::vector<pDICOMELEMENT> got;
    for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, bVolatile); p; p = ds->GetNextElement(p, FALSE, bVolatile))
      got.push_back(p);
    EXPECT_EQ(got, want);
    got.clear();
    for (pDICOMELEMENT p = ds->GetLastElement(nullptr, FALSE, bVolatile); p; p = ds->GetPrevElement(p, FALSE, bVolatile))
      got.push_back(p);
    EXPECT_EQ(got, std::vector<pDICOMELEMENT>(want.rbegin(), want.rend()));
    // Level order, for every run, from any of its elements.
    for (pDICOMELEMENT member : all) {
      // The expected run comes from the raw links. It must be the same whichever sibling is the
      // anchor, including a volatile sibling that the walk itself leaves out.
      std::vector<pDICOMELEMENT> run;
      for (pDICOMELEMENT p = member->pParent ? member->pParent->pChild : ds->GetFirstElement(nullptr, TRUE, TRUE); p;
           p = p->pNext)
        if (bVolatile || !TestVolatile(p)) run.push_back(p);
      got.clear();
      for (pDICOMELEMENT p = ds->GetFirstElement(member, TRUE, bVolatile); p; p = ds->GetNextElement(p, TRUE, bVolatile))
        got.push_back(p);
      EXPECT_EQ(got, run);
      got.clear();
      for (pDICOMELEMENT p = ds->GetLastElement(member, TRUE, bVolatile); p; p = ds->GetPrevElement(p, TRUE, bVolatile))
        got.push_back(p);
      EXPECT_EQ(got, std::vector<pDICOMELEMENT>(run.rbegin(), run.rend()));
      // A null parent gives null, not the first top-level element. Null is also right when every
      // child is volatile, as with the fragments or the item under FFFA0002.
      EXPECT_EQ(ds->GetChildElement(member->pParent, bVolatile), member->pParent ? (run.empty() ? nullptr : run[0]) : nullptr);
    }
  }
  // The first top-level element is (0002,0010); skipping it gives (0008,0016).
  EXPECT_EQ(ds->GetFirstElement(nullptr, TRUE, TRUE)->nTag, 0x00020010u);
  EXPECT_EQ(ds->GetFirstElement(nullptr, TRUE, FALSE)->nTag, 0x00080016u);
  // An item's run that ends with volatile elements: the last steady one.
  pDICOMELEMENT item = ds->FindFirstElement(nullptr, 0x00082112, TRUE)->pChild;
  EXPECT_EQ(ds->GetLastElement(item->pChild, TRUE, FALSE)->nTag, 0x00081150u);
  EXPECT_EQ(ds->GetNextElement(item->pChild, TRUE, FALSE), nullptr);
  // Fragments are skipped; pixel data itself is not volatile.
  pDICOMELEMENT px = ds->FindFirstElement(nullptr, 0x7FE00010, TRUE);
  EXPECT_FALSE(ds->IsVolatileElement(px));
  EXPECT_TRUE(ds->IsVolatileElement(px->pChild));
  EXPECT_EQ(ds->GetChildElement(px, FALSE), nullptr);
  EXPECT_EQ(ds->GetChildElement(px, TRUE), px->pChild);
  // In tree order the walk has to pass over all three fragments and climb back to the level of the
  // pixel data.
  EXPECT_EQ(ds->GetNextElement(px, FALSE, FALSE)->nTag, 0x7FE10010u);
  // An item that is not under pixel data is not volatile.
  EXPECT_FALSE(ds->IsVolatileElement(item));
}

TEST(Navigation, FindCallsIncludeVolatileElements) {
  DS ds = NewDS();
  BuildNavigationTree(*ds);
  pDICOMELEMENT ts = ds->GetFirstElement(nullptr, TRUE, TRUE);
  EXPECT_EQ(ds->FindFirstElement(nullptr, 0x00020010, TRUE), ts);
  EXPECT_EQ(ds->FindLastElement(nullptr, 0x00020010, TRUE), ts);
  // The last argument limits the search to one level. This tag exists only inside the item, so the
  // level search finds nothing and the tree search below finds it.
  EXPECT_EQ(ds->FindFirstElement(nullptr, 0x00280010, TRUE), nullptr);
  pDICOMELEMENT rows = ds->FindFirstElement(nullptr, 0x00280010, FALSE);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->pParent->nTag, kItem);
  EXPECT_EQ(ds->FindLastElement(nullptr, 0x00280010, FALSE), rows);
  pDICOMELEMENT px = ds->FindFirstElement(nullptr, 0x7FE00010, TRUE);
  // Fragments through the item tag: first, next, last, previous.
  pDICOMELEMENT f1 = ds->FindFirstElement(px->pChild, kItem, TRUE);
  EXPECT_EQ(f1, px->pChild);
  // FindNextElement and FindPrevElement take no tag: they look for the tag of the element they are
  // given. That is also why null gives null below, as there is no tag to go on.
  EXPECT_EQ(ds->FindNextElement(f1, TRUE), f1->pNext);
  EXPECT_EQ(ds->FindLastElement(f1, kItem, TRUE), px->pLastChild);
  EXPECT_EQ(ds->FindPrevElement(px->pLastChild, TRUE), px->pLastChild->pPrev);
  EXPECT_EQ(ds->FindNextElement(nullptr, TRUE), nullptr);
  EXPECT_EQ(ds->FindPrevElement(nullptr, FALSE), nullptr);
  // Tree order: every item of the data set, in order.
  std::vector<pDICOMELEMENT> items;
  // The list has five items: one under 00082112, three fragments and one under FFFA0002. The
  // search must cross from one parent to the next to get them all.
  for (pDICOMELEMENT p : TreeOrder(*ds))
    if (p->nTag == kItem) items.push_back(p);
  std::vector<pDICOMELEMENT> got;
  for (pDICOMELEMENT p = ds->FindFirstElement(nullptr, kItem, FALSE); p; p = ds->FindNextElement(p, FALSE))
    got.push_back(p);
  EXPECT_EQ(got, items);
  got.clear();
  for (pDICOMELEMENT p = ds->FindLastElement(nullptr, kItem, FALSE); p; p = ds->FindPrevElement(p, FALSE))
    got.push_back(p);
  EXPECT_EQ(got, std::vector<pDICOMELEMENT>(items.rbegin(), items.rend()));
}

TEST(Navigation, ParentRootAndLevel) {
  DS ds = NewDS();
  BuildNavigationTree(*ds);
  pDICOMELEMENT sq = ds->FindFirstElement(nullptr, 0x00082112, TRUE);
  pDICOMELEMENT leaf = sq->pChild->pChild;
  EXPECT_EQ(ds->GetParentElement(leaf), sq->pChild);
  EXPECT_EQ(ds->GetRootElement(leaf), sq);
  // The level is the number of ancestors: the leaf has the item and the sequence above it, so 2,
  // and a top-level element has 0.
  EXPECT_EQ(ds->GetLevelElement(leaf), 2u);
  EXPECT_EQ(ds->GetLevelElement(sq), 0u);
  EXPECT_EQ(ds->GetParentElement(sq), nullptr);
  EXPECT_EQ(ds->GetRootElement(nullptr), nullptr);
}

// ---------------------------------------------------------------- foreign pointers

namespace {

// Compares addresses only and does not read through q, so it can also be asked about freed
// elements and made-up addresses.
bool WalkHas(VDicomDS& ds, pDICOMELEMENT q) {
  for (pDICOMELEMENT p : TreeOrder(ds))
    if (p == q) return true;
  return false;
}

}  // namespace

TEST(ForeignElements, RefusedWithCodeWhileTheCallbackIsSet) {
  DS ds = NewDS();
  DS other = NewDS();
  BuildNavigationTree(*ds);
  pDICOMELEMENT freed = ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  ASSERT_NE(freed, nullptr);
  // The result is the sibling that takes its place. It is not null, which shows that the delete
  // was carried out and freed is really gone.
  ASSERT_NE(ds->DeleteElement(freed), nullptr);
  pDICOMELEMENT theirs = other->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  ASSERT_NE(theirs, nullptr);
  // An address that is not an element at all and must never be read.
  auto* random = reinterpret_cast<pDICOMELEMENT>(uintptr_t(0x5A5A5A50));
  Reports reports;
  // The callback is set only after the tree is built, so the elements inserted earlier must be
  // recognised as well.
  reports.Attach(*ds);
  const V_UINT8 data[4] = {1, 2, 3, 4};
  V_UINT8 buf[4];
  for (pDICOMELEMENT q : {freed, theirs, random}) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(q));
    reports.calls.clear();
    size_t nExpected = 0;
    // Each call fails and reports q once, with code 256.
    auto check = [&](const char* what, bool bFailed) {
      EXPECT_TRUE(bFailed) << what;
      ++nExpected;
      // This assertion leaves only the lambda when it fails, and so keeps the next lines from
      // reading the back of a list that may be empty.
      ASSERT_EQ(reports.calls.size(), nExpected) << what;
      EXPECT_EQ(reports.calls.back().first, q) << what;
      EXPECT_EQ(reports.calls.back().second, DICOM_DEBUG_BAD_ELEMENT) << what;
    };
    check("GetFirst", ds->GetFirstElement(q, TRUE, TRUE) == nullptr);
    check("GetLast", ds->GetLastElement(q, FALSE, FALSE) == nullptr);
    check("GetNext", ds->GetNextElement(q, TRUE, TRUE) == nullptr);
    check("GetPrev", ds->GetPrevElement(q, FALSE, TRUE) == nullptr);
    check("GetChild", ds->GetChildElement(q, TRUE) == nullptr);
    check("GetParent", ds->GetParentElement(q) == nullptr);
    check("GetRoot", ds->GetRootElement(q) == nullptr);
    // The value 0 is also the level of a top-level element, so only the report tells a refused
    // pointer from a real answer.
    check("GetLevel", ds->GetLevelElement(q) == 0);
    check("FindFirst", ds->FindFirstElement(q, 0x00080016, TRUE) == nullptr);
    check("FindLast", ds->FindLastElement(q, 0x00080016, FALSE) == nullptr);
    check("FindNext", ds->FindNextElement(q, TRUE) == nullptr);
    check("FindPrev", ds->FindPrevElement(q, TRUE) == nullptr);
    check("Insert", ds->InsertElement(q, TRUE, 0x00100020, VR("LO"), FALSE, 0) == nullptr);
    check("Delete", ds->DeleteElement(q) == nullptr);
    check("Exists", !ds->ExistsElement(q));
    check("IsVolatile (answers TRUE)", ds->IsVolatileElement(q) == TRUE);
    check("GetBinaryValue", !ds->GetBinaryValue(q, buf, 4));
    check("SetBinaryValue", !ds->SetBinaryValue(q, data, 4));
    check("InsertBinaryValue", !ds->InsertBinaryValue(q, data, 0, 4));
    ds->FreeValue(q);
    check("FreeValue (does nothing)", true);
  }
  // Neither tree may have changed: the other data set still has its element, and this one has the
  // 18 built at the start.
  EXPECT_EQ(other->GetFirstElement(nullptr, TRUE, TRUE), theirs);
  EXPECT_EQ(TreeOrder(*ds).size(), 18u);
}

TEST(ForeignElements, ExistsEqualsAWholeTreeWalkForEveryPointer) {
  for (bool bCallback : {false, true}) {
    SCOPED_TRACE(bCallback);
    DS ds = NewDS();
    DS other = NewDS();
    Reports reports;
    if (bCallback) reports.Attach(*ds);
    std::mt19937 rng(5);
    // seen keeps every pointer ever returned, deleted ones included, and is what gets checked at
    // the end. live holds only elements now in the tree, the ones that may be used as a parent or
    // deleted.
    std::vector<pDICOMELEMENT> seen;
    std::vector<pDICOMELEMENT> live;
    for (int i = 0; i < 3000; ++i) {
      // Out of ten draws six insert, two delete and two insert into the other data set. With
      // nothing live it inserts as well, since there is nothing to delete.
      const int op = int(rng() % 10);
      if (op < 6 || live.empty()) {
        pDICOMELEMENT parent = !live.empty() && rng() % 3 == 0 ? live[rng() % live.size()] : nullptr;
        // A parent of undefined length gets items, any other parent an ordinary tag. Inserts that
        // are refused, such as a second child under a defined length, return null and are left
        // out.
        const bool bItem = parent && parent->nLength == 0xFFFFFFFF;
        pDICOMELEMENT p = ds->InsertElement(parent, TRUE, bItem ? kItem : (0x00100000u | (rng() % 0xFFFF + 1)),
                                            rng() % 2 ? VR("SQ") : VR("LO"), FALSE, kAppend);
        if (p) seen.push_back(p), live.push_back(p);
      } else if (op < 8) {
        pDICOMELEMENT p = live[rng() % live.size()];
        ds->DeleteElement(p);
        // A delete removes the whole subtree, so dropping p alone would leave freed descendants in
        // live. The list is rebuilt from the tree instead.
        live.clear();
        for (pDICOMELEMENT q : TreeOrder(*ds)) live.push_back(q);
      } else {
        // Elements of another data set, some at addresses this one freed.
        pDICOMELEMENT p = other->InsertElement(nullptr, FALSE, 0x00200000u | (rng() % 0xFFFF + 1), VR("LO"), FALSE, 0);
        if (p) seen.push_back(p);
      }
    }
    seen.push_back(reinterpret_cast<pDICOMELEMENT>(uintptr_t(0x12345670)));
    seen.push_back(nullptr);
    // A freed address may have been given out again by a later insert. The walk sees the new
    // element at that address too, so both sides still have to agree.
    for (pDICOMELEMENT q : seen) EXPECT_EQ(bool(ds->ExistsElement(q)), WalkHas(*ds, q)) << q;
  }
}

// ---------------------------------------------------------------- deleting

TEST(Deleting, ResultsOfDelete) {
  DS ds = NewDS();
  pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00081115, VR("SQ"), FALSE, 0);
  pDICOMELEMENT item = ds->InsertElement(sq, TRUE, kItem, 0, TRUE, kAppend);
  pDICOMELEMENT last = ds->InsertElement(item, TRUE, 0x00081150, VR("UI"), FALSE, 0);
  ASSERT_TRUE(sq && item && last);
  // The last child of a sequence's only item: the item takes its place.
  EXPECT_EQ(ds->DeleteElement(last), item);
  EXPECT_EQ(item->pChild, nullptr);
  // A middle element: the next sibling; the last one: the previous sibling.
  pDICOMELEMENT a = ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  pDICOMELEMENT b = ds->InsertElement(nullptr, FALSE, 0x00100020, VR("LO"), FALSE, 0);
  pDICOMELEMENT c = ds->InsertElement(nullptr, FALSE, 0x00100030, VR("DA"), FALSE, 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(ds->DeleteElement(b), c);
  // c is the last element of its level, so the previous sibling takes its place. That is a,
  // because b has already gone.
  EXPECT_EQ(ds->DeleteElement(c), a);
  EXPECT_EQ(ds->DeleteElement(nullptr), nullptr);
  // The only element of the data set: nothing takes its place.
  EXPECT_EQ(ds->DeleteElement(a), sq);
  EXPECT_EQ(ds->DeleteElement(sq), nullptr);
  EXPECT_EQ(ds->GetFirstElement(nullptr, FALSE, TRUE), nullptr);
}

TEST(Deleting, DeepChainBuiltThroughTheInterface) {
  // Deep enough that code using one stack frame per level could run out of stack. Variant 0
  // deletes without the callback, variant 1 with it, and variant 2 resets the data set.
  constexpr int kDepth = 100000;
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    DS ds = NewDS();
    Reports reports;
    if (variant == 1) reports.Attach(*ds);
    pDICOMELEMENT root = nullptr, p = nullptr;
    for (int i = 0; i < kDepth; ++i) {
      // Sequences and items alternate. The last step, i = 99999, is odd and adds an item, which
      // then receives the PN element.
      p = i % 2 == 0 ? ds->InsertElement(p, TRUE, 0x00081115, VR("SQ"), FALSE, 0)
                     : ds->InsertElement(p, TRUE, kItem, 0, TRUE, kAppend);
      ASSERT_NE(p, nullptr) << i;
      if (!root) root = p;
    }
    ASSERT_TRUE(ds->SetBinaryValue(ds->InsertElement(p, TRUE, 0x00100010, VR("PN"), FALSE, 0), "DOE^J", 5));
    // The chain fills levels 0 to 99999, so the PN element below it is at level 100000, which is
    // kDepth.
    EXPECT_EQ(ds->GetLevelElement(ds->GetLastElement(nullptr, FALSE, TRUE)), V_UINT32(kDepth));
    EXPECT_EQ(ds->GetRootElement(p), root);
    if (variant == 2) {
      // Reset and destruction take the same path.
      ds->ResetDS();
    } else {
      EXPECT_EQ(ds->DeleteElement(root), nullptr);
    }
    EXPECT_EQ(ds->GetFirstElement(nullptr, FALSE, TRUE), nullptr);
    EXPECT_TRUE(reports.calls.empty());
  }
}

TEST(Deleting, BusyFlagBlocksOnlyTreeChanges) {
  DS ds = NewDS();
  Reports reports;
  reports.Attach(*ds);
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  ASSERT_NE(p, nullptr);
  ds->SetBusy(TRUE);
  EXPECT_EQ(ds->InsertElement(nullptr, FALSE, 0x00100020, VR("LO"), FALSE, 0), nullptr);
  EXPECT_EQ(ds->DeleteElement(p), nullptr);
  // A refusal because of the busy flag is silent: the calls return null without a report, unlike
  // those for a bad tag or a foreign pointer.
  EXPECT_TRUE(reports.calls.empty());
  EXPECT_TRUE(ds->SetBinaryValue(p, "AB", 2));
  EXPECT_EQ(ds->GetFirstElement(nullptr, TRUE, TRUE), p);
  ds->SetBusy(FALSE);
  // Deleting the only element returns null, just as a refusal does, so the next line has to show
  // that the element is gone.
  EXPECT_NE(ds->DeleteElement(p), p);
  EXPECT_EQ(ds->GetFirstElement(nullptr, TRUE, TRUE), nullptr);
}

TEST(Deleting, MemoryFailureWhileInserting) {
  // Nodes come in batches: arm a failure before each insert until one needs memory.
  DS probe = NewDS();
  pDICOMELEMENT a = probe->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  ASSERT_NE(a, nullptr);
  // Counts the inserts that needed no memory. The second half repeats exactly that many, so that
  // its next insert is the one that fails.
  V_UINT32 nInserted = 0;
  for (;; ++nInserted) {
    // The limit also keeps the tags inside group 0011: the highest is 00110000 plus 60000, or
    // 0011EA60.
    ASSERT_LT(nInserted, 60000u) << "no insert needed memory";
    const std::vector<V_UINT32> before = LevelTags(probe->GetFirstElement(nullptr, TRUE, TRUE));
    V_KrnFailAllocation(1);
    pDICOMELEMENT p = probe->InsertElement(a, FALSE, 0x00110001u + nInserted, VR("LO"), FALSE, 0);
    // Switched off at once, because an insert that needed no memory leaves the failure armed for
    // whatever allocates next.
    V_KrnFailAllocation(0);
    if (!p) {
      EXPECT_EQ(LevelTags(probe->GetFirstElement(nullptr, TRUE, TRUE)), before);
      break;
    }
  }
  EXPECT_NE(probe->InsertElement(a, FALSE, 0x00120010, VR("LO"), FALSE, 0), nullptr);

  // The same inserts with the callback set: the failing one reports code 1024 with the
  // element it was anchored on. The membership set is built first, with room to spare.
  DS ds = NewDS();
  a = ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  for (V_UINT32 i = 0; i < nInserted; ++i) ASSERT_NE(ds->InsertElement(a, FALSE, 0x00110001u + i, VR("LO"), FALSE, 0), nullptr);
  // This call comes before the failure is armed, so the allocation that fails belongs to the
  // insert and not to the membership set.
  ASSERT_TRUE(ds->ExistsElement(a));
  Reports reports;
  reports.Attach(*ds);
  V_KrnFailAllocation(1);
  pDICOMELEMENT p = ds->InsertElement(a, FALSE, 0x00110001u + nInserted, VR("LO"), FALSE, 0);
  V_KrnFailAllocation(0);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(reports.calls.size(), 1u);
  EXPECT_EQ(reports.LastCode(), DICOM_DEBUG_MEMORY);
  EXPECT_EQ(reports.LastElement(), a);
  // The failed insert must leave the membership set usable, with the anchor still in it.
  EXPECT_TRUE(ds->ExistsElement(a));
}

// ---------------------------------------------------------------- the data set

TEST(DataSetState, FlagsPreambleAndReset) {
  DS ds = NewDS();
  V_UINT16 nFlags = 0;
  V_UINT32 nClass = 0;
  ds->GetInfoDS(&nClass, &nFlags);
  EXPECT_EQ(nFlags, 0x0025);
  // 0xFFFF is the answer when no class is known, as for an empty data set.
  EXPECT_EQ(nClass, 0xFFFFu);
  ds->GetInfoDS(nullptr, nullptr);
  // The buffer is longer than the preamble on purpose. Only the first 128 bytes may be written,
  // and the other 72 must keep 0xEE.
  std::vector<V_UINT8> pre(200, 0xEE);
  ds->GetPreamble(pre.data(), 200);
  EXPECT_EQ(std::count(pre.begin(), pre.begin() + 128, 0), 128);
  EXPECT_EQ(std::count(pre.begin() + 128, pre.end(), 0xEE), 72);
  std::vector<V_UINT8> mine(200);
  for (size_t i = 0; i < mine.size(); ++i) mine[i] = V_UINT8(i + 1);
  ds->SetPreamble(mine.data(), 200);
  // A null source must leave the preamble as it is, which the comparison below confirms.
  ds->SetPreamble(nullptr, 10);
  std::vector<V_UINT8> back(128);
  ds->GetPreamble(back.data(), 128);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), mine.begin()));
  // A short write replaces only the bytes it is given: byte 4 becomes 0, while byte 5 keeps its 6
  // from mine.
  ds->SetPreamble(std::vector<V_UINT8>(5, 0).data(), 5);
  ds->GetPreamble(back.data(), 128);
  EXPECT_EQ(back[4], 0);
  EXPECT_EQ(back[5], 6);

  EXPECT_FALSE(ds->GetKeepPixelDataIntactFlag());
  ds->SetKeepPixelDataIntactFlag(TRUE);
  EXPECT_TRUE(ds->GetKeepPixelDataIntactFlag());
  ds->GetInfoDS(nullptr, &nFlags);
  // The keep-intact flag adds 0x0400 to the 0x0025 of a new data set, and clearing it brings back
  // the same word.
  EXPECT_EQ(nFlags, 0x0425);
  ds->SetKeepPixelDataIntactFlag(FALSE);
  EXPECT_EQ(ds->GetFlagsWord(), 0x0025);

  ds->SetFlagsWord(DS_METAHEADER_ABSENT | DS_BIG_ENDIAN | DS_EXPLICIT_VR | DS_GROUP_LENGTHS);
  ASSERT_TRUE(ds->SetBinaryValue(ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0), "X", 1));
  const V_UINT64 nGeneration = ds->GetEditGeneration();
  ds->ResetDS();
  // The generation grows on a reset and does not start over, so a number remembered from before
  // cannot match the emptied data set.
  EXPECT_GT(ds->GetEditGeneration(), nGeneration);
  EXPECT_EQ(ds->GetFlagsWord(), 0x0025);
  EXPECT_EQ(ds->GetFirstElement(nullptr, FALSE, TRUE), nullptr);
  ds->GetPreamble(back.data(), 128);
  // ResetDS restores the flags and drops the elements but keeps the preamble, here still the bytes
  // written above.
  EXPECT_EQ(back[5], 6);
  EXPECT_EQ(back[127], 128);
}

TEST(DataSetState, EditGenerationMovesWithEveryChange) {
  DS ds = NewDS();
  V_UINT64 g = ds->GetEditGeneration();
  // Each call compares with the generation seen by the call before and then remembers the new one,
  // so it covers only the steps in between. The size of the increase is left open.
  auto moved = [&]() {
    const V_UINT64 now = ds->GetEditGeneration();
    const bool b = now > g;
    g = now;
    return b;
  };
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  EXPECT_TRUE(moved());
  EXPECT_TRUE(ds->SetBinaryValue(p, "AB", 2));
  EXPECT_TRUE(moved());
  EXPECT_TRUE(ds->InsertBinaryValue(p, "C", 1, 1));
  EXPECT_TRUE(moved());
  EXPECT_TRUE(ds->DeleteFileBinaryValue(p, 0, 1));
  EXPECT_TRUE(moved());
  EXPECT_TRUE(ds->SetFileBinaryValue(p, "Z", 0, 1));
  EXPECT_TRUE(moved());
  char buf[4];
  EXPECT_TRUE(ds->GetBinaryValue(p, buf, 2));
  EXPECT_FALSE(moved());
  // A refused duplicate changes nothing, so like the read above it must not move the generation.
  EXPECT_EQ(ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0), nullptr);
  EXPECT_FALSE(moved());
  ds->DeleteElement(p);
  EXPECT_TRUE(moved());
}

TEST(DataSetState, ClassOfTheDataSet) {
  // The value of (0002,0002) wins when both elements are present: the sixth case gives 1 and not
  // the 9 of its other UID. An unknown UID or an empty value gives 0xFFFF.
  const struct {
    const char* pszMedia;  // (0002,0002), null when absent
    const char* pszSop;    // (0008,0016)
    V_UINT32 nClass;
  } cases[] = {
      {"1.2.840.10008.5.1.4.1.1.2", nullptr, 1},
      {nullptr, "1.2.840.10008.5.1.4.1.1.7", 9},
      {"1.2.840.10008.1.3.10", "1.2.840.10008.5.1.4.1.1.7", 71},
      {"1.2.840.10008.5.1.4.1.1.77.1.4.1", nullptr, 111},
      {"1.2.840.10008.5.1.4.1.1.9.9", nullptr, 0xFFFF},
      {"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.7", 1},
      {"", nullptr, 0xFFFF},
      {nullptr, nullptr, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszMedia ? c.pszMedia : c.pszSop ? c.pszSop : "none");
    DS ds = NewDS();
    for (auto [nTag, psz] : {std::pair{0x00020002u, c.pszMedia}, std::pair{0x00080016u, c.pszSop}}) {
      // Null leaves the element out, while an empty string inserts it with a value of length 0.
      // These are separate cases.
      if (!psz) continue;
      pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, nTag, VR("UI"), FALSE, 0);
      ASSERT_NE(p, nullptr);
      ASSERT_TRUE(ds->SetBinaryValue(p, psz, V_UINT32(strlen(psz))));
    }
    V_UINT32 nClass = 0;
    ds->GetInfoDS(&nClass, nullptr);
    EXPECT_EQ(nClass, c.nClass);
    // The result of GetClass says whether one of the two elements exists, not whether its class is
    // known. The empty string therefore gives TRUE together with class 0xFFFF.
    EXPECT_EQ(bool(ds->GetClass(&nClass)), c.pszMedia || c.pszSop);
  }
}
