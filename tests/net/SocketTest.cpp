// Connections over 127.0.0.1 against a raw POSIX peer written here.
#include "NetSupport.hpp"
#include "frame/Accounting.hpp"

#include <csignal>
#include <sys/wait.h>

namespace {

using namespace vknet;
using vkd::net::NetAccess;
using vkd::net::TestChannel;

// Needs an activated object, typically one that listens on port 0 so that the kernel picks the
// port. EXPECT is used because ASSERT cannot return from a function with a result; if the call
// fails, the caller gets whatever nPort holds, at first 0.
uint16_t PortOf(VDicomNet& n) {
  V_WCHAR b[32];
  V_UINT16 nPort = 0;
  EXPECT_EQ(n.GetHostInfo(b, 32, &nPort), 0);
  return nPort;
}

// A port nobody listens on: bound, then released.
uint16_t ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  // Port 0 lets the kernel choose a free port. There is no listen() call, so a later connection to
  // that port is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// StartUp runs before each test body, and Drain runs after the body's local objects are destroyed,
// so events left in the loop do not spill into the next test.
class Sockets : public NetTest {};

// A refusal is an asynchronous result: Connect itself returns 0 and the error arrives through
// OnConnect while the loop is pumped.
TEST_F(Sockets, ClosedPortReportsRefusalThroughOnConnect) {
  Recorder r;
  EXPECT_EQ(r.Connect(u"127.0.0.1", 0, u"127.0.0.1", ClosedPort()), 0);
  ASSERT_TRUE(PumpUntil([&] { return r.Count("connect") == 1; }));
  EXPECT_EQ(r.Log()[0].nError, DICOM_ERROR_NET_CONNREFUSED);
  EXPECT_FALSE(r.IsActivated());
  EXPECT_FALSE(r.IsConnected());
  // The object can connect again.
  RawListener l;
  // A null local address leaves the choice of interface open. The listener never calls accept; the
  // kernel completes the handshake from the backlog, which is enough for OnConnect.
  EXPECT_EQ(r.Connect(nullptr, 0, u"127.0.0.1", l.nPort), 0);
  ASSERT_TRUE(PumpUntil([&] { return r.Count("connect") == 2; }));
  // Index 1 directly follows the refusal at index 0, so this also shows that a failed connection
  // attempt logs no close event in between.
  EXPECT_EQ(r.Log()[1].nError, 0);
  EXPECT_TRUE(r.IsConnected());
}

// An incomplete PDU must never be delivered. The close event alone tells how the peer ended: an
// error for a reset, 0 for an orderly end of stream.
TEST_F(Sockets, PeerEndsInTheMiddleOfAPdu) {
  struct {
    bool bReset;
    int nExpected;
  } cases[] = {{true, DICOM_ERROR_NET_CONNRESET}, {false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bReset ? "reset" : "FIN");
    RawListener l;
    Recorder r;
    ASSERT_EQ(r.Connect(u"127.0.0.1", 0, u"127.0.0.1", l.nPort), 0);
    const int fd = l.Accept();
    ASSERT_GE(fd, 0);
    // The PDU is 5006 bytes long, 6 of header and 5000 of body. Sending 2500 of them leaves the
    // engine with a full header and half a body.
    const Bytes pdu = PatternPdu(0x04, 5000);
    ASSERT_TRUE(WriteAll(fd, Bytes(pdu.begin(), pdu.begin() + 2500)));
    ASSERT_TRUE(PumpUntil([&] { return r.IsConnected(); }));
    // Gives the engine rounds in which to read the first half, so that the end of the connection
    // meets a PDU already begun.
    for (int i = 0; i < 3; ++i) VDicomNet::PumpMessages(10);
    // Zero linger turns the following close into a reset instead of a FIN, so it has to be set
    // before the descriptor is closed.
    if (c.bReset) ResetOnClose(fd);
    close(fd);
    ASSERT_TRUE(PumpUntil([&] { return r.Count("close") == 1; }));
    EXPECT_EQ(r.Count("receive"), 0u);
    EXPECT_EQ(r.Log().back().nError, c.nExpected);
    EXPECT_FALSE(r.IsActivated());
  }
}

// Fills the send queue against a peer that never reads, then checks that its departure fails the
// pending sends first, closes the connection second and releases the queued memory.
TEST_F(Sockets, PeerThatStopsReadingThenCloses) {
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  // Passing no new action only reads the current one. With the default action a SIGPIPE would end
  // the process, so getting through this test also shows that writing to the dead connection
  // raises none.
  ASSERT_EQ(sa.sa_handler, SIG_DFL);  // the library changes no disposition
  const KRNACCOUNTSTATS before = vktest::Stats();
  RawListener l;
  Recorder r;
  ASSERT_EQ(r.Connect(u"127.0.0.1", 0, u"127.0.0.1", l.nPort), 0);
  const int fd = l.Accept();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PumpUntil([&] { return r.IsConnected(); }));
  // The 6 header bytes bring each PDU to exactly 1 MiB, so 64 of them make the 64 << 20 bytes
  // expected in the queue. That check must come before the first pump, while nothing has been
  // taken off the queue.
  const Bytes pdu = PatternPdu(0x04, (1u << 20) - 6);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(SendPdu(&r, pdu), 0);
  EXPECT_EQ(r.GetQueueSend(), 64u << 20);
  // Pump until the socket takes no more.
  for (int i = 0; i < 50; ++i) VDicomNet::PumpMessages(5);
  // The peer reads nothing, so only the socket buffers of both ends can take data, and they hold
  // far less than 64 MiB.
  EXPECT_GT(r.GetQueueSend(), 0u);
  // The peer leaves with unread bytes: the kernel resets the connection.
  close(fd);
  ASSERT_TRUE(PumpUntil([&] { return r.Count("close") == 1; }));
  // Both positions are stored as index + 1, so 0 means not found. A first failed send at index 3
  // and a close at index 5 give 4 and 6, which satisfies 4 < 6.
  size_t nSendError = 0, nCloseAt = 0;
  for (size_t i = 0; i < r.Log().size(); ++i) {
    const Event& e = r.Log()[i];
    // Either error code counts as the failed send, and the test on nSendError keeps the first one
    // found.
    if (e.kind == "send" && (e.nError == DICOM_ERROR_NET_SHUTDOWN || e.nError == DICOM_ERROR_NET_CONNRESET) &&
        !nSendError)
      nSendError = i + 1;
    if (e.kind == "close") nCloseAt = i + 1;
  }
  EXPECT_GT(nSendError, 0u);
  EXPECT_LT(nSendError, nCloseAt);
  EXPECT_EQ(r.GetQueueSend(), 0u);
  const KRNACCOUNTSTATS after = vktest::Stats();
  // Compared with the count taken before the recorder existed, this shows that the PDUs dropped at
  // the close were freed.
  EXPECT_EQ(after.nLiveBytes[1], before.nLiveBytes[1]);
}

