// CopyDS: what is taken over, reused and appended; copies within one data set; byte
// order; and sources whose values cannot be read.
#include "DSTest.hpp"

#include <random>
#include <unordered_map>

using namespace dstest;

namespace {

pDICOMELEMENT Put(VDicomDS& ds, pDICOMELEMENT parent, V_UINT32 nTag, V_UINT16 nVR, const std::string& value) {
  pDICOMELEMENT p = ds.InsertElement(parent, TRUE, nTag, nVR, FALSE, 0);
  if (p && !value.empty() && !ds.SetBinaryValue(p, value.data(), V_UINT32(value.size()))) ADD_FAILURE();
  return p;
}

pDICOMELEMENT Seq(VDicomDS& ds, pDICOMELEMENT parent, V_UINT32 nTag) {
  return ds.InsertElement(parent, TRUE, nTag, VR("SQ"), FALSE, 0);
}

pDICOMELEMENT Item(VDicomDS& ds, pDICOMELEMENT sq) { return ds.InsertElement(sq, TRUE, kItem, 0, TRUE, kAppend); }

std::string Text(VDicomDS& ds, pDICOMELEMENT p) {
  const std::vector<uint8_t> v = ValueOf(ds, p);
  return std::string(v.begin(), v.end());
}

// Tree order as (depth, tag, VR, length, value) lines: two trees are equal when these are.
std::vector<std::string> Describe(VDicomDS& ds) {
  std::vector<std::string> out;
  std::unordered_map<pDICOMELEMENT, unsigned> depth;
  for (pDICOMELEMENT p = ds.GetFirstElement(nullptr, FALSE, TRUE); p; p = ds.GetNextElement(p, FALSE, TRUE)) {
    const unsigned d = p->pParent ? depth[p->pParent] + 1 : 0;
    depth[p] = d;
    char head[64];
    std::snprintf(head, sizeof head, "%u %08X %04X %08X ", d, p->nTag, p->nVR, p->nLength);
    std::string line = head;
    if (p->nLength != 0xFFFFFFFF) {
      for (uint8_t b : ValueOf(ds, p)) {
        char h[4];
        std::snprintf(h, sizeof h, "%02X", b);
        line += h;
      }
    }
    out.push_back(line);
  }
  return out;
}

size_t Children(pDICOMELEMENT p) {
  size_t n = 0;
  for (pDICOMELEMENT c = p->pChild; c; c = c->pNext) ++n;
  return n;
}

}  // namespace

TEST(CopyDS, IntoAnEmptyDataSetTakesTheFlagsAndPreamble) {
  DS src = NewDS();
  DS dst = NewDS();
  src->SetFlagsWord(DS_METAHEADER_ABSENT | DS_BIG_ENDIAN | DS_EXPLICIT_VR | DS_LENGTH_EXPLICIT);
  std::vector<V_UINT8> pre(128);
  for (size_t i = 0; i < pre.size(); ++i) pre[i] = V_UINT8(255 - i);
  src->SetPreamble(pre.data(), 128);
  Put(*src, nullptr, 0x00100010, VR("PN"), "DOE^JOHN");
  pDICOMELEMENT sq = Seq(*src, nullptr, 0x00081115);
  Put(*src, Item(*src, sq), 0x00081150, VR("UI"), "1.2.3.4");
  Item(*src, sq);
  Put(*src, nullptr, 0x00280010, VR("US"), std::string("\x00\x02", 2));

  EXPECT_EQ(dst->CopyDS(nullptr, src.get(), nullptr), DICOM_SUCCESS);
  EXPECT_EQ(dst->GetFlagsWord(), src->GetFlagsWord());
  std::vector<V_UINT8> got(128);
  dst->GetPreamble(got.data(), 128);
  EXPECT_EQ(got, pre);
  EXPECT_EQ(Describe(*dst), Describe(*src));
  // The copy's values live in its own value file.
  for (pDICOMELEMENT p = dst->GetFirstElement(nullptr, FALSE, TRUE); p; p = dst->GetNextElement(p, FALSE, TRUE))
    for (V_UINT32 i = 0; i < p->nSegmentCount && p->nLength; ++i) EXPECT_EQ(p->pSegmentFiles[i], dst->GetValueFile());

  // A data set that holds an element keeps its own flags and preamble.
  DS third = NewDS();
  Put(*third, nullptr, 0x00080020, VR("DA"), "20240101");
  EXPECT_EQ(third->CopyDS(nullptr, src.get(), nullptr), DICOM_SUCCESS);
  EXPECT_EQ(third->GetFlagsWord(), 0x0025);
  third->GetPreamble(got.data(), 128);
  EXPECT_EQ(got, std::vector<V_UINT8>(128, 0));
}

