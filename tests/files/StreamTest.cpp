// VDicomFile cases, each run on every back end where it applies: the platform (POSIX
// descriptors), kernel mode (kernel file handles) and memory; file back ends both with
// buffering and in the plain form.
#include "files/StreamSupport.hpp"

#include <VKDicom/VDicomFile.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vkft;

namespace {

constexpr V_UINT16 kRead = DICOM_FILE_READ;
constexpr V_UINT16 kWrite = DICOM_FILE_WRITE;
constexpr V_UINT16 kReadWrite = DICOM_FILE_READ | DICOM_FILE_WRITE;
constexpr V_UINT16 kOwned = DICOM_FILE_OWNED;
constexpr V_UINT16 kCreate = DICOM_FILE_CREATE;

struct Variant {
  Backend backend;
  bool buffered;
};

void PrintTo(const Variant& v, std::ostream* os) {
  *os << BackendName(v.backend) << (v.buffered ? ", buffered" : ", plain");
}

std::string VariantName(const testing::TestParamInfo<Variant>& info) {
  std::string n = BackendName(info.param.backend);
  if (info.param.backend != Backend::Memory) n += info.param.buffered ? "Buffered" : "Plain";
  return n;
}

// Memory appears once, since the buffering choice only distinguishes the file back ends;
// VariantName leaves it out of the name for the same reason.
const Variant kAllVariants[] = {{Backend::Platform, true}, {Backend::Platform, false}, {Backend::Kernel, true},
                                {Backend::Kernel, false},  {Backend::Memory, true}};
const Variant kFileVariants[] = {
    {Backend::Platform, true}, {Backend::Platform, false}, {Backend::Kernel, true}, {Backend::Kernel, false}};

// GoogleTest builds a new fixture for each test, so every case starts with an empty scratch folder
// of its own.
class StreamCase : public testing::TestWithParam<Variant> {
protected:
  Backend backend() const { return GetParam().backend; }
  bool memory() const { return backend() == Backend::Memory; }
  V_UINT16 bits() const { return BackendBits(backend()); }
  // A stream over `content`, opened with `access`, buffering as the variant says.
  void OpenStream(VDicomFile& f, const std::vector<uint8_t>& content, V_UINT16 access,
                  const std::string& name = "data.bin") {
    // Set before the open, so that the stream has its buffering choice from the first transfer.
    f.SetBuffering(GetParam().buffered);
    // A fatal assertion returns only from this helper; the calling test still goes on to its next
    // statement.
    ASSERT_TRUE(OpenWith(f, backend(), dir, content, access, name));
  }
  ScratchDir dir;
};

// Two empty classes, because a parameter list is bound to a suite name: cases under StreamAll run
// on five variants, those under StreamFile on the four file variants.
class StreamAll : public StreamCase {};
class StreamFile : public StreamCase {};
INSTANTIATE_TEST_SUITE_P(Backends, StreamAll, testing::ValuesIn(kAllVariants), VariantName);
INSTANTIATE_TEST_SUITE_P(Backends, StreamFile, testing::ValuesIn(kFileVariants), VariantName);

// ------------------------------------------------------------------ memory buffers

TEST(StreamMemory, SetMemoryBufferRefusesNullOrEmpty) {
  uint8_t buf[16] = {1, 2, 3};
  struct Row {
    void* buffer;
    V_UINT32 length;
    BOOL readOnly;
  } rows[] = {{buf, 0, TRUE}, {buf, 0, FALSE}, {nullptr, 16, FALSE}, {nullptr, 0, TRUE}};
  for (const Row& r : rows) {
    VDicomFile f;
    uint8_t other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // A valid buffer is attached first, so that the checks can tell a refusal that detaches from
    // one that leaves the old buffer in place.
    ASSERT_TRUE(f.SetMemoryBuffer(other, sizeof other, FALSE));
    EXPECT_FALSE(f.SetMemoryBuffer(r.buffer, r.length, r.readOnly));
    // Nothing attached, and the earlier buffer is let go.
    EXPECT_EQ(f.pBuffer, nullptr);
    EXPECT_EQ(f.nSize, 0u);
    uint8_t b = 0;
    EXPECT_FALSE(f.Read(&b, 1));
  }
}

// At position 95 of 100 a write of 10 would end at 105. A buffer lent by the caller cannot grow,
// so the write must fail as a whole, without copying the 5 bytes that would fit.
TEST(StreamMemory, CallerBufferWriteAcrossEndChangesNothing) {
  for (BOOL readOnly : {FALSE, TRUE}) {
    std::vector<uint8_t> buf = Pattern(100), before = buf;
    VDicomFile f;
    ASSERT_TRUE(f.SetMemoryBuffer(buf.data(), 100, readOnly));
    EXPECT_EQ(f.nMode, V_UINT16(0x1010 | (readOnly ? 0x2000 : 0)));
    ASSERT_TRUE(f.Seek(95, 0));
    std::vector<uint8_t> src(10, 0xAB);
    EXPECT_FALSE(f.Write(src.data(), 10));
    EXPECT_EQ(buf, before);
    EXPECT_EQ(f.nSize, 100u);
    // A caller's buffer is neither shrunk nor released by a truncation.
    EXPECT_FALSE(f.Write(src.data(), 0));
    EXPECT_EQ(f.nSize, 100u);
    // Even a forced Close must not free memory that belongs to the caller; here it is the storage
    // of a std::vector.
    f.Close(TRUE);
    EXPECT_EQ(buf, before);
  }
}

TEST(StreamMemory, OpenNullWritesGrowAndTruncationReleases) {
  const LiveCounts before = Live();
  VDicomFile f;
  ASSERT_TRUE(f.Open(nullptr, DICOM_FILE_MEMORY));
  EXPECT_EQ(f.pBuffer, nullptr);
  ASSERT_TRUE(f.Write("abc", 3));
  ASSERT_TRUE(f.Write("defg", 4));
  EXPECT_EQ(f.nSize, 7u);
  EXPECT_EQ(f.Tell(), 7u);
  ASSERT_TRUE(f.Seek(0, 0));
  char got[8] = {};
  ASSERT_TRUE(f.Read(got, 7));
  EXPECT_STREQ(got, "abcdefg");
  ASSERT_TRUE(f.Seek(0, 0));
  // The count alone makes this a truncation; the pointer is not null. At position 0 nothing
  // remains, so the allocation is released rather than kept at size zero.
  EXPECT_TRUE(f.Write("x", 0));
  EXPECT_EQ(f.nSize, 0u);
  EXPECT_EQ(f.pBuffer, nullptr);
  EXPECT_EQ(Live().family2, before.family2);
  // Truncating inside keeps the head.
  ASSERT_TRUE(f.Write("0123456789", 10));
  // Cutting at 4 leaves "0123". The stream is not at position 0 this time, so it keeps its buffer.
  ASSERT_TRUE(f.Seek(4, 0));
  ASSERT_TRUE(f.Write(nullptr, 0));
  EXPECT_EQ(f.nSize, 4u);
  EXPECT_EQ(memcmp(f.pBuffer, "0123", 4), 0);
  // Not owned: only a forced Close releases the bytes.
  f.Close(TRUE);
  EXPECT_EQ(f.pBuffer, nullptr);
  EXPECT_EQ(Live().family2, before.family2);
}

TEST(StreamMemory, GapAfterSeekPastEndIsZero) {
  // Rows: where the old size ends (after a truncation that leaves old bytes in the
  // allocation, or 0 for a fresh stream), and where the write lands.
  struct Row {
    V_UINT32 truncateAt, writeAt;
  } rows[] = {{0, 1000}, {100, 1000}, {400, 550}, {4000, 5000}, {4000, 70000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "truncated at " << r.truncateAt << ", written at " << r.writeAt);
    VDicomFile f;
    ASSERT_TRUE(f.Open(nullptr, DICOM_FILE_MEMORY | kOwned));
    if (r.truncateAt) {
      // The junk is half as long again as the part kept, so 0xAA bytes remain behind the cut. For
      // {400, 550}, 600 bytes are written and cut to 400; a write at 550 that skipped the clearing
      // would expose old bytes 400 to 549.
      std::vector<uint8_t> junk(r.truncateAt * 3 / 2, 0xAA);
      ASSERT_TRUE(f.Write(junk.data(), V_UINT32(junk.size())));
      ASSERT_TRUE(f.Seek(V_INT32(r.truncateAt), 0));
      ASSERT_TRUE(f.Write(junk.data(), 0));
      ASSERT_EQ(f.nSize, r.truncateAt);
    }
    const V_UINT32 start = r.truncateAt;
    ASSERT_TRUE(f.Seek(V_INT32(r.writeAt), 0));
    ASSERT_TRUE(f.Write("WXYZ", 4));
    EXPECT_EQ(f.nSize, r.writeAt + 4);
    ASSERT_TRUE(f.Seek(0, 0));
    std::vector<uint8_t> got(r.writeAt + 4);
    ASSERT_TRUE(f.Read(got.data(), V_UINT32(got.size())));
    // Only the gap is checked, from the old size up to the write. For a fresh stream that is
    // everything before "WXYZ".
    for (V_UINT32 i = start; i < r.writeAt; ++i) ASSERT_EQ(got[i], 0) << "byte " << i;
    EXPECT_EQ(memcmp(got.data() + r.writeAt, "WXYZ", 4), 0);
    // A truncation past the end that stays inside the allocation zero-fills as well.
    ASSERT_TRUE(f.Seek(V_INT32(r.writeAt + 2), 0));
    ASSERT_TRUE(f.Write(nullptr, 0));
    ASSERT_TRUE(f.Seek(V_INT32(r.writeAt + 1000), 0));
    ASSERT_TRUE(f.Write(nullptr, 0));
    EXPECT_EQ(f.nSize, r.writeAt + 1000);
    const uint8_t* p = static_cast<uint8_t*>(f.pBuffer);
    // The cut at writeAt + 2 dropped "YZ", and the extension runs over the same places again, so
    // those two bytes must now read as zero too.
    for (V_UINT32 i = r.writeAt + 2; i < r.writeAt + 1000; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
  }
}

TEST(StreamMemory, WriteNearAddressLimitFails) {
  struct Row {
    const char* what;
    bool callerBuffer;
    // Kept in 64 bits, since the rows are about sums that do not fit in 32: 0xFFFFFFF0 + 32 is
    // 0x100000010, which would shrink to 0x10 and look like a small, valid end.
    V_UINT64 position;
    V_UINT32 count;
  } rows[] = {
      {"own block, sum passes the limit", false, 0xFFFFFFF0ull, 32},
      {"own block, at the last byte", false, 0xFFFFFFFFull, 2},
      {"caller's buffer, sum passes the limit", true, 0xFFFFFFF8ull, 16},
      {"caller's buffer, far past its end", true, 0xFFFFFFFFull, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> buf = Pattern(100), before = buf;
    VDicomFile f;
    if (r.callerBuffer)
      ASSERT_TRUE(f.SetMemoryBuffer(buf.data(), 100, FALSE));
    else
      ASSERT_TRUE(f.Open(nullptr, DICOM_FILE_MEMORY | kOwned));
    // 0 for the stream's own block and 100 for the caller's buffer; a refused write must change
    // neither.
    const V_UINT32 size = f.nSize;
    ASSERT_TRUE(f.SeekTo(r.position));
    std::vector<uint8_t> src(r.count, 0x5A);
    EXPECT_FALSE(f.Write(src.data(), r.count));
    EXPECT_EQ(f.nSize, size);
    // The position must not move either, although the seek that led there was accepted.
    EXPECT_EQ(f.Tell(), V_UINT32(r.position));
    EXPECT_EQ(buf, before);
  }
  // A negative target wraps in memory mode; what follows still cannot write.
  VDicomFile f;
  ASSERT_TRUE(f.Open(nullptr, DICOM_FILE_MEMORY | kOwned));
  // As an unsigned 32-bit value -1 is 0xFFFFFFFF, so two more bytes would end past the limit.
  ASSERT_TRUE(f.Seek(-1, 0));
  EXPECT_EQ(f.Tell(), 0xFFFFFFFFu);
  EXPECT_FALSE(f.Write("ab", 2));
  uint8_t b;
  EXPECT_FALSE(f.Read(&b, 1));
}

// ------------------------------------------------------------------ every back end

TEST_P(StreamAll, ReadAcrossEndCopiesTheRestAndFails) {
  const std::vector<uint8_t> content = Pattern(100);
  VDicomFile f;
  OpenStream(f, content, kRead);
  ASSERT_TRUE(f.Seek(95, 0));
  // 0xEE marks the bytes the read must not touch. From 95 of 100 only 5 bytes exist, so got[5] to
  // got[9] have to keep it.
  std::vector<uint8_t> got(10, 0xEE);
  EXPECT_FALSE(f.Read(got.data(), 10));
  EXPECT_EQ(f.Tell(), 100u);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 5, content.begin() + 95));
  EXPECT_TRUE(std::all_of(got.begin() + 5, got.end(), [](uint8_t b) { return b == 0xEE; }));
  // At the end: nothing more, and a read of nothing succeeds.
  EXPECT_FALSE(f.Read(got.data(), 1));
  EXPECT_EQ(f.Tell(), 100u);
  EXPECT_TRUE(f.Read(got.data(), 0));
}

// File streams refuse a target before the start and stay where they are, whereas memory streams
// wrap it to 32 bits and succeed. Both accept a target past the end and refuse an unknown origin.
TEST_P(StreamAll, SeekOrigins) {
  struct Row {
    const char* what;
    V_INT32 offset;
    V_UINT16 origin;
    bool fileOk;
    V_UINT32 filePos;
    bool memoryOk;
    V_UINT32 memoryPos;
  } rows[] = {
      // Every row starts at position 10 of 100 bytes.
      {"from the start", 40, 0, true, 40, true, 40},
      {"from the position", 5, 1, true, 15, true, 15},
      {"back from the position", -10, 1, true, 0, true, 0},
      {"from the end", -10, 2, true, 90, true, 90},
      {"past the end", 50, 2, true, 150, true, 150},
      {"origin 3", 0, 3, false, 10, false, 10},
      {"origin 0xFFFF", 1, 0xFFFF, false, 10, false, 10},
      {"negative from the start", -1, 0, false, 10, true, 0xFFFFFFFFu},
      {"negative from the position", -11, 1, false, 10, true, 0xFFFFFFFFu},
      {"negative from the end", -101, 2, false, 10, true, 0xFFFFFFFFu},
  };
  VDicomFile f;
  OpenStream(f, Pattern(100), kReadWrite);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Repeated for each row, because a wrapped or moved position would otherwise become the base
    // of the next one.
    ASSERT_TRUE(f.Seek(10, 0));
    const bool ok = f.Seek(r.offset, r.origin);
    EXPECT_EQ(ok, memory() ? r.memoryOk : r.fileOk);
    EXPECT_EQ(f.Tell(), memory() ? r.memoryPos : r.filePos);
  }
  // A seek past the end reads nothing; a write there leaves a gap of zeros.
  ASSERT_TRUE(f.Seek(10, 2));
  uint8_t b = 0;
  EXPECT_FALSE(f.Read(&b, 1));
  // Position 110 is 10 past the end, so one byte makes the size 111, with zeros at 100 to 109 and
  // 'Z' at 110.
  ASSERT_TRUE(f.Write("Z", 1));
  EXPECT_EQ(f.nSize, 111u);
  ASSERT_TRUE(f.Seek(100, 0));
  std::vector<uint8_t> tail(11);
  ASSERT_TRUE(f.Read(tail.data(), 11));
  EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Z'}));
}

