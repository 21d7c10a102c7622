// Values moved by tag between elements and caller arrays of any numeric type, a store
// failure in the middle of FindSetValue, and values whose bytes are not all there.
#include "TypedSupport.hpp"

#include "DSPrivate.hpp"
#include "fixtures/ByteBuilder.hpp"

#include <cmath>
#include <csignal>
#include <sys/resource.h>

using namespace typedtest;

namespace {

// Each buffer type's reading of one value.
struct Expect {
  V_UINT8 u8;
  V_UINT16 u16;
  V_UINT32 u32;
  float f;
  double d;
};

// One case of the table below: bytes go into the element unchanged, and e holds what the five
// buffer types must then receive.
struct Row {
  const char* pszName;
  V_UINT16 nVR;
  std::string bytes;
  Expect e;
};

// Copies the object's own bytes, so their order is the machine's. On a little-endian machine
// 0x00280010 becomes 10 00 28 00, which is not how AT is stored: the AT rows spell out group, then
// element, as 28 00 10 00.
template <class T>
std::string Raw(T v) {
  std::string s(sizeof v, '\0');
  memcpy(s.data(), &v, sizeof v);
  return s;
}

// Applies FindGetValue with every type to the element of tag nTag.
void CheckAllTypes(VDicomDS& ds, V_UINT32 nTag, const Expect& e, const char* pszName) {
  SCOPED_TRACE(pszName);
  // None of the expected values equals these fillers, nor the 0 in f and d, so a call that counts
  // a value without writing it is noticed.
  V_UINT8 u8 = 0x5A;
  V_UINT16 u16 = 0x5A5A;
  V_UINT32 u32 = 0x5A5A5A5A;
  float f = 0;
  double d = 0;
  // The last argument gives the buffer's type: 0, 1 and 2 for 8, 16 and 32 bit integers, 3 for
  // float, 4 for double. Before it come the first index and the largest count. A failed ASSERT
  // leaves only this helper, so the caller goes on with its next row.
  ASSERT_EQ(ds.FindGetValue(nullptr, nTag, &u8, 0, 1, 0), 1u);
  ASSERT_EQ(ds.FindGetValue(nullptr, nTag, &u16, 0, 1, 1), 1u);
  ASSERT_EQ(ds.FindGetValue(nullptr, nTag, &u32, 0, 1, 2), 1u);
  ASSERT_EQ(ds.FindGetValue(nullptr, nTag, &f, 0, 1, 3), 1u);
  ASSERT_EQ(ds.FindGetValue(nullptr, nTag, &d, 0, 1, 4), 1u);
  EXPECT_EQ(u8, e.u8);
  EXPECT_EQ(u16, e.u16);
  EXPECT_EQ(u32, e.u32);
  EXPECT_EQ(f, e.f);
  EXPECT_EQ(d, e.d);
  for (V_UINT16 nType = 0; nType <= 4; ++nType)
    EXPECT_EQ(ds.FindGetValue(nullptr, nTag, nullptr, 0, 1, nType), 1u) << "a null buffer counts the same";
}

// Lowers the size to which this process can grow a file while the object lives, then restores the
// old limit and signal handler. Both are process-wide, so the scope should hold no unrelated
// writing.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t nBytes) {
    getrlimit(RLIMIT_FSIZE, &m_old);
    // A write past the limit raises SIGXFSZ, whose default action ends the process; with the
    // signal ignored the write fails with an error instead. This precedes setrlimit so that no
    // write meets the lowered limit with the default action in force.
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = m_old;
    // Only the soft limit goes down. Without privileges a lowered hard limit could not be raised
    // again, and the destructor could not restore it.
    r.rlim_cur = nBytes;
    m_bSet = setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  ~FileSizeLimit() {
    // The limit is lifted before the handler returns, the reverse of the constructor's order, for
    // the same reason.
    setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_oldHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set() const { return m_bSet; }

private:
  rlimit m_old{};
  void (*m_oldHandler)(int);
  bool m_bSet = false;
};

}  // namespace