// The end of an accepted connection is reported to the server's OnClose, with the connection as
// argument, and not to the connection's own OnClose.
TEST_F(Sockets, PeerClosesAnAcceptedConnection) {
  std::vector<Event> log;
  // Server and clients write to one log, and Count tells them apart by pSelf. The log is declared
  // first so that it is destroyed last, after every recorder that points to it.
  Recorder s(&log);
  ASSERT_EQ(s.Listen(u"127.0.0.1", 0, 8), 0);
  std::vector<std::unique_ptr<Recorder>> clients;
  s.onAccept = [&](Recorder* server, int) {
    // The vector holds pointers, so its growth does not move a recorder that the server already
    // refers to.
    clients.push_back(std::make_unique<Recorder>(&log));
    EXPECT_EQ(server->Accept(clients.back().get()), 0);
  };
  // Both calls return before the loop is pumped, because the kernel queues the connections. They
  // are accepted in that order, which is why clients[0] belongs to a and clients[1] to b.
  const int a = RawConnect(PortOf(s)), b = RawConnect(PortOf(s));
  ASSERT_TRUE(PumpUntil([&] { return s.GetClientCount() == 2; }));
  close(a);
  ASSERT_TRUE(PumpUntil([&] { return s.Count("close") == 1; }));
  // This reference is valid only until the log grows again, so its checks come before the next
  // pump.
  const Event& e = log.back();
  EXPECT_EQ(e.pSelf, &s);
  EXPECT_EQ(e.pNet, clients[0].get());
  EXPECT_EQ(e.nError, 0);
  EXPECT_EQ(clients[0]->Count("close"), 0u);
  EXPECT_EQ(s.GetClientCount(), 1u);
  // The remaining client moves up to index 0 once the first has left the list.
  EXPECT_EQ(s.GetClient(0), clients[1].get());
  EXPECT_FALSE(clients[0]->IsConnected());
  EXPECT_TRUE(s.IsConnected());
  // Losing a client must not stop the listener: a third connection brings the count from 1 back to
  // 2.
  const int c = RawConnect(PortOf(s));
  ASSERT_TRUE(PumpUntil([&] { return s.GetClientCount() == 2; }));
  close(b);
  close(c);
  ASSERT_TRUE(PumpUntil([&] { return s.GetClientCount() == 0; }));
}

