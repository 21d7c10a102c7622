// The event loop: threads, order, re-entrance, nested pumps, quits and the message fd.
// Each case names the fault it catches.
#include "NetSupport.hpp"

#include <atomic>
#include <cstring>
#include <memory>

namespace {

using namespace vknet;
using vkd::net::NetAccess;
using vkd::net::TestChannel;
using Clock = std::chrono::steady_clock;

// Each case sets up connections, pumps the loop of the test thread and compares the events that a
// Recorder logged with what may happen. The cases are plain functions listed in kCases and run by
// the Loop suite; the Reentry suite crosses five handlers with three actions. RawPair gives a
// client whose far end is a bare socket, Server accepts connections into Recorders of its own, and
// TestChannel feeds bytes and takes written ones with no socket in the test. Events are delivered
// by pumping, so a case can make several things ready first and then see their order.
uint16_t PortOf(VDicomNet& n) {
  V_WCHAR b[32];
  V_UINT16 nPort = 0;
  EXPECT_EQ(n.GetHostInfo(b, 32, &nPort), 0);
  return nPort;
}

// A client connected to a raw listener; fd is the peer's end.
struct RawPair {
  RawListener listener;
  std::unique_ptr<Recorder> client;
  int fd = -1;
  // Accept runs before any pump because the kernel completes the TCP handshake by itself. The pump
  // afterwards delivers the connect event, so a case starts with that event already in the log.
  explicit RawPair(std::vector<Event>* pLog = nullptr) : client(std::make_unique<Recorder>(pLog)) {
    EXPECT_EQ(client->Connect(u"127.0.0.1", 0, u"127.0.0.1", listener.nPort), 0);
    fd = listener.Accept();
    EXPECT_GE(fd, 0);
    Recorder* c = client.get();
    EXPECT_TRUE(PumpUntil([c] { return c->Count("connect") > 0; }));
  }
  ~RawPair() {
    if (fd >= 0) close(fd);
  }
};

// A server of ours that accepts every connection into a fresh Recorder.
struct Server {
  std::vector<Event>* pLog;
  // Declared before clients, so the accepted connections are destroyed first and their listener
  // after them.
  Recorder listener;
  std::vector<std::unique_ptr<Recorder>> clients;
  explicit Server(std::vector<Event>* log = nullptr) : pLog(log), listener(log) {
    EXPECT_EQ(listener.Listen(u"127.0.0.1", 0, 64), 0);
    listener.onAccept = [this](Recorder* s, int) {
      auto c = std::make_unique<Recorder>(pLog);
      // Takes one connection for each event and relies on the loop to report again while more are
      // waiting. If Accept fails, c frees the Recorder.
      if (s->Accept(c.get()) == 0) clients.push_back(std::move(c));
    };
  }
  uint16_t Port() { return PortOf(listener); }
};

// The name becomes the test's name; the fault is printed with a failure.
struct LoopCase {
  const char* name;
  const char* fault;
  std::function<void()> run;
};

// ---------------------------------------------------------------- the cases

void EventsStayOnTheirThread() {
  RawListener l;
  Recorder r;
  ASSERT_EQ(r.Connect(u"127.0.0.1", 0, u"127.0.0.1", l.nPort), 0);
  const int fd = l.Accept();
  ASSERT_GE(fd, 0);
  // The bytes are there before the other thread pumps, so that thread would pick up the events if
  // they were not tied to the thread that connected.
  ASSERT_TRUE(WriteAll(fd, ReleaseRequest()));
  std::thread other([] {
    for (int i = 0; i < 5; ++i) VDicomNet::PumpMessages(30);
  });
  other.join();
  EXPECT_TRUE(r.Log().empty());
  ASSERT_TRUE(PumpUntil([&] { return r.Count("receive") == 1; }));
  // Exactly the connect and the receive, with nothing delivered twice.
  ASSERT_EQ(r.Log().size(), 2u);
  EXPECT_EQ(r.Log()[0].kind, "connect");
  for (const Event& e : r.Log()) EXPECT_EQ(e.thread, std::this_thread::get_id());
  close(fd);
}

// Send only queues: the queue holds the full 1006 bytes, header included, and the peer sees
// nothing for 100 ms. The first pump writes them and reports one send event of the same size.
void NothingIsWrittenInsideSend() {
  RawPair p;
  const Bytes pdu = PatternPdu(0x04, 1000);
  ASSERT_EQ(SendPdu(p.client.get(), pdu), 0);
  EXPECT_EQ(p.client->GetQueueSend(), pdu.size());
  EXPECT_FALSE(Readable(p.fd, 100));
  VDicomNet::PumpMessages(0);
  EXPECT_EQ(ReadExactly(p.fd, pdu.size()), pdu);
  EXPECT_EQ(p.client->GetQueueSend(), 0u);
  EXPECT_EQ(p.client->Count("send"), 1u);
  EXPECT_EQ(p.client->Log().back().nSize, pdu.size());
}

void LastPduComesBeforeTheClose() {
  RawPair p;
  int nOn = 1;
  // Corking holds the 10 bytes back until the shutdown, so data and end of stream arrive together
  // and one wakeup can show both.
  setsockopt(p.fd, IPPROTO_TCP, TCP_CORK, &nOn, sizeof nOn);
  ASSERT_TRUE(WriteAll(p.fd, ReleaseResponse()));
  shutdown(p.fd, SHUT_WR);  // the FIN rides with the corked data
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Recorder* c = p.client.get();
  ASSERT_TRUE(PumpUntil([c] { return c->Count("close") == 1; }));
  const auto& log = c->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(Describe(log[1]), "receive(0,6,10)");
  EXPECT_EQ(Describe(log[2]), "close(0,0,0)");
  // A connection without a server gets itself as the closed object; a listener gets the client
  // that closed.
  EXPECT_EQ(log[2].pNet, c);
}

void ConnectComesBeforeAnyRead() {
  RawListener l;
  Recorder r;
  ASSERT_EQ(r.Connect(u"127.0.0.1", 0, u"127.0.0.1", l.nPort), 0);
  const int fd = l.Accept();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, ReleaseRequest()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both ready before the first pump
  ASSERT_TRUE(PumpUntil([&] { return r.Count("receive") == 1; }));
  ASSERT_GE(r.Log().size(), 2u);
  EXPECT_EQ(Describe(r.Log()[0]), "connect(0,0,0)");
  EXPECT_TRUE(r.IsConnected());
  close(fd);
}

void IgnoredAcceptFiresOnce() {
  Recorder s;
  ASSERT_EQ(s.Listen(u"127.0.0.1", 0, 16), 0);
  const uint16_t nPort = PortOf(s);
  int fds[5];
  for (int& fd : fds) ASSERT_GE(fd = RawConnect(nPort), 0);
  // Five connections wait through 20 rounds and the handler accepts none of them. One event is
  // expected for all of that, and the connections must still be there to accept afterwards.
  for (int i = 0; i < 20; ++i) VDicomNet::PumpMessages(10);
  EXPECT_EQ(s.Count("accept"), 1u);
  std::vector<std::unique_ptr<Recorder>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Recorder>());
    EXPECT_EQ(s.Accept(clients.back().get()), 0);
  }
  Recorder extra;
  // The queue is empty after five; a sixth Accept reports that it would block and leaves the
  // client count alone.
  EXPECT_EQ(s.Accept(&extra), DICOM_ERROR_NET_WOULDBLOCK);
  EXPECT_EQ(s.GetClientCount(), 5u);
  for (int fd : fds) close(fd);
}

