// The process-wide VR table: value representations with their names, length limits,
// flags and unit sizes, in table order. The C functions V_Dicom...VR forward here.
#ifndef VDICOMVR_HPP
#define VDICOMVR_HPP

#include "VKDicom.h"

class VKDICOM_CLASS VDicomVR {
public:
  VDicomVR() = delete;

  static pDICOMVR GetFirst();
  static pDICOMVR GetLast();
  static pDICOMVR GetNext(pDICOMVR pVR);
  static pDICOMVR GetPrev(pDICOMVR pVR);
  static V_UINT32 GetCount();
  // TRUE when the pointer is a record of this table.
  static BOOL Exists(pDICOMVR pVR);
  // The record at a 0-based position; null when the index is not less than the count.
  static pDICOMVR FindIndex(V_UINT32 nIndex);
  // The first record, in table order, with this code ("AE" = 0x4145).
  static pDICOMVR Find(V_UINT16 nCode);
  // Appends a record (no duplicate check: Find keeps returning an earlier one).
  // Null when the name is null or memory runs out; the table is then unchanged.
  static pDICOMVR Insert(V_UINT16 nCode, const V_WCHAR* pszName, V_UINT32 nMaxLength,
                         V_UINT16 nFlags, V_UINT16 nUnitSize);
  // Removes the record; returns the one that followed it, else the one before, else null.
  static pDICOMVR Delete(pDICOMVR pVR);
  // Replaces the name with a copy; FALSE (old name kept) for a null argument or no memory.
  static BOOL SetName(pDICOMVR pVR, const V_WCHAR* pszName);
  // Deletes every record.
  static void Reset();
  // Replaces the table with the default rows. FALSE when memory runs out; the old
  // content then stays as it was.
  static BOOL Default();
};

#endif
