// Shared pieces of the network tests: an event recorder derived from VDicomNet, a raw
// POSIX peer on 127.0.0.1, and pumping helpers with deadlines that only catch hangs.
#pragma once

#include "PduBuilder.hpp"

#include <NetTestChannel.hpp>
#include <VKDicom/VDicomNet.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vknet {

// ---------------------------------------------------------------- events

struct Event {
  Event(std::string k = {}, int e = 0, int t = 0, uint32_t n = 0) : kind(std::move(k)), nError(e), nType(t), nSize(n) {}
  std::string kind;  // connect, accept, close, receive, send
  int nError = 0;
  int nType = 0;
  uint32_t nSize = 0;
  Bytes bytes;             // receive: the PDU
  VDicomNet* pNet = nullptr;  // close: the connection that closed
  VDicomNet* pSelf = nullptr;
  std::thread::id thread;
  bool operator==(const Event& o) const {
    return kind == o.kind && nError == o.nError && nType == o.nType && nSize == o.nSize && bytes == o.bytes;
  }
};

inline std::string Describe(const Event& e) {
  return e.kind + "(" + std::to_string(e.nError) + "," + std::to_string(e.nType) + "," + std::to_string(e.nSize) + ")";
}

// Records every event into a log that may outlive the object (handlers delete objects).
class Recorder : public VDicomNet {
public:
  explicit Recorder(std::vector<Event>* pLog = nullptr) : VDicomNet(nullptr, DICOM_SECURE_NONE), m_pLog(pLog ? pLog : &own) {}

  std::vector<Event> own;
  std::function<void(Recorder*, int)> onConnect, onAccept;
  std::function<void(Recorder*, int, VDicomNet*)> onClose;
  std::function<void(Recorder*, int, V_UINT8, V_UINT8*, V_UINT32)> onReceive;
  std::function<void(Recorder*, int, V_UINT8, V_UINT32)> onSend;

  std::vector<Event>& Log() { return *m_pLog; }
  size_t Count(const std::string& kind) const {
    size_t n = 0;
    for (const Event& e : *m_pLog)
      if (e.kind == kind && e.pSelf == this) ++n;
    return n;
  }

  void OnConnect(int nError) override {
    Push(Event("connect", nError));
    if (onConnect) {
      auto f = onConnect;
      f(this, nError);
    }
  }
  void OnAccept(int nError) override {
    Push(Event("accept", nError));
    if (onAccept) {
      auto f = onAccept;
      f(this, nError);
    }
  }
  void OnClose(int nError, VDicomNet* pNet) override {
    Event e("close", nError);
    e.pNet = pNet;
    Push(e);
    if (onClose) {
      auto f = onClose;
      f(this, nError, pNet);
    }
  }
  void OnReceive(int nError, V_UINT8 nType, V_UINT8* pBuffer, V_UINT32 nBytes) override {
    // The upper layer's reports on the PDVs inside a framed P-DATA-TF (pattern bytes are
    // malformed PDVs) are not the engine's events.
    if (nError && nType == 0x04 && pBuffer) return;
    Event e("receive", nError, nType, nBytes);
    if (pBuffer) e.bytes.assign(pBuffer, pBuffer + nBytes);
    Push(e);
    if (onReceive) {
      auto f = onReceive;
      f(this, nError, nType, pBuffer, nBytes);
    }
  }
  void OnSend(int nError, V_UINT8 nType, V_UINT32 nBytes) override {
    Push(Event("send", nError, nType, nBytes));
    if (onSend) {
      auto f = onSend;
      f(this, nError, nType, nBytes);
    }
  }

private:
  void Push(Event e) {
    e.pSelf = this;
    e.thread = std::this_thread::get_id();
    m_pLog->push_back(std::move(e));
  }
  std::vector<Event>* m_pLog;
};

inline int SendPdu(VDicomNet* p, const Bytes& b) { return vkd::net::NetAccess::Send(p, b.data(), V_UINT32(b.size())); }

// ---------------------------------------------------------------- pumping

// Pumps until done() or the deadline (which only catches hangs).
inline bool PumpUntil(const std::function<bool()>& done, int nMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    VDicomNet::PumpMessages(20);
  }
  return true;
}

// Pumps rounds until one dispatches nothing.
inline int Drain() {
  int nTotal = 0;
  for (int i = 0; i < 100000; ++i) {
    const int n = VDicomNet::PumpMessages(0);
    if (n <= 0) return nTotal;
    nTotal += n;
  }
  return nTotal;
}

// ---------------------------------------------------------------- raw peer

inline sockaddr_in Loopback(uint16_t nPort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(nPort);
  return a;
}

// A blocking listener on 127.0.0.1 with an ephemeral port.
struct RawListener {
  int fd = -1;
  uint16_t nPort = 0;
  RawListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return;
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    nPort = ntohs(a.sin_port);
  }
  ~RawListener() {
    if (fd >= 0) close(fd);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  // -1 when nothing comes within nMs.
  int Accept(int nMs = 5000) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, nMs) != 1) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

inline int RawConnect(uint16_t nPort) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(nPort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, const Bytes& b) {
  size_t n = 0;
  while (n < b.size()) {
    const ssize_t r = send(fd, b.data() + n, b.size() - n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    n += size_t(r);
  }
  return true;
}

// Reads exactly n bytes, or what came before the peer closed or the time ran out.
inline Bytes ReadExactly(int fd, size_t n, int nMs = 5000) {
  Bytes b;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
  while (b.size() < n) {
    const int nLeft = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (nLeft <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, nLeft) != 1) break;
    uint8_t buf[65536];
    const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - b.size()), 0);
    if (r <= 0) break;
    b.insert(b.end(), buf, buf + r);
  }
  return b;
}

// Whether bytes (or an end of stream) arrive within nMs.
inline bool Readable(int fd, int nMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, nMs) == 1;
}

inline void ResetOnClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Open descriptors of this process.
inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    --n;  // the directory's own
  }
  return n;
}

// Raises the soft descriptor limit to at least n; false when the hard limit is lower.
inline bool RaiseDescriptorLimit(rlim_t n) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= n) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < n) return false;
  r.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// The network library started for one test.
class NetTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(VDicomNet::StartUp(), 0); }
  void TearDown() override { Drain(); }
};

}  // namespace vknet
