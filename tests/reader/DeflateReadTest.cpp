// Deflated data sets: the data after the meta group are inflated (raw, or zlib-wrapped)
// and must give the tree of the same data stored uncompressed, with the same offsets;
// corrupt streams and streams that inflate past the value file's cap fail cleanly.
#include "DSPrivate.hpp"
#include "ReadHelpers.hpp"
#include "ZlibFixtures.hpp"
#include "fixtures/ByteBuilder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace readtest;
using vkfix::ByteBuilder;
using vkfix::MakeTag;
using vkfix::Syntax;

namespace {

constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";
constexpr const char* kJpip = "1.2.840.10008.1.2.4.95";

// The data set after the meta group, explicit VR little endian: nested sequences of both
// length kinds, odd lengths of a text and a binary VR, fragments, and a value large
// enough to take several blocks of inflated output.
std::vector<uint8_t> Body(size_t nLarge = 150000) {
  ByteBuilder b(Syntax::ExplicitLE);
  b.Text(MakeTag(0x0008, 0x0016), "UI", "1.2.840.10008.5.1.4.1.1.7");
  b.Element(MakeTag(0x0008, 0x0050), "SH", {'A', '1', '2'});  // odd
  b.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem();
  b.Text(MakeTag(0x0008, 0x1150), "UI", "1.2.3");
  b.BeginSequence(MakeTag(0x0008, 0x1199), true).BeginItem(true);
  b.US(MakeTag(0x0028, 0x0010), {7});
  b.EndItem().EndSequence();
  b.EndItem().EndSequence();
  b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John");
  b.Element(MakeTag(0x0019, 0x1001), "OB", {1, 2, 3});  // odd
  std::vector<uint8_t> large(nLarge);
  for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t((i * 7) ^ (i >> 9));
  b.Element(MakeTag(0x0019, 0x1002), "OB", large);
  b.BeginFragments().OffsetTable({}).Fragment(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}).EndFragments();
  return b.Take();
}

