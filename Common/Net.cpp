// VDicomNet: object life, Initialize, connections, queries, the send queue, the default
// event members and the C functions of the network class.
#define VK_SOURCE VK_SOURCE_NAME(Net)
#include "NetLoop.hpp"
#include "NetSocket.hpp"
#include "Utils.hpp"

#include <VKDicom/VDicomNet.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

using vkd::net::Channel;
using vkd::net::Loop;
using vkd::net::NetPrivate;
using vkd::net::SendEntry;

static_assert(sizeof(DICOMNETCALLBACK) == 44 * sizeof(void*), "44 pointer-sized fields");

namespace {

constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

bool IsEmpty(const char* psz) { return !psz || !psz[0]; }

// Dotted text into the caller's buffer: at most nLength - 1 units and a terminator.
void WriteAddress(in_addr a, V_WCHAR* pszAddress, V_UINT32 nLength) {
  if (!pszAddress || nLength == 0) return;
  char sz[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &a, sz, sizeof sz)) sz[0] = '\0';
  V_UINT32 i = 0;
  for (; sz[i] && i + 1 < nLength; ++i) pszAddress[i] = V_WCHAR(static_cast<unsigned char>(sz[i]));
  pszAddress[i] = 0;
}

// A wide address argument as 8-bit text.
int Address(const V_WCHAR* psz, vkd::U2A_Class& a) { return (psz && a.NoMemory()) ? DICOM_ERROR_MEMORY : 0; }

Loop* CurrentLoop(int* pnError) {
  errno = 0;
  Loop* p = Loop::Current();
  if (!p) *pnError = errno ? vkd::net::SocketCode(errno) : DICOM_ERROR_MEMORY;
  return p;
}

}  // namespace

// ---------------------------------------------------------------- life

VDicomNet::VDicomNet(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode) : VDicomNet(pszTempFolder, nSecureMode, 0) {
  Initialize(pszTempFolder, nSecureMode, nullptr);
}

VDicomNet::VDicomNet(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode, int nReserved)
    : m_bConnected(FALSE),
      m_bAssociated(FALSE),
      m_pPrivate(nullptr),
      m_RequestRecord(TRUE),
      m_AcceptRecord(FALSE),
      m_CommandSet(pszTempFolder),
      m_ReceivedCommandSet(pszTempFolder),
      m_ReceivedDataSet(pszTempFolder),
      m_Callback{},
      m_nSecureMode(DICOM_SECURE_NONE),
      m_pChannel(nullptr) {
  (void)nSecureMode;
  (void)nReserved;
  m_pPrivate = VK_NEW(NetPrivate);
  if (!m_pPrivate) throw std::bad_alloc();
  m_pPrivate->sendInfo.uStructSize = sizeof(DICOMNETDEBUGINFOONSEND);
  m_pPrivate->callbackExt.uStructSize = sizeof(DICOMNETCALLBACKEXT);
}

VDicomNet::~VDicomNet() {
  Detach();
  if (m_pPrivate) {
    VK_FREE(m_pPrivate->pszTempFolder);
    VK_DELETE(m_pPrivate);
  }
}

void VDicomNet::Detach() {
  if (m_pChannel) m_pChannel->pLoop->CloseChannel(m_pChannel, true);
  m_pChannel = nullptr;
  ConnectionGone();
  m_bConnected = FALSE;
  m_bAssociated = FALSE;
}

int VDicomNet::Initialize(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode, pSSL_CTX_CREATE pParameters) {
  if (pParameters) {
    if (pParameters->uStructSize != sizeof(SSL_CTX_CREATE) || (pParameters->uFlags & ~0x1Fu))
      return DICOM_ERROR_PARAMETER;
    m_pPrivate->sslParameters = *pParameters;
    m_pPrivate->bSslParameters = true;
  }
  V_WCHAR* pszCopy = nullptr;
  if (pszTempFolder && pszTempFolder[0]) {
    pszCopy = VK_WDUP(pszTempFolder);
    if (!pszCopy) return DICOM_ERROR_MEMORY;
  }
  VK_FREE(m_pPrivate->pszTempFolder);
  m_pPrivate->pszTempFolder = pszCopy;
  m_Callback = DICOMNETCALLBACK{};
  if (nSecureMode == DICOM_SECURE_TLS || nSecureMode == DICOM_SECURE_ISCL) {
    // Kept, never run as plain TCP: every connection call refuses until supported.
    m_nSecureMode = nSecureMode;
    return DICOM_ERROR_NET_SECURE_LIBRARY;
  }
  m_nSecureMode = DICOM_SECURE_NONE;
  return DICOM_SUCCESS;
}

BOOL VDicomNet::OpenSendFile() {
  if (m_SendFile.hHandle != -1) return TRUE;
  return m_SendFile.Open(m_pPrivate->pszTempFolder, DICOM_FILE_TEMPORARY | DICOM_FILE_CREATE | DICOM_FILE_READ |
                                                        DICOM_FILE_WRITE | DICOM_FILE_DELETE_ON_CLOSE | DICOM_FILE_OWNED);
}

BOOL VDicomNet::OpenDataReceiveFile() {
  if (m_DataReceiveFile.hHandle != -1) return TRUE;
  return m_DataReceiveFile.Open(m_pPrivate->pszTempFolder, DICOM_FILE_TEMPORARY | DICOM_FILE_CREATE |
                                                               DICOM_FILE_READ | DICOM_FILE_WRITE |
                                                               DICOM_FILE_DELETE_ON_CLOSE | DICOM_FILE_OWNED);
}

