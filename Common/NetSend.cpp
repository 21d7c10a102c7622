// The P-DATA-TF senders: a message is encoded whole at the call, then leaves in fragments no
// larger than the peer takes; large sets are made into PDUs as the socket drains.
#define VK_SOURCE VK_SOURCE_NAME(NetSend)
#include "NetUpper.hpp"

#include "NetLoop.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomNet.hpp>

#include <algorithm>
#include <cstring>
#include <new>

using vkd::net::Channel;
using vkd::net::SendEntry;
using vkd::net::UpperState;
using namespace vkd::net::upper;
// ---------------------------------------------------------------- P-DATA-TF senders

// The largest fragment the peer takes: the peer's own announced limit (the accept record
// when this end requested, the request record when it accepted), lowered to this end's
// announced limit when that is non-zero, and never above a 1 MiB PDU.
V_UINT32 VDicomNet::FragmentLimit(int* pnError) {
  *pnError = DICOM_SUCCESS;
  UpperState* u = StateOf(m_pPrivate);
  const bool bRequestor = u && u->bRequestor;
  const VDicomAssociate& peer = bRequestor ? m_AcceptRecord : m_RequestRecord;
  const VDicomAssociate& ours = bRequestor ? m_RequestRecord : m_AcceptRecord;
  const V_UINT32 nPeer = peer.IsMaxLength() ? peer.GetMaxLength() : 0;
  const V_UINT32 nOurs = ours.IsMaxLength() ? ours.GetMaxLength() : 0;
  V_UINT32 m = nPeer;
  if (m && nOurs && nOurs < m) m = nOurs;
  if (m == 0 || m > vkd::net::kLargestSentPdu) m = vkd::net::kLargestSentPdu;
  if (m <= 6) {
    *pnError = DICOM_ERROR_PDU_LENGTH;
    return 0;
  }
  return m - 6;
}

int VDicomNet::QueuePdus(V_UINT8 nID, const V_UINT8* pCommand, V_UINT32 nCommand, VDicomFile* pData,
                         V_UINT32 nData) {
  if (!vkd::net::IsStarted()) return DICOM_ERROR_NET_NOTINITIALISED;
  Channel* c = m_pChannel;
  if (!c || !c->IsOpen() || c->kind != Channel::Kind::Connection) return DICOM_ERROR_NET_NOTCONN;
  int nError = 0;
  const V_UINT32 nFragment = FragmentLimit(&nError);
  if (nError) return nError;
  SendEntry* pHead = nullptr;
  SendEntry* pTail = nullptr;
  uint64_t nTotal = 0;
  auto freeAll = [&]() {
    while (pHead) {
      SendEntry* p = pHead->pNext;
      VK_FREE(pHead);
      pHead = p;
    }
  };
  for (int nSet = 0; nSet < 2; ++nSet) {
    const bool bCommand = nSet == 0;
    const V_UINT32 nLength = bCommand ? nCommand : nData;
    for (V_UINT32 nAt = 0; nAt < nLength;) {
      const V_UINT32 k = nLength - nAt < nFragment ? nLength - nAt : nFragment;
      const bool bLast = nAt + k == nLength;
      SendEntry* e = static_cast<SendEntry*>(VK_ALLOC(sizeof(SendEntry) + size_t(k) + 12));
      if (!e) {
        freeAll();
        return DICOM_ERROR_MEMORY;
      }
      e->pNext = nullptr;
      e->nSent = 0;
      e->nTotal = k + 12;
      e->nLastCall = 0;
      V_UINT8* b = e->Bytes();
      b[0] = 0x04;
      b[1] = 0;
      PutBe32(b + 2, k + 6);
      PutBe32(b + 6, k + 2);
      b[10] = nID;
      b[11] = V_UINT8((bCommand ? 0x01 : 0x00) | (bLast ? 0x02 : 0x00));
      bool bOk = true;
      if (bCommand)
        std::memcpy(b + 12, pCommand + nAt, k);
      else
        bOk = pData->ReadAbsolute(nAt, b + 12, k) != FALSE;
      if (pTail)
        pTail->pNext = e;
      else
        pHead = e;
      pTail = e;
      if (!bOk) {
        freeAll();
        return DICOM_ERROR_READ;
      }
      nTotal += k + 12;
      nAt += k;
    }
  }
  if (!pHead) return DICOM_SUCCESS;
  if (c->pTail)
    c->pTail->pNext = pHead;
  else
    c->pHead = pHead;
  c->pTail = pTail;
  c->nQueued += nTotal;
  c->pLoop->Post(c, vkd::net::kEvWrite);
  if (m_pPrivate->bOptimizedSend) vkd::net::PumpPending();
  return DICOM_SUCCESS;
}

