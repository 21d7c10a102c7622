// Loopback helpers of the network peer tests: free ports, waiting for a listener, and
// temporary folders.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace vktest {

inline uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether something listens on 127.0.0.1:nPort. A connect to an unused port of the
// ephemeral range can meet itself (source port = destination port): that is no listener.
inline bool Accepting(uint16_t nPort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(nPort);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  sockaddr_in self{};
  socklen_t n = sizeof self;
  if (ok && getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) == 0 && self.sin_port == a.sin_port) ok = false;
  close(fd);
  return ok;
}

inline bool WaitAccepting(uint16_t nPort) {
  for (int i = 0; i < 400; ++i) {
    if (Accepting(nPort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

inline std::string TempDir(const std::string& tag) {
  std::string t = "/tmp/vk-" + tag + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

inline std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

inline void RemoveTree(const std::string& dir) {
  for (const std::string& f : Files(dir)) {
    struct stat st{};
    if (lstat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      RemoveTree(f);
    else
      unlink(f.c_str());
  }
  rmdir(dir.c_str());
}

}  // namespace vktest