void VDicomNet::SetCallback(const DICOMNETCALLBACK* pCallback) {
  if (pCallback) m_Callback = *pCallback;
}

void VDicomNet::SetCallbackExt(const DICOMNETCALLBACKEXT* p) {
  if (!p) return;
  // Only fields that lie wholly inside the size the caller declares.
  const size_t n = p->uStructSize;
  DICOMNETCALLBACKEXT& ext = m_pPrivate->callbackExt;
  if (n >= offsetof(DICOMNETCALLBACKEXT, pfnPrivateKeyPassword) + sizeof ext.pfnPrivateKeyPassword)
    ext.pfnPrivateKeyPassword = p->pfnPrivateKeyPassword;
  if (n >= offsetof(DICOMNETCALLBACKEXT, pUserData) + sizeof ext.pUserData) ext.pUserData = p->pUserData;
}

V_UINT32 VDicomNet::SetDebugMode(V_UINT32 nMode) {
  const V_UINT32 nPrevious = m_pPrivate->nDebugMode;
  m_pPrivate->nDebugMode = nMode;
  m_pPrivate->nDebugWord1 = nMode | 1u;
  m_pPrivate->nDebugWord2 = nMode | 2u;
  m_pPrivate->bDebugSet = true;
  return nPrevious;
}

void VDicomNet::EnableOptimizedSend(BOOL bEnable) { m_pPrivate->bOptimizedSend = bEnable == 1 ? TRUE : FALSE; }

// ---------------------------------------------------------------- library

int VDicomNet::StartUp() {
  vkd::net::SetStarted(true);
  return DICOM_SUCCESS;
}

void VDicomNet::ShutDown() { vkd::net::SetStarted(false); }

// ---------------------------------------------------------------- connections

int VDicomNet::SecureModeError() const {
  return m_nSecureMode == DICOM_SECURE_NONE ? DICOM_SUCCESS : DICOM_ERROR_NET_SECURE_LIBRARY;
}

int VDicomNet::Connect(const V_WCHAR* pszHostAddress, V_UINT16 nHostPort, const V_WCHAR* pszPeerAddress,
                       V_UINT16 nPeerPort) {
  if (!vkd::net::IsStarted()) return DICOM_ERROR_NET_NOTINITIALISED;
  if (m_pChannel) return DICOM_ERROR_NET_ISCONN;
  if (int r = SecureModeError()) return r;
  m_bConnected = FALSE;
  vkd::U2A_Class host(pszHostAddress), peer(pszPeerAddress);
  if (Address(pszHostAddress, host) || Address(pszPeerAddress, peer)) return DICOM_ERROR_MEMORY;

  in_addr peerAddr{}, localAddr{};
  if (IsEmpty(peer.Get())) {
    peerAddr = vkd::net::LocalHostAddress();
  } else if (int r = vkd::net::ResolveIPv4(peer.Get(), &peerAddr)) {
    return r;
  }
  if (IsEmpty(host.Get())) {
    localAddr = vkd::net::RouteSourceAddress(peerAddr);
  } else if (int r = vkd::net::ResolveIPv4(host.Get(), &localAddr)) {
    return r;
  }
  int nError = 0;
  Loop* pLoop = CurrentLoop(&nError);
  if (!pLoop) return nError;

  const int fd = vkd::net::OpenStreamSocket();
  if (fd < 0) return -fd;
  if (int r = vkd::net::SetConnectionOptions(fd)) {
    close(fd);
    return r;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = localAddr;
  local.sin_port = htons(nHostPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int r = vkd::net::SocketCode(errno);
    close(fd);
    return r;
  }
  vkd::net::SocketTransport* pTransport = VK_NEW(vkd::net::SocketTransport, fd);
  if (!pTransport) {
    close(fd);
    return DICOM_ERROR_MEMORY;
  }
  Channel* c = pLoop->AddChannel(Channel::Kind::Connection, pTransport, this, kConnectionEvents, &nError);
  if (!c) return nError;
  c->bConnecting = true;
  m_pChannel = c;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = peerAddr;
  to.sin_port = htons(nPeerPort);
  int nConnect = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  switch (nConnect) {
    case EINPROGRESS:
    case EINTR:  // the connection goes on in the background
      return DICOM_SUCCESS;
    case 0:
      // Completed at once: OnConnect still comes first, from the loop.
      c->bConnectPosted = true;
      pLoop->Post(c, vkd::net::kEvConnect, 0);
      return DICOM_SUCCESS;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ETIMEDOUT:
      // Reaching the peer failed: reported like an asynchronous failure.
      c->bConnectPosted = true;
      pLoop->Post(c, vkd::net::kEvConnect, vkd::net::SocketCode(nConnect));
      return DICOM_SUCCESS;
    default:
      pLoop->CloseChannel(c, false);
      return vkd::net::SocketCode(nConnect);
  }
}

int VDicomNet::Listen(const V_WCHAR* pszHostAddress, V_UINT16 nHostPort, int nPeers) {
  if (!vkd::net::IsStarted()) return DICOM_ERROR_NET_NOTINITIALISED;
  if (m_pChannel) return DICOM_ERROR_NET_ISCONN;
  if (int r = SecureModeError()) return r;
  m_bConnected = FALSE;
  vkd::U2A_Class host(pszHostAddress);
  if (Address(pszHostAddress, host)) return DICOM_ERROR_MEMORY;
  in_addr localAddr{};
  if (IsEmpty(host.Get())) {
    localAddr = vkd::net::LocalHostAddress();
  } else if (int r = vkd::net::ResolveIPv4(host.Get(), &localAddr)) {
    return r;
  }
  int nError = 0;
  Loop* pLoop = CurrentLoop(&nError);
  if (!pLoop) return nError;

  const int fd = vkd::net::OpenStreamSocket();
  if (fd < 0) return -fd;
  // Linux refuses to bind a port that still has connections in TIME_WAIT otherwise.
  int nOn = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) != 0) {
    close(fd);
    return DICOM_ERROR_NET_SOCKET_OPTION;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = localAddr;
  local.sin_port = htons(nHostPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(fd, nPeers) != 0) {
    const int r = vkd::net::SocketCode(errno);
    close(fd);
    return r;
  }
  vkd::net::SocketTransport* pTransport = VK_NEW(vkd::net::SocketTransport, fd);
  if (!pTransport) {
    close(fd);
    return DICOM_ERROR_MEMORY;
  }
  Channel* c = pLoop->AddChannel(Channel::Kind::Listener, pTransport, this, EPOLLIN | EPOLLONESHOT, &nError);
  if (!c) return nError;
  m_pChannel = c;
  m_bConnected = TRUE;
  return DICOM_SUCCESS;
}