TEST(FindGetValue, EveryVRIntoEveryType) {
  // Not the same number as the double -1.7: widening keeps the float's rounding, so the FL row
  // expects double(fl) where the FD row expects -1.7.
  const float fl = -1.7f;
  // Integer buffers get the value cut toward zero and then its low bits: -1.7 becomes -1, read as
  // 0xFF, 0xFFFF and 0xFFFFFFFF, and 2^40 + 5 leaves 5. The VR decides the sign: UL and SL hold
  // the same four bytes here, yet a double reads 4294967294 from one and -2 from the other. SS
  // widens 0xFFFF to 0xFFFFFFFF, US to 0x0000FFFF.
  const Row rows[] = {
      {"AT (0028,0010)", VR("AT"), std::string("\x28\x00\x10\x00", 4), {0x10, 0x0010, 0x00280010u, 2621456.0f,
          2621456.0}},
      {"UL", VR("UL"), Raw<V_UINT32>(0xFFFFFFFEu), {0xFE, 0xFFFE, 0xFFFFFFFEu, 4294967294.0f, 4294967294.0}},
      {"SL", VR("SL"), Raw<V_INT32>(-2), {0xFE, 0xFFFE, 0xFFFFFFFEu, -2.0f, -2.0}},
      {"IS", VR("IS"), " -2 ", {0xFE, 0xFFFE, 0xFFFFFFFEu, -2.0f, -2.0}},
      {"US", VR("US"), Raw<V_UINT16>(0xFFFF), {0xFF, 0xFFFF, 0x0000FFFFu, 65535.0f, 65535.0}},
      {"OW", VR("OW"), Raw<V_UINT16>(0x8001), {0x01, 0x8001, 0x00008001u, 32769.0f, 32769.0}},
      {"SS", VR("SS"), Raw<V_INT16>(-1), {0xFF, 0xFFFF, 0xFFFFFFFFu, -1.0f, -1.0}},
      {"FL", VR("FL"), Raw<float>(fl), {0xFF, 0xFFFF, 0xFFFFFFFFu, fl, double(fl)}},
      {"OF", VR("OF"), Raw<float>(2.5f), {2, 2, 2, 2.5f, 2.5}},
      {"FD", VR("FD"), Raw<double>(-1.7), {0xFF, 0xFFFF, 0xFFFFFFFFu, float(-1.7), -1.7}},
      {"DS", VR("DS"), "-1.7", {0xFF, 0xFFFF, 0xFFFFFFFFu, float(-1.7), -1.7}},
      {"OB", VR("OB"), std::string("\x80\x01", 2), {0x80, 0x80, 0x80, 128.0f, 128.0}},
      {"SV", VR("SV"), Raw<V_INT64>(-3), {0xFD, 0xFFFD, 0xFFFFFFFDu, -3.0f, -3.0}},
      {"UV", VR("UV"), Raw<V_UINT64>((V_UINT64(1) << 40) + 5), {5, 5, 5, float((V_UINT64(1) << 40) + 5),
          double((V_UINT64(1) << 40) + 5)}},
      {"FD 3e9", VR("FD"), Raw<double>(3e9), {V_UINT8(3000000000u), V_UINT16(3000000000u), 3000000000u, 3e9f, 3e9}},
  };
  for (const Row& r : rows) {
    // A new data set for each row, so that the search by tag cannot meet an earlier row's element.
    Values v;
    pDICOMELEMENT p = v.Add(r.nVR, r.bytes);
    CheckAllTypes(v.ds(), p->nTag, r.e, r.pszName);
  }
}

