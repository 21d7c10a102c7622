// Samples of one row in the kernel's bitmap layout, shared by the kernel and the
// plug-ins: 1 bit (most significant first), 8 bits, 12 bits (two pixels in three bytes,
// as DICOM packs Bits Allocated 12), 16 and 32 bits little endian. Other depths read 0
// and write nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vkrows {

inline uint32_t GetSample(const uint8_t* row, int bits, size_t x) {
  switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 8: return row[x];
    case 12: {
      const uint8_t* q = row + (x >> 1) * 3;
      return (x & 1) ? (uint32_t{q[1]} >> 4) | (uint32_t{q[2]} << 4) : uint32_t{q[0]} | ((uint32_t{q[1]} & 0x0F) << 8);
    }
    case 16: return uint32_t{row[2 * x]} | (uint32_t{row[2 * x + 1]} << 8);
    case 32: {
      const uint8_t* q = row + 4 * x;
      return uint32_t{q[0]} | (uint32_t{q[1]} << 8) | (uint32_t{q[2]} << 16) | (uint32_t{q[3]} << 24);
    }
    default: return 0;
  }
}

inline void PutSample(uint8_t* row, int bits, size_t x, uint32_t v) {
  switch (bits) {
    case 1: {
      const uint8_t m = static_cast<uint8_t>(0x80u >> (x & 7));
      row[x >> 3] = static_cast<uint8_t>((v & 1) ? (row[x >> 3] | m) : (row[x >> 3] & ~m));
      break;
    }
    case 8: row[x] = static_cast<uint8_t>(v); break;
    case 12: {
      uint8_t* q = row + (x >> 1) * 3;
      if (x & 1) {
        q[1] = static_cast<uint8_t>((q[1] & 0x0F) | ((v & 0x0F) << 4));
        q[2] = static_cast<uint8_t>(v >> 4);
      } else {
        q[0] = static_cast<uint8_t>(v);
        q[1] = static_cast<uint8_t>((q[1] & 0xF0) | ((v >> 8) & 0x0F));
      }
      break;
    }
    case 16:
      row[2 * x] = static_cast<uint8_t>(v);
      row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      break;
    case 32:
      for (int i = 0; i < 4; ++i) row[4 * x + i] = static_cast<uint8_t>(v >> (8 * i));
      break;
    default: break;
  }
}

}  // namespace vkrows
