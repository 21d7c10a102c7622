// vkdicom echo, store, find, listen and qrscp: the association requester and the storage and
// query/retrieve acceptors, through the network classes.
#include "commands.hpp"
#include "support.hpp"
#include "text.hpp"

#include <Acceptor.hpp>
#include <QueryRetrieve.hpp>
#include <VKDicom/VDicomNet.hpp>
#include <VKDicom/VDicomUID.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The SOP class that echo proposes, and the one its C-ECHO names.
constexpr const char* kVerification = "1.2.840.10008.1.1";
// Implicit VR little endian is DICOM's default transfer syntax. Echo, find and the uncompressed
// contexts of store offer it after explicit VR, so a peer knowing just the default can still
// accept.
constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kImplementationClass = VK_IMPLEMENTATION_UID;
constexpr const char* kApplicationContext = "1.2.840.10008.3.1.1.1";

// Shared by echo, store and find, whose help is cut into usage and exit codes so that this part
// fits between them. The defaults named here are set in RequesterOptions and must agree with it.
constexpr char kRequesterOptions[] =
    "  --aet AE      our (calling) AE title, default VKDICOM\n"
    "  --call AE     the peer's (called) AE title, default ANY-SCP\n"
    "  --max-pdu N   the largest PDU we receive: 0 (no limit) or an even number from 8,\n"
    "                default 16384\n"
    "  --timeout S   give up when the peer is silent for S seconds, default 30\n";

constexpr char kEchoUsage[] =
    "usage: vkdicom echo HOST PORT [--aet AE] [--call AE] [--max-pdu N] [--timeout S]\n"
    "Opens an association with HOST:PORT proposing Verification, sends one C-ECHO and\n"
    "releases. Prints whether the peer accepted the association and the context, and the\n"
    "status of the C-ECHO.\n";

constexpr char kEchoExit[] =
    "Exit codes: 0 the peer answered the C-ECHO with success; 2 usage error; 3 network or\n"
    "peer failure (no connection, association or context rejected, abort, time-out, a\n"
    "status other than success).\n";

constexpr char kStoreUsage[] =
    "usage: vkdicom store HOST PORT FILE...|DIR... [--aet AE] [--call AE] [--max-pdu N]\n"
    "                    [--timeout S]\n"
    "Sends every file (folders recursively) with one C-STORE each over one association.\n"
    "The association proposes, per SOP class, the files' own uncompressed transfer\n"
    "syntaxes with explicit and implicit VR little endian, and one context per compressed\n"
    "syntax the files are in. Prints what the peer accepted and rejected, each file that\n"
    "failed and why, and a summary; a progress line on a terminal.\n";

constexpr char kStoreExit[] =
    "Exit codes: 0 every file stored (warning statuses count as stored); 1 no file could be\n"
    "read; 2 usage error; 3 network or peer failure with no file stored; 4 partial: some\n"
    "files stored, others not.\n";

// CmdListenRun sets the AE title and the study folders itself; the defaults given here for --bind
// and --max-pdu come from vkex::StoreOptions.
constexpr char kListenUsage[] =
    "usage: vkdicom listen PORT --out DIR [--flat] [--aet AE] [--bind ADDR] [--max-pdu N]\n"
    "                      [--require-called-aet]\n"
    "A storage and verification acceptor: accepts Verification and the storage SOP\n"
    "classes, files each object it receives in one folder per study, as\n"
    "DIR/<Study Instance UID>/<SOP Instance UID>.dcm, and logs each association and\n"
    "C-STORE on stderr. A UID that is not digits and dots (at most 64) gets a generated\n"
    "name, the same for one study while the program runs; DIR is made when missing.\n"
    "PORT 0 lets the system choose; the port in use is printed. Stops on SIGINT or SIGTERM.\n"
    "  --flat        every object directly in DIR, no study folders\n"
    "  --aet AE      our AE title, default VKDICOM\n"
    "  --bind ADDR   the address to listen on, default 127.0.0.1 (0.0.0.0: every one)\n"
    "  --max-pdu N   the largest PDU we receive, default 16384\n"
    "  --require-called-aet  reject associations not addressed to our AE title\n"
    "Exit codes: 0 stopped by a signal; 1 failure (cannot listen, DIR not usable); 2 usage\n"
    "error.\n";

// Gives "name (uid)" for a UID in the library's table and the bare UID otherwise, so a private
// class still shows up in the messages.
std::string UidName(const std::string& uid) {
  const std::u16string w = FromUtf8(uid);
  pDICOMUID p = VDicomUID::Find(w.c_str());
  if (!p || !p->pszName) return uid;
  return ToUtf8(p->pszName) + " (" + uid + ")";
}

// A top-level text value without padding ("" when absent).
std::string ValueText(VDicomDS& ds, V_UINT32 nTag) {
  pDICOMELEMENT p = ds.FindFirstElement(nullptr, nTag, TRUE);
  // The limit also turns away the undefined length 0xFFFFFFFF, which would otherwise become the
  // size of the string. Callers can't tell an absent value from an empty, oversized or unreadable
  // one: each gives "".
  if (!p || p->nLength == 0 || p->nLength > 1024) return {};
  std::string s(p->nLength, '\0');
  if (!ds.GetBinaryValue(p, s.data(), p->nLength)) return {};
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

// The last two UIDs are explicit VR big endian and deflated explicit VR little endian. A file
// without a transfer syntax counts as uncompressed too. StoreRequester also uses this as the test
// on accepted contexts, so a file in one of these syntaxes may go over a context accepted with
// another.
bool Uncompressed(const std::string& ts) {
  return ts.empty() || ts == kImplicitLE || ts == kExplicitLE || ts == "1.2.840.10008.1.2.2" ||
         ts == "1.2.840.10008.1.2.1.99";
}

// The class comes from the number: 0xB007 & 0xF000 is 0xB000, a warning. The pending statuses
// 0xFF00 and 0xFF01 have no case and would read as failure, so FindRequester handles them before a
// status gets here.
std::string StatusText(V_UINT16 s) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", unsigned(s));
  std::string t = buf;
  if (s == 0) return t + " (success)";
  if (s == 0x0107 || s == 0x0116 || (s & 0xF000) == 0xB000) return t + " (warning)";
  if (s == 0xFE00) return t + " (cancelled)";
  return t + " (failure)";
}

// Repeats the success and warning tests of StatusText; if the two drift apart, a file could be
// counted as stored and reported as a failure.
bool StoredStatus(V_UINT16 s) { return s == 0 || s == 0x0107 || s == 0x0116 || (s & 0xF000) == 0xB000; }

