// The query/retrieve acceptor of the example programs.
#include "QueryRetrieve.hpp"

#include <VKDicom/VDicomUID.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace vkex {

namespace {

// Query/Retrieve Level, which selects the kind of entity a request is about and is not itself
// matched.
constexpr V_UINT32 kLevelTag = 0x00080052;
constexpr const char* kImplementationClass = "2.25.286431620451418234570151239577264373145";

V_UINT16 Vr(char a, char b) { return V_UINT16((V_UINT16(V_UINT8(a)) << 8) | V_UINT8(b)); }

// Strips spaces and nulls at the end but only spaces at the start, so values compare without their
// padding.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

std::string Value(VDicomDS* pDS, pDICOMELEMENT p) {
  // An undefined length marks a sequence or encapsulated data, which has no plain value to read.
  if (!p || p->nLength == 0 || p->nLength == 0xFFFFFFFFu || p->nLength > 4096) return {};
  std::string s(p->nLength, '\0');
  if (!pDS->GetBinaryValue(p, s.data(), p->nLength)) return {};
  return Trim(s);
}

// The first three are the patient root find, move and get models; the last three are the same for
// the study root.
bool IsModel(const std::string& uid) {
  static const char* const kModels[] = {"1.2.840.10008.5.1.4.1.2.1.1", "1.2.840.10008.5.1.4.1.2.1.2",
                                        "1.2.840.10008.5.1.4.1.2.1.3", "1.2.840.10008.5.1.4.1.2.2.1",
                                        "1.2.840.10008.5.1.4.1.2.2.2", "1.2.840.10008.5.1.4.1.2.2.3"};
  for (const char* m : kModels)
    if (uid == m) return true;
  return false;
}

bool IsStorage(const std::string& uid) {
  const std::u16string w = Wide(uid);
  pDICOMUID p = VDicomUID::Find(w.c_str());
  return p && p->nType == DICOM_UID_TYPE_CLASS && Narrow(p->pszName).find("Storage") != std::string::npos;
}

// '*' any run, '?' one character.
bool Wildcard(const char* p, const char* s) {
  if (!*p) return !*s;
  // A star either matches nothing more or swallows one character and stays in place. For "A*C"
  // against "ABC" it first tries C against B, fails, swallows B and then matches C.
  if (*p == '*') return Wildcard(p + 1, s) || (*s && Wildcard(p, s + 1));
  return *s && (*p == '?' || *p == *s) && Wildcard(p + 1, s + 1);
}

// Compares one key with one stored value; the key's VR decides between list, range, wildcard and
// exact matching. The order of the tests matters, as each one settles the keys it applies to.
bool MatchValue(V_UINT16 nVR, const std::string& key, const std::string& value) {
  // An empty key is universal matching: it asks for the value to be returned without restricting
  // the result.
  if (key.empty() || key == "*") return true;
  // A UID key may be a list separated by backslashes, and one equal entry is enough. This loop
  // always returns, so UIDs never reach the wildcard test.
  if (nVR == Vr('U', 'I')) {
    size_t start = 0;
    for (;;) {
      const size_t end = key.find('\\', start);
      if (Trim(key.substr(start, end == std::string::npos ? std::string::npos : end - start)) == value) return true;
      if (end == std::string::npos) return false;
      start = end + 1;
    }
  }
  // Without a dash a date or time falls through to the exact comparison below.
  if ((nVR == Vr('D', 'A') || nVR == Vr('T', 'M') || nVR == Vr('D', 'T')) && key.find('-') != std::string::npos) {
    const size_t dash = key.find('-');
    const std::string lo = Trim(key.substr(0, dash)), hi = Trim(key.substr(dash + 1));
    if (value.empty()) return false;
    // Dates and times run from the largest unit to the smallest, so string order is time order.
    // The value is cut to the length of the upper bound so that a short bound includes its whole
    // span: 093015 against -0930 compares 0930 with 0930 and matches. An open end leaves its bound
    // empty.
    return (lo.empty() || value >= lo) && (hi.empty() || value.substr(0, hi.size()) <= hi);
  }
  if (key.find_first_of("*?") != std::string::npos) return Wildcard(key.c_str(), value.c_str());
  return key == value;
}

// The unique key of each level: patient ID, study UID or series UID. Any other level, including a
// missing one, is treated as image level and uses the SOP instance UID.
V_UINT32 LevelKey(const std::string& level) {
  if (level == "PATIENT") return 0x00100020;
  if (level == "STUDY") return 0x0020000D;
  if (level == "SERIES") return 0x0020000E;
  return 0x00080018;
}

// All keys have to match; the first that does not ends the search.
bool Matches(const QrRecord& r, VDicomDS* pId) {
  for (pDICOMELEMENT p = pId->GetFirstElement(nullptr, TRUE, TRUE); p; p = pId->GetNextElement(p, TRUE, TRUE)) {
    // The level, the character set, meta information and group lengths describe the request or its
    // encoding, not the entity sought.
    if (p->nTag == kLevelTag || p->nTag == 0x00080005 || (p->nTag >> 16) == 0x0002 || (p->nTag & 0xFFFF) == 0) continue;
    if (p->nLength == 0xFFFFFFFFu) continue;  // sequence matching is not offered
    if (!MatchValue(p->nVR, Value(pId, p), r.Value(p->nTag))) return false;
  }
  return true;
}

bool PutValue(VDicomDS& ds, V_UINT32 nTag, V_UINT16 nVR, std::string v) {
  // UIDs are padded with a null, other values with a space.
  if (v.size() & 1) v.push_back(nVR == Vr('U', 'I') ? '\0' : ' ');
  pDICOMELEMENT e = ds.FindFirstElement(nullptr, nTag, TRUE);
  // The element is inserted even for an empty value, so a requested key without a value still has
  // a place in the response.
  if (!e) e = ds.InsertElement(nullptr, FALSE, nTag, nVR, FALSE, 0xFFFFFFFF);
  return e && ds.SetBinaryValue(e, v.empty() ? "" : v.data(), V_UINT32(v.size()));
}

}  // namespace

