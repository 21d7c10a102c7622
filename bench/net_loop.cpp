// The network engine against a minimal epoll framer written here, over 127.0.0.1 on one
// thread: ping-pong (one PDU each way per iteration) and a one-way stream (one PDU per
// iteration, at most 64 in flight), for 12-byte, 16 KiB and 128 KiB PDUs, with and
// without 1,000 idle connections on the same loop.
//
// Benchmarks: Ours/<mode>/<bytes>/<idle> and Base/<mode>/<bytes>/<idle>; mode 0 is
// ping-pong, 1 the stream. bench/run turns them into ratios.
#include <NetTestChannel.hpp>
#include <VKDicom/VDicomNet.hpp>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a PDU of nTotal bytes, header included. The length in bytes 2 to 5 is big-endian and
// leaves out the 6-byte header, so 16,384 bytes gives 16,378, stored as 00 00 3F FA. nTotal must
// be at least 6, or the subtraction wraps.
Bytes MakePdu(size_t nTotal) {
  Bytes b(nTotal, 0x5A);
  const uint32_t n = uint32_t(nTotal - 6);
  b[0] = 0x04;
  b[1] = 0;
  b[2] = uint8_t(n >> 24);
  b[3] = uint8_t(n >> 16);
  b[4] = uint8_t(n >> 8);
  b[5] = uint8_t(n);
  return b;
}

// With 1,000 idle connections both ends of 501 pairs live in this process, which takes 1,002
// sockets. The soft limit is raised to 4,096, or to the hard limit when that is lower.
void RaiseLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < 4096) {
    r.rlim_cur = r.rlim_max == RLIM_INFINITY || r.rlim_max >= 4096 ? 4096 : r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// ---------------------------------------------------------------- ours

class Peer : public VDicomNet {
public:
  Peer() : VDicomNet(nullptr, DICOM_SECURE_NONE) {}
  bool bEcho = false;
  uint64_t nReceived = 0;
  void OnReceive(int nError, V_UINT8, V_UINT8* p, V_UINT32 n) override {
    if (nError) return;
    ++nReceived;
    if (bEcho) vkd::net::NetAccess::Send(this, p, n);
  }
};

class Server : public VDicomNet {
public:
  Server() : VDicomNet(nullptr, DICOM_SECURE_NONE) {}
  std::vector<std::unique_ptr<Peer>> accepted;
  // The peer is kept only when Accept returns 0; otherwise it is destroyed on return.
  void OnAccept(int) override {
    auto p = std::make_unique<Peer>();
    if (Accept(p.get()) == 0) accepted.push_back(std::move(p));
  }
  // Listen is given port 0, so clients have to ask for the port that was actually bound.
  uint16_t Port() {
    V_WCHAR b[32];
    V_UINT16 n = 0;
    GetHostInfo(b, 32, &n);
    return n;
  }
};

// A client and the connection the server accepted for it, on this thread's loop.
struct OurPair {
  Server server;
  std::vector<std::unique_ptr<Peer>> clients;
  // Pairs are set up one at a time, pumping until both ends are up. That keeps clients[i] and
  // accepted[i] the two ends of one connection, which Ours relies on for index 0.
  OurPair(int nPairs) {
    VDicomNet::StartUp();
    server.Listen(u"127.0.0.1", 0, 1024);
    for (int i = 0; i < nPairs; ++i) {
      clients.push_back(std::make_unique<Peer>());
      clients.back()->Connect(u"127.0.0.1", 0, u"127.0.0.1", server.Port());
      while (server.accepted.size() < clients.size() || !clients.back()->IsConnected()) VDicomNet::PumpMessages(10);
    }
  }
};

void Ours(benchmark::State& state) {
  const int nMode = int(state.range(0));
  const Bytes pdu = MakePdu(size_t(state.range(1)));
  const int nIdle = int(state.range(2));
  RaiseLimit();
  // Each idle pair supplies two idle connections, so nIdle = 1000 makes 501 pairs: the measured
  // one and 500 that stay silent.
  OurPair p(1 + nIdle / 2);
  Peer* a = p.clients[0].get();
  Peer* b = p.server.accepted[0].get();
  b->bEcho = nMode == 0;
  uint64_t nSent = 0;
  for (auto _ : state) {
    vkd::net::NetAccess::Send(a, pdu.data(), V_UINT32(pdu.size()));
    ++nSent;
    if (nMode == 0) {
      while (a->nReceived < nSent) VDicomNet::PumpMessages(0xFFFFFFFFu);
    } else {
      while (nSent - b->nReceived > 64) VDicomNet::PumpMessages(0xFFFFFFFFu);
    }
  }
  while (nMode == 1 && b->nReceived < nSent) VDicomNet::PumpMessages(0xFFFFFFFFu);
  // An item is one PDU sent by a, so a ping-pong round trip counts once and its echoed bytes are
  // not included.
  state.SetItemsProcessed(int64_t(nSent));
  state.SetBytesProcessed(int64_t(nSent * pdu.size()));
}

// ---------------------------------------------------------------- baseline

// A non-blocking socket with a receive buffer and a send queue.
struct Conn {
  int fd = -1;
  // in.size() is the room available and nIn the bytes held. For out, size() is the bytes queued
  // and nOut those already sent, so the two being equal means nothing is pending.
  Bytes in;
  size_t nIn = 0;
  Bytes out;
  size_t nOut = 0;
  bool bEcho = false;
  uint64_t nReceived = 0;
};

class Base {
public:
  explicit Base(int nPairs) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_listen, 1024);
    socklen_t n = sizeof a;
    // Writes the port the kernel chose back into a, which the connects below use as their target.
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n);
    for (int i = 0; i < nPairs; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      const int s = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      // Client, then accepted end: Client() and Accepted() depend on this order. Both sockets stay
      // blocking until Add, so connect and accept4 finish in turn.
      m_conns.push_back(Add(c));
      m_conns.push_back(Add(s));
    }
  }
  ~Base() {
    for (Conn* c : m_conns) {
      close(c->fd);
      delete c;
    }
    close(m_listen);
    close(m_epoll);
  }
  Conn* Client() { return m_conns[0]; }
  Conn* Accepted() { return m_conns[1]; }

  void Send(Conn* c, const uint8_t* p, size_t n) {
    // The queue is emptied only once all of it has gone out; until then new bytes are appended
    // behind the unsent ones.
    if (c->nOut == c->out.size()) c->out.clear(), c->nOut = 0;
    c->out.insert(c->out.end(), p, p + n);
    Flush(c);
  }

  void Wait() {
    epoll_event ev[64];
    const int n = epoll_wait(m_epoll, ev, 64, -1);
    for (int i = 0; i < n; ++i) {
      Conn* c = static_cast<Conn*>(ev[i].data.ptr);
      if (ev[i].events & EPOLLOUT) Flush(c);
      if (ev[i].events & EPOLLIN) Read(c);
    }
  }

