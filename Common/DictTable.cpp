// Allocation and hashing shared by the dictionaries.
#include "DictTable.hpp"

#include <atomic>
#include <string>

namespace vkd::dict {

namespace {
// Countdown to the allocation that fails; 0 when disarmed. Trivially destructible, so
// it is valid until the very end of the process.
constinit std::atomic<unsigned> g_nFailCountdown{0};
}  // namespace

void FailAllocation(unsigned nNth) noexcept { g_nFailCountdown.store(nNth, std::memory_order_relaxed); }

bool AllocationRefused() noexcept {
  unsigned n = g_nFailCountdown.load(std::memory_order_relaxed);
  while (n != 0) {
    if (g_nFailCountdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 1;
  }
  return false;
}

void* Alloc(size_t nSize) noexcept {
  if (AllocationRefused()) return nullptr;
  return std::malloc(nSize ? nSize : 1);
}

V_WCHAR* Dup(const V_WCHAR* psz) noexcept {
  if (!psz) return nullptr;
  const size_t n = std::char_traits<char16_t>::length(psz) + 1;
  auto* p = static_cast<V_WCHAR*>(Alloc(n * sizeof(V_WCHAR)));
  if (p) std::memcpy(p, psz, n * sizeof(V_WCHAR));
  return p;
}

size_t HashInt(uint64_t n) noexcept {
  // The finaliser of splitmix64: every input bit reaches the low bits.
  n ^= n >> 30;
  n *= 0xBF58476D1CE4E5B9ull;
  n ^= n >> 27;
  n *= 0x94D049BB133111EBull;
  n ^= n >> 31;
  return static_cast<size_t>(n);
}

namespace {
// A word of memory that may hold any type, so reading text through it is not an
// aliasing violation.
typedef uint64_t __attribute__((may_alias)) Word;
constexpr uint64_t kLow = 0x0001000100010001ull;
constexpr uint64_t kHigh = 0x8000800080008000ull;

inline uint64_t Load(const V_WCHAR* p) noexcept {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
}  // namespace

// Bytes before the string in its first word are forced non-zero; the lowest zero lane
// is then the terminator (borrows only ever flag lanes above a true zero lane).
// Outside the string's bounds for the sanitizer, inside one aligned word for the CPU.
__attribute__((no_sanitize("address"))) size_t WideLength(const V_WCHAR* psz) noexcept {
  const uintptr_t a = reinterpret_cast<uintptr_t>(psz);
  if (a & 1) return std::char_traits<char16_t>::length(psz);  // not aligned as text should be
  const Word* w = reinterpret_cast<const Word*>(a & ~uintptr_t{7});
  uint64_t v = *w | ((uint64_t{1} << ((a & 7) * 8)) - 1);
  for (;;) {
    const uint64_t z = (v - kLow) & ~v & kHigh;
    if (z) {
      const uintptr_t end = reinterpret_cast<uintptr_t>(w) + (static_cast<unsigned>(__builtin_ctzll(z)) >> 3);
      return (end - a) / sizeof(V_WCHAR);
    }
    v = *++w;
  }
}

size_t HashWide(std::u16string_view s) noexcept {
  const size_t n = s.size();
  uint64_t h = 0xCBF29CE484222325ull ^ n;
  if (n <= 16) {
    for (char16_t c : s) h = (h ^ c) * 0x100000001B3ull;
    return static_cast<size_t>(HashInt(h));
  }
  // Four independent products, so the multiplications overlap.
  const V_WCHAR* p = s.data();
  h ^= Load(p) * 0x9E3779B97F4A7C15ull;
  h ^= Load(p + n / 2 - 2) * 0xC2B2AE3D27D4EB4Full;
  h ^= Load(p + n - 8) * 0x165667B19E3779F9ull;
  h ^= Load(p + n - 4) * 0xD6E8FEB86659FD93ull;
  return static_cast<size_t>(HashInt(h));
}

}  // namespace vkd::dict