// Returns one record for each distinct entity at the requested level: three files of one study
// give a single match at STUDY level, the first in record order. The pointers lead into records,
// which must stay unchanged while they are in use.
std::vector<const QrRecord*> Match(const std::vector<QrRecord>& records, VDicomDS* pId, std::string* pLevel) {
  std::string level = Value(pId, pId->FindFirstElement(nullptr, kLevelTag, TRUE));
  if (pLevel) *pLevel = level;
  const V_UINT32 nKey = LevelKey(level);
  std::vector<const QrRecord*> out;
  std::set<std::string> seen;
  for (const QrRecord& r : records) {
    if (!Matches(r, pId)) continue;
    // insert reports false in second for a key already seen, which drops the repeats.
    if (seen.insert(r.Value(nKey)).second) out.push_back(&r);
  }
  return out;
}

// Expands the matched entities to their files for C-GET and C-MOVE: Match finds the entities, then
// a second pass collects every record that shares one of their keys and matches the request.
std::vector<const QrRecord*> Instances(const std::vector<QrRecord>& records, VDicomDS* pId) {
  std::string level;
  const std::vector<const QrRecord*> entities = Match(records, pId, &level);
  const V_UINT32 nKey = LevelKey(level);
  std::set<std::string> keys;
  for (const QrRecord* r : entities) keys.insert(r->Value(nKey));
  std::vector<const QrRecord*> out;
  std::set<std::string> instances;
  // The last test admits each SOP instance UID once, so an object held in two files is sent only
  // once.
  for (const QrRecord& r : records)
    if (keys.count(r.Value(nKey)) && Matches(r, pId) && instances.insert(r.Value(0x00080018)).second) out.push_back(&r);
  return out;
}

// ---------------------------------------------------------------- connection

struct QrConnection::Find {
  V_UINT8 nID;
  V_UINT16 nMessageID;
  std::string cls;
  std::string level;
  std::vector<std::pair<V_UINT32, V_UINT16>> keys;  // requested elements
  // Points into the server's records, not copies.
  std::vector<const QrRecord*> matches;
  size_t nNext = 0;
  bool bCancelled = false;
  // Time of the last response, from which Step measures its pause.
  std::chrono::steady_clock::time_point last{};
};

struct QrConnection::Get {
  V_UINT8 nID;
  V_UINT16 nMessageID;
  std::string cls;
  std::vector<const QrRecord*> instances;
  size_t nNext = 0;
  // Set while a C-STORE waits for its answer. Step sends nothing more for this C-GET until
  // OnReceiveCStoreResponse clears it.
  bool bOutstanding = false;
  V_UINT16 nCompleted = 0, nFailed = 0, nWarning = 0, nSubMessage = 1;
};