TEST_P(StreamAll, SkipAndSeekToStopAtTheAddressLimit) {
  VDicomFile f;
  OpenStream(f, Pattern(100), kRead);
  ASSERT_TRUE(f.Seek(10, 0));
  struct Row {
    const char* what;
    bool skip;
    // The position is 10, so skipping 0xFFFFFFFF - 9 would reach 2^32, one too far. ~0 is a
    // separate case: adding 10 wraps in 64 bits to 9, so a test of the sum alone would accept it.
    V_UINT64 value;
  } refused[] = {{"skip one past the limit", true, 0xFFFFFFFFull - 9},
                 {"skip 2^32", true, 0x100000000ull},
                 {"skip that overflows 64 bits", true, ~0ull},
                 {"seek to 2^32", false, 0x100000000ull},
                 {"seek to 2^63", false, 0x8000000000000000ull}};
  for (const Row& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(r.skip ? f.Skip(r.value) : f.SeekTo(r.value));
    EXPECT_EQ(f.Tell(), 10u);
  }
  EXPECT_TRUE(f.Skip(0));
  EXPECT_EQ(f.Tell(), 10u);
  // The largest skip allowed from position 10. It ends exactly on 0xFFFFFFFF, where a seek may
  // stand although there is nothing to read.
  EXPECT_TRUE(f.Skip(0xFFFFFFFFull - 10));
  EXPECT_EQ(f.Tell(), 0xFFFFFFFFu);
  uint8_t b;
  EXPECT_FALSE(f.Read(&b, 1));
  EXPECT_TRUE(f.SeekTo(20));
  ASSERT_TRUE(f.Read(&b, 1));
  EXPECT_EQ(b, Pattern(100)[20]);
}

