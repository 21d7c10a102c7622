// vk-storescp's options as a requester sees them: idle time-out, promiscuous contexts,
// the called-title check, and a clean exit on SIGTERM with associations open.
#include "Scu.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace vkload;

class StoreScpOptions : public ::testing::Test {
protected:
  void SetUp() override {
    PeerEnvironment();
    VDicomNet::StartUp();
  }
};

// A TCP connection that never associates, on the acceptor's port; -1 on failure.
int SilentSocket(uint16_t nPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(nPort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// TRUE once the peer closed the socket.
bool PeerClosed(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// With --idle-timeout 2 a silent association and a connection that never associates are
// closed; one that sends a C-ECHO every 400 ms stays open and releases normally. Without
// the option a silent association stays.
TEST_F(StoreScpOptions, IdleTimeoutClosesOnlySilentAssociations) {
  const uint16_t port = FreePort(), plainPort = FreePort();
  const std::string out = TempDir("idle");
  Child scp(StoreScpProgram(), {"--port", std::to_string(port), "--out", out, "--idle-timeout", "2"});
  Child plain(StoreScpProgram(), {"--port", std::to_string(plainPort), "--out", out});
  ASSERT_TRUE(WaitAccepting(port));
  ASSERT_TRUE(WaitAccepting(plainPort));
  Scu silent, active, untimed;
  silent.hold = active.hold = untimed.hold = true;
  ASSERT_EQ(silent.Start(port), 0);
  ASSERT_EQ(active.Start(port), 0);
  ASSERT_EQ(untimed.Start(plainPort), 0);
  const int raw = SilentSocket(port);
  ASSERT_GE(raw, 0);
  ASSERT_TRUE(WaitFor([&] {
    VDicomNet::PumpMessages(10);
    return (silent.accepted || silent.Done()) && (active.accepted || active.Done()) &&
           (untimed.accepted || untimed.Done());
  }));
  ASSERT_TRUE(silent.accepted && active.accepted && untimed.accepted);
  const auto start = std::chrono::steady_clock::now();
  auto lastEcho = start;
  double silentClosedAfter = -1;
  bool bRawClosed = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5000)) {
    VDicomNet::PumpMessages(10);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastEcho >= std::chrono::milliseconds(400) && !active.Done()) {
      EXPECT_EQ(active.Echo(), 0);
      lastEcho = now;
    }
    if (silent.closed && silentClosedAfter < 0)
      silentClosedAfter = std::chrono::duration<double>(now - start).count();
    bRawClosed = bRawClosed || PeerClosed(raw);
  }
  close(raw);
  EXPECT_TRUE(silent.closed);
  EXPECT_GE(silentClosedAfter, 1.0);  // the time-out counts whole seconds
  EXPECT_TRUE(bRawClosed);
  EXPECT_FALSE(untimed.Done());
  EXPECT_FALSE(active.Done());
  EXPECT_GE(active.echoStatuses.size(), 8u);
  for (V_UINT16 s : active.echoStatuses) EXPECT_EQ(s, 0);
  active.Proceed();
  untimed.Proceed();
  ASSERT_TRUE(PumpUntilDone({&active, &untimed}));
  EXPECT_TRUE(active.released && untimed.released);
  EXPECT_FALSE(active.aborted || untimed.aborted);
  EXPECT_EQ(scp.Signal(SIGTERM), 0);
  EXPECT_EQ(plain.Signal(SIGTERM), 0);
  RemoveTree(out);
}