QrConnection::QrConnection(QrServer* pServer) : VDicomNet(nullptr, DICOM_SECURE_NONE), m_pServer(pServer) {}
// Find and Get are complete types at this point, as deleting them through a unique_ptr requires.
QrConnection::~QrConnection() = default;

void QrConnection::OnReceiveAssociateRequest(VDicomAssociate* rq) {
  VDicomAssociate ac(FALSE);
  V_WCHAR sz[65] = {};
  rq->GetCalled(sz, 65);
  ac.SetCalled(sz);
  rq->GetCalling(sz, 65);
  ac.SetCalling(sz);
  ac.SetApplication(u"1.2.840.10008.3.1.1.1");
  const uint32_t nMax = m_pServer->Options().maxPdu;
  if (nMax >= 8 && !(nMax & 1))
    ac.SetMaxLength(TRUE, nMax);
  else
    ac.SetMaxLength(FALSE, 16384);
  ac.SetImplementClassA(TRUE, kImplementationClass);
  ac.SetImplementVersionA(TRUE, "VK_EXAMPLES");
  for (V_UINT32 i = 0; i < rq->GetPresentationCount(); ++i) {
    const V_UINT8 id = rq->GetPresentation(i);
    const char* psz = rq->GetAbstractA(id);
    const std::string abstractSyntax = psz ? psz : "";
    // Storage classes are accepted as well, because C-GET sends its objects back over this same
    // association.
    const bool bKnown = abstractSyntax == "1.2.840.10008.1.1" || IsModel(abstractSyntax) || IsStorage(abstractSyntax);
    std::string chosen;
    // Explicit little endian is looked for in the whole proposal before implicit gets a turn; the
    // chosen.empty() test keeps the second pass from replacing a find of the first.
    for (const char* want : {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"})
      for (V_UINT32 t = 0; chosen.empty() && t < rq->GetTransferCount(id); ++t)
        if (const char* p = rq->GetTransferA(id, t); p && std::string(p) == want) chosen = p;
    const V_UINT8 nResult = !bKnown ? 3 : chosen.empty() ? 4 : 0;
    ac.AddPresentationA(id, nResult, abstractSyntax.c_str());
    ac.AddTransferA(id, nResult == 0 ? chosen.c_str() : "1.2.840.10008.1.2");
    // The roles are echoed as proposed. Step depends on this for C-GET, where it sends only on
    // contexts in which the requester took the provider role.
    if (rq->IsRoleSelect(id)) ac.SetRoleSelect(id, TRUE, rq->GetUserRole(id), rq->GetProviderRole(id));
  }
  SendAssociateAccept(&ac);
}

void QrConnection::OnReceiveCEchoRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass) {
  SendCEchoResponse(nID, nMessageID, pszClass, 0);
}

// Computes the matches at once but sends no result; Step sends them one by one from the poll loop,
// which leaves room for a C-CANCEL to arrive in between.
void QrConnection::OnReceiveCFindRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16,
                                         VDicomDS* pDS) {
  if (!pDS) {
    SendCFindResponse(nID, nMessageID, pszClass, 0xC000, nullptr);
    return;
  }
  auto f = std::make_unique<Find>();
  f->nID = nID;
  f->nMessageID = nMessageID;
  f->cls = Narrow(pszClass);
  f->matches = Match(m_pServer->Records(), pDS, &f->level);
  // Copies tag and VR of each requested element, so the request data set is not needed after this
  // call. Unlike in Matches, the character set stays in and is returned.
  for (pDICOMELEMENT p = pDS->GetFirstElement(nullptr, TRUE, TRUE); p; p = pDS->GetNextElement(p, TRUE, TRUE))
    if (p->nTag != kLevelTag && (p->nTag >> 16) != 0x0002 && (p->nTag & 0xFFFF) != 0 && p->nLength != 0xFFFFFFFFu)
      f->keys.emplace_back(p->nTag, p->nVR);
  m_pFind = std::move(f);
}

// Only sets a flag; Step sends the closing response. A message ID other than that of the running
// C-FIND is ignored.
void QrConnection::OnReceiveCCancelRequest(V_UINT8, V_UINT16 nMessageID) {
  if (m_pFind && m_pFind->nMessageID == nMessageID) m_pFind->bCancelled = true;
}