private:
  Conn* Add(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Conn* c = new Conn;
    c->fd = fd;
    c->in.resize(256 * 1024);
    epoll_event ev{};
    // Edge-triggered events report a change once, so Flush and Read must carry on until the socket
    // would block. Stopping earlier could leave data waiting with no further event.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = c;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    return c;
  }

  void Flush(Conn* c) {
    while (c->nOut < c->out.size()) {
      const ssize_t r = send(c->fd, c->out.data() + c->nOut, c->out.size() - c->nOut, MSG_NOSIGNAL);
      if (r <= 0) return;
      c->nOut += size_t(r);
    }
  }

  void Read(Conn* c) {
    for (;;) {
      // A full buffer must grow first: recv with zero room returns 0, which would end the loop as
      // if the peer had closed.
      if (c->nIn == c->in.size()) c->in.resize(c->in.size() * 2);
      const ssize_t r = recv(c->fd, c->in.data() + c->nIn, c->in.size() - c->nIn, 0);
      if (r <= 0) break;
      c->nIn += size_t(r);
      size_t pos = 0;
      while (c->nIn - pos >= 6) {
        const uint8_t* p = c->in.data() + pos;
        const size_t nTotal = 6 + (size_t(p[2]) << 24 | size_t(p[3]) << 16 | size_t(p[4]) << 8 | p[5]);
        if (c->nIn - pos < nTotal) break;
        ++c->nReceived;
        // p points into c->in, which stays put here because Send changes only c->out.
        if (c->bEcho) Send(c, p, nTotal);
        pos += nTotal;
      }
      // Moves the incomplete tail to the front. With 40,000 bytes held and 16,384-byte PDUs, two
      // are consumed and 7,232 bytes stay for the next recv.
      std::memmove(c->in.data(), c->in.data() + pos, c->nIn - pos);
      c->nIn -= pos;
    }
  }

  int m_epoll = -1;
  int m_listen = -1;
  std::vector<Conn*> m_conns;
};

// Follows the same steps as Ours, with the same PDUs, window and idle count, so that the ratio
// reflects the engine rather than the workload.
void Baseline(benchmark::State& state) {
  const int nMode = int(state.range(0));
  const Bytes pdu = MakePdu(size_t(state.range(1)));
  const int nIdle = int(state.range(2));
  RaiseLimit();
  Base base(1 + nIdle / 2);
  Conn* a = base.Client();
  Conn* b = base.Accepted();
  b->bEcho = nMode == 0;
  uint64_t nSent = 0;
  for (auto _ : state) {
    base.Send(a, pdu.data(), pdu.size());
    ++nSent;
    if (nMode == 0) {
      while (a->nReceived < nSent) base.Wait();
    } else {
      while (nSent - b->nReceived > 64) base.Wait();
    }
  }
  while (nMode == 1 && b->nReceived < nSent) base.Wait();
  state.SetItemsProcessed(int64_t(nSent));
  state.SetBytesProcessed(int64_t(nSent * pdu.size()));
}

void Arguments(benchmark::internal::Benchmark* b) {
  for (int nMode : {0, 1})
    for (int nSize : {12, 16 * 1024, 128 * 1024})
      for (int nIdle : {0, 1000}) b->Args({nMode, nSize, nIdle});
}

BENCHMARK(Ours)->Name("Ours")->Apply(Arguments)->MinTime(0.5);
BENCHMARK(Baseline)->Name("Base")->Apply(Arguments)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