TEST(FindGetValue, TextCountsClampsAndSearchesUpward) {
  Values v;
  pDICOMELEMENT pn = v.Add(VR("PN"), "Doe^John", 0x00100010);
  char buf[100];
  // Text is counted in characters with its closing zero: 8 + 1.
  EXPECT_EQ(v->FindGetValue(nullptr, 0x00100010, nullptr, 0, 100, 0), 9u);
  // The filler marks where writing stopped: the byte after the closing zero must still be x.
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(v->FindGetValue(nullptr, 0x00100010, buf, 0, 100, 0), 9u);
  EXPECT_EQ(std::string(buf, 10), std::string("Doe^John\0x", 10));
  memset(buf, 'x', sizeof buf);
  // Room for four gives three characters and the zero, so cut text is still terminated.
  EXPECT_EQ(v->FindGetValue(nullptr, 0x00100010, buf, 0, 4, 0), 4u);
  EXPECT_EQ(std::string(buf, 5), std::string("Doe\0x", 5));
  V_UINT32 wide[9];
  // Index 4 skips "Doe^" and leaves "John" and the zero. Each character takes one whole element of
  // the buffer, whatever its type.
  ASSERT_EQ(v->FindGetValue(pn, 0x00100010, wide, 4, 100, 2), 5u);
  EXPECT_EQ(wide[0], V_UINT32('J'));
  EXPECT_EQ(wide[4], 0u);
  double d[9];
  ASSERT_EQ(v->FindGetValue(nullptr, 0x00100010, d, 0, 9, 4), 9u);
  EXPECT_EQ(d[3], double('^'));
  // Pieces lose their spaces, separators stay.
  v.Add(VR("CS"), " A \\ B  \\C", 0x00080008);
  memset(buf, 'x', sizeof buf);
  // Six is the length of A\B\C plus the closing zero, counted after the spaces are gone.
  EXPECT_EQ(v->FindGetValue(nullptr, 0x00080008, buf, 0, 100, 0), 6u);
  EXPECT_STREQ(buf, "A\\B\\C");
  EXPECT_EQ(v->FindGetValue(nullptr, 0x00080008, buf, 50, 100, 0), 0u) << "an index past the text";

  // Binary values: the count is clamped; IS and DS count the values that exist.
  pDICOMELEMENT us = v.AddUnits<V_UINT16>(VR("US"), {10, 20, 30});
  V_UINT32 out[4] = {};
  EXPECT_EQ(v->FindGetValue(nullptr, us->nTag, out, 1, 10, 2), 2u);
  EXPECT_EQ(out[0], 20u);
  EXPECT_EQ(out[1], 30u);
  EXPECT_EQ(v->FindGetValue(nullptr, us->nTag, nullptr, 1, 10, 2), 2u);
  EXPECT_EQ(v->FindGetValue(nullptr, us->nTag, out, 3, 1, 2), 0u);
  EXPECT_EQ(v->FindGetValue(nullptr, us->nTag, out, 0, 0, 2), 0u);
  EXPECT_EQ(v->FindGetValue(nullptr, us->nTag, out, 0, 1, 5), 0u) << "no type 5";
  pDICOMELEMENT is = v.Add(VR("IS"), "1\\2\\3 ");
  // Added in 32 bits, 1 + 0xFFFFFFFF would wrap to 0; the count must still come down to the two
  // values left.
  EXPECT_EQ(v->FindGetValue(nullptr, is->nTag, out, 1, 0xFFFFFFFF, 2), 2u);
  EXPECT_EQ(out[1], 3u);
  // Type 0 does not turn IS into characters: one value is left from index 2, and 1 is the answer.
  EXPECT_EQ(v->FindGetValue(nullptr, is->nTag, nullptr, 2, 5, 0), 1u);
  EXPECT_EQ(v->FindGetValue(nullptr, 0x00280011, out, 0, 1, 2), 0u) << "not there";
  EXPECT_EQ(v->FindGetValue(nullptr, v.Add(VR("US"), "")->nTag, out, 0, 1, 2), 0u) << "empty";

  // From inside an item: the item's level first, then each level above it.
  v.AddUnits<V_UINT16>(VR("US"), {512});
  pDICOMELEMENT top = v.Add(VR("US"), Raw<V_UINT16>(256), 0x00280010);
  pDICOMELEMENT sq = v->InsertElement(nullptr, FALSE, 0x00540016, VR("SQ"), FALSE, 0);
  pDICOMELEMENT item = v->InsertElement(sq, TRUE, 0xFFFEE000, 0, TRUE, 0xFFFFFFFF);
  pDICOMELEMENT inner = v->InsertElement(item, TRUE, 0x00181072, VR("TM"), FALSE, 0);
  ASSERT_TRUE(top && inner);
  V_UINT16 rows = 0;
  // The item holds only 0018,1072 so far, so the search climbs to the 256 of the top level.
  EXPECT_EQ(v->FindGetValue(inner, 0x00280010, &rows, 0, 1, 1), 1u);
  EXPECT_EQ(rows, 256);
  const V_UINT16 nInner = 64;
  pDICOMELEMENT innerRows = v->InsertElement(item, TRUE, 0x00280010, VR("US"), FALSE, 0);
  ASSERT_EQ(v->SetShortValue(innerRows, &nInner, 1), 1);
  // Now the item has its own 0028,0010, and its 64 hides the 256 above.
  EXPECT_EQ(v->FindGetValue(inner, 0x00280010, &rows, 0, 1, 1), 1u);
  EXPECT_EQ(rows, 64);
  EXPECT_EQ(v->FindGetValue(nullptr, 0x00280010, &rows, 0, 1, 1), 1u);
  EXPECT_EQ(rows, 256) << "a null element: the top level";
}