TEST(CopyDS, TopLevelDuplicateStopsWithMemoryError) {
  DS src = NewDS();
  DS dst = NewDS();
  for (V_UINT32 t : {0x00080016u, 0x00100010u, 0x00100020u, 0x0020000Du}) Put(*src, nullptr, t, 0, "VALUE1");
  pDICOMELEMENT held = Put(*dst, nullptr, 0x00100020, VR("LO"), "MINE");
  EXPECT_EQ(dst->CopyDS(nullptr, src.get(), nullptr), DICOM_ERROR_MEMORY);
  std::vector<V_UINT32> tags;
  for (pDICOMELEMENT p = dst->GetFirstElement(nullptr, TRUE, TRUE); p; p = p->pNext) tags.push_back(p->nTag);
  EXPECT_EQ(tags, (std::vector<V_UINT32>{0x00080016, 0x00100010, 0x00100020}));
  EXPECT_EQ(Text(*dst, held), "MINE");
  EXPECT_EQ(Text(*dst, dst->FindFirstElement(nullptr, 0x00100010, TRUE)), "VALUE1");
}

TEST(CopyDS, UnderAnExistingItemValuesAreReusedAndItemsAppended) {
  DS src = NewDS();
  DS dst = NewDS();
  // Target: a sequence with one item holding (0008,1150) and (0008,1155).
  pDICOMELEMENT dsq = Seq(*dst, nullptr, 0x00081115);
  pDICOMELEMENT ditem = Item(*dst, dsq);
  pDICOMELEMENT over = Put(*dst, ditem, 0x00081150, VR("UI"), "1.2.OLD");
  pDICOMELEMENT keep = Put(*dst, ditem, 0x00081155, VR("UI"), "1.2.KEEP");
  // Source: an item with a new value for one, an empty one for the other, and a third.
  pDICOMELEMENT ssq = Seq(*src, nullptr, 0x00081115);
  pDICOMELEMENT sitem = Item(*src, ssq);
  Put(*src, sitem, 0x00081150, VR("UI"), "1.2.NEW");
  Put(*src, sitem, 0x00081155, VR("UI"), "");
  Put(*src, sitem, 0x00081160, VR("IS"), "7 ");
  Item(*src, ssq);

  EXPECT_EQ(dst->CopyDS(ditem, src.get(), sitem), DICOM_SUCCESS);
  EXPECT_EQ(Children(ditem), 3u);
  EXPECT_EQ(dst->FindFirstElement(ditem->pChild, 0x00081150, TRUE), over);
  EXPECT_EQ(Text(*dst, over), std::string("1.2.NEW\0", 8));
  EXPECT_EQ(Text(*dst, keep), std::string("1.2.KEEP"));
  EXPECT_EQ(Text(*dst, dst->FindFirstElement(ditem->pChild, 0x00081160, TRUE)), "7 ");

  // Items are never reused: both source items follow the target's own.
  EXPECT_EQ(dst->CopyDS(dsq, src.get(), ssq), DICOM_SUCCESS);
  ASSERT_EQ(Children(dsq), 3u);
  EXPECT_EQ(dsq->pChild, ditem);
  EXPECT_EQ(Children(dsq->pChild->pNext), 3u);
  EXPECT_EQ(Children(dsq->pLastChild), 0u);
}

