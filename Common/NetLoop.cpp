// The per-thread event loop, the dispatch of connection events and the pump calls.
//
// Readiness is edge-triggered for connections: an edge posts at most one FD_READ (or
// FD_WRITE after a write that would block) per channel, and the handler re-posts itself
// while bytes may remain, so no connection reads more than one PDU per round. Listeners
// are level-triggered one-shot: FD_ACCEPT is re-armed only by Accept.
#define VK_SOURCE VK_SOURCE_NAME(Net)
#include "NetLoop.hpp"

#include "NetSocket.hpp"
#include "Utils.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace vkd::net {

namespace {

// The two reserved ids sit at the top of the range, while channel ids count up by one, so Poll can
// tell them apart by value.
constexpr uint64_t kWakeId = UINT64_MAX;
constexpr uint64_t kTimerId = UINT64_MAX - 1;
constexpr int kMaxReadsPerEvent = 16;
constexpr size_t kWriteBytesPerEvent = 4u << 20;
constexpr int kMaxIov = 64;
constexpr long kAcceptBackoffNs = 100 * 1000 * 1000L;

// A plain pointer, made on first use; the holder's destructor runs at thread exit.
struct LoopHolder {
  Loop* p = nullptr;
  ~LoopHolder() {
    if (p) VK_DELETE(p);
    p = nullptr;
  }
};
thread_local LoopHolder t_loop;

// The monotonic clock keeps deadlines correct when the system time is changed.
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// Counts nesting for the length of a scope and counts back even when an exception leaves it, so a
// throwing handler cannot leave Pump's counters raised.
class DepthGuard {
public:
  explicit DepthGuard(int& n) : m_n(n) { ++m_n; }
  ~DepthGuard() { --m_n; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

private:
  int& m_n;
};

}  // namespace

// ---------------------------------------------------------------- channel

Channel::Channel(Loop* loop, uint64_t id, Kind k, Transport* t, VDicomNet* owner)
    : pLoop(loop), nId(id), kind(k), pTransport(t), pOwner(owner) {}

// The channel owns its transport and the entries still queued; unsent ones are freed without a
// send event.
Channel::~Channel() {
  FreeQueue();
  if (pTransport) VK_DELETE(pTransport);
}

void Channel::FreeQueue() {
  for (SendEntry* e = pHead; e;) {
    SendEntry* next = e->pNext;
    VK_FREE(e);
    e = next;
  }
  pHead = pTail = nullptr;
  nQueued = 0;
}

// ---------------------------------------------------------------- loop life

Loop* Loop::CurrentIfAny() { return t_loop.p; }

// Makes the loop of the calling thread on first use. A failed Open leaves nothing behind in
// t_loop, so a later call tries again.
Loop* Loop::Current() {
  if (t_loop.p) return t_loop.p;
  Loop* p = VK_NEW(Loop);
  if (!p) return nullptr;
  if (!p->Open()) {
    // The destructor closes descriptors and may change errno, so the cause of the failure is kept
    // across it.
    const int e = errno;
    VK_DELETE(p);
    errno = e;
    return nullptr;
  }
  t_loop.p = p;
  return p;
}

// May stop halfway; the destructor then closes the descriptors that were opened.
bool Loop::Open() {
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0) return false;
  m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wake < 0) return false;
  m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (m_timer < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0) return false;
  ev.data.u64 = kTimerId;
  if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &ev) != 0) return false;
  return true;
}

Loop::~Loop() {
  // The thread ends: its connections go without events, and their objects forget them
  // so that deleting one later touches nothing of this loop.
  for (auto& [id, c] : m_channels) {
    (void)id;
    // CloseChannel is not used here because it erases from m_channels, which would upset this
    // iteration.
    if (c->pOwner) {
      c->pOwner->m_pChannel = nullptr;
      c->pOwner->m_bConnected = FALSE;
      c->pOwner->m_bAssociated = FALSE;
      c->pOwner->ConnectionGone();
      c->pOwner = nullptr;
    }
    if (c->pTransport) c->pTransport->Close();
    c->bClosed = true;
    VK_DELETE(c);
  }
  m_channels.clear();
  for (Channel* c : m_graveyard) VK_DELETE(c);
  m_graveyard.clear();
  if (m_timer >= 0) close(m_timer);
  if (m_wake >= 0) close(m_wake);
  if (m_epoll >= 0) close(m_epoll);
}

