// Behaviour every process-wide dictionary shares, run over each table's adapter.
#include "DictAdapters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace dicttest {
namespace {

using vkd::dict::FailAllocation;

// What an adapter may declare where its table differs; the defaults are the plain tables'.
template <class A>
constexpr bool HasSetName() {
  if constexpr (requires { A::kHasSetName; }) return A::kHasSetName;
  else return true;
}
template <class A>
constexpr bool BlankNameRefused() {
  if constexpr (requires { A::kBlankNameRefused; }) return A::kBlankNameRefused;
  else return false;
}
template <class A>
constexpr bool DefaultKeepsOldContent() {
  if constexpr (requires { A::kDefaultKeepsOldContent; }) return A::kDefaultKeepsOldContent;
  else return true;
}

template <class A>
class DictionaryTest : public ::testing::Test {
protected:
  using Rec = typename A::Rec;
  using Key = typename A::Key;
  // Everything a caller can observe of the table: the records, their keys and names.
  using Snapshot = std::vector<std::tuple<Rec*, Key, std::u16string>>;

  void SetUp() override {
    FailAllocation(0);
    ASSERT_TRUE(A::Default());
  }
  void TearDown() override {
    FailAllocation(0);
    A::Default();
  }

  static Snapshot Take() {
    Snapshot s;
    for (Rec* r = A::First(); r; r = A::Next(r)) s.emplace_back(r, A::KeyOf(r), A::NameOf(r));
    return s;
  }
  // Keys not in the default table, distinct for distinct i.
  static Key Fresh(int i) { return A::AbsentKeys().at(static_cast<size_t>(i)); }
};

TYPED_TEST_SUITE(DictionaryTest, DictionaryAdapters, AdapterNames);

TYPED_TEST(DictionaryTest, IndexesAndNeighboursAgree) {
  using A = TypeParam;
  const V_UINT32 n = A::Count();
  ASSERT_EQ(n, A::DefaultCount());
  EXPECT_EQ(A::FindIndex(0), A::First());
  EXPECT_EQ(A::FindIndex(n - 1), A::Last());
  EXPECT_EQ(A::FindIndex(n), nullptr);
  EXPECT_EQ(A::FindIndex(UINT32_MAX), nullptr);

  V_UINT32 i = 0;
  for (auto* r = A::First(); r; r = A::Next(r), ++i) {
    ASSERT_EQ(A::FindIndex(i), r) << i;
    ASSERT_TRUE(A::Exists(r));
  }
  EXPECT_EQ(i, n);
  for (auto* r = A::Last(); r; r = A::Prev(r)) ASSERT_EQ(A::FindIndex(--i), r) << i;
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(A::Prev(A::First()), nullptr);
  EXPECT_EQ(A::Next(A::Last()), nullptr);
  EXPECT_EQ(A::Next(nullptr), nullptr);
  EXPECT_EQ(A::Prev(nullptr), nullptr);
  EXPECT_FALSE(A::Exists(nullptr));

  A::Reset();
  EXPECT_EQ(A::Count(), 0u);
  EXPECT_EQ(A::First(), nullptr);
  EXPECT_EQ(A::Last(), nullptr);
  EXPECT_EQ(A::FindIndex(0), nullptr);
}

TYPED_TEST(DictionaryTest, DeleteReturnsNextElsePreviousElseNull) {
  using A = TypeParam;
  A::Reset();
  for (int i = 0; i < 3; ++i) ASSERT_NE(A::Insert(this->Fresh(i), u"row"), nullptr);

  struct Step {
    V_UINT32 nIndex;  // which row to delete
    int nExpected;    // which inserted key Delete returns; -1 for null
  };
  // Of 0, 1, 2: a middle row gives its next, the last row its previous, the only row null.
  const Step steps[] = {{1, 2}, {1, 0}, {0, -1}};
  for (const Step& s : steps) {
    auto* victim = A::FindIndex(s.nIndex);
    ASSERT_NE(victim, nullptr);
    const auto key = A::KeyOf(victim);
    auto* r = A::Delete(victim);
    if (s.nExpected < 0) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(A::KeyOf(r), this->Fresh(s.nExpected));
    }
    EXPECT_EQ(A::Find(key), nullptr);
  }
  EXPECT_EQ(A::Count(), 0u);
  EXPECT_EQ(A::First(), nullptr);
  EXPECT_EQ(A::Last(), nullptr);
  EXPECT_EQ(A::Delete(nullptr), nullptr);
}