// The result codes a peer gives for each proposed context in its association accept; only 0 makes
// the context usable.
const char* ContextResultText(V_UINT8 r) {
  switch (r) {
    case 0: return "accepted";
    case 1: return "rejected by the user";
    case 2: return "rejected, no reason given";
    case 3: return "rejected: abstract syntax not supported";
    case 4: return "rejected: transfer syntaxes not supported";
  }
  return "rejected (unknown result)";
}

// A reason number has a meaning only together with its source: 2 is an unsupported application
// context from the user but an unsupported protocol version from ACSE. For 1, 1, 7 the text is
// "permanent, by the service user: called AE title not recognised"; unknown reasons are shown as
// their number.
std::string RejectText(V_UINT8 nResult, V_UINT8 nSource, V_UINT8 nReason) {
  std::string s = nResult == 1 ? "permanent" : nResult == 2 ? "transient" : "result " + std::to_string(nResult);
  const char* why = nullptr;
  if (nSource == 1) {
    s += ", by the service user";
    switch (nReason) {
      case 1: why = "no reason given"; break;
      case 2: why = "application context name not supported"; break;
      case 3: why = "calling AE title not recognised"; break;
      case 7: why = "called AE title not recognised"; break;
    }
  } else if (nSource == 2) {
    s += ", by the service provider (ACSE)";
    if (nReason == 1) why = "no reason given";
    if (nReason == 2) why = "protocol version not supported";
  } else if (nSource == 3) {
    s += ", by the service provider (presentation)";
    if (nReason == 1) why = "temporary congestion";
    if (nReason == 2) why = "local limit exceeded";
  }
  s += ": ";
  s += why ? why : "reason " + std::to_string(nReason);
  return s;
}

// Filled by ParseRequester, which leaves the defaults alone for options not given.
struct RequesterOptions {
  std::string host;
  V_UINT16 port = 0;
  std::string aet = "VKDICOM";
  std::string call = "ANY-SCP";
  V_UINT32 maxPdu = 16384;
  unsigned long timeout = 30;
};

// Backslash is excluded because it separates values in DICOM text. Bytes from 0x80 fail the range
// test whether char is signed or not, and a title of spaces alone is refused since spaces carry no
// meaning there.
bool ValidAet(const std::string& s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s)
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  return s.find_first_not_of(' ') != std::string::npos;
}

// Reads HOST PORT and the requester options; the rest go to *pRest. 0 or an exit code.
int ParseRequester(const char* cmd, int argc, char** argv, RequesterOptions* o, std::vector<std::string>* pRest) {
  // Options and positional arguments may be mixed in any order; HOST and PORT are simply the first
  // two that are not options.
  std::vector<std::string> positional;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop doesn't read
    // the value as an argument of its own.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--aet" || a == "--call") {
      if (!value(&v)) return Complain(cmd, a + " needs a value", kExitUsage);
      if (!ValidAet(v)) return Complain(cmd, "'" + v + "' is no AE title (1 to 16 characters, no backslash)", kExitUsage);
      (a == "--aet" ? o->aet : o->call) = v;
    } else if (a == "--max-pdu") {
      if (!value(&v)) return Complain(cmd, "--max-pdu needs a value", kExitUsage);
      const auto n = ParseCount(v);
      // 0 passes as "no limit"; otherwise 7 is too small and 4097 is odd, while 16384 is fine. The
      // upper bound keeps the cast to V_UINT32 exact.
      if (!n || *n > 0xFFFFFFFFul || (*n != 0 && (*n < 8 || (*n & 1))))
        return Complain(cmd, "--max-pdu wants 0 or an even number from 8, not '" + v + "'", kExitUsage);
      o->maxPdu = V_UINT32(*n);
    } else if (a == "--timeout") {
      if (!value(&v)) return Complain(cmd, "--timeout needs a value", kExitUsage);
      const auto n = ParseCount(v);
      if (!n || *n == 0 || *n > 86400) return Complain(cmd, "--timeout wants seconds from 1, not '" + v + "'", kExitUsage);
      o->timeout = *n;
    } else if (a.size() > 1 && a[0] == '-') {
      return Complain(cmd, "unknown option " + a, kExitUsage);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 2) return Complain(cmd, "needs HOST and PORT; see --help", kExitUsage);
  o->host = positional[0];
  const auto port = ParseCount(positional[1]);
  if (o->host.empty() || !port || *port == 0 || *port > 65535)
    return Complain(cmd, "'" + positional[1] + "' is no port (1 to 65535)", kExitUsage);
  o->port = V_UINT16(*port);
  // For store these are the files and folders; echo and find treat whatever is left here as a
  // usage error.
  pRest->assign(positional.begin() + 2, positional.end());
  return 0;
}

// One presentation context: what is to be done, and the encodings offered for it, from which the
// peer picks one.
struct Proposal {
  std::string abstractSyntax;
  std::vector<std::string> transfers;
};

// An association requester: connects, proposes, reports what the peer accepted, then
// runs the subclass's work through Next() until it asks for the release.
class Requester : public VDicomNet {
public:
  // Opens no connection yet. The proposals must be filled in between construction and Run(), and
  // stay unchanged afterwards, because accepted identifiers are turned back into indexes into
  // them.
  Requester(const char* cmd, const RequesterOptions& o) : VDicomNet(nullptr, DICOM_SECURE_NONE), m_cmd(cmd), m_o(o) {}

  std::vector<Proposal> proposals;  // context i has identifier 2i+1
  // Ends the loop in Run(). Fail() sets it together with failed; the answer to our release request
  // is the one event that sets it alone, and so the one good ending.
  bool done = false;
  // Tells the time-out in Run() whether there is an association to abort or merely a connection to
  // close.
  bool associated = false;
  bool failed = false;  // the association ended badly
  std::string failure;
  std::chrono::steady_clock::time_point lastEvent = std::chrono::steady_clock::now();

  // Connects and pumps until the association ends; false when it did not end well.
  bool Run() {
    VDicomNet::StartUp();
    const std::u16string host = FromUtf8(m_o.host);
    // Success here means just that the attempt has begun; its outcome arrives in OnConnect, from
    // where the callbacks carry the work on: request, accept, Next() for each step, release.
    const int rc = Connect(u"", 0, host.c_str(), m_o.port);
    if (rc != DICOM_SUCCESS) {
      Fail("cannot connect to " + m_o.host + ":" + std::to_string(m_o.port) + ": " + ErrorText(rc));
      return false;
    }
    while (!done) {
      const int n = VDicomNet::PumpMessages(500);
      // Read after the pump, so time that a callback spends loading or sending a file is not
      // counted as silence of the peer.
      const auto now = std::chrono::steady_clock::now();
      if (n > 0) lastEvent = now;
      // Tests done again because a callback may have ended the association during the pump, and a
      // time-out must not be added to a finished run.
      if (!done && now - lastEvent > std::chrono::seconds(m_o.timeout)) {
        if (associated) SendAbort(0, 0);
        Close();
        Fail("no answer from the peer for " + std::to_string(m_o.timeout) + " s");
      }
    }
    return !failed;
  }

