// Path services of the byte streams.
#include "SystemPath.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkd {

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

static std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ResolveTarget(const char* pszPath, std::string& out) {
  std::string p = pszPath ? pszPath : "";
  if (p.empty()) {
    errno = ENOENT;
    return false;
  }
  // Follow links by hand so that a dangling one still names where the file goes.
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      break;
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == 40) {
      errno = ELOOP;
      return false;
    }
    char link[PATH_MAX];
    ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = 0;
    if (link[0] == '/')
      p = link;
    else
      p = FolderOf(p) + "/" + link;
  }
  std::string base = BaseOf(p);
  if (base.empty() || base == "." || base == "..") {
    errno = EISDIR;
    return false;
  }
  char* folder = realpath(FolderOf(p).c_str(), nullptr);
  if (!folder) return false;
  out = folder;
  free(folder);
  if (out != "/") out += "/";
  out += base;
  return true;
}

std::string TemporaryFolder(const char* pszFolder) {
  if (pszFolder && *pszFolder) return pszFolder;
  const char* env = getenv("TMPDIR");
  if (env && *env) return env;
  return P_tmpdir;
}

mode_t CurrentUmask() {
  // /proc keeps it readable; umask(2) itself can only be read by changing it, which
  // races with other threads creating files.
  if (FILE* f = fopen("/proc/self/status", "re")) {
    char line[256];
    while (fgets(line, sizeof line, f)) {
      if (strncmp(line, "Umask:", 6) == 0) {
        fclose(f);
        return mode_t(strtoul(line + 6, nullptr, 8) & 0777);
      }
    }
    fclose(f);
  }
  return 022;
}

void RandomSuffix(char out[6]) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
    // Still unpredictable enough with O_EXCL behind it.
    unsigned long v = (unsigned long)getpid() * 2654435761u ^ (unsigned long)(uintptr_t)&bytes;
    for (unsigned char& b : bytes) b = (unsigned char)(v >>= 5);
  }
  for (int i = 0; i < 6; ++i) out[i] = kAlphabet[bytes[i] % 62];
}

}  // namespace vkd
