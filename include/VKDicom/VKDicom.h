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

/* ---------------------------------------------------------------- data set elements and values */

#ifdef __cplusplus
class VDicomFile;
#else
typedef struct VDicomFile VDicomFile;
#endif

/* One attribute, item or sequence of a data set. The data set owns the record, its
   segment arrays and its caches: read the fields, never change or free them. The value
   is the concatenation of nSegmentCount segments (file, position, length); the arrays
   may hold more entries than nSegmentCount. */
typedef struct _DICOMELEMENT {
  struct _DICOMELEMENT* pParent;
  struct _DICOMELEMENT* pChild;
  struct _DICOMELEMENT* pLastChild;
  struct _DICOMELEMENT* pPrev;
  struct _DICOMELEMENT* pNext;
  V_UINT32 nTag;              /* group in the high half; items are 0xFFFEE000 */
  V_UINT16 nVR;               /* the two letters, first in the high byte; 0 when unknown */
  V_UINT32 nLength;           /* bytes; 0xFFFFFFFF for sequences and items */
  V_UINT32 nValueCount;       /* values in pValueCache; 0xFFFFFFFF while not parsed */
  void* pValueCache;
  V_UINT32 nRecordOffset;
  V_UINT32* pSegmentOffsets;  /* 0xFFFFFFFF: no data written yet */
  VDicomFile** pSegmentFiles;
  V_UINT32* pSegmentLengths;
  V_UINT32 nSegmentCount;
  V_WCHAR* pWideCache;
} DICOMELEMENT, *pDICOMELEMENT;

/* The flags word of a data set, and the flags of loading and saving. */
#define DS_METAHEADER_PRESENT       0x0001
#define DS_METAHEADER_ABSENT        0x0002
#define DS_LITTLE_ENDIAN            0x0004
#define DS_BIG_ENDIAN               0x0008
#define DS_IMPLICIT_VR              0x0010
#define DS_EXPLICIT_VR              0x0020
#define DS_GROUP_LENGTHS            0x0040
#define DS_LENGTH_EXPLICIT          0x0080
#define DS_EXCLUDE_METAHEADER_GROUP 0x0100
#define DS_LOAD_CLOSE               0x0200
#define DS_KEEP_PIXEL_DATA_INTACT   0x0400
#define DS_ELEMENT_OFFSETS          0x0800
#define DS_REQUIRED_ELEMENTS_ONLY   0x1000
#define DS_DEFLATED                 0x2000 /* deflated explicit VR little endian */
#define DS_TRANSFER_SYNTAX_MASK     0x003C

/* Codes of the element-error callback. */
#define DICOM_DEBUG_BAD_TAG      2    /* group length, delimitation or (FFFC,FFFC) tag */
#define DICOM_DEBUG_BAD_ELEMENT  256  /* not an element of the data set, or a parent that takes no children */
#define DICOM_DEBUG_DUPLICATE    512  /* the tag is already present at that level */
#define DICOM_DEBUG_MEMORY       1024 /* memory ran out while inserting */

/* The element-error callback: the element concerned (for code 256 the argument that is
   not an element of the data set: do not read through it), the code and the user value.
   The result is not used. */
typedef V_INT32 (*DICOMDEBUGCALLBACK)(pDICOMELEMENT pElement, V_UINT16 nCode, void* pUserData);

VKDICOM_API void V_DicomResetDS(VDicomDS* pDS);
VKDICOM_API V_UINT16 V_DicomCopyDS(VDicomDS* pDS, pDICOMELEMENT pDstParent, VDicomDS* pSrcDS,
                                   pDICOMELEMENT pSrcElement);
VKDICOM_API void V_DicomGetInfoDS(VDicomDS* pDS, V_UINT32* pClass, V_UINT16* pFlags);
VKDICOM_API void V_DicomSetDebugDS(VDicomDS* pDS, DICOMDEBUGCALLBACK pfnCallback, void* pUserData);
VKDICOM_API void V_DicomGetPreamble(VDicomDS* pDS, V_UINT8* pBuffer, V_UINT16 nLength);
VKDICOM_API void V_DicomSetPreamble(VDicomDS* pDS, const V_UINT8* pBuffer, V_UINT16 nLength);
VKDICOM_API BOOL V_DicomGetKeepPixelDataIntactFlag(VDicomDS* pDS);
VKDICOM_API void V_DicomSetKeepPixelDataIntactFlag(VDicomDS* pDS, BOOL bKeep);

