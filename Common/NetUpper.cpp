// The upper layer of VDicomNet: the PDU dispatcher, P-DATA-TF reassembly into the received
// command and data sets, and the PDU senders. There is no association state machine: any
// PDU is handled whatever came before, and the library never answers one by itself.
#define VK_SOURCE VK_SOURCE_NAME(NetUpper)
#include "NetUpper.hpp"

#include "NetLoop.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomNet.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

using vkd::net::Channel;
using vkd::net::SendEntry;
using vkd::net::UpperState;
using namespace vkd::net::upper;

namespace vkd::net {

UpperState::~UpperState() {
  // Every dispatch under way on this object learns that it is gone.
  if (pAlive) *pAlive = false;
  VK_FREE(pCommand);
  if (pInflater) VK_DELETE(pInflater);
  for (PendingSet& s : pending) VK_DELETE(s.pRecipe);
}

void UpperState::PopPending() {
  VK_DELETE(pending.front().pRecipe);
  pending.pop_front();
}

void UpperState::DropPending(VDicomFile& sendFile) {
  while (!pending.empty()) PopPending();
  nPendingBytes = 0;
  upper::Truncate(sendFile);
}

NetPrivate::~NetPrivate() {
  if (pUpper) VK_DELETE(pUpper);
  dataMemory.Close(FALSE);  // a view of the buffer: it frees nothing
  VK_FREE(pDataBuffer);
}

namespace upper {

UpperState* StateOf(NetPrivate* p) {
  if (!p->pUpper) p->pUpper = VK_NEW(UpperState);
  return p->pUpper;
}

const char* ContextSyntax(const VDicomAssociate& accept, V_UINT8 nID) {
  const char* psz = accept.GetTransferA(nID, 0);
  return psz && psz[0] ? psz : nullptr;
}

bool Truncate(VDicomFile& f) {
  if (f.hHandle == -1) return true;
  return f.Seek(0, 0) && f.Write(nullptr, 0);
}

}  // namespace upper

}  // namespace vkd::net

