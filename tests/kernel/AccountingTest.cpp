/*
 * Exercises the kernel's allocation accounting: two families of memory blocks, registered objects,
 * optional per-block records and injected failures. The counters are cumulative, so the tests
 * compare KernelStats() with Base() or with a value saved earlier instead of expecting absolute
 * numbers. Records exist only while they are switched on; RecordsOn does that for one scope, and
 * Records() copies them out through the Collect callback so that FindRecord can search the
 * snapshot. Tests that provoke mismatches announce the exact number through ExpectMismatches
 * before causing the first one. Blocks are released inside the test that made them.
 */
#include "KernelFixture.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The records test compares a record's pszFile with this array by address, not by text, so all
// calls must pass this one array.
const V_WCHAR kSource[] = u".\\Common\\Test.cpp";

struct Collected {
  std::vector<KRNACCOUNTRECORD> records;
};
// Copies the record rather than keeping the pointer, and returns TRUE because FALSE would end the
// walk early.
BOOL Collect(const KRNACCOUNTRECORD* r, void* p) {
  static_cast<Collected*>(p)->records.push_back(*r);
  return TRUE;
}
std::vector<KRNACCOUNTRECORD> Records() {
  Collected c;
  V_KrnAccountingForEach(Collect, &c);
  return c.records;
}
// The result points into v, so it is valid only while v is alive and unchanged. Passing a
// temporary is fine only when the result is tested within the same expression.
const KRNACCOUNTRECORD* FindRecord(const std::vector<KRNACCOUNTRECORD>& v, const void* p) {
  for (const auto& r : v)
    if (r.pPointer == p) return &r;
  return nullptr;
}

// Turns detailed records on for one case and off again.
class RecordsOn {
public:
  RecordsOn() { m_bWas = V_KrnAccountingEnable(TRUE); }
  // Restores the earlier setting instead of forcing FALSE, and also runs when a failed ASSERT
  // leaves the test early.
  ~RecordsOn() { V_KrnAccountingEnable(m_bWas); }

private:
  BOOL m_bWas;
};

using AccountingTest = KernelTest;

TEST_F(AccountingTest, FamiliesCountBlocksAndBytesAndZeroFill) {
  struct Family {
    int n;
    void* (*alloc)(size_t, V_UINT32, V_INT32, const V_WCHAR*);
    void* (*realloc)(void*, size_t, V_INT32, const V_WCHAR*);
    // The two free functions take different arguments, so captureless lambdas adapt them to one
    // signature.
    void (*release)(void*);
  };
  const Family families[] = {
      {1, V_KrnAllocMemory1, V_KrnReallocMemory1, [](void* p) { V_KrnFreeMemory1(p, __LINE__, kSource); }},
      {2, V_KrnAllocMemory2, V_KrnReallocMemory2, [](void* p) { V_KrnFreeMemory2(p, 0, __LINE__, kSource); }},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.n);
    auto* p = static_cast<unsigned char*>(f.alloc(100, 1, __LINE__, kSource));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0) << i;
    std::memset(p, 0x5A, 100);
    KRNACCOUNTSTATS s = KernelStats();
    EXPECT_EQ(s.nLiveBlocks[f.n] - Base().nLiveBlocks[f.n], 1);
    EXPECT_EQ(s.nLiveBytes[f.n] - Base().nLiveBytes[f.n], 100);
    // 3 - n names the other family (1 gives 2, 2 gives 1), whose count must not move.
    EXPECT_EQ(s.nLiveBlocks[3 - f.n], Base().nLiveBlocks[3 - f.n]);

    // Growing must keep the first 100 bytes and zero the new ones, 100 to 4999. The byte count
    // then reads 5000, not 5100: the new size replaces the old one.
    p = static_cast<unsigned char*>(f.realloc(p, 5000, __LINE__, kSource));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0x5A) << i;
    for (int i = 100; i < 5000; ++i) ASSERT_EQ(p[i], 0) << i;
    s = KernelStats();
    EXPECT_EQ(s.nLiveBlocks[f.n] - Base().nLiveBlocks[f.n], 1);
    EXPECT_EQ(s.nLiveBytes[f.n] - Base().nLiveBytes[f.n], 5000);
    f.release(p);
    f.release(nullptr);  // ignored
  }
  // Realloc of null allocates; realloc to 0 releases.
  void* q = V_KrnReallocMemory1(nullptr, 8, __LINE__, kSource);
  ASSERT_NE(q, nullptr);
  // Null is the normal result here, so a null from realloc means failure only when the requested
  // size was not 0.
  EXPECT_EQ(V_KrnReallocMemory1(q, 0, __LINE__, kSource), nullptr);
  // Size 0 is a real, distinct block.
  void* a = V_KrnAllocMemory2(0, 1, __LINE__, kSource);
  void* b = V_KrnAllocMemory2(0, 1, __LINE__, kSource);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  V_KrnFreeMemory2(a, 0, __LINE__, kSource);
  V_KrnFreeMemory2(b, 0, __LINE__, kSource);
}

