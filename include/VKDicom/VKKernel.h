/* The imaging kernel (libVKKRN15U.so): accounted memory, bitmaps, kernel file handles
 * and the sibling-library loader. Usable from C11 and C++. */
#ifndef VKKERNEL_H
#define VKKERNEL_H

#include "VKDicomTypes.h"

#define VKKRN_API VKDICOM_EXPORT

VKDICOM_BEGIN_C

/* ---------------------------------------------------------------- result codes */
/* Kernel operations return KRN_SUCCESS (1) or one of these negative codes. */
#define KRN_SUCCESS                       1
#define KRN_ERROR_NO_MEMORY              (-1)    /* an allocation failed */
#define KRN_ERROR_FILE_LSEEK             (-4)    /* repositioning in a file failed */
#define KRN_ERROR_FILE_WRITE             (-5)    /* the image or the file could not be written */
#define KRN_ERROR_FILE_READ              (-7)    /* a read failed or ended early */
#define KRN_ERROR_FILE_FORMAT            (-9)    /* not a file of this format; also any failure without a code of its own */
#define KRN_ERROR_INV_PARAMETER          (-13)   /* an argument is null or out of range (0xFFF3 as 16 bits) */
#define KRN_ERROR_FILE_OPEN              (-14)   /* a file cannot be opened or read as the format it claims */
#define KRN_ERROR_INVALID_FORMAT         (-16)   /* a format number the filter does not serve or cannot save */
#define KRN_ERROR_INV_BITS_PER_PIXEL     (-27)   /* the data do not fit the requested bits per pixel */
#define KRN_ERROR_BUFFER_TOO_SMALL       (-290)  /* a write beyond the end of a fixed memory buffer */
#define KRN_ERROR_CMP_FILTER_MISSING     (-356)  /* the JPEG codec library (or one of its functions) cannot be loaded */
#define KRN_ERROR_J2K_FILTER_MISSING     (-541)  /* the JPEG 2000 filter library cannot be loaded */
#define KRN_ERROR_INV_STRUCT_SIZE        (-789)  /* a record's declared size is not the expected one (0xFCEB as 16 bits) */
#define KRN_ERROR_ANN_LIBRARY_MISSING    (-1479) /* the annotation library, or one of its functions, is not available */
#define KRN_ERROR_IMGCOR_FUNCTION_MISSING (-1480) /* a function of the image-processing library is not available */
/* Added by this kernel: an operation that is declared but not provided yet. */
#define KRN_ERROR_NOT_SUPPORTED          (-1500)
/* Codec plug-ins: the stream does not fit the request (size, components, precision);
   a process or layout that is not implemented; encoded output larger than the buffer. */
#define KRN_ERROR_CODEC_MISMATCH         (-30)
#define KRN_ERROR_CODEC_UNSUPPORTED      (-31)
#define KRN_ERROR_CODEC_TOO_SMALL        (-32)
/* Image processing: the bitmap's LUT is not a linear window. */
#define KRN_ERROR_LUT_NOT_LINEAR         (-33)

/* ---------------------------------------------------------------- accounting */

/* Record kinds. */
#define KRN_KIND_FAMILY1  1
#define KRN_KIND_FAMILY2  2
#define KRN_KIND_OBJECT   4
#define KRN_KIND_ARRAY    5
#define KRN_KIND_FILE     6

/* Two allocator families over one allocator. nOption is passed as 1 by the toolkit.
   New memory is zero-filled (so is the part a reallocation adds); a reallocation to 0
   bytes releases the block and gives null. A block released or reallocated through the
   other family is handled correctly and counted as a mismatch; a pointer that is not a
   live block of the kernel is counted as a mismatch and left alone (reallocation gives
   null). */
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
/* Makes the n-th next accounted allocation fail (1 = the next one); 0 cancels. The
   count is process-wide: allocations and growing reallocations of every thread count. */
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

/* pszPath is UTF-8. Every open is an accounting record of kind 6 until closed, and the
   descriptor is close-on-exec. KRN_O_TEMPORARY unlinks the file at once (it lives until
   closed) and creates it private (0600); other files get the permission bits for user,
   group and others, less the umask. KRN_O_BINARY and KRN_O_RANDOM have no effect. */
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

