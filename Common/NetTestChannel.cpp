// The socket-less test connection and the engine's test access.
#define VK_SOURCE VK_SOURCE_NAME(Net)
#include "NetTestChannel.hpp"

#include "Utils.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vkd::net {

// Plays the network peer so that the engine can run without a socket. The test's handle and the
// engine's transport share one State: fed bytes wait there for the engine's reads, and the
// engine's writes collect there for the test. With no descriptor to poll, the test's calls post
// the read and write events themselves, and these are acted on when the loop is pumped. Attach
// comes first and binds the channel to the calling thread's loop.
struct TestChannel::State {
  std::vector<uint8_t> in;
  size_t nInPos = 0;
  bool bEnd = false;
  bool bReset = false;
  std::vector<uint8_t> out;
  size_t nWriteLimit = SIZE_MAX;
  bool bClosed = false;
  uint64_t nId = 0;
  Loop* pLoop = nullptr;

  // Tests bClosed first, so pLoop is not touched once the transport has closed.
  Channel* Find() const { return bClosed || !pLoop ? nullptr : pLoop->Find(nId); }
};

namespace {

class TestTransport final : public Transport {
public:
  explicit TestTransport(std::shared_ptr<TestChannel::State> s) : m_s(std::move(s)) {}
  ~TestTransport() override { Close(); }

  int Fd() const override { return -1; }
  bool IsOpen() const override { return !m_s->bClosed; }

  // Bytes fed before a reset are read first, so that what a test sees does not depend
  // on when the engine got round to reading.
  ssize_t Read(void* p, size_t n) override {
    // With 10 bytes waiting and n = 4, successive calls return 4, 4 and 2; the last one empties
    // the buffer and resets the position.
    const size_t nAvail = m_s->in.size() - m_s->nInPos;
    if (nAvail > 0) {
      const size_t k = std::min(n, nAvail);
      std::memcpy(p, m_s->in.data() + m_s->nInPos, k);
      m_s->nInPos += k;
      if (m_s->nInPos == m_s->in.size()) {
        m_s->in.clear();
        m_s->nInPos = 0;
      }
      return ssize_t(k);
    }
    if (m_s->bReset) return -ECONNRESET;
    return m_s->bEnd ? 0 : -EAGAIN;
  }

  ssize_t Write(const struct iovec* pIov, int nIov) override {
    // A reset fails writes at once, while reads still drain what was fed.
    if (m_s->bReset) return -EPIPE;
    size_t nDone = 0;
    for (int i = 0; i < nIov && m_s->nWriteLimit > 0; ++i) {
      // The limit is a budget spent across calls, with SIZE_MAX meaning none. With 5 left, buffers
      // of 3 and 4 bytes take 3 and 2, the call returns 5, and the next gives -EAGAIN until the
      // limit is raised.
      const size_t k = std::min(pIov[i].iov_len, m_s->nWriteLimit);
      const uint8_t* b = static_cast<const uint8_t*>(pIov[i].iov_base);
      m_s->out.insert(m_s->out.end(), b, b + k);
      nDone += k;
      if (m_s->nWriteLimit != SIZE_MAX) m_s->nWriteLimit -= k;
      if (k < pIov[i].iov_len) break;
    }
    return nDone ? ssize_t(nDone) : -EAGAIN;
  }

  void Close() override { m_s->bClosed = true; }
  int PeerName(sockaddr_in*) const override { return ENOTCONN; }
  int LocalName(sockaddr_in*) const override { return ENOTCONN; }

private:
  std::shared_ptr<TestChannel::State> m_s;
};

}  // namespace

std::shared_ptr<TestChannel> TestChannel::Attach(VDicomNet* pNet) {
  if (!pNet) return nullptr;
  auto state = std::make_shared<State>();
  TestTransport* t = VK_NEW(TestTransport, state);
  if (!t) return nullptr;
  Channel* c = NetAccess::AttachTransport(pNet, t);
  // The transport has already been freed when attaching fails, so nothing is deleted here.
  if (!c) return nullptr;
  state->nId = c->nId;
  state->pLoop = c->pLoop;
  return std::make_shared<TestChannel>(state);
}

