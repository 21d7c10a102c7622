// The index behind VDicomTag::Find against the plain walk: seeded random edits,
// allocation failures part way through, and concurrent readers.
#include "TagTest.hpp"

#include "DictTable.hpp"
#include "DictTag.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tagtest {
namespace {

using vkd::dict::FailAllocation;

// The masks of the default families, the exact mask and the catch-all.
const V_UINT32 kMasks[] = {0xFFFFFFFF, 0, 0xFF01FFFF, 0xFFFFFF00, 0xFFFFFF0F, 0xFFFF000F, 0xFFFF0000};

// A tag the row matches: its repeat digits filled in, the even-group bit kept clear.
V_UINT32 Member(const DICOMTAG* t, std::mt19937& rng) { return t->nTag | (rng() & ~t->nMask); }

using Snapshot = std::vector<std::tuple<pDICOMTAG, V_UINT32, V_UINT32, std::u16string>>;

Snapshot Take() {
  Snapshot s;
  for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t))
    s.emplace_back(t, t->nTag, t->nMask, t->pszName);
  return s;
}

class TagIndex : public ::testing::Test {
protected:
  void SetUp() override {
    FailAllocation(0);
    ASSERT_TRUE(VDicomTag::Default());
  }
  void TearDown() override {
    FailAllocation(0);
    VDicomTag::Default();
  }
};

TEST_F(TagIndex, FindMatchesTheWalkThroughRandomEdits) {
  std::vector<V_UINT32> fixed = {
      0x00090010, 0x00190010, 0x00190011, 0x00190060, 0x00110010, 0x00410010,  // private rows
      0x00090011, 0x00290010, 0x00431000,                                      // private, no row
      0x60010010, 0x50FF3000, 0x7F110010, 0x60033000, 0x10011235,              // odd groups
      0x00280400, 0x00280410, 0x7FE00010, 0x7F000010, 0x00203105, 0x1010ABCD,  // both kinds match
      0x00000000, 0xFFFFFFFF, 0xFFFEE000,
  };
  const size_t kSpecial = fixed.size();
  {
    std::mt19937 rng(99);
    for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t))
      if (t->nMask != 0xFFFFFFFF || rng() % 100 == 0) fixed.push_back(Member(t, rng));
    for (int i = 0; i < 20; ++i) fixed.push_back(rng());
  }
  std::vector<V_UINT32> defaults;
  for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t)) defaults.push_back(t->nTag);

  for (unsigned seed : {1u, 42u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ASSERT_TRUE(VDicomTag::Default());
    std::vector<V_UINT32> touched;  // tags of rows inserted or deleted lately
    const auto remember = [&](V_UINT32 tag) {
      touched.push_back(tag);
      if (touched.size() > 40) touched.erase(touched.begin());
    };
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const unsigned op = rng() % 100;
      const V_UINT32 mask = kMasks[rng() % std::size(kMasks)];
      V_UINT32 tag = 0;
      switch (rng() % 4) {
        case 0:
        case 1: tag = defaults[rng() % defaults.size()] & mask; break;  // collides with a default
        case 2: tag = static_cast<V_UINT32>(rng()) & mask; break;
        default: tag = static_cast<V_UINT32>(rng()); break;  // may have bits outside the mask
      }
      const V_UINT32 n = VDicomTag::GetCount();
      if (op < 40) {
        ASSERT_NE(VDicomTag::Insert(tag, mask, u"inserted", VR("LO"), 1, 1, 1), nullptr);
        remember(tag);
      } else if (op < 70) {
        // A random row, or the row a look-up returns (the indexed one of its key).
        pDICOMTAG victim = nullptr;
        if (rng() % 2 && !touched.empty())
          victim = VDicomTag::Find(touched[rng() % touched.size()]);
        else if (n)
          victim = VDicomTag::FindIndex(rng() % n);
        if (victim) {
          remember(victim->nTag);
          VDicomTag::Delete(victim);
        }
      } else if (op < 85) {
        if (n) {
          ASSERT_TRUE(VDicomTag::SetName(VDicomTag::FindIndex(rng() % n), u"renamed"));
        }
      } else if (op < 88) {
        VDicomTag::Reset();
      } else if (op < 92) {
        ASSERT_TRUE(VDicomTag::Default());
      } else {
        // Duplicates of one key under one mask, then most of them deleted through Find.
        for (int j = 0; j < 12; ++j) VDicomTag::Insert(tag, mask, u"burst", VR("LO"), 1, 1, 1);
        for (int j = 0; j < 9; ++j)
          if (pDICOMTAG t = VDicomTag::Find(tag)) VDicomTag::Delete(t);
        remember(tag);
      }
      // The walk, over a copy of the list in table order.
      struct Row {
        V_UINT32 nTag, nMask;
        pDICOMTAG p;
      };
      std::vector<Row> rows;
      for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t)) rows.push_back({t->nTag, t->nMask, t});
      const auto check = [&](V_UINT32 probe) {
        pDICOMTAG walked = nullptr;
        for (const Row& r : rows) {
          if ((probe & r.nMask) == r.nTag) {
            walked = r.p;
            break;
          }
        }
        ASSERT_EQ(VDicomTag::Find(probe), walked) << TagText(probe);
      };
      // The special tags every time, a sample of the rest.
      for (size_t i = 0; i < fixed.size(); ++i) {
        if (i < kSpecial || rng() % 4 == 0) check(fixed[i]);
      }
      for (V_UINT32 probe : touched) {
        check(probe);
        check(probe | 0x00000100);
      }
      if (HasFatalFailure()) return;
    }
    V_UINT32 nWalked = 0;
    for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t)) ++nWalked;
    EXPECT_EQ(nWalked, VDicomTag::GetCount());
  }
}

