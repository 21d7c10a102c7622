// Small pieces shared by the codec plug-ins: an accounted buffer and a bounded output.
#pragma once

#include <VKDicom/VKKernel.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vkcodec {

// A block from the kernel's accounted allocator, released with the object.
class Buffer {
public:
  explicit Buffer(const V_WCHAR* pszSource) : m_pszSource(pszSource) {}
  ~Buffer() { Release(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // False when the block cannot be had; the contents are zeroed.
  bool Allocate(size_t n, int nLine) {
    Release();
    if (n == 0) n = 1;
    m_p = static_cast<uint8_t*>(V_KrnAllocMemory1(n, 1, nLine, m_pszSource));
    if (!m_p) return false;
    std::memset(m_p, 0, n);
    m_n = n;
    return true;
  }
  // Keeps the contents and zeroes the new tail; false (and the old block kept) when
  // the larger block cannot be had.
  bool Grow(size_t n, int nLine) {
    if (n <= m_n) return true;
    if (!m_p) return Allocate(n, nLine);
    void* p = V_KrnReallocMemory1(m_p, n, nLine, m_pszSource);
    if (!p) return false;
    m_p = static_cast<uint8_t*>(p);
    std::memset(m_p + m_n, 0, n - m_n);
    m_n = n;
    return true;
  }
  void Release() {
    if (m_p) V_KrnFreeMemory1(m_p, __LINE__, m_pszSource);
    m_p = nullptr;
    m_n = 0;
  }
  uint8_t* Data() const { return m_p; }
  size_t Size() const { return m_n; }
  template <class T>
  T* As() const {
    return reinterpret_cast<T*>(m_p);
  }

private:
  const V_WCHAR* m_pszSource;
  uint8_t* m_p = nullptr;
  size_t m_n = 0;
};

// Output that writes while there is room and always counts, so an encoder learns the
// size it needs without ever writing past the caller's buffer.
class Sink {
public:
  Sink(uint8_t* out, size_t cap) : m_out(out), m_cap(out ? cap : 0) {}
  inline void Put(uint8_t b) {
    if (m_pos < m_cap) m_out[m_pos] = b;
    ++m_pos;
  }
  void Put16(uint32_t v) {
    Put(static_cast<uint8_t>(v >> 8));
    Put(static_cast<uint8_t>(v));
  }
  void Write(const uint8_t* p, size_t n) {
    if (m_pos < m_cap) {
      const size_t room = m_cap - m_pos;
      std::memcpy(m_out + m_pos, p, n < room ? n : room);
    }
    m_pos += n;
  }
  size_t Size() const { return m_pos; }
  bool Fits() const { return m_pos <= m_cap; }

private:
  uint8_t* m_out;
  size_t m_cap;
  size_t m_pos = 0;
};

// Bytes per row in the kernel's layout.
inline size_t StrideOf(uint32_t width, int bits) {
  return static_cast<size_t>((static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) + 31) / 32 * 4);
}

// Bytes of a row that hold pixels (the rest is padding).
inline size_t RowBytesOf(uint32_t width, int bits) {
  return static_cast<size_t>((static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) + 7) / 8);
}

}  // namespace vkcodec
