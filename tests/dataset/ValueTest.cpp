// Values kept in files: the segment store against a byte-vector model, padding, reads,
// byte order, injected write failures, the 32-bit cap of the value file, threads, and
// when the value file is created.
#include "DSTest.hpp"

#include <algorithm>
#include <csignal>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>

using namespace dstest;

namespace {

// The value as the rules make it: bytes, with a pad byte appended whenever an insert,
// delete or overwrite (but not InsertBinaryValue) leaves the length odd.
struct ValueModel {
  std::vector<uint8_t> v;
  // The tests pass 0x00 for OB and 0x20 for LO, so the same edits check both kinds of padding.
  uint8_t nPad;

  void PadIfOdd() {
    if (v.size() % 2) v.push_back(nPad);
  }
  // Offsets past the end are clamped to the end, so the bytes are appended with no gap. 0xFFFFFFFF
  // therefore means append.
  void Insert(V_UINT32 nOffset, const std::vector<uint8_t>& data, bool bPad) {
    const size_t at = std::min<size_t>(nOffset, v.size());
    v.insert(v.begin() + long(at), data.begin(), data.end());
    if (bPad) PadIfOdd();
  }
  // An offset at or past the end returns before the padding step, so a value left odd by
  // InsertBinaryValue stays odd. The count is clipped to what is left: deleting 64 bytes at offset
  // 8 of a 10-byte value removes 2.
  void Delete(V_UINT32 nOffset, V_UINT32 nCount) {
    if (nOffset >= v.size()) return;
    const size_t n = std::min<size_t>(nCount, v.size() - nOffset);
    if (!n) return;
    v.erase(v.begin() + long(nOffset), v.begin() + long(nOffset + n));
    PadIfOdd();
  }
  // Empty data cuts the value off at nOffset, and an offset at or past the end becomes an append.
  // Otherwise bytes are replaced where they overlap and the rest is appended. Five bytes at offset
  // 8 of a 10-byte value replace 2 and append 3, giving 13, padded to 14.
  void Set(V_UINT32 nOffset, const std::vector<uint8_t>& data) {
    if (data.empty()) return Delete(nOffset, 0xFFFFFFFF);
    if (nOffset >= v.size()) return Insert(0xFFFFFFFF, data, true);
    const size_t covered = std::min(data.size(), v.size() - nOffset);
    std::copy(data.begin(), data.begin() + long(covered), v.begin() + long(nOffset));
    // Only an overwrite that grows the value pads it. One that stays inside keeps the length as it
    // was, even when that is odd.
    if (covered < data.size()) {
      v.insert(v.end(), data.begin() + long(covered), data.end());
      PadIfOdd();
    }
  }
  void Replace(const std::vector<uint8_t>& data) {
    v = data;
    PadIfOdd();
  }
};

// Half the draws land on an edge or beyond: the start, the exact end, up to 50 bytes past it, and
// the largest 32-bit value. The test for zero size in the default case prevents a modulo by zero.
V_UINT32 PickOffset(std::mt19937& rng, size_t nSize) {
  switch (rng() % 6) {
    case 0: return 0;
    case 1: return V_UINT32(nSize);
    case 2: return V_UINT32(nSize + 1 + rng() % 50);
    case 3: return 0xFFFFFFFF;
    default: return nSize ? V_UINT32(rng() % nSize) : 0;
  }
}

// Nine draws in twelve give 1 to 64 bytes, two give 500 to 3499 and one gives 70000 to 99999. The
// count is never zero, so the edits in the model run always carry data.
size_t PickCount(std::mt19937& rng) {
  switch (rng() % 12) {
    case 0: return 70000 + rng() % 30000;  // beyond the append buffer and the in-place limit
    case 1:
    case 2: return 500 + rng() % 3000;
    default: return 1 + rng() % 64;
  }
}

// Random edits of one value, checked after every step against the model and against
// the store's own invariants; the source file must never change.
void RunValueModel(VDicomDS& ds, pDICOMELEMENT p, ValueModel model, std::mt19937& rng, int nSteps,
                   const std::string& sourcePath) {
  const std::vector<uint8_t> source = sourcePath.empty() ? std::vector<uint8_t>{} : ReadFile(sourcePath);
  // Operation, offset and data are drawn before the switch, so the sequence follows from the seed
  // alone and a failing step can be repeated. A failed ASSERT here leaves only this function; the
  // calling test goes on with its next combination.
  for (int step = 0; step < nSteps; ++step) {
    const int op = int(rng() % 11);
    const V_UINT32 nOffset = PickOffset(rng, model.v.size());
    std::vector<uint8_t> data = Pattern(PickCount(rng), uint32_t(step));
    bool bPadded = true;
    std::string what;
    // Operations 0 to 3 are the inserts. Above the limit, deletes through operation 5, overwrites
    // and replacements still run. The continue also skips the checks below, which is harmless
    // because nothing was changed.
    if (model.v.size() > 400000 && op < 5) continue;  // keep the value small enough to check often
    switch (op) {
      case 0:
      case 1:
        what = "InsertFileBinaryValue";
        ASSERT_TRUE(ds.InsertFileBinaryValue(p, data.data(), nOffset, V_UINT32(data.size())));
        model.Insert(nOffset, data, true);
        break;
      case 2:
        // A null data pointer asks for that many zero bytes, so the model inserts zeros, not the
        // pattern.
        what = "InsertFileBinaryValue without data";
        ASSERT_TRUE(ds.InsertFileBinaryValue(p, nullptr, nOffset, V_UINT32(data.size())));
        model.Insert(nOffset, std::vector<uint8_t>(data.size(), 0), true);
        break;
      case 3:
        what = "InsertBinaryValue";
        // This call is the one edit that may leave an odd length, so the evenness check is turned
        // off for the step.
        bPadded = false;
        ASSERT_TRUE(ds.InsertBinaryValue(p, data.data(), nOffset, V_UINT32(data.size())));
        model.Insert(nOffset, data, false);
        break;
      case 4:
      case 5:
        what = "DeleteFileBinaryValue";
        // Worked out before the model changes: a delete starting at or past the end succeeds but
        // does nothing, so an odd length from an earlier step may remain.
        bPadded = nOffset < model.v.size();
        ASSERT_TRUE(ds.DeleteFileBinaryValue(p, nOffset, V_UINT32(data.size())));
        model.Delete(nOffset, V_UINT32(data.size()));
        break;
      case 6:
      case 7:
      case 8:
        what = "SetFileBinaryValue";
        ASSERT_TRUE(ds.SetFileBinaryValue(p, data.data(), nOffset, V_UINT32(data.size())));
        // True only when the overwrite runs past the old end, the case in which the model pads. It
        // must be read before model.Set changes the size.
        bPadded = nOffset + data.size() > model.v.size();
        model.Set(nOffset, data);
        break;
      case 9:
        what = "SetBinaryValue";
        // Three out of four draws are dropped, because a replacement throws away the whole content
        // that the earlier edits built up.
        if (rng() % 4) continue;
        ASSERT_TRUE(ds.SetBinaryValue(p, data.data(), V_UINT32(data.size())));
        model.Replace(data);
        break;
      default: {
        what = "read";
        bPadded = false;
        // Reading from an empty value must fail. Leaving here also keeps the modulo below from
        // dividing by zero.
        if (model.v.empty()) {
          V_UINT8 b;
          EXPECT_FALSE(ds.GetBinaryValue(p, &b, 0, 1));
          break;
        }
        const V_UINT32 off = V_UINT32(rng() % model.v.size());
        std::vector<uint8_t> buf(data.size());
        ASSERT_TRUE(ds.GetBinaryValue(p, buf.data(), off, V_UINT32(buf.size())));
        // The request may reach past the end of the value. The call still succeeds, and only the
        // bytes that exist are compared; the rest of the buffer is not looked at.
        const size_t n = std::min(buf.size(), model.v.size() - off);
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + long(n), model.v.begin() + off)) << step;
        break;
      }
    }
    SCOPED_TRACE(what + " at step " + std::to_string(step));
    ASSERT_EQ(p->nLength, model.v.size());
    // The element's length is stored apart from its segment lengths, so each edit has to keep the
    // two in step.
    ASSERT_EQ(SegmentSum(p), p->nLength);
    // Operation 9 is left out here; its padding is already covered by comparing the length with
    // the padded model.
    if (bPadded && op != 9) {
      EXPECT_EQ(p->nLength % 2, 0u) << "offset " << nOffset << " count " << data.size();
    }
    ASSERT_EQ(ValueOf(ds, p), model.v);
  }
  if (!sourcePath.empty()) {
    EXPECT_EQ(ReadFile(sourcePath), source);
  }
}

}  // namespace