// ---------------------------------------------------------------- channels

Channel* Loop::AddChannel(Channel::Kind kind, Transport* pTransport, VDicomNet* pOwner, uint32_t nEvents,
                          int* pnError) {
  *pnError = DICOM_SUCCESS;
  // This call owns pTransport from the start: each failure path deletes it, either directly or
  // through the destructor of the channel.
  const uint64_t nId = m_nNextId++;
  Channel* c = VK_NEW(Channel, this, nId, kind, pTransport, pOwner);
  if (!c) {
    VK_DELETE(pTransport);
    *pnError = DICOM_ERROR_MEMORY;
    return nullptr;
  }
  try {
    m_channels.emplace(nId, c);
  } catch (const std::bad_alloc&) {
    VK_DELETE(c);
    *pnError = DICOM_ERROR_MEMORY;
    return nullptr;
  }
  // A transport without a descriptor still gets a channel; it is found by id and can take posted
  // events, but epoll does not watch it.
  const int fd = c->Fd();
  if (fd >= 0) {
    epoll_event ev{};
    ev.events = nEvents;
    ev.data.u64 = nId;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      *pnError = SocketCode(errno);
      m_channels.erase(nId);
      VK_DELETE(c);
      return nullptr;
    }
  }
  return c;
}

// Events carry ids, not pointers, so one that outlives its channel ends here as null instead of
// reaching freed memory.
Channel* Loop::Find(uint64_t nId) const {
  auto it = m_channels.find(nId);
  return it == m_channels.end() ? nullptr : it->second;
}

// Fills a separate list so that the caller can close the channels in it, which changes m_channels.
void Loop::ClientsOf(uint64_t nServerId, std::vector<Channel*>& out) const {
  out.clear();
  for (const auto& [id, c] : m_channels) {
    (void)id;
    if (c->nServerId == nServerId && !c->bClosed) out.push_back(c);
  }
}

// Writes what the socket takes of the queue now, without events.
void Loop::FlushQueue(Channel* c) {
  while (c->pHead) {
    iovec iov[kMaxIov];
    int k = 0;
    for (SendEntry* e = c->pHead; e && k < kMaxIov; e = e->pNext)
      iov[k++] = {e->Bytes() + e->nSent, size_t(e->nTotal - e->nSent)};
    ssize_t r = c->pTransport->Write(iov, k);
    // Both a full socket and an error end the flush; there is no wait, and what remains is freed
    // with the channel.
    if (r <= 0) return;
    size_t nLeft = size_t(r);
    // One write may end inside an entry. With entries of 100 and 50 bytes and 120 written, the
    // first is freed and the second stays at the head with nSent at 20.
    while (nLeft && c->pHead) {
      SendEntry* e = c->pHead;
      const size_t nTake = std::min<size_t>(nLeft, e->nTotal - e->nSent);
      e->nSent += V_UINT32(nTake);
      nLeft -= nTake;
      if (e->nSent < e->nTotal) break;
      c->pHead = e->pNext;
      if (!c->pHead) c->pTail = nullptr;
      c->nQueued -= e->nTotal;
      VK_FREE(e);
    }
  }
}