// Checks the state errors: first the calls made while the library is not started, in member and C
// form, then the calls on an object that is already in use.
TEST_F(Sockets, NotStartedAndAlreadyConnected) {
  Recorder r, client;
  V_WCHAR buf[32];
  V_UINT16 nPort = 0;
  // Undoes the StartUp made by the fixture, so that each call below meets a library that is not
  // started.
  VDicomNet::ShutDown();
  // A complete release request: type 5, a zero byte, length 4 and four zero body bytes. Since the
  // PDU is well formed, the missing start-up is the only reason for Send to fail.
  const V_UINT8 pdu[10] = {5, 0, 0, 0, 0, 4};
  struct {
    const char* name;
    std::function<int()> call;
  } calls[] = {
      {"Connect", [&] { return r.Connect(u"127.0.0.1", 0, u"127.0.0.1", 104); }},
      {"Listen", [&] { return r.Listen(u"127.0.0.1", 0, 1); }},
      {"Accept", [&] { return r.Accept(&client); }},
      {"GetPeerInfo", [&] { return r.GetPeerInfo(buf, 32, &nPort); }},
      {"GetHostInfo", [&] { return r.GetHostInfo(buf, 32, &nPort); }},
      {"Send", [&] { return NetAccess::Send(&r, pdu, 10); }},
      {"C Connect", [&] { return V_DicomConnect(&r, nullptr, 0, u"127.0.0.1", 104); }},
      {"C Listen", [&] { return V_DicomListen(&r, nullptr, 0, 1); }},
      {"C Accept", [&] { return V_DicomAccept(&r, &client); }},
      {"C GetPeerInfo", [&] { return V_DicomGetPeerInfo(&r, buf, 32, &nPort); }},
      {"C GetHostInfo", [&] { return V_DicomGetHostInfo(&r, buf, 32, &nPort); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), DICOM_ERROR_NET_NOTINITIALISED);
  }
  EXPECT_FALSE(r.IsActivated());
  // The pump calls need no start-up.
  EXPECT_EQ(VDicomNet::PumpMessages(0), 0);
  EXPECT_EQ(V_DicomStartUp(), 0);
  EXPECT_EQ(V_DicomStartUp(), 0);
  ASSERT_EQ(r.Listen(u"127.0.0.1", 0, 4), 0);
  // The id is compared after the two refused calls to show that they left the existing channel in
  // place and did not replace it.
  const uint64_t nId = NetAccess::ChannelId(&r);
  EXPECT_EQ(r.Listen(u"127.0.0.1", 0, 4), DICOM_ERROR_NET_ISCONN);
  EXPECT_EQ(r.Connect(u"127.0.0.1", 0, u"127.0.0.1", PortOf(r)), DICOM_ERROR_NET_ISCONN);
  EXPECT_EQ(NetAccess::ChannelId(&r), nId);
  EXPECT_EQ(r.Accept(nullptr), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(client.Accept(&r), DICOM_ERROR_NET_NOTCONN);  // not a server
  // ShutDown closes nothing; StartUp works again after it.
  V_DicomShutDown();
  EXPECT_TRUE(r.IsActivated());
  EXPECT_EQ(VDicomNet::StartUp(), 0);
  EXPECT_EQ(r.GetHostInfo(buf, 32, &nPort), 0);
  // An activated object refuses Listen, as seen above, so it must be closed before it can listen
  // again.
  r.Close();
  EXPECT_EQ(r.Listen(u"127.0.0.1", 0, 4), 0);
}

// Compares the reported addresses with what the peer's own socket says, then checks that a short
// buffer gets a cut but terminated text and that nothing is written past its length.
TEST_F(Sockets, AddressesAndShortBuffers) {
  Recorder s;
  EXPECT_EQ(s.GetPeerInfo(nullptr, 0, nullptr), DICOM_ERROR_NET_NOTCONN);
  ASSERT_EQ(s.Listen(u"127.0.0.1", 0, 4), 0);
  const uint16_t nPort = PortOf(s);
  EXPECT_NE(nPort, 0);
  std::unique_ptr<Recorder> accepted;
  s.onAccept = [&](Recorder* server, int) {
    accepted = std::make_unique<Recorder>();
    server->Accept(accepted.get());
  };
  const int fd = RawConnect(nPort);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PumpUntil([&] { return accepted && accepted->IsConnected(); }));
  sockaddr_in peer{};
  socklen_t n = sizeof peer;
  getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &n);
  V_WCHAR w[32];
  V_UINT16 nPeerPort = 0;
  ASSERT_EQ(accepted->GetPeerInfo(w, 32, &nPeerPort), 0);
  EXPECT_EQ(std::u16string(w), u"127.0.0.1");
  EXPECT_EQ(nPeerPort, ntohs(peer.sin_port));
  ASSERT_EQ(accepted->GetHostInfo(w, 32, &nPeerPort), 0);
  // An accepted connection shares the listener's local port; only the peer's port tells such
  // connections apart.
  EXPECT_EQ(nPeerPort, nPort);
  // The text has 9 characters, so 10 is the first length that holds it with its terminator. Length
  // 9 gives "127.0.0.", length 4 gives "127" and length 1 the empty string.
  for (V_UINT32 nLength : {1u, 4u, 9u, 10u}) {
    SCOPED_TRACE(nLength);
    std::fill(std::begin(w), std::end(w), u'#');
    ASSERT_EQ(accepted->GetPeerInfo(w, nLength, nullptr), 0);
    EXPECT_EQ(w[nLength - 1], 0);
    EXPECT_EQ(std::u16string(w), std::u16string(u"127.0.0.1").substr(0, nLength - 1));
    // The character just past the stated length must still be the filler, which would reveal a
    // write one place too far.
    EXPECT_EQ(w[nLength], u'#');
  }
  std::fill(std::begin(w), std::end(w), u'#');
  // A length of 0 leaves no room even for a terminator, so the call succeeds and writes nothing.
  ASSERT_EQ(accepted->GetPeerInfo(w, 0, nullptr), 0);
  EXPECT_EQ(w[0], u'#');
  // Without a connection: the local host's address, no port.
  Recorder idle;
  V_UINT16 nUntouched = 4242;
  ASSERT_EQ(idle.GetHostInfo(w, 32, &nUntouched), 0);
  EXPECT_EQ(nUntouched, 4242);
  EXPECT_GT(std::u16string(w).size(), 6u);
  close(fd);
}