TEST(CopyDS, DirectorySourcesPassOnRecordOffsets) {
  for (bool bDirectory : {true, false}) {
    SCOPED_TRACE(bDirectory);
    DS src = NewDS();
    DS dst = NewDS();
    Put(*src, nullptr, 0x00020002, VR("UI"), bDirectory ? "1.2.840.10008.1.3.10" : "1.2.840.10008.5.1.4.1.1.2");
    pDICOMELEMENT sq = Seq(*src, nullptr, 0x00041220);
    pDICOMELEMENT item = Item(*src, sq);
    pDICOMELEMENT value = Put(*src, item, 0x00041400, VR("UL"), std::string("\x10\x00\x00\x00", 4));
    pDICOMELEMENT empty = Put(*src, item, 0x00041410, VR("US"), "");
    sq->nRecordOffset = 11;
    item->nRecordOffset = 22;
    value->nRecordOffset = 33;
    empty->nRecordOffset = 44;
    ASSERT_EQ(dst->CopyDS(nullptr, src.get(), nullptr), DICOM_SUCCESS);
    pDICOMELEMENT dsq = dst->FindFirstElement(nullptr, 0x00041220, TRUE);
    ASSERT_NE(dsq, nullptr);
    pDICOMELEMENT ditem = dsq->pChild;
    ASSERT_NE(ditem, nullptr);
    EXPECT_EQ(dsq->nRecordOffset, bDirectory ? 11u : 0u);
    EXPECT_EQ(ditem->nRecordOffset, bDirectory ? 22u : 0u);
    EXPECT_EQ(dst->FindFirstElement(ditem->pChild, 0x00041400, TRUE)->nRecordOffset, bDirectory ? 33u : 0u);
    EXPECT_EQ(dst->FindFirstElement(ditem->pChild, 0x00041410, TRUE)->nRecordOffset, 0u);
  }
}

TEST(CopyDS, WithinOneDataSetEachSourceIsCopiedOnce) {
  DS ds = NewDS();
  pDICOMELEMENT sq = Seq(*ds, nullptr, 0x00081115);
  pDICOMELEMENT i1 = Item(*ds, sq);
  pDICOMELEMENT i2 = Item(*ds, sq);
  Put(*ds, i1, 0x00081150, VR("UI"), "1.1");
  Put(*ds, i2, 0x00081150, VR("UI"), "2.2");

  // A sequence's items into the same sequence.
  ASSERT_EQ(ds->CopyDS(sq, ds.get(), sq), DICOM_SUCCESS);
  ASSERT_EQ(Children(sq), 4u);
  std::vector<std::string> values;
  for (pDICOMELEMENT it = sq->pChild; it; it = it->pNext) {
    ASSERT_EQ(Children(it), 1u);
    values.push_back(Text(*ds, it->pChild));
  }
  // UI values are padded with a zero byte.
  const std::string v1("1.1\0", 4), v2("2.2\0", 4);
  EXPECT_EQ(values, (std::vector<std::string>{v1, v2, v1, v2}));

  // A subtree into one of its own items: the item gets one copy of each item.
  const size_t nBefore = Describe(*ds).size();
  ASSERT_EQ(ds->CopyDS(i1, ds.get(), sq), DICOM_SUCCESS);
  // i1 held (0008,1150); now also four new items, copies of the four items as they were.
  EXPECT_EQ(Children(i1), 5u);
  EXPECT_EQ(Describe(*ds).size(), nBefore + 8);
  EXPECT_EQ(Children(i1->pChild->pNext), 1u);
  EXPECT_EQ(Text(*ds, i1->pLastChild->pChild), v2);

  // The top level into itself: nothing is reused at the top level, so the first element
  // is refused and nothing changes.
  const std::vector<std::string> before = Describe(*ds);
  EXPECT_EQ(ds->CopyDS(nullptr, ds.get(), nullptr), DICOM_ERROR_MEMORY);
  EXPECT_EQ(Describe(*ds), before);
}