// An abstract syntax the acceptor does not know: refused (result 3) without --promiscuous,
// accepted and stored with it.
TEST_F(StoreScpOptions, PromiscuousAcceptsAnUnknownAbstractSyntax) {
  RequirePydicom();
  const std::string src = TempDir("prom-src");
  Object o;
  o.sopClass = "2.25.918273645.1";
  o.instanceUID = "2.25.7500.1";
  o.path = src + "/o.dcm";
  std::string why;
  ASSERT_TRUE(WriteObject(o, &why)) << why;
  for (const bool bPromiscuous : {false, true}) {
    SCOPED_TRACE(bPromiscuous ? "--promiscuous" : "default");
    const uint16_t port = FreePort();
    const std::string out = TempDir("prom");
    std::vector<std::string> args{"--port", std::to_string(port), "--out", out};
    if (bPromiscuous) args.push_back("--promiscuous");
    Child scp(StoreScpProgram(), args);
    ASSERT_TRUE(WaitAccepting(port));
    Scu scu;
    scu.contexts = {{1, kVerification, {kImplicitLE}}, {3, o.sopClass, {kExplicitLE}}};
    scu.nEchoes = 1;
    if (bPromiscuous) scu.files = {o.path};
    ASSERT_EQ(scu.Start(port), 0);
    ASSERT_TRUE(PumpUntilDone({&scu}));
    EXPECT_TRUE(scu.Clean());
    EXPECT_EQ(scu.ResultOf(1), 0);
    EXPECT_EQ(scu.ResultOf(3), bPromiscuous ? 0 : 3);
    EXPECT_EQ(scp.Signal(SIGTERM), 0);
    if (bPromiscuous) {
      EXPECT_EQ(CompareAll({{o.path, out + "/" + o.instanceUID + ".dcm"}}), "");
    } else {
      EXPECT_TRUE(Files(out).empty());
    }
    RemoveTree(out);
  }
  RemoveTree(src);
}

// The called title is checked only with --require-called-aet, and a wrong one gets
// RJ (1, 1, 7).
TEST_F(StoreScpOptions, RequireCalledAetRejectsWithCalledTitleNotRecognized) {
  struct Row {
    bool bRequire;
    std::string called;
    bool bAccepted;
  };
  const Row rows[] = {{true, "VKSTORESCP", true}, {true, "SOMEONE", false}, {false, "SOMEONE", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE((r.bRequire ? "required, " : "not required, ") + r.called);
    const uint16_t port = FreePort();
    const std::string out = TempDir("aet");
    std::vector<std::string> args{"--port", std::to_string(port), "--out", out};
    if (r.bRequire) args.push_back("--require-called-aet");
    Child scp(StoreScpProgram(), args);
    ASSERT_TRUE(WaitAccepting(port));
    Scu scu;
    scu.called = r.called;
    scu.nEchoes = 1;
    ASSERT_EQ(scu.Start(port), 0);
    ASSERT_TRUE(PumpUntilDone({&scu}));
    EXPECT_EQ(scu.Clean(), r.bAccepted);
    EXPECT_EQ(scu.rejected, !r.bAccepted);
    if (!r.bAccepted) {
      EXPECT_EQ(scu.rj[0], 1);
      EXPECT_EQ(scu.rj[1], 1);
      EXPECT_EQ(scu.rj[2], 7);
    }
    EXPECT_EQ(scp.Signal(SIGTERM), 0);
    RemoveTree(out);
  }
}

// SIGTERM while one association is idle and another is in the middle of a large object:
// exit 0, and the output folder holds no partial or temporary file.
TEST_F(StoreScpOptions, SigtermWithAssociationsOpenExitsCleanly) {
  const std::string src = TempDir("term-src"), out = TempDir("term-out");
  Object big;
  big.instanceUID = "2.25.7600.1";
  big.rows = 4096;
  big.columns = 4096;  // 32 MiB
  big.path = src + "/big.dcm";
  std::string why;
  ASSERT_TRUE(WriteObject(big, &why)) << why;
  const uint16_t port = FreePort();
  Child scp(StoreScpProgram(), {"--port", std::to_string(port), "--out", out});
  ASSERT_TRUE(WaitAccepting(port));
  Scu idle, sending;
  idle.hold = true;
  sending.files = {big.path};
  ASSERT_EQ(idle.Start(port), 0);
  ASSERT_EQ(sending.Start(port), 0);
  // Until the large object is partly on its way.
  V_UINT32 nMost = 0;
  ASSERT_TRUE(WaitFor([&] {
    VDicomNet::PumpMessages(1);
    const V_UINT32 n = sending.GetQueueSend();
    nMost = std::max(nMost, n);
    return (idle.accepted && nMost > (16u << 20) && n < nMost - (4u << 20)) || sending.Done();
  }));
  ASSERT_FALSE(sending.Done()) << "the object left before SIGTERM";
  EXPECT_EQ(scp.Signal(SIGTERM), 0);
  ASSERT_TRUE(PumpUntilDone({&idle, &sending}));
  EXPECT_FALSE(idle.released);
  EXPECT_FALSE(sending.released);
  for (const std::string& f : Files(out)) ADD_FAILURE() << "left in the output folder: " << f;
  RemoveTree(src);
  RemoveTree(out);
}

}  // namespace
