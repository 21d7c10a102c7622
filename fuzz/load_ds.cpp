// Loading memory blocks and reading every value back (fuzz/LoadDsWalk.hpp).
#include "LoadDsWalk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return vkfuzz::LoadDsOne(data, size); }
