// Writes the seed corpus of fuzz/load_ds into DIR, or with --check compares DIR with it.
// usage: vk_load_fuzz_seeds [--check] DIR
#include "LoadSeeds.hpp"
#include "support/SeedCorpus.hpp"

int main(int argc, char** argv) { return vktest::WriteOrCheckSeeds(argc, argv, loadseeds::Seeds()); }