VKDICOM_API pDICOMELEMENT V_DicomGetFirstElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile);
VKDICOM_API pDICOMELEMENT V_DicomGetLastElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile);
VKDICOM_API pDICOMELEMENT V_DicomGetNextElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile);
VKDICOM_API pDICOMELEMENT V_DicomGetPrevElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile);
VKDICOM_API pDICOMELEMENT V_DicomGetChildElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bVolatile);
VKDICOM_API pDICOMELEMENT V_DicomGetParentElement(VDicomDS* pDS, pDICOMELEMENT pElement);
VKDICOM_API pDICOMELEMENT V_DicomGetRootElement(VDicomDS* pDS, pDICOMELEMENT pElement);
VKDICOM_API V_UINT32 V_DicomGetLevelElement(VDicomDS* pDS, pDICOMELEMENT pElement);
VKDICOM_API pDICOMELEMENT V_DicomFindFirstElement(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nTag, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomFindLastElement(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nTag, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomFindNextElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomFindPrevElement(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomInsertElement(VDicomDS* pDS, pDICOMELEMENT pNeighbor, BOOL bChild, V_UINT32 nTag,
                                               V_UINT16 nVR, BOOL bSequence, V_UINT32 nIndex);
VKDICOM_API pDICOMELEMENT V_DicomDeleteElement(VDicomDS* pDS, pDICOMELEMENT pElement);
VKDICOM_API BOOL V_DicomExistsElement(VDicomDS* pDS, pDICOMELEMENT pElement);
VKDICOM_API BOOL V_DicomIsVolatileElement(VDicomDS* pDS, pDICOMELEMENT pElement);

/* Value bytes, little endian whatever the data set's byte order. */
VKDICOM_API BOOL V_DicomGetBinaryValue(VDicomDS* pDS, pDICOMELEMENT pElement, void* pBuffer, V_UINT32 nCount);
VKDICOM_API BOOL V_DicomSetBinaryValue(VDicomDS* pDS, pDICOMELEMENT pElement, const void* pData, V_UINT32 nCount);
VKDICOM_API BOOL V_DicomInsertBinaryValue(VDicomDS* pDS, pDICOMELEMENT pElement, const void* pData,
                                          V_UINT32 nOffset, V_UINT32 nCount);
VKDICOM_API void V_DicomFreeValue(VDicomDS* pDS, pDICOMELEMENT pElement);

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

/* ---------------------------------------------------------------- network and associations */

#ifdef __cplusplus
class VDicomNet;
class VDicomAssociate;
#else
typedef struct VDicomNet VDicomNet;
typedef struct VDicomAssociate VDicomAssociate;
#endif
/* OpenSSL's context, declared the way OpenSSL declares it; no header of it is needed. */
struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;

/* Security modes of a VDicomNet. TLS and ISCL are not supported yet: an object in
   either mode refuses to connect, listen or accept (68) and never runs as plain TCP. */
#define DICOM_SECURE_NONE 0xABCD0000u
#define DICOM_SECURE_ISCL 0xABCD0001u
#define DICOM_SECURE_TLS  0xABCD0002u

/* Every callback receives the connection first and the table's pUserData last. The
   default of each event member of VDicomNet calls its field when it is set. */
typedef struct _DICOMNETCALLBACK {
  void (*pfnConnect)(VDicomNet* pNet, int nError, void* pUserData);
  void (*pfnAccept)(VDicomNet* pNet, int nError, void* pUserData);
  void (*pfnClose)(VDicomNet* pNet, int nError, VDicomNet* pConnection, void* pUserData);
  void (*pfnReceive)(VDicomNet* pNet, int nError, V_UINT8 nType, V_UINT8* pBuffer, V_UINT32 nBytes,
                     void* pUserData);
  void (*pfnSend)(VDicomNet* pNet, int nError, V_UINT8 nType, V_UINT32 nBytes, void* pUserData);
  void (*pfnReceiveAssociateRequest)(VDicomNet* pNet, VDicomAssociate* pAssociate, void* pUserData);
  void (*pfnReceiveAssociateAccept)(VDicomNet* pNet, VDicomAssociate* pAssociate, void* pUserData);
  void (*pfnReceiveAssociateReject)(VDicomNet* pNet, V_UINT8 nResult, V_UINT8 nSource, V_UINT8 nReason,
                                    void* pUserData);
  void (*pfnReceiveData)(VDicomNet* pNet, V_UINT8 nPresentationID, VDicomDS* pCS, VDicomDS* pDS,
                         void* pUserData);
  void (*pfnReceiveReleaseRequest)(VDicomNet* pNet, void* pUserData);
  void (*pfnReceiveReleaseResponse)(VDicomNet* pNet, void* pUserData);
  void (*pfnReceiveAbort)(VDicomNet* pNet, V_UINT8 nSource, V_UINT8 nReason, void* pUserData);
  void (*pfnReceiveCStoreRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                  const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                  V_UINT16 nPriority, const V_WCHAR* pszMoveOriginatorAE,
                                  V_UINT16 nMoveOriginatorMessageID, VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveCStoreResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                   const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                   V_UINT16 nStatus, void* pUserData);
  void (*pfnReceiveCFindRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                 const V_WCHAR* pszAffectedClass, V_UINT16 nPriority, VDicomDS* pDS,
                                 void* pUserData);
  void (*pfnReceiveCFindResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                  const V_WCHAR* pszAffectedClass, V_UINT16 nStatus, VDicomDS* pDS,
                                  void* pUserData);
  void (*pfnReceiveCGetRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                const V_WCHAR* pszAffectedClass, V_UINT16 nPriority, VDicomDS* pDS,
                                void* pUserData);
  void (*pfnReceiveCGetResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                 const V_WCHAR* pszAffectedClass, V_UINT16 nStatus, V_UINT16 nRemaining,
                                 V_UINT16 nCompleted, V_UINT16 nFailed, V_UINT16 nWarning, VDicomDS* pDS,
                                 void* pUserData);
  void (*pfnReceiveCMoveRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                 const V_WCHAR* pszAffectedClass, V_UINT16 nPriority,
                                 const V_WCHAR* pszMoveDestination, VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveCMoveResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                  const V_WCHAR* pszAffectedClass, V_UINT16 nStatus, V_UINT16 nRemaining,
                                  V_UINT16 nCompleted, V_UINT16 nFailed, V_UINT16 nWarning, VDicomDS* pDS,
                                  void* pUserData);
  void (*pfnReceiveCCancelRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                   void* pUserData);
  void (*pfnReceiveCEchoRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                 const V_WCHAR* pszAffectedClass, void* pUserData);
  void (*pfnReceiveCEchoResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                  const V_WCHAR* pszAffectedClass, V_UINT16 nStatus, void* pUserData);
  void (*pfnReceiveNReportRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                   const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                   V_UINT16 nEventTypeID, VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveNReportResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                    const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                    V_UINT16 nStatus, V_UINT16 nEventTypeID, VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveNGetRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                const V_WCHAR* pszRequestedClass, const V_WCHAR* pszRequestedInstance,
                                V_UINT32* pnAttributes, V_UINT32 nAttributeCount, void* pUserData);
  void (*pfnReceiveNGetResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                 const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                 V_UINT16 nStatus, VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveNSetRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                const V_WCHAR* pszRequestedClass, const V_WCHAR* pszRequestedInstance,
                                VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveNSetResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                 const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                 V_UINT16 nStatus, VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveNActionRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                   const V_WCHAR* pszRequestedClass, const V_WCHAR* pszRequestedInstance,
                                   V_UINT16 nActionTypeID, VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveNActionResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                    const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                    V_UINT16 nStatus, V_UINT16 nActionTypeID, VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveNCreateRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                   const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                   VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveNCreateResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                    const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                    V_UINT16 nStatus, VDicomDS* pDS, void* pUserData);
  void (*pfnReceiveNDeleteRequest)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                   const V_WCHAR* pszRequestedClass, const V_WCHAR* pszRequestedInstance,
                                   void* pUserData);
  void (*pfnReceiveNDeleteResponse)(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                    const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                    V_UINT16 nStatus, void* pUserData);
  void (*pfnReceiveUnknown)(VDicomNet* pNet, V_UINT8 nPresentationID, VDicomDS* pCS, VDicomDS* pDS,
                            void* pUserData);
  void* pUserData;
  int (*pfnGetChallengeISCL)(VDicomNet* pNet, V_UINT64* pnChallenge, V_UINT64 nKey, void* pUserData);
  int (*pfnInternalAuthenticateISCL)(VDicomNet* pNet, V_UINT64 nChallenge, V_UINT64* pnAnswer, V_UINT64 nKey,
                                     void* pUserData);
  int (*pfnExternalAuthenticateISCL)(VDicomNet* pNet, V_UINT64 nChallenge, V_UINT64 nAnswer, V_UINT64 nKey,
                                     void* pUserData);
  void (*pfnSecureLinkReady)(VDicomNet* pNet, int nError, void* pUserData);
  void (*pfnNonSecureSendISCL)(VDicomNet* pNet, int nError, V_UINT8 nFirstByte, V_UINT32 nLength,
                               void* pUserData);
  void (*pfnNonSecureReceivedISCL)(VDicomNet* pNet, int nError, V_UINT8* pBytes, V_UINT32 nLength,
                                   void* pUserData);
  void (*pfnReceivedISCLPacket)(VDicomNet* pNet, int nError, V_UINT8* pPacket, V_UINT32 nSize,
                                void* pUserData);
} DICOMNETCALLBACK, *pDICOMNETCALLBACK;

/* uStructSize is sizeof(DICOMNETCALLBACKEXT); SetCallbackExt takes the fields that lie
   wholly inside it. The pass-phrase callback returns the length of the phrase. */
typedef struct _DICOMNETCALLBACKEXT {
  V_UINT32 uStructSize;
  int (*pfnPrivateKeyPassword)(VDicomNet* pNet, V_WCHAR* pszBuffer, int nSize, int nFlag, void* pUserData);
  void* pUserData;
} DICOMNETCALLBACKEXT, *pDICOMNETCALLBACKEXT;

/* Handed to OnSendExt once SetDebugMode has been called; uStructSize is its sizeof. */
typedef struct _DICOMNETDEBUGINFOONSEND {
  V_UINT32 uStructSize;
  int nError;
  V_UINT8 nPduType;   /* first byte of the entry sent; 0 when there is none */
  V_UINT32 uBytes;
  V_UINT8* pBuffer;   /* the entry's bytes, valid during the call */
} DICOMNETDEBUGINFOONSEND, *pDICOMNETDEBUGINFOONSEND;

/* TLS parameters of V_DicomCreateNetExt: uStructSize is sizeof(SSL_CTX_CREATE); only
   bits 0-4 of uFlags may be set (0 method, 1 verify depth, 2 verify mode, 3 CA file,
   4 options). */
typedef struct _SSL_CTX_CREATE {
  V_UINT32 uStructSize;
  V_UINT32 uFlags;
  V_UINT32 nMethod;
  const V_WCHAR* pszCAFile;
  V_UINT32 nVerifyMode;
  V_UINT32 nVerifyDepth;
  V_UINT32 uOptions;
  V_UINT32 nResult;     /* output: 195 when the CA file cannot be loaded */
  V_UINT32 nReserved1;
  V_UINT32 nReserved2;
} SSL_CTX_CREATE, *pSSL_CTX_CREATE;

/* The thread's event loop. Every event of a connection is dispatched on the thread that
   called Connect, Listen or Accept for it, inside one of these calls; none needs
   V_DicomStartUp. PumpMessages waits at most timeoutMs (0: not at all, 0xFFFFFFFF: for
   ever) and returns the number of events dispatched, or -1 when a quit was requested,
   which it then clears. RunMessageLoop pumps until a quit and returns its code.
   PostQuitMessage requests a quit of the calling thread's loop, also from a handler.
   GetMessageFd is a descriptor that polls readable exactly when PumpMessages(0) has work
   (-1 when the loop cannot be made). */
VKDICOM_API int V_DicomPumpMessages(V_UINT32 timeoutMs);
VKDICOM_API int V_DicomRunMessageLoop(void);
VKDICOM_API void V_DicomPostQuitMessage(int code);
VKDICOM_API int V_DicomGetMessageFd(void);

/* The network engine. V_DicomStartUp is idempotent and must precede the calls that use
   sockets (61 otherwise); V_DicomShutDown closes no connection. */
VKDICOM_API int V_DicomStartUp(void);
VKDICOM_API void V_DicomShutDown(void);
VKDICOM_API VDicomNet* V_DicomCreateNet(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode);
/* Null when Initialize fails (9 for bad parameters, 68 for the TLS and ISCL modes). */
VKDICOM_API VDicomNet* V_DicomCreateNetExt(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode,
                                           pSSL_CTX_CREATE pParameters);
VKDICOM_API void V_DicomFreeNet(VDicomNet* pNet);
VKDICOM_API void V_DicomSetCallback(VDicomNet* pNet, const DICOMNETCALLBACK* pCallback);
VKDICOM_API void V_DicomSetCallbackExt(VDicomNet* pNet, const DICOMNETCALLBACKEXT* pCallback);
VKDICOM_API V_UINT32 V_DicomSetDebugMode(VDicomNet* pNet, V_UINT32 nMode);
VKDICOM_API void V_DicomEnableOptimizedSend(VDicomNet* pNet, BOOL bEnable);
VKDICOM_API int V_DicomConnect(VDicomNet* pNet, const V_WCHAR* pszHostAddress, V_UINT16 nHostPort,
                               const V_WCHAR* pszPeerAddress, V_UINT16 nPeerPort);
VKDICOM_API int V_DicomListen(VDicomNet* pNet, const V_WCHAR* pszHostAddress, V_UINT16 nHostPort, int nPeers);
VKDICOM_API int V_DicomAccept(VDicomNet* pServer, VDicomNet* pClient);
VKDICOM_API void V_DicomClose(VDicomNet* pNet);
VKDICOM_API int V_DicomCloseForced(VDicomNet* pNet, BOOL bForced);
VKDICOM_API VDicomNet* V_DicomGetClient(VDicomNet* pNet, V_UINT32 nIndex);
VKDICOM_API V_UINT32 V_DicomGetClientCount(VDicomNet* pNet);
VKDICOM_API VDicomNet* V_DicomGetServer(VDicomNet* pNet);
VKDICOM_API V_UINT32 V_DicomGetQueueSend(VDicomNet* pNet);
VKDICOM_API BOOL V_DicomIsAssociated(VDicomNet* pNet);
VKDICOM_API BOOL V_DicomIsConnected(VDicomNet* pNet);
VKDICOM_API BOOL V_DicomIsActivated(VDicomNet* pNet);
/* The address is written as wide text of at most nLength units with its terminator. */
VKDICOM_API int V_DicomGetPeerInfo(VDicomNet* pNet, V_WCHAR* pszAddress, V_UINT32 nLength, V_UINT16* pnPort);
VKDICOM_API int V_DicomGetHostInfo(VDicomNet* pNet, V_WCHAR* pszAddress, V_UINT32 nLength, V_UINT16* pnPort);
VKDICOM_API VDicomAssociate* V_DicomGetAssociate(VDicomNet* pNet);

/* TLS members: 69 on an object of another mode; 68 on a TLS object until TLS is supported. */
VKDICOM_API int V_DicomSetServerCertificateTLS(VDicomNet* pNet, const V_WCHAR* pszCertificate, int nFileType,
                                               const V_WCHAR* pszKey);
VKDICOM_API int V_DicomSetClientCertificateTLS(VDicomNet* pNet, const V_WCHAR* pszCertificate, int nFileType,
                                               const V_WCHAR* pszKey);
VKDICOM_API int V_DicomGetCiphersuiteTLS(VDicomNet* pNet);
VKDICOM_API int V_DicomSetCipherToIndexTLS(VDicomNet* pNet, V_UINT32 nSlot, int nSuite);
VKDICOM_API int V_DicomGetCipherFromIndexTLS(VDicomNet* pNet, V_UINT32 nSlot);
VKDICOM_API int V_DicomGetMutualAuthKeyLengthTLS(VDicomNet* pNet, int nSuite);
VKDICOM_API int V_DicomGetEncryptKeyLengthTLS(VDicomNet* pNet, int nSuite);
VKDICOM_API int V_DicomGetKeyExchangeAlgorithmTLS(VDicomNet* pNet, int nSuite);
VKDICOM_API int V_DicomGetAuthenticationAlgorithmTLS(VDicomNet* pNet, int nSuite);
VKDICOM_API int V_DicomGetEncryptionAlgorithmTLS(VDicomNet* pNet, int nSuite);
VKDICOM_API int V_DicomGetIntegrityAlgorithmTLS(VDicomNet* pNet, int nSuite);
VKDICOM_API BOOL V_DicomGetIsSecureConnected(VDicomNet* pNet);
VKDICOM_API void V_DicomSetIsSecureConnected(VDicomNet* pNet, BOOL bSecure);
VKDICOM_API int V_DicomGetErrorSecure(VDicomNet* pNet);

/* ISCL members: 69 on an object of another mode; 68 on an ISCL object until ISCL is
   supported. */
VKDICOM_API int V_DicomSetMutualAuthKeyISCL(VDicomNet* pNet, int nKey, V_UINT64 nValue);
VKDICOM_API int V_DicomSetEncryptKeyISCL(VDicomNet* pNet, int nKey, V_UINT64 nValue);
VKDICOM_API int V_DicomSetIndexForMutualAuthISCL(VDicomNet* pNet, int nKey);
VKDICOM_API int V_DicomGetIndexForMutualAuthISCL(VDicomNet* pNet);
VKDICOM_API int V_DicomSetIndexForEncryptISCL(VDicomNet* pNet, int nKey);
VKDICOM_API int V_DicomGetIndexForEncryptISCL(VDicomNet* pNet);
VKDICOM_API int V_DicomSetDefaultEncryptionISCL(VDicomNet* pNet, int nAlgorithm);
VKDICOM_API int V_DicomSetDefaultSigningISCL(VDicomNet* pNet, int nAlgorithm);
VKDICOM_API int V_DicomSetMutualAuthAlgISCL(VDicomNet* pNet, int nAlgorithm);
VKDICOM_API int V_DicomSetMaxMessageLengthISCL(VDicomNet* pNet, V_UINT32 nLength);
VKDICOM_API int V_DicomSetMaxCommBlockLengthISCL(VDicomNet* pNet, V_UINT32 nLength);
VKDICOM_API int V_DicomGetCommBlockLengthISCL(VDicomNet* pNet);
VKDICOM_API int V_DicomGetPeerRequestedMessageLengthISCL(VDicomNet* pNet);
VKDICOM_API int V_DicomGetPeerMACISCL(VDicomNet* pNet);
VKDICOM_API int V_DicomGetPeerEncryptionISCL(VDicomNet* pNet);
VKDICOM_API int V_DicomGetStatusISCL(VDicomNet* pNet);
VKDICOM_API int V_DicomSetAuthDataISCL(VDicomNet* pNet, const V_UINT8* pData, V_UINT32 nLength);
VKDICOM_API int V_DicomGetPeerAuthDataISCL(VDicomNet* pNet, V_UINT8* pBuffer, V_UINT32* pnLength);
VKDICOM_API int V_DicomSendNonSecureISCL(VDicomNet* pNet, const V_UINT8* pData, V_UINT32 nLength);
VKDICOM_API int V_DicomIsISCLQueueEmpty(VDicomNet* pNet);

/* Association records. Texts are limited to 64 bytes of UTF-8 (16 for the implementation
   version name); getters always terminate within the length given. */
VKDICOM_API VDicomAssociate* V_DicomCreateAssociate(BOOL bRequest);
VKDICOM_API void V_DicomFreeAssociate(VDicomAssociate* pAssociate);
VKDICOM_API void V_DicomResetAssociate(VDicomAssociate* pAssociate, BOOL bRequest);
VKDICOM_API int V_DicomDefaultAssociate(VDicomAssociate* pAssociate);
VKDICOM_API void V_DicomSetRequest(VDicomAssociate* pAssociate, BOOL bRequest);
VKDICOM_API BOOL V_DicomIsRequest(VDicomAssociate* pAssociate);
VKDICOM_API void V_DicomSetVersion(VDicomAssociate* pAssociate, V_UINT16 nVersion);
VKDICOM_API V_UINT16 V_DicomGetVersion(VDicomAssociate* pAssociate);
VKDICOM_API int V_DicomSetCalled(VDicomAssociate* pAssociate, const V_WCHAR* pszTitle);
VKDICOM_API int V_DicomSetCalling(VDicomAssociate* pAssociate, const V_WCHAR* pszTitle);
VKDICOM_API int V_DicomSetApplication(VDicomAssociate* pAssociate, const V_WCHAR* pszName);
VKDICOM_API int V_DicomGetCalled(VDicomAssociate* pAssociate, V_WCHAR* pszBuffer, V_UINT32 nLength);
VKDICOM_API int V_DicomGetCalling(VDicomAssociate* pAssociate, V_WCHAR* pszBuffer, V_UINT32 nLength);
VKDICOM_API int V_DicomGetApplication(VDicomAssociate* pAssociate, V_WCHAR* pszBuffer, V_UINT32 nLength);
VKDICOM_API int V_DicomSetMaxLength(VDicomAssociate* pAssociate, BOOL bPresent, V_UINT32 nLength);
VKDICOM_API V_UINT32 V_DicomGetMaxLength(VDicomAssociate* pAssociate);
VKDICOM_API BOOL V_DicomIsMaxLength(VDicomAssociate* pAssociate);
VKDICOM_API int V_DicomSetImplementClass(VDicomAssociate* pAssociate, BOOL bPresent, const V_WCHAR* pszUID);
VKDICOM_API int V_DicomGetImplementClass(VDicomAssociate* pAssociate, V_WCHAR* pszBuffer, V_UINT32 nLength);
VKDICOM_API BOOL V_DicomIsImplementClass(VDicomAssociate* pAssociate);
VKDICOM_API int V_DicomSetImplementVersion(VDicomAssociate* pAssociate, BOOL bPresent, const V_WCHAR* pszName);
VKDICOM_API int V_DicomGetImplementVersion(VDicomAssociate* pAssociate, V_WCHAR* pszBuffer, V_UINT32 nLength);
VKDICOM_API BOOL V_DicomIsImplementVersion(VDicomAssociate* pAssociate);
VKDICOM_API int V_DicomSetAsyncOperations(VDicomAssociate* pAssociate, BOOL bPresent, V_UINT16 nInvoked,
                                          V_UINT16 nPerformed);
VKDICOM_API V_UINT16 V_DicomGetInvokedOperations(VDicomAssociate* pAssociate);
VKDICOM_API V_UINT16 V_DicomGetPerformedOperations(VDicomAssociate* pAssociate);
VKDICOM_API BOOL V_DicomIsAsyncOperations(VDicomAssociate* pAssociate);
VKDICOM_API int V_DicomAddPresentation(VDicomAssociate* pAssociate, V_UINT8 nID, V_UINT8 nResult,
                                       const V_WCHAR* pszAbstract);
VKDICOM_API void V_DicomDelPresentation(VDicomAssociate* pAssociate, V_UINT8 nID);
VKDICOM_API int V_DicomSetPresentation(VDicomAssociate* pAssociate, V_UINT32 nIndex, V_UINT8 nNewID);
VKDICOM_API V_UINT8 V_DicomGetPresentation(VDicomAssociate* pAssociate, V_UINT32 nIndex);
VKDICOM_API V_UINT32 V_DicomGetPresentationCount(VDicomAssociate* pAssociate);
VKDICOM_API int V_DicomSetAbstract(VDicomAssociate* pAssociate, V_UINT8 nID, const V_WCHAR* pszAbstract);
VKDICOM_API int V_DicomGetAbstract(VDicomAssociate* pAssociate, V_UINT8 nID, V_WCHAR* pszBuffer, V_UINT32 nLength);
VKDICOM_API V_UINT8 V_DicomFindAbstract(VDicomAssociate* pAssociate, const V_WCHAR* pszAbstract);
VKDICOM_API V_UINT8 V_DicomFindNextAbstract(VDicomAssociate* pAssociate, V_UINT8 nID, const V_WCHAR* pszAbstract);
VKDICOM_API V_UINT32 V_DicomGetAbstractCount(VDicomAssociate* pAssociate, const V_WCHAR* pszAbstract);
VKDICOM_API int V_DicomSetResult(VDicomAssociate* pAssociate, V_UINT8 nID, V_UINT8 nResult);
VKDICOM_API V_UINT8 V_DicomGetResult(VDicomAssociate* pAssociate, V_UINT8 nID);
VKDICOM_API int V_DicomAddTransfer(VDicomAssociate* pAssociate, V_UINT8 nID, const V_WCHAR* pszTransfer);
VKDICOM_API int V_DicomSetTransfer(VDicomAssociate* pAssociate, V_UINT8 nID, V_UINT32 nIndex,
                                   const V_WCHAR* pszTransfer);
VKDICOM_API int V_DicomGetTransfer(VDicomAssociate* pAssociate, V_UINT8 nID, V_UINT32 nIndex, V_WCHAR* pszBuffer,
                                   V_UINT32 nLength);
VKDICOM_API int V_DicomDelTransfer(VDicomAssociate* pAssociate, V_UINT8 nID, V_UINT32 nIndex);
VKDICOM_API V_UINT32 V_DicomGetTransferCount(VDicomAssociate* pAssociate, V_UINT8 nID);
VKDICOM_API int V_DicomSetRoleSelect(VDicomAssociate* pAssociate, V_UINT8 nID, BOOL bPresent, V_UINT8 nUserRole,
                                     V_UINT8 nProviderRole);
VKDICOM_API BOOL V_DicomIsRoleSelect(VDicomAssociate* pAssociate, V_UINT8 nID);
VKDICOM_API V_UINT8 V_DicomGetUserRole(VDicomAssociate* pAssociate, V_UINT8 nID);
VKDICOM_API V_UINT8 V_DicomGetProviderRole(VDicomAssociate* pAssociate, V_UINT8 nID);
VKDICOM_API int V_DicomSetExtended(VDicomAssociate* pAssociate, V_UINT8 nID, const V_UINT8* pBytes,
                                   V_UINT32 nLength);
VKDICOM_API const V_UINT8* V_DicomGetExtended(VDicomAssociate* pAssociate, V_UINT8 nID);
VKDICOM_API V_UINT32 V_DicomGetLengthExtended(VDicomAssociate* pAssociate, V_UINT8 nID);
VKDICOM_API int V_DicomAddUserInfo(VDicomAssociate* pAssociate, V_UINT8 nType, const V_UINT8* pBytes,
                                   V_UINT16 nLength);
VKDICOM_API int V_DicomSetUserInfo(VDicomAssociate* pAssociate, V_UINT32 nIndex, V_UINT8 nType,
                                   const V_UINT8* pBytes, V_UINT16 nLength);
VKDICOM_API int V_DicomDelUserInfo(VDicomAssociate* pAssociate, V_UINT32 nIndex);
VKDICOM_API V_UINT8 V_DicomGetTypeUserInfo(VDicomAssociate* pAssociate, V_UINT32 nIndex);
VKDICOM_API V_UINT16 V_DicomGetLengthUserInfo(VDicomAssociate* pAssociate, V_UINT32 nIndex);
VKDICOM_API const V_UINT8* V_DicomGetDataUserInfo(VDicomAssociate* pAssociate, V_UINT32 nIndex);
VKDICOM_API V_UINT32 V_DicomGetUserInfoCount(VDicomAssociate* pAssociate);

/* ---------------------------------------------------------------- DIMSE */

/* The upper-layer and DIMSE senders of VDicomNet, connection first (see VDicomNet.hpp). */
VKDICOM_API int V_DicomSendAssociateRequest(VDicomNet* pNet, VDicomAssociate* pAssociate);
VKDICOM_API int V_DicomSendAssociateAccept(VDicomNet* pNet, VDicomAssociate* pAssociate);
VKDICOM_API int V_DicomSendAssociateReject(VDicomNet* pNet, V_UINT8 nResult, V_UINT8 nSource, V_UINT8 nReason);
VKDICOM_API int V_DicomSendReleaseRequest(VDicomNet* pNet);
VKDICOM_API int V_DicomSendReleaseResponse(VDicomNet* pNet);
VKDICOM_API int V_DicomSendAbort(VDicomNet* pNet, V_UINT8 nSource, V_UINT8 nReason);
VKDICOM_API int V_DicomSendData(VDicomNet* pNet, V_UINT8 nPresentationID, VDicomDS* pCS, VDicomDS* pDS);
VKDICOM_API int V_DicomSendCStoreRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                         const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                         V_UINT16 nPriority, const V_WCHAR* pszMoveOriginatorAE,
                                         V_UINT16 nMoveOriginatorMessageID, VDicomDS* pDS);
VKDICOM_API int V_DicomSendCStoreResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                          const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                          V_UINT16 nStatus);
VKDICOM_API int V_DicomSendCFindRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                        const V_WCHAR* pszAffectedClass, V_UINT16 nPriority, VDicomDS* pDS);
VKDICOM_API int V_DicomSendCFindResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                         const V_WCHAR* pszAffectedClass, V_UINT16 nStatus, VDicomDS* pDS);
VKDICOM_API int V_DicomSendCGetRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                       const V_WCHAR* pszAffectedClass, V_UINT16 nPriority, VDicomDS* pDS);
VKDICOM_API int V_DicomSendCGetResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                        const V_WCHAR* pszAffectedClass, V_UINT16 nStatus, V_UINT16 nRemaining,
                                        V_UINT16 nCompleted, V_UINT16 nFailed, V_UINT16 nWarning, VDicomDS* pDS);
