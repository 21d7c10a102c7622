// Directory records by key: the edge cases of creation, linking, deletion and search;
// hostile link structures; and the indexed navigation against the plain linear form.
#include "DirBytes.hpp"
#include "DirKeysSupport.hpp"

#include <VKDicom/VDicomIOD.hpp>

#include <random>
#include <set>

using namespace dirtest;

namespace {

// The order of the members matters: plain keeps a reference to the data set, so ds has to be
// constructed first.
struct Dir {
  DS ds = NewDS();
  Plain plain{*ds};
  VDicomDS& operator*() { return *ds; }
  VDicomDS* operator->() { return ds.get(); }
};

// The steps share one directory and run in order, each relying on the keys and links the earlier
// ones left. They can't be reordered or run alone.
TEST(DirKeys, EdgeCases) {
  ASSERT_TRUE(VDicomIOD::Default());
  struct Step {
    const char* what;
    void (*run)(Dir&);
  };
  const Step steps[] = {
      {"no sequence: no first record",
       [](Dir& d) { EXPECT_EQ(d->GetFirstKey(nullptr, TRUE), nullptr); }},
      {"the first record creates the structure",
       [](Dir& d) {
         pDICOMELEMENT r = d->InsertKey(nullptr, "PATIENT", FALSE);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->nRecordOffset, 1u);
         EXPECT_NE(Top(*d, kSeq), nullptr);
         // With a single record, both root links name it. The value bytes are checked here and
         // nRecordOffset below, as a link is held in both places.
         EXPECT_EQ(UL(*d, Top(*d, kRootFirst)), 1u);
         EXPECT_EQ(UL(*d, Top(*d, kRootLast)), 1u);
         EXPECT_EQ(Top(*d, kRootFirst)->nRecordOffset, 1u);
         EXPECT_EQ(Bytes(*d, Child(*d, r, kType)), "PATIENT");  // odd length, no pad
         EXPECT_EQ(UL(*d, Child(*d, r, kNext)), 0u);
         EXPECT_EQ(UL(*d, Child(*d, r, kChild)), 0u);
         EXPECT_NE(Child(*d, r, kFileID), nullptr);
         EXPECT_EQ(Child(*d, r, 0x00100010), nullptr);  // bKeys FALSE: no key attributes
       }},
      {"a second root record takes the root level's type",
       [](Dir& d) {
         pDICOMELEMENT r = d->InsertKey(nullptr, "STUDY", FALSE);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->nRecordOffset, 2u);
         // STUDY was asked for, but the level already holds a PATIENT and its type wins.
         EXPECT_EQ(TypeOf(*d, r), "PATIENT");
         // Appending touches two places: the former last record's next link and the root's
         // last-record link. The first-record link stays at 1.
         EXPECT_EQ(UL(*d, Child(*d, d.plain.Rec(1), kNext)), 2u);
         EXPECT_EQ(UL(*d, Top(*d, kRootLast)), 2u);
         EXPECT_EQ(UL(*d, Top(*d, kRootFirst)), 1u);
       }},
      {"a study below a patient links the child and gets the Study Key attributes",
       [](Dir& d) {
         pDICOMELEMENT patient = d.plain.Rec(1);
         pDICOMELEMENT s = d->InsertKey(patient, "STUDY", TRUE);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->nRecordOffset, 3u);
         EXPECT_EQ(UL(*d, Child(*d, patient, kChild)), 3u);
         EXPECT_EQ(d->GetChildKey(patient), s);
         EXPECT_EQ(d->GetParentKey(s), patient);
         // The expected attributes come from the module table itself, so the check follows the
         // table. Entries that are not elements are passed over, as they have no tag to look for.
         for (pDICOMIOD a = VDicomIOD::Find(nullptr, 151, DICOM_IOD_TYPE_MODULE, FALSE)->pChild; a; a = a->pNext)
           if (a->nType == DICOM_IOD_TYPE_ELEMENT) {
             EXPECT_NE(Child(*d, s, a->nCode), nullptr) << std::hex << a->nCode;
           }
         EXPECT_NE(Child(*d, s, 0x0020000D), nullptr);
         // A second study keeps the level's type whatever is asked.
         pDICOMELEMENT s2 = d->InsertKey(patient, "SERIES", TRUE);
         EXPECT_EQ(TypeOf(*d, s2), "STUDY");
         // The parent's child link still names the first study, key 3; the second is reached only
         // through that study's next link.
         EXPECT_EQ(UL(*d, Child(*d, s, kNext)), s2->nRecordOffset);
       }},
      {"deleting the only child clears the parent's link",
       [](Dir& d) {
         pDICOMELEMENT patient2 = d.plain.Rec(2);
         pDICOMELEMENT s = d->InsertKey(patient2, "STUDY", FALSE);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(UL(*d, Child(*d, patient2, kChild)), s->nRecordOffset);
         d->DeleteKey(s);
         // The link element stays in the record with value 0; it is not removed.
         EXPECT_EQ(UL(*d, Child(*d, patient2, kChild)), 0u);
         EXPECT_EQ(d->GetChildKey(patient2), nullptr);
       }},
      {"deleting the first root record moves the root link, with its studies",
       [](Dir& d) {
         // Four records exist here: root records 1 and 2, and studies 3 and 4 below record 1.
         // Deleting record 1 leaves only record 2.
         const size_t before = d.plain.Records().size();
         d->DeleteKey(d.plain.Rec(1));
         EXPECT_EQ(d.plain.Records().size(), before - 3);  // the patient and its two studies
         EXPECT_EQ(UL(*d, Top(*d, kRootFirst)), 2u);
         EXPECT_EQ(d->GetFirstKey(nullptr, TRUE), d.plain.Rec(2));
       }},
      {"a deleted key is used again",
       [](Dir& d) {
         pDICOMELEMENT r = d->InsertKey(nullptr, "PATIENT", FALSE);
         ASSERT_NE(r, nullptr);
         // Key 1 became free in the step before, and a new record takes the smallest free key.
         EXPECT_EQ(r->nRecordOffset, 1u);
         // The order of a level comes from its links, not from key values: the chain is now 2 then
         // 1, so the last-record link holds the lower key.
         EXPECT_EQ(UL(*d, Top(*d, kRootLast)), 1u);
         EXPECT_EQ(d->GetLastKey(nullptr, TRUE), r);
       }},
      {"deleting the last root record moves the last-record link back",
       [](Dir& d) {
         d->DeleteKey(d.plain.Rec(1));
         EXPECT_EQ(UL(*d, Top(*d, kRootLast)), 2u);
         // Record 2 is the end of the chain again, so its next link must be cleared or it would
         // name a deleted key.
         EXPECT_EQ(UL(*d, Child(*d, d.plain.Rec(2), kNext)), 0u);
       }},
  };
  Dir d;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.run(d);
    // A failed ASSERT inside a step returns only from that lambda, so the loop has to stop here
    // itself before later steps use a half-built directory.
    if (HasFatalFailure()) return;
  }
}

