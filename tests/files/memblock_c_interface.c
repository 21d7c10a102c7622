/* Memory blocks through the C interface alone. Exits 0 when all hold. */
#include <VKDicom/VKDicom.h>

#include <stdio.h>
#include <string.h>

/* Takes blocks of several sizes through allocate, query, fill and free, then passes NULL to the
   free and query calls. A failed CHECK prints and adds to this count without stopping, so later
   checks still run. */
static int g_failures = 0;

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                                    \
    }                                                                  \
  } while (0)

int main(void) {
  static const V_UINT32 sizes[] = {0, 1, 100, 70000};
  size_t i;
  for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(sizes[i]);
    V_UINT8* data;
    V_UINT32 k;
    int zero = 1;
    CHECK(block != NULL);
    if (!block) continue;
    CHECK(V_DicomGetMemoryBlockSize(block) == sizes[i]);
    data = (V_UINT8*)V_DicomGetMemoryBlockData(block);
    /* Size 0 must still give a block, but one whose data pointer is null. */
    CHECK((data == NULL) == (sizes[i] == 0));
    /* One nonzero byte clears the flag for good; null data skips the loop, so size 0 passes. */
    for (k = 0; data && k < sizes[i]; ++k) zero &= data[k] == 0;
    CHECK(zero);
    if (data) memset(data, 0x5A, sizes[i]);
    V_DicomFreeMemoryBlock(block);
  }
  V_DicomFreeMemoryBlock(NULL);
  CHECK(V_DicomGetMemoryBlockSize(NULL) == 0);
  CHECK(V_DicomGetMemoryBlockData(NULL) == NULL);
  /* Returning the raw count could wrap: 256 failures would read as 0 where exit statuses keep
     eight bits. */
  return g_failures ? 1 : 0;
}
