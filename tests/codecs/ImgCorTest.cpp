#include "codecs/CodecTestSupport.hpp"
