// The storage acceptor of the example programs.
#include "Acceptor.hpp"

#include <VKDicom/VDicomUID.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkex {

namespace {

constexpr const char* kVerification = "1.2.840.10008.1.1";
constexpr const char* kImplementationClass = "2.25.286431620451418234570151239577264373145";
constexpr const char* kImplementationVersion = "VK_EXAMPLES";

// Packs the two letters of a value representation with the first one in the high byte, so 'U','I'
// gives 0x5549.
V_UINT16 Vr(char a, char b) { return V_UINT16((V_UINT16(V_UINT8(a)) << 8) | V_UINT8(b)); }

// A top-level text value without padding ("" when absent).
std::string Text(VDicomDS* pDS, V_UINT32 nTag) {
  // The search covers the top level, so a tag that occurs just inside a sequence item is not
  // found.
  pDICOMELEMENT p = pDS->FindFirstElement(nullptr, nTag, TRUE);
  // The 1024-byte ceiling also catches an undefined length, 0xFFFFFFFF, before it could size the
  // string.
  if (!p || p->nLength == 0 || p->nLength > 1024) return {};
  std::string s(p->nLength, '\0');
  if (!pDS->GetBinaryValue(p, s.data(), p->nLength)) return {};
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

// Overwrites the element if the data set already has it and inserts it otherwise, so one tag does
// not end up twice. False means the insertion or the write failed.
bool PutBytes(VDicomDS* pDS, V_UINT32 nTag, V_UINT16 nVR, const void* p, V_UINT32 n) {
  pDICOMELEMENT e = pDS->FindFirstElement(nullptr, nTag, TRUE);
  if (!e) e = pDS->InsertElement(nullptr, FALSE, nTag, nVR, FALSE, 0xFFFFFFFF);
  return e && pDS->SetBinaryValue(e, p, n);
}

// A UID value must have even length and is padded with a null, not a space: the 17 characters of
// "1.2.840.10008.1.2" become 18 bytes. The string is taken by value, so the caller's copy stays
// unpadded.
bool PutUid(VDicomDS* pDS, V_UINT32 nTag, std::string s) {
  if (s.size() & 1) s.push_back('\0');
  return PutBytes(pDS, nTag, Vr('U', 'I'), s.data(), V_UINT32(s.size()));
}

// Composite objects are stored whatever their class is called ("Comprehensive SR" has
// no "Storage" in its name): every class under the storage root, and any other known
// class whose name says it is a storage class.
bool IsStorageClass(const std::string& uid) {
  static constexpr char kStorageRoot[] = "1.2.840.10008.5.1.4.1.1.";
  // sizeof counts the terminating null, hence the minus one. The size test refuses the bare root:
  // at least one character has to follow its last dot.
  if (uid.rfind(kStorageRoot, 0) == 0 && uid.size() > sizeof kStorageRoot - 1) return true;
  const std::u16string w = Wide(uid);
  pDICOMUID p = VDicomUID::Find(w.c_str());
  if (!p || p->nType != DICOM_UID_TYPE_CLASS) return false;
  const std::string name = Narrow(p->pszName);
  return name.find("Storage") != std::string::npos;
}

// The prefix covers the JPEG and related families; the second UID is RLE Lossless, which lies
// outside that prefix.
bool IsEncapsulated(const std::string& ts) {
  return ts.rfind("1.2.840.10008.1.2.4.", 0) == 0 || ts == "1.2.840.10008.1.2.5";
}

// A peer's UID becomes a file name only when it is digits and dots.
bool SafeName(const std::string& uid) {
  // 64 characters is the DICOM limit for a UID. An empty UID fails as well, so callers fall back
  // to a generated name.
  if (uid.empty() || uid.size() > 64) return false;
  for (char c : uid)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
  // Refusing a leading dot rules out "." and ".." as well as hidden names; a slash has already
  // failed the character test above.
  return uid.front() != '.';
}

}  // namespace

// Widens unit by unit with no decoding, which is right for ASCII text alone.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A null pointer gives "", and a unit of 0x80 or above becomes '?', so the result is plain ASCII
// with one character per unit.
std::string Narrow(const V_WCHAR* p) {
  std::string s;
  for (; p && *p; ++p) s.push_back(*p < 0x80 ? char(*p) : '?');
  return s;
}

// ---------------------------------------------------------------- connection

StoreConnection::StoreConnection(StoreServer* pServer)
    : VDicomNet(nullptr, DICOM_SECURE_NONE), lastActivity(time(nullptr)), m_pServer(pServer) {}

// Any received PDU restarts the idle clock that Sweep compares with idleTimeout, even one reported
// with an error.
void StoreConnection::OnReceive(int nError, V_UINT8 nType, V_UINT8*, V_UINT32) {
  lastActivity = time(nullptr);
  if (nError && m_pServer->Options().verbose) std::fprintf(stderr, "receive error %d on PDU type %d\n", nError, nType);
}

void StoreConnection::OnSend(int nError, V_UINT8 nType, V_UINT32) {
  // After a reject or a release response the peer closes; close our side once it left.
  if (!nError && closeWhenSent && (nType == 0x03 || nType == 0x06) && GetQueueSend() == 0) Close();
}

// Checks the called title and the association limit first, then answers each proposed presentation
// context. A rejected request returns early and so never sets counted.
void StoreConnection::OnReceiveAssociateRequest(VDicomAssociate* rq) {
  const StoreOptions& o = m_pServer->Options();
  V_WCHAR sz[65] = {};
  rq->GetCalled(sz, 65);
  std::string called = Narrow(sz);
  while (!called.empty() && called.back() == ' ') called.pop_back();
  if (o.requireCalledAet && called != o.aet) {
    // Set before the send, so OnSend finds the flag even if the reject leaves during the call.
    closeWhenSent = true;
    // Permanent rejection by the service user: called AE title not recognized.
    SendAssociateReject(1, 1, 7);
    return;
  }
  // This association is not counted yet, hence >=: with a limit of 2 and two active ones, the
  // third is refused. The refusal is transient (result 2, local limit exceeded), so the peer may
  // try again later.
  if (o.maxAssociations && m_pServer->Associations() >= o.maxAssociations) {
    closeWhenSent = true;
    SendAssociateReject(2, 3, 2);
    return;
  }
  VDicomAssociate ac(FALSE);
  // The called title has to be copied out before the next call reuses sz for the calling title.
  ac.SetCalled(sz);
  rq->GetCalling(sz, 65);
  ac.SetCalling(sz);
  ac.SetApplication(u"1.2.840.10008.3.1.1.1");
  // An odd length or one below 8 is not announced; the 16384 default is used instead.
  if (o.maxPdu >= 8 && !(o.maxPdu & 1))
    ac.SetMaxLength(TRUE, o.maxPdu);
  else
    ac.SetMaxLength(FALSE, 16384);
  ac.SetImplementClassA(TRUE, kImplementationClass);
  ac.SetImplementVersionA(TRUE, kImplementationVersion);
  std::vector<std::string> order = o.tsOrder;
  // Default preference: explicit little endian, implicit little endian, explicit big endian, then
  // deflated.
  if (order.empty())
    order = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2.1.99"};
  const V_UINT32 n = rq->GetPresentationCount();
  for (V_UINT32 i = 0; i < n; ++i) {
    const V_UINT8 id = rq->GetPresentation(i);
    const char* pszAbstract = rq->GetAbstractA(id);
    const std::string abstractSyntax = pszAbstract ? pszAbstract : "";
    const bool bKnown = abstractSyntax == kVerification || IsStorageClass(abstractSyntax);
    std::string chosen;
    if (bKnown || o.promiscuous) {
      std::vector<std::string> proposed;
      for (V_UINT32 t = 0; t < rq->GetTransferCount(id); ++t)
        if (const char* p = rq->GetTransferA(id, t)) proposed.emplace_back(p);
      // The server's order decides, not the peer's: if the peer proposes implicit before explicit
      // and the order lists explicit first, explicit is chosen.
      for (const std::string& want : order) {
        for (const std::string& p : proposed)
          if (p == want) chosen = p;
        if (!chosen.empty()) break;
      }
      // Compressed syntaxes are a fallback, taken in the peer's order when nothing in the
      // preference list was proposed. Listing one in tsOrder gives it a rank of its own.
      if (chosen.empty())
        for (const std::string& p : proposed)
          if (IsEncapsulated(p)) {
            chosen = p;
            break;
          }
    }
    // Result 3 means the abstract syntax is not supported, 4 that none of the transfer syntaxes
    // is, and 0 acceptance.
    const V_UINT8 nResult = !(bKnown || o.promiscuous) ? 3 : chosen.empty() ? 4 : 0;
    ac.AddPresentationA(id, nResult, pszAbstract ? pszAbstract : "");
    // A refused context still carries a transfer syntax item, whose value has no meaning to the
    // peer.
    ac.AddTransferA(id, nResult == 0 ? chosen.c_str() : "1.2.840.10008.1.2");
    if (rq->IsRoleSelect(id)) ac.SetRoleSelect(id, TRUE, rq->GetUserRole(id), rq->GetProviderRole(id));
  }
  // The slot is taken only once the accept has been handed over successfully; Associations() skips
  // this connection until then.
  if (SendAssociateAccept(&ac) == DICOM_SUCCESS) counted = true;
}

void StoreConnection::OnReceiveCEchoRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass) {
  SendCEchoResponse(nID, nMessageID, pszClass, 0x0000);
}