TEST(FindSetValue, ConvertsIntoTheElementsVR) {
  struct SetRow {
    const char* pszName;
    V_UINT16 nVR;
    V_UINT16 nType;
    // The caller's array as raw bytes; nType says how they divide into nCount values.
    std::string input;
    V_UINT32 nCount;
    std::string stored;
  };
  // Signed VRs take the source's top bit as a sign: 0xFF from u8 is stored as -1 in SS, while UL
  // keeps 0xFFFF from u16 as 65535. Doubles are cut toward zero, so 3.9 and -2.5 give "3\-2"; NaN
  // gives 0 in UL, and 1e20 stops at the largest 32-bit integer in IS. OB keeps the low byte 0x34
  // of 0x1234 and adds a zero to make the length even, where DS text is padded with a space.
  const SetRow rows[] = {
      {"SS from u8 0xFF", VR("SS"), 0, "\xFF", 1, Raw<V_INT16>(-1)},
      {"SL from u16 0x8000", VR("SL"), 1, Raw<V_UINT16>(0x8000), 1, Raw<V_INT32>(-32768)},
      {"SL from u32", VR("SL"), 2, Raw<V_UINT32>(0x80000000u), 1, Raw<V_UINT32>(0x80000000u)},
      {"UL from u16", VR("UL"), 1, Raw<V_UINT16>(0xFFFF), 1, Raw<V_UINT32>(0xFFFF)},
      {"US from double", VR("US"), 4, Raw<double>(65535.9), 1, Raw<V_UINT16>(0xFFFF)},
      {"US from float -1.7", VR("US"), 3, Raw<float>(-1.7f), 1, Raw<V_UINT16>(0xFFFF)},
      {"UL from NaN", VR("UL"), 4, Raw<double>(std::nan("")), 1, Raw<V_UINT32>(0)},
      {"AT from u16", VR("AT"), 1, Raw<V_UINT16>(0x0010), 1, std::string("\x00\x00\x10\x00", 4)},
      {"AT from u32", VR("AT"), 2, Raw<V_UINT32>(0x00280010u), 1, std::string("\x28\x00\x10\x00", 4)},
      {"AT from double", VR("AT"), 4, Raw<double>(2621456.7), 1, std::string("\x28\x00\x10\x00", 4)},
      {"FL from double", VR("FL"), 4, Raw<double>(0.5), 1, Raw<float>(0.5f)},
      {"FD from u32", VR("FD"), 2, Raw<V_UINT32>(0xFFFFFFFFu), 1, Raw<double>(4294967295.0)},
      {"IS from double", VR("IS"), 4, Raw<double>(3.9) + Raw<double>(-2.5), 2, "3\\-2"},
      {"IS from u32", VR("IS"), 2, Raw<V_UINT32>(0xFFFFFFFFu), 1, "-1"},
      {"IS from a huge double", VR("IS"), 4, Raw<double>(1e20), 1, "2147483647"},
      {"DS from u8", VR("DS"), 0, "\x07", 1, "7."},
      {"DS from float", VR("DS"), 3, Raw<float>(0.5f), 1, "0.5 "},
      {"OB from u16", VR("OB"), 1, Raw<V_UINT16>(0x1234), 1, std::string("\x34\x00", 2)},
      {"CS from bytes", VR("CS"), 0, "AB", 2, "AB"},
      {"SV from u8", VR("SV"), 0, "\xFF", 1, Raw<V_INT64>(-1)},
      {"UV from u16", VR("UV"), 1, Raw<V_UINT16>(0xFFFF), 1, Raw<V_UINT64>(0xFFFF)},
  };
  for (const SetRow& r : rows) {
    SCOPED_TRACE(r.pszName);
    Values v;
    pDICOMELEMENT p = v.Add(r.nVR, "");
    // An element that exists is filled in place, so the pointer returned must be p itself.
    EXPECT_EQ(v->FindSetValue(nullptr, p->nTag, r.input.data(), r.nCount, r.nType), p);
    EXPECT_EQ(v.Bytes(p), r.stored);
  }

  // A missing element is inserted at the level with the tag's VR; a count of 0 leaves
  // it as it is.
  Values v;
  const V_UINT16 rows512 = 512;
  pDICOMELEMENT p = v->FindSetValue(nullptr, 0x00280010, &rows512, 1, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->nVR, VR("US"));
  EXPECT_EQ(v.Bytes(p), Raw<V_UINT16>(512));
  pDICOMELEMENT empty = v->FindSetValue(nullptr, 0x00280011, nullptr, 0, 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->nLength, 0u);
  EXPECT_EQ(v->FindSetValue(nullptr, 0x00280011, nullptr, 1, 1), nullptr) << "values are required";
  EXPECT_EQ(v->FindSetValue(nullptr, 0x00280012, &rows512, 1, 5), nullptr) << "no type 5";
  EXPECT_EQ(v->FindFirstElement(nullptr, 0x00280012, TRUE), nullptr);

  // The cache is not dropped: the typed view stays as it was until FreeValue.
  const V_UINT16* pOld = v->GetShortValue(p, 0, 1);
  ASSERT_TRUE(pOld);
  const V_UINT16 rows64 = 64;
  ASSERT_EQ(v->FindSetValue(nullptr, 0x00280010, &rows64, 1, 1), p);
  EXPECT_EQ(*v->GetShortValue(p, 0, 1), 512);
  v->FreeValue(p);
  EXPECT_EQ(*v->GetShortValue(p, 0, 1), 64);

  // Inside an item the new element joins the item's level.
  pDICOMELEMENT sq = v->InsertElement(nullptr, FALSE, 0x00540016, VR("SQ"), FALSE, 0);
  pDICOMELEMENT item = v->InsertElement(sq, TRUE, 0xFFFEE000, 0, TRUE, 0xFFFFFFFF);
  pDICOMELEMENT inner = v->InsertElement(item, TRUE, 0x00181072, VR("TM"), FALSE, 0);
  // Writing does not climb as reading does: the top level already has 0028,0010, but only the
  // level of inner is searched, and a second element appears inside the item.
  pDICOMELEMENT added = v->FindSetValue(inner, 0x00280010, &rows64, 1, 1);
  ASSERT_TRUE(added);
  EXPECT_NE(added, p);
  EXPECT_EQ(added->pParent, item);
}