TEST_F(AccountingTest, RecordsCarryKindPointerSizeLineSourceAndFamily) {
  void* pBefore = V_KrnAllocMemory1(7, 1, 10, kSource);  // allocated while records are off
  // Must come after pBefore is allocated, since the test needs one live block without a record.
  RecordsOn on;
  void* p1 = V_KrnAllocMemory1(33, 1, 123, kSource);
  void* p2 = V_KrnAllocMemory2(44, 1, 456, kSource);
  int object = 0, array[3] = {};
  V_KrnRegisterObject(KRN_KIND_OBJECT, &object, 77, kSource);
  V_KrnRegisterObject(KRN_KIND_ARRAY, array, 78, kSource);
  V_KrnRegisterObject(KRN_KIND_OBJECT, nullptr, 79, kSource);  // null is not registered

  auto recs = Records();
  EXPECT_EQ(FindRecord(recs, pBefore), nullptr);
  const KRNACCOUNTRECORD* r1 = FindRecord(recs, p1);
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(r1->nKind, KRN_KIND_FAMILY1);
  EXPECT_EQ(r1->nSize, 33u);
  EXPECT_EQ(r1->nLine, 123);
  EXPECT_EQ(r1->pszFile, kSource);
  EXPECT_EQ(r1->nFamily, 1);
  const KRNACCOUNTRECORD* r2 = FindRecord(recs, p2);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->nKind, KRN_KIND_FAMILY2);
  EXPECT_EQ(r2->nFamily, 2);
  EXPECT_EQ(r2->nLine, 456);
  const KRNACCOUNTRECORD* ro = FindRecord(recs, &object);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->nKind, KRN_KIND_OBJECT);
  EXPECT_EQ(ro->nFamily, 0);
  const KRNACCOUNTRECORD* ra = FindRecord(recs, array);
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra->nKind, KRN_KIND_ARRAY);
  // Three registrations were made but only two count, because the null one is ignored.
  EXPECT_EQ(KernelStats().nLiveObjects - Base().nLiveObjects, 2);

  // A realloc moves the record to the new pointer with the new line.
  void* p3 = V_KrnReallocMemory1(p1, 100000, 200, kSource);
  ASSERT_NE(p3, nullptr);
  // Replacing the snapshot invalidates r1, r2, ro and ra, which pointed into the old one.
  recs = Records();
  const KRNACCOUNTRECORD* r3 = FindRecord(recs, p3);
  ASSERT_NE(r3, nullptr);
  EXPECT_EQ(r3->nSize, 100000u);
  EXPECT_EQ(r3->nLine, 200);
  // Realloc may return the same address, and then a record for p1 is rightly present: it is the
  // new one.
  if (p3 != p1) {
    EXPECT_EQ(FindRecord(recs, p1), nullptr);
  }

  V_KrnFreeMemory1(p3, __LINE__, kSource);
  V_KrnFreeMemory2(p2, 0, __LINE__, kSource);
  V_KrnUnregisterObject(KRN_KIND_OBJECT, &object, __LINE__, kSource);
  V_KrnUnregisterObject(KRN_KIND_ARRAY, array, __LINE__, kSource);
  V_KrnFreeMemory1(pBefore, __LINE__, kSource);  // fine although it has no record
  recs = Records();
  EXPECT_EQ(FindRecord(recs, p2), nullptr);
  EXPECT_EQ(FindRecord(recs, &object), nullptr);

  // Turning records off drops them and reports the previous setting.
  void* p4 = V_KrnAllocMemory1(1, 1, __LINE__, kSource);
  EXPECT_TRUE(V_KrnAccountingEnable(FALSE));
  EXPECT_EQ(Records().size(), 0u);
  // Returns FALSE, the setting made just above. Switching on again starts with an empty list, so
  // p4, though still live, gets no record back.
  EXPECT_FALSE(V_KrnAccountingEnable(TRUE));
  EXPECT_EQ(FindRecord(Records(), p4), nullptr);
  V_KrnFreeMemory1(p4, __LINE__, kSource);
}