// Returns the C-STORE status and sends nothing itself. The class check comes before the ignore
// option, so a mismatch is reported even when nothing is to be stored.
V_UINT16 StoreConnection::Store(V_UINT8, const std::string& cls, const std::string& instance, VDicomDS* pDS) {
  if (!pDS) return 0xC000;
  const std::string dsClass = Text(pDS, 0x00080016);
  if (dsClass != cls) return 0xA900;
  if (m_pServer->Options().ignore) return 0x0000;
  // The data set's own instance UID takes precedence over the one in the command, which serves if
  // the data set has none.
  std::string uid = Text(pDS, 0x00080018);
  if (uid.empty()) uid = instance;
  // The meta information of the file.
  const V_UINT8 version[2] = {0, 1};
  if (!PutBytes(pDS, 0x00020001, Vr('O', 'B'), version, 2) || !PutUid(pDS, 0x00020002, cls) ||
      !PutUid(pDS, 0x00020003, uid) || !PutUid(pDS, 0x00020012, kImplementationClass))
    return 0xA700;
  std::string version16 = kImplementationVersion;
  // Text is padded with a space where a UID takes a null; the 11 characters of the version name
  // become 12.
  if (version16.size() & 1) version16.push_back(' ');
  if (!PutBytes(pDS, 0x00020013, Vr('S', 'H'), version16.data(), V_UINT32(version16.size()))) return 0xA700;
  const std::string ts = Text(pDS, 0x00020010);
  // Only the file name is replaced when the UID cannot serve as one; the meta information written
  // above keeps the UID as received.
  const std::string name = SafeName(uid) ? uid : m_pServer->NextName();
  std::string folder = m_pServer->Options().outDir;
  if (m_pServer->Options().studyFolders) {
    folder += "/" + m_pServer->StudyFolder(Text(pDS, 0x0020000D));
    // An existing folder is the normal case from a study's second object on. mkdir makes one
    // level, so outDir itself has to exist.
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return 0xA700;
  }
  const std::string path = folder + "/" + name + ".dcm";
  const std::u16string wpath = Wide(path);
  V_UINT16 nFlags = DS_METAHEADER_PRESENT | DS_GROUP_LENGTHS;
  // The flag follows the transfer syntax recorded in the data set, which this method reads but
  // does not set.
  if (ts == "1.2.840.10008.1.2.1.99") nFlags |= DS_DEFLATED;
  if (pDS->SaveDS(wpath.c_str(), nFlags) != DICOM_SUCCESS) return 0xA700;
  m_pServer->CountStored();
  return 0x0000;
}