// Closes in a fixed order: mark, accepted connections, flush, epoll, transport, owner, map, queued
// events, memory. The owner's object is only detached, not deleted.
void Loop::CloseChannel(Channel* c, bool bFlush) {
  if (!c || c->bClosed) return;
  // Set before anything else, so that a nested call for the same channel returns at once and Post
  // takes no more events for it.
  c->bClosed = true;
  if (c->kind == Channel::Kind::Listener) {
    // Its accepted connections go with it, without OnClose.
    std::vector<Channel*> clients;
    try {
      ClientsOf(c->nId, clients);
    } catch (const std::bad_alloc&) {
      clients.clear();
    }
    for (Channel* client : clients) CloseChannel(client, true);
  }
  if (bFlush && c->pHead && c->pTransport && c->pTransport->IsOpen()) FlushQueue(c);
  const int fd = c->Fd();
  if (fd >= 0) {
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    if (c->kind == Channel::Kind::Connection) {
      // Unread input would turn the close into a reset and cost the peer the bytes just
      // written: it is read away first, within bounds.
      char buf[4096];
      for (int i = 0; i < 64 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
      }
    }
  }
  if (c->pTransport) {
    c->pTransport->Shutdown();
    c->pTransport->Close();
  }
  // The owner loses its channel pointer before the channel can be freed, so its later calls find
  // null.
  if (c->pOwner) {
    c->pOwner->m_pChannel = nullptr;
    c->pOwner->m_bConnected = FALSE;
    c->pOwner->m_bAssociated = FALSE;
    c->pOwner->ConnectionGone();
    c->pOwner = nullptr;
  }
  m_channels.erase(c->nId);
  if (c->nPending) Purge(c->nId);
  c->nPending = c->nDeferred = 0;
  // A listener that backed off may be able to accept now, so it is armed at once without waiting
  // for the timer.
  if (c->kind == Channel::Kind::Connection) DescriptorFreed();
  // Inside a dispatch, callers up the stack still use c, for example to test bClosed after a
  // callback. Pump frees the graveyard once the outermost dispatch has ended.
  if (m_nDepth > 0) {
    try {
      m_graveyard.push_back(c);
      return;
    } catch (const std::bad_alloc&) {
      // Freeing now could pull a buffer from under a handler: keep it instead.
      return;
    }
  }
  Destroy(c);
}

void Loop::Destroy(Channel* c) { VK_DELETE(c); }

void Loop::Purge(uint64_t nId) {
  m_fifo.erase(std::remove_if(m_fifo.begin(), m_fifo.end(), [nId](const Event& e) { return e.nId == nId; }),
               m_fifo.end());
}

// A one-shot registration stays silent after it fires until it is modified. If a connection is
// already waiting, this makes the listener ready again immediately.
void Loop::RearmAccept(Channel* c) {
  c->bAcceptBackoff = false;
  const int fd = c->Fd();
  if (fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = c->nId;
  epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
}

void Loop::BackoffAccept(Channel* c) {
  c->bAcceptBackoff = true;
  ArmTimer();
}

// One timer serves all listeners that backed off. It fires once after 100 ms, and a second request
// while it is armed changes nothing.
void Loop::ArmTimer() {
  if (m_bTimerArmed || m_timer < 0) return;
  itimerspec t{};
  t.it_value.tv_nsec = kAcceptBackoffNs;
  if (timerfd_settime(m_timer, 0, &t, nullptr) == 0) m_bTimerArmed = true;
}

// Runs when a connection closes and when the timer fires. It arms each listener that backed off,
// without knowing whether its next accept will succeed.
void Loop::DescriptorFreed() {
  for (auto& [id, c] : m_channels) {
    (void)id;
    if (c->bAcceptBackoff && !c->bClosed) RearmAccept(c);
  }
}

// ---------------------------------------------------------------- events

void Loop::SyncSignal() {
  if (!m_bExternalFd) return;
  const bool bWant = !m_fifo.empty() || m_bQuit;
  if (bWant && !m_bSignalled) {
    const uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) == sizeof one) m_bSignalled = true;
  } else if (!bWant && m_bSignalled) {
    uint64_t v;
    if (read(m_wake, &v, sizeof v) < 0) {
    }
    m_bSignalled = false;
  }
}

