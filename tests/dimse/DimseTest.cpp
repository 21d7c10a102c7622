// The upper layer and DIMSE through the test connection: every PDU this end writes is
// read back byte for byte, and the peer's PDUs are built here.
#include "NetSupport.hpp"

#include <NetCommands.hpp>

#include <VKDicom/VDicomNet.hpp>
#include <VKDicom/VKKernel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

using vkd::net::NetAccess;
using vkd::net::TestChannel;
using vknet::Bytes;
using vknet::Drain;

namespace {

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Null becomes an empty string, which shows in the expected logs as doubled spaces: a C-STORE
// without UIDs or move originator reads "cstore rq 1 0   0  0 ds".
std::string A(const V_WCHAR* p) {
  std::string s;
  for (; p && *p; ++p) s += char(*p);
  return s;
}

// Every upper-layer and DIMSE event as one line of text, in order.
class Peer : public VDicomNet {
public:
  explicit Peer(const V_WCHAR* pszTempFolder = nullptr) : VDicomNet(pszTempFolder, DICOM_SECURE_NONE) {}
  // Tests compare these lines literally, so changing any wording below means changing the expected
  // lists too.
  std::vector<std::string> log;
  std::vector<Bytes> dataSets;  // each received data set re-encoded as explicit VR LE, or empty for null
  std::vector<std::string> transferSyntaxes;
  std::vector<uint32_t> attributes;