TEST(FindSetValue, AFailedStoreReturnsNullAndLeavesNothingBehind) {
  // The value file's cap, lowered: every write fails.
  {
    Values v;
    const double one = 1.0;
    pDICOMELEMENT existing = v.Add(VR("DS"), "5 ", 0x00281051);
    // One byte is too little even for "1.", the text of this value. The cap is not tied to a data
    // set, so it must be lifted again before the test ends; the checks in between are EXPECTs
    // because a failed ASSERT would return with the cap still in place.
    vkd::SetValueFileLimitForTest(1);
    EXPECT_EQ(v->FindSetValue(nullptr, 0x00281050, &one, 1, 4), nullptr);
    EXPECT_EQ(v->FindFirstElement(nullptr, 0x00281050, TRUE), nullptr) << "the inserted element is removed";
    EXPECT_EQ(v->FindSetValue(nullptr, 0x00281051, &one, 1, 4), nullptr);
    vkd::SetValueFileLimitForTest(0);
    EXPECT_EQ(v->FindFirstElement(nullptr, 0x00281051, TRUE), existing) << "an element found stays";
    EXPECT_EQ(v.Bytes(existing), "5 ");
    // The same call as the first one, to show that the failure left nothing that hinders a later
    // store.
    pDICOMELEMENT p = v->FindSetValue(nullptr, 0x00281050, &one, 1, 4);
    ASSERT_TRUE(p);
    EXPECT_EQ(v.Bytes(p), "1.");
  }
  // A full disk: a file-size limit that a large value runs into.
  {
    Values v;
    std::vector<V_UINT16> words(100000, 0x4142);
    // A small store comes first, before the limit, so that the failure below strikes a write and
    // not the making of the file.
    ASSERT_TRUE(v->FindSetValue(nullptr, 0x00091010, words.data(), 10, 1)) << "the value file exists";
    // The 100000 words take 200000 bytes, far above 4096. Declared after v, the limit is destroyed
    // first, and v is cleaned up under the old one.
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.Set());
    EXPECT_EQ(v->FindSetValue(nullptr, 0x00091012, words.data(), V_UINT32(words.size()), 1), nullptr);
    EXPECT_EQ(v->FindFirstElement(nullptr, 0x00091012, TRUE), nullptr);
  }
}