TEST(ValueStore, RandomEditsMatchTheModel) {
  TempFolder folder;
  const std::vector<uint8_t> file = Pattern(300000, 77);
  const std::string path = folder.Write("source.bin", file);
  for (V_UINT16 nVR : {VR("OB"), VR("LO")}) {
    for (bool bFromSource : {false, true}) {
      SCOPED_TRACE(std::string(bFromSource ? "source segments, " : "value file, ") + (nVR == VR("OB") ? "OB" : "LO"));
      DS ds = NewDS(folder.WidePath().c_str());
      pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00091010, nVR, FALSE, 0);
      ASSERT_NE(p, nullptr);
      ValueModel model{{}, uint8_t(nVR == VR("OB") ? 0x00 : 0x20)};
      if (bFromSource) {
        // Three segments of a source file, in a different order from the file's.
        ASSERT_TRUE(OpenSource(*ds, path));
        // The second run, 5000 to 5499, lies inside the third, 2000 to 72000, so some source bytes
        // appear twice in the value. An edit of one copy must not show in the other. The total of
        // 71501 is odd, and attaching does not pad it.
        for (auto [pos, len] : {std::pair{0u, 1000u}, std::pair{5000u, 500u}, std::pair{2000u, 70001u}}) {
          ASSERT_TRUE(ds->AttachSegment(p, ds->GetOwnFile(), pos, len));
          model.v.insert(model.v.end(), file.begin() + pos, file.begin() + pos + len);
        }
        ASSERT_EQ(p->nSegmentCount, 3u);
      }
      // Each of the four combinations gets its own fixed seed, so they run different edits but
      // repeat exactly from run to run.
      std::mt19937 rng(nVR * 2 + bFromSource);
      RunValueModel(*ds, p, model, rng, 400, bFromSource ? path : "");
    }
  }
}

TEST(ValueStore, InsertingIntoALoadedValueSplitsItsSegment) {
  TempFolder folder;
  const std::vector<uint8_t> file = Pattern(64, 5);
  const std::string path = folder.Write("source.bin", file);
  DS ds = NewDS();
  ASSERT_TRUE(OpenSource(*ds, path));
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00091010, VR("OB"), FALSE, 0);
  ASSERT_TRUE(ds->AttachSegment(p, ds->GetOwnFile(), 8, 40));
  ASSERT_EQ(p->nSegmentCount, 1u);
  // The 40 source bytes starting at file position 8 are cut at value offset 10. The result is 10
  // bytes from position 8, the 3 new bytes in the value file, and 30 bytes from position 18. The
  // length stays at the odd 43 because this call does not pad.
  ASSERT_TRUE(ds->InsertBinaryValue(p, "xyz", 10, 3));
  EXPECT_EQ(p->nSegmentCount, 3u);
  EXPECT_EQ(p->nLength, 43u);
  EXPECT_EQ(p->pSegmentFiles[1], ds->GetValueFile());
  // Removing the middle segment leaves 40 bytes, so no pad is needed. The two source pieces touch
  // again in the file, yet they stay separate segments.
  ASSERT_TRUE(ds->DeleteFileBinaryValue(p, 10, 3));
  EXPECT_EQ(p->nSegmentCount, 2u);
  EXPECT_EQ(p->pSegmentFiles[0], ds->GetOwnFile());
  EXPECT_EQ(p->pSegmentFiles[1], ds->GetOwnFile());
  EXPECT_EQ(ValueOf(*ds, p), std::vector<uint8_t>(file.begin() + 8, file.begin() + 48));
  EXPECT_EQ(ReadFile(path), file);
}