int VDicomNet::Accept(VDicomNet* pClient) {
  if (!vkd::net::IsStarted()) return DICOM_ERROR_NET_NOTINITIALISED;
  if (!pClient) return DICOM_ERROR_PARAMETER;
  Channel* s = m_pChannel;
  if (!s || s->kind != Channel::Kind::Listener || !s->IsOpen() || pClient->m_pChannel) return DICOM_ERROR_NET_NOTCONN;
  if (SecureModeError() || pClient->SecureModeError()) return DICOM_ERROR_NET_SECURE_LIBRARY;
  Loop* pLoop = s->pLoop;

  const int fd = accept4(s->Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // Out of descriptors the pending connection stays: re-arming at once would spin.
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
      pLoop->BackoffAccept(s);
    else
      pLoop->RearmAccept(s);
    return vkd::net::SocketCode(e == EAGAIN ? EWOULDBLOCK : e);
  }
  pLoop->RearmAccept(s);
  if (int r = vkd::net::SetConnectionOptions(fd)) {
    close(fd);
    return r;
  }
  vkd::net::SocketTransport* pTransport = VK_NEW(vkd::net::SocketTransport, fd);
  if (!pTransport) {
    close(fd);
    return DICOM_ERROR_MEMORY;
  }
  int nError = 0;
  Channel* c = pLoop->AddChannel(Channel::Kind::Connection, pTransport, pClient, kConnectionEvents, &nError);
  if (!c) return nError;
  c->nServerId = s->nId;
  pClient->m_pChannel = c;
  pClient->m_bConnected = TRUE;
  pClient->m_bAssociated = FALSE;
  // Bytes that came before the connection was watched are read now.
  pLoop->Post(c, vkd::net::kEvRead);
  return DICOM_SUCCESS;
}

void VDicomNet::Close() { Detach(); }

int VDicomNet::CloseForced(BOOL bForced) {
  // Plain mode has no line to take down gracefully: both forms close at once.
  (void)bForced;
  Detach();
  return DICOM_SUCCESS;
}

// ---------------------------------------------------------------- sending

int VDicomNet::Send(const V_UINT8* pBuffer, V_UINT32 nLength) {
  if (!vkd::net::IsStarted()) return DICOM_ERROR_NET_NOTINITIALISED;
  if (!pBuffer || nLength == 0) return DICOM_ERROR_PARAMETER;
  Channel* c = m_pChannel;
  if (!c || !c->IsOpen() || c->kind != Channel::Kind::Connection) return DICOM_ERROR_NET_NOTCONN;
  SendEntry* e = static_cast<SendEntry*>(VK_ALLOC(sizeof(SendEntry) + size_t(nLength)));
  if (!e) return DICOM_ERROR_MEMORY;
  e->pNext = nullptr;
  e->nSent = 0;
  e->nTotal = nLength;
  e->nLastCall = 0;
  std::memcpy(e->Bytes(), pBuffer, nLength);
  if (c->pTail)
    c->pTail->pNext = e;
  else
    c->pHead = e;
  c->pTail = e;
  c->nQueued += nLength;
  // Nothing is written here: the bytes leave from the FD_WRITE dispatch.
  c->pLoop->Post(c, vkd::net::kEvWrite);
  return DICOM_SUCCESS;
}

void VDicomNet::RaiseSend(int nError, V_UINT8 nType, V_UINT32 nBytes, V_UINT8* pBuffer) {
  // The next PDUs of a large set are made as the earlier ones leave.
  if (nError == DICOM_SUCCESS) Refill();
  if (m_pPrivate->bDebugSet) {
    DICOMNETDEBUGINFOONSEND& info = m_pPrivate->sendInfo;
    info.uStructSize = sizeof(DICOMNETDEBUGINFOONSEND);
    info.nError = nError;
    info.nPduType = pBuffer ? nType : 0;
    info.uBytes = nBytes;
    info.pBuffer = pBuffer;
    OnSendExt(&info);
  } else {
    OnSend(nError, nType, nBytes);
  }
}

// ---------------------------------------------------------------- queries

