// Finds the other toolkits that interop tests run as programs. Under CI a missing peer
// fails the test, elsewhere it is skipped with the package to install.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vktest {

enum class PeerVerdict { Found, Skip, Fail };

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

// The verdict for a peer that is (or is not) present; tested on its own so CI stays green.
inline PeerVerdict VerdictFor(bool bPresent, bool bUnderCI) {
  if (bPresent) return PeerVerdict::Found;
  return bUnderCI ? PeerVerdict::Fail : PeerVerdict::Skip;
}

// Full path of a program on PATH, empty when there is none.
std::string FindProgram(const std::string& name);
// The Debian package that brings a peer program.
std::string PackageOf(const std::string& program);
// TRUE when /usr/bin/python3 can import the module.
bool PythonHasModule(const std::string& module);

}  // namespace vktest

// Use at the top of a test: returns from it (skipped or failed) when the peer is missing.
#define RequirePeer(program)                                                                     \
  do {                                                                                           \
    const std::string vk_peer_name_ = (program);                                                 \
    switch (::vktest::VerdictFor(!::vktest::FindProgram(vk_peer_name_).empty(), ::vktest::UnderCI())) { \
      case ::vktest::PeerVerdict::Found: break;                                                  \
      case ::vktest::PeerVerdict::Skip:                                                          \
        GTEST_SKIP() << vk_peer_name_ << " not found; install " << ::vktest::PackageOf(vk_peer_name_); \
      case ::vktest::PeerVerdict::Fail:                                                          \
        FAIL() << vk_peer_name_ << " not found under CI; scripts/install-deps must install "     \
               << ::vktest::PackageOf(vk_peer_name_);                                            \
    }                                                                                            \
  } while (0)

#define RequirePydicom()                                                                         \
  do {                                                                                           \
    switch (::vktest::VerdictFor(::vktest::PythonHasModule("pydicom"), ::vktest::UnderCI())) {   \
      case ::vktest::PeerVerdict::Found: break;                                                  \
      case ::vktest::PeerVerdict::Skip:                                                          \
        GTEST_SKIP() << "pydicom not importable by /usr/bin/python3; install python3-pydicom";   \
      case ::vktest::PeerVerdict::Fail:                                                          \
        FAIL() << "pydicom not importable under CI; scripts/install-deps must install python3-pydicom"; \
    }                                                                                            \
  } while (0)