TEST_F(AccountingTest, ForEachStopsWhenTheCallbackSaysSoAndRejectsNull) {
  RecordsOn on;
  void* blocks[5];
  for (void*& p : blocks) p = V_KrnAllocMemory1(8, 1, __LINE__, kSource);
  int nSeen = 0;
  // The first call makes the counter 1 and returns TRUE, the second makes it 2 and returns FALSE.
  // The visit that stops the walk is included in the returned count.
  auto stopAtTwo = [](const KRNACCOUNTRECORD*, void* u) -> BOOL { return ++*static_cast<int*>(u) < 2; };
  EXPECT_EQ(V_KrnAccountingForEach(stopAtTwo, &nSeen), 2u);
  EXPECT_EQ(nSeen, 2);
  EXPECT_EQ(V_KrnAccountingForEach(nullptr, nullptr), 0u);
  // Oldest first: the visit order is the order of allocation.
  std::vector<const void*> order;
  for (const auto& r : Records()) order.push_back(r.pPointer);
  ASSERT_GE(order.size(), 5u);
  // Keeps only this test's blocks but in visit order, since the outer loop runs over order; other
  // records would not disturb the comparison.
  std::vector<const void*> mine;
  for (const void* p : order)
    for (void* b : blocks)
      if (p == b) mine.push_back(p);
  EXPECT_EQ(mine, std::vector<const void*>(std::begin(blocks), std::end(blocks)));
  for (void* p : blocks) V_KrnFreeMemory1(p, __LINE__, kSource);
}

TEST_F(AccountingTest, StatsRejectAWrongSize) {
  KRNACCOUNTSTATS s{};
  // The caller has to fill in uStructSize before the call; even one byte less than the real size
  // is refused.
  s.uStructSize = sizeof(s) - 1;
  EXPECT_FALSE(V_KrnAccountingLive(&s));
  EXPECT_FALSE(V_KrnAccountingLive(nullptr));
}

TEST_F(AccountingTest, ReleaseUnderTheOtherFamilyIsHarmlessButCounted) {
  ExpectMismatches(3);
  void* p = V_KrnAllocMemory1(64, 1, __LINE__, kSource);
  ASSERT_NE(p, nullptr);
  V_KrnFreeMemory2(p, 0, __LINE__, kSource);  // 1: frees the block correctly
  void* q = V_KrnAllocMemory2(16, 1, __LINE__, kSource);
  // The block keeps the family it was born in, so the matching V_KrnFreeMemory2 below adds no
  // fourth mismatch.
  q = V_KrnReallocMemory1(q, 32, __LINE__, kSource);  // 2: still a family-2 block
  ASSERT_NE(q, nullptr);
  KRNACCOUNTSTATS s = KernelStats();
  EXPECT_EQ(s.nLiveBlocks[2] - Base().nLiveBlocks[2], 1);
  EXPECT_EQ(s.nLiveBytes[2] - Base().nLiveBytes[2], 32);
  V_KrnFreeMemory2(q, 0, __LINE__, kSource);

  RecordsOn on;
  int object = 0;
  V_KrnRegisterObject(KRN_KIND_OBJECT, &object, __LINE__, kSource);
  V_KrnUnregisterObject(KRN_KIND_ARRAY, &object, __LINE__, kSource);  // 3: new vs delete[]
}

TEST_F(AccountingTest, UnknownPointersAreCountedAndNeverFreed) {
  auto* block = static_cast<unsigned char*>(V_KrnAllocMemory1(256, 1, __LINE__, kSource));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x11, 256);
  // The alignment makes stack + 64 a multiple of 16, as real blocks are, so alignment alone cannot
  // tell it apart.
  alignas(16) unsigned char stack[128] = {};
  void* unknown[] = {
      block + 1,   // misaligned
      block + 64,  // inside a block, aligned
      stack + 64,  // not from the kernel at all
  };
  // Each of the three pointers goes through one free and one realloc, which makes 6 mismatches.
  ExpectMismatches(2 * static_cast<int64_t>(std::size(unknown)));
  for (void* p : unknown) {
    V_KrnFreeMemory1(p, __LINE__, kSource);
    EXPECT_EQ(V_KrnReallocMemory2(p, 10, __LINE__, kSource), nullptr);
  }
  // The real block is untouched and still releasable.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(block[i], 0x11) << i;
  EXPECT_EQ(KernelStats().nLiveBlocks[1] - Base().nLiveBlocks[1], 1);
  V_KrnFreeMemory1(block, __LINE__, kSource);
}