TEST(ValuesNotInFiles, AreNeitherReadNorAllocatedFor) {
  // A bare implicit data set whose last values claim far more bytes than there are.
  vkfix::ByteBuilder b(vkfix::Syntax::ImplicitLE);
  b.TagWords(0x00100020).U32(4).Raw("ID01", 4);
  // The length claims about 2 GB and five bytes follow. The element must stay last, since a claim
  // this long would cover whatever came after it.
  b.TagWords(0x00181020).U32(0x7FFFFFF0).Raw("12\\34", 5);
  DS ds = NewDS();
  const V_UINT16 nLoad = V_DicomLoadDSMemory(ds.get(), b.data(), V_UINT32(b.size()), 0);
  ASSERT_TRUE(nLoad == DICOM_SUCCESS || nLoad == DICOM_ERROR_READ) << nLoad;
  pDICOMELEMENT ok = ds->FindFirstElement(nullptr, 0x00100020, TRUE);
  ASSERT_TRUE(ok);
  EXPECT_STREQ(ds->GetStringValueA(ok, 0, 1), "ID01");
  pDICOMELEMENT cut = ds->FindFirstElement(nullptr, 0x00181020, TRUE);
  // Skipping returns from the whole test, so the IS and DA part below does not run either.
  if (!cut) GTEST_SKIP() << "the reader dropped the cut element";
  // The element keeps the length it claimed. The getters therefore cannot rely on nLength and have
  // to compare it with the bytes that are there.
  ASSERT_EQ(cut->nLength, 0x7FFFFFF0u);
  EXPECT_EQ(ds->GetCountValue(cut), 0u);
  EXPECT_EQ(ds->GetStringValueA(cut, 0, 1), nullptr);
  EXPECT_EQ(ds->GetStringValue(cut, 0, 1), nullptr);
  // The refused reads leave this field at 0xFFFFFFFF; the 0 that GetCountValue returned is not
  // stored in it.
  EXPECT_EQ(cut->nValueCount, 0xFFFFFFFFu);
  char buf[8];
  EXPECT_EQ(ds->FindGetValue(nullptr, 0x00181020, buf, 0, 8, 0), 0u);
  EXPECT_EQ(ds->FindGetValue(nullptr, 0x00181020, nullptr, 0, 8, 0), 0u);
  // The same length on IS and DA: the integer and range readers refuse too.
  vkfix::ByteBuilder c(vkfix::Syntax::ExplicitLE);
  c.HeaderShort(0x00080020, "DA", 8).Raw("20100131", 8);
  // 0xFFF0 fits the 16-bit length of a short header, and two bytes follow.
  c.HeaderShort(0x00200013, "IS", 0xFFF0).Raw("12", 2);
  DS ds2 = NewDS();
  (void)V_DicomLoadDSMemory(ds2.get(), c.data(), V_UINT32(c.size()), DS_EXPLICIT_VR | DS_LITTLE_ENDIAN);
  pDICOMELEMENT is = ds2->FindFirstElement(nullptr, 0x00200013, TRUE);
  if (!is) GTEST_SKIP() << "the reader dropped the cut element";
  V_INT64 l = 0;
  // Each reader refuses in its own way: an error code here, a count of 0 from FindGetValue, a null
  // pointer from GetLongValue.
  EXPECT_EQ(ds2->GetLong64Value(is, &l, 0, 1), DICOM_ERROR_BAD_ELEMENT);
  EXPECT_EQ(ds2->FindGetValue(nullptr, 0x00200013, &l, 0, 1, 2), 0u);
  EXPECT_EQ(ds2->GetLongValue(is, 0, 1), nullptr);
  // The complete element ahead of the cut one must still be readable.
  pDICOMELEMENT da = ds2->FindFirstElement(nullptr, 0x00080020, TRUE);
  ASSERT_TRUE(da);
  const VALUEDATE* d = ds2->GetDateValue(da, 0, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->nYear, 2010);
}