VKDICOM_API int V_DicomSendCMoveRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                        const V_WCHAR* pszAffectedClass, V_UINT16 nPriority,
                                        const V_WCHAR* pszMoveDestination, VDicomDS* pDS);
VKDICOM_API int V_DicomSendCMoveResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                         const V_WCHAR* pszAffectedClass, V_UINT16 nStatus, V_UINT16 nRemaining,
                                         V_UINT16 nCompleted, V_UINT16 nFailed, V_UINT16 nWarning, VDicomDS* pDS);
VKDICOM_API int V_DicomSendCCancelRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID);
VKDICOM_API int V_DicomSendCEchoRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                        const V_WCHAR* pszAffectedClass);
VKDICOM_API int V_DicomSendCEchoResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                         const V_WCHAR* pszAffectedClass, V_UINT16 nStatus);
VKDICOM_API int V_DicomSendNReportRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                          const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                          V_UINT16 nEventTypeID, VDicomDS* pDS);
VKDICOM_API int V_DicomSendNReportResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                           const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                           V_UINT16 nStatus, V_UINT16 nEventTypeID, VDicomDS* pDS);
VKDICOM_API int V_DicomSendNGetRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                       const V_WCHAR* pszRequestedClass, const V_WCHAR* pszRequestedInstance,
                                       const V_UINT32* pnAttributes, V_UINT32 nAttributeCount);