TEST(ValueStore, Padding) {
  const struct {
    const char* pszName;
    V_UINT16 nVR;
    std::string data;
    int nCall;  // 0 SetBinaryValue, 1 InsertBinaryValue, 2 InsertFileBinaryValue
    // Expected values that end in a zero pad are built with an explicit length, since a
    // std::string made from a plain literal would stop at the zero byte.
    std::string expected;
  } cases[] = {
      {"CS", VR("CS"), "ABC", 0, "ABC "},
      {"UI", VR("UI"), "1.2.3", 0, std::string("1.2.3\0", 6)},
      {"OB", VR("OB"), "\x01\x02\x03", 0, std::string("\x01\x02\x03\0", 4)},
      {"InsertBinaryValue", VR("OB"), "\x01\x02\x03", 1, "\x01\x02\x03"},
      {"InsertFileBinaryValue", VR("OB"), "\x01\x02\x03", 2, std::string("\x01\x02\x03\0", 4)},
      {"LO even", VR("LO"), "ABCD", 0, "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    DS ds = NewDS();
    pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00091010, c.nVR, FALSE, 0);
    const V_UINT32 n = V_UINT32(c.data.size());
    const BOOL ok = c.nCall == 0 ? ds->SetBinaryValue(p, c.data.data(), n)
                    : c.nCall == 1 ? ds->InsertBinaryValue(p, c.data.data(), 0, n)
                                   : ds->InsertFileBinaryValue(p, c.data.data(), 0, n);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ValueOf(*ds, p), Bytes(c.expected));
    EXPECT_EQ(SegmentSum(p), p->nLength);
    // The first change removed the new element's empty segment; the pad is a segment of its own.
    EXPECT_EQ(p->nSegmentCount, c.expected.size() == c.data.size() ? 1u : 2u);
  }
}

TEST(ValueStore, Reading) {
  DS ds = NewDS();
  pDICOMELEMENT empty = ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00100020, VR("LO"), FALSE, 0);
  pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00081115, VR("SQ"), FALSE, 0);
  ASSERT_TRUE(ds->SetBinaryValue(p, "ABCDEF", 6));
  char buf[16] = {};
  EXPECT_FALSE(ds->GetBinaryValue(empty, buf, 1));
  // A count of zero is refused on an empty value too, so a caller cannot use it as a cheap test
  // for success.
  EXPECT_FALSE(ds->GetBinaryValue(empty, buf, 0, 0));
  EXPECT_FALSE(ds->GetBinaryValue(sq, buf, 1));
  EXPECT_FALSE(ds->GetBinaryValue(nullptr, buf, 1));
  // Only 2 of the 10 bytes asked for exist past offset 4. The read succeeds with those and gives
  // no sign of the shortfall, so callers have to compare with nLength themselves.
  EXPECT_TRUE(ds->GetBinaryValue(p, buf, 4, 10));
  EXPECT_EQ(std::string(buf, 2), "EF");
  // The count is larger than both the value and the 16-byte buffer. Copying has to stop after the
  // value's 6 bytes, or it would run past buf.
  EXPECT_TRUE(ds->GetBinaryValue(p, buf, 100));
  EXPECT_EQ(std::string(buf, 6), "ABCDEF");
  // 0xFFFFFFFF is refused outright, not clipped to the value's length as 100 was.
  EXPECT_FALSE(ds->GetBinaryValue(p, buf, 0xFFFFFFFF));
  EXPECT_FALSE(ds->GetBinaryValue(p, nullptr, 2));
  // An offset equal to the length is already outside the value, so this read fails while the one
  // at offset 4 succeeds.
  EXPECT_FALSE(ds->GetBinaryValue(p, buf, 6, 1));
  // Undefined lengths take no value operations.
  EXPECT_FALSE(ds->SetBinaryValue(sq, "AB", 2));
  EXPECT_FALSE(ds->InsertFileBinaryValue(sq, "AB", 0, 2));
  EXPECT_FALSE(ds->DeleteFileBinaryValue(sq, 0, 2));
  EXPECT_FALSE(ds->SetFileBinaryValue(sq, "AB", 0, 2));
  EXPECT_FALSE(ds->InsertFileBinaryValue(p, "AB", 0, 0));
  EXPECT_FALSE(ds->InsertFileBinaryValue(p, "AB", 0, 0xFFFFFFFF));
  // Null data is accepted by an insert, where it means zeros, but an overwrite refuses it.
  EXPECT_FALSE(ds->SetFileBinaryValue(p, nullptr, 0, 2));
  // A delete past the end counts as success and changes nothing, unlike a read there, which fails.
  EXPECT_TRUE(ds->DeleteFileBinaryValue(p, 10, 2));
  EXPECT_EQ(p->nLength, 6u);
}

