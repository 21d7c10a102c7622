/* The tag table through the C interface alone: the rows of the look-up table, an
   application row, Delete, SetName, Reset and Default. Exits 0 when all hold. */
#include <VKDicom/VKDicom.h>

#include <stdio.h>

/* Drives the tag table from plain C, which also shows that the public header compiles as C. Failed
   checks are counted here and do not stop the run; main turns the count into the exit code. The
   steps build on each other: look-ups on the defaults, then edits around one application row, then
   Reset and Default. */
static int g_failures = 0;

/* The do/while makes the macro a single statement, so it can stand under an if without braces, as
   it does in the loop below. */
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                    \
    }                                                                  \
  } while (0)

/* Two null pointers are equal; a null and a text are not. */
static int SameText(const V_WCHAR* a, const V_WCHAR* b) {
  if (!a || !b) return a == b;
  while (*a && *a == *b) ++a, ++b;
  /* Equal only if both stopped at the terminator; "Item" against "Items" compares 0 with 's'. */
  return *a == *b;
}

/* The first letter goes in the high byte: 'U', 'S' gives 0x5553. It stays a constant expression,
   as the static table requires. */
#define VR2(a, b) ((V_UINT16)(((a) << 8) | (b)))

struct Case {
  V_UINT32 nTag;
  const V_WCHAR* pszName; /* null: no row */
  V_UINT16 nVR;           /* 0: not checked */
};

int main(void) {
  static const struct Case cases[] = {
      {0x60020010, u"Overlay Rows", VR2('U', 'S')},
      {0x60010010, 0, 0},
      {0x60FE0010, u"Overlay Rows", VR2('U', 'S')},
      {0x50FE3000, u"Curve Data (Retired)", VR2('O', 'W')},
      {0x00203105, u"Source Image IDs (Retired)", 0},
      {0x00280400, u"Transform Label (Retired)", 0},
      {0x00280410, u"Rows For Nth Order Coefficients (Retired)", 0},
      {0x7FE00010, u"Pixel Data", VR2('O', 'W')},
      {0x7FE00020, u"Coefficients SDVN (Retired)", 0},
      {0x7F100010, u"Variable Pixel Data (Retired)", 0},
      {0x10001235, u"Shift Table Triplet (Retired)", 0},
      {0x1010ABCD, u"Zonal Map (Retired)", 0},
      {0xFFFEE000, u"Item", VR2('O', 'B')},
      {0x00090010, u"SPI Release 1 - Comments", 0},
      {0x00190010, u"SIEMENS CM VA0 CMS - Net Frequency", VR2('D', 'S')},
      {0x0040050A, u"Specimen Accession Number", 0},
      {0x00100010, u"Patient's Name", VR2('P', 'N')},
      {0x00280030, u"Pixel Spacing", VR2('D', 'S')},
  };
  size_t i;
  V_UINT32 n;
  pDICOMTAG t, app, last;

  CHECK(V_DicomDefaultTag());
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    t = V_DicomFindTag(cases[i].nTag);
    if (!cases[i].pszName) {
      CHECK(t == 0);
      continue;
    }
    CHECK(t != 0);
    /* CHECK does not leave the loop, so a null row has to be skipped before it is read. */
    if (!t) continue;
    if (!SameText(t->pszName, cases[i].pszName)) {
      fprintf(stderr, "row %u: wrong name for %08X\n", (unsigned)i, (unsigned)cases[i].nTag);
      ++g_failures;
    }
    if (cases[i].nVR) CHECK(t->nVR == cases[i].nVR);
  }
  t = V_DicomFindTag(0x00280030);
  CHECK(t && t->nMinVM == 2 && t->nMaxVM == 2 && t->nDivideVM == 2);
  t = V_DicomFindTag(0x00203105);
  CHECK(t && t->nMaxVM == DICOM_VM_N);

  /* The count of the untouched defaults, used again after the refused insert and at the end. */
  n = V_DicomGetCountTag();
  last = V_DicomGetLastTag();
  CHECK(V_DicomFindIndexTag(n - 1) == last);
  CHECK(V_DicomFindIndexTag(n) == 0);
  CHECK(V_DicomGetNextTag(last) == 0);
  CHECK(V_DicomGetPrevTag(V_DicomGetFirstTag()) == 0);
  CHECK(V_DicomInsertTag(0x00090011, 0xFFFFFFFF, 0, VR2('L', 'O'), 1, 1, 1) == 0);
  CHECK(V_DicomGetCountTag() == n);

  app = V_DicomInsertTag(0x00100010, 0xFFFFFFFF, u"Mine", VR2('L', 'O'), 1, 1, 1);
  CHECK(app && V_DicomExistsTag(app) && V_DicomGetLastTag() == app);
  t = V_DicomFindTag(0x00100010);
  /* The default row comes earlier in the list and still wins over the new one. */
  CHECK(t && t != app);
  CHECK(V_DicomDeleteTag(t) != 0);
  CHECK(V_DicomFindTag(0x00100010) == app);
  CHECK(V_DicomSetNameTag(app, u"Renamed"));
  /* A null name is refused, and the next check shows that the earlier name stayed. */
  CHECK(!V_DicomSetNameTag(app, 0));
  CHECK(SameText(V_DicomFindTag(0x00100010)->pszName, u"Renamed"));
  CHECK(V_DicomDeleteTag(app) == V_DicomGetLastTag());

  V_DicomResetTag();
  CHECK(V_DicomGetCountTag() == 0 && V_DicomFindTag(0x00100010) == 0 && V_DicomGetFirstTag() == 0);
  CHECK(V_DicomDefaultTag());
  /* The same count as at the start: Default rebuilds the full table, including the row deleted
     above. */
  CHECK(V_DicomGetCountTag() == n);
  CHECK(!V_DicomExistsTag(0));

  if (g_failures) fprintf(stderr, "%d check(s) failed\n", g_failures);
  return g_failures ? 1 : 0;
}