  // Runs for each received PDU with an error code and the PDU type, before the event of that type:
  // an accept gives "receive 0 2" and then "ac". An error found in the contents adds a second line
  // with the code, such as "receive 18 4".
  void OnReceive(int e, V_UINT8 t, V_UINT8*, V_UINT32) override {
    log.push_back("receive " + std::to_string(e) + " " + std::to_string(t));
  }
  void OnSend(int e, V_UINT8 t, V_UINT32) override {
    // Successful sends are left out, since their number depends on the fragmentation and would
    // swamp the log.
    if (e) log.push_back("send " + std::to_string(e) + " " + std::to_string(t));
  }
  void OnReceiveAssociateRequest(VDicomAssociate*) override { log.push_back("rq"); }
  void OnReceiveAssociateAccept(VDicomAssociate*) override { log.push_back("ac"); }
  void OnReceiveAssociateReject(V_UINT8 a, V_UINT8 b, V_UINT8 c) override {
    log.push_back("rj " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
  }
  void OnReceiveReleaseRequest() override { log.push_back("release rq"); }
  void OnReceiveReleaseResponse() override { log.push_back("release rp"); }
  void OnReceiveAbort(V_UINT8 a, V_UINT8 b) override {
    log.push_back("abort " + std::to_string(a) + " " + std::to_string(b));
  }
  void OnReceiveData(V_UINT8 id, VDicomDS* pCS, VDicomDS* pDS) override {
    // This event comes before the one for the message itself, so a C-STORE logs "data 3 ds" and
    // then "cstore rq 3 ...".
    log.push_back("data " + std::to_string(id) + (pDS ? " ds" : " null"));
    (void)pCS;
    if (pDS) {
      pDICOMELEMENT ts = pDS->FindFirstElement(nullptr, 0x00020010, TRUE);
      char sz[80] = {};
      // At most 79 bytes go into the zeroed 80, so the text is always terminated, and a NUL that
      // pads the UID ends the string there.
      if (ts) pDS->GetBinaryValue(ts, sz, ts->nLength < 79 ? ts->nLength : 79);
      transferSyntaxes.push_back(sz);
      VDicomFile f;
      f.Open(nullptr, DICOM_FILE_MEMORY | DICOM_FILE_READ | DICOM_FILE_WRITE | DICOM_FILE_OWNED);
      // Encoding each set the same way, whatever transfer syntax it came in, lets a test compare
      // it with Save of the original under the same flags.
      pDS->SaveEffective(&f, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_EXCLUDE_METAHEADER_GROUP, 0);
      // The bytes are copied out because the buffer belongs to f, which ends with this block.
      dataSets.emplace_back(static_cast<uint8_t*>(f.pBuffer), static_cast<uint8_t*>(f.pBuffer) + f.nSize);
    } else {
      // The empty entry keeps dataSets in step with the "data" lines of the log.
      dataSets.emplace_back();
    }
  }
  void OnReceiveCStoreRequest(V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 p,
                              const V_WCHAR* ae, V_UINT16 mm, VDicomDS* ds) override {
    log.push_back("cstore rq " + std::to_string(id) + " " + std::to_string(m) + " " + A(c) + " " + A(i) + " " +
                  std::to_string(p) + " " + A(ae) + " " + std::to_string(mm) + (ds ? " ds" : " null"));
  }
  void OnReceiveCEchoRequest(V_UINT8 id, V_UINT16 m, const V_WCHAR* c) override {
    log.push_back("cecho rq " + std::to_string(id) + " " + std::to_string(m) + " " + A(c));
  }
  void OnReceiveCEchoResponse(V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 s) override {
    log.push_back("cecho rsp " + std::to_string(id) + " " + std::to_string(m) + " " + A(c) + " " + std::to_string(s));
  }
  void OnReceiveCCancelRequest(V_UINT8 id, V_UINT16 m) override {
    log.push_back("ccancel " + std::to_string(id) + " " + std::to_string(m));
  }
  void OnReceiveNGetRequest(V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT32* p,
                            V_UINT32 n) override {
    log.push_back("nget rq " + std::to_string(id) + " " + std::to_string(m) + " " + A(c) + " " + A(i) + " " +
                  (p ? "list " : "null ") + std::to_string(n));
    // With a null list both ends of the range are null and the vector is emptied, so tags of an
    // earlier request cannot linger.
    attributes.assign(p, p + (p ? n : 0));
  }
  void OnReceiveUnknown(V_UINT8 id, VDicomDS*, VDicomDS* pDS) override {
    log.push_back("unknown " + std::to_string(id) + (pDS ? " ds" : " null"));
  }
};

// ---------------------------------------------------------------- PDUs of the peer

Bytes Encode(VDicomAssociate& a) {
  // The first call, without a buffer, only asks for the size; the second fills a buffer of exactly
  // that size.
  V_UINT32 n = 0;
  EXPECT_EQ(a.GetBinary(nullptr, &n), 0);
  Bytes b(n);
  EXPECT_EQ(a.GetBinary(b.data(), &n), 0);
  return b;
}

// One list serves both sides of a negotiation. With an empty transfer, Request still proposes
// implicit little endian, as a proposal needs a syntax, while Accept refuses the context.
struct Context {
  V_UINT8 id;
  std::string abstractSyntax;
  std::string transfer;  // empty: rejected, no transfer syntax
};

constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";

// Without maxLength the item is switched off rather than sent as 0. The two differ: 0 is an
// explicit "no limit", which a test patches in on its own.
VDicomAssociate Request(const std::vector<Context>& contexts, std::optional<uint32_t> maxLength) {
  VDicomAssociate rq(TRUE);
  rq.SetCalled(W("SCP").c_str());
  rq.SetCalling(W("SCU").c_str());
  rq.SetApplication(W(vknet::kApplicationContext).c_str());
  rq.SetImplementClassA(TRUE, "1.2.3.4");
  if (maxLength)
    rq.SetMaxLength(TRUE, *maxLength);
  else
    rq.SetMaxLength(FALSE, 16384);
  for (const Context& c : contexts) {
    rq.AddPresentationA(c.id, 0, c.abstractSyntax.c_str());
    rq.AddTransferA(c.id, c.transfer.empty() ? vknet::kImplicitLE : c.transfer.c_str());
  }
  return rq;
}

VDicomAssociate Accept(const std::vector<Context>& contexts, std::optional<uint32_t> maxLength) {
  VDicomAssociate ac(FALSE);
  ac.SetCalled(W("SCP").c_str());
  ac.SetCalling(W("SCU").c_str());
  ac.SetApplication(W(vknet::kApplicationContext).c_str());
  ac.SetImplementClassA(TRUE, "1.2.3.4");
  if (maxLength)
    ac.SetMaxLength(TRUE, *maxLength);
  else
    ac.SetMaxLength(FALSE, 16384);
  for (const Context& c : contexts) {
    // Result 0 accepts and 3 refuses the context for its abstract syntax. A refused context gets
    // no transfer syntax, so data on it cannot be decoded.
    ac.AddPresentationA(c.id, c.transfer.empty() ? 3 : 0, c.abstractSyntax.c_str());
    if (!c.transfer.empty()) ac.AddTransferA(c.id, c.transfer.c_str());
  }
  return ac;
}

// A maximum length the record refuses (below 8, odd) patched into an encoded PDU.
Bytes PatchMaxLength(Bytes b, uint32_t nFrom, uint32_t nTo) {
  // The maximum length item is type 0x51, a reserved byte, the length 4 and a big endian value:
  // 16384 is 51 00 00 04 00 00 40 00. nFrom must be the value that was really encoded, or nothing
  // is found. Only the value changes, so the lengths around it stay right.
  const Bytes needle{0x51, 0, 0, 4, uint8_t(nFrom >> 24), uint8_t(nFrom >> 16), uint8_t(nFrom >> 8), uint8_t(nFrom)};
  auto it = std::search(b.begin(), b.end(), needle.begin(), needle.end());
  EXPECT_NE(it, b.end());
  // EXPECT_NE records a failure but goes on, so the write needs its own guard.
  if (it != b.end()) {
    it[4] = uint8_t(nTo >> 24), it[5] = uint8_t(nTo >> 16), it[6] = uint8_t(nTo >> 8), it[7] = uint8_t(nTo);
  }
  return b;
}

// A presentation data value: the presentation context ID, then the control byte, where bit 0 marks
// a command and bit 1 the last fragment. So 3 is a whole or final piece of a command, 2 the final
// piece of a data set, and 0 more data to come.
struct Pdv {
  uint8_t id, control;
  Bytes bytes;
};

// One P-DATA-TF with the given PDVs.
Bytes PData(const std::vector<Pdv>& pdvs) {
  Bytes body;
  for (const Pdv& p : pdvs) {
    // The length covers the ID and the control byte as well: a fragment of 5 bytes is announced as
    // 7.
    vknet::Put32(body, uint32_t(p.bytes.size() + 2));
    body.push_back(p.id);
    body.push_back(p.control);
    vknet::Append(body, p.bytes);
  }
  return vknet::Pdu(0x04, body);
}

// The written stream cut into PDUs.
std::vector<Bytes> SplitPdus(const Bytes& b) {
  std::vector<Bytes> out;
  size_t pos = 0;
  // A PDU header is 6 bytes: type, a reserved byte and a big endian length that does not count the
  // header.
  while (pos + 6 <= b.size()) {
    const uint32_t n = (uint32_t(b[pos + 2]) << 24) | (uint32_t(b[pos + 3]) << 16) | (uint32_t(b[pos + 4]) << 8) |
                       b[pos + 5];
    if (pos + 6 + n > b.size()) break;
    out.emplace_back(b.begin() + long(pos), b.begin() + long(pos + 6 + n));
    pos += 6 + n;
  }
  // Bytes left over, or a PDU cut short, stop the loop early and are reported here, so a caller
  // that gets PDUs back has the whole stream unless this failed.
  EXPECT_EQ(pos, b.size());
  return out;
}

// The concatenated fragments of the P-DATA-TF PDUs, commands (bit 0) or data.
Bytes Payload(const std::vector<Bytes>& pdus, bool bCommand) {
  Bytes out;
  for (const Bytes& p : pdus) {
    if (p[0] != 0x04) continue;
    size_t pos = 6;
    while (pos + 6 <= p.size()) {
      // L counts the ID and control bytes, so the fragment runs from pos + 6 to pos + 4 + L, which
      // is L - 2 bytes, and the next length starts right behind it.
      const uint32_t L = (uint32_t(p[pos]) << 24) | (uint32_t(p[pos + 1]) << 16) | (uint32_t(p[pos + 2]) << 8) | p[pos + 3];
      if (bool(p[pos + 5] & 1) == bCommand) out.insert(out.end(), p.begin() + long(pos + 6), p.begin() + long(pos + 4 + L));
      pos += 4 + L;
    }
  }
  return out;
}

// The reference encoder of the tests: what arrives or leaves on the wire is compared with its
// result, so nFlags has to describe the same encoding as the other side of the comparison.
Bytes Save(VDicomDS& ds, V_UINT16 nFlags) {
  VDicomFile f;
  f.Open(nullptr, DICOM_FILE_MEMORY | DICOM_FILE_READ | DICOM_FILE_WRITE | DICOM_FILE_OWNED);
  EXPECT_EQ(ds.SaveEffective(&f, nFlags, 0), DICOM_SUCCESS);
  return Bytes(static_cast<uint8_t*>(f.pBuffer), static_cast<uint8_t*>(f.pBuffer) + f.nSize);
}

void PutRaw(VDicomDS& ds, uint32_t nTag, const char* vr, const Bytes& value) {
  pDICOMELEMENT p = ds.InsertElement(nullptr, FALSE, nTag, V_UINT16((vr[0] << 8) | vr[1]), FALSE, 0xFFFFFFFF);
  ASSERT_NE(p, nullptr);
  // An empty vector may hand out a null data pointer; the empty literal gives the setter a valid
  // address with length 0.
  ASSERT_TRUE(ds.SetBinaryValue(p, value.empty() ? "" : static_cast<const void*>(value.data()), V_UINT32(value.size())));
}
void PutString(VDicomDS& ds, uint32_t nTag, const char* vr, std::string s) {
  // DICOM values have even length: UIDs are padded with NUL, other text with a space. "1.2.3.4.5"
  // has 9 characters and grows to 10, while "Doe^Jane" has 8 and stays.
  if (s.size() & 1) s += vr[0] == 'U' ? '\0' : ' ';
  PutRaw(ds, nTag, vr, Bytes(s.begin(), s.end()));
}

// A small image-like data set, optionally with a sequence.
void FillDataSet(VDicomDS& ds, size_t nPixelBytes) {
  // Starts the set afresh, so the same object can be filled again with another size, as
  // DataSetOfSize does.
  ds.InitDS(0xFFFF, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
  PutString(ds, 0x00080016, "UI", vknet::kCtImageStorage);
  PutString(ds, 0x00080018, "UI", "1.2.3.4.5");
  PutString(ds, 0x00100010, "PN", "Doe^Jane");
  PutRaw(ds, 0x00280010, "US", Bytes{4, 0});
  Bytes px(nPixelBytes);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7);
  PutRaw(ds, 0x7FE00010, "OW", px);
}

// The requester side: our RQ queued, the peer's AC fed.
struct Requester {
  // Declared before ch, so the channel handle is released first and the connection is destroyed
  // last.
  Peer net;
  std::shared_ptr<TestChannel> ch;
  // ours goes into our request and peers into the accept that is fed in; no value leaves the
  // maximum length item out. On return the association stands and both the log and the written
  // stream are empty, so a test sees only what it causes.
  Requester(const std::vector<Context>& contexts, std::optional<uint32_t> ours, std::optional<uint32_t> peers,
            std::optional<uint32_t> rawPeer = std::nullopt) {
    VDicomNet::StartUp();
    ch = TestChannel::Attach(&net);
    EXPECT_TRUE(ch);
    VDicomAssociate rq = Request(contexts, ours);
    EXPECT_EQ(net.SendAssociateRequest(&rq), 0);
    Drain();
    ch->TakeWritten();
    VDicomAssociate ac = Accept(contexts, peers);
    Bytes b = Encode(ac);
    // rawPeer replaces the value of peers in the encoded PDU, so it can only be given together
    // with peers.
    if (rawPeer) b = PatchMaxLength(b, *peers, *rawPeer);
    ch->Feed(b);
    Drain();
    net.log.clear();
  }
};

// The acceptor side: the peer's RQ fed, our AC queued.
struct Acceptor {
  Peer net;
  std::shared_ptr<TestChannel> ch;
  // Same parameters as Requester with the roles turned round: peers goes into the request that is
  // fed in, ours into the accept we send. It also returns associated, with the log and the written
  // stream empty.
  Acceptor(const std::vector<Context>& contexts, std::optional<uint32_t> ours, std::optional<uint32_t> peers,
           std::optional<uint32_t> rawPeer = std::nullopt) {
    VDicomNet::StartUp();
    ch = TestChannel::Attach(&net);
    EXPECT_TRUE(ch);
    VDicomAssociate rq = Request(contexts, peers);
    Bytes b = Encode(rq);
    if (rawPeer) b = PatchMaxLength(b, *peers, *rawPeer);
    ch->Feed(b);
    Drain();
    VDicomAssociate ac = Accept(contexts, ours);
    EXPECT_EQ(net.SendAssociateAccept(&ac), 0);
    Drain();
    // Throws our accept away, so that the next TakeWritten starts with the PDUs of the test.
    ch->TakeWritten();
    net.log.clear();
  }
};

// IDs are odd, as DICOM requires. Contexts 1, 3, 5 and 7 carry the same class in four encodings,
// so the ID a test sends on chooses the encoding; 9 is for C-ECHO, and 11 is proposed but refused.
const std::vector<Context> kStoreContexts = {
    {1, vknet::kCtImageStorage, vknet::kImplicitLE},
    {3, vknet::kCtImageStorage, vknet::kExplicitLE},
    {5, vknet::kCtImageStorage, vknet::kExplicitBE},
    {7, vknet::kCtImageStorage, kDeflated},
    {9, vknet::kVerification, vknet::kImplicitLE},
    {11, vknet::kCtImageStorage, ""},
};

// ---------------------------------------------------------------- dispatcher and flag

TEST(UpperLayer, DispatcherEventsAndFlagPerPduType) {
  struct Row {
    std::string name;
    Bytes pdu;
    std::vector<std::string> events;
    bool bAssociatedAfter;
  };
  // The reject body is a reserved byte, then result, source and reason, so {0, 1, 1, 7} logs "rj 1
  // 1 7". Bodies that are too short are still dispatched, with the missing bytes read as 0. Only
  // the unknown type leaves the log empty and the association up.
  const std::vector<Row> rows = {
      {"A-ASSOCIATE-RJ", vknet::Pdu(0x03, Bytes{0, 1, 1, 7}), {"receive 0 3", "rj 1 1 7"}, false},
      {"A-ASSOCIATE-RJ of length 0", vknet::Pdu(0x03, Bytes{}), {"receive 0 3", "rj 0 0 0"}, false},
      {"A-RELEASE-RQ", vknet::ReleaseRequest(), {"receive 0 5", "release rq"}, false},
      {"A-RELEASE-RP", vknet::ReleaseResponse(), {"receive 0 6", "release rp"}, false},
      {"A-ABORT", vknet::Abort(2, 6), {"receive 0 7", "abort 2 6"}, false},
      {"A-ABORT of 2 bytes", vknet::Pdu(0x07, Bytes{0, 0}), {"receive 0 7", "abort 0 0"}, false},
      {"unknown type 0x09", vknet::Pdu(0x09, Bytes{0, 0, 0, 0}), {}, true},
      {"A-ASSOCIATE-RQ", Encode(*std::make_unique<VDicomAssociate>(Request(kStoreContexts, 16384))),
       {"receive 0 1", "rq"}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs its own association, since nearly all of them end it.
    Requester q(kStoreContexts, 16384, 16384);
    ASSERT_TRUE(q.net.IsAssociated());
    q.ch->Feed(r.pdu);
    Drain();
    EXPECT_EQ(q.net.log, r.events);
    EXPECT_EQ(bool(q.net.IsAssociated()), r.bAssociatedAfter);
  }
}

TEST(UpperLayer, AcceptReceivedCarriesProposedAbstractAndRequestedTitles) {
  VDicomNet::StartUp();
  Peer net;
  auto ch = TestChannel::Attach(&net);
  VDicomAssociate rq = Request(kStoreContexts, 16384);
  ASSERT_EQ(net.SendAssociateRequest(&rq), 0);
  // Sending the request is not enough; the flag rises only when the accept has come in.
  EXPECT_FALSE(net.IsAssociated());
  // The peer's AC names the contexts without abstract syntaxes and echoes other titles.
  VDicomAssociate ac = Accept(kStoreContexts, 16384);
  // The accept echoes another called title, yet GetCalled below must still give "SCP", the one
  // that was requested.
  ac.SetCalled(W("OTHER").c_str());
  ch->Feed(Encode(ac));
  Drain();
  EXPECT_EQ(net.log, (std::vector<std::string>{"receive 0 2", "ac"}));
  ASSERT_TRUE(net.IsAssociated());
  VDicomAssociate* a = net.GetAssociate();
  ASSERT_NE(a, nullptr);
  // Context 9 must still know its abstract syntax, which comes from our own proposal.
  EXPECT_STREQ(a->GetAbstractA(9), vknet::kVerification);
  V_WCHAR sz[65];
  a->GetCalled(sz, 65);
  EXPECT_EQ(A(sz), "SCP");
  net.Close();
  EXPECT_FALSE(net.IsAssociated());
}

TEST(UpperLayer, FixedPdusAreExactAndClearTheFlag) {
  struct Row {
    std::string name;
    std::function<int(VDicomNet&)> send;
    Bytes expected;
  };
  // All five are 10 bytes: type, reserved, the length 4, and four bytes of body. Abort uses the
  // last two for source and reason, reject the last three for result, source and reason.
  const std::vector<Row> rows = {
      {"abort", [](VDicomNet& n) { return n.SendAbort(0, 0); }, {7, 0, 0, 0, 0, 4, 0, 0, 0, 0}},
      {"abort 2 1", [](VDicomNet& n) { return n.SendAbort(2, 1); }, {7, 0, 0, 0, 0, 4, 0, 0, 2, 1}},
      {"reject", [](VDicomNet& n) { return n.SendAssociateReject(1, 2, 3); }, {3, 0, 0, 0, 0, 4, 0, 1, 2, 3}},
      {"release rq", [](VDicomNet& n) { return n.SendReleaseRequest(); }, {5, 0, 0, 0, 0, 4, 0, 0, 0, 0}},
      {"release rp", [](VDicomNet& n) { return n.SendReleaseResponse(); }, {6, 0, 0, 0, 0, 4, 0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Acceptor a(kStoreContexts, 16384, 16384);
    ASSERT_TRUE(a.net.IsAssociated());
    ASSERT_EQ(r.send(a.net), 0);
    // Tested before Drain on purpose: the flag falls in the send call itself, not when the bytes
    // leave.
    EXPECT_FALSE(a.net.IsAssociated());
    Drain();
    EXPECT_EQ(a.ch->TakeWritten(), r.expected);
  }
}

// ---------------------------------------------------------------- fragmentation

// A data set whose implicit VR little endian encoding (with group lengths) is n bytes.
void DataSetOfSize(VDicomDS& ds, size_t n) {
  // Measures the set with an empty pixel value and then makes that value n - nBase bytes long.
  // This works because the headers and group lengths take the same space whatever the value
  // length. n has to be even, or padding would add a byte; the final check would show it.
  FillDataSet(ds, 0);
  const size_t nBase = Save(ds, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_IMPLICIT_VR | DS_GROUP_LENGTHS |
                                    DS_EXCLUDE_METAHEADER_GROUP)
                           .size();
  ASSERT_GT(n, nBase);
  FillDataSet(ds, n - nBase);
  ASSERT_EQ(Save(ds, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_IMPLICIT_VR | DS_GROUP_LENGTHS |
                         DS_EXCLUDE_METAHEADER_GROUP)
                .size(),
            n);
}

TEST(UpperLayer, FragmentSizesFollowThePeersLimit) {
  struct Row {
    std::string name;
    bool bRequestor;
    std::optional<uint32_t> ours, peers, rawPeer;
    size_t nDataSet;
    std::vector<size_t> expected;  // data PDU sizes; empty with nError
    int nError = 0;
  };
  const size_t MiB = 1u << 20;
  // A limit of 16384 covers the PDV length, ID and control byte, leaving 16378 bytes of data in a
  // PDU of 16390. So 40000 bytes go as 16378 + 16378 + 7244, and the last PDU is 7244 + 12 = 7256.
  // A limit of 7 leaves 1 byte (6 + 7 = 13), and 6 leaves none, hence the error. What our own side
  // announces does not change what we send.
  const std::vector<Row> rows = {
      {"requester 16384/16384", true, 16384, 16384, {}, 40000, {16390, 16390, 7256}},
      {"requester, no limit in AC", true, 16384, {}, {}, 40000, {40012}},
      {"acceptor, none in our AC", false, {}, 16384, {}, 40000, {16390, 16390, 7256}},
      {"acceptor, 0 in our AC", false, 0, 16384, {}, 40000, {16390, 16390, 7256}},
      {"peer 0: 1 MiB PDUs", true, 16384, 16384, 0, 3 * MiB, {MiB + 6, MiB + 6, MiB + 6, 3 * 6 + 12}},
      {"peer 7: 1-byte fragments", false, {}, 16384, 7, 5, {13, 13, 13, 13, 13}},
      {"peer 6: refused", false, {}, 16384, 6, 5, {}, DICOM_ERROR_PDU_LENGTH},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::unique_ptr<Requester> q;
    std::unique_ptr<Acceptor> a;
    Peer* net;
    TestChannel* ch;
    // Only one of the two sides is created per row; net and ch point into it and stay valid until
    // the end of the round.
    if (r.bRequestor) {
      q = std::make_unique<Requester>(kStoreContexts, r.ours, r.peers, r.rawPeer);
      net = &q->net, ch = q->ch.get();
    } else {
      a = std::make_unique<Acceptor>(kStoreContexts, r.ours, r.peers, r.rawPeer);
      net = &a->net, ch = a->ch.get();
    }
    VDicomDS ds;
    if (r.nDataSet < 100) {
      // Tiny sets: one short value in its own group, no group length counted here.
      ds.InitDS(0xFFFF, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_IMPLICIT_VR);
    } else {
      DataSetOfSize(ds, r.nDataSet);
    }
    VDicomDS cs;
    cs.InitCS(0x0001, 1);
    // Rows below 100 bytes cannot be made with DataSetOfSize, because the fixed elements alone
    // take more. They send a C-ECHO instead, whose command set is cut by the same limit, and leave
    // ds unused.
    const int rc = r.nDataSet < 100 ? net->SendCEchoRequest(1, 1, u"1.2.840.10008.1.1")
                                    : net->SendData(1, &cs, &ds);
    EXPECT_EQ(rc, r.nError);
    Drain();
    const std::vector<Bytes> pdus = SplitPdus(ch->TakeWritten());
    // A refused message must leave no trace: no PDU written and nothing left in the queue.
    if (r.nError) {
      EXPECT_TRUE(pdus.empty());
      EXPECT_EQ(net->GetQueueSend(), 0u);
      continue;
    }
    std::vector<size_t> sizes;
    bool bLastOnlyOnLast = true;
    for (const Bytes& p : pdus) {
      ASSERT_EQ(p[0], 0x04);
      // Byte 11 is the control byte of the first PDV: 6 bytes of PDU header, 4 of length and 1 of
      // context ID come before it. Command PDUs are skipped for the large sets, as expected lists
      // data PDUs only.
      if (r.nDataSet < 100 || !(p[11] & 1)) sizes.push_back(p.size());
    }
    // Stops before the last PDU, the only one that may carry the last-fragment bit of the data.
    for (size_t i = 0; i + 1 < pdus.size(); ++i)
      if (!(pdus[i][11] & 1) && (pdus[i][11] & 2)) bLastOnlyOnLast = false;
    if (r.nDataSet < 100) {
      // The C-ECHO command goes in 1-byte fragments.
      for (size_t s : sizes) EXPECT_EQ(s, 13u);
      EXPECT_GT(sizes.size(), 5u);
    } else {
      EXPECT_EQ(sizes, r.expected);
      EXPECT_TRUE(bLastOnlyOnLast);
      EXPECT_EQ(Payload(pdus, false).size(), r.nDataSet);
    }
  }
}

TEST(UpperLayer, SmallCommandIsOnePdu) {
  Requester q(kStoreContexts, 131072, 131072);
  ASSERT_EQ(q.net.SendCEchoRequest(9, 7, u"1.2.840.10008.1.1"), 0);
  Drain();
  const std::vector<Bytes> pdus = SplitPdus(q.ch->TakeWritten());
  ASSERT_EQ(pdus.size(), 1u);
  EXPECT_EQ(pdus[0][11], 0x03);
  // One PDU with one PDV costs 12 bytes: a header of 6, a length of 4, the ID and the control
  // byte.
  EXPECT_EQ(pdus[0].size(), Payload(pdus, true).size() + 12);
}

// ---------------------------------------------------------------- DIMSE encoding

// The elements of a command set as tag -> raw value.
std::map<uint32_t, Bytes> Elements(const Bytes& command) {
  // Command sets are implicit VR little endian: group and element of 2 bytes each, a length of 4,
  // then the value. The bytes 00 00 00 01 are thus tag 0x00000100. The map sorts by tag, so the
  // order on the wire cannot be checked from the result.
  std::map<uint32_t, Bytes> out;
  size_t pos = 0;
  while (pos + 8 <= command.size()) {
    const uint32_t tag = (uint32_t(command[pos] | (command[pos + 1] << 8)) << 16) | (command[pos + 2] | (command[pos + 3] << 8));
    const uint32_t n = command[pos + 4] | (command[pos + 5] << 8) | (command[pos + 6] << 16) | (uint32_t(command[pos + 7]) << 24);
    if (pos + 8 + n > command.size()) break;
    out[tag] = Bytes(command.begin() + long(pos + 8), command.begin() + long(pos + 8 + n));
    pos += 8 + n;
  }
  // A value that runs past the end stops the loop early and is reported here.
  EXPECT_EQ(pos, command.size());
  return out;
}
Bytes Us(uint16_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8)}; }

TEST(Dimse, EchoRequestHoldsExactlyItsElements) {
  Requester q(kStoreContexts, 16384, 16384);
  ASSERT_EQ(q.net.SendCEchoRequest(1, 7, u"1.2.840.10008.1.1"), 0);
  Drain();
  const Bytes command = Payload(SplitPdus(q.ch->TakeWritten()), true);
  const std::map<uint32_t, Bytes> e = Elements(command);
  std::vector<uint32_t> tags;
  for (const auto& [t, v] : e) tags.push_back(t);
  EXPECT_EQ(tags, (std::vector<uint32_t>{0x00000000, 0x00000002, 0x00000100, 0x00000110, 0x00000800}));
  const Bytes& gl = e.at(0);
  ASSERT_EQ(gl.size(), 4u);
  // The group length counts what follows its own element, which takes 12 bytes: 8 of header and 4
  // of value.
  EXPECT_EQ(uint32_t(gl[0] | (gl[1] << 8) | (gl[2] << 16) | (gl[3] << 24)), command.size() - 12);
  EXPECT_EQ(e.at(0x0100), Us(0x0030));
  EXPECT_EQ(e.at(0x0110), Us(7));
  // 0x0101 is the value that says no data set follows.
  EXPECT_EQ(e.at(0x0800), Us(0x0101));
  // The UID has 17 characters and is padded with a NUL to 18.
  EXPECT_EQ(e.at(0x0002), Bytes({'1', '.', '2', '.', '8', '4', '0', '.', '1', '0', '0', '0', '8', '.', '1', '.', '1', 0}));
}

TEST(Dimse, DataSetTypeAndOptionalElements) {
  Requester q(kStoreContexts, 16384, 16384);
  VDicomDS ds;
  FillDataSet(ds, 10);
  struct Row {
    std::string name;
    std::function<int()> send;
    uint16_t nType;
    std::vector<uint32_t> present, absent;
  };
  // Any data set type other than 0x0101 announces a data set, and the value differs by message:
  // 0x0102 for C-FIND and C-MOVE, 0x0000 for C-STORE. A null UID, title or tag list leaves its
  // element out, but the move originator's message ID (0x1031) is written even without a title.
  const std::vector<Row> rows = {
      {"C-FIND-RQ with identifier", [&] { return q.net.SendCFindRequest(1, 1, u"1.2.3", 0, &ds); }, 0x0102, {0x0002, 0x0700}, {}},
      {"C-STORE-RQ with data set", [&] { return q.net.SendCStoreRequest(1, 1, u"1.2", u"3.4", 0, nullptr, 0, &ds); }, 0x0000,
       {0x1031, 0x1000}, {0x1030}},
      {"C-STORE-RQ without", [&] { return q.net.SendCStoreRequest(1, 1, nullptr, nullptr, 0, u"AE", 5, nullptr); }, 0x0101,
       {0x1031, 0x1030}, {0x0002, 0x1000}},
      {"N-GET-RQ without tags", [&] { return q.net.SendNGetRequest(1, 1, u"1.2", u"3", nullptr, 0); }, 0x0101,
       {0x0003, 0x1001}, {0x1005}},
      {"C-MOVE-RQ", [&] { return q.net.SendCMoveRequest(1, 1, u"1.2", 0, u"DEST", &ds); }, 0x0102, {0x0600}, {}},
      {"C-GET-RSP", [&] { return q.net.SendCGetResponse(1, 1, u"1.2", 0xFF00, 1, 2, 3, 4, nullptr); }, 0x0101,
       {0x1020, 0x1021, 0x1022, 0x1023}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.send(), 0);
    Drain();
    // TakeWritten empties the stream, so each row sees its own message although all share one
    // association.
    const std::map<uint32_t, Bytes> e = Elements(Payload(SplitPdus(q.ch->TakeWritten()), true));
    ASSERT_TRUE(e.count(0x0800));
    EXPECT_EQ(e.at(0x0800), Us(r.nType));
    for (uint32_t t : r.present) EXPECT_TRUE(e.count(t)) << std::hex << t;
    for (uint32_t t : r.absent) EXPECT_FALSE(e.count(t)) << std::hex << t;
  }
}

TEST(Dimse, ResponseOnRejectedContextQueuesNothing) {
  Acceptor a(kStoreContexts, 16384, 16384);
  // Context 11 was refused in the negotiation and 13 was never proposed; both give the same error.
  EXPECT_EQ(a.net.SendCStoreResponse(11, 1, u"1.2", u"3.4", 0), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(a.net.SendCStoreResponse(13, 1, u"1.2", u"3.4", 0), DICOM_ERROR_PARAMETER);
  // Asked before Drain, so a message that was queued and then sent could not hide here.
  EXPECT_EQ(a.net.GetQueueSend(), 0u);
  Drain();
  EXPECT_TRUE(a.ch->TakeWritten().empty());
}

TEST(Dimse, InitCSBuildsTheTemplate) {
  VDicomDS cs;
  ASSERT_EQ(cs.InitCS(0x0001, 0), 0);
  V_UINT16 n = 0;
  // Starts at a value that is neither answer, so the checks below prove that GetInfoCS wrote it.
  int bRequest = 5;
  cs.GetInfoCS(&n, &bRequest);
  EXPECT_EQ(n, 0x0001);
  EXPECT_EQ(bRequest, 0);
  std::vector<uint32_t> tags;
  for (pDICOMELEMENT p = cs.GetFirstElement(nullptr, TRUE, TRUE); p; p = cs.GetNextElement(p, TRUE, TRUE))
    tags.push_back(p->nTag);
  // The second argument 0 asks for the response form: it has Message ID Being Responded To
  // (0x0120) and Status (0x0900). The template holds no group length.
  EXPECT_EQ(tags, (std::vector<uint32_t>{0x0002, 0x0100, 0x0120, 0x0800, 0x0900, 0x1000}));
  ASSERT_EQ(cs.InitCS(0x0030, 1), 0);
  cs.GetInfoCS(&n, &bRequest);
  EXPECT_EQ(n, 0x0030);
  EXPECT_EQ(bRequest, 1);
  ASSERT_EQ(cs.InitCS(0x1234, 1), 0);
  // An unknown command is no error; it leaves a set without elements, and those of the C-ECHO
  // before it are gone as well.
  EXPECT_EQ(cs.GetFirstElement(nullptr, TRUE, TRUE), nullptr);
}

// ---------------------------------------------------------------- round trips

// Our requester's written stream fed into our acceptor, and back.
struct Pair {
  // Each half negotiates with a peer built by hand, using the same context list, so the two agree
  // without ever exchanging association PDUs. Only messages pass between them.
  Acceptor scp{kStoreContexts, 16384, 16384};
  std::unique_ptr<Requester> scu;
  Pair() {
    scu = std::make_unique<Requester>(kStoreContexts, 16384, 16384);
    scp.net.log.clear();
  }
  // Drops the lines for PDUs that arrived without error, whose number follows from the size and
  // fragmentation, not from the message.
  static std::vector<std::string> Events(const Peer& n) {
    std::vector<std::string> out;
    for (const std::string& e : n.log)
      if (e != "receive 0 4") out.push_back(e);
    return out;
  }
  void Flow() {
    // Each round carries bytes one way and then back, so four rounds allow for several exchanges.
    // The Drain after the loop dispatches what the last round fed to the requester.
    for (int i = 0; i < 4; ++i) {
      Drain();
      Bytes b = scu->ch->TakeWritten();
      if (!b.empty()) scp.ch->Feed(b);
      Drain();
      b = scp.ch->TakeWritten();
      if (!b.empty()) scu->ch->Feed(b);
    }
    Drain();
  }
};

TEST(Dimse, StoreRoundTripInEveryEncoding) {
  for (V_UINT8 id : {1, 3, 5, 7}) {
    SCOPED_TRACE(int(id));
    Pair p;
    VDicomDS ds;
    FillDataSet(ds, 50000);
    // A sequence with an item, so that nesting crosses the wire too.
    pDICOMELEMENT sq = ds.InsertElement(nullptr, FALSE, 0x00081110, V_UINT16(('S' << 8) | 'Q'), TRUE, 0xFFFFFFFF);
    ASSERT_NE(sq, nullptr);
    pDICOMELEMENT item = ds.InsertElement(sq, TRUE, 0xFFFEE000, 0, TRUE, 0xFFFFFFFF);
    ASSERT_NE(item, nullptr);
    pDICOMELEMENT uid = ds.InsertElement(item, TRUE, 0x00081155, V_UINT16(('U' << 8) | 'I'), FALSE, 0xFFFFFFFF);
    ASSERT_NE(uid, nullptr);
    // Seven characters and the literal's own NUL make 8 bytes, so the value is even without extra
    // padding.
    ASSERT_TRUE(ds.SetBinaryValue(uid, "1.2.3.4", 8));
    // Uses the flags of Peer::OnReceiveData, which encodes the received set in the same way. The
    // comparison therefore holds for the implicit, big endian and deflated contexts as well.
    const Bytes sent = Save(ds, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_EXCLUDE_METAHEADER_GROUP);
    ASSERT_EQ(p.scu->net.SendCStoreRequest(id, 3, u"1.2.840.10008.5.1.4.1.1.2", u"1.2.3.4.5", 0, u"MOVER", 9, &ds), 0);
    p.Flow();
    const std::vector<std::string> log = Pair::Events(p.scp.net);
    ASSERT_EQ(log.size(), 2u) << (log.empty() ? "" : log[0]);
    EXPECT_EQ(log[0], "data " + std::to_string(id) + " ds");
    EXPECT_EQ(log[1], "cstore rq " + std::to_string(id) + " 3 1.2.840.10008.5.1.4.1.1.2 1.2.3.4.5 0 MOVER 9 ds");
    ASSERT_EQ(p.scp.net.dataSets.size(), 1u);
    EXPECT_EQ(p.scp.net.dataSets[0], sent);
    const std::string expectedTS = id == 1 ? vknet::kImplicitLE : id == 3 ? vknet::kExplicitLE : id == 5 ? vknet::kExplicitBE : kDeflated;
    ASSERT_EQ(p.scp.net.transferSyntaxes.size(), 1u);
    EXPECT_EQ(p.scp.net.transferSyntaxes[0].c_str(), expectedTS);
  }
}

TEST(Dimse, MessagesWithoutDataSetDispatchAtOnce) {
  Pair p;
  const V_UINT32 tags[3] = {0x00100010, 0x00100020, 0x7FE00010};
  ASSERT_EQ(p.scu->net.SendCEchoRequest(9, 7, u"1.2.840.10008.1.1"), 0);
  ASSERT_EQ(p.scu->net.SendCCancelRequest(1, 42), 0);
  ASSERT_EQ(p.scu->net.SendNGetRequest(1, 5, u"1.2", u"3.4", tags, 3), 0);
  ASSERT_EQ(p.scu->net.SendNGetRequest(1, 6, u"1.2", u"3.4", nullptr, 0), 0);
  p.Flow();
  // Without a data set a message is complete with its last command fragment. Each gives a "data
  // ... null" line and then its own event, in the order of sending even when the contexts
  // alternate.
  EXPECT_EQ(Pair::Events(p.scp.net), (std::vector<std::string>{"data 9 null", "cecho rq 9 7 1.2.840.10008.1.1", "data 1 null",
                                                     "ccancel 1 42", "data 1 null", "nget rq 1 5 1.2 3.4 list 3",
                                                     "data 1 null", "nget rq 1 6 1.2 3.4 null 0"}));
  ASSERT_EQ(p.scp.net.SendCEchoResponse(9, 7, u"1.2.840.10008.1.1", 0), 0);
  p.Flow();
  EXPECT_EQ(Pair::Events(p.scu->net), (std::vector<std::string>{"data 9 null", "cecho rsp 9 7 1.2.840.10008.1.1 0"}));
}

TEST(Dimse, NGetAttributeListArrivesAsTags) {
  Pair p;
  const V_UINT32 tags[3] = {0x00100010, 0x00100020, 0x7FE00010};
  ASSERT_EQ(p.scu->net.SendNGetRequest(1, 5, u"1.2", u"3.4", tags, 3), 0);
  p.Flow();
  EXPECT_EQ(p.scp.net.attributes, (std::vector<uint32_t>{0x00100010, 0x00100020, 0x7FE00010}));
}

// ---------------------------------------------------------------- reassembly and hostile input

Bytes ImplicitElement(uint32_t tag, const Bytes& v) {
  // Group first, then element, each low byte first: 0x00100010 becomes 10 00 10 00 and 0x7FE00010
  // becomes E0 7F 10 00. The value is taken as given, without padding, so that odd lengths can be
  // produced on purpose.
  Bytes b{uint8_t(tag >> 16), uint8_t(tag >> 24), uint8_t(tag), uint8_t(tag >> 8)};
  vknet::Put32(b, 0);  // replaced below: little endian length
  const uint32_t n = uint32_t(v.size());
  b[4] = uint8_t(n), b[5] = uint8_t(n >> 8), b[6] = uint8_t(n >> 16), b[7] = uint8_t(n >> 24);
  vknet::Append(b, v);
  return b;
}

// Holds neither a group length nor a class UID, so the log line of such a command ends in a space,
// as in "cecho rq 9 7 ".
Bytes EchoCommand(uint16_t nMessageID) {
  Bytes b;
  vknet::Append(b, ImplicitElement(0x00000100, Us(0x0030)));
  vknet::Append(b, ImplicitElement(0x00000110, Us(nMessageID)));
  vknet::Append(b, ImplicitElement(0x00000800, Us(0x0101)));
  return b;
}

TEST(Reassembly, HostileAndSplitInput) {
  const Bytes echo = EchoCommand(7);
  Bytes store;
  // The type 0x0000 promises a data set, so this command must wait until the last data fragment
  // has come.
  vknet::Append(store, ImplicitElement(0x00000100, Us(0x0001)));
  vknet::Append(store, ImplicitElement(0x00000800, Us(0x0000)));
  Bytes data = ImplicitElement(0x00100010, Bytes{'D', 'o', 'e', ' '});
  Bytes longUid(1000, '1');
  struct Row {
    std::string name;
    std::vector<Bytes> pdus;
    std::vector<std::string> events;
  };
  // Claims L for a PDV on context 1 whose real size is nBody, while the PDU length around it stays
  // right. Only the inner length is wrong, so the next PDU can still be found.
  auto badLength = [](uint32_t L, size_t nBody) {
    Bytes body;
    vknet::Put32(body, L);
    body.push_back(1);
    body.push_back(3);
    body.resize(4 + nBody, 0);
    return vknet::Pdu(0x04, body);
  };
  // The echo command is 30 bytes long, three elements of 10, so the first row cuts it into 5, 22
  // and 3 bytes, the first cut inside an element header. Bad PDV lengths give code 18 and a
  // context without transfer syntax 19. A data set that fails to load is reported, and its command
  // is then delivered with a null set, so the request can still be answered.
  const std::vector<Row> rows = {
      {"command split over three PDUs",
       {PData({{9, 1, Bytes(echo.begin(), echo.begin() + 5)}}), PData({{9, 1, Bytes(echo.begin() + 5, echo.end() - 3)}}),
        PData({{9, 3, Bytes(echo.end() - 3, echo.end())}})},
       {"receive 0 4", "receive 0 4", "receive 0 4", "data 9 null", "cecho rq 9 7 "}},
      {"command and data in one PDU", {PData({{1, 3, store}, {1, 2, data}})}, {"receive 0 4", "data 1 ds", "cstore rq 1 0   0  0 ds"}},
      {"command waiting for its data set", {PData({{1, 3, store}})}, {"receive 0 4"}},
      {"data before any command", {PData({{1, 2, data}})}, {"receive 0 4", "data 1 ds", "unknown 1 ds"}},
      {"data on a context without transfer syntax", {PData({{11, 2, data}})}, {"receive 0 4", "receive 19 4"}},
      {"PDV length 0", {badLength(0, 2)}, {"receive 0 4", "receive 18 4"}},
      {"PDV length 1", {badLength(1, 2)}, {"receive 0 4", "receive 18 4"}},
      {"PDV past the PDU", {badLength(100, 10)}, {"receive 0 4", "receive 18 4"}},
      {"PDV length 0xFFFFFFFF", {badLength(0xFFFFFFFF, 10)}, {"receive 0 4", "receive 18 4"}},
      {"trailing bytes", {vknet::Pdu(0x04, [&] { Bytes b = PData({{9, 3, echo}}); b.erase(b.begin(), b.begin() + 6); b.push_back(0); b.push_back(0); return b; }())},
       {"receive 0 4", "data 9 null", "cecho rq 9 7 ", "receive 18 4"}},
      {"failed command, then a good one",
       {PData({{9, 3, Bytes{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 1}}}), PData({{9, 3, echo}})},
       {"receive 0 4", "receive 8 4", "receive 0 4", "data 9 null", "cecho rq 9 7 "}},
      {"truncated data value", {PData({{1, 3, store}, {1, 2, Bytes(data.begin(), data.end() - 2)}})},
       {"receive 0 4", "receive 4 4", "data 1 null", "cstore rq 1 0   0  0 null"}},
      {"corrupt deflate stream", {PData({{1, 3, store}, {7, 2, Bytes{0xFF, 0xFF, 0xFF, 0xFF}}})},
       {"receive 0 4", "receive 8 4", "data 7 null", "cstore rq 7 0   0  0 null"}},
      {"a 1,000-character UID is cut at 64",
       {PData({{9, 3, [&] { Bytes b = EchoCommand(3); vknet::Append(b, ImplicitElement(0x00000002, Bytes(longUid.begin(), longUid.end()))); return b; }()}})},
       {"receive 0 4", "data 9 null", "cecho rq 9 3 " + std::string(64, '1')}},
      {"US of length 1 fails to load cleanly",
       {PData({{9, 3, [&] { Bytes b; vknet::Append(b, ImplicitElement(0x00000100, Us(0x0030))); vknet::Append(b, ImplicitElement(0x00000110, Bytes{7})); return b; }()}})},
       {"receive 0 4", "receive 8 4"}},
      {"US of length 0 reads 0",
       {PData({{9, 3, [&] { Bytes b; vknet::Append(b, ImplicitElement(0x00000100, Us(0x0030))); vknet::Append(b, ImplicitElement(0x00000110, Bytes{})); return b; }()}})},
       {"receive 0 4", "data 9 null", "cecho rq 9 0 "}},
      {"missing command field", {PData({{9, 3, ImplicitElement(0x00000110, Us(3))}})}, {"receive 0 4", "data 9 null", "unknown 9 null"}},
      {"AT list of 6 bytes gives one tag",
       {PData({{9, 3, [&] { Bytes b; vknet::Append(b, ImplicitElement(0x00000100, Us(0x0110))); vknet::Append(b, ImplicitElement(0x00000110, Us(4))); vknet::Append(b, ImplicitElement(0x00001005, Bytes{0x10, 0, 0x10, 0, 0x20, 0})); return b; }()}})},
       {"receive 0 4", "data 9 null", "nget rq 9 4   list 1"}},
      {"a sequence inside a command",
       {PData({{9, 3, [&] {
          Bytes b;
          vknet::Append(b, ImplicitElement(0x00000100, Us(0x0030)));
          vknet::Append(b, ImplicitElement(0x00000110, Us(7)));
          // A sequence of undefined length in the command group, tag 0x00001234, with one empty
          // item, an item delimiter and a sequence delimiter. The reader has to get past this
          // nesting to find the data set type behind it.
          Bytes sq{0x00, 0x00, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFE, 0xFF, 0x0D, 0xE0, 0, 0, 0, 0, 0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0};
          vknet::Append(b, sq);
          vknet::Append(b, ImplicitElement(0x00000800, Us(0x0101)));
          return b; }()}})},
       {"receive 0 4", "data 9 null", "cecho rq 9 7 "}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh association per row, so leftovers of one malformed stream cannot affect the next.
    Acceptor a(kStoreContexts, 16384, 16384);
    for (const Bytes& pdu : r.pdus) {
      a.ch->Feed(pdu);
      Drain();
    }
    EXPECT_EQ(a.net.log, r.events);
    // The connection is still usable afterwards.
    a.net.log.clear();
    a.ch->Feed(PData({{9, 3, EchoCommand(11)}}));
    Drain();
    // The follow-up echo is fed for all rows but not checked for these: one still has a command
    // waiting for its data set, and the others had a malformed PDV. The choice goes by name, so a
    // row renamed to or from "PDV..." changes what is checked.
    if (r.name != "command waiting for its data set" && r.name.rfind("PDV", 0) != 0) {
      EXPECT_EQ(a.net.log, (std::vector<std::string>{"receive 0 4", "data 9 null", "cecho rq 9 11 "}));
    }
  }
}

TEST(Reassembly, CommandOverTheCapIsDropped) {
  // Both sides announce 0, which sets no limit, so half-megabyte fragments are within the terms of
  // the association.
  Acceptor a(kStoreContexts, 0, 0);
  const Bytes chunk(512 * 1024, 0);
  a.ch->Feed(PData({{9, 1, chunk}}));
  a.ch->Feed(PData({{9, 1, chunk}}));
  a.ch->Feed(PData({{9, 1, chunk}}));
  // The chunks add up to 1.5 MiB, and the error comes with the third. This closing fragment ends
  // the dropped command and is itself only logged as received, with neither a message nor a second
  // error. The echo after it then starts clean.
  a.ch->Feed(PData({{9, 3, Bytes(4, 0)}}));
  Drain();
  a.ch->Feed(PData({{9, 3, EchoCommand(5)}}));
  Drain();
  EXPECT_EQ(a.net.log, (std::vector<std::string>{"receive 0 4", "receive 0 4", "receive 0 4", "receive 18 4",
                                                 "receive 0 4", "receive 0 4", "data 9 null", "cecho rq 9 5 "}));
}

// ---------------------------------------------------------------- the 23 messages through the callback table

std::vector<std::string>* Sink(void* p) { return static_cast<std::vector<std::string>*>(p); }
std::string N(unsigned v) { return std::to_string(v); }
std::string Ds(VDicomDS* p) { return p ? "ds" : "null"; }

// Every DIMSE field of the table, each recording its arguments; the object must be the
// connection and the user data last.
DICOMNETCALLBACK CallbackTable(std::vector<std::string>* pLog, VDicomNet** ppSelf) {
  // Lambdas without captures are the only ones that convert to function pointers, and the user
  // data already carries the log, so the expected object travels in this static. All tables share
  // it: the latest call decides what every table checks against.
  static VDicomNet** s_ppSelf;
  s_ppSelf = ppSelf;
  // Fields that are not set below stay null, the association events among them, so a handshake
  // adds nothing to the log.
  DICOMNETCALLBACK t{};
  t.pUserData = pLog;
// Expects the user data parameter of each lambda to be called u. A wrong object adds a line to the
// log, which breaks the test's count of two lines.
#define VK_CHECK_SELF(n) \
  if ((n) != *s_ppSelf) Sink(u)->push_back("wrong object")
  t.pfnReceiveData = [](VDicomNet* n, V_UINT8 id, VDicomDS* cs, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("data " + N(id) + (cs ? " cs " : " nocs ") + Ds(ds));
  };
  t.pfnReceiveCStoreRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 p,
                                 const V_WCHAR* ae, V_UINT16 mm, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CStoreRq " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(p) + " " + A(ae) + " " + N(mm) + " " + Ds(ds));
  };
  t.pfnReceiveCStoreResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 s, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CStoreRsp " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(s));
  };
  t.pfnReceiveCFindRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 p, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CFindRq " + N(id) + " " + N(m) + " " + A(c) + " " + N(p) + " " + Ds(ds));
  };
  t.pfnReceiveCFindResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 s, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CFindRsp " + N(id) + " " + N(m) + " " + A(c) + " " + N(s) + " " + Ds(ds));
  };
  t.pfnReceiveCGetRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 p, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CGetRq " + N(id) + " " + N(m) + " " + A(c) + " " + N(p) + " " + Ds(ds));
  };
  // After the status come four counters in a fixed order: remaining, completed, failed and
  // warning. C-MOVE responses below use the same order.
  t.pfnReceiveCGetResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 s, V_UINT16 r,
                                V_UINT16 co, V_UINT16 f, V_UINT16 w, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CGetRsp " + N(id) + " " + N(m) + " " + A(c) + " " + N(s) + " " + N(r) + " " + N(co) + " " + N(f) + " " + N(w) + " " + Ds(ds));
  };
  t.pfnReceiveCMoveRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 p, const V_WCHAR* d,
                                VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CMoveRq " + N(id) + " " + N(m) + " " + A(c) + " " + N(p) + " " + A(d) + " " + Ds(ds));
  };
  t.pfnReceiveCMoveResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 s, V_UINT16 r,
                                 V_UINT16 co, V_UINT16 f, V_UINT16 w, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CMoveRsp " + N(id) + " " + N(m) + " " + A(c) + " " + N(s) + " " + N(r) + " " + N(co) + " " + N(f) + " " + N(w) + " " + Ds(ds));
  };
  t.pfnReceiveCCancelRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CCancelRq " + N(id) + " " + N(m));
  };
  t.pfnReceiveCEchoRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CEchoRq " + N(id) + " " + N(m) + " " + A(c));
  };
  t.pfnReceiveCEchoResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, V_UINT16 s, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("CEchoRsp " + N(id) + " " + N(m) + " " + A(c) + " " + N(s));
  };
  t.pfnReceiveNReportRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 e,
                                  VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NReportRq " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(e) + " " + Ds(ds));
  };
  t.pfnReceiveNReportResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 s,
                                   V_UINT16 e, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NReportRsp " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(s) + " " + N(e) + " " + Ds(ds));
  };
  t.pfnReceiveNGetRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT32* a,
                               V_UINT32 k, void* u) {
    VK_CHECK_SELF(n);
    std::string tags;
    // The list may be null with a count of 0, as in a request for all attributes, so the pointer
    // is tested before each read.
    for (V_UINT32 j = 0; a && j < k; ++j) tags += " " + N(a[j]);
    Sink(u)->push_back("NGetRq " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(k) + tags);
  };
  t.pfnReceiveNGetResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 s,
                                VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NGetRsp " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(s) + " " + Ds(ds));
  };
  t.pfnReceiveNSetRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NSetRq " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + Ds(ds));
  };
  t.pfnReceiveNSetResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 s,
                                VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NSetRsp " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(s) + " " + Ds(ds));
  };
  t.pfnReceiveNActionRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 a,
                                  VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NActionRq " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(a) + " " + Ds(ds));
  };
  t.pfnReceiveNActionResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 s,
                                   V_UINT16 a, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NActionRsp " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(s) + " " + N(a) + " " + Ds(ds));
  };
  t.pfnReceiveNCreateRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, VDicomDS* ds,
                                  void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NCreateRq " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + Ds(ds));
  };
  t.pfnReceiveNCreateResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 s,
                                   VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NCreateRsp " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(s) + " " + Ds(ds));
  };
  t.pfnReceiveNDeleteRequest = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NDeleteRq " + N(id) + " " + N(m) + " " + A(c) + " " + A(i));
  };
  t.pfnReceiveNDeleteResponse = [](VDicomNet* n, V_UINT8 id, V_UINT16 m, const V_WCHAR* c, const V_WCHAR* i, V_UINT16 s,
                                   void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("NDeleteRsp " + N(id) + " " + N(m) + " " + A(c) + " " + A(i) + " " + N(s));
  };
  t.pfnReceiveUnknown = [](VDicomNet* n, V_UINT8 id, VDicomDS* cs, VDicomDS* ds, void* u) {
    VK_CHECK_SELF(n);
    Sink(u)->push_back("Unknown " + N(id) + (cs ? " cs " : " nocs ") + Ds(ds));
  };