void Loop::Push(Channel* c, V_UINT8 nKind, int nError) {
  try {
    m_fifo.push_back(Event{c->nId, m_nNextSeq++, nKind, nError});
  } catch (const std::bad_alloc&) {
    // The event was not queued, so its bit must go; otherwise Post would take it as still waiting
    // and refuse that kind from then on.
    c->nPending &= V_UINT8(~nKind);
    return;
  }
  // During a pump the signal is left alone, since Pump brings it up to date once at its end.
  if (m_bExternalFd && !m_bSignalled && !m_nInPump) SyncSignal();
}

// Each kind has one bit in nPending, so a channel has at most one event of a kind in the FIFO. A
// repeated post is dropped, along with its error code.
void Loop::Post(Channel* c, V_UINT8 nKind, int nError) {
  if (!c || c->bClosed || (c->nPending & nKind)) return;
  c->nPending |= nKind;
  Push(c, nKind, nError);
}

void Loop::PostById(uint64_t nId, V_UINT8 nKind) { Post(Find(nId), nKind); }

void Loop::PostQuit(int nCode) {
  m_bQuit = true;
  m_nQuitCode = nCode;
  SyncSignal();
}

// From this call on the loop mirrors its FIFO into the eventfd; the sync covers events posted
// earlier.
int Loop::MessageFd() {
  m_bExternalFd = true;
  SyncSignal();
  return m_epoll;
}

void Loop::Wake() {
  const uint64_t one = 1;
  if (write(m_wake, &one, sizeof one) < 0) {
  }
}

// Turns readiness into posted events and runs no connection handler itself. An interrupted or
// failed wait counts as nothing ready, and the callers check their own deadline.
int Loop::Poll(int nTimeoutMs) {
  epoll_event events[256];
  const int n = epoll_wait(m_epoll, events, 256, nTimeoutMs);
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t nId = events[i].data.u64;
    const uint32_t ev = events[i].events;
    if (nId == kWakeId) {
      // A wake-up from elsewhere: consumed unless it mirrors the FIFO.
      if (!m_bSignalled) {
        uint64_t v;
        if (read(m_wake, &v, sizeof v) < 0) {
        }
      }
      continue;
    }
    if (nId == kTimerId) {
      uint64_t v;
      if (read(m_timer, &v, sizeof v) < 0) {
      }
      m_bTimerArmed = false;
      // Clearing the armed flag first lets a listener that fails again start a new 100 ms wait.
      DescriptorFreed();
      continue;
    }
    Channel* c = Find(nId);
    // An earlier round may have closed this channel; its id then finds nothing.
    if (!c || c->bClosed) continue;
    if (c->kind == Channel::Kind::Listener) {
      Post(c, kEvAccept);
      continue;
    }
    // Until the connect is settled, readiness means only its outcome. The flag keeps further edges
    // from posting a second connect event.
    if (c->bConnecting) {
      if (!c->bConnectPosted && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        c->bConnectPosted = true;
        Post(c, kEvConnect);
      }
      continue;
    }
    // The hangup may bring no further edge, so it is remembered: OnReadEvent keeps posting reads
    // until the end of the stream is seen.
    if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->bHangup = true;
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Post(c, kEvRead);
    // A socket is writable most of the time, so this edge matters only after a write has met
    // EAGAIN.
    if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && c->bWantWrite) {
      c->bWantWrite = false;
      Post(c, kEvWrite);
    }
  }
  return n;
}

