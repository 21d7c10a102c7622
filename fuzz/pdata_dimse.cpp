// P-DATA-TF reassembly and the DIMSE dispatcher, through the socket-less test connection.
//
// Input: byte 0 picks the association (bits 0-1: the accept record's maximum length,
// bit 2: this end requested or accepted), byte 1 seeds the chunk lengths; the rest is the
// peer's stream after the association, normally P-DATA-TF PDUs. Every handler reads all
// its arguments and walks the data set it gets.
#include <NetTestChannel.hpp>
#include <VKDicom/VDicomNet.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Touches every unit of a text and every byte of every value.
size_t Text(const V_WCHAR* p) {
  if (!p) abort();  // texts are never null, at most empty
  // The scan relies on a terminating zero unit: a handler's text without one would be read past
  // its end, and an empty text counts 0.
  size_t n = 0;
  while (p[n]) ++n;
  return n;
}

// A null data set counts as 0, so the handlers pass on their data set argument unchecked. The
// traversal also goes down into sequences, not just along the top level.
size_t Walk(VDicomDS* pDS) {
  if (!pDS) return 0;
  size_t n = 0;
  V_UINT8 buffer[256];
  for (pDICOMELEMENT p = pDS->GetFirstElement(nullptr, FALSE, TRUE); p; p = pDS->GetNextElement(p, FALSE, TRUE)) {
    // 0xFFFFFFFF marks an undefined length, not a byte count, so such an element is not read.
    // Other reads are capped at the size of the stack buffer: a 1000-byte value has its first 256
    // bytes fetched.
    if (p->nLength != 0xFFFFFFFFu && p->nLength) pDS->GetBinaryValue(p, buffer, p->nLength < 256 ? p->nLength : 256);
    n += buffer[0];
  }
  return n;
}

// Stands in for an application on the connection: each override folds what it reads into sum, so
// texts and data sets are really visited. Numeric arguments such as ids and statuses are left
// unnamed and unread.
class Walker : public VDicomNet {
public:
  Walker() : VDicomNet(nullptr, DICOM_SECURE_NONE) {}
  size_t sum = 0;
  void OnReceiveData(V_UINT8, VDicomDS* pCS, VDicomDS* pDS) override {
    // A command set must come with every message, while the data set may be absent, which Walk
    // accepts.
    if (!pCS) abort();
    sum += Walk(pCS) + Walk(pDS);
  }
  void OnReceiveCStoreRequest(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT16, const V_WCHAR* a,
                              V_UINT16, VDicomDS* d) override {
    sum += Text(c) + Text(i) + Text(a) + Walk(d);
  }
  void OnReceiveCStoreResponse(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT16) override {
    sum += Text(c) + Text(i);
  }
  void OnReceiveCFindRequest(V_UINT8, V_UINT16, const V_WCHAR* c, V_UINT16, VDicomDS* d) override {
    sum += Text(c) + Walk(d);
  }
  void OnReceiveCFindResponse(V_UINT8, V_UINT16, const V_WCHAR* c, V_UINT16, VDicomDS* d) override {
    sum += Text(c) + Walk(d);
  }
  void OnReceiveCGetRequest(V_UINT8, V_UINT16, const V_WCHAR* c, V_UINT16, VDicomDS* d) override {
    sum += Text(c) + Walk(d);
  }
  void OnReceiveCGetResponse(V_UINT8, V_UINT16, const V_WCHAR* c, V_UINT16, V_UINT16, V_UINT16, V_UINT16, V_UINT16,
                             VDicomDS* d) override {
    sum += Text(c) + Walk(d);
  }
  void OnReceiveCMoveRequest(V_UINT8, V_UINT16, const V_WCHAR* c, V_UINT16, const V_WCHAR* m, VDicomDS* d) override {
    sum += Text(c) + Text(m) + Walk(d);
  }
  void OnReceiveCMoveResponse(V_UINT8, V_UINT16, const V_WCHAR* c, V_UINT16, V_UINT16, V_UINT16, V_UINT16, V_UINT16,
                              VDicomDS* d) override {
    sum += Text(c) + Walk(d);
  }
  void OnReceiveCEchoRequest(V_UINT8, V_UINT16, const V_WCHAR* c) override { sum += Text(c); }
  void OnReceiveCEchoResponse(V_UINT8, V_UINT16, const V_WCHAR* c, V_UINT16) override { sum += Text(c); }
  void OnReceiveNReportRequest(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT16, VDicomDS* d) override {
    sum += Text(c) + Text(i) + Walk(d);
  }
  void OnReceiveNReportResponse(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT16, V_UINT16,
                                VDicomDS* d) override {
    sum += Text(c) + Text(i) + Walk(d);
  }
  // The list may be null only when n is 0, and then the loop below does not touch it.
  void OnReceiveNGetRequest(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT32* p, V_UINT32 n) override {
    if (!p && n) abort();  // a count is never handed without its list
    sum += Text(c) + Text(i);
    for (V_UINT32 k = 0; k < n; ++k) sum += p[k];
  }
  void OnReceiveNGetResponse(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT16, VDicomDS* d) override {
    sum += Text(c) + Text(i) + Walk(d);
  }
  void OnReceiveNSetRequest(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, VDicomDS* d) override {
    sum += Text(c) + Text(i) + Walk(d);
  }
  void OnReceiveNSetResponse(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT16, VDicomDS* d) override {
    sum += Text(c) + Text(i) + Walk(d);
  }
  void OnReceiveNActionRequest(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT16, VDicomDS* d) override {
    sum += Text(c) + Text(i) + Walk(d);
  }
  void OnReceiveNActionResponse(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT16, V_UINT16,
                                VDicomDS* d) override {
    sum += Text(c) + Text(i) + Walk(d);
  }
  void OnReceiveNCreateRequest(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, VDicomDS* d) override {
    sum += Text(c) + Text(i) + Walk(d);
  }
  void OnReceiveNCreateResponse(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT16, VDicomDS* d) override {
    sum += Text(c) + Text(i) + Walk(d);
  }
  void OnReceiveNDeleteRequest(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i) override {
    sum += Text(c) + Text(i);
  }
  void OnReceiveNDeleteResponse(V_UINT8, V_UINT16, const V_WCHAR* c, const V_WCHAR* i, V_UINT16) override {
    sum += Text(c) + Text(i);
  }
  void OnReceiveUnknown(V_UINT8, VDicomDS* pCS, VDicomDS* pDS) override {
    if (!pCS) abort();
    sum += Walk(pCS) + Walk(pDS);
  }
};