VKDICOM_API int V_DicomSendNGetResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                        const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                        V_UINT16 nStatus, VDicomDS* pDS);
VKDICOM_API int V_DicomSendNSetRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                       const V_WCHAR* pszRequestedClass, const V_WCHAR* pszRequestedInstance,
                                       VDicomDS* pDS);
VKDICOM_API int V_DicomSendNSetResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                        const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                        V_UINT16 nStatus, VDicomDS* pDS);
VKDICOM_API int V_DicomSendNActionRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                          const V_WCHAR* pszRequestedClass, const V_WCHAR* pszRequestedInstance,
                                          V_UINT16 nActionTypeID, VDicomDS* pDS);
VKDICOM_API int V_DicomSendNActionResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                           const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                           V_UINT16 nStatus, V_UINT16 nActionTypeID, VDicomDS* pDS);
VKDICOM_API int V_DicomSendNCreateRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                          const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                          VDicomDS* pDS);
VKDICOM_API int V_DicomSendNCreateResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                           const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                           V_UINT16 nStatus, VDicomDS* pDS);
VKDICOM_API int V_DicomSendNDeleteRequest(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                          const V_WCHAR* pszRequestedClass, const V_WCHAR* pszRequestedInstance);
VKDICOM_API int V_DicomSendNDeleteResponse(VDicomNet* pNet, V_UINT8 nPresentationID, V_UINT16 nMessageID,
                                           const V_WCHAR* pszAffectedClass, const V_WCHAR* pszAffectedInstance,
                                           V_UINT16 nStatus);