// Runs one round: look at the sockets or wait for them, then dispatch what is queued. Returns the
// number of events handled, or -1 for a quit. Only a public call clears the quit; an inner pump
// leaves it for the outer loop to see.
int Loop::Pump(V_UINT32 timeoutMs, bool bPublic) {
  if (m_bQuit) {
    if (bPublic) {
      m_bQuit = false;
      SyncSignal();
    }
    return -1;
  }
  DepthGuard inPump(m_nInPump);
  if (!m_fifo.empty()) {
    // Posted work is waiting: sockets are looked at every other round so that posted
    // events cost no extra system call each time.
    if (!m_bPolledLastRound) Poll(0);
    m_bPolledLastRound = !m_bPolledLastRound;
  } else {
    const bool bForever = timeoutMs == 0xFFFFFFFFu;
    const uint64_t nDeadline = bForever ? 0 : NowMs() + timeoutMs;
    for (;;) {
      int nWait = -1;
      if (!bForever) {
        const uint64_t now = NowMs();
        const uint64_t nLeft = now >= nDeadline ? 0 : nDeadline - now;
        // Long waits are cut to what epoll_wait can take; the loop goes round again until the real
        // deadline.
        nWait = nLeft > uint64_t(INT_MAX) ? INT_MAX : int(nLeft);
      }
      Poll(nWait);
      m_bPolledLastRound = true;
      // A wait can end without an event to dispatch, as after a plain wake-up, so the remaining
      // time is computed again.
      if (!m_fifo.empty() || m_bQuit || nWait == 0) break;
      if (!bForever && NowMs() >= nDeadline) break;
    }
  }
  int nCount = 0;
  {
    DepthGuard depth(m_nDepth);
    // Only events queued before this point run in this round. With 10 and 11 queued the limit is
    // 12; an event posted by their handlers gets 12 and waits, so a handler that re-posts itself
    // cannot hold the pump forever.
    const uint64_t nLimit = m_nNextSeq;
    while (!m_fifo.empty() && m_fifo.front().nSeq < nLimit) {
      // Copied and removed before the dispatch, because the handler may pump again or purge the
      // FIFO.
      const Event e = m_fifo.front();
      m_fifo.pop_front();
      if (Dispatch(e)) ++nCount;
    }
  }
  // A nested pump sees a depth above zero here and leaves the closed channels to the outermost
  // one.
  if (m_nDepth == 0 && !m_graveyard.empty()) {
    for (Channel* c : m_graveyard) Destroy(c);
    m_graveyard.clear();
  }
  SyncSignal();
  return nCount;
}

// The condition is tested before any pumping, so one that already holds returns at once, even with
// a quit waiting. At the deadline it is tested a last time.
bool Loop::PumpUntil(const std::function<bool()>& done, V_UINT32 timeoutMs) {
  const bool bForever = timeoutMs == 0xFFFFFFFFu;
  const uint64_t nDeadline = bForever ? 0 : NowMs() + timeoutMs;
  for (;;) {
    if (done()) return true;
    if (m_bQuit) return false;
    V_UINT32 nWait = 0xFFFFFFFFu;
    if (!bForever) {
      const uint64_t now = NowMs();
      if (now >= nDeadline) return done();
      // Kept one below 0xFFFFFFFF, which Pump would take as no time limit.
      nWait = V_UINT32(std::min<uint64_t>(nDeadline - now, 0xFFFFFFFEu));
    }
    Pump(nWait, false);
  }
}

bool Loop::Dispatch(const Event& e) {
  Channel* c = Find(e.nId);
  if (!c || c->bClosed) return false;
  // Cleared before the handler runs, so that the handler can post the same kind again.
  c->nPending &= V_UINT8(~e.nKind);
  if ((e.nKind & (kEvRead | kEvClose)) && c->nReceiveGuard > 0) {
    // A pump inside this channel's own PDU dispatch: its reads wait for the outer one.
    c->nDeferred |= e.nKind;
    if (e.nKind == kEvClose) c->nCloseError = e.nError;
    return false;
  }
  // A send callback is pumping inside OnWriteEvent. The outer pass carries on with the queue
  // itself, so a nested write pass is held back.
  if (e.nKind == kEvWrite && c->nSendGuard > 0) {
    c->nDeferred |= kEvWrite;
    return false;
  }
  switch (e.nKind) {
    case kEvConnect: OnConnectEvent(c, e.nError); break;
    case kEvRead: OnReadEvent(c, e.nError); break;
    case kEvWrite: OnWriteEvent(c, e.nError); break;
    case kEvAccept: OnAcceptEvent(c, e.nError); break;
    case kEvClose: OnCloseEvent(c, e.nError); break;
    case kEvQueue:
      if (c->pTransport) c->pTransport->OnQueueEvent();
      break;
    default: return false;
  }
  return true;
}

