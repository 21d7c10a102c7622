// The storage acceptor under load, at its association limit, and when peers end abruptly,
// on 127.0.0.1. Counts are fixed; deadlines only catch hangs.
#include "Scu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using namespace vkload;

// Runs storage acceptors on the loopback address against external requesters and in-process ones,
// and checks what arrives, what is refused and what is released. ServedAcceptor runs inside the
// test process, so its counters, memory and descriptors can be read directly; the
// association-limit tests start the program as a child and see it only through its answers.
// In-process requesters and AbortWatcher advance only while a thread calls PumpMessages, so waits
// on them have to pump. Resource checks take a baseline first and compare once the load has gone.
vkex::StoreOptions Options(uint16_t nPort, const std::string& out) {
  vkex::StoreOptions o;
  o.port = nPort;
  o.outDir = out;
  return o;
}

class AcceptorLoad : public ::testing::Test {
protected:
  void SetUp() override {
    PeerEnvironment();
    VDicomNet::StartUp();
  }
};

// One acceptor thread serves storescu and echoscu processes and a thread of in-process
// requesters at the same time; every object arrives, and nothing is left behind.
TEST_F(AcceptorLoad, ServesProcessesAndThreadsAtOnce) {
  RequirePeer("storescu");
  RequirePeer("echoscu");
  RequirePydicom();
  constexpr int kStoreScus = 16, kPerStoreScu = 50, kEchoScus = 8, kEchoRepeat = 50;
  constexpr int kScus = 200, kScuWindow = 200, kScuEchoes = 3, kScuStores = 5;
  // Both ends of every in-process association, their receive files, and the processes'.
  if (!RaiseDescriptorLimit(4096)) GTEST_SKIP() << "the descriptor hard limit is below 4096";
  const std::string src = TempDir("src"), out = TempDir("out"), logs = TempDir("logs");

  // The objects: ~16 KB for the processes, ~40 KB for the in-process requesters.
  std::string why;
  std::vector<std::vector<std::string>> processFiles(kStoreScus);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Each process gets its own UID root, such as 2.25.7100.3 for p = 3. Received files are named
  // after the instance UID, so a shared root would make the processes overwrite each other's
  // objects in the output folder.
  for (int p = 0; p < kStoreScus; ++p) {
    const std::string dir = src + "/p" + std::to_string(p);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string root = "2.25.7100." + std::to_string(p);
    processFiles[p] = WriteObjects(dir, root, 1, kPerStoreScu, 64, 128, &why);
    ASSERT_EQ(processFiles[p].size(), size_t(kPerStoreScu)) << why;
    for (auto& pr : StoredPairs(processFiles[p], root, 1, out)) pairs.push_back(pr);
  }
  const std::string scuDir = src + "/scu";
  ASSERT_EQ(mkdir(scuDir.c_str(), 0700), 0);
  const std::vector<std::string> scuFiles =
      WriteObjects(scuDir, "2.25.7200", 0, kScus * kScuStores, 128, 160, &why);
  ASSERT_EQ(scuFiles.size(), size_t(kScus * kScuStores)) << why;
  for (auto& pr : StoredPairs(scuFiles, "2.25.7200", 0, out)) pairs.push_back(pr);

  const uint16_t port = FreePort();
  {
    // A first association makes every lazily built table of the library; the counts
    // start after it.
    ServedAcceptor warm(Options(port, out));
    ASSERT_FALSE(warm.Failed());
    Scu scu;
    scu.nEchoes = 1;
    scu.files = {scuFiles[0]};
    ASSERT_EQ(scu.Start(port), 0);
    ASSERT_TRUE(PumpUntilDone({&scu}));
    ASSERT_TRUE(scu.Clean());
  }
  // The warm-up acceptor and requester are already destroyed here. This last pump handles what
  // they may have left pending, so that it does not fall into the counts taken next.
  VDicomNet::PumpMessages(0);
  // The warm-up stored scuFiles[0], which the first in-process requester sends again later.
  // Without the removal, a lost second copy would go unnoticed in the file count and the
  // comparison.
  ASSERT_EQ(unlink((out + "/2.25.7200.0.dcm").c_str()), 0);
  // The baseline is taken while no acceptor exists, so the matching checks at the end are valid
  // only after acceptor.reset().
  const int nDescriptors = OpenDescriptors();
  const Accounted before = AccountedNow();

  auto acceptor = std::make_unique<ServedAcceptor>(Options(port, out));
  ASSERT_FALSE(acceptor->Failed());

  // The in-process requesters, all open at once (kScuWindow bounds them when scaled down).
  std::atomic<int> nClean{0}, nDirty{0};
  // A plain string shared without a lock: only the requester thread writes it, and the test reads
  // it after join().
  std::string firstDirty;
  // Until join() the checks must stay EXPECT. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the whole process.
  std::thread requesters([&] {
    std::vector<std::unique_ptr<Scu>> live;
    int nStarted = 0;
    // Requesters still open at this deadline are counted neither clean nor dirty, so a hang shows
    // as nClean below kScus with an empty first failure.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((nStarted < kScus || !live.empty()) && std::chrono::steady_clock::now() < end) {
      // With the window equal to kScus, all 200 are started before the first pump. A smaller
      // window starts a new one only as finished ones leave the list.
      while (nStarted < kScus && int(live.size()) < kScuWindow) {
        auto s = std::make_unique<Scu>();
        s->nEchoes = kScuEchoes;
        // Requester n sends files 5n to 5n + 4, so the last one, n = 199, takes 995 to 999 and no
        // object is sent by two requesters.
        for (int k = 0; k < kScuStores; ++k) s->files.push_back(scuFiles[size_t(nStarted * kScuStores + k)]);
        if (int r = s->Start(port)) s->nError = r;
        ++nStarted;
        live.push_back(std::move(s));
      }
      VDicomNet::PumpMessages(10);
      // The index moves on only past a requester that is still running. Erasing a finished one
      // shifts the next into position i, which an increment would skip.
      for (size_t i = 0; i < live.size();) {
        if (!live[i]->Done()) {
          ++i;
          continue;
        }
        if (live[i]->Clean()) {
          ++nClean;
        } else {
          // The post-increment yields 0 just once, so the text keeps the first failure and later
          // ones only raise the count.
          if (nDirty++ == 0)
            firstDirty = "error " + std::to_string(live[i]->nError) + ", close " +
                         std::to_string(live[i]->closeError) + ", " + std::to_string(live[i]->storeStatuses.size()) +
                         " stores answered";
        }
        live.erase(live.begin() + long(i));
      }
    }
  });

  // The processes.
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < kStoreScus; ++p) {
    std::vector<std::string> args{"-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port)};
    args.insert(args.end(), processFiles[p].begin(), processFiles[p].end());
    children.push_back(std::make_unique<Child>("storescu", args, logs + "/storescu" + std::to_string(p) + ".log"));
  }
  for (int e = 0; e < kEchoScus; ++e)
    children.push_back(std::make_unique<Child>(
        "echoscu", std::vector<std::string>{"--repeat", std::to_string(kEchoRepeat), "-aec", "VKSTORESCP", "127.0.0.1",
                                            std::to_string(port)},
        logs + "/echoscu" + std::to_string(e) + ".log"));
  // Peaks while everything runs: the two measures see the load they must return from.
  int64_t nPeakBytes = before.bytes;
  int nPeakDescriptors = nDescriptors;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Children are watched in turn, with a sample every 5 ms while the current one runs; those that
  // ended meanwhile are passed at once. The 120 second guard is shared by the whole loop, not
  // given to each child.
  for (auto& c : children)
    while (c->Running() && std::chrono::steady_clock::now() < guard) {
      nPeakBytes = std::max(nPeakBytes, AccountedNow().bytes);
      nPeakDescriptors = std::max(nPeakDescriptors, OpenDescriptors());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  // The load must be visible in both measures. Otherwise the equality checks against the baseline
  // at the end could pass simply because the measures never move.
  EXPECT_GT(nPeakBytes, before.bytes);
  EXPECT_GT(nPeakDescriptors, nDescriptors + kStoreScus);
  // Children are stored with the storescu processes first, so index 15 is storescu15 and index 16
  // is echoscu0.
  for (size_t c = 0; c < children.size(); ++c) {
    const std::string log = logs + (c < size_t(kStoreScus) ? "/storescu" + std::to_string(c)
                                                            : "/echoscu" + std::to_string(c - kStoreScus)) + ".log";
    EXPECT_EQ(children[c]->Wait(120), 0) << ReadFile(log);
  }
  requesters.join();
  EXPECT_EQ(nClean.load(), kScus) << "first failure: " << firstDirty;
  EXPECT_EQ(nDirty.load(), 0);

  acceptor->Stop();
  EXPECT_EQ(acceptor->nClients.load(), 0u);
  EXPECT_EQ(acceptor->nCloseErrors.load(), 0);
  // 16 × 50 objects from the processes plus 200 × 5 from the threads make 1800. The warm-up store
  // was counted by a different acceptor object and is not included.
  EXPECT_EQ(acceptor->nStored.load(), uint64_t(kStoreScus * kPerStoreScu + kScus * kScuStores));
  acceptor.reset();

  EXPECT_EQ(Files(out).size(), pairs.size());
  EXPECT_EQ(CompareAll(pairs), "");
  EXPECT_EQ(OpenDescriptors(), nDescriptors);
  EXPECT_EQ(AccountedNow(), before);
  RemoveTree(src);
  RemoveTree(out);
  RemoveTree(logs);
}

// With a limit of 50, 60 requesters that stay associated get exactly 50 ACs and 10
// RJ (2, 3, 2); once they have released, their slots take new associations at once.
TEST_F(AcceptorLoad, MaxAssociationsRejectsTheRest) {
  constexpr int kLimit = 50, kScus = 60;
  const uint16_t port = FreePort();
  const std::string out = TempDir("max");
  Child scp(StoreScpProgram(), {"--port", std::to_string(port), "--out", out, "--max-associations",
                                std::to_string(kLimit)});
  ASSERT_TRUE(WaitAccepting(port));
  std::vector<std::unique_ptr<Scu>> scus;
  std::vector<Scu*> all;
  for (int i = 0; i < kScus; ++i) {
    scus.push_back(std::make_unique<Scu>());
    // A held requester keeps its association open until Proceed(). Without it, early ones could
    // release and free slots while later ones are still asking, and more than 50 would be
    // accepted.
    scus.back()->hold = true;
    ASSERT_EQ(scus.back()->Start(port), 0);
    all.push_back(scus.back().get());
  }
  // A rejected requester never sets accepted, so Done() is what counts as its answer. If the
  // deadline passes first, the counts below fail.
  auto answered = [&] {
    for (Scu* s : all)
      if (!s->accepted && !s->Done()) return false;
    return true;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answered() && std::chrono::steady_clock::now() < end) VDicomNet::PumpMessages(10);
  int nAccepted = 0, nRejected = 0;
  std::map<std::string, int> reasons;
  for (Scu* s : all) {
    nAccepted += s->accepted;
    if (s->rejected) {
      ++nRejected;
      // The three numbers are result, source and reason of the A-ASSOCIATE-RJ; 2, 3, 2 is a
      // transient rejection because a local limit is exceeded. Any other combination adds a second
      // key and fails the map comparison.
      ++reasons[std::to_string(s->rj[0]) + "," + std::to_string(s->rj[1]) + "," + std::to_string(s->rj[2])];
    }
  }
  EXPECT_EQ(nAccepted, kLimit);
  EXPECT_EQ(nRejected, kScus - kLimit);
  EXPECT_EQ(reasons, (std::map<std::string, int>{{"2,3,2", kScus - kLimit}}));

  for (Scu* s : all)
    if (s->accepted) s->Proceed();
  ASSERT_TRUE(PumpUntilDone(all));
  for (Scu* s : all) {
    if (s->accepted) {
      EXPECT_TRUE(s->Clean());
    }
  }

  // A released association frees its slot at once: as many new ones are accepted.
  std::vector<std::unique_ptr<Scu>> again;
  std::vector<Scu*> againAll;
  for (int i = 0; i < kLimit; ++i) {
    again.push_back(std::make_unique<Scu>());
    again.back()->nEchoes = 1;
    ASSERT_EQ(again.back()->Start(port), 0);
    againAll.push_back(again.back().get());
  }
  ASSERT_TRUE(PumpUntilDone(againAll));
  int nAgain = 0;
  for (Scu* s : againAll) nAgain += s->Clean();
  EXPECT_EQ(nAgain, kLimit);
  EXPECT_EQ(scp.Signal(SIGTERM), 0);
  RemoveTree(out);
}

// An aborted association frees its slot before the next request is read, even when both
// wait for the acceptor at once (it is held stopped while they arrive).
TEST_F(AcceptorLoad, AbortedAssociationFreesItsSlotForAWaitingRequest) {
  const uint16_t port = FreePort();
  const std::string out = TempDir("slot");
  Child scp(StoreScpProgram(), {"--port", std::to_string(port), "--out", out, "--max-associations", "1"});
  ASSERT_TRUE(WaitAccepting(port));
  Scu first, second;
  first.hold = true;
  second.nEchoes = 1;
  ASSERT_EQ(first.Start(port), 0);
  ASSERT_TRUE(WaitFor([&] {
    VDicomNet::PumpMessages(10);
    return first.accepted;
  }));
  // While the process is stopped, the kernel still completes TCP connections on its listening
  // socket and buffers what arrives. The abort and the new request therefore both wait unread
  // until SIGCONT.
  ASSERT_EQ(kill(scp.Pid(), SIGSTOP), 0);
  ASSERT_EQ(first.SendAbort(0, 0), 0);
  ASSERT_EQ(second.Start(port), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) VDicomNet::PumpMessages(10);
  // An empty send queue shows that the abort left this side before the acceptor resumes; otherwise
  // the new request could rightly find the only slot taken.
  EXPECT_EQ(first.GetQueueSend(), 0u);
  ASSERT_EQ(kill(scp.Pid(), SIGCONT), 0);
  ASSERT_TRUE(PumpUntilDone({&second}));
  EXPECT_TRUE(second.Clean()) << "rejected: " << second.rejected;
  EXPECT_EQ(scp.Signal(SIGTERM), 0);
  RemoveTree(out);
}

// ---------------------------------------------------------------- abrupt ends

// Bytes a process wrote so far (sockets included), -1 when unknown.
int64_t BytesWritten(pid_t pid) {
  // The file consists of name and number pairs, read until the wanted name. An unreadable file
  // gives no pairs and so -1, which a caller comparing against a minimum sees as not there yet.
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/io"));
  std::string key;
  int64_t value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

// storescu killed in the middle of a 64 MiB object: the connection closes, nothing is
// stored, no temporary file stays behind, and the next association works.
TEST_F(AcceptorLoad, StoreScuKilledInTheMiddleOfALargeObject) {
  RequirePeer("storescu");
  const std::string src = TempDir("big"), out = TempDir("kill-out"), tmp = TempDir("kill-tmp");
  Object big;
  big.instanceUID = "2.25.7300.1";
  big.rows = 4096;
  big.columns = 8192;  // 64 MiB of pixel data
  big.path = src + "/big.dcm";
  std::string why;
  ASSERT_TRUE(WriteObject(big, &why)) << why;
  Object small;
  small.instanceUID = "2.25.7300.2";
  small.path = src + "/small.dcm";
  ASSERT_TRUE(WriteObject(small, &why)) << why;

  // Set before the acceptor starts, so that its connections find this folder when they create
  // their files.
  setenv("TMPDIR", tmp.c_str(), 1);  // the connections' temporary files
  const uint16_t port = FreePort();
  ServedAcceptor acceptor(Options(port, out));
  ASSERT_FALSE(acceptor.Failed());
  // Unlike in the load test, the acceptor is already running, because it is still running when the
  // count is compared again.
  const int nDescriptors = OpenDescriptors();
  // The peak must exceed the baseline by more than one, since the connection's socket alone
  // accounts for one descriptor.
  int nPeakDescriptors = nDescriptors;
  {
    Child scu("storescu", {"-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port), big.path});
    // 16 MiB is a quarter of the object, so the kill falls well inside the transfer. The wait also
    // ends when storescu exits early, which the next assertion then reports.
    ASSERT_TRUE(WaitFor([&] {
      nPeakDescriptors = std::max(nPeakDescriptors, OpenDescriptors());
      return BytesWritten(scu.Pid()) > (16 << 20) || !scu.Running();
    }));
    ASSERT_TRUE(scu.Running()) << "storescu ended before it could be killed";
    scu.Signal(SIGKILL);
    EXPECT_EQ(scu.TermSignal(), SIGKILL);
  }
  ASSERT_TRUE(WaitFor([&] { return acceptor.nCloses.load() == 1 && acceptor.nClients.load() == 0; }));
  const int nError = acceptor.nLastCloseError.load();
  EXPECT_TRUE(nError == 0 || nError == 36) << nError;
  // The receive files are unlinked once open: their descriptors are what must go.
  EXPECT_GT(nPeakDescriptors, nDescriptors + 1);
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == nDescriptors; }, 5)) << OpenDescriptors() << " descriptors";
  EXPECT_TRUE(Files(tmp).empty());
  EXPECT_EQ(Files(out).size(), 0u);
  EXPECT_EQ(acceptor.nStored.load(), 0u);

  const Logged next =
      RunLogged("storescu", {"-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port), small.path}, src + "/next.log");
  EXPECT_EQ(next.exitCode, 0) << next.log;
  EXPECT_TRUE(WaitFor([&] { return acceptor.nStored.load() == 1; }));
  EXPECT_EQ(Files(out), std::vector<std::string>{out + "/2.25.7300.2.dcm"});
  // The folder is about to be removed, and later tests in this process must not inherit a path
  // that no longer exists.
  unsetenv("TMPDIR");
  RemoveTree(src);
  RemoveTree(out);
  RemoveTree(tmp);
}

// An acceptor that records the A-ABORT it receives, and answers every C-STORE with success.
class AbortWatcher : public VDicomNet {
public:
  AbortWatcher() : VDicomNet(nullptr, DICOM_SECURE_NONE) {}
  class Connection : public VDicomNet {
  public:
    Connection() : VDicomNet(nullptr, DICOM_SECURE_NONE) {}
    void OnReceiveAssociateRequest(VDicomAssociate* rq) override {
      VDicomAssociate ac(FALSE);
      V_WCHAR sz[65] = {};
      rq->GetCalled(sz, 65);
      ac.SetCalled(sz);
      rq->GetCalling(sz, 65);
      ac.SetCalling(sz);
      ac.SetApplication(u"1.2.840.10008.3.1.1.1");
      ac.SetMaxLength(TRUE, 16384);
      ac.SetImplementClassA(TRUE, "2.25.4243");
      // Accepts each proposed context with the first transfer syntax listed for it, or implicit
      // little endian if none is given.
      for (V_UINT32 i = 0; i < rq->GetPresentationCount(); ++i) {
        const V_UINT8 id = rq->GetPresentation(i);
        const char* pszAbstract = rq->GetAbstractA(id);
        const char* pszTransfer = rq->GetTransferA(id, 0);
        ac.AddPresentationA(id, 0, pszAbstract ? pszAbstract : "");
        ac.AddTransferA(id, pszTransfer ? pszTransfer : kImplicitLE);
      }
      SendAssociateAccept(&ac);
    }
    void OnReceiveCStoreRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, const V_WCHAR* pszInstance,
                                V_UINT16, const V_WCHAR*, V_UINT16, VDicomDS* pDS) override {
      ++nStores;
      // Success is sent only when a data set came with the request; a null pDS is answered with
      // 0xC000.
      SendCStoreResponse(nID, nMessageID, pszClass, pszInstance, pDS ? 0x0000 : 0xC000);
    }
    // Closing ends the connection but not the object, which stays in the watcher's list so that
    // the test can still read the recorded source and reason.
    void OnReceiveAbort(V_UINT8 nSource, V_UINT8 nReason) override {
      aborts.emplace_back(nSource, nReason);
      Close();
    }
    void OnReceiveReleaseRequest() override { ++nReleases; }
    std::vector<std::pair<int, int>> aborts;
    int nStores = 0, nReleases = 0;
  };
  void OnAccept(int nError) override {
    if (nError) return;
    auto c = std::make_unique<Connection>();
    // The watcher takes ownership only if Accept succeeds; after a failure the connection object
    // is destroyed on return.
    if (Accept(c.get()) == 0) connections.push_back(std::move(c));
  }
  std::vector<std::unique_ptr<Connection>> connections;
};

// storescu --abort ends with an A-ABORT from the service user (source 0), after its
// object was answered.
TEST_F(AcceptorLoad, StoreScuAbortArrivesWithSourceZero) {
  RequirePeer("storescu");
  const std::string src = TempDir("abort");
  Object o;
  o.instanceUID = "2.25.7400.1";
  o.path = src + "/o.dcm";
  std::string why;
  ASSERT_TRUE(WriteObject(o, &why)) << why;
  AbortWatcher watcher;
  const uint16_t port = FreePort();
  ASSERT_EQ(watcher.Listen(u"127.0.0.1", port, 8), 0);
  // Started as a Child rather than through RunLogged, because the watcher's callbacks run in this
  // thread's pump. Blocking until storescu ended would leave its association request unanswered.
  Child scu("storescu", {"-d", "--abort", "-aec", "ANY", "127.0.0.1", std::to_string(port), o.path}, src + "/storescu.log");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto aborted = [&] { return !watcher.connections.empty() && !watcher.connections[0]->aborts.empty(); };
  while (!aborted() && std::chrono::steady_clock::now() < end) VDicomNet::PumpMessages(10);
  ASSERT_TRUE(aborted()) << ReadFile(src + "/storescu.log");
  EXPECT_EQ(watcher.connections[0]->aborts, (std::vector<std::pair<int, int>>{{0, 0}}));
  EXPECT_EQ(watcher.connections[0]->nStores, 1);
  EXPECT_EQ(watcher.connections[0]->nReleases, 0);
  EXPECT_EQ(scu.Wait(), 0);
  RemoveTree(src);
}

// The example acceptor after an abort: the object answered before it stays stored, the
// connection is freed, and the acceptor goes on.
TEST_F(AcceptorLoad, AcceptorFreesAnAbortedAssociation) {
  RequirePeer("storescu");
  RequirePeer("echoscu");
  const std::string src = TempDir("abort-src"), out = TempDir("abort-out");
  Object o;
  o.instanceUID = "2.25.7400.2";
  o.path = src + "/o.dcm";
  std::string why;
  ASSERT_TRUE(WriteObject(o, &why)) << why;
  const uint16_t port = FreePort();
  ServedAcceptor acceptor(Options(port, out));
  ASSERT_FALSE(acceptor.Failed());
  // Blocking here is fine because ServedAcceptor serves without being pumped by this thread.
  const Logged r = RunLogged("storescu", {"--abort", "-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port), o.path},
                             src + "/abort.log");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  // storescu may exit before the acceptor has handled the abort, so both counters are polled
  // instead of read once.
  EXPECT_TRUE(WaitFor([&] { return acceptor.nClients.load() == 0 && acceptor.nAssociations.load() == 0; }));
  EXPECT_EQ(acceptor.nStored.load(), 1u);
  EXPECT_EQ(Files(out), std::vector<std::string>{out + "/2.25.7400.2.dcm"});
  const Logged echo = RunLogged("echoscu", {"-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port)}, src + "/echo.log");
  EXPECT_EQ(echo.exitCode, 0) << echo.log;
  RemoveTree(src);
  RemoveTree(out);
}

}  // namespace
