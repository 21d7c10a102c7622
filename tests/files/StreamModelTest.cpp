// Buffered against plain: seeded random sequences of reads, writes, seeks, truncations
// and close/reopen cycles run on each back end, buffered and plain, against a byte-vector
// model of what the stream must do. Every result, position, size and the final content
// must agree with the model.
#include "files/StreamSupport.hpp"

#include <VKDicom/VDicomFile.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <sstream>

using namespace vkft;

namespace {

// The reopen step draws one of these, so a sequence can move between one-way and two-way streams
// over the same content.
constexpr V_UINT16 kAccess[] = {DICOM_FILE_READ, DICOM_FILE_WRITE, DICOM_FILE_READ | DICOM_FILE_WRITE};

struct Variant {
  Backend backend;
  bool buffered;
};

// GoogleTest finds this overload by its name and uses it to show the parameter in failure
// messages.
void PrintTo(const Variant& v, std::ostream* os) {
  *os << BackendName(v.backend) << (v.buffered ? ", buffered" : ", plain");
}

// What the stream must do, written from the stream's rules rather than its code.
class Model {
public:
  Model(Backend b) : m_backend(b) {}

  std::vector<uint8_t> bytes;
  // May lie beyond bytes.size(): a seek past the end succeeds, and only a later write or
  // truncation changes the size.
  uint64_t pos = 0;
  V_UINT16 access = DICOM_FILE_READ | DICOM_FILE_WRITE;
  // Stays set until Reopen. While it is set, file writes fail and Close is expected to return
  // false; memory streams can always write here, so they never set it.
  bool lost = false;  // a write reached the file and failed
  bool handleRW = false;  // taken over as a read-write handle: the mode bits only choose buffering

  bool memory() const { return m_backend == Backend::Memory; }
  // A platform descriptor opened write-only cannot be read; the kernel opens read-write.
  bool canRead() const { return memory() || handleRW || m_backend == Backend::Kernel || (access & DICOM_FILE_READ); }
  bool canWrite() const { return memory() || handleRW || (access & DICOM_FILE_WRITE); }