/* Installs pNew for the calling thread (null, or a set whose callbacks are all null: no
   redirection) and copies the set that was active into pPrevious when it is not null
   (all callbacks null when there was none), so that passing it back restores it.
   pNew and pPrevious may be the same record. FALSE for a wrong uStructSize of pNew,
   and nothing changes. A callback left null makes its operation fail with -1. */
VKKRN_API BOOL V_KrnSetFileIO(const KRNFILEIO* pNew, KRNFILEIO* pPrevious);
/* TRUE when the calling thread has a redirection installed. */
VKKRN_API BOOL V_KrnIsFileIORedirected(void);
/* ---------------------------------------------------------------- bitmaps */

typedef struct _RGBQUAD {
  V_UINT8 rgbBlue;
  V_UINT8 rgbGreen;
  V_UINT8 rgbRed;
  V_UINT8 rgbReserved;
} RGBQUAD, *pRGBQUAD;

/* Flags bits. */
#define KRN_BITMAP_ALLOCATED  0x0001  /* the handle holds image memory */
#define KRN_BITMAP_SIGNED     0x0200  /* gray samples are two's complement */
#define KRN_BITMAP_USE_LUT    0x0800  /* pLUT is in use */
/* Order. */
#define KRN_ORDER_RGB   0
#define KRN_ORDER_BGR   1
#define KRN_ORDER_GRAY  2
/* ViewPerspective: rows are stored top row first. */
#define KRN_TOP_LEFT    1
/* Memory kinds of V_KrnAllocateBitmap. */
#define KRN_MEMORY_CONVENTIONAL  1   /* the kernel allocates and owns the image memory */
#define KRN_MEMORY_USER          2   /* the caller's buffer is wrapped and never freed */
/* Upper bounds: a larger image fails to allocate instead of wrapping a size. */
#define KRN_MAX_BITMAP_BYTES     ((V_UINT64)0xFFFFFFFFu)
#define KRN_MAX_PALETTE_COLORS   256
#define KRN_MAX_LUT_LENGTH       (1u << 20)

/* Layout of the image memory:
   - BytesPerLine = ((Width * BitsPerPixel + 31) / 32) * 4, rows stored top row first,
     row n at n * BytesPerLine;
   - depths 1, 8, 12, 16, 24 and 32 bits;
   - 1 bit: the first pixel in the highest bit of a byte; 1 and 8 bits index pPalette;
   - 12 bits: two pixels in three bytes as DICOM packs Bits Allocated 12: pixel 2k is
     byte 3k plus the low nibble of byte 3k+1 as bits 8-11, pixel 2k+1 the high nibble
     of byte 3k+1 plus byte 3k+2 as bits 4-11;
   - 16 and 32 bits gray: little endian samples (Order 2); 24 bits: B, G, R (Order 1) or
     R, G, B (Order 0); 32 bits colour: the same plus one unused byte.
   Gray values are meaningful from LowBit to HighBit; MinVal/MaxVal hold their range
   (0/0: unknown). The handle owns pPalette and pLUT: the kernel releases them with the
   bitmap, so they must be blocks of V_KrnAllocMemory1/2 (V_KrnPutBitmapColors and
   V_KrnSetBitmapLUT make such copies). */
typedef struct _BITMAPHANDLE {
  V_UINT32 uStructSize;   /* sizeof(BITMAPHANDLE): set by init and allocate, checked by every call */
  V_INT32 Width;
  V_INT32 Height;
  V_INT32 BitsPerPixel;
  V_INT32 BytesPerLine;
  V_UINT32 Flags;         /* KRN_BITMAP_… */
  V_INT32 nColors;        /* entries of pPalette */
  RGBQUAD* pPalette;
  V_INT32 ViewPerspective;
  V_INT32 Order;          /* KRN_ORDER_… */
  V_INT32 XResolution;
  V_INT32 YResolution;
  V_INT32 LowBit;
  V_INT32 HighBit;
  RGBQUAD* pLUT;          /* LUTLength entries, indexed by the gray value */
  V_UINT32 LUTLength;
  V_INT32 MinVal;
  V_INT32 MaxVal;
  V_INT32 PaintLowBit;
  V_INT32 PaintHighBit;
  /* Kernel private: callers never write these. */
  void* pPrivData;
  V_UINT64 uPrivDataSize;
  V_INT32 nPrivMemoryKind;
  V_INT32 nPrivLockCount;
  void* pPrivOverlays;
  void* pPrivReserved[2];
} BITMAPHANDLE, *pBITMAPHANDLE;