int VDicomNet::SendMessage(V_UINT8 nID, VDicomDS* pCS, VDicomDS* pDS) {
  if (!pCS && !pDS) return DICOM_ERROR_PARAMETER;
  if (!m_AcceptRecord.FindPresentation(nID) || m_AcceptRecord.GetResult(nID) != 0) return DICOM_ERROR_PARAMETER;
  const char* pszTS = ContextSyntax(m_AcceptRecord, nID);
  if (pDS && !pszTS) return DICOM_ERROR_PARAMETER;
  UpperState* u = StateOf(m_pPrivate);
  if (!u) return DICOM_ERROR_MEMORY;
  try {
    // The whole message is encoded before a PDU is queued: a data set that cannot be
    // written leaves nothing announcing it on the wire.
    VDicomFile command;
    if (!command.Open(nullptr, DICOM_FILE_MEMORY | DICOM_FILE_READ | DICOM_FILE_WRITE | DICOM_FILE_OWNED))
      return DICOM_ERROR_MEMORY;
    V_UINT16 r = DICOM_SUCCESS;
    if (pCS && (r = pCS->SaveEffective(&command, kImplicitLE | kSendExtra, 0)) != DICOM_SUCCESS) return r;
    const V_UINT32 nCommand = pCS ? command.nSize : 0;
    // Behind sets still being made, the new one is written after them in the send file.
    const bool bBusy = !u->pending.empty();
    const V_UINT64 nStart = bBusy ? u->nSendFileEnd : 0;
    auto rollBack = [&]() {
      if (bBusy) {
        if (m_SendFile.SeekTo(nStart)) m_SendFile.Write(nullptr, 0);
      } else {
        Truncate(m_SendFile);
      }
    };
    V_UINT32 nData = 0;
    if (pDS) {
      if (!OpenSendFile() || (!bBusy && !Truncate(m_SendFile)) || !m_SendFile.SeekTo(nStart)) return DICOM_ERROR_OPEN;
      r = pDS->SaveEffective(&m_SendFile, V_UINT16(GetTS(FALSE, pszTS) | kSendExtra), 0);
      if (r != DICOM_SUCCESS) {
        rollBack();
        return r;
      }
      nData = V_UINT32(m_SendFile.nSize - nStart);
    }
    if (!bBusy && nData <= vkd::net::kStreamThreshold) {
      const int nResult = QueuePdus(nID, static_cast<const V_UINT8*>(command.pBuffer), nCommand,
                                    pDS ? &m_SendFile : nullptr, nData);
      if (pDS) Truncate(m_SendFile);
      return nResult;
    }
    // A large set, or one behind a set still being made: its PDUs are made as the socket
    // drains, from the send file.
    int nError = DICOM_SUCCESS;
    const V_UINT32 nFragment = FragmentLimit(&nError);
    if (!nError && (!m_pChannel || !m_pChannel->IsOpen())) nError = DICOM_ERROR_NET_NOTCONN;
    if (!nError && !vkd::net::IsStarted()) nError = DICOM_ERROR_NET_NOTINITIALISED;
    if (nError) {
      rollBack();
      return nError;
    }
    auto pduBytes = [nFragment](V_UINT64 n) { return n + 12 * ((n + nFragment - 1) / nFragment); };
    size_t nAdded = 0;
    if (nCommand) {
      if (!bBusy) {
        nError = QueuePdus(nID, static_cast<const V_UINT8*>(command.pBuffer), nCommand, nullptr, 0);
      } else {
        if (!OpenSendFile()) nError = DICOM_ERROR_OPEN;
        const V_UINT64 nAt = m_SendFile.nSize;
        if (!nError && !m_SendFile.WriteAbsolute(nAt, command.pBuffer, nCommand)) nError = DICOM_ERROR_WRITE;
        if (!nError) {
          u->pending.push_back({nAt, nCommand, 0, nFragment, nID, true, false});
          u->nPendingBytes += pduBytes(nCommand);
          ++nAdded;
        }
      }
    }
    if (!nError && nData) {
      u->pending.push_back({nStart, nData, 0, nFragment, nID, false, false});
      u->nPendingBytes += pduBytes(nData);
      ++nAdded;
    }
    if (nError) {
      rollBack();
      return nError;
    }
    u->nSendFileEnd = m_SendFile.nSize;
    Refill();
    if (m_pPrivate->bOptimizedSend) vkd::net::PumpPending();
    return DICOM_SUCCESS;
  } catch (const std::bad_alloc&) {
    return DICOM_ERROR_MEMORY;
  }
}

