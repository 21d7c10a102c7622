// Writes the seed corpus of fuzz/dicomdir_keys into DIR, or with --check compares DIR with it.
// usage: vk_dirkeys_fuzz_seeds [--check] DIR
#include "DirKeysSeeds.hpp"
#include "support/SeedCorpus.hpp"

int main(int argc, char** argv) { return vktest::WriteOrCheckSeeds(argc, argv, dirseeds::Seeds()); }
