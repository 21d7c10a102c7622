// What a load keeps beside the tree and what its flags do: element offsets and their
// table, DS_LOAD_CLOSE, the odd-length log with FixBadElements, and the byte order of
// implicit content inside a big-endian set.
#include "DSPrivate.hpp"
#include "ReadHelpers.hpp"
#include "fixtures/ByteBuilder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace readtest;
using vkfix::ByteBuilder;
using vkfix::MakeTag;
using vkfix::Syntax;

namespace {

std::vector<pDICOMELEMENT> TreeOrder(VDicomDS& ds) {
  std::vector<pDICOMELEMENT> v;
  for (pDICOMELEMENT p = ds.GetFirstElement(nullptr, FALSE, TRUE); p; p = ds.GetNextElement(p, FALSE, TRUE))
    v.push_back(p);
  return v;
}

// The offset list must hold exactly the live elements, newest first, and the map that
// GetElementOffset asks must say the same for each.
void ExpectTableAgreesWithTree(VDicomDS& ds) {
  auto tree = TreeOrder(ds);
  std::reverse(tree.begin(), tree.end());
  std::vector<pDICOMELEMENT> elements(tree.size() + 8);
  std::vector<V_UINT32> offsets(tree.size() + 8);
  V_UINT32 nMapped = 0;
  const V_UINT32 n = ds.GetOffsetTable(elements.data(), offsets.data(), V_UINT32(elements.size()), &nMapped);
  ASSERT_EQ(n, tree.size());
  EXPECT_EQ(nMapped, n);
  for (V_UINT32 i = 0; i < n; ++i) {
    EXPECT_EQ(elements[i], tree[i]) << i;
    EXPECT_EQ(ds.GetElementOffset(elements[i]), offsets[i]) << i;
    if (i) {
      EXPECT_LT(offsets[i], offsets[i - 1]) << i;
    }
  }
}

TEST(LoadFlags, ElementOffsetsAreWhereTheHeadersStart) {
  for (Syntax syntax : {Syntax::ImplicitLE, Syntax::ExplicitLE, Syntax::ExplicitBE}) {
    SCOPED_TRACE(int(syntax));
    ByteBuilder b(Syntax::ExplicitLE);
    b.Preamble().MetaGroup(vkfix::SyntaxUid(syntax));
    const size_t nMetaEnd = b.size();
    std::vector<V_UINT32> expected;
    auto here = [&] { expected.push_back(V_UINT32(b.size())); };
    here(), b.Text(MakeTag(0x0008, 0x0016), "UI", "1.2.840.10008.5.1.4.1.1.7");
    here(), b.BeginSequence(MakeTag(0x0008, 0x1115));
    here(), b.BeginItem();
    here(), b.Text(MakeTag(0x0008, 0x1150), "UI", "1.2.3");
    b.EndItem().EndSequence();
    here(), b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John");
    here(), b.US(MakeTag(0x0028, 0x0010), {2});
    here(), b.BeginFragments();
    here(), b.OffsetTable({});
    here(), b.Fragment(std::vector<uint8_t>{1, 2, 3, 4});
    b.EndFragments();

    DS ds = NewDS();
    ASSERT_EQ(Load(*ds, b.bytes(), DS_ELEMENT_OFFSETS), DICOM_SUCCESS);
    EXPECT_TRUE(Flags(*ds) & DS_ELEMENT_OFFSETS);
    std::vector<V_UINT32> got;
    pDICOMELEMENT first = nullptr;
    for (pDICOMELEMENT p : TreeOrder(*ds)) {
      if ((p->nTag >> 16) == 0x0002) {
        EXPECT_GE(ds->GetElementOffset(p), 132u + 12u);  // after the group length
        EXPECT_LT(ds->GetElementOffset(p), nMetaEnd);
        continue;
      }
      if (!first) first = p;
      got.push_back(ds->GetElementOffset(p));
      if (p->nTag == 0xFFFEE000u) {
        EXPECT_EQ(p->nRecordOffset, ds->GetElementOffset(p));
      }
    }
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(first);
    // 132 and the meta group with its group length element.
    EXPECT_EQ(ds->GetElementOffset(first), nMetaEnd);
    ExpectTableAgreesWithTree(*ds);

    // Deleting a subtree takes its elements out of the table; an element inserted later
    // (perhaps at a freed address) has no offset.
    ds->DeleteElement(Find(*ds, MakeTag(0x0008, 0x1115)));
    ExpectTableAgreesWithTree(*ds);
    pDICOMELEMENT fresh = ds->InsertElement(nullptr, FALSE, MakeTag(0x0008, 0x0020), VR("DA"), FALSE, 0);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(ds->GetElementOffset(fresh), 0u);
    ds->DeleteElement(fresh);
    ExpectTableAgreesWithTree(*ds);
    EXPECT_EQ(ds->GetElementOffset(nullptr), 0u);

    // Without the flag there is no table.
    ASSERT_EQ(Load(*ds, b.bytes(), 0), DICOM_SUCCESS);
    EXPECT_EQ(ds->GetOffsetTable(nullptr, nullptr, 0, nullptr), 0u);
    for (pDICOMELEMENT p : TreeOrder(*ds)) EXPECT_EQ(ds->GetElementOffset(p), 0u);
  }
}

std::string TempFile(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/vkloadXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  return path;
}

std::vector<V_WCHAR> Wide(const std::string& s) {
  std::vector<V_WCHAR> w(s.begin(), s.end());
  w.push_back(0);
  return w;
}

TEST(LoadFlags, LoadCloseCopiesTheValuesAndClosesTheSource) {
  std::vector<uint8_t> large(3u << 20);
  for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t(i * 13 + (i >> 12));
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Row> rows;
  for (Syntax syntax : {Syntax::ImplicitLE, Syntax::ExplicitLE, Syntax::ExplicitBE}) {
    ByteBuilder b(Syntax::ExplicitLE);
    b.Preamble().MetaGroup(vkfix::SyntaxUid(syntax));
    b.Text(MakeTag(0x0008, 0x0016), "UI", "1.2.840.10008.5.1.4.1.1.7");
    b.BeginSequence(MakeTag(0x0008, 0x1115)).BeginItem();
    b.US(MakeTag(0x0028, 0x0010), {0x0102, 0x0304});
    b.EndItem().EndSequence();
    b.UL(MakeTag(0x0018, 0x6032), {0x01020304});
    b.Element(MakeTag(0x0009, 0x1000), "OB", {1, 2, 3});  // odd: rewritten after the copy
    b.Element(MakeTag(0x7FE0, 0x0010), "OW", large);
    rows.push_back({"whole file", b.bytes()});
    b.Truncate(b.size() - 1000);
    rows.push_back({"cut inside the pixel data", b.Take()});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DS ref = NewDS();
    ASSERT_EQ(Load(*ref, r.bytes, 0), DICOM_SUCCESS);
    const std::string want = WalkWithValues(*ref);
    ASSERT_NE(want.find("7FE0,0010"), std::string::npos);

    // By path: the file may change or go once loaded.
    const std::string path = TempFile(r.bytes);
    DS ds = NewDS();
    ASSERT_EQ(V_DicomLoadDS(ds.get(), Wide(path).data(), DS_LOAD_CLOSE), DICOM_SUCCESS);
    EXPECT_TRUE(Flags(*ds) & DS_LOAD_CLOSE);
    EXPECT_EQ(ds->GetOwnFile()->hHandle, -1);
    const std::vector<uint8_t> junk(r.bytes.size(), 0xEE);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
    unlink(path.c_str());
    EXPECT_EQ(WalkWithValues(*ds), want);

    // A caller's open file that the data set may close: closed by the load.
    const std::string path2 = TempFile(r.bytes);
    VDicomFile file;
    ASSERT_TRUE(file.Open(Wide(path2).data(), DICOM_FILE_READ | DICOM_FILE_OWNED));
    DS ds2 = NewDS();
    ASSERT_EQ(ds2->LoadDS(&file, DS_LOAD_CLOSE, FALSE), DICOM_SUCCESS);
    EXPECT_EQ(file.hHandle, -1);
    unlink(path2.c_str());
    ASSERT_EQ(ds2->FixBadElements(), DICOM_SUCCESS);
    EXPECT_EQ(WalkWithValues(*ds2), want);

    // From memory: the buffer is overwritten and freed after the load.
    auto* buffer = new std::vector<uint8_t>(r.bytes);
    DS ds3 = NewDS();
    ASSERT_EQ(Load(*ds3, *buffer, DS_LOAD_CLOSE), DICOM_SUCCESS);
    std::fill(buffer->begin(), buffer->end(), 0xEE);
    delete buffer;
    EXPECT_EQ(WalkWithValues(*ds3), want);
  }
}

// A Part 10 file with the given elements after the meta group.
template <class F>
std::vector<uint8_t> Part10(F body) {
  ByteBuilder b(Syntax::ExplicitLE);
  b.Preamble().MetaGroup(vkfix::kExplicitLittleEndian);
  body(b);
  return b.Take();
}

TEST(LoadFlags, OddLengthsAreRewrittenEvenThroughTheTypedSetters) {
  struct Row {
    const char* vr;
    std::vector<uint8_t> value;
    std::vector<uint8_t> fixed;
  } rows[] = {
      {"LO", {'a', 'b', 'c'}, {'a', 'b', 'c', ' '}},
      {"LO", {' ', 'a', ' '}, {'a', ' '}},  // trimmed again
      {"LT", {' ', 'x', ' '}, {' ', 'x', ' ', ' '}},
      {"UT", {'a', 0, 'b'}, {'a', 0, 'b', ' '}},  // a zero byte inside text keeps its tail
      {"UI", {'1', '.', '2', '.', '3'}, {'1', '.', '2', '.', '3', 0}},
      {"OB", {1, 2, 3}, {1, 2, 3, 0}},
      {"US", {1, 0, 9}, {1, 0}},  // the odd last byte goes
      {"FD", {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 7}, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.vr);
    const auto file = Part10([&](ByteBuilder& b) {
      b.Element(MakeTag(0x0009, 0x1000), r.vr, r.value);
      b.US(MakeTag(0x0028, 0x0010), {4});
    });
    const std::string path = TempFile(file);
    for (bool bPath : {false, true}) {
      SCOPED_TRACE(bPath);
      DS ds = NewDS();
      ASSERT_EQ(bPath ? V_DicomLoadDS(ds.get(), Wide(path).data(), 0) : Load(*ds, file, 0), DICOM_SUCCESS);
      pDICOMELEMENT p = Find(*ds, MakeTag(0x0009, 0x1000));
      ASSERT_TRUE(p);
      EXPECT_EQ(Value(*ds, p), r.fixed);
      EXPECT_EQ(ds->OddLengthCount(), 0u);
      EXPECT_EQ(Value(*ds, Find(*ds, MakeTag(0x0028, 0x0010))), (std::vector<uint8_t>{4, 0}));
    }
    unlink(path.c_str());
  }

  // At most 50 in one file; none in a bare data set.
  auto many = [](int n) {
    return Part10([n](ByteBuilder& b) {
      for (int i = 0; i < n; ++i) b.Element(MakeTag(0x0009, V_UINT16(0x1000 + i)), "LO", {'a', 'b', 'c'});
    });
  };
  DS ds = NewDS();
  ASSERT_EQ(Load(*ds, many(50), 0), DICOM_SUCCESS);
  for (pDICOMELEMENT p : TreeOrder(*ds)) EXPECT_EQ(p->nLength % 2, 0u);
  EXPECT_EQ(Load(*ds, many(51), 0), DICOM_ERROR_FORMAT);
  ByteBuilder bare(Syntax::ExplicitLE);
  bare.Element(MakeTag(0x0009, 0x1000), "LO", {'a', 'b', 'c'});
  EXPECT_EQ(Load(*ds, bare.bytes(), DS_LITTLE_ENDIAN | DS_EXPLICIT_VR), DICOM_ERROR_FORMAT);

  // A value that cannot be read keeps its odd length and allocates nothing by it.
  const auto past = Part10([](ByteBuilder& b) {
    b.US(MakeTag(0x0028, 0x0010), {4});
    b.HeaderLong(MakeTag(0x0009, 0x1000), "OB", 0xFFFFFFFDu).Raw({1, 2, 3, 4});
  });
  ASSERT_EQ(Load(*ds, past, 0), DICOM_SUCCESS);
  pDICOMELEMENT p = Find(*ds, MakeTag(0x0009, 0x1000));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->nLength, 0xFFFFFFFDu);
  if (ds->HasValueFile()) {
    struct stat st {};
    ASSERT_EQ(fstat(int(ds->GetValueFile()->hHandle), &st), 0);
    EXPECT_LT(st.st_size, 4096);
  }
}