V_UINT64 VDicomNet::PendingSend() const { return m_pPrivate->pUpper ? m_pPrivate->pUpper->nPendingBytes : 0; }

void VDicomNet::Refill() {
  UpperState* u = m_pPrivate->pUpper;
  if (!u || u->pending.empty()) return;
  Channel* c = m_pChannel;
  auto dropAll = [&]() {
    u->pending.clear();
    u->nPendingBytes = 0;
    u->nSendFileEnd = 0;
    Truncate(m_SendFile);
  };
  if (!c || !c->IsOpen()) {
    dropAll();
    return;
  }
  bool bQueued = false;
  while (!u->pending.empty()) {
    UpperState::PendingSet& p = u->pending.front();
    // About two PDUs ahead of the socket.
    if (c->nQueued >= 2 * (V_UINT64(p.nFragment) + 12)) break;
    const V_UINT32 k = V_UINT32(std::min<V_UINT64>(p.nFragment, p.nLength - p.nDone));
    const bool bLast = p.nDone + k == p.nLength;
    const V_UINT32 nHeader = p.bRaw ? 0 : 12;
    SendEntry* e = static_cast<SendEntry*>(VK_ALLOC(sizeof(SendEntry) + size_t(k) + nHeader));
    if (!e || !m_SendFile.ReadAbsolute(p.nOffset + p.nDone, e->Bytes() + nHeader, k)) {
      // What is left of this set can no longer be sent, and nothing behind it makes sense.
      const int nCode = e ? DICOM_ERROR_READ : DICOM_ERROR_MEMORY;
      VK_FREE(e);
      dropAll();
      RaiseSend(nCode, 0x04, 0, nullptr);
      return;
    }
    e->pNext = nullptr;
    e->nSent = 0;
    e->nTotal = k + nHeader;
    e->nLastCall = 0;
    if (!p.bRaw) {
      V_UINT8* b = e->Bytes();
      b[0] = 0x04;
      b[1] = 0;
      PutBe32(b + 2, k + 6);
      PutBe32(b + 6, k + 2);
      b[10] = p.nID;
      b[11] = V_UINT8((p.bCommand ? 0x01 : 0x00) | (bLast ? 0x02 : 0x00));
    }
    if (c->pTail)
      c->pTail->pNext = e;
    else
      c->pHead = e;
    c->pTail = e;
    c->nQueued += e->nTotal;
    u->nPendingBytes -= e->nTotal;
    p.nDone += k;
    bQueued = true;
    if (bLast) u->pending.pop_front();
  }
  if (u->pending.empty()) {
    u->nSendFileEnd = 0;
    Truncate(m_SendFile);
  }
  if (bQueued) c->pLoop->Post(c, vkd::net::kEvWrite);
}

int VDicomNet::SendData(BOOL bCommand, V_UINT8 nID, VDicomDS* pDS) {
  if (!pDS) return DICOM_ERROR_PARAMETER;
  return bCommand ? SendMessage(nID, pDS, nullptr) : SendMessage(nID, nullptr, pDS);
}

int VDicomNet::SendData(V_UINT8 nID, VDicomDS* pCS, VDicomDS* pDS) {
  if (!pCS) return DICOM_ERROR_PARAMETER;
  if (!vkd::net::PutShort(pCS, 0x00000800, pDS ? 0x0000 : 0x0101)) return DICOM_ERROR_MEMORY;
  return SendMessage(nID, pCS, pDS);
}