// PATIENT(IMAGE-less study tree) builders for the search tests.
struct Tree {
  Dir d;
  pDICOMELEMENT p1, p2, st1, st2, se1, im1, im2, im3;
  // Records are inserted in the order of the hierarchy walk: p1, st1, se1, im1, im2, p2, st2, an
  // unnamed series, im3. The search tests read their expected neighbours off this sequence.
  Tree() {
    p1 = d->InsertKey(nullptr, "PATIENT", FALSE);
    st1 = d->InsertKey(p1, "STUDY", FALSE);
    se1 = d->InsertKey(st1, "SERIES", FALSE);
    im1 = d->InsertKey(se1, "IMAGE", FALSE);
    im2 = d->InsertKey(se1, "IMAGE", FALSE);
    p2 = d->InsertKey(nullptr, "PATIENT", FALSE);
    st2 = d->InsertKey(p2, "STUDY", FALSE);
    im3 = d->InsertKey(d->InsertKey(st2, "SERIES", FALSE), "IMAGE", FALSE);
  }
};

// The last argument picks the scope: TRUE stays on the level of the given record, or on the root
// level for null, while FALSE covers the whole hierarchy in walk order.
TEST(DirKeys, SearchByLevelAndHierarchy) {
  Tree t;
  VDicomDS& ds = *t.d;
  EXPECT_EQ(ds.FindFirstKey(nullptr, "IMAGE", FALSE), t.im1);
  EXPECT_EQ(ds.FindFirstKey(nullptr, "IMAGE", TRUE), nullptr);  // the root level only
  EXPECT_EQ(ds.FindFirstKey(nullptr, "image", FALSE), nullptr);  // case-sensitive
  // The given record only selects the level; the search starts at that level's first record, so it
  // finds im1, which lies before im2.
  EXPECT_EQ(ds.FindFirstKey(t.im2, "IMAGE", TRUE), t.im1);
  EXPECT_EQ(ds.FindLastKey(nullptr, "IMAGE", FALSE), t.im3);
  EXPECT_EQ(ds.FindLastKey(nullptr, "PATIENT", TRUE), t.p2);
  // No type is passed: the search looks for the type of the given record. From im2 it crosses into
  // the second patient.
  EXPECT_EQ(ds.FindNextKey(t.im2, FALSE), t.im3);
  EXPECT_EQ(ds.FindNextKey(t.im2, TRUE), nullptr);
  EXPECT_EQ(ds.FindPrevKey(t.im3, FALSE), t.im2);
  // The series and images between the two studies are skipped because their type differs.
  EXPECT_EQ(ds.FindNextKey(t.st1, FALSE), t.st2);
  EXPECT_EQ(ds.GetRootKey(t.im2), t.p1);
  EXPECT_EQ(ds.GetParentKey(t.im2), t.se1);
  // Without the level limit, the first record is that of the whole directory, not of the branch
  // im3 lies in.
  EXPECT_EQ(ds.GetFirstKey(t.im3, FALSE), t.p1);
  EXPECT_EQ(ds.GetLastKey(nullptr, FALSE), t.im3);
  EXPECT_EQ(ds.GetPrevKey(t.p2, FALSE), t.im2);  // the previous record's last descendant
  EXPECT_EQ(ds.GetPrevKey(t.st1, FALSE), t.p1);
  // An element inside a record maps to the record.
  EXPECT_EQ(ds.GetNextKey(Child(ds, t.im1, kType), TRUE), t.im2);
  // Elements outside the record sequence give nothing.
  EXPECT_EQ(ds.GetNextKey(Top(ds, kRootFirst), TRUE), nullptr);
  // The sequence element holds the records but lies inside none of them.
  EXPECT_EQ(ds.GetItemKey(Top(ds, kSeq)), nullptr);
}