void TestChannel::Feed(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  m_state->in.insert(m_state->in.end(), b, b + n);
  if (Channel* c = m_state->Find()) m_state->pLoop->Post(c, kEvRead);
}

void TestChannel::PeerClose() {
  m_state->bEnd = true;
  if (Channel* c = m_state->Find()) {
    c->bHangup = true;
    m_state->pLoop->Post(c, kEvRead);
  }
}

void TestChannel::PeerReset() {
  m_state->bReset = true;
  if (Channel* c = m_state->Find()) {
    c->bHangup = true;
    m_state->pLoop->Post(c, kEvRead);
  }
}

void TestChannel::SetWriteLimit(size_t n) {
  m_state->nWriteLimit = n;
  Channel* c = m_state->Find();
  // Takes the place of a socket's writable edge. Clearing bWantWrite before posting keeps a
  // repeated call from posting again for the same blocked write.
  if (c && c->bWantWrite && n > 0) {
    c->bWantWrite = false;
    m_state->pLoop->Post(c, kEvWrite);
  }
}

std::vector<uint8_t> TestChannel::TakeWritten() {
  std::vector<uint8_t> out;
  // The swap empties the record, so each call returns only what was written since the last one;
  // the write limit is not restored.
  out.swap(m_state->out);
  return out;
}

const std::vector<uint8_t>& TestChannel::Written() const { return m_state->out; }
size_t TestChannel::Unread() const { return m_state->in.size() - m_state->nInPos; }
bool TestChannel::Attached() const { return m_state->Find() != nullptr; }
uint64_t TestChannel::ChannelId() const { return m_state->nId; }

// ---------------------------------------------------------------- access

Channel* NetAccess::AttachTransport(VDicomNet* pNet, Transport* pTransport) {
  // A net that already has a channel is refused without making a loop. The transport is consumed
  // on failure too.
  Loop* pLoop = pNet->m_pChannel ? nullptr : Loop::Current();
  if (!pLoop) {
    VK_DELETE(pTransport);
    return nullptr;
  }
  int nError = 0;
  Channel* c = pLoop->AddChannel(Channel::Kind::Connection, pTransport, pNet, 0, &nError);
  if (!c) return nullptr;
  pNet->m_pChannel = c;
  pNet->m_bConnected = TRUE;
  return c;
}

int NetAccess::Send(VDicomNet* pNet, const void* p, V_UINT32 n) {
  return pNet->Send(static_cast<const V_UINT8*>(p), n);
}

void NetAccess::SetAnnouncedLength(VDicomNet* pNet, V_UINT32 nAnnounced) {
  if (pNet->m_pChannel) pNet->m_pChannel->framer.SetAnnouncedLength(nAnnounced);
}

int NetAccess::Fd(VDicomNet* pNet) { return pNet->m_pChannel ? pNet->m_pChannel->Fd() : -1; }
uint64_t NetAccess::ChannelId(VDicomNet* pNet) { return pNet->m_pChannel ? pNet->m_pChannel->nId : 0; }

size_t NetAccess::ReceiveBufferCapacity(VDicomNet* pNet) {
  return pNet->m_pChannel ? pNet->m_pChannel->framer.Capacity() : 0;
}

bool NetAccess::PumpUntil(const std::function<bool()>& done, V_UINT32 timeoutMs) {
  Loop* p = Loop::Current();
  // Without a loop the condition is tested once, with no waiting.
  return p ? p->PumpUntil(done, timeoutMs) : done();
}

size_t NetAccess::ChannelCount() {
  // CurrentIfAny keeps a mere count from creating a loop.
  Loop* p = Loop::CurrentIfAny();
  return p ? p->ChannelCount() : 0;
}

}  // namespace vkd::net