  // Identifier of an accepted context for the abstract syntax whose transfer syntax
  // satisfies want; 0 when none.
  template <typename Want>
  V_UINT8 AcceptedContext(const std::string& abstractSyntax, Want want, std::string* pTs) const {
    // Goes through the identifiers in ascending order, so the earliest matching proposal wins. (id
    // - 1) / 2 undoes 2i + 1: identifier 5 belongs to proposal 2. Identifiers are odd, which
    // leaves 0 free to mean none.
    for (const auto& [id, ts] : m_accepted)
      if (proposals[(id - 1) / 2].abstractSyntax == abstractSyntax && want(ts)) {
        *pTs = ts;
        return id;
      }
    return 0;
  }

protected:
  // Called after the accept and after each response; sends the next request or Release().
  virtual void Next() = 0;

  void Release() {
    // Doesn't end the run by itself: the loop goes on until the peer's answer, a close or the
    // time-out.
    if (SendReleaseRequest() != DICOM_SUCCESS) Fail("cannot send the release request");
  }
  void Fail(const std::string& why) {
    // The first reason is kept, as what follows, such as the connection closing, is usually a
    // consequence of it.
    if (!failed) failure = why;
    failed = true;
    done = true;
  }
  const char* m_cmd;
  RequesterOptions m_o;

private:
  void OnConnect(int nError) override {
    if (nError) return Fail("cannot connect to " + m_o.host + ":" + std::to_string(m_o.port) + ": " + ErrorText(nError));
    VDicomAssociate rq(TRUE);
    rq.SetCalled(FromUtf8(m_o.call).c_str());
    rq.SetCalling(FromUtf8(m_o.aet).c_str());
    rq.SetApplication(FromUtf8(kApplicationContext).c_str());
    rq.SetMaxLength(TRUE, m_o.maxPdu);
    rq.SetImplementClassA(TRUE, kImplementationClass);
    // An implementation version name may have 16 characters at most. The prefix takes 8 of them,
    // so a version text longer than 8 is cut.
    rq.SetImplementVersionA(TRUE, ("VKDICOM_" + std::string(VK_VERSION_STRING)).substr(0, 16).c_str());
    for (size_t i = 0; i < proposals.size(); ++i) {
      // Identifiers must be odd and fit one byte: proposal 0 gets 1 and proposal 127 gets 255.
      // Proposal 128 would wrap round to 1, which is why CmdStoreRun stops at 128.
      const V_UINT8 id = V_UINT8(2 * i + 1);
      rq.AddPresentationA(id, 0, proposals[i].abstractSyntax.c_str());
      for (const std::string& ts : proposals[i].transfers) rq.AddTransferA(id, ts.c_str());
    }
    const int rc = SendAssociateRequest(&rq);
    if (rc != DICOM_SUCCESS) Fail("cannot send the association request: " + ErrorText(rc));
  }
  void OnReceiveAssociateAccept(VDicomAssociate* ac) override {
    associated = true;
    std::printf("association accepted by %s:%u (called %s, calling %s)\n", m_o.host.c_str(), unsigned(m_o.port),
                m_o.call.c_str(), m_o.aet.c_str());
    // Walks our proposals rather than the peer's answer, so that a context the peer left out is
    // reported as "not answered" instead of vanishing.
    for (size_t i = 0; i < proposals.size(); ++i) {
      const V_UINT8 id = V_UINT8(2 * i + 1);
      bool known = false;
      for (V_UINT32 k = 0; k < ac->GetPresentationCount(); ++k) known = known || ac->GetPresentation(k) == id;
      const V_UINT8 r = known ? ac->GetResult(id) : 2;
      std::string line = "  context " + std::to_string(id) + " " + UidName(proposals[i].abstractSyntax) + ": ";
      if (known && r == 0) {
        // An accept names one transfer syntax per context, the one the peer chose, hence index 0.
        // It is what AcceptedContext later hands to its test.
        const char* ts = ac->GetTransferA(id, 0);
        m_accepted.emplace(id, ts ? ts : "");
        line += std::string("accepted with ") + UidName(ts ? ts : "");
      } else {
        line += known ? ContextResultText(r) : "not answered";
      }
      std::printf("%s\n", line.c_str());
    }
    // Stdout may be fully buffered when it goes to a file or pipe; the flush brings the report out
    // before the work, which can take long, begins.
    std::fflush(stdout);
    Next();
  }
  void OnReceiveAssociateReject(V_UINT8 nResult, V_UINT8 nSource, V_UINT8 nReason) override {
    Close();
    Fail("association rejected (" + RejectText(nResult, nSource, nReason) + ")");
  }
  void OnReceiveAbort(V_UINT8 nSource, V_UINT8 nReason) override {
    Close();
    Fail("the association was aborted (source " + std::to_string(nSource) + ", reason " + std::to_string(nReason) +
         ")");
  }
  void OnReceiveReleaseResponse() override {
    Close();
    done = true;
  }
  void OnClose(int nError, VDicomNet*) override {
    // A close after done is the expected end and is ignored. Before that it is a failure, even
    // when the work is finished and just the release answer is outstanding.
    if (!done) Fail("the peer closed the connection" + (nError ? " (" + ErrorText(nError) + ")" : std::string()));
  }

  // Identifier to chosen transfer syntax, for accepted contexts only; empty until the accept
  // arrives.
  std::map<V_UINT8, std::string> m_accepted;
};

// Next() runs at most twice with work to do: after the accept it sends the C-ECHO, after the
// response it releases. m_sent tells the two calls apart.
class EchoRequester : public Requester {
public:
  using Requester::Requester;
  // Has a meaning only once answered is true; the start value is not 0, so it can't pass for
  // success.
  V_UINT16 status = 0xFFFF;
  bool answered = false;

private:
  void Next() override {
    if (m_sent) return Release();
    m_sent = true;
    std::string ts;
    const V_UINT8 id = AcceptedContext(kVerification, [](const std::string&) { return true; }, &ts);
    // Without an accepted context the association still ends in order; answered stays false, from
    // which CmdEchoRun knows that Verification was refused.
    if (!id) return Release();
    if (SendCEchoRequest(id, 1, FromUtf8(kVerification).c_str()) != DICOM_SUCCESS) Fail("cannot send the C-ECHO");
  }
  void OnReceiveCEchoResponse(V_UINT8, V_UINT16, const V_WCHAR*, V_UINT16 nStatus) override {
    status = nStatus;
    answered = true;
    Next();
  }
  bool m_sent = false;
};