void StaleEventsDoNotReachANewConnection() {
  // Two connections with bytes waiting; whichever is dispatched first closes the other
  // and connects a third, which gets the closed one's descriptor number.
  std::vector<Event> log;
  RawPair a(&log), b(&log);
  RawListener quiet;
  Recorder fresh(&log);
  // The two start values differ, so the comparison below cannot pass if the handler never ran.
  int nReusedFd = -1, nClosedFd = -2;
  Recorder* pClosed = nullptr;
  auto handler = [&](Recorder* self, int, V_UINT8, V_UINT8*, V_UINT32) {
    // Only the first receive acts. Either connection may come first, so both have the same
    // handler.
    if (pClosed) return;
    Recorder* other = self == a.client.get() ? b.client.get() : a.client.get();
    // Read before the close, while the object still has its descriptor.
    nClosedFd = NetAccess::Fd(other);
    other->Close();
    pClosed = other;
    // A new socket gets the lowest free descriptor number, which is the one just closed. The
    // connect has to follow directly for that.
    EXPECT_EQ(fresh.Connect(u"127.0.0.1", 0, u"127.0.0.1", quiet.nPort), 0);
    nReusedFd = NetAccess::Fd(&fresh);
  };
  a.client->onReceive = handler;
  b.client->onReceive = handler;
  ASSERT_TRUE(WriteAll(a.fd, PatternPdu(0x04, 3000)));
  ASSERT_TRUE(WriteAll(b.fd, PatternPdu(0x04, 3000)));
  // Both connections should be ready before the pump, so that the closed one's event is already
  // collected when its descriptor is reused.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(PumpUntil([&] { return fresh.Count("connect") == 1; }));
  for (int i = 0; i < 5; ++i) VDicomNet::PumpMessages(10);
  ASSERT_NE(pClosed, nullptr);
  // Confirms the setup: without the reused number, the checks below would prove nothing.
  EXPECT_EQ(nReusedFd, nClosedFd);
  EXPECT_EQ(fresh.Count("receive"), 0u);
  EXPECT_EQ(fresh.Count("close"), 0u);
  EXPECT_EQ(pClosed->Count("receive"), 0u);
  EXPECT_TRUE(fresh.IsConnected());
}

