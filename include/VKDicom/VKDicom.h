/* The C interface of the toolkit: every V_Dicom function and every record a caller sees.
 * Usable from C11 and C++. Class headers (VDicom*.hpp) include this file. */
#ifndef VKDICOM_H
#define VKDICOM_H

#include "VKDicomTypes.h"
#include "VKDicomErrors.h"
#include "VKKernel.h"

#ifdef __cplusplus
class VDicomDS;
#else
typedef struct VDicomDS VDicomDS;
#endif

VKDICOM_BEGIN_C

/* ---------------------------------------------------------------- tree links */

/* The head of every node of an ordered structure. */
typedef struct _DICOMLINK {
  struct _DICOMLINK* pParent;
  struct _DICOMLINK* pChild;
  struct _DICOMLINK* pLastChild;
  struct _DICOMLINK* pPrev;
  struct _DICOMLINK* pNext;
} DICOMLINK, *pDICOMLINK;

/* ---------------------------------------------------------------- frame */

VKDICOM_API void V_DicomEngineStartup(V_UINT32 nReserved);
VKDICOM_API void V_DicomEngineShutdown(void);
VKDICOM_API V_UINT16 V_DicomSetMemoryAllocation(V_UINT16 nMode);

/* Name ("DICOM_ERROR_MEMORY") and one-line text of an error code; null for a code
   that is not in the table. */
VKDICOM_API const char* V_DicomGetErrorNameA(V_UINT16 nCode);
VKDICOM_API const char* V_DicomGetErrorTextA(V_UINT16 nCode);

/* ---------------------------------------------------------------- VR table */

#define VR_FLAG_BINARY   0x0100
#define VR_FLAG_STRING   0x0200
#define VR_FLAG_TEXT     0x0400
#define VR_FLAG_SEQUENCE 0x0004

typedef struct _DICOMVR {
  struct _DICOMVR* pParent;
  struct _DICOMVR* pChild;
  struct _DICOMVR* pLastChild;
  struct _DICOMVR* pPrev;
  struct _DICOMVR* pNext;
  V_UINT16 nCode;
  V_WCHAR* pszName;
  V_UINT32 nMaxLength;
  V_UINT16 nFlags;
  V_UINT16 nUnitSize;
} DICOMVR, *pDICOMVR;

VKDICOM_API pDICOMVR V_DicomGetFirstVR(void);
VKDICOM_API pDICOMVR V_DicomGetLastVR(void);
VKDICOM_API pDICOMVR V_DicomGetNextVR(pDICOMVR pVR);
VKDICOM_API pDICOMVR V_DicomGetPrevVR(pDICOMVR pVR);
VKDICOM_API V_UINT32 V_DicomGetCountVR(void);
VKDICOM_API BOOL V_DicomExistsVR(pDICOMVR pVR);
VKDICOM_API pDICOMVR V_DicomFindIndexVR(V_UINT32 nIndex);
VKDICOM_API pDICOMVR V_DicomFindVR(V_UINT16 nCode);
VKDICOM_API pDICOMVR V_DicomInsertVR(V_UINT16 nCode, const V_WCHAR* pszName, V_UINT32 nMaxLength,
                                     V_UINT16 nFlags, V_UINT16 nUnitSize);
VKDICOM_API pDICOMVR V_DicomDeleteVR(pDICOMVR pVR);
VKDICOM_API BOOL V_DicomSetNameVR(pDICOMVR pVR, const V_WCHAR* pszName);
VKDICOM_API void V_DicomResetVR(void);
VKDICOM_API BOOL V_DicomDefaultVR(void);

/* ---------------------------------------------------------------- UID table */

#define DICOM_UID_TYPE_OTHER                  0
#define DICOM_UID_TYPE_TRANSFER_NATIVE        1
#define DICOM_UID_TYPE_TRANSFER_ENCAPSULATED  2
#define DICOM_UID_TYPE_CLASS                  3
#define DICOM_UID_TYPE_META_CLASS             4
#define DICOM_UID_TYPE_INSTANCE               5
#define DICOM_UID_TYPE_APPLICATION            6

typedef struct _DICOMUID {
  struct _DICOMUID* pParent;
  struct _DICOMUID* pChild;
  struct _DICOMUID* pLastChild;
  struct _DICOMUID* pPrev;
  struct _DICOMUID* pNext;
  V_WCHAR* pszUID;
  V_WCHAR* pszName;
  V_UINT32 nType;
} DICOMUID, *pDICOMUID;