  // Leaves in `out` exactly the bytes consumed, even when the result is false. With 100 bytes,
  // position 95 and n = 10, it copies 5, moves to 100 and returns false. The order of the first
  // checks matters: a file read of zero bytes succeeds anywhere, while a memory read of zero bytes
  // fails on an empty buffer or past the end.
  bool Read(uint32_t n, std::vector<uint8_t>& out) {
    out.clear();
    if (memory()) {
      if (bytes.empty() || pos > bytes.size()) return false;
    } else if (n == 0) {
      return true;
    }
    uint64_t avail = pos < bytes.size() ? bytes.size() - pos : 0;
    uint64_t k = std::min<uint64_t>(n, avail);
    // A stream that cannot be read consumes nothing, so the position stays and a request for one
    // byte or more fails.
    if (!canRead()) k = 0;
    out.assign(bytes.begin() + long(pos), bytes.begin() + long(pos + k));
    pos += k;
    return k == n;
  }
  bool Write(const uint8_t* p, uint32_t n) {
    if (!memory() && lost) return false;
    // Tested before the zero-length case, so a truncation on a read-only stream is refused and
    // counts as a lost write too.
    if (!canWrite()) {
      lost = true;
      return false;
    }
    if (n == 0) return Truncate();
    // Fills any gap with zeros. With 10 bytes, position 15 and n = 5, the size becomes 20 and
    // bytes 10 to 14 are zero.
    if (bytes.size() < pos + n) bytes.resize(pos + n, 0);
    std::copy(p, p + n, bytes.begin() + long(pos));
    pos += n;
    return true;
  }
  // Sets the size to the position, which extends with zeros as well as cuts. An empty memory
  // stream stays empty even when the position is above zero.
  bool Truncate() {
    if (memory()) {
      if (bytes.empty()) return true;  // no buffer yet: nothing to cut
      bytes.resize(pos, 0);
      return true;
    }
    bytes.resize(pos, 0);
    return true;
  }
  // Accepts 0 to 2^32 - 1, the range of a 32-bit position. A refused target leaves the position
  // where it was.
  bool SeekTo(int64_t target) {
    if (target < 0 || target > int64_t(0xFFFFFFFF)) return false;
    pos = uint64_t(target);
    return true;
  }
  // The content is kept, because the same file or block is opened again; only the state of the
  // stream starts over.
  void Reopen(V_UINT16 newAccess, bool bHandle) {
    access = newAccess;
    handleRW = bHandle;
    pos = 0;
    lost = false;
  }

private:
  Backend m_backend;
};

class StreamModel : public testing::TestWithParam<Variant> {};

// GoogleTest allows only letters, digits and underscores in these names, so the text of PrintTo,
// with its comma and space, cannot be used.
std::string VariantName(const testing::TestParamInfo<Variant>& info) {
  std::string n = BackendName(info.param.backend);
  if (info.param.backend != Backend::Memory) n += info.param.buffered ? "Buffered" : "Plain";
  return n;
}

INSTANTIATE_TEST_SUITE_P(Backends, StreamModel,
                         testing::Values(Variant{Backend::Platform, true}, Variant{Backend::Platform, false},
                                         Variant{Backend::Kernel, true}, Variant{Backend::Kernel, false},
                                         Variant{Backend::Memory, true}),
                         VariantName);

TEST_P(StreamModel, RandomSequencesAgreeWithTheModel) {
  const Backend backend = GetParam().backend;
  const bool memory = backend == Backend::Memory;
  ScratchDir dir;
  const std::string path = dir / "model.bin";
  const std::u16string wide = Wide(path);

  // Each seed has its own generator, so the seed and step in a failure message are enough to
  // replay the sequence.
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    // Of 100 draws about 70 give 1 to 64 bytes, 20 give 65 to 5000, 8 give 60000 to 140000 and 2
    // give zero. The mix sets runs of small transfers against ones large enough to be split into
    // chunks.
    auto length = [&]() -> uint32_t {
      uint32_t r = pick(0, 99);
      if (r < 70) return pick(1, 64);
      if (r < 90) return pick(65, 5000);
      if (r < 98) return pick(60000, 140000);
      return 0;
    };

    Model model(backend);
    VDicomFile f;
    f.SetBuffering(GetParam().buffered);
    pDICOMMEMBLOCK block = nullptr;
    // Memory streams ignore both arguments and attach the same unowned block again. File streams
    // are owned, so each Close also closes the handle opened here.
    auto reopen = [&](V_UINT16 access, bool bHandle) -> bool {
      if (memory) return f.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY);
      const V_UINT16 mode = V_UINT16(access | DICOM_FILE_OWNED | BackendBits(backend));
      if (!bHandle) return f.Open(wide.c_str(), mode);
      // A read-write handle under a read-only or write-only mode: one buffer kind while
      // both directions work.
      intptr_t h = backend == Backend::Kernel ? V_KrnFileOpen(path.c_str(), KRN_O_RDWR, 0)
                                              : open(path.c_str(), O_RDWR | O_CLOEXEC);
      return h >= 0 && f.SetHandle(h, mode);
    };
    if (memory) {
      block = V_DicomAllocMemoryBlock(0);
      ASSERT_NE(block, nullptr);
    } else {
      // The modes used below carry no DICOM_FILE_CREATE, so the file must exist. This also empties
      // what the previous seed left.
      WriteBytes(path, {});
    }
    ASSERT_TRUE(reopen(model.access, false));