void NestedPumpLeavesTheChannelsOwnReads() {
  RawPair p;
  Recorder* c = p.client.get();
  // Keeps the peer from writing until the handler is in place.
  std::atomic<bool> bGo{false};
  std::thread peer([&] {
    while (!bGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 10; ++i) {
      WriteAll(p.fd, PatternPdu(0x04, 5000 + i, uint8_t(i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int nDepth = 0, nNestedReceives = 0;
  bool bReplySeen = false;
  c->onReceive = [&](Recorder* self, int, V_UINT8, V_UINT8* pBuffer, V_UINT32 nBytes) {
    // A receive inside the nested pump would mean this connection was read again while its PDU was
    // still being handled. It is counted and not acted on, so the test ends either way.
    if (nDepth > 0) {
      ++nNestedReceives;
      return;
    }
    ++nDepth;
    // Compared again after the nested pumps, which last about 100 ms while the peer goes on
    // writing every 5 ms. A moved or overwritten buffer would show.
    const Bytes copy(pBuffer, pBuffer + nBytes);
    EXPECT_EQ(SendPdu(self, ReleaseRequest()), 0);
    for (int i = 0; i < 10; ++i) VDicomNet::PumpMessages(10);
    // The connection's own writes went on inside the nested pump.
    if (!bReplySeen) bReplySeen = Readable(p.fd, 0);
    EXPECT_EQ(Bytes(pBuffer, pBuffer + nBytes), copy);
    --nDepth;
  };
  bGo = true;
  ASSERT_TRUE(PumpUntil([&] { return c->Count("receive") == 10; }));
  peer.join();
  EXPECT_EQ(nNestedReceives, 0);
  EXPECT_TRUE(bReplySeen);
  const auto& log = c->Log();
  size_t k = 0;
  for (const Event& e : log)
    if (e.kind == "receive") {
      // Size and pattern both depend on the position: the third receive must have 5002 bytes after
      // the header and pattern 2. A lost, repeated or swapped PDU breaks the match.
      EXPECT_EQ(e.bytes, PatternPdu(0x04, uint32_t(5000 + k), uint8_t(k)));
      ++k;
    }
}

// The quit is posted inside a handler, so two nested pumps meet it before the outer loop does. The
// first must give up well before its 2000 ms limit, the second must still report -1, and
// RunMessageLoop must return the posted 7.
void NestedPumpsLeaveAQuitPending() {
  Recorder r;
  auto ch = TestChannel::Attach(&r);
  ASSERT_TRUE(ch);
  bool bNestedSawQuit = false;
  r.onReceive = [&](Recorder*, int, V_UINT8, V_UINT8*, V_UINT32) {
    VDicomNet::PostQuitMessage(7);
    const auto t0 = Clock::now();
    EXPECT_FALSE(NetAccess::PumpUntil([] { return false; }, 2000));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    bNestedSawQuit = NetAccess::PumpPending() == -1;
  };
  ch->Feed(ReleaseRequest());
  EXPECT_EQ(VDicomNet::RunMessageLoop(), 7);
  EXPECT_TRUE(bNestedSawQuit);
  EXPECT_GE(VDicomNet::PumpMessages(0), 0);  // the outer loop cleared it
}

// A pump returns -1 for a pending quit and clears it, so the next one returns 0. A message loop
// returns the posted code instead. The V_Dicom functions must act like the members.
void PumpCallsReportAndClearAQuit() {
  VDicomNet::PostQuitMessage(3);
  EXPECT_EQ(VDicomNet::PumpMessages(0), -1);
  EXPECT_EQ(VDicomNet::PumpMessages(0), 0);
  VDicomNet::PostQuitMessage(4);
  EXPECT_EQ(V_DicomRunMessageLoop(), 4);
  V_DicomPostQuitMessage(5);
  // A pending quit ends the call even though it was allowed to wait a second.
  EXPECT_EQ(V_DicomPumpMessages(1000), -1);
}

void ClosingAListenerClosesItsClients() {
  std::vector<Event> log;
  Server s(&log);
  int fds[3];
  for (int& fd : fds) ASSERT_GE(fd = RawConnect(s.Port()), 0);
  ASSERT_TRUE(PumpUntil([&] { return s.clients.size() == 3; }));
  ASSERT_EQ(s.listener.GetClientCount(), 3u);
  // Clients are indexed in the order they were accepted, and the index after the last gives null.
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(s.listener.GetClient(i), s.clients[i].get());
  EXPECT_EQ(s.listener.GetClient(3), nullptr);
  EXPECT_EQ(s.clients[1]->GetServer(), &s.listener);
  s.listener.Close();
  EXPECT_EQ(s.listener.GetClientCount(), 0u);
  EXPECT_FALSE(s.listener.IsActivated());
  for (auto& c : s.clients) {
    EXPECT_FALSE(c->IsActivated());
    EXPECT_EQ(c->GetServer(), nullptr);
  }
  for (int i = 0; i < 5; ++i) VDicomNet::PumpMessages(10);
  // Closing from this side is not reported: neither the listener nor its clients may log a close,
  // even after further pumps.
  for (const Event& e : log) EXPECT_NE(e.kind, "close");
  for (int fd : fds) {
    ASSERT_TRUE(Readable(fd, 2000));
    char b;
    // Zero from recv is the orderly end of the stream, so each peer saw a real close and not a
    // reset.
    EXPECT_EQ(recv(fd, &b, 1, 0), 0);
    close(fd);
  }
}

// The thread ends with a listener and both ends of a connection open and one PDU queued. The
// objects outlive it on the heap, so this thread can check that its end closed the sockets,
// cleared the queue and emptied the client list.
void ThreadEndWithLiveConnections() {
  const int nFdsBefore = OpenDescriptors();
  std::vector<Event> log;
  Recorder* pListener = nullptr;
  Recorder* pClient = nullptr;
  Recorder* pAccepted = nullptr;
  std::thread t([&] {
    pListener = new Recorder(&log);
    pClient = new Recorder(&log);
    pAccepted = new Recorder(&log);
    ASSERT_EQ(pListener->Listen(u"127.0.0.1", 0, 4), 0);
    pListener->onAccept = [&](Recorder* s, int) { s->Accept(pAccepted); };
    ASSERT_EQ(pClient->Connect(u"127.0.0.1", 0, u"127.0.0.1", PortOf(*pListener)), 0);
    ASSERT_TRUE(PumpUntil([&] { return pClient->IsConnected() && pAccepted->IsConnected(); }));
    SendPdu(pClient, ReleaseRequest());  // queued, never pumped
  });
  t.join();
  ASSERT_NE(pAccepted, nullptr);
  // Taken after the thread has ended. Deleting the objects from this thread must not add events,
  // since the loop they belonged to is gone.
  const size_t nEvents = log.size();
  EXPECT_EQ(OpenDescriptors(), nFdsBefore);
  EXPECT_FALSE(pClient->IsActivated());
  EXPECT_FALSE(pListener->IsActivated());
  EXPECT_EQ(pListener->GetClientCount(), 0u);
  EXPECT_EQ(pClient->GetQueueSend(), 0u);
  delete pAccepted;
  delete pListener;
  delete pClient;
  EXPECT_EQ(log.size(), nEvents);
}

void MessageFdMirrorsPendingWork() {
  const int fd = VDicomNet::GetMessageFd();
  ASSERT_GE(fd, 0);
  // Polls with no wait, so it gives the state at this moment.
  auto readable = [fd] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  // Handles whatever is left over first; otherwise old work would keep the fd readable.
  Drain();
  EXPECT_FALSE(readable());
  Recorder r;
  auto ch = TestChannel::Attach(&r);
  ASSERT_TRUE(ch);
  ASSERT_EQ(SendPdu(&r, ReleaseRequest()), 0);
  // A queued PDU is work for the loop, so Send alone must make the fd readable. One pump writes it
  // and reports one piece of work.
  EXPECT_TRUE(readable());
  EXPECT_EQ(VDicomNet::PumpMessages(0), 1);
  EXPECT_FALSE(readable());
  EXPECT_EQ(ch->TakeWritten(), ReleaseRequest());
  // Socket readiness too.
  RawPair p;
  Drain();
  EXPECT_FALSE(readable());
  ASSERT_TRUE(WriteAll(p.fd, ReleaseResponse()));
  pollfd w{fd, POLLIN, 0};
  // Loopback delivery takes a moment, hence a poll with a time limit in place of the lambda.
  EXPECT_EQ(poll(&w, 1, 2000), 1);
  EXPECT_EQ(VDicomNet::PumpMessages(0), 1);
  // Whatever the read left posted, the fd tells: readable exactly when a pump has work.
  for (int i = 0; i < 10; ++i) {
    const bool bReadable = readable();
    EXPECT_EQ(bReadable, VDicomNet::PumpMessages(0) != 0);
    if (!bReadable) break;
  }
  EXPECT_FALSE(readable());
  VDicomNet::PostQuitMessage(1);
  // A posted quit counts as pending work too, until a pump has reported it.
  EXPECT_TRUE(readable());
  EXPECT_EQ(VDicomNet::PumpMessages(0), -1);
  EXPECT_FALSE(readable());
}

// With nothing to do, a pump must last its full 200 ms. With data arriving after 50 ms, a 10
// second pump must end early and report one event; the 5 second bound leaves room for a slow
// machine.
void PumpWaitsExactlyAsAsked() {
  Drain();
  auto t0 = Clock::now();
  EXPECT_EQ(VDicomNet::PumpMessages(200), 0);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(200));

  RawPair p;
  Drain();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteAll(p.fd, ReleaseRequest());
  });
  t0 = Clock::now();
  EXPECT_EQ(VDicomNet::PumpMessages(10000), 1);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(5000));
  writer.join();
}

void EachConnectionAdvancesOnePduPerRound() {
  std::vector<Event> log;
  std::vector<std::unique_ptr<Recorder>> conns;
  std::vector<std::shared_ptr<TestChannel>> chans;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<Recorder>(&log));
    chans.push_back(TestChannel::Attach(conns.back().get()));
    ASSERT_TRUE(chans.back());
    Bytes burst;
    for (int k = 0; k < 5; ++k) Append(burst, PatternPdu(0x04, 100 + k));
    // All five PDUs are there in one piece before the first round, so only the loop's own limit
    // can spread them out.
    chans.back()->Feed(burst);
  }
  std::vector<size_t> previous(100, 0);
  for (int round = 0; round < 20; ++round) {
    VDicomNet::PumpMessages(0);
    for (int i = 0; i < 100; ++i) {
      const size_t n = conns[i]->Count("receive");
      // One PDU at most for a connection in a round. Five rounds are enough at best; the 20 leave
      // some spare.
      EXPECT_LE(n - previous[i], 1u) << "connection " << i << " round " << round;
      previous[i] = n;
    }
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(previous[i], 5u);
}

void QueuedBytesLeaveOnClose() {
  RawPair p;
  const Bytes pdu = PatternPdu(0x05, 4);
  ASSERT_EQ(pdu.size(), 10u);
  ASSERT_EQ(SendPdu(p.client.get(), pdu), 0);
  // No pump runs between Send and Close, so the bytes can only leave in Close itself. The peer
  // must read all 10 of them and then the end of the stream.
  p.client->Close();
  EXPECT_EQ(p.client->Count("send"), 0u);  // written without events
  EXPECT_EQ(ReadExactly(p.fd, 10), pdu);
  ASSERT_TRUE(Readable(p.fd, 2000));
  char b;
  EXPECT_EQ(recv(p.fd, &b, 1, 0), 0);
}

void SendErrorKeepsTheEntry() {
  Recorder r;
  auto ch = TestChannel::Attach(&r);
  ASSERT_TRUE(ch);
  ASSERT_EQ(SendPdu(&r, ReleaseRequest()), 0);
  ch->PeerReset();
  // Only the failed write is reported; the PDU stays queued until the close frees it.
  ASSERT_TRUE(PumpUntil([&] { return r.Count("close") == 1; }));
  const auto& log = r.Log();
  // The failed write and the close, nothing else: a retry would add another send event. The size
  // of the failed send is 0, as no byte left.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(Describe(log[0]), "send(54,5,0)");
  EXPECT_EQ(Describe(log[1]), "close(36,0,0)");
}

void BlockedQueueGoesOnAndReportsEachEntry() {
  Recorder r;
  auto ch = TestChannel::Attach(&r);
  ASSERT_TRUE(ch);
  ch->SetWriteLimit(15);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendPdu(&r, PatternPdu(0x04, 4, uint8_t(i))), 0);
  Drain();
  ASSERT_EQ(r.Count("send"), 1u);
  // 15 of 30 bytes were written: the first PDU and half of the second. The queue still says 20,
  // because an entry counts in full until its last byte is out.
  EXPECT_EQ(r.GetQueueSend(), 20u);
  ch->SetWriteLimit(SIZE_MAX);
  Drain();
  ASSERT_EQ(r.Count("send"), 3u);
  // The second entry: 5 bytes went before the block, 5 with the call that completed it.
  EXPECT_EQ(Describe(r.Log()[1]), "send(0,4,5)");
  EXPECT_EQ(Describe(r.Log()[2]), "send(0,4,10)");
  EXPECT_EQ(r.GetQueueSend(), 0u);
  Bytes expected;
  for (int i = 0; i < 3; ++i) Append(expected, PatternPdu(0x04, 4, uint8_t(i)));
  // The bytes must come out in order and unbroken, also across the point where the write stopped.
  EXPECT_EQ(ch->TakeWritten(), expected);
}