#undef VK_CHECK_SELF
  return t;
}

TEST(Dimse, EveryMessageReachesItsCallbackAndOnlyTemplateElements) {
  using Send = std::function<int(VDicomNet&, VDicomDS*)>;
  // nField is the command field whose template the written elements are checked against; expected
  // is the line the matching callback must log.
  struct Row {
    uint16_t nField;
    Send send;
    std::string expected;
  };
  const V_UINT32 tags[2] = {0x00100010, 0x00280010};
  // Message IDs and other numbers differ from row to row and within a row, so swapped or stale
  // arguments show up. Statuses and tags are logged in decimal: 0xA700 is 42752 and tag 0x00280010
  // is 2621456.
  const std::vector<Row> rows = {
      {0x0001, [](VDicomNet& n, VDicomDS* d) { return n.SendCStoreRequest(3, 11, u"1.2", u"3.4", 2, u"MOVEAE", 12, d); },
       "CStoreRq 3 11 1.2 3.4 2 MOVEAE 12 ds"},
      {0x8001, [](VDicomNet& n, VDicomDS*) { return n.SendCStoreResponse(3, 13, u"1.2", u"3.4", 0xA700); },
       "CStoreRsp 3 13 1.2 3.4 42752"},
      {0x0020, [](VDicomNet& n, VDicomDS* d) { return n.SendCFindRequest(3, 14, u"1.2", 1, d); }, "CFindRq 3 14 1.2 1 ds"},
      {0x8020, [](VDicomNet& n, VDicomDS* d) { return n.SendCFindResponse(3, 15, u"1.2", 0xFF00, d); },
       "CFindRsp 3 15 1.2 65280 ds"},
      {0x0010, [](VDicomNet& n, VDicomDS* d) { return n.SendCGetRequest(3, 16, u"1.2", 2, d); }, "CGetRq 3 16 1.2 2 ds"},
      {0x8010, [](VDicomNet& n, VDicomDS*) { return n.SendCGetResponse(3, 17, u"1.2", 0xB000, 1, 2, 3, 4, nullptr); },
       "CGetRsp 3 17 1.2 45056 1 2 3 4 null"},
      {0x0021, [](VDicomNet& n, VDicomDS* d) { return n.SendCMoveRequest(3, 18, u"1.2", 0, u"DEST", d); },
       "CMoveRq 3 18 1.2 0 DEST ds"},
      {0x8021, [](VDicomNet& n, VDicomDS* d) { return n.SendCMoveResponse(3, 19, u"1.2", 0xFF00, 5, 6, 7, 8, d); },
       "CMoveRsp 3 19 1.2 65280 5 6 7 8 ds"},
      {0x0FFF, [](VDicomNet& n, VDicomDS*) { return n.SendCCancelRequest(3, 20); }, "CCancelRq 3 20"},
      {0x0030, [](VDicomNet& n, VDicomDS*) { return n.SendCEchoRequest(3, 21, u"1.2.840.10008.1.1"); },
       "CEchoRq 3 21 1.2.840.10008.1.1"},
      {0x8030, [](VDicomNet& n, VDicomDS*) { return n.SendCEchoResponse(3, 22, u"1.2.840.10008.1.1", 0x0110); },
       "CEchoRsp 3 22 1.2.840.10008.1.1 272"},
      {0x0100, [](VDicomNet& n, VDicomDS* d) { return n.SendNReportRequest(3, 23, u"1.2", u"3.4", 9, d); },
       "NReportRq 3 23 1.2 3.4 9 ds"},
      {0x8100, [](VDicomNet& n, VDicomDS*) { return n.SendNReportResponse(3, 24, u"1.2", u"3.4", 0x0107, 10, nullptr); },
       "NReportRsp 3 24 1.2 3.4 263 10 null"},
      {0x0110, [&](VDicomNet& n, VDicomDS*) { return n.SendNGetRequest(3, 25, u"1.2", u"3.4", tags, 2); },
       "NGetRq 3 25 1.2 3.4 2 1048592 2621456"},
      {0x8110, [](VDicomNet& n, VDicomDS* d) { return n.SendNGetResponse(3, 26, u"1.2", u"3.4", 0, d); },
       "NGetRsp 3 26 1.2 3.4 0 ds"},
      {0x0120, [](VDicomNet& n, VDicomDS* d) { return n.SendNSetRequest(3, 27, u"1.2", u"3.4", d); }, "NSetRq 3 27 1.2 3.4 ds"},
      {0x8120, [](VDicomNet& n, VDicomDS*) { return n.SendNSetResponse(3, 28, u"1.2", u"3.4", 0x0106, nullptr); },
       "NSetRsp 3 28 1.2 3.4 262 null"},
      {0x0130, [](VDicomNet& n, VDicomDS* d) { return n.SendNActionRequest(3, 29, u"1.2", u"3.4", 31, d); },
       "NActionRq 3 29 1.2 3.4 31 ds"},
      {0x8130, [](VDicomNet& n, VDicomDS* d) { return n.SendNActionResponse(3, 30, u"1.2", u"3.4", 0x0123, 32, d); },
       "NActionRsp 3 30 1.2 3.4 291 32 ds"},
      {0x0140, [](VDicomNet& n, VDicomDS* d) { return n.SendNCreateRequest(3, 33, u"1.2", u"3.4", d); },
       "NCreateRq 3 33 1.2 3.4 ds"},
      {0x8140, [](VDicomNet& n, VDicomDS* d) { return n.SendNCreateResponse(3, 34, u"1.2", u"3.4", 0x0105, d); },
       "NCreateRsp 3 34 1.2 3.4 261 ds"},
      {0x0150, [](VDicomNet& n, VDicomDS*) { return n.SendNDeleteRequest(3, 35, u"1.2", u"3.4"); }, "NDeleteRq 3 35 1.2 3.4"},
      {0x8150, [](VDicomNet& n, VDicomDS*) { return n.SendNDeleteResponse(3, 36, u"1.2", u"3.4", 0x0112); },
       "NDeleteRsp 3 36 1.2 3.4 274"},
      {0x4444, [](VDicomNet& n, VDicomDS* d) {
         // No send function exists for an unknown command, so a C-STORE command set is built and
         // its command field overwritten with 0x4444; both bytes are equal, so the byte order does
         // not matter. SendData then sends the set as it stands.
         VDicomDS cs;
         cs.InitCS(0x0001, 1);
         pDICOMELEMENT p = cs.FindFirstElement(nullptr, 0x00000100, TRUE);
         const V_UINT8 v[2] = {0x44, 0x44};
         if (!p || !cs.SetBinaryValue(p, v, 2)) return -1;
         return n.SendData(3, &cs, d);
       }, "Unknown 3 cs ds"},
  };
  VDicomDS ds;
  FillDataSet(ds, 100);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.expected);
    Requester q(kStoreContexts, 16384, 16384);
    VDicomNet::StartUp();
    // A plain VDicomNet instead of a Peer: what is logged here can only have come through the
    // callback table.
    VDicomNet scp(nullptr, DICOM_SECURE_NONE);
    auto ch = TestChannel::Attach(&scp);
    ASSERT_TRUE(ch);
    std::vector<std::string> log;
    // The table keeps the address of this variable, so it has to outlive all events of the round.
    VDicomNet* pSelf = &scp;
    const DICOMNETCALLBACK table = CallbackTable(&log, &pSelf);
    scp.SetCallback(&table);
    VDicomAssociate rq = Request(kStoreContexts, 16384);
    ch->Feed(Encode(rq));
    Drain();
    VDicomAssociate ac = Accept(kStoreContexts, 16384);
    ASSERT_EQ(scp.SendAssociateAccept(&ac), 0);
    Drain();
    ch->TakeWritten();

    ASSERT_EQ(r.send(q.net, &ds), 0);
    Drain();
    const Bytes written = q.ch->TakeWritten();
    // Every element the sender wrote is in the message's template.
    if (const vkd::net::CommandTemplate* t = vkd::net::FindCommandTemplate(r.nField)) {
      // Works on the bytes that really left, so an optional element written for a message that
      // does not define it is caught. The unknown command has no template and skips this.
      for (const auto& [tag, value] : Elements(Payload(SplitPdus(written), true))) {
        bool bFound = false;
        for (size_t i = 0; i < t->nElements; ++i) bFound = bFound || t->pElements[i].nTag == tag;
        EXPECT_TRUE(bFound) << std::hex << tag << " not in " << t->pszName;
      }
    }
    ch->Feed(written);
    Drain();
    // The end of the expected line tells whether the message carries a data set; the size test
    // keeps the subtraction from going below zero.
    const bool bDataSet = r.expected.size() > 3 && r.expected.compare(r.expected.size() - 3, 3, " ds") == 0;
    // The general data event, then the one of the message, and nothing else: "wrong object" lines
    // and stray callbacks fail here.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], std::string("data 3 cs ") + (bDataSet ? "ds" : "null"));
    EXPECT_EQ(log[1], r.expected);
  }
}