void Loop::OnConnectEvent(Channel* c, int nError) {
  c->bConnecting = false;
  if (!nError) {
    // Readiness alone does not tell success from failure; SO_ERROR holds the result of the
    // non-blocking connect.
    int nSoError = 0;
    socklen_t n = sizeof nSoError;
    const int fd = c->Fd();
    if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &nSoError, &n) == 0 && nSoError) nError = SocketCode(nSoError);
  }
  VDicomNet* o = c->pOwner;
  if (!nError && o) o->m_bConnected = TRUE;
  if (o) o->OnConnect(nError);
  // OnConnect may have closed the channel. The memory is still there, since closing during a
  // dispatch does not free it.
  if (c->bClosed) return;
  if (nError) {
    CloseChannel(c, false);
    return;
  }
  // Bytes may have come with the connection; queued PDUs may wait.
  Post(c, kEvRead);
  if (c->pHead) Post(c, kEvWrite);
}

// Lets other connections proceed while this one's reads and close are held back. The id is looked
// up again afterwards because the pump may have closed and freed the channel.
int Loop::PumpGuarded(uint64_t nId) {
  if (Channel* c = Find(nId)) ++c->nReceiveGuard;
  const int n = Pump(0, false);
  // Ids are never reused: a channel found now is the one guarded above.
  if (Channel* c = Find(nId)) {
    --c->nReceiveGuard;
    ReleaseGuard(c);
  }
  return n;
}

// Does nothing until the last guard is gone. The read is posted before the close, so data still
// waiting is looked at before the connection ends.
void Loop::ReleaseGuard(Channel* c) {
  if (c->nReceiveGuard > 0 || c->bClosed) return;
  const V_UINT8 nDeferred = c->nDeferred & (kEvRead | kEvClose);
  c->nDeferred &= V_UINT8(~(kEvRead | kEvClose));
  if (nDeferred & kEvRead) Post(c, kEvRead);
  if (nDeferred & kEvClose) Post(c, kEvClose, c->nCloseError);
}

void Loop::OnReadEvent(Channel* c, int nError) {
  VDicomNet* o = c->pOwner;
  if (!o) return;
  if (nError) {
    o->Receive(nError, 0, nullptr, 0);
    return;
  }
  // Buffered bytes are parsed before the socket is read. The loop ends after one PDU, one oversize
  // report, an empty socket, the read limit or the end of the stream.
  for (int nReads = 0;;) {
    const Framer::Item item = c->framer.Next();
    if (item.kind == Framer::Item::Pdu) {
      // The PDU lies in the framer's buffer during Receive. The guard stops a pump started by the
      // callback from reading into this channel meanwhile.
      ++c->nReceiveGuard;
      o->Receive(DICOM_SUCCESS, item.nType, item.pBuffer, item.nSize);
      --c->nReceiveGuard;
      if (c->bClosed) return;
      c->framer.Consume();
      // One PDU per event: the next one, buffered or still in the socket, waits its turn.
      if (c->framer.Held() > 0 || c->bMaybeMore || c->bEndOfStream || c->bHangup || c->pTransport->HasBufferedInput())
        Post(c, kEvRead);
      ReleaseGuard(c);
      return;
    }
    if (item.kind == Framer::Item::Oversize) {
      o->Receive(DICOM_ERROR_PDU_LENGTH, item.nType, nullptr, 0);
      if (!c->bClosed) Post(c, kEvRead);
      return;
    }
    // Tested only when Next has nothing more, so complete PDUs that came before the end are still
    // delivered, one per event.
    if (c->bEndOfStream) {
      // Whatever is held is an unfinished PDU: it goes without an event.
      c->framer.Release();
      Post(c, kEvClose, c->nCloseError);
      return;
    }
    if (nReads >= kMaxReadsPerEvent) {
      Post(c, kEvRead);
      return;
    }
    // The buffer grows only while bytes keep coming; otherwise a small read of our own
    // is appended, so that a peer that sends a little and stalls pins little memory.
    size_t nSpace = 0;
    V_UINT8* p = c->framer.ReadSpace(c->bLastReadFull, &nSpace);
    V_UINT8 small[Framer::kMinRead];
    // Space smaller than kMinRead is not used directly; the bytes go through the stack buffer and
    // Append.
    const bool bDirect = p && nSpace >= Framer::kMinRead;
    if (!bDirect) {
      if (c->bLastReadFull) {
        o->Receive(DICOM_ERROR_MEMORY, 0, nullptr, 0);
        return;
      }
      p = small;
      nSpace = sizeof small;
    }
    const ssize_t r = c->pTransport->Read(p, nSpace);
    ++nReads;
    if (r > 0) {
      if (bDirect) {
        c->framer.Commit(size_t(r));
      } else if (!c->framer.Append(small, size_t(r))) {
        o->Receive(DICOM_ERROR_MEMORY, 0, nullptr, 0);
        return;
      }
      // A full read suggests more is coming and lets ReadSpace grow the buffer next time; a short
      // one keeps memory as it is.
      c->bLastReadFull = size_t(r) == nSpace;
      // Only EAGAIN proves the socket empty: with edge-triggered readiness a short read
      // does not, and bytes left behind would get no new edge.
      c->bMaybeMore = true;
      continue;
    }
    // The peer has finished sending. Going round once more lets the branch above release the
    // remains and post the close.
    if (r == 0) {
      c->bEndOfStream = true;
      c->nCloseError = DICOM_SUCCESS;
      continue;
    }
    if (r == -EAGAIN) {
      c->bMaybeMore = false;
      c->bLastReadFull = false;
      if (c->pTransport->HasBufferedInput()) Post(c, kEvRead);
      return;
    }
    // A read error ends the stream in the same way, only with its code kept for the close event.
    c->bEndOfStream = true;
    c->nCloseError = SocketCode(int(-r));
  }
}