void DebugModeSendsToOnSendExt() {
  struct Ext : Recorder {
    std::vector<DICOMNETDEBUGINFOONSEND> infos;
    std::vector<Bytes> buffers;
    void OnSendExt(DICOMNETDEBUGINFOONSEND* p) override {
      infos.push_back(*p);
      // The bytes are copied during the call, as the checks run after the event is over.
      buffers.emplace_back(p->pBuffer, p->pBuffer + p->uBytes);
    }
  } r;
  auto ch = TestChannel::Attach(&r);
  ASSERT_TRUE(ch);
  EXPECT_EQ(r.SetDebugMode(5), 0u);
  // The call returns the previous mode, so this reads back the 5 and sets 0. The send event below
  // must still go to OnSendExt and not to the Recorder's log.
  EXPECT_EQ(r.SetDebugMode(0), 5u);
  ASSERT_EQ(SendPdu(&r, Abort(2, 1)), 0);
  Drain();
  EXPECT_EQ(r.Count("send"), 0u);
  ASSERT_EQ(r.infos.size(), 1u);
  EXPECT_EQ(r.infos[0].uStructSize, sizeof(DICOMNETDEBUGINFOONSEND));
  EXPECT_EQ(r.infos[0].nError, 0);
  EXPECT_EQ(r.infos[0].nPduType, 0x07);
  EXPECT_EQ(r.infos[0].uBytes, 10u);
  EXPECT_EQ(r.buffers[0], Abort(2, 1));
}