void StoreConnection::OnReceiveCStoreRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass,
                                             const V_WCHAR* pszInstance, V_UINT16, const V_WCHAR*, V_UINT16,
                                             VDicomDS* pDS) {
  const std::string cls = Narrow(pszClass), instance = Narrow(pszInstance);
  const V_UINT16 nStatus = Store(nID, cls, instance, pDS);
  if (m_pServer->Options().verbose) std::fprintf(stderr, "C-STORE %s: status 0x%04X\n", instance.c_str(), nStatus);
  // Every outcome of Store is answered, failures included, since the peer waits for a response to
  // each request.
  SendCStoreResponse(nID, nMessageID, pszClass, pszInstance, nStatus);
}

void StoreConnection::OnReceiveReleaseRequest() {
  closeWhenSent = true;
  SendReleaseResponse();
}

void StoreConnection::OnReceiveAbort(V_UINT8, V_UINT8) { Close(); }

// ---------------------------------------------------------------- server

StoreServer::StoreServer(const StoreOptions& options) : VDicomNet(nullptr, DICOM_SECURE_NONE), m_options(options) {}

StoreServer::~StoreServer() {
  for (StoreConnection* c : m_connections) delete c;
}

// StartUp has to precede Listen. The result is that of Listen.
int StoreServer::Start() {
  VDicomNet::StartUp();
  const std::u16string bind = Wide(m_options.bind);
  return Listen(bind.c_str(), m_options.port, 128);
}