TEST(Dimse, TemplatesFollowTheTableOrder) {
  size_t n = 0;
  const vkd::net::CommandTemplate* t = vkd::net::CommandTemplates(&n);
  ASSERT_EQ(n, 23u);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(t[i].pszName);
    // Compares addresses, so the lookup must return the entry of the table itself, and no two
    // entries may share a command.
    EXPECT_EQ(vkd::net::FindCommandTemplate(t[i].nCommand), &t[i]);
    bool bField = false, bType = false;
    for (size_t k = 0; k < t[i].nElements; ++k) {
      if (k) {
        // Strictly ascending tags: DICOM wants elements in this order, and a duplicate would fail
        // too.
        EXPECT_LT(t[i].pElements[k - 1].nTag, t[i].pElements[k].nTag);
      }
      bField = bField || t[i].pElements[k].nTag == 0x0100;
      bType = bType || t[i].pElements[k].nTag == 0x0800;
    }
    EXPECT_TRUE(bField && bType);
  }
}

// The stream of one C-STORE of a 300,000-byte set on context 3.
Bytes StoreStream() {
  // The stream is plain bytes with 3 MiB of pixels on context 3, so it can be fed to any acceptor
  // that negotiated the same contexts, long after this requester is gone.
  Requester q(kStoreContexts, 16384, 16384);
  VDicomDS ds;
  // Larger than what a receiver keeps in memory: the set must reach the receive file.
  FillDataSet(ds, 3u << 20);
  EXPECT_EQ(q.net.SendCStoreRequest(3, 5, u"1.2.840.10008.5.1.4.1.1.2", u"1.2.3.4.5", 0, nullptr, 0, &ds), 0);
  Drain();
  return q.ch->TakeWritten();
}

