// The writer over whatever the reader makes of arbitrary bytes (VDicomDS::SaveDS into
// memory, then LoadDSMemory of the result).
//
// Input: byte 0 chooses the save (bits 0-1: implicit LE, explicit LE, explicit BE,
// deflated; bit 2 group lengths; bit 3 explicit lengths; bit 4 a Part 10 file rather
// than a bare data set; bit 5 leave group 0002 out); the rest is loaded with detection.
// A save may fail (a value that cannot be read, a directory link to nothing); a save
// that succeeds must reload, hold the same tags, and be exactly as long as the length
// functions say.
#include <VKDicom/VDicomDS.hpp>
#include <VKDicom/VDicomTag.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint8_t g_nFlagByte = 0;
size_t g_nSize = 0;

[[noreturn]] void Fail(const char* why) {
  fprintf(stderr, "save_roundtrip: %s (flag byte 0x%02x, %zu bytes)\n", why, g_nFlagByte, g_nSize);
  std::abort();
}

V_UINT16 SaveFlagsOf(uint8_t b) {
  static const V_UINT16 kEncoding[] = {DS_LITTLE_ENDIAN | DS_IMPLICIT_VR, DS_LITTLE_ENDIAN | DS_EXPLICIT_VR,
                                       DS_BIG_ENDIAN | DS_EXPLICIT_VR, DS_DEFLATED};
  V_UINT16 n = kEncoding[b & 3];
  if (b & 0x04) n |= DS_GROUP_LENGTHS;
  if (b & 0x08) n |= DS_LENGTH_EXPLICIT;
  n |= (b & 0x10) ? DS_METAHEADER_PRESENT : DS_METAHEADER_ABSENT;
  if (b & 0x20) n |= DS_EXCLUDE_METAHEADER_GROUP;
  return n;
}

// Tags in tree order; bNoMeta leaves group 0002 (and what lies below it) out.
std::vector<V_UINT32> Tags(VDicomDS* ds, bool bTopOnly, bool bNoMeta = false) {
  std::vector<V_UINT32> v;
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, bTopOnly, TRUE); p; p = ds->GetNextElement(p, bTopOnly, TRUE)) {
    bool bMeta = false;
    for (pDICOMELEMENT q = p; q; q = q->pParent) bMeta |= (q->nTag >> 16) == 0x0002;
    if (!(bNoMeta && bMeta)) v.push_back(p->nTag);
  }
  return v;
}

// The reader takes a big-endian group 0x0200 for a little-endian 0002 (writers that
// leave the meta group little endian): such a tree does not come back from big endian.
bool HasGroup0200(VDicomDS* ds) {
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, TRUE); p; p = ds->GetNextElement(p, FALSE, TRUE))
    if ((p->nTag >> 16) == 0x0200) return true;
  return false;
}

// Implicit data take the VR from the tag table: a value under a sequence's tag is read
// back as a sequence (and fails to parse), so such a tree does not come back implicit.
bool HasValueUnderSequenceTag(VDicomDS* ds) {
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, TRUE); p; p = ds->GetNextElement(p, FALSE, TRUE)) {
    if (p->nLength == 0xFFFFFFFF) continue;
    pDICOMTAG t = VDicomTag::Find(p->nTag);
    if (t && t->nVR == V_UINT16('S' << 8 | 'Q')) return true;
  }
  return false;
}

