// The per-thread event loop of the network engine and the connections it owns.
//
// One loop per thread, made on first use: an epoll set with an eventfd (posted events
// and wake-ups) and a timerfd (the accept back-off). Socket readiness becomes events in
// one FIFO; each pump dispatches a snapshot of it. Channels are named by 64-bit ids that
// are never reused, and an event only acts on the channel whose id it carries.
#pragma once

#include "NetFramer.hpp"
#include "NetTransport.h"

#include <VKDicom/VDicomNet.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace vkd::net {

// Event kinds, also the bits of a channel's pending and deferred masks.
enum : V_UINT8 {
  kEvConnect = 0x01,
  kEvRead = 0x02,
  kEvWrite = 0x04,
  kEvAccept = 0x08,
  kEvClose = 0x10,
  kEvQueue = 0x20,
};

// One queued PDU: the bytes follow the header in the same block.
struct SendEntry {
  SendEntry* pNext;
  V_UINT32 nSent;
  V_UINT32 nTotal;
  V_UINT32 nLastCall;  // bytes written by the call that completed it
  V_UINT8* Bytes() { return reinterpret_cast<V_UINT8*>(this + 1); }
};

class Loop;

class Channel {
public:
  enum class Kind { Connection, Listener };

  Channel(Loop* pLoop, uint64_t nId, Kind kind, Transport* pTransport, VDicomNet* pOwner);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool IsOpen() const { return !bClosed && pTransport && pTransport->IsOpen(); }
  int Fd() const { return pTransport ? pTransport->Fd() : -1; }
  void FreeQueue();

  Loop* pLoop;
  const uint64_t nId;
  const Kind kind;
  Transport* pTransport;
  VDicomNet* pOwner;
  uint64_t nServerId = 0;  // the listener that accepted this connection; 0 otherwise
  Framer framer;

  SendEntry* pHead = nullptr;
  SendEntry* pTail = nullptr;
  uint64_t nQueued = 0;

  bool bClosed = false;
  bool bConnecting = false;     // FD_CONNECT not dispatched yet
  bool bConnectPosted = false;
  bool bEndOfStream = false;    // nothing more will be read
  bool bHangup = false;         // the peer closed or reset: a read will see it after the data
  bool bMaybeMore = false;      // no read since the last EAGAIN: the socket may hold more
  bool bLastReadFull = false;   // the last read filled its space: the buffer may grow
  int nCloseError = 0;
  bool bWantWrite = false;      // a write would block: the next writable edge posts FD_WRITE
  V_UINT8 nPending = 0;         // kinds in the FIFO
  V_UINT8 nDeferred = 0;        // kinds held back by a guard
  int nReceiveGuard = 0;        // a PDU of this channel is being dispatched
  int nSendGuard = 0;           // send events of this channel are being raised
  bool bAcceptBackoff = false;  // descriptors ran out: accept re-armed later
};

class Loop {
public:
  // The calling thread's loop, made on first use; null when it cannot be made.
  static Loop* Current();
  // The calling thread's loop if it exists.
  static Loop* CurrentIfAny();

  Loop() = default;
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  bool Open();

  // ------------------------------------------------------------ channels
  // Registers a new channel (and its descriptor with epoll); null on failure, with the
  // transport closed and freed.
  Channel* AddChannel(Channel::Kind kind, Transport* pTransport, VDicomNet* pOwner, uint32_t nEpollEvents,
                      int* pnError);
  Channel* Find(uint64_t nId) const;
  // The one close primitive: out of epoll, descriptor closed, queued events purged, the
  // owner detached. bFlush first writes what the socket accepts of the send queue.
  // Memory is freed once the outermost dispatch has unwound.
  void CloseChannel(Channel* c, bool bFlush);
  // Listeners: accept re-armed now (bAccepted) or after the back-off.
  void RearmAccept(Channel* c);
  void BackoffAccept(Channel* c);
  // The accepted connections of a listener, oldest first.
  void ClientsOf(uint64_t nServerId, std::vector<Channel*>& out) const;

