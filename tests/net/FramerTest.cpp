// The PDU framer, driven through the socket-less test connection.
#include "NetSupport.hpp"
#include "frame/Accounting.hpp"

#include <optional>
#include <random>

namespace {

using namespace vknet;
using vkd::net::NetAccess;
using vkd::net::TestChannel;

// Open leaves the connection up at the end of the feed, so the expected list then holds no close
// event.
enum class End { Open, Close, Reset };

struct Feed {
  Feed(std::vector<Bytes> c = {}, std::optional<V_UINT32> a = std::nullopt, End e = End::Open, bool b = true)
      : chunks(std::move(c)), announced(a), end(e), bPumpBetween(b) {}
  std::vector<Bytes> chunks;
  // Empty means the test sets no length, which differs from 0: the table shows 0 letting a 3 MiB
  // P-DATA through.
  std::optional<V_UINT32> announced;
  End end = End::Open;
  bool bPumpBetween = true;
};

struct Outcome {
  std::vector<Event> events;
  size_t nLargestBuffer = 0;
};

// Plays one feed through a fresh connection and returns what the recorder logged. The announced
// length is set before the first chunk because it decides whether a PDU is refused. The last Drain
// runs after the close or reset, so an ending that has just been raised still reaches the log.
Outcome FeedAll(const Feed& f) {
  Outcome out;
  Recorder r;
  auto ch = TestChannel::Attach(&r);
  EXPECT_TRUE(ch);
  // Googletest's ASSERT macros need a void function, so a failed attach is reported by EXPECT and
  // left by hand with an empty outcome.
  if (!ch) return out;
  if (f.announced) NetAccess::SetAnnouncedLength(&r, *f.announced);
  for (const Bytes& c : f.chunks) {
    ch->Feed(c);
    if (f.bPumpBetween) Drain();
    // Sampled after every chunk, because a large buffer is given back once its PDU is done and a
    // single look at the end would miss it.
    out.nLargestBuffer = std::max(out.nLargestBuffer, NetAccess::ReceiveBufferCapacity(&r));
  }
  if (f.end == End::Close) ch->PeerClose();
  if (f.end == End::Reset) ch->PeerReset();
  Drain();
  out.nLargestBuffer = std::max(out.nLargestBuffer, NetAccess::ReceiveBufferCapacity(&r));
  out.events = r.Log();
  return out;
}

// The expected size covers header and body, so a PDU of length 0 is expected as 6 bytes. The PDU
// must not be empty, since its first byte is read as the type.
Event Received(const Bytes& pdu) {
  Event e("receive", 0, pdu[0], uint32_t(pdu.size()));
  e.bytes = pdu;
  return e;
}
// A refusal carries the type but size 0 and no bytes, so the table also checks that no part of the
// refused body is handed over.
Event Refused(uint8_t nType) { return Event("receive", DICOM_ERROR_PDU_LENGTH, nType, 0); }
Event Closed(int nError) { return Event("close", nError); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) Append(b, p);
  return b;
}

std::vector<Bytes> OneByteChunks(const Bytes& b) {
  std::vector<Bytes> v;
  for (uint8_t x : b) v.push_back(Bytes{x});
  return v;
}

struct FramerCase {
  FramerCase(std::string n, Feed f, std::vector<Event> e, size_t nMax = SIZE_MAX)
      : name(std::move(n)), feed(std::move(f)), expected(std::move(e)), nMaxBuffer(nMax) {}
  std::string name;
  Feed feed;
  std::vector<Event> expected;
  // The default SIZE_MAX makes the check pass for cases that set no limit.
  size_t nMaxBuffer = SIZE_MAX;  // the receive buffer never grew beyond this
};

using Events = std::vector<Event>;
using Chunks = std::vector<Bytes>;

Feed WithEnd(Chunks c, End e, bool bPumpBetween = true) { return Feed(std::move(c), std::nullopt, e, bPumpBetween); }
Feed Announced(Chunks c, V_UINT32 n) { return Feed(std::move(c), n); }