VDicomNet* VDicomNet::GetClient(V_UINT32 nIndex) {
  if (!m_pChannel || m_pChannel->kind != Channel::Kind::Listener) return nullptr;
  try {
    std::vector<Channel*> clients;
    m_pChannel->pLoop->ClientsOf(m_pChannel->nId, clients);
    return nIndex < clients.size() ? clients[nIndex]->pOwner : nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

V_UINT32 VDicomNet::GetClientCount() {
  if (!m_pChannel || m_pChannel->kind != Channel::Kind::Listener) return 0;
  try {
    std::vector<Channel*> clients;
    m_pChannel->pLoop->ClientsOf(m_pChannel->nId, clients);
    return V_UINT32(clients.size());
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

VDicomNet* VDicomNet::GetServer() {
  if (!m_pChannel || !m_pChannel->nServerId) return nullptr;
  Channel* s = m_pChannel->pLoop->Find(m_pChannel->nServerId);
  return s ? s->pOwner : nullptr;
}

V_UINT32 VDicomNet::GetQueueSend() {
  if (!m_pChannel) return 0;
  const uint64_t n = m_pChannel->nQueued + PendingSend();
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : V_UINT32(n);
}

BOOL VDicomNet::IsActivated() { return m_pChannel && m_pChannel->IsOpen() ? TRUE : FALSE; }
BOOL VDicomNet::IsConnected() { return IsActivated() && m_bConnected ? TRUE : FALSE; }
BOOL VDicomNet::IsAssociated() { return IsConnected() && m_bAssociated ? TRUE : FALSE; }
VDicomAssociate* VDicomNet::GetAssociate() { return IsAssociated() ? &m_AcceptRecord : nullptr; }

int VDicomNet::GetPeerInfo(V_WCHAR* pszAddress, V_UINT32 nLength, V_UINT16* pnPort) {
  if (!vkd::net::IsStarted()) return DICOM_ERROR_NET_NOTINITIALISED;
  if (!IsActivated()) return DICOM_ERROR_NET_NOTCONN;
  sockaddr_in a{};
  if (int e = m_pChannel->pTransport->PeerName(&a)) return vkd::net::SocketCode(e);
  WriteAddress(a.sin_addr, pszAddress, nLength);
  if (pnPort) *pnPort = ntohs(a.sin_port);
  return DICOM_SUCCESS;
}

int VDicomNet::GetHostInfo(V_WCHAR* pszAddress, V_UINT32 nLength, V_UINT16* pnPort) {
  if (!vkd::net::IsStarted()) return DICOM_ERROR_NET_NOTINITIALISED;
  if (!IsActivated()) {
    WriteAddress(vkd::net::LocalHostAddress(), pszAddress, nLength);
    return DICOM_SUCCESS;
  }
  sockaddr_in a{};
  if (int e = m_pChannel->pTransport->LocalName(&a)) return vkd::net::SocketCode(e);
  WriteAddress(a.sin_addr, pszAddress, nLength);
  if (pnPort) *pnPort = ntohs(a.sin_port);
  return DICOM_SUCCESS;
}

// ---------------------------------------------------------------- default event members

#define VK_CALL(field, ...) \
  if (m_Callback.field) m_Callback.field(this, __VA_ARGS__ __VA_OPT__(, ) m_Callback.pUserData)

void VDicomNet::OnSecureLinkReady(int nError) {
  if (m_Callback.pfnSecureLinkReady) {
    m_Callback.pfnSecureLinkReady(this, nError, m_Callback.pUserData);
    return;
  }
  if (nError != 0) {
    CloseForced(TRUE);
    m_bConnected = FALSE;
    m_pPrivate->bSecureConnected = FALSE;
  }
}

int VDicomNet::SetVerifyTLS(int nMode, void* pCallback) {
  (void)nMode;
  (void)pCallback;
  return TlsOnly();
}

int VDicomNet::GetChallengeISCL(V_UINT64* pnChallenge, V_UINT64 nKey) {
  if (!m_Callback.pfnGetChallengeISCL) return 1;
  return m_Callback.pfnGetChallengeISCL(this, pnChallenge, nKey, m_Callback.pUserData);
}

int VDicomNet::InternalAuthenticateISCL(V_UINT64 nChallenge, V_UINT64* pnAnswer, V_UINT64 nKey) {
  if (!m_Callback.pfnInternalAuthenticateISCL) return 1;
  return m_Callback.pfnInternalAuthenticateISCL(this, nChallenge, pnAnswer, nKey, m_Callback.pUserData);
}

int VDicomNet::ExternalAuthenticateISCL(V_UINT64 nChallenge, V_UINT64 nAnswer, V_UINT64 nKey) {
  if (!m_Callback.pfnExternalAuthenticateISCL) return 1;
  return m_Callback.pfnExternalAuthenticateISCL(this, nChallenge, nAnswer, nKey, m_Callback.pUserData);
}

void VDicomNet::OnNonSecureSendISCL(int nError, V_UINT8 nFirstByte, V_UINT32 nLength) {
  VK_CALL(pfnNonSecureSendISCL, nError, nFirstByte, nLength);
}
void VDicomNet::OnNonSecureReceivedISCL(int nError, V_UINT8* pBytes, V_UINT32 nLength) {
  VK_CALL(pfnNonSecureReceivedISCL, nError, pBytes, nLength);
}
void VDicomNet::OnReceivedISCLPacket(int nError, V_UINT8* pPacket, V_UINT32 nSize) {
  VK_CALL(pfnReceivedISCLPacket, nError, pPacket, nSize);
}
void VDicomNet::OnConnect(int nError) { VK_CALL(pfnConnect, nError); }
void VDicomNet::OnAccept(int nError) { VK_CALL(pfnAccept, nError); }
void VDicomNet::OnClose(int nError, VDicomNet* pNet) { VK_CALL(pfnClose, nError, pNet); }
void VDicomNet::OnReceive(int nError, V_UINT8 nType, V_UINT8* pBuffer, V_UINT32 nBytes) {
  VK_CALL(pfnReceive, nError, nType, pBuffer, nBytes);
}
void VDicomNet::OnSend(int nError, V_UINT8 nType, V_UINT32 nBytes) { VK_CALL(pfnSend, nError, nType, nBytes); }
void VDicomNet::OnReceiveAssociateRequest(VDicomAssociate* p) { VK_CALL(pfnReceiveAssociateRequest, p); }
void VDicomNet::OnReceiveAssociateAccept(VDicomAssociate* p) { VK_CALL(pfnReceiveAssociateAccept, p); }
void VDicomNet::OnReceiveAssociateReject(V_UINT8 nResult, V_UINT8 nSource, V_UINT8 nReason) {
  VK_CALL(pfnReceiveAssociateReject, nResult, nSource, nReason);
}
void VDicomNet::OnReceiveData(V_UINT8 id, VDicomDS* pCS, VDicomDS* pDS) { VK_CALL(pfnReceiveData, id, pCS, pDS); }
void VDicomNet::OnReceiveReleaseRequest() { VK_CALL(pfnReceiveReleaseRequest); }
void VDicomNet::OnReceiveReleaseResponse() { VK_CALL(pfnReceiveReleaseResponse); }
void VDicomNet::OnReceiveAbort(V_UINT8 nSource, V_UINT8 nReason) { VK_CALL(pfnReceiveAbort, nSource, nReason); }
void VDicomNet::OnReceiveCStoreRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                       const V_WCHAR* pszInstance, V_UINT16 nPriority, const V_WCHAR* pszMoveAE,
                                       V_UINT16 nMoveMessageID, VDicomDS* pDS) {
  VK_CALL(pfnReceiveCStoreRequest, id, nMessageID, pszClass, pszInstance, nPriority, pszMoveAE, nMoveMessageID, pDS);
}
void VDicomNet::OnReceiveCStoreResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                        const V_WCHAR* pszInstance, V_UINT16 nStatus) {
  VK_CALL(pfnReceiveCStoreResponse, id, nMessageID, pszClass, pszInstance, nStatus);
}
void VDicomNet::OnReceiveCFindRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nPriority,
                                      VDicomDS* pDS) {
  VK_CALL(pfnReceiveCFindRequest, id, nMessageID, pszClass, nPriority, pDS);
}
void VDicomNet::OnReceiveCFindResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nStatus,
                                       VDicomDS* pDS) {
  VK_CALL(pfnReceiveCFindResponse, id, nMessageID, pszClass, nStatus, pDS);
}
void VDicomNet::OnReceiveCGetRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nPriority,
                                     VDicomDS* pDS) {
  VK_CALL(pfnReceiveCGetRequest, id, nMessageID, pszClass, nPriority, pDS);
}
void VDicomNet::OnReceiveCGetResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nStatus,
                                      V_UINT16 nRemaining, V_UINT16 nCompleted, V_UINT16 nFailed, V_UINT16 nWarning,
                                      VDicomDS* pDS) {
  VK_CALL(pfnReceiveCGetResponse, id, nMessageID, pszClass, nStatus, nRemaining, nCompleted, nFailed, nWarning, pDS);
}
void VDicomNet::OnReceiveCMoveRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nPriority,
                                      const V_WCHAR* pszDestination, VDicomDS* pDS) {
  VK_CALL(pfnReceiveCMoveRequest, id, nMessageID, pszClass, nPriority, pszDestination, pDS);
}
void VDicomNet::OnReceiveCMoveResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nStatus,
                                       V_UINT16 nRemaining, V_UINT16 nCompleted, V_UINT16 nFailed, V_UINT16 nWarning,
                                       VDicomDS* pDS) {
  VK_CALL(pfnReceiveCMoveResponse, id, nMessageID, pszClass, nStatus, nRemaining, nCompleted, nFailed, nWarning, pDS);
}
void VDicomNet::OnReceiveCCancelRequest(V_UINT8 id, V_UINT16 nMessageID) {
  VK_CALL(pfnReceiveCCancelRequest, id, nMessageID);
}
void VDicomNet::OnReceiveCEchoRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass) {
  VK_CALL(pfnReceiveCEchoRequest, id, nMessageID, pszClass);
}
void VDicomNet::OnReceiveCEchoResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16 nStatus) {
  VK_CALL(pfnReceiveCEchoResponse, id, nMessageID, pszClass, nStatus);
}
void VDicomNet::OnReceiveNReportRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                        const V_WCHAR* pszInstance, V_UINT16 nEventTypeID, VDicomDS* pDS) {
  VK_CALL(pfnReceiveNReportRequest, id, nMessageID, pszClass, pszInstance, nEventTypeID, pDS);
}
void VDicomNet::OnReceiveNReportResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                         const V_WCHAR* pszInstance, V_UINT16 nStatus, V_UINT16 nEventTypeID,
                                         VDicomDS* pDS) {
  VK_CALL(pfnReceiveNReportResponse, id, nMessageID, pszClass, pszInstance, nStatus, nEventTypeID, pDS);
}
void VDicomNet::OnReceiveNGetRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                     const V_WCHAR* pszInstance, V_UINT32* pnAttributes, V_UINT32 nAttributeCount) {
  VK_CALL(pfnReceiveNGetRequest, id, nMessageID, pszClass, pszInstance, pnAttributes, nAttributeCount);
}
void VDicomNet::OnReceiveNGetResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                      const V_WCHAR* pszInstance, V_UINT16 nStatus, VDicomDS* pDS) {
  VK_CALL(pfnReceiveNGetResponse, id, nMessageID, pszClass, pszInstance, nStatus, pDS);
}
void VDicomNet::OnReceiveNSetRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                     const V_WCHAR* pszInstance, VDicomDS* pDS) {
  VK_CALL(pfnReceiveNSetRequest, id, nMessageID, pszClass, pszInstance, pDS);
}
void VDicomNet::OnReceiveNSetResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                      const V_WCHAR* pszInstance, V_UINT16 nStatus, VDicomDS* pDS) {
  VK_CALL(pfnReceiveNSetResponse, id, nMessageID, pszClass, pszInstance, nStatus, pDS);
}
void VDicomNet::OnReceiveNActionRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                        const V_WCHAR* pszInstance, V_UINT16 nActionTypeID, VDicomDS* pDS) {
  VK_CALL(pfnReceiveNActionRequest, id, nMessageID, pszClass, pszInstance, nActionTypeID, pDS);
}
void VDicomNet::OnReceiveNActionResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                         const V_WCHAR* pszInstance, V_UINT16 nStatus, V_UINT16 nActionTypeID,
                                         VDicomDS* pDS) {
  VK_CALL(pfnReceiveNActionResponse, id, nMessageID, pszClass, pszInstance, nStatus, nActionTypeID, pDS);
}
void VDicomNet::OnReceiveNCreateRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                        const V_WCHAR* pszInstance, VDicomDS* pDS) {
  VK_CALL(pfnReceiveNCreateRequest, id, nMessageID, pszClass, pszInstance, pDS);
}
void VDicomNet::OnReceiveNCreateResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                         const V_WCHAR* pszInstance, V_UINT16 nStatus, VDicomDS* pDS) {
  VK_CALL(pfnReceiveNCreateResponse, id, nMessageID, pszClass, pszInstance, nStatus, pDS);
}
void VDicomNet::OnReceiveNDeleteRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                        const V_WCHAR* pszInstance) {
  VK_CALL(pfnReceiveNDeleteRequest, id, nMessageID, pszClass, pszInstance);
}
void VDicomNet::OnReceiveNDeleteResponse(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                         const V_WCHAR* pszInstance, V_UINT16 nStatus) {
  VK_CALL(pfnReceiveNDeleteResponse, id, nMessageID, pszClass, pszInstance, nStatus);
}
void VDicomNet::OnReceiveUnknown(V_UINT8 id, VDicomDS* pCS, VDicomDS* pDS) { VK_CALL(pfnReceiveUnknown, id, pCS, pDS); }
void VDicomNet::OnSendExt(DICOMNETDEBUGINFOONSEND* pInfo) { (void)pInfo; }
void VDicomNet::OnCreateCTX(SSL_CTX* pContext) { (void)pContext; }
int VDicomNet::OnPrivateKeyPassword(V_WCHAR* pszBuffer, int nSize, int nFlag) {
  const DICOMNETCALLBACKEXT& ext = m_pPrivate->callbackExt;
  if (!ext.pfnPrivateKeyPassword) return 0;
  return ext.pfnPrivateKeyPassword(this, pszBuffer, nSize, nFlag, ext.pUserData);
}

