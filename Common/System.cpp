// VDicomFile: byte streams over POSIX descriptors, kernel file handles and memory, and
// the library's movable memory blocks.
//
// Every block the streams own (memory-mode bytes, DICOMMEMBLOCKs, buffers, names) comes
// from the kernel's mode-2 family, whatever the current memory mode, so a mode change
// between allocation and release never mixes the families.
#include <VKDicom/VDicomFile.hpp>

#include "SystemPath.hpp"
#include "Utils.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#define VK_SOURCE VK_SOURCE_NAME(System)

// The header behind a memory-mode handle, whose address hHandle carries. nSize counts the bytes in
// use and nCapacity the room at pBytes; SyncBlock writes all three back when a stream changes
// them.
struct _DICOMMEMBLOCK {
  V_UINT32 nSize;
  V_UINT32 nCapacity;
  void* pBytes;
};

namespace {

constexpr V_UINT32 kWindow = 65536;   // read-ahead window and write-behind buffer
constexpr V_UINT32 kChunk = 65000;    // largest direct transfer
// nSize and nPosition are 32-bit, so ends are computed in 64 bits and compared with this before
// they are narrowed.
constexpr V_UINT64 kLimit = 0xFFFFFFFFull;

// kFlagPlain is a setting of the object and survives Reset and Attach; the other flags describe
// the current handle and are cleared with it.
enum : V_UINT8 {
  kFlagAccounted = 1,  // descriptor opened through the accounted wrapper
  kFlagStream = 2,     // not seekable (FIFO, socket, terminal)
  kFlagLost = 4,       // a write reached the file and failed: the content is incomplete
  kFlagPlain = 8,      // no buffering for later opens
};
// One window serves either reading or writing. Attach picks the kind from the open mode, and a
// handle open for both gets none.
enum : V_UINT8 { kBufferNone = 0, kBufferRead = 1, kBufferWrite = 2 };

#define BLOCK_ALLOC(n) V_KrnAllocMemory2((n), 1, __LINE__, VK_SOURCE)
#define BLOCK_REALLOC(p, n) V_KrnReallocMemory2((p), (n), __LINE__, VK_SOURCE)
#define BLOCK_FREE(p) V_KrnFreeMemory2((p), 0, __LINE__, VK_SOURCE)

char* DupString(const std::string& s) {
  char* p = static_cast<char*>(BLOCK_ALLOC(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Write access is requested as read-write here, even when the mode has no read flag, unlike
// PlatformAccess.
V_UINT32 KernelAccess(V_UINT16 nMode) {
  return ((nMode & DICOM_FILE_WRITE) ? KRN_O_RDWR : KRN_O_RDONLY) | KRN_O_BINARY | KRN_O_RANDOM;
}

int PlatformAccess(V_UINT16 nMode) {
  int access = O_RDONLY;
  if ((nMode & DICOM_FILE_READ) && (nMode & DICOM_FILE_WRITE))
    access = O_RDWR;
  else if (nMode & DICOM_FILE_WRITE)
    access = O_WRONLY;
  // O_NOCTTY keeps an opened terminal from becoming the controlling terminal of the process.
  return access | O_NOCTTY;
}

constexpr V_UINT32 kKernelPermission = KRN_S_IREAD | KRN_S_IWRITE;

}  // namespace

// ---------------------------------------------------------------- life

VDicomFile::VDicomFile() : m_pWindow(nullptr), m_nFlags(0) { Reset(); }

VDicomFile::VDicomFile(const VDicomFile& other) : m_pWindow(nullptr), m_nFlags(0) {
  Reset();
  CopyFrom(other);
}

// The old stream is flushed and any pending replacement settled before its fields are overwritten.
VDicomFile& VDicomFile::operator=(const VDicomFile& other) {
  if (this != &other) {
    Close(FALSE);
    CopyFrom(other);
  }
  return *this;
}

// Close releases the handle only in an owning mode, so the window can outlive it and is freed
// here. A temporary name is still set at this point only if Close returned before its commit step.
VDicomFile::~VDicomFile() {
  Close(FALSE);
  if (m_pszTemporary) Abandon();
  if (m_pWindow) BLOCK_FREE(m_pWindow);
}

// Forgets state without releasing anything, so whatever the fields own must be released first.
// m_pWindow is left alone and can serve the next open.
void VDicomFile::Reset() {
  memset(szName, 0, sizeof szName);
  hHandle = -1;
  nMode = 0;
  nSize = 0;
  nPosition = 0;
  pBuffer = nullptr;
  m_nWindowStart = 0;
  m_nWindowLength = 0;
  m_nFlags &= kFlagPlain;
  m_nBufferKind = kBufferNone;
  m_nCapacity = 0;
  m_pszTemporary = nullptr;
  m_pszTarget = nullptr;
}

// The copy shares the handle or buffer of the original but starts with an empty window. The
// temporary and target names are not taken over, so only the original can rename or remove a
// pending replacement.
void VDicomFile::CopyFrom(const VDicomFile& other) {
  // Bytes still buffered in the original belong in the shared file before both write.
  other.Flush();
  memcpy(szName, other.szName, sizeof szName);
  hHandle = other.hHandle;
  nMode = other.nMode;
  nSize = other.nSize;
  nPosition = other.nPosition;
  pBuffer = other.pBuffer;
  m_nCapacity = other.m_nCapacity;
  m_nBufferKind = other.m_nBufferKind;
  m_nFlags = other.m_nFlags;
  m_nWindowStart = 0;
  m_nWindowLength = 0;
}

// Takes effect at the next Attach, where the buffer kind is chosen; a window already in use keeps
// working.
void VDicomFile::SetBuffering(BOOL bOn) {
  if (bOn)
    m_nFlags &= ~kFlagPlain;
  else
    m_nFlags |= kFlagPlain;
}

// ---------------------------------------------------------------- open and close

BOOL VDicomFile::Open(const V_WCHAR* pszPath, V_UINT16 nOpenMode) {
  try {
    Close(FALSE);
    Reset();
    nMode = nOpenMode;
    if (pszPath) {
      size_t n = 0;
      while (pszPath[n] && n < 260) ++n;
      // 259 characters plus the terminator left by Reset are the most that is kept. A longer path
      // leaves szName empty but is still opened in full.
      if (n <= 259) memcpy(szName, pszPath, n * sizeof(V_WCHAR));
    }
    if (nMode & DICOM_FILE_MEMORY) return TRUE;
    // A lone surrogate would open some other name: refused.
    vkd::U2A_Class path(pszPath);
    if (path.NoMemory() || path.HadInvalid()) {
      errno = path.NoMemory() ? ENOMEM : EILSEQ;
      return FALSE;
    }
    return OpenFile(path.Get() ? path.Get() : "");
  } catch (const std::bad_alloc&) {
    // The name of the temporary file is still known here, so neither it nor the handle is left
    // behind.
    if (m_pszTemporary) Abandon();
    if (hHandle != -1) ReleaseHandle();
    hHandle = -1;
    errno = ENOMEM;
    return FALSE;
  }
}

BOOL VDicomFile::OpenFile(const char* pszPath) {
  // Tested first, so TEMPORARY wins over CREATE and pszPath is then taken as a folder.
  if (nMode & DICOM_FILE_TEMPORARY) return OpenTemporary(pszPath);
  // Delete-on-close asks for a file that vanishes: nothing worth replacing safely.
  if ((nMode & DICOM_FILE_CREATE) && !(nMode & DICOM_FILE_DELETE_ON_CLOSE)) return OpenReplacement(pszPath);
  return OpenDirect(pszPath, (nMode & DICOM_FILE_CREATE) != 0);
}

// Opens the named file itself. With bCreate the old content is gone at once, unlike in
// OpenReplacement, where it lasts until the commit.
BOOL VDicomFile::OpenDirect(const char* pszPath, BOOL bCreate) {
  if (nMode & DICOM_FILE_KERNEL) {
    V_UINT32 flags = KernelAccess(nMode) | (bCreate ? KRN_O_CREAT | KRN_O_TRUNC : 0);
    V_INT32 h = V_KrnFileOpen(pszPath, flags, kKernelPermission);
    if (h < 0) return FALSE;
    return Attach(h, TRUE, FALSE, FALSE);
  }
  int flags = PlatformAccess(nMode) | (bCreate ? O_CREAT | O_TRUNC : 0);
  int fd = V_KrnOpenFileAccounted(pszPath, flags, 0666, __LINE__, VK_SOURCE);
  if (fd < 0) return FALSE;
  // On POSIX the data stays reachable through the descriptor after the name is gone and is freed
  // when the last descriptor closes.
  if (nMode & DICOM_FILE_DELETE_ON_CLOSE) unlink(pszPath);
  return Attach(fd, FALSE, TRUE, FALSE);
}

// Makes a new file with a random name in the chosen folder. Without delete-on-close the file stays
// after Close, under the name made here.
BOOL VDicomFile::OpenTemporary(const char* pszFolder) {
  std::string name = vkd::TemporaryFolder(pszFolder) + "/DICXXXXXX";
  const bool bDelete = (nMode & DICOM_FILE_DELETE_ON_CLOSE) != 0;
  if ((nMode & DICOM_FILE_KERNEL) && V_KrnIsFileIORedirected()) {
    // The redirection decides what a name means; O_EXCL keeps the name fresh.
    V_UINT32 flags = KRN_O_RDWR | KRN_O_CREAT | KRN_O_EXCL | KRN_O_BINARY | KRN_O_RANDOM |
                     (bDelete ? KRN_O_TEMPORARY : 0);
    // KRN_O_EXCL makes the open fail when the name exists, so each turn tries another suffix in
    // place of the last six characters.
    for (int attempt = 0; attempt < 100; ++attempt) {
      vkd::RandomSuffix(&name[name.size() - 6]);
      V_INT32 h = V_KrnFileOpen(name.c_str(), flags, kKernelPermission);
      if (h >= 0) return Attach(h, TRUE, FALSE, FALSE);
    }
    return FALSE;
  }
  // mkostemp writes the chosen suffix into name, so the calls below refer to the real file.
  int fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) return FALSE;
  if (nMode & DICOM_FILE_KERNEL) {
    // mkostemp has already created the file under a fresh name, so the kernel opens an existing
    // one and its own descriptor can go. WRITE is added to make the handle writable whatever the
    // mode says.
    V_INT32 h = V_KrnFileOpen(name.c_str(), KernelAccess(nMode | DICOM_FILE_WRITE), kKernelPermission);
    close(fd);
    if (h < 0 || bDelete) unlink(name.c_str());
    if (h < 0) return FALSE;
    return Attach(h, TRUE, FALSE, FALSE);
  }
  V_KrnAdoptFileAccounted(fd, __LINE__, VK_SOURCE);
  if (bDelete) unlink(name.c_str());
  // A failed Attach has already released the descriptor, which leaves just the name to remove.
  if (Attach(fd, FALSE, TRUE, FALSE)) return TRUE;
  if (!bDelete) unlink(name.c_str());
  return FALSE;
}

// Writes go to a temporary file beside the target, and Commit renames it over the target when the
// stream closes. Until then other users of the name see the old content, and a failed write leaves
// that content in place.
BOOL VDicomFile::OpenReplacement(const char* pszPath) {
  // The stat, mkostemp and rename calls used below do not pass through the kernel's redirection,
  // so a redirected name is created directly.
  if ((nMode & DICOM_FILE_KERNEL) && V_KrnIsFileIORedirected()) return OpenDirect(pszPath, TRUE);
  std::string target;
  if (!vkd::ResolveTarget(pszPath, target)) return FALSE;
  struct stat st;
  bool bExists = stat(target.c_str(), &st) == 0;
  // Only a missing file counts as new; for any other error the state of the target is unknown.
  if (!bExists && errno != ENOENT) return FALSE;
  // Renaming over a FIFO, a device or standard output would replace the node itself.
  if (bExists && !S_ISREG(st.st_mode)) return OpenDirect(pszPath, TRUE);
  // A plain create would fail on a file we may not write; so does its replacement.
  if (bExists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return FALSE;

  // The same folder keeps both names on one file system, which rename needs.
  std::string temporary = vkd::FolderOf(target) + "/DICXXXXXX";
  int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return FALSE;
  // mkostemp creates the file with mode 0600. It gets the mode of the file it replaces, or for a
  // new file 0666 less the umask, such as 0644 with a umask of 022.
  if (bExists) {
    mode_t keep = st.st_mode & 07777;
    // When the owner cannot be kept, the set-user-ID bit must not pass to the new owner: 04755
    // becomes 0755. The group is then tried alone, and set-group-ID goes if that fails too. The
    // mode is set afterwards because changing the owner can clear these bits.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      keep &= ~mode_t(S_ISUID);
      if (fchown(fd, uid_t(-1), st.st_gid) != 0) keep &= ~mode_t(S_ISGID);
    }
    (void)fchmod(fd, keep);
  } else {
    (void)fchmod(fd, 0666 & ~vkd::CurrentUmask());
  }
  // Both names are stored before the handle is attached, so a failure below can be undone by
  // Abandon.
  m_pszTemporary = DupString(temporary);
  m_pszTarget = DupString(target);
  if (!m_pszTemporary || !m_pszTarget) {
    close(fd);
    unlink(temporary.c_str());
    if (m_pszTemporary) BLOCK_FREE(m_pszTemporary);
    if (m_pszTarget) BLOCK_FREE(m_pszTarget);
    m_pszTemporary = m_pszTarget = nullptr;
    errno = ENOMEM;
    return FALSE;
  }
  BOOL ok;
  if (nMode & DICOM_FILE_KERNEL) {
    V_INT32 h = V_KrnFileOpen(temporary.c_str(), KernelAccess(nMode), kKernelPermission);
    close(fd);
    ok = h >= 0 && Attach(h, TRUE, FALSE, FALSE);
  } else {
    V_KrnAdoptFileAccounted(fd, __LINE__, VK_SOURCE);
    ok = Attach(fd, FALSE, TRUE, FALSE);
  }
  if (!ok) Abandon();
  return ok;
}

// Takes a handle into use and works out its size, position and buffering. bKernel selects the
// kernel's calls, bAccounted the matching close, and bCaller marks a handle passed in from
// outside, which may stand at any position and is left open on failure.
BOOL VDicomFile::Attach(intptr_t h, BOOL bKernel, BOOL bAccounted, BOOL bCaller) {
  // Position and size of a handle just opened (both 0 but for the size) or taken over.
  hHandle = h;
  m_nFlags &= kFlagPlain;
  if (bAccounted) m_nFlags |= kFlagAccounted;
  V_INT64 position = 0, size = 0;
  bool bValid = true;
  struct stat st;
  if (bKernel && !bCaller && !V_KrnIsFileIORedirected() && fstat(int(h), &st) == 0 && S_ISREG(st.st_mode)) {
    // A regular file this object just opened: at 0, and one call gives the size.
    size = st.st_size;
  } else if (bKernel) {
    V_INT32 kh = V_INT32(h);
    // Moving by 0 from the current place reports the position, and a failure marks the handle as a
    // stream.
    position = V_KrnFileSeek(kh, 0, 1);
    if (position < 0) {
      m_nFlags |= kFlagStream;
      position = 0;
    } else {
      // The size is found by seeking to the end. The handle must then get back to where it stood,
      // or it is rejected.
      size = V_KrnFileSeek(kh, 0, 2);
      if (size < 0 || V_KrnFileSeek(kh, position, 0) != position) bValid = false;
    }
  } else {
    int fd = int(h);
    if (fstat(fd, &st) != 0) {
      bValid = false;
    } else {
      // Devices and pipes keep a size of 0.
      if (S_ISREG(st.st_mode)) size = st.st_size;
      off_t cur = lseek(fd, 0, SEEK_CUR);
      if (cur < 0)
        m_nFlags |= kFlagStream;
      else
        position = cur;
    }
  }
  // A file of 4294967295 bytes is accepted and one byte more is refused with EFBIG.
  if (!bValid || size > V_INT64(kLimit) || position > V_INT64(kLimit)) {
    int err = bValid ? EFBIG : (errno ? errno : EBADF);
    if (!bCaller) ReleaseHandle();
    hHandle = -1;
    m_nFlags &= kFlagPlain;
    errno = err;
    return FALSE;
  }
  nSize = V_UINT32(size);
  nPosition = V_UINT32(position);
  m_nBufferKind = kBufferNone;
  if (!(m_nFlags & kFlagPlain)) {
    // Handles open for reading and writing stay unbuffered, so the two directions cannot disagree
    // about the content.
    if ((nMode & DICOM_FILE_READ) && !(nMode & DICOM_FILE_WRITE)) m_nBufferKind = kBufferRead;
    if ((nMode & DICOM_FILE_WRITE) && !(nMode & DICOM_FILE_READ)) m_nBufferKind = kBufferWrite;
  }
  if (!bKernel && m_nBufferKind == kBufferRead && !(m_nFlags & kFlagStream))
    (void)posix_fadvise(int(h), 0, 0, POSIX_FADV_SEQUENTIAL);
  return TRUE;
}

// In memory mode the handle is the address of a DICOMMEMBLOCK, whose size, capacity and bytes
// become the stream's own, starting at position 0. Other handles must fit an int and keep their
// current position.
BOOL VDicomFile::SetHandle(intptr_t hNewHandle, V_UINT16 nNewMode) {
  Close(FALSE);
  Reset();
  nMode = nNewMode;
  if (nMode & DICOM_FILE_MEMORY) {
    if (hNewHandle == 0 || hNewHandle == -1) return FALSE;
    hHandle = hNewHandle;
    const DICOMMEMBLOCK* block = reinterpret_cast<const DICOMMEMBLOCK*>(hNewHandle);
    nSize = block->nSize;
    m_nCapacity = block->nCapacity;
    pBuffer = block->pBytes;
    return TRUE;
  }
  if (hNewHandle < 0 || hNewHandle > 0x7FFFFFFF) {
    errno = EBADF;
    return FALSE;
  }
  return Attach(hNewHandle, (nMode & DICOM_FILE_KERNEL) != 0, FALSE, TRUE);
}

// The buffer keeps its fixed length and is not freed by the stream: CALLER_BUFFER makes writes
// past nLength fail and ReleaseMemory return at once.
BOOL VDicomFile::SetMemoryBuffer(void* pNewBuffer, V_UINT32 nLength, BOOL bReadOnly) {
  Close(FALSE);
  Reset();
  if (!pNewBuffer || nLength == 0) return FALSE;
  nMode = DICOM_FILE_CALLER_BUFFER | DICOM_FILE_MEMORY | (bReadOnly ? DICOM_FILE_NO_TRUNCATE : 0);
  pBuffer = pNewBuffer;
  nSize = nLength;
  m_nCapacity = nLength;
  return TRUE;
}

// The handle has to go back through the family that opened it. errno is restored so a caller still
// sees the error that led here.
void VDicomFile::ReleaseHandle() {
  if (hHandle == -1) return;
  int saved = errno;
  if (nMode & DICOM_FILE_KERNEL)
    V_KrnFileClose(V_INT32(hHandle));
  else if (m_nFlags & kFlagAccounted)
    V_KrnCloseFileAccounted(int(hHandle), __LINE__, VK_SOURCE);
  else
    close(int(hHandle));
  errno = saved;
  hHandle = -1;
}

// Expects nMode, hHandle and pBuffer as they were in use, so Close calls it before Reset.
void VDicomFile::ReleaseMemory(BOOL bRelease) {
  if (nMode & DICOM_FILE_CALLER_BUFFER) return;
  if (hHandle != -1) {
    // A caller's block: it keeps what the stream made of it unless the stream owns it.
    if (!bRelease) return;
    DICOMMEMBLOCK* block = reinterpret_cast<DICOMMEMBLOCK*>(hHandle);
    if (block->pBytes) BLOCK_FREE(block->pBytes);
    BLOCK_FREE(block);
    return;
  }
  // Copies share the buffer: only an owning Close (or a forced one) releases it.
  if (bRelease && pBuffer) BLOCK_FREE(pBuffer);
}

// The order matters: buffered bytes are written, then the replacement is renamed into place, then
// the handle is released. Without DICOM_FILE_OWNED or bForce the handle stays attached and usable.
// FALSE means that some content was lost or the target was not replaced.
BOOL VDicomFile::Close(BOOL bForce) {
  const BOOL bRelease = bForce || (nMode & DICOM_FILE_OWNED);
  if (nMode & DICOM_FILE_MEMORY) {
    ReleaseMemory(bRelease);
    Reset();
    return TRUE;
  }
  if (hHandle == -1) return TRUE;
  BOOL ok = Flush() && !(m_nFlags & kFlagLost);
  // A successful Commit clears the names, so closing again does not rename twice.
  if (m_pszTemporary && (!ok || !Commit())) {
    Abandon();
    ok = FALSE;
  }
  // A handle that stays open may see its file change, so the next read fetches the bytes again.
  if (m_nBufferKind == kBufferRead) m_nWindowLength = 0;
  if (bRelease) {
    ReleaseHandle();
    if (m_pWindow) BLOCK_FREE(m_pWindow);
    m_pWindow = nullptr;
    Reset();
  }
  return ok;
}

// The names are freed only after the rename has worked; on failure Abandon still needs them to
// remove the temporary file.
BOOL VDicomFile::Commit() {
  if (!m_pszTemporary) return FALSE;
  if (!Flush() || (m_nFlags & kFlagLost)) return FALSE;
  if (rename(m_pszTemporary, m_pszTarget) != 0) return FALSE;
  BLOCK_FREE(m_pszTemporary);
  BLOCK_FREE(m_pszTarget);
  m_pszTemporary = m_pszTarget = nullptr;
  return TRUE;
}

// Removes the temporary file and leaves the target as it was. Bytes still waiting in the window
// are dropped, since a later Flush would write them to a file without a name.
BOOL VDicomFile::Abandon() {
  if (!m_pszTemporary) return FALSE;
  if (m_nBufferKind == kBufferWrite) m_nWindowLength = 0;
  int saved = errno;
  unlink(m_pszTemporary);
  errno = saved;
  BLOCK_FREE(m_pszTemporary);
  if (m_pszTarget) BLOCK_FREE(m_pszTarget);
  m_pszTemporary = m_pszTarget = nullptr;
  return TRUE;
}

// ---------------------------------------------------------------- transfers

V_UINT64 VDicomFile::ReadAt(V_UINT64 nOffset, void* pDest, V_UINT32 nCount) const {
  // Short counts and interruptions are retried: only end of file or an error stops.
  V_UINT8* dest = static_cast<V_UINT8*>(pDest);
  V_UINT32 done = 0;
  // A kernel handle is a descriptor unless this thread redirects the kernel's file calls:
  // then only those calls know it. Otherwise one positioned call does the seek and read.
  if ((nMode & DICOM_FILE_KERNEL) && V_KrnIsFileIORedirected()) {
    V_INT32 h = V_INT32(hHandle);
    // The redirected calls have no positioned read, so the handle is moved first.
    if (!(m_nFlags & kFlagStream) && V_KrnFileSeek(h, V_INT64(nOffset), 0) != V_INT64(nOffset)) return 0;
    while (done < nCount) {
      V_INT32 r = V_KrnFileRead(h, dest + done, nCount - done);
      // A count above what was asked for is treated as an error, so done cannot pass nCount.
      if (r <= 0 || V_UINT32(r) > nCount - done) break;
      done += V_UINT32(r);
    }
    return done;
  }
  int fd = int(hHandle);
  while (done < nCount) {
    // A stream has no offsets: nOffset is ignored and the bytes come in the order they arrive.
    ssize_t r = (m_nFlags & kFlagStream) ? read(fd, dest + done, nCount - done)
                                         : pread(fd, dest + done, nCount - done, off_t(nOffset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += V_UINT32(r);
  }
  return done;
}

// Mirrors ReadAt and returns the bytes that got through. It does not mark the stream as lost;
// Flush and Write do that when the count falls short.
V_UINT64 VDicomFile::WriteAt(V_UINT64 nOffset, const void* pSource, V_UINT32 nCount) const {
  const V_UINT8* src = static_cast<const V_UINT8*>(pSource);
  V_UINT32 done = 0;
  if ((nMode & DICOM_FILE_KERNEL) && V_KrnIsFileIORedirected()) {
    V_INT32 h = V_INT32(hHandle);
    if (!(m_nFlags & kFlagStream) && V_KrnFileSeek(h, V_INT64(nOffset), 0) != V_INT64(nOffset)) return 0;
    while (done < nCount) {
      V_INT32 r = V_KrnFileWrite(h, src + done, nCount - done);
      if (r <= 0 || V_UINT32(r) > nCount - done) break;
      done += V_UINT32(r);
    }
    return done;
  }
  int fd = int(hHandle);
  while (done < nCount) {
    ssize_t r = (m_nFlags & kFlagStream) ? write(fd, src + done, nCount - done)
                                         : pwrite(fd, src + done, nCount - done, off_t(nOffset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += V_UINT32(r);
  }
  return done;
}

// The window is emptied before the write, so failed bytes are not tried again. kFlagLost records
// the failure instead: later calls to Write refuse, and Close abandons a pending replacement.
BOOL VDicomFile::Flush() const {
  if (m_nBufferKind != kBufferWrite || m_nWindowLength == 0) return TRUE;
  V_UINT32 n = m_nWindowLength;
  m_nWindowLength = 0;
  if (WriteAt(m_nWindowStart, m_pWindow, n) != n) {
    m_nFlags |= kFlagLost;
    return FALSE;
  }
  return TRUE;
}

// Delivers what exists and returns TRUE only for the full count. With 100 bytes in the file, a
// read of 20 at position 90 copies 10, moves to 100 and returns FALSE.
BOOL VDicomFile::Read(void* pDest, V_UINT32 nCount) {
  if (nMode & DICOM_FILE_MEMORY) return ReadMemory(pDest, nCount);
  V_UINT64 pos = nPosition;
  // The common case: a small read inside the window.
  if (m_nWindowLength && m_nBufferKind == kBufferRead && pos >= m_nWindowStart &&
      pos + nCount <= m_nWindowStart + m_nWindowLength && pDest) {
    memcpy(pDest, m_pWindow + (pos - m_nWindowStart), nCount);
    nPosition = V_UINT32(pos + nCount);
    return TRUE;
  }
  if (hHandle == -1) return FALSE;
  if (nCount == 0) return TRUE;
  if (!pDest || !Flush()) return FALSE;
  V_UINT8* dest = static_cast<V_UINT8*>(pDest);
  const V_UINT64 size = nSize;
  const V_UINT32 want = pos < size ? V_UINT32(std::min<V_UINT64>(nCount, size - pos)) : 0;
  V_UINT32 got = 0;
  while (got < want) {
    V_UINT32 rest = want - got;
    if (m_nBufferKind == kBufferRead) {
      if (m_nWindowLength && pos >= m_nWindowStart && pos < m_nWindowStart + m_nWindowLength) {
        V_UINT32 n = V_UINT32(std::min<V_UINT64>(rest, m_nWindowStart + m_nWindowLength - pos));
        memcpy(dest + got, m_pWindow + (pos - m_nWindowStart), n);
        pos += n;
        got += n;
        continue;
      }
      // A small request loads up to 65536 bytes from pos and goes round again to copy from the
      // window. Larger ones, and any for which no window can be allocated, go straight to the
      // destination.
      if (rest < kWindow) {
        if (!m_pWindow) m_pWindow = static_cast<V_UINT8*>(BLOCK_ALLOC(kWindow));
        if (m_pWindow) {
          V_UINT32 fill = V_UINT32(std::min<V_UINT64>(kWindow, size - pos));
          // Emptied before the load, so a failed read cannot leave new bytes under the old start.
          m_nWindowLength = 0;
          V_UINT64 r = ReadAt(pos, m_pWindow, fill);
          if (r == 0) break;
          m_nWindowStart = pos;
          m_nWindowLength = V_UINT32(r);
          continue;
        }
      }
    }
    V_UINT32 n = std::min(rest, kChunk);
    V_UINT64 r = ReadAt(pos, dest + got, n);
    pos += r;
    got += V_UINT32(r);
    if (r < n) break;
  }
  nPosition = V_UINT32(pos);
  return got == nCount;
}

// A count of 0 cuts or extends the file to the current position. Once a write has been lost,
// further ones are refused, so the file is not continued after a hole.
BOOL VDicomFile::Write(const void* pSource, V_UINT32 nCount) {
  if (nMode & DICOM_FILE_MEMORY) return WriteMemory(pSource, nCount);
  if (hHandle == -1 || (m_nFlags & kFlagLost)) return FALSE;
  if (m_nBufferKind == kBufferRead) m_nWindowLength = 0;
  if (nCount == 0) return Truncate();
  if (!pSource) return FALSE;
  V_UINT64 pos = nPosition;
  if (pos + nCount > kLimit) {
    errno = EFBIG;
    return FALSE;
  }
  const V_UINT8* src = static_cast<const V_UINT8*>(pSource);
  if (m_nBufferKind == kBufferWrite) {
    // The window holds one unbroken run. With 60000 bytes waiting, another 6000 would make 66000,
    // above 65536, so the old bytes are written and the new ones start a fresh window.
    if (m_nWindowLength && (pos != m_nWindowStart + m_nWindowLength || m_nWindowLength + nCount > kWindow ||
                            nCount >= kWindow)) {
      if (!Flush()) return FALSE;
    }
    if (nCount < kWindow) {
      if (!m_pWindow) m_pWindow = static_cast<V_UINT8*>(BLOCK_ALLOC(kWindow));
      if (m_pWindow) {
        if (m_nWindowLength == 0) m_nWindowStart = pos;
        memcpy(m_pWindow + m_nWindowLength, src, nCount);
        m_nWindowLength += nCount;
        pos += nCount;
        nPosition = V_UINT32(pos);
        // nSize counts buffered bytes too, so it can run ahead of the real file until Flush.
        if (pos > nSize) nSize = V_UINT32(pos);
        return TRUE;
      }
    }
  }
  V_UINT32 done = 0;
  while (done < nCount) {
    V_UINT32 n = std::min(nCount - done, kChunk);
    V_UINT64 r = WriteAt(pos, src + done, n);
    pos += r;
    done += V_UINT32(r);
    // Position and size follow the bytes that got through, even when the rest fails.
    nPosition = V_UINT32(pos);
    if (r && pos > nSize) nSize = V_UINT32(pos);
    if (r < n) {
      m_nFlags |= kFlagLost;
      return FALSE;
    }
  }
  return TRUE;
}

BOOL VDicomFile::Truncate() {
  // Bytes still buffered could lie past the cut and would make the file grow again if written
  // after it.
  if (!Flush()) return FALSE;
  if (nMode & DICOM_FILE_KERNEL) {
    if (V_KrnFileTruncate(V_INT32(hHandle), nPosition) != 0) return (m_nFlags |= kFlagLost), FALSE;
  } else {
    int r;
    do r = ftruncate(int(hHandle), off_t(nPosition));
    while (r != 0 && errno == EINTR);
    if (r != 0) return (m_nFlags |= kFlagLost), FALSE;
  }
  nSize = nPosition;
  return TRUE;
}

// ---------------------------------------------------------------- positioning

BOOL VDicomFile::Seek(V_INT32 nOffset, V_UINT16 nOrigin) {
  V_INT64 base;
  switch (nOrigin) {
    case 0: base = 0; break;
    case 1: base = nPosition; break;
    case 2: base = nSize; break;
    default: return FALSE;
  }
  // Computed in 64 bits, so an offset added to a large position does not wrap. With origin 2, a
  // size of 100 and an offset of -10 the target is 90.
  V_INT64 target = base + nOffset;
  if (nMode & DICOM_FILE_MEMORY) {
    // Unchecked: reads beyond the size fail, writes check their own end.
    nPosition = V_UINT32(target);
    return TRUE;
  }
  if (target < 0) {
    errno = EINVAL;
    return FALSE;
  }
  return MoveTo(V_UINT64(target));
}

BOOL VDicomFile::SeekTo(V_UINT64 nTarget) { return MoveTo(nTarget); }

BOOL VDicomFile::Skip(V_UINT64 nCount) {
  // Compared by subtraction, because nPosition + nCount could wrap for a huge count.
  if (nCount > kLimit - nPosition) {
    errno = EFBIG;
    return FALSE;
  }
  return MoveTo(nPosition + nCount);
}

// For a plain descriptor just nPosition changes, as the positioned reads and writes take their
// offset from it. A target past the end is allowed.
BOOL VDicomFile::MoveTo(V_UINT64 nTarget) {
  if (nTarget > kLimit) {
    errno = EFBIG;
    return FALSE;
  }
  if (nMode & DICOM_FILE_MEMORY) {
    nPosition = V_UINT32(nTarget);
    return TRUE;
  }
  if (hHandle == -1) return FALSE;
  if (nTarget == nPosition) return TRUE;
  if (m_nFlags & kFlagStream) {
    errno = ESPIPE;
    return FALSE;
  }
  // The write window must continue its own run, so it is emptied before the position jumps.
  if (!Flush()) return FALSE;
  if (nMode & DICOM_FILE_KERNEL) {
    // A target inside the read window needs no kernel call, since the next read can start from
    // memory.
    const bool bInWindow = m_nBufferKind == kBufferRead && m_nWindowLength && nTarget >= m_nWindowStart &&
                           nTarget < m_nWindowStart + m_nWindowLength;
    if (!bInWindow) {
      V_INT64 r = V_KrnFileSeek(V_INT32(hHandle), V_INT64(nTarget), 0);
      if (r < 0) return FALSE;
      nPosition = V_UINT32(nTarget);
      return r == V_INT64(nTarget);
    }
  }
  nPosition = V_UINT32(nTarget);
  return TRUE;
}

V_UINT32 VDicomFile::Tell() const { return nPosition; }

// ---------------------------------------------------------------- positional transfers

BOOL VDicomFile::ReadAbsolute(V_UINT64 nOffset, void* pDest, V_UINT32 nCount) {
  if (nCount == 0) return TRUE;
  if (!pDest) return FALSE;
  if (nMode & DICOM_FILE_MEMORY) {
    if (!pBuffer || nOffset > nSize || nCount > nSize - nOffset) return FALSE;
    memcpy(pDest, static_cast<const V_UINT8*>(pBuffer) + nOffset, nCount);
    return TRUE;
  }
  // Pending writes go out first so that the read sees them. nPosition is not touched, and streams
  // are refused because they cannot be read at an offset.
  if (hHandle == -1 || (m_nFlags & kFlagStream) || !Flush()) return FALSE;
  return ReadAt(nOffset, pDest, nCount) == nCount;
}

// Writes at nOffset and leaves nPosition where it was. nSize grows with the bytes written, which
// lets a caller append by passing nSize each time.
BOOL VDicomFile::WriteAbsolute(V_UINT64 nOffset, const void* pSource, V_UINT32 nCount) {
  if (nCount == 0) return TRUE;
  if (!pSource) return FALSE;
  if (nOffset > kLimit || nCount > kLimit - nOffset) {
    errno = EFBIG;
    return FALSE;
  }
  const V_UINT64 end = nOffset + nCount;
  if (nMode & DICOM_FILE_MEMORY) {
    if (end > nSize) {
      if (nMode & DICOM_FILE_CALLER_BUFFER) return FALSE;
      if (!ResizeMemory(end)) return FALSE;
      // Must run before nSize changes. With 10 bytes held, writing 4 at offset 20 zeroes bytes
      // 10-19 and makes the size 24.
      if (nOffset > nSize) memset(static_cast<V_UINT8*>(pBuffer) + nSize, 0, nOffset - nSize);
      nSize = V_UINT32(end);
    }
    memcpy(static_cast<V_UINT8*>(pBuffer) + nOffset, pSource, nCount);
    SyncBlock();
    return TRUE;
  }
  if (hHandle == -1 || (m_nFlags & kFlagStream) || !Flush()) return FALSE;
  // The window may hold the bytes being overwritten.
  if (m_nBufferKind == kBufferRead) m_nWindowLength = 0;
  const V_UINT64 r = WriteAt(nOffset, pSource, nCount);
  if (r && nOffset + r > nSize) nSize = V_UINT32(nOffset + r);
  return r == nCount;
}

// ---------------------------------------------------------------- memory mode

BOOL VDicomFile::ReadMemory(void* pDest, V_UINT32 nCount) {
  if (!pBuffer || nPosition > nSize) return FALSE;
  // The part that exists is copied and the position moves past it, even when the result is FALSE.
  V_UINT32 n = std::min(nCount, nSize - nPosition);
  if (n) {
    if (!pDest) return FALSE;
    memcpy(pDest, static_cast<V_UINT8*>(pBuffer) + nPosition, n);
  }
  nPosition += n;
  return n == nCount;
}

// Keeps the block behind the handle in step with the stream. A resize can move the bytes, and the
// holder of the block would otherwise keep the old address. A buffer without a handle has no block
// to update.
void VDicomFile::SyncBlock() {
  if (hHandle == -1) return;
  DICOMMEMBLOCK* block = reinterpret_cast<DICOMMEMBLOCK*>(hHandle);
  block->nSize = nSize;
  block->nCapacity = m_nCapacity;
  block->pBytes = pBuffer;
}

BOOL VDicomFile::ResizeMemory(V_UINT64 nNewSize) {
  // Geometric growth keeps a stream of small writes linear.
  if (nNewSize <= m_nCapacity) return TRUE;
  // With a capacity of 256, a need of 300 gives 512. If that much cannot be had, the exact size is
  // tried before giving up.
  V_UINT64 capacity = std::max<V_UINT64>({nNewSize, V_UINT64(m_nCapacity) * 2, 256});
  capacity = std::min(capacity, kLimit);
  void* p = pBuffer ? BLOCK_REALLOC(pBuffer, capacity) : BLOCK_ALLOC(capacity);
  if (!p && capacity > nNewSize) {
    capacity = nNewSize;
    p = pBuffer ? BLOCK_REALLOC(pBuffer, capacity) : BLOCK_ALLOC(capacity);
  }
  if (!p) return FALSE;
  // Replaced only on success, so a failed resize leaves the stream with its old buffer and
  // capacity.
  pBuffer = p;
  m_nCapacity = V_UINT32(capacity);
  SyncBlock();
  return TRUE;
}

BOOL VDicomFile::WriteMemory(const void* pSource, V_UINT32 nCount) {
  V_UINT8* bytes;
  // An empty write makes the stream end at nPosition: at 0 the buffer is freed, past the end the
  // gap is zero-filled, and in between the size is cut.
  if (nCount == 0) {
    if (nMode & DICOM_FILE_NO_TRUNCATE) return FALSE;
    if (!pBuffer) return TRUE;
    if (nMode & DICOM_FILE_CALLER_BUFFER) return FALSE;
    if (nPosition == 0) {
      BLOCK_FREE(pBuffer);
      pBuffer = nullptr;
      nSize = 0;
      m_nCapacity = 0;
    } else if (nPosition > nSize) {
      if (!ResizeMemory(nPosition)) return FALSE;
      bytes = static_cast<V_UINT8*>(pBuffer);
      memset(bytes + nSize, 0, nPosition - nSize);
      nSize = nPosition;
    } else {
      // Room is given back only when most of it goes; what stays beyond the size is
      // zeroed when a later write reaches past a gap.
      if (nPosition < m_nCapacity / 2) {
        if (void* p = BLOCK_REALLOC(pBuffer, nPosition)) {
          pBuffer = p;
          m_nCapacity = nPosition;
        }
      }
      nSize = nPosition;
    }
    SyncBlock();
    return TRUE;
  }
  if (!pSource) return FALSE;
  const V_UINT64 end = V_UINT64(nPosition) + nCount;
  if (end > kLimit) {
    errno = EFBIG;
    return FALSE;
  }
  if (end > nSize) {
    // A caller's buffer cannot grow, so a write that would cross its end is refused whole.
    if (nMode & DICOM_FILE_CALLER_BUFFER) return FALSE;
    if (!ResizeMemory(end)) return FALSE;
    bytes = static_cast<V_UINT8*>(pBuffer);
    // The gap left by a seek past the end reads as zeros, never as old heap.
    if (nPosition > nSize) memset(bytes + nSize, 0, nPosition - nSize);
    nSize = V_UINT32(end);
  }
  bytes = static_cast<V_UINT8*>(pBuffer);
  memcpy(bytes + nPosition, pSource, nCount);
  nPosition = V_UINT32(end);
  SyncBlock();
  return TRUE;
}

// ---------------------------------------------------------------- memory blocks

extern "C" {

// The bytes start as zeros. A size of 0 gives a valid block without bytes, which a stream can fill
// later; if the bytes cannot be had, the header is freed and null returned.
VKDICOM_API pDICOMMEMBLOCK V_DicomAllocMemoryBlock(V_UINT32 nSize) {
  DICOMMEMBLOCK* block = static_cast<DICOMMEMBLOCK*>(BLOCK_ALLOC(sizeof(DICOMMEMBLOCK)));
  if (!block) return nullptr;
  block->nSize = nSize;
  block->nCapacity = nSize;
  block->pBytes = nullptr;
  if (nSize) {
    block->pBytes = BLOCK_ALLOC(nSize);
    if (!block->pBytes) {
      BLOCK_FREE(block);
      return nullptr;
    }
    memset(block->pBytes, 0, nSize);
  }
  return block;
}

// Accepts null. A block attached to an owning stream is freed by that stream's Close and must not
// be freed here as well.
VKDICOM_API void V_DicomFreeMemoryBlock(pDICOMMEMBLOCK hBlock) {
  if (!hBlock) return;
  if (hBlock->pBytes) BLOCK_FREE(hBlock->pBytes);
  BLOCK_FREE(hBlock);
}

VKDICOM_API V_UINT32 V_DicomGetMemoryBlockSize(pDICOMMEMBLOCK hBlock) { return hBlock ? hBlock->nSize : 0; }

// Null also stands for an empty block. A stream writing to the block may move its bytes, so fetch
// the pointer again after writes.
VKDICOM_API void* V_DicomGetMemoryBlockData(pDICOMMEMBLOCK hBlock) {
  return hBlock && hBlock->nSize ? hBlock->pBytes : nullptr;
}

}  // extern "C"