TEST(CopyDS, BigEndianSourceIntoLittleEndianTarget) {
  struct Case {
    V_UINT32 nTag;
    V_UINT16 nVR;
    std::vector<uint8_t> le;  // the value as callers see it
  };
  const Case cases[] = {
      {0x7FE00010, VR("OW"), {0x34, 0x12, 0x78, 0x56}},
      {0x00209165, VR("AT"), {0x28, 0x00, 0x10, 0x00, 0x08, 0x00, 0x16, 0x00}},
      {0x00189087, VR("FD"), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (bool bIntoBig : {false, true}) {
    SCOPED_TRACE(bIntoBig ? "little into big" : "big into little");
    DS src = NewDS();
    DS dst = NewDS();
    (bIntoBig ? dst : src)->SetFlagsWord(DS_METAHEADER_PRESENT | DS_BIG_ENDIAN | DS_EXPLICIT_VR);
    Put(*dst, nullptr, 0x00080005, VR("CS"), "ISO_IR 100");
    for (const Case& c : cases) {
      pDICOMELEMENT p = src->InsertElement(nullptr, FALSE, c.nTag, c.nVR, FALSE, 0);
      ASSERT_TRUE(src->SetBinaryValue(p, c.le.data(), V_UINT32(c.le.size())));
    }
    ASSERT_EQ(dst->CopyDS(nullptr, src.get(), nullptr), DICOM_SUCCESS);
    for (const Case& c : cases) {
      pDICOMELEMENT p = dst->FindFirstElement(nullptr, c.nTag, TRUE);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(ValueOf(*dst, p), c.le);
      std::vector<uint8_t> stored = StoredOf(*dst, p);
      if (bIntoBig) VDicomDS::ConvertFileBinaryValue(stored.data(), V_UINT32(stored.size()), c.nVR, FALSE);
      EXPECT_EQ(stored, c.le);
    }
  }
}

TEST(CopyDS, SourceSegmentBeyondItsFile) {
  TempFolder folder;
  const std::vector<uint8_t> bytes = Pattern(100, 1);
  const std::string path = folder.Write("source.bin", bytes);
  DS src = NewDS();
  DS dst = NewDS();
  ASSERT_TRUE(OpenSource(*src, path));
  pDICOMELEMENT ssq = Seq(*src, nullptr, 0x00081115);
  // A declared length of almost 4 GiB over a 100-byte file, as a hostile load leaves it,
  // and a value that runs 10 bytes past the end; each in an item of its own.
  pDICOMELEMENT huge = src->InsertElement(Item(*src, ssq), TRUE, 0x00420011, VR("OB"), FALSE, 0);
  ASSERT_TRUE(src->AttachSegment(huge, src->GetOwnFile(), 50, 0xF0000000));
  ASSERT_EQ(huge->nLength, 0xF0000000u);
  pDICOMELEMENT partly = src->InsertElement(Item(*src, ssq), TRUE, 0x00420011, VR("OB"), FALSE, 0);
  ASSERT_TRUE(src->AttachSegment(partly, src->GetOwnFile(), 90, 20));

  for (pDICOMELEMENT bad : {huge, partly}) {
    SCOPED_TRACE(bad == huge ? "huge" : "partly");
    dst->ResetDS();
    pDICOMELEMENT ditem = Item(*dst, Seq(*dst, nullptr, 0x00081115));
    pDICOMELEMENT target = Put(*dst, ditem, 0x00420011, VR("OB"), "KEEP");
    const ValueState before = StateOf(*dst, target);
    KRNACCOUNTSTATS s0{}, s1{};
    s0.uStructSize = s1.uStructSize = sizeof s0;
    V_KrnAccountingLive(&s0);
    EXPECT_EQ(dst->CopyDS(ditem, src.get(), bad->pParent), DICOM_ERROR_READ);
    V_KrnAccountingLive(&s1);
    EXPECT_EQ(StateOf(*dst, target), before);
    EXPECT_EQ(s1.nFailedAllocations, s0.nFailedAllocations);
    EXPECT_EQ(s1.nLiveBlocks[1], s0.nLiveBlocks[1]);
  }
  // Read directly: the whole value fails, the part inside the file reads as it is there.
  std::vector<uint8_t> buf(20);
  EXPECT_FALSE(src->GetBinaryValue(partly, buf.data(), 0, 20));
  EXPECT_TRUE(src->GetBinaryValue(partly, buf.data(), 0, 10));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, bytes.begin() + 90));
}

