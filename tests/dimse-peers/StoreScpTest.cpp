// Our requester against DCMTK's storescp when the peer reads slowly, aborts, or takes a large
// set: memory stays flat while the queue reports what is still to go, the stored object is the
// one sent, and an abrupt end leaves no queue, memory or descriptor behind.
#include "Requester.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using namespace peers;

constexpr V_UINT16 kLargeFrames = 48;  // 1024 × 1024 16-bit frames: 96 MiB of pixel data
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
// At most what loopback buffers hold of a stalled association.
constexpr V_UINT64 kSocketTakes = V_UINT64(24) << 20;

// The objects every test sends, written once into a folder of the suite.
class StoreScpPeer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_dir = TempDir("store-src");
    s_large = {"VKP1", "Large^Set", "2.25.71001", "2.25.71001.1", "2.25.71001.1.1", 1, 1024, 1024, kLargeFrames,
               s_dir + "/large.dcm"};
    s_small = {"VKP1", "Large^Set", "2.25.71001", "2.25.71001.2", "2.25.71001.2.1", 2, 64, 64, 1, s_dir + "/small.dcm"};
    std::string why;
    s_ready = WriteInstance(s_large, &why) && WriteInstance(s_small, &why);
    if (!s_ready) s_why = why;
  }
  static void TearDownTestSuite() { RemoveTree(s_dir); }

  void SetUp() override {
    RequirePeer("storescp");
    ASSERT_TRUE(s_ready) << s_why;
    VDicomNet::StartUp();
    VDicomNet::PumpMessages(0);  // the thread's loop and its descriptors exist from here on
  }

  // Loads an object from its file, so that its values are read from there as they leave.
  static std::unique_ptr<VDicomDS> Load(const Instance& im) {
    auto ds = std::make_unique<VDicomDS>();
    if (ds->LoadDS(W(im.path).c_str(), 0) != DICOM_SUCCESS) ds.reset();
    return ds;
  }
  static std::vector<Proposal> Contexts() {
    return {{1, kWordScStorage, {kExplicitLE}}, {3, kCtStorage, {kExplicitLE}}};
  }
  static off_t SizeOf(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  }

  // Resident memory is checked only without sanitizers, whose allocators keep freed blocks.
  static bool CheckResident() { return !VK_TEST_SANITIZED; }

  static std::string s_dir, s_why;
  static Instance s_large, s_small;
  static bool s_ready;
};
std::string StoreScpPeer::s_dir, StoreScpPeer::s_why;
Instance StoreScpPeer::s_large, StoreScpPeer::s_small;
bool StoreScpPeer::s_ready = false;

