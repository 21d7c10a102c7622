// The byte stream under all data-set input and output: a file opened by path, a handle
// taken over from the caller (a descriptor or a kernel file handle), or a block of memory.
// Size and position are 32-bit: files that cannot be addressed are refused.
#ifndef VDICOMFILE_HPP
#define VDICOMFILE_HPP

#include "VKDicom.h"

/* Mode bits. */
#define DICOM_FILE_CREATE          0x0001 /* write a new file, replacing an existing one */
#define DICOM_FILE_READ            0x0002
#define DICOM_FILE_WRITE           0x0004
#define DICOM_FILE_TEMPORARY       0x0008 /* the path names a folder; a new "DIC…" file is made there */
#define DICOM_FILE_MEMORY          0x0010 /* no file: the bytes live in the buffer */
#define DICOM_FILE_KERNEL          0x0020 /* the handle is a kernel file handle */
#define DICOM_FILE_OWNED           0x0040 /* Close releases the handle or buffer */
#define DICOM_FILE_DELETE_ON_CLOSE 0x0080
#define DICOM_FILE_CALLER_BUFFER   0x1000 /* memory mode: the buffer is the caller's, never grown or freed */
#define DICOM_FILE_NO_TRUNCATE     0x2000 /* memory mode: truncation is refused */

#ifndef VKDICOM_HIDDEN
#define VKDICOM_HIDDEN __attribute__((visibility("hidden")))
#endif

class VKDICOM_CLASS VDicomFile {
public:
  V_WCHAR szName[260];  // the path given to Open; empty when none or longer than 259 units
  intptr_t hHandle;     // descriptor, kernel handle or DICOMMEMBLOCK; -1 when closed
  V_UINT16 nMode;
  V_UINT32 nSize;
  V_UINT32 nPosition;
  void* pBuffer;        // memory mode: the bytes; null otherwise

  VDicomFile();
  // Copies share the handle or buffer. A pending replacement stays with the original.
  VDicomFile(const VDicomFile& other);
  VDicomFile& operator=(const VDicomFile& other);
  // Close(FALSE): owned handles are closed and a pending replacement is committed.
  ~VDicomFile();

  BOOL Open(const V_WCHAR* pszPath, V_UINT16 nOpenMode);
  // Releases the handle or buffer when owned or bForce; always writes out buffered bytes
  // and commits a pending replacement. FALSE when buffered bytes could not be written.
  BOOL Close(BOOL bForce);
  // Takes over a descriptor, a kernel handle (DICOM_FILE_KERNEL) or a DICOMMEMBLOCK*
  // (DICOM_FILE_MEMORY).
  BOOL SetHandle(intptr_t hNewHandle, V_UINT16 nNewMode);
  BOOL SetMemoryBuffer(void* pNewBuffer, V_UINT32 nLength, BOOL bReadOnly);
  BOOL Read(void* pDest, V_UINT32 nCount);
  // nCount 0 truncates at the position.
  BOOL Write(const void* pSource, V_UINT32 nCount);
  BOOL Seek(V_INT32 nOffset, V_UINT16 nOrigin);
  V_UINT32 Tell() const;

  // Library-internal, not exported.
  // Positions at an absolute 64-bit offset or moves forward; FALSE, with the position
  // unchanged, beyond 0xFFFFFFFF.
  VKDICOM_HIDDEN BOOL SeekTo(V_UINT64 nTarget);
  VKDICOM_HIDDEN BOOL Skip(V_UINT64 nCount);
  // A create open by path writes a temporary file beside the target: Commit renames it
  // over the target, Abandon removes it. Both FALSE when nothing is pending.
  VKDICOM_HIDDEN BOOL Commit();
  VKDICOM_HIDDEN BOOL Abandon();
  // Read-ahead and write-behind buffering for later opens (on by default).
  VKDICOM_HIDDEN void SetBuffering(BOOL bOn);
  // Positional transfers for value segments: the position is neither used nor moved.
  // TRUE only when exactly nCount bytes were transferred; a count of 0 does nothing (it
  // never truncates). A write past the end grows the file (memory mode: the buffer).
  VKDICOM_HIDDEN BOOL ReadAbsolute(V_UINT64 nOffset, void* pDest, V_UINT32 nCount);
  VKDICOM_HIDDEN BOOL WriteAbsolute(V_UINT64 nOffset, const void* pSource, V_UINT32 nCount);

private:
  VKDICOM_HIDDEN void Reset();
  VKDICOM_HIDDEN void CopyFrom(const VDicomFile& other);
  VKDICOM_HIDDEN BOOL OpenFile(const char* pszPath);
  VKDICOM_HIDDEN BOOL OpenTemporary(const char* pszFolder);
  VKDICOM_HIDDEN BOOL OpenReplacement(const char* pszPath);
  VKDICOM_HIDDEN BOOL OpenDirect(const char* pszPath, BOOL bCreate);
  VKDICOM_HIDDEN BOOL Attach(intptr_t h, BOOL bKernel, BOOL bAccounted, BOOL bCaller);
  VKDICOM_HIDDEN void ReleaseHandle();
  VKDICOM_HIDDEN void ReleaseMemory(BOOL bRelease);
  VKDICOM_HIDDEN V_UINT64 ReadAt(V_UINT64 nOffset, void* pDest, V_UINT32 nCount) const;
  VKDICOM_HIDDEN V_UINT64 WriteAt(V_UINT64 nOffset, const void* pSource, V_UINT32 nCount) const;
  VKDICOM_HIDDEN BOOL Flush() const;
  VKDICOM_HIDDEN BOOL MoveTo(V_UINT64 nTarget);
  VKDICOM_HIDDEN BOOL ReadMemory(void* pDest, V_UINT32 nCount);
  VKDICOM_HIDDEN BOOL WriteMemory(const void* pSource, V_UINT32 nCount);
  VKDICOM_HIDDEN BOOL ResizeMemory(V_UINT64 nNewSize);
  VKDICOM_HIDDEN void SyncBlock();
  VKDICOM_HIDDEN BOOL Truncate();

  // Read-ahead window or write-behind bytes; mutable so that a copy can write them out.
  mutable V_UINT8* m_pWindow;
  mutable V_UINT64 m_nWindowStart;
  mutable V_UINT32 m_nWindowLength;
  mutable V_UINT8 m_nFlags;
  V_UINT8 m_nBufferKind;
  V_UINT32 m_nCapacity;  // memory mode: bytes allocated behind pBuffer
  char* m_pszTemporary;  // pending replacement: the temporary file and its target
  char* m_pszTarget;
};

#endif
