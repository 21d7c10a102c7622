// The shared table and hash index, with hash functions chosen to make probing hard:
// everything in one run, runs that wrap round the end of the slot array, few buckets.
#include "DictTable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vkd::dict;

struct TestRec {
  TestRec* pParent;
  TestRec* pChild;
  TestRec* pLastChild;
  TestRec* pPrev;
  TestRec* pNext;
  V_UINT32 nKey;
  V_WCHAR* pszName;
};

template <size_t (*H)(V_UINT32)>
struct TestTraits {
  using Rec = TestRec;
  using Key = V_UINT32;
  using Index = HashIndex<Node<TestRec>, TestTraits>;
  static Key KeyOf(const Rec& r) { return r.nKey; }
  static size_t Hash(Key k) { return H(k); }
  static bool Matches(const Rec& r, Key k) { return r.nKey == k; }
  static void FreeStrings(Rec& r) {
    std::free(r.pszName);
    r.pszName = nullptr;
  }
  static V_WCHAR*& Name(Rec& r) { return r.pszName; }
};

size_t OneRun(V_UINT32) { return 0; }
size_t WrapsRound(V_UINT32) { return SIZE_MAX; }  // the last slot of any capacity
// Home slots on both sides of the end of the array, so runs wrap with mixed homes.
size_t StraddlesEnd(V_UINT32 k) { return static_cast<size_t>(k % 6) - 3; }
size_t FewBuckets(V_UINT32 k) { return k % 3; }
size_t Spread(V_UINT32 k) { return HashInt(k); }

template <class Traits>
class HashIndexTest : public ::testing::Test {};

using HashKinds = ::testing::Types<TestTraits<OneRun>, TestTraits<WrapsRound>, TestTraits<StraddlesEnd>,
                                   TestTraits<FewBuckets>, TestTraits<Spread>>;
TYPED_TEST_SUITE(HashIndexTest, HashKinds);

// Random appends, removals and clears against a reference list; after each step every
// key gives the first record with it in table order, and the count matches.
TYPED_TEST(HashIndexTest, FindAgreesWithReference) {
  using Tbl = Table<TypeParam>;
  for (unsigned seed : {3u, 99u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Tbl* t = Tbl::Create();
    ASSERT_NE(t, nullptr);
    std::vector<TestRec*> ref;  // the table, in order
    constexpr V_UINT32 kKeys = 90;
    for (int step = 0; step < 2500; ++step) {
      const unsigned op = rng() % 100;
      if (op < 60) {
        const V_UINT32 key = rng() % kKeys;
        TestRec* r = t->Append([&](TestRec& rec) {
          rec.nKey = key;
          rec.pszName = Dup(u"n");
          return rec.pszName != nullptr;
        });
        ASSERT_NE(r, nullptr);
        ref.push_back(r);
      } else if (op < 99) {
        if (ref.empty()) continue;
        const size_t i = rng() % ref.size();
        TestRec* pExpect = i + 1 < ref.size() ? ref[i + 1] : (i ? ref[i - 1] : nullptr);
        ASSERT_EQ(t->Remove(ref[i]), pExpect);
        ref.erase(ref.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        t->Clear();
        ref.clear();
      }
      ASSERT_EQ(t->Count(), ref.size());
      for (V_UINT32 k = 0; k < kKeys + 5; ++k) {
        auto it = std::find_if(ref.begin(), ref.end(), [&](TestRec* r) { return r->nKey == k; });
        ASSERT_EQ(t->Find(k), it == ref.end() ? nullptr : *it) << "step " << step << " key " << k;
      }
    }
    Tbl::Destroy(t);
  }
}

// Growth: many distinct keys, each insert tried first with every allocation it makes
// failing in turn. A failed insert leaves the table and its index as they were.
TYPED_TEST(HashIndexTest, FailedAppendLeavesTableUnchanged) {
  using Tbl = Table<TypeParam>;
  Tbl* t = Tbl::Create();
  ASSERT_NE(t, nullptr);
  unsigned nFailures = 0;
  for (V_UINT32 key = 0; key < 200; ++key) {
    for (unsigned n = 1;; ++n) {
      FailAllocation(n);
      TestRec* r = t->Append([&](TestRec& rec) {
        rec.nKey = key;
        rec.pszName = Dup(u"name");
        return rec.pszName != nullptr;
      });
      FailAllocation(0);
      if (r) break;
      ++nFailures;
      ASSERT_EQ(t->Count(), key);
      ASSERT_EQ(t->Find(key), nullptr);
      if (key) {
        ASSERT_NE(t->Find(key - 1), nullptr);
      }
      ASSERT_LT(n, 10u);
    }
  }
  // Node and name for each key, and at least one growth of the index.
  EXPECT_GT(nFailures, 200u * 2);
  for (V_UINT32 key = 0; key < 200; ++key) ASSERT_EQ(t->At(key), t->Find(key));
  Tbl::Destroy(t);
}

// The word-at-a-time length at every alignment and length, with terminators just
// before the string (which must not count) and text just after it.
TEST(WideText, LengthAndHashAtEveryAlignment) {
  alignas(16) char16_t buf[64];
  std::set<size_t> hashes;
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; len < 40; ++len) {
      std::fill(std::begin(buf), std::end(buf), u'x');
      std::fill(buf, buf + off, u'\0');
      for (size_t i = 0; i < len; ++i) buf[off + i] = static_cast<char16_t>(u'a' + i % 26);
      buf[off + len] = 0;
      ASSERT_EQ(WideLength(buf + off), len) << "offset " << off;
      const std::u16string copy(buf + off, len);
      ASSERT_EQ(HashWide({buf + off, len}), HashWide(copy));
      if (off == 0) hashes.insert(HashWide(copy));
    }
  }
  EXPECT_EQ(hashes.size(), 40u) << "texts of different lengths share a hash";
  EXPECT_EQ(WideLength(u"\u0100\u0001\uFFFF\u8000"), 4u) << "units with zero bytes are not terminators";
}

}  // namespace
