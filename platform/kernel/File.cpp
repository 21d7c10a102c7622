// Kernel file handles over POSIX descriptors, the accounted open wrapper and the
// per-thread redirection of the kernel file functions.
//
// A kernel file handle is the descriptor itself. Every descriptor the kernel opens or
// adopts is in one set, always kept, so that closing one it never accounted counts as a
// mismatch instead of corrupting the counters.

#include "KernelPrivate.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace krn {
void AccountFileOpened(int fd, V_INT32 nLine, const V_WCHAR* pszFile);
void AccountFileClosed(int fd, bool bKnown);
}  // namespace krn

namespace {

constinit std::mutex g_fdLock;
std::unordered_set<int>* g_pOpenFds = nullptr;  // guarded by g_fdLock; never destroyed

bool RememberFd(int fd) {
  std::lock_guard<std::mutex> lock(g_fdLock);
  try {
    if (!g_pOpenFds) g_pOpenFds = new std::unordered_set<int>();
    g_pOpenFds->insert(fd);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool ForgetFd(int fd) {
  std::lock_guard<std::mutex> lock(g_fdLock);
  return g_pOpenFds && g_pOpenFds->erase(fd) != 0;
}

// The calling thread's redirection; all callbacks null means none.
thread_local KRNFILEIO t_io{};

bool IsRedirectionSet(const KRNFILEIO& io) {
  return io.pfnOpen || io.pfnRead || io.pfnWrite || io.pfnSeek || io.pfnTruncate || io.pfnClose;
}

int OpenFlagsOf(V_UINT32 nFlags) {
  int f = O_CLOEXEC;
  switch (nFlags & 0x3) {
    case KRN_O_WRONLY: f |= O_WRONLY; break;
    case KRN_O_RDWR: f |= O_RDWR; break;
    default: f |= O_RDONLY; break;
  }
  if (nFlags & KRN_O_CREAT) f |= O_CREAT;
  if (nFlags & KRN_O_TRUNC) f |= O_TRUNC;
  if (nFlags & KRN_O_EXCL) f |= O_EXCL;
  // KRN_O_BINARY has no meaning here. KRN_O_RANDOM is accepted without effect: the
  // toolkit reads its files front to back, which read-ahead serves best.
  return f;
}

mode_t PermissionOf(V_UINT32 nPermission, V_UINT32 nFlags) {
  if (nFlags & KRN_O_TEMPORARY) return S_IRUSR | S_IWUSR;  // nobody else sees scratch data
  mode_t m = 0;
  if (nPermission & KRN_S_IREAD) m |= S_IRUSR | S_IRGRP | S_IROTH;
  if (nPermission & KRN_S_IWRITE) m |= S_IWUSR | S_IWGRP | S_IWOTH;
  return m;  // the process umask applies
}

}  // namespace

extern "C" {

// ------------------------------------------------------------------ accounted open
VKKRN_API int V_KrnOpenFileAccounted(const char* pszPath, int nFlags, int nMode, V_INT32 nLine,
                                     const V_WCHAR* pszFile) {
  if (!pszPath) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = open(pszPath, nFlags | O_CLOEXEC, static_cast<mode_t>(nMode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (!RememberFd(fd)) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  krn::AccountFileOpened(fd, nLine, pszFile);
  return fd;
}

VKKRN_API void V_KrnAdoptFileAccounted(int fd, V_INT32 nLine, const V_WCHAR* pszFile) {
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(g_fdLock);
    if (g_pOpenFds && g_pOpenFds->count(fd)) return;  // already accounted
  }
  if (RememberFd(fd)) krn::AccountFileOpened(fd, nLine, pszFile);
}

VKKRN_API int V_KrnCloseFileAccounted(int fd, V_INT32, const V_WCHAR*) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // The record goes first: once closed, the number may be reused by another thread.
  krn::AccountFileClosed(fd, ForgetFd(fd));
  // No retry on EINTR: Linux has released the descriptor already.
  return close(fd);
}

// ------------------------------------------------------------------ kernel file functions
VKKRN_API V_INT32 V_KrnFileOpen(const char* pszPath, V_UINT32 nFlags, V_UINT32 nPermission) {
  if (IsRedirectionSet(t_io)) {
    KRNFILEIO io = t_io;
    return io.pfnOpen ? io.pfnOpen(io.pUserData, pszPath, nFlags, nPermission) : -1;
  }
  if (!pszPath || !*pszPath) {
    errno = EINVAL;
    return -1;
  }
  int fd = V_KrnOpenFileAccounted(pszPath, OpenFlagsOf(nFlags), static_cast<int>(PermissionOf(nPermission, nFlags)),
                                  __LINE__, KRN_SOURCE_FILE);
  if (fd < 0) return -1;
  // Removed when closed: unlinking now also covers a process that never closes it.
  if (nFlags & KRN_O_TEMPORARY) unlink(pszPath);
  return fd;
}

VKKRN_API V_INT32 V_KrnFileRead(V_INT32 hFile, void* pBuffer, V_UINT32 nCount) {
  if (IsRedirectionSet(t_io)) {
    KRNFILEIO io = t_io;
    return io.pfnRead ? io.pfnRead(io.pUserData, hFile, pBuffer, nCount) : -1;
  }
  if (hFile < 0 || (!pBuffer && nCount) || nCount > static_cast<V_UINT32>(INT32_MAX)) {
    errno = hFile < 0 ? EBADF : EINVAL;
    return -1;
  }
  auto* p = static_cast<char*>(pBuffer);
  V_UINT32 nDone = 0;
  while (nDone < nCount) {
    ssize_t n = read(hFile, p + nDone, nCount - nDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nDone ? static_cast<V_INT32>(nDone) : -1;
    }
    if (n == 0) break;  // end of file
    nDone += static_cast<V_UINT32>(n);
  }
  return static_cast<V_INT32>(nDone);
}

VKKRN_API V_INT32 V_KrnFileWrite(V_INT32 hFile, const void* pBuffer, V_UINT32 nCount) {
  if (IsRedirectionSet(t_io)) {
    KRNFILEIO io = t_io;
    return io.pfnWrite ? io.pfnWrite(io.pUserData, hFile, pBuffer, nCount) : -1;
  }
  if (hFile < 0 || (!pBuffer && nCount) || nCount > static_cast<V_UINT32>(INT32_MAX)) {
    errno = hFile < 0 ? EBADF : EINVAL;
    return -1;
  }
  const auto* p = static_cast<const char*>(pBuffer);
  V_UINT32 nDone = 0;
  while (nDone < nCount) {
    ssize_t n = write(hFile, p + nDone, nCount - nDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nDone ? static_cast<V_INT32>(nDone) : -1;
    }
    if (n == 0) break;
    nDone += static_cast<V_UINT32>(n);
  }
  return static_cast<V_INT32>(nDone);
}

VKKRN_API V_INT64 V_KrnFileSeek(V_INT32 hFile, V_INT64 nOffset, V_INT32 nOrigin) {
  if (IsRedirectionSet(t_io)) {
    KRNFILEIO io = t_io;
    return io.pfnSeek ? io.pfnSeek(io.pUserData, hFile, nOffset, nOrigin) : -1;
  }
  int whence;
  switch (nOrigin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: errno = EINVAL; return -1;
  }
  off_t r = lseek(hFile, static_cast<off_t>(nOffset), whence);
  return r < 0 ? -1 : static_cast<V_INT64>(r);
}

VKKRN_API V_INT32 V_KrnFileTruncate(V_INT32 hFile, V_UINT64 nSize) {
  if (IsRedirectionSet(t_io)) {
    KRNFILEIO io = t_io;
    return io.pfnTruncate ? io.pfnTruncate(io.pUserData, hFile, nSize) : -1;
  }
  if (nSize > static_cast<V_UINT64>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  int r;
  do {
    r = ftruncate(hFile, static_cast<off_t>(nSize));
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : 0;
}

VKKRN_API V_INT32 V_KrnFileClose(V_INT32 hFile) {
  if (IsRedirectionSet(t_io)) {
    KRNFILEIO io = t_io;
    return io.pfnClose ? io.pfnClose(io.pUserData, hFile) : -1;
  }
  return V_KrnCloseFileAccounted(hFile, __LINE__, KRN_SOURCE_FILE) == 0 ? 0 : -1;
}

// ------------------------------------------------------------------ redirection
VKKRN_API BOOL V_KrnSetFileIO(const KRNFILEIO* pNew, KRNFILEIO* pPrevious) {
  if (pNew && pNew->uStructSize != sizeof(KRNFILEIO)) return FALSE;
  KRNFILEIO active = t_io;  // pNew and pPrevious may be the same record
  KRNFILEIO next{};
  if (pNew) next = *pNew;
  if (!IsRedirectionSet(next)) next = KRNFILEIO{};
  next.uStructSize = sizeof(KRNFILEIO);
  t_io = next;
  if (pPrevious) {
    active.uStructSize = sizeof(KRNFILEIO);
    *pPrevious = active;
  }
  return TRUE;
}

VKKRN_API BOOL V_KrnIsFileIORedirected(void) { return IsRedirectionSet(t_io) ? TRUE : FALSE; }

}  // extern "C"