TEST_P(StreamAll, WritePastTheAddressLimitFails) {
  VDicomFile f;
  OpenStream(f, Pattern(100), memory() ? kReadWrite : kWrite);
  // 0xFFFFFFF0 is itself a valid position; only the 32 bytes that follow would pass the limit.
  ASSERT_TRUE(f.SeekTo(0xFFFFFFF0ull));
  std::vector<uint8_t> src(32, 1);
  EXPECT_FALSE(f.Write(src.data(), 32));
  EXPECT_EQ(f.nSize, 100u);
  EXPECT_EQ(f.Tell(), 0xFFFFFFF0u);
  // Close still succeeds: a write refused for its range loses no accepted bytes, unlike the failed
  // kernel write in DeferredWriteFailureIsReported.
  ASSERT_TRUE(f.Close(FALSE));
  if (!memory()) {
    struct stat st;
    // The size on disk is checked as well, to show that neither the far seek nor the refused write
    // extended the file.
    ASSERT_EQ(stat((dir / "data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100);
  }
}

TEST_P(StreamAll, AssignmentSharesTheHandleOrBuffer) {
  VDicomFile a;
  OpenStream(a, {}, memory() ? kReadWrite : kWrite);
  ASSERT_TRUE(a.Write("0123456789", 10));
  VDicomFile b(a);
  EXPECT_EQ(b.hHandle, a.hHandle);
  EXPECT_EQ(b.pBuffer, a.pBuffer);
  EXPECT_EQ(b.nSize, 10u);
  EXPECT_EQ(b.Tell(), 10u);
  // Bytes still buffered in the original are in the file before the copy goes on.
  if (!memory()) {
    EXPECT_EQ(ReadBytes(dir / "data.bin").size(), 10u);
  }
  b.nMode &= ~kOwned;  // one owner, or the handle would be closed twice
  VDicomFile c;
  // Assignment is tested apart from the copy constructor above. Its source no longer has the owned
  // bit, so c does not own the handle either.
  c = b;
  EXPECT_EQ(c.hHandle, a.hHandle);
  EXPECT_EQ(c.pBuffer, a.pBuffer);
  EXPECT_EQ(c.nMode, b.nMode);
  // Closing the copies that do not own leaves the original working.
  EXPECT_TRUE(b.Close(FALSE));
  EXPECT_TRUE(c.Close(FALSE));
  // The original goes on at position 10, so the size becomes 13 and the content is the digits
  // followed by "abc".
  ASSERT_TRUE(a.Write("abc", 3));
  EXPECT_EQ(a.nSize, 13u);
  const std::vector<uint8_t> expected = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c'};
  // The memory case is compared before Close, because the stream owns the buffer and releases it
  // there.
  if (memory()) {
    EXPECT_EQ(memcmp(a.pBuffer, expected.data(), 13), 0);
  }
  ASSERT_TRUE(a.Close(FALSE));
  if (!memory()) {
    EXPECT_EQ(ReadBytes(dir / "data.bin"), expected);
  }
}

// ------------------------------------------------------------------ files

TEST_P(StreamFile, ReadAfterAnotherProcessTruncatedTheFile) {
  // `read` is the size of each call. In the last row reads of 30000 reach 30000 and 60000, and the
  // third gets only 10000 bytes, stops at 70000 and fails.
  struct Row {
    size_t size, truncateTo, read;
  } rows[] = {{100, 40, 100}, {200000, 70000, 200000}, {200000, 70000, 30000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.size << " truncated to " << r.truncateTo << ", read " << r.read);
    const std::vector<uint8_t> content = Pattern(r.size);
    VDicomFile f;
    OpenStream(f, content, kRead);
    // The cut is made after the open, so the stream has already measured the larger size and can
    // learn of the change only from its reads.
    ASSERT_EQ(truncate((dir / "data.bin").c_str(), off_t(r.truncateTo)), 0);
    std::vector<uint8_t> got(r.size);
    V_UINT32 pos = 0;
    bool failed = false;
    while (pos < r.size && !failed) {
      V_UINT32 n = V_UINT32(std::min(r.read, r.size - pos));
      failed = !f.Read(got.data() + pos, n);
      // Taken from Tell rather than from n, because a failing read still moves past the bytes it
      // did deliver.
      pos = f.Tell();
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(f.Tell(), r.truncateTo);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(r.truncateTo), content.begin()));
    uint8_t b;
    EXPECT_FALSE(f.Read(&b, 1));
    EXPECT_EQ(f.Tell(), r.truncateTo);
  }
}

// Kernel mode under an I/O redirection: what reaches the kernel's file functions.
class StreamKernelIO : public testing::TestWithParam<bool> {};
// The parameter is the buffering switch; the back end is kernel mode throughout, as that is what
// the redirection intercepts.
INSTANTIATE_TEST_SUITE_P(Buffering, StreamKernelIO, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Buffered" : "Plain"; });

TEST_P(StreamKernelIO, ChunksAndBuffering) {
  // Declared before the streams, so it is destroyed after them and still receives their final
  // writes and closes.
  MemoryFileIO io;
  const std::vector<uint8_t> big = Pattern(150000);
  {
    VDicomFile f;
    f.SetBuffering(GetParam());
    ASSERT_TRUE(f.Open(u"mem:/big", kCreate | kWrite | kOwned | DICOM_FILE_KERNEL));
    // Under a redirection the path goes to it as given, with create and truncate.
    ASSERT_EQ(io.openedPaths.size(), 1u);
    EXPECT_EQ(io.openedPaths[0], "mem:/big");
    EXPECT_EQ(io.openedFlags[0] & (KRN_O_CREAT | KRN_O_TRUNC), V_UINT32(KRN_O_CREAT | KRN_O_TRUNC));
    ASSERT_TRUE(f.Write(big.data(), V_UINT32(big.size())));
    // 65000 is the most a single request carries: 65000 + 65000 + 20000 = 150000. The same split
    // is expected with and without buffering.
    EXPECT_THAT(io.writeCounts, testing::ElementsAre(65000u, 65000u, 20000u));
    EXPECT_TRUE(f.Close(FALSE));
  }
  EXPECT_EQ(io.files["mem:/big"], big);
  {
    VDicomFile f;
    f.SetBuffering(GetParam());
    ASSERT_TRUE(f.Open(u"mem:/big", kRead | kOwned | DICOM_FILE_KERNEL));
    std::vector<uint8_t> got(big.size());
    ASSERT_TRUE(f.Read(got.data(), V_UINT32(got.size())));
    EXPECT_EQ(got, big);
    EXPECT_THAT(io.readCounts, testing::ElementsAre(65000u, 65000u, 20000u));
  }
  // Small transfers: one kernel call per window when buffered, one per call when plain.
  io.writeCounts.clear();
  io.readCounts.clear();
  {
    VDicomFile f;
    f.SetBuffering(GetParam());
    ASSERT_TRUE(f.Open(u"mem:/small", kCreate | kWrite | kOwned | DICOM_FILE_KERNEL));
    // 1000 writes of 10 bytes make 10000, well below 65000, so a buffered stream can hold them
    // until Close.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(f.Write(big.data() + 10 * i, 10));
    // The size counts bytes that a buffered stream has not yet passed to the kernel.
    EXPECT_EQ(f.nSize, 10000u);
    EXPECT_TRUE(f.Close(FALSE));
  }
  EXPECT_EQ(io.writeCounts.size(), GetParam() ? 1u : 1000u);
  EXPECT_EQ(io.files["mem:/small"], std::vector<uint8_t>(big.begin(), big.begin() + 10000));
  {
    VDicomFile f;
    f.SetBuffering(GetParam());
    ASSERT_TRUE(f.Open(u"mem:/small", kRead | kOwned | DICOM_FILE_KERNEL));
    uint8_t chunk[10];
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(f.Read(chunk, 10));
      ASSERT_EQ(memcmp(chunk, big.data() + 10 * i, 10), 0);
    }
  }
  // One request fills the read window, and the other 999 reads are served from it.
  EXPECT_EQ(io.readCounts.size(), GetParam() ? 1u : 1000u);
}

TEST_P(StreamKernelIO, ShortTransfersAreRetried) {
  MemoryFileIO io;
  io.maxPerCall = 777;
  const std::vector<uint8_t> data = Pattern(150000);
  {
    VDicomFile f;
    f.SetBuffering(GetParam());
    ASSERT_TRUE(f.Open(u"mem:/short", kCreate | kWrite | kOwned | DICOM_FILE_KERNEL));
    // The 100 bytes can still be in the buffer when the large write arrives, so this also shows
    // that they reach the file first.
    ASSERT_TRUE(f.Write(data.data(), 100));
    ASSERT_TRUE(f.Write(data.data() + 100, V_UINT32(data.size() - 100)));
    EXPECT_TRUE(f.Close(FALSE));
  }
  EXPECT_EQ(io.files["mem:/short"], data);
  VDicomFile f;
  f.SetBuffering(GetParam());
  ASSERT_TRUE(f.Open(u"mem:/short", kRead | kOwned | DICOM_FILE_KERNEL));
  std::vector<uint8_t> got(data.size());
  ASSERT_TRUE(f.Read(got.data(), 10));
  ASSERT_TRUE(f.Read(got.data() + 10, V_UINT32(got.size() - 10)));
  EXPECT_EQ(got, data);
  // The integer division gives 193, and 193 calls of 777 bytes cover only 149961, so at least 194
  // are needed.
  EXPECT_GT(io.readCounts.size(), 150000u / 777);
}

TEST_P(StreamKernelIO, TemporaryFilesGoToTheRedirection) {
  MemoryFileIO io;
  VDicomFile f;
  f.SetBuffering(GetParam());
  // "mem:" takes the place of the folder: the stream adds a slash and a generated name, and passes
  // the result on without touching the disk.
  ASSERT_TRUE(f.Open(u"mem:", 0x00EF));
  ASSERT_EQ(io.openedPaths.size(), 1u);
  EXPECT_THAT(io.openedPaths[0], testing::MatchesRegex("mem:/DIC[A-Za-z0-9]{6}"));
  const V_UINT32 want = KRN_O_RDWR | KRN_O_CREAT | KRN_O_EXCL | KRN_O_TEMPORARY;
  // The four flags must all be present, while others may be set beside them. KRN_O_EXCL makes the
  // open fail rather than reuse a name that is already taken.
  EXPECT_EQ(io.openedFlags[0] & want, want);
  ASSERT_TRUE(f.Write("abc", 3));
  ASSERT_TRUE(f.Seek(0, 0));
  char got[4] = {};
  ASSERT_TRUE(f.Read(got, 3));
  EXPECT_STREQ(got, "abc");
}

TEST_P(StreamKernelIO, DeferredWriteFailureIsReported) {
  MemoryFileIO io;
  // With a limit of 0 the first byte is already too many, but the open still succeeds because it
  // writes nothing.
  io.failWritesAfter = 0;
  VDicomFile f;
  f.SetBuffering(GetParam());
  ASSERT_TRUE(f.Open(u"mem:/full", kCreate | kWrite | kOwned | DICOM_FILE_KERNEL));
  if (GetParam()) {
    // Buffered bytes fail when they are written out, here by the seek.
    EXPECT_TRUE(f.Write("0123456789", 10));
    EXPECT_FALSE(f.Seek(0, 0));
  } else {
    EXPECT_FALSE(f.Write("0123456789", 10));
  }
  // Once bytes are lost the stream refuses to pretend.
  EXPECT_FALSE(f.Write("ab", 2));
  // The loss is reported again at Close, so a caller who checks only that result still learns of
  // it.
  EXPECT_FALSE(f.Close(FALSE));
}

TEST_P(StreamFile, SparseFilesOver4GiBAreRefused) {
  // nSize has 32 bits, so 2^32 - 1 is the largest size it can hold, and 2^32 would come out as 0.
  // The last row shows that the limit itself is accepted.
  struct Row {
    const char* what;
    off_t size;
    bool ok;
  } rows[] = {{"5 GiB", off_t(5) << 30, false}, {"2^32", off_t(1) << 32, false}, {"2^32 - 1", (off_t(1) << 32) - 1, true}};
  const LiveCounts before = Live();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir / "sparse.bin";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate sets the size without writing data, so the 5 GiB row needs next to
    // no disk space where sparse files are supported.
    ASSERT_EQ(ftruncate(fd, r.size), 0);
    close(fd);
    VDicomFile f;
    f.SetBuffering(GetParam().buffered);
    // Cleared first, so that the EFBIG seen below must come from this open.
    errno = 0;
    EXPECT_EQ(bool(f.Open(Wide(path).c_str(), kRead | kOwned | bits())), r.ok);
    if (r.ok)
      EXPECT_EQ(f.nSize, 0xFFFFFFFFu);
    else
      EXPECT_EQ(errno, EFBIG);
    f.Close(FALSE);
    // The same through SetHandle: the caller's handle stays open either way.
    intptr_t h;
    if (backend() == Backend::Kernel)
      h = V_KrnFileOpen(path.c_str(), KRN_O_RDONLY, 0);
    else
      h = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(h, 0);
    errno = 0;
    EXPECT_EQ(bool(f.SetHandle(h, kRead | bits())), r.ok);
    if (!r.ok) {
      EXPECT_EQ(errno, EFBIG);
    }
    f.Close(FALSE);
    // fcntl fails on a closed descriptor, so anything but -1 shows that the stream left the handle
    // alone. The mode given to SetHandle has no owned bit, and the test closes the handle itself.
    EXPECT_NE(fcntl(int(h), F_GETFD), -1);
    if (backend() == Backend::Kernel)
      V_KrnFileClose(V_INT32(h));
    else
      close(int(h));
  }
  EXPECT_EQ(Live().files, before.files);
}

TEST_P(StreamFile, PathsNamesAndSurrogates) {
  // A path of `n` UTF-16 units inside the scratch folder, with its file created.
  auto makePath = [&](size_t n) {
    std::string p = dir.path() + "/";
    // Adds folders of 151 characters, slash included, until at most 200 remain, which keeps the
    // file name below the usual limit of 255. With a prefix of 20, n = 300 leaves 280, then 129
    // for the name.
    while (n - p.size() > 200) {
      p += std::string(150, 'd') + "/";
      mkdir(p.c_str(), 0700);
    }
    p += std::string(n - p.size(), 'f');
    WriteBytes(p, {1, 2, 3});
    return p;
  };
  for (size_t n : {259u, 260u, 300u}) {
    SCOPED_TRACE(n);
    const std::u16string w = Wide(makePath(n));
    ASSERT_EQ(w.size(), n);
    VDicomFile f;
    ASSERT_TRUE(f.Open(w.c_str(), kRead | kOwned | bits()));
    // szName takes paths of up to 259 units. A longer one leaves it empty, not cut short, and the
    // file opens and reads all the same.
    EXPECT_EQ(std::u16string(f.szName), n <= 259 ? w : u"");
    uint8_t b[3];
    ASSERT_TRUE(f.Read(b, 3));
    EXPECT_EQ(b[2], 3);
  }

  ScratchDir names;
  // é and U+1F600 (a surrogate pair) reach the disk as UTF-8.
  const std::u16string w = Wide(names.path()) + u"/caf\u00e9-\U0001F600.bin";
  {
    VDicomFile f;
    ASSERT_TRUE(f.Open(w.c_str(), kCreate | kWrite | kOwned | bits()));
    EXPECT_EQ(std::u16string(f.szName), w);
    ASSERT_TRUE(f.Write("x", 1));
    ASSERT_TRUE(f.Close(FALSE));
  }
  EXPECT_THAT(names.Entries(), testing::ElementsAre("caf\xC3\xA9-\xF0\x9F\x98\x80.bin"));

  // A lone surrogate names no file: not even the one its replacement character would.
  WriteBytes(names / "bad\xEF\xBF\xBDname.bin", {7});
  // D800 and D83D are first halves without a second, and DC00 is a second half without a first. A
  // converter that put U+FFFD in their place would arrive at the file just written.
  for (const std::u16string tail : {u"/bad\xD800name.bin", u"/bad\xDC00name.bin", u"/bad\xD83Dname.bin"}) {
    const std::u16string bad = Wide(names.path()) + tail;
    // Reading would find that file and creating would replace it, so both modes must fail before
    // any path is used.
    for (V_UINT16 mode : {V_UINT16(kRead), V_UINT16(kCreate | kWrite)}) {
      VDicomFile f;
      errno = 0;
      EXPECT_FALSE(f.Open(bad.c_str(), mode | kOwned | bits()));
      EXPECT_EQ(errno, EILSEQ);
      EXPECT_EQ(f.hHandle, -1);
    }
  }
  // The two entries are the file with the emoji and the decoy; no refused open added a third.
  EXPECT_EQ(names.Entries().size(), 2u);
}

TEST_P(StreamFile, TemporaryFiles) {
  ScratchDir tmp;
  const LiveCounts before = Live();
  {
    // The value file's mode: created, read, written, owned, deleted on close.
    VDicomFile f;
    ASSERT_TRUE(f.Open(Wide(tmp.path()).c_str(), V_UINT16(0x00CF | bits())));
    // The file is open but its name is already gone from the folder, so nothing is left behind
    // when the handle is closed.
    EXPECT_TRUE(tmp.Entries().empty());
    struct stat st;
    ASSERT_EQ(fstat(int(f.hHandle), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fcntl(int(f.hHandle), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(Live().files, before.files + 1);
    // 70000 is more than the 65000 bytes of one request, so the round trip crosses a chunk
    // boundary.
    const std::vector<uint8_t> data = Pattern(70000);
    ASSERT_TRUE(f.Write(data.data(), V_UINT32(data.size())));
    ASSERT_TRUE(f.Seek(0, 0));
    std::vector<uint8_t> got(data.size());
    ASSERT_TRUE(f.Read(got.data(), V_UINT32(got.size())));
    EXPECT_EQ(got, data);
  }
  EXPECT_EQ(Live().files, before.files);
  EXPECT_TRUE(tmp.Entries().empty());

  // Without a folder: TMPDIR; without delete-on-close the file stays, named DIC……
  const char* old = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  for (const char16_t* folder : {static_cast<const char16_t*>(nullptr), u""}) {
    VDicomFile f;
    // 0x004F is 0x00CF without the bit 0x80, the one that deletes the file on close. The two files
    // therefore stay and can be counted below.
    EXPECT_TRUE(f.Open(folder, V_UINT16(0x004F | bits())));
    EXPECT_TRUE(f.Close(FALSE));
  }
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  const auto entries = tmp.Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const std::string& e : entries) {
    EXPECT_THAT(e, testing::MatchesRegex("DIC[A-Za-z0-9]{6}"));
    struct stat st;
    ASSERT_EQ(stat((tmp / e).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Names in the folder that a replacement left behind.
std::vector<std::string> Leftovers(const ScratchDir& d) {
  // Replacement temporaries begin with "DIC", while the targets in these tests have lower-case
  // names, so the prefix tells them apart.
  std::vector<std::string> out;
  for (const std::string& e : d.Entries())
    if (e.rfind("DIC", 0) == 0) out.push_back(e);
  return out;
}

TEST_P(StreamFile, ReplacingAFileWhileAnotherReadsIt) {
  const std::vector<uint8_t> oldBytes = Pattern(5000, 1), newBytes = Pattern(80000, 2);
  // The four ways a replacement can end. Only Abandon keeps the old content; Close and the
  // destructor put the new file in place just as Commit does.
  enum class End { Commit, Abandon, Close, Destructor };
  for (End end : {End::Commit, End::Abandon, End::Close, End::Destructor}) {
    SCOPED_TRACE(int(end));
    const std::string x = dir / "x.dcm";
    WriteBytes(x, oldBytes);
    // A mode unlike the 0600 of a temporary file, so the check below shows that the replacement
    // takes over the permissions of the file it replaces.
    ASSERT_EQ(chmod(x.c_str(), 0640), 0);
    VDicomFile reader;
    reader.SetBuffering(FALSE);  // every read goes to the file it opened
    ASSERT_TRUE(reader.Open(Wide(x).c_str(), kRead | kOwned | bits()));
    uint8_t head[10];
    ASSERT_TRUE(reader.Read(head, 10));
    {
      VDicomFile writer;
      writer.SetBuffering(GetParam().buffered);
      ASSERT_TRUE(writer.Open(Wide(x).c_str(), kCreate | kWrite | kOwned | bits()));
      EXPECT_EQ(std::u16string(writer.szName), Wide(x));
      EXPECT_EQ(writer.nSize, 0u);
      // 80 writes of 1000 bytes exceed one 65000-byte window, so even a buffered stream has
      // written to its temporary before the target is checked.
      for (size_t at = 0; at < newBytes.size(); at += 1000) ASSERT_TRUE(writer.Write(newBytes.data() + at, 1000));
      // Until the end the target is the old file, and one temporary sits beside it.
      EXPECT_EQ(ReadBytes(x), oldBytes);
      EXPECT_EQ(Leftovers(dir).size(), 1u);
      switch (end) {
        // The second Commit must fail, since the replacement is finished and nothing is left to
        // put in place. The same holds after Abandon.
        case End::Commit: EXPECT_TRUE(writer.Commit()); EXPECT_FALSE(writer.Commit()); break;
        case End::Abandon: EXPECT_TRUE(writer.Abandon()); EXPECT_FALSE(writer.Commit()); break;
        case End::Close: EXPECT_TRUE(writer.Close(FALSE)); break;
        case End::Destructor: break;
      }
    }
    EXPECT_EQ(ReadBytes(x), end == End::Abandon ? oldBytes : newBytes);
    struct stat st;
    ASSERT_EQ(stat(x.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(Leftovers(dir).empty());
    // The reader keeps the bytes it opened.
    std::vector<uint8_t> rest(oldBytes.size() - 10);
    // The reader's descriptor still refers to the old file, which exists without a name until it
    // is closed. So it can read the remaining 4990 bytes whatever became of the path.
    ASSERT_TRUE(reader.Read(rest.data(), V_UINT32(rest.size())));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), oldBytes.begin() + 10));
  }
}

TEST_P(StreamFile, ReplacementOfANewFileAndAFailedSave) {
  const std::string x = dir / "new.dcm";
  // No older file supplies a mode here, so the umask decides: 0666 without the bits of 027 is
  // 0640. The umask belongs to the whole process and is put back right after the save.
  const mode_t old = umask(027);
  {
    VDicomFile f;
    ASSERT_TRUE(f.Open(Wide(x).c_str(), kCreate | kWrite | kOwned | bits()));
    ASSERT_TRUE(f.Write("new", 3));
  }
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(x.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadBytes(x), (std::vector<uint8_t>{'n', 'e', 'w'}));

  // The disk fills up half way: the save fails and the old file survives.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. When it is ignored, a write past the limit returns an
  // error, which is what the stream has to handle.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The loop offers 300 × 1000 = 300000 bytes, three times what may be written, so the failure
  // comes in the middle of the save. Only the soft limit is lowered, so it can be raised again.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool anyFailed = false;
  {
    VDicomFile f;
    f.SetBuffering(GetParam().buffered);
    ASSERT_TRUE(f.Open(Wide(x).c_str(), kCreate | kWrite | kOwned | bits()));
    const std::vector<uint8_t> data = Pattern(1000);
    // |= does not short-circuit, so the remaining writes are still attempted after the first
    // failure, as a caller who ignores results would do.
    for (int i = 0; i < 300; ++i) anyFailed |= !f.Write(data.data(), 1000);
    // After a lost write Commit must refuse, or a file with missing bytes would replace the good
    // one.
    EXPECT_FALSE(f.Commit());
    EXPECT_FALSE(f.Close(FALSE));
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(anyFailed);
  // The content is still what the first save wrote, and the partly written temporary has been
  // removed.
  EXPECT_EQ(ReadBytes(x), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_TRUE(Leftovers(dir).empty());
}

TEST_P(StreamFile, ReplacingThroughSymlinksAndIntoAFifo) {
  const std::string x = dir / "x.dcm", link = dir / "link.dcm", dangling = dir / "dangling.dcm";
  WriteBytes(x, {1, 2, 3});
  ASSERT_EQ(symlink("x.dcm", link.c_str()), 0);
  // later.dcm does not exist yet. Saving through this link must create it rather than put a
  // regular file where the link is.
  ASSERT_EQ(symlink("later.dcm", dangling.c_str()), 0);
  for (const std::string& path : {link, dangling}) {
    VDicomFile f;
    f.SetBuffering(GetParam().buffered);
    ASSERT_TRUE(f.Open(Wide(path).c_str(), kCreate | kWrite | kOwned | bits()));
    ASSERT_TRUE(f.Write("linked", 6));
    ASSERT_TRUE(f.Close(FALSE));
  }
  struct stat st;
  // lstat examines the link itself; stat would follow it and could not show whether the link had
  // been replaced.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::vector<uint8_t> linked = {'l', 'i', 'n', 'k', 'e', 'd'};
  EXPECT_EQ(ReadBytes(x), linked);
  EXPECT_EQ(ReadBytes(dir / "later.dcm"), linked);

  // A FIFO is written, not replaced; more than a pipe holds, so the writer waits on the reader.
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<uint8_t> received;
  // Opening a FIFO for writing waits until someone opens it for reading, and a full pipe blocks
  // the writer, so the reader needs a thread of its own.
  std::thread reader([&] {
    int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t buf[4096];
    // read returns 0 once the last writer has closed, so the stream's Close is what ends this loop
    // and lets join return.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) received.insert(received.end(), buf, buf + n);
    close(fd);
  });
  const std::vector<uint8_t> data = Pattern(200000);
  {
    VDicomFile f;
    f.SetBuffering(GetParam().buffered);
    // EXPECT rather than ASSERT: a fatal assertion would return before join, and destroying a
    // thread that is still joinable terminates the program.
    EXPECT_TRUE(f.Open(Wide(fifo).c_str(), kCreate | kWrite | kOwned | bits()));
    for (size_t at = 0; at < data.size(); at += 500) EXPECT_TRUE(f.Write(data.data() + at, 500));
    EXPECT_TRUE(f.Close(FALSE));
  }
  reader.join();
  EXPECT_EQ(received, data);
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(Leftovers(dir).empty());
}

TEST_P(StreamFile, SetHandleTakesPositionAndSize) {
  const std::vector<uint8_t> content = Pattern(100);
  const std::string path = dir / "h.bin";
  WriteBytes(path, content);
  const bool kernel = backend() == Backend::Kernel;
  intptr_t h = kernel ? V_KrnFileOpen(path.c_str(), KRN_O_RDWR, 0) : open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(h, 0);
  // Asks the handle itself for its position, by a seek of 0 from the current place, so the result
  // does not depend on what the stream believes.
  auto where = [&] { return kernel ? V_KrnFileSeek(V_INT32(h), 0, 1) : V_INT64(lseek(int(h), 0, SEEK_CUR)); };
  // A start other than 0 shows that the stream takes over the handle's position: Tell gives 7 and
  // the first read begins at content[7].
  ASSERT_EQ(kernel ? V_KrnFileSeek(V_INT32(h), 7, 0) : V_INT64(lseek(int(h), 7, SEEK_SET)), 7);
  {
    VDicomFile f;
    f.SetBuffering(GetParam().buffered);
    ASSERT_TRUE(f.SetHandle(h, kRead | bits()));
    EXPECT_EQ(f.hHandle, h);
    EXPECT_EQ(f.Tell(), 7u);
    EXPECT_EQ(f.nSize, 100u);
    EXPECT_EQ(where(), 7);  // measuring the size put the position back
    uint8_t b[3];
    ASSERT_TRUE(f.Read(b, 3));
    EXPECT_TRUE(std::equal(b, b + 3, content.begin() + 7));
    EXPECT_TRUE(f.Close(FALSE));
  }
  // Not owned: still open.
  EXPECT_NE(fcntl(int(h), F_GETFD), -1);
  {
    VDicomFile f;
    // With the owned bit the stream's destructor closes the handle, and the fcntl below then
    // fails.
    ASSERT_TRUE(f.SetHandle(h, kRead | kOwned | bits()));
  }
  EXPECT_EQ(fcntl(int(h), F_GETFD), -1);
  VDicomFile f;
  EXPECT_FALSE(f.SetHandle(-1, kRead | bits()));
  EXPECT_EQ(f.hHandle, -1);
}

TEST_P(StreamFile, ReadOnlyOpensRefuseWrites) {
  const std::vector<uint8_t> content = Pattern(100);
  VDicomFile f;
  OpenStream(f, content, kRead);
  uint8_t b[4];
  ASSERT_TRUE(f.Read(b, 4));
  EXPECT_FALSE(f.Write("abcd", 4));
  EXPECT_FALSE(f.Write("abcd", 0));  // nor truncate
  // The result is not checked; the model in StreamModelTest.cpp expects false here, because
  // refused writes count as lost.
  f.Close(FALSE);
  EXPECT_EQ(ReadBytes(dir / "data.bin"), content);
}

// Covers a missing file, a missing folder for a new file and for a temporary one, and a null path
// where the mode asks for neither memory nor a temporary file. One stream is used throughout, so a
// failure must also leave it fit for the next open.
TEST_P(StreamFile, OpenFailuresLeaveNothingOpen) {
  const LiveCounts before = Live();
  VDicomFile f;
  EXPECT_FALSE(f.Open(Wide(dir / "missing.bin").c_str(), kRead | kOwned | bits()));
  EXPECT_FALSE(f.Open(Wide(dir / "no-folder/x.bin").c_str(), kCreate | kWrite | kOwned | bits()));
  EXPECT_FALSE(f.Open(Wide(dir / "no-folder").c_str(), V_UINT16(0x00CF | bits())));
  EXPECT_FALSE(f.Open(nullptr, kRead | kOwned | bits()));
  EXPECT_EQ(f.hHandle, -1);
  EXPECT_EQ(Live().files, before.files);
  EXPECT_TRUE(dir.Entries().empty());
}

// ------------------------------------------------------------------ memory blocks

TEST(StreamMemoryBlock, SetHandleGrowsTheCallersBlock) {
  const LiveCounts before = Live();
  pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(V_DicomGetMemoryBlockSize(block), 100u);
  auto* data = static_cast<uint8_t*>(V_DicomGetMemoryBlockData(block));
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(std::all_of(data, data + 100, [](uint8_t b) { return b == 0; }));
  const std::vector<uint8_t> content = Pattern(100);
  memcpy(data, content.data(), 100);
  {
    VDicomFile f;
    ASSERT_TRUE(f.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY));
    EXPECT_EQ(f.nSize, 100u);
    EXPECT_EQ(f.Tell(), 0u);
    // The stream works directly on the block's bytes; it has not made a copy of them.
    EXPECT_EQ(f.pBuffer, data);
    uint8_t b[4];
    ASSERT_TRUE(f.Read(b, 4));
    EXPECT_TRUE(std::equal(b, b + 4, content.begin()));
    ASSERT_TRUE(f.Seek(0, 2));
    const std::vector<uint8_t> more = Pattern(5000, 3);
    // Written at the end of 100 bytes, so the block grows to 5100.
    ASSERT_TRUE(f.Write(more.data(), V_UINT32(more.size())));
    EXPECT_TRUE(f.Close(FALSE));
  }
  // Not owned: the block holds what the stream made of it.
  ASSERT_EQ(V_DicomGetMemoryBlockSize(block), 5100u);
  // Fetched again because growing may have moved the bytes, which would leave the earlier pointer
  // dangling.
  data = static_cast<uint8_t*>(V_DicomGetMemoryBlockData(block));
  EXPECT_TRUE(std::equal(content.begin(), content.end(), data));
  EXPECT_EQ(memcmp(data + 100, Pattern(5000, 3).data(), 5000), 0);
  {
    VDicomFile f;
    ASSERT_TRUE(f.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY | kOwned));
    EXPECT_EQ(f.nSize, 5100u);
  }
  // Owned: released with the stream.
  EXPECT_EQ(Live().family2, before.family2);
}

TEST(StreamMemoryBlock, EmptyBlocksAndNull) {
  const LiveCounts before = Live();
  pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(0);
  // A block of size zero is still a real block with a handle of its own; only its data pointer is
  // null.
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(V_DicomGetMemoryBlockSize(block), 0u);
  EXPECT_EQ(V_DicomGetMemoryBlockData(block), nullptr);
  VDicomFile f;
  ASSERT_TRUE(f.SetHandle(reinterpret_cast<intptr_t>(block), DICOM_FILE_MEMORY));
  EXPECT_EQ(f.pBuffer, nullptr);
  uint8_t b;
  EXPECT_FALSE(f.Read(&b, 1));
  ASSERT_TRUE(f.Write("hello", 5));
  ASSERT_TRUE(f.Seek(0, 0));
  ASSERT_TRUE(f.Write(nullptr, 0));  // truncation to nothing releases the bytes
  // The stream lets go of the block before the test examines and frees it.
  f.Close(FALSE);
  EXPECT_EQ(V_DicomGetMemoryBlockSize(block), 0u);
  EXPECT_EQ(V_DicomGetMemoryBlockData(block), nullptr);
  V_DicomFreeMemoryBlock(block);
  V_DicomFreeMemoryBlock(nullptr);
  EXPECT_EQ(V_DicomGetMemoryBlockSize(nullptr), 0u);
  EXPECT_EQ(V_DicomGetMemoryBlockData(nullptr), nullptr);
  // A null block is refused as a handle, although the functions above accept null.
  EXPECT_FALSE(f.SetHandle(0, DICOM_FILE_MEMORY));
  EXPECT_EQ(Live().family2, before.family2);
}

// ------------------------------------------------------------------ accounting

TEST(StreamAccounting, OpenFilesAndBlocksReturnToBaseline) {
  const BOOL wasEnabled = V_KrnAccountingEnable(TRUE);
  // Mode 1 is made current on purpose, to show that the stream's blocks do not follow it. The old
  // mode and the accounting switch are process-wide and are restored at the end.
  const V_UINT16 oldMode = V_DicomSetMemoryAllocation(1);
  ScratchDir dir;
  WriteBytes(dir / "a.bin", Pattern(1000));
  const LiveCounts before = Live();
  const int fileRecords = StreamRecords(KRN_KIND_FILE, 0);
  {
    VDicomFile platform, kernel, temporary, replacing, memory;
    ASSERT_TRUE(platform.Open(Wide(dir / "a.bin").c_str(), kRead | kOwned));
    ASSERT_TRUE(kernel.Open(Wide(dir / "a.bin").c_str(), kRead | kOwned | DICOM_FILE_KERNEL));
    ASSERT_TRUE(temporary.Open(Wide(dir.path()).c_str(), 0x00CF));
    ASSERT_TRUE(replacing.Open(Wide(dir / "b.bin").c_str(), kCreate | kWrite | kOwned));
    // All four file streams count as live files, but only three add a record under the stream's
    // source name; the one opened with DICOM_FILE_KERNEL does not.
    EXPECT_EQ(Live().files, before.files + 4);
    // Platform opens are recorded under this library's source name.
    EXPECT_EQ(StreamRecords(KRN_KIND_FILE, 0), fileRecords + 3);
    uint8_t b[16];
    ASSERT_TRUE(platform.Read(b, 16));  // allocates the read-ahead window
    // Taken after the read, so the window it allocated is already included and the differences
    // below belong to the memory stream and the block.
    const LiveCounts opened = Live();
    const int blockRecords = StreamRecords(KRN_KIND_FAMILY2, 2);
    ASSERT_TRUE(memory.Open(nullptr, DICOM_FILE_MEMORY | kOwned));
    ASSERT_TRUE(memory.Write(b, 16));
    // Mode 1 is current, yet the stream's blocks are family 2.
    EXPECT_EQ(Live().family1, before.family1);
    EXPECT_EQ(Live().family2, opened.family2 + 1);
    EXPECT_EQ(StreamRecords(KRN_KIND_FAMILY2, 2), blockRecords + 1);
    pDICOMMEMBLOCK block = V_DicomAllocMemoryBlock(64);
    // One for the memory stream's buffer and two for the 64-byte block, which takes two
    // allocations.
    EXPECT_EQ(Live().family2, opened.family2 + 3);
    EXPECT_EQ(StreamRecords(KRN_KIND_FAMILY2, 2), blockRecords + 3);
    EXPECT_EQ(Live().family1, before.family1);
    V_DicomFreeMemoryBlock(block);
    // These two are closed by hand and the other three by their destructors, so both ways have to
    // bring the counts back to the start.
    EXPECT_TRUE(replacing.Close(FALSE));
    EXPECT_TRUE(platform.Close(FALSE));
  }
  EXPECT_EQ(Live().files, before.files);
  EXPECT_EQ(Live().family1, before.family1);
  EXPECT_EQ(Live().family2, before.family2);
  EXPECT_EQ(StreamRecords(KRN_KIND_FILE, 0), fileRecords);
  V_DicomSetMemoryAllocation(oldMode);
  V_KrnAccountingEnable(wasEnabled);
}

}  // namespace
