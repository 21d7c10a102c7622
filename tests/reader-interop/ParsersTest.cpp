// The pieces of the reader-interop tests that decide on their own: the SHA-1 that the
// walk uses (against the standard's vectors) and the parsers of the peers' listings.
#include "Sha1.hpp"
#include "Walks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vktest::walk;

// Feeds each message in pieces, the last one shorter if need be, because the digest must not
// depend on how the input is split. The 56-byte message checks the padding: with the 0x80 byte and
// the 8-byte length it needs 65 bytes, so it spills into a second 64-byte block. One million bytes
// fill 15625 blocks exactly; in pieces of 999999 the first call leaves 63 bytes pending and the
// second completes the block with one byte.
TEST(ReaderInteropSha1, StandardVectorsAcrossBlockBoundaries) {
  struct Case {
    std::string input;
    size_t nChunk;  // fed in pieces of this size
    const char* pszDigest;
  };
  const std::string million(1000000, 'a');
  const Case cases[] = {
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       64, "a49b2446a02c645bf419f995b67091253a04a259"},
      {million, 4096, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {million, 999999, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    vktest::Sha1 sha;
    // For the empty message the loop body does not run, so the digest is taken from an object that
    // was never updated.
    for (size_t pos = 0; pos < c.input.size(); pos += c.nChunk)
      sha.Update(c.input.data() + pos, std::min(c.nChunk, c.input.size() - pos));
    EXPECT_EQ(sha.HexDigest(), c.pszDigest) << c.input.size() << " bytes in pieces of " << c.nChunk;
  }
}

// Two spaces of indentation make one level of the path, and items are numbered from 0 within their
// own sequence: the item nested inside [0] does not disturb the count, so the next outer item is
// [1]. Delimitation items give no entry, "u/l" becomes "u", and pixel fragments are numbered like
// sequence items. The length has to come from the trailing comment column, since a "#" also occurs
// in "#=2" and inside the value of 0009,1001.
TEST(ReaderInteropParsers, DcmdumpPathsFromIndentation) {
  const std::string text =
      "# Dicom-Data-Set\n"
      "(0008,0005) CS [ISO_IR 100]                             #  10, 1 SpecificCharacterSet\n"
      "(0008,1115) SQ (Sequence with explicit length #=2)      # 324, 1 ReferencedSeriesSequence\n"
      "  (fffe,e000) na (Item with explicit length #=1)          # 170, 1 Item\n"
      "    (0008,1140) SQ (Sequence with undefined length #=1)     # u/l, 1 ReferencedImageSequence\n"
      "      (fffe,e000) na (Item with undefined length #=1)         # u/l, 1 Item\n"
      "        (0008,1150) UI =CTImageStorage                          #  26, 1 ReferencedSOPClassUID\n"
      "      (fffe,e00d) na (ItemDelimitationItem)                   #   0, 0 ItemDelimitationItem\n"
      "    (fffe,e0dd) na (SequenceDelimitationItem)               #   0, 0 SequenceDelimitationItem\n"
      "  (fffe,e000) na (Item with explicit length #=0)          #   0, 1 Item\n"
      "(0009,1001) ?? 44\\6f\\75\\62 # not a length                #   4, 1 Unknown Tag & Data\n"
      "(7fe0,0010) OB (PixelSequence #=2)                      # u/l, 1 PixelData\n"
      "  (fffe,e000) pi (no value available)                     #   0, 1 Item\n"
      "  (fffe,e000) pi ff\\4f\\ff\\51                              # 250, 1 Item\n"
      "(fffe,e0dd) na (SequenceDelimitationItem)               #   0, 0 SequenceDelimitationItem\n";
  const std::vector<Entry> got = ParseDcmdump(text);
  const std::vector<std::vector<std::string>> want = {
      {"0008,0005", "CS", "10"},
      {"0008,1115", "SQ", "324"},
      {"0008,1115/[0]", "na", "170"},
      {"0008,1115/[0]/0008,1140", "SQ", "u"},
      {"0008,1115/[0]/0008,1140/[0]", "na", "u"},
      {"0008,1115/[0]/0008,1140/[0]/0008,1150", "UI", "26"},
      {"0008,1115/[1]", "na", "0"},
      {"0009,1001", "??", "4"},
      {"7fe0,0010", "OB", "u"},
      {"7fe0,0010/[0]", "pi", "0"},
      {"7fe0,0010/[1]", "pi", "250"},
  };
  // Stops here on a wrong count, because the loop indexes both lists with the same i.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i][0]);
    EXPECT_EQ(got[i].vr, want[i][1]) << got[i].path;
    EXPECT_EQ(got[i].length, want[i][2]) << got[i].path;
  }
}