TEST_F(StoreScpPeer, SlowReaderKeepsMemoryFlatWhileTheQueueHoldsTheRest) {
  // With optimized send, the send call's own pump pass must not wait for the peer either.
  for (const bool bOptimized : {false, true}) {
    SCOPED_TRACE(bOptimized ? "optimized send" : "plain send");
    const uint16_t port = FreePort();
    const ScopedDir folder("sleep");
    const std::string& out = folder.path;
    Background scp("storescp", {"--sleep-during", "2", "-od", out, std::to_string(port)}, folder.Log());
    ASSERT_TRUE(WaitAccepting(port));
    const int nFds = OpenDescriptors();
    const int64_t nBefore = LiveBytes();
    std::unique_ptr<VDicomDS> ds = Load(s_large);
    ASSERT_NE(ds, nullptr);
    const V_UINT64 nSet = V_UINT64(SizeOf(s_large.path));
    const int64_t nBase = LiveBytes(), nRss = ResidentBytes();
    auto r = std::make_unique<Requester>("STORESCP");
    r->proposals = Contexts();
    r->EnableOptimizedSend(bOptimized);
    V_UINT64 nQueuedAtCall = 0;
    std::chrono::steady_clock::duration callTime{};
    r->onAccepted = [&](Requester& self) {
      const auto t0 = std::chrono::steady_clock::now();
      self.StoreAll({ds.get()});
      callTime = std::chrono::steady_clock::now() - t0;
      nQueuedAtCall = self.GetQueueSend();
    };
    ASSERT_EQ(r->Start(port), 0);
    ASSERT_TRUE(PumpUntil([&] { return r->accepted || r->Done(); }));
    ASSERT_TRUE(r->accepted);
    EXPECT_TRUE(r->sendErrors.empty());
    // The whole message counts as soon as the call returns; an optimized send may already have
    // written what the socket takes, and neither waits for the peer.
    EXPECT_GE(nQueuedAtCall, nSet - (bOptimized ? kSocketTakes : 1024));
    EXPECT_LT(callTime, std::chrono::seconds(1));

    // The peer takes one fragment every 2 s: the socket fills and the rest waits.
    int64_t nPeak = 0, nRssPeak = 0;
    V_UINT64 nLast = nQueuedAtCall;
    bool bGrew = false;
    const auto stall = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    PumpUntil([&] { return r->Done() || std::chrono::steady_clock::now() > stall; }, 10, [&] {
      nPeak = std::max(nPeak, LiveBytes() - nBase);
      nRssPeak = std::max(nRssPeak, ResidentBytes() - nRss);
      const V_UINT64 q = r->GetQueueSend();
      bGrew |= q > nLast;
      nLast = q;
    });
    EXPECT_FALSE(r->Done()) << "the association ended while the peer was sleeping";
    EXPECT_LT(nPeak, int64_t(4) << 20) << "accounted bytes grew by " << nPeak;
    EXPECT_FALSE(bGrew) << "the queue grew while nothing was added";
    if (CheckResident()) {
      EXPECT_LT(nRssPeak, int64_t(16) << 20) << "resident memory grew by " << nRssPeak;
    }
    // The rest stays to go, headers of the fragments included.
    EXPECT_GT(nLast, nSet - kSocketTakes) << "of " << nSet << " bytes, " << nLast << " still queued";
    if (!bOptimized) {
      EXPECT_LT(nLast, nQueuedAtCall) << "nothing left while the loop ran";
    }

    // Giving up empties the queue and leaves the data set usable; once both are gone, nothing
    // of the association is left.
    r->Close();
    EXPECT_EQ(r->GetQueueSend(), 0u);
    EXPECT_EQ(Text(ds.get(), 0x00080018), s_large.instanceUID);
    r.reset();
    ds.reset();
    EXPECT_EQ(OpenDescriptors(), nFds);
    EXPECT_EQ(LiveBytes(), nBefore);
    EXPECT_TRUE(scp.Running()) << ReadFile(folder.Log());
    scp.Stop();
  }
}

