// The default content of the VR and UID tables, and what the data set reads from them.
#include "DictAdapters.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace dicttest {
namespace {

using vkd::VRClass;
using vkd::VRCode;

// Checks the default rows of the VR and UID tables, and the answers that vkd::GetVRClass,
// GetVRUnitSize and TransferSyntaxUID give for them. The tables are process-wide state shared by
// the tests, so the fixture reloads both before and after a test, which leaves a test free to
// insert, delete or empty them. Some tests walk the linked records and check rules row by row;
// others pin exact positions, counts, names and types. The form of a UID is judged by a local
// checker that has its own test.
class DefaultTables : public ::testing::Test {
protected:
  // Turns off allocation failures before loading: a failure still armed from an earlier test could
  // otherwise hit one of the Default calls.
  void SetUp() override {
    vkd::dict::FailAllocation(0);
    ASSERT_TRUE(VDicomVR::Default());
    ASSERT_TRUE(VDicomUID::Default());
  }
  // Reloads again for the tests that run later in this process, which would otherwise see rows
  // this test added, removed or cleared.
  void TearDown() override {
    VDicomVR::Default();
    VDicomUID::Default();
  }
};

// Finds the position by following pNext from the head, so the result does not depend on FindIndex.
// A record that is not linked in gives UINT32_MAX.
V_UINT32 IndexOf(const DICOMVR* r) {
  V_UINT32 i = 0;
  for (const DICOMVR* p = VDicomVR::GetFirst(); p; p = p->pNext, ++i)
    if (p == r) return i;
  return UINT32_MAX;
}

// With 34 rows the valid indexes are 0 to 33, so FindIndex(34) must be null. OF is pinned from
// both sides, by UT at 25 and OD at 27; a row added or removed ahead of them breaks this test.
TEST_F(DefaultTables, OFStandsAfterUTThenTheLaterVRs) {
  EXPECT_EQ(VDicomVR::GetCount(), 34u);
  // The two letters packed with the first in the high byte: 0x4F is O and 0x46 is F.
  pDICOMVR of = VDicomVR::Find(0x4F46);
  ASSERT_NE(of, nullptr);
  EXPECT_EQ(IndexOf(of), 26u);
  EXPECT_EQ(VDicomVR::FindIndex(26), of);
  EXPECT_EQ(VDicomVR::FindIndex(25)->nCode, VRCode("UT"));
  EXPECT_EQ(VDicomVR::FindIndex(27)->nCode, VRCode("OD"));
  EXPECT_EQ(VDicomVR::FindIndex(34), nullptr);
}

TEST_F(DefaultTables, VRRowsAreConsistent) {
  std::set<V_UINT16> seen;
  for (pDICOMVR r = VDicomVR::GetFirst(); r; r = r->pNext) {
    const char a = static_cast<char>(r->nCode >> 8), b = static_cast<char>(r->nCode & 0xFF);
    SCOPED_TRACE(std::string({a, b}));
    EXPECT_TRUE(a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z');
    // The set reports false in second when the code was already there, so a repeated row fails at
    // its second occurrence.
    EXPECT_TRUE(seen.insert(r->nCode).second) << "code twice";
    ASSERT_NE(r->pszName, nullptr);
    EXPECT_NE(r->pszName[0], 0);
    // Each !! turns a masked flag into 0 or 1, so the sum counts the class bits set. Binary and
    // text together give 2 and fail, and so does a row with none.
    const int nClasses = !!(r->nFlags & VR_FLAG_BINARY) + !!(r->nFlags & VR_FLAG_STRING) +
                         !!(r->nFlags & VR_FLAG_TEXT) + !!(r->nFlags & VR_FLAG_SEQUENCE);
    EXPECT_EQ(nClasses, 1) << "flags 0x" << std::hex << r->nFlags;
    if (r->nFlags & VR_FLAG_BINARY) {
      EXPECT_TRUE(r->nUnitSize == 1 || r->nUnitSize == 2 || r->nUnitSize == 4 || r->nUnitSize == 8);
      // A maximum of 0 passes for a binary row, since 0 % 4 is 0, whereas string and text rows
      // need one above 0. With a unit of 4, a maximum of 10 would leave 2 bytes over and fail.
      EXPECT_EQ(r->nMaxLength % r->nUnitSize, 0u) << "a limit that splits a unit";
    } else {
      EXPECT_EQ(r->nUnitSize, 1);
    }
    if (r->nFlags & (VR_FLAG_STRING | VR_FLAG_TEXT)) {
      EXPECT_GT(r->nMaxLength, 0u);
    }
  }
}

// SQ is expected to come back as String with unit 1, the same answer as DA, so GetVRClass alone
// cannot tell a sequence from a string.
TEST_F(DefaultTables, DataSetViewOfVRCodes) {
  struct Case {
    V_UINT16 nCode;
    VRClass eClass;
    V_UINT16 nUnit;
  };
  const Case cases[] = {
      {VRCode("UL"), VRClass::Binary, 4}, {VRCode("OW"), VRClass::Binary, 2},
      {VRCode("OB"), VRClass::Binary, 1}, {VRCode("FD"), VRClass::Binary, 8},
      {VRCode("OF"), VRClass::Binary, 4}, {VRCode("UV"), VRClass::Binary, 8},
      {VRCode("AT"), VRClass::Binary, 4}, {VRCode("LT"), VRClass::Text, 1},
      {VRCode("UT"), VRClass::Text, 1},   {VRCode("UR"), VRClass::Text, 1},
      {VRCode("PN"), VRClass::String, 1}, {VRCode("UC"), VRClass::String, 1},
      {VRCode("DA"), VRClass::String, 1}, {VRCode("SQ"), VRClass::String, 1},
      // Not in the table: binary, unit 1.
      {VRCode("XX"), VRClass::Binary, 1}, {0x0000, VRClass::Binary, 1},
      {0x756C /* ul */, VRClass::Binary, 1},
  };
  for (const Case& c : cases) {
    // The trace shows the code as a decimal number: UL, 0x554C, appears as 21836.
    SCOPED_TRACE(c.nCode);
    EXPECT_EQ(vkd::GetVRClass(c.nCode), c.eClass);
    EXPECT_EQ(vkd::GetVRUnitSize(c.nCode), c.nUnit);
  }
}

TEST_F(DefaultTables, DataSetViewFollowsTheTable) {
  // A second UL with another unit size changes nothing: the first record answers.
  pDICOMVR ul = VDicomVR::Find(VRCode("UL"));
  // Insert accepts a code that is already present and adds another record. If lookups took the
  // newest one, the unit size below would be 2 instead of 4.
  ASSERT_NE(VDicomVR::Insert(VRCode("UL"), u"Other UL", 4, VR_FLAG_BINARY, 2), nullptr);
  EXPECT_EQ(VDicomVR::Find(VRCode("UL")), ul);
  EXPECT_EQ(vkd::GetVRUnitSize(VRCode("UL")), 4);

  // A new VR counts as what its flags say; a unit size of 0 counts as 1.
  ASSERT_NE(VDicomVR::Insert(VRCode("ZT"), u"Text", 0, VR_FLAG_TEXT, 0), nullptr);
  EXPECT_EQ(vkd::GetVRClass(VRCode("ZT")), VRClass::Text);
  EXPECT_EQ(vkd::GetVRUnitSize(VRCode("ZT")), 1);
  // Neither byte of this code is a letter. Insert takes it all the same, and the lookups answer
  // from the new row.
  ASSERT_NE(VDicomVR::Insert(0x0102, u"Odd code", 0, VR_FLAG_BINARY, 0), nullptr);
  EXPECT_EQ(vkd::GetVRUnitSize(0x0102), 1);
  ASSERT_NE(VDicomVR::Insert(0x0103, u"Odd code", 0, VR_FLAG_STRING, 1), nullptr);
  EXPECT_EQ(vkd::GetVRClass(0x0103), VRClass::String);

  // An empty table (as after shut-down): every VR is binary with unit size 1.
  VDicomVR::Reset();
  EXPECT_EQ(VDicomVR::Find(VRCode("UL")), nullptr);
  EXPECT_EQ(vkd::GetVRClass(VRCode("UL")), VRClass::Binary);
  EXPECT_EQ(vkd::GetVRUnitSize(VRCode("UL")), 1);
  // LT is Text while its row exists, so Binary here shows that the class is read from the table
  // and not from a fixed list of codes.
  EXPECT_EQ(vkd::GetVRClass(VRCode("LT")), VRClass::Binary);
}

TEST_F(DefaultTables, ShutDownEmptiesBothTablesAndStartUpRestoresThem) {
  // Edits both tables and deletes AE first, so that the restart has to drop added rows and bring
  // back a removed one, not merely refill empty tables.
  ASSERT_NE(VDicomVR::Insert(VRCode("ZZ"), u"Extra", 0, VR_FLAG_STRING, 1), nullptr);
  ASSERT_NE(VDicomUID::Insert(u"1.2.3", u"Extra", 3), nullptr);
  VDicomVR::Delete(VDicomVR::Find(VRCode("AE")));
  V_DicomEngineShutdown();
  EXPECT_EQ(VDicomVR::GetCount(), 0u);
  EXPECT_EQ(VDicomUID::GetCount(), 0u);
  for (V_UINT16 code : {VRCode("UL"), VRCode("ZZ"), VRCode("LT"), VRCode("PN")}) {
    EXPECT_EQ(VDicomVR::Find(code), nullptr);
    EXPECT_EQ(vkd::GetVRClass(code), VRClass::Binary);
    EXPECT_EQ(vkd::GetVRUnitSize(code), 1);
  }
  EXPECT_EQ(VDicomUID::Find(u"1.2.840.10008.1.2"), nullptr);
  V_DicomEngineShutdown();  // a second time is harmless
  EXPECT_EQ(VDicomVR::GetFirst(), nullptr);

  V_DicomEngineStartup(0);
  EXPECT_EQ(VDicomVR::GetCount(), vkd::dict::kDefaultVRRowCount);
  EXPECT_EQ(VDicomUID::GetCount(), vkd::dict::kDefaultUIDRowCount);
  EXPECT_EQ(VDicomVR::Find(VRCode("ZZ")), nullptr);
  EXPECT_EQ(VDicomUID::Find(u"1.2.3"), nullptr);
  EXPECT_NE(VDicomVR::Find(VRCode("AE")), nullptr);
  EXPECT_EQ(vkd::GetVRUnitSize(VRCode("UL")), 4);
}

TEST_F(DefaultTables, UIDTableStartsWithTheTransferSyntaxes) {
  EXPECT_EQ(VDicomUID::GetCount(), 160u);
  pDICOMUID r = VDicomUID::FindIndex(1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::u16string(r->pszUID), u"1.2.840.10008.1.2");
  EXPECT_EQ(r->nType, static_cast<V_UINT32>(DICOM_UID_TYPE_TRANSFER_NATIVE));
  EXPECT_EQ(VDicomUID::Find(u"1.2.840.10008.1.2"), r);
  EXPECT_EQ(VDicomUID::Find(nullptr), nullptr);
}

TEST_F(DefaultTables, EveryTransferSyntaxValueNamesAUIDOfItsKind) {
  std::set<std::u16string> seen;
  // Walks the values as one unbroken run. A value added between the two constants therefore needs
  // a UID of its own, and its place decides the expected kind: native up to big endian,
  // encapsulated above it.
  for (V_UINT32 ts = DICOM_TS_IMPLICIT_VR_LITTLE_ENDIAN; ts <= DICOM_TS_JPEG2000; ++ts) {
    SCOPED_TRACE(ts);
    const V_WCHAR* uid = vkd::TransferSyntaxUID(ts);
    ASSERT_NE(uid, nullptr);
    EXPECT_TRUE(seen.insert(uid).second) << "two values name one UID";
    pDICOMUID r = VDicomUID::Find(uid);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nType, ts <= DICOM_TS_EXPLICIT_VR_BIG_ENDIAN ? DICOM_UID_TYPE_TRANSFER_NATIVE
                                                             : DICOM_UID_TYPE_TRANSFER_ENCAPSULATED);
  }
  EXPECT_EQ(vkd::TransferSyntaxUID(DICOM_TS_JPEG2000 + 1), nullptr);
  EXPECT_EQ(vkd::TransferSyntaxUID(UINT32_MAX), nullptr);
}

// Digits and dots, at most 64 characters, no empty component, no leading zero.
bool WellFormedUID(const std::u16string& s) {
  if (s.empty() || s.size() > 64) return false;
  size_t nStart = 0;
  // Runs one step past the last character, so the end of the text closes the final component just
  // as a dot would. For 1.02 the second component starts at 2 and closes at i = 4: n is 2 and its
  // first digit is 0, so it is refused. A lone 0 has n = 1 and passes.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] >= u'0' && s[i] <= u'9') continue;
    if (i < s.size() && s[i] != u'.') return false;
    const size_t n = i - nStart;
    if (n == 0 || (n > 1 && s[nStart] == u'0')) return false;
    nStart = i + 1;
  }
  return true;
}

