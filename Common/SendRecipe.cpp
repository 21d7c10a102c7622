// Builds a message as an ordered list of pieces and plays it back once, front to back, as one
// continuous run of bytes. Append puts bytes in a growing memory block up to the limit and the
// rest at the end of the spill file, while Reference records a range of a source file and a
// duplicated descriptor for it. Both register what they stored through AddPiece, which keeps
// m_nSize equal to the sum of the piece lengths. Read follows the list with m_nPiece and
// m_nPieceRead and lets ReadPiece fetch each stretch from its store.
#define VK_SOURCE VK_SOURCE_NAME(SendRecipe)
#include "SendRecipe.hpp"

#include "Utils.hpp"

#include <VKDicom/VKKernel.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace vkd {

SendRecipe::SendRecipe(VDicomFile* pSpill, bool (*pfnOpenSpill)(void*), void* pContext, size_t nMemoryLimit)
    : m_pSpill(pSpill), m_pfnOpenSpill(pfnOpenSpill), m_pContext(pContext), m_nMemoryLimit(nMemoryLimit) {}

// The spill file is not closed here; this object owns just the memory block and the duplicated
// descriptors.
SendRecipe::~SendRecipe() {
  VK_FREE(m_pMemory);
  for (int fd : m_files) V_KrnCloseFileAccounted(fd, __LINE__, VK_SOURCE);
}

