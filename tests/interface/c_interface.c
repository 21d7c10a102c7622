/* Calls the C interface from plain C11 with real checks; exits non-zero on the first
 * failed check. Built with -pedantic against include/ only. */
#include <VKDicom/VKDicom.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* V_WCHAR strings are compared by hand because the C wide functions work on wchar_t, whose size
   depends on the platform. The cast through unsigned char keeps characters from 0x80 up from
   turning negative. Both strings must end together, so Test does not equal Tes, and a null first
   string equals nothing. */
static int wide_equals(const V_WCHAR* a, const char* b) {
  if (!a) return 0;
  while (*a && *b && *a == (V_WCHAR)(unsigned char)*b) { ++a; ++b; }
  return *a == 0 && *b == 0;
}

static void check_frame(void) {
  /* Each call returns the mode in force before it. Setting 0 selects mode 1, which is why the
     second call returns 1; the last call leaves mode 1 set. */
  CHECK(V_DicomSetMemoryAllocation(0) == 0);
  CHECK(V_DicomSetMemoryAllocation(2) == 1);
  CHECK(V_DicomSetMemoryAllocation(1) == 2);
  CHECK(strcmp(V_DicomGetErrorNameA(DICOM_ERROR_MEMORY), "DICOM_ERROR_MEMORY") == 0);
  CHECK(V_DicomGetErrorTextA(DICOM_ERROR_NET_CONNREFUSED) != NULL);
  /* A code that is not in the error table gives NULL for both name and text, so callers must test
     before printing. */
  CHECK(V_DicomGetErrorNameA(1) == NULL);
  CHECK(V_DicomGetErrorTextA(1) == NULL);
}

static void check_vr(void) {
  /* Spelled out letter by letter because an L string has the platform's wchar_t, which can be
     wider than V_WCHAR. */
  static const V_WCHAR name[] = {'T', 'e', 's', 't', 0};
  static const V_WCHAR other[] = {'O', 't', 'h', 'e', 'r', 0};
  V_UINT32 count = V_DicomGetCountVR();
  pDICOMVR first = V_DicomGetFirstVR(), last = V_DicomGetLastVR(), ul, added;
  /* Indexes run from 0 to count - 1, so with 34 entries index 33 is the last and 34 gives NULL.
     The neighbour calls return NULL at both ends. */
  CHECK(count == 34);
  CHECK(first && first->nCode == 0x4145);
  CHECK(V_DicomGetPrevVR(first) == NULL);
  CHECK(V_DicomGetNextVR(first) == V_DicomFindIndexVR(1));
  CHECK(V_DicomFindIndexVR(count - 1) == last && V_DicomFindIndexVR(count) == NULL);
  CHECK(V_DicomGetNextVR(last) == NULL && V_DicomGetPrevVR(last) == V_DicomFindIndexVR(count - 2));
  ul = V_DicomFindVR(0x554C);
  CHECK(ul && ul->nUnitSize == 4 && (ul->nFlags & VR_FLAG_BINARY) && wide_equals(ul->pszName, "Unsigned Long"));
  CHECK(V_DicomExistsVR(ul));
  CHECK(V_DicomFindIndexVR(26) == V_DicomFindVR(0x4F46));
  /* The new entry joins the end of the list. With nothing behind it, deleting it returns the entry
     before it, the old last one. */
  added = V_DicomInsertVR(0x5858, name, 10, VR_FLAG_STRING, 1);
  CHECK(added && V_DicomGetCountVR() == count + 1 && V_DicomFindVR(0x5858) == added);
  CHECK(V_DicomSetNameVR(added, other) && wide_equals(added->pszName, "Other"));
  CHECK(!V_DicomSetNameVR(added, NULL));
  CHECK(V_DicomDeleteVR(added) == last);
  CHECK(V_DicomFindVR(0x5858) == NULL);
  /* The reset drops the whole table, so first, last and ul must not be used after it. The defaults
     are loaded again because later checks expect a full table. */
  V_DicomResetVR();
  CHECK(V_DicomGetCountVR() == 0 && V_DicomGetFirstVR() == NULL);
  CHECK(V_DicomDefaultVR() && V_DicomGetCountVR() == count);
}

