// POSIX sockets: addresses, options and the plain TCP transport.
#define VK_SOURCE VK_SOURCE_NAME(Net)
#include "NetSocket.hpp"

#include "NetTransport.h"
#include "Utils.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vkd::net {

// Wraps the POSIX calls the engine needs for IPv4 TCP: resolving names, choosing a local address,
// opening a non-blocking socket and moving bytes through it. The address choice falls back in
// steps: the route to the peer, the host name, the interfaces, then 127.0.0.1. Functions that
// return a status give library codes, while the SocketTransport methods give raw errno values,
// negated from Read and Write and positive from the name queries.
int SocketCode(int nErrno) { return vkd::TranslateSocketError(nErrno); }

namespace {

bool IsLoopback(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

int AddrinfoCode(int nError) {
  switch (nError) {
    // The real cause is in errno here, so it must be read before another call can overwrite it.
    case EAI_SYSTEM: return SocketCode(errno);
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return vkd::TranslateSocketError(EAI_NODATA);
#endif
    default: return vkd::TranslateSocketError(nError);
  }
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

int ResolveIPv4(const char* pszName, in_addr* pAddr) {
  if (!pszName) return DICOM_ERROR_NET_INVAL;
  // The first character alone decides, so a host name that starts with a digit never reaches the
  // resolver. "127.1" passes inet_aton and gives 127.0.0.1.
  if (!IsLetter(pszName[0])) {
    if (inet_aton(pszName, pAddr)) return DICOM_SUCCESS;
    return DICOM_ERROR_NET_INVAL;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* pList = nullptr;
  const int r = getaddrinfo(pszName, nullptr, &hints, &pList);
  if (r != 0) return AddrinfoCode(r);
  int nResult = DICOM_ERROR_NET_NO_DATA;
  for (addrinfo* p = pList; p; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
      *pAddr = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
      nResult = DICOM_SUCCESS;
      break;
    }
  }
  freeaddrinfo(pList);
  return nResult;
}

in_addr LocalHostAddress() {
  char szHost[256] = {};
  // The size less one keeps the zeroed last byte as terminator even if the name is cut short.
  if (gethostname(szHost, sizeof szHost - 1) == 0 && szHost[0]) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pList = nullptr;
    if (getaddrinfo(szHost, nullptr, &hints, &pList) == 0) {
      in_addr found{};
      bool bFound = false;
      for (addrinfo* p = pList; p && !bFound; p = p->ai_next) {
        if (p->ai_family != AF_INET) continue;
        in_addr a = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
        // If the name maps only to loopback addresses, bFound stays false and the interfaces are
        // tried next.
        if (!IsLoopback(a)) found = a, bFound = true;
      }
      freeaddrinfo(pList);
      if (bFound) return found;
    }
  }
  ifaddrs* pList = nullptr;
  if (getifaddrs(&pList) == 0) {
    in_addr found{};
    bool bFound = false;
    for (ifaddrs* p = pList; p && !bFound; p = p->ifa_next) {
      if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
      if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
      in_addr a = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
      if (!IsLoopback(a)) found = a, bFound = true;
    }
    freeifaddrs(pList);
    if (bFound) return found;
  }
  in_addr a{};
  a.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

in_addr RouteSourceAddress(const in_addr& peer) {
  // Connecting a UDP socket sends nothing; it only picks the route and its source.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = peer;
    to.sin_port = htons(9);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    // An all-zero source counts as failure, and LocalHostAddress then decides.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&from), &n) == 0 && from.sin_addr.s_addr != 0;
    close(fd);
    if (ok) return from.sin_addr;
  }
  return LocalHostAddress();
}

int OpenStreamSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Descriptors are zero or more, so the sign tells the caller which it got.
  if (fd < 0) return -SocketCode(errno);
  return fd;
}

int SetConnectionOptions(int fd) {
  int nOff = 0, nOn = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &nOff, sizeof nOff) != 0) return DICOM_ERROR_NET_SOCKET_OPTION;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn) != 0) return DICOM_ERROR_NET_SOCKET_OPTION;
  return DICOM_SUCCESS;
}

// ---------------------------------------------------------------- plain TCP

ssize_t SocketTransport::Read(void* p, size_t n) {
  // A signal only restarts the call. Both would-block names leave as -EAGAIN, so callers test a
  // single value; zero passes through as the end of the stream.
  for (;;) {
    const ssize_t r = recv(m_fd, p, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

ssize_t SocketTransport::Write(const struct iovec* pIov, int nIov) {
  msghdr msg{};
  msg.msg_iov = const_cast<struct iovec*>(pIov);
  msg.msg_iovlen = size_t(nIov);
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
    const ssize_t r = sendmsg(m_fd, &msg, MSG_NOSIGNAL);
    // This may be less than the sum of the buffers; the caller must keep the rest and send it
    // later.
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

void SocketTransport::Close() {
  if (m_fd < 0) return;
  close(m_fd);
  // Makes a second Close do nothing; otherwise it could close an unrelated descriptor that had
  // since been given the same number.
  m_fd = -1;
}

int SocketTransport::PeerName(sockaddr_in* pAddr) const {
  socklen_t n = sizeof *pAddr;
  return getpeername(m_fd, reinterpret_cast<sockaddr*>(pAddr), &n) == 0 ? 0 : errno;
}

int SocketTransport::LocalName(sockaddr_in* pAddr) const {
  socklen_t n = sizeof *pAddr;
  return getsockname(m_fd, reinterpret_cast<sockaddr*>(pAddr), &n) == 0 ? 0 : errno;
}

}  // namespace vkd::net
