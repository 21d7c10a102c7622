// The C functions of typed values: each forwards to the method of the same name. A null
// data set, or memory running out, gives the method's failure value.
#define VK_SOURCE VK_SOURCE_NAME(DSValue)
#include "Utils.hpp"

#include <VKDicom/VDicomDS.hpp>

#include <new>

// C callers cannot handle a C++ exception, so std::bad_alloc is turned into the return value at
// this boundary, here and in the functions below. Other exception types are not caught. The null
// test comes first because the call needs an object to run on; pElement is passed on unchecked for
// the method to judge.
VKDICOM_API V_UINT32 V_DicomGetCountValue(VDicomDS* pDS, pDICOMELEMENT pElement) {
  if (!pDS) return 0;
  try {
    return pDS->GetCountValue(pElement);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// nIndex and nCount go through untouched, so range checks belong to the method. A null result does
// not tell a null data set from exhausted memory.
VKDICOM_API V_UINT8* V_DicomGetCharValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetCharValue(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Returns the method's own pointer without copying the values, so this layer adds nothing for the
// caller to release.
VKDICOM_API V_UINT16* V_DicomGetShortValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetShortValue(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The units are unsigned at this interface. A caller that wants signed values reinterprets the
// bits, as SetLongValue does when it writes IS text.
VKDICOM_API V_UINT32* V_DicomGetLongValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetLongValue(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Unlike the other getters this one fills the caller's pValues, so its result is a status code and
// not a pointer. pValues needs room for nCount 64-bit entries, since entry i - nIndex is written
// for each string read.
VKDICOM_API V_UINT16 V_DicomGetLong64Value(VDicomDS* pDS, pDICOMELEMENT pElement, V_INT64* pValues, V_UINT32 nIndex,
                                           V_UINT32 nCount) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  try {
    return pDS->GetLong64Value(pElement, pValues, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

VKDICOM_API float* V_DicomGetFloatValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetFloatValue(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VKDICOM_API double* V_DicomGetDoubleValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetDoubleValue(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The wide-character form; V_DicomGetStringValueA is the one that returns char.
VKDICOM_API V_WCHAR* V_DicomGetStringValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetStringValue(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VKDICOM_API char* V_DicomGetStringValueA(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetStringValueA(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VKDICOM_API pVALUEAGE V_DicomGetAgeValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetAgeValue(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VKDICOM_API pVALUEDATE V_DicomGetDateValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetDateValue(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VKDICOM_API pVALUETIME V_DicomGetTimeValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetTimeValue(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VKDICOM_API pVALUEDATETIME V_DicomGetDateTimeValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nIndex,
                                                   V_UINT32 nCount) {
  if (!pDS) return nullptr;
  try {
    return pDS->GetDateTimeValue(pElement, nIndex, nCount);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The setters return 1 for a stored value and 0 for failure, so 0 from a null data set reads like
// any other refusal. The binary route through SetUnits has no try block of its own, which makes
// this catch the one that stops a bad_alloc there.
VKDICOM_API int V_DicomSetCharValue(VDicomDS* pDS, pDICOMELEMENT pElement, const V_UINT8* pValues, V_UINT32 nCount) {
  if (!pDS) return 0;
  try {
    return pDS->SetCharValue(pElement, pValues, nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

VKDICOM_API int V_DicomSetShortValue(VDicomDS* pDS, pDICOMELEMENT pElement, const V_UINT16* pValues, V_UINT32 nCount) {
  if (!pDS) return 0;
  try {
    return pDS->SetShortValue(pElement, pValues, nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// For an IS element the method writes decimal text instead of 32-bit units, with each value taken
// as signed.
VKDICOM_API int V_DicomSetLongValue(VDicomDS* pDS, pDICOMELEMENT pElement, const V_UINT32* pValues, V_UINT32 nCount) {
  if (!pDS) return 0;
  try {
    return pDS->SetLongValue(pElement, pValues, nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

VKDICOM_API int V_DicomSetFloatValue(VDicomDS* pDS, pDICOMELEMENT pElement, const float* pValues, V_UINT32 nCount) {
  if (!pDS) return 0;
  try {
    return pDS->SetFloatValue(pElement, pValues, nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// For a DS element the method writes decimal text of at most 16 characters per value; a NaN or an
// infinity makes the whole call return 0.
VKDICOM_API int V_DicomSetDoubleValue(VDicomDS* pDS, pDICOMELEMENT pElement, const double* pValues, V_UINT32 nCount) {
  if (!pDS) return 0;
  try {
    return pDS->SetDoubleValue(pElement, pValues, nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// pValues holds nCount zero-terminated strings one after another, not an array of pointers.
// nCharacterSet selects the encoding and is checked by the method before anything is converted.
VKDICOM_API int V_DicomSetStringValue(VDicomDS* pDS, pDICOMELEMENT pElement, const V_WCHAR* pValues, V_UINT32 nCount,
                                      V_UINT16 nCharacterSet) {
  if (!pDS) return 0;
  try {
    return pDS->SetStringValue(pElement, pValues, nCount, nCharacterSet);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Every entry needs the unit D, W, M or Y; one bad entry refuses the whole array.
VKDICOM_API int V_DicomSetAgeValue(VDicomDS* pDS, pDICOMELEMENT pElement, const VALUEAGE* pValues, V_UINT32 nCount) {
  if (!pDS) return 0;
  try {
    return pDS->SetAgeValue(pElement, pValues, nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// nCount 0 empties the value, and pValues may then be null. The same holds for the time and
// date-time setters below.
VKDICOM_API int V_DicomSetDateValue(VDicomDS* pDS, pDICOMELEMENT pElement, const VALUEDATE* pValues, V_UINT32 nCount) {
  if (!pDS) return 0;
  try {
    return pDS->SetDateValue(pElement, pValues, nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

VKDICOM_API int V_DicomSetTimeValue(VDicomDS* pDS, pDICOMELEMENT pElement, const VALUETIME* pValues, V_UINT32 nCount) {
  if (!pDS) return 0;
  try {
    return pDS->SetTimeValue(pElement, pValues, nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// The offset in each VALUEDATETIME is written as a sign and four digits, so it is part of the
// stored text even when it is zero.
VKDICOM_API int V_DicomSetDateTimeValue(VDicomDS* pDS, pDICOMELEMENT pElement, const VALUEDATETIME* pValues,
                                        V_UINT32 nCount) {
  if (!pDS) return 0;
  try {
    return pDS->SetDateTimeValue(pElement, pValues, nCount);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// pBuffer may be null, and the result is then the count a real call would aim to write, which lets
// a caller size its array first. nType gives the type of the buffer's entries: 0, 1 and 2 are
// unsigned 8-, 16- and 32-bit, 3 is float, 4 is double.
VKDICOM_API V_UINT32 V_DicomFindGetValue(VDicomDS* pDS, pDICOMELEMENT pElement, V_UINT32 nTag, void* pBuffer,
                                         V_UINT32 nIndex, V_UINT32 nCount, V_UINT16 nType) {
  if (!pDS) return 0;
  try {
    return pDS->FindGetValue(pElement, nTag, pBuffer, nIndex, nCount, nType);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