// Each encoding leaves streamed: what goes out on the wire is the set's own encoding, PDUs
// keep to the negotiated limit, memory stays flat and the stored objects equal those sent.
TEST_F(StoreScpPeer, LargeSetArrivesEqualWithFlatMemory) {
  RequirePydicom();
  struct Row {
    std::string name;
    std::vector<std::string> options;
    std::string transfer;
    V_UINT32 limit;      // both ends announce it
    V_UINT16 wireFlags;  // 0: deflated, not compared on the wire
  };
  const std::vector<Row> rows = {
      {"explicit little endian, 128 KiB PDUs", {"-pdu", "131072"}, kExplicitLE, 131072,
       DS_LITTLE_ENDIAN | DS_EXPLICIT_VR},
      {"explicit big endian", {"+xb"}, "1.2.840.10008.1.2.2", 16384, DS_BIG_ENDIAN | DS_EXPLICIT_VR},
      {"deflated", {"+xd"}, "1.2.840.10008.1.2.1.99", 16384, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint16_t port = FreePort();
    const ScopedDir folder("large");
    const std::string& out = folder.path;
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"-od", out, std::to_string(port)});
    Background scp("storescp", args, folder.Log());
    ASSERT_TRUE(WaitAccepting(port));
    const int nFds = OpenDescriptors();
    const int64_t nBefore = LiveBytes();
    std::unique_ptr<VDicomDS> large = Load(s_large), small = Load(s_small);
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    const int64_t nBase = LiveBytes(), nRss = ResidentBytes();
    auto r = std::make_unique<Requester>("STORESCP");
    r->proposals = {{1, kWordScStorage, {row.transfer}}, {3, kCtStorage, {row.transfer}}};
    r->maxLength = row.limit;
    r->wire.on = true;
    r->wire.context = 1;
    r->onAccepted = [&](Requester& self) { self.StoreAll({large.get(), small.get()}); };
    int64_t nPeak = 0, nRssPeak = 0;
    ASSERT_EQ(r->Start(port), 0);
    const bool bAnswered = PumpUntil([&] { return r->storeStatuses.size() == 2 || r->Done(); }, 60, [&] {
      nPeak = std::max(nPeak, LiveBytes() - nBase);
      nRssPeak = std::max(nRssPeak, ResidentBytes() - nRss);
    });
    ASSERT_TRUE(bAnswered);
    EXPECT_EQ(r->storeStatuses, (std::vector<V_UINT16>{0, 0})) << ReadFile(folder.Log());
    EXPECT_TRUE(r->sendErrors.empty());
    EXPECT_TRUE(r->receiveErrors.empty());
    EXPECT_EQ(r->GetQueueSend(), 0u);
    EXPECT_LT(nPeak, int64_t(4) << 20) << "accounted bytes grew by " << nPeak;
    if (CheckResident()) {
      EXPECT_LT(nRssPeak, int64_t(16) << 20) << "resident memory grew by " << nRssPeak;
    }
    EXPECT_FALSE(r->wire.malformed);
    EXPECT_LE(r->wire.largestPdu, row.limit);
    EXPECT_GT(r->wire.largestPdu, row.limit - 64) << "the fragments do not use the negotiated length";
    EXPECT_EQ(r->wire.lastFragments, 1);
    if (row.wireFlags) {
      const std::string expected = out + ".wire";
      ASSERT_EQ(large->SaveDS(W(expected).c_str(), V_UINT16(DS_METAHEADER_ABSENT | DS_GROUP_LENGTHS |
                                                             DS_EXCLUDE_METAHEADER_GROUP | row.wireFlags)),
                DICOM_SUCCESS);
      V_UINT64 nBytes = 0;
      const V_UINT64 hash = FnvFile(expected, &nBytes);
      unlink(expected.c_str());
      EXPECT_EQ(r->wire.bytes, nBytes);
      EXPECT_EQ(r->wire.hash, hash) << "the bytes on the wire differ from the set's encoding";
    }
    ASSERT_EQ(r->SendReleaseRequest(), 0);
    EXPECT_TRUE(PumpUntil([&] { return r->Done(); }));
    EXPECT_TRUE(r->released);
    r.reset();
    large.reset();
    small.reset();
    EXPECT_EQ(OpenDescriptors(), nFds);
    EXPECT_EQ(LiveBytes(), nBefore);
    scp.Stop();

    // storescp names its files by modality and instance UID.
    const std::vector<std::string> stored = Files(out);
    ASSERT_EQ(stored.size(), 2u);
    for (const Instance* im : {&s_large, &s_small}) {
      const auto it = std::find_if(stored.begin(), stored.end(), [&](const std::string& f) {
        return f.size() > im->instanceUID.size() &&
               f.compare(f.size() - im->instanceUID.size(), std::string::npos, im->instanceUID) == 0;
      });
      ASSERT_NE(it, stored.end()) << im->instanceUID;
      std::string why;
      EXPECT_TRUE(SameDataSet(im->path, *it, &why, row.transfer)) << *it << ": " << why;
    }
  }
}