/* Command sets: the template of a message (bit 15 added when bRequest is 0), and the
   command code and request flag of a command set. */
VKDICOM_API V_UINT16 V_DicomInitCS(VDicomDS* pDS, V_UINT16 nCommand, int bRequest);
VKDICOM_API void V_DicomGetInfoCS(VDicomDS* pDS, V_UINT16* pnCommand, int* pbRequest);

/* ---------------------------------------------------------------- data set reading and typed values */

/* Compression index of a transfer syntax (VDicomDS::GetTS). */
#define DICOM_COMPRESSION_NONE             0
#define DICOM_COMPRESSION_RLE              1
#define DICOM_COMPRESSION_JPEG_LOSSLESS    2
#define DICOM_COMPRESSION_JPEG_LOSSY       3
#define DICOM_COMPRESSION_JPEG_LS_LOSSLESS 4
#define DICOM_COMPRESSION_JPEG_LS_LOSSY    5
#define DICOM_COMPRESSION_J2K_LOSSLESS     6
#define DICOM_COMPRESSION_J2K_LOSSY        7
#define DICOM_COMPRESSION_MPEG2_MPML       8
#define DICOM_COMPRESSION_MPEG2_MPHL       9
#define DICOM_COMPRESSION_UNKNOWN          10 /* encapsulated, no codec known */

/* Loads a Part 10 file, a bare data set or a memory block (nFlags: the DS_… load
   flags). The memory block is not copied and must stay valid while values are read. */
VKDICOM_API V_UINT16 V_DicomLoadDS(VDicomDS* pDS, const V_WCHAR* pszFile, V_UINT16 nFlags);
VKDICOM_API V_UINT16 V_DicomLoadDSMemory(VDicomDS* pDS, const void* pBuffer, V_UINT32 nLength, V_UINT16 nFlags);
/* TRUE when the data set has no pixel data or a frame of it cannot be described; the
   counts of bad and good frames (either pointer may be null). */
VKDICOM_API BOOL V_DicomIsBadPixelData(VDicomDS* pDS, V_UINT32* pnBad, V_UINT32* pnGood);

/* ---------------------------------------------------------------- typed values */

/* What a typed getter or setter deals in (VDicomDS::VerifyVR). Above 10: any VR. */
#define VALUE_KIND_CHAR           0
#define VALUE_KIND_SHORT          1
#define VALUE_KIND_LONG           2
#define VALUE_KIND_FLOAT          3
#define VALUE_KIND_DOUBLE         4
#define VALUE_KIND_STRING         5
#define VALUE_KIND_AGE            6
#define VALUE_KIND_DATE           7
#define VALUE_KIND_TIME           8
#define VALUE_KIND_DATETIME       9
#define VALUE_KIND_INTEGER_STRING 10

/* Range kinds. RANGE_UNTIL keeps its upper bound in the first slot. */
#define RANGE_SINGLE  0
#define RANGE_FROM    1
#define RANGE_UNTIL   2
#define RANGE_BETWEEN 3

/* nReference: 'D' days, 'W' weeks, 'M' months, 'Y' years. */
typedef struct _VALUEAGE {
  V_UINT16 nNumber;
  char nReference;
} VALUEAGE, *pVALUEAGE;

/* Unset (a range read through the single-value getter): every field 0xFFFF. */
typedef struct _VALUEDATE {
  V_UINT16 nYear;
  V_UINT16 nMonth;
  V_UINT16 nDay;
} VALUEDATE, *pVALUEDATE;

/* nFractions in millionths of a second. Unset: the u16 fields 0xFFFF, nFractions 65535. */
typedef struct _VALUETIME {
  V_UINT16 nHours;
  V_UINT16 nMinutes;
  V_UINT16 nSeconds;
  V_UINT32 nFractions;
} VALUETIME, *pVALUETIME;

/* nOffset: the UTC offset as signed decimal ±HHMM (+0530 is 530). */
typedef struct _VALUEDATETIME {
  V_UINT16 nYear;
  V_UINT16 nMonth;
  V_UINT16 nDay;
  V_UINT16 nHours;
  V_UINT16 nMinutes;
  V_UINT16 nSeconds;
  V_UINT32 nFractions;
  V_INT32 nOffset;
} VALUEDATETIME, *pVALUEDATETIME;

