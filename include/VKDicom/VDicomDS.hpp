// A DICOM data set: an ordered tree of elements whose values live in files (a source
// file, or the data set's own value file), plus the flags word and the preamble.
//
// Threads: a data set is changed by one thread at a time. Value reads (GetBinaryValue and
// the store below) take the data set's value lock, so other threads may read values of
// elements that are not being changed at the same time.
//
// Ownership: elements, their segment arrays and their caches belong to the data set.
// Callers read the fields of DICOMELEMENT but never change them (the data set keeps
// private bookkeeping keyed on nTag and the segment arrays) and never free them.
#ifndef VDICOMDS_HPP
#define VDICOMDS_HPP

#include "VDicomFile.hpp"
#include "VDicomTree.hpp"
#include "VKDicom.h"

#include <atomic>
#include <mutex>

namespace vkd {
struct DSLevelIndex;
struct KeyIndex;
struct IMAGEINFO;
struct FrameIndex;
struct NodeSlab;
struct WriteState;
class SendRecipe;
class Sink;
enum class Referenced : unsigned char { kNo, kYes, kFailed };
// Owns the writer's state (DSWrite.cpp), so that the data set's destructor frees it.
struct WriteStateHolder {
  WriteState* p = nullptr;
  WriteStateHolder() = default;
  WriteStateHolder(const WriteStateHolder&) = delete;
  WriteStateHolder& operator=(const WriteStateHolder&) = delete;
  VKDICOM_HIDDEN ~WriteStateHolder();
};
// One run of siblings as the data set keeps it: its length, whether it may be out of tag
// order (items are placed by index, not by tag), and an ordered index once it grows.
struct DSLevel {
  V_UINT32 nCount;
  V_UINT32 nFlags;
  DSLevelIndex* pIndex;
};
}  // namespace vkd

class VKDICOM_CLASS VDicomDS {
public:
  // pszTempFolder: where the value file goes when a value is first written (null or
  // empty: TMPDIR, else the system default). A copy is kept. Throws std::bad_alloc when
  // memory runs out; V_DicomCreateDS turns that into null.
  explicit VDicomDS(const V_WCHAR* pszTempFolder = nullptr);
  virtual ~VDicomDS();

  VDicomDS(const VDicomDS&) = delete;
  VDicomDS& operator=(const VDicomDS&) = delete;

  // ------------------------------------------------------------ the data set
  // Deletes every element, empties the value file, sets the flags to 0x0025 and closes
  // the current source. The preamble is kept.
  void ResetDS();
  // Copies the children of pSrcElement (the source's top level when null) under
  // pDstParent (the top level when null). A DICOM_ERROR_… code.
  V_UINT16 CopyDS(pDICOMELEMENT pDstParent, VDicomDS* pSrcDS, pDICOMELEMENT pSrcElement);
  // The element-error callback; null switches it off. While it is set, every element
  // argument is checked against the data set (without reading through it).
  void SetDebugDS(DICOMDEBUGCALLBACK pfnCallback, void* pUserData);
  // The class (0xFFFF when unknown) and the flags word; either pointer may be null.
  void GetInfoDS(V_UINT32* pClass, V_UINT16* pFlags);
  // Copy min(nLength, 128) bytes out of / into the preamble.
  void GetPreamble(V_UINT8* pBuffer, V_UINT16 nLength);
  void SetPreamble(const V_UINT8* pBuffer, V_UINT16 nLength);
  BOOL GetKeepPixelDataIntactFlag();
  void SetKeepPixelDataIntactFlag(BOOL bKeep);

  // ------------------------------------------------------------ the element tree
  // bLevel TRUE: one run of siblings; FALSE: the whole tree in pre-order. bVolatile
  // FALSE skips the elements the image services regenerate (IsVolatileElement).
  pDICOMELEMENT GetFirstElement(pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile);
  pDICOMELEMENT GetLastElement(pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile);
  pDICOMELEMENT GetNextElement(pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile);
  pDICOMELEMENT GetPrevElement(pDICOMELEMENT pElement, BOOL bLevel, BOOL bVolatile);
  pDICOMELEMENT GetChildElement(pDICOMELEMENT pElement, BOOL bVolatile);
  pDICOMELEMENT GetParentElement(pDICOMELEMENT pElement);
  pDICOMELEMENT GetRootElement(pDICOMELEMENT pElement);
  V_UINT32 GetLevelElement(pDICOMELEMENT pElement);
  BOOL ExistsElement(pDICOMELEMENT pElement);
  BOOL IsVolatileElement(pDICOMELEMENT pElement);
  // The Find calls always include volatile elements.
  pDICOMELEMENT FindFirstElement(pDICOMELEMENT pElement, V_UINT32 nTag, BOOL bLevel);
  pDICOMELEMENT FindLastElement(pDICOMELEMENT pElement, V_UINT32 nTag, BOOL bLevel);
  pDICOMELEMENT FindNextElement(pDICOMELEMENT pElement, BOOL bLevel);
  pDICOMELEMENT FindPrevElement(pDICOMELEMENT pElement, BOOL bLevel);

