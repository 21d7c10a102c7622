// Process attach and detach. The module path is recorded before start-up so that the
// sibling loaders find their plug-ins beside this library.
//
// Everything here lives in constant-initialised storage: at exit, C++ static
// destructors run before the detach hook, so the detach hook must not depend on any
// object with a destructor, and neither may the tables it empties.
#define VK_SOURCE VK_SOURCE_NAME(Utils)
#include "Utils.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

constinit char g_szModulePath[PATH_MAX] = {};
constinit std::atomic<bool> g_bAttached{false};

void RecordModulePath() {
  g_szModulePath[0] = '\0';
  Dl_info info{};
  // Any symbol of our own identifies the file this code was loaded from.
  if (dladdr(reinterpret_cast<const void*>(&RecordModulePath), &info) && info.dli_fname &&
      info.dli_fname[0] && realpath(info.dli_fname, g_szModulePath))
    return;
  // The main program may be reported without a usable name.
  char szExe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
  if (n > 0) {
    szExe[n] = '\0';
    if (realpath(szExe, g_szModulePath)) return;
  }
  g_szModulePath[0] = '\0';
}

__attribute__((constructor)) void OnProcessAttach() {
  RecordModulePath();
  g_bAttached.store(true, std::memory_order_release);
  V_DicomEngineStartup(0);
}

__attribute__((destructor)) void OnProcessDetach() {
  V_DicomEngineShutdown();
  vkd::ShutdownSharedSiblings();
  g_bAttached.store(false, std::memory_order_release);
}

}  // namespace

namespace vkd {

const char* ModulePath() { return g_szModulePath; }

bool IsAttached() { return g_bAttached.load(std::memory_order_acquire); }

}  // namespace vkd