int CmdEchoRun(int argc, char** argv) {
  RequesterOptions o;
  std::vector<std::string> rest;
  if (int rc = ParseRequester("echo", argc, argv, &o, &rest)) return rc;
  if (!rest.empty()) return Complain("echo", "unexpected argument '" + rest[0] + "'", kExitUsage);
  EchoRequester scu("echo", o);
  scu.proposals.push_back({kVerification, {kExplicitLE, kImplicitLE}});
  const bool ended = scu.Run();
  // Printed before the outcome is judged, so a status that did arrive is shown even when the
  // release fails afterwards and the exit code is 3.
  if (scu.answered) std::printf("C-ECHO: status %s\n", StatusText(scu.status).c_str());
  if (!ended) return Complain("echo", scu.failure, kExitNetwork);
  if (!scu.answered) return Complain("echo", "the peer did not accept Verification", kExitNetwork);
  if (scu.status != 0) return Complain("echo", "the C-ECHO did not succeed", kExitNetwork);
  return kExitOk;
}

// A file is in one of three states: ok, failed with why set, or neither, meaning it is still to be
// sent or waits for its response.
struct StoreItem {
  std::string path;
  std::string sopClass, sopInstance, ts;
  bool ok = false;
  std::string why;  // set once the file has failed
};

class StoreRequester : public Requester {
public:
  // Works on the caller's vector through a reference and keeps a pointer to one element, so the
  // vector must outlive this object and must not grow while Run() is active.
  StoreRequester(const RequesterOptions& o, std::vector<StoreItem>* pItems)
      : Requester("store", o), m_items(*pItems), m_progress(pItems->size()) {}
  size_t stored = 0;
  size_t peerFailures = 0;

  // Files the association did not reach.
  void MarkUnsent(const std::string& why) {
    // Covers the file that was waiting for its response too, since it has neither ok nor why at
    // that moment.
    for (StoreItem& it : m_items)
      if (!it.ok && it.why.empty()) it.why = why;
  }
  void ClearProgress() { m_progress.Clear(); }

private:
  // Sends one file and returns; the response calls it again for the next. Files that fail on our
  // side are noted and skipped in the loop, because no response would come to move things on. With
  // nothing left it asks for the release.
  void Next() override {
    while (m_next < m_items.size()) {
      StoreItem& it = m_items[m_next++];
      // Files that the scan couldn't read, or whose context was not proposed, already carry their
      // reason.
      if (!it.why.empty()) continue;
      m_progress.Step(it.path);
      std::string ts;
      V_UINT8 id = 0;
      // A compressed file needs a context accepted with exactly its own syntax, whereas an
      // uncompressed one can use whichever uncompressed syntax the peer chose for the class.
      if (Uncompressed(it.ts))
        id = AcceptedContext(it.sopClass, Uncompressed, &ts);
      else
        id = AcceptedContext(it.sopClass, [&](const std::string& t) { return t == it.ts; }, &ts);
      if (!id) {
        it.why = "the peer accepted no context for " + UidName(it.sopClass) +
                 (Uncompressed(it.ts) ? std::string() : " in " + UidName(it.ts));
        ++peerFailures;
        continue;
      }
      m_ds = std::make_unique<VDicomDS>();
      std::string why;
      // Loads the file a second time: the scan in CmdStoreRun keeps just the UIDs, so the data
      // sets are never all in memory together. A file that has vanished or changed since then
      // fails here alone.
      if (!LoadFile(m_ds.get(), it.path, 0, &why)) {
        it.why = why;
        continue;
      }
      // Set before sending, so the response handler finds the file it belongs to; taken back below
      // if the send fails.
      m_current = &it;
      // The 16-bit message number starts at 1 and wraps after 65535 files. That does no harm, as a
      // single request is outstanding at a time.
      const int rc = SendCStoreRequest(id, ++m_messageId, FromUtf8(it.sopClass).c_str(),
                                       FromUtf8(it.sopInstance).c_str(), 0, nullptr, 0, m_ds.get());
      m_ds.reset();
      if (rc == DICOM_SUCCESS) return;
      it.why = "cannot send: " + ErrorText(rc);
      m_current = nullptr;
    }
    m_progress.Clear();
    Release();
  }
  void OnReceiveCStoreResponse(V_UINT8, V_UINT16 nMessageID, const V_WCHAR*, const V_WCHAR*,
                               V_UINT16 nStatus) override {
    // With one request outstanding, anything but its number means the two sides disagree about
    // what was answered, so the run ends rather than crediting the wrong file.
    if (!m_current || nMessageID != m_messageId) return Fail("a C-STORE response that answers no request");
    if (StoredStatus(nStatus)) {
      m_current->ok = true;
      ++stored;
      if (nStatus != 0) {
        // The progress line must be wiped first, or the message would land in the middle of it.
        m_progress.Clear();
        std::fprintf(stderr, "vkdicom store: %s: stored with status %s\n", m_current->path.c_str(),
                     StatusText(nStatus).c_str());
      }
    } else {
      m_current->why = "the peer answered " + StatusText(nStatus);
      ++peerFailures;
    }
    // Cleared before Next(), which sets it to the following file; clearing it afterwards would
    // lose that pointer.
    m_current = nullptr;
    Next();
  }

  std::vector<StoreItem>& m_items;
  Progress m_progress;
  // Advanced before the file is tried, so each file gets one attempt at most.
  size_t m_next = 0;
  V_UINT16 m_messageId = 0;
  StoreItem* m_current = nullptr;
  std::unique_ptr<VDicomDS> m_ds;
};