namespace {


// Per context of the accept record, the abstract syntax proposed in the request.
void CopyAbstracts(VDicomAssociate& accept, const VDicomAssociate& request) {
  const V_UINT32 n = accept.GetPresentationCount();
  for (V_UINT32 i = 0; i < n; ++i) {
    const V_UINT8 id = accept.GetPresentation(i);
    const char* psz = request.GetAbstractA(id);
    accept.SetAbstractA(id, psz ? psz : "");
  }
}

// The accept record shows the titles that were requested, whatever the peer echoed.
void CopyTitles(VDicomAssociate& accept, const VDicomAssociate& request) {
  V_WCHAR sz[65];
  if (request.GetCalled(sz, 65) == DICOM_SUCCESS) accept.SetCalled(sz);
  if (request.GetCalling(sz, 65) == DICOM_SUCCESS) accept.SetCalling(sz);
}

// A data receive file grown past this is cut back between sets; below it, its blocks
// are kept, since rewriting pages the file already has costs far less than truncating
// and allocating them again for every set.
constexpr V_UINT64 kKeepOnDisk = 64u << 20;
// Fragments at least this large go to disk as they are once the set has spilled.
constexpr size_t kDirectAppend = 128u * 1024;

// Where the bytes of the data set being received go.
struct DataSink {
  vkd::net::NetPrivate* p;
  VDicomFile* pFile;  // the data receive file, open
};

// Starts a new set: nothing buffered, the receive file empty to every reader.
bool RestartData(const DataSink& s) {
  vkd::net::NetPrivate* p = s.p;
  p->nDataBuffered = 0;
  p->bDataSpilled = false;
  VDicomFile& f = *s.pFile;
  if (f.hHandle == -1) return true;
  if (f.nSize > p->nDataFileHigh) p->nDataFileHigh = f.nSize;
  if (p->nDataFileHigh > kKeepOnDisk) {
    p->nDataFileHigh = 0;
    return Truncate(f);
  }
  // Readers stop at nSize: the stale bytes behind it are never seen, and the next set
  // overwrites them.
  f.nSize = 0;
  f.nPosition = 0;
  return true;
}

bool WriteOut(const DataSink& s, const V_UINT8* pData, size_t n) {
  return s.pFile->WriteAbsolute(s.pFile->nSize, pData, V_UINT32(n)) != FALSE;
}

// Appends to the set being received; false when the bytes cannot be kept.
bool AppendData(const DataSink& s, const V_UINT8* pData, size_t n) {
  vkd::net::NetPrivate* p = s.p;
  const V_UINT64 nHeld = (p->bDataSpilled ? V_UINT64(s.pFile->nSize) : 0) + p->nDataBuffered;
  if (n > 0xFFFFFFFFu - nHeld) {
    errno = EFBIG;
    return false;
  }
  if (p->nDataBuffered + n > vkd::net::kReceiveMemory) {
    // Spill: what was gathered leaves in one write.
    if (p->nDataBuffered && !WriteOut(s, p->pDataBuffer, p->nDataBuffered)) return false;
    p->nDataBuffered = 0;
    p->bDataSpilled = true;
  }
  if (p->bDataSpilled && !p->nDataBuffered && n >= kDirectAppend) return WriteOut(s, pData, n);
  if (p->nDataBuffered + n > p->nDataCapacity) {
    size_t nNew = p->nDataCapacity ? p->nDataCapacity : 64 * 1024;
    while (nNew < p->nDataBuffered + n) nNew *= 2;
    if (nNew > vkd::net::kReceiveMemory) nNew = vkd::net::kReceiveMemory;
    V_UINT8* q = static_cast<V_UINT8*>(VK_REALLOC(p->pDataBuffer, nNew));
    if (!q) {
      // No room to gather: straight to disk.
      if (p->nDataBuffered && !WriteOut(s, p->pDataBuffer, p->nDataBuffered)) return false;
      p->nDataBuffered = 0;
      p->bDataSpilled = true;
      return WriteOut(s, pData, n);
    }
    p->pDataBuffer = q;
    p->nDataCapacity = nNew;
  }
  std::memcpy(p->pDataBuffer + p->nDataBuffered, pData, n);
  p->nDataBuffered += n;
  return true;
}

// The set is complete: the file to load it from, null when its last bytes could not be
// written.
VDicomFile* CompleteData(const DataSink& s) {
  vkd::net::NetPrivate* p = s.p;
  if (p->bDataSpilled) {
    if (p->nDataBuffered && !WriteOut(s, p->pDataBuffer, p->nDataBuffered)) return nullptr;
    p->nDataBuffered = 0;
    return s.pFile;
  }
  // An empty set reads as the (empty) receive file.
  if (!p->nDataBuffered) return s.pFile;
  if (!p->dataMemory.SetMemoryBuffer(p->pDataBuffer, V_UINT32(p->nDataBuffered), TRUE)) return nullptr;
  return &p->dataMemory;
}

// Inflated bytes go to the end of the set being received.
bool AppendSink(void* pContext, const V_UINT8* pData, V_UINT32 nCount) {
  return AppendData(*static_cast<const DataSink*>(pContext), pData, nCount);
}

// TRUE when every value the load attached lies inside its file: a set cut off inside a
// value is a failed set, not a short one.
bool ValuesComplete(VDicomDS& ds) {
  for (pDICOMELEMENT p = ds.GetFirstElement(nullptr, FALSE, TRUE); p; p = ds.GetNextElement(p, FALSE, TRUE)) {
    if (p->nLength == 0 || p->nLength == 0xFFFFFFFFu) continue;
    if (!ds.SegmentsInFiles(p)) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- transfer syntaxes

V_UINT16 VDicomNet::GetTS(BOOL bCommand, const char* psz) {
  if (bCommand || !psz) return kImplicitLE;
  if (!strcmp(psz, "1.2.840.10008.1.2") || !strcmp(psz, "1.2.840.10008.1.20")) return kImplicitLE;
  if (!strcmp(psz, "1.2.840.10008.1.2.2")) return kExplicitBE;
  if (!strcmp(psz, "1.2.840.10008.1.2.1.99")) return kExplicitLE | DS_DEFLATED;
  if (!strcmp(psz, "1.2.840.10008.1.2.1") || !strcmp(psz, "1.2.840.10008.1.2.5") ||
      !strncmp(psz, "1.2.840.10008.1.2.4.", 20))
    return kExplicitLE;
  return kImplicitLE;
}

// ---------------------------------------------------------------- the dispatcher

void VDicomNet::Receive(int nError, V_UINT8 nType, V_UINT8* pBuffer, V_UINT32 nSize) {
  if (nError != DICOM_SUCCESS) {
    OnReceive(nError, nType, pBuffer, nSize);
    return;
  }
  // Bytes 7 to 9 of the fixed PDUs; a short PDU reads as zeros, so its event still fires.
  auto byteAt = [&](V_UINT32 i) -> V_UINT8 { return pBuffer && i < nSize ? pBuffer[i] : 0; };
  UpperState* u = StateOf(m_pPrivate);
  if (!u) {
    OnReceive(DICOM_ERROR_MEMORY, nType, pBuffer, nSize);
    return;
  }
  vkd::net::AliveScope alive(u);
  const V_UINT8 b7 = byteAt(7), b8 = byteAt(8), b9 = byteAt(9);
  switch (nType) {
    case 0x01: {
      m_bAssociated = FALSE;
      u->bRequestor = false;
      V_UINT32 n = nSize;
      const int r = m_RequestRecord.SetBinary(pBuffer, &n, nullptr);
      OnReceive(r, nType, pBuffer, nSize);
      if (r == DICOM_SUCCESS && alive.Alive()) OnReceiveAssociateRequest(&m_RequestRecord);
      break;
    }
    case 0x02: {
      m_bAssociated = TRUE;
      V_UINT32 n = nSize;
      const int r = m_AcceptRecord.SetBinary(pBuffer, &n, &m_RequestRecord);
      if (r != DICOM_SUCCESS) {
        OnReceive(r, nType, pBuffer, nSize);
        break;
      }
      try {
        CopyAbstracts(m_AcceptRecord, m_RequestRecord);
      } catch (const std::bad_alloc&) {
      }
      OnReceive(DICOM_SUCCESS, nType, pBuffer, nSize);
      if (!alive.Alive()) break;
      OnReceiveAssociateAccept(&m_AcceptRecord);
      if (alive.Alive()) CopyTitles(m_AcceptRecord, m_RequestRecord);
      break;
    }
    case 0x03:
      m_bAssociated = FALSE;
      m_AcceptRecord.Reset(FALSE);
      OnReceive(DICOM_SUCCESS, nType, pBuffer, nSize);
      if (alive.Alive()) OnReceiveAssociateReject(b7, b8, b9);
      break;
    case 0x04:
      OnReceive(DICOM_SUCCESS, nType, pBuffer, nSize);
      if (alive.Alive() && pBuffer) ReceivePData(pBuffer, nSize);
      break;
    case 0x05:
      m_bAssociated = FALSE;
      m_AcceptRecord.Reset(FALSE);
      OnReceive(DICOM_SUCCESS, nType, pBuffer, nSize);
      if (alive.Alive()) OnReceiveReleaseRequest();
      break;
    case 0x06:
      m_bAssociated = FALSE;
      m_AcceptRecord.Reset(FALSE);
      OnReceive(DICOM_SUCCESS, nType, pBuffer, nSize);
      if (alive.Alive()) OnReceiveReleaseResponse();
      break;
    case 0x07:
      m_bAssociated = FALSE;
      m_AcceptRecord.Reset(FALSE);
      OnReceive(DICOM_SUCCESS, nType, pBuffer, nSize);
      if (alive.Alive()) OnReceiveAbort(b8, b9);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- P-DATA-TF

void VDicomNet::ResetReception() {
  UpperState* u = m_pPrivate->pUpper;
  m_ReceivedCommandSet.ResetDSKeepSource();
  m_ReceivedCommandSet.SetCurrentSource(nullptr);
  m_ReceivedDataSet.ResetDSKeepSource();
  m_ReceivedDataSet.SetCurrentSource(nullptr);
  RestartData(DataSink{m_pPrivate, &m_DataReceiveFile});
  if (!u) return;
  u->nCommand = 0;
  u->bCommandWaiting = false;
  u->bCommandSkip = false;
  u->bData = false;
  u->nDataError = 0;
  u->bDeflated = false;
  if (u->pInflater) {
    VK_DELETE(u->pInflater);
    u->pInflater = nullptr;
  }
}

void VDicomNet::ReceivePData(V_UINT8* pBuffer, V_UINT32 nSize) {
  UpperState* u = StateOf(m_pPrivate);
  if (!u) {
    OnReceive(DICOM_ERROR_MEMORY, 0x04, pBuffer, nSize);
    return;
  }
  bool* const pAlive = u->pAlive;
  // A handler deleted the object: nothing of it may be touched any more.
  auto gone = [pAlive]() { return pAlive && !*pAlive; };
  const V_UINT64 nEnd = nSize;
  V_UINT64 pos = 6;
  DataSink sink{m_pPrivate, &m_DataReceiveFile};
  // Ends the handling of what was collected: the received sets are emptied and the
  // receive state starts over.
  auto finishData = [&]() {
    // A command being dropped up to its last fragment stays dropped.
    const bool bSkip = u->bCommandSkip;
    ResetReception();
    u->bCommandSkip = bSkip;
  };
  while (pos < nEnd) {
    if (!m_pChannel) {
      // A handler closed the connection: nothing of this message may reach the next one.
      ResetReception();
      return;
    }
    const V_UINT64 nLeft = nEnd - pos;
    V_UINT64 L = nLeft >= 4 ? Be32(pBuffer + pos) : 0;
    if (nLeft < 6 || L < 2 || L > nLeft - 4) {
      // A malformed item: the rest of the PDU is not trusted, and the set being collected
      // can no longer be complete.
      OnReceive(DICOM_ERROR_PDU_LENGTH, 0x04, pBuffer, nSize);
      if (gone()) return;
      if (u->bData || u->bCommandWaiting) {
        if (!u->nDataError) u->nDataError = DICOM_ERROR_PDU_LENGTH;
        u->bData = true;
      }
      if (!u->bCommandWaiting) u->nCommand = 0;
      return;
    }
    const V_UINT8 nID = pBuffer[pos + 4];
    const V_UINT8 nControl = pBuffer[pos + 5];
    const V_UINT8* pFragment = pBuffer + pos + 6;
    const size_t n = size_t(L - 2);
    const bool bLast = (nControl & 0x02) != 0;
    pos += 4 + L;

    if (nControl & 0x01) {
      // ---- command fragment
      if (u->bCommandWaiting) continue;  // a further command before the announced data set is dropped
      if (u->bCommandSkip) {
        if (bLast) u->bCommandSkip = false;
        continue;
      }
      if (n > vkd::net::kCommandCap - u->nCommand) {
        OnReceive(DICOM_ERROR_PDU_LENGTH, 0x04, pBuffer, nSize);
        if (gone()) return;
        u->nCommand = 0;
        u->bCommandSkip = !bLast;
        continue;
      }
      if (u->nCommand + n > u->nCommandCapacity) {
        size_t nNew = u->nCommandCapacity ? u->nCommandCapacity * 2 : 4096;
        while (nNew < u->nCommand + n) nNew *= 2;
        V_UINT8* p = static_cast<V_UINT8*>(VK_REALLOC(u->pCommand, nNew));
        if (!p) {
          OnReceive(DICOM_ERROR_MEMORY, 0x04, pBuffer, nSize);
          if (gone()) return;
          u->nCommand = 0;
          u->bCommandSkip = !bLast;
          continue;
        }
        u->pCommand = p;
        u->nCommandCapacity = nNew;
      }
      if (n) std::memcpy(u->pCommand + u->nCommand, pFragment, n);
      u->nCommand += n;
      if (!bLast) continue;
      V_UINT16 r = DICOM_SUCCESS;
      if (u->nCommand)
        r = m_ReceivedCommandSet.LoadDSMemory(u->pCommand, V_UINT32(u->nCommand), kImplicitLE);
      else
        m_ReceivedCommandSet.ResetDS();
      if (r != DICOM_SUCCESS) {
        // Only this command is lost: the next one starts on an empty buffer.
        OnReceive(r, 0x04, pBuffer, nSize);
        if (gone()) return;
        m_ReceivedCommandSet.ResetDS();
        u->nCommand = 0;
        continue;
      }
      bool bPresent = false;
      const V_UINT16 nType = vkd::net::ReadShort(&m_ReceivedCommandSet, 0x00000800, &bPresent);
      if (!bPresent || nType == 0x0101) {
        ReceiveData(nID, &m_ReceivedCommandSet, nullptr);
        if (gone()) return;
        m_ReceivedCommandSet.ResetDSKeepSource();
        m_ReceivedCommandSet.SetCurrentSource(nullptr);
        u->nCommand = 0;
      } else {
        u->bCommandWaiting = true;
      }
      continue;
    }

    // ---- data-set fragment
    const char* pszTS = ContextSyntax(m_AcceptRecord, nID);
    if (!pszTS) {
      if (bLast) {
        OnReceive(DICOM_ERROR_NET_TRANSFER_SYNTAX, 0x04, pBuffer, nSize);
        if (gone()) return;
        RestartData(sink);
        u->bData = false;
        u->nDataError = 0;
        return;
      }
      continue;
    }
    const V_UINT16 nFlags = GetTS(FALSE, pszTS);
    if (!u->bData) {
      u->bData = true;
      u->nDataError = 0;
      u->bDeflated = (nFlags & DS_DEFLATED) != 0;
      // Opened even for a set that stays in memory: a folder that cannot take the file
      // fails every set alike, whatever its size.
      if (!OpenDataReceiveFile() || !RestartData(sink)) u->nDataError = DICOM_ERROR_WRITE;
      if (u->bDeflated && !u->nDataError) {
        u->pInflater = VK_NEW(vkd::Inflater, vkd::InflateFormat::Raw);
        if (!u->pInflater) u->nDataError = DICOM_ERROR_MEMORY;
      }
    }
    if (!u->nDataError && n) {
      if (m_DataReceiveFile.hHandle == -1) {
        u->nDataError = DICOM_ERROR_WRITE;
      } else if (u->bDeflated) {
        switch (u->pInflater->Feed(pFragment, n, AppendSink, &sink, nullptr)) {
          case vkd::InflateStatus::More:
          case vkd::InflateStatus::End: break;
          case vkd::InflateStatus::Memory: u->nDataError = DICOM_ERROR_MEMORY; break;
          case vkd::InflateStatus::Stopped: u->nDataError = DICOM_ERROR_WRITE; break;
          default: u->nDataError = DICOM_ERROR_FORMAT; break;
        }
      } else if (!AppendData(sink, pFragment, n)) {
        u->nDataError = DICOM_ERROR_WRITE;
      }
    }
    if (!bLast) continue;

    if (!u->nDataError && u->bDeflated && !u->pInflater->Ended()) u->nDataError = DICOM_ERROR_FORMAT;
    VDicomFile* pSource = nullptr;
    if (!u->nDataError && !(pSource = CompleteData(sink))) u->nDataError = DICOM_ERROR_WRITE;
    if (!u->nDataError) {
      const V_UINT16 nLoad = V_UINT16(nFlags & ~DS_DEFLATED);
      V_UINT16 r = DICOM_SUCCESS;
      if (pSource->nSize == 0)
        m_ReceivedDataSet.ResetDS();
      else
        r = m_ReceivedDataSet.LoadDS(pSource, nLoad, FALSE);
      if (r == DICOM_SUCCESS && !ValuesComplete(m_ReceivedDataSet)) r = DICOM_ERROR_READ;
      if (r == DICOM_SUCCESS) {
        const char* pszAbstract = m_AcceptRecord.GetAbstractA(nID);
        if (!vkd::net::PutText(&m_ReceivedDataSet, 0x00020010, vkd::net::Vr('U', 'I'), pszTS, strlen(pszTS)) ||
            !vkd::net::PutText(&m_ReceivedDataSet, 0x00020002, vkd::net::Vr('U', 'I'), pszAbstract ? pszAbstract : "",
                               pszAbstract ? strlen(pszAbstract) : 0))
          r = DICOM_ERROR_MEMORY;
      }
      if (r != DICOM_SUCCESS) u->nDataError = r;
    }
    if (u->nDataError) {
      // Never handed over as if it were good; the command set stays, so that an SCP can
      // still answer its message with a failure.
      m_ReceivedDataSet.ResetDSKeepSource();
      m_ReceivedDataSet.SetCurrentSource(nullptr);
      OnReceive(u->nDataError, 0x04, pBuffer, nSize);
      if (gone()) return;
      ReceiveData(nID, &m_ReceivedCommandSet, nullptr);
    } else {
      ReceiveData(nID, &m_ReceivedCommandSet, &m_ReceivedDataSet);
    }
    if (gone()) return;
    finishData();
  }
}

// ---------------------------------------------------------------- sending PDUs

void VDicomNet::Announce(const VDicomAssociate& ours) {
  const V_UINT32 n = ours.IsMaxLength() ? ours.GetMaxLength() : 0;
  m_pPrivate->nAnnouncedLength = n;
  m_pPrivate->bAnnounced = true;
  if (m_pChannel) m_pChannel->framer.SetAnnouncedLength(n);
}

int VDicomNet::SendAssociateRequest(VDicomAssociate* pAssociate) {
  if (!pAssociate) return DICOM_ERROR_PARAMETER;
  try {
    pAssociate->SetRequest(TRUE);
    V_UINT32 n = 0;
    if (int r = pAssociate->GetBinary(nullptr, &n)) return r;
    V_UINT8* p = static_cast<V_UINT8*>(VK_ALLOC(n));
    if (!p) return DICOM_ERROR_MEMORY;
    int r = pAssociate->GetBinary(p, &n);
    if (r == DICOM_SUCCESS) {
      V_UINT32 nDecode = n;
      m_RequestRecord.SetBinary(p, &nDecode, nullptr);
      m_AcceptRecord.Reset(FALSE);
      r = SendInOrder(p, n);
      if (r == DICOM_SUCCESS) {
        m_bAssociated = FALSE;
        if (UpperState* u = StateOf(m_pPrivate)) u->bRequestor = true;
        Announce(m_RequestRecord);
      }
    }
    VK_FREE(p);
    return r;
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

int VDicomNet::SendAssociateAccept(VDicomAssociate* pAssociate) {
  if (!pAssociate) return DICOM_ERROR_PARAMETER;
  try {
    pAssociate->SetRequest(FALSE);
    V_UINT32 n = 0;
    if (int r = pAssociate->GetBinary(nullptr, &n)) return r;
    V_UINT8* p = static_cast<V_UINT8*>(VK_ALLOC(n));
    if (!p) return DICOM_ERROR_MEMORY;
    int r = pAssociate->GetBinary(p, &n);
    if (r == DICOM_SUCCESS) {
      V_UINT32 nDecode = n;
      m_AcceptRecord.SetBinary(p, &nDecode, pAssociate);
      CopyAbstracts(m_AcceptRecord, m_RequestRecord);
      CopyTitles(m_AcceptRecord, m_RequestRecord);
      r = SendInOrder(p, n);
      if (r == DICOM_SUCCESS) {
        m_bAssociated = TRUE;
        if (UpperState* u = StateOf(m_pPrivate)) u->bRequestor = false;
        Announce(m_AcceptRecord);
      }
    }
    VK_FREE(p);
    return r;
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

int VDicomNet::SendAssociateReject(V_UINT8 nResult, V_UINT8 nSource, V_UINT8 nReason) {
  m_bAssociated = FALSE;
  const V_UINT8 pdu[10] = {0x03, 0, 0, 0, 0, 4, 0, nResult, nSource, nReason};
  return SendInOrder(pdu, 10);
}

int VDicomNet::SendReleaseRequest() {
  m_bAssociated = FALSE;
  m_AcceptRecord.Reset(FALSE);
  const V_UINT8 pdu[10] = {0x05, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  return SendInOrder(pdu, 10);
}

int VDicomNet::SendReleaseResponse() {
  m_bAssociated = FALSE;
  m_AcceptRecord.Reset(FALSE);
  const V_UINT8 pdu[10] = {0x06, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  return SendInOrder(pdu, 10);
}

int VDicomNet::SendAbort(V_UINT8 nSource, V_UINT8 nReason) {
  m_bAssociated = FALSE;
  m_AcceptRecord.Reset(FALSE);
  // An abort ends the association at once: what was still to be made is dropped.
  if (UpperState* u = m_pPrivate->pUpper) u->DropPending(m_SendFile);
  const V_UINT8 pdu[10] = {0x07, 0, 0, 0, 0, 4, 0, 0, nSource, nReason};
  return Send(pdu, 10);
}


// ---------------------------------------------------------------- C functions

VKDICOM_API int V_DicomSendAssociateRequest(VDicomNet* p, VDicomAssociate* a) {
  return p ? p->SendAssociateRequest(a) : DICOM_ERROR_PARAMETER;
}
VKDICOM_API int V_DicomSendAssociateAccept(VDicomNet* p, VDicomAssociate* a) {
  return p ? p->SendAssociateAccept(a) : DICOM_ERROR_PARAMETER;
}
VKDICOM_API int V_DicomSendAssociateReject(VDicomNet* p, V_UINT8 nResult, V_UINT8 nSource, V_UINT8 nReason) {
  return p ? p->SendAssociateReject(nResult, nSource, nReason) : DICOM_ERROR_PARAMETER;
}
VKDICOM_API int V_DicomSendReleaseRequest(VDicomNet* p) { return p ? p->SendReleaseRequest() : DICOM_ERROR_PARAMETER; }
VKDICOM_API int V_DicomSendReleaseResponse(VDicomNet* p) {
  return p ? p->SendReleaseResponse() : DICOM_ERROR_PARAMETER;
}
VKDICOM_API int V_DicomSendAbort(VDicomNet* p, V_UINT8 nSource, V_UINT8 nReason) {
  return p ? p->SendAbort(nSource, nReason) : DICOM_ERROR_PARAMETER;
}
VKDICOM_API int V_DicomSendData(VDicomNet* p, V_UINT8 nID, VDicomDS* pCS, VDicomDS* pDS) {
  return p ? p->SendData(nID, pCS, pDS) : DICOM_ERROR_PARAMETER;
}