  // Levels stay in ascending tag order; items (0xFFFEE000) go to position nIndex
  // (0xFFFFFFFF appends). Null on failure, reported through the callback.
  pDICOMELEMENT InsertElement(pDICOMELEMENT pNeighbor, BOOL bChild, V_UINT32 nTag, V_UINT16 nVR,
                              BOOL bSequence, V_UINT32 nIndex);
  // Deletes the element with its subtree; returns the next sibling, else the previous
  // one, else the parent.
  pDICOMELEMENT DeleteElement(pDICOMELEMENT pElement);

  // ------------------------------------------------------------ value bytes
  // Callers always see little-endian bytes; the data set stores them in its own order.
  // Inserts nCount bytes (zeros when pData is null) at nOffset (past the end appends),
  // without padding to even length.
  BOOL InsertBinaryValue(pDICOMELEMENT pElement, const void* pData, V_UINT32 nOffset, V_UINT32 nCount);
  // Reads up to nCount bytes from offset 0 (the rest of the value when it is shorter).
  BOOL GetBinaryValue(pDICOMELEMENT pElement, void* pBuffer, V_UINT32 nCount);
  // The same from nOffset, without the element check.
  BOOL GetBinaryValue(pDICOMELEMENT pElement, void* pBuffer, V_UINT32 nOffset, V_UINT32 nCount);
  // Replaces the whole value by nCount bytes, padded to even length.
  BOOL SetBinaryValue(pDICOMELEMENT pElement, const void* pData, V_UINT32 nCount);
  // Releases the parsed-value caches (pValueCache, pWideCache; both allocated with the
  // library's accounted allocator) and marks the value as not parsed.
  void FreeValue(pDICOMELEMENT pElement);

  // ------------------------------------------------------------ reading
  // A Part 10 file, a bare data set or a memory block (not copied: it must outlive the
  // data set's use of it unless DS_LOAD_CLOSE is given) becomes the element tree; values
  // stay in the source. nFlags: the DS_… load flags. A DICOM_ERROR_… code.
  V_UINT16 LoadDS(const V_WCHAR* pszFile, V_UINT16 nFlags);
  V_UINT16 LoadDSMemory(const void* pBuffer, V_UINT32 nLength, V_UINT16 nFlags);
  // pFile becomes the current source. bRequireImage: succeed only with pixel data.
  V_UINT16 LoadDS(VDicomFile* pFile, V_UINT16 nFlags, BOOL bRequireImage);
  // Encoding bits (mask 0x003C) and compression index of a transfer syntax UID (8-bit);
  // null: the data set's own (0002,0010). FALSE (and the implicit defaults) without one.
  BOOL GetTS(V_UINT16* pnFlags, V_UINT16* pnCompression, const char* pszUID);
  // The VR that implicit data give nTag in the context of pElement (its parent when
  // bParent, else its previous sibling).
  V_UINT16 GetDefaultVR(pDICOMELEMENT pElement, V_UINT32 nTag, BOOL bParent);
  // TRUE when there is no pixel data, or a frame of the first pixel data element (in tree
  // order) cannot be described; the counts of bad and good frames (either may be null).
  BOOL IsBadPixelData(V_UINT32* pnBad, V_UINT32* pnGood);
  // Bytes of an element header in the given encoding.
  static V_UINT32 GetLengthElement(V_UINT32 nTag, V_UINT16 nVR, V_UINT32 nLength, BOOL bLittleEndian,
                                   BOOL bExplicitVR);