// Does one small piece of work and returns whether the connection wants to be called again soon. A
// C-FIND in progress goes before a C-GET.
bool QrConnection::Step() {
  if (m_pFind) {
    Find& f = *m_pFind;
    const std::u16string cls = Wide(f.cls);
    // One pending response at a time, once the previous one has left and the peer had a
    // moment to answer with C-CANCEL.
    const auto now = std::chrono::steady_clock::now();
    // The first response goes out at once because nNext is still 0, and a cancelled search skips
    // the wait. Returning true keeps the poll loop on its short timeout.
    if (!f.bCancelled && f.nNext && (GetQueueSend() || now - f.last < std::chrono::milliseconds(3))) return true;
    f.last = now;
    if (f.bCancelled || f.nNext >= f.matches.size()) {
      // The closing response carries no data set: 0xFE00 after a cancel, 0x0000 once all matches
      // are sent.
      SendCFindResponse(f.nID, f.nMessageID, cls.c_str(), f.bCancelled ? 0xFE00 : 0x0000, nullptr);
      // f refers to the object destroyed here, so nothing may use it afterwards.
      m_pFind.reset();
      return false;
    }
    const QrRecord& r = *f.matches[f.nNext++];
    VDicomDS ds;
    ds.InitDS(0xFFFF, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
    PutValue(ds, kLevelTag, Vr('C', 'S'), f.level);
    for (const auto& [tag, vr] : f.keys) {
      // The VR found in the file takes precedence over the one in the request, which serves for
      // elements the record lacks.
      auto it = r.vrs.find(tag);
      PutValue(ds, tag, it != r.vrs.end() ? it->second : vr, r.Value(tag));
    }
    SendCFindResponse(f.nID, f.nMessageID, cls.c_str(), 0xFF00, &ds);
    return true;
  }
  if (m_pGet && !m_pGet->bOutstanding) {
    Get& g = *m_pGet;
    const std::u16string cls = Wide(g.cls);
    if (g.nNext >= g.instances.size()) {
      // Any failed or warned sub-operation turns the final status into 0xB000; the counts tell the
      // requester how many.
      SendCGetResponse(g.nID, g.nMessageID, cls.c_str(), g.nFailed || g.nWarning ? 0xB000 : 0x0000, 0, g.nCompleted,
                       g.nFailed, g.nWarning, nullptr);
      m_pGet.reset();
      return false;
    }
    // The index advances before the attempt, so an instance that cannot be sent is counted as
    // failed and not tried again.
    const QrRecord& r = *g.instances[g.nNext++];
    // A context of this SOP class whose SCP role the requester took.
    VDicomAssociate* ac = GetAssociate();
    V_UINT8 nContext = 0;
    const std::string sopClass = r.Value(0x00080016);
    for (V_UINT32 i = 0; ac && i < ac->GetPresentationCount() && !nContext; ++i) {
      const V_UINT8 id = ac->GetPresentation(i);
      const char* a = ac->GetAbstractA(id);
      // In C-GET the roles are reversed: this side sends C-STORE, so the requester has to be the
      // provider. The context must also have been accepted, which is result 0.
      if (a && sopClass == a && ac->GetResult(id) == 0 && ac->IsRoleSelect(id) && ac->GetProviderRole(id) == 1)
        nContext = id;
    }
    VDicomDS ds;
    const std::u16string path = Wide(r.path);
    // No context, an unreadable file and a failed send all count as one failed sub-operation. The
    // tests run in this order, so a message number is used only when a send is attempted.
    if (!nContext || ds.LoadDS(path.c_str(), 0) != DICOM_SUCCESS ||
        SendCStoreRequest(nContext, g.nSubMessage++, Wide(sopClass).c_str(), Wide(r.Value(0x00080018)).c_str(), 0,
                          nullptr, 0, &ds) != DICOM_SUCCESS) {
      ++g.nFailed;
      return true;
    }
    g.bOutstanding = true;
    return true;
  }
  return false;
}

void QrConnection::OnReceiveCStoreResponse(V_UINT8, V_UINT16, const V_WCHAR*, const V_WCHAR*, V_UINT16 nStatus) {
  // An answer that no C-STORE is waiting for is ignored, so it cannot disturb the counts.
  if (!m_pGet || !m_pGet->bOutstanding) return;
  Get& g = *m_pGet;
  g.bOutstanding = false;
  // 0xB007 counts as a warning because its top digit is B; 0xA700 counts as a failure.
  if (nStatus == 0)
    ++g.nCompleted;
  else if ((nStatus & 0xF000) == 0xB000)
    ++g.nWarning;
  else
    ++g.nFailed;
  const std::u16string cls = Wide(g.cls);
  // Progress is reported only while instances are left: with 5 instances and nNext at 2, it says 3
  // remaining. After the last answer Step sends the final response instead.
  if (g.nNext < g.instances.size())
    SendCGetResponse(g.nID, g.nMessageID, cls.c_str(), 0xFF00, V_UINT16(g.instances.size() - g.nNext), g.nCompleted,
                     g.nFailed, g.nWarning, nullptr);
}

void QrConnection::OnReceiveCGetRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16,
                                        VDicomDS* pDS) {
  if (!pDS) {
    SendCGetResponse(nID, nMessageID, pszClass, 0xC000, 0, 0, 0, 0, nullptr);
    return;
  }
  auto g = std::make_unique<Get>();
  g->nID = nID;
  g->nMessageID = nMessageID;
  g->cls = Narrow(pszClass);
  // An empty result needs no special case: the next Step finds nothing to send and closes with
  // success and zero counts.
  g->instances = Instances(m_pServer->Records(), pDS);
  m_pGet = std::move(g);
}