// Preamble and meta group for the transfer syntax, with or without its group length.
std::vector<uint8_t> Head(const std::string& uid, bool bGroupLength) {
  ByteBuilder m(Syntax::ExplicitLE);
  m.Element(MakeTag(0x0002, 0x0001), "OB", {0x00, 0x01});
  m.Text(MakeTag(0x0002, 0x0002), "UI", "1.2.840.10008.5.1.4.1.1.7");
  m.Text(MakeTag(0x0002, 0x0003), "UI", "1.2.826.0.1.3680043.10.1071.99.2");
  m.Text(MakeTag(0x0002, 0x0010), "UI", uid);
  m.Text(MakeTag(0x0002, 0x0012), "UI", "1.2.826.0.1.3680043.10.1071.99");
  ByteBuilder f(Syntax::ExplicitLE);
  f.Preamble();
  if (bGroupLength) f.UL(MakeTag(0x0002, 0x0000), {uint32_t(m.size())});
  f.Raw(m.bytes());
  return f.Take();
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The walk with values, from the first element outside group 0002 on.
std::string DataSetWalk(VDicomDS& ds) {
  const std::string w = WalkWithValues(ds);
  size_t at = 0;
  while (w.compare(at, 7, "0:0002,") == 0) at = w.find('\n', at) + 1;
  return w.substr(at);
}

// Offsets of the elements outside group 0002, each less the end of the meta group.
std::vector<int64_t> DataSetOffsets(VDicomDS& ds, int64_t nMetaEnd) {
  std::vector<int64_t> v;
  for (pDICOMELEMENT p = ds.GetFirstElement(nullptr, FALSE, TRUE); p; p = ds.GetNextElement(p, FALSE, TRUE)) {
    if ((p->nTag >> 16) == 0x0002) continue;
    v.push_back(int64_t(ds.GetElementOffset(p)) - nMetaEnd);
    if (p->nTag == 0xFFFEE000u) v.push_back(int64_t(p->nRecordOffset) - nMetaEnd);
  }
  return v;
}

TEST(DeflateRead, InflatedDataGiveTheTreeOfTheUncompressedData) {
  const auto body = Body();
  const auto plainHead = Head(vkfix::kExplicitLittleEndian, true);
  const auto plain = Concat(plainHead, body);
  DS ref = NewDS();
  ASSERT_EQ(Load(*ref, plain, DS_ELEMENT_OFFSETS), DICOM_SUCCESS);
  const std::string refWalk = DataSetWalk(*ref);
  const auto refOffsets = DataSetOffsets(*ref, int64_t(plainHead.size()));
  // The odd lengths were rewritten even, and the fixture has all its parts.
  EXPECT_NE(refWalk.find("0:0008,0050:SH:4=41313220"), std::string::npos) << refWalk;
  EXPECT_NE(refWalk.find("0:0019,1001:OB:4=01020300"), std::string::npos) << refWalk;
  EXPECT_NE(refWalk.find("4:0028,0010:US:2=0700"), std::string::npos) << refWalk;

  struct Row {
    const char* name;
    const char* uid;
    bool bGroupLength;
    int nLevel;
    bool bWrapped;
    bool bPad;  // one zero byte after the stream
  } rows[] = {
      {"raw, level 1", kDeflated, true, 1, false, false},
      {"raw, level 9", kDeflated, true, 9, false, false},
      {"raw, stored blocks", kDeflated, true, 0, false, false},
      {"raw, padded to even", kDeflated, true, 6, false, true},
      {"raw, no group length", kDeflated, false, 6, false, false},
      {"zlib-wrapped", kDeflated, true, 6, true, false},
      {"zlib-wrapped, no group length", kDeflated, false, 9, true, true},
      {"JPIP referenced deflate", kJpip, true, 6, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto head = Head(r.uid, r.bGroupLength);
    auto stream = Compress(body, r.nLevel, r.bWrapped);
    if (r.bPad) stream.push_back(0);
    const auto file = Concat(head, stream);
    DS ds = NewDS();
    ASSERT_EQ(Load(*ds, file, DS_ELEMENT_OFFSETS), DICOM_SUCCESS);
    EXPECT_EQ(Flags(*ds),
              DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_DEFLATED | DS_ELEMENT_OFFSETS);
    V_UINT16 nTS = 0, nCompression = 99;
    EXPECT_TRUE(ds->GetTS(&nTS, &nCompression, nullptr));
    EXPECT_EQ(nTS, DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
    EXPECT_EQ(nCompression, DICOM_COMPRESSION_NONE);
    EXPECT_EQ(DataSetWalk(*ds), refWalk);
    // Offsets as if stored uncompressed: the same distances from the meta group's end.
    EXPECT_EQ(DataSetOffsets(*ds, int64_t(head.size())), refOffsets);
    pDICOMELEMENT first = ds->GetFirstElement(nullptr, TRUE, TRUE);
    while (first && (first->nTag >> 16) == 0x0002) first = first->pNext;
    ASSERT_TRUE(first);
    EXPECT_EQ(ds->GetElementOffset(first), head.size());
    // The meta group stays readable where it is.
    pDICOMELEMENT ts = Find(*ds, MakeTag(0x0002, 0x0010));
    ASSERT_TRUE(ts);
    EXPECT_EQ(Text(*ds, ts).substr(0, strlen(r.uid)), r.uid);
  }
}

TEST(DeflateRead, ThroughAFileAndWithLoadClose) {
  const auto body = Body(3u << 20);  // past the copy's 1 MiB blocks
  const auto head = Head(kDeflated, true);
  const auto file = Concat(head, Compress(body, 6, false));
  DS ref = NewDS();
  const auto plain = Concat(Head(vkfix::kExplicitLittleEndian, true), body);
  ASSERT_EQ(Load(*ref, plain, 0), DICOM_SUCCESS);
  const std::string refWalk = DataSetWalk(*ref);

  char path[] = "/tmp/vkdeflateXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
  close(fd);
  std::vector<V_WCHAR> wpath(path, path + sizeof path);
  for (V_UINT16 nFlags : {V_UINT16(0), V_UINT16(DS_LOAD_CLOSE)}) {
    SCOPED_TRACE(nFlags);
    DS ds = NewDS();
    ASSERT_EQ(V_DicomLoadDS(ds.get(), wpath.data(), nFlags), DICOM_SUCCESS);
    EXPECT_EQ(Flags(*ds), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_DEFLATED | nFlags);
    EXPECT_EQ(DataSetWalk(*ds), refWalk);
    EXPECT_EQ(ds->GetOwnFile()->hHandle == -1, nFlags != 0);
  }
  // From memory with the copy: the buffer may go once loaded.
  auto* copy = new std::vector<uint8_t>(file);
  DS ds = NewDS();
  ASSERT_EQ(Load(*ds, *copy, DS_LOAD_CLOSE), DICOM_SUCCESS);
  delete copy;
  EXPECT_EQ(DataSetWalk(*ds), refWalk);
  pDICOMELEMENT ts = Find(*ds, MakeTag(0x0002, 0x0010));
  ASSERT_TRUE(ts);
  EXPECT_EQ(Text(*ds, ts), kDeflated);
  unlink(path);
}

// The value file's size on disk (0 when there is none).
off_t ValueFileBytes(VDicomDS& ds) {
  if (!ds.HasValueFile()) return 0;
  struct stat st {};
  return fstat(int(ds.GetValueFile()->hHandle), &st) == 0 ? st.st_size : -1;
}

TEST(DeflateRead, CorruptAndOverCapStreamsFailAndReleaseTheirSpace) {
  const auto body = Body(400000);
  const auto head = Head(kDeflated, true);
  const auto damaged = Compress(body, 6, false, body.size() / 2);
  auto badCheck = Compress(body, 6, true);
  badCheck.back() ^= 0x5A;
  const std::vector<uint8_t> garbage = {0x1F, 0x8B, 0x08, 0x00, 0x01, 0x02, 0x03, 0x04};
  struct Row {
    const char* name;
    std::vector<uint8_t> stream;
    V_UINT64 nCap;  // 0: the normal cap
  } rows[] = {
      {"not deflate", garbage, 0},
      {"a bad block after output", damaged, 0},
      {"zlib check value wrong", badCheck, 0},
      {"inflates past a lowered cap", Compress(body, 6, false), 256 * 1024},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto file = Concat(head, r.stream);
    DS ds = NewDS();
    vkd::SetValueFileLimitForTest(r.nCap);
    EXPECT_EQ(Load(*ds, file, 0), DICOM_ERROR_FORMAT);
    vkd::SetValueFileLimitForTest(0);
    EXPECT_EQ(ds->GetFirstElement(nullptr, FALSE, TRUE), nullptr);
    EXPECT_EQ(Flags(*ds), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
    EXPECT_EQ(ValueFileBytes(*ds), 0);
    // The data set is whole again: the good file loads into it.
    ASSERT_EQ(Load(*ds, Concat(head, Compress(body, 6, false)), 0), DICOM_SUCCESS);
    EXPECT_TRUE(Find(*ds, vkfix::kPixelDataTag));
  }
  // Right at the cap the data still load.
  DS ds = NewDS();
  vkd::SetValueFileLimitForTest(body.size() + 64);
  EXPECT_EQ(Load(*ds, Concat(head, Compress(body, 6, false)), 0), DICOM_SUCCESS);
  vkd::SetValueFileLimitForTest(0);
}

TEST(DeflateRead, TruncatedStreamLoadsWhatItHolds) {
  // Cut inside the large value: the elements before it are there, the cut one keeps its
  // declared length and cannot be read, as in any truncated file.
  const auto body = Body(200000);
  const auto head = Head(kDeflated, true);
  auto stream = Compress(body, 1, false);
  stream.resize(stream.size() / 2);
  DS ds = NewDS();
  ASSERT_EQ(Load(*ds, Concat(head, stream), 0), DICOM_SUCCESS);
  EXPECT_TRUE(ds->GetFlagsWord() & DS_DEFLATED);
  pDICOMELEMENT pn = Find(*ds, MakeTag(0x0010, 0x0010));
  ASSERT_TRUE(pn);
  EXPECT_EQ(Text(*ds, pn), "Doe^John");
  pDICOMELEMENT large = Find(*ds, MakeTag(0x0019, 0x1002));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->nLength, 200000u);
  V_UINT8 byte;
  EXPECT_FALSE(ds->GetBinaryValue(large, &byte, 199999, 1));
  EXPECT_EQ(Find(*ds, vkfix::kPixelDataTag), nullptr);
}

}  // namespace
