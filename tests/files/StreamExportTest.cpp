// VDicomFile as an application sees it: linked against libVKDIC15U.so, through the
// exported members only.
#include <VKDicom/VDicomFile.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Without DICOM_FILE_OWNED the stream works in the caller's block and leaves it allocated, so the
// block can be inspected after the inner scope and then handed to a second, owning stream that
// releases it.
TEST(StreamExport, MemoryStreamOverABlock) {
  pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(4);
  ASSERT_NE(block, nullptr);
  memcpy(V_DicomGetMemoryBlockData(block), "DICM", 4);
  {
    VDicomFile f;
    ASSERT_TRUE(f.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY));
    // Origin 2 is the end, so the 9 bytes land behind "DICM" and the block has to grow: 4 + 9 =
    // 13.
    ASSERT_TRUE(f.Seek(0, 2));
    ASSERT_TRUE(f.Write("-and-more", 9));
    EXPECT_EQ(f.Tell(), 13u);
    ASSERT_TRUE(f.Seek(-9, 1));
    char got[10] = {};
    ASSERT_TRUE(f.Read(got, 9));
    EXPECT_STREQ(got, "-and-more");
    VDicomFile copy(f);
    EXPECT_EQ(copy.pBuffer, f.pBuffer);
    EXPECT_TRUE(f.Close(FALSE));
  }
  EXPECT_EQ(V_DicomGetMemoryBlockSize(block), 13u);
  EXPECT_EQ(memcmp(V_DicomGetMemoryBlockData(block), "DICM-and-more", 13), 0);
  VDicomFile owner;
  ASSERT_TRUE(owner.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY | DICOM_FILE_OWNED));
  EXPECT_TRUE(owner.Close(FALSE));  // frees the block
}

TEST(StreamExport, TemporaryFileRoundTrip) {
  VDicomFile f;
  ASSERT_TRUE(f.Open(nullptr, 0x00CF));
  ASSERT_TRUE(f.Write("0123456789", 10));
  ASSERT_TRUE(f.Seek(4, 0));
  char got[4] = {};
  ASSERT_TRUE(f.Read(got, 3));
  EXPECT_STREQ(got, "456");
  uint8_t b;
  // Origin 3 does not exist. The refusal must leave the position at 4 + 3 = 7, where the last read
  // ended.
  EXPECT_FALSE(f.Seek(0, 3));
  EXPECT_EQ(f.Tell(), 7u);
  ASSERT_TRUE(f.Seek(0, 2));
  EXPECT_FALSE(f.Read(&b, 1));
  EXPECT_TRUE(f.Close(FALSE));
  EXPECT_EQ(f.hHandle, -1);
}

}  // namespace