// A C-STORE whose data set cannot be kept: the SCP still gets its command, with a null
// data set after an error report.
std::vector<std::string> StoreInto(Peer& scp, const Bytes& stream) {
  // Does the handshake by hand because the caller supplies the connection, built with the folder
  // or under the limits of its test. Returns the events of the stream alone, without the lines of
  // PDUs received without error.
  auto ch = TestChannel::Attach(&scp);
  EXPECT_TRUE(ch);
  VDicomAssociate rq = Request(kStoreContexts, 16384);
  ch->Feed(Encode(rq));
  Drain();
  VDicomAssociate ac = Accept(kStoreContexts, 16384);
  EXPECT_EQ(scp.SendAssociateAccept(&ac), 0);
  Drain();
  scp.log.clear();
  ch->Feed(stream);
  Drain();
  std::vector<std::string> out;
  for (const std::string& e : scp.log)
    if (e != "receive 0 4") out.push_back(e);
  return out;
}

TEST(Reassembly, UnopenableTemporaryFolderFailsTheSet) {
  VDicomNet::StartUp();
  const Bytes stream = StoreStream();
  // The folder does not exist, so the file for the part of the set that exceeds memory cannot be
  // created.
  Peer scp(u"/nonexistent/vk-dimse-folder");
  const std::vector<std::string> log = StoreInto(scp, stream);
  ASSERT_EQ(log.size(), 3u);
  // Some error must be reported for the data, but which code is left open; the file size test
  // below does fix its code.
  EXPECT_EQ(log[0].rfind("receive ", 0), 0u);
  EXPECT_NE(log[0], "receive 0 4");
  EXPECT_EQ(log[1], "data 3 null");
  EXPECT_EQ(log[2], "cstore rq 3 5 1.2.840.10008.5.1.4.1.1.2 1.2.3.4.5 0  0 null");
}