namespace {

// The C-MOVE sub-association: C-STOREs one by one, each answer reported to the requester.
class MoveScu : public VDicomNet {
public:
  // The owner must outlive this object, since progress goes out through its association. The
  // instances point into the server's records.
  MoveScu(QrConnection* pOwner, V_UINT8 nID, V_UINT16 nMessageID, std::string cls, std::string calledAE,
          std::string callingAE, std::vector<const QrRecord*> instances)
      : VDicomNet(nullptr, DICOM_SECURE_NONE), m_pOwner(pOwner), m_nID(nID), m_nMessageID(nMessageID),
        m_cls(std::move(cls)), m_called(std::move(calledAE)), m_calling(std::move(callingAE)),
        m_instances(std::move(instances)) {}
  // Ends the nested pump loop in OnReceiveCMoveRequest; set after the release response or on
  // failure.
  bool done = false;
  V_UINT16 nCompleted = 0, nFailed = 0, nWarning = 0;
  // Instances not yet taken up by Next. One that is waiting for its answer is no longer included.
  size_t Remaining() const { return m_instances.size() - m_nNext; }

  void OnConnect(int e) override {
    if (e) return Fail();
    VDicomAssociate rq(TRUE);
    rq.SetCalled(Wide(m_called).c_str());
    rq.SetCalling(Wide(m_calling).c_str());
    rq.SetApplication(u"1.2.840.10008.3.1.1.1");
    rq.SetMaxLength(TRUE, 16384);
    rq.SetImplementClassA(TRUE, kImplementationClass);
    // One presentation context per distinct SOP class is enough, however many instances share it.
    std::set<std::string> classes;
    for (const QrRecord* r : m_instances) classes.insert(r->Value(0x00080016));
    V_UINT8 id = 1;
    for (const std::string& c : classes) {
      rq.AddPresentationA(id, 0, c.c_str());
      rq.AddTransferA(id, "1.2.840.10008.1.2.1");
      rq.AddTransferA(id, "1.2.840.10008.1.2");
      // Presentation context IDs have to be odd, so they run 1, 3, 5.
      id = V_UINT8(id + 2);
    }
    if (SendAssociateRequest(&rq) != DICOM_SUCCESS) Fail();
  }
  void OnReceiveAssociateAccept(VDicomAssociate*) override { Next(); }
  void OnReceiveAssociateReject(V_UINT8, V_UINT8, V_UINT8) override { Fail(); }
  void OnReceiveAbort(V_UINT8, V_UINT8) override { Fail(); }
  // After a regular end done is set and Fail returns at once; a close before that counts the rest
  // as failed.
  void OnClose(int, VDicomNet*) override { Fail(); }
  void OnReceiveCStoreResponse(V_UINT8, V_UINT16, const V_WCHAR*, const V_WCHAR*, V_UINT16 s) override {
    if (s == 0)
      ++nCompleted;
    else if ((s & 0xF000) == 0xB000)
      ++nWarning;
    else
      ++nFailed;
    // No pending response follows the last answer; the final one comes from OnReceiveCMoveRequest
    // once this object is done.
    if (Remaining())
      m_pOwner->SendCMoveResponse(m_nID, m_nMessageID, Wide(m_cls).c_str(), 0xFF00, V_UINT16(Remaining()), nCompleted,
                                  nFailed, nWarning, nullptr);
    Next();
  }
  void OnReceiveReleaseResponse() override {
    Close();
    done = true;
  }

private:
  void Fail() {
    if (done) return;
    // Whatever was not tried counts as failed. Moving m_nNext to the end then makes Remaining()
    // zero, so the final response does not add the same instances a second time.
    nFailed = V_UINT16(nFailed + Remaining());
    m_nNext = m_instances.size();
    Close();
    done = true;
  }
  // Sends one instance and returns; the answer calls Next again. The loop itself goes round only
  // for instances that could not be sent, and when none is left it asks for release.
  void Next() {
    while (m_nNext < m_instances.size()) {
      const QrRecord& r = *m_instances[m_nNext++];
      VDicomAssociate* ac = GetAssociate();
      const std::string cls = r.Value(0x00080016);
      V_UINT8 ctx = 0;
      for (V_UINT32 i = 0; ac && i < ac->GetPresentationCount() && !ctx; ++i) {
        const V_UINT8 id = ac->GetPresentation(i);
        const char* a = ac->GetAbstractA(id);
        // No role test is needed here, unlike in C-GET: this side requested the association and
        // sends as its user by default.
        if (a && cls == a && ac->GetResult(id) == 0) ctx = id;
      }
      VDicomDS ds;
      if (ctx && ds.LoadDS(Wide(r.path).c_str(), 0) == DICOM_SUCCESS &&
          SendCStoreRequest(ctx, V_UINT16(m_nNext), Wide(cls).c_str(), Wide(r.Value(0x00080018)).c_str(), 0,
                            Wide(m_calling).c_str(), m_nMessageID, &ds) == DICOM_SUCCESS)
        return;
      ++nFailed;
    }
    SendReleaseRequest();
  }
  QrConnection* m_pOwner;
  V_UINT8 m_nID;
  V_UINT16 m_nMessageID;
  std::string m_cls, m_called, m_calling;
  std::vector<const QrRecord*> m_instances;
  size_t m_nNext = 0;
};

}  // namespace