// Works in two passes: the first reads every file for its class and syntax, because an
// association's contexts must be known before it opens; the second sends the files over that
// association. Files failing in either pass stay in items, so the summary counts them.
int CmdStoreRun(int argc, char** argv) {
  RequesterOptions o;
  std::vector<std::string> names;
  if (int rc = ParseRequester("store", argc, argv, &o, &names)) return rc;
  if (names.empty()) return Complain("store", "needs at least one FILE or DIR; see --help", kExitUsage);
  std::vector<std::string> missing;
  const std::vector<std::string> files = ExpandInputs(names, &missing);
  // An unreadable folder doesn't stop the others from being sent; it bars exit code 0 at the end.
  for (const std::string& m : missing) Complain("store", m + ": folder not fully readable", kExitFailed);

  // The classes and syntaxes of the files decide the proposal.
  std::vector<StoreItem> items;
  std::map<std::string, Proposal> general;                         // per class
  std::map<std::pair<std::string, std::string>, bool> compressed;  // (class, ts)
  size_t readable = 0;
  {
    // Lives in a block of its own so that it is gone before StoreRequester starts its own progress
    // line.
    Progress scan(files.size());
    for (const std::string& f : files) {
      StoreItem it;
      it.path = f;
      scan.Step(f);
      VDicomDS ds;
      if (!LoadFile(&ds, f, 0, &it.why)) {
        items.push_back(it);
        continue;
      }
      it.sopClass = ValueText(ds, 0x00080016);
      it.sopInstance = ValueText(ds, 0x00080018);
      it.ts = ValueText(ds, 0x00020010);
      if (it.sopClass.empty() || it.sopInstance.empty()) {
        it.why = "no SOP Class UID or SOP Instance UID";
        items.push_back(it);
        continue;
      }
      ++readable;
      if (Uncompressed(it.ts)) {
        Proposal& p = general[it.sopClass];
        p.abstractSyntax = it.sopClass;
        // The two little endian syntaxes are added to every class further down, so listing them
        // here would offer them twice. Other uncompressed syntaxes come first in the list.
        if (!it.ts.empty() && it.ts != kExplicitLE && it.ts != kImplicitLE) {
          bool have = false;
          for (const std::string& t : p.transfers) have = have || t == it.ts;
          if (!have) p.transfers.push_back(it.ts);
        }
      } else {
        // Each compressed syntax needs its own context, as the peer picks a single syntax per
        // context. CT files in explicit VR, big endian and JPEG give two: one offering big endian,
        // explicit and implicit VR, and one offering JPEG alone.
        compressed[{it.sopClass, it.ts}] = true;
      }
      items.push_back(it);
    }
  }
  std::vector<Proposal> proposals;
  for (auto& [cls, p] : general) {
    p.transfers.push_back(kExplicitLE);
    p.transfers.push_back(kImplicitLE);
    proposals.push_back(p);
  }
  // Appended after the uncompressed contexts, so the limit of 128 cuts compressed ones first.
  for (const auto& [key, unused] : compressed) proposals.push_back({key.first, {key.second}});
  if (proposals.size() > 128) {
    // Odd identifiers 1..255: what does not fit is not sent.
    for (size_t i = 128; i < proposals.size(); ++i)
      for (StoreItem& it : items)
        if (it.why.empty() && it.sopClass == proposals[i].abstractSyntax &&
            (proposals[i].transfers.size() == 1 && it.ts == proposals[i].transfers[0]))
          it.why = "more than 128 presentation contexts needed; not proposed";
    // Comes after the marking above, which still reads the entries dropped here. An uncompressed
    // class beyond the limit is not marked there; its files get their reason in Next(), where no
    // accepted context is found.
    proposals.resize(128);
  }

  // Stays true when no file was readable: no association is opened then, and no network failure
  // may be reported.
  bool ended = true;
  size_t stored = 0;
  std::string failure;
  if (readable > 0) {
    StoreRequester scu(o, &items);
    scu.proposals = proposals;
    ended = scu.Run();
    // A run that broke off midway has not wiped its progress line, and the messages below need a
    // clear one.
    scu.ClearProgress();
    stored = scu.stored;
    if (!ended) {
      failure = scu.failure;
      scu.MarkUnsent("not sent: " + failure);
    }
  }
  size_t failed = 0;
  for (const StoreItem& it : items)
    if (!it.ok) {
      ++failed;
      Complain("store", it.path + ": " + (it.why.empty() ? "not stored" : it.why), kExitFailed);
    }
  std::printf("stored %zu of %zu file%s", stored, items.size(), items.size() == 1 ? "" : "s");
  if (failed) std::printf("; %zu failed", failed);
  std::printf("\n");
  // The code Complain returns is dropped on purpose: the tests below choose between partial,
  // failed and network.
  if (!ended) Complain("store", failure, kExitNetwork);
  if (!missing.empty() && stored > 0) return kExitPartial;
  if (items.empty()) return Complain("store", "no files found", kExitFailed);
  // Looks at the files alone, so the result is 0 even if the release went wrong after the last one
  // was stored. Otherwise, 2 of 3 files stored give partial, and none stored gives network if at
  // least one was readable.
  if (failed == 0 && missing.empty()) return kExitOk;
  if (stored > 0) return kExitPartial;
  if (readable == 0) return kExitFailed;
  return kExitNetwork;
}

// An acceptor of the example library with a line for each connection it takes.
template <class Server>
class LoggedServer : public Server {
public:
  // Accepts the options type of whichever server it wraps, StoreOptions or QrOptions, and passes
  // it on unchanged.
  template <class Options>
  LoggedServer(const char* pszCommand, const Options& options) : Server(options), m_pszCommand(pszCommand) {}

private:
  void OnAccept(int nError) override {
    // The base class decides whether to take the connection, so the count before and after shows
    // whether a client was added. The explicit this-> is needed because the base depends on a
    // template parameter.
    const V_UINT32 before = this->GetClientCount();
    Server::OnAccept(nError);
    if (nError) {
      std::fprintf(stderr, "vkdicom %s: accept failed: %s\n", m_pszCommand, ErrorText(nError).c_str());
      return;
    }
    if (this->GetClientCount() <= before) return;
    // Relies on the newest client being the last in the list.
    VDicomNet* c = this->GetClient(this->GetClientCount() - 1);
    V_WCHAR addr[64] = {};
    V_UINT16 port = 0;
    if (c && c->GetPeerInfo(addr, 64, &port) == DICOM_SUCCESS)
      std::fprintf(stderr, "association from %s:%u\n", ToUtf8(addr).c_str(), unsigned(port));
    else
      std::fprintf(stderr, "association from an unknown peer\n");
  }
  const char* m_pszCommand;
};
using ListenServer = LoggedServer<vkex::StoreServer>;