typedef struct _VALUEDATERANGE {
  V_UINT32 nRangeKind;
  VALUEDATE Date1;
  VALUEDATE Date2;
} VALUEDATERANGE, *pVALUEDATERANGE;

typedef struct _VALUETIMERANGE {
  V_UINT32 nRangeKind;
  VALUETIME Time1;
  VALUETIME Time2;
} VALUETIMERANGE, *pVALUETIMERANGE;

typedef struct _VALUEDATETIMERANGE {
  V_UINT32 nRangeKind;
  VALUEDATETIME DateTime1;
  VALUEDATETIME DateTime2;
} VALUEDATETIMERANGE, *pVALUEDATETIMERANGE;

/* Getters return a pointer into the element's cache, valid until FreeValue, a typed
   setter or the element's deletion; null on failure. nCount 0xFFFFFFFF: to the end. */
VKDICOM_API V_UINT32 V_DicomGetCountValue(VDicomDS* pDS, pDICOMELEMENT pElement);
VKDICOM_API void V_DicomFreeValue(VDicomDS* pDS, pDICOMELEMENT pElement);
VKDICOM_API V_UINT8* V_DicomGetCharValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
VKDICOM_API V_UINT16* V_DicomGetShortValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex,
                                           V_UINT32 nCount);
VKDICOM_API V_UINT32* V_DicomGetLongValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex,
                                          V_UINT32 nCount);
VKDICOM_API V_UINT16 V_DicomGetLong64Value(VDicomDS* pDS, pDICOMELEMENT pElement, V_INT64* pValues,
                                           V_UINT32 nIndex, V_UINT32 nCount);
VKDICOM_API float* V_DicomGetFloatValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
VKDICOM_API double* V_DicomGetDoubleValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex,
                                          V_UINT32 nCount);
VKDICOM_API V_WCHAR* V_DicomGetStringValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex,
                                           V_UINT32 nCount);
VKDICOM_API char* V_DicomGetStringValueA(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex,
                                         V_UINT32 nCount);
VKDICOM_API pVALUEAGE V_DicomGetAgeValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex,
                                         V_UINT32 nCount);
VKDICOM_API pVALUEDATE V_DicomGetDateValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex,
                                           V_UINT32 nCount);
VKDICOM_API pVALUETIME V_DicomGetTimeValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex,
                                           V_UINT32 nCount);
VKDICOM_API pVALUEDATETIME V_DicomGetDateTimeValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex,
                                                   V_UINT32 nCount);
/* Setters: 1 on success, 0 on failure. */
VKDICOM_API int V_DicomSetCharValue(VDicomDS* pDS, pDICOMELEMENT pElement, const V_UINT8* pValues,
                                    V_UINT32 nCount);
VKDICOM_API int V_DicomSetShortValue(VDicomDS* pDS, pDICOMELEMENT pElement, const V_UINT16* pValues,
                                     V_UINT32 nCount);
VKDICOM_API int V_DicomSetLongValue(VDicomDS* pDS, pDICOMELEMENT pElement, const V_UINT32* pValues,
                                    V_UINT32 nCount);
VKDICOM_API int V_DicomSetFloatValue(VDicomDS* pDS, pDICOMELEMENT pElement, const float* pValues,
                                     V_UINT32 nCount);
VKDICOM_API int V_DicomSetDoubleValue(VDicomDS* pDS, pDICOMELEMENT pElement, const double* pValues,
                                      V_UINT32 nCount);
/* Wide values back to back, each ended by a zero; nCharacterSet 1-14 names a set, else none. */
VKDICOM_API int V_DicomSetStringValue(VDicomDS* pDS, pDICOMELEMENT pElement, const V_WCHAR* pValues,
                                      V_UINT32 nCount, V_UINT16 nCharacterSet);
VKDICOM_API int V_DicomSetAgeValue(VDicomDS* pDS, pDICOMELEMENT pElement, const VALUEAGE* pValues,
                                   V_UINT32 nCount);
VKDICOM_API int V_DicomSetDateValue(VDicomDS* pDS, pDICOMELEMENT pElement, const VALUEDATE* pValues,
                                    V_UINT32 nCount);
VKDICOM_API int V_DicomSetTimeValue(VDicomDS* pDS, pDICOMELEMENT pElement, const VALUETIME* pValues,
                                    V_UINT32 nCount);
VKDICOM_API int V_DicomSetDateTimeValue(VDicomDS* pDS, pDICOMELEMENT pElement, const VALUEDATETIME* pValues,
                                        V_UINT32 nCount);
/* Moves values of the element with nTag (searched from pElement's level up) into a
   buffer of type nType (0 u8, 1 u16, 2 u32, 3 float, 4 double); null buffer: count only. */
VKDICOM_API V_UINT32 V_DicomFindGetValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nTag, void* pBuffer,
                                         V_UINT32 nIndex, V_UINT32 nCount, V_UINT16 nType);

/* ---------------------------------------------------------------- character sets and value text */

/* The element's values as one line of display text (dates month/day/year, ages with a
   unit word, bytes in hexadecimal), joined by backslashes: at most nBufferChars units
   including the terminating zero; returns the length + 1, or the size needed when
   pBuffer is null; 0 on failure. */
VKDICOM_API V_UINT32 V_DicomGetConvertValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_WCHAR* pBuffer,
                                            V_UINT32 nBufferChars);
/* Parses nCount backslash-separated values from the text in the same form and stores
   them; 1 on success, 0 on failure. */
VKDICOM_API int V_DicomSetConvertValue(VDicomDS* pDS, pDICOMELEMENT pElement, const V_WCHAR* pszText,
                                       V_UINT32 nCount);

/* ---------------------------------------------------------------- conformance */

/* Flags of the conformance walk, passed as the code of its callback. */
#define CONFORMANCE_UNKNOWN_CLASS 0x01 /* first element only: the class is not in the IOD table */
#define CONFORMANCE_UNKNOWN_TAG   0x02 /* the tag is not in the tag table */
#define CONFORMANCE_UNKNOWN_VR    0x04 /* the VR is not in the VR table */
#define CONFORMANCE_WRONG_VR      0x08 /* the VR differs from the default VR of the tag */
#define CONFORMANCE_MIN_VM        0x10 /* fewer values than the tag's minimum */
#define CONFORMANCE_MAX_VM        0x20 /* more values than the tag's maximum */
#define CONFORMANCE_DIVIDE_VM     0x40 /* the number of values is not a multiple of the divider */
#define CONFORMANCE_IMAGE         0x80 /* a frame of this pixel data element cannot be described */

/* VDicomDS::ConformanceDS: TRUE when nothing was flagged; FALSE also for a null pDS. */
VKDICOM_API BOOL V_DicomConformanceDS(VDicomDS* pDS, DICOMDEBUGCALLBACK pfnCallback, void* pUserData);

/* ---------------------------------------------------------------- writing */

/* VDicomDS::SaveDS by path: nFlags are the DS_… save flags (DS_DEFLATED for deflated
   explicit VR little endian). A DICOM_ERROR_… code; DICOM_ERROR_PARAMETER for a null pDS. */
VKDICOM_API V_UINT16 V_DicomSaveDS(VDicomDS* pDS, const V_WCHAR* pszFile, V_UINT16 nFlags);

/* ---------------------------------------------------------------- IOD table, modules and directory keys */

/* The class and module code constants, generated from the table's inputs. */
#include "VKDicomIOD.h"

/* Node types of the IOD table. */
#define DICOM_IOD_TYPE_CLASS   0
#define DICOM_IOD_TYPE_MODULE  1
#define DICOM_IOD_TYPE_ELEMENT 2

/* Usage codes: of modules (M, C, U), of query/retrieve keys (unique, required,
   optional) and of attributes (types 1, 1C, 2, 2C, 3). Every class node has usage 2. */
#define DICOM_IOD_USAGE_MANDATORY    0
#define DICOM_IOD_USAGE_CONDITIONAL  1
#define DICOM_IOD_USAGE_USER_OPTION  2
#define DICOM_IOD_USAGE_KEY_UNIQUE   0
#define DICOM_IOD_USAGE_KEY_REQUIRED 1
#define DICOM_IOD_USAGE_KEY_OPTIONAL 2
#define DICOM_IOD_USAGE_TYPE_1       3
#define DICOM_IOD_USAGE_TYPE_1C      4
#define DICOM_IOD_USAGE_TYPE_2       5
#define DICOM_IOD_USAGE_TYPE_2C      6
#define DICOM_IOD_USAGE_TYPE_3       7