void Loop::OnWriteEvent(Channel* c, int nError) {
  VDicomNet* o = c->pOwner;
  if (!o || c->bConnecting) return;  // posted again once connected
  if (nError) {
    o->RaiseSend(nError, c->pHead ? c->pHead->Bytes()[0] : 0, 0, c->pHead ? c->pHead->Bytes() : nullptr);
    return;
  }
  // After about 4 MiB in one event the rest is posted again, so that a fast receiver does not hold
  // up the other connections.
  size_t nBudget = kWriteBytesPerEvent;
  while (c->pHead) {
    iovec iov[kMaxIov];
    int k = 0;
    for (SendEntry* e = c->pHead; e && k < kMaxIov; e = e->pNext)
      iov[k++] = {e->Bytes() + e->nSent, size_t(e->nTotal - e->nSent)};
    const ssize_t r = c->pTransport->Write(iov, k);
    if (r == -EAGAIN) {
      c->bWantWrite = true;
      return;
    }
    if (r < 0) {
      // The entry stays at the head; nothing is retried until the next Send.
      o->RaiseSend(SocketCode(int(-r)), c->pHead->Bytes()[0], 0, c->pHead->Bytes());
      return;
    }
    // Finished entries move to a list of their own before any callback runs. A callback may queue
    // more PDUs or close the channel, and neither then touches the entries being reported.
    SendEntry* pDone = nullptr;
    SendEntry** ppDoneTail = &pDone;
    size_t nLeft = size_t(r);
    while (nLeft && c->pHead) {
      SendEntry* e = c->pHead;
      const size_t nTake = std::min<size_t>(nLeft, e->nTotal - e->nSent);
      e->nSent += V_UINT32(nTake);
      // The send event reports the bytes of the last write only: an entry of 100 bytes with 60
      // sent earlier reports 40.
      e->nLastCall = V_UINT32(nTake);
      nLeft -= nTake;
      if (e->nSent < e->nTotal) break;
      c->pHead = e->pNext;
      if (!c->pHead) c->pTail = nullptr;
      c->nQueued -= e->nTotal;
      e->pNext = nullptr;
      *ppDoneTail = e;
      ppDoneTail = &e->pNext;
    }
    ++c->nSendGuard;
    while (pDone) {
      SendEntry* e = pDone;
      pDone = e->pNext;
      // Once a callback has closed the channel, the remaining entries are freed without a report.
      if (!c->bClosed && c->pOwner) c->pOwner->RaiseSend(DICOM_SUCCESS, e->Bytes()[0], e->nLastCall, e->Bytes());
      VK_FREE(e);
    }
    --c->nSendGuard;
    if (c->bClosed) return;
    c->nDeferred &= V_UINT8(~kEvWrite);  // this pass goes on with whatever was queued
    if (size_t(r) >= nBudget) {
      Post(c, kEvWrite);
      return;
    }
    nBudget -= size_t(r);
  }
}

