// The reader against inputs written by the byte builder: detection of the file header
// and the encoding, the structure it builds, the repairs of broken structure, and
// hostile lengths and nesting.
#include "ReadHelpers.hpp"
#include "fixtures/ByteBuilder.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using vkfix::ByteBuilder;
using vkfix::MakeTag;
using vkfix::Syntax;

using namespace readtest;

namespace {

// A small data set with a sequence, in the builder's current syntax.
void Body(ByteBuilder& b) {
  // The UID has 25 characters and is padded to 26, which the walk shows as 1A; "1.2.3" likewise
  // grows from 5 to 6.
  b.Text(MakeTag(0x0008, 0x0016), "UI", "1.2.840.10008.5.1.4.1.1.7");
  b.Text(MakeTag(0x0008, 0x0020), "DA", "20100131");
  b.BeginSequence(MakeTag(0x0008, 0x1115));
  b.BeginItem();
  b.Text(MakeTag(0x0008, 0x1150), "UI", "1.2.3");
  b.EndItem();
  b.EndSequence();
  b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John");
  // 512 is 0x0200, whose two bytes differ, so a reader that mixes up the byte order gives 2
  // instead and ExpectBody notices.
  b.US(MakeTag(0x0028, 0x0010), {512});
}

// The text Walk gives for Body, the same for each syntax: in implicit data the VRs have to come
// from the reader's own tag table. Tests search for it as a substring, because elements of a meta
// group may stand before it.
const char* kBodyWalk =
    "0:0008,0016:UI:1A 0:0008,0020:DA:8 0:0008,1115:SQ:FFFFFFFF 1:FFFE,E000:OB:FFFFFFFF "
    "2:0008,1150:UI:6 0:0010,0010:PN:8 0:0028,0010:US:2 ";

// Checks the values behind kBodyWalk. Values are fetched on demand, so the buffer or file that ds
// was loaded from must still exist when this is called.
void ExpectBody(VDicomDS& ds) {
  pDICOMELEMENT rows = Find(ds, MakeTag(0x0028, 0x0010));
  ASSERT_TRUE(rows);
  // Little-endian bytes of 512, expected for a big-endian source too: GetBinaryValue hands out
  // values in little-endian order.
  EXPECT_EQ(Value(ds, rows), (std::vector<uint8_t>{0x00, 0x02}));
  pDICOMELEMENT pn = Find(ds, MakeTag(0x0010, 0x0010));
  ASSERT_TRUE(pn);
  EXPECT_EQ(Text(ds, pn), "Doe^John");
  pDICOMELEMENT ref = Find(ds, MakeTag(0x0008, 0x1150));
  ASSERT_TRUE(ref);
  // The explicit size 6 keeps the trailing NUL pad, which a plain C string would lose.
  EXPECT_EQ(Text(ds, ref), std::string("1.2.3\0", 6));
}

// DicmAtZero starts with the DICM prefix but has no 128-byte preamble in front of it; Bare has
// neither prefix nor meta group.
enum class Framing { Preamble, DicmAtZero, Bare };

// Puts Body behind the chosen framing. The meta group is written while the builder is still in
// explicit little endian, and only then does the builder change to the syntax the group names. A
// bare stream has nothing that names its syntax, so the reader must find it out.
std::vector<uint8_t> Build(Framing framing, Syntax syntax) {
  ByteBuilder b(Syntax::ExplicitLE);
  if (framing == Framing::Preamble) b.Preamble();
  if (framing == Framing::DicmAtZero) b.Raw("DICM", 4);
  if (framing != Framing::Bare) b.MetaGroup(vkfix::SyntaxUid(syntax));
  b.SetSyntax(syntax);
  Body(b);
  return b.Take();
}

TEST(Reader, DetectsFramingAndEncodingUnderEveryFlag) {
  struct Row {
    Framing framing;
    Syntax syntax;
    V_UINT16 nFlags;
    V_UINT16 nExpected;
  };
  const V_UINT16 LE = DS_LITTLE_ENDIAN, BE = DS_BIG_ENDIAN, IM = DS_IMPLICIT_VR, EX = DS_EXPLICIT_VR;
  std::vector<Row> rows;
  for (Framing f : {Framing::Preamble, Framing::DicmAtZero, Framing::Bare}) {
    // A prefix at offset 0 still counts as an absent header in the reported flags, although its
    // meta group is read; only the full preamble gives PRESENT.
    const V_UINT16 base = f == Framing::Preamble ? DS_METAHEADER_PRESENT : DS_METAHEADER_ABSENT;
    // Each syntax is loaded with no hint, with each half of its own description and with both
    // halves. No hint contradicts the data, so each of the 36 rows must load with the same result
    // as an unhinted load.
    for (V_UINT16 fl : {V_UINT16(0), LE, IM, V_UINT16(LE | IM)}) rows.push_back({f, Syntax::ImplicitLE, fl, V_UINT16(base | LE | IM)});
    for (V_UINT16 fl : {V_UINT16(0), LE, EX, V_UINT16(LE | EX)}) rows.push_back({f, Syntax::ExplicitLE, fl, V_UINT16(base | LE | EX)});
    for (V_UINT16 fl : {V_UINT16(0), EX, BE, V_UINT16(BE | EX)}) rows.push_back({f, Syntax::ExplicitBE, fl, V_UINT16(base | BE | EX)});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "framing " << int(r.framing) << " syntax " << int(r.syntax) << " flags 0x"
                                    << std::hex << r.nFlags);
    DS ds = NewDS();
    const auto bytes = Build(r.framing, r.syntax);  // values are read from it later
    ASSERT_EQ(Load(*ds, bytes, r.nFlags), DICOM_SUCCESS);
    EXPECT_EQ(Flags(*ds), r.nExpected);
    const std::string walk = Walk(*ds);
    // A substring search, since the framed streams also bring their meta elements into the walk.
    EXPECT_NE(walk.find(kBodyWalk), std::string::npos) << walk;
    ExpectBody(*ds);
  }
}

