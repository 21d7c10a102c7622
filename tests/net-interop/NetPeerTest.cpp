// The engine and the association records against real DICOM peers on 127.0.0.1. The
// peers run as programs with TCP_NODELAY=1 in their environment; raw PDUs answer them,
// since DIMSE is not part of the engine.
#include "interop/Peer.hpp"
#include "net/NetSupport.hpp"
#include "support/Loopback.hpp"

#include <VKDicom/VDicomAssociate.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>

// Drives external DICOM programs as child processes and checks the association exchange in both
// directions. For the echo clients an Acceptor listens, decodes the request and answers it; for
// storescp a Requestor connects, sends a request and keeps the first PDU that comes back.
// Callbacks store what they saw in plain members, and the test body pumps messages until those
// members show the awaited state. A test therefore sets up its listener or port first, then starts
// the peer, then pumps, and checks the decoded records last. Peer output goes to a file and is
// shown when a check fails.
extern char** environ;

namespace {

using namespace vknet;

// A peer program with its output in a file; killed if still running at the end.
class Program {
public:
  // Output goes to a file rather than a pipe, so the child cannot block on a full pipe while the
  // test is busy pumping, and Output() can read it at any moment.
  Program(const std::string& path, const std::vector<std::string>& args) {
    char name[] = "/tmp/vknetpeerXXXXXX";
    const int fd = mkstemp(name);
    m_log = name;
    std::vector<std::string> env;
    // An inherited TCP_NODELAY is left out, so the child sees one entry with the value 1 and not
    // two that contradict each other.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TCP_NODELAY=", 0) != 0) env.emplace_back(*e);
    env.emplace_back("TCP_NODELAY=1");
    std::vector<char*> argv{const_cast<char*>(path.c_str())}, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pointers are taken once env has its final size. Taken earlier, they would dangle as soon
    // as the vector grew and moved its strings.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both descriptors are duplicates of one open file and share its offset, so stdout and stderr
    // append to each other instead of overwriting.
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    // On failure the pid is forced back to -1. Started() then reports false and the destructor
    // skips kill(), where -1 would address every process the user may signal.
    if (posix_spawn(&m_pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fd);
  }
  // Once Exited() has reaped the child, its pid may belong to another process, so the signal is
  // sent only while m_bExited is false. The waitpid after SIGKILL keeps a zombie from staying
  // behind.
  ~Program() {
    if (m_pid > 0 && !m_bExited) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    unlink(m_log.c_str());
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return m_pid > 0; }
  // Polls without blocking. A child can be reaped just once, so the result is latched; a second
  // waitpid for the same pid would fail.
  bool Exited() {
    if (m_bExited) return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_bExited = true;
      m_nStatus = status;
    }
    return m_bExited;
  }
  // Reads the file afresh on each call and gives what the peer has written so far, which lets a
  // test poll for a log line while the peer still runs.
  std::string Output() const {
    std::ifstream f(m_log);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

private:
  pid_t m_pid = -1;
  bool m_bExited = false;
  int m_nStatus = 0;
  std::string m_log;
};

std::string PathOf(const std::string& program) { return vktest::FindProgram(program); }

// Binding port 0 makes the system choose a port, and getsockname tells which. Nothing holds the
// port after the close, so hand it to the peer at once.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// Acceptor listens on port 0, so the real port is known only after Listen and has to be asked for
// before the peer's command line is built.
uint16_t PortOf(VDicomNet& n) {
  V_WCHAR b[32];
  V_UINT16 nPort = 0;
  n.GetHostInfo(b, 32, &nPort);
  return nPort;
}

// Two calls: a null buffer yields the size, the second call fills it. A record that cannot be
// sized gives an empty result.
Bytes Encode(const VDicomAssociate& a) {
  V_UINT32 n = 0;
  if (a.GetBinary(nullptr, &n) != 0) return {};
  Bytes b(n);
  a.GetBinary(b.data(), &n);
  return b;
}

std::u16string Text(int (VDicomAssociate::*get)(V_WCHAR*, V_UINT32) const, const VDicomAssociate& a) {
  V_WCHAR b[80] = {};
  (a.*get)(b, 80);
  return b;
}

// An AC for a request: every context accepted with its first transfer syntax.
VDicomAssociate AcceptAll(const VDicomAssociate& rq) {
  // Starting from a copy keeps the identifiers and their order, so the answer covers the same
  // contexts that were proposed.
  VDicomAssociate ac(rq);
  ac.SetRequest(FALSE);
  for (V_UINT32 i = 0; i < ac.GetPresentationCount(); ++i) {
    const V_UINT8 id = ac.GetPresentation(i);
    // Result 0 means acceptance. The loop below deletes index 1 until one syntax is left, because
    // later entries move down: with 38 syntaxes it runs 37 times and index 0 survives.
    ac.SetResult(id, 0);
    while (ac.GetTransferCount(id) > 1) ac.DelTransfer(id, 1);
    // Role selections proposed by the peer came along with the copy; they are cleared so that the
    // answer carries no role reply.
    ac.SetRoleSelect(id, FALSE, 0, 0);
  }
  ac.SetImplementClass(TRUE, u"1.2.826.0.1.3680043.10.1071.15");
  ac.SetImplementVersion(TRUE, u"VKDICOM_15");
  return ac;
}

// A listener of ours that decodes the first A-ASSOCIATE-RQ, answers it with AcceptAll,
// and aborts once a P-DATA-TF arrives.
struct Acceptor {
  Recorder listener;
  std::unique_ptr<Recorder> conn;
  VDicomAssociate rq{TRUE};
  // Stays -1 until a request has arrived, then holds the result of SetBinary. A check for 0 thus
  // also fails when nothing was received.
  int nDecode = -1;
  bool bPData = false;
  bool bClosed = false;
  Acceptor() {
    EXPECT_EQ(listener.Listen(u"127.0.0.1", 0, 4), 0);
    listener.onAccept = [this](Recorder* s, int) {
      conn = std::make_unique<Recorder>();
      ASSERT_EQ(s->Accept(conn.get()), 0);
      conn->onReceive = [this](Recorder* self, int nError, V_UINT8 nType, V_UINT8* p, V_UINT32 n) {
        if (nError) return;
        if (nType == 0x01) {
          nDecode = rq.SetBinary(p, &n, nullptr);
          // A request that fails to decode gets no answer; bPData then stays false and the waiting
          // test fails.
          if (nDecode == 0) SendPdu(self, Encode(AcceptAll(rq)));
        } else if (nType == 0x04) {
          // Data arrives after the peer has taken our accept, so this flag also proves that the
          // encoded AC was understood. The abort replaces the DIMSE reply and lets the peer
          // finish.
          bPData = true;
          SendPdu(self, Abort(0, 0));
        }
      };
    };
    listener.onClose = [this](Recorder*, int, VDicomNet*) { bClosed = true; };
  }
};

// A peer that has exited may have left PDUs still to be delivered, so one more pump runs and
// done() is asked again. A true result means that done() held.
bool PumpWhile(Program& p, const std::function<bool()>& done, int nMs = 20000) {
  return PumpUntil([&] { return done() || (p.Exited() && VDicomNet::PumpMessages(50) <= 0 && done()); }, nMs);
}

class NetPeers : public NetTest {};

TEST_F(NetPeers, EchoscuRequestAndOurAccept) {
  RequirePeer("echoscu");
  Acceptor a;
  Program echoscu(PathOf("echoscu"), {"-aec", "ANY", "-pdu", "32768", "127.0.0.1", std::to_string(PortOf(a.listener))});
  ASSERT_TRUE(echoscu.Started());
  ASSERT_TRUE(PumpWhile(echoscu, [&] { return a.bPData; })) << echoscu.Output();
  EXPECT_EQ(a.nDecode, 0);
  // The called title and the maximum length below mirror the command line; the calling title is
  // echoscu's own default, as no option sets it.
  EXPECT_EQ(Text(&VDicomAssociate::GetCalled, a.rq), u"ANY");
  EXPECT_EQ(Text(&VDicomAssociate::GetCalling, a.rq), u"ECHOSCU");
  ASSERT_EQ(a.rq.GetPresentationCount(), 1u);
  const V_UINT8 id = a.rq.GetPresentation(0);
  EXPECT_STREQ(a.rq.GetAbstractA(id), "1.2.840.10008.1.1");
  EXPECT_GE(a.rq.GetTransferCount(id), 1u);
  EXPECT_EQ(a.rq.GetMaxLength(), 32768u);
  EXPECT_TRUE(a.rq.IsImplementClass());
  EXPECT_TRUE(a.rq.IsImplementVersion());
  EXPECT_GT(std::string(a.rq.GetImplementClassA()).size(), 3u);
  // The program has to end by itself after the abort. Without this wait the destructor would kill
  // it and hide a hang.
  ASSERT_TRUE(PumpUntil([&] { return echoscu.Exited(); })) << echoscu.Output();
}

TEST_F(NetPeers, EchoscuWith128ContextsOf38Syntaxes) {
  RequirePeer("echoscu");
  Acceptor a;
  // Identifiers are odd numbers from 1 to 255, so 128 contexts is the most a request can hold.
  // With 38 syntaxes each, the decoder has 128 * 38 = 4864 transfer syntax items to read.
  Program echoscu(PathOf("echoscu"), {"-ppc", "128", "-pts", "38", "127.0.0.1", std::to_string(PortOf(a.listener))});
  ASSERT_TRUE(echoscu.Started());
  ASSERT_TRUE(PumpWhile(echoscu, [&] { return a.bPData; })) << echoscu.Output();
  EXPECT_EQ(a.nDecode, 0);
  ASSERT_EQ(a.rq.GetPresentationCount(), 128u);
  for (V_UINT32 i = 0; i < 128; ++i) EXPECT_EQ(a.rq.GetTransferCount(a.rq.GetPresentation(i)), 38u);
  ASSERT_TRUE(PumpUntil([&] { return echoscu.Exited(); })) << echoscu.Output();
}

TEST_F(NetPeers, GdcmscuEcho) {
  RequirePeer("gdcmscu");
  Acceptor a;
  Program gdcmscu(PathOf("gdcmscu"), {"--echo", "127.0.0.1", std::to_string(PortOf(a.listener))});
  ASSERT_TRUE(gdcmscu.Started());
  ASSERT_TRUE(PumpWhile(gdcmscu, [&] { return a.bPData; })) << gdcmscu.Output();
  EXPECT_EQ(a.nDecode, 0);
  EXPECT_GE(a.rq.GetPresentationCount(), 1u);
  // FindAbstract answers 0 when nothing matches, which no valid identifier can be.
  EXPECT_NE(a.rq.FindAbstract(u"1.2.840.10008.1.1"), 0);
  ASSERT_TRUE(PumpUntil([&] { return gdcmscu.Exited(); })) << gdcmscu.Output();
}

// ---------------------------------------------------------------- storescp as acceptor

struct Requestor {
  Recorder net;
  VDicomAssociate rq{TRUE};
  bool bAnswer = false;
  int nType = 0;
  Bytes answer;
  std::vector<Event> order;
  Requestor() {
    rq.SetCalled(u"STORESCP");
    rq.SetCalling(u"VKDICOM");
    // A failed attempt also ends up here with an error; nothing is sent then, and Run reads the
    // error from the log to decide on a retry.
    net.onConnect = [this](Recorder* self, int nError) {
      if (nError == 0) SendPdu(self, Encode(rq));
    };
    net.onReceive = [this](Recorder*, int nError, V_UINT8 t, V_UINT8* p, V_UINT32 n) {
      // The first PDU is kept and later ones are ignored here, so a release reply cannot overwrite
      // the association answer. Tests find later PDUs in the log.
      if (nError || bAnswer) return;
      bAnswer = true;
      nType = t;
      answer.assign(p, p + n);
    };
  }
  // Connects, retrying while the peer is not listening yet.
  bool Run(Program& peer, uint16_t nPort) {
    // Connecting before the peer listens could meet our own port on the way.
    if (!vktest::WaitAccepting(nPort)) return false;
    for (int i = 0; i < 100; ++i) {
      // Run looks at entry 0 below, so events of an earlier attempt must be gone first. The 50 ms
      // pauses of 100 attempts add up to about 5 s.
      net.Log().clear();
      if (net.Connect(u"127.0.0.1", 0, u"127.0.0.1", nPort) != 0) return false;
      if (!PumpUntil([&] { return net.Count("connect") > 0; })) return false;
      if (net.Log()[0].nError == 0) break;
      if (peer.Exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Losing the connection ends the wait as well, but without an answer the result is still
    // false.
    return PumpUntil([&] { return bAnswer || !net.IsActivated(); }) && bAnswer;
  }
};

TEST_F(NetPeers, DefaultRequestToStorescp) {
  RequirePeer("storescp");
  const uint16_t nPort = FreePort();
  Program storescp(PathOf("storescp"), {"--ignore", "-v", std::to_string(nPort)});
  Requestor r;
  // Default() starts from a reset record and drops the titles set by the constructor, so they are
  // set again afterwards.
  ASSERT_EQ(r.rq.Default(), 0);
  r.rq.SetCalled(u"STORESCP");
  r.rq.SetCalling(u"VKDICOM");
  r.rq.SetImplementClass(TRUE, u"1.2.826.0.1.3680043.10.1071.15");
  ASSERT_TRUE(r.Run(storescp, nPort)) << storescp.Output();
  ASSERT_EQ(r.nType, 0x02) << storescp.Output();
  VDicomAssociate ac(FALSE);
  V_UINT32 n = V_UINT32(r.answer.size());
  // The request is the reference: role replies name an abstract syntax UID, which an accept does
  // not repeat in its contexts.
  ASSERT_EQ(ac.SetBinary(r.answer.data(), &n, &r.rq), 0);
  EXPECT_EQ(ac.GetPresentationCount(), 116u);
  const V_UINT8 nVerification = r.rq.FindAbstract(u"1.2.840.10008.1.1");
  ASSERT_NE(nVerification, 0);
  EXPECT_EQ(ac.GetResult(nVerification), 0);
  int nAccepted = 0;
  for (V_UINT32 i = 0; i < ac.GetPresentationCount(); ++i) {
    const V_UINT8 id = ac.GetPresentation(i);
    ASSERT_NE(r.rq.GetAbstractA(id), nullptr);  // an identifier we proposed
    if (ac.GetResult(id) == 0) {
      ++nAccepted;
      EXPECT_EQ(ac.GetTransferCount(id), 1u);
    }
    // A role-selection reply lands on the context of its abstract syntax.
    if (ac.IsRoleSelect(id)) {
      EXPECT_TRUE(r.rq.IsRoleSelect(id));
    }
  }
  // Just a lower bound, since the number accepted depends on the classes storescp knows.
  EXPECT_GT(nAccepted, 50);
  // A raw release: the RP arrives on an open connection. storescp leaves the close to
  // the requestor, as PS3.8 has it; an RP followed at once by the peer's FIN is covered
  // by the loop tests.
  r.net.Log().clear();
  ASSERT_EQ(SendPdu(&r.net, ReleaseRequest()), 0);
  ASSERT_TRUE(PumpUntil([&] { return r.net.Count("receive") == 1; })) << storescp.Output();
  // Exactly two events, the sent request (type 5) and the reply (type 6), 10 bytes each. A close
  // event from the peer would make it three.
  ASSERT_EQ(r.net.Log().size(), 2u);
  EXPECT_EQ(Describe(r.net.Log()[0]), "send(0,5,10)");
  EXPECT_EQ(Describe(r.net.Log()[1]), "receive(0,6,10)");
  EXPECT_TRUE(r.net.IsConnected());
  r.net.Close();
  PumpUntil([&] { return storescp.Output().find("Association Release") != std::string::npos; }, 5000);
  EXPECT_NE(storescp.Output().find("Association Release"), std::string::npos) << storescp.Output();
}

TEST_F(NetPeers, StorescpRefuses) {
  RequirePeer("storescp");
  const uint16_t nPort = FreePort();
  Program storescp(PathOf("storescp"), {"--refuse", "-v", std::to_string(nPort)});
  Requestor r;
  r.rq.AddPresentation(1, 0, u"1.2.840.10008.1.1");
  r.rq.AddTransfer(1, u"1.2.840.10008.1.2");
  ASSERT_TRUE(r.Run(storescp, nPort)) << storescp.Output();
  ASSERT_EQ(r.nType, 0x03);
  // A rejection has 6 header bytes and a reserved byte, then result, source and reason at offsets
  // 7, 8 and 9.
  ASSERT_EQ(r.answer.size(), 10u);
  // storescp refuses as a permanent rejection by the service user, no reason given.
  EXPECT_EQ(r.answer[7], 1);
  EXPECT_EQ(r.answer[8], 1);
  EXPECT_EQ(r.answer[9], 1);
  PumpUntil([&] { return storescp.Output().find("Refusing Association") != std::string::npos; }, 5000);
  EXPECT_NE(storescp.Output().find("Refusing Association"), std::string::npos) << storescp.Output();
}

TEST_F(NetPeers, StorescpRejectsARequestWithoutImplementationClass) {
  RequirePeer("storescp");
  for (bool bClass : {false, true}) {
    SCOPED_TRACE(bClass);
    const uint16_t nPort = FreePort();
    Program storescp(PathOf("storescp"), {"--reject", std::to_string(nPort)});
    Requestor r;
    r.rq.AddPresentation(1, 0, u"1.2.840.10008.1.1");
    r.rq.AddTransfer(1, u"1.2.840.10008.1.2");
    // The class UID is the one difference between the rounds: a reset record carries none, so the
    // first round expects a rejection (0x03) and the second an accept (0x02).
    if (bClass) r.rq.SetImplementClass(TRUE, u"1.2.826.0.1.3680043.10.1071.15");
    ASSERT_TRUE(r.Run(storescp, nPort)) << storescp.Output();
    EXPECT_EQ(r.nType, bClass ? 0x02 : 0x03) << storescp.Output();
  }
}

TEST_F(NetPeers, StorescpMaximumLength) {
  RequirePeer("storescp");
  const uint16_t nPort = FreePort();
  Program storescp(PathOf("storescp"), {"-pdu", "4096", std::to_string(nPort)});
  Requestor r;
  r.rq.AddPresentation(1, 0, u"1.2.840.10008.1.1");
  r.rq.AddTransfer(1, u"1.2.840.10008.1.2");
  ASSERT_TRUE(r.Run(storescp, nPort)) << storescp.Output();
  ASSERT_EQ(r.nType, 0x02);
  VDicomAssociate ac(FALSE);
  V_UINT32 n = V_UINT32(r.answer.size());
  ASSERT_EQ(ac.SetBinary(r.answer.data(), &n, &r.rq), 0);
  EXPECT_TRUE(ac.IsMaxLength());
  // The request went out with the reset default of 16384, so 4096 can only be the peer's own limit
  // and not an echo of ours.
  EXPECT_EQ(ac.GetMaxLength(), 4096u);
  EXPECT_EQ(ac.GetResult(1), 0);
}

}  // namespace
