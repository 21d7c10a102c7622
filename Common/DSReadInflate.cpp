// The reader's writes into the value file: deflated data inflated there before they are
// parsed, and the source copied there for DS_LOAD_CLOSE.
#define VK_SOURCE VK_SOURCE_NAME(DSRead)
#include "DSPrivate.hpp"
#include "Inflate.hpp"
#include "Utils.hpp"

#include <VKDicom/VKKernel.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Input of the inflater and the copy: blocks of this size.
constexpr V_UINT32 kBlock = 1u << 20;

// A plain descriptor behind the file, for copy_file_range; -1 when there is none (memory,
// a kernel handle while the kernel's file functions are redirected).
int DescriptorOf(const VDicomFile* pFile) {
  if (pFile->hHandle == -1 || (pFile->nMode & DICOM_FILE_MEMORY)) return -1;
  if ((pFile->nMode & DICOM_FILE_KERNEL) && V_KrnIsFileIORedirected()) return -1;
  return int(pFile->hHandle);
}

}  // namespace

V_UINT16 VDicomDS::InflateIntoValueFile(VDicomFile* pSource, V_UINT64 nFrom, V_UINT64* pnStart, V_UINT64* pnEnd) {
  Guard guard(m_valueLock);
  if (!OpenValueFile() || !FlushValueBuffer()) return DICOM_ERROR_WRITE;
  const V_UINT64 nStart = m_nValueFlushed;
  struct Target {
    VDicomDS* pDS;
    bool bOverCap;
    bool bWriteFailed;
  } target{this, false, false};
  // Inflated bytes count against the value file's cap like any other value bytes.
  auto sink = [](void* pContext, const V_UINT8* pData, V_UINT32 nCount) -> bool {
    auto* t = static_cast<Target*>(pContext);
    VDicomDS* ds = t->pDS;
    const V_UINT64 nEnd = ds->m_nValueFlushed + ds->m_nValueBuffered;
    const V_UINT64 nLimit = vkd::ValueFileLimit();
    if (nEnd > nLimit || nCount > nLimit - nEnd) {
      t->bOverCap = true;
      return false;
    }
    V_UINT32 nAt = 0;
    if (!ds->AppendValueBytes(pData, nCount, 1, -1, &nAt)) {
      t->bWriteFailed = true;
      return false;
    }
    return true;
  };

  vkd::Inflater inflater;
  vkd::InflateStatus st = vkd::InflateStatus::More;
  const V_UINT64 nSize = pSource->nSize;
  if (pSource->nMode & DICOM_FILE_MEMORY) {
    if (nFrom < nSize && pSource->pBuffer)
      st = inflater.Feed(static_cast<const V_UINT8*>(pSource->pBuffer) + nFrom, size_t(nSize - nFrom), sink,
                         &target, nullptr);
  } else {
    auto* pBlock = static_cast<V_UINT8*>(VK_ALLOC(kBlock));
    if (!pBlock) return DICOM_ERROR_MEMORY;
    for (V_UINT64 at = nFrom; at < nSize && st == vkd::InflateStatus::More;) {
      const V_UINT32 n = V_UINT32(std::min<V_UINT64>(kBlock, nSize - at));
      if (!pSource->ReadAbsolute(at, pBlock, n)) {
        VK_FREE(pBlock);
        return DICOM_ERROR_READ;
      }
      st = inflater.Feed(pBlock, n, sink, &target, nullptr);
      at += n;
    }
    VK_FREE(pBlock);
  }
  switch (st) {
    case vkd::InflateStatus::Memory:
      return DICOM_ERROR_MEMORY;
    case vkd::InflateStatus::Corrupt:
      return DICOM_ERROR_FORMAT;
    case vkd::InflateStatus::Stopped:
      return target.bOverCap ? DICOM_ERROR_FORMAT : DICOM_ERROR_WRITE;
    default:
      // A stream cut before its last block gives the bytes it holds: the parse then
      // treats them as any truncated data set.
      break;
  }
  if (!FlushValueBuffer()) return DICOM_ERROR_WRITE;
  *pnStart = nStart;
  *pnEnd = m_nValueFlushed;
  return DICOM_SUCCESS;
}

