// Writes the seed corpus of fuzz/save_roundtrip into DIR, or with --check compares DIR with it.
// usage: vk_save_fuzz_seeds [--check] DIR
#include "SaveSeeds.hpp"
#include "support/SeedCorpus.hpp"

int main(int argc, char** argv) { return vktest::WriteOrCheckSeeds(argc, argv, saveseeds::Seeds()); }