void CallbacksAreCalledWithTheObjectAndUserData() {
  struct Seen {
    VDicomNet* pNet = nullptr;
    void* pUser = nullptr;
    int nReceive = 0, nSend = 0, nClose = 0;
  };
  static Seen seen;
  // Static data survives a repeated run in the same process, so the counts start afresh.
  seen = Seen{};
  VDicomNet* n = V_DicomCreateNet(nullptr, DICOM_SECURE_NONE);
  ASSERT_NE(n, nullptr);
  DICOMNETCALLBACK cb{};
  cb.pUserData = &seen;
  // A lambda without captures converts to a plain function pointer; its state has to come in
  // through the user data.
  cb.pfnReceive = [](VDicomNet* p, int, V_UINT8 t, V_UINT8*, V_UINT32 nBytes, void* u) {
    static_cast<Seen*>(u)->pNet = p;
    static_cast<Seen*>(u)->pUser = u;
    // Adds 1 only if both the type and the size are right, so wrong arguments show as a count of
    // 0.
    static_cast<Seen*>(u)->nReceive += t == 0x05 && nBytes == 10;
  };
  cb.pfnSend = [](VDicomNet*, int e, V_UINT8, V_UINT32, void* u) { static_cast<Seen*>(u)->nSend += e == 0; };
  // This connection has no server, so the closed object passed must be the connection itself.
  cb.pfnClose = [](VDicomNet* p, int, VDicomNet* c, void* u) { static_cast<Seen*>(u)->nClose += p == c; };
  V_DicomSetCallback(n, &cb);
  auto ch = TestChannel::Attach(n);
  ASSERT_TRUE(ch);
  // A receive, a send and a close are all made ready before one Drain, and each must be called
  // once.
  ch->Feed(ReleaseRequest());
  ASSERT_EQ(SendPdu(n, ReleaseResponse()), 0);
  ch->PeerClose();
  Drain();
  EXPECT_EQ(seen.pNet, n);
  EXPECT_EQ(seen.pUser, &seen);
  EXPECT_EQ(seen.nReceive, 1);
  EXPECT_EQ(seen.nSend, 1);
  EXPECT_EQ(seen.nClose, 1);
  // Initialize clears the table.
  EXPECT_EQ(n->Initialize(nullptr, DICOM_SECURE_NONE, nullptr), 0);
  auto ch2 = TestChannel::Attach(n);
  ASSERT_TRUE(ch2);
  ch2->Feed(ReleaseRequest());
  Drain();
  // Still 1: the second channel delivered the same PDU, but the cleared table has no function to
  // call.
  EXPECT_EQ(seen.nReceive, 1);
  V_DicomFreeNet(n);
}

