// Many connections at once on 127.0.0.1: fixed counts, a generous deadline that only
// catches hangs, never a speed check.
#include "NetSupport.hpp"
#include "frame/Accounting.hpp"

#include <VKDicom/VDicomAssociate.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <random>

namespace {

using namespace vknet;
using vkd::net::NetAccess;

// Two tests put hundreds of connections on one Server, which pumps its own message loop on its own
// thread while the test thread pumps the clients. In the first, each client sends a request, gets
// the AC, queues its P-DATA, compares the echoes in order, releases and closes; the server then
// drops its end. In the second, raw sockets stay silent or stall in the middle of a PDU while the
// accounted memory is measured. The two threads share only the server's atomic counters and flags.
// The server's constructor returns once the port is known or listening failed.
uint16_t PortOf(VDicomNet& n) {
  V_WCHAR b[32];
  V_UINT16 nPort = 0;
  n.GetHostInfo(b, 32, &nPort);
  return nPort;
}

Bytes Encode(const VDicomAssociate& a) {
  V_UINT32 n = 0;
  if (a.GetBinary(nullptr, &n) != 0) return {};
  Bytes b(n);
  if (a.GetBinary(b.data(), &n) != 0) return {};
  return b;
}

// A server on a thread of its own: answers an A-ASSOCIATE-RQ with an AC built from a
// copy of it, echoes P-DATA, answers a release request, and forgets connections when
// their peer closes.
class Server {
public:
  explicit Server(bool bAnyLength = false) : m_bAnyLength(bAnyLength) {
    // The thread starts in the body and not in the initializer list: the flags and the port are
    // declared after m_thread and would not be initialized yet when Run reads them.
    m_thread = std::thread([this] { Run(); });
    while (!m_nPort && !m_bFailed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Run looks at the flag between pumps of at most 20 ms. The listener and the connections are its
  // locals, so they are destroyed on the thread that used them, before join returns.
  ~Server() {
    m_bStop = true;
    m_thread.join();
  }
  uint16_t Port() const { return m_nPort; }
  bool Failed() const { return m_bFailed; }
  std::atomic<int> nAccepted{0}, nClosed{0}, nSends{0}, nErrors{0};

private:
  void Run() {
    Recorder listener;
    if (listener.Listen(u"127.0.0.1", 0, 1024) != 0) {
      m_bFailed = true;
      return;
    }
    // Keyed by the raw pointer because that is what onClose receives.
    std::map<VDicomNet*, std::unique_ptr<Recorder>> conns;
    listener.onAccept = [&](Recorder* s, int) {
      // One accept event can stand for several waiting connections, so this takes them until
      // Accept fails. The spare Recorder of the last round is freed on return.
      for (;;) {
        auto c = std::make_unique<Recorder>();
        if (s->Accept(c.get()) != 0) return;
        if (m_bAnyLength) NetAccess::SetAnnouncedLength(c.get(), 0);
        c->onReceive = [this](Recorder* self, int nError, V_UINT8 nType, V_UINT8* p, V_UINT32 n) {
          // The recorded events are dropped at once; otherwise the log would grow with the
          // traffic.
          self->Log().clear();
          if (nError) {
            ++nErrors;
            return;
          }
          if (nType == 0x01) {
            VDicomAssociate rq(TRUE);
            if (rq.SetBinary(p, &n, nullptr) != 0) ++nErrors;
            VDicomAssociate ac(rq);
            ac.SetRequest(FALSE);
            // Removes index 1 until one syntax is left, so the first one offered wins. Context 3
            // arrives with two and leaves with one, which the client checks.
            for (V_UINT32 i = 0; i < ac.GetPresentationCount(); ++i)
              while (ac.GetTransferCount(ac.GetPresentation(i)) > 1) ac.DelTransfer(ac.GetPresentation(i), 1);
            SendPdu(self, Encode(ac));
          } else if (nType == 0x04) {
            SendPdu(self, Bytes(p, p + n));
          } else if (nType == 0x05) {
            SendPdu(self, ReleaseResponse());
          }
        };
        c->onSend = [this](Recorder* self, int nError, V_UINT8, V_UINT32) {
          self->Log().clear();
          if (nError) ++nErrors;
          ++nSends;
        };
        ++nAccepted;
        // std::move is only a cast here, so c.get() still gives the pointer for the key; ownership
        // changes in the assignment itself.
        conns[c.get()] = std::move(c);
      }
    };
    listener.onClose = [&](Recorder*, int, VDicomNet* pClient) {
      ++nClosed;
      conns.erase(pClient);
    };
    // Published after the handlers are set, since the constructor is waiting for it and clients
    // connect as soon as it returns.
    m_nPort = PortOf(listener);
    while (!m_bStop) VDicomNet::PumpMessages(20);
  }

  bool m_bAnyLength;
  std::thread m_thread;
  std::atomic<bool> m_bStop{false}, m_bFailed{false};
  std::atomic<uint16_t> m_nPort{0};
};

VDicomAssociate Request(int i) {
  VDicomAssociate rq(TRUE);
  rq.SetCalled(u"SERVER");
  // The last letter repeats after 26 clients: i = 27 gives CLIENTB.
  rq.SetCalling(std::u16string(u"CLIENT" + std::u16string(1, char16_t(u'A' + i % 26))).c_str());
  rq.AddPresentation(1, 0, u"1.2.840.10008.1.1");
  rq.AddTransfer(1, u"1.2.840.10008.1.2");
  rq.AddPresentation(3, 0, u"1.2.840.10008.5.1.4.1.1.2");
  rq.AddTransfer(3, u"1.2.840.10008.1.2.1");
  rq.AddTransfer(3, u"1.2.840.10008.1.2");
  rq.SetRoleSelect(3, TRUE, 1, 0);
  rq.SetMaxLength(TRUE, 65536);
  return rq;
}

// State of one connection. The handlers keep a raw pointer to it, so it lives on the heap and
// stays put while the vector of clients grows.
struct Client {
  std::unique_ptr<Recorder> net = std::make_unique<Recorder>();
  VDicomAssociate rq{TRUE};
  std::vector<Bytes> sent;
  size_t nEchoed = 0;
  int nSends = 0;
  bool bDone = false;
  int nErrors = 0;
};

TEST(Load, FiveHundredAssociationsEchoingPData) {
  constexpr int kClients = 500, kPdus = 20;
  // Both ends of a connection are in this process, so 500 clients take 1000 descriptors; 200 more
  // are left for the rest.
  if (!RaiseDescriptorLimit(2 * kClients + 200)) GTEST_SKIP() << "the descriptor hard limit is below " << 2 * kClients + 200;
  ASSERT_EQ(VDicomNet::StartUp(), 0);
  VDicomNet::PumpMessages(0);  // this thread's loop exists before the count
  const int nFdsBefore = OpenDescriptors();
  {
    Server server;
    ASSERT_FALSE(server.Failed());
    std::vector<std::unique_ptr<Client>> clients;
    std::mt19937 rng(77);
    for (int i = 0; i < kClients; ++i) {
      auto c = std::make_unique<Client>();
      c->rq = Request(i);
      Client* pc = c.get();
      c->net->onConnect = [pc](Recorder* self, int nError) {
        self->Log().clear();
        if (nError || SendPdu(self, Encode(pc->rq)) != 0) ++pc->nErrors;
      };
      // Drawn here, in client order, and not in the handler: the PDU sizes then do not depend on
      // which connection is answered first.
      const uint32_t nSeed = rng();
      c->net->onReceive = [pc, nSeed](Recorder* self, int nError, V_UINT8 nType, V_UINT8* p, V_UINT32 n) {
        self->Log().clear();
        if (nError) {
          ++pc->nErrors;
          return;
        }
        if (nType == 0x02) {
          VDicomAssociate ac(FALSE);
          if (ac.SetBinary(p, &n, &pc->rq) != 0 || ac.GetPresentationCount() != 2 || !ac.IsRoleSelect(3) ||
              ac.GetTransferCount(3) != 1 || ac.GetMaxLength() != 65536)
            ++pc->nErrors;
          std::mt19937 local(nSeed);
          for (int k = 0; k < kPdus; ++k) {
            // Lengths run from 1 to 65530, so with its 6-byte header a PDU is at most 65536 bytes.
            // The copy in sent is what the echo is compared with.
            pc->sent.push_back(PatternPdu(0x04, 1 + local() % 65530, uint8_t(k)));
            if (SendPdu(self, pc->sent.back()) != 0) ++pc->nErrors;
          }
        } else if (nType == 0x04) {
          if (pc->nEchoed >= pc->sent.size() || Bytes(p, p + n) != pc->sent[pc->nEchoed]) ++pc->nErrors;
          // The release waits for the last echo, so no P-DATA is under way when it is sent.
          if (++pc->nEchoed == kPdus) SendPdu(self, ReleaseRequest());
        } else if (nType == 0x06) {
          pc->bDone = true;
          self->Close();
        } else {
          ++pc->nErrors;
        }
      };
      c->net->onSend = [pc](Recorder* self, int nError, V_UINT8, V_UINT32) {
        self->Log().clear();
        if (nError) ++pc->nErrors;
        ++pc->nSends;
      };
      c->net->onClose = [pc](Recorder*, int, VDicomNet*) { ++pc->nErrors; };  // we close first
      ASSERT_EQ(c->net->Connect(u"127.0.0.1", 0, u"127.0.0.1", server.Port()), 0);
      clients.push_back(std::move(c));
    }
    // Waiting for the server's close count as well makes sure it has seen the clients go before
    // its counters are compared.
    const bool bAllDone = PumpUntil(
        [&] {
          for (auto& c : clients)
            if (!c->bDone) return false;
          return server.nClosed == kClients;
        },
        180000);
    EXPECT_TRUE(bAllDone);
    int nDone = 0, nErrors = 0, nSends = 0;
    for (auto& c : clients) {
      nDone += c->bDone;
      nErrors += c->nErrors;
      nSends += c->nSends;
      EXPECT_EQ(c->nEchoed, size_t(kPdus));
    }
    EXPECT_EQ(nDone, kClients);
    EXPECT_EQ(nErrors, 0);
    // A client sends the request, 20 P-DATA and the release request: 22 PDUs, 11000 for 500
    // clients. The server's AC, 20 echoes and release response give the same sum.
    EXPECT_EQ(nSends, kClients * (kPdus + 2));
    EXPECT_EQ(server.nSends, kClients * (kPdus + 2));
    EXPECT_EQ(server.nErrors, 0);
    EXPECT_EQ(server.nAccepted, kClients);
  }
  // The block above has ended, so the clients are gone and the server thread is joined before the
  // count.
  EXPECT_EQ(OpenDescriptors(), nFdsBefore);
}

TEST(Load, SilentAndStalledPeersCostLittleMemory) {
  constexpr int kSilent = 300, kStalled = 200;
  if (!RaiseDescriptorLimit(2 * (kSilent + kStalled) + 200)) GTEST_SKIP() << "the descriptor hard limit is too low";
  ASSERT_EQ(VDicomNet::StartUp(), 0);
  Server server(true);  // the server accepts P-DATA of any announced length
  ASSERT_FALSE(server.Failed());
  const KRNACCOUNTSTATS before = vktest::Stats();
  std::vector<int> fds;
  // Announces 104857600 bytes and delivers 1024. Buffers sized by the announcement would need
  // about 20000 MiB for the 200 stalled peers.
  Bytes stall = PduHeader(0x04, 100u << 20);
  Append(stall, Bytes(1024, 0x11));
  for (int i = 0; i < kSilent + kStalled; ++i) {
    const int fd = RawConnect(server.Port());
    ASSERT_GE(fd, 0);
    if (i >= kSilent) {
      ASSERT_TRUE(WriteAll(fd, stall));
    }
    fds.push_back(fd);
  }
  const auto t0 = std::chrono::steady_clock::now();
  while (server.nAccepted < kSilent + kStalled && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.nAccepted, kSilent + kStalled);
  // A connection counts as accepted before its bytes are read; the pause gives the server time to
  // take in the stalled data.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const KRNACCOUNTSTATS during = vktest::Stats();
  const int64_t nGrowth = (during.nLiveBytes[1] + during.nLiveBytes[2]) - (before.nLiveBytes[1] + before.nLiveBytes[2]);
  // 6 MiB over 500 connections is about 12 KiB for each.
  EXPECT_LT(nGrowth, 6 << 20) << "accounted bytes grew by " << nGrowth;

  // A normal association meanwhile completes.
  Recorder r;
  VDicomAssociate rq = Request(0);
  bool bAccepted = false;
  r.onConnect = [&](Recorder* self, int) { SendPdu(self, Encode(rq)); };
  r.onReceive = [&](Recorder*, int nError, V_UINT8 nType, V_UINT8* p, V_UINT32 n) {
    VDicomAssociate ac(FALSE);
    bAccepted = nError == 0 && nType == 0x02 && ac.SetBinary(p, &n, &rq) == 0;
  };
  ASSERT_EQ(r.Connect(u"127.0.0.1", 0, u"127.0.0.1", server.Port()), 0);
  EXPECT_TRUE(PumpUntil([&] { return bAccepted; }, 30000));
  r.Close();
  for (int fd : fds) close(fd);
  EXPECT_EQ(server.nErrors, 0);
}

}  // namespace
