/*
 * Looks for peer programs and Python modules on the machine that runs the tests. FindProgram walks
 * PATH itself, PackageOf turns a program name into the package text for a skip or failure message,
 * and PythonHasModule starts an interpreter and judges by its exit status. The functions share no
 * changing state, so they can be called in any order.
 */
#include "interop/Peer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>

namespace vktest {

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // A shell takes an empty entry as the current directory; here "/a::/b" searches /a and /b
    // only.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    struct stat st{};
    // Directories can carry the execute bit too, so the regular-file test is needed beside access.
    // stat follows links, so a linked program counts.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

std::string PackageOf(const std::string& program) {
  static const std::map<std::string, std::string> packages = {
      {"dcmdump", "dcmtk"},          {"storescu", "dcmtk"},        {"storescp", "dcmtk"},
      {"findscu", "dcmtk"},          {"echoscu", "dcmtk"},         {"dcmconv", "dcmtk"},
      {"gdcmdump", "libgdcm-tools"}, {"gdcmconv", "libgdcm-tools"}, {"dciodvfy", "dicom3tools"},
      {"dcentvfy", "dicom3tools"},   {"openssl", "openssl"},       {"sox", "sox"},
      {"python3", "python3"},        {"hyperfine", "hyperfine"},   {"dcmcjpeg", "dcmtk"},
      {"dcmdjpeg", "dcmtk"},         {"dcmcrle", "dcmtk"},         {"dcmdrle", "dcmtk"},
      {"dcmj2pnm", "dcmtk"},         {"cjpeg", "libjpeg-turbo-progs"}, {"djpeg", "libjpeg-turbo-progs"},
      {"tjbench", "libjpeg-turbo-progs"}, {"opj_compress", "libopenjp2-tools"},
      {"opj_decompress", "libopenjp2-tools"}, {"nm", "binutils"},  {"readelf", "binutils"}};
  auto it = packages.find(program);
  // An unlisted program still gives readable text for the message.
  return it == packages.end() ? "the package that provides " + program : it->second;
}

bool PythonHasModule(const std::string& module) {
  if (access("/usr/bin/python3", X_OK) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    std::string code = "import " + module;
    execl("/usr/bin/python3", "python3", "-c", code.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the forked child from running the test program's
    // exit handlers and flushing its copied output buffers.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vktest