// A case runs only if it is listed here, and its name must be unique and usable in a test name.
const LoopCase kCases[] = {
    {"EventsStayOnTheirThread", "events delivered on a thread that did not create the connection",
     EventsStayOnTheirThread},
    {"NothingIsWrittenInsideSend", "writing inside Send, or a lost FD_WRITE", NothingIsWrittenInsideSend},
    {"LastPduComesBeforeTheClose", "OnClose before the last PDU", LastPduComesBeforeTheClose},
    {"ConnectComesBeforeAnyRead", "order bugs that break a handshake later", ConnectComesBeforeAnyRead},
    {"IgnoredAcceptFiresOnce", "FD_ACCEPT busy loop", IgnoredAcceptFiresOnce},
    {"StaleEventsDoNotReachANewConnection", "stale events acting on a reused descriptor",
     StaleEventsDoNotReachANewConnection},
    {"NestedPumpLeavesTheChannelsOwnReads", "a PDU dispatched twice or its buffer moved under the dispatcher",
     NestedPumpLeavesTheChannelsOwnReads},
    {"NestedPumpsLeaveAQuitPending", "a quit swallowed by a nested pump", NestedPumpsLeaveAQuitPending},
    {"PumpCallsReportAndClearAQuit", "a quit reported twice or never", PumpCallsReportAndClearAQuit},
    {"ClosingAListenerClosesItsClients", "missing cascade, dangling server pointers, a stray OnClose",
     ClosingAListenerClosesItsClients},
    {"ThreadEndWithLiveConnections", "leaked descriptors, events after exit, touching a dead loop",
     ThreadEndWithLiveConnections},
    {"MessageFdMirrorsPendingWork", "an fd that an external poller cannot trust", MessageFdMirrorsPendingWork},
    {"PumpWaitsExactlyAsAsked", "a wrong wait", PumpWaitsExactlyAsAsked},
    {"EachConnectionAdvancesOnePduPerRound", "one connection starving the others",
     EachConnectionAdvancesOnePduPerRound},
    {"QueuedBytesLeaveOnClose", "queued bytes lost on close", QueuedBytesLeaveOnClose},
    {"SendErrorKeepsTheEntry", "a send error retried or reported as success", SendErrorKeepsTheEntry},
    {"BlockedQueueGoesOnAndReportsEachEntry", "send events lost or merged when the socket blocks",
     BlockedQueueGoesOnAndReportsEachEntry},
    {"DebugModeSendsToOnSendExt", "send events to the wrong member after SetDebugMode", DebugModeSendsToOnSendExt},
    {"CallbacksAreCalledWithTheObjectAndUserData", "callbacks with the wrong arguments",
     CallbacksAreCalledWithTheObjectAndUserData},
};