#undef VK_CALL

// ---------------------------------------------------------------- TLS and ISCL, not yet

int VDicomNet::TlsOnly() const {
  return m_nSecureMode == DICOM_SECURE_TLS ? DICOM_ERROR_NET_SECURE_LIBRARY : DICOM_ERROR_NET_SECURITY_MODE;
}
int VDicomNet::IsclOnly() const {
  return m_nSecureMode == DICOM_SECURE_ISCL ? DICOM_ERROR_NET_SECURE_LIBRARY : DICOM_ERROR_NET_SECURITY_MODE;
}

int VDicomNet::SetServerCertificateTLS(const V_WCHAR*, int, const V_WCHAR*) { return TlsOnly(); }
int VDicomNet::SetClientCertificateTLS(const V_WCHAR*, int, const V_WCHAR*) { return TlsOnly(); }
int VDicomNet::GetCiphersuiteTLS() { return TlsOnly(); }
int VDicomNet::SetCipherToIndexTLS(V_UINT32, int) { return TlsOnly(); }
int VDicomNet::GetCipherFromIndexTLS(V_UINT32) { return TlsOnly(); }
int VDicomNet::GetMutualAuthKeyLengthTLS(int) { return TlsOnly(); }
int VDicomNet::GetEncryptKeyLengthTLS(int) { return TlsOnly(); }
int VDicomNet::GetKeyExchangeAlgorithmTLS(int) { return TlsOnly(); }
int VDicomNet::GetAuthenticationAlgorithmTLS(int) { return TlsOnly(); }
int VDicomNet::GetEncryptionAlgorithmTLS(int) { return TlsOnly(); }
int VDicomNet::GetIntegrityAlgorithmTLS(int) { return TlsOnly(); }
int VDicomNet::GetTLSStatus() { return TlsOnly(); }
int VDicomNet::SetTLSStatus(int) { return TlsOnly(); }
BOOL VDicomNet::GetIsSecureConnected() { return m_pPrivate->bSecureConnected; }
void VDicomNet::SetIsSecureConnected(BOOL bSecure) { m_pPrivate->bSecureConnected = bSecure ? TRUE : FALSE; }
int VDicomNet::GetErrorSecure() { return SecureModeError(); }
int VDicomNet::SetSLLMethodType(int nMethod) {
  m_pPrivate->nSslMethod = nMethod;
  return nMethod;
}
V_UINT32 VDicomNet::CTXSetOptions(V_UINT32 nOptions) {
  m_pPrivate->nCtxOptions = nOptions;
  return nOptions;
}
SSL_CTX* VDicomNet::GetCTX() { return nullptr; }