static void check_uid(void) {
  static const V_WCHAR implicit[] = {'1', '.', '2', '.', '8', '4', '0', '.', '1', '0', '0', '0', '8', '.', '1', '.', '2', 0};
  static const V_WCHAR mine[] = {'1', '.', '2', '.', '3', 0};
  static const V_WCHAR name[] = {'M', 'i', 'n', 'e', 0};
  V_UINT32 count = V_DicomGetCountUID();
  /* The list begins with index 0, so this UID, found at index 1, has the first entry as its
     predecessor. */
  pDICOMUID uid = V_DicomFindUID(implicit), added;
  CHECK(count == 160);
  CHECK(uid && uid->nType == DICOM_UID_TYPE_TRANSFER_NATIVE && uid == V_DicomFindIndexUID(1));
  CHECK(V_DicomGetPrevUID(uid) == V_DicomGetFirstUID() && V_DicomGetNextUID(V_DicomGetFirstUID()) == uid);
  CHECK(V_DicomFindIndexUID(count - 1) == V_DicomGetLastUID() && V_DicomFindIndexUID(count) == NULL);
  CHECK(V_DicomExistsUID(uid) && V_DicomFindUID(NULL) == NULL && V_DicomFindUID(mine) == NULL);
  /* Same pattern as for the VR table: append, find, rename, delete, then empty and refill. Looking
     up NULL finds nothing, and renaming a NULL entry reports failure. */
  added = V_DicomInsertUID(mine, name, DICOM_UID_TYPE_OTHER);
  CHECK(added && V_DicomFindUID(mine) == added && V_DicomGetCountUID() == count + 1);
  CHECK(V_DicomSetNameUID(added, implicit) && !V_DicomSetNameUID(NULL, name));
  CHECK(V_DicomDeleteUID(added) == V_DicomGetLastUID());
  V_DicomResetUID();
  CHECK(V_DicomGetCountUID() == 0 && V_DicomFindUID(implicit) == NULL);
  CHECK(V_DicomDefaultUID() && V_DicomGetCountUID() == count);
}

static void check_engine(void) {
  static const V_WCHAR ob[] = {'X', 0};
  /* An extra entry that should not outlive the engine: shutdown empties both tables, and startup
     brings back the defaults without it. */
  V_DicomInsertVR(0x5959, ob, 0, 0, 1);
  V_DicomEngineShutdown();
  CHECK(V_DicomGetCountVR() == 0 && V_DicomGetCountUID() == 0 && V_DicomFindVR(0x554C) == NULL);
  /* A second shutdown in a row has to be harmless, and startup must still work after it. */
  V_DicomEngineShutdown();
  V_DicomEngineStartup(0);
  CHECK(V_DicomGetCountVR() == 34 && V_DicomGetCountUID() == 160 && V_DicomFindVR(0x5959) == NULL);
}

static void check_data_set(void) {
  VDicomDS* ds = V_DicomCreateDS(NULL);
  static const V_UINT16 rows[2] = {512, 7};
  static const double center = 1.0;
  pDICOMELEMENT us;
  V_UINT32 got[2] = {0, 0};
  CHECK(ds != NULL);
  /* Typed values: a setter, a getter into the cache and FindGetValue with conversion. */
  us = V_DicomInsertElement(ds, NULL, FALSE, 0x00280010, 0, FALSE, 0);
  /* The setter takes a count of values, not bytes, and returns 1 for success. The getter takes a
     start index and a count, so (1, 1) yields the second value, 7. */
  CHECK(us && V_DicomSetShortValue(ds, us, rows, 2) == 1 && V_DicomGetCountValue(ds, us) == 2);
  CHECK(V_DicomGetShortValue(ds, us, 1, 1) && *V_DicomGetShortValue(ds, us, 1, 1) == 7);
  /* Type 2 asks for 32-bit numbers, so the stored 16-bit values are widened while they are copied
     into got. */
  CHECK(V_DicomFindGetValue(ds, NULL, 0x00280010, got, 0, 2, 2) == 2 && got[0] == 512 && got[1] == 7);
  /* (0028,1050) holds decimal text, so the double is written as characters and parsed again on
     reading; 1.0 survives that exactly. */
  us = V_DicomInsertElement(ds, NULL, FALSE, 0x00281050, 0, FALSE, 0);
  CHECK(us && V_DicomSetDoubleValue(ds, us, &center, 1) == 1 && V_DicomGetDoubleValue(ds, us, 0, 1) &&
        *V_DicomGetDoubleValue(ds, us, 0, 1) == 1.0);
  V_DicomFreeDS(ds);
  V_DicomFreeDS(NULL);
}

static void check_memory_blocks(void) {
  /* A size of 0 is not a failure: the block exists and must be freed, but has no data pointer. A
     null block reads as size 0 with no data, and freeing it is allowed. */
  pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(16), empty = V_DicomAllocMemoryBlock(0);
  unsigned char* bytes;
  CHECK(block && V_DicomGetMemoryBlockSize(block) == 16);
  bytes = (unsigned char*)V_DicomGetMemoryBlockData(block);
  /* The first and last bytes are tested to show that new blocks arrive zeroed. */
  CHECK(bytes && bytes[0] == 0 && bytes[15] == 0);
  CHECK(empty && V_DicomGetMemoryBlockSize(empty) == 0 && V_DicomGetMemoryBlockData(empty) == NULL);
  CHECK(V_DicomGetMemoryBlockSize(NULL) == 0 && V_DicomGetMemoryBlockData(NULL) == NULL);
  V_DicomFreeMemoryBlock(block);
  V_DicomFreeMemoryBlock(empty);
  V_DicomFreeMemoryBlock(NULL);
}

/* The order matters: the VR and UID checks expect the default tables at the start and restore them
   at the end, and check_engine finishes with a startup so that check_data_set can look up VRs by
   tag. */
int main(void) {
  check_frame();
  check_vr();
  check_uid();
  check_engine();
  check_data_set();
  check_memory_blocks();
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