// Every allocation of an Insert fails once in turn: a new mask (the index grows a map),
// a known one, and an exact row; the table and its look-ups stay as they were.
TEST_F(TagIndex, FailedInsertLeavesTableAndIndexUnchanged) {
  struct Case {
    V_UINT32 nTag, nMask;
  };
  for (const Case& c : {Case{0x00300100, 0xFFF0FFFF}, Case{0x60000010, 0xFF01FFFF}, Case{0x00100010, 0xFFFFFFFF}}) {
    SCOPED_TRACE(TagText(c.nTag));
    const Snapshot before = Take();
    const pDICOMTAG found = VDicomTag::Find(c.nTag);
    unsigned n = 1;
    for (;; ++n) {
      FailAllocation(n);
      pDICOMTAG t = VDicomTag::Insert(c.nTag, c.nMask, u"new", VR("LO"), 1, 1, 1);
      FailAllocation(0);
      if (t) break;
      ASSERT_EQ(Take(), before) << "allocation " << n;
      ASSERT_EQ(VDicomTag::Find(c.nTag), found);
      ASSERT_EQ(VDicomTag::Find(c.nTag | 0x00010000), WalkFind(c.nTag | 0x00010000));
      ASSERT_LT(n, 50u);
    }
    EXPECT_GT(n, 1u) << "no allocation failed";
    EXPECT_EQ(VDicomTag::Find(c.nTag), found ? found : VDicomTag::GetLast());
  }
}

// Default fails at the first, early, middle and late allocations; the old rows stay
// and answer look-ups as before.
TEST_F(TagIndex, FailedDefaultKeepsTheOldTable) {
  VDicomTag::Reset();
  ASSERT_NE(VDicomTag::Insert(0x00100010, 0xFFFFFFFF, u"Mine", VR("LO"), 1, 1, 1), nullptr);
  ASSERT_NE(VDicomTag::Insert(0x60000000, 0xFF01FFFF, u"Mine too", VR("LO"), 1, 1, 1), nullptr);
  const Snapshot before = Take();
  unsigned n = 1;
  int nFailed = 0;
  for (;;) {
    FailAllocation(n);
    const BOOL bOk = VDicomTag::Default();
    FailAllocation(0);
    if (bOk) break;
    ++nFailed;
    ASSERT_EQ(Take(), before) << "allocation " << n;
    ASSERT_EQ(VDicomTag::Find(0x60020000), VDicomTag::GetLast());
    n += n < 20 ? 1 : 499;
  }
  // Every default row and its name were allocated on the way.
  EXPECT_GT(n, 2 * vkd::dict::kDefaultTagRowCount - 500);
  EXPECT_GT(nFailed, 20);
  EXPECT_EQ(VDicomTag::GetCount(), vkd::dict::kDefaultTagRowCount);
  EXPECT_EQ(Ascii(VDicomTag::Find(0x00100010)->pszName), "Patient's Name");
}

// Readers only, started together right after Default: Find must not write anything.
TEST_F(TagIndex, EightThreadsLookUpAfterDefault) {
  ASSERT_TRUE(VDicomTag::Default());
  std::mt19937 rng(5);
  std::vector<V_UINT32> keys;
  for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t)) keys.push_back(Member(t, rng));
  for (V_UINT32 k : {0x60010010u, 0x00090011u, 0x12345678u, 0x7F110010u}) keys.push_back(k);
  std::vector<pDICOMTAG> expected;
  for (V_UINT32 k : keys) expected.push_back(WalkFind(k));

  constexpr int kThreads = 8;
  std::atomic<long> nWrong{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 40; ++round)
        for (size_t i = 0; i < keys.size(); ++i) {
          const size_t j = (i * 7 + static_cast<size_t>(t * 13 + round)) % keys.size();
          if (V_DicomFindTag(keys[j]) != expected[j]) nWrong.fetch_add(1, std::memory_order_relaxed);
        }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(nWrong.load(), 0);
}

}  // namespace
}  // namespace tagtest