TEST_F(Sockets, NamesAndBadAddresses) {
  Recorder r;
  // A malformed address fails in the call itself, unlike a refused connection, which is reported
  // later through OnConnect.
  EXPECT_EQ(r.Connect(u"127.0.0.1", 0, u"1.2.3.4.5", 104), DICOM_ERROR_NET_INVAL);
  RawListener l;
  // The last part fills all remaining bytes, so 127.1 means 127.0.0.1.
  EXPECT_EQ(r.Connect(u"127.0.0.1", 0, u"127.1", l.nPort), 0);  // inet_aton form
  ASSERT_TRUE(PumpUntil([&] { return r.IsConnected(); }));
  r.Close();
  EXPECT_EQ(r.Connect(u"127.0.0.1", 0, u"localhost", l.nPort), 0);  // IPv4, never ::1
  ASSERT_TRUE(PumpUntil([&] { return r.IsConnected(); }));
  Recorder busy;
  // The raw listener still holds this port. On Linux SO_REUSEADDR does not let a second socket
  // bind to a port on which another is listening.
  EXPECT_EQ(busy.Listen(u"127.0.0.1", l.nPort, 1), DICOM_ERROR_NET_ADDRINUSE);
}

// Listening, outgoing and accepted sockets are created in different ways, so the flags are checked
// on each of them.
TEST_F(Sockets, SocketOptions) {
  Recorder s, out;
  ASSERT_EQ(s.Listen(u"127.0.0.1", 0, 4), 0);
  std::unique_ptr<Recorder> accepted;
  s.onAccept = [&](Recorder* server, int) {
    accepted = std::make_unique<Recorder>();
    server->Accept(accepted.get());
  };
  ASSERT_EQ(out.Connect(u"127.0.0.1", 0, u"127.0.0.1", PortOf(s)), 0);
  // The pointer is tested first because it stays null until onAccept has run during a pump.
  ASSERT_TRUE(PumpUntil([&] { return accepted && accepted->IsConnected() && out.IsConnected(); }));
  auto opt = [](int fd, int level, int name) {
    // Starts at -1 so that a failed query cannot pass for an option that is off.
    int v = -1;
    socklen_t n = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &n), 0);
    return v;
  };
  struct {
    const char* name;
    int fd;
    bool bConnection;
  } socks[] = {{"listener", NetAccess::Fd(&s), false},
               {"outgoing", NetAccess::Fd(&out), true},
               {"accepted", NetAccess::Fd(accepted.get()), true}};
  for (const auto& k : socks) {
    SCOPED_TRACE(k.name);
    ASSERT_GE(k.fd, 0);
    EXPECT_TRUE(fcntl(k.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(k.fd, F_GETFL) & O_NONBLOCK);
    if (k.bConnection) {
      EXPECT_NE(opt(k.fd, IPPROTO_TCP, TCP_NODELAY), 0);
      EXPECT_EQ(opt(k.fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    } else {
      EXPECT_NE(opt(k.fd, SOL_SOCKET, SO_REUSEADDR), 0);
    }
  }
  // The loop's own descriptors are close-on-exec as well.
  const int fd = VDicomNet::GetMessageFd();
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

// In a child with few descriptors: Accept fails with 43, OnAccept comes at most about ten
// times a second while they are short, and accepting resumes once some are free.
TEST_F(Sockets, OutOfDescriptorsBacksOffAccept) {
  // fromChild carries the port number to the parent, and toChild carries the one byte that lets
  // the child start pumping.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A thread of its own: the parent's loop (copied by fork) is left alone.
    int nResult = 1;
    std::thread t([&] {
      Recorder s;
      // An early return leaves nResult at 1. The exit code thus separates a failed set-up (1) from
      // wrong counts (2) and success (0).
      if (s.Listen(u"127.0.0.1", 0, 16) != 0) return;
      const uint16_t nPort = PortOf(s);
      int nAccepts = 0, nRefused = 0, nAccepted = 0;
      std::vector<std::unique_ptr<Recorder>> clients;
      s.onAccept = [&](Recorder* server, int) {
        ++nAccepts;
        clients.push_back(std::make_unique<Recorder>());
        const int r = server->Accept(clients.back().get());
        if (r == DICOM_ERROR_NET_MFILE) ++nRefused;
        if (r == 0) ++nAccepted;
      };
      // Fill the descriptor table up to a small limit.
      std::vector<int> fillers;
      rlimit rl{};
      getrlimit(RLIMIT_NOFILE, &rl);
      // Lowering the soft limit in the child does not touch the parent. Eight more than the open
      // count keeps the table quick to fill.
      rl.rlim_cur = rlim_t(OpenDescriptors() + 8);
      setrlimit(RLIMIT_NOFILE, &rl);
      // Duplicates descriptor 0 until the limit stops it, which leaves no slot for an accepted
      // socket.
      for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
      // The port is sent only now, so the parent's connections cannot arrive before the table is
      // full.
      if (write(fromChild[1], &nPort, sizeof nPort) != sizeof nPort) return;
      char go;
      // Waits until the parent has connected, so that connections are already pending when the
      // measured second begins.
      if (read(toChild[0], &go, 1) != 1) return;
      const auto t0 = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1000)) VDicomNet::PumpMessages(20);
      // Taken before any descriptor is released, so it counts only the callbacks made during the
      // shortage.
      const int nAcceptsShort = nAccepts;
      // Four free slots are enough for the two accepted connections that the next loop waits for.
      for (int i = 0; i < 4 && !fillers.empty(); ++i) {
        close(fillers.back());
        fillers.pop_back();
      }
      const auto t1 = std::chrono::steady_clock::now();
      while (nAccepted < 2 && std::chrono::steady_clock::now() - t1 < std::chrono::milliseconds(3000))
        VDicomNet::PumpMessages(20);
      // About ten callbacks are expected in the measured second. The range 2 to 16 allows for
      // timing, yet fails both for a server that never retries and for one that spins.
      nResult = (nRefused > 0 && nAcceptsShort >= 2 && nAcceptsShort <= 16 && nAccepted >= 2) ? 0 : 2;
      if (nResult) fprintf(stderr, "accepts %d refused %d accepted %d\n", nAcceptsShort, nRefused, nAccepted);
    });
    t.join();
    // Leaves without running the exit handlers or flushing the output buffers that fork copied
    // from the parent, so the test program does not finish twice.
    _exit(nResult);
  }
  // The parent drops the pipe ends it does not use. If the child dies early, no writer remains and
  // the read below returns 0 instead of blocking.
  close(toChild[0]);
  close(fromChild[1]);
  uint16_t nPort = 0;
  ASSERT_EQ(read(fromChild[0], &nPort, sizeof nPort), ssize_t(sizeof nPort));
  int fds[3];
  // The connections succeed although the child cannot accept yet, because the kernel holds them in
  // the listen backlog of 16.
  for (int& fd : fds) fd = RawConnect(nPort);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  // Polls for up to 200 times 50 ms, about 10 seconds. Once the child has been reaped here, the
  // waitpid below returns -1, not 0, so the kill branch is skipped and status keeps its value.
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child hung";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : fds) close(fd);
  close(toChild[1]);
  close(fromChild[0]);
}