int CmdListenRun(int argc, char** argv) {
  vkex::StoreOptions o;
  o.aet = "VKDICOM";
  o.verbose = true;
  // Set before the options are read, so that --flat can switch it off.
  o.studyFolders = true;
  std::string port;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    auto value = [&]() {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    if (a == "--out" || a == "--aet" || a == "--bind" || a == "--max-pdu") {
      if (!value()) return Complain("listen", a + " needs a value", kExitUsage);
      if (a == "--out") {
        o.outDir = v;
      } else if (a == "--aet") {
        if (!ValidAet(v)) return Complain("listen", "'" + v + "' is no AE title", kExitUsage);
        o.aet = v;
      } else if (a == "--bind") {
        o.bind = v;
      } else {
        const auto n = ParseCount(v);
        // Unlike the requesters, the acceptor refuses 0 here, so "no limit" can't be asked for.
        if (!n || *n > 0xFFFFFFFFul || *n < 8 || (*n & 1))
          return Complain("listen", "--max-pdu wants an even number from 8, not '" + v + "'", kExitUsage);
        o.maxPdu = V_UINT32(*n);
      }
    } else if (a == "--require-called-aet") {
      o.requireCalledAet = true;
    } else if (a == "--flat") {
      o.studyFolders = false;
    } else if (a.size() > 1 && a[0] == '-') {
      return Complain("listen", "unknown option " + a, kExitUsage);
    } else if (port.empty()) {
      port = a;
    } else {
      return Complain("listen", "unexpected argument '" + a + "'", kExitUsage);
    }
  }
  const auto n = ParseCount(port);
  // 0 is allowed, unlike for a requester, and leaves the choice of port to the system.
  if (port.empty() || !n || *n > 65535) return Complain("listen", "needs PORT (0 to 65535); see --help", kExitUsage);
  if (o.outDir.empty()) return Complain("listen", "needs --out DIR", kExitUsage);
  o.port = V_UINT16(*n);
  std::error_code ec;
  // Its error is not looked at: the test on the next line decides, whether the folder was there
  // before or has just been made. Both calls take an error code because CmdListen catches nothing
  // but std::bad_alloc.
  std::filesystem::create_directories(o.outDir, ec);
  if (!std::filesystem::is_directory(o.outDir, ec)) return Complain("listen", o.outDir + ": not a usable folder", kExitFailed);
  ListenServer server("listen", o);
  if (int rc = server.Start())
    return Complain("listen", "cannot listen on " + o.bind + ":" + port + ": " + ErrorText(rc), kExitFailed);
  V_WCHAR addr[64] = {};
  // Preset to the requested port, which is then what gets printed if the server can't tell its
  // address; with PORT 0 the call supplies the real one.
  V_UINT16 actual = o.port;
  server.GetHostInfo(addr, 64, &actual);
  std::fprintf(stderr, "listening on %s:%u as %s, filing into %s%s\n", o.bind.c_str(), unsigned(actual),
               o.aet.c_str(), o.outDir.c_str(), o.studyFolders ? ", one folder per study" : "");
  // Blocks until SIGINT or SIGTERM, so the count of stored objects below is that of the whole
  // session.
  const int rc = vkex::RunUntilSignal(server);
  std::fprintf(stderr, "stopped; %llu object%s stored\n", static_cast<unsigned long long>(server.Stored()),
               server.Stored() == 1 ? "" : "s");
  return rc == 0 ? kExitOk : kExitFailed;
}

constexpr char kQrscpUsage[] =
    "usage: vkdicom qrscp PORT --db DIR [--aet AE] [--bind ADDR] [--dest AE=HOST:PORT]...\n"
    "                     [--max-pdu N]\n"
    "A query/retrieve acceptor over the DICOM files in DIR and its subfolders (indexed at\n"
    "start): C-FIND at the PATIENT, STUDY, SERIES and IMAGE levels of the patient and\n"
    "study root models, C-MOVE to the destinations named by --dest only, C-GET, C-CANCEL\n"
    "and C-ECHO. Logs each association on stderr. PORT 0 lets the system choose; the port\n"
    "in use is printed. Stops on SIGINT or SIGTERM.\n"
    "  --db DIR      the folder of files to answer from\n"
    "  --aet AE      our AE title (also the calling title of C-MOVE), default VKDICOM\n"
    "  --bind ADDR   the address to listen on, default 127.0.0.1 (0.0.0.0: every one)\n"
    "  --dest AE=HOST:PORT  a C-MOVE destination; repeat for more\n"
    "  --max-pdu N   the largest PDU we receive, default 16384\n"
    "Exit codes: 0 stopped by a signal; 1 failure (cannot listen, DIR not a folder); 2 usage\n"
    "error.\n";

using QrListenServer = LoggedServer<vkex::QrServer>;

// Same course as CmdListenRun, but --db must name an existing folder: nothing is created, since an
// empty new one would have nothing to answer from.
int CmdQrscpRun(int argc, char** argv) {
  vkex::QrOptions o;
  o.aet = "VKDICOM";
  std::string port;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    std::string v;
    if (a == "--db" || a == "--aet" || a == "--bind" || a == "--max-pdu" || a == "--dest") {
      if (i + 1 >= argc) return Complain("qrscp", a + " needs a value", kExitUsage);
      v = argv[++i];
      if (a == "--db") {
        o.db = v;
      } else if (a == "--aet") {
        if (!ValidAet(v)) return Complain("qrscp", "'" + v + "' is no AE title", kExitUsage);
        o.aet = v;
      } else if (a == "--bind") {
        o.bind = v;
      } else if (a == "--max-pdu") {
        const auto n = ParseCount(v);
        if (!n || *n > 0xFFFFFFFFul || *n < 8 || (*n & 1))
          return Complain("qrscp", "--max-pdu wants an even number from 8, not '" + v + "'", kExitUsage);
        o.maxPdu = V_UINT32(*n);
      } else {
        // The first "=" ends the AE title and the last ":" starts the port, so the host may
        // contain colons: "PACS=::1:104" gives PACS, ::1 and 104. A colon right after the "="
        // means an empty host and is refused.
        const size_t eq = v.find('='), colon = v.rfind(':');
        const auto n = colon == std::string::npos ? std::nullopt : ParseCount(v.substr(colon + 1));
        if (eq == std::string::npos || colon == std::string::npos || colon < eq || colon == eq + 1 || !n || *n == 0 ||
            *n > 65535)
          return Complain("qrscp", "--dest wants AE=HOST:PORT, not '" + v + "'", kExitUsage);
        const std::string ae = v.substr(0, eq);
        if (!ValidAet(ae)) return Complain("qrscp", "'" + ae + "' is no AE title", kExitUsage);
        // Naming the same AE title again replaces its earlier destination.
        o.dests[ae] = {v.substr(eq + 1, colon - eq - 1), V_UINT16(*n)};
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return Complain("qrscp", "unknown option " + a, kExitUsage);
    } else if (port.empty()) {
      port = a;
    } else {
      return Complain("qrscp", "unexpected argument '" + a + "'", kExitUsage);
    }
  }
  const auto n = ParseCount(port);
  if (port.empty() || !n || *n > 65535) return Complain("qrscp", "needs PORT (0 to 65535); see --help", kExitUsage);
  if (o.db.empty()) return Complain("qrscp", "needs --db DIR", kExitUsage);
  o.port = V_UINT16(*n);
  std::error_code ec;
  if (!std::filesystem::is_directory(o.db, ec)) return Complain("qrscp", o.db + ": not a folder", kExitFailed);
  QrListenServer server("qrscp", o);
  if (int rc = server.Start())
    return Complain("qrscp", "cannot listen on " + o.bind + ":" + port + ": " + ErrorText(rc), kExitFailed);
  V_WCHAR addr[64] = {};
  V_UINT16 actual = o.port;
  server.GetHostInfo(addr, 64, &actual);
  // Printed once Start() has succeeded, and before the loop that serves the queries.
  std::fprintf(stderr, "indexed %zu file%s in %s\n", server.Records().size(), server.Records().size() == 1 ? "" : "s",
               o.db.c_str());
  for (const auto& [ae, where] : o.dests)
    std::fprintf(stderr, "C-MOVE destination %s at %s:%u\n", ae.c_str(), where.first.c_str(), unsigned(where.second));
  std::fprintf(stderr, "listening on %s:%u as %s\n", o.bind.c_str(), unsigned(actual), o.aet.c_str());
  const int rc = vkex::RunUntilSignal(server);
  std::fprintf(stderr, "stopped\n");
  return rc == 0 ? kExitOk : kExitFailed;
}