  // ------------------------------------------------------------ events
  void Post(Channel* c, V_UINT8 nKind, int nError = 0);
  void PostById(uint64_t nId, V_UINT8 nKind);
  // Public pumps clear a quit request when they report it; the library's own never do.
  int Pump(V_UINT32 timeoutMs, bool bPublic);
  bool PumpUntil(const std::function<bool()>& done, V_UINT32 timeoutMs);
  // One pass over what is pending while channel nId's reads wait (its receive guard held).
  int PumpGuarded(uint64_t nId);
  void PostQuit(int nCode);
  bool QuitPending() const { return m_bQuit; }
  int QuitCode() const { return m_nQuitCode; }
  // The epoll descriptor; from now on the eventfd mirrors the FIFO exactly.
  int MessageFd();
  // Thread-safe: wakes a pump that waits.
  void Wake();
  int Depth() const { return m_nDepth; }
  size_t Pending() const { return m_fifo.size(); }
  size_t ChannelCount() const { return m_channels.size(); }

private:
  struct Event {
    uint64_t nId;
    uint64_t nSeq;
    V_UINT8 nKind;
    int nError;
  };

  void Push(Channel* c, V_UINT8 nKind, int nError);
  int Poll(int nTimeoutMs);
  bool Dispatch(const Event& e);
  void OnConnectEvent(Channel* c, int nError);
  void OnReadEvent(Channel* c, int nError);
  void OnWriteEvent(Channel* c, int nError);
  void OnAcceptEvent(Channel* c, int nError);
  void OnCloseEvent(Channel* c, int nError);
  void ReleaseGuard(Channel* c);
  void FlushQueue(Channel* c);
  void Purge(uint64_t nId);
  void Destroy(Channel* c);
  void DescriptorFreed();
  void SyncSignal();
  void ArmTimer();

  int m_epoll = -1;
  int m_wake = -1;
  int m_timer = -1;
  bool m_bTimerArmed = false;
  bool m_bExternalFd = false;  // GetMessageFd was called: keep the eventfd exact
  bool m_bSignalled = false;
  bool m_bPolledLastRound = false;
  bool m_bQuit = false;
  int m_nQuitCode = 0;
  int m_nDepth = 0;
  int m_nInPump = 0;  // pumps under way: each ends by setting the eventfd, so posts within wait for that
  uint64_t m_nNextId = 1;
  uint64_t m_nNextSeq = 1;
  std::map<uint64_t, Channel*> m_channels;  // by id: creation order
  std::deque<Event> m_fifo;
  std::vector<Channel*> m_graveyard;
};

struct UpperState;

// What a VDicomNet keeps beside its public members.
struct NetPrivate {
  NetPrivate() = default;
  ~NetPrivate();  // NetUpper.cpp
  NetPrivate(const NetPrivate&) = delete;
  NetPrivate& operator=(const NetPrivate&) = delete;
  V_UINT32 nDebugMode = 0;
  V_UINT32 nDebugWord1 = 0;
  V_UINT32 nDebugWord2 = 0;
  bool bDebugSet = false;
  DICOMNETDEBUGINFOONSEND sendInfo{};
  int nSslMethod = 3;
  V_UINT32 nCtxOptions = 0x030FFFFF;
  DICOMNETCALLBACKEXT callbackExt{};
  BOOL bOptimizedSend = FALSE;
  V_WCHAR* pszTempFolder = nullptr;
  SSL_CTX_CREATE sslParameters{};
  bool bSslParameters = false;
  BOOL bSecureConnected = FALSE;
  V_UINT32 nAnnouncedLength = 0;
  bool bAnnounced = false;
  UpperState* pUpper = nullptr;  // P-DATA reassembly and roles (NetUpper.cpp), made on first use

  // The data set being received (NetUpper.cpp). Its first kReceiveMemory bytes gather
  // here; a larger set spills into the data receive file, and the buffer then turns
  // fragments into large appends. A set that never spilled loads from dataMemory, a
  // read-only view of the buffer, and touches no disk.
  V_UINT8* pDataBuffer = nullptr;
  size_t nDataBuffered = 0;
  size_t nDataCapacity = 0;
  bool bDataSpilled = false;
  VDicomFile dataMemory;
  V_UINT64 nDataFileHigh = 0;  // the largest size the data receive file reached since it was cut
};

// Bytes of a received data set kept in memory before it spills to disk.
constexpr size_t kReceiveMemory = 1u << 20;

// Whether V_DicomStartUp has run (and ShutDown has not since).
bool IsStarted();
void SetStarted(bool bStarted);

// The library's nested pump (optimized send, the print client's waits): runs what is
// pending without waiting; a quit request stays pending.
int PumpPending();
// The same with channel nId's reads held back: a send call never runs its own connection's
// receive handlers.
int PumpPendingGuarded(uint64_t nId);

}  // namespace vkd::net