TEST(ValueStore, SegmentIndexOfAnOffset) {
  DS ds = NewDS();
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00091010, VR("OB"), FALSE, 0);
  // The offset is passed both ways: it goes in as a position in the value and comes back as a
  // position inside the segment found. For an empty value both results are 0.
  V_UINT32 off = 5;
  EXPECT_EQ(ds->GetFileBinaryIndex(p, &off), 0u);
  EXPECT_EQ(off, 0u);
  // Twenty segments of 10 bytes: enough for the offset search to use the starts.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ds->InsertBinaryValue(p, Pattern(10, i).data(), 0, 10));
  // Every insert at offset 0 adds its own segment; neighbours are not merged. The even length of
  // each piece means no pad segments disturb the count.
  ASSERT_EQ(p->nSegmentCount, 20u);
  for (V_UINT32 x : {0u, 9u, 10u, 105u, 199u, 200u, 5000u}) {
    off = x;
    const V_UINT32 i = ds->GetFileBinaryIndex(p, &off);
    // Offsets at or past the end resolve to the last byte: 5000 becomes 199, which is segment 19,
    // position 9. Inside the value, 105 gives segment 10, position 5.
    const V_UINT32 clamped = std::min(x, 199u);
    EXPECT_EQ(i, clamped / 10) << x;
    EXPECT_EQ(off, clamped % 10) << x;
  }
}

// ---------------------------------------------------------------- byte order