/* Every function taking uStructSize requires sizeof(BITMAPHANDLE)
   (else KRN_ERROR_INV_STRUCT_SIZE); bitmaps passed in must have been made by init,
   allocate or copy. Results are KRN_SUCCESS or a negative code unless stated. */

/* Zeroes the handle and sets the size fields for an image of that shape; no memory. */
VKKRN_API V_INT32 V_KrnInitBitmap(pBITMAPHANDLE pBitmap, V_UINT32 uStructSize, V_INT32 nWidth, V_INT32 nHeight,
                                  V_INT32 nBitsPerPixel);
/* Makes a new bitmap in pBitmap (whatever it held is overwritten, not freed). Memory kind
   1 allocates zeroed memory; kind 2 wraps pData, which must hold uDataSize >=
   BytesPerLine * Height bytes. pPalette (1 and 8 bits; may be null) holds 2^bits entries;
   without one, 1 bit gets black and white and 8 bits a gray ramp. nOrder applies to 24
   and 32 bits (32 bits with KRN_ORDER_GRAY is gray); 12 and 16 bits are always gray. */
VKKRN_API V_INT32 V_KrnAllocateBitmap(pBITMAPHANDLE pBitmap, V_UINT32 uStructSize, V_INT32 nMemoryKind, V_INT32 nWidth,
                                      V_INT32 nHeight, V_INT32 nBitsPerPixel, V_INT32 nOrder, const RGBQUAD* pPalette,
                                      V_INT32 nViewPerspective, void* pData, V_UINT64 uDataSize);
/* Releases the image memory (not a wrapped buffer), palette, LUT and overlays and
   leaves an empty initialised handle. A handle whose uStructSize is 0 is ignored. */
VKKRN_API V_INT32 V_KrnFreeBitmap(pBITMAPHANDLE pBitmap);
/* Row access works with or without a lock; the count is kept for callers that pair them. */
VKKRN_API V_INT32 V_KrnLockBitmap(pBITMAPHANDLE pBitmap);
VKKRN_API V_INT32 V_KrnUnlockBitmap(pBITMAPHANDLE pBitmap);
/* Copies uBytes bytes from row nRow on (rows follow each other at BytesPerLine), cut at
   the end of the image; returns the bytes moved. A row outside 0 … Height-1 fails and
   moves nothing. */
VKKRN_API V_INT32 V_KrnGetBitmapRow(const BITMAPHANDLE* pBitmap, void* pBuffer, V_INT32 nRow, V_UINT32 uBytes);
VKKRN_API V_INT32 V_KrnPutBitmapRow(pBITMAPHANDLE pBitmap, const void* pBuffer, V_INT32 nRow, V_UINT32 uBytes);
/* Palette entries nIndex … nIndex+nCount-1. Get returns the number copied (cut at
   nColors). Put grows the palette up to the bitmap's limit (2^bits, at most 256). */
VKKRN_API V_INT32 V_KrnGetBitmapColors(const BITMAPHANDLE* pBitmap, V_INT32 nIndex, V_INT32 nCount, RGBQUAD* pColors);
VKKRN_API V_INT32 V_KrnPutBitmapColors(pBITMAPHANDLE pBitmap, V_INT32 nIndex, V_INT32 nCount, const RGBQUAD* pColors);
/* Replaces the LUT with a copy of uLength entries and sets KRN_BITMAP_USE_LUT; null or 0
   removes it. */
VKKRN_API V_INT32 V_KrnSetBitmapLUT(pBITMAPHANDLE pBitmap, const RGBQUAD* pLUT, V_UINT32 uLength);
/* Deep copy (image, palette, LUT) into pDst, which is overwritten, not freed. */
VKKRN_API V_INT32 V_KrnCopyBitmap(pBITMAPHANDLE pDst, const BITMAPHANDLE* pSrc, V_UINT32 uStructSize);