TEST(CopyDS, Arguments) {
  DS ds = NewDS();
  DS other = NewDS();
  Put(*other, nullptr, 0x00100010, VR("PN"), "X");
  EXPECT_EQ(ds->CopyDS(nullptr, nullptr, nullptr), DICOM_ERROR_PARAMETER);
  // An element of the target given as the source parent, with the source's callback set.
  pDICOMELEMENT mine = Put(*ds, nullptr, 0x00100020, VR("LO"), "ID");
  Reports reports;
  reports.Attach(*other);
  EXPECT_EQ(ds->CopyDS(nullptr, other.get(), mine), DICOM_ERROR_BAD_ELEMENT);
  ASSERT_EQ(reports.calls.size(), 1u);
  EXPECT_EQ(reports.LastCode(), DICOM_DEBUG_BAD_ELEMENT);
  // A target parent that is not ours, with our callback set: the first insert fails.
  Reports ours;
  ours.Attach(*ds);
  EXPECT_EQ(ds->CopyDS(other->GetFirstElement(nullptr, TRUE, TRUE), other.get(), nullptr), DICOM_ERROR_MEMORY);
  EXPECT_EQ(ours.LastCode(), DICOM_DEBUG_BAD_ELEMENT);
  // An empty source copies nothing and succeeds.
  DS empty = NewDS();
  EXPECT_EQ(ds->CopyDS(nullptr, empty.get(), nullptr), DICOM_SUCCESS);
}

TEST(CopyDS, RandomTreesAndDeepChains) {
  std::mt19937 rng(3);
  DS src = NewDS();
  std::vector<pDICOMELEMENT> containers = {nullptr};
  for (int i = 0; i < 2000; ++i) {
    pDICOMELEMENT parent = containers[rng() % containers.size()];
    const bool bSeqParent = parent && parent->nTag != kItem;
    if (bSeqParent) {
      if (pDICOMELEMENT it = Item(*src, parent)) containers.push_back(it);
      continue;
    }
    const V_UINT32 t = 0x00100000u | (rng() % 0x7FFF + 1);
    if (rng() % 5 == 0) {
      if (pDICOMELEMENT sq = Seq(*src, parent, t)) containers.push_back(sq);
    } else {
      const std::vector<uint8_t> v = Pattern(rng() % 300, uint32_t(i));
      pDICOMELEMENT p = src->InsertElement(parent, TRUE, t, VR("OB"), FALSE, 0);
      if (p && !v.empty()) {
        ASSERT_TRUE(src->SetBinaryValue(p, v.data(), V_UINT32(v.size())));
      }
    }
  }
  // A deep chain as well: copying is a loop, not a recursion.
  pDICOMELEMENT p = Seq(*src, nullptr, 0x00400275);
  for (int i = 0; i < 50000; ++i) p = i % 2 ? Seq(*src, p, 0x00400275) : Item(*src, p);
  Put(*src, p, 0x00100010, VR("PN"), "DEEP");
  DS dst = NewDS();
  ASSERT_EQ(dst->CopyDS(nullptr, src.get(), nullptr), DICOM_SUCCESS);
  EXPECT_EQ(Describe(*dst), Describe(*src));
}