    std::vector<uint8_t> got, want;
    for (int step = 0; step < 400; ++step) {
      std::ostringstream what;
      bool ok = false, expected = false;
      const uint32_t op = pick(0, 99);
      if (op < 30) {
        uint32_t n = pick(0, 9) == 0 ? 0 : length();
        what << "Read(" << n << ") at " << model.pos;
        got.assign(n, 0xCD);
        ok = f.Read(got.data(), n);
        expected = model.Read(n, want);
        // The bytes consumed are the bytes copied, success or not.
        ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin()))
            << "seed " << seed << " step " << step << ": " << what.str();
      } else if (op < 60) {
        uint32_t n = length();
        // A zero-length write is a truncation, which has its own branch below.
        if (n == 0) n = 1;
        // Steps stay below 1000, so no two writes of the run share a pattern seed, and stale or
        // misplaced bytes are likely to show in a comparison.
        std::vector<uint8_t> data = Pattern(n, seed * 1000 + step);
        what << "Write(" << n << ") at " << model.pos;
        ok = f.Write(data.data(), n);
        expected = model.Write(data.data(), n);
      } else if (op < 75) {
        const int64_t size = int64_t(model.bytes.size());
        // The absolute target is chosen first, up to 70000 past the end, and then turned into an
        // offset for the origin. At position 40, target 130 with origin 1 gives offset 90.
        const int64_t target = pick(0, uint32_t(size + 70000));
        const V_UINT16 origin = V_UINT16(pick(0, 2));
        const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(model.pos) : size;
        int64_t offset = target - base;
        // Memory streams are left out because a negative target wraps there, while the model
        // refuses it.
        if (!memory && pick(0, 9) == 0) offset = -base - int64_t(pick(1, 100));  // before the start
        what << "Seek(" << offset << ", " << origin << ")";
        ok = f.Seek(V_INT32(offset), origin);
        expected = model.SeekTo(base + offset);
      } else if (op < 82) {
        if (pick(0, 1)) {
          uint64_t n = pick(0, 80000);
          what << "Skip(" << n << ") from " << model.pos;
          ok = f.Skip(n);
          expected = model.SeekTo(int64_t(model.pos + n));
        } else {
          uint64_t t = pick(0, uint32_t(model.bytes.size() + 1000));
          what << "SeekTo(" << t << ")";
          ok = f.SeekTo(t);
          expected = model.SeekTo(int64_t(t));
        }
      } else if (op < 86) {
        what << "Truncate at " << model.pos;
        ok = f.Write(nullptr, 0);
        expected = model.Write(nullptr, 0);
      } else if (op < 92) {
        const V_UINT16 access = memory ? model.access : kAccess[pick(0, 2)];
        const bool bHandle = !memory && pick(0, 1);
        what << "Close and reopen with access " << access << (bHandle ? " over a read-write handle" : "");
        ok = f.Close(FALSE);
        // Close is where a file stream reports that an earlier write was lost. The result is
        // checked here because `ok` and `expected` are reused for the reopening.
        expected = memory || !model.lost;
        ASSERT_EQ(ok, expected) << "seed " << seed << " step " << step << ": " << what.str();
        model.Reopen(access, bHandle);
        ok = reopen(access, bHandle);
        expected = true;
      } else {
        what << "Tell";
        ok = expected = true;
      }
      ASSERT_EQ(ok, expected) << "seed " << seed << " step " << step << ": " << what.str();
      // Position and size are compared after every step, so bytes still held in a buffer must
      // already count in both.
      ASSERT_EQ(f.Tell(), V_UINT32(model.pos)) << "seed " << seed << " step " << step << ": " << what.str();
      ASSERT_EQ(f.nSize, model.bytes.size()) << "seed " << seed << " step " << step << ": " << what.str();
    }
    if (memory) {
      // The stream is closed before the block is examined, and the data pointer is fetched only
      // now because growth may have moved it. The block was not owned, so the test frees it.
      EXPECT_TRUE(f.Close(FALSE));
      ASSERT_EQ(V_DicomGetMemoryBlockSize(block), model.bytes.size()) << "seed " << seed;
      const uint8_t* data = static_cast<const uint8_t*>(V_DicomGetMemoryBlockData(block));
      EXPECT_TRUE(model.bytes.empty() || std::equal(model.bytes.begin(), model.bytes.end(), data)) << "seed " << seed;
      V_DicomFreeMemoryBlock(block);
    } else {
      // Close comes before ReadBytes, so that buffered bytes are in the file when the content is
      // compared.
      EXPECT_EQ(f.Close(FALSE), !model.lost) << "seed " << seed;
      EXPECT_EQ(ReadBytes(path), model.bytes) << "seed " << seed;
    }
  }
}

}  // namespace