TYPED_TEST(DictionaryTest, DuplicateInsertKeepsTheFirstMatch) {
  using A = TypeParam;
  // A default key at the front, the middle and the end, and a key of an inserted row.
  std::vector<typename A::Key> keys = {A::KeyOf(A::First()), A::KeyOf(A::FindIndex(A::Count() / 2)),
                                       A::KeyOf(A::Last())};
  ASSERT_NE(A::Insert(this->Fresh(0), u"first"), nullptr);
  keys.push_back(this->Fresh(0));

  for (const auto& key : keys) {
    auto* original = A::Find(key);
    ASSERT_NE(original, nullptr);
    const V_UINT32 n = A::Count();
    auto* dup1 = A::Insert(key, u"duplicate 1");
    auto* dup2 = A::Insert(key, u"duplicate 2");
    ASSERT_NE(dup1, nullptr);
    ASSERT_NE(dup2, nullptr);
    EXPECT_EQ(A::Count(), n + 2);
    EXPECT_EQ(A::Last(), dup2);
    EXPECT_EQ(A::Find(key), original);
    // The earliest remaining record takes over as each earlier one goes.
    A::Delete(original);
    EXPECT_EQ(A::Find(key), dup1);
    A::Delete(dup1);
    EXPECT_EQ(A::Find(key), dup2);
    A::Delete(dup2);
    EXPECT_EQ(A::Find(key), nullptr);
  }
}

TYPED_TEST(DictionaryTest, SetNameRefusesNullAndKeepsTheName) {
  using A = TypeParam;
  if constexpr (!HasSetName<A>()) {
    GTEST_SKIP() << A::kName << " records have no name setter";
  } else {
    auto* r = A::FindIndex(1);
    ASSERT_NE(r, nullptr);
    const std::u16string before = A::NameOf(r);
    EXPECT_FALSE(A::SetName(r, nullptr));
    EXPECT_EQ(std::u16string(A::NameOf(r)), before);
    EXPECT_FALSE(A::SetName(nullptr, u"name"));

    FailAllocation(1);
    EXPECT_FALSE(A::SetName(r, u"no memory"));
    FailAllocation(0);
    EXPECT_EQ(std::u16string(A::NameOf(r)), before);

    EXPECT_TRUE(A::SetName(r, u"Renamed \u00E9\U0001F600"));
    EXPECT_EQ(std::u16string(A::NameOf(r)), u"Renamed \u00E9\U0001F600");
    EXPECT_TRUE(A::SetName(r, A::NameOf(r)));  // its own name: copied before the old one goes
    EXPECT_EQ(std::u16string(A::NameOf(r)), u"Renamed \u00E9\U0001F600");
    if constexpr (BlankNameRefused<A>()) {
      EXPECT_FALSE(A::SetName(r, u""));
      EXPECT_FALSE(A::SetName(r, u" \t "));
      EXPECT_EQ(std::u16string(A::NameOf(r)), u"Renamed \u00E9\U0001F600");
    } else {
      EXPECT_TRUE(A::SetName(r, u""));
      EXPECT_EQ(std::u16string(A::NameOf(r)), u"");
    }
    EXPECT_EQ(A::Find(A::KeyOf(r)), r);
  }
}

TYPED_TEST(DictionaryTest, InsertWithNullStringChangesNothing) {
  using A = TypeParam;
  const auto before = this->Take();
  for (auto insert : A::NullStringInserts()) {
    EXPECT_EQ(insert(), nullptr);
    EXPECT_EQ(this->Take(), before);
  }
}

TYPED_TEST(DictionaryTest, AbsentKeysAndNearMissesAreNotFound) {
  using A = TypeParam;
  auto keys = A::AbsentKeys();
  for (const auto& k : A::NearMisses()) keys.push_back(k);
  for (const auto& k : keys) {
    EXPECT_EQ(A::Walk(k), nullptr) << "the case list is wrong: the key is in the table";
    EXPECT_EQ(A::Find(k), nullptr);
  }
}

TYPED_TEST(DictionaryTest, FailedInsertLeavesTheTableUnchanged) {
  using A = TypeParam;
  for (bool bEmpty : {false, true}) {
    SCOPED_TRACE(bEmpty ? "empty table" : "default table");
    if (bEmpty) A::Reset();
    const auto before = this->Take();
    // Large tables fail a sample of their allocations, so the test stays linear.
    const unsigned step = A::DefaultCount() > 1000 ? 97 : 1;
    unsigned n = 1;
    for (;; n += step) {
      FailAllocation(n);
      auto* r = A::Insert(this->Fresh(0), u"new row");
      FailAllocation(0);
      if (r) break;
      ASSERT_EQ(this->Take(), before) << "allocation " << n;
      ASSERT_EQ(A::Find(this->Fresh(0)), nullptr);
      ASSERT_LT(n, 100u);
    }
    EXPECT_GT(n, 1u) << "no allocation failed";
    EXPECT_EQ(A::Count(), before.size() + 1);
  }
}