class Loop : public NetTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(Loop, Case) {
  SCOPED_TRACE(GetParam().fault);
  // The cases return void because the fatal ASSERT macros leave the function with a plain return.
  GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Net, Loop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- handlers that close or delete

enum class Where { Connect, Accept, Receive, Send, Close };
enum class Action { Close, DeleteThis, DeleteOther };

struct ReentryCase {
  Where where;
  Action action;
};

// Indexes both arrays by enum value, so their order must follow Where and Action. Receive with
// DeleteThis gives OnReceive_DeleteThis.
std::string Name(const ReentryCase& c) {
  const char* w[] = {"OnConnect", "OnAccept", "OnReceive", "OnSend", "OnClose"};
  const char* a[] = {"Close", "DeleteThis", "DeleteOther"};
  return std::string(w[int(c.where)]) + "_" + a[int(c.action)];
}

class Reentry : public NetTest, public ::testing::WithParamInterface<ReentryCase> {};

// One handler closes its object, deletes it or deletes another one in the middle of the dispatch.
// The loop must then drop the events it already holds for that object and go on without touching
// it. What each object logged afterwards shows whether it did.
TEST_P(Reentry, HandlerMayCloseOrDelete) {
  const ReentryCase c = GetParam();
  std::vector<Event> log;
  // The other object has a connection with bytes waiting: its events are queued.
  auto other = std::make_unique<RawPair>(&log);
  ASSERT_TRUE(WriteAll(other->fd, ReleaseRequest()));
  Recorder* pOther = other->client.get();
  bool bActed = false;
  // Kept only to compare addresses with the log; it is not followed after the deletion.
  Recorder* pDeleted = nullptr;
  size_t nLogAtAction = 0;
  // Acts once, on the first event that reaches it, and notes the log size at that moment so that
  // later events can be told apart. The handlers call it as their last step, since with DeleteThis
  // their own object is gone when it returns.
  auto act = [&](Recorder* self, const V_UINT8* pBuffer, const Bytes* pExpected) {
    if (bActed) return;
    bActed = true;
    nLogAtAction = log.size();
    switch (c.action) {
      case Action::Close: self->Close(); break;
      case Action::DeleteThis:
        pDeleted = self;
        delete self;
        break;
      case Action::DeleteOther:
        pDeleted = pOther;
        // Only the Recorder goes. The raw socket and the listener of the pair stay open, so the
        // waiting bytes remain a possible source of events for the deleted object.
        other->client.reset();
        break;
    }
    // The PDU being dispatched stays readable after the handler closed its connection.
    if (pBuffer && pExpected) {
      // This also runs after a delete, so the buffer has to outlive the object until the handler
      // returns.
      EXPECT_EQ(std::memcmp(pBuffer, pExpected->data(), pExpected->size()), 0);
    }
  };

  RawListener l;
  // A plain pointer, because with DeleteThis the handler frees it; otherwise the test does so at
  // the end.
  Recorder* self = new Recorder(&log);
  Recorder* pServer = nullptr;
  std::unique_ptr<Recorder> accepted;
  int fd = -1;
  const Bytes pdu = PatternPdu(0x04, 2000);
  switch (c.where) {
    case Where::Connect:
      self->onConnect = [&](Recorder* s, int) { act(s, nullptr, nullptr); };
      ASSERT_EQ(self->Connect(u"127.0.0.1", 0, u"127.0.0.1", l.nPort), 0);
      fd = l.Accept();
      break;
    case Where::Accept:
      pServer = self;
      ASSERT_EQ(self->Listen(u"127.0.0.1", 0, 4), 0);
      self->onAccept = [&](Recorder* s, int) {
        // The accepted connection belongs to the test and not to the listener, so it is still
        // there after its listener was closed or deleted in the handler.
        accepted = std::make_unique<Recorder>(&log);
        s->Accept(accepted.get());
        act(s, nullptr, nullptr);
      };
      fd = RawConnect(PortOf(*self));
      break;
    case Where::Receive:
    case Where::Send:
    case Where::Close:
      ASSERT_EQ(self->Connect(u"127.0.0.1", 0, u"127.0.0.1", l.nPort), 0);
      fd = l.Accept();
      ASSERT_TRUE(PumpUntil([&] { return self->IsConnected(); }));
      if (c.where == Where::Receive) {
        self->onReceive = [&](Recorder* s, int, V_UINT8, V_UINT8* p, V_UINT32) { act(s, p, &pdu); };
        WriteAll(fd, pdu);
        WriteAll(fd, pdu);  // a second PDU that must not be dispatched after a close
      } else if (c.where == Where::Send) {
        self->onSend = [&](Recorder* s, int, V_UINT8, V_UINT32) { act(s, nullptr, nullptr); };
        SendPdu(self, pdu);
        // A second PDU is queued so that a close in the first send event leaves something that
        // must not be reported.
        SendPdu(self, pdu);
      } else {
        self->onClose = [&](Recorder* s, int, VDicomNet*) { act(s, nullptr, nullptr); };
        // Closing the far end is what triggers OnClose here; -1 keeps the descriptor from being
        // closed again below.
        close(fd);
        fd = -1;
      }
      break;
  }
  ASSERT_GE(fd == -1 ? 0 : fd, 0);
  ASSERT_TRUE(PumpUntil([&] { return bActed; }));
  // More rounds after the action give a stray event the chance to appear.
  for (int i = 0; i < 10; ++i) VDicomNet::PumpMessages(5);
  // Nothing reached a deleted object after its deletion, and a closed one got nothing more.
  size_t nAfter = 0;
  // Without a deletion nothing is counted here; the two checks for Close below cover receive and
  // send.
  for (size_t i = nLogAtAction; i < log.size(); ++i)
    if (pDeleted && log[i].pSelf == pDeleted) ++nAfter;
  EXPECT_EQ(nAfter, 0u);
  if (c.action == Action::Close && c.where == Where::Receive) {
    EXPECT_EQ(self->Count("receive"), 1u);
  }
  if (c.action == Action::Close && c.where == Where::Send) {
    EXPECT_EQ(self->Count("send"), 1u);
  }
  if (c.action != Action::DeleteThis) delete self;
  (void)pServer;
  if (fd >= 0) close(fd);
}

std::vector<ReentryCase> ReentryCases() {
  std::vector<ReentryCase> v;
  // Five handlers times three actions make 15 cases.
  for (Where w : {Where::Connect, Where::Accept, Where::Receive, Where::Send, Where::Close})
    for (Action a : {Action::Close, Action::DeleteThis, Action::DeleteOther}) v.push_back({w, a});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Net, Reentry, ::testing::ValuesIn(ReentryCases()),
                         [](const ::testing::TestParamInfo<ReentryCase>& i) { return Name(i.param); });

}  // namespace