TEST(UIDForm, CheckerCatchesEachFault) {
  for (const char16_t* bad : {u"", u"1..2", u".1.2", u"1.2.", u"1.02", u"1.2a", u"1.2 ", u"01.2"})
    EXPECT_FALSE(WellFormedUID(bad)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
  // Both sides of the length limit: 2 + 63 is 65 characters and fails, while 2 + 62 is 64 and
  // passes.
  EXPECT_FALSE(WellFormedUID(u"1." + std::u16string(63, u'1')));
  EXPECT_TRUE(WellFormedUID(u"1.2.0.10"));
  EXPECT_TRUE(WellFormedUID(u"1." + std::u16string(62, u'1')));
}

TEST_F(DefaultTables, EveryUIDIsWellFormedAndUnique) {
  std::set<std::u16string> seen;
  for (pDICOMUID r = VDicomUID::GetFirst(); r; r = r->pNext) {
    const std::u16string uid = r->pszUID;
    // Narrowed for the failure messages; digits and dots survive the conversion unchanged.
    const std::string narrow(uid.begin(), uid.end());
    EXPECT_TRUE(WellFormedUID(uid)) << narrow;
    EXPECT_TRUE(seen.insert(uid).second) << narrow << " twice";
    EXPECT_LE(r->nType, static_cast<V_UINT32>(DICOM_UID_TYPE_APPLICATION)) << narrow;
    ASSERT_NE(r->pszName, nullptr);
    const std::u16string name = r->pszName;
    EXPECT_FALSE(name.empty()) << narrow;
    // The search text begins with a space, so a name ending in Class(Retired) passes here, as the
    // quirks test below needs.
    EXPECT_EQ(name.find(u" (Retired)"), std::u16string::npos) << narrow;
    EXPECT_EQ(name.find(u'\u2013'), std::u16string::npos) << narrow << ": en dash";
    EXPECT_EQ(name.find(u": Default Transfer Syntax"), std::u16string::npos) << narrow;
  }
}

// Quirks the default table keeps on purpose: callers and the default association rely
// on them, so nobody should tidy them away.
TEST_F(DefaultTables, UIDQuirksStayAsTheyAre) {
  struct Case {
    const char16_t* pszUID;
    const char16_t* pszName;  // null: not checked
    V_UINT32 nType;
    const char* pszWhy;
  };
  const Case cases[] = {
      {u"1.2.840.113619.4.4", u"GE Private Dicom Display Imagermation Info Object", 0,
       "the private name is kept letter for letter"},
      {u"1.2.840.10008.1.20.2", u"Storage Commitment Pull Model Class(Retired)", 3,
       "no space before (Retired), and no \"SOP\""},
      {u"1.2.840.10008.1.2", u"Implicit VR - Little Endian", 1, "the long-standing spelling"},
      {u"1.2.840.10008.1.2.1.99", nullptr, 1, "deflate counts as native pixel data"},
      {u"1.2.840.10008.5.1.4.1.1.9.1.1", nullptr, 0, "ECG waveform class kept out of the association"},
      {u"1.2.840.10008.5.1.4.1.1.9.1.2", nullptr, 0, "ECG waveform class kept out of the association"},
      {u"1.2.840.10008.5.1.4.1.1.9.1", u"Waveform Storage - Trial(Retired)", 0,
       "the one name from the current edition"},
      {u"1.2.840.10008.1.2.4.100", nullptr, 2, "MPEG2 Main Profile is present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszWhy);
    pDICOMUID r = VDicomUID::Find(c.pszUID);
    ASSERT_NE(r, nullptr);
    if (c.pszName) {
      EXPECT_EQ(std::u16string(r->pszName), c.pszName);
    }
    EXPECT_EQ(r->nType, c.nType);
  }
  EXPECT_EQ(VDicomUID::Find(u"1.2.840.10008.1.2.4.101"), nullptr) << "MPEG2 High Level is absent";
}

}  // namespace
}  // namespace dicttest
