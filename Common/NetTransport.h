// The seam between a connection's byte stream and the engine above it (framer, send
// queue, events). Plain TCP is SocketTransport; the test hook has a transport without a
// socket. TLS and ISCL plug in here: a handshake step after connect and accept, reads
// and writes that may need the other direction first, bytes buffered inside the
// transport that keep FD_READ posted, a shutdown step before the close, and a queue
// event for a transport that frames and queues its own packets.
#pragma once

#include <VKDicom/VKDicom.h>

#include <sys/types.h>
#include <sys/uio.h>
#include <netinet/in.h>

namespace vkd::net {

class Transport {
public:
  virtual ~Transport() = default;

  // The descriptor the loop watches; -1 for none.
  virtual int Fd() const = 0;
  virtual bool IsOpen() const = 0;
  // Bytes read (> 0), 0 at the end of the stream, or -errno (-EAGAIN: nothing yet).
  virtual ssize_t Read(void* p, size_t n) = 0;
  // Bytes written (> 0) or -errno (-EAGAIN: the peer does not take more now).
  virtual ssize_t Write(const struct iovec* pIov, int nIov) = 0;
  // A read that returned less than asked for drained what was there (a socket); a
  // transport that buffers (TLS) answers for itself.
  virtual bool HasBufferedInput() const { return false; }
  // After the connection is made (bClient) or accepted: 0 done, a library code for a
  // failure, -1 while a handshake waits for the network.
  virtual int Handshake(bool bClient) {
    (void)bClient;
    return 0;
  }
  // A transport that queues its own packets handles the queue event here.
  virtual void OnQueueEvent() {}
  // The graceful part of a close (TLS close_notify); nothing for plain TCP.
  virtual void Shutdown() {}
  // Releases the descriptor; Fd() is -1 afterwards.
  virtual void Close() = 0;
  // getpeername/getsockname: 0 or errno.
  virtual int PeerName(sockaddr_in* pAddr) const = 0;
  virtual int LocalName(sockaddr_in* pAddr) const = 0;
};

// A non-blocking TCP socket.
class SocketTransport final : public Transport {
public:
  explicit SocketTransport(int fd) : m_fd(fd) {}
  ~SocketTransport() override { Close(); }
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  int Fd() const override { return m_fd; }
  bool IsOpen() const override { return m_fd >= 0; }
  ssize_t Read(void* p, size_t n) override;
  ssize_t Write(const struct iovec* pIov, int nIov) override;
  void Close() override;
  int PeerName(sockaddr_in* pAddr) const override;
  int LocalName(sockaddr_in* pAddr) const override;

private:
  int m_fd;
};

}  // namespace vkd::net
