// Every kernel test starts and ends with the accounting counters where they were.
#pragma once

#include <VKDicom/VKKernel.h>
#include <gtest/gtest.h>

inline KRNACCOUNTSTATS KernelStats() {
  KRNACCOUNTSTATS s{};
  s.uStructSize = sizeof(s);
  EXPECT_TRUE(V_KrnAccountingLive(&s));
  return s;
}

class KernelTest : public ::testing::Test {
protected:
  void SetUp() override { m_base = KernelStats(); }
  void TearDown() override {
    V_KrnFailAllocation(0);
    KRNACCOUNTSTATS now = KernelStats();
    for (int f = 1; f <= 2; ++f) {
      EXPECT_EQ(now.nLiveBlocks[f], m_base.nLiveBlocks[f]) << "family " << f << " blocks";
      EXPECT_EQ(now.nLiveBytes[f], m_base.nLiveBytes[f]) << "family " << f << " bytes";
    }
    EXPECT_EQ(now.nLiveObjects, m_base.nLiveObjects);
    EXPECT_EQ(now.nLiveFiles, m_base.nLiveFiles);
    EXPECT_EQ(now.nMismatches - m_base.nMismatches, m_nExpectedMismatches);
  }
  // Cases that provoke mismatches on purpose say how many.
  void ExpectMismatches(int64_t n) { m_nExpectedMismatches = n; }
  const KRNACCOUNTSTATS& Base() const { return m_base; }

private:
  KRNACCOUNTSTATS m_base{};
  int64_t m_nExpectedMismatches = 0;
};