V_UINT16 VDicomDS::CopySourceIntoValueFile(VDicomFile* pSource) {
  Guard guard(m_valueLock);
  // The bytes that values use: up to the furthest segment end in the source (for
  // deflated data only the meta group is there).
  V_UINT64 nUsed = 0;
  for (pDICOMLINK l = m_tree.pFirst; l; l = m_tree.GetNext(l, FALSE)) {
    const pDICOMELEMENT p = vkd::Elem(l);
    if (!p->pSegmentFiles) continue;
    for (V_UINT32 i = 0; i < p->nSegmentCount; ++i)
      if (p->pSegmentFiles[i] == pSource && p->pSegmentLengths[i])
        nUsed = std::max<V_UINT64>(nUsed, V_UINT64(p->pSegmentOffsets[i]) + p->pSegmentLengths[i]);
  }
  if (!OpenValueFile() || !FlushValueBuffer()) return DICOM_ERROR_WRITE;
  const V_UINT64 nBase = m_nValueFlushed;
  const V_UINT64 nLimit = vkd::ValueFileLimit();
  if (nBase > nLimit || nUsed > nLimit - nBase || nUsed > pSource->nSize) return DICOM_ERROR_WRITE;

  V_UINT64 nDone = 0;
  if (pSource->nMode & DICOM_FILE_MEMORY) {
    if (nUsed && !pSource->pBuffer) return DICOM_ERROR_READ;
    for (; nDone < nUsed;) {
      const V_UINT32 n = V_UINT32(std::min<V_UINT64>(kBlock, nUsed - nDone));
      if (!m_valueFile.WriteAbsolute(nBase + nDone, static_cast<const V_UINT8*>(pSource->pBuffer) + nDone, n))
        return DICOM_ERROR_WRITE;
      nDone += n;
    }
  } else {
    // Between files the kernel copies (and may share the blocks); whatever it does not
    // take goes through a buffer.
    const int fdIn = DescriptorOf(pSource), fdOut = DescriptorOf(&m_valueFile);
    // A positional read first writes out bytes the source may hold in its write-behind
    // buffer, which the descriptor does not have yet.
    V_UINT8 nFirst = 0;
    if (fdIn >= 0 && fdOut >= 0 && nUsed && pSource->ReadAbsolute(0, &nFirst, 1)) {
      while (nDone < nUsed) {
        loff_t offIn = loff_t(nDone), offOut = loff_t(nBase + nDone);
        const ssize_t r =
            copy_file_range(fdIn, &offIn, fdOut, &offOut, size_t(std::min<V_UINT64>(nUsed - nDone, 1u << 30)), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        nDone += V_UINT64(r);
      }
    }
    if (nDone < nUsed) {
      auto* pBlock = static_cast<V_UINT8*>(VK_ALLOC(kBlock));
      if (!pBlock) return DICOM_ERROR_MEMORY;
      V_UINT16 nResult = DICOM_SUCCESS;
      while (nDone < nUsed && nResult == DICOM_SUCCESS) {
        const V_UINT32 n = V_UINT32(std::min<V_UINT64>(kBlock, nUsed - nDone));
        if (!pSource->ReadAbsolute(nDone, pBlock, n))
          nResult = DICOM_ERROR_READ;
        else if (!m_valueFile.WriteAbsolute(nBase + nDone, pBlock, n))
          nResult = DICOM_ERROR_WRITE;
        else
          nDone += n;
      }
      VK_FREE(pBlock);
      if (nResult != DICOM_SUCCESS) return nResult;
    }
  }
  m_nValueFlushed = nBase + nUsed;
  if (m_valueFile.nSize < m_nValueFlushed) m_valueFile.nSize = V_UINT32(m_nValueFlushed);

  // Every segment in the source now lies at the same place of the copy.
  for (pDICOMLINK l = m_tree.pFirst; l; l = m_tree.GetNext(l, FALSE)) {
    const pDICOMELEMENT p = vkd::Elem(l);
    if (!p->pSegmentFiles) continue;
    for (V_UINT32 i = 0; i < p->nSegmentCount; ++i) {
      if (p->pSegmentFiles[i] != pSource) continue;
      p->pSegmentFiles[i] = &m_valueFile;
      if (p->pSegmentOffsets[i] != vkd::kNoData) p->pSegmentOffsets[i] = V_UINT32(p->pSegmentOffsets[i] + nBase);
    }
  }
  ++m_nGeneration;
  return DICOM_SUCCESS;
}
