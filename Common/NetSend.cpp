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

namespace {

// A PDU of k bytes of one set, its header filled in; the value bytes are the caller's.
SendEntry* NewPdu(V_UINT8 nID, bool bCommand, bool bLast, V_UINT32 k, V_UINT32 nHeader) {
  SendEntry* e = static_cast<SendEntry*>(VK_ALLOC(sizeof(SendEntry) + size_t(k) + nHeader));
  if (!e) return nullptr;
  e->pNext = nullptr;
  e->nSent = 0;
  e->nTotal = k + nHeader;
  e->nLastCall = 0;
  if (nHeader) {
    V_UINT8* b = e->Bytes();
    b[0] = 0x04;
    b[1] = 0;
    PutBe32(b + 2, k + 6);
    PutBe32(b + 6, k + 2);
    b[10] = nID;
    b[11] = V_UINT8((bCommand ? 0x01 : 0x00) | (bLast ? 0x02 : 0x00));
  }
  return e;
}

// Memory and spill for a message: small messages stay in memory whole.
constexpr size_t kRecipeMemory = vkd::net::kStreamThreshold;

}  // namespace

bool VDicomNet::OpenSpill(void* pNet) { return static_cast<VDicomNet*>(pNet)->OpenSendFile() != FALSE; }

int VDicomNet::QueuePdus(V_UINT8 nID, const V_UINT8* pCommand, V_UINT32 nCommand, const V_UINT8* pData,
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
  for (int nSet = 0; nSet < 2; ++nSet) {
    const bool bCommand = nSet == 0;
    const V_UINT32 nLength = bCommand ? nCommand : nData;
    const V_UINT8* pBytes = bCommand ? pCommand : pData;
    for (V_UINT32 nAt = 0; nAt < nLength;) {
      const V_UINT32 k = nLength - nAt < nFragment ? nLength - nAt : nFragment;
      SendEntry* e = NewPdu(nID, bCommand, nAt + k == nLength, k, 12);
      if (!e) {
        while (pHead) {
          SendEntry* p = pHead->pNext;
          VK_FREE(pHead);
          pHead = p;
        }
        return DICOM_ERROR_MEMORY;
      }
      std::memcpy(e->Bytes() + 12, pBytes + nAt, k);
      if (pTail)
        pTail->pNext = e;
      else
        pHead = e;
      pTail = e;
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
  return DICOM_SUCCESS;
}

// A PDU that must not overtake the PDUs of a set still being made.
int VDicomNet::SendInOrder(const V_UINT8* pBuffer, V_UINT32 nLength) {
  UpperState* u = m_pPrivate->pUpper;
  if (!u || u->pending.empty()) return Send(pBuffer, nLength);
  if (!m_pChannel || !m_pChannel->IsOpen()) return DICOM_ERROR_NET_NOTCONN;
  auto* pRecipe = VK_NEW(vkd::SendRecipe, nullptr, nullptr, nullptr, size_t(nLength));
  if (!pRecipe) return DICOM_ERROR_MEMORY;
  try {
    if (!pRecipe->Append(pBuffer, nLength)) throw std::bad_alloc();
    u->pending.push_back({pRecipe, nLength, 0, false, true});
  } catch (const std::bad_alloc&) {
    VK_DELETE(pRecipe);
    return DICOM_ERROR_MEMORY;
  }
  u->nPendingBytes += nLength;
  Refill();
  return DICOM_SUCCESS;
}

int VDicomNet::SendMessage(V_UINT8 nID, VDicomDS* pCS, VDicomDS* pDS) {
  if (!pCS && !pDS) return DICOM_ERROR_PARAMETER;
  if (!m_AcceptRecord.FindPresentation(nID) || m_AcceptRecord.GetResult(nID) != 0) return DICOM_ERROR_PARAMETER;
  const char* pszTS = ContextSyntax(m_AcceptRecord, nID);
  if (pDS && !pszTS) return DICOM_ERROR_PARAMETER;
  UpperState* u = StateOf(m_pPrivate);
  if (!u) return DICOM_ERROR_MEMORY;
  vkd::SendRecipe* sets[2] = {nullptr, nullptr};
  const V_UINT64 nSpillBefore = m_SendFile.hHandle != -1 ? m_SendFile.nSize : 0;
  // Frees the recipes not handed to the queue, and cuts off what they spilled; on failure
  // nothing of the message stays.
  auto discard = [&](int nError) {
    for (vkd::SendRecipe* r : sets)
      if (r) VK_DELETE(r);
    if (u->pending.empty())
      Truncate(m_SendFile);
    else if (m_SendFile.hHandle != -1 && m_SendFile.nSize > nSpillBefore && m_SendFile.SeekTo(nSpillBefore))
      m_SendFile.Write(nullptr, 0);
    return nError;
  };
  try {
    // The whole message is captured before a PDU is queued: a data set that cannot be
    // written leaves nothing announcing it on the wire, and the caller may change or
    // delete the data set as soon as this returns.
    VDicomDS* sources[2] = {pCS, pDS};
    const V_UINT16 flags[2] = {V_UINT16(kImplicitLE | kSendExtra), V_UINT16(GetTS(FALSE, pszTS) | kSendExtra)};
    for (int i = 0; i < 2; ++i) {
      if (!sources[i]) continue;
      sets[i] = VK_NEW(vkd::SendRecipe, &m_SendFile, &OpenSpill, this, kRecipeMemory);
      if (!sets[i]) return discard(DICOM_ERROR_MEMORY);
      const V_UINT16 r = sources[i]->SaveEffective(&m_SendFile, flags[i], 0, sets[i]);
      if (r != DICOM_SUCCESS) return discard(r);
      if (sets[i]->Size() > 0xFFFFFFFFu) return discard(DICOM_ERROR_WRITE);
    }
    const V_UINT64 nCommand = sets[0] ? sets[0]->Size() : 0, nData = sets[1] ? sets[1]->Size() : 0;
    const bool bSmall = u->pending.empty() && (!sets[0] || sets[0]->InMemory()) && (!sets[1] || sets[1]->InMemory());
    if (bSmall) {
      const int nResult = QueuePdus(nID, sets[0] ? sets[0]->Memory() : nullptr, V_UINT32(nCommand),
                                    sets[1] ? sets[1]->Memory() : nullptr, V_UINT32(nData));
      discard(0);
      if (nResult == DICOM_SUCCESS && m_pPrivate->bOptimizedSend) OptimizedPump();
      return nResult;
    }
    // A large set, or one behind a set still being made: its PDUs are made as the socket
    // drains.
    int nError = DICOM_SUCCESS;
    const V_UINT32 nFragment = FragmentLimit(&nError);
    if (!nError && (!m_pChannel || !m_pChannel->IsOpen())) nError = DICOM_ERROR_NET_NOTCONN;
    if (!nError && !vkd::net::IsStarted()) nError = DICOM_ERROR_NET_NOTINITIALISED;
    if (nError) return discard(nError);
    auto pduBytes = [nFragment](V_UINT64 n) { return n + 12 * ((n + nFragment - 1) / nFragment); };
    const size_t nBefore = u->pending.size();
    for (int i = 0; i < 2; ++i) {
      if (!sets[i] || !sets[i]->Size()) continue;
      try {
        u->pending.push_back({sets[i], nFragment, nID, i == 0, false});
      } catch (const std::bad_alloc&) {
        u->pending.resize(nBefore);
        return discard(DICOM_ERROR_MEMORY);
      }
    }
    for (size_t i = nBefore; i < u->pending.size(); ++i) u->nPendingBytes += pduBytes(u->pending[i].pRecipe->Size());
    // Owned by the queue from here on; sets without bytes are freed.
    for (vkd::SendRecipe*& r : sets)
      if (r && !r->Size()) VK_DELETE(r);
    Refill();
    if (m_pPrivate->bOptimizedSend) OptimizedPump();
    return DICOM_SUCCESS;
  } catch (const std::bad_alloc&) {
    return discard(DICOM_ERROR_MEMORY);
  }
}

// One nested pass, so that the queue drains during a long series of sends. The last thing
// a send call does: a handler run here may delete this object.
void VDicomNet::OptimizedPump() {
  if (m_pChannel) vkd::net::PumpPendingGuarded(m_pChannel->nId);
}

void VDicomNet::ConnectionGone() {
  UpperState* u = m_pPrivate->pUpper;
  if (!u) return;
  u->DropPending(m_SendFile);
  // Inside one of this object's dispatches the receive state is still in use; the
  // dispatch resets it when it sees the connection gone.
  if (!u->pAlive) ResetReception();
}

V_UINT64 VDicomNet::PendingSend() const { return m_pPrivate->pUpper ? m_pPrivate->pUpper->nPendingBytes : 0; }

void VDicomNet::Refill() {
  UpperState* u = m_pPrivate->pUpper;
  if (!u || u->pending.empty()) return;
  Channel* c = m_pChannel;
  if (!c || !c->IsOpen()) {
    u->DropPending(m_SendFile);
    return;
  }
  bool bQueued = false;
  while (!u->pending.empty()) {
    UpperState::PendingSet& p = u->pending.front();
    // About two PDUs ahead of the socket.
    if (c->nQueued >= 2 * (V_UINT64(p.nFragment) + 12)) break;
    const V_UINT32 k = V_UINT32(std::min<V_UINT64>(p.nFragment, p.pRecipe->Remaining()));
    const bool bLast = k == p.pRecipe->Remaining();
    const V_UINT32 nHeader = p.bRaw ? 0 : 12;
    SendEntry* e = NewPdu(p.nID, p.bCommand, bLast, k, nHeader);
    if (!e || !p.pRecipe->Read(e->Bytes() + nHeader, k)) {
      // What is left of this set can no longer be sent, and nothing behind it makes sense.
      const int nCode = e ? DICOM_ERROR_READ : DICOM_ERROR_MEMORY;
      VK_FREE(e);
      u->DropPending(m_SendFile);
      if (bQueued) c->pLoop->Post(c, vkd::net::kEvWrite);
      RaiseSend(nCode, 0x04, 0, nullptr);
      return;
    }
    if (c->pTail)
      c->pTail->pNext = e;
    else
      c->pHead = e;
    c->pTail = e;
    c->nQueued += e->nTotal;
    u->nPendingBytes -= e->nTotal;
    bQueued = true;
    if (bLast) u->PopPending();
  }
  if (u->pending.empty()) Truncate(m_SendFile);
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