// ---------------------------------------------------------------- security modes

class SecureModes : public NetTest {};

// An object in a secure mode must fail every attempt to communicate and must not fall back to an
// unencrypted connection.
TEST_F(SecureModes, RefusedUntilSupportedAndNeverPlain) {
  for (V_UINT32 nMode : {DICOM_SECURE_TLS, DICOM_SECURE_ISCL}) {
    SCOPED_TRACE(nMode);
    // The extended create function returns null for these modes, whereas the plain one yields an
    // object whose calls then fail.
    EXPECT_EQ(V_DicomCreateNetExt(nullptr, nMode, nullptr), nullptr);
    VDicomNet* n = V_DicomCreateNet(nullptr, nMode);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->Initialize(nullptr, nMode, nullptr), DICOM_ERROR_NET_SECURE_LIBRARY);
    const int nFds = OpenDescriptors();
    RawListener l;
    // Counted after the listener has opened its own socket, so a descriptor left behind by the
    // refused calls would show up as a difference.
    const int nFdsWithListener = OpenDescriptors();
    EXPECT_EQ(V_DicomConnect(n, u"127.0.0.1", 0, u"127.0.0.1", l.nPort), DICOM_ERROR_NET_SECURE_LIBRARY);
    EXPECT_EQ(V_DicomListen(n, u"127.0.0.1", 0, 1), DICOM_ERROR_NET_SECURE_LIBRARY);
    EXPECT_EQ(OpenDescriptors(), nFdsWithListener);
    EXPECT_EQ(l.Accept(200), -1);  // nothing reached the peer in clear
    EXPECT_FALSE(V_DicomIsActivated(n));
    EXPECT_EQ(V_DicomGetErrorSecure(n), DICOM_ERROR_NET_SECURE_LIBRARY);
    (void)nFds;
    // A plain server refuses to hand a connection to such an object.
    Recorder s;
    ASSERT_EQ(s.Listen(u"127.0.0.1", 0, 4), 0);
    const int fd = RawConnect(PortOf(s));
    // No onAccept handler is set, so the connection is still pending when Accept is called from
    // outside the callback.
    ASSERT_TRUE(PumpUntil([&] { return s.Count("accept") == 1; }));
    EXPECT_EQ(s.Accept(n), DICOM_ERROR_NET_SECURE_LIBRARY);
    EXPECT_FALSE(V_DicomIsActivated(n));
    close(fd);
    const bool bTls = nMode == DICOM_SECURE_TLS;
    // Members of the object's own mode return 68 and those of the other mode 69. For TLS that
    // gives nTls = 68 and nIscl = 69; for ISCL the two are swapped.
    const int nTls = bTls ? 68 : 69, nIscl = bTls ? 69 : 68;
    EXPECT_EQ(V_DicomGetCiphersuiteTLS(n), nTls);
    EXPECT_EQ(V_DicomSetServerCertificateTLS(n, u"c.pem", 1, nullptr), nTls);
    EXPECT_EQ(V_DicomGetIntegrityAlgorithmTLS(n, 0), nTls);
    EXPECT_EQ(n->SetVerifyTLS(1, nullptr), nTls);
    EXPECT_EQ(n->GetTLSStatus(), nTls);
    EXPECT_EQ(V_DicomGetStatusISCL(n), nIscl);
    EXPECT_EQ(V_DicomSetMutualAuthKeyISCL(n, 1, 42), nIscl);
    EXPECT_EQ(V_DicomIsISCLQueueEmpty(n), nIscl);
    V_DicomFreeNet(n);
  }
  // A plain object: every TLS and ISCL member belongs to another mode.
  VDicomNet* plain = V_DicomCreateNetExt(nullptr, 0x12345678, nullptr);  // any other value is plain
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(V_DicomGetCiphersuiteTLS(plain), DICOM_ERROR_NET_SECURITY_MODE);
  EXPECT_EQ(V_DicomGetStatusISCL(plain), DICOM_ERROR_NET_SECURITY_MODE);
  EXPECT_EQ(V_DicomSetCipherToIndexTLS(plain, 0, 18), DICOM_ERROR_NET_SECURITY_MODE);
  EXPECT_EQ(V_DicomGetErrorSecure(plain), 0);
  EXPECT_EQ(plain->GetCTX(), nullptr);
  V_DicomFreeNet(plain);
}