int VDicomNet::SetMutualAuthKeyISCL(int, V_UINT64) { return IsclOnly(); }
int VDicomNet::SetEncryptKeyISCL(int, V_UINT64) { return IsclOnly(); }
int VDicomNet::SetIndexForMutualAuthISCL(int) { return IsclOnly(); }
int VDicomNet::GetIndexForMutualAuthISCL() { return IsclOnly(); }
int VDicomNet::SetIndexForEncryptISCL(int) { return IsclOnly(); }
int VDicomNet::GetIndexForEncryptISCL() { return IsclOnly(); }
int VDicomNet::SetDefaultEncryptionISCL(int) { return IsclOnly(); }
int VDicomNet::SetDefaultSigningISCL(int) { return IsclOnly(); }
int VDicomNet::SetMutualAuthAlgISCL(int) { return IsclOnly(); }
int VDicomNet::SetMaxMessageLengthISCL(V_UINT32) { return IsclOnly(); }
int VDicomNet::SetMaxCommBlockLengthISCL(V_UINT32) { return IsclOnly(); }
int VDicomNet::GetCommBlockLengthISCL() { return IsclOnly(); }
int VDicomNet::GetPeerRequestedMessageLengthISCL() { return IsclOnly(); }
int VDicomNet::GetPeerMACISCL() { return IsclOnly(); }
int VDicomNet::GetPeerEncryptionISCL() { return IsclOnly(); }
int VDicomNet::GetStatusISCL() { return IsclOnly(); }
int VDicomNet::SetAuthDataISCL(const V_UINT8*, V_UINT32) { return IsclOnly(); }
int VDicomNet::GetPeerAuthDataISCL(V_UINT8*, V_UINT32*) { return IsclOnly(); }
int VDicomNet::SendNonSecureISCL(const V_UINT8*, V_UINT32) { return IsclOnly(); }
int VDicomNet::IsISCLQueueEmpty() { return IsclOnly(); }