V_UINT32 OddLengths(VDicomDS* ds) {
  V_UINT32 n = 0;
  for (pDICOMELEMENT p = ds->GetFirstElement(nullptr, FALSE, TRUE); p; p = ds->GetNextElement(p, FALSE, TRUE))
    if (p->nLength != 0xFFFFFFFF && (p->nLength & 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  g_nFlagByte = data[0];
  g_nSize = size;
  VDicomDS* ds = V_DicomCreateDS(nullptr);
  if (!ds) return 0;
  if (V_DicomLoadDSMemory(ds, data + 1, V_UINT32(size - 1), 0) != DICOM_SUCCESS) {
    V_DicomFreeDS(ds);
    return 0;
  }
  const V_UINT16 F = SaveFlagsOf(data[0]);
  pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(0);
  VDicomFile out;
  if (!block || !out.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY | DICOM_FILE_WRITE)) {
    if (block) V_DicomFreeMemoryBlock(block);
    V_DicomFreeDS(ds);
    return 0;
  }
  const std::vector<V_UINT32> before = Tags(ds, FALSE);
  const V_UINT16 r = ds->SaveDS(&out, F);
  if (Tags(ds, FALSE) != before) Fail("the save changed the tree");
  if (r == DICOM_SUCCESS) {
    const auto* p = static_cast<const uint8_t*>(V_DicomGetMemoryBlockData(block));
    const std::vector<uint8_t> bytes(p, p + V_DicomGetMemoryBlockSize(block));
    // The flags as written: an encapsulated transfer syntax forces explicit VR little
    // endian and no deflate.
    V_UINT16 nTS = 0, nCompression = 0;
    ds->GetTS(&nTS, &nCompression, nullptr);
    V_UINT16 Fw = F;
    if (nCompression) Fw = V_UINT16((F & ~(DS_BIG_ENDIAN | DS_IMPLICIT_VR | DS_DEFLATED)) | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
    else if (F & DS_DEFLATED) Fw = V_UINT16(F | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
    // Measure the tree as written: with the transfer syntax UID that was written.
    pDICOMELEMENT ts = ds->FindFirstElement(nullptr, 0x00020010u, TRUE);
    const bool bStored = !nCompression && !(F & DS_EXCLUDE_METAHEADER_GROUP) && (ts || (F & DS_METAHEADER_PRESENT));
    if (bStored && !ds->SetTS(Fw, 0)) Fail("SetTS failed");
    if (!(Fw & DS_DEFLATED)) {
      const V_UINT64 n = V_UINT64(ds->GetLengthSequence(nullptr, Fw)) + ((Fw & DS_METAHEADER_PRESENT) ? 132 : 0);
      if (n != bytes.size()) Fail("GetLengthSequence differs from the bytes written");
    }
    // Reload. Odd lengths are refused in bare data, and deflated data without a meta
    // group (bare, or with group 0002 left out) name nothing; both are skipped. Implicit
    // data with defined lengths may turn an unknown private sequence into a value: then
    // only the top level is compared.
    const bool bBareDeflated =
        (Fw & DS_DEFLATED) && (!(Fw & DS_METAHEADER_PRESENT) || (Fw & DS_EXCLUDE_METAHEADER_GROUP));
    const V_UINT32 nOdd = OddLengths(ds);
    const bool bOdd = (Fw & DS_METAHEADER_PRESENT) ? nOdd > 50 : nOdd > 0;
    const bool bQuirk = ((Fw & DS_BIG_ENDIAN) && HasGroup0200(ds)) ||
                        ((Fw & DS_IMPLICIT_VR) && HasValueUnderSequenceTag(ds));
    if (!bytes.empty() && !bBareDeflated && !bOdd && !bQuirk) {
      VDicomDS* back = V_DicomCreateDS(nullptr);
      if (back) {
        const V_UINT16 nLoad = V_UINT16((Fw & DS_METAHEADER_PRESENT) ? DS_METAHEADER_PRESENT : DS_METAHEADER_ABSENT) |
                               V_UINT16((Fw & DS_BIG_ENDIAN) ? DS_BIG_ENDIAN : DS_LITTLE_ENDIAN) |
                               V_UINT16((Fw & DS_IMPLICIT_VR) ? DS_IMPLICIT_VR : DS_EXPLICIT_VR);
        if (back->LoadDSMemory(bytes.data(), V_UINT32(bytes.size()), nLoad) != DICOM_SUCCESS) Fail("the output does not reload");
        const bool bTop = (Fw & DS_IMPLICIT_VR) && (Fw & DS_LENGTH_EXPLICIT);
        const bool bNoMeta = Fw & DS_EXCLUDE_METAHEADER_GROUP;
        if (Tags(back, bTop, bNoMeta) != Tags(ds, bTop, bNoMeta)) Fail("the reloaded tags differ");
        V_DicomFreeDS(back);
      }
    }
  }
  out.Close(FALSE);
  V_DicomFreeMemoryBlock(block);
  V_DicomFreeDS(ds);
  return 0;
}