typedef enum {
  DICOM_TS_IMPLICIT_VR_LITTLE_ENDIAN = 0,
  DICOM_TS_EXPLICIT_VR_LITTLE_ENDIAN = 1,
  DICOM_TS_EXPLICIT_VR_BIG_ENDIAN = 2,
  DICOM_TS_RLE_LOSSLESS = 3,
  DICOM_TS_JPEG_BASELINE = 4,
  DICOM_TS_JPEG_EXTENDED = 5,
  DICOM_TS_JPEG_LOSSLESS_NH = 6,
  DICOM_TS_JPEG_LOSSLESS_NH_FIRST_ORDER = 7,
  DICOM_TS_JPEG2000_LOSSLESS = 8,
  DICOM_TS_JPEG2000 = 9
} DICOM_TRANSFER_SYNTAXES;

VKDICOM_API pDICOMUID V_DicomGetFirstUID(void);
VKDICOM_API pDICOMUID V_DicomGetLastUID(void);
VKDICOM_API pDICOMUID V_DicomGetNextUID(pDICOMUID pUID);
VKDICOM_API pDICOMUID V_DicomGetPrevUID(pDICOMUID pUID);
VKDICOM_API V_UINT32 V_DicomGetCountUID(void);
VKDICOM_API BOOL V_DicomExistsUID(pDICOMUID pUID);
VKDICOM_API pDICOMUID V_DicomFindIndexUID(V_UINT32 nIndex);
VKDICOM_API pDICOMUID V_DicomFindUID(const V_WCHAR* pszUID);
VKDICOM_API pDICOMUID V_DicomInsertUID(const V_WCHAR* pszUID, const V_WCHAR* pszName, V_UINT32 nType);
VKDICOM_API pDICOMUID V_DicomDeleteUID(pDICOMUID pUID);
VKDICOM_API BOOL V_DicomSetNameUID(pDICOMUID pUID, const V_WCHAR* pszName);
VKDICOM_API void V_DicomResetUID(void);
VKDICOM_API BOOL V_DicomDefaultUID(void);

/* ---------------------------------------------------------------- data set life */

/* Creates a data set whose value file goes into pszTempFolder (null: TMPDIR, else the
   system default). Null when construction fails. */
VKDICOM_API VDicomDS* V_DicomCreateDS(const V_WCHAR* pszTempFolder);
/* Frees a data set made by V_DicomCreateDS; null is ignored. */
VKDICOM_API void V_DicomFreeDS(VDicomDS* pDS);

/* ---------------------------------------------------------------- images */

/* A LUT descriptor (modality, VOI or palette): uStructSize is sizeof(DICOMLUTDESCRIPTOR). */
typedef struct _DICOMLUTDESCRIPTOR {
  V_UINT32 uStructSize;
  V_INT32 nNumberOfEntries;              /* 0 in the data set reads as 65536 */
  V_INT32 nFirstStoredPixelValueMapped;  /* signed when the pixel data are */
  V_INT32 nBitsPerEntry;                 /* 8 or 16 */
} DICOMLUTDESCRIPTOR, *pDICOMLUTDESCRIPTOR;

/* JPEG 2000 compression options. The nReserved fields belong to the JPEG 2000 filter,
   which leaves them unused; they are still validated by the setter. */
#define J2K_COMPRESSION_LOSSLESS   0  /* reversible 5/3 wavelet, no rate */
#define J2K_COMPRESSION_RATIO      1  /* fCompressionRatio : 1 */
#define J2K_COMPRESSION_TARGETSIZE 2  /* raw bytes / nTargetFileSize : 1 */
#define J2K_COMPRESSION_QFACTOR    3  /* quality factor / 2 : 1 */
#define J2K_PROGRESSION_LRCP 0
#define J2K_PROGRESSION_RLCP 1
#define J2K_PROGRESSION_RPCL 2
#define J2K_PROGRESSION_PCRL 3
#define J2K_PROGRESSION_CPRL 4
typedef struct _FILEJ2KOPTIONS {
  V_UINT32 uStructSize;          /* sizeof(FILEJ2KOPTIONS) */
  V_INT32 bColorTransform;       /* 24-bit images: multi-component transform */
  V_INT32 nReserved1;
  V_INT32 nCompressionControl;   /* J2K_COMPRESSION_… */
  float fCompressionRatio;
  V_INT32 nTargetFileSize;       /* bytes */
  V_INT32 nImageOffsetX;
  V_INT32 nImageOffsetY;
  V_INT32 nTileWidth;
  V_INT32 nTileHeight;
  V_INT32 nTileOffsetX;
  V_INT32 nTileOffsetY;
  V_INT32 nReserved2[6];
  V_INT32 nDecompositionLevels;
  V_INT32 nProgressionOrder;     /* J2K_PROGRESSION_… */
  V_INT32 nCodeBlockWidth;
  V_INT32 nCodeBlockHeight;
  V_INT32 nReserved3;
  V_INT32 nGuardBits;
  V_INT32 nReserved4;            /* validated 0 … 2047 */
  V_INT32 nReserved5;            /* validated 0 … 16 */
  V_INT32 nReserved6[4];
  float fReserved7;
  V_INT32 nReserved8[6];
} FILEJ2KOPTIONS, *pFILEJ2KOPTIONS;