// Runs the whole transfer before returning. Step and Sweep are called by the outer loop after its
// pump, so neither runs meanwhile, and Sweep cannot free this connection while scu points to it.
void QrConnection::OnReceiveCMoveRequest(V_UINT8 nID, V_UINT16 nMessageID, const V_WCHAR* pszClass, V_UINT16,
                                         const V_WCHAR* pszDestination, VDicomDS* pDS) {
  const std::string dest = Trim(Narrow(pszDestination));
  auto it = m_pServer->Options().dests.find(dest);
  // The destination comes from the configuration only, never from the requester's address.
  if (it == m_pServer->Options().dests.end()) {
    // 0xA801 means the move destination is unknown. The same status answers a destination that
    // cannot be connected to.
    SendCMoveResponse(nID, nMessageID, pszClass, 0xA801, 0, 0, 0, 0, nullptr);
    return;
  }
  if (!pDS) {
    SendCMoveResponse(nID, nMessageID, pszClass, 0xC000, 0, 0, 0, 0, nullptr);
    return;
  }
  std::vector<const QrRecord*> instances = Instances(m_pServer->Records(), pDS);
  // Nothing to send counts as success, with no connection made to the destination.
  if (instances.empty()) {
    SendCMoveResponse(nID, nMessageID, pszClass, 0x0000, 0, 0, 0, 0, nullptr);
    return;
  }
  MoveScu scu(this, nID, nMessageID, Narrow(pszClass), dest, m_pServer->Options().aet, std::move(instances));
  const std::u16string host = Wide(it->second.first);
  if (scu.Connect(u"", 0, host.c_str(), it->second.second) != DICOM_SUCCESS) {
    SendCMoveResponse(nID, nMessageID, pszClass, 0xA801, 0, 0, 0, 0, nullptr);
    return;
  }
  // The sub-association runs on this thread: its events come from nested pumps.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!scu.done && std::chrono::steady_clock::now() < end) VDicomNet::PumpMessages(20);
  // A transfer still unfinished after five minutes also ends with the warning status.
  const V_UINT16 nStatus = scu.nFailed || scu.nWarning || !scu.done ? 0xB000 : 0x0000;
  // Remaining() is above zero only if time ran out; those instances are reported as failed.
  SendCMoveResponse(nID, nMessageID, pszClass, nStatus, 0, scu.nCompleted, V_UINT16(scu.nFailed + scu.Remaining()),
                    scu.nWarning, nullptr);
}