// Runs queued work until a pump reports nothing more done. The bound of 100000 passes keeps a
// connection that goes on producing messages from hanging the run.
void Drain() {
  for (int i = 0; i < 100000 && VDicomNet::PumpMessages(0) > 0; ++i) {
  }
}

// Asks for the size with a null buffer, then writes into a vector of that size. The records are
// built here and not from the input, so a failure in either call aborts.
std::vector<uint8_t> Encode(VDicomAssociate& a) {
  V_UINT32 n = 0;
  if (a.GetBinary(nullptr, &n) != DICOM_SUCCESS) abort();
  std::vector<uint8_t> b(n);
  if (a.GetBinary(b.data(), &n) != DICOM_SUCCESS) abort();
  return b;
}

// Contexts 1, 3, 5, 7: implicit, explicit LE, explicit BE, deflated; 9 rejected.
void Contexts(VDicomAssociate& a, bool bAccept) {
  // The order must follow the context numbers: index i belongs to context 1 + 2 * i, so index 3,
  // deflated, is context 7. Context ids are odd in DICOM.
  static const char* const kSyntaxes[] = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2",
                                          "1.2.840.10008.1.2.1.99"};
  for (V_UINT8 i = 0; i < 4; ++i) {
    a.AddPresentationA(V_UINT8(1 + 2 * i), 0, "1.2.840.10008.5.1.4.1.1.2");
    a.AddTransferA(V_UINT8(1 + 2 * i), kSyntaxes[i]);
  }
  // Result 3 in an accept record means that the abstract syntax is not supported. The request
  // still has to propose a transfer syntax for context 9, while the rejected entry gets none.
  a.AddPresentationA(9, bAccept ? 3 : 0, "1.2.840.10008.5.1.4.1.1.4");
  if (!bAccept) a.AddTransferA(9, kSyntaxes[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  VDicomNet::StartUp();
  const uint8_t nChoice = data[0], nSeed = data[1];
  // Indexed by bits 0-1 of the first byte; the 0 at index 1 stands for an accept record without a
  // maximum length and is tested below.
  static const V_UINT32 kLengths[] = {16384, 0, 131072, 8};
  Walker w;
  // Declared after w and therefore destroyed before it, so the channel handle goes while its
  // connection still exists.
  auto ch = vkd::net::TestChannel::Attach(&w);
  if (!ch) abort();
  VDicomAssociate rq(TRUE), ac(FALSE);
  for (VDicomAssociate* a : {&rq, &ac}) {
    a->SetCalled(u"SCP");
    a->SetCalling(u"SCU");
    a->SetApplication(u"1.2.840.10008.3.1.1.1");
    a->SetImplementClassA(TRUE, "1.2.3");
  }
  Contexts(rq, false);
  Contexts(ac, true);
  const V_UINT32 nMax = kLengths[nChoice & 3];
  if (nMax)
    ac.SetMaxLength(TRUE, nMax);
  else
    ac.SetMaxLength(FALSE, 16384);
  // With bit 2 set, this end sends the request and the peer's accept record is fed as the answer;
  // otherwise the peer's request is fed and this end accepts it.
  if (nChoice & 4) {
    if (w.SendAssociateRequest(&rq) != DICOM_SUCCESS) abort();
    ch->Feed(Encode(ac));
  } else {
    ch->Feed(Encode(rq));
    // The request has to be processed before this end can answer it.
    Drain();
    if (w.SendAssociateAccept(&ac) != DICOM_SUCCESS) abort();
  }
  // Lets the association events run before the first byte of the fuzzed stream is fed.
  Drain();
  // Setting the low bit makes seeds 0x80 and 0x81 start alike. The sequence depends on the input
  // alone, so a failing input repeats with the same chunks and pumps.
  uint32_t state = nSeed | 1u;
  for (size_t pos = 2; pos < size;) {
    state = state * 1103515245u + 12345u;
    size_t k = size - pos;
    // Without the top bit of the seed the whole rest goes in as one piece. With it, chunks are 1
    // to 700 bytes, never 0, so the loop always advances. Seed 0x80 starts from 129, the first
    // step gives 619558182, and 1 + 2420149 % 700 makes a first chunk of 250 bytes, or fewer if
    // the input ends sooner.
    if (nSeed & 0x80) k = std::min<size_t>(k, 1 + (state >> 8) % 700);
    ch->Feed(data + pos, k);
    // Pumping after only some of the chunks lets several pile up unread, so both waiting and
    // freshly arrived data are exercised.
    if (state & 0x10) Drain();
    pos += k;
  }
  // Handles chunks that were fed without a pump after them.
  Drain();
  // Answers go out and leave.
  w.SendCEchoResponse(1, 1, u"1.2.840.10008.1.1", 0);
  Drain();
  // Takes the written bytes off the channel; their content is not compared with anything.
  ch->TakeWritten();
  return 0;
}