TEST(DirKeys, PaddedTypeAndTypelessRecords) {
  Dir d;
  pDICOMELEMENT r = d->InsertKey(nullptr, "IMAGE ", FALSE);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Bytes(*d, Child(*d, r, kType)), "IMAGE ");
  // The pad is dropped when the type is read as a key value, which is why the search below finds
  // "IMAGE" although "IMAGE " is stored.
  EXPECT_EQ(TypeOf(*d, r), "IMAGE");
  EXPECT_EQ(d->FindFirstKey(nullptr, "IMAGE", TRUE), r);
  // The next record of the level copies the stored text, pad and all.
  pDICOMELEMENT r2 = d->InsertKey(nullptr, "SERIES", FALSE);
  EXPECT_EQ(Bytes(*d, Child(*d, r2, kType)), "IMAGE ");
  // There is no type to store and no sibling below r to copy one from, so the record is made
  // without a type element.
  pDICOMELEMENT untyped = d->InsertKey(r, nullptr, TRUE);
  ASSERT_NE(untyped, nullptr);
  EXPECT_EQ(Child(*d, untyped, kType), nullptr);
  EXPECT_EQ(d->GetValueKey(untyped), nullptr);
  // A record without a type gives the search nothing to match, so the result is null rather than
  // the next untyped record.
  EXPECT_EQ(d->FindNextKey(untyped, FALSE), nullptr);
}