void Loop::OnAcceptEvent(Channel* c, int nError) {
  if (c->pOwner) c->pOwner->OnAccept(nError);
}

// For an accepted connection the event goes to the object of its listener, with the connection as
// argument, while that listener still exists. Otherwise the connection's own object gets it.
void Loop::OnCloseEvent(Channel* c, int nError) {
  VDicomNet* o = c->pOwner;
  if (o) {
    o->m_bConnected = FALSE;
    VDicomNet* pTarget = o;
    if (c->nServerId) {
      Channel* s = Find(c->nServerId);
      if (s && s->pOwner) pTarget = s->pOwner;
    }
    pTarget->OnClose(nError, o);
  }
  // The callback comes first, while the object is still attached to its channel; it may already
  // have closed the channel itself.
  if (!c->bClosed) CloseChannel(c, false);
}

// ---------------------------------------------------------------- library-wide

namespace {
constinit std::atomic<bool> g_bStarted{false};
}

// The acquire load pairs with the release store below: a thread that sees true also sees what was
// written before the flag was set.
bool IsStarted() { return g_bStarted.load(std::memory_order_acquire); }
void SetStarted(bool b) { g_bStarted.store(b, std::memory_order_release); }

// Does not create a loop: a thread without one has no events waiting, so the answer is 0.
int PumpPending() {
  Loop* p = Loop::CurrentIfAny();
  return p ? p->Pump(0, false) : 0;
}

int PumpPendingGuarded(uint64_t nId) {
  Loop* p = Loop::CurrentIfAny();
  return p ? p->PumpGuarded(nId) : 0;
}

}  // namespace vkd::net

using vkd::net::Loop;

// ---------------------------------------------------------------- pump calls

int VDicomNet::PumpMessages(V_UINT32 timeoutMs) {
  // Memory errors end here as 0, the same value as a round without events, so the exception does
  // not reach the caller.
  try {
    Loop* p = Loop::Current();
    return p ? p->Pump(timeoutMs, true) : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// Waits without a time limit and returns when a pump reports the quit. 0 is also the result when
// no loop could be made or memory ran out.
int VDicomNet::RunMessageLoop() {
  try {
    Loop* p = Loop::Current();
    if (!p) return 0;
    for (;;)
      if (p->Pump(0xFFFFFFFFu, true) < 0) return p->QuitCode();
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void VDicomNet::PostQuitMessage(int code) {
  Loop* p = Loop::Current();
  if (p) p->PostQuit(code);
}

// Returns the epoll descriptor of this thread's loop, for use in another poll loop, or -1 when
// there is none. The loop keeps ownership and closes it when the thread ends.
int VDicomNet::GetMessageFd() {
  Loop* p = Loop::Current();
  return p ? p->MessageFd() : -1;
}

VKDICOM_API int V_DicomPumpMessages(V_UINT32 timeoutMs) { return VDicomNet::PumpMessages(timeoutMs); }
VKDICOM_API int V_DicomRunMessageLoop(void) { return VDicomNet::RunMessageLoop(); }
VKDICOM_API void V_DicomPostQuitMessage(int code) { VDicomNet::PostQuitMessage(code); }
VKDICOM_API int V_DicomGetMessageFd(void) { return VDicomNet::GetMessageFd(); }