  // ------------------------------------------------------------ typed values
  // Getters return a pointer into the element's cache (valid until FreeValue, a typed
  // setter or the element's deletion), null on failure; nCount 0xFFFFFFFF: to the end.
  V_UINT32 GetCountValue(pDICOMELEMENT pElement);
  V_UINT8* GetCharValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  V_UINT16* GetShortValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  V_UINT32* GetLongValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  float* GetFloatValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  double* GetDoubleValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  pVALUEAGE GetAgeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  pVALUEDATE GetDateValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  pVALUETIME GetTimeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  pVALUEDATETIME GetDateTimeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  char* GetStringValueA(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  V_WCHAR* GetStringValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32 nCount);
  // Setters: 1 on success, 0 on failure (the element then keeps its old value).
  int SetCharValue(pDICOMELEMENT pElement, const V_UINT8* pValues, V_UINT32 nCount);
  int SetShortValue(pDICOMELEMENT pElement, const V_UINT16* pValues, V_UINT32 nCount);
  int SetLongValue(pDICOMELEMENT pElement, const V_UINT32* pValues, V_UINT32 nCount);
  int SetFloatValue(pDICOMELEMENT pElement, const float* pValues, V_UINT32 nCount);
  int SetDoubleValue(pDICOMELEMENT pElement, const double* pValues, V_UINT32 nCount);
  int SetAgeValue(pDICOMELEMENT pElement, const VALUEAGE* pValues, V_UINT32 nCount);
  int SetDateValue(pDICOMELEMENT pElement, const VALUEDATE* pValues, V_UINT32 nCount);
  int SetTimeValue(pDICOMELEMENT pElement, const VALUETIME* pValues, V_UINT32 nCount);
  int SetDateTimeValue(pDICOMELEMENT pElement, const VALUEDATETIME* pValues, V_UINT32 nCount);
  // Values back to back, each ended by a zero byte (character).
  int SetStringValueA(pDICOMELEMENT pElement, const char* pValues, V_UINT32 nCount);
  int SetStringValue(pDICOMELEMENT pElement, const V_WCHAR* pValues, V_UINT32 nCount, V_UINT16 nCharacterSet);
  // Ranges: DICOM_ERROR_… codes for the getters, 1 or 0 for the setters.
  V_UINT16 GetDateRangeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, pVALUEDATERANGE pRange);
  V_UINT16 GetTimeRangeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, pVALUETIMERANGE pRange);
  V_UINT16 GetDateTimeRangeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, pVALUEDATETIMERANGE pRange);
  int SetDateRangeValue(pDICOMELEMENT pElement, const VALUEDATERANGE* pRanges, V_UINT32 nCount);
  int SetTimeRangeValue(pDICOMELEMENT pElement, const VALUETIMERANGE* pRanges, V_UINT32 nCount);
  int SetDateTimeRangeValue(pDICOMELEMENT pElement, const VALUEDATETIMERANGE* pRanges, V_UINT32 nCount);
  // IS only: 64-bit values index … index + count − 1 into pValues. A DICOM_ERROR_… code.
  V_UINT16 GetLong64Value(pDICOMELEMENT pElement, V_INT64* pValues, V_UINT32 nIndex, V_UINT32 nCount);
  // nType: 0 u8, 1 u16, 2 u32, 3 float, 4 double. FindGetValue with a null buffer counts.
  V_UINT32 FindGetValue(pDICOMELEMENT pElement, V_UINT32 nTag, void* pBuffer, V_UINT32 nIndex, V_UINT32 nCount,
                        V_UINT16 nType);
  pDICOMELEMENT FindSetValue(pDICOMELEMENT pElement, V_UINT32 nTag, const void* pValues, V_UINT32 nCount,
                             V_UINT16 nType);
  // Cuts pszValue at nLength and removes spaces at both ends in place.
  static void DelSpaces(char* pszValue, V_UINT32 nLength);
  static void DelSpaces(char* pszValue);
  BOOL VerifyVR(pDICOMELEMENT pElement, V_UINT16 nKind);
  static V_UINT32 GetSizeVR(V_UINT16 nVR);
  BOOL VerifyTypeValue(pDICOMELEMENT pElement, V_UINT32 nIndex, V_UINT32* pnCount, V_UINT16 nKind);

  // ------------------------------------------------------------ character sets
  // Rebuilds the list of active character sets from (0008,0005). A DICOM_ERROR_… code.
  V_UINT16 UpdateSpecificCharacterSet();
  V_UINT16 RefreshCharacterSet();
  // 8-bit text of the data set's character sets to wide characters; with a buffer the
  // converted length + 1, without one the length + 1 a buffer would need.
  V_UINT32 ConvertStringValue(const char* pszValue, V_UINT32 nLength, V_WCHAR* pBuffer, V_UINT32 nBufferChars);
  BOOL IsElementAffectedByCharacterSet(pDICOMELEMENT pElement);
  // The list as the converters use it (built on first need): ids into pIds (room for
  // 10), returns the count.
  VKDICOM_HIDDEN V_UINT32 GetCharacterSetList(V_UINT16* pIds);

  // ------------------------------------------------------------ value text
  // One line of display text for any value: the values joined by backslashes. The 8-bit
  // members deal in the stored bytes of the data set's character sets, the wide ones in
  // text. GetConvertValueA writes when pBuffer is not null and returns the characters
  // needed with the terminating zero (0 on failure or without values).
  V_UINT32 GetConvertValueA(pDICOMELEMENT pElement, char* pBuffer);
  // Wide: at most nBufferChars units with the terminator; a null buffer asks for the size.
  V_UINT32 GetConvertValue(pDICOMELEMENT pElement, V_WCHAR* pBuffer, V_UINT32 nBufferChars);
  // Parses nCount values from the text and stores them with the VR's typed setter: 1 or 0.
  int SetConvertValueA(pDICOMELEMENT pElement, const char* pszText, V_UINT32 nCount);
  int SetConvertValue(pDICOMELEMENT pElement, const V_WCHAR* pszText, V_UINT32 nCount);

  // ------------------------------------------------------------ reading, more (DSRead*.cpp)
  // Rewrites every value that the last load found with an odd length through the typed
  // setter of its VR, with the same values, so that its length becomes even (text is
  // trimmed again, a binary value loses its odd last byte); a value that cannot be read
  // keeps its length. LoadDS(path) and LoadDSMemory run it. DICOM_SUCCESS or
  // DICOM_ERROR_MEMORY.
  V_UINT16 FixBadElements();
  // Where the element's header starts in the loaded stream (for deflated data, where it
  // would start were the data stored uncompressed); 0 for null, for an element read
  // without DS_ELEMENT_OFFSETS or not read at all.
  V_UINT32 GetElementOffset(pDICOMELEMENT pElement);

  // Library-internal. The odd-length log: room for another record (the log exists and
  // is not full), and a record for pElement; FALSE without room.
  VKDICOM_HIDDEN BOOL HasOddLengthRoom();
  VKDICOM_HIDDEN BOOL LogOddLength(pDICOMELEMENT pElement);
  VKDICOM_HIDDEN V_UINT32 OddLengthCount() const;
  // The offset table: a list, newest first, and beside it a map that GetElementOffset
  // asks. FALSE when memory runs out.
  VKDICOM_HIDDEN BOOL RecordElementOffset(pDICOMELEMENT pElement, V_UINT64 nOffset);
  // For tests: the list's entries in order (up to nMax of them); returns the list's
  // length. *pnMapped: the entries of the map.
  VKDICOM_HIDDEN V_UINT32 GetOffsetTable(pDICOMELEMENT* ppElements, V_UINT32* pnOffsets, V_UINT32 nMax,
                                         V_UINT32* pnMapped);
  // An element about to be freed leaves the log and the table.
  VKDICOM_HIDDEN void ForgetReaderElement(pDICOMELEMENT pElement) {
    if (m_pReaderState) ForgetReaderElementNow(pElement);
  }
  VKDICOM_HIDDEN void ForgetReaderElementNow(pDICOMELEMENT pElement);
  // Empties the log and the table and releases their memory.
  VKDICOM_HIDDEN void ResetReaderState();
  // Inflates the deflated stream that starts at nFrom in pSource into the value file:
  // *pnStart and *pnEnd give where the inflated bytes went. DICOM_ERROR_FORMAT for a
  // corrupt stream or one that would pass the value file's cap.
  VKDICOM_HIDDEN V_UINT16 InflateIntoValueFile(VDicomFile* pSource, V_UINT64 nFrom, V_UINT64* pnStart,
                                               V_UINT64* pnEnd);
  // DS_LOAD_CLOSE after a load: copies the bytes of pSource that values use into the
  // value file and points their segments there.
  VKDICOM_HIDDEN V_UINT16 CopySourceIntoValueFile(VDicomFile* pSource);

  // ------------------------------------------------------------ conformance (DSConformance.cpp)
  // Walks every element in tree order and flags (CONFORMANCE_…) what the dictionaries do
  // not back: class, tag, VR, default VR and value multiplicity; then asks the image layer
  // to describe every frame of each pixel data element (CONFORMANCE_IMAGE). Each element
  // with flags goes to the callback (when given) as its code; a callback result of 0 stops
  // the walk. The tree cannot change meanwhile (InsertElement and DeleteElement refuse).
  // Values the walk parses are released again; caches parsed earlier stay. TRUE when
  // nothing was flagged.
  BOOL ConformanceDS(DICOMDEBUGCALLBACK pfnCallback, void* pUserData);

  // ------------------------------------------------------------ writing (DSWrite*.cpp)
  // The element tree as a Part 10 file (DS_METAHEADER_PRESENT: preamble, "DICM" and
  // group 0002 with its length) or a bare data set, in implicit or explicit VR little
  // endian, explicit VR big endian, or deflated (DS_DEFLATED). Flags the call leaves out
  // come from the data set's flags word; encapsulated pixel data force explicit VR little
  // endian. (0002,0010) names the encoding written while writing and is put back after.
  // By path, a temporary file beside the target is renamed over it: saving over the file
  // the data set reads from is safe, and a failed save leaves the old file as it was.
  // A DICOM_ERROR_… code.
  V_UINT16 SaveDS(const V_WCHAR* pszFile, V_UINT16 nFlags);
  // Writes at pFile's position, then closes it with Close(FALSE).
  V_UINT16 SaveDS(VDicomFile* pFile, V_UINT16 nFlags);
  // The run of siblings that pElement belongs to, from its first (null: the top level),
  // with everything below it, in the encoding of nFlags (taken as given).
  V_UINT16 WriteSequence(VDicomFile* pFile, pDICOMELEMENT pElement, V_UINT16 nFlags);
  // One element header. A VR that is not two capital letters is written as "UN"; so is a
  // value too long for a 2-byte length in explicit VR.
  V_UINT16 WriteElement(VDicomFile* pFile, V_UINT32 nTag, V_UINT16 nVR, V_UINT32 nLength, BOOL bLittleEndian,
                        BOOL bExplicitVR);
  // Value bytes (little endian in pBuffer) in the given byte order; pBuffer is only read.
  BOOL Write(VDicomFile* pFile, const void* pBuffer, V_UINT32 nLength, V_UINT16 nVR, BOOL bLittleEndian);
  // Bytes the writer puts out with nFlags for the group that pElement starts (its group
  // length element not counted), for the level pElement belongs to, and before pElement's
  // header. 0xFFFFFFFF when the output would not fit 32 bits; GetOffsetElement gives 0
  // for an element that is not written.
  V_UINT32 GetLengthGroup(pDICOMELEMENT pElement, V_UINT16 nFlags);
  V_UINT32 GetLengthSequence(pDICOMELEMENT pElement, V_UINT16 nFlags);
  V_UINT32 GetOffsetElement(pDICOMELEMENT pElement, V_UINT16 nFlags);
  // Stores the transfer syntax UID of nFlags' encoding (nCompression 0; DS_DEFLATED for
  // the deflated one) or of a compression index 1 to 7 in (0002,0010). The flags word is
  // left alone. TRUE when stored.
  BOOL SetTS(V_UINT16 nFlags, V_UINT16 nCompression);
  // Copies nCount value bytes from nOffset into pFile at nPosition through Write (VR and
  // byte order handed on); the writer's own stream when pFile is being saved to.
  VKDICOM_HIDDEN BOOL CopyFileBinaryValue(pDICOMELEMENT pElement, V_UINT32 nOffset, V_UINT32 nCount, V_UINT16 nVR,
                                          BOOL bLittleEndian, VDicomFile* pFile, V_UINT64 nPosition,
                                          BOOL bExplicitVR);
  // SaveDS with the flags already completed and checked: writes, no close. With pRecipe
  // the bytes go there instead (pFile only names the stream), and large values of a
  // read-only source file are referenced rather than copied.
  VKDICOM_HIDDEN V_UINT16 SaveEffective(VDicomFile* pFile, V_UINT16 nFlags, V_UINT16 nCompression,
                                        vkd::SendRecipe* pRecipe = nullptr);
  // InitDS without a class: emptied, with the encoding of nFlags. Command sets use it, so
  // that a message never needs the IOD table.
  VKDICOM_HIDDEN void InitEmpty(V_UINT16 nFlags);
  VKDICOM_HIDDEN vkd::Referenced ReferenceValue(pDICOMELEMENT pElement, V_UINT32 nCount, V_UINT16 nVR,
                                                BOOL bLittleEndian, vkd::Sink* pSink);

  // ------------------------------------------------------------ modules and directory keys (DSModule*.cpp, DSKeys*.cpp)
  // Empties the data set and fills it with the attributes of a class (0xFFFF: none, as
  // command sets need). nFlags: header, byte-order and VR groups (each taken only when
  // nFlags sets a bit of it), DS_KEEP_PIXEL_DATA_INTACT and DS_REQUIRED_ELEMENTS_ONLY.
  // DICOM_SUCCESS, or DICOM_ERROR_MEMORY when an insertion failed (what was inserted stays).
  V_UINT16 InitDS(V_UINT32 nClass, V_UINT16 nFlags);
  // The module buffer below is the data set's own: valid until its next module call.
  // The elements of the module present at the top level (at most 1000, volatile ones
  // left out); null when none, for the Basic Directory class, or a module the class lacks.
  pDICOMMODULE FindModule(V_UINT32 nModule);
  // The nIndex-th (from 0) module of the class that is present; null when there is none.
  pDICOMMODULE FindIndexModule(V_UINT32 nIndex);
  V_UINT32 GetCountModule();
  // Inserts the module's attributes at the top level (existing elements are kept; one
  // item per sequence). Null for Basic Directory modules and modules inside a sequence.
  pDICOMMODULE InsertModule(V_UINT32 nModule, BOOL bAll);
  // Deletes the module's elements that FindModule reports; the buffer is left empty.
  void DeleteModule(V_UINT32 nModule);

  // Directory records (items of the top-level (0004,1220) with a non-zero key in
  // nRecordOffset). Every element argument is first mapped to its record; an element
  // outside the Directory Record Sequence gives null. bLevel TRUE: one level; FALSE: the
  // hierarchy in pre-order. Walks are bounded by the number of records.
  pDICOMELEMENT GetFirstKey(pDICOMELEMENT pElement, BOOL bLevel);
  pDICOMELEMENT GetLastKey(pDICOMELEMENT pElement, BOOL bLevel);
  pDICOMELEMENT GetNextKey(pDICOMELEMENT pRecord, BOOL bLevel);
  pDICOMELEMENT GetPrevKey(pDICOMELEMENT pRecord, BOOL bLevel);
  pDICOMELEMENT GetChildKey(pDICOMELEMENT pRecord);
  pDICOMELEMENT GetParentKey(pDICOMELEMENT pRecord);
  pDICOMELEMENT GetRootKey(pDICOMELEMENT pRecord);
  // The record's (0004,1430) without white space at either end; the data set's buffer,
  // valid until the next call. Null when missing.
  V_WCHAR* GetValueKey(pDICOMELEMENT pRecord);
  // Records whose type equals pszType (case-sensitive, the stored text trimmed).
  pDICOMELEMENT FindFirstKey(pDICOMELEMENT pElement, const char* pszType, BOOL bLevel);
  pDICOMELEMENT FindLastKey(pDICOMELEMENT pElement, const char* pszType, BOOL bLevel);
  pDICOMELEMENT FindNextKey(pDICOMELEMENT pRecord, BOOL bLevel);
  pDICOMELEMENT FindPrevKey(pDICOMELEMENT pRecord, BOOL bLevel);
  // A new record at the end of pParent's lower level (the root level when null); its type
  // is the level's when the level has typed records. bKeys 1: with the attributes of the
  // type's record key module.
  pDICOMELEMENT InsertKey(pDICOMELEMENT pParent, const char* pszType, BOOL bKeys);
  // Deletes the record with every record below it and mends the links.
  void DeleteKey(pDICOMELEMENT pRecord);

  // Library-internal parts of the above.
  // Stores the class's first UID in (0002,0002) and (0008,0016), its modality and the
  // source AE title. FALSE for a missing class or one without UID.
  VKDICOM_HIDDEN BOOL SetClass(V_UINT32 nClass);
  VKDICOM_HIDDEN pDICOMELEMENT GetItemKey(pDICOMELEMENT pElement);
  VKDICOM_HIDDEN V_UINT32 GetAvailableKey();
  VKDICOM_HIDDEN pDICOMELEMENT FindAttachKey(pDICOMELEMENT pElement, V_UINT32 nTag);
  // After loading or copying: records referring to a multiply-referenced-file record get
  // its file ID, and their (0004,1504) goes.
  VKDICOM_HIDDEN void RefreshKeys();
  VKDICOM_HIDDEN BOOL InsertModuleKey(pDICOMELEMENT pRecord, pDICOMIOD pIOD, BOOL bAll);
  // Frees the module buffer and the key index (the destructor).
  VKDICOM_HIDDEN void FreeModulesAndKeys();

  // ------------------------------------------------------------ command sets (NetCommands.cpp)
  // Empties the data set as a bare implicit VR little endian set and inserts, empty, the
  // command elements of the message (bit 15 of nCommand set when bRequest is 0), then
  // sets (0000,0100). A code without a template leaves the set empty. A DICOM_ERROR_… code.
  V_UINT16 InitCS(V_UINT16 nCommand, int bRequest);
  // (0000,0100) without bit 15, and 1 for a request (0 and 1 without the element).
  void GetInfoCS(V_UINT16* pnCommand, int* pbRequest);

  // ------------------------------------------------------------ images (DSImage*.cpp)
  // Describes frame nFrame of pixel data pElement (see DICOMIMAGE). A DICOM_ERROR_… code.
  V_UINT16 GetInfoImage(pDICOMELEMENT pElement, DICOMIMAGE* pImage, V_UINT32 nFrame);
  // Frames of pElement; null: the sum over every pixel data element outside icons.
  V_UINT32 GetCountImage(pDICOMELEMENT pElement);
  // Decodes frame nFrame of pElement (null: counted over every pixel data element
  // outside icons) into pBitmap (nStructSize: sizeof(BITMAPHANDLE)), which the caller
  // frees with the kernel. nBitsPerPixel 0 keeps the natural depth; nOrder is not used.
  // nFlags: the load flags. DICOM_SUCCESS, a DICOM_ERROR_… code, a kernel result, or the
  // callback's result when it stops the load. A failed load leaves pBitmap zeroed.
  V_INT32 GetImage(pDICOMELEMENT pElement, pBITMAPHANDLE pBitmap, V_UINT32 nStructSize, V_UINT32 nFrame,
                   V_INT32 nBitsPerPixel, V_INT32 nOrder, V_UINT32 nFlags, pKRNFILEREADCALLBACK pfnCallback,
                   void* pUserData);
  // Frames nFirst … of pElement, each appended to hList as a new bitmap.
  V_INT32 GetImageList(pDICOMELEMENT pElement, HBITMAPLIST hList, V_UINT32 nFirst, V_UINT32 nCount,
                       V_INT32 nBitsPerPixel, V_INT32 nOrder, V_UINT32 nFlags);
  // The stored bytes of a frame: with a null buffer *pnSize receives their size; with a
  // buffer min(*pnSize, size) bytes are copied. A DICOM_ERROR_… code.
  V_UINT16 GetFrameBinaryData(pDICOMELEMENT pElement, V_UINT32 nFrame, void* pBuffer, V_UINT32* pnSize);
  // The internal description; bLoadPalettes reads the palette tables (FreeInfoImage
  // releases them).
  VKDICOM_HIDDEN V_UINT16 GetInfoImage(pDICOMELEMENT pElement, vkd::IMAGEINFO* pInfo, V_UINT32 nFrame,
                                       BOOL bLoadPalettes);
  VKDICOM_HIDDEN static void FreeInfoImage(vkd::IMAGEINFO* pInfo);
  VKDICOM_HIDDEN std::atomic<vkd::FrameIndex*>& FrameIndexSlot() { return m_pFrameIndex; }
  // Fills pInfo from a bitmap and, with bWrite, stores the image attributes at the
  // level of pElement.
  VKDICOM_HIDDEN void SetInfoImage(pDICOMELEMENT pElement, vkd::IMAGEINFO* pInfo, const BITMAPHANDLE* pBitmap,
                                   V_UINT32 nFrame, V_UINT32 nPhotometric, BOOL bWrite, V_UINT32 nFlags);


  // ------------------------------------------------------------ library-internal
  // The segment store. Truth values; 0 leaves the element exactly as it was.
  VKDICOM_HIDDEN V_UINT32 GetFileBinaryIndex(pDICOMELEMENT pElement, V_UINT32* pOffset);
  VKDICOM_HIDDEN static void ConvertFileBinaryValue(void* pBuffer, V_UINT32 nCount, V_UINT16 nVR,
                                                    BOOL bLittleEndian);
  VKDICOM_HIDDEN BOOL GetFileBinaryValue(pDICOMELEMENT pElement, void* pBuffer, V_UINT32 nOffset,
                                         V_UINT32 nCount);
  VKDICOM_HIDDEN BOOL InsertFileBinaryValue(pDICOMELEMENT pElement, const void* pData, V_UINT32 nOffset,
                                            V_UINT32 nCount);
  VKDICOM_HIDDEN BOOL DeleteFileBinaryValue(pDICOMELEMENT pElement, V_UINT32 nOffset, V_UINT32 nCount);
  VKDICOM_HIDDEN BOOL SetFileBinaryValue(pDICOMELEMENT pElement, const void* pData, V_UINT32 nOffset,
                                         V_UINT32 nCount);
  // Appends a segment of pFile (a source file) to the value: for the reader. FALSE when
  // the segment cannot be addressed (position or length beyond 32 bits) or memory runs out.
  VKDICOM_HIDDEN BOOL AttachSegment(pDICOMELEMENT pElement, VDicomFile* pFile, V_UINT64 nPosition,
                                    V_UINT32 nLength);
  // Bytes as stored, in the data set's byte order (no conversion); otherwise as
  // GetFileBinaryValue.
  VKDICOM_HIDDEN BOOL ReadStoredBytes(pDICOMELEMENT pElement, void* pBuffer, V_UINT32 nOffset, V_UINT32 nCount);
  // TRUE when every segment of the value lies inside its file as far as the data set
  // knows the file's size, and the lengths add up to nLength.
  VKDICOM_HIDDEN BOOL SegmentsInFiles(pDICOMELEMENT pElement);

  VKDICOM_HIDDEN V_UINT16 GetFlagsWord() const { return m_nFlags; }
  VKDICOM_HIDDEN void SetFlagsWord(V_UINT16 nFlags) { m_nFlags = nFlags; }
  VKDICOM_HIDDEN VDicomFile* GetCurrentSource() const { return m_pSource; }
  VKDICOM_HIDDEN void SetCurrentSource(VDicomFile* pFile) { m_pSource = pFile ? pFile : &m_ownFile; }
  VKDICOM_HIDDEN VDicomFile* GetOwnFile() { return &m_ownFile; }
  VKDICOM_HIDDEN VDicomFile* GetValueFile() { return &m_valueFile; }
  // Whether the value file has been created (values written since construction or reset).
  VKDICOM_HIDDEN BOOL HasValueFile() const { return m_bValueFileOpen; }
  // The loader's ResetDS: the same, but the current source stays open and current.
  VKDICOM_HIDDEN void ResetDSKeepSource();
  // Set while a walk that must not see the tree change runs (ConformanceDS).
  VKDICOM_HIDDEN void SetBusy(BOOL bBusy) { m_bBusy = bBusy; }
  VKDICOM_HIDDEN BOOL IsBusy() const { return m_bBusy; }
  // Bumped by every element insert or delete and every value write: caches key on it.
  VKDICOM_HIDDEN V_UINT64 GetEditGeneration() const { return m_nGeneration; }
  // The class of the data set from its SOP Class UID; FALSE (and 0xFFFF) without one.
  VKDICOM_HIDDEN BOOL GetClass(V_UINT32* pClass);
  VKDICOM_HIDDEN V_UINT16 RefreshCharacterSetAfterCopy();
  // Reports a code through the element-error callback when one is set.
  VKDICOM_HIDDEN void ReportElement(pDICOMELEMENT pElement, V_UINT16 nCode);
  // TRUE when a callback is set and pElement (not null) is not an element of this data
  // set; the callback then gets code 256. Never reads through pElement.
  VKDICOM_HIDDEN BOOL IsForeignElement(pDICOMELEMENT pElement);