namespace {

// A page of its own holding the bytes, then made read-only.
class ReadOnlyBytes {
public:
  explicit ReadOnlyBytes(const std::vector<uint8_t>& v) {
    // The size is rounded up to whole 4096-byte pages because protection works by page: 2 bytes
    // take 4096 and 200002 bytes take 200704. The vector must not be empty, as mmap refuses a
    // length of zero.
    m_nSize = (v.size() + 4095) / 4096 * 4096;
    m_p = static_cast<uint8_t*>(mmap(nullptr, m_nSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::copy(v.begin(), v.end(), m_p);
    // Has to come after the copy. From here on a write through the pointer faults, so code that
    // swapped bytes in the caller's buffer would stop the test at that very write, even if it
    // swapped them back later.
    mprotect(m_p, m_nSize, PROT_READ);
    m_copy = v;
  }
  ~ReadOnlyBytes() { munmap(m_p, m_nSize); }
  // A copy would hold the same mapping, and the second destructor would unmap it again.
  ReadOnlyBytes(const ReadOnlyBytes&) = delete;
  ReadOnlyBytes& operator=(const ReadOnlyBytes&) = delete;
  const uint8_t* Data() const { return m_p; }
  V_UINT32 Size() const { return V_UINT32(m_copy.size()); }
  bool Unchanged() const { return std::equal(m_copy.begin(), m_copy.end(), m_p); }

private:
  uint8_t* m_p;
  size_t m_nSize;
  std::vector<uint8_t> m_copy;
};

}  // namespace

TEST(ByteOrder, BigEndianDataSetStoresItsOwnOrder) {
  const struct {
    const char* pszName;
    V_UINT32 nTag;
    V_UINT16 nVR;
    // le is what the caller passes in and gets back; stored is what lies in the file. Swapping
    // follows the unit of the VR: AT is two 16-bit halves, each swapped by itself, while UL turns
    // all four bytes round and FD all eight. Group 0002 keeps little-endian order even in a
    // big-endian data set.
    std::vector<uint8_t> le, stored;
  } cases[] = {
      {"OW 0x1234", 0x7FE00010, VR("OW"), {0x34, 0x12}, {0x12, 0x34}},
      {"AT (0028,0010)", 0x00209165, VR("AT"), {0x28, 0x00, 0x10, 0x00}, {0x00, 0x28, 0x00, 0x10}},
      {"FD", 0x00189087, VR("FD"), {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"UL", 0x00280000 | 0x0103, VR("UL"), {1, 2, 3, 4}, {4, 3, 2, 1}},
      {"group 0002", 0x00020001, VR("US"), {0x34, 0x12}, {0x34, 0x12}},
      {"OB", 0x00091010, VR("OB"), {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Each write path gets a fresh data set, so a wrong order in one call cannot be hidden by
    // bytes that another call left behind.
    for (int nCall = 0; nCall < 4; ++nCall) {
      DS ds = NewDS();
      ds->SetFlagsWord(DS_METAHEADER_PRESENT | DS_BIG_ENDIAN | DS_EXPLICIT_VR);
      pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, c.nTag, c.nVR, FALSE, 0);
      ASSERT_NE(p, nullptr);
      ReadOnlyBytes data(c.le);
      BOOL ok = FALSE;
      switch (nCall) {
        case 0: ok = ds->SetBinaryValue(p, data.Data(), data.Size()); break;
        case 1: ok = ds->InsertBinaryValue(p, data.Data(), 0, data.Size()); break;
        case 2: ok = ds->InsertFileBinaryValue(p, data.Data(), 0, data.Size()); break;
        default:
          // An overwrite in place of bytes already in the value file.
          ok = ds->SetBinaryValue(p, std::vector<uint8_t>(c.le.size(), 0xEE).data(), data.Size()) &&
               ds->SetFileBinaryValue(p, data.Data(), 0, data.Size());
      }
      ASSERT_TRUE(ok) << nCall;
      EXPECT_TRUE(data.Unchanged());
      // The stored bytes are checked as well as the value read back. If neither writing nor
      // reading swapped, the read-back alone would still match.
      EXPECT_EQ(StoredOf(*ds, p), c.stored) << nCall;
      EXPECT_EQ(ValueOf(*ds, p), c.le) << nCall;
    }
  }
}

TEST(ByteOrder, LargeValuesFromReadOnlyMemory) {
  // Larger than the append buffer and the in-place limit: every write path converts
  // through scratch memory of the data set.
  std::vector<uint8_t> le = Pattern(200002, 9);
  ReadOnlyBytes data(le);
  std::vector<uint8_t> stored = le;
  // The expected bytes come from the store's own converter, applied to a private copy because it
  // works in place. The small cases in the test before this one pin down the byte order with
  // literal values.
  VDicomDS::ConvertFileBinaryValue(stored.data(), V_UINT32(stored.size()), VR("OW"), FALSE);
  // Guards against a converter that does nothing, in which case the comparison of stored bytes
  // would prove nothing.
  ASSERT_NE(stored, le);
  DS ds = NewDS();
  ds->SetFlagsWord(DS_METAHEADER_PRESENT | DS_BIG_ENDIAN | DS_EXPLICIT_VR);
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x7FE00010, VR("OW"), FALSE, 0);
  ASSERT_TRUE(ds->SetBinaryValue(p, data.Data(), data.Size()));
  EXPECT_EQ(StoredOf(*ds, p), stored);
  EXPECT_EQ(ValueOf(*ds, p), le);
  // Overwrite the middle (copied and swapped in), then a small part in place.
  ASSERT_TRUE(ds->SetFileBinaryValue(p, data.Data(), 1000, 100000));
  std::vector<uint8_t> model = le;
  std::copy(le.begin(), le.begin() + 100000, model.begin() + 1000);
  EXPECT_EQ(ValueOf(*ds, p), model);
  // Bytes 150000 to 153999 lie outside the earlier overwrite of 1000 to 100999. Both offsets are
  // even, so no 16-bit word is split between old and new data.
  ASSERT_TRUE(ds->SetFileBinaryValue(p, data.Data(), 150000, 4000));
  std::copy(le.begin(), le.begin() + 4000, model.begin() + 150000);
  EXPECT_EQ(ValueOf(*ds, p), model);
  EXPECT_TRUE(data.Unchanged());
}

// ---------------------------------------------------------------- failures

namespace {

// A file-size limit for the process, with SIGXFSZ ignored, restored on destruction.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t nBytes) {
    getrlimit(RLIMIT_FSIZE, &m_old);
    // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
    // the write fails with an error that the store can report.
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = m_old;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without special rights.
    r.rlim_cur = nBytes;
    m_bSet = setrlimit(RLIMIT_FSIZE, &r) == 0;
  }
  ~FileSizeLimit() {
    // The limit is lifted before the old handler returns, so there is no moment when a write over
    // the limit could end the process.
    setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_oldHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Tests assert this first: without a working limit the writes would simply succeed and the
  // failures they expect would not happen.
  bool Set() const { return m_bSet; }

private:
  rlimit m_old{};
  void (*m_oldHandler)(int);
  bool m_bSet = false;
};

// The sum is made in 64 bits so that offset plus length cannot wrap. Segments are not checked for
// which file they belong to, so the result is meaningful only for elements held entirely in the
// value file.
V_UINT64 ValueFileEnd(pDICOMELEMENT p) {
  V_UINT64 end = 0;
  for (V_UINT32 i = 0; i < p->nSegmentCount; ++i)
    end = std::max<V_UINT64>(end, V_UINT64(p->pSegmentOffsets[i]) + p->pSegmentLengths[i]);
  return end;
}

}  // namespace

TEST(WriteFailures, InjectedFileSizeLimitLeavesElementsAsTheyWere) {
  TempFolder folder;
  const std::string path = folder.Write("source.bin", Pattern(200000, 3));
  DS ds = NewDS(folder.WidePath().c_str());
  ASSERT_TRUE(OpenSource(*ds, path));
  // A: large, written straight to the file. B: small, flushed by the filler after it.
  // C: bytes of the source file.
  pDICOMELEMENT a = ds->InsertElement(nullptr, FALSE, 0x00091001, VR("OB"), FALSE, 0);
  pDICOMELEMENT b = ds->InsertElement(nullptr, FALSE, 0x00091002, VR("OB"), FALSE, 0);
  pDICOMELEMENT filler = ds->InsertElement(nullptr, FALSE, 0x00091003, VR("OB"), FALSE, 0);
  pDICOMELEMENT c = ds->InsertElement(nullptr, FALSE, 0x00091004, VR("OB"), FALSE, 0);
  ASSERT_TRUE(ds->SetBinaryValue(a, Pattern(100000, 1).data(), 100000));
  ASSERT_TRUE(ds->SetBinaryValue(b, Pattern(20000, 2).data(), 20000));
  ASSERT_TRUE(ds->SetBinaryValue(filler, Pattern(70000, 4).data(), 70000));
  ASSERT_TRUE(ds->AttachSegment(c, ds->GetOwnFile(), 1000, 150000));
  // The filler is written last, so its end marks the end of the value file, and the limits below
  // are set from there.
  const V_UINT64 nEnd = ValueFileEnd(filler);
  const std::vector<uint8_t> big = Pattern(100000, 8);
  // Reads the three elements afresh on each call, contents included, so comparing with the first
  // result shows changed bytes as well as changed segment lists.
  auto states = [&] { return std::vector<ValueState>{StateOf(*ds, a), StateOf(*ds, b), StateOf(*ds, c)}; };
  const auto before = states();

  {
    // Leaves room for 1000 more bytes, so a write of 90000 or 100000 bytes fails part of the way
    // through, not at its first byte.
    FileSizeLimit limit(nEnd + 1000);
    ASSERT_TRUE(limit.Set());
    // In the middle of an insert: the new bytes run into the limit.
    EXPECT_FALSE(ds->InsertFileBinaryValue(a, big.data(), 50000, 100000));
    // An overwrite of source-file bytes: its copies run into the limit.
    EXPECT_FALSE(ds->SetFileBinaryValue(c, big.data(), 10, 90000));
    EXPECT_FALSE(ds->SetBinaryValue(c, big.data(), 90000));
    EXPECT_EQ(states(), before);
  }
  {
    // In the middle of an overwrite in place: the limit falls inside B's bytes.
    const V_UINT64 nB = b->pSegmentOffsets[0];
    // The first 5000 of B's 20000 bytes are still writable, so an overwrite could get partly done
    // before it fails. The states must match afterwards all the same, so no half-written mix may
    // remain.
    FileSizeLimit limit(nB + 5000);
    ASSERT_TRUE(limit.Set());
    EXPECT_FALSE(ds->SetFileBinaryValue(b, big.data(), 0, 20000));
    // Covers 1000 to 30999 of a 20000-byte value: 19000 bytes replace old ones and 11000 would be
    // appended. A failure must undo or avoid both parts.
    EXPECT_FALSE(ds->SetFileBinaryValue(b, big.data(), 1000, 30000));
    EXPECT_EQ(states(), before);
  }
  {
    // Small values are held in memory until the buffer is full; the write that cannot
    // flush it fails, and every value written before it still reads back.
    FileSizeLimit limit(nEnd);
    ASSERT_TRUE(limit.Set());
    std::vector<pDICOMELEMENT> small;
    int nFailed = -1;
    // At most 200000 bytes are offered, and the loop stops at the first refusal, so nFailed also
    // counts the values that were accepted.
    for (int i = 0; i < 200 && nFailed < 0; ++i) {
      pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00111000u + V_UINT32(i), VR("OB"), FALSE, 0);
      if (!ds->SetBinaryValue(p, Pattern(1000, 100 + i).data(), 1000)) {
        nFailed = i;
        EXPECT_EQ(p->nLength, 0u);
      }
      small.push_back(p);
    }
    // Rules out two results at once: 0 would mean that even the first small value was not held in
    // memory, and -1 that no write failed.
    ASSERT_GT(nFailed, 0);
    for (int i = 0; i < nFailed; ++i) EXPECT_EQ(ValueOf(*ds, small[size_t(i)]), Pattern(1000, 100 + i)) << i;
    EXPECT_EQ(states(), before);
  }
  // Once the file may grow again, everything works and nothing was lost.
  EXPECT_TRUE(ds->InsertFileBinaryValue(a, big.data(), 50000, 100000));
  EXPECT_EQ(StateOf(*ds, b), before[1]);
  // Expected bytes are built from the snapshot taken before the failures, which shows that the
  // failed attempts left no trace in A.
  std::vector<uint8_t> expect = before[0].bytes;
  expect.insert(expect.begin() + 50000, big.begin(), big.end());
  EXPECT_EQ(ValueOf(*ds, a), expect);
}

TEST(WriteFailures, CopyKeepsTheTargetsValue) {
  TempFolder folder;
  DS src = NewDS();
  DS dst = NewDS(folder.WidePath().c_str());
  pDICOMELEMENT s = src->InsertElement(src->InsertElement(src->InsertElement(nullptr, FALSE, 0x00081115, VR("SQ"), FALSE, 0),
                                                          TRUE, kItem, 0, TRUE, kAppend),
                                       TRUE, 0x00091010, VR("OB"), FALSE, 0);
  ASSERT_TRUE(src->SetBinaryValue(s, Pattern(300000, 6).data(), 300000));
  pDICOMELEMENT item = dst->InsertElement(dst->InsertElement(nullptr, FALSE, 0x00081115, VR("SQ"), FALSE, 0), TRUE,
                                          kItem, 0, TRUE, kAppend);
  pDICOMELEMENT t = dst->InsertElement(item, TRUE, 0x00091010, VR("OB"), FALSE, 0);
  ASSERT_TRUE(dst->SetBinaryValue(t, Pattern(70000, 7).data(), 70000));
  const ValueState before = StateOf(*dst, t);
  {
    // The copy needs 300000 bytes but only 100000 fit, so it fails after the target element has
    // been found. The source's data was written before the limit, so only the target's file is
    // affected.
    FileSizeLimit limit(ValueFileEnd(t) + 100000);
    ASSERT_TRUE(limit.Set());
    EXPECT_EQ(dst->CopyDS(item, src.get(), s->pParent), DICOM_ERROR_WRITE);
  }
  EXPECT_EQ(StateOf(*dst, t), before);
  EXPECT_EQ(dst->CopyDS(item, src.get(), s->pParent), DICOM_SUCCESS);
  // Read through the same pointer t as before, so the copy must put the new value into the
  // existing element and not swap in another one.
  EXPECT_EQ(ValueOf(*dst, t), Pattern(300000, 6));
}

TEST(WriteFailures, ValueFileStopsBelowFourGigabytes) {
  TempFolder folder;
  DS ds = NewDS(folder.WidePath().c_str());
  pDICOMELEMENT a = ds->InsertElement(nullptr, FALSE, 0x00091001, VR("OB"), FALSE, 0);
  pDICOMELEMENT r = ds->InsertElement(nullptr, FALSE, 0x00091002, VR("OB"), FALSE, 0);
  pDICOMELEMENT b = ds->InsertElement(nullptr, FALSE, 0x00091003, VR("OB"), FALSE, 0);
  ASSERT_TRUE(ds->SetBinaryValue(a, "EARLIER!", 8));
  ASSERT_TRUE(ds->SetBinaryValue(b, Pattern(1000, 2).data(), 1000));
  // A reservation leaves a hole in the file: instant, and it reads as zeros.
  ASSERT_TRUE(ds->InsertFileBinaryValue(r, nullptr, 0, 0xFFFF0000));
  // The reserved length is just below 32 bits. Together with the 1008 bytes already written it
  // brings the file to 0xFFFF03F0, leaving under 64 KiB, so the 0x20000 bytes asked for below
  // cannot fit.
  ASSERT_EQ(r->nLength, 0xFFFF0000u);
  std::vector<uint8_t> tail(16, 0xAA);
  ASSERT_TRUE(ds->GetBinaryValue(r, tail.data(), 0xFFFF0000 - 16, 16));
  EXPECT_EQ(tail, std::vector<uint8_t>(16, 0));
  const ValueState sa = StateOf(*ds, a), sb = StateOf(*ds, b);
  // 0x20000 more bytes would take positions past 32 bits.
  EXPECT_FALSE(ds->InsertFileBinaryValue(b, Pattern(0x20000, 3).data(), 0, 0x20000));
  EXPECT_FALSE(ds->SetBinaryValue(a, Pattern(0x20000, 3).data(), 0x20000));
  // A reservation carries no data but still uses up file positions, so it is refused like a real
  // write.
  EXPECT_FALSE(ds->InsertFileBinaryValue(r, nullptr, 0, 0x20000));
  EXPECT_EQ(StateOf(*ds, a), sa);
  EXPECT_EQ(StateOf(*ds, b), sb);
  EXPECT_EQ(r->nLength, 0xFFFF0000u);
  // Segment ends stay at or below 0xFFFFFFFE, so no position in the file reaches 0xFFFFFFFF.
  for (V_UINT32 i = 0; i < r->nSegmentCount; ++i)
    EXPECT_LE(V_UINT64(r->pSegmentOffsets[i]) + r->pSegmentLengths[i], 0xFFFFFFFEull);
  // The element's own length is capped too.
  EXPECT_FALSE(ds->InsertBinaryValue(r, nullptr, 0, 0x0FFFFFFF));
  // A reset gives the space back.
  ds->ResetDS();
  pDICOMELEMENT c = ds->InsertElement(nullptr, FALSE, 0x00091001, VR("OB"), FALSE, 0);
  ASSERT_TRUE(ds->SetBinaryValue(c, Pattern(0x20000, 3).data(), 0x20000));
  // Offset 0 shows that writing starts over from the beginning of the file. The same 0x20000 bytes
  // were refused before the reset.
  EXPECT_EQ(c->pSegmentOffsets[0], 0u);
}

TEST(ValueStore, AttachingSegments) {
  TempFolder folder;
  const std::string path = folder.Write("s.bin", Pattern(32, 1));
  DS ds = NewDS();
  ASSERT_TRUE(OpenSource(*ds, path));
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00091010, VR("OB"), FALSE, 0);
  pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00081115, VR("SQ"), FALSE, 0);
  EXPECT_FALSE(ds->AttachSegment(p, ds->GetOwnFile(), 0xFFFFFFFFull, 1));
  EXPECT_FALSE(ds->AttachSegment(p, ds->GetOwnFile(), 0x100000000ull, 1));
  // The start fits in 32 bits but the end does not: 0xFFFFFF00 plus 0x200 is 0x100000100. Checking
  // the start alone would let this through.
  EXPECT_FALSE(ds->AttachSegment(p, ds->GetOwnFile(), 0xFFFFFF00ull, 0x200));
  EXPECT_FALSE(ds->AttachSegment(p, nullptr, 0, 4));
  EXPECT_FALSE(ds->AttachSegment(sq, ds->GetOwnFile(), 0, 4));
  // A new element already owns one segment of length zero, so a count of 1 with length 0 means
  // that nothing was attached.
  EXPECT_EQ(p->nSegmentCount, 1u);
  EXPECT_EQ(p->nLength, 0u);
  EXPECT_TRUE(ds->AttachSegment(p, ds->GetOwnFile(), 0, 0));
  EXPECT_TRUE(ds->AttachSegment(p, ds->GetOwnFile(), 4, 8));
  // The attached run took the place of the empty segment. Attaching zero bytes before it succeeded
  // without adding one.
  EXPECT_EQ(p->nSegmentCount, 1u);
  EXPECT_TRUE(ds->SegmentsInFiles(p));
  // Bytes 30 to 37 reach past the 32-byte file, yet attaching succeeds and adds 8 to the length.
  // Only SegmentsInFiles compares the segments with the real file size, so it has to be asked
  // before the bytes are relied on.
  EXPECT_TRUE(ds->AttachSegment(p, ds->GetOwnFile(), 30, 8));
  EXPECT_FALSE(ds->SegmentsInFiles(p));
  EXPECT_EQ(p->nLength, 16u);
}