TEST(Reassembly, DiskWriteFailureFailsTheSet) {
  VDicomNet::StartUp();
  const Bytes stream = StoreStream();
  // In a child: the file size limit makes every write past 64 KiB fail with EFBIG.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default the signal sent on passing the limit ends the process. Ignored, it lets write
    // return EFBIG, which is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    // The hard limit is lowered too, and an ordinary process cannot raise it again. That is why
    // this runs in a child and the stream was made before the fork.
    r.rlim_cur = r.rlim_max = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &r);
    VDicomNet::StartUp();
    Peer scp;
    const std::vector<std::string> log = StoreInto(scp, stream);
    const bool ok = log.size() == 3 && log[0] == "receive 5 4" && log[1] == "data 3 null" &&
                    log[2] == "cstore rq 3 5 1.2.840.10008.5.1.4.1.1.2 1.2.3.4.5 0  0 null";
    if (!ok)
      for (const std::string& e : log) std::fprintf(stderr, "%s\n", e.c_str());
    // Assertions in the child would not count in the parent's result, so the outcome travels as
    // the exit status. _exit keeps the copied test runner from finishing a second time.
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // A child killed by a signal, such as an SIGXFSZ that was not ignored, fails here rather than
  // giving a meaningless status.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// One association, sets of every size in turn: below, at and above the part a receiver
// keeps in memory, large after small and small after large, in each encoding, cut into
// small fragments or sent as large ones. Each arrives equal to what was sent; a set cut
// short after a larger one fails, although the receive file still holds bytes of the
// earlier set behind its end.
TEST(Reassembly, SetsOfEverySizeArriveWholeOnOneConnection) {
  constexpr V_UINT16 kCompare = DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_EXCLUDE_METAHEADER_GROUP;
  const size_t kMemory = vkd::net::kReceiveMemory;
  VDicomDS probe;
  FillDataSet(probe, 1000);
  // What the headers and other elements take in this encoding. It is the same for any pixel
  // length, so a set of r.nEncoded bytes needs r.nEncoded - nOverhead bytes of pixels.
  const size_t nOverhead = Save(probe, kCompare).size() - 1000;
  struct Row {
    const char* name;
    V_UINT8 id;
    size_t nEncoded;  // bytes of the set on the wire (before deflate)
    uint32_t nFragment;
  };
  // The order of the rows is part of the test: small sets after large ones find the receive file
  // still filled from before, and the sizes around the memory part come with that history too.
  const std::vector<Row> rows = {
      {"3 MiB", 3, 3 * kMemory, 16378},
      {"small after large", 3, 40000, 16378},
      {"2 bytes under the memory part", 3, kMemory - 2, 16378},
      {"exactly the memory part", 3, kMemory, 16378},
      {"2 bytes over the memory part", 3, kMemory + 2, 16378},
      {"large fragments", 3, 5 * kMemory / 2, 1000000},
      {"implicit, 2 MiB", 1, 2 * kMemory, 16378},
      {"big endian, 2 MiB", 5, 2 * kMemory, 16378},
      {"deflated, 3 MiB", 7, 3 * kMemory, 16378},
      {"deflated, small", 7, 30000, 16378},
      {"1 MiB after 3 MiB", 3, kMemory, 16378},
  };
  Acceptor scp(kStoreContexts, 16384, 16384);
  // Announces 1 MiB so the sets leave in few PDUs; how they reach the acceptor is decided below,
  // not by this limit.
  Requester scu(kStoreContexts, 1u << 20, 1u << 20);
  uint16_t nMessage = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    VDicomDS ds;
    FillDataSet(ds, r.nEncoded - nOverhead);
    const Bytes sent = Save(ds, kCompare);
    ASSERT_EQ(sent.size(), r.nEncoded);
    ASSERT_EQ(scu.net.SendCStoreRequest(r.id, nMessage++, u"1.2.840.10008.5.1.4.1.1.2", u"1.2.3.4.5", 0, nullptr, 0, &ds),
              0);
    Drain();
    // The requester announced 1 MiB: cut its PDUs into the row's fragments.
    const std::vector<Bytes> pdus = SplitPdus(scu.ch->TakeWritten());
    const Bytes command = Payload(pdus, true), data = Payload(pdus, false);
    scp.net.log.clear();
    scp.net.dataSets.clear();
    // The command goes in one piece with control 3. The data follows with control 0, and only the
    // piece that reaches data.size() gets control 2.
    scp.ch->Feed(PData({{r.id, 3, command}}));
    for (size_t at = 0; at < data.size(); at += r.nFragment) {
      const size_t n = std::min<size_t>(r.nFragment, data.size() - at);
      // With 16378 bytes per piece, 40000 bytes of data would go at offsets 0, 16378 and 32756,
      // the last piece having 7244 bytes and control 2.
      scp.ch->Feed(PData({{r.id, V_UINT8(at + n == data.size() ? 2 : 0), Bytes(data.begin() + long(at), data.begin() + long(at + n))}}));
      Drain();
    }
    Drain();
    std::vector<std::string> events;
    for (const std::string& e : scp.net.log)
      if (e != "receive 0 4") events.push_back(e);
    ASSERT_EQ(events.size(), 2u) << (events.empty() ? "" : events[0]);
    EXPECT_EQ(events[0], "data " + std::to_string(r.id) + " ds");
    ASSERT_EQ(scp.net.dataSets.size(), 1u);
    // sent is explicit little endian, and so is the re-encoded copy, so one comparison covers all
    // transfer syntaxes in the table.
    EXPECT_TRUE(scp.net.dataSets[0] == sent);
  }
  // A 2 MiB set whose pixel value runs 2 bytes past its end, after the 3 MiB ones.
  VDicomDS ds;
  FillDataSet(ds, 2 * kMemory);
  Bytes data = Save(ds, kCompare);
  // The pixel element still announces its full length, so the value now ends 2 bytes after the
  // data does. Older bytes in the receive file must not fill that gap.
  data.resize(data.size() - 2);
  Bytes store;
  vknet::Append(store, ImplicitElement(0x00000100, Us(0x0001)));
  vknet::Append(store, ImplicitElement(0x00000800, Us(0x0000)));
  scp.net.log.clear();
  scp.ch->Feed(PData({{3, 3, store}}));
  for (size_t at = 0; at < data.size(); at += 16378) {
    const size_t n = std::min<size_t>(16378, data.size() - at);
    scp.ch->Feed(PData({{3, V_UINT8(at + n == data.size() ? 2 : 0), Bytes(data.begin() + long(at), data.begin() + long(at + n))}}));
    Drain();
  }
  // The hand-made command has no message ID and no UIDs, hence the 0 and the blanks. The null
  // shows that the set was refused but its request still delivered.
  EXPECT_EQ(scp.net.log.back(), "cstore rq 3 0   0  0 null");
  EXPECT_NE(std::find(scp.net.log.begin(), scp.net.log.end(), "receive 4 4"), scp.net.log.end());
}

