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

VKDICOM_END_C

#endif