uint32_t StoreServer::Associations() const {
  uint32_t n = 0;
  for (StoreConnection* c : m_connections)
    if (c->counted && c->IsActivated()) ++n;  // a closed one is freed only at the next sweep
  return n;
}

// The process id keeps runs apart and the counter keeps names apart within one run, as in
// vk-4711-1 and vk-4711-2. Files and study folders draw on the same counter.
std::string StoreServer::NextName() { return "vk-" + std::to_string(getpid()) + "-" + std::to_string(++m_nNames); }

std::string StoreServer::StudyFolder(const std::string& studyUid) {
  if (SafeName(studyUid)) return studyUid;
  // The map is keyed by the UID as received, so all objects without a study UID share one
  // generated folder.
  auto it = m_studyFolders.find(studyUid);
  if (it == m_studyFolders.end()) it = m_studyFolders.emplace(studyUid, NextName()).first;
  return it->second;
}

// The connection joins m_connections only after a successful Accept; from then on the server owns
// it and Sweep or the destructor deletes it.
void StoreServer::OnAccept(int nError) {
  if (nError) return;
  StoreConnection* c = new StoreConnection(this);
  if (Accept(c) != DICOM_SUCCESS) {
    delete c;
    return;
  }
  m_connections.push_back(c);
}

// Only reports. The object stays in m_connections until Sweep, so it is not deleted while one of
// its own callbacks may still be running.
void StoreServer::OnClose(int nError, VDicomNet* pNet) {
  if (m_options.verbose && pNet != this) std::fprintf(stderr, "association closed (%d)\n", nError);
}

// Run this between pumps, not from a connection's callback, because it deletes connections. With a
// timeout of 30 a connection last active at second 100 is closed at 130.
void StoreServer::Sweep() {
  const time_t now = time(nullptr);
  for (size_t i = 0; i < m_connections.size();) {
    StoreConnection* c = m_connections[i];
    if (c->IsActivated() && m_options.idleTimeout && now - c->lastActivity >= time_t(m_options.idleTimeout))
      c->Close();
    if (!c->IsActivated()) {
      delete c;
      m_connections.erase(m_connections.begin() + long(i));
      // The erase moved the next connection into slot i, so i must not advance.
      continue;
    }
    ++i;
  }
}

int RunPollLoop(const std::function<bool()>& afterPump) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // The signals must be blocked, or their default action would end the process before the signalfd
  // could report them.
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return 1;
  const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  const int mfd = VDicomNet::GetMessageFd();
  if (sfd < 0 || mfd < 0) return 1;
  bool bBusy = false;
  for (;;) {
    // revents starts at zero, so after an interrupted poll the test below sees no signal and the
    // loop goes on.
    pollfd fds[2] = {{mfd, POLLIN, 0}, {sfd, POLLIN, 0}};
    // One second is the longest idle wait, so afterPump, and Sweep with it, also runs without
    // traffic. Pending work shortens the wait to 1 ms.
    const int r = poll(fds, 2, bBusy ? 1 : 1000);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
    while (VDicomNet::PumpMessages(0) > 0) {
    }
    bBusy = afterPump();
  }
  close(sfd);
  return 0;
}

int RunUntilSignal(StoreServer& server) {
  return RunPollLoop([&server] {
    server.Sweep();
    return false;
  });
}

}  // namespace vkex