/* Colour-resolution flags. */
#define KRN_CRF_FIXEDPALETTE      0x0001  /* 8 bits: a fixed 3-3-2 palette; 1 bit: black and white */
#define KRN_CRF_OPTIMIZEDPALETTE  0x0002  /* exact palette for up to 256 colours, else median cut (the default) */
#define KRN_CRF_BYTEORDERBGR      0x0004  /* 24 and 32 bits: B, G, R */
#define KRN_CRF_BYTEORDERRGB      0x0008  /* 24 and 32 bits: R, G, B */
#define KRN_CRF_USERPALETTE       0x0010  /* the caller's palette: pPalette with uColors entries */
#define KRN_CRF_BYTEORDERGRAY     0x0080  /* 32 bits: gray samples */
/* Converts pSrc to nBitsPerPixel (1, 8, 12, 16, 24, 32) into pDst; pDst == pSrc replaces
   the source, any other pDst is overwritten, not freed. Without a byte-order flag 24 and
   32 bits keep a colour source's order and are BGR otherwise. Gray to gray (12, 16,
   gray 32, and 8 bits without a user palette) follows V_KrnGrayDepthBitmap; gray to
   colour takes the top 8 bits below HighBit (or the LUT when KRN_BITMAP_USE_LUT is set);
   colour to 12 or 16 bits gives the luminance 0 … 255 with HighBit 7. No dithering. */
VKKRN_API V_INT32 V_KrnColorResBitmap(const BITMAPHANDLE* pSrc, pBITMAPHANDLE pDst, V_UINT32 uStructSize,
                                      V_INT32 nBitsPerPixel, V_UINT32 uFlags, const RGBQUAD* pPalette,
                                      V_UINT32 uColors);
/* Gray depth change to 8, 12, 16 or 32 bits (8 bits: order 0 with a gray ramp palette;
   the source's 1- and 8-bit samples are taken by index). Widening keeps every value
   (signed samples are sign-extended from HighBit). Narrowing drops low bits so that
   HighBit becomes the new top bit, with no windowing; LowBit, HighBit, MinVal, MaxVal
   and the paint bits follow, and a LUT is dropped. pDst as in V_KrnColorResBitmap. */
VKKRN_API V_INT32 V_KrnGrayDepthBitmap(const BITMAPHANDLE* pSrc, pBITMAPHANDLE pDst, V_UINT32 uStructSize,
                                       V_INT32 nBitsPerPixel);
/* Range scan of gray samples (8 bits by index, 12, 16, gray 32): each sample masked to
   HighBit + 1 bits and sign-extended when KRN_BITMAP_SIGNED is set. Stores the range in MinVal/MaxVal (an unsigned 32-bit value
   above 2^31-1 is stored as 2^31-1) and, when the pointers are not null, exactly in
   *pnMin and *pnMax. */
VKKRN_API V_INT32 V_KrnScanBitmapRange(pBITMAPHANDLE pBitmap, V_INT64* pnMin, V_INT64* pnMax);

/* Resize flags. */
#define KRN_SIZE_NORMAL    0x0000  /* nearest pixel */
#define KRN_SIZE_RESAMPLE  0x0002  /* interpolated */
/* Scales pSrc to nWidth × nHeight into pDst (pDst == pSrc replaces the source). */
VKKRN_API V_INT32 V_KrnResizeBitmap(const BITMAPHANDLE* pSrc, pBITMAPHANDLE pDst, V_UINT32 uStructSize,
                                    V_INT32 nWidth, V_INT32 nHeight, V_UINT32 uFlags);
/* Gray kinds. */
#define KRN_GRAY_NONE        0  /* colour */
#define KRN_GRAY_INCREASING  1  /* gray, higher values brighter */
#define KRN_GRAY_DECREASING  2  /* gray, higher values darker */
#define KRN_GRAY_OTHER       3  /* gray levels in another order */
/* The gray kind of the bitmap as painted (through its palette, or its LUT when in use). */
VKKRN_API V_INT32 V_KrnGetBitmapGrayKind(const BITMAPHANDLE* pBitmap, V_INT32* pnKind);

/* Overlays kept with a bitmap. pAttributes is the caller's overlay attribute record of
   uStructSize bytes; the selection bits name the attributes concerned. */
