/*
 * Exercises the kernel's file functions on real files and pipes, and then with their operations
 * redirected to callbacks over a buffer in memory. Handles are plain descriptors, which lets the
 * tests check them with fcntl, fstat and pipe. Pipes made by a test are adopted into the kernel's
 * accounting before use, so that closing them through the kernel balances the count. Redirection
 * is state of the calling thread: installing a record hands back the previous one, and nested
 * records have to be put back in reverse order.
 */
#include "KernelFixture.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The accounting test compares this array by address, not by text, so the accounted calls have to
// pass this same array.
const V_WCHAR kSource[] = u".\\Common\\System.cpp";

// Gives each test a temporary folder of its own, so file names cannot clash between tests or runs.
class FileTest : public KernelTest {
protected:
  void SetUp() override {
    KernelTest::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "vkkrn-file-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer. The path is stored only once the folder exists.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal cannot keep the base
    // class from tearing down.
    fs::remove_all(m_dir, ec);
    KernelTest::TearDown();
  }
  std::string PathOf(const char* name) const { return (m_dir / name).string(); }
  fs::path m_dir;
};

std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  // Neighbouring bytes differ by 65 or 66 and the sequence repeats only after 512 bytes, so lost
  // or shifted data shows up in a comparison. Seed 3 starts 1, 67, 132.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed) >> 1);
  return v;
}

bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(FileTest, WriteSeekReadTruncateRoundTrip) {
  const std::string path = PathOf("a.bin");
  V_INT32 h = V_KrnFileOpen(path.c_str(), KRN_O_RDWR | KRN_O_CREAT | KRN_O_TRUNC | KRN_O_BINARY | KRN_O_RANDOM,
                            KRN_S_IREAD | KRN_S_IWRITE);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(IsCloseOnExec(h));
  // Counted against the base taken by the fixture, so files that were already open do not matter.
  EXPECT_EQ(KernelStats().nLiveFiles - Base().nLiveFiles, 1);
  auto data = Pattern(150000, 3);
  EXPECT_EQ(V_KrnFileWrite(h, data.data(), static_cast<V_UINT32>(data.size())), 150000);
  // The origins are 0 for the start, 1 for the current position and 2 for the end. Moving by 0
  // from the current position only reports it, here right after the written bytes.
  EXPECT_EQ(V_KrnFileSeek(h, 0, 1), 150000);
  EXPECT_EQ(V_KrnFileSeek(h, 0, 2), 150000);
  EXPECT_EQ(V_KrnFileSeek(h, 1000, 0), 1000);
  std::vector<unsigned char> back(2000);
  EXPECT_EQ(V_KrnFileRead(h, back.data(), 2000), 2000);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 1000));
  // The read left the position at 1000 + 2000, so ten back is 2990.
  EXPECT_EQ(V_KrnFileSeek(h, -10, 1), 2990);
  EXPECT_EQ(V_KrnFileSeek(h, 0, 3), -1);  // no such origin
  EXPECT_EQ(V_KrnFileSeek(h, -1, 0), -1);

  // A read across the end returns what is there; at the end, 0.
  EXPECT_EQ(V_KrnFileSeek(h, -100, 2), 149900);
  EXPECT_EQ(V_KrnFileRead(h, back.data(), 150), 100);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 100, data.end() - 100));
  EXPECT_EQ(V_KrnFileRead(h, back.data(), 150), 0);

  EXPECT_EQ(V_KrnFileTruncate(h, 500), 0);
  EXPECT_EQ(V_KrnFileSeek(h, 0, 2), 500);
  // A length this large does not fit a signed file offset and must be refused; the size checked
  // after the close shows the file still has its 500 bytes.
  EXPECT_EQ(V_KrnFileTruncate(h, ~0ull), -1);
  // Writing nothing from a null pointer succeeds, while reading five bytes into one is an error.
  EXPECT_EQ(V_KrnFileWrite(h, nullptr, 0), 0);
  EXPECT_EQ(V_KrnFileRead(h, nullptr, 5), -1);
  EXPECT_EQ(V_KrnFileClose(h), 0);
  EXPECT_EQ(fs::file_size(path), 500u);
}