TEST(LoadFlags, DeletedElementsLeaveTheOddLengthLog) {
  const auto file = Part10([](ByteBuilder& b) {
    b.Element(MakeTag(0x0009, 0x1000), "LO", {'a', 'b', 'c'});
    b.BeginSequence(MakeTag(0x0009, 0x1001)).BeginItem();
    b.Element(MakeTag(0x0009, 0x1002), "OB", {1, 2, 3});
    b.EndItem().EndSequence();
    b.Element(MakeTag(0x0009, 0x1003), "OB", {4, 5, 6});
  });
  VDicomFile source;
  ASSERT_TRUE(source.SetMemoryBuffer(const_cast<uint8_t*>(file.data()), V_UINT32(file.size()), TRUE));
  DS ds = NewDS();
  // This form of LoadDS leaves the odd lengths as they are.
  ASSERT_EQ(ds->LoadDS(&source, 0, FALSE), DICOM_SUCCESS);
  EXPECT_EQ(ds->OddLengthCount(), 3u);
  EXPECT_EQ(Find(*ds, MakeTag(0x0009, 0x1003))->nLength, 3u);
  ds->DeleteElement(Find(*ds, MakeTag(0x0009, 0x1001)));  // with the odd element inside
  ds->DeleteElement(Find(*ds, MakeTag(0x0009, 0x1000)));
  EXPECT_EQ(ds->OddLengthCount(), 1u);
  // A new element takes the address freed last; it is not rewritten.
  pDICOMELEMENT a = ds->InsertElement(nullptr, FALSE, MakeTag(0x0009, 0x1000), VR("OB"), FALSE, 0);
  ASSERT_TRUE(a);
  ASSERT_TRUE(ds->InsertBinaryValue(a, "xyz", 0, 3));
  EXPECT_EQ(ds->FixBadElements(), DICOM_SUCCESS);
  EXPECT_EQ(ds->OddLengthCount(), 0u);
  EXPECT_EQ(Value(*ds, Find(*ds, MakeTag(0x0009, 0x1003))), (std::vector<uint8_t>{4, 5, 6, 0}));
  EXPECT_EQ(Text(*ds, a), "xyz");
  // A reset empties the log too.
  ASSERT_TRUE(source.SetMemoryBuffer(const_cast<uint8_t*>(file.data()), V_UINT32(file.size()), TRUE));
  ASSERT_EQ(ds->LoadDS(&source, 0, FALSE), DICOM_SUCCESS);
  EXPECT_EQ(ds->OddLengthCount(), 3u);
  ds->ResetDS();
  EXPECT_EQ(ds->OddLengthCount(), 0u);
}

