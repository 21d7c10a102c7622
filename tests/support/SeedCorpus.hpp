// Seed corpora of the fuzz targets: the builders' common main (write DIR, or --check it
// against the builder), and the file walk of the replay tests.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace vktest {

using SeedFiles = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The plain files of a folder (not its subfolders or dot files).
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && e->d_type != DT_DIR) files.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

// usage: PROGRAM [--check] DIR. Writes every seed into DIR, or compares DIR with them.
inline int WriteOrCheckSeeds(int argc, char** argv, const SeedFiles& seeds) {
  const bool bCheck = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != (bCheck ? 3 : 2)) {
    std::fprintf(stderr, "usage: %s [--check] DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[argc - 1];
  int nBad = 0;
  for (const auto& [name, bytes] : seeds) {
    const std::string path = dir + "/" + name;
    if (bCheck) {
      if (ReadBytes(path) != bytes) {
        std::fprintf(stderr, "%s differs from its builder: run %s %s\n", path.c_str(), argv[0], dir.c_str());
        ++nBad;
      }
      continue;
    }
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ++nBad;
    }
  }
  return nBad ? 1 : 0;
}

}  // namespace vktest
