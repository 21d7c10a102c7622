/* The context-group cases of the older edition through the C interface, from plain
 * C11 against include/ only; exits non-zero on the first failed check. */
#include <VKDicom/VKDicom.h>

#include <stdio.h>

/* Drives the context-group functions of the C interface through one long scenario and reports
   failures through the exit status. CHECK prints a failed condition and adds to this counter
   without stopping, and main turns the counter into 0 or 1. The steps of check_groups share the
   library's single list of groups, so their order matters: counts and neighbours expected later
   depend on what was loaded, inserted and deleted before. W supplies the wide strings and
   wide_equals reads them back. */
static int failures = 0;

/* The do/while wrapper makes the macro one statement, so it can stand after an if without braces,
   as in the concept loop below. */
#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

/* ASCII text as a zero-terminated wide string, in one of a few static buffers. */
static const V_WCHAR* W(const char* s) {
  /* The buffers are reused in turn, so a result lasts until the fourth call after it. One call
     with four W arguments just fits; a fifth would overwrite the first. */
  static V_WCHAR buf[4][64];
  static int next = 0;
  V_WCHAR* out = buf[next++ & 3];
  size_t i = 0;
  /* Stops at 63 characters to keep room for the terminator. The cast through unsigned char keeps a
     negative char from being sign-extended. */
  for (; s[i] && i < 63; ++i) out[i] = (V_WCHAR)(unsigned char)s[i];
  out[i] = 0;
  return out;
}

static int wide_equals(const V_WCHAR* a, const char* b) {
  /* A null string equals nothing, not even "". */
  if (!a) return 0;
  while (*a && *b && *a == (V_WCHAR)(unsigned char)*b) { ++a; ++b; }
  /* Both strings must have ended, so "CID 2" does not match "CID 29". */
  return *a == 0 && *b == 0;
}