constexpr char kFindUsage[] =
    "usage: vkdicom find HOST PORT --level PATIENT|STUDY|SERIES|IMAGE [-k KEY[=VALUE]]...\n"
    "                   [--model patient|study] [--aet AE] [--call AE] [--max-pdu N] [--timeout S]\n"
    "Sends one C-FIND with an identifier of the level and the keys, and prints each match\n"
    "the peer returns (tag, VR, name, value) and the final status.\n"
    "  --level L     the query/retrieve level\n"
    "  -k KEY=VALUE  a matching key (VALUE may use the wildcards * and ?, or a range A-B);\n"
    "                -k KEY alone asks for the element to be returned. KEY is a keyword\n"
    "                (PatientName, StudyDate, ...) or a tag (gggg,eeee), gggg,eeee or\n"
    "                ggggeeee; the VR is that of the data dictionary\n"
    "  --model M     the information model: study (default) or patient (default for\n"
    "                --level PATIENT)\n";

constexpr char kFindExit[] =
    "Exit codes: 0 the query ended with success (also with no match); 2 usage error; 3\n"
    "network or peer failure (no connection, rejection, abort, time-out, a failure or\n"
    "cancel status).\n";

// CmdFindRun proposes one of these two, chosen by --model. A peer that supports just the other
// root therefore accepts no context, and the query is not sent.
constexpr const char* kPatientRootFind = "1.2.840.10008.5.1.4.1.2.1.1";
constexpr const char* kStudyRootFind = "1.2.840.10008.5.1.4.1.2.2.1";

// One line per element of a match, nested sequences indented.
void PrintMatch(VDicomDS& ds, pDICOMELEMENT parent, int depth) {
  // Goes through the elements of one level; the call at the end of the loop descends into
  // children, two columns further in for each level.
  for (pDICOMELEMENT e = ds.GetFirstElement(parent, TRUE, TRUE); e; e = ds.GetNextElement(e, TRUE, TRUE)) {
    // The received set carries file meta elements of its own: not part of the match.
    if (depth == 0 && (e->nTag >> 16) == 0x0002) continue;
    // Stays "?" for tags the dictionary lacks, such as private ones.
    std::string name = "?";
    if (pDICOMTAG t = V_DicomFindTag(e->nTag); t && t->pszName) name = ToUtf8(t->pszName);
    std::string value;
    if (e->nLength != 0xFFFFFFFFu) {
      // Called twice: without a buffer for the size needed, then to fill it. Values of 1 MiB (1 <<
      // 20) and more are left out, and the line then ends after the colon.
      const V_UINT32 n = ds.GetConvertValueA(e, nullptr);
      if (n > 0 && n < (1u << 20)) {
        std::string buf(n, '\0');
        ds.GetConvertValueA(e, buf.data());
        // Goes through c_str() so the value ends at the first NUL and the rest of the buffer is
        // not printed.
        value.assign(buf.c_str());
      }
    }
    std::printf("%*s%s %s %s: %s\n", 2 + 2 * depth, "", TagText(e->nTag).c_str(), VRLetters(e->nVR).c_str(),
                name.c_str(), value.c_str());
    if (e->nLength == 0xFFFFFFFFu) PrintMatch(ds, e, depth + 1);
  }
}

class FindRequester : public Requester {
public:
  // Does not own the identifier, which must stay alive until Run() returns.
  FindRequester(const RequesterOptions& o, std::string sopClass, VDicomDS* pIdentifier)
      : Requester("find", o), m_class(std::move(sopClass)), m_pIdentifier(pIdentifier) {}
  size_t matches = 0;
  bool answered = false;
  V_UINT16 status = 0xFFFF;

private:
  void Next() override {
    // Second call, after the final response: nothing is left but to release. Pending responses
    // don't come through here.
    if (m_sent) return Release();
    m_sent = true;
    std::string ts;
    const V_UINT8 id = AcceptedContext(m_class, [](const std::string&) { return true; }, &ts);
    if (!id) return Release();
    const int rc = SendCFindRequest(id, 1, FromUtf8(m_class).c_str(), 0, m_pIdentifier);
    if (rc != DICOM_SUCCESS) Fail("cannot send the C-FIND: " + ErrorText(rc));
  }
  void OnReceiveCFindResponse(V_UINT8, V_UINT16 nMessageID, const V_WCHAR*, V_UINT16 nStatus,
                              VDicomDS* pDS) override {
    if (nMessageID != 1) return Fail("a C-FIND response that answers no request");
    // The two pending statuses: each carries one match and more responses follow, so the method
    // returns without Next(). Releasing here would cut the query short.
    if (nStatus == 0xFF00 || nStatus == 0xFF01) {
      ++matches;
      std::printf("match %zu\n", matches);
      if (pDS) PrintMatch(*pDS, nullptr, 0);
      return;
    }
    // Set by the final status alone, so matches without a closing response count as a failed
    // query.
    answered = true;
    status = nStatus;
    Next();
  }
  std::string m_class;
  VDicomDS* m_pIdentifier;
  bool m_sent = false;
};