// A record of another data set must be refused as a parent, even though its key, 1, would be a
// plausible key here too.
TEST(DirKeys, ForeignElementsAreReported) {
  Dir d, other;
  pDICOMELEMENT theirs = other->InsertKey(nullptr, "PATIENT", FALSE);
  std::vector<V_UINT16> codes;
  d->SetDebugDS(
      [](pDICOMELEMENT, V_UINT16 code, void* user) -> V_INT32 {
        static_cast<std::vector<V_UINT16>*>(user)->push_back(code);
        return 1;
      },
      &codes);
  EXPECT_EQ(d->InsertKey(theirs, "STUDY", FALSE), nullptr);
  EXPECT_FALSE(d->InsertModuleKey(theirs, VDicomIOD::Find(nullptr, 151, DICOM_IOD_TYPE_MODULE, FALSE), TRUE));
  // Each refused call reports exactly once, so two calls leave two codes.
  EXPECT_EQ(codes, (std::vector<V_UINT16>{DICOM_DEBUG_BAD_ELEMENT, DICOM_DEBUG_BAD_ELEMENT}));
  // The refusal comes before anything is built: not even the empty record sequence is left behind.
  EXPECT_EQ(Top(*d, kSeq), nullptr);
}

TEST(DirKeys, InsertModuleKeyAppendsAnItemEachTime) {
  Dir d;
  pDICOMELEMENT r = d->InsertKey(nullptr, "IMAGE", FALSE);
  // A module of the table with a sequence holding an attribute.
  ASSERT_TRUE(VDicomIOD::Default());
  // Adds a module of the test's own to the table, so the outcome doesn't depend on what the
  // standard modules contain.
  pDICOMIOD m = VDicomIOD::Insert(VDicomIOD::FindClass(1), FALSE, 4100, u"k", DICOM_IOD_TYPE_MODULE, 0, u"");
  pDICOMIOD sq = VDicomIOD::Insert(m, TRUE, 0x00081115, u"seq", DICOM_IOD_TYPE_ELEMENT, DICOM_IOD_USAGE_TYPE_3, u"");
  VDicomIOD::Insert(sq, TRUE, 0x0020000E, u"uid", DICOM_IOD_TYPE_ELEMENT, DICOM_IOD_USAGE_TYPE_1, u"");
  ASSERT_TRUE(d->InsertModuleKey(r, m, TRUE));
  ASSERT_TRUE(d->InsertModuleKey(r, m, TRUE));
  // Both calls fill the same sequence element: the second adds an item to it instead of a second
  // element with the same tag.
  pDICOMELEMENT e = Child(*d, r, 0x00081115);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->pChild, nullptr);
  EXPECT_NE(e->pChild->pNext, nullptr);  // two items
  EXPECT_NE(Child(*d, e->pChild->pNext, 0x0020000E), nullptr);
  // Required only: the type 3 sequence is left out.
  pDICOMELEMENT r2 = d->InsertKey(nullptr, "IMAGE", FALSE);
  ASSERT_TRUE(d->InsertModuleKey(r2, m, FALSE));
  // The type 1 attribute inside the sequence doesn't bring it in: leaving out an optional sequence
  // leaves out its contents.
  EXPECT_EQ(Child(*d, r2, 0x00081115), nullptr);
  // The table is reached through static calls and so is shared between tests; the defaults are
  // loaded again after the module added above.
  ASSERT_TRUE(VDicomIOD::Default());
}

// A directory built by hand, with links set as the test says.
struct Hand {
  Dir d;
  pDICOMELEMENT seq;
  std::vector<pDICOMELEMENT> rec;
  // Builds n records with keys 100, 200, 300 and so on, without InsertKey. Next and child links
  // start at 0, so only the first record can be reached by links until a test sets more. The root
  // links name the first and the last record, or 0 when n is 0.
  explicit Hand(int n) {
    seq = d->InsertElement(nullptr, FALSE, kSeq, 0, TRUE, 0xFFFFFFFF);
    for (int i = 0; i < n; ++i) {
      pDICOMELEMENT r = d->InsertElement(seq, TRUE, kItem, 0, TRUE, 0xFFFFFFFF);
      r->nRecordOffset = V_UINT32(100 * (i + 1));
      Set(r, kNext, 0);
      Set(r, kChild, 0);
      pDICOMELEMENT t = d->InsertElement(r, TRUE, kType, 0, FALSE, 0xFFFFFFFF);
      d->SetBinaryValue(t, "IMAGE", 5);
      rec.push_back(r);
    }
    Set(nullptr, kRootFirst, n ? 100 : 0);
    Set(nullptr, kRootLast, n ? V_UINT32(100 * n) : 0);
  }
  // Writes a link in both of its forms, the four little-endian value bytes and nRecordOffset,
  // since readers may use either. Key 300 becomes 2C 01 00 00. A null record means a root link,
  // and a missing element is created first.
  void Set(pDICOMELEMENT r, V_UINT32 tag, V_UINT32 key) {
    pDICOMELEMENT e = r ? Child(*d, r, tag) : Top(*d, tag);
    if (!e) e = d->InsertElement(r, r ? TRUE : FALSE, tag, 0, FALSE, 0xFFFFFFFF);
    const V_UINT8 b[4] = {V_UINT8(key), V_UINT8(key >> 8), V_UINT8(key >> 16), V_UINT8(key >> 24)};
    d->SetBinaryValue(e, b, 4);
    e->nRecordOffset = key;
  }
};

