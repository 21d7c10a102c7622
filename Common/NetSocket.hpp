// POSIX sockets for the network engine: IPv4 addresses, the choice of a local address,
// socket options and the translation of their errors.
#pragma once

#include <VKDicom/VKDicom.h>

#include <netinet/in.h>

namespace vkd::net {

// errno of a failed socket call as a library code.
int SocketCode(int nErrno);

// A name starting with a letter is resolved (IPv4 only); anything else is dotted text
// in any inet_aton form. 0 or a library code.
int ResolveIPv4(const char* pszName, in_addr* pAddr);
// The first address of the local host name that is not a loopback address, else the
// first address of an up, non-loopback interface, else 127.0.0.1.
in_addr LocalHostAddress();
// The source address of the route to the peer.
in_addr RouteSourceAddress(const in_addr& peer);

// socket(AF_INET, SOCK_STREAM) non-blocking and close-on-exec: the descriptor or
// -code.
int OpenStreamSocket();
// Keep-alive off and TCP_NODELAY on: 0 or 151.
int SetConnectionOptions(int fd);

}  // namespace vkd::net