TEST_F(AccountingTest, FailureInjectionFailsExactlyTheNthAllocation) {
  const int64_t nFailedBefore = KernelStats().nFailedAllocations;
  // Both families share the countdown: a is the first, b the second, c the third and fails. It
  // fires once, so d succeeds.
  V_KrnFailAllocation(3);
  void* a = V_KrnAllocMemory1(8, 1, __LINE__, kSource);
  void* b = V_KrnAllocMemory2(8, 1, __LINE__, kSource);
  void* c = V_KrnAllocMemory1(8, 1, __LINE__, kSource);
  void* d = V_KrnAllocMemory1(8, 1, __LINE__, kSource);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(KernelStats().nFailedAllocations - nFailedBefore, 1);

  // A failed realloc keeps the old block and its bytes.
  std::memset(a, 0x7E, 8);
  V_KrnFailAllocation(1);
  // The result is not assigned to a, because a is still the only pointer to the live block.
  EXPECT_EQ(V_KrnReallocMemory1(a, 4096, __LINE__, kSource), nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<unsigned char*>(a)[i], 0x7E);
  // a and d hold 8 bytes each; c never came to life and the failed realloc changed nothing.
  EXPECT_EQ(KernelStats().nLiveBytes[1] - Base().nLiveBytes[1], 16);

  // 0 cancels a pending failure.
  V_KrnFailAllocation(1);
  V_KrnFailAllocation(0);
  void* e = V_KrnAllocMemory2(8, 1, __LINE__, kSource);
  EXPECT_NE(e, nullptr);

  // An impossible size fails and is counted, it does not wrap.
  EXPECT_EQ(V_KrnAllocMemory1(SIZE_MAX, 1, __LINE__, kSource), nullptr);
  // Close enough to the top that adding more than 16 bytes of overhead would wrap to a tiny size.
  EXPECT_EQ(V_KrnAllocMemory1(SIZE_MAX - 16, 1, __LINE__, kSource), nullptr);
  // The four are c, the failed realloc and the two impossible sizes. The cancelled failure adds
  // none.
  EXPECT_EQ(KernelStats().nFailedAllocations - nFailedBefore, 4);

  for (void* p : {a, d}) V_KrnFreeMemory1(p, __LINE__, kSource);
  for (void* p : {b, e}) V_KrnFreeMemory2(p, 0, __LINE__, kSource);
}

TEST_F(AccountingTest, ThreadsAllocatingTogetherLeaveTheCountersExact) {
  RecordsOn on;
  constexpr int kThreads = 8, kRounds = 4000;
  std::atomic<int> nNull{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; nNull may be a reference because the
    // threads are joined before it goes away.
    threads.emplace_back([t, &nNull] {
      struct Block {
        void* p;
        bool bFamily1;
      };
      std::vector<Block> mine;
      auto release = [](const Block& b) {
        if (b.bFamily1) V_KrnFreeMemory1(b.p, __LINE__, kSource);
        else V_KrnFreeMemory2(b.p, 0, __LINE__, kSource);
      };
      int object = 0;
      for (int i = 0; i < kRounds; ++i) {
        // Sizes run from 0 to 299 and differ between threads; round 0 of thread 0 asks for 0
        // bytes.
        size_t n = static_cast<size_t>((i * 37 + t) % 300);
        bool b1 = (i & 1) != 0;
        void* p = b1 ? V_KrnAllocMemory1(n, 1, i, kSource) : V_KrnAllocMemory2(n, 1, i, kSource);
        if (p && i % 3 == 0)
          p = b1 ? V_KrnReallocMemory1(p, n + 50, i, kSource) : V_KrnReallocMemory2(p, n + 50, i, kSource);
        if (!p) ++nNull;
        mine.push_back({p, b1});
        V_KrnRegisterObject(KRN_KIND_OBJECT, &object, i, kSource);
        V_KrnUnregisterObject(KRN_KIND_OBJECT, &object, i, kSource);
        // Blocks are released in batches of 17, so several are live at once. After 4000 rounds 5
        // remain (235 batches take 3995), which the loop after this one releases.
        if (mine.size() > 16) {
          for (const Block& b : mine) release(b);
          mine.clear();
        }
      }
      for (const Block& b : mine) release(b);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(nNull.load(), 0);
  // Only meaningful after the joins: every block has been released and every object unregistered,
  // so a leftover record means an update was lost.
  EXPECT_EQ(Records().size(), 0u);
}

}  // namespace