TEST(CInterface, ForwardsAndRefusesANullDataSet) {
  Values v;
  pDICOMELEMENT us = v.AddUnits<V_UINT16>(VR("US"), {3, 4});
  EXPECT_EQ(V_DicomGetCountValue(&v.ds(), us), 2u);
  const V_UINT16* p = V_DicomGetShortValue(&v.ds(), us, 1, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 4);
  const V_UINT16 w = 9;
  // One value replaces the two, and the read by tag below must see 9 although a typed view of the
  // old values was made above.
  EXPECT_EQ(V_DicomSetShortValue(&v.ds(), us, &w, 1), 1);
  V_UINT32 u = 0;
  EXPECT_EQ(V_DicomFindGetValue(&v.ds(), nullptr, us->nTag, &u, 0, 1, 2), 1u);
  EXPECT_EQ(u, 9u);
  EXPECT_EQ(V_DicomGetCountValue(nullptr, us), 0u);
  EXPECT_EQ(V_DicomGetShortValue(nullptr, us, 0, 1), nullptr);
  // Without a data set the setter answers 0, its sign of failure, just as getters answer null or 0
  // and GetLong64Value an error code.
  EXPECT_EQ(V_DicomSetStringValue(nullptr, us, u"a", 1, 0), 0);
  V_INT64 l;
  EXPECT_EQ(V_DicomGetLong64Value(nullptr, us, &l, 0, 1), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(V_DicomFindGetValue(nullptr, nullptr, us->nTag, &u, 0, 1, 2), 0u);
}