TEST(Dimse, MessageIsCapturedWhenTheCallReturns) {
  Requester q(kStoreContexts, 16384, 16384);
  auto ds = std::make_unique<VDicomDS>();
  FillDataSet(*ds, 40000);
  // The flags of context 3 on the wire: explicit little endian with group lengths.
  // Peer::OnReceiveData encodes without them, so the two forms cannot be mixed in one comparison.
  const V_UINT16 kFlags = DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_GROUP_LENGTHS |
                          DS_EXCLUDE_METAHEADER_GROUP;
  const Bytes before = Save(*ds, kFlags);
  ASSERT_EQ(q.net.SendCStoreRequest(3, 1, u"1.2", u"3.4", 0, nullptr, 0, ds.get()), 0);
  // Nothing has been pumped yet, so the queue must already account for the whole data set.
  EXPECT_GE(q.net.GetQueueSend(), before.size());
  // Changed in place, then deleted, before a byte has left.
  pDICOMELEMENT p = ds->FindFirstElement(nullptr, 0x00100010, TRUE);
  ASSERT_NE(p, nullptr);
  // The new name is as long as the old one, so only the content could give away a message that
  // still reads the live data set.
  ASSERT_TRUE(ds->SetBinaryValue(p, "Roe^John", 8));
  ds.reset();
  Drain();
  EXPECT_EQ(Payload(SplitPdus(q.ch->TakeWritten()), false), before);
  EXPECT_EQ(q.net.GetQueueSend(), 0u);
}

int64_t LiveBytes() {
  KRNACCOUNTSTATS st{};
  // Must be set before the call. Tests use differences of this sum, taken before and after, not
  // its absolute value.
  st.uStructSize = sizeof st;
  V_KrnAccountingLive(&st);
  return st.nLiveBytes[1] + st.nLiveBytes[2];
}