// storescp ends the association on its side in the middle of our C-STORE, or right after it.
TEST_F(StoreScpPeer, PeerAbortEndsTheAssociationAndFreesTheQueue) {
  for (const char* option : {"--abort-during", "--abort-after"}) {
    SCOPED_TRACE(option);
    const uint16_t port = FreePort();
    const ScopedDir folder("abort");
    const std::string& out = folder.path;
    Background scp("storescp", {option, "-od", out, std::to_string(port)}, folder.Log());
    ASSERT_TRUE(WaitAccepting(port));
    const int nFds = OpenDescriptors();
    const int64_t nBefore = LiveBytes();
    std::unique_ptr<VDicomDS> large = Load(s_large), small = Load(s_small);
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    auto r = std::make_unique<Requester>("STORESCP");
    r->proposals = Contexts();
    // The small set first: with --abort-after the peer aborts once it has it, while the
    // large one is still on its way.
    r->onAccepted = [&](Requester& self) { self.StoreAll({small.get(), large.get()}); };
    ASSERT_EQ(r->Start(port), 0);
    ASSERT_TRUE(PumpUntil([&] { return r->closed || r->released || r->rejected; }, 30));
    EXPECT_TRUE(r->accepted);
    EXPECT_TRUE(r->closed);
    EXPECT_TRUE(r->storeStatuses.empty());
    const bool bPeerAbort = r->aborted;
    const bool bSendFailed = std::any_of(r->sendErrors.begin(), r->sendErrors.end(),
                                         [](int e) { return e == DICOM_ERROR_NET_SHUTDOWN || e == DICOM_ERROR_NET_CONNRESET; });
    EXPECT_TRUE(bPeerAbort || bSendFailed) << "send errors: " << r->sendErrors.size();
    for (const int e : r->sendErrors) EXPECT_TRUE(e == DICOM_ERROR_NET_SHUTDOWN || e == DICOM_ERROR_NET_CONNRESET) << e;
    if (bPeerAbort) {
      EXPECT_EQ(r->abortSource, 0);
    }
    ASSERT_FALSE(r->events.empty());
    EXPECT_EQ(r->events.back(), "close");
    EXPECT_EQ(std::count(r->events.begin(), r->events.end(), "close"), 1);
    EXPECT_EQ(r->GetQueueSend(), 0u);
    EXPECT_FALSE(r->IsConnected());
    r.reset();
    large.reset();
    small.reset();
    EXPECT_EQ(OpenDescriptors(), nFds);
    EXPECT_EQ(LiveBytes(), nBefore);
    scp.Stop();
  }
}

// A connection closed with sets still to be made, then connected again: the new association
// starts with its own request, and none of the old bytes.
TEST_F(StoreScpPeer, ReconnectAfterCloseSendsNothingOfTheOldAssociation) {
  const uint16_t slowPort = FreePort(), port = FreePort();
  Background slow("storescp", {"--sleep-during", "2", "--ignore", std::to_string(slowPort)});
  Background scp("storescp", {"--ignore", std::to_string(port)});
  ASSERT_TRUE(WaitAccepting(slowPort));
  ASSERT_TRUE(WaitAccepting(port));
  std::unique_ptr<VDicomDS> ds = Load(s_large);
  ASSERT_NE(ds, nullptr);
  const int nOnSource = DescriptorsOn(s_large.path);
  Requester r("STORESCP");
  r.proposals = Contexts();
  r.onAccepted = [&](Requester& self) { self.StoreAll({ds.get()}); };
  ASSERT_EQ(r.Start(slowPort), 0);
  ASSERT_TRUE(PumpUntil([&] { return r.accepted || r.Done(); }));
  ASSERT_TRUE(r.accepted);
  const auto stall = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  PumpUntil([&] { return std::chrono::steady_clock::now() > stall; });
  EXPECT_EQ(DescriptorsOn(s_large.path), nOnSource + 1) << "the queued set reads the file through its own descriptor";
  r.Close();
  EXPECT_EQ(DescriptorsOn(s_large.path), nOnSource) << "the closed connection still holds the queued set's descriptor";

  // The same object, a new association: C-ECHO, then release.
  r.accepted = false;
  r.proposals = {{1, "1.2.840.10008.1.1", {kExplicitLE}}};
  r.onAccepted = [&](Requester& self) { EXPECT_EQ(self.SendCEchoRequest(1, 7, u"1.2.840.10008.1.1"), 0); };
  ASSERT_EQ(r.Start(port), 0);
  ASSERT_TRUE(PumpUntil([&] { return r.echoStatus != 0xFFFF || r.Done(); }, 10));
  EXPECT_TRUE(r.accepted) << "aborted: " << r.aborted << ", closed: " << r.closed;
  EXPECT_EQ(r.echoStatus, 0);
  EXPECT_EQ(r.SendReleaseRequest(), 0);
  EXPECT_TRUE(PumpUntil([&] { return r.Done(); }, 10));
  EXPECT_TRUE(r.released);
}

}  // namespace