TEST_F(FileTest, OpenModesFollowTheFlags) {
  const std::string path = PathOf("m.bin");
  // Open-existing without create fails.
  EXPECT_EQ(V_KrnFileOpen(path.c_str(), KRN_O_RDONLY, 0), -1);
  V_INT32 h = V_KrnFileOpen(path.c_str(), KRN_O_WRONLY | KRN_O_CREAT, KRN_S_IREAD | KRN_S_IWRITE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(V_KrnFileWrite(h, "abcdef", 6), 6);
  char c;
  EXPECT_EQ(V_KrnFileRead(h, &c, 1), -1);  // write only
  EXPECT_EQ(V_KrnFileClose(h), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner's bits are compared; those for group and others are left out.
  EXPECT_EQ(st.st_mode & 0600, 0600u);

  // The file exists by now, so exclusive creation has to fail and leave its contents for the read
  // that follows.
  EXPECT_EQ(V_KrnFileOpen(path.c_str(), KRN_O_RDWR | KRN_O_CREAT | KRN_O_EXCL, KRN_S_IREAD | KRN_S_IWRITE), -1);
  h = V_KrnFileOpen(path.c_str(), KRN_O_RDONLY, 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(V_KrnFileWrite(h, "x", 1), -1);  // read only
  char buf[6];
  EXPECT_EQ(V_KrnFileRead(h, buf, 6), 6);
  EXPECT_EQ(std::memcmp(buf, "abcdef", 6), 0);
  EXPECT_EQ(V_KrnFileClose(h), 0);

  // Truncate on open empties the file.
  h = V_KrnFileOpen(path.c_str(), KRN_O_RDWR | KRN_O_CREAT | KRN_O_TRUNC, KRN_S_IREAD | KRN_S_IWRITE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(V_KrnFileSeek(h, 0, 2), 0);
  EXPECT_EQ(V_KrnFileClose(h), 0);

  // A temporary file is gone from the folder at once but usable until closed, and private.
  const std::string tmp = PathOf("DICtemp");
  h = V_KrnFileOpen(tmp.c_str(), KRN_O_RDWR | KRN_O_CREAT | KRN_O_TRUNC | KRN_O_TEMPORARY,
                    KRN_S_IREAD | KRN_S_IWRITE);
  ASSERT_GE(h, 0);
  EXPECT_FALSE(fs::exists(tmp));
  // The name no longer leads to the file, so its mode is asked through the handle. An unlinked
  // file lives on until its last descriptor is closed.
  ASSERT_EQ(fstat(h, &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(V_KrnFileWrite(h, "xyz", 3), 3);
  EXPECT_EQ(V_KrnFileSeek(h, 0, 0), 0);
  EXPECT_EQ(V_KrnFileRead(h, buf, 3), 3);
  EXPECT_EQ(V_KrnFileClose(h), 0);

  EXPECT_EQ(V_KrnFileOpen(nullptr, KRN_O_RDONLY, 0), -1);
  EXPECT_EQ(V_KrnFileOpen("", KRN_O_RDONLY, 0), -1);
  EXPECT_EQ(V_KrnFileClose(-1), -1);
}

struct Collected {
  std::vector<KRNACCOUNTRECORD> records;
};
BOOL Collect(const KRNACCOUNTRECORD* r, void* p) {
  // Copies the record, so the test can go through the list after the walk has ended.
  static_cast<Collected*>(p)->records.push_back(*r);
  return TRUE;
}

TEST_F(FileTest, AccountedOpensAreKindSixRecordsUntilClosed) {
  // The former setting is kept and put back at the end, so other tests see accounting as they left
  // it.
  BOOL bWas = V_KrnAccountingEnable(TRUE);
  const std::string path = PathOf("acc.bin");
  int fd = V_KrnOpenFileAccounted(path.c_str(), O_RDWR | O_CREAT, 0600, 321, kSource);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsCloseOnExec(fd));  // added whether asked or not
  V_INT32 h = V_KrnFileOpen(path.c_str(), KRN_O_RDONLY, 0);
  ASSERT_GE(h, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  V_KrnAdoptFileAccounted(fds[0], 400, kSource);
  V_KrnAdoptFileAccounted(fds[0], 401, kSource);  // once only
  V_KrnAdoptFileAccounted(-1, 402, kSource);      // ignored
  // The three are fd, h and the adopted end of the pipe.
  EXPECT_EQ(KernelStats().nLiveFiles - Base().nLiveFiles, 3);

  Collected c;
  V_KrnAccountingForEach(Collect, &c);
  int nFiles = 0;
  for (const auto& r : c.records) {
    // The walk can also report records of other kinds.
    if (r.nKind != KRN_KIND_FILE) continue;
    ++nFiles;
    // For a file record the pointer field carries the descriptor number, not an address.
    intptr_t v = reinterpret_cast<intptr_t>(r.pPointer);
    if (v == fd) {
      EXPECT_EQ(r.nLine, 321);
      EXPECT_EQ(r.pszFile, kSource);
    } else if (v == fds[0]) {
      EXPECT_EQ(r.nLine, 400);
    } else {
      EXPECT_EQ(v, h);
    }
  }
  EXPECT_EQ(nFiles, 3);

  EXPECT_EQ(V_KrnCloseFileAccounted(fd, __LINE__, kSource), 0);
  EXPECT_EQ(V_KrnFileClose(h), 0);
  EXPECT_EQ(V_KrnCloseFileAccounted(fds[0], __LINE__, kSource), 0);
  // A descriptor the kernel never saw is closed but counted as a mismatch.
  EXPECT_EQ(V_KrnCloseFileAccounted(fds[1], __LINE__, kSource), 0);
  ExpectMismatches(1);
  EXPECT_EQ(V_KrnOpenFileAccounted(PathOf("absent").c_str(), O_RDONLY, 0, __LINE__, kSource), -1);
  V_KrnAccountingEnable(bWas);
}

// Reads through a pipe whose writer trickles the bytes: every short count is retried.
TEST_F(FileTest, ReadsAndWritesRetryShortCounts) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  V_KrnAdoptFileAccounted(fds[0], __LINE__, kSource);
  V_KrnAdoptFileAccounted(fds[1], __LINE__, kSource);
  auto data = Pattern(200000, 9);  // more than a pipe holds: the writer loops as well
  std::thread writer([&] {
    EXPECT_EQ(V_KrnFileWrite(fds[1], data.data(), 100), 100);
    // The pause gives the reader time to take the first 100 bytes alone, a short count it must not
    // return with.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(V_KrnFileWrite(fds[1], data.data() + 100, static_cast<V_UINT32>(data.size() - 100)),
              static_cast<V_INT32>(data.size() - 100));
    // Closing the write end is what lets the reader finish: it asks for ten bytes more than are
    // sent, so it returns only at the end of the stream.
    V_KrnFileClose(fds[1]);
  });
  std::vector<unsigned char> back(data.size() + 10);
  EXPECT_EQ(V_KrnFileRead(fds[0], back.data(), static_cast<V_UINT32>(back.size())), static_cast<V_INT32>(data.size()));
  writer.join();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  V_KrnFileClose(fds[0]);
}

// The handler can run on the reading and the writing thread at once, hence an atomic counter.
std::atomic<int> g_nSignals{0};
void OnSignal(int) { ++g_nSignals; }

// Signals without SA_RESTART interrupt the blocked read and write; both carry on.
TEST_F(FileTest, ReadsAndWritesSurviveEintr) {
  struct sigaction sa {}, old {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  // The handler has to be in place before the first signal, since SIGUSR1 ends the process by
  // default. The old action returns only after the signalling thread has been joined.
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  g_nSignals = 0;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  V_KrnAdoptFileAccounted(fds[0], __LINE__, kSource);
  V_KrnAdoptFileAccounted(fds[1], __LINE__, kSource);
  auto data = Pattern(300000, 5);
  // Exactly as large as the data, so the read ends when the buffer is full. The write end can
  // therefore stay open until the test cleans up.
  std::vector<unsigned char> back(data.size());
  std::atomic<bool> bDone{false};
  // Neither a byte count nor the error value -1, so a read that never stored its result would be
  // noticed.
  V_INT32 nRead = -2;
  pthread_t reader{};
  std::atomic<bool> bReaderUp{false};
  std::thread readerThread([&] {
    // The id is stored before the flag is raised; the waiting loop sees the flag and with it a
    // valid id.
    reader = pthread_self();
    bReaderUp = true;
    nRead = V_KrnFileRead(fds[0], back.data(), static_cast<V_UINT32>(back.size()));
    bDone = true;
  });
  while (!bReaderUp) std::this_thread::yield();
  pthread_t writerSelf = pthread_self();
  std::atomic<bool> bWriting{true};
  std::thread signaller([&] {
    // The reader's id stays valid until it is joined, which happens after this thread ends.
    while (!bDone || bWriting) {
      // A side is signalled only while it is still at work, and the loop ends once the read is
      // done and the main thread has stopped writing.
      if (!bDone) pthread_kill(reader, SIGUSR1);
      if (bWriting) pthread_kill(writerSelf, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // The write blocks on the full pipe between signals until the reader drains it.
  for (size_t off = 0; off < data.size(); off += 50000) {
    EXPECT_EQ(V_KrnFileWrite(fds[1], data.data() + off, 50000), 50000);
    // The pause lets the pipe run empty, so signals also find the reader blocked and not just the
    // writer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Must be cleared before the join, or the signalling thread would loop forever.
  bWriting = false;
  signaller.join();
  readerThread.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(nRead, static_cast<V_INT32>(data.size()));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  EXPECT_GT(g_nSignals.load(), 0);
  V_KrnFileClose(fds[0]);
  V_KrnFileClose(fds[1]);
}

// ------------------------------------------------------------------ redirection
struct MemFile {
  // The contents outlive open and close, so a test can fill them beforehand and inspect them
  // afterwards.
  std::vector<unsigned char> bytes;
  // One position shared by read, write and seek, as with a real descriptor. Opening sets it back
  // to 0.
  size_t pos = 0;
  int nOpens = 0;
  int nCloses = 0;
};

// Builds a callback record over f. The lambdas capture nothing, which lets them convert to plain
// function pointers; their state arrives through the user data. The record only points at f, so f
// has to outlive the redirection.
KRNFILEIO MemIO(MemFile* f) {
  KRNFILEIO io{};
  io.uStructSize = sizeof(io);
  io.pUserData = f;
  io.pfnOpen = [](void* u, const char*, V_UINT32, V_UINT32) -> V_INT32 {
    auto* m = static_cast<MemFile*>(u);
    ++m->nOpens;
    m->pos = 0;
    // A fixed handle that read, write and close check for. The path and the flags are ignored, so
    // opening neither fails nor empties the buffer.
    return 5;
  };
  io.pfnRead = [](void* u, V_INT32 h, void* p, V_UINT32 n) -> V_INT32 {
    auto* m = static_cast<MemFile*>(u);
    if (h != 5) return -1;
    // The inner minimum keeps the subtraction from wrapping below zero when the position lies past
    // the end; k is then 0. With five bytes, position 1 and n = 8, k is 4.
    size_t k = std::min<size_t>(n, m->bytes.size() - std::min(m->pos, m->bytes.size()));
    std::memcpy(p, m->bytes.data() + m->pos, k);
    m->pos += k;
    return static_cast<V_INT32>(k);
  };
  io.pfnWrite = [](void* u, V_INT32 h, const void* p, V_UINT32 n) -> V_INT32 {
    auto* m = static_cast<MemFile*>(u);
    if (h != 5) return -1;
    // A write past the end grows the buffer, and a gap left by an earlier seek is filled with
    // zeros.
    if (m->pos + n > m->bytes.size()) m->bytes.resize(m->pos + n);
    std::memcpy(m->bytes.data() + m->pos, p, n);
    m->pos += n;
    return static_cast<V_INT32>(n);
  };
  io.pfnSeek = [](void* u, V_INT32, V_INT64 off, V_INT32 origin) -> V_INT64 {
    auto* m = static_cast<MemFile*>(u);
    // Origins 0 and 1 mean the start and the current position; any other value counts from the
    // end.
    V_INT64 base = origin == 0 ? 0 : origin == 1 ? static_cast<V_INT64>(m->pos) : static_cast<V_INT64>(m->bytes.size());
    m->pos = static_cast<size_t>(base + off);
    return static_cast<V_INT64>(m->pos);
  };
  io.pfnTruncate = [](void* u, V_INT32, V_UINT64 n) -> V_INT32 {
    static_cast<MemFile*>(u)->bytes.resize(n);
    return 0;
  };
  io.pfnClose = [](void* u, V_INT32 h) -> V_INT32 {
    // Counted even when the handle is wrong.
    ++static_cast<MemFile*>(u)->nCloses;
    return h == 5 ? 0 : -1;
  };
  return io;
}

TEST_F(FileTest, RedirectionSendsTheKernelFileFunctionsToTheCallbacks) {
  MemFile mem;
  KRNFILEIO io = MemIO(&mem);
  KRNFILEIO prev{};
  ASSERT_TRUE(V_KrnSetFileIO(&io, &prev));
  EXPECT_TRUE(V_KrnIsFileIORedirected());
  // With nothing installed before, the previous record has no callbacks but does have its size
  // filled in. It can therefore be handed back as it is, which is how the test returns to real
  // files below.
  EXPECT_EQ(prev.pfnOpen, nullptr);
  EXPECT_EQ(prev.uStructSize, sizeof(KRNFILEIO));

  V_INT32 h = V_KrnFileOpen("DUMMY", KRN_O_RDWR | KRN_O_CREAT, 0);
  EXPECT_EQ(h, 5);
  EXPECT_EQ(V_KrnFileWrite(h, "hello", 5), 5);
  EXPECT_EQ(V_KrnFileSeek(h, 1, 0), 1);
  char buf[8] = {};
  // From position 1 of "hello" four bytes are left. The buffer was zeroed, so they also form a
  // terminated string.
  EXPECT_EQ(V_KrnFileRead(h, buf, 8), 4);
  EXPECT_STREQ(buf, "ello");
  EXPECT_EQ(V_KrnFileTruncate(h, 2), 0);
  EXPECT_EQ(V_KrnFileClose(h), 0);
  EXPECT_EQ(mem.bytes.size(), 2u);
  EXPECT_EQ(mem.nOpens, 1);
  EXPECT_EQ(mem.nCloses, 1);
  EXPECT_FALSE(fs::exists("DUMMY"));
  EXPECT_EQ(KernelStats().nLiveFiles, Base().nLiveFiles);  // nothing real was opened

  // A set with a missing callback fails that operation only.
  KRNFILEIO partial = io;
  partial.pfnTruncate = nullptr;
  ASSERT_TRUE(V_KrnSetFileIO(&partial, nullptr));
  // The handle was closed above, but the memory callbacks keep no open state, so seeking with 5
  // still works and the missing callback alone explains the -1.
  EXPECT_EQ(V_KrnFileTruncate(5, 0), -1);
  EXPECT_EQ(V_KrnFileSeek(5, 0, 0), 0);

  // A wrong size is refused and changes nothing.
  KRNFILEIO bad = io;
  bad.uStructSize = sizeof(bad) + 4;
  EXPECT_FALSE(V_KrnSetFileIO(&bad, nullptr));
  // The refused record has a truncate callback and would return 0, so -1 proves the partial one is
  // still installed.
  EXPECT_EQ(V_KrnFileTruncate(5, 0), -1);

  ASSERT_TRUE(V_KrnSetFileIO(&prev, nullptr));
  EXPECT_FALSE(V_KrnIsFileIORedirected());
  EXPECT_EQ(V_KrnFileOpen("DUMMY-absent", KRN_O_RDONLY, 0), -1);  // the real open again
}

TEST_F(FileTest, NestedRedirectionsRestoreInTurn) {
  MemFile a, b;
  a.bytes = {'A'};
  b.bytes = {'B'};
  KRNFILEIO ioA = MemIO(&a), ioB = MemIO(&b);
  KRNFILEIO prevA{}, prevB{};
  // Uses handle 5 without an open, which the callbacks accept. Seeking to the start first makes
  // repeated calls return the same byte; '-' stands for a failed read.
  auto readOne = [] {
    char c = 0;
    V_KrnFileSeek(5, 0, 0);
    return V_KrnFileRead(5, &c, 1) == 1 ? c : '-';
  };
  ASSERT_TRUE(V_KrnSetFileIO(&ioA, &prevA));
  EXPECT_EQ(readOne(), 'A');
  ASSERT_TRUE(V_KrnSetFileIO(&ioB, &prevB));
  EXPECT_EQ(readOne(), 'B');
  EXPECT_EQ(prevB.pUserData, &a);
  // MemIO hands out the same functions for both buffers, so the user data checked above is what
  // really tells A from B.
  EXPECT_EQ(prevB.pfnRead, ioA.pfnRead);
  // Undone in reverse: prevB brings A back, and prevA, taken when nothing was installed, then ends
  // the redirection.
  ASSERT_TRUE(V_KrnSetFileIO(&prevB, nullptr));
  EXPECT_EQ(readOne(), 'A');
  ASSERT_TRUE(V_KrnSetFileIO(&prevA, nullptr));
  EXPECT_FALSE(V_KrnIsFileIORedirected());

  // The same record as new and previous swaps in one call.
  KRNFILEIO swap = ioB;
  // The new record has to be taken in before the previous one is written out, or the call would
  // install its own output.
  ASSERT_TRUE(V_KrnSetFileIO(&swap, &swap));
  EXPECT_EQ(readOne(), 'B');
  EXPECT_EQ(swap.pfnOpen, nullptr);
  // A null record ends the redirection and still reports the one that was active.
  ASSERT_TRUE(V_KrnSetFileIO(nullptr, &swap));
  EXPECT_EQ(swap.pUserData, &b);
  EXPECT_FALSE(V_KrnIsFileIORedirected());
}

TEST_F(FileTest, RedirectionBelongsToOneThread) {
  const std::string path = PathOf("real.bin");
  {
    // Written before a redirection exists, so these bytes reach the disk.
    V_INT32 h = V_KrnFileOpen(path.c_str(), KRN_O_WRONLY | KRN_O_CREAT, KRN_S_IREAD | KRN_S_IWRITE);
    ASSERT_GE(h, 0);
    ASSERT_EQ(V_KrnFileWrite(h, "real", 4), 4);
    V_KrnFileClose(h);
  }
  MemFile mem;
  // As long as "real", so both threads read four bytes and only the contents tell them apart.
  mem.bytes = {'m', 'e', 'm', '!'};
  KRNFILEIO io = MemIO(&mem);
  // Orders the two threads: 1 means the redirection is installed, 2 that the other thread has
  // finished its real read. That read therefore happens while the redirection is active.
  std::atomic<int> stage{0};
  std::string seenRedirected, seenOther;
  std::thread redirected([&] {
    KRNFILEIO prev{};
    V_KrnSetFileIO(&io, &prev);
    stage = 1;
    while (stage < 2) std::this_thread::yield();
    char buf[4];
    // The same path as in the other thread, but here the open goes to the callbacks, which ignore
    // the name.
    V_INT32 h = V_KrnFileOpen(path.c_str(), KRN_O_RDONLY, 0);
    if (V_KrnFileRead(h, buf, 4) == 4) seenRedirected.assign(buf, 4);
    V_KrnFileClose(h);
    V_KrnSetFileIO(&prev, nullptr);
  });
  std::thread other([&] {
    while (stage < 1) std::this_thread::yield();
    EXPECT_FALSE(V_KrnIsFileIORedirected());
    char buf[4];
    V_INT32 h = V_KrnFileOpen(path.c_str(), KRN_O_RDONLY, 0);
    if (h >= 0 && V_KrnFileRead(h, buf, 4) == 4) seenOther.assign(buf, 4);
    V_KrnFileClose(h);
    stage = 2;
  });
  redirected.join();
  other.join();
  EXPECT_EQ(seenRedirected, "mem!");
  EXPECT_EQ(seenOther, "real");
  // The main thread never installed a record, so it must not see one either.
  EXPECT_FALSE(V_KrnIsFileIORedirected());
}

}  // namespace