// No particular target is expected from broken links. Each call has to return, and what it returns
// has to be null or a real record of the directory.
TEST(DirKeys, HostileLinksEndEveryWalk) {
  struct Case {
    const char* what;
    void (*link)(Hand&);
  };
  const Case cases[] = {
      {"A and B point at each other", [](Hand& h) {
         // Record 100 leads to 200 and back to 100, so neither is the start or the end of the
         // level, and record 300 is cut off from the chain.
         h.Set(h.rec[0], kNext, 200);
         h.Set(h.rec[1], kNext, 100);
       }},
      {"a child link to an ancestor", [](Hand& h) {
         // Going down from 100 leads to 200 and then to 100 again, so climbing to a root or
         // descending to a last descendant never ends by itself.
         h.Set(h.rec[0], kChild, 200);
         h.Set(h.rec[1], kChild, 100);
       }},
      {"a record linked to itself", [](Hand& h) {
         h.Set(h.rec[0], kNext, 100);
         h.Set(h.rec[0], kChild, 100);
       }},
      {"a link equal to a nested icon item's position", [](Hand& h) {
         pDICOMELEMENT icon = h.d->InsertElement(h.rec[0], TRUE, 0x00880200, 0, TRUE, 0xFFFFFFFF);
         pDICOMELEMENT item = h.d->InsertElement(icon, TRUE, kItem, 0, TRUE, 0xFFFFFFFF);
         // This item carries an offset but is not a direct child of the record sequence, so it is
         // no record. Links to 4242 must act as dangling ones.
         item->nRecordOffset = 4242;
         h.Set(h.rec[0], kNext, 4242);
         h.Set(h.rec[1], kChild, 4242);
       }},
      {"a dangling link", [](Hand& h) { h.Set(h.rec[0], kNext, 999); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets fresh records, because the deletions at the end of the loop body use them up.
    Hand h(3);
    c.link(h);
    VDicomDS& ds = *h.d;
    std::set<pDICOMELEMENT> records(h.rec.begin(), h.rec.end());
    // Null counts as a valid answer, meaning that there is no such record.
    auto isRecord = [&](pDICOMELEMENT p) { return !p || records.count(p); };
    for (pDICOMELEMENT r : h.rec) {
      for (BOOL lv : {TRUE, FALSE}) {
        EXPECT_TRUE(isRecord(ds.GetNextKey(r, lv)));
        EXPECT_TRUE(isRecord(ds.GetPrevKey(r, lv)));
        EXPECT_TRUE(isRecord(ds.GetFirstKey(r, lv)));
        EXPECT_TRUE(isRecord(ds.GetLastKey(r, lv)));
        EXPECT_TRUE(isRecord(ds.FindNextKey(r, lv)));
        EXPECT_TRUE(isRecord(ds.FindPrevKey(r, lv)));
        // No record has this type, so the search can't stop early at a match and has to cope with
        // the whole broken chain.
        EXPECT_TRUE(isRecord(ds.FindFirstKey(r, "NONE", lv)));
        EXPECT_TRUE(isRecord(ds.FindLastKey(r, "NONE", lv)));
      }
      EXPECT_TRUE(isRecord(ds.GetChildKey(r)));
      EXPECT_TRUE(isRecord(ds.GetParentKey(r)));
      EXPECT_TRUE(isRecord(ds.GetRootKey(r)));
    }
    // A hierarchy walk a caller bounds by the record count ends inside the records.
    size_t n = 0;
    // The counter n is shared by the loops that follow: this walk may raise it to 10 and the next
    // one to 20, which leaves at least 20 deletions before the final limit of 40.
    for (pDICOMELEMENT r = ds.GetFirstKey(nullptr, FALSE); r && n < 10; r = ds.GetNextKey(r, FALSE)) ++n;
    ds.RefreshKeys();
    // Deleting a record takes its lower levels with it, so with a child link to an ancestor or to
    // itself the deletion meets the same record again.
    ds.DeleteKey(h.rec[0]);
    EXPECT_TRUE(ds.ExistsElement(Top(ds, kSeq)));
    for (pDICOMELEMENT r = ds.GetFirstKey(nullptr, FALSE); r && n < 20; r = ds.GetNextKey(r, FALSE)) ++n;
    // What is left is still walkable and deletable.
    while (pDICOMELEMENT r = ds.FindFirstKey(nullptr, "IMAGE", FALSE)) {
      // Each deletion has to remove the record just found. Otherwise the search returns it
      // forever, and only the limit ends the loop and fails the test.
      ds.DeleteKey(r);
      if (++n > 40) break;
    }
    EXPECT_LE(n, 40u);
  }
}

// The target is looked up by key among all records, not by walking: record 300 holds the file ID
// and no next or child link leads to it.
TEST(DirKeys, RefreshKeysCopiesTheFileIDOfTheMultiplyReferencedRecord) {
  Hand h(3);
  VDicomDS& ds = *h.d;
  pDICOMELEMENT mrdr = h.rec[2];
  pDICOMELEMENT id = ds.InsertElement(mrdr, TRUE, kFileID, 0, FALSE, 0xFFFFFFFF);
  // Nine bytes, an odd length, so the copied value is expected with one trailing space.
  ds.SetBinaryValue(id, "DIR\\FILE1", 9);
  h.Set(h.rec[0], kMRDR, 300);
  h.Set(h.rec[1], kMRDR, 0);
  ds.RefreshKeys();
  EXPECT_EQ(Child(ds, h.rec[0], kMRDR), nullptr);
  // A zero reference is removed as well, but with no record behind it, no file ID is created.
  EXPECT_EQ(Child(ds, h.rec[1], kMRDR), nullptr);
  EXPECT_EQ(Bytes(ds, Child(ds, h.rec[0], kFileID)), std::string("DIR\\FILE1 "));
  EXPECT_EQ(Child(ds, h.rec[1], kFileID), nullptr);
  EXPECT_TRUE(ds.ExistsElement(mrdr));  // the MRDR record stays

  // CopyDS runs the same refresh on the copy.
  Hand src(2);
  pDICOMELEMENT id2 = src.d->InsertElement(src.rec[1], TRUE, kFileID, 0, FALSE, 0xFFFFFFFF);
  src.d->SetBinaryValue(id2, "A\\B", 3);
  src.Set(src.rec[0], kMRDR, 200);
  // This is the UID of the Media Storage Directory class, which marks the source data set as a
  // DICOMDIR.
  pDICOMELEMENT uid = src.d->InsertElement(nullptr, FALSE, 0x00020002, 0, FALSE, 0xFFFFFFFF);
  src.d->SetBinaryValue(uid, "1.2.840.10008.1.3.10", 20);
  DS copy = NewDS();
  ASSERT_EQ(copy->CopyDS(nullptr, src.d.ds.get(), nullptr), DICOM_SUCCESS);
  pDICOMELEMENT first = copy->GetFirstKey(nullptr, TRUE);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Child(*copy, first, kMRDR), nullptr);
  // Three bytes padded to four, the same result that RefreshKeys gave above.
  EXPECT_EQ(Bytes(*copy, Child(*copy, first, kFileID)), std::string("A\\B "));
}

TEST(DirKeys, LoadedDirectoryKeysAreFilePositions) {
  auto recs = dirbytes::Hierarchy(2, 2, 2, 2);
  recs.push_back({"PRIVATE", -1, "MRDR\\FILE", -1, -2, -2, 0});
  // Record 3 is the first image. It loses its own file ID and refers by index to the record
  // appended last, which holds one.
  recs[3].fileID.clear();
  recs[3].mrdr = int(recs.size()) - 1;
  const std::vector<uint8_t> bytes = dirbytes::Build(recs);
  DS ds = NewDS();
  ASSERT_EQ(ds->LoadDSMemory(bytes.data(), V_UINT32(bytes.size()), 0), DICOM_SUCCESS);
  ds->RefreshKeys();
  Plain plain(*ds);
  const auto records = plain.Records();
  ASSERT_EQ(records.size(), recs.size());
  // The layout is in pre-order: the hierarchy walk meets the records in file order.
  size_t i = 0;
  // The bound lets i go one past the end at most, so a walk that loops fails on the ASSERT_LT
  // instead of running on.
  for (pDICOMELEMENT r = ds->GetFirstKey(nullptr, FALSE); r && i <= records.size(); r = ds->GetNextKey(r, FALSE), ++i) {
    ASSERT_LT(i, records.size());
    EXPECT_EQ(r, records[i]);
    EXPECT_EQ(TypeOf(*ds, r), recs[i].type);
    // A parent index of -1 stands for a root record, for which GetParentKey gives null.
    EXPECT_EQ(ds->GetParentKey(r), recs[i].parent < 0 ? nullptr : records[size_t(recs[i].parent)]);
  }
  EXPECT_EQ(i, records.size());
  // The image that referred to the MRDR carries its file ID now; the MRDR stays.
  EXPECT_EQ(Child(*ds, records[3], kMRDR), nullptr);
  EXPECT_EQ(Bytes(*ds, Child(*ds, records[3], kFileID)), "MRDR\\FILE ");  // as the file pads it
  EXPECT_EQ(TypeOf(*ds, records.back()), "PRIVATE");
  // New records get the smallest free key, far below the file positions.
  pDICOMELEMENT added = ds->InsertKey(records[2], "IMAGE", TRUE);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->nRecordOffset, 1u);
  // Key 1 is lower than its siblings' keys, yet the record is the last of its level: new records
  // are appended through the links.
  EXPECT_EQ(ds->GetLastKey(records[3], TRUE), added);
}