TYPED_TEST(DictionaryTest, FailedDefaultKeepsTheOldContent) {
  using A = TypeParam;
  if constexpr (!DefaultKeepsOldContent<A>()) {
    GTEST_SKIP() << A::kName << ": a failed default load keeps what it loaded (tested with the table)";
  } else {
    for (bool bEmpty : {false, true}) {
      SCOPED_TRACE(bEmpty ? "empty table" : "changed table");
      if (bEmpty) {
        A::Reset();
      } else {
        ASSERT_NE(A::Insert(this->Fresh(0), u"extra"), nullptr);
        ASSERT_TRUE(A::SetName(A::First(), u"renamed"));
        A::Delete(A::FindIndex(2));
      }
      const auto before = this->Take();
      // Large tables fail a sample of their allocations, so the test stays linear.
      const unsigned step = A::DefaultCount() > 1000 ? 97 : 1;
      unsigned n = 1;
      for (;; n += step) {
        FailAllocation(n);
        const BOOL bOk = A::Default();
        FailAllocation(0);
        if (bOk) break;
        ASSERT_EQ(this->Take(), before) << "allocation " << n;
        ASSERT_LT(n, 4 * A::DefaultCount() + 100);
      }
      // Every row needs at least one allocation of its own, and each of them was failed once.
      EXPECT_GT(n, A::DefaultCount());
      EXPECT_EQ(A::Count(), A::DefaultCount());
      EXPECT_EQ(A::Find(this->Fresh(0)), nullptr);
    }
  }
}

// Seeded random edits; after each, the indexed Find must give what a plain walk gives
// for keys that are present, deleted, duplicated or were never there.
TYPED_TEST(DictionaryTest, IndexedFindMatchesPlainWalk) {
  using A = TypeParam;
  using Key = typename A::Key;
  std::vector<Key> pool;
  // About sixty default keys, spread over the table, keep each step's check short.
  const V_UINT32 stride = std::max<V_UINT32>(3, A::Count() / 60);
  for (V_UINT32 i = 0; i < A::Count(); i += stride) pool.push_back(A::KeyOf(A::FindIndex(i)));
  pool.push_back(A::KeyOf(A::Last()));
  for (const auto& k : A::AbsentKeys()) pool.push_back(k);
  for (const auto& k : A::NearMisses()) pool.push_back(k);

  const auto check = [&](const Key& k) {
    ASSERT_EQ(A::Find(k), A::Walk(k));
  };

  for (unsigned seed : {1u, 7u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ASSERT_TRUE(A::Default());
    for (int step = 0; step < 1500; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const unsigned op = rng() % 200;
      const Key key = pool[rng() % pool.size()];
      if (op < 90) {
        A::Insert(key, u"inserted");
      } else if (op < 150) {
        if (A::Count()) A::Delete(A::FindIndex(rng() % A::Count()));
      } else if (op < 190) {
        if constexpr (HasSetName<A>())
          if (A::Count()) A::SetName(A::FindIndex(rng() % A::Count()), u"renamed");
      } else if (op < 193) {
        A::Reset();
      } else if (op < 196) {
        ASSERT_TRUE(A::Default());
      } else {
        // A burst of duplicates and deletions of the same key, to grow and shrink chains.
        for (int j = 0; j < 40; ++j) A::Insert(key, u"burst");
        for (int j = 0; j < 30; ++j)
          if (auto* r = A::Find(key)) A::Delete(r);
      }
      for (const auto& k : pool) {
        check(k);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    V_UINT32 nWalked = 0;
    for (auto* r = A::First(); r; r = A::Next(r)) ++nWalked;
    EXPECT_EQ(nWalked, A::Count());
  }
}

// Readers only, started together right after Default: Find must not write anything.
TYPED_TEST(DictionaryTest, ConcurrentLookupsAfterDefault) {
  using A = TypeParam;
  using Key = typename A::Key;
  ASSERT_TRUE(A::Default());
  std::vector<Key> keys;
  for (auto* r = A::First(); r; r = A::Next(r)) keys.push_back(A::KeyOf(r));
  for (const auto& k : A::AbsentKeys()) keys.push_back(k);
  std::vector<typename A::Rec*> expected;
  for (const auto& k : keys) expected.push_back(A::Walk(k));

  constexpr int kThreads = 8;
  std::atomic<long> nWrong{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 300; ++round)
        for (size_t i = 0; i < keys.size(); ++i) {
          const size_t j = (i * 7 + static_cast<size_t>(t + round)) % keys.size();
          if (A::Find(keys[j]) != expected[j]) nWrong.fetch_add(1, std::memory_order_relaxed);
        }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(nWrong.load(), 0);
}

}  // namespace
}  // namespace dicttest