// Bad parameters are reported ahead of the unsupported mode, and they prevent creation even for a
// plain object.
TEST_F(SecureModes, TlsParametersAreCheckedFirst) {
  SSL_CTX_CREATE p{};
  p.uStructSize = sizeof p;
  struct {
    V_UINT32 nSize, nFlags, nMode;
    bool bCreated;
  } cases[] = {{sizeof p, 0x1F, DICOM_SECURE_NONE, true},
               {sizeof p, 0x20, DICOM_SECURE_NONE, false},
               {sizeof p - 4, 0, DICOM_SECURE_NONE, false},
               {40, 0, DICOM_SECURE_NONE, sizeof p == 40},
               {sizeof p, 0x20, DICOM_SECURE_TLS, false}};
  for (const auto& c : cases) {
    p.uStructSize = c.nSize;
    p.uFlags = c.nFlags;
    VDicomNet* n = V_DicomCreateNetExt(nullptr, c.nMode, &p);
    EXPECT_EQ(n != nullptr, c.bCreated) << c.nSize << " " << c.nFlags;
    V_DicomFreeNet(n);
    VDicomNet probe(nullptr, DICOM_SECURE_NONE, 0);
    // The condition groups as (bad flags or wrong size) ? 9 : 68. Flags 0x20 leave 0x20 after
    // masking and give 9; flags 0x1F with the right size leave 0 and give 68.
    EXPECT_EQ(probe.Initialize(nullptr, DICOM_SECURE_TLS, &p), c.nFlags & ~0x1Fu || c.nSize != sizeof p ? 9 : 68);
  }
}