TEST(Reader, ShortBareStreamAndMetaContradictingTheFlags) {
  // Under 132 bytes: read as a bare data set from offset 0.
  ByteBuilder b(Syntax::ExplicitLE);
  // 10 bytes in all: an 8-byte header and a 2-byte value. A preamble with its prefix needs 128 + 4
  // = 132.
  b.US(MakeTag(0x0028, 0x0010), {7});
  DS ds = NewDS();
  ASSERT_EQ(Load(*ds, b.bytes(), 0), DICOM_SUCCESS);
  EXPECT_EQ(Flags(*ds), DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
  EXPECT_EQ(Walk(*ds), "0:0028,0010:US:2 ");

  // The meta group says implicit; only explicit candidates are allowed.
  const auto file = Build(Framing::Preamble, Syntax::ImplicitLE);
  // Loads into the same ds as before: the failed load must also remove the element left by the
  // earlier success, which the next check confirms.
  EXPECT_EQ(Load(*ds, file, DS_EXPLICIT_VR), DICOM_ERROR_FORMAT);
  EXPECT_EQ(ds->GetFirstElement(nullptr, FALSE, TRUE), nullptr);
  // The flags survive the failure: they show the header that was found and the encoding the caller
  // allowed, not the implicit one the meta group names.
  EXPECT_EQ(Flags(*ds), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
  // A required header that is missing.
  ByteBuilder bare(Syntax::ImplicitLE);
  // 208 bytes with the header, so the stream reaches past offset 132 and the prefix check can read
  // there and find no match, giving FORMAT. The 10 bytes of b end before that place, so the second
  // load below gives READ.
  bare.Element(MakeTag(0x0009, 0x1000), "OB", std::vector<uint8_t>(200, 1));
  EXPECT_EQ(Load(*ds, bare.bytes(), DS_METAHEADER_PRESENT), DICOM_ERROR_FORMAT);
  EXPECT_EQ(Load(*ds, b.bytes(), DS_METAHEADER_PRESENT), DICOM_ERROR_READ);
}

TEST(Reader, FirstCandidateThatOverrunsDoesNotWin) {
  // A bare explicit set opening with DA: the implicit reading takes "DA" + length as a
  // huge length and skips past the end; the explicit reading must win.
  ByteBuilder b(Syntax::ExplicitLE);
  // Read as implicit, the bytes 'D' 'A' 08 00 form the length 0x00084144, or 540996, while the
  // whole stream is 32 bytes long.
  b.Text(MakeTag(0x0008, 0x0020), "DA", "20100131");
  b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John");
  DS ds = NewDS();
  ASSERT_EQ(Load(*ds, b.bytes(), 0), DICOM_SUCCESS);
  EXPECT_EQ(Flags(*ds), DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
  EXPECT_EQ(Walk(*ds), "0:0008,0020:DA:8 0:0010,0010:PN:8 ");

  // A Part 10 file without (0002,0010), explicit data cut inside the pixel data.
  ByteBuilder f(Syntax::ExplicitLE);
  f.Preamble();
  f.Element(MakeTag(0x0002, 0x0001), "OB", {0x00, 0x01});
  f.Text(MakeTag(0x0002, 0x0002), "UI", "1.2.840.10008.5.1.4.1.1.7");
  f.Text(MakeTag(0x0008, 0x0020), "DA", "20100131");
  f.US(MakeTag(0x0028, 0x0010), {4});
  f.Element(MakeTag(0x7FE0, 0x0010), "OW", std::vector<uint8_t>(64, 0x11));
  // Leaves 44 of the 64 value bytes. The element still declares 64, which the walk below shows as
  // 40 in hex.
  f.Truncate(f.size() - 20);
  // Succeeds because the load skips over the pixel value instead of reading it; the shortage shows
  // up when the value is requested.
  ASSERT_EQ(Load(*ds, f.bytes(), 0), DICOM_SUCCESS);
  EXPECT_EQ(Flags(*ds), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
  EXPECT_EQ(Walk(*ds), "0:0002,0001:OB:2 0:0002,0002:UI:1A 0:0008,0020:DA:8 0:0028,0010:US:2 0:7FE0,0010:OW:40 ");
  pDICOMELEMENT pixels = Find(*ds, vkfix::kPixelDataTag);
  ASSERT_TRUE(pixels);
  std::vector<uint8_t> v(64);
  EXPECT_FALSE(ds->GetBinaryValue(pixels, v.data(), 0, 64));  // cut: unreadable
}

TEST(Reader, HostileLengthsNeitherLoopNorAllocate) {
  char path[] = "/tmp/vkreaderXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The range ends at sizeof path, so the terminating NUL is copied too. Widening char by char is
  // enough for an ASCII path.
  std::vector<V_WCHAR> wpath(path, path + sizeof path);
  // The first length makes the 32-bit sum with the value offset 8 wrap to 0, the second is
  // negative as a signed 32-bit number, and the third is one below the undefined-length marker
  // 0xFFFFFFFF, so it must count as an ordinary length.
  for (V_UINT32 nLength : {0xFFFFFFF8u, 0x80000000u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(nLength);
    ByteBuilder b(Syntax::ImplicitLE);
    b.TagWords(MakeTag(0x0010, 0x0010)).U32(nLength);
    ASSERT_TRUE(b.WriteFile(path));
    // Runs the same bytes through the file loader and the memory loader, which must agree on each
    // result below.
    for (bool bFile : {false, true}) {
      DS ds = NewDS();
      const V_UINT16 r = bFile ? V_DicomLoadDS(ds.get(), wpath.data(), 0) : Load(*ds, b.bytes(), 0);
      ASSERT_EQ(r, DICOM_SUCCESS);
      EXPECT_EQ(Flags(*ds), DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_IMPLICIT_VR);
      pDICOMELEMENT p = Find(*ds, MakeTag(0x0010, 0x0010));
      ASSERT_TRUE(p);
      // The declared length is kept as read, not clipped to the bytes present.
      EXPECT_EQ(p->nLength, nLength);
      V_UINT8 byte;
      // No value byte follows the header, so even a one-byte read has to fail.
      EXPECT_FALSE(ds->GetBinaryValue(p, &byte, 0, 1));
      // A skip that wrapped round would read the same header again; one element and no successor
      // shows that it did not.
      EXPECT_EQ(ds->GetNextElement(p, FALSE, TRUE), nullptr);
    }
  }
  unlink(path);
}

TEST(Reader, DeepNestingFailsWithAnEmptyDataSet) {
  for (bool bSequences : {false, true}) {
    SCOPED_TRACE(bSequences);
    ByteBuilder b(Syntax::ExplicitLE);
    // Raw headers are written and never closed. Without sequences the items sit directly inside
    // one another, a second way to nest without limit. A reader that recursed once per level with
    // no limit could exhaust the stack here.
    for (int i = 0; i < 100000; ++i) {
      if (bSequences) b.HeaderLong(MakeTag(0x0008, 0x1115), "SQ", vkfix::kUndefinedLength);
      b.ItemHeader(vkfix::kUndefinedLength);
    }
    DS ds = NewDS();
    // The flag fixes just the byte order, so both the implicit and the explicit reading remain
    // possible, and both have to fail.
    EXPECT_EQ(Load(*ds, b.bytes(), DS_LITTLE_ENDIAN), DICOM_ERROR_FORMAT);
    EXPECT_EQ(ds->GetFirstElement(nullptr, FALSE, TRUE), nullptr);
  }
  // 256 sequences deep still load.
  ByteBuilder ok(Syntax::ExplicitLE);
  for (int i = 0; i < 256; ++i) ok.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem();
  ok.US(MakeTag(0x0028, 0x0010), {1});
  for (int i = 0; i < 256; ++i) ok.EndItem().EndSequence();
  DS ds = NewDS();
  ASSERT_EQ(Load(*ds, ok.bytes(), DS_LITTLE_ENDIAN | DS_EXPLICIT_VR), DICOM_SUCCESS);
  pDICOMELEMENT p = Find(*ds, MakeTag(0x0028, 0x0010));
  ASSERT_TRUE(p);
  // Each sequence adds two levels, itself and its item: the first sequence is at 0, its item at 1,
  // the second sequence at 2, so the element inside 256 of them is at 512.
  EXPECT_EQ(ds->GetLevelElement(p), 512u);
}

TEST(Reader, TruncationResultsPerPlace) {
  // Bare explicit LE data with a directory offset; cut at chosen places. A read that
  // fails fails the candidate, and with no candidate left the load gives FORMAT.
  ByteBuilder b(Syntax::ExplicitLE);
  b.UL(MakeTag(0x0004, 0x1200), {0x1234});  // 12 bytes
  b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John");  // 16 bytes
  b.US(MakeTag(0x0028, 0x0010), {3});  // 10 bytes
  // The elements end at 12, 28 and 38. A cut at 31 leaves 3 bytes of the third header, 22 leaves 2
  // bytes of the PN value that starts at 20, and 10 leaves 2 of the 4 offset bytes. The PN value
  // is merely skipped, so its cut is tolerated; the directory offset is read during the load, so
  // its cut is fatal.
  struct Row {
    size_t nCut;
    V_UINT16 nResult;
    const char* pszWalk;
  } rows[] = {
      {38, DICOM_SUCCESS, "0:0004,1200:UL:4 0:0010,0010:PN:8 0:0028,0010:US:2 "},
      {28, DICOM_SUCCESS, "0:0004,1200:UL:4 0:0010,0010:PN:8 "},  // between elements
      {31, DICOM_ERROR_FORMAT, ""},                                   // inside a header
      {22, DICOM_SUCCESS, "0:0004,1200:UL:4 0:0010,0010:PN:8 "},  // inside a skipped value
      {10, DICOM_ERROR_FORMAT, ""},                                   // inside a directory offset
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.nCut);
    // Truncate changes the builder, so each row cuts a fresh copy.
    ByteBuilder c = b;
    c.Truncate(r.nCut);
    DS ds = NewDS();
    EXPECT_EQ(Load(*ds, c.bytes(), DS_LITTLE_ENDIAN | DS_EXPLICIT_VR), r.nResult);
    EXPECT_EQ(Walk(*ds), r.pszWalk);
    // Skipped in the rows that fail, where the tree is empty. Otherwise the offset was taken from
    // the value during the load.
    if (pDICOMELEMENT p = Find(*ds, MakeTag(0x0004, 0x1200))) {
      EXPECT_EQ(p->nRecordOffset, 0x1234u);
    }
  }
  // Inside (0002,0010) of a Part 10 file.
  auto file = Build(Framing::Preamble, Syntax::ExplicitLE);
  // Holds the preamble and meta group alone, so its size marks where the group ends in file. The
  // cut position is counted back from there, and changes to what MetaGroup writes after the
  // transfer syntax would move it.
  ByteBuilder m;
  m.Preamble().MetaGroup(vkfix::kExplicitLittleEndian);
  const size_t nTs = m.size() - 30 - 10 - 8;  // inside the transfer syntax value
  file.resize(nTs);
  DS ds = NewDS();
  EXPECT_EQ(Load(*ds, file, DS_LITTLE_ENDIAN | DS_EXPLICIT_VR), DICOM_ERROR_FORMAT);
  EXPECT_EQ(Walk(*ds), "");
}

TEST(Reader, StructureRepairs) {

  // Collects the codes the reader reports. Record is static so that it can serve as a plain
  // callback; its user pointer brings back the instance, which must therefore live through the
  // load.
  struct Calls {
    std::vector<V_UINT16> codes;
    static V_INT32 Record(pDICOMELEMENT, V_UINT16 n, void* u) {
      static_cast<Calls*>(u)->codes.push_back(n);
      return 1;
    }
  };
  ByteBuilder b(Syntax::ExplicitLE);
  b.UL(MakeTag(0x0008, 0x0000), {100});  // group length: never kept
  b.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem();
  b.Text(MakeTag(0x0008, 0x1150), "UI", "1.2.3");
  b.EndItem().EndSequence();
  b.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem();  // duplicate: its content dropped
  b.Text(MakeTag(0x0008, 0x1155), "UI", "9.9");
  b.EndItem().EndSequence();
  b.SequenceDelimiter();  // stray at the top level
  // An element (FFFC,FFFC) in long form: VR, two reserved bytes, a 32-bit length of 2 and two
  // value bytes. It does not appear in the walk.
  b.TagWords(0xFFFCFFFC).Raw("OB").U16(0).U32(2).U16(0);
  // A defined-length item that declares fewer bytes than it holds.
  b.HeaderLong(MakeTag(0x0040, 0x0275), "SQ", vkfix::kUndefinedLength);
  // The item claims 4 bytes, but the US element in it takes 8 + 2 = 10. The element is expected
  // whole inside the item, and the delimiter after it must still close the sequence so that the
  // next element lands at the top level.
  b.ItemHeader(4);
  b.US(MakeTag(0x0040, 0x0001), {1});
  b.SequenceDelimiter();
  // Written after (0040,0275) but expected before it in the walk: the tree is ordered by tag, not
  // by position in the stream.
  b.US(MakeTag(0x0040, 0x0002), {2});
  b.US(MakeTag(0x0050, 0x0004), {5});
  DS ds = NewDS();
  Calls calls;
  ds->SetDebugDS(&Calls::Record, &calls);
  ASSERT_EQ(Load(*ds, b.bytes(), DS_LITTLE_ENDIAN | DS_EXPLICIT_VR), DICOM_SUCCESS);
  EXPECT_EQ(Walk(*ds),
            "0:0008,1115:SQ:FFFFFFFF 1:FFFE,E000:OB:FFFFFFFF 2:0008,1150:UI:6 0:0040,0002:US:2 "
            "0:0040,0275:SQ:FFFFFFFF 1:FFFE,E000:OB:FFFFFFFF 2:0040,0001:US:2 0:0050,0004:US:2 ");
  EXPECT_EQ(std::count(calls.codes.begin(), calls.codes.end(), DICOM_DEBUG_BAD_TAG), 2);
  // The second (0008,1115) disappears with its content, so no child of it may turn up elsewhere in
  // the tree.
  EXPECT_EQ(Find(*ds, MakeTag(0x0008, 0x1155)), nullptr);
}

TEST(Reader, ItemsFragmentsAndPixelDataRule) {
  ByteBuilder b(Syntax::ExplicitLE);
  b.BeginSequence(MakeTag(0x0008, 0x1115), true).BeginItem(true);
  b.US(MakeTag(0x0028, 0x0010), {1});
  b.EndItem().EndSequence();
  // Position of the pixel data header, noted before it is written so that the offset check below
  // needs no hand-counted number.
  const size_t nPixels = b.size();
  b.BeginFragments().OffsetTable({}).Fragment(std::vector<uint8_t>(6, 1)).Fragment(std::vector<uint8_t>(4, 2));
  b.EndFragments();
  DS ds = NewDS();
  ASSERT_EQ(Load(*ds, b.bytes(), 0), DICOM_SUCCESS);
  EXPECT_EQ(Walk(*ds),
            "0:0008,1115:SQ:FFFFFFFF 1:FFFE,E000:OB:FFFFFFFF 2:0028,0010:US:2 0:7FE0,0010:OB:FFFFFFFF "
            "1:FFFE,E000:OB:0 1:FFFE,E000:OB:6 1:FFFE,E000:OB:4 ");
  pDICOMELEMENT seqItem = Find(*ds, 0xFFFEE000u);
  ASSERT_TRUE(seqItem);
  // The position of the item header in the stream: the sequence header before it takes 12 bytes
  // (tag 4, VR 2, reserved 2, length 4). Find returns this item and not a fragment, because group
  // 0008 comes before 7FE0.
  EXPECT_EQ(seqItem->nRecordOffset, 12u);
  pDICOMELEMENT pixels = Find(*ds, vkfix::kPixelDataTag);
  ASSERT_TRUE(pixels);
  // The first child is the offset table item, which follows the 12-byte pixel data header even
  // when the table is empty.
  EXPECT_EQ(pixels->pChild->nRecordOffset, nPixels + 12);
  // Starts at the second child to leave out the offset table; each of the two fragments counts as
  // one segment.
  for (pDICOMELEMENT f = pixels->pChild->pNext; f; f = f->pNext) EXPECT_EQ(f->nSegmentCount, 1u);
  EXPECT_EQ(Value(*ds, pixels->pLastChild), (std::vector<uint8_t>{2, 2, 2, 2}));

  // Something other than an item under pixel data: fails unless more than 10 elements
  // were read before it.
  for (int nBefore : {3, 11}) {
    SCOPED_TRACE(nBefore);
    ByteBuilder c(Syntax::ExplicitLE);
    // The tags differ because a repeated tag at the same level would be dropped as a duplicate.
    for (int i = 0; i < nBefore; ++i) c.US(MakeTag(0x0009, V_UINT16(0x1000 + i)), {1});
    // After the offset table comes (0028,0010) where another item or the delimiter belongs. With 3
    // earlier elements this ends the load with FORMAT; with 11, over the limit of 10, the load
    // succeeds.
    c.BeginFragments().OffsetTable({}).US(MakeTag(0x0028, 0x0010), {1});
    DS d = NewDS();
    EXPECT_EQ(Load(*d, c.bytes(), DS_LITTLE_ENDIAN | DS_EXPLICIT_VR), nBefore > 10 ? DICOM_SUCCESS : DICOM_ERROR_FORMAT);
  }
}

TEST(Reader, LongFormVRsQuirksAndImplicitUN) {
  ByteBuilder b(Syntax::ExplicitLE);
  const char* vrs[] = {"OD", "OL", "OV", "SV", "UC", "UR", "UV"};
  V_UINT16 e = 0x1000;
  // 70000 does not fit in a 16-bit length, whose maximum is 65535. A reader that took one of these
  // VRs for the short form would read the two reserved bytes as a length of 0 and lose its place.
  for (const char* vr : vrs) b.Element(MakeTag(0x0009, e++), vr, std::vector<uint8_t>(70000, 'x'));
  // UT with non-zero reserved bytes: those are a 2-byte length.
  b.TagWords(MakeTag(0x0009, 0x2000)).Raw("UT").U16(4).Raw("abcd");
  // CP-246: undefined-length UN whose content is implicit little endian.
  b.HeaderLong(MakeTag(0x0009, 0x3000), "UN", vkfix::kUndefinedLength);
  b.SetSyntax(Syntax::ImplicitLE).BeginItem().US(MakeTag(0x0028, 0x0010), {9}).EndItem().SequenceDelimiter();
  // Back in explicit form after the delimiter: the implicit reading must end with the UN element,
  // or this header would be misread.
  b.SetSyntax(Syntax::ExplicitLE).US(MakeTag(0x0028, 0x0011), {8});
  // A sequence of the tag table stored as UN bytes of defined length stays bytes.
  b.Element(MakeTag(0x300C, 0x0002), "UN", {0xFE, 0xFF, 0x00, 0xE0});
  DS ds = NewDS();
  ASSERT_EQ(Load(*ds, b.bytes(), 0), DICOM_SUCCESS);
  EXPECT_EQ(Flags(*ds), DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
  // Restarts the tag counter so that the loop visits the elements in the order they were written.
  e = 0x1000;
  for (const char* vr : vrs) {
    pDICOMELEMENT p = Find(*ds, MakeTag(0x0009, e++));
    ASSERT_TRUE(p) << vr;
    EXPECT_EQ(p->nLength, 70000u) << vr;
    // A VR is held as two characters with the first in the high byte: "OD" is 0x4F44.
    EXPECT_EQ(p->nVR, V_UINT16(vr[0] << 8 | vr[1]));
  }
  pDICOMELEMENT ut = Find(*ds, MakeTag(0x0009, 0x2000));
  ASSERT_TRUE(ut);
  EXPECT_EQ(Text(*ds, ut), "abcd");
  pDICOMELEMENT un = Find(*ds, MakeTag(0x0009, 0x3000));
  ASSERT_TRUE(un);
  EXPECT_EQ(un->nVR, VR("UN"));
  ASSERT_TRUE(un->pChild);
  // The item takes the VR of its UN parent, unlike items in ordinary sequences, which show OB in
  // the walks above.
  EXPECT_EQ(un->pChild->nVR, VR("UN"));
  ASSERT_TRUE(un->pChild->pChild);
  EXPECT_EQ(un->pChild->pChild->nVR, VR("US"));
  EXPECT_EQ(Value(*ds, un->pChild->pChild), (std::vector<uint8_t>{9, 0}));
  pDICOMELEMENT cols = Find(*ds, MakeTag(0x0028, 0x0011));
  ASSERT_TRUE(cols);
  EXPECT_EQ(Value(*ds, cols), (std::vector<uint8_t>{8, 0}));
  pDICOMELEMENT bytes = Find(*ds, MakeTag(0x300C, 0x0002));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->nVR, VR("UN"));
  EXPECT_EQ(Value(*ds, bytes), (std::vector<uint8_t>{0xFE, 0xFF, 0x00, 0xE0}));
}

TEST(Reader, BigEndianFileWithLittleEndianMetaGroup) {
  // The meta group is little endian: its group reads as 0x0200 in big-endian reading.
  const auto file = Build(Framing::Preamble, Syntax::ExplicitBE);
  DS ds = NewDS();
  // The hint names the byte order of the data set; it must not be applied to the meta group.
  ASSERT_EQ(Load(*ds, file, DS_BIG_ENDIAN), DICOM_SUCCESS);
  EXPECT_EQ(Flags(*ds), DS_METAHEADER_PRESENT | DS_BIG_ENDIAN | DS_EXPLICIT_VR);
  EXPECT_NE(Walk(*ds).find(kBodyWalk), std::string::npos);
  ExpectBody(*ds);
  V_UINT8 pre[128];
  ds->GetPreamble(pre, sizeof pre);
  // pre is not initialised, so 128 zeros mean that GetPreamble filled the whole buffer with the
  // zeros the builder wrote.
  EXPECT_EQ(std::count(pre, pre + 128, 0), 128);
}

TEST(Reader, DefaultVRsInImplicitData) {
  struct Row {
    // Elements written ahead of nTag, on which its VR may depend.
    std::vector<std::pair<V_UINT32, V_UINT16>> context;  // tag, US value
    V_UINT32 nTag;
    V_UINT16 nVR;
  };
  // For (5000,200C), 8 in (5000,2002) gives OB and 9 gives OW; with no such element, as in group
  // 5002, it is OW. For (5000,3000), values 0 to 4 in (5000,0103) choose US, SS, FL, FD and SL,
  // while 5 or a missing element falls back to US. (0009,1001) has no known VR and becomes UN.
  const std::vector<Row> rows = {
      {{{0x50002002, 8}}, 0x5000200C, VR("OB")}, {{{0x50002002, 9}}, 0x5000200C, VR("OW")},
      {{}, 0x5002200C, VR("OW")},                {{{0x50000103, 0}}, 0x50003000, VR("US")},
      {{{0x50000103, 1}}, 0x50003000, VR("SS")}, {{{0x50000103, 2}}, 0x50003000, VR("FL")},
      {{{0x50000103, 3}}, 0x50003000, VR("FD")}, {{{0x50000103, 4}}, 0x50003000, VR("SL")},
      {{{0x50000103, 5}}, 0x50003000, VR("US")}, {{}, 0x50003000, VR("US")},
      {{{0x54001004, 8}}, 0x54001010, VR("OW")},  // implicit data: always OW
      {{}, 0x00100010, VR("PN")},                {{}, 0x00091001, VR("UN")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.nTag);
    ByteBuilder b(Syntax::ImplicitLE);
    for (auto [tag, v] : r.context) b.US(tag, {v});
    // Implicit data carries no VR, so the "OB" passed here cannot influence what the reader picks.
    b.Element(r.nTag, "OB", {1, 2});
    DS ds = NewDS();
    ASSERT_EQ(Load(*ds, b.bytes(), DS_LITTLE_ENDIAN | DS_IMPLICIT_VR), DICOM_SUCCESS);
    pDICOMELEMENT p = Find(*ds, r.nTag);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nVR, r.nVR);
  }
  // Waveform data in explicit data: OB when the bits allocated are 8 or fewer.
  ByteBuilder b(Syntax::ExplicitLE);
  b.US(0x54001004, {8});
  DS ds = NewDS();
  ASSERT_EQ(Load(*ds, b.bytes(), DS_LITTLE_ENDIAN | DS_EXPLICIT_VR), DICOM_SUCCESS);
  // The tag asked about need not be in the data set; the element passed in leads to the bits
  // allocated.
  EXPECT_EQ(ds->GetDefaultVR(Find(*ds, 0x54001004), 0x54001010, FALSE), VR("OB"));
  // A group length, element 0000, is UL and needs no context element.
  EXPECT_EQ(ds->GetDefaultVR(nullptr, 0x00280000, FALSE), VR("UL"));
}

// An unknown UID still returns TRUE, with implicit little endian (0x14) and no compression. The
// last table rows guard against prefix matches: 1.2.840.10008.1.20 begins like 1.2.840.10008.1.2,
// and 1.2.840.10008.1.2.10 begins like 1.2.840.10008.1.2.1.
TEST(Reader, TransferSyntaxTable) {
  struct Row {
    const char* uid;
    V_UINT16 nFlags;
    V_UINT16 nCompression;
  } rows[] = {
      {"1.2.840.10008.1.2", 0x14, DICOM_COMPRESSION_NONE},
      {"1.2.840.10008.1.2.1", 0x24, 0},
      {"1.2.840.10008.1.2.2", 0x28, 0},
      {"1.2.840.10008.1.2.1.99", 0x24, 0},
      {"1.2.840.10008.1.2.4.50", 0x24, DICOM_COMPRESSION_JPEG_LOSSY},
      {"1.2.840.10008.1.2.4.70", 0x24, DICOM_COMPRESSION_JPEG_LOSSLESS},
      {"1.2.840.10008.1.2.4.91", 0x24, DICOM_COMPRESSION_J2K_LOSSY},
      {"1.2.840.10008.1.2.4.201", 0x24, DICOM_COMPRESSION_UNKNOWN},
      {"1.2.840.10008.1.2.1.98", 0x24, DICOM_COMPRESSION_UNKNOWN},
      {"1.2.840.10008.1.2.5", 0x24, DICOM_COMPRESSION_RLE},
      {"1.2.840.10008.1.20", 0x14, 0},
      {"1.2.3", 0x14, 0},
      {"1.2.840.10008.1.2.10", 0x14, 0},
  };
  DS ds = NewDS();
  for (const Row& r : rows) {
    for (const std::string& suffix : {std::string(), std::string(" "), std::string(1, '\0')}) {
      SCOPED_TRACE(std::string(r.uid) + "|" + suffix);
      const std::string uid = std::string(r.uid) + suffix;
      // 99 is not an expected result, so a call that leaves c untouched fails even in the rows
      // that expect 0.
      V_UINT16 f = 0, c = 99;
      EXPECT_TRUE(ds->GetTS(&f, &c, uid.c_str()));
      EXPECT_EQ(f, r.nFlags);
      EXPECT_EQ(c, r.nCompression);
      // The same through a loaded file's own (0002,0010), padded with a space or NUL.
      // (After a deflated syntax the loader inflates what follows: see DeflateReadTest.)
      if (r.nFlags != 0x24 || suffix != " " || std::string_view(r.uid) == "1.2.840.10008.1.2.1.99") continue;
      ByteBuilder b(Syntax::ExplicitLE);
      b.Element(MakeTag(0x0002, 0x0010), "UI", std::vector<uint8_t>(uid.begin(), uid.end()));
      // Keeps the value length even. The length field is at offset 6, after tag and VR: the
      // 22-character JPEG UIDs become 23 with the space, then get a NUL and a patched length of
      // 24. The 19-character 1.2.840.10008.1.2.1 is already even at 20.
      if (uid.size() % 2) b.U8(0).PatchU16(6, V_UINT16(uid.size() + 1));
      b.US(MakeTag(0x0028, 0x0010), {1});
      ASSERT_EQ(Load(*ds, b.bytes(), DS_LITTLE_ENDIAN | DS_EXPLICIT_VR), DICOM_SUCCESS);
      f = 0, c = 99;
      // A null UID makes GetTS use the transfer syntax of the loaded data set.
      EXPECT_TRUE(ds->GetTS(&f, &c, nullptr));
      EXPECT_EQ(f, r.nFlags);
      EXPECT_EQ(c, r.nCompression);
    }
  }
}

TEST(Reader, ArgumentsAndOpenFailures) {
  DS ds = NewDS();
  const V_UINT8 byte = 0;
  EXPECT_EQ(V_DicomLoadDSMemory(ds.get(), nullptr, 10, 0), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(V_DicomLoadDSMemory(ds.get(), &byte, 0, 0), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(V_DicomLoadDSMemory(nullptr, &byte, 1, 0), DICOM_ERROR_PARAMETER);
  const V_WCHAR missing[] = u"/nonexistent/vk/reader.dcm";
  EXPECT_EQ(V_DicomLoadDS(ds.get(), missing, 0), DICOM_ERROR_OPEN);
  // The cast selects the VDicomFile overload, which a bare nullptr might not settle.
  EXPECT_EQ(ds->LoadDS(static_cast<VDicomFile*>(nullptr), 0, FALSE), DICOM_ERROR_PARAMETER);
  // Values of a loaded file are read from the file itself.
  char path[] = "/tmp/vkreaderXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const auto file = Build(Framing::Preamble, Syntax::ImplicitLE);
  FILE* f = fopen(path, "wb");
  ASSERT_TRUE(f);
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  std::vector<V_WCHAR> wpath(path, path + sizeof path);
  ASSERT_EQ(V_DicomLoadDS(ds.get(), wpath.data(), 0), DICOM_SUCCESS);
  EXPECT_EQ(Flags(*ds), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_IMPLICIT_VR);
  ExpectBody(*ds);
  // Removed only after ExpectBody, which still reads values through the path's file.
  unlink(path);
}

}  // namespace

namespace {

TEST(Reader, IsBadPixelDataDescribesAtLeastOneFrame) {
  // Without pixel data the answer is TRUE with both counts 0, so the result alone does not tell a
  // missing image from a bad one.
  struct Row {
    bool bPixels;
    BOOL bResult;
    V_UINT32 nBad, nGood;
  } rows[] = {
      {false, TRUE, 0, 0},
      // Rows and columns missing: no frame can be described (the image stand-in describes
      // none), and that is one bad frame rather than none at all.
      {true, TRUE, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bPixels);
    ByteBuilder b(Syntax::ExplicitLE);
    b.US(MakeTag(0x0028, 0x0100), {16});
    if (r.bPixels) b.OW(vkfix::kPixelDataTag, {1, 2, 3, 4});
    DS ds = NewDS();
    ASSERT_EQ(Load(*ds, b.bytes(), DS_LITTLE_ENDIAN | DS_EXPLICIT_VR), DICOM_SUCCESS);
    // Neither row expects 99, so both counts must really be written, zeros included.
    V_UINT32 nBad = 99, nGood = 99;
    EXPECT_EQ(V_DicomIsBadPixelData(ds.get(), &nBad, &nGood), r.bResult);
    EXPECT_EQ(nBad, r.nBad);
    EXPECT_EQ(nGood, r.nGood);
    // Both counts are optional, and leaving them out must not change the answer.
    EXPECT_EQ(V_DicomIsBadPixelData(ds.get(), nullptr, nullptr), r.bResult);
  }
}

}  // namespace