// Covers the C functions on the smallest useful tree, one patient with one study, where each
// answer is either of the two records or null.
TEST(DirKeys, CInterface) {
  DS ds = NewDS();
  pDICOMELEMENT p = V_DicomInsertKey(ds.get(), nullptr, "PATIENT", TRUE);
  ASSERT_NE(p, nullptr);
  pDICOMELEMENT s = V_DicomInsertKey(ds.get(), p, "STUDY", TRUE);
  EXPECT_EQ(V_DicomGetFirstKey(ds.get(), nullptr, TRUE), p);
  // Over the whole hierarchy the last record is the study, as it comes after its parent in the
  // walk.
  EXPECT_EQ(V_DicomGetLastKey(ds.get(), nullptr, FALSE), s);
  EXPECT_EQ(V_DicomGetNextKey(ds.get(), p, FALSE), s);
  EXPECT_EQ(V_DicomGetPrevKey(ds.get(), s, FALSE), p);
  EXPECT_EQ(V_DicomGetChildKey(ds.get(), p), s);
  EXPECT_EQ(V_DicomGetParentKey(ds.get(), s), p);
  EXPECT_EQ(V_DicomGetRootKey(ds.get(), s), p);
  EXPECT_EQ(std::u16string(V_DicomGetValueKey(ds.get(), s)), u"STUDY");
  EXPECT_EQ(V_DicomFindFirstKey(ds.get(), nullptr, "STUDY", FALSE), s);
  EXPECT_EQ(V_DicomFindLastKey(ds.get(), nullptr, "PATIENT", FALSE), p);
  // The only other record is a study, so there is no second PATIENT to find.
  EXPECT_EQ(V_DicomFindNextKey(ds.get(), p, FALSE), nullptr);
  EXPECT_EQ(V_DicomFindPrevKey(ds.get(), s, FALSE), nullptr);
  EXPECT_NE(Child(*ds, p, 0x00100020), nullptr);  // Patient ID from the Patient Key module
  V_DicomDeleteKey(ds.get(), p);
  // The study went with its patient, so the directory is empty again.
  EXPECT_EQ(V_DicomGetFirstKey(ds.get(), nullptr, TRUE), nullptr);
  // A null data set is answered with null.
  EXPECT_EQ(V_DicomInsertKey(nullptr, nullptr, "PATIENT", FALSE), nullptr);
}