/* A node of the IOD table: a class, a module or an attribute (nCode is then the tag).
   The strings belong to the table: read them, never change or free them. For a class,
   pszDescription is its SOP Class UID, or several separated by backslashes, or empty. */
typedef struct _DICOMIOD {
  struct _DICOMIOD* pParent;
  struct _DICOMIOD* pChild;
  struct _DICOMIOD* pLastChild;
  struct _DICOMIOD* pPrev;
  struct _DICOMIOD* pNext;
  V_UINT32 nCode;
  V_WCHAR* pszName;
  V_UINT8 nType;
  V_UINT16 nUsage;
  V_WCHAR* pszDescription;
} DICOMIOD, *pDICOMIOD;

/* The elements of one module present in a data set (held by the data set; valid until
   its next module query or edit). */
#define DICOM_MODULE_MAX_ELEMENTS 1000
typedef struct _DICOMMODULE {
  V_UINT32 nModule;
  V_UINT32 nCount;
  pDICOMELEMENT pElement[DICOM_MODULE_MAX_ELEMENTS];
} DICOMMODULE, *pDICOMMODULE;

VKDICOM_API pDICOMIOD V_DicomGetFirstIOD(pDICOMIOD pIOD, BOOL bLevel);
VKDICOM_API pDICOMIOD V_DicomGetLastIOD(pDICOMIOD pIOD, BOOL bLevel);
VKDICOM_API pDICOMIOD V_DicomGetNextIOD(pDICOMIOD pIOD, BOOL bLevel);
VKDICOM_API pDICOMIOD V_DicomGetPrevIOD(pDICOMIOD pIOD, BOOL bLevel);
VKDICOM_API pDICOMIOD V_DicomGetChildIOD(pDICOMIOD pIOD);
VKDICOM_API pDICOMIOD V_DicomGetParentIOD(pDICOMIOD pIOD);
VKDICOM_API pDICOMIOD V_DicomGetRootIOD(pDICOMIOD pIOD);
VKDICOM_API BOOL V_DicomExistsIOD(pDICOMIOD pIOD);
VKDICOM_API pDICOMIOD V_DicomFindIOD(pDICOMIOD pIOD, V_UINT32 nCode, V_UINT8 nType, BOOL bLevel);
VKDICOM_API pDICOMIOD V_DicomFindClassIOD(V_UINT32 nClass);
VKDICOM_API pDICOMIOD V_DicomFindModuleIOD(V_UINT32 nClass, V_UINT32 nModule);
VKDICOM_API pDICOMIOD V_DicomFindIndexModuleIOD(V_UINT32 nClass, V_UINT32 nIndex);
VKDICOM_API V_UINT32 V_DicomGetCountModuleIOD(V_UINT32 nClass);
VKDICOM_API pDICOMIOD V_DicomInsertIOD(pDICOMIOD pNeighbor, BOOL bChild, V_UINT32 nCode, const V_WCHAR* pszName,
                                       V_UINT8 nType, V_UINT16 nUsage, const V_WCHAR* pszDescription);
VKDICOM_API pDICOMIOD V_DicomDeleteIOD(pDICOMIOD pIOD);
VKDICOM_API BOOL V_DicomSetNameIOD(pDICOMIOD pIOD, const V_WCHAR* pszName);
VKDICOM_API BOOL V_DicomSetDescriptionIOD(pDICOMIOD pIOD, const V_WCHAR* pszDescription);
VKDICOM_API void V_DicomResetIOD(void);
VKDICOM_API BOOL V_DicomDefaultIOD(void);
VKDICOM_API void V_DicomSetInitializedIOD(BOOL bFlag);

/* Modules of a data set. InitDS returns DICOM_SUCCESS, or DICOM_ERROR_MEMORY when an
   insertion failed (what was inserted stays). nClass 0xFFFF: no class (command sets). */
VKDICOM_API V_UINT16 V_DicomInitDS(VDicomDS* pDS, V_UINT32 nClass, V_UINT16 nFlags);
VKDICOM_API pDICOMMODULE V_DicomFindModule(VDicomDS* pDS, V_UINT32 nModule);
VKDICOM_API pDICOMMODULE V_DicomFindIndexModule(VDicomDS* pDS, V_UINT32 nIndex);
VKDICOM_API V_UINT32 V_DicomGetCountModule(VDicomDS* pDS);
VKDICOM_API pDICOMMODULE V_DicomInsertModule(VDicomDS* pDS, V_UINT32 nModule, BOOL bAll);
VKDICOM_API void V_DicomDeleteModule(VDicomDS* pDS, V_UINT32 nModule);

/* Directory records of a DICOMDIR, by record key. bLevel TRUE: one level; FALSE: the
   record hierarchy in pre-order. */
