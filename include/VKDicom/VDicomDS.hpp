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

#include <mutex>

namespace vkd {
struct DSLevelIndex;
struct NodeSlab;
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

  // ------------------------------------------------------------ reading, more (DSRead*.cpp)

  // ------------------------------------------------------------ conformance (DSConformance.cpp)

  // ------------------------------------------------------------ writing (DSWrite*.cpp)

  // ------------------------------------------------------------ modules and directory keys (DSModule*.cpp, DSKeys*.cpp)

  // ------------------------------------------------------------ images (DSImage*.cpp)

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
  // Run by CopyDS whatever its outcome.
  VKDICOM_HIDDEN void RefreshKeysAfterCopy();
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

  // Reader state (DSRead*.cpp).

  // Character sets (CharacterSet*.cpp).

  // Modules and directory keys (DSModule*.cpp, DSKeys*.cpp).

  // Images (DSImage*.cpp).
};

#endif
