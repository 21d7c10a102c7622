// Fuzz targets of the codec plug-ins load them like the library does: by path from the
// library folder of the build (bin/../lib), RTLD_NOW | RTLD_LOCAL, before fuzzing starts
// so that their coverage counters are registered.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline void* LoadPluginFunction(const char* file, const char* function) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) std::abort();
  exe[n] = '\0';
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  const std::string path = dir + "/../lib/" + file;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    std::abort();
  }
  void* f = dlsym(h, function);
  if (!f) std::abort();
  return f;
}