std::vector<FramerCase> Cases() {
  constexpr uint32_t MiB = 1u << 20;
  const Bytes small = PatternPdu(0x04, 100);
  const Bytes rp = ReleaseResponse();
  const Bytes junk(64 * 1024, 0x5A);
  // Fifty bytes take in the whole 6-byte header and part of the body, so the framer knows the
  // length and is still waiting when the connection ends.
  const Bytes partial(small.begin(), small.begin() + 50);
  std::vector<FramerCase> v;
  v.emplace_back("header split 1 byte at a time", Feed(OneByteChunks(small)), Events{Received(small)});
  v.emplace_back("two PDUs in one chunk", Feed(Chunks{Concat({small, rp})}), Events{Received(small), Received(rp)});
  v.emplace_back("length 0 gives a 6-byte buffer", Feed(Chunks{PduHeader(0x05, 0)}),
                 Events{Received(PduHeader(0x05, 0))});
  // These lengths sit at the edges of 32-bit arithmetic: adding the 6-byte header to 0xFFFFFFFA
  // wraps to 0 and to 0xFFFFFFFF wraps to 5, while 0x7FFFFFFF is the largest signed value. The
  // junk after the header belongs to the refused body and must raise no further event.
  for (uint32_t nLength : {0xFFFFFFFAu, 0xFFFFFFFFu, 0x7FFFFFFFu})
    v.emplace_back("P-DATA length " + std::to_string(nLength), Feed(Chunks{Concat({PduHeader(0x04, nLength), junk}), junk}),
                   Events{Refused(0x04)}, 128 * 1024);
  v.emplace_back("A-ASSOCIATE-RQ length 0xFFFFFFFF", Feed(Chunks{PduHeader(0x01, 0xFFFFFFFFu), junk}),
                 Events{Refused(0x01)}, 128 * 1024);
  // The trailing release response shows that exactly the refused body is skipped; one byte too
  // many or too few would leave the next header misread.
  v.emplace_back("2 MiB A-ASSOCIATE-RQ, then the next PDU", Feed(Chunks{Concat({PatternPdu(0x01, 2 * MiB), rp})}),
                 Events{Refused(0x01), Received(rp)}, 128 * 1024);
  // The cap applies to the length field, not to the total: a body of 1048576 bytes is delivered
  // although the PDU with its header is 6 bytes longer, and 1048577 is refused.
  const Bytes atCap = PatternPdu(0x04, MiB);
  v.emplace_back("P-DATA of exactly the cap", Feed(Chunks{atCap}), Events{Received(atCap)});
  v.emplace_back("P-DATA one byte over the cap", Feed(Chunks{Concat({PatternPdu(0x04, MiB + 1), rp})}),
                 Events{Refused(0x04), Received(rp)}, 128 * 1024);
  v.emplace_back("announced 4 MiB: 3 MiB P-DATA delivered", Announced(Chunks{PatternPdu(0x04, 3 * MiB)}, 4 * MiB),
                 Events{Received(PatternPdu(0x04, 3 * MiB))});
  v.emplace_back("announced 4 MiB: one byte over it refused",
                 Announced(Chunks{Concat({PatternPdu(0x04, 4 * MiB + 1), rp})}, 4 * MiB),
                 Events{Refused(0x04), Received(rp)});
  v.emplace_back("announced 0: any P-DATA length, association PDUs still capped",
                 Announced(Chunks{Concat({PatternPdu(0x04, 3 * MiB), PatternPdu(0x02, MiB + 1), rp})}, 0),
                 Events{Received(PatternPdu(0x04, 3 * MiB)), Refused(0x02), Received(rp)});
  // An unknown type raises no event, not even a refusal, but its body must still be skipped for
  // the release response to be found. Length 0 checks that nothing is skipped, and 70000 is a body
  // larger than 64 KiB.
  for (uint8_t nType : {0x00, 0x08, 0x09, 0xFF})
    for (uint32_t nLength : {0u, 10u, 70000u})
      v.emplace_back("unknown type " + std::to_string(nType) + " length " + std::to_string(nLength),
                     Feed(Chunks{Concat({PatternPdu(nType, nLength), rp})}), Events{Received(rp)}, 128 * 1024);
  v.emplace_back("a partial PDU, then the peer closes", WithEnd(Chunks{partial}, End::Close), Events{Closed(0)});
  // Without pumping in between, the PDU and the close are both waiting at the final Drain, and the
  // PDU must still be reported first.
  v.emplace_back("a PDU and the close in one go", WithEnd(Chunks{small}, End::Close, false),
                 Events{Received(small), Closed(0)});
  v.emplace_back("a reset in the middle of a PDU", WithEnd(Chunks{partial}, End::Reset), Events{Closed(36)});
  return v;
}

class FramerTable : public NetTest, public ::testing::WithParamInterface<FramerCase> {};

TEST_P(FramerTable, Events) {
  const FramerCase& c = GetParam();
  const Outcome o = FeedAll(c.feed);
  // Has to be an ASSERT, because the loop below indexes both lists up to the expected size.
  ASSERT_EQ(o.events.size(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Describe(o.events[i]), Describe(c.expected[i]));
    EXPECT_TRUE(o.events[i].bytes == c.expected[i].bytes);
  }
  EXPECT_LE(o.nLargestBuffer, c.nMaxBuffer);
}

INSTANTIATE_TEST_SUITE_P(Framer, FramerTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FramerCase>& i) {
                           std::string s;
                           // Googletest accepts only letters, digits and underscores here and
                           // needs unique names, so two cases must not differ in punctuation
                           // alone. The cast matters because isalnum is undefined for negative
                           // char values.
                           for (char ch : i.param.name) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return s;
                         });

class Framer : public NetTest {};