TEST(LoadFlags, ImplicitContentOfABigEndianSetKeepsItsByteOrder) {
  // CP-246: an undefined-length UN in explicit big endian holds implicit little endian.
  ByteBuilder b(Syntax::ExplicitLE);
  b.Preamble().MetaGroup(vkfix::kExplicitBigEndian);
  b.US(MakeTag(0x0028, 0x0010), {0x0102});
  b.HeaderLong(MakeTag(0x0009, 0x1010), "UN", vkfix::kUndefinedLength);
  b.SetSyntax(Syntax::ImplicitLE).BeginItem();
  b.US(MakeTag(0x0028, 0x0011), {0x0304});
  b.UL(MakeTag(0x0018, 0x6032), {0x05060708});
  b.AT(MakeTag(0x0028, 0x0009), {MakeTag(0x0018, 0x1063)});
  b.EndItem().SequenceDelimiter();
  b.SetSyntax(Syntax::ExplicitBE).US(MakeTag(0x0028, 0x0100), {16});
  for (V_UINT16 nFlags : {V_UINT16(0), V_UINT16(DS_LOAD_CLOSE)}) {
    SCOPED_TRACE(nFlags);
    DS ds = NewDS();
    ASSERT_EQ(Load(*ds, b.bytes(), nFlags), DICOM_SUCCESS);
    EXPECT_TRUE(Flags(*ds) & DS_BIG_ENDIAN);
    auto value = [&](V_UINT32 tag) {
      pDICOMELEMENT p = Find(*ds, tag);
      return p ? Value(*ds, p) : std::vector<uint8_t>{0xEE};
    };
    EXPECT_EQ(value(MakeTag(0x0028, 0x0010)), (std::vector<uint8_t>{0x02, 0x01}));
    EXPECT_EQ(value(MakeTag(0x0028, 0x0011)), (std::vector<uint8_t>{0x04, 0x03}));
    EXPECT_EQ(value(MakeTag(0x0018, 0x6032)), (std::vector<uint8_t>{0x08, 0x07, 0x06, 0x05}));
    EXPECT_EQ(value(MakeTag(0x0028, 0x0009)), (std::vector<uint8_t>{0x18, 0x00, 0x63, 0x10}));
    EXPECT_EQ(value(MakeTag(0x0028, 0x0100)), (std::vector<uint8_t>{16, 0}));

    // Writes to such a value keep to its order, whole or in part.
    pDICOMELEMENT rows = Find(*ds, MakeTag(0x0028, 0x0011));
    const V_UINT8 two[] = {0x0A, 0x0B};
    ASSERT_TRUE(ds->SetBinaryValue(rows, two, 2));
    EXPECT_EQ(value(MakeTag(0x0028, 0x0011)), (std::vector<uint8_t>{0x0A, 0x0B}));
    pDICOMELEMENT ul = Find(*ds, MakeTag(0x0018, 0x6032));
    const V_UINT8 four[] = {1, 2, 3, 4};
    ASSERT_TRUE(ds->InsertBinaryValue(ul, four, 4, 4));
    EXPECT_EQ(value(MakeTag(0x0018, 0x6032)), (std::vector<uint8_t>{0x08, 0x07, 0x06, 0x05, 1, 2, 3, 4}));

    // A copy into another data set (stored big endian there) reads the same.
    DS copy = NewDS();
    ASSERT_EQ(copy->CopyDS(nullptr, ds.get(), nullptr), DICOM_SUCCESS);
    for (V_UINT32 tag : {MakeTag(0x0028, 0x0011), MakeTag(0x0018, 0x6032), MakeTag(0x0028, 0x0009)}) {
      pDICOMELEMENT p = Find(*copy, tag);
      ASSERT_TRUE(p);
      EXPECT_EQ(Value(*copy, p), value(tag));
    }
  }
}

}  // namespace