TEST_F(SecureModes, DefaultMembersWithoutCallbacks) {
  // Overrides nothing, so the calls below reach the base class's own members.
  struct Probe : VDicomNet {
    Probe() : VDicomNet(nullptr, DICOM_SECURE_NONE) {}
  } p;
  V_UINT64 v = 0;
  // Without a callback the three ISCL members return 1, while the password member returns 0.
  EXPECT_EQ(p.GetChallengeISCL(&v, 1), 1);
  EXPECT_EQ(p.InternalAuthenticateISCL(1, &v, 1), 1);
  EXPECT_EQ(p.ExternalAuthenticateISCL(1, 2, 3), 1);
  EXPECT_EQ(p.OnPrivateKeyPassword(nullptr, 0, 0), 0);
  DICOMNETCALLBACK cb{};
  cb.pfnGetChallengeISCL = [](VDicomNet*, V_UINT64* pv, V_UINT64 k, void*) {
    *pv = k * 2;
    return 0;
  };
  p.SetCallback(&cb);
  // The callback doubles its second argument, so 21 gives 42, and its own result 0 is passed on.
  EXPECT_EQ(p.GetChallengeISCL(&v, 21), 0);
  EXPECT_EQ(v, 42u);
  // Only fields wholly inside the declared size are taken.
  DICOMNETCALLBACKEXT ext{};
  ext.pfnPrivateKeyPassword = [](VDicomNet*, V_WCHAR*, int n, int, void* u) { return n + (u ? 100 : 0); };
  ext.pUserData = &v;
  // With this size the callback receives null as user data and returns 5 + 0. The full size set
  // below also takes in pUserData, and the same call returns 5 + 100.
  ext.uStructSize = offsetof(DICOMNETCALLBACKEXT, pUserData);  // the pointer, not the user data
  p.SetCallbackExt(&ext);
  EXPECT_EQ(p.OnPrivateKeyPassword(nullptr, 5, 0), 5);
  ext.uStructSize = sizeof ext;
  p.SetCallbackExt(&ext);
  EXPECT_EQ(p.OnPrivateKeyPassword(nullptr, 5, 0), 105);
  // OnSecureLinkReady without a callback closes on an error.
  auto ch = TestChannel::Attach(&p);
  ASSERT_TRUE(ch);
  p.OnSecureLinkReady(0);
  EXPECT_TRUE(p.IsActivated());
  // Any channel is still attached after the call with 0; the nonzero value is what closes it.
  p.OnSecureLinkReady(66);
  EXPECT_FALSE(p.IsActivated());
  // CloseForced(0) on a plain connection closes as well.
  auto ch2 = TestChannel::Attach(&p);
  ASSERT_TRUE(ch2);
  EXPECT_EQ(p.CloseForced(FALSE), 0);
  EXPECT_FALSE(p.IsActivated());
}

TEST_F(SecureModes, TemporaryFilesOpenOnFirstUse) {
  // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/vknetXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::u16string wdir(dir, dir + strlen(dir));
  const int nFds = OpenDescriptors();
  VDicomNet* n = V_DicomCreateNet(wdir.c_str(), DICOM_SECURE_NONE);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(OpenDescriptors(), nFds);  // an idle object holds none
  ASSERT_TRUE(NetAccess::OpenSendFile(n));
  ASSERT_TRUE(NetAccess::OpenDataReceiveFile(n));
  // Each of the two files takes one descriptor, and only once it is opened.
  EXPECT_EQ(OpenDescriptors(), nFds + 2);
  EXPECT_TRUE(NetAccess::SendFile(n).Write("abc", 3));
  V_DicomFreeNet(n);
  EXPECT_EQ(OpenDescriptors(), nFds);
  // rmdir fails on a folder that still has entries, so its success shows that both files are gone.
  EXPECT_EQ(rmdir(dir), 0);  // deleted on close: the folder is empty
}

}  // namespace