TEST_F(Framer, HugeDeclaredLengthsCommitNoMemory) {
  vktest::RecordsOn records;
  Recorder r;
  auto ch = TestChannel::Attach(&r);
  ASSERT_TRUE(ch);
  // Taken after the attach, so the connection's own allocations do not count towards the 256 KiB
  // allowed below.
  const KRNACCOUNTSTATS before = vktest::Stats();
  for (uint32_t nLength : {0xFFFFFFFAu, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
    ch->Feed(PduHeader(0x04, nLength));
    Drain();
  }
  ch->Feed(Bytes(200 * 1024, 1));
  Drain();
  const KRNACCOUNTSTATS after = vktest::Stats();
  EXPECT_LT(after.nLiveBytes[1] + after.nLiveBytes[2] - before.nLiveBytes[1] - before.nLiveBytes[2], 256 * 1024);
  EXPECT_EQ(r.Count("receive"), 1u);  // only the first header: the rest are its bytes
}

TEST_F(Framer, BufferIsFreedWithTheConnection) {
  Recorder r;
  VDicomNet::PumpMessages(0);  // the thread's loop is made before the count
  // Taken before the attach, unlike in the test above, so whatever the connection allocates has to
  // be gone again for the counts to match.
  const KRNACCOUNTSTATS before = vktest::Stats();
  auto ch = TestChannel::Attach(&r);
  ASSERT_TRUE(ch);
  const Bytes pdu = PatternPdu(0x04, 200000);
  // Leaves the PDU about 50000 bytes short, so its buffer is still held when the peer closes.
  ch->Feed(Bytes(pdu.begin(), pdu.begin() + 150000));
  Drain();
  EXPECT_GT(NetAccess::ReceiveBufferCapacity(&r), 100000u);
  ch->PeerClose();
  Drain();
  EXPECT_FALSE(r.IsActivated());
  const KRNACCOUNTSTATS after = vktest::Stats();
  // The recorder and the channel are both still in scope here, so the memory must have been
  // released by the close and not by their destructors.
  EXPECT_EQ(after.nLiveBytes[1], before.nLiveBytes[1]);
  EXPECT_EQ(after.nLiveObjects, before.nLiveObjects);
}

TEST_F(Framer, LargeBufferIsGivenBackAfterItsPdu) {
  Recorder r;
  auto ch = TestChannel::Attach(&r);
  ASSERT_TRUE(ch);
  // Without this the 3 MiB PDU would exceed the default cap of 1 MiB and be refused, and no large
  // buffer would be needed.
  NetAccess::SetAnnouncedLength(&r, 0);
  ch->Feed(PatternPdu(0x04, 3u << 20));
  Drain();
  ASSERT_EQ(r.Count("receive"), 1u);
  EXPECT_LE(NetAccess::ReceiveBufferCapacity(&r), 64u * 1024);
}

// Property: however the stream is cut and pumped, the events are those of one chunk.
TEST_F(Framer, RandomChunkingsGiveTheSameEvents) {
  Bytes stream;
  // The fixed seed gives the same stream and the same cuts on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(1234);
  for (int i = 0; i < 30; ++i) {
    switch (i % 6) {
      case 0: Append(stream, PatternPdu(0x01, rng() % 4000, uint8_t(i))); break;
      case 1: Append(stream, PatternPdu(0x04, rng() % 200000, uint8_t(i))); break;
      case 2: Append(stream, PatternPdu(0x09, rng() % 3000)); break;
      // Lengths run from 1 to 1000 bytes over the default cap, so the stream also holds refused
      // PDUs whose long bodies are skipped across many chunks.
      case 3: Append(stream, PatternPdu(0x04, (1u << 20) + 1 + rng() % 1000)); break;
      case 4: Append(stream, PduHeader(0x06, 0)); break;
      default: Append(stream, Abort(uint8_t(i), 2)); break;
    }
  }
  const Outcome reference = FeedAll(WithEnd(Chunks{stream}, End::Close));
  // Guards against a comparison of nearly empty logs. The stream has 30 PDUs, five of them of the
  // unknown type 0x09 that raises no event, which leaves up to 25 events plus the close.
  ASSERT_GT(reference.events.size(), 20u);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Feed f;
    f.end = End::Close;
    // Rounds 0, 3, 6 and 9 do not pump until everything has been fed and the peer has closed. Odd
    // rounds use tiny chunks, so both chunk sizes are run with and without pumping.
    f.bPumpBetween = round % 3 != 0;
    for (size_t pos = 0; pos < stream.size();) {
      const size_t nMax = round % 2 ? 7 : 70000;
      // Adding 1 ensures progress, and the minimum stops at the end of the stream. Odd rounds cut
      // pieces of 1 to 7 bytes, which often split a 6-byte header; even rounds cut up to 70000.
      const size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % nMax);
      f.chunks.emplace_back(stream.begin() + long(pos), stream.begin() + long(pos + n));
      pos += n;
      // Once 3001 tiny chunks are made, at most 21007 bytes in, the rest of the stream goes in as
      // one chunk.
      if (round % 2 && f.chunks.size() > 3000) {  // keep the tiny-chunk rounds short
        f.chunks.emplace_back(stream.begin() + long(pos), stream.end());
        break;
      }
    }
    const Outcome o = FeedAll(f);
    ASSERT_EQ(o.events.size(), reference.events.size());
    for (size_t i = 0; i < o.events.size(); ++i) ASSERT_TRUE(o.events[i] == reference.events[i]) << i;
  }
}

}  // namespace