TEST(ValueStore, CachesBelongToTheElement) {
  DS ds = NewDS();
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00280010, VR("US"), FALSE, 0);
  ASSERT_TRUE(ds->SetBinaryValue(p, "\x00\x02", 2));
  // As the typed getters leave them: parsed values and a wide copy, accounted blocks.
  p->pValueCache = V_KrnAllocMemory1(8, 1, __LINE__, u".\\Common\\DSValue.cpp");
  p->pWideCache = static_cast<V_WCHAR*>(V_KrnAllocMemory1(8, 1, __LINE__, u".\\Common\\DSValue.cpp"));
  p->nValueCount = 1;
  // Binary changes leave the caches alone.
  ASSERT_TRUE(ds->SetBinaryValue(p, "\x00\x04", 2));
  // Setting bytes does not refresh parsed values, so the caches may describe the old value until
  // FreeValue drops them.
  EXPECT_NE(p->pValueCache, nullptr);
  EXPECT_EQ(p->nValueCount, 1u);
  ds->FreeValue(p);
  EXPECT_EQ(p->pValueCache, nullptr);
  EXPECT_EQ(p->pWideCache, nullptr);
  // The count goes back to 0xFFFFFFFF, not 0, so a cleared cache differs from a count of zero
  // values.
  EXPECT_EQ(p->nValueCount, 0xFFFFFFFFu);
  // Calling it again with nothing cached, or with a null element, must do no harm.
  ds->FreeValue(p);
  ds->FreeValue(nullptr);
  // Deleting an element releases its caches as well.
  p->pValueCache = V_KrnAllocMemory1(8, 1, __LINE__, u".\\Common\\DSValue.cpp");
  ds->DeleteElement(p);
}

