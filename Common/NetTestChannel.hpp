// A test hook, linked by tests and fuzzers through the library's object target and never
// exported: a connection without a socket, attached to a VDicomNet on the calling
// thread's loop. The test plays the peer: it feeds bytes in chunks of its choosing,
// reads what the engine wrote (only ever from FD_WRITE dispatch) and closes or resets.
#pragma once

#include "NetLoop.hpp"

#include <VKDicom/VDicomNet.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vkd::net {

class TestChannel {
public:
  // Null when pNet already has a connection or the loop cannot be made. The object is
  // connected at once: no FD_CONNECT is raised.
  static std::shared_ptr<TestChannel> Attach(VDicomNet* pNet);

  // Bytes from the peer, then an FD_READ as a socket would raise it.
  void Feed(const void* p, size_t n);
  void Feed(const std::vector<uint8_t>& bytes) { Feed(bytes.data(), bytes.size()); }
  // The peer's FIN after what was fed, or a reset (reads fail with ECONNRESET).
  void PeerClose();
  void PeerReset();
  // From now on the engine may write at most n more bytes before its writes would
  // block (SIZE_MAX: no limit); raising it lets a blocked queue go on.
  void SetWriteLimit(size_t n);

  std::vector<uint8_t> TakeWritten();
  const std::vector<uint8_t>& Written() const;
  size_t Unread() const;
  // The engine's side is still open.
  bool Attached() const;
  uint64_t ChannelId() const;

  struct State;
  explicit TestChannel(std::shared_ptr<State> state) : m_state(std::move(state)) {}

private:
  std::shared_ptr<State> m_state;
};

// Reaches what the engine keeps private, for tests, fuzzers and benchmarks.
class NetAccess {
public:
  // Registers a connection over pTransport for pNet on the calling thread's loop, already
  // connected; null (the transport freed) on failure or when pNet has one.
  static Channel* AttachTransport(VDicomNet* pNet, Transport* pTransport);
  static int Send(VDicomNet* pNet, const void* p, V_UINT32 n);
  // The announced maximum P-DATA length that sets the receive cap.
  static void SetAnnouncedLength(VDicomNet* pNet, V_UINT32 nAnnounced);
  static int Fd(VDicomNet* pNet);
  static uint64_t ChannelId(VDicomNet* pNet);
  static size_t ReceiveBufferCapacity(VDicomNet* pNet);
  static BOOL OpenSendFile(VDicomNet* pNet) { return pNet->OpenSendFile(); }
  // Bytes in the send file now (0 when it was never opened).
  static V_UINT64 SendFileSize(VDicomNet* pNet) { return pNet->m_SendFile.hHandle == -1 ? 0 : pNet->m_SendFile.nSize; }
  static BOOL OpenDataReceiveFile(VDicomNet* pNet) { return pNet->OpenDataReceiveFile(); }
  static VDicomFile& SendFile(VDicomNet* pNet) { return pNet->m_SendFile; }
  static VDicomFile& DataReceiveFile(VDicomNet* pNet) { return pNet->m_DataReceiveFile; }
  // The library's nested pumps.
  static bool PumpUntil(const std::function<bool()>& done, V_UINT32 timeoutMs);
  static int PumpPending() { return vkd::net::PumpPending(); }
  // Channels of the calling thread's loop (0 without a loop).
  static size_t ChannelCount();
};

}  // namespace vkd::net