bool PutKey(VDicomDS& ds, V_UINT32 nTag, V_UINT16 nVR, std::string value) {
  // Reuses an element already there, so a key given twice stays a single element. A second mention
  // without a value leaves the first value in place.
  pDICOMELEMENT e = ds.FindFirstElement(nullptr, nTag, TRUE);
  if (!e) e = ds.InsertElement(nullptr, FALSE, nTag, nVR, nVR == (('S' << 8) | 'Q'), 0xFFFFFFFF);
  if (!e) return false;
  // A zero-length element is how a C-FIND asks for an attribute back without matching on it.
  if (value.empty()) return true;
  // DICOM values have even length: UIDs are filled up with a NUL, other text with a space, so
  // "STUDY" goes out as six bytes.
  if (value.size() & 1) value.push_back(nVR == (('U' << 8) | 'I') ? '\0' : ' ');
  return ds.SetBinaryValue(e, value.data(), V_UINT32(value.size()));
}

int CmdFindRun(int argc, char** argv) {
  // The find options first; the rest are the requester's.
  std::string level, model;
  std::vector<std::pair<V_UINT32, std::string>> keys;
  // Holds what find doesn't know itself, in the original order, so that ParseRequester can read it
  // like a command line of its own.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--level" || a == "-k" || a == "--model") {
      if (i + 1 >= argc) return Complain("find", a + " needs a value", kExitUsage);
      const std::string v = argv[++i];
      if (a == "--level") {
        level = v;
      } else if (a == "--model") {
        model = v;
      } else {
        // Splits at the first "=", so the value may contain more of them. Without one, substr
        // takes the whole text as the key.
        const size_t eq = v.find('=');
        const std::string key = v.substr(0, eq);
        const auto tag = ParseTagOrKeyword(key);
        if (!tag)
          return Complain("find", "'" + key + "' is neither a tag (gggg,eeee) nor a keyword of the data dictionary",
                          kExitUsage);
        // More than a courtesy: the loop that builds the identifier reads the VR from the
        // dictionary entry without testing the pointer again.
        if (!V_DicomFindTag(*tag)) return Complain("find", TagText(*tag) + " is not in the data dictionary", kExitUsage);
        // Group 0002 is file meta information and group 0000 belongs to the command; neither has a
        // place in a query identifier.
        if ((*tag >> 16) == 0x0002 || (*tag >> 16) == 0x0000)
          return Complain("find", TagText(*tag) + " cannot be a key", kExitUsage);
        keys.emplace_back(*tag, eq == std::string::npos ? std::string() : v.substr(eq + 1));
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (level != "PATIENT" && level != "STUDY" && level != "SERIES" && level != "IMAGE")
    return Complain("find", "needs --level PATIENT, STUDY, SERIES or IMAGE", kExitUsage);
  // The default depends on the level because the study root model starts at STUDY. An explicit
  // --model study with PATIENT is refused below.
  if (model.empty()) model = level == "PATIENT" ? "patient" : "study";
  if (model != "patient" && model != "study") return Complain("find", "--model is patient or study", kExitUsage);
  if (model == "study" && level == "PATIENT")
    return Complain("find", "the study root model has no PATIENT level", kExitUsage);
  RequesterOptions o;
  std::vector<std::string> extra;
  if (int rc = ParseRequester("find", int(rest.size()), rest.data(), &o, &extra)) return rc;
  if (!extra.empty()) return Complain("find", "unexpected argument '" + extra[0] + "'", kExitUsage);

  // Declared before the requester that points to it, so it outlives the whole run.
  VDicomDS identifier;
  if (!PutKey(identifier, 0x00080052, ('C' << 8) | 'S', level))
    return Complain("find", "cannot build the identifier", kExitFailed);
  for (const auto& [tag, value] : keys) {
    pDICOMTAG t = V_DicomFindTag(tag);
    if (!PutKey(identifier, tag, t->nVR, value))
      return Complain("find", "cannot put " + TagText(tag) + " into the identifier", kExitUsage);
  }
  const std::string sopClass = model == "patient" ? kPatientRootFind : kStudyRootFind;
  FindRequester scu(o, sopClass, &identifier);
  scu.proposals.push_back({sopClass, {kExplicitLE, kImplicitLE}});
  const bool ended = scu.Run();
  if (scu.answered)
    std::printf("C-FIND: %zu match%s, status %s\n", scu.matches, scu.matches == 1 ? "" : "es",
                StatusText(scu.status).c_str());
  if (!ended) return Complain("find", scu.failure, kExitNetwork);
  // A run that ended well without a final status means that Next() found no accepted context and
  // released at once.
  if (!scu.answered) return Complain("find", "the peer did not accept " + UidName(sopClass), kExitNetwork);
  if (scu.status != 0) return Complain("find", "the C-FIND did not succeed", kExitNetwork);
  return kExitOk;
}

// Looks at every argument before any is parsed, so a request for help wins over mistakes elsewhere
// on the line, and even when it stands where an option's value would.
bool WantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (IsHelp(argv[i])) return true;
  return false;
}

}  // namespace

int CmdEcho(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf("%s%s%s", kEchoUsage, kRequesterOptions, kEchoExit);
    return kExitOk;
  }
  // Only running out of memory is turned into an exit code here; other exceptions pass through to
  // the caller.
  try {
    return CmdEchoRun(argc, argv);
  } catch (const std::bad_alloc&) {
    return Complain("echo", "out of memory", kExitFailed);
  }
}

int CmdStore(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf("%s%s%s", kStoreUsage, kRequesterOptions, kStoreExit);
    return kExitOk;
  }
  try {
    return CmdStoreRun(argc, argv);
  } catch (const std::bad_alloc&) {
    return Complain("store", "out of memory", kExitFailed);
  }
}

int CmdListen(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf("%s", kListenUsage);
    return kExitOk;
  }
  // Covers the serving phase as well, since the server lives inside CmdListenRun.
  try {
    return CmdListenRun(argc, argv);
  } catch (const std::bad_alloc&) {
    return Complain("listen", "out of memory", kExitFailed);
  }
}

int CmdQrscp(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf("%s", kQrscpUsage);
    return kExitOk;
  }
  try {
    return CmdQrscpRun(argc, argv);
  } catch (const std::bad_alloc&) {
    return Complain("qrscp", "out of memory", kExitFailed);
  }
}

int CmdFind(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    // Three parts in reading order: the command's own options, those shared by the requesters, and
    // the exit codes.
    std::printf("%s%s%s", kFindUsage, kRequesterOptions, kFindExit);
    return kExitOk;
  }
  try {
    return CmdFindRun(argc, argv);
  } catch (const std::bad_alloc&) {
    return Complain("find", "out of memory", kExitFailed);
  }
}