// ---------------------------------------------------------------- threads and files

TEST(ValueStore, TwoThreadsReadDifferentElements) {
  TempFolder folder;
  const std::vector<uint8_t> file = Pattern(50000, 12);
  const std::string path = folder.Write("s.bin", file);
  DS ds = NewDS(folder.WidePath().c_str());
  ASSERT_TRUE(OpenSource(*ds, path));
  ds->SetFlagsWord(DS_METAHEADER_PRESENT | DS_BIG_ENDIAN | DS_EXPLICIT_VR);
  // One value in the file and in the append buffer, one in pieces of the source file.
  pDICOMELEMENT a = ds->InsertElement(nullptr, FALSE, 0x7FE00010, VR("OW"), FALSE, 0);
  ASSERT_TRUE(ds->SetBinaryValue(a, Pattern(100000, 1).data(), 100000));
  ASSERT_TRUE(ds->InsertFileBinaryValue(a, Pattern(300, 2).data(), 5000, 300));
  pDICOMELEMENT b = ds->InsertElement(nullptr, FALSE, 0x00091010, VR("OB"), FALSE, 0);
  ASSERT_TRUE(ds->AttachSegment(b, ds->GetOwnFile(), 100, 20000));
  ASSERT_TRUE(ds->AttachSegment(b, ds->GetOwnFile(), 40000, 5000));
  // Offset 7000 falls inside the first run, so b is read from four pieces: 7000 source bytes, 4
  // from the value file, then 13000 and 5000 from the source. Both threads thus use the value file
  // and its buffer at once.
  ASSERT_TRUE(ds->InsertFileBinaryValue(b, "wxyz", 7000, 4));
  const std::vector<uint8_t> va = ValueOf(*ds, a), vb = ValueOf(*ds, b);
  // Each thread has its own element, generator, buffer and counter, so the data set is the only
  // thing shared. Mismatches are counted, not asserted, and the counters are read only after both
  // joins.
  auto reader = [&ds](pDICOMELEMENT p, const std::vector<uint8_t>& want, int seed, int* pBad) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> buf(512);
    for (int i = 0; i < 10000; ++i) {
      // The value must be longer than the 512-byte buffer, or the unsigned subtraction would give
      // zero or wrap. Clearing the low bit keeps offsets even, so reads of the OW value start on a
      // whole 16-bit word.
      const V_UINT32 off = V_UINT32(rng() % (want.size() - buf.size())) & ~1u;
      if (!ds->GetBinaryValue(p, buf.data(), off, V_UINT32(buf.size())) ||
          !std::equal(buf.begin(), buf.end(), want.begin() + off))
        ++*pBad;
    }
  };
  int nBadA = 0, nBadB = 0;
  std::thread ta(reader, a, va, 1, &nBadA), tb(reader, b, vb, 2, &nBadB);
  ta.join();
  tb.join();
  EXPECT_EQ(nBadA, 0);
  EXPECT_EQ(nBadB, 0);
}