VKDICOM_API pDICOMELEMENT V_DicomGetFirstKey(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomGetLastKey(VDicomDS* pDS, pDICOMELEMENT pElement, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomGetNextKey(VDicomDS* pDS, pDICOMELEMENT pRecord, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomGetPrevKey(VDicomDS* pDS, pDICOMELEMENT pRecord, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomGetChildKey(VDicomDS* pDS, pDICOMELEMENT pRecord);
VKDICOM_API pDICOMELEMENT V_DicomGetParentKey(VDicomDS* pDS, pDICOMELEMENT pRecord);
VKDICOM_API pDICOMELEMENT V_DicomGetRootKey(VDicomDS* pDS, pDICOMELEMENT pRecord);
/* The record's type, trimmed; owned by the element's cache. Null when missing. */
VKDICOM_API V_WCHAR* V_DicomGetValueKey(VDicomDS* pDS, pDICOMELEMENT pRecord);
VKDICOM_API pDICOMELEMENT V_DicomFindFirstKey(VDicomDS* pDS, pDICOMELEMENT pElement, const char* pszType, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomFindLastKey(VDicomDS* pDS, pDICOMELEMENT pElement, const char* pszType, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomFindNextKey(VDicomDS* pDS, pDICOMELEMENT pRecord, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomFindPrevKey(VDicomDS* pDS, pDICOMELEMENT pRecord, BOOL bLevel);
VKDICOM_API pDICOMELEMENT V_DicomInsertKey(VDicomDS* pDS, pDICOMELEMENT pParent, const char* pszType, BOOL bKeys);
VKDICOM_API void V_DicomDeleteKey(VDicomDS* pDS, pDICOMELEMENT pRecord);

/* ---------------------------------------------------------------- context groups */

/* A context group (groups are the top level of one tree) and its coded concepts (the
   children of their group, in order of insertion). Every string and version is a copy
   owned by the table, trimmed of white space at both ends. */
struct _DICOMCODEDCONCEPT;

typedef struct _DICOMCONTEXTGROUP {
  struct _DICOMCONTEXTGROUP* pParent;
  struct _DICOMCODEDCONCEPT* pChild;
  struct _DICOMCODEDCONCEPT* pLastChild;
  struct _DICOMCONTEXTGROUP* pPrev;
  struct _DICOMCONTEXTGROUP* pNext;
  V_WCHAR* pszContextIdentifier; /* "CID 2" */
  V_WCHAR* pszName;              /* the group's title */
  V_UINT32 bExtensible;
  pVALUEDATETIME pVersion;       /* Context Group Version */
} DICOMCONTEXTGROUP, *pDICOMCONTEXTGROUP;

typedef struct _DICOMCODEDCONCEPT {
  struct _DICOMCONTEXTGROUP* pParent; /* the group that holds the concept */
  struct _DICOMCODEDCONCEPT* pChild;
  struct _DICOMCODEDCONCEPT* pLastChild;
  struct _DICOMCODEDCONCEPT* pPrev;
  struct _DICOMCODEDCONCEPT* pNext;
  V_WCHAR* pszCodingSchemeDesignator;
  V_WCHAR* pszCodingSchemeVersion; /* may be null */
  V_WCHAR* pszCodeValue;
  V_WCHAR* pszCodeMeaning;
  pVALUEDATETIME pContextGroupLocalVersion;  /* may be null */
  V_WCHAR* pszContextGroupExtensionCreatorUID; /* may be null */
} DICOMCODEDCONCEPT, *pDICOMCODEDCONCEPT;

/* Identifiers, designators and code values compare without regard to ASCII case, after
   trimming; null or blank where text is required gives null (FALSE, or
   DICOM_ERROR_PARAMETER for Load). */
VKDICOM_API pDICOMCONTEXTGROUP V_DicomGetFirstContextGroup(void);
VKDICOM_API pDICOMCONTEXTGROUP V_DicomGetLastContextGroup(void);
VKDICOM_API pDICOMCONTEXTGROUP V_DicomGetNextContextGroup(pDICOMCONTEXTGROUP pGroup);
VKDICOM_API pDICOMCONTEXTGROUP V_DicomGetPrevContextGroup(pDICOMCONTEXTGROUP pGroup);
VKDICOM_API V_UINT32 V_DicomGetCountContextGroup(void);
VKDICOM_API pDICOMCONTEXTGROUP V_DicomFindIndexContextGroup(V_UINT32 nIndex);
VKDICOM_API BOOL V_DicomExistsContextGroup(pDICOMCONTEXTGROUP pGroup);
VKDICOM_API pDICOMCONTEXTGROUP V_DicomFindContextGroup(const V_WCHAR* pszContextIdentifier);
/* Bit 0 of nFlags: refuse an identifier that a group already carries. */
VKDICOM_API pDICOMCONTEXTGROUP V_DicomInsertContextGroup(const V_WCHAR* pszContextIdentifier, const V_WCHAR* pszName,
                                                         V_UINT32 bExtensible, const VALUEDATETIME* pVersion,
                                                         V_UINT32 nFlags);
VKDICOM_API pDICOMCONTEXTGROUP V_DicomDeleteContextGroup(pDICOMCONTEXTGROUP pGroup);
VKDICOM_API void V_DicomResetContextGroup(void);
/* One built-in group (null: every built-in group not yet present) with its includes. */
VKDICOM_API V_UINT16 V_DicomLoadContextGroup(const V_WCHAR* pszContextIdentifier);
/* Reloads the built-in concepts of the group (null: of every group that has a row). */
VKDICOM_API BOOL V_DicomDefaultContextGroup(pDICOMCONTEXTGROUP pGroup);
VKDICOM_API void V_DicomSetInitializedContextGroup(BOOL bFlag);

VKDICOM_API pDICOMCODEDCONCEPT V_DicomGetFirstCodedConcept(pDICOMCONTEXTGROUP pGroup);
VKDICOM_API pDICOMCODEDCONCEPT V_DicomGetLastCodedConcept(pDICOMCONTEXTGROUP pGroup);
VKDICOM_API pDICOMCODEDCONCEPT V_DicomGetNextCodedConcept(pDICOMCODEDCONCEPT pConcept);
VKDICOM_API pDICOMCODEDCONCEPT V_DicomGetPrevCodedConcept(pDICOMCODEDCONCEPT pConcept);
VKDICOM_API V_UINT32 V_DicomGetCountCodedConcept(pDICOMCONTEXTGROUP pGroup);
VKDICOM_API pDICOMCODEDCONCEPT V_DicomFindIndexCodedConcept(pDICOMCONTEXTGROUP pGroup, V_UINT32 nIndex);
VKDICOM_API BOOL V_DicomExistsCodedConcept(pDICOMCODEDCONCEPT pConcept);
/* The designator "99SDM" is searched as "SNM3". */
VKDICOM_API pDICOMCODEDCONCEPT V_DicomFindCodedConcept(pDICOMCONTEXTGROUP pGroup, const V_WCHAR* pszDesignator,
                                                      const V_WCHAR* pszValue);
/* Version and creator UID may be null but not blank; bit 0 of nFlags refuses a concept
   that V_DicomFindCodedConcept already finds. */
VKDICOM_API pDICOMCODEDCONCEPT V_DicomInsertCodedConcept(pDICOMCONTEXTGROUP pGroup, const V_WCHAR* pszDesignator,
                                                        const V_WCHAR* pszVersion, const V_WCHAR* pszValue,
                                                        const V_WCHAR* pszMeaning,
                                                        const VALUEDATETIME* pLocalVersion,
                                                        const V_WCHAR* pszCreatorUID, V_UINT32 nFlags);
VKDICOM_API pDICOMCODEDCONCEPT V_DicomDeleteCodedConcept(pDICOMCODEDCONCEPT pConcept);
VKDICOM_API pDICOMCONTEXTGROUP V_DicomGetCodedConceptGroup(pDICOMCODEDCONCEPT pConcept);
VKDICOM_API BOOL V_DicomSetCodedConceptCodeMeaning(pDICOMCODEDCONCEPT pConcept, const V_WCHAR* pszMeaning);

/* ---------------------------------------------------------------- images */

/* Photometric interpretations (DICOMIMAGE.nPhotometric). */
#define PHOTOMETRIC_MONOCHROME1  0
#define PHOTOMETRIC_MONOCHROME2  1
#define PHOTOMETRIC_PALETTE      2
#define PHOTOMETRIC_RGB          3
#define PHOTOMETRIC_ARGB         4
#define PHOTOMETRIC_CMYK         5
#define PHOTOMETRIC_YBR_FULL_422 6
#define PHOTOMETRIC_YBR_FULL     7
#define PHOTOMETRIC_YBR_RCT      8
#define PHOTOMETRIC_YBR_ICT      9

/* The description of an image frame (VDicomDS::GetInfoImage). Palette entries of an
   absent descriptor are 0; a present descriptor's 0 means 65536. */
typedef struct _DICOMIMAGE {
  V_UINT32 nCompression;          /* DICOM_COMPRESSION_… */
  V_WCHAR szPhotometric[30];
  V_UINT32 nPhotometric;          /* PHOTOMETRIC_… */
  V_UINT32 nSamplesPerPixel;
  V_UINT32 nRows;
  V_UINT32 nColumns;
  V_UINT32 nBitsAllocated;
  V_UINT32 nBitsStored;
  V_UINT32 nHighBit;
  V_UINT32 nPixelRepresentation;
  V_UINT32 nPlanarConfiguration;
  V_UINT32 nXResolution;          /* dots per inch; 0 when unknown */
  V_UINT32 nYResolution;
  V_INT32 nSmallestPixelValue;
  V_UINT32 bSmallestPixelValue;
  V_INT32 nLargestPixelValue;
  V_UINT32 bLargestPixelValue;
  V_UINT32 nRedEntries;
  V_INT32 nRedFirst;
  V_UINT32 nRedBits;
  V_UINT32 nGreenEntries;
  V_INT32 nGreenFirst;
  V_UINT32 nGreenBits;
  V_UINT32 nBlueEntries;
  V_INT32 nBlueFirst;
  V_UINT32 nBlueBits;
  V_UINT32 nPaletteEntries;
  V_INT32 nPaletteFirst;
  V_UINT32 nBitsPerPixel;         /* of the bitmap the frame loads into */
  V_UINT32 bGray;
  V_UINT32 nFrames;
} DICOMIMAGE, *pDICOMIMAGE;

/* Describes frame nFrame of pixel data pElement. A DICOM_ERROR_… code; the record is
   filled as far as the description got. */
VKDICOM_API V_UINT16 V_DicomGetInfoImage(VDicomDS* pDS, pDICOMELEMENT pElement, pDICOMIMAGE pImage, V_UINT32 nFrame);
/* Frames of pElement; with null the sum over every pixel data element outside icons. */
VKDICOM_API V_UINT32 V_DicomGetCountImage(VDicomDS* pDS, pDICOMELEMENT pElement);
/* Decodes one frame into a kernel bitmap that the caller frees with V_KrnFreeBitmap. */
VKDICOM_API V_INT32 V_DicomGetImage(VDicomDS* pDS, pDICOMELEMENT pElement, pBITMAPHANDLE pBitmap, V_UINT32 nStructSize,
                                    V_UINT32 nFrame, V_INT32 nBitsPerPixel, V_INT32 nOrder, V_UINT32 nFlags,
                                    pKRNFILEREADCALLBACK pfnCallback, void* pUserData);
VKDICOM_API V_INT32 V_DicomGetImageList(VDicomDS* pDS, pDICOMELEMENT pElement, HBITMAPLIST hList, V_UINT32 nFirst,
                                        V_UINT32 nCount, V_INT32 nBitsPerPixel, V_INT32 nOrder, V_UINT32 nFlags);
VKDICOM_API V_UINT16 V_DicomGetFrameBinaryData(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nFrame, void* pBuffer,
                                               V_UINT32* pnSize);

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
