// A temporary folder holding copies of the library, the kernel and chosen plug-ins,
// and a view of which shared objects the process has mapped.
#pragma once

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vktest {

// The paths of every mapped object whose file name is pszBaseName.
inline std::vector<std::string> MappedPaths(const char* pszBaseName) {
  struct Search {
    const char* name;
    std::vector<std::string> paths;
  } s{pszBaseName, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* user) {
        auto* s = static_cast<Search*>(user);
        const char* slash = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
        if (slash && std::strcmp(slash + 1, s->name) == 0) s->paths.push_back(info->dlpi_name);
        return 0;
      },
      &s);
  return s.paths;
}

class Sandbox {
public:
  Sandbox() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vk-loader-XXXXXX";
    if (mkdtemp(templ.data())) m_dir = std::filesystem::canonical(templ).string();
  }
  ~Sandbox() {
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool ok() const { return !m_dir.empty(); }
  const std::string& dir() const { return m_dir; }
  std::string path(const std::string& file) const { return m_dir + "/" + file; }

  bool Copy(const std::string& from, const std::string& file) const {
    std::error_code ec;
    return std::filesystem::copy_file(from, path(file), std::filesystem::copy_options::overwrite_existing, ec);
  }
  // The library and the kernel of this build.
  bool CopyLibraries(const std::string& libDir) const {
    return Copy(libDir + "/libVKDIC15U.so", "libVKDIC15U.so") && Copy(libDir + "/libVKKRN15U.so", "libVKKRN15U.so");
  }

private:
  std::string m_dir;
};

}  // namespace vktest