#define KRN_OVERLAY_SELECT_ORIGIN     0x0001
#define KRN_OVERLAY_SELECT_COLOR      0x0002
#define KRN_OVERLAY_SELECT_FLAGS      0x0004
#define KRN_OVERLAY_SELECT_BITINDEX   0x0008
#define KRN_OVERLAY_SELECT_DICOM      0x0010
VKKRN_API V_INT32 V_KrnGetOverlayCount(const BITMAPHANDLE* pBitmap, V_UINT32* puCount, V_UINT32 uFlags);
VKKRN_API V_INT32 V_KrnGetOverlayAttributes(const BITMAPHANDLE* pBitmap, V_UINT32 uIndex, void* pAttributes,
                                            V_UINT32 uStructSize, V_UINT32 uSelection);
VKKRN_API V_INT32 V_KrnSetOverlayAttributes(pBITMAPHANDLE pBitmap, V_UINT32 uIndex, const void* pAttributes,
                                            V_UINT32 uSelection);
/* Flag 1: a copy of the plane's bitmap. */
VKKRN_API V_INT32 V_KrnGetOverlayBitmap(const BITMAPHANDLE* pBitmap, V_UINT32 uIndex, pBITMAPHANDLE pOverlay,
                                        V_UINT32 uStructSize, V_UINT32 uFlags);
/* Flag 3: the kernel takes over pOverlay's image on success. */
VKKRN_API V_INT32 V_KrnSetOverlayBitmap(pBITMAPHANDLE pBitmap, V_UINT32 uIndex, pBITMAPHANDLE pOverlay,
                                        V_UINT32 uFlags);
/* Mode 1: plane bits into the image's bit plane; mode 2: the image's bit plane into the plane. */
VKKRN_API V_INT32 V_KrnUpdateBitmapOverlayBits(pBITMAPHANDLE pBitmap, V_UINT32 uIndex, V_UINT32 uMode);

/* Bitmap lists. The list owns its bitmaps. */
typedef struct _KRNBITMAPLIST* HBITMAPLIST;
VKKRN_API V_INT32 V_KrnCreateBitmapList(HBITMAPLIST* phList);
/* Frees every bitmap of the list and the list; null is ignored. */
VKKRN_API V_INT32 V_KrnDestroyBitmapList(HBITMAPLIST hList);
VKKRN_API V_INT32 V_KrnGetBitmapListCount(HBITMAPLIST hList, V_UINT32* puCount);
/* A copy of the handle at nIndex: it shares the list's memory, so it is never freed. */
VKKRN_API V_INT32 V_KrnGetBitmapListItem(HBITMAPLIST hList, V_INT32 nIndex, pBITMAPHANDLE pBitmap,
                                         V_UINT32 uStructSize);
/* Inserts before nIndex (-1 or the count appends). The list takes the bitmap over and
   the caller's handle is left empty, so freeing it afterwards is harmless. */
VKKRN_API V_INT32 V_KrnInsertBitmapListItem(HBITMAPLIST hList, V_INT32 nIndex, pBITMAPHANDLE pBitmap);
/* Takes the bitmap at nIndex out of the list; the caller owns it then. */
VKKRN_API V_INT32 V_KrnRemoveBitmapListItem(HBITMAPLIST hList, V_INT32 nIndex, pBITMAPHANDLE pBitmap,
                                            V_UINT32 uStructSize);
/* ---------------------------------------------------------------- filters */
/* Records the kernel hands to a file-format filter (fltInfo, fltLoad, fltSave,
   fltComment) and the JPEG 2000 requests of the embedded codec. Each starts with its
   size, which is sizeof of the record. Text is UTF-8 unless wide. */

/* Kernel format numbers. */
#define KRN_FORMAT_DICOM_GRAY        89
#define KRN_FORMAT_DICOM_COLOR       90
#define KRN_FORMAT_DICOM_RLE_GRAY    125
#define KRN_FORMAT_DICOM_RLE_COLOR   126
#define KRN_FORMAT_DICOM_JPEG_GRAY   127
#define KRN_FORMAT_DICOM_JPEG_COLOR  128
#define KRN_FORMAT_J2K               164  /* a bare JPEG 2000 codestream */
#define KRN_FORMAT_DICOM_J2K_GRAY    293
#define KRN_FORMAT_DICOM_J2K_COLOR   294

