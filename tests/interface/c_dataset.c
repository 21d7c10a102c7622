/* Data sets from plain C11 through VKDicom.h alone: a tree with sequences, values set and
 * read back, a copy into a second data set, and both freed. Exits non-zero on the first
 * failed check. */
#include <VKDicom/VKDicom.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

/* A failed check is counted and the run goes on; main turns the count into the exit code. The
   do/while wrapper makes the macro a single statement, so it can stand in an if without braces. */
#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* Puts the first letter in the high byte: VR('U', 'I') is 0x5549. */
#define VR(a, b) ((V_UINT16)(((a) << 8) | (b)))
#define ITEM 0xFFFEE000u

/* Filled by on_error through the user pointer, so it must live as long as the callback is
   installed. */
struct seen {
  int count;
  V_UINT16 last;
};

static V_INT32 on_error(pDICOMELEMENT element, V_UINT16 code, void* user) {
  struct seen* s = (struct seen*)user;
  (void)element;
  ++s->count;
  s->last = code;
  return 1;
}

/* The length must match exactly, padding included, before any bytes are read. That test and the
   64-byte limit keep the copy inside buf; a null element counts as a mismatch. */
static int value_is(VDicomDS* ds, pDICOMELEMENT e, const char* expected, V_UINT32 n) {
  char buf[64];
  if (!e || e->nLength != n || n > sizeof buf) return 0;
  if (!V_DicomGetBinaryValue(ds, e, buf, n)) return 0;
  return memcmp(buf, expected, n) == 0;
}

/* (0008,0016), (0010,0010), a sequence of two items, the second with a nested sequence. */
static void build(VDicomDS* ds) {
  pDICOMELEMENT name, sq, item, inner, uid;
  /* The later tag goes in first on purpose: the first element found afterwards is (0008,0016), so
     the set is kept in tag order and not in insertion order. A VR of 0 lets the library look the
     type up, here PN. */
  CHECK(V_DicomInsertElement(ds, NULL, FALSE, 0x00100010u, 0, FALSE, 0) != NULL);
  CHECK(V_DicomInsertElement(ds, NULL, FALSE, 0x00080016u, VR('U', 'I'), FALSE, 0) != NULL);
  name = V_DicomFindFirstElement(ds, NULL, 0x00100010u, TRUE);
  CHECK(name && name->nVR == VR('P', 'N'));
  CHECK(V_DicomSetBinaryValue(ds, name, "DOE^JOHN", 8));
  uid = V_DicomGetFirstElement(ds, NULL, TRUE, TRUE);
  CHECK(uid && uid->nTag == 0x00080016u);
  CHECK(V_DicomSetBinaryValue(ds, uid, "1.2.840.10008.5.1.4.1.1.7", 25));
  CHECK(uid->nLength == 26); /* padded with a zero byte */

  /* Inserted with VR 0 and length 0, the element still comes out as a sequence of undefined
     length, because the VR found for its tag is SQ. */
  sq = V_DicomInsertElement(ds, NULL, FALSE, 0x00081115u, 0, FALSE, 0);
  CHECK(sq && sq->nLength == 0xFFFFFFFFu && sq->nVR == VR('S', 'Q'));
  item = V_DicomInsertElement(ds, sq, TRUE, ITEM, 0, TRUE, 0xFFFFFFFFu);
  CHECK(item && V_DicomGetParentElement(ds, item) == sq);
  CHECK(V_DicomSetBinaryValue(ds, V_DicomInsertElement(ds, item, TRUE, 0x00081150u, 0, FALSE, 0), "1.2.3", 5));
  item = V_DicomInsertElement(ds, sq, TRUE, ITEM, 0, TRUE, 0xFFFFFFFFu);
  /* One variable walks down the nested sequence. Levels count from 0 at the top: sequence 0, item
     1, inner sequence 2, its item 3, and the text element 4. */
  inner = V_DicomInsertElement(ds, item, TRUE, 0x0040A730u, VR('S', 'Q'), FALSE, 0);
  inner = V_DicomInsertElement(ds, inner, TRUE, ITEM, 0, TRUE, 0xFFFFFFFFu);
  inner = V_DicomInsertElement(ds, inner, TRUE, 0x0040A160u, 0, FALSE, 0);
  CHECK(inner && V_DicomGetLevelElement(ds, inner) == 4);
  CHECK(V_DicomInsertBinaryValue(ds, inner, "TEXT", 0, 4));
  /* Inserts at byte offset 2 without overwriting: TEXT becomes TE--XT and grows from 4 to 6 bytes. */
  CHECK(V_DicomInsertBinaryValue(ds, inner, "--", 2, 2));
  CHECK(value_is(ds, inner, "TE--XT", 6));
  CHECK(V_DicomGetRootElement(ds, inner) == sq);
}