TEST(Streaming, LargeSetLeavesAsTheSocketDrainsAndKeepsItsOrder) {
  Requester q(kStoreContexts, 16384, 16384);
  VDicomDS ds;
  FillDataSet(ds, 64u << 20);
  const V_UINT16 kFlags = DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_GROUP_LENGTHS |
                          DS_EXCLUDE_METAHEADER_GROUP;
  q.ch->SetWriteLimit(0);  // the peer reads nothing
  // Taken after the set was built, so its own memory does not count and the difference shows only
  // what queueing costs.
  const int64_t nBefore = LiveBytes();
  ASSERT_EQ(q.net.SendCStoreRequest(3, 1, u"1.2", u"3.4", 0, nullptr, 0, &ds), 0);
  ASSERT_EQ(q.net.SendCEchoRequest(9, 2, u"1.2.840.10008.1.1"), 0);
  ASSERT_EQ(q.net.SendReleaseRequest(), 0);
  Drain();
  // The queue reports all bytes still to be sent, although less than 4 MiB of memory was added:
  // the 64 MiB are counted but not held in memory.
  EXPECT_GT(q.net.GetQueueSend(), 64u << 20);
  EXPECT_LT(LiveBytes() - nBefore, int64_t(4) << 20);
  q.ch->SetWriteLimit(SIZE_MAX);
  // The bound on the rounds turns a queue that stalls into a failure at the next line instead of a
  // test that never ends.
  for (int i = 0; i < 100000 && q.net.GetQueueSend(); ++i) Drain();
  EXPECT_EQ(q.net.GetQueueSend(), 0u);
  const std::vector<Bytes> pdus = SplitPdus(q.ch->TakeWritten());
  ASSERT_GE(pdus.size(), 4u);
  // The C-STORE command, its data set, then the C-ECHO, then the release request.
  EXPECT_EQ(pdus.back(), Bytes({5, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
  const Bytes& echo = pdus[pdus.size() - 2];
  // Byte 10 is the context ID and byte 11 the control byte of the first PDV, so this is the C-ECHO
  // on context 9, whole in one PDU.
  EXPECT_EQ(echo[10], 9);
  EXPECT_EQ(echo[11], 3);
  // Leaves out the C-STORE command in front and the echo and release at the end. All between must
  // be data of context 3, which proves that later messages did not overtake the set.
  for (size_t i = 1; i + 2 < pdus.size(); ++i) {
    EXPECT_EQ(pdus[i][10], 3);
    EXPECT_EQ(pdus[i][11] & 1, 0);
    EXPECT_LE(pdus[i].size(), 16384u + 6);
  }
  std::vector<Bytes> data(pdus.begin() + 1, pdus.end() - 2);
  EXPECT_EQ(Payload(data, false), Save(ds, kFlags));
}

}  // namespace

// ---------------------------------------------------------------- streaming from the source

namespace {

constexpr V_UINT16 kSendExtraFlags = DS_GROUP_LENGTHS | DS_EXCLUDE_METAHEADER_GROUP;

struct SendContext {
  V_UINT8 nID;
  // Passed to Save, these flags give the very bytes the context must carry, group lengths
  // included. Index 1 is context 3, which later tests pick by position.
  V_UINT16 nFlags;  // how the context's data sets are written
};
const SendContext kSendContexts[] = {
    {1, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_IMPLICIT_VR | kSendExtraFlags},
    {3, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | kSendExtraFlags},
    {5, DS_METAHEADER_ABSENT | DS_BIG_ENDIAN | DS_EXPLICIT_VR | kSendExtraFlags},
    {7, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR | DS_DEFLATED | kSendExtraFlags},
};

pDICOMELEMENT AddValue(VDicomDS& ds, pDICOMELEMENT parent, uint32_t nTag, const char* vr, const Bytes& v,
                       bool bSequence = false) {
  // Without a parent the element goes to the top level, otherwise it becomes a child of parent. An
  // empty value leaves the new element without one, which is how sequences are opened.
  pDICOMELEMENT p = ds.InsertElement(parent, parent ? TRUE : FALSE, nTag, V_UINT16((vr[0] << 8) | vr[1]),
                                     bSequence ? TRUE : FALSE, 0xFFFFFFFF);
  if (p && !v.empty()) {
    EXPECT_TRUE(ds.SetBinaryValue(p, v.data(), V_UINT32(v.size())));
  }
  return p;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // i * 13 alone repeats every 256 bytes. The i >> 9 term adds 1 for each 512 bytes, so blocks
  // that far apart differ: with seed 3, byte 0 is 3 and byte 512 is 4. The seed tells values apart
  // from each other.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed + (i >> 9));
  return b;
}

// Every path of the sender: a sequence of undefined length holding a large value, 8-byte
// units (reversed in big endian), a large OW value or encapsulated fragments, short values.
void FillRich(VDicomDS& ds, bool bEncapsulated) {
  ds.InitDS(0xFFFF, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
  PutString(ds, 0x00080016, "UI", vknet::kCtImageStorage);
  PutString(ds, 0x00080018, "UI", "1.2.3.4.5");
  PutString(ds, 0x00100010, "PN", "Doe^Jane");
  pDICOMELEMENT sq = AddValue(ds, nullptr, 0x00081115, "SQ", {}, true);
  ASSERT_NE(sq, nullptr);
  pDICOMELEMENT item = ds.InsertElement(sq, TRUE, 0xFFFEE000, 0, TRUE, 0xFFFFFFFF);
  ASSERT_NE(item, nullptr);
  AddValue(ds, item, 0x00081150, "UI", {'1', '.', '2', 0});
  AddValue(ds, item, 0x00091010, "OB", Pattern(70001, 3));  // odd: padded on the wire
  AddValue(ds, nullptr, 0x00186060, "FD", Pattern(8 * 20000, 5));
  AddValue(ds, nullptr, 0x00280010, "US", {4, 0});
  if (!bEncapsulated) {
    AddValue(ds, nullptr, 0x7FE00010, "OW", Pattern(300000, 7));
    return;
  }
  pDICOMELEMENT px = AddValue(ds, nullptr, 0x7FE00010, "OB", {}, true);
  ASSERT_NE(px, nullptr);
  // Encapsulated pixel data is a row of items. The first is the offset table, which may be empty,
  // and the other two are fragments whose seeds come from their lengths (192 and 144), so they
  // cannot be confused.
  for (size_t n : {size_t(0), size_t(120000), size_t(90000)}) {
    pDICOMELEMENT f = ds.InsertElement(px, TRUE, 0xFFFEE000, V_UINT16(('O' << 8) | 'B'), FALSE, 0xFFFFFFFF);
    ASSERT_NE(f, nullptr);
    if (n) {
      ASSERT_TRUE(ds.SetBinaryValue(f, Pattern(n, uint8_t(n)).data(), V_UINT32(n)));
    }
  }
}

std::string TempPath(const char* name) {
  // The process ID keeps test runs that go on at the same time from writing to each other's files.
  // The name is only composed; the caller creates the file and removes it.
  return ::testing::TempDir() + "vk-stream-" + std::to_string(getpid()) + "-" + name;
}

// Sends ds on one context of a fresh association and returns the data-set bytes that left.
Bytes SendAndCollect(VDicomDS& ds, V_UINT8 nID, uint64_t* pSendFile = nullptr) {
  Requester q(kStoreContexts, 16384, 16384);
  EXPECT_EQ(q.net.SendCStoreRequest(nID, 1, u"1.2", u"3.4", 0, nullptr, 0, &ds), 0);
  // Read straight after the call, before any byte has left, so it shows how much the send itself
  // had to copy into its file.
  if (pSendFile) *pSendFile = NetAccess::SendFileSize(&q.net);
  for (int i = 0; i < 100000 && q.net.GetQueueSend(); ++i) Drain();
  EXPECT_EQ(q.net.GetQueueSend(), 0u);
  return Payload(SplitPdus(q.ch->TakeWritten()), false);
}

}  // namespace

TEST(Streaming, PayloadEqualsTheSavedSetWhereverValuesLive) {
  // Sources: files in explicit little and big endian (values read in place, reversed or
  // not), a set built in memory (values in the value file), one loaded from memory, and a
  // loaded one with a value changed afterwards.
  struct Source {
    const char* what;
    bool bEncapsulated;
    V_UINT16 nFileFlags;  // 0: built in memory
    bool bFromMemory;
    bool bChange;
  };
  const V_UINT16 kELE = DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR;
  const V_UINT16 kEBE = DS_METAHEADER_PRESENT | DS_BIG_ENDIAN | DS_EXPLICIT_VR;
  // The change in the last row goes on top of a big endian file, so one message mixes a value no
  // longer taken from the file with others that are still read there and reversed.
  const Source sources[] = {
      {"explicit LE file", false, kELE, false, false},
      {"explicit BE file", false, kEBE, false, false},
      {"encapsulated, explicit LE file", true, kELE, false, false},
      {"built in memory", false, 0, false, false},
      {"loaded from memory", false, kELE, true, false},
      {"file, value changed in place", false, kEBE, false, true},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.what);
    VDicomDS built;
    FillRich(built, s.bEncapsulated);
    VDicomDS loaded;
    VDicomDS* ds = &built;
    // Declared outside the branch, so the buffer stays in place through all sends of the round and
    // the data set may refer to it.
    Bytes fileBytes;
    const std::string path = TempPath("rich.dcm");
    if (s.nFileFlags) {
      ASSERT_EQ(built.SaveDS(W(path).c_str(), s.nFileFlags), DICOM_SUCCESS);
      if (s.bFromMemory) {
        std::ifstream in(path, std::ios::binary);
        fileBytes.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(loaded.LoadDSMemory(fileBytes.data(), V_UINT32(fileBytes.size()), 0), DICOM_SUCCESS);
      } else {
        ASSERT_EQ(loaded.LoadDS(W(path).c_str(), 0), DICOM_SUCCESS);
      }
      ds = &loaded;
    }
    if (s.bChange) {
      pDICOMELEMENT fd = ds->FindFirstElement(nullptr, 0x00186060, TRUE);
      ASSERT_NE(fd, nullptr);
      ASSERT_TRUE(ds->SetBinaryValue(fd, Pattern(8 * 20000, 99).data(), 8 * 20000));
    }
    for (const SendContext& c : kSendContexts) {
      SCOPED_TRACE(int(c.nID));
      if (s.bEncapsulated && c.nID == 1) continue;  // encapsulated data is never implicit
      // Encoded from the same object that is sent, after any change, so both sides start from the
      // same values and differ only in the path the bytes take.
      const Bytes expected = Save(*ds, c.nFlags);
      EXPECT_EQ(SendAndCollect(*ds, c.nID), expected);
    }
    std::remove(path.c_str());
  }
}

TEST(Streaming, SourceValuesAreReadInPlaceAndTheCallerMayChangeEverything) {
  const std::string path = TempPath("source.dcm");
  const V_UINT16 kELE = DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR;
  {
    VDicomDS built;
    FillDataSet(built, 8u << 20);
    ASSERT_EQ(built.SaveDS(W(path).c_str(), kELE), DICOM_SUCCESS);
  }
  const V_UINT16 kFlags = kSendContexts[1].nFlags;
  enum class After { kDelete, kChange, kSaveOver };
  for (After after : {After::kDelete, After::kChange, After::kSaveOver}) {
    SCOPED_TRACE(int(after));
    auto ds = std::make_unique<VDicomDS>();
    ASSERT_EQ(ds->LoadDS(W(path).c_str(), 0), DICOM_SUCCESS);
    // Taken before the send and before the change, so it stands for the state at the time of the
    // call.
    const Bytes expected = Save(*ds, kFlags);
    Requester q(kStoreContexts, 16384, 16384);
    ASSERT_EQ(q.net.SendCStoreRequest(3, 1, u"1.2", u"3.4", 0, nullptr, 0, ds.get()), 0);
    // The 8 MiB value is not copied anywhere: it is read from the file as PDUs are made.
    EXPECT_LT(NetAccess::SendFileSize(&q.net), 1u << 20);
    EXPECT_GE(q.net.GetQueueSend(), expected.size());
    pDICOMELEMENT px = ds->FindFirstElement(nullptr, 0x7FE00010, TRUE);
    ASSERT_NE(px, nullptr);
    switch (after) {
      case After::kDelete:
        // The message must hold on to the source file by itself, since the object that opened it
        // is gone before the first PDU.
        ds.reset();
        break;
      case After::kChange:
        // A shorter value, so a message that looked at the element again would also get its
        // announced length wrong.
        ASSERT_TRUE(ds->SetBinaryValue(px, Pattern(1000, 1).data(), 1000));
        break;
      case After::kSaveOver: {
        // Saving over the source replaces the file; the message keeps the old bytes.
        ASSERT_TRUE(ds->SetBinaryValue(px, Pattern(1000, 2).data(), 1000));
        ASSERT_EQ(ds->SaveDS(W(path).c_str(), kELE), DICOM_SUCCESS);
        break;
      }
    }
    // The first pumping since the call, so each byte compared below was produced after the
    // caller's change.
    for (int i = 0; i < 100000 && q.net.GetQueueSend(); ++i) Drain();
    EXPECT_EQ(Payload(SplitPdus(q.ch->TakeWritten()), false), expected);
    if (after == After::kSaveOver) {
      // The next round loads the original again.
      VDicomDS built;
      FillDataSet(built, 8u << 20);
      ASSERT_EQ(built.SaveDS(W(path).c_str(), kELE), DICOM_SUCCESS);
    }
  }
  std::remove(path.c_str());
}

TEST(Streaming, SourceCutShortAfterTheCallEndsTheQueue) {
  const std::string path = TempPath("cut.dcm");
  {
    VDicomDS built;
    FillDataSet(built, 4u << 20);
    ASSERT_EQ(built.SaveDS(W(path).c_str(), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR),
              DICOM_SUCCESS);
  }
  VDicomDS ds;
  ASSERT_EQ(ds.LoadDS(W(path).c_str(), 0), DICOM_SUCCESS);
  Requester q(kStoreContexts, 16384, 16384);
  // Both sends succeed while the file is whole; the failure can only appear later, when the PDUs
  // are made.
  ASSERT_EQ(q.net.SendCStoreRequest(3, 1, u"1.2", u"3.4", 0, nullptr, 0, &ds), 0);
  ASSERT_EQ(q.net.SendCEchoRequest(9, 2, u"1.2.840.10008.1.1"), 0);
  // Another program cuts the file to 1 MiB.
  ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);
  for (int i = 0; i < 100000 && q.net.GetQueueSend(); ++i) Drain();
  // A source that can no longer be read must not leave the queue waiting for ever: it is emptied,
  // with the echo behind it.
  EXPECT_EQ(q.net.GetQueueSend(), 0u);
  int nReadFailures = 0;
  // The code is that of the failed read and the second 4 the type of the PDU being made. It must
  // come once, not once per missing fragment.
  for (const std::string& e : q.net.log) nReadFailures += e == "send 4 4";
  EXPECT_EQ(nReadFailures, 1);
  const std::vector<Bytes> pdus = SplitPdus(q.ch->TakeWritten());
  ASSERT_FALSE(pdus.empty());
  // Nothing after the failure: no last fragment of the set, and no C-ECHO.
  for (const Bytes& p : pdus) {
    EXPECT_NE(p[10], 9);
    if (p[10] == 3 && !(p[11] & 1)) {
      // Without a last fragment the peer cannot take the cut set for a complete one.
      EXPECT_EQ(p[11] & 2, 0);
    }
  }
  EXPECT_LT(Payload(pdus, false).size(), size_t(4) << 20);
  std::remove(path.c_str());
}

TEST(Streaming, OptimizedSendDrainsWithoutRunningItsOwnReceiveHandlers) {
  Requester q(kStoreContexts, 16384, 16384);
  q.net.EnableOptimizedSend(1);
  // A C-ECHO-RQ from the peer arrives before the send call.
  q.ch->Feed(PData({{9, 0x03, EchoCommand(4)}}));
  VDicomDS ds;
  FillDataSet(ds, 2u << 20);
  ASSERT_EQ(q.net.SendCStoreRequest(3, 1, u"1.2", u"3.4", 0, nullptr, 0, &ds), 0);
  // Inside the call the queue began to drain, but the peer's message waits.
  EXPECT_FALSE(q.ch->TakeWritten().empty());
  for (const std::string& e : q.net.log) EXPECT_EQ(e.find("cecho"), std::string::npos) << e;
  // The first normal pump after the call delivers the request that waited: it was put off, not
  // lost.
  Drain();
  bool bEcho = false;
  for (const std::string& e : q.net.log) bEcho = bEcho || e.rfind("cecho rq 9 4", 0) == 0;
  EXPECT_TRUE(bEcho);
}

TEST(Streaming, OutOfDescriptorsTheValueIsCopiedInstead) {
  const std::string path = TempPath("nofd.dcm");
  {
    VDicomDS built;
    FillDataSet(built, 200000);
    ASSERT_EQ(built.SaveDS(W(path).c_str(), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR),
              DICOM_SUCCESS);
  }
  // In a child because the lowered descriptor limit would hamper all later tests. Each early exit
  // has its own status, so the parent's failure message tells which step went wrong.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VDicomDS ds;
    if (ds.LoadDS(W(path).c_str(), 0) != DICOM_SUCCESS) _exit(2);
    const Bytes expected = Save(ds, kSendContexts[1].nFlags);
    Requester q(kStoreContexts, 16384, 16384);
    // The command set's own value file is made by the first message.
    if (q.net.SendCEchoRequest(9, 1, u"1.2.840.10008.1.1") != 0) _exit(6);
    Drain();
    q.ch->TakeWritten();
    // No descriptor can be added from here on.
    const int fd = dup(0);
    rlimit r{};
    r.rlim_cur = r.rlim_max = rlim_t(fd);
    close(fd);
    setrlimit(RLIMIT_NOFILE, &r);
    // Makes sure the limit really bites; otherwise the send below could pass without taking the
    // copying path.
    if (dup(0) >= 0) _exit(3);
    if (int e = q.net.SendCStoreRequest(3, 1, u"1.2", u"3.4", 0, nullptr, 0, &ds)) {
      std::fprintf(stderr, "send: %d\n", e);
      _exit(4);
    }
    for (int i = 0; i < 100000 && q.net.GetQueueSend(); ++i) Drain();
    // The bytes must be the same as without the limit: lacking a descriptor changes where the
    // value comes from, not what is sent.
    _exit(Payload(SplitPdus(q.ch->TakeWritten()), false) == expected ? 0 : 5);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::remove(path.c_str());
}

TEST(Reassembly, HalfAMessageDoesNotReachTheNextConnection) {
  Acceptor scp(kStoreContexts, 16384, 16384);
  const Bytes echo = EchoCommand(7);
  // The first half of a command, then the connection ends.
  scp.ch->Feed(PData({{9, 0x01, Bytes(echo.begin(), echo.begin() + 5)}}));
  Drain();
  // The 5 bytes already collected belong to this connection and have to go with it. Kept, they
  // would be put in front of the next command on context 9 and spoil it.
  scp.net.Close();
  Drain();
  scp.net.log.clear();
  // The same object on a new connection: its first command arrives whole and alone.
  auto ch = TestChannel::Attach(&scp.net);
  ASSERT_TRUE(ch);
  VDicomAssociate rq = Request(kStoreContexts, 16384);
  ch->Feed(Encode(rq));
  Drain();
  VDicomAssociate ac = Accept(kStoreContexts, 16384);
  ASSERT_EQ(scp.net.SendAssociateAccept(&ac), 0);
  Drain();
  ch->Feed(PData({{9, 0x03, EchoCommand(8)}}));
  Drain();
  // Keeps the echoes and any receive line that reports an error, leaving out the good P-DATA and
  // request PDUs. One entry is expected: an echo of message 7 or an error from leftover bytes
  // would make it two.
  std::vector<std::string> events;
  for (const std::string& e : scp.net.log)
    if (e.rfind("cecho", 0) == 0 || (e.rfind("receive ", 0) == 0 && e != "receive 0 4" && e != "receive 0 1")) events.push_back(e);
  ASSERT_EQ(events.size(), 1u) << (events.empty() ? "" : events[0]);
  EXPECT_EQ(events[0].rfind("cecho rq 9 8", 0), 0u) << events[0];
}