// Merging needs a unit of 1 on both sides, because a piece with larger units counts them from its
// own start. Memory bytes 0-99 followed by 100-149 become one piece of 150, which is how InMemory
// stays true over many small appends.
bool SendRecipe::AddPiece(Kind nKind, int nFile, V_UINT64 nOffset, V_UINT64 nLength, V_UINT32 nUnit) {
  if (!nLength) return true;
  if (!m_pieces.empty()) {
    Piece& last = m_pieces.back();
    // Runs that continue each other stay one piece.
    if (last.nKind == nKind && last.nFile == nFile && last.nUnit == 1 && nUnit == 1 &&
        last.nOffset + last.nLength == nOffset) {
      last.nLength += nLength;
      m_nSize += nLength;
      return true;
    }
  }
  try {
    m_pieces.push_back({nKind, nUnit, nFile, nOffset, nLength});
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_nSize += nLength;
  return true;
}

bool SendRecipe::Append(const V_UINT8* p, size_t n) {
  if (!n) return true;
  if (!m_bSpilled && m_nMemory < m_nMemoryLimit) {
    // With a limit of 100 and 90 bytes stored, an append of 30 puts 10 in memory and 20 in the
    // spill.
    const size_t k = std::min(n, m_nMemoryLimit - m_nMemory);
    if (m_nMemory + k > m_nMemoryCapacity) {
      size_t nNew = std::max<size_t>(m_nMemoryCapacity * 2, 4096);
      while (nNew < m_nMemory + k) nNew *= 2;
      // Capping at the limit still leaves enough room, since k was already cut to fit below it.
      nNew = std::min(nNew, m_nMemoryLimit);
      auto* q = static_cast<V_UINT8*>(VK_REALLOC(m_pMemory, nNew));
      if (!q) return false;
      m_pMemory = q;
      m_nMemoryCapacity = nNew;
    }
    memcpy(m_pMemory + m_nMemory, p, k);
    if (!AddPiece(kMemory, -1, m_nMemory, k, 1)) return false;
    m_nMemory += k;
    p += k;
    n -= k;
    if (!n) return true;
  }
  // This runs for each append that reaches the spill, so the callback must also return true when
  // the file is already open.
  if (!m_pSpill || !m_pfnOpenSpill || !m_pfnOpenSpill(m_pContext)) return false;
  m_bSpilled = true;
  while (n) {
    const V_UINT32 k = V_UINT32(std::min<size_t>(n, 1u << 30));
    // The end is taken afresh each turn because the write before it moved nSize.
    const V_UINT64 nAt = m_pSpill->nSize;
    if (!m_pSpill->WriteAbsolute(nAt, p, k) || !AddPiece(kSpill, -1, nAt, k, 1)) return false;
    p += k;
    n -= k;
  }
  return true;
}

bool SendRecipe::CanReference(const VDicomFile* f) {
  return f && f->hHandle >= 0 && (f->nMode & DICOM_FILE_KERNEL) && (f->nMode & DICOM_FILE_READ) &&
         !(f->nMode & (DICOM_FILE_WRITE | DICOM_FILE_MEMORY | DICOM_FILE_CREATE | DICOM_FILE_TEMPORARY));
}

// m_files and m_fileSources run in parallel, so an index found in one is valid in the other.
// Sources are matched by address.
int SendRecipe::FileFor(const VDicomFile* pSource) {
  for (size_t i = 0; i < m_fileSources.size(); ++i)
    if (m_fileSources[i] == pSource) return int(i);
  const int fd = fcntl(int(pSource->hHandle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  try {
    // Stored before it is accounted, so a failure here needs a plain close and a later one the
    // accounted close.
    m_files.push_back(fd);
  } catch (const std::bad_alloc&) {
    close(fd);
    return -1;
  }
  V_KrnAdoptFileAccounted(fd, __LINE__, VK_SOURCE);
  try {
    m_fileSources.push_back(pSource);
  } catch (const std::bad_alloc&) {
    m_files.pop_back();
    V_KrnCloseFileAccounted(fd, __LINE__, VK_SOURCE);
    return -1;
  }
  return int(m_files.size() - 1);
}

bool SendRecipe::Reference(const VDicomFile* pSource, V_UINT64 nOffset, V_UINT64 nLength, V_UINT32 nUnit) {
  if (!nLength) return true;
  if (!CanReference(pSource)) return false;
  const int nFile = FileFor(pSource);
  if (nFile < 0 || !AddPiece(kSource, nFile, nOffset, nLength, nUnit ? nUnit : 1)) return false;
  ++m_nReferences;
  return true;
}

bool SendRecipe::ReadPiece(const Piece& piece, V_UINT64 nAt, V_UINT8* pDest, V_UINT32 n) {
  switch (piece.nKind) {
    case kMemory:
      memcpy(pDest, m_pMemory + piece.nOffset + nAt, n);
      return true;
    case kSpill:
      return m_pSpill->ReadAbsolute(piece.nOffset + nAt, pDest, n) != FALSE;
    case kSource:
      break;
  }
  const int fd = m_files[size_t(piece.nFile)];
  const V_UINT32 u = piece.nUnit;
  // A unit may be at most 16 bytes, as a partly wanted one is loaded here whole.
  V_UINT8 edge[2][16];
  // The caller's buffer holds [nAt, nAt + n); partial units at both ends go through edge.
  auto readRaw = [&](V_UINT64 from, V_UINT8* dst, V_UINT64 count) {
    while (count) {
      const ssize_t r = pread(fd, dst, size_t(std::min<V_UINT64>(count, 1u << 30)), off_t(piece.nOffset + from));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;  // cut short: the file shrank after the call
      dst += r;
      from += V_UINT64(r);
      count -= V_UINT64(r);
    }
    return true;
  };
  if (u == 1) return readRaw(nAt, pDest, n);
  auto reverse = [u](V_UINT8* p) { std::reverse(p, p + u); };
  V_UINT64 at = nAt;
  V_UINT8* dst = pDest;
  const V_UINT64 end = nAt + n;
  // Leading partial unit.
  if (at % u) {
    // With u = 4, nAt = 6 and n = 12 in an 18-byte piece, unit 4-7 is loaded and reversed and its
    // last two bytes are copied; 8-15 are then read in place, and 16-17 form the tail.
    const V_UINT64 unitStart = at - at % u;
    const V_UINT64 unitEnd = std::min<V_UINT64>(unitStart + u, piece.nLength);
    if (!readRaw(unitStart, edge[0], unitEnd - unitStart)) return false;
    if (unitEnd - unitStart == u) reverse(edge[0]);
    const V_UINT64 k = std::min(end, unitEnd) - at;
    memcpy(dst, edge[0] + (at - unitStart), size_t(k));
    dst += k;
    at += k;
  }
  // Whole units, read straight into place.
  const V_UINT64 wholeEnd = std::min(end - end % u, piece.nLength - piece.nLength % u);
  if (at < wholeEnd) {
    if (!readRaw(at, dst, wholeEnd - at)) return false;
    for (V_UINT64 i = 0; i < wholeEnd - at; i += u) reverse(dst + i);
    dst += wholeEnd - at;
    at = wholeEnd;
  }
  // Trailing partial unit, or the tail of a value that is not a whole number of units.
  if (at < end) {
    const V_UINT64 unitStart = at - at % u;
    const V_UINT64 unitEnd = std::min<V_UINT64>(unitStart + u, piece.nLength);
    if (!readRaw(unitStart, edge[1], unitEnd - unitStart)) return false;
    // A short last unit keeps its byte order.
    if (unitEnd - unitStart == u) reverse(edge[1]);
    memcpy(dst, edge[1] + (at - unitStart), size_t(end - at));
  }
  return true;
}

bool SendRecipe::Read(V_UINT8* pDest, V_UINT32 n) {
  // Checked first, so the loop cannot run past the last piece.
  if (n > Remaining()) return false;
  while (n) {
    const Piece& piece = m_pieces[m_nPiece];
    const V_UINT32 k = V_UINT32(std::min<V_UINT64>(n, piece.nLength - m_nPieceRead));
    if (!ReadPiece(piece, m_nPieceRead, pDest, k)) return false;
    pDest += k;
    n -= k;
    m_nRead += k;
    m_nPieceRead += k;
    if (m_nPieceRead == piece.nLength) {
      ++m_nPiece;
      m_nPieceRead = 0;
    }
  }
  return true;
}

}  // namespace vkd
