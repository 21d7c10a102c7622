// Our requester: proposes the contexts it is given, runs what the test hands it once the
// association is accepted, and records every event a test checks.
#pragma once

#include "Support.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace peers {

struct Proposal {
  V_UINT8 id;
  std::string abstractSyntax;
  std::vector<std::string> transfers;
  bool scpRole = false;  // SCP role selection (user 0, provider 1) for C-GET
};

// The final response of a C-MOVE or C-GET, and the (remaining, completed) pairs of the
// pending ones before it.
struct Counts {
  V_UINT16 status = 0xFFFF, remaining = 0, completed = 0, failed = 0, warning = 0;
  std::vector<std::pair<V_UINT16, V_UINT16>> pending;
};

class Requester : public VDicomNet {
public:
  explicit Requester(std::string called) : VDicomNet(nullptr, DICOM_SECURE_NONE), m_called(std::move(called)) {}

  std::vector<Proposal> proposals;
  V_UINT32 maxLength = 16384;
  std::function<void(Requester&)> onAccepted;  // what to send once accepted

  // Recorded events.
  bool accepted = false, rejected = false, released = false, aborted = false, closed = false;
  V_UINT8 abortSource = 0xFF, abortReason = 0xFF;
  int connectError = 0, closeError = -1;
  std::vector<int> sendErrors;
  std::vector<int> receiveErrors;
  std::vector<std::string> events;  // "abort", "send-error", "close" in arrival order
  V_UINT16 echoStatus = 0xFFFF;
  std::vector<V_UINT16> storeStatuses;
  std::vector<V_UINT32> findKeys;                    // read from each C-FIND match
  std::vector<std::vector<std::string>> findResults;
  V_UINT16 findStatus = 0xFFFF;
  Counts move, get;
  // C-STOREs received on this association (C-GET): each saved into storeDir.
  std::string storeDir;
  std::vector<std::string> storedFiles;

  // With on set before Start, every P-DATA-TF that left is read back: its length field, and
  // the data-set bytes of one context as a running hash.
  struct Wire {
    bool on = false;
    V_UINT8 context = 0;
    V_UINT32 largestPdu = 0;
    V_UINT64 bytes = 0, hash = kFnvOffset;
    int lastFragments = 0;  // data PDVs of that context with the last bit
    bool malformed = false;
  } wire;

  int Start(uint16_t nPort) {
    VDicomNet::StartUp();
    if (wire.on) SetDebugMode(1);
    return Connect(u"127.0.0.1", 0, u"127.0.0.1", nPort);
  }
  bool Done() const { return rejected || released || closed || connectError; }

