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

/* ---------------------------------------------------------------- files */

/* Kernel file handles are small non-negative numbers; -1 is failure. Open flags: */
#define KRN_O_RDONLY    0x0000
#define KRN_O_WRONLY    0x0001
#define KRN_O_RDWR      0x0002
#define KRN_O_CREAT     0x0100
#define KRN_O_TRUNC     0x0200
#define KRN_O_EXCL      0x0400
#define KRN_O_TEMPORARY 0x0040  /* removed when closed */
#define KRN_O_RANDOM    0x0010
#define KRN_O_BINARY    0x8000
/* Permission of a created file. */
#define KRN_S_IREAD     0x0100
#define KRN_S_IWRITE    0x0080

/* pszPath is UTF-8. Every open is an accounting record of kind 6 until closed. */
VKKRN_API V_INT32 V_KrnFileOpen(const char* pszPath, V_UINT32 nFlags, V_UINT32 nPermission);
/* Bytes moved (short counts and EINTR are retried until count or end of file), or -1. */
VKKRN_API V_INT32 V_KrnFileRead(V_INT32 hFile, void* pBuffer, V_UINT32 nCount);
VKKRN_API V_INT32 V_KrnFileWrite(V_INT32 hFile, const void* pBuffer, V_UINT32 nCount);
/* nOrigin 0 start, 1 current, 2 end; the new position, or -1. */
VKKRN_API V_INT64 V_KrnFileSeek(V_INT32 hFile, V_INT64 nOffset, V_INT32 nOrigin);
/* Sets the file's size; 0 on success, -1 on failure. */
VKKRN_API V_INT32 V_KrnFileTruncate(V_INT32 hFile, V_UINT64 nSize);
VKKRN_API V_INT32 V_KrnFileClose(V_INT32 hFile);

/* The accounted platform open: open(2)'s arguments (O_CLOEXEC is always added) plus the
   caller's line and source name; the descriptor is a record of kind 6 until closed
   with V_KrnCloseFileAccounted. */
VKKRN_API int V_KrnOpenFileAccounted(const char* pszPath, int nFlags, int nMode, V_INT32 nLine, const V_WCHAR* pszFile);
/* Takes an already open descriptor into the accounting (mkostemp results, for instance). */
VKKRN_API void V_KrnAdoptFileAccounted(int fd, V_INT32 nLine, const V_WCHAR* pszFile);
VKKRN_API int V_KrnCloseFileAccounted(int fd, V_INT32 nLine, const V_WCHAR* pszFile);

/* Per-thread redirection of the kernel file functions above. */
typedef struct _KRNFILEIO {
  V_UINT32 uStructSize;
  V_INT32 (*pfnOpen)(void* pUserData, const char* pszPath, V_UINT32 nFlags, V_UINT32 nPermission);
  V_INT32 (*pfnRead)(void* pUserData, V_INT32 hFile, void* pBuffer, V_UINT32 nCount);
  V_INT32 (*pfnWrite)(void* pUserData, V_INT32 hFile, const void* pBuffer, V_UINT32 nCount);
  V_INT64 (*pfnSeek)(void* pUserData, V_INT32 hFile, V_INT64 nOffset, V_INT32 nOrigin);
  V_INT32 (*pfnTruncate)(void* pUserData, V_INT32 hFile, V_UINT64 nSize);
  V_INT32 (*pfnClose)(void* pUserData, V_INT32 hFile);
  void* pUserData;
} KRNFILEIO, *pKRNFILEIO;

/* Installs pNew for the calling thread (null: no redirection) and copies the set that
   was active into pPrevious when it is not null; FALSE for a wrong uStructSize. */
VKKRN_API BOOL V_KrnSetFileIO(const KRNFILEIO* pNew, KRNFILEIO* pPrevious);
/* TRUE when the calling thread has a redirection installed. */
VKKRN_API BOOL V_KrnIsFileIORedirected(void);
/* KERNEL_BITMAPS: BITMAPHANDLE, bitmap lists and conversions. */
/* KERNEL_FILTERS: filter records. */

VKDICOM_END_C

#endif
