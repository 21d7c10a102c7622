// Writes the seed corpus of fuzz/save_roundtrip into DIR, or with --check compares DIR
// with it. usage: vk_save_fuzz_seeds [--check] DIR
#include "SaveSeeds.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
  const bool bCheck = argc == 3 && strcmp(argv[1], "--check") == 0;
  if (argc != (bCheck ? 3 : 2)) {
    fprintf(stderr, "usage: %s [--check] DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[argc - 1];
  int nBad = 0;
  for (const auto& [name, bytes] : saveseeds::Seeds()) {
    const std::string path = dir + "/" + name;
    if (bCheck) {
      std::ifstream f(path, std::ios::binary);
      const std::vector<uint8_t> disk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (disk != bytes) {
        fprintf(stderr, "%s differs from its builder\n", path.c_str());
        ++nBad;
      }
    } else {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      if (!f) ++nBad;
    }
  }
  return nBad ? 1 : 0;
}