protected:
  // The folder given at construction; null when none was given.
  const V_WCHAR* TempFolder() const { return m_pszTempFolder; }

private:
  // Tree and levels (DS.cpp).
  VKDICOM_HIDDEN vkd::DSLevel& LevelOf(pDICOMELEMENT pParent);
  VKDICOM_HIDDEN pDICOMELEMENT FindAtLevel(pDICOMELEMENT pParent, V_UINT32 nTag);
  VKDICOM_HIDDEN pDICOMELEMENT NewNode();
  VKDICOM_HIDDEN void ReleaseNode(pDICOMELEMENT pElement);
  VKDICOM_HIDDEN void FreeSlabs();
  VKDICOM_HIDDEN void LinkNode(pDICOMELEMENT pParent, pDICOMELEMENT pPrev, pDICOMELEMENT pNext, pDICOMELEMENT p);
  VKDICOM_HIDDEN void UnlinkNode(pDICOMELEMENT p);
  VKDICOM_HIDDEN void DeleteSubtree(pDICOMELEMENT pElement);
  VKDICOM_HIDDEN void FreeNode(pDICOMELEMENT pElement);
  VKDICOM_HIDDEN void ClearTree();
  VKDICOM_HIDDEN BOOL Contains(pDICOMELEMENT pElement);
  VKDICOM_HIDDEN void MembersAdd(pDICOMELEMENT pElement);
  VKDICOM_HIDDEN void MembersRemove(pDICOMELEMENT pElement);
  VKDICOM_HIDDEN BOOL MembersBuild();
  VKDICOM_HIDDEN void MembersDrop();
  VKDICOM_HIDDEN V_UINT16 CopyValue(pDICOMELEMENT pDst, VDicomDS* pSrcDS, pDICOMELEMENT pSrc,
                                    V_UINT8** ppBlock);

  // Value store (DSValue.cpp).
  VKDICOM_HIDDEN V_UINT32 UnitOf(pDICOMELEMENT pElement) const;
  VKDICOM_HIDDEN BOOL OpenValueFile();
  VKDICOM_HIDDEN BOOL FlushValueBuffer();
  VKDICOM_HIDDEN BOOL AppendValueBytes(const V_UINT8* pData, V_UINT32 nCount, V_UINT32 nUnit, int nPad,
                                       V_UINT32* pPosition);
  VKDICOM_HIDDEN BOOL AppendSlice(const V_UINT8* pData, V_UINT32 nSrc, V_UINT32 k, V_UINT32 m, V_UINT32 nUnit,
                                  int nPad, V_UINT32* pPosition);
  VKDICOM_HIDDEN BOOL ReadValueFile(V_UINT64 nPosition, V_UINT8* pDest, V_UINT32 nCount);
  VKDICOM_HIDDEN BOOL WriteValueFile(V_UINT64 nPosition, const V_UINT8* pSource, V_UINT32 nCount);
  VKDICOM_HIDDEN BOOL ReadSegments(pDICOMELEMENT pElement, V_UINT8* pDest, V_UINT32 nOffset, V_UINT32 nCount);
  VKDICOM_HIDDEN V_UINT64 FileExtent(const VDicomFile* pFile) const;
  VKDICOM_HIDDEN BOOL InsertValue(pDICOMELEMENT pElement, const void* pData, V_UINT32 nOffset, V_UINT32 nCount,
                                  BOOL bPad);
  VKDICOM_HIDDEN BOOL OverwriteInPlace(pDICOMELEMENT pElement, const V_UINT8* pData, V_UINT32 nSrc,
                                       V_UINT32 nOffset, V_UINT32 nCovered, V_UINT32 nUnit);
  VKDICOM_HIDDEN BOOL ReplaceAll(pDICOMELEMENT pElement, const void* pData, V_UINT32 nCount);
  VKDICOM_HIDDEN BOOL StageValue(pDICOMELEMENT pElement, const V_UINT8* pBlock, V_UINT32 nCount, BOOL bLast,
                                 V_UINT64* pStart, V_UINT32* pTotal);
  VKDICOM_HIDDEN BOOL InstallStaged(pDICOMELEMENT pElement, V_UINT64 nStart, V_UINT32 nTotal);
  VKDICOM_HIDDEN V_UINT8* Scratch();
  VKDICOM_HIDDEN void ResetValueFile();
  VKDICOM_HIDDEN void CloseValueFile();

  V_WCHAR* m_pszTempFolder;
  VDicomTree m_tree;
  vkd::DSLevel m_top;
  V_UINT16 m_nFlags;
  BOOL m_bBusy;
  V_UINT8 m_preamble[128];
  VDicomFile* m_pSource;
  VDicomFile m_ownFile;
  DICOMDEBUGCALLBACK m_pfnDebug;
  void* m_pDebugUser;
  V_UINT64 m_nGeneration;

  // Element nodes: slabs with free space, every slab, and one empty slab kept back.
  vkd::NodeSlab* m_pSlabs;
  vkd::NodeSlab* m_pPartial;
  vkd::NodeSlab* m_pSpare;

  // Live elements, for membership questions: built on first need, then kept.
  uintptr_t* m_pMembers;
  V_UINT64 m_nMemberCapacity;
  V_UINT64 m_nMemberCount;
  BOOL m_bMembersValid;

  // The value file: created on the first write. Bytes up to m_nValueFlushed are in the
  // file, the next m_nValueBuffered in m_pValueBuffer. A failed flush keeps them there.
  VDicomFile m_valueFile;
  BOOL m_bValueFileOpen;
  V_UINT64 m_nValueFlushed;
  V_UINT32 m_nValueBuffered;
  V_UINT8* m_pValueBuffer;
  V_UINT8* m_pScratch;
  std::recursive_mutex m_valueLock;

  // Reader state (DSRead*.cpp): the odd-length log and the offset table, made on first
  // need and released by every reset.
  struct ReaderState;
  ReaderState* m_pReaderState = nullptr;
  VKDICOM_HIDDEN ReaderState* ReaderStateMade();

  // Character sets (CharacterSet*.cpp).
  // The active sets: [0] the count (1-10), then the ids; null for the list (0), which
  // needs no block. Rebuilt on first need after a reset.
  V_UINT16* m_pCharacterSets = nullptr;
  BOOL m_bCharacterSetsBuilt = FALSE;
  VKDICOM_HIDDEN void FreeCharacterSets();

  // Writing (DSWrite*.cpp): the layout of the save in progress and the last one asked for.
  vkd::WriteStateHolder m_write;

  // Modules and directory keys (DSModule*.cpp, DSKeys*.cpp).
  VKDICOM_HIDDEN pDICOMMODULE ModuleBuffer();
  VKDICOM_HIDDEN pDICOMMODULE CollectModule(pDICOMIOD pModule, V_UINT32 nModule);
  VKDICOM_HIDDEN BOOL FillModule(pDICOMELEMENT pParent, pDICOMIOD pModule, BOOL bAll);
  VKDICOM_HIDDEN vkd::KeyIndex* Keys();
  VKDICOM_HIDDEN pDICOMELEMENT RecordOfKey(V_UINT32 nKey);
  VKDICOM_HIDDEN pDICOMELEMENT LinkSource(V_UINT32 nKey, V_UINT32 nLinkTag);
  VKDICOM_HIDDEN pDICOMELEMENT LevelFirst(pDICOMELEMENT pRecord);
  VKDICOM_HIDDEN pDICOMELEMENT LevelLast(pDICOMELEMENT pFirst, pDICOMELEMENT pParent, BOOL bRemembered);
  VKDICOM_HIDDEN BOOL TypeEquals(pDICOMELEMENT pRecord, const char* pszType, V_UINT32 nLength);
  VKDICOM_HIDDEN BOOL SetLink(pDICOMELEMENT pParent, V_UINT32 nTag, V_UINT32 nKey, BOOL bCreate);
  pDICOMMODULE m_pModule = nullptr;
  vkd::KeyIndex* m_pKeys = nullptr;
  V_WCHAR* m_pKeyText = nullptr;

  // Images (DSImage*.cpp): the frame index of pixel data elements, rebuilt when the
  // edit generation moves.
  std::atomic<vkd::FrameIndex*> m_pFrameIndex{nullptr};
};

#endif
