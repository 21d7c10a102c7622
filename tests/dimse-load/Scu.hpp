// A requester driven by a short script: associate, a number of C-ECHOs, C-STOREs of files,
// then release, one message at a time. With hold it stays associated until told to go on.
#pragma once

#include "LoadSupport.hpp"

#include <VKDicom/VDicomAssociate.hpp>

namespace vkload {

// A presentation context to propose. DICOM wants odd ids, each used once per association, and
// ResultOf looks an answer up by this id.
struct Context {
  V_UINT8 id;
  std::string abstractSyntax;
  std::vector<std::string> transfers;
};

// The script moves only from callbacks: the accept and each C-ECHO or C-STORE answer call Next,
// which sends at most one message. With nEchoes = 2 and one file, the accept sends echo 1, its
// answer echo 2, that answer the C-STORE, and the last answer the release.
class Scu : public VDicomNet {
public:
  Scu() : VDicomNet(nullptr, DICOM_SECURE_NONE) {}

  // The script, set before Start.
  std::string called = "VKSTORESCP";
  // Echo sends on context 1 and Next stores on context 3, both fixed in the code, so a replacement
  // list has to keep those ids for those uses.
  std::vector<Context> contexts = {{1, kVerification, {kImplicitLE}}, {3, kCtStorage, {kExplicitLE}}};
  int nEchoes = 0;
  std::vector<std::string> files;  // stored on context 3
  bool hold = false;               // after the AC, wait for Proceed()

  // What happened.
  bool accepted = false, rejected = false, released = false, aborted = false, closed = false;
  V_UINT8 rj[3] = {};
  V_UINT8 abortSource = 0xFF, abortReason = 0xFF;
  // A nonzero nError comes from a failed connect, send or file load and ends the script.
  // closeError is only recorded.
  int closeError = 0, nError = 0;
  std::vector<std::pair<V_UINT8, V_UINT8>> results;  // (context, result) from the AC
  std::vector<V_UINT16> echoStatuses, storeStatuses;

  // An abort or a close counts as an end too, so that nobody waits for an answer that can no
  // longer come.
  bool Done() const { return rejected || released || aborted || closed || nError; }
  // Ended the way a script should: every answer a success, released by the peer's RP.
  bool Clean() const {
    if (!accepted || !released || aborted || nError) return false;
    // A missing answer fails here even if all received ones are 0: nEchoes = 2 with one status
    // recorded is not clean.
    if (int(echoStatuses.size()) != nEchoes || storeStatuses.size() != files.size()) return false;
    for (V_UINT16 s : echoStatuses)
      if (s) return false;
    for (V_UINT16 s : storeStatuses)
      if (s) return false;
    return true;
  }
  // Gives 0xFF for an id that was not proposed, and for every id before the accept has filled
  // results. In DICOM 0 means accepted.
  V_UINT8 ResultOf(V_UINT8 id) const {
    for (const auto& [c, r] : results)
      if (c == id) return r;
    return 0xFF;
  }

  // An error returned here is not stored in nError by this method, so the caller has to check it.
  int Start(uint16_t nPort) { return Connect(u"127.0.0.1", 0, u"127.0.0.1", nPort); }
  // Call it only once accepted is set, because Next does not check that itself. hold has to be
  // cleared first, or Next would return at once.
  void Proceed() {
    hold = false;
    Next();
  }
  // Can be called by hand while the script is held. Its answer lands in echoStatuses but is not
  // counted in m_nEchoesSent, so Clean() then sees more answers than nEchoes.
  int Echo() { return SendCEchoRequest(1, m_nMessage++, u"1.2.840.10008.1.1"); }

