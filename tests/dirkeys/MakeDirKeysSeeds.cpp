// Writes the seed corpus of fuzz/dicomdir_keys into DIR, or with --check compares DIR with it.
// usage: vk_dirkeys_fuzz_seeds [--check] DIR
#include "DirKeysSeeds.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
  const bool bCheck = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 && !bCheck) {
    std::fprintf(stderr, "usage: %s [--check] DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[argc - 1];
  int nBad = 0;
  for (const auto& [name, bytes] : dirseeds::Seeds()) {
    const std::string path = dir + "/" + name;
    if (bCheck) {
      std::ifstream f(path, std::ios::binary);
      const std::vector<uint8_t> have((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (have != bytes) {
        std::fprintf(stderr, "%s differs from its builder: run %s %s\n", path.c_str(), argv[0], dir.c_str());
        ++nBad;
      }
      continue;
    }
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return nBad ? 1 : 0;
}