// Random edits, then every navigation step of every record against the plain form.
TEST(DirKeys, IndexedNavigationAgreesWithThePlainForm) {
  // The fixed seed makes each run perform the same edits, so a step number in a failure message
  // can be reproduced.
  std::mt19937 rng(6);
  Dir d;
  const char* types[] = {"PATIENT", "STUDY", "SERIES", "IMAGE"};
  for (int step = 0; step < 300; ++step) {
    // Fetched again at each step, since a deletion frees records and pointers from an earlier step
    // may no longer be valid.
    auto recs = d.plain.Records();
    const unsigned op = rng() % 100;
    if (op < 55 || recs.empty()) {
      // About one insert in four goes to the root level. The empty test comes first, so the modulo
      // by recs.size() never sees zero.
      pDICOMELEMENT parent = recs.empty() || rng() % 4 == 0 ? nullptr : recs[rng() % recs.size()];
      ASSERT_NE(d->InsertKey(parent, types[rng() % 4], FALSE), nullptr);
    } else if (op < 75) {
      d->DeleteKey(recs[rng() % recs.size()]);
    } else if (op < 85) {
      // A caller re-keys a record in place to a key of its own (a file position, say),
      // links left as they are.
      std::set<V_UINT32> used;
      // Keys have to stay unique: if 1500 is drawn and already taken, 1501 is tried next. Links
      // that held the old key now dangle, and both forms have to treat them as no link.
      for (pDICOMELEMENT r : recs) used.insert(r->nRecordOffset);
      V_UINT32 key = 1000 + rng() % 1000;
      while (used.count(key)) ++key;
      recs[rng() % recs.size()]->nRecordOffset = key;
    } else if (op < 90) {
      // An element deleted behind the keys' back.
      pDICOMELEMENT r = recs[rng() % recs.size()];
      // The element may already be gone from an earlier step. A record without it reads as having
      // link 0.
      if (pDICOMELEMENT e = Child(*d, r, rng() % 2 ? kNext : kChild)) d->DeleteElement(e);
    } else {
      // A link value written through the value store, as a caller may.
      pDICOMELEMENT r = recs[rng() % recs.size()];
      if (pDICOMELEMENT e = Child(*d, r, kNext)) {
        // The target may be the record itself, an earlier one, or one that another record already
        // links to, so loops and shared targets build up over the steps.
        const V_UINT32 key = recs[rng() % recs.size()]->nRecordOffset;
        const V_UINT8 b[4] = {V_UINT8(key), V_UINT8(key >> 8), V_UINT8(key >> 16), V_UINT8(key >> 24)};
        d->SetBinaryValue(e, b, 4);
        // Both forms of the link are updated, as in Hand::Set; the plain form reads only this one.
        e->nRecordOffset = key;
      }
    }
    // The comparison runs after each edit, not once at the end, so an index that missed a change
    // shows up at the step that caused it.
    const Plain& p = d.plain;
    ASSERT_EQ(d->GetFirstKey(nullptr, TRUE), p.First()) << "step " << step;
    for (pDICOMELEMENT r : p.Records()) {
      ASSERT_EQ(d->GetNextKey(r, TRUE), p.NextL(r)) << "step " << step;
      ASSERT_EQ(d->GetPrevKey(r, TRUE), p.PrevL(r)) << "step " << step;
      ASSERT_EQ(d->GetChildKey(r), p.ChildK(r)) << "step " << step;
      ASSERT_EQ(d->GetParentKey(r), p.Parent(r)) << "step " << step;
      ASSERT_EQ(d->GetNextKey(r, FALSE), p.NextH(r)) << "step " << step;
      ASSERT_EQ(d->GetPrevKey(r, FALSE), p.PrevH(r)) << "step " << step;
      // With loops or several links to one key there is no natural first record. The plain form
      // settles it by file order and by where its walk stops, and the indexed result has to be
      // that same record.
      ASSERT_EQ(d->GetFirstKey(r, TRUE), p.LevelFirst(r)) << "step " << step;
      ASSERT_EQ(d->GetLastKey(r, TRUE), p.LevelLast(r)) << "step " << step;
    }
  }
}

}  // namespace