/* Passing FALSE makes the walk enter sequences and items instead of staying among siblings, so
   items count as elements too. */
static int count_tree(VDicomDS* ds) {
  int n = 0;
  pDICOMELEMENT e;
  for (e = V_DicomGetFirstElement(ds, NULL, FALSE, TRUE); e; e = V_DicomGetNextElement(ds, e, FALSE, TRUE)) ++n;
  return n;
}

int main(void) {
  VDicomDS* a = V_DicomCreateDS(NULL);
  VDicomDS* b = V_DicomCreateDS(NULL);
  struct seen seen = {0, 0};
  pDICOMELEMENT e;
  V_UINT32 cls = 0;
  V_UINT16 flags = 0;
  V_UINT8 preamble[128];
  CHECK(a && b);
  /* The rest needs both data sets, so this failure ends the run at once instead of being counted. */
  if (!a || !b) return 1;

  build(a);
  /* Two plain elements, the sequence, its two items, the UID in the first item, and the inner
     sequence, item and text in the second: 9. */
  CHECK(count_tree(a) == 9);
  V_DicomGetInfoDS(a, &cls, &flags);
  CHECK(cls == 9 && flags == (DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR));
  memset(preamble, 'P', sizeof preamble);
  V_DicomSetPreamble(a, preamble, sizeof preamble);
  V_DicomSetKeepPixelDataIntactFlag(a, TRUE);
  CHECK(V_DicomGetKeepPixelDataIntactFlag(a));

  /* The element-error callback. */
  V_DicomSetDebugDS(a, on_error, &seen);
  /* The tag already exists at this level, so the insert returns NULL and the callback receives the
     reason. A tag with element number 0 is refused in the same way, with a different code. */
  CHECK(V_DicomInsertElement(a, NULL, FALSE, 0x00100010u, 0, FALSE, 0) == NULL);
  CHECK(seen.count == 1 && seen.last == DICOM_DEBUG_DUPLICATE);
  CHECK(V_DicomInsertElement(a, NULL, FALSE, 0x00100000u, 0, FALSE, 0) == NULL);
  CHECK(seen.last == DICOM_DEBUG_BAD_TAG);
  CHECK(!V_DicomExistsElement(a, V_DicomGetFirstElement(b, NULL, TRUE, TRUE)));
  /* Removes the callback, so later calls on this data set no longer reach the local seen. */
  V_DicomSetDebugDS(a, NULL, NULL);

  /* Copy the whole tree into the second data set: it takes the flags and preamble. */
  CHECK(V_DicomCopyDS(b, NULL, a, NULL) == DICOM_SUCCESS);
  CHECK(count_tree(b) == count_tree(a));
  V_DicomGetPreamble(b, preamble, 200);
  CHECK(preamble[0] == 'P' && preamble[127] == 'P');
  CHECK(V_DicomGetKeepPixelDataIntactFlag(b));
  e = V_DicomFindFirstElement(b, NULL, 0x0040A160u, FALSE);
  CHECK(value_is(b, e, "TE--XT", 6));
  CHECK(value_is(b, V_DicomFindFirstElement(b, NULL, 0x00100010u, TRUE), "DOE^JOHN", 8));
  /* The copy has elements of its own: an element pointer from b is known to b and unknown to a,
     even though both hold the same tag and value. */
  CHECK(V_DicomExistsElement(b, e) && !V_DicomExistsElement(a, e));
  CHECK(!V_DicomIsVolatileElement(b, e));

  /* Delete in the copy; the original is unchanged. */
  e = V_DicomFindFirstElement(b, NULL, 0x00081115u, TRUE);
  /* (0008,1115) sorts between (0008,0016) and (0010,0010): the next sibling takes its place. */
  CHECK(V_DicomDeleteElement(b, e) == V_DicomFindFirstElement(b, NULL, 0x00100010u, TRUE));
  /* Deleting the sequence takes its whole subtree along, 7 elements with the sequence itself, so 9
     becomes 2 in the copy while the source keeps its 9. */
  CHECK(count_tree(b) == 2 && count_tree(a) == 9);
  V_DicomFreeValue(b, V_DicomGetFirstElement(b, NULL, TRUE, TRUE));

  /* A reset empties the data set but keeps the object, which still has to be freed. */
  V_DicomResetDS(a);
  CHECK(count_tree(a) == 0);
  V_DicomFreeDS(a);
  V_DicomFreeDS(b);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