static void check_groups(void) {
  VALUEDATETIME v;
  pDICOMCONTEXTGROUP g2, second, g30, g29, mine, other;
  pDICOMCODEDCONCEPT c, left;
  V_UINT32 n30, n29, i;

  v.nYear = 2020; v.nMonth = 1; v.nDay = 2; v.nHours = 0; v.nMinutes = 0; v.nSeconds = 0;
  v.nFractions = 0; v.nOffset = 0;

  CHECK(V_DicomGetCountContextGroup() == 0); /* nothing at start-up */
  CHECK(V_DicomGetFirstContextGroup() == NULL && V_DicomGetLastContextGroup() == NULL);

  CHECK(V_DicomLoadContextGroup(W("  cid 2 ")) == DICOM_SUCCESS);
  g2 = V_DicomFindContextGroup(W("CID 2"));
  CHECK(g2 && wide_equals(g2->pszContextIdentifier, "CID 2") && V_DicomExistsContextGroup(g2));
  CHECK(g2 && g2->pVersion && g2->pVersion->nYear == 2002 && g2->bExtensible == 1);
  CHECK(V_DicomGetCountCodedConcept(g2) == 45);
  c = V_DicomGetFirstCodedConcept(g2);
  CHECK(c && wide_equals(c->pszCodingSchemeDesignator, "SNM3") && wide_equals(c->pszCodeValue, "G-A100") &&
        wide_equals(c->pszCodeMeaning, "Right"));
  CHECK(V_DicomGetCodedConceptGroup(c) == g2 && V_DicomExistsCodedConcept(c));
  CHECK(V_DicomGetPrevCodedConcept(c) == NULL && V_DicomFindIndexCodedConcept(g2, 0) == c);
  /* The scheme is found under another designator, 99sdm for SNM3, and both keys match regardless
     of case. */
  left = V_DicomFindCodedConcept(g2, W("99sdm"), W("g-a101"));
  CHECK(left && wide_equals(left->pszCodeMeaning, "Left") && V_DicomGetNextCodedConcept(c) == left);
  CHECK(V_DicomGetLastCodedConcept(g2) == V_DicomFindIndexCodedConcept(g2, 44));
  CHECK(V_DicomFindCodedConcept(NULL, W("SNM3"), W("G-A100")) == NULL);
  CHECK(V_DicomFindCodedConcept(g2, W(""), W("G-A100")) == NULL);

  /* With a last argument of 1 an identifier already in the list is refused; with 0 a duplicate is
     accepted, but a null version is not. */
  CHECK(V_DicomInsertContextGroup(W("CID 2"), W("x"), 1, &v, 1) == NULL);
  CHECK(V_DicomInsertContextGroup(W("CID 2"), W("x"), 1, NULL, 0) == NULL);
  second = V_DicomInsertContextGroup(W("CID 2"), W("x"), 1, &v, 0);
  /* With two groups of the same identifier, the search returns the earlier one. */
  CHECK(second && second != g2 && V_DicomFindContextGroup(W("cid 2")) == g2);
  CHECK(V_DicomGetNextContextGroup(g2) == second && V_DicomGetPrevContextGroup(second) == g2);
  CHECK(V_DicomGetCountContextGroup() == 2 && V_DicomFindIndexContextGroup(1) == second);
  CHECK(V_DicomFindIndexContextGroup(2) == NULL);

  /* An empty string as third argument is refused, whereas NULL is accepted there in the next call. */
  CHECK(V_DicomInsertCodedConcept(g2, W("DCM"), W(""), W("X"), W("Y"), NULL, NULL, 0) == NULL);
  c = V_DicomInsertCodedConcept(second, W("DCM"), NULL, W("X"), W("Y"), &v, NULL, 0);
  CHECK(c && c->pContextGroupLocalVersion && c->pContextGroupLocalVersion->nDay == 2);
  /* The duplicate test ignores case: dcm and x collide with DCM and X. */
  CHECK(V_DicomInsertCodedConcept(second, W("dcm"), NULL, W("x"), W("Z"), NULL, NULL, 1) == NULL);
  /* A blank meaning is rejected and leaves the old text in place; a valid one is stored trimmed. */
  CHECK(!V_DicomSetCodedConceptCodeMeaning(c, W("   ")) && wide_equals(c->pszCodeMeaning, "Y"));
  CHECK(V_DicomSetCodedConceptCodeMeaning(c, W("  New ")) && wide_equals(c->pszCodeMeaning, "New"));
  CHECK(V_DicomDeleteCodedConcept(c) == NULL && V_DicomGetCountCodedConcept(second) == 0);

  /* Deleting every concept, then Default, restores 45 and keeps the group's own fields. */
  while (V_DicomGetFirstCodedConcept(second)) V_DicomDeleteCodedConcept(V_DicomGetFirstCodedConcept(second));
  CHECK(V_DicomDefaultContextGroup(second) && V_DicomGetCountCodedConcept(second) == 45);
  CHECK(wide_equals(second->pszName, "x") && second->pVersion->nYear == 2020);
  CHECK(V_DicomDeleteContextGroup(second) == g2);

  CHECK(V_DicomLoadContextGroup(W("CID 30")) == DICOM_SUCCESS);
  CHECK(V_DicomLoadContextGroup(W("CID 29")) == DICOM_SUCCESS);
  g30 = V_DicomFindContextGroup(W("CID 30"));
  g29 = V_DicomFindContextGroup(W("CID 29"));
  n30 = V_DicomGetCountCodedConcept(g30);
  n29 = V_DicomGetCountCodedConcept(g29);
  CHECK(n29 > 0 && n30 > n29);
  /* The included concepts form the tail of CID 30, so index n30 - n29 + i there pairs with index i
     in CID 29. */
  for (i = 0; i < n29; ++i) {
    pDICOMCODEDCONCEPT a = V_DicomFindIndexCodedConcept(g30, n30 - n29 + i), b = V_DicomFindIndexCodedConcept(g29, i);
    CHECK(a && b && a->pszCodeValue && b->pszCodeValue);
    if (a && b) CHECK(V_DicomFindCodedConcept(g29, a->pszCodingSchemeDesignator, a->pszCodeValue) == b);
  }

  CHECK(V_DicomLoadContextGroup(W("")) == DICOM_ERROR_PARAMETER);
  CHECK(V_DicomLoadContextGroup(W("CID 99999")) == DICOM_ERROR_PARAMETER);
  /* Loading an identifier without a built-in definition succeeds once a group of that name is in
     the list, and resetting that group to its default leaves it without concepts. */
  mine = V_DicomInsertContextGroup(W("CID 99999"), W("mine"), 0, &v, 1);
  CHECK(mine && V_DicomLoadContextGroup(W("CID 99999")) == DICOM_SUCCESS);
  CHECK(V_DicomDefaultContextGroup(mine) && V_DicomGetCountCodedConcept(mine) == 0);

  CHECK(V_DicomLoadContextGroup(NULL) == DICOM_SUCCESS);
  CHECK(V_DicomGetCountContextGroup() == 198);
  /* Loading all groups a second time must not add duplicates. */
  CHECK(V_DicomLoadContextGroup(NULL) == DICOM_SUCCESS && V_DicomGetCountContextGroup() == 198);
  CHECK(V_DicomDefaultContextGroup(NULL));
  other = V_DicomGetLastContextGroup();
  CHECK(other && wide_equals(other->pszContextIdentifier, "CID 12141"));

  /* The list is emptied here, so the group pointers obtained above are not used again. */
  V_DicomSetInitializedContextGroup(0);
  V_DicomResetContextGroup();
  CHECK(V_DicomGetCountContextGroup() == 0 && V_DicomFindContextGroup(W("CID 2")) == NULL);
  CHECK(V_DicomDeleteContextGroup(NULL) == NULL);

  CHECK(V_DicomLoadContextGroup(W("CID 244")) == DICOM_SUCCESS);
  /* Shutdown drops the loaded groups, and a new start does not bring them back. */
  V_DicomEngineShutdown();
  CHECK(V_DicomGetCountContextGroup() == 0);
  V_DicomEngineStartup(0);
  CHECK(V_DicomGetCountContextGroup() == 0);
}

int main(void) {
  check_groups();
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  /* The count itself is not returned, since a platform that keeps only the low byte of the status
     would show 256 failures as 0. */
  return failures ? 1 : 0;
}
