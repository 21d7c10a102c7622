// Writes the seed corpus of fuzz/read_ds into DIR, or with --check compares DIR with it.
// usage: vk_read_fuzz_seeds [--check] DIR
#include "ReadSeeds.hpp"
#include "support/SeedCorpus.hpp"

int main(int argc, char** argv) { return vktest::WriteOrCheckSeeds(argc, argv, readseeds::Seeds()); }