  void OnConnect(int nError) override {
    if (nError) {
      this->nError = nError;
      return;
    }
    VDicomAssociate rq(TRUE);
    rq.SetCalled(W(called).c_str());
    rq.SetCalling(u"VKLOADSCU");
    rq.SetApplication(u"1.2.840.10008.3.1.1.1");
    rq.SetMaxLength(TRUE, 16384);
    rq.SetImplementClassA(TRUE, "2.25.4243");
    for (const Context& c : contexts) {
      rq.AddPresentationA(c.id, 0, c.abstractSyntax.c_str());
      for (const std::string& t : c.transfers) rq.AddTransferA(c.id, t.c_str());
    }
    this->nError = SendAssociateRequest(&rq);
  }
  void OnReceiveAssociateAccept(VDicomAssociate* ac) override {
    accepted = true;
    // One entry for each proposed context, refused ones included. A refusal does not stop the
    // script here.
    for (const Context& c : contexts) results.emplace_back(c.id, V_UINT8(ac->GetResult(c.id)));
    if (!hold) Next();
  }
  void OnReceiveAssociateReject(V_UINT8 a, V_UINT8 b, V_UINT8 c) override {
    rejected = true;
    rj[0] = a, rj[1] = b, rj[2] = c;
    Close();
  }
  void OnReceiveCEchoResponse(V_UINT8, V_UINT16, const V_WCHAR*, V_UINT16 nStatus) override {
    // A failure status does not stop the script either; it is kept for Clean() to judge.
    echoStatuses.push_back(nStatus);
    Next();
  }
  void OnReceiveCStoreResponse(V_UINT8, V_UINT16, const V_WCHAR*, const V_WCHAR*, V_UINT16 nStatus) override {
    storeStatuses.push_back(nStatus);
    Next();
  }
  void OnReceiveReleaseResponse() override {
    released = true;
    Close();
  }
  void OnReceiveAbort(V_UINT8 nSource, V_UINT8 nReason) override {
    aborted = true;
    abortSource = nSource, abortReason = nReason;
    Close();
  }
  // The parameter hides the member of the same name, so an error on close goes to closeError and
  // leaves the script's nError alone.
  void OnClose(int nError, VDicomNet*) override {
    closed = true;
    closeError = nError;
  }

private:
  // The next message of the script; the release after the last answer.
  void Next() {
    if (hold || Done()) return;
    if (m_nEchoesSent < nEchoes) {
      ++m_nEchoesSent;
      if (int r = Echo()) nError = r;
      return;
    }
    if (m_nFile < files.size()) {
      const std::string& f = files[m_nFile++];
      VDicomDS ds;
      if (ds.LoadDS(W(f).c_str(), 0) != DICOM_SUCCESS) {
        // Any nonzero value makes Done() true, which ends both the script and the wait in
        // PumpUntilDone.
        nError = -1;
        return;
      }
      // The request must name the same SOP class and instance as the data set, so both are read
      // from it.
      const std::string cls = Text(ds, 0x00080016), inst = Text(ds, 0x00080018);
      if (int r = SendCStoreRequest(3, m_nMessage++, W(cls).c_str(), W(inst).c_str(), 0, nullptr, 0, &ds)) nError = r;
      return;
    }
    // An answer that arrives after the release request calls Next again; the flag keeps a second
    // release from going out.
    if (!m_bReleaseSent) {
      m_bReleaseSent = true;
      if (int r = SendReleaseRequest()) nError = r;
    }
  }
  // Reads the raw bytes and strips the padding DICOM adds to reach an even length: a UID of 17
  // characters is stored as 18 with a trailing null.
  static std::string Text(VDicomDS& ds, V_UINT32 nTag) {
    pDICOMELEMENT p = ds.FindFirstElement(nullptr, nTag, TRUE);
    // The upper limit also catches an undefined length, 0xFFFFFFFF, before a string of that size
    // is allocated.
    if (!p || p->nLength == 0 || p->nLength > 1024) return {};
    std::string s(p->nLength, '\0');
    if (!ds.GetBinaryValue(p, s.data(), p->nLength)) return {};
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    return s;
  }

  int m_nEchoesSent = 0;
  size_t m_nFile = 0;
  V_UINT16 m_nMessage = 1;
  bool m_bReleaseSent = false;
};

// Pumps this thread until every requester is done, or the hang guard passed.
inline bool PumpUntilDone(const std::vector<Scu*>& scus, int nSeconds = 60,
                          const std::function<void()>& each = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
  for (;;) {
    bool all = true;
    // An empty list counts as done. The check comes before the deadline, so requesters that
    // finished in the last pass are not reported as hanging.
    for (Scu* s : scus) all = all && s->Done();
    if (all) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    VDicomNet::PumpMessages(10);
    if (each) each();
  }
}

}  // namespace vkload
