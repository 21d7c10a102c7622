/*
 * Calls the library from plain C and turns the outcome into the exit code.
 */
#include <VKDicom/VKDicom.h>

#include <stdio.h>

int main(void) {
  pDICOMVR ul = V_DicomFindVR(0x554C);
  VDicomDS* ds = V_DicomCreateDS(NULL);
  int ok = ul != NULL && ul->nUnitSize == 4 && ds != NULL;
  V_DicomFreeDS(ds);
  printf("consumer_c: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