/* Initialiser holding the defaults: FILEJ2KOPTIONS o = FILEJ2KOPTIONS_DEFAULTS; */
#define FILEJ2KOPTIONS_DEFAULTS                                                        \
  {                                                                                    \
    (V_UINT32)sizeof(FILEJ2KOPTIONS), 1, 1, J2K_COMPRESSION_QFACTOR, 15.0f, 10240, 0, 0, \
        640, 480, 0, 0, {1, 1, 1, 1, 1, 1}, 5, J2K_PROGRESSION_LRCP, 64, 64, 0, 2, 0, 8, \
        {0, 0, 0, 0}, 0.5f, {0, 0, 0, 0, 0, 0}                                          \
  }

/* ---------------------------------------------------------------- tag table */

/* nMaxVM of a row whose multiplicity has no upper bound ("1-n"). */
#define DICOM_VM_N 0xFFFFFFFF

/* A row of the data dictionary. A searched tag matches when (tag & nMask) == nTag;
   nMask is 0xFFFFFFFF for an ordinary row. The number of values must lie between
   nMinVM and nMaxVM and be a multiple of nDivideVM ("2-2n" is 2, DICOM_VM_N, 2). */
typedef struct _DICOMTAG {
  struct _DICOMTAG* pParent;
  struct _DICOMTAG* pChild;
  struct _DICOMTAG* pLastChild;
  struct _DICOMTAG* pPrev;
  struct _DICOMTAG* pNext;
  V_UINT32 nTag;
  V_UINT32 nMask;
  V_WCHAR* pszName;
  V_UINT16 nVR;
  V_UINT32 nMinVM;
  V_UINT32 nMaxVM;
  V_UINT32 nDivideVM;
} DICOMTAG, *pDICOMTAG;

VKDICOM_API pDICOMTAG V_DicomGetFirstTag(void);
VKDICOM_API pDICOMTAG V_DicomGetLastTag(void);
VKDICOM_API pDICOMTAG V_DicomGetNextTag(pDICOMTAG pTag);
VKDICOM_API pDICOMTAG V_DicomGetPrevTag(pDICOMTAG pTag);
VKDICOM_API V_UINT32 V_DicomGetCountTag(void);
VKDICOM_API BOOL V_DicomExistsTag(pDICOMTAG pTag);
VKDICOM_API pDICOMTAG V_DicomFindIndexTag(V_UINT32 nIndex);
/* The first row, in table order, that the tag matches; null if none. */
VKDICOM_API pDICOMTAG V_DicomFindTag(V_UINT32 nTag);
VKDICOM_API pDICOMTAG V_DicomInsertTag(V_UINT32 nTag, V_UINT32 nMask, const V_WCHAR* pszName, V_UINT16 nVR,
                                       V_UINT32 nMinVM, V_UINT32 nMaxVM, V_UINT32 nDivideVM);
VKDICOM_API pDICOMTAG V_DicomDeleteTag(pDICOMTAG pTag);
VKDICOM_API BOOL V_DicomSetNameTag(pDICOMTAG pTag, const V_WCHAR* pszName);
VKDICOM_API void V_DicomResetTag(void);
VKDICOM_API BOOL V_DicomDefaultTag(void);

/* ---------------------------------------------------------------- memory blocks */
/* A movable block of bytes owned by the library. A memory-mode VDicomFile given a block
   with SetHandle may grow it; its owned Close frees the block. */
typedef struct _DICOMMEMBLOCK DICOMMEMBLOCK, *pDICOMMEMBLOCK;

/* A block of nSize zero bytes (nSize may be 0); null when memory runs out. */
VKDICOM_API pDICOMMEMBLOCK V_DicomAllocMemoryBlock(V_UINT32 nSize);
/* Null is ignored. */
VKDICOM_API void V_DicomFreeMemoryBlock(pDICOMMEMBLOCK hBlock);
/* 0 for null. */
VKDICOM_API V_UINT32 V_DicomGetMemoryBlockSize(pDICOMMEMBLOCK hBlock);
/* The bytes; null for null or an empty block. Valid until the block changes size. */
VKDICOM_API void* V_DicomGetMemoryBlockData(pDICOMMEMBLOCK hBlock);

VKDICOM_END_C

#endif