void QrConnection::OnReceiveReleaseRequest() {
  // Set before the send, so OnSend can act on it as soon as the release response has left.
  m_bCloseWhenSent = true;
  SendReleaseResponse();
}

void QrConnection::OnReceiveAbort(V_UINT8, V_UINT8) { Close(); }

void QrConnection::OnSend(int nError, V_UINT8 nType, V_UINT32) {
  // 0x06 is the release response. Closing waits for an empty send queue, so nothing still queued
  // is cut off.
  if (!nError && m_bCloseWhenSent && nType == 0x06 && GetQueueSend() == 0) Close();
}

// ---------------------------------------------------------------- server

QrServer::QrServer(const QrOptions& options) : VDicomNet(nullptr, DICOM_SECURE_NONE), m_options(options) {}

QrServer::~QrServer() {
  for (QrConnection* c : m_connections) delete c;
}

// Builds the whole index before listening, so no request can hold pointers into m_records while it
// grows.
int QrServer::Start() {
  VDicomNet::StartUp();
  {
    // Subfolders too: a storage acceptor may file one folder per study.
    std::vector<std::string> paths;
    // With an error code the iterator does not throw, so a missing folder gives an empty index.
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(m_options.db, ec), end; !ec && it != end; it.increment(ec)) {
      // Dot names are skipped, and for a folder everything below it too.
      if (it->path().filename().string()[0] == '.')
        it.disable_recursion_pending();
      else if (std::error_code fileEc; it->is_regular_file(fileEc))
        paths.push_back(it->path().string());
    }
    // Directory order is unspecified. Sorting makes it repeatable which file stands for a study or
    // a series in Match.
    std::sort(paths.begin(), paths.end());
    for (const std::string& n : paths) {
      QrRecord r;
      r.path = n;
      VDicomDS ds;
      // A file that does not load as a data set is left out, so other files may lie in the folder.
      if (ds.LoadDS(Wide(r.path).c_str(), 0) != DICOM_SUCCESS) continue;
      for (pDICOMELEMENT p = ds.GetFirstElement(nullptr, TRUE, TRUE); p; p = ds.GetNextElement(p, TRUE, TRUE)) {
        // Keeps short top-level values only: no meta information, no sequences, nothing above 256
        // bytes, and nothing from the pixel data group on.
        if ((p->nTag >> 16) == 0x0002 || p->nLength == 0xFFFFFFFFu || p->nLength > 256 || p->nTag >= 0x7FE00000) continue;
        r.values[p->nTag] = Value(&ds, p);
        r.vrs[p->nTag] = p->nVR;
      }
      // A record without a SOP instance UID could be neither told apart from others nor sent.
      if (r.Value(0x00080018).empty()) continue;
      m_records.push_back(std::move(r));
    }
  }
  if (m_options.verbose) std::fprintf(stderr, "indexed %zu files\n", m_records.size());
  return Listen(Wide(m_options.bind).c_str(), m_options.port, 64);
}

void QrServer::OnAccept(int nError) {
  if (nError) return;
  // Owned by this function until Accept succeeds, then by m_connections.
  QrConnection* c = new QrConnection(this);
  if (Accept(c) != DICOM_SUCCESS) {
    delete c;
    return;
  }
  m_connections.push_back(c);
}

// Deletes connections that have ended. After an erase the index stays, because the next connection
// has moved into its place.
void QrServer::Sweep() {
  for (size_t i = 0; i < m_connections.size();) {
    if (!m_connections[i]->IsActivated()) {
      delete m_connections[i];
      m_connections.erase(m_connections.begin() + long(i));
      continue;
    }
    ++i;
  }
}

// Each active connection gets one step per round, so a long result list does not hold up the
// others.
bool QrServer::Step() {
  bool bMore = false;
  for (QrConnection* c : m_connections)
    if (c->IsActivated() && c->Step()) bMore = true;
  return bMore;
}

int RunUntilSignal(QrServer& server) {
  return RunPollLoop([&server] {
    // Step runs before Sweep, and its answer sets the next wait: 1 ms while any connection has
    // work, otherwise up to a second.
    const bool bMore = server.Step();
    server.Sweep();
    return bMore;
  });
}

}  // namespace vkex
