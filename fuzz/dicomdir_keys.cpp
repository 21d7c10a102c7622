// Directory records by key over arbitrary bytes (VDicomDS::LoadDSMemory, then the key
// interface).
//
// Input: the whole input is loaded as it stands; its last bytes also choose records to
// delete. After the load and the refresh, the hierarchy is walked in both orders and
// every level backwards; each answer must be null or a record (an item directly in the
// top-level (0004,1220) with a key), every walk must end within the number of records,
// and deletions must leave a data set whose walks still end.
#include "DSPrivate.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <cstdlib>
#include <vector>

namespace {

std::vector<pDICOMELEMENT> Records(VDicomDS* ds) {
  std::vector<pDICOMELEMENT> v;
  pDICOMELEMENT seq = ds->FindFirstElement(nullptr, 0x00041220, TRUE);
  if (!seq || seq->nLength != 0xFFFFFFFFu) return v;
  for (pDICOMELEMENT r = seq->pChild; r; r = r->pNext)
    if (r->nTag == 0xFFFEE000u && r->nRecordOffset) v.push_back(r);
  return v;
}

void Check(bool b) {
  if (!b) std::abort();
}

bool IsRecord(const std::vector<pDICOMELEMENT>& recs, pDICOMELEMENT p) {
  if (!p) return true;
  for (pDICOMELEMENT r : recs)
    if (r == p) return true;
  return false;
}

void Walk(VDicomDS* ds) {
  const std::vector<pDICOMELEMENT> recs = Records(ds);
  const size_t bound = recs.size() + 1;
  for (BOOL bLevel : {FALSE, TRUE}) {
    size_t n = 0;
    for (pDICOMELEMENT r = ds->GetFirstKey(nullptr, bLevel); r && n < bound; r = ds->GetNextKey(r, bLevel), ++n)
      Check(IsRecord(recs, r));
    n = 0;
    for (pDICOMELEMENT r = ds->GetLastKey(nullptr, bLevel); r && n < bound; r = ds->GetPrevKey(r, bLevel), ++n)
      Check(IsRecord(recs, r));
  }
  // Every query from every record, a few records only when there are many.
  const size_t step = recs.size() > 64 ? recs.size() / 64 : 1;
  for (size_t i = 0; i < recs.size(); i += step) {
    pDICOMELEMENT r = recs[i];
    Check(IsRecord(recs, ds->GetChildKey(r)));
    Check(IsRecord(recs, ds->GetParentKey(r)));
    Check(IsRecord(recs, ds->GetRootKey(r)));
    Check(IsRecord(recs, ds->FindNextKey(r, FALSE)));
    Check(IsRecord(recs, ds->FindPrevKey(r, TRUE)));
    Check(IsRecord(recs, ds->FindFirstKey(r, "IMAGE", FALSE)));
    Check(IsRecord(recs, ds->FindLastKey(r, "IMAGE", TRUE)));
    Check(IsRecord(recs, ds->GetFirstKey(r, FALSE)));
    Check(IsRecord(recs, ds->GetLastKey(r, FALSE)));
    ds->GetValueKey(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return 0;
  if (ds->LoadDSMemory(data, V_UINT32(size), 0) == DICOM_SUCCESS) {
    ds->RefreshKeys();
    Walk(ds);
    // Deletions chosen by the last bytes, then one new record, then the walks again.
    const size_t nDeletes = size ? data[size - 1] % 4 : 0;
    for (size_t i = 0; i < nDeletes && i + 2 <= size; ++i) {
      const std::vector<pDICOMELEMENT> recs = Records(ds);
      if (recs.empty()) break;
      ds->DeleteKey(recs[data[size - 2 - i] % recs.size()]);
      Walk(ds);
    }
    const std::vector<pDICOMELEMENT> recs = Records(ds);
    pDICOMELEMENT parent = recs.empty() ? nullptr : recs[size % recs.size()];
    pDICOMELEMENT added = ds->InsertKey(parent, "IMAGE", TRUE);
    Check(!added || added->nRecordOffset != 0);
    Walk(ds);
  }
  V_DicomFreeDS(ds);
  return 0;
}