typedef struct _KRNFILEINFO {
  V_UINT32 uStructSize;
  V_INT32 Format;            /* KRN_FORMAT_… */
  V_INT32 Width;
  V_INT32 Height;
  V_INT32 BitsPerPixel;
  V_INT32 BytesPerLine;
  V_UINT64 SizeDisk;         /* bytes of the file, 0 when unknown */
  V_UINT64 SizeMem;          /* bytes of the image in memory */
  V_WCHAR Compression[64];   /* "None", "JPEG Lossless", … */
  V_INT32 ViewPerspective;
  V_INT32 Order;             /* KRN_ORDER_… */
  V_INT32 PageNumber;        /* from 1 */
  V_INT32 TotalPages;
  V_INT32 XResolution;
  V_INT32 YResolution;
  V_UINT32 Flags;
} KRNFILEINFO, *pKRNFILEINFO;

typedef struct _KRNLOADFILEOPTION {
  V_UINT32 uStructSize;
  V_INT32 PageNumber;        /* from 1; below 2 means 1 */
  V_UINT32 Flags;
  V_INT32 Passes;
  V_UINT32 uReserved[4];
} KRNLOADFILEOPTION, *pKRNLOADFILEOPTION;

#define KRN_SAVEFILE_J2K_OPTIONS  0x1000  /* Flags: the JPEG 2000 options of the request apply */
typedef struct _KRNSAVEFILEOPTION {
  V_UINT32 uStructSize;
  V_UINT32 Flags;            /* KRN_SAVEFILE_… */
  V_INT32 PageNumber;
  V_INT32 Passes;
  V_UINT32 uReserved[8];
} KRNSAVEFILEOPTION, *pKRNSAVEFILEOPTION;

/* Row callback: called for each delivered row (nLines rows at pBuffer, BytesPerLine of
   pBitmap each). Any result other than KRN_SUCCESS stops the load and is returned. */
#define KRN_ROW_FLAG_DATA      0x0001  /* the buffer holds image rows */
#define KRN_ROW_FLAG_TOPFIRST  0x0002  /* rows come top row first */
#define KRN_ROW_FLAG_FIRST     0x0004
#define KRN_ROW_FLAG_LAST      0x0008
typedef V_INT32 (*pKRNFILEREADCALLBACK)(pKRNFILEINFO pFileInfo, pBITMAPHANDLE pBitmap, V_UINT8* pBuffer,
                                        V_UINT32 uFlags, V_INT32 nRow, V_INT32 nLines, void* pUserData);

/* Comment numbers and the table of texts a save takes them from (null: none). */
#define KRN_CMNT_PATIENT_NAME       10
#define KRN_CMNT_PATIENT_ID         11
#define KRN_CMNT_PATIENT_BIRTH_DATE 12
#define KRN_CMNT_PATIENT_SEX        13
#define KRN_CMNT_STUDY_INSTANCE_UID 14
#define KRN_CMNT_STUDY_DATE         15
#define KRN_CMNT_STUDY_TIME         16
#define KRN_CMNT_REFERRING_PHYSICIAN 17
#define KRN_CMNT_MODALITY           18
#define KRN_CMNT_SERIES_INSTANCE_UID 19
#define KRN_CMNT_SERIES_NUMBER      20
#define KRN_CMNT_COUNT              32
typedef struct _KRNFILECOMMENTS {
  V_UINT32 uStructSize;
  const char* pszComment[KRN_CMNT_COUNT];  /* indexed by comment number */
} KRNFILECOMMENTS, *pKRNFILECOMMENTS;

/* fltInfo: identify the open file hFile and describe it. */
typedef struct _KRNFILTERINFO {
  V_UINT32 uStructSize;
  V_INT32 hFile;                     /* kernel file handle, positioned anywhere */
  const char* pszFile;               /* may be null */
  pKRNFILEINFO pFileInfo;            /* to fill */
  pKRNLOADFILEOPTION pLoadOptions;   /* may be null */
} KRNFILTERINFO, *pKRNFILTERINFO;