  void OnConnect(int nError) override {
    if (nError) {
      connectError = nError;
      return;
    }
    VDicomAssociate rq(TRUE);
    rq.SetCalled(W(m_called).c_str());
    rq.SetCalling(u"VKSCU");
    rq.SetApplication(u"1.2.840.10008.3.1.1.1");
    rq.SetMaxLength(TRUE, maxLength);
    rq.SetImplementClassA(TRUE, "2.25.4242");
    for (const Proposal& p : proposals) {
      rq.AddPresentationA(p.id, 0, p.abstractSyntax.c_str());
      for (const std::string& t : p.transfers) rq.AddTransferA(p.id, t.c_str());
      if (p.scpRole) rq.SetRoleSelect(p.id, 1, 0, 1);
    }
    if (SendAssociateRequest(&rq)) connectError = -1;
  }
  void OnReceiveAssociateAccept(VDicomAssociate*) override {
    accepted = true;
    if (onAccepted) onAccepted(*this);
  }
  void OnReceiveAssociateReject(V_UINT8, V_UINT8, V_UINT8) override { rejected = true; }
  void OnReceive(int nError, V_UINT8, V_UINT8*, V_UINT32) override {
    if (nError) receiveErrors.push_back(nError);
  }
  void OnSend(int nError, V_UINT8, V_UINT32) override {
    if (nError) {
      sendErrors.push_back(nError);
      events.push_back("send-error");
    }
  }
  void OnSendExt(DICOMNETDEBUGINFOONSEND* p) override {
    if (p->nError) {
      sendErrors.push_back(p->nError);
      events.push_back("send-error");
      return;
    }
    if (!p->pBuffer || p->nPduType != 0x04) return;
    const V_UINT8* b = p->pBuffer;
    auto be32 = [](const V_UINT8* q) { return V_UINT32(q[0]) << 24 | V_UINT32(q[1]) << 16 | V_UINT32(q[2]) << 8 | q[3]; };
    const V_UINT32 nLength = be32(b + 2);
    wire.largestPdu = std::max(wire.largestPdu, nLength);
    const size_t end = size_t(nLength) + 6;
    for (size_t pos = 6; pos < end;) {
      const V_UINT32 n = end - pos >= 6 ? be32(b + pos) : 0;
      if (n < 2 || n > end - pos - 4) {
        wire.malformed = true;
        return;
      }
      const V_UINT8 id = b[pos + 4], control = b[pos + 5];
      if (id == wire.context && !(control & 1)) {
        wire.hash = Fnv(wire.hash, b + pos + 6, n - 2);
        wire.bytes += n - 2;
        if (control & 2) ++wire.lastFragments;
      }
      pos += 4 + size_t(n);
    }
  }
  void OnReceiveAbort(V_UINT8 s, V_UINT8 r) override {
    aborted = true;
    abortSource = s, abortReason = r;
    events.push_back("abort");
  }
  void OnClose(int nError, VDicomNet*) override {
    closed = true;
    closeError = nError;
    events.push_back("close");
  }
  void OnReceiveReleaseResponse() override {
    released = true;
    Close();
  }
  void OnReceiveCEchoResponse(V_UINT8, V_UINT16, const V_WCHAR*, V_UINT16 s) override { echoStatus = s; }
  void OnReceiveCStoreResponse(V_UINT8, V_UINT16, const V_WCHAR*, const V_WCHAR*, V_UINT16 s) override {
    storeStatuses.push_back(s);
  }
  void OnReceiveCFindResponse(V_UINT8, V_UINT16, const V_WCHAR*, V_UINT16 s, VDicomDS* pDS) override {
    if (s == 0xFF00 || s == 0xFF01) {
      std::vector<std::string> row;
      for (V_UINT32 tag : findKeys) row.push_back(Text(pDS, tag));
      findResults.push_back(row);
      return;
    }
    findStatus = s;
  }
  void OnReceiveCMoveResponse(V_UINT8, V_UINT16, const V_WCHAR*, V_UINT16 s, V_UINT16 r, V_UINT16 c, V_UINT16 f,
                              V_UINT16 w, VDicomDS*) override {
    Record(move, s, r, c, f, w);
  }
  void OnReceiveCGetResponse(V_UINT8, V_UINT16, const V_WCHAR*, V_UINT16 s, V_UINT16 r, V_UINT16 c, V_UINT16 f,
                             V_UINT16 w, VDicomDS*) override {
    Record(get, s, r, c, f, w);
  }
  void OnReceiveCStoreRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass, const V_WCHAR* pszInstance,
                              V_UINT16, const V_WCHAR*, V_UINT16, VDicomDS* pDS) override {
    SendCStoreResponse(id, nMessageID, pszClass, pszInstance, SaveReceived(pDS, storeDir, &storedFiles));
  }

  // Saves a received set as a DICOM file with meta information, named by its instance UID;
  // the status to answer.
  static V_UINT16 SaveReceived(VDicomDS* pDS, const std::string& dir, std::vector<std::string>* pFiles) {
    if (!pDS) return 0xC000;
    const std::string uid = Text(pDS, 0x00080018);
    const V_UINT8 version[2] = {0, 1};
    pDICOMELEMENT v = Element(*pDS, 0x00020001, VR("OB"));
    if (uid.empty() || !v || !pDS->SetBinaryValue(v, version, 2) ||
        !PutText(*pDS, 0x00020002, VR("UI"), Text(pDS, 0x00080016)) || !PutText(*pDS, 0x00020003, VR("UI"), uid) ||
        !PutText(*pDS, 0x00020012, VR("UI"), "2.25.4242"))
      return 0xA700;
    const std::string path = dir + "/" + uid + ".dcm";
    if (pDS->SaveDS(W(path).c_str(), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR) != 0) return 0xA700;
    pFiles->push_back(path);
    return 0x0000;
  }

  // Sends each loaded set by C-STORE on the context proposed for its class.
  void StoreAll(const std::vector<VDicomDS*>& sets) {
    V_UINT16 nMessage = 1;
    for (VDicomDS* ds : sets) {
      const std::string cls = Text(ds, 0x00080016), inst = Text(ds, 0x00080018);
      V_UINT8 id = 0;
      for (const Proposal& p : proposals)
        if (p.abstractSyntax == cls) id = p.id;
      if (const int r = SendCStoreRequest(id, nMessage++, W(cls).c_str(), W(inst).c_str(), 0, nullptr, 0, ds))
        sendErrors.push_back(r);
    }
  }

private:
  static void Record(Counts& c, V_UINT16 s, V_UINT16 r, V_UINT16 n, V_UINT16 f, V_UINT16 w) {
    if (s == 0xFF00) {
      c.pending.emplace_back(r, n);
      return;
    }
    c.status = s, c.remaining = r, c.completed = n, c.failed = f, c.warning = w;
  }
  std::string m_called;
};

}  // namespace peers