// Records keep the order of the listing, not of their offsets: 0x37a comes before 0x174. The
// continued value line adds no record, and the line with two "@" headers adds two. The "As read"
// section repeats the header at 0x84 and must not be counted again, which leaves five.
TEST(ReaderInteropParsers, DcdumpRecordsIncludingUntaggedHeaders) {
  const std::string text =
      "******** While reading ... ********\n"
      "@0x00000084,0x00000000 of 0xffffffff: (0x0002,0x0000) UL File Meta Information Group Length \t VR=<UL>   "
      "VL=<0x0004>  [0x000000c2] \n"
      "@0x0000037a,0x000002f6 of 0xffffffff: (0x300a,0x0010) SQ Dose Reference Sequence \t VR=<SQ>   VL=<0x0144>  \n"
      "@0x00000174,0x000000f0 of 0xffffffff: (0x3f03,0x1001)  ? \t VR=<UN>   VL=<0x00a6>  [0xfe,0xff,\n"
      "\t0x00,0x00]\n"
      "@0x00000bce,0x00000b4a of 0xffffffff: @0x00000bda,0x00000b56 of 0xffffffff: (0xfffe,0xe000) NONE Item \t "
      "VR=<>   VL=<0x0000>  \n"
      "******** As read ... ********\n"
      "@0x00000084: (0x0002,0x0000) UL File Meta Information Group Length \t VR=<UL>   VL=<0x0004>  [0x000000c2] \n";
  const std::vector<DcdumpRecord> got = ParseDcdump(text);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].nOffset, 0x84u);
  // A tag is packed with the group in the high 16 bits and the element in the low 16, so
  // (0x0002,0x0000) becomes 0x00020000.
  EXPECT_EQ(got[0].nTag, 0x00020000u);
  EXPECT_EQ(got[1].nTag, 0x300A0010u);
  EXPECT_EQ(got[1].vr, "SQ");
  EXPECT_EQ(got[1].nLength, 0x144u);
  EXPECT_EQ(got[2].nTag, 0x3F031001u);
  EXPECT_EQ(got[2].vr, "UN");
  EXPECT_EQ(got[3].nOffset, 0xBCEu);
  // Another "@" follows this header where its tag would stand, so the record keeps its offset but
  // gets kUnknownTag. The offset comparison with dcdump relies on that marker to let such a record
  // go unmatched.
  EXPECT_EQ(got[3].nTag, kUnknownTag);
  EXPECT_EQ(got[4].nOffset, 0xBDAu);
  EXPECT_EQ(got[4].nTag, 0xFFFEE000u);
}

// A line starting with "@" opens a file, and the lines after it are that file's entries until the
// next "@". Columns past the digest are optional: either "alt=" with VRs separated by "|", or two
// decimal numbers, the element offset and the record offset.
TEST(ReaderInteropParsers, WalkLinesWithAlternativesAndOffsets) {
  const std::string text =
      "@\t/a.dcm\t0\t0x0815\t0\n"
      "0028,0106\tUS\t2\tabc\talt=US|SS\n"
      "0008,1115\tSQ\tu\t-\t332\t0\n"
      "0008,1115/[0]\tOB\tu\t-\t344\t344\n"
      "@\t/b.dcm\terror\tInvalidDicomError: no\n";
  const std::vector<FileWalk> got = ParseWalks(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].nResult, 0);
  EXPECT_EQ(got[0].nFlags, 0x0815);
  ASSERT_EQ(got[0].entries.size(), 3u);
  EXPECT_EQ(got[0].entries[0].alternatives, (std::vector<std::string>{"US", "SS"}));
  // The alternatives column must not be taken for offsets, so bOffsets stays false on this entry.
  EXPECT_FALSE(got[0].entries[0].bOffsets);
  EXPECT_TRUE(got[0].entries[2].bOffsets);
  EXPECT_EQ(got[0].entries[2].nOffset, 344u);
  EXPECT_EQ(got[0].entries[2].nRecord, 344u);
  // The status keeps everything after the file name, tab included, and a word in place of the
  // number gives the result -1.
  EXPECT_EQ(got[1].status, "error\tInvalidDicomError: no");
  EXPECT_EQ(got[1].nResult, -1);
  // An item's step holds just its index, "[0]", so its tag is supplied as FFFE,E000; dropping that
  // step gives the path of the sequence.
  EXPECT_EQ(TagOfStep(LastStep(got[0].entries[2].path)), 0xFFFEE000u);
  EXPECT_EQ(ParentPath(got[0].entries[2].path), "0008,1115");
}

}  // namespace