// ---------------------------------------------------------------- C functions

VKDICOM_API int V_DicomStartUp(void) { return VDicomNet::StartUp(); }
VKDICOM_API void V_DicomShutDown(void) { VDicomNet::ShutDown(); }

VKDICOM_API VDicomNet* V_DicomCreateNet(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode) {
  try {
    return VK_NEW(VDicomNet, pszTempFolder, nSecureMode);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VKDICOM_API VDicomNet* V_DicomCreateNetExt(const V_WCHAR* pszTempFolder, V_UINT32 nSecureMode,
                                           pSSL_CTX_CREATE pParameters) {
  try {
    VDicomNet* p = VK_NEW(VDicomNet, pszTempFolder, nSecureMode, 0);
    if (p && p->Initialize(pszTempFolder, nSecureMode, pParameters) != DICOM_SUCCESS) {
      VK_DELETE(p);
      return nullptr;
    }
    return p;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VKDICOM_API void V_DicomFreeNet(VDicomNet* p) { VK_DELETE(p); }
VKDICOM_API void V_DicomSetCallback(VDicomNet* p, const DICOMNETCALLBACK* c) { p->SetCallback(c); }
VKDICOM_API void V_DicomSetCallbackExt(VDicomNet* p, const DICOMNETCALLBACKEXT* c) { p->SetCallbackExt(c); }
VKDICOM_API V_UINT32 V_DicomSetDebugMode(VDicomNet* p, V_UINT32 n) { return p->SetDebugMode(n); }
VKDICOM_API void V_DicomEnableOptimizedSend(VDicomNet* p, BOOL b) { p->EnableOptimizedSend(b); }
VKDICOM_API int V_DicomConnect(VDicomNet* p, const V_WCHAR* h, V_UINT16 hp, const V_WCHAR* a, V_UINT16 ap) {
  return p->Connect(h, hp, a, ap);
}
VKDICOM_API int V_DicomListen(VDicomNet* p, const V_WCHAR* h, V_UINT16 hp, int n) { return p->Listen(h, hp, n); }
VKDICOM_API int V_DicomAccept(VDicomNet* p, VDicomNet* c) { return p->Accept(c); }
VKDICOM_API void V_DicomClose(VDicomNet* p) { p->Close(); }
VKDICOM_API int V_DicomCloseForced(VDicomNet* p, BOOL b) { return p->CloseForced(b); }
VKDICOM_API VDicomNet* V_DicomGetClient(VDicomNet* p, V_UINT32 i) { return p->GetClient(i); }
VKDICOM_API V_UINT32 V_DicomGetClientCount(VDicomNet* p) { return p->GetClientCount(); }
VKDICOM_API VDicomNet* V_DicomGetServer(VDicomNet* p) { return p->GetServer(); }
VKDICOM_API V_UINT32 V_DicomGetQueueSend(VDicomNet* p) { return p->GetQueueSend(); }
VKDICOM_API BOOL V_DicomIsAssociated(VDicomNet* p) { return p->IsAssociated(); }
VKDICOM_API BOOL V_DicomIsConnected(VDicomNet* p) { return p->IsConnected(); }
VKDICOM_API BOOL V_DicomIsActivated(VDicomNet* p) { return p->IsActivated(); }
VKDICOM_API int V_DicomGetPeerInfo(VDicomNet* p, V_WCHAR* b, V_UINT32 n, V_UINT16* port) {
  return p->GetPeerInfo(b, n, port);
}
VKDICOM_API int V_DicomGetHostInfo(VDicomNet* p, V_WCHAR* b, V_UINT32 n, V_UINT16* port) {
  return p->GetHostInfo(b, n, port);
}
VKDICOM_API VDicomAssociate* V_DicomGetAssociate(VDicomNet* p) { return p->GetAssociate(); }

VKDICOM_API int V_DicomSetServerCertificateTLS(VDicomNet* p, const V_WCHAR* c, int t, const V_WCHAR* k) {
  return p->SetServerCertificateTLS(c, t, k);
}
VKDICOM_API int V_DicomSetClientCertificateTLS(VDicomNet* p, const V_WCHAR* c, int t, const V_WCHAR* k) {
  return p->SetClientCertificateTLS(c, t, k);
}
VKDICOM_API int V_DicomGetCiphersuiteTLS(VDicomNet* p) { return p->GetCiphersuiteTLS(); }
VKDICOM_API int V_DicomSetCipherToIndexTLS(VDicomNet* p, V_UINT32 s, int n) { return p->SetCipherToIndexTLS(s, n); }
VKDICOM_API int V_DicomGetCipherFromIndexTLS(VDicomNet* p, V_UINT32 s) { return p->GetCipherFromIndexTLS(s); }
VKDICOM_API int V_DicomGetMutualAuthKeyLengthTLS(VDicomNet* p, int s) { return p->GetMutualAuthKeyLengthTLS(s); }
VKDICOM_API int V_DicomGetEncryptKeyLengthTLS(VDicomNet* p, int s) { return p->GetEncryptKeyLengthTLS(s); }
VKDICOM_API int V_DicomGetKeyExchangeAlgorithmTLS(VDicomNet* p, int s) { return p->GetKeyExchangeAlgorithmTLS(s); }
VKDICOM_API int V_DicomGetAuthenticationAlgorithmTLS(VDicomNet* p, int s) {
  return p->GetAuthenticationAlgorithmTLS(s);
}
VKDICOM_API int V_DicomGetEncryptionAlgorithmTLS(VDicomNet* p, int s) { return p->GetEncryptionAlgorithmTLS(s); }
VKDICOM_API int V_DicomGetIntegrityAlgorithmTLS(VDicomNet* p, int s) { return p->GetIntegrityAlgorithmTLS(s); }
VKDICOM_API BOOL V_DicomGetIsSecureConnected(VDicomNet* p) { return p->GetIsSecureConnected(); }
VKDICOM_API void V_DicomSetIsSecureConnected(VDicomNet* p, BOOL b) { p->SetIsSecureConnected(b); }
VKDICOM_API int V_DicomGetErrorSecure(VDicomNet* p) { return p->GetErrorSecure(); }

VKDICOM_API int V_DicomSetMutualAuthKeyISCL(VDicomNet* p, int k, V_UINT64 v) { return p->SetMutualAuthKeyISCL(k, v); }
VKDICOM_API int V_DicomSetEncryptKeyISCL(VDicomNet* p, int k, V_UINT64 v) { return p->SetEncryptKeyISCL(k, v); }
VKDICOM_API int V_DicomSetIndexForMutualAuthISCL(VDicomNet* p, int k) { return p->SetIndexForMutualAuthISCL(k); }
VKDICOM_API int V_DicomGetIndexForMutualAuthISCL(VDicomNet* p) { return p->GetIndexForMutualAuthISCL(); }
VKDICOM_API int V_DicomSetIndexForEncryptISCL(VDicomNet* p, int k) { return p->SetIndexForEncryptISCL(k); }
VKDICOM_API int V_DicomGetIndexForEncryptISCL(VDicomNet* p) { return p->GetIndexForEncryptISCL(); }
VKDICOM_API int V_DicomSetDefaultEncryptionISCL(VDicomNet* p, int a) { return p->SetDefaultEncryptionISCL(a); }
VKDICOM_API int V_DicomSetDefaultSigningISCL(VDicomNet* p, int a) { return p->SetDefaultSigningISCL(a); }
VKDICOM_API int V_DicomSetMutualAuthAlgISCL(VDicomNet* p, int a) { return p->SetMutualAuthAlgISCL(a); }
VKDICOM_API int V_DicomSetMaxMessageLengthISCL(VDicomNet* p, V_UINT32 n) { return p->SetMaxMessageLengthISCL(n); }
VKDICOM_API int V_DicomSetMaxCommBlockLengthISCL(VDicomNet* p, V_UINT32 n) { return p->SetMaxCommBlockLengthISCL(n); }
VKDICOM_API int V_DicomGetCommBlockLengthISCL(VDicomNet* p) { return p->GetCommBlockLengthISCL(); }
VKDICOM_API int V_DicomGetPeerRequestedMessageLengthISCL(VDicomNet* p) {
  return p->GetPeerRequestedMessageLengthISCL();
}
VKDICOM_API int V_DicomGetPeerMACISCL(VDicomNet* p) { return p->GetPeerMACISCL(); }
VKDICOM_API int V_DicomGetPeerEncryptionISCL(VDicomNet* p) { return p->GetPeerEncryptionISCL(); }
VKDICOM_API int V_DicomGetStatusISCL(VDicomNet* p) { return p->GetStatusISCL(); }
VKDICOM_API int V_DicomSetAuthDataISCL(VDicomNet* p, const V_UINT8* d, V_UINT32 n) { return p->SetAuthDataISCL(d, n); }
VKDICOM_API int V_DicomGetPeerAuthDataISCL(VDicomNet* p, V_UINT8* b, V_UINT32* n) {
  return p->GetPeerAuthDataISCL(b, n);
}
VKDICOM_API int V_DicomSendNonSecureISCL(VDicomNet* p, const V_UINT8* d, V_UINT32 n) {
  return p->SendNonSecureISCL(d, n);
}
VKDICOM_API int V_DicomIsISCLQueueEmpty(VDicomNet* p) { return p->IsISCLQueueEmpty(); }