TEST(ValueFile, CreatedOnlyByTheFirstWrite) {
  TempFolder folder;
  const std::string path = folder.Write("s.bin", Pattern(1000, 4));
  // Counted before the data set exists, so the later checks measure only what it opens. The inner
  // block destroys it before the final count.
  const size_t nDescriptors = OpenDescriptors();
  {
    DS ds = NewDS(folder.WidePath().c_str());
    ASSERT_TRUE(OpenSource(*ds, path));
    pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00091010, VR("OB"), FALSE, 0);
    ASSERT_TRUE(ds->AttachSegment(p, ds->GetOwnFile(), 10, 100));
    pDICOMELEMENT q = ds->InsertElement(nullptr, FALSE, 0x00100010, VR("PN"), FALSE, 0);
    std::vector<uint8_t> buf(100);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(ds->GetBinaryValue(p, buf.data(), 100));
    // Deleting from an empty element succeeds without needing storage, so it must not create the
    // value file either.
    EXPECT_TRUE(ds->DeleteFileBinaryValue(q, 0, 10));
    EXPECT_FALSE(ds->HasValueFile());
    // The source is the only file the data set holds.
    EXPECT_EQ(OpenDescriptors(), nDescriptors + 1);
    ASSERT_TRUE(ds->SetBinaryValue(q, "DOE^J", 5));
    EXPECT_TRUE(ds->HasValueFile());
    EXPECT_EQ(OpenDescriptors(), nDescriptors + 2);
  }
  EXPECT_EQ(OpenDescriptors(), nDescriptors);
  // Only the source is left in the folder: the value file was unlinked when made.
  EXPECT_EQ(std::system(("test \"$(ls -A '" + folder.Path() + "')\" = s.bin").c_str()), 0);
}

TEST(ValueFile, FolderThatDoesNotExist) {
  TempFolder folder;
  const std::u16string missing = folder.WidePath() + u"/missing/deeper";
  DS ds = NewDS(missing.c_str());
  const std::string path = folder.Write("s.bin", Pattern(64, 4));
  // The source lies in the folder that exists, so opening and reading it work although no value
  // file can be made.
  ASSERT_TRUE(OpenSource(*ds, path));
  pDICOMELEMENT p = ds->InsertElement(nullptr, FALSE, 0x00091010, VR("OB"), FALSE, 0);
  pDICOMELEMENT q = ds->InsertElement(nullptr, FALSE, 0x00091011, VR("OB"), FALSE, 0);
  ASSERT_TRUE(ds->AttachSegment(p, ds->GetOwnFile(), 0, 64));
  // Snapshots of one loaded and one empty element, since both must come through the failed writes
  // unchanged, q with its empty segment included.
  const ValueState sp = StateOf(*ds, p), sq = StateOf(*ds, q);
  EXPECT_FALSE(ds->SetBinaryValue(q, "AB", 2));
  EXPECT_FALSE(ds->InsertBinaryValue(q, "AB", 0, 2));
  EXPECT_FALSE(ds->SetFileBinaryValue(p, "AB", 0, 2));
  EXPECT_FALSE(ds->InsertFileBinaryValue(p, "ABC", 10, 3));
  EXPECT_EQ(StateOf(*ds, p), sp);
  EXPECT_EQ(StateOf(*ds, q), sq);
  // Four refused writes must not leave the data set believing that it has a value file.
  EXPECT_FALSE(ds->HasValueFile());
  // Deleting needs no new bytes when the result is even.
  EXPECT_TRUE(ds->DeleteFileBinaryValue(p, 0, 2));
  EXPECT_EQ(p->nLength, 62u);
}
