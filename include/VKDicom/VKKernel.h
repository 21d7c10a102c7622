/* The imaging kernel (libVKKRN15U.so): accounted memory, bitmaps, kernel file handles
 * and the sibling-library loader. Usable from C11 and C++. */
#ifndef VKKERNEL_H
#define VKKERNEL_H

#include "VKDicomTypes.h"

#define VKKRN_API VKDICOM_EXPORT

VKDICOM_BEGIN_C

/* ---------------------------------------------------------------- result codes */
/* KERNEL_RESULT_CODES: filled in with the kernel's result codes. */

/* ---------------------------------------------------------------- accounting */

/* Record kinds. */
#define KRN_KIND_FAMILY1  1
#define KRN_KIND_FAMILY2  2
#define KRN_KIND_OBJECT   4
#define KRN_KIND_ARRAY    5
#define KRN_KIND_FILE     6

/* Two allocator families over one allocator. nOption is passed as 1 by the toolkit. */
VKKRN_API void* V_KrnAllocMemory1(size_t nSize, V_UINT32 nOption, V_INT32 nLine, const V_WCHAR* pszFile);
VKKRN_API void* V_KrnReallocMemory1(void* pMem, size_t nSize, V_INT32 nLine, const V_WCHAR* pszFile);
VKKRN_API void  V_KrnFreeMemory1(void* pMem, V_INT32 nLine, const V_WCHAR* pszFile);
VKKRN_API void* V_KrnAllocMemory2(size_t nSize, V_UINT32 nOption, V_INT32 nLine, const V_WCHAR* pszFile);
VKKRN_API void* V_KrnReallocMemory2(void* pMem, size_t nSize, V_INT32 nLine, const V_WCHAR* pszFile);
/* Family 2's release takes a flag word as well. */
VKKRN_API void  V_KrnFreeMemory2(void* pMem, V_UINT32 nFlags, V_INT32 nLine, const V_WCHAR* pszFile);

/* Objects made with new (kind 4) and arrays made with new[] (kind 5). Null is ignored. */
VKKRN_API void V_KrnRegisterObject(V_INT32 nKind, const void* pObject, V_INT32 nLine, const V_WCHAR* pszFile);
VKKRN_API void V_KrnUnregisterObject(V_INT32 nKind, const void* pObject, V_INT32 nLine, const V_WCHAR* pszFile);

/* One live record, kept while detailed accounting is enabled. */
typedef struct _KRNACCOUNTRECORD {
  V_INT32 nKind;          /* KRN_KIND_… */
  const void* pPointer;
  size_t nSize;           /* bytes for the families, 0 otherwise */
  V_INT32 nLine;
  const V_WCHAR* pszFile; /* the caller's fixed source name */
  V_INT32 nFamily;        /* 1 or 2 for blocks, 0 otherwise */
} KRNACCOUNTRECORD, *pKRNACCOUNTRECORD;

/* Counters, always kept. */
typedef struct _KRNACCOUNTSTATS {
  V_UINT32 uStructSize;
  V_INT64 nLiveBlocks[3];   /* index 1 and 2: live blocks per family */
  V_INT64 nLiveBytes[3];
  V_INT64 nLiveObjects;     /* kinds 4 and 5 */
  V_INT64 nLiveFiles;       /* kind 6 */
  V_INT64 nMismatches;      /* a block released through the other family, or an unknown pointer */
  V_INT64 nFailedAllocations;
} KRNACCOUNTSTATS, *pKRNACCOUNTSTATS;

typedef BOOL (*pKRNACCOUNTCALLBACK)(const KRNACCOUNTRECORD* pRecord, void* pUserData);

/* Turns detailed records on or off and returns the previous setting. Turning them off
   drops the records; the counters are kept. */
VKKRN_API BOOL V_KrnAccountingEnable(BOOL bEnable);
/* Calls pfn for every live record until it returns FALSE; returns the number visited. */
VKKRN_API V_UINT32 V_KrnAccountingForEach(pKRNACCOUNTCALLBACK pfn, void* pUserData);
/* Fills the counters; FALSE when pStats is null or its size is wrong. */
VKKRN_API BOOL V_KrnAccountingLive(pKRNACCOUNTSTATS pStats);
/* Makes the n-th next accounted allocation fail (1 = the next one); 0 cancels. */
VKKRN_API void V_KrnFailAllocation(V_UINT32 n);

/* KERNEL_FILES: file functions and I/O redirection. */
/* KERNEL_BITMAPS: BITMAPHANDLE, bitmap lists and conversions. */
/* KERNEL_FILTERS: filter records. */

VKDICOM_END_C

#endif