/* fltLoad: decode pszFile and deliver its rows through pfnCallback. */
typedef struct _KRNFILTERLOAD {
  V_UINT32 uStructSize;
  const char* pszFile;
  pBITMAPHANDLE pBitmap;             /* the target: its BitsPerPixel and Order are the request */
  V_UINT32 uBitmapStructSize;
  pKRNFILEREADCALLBACK pfnCallback;
  pKRNFILEINFO pFileInfo;            /* first value handed to the callback */
  void* pUserData;                   /* last value handed to the callback */
  pKRNLOADFILEOPTION pLoadOptions;   /* may be null */
} KRNFILTERLOAD, *pKRNFILTERLOAD;

/* Services through which a saving filter obtains the source rows. Begin describes the
   rows it will get (a handle with the source's width, height and resolution and the
   requested depth and order, and a palette or gray table as uFlags asks; no image
   memory); Rows points *ppRows at rows nRow … nRow+nCount-1 in that form, valid until
   the next call; End releases what Begin made. */
#define KRN_SAVE_WANT_PALETTE  0x0001
#define KRN_SAVE_WANT_GRAY     0x0002
typedef V_INT32 (*pKRNSAVEBEGIN)(void* pContext, V_INT32 nBitsPerPixel, V_INT32 nOrder, V_UINT32 uFlags,
                                 pBITMAPHANDLE pRowFormat);
typedef V_INT32 (*pKRNSAVEROWS)(void* pContext, V_INT32 nRow, V_INT32 nCount, const V_UINT8** ppRows);
typedef V_INT32 (*pKRNSAVEEND)(void* pContext);

/* fltSave: write pBitmap to pszFile in format nFormat. */
typedef struct _KRNFILTERSAVE {
  V_UINT32 uStructSize;
  const char* pszFile;
  pBITMAPHANDLE pBitmap;
  V_INT32 nBitsPerPixel;
  V_INT32 nFormat;                   /* KRN_FORMAT_… */
  V_INT32 nQualityFactor;            /* 0: lossless */
  const KRNFILECOMMENTS* pComments;  /* may be null */
  pKRNSAVEFILEOPTION pSaveOptions;   /* may be null */
  const void* pJ2KOptions;           /* JPEG 2000 options record, may be null */
  V_UINT32 uJ2KOptionsSize;
  pKRNSAVEBEGIN pfnBegin;            /* may be null: the filter reads pBitmap itself */
  pKRNSAVEROWS pfnRows;
  pKRNSAVEEND pfnEnd;
  void* pServiceContext;
} KRNFILTERSAVE, *pKRNFILTERSAVE;

/* fltComment: comment nComment of pszFile into pBuffer (uBufferSize bytes, may be null). */
typedef struct _KRNFILTERCOMMENT {
  V_UINT32 uStructSize;
  const char* pszFile;
  V_INT32 nComment;                  /* KRN_CMNT_… */
  char* pBuffer;
  V_UINT32 uBufferSize;
} KRNFILTERCOMMENT, *pKRNFILTERCOMMENT;

/* JPEG 2000 decode of a codestream in memory into pBitmap. */
typedef struct _KRNJ2KDECODEREQUEST {
  V_UINT32 uStructSize;
  pBITMAPHANDLE pBitmap;
  V_UINT32 uBitmapStructSize;
  BOOL bReady;                       /* TRUE: pBitmap is allocated and receives the rows */
  pKRNLOADFILEOPTION pLoadOptions;   /* null: all zero */
  pKRNFILEINFO pFileInfo;            /* the image: format KRN_FORMAT_J2K, size, bits, order */
  pKRNFILEREADCALLBACK pfnCallback;  /* may be null */
  void* pUserData;
} KRNJ2KDECODEREQUEST, *pKRNJ2KDECODEREQUEST;

/* JPEG 2000 encode of pBitmap into a codestream. */
typedef struct _KRNJ2KENCODEREQUEST {
  V_UINT32 uStructSize;
  pBITMAPHANDLE pBitmap;
  V_INT32 nFormat;                   /* KRN_FORMAT_J2K */
  V_INT32 nBitsPerPixel;
  V_INT32 nQualityFactor;
  const void* pJ2KOptions;           /* JPEG 2000 options record */
  V_UINT32 uJ2KOptionsSize;
  pKRNSAVEFILEOPTION pSaveOptions;   /* Flags KRN_SAVEFILE_J2K_OPTIONS */
} KRNJ2KENCODEREQUEST, *pKRNJ2KENCODEREQUEST;

VKDICOM_END_C

#endif
