// The embedded JPEG 2000 codec: drives the JPEG 2000 filter plug-in the way the kernel
// drives a file filter, but over a memory file, with decoded rows going straight into a
// kernel bitmap.
#ifndef VK_COMPUTIL_HPP
#define VK_COMPUTIL_HPP

#include "VKDicom/VKKernel.h"

namespace vkd {

// Asked when a write needs more room: may install a larger buffer (its own) and return
// 1; any other result makes the memory file grow by itself, or fail when it is fixed.
typedef V_INT32 (*pfnMemoryFileGrow)(V_UINT64 nEnd, V_UINT8** ppBuffer, V_UINT64* pnCapacity, void* pContext);

constexpr V_INT32 kMemoryFileHandle = 5;
constexpr V_UINT32 kMemoryFileOwned = 0x1;     // the buffer belongs to the memory file
constexpr V_UINT32 kMemoryFileGrowable = 0x2;  // writes may enlarge it
constexpr V_UINT64 kMemoryFileGrain = 32768;

struct MemoryFile {
  V_UINT8* pBuffer = nullptr;
  V_UINT64 nCapacity = 0;
  V_UINT64 nSize = 0;
  V_UINT64 nPosition = 0;
  V_UINT32 nFlags = 0;
  pfnMemoryFileGrow pfnGrow = nullptr;
  void* pGrowContext = nullptr;
};

// The five I/O callbacks of the kernel's redirection over a MemoryFile (pUserData).
V_INT32 MemoryFileOpen(void* pUserData, const char* pszPath, V_UINT32 nFlags, V_UINT32 nPermission);
V_INT32 MemoryFileRead(void* pUserData, V_INT32 hFile, void* pBuffer, V_UINT32 nCount);
V_INT32 MemoryFileWrite(void* pUserData, V_INT32 hFile, const void* pBuffer, V_UINT32 nCount);
V_INT64 MemoryFileSeek(void* pUserData, V_INT32 hFile, V_INT64 nOffset, V_INT32 nOrigin);
V_INT32 MemoryFileClose(void* pUserData, V_INT32 hFile);

// Installs the memory file as the calling thread's kernel file I/O for its lifetime;
// Finish (or the destructor) restores the previous redirection.
class MemoryFileRedirect {
public:
  explicit MemoryFileRedirect(MemoryFile* pFile);
  ~MemoryFileRedirect();
  MemoryFileRedirect(const MemoryFileRedirect&) = delete;
  MemoryFileRedirect& operator=(const MemoryFileRedirect&) = delete;
  bool Installed() const { return m_bInstalled; }
  // Restores the redirection; with nResult 1 or a buffer not owned, hands buffer and size
  // out (either pointer may be null), otherwise frees an owned buffer and hands out null/0.
  void Finish(V_INT32 nResult, V_UINT8** ppBuffer, V_UINT64* pnSize);

private:
  MemoryFile* m_pFile;
  KRNFILEIO m_previous;
  bool m_bInstalled;
};

// One per DecodeJ2K or EncodeJ2K call; the filter is loaded for the call only.
class CEmbeddedCompressionBase {
public:
  // pszModulePath: this library's file, beside which the filter lives.
  explicit CEmbeddedCompressionBase(const char* pszModulePath) : m_pszModulePath(pszModulePath) {}
  virtual ~CEmbeddedCompressionBase() = default;
  CEmbeddedCompressionBase(const CEmbeddedCompressionBase&) = delete;
  CEmbeddedCompressionBase& operator=(const CEmbeddedCompressionBase&) = delete;

  // 1, or a negative kernel code (-541: no filter; -13: bad arguments).
  V_INT32 DecodeJ2K(const V_UINT8* pData, V_UINT32 nCount, pKRNJ2KDECODEREQUEST pRequest);
  // On success *ppOut receives a codestream buffer of the kernel allocator (the caller
  // frees it with V_KrnFreeMemory1) and *pnSize its length. A buffer passed in *ppOut
  // with its size in *pnSize is written into instead (it may grow; it is not freed).
  V_INT32 EncodeJ2K(V_UINT8** ppOut, V_UINT32* pnSize, pKRNJ2KENCODEREQUEST pRequest);

private:
  const char* m_pszModulePath;
};

// The row depth the filter delivers for file-information bits b.
V_INT32 J2kRowDepth(V_INT32 nBits);

}  // namespace vkd

#endif
