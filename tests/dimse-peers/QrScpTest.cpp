// Our requester against DCMTK's dcmqrscp, over a database that dcmqridx built from synthetic
// objects: C-FIND in both roots, C-MOVE to our own storage acceptor in this process, and C-GET
// with the C-STOREs coming back on the same association.
#include "Requester.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <set>

namespace {

using namespace peers;

constexpr const char* kPatientFind = "1.2.840.10008.5.1.4.1.2.1.1";
constexpr const char* kPatientGet = "1.2.840.10008.5.1.4.1.2.1.3";
constexpr const char* kStudyFind = "1.2.840.10008.5.1.4.1.2.2.1";
constexpr const char* kStudyMove = "1.2.840.10008.5.1.4.1.2.2.2";
constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";

// Tags hold the group in the high 16 bits and the element in the low ones: 0x0020000D is
// (0020,000D).
constexpr V_UINT32 kLevel = 0x00080052, kPatientName = 0x00100010, kPatientID = 0x00100020,
                   kStudyUID = 0x0020000D, kSeriesUID = 0x0020000E;

// A connection of our storage acceptor: takes the storage contexts it is offered and files
// every object it receives.
class StoreConnection : public VDicomNet {
public:
  // pFiles is the list of the acceptor, shared by its connections; it has to outlive this object.
  StoreConnection(const std::string& dir, std::vector<std::string>* pFiles)
      : VDicomNet(nullptr, DICOM_SECURE_NONE), m_dir(dir), m_pFiles(pFiles) {}
  int nAssociations = 0;

private:
  // Answers every proposed context with one result and one transfer syntax, and accepts the
  // association even if all contexts are refused.
  void OnReceiveAssociateRequest(VDicomAssociate* rq) override {
    VDicomAssociate ac(FALSE);
    V_WCHAR sz[65] = {};
    rq->GetCalled(sz, 65);
    ac.SetCalled(sz);
    rq->GetCalling(sz, 65);
    ac.SetCalling(sz);
    ac.SetApplication(u"1.2.840.10008.3.1.1.1");
    ac.SetMaxLength(TRUE, 16384);
    ac.SetImplementClassA(TRUE, "2.25.4242");
    for (V_UINT32 i = 0; i < rq->GetPresentationCount(); ++i) {
      const V_UINT8 id = rq->GetPresentation(i);
      // A std::string must not be built from a null pointer, hence the test before the conversion.
      const std::string abstractSyntax = rq->GetAbstractA(id) ? rq->GetAbstractA(id) : "";
      std::string chosen;
      for (V_UINT32 t = 0; t < rq->GetTransferCount(id); ++t) {
        const std::string ts = rq->GetTransferA(id, t) ? rq->GetTransferA(id, t) : "";
        // The first usable syntax in the requester's order wins: an offer of implicit, then
        // explicit little endian is answered with implicit.
        if (chosen.empty() && (ts == kExplicitLE || ts == kImplicitLE)) chosen = ts;
      }
      // Results of the DICOM standard: 0 accepted, 3 abstract syntax not supported, 4 no transfer
      // syntax supported. The class is checked first, so an unknown class gets 3 whatever its
      // transfer syntaxes are.
      const V_UINT8 result = abstractSyntax != kCtStorage ? 3 : chosen.empty() ? 4 : 0;
      ac.AddPresentationA(id, result, abstractSyntax.c_str());
      // A refused context still carries a transfer syntax item in the accept; its value has no
      // meaning to the requester.
      ac.AddTransferA(id, result == 0 ? chosen.c_str() : kImplicitLE);
    }
    ++nAssociations;
    SendAssociateAccept(&ac);
  }
  void OnReceiveCStoreRequest(V_UINT8 id, V_UINT16 nMessageID, const V_WCHAR* pszClass, const V_WCHAR* pszInstance,
                              V_UINT16, const V_WCHAR*, V_UINT16, VDicomDS* pDS) override {
    // The set is saved before the answer goes out, and the status is the outcome of the save: 0
    // only if the file was written and added to the list.
    SendCStoreResponse(id, nMessageID, pszClass, pszInstance, Requester::SaveReceived(pDS, m_dir, m_pFiles));
  }
  void OnReceiveReleaseRequest() override { SendReleaseResponse(); }
  void OnReceiveAbort(V_UINT8, V_UINT8) override { Close(); }

  std::string m_dir;
  std::vector<std::string>* m_pFiles;
};

// Listens on the port that the peer's host table names and owns a StoreConnection for each
// accepted connection. Connections are kept until the acceptor goes, so their counts and files can
// still be checked after the peer has left.
class StoreAcceptor : public VDicomNet {
public:
  explicit StoreAcceptor(std::string dir) : VDicomNet(nullptr, DICOM_SECURE_NONE), m_dir(std::move(dir)) {}
  std::vector<std::string> files;
  int Start(uint16_t nPort) {
    VDicomNet::StartUp();
    return Listen(u"127.0.0.1", nPort, 8);
  }
  // Sums over ended connections as well, since none is removed from the list.
  int Associations() const {
    int n = 0;
    for (const auto& c : m_connections) n += c->nAssociations;
    return n;
  }

private:
  void OnAccept(int nError) override {
    if (nError) return;
    // The connection object must exist before Accept can attach the socket to it. If that fails,
    // the unique_ptr frees it here.
    auto c = std::make_unique<StoreConnection>(m_dir, &files);
    if (Accept(c.get()) == DICOM_SUCCESS) m_connections.push_back(std::move(c));
  }
  std::string m_dir;
  // Declared after files, so it is destroyed first and no connection outlives the list it points
  // to.
  std::vector<std::unique_ptr<StoreConnection>> m_connections;
};

// The database: two patients, three studies, four series, six images.
class QrScpPeer : public ::testing::Test {
protected:
  // Runs once for all tests. A failure here only leaves s_ready false with the reason in s_why;
  // SetUp turns that into a failure of each test.
  static void SetUpTestSuite() {
    s_root = TempDir("qr");
    s_area = s_root + "/VKQR";
    mkdir(s_area.c_str(), 0755);
    // The area lies below the root folder, so a server running as another user has to be able to
    // enter both.
    chmod(s_root.c_str(), 0755);
    struct Series {
      std::string patient, name, study, series;
      int images;
    };
    // Expected results are computed from these rows. Study 2.25.81001 has three images in two
    // series and patient VKQR2 has two images, which gives the move and the get test their
    // different counts.
    const Series layout[] = {{"VKQR1", "Alpha^Ann", "2.25.81001", "2.25.81001.1", 2},
                             {"VKQR1", "Alpha^Ann", "2.25.81001", "2.25.81001.2", 1},
                             {"VKQR1", "Alpha^Ann", "2.25.81002", "2.25.81002.1", 1},
                             {"VKQR2", "Beta^Bob", "2.25.81003", "2.25.81003.1", 2}};
    // dcmqridx takes the storage area first and then the files to enter in its index.
    std::vector<std::string> args{s_area};
    int number = 0;
    for (const Series& s : layout)
      for (int i = 0; i < s.images; ++i) {
        // Runs on across the series, so the six files get distinct names, im1.dcm to im6.dcm.
        ++number;
        Instance im{s.patient, s.name, s.study,
                    s.series,  s.series + "." + std::to_string(i + 1), number,
                    16,        16,     1,
                    s_area + "/im" + std::to_string(number) + ".dcm"};
        std::string why;
        if (!WriteInstance(im, &why)) {
          s_why = why;
          return;
        }
        chmod(im.path.c_str(), 0644);
        s_images.push_back(im);
        args.push_back(im.path);
      }
    const std::string dcmqridx = vktest::FindProgram("dcmqridx");
    // No reason is stored for a missing program, because SetUp asks for both programs by name
    // before it looks at s_ready.
    if (dcmqridx.empty() || vktest::FindProgram("dcmqrscp").empty()) return;
    const vktest::RunResult idx = vktest::Run(dcmqridx, args);
    if (idx.exitCode != 0) {
      s_why = "dcmqridx: " + idx.err;
      return;
    }
    // Started as root, dcmqrscp becomes the template's UserName: it must read the area and
    // update its index.
    chmod((s_area + "/index.dat").c_str(), 0666);
    // Both ports must be known before WriteConfig puts them into the configuration. Nothing
    // listens on s_scpPort until the move test starts its acceptor there.
    s_port = FreePort();
    s_scpPort = FreePort();
    if (!WriteConfig()) return;
    // One child per association: in single-process mode this dcmqrscp crashes after the first.
    s_peer = std::make_unique<Background>("dcmqrscp", std::vector<std::string>{"-c", s_root + "/dcmqrscp.cfg",
                                                                              std::to_string(s_port)},
                                          s_root + "/dcmqrscp.log");
    // A started process does not listen yet; without this wait the first connect could be refused.
    if (!WaitAccepting(s_port)) {
      s_why = "dcmqrscp does not listen: " + ReadFile(s_root + "/dcmqrscp.log");
      return;
    }
    s_ready = true;
  }
  static void TearDownTestSuite() {
    // The server is stopped before its folder goes, as it keeps its index and log there.
    s_peer.reset();
    RemoveTree(s_root);
    s_images.clear();
  }
  // The template of the package with our port, our acceptor in the host table and the
  // storage area in the AE table.
  static bool WriteConfig() {
    const std::string text = ReadFile("/etc/dcmtk/dcmqrscp.cfg");
    // regex_replace returns its input unchanged when nothing matches, so without this check a
    // template without these markers would silently lose the new entries.
    if (text.find("AETable END") == std::string::npos || text.find("HostTable END") == std::string::npos) {
      s_why = "no dcmqrscp configuration template at /etc/dcmtk/dcmqrscp.cfg";
      return false;
    }
    std::string cfg = std::regex_replace(text, std::regex("NetworkTCPPort *= *[0-9]+"),
                                         "NetworkTCPPort  = " + std::to_string(s_port));
    // The new line goes in just before the end of the table. VKSCP is the destination title the
    // move test uses, and the peer resolves it to localhost and our port through this entry.
    cfg = std::regex_replace(cfg, std::regex("\nHostTable END"),
                             "\nvkscp = (VKSCP, localhost, " + std::to_string(s_scpPort) + ")\nHostTable END");
    // VKQR is the title every requester in these tests calls; the entry ties it to the indexed
    // area.
    cfg = std::regex_replace(cfg, std::regex("\nAETable END"), "\nVKQR " + s_area + " RW (10, 1024mb) ANY\nAETable END");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // dcmqrscp reads it.
    std::ofstream(s_root + "/dcmqrscp.cfg") << cfg;
    return true;
  }

  void SetUp() override {
    RequirePeer("dcmqridx");
    RequirePeer("dcmqrscp");
    ASSERT_TRUE(s_ready) << s_why;
    VDicomNet::StartUp();
  }

  // An identifier with the level, the given keys and empty return keys.
  static std::unique_ptr<VDicomDS> Identifier(const std::string& level, const std::map<V_UINT32, std::string>& keys) {
    auto ds = std::make_unique<VDicomDS>();
    ds->InitDS(0xFFFF, DS_METAHEADER_ABSENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR);
    EXPECT_TRUE(PutText(*ds, kLevel, VR("CS"), level));
    // The map gives the keys in ascending tag order, and the level's tag is lower than all the key
    // tags used here, so the elements are added in the order DICOM wants.
    for (const auto& [tag, value] : keys) {
      // Whatever is not a patient name or ID is taken for a UID; a key of another kind needs its
      // own case here.
      const V_UINT16 vr = tag == kPatientName ? VR("PN") : tag == kPatientID ? VR("LO") : VR("UI");
      // A key without a value matches everything and asks the peer to return it, so the element
      // has to be present though empty.
      if (value.empty())
        EXPECT_NE(Element(*ds, tag, vr), nullptr);
      else
        EXPECT_TRUE(PutText(*ds, tag, vr, value));
    }
    return ds;
  }

  // dcmqrscp answers each sub-operation with a pending response: (remaining, completed).
  static std::vector<std::pair<V_UINT16, V_UINT16>> Progress(size_t n) {
    std::vector<std::pair<V_UINT16, V_UINT16>> out;
    // For n = 3 this gives (2,1), (1,2), (0,3): the two numbers always add up to n.
    for (size_t k = 1; k <= n; ++k) out.emplace_back(V_UINT16(n - k), V_UINT16(k));
    return out;
  }

  // Shared by all tests of the suite. The tests only read the database, so their order does not
  // matter.
  static std::string s_root, s_area, s_why;
  static std::vector<Instance> s_images;
  static uint16_t s_port, s_scpPort;
  static std::unique_ptr<Background> s_peer;
  static bool s_ready;
};
std::string QrScpPeer::s_root, QrScpPeer::s_area, QrScpPeer::s_why;
std::vector<Instance> QrScpPeer::s_images;
uint16_t QrScpPeer::s_port = 0, QrScpPeer::s_scpPort = 0;
std::unique_ptr<Background> QrScpPeer::s_peer;
bool QrScpPeer::s_ready = false;

TEST_F(QrScpPeer, FindAtEachLevelGivesTheIndexedStructure) {
  struct Query {
    std::string name, model, level;
    std::map<V_UINT32, std::string> keys;
    V_UINT32 answer;                             // the key read from each match
    std::function<bool(const Instance&)> match;  // which images' values that key gives
  };
  // Each row opens its own association. The expected answers come from the images that match
  // accepts, not from a fixed list.
  const std::vector<Query> queries = {
      {"patient root, every patient", kPatientFind, "PATIENT", {{kPatientID, ""}, {kPatientName, ""}}, kPatientID,
       [](const Instance&) { return true; }},
      {"patient root, name wildcard", kPatientFind, "PATIENT", {{kPatientID, ""}, {kPatientName, "Beta*"}}, kPatientID,
       [](const Instance& i) { return i.patientName.rfind("Beta", 0) == 0; }},
      {"study root, every study", kStudyFind, "STUDY", {{kStudyUID, ""}}, kStudyUID,
       [](const Instance&) { return true; }},
      {"study root, studies of one patient", kStudyFind, "STUDY", {{kPatientID, "VKQR1"}, {kStudyUID, ""}}, kStudyUID,
       [](const Instance& i) { return i.patientID == "VKQR1"; }},
      {"study root, series of one study", kStudyFind, "SERIES", {{kStudyUID, "2.25.81001"}, {kSeriesUID, ""}}, kSeriesUID,
       [](const Instance& i) { return i.studyUID == "2.25.81001"; }},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    // A set, since several images share a key: the six images give three studies for the query
    // over every study.
    std::set<std::string> expected;
    for (const Instance& i : s_images)
      if (q.match(i))
        expected.insert(q.answer == kPatientID ? i.patientID : q.answer == kStudyUID ? i.studyUID : i.seriesUID);
    Requester r("VKQR");
    r.proposals = {{1, q.model, {kExplicitLE, kImplicitLE}}};
    r.findKeys = {q.answer};
    std::unique_ptr<VDicomDS> id = Identifier(q.level, q.keys);
    r.onAccepted = [&](Requester& self) {
      EXPECT_EQ(self.SendCFindRequest(1, 1, W(q.model).c_str(), 0, id.get()), 0);
    };
    ASSERT_EQ(r.Start(s_port), 0);
    // 0xFFFF stands for no final response yet. Done() ends the wait too, so a lost association
    // fails at the status check below instead of using up the time limit.
    ASSERT_TRUE(PumpUntil([&] { return r.findStatus != 0xFFFF || r.Done(); })) << ReadFile(s_root + "/dcmqrscp.log");
    EXPECT_EQ(r.findStatus, 0x0000);
    EXPECT_TRUE(r.receiveErrors.empty());
    // A multiset keeps duplicates, so a peer that reports the same study twice fails the
    // comparison.
    std::multiset<std::string> got;
    for (const auto& row : r.findResults) got.insert(row[0]);
    EXPECT_EQ(got, std::multiset<std::string>(expected.begin(), expected.end()));
    EXPECT_EQ(r.SendReleaseRequest(), 0);
    EXPECT_TRUE(PumpUntil([&] { return r.Done(); }));
    EXPECT_TRUE(r.released);
  }
}

TEST_F(QrScpPeer, MoveToOurAcceptorDeliversEveryImage) {
  RequirePydicom();
  const ScopedDir folder("moved");
  const std::string& dir = folder.path;
  StoreAcceptor scp(dir);
  // The acceptor has to listen before the C-MOVE goes out, because the peer opens a second
  // association to it. Both ends on our side are served by the same PumpUntil below, in this one
  // thread.
  ASSERT_EQ(scp.Start(s_scpPort), 0);
  const std::string study = "2.25.81001";
  Requester r("VKQR");
  r.proposals = {{1, kStudyMove, {kExplicitLE, kImplicitLE}}};
  std::unique_ptr<VDicomDS> id = Identifier("STUDY", {{kStudyUID, study}});
  r.onAccepted = [&](Requester& self) {
    EXPECT_EQ(self.SendCMoveRequest(1, 1, W(kStudyMove).c_str(), 0, u"VKSCP", id.get()), 0);
  };
  ASSERT_EQ(r.Start(s_port), 0);
  ASSERT_TRUE(PumpUntil([&] { return r.move.status != 0xFFFF || r.Done(); })) << ReadFile(s_root + "/dcmqrscp.log");
  std::set<std::string> expected;
  for (const Instance& i : s_images)
    if (i.studyUID == study) expected.insert(i.instanceUID);
  EXPECT_EQ(r.move.status, 0x0000);
  EXPECT_TRUE(r.receiveErrors.empty());
  // Three for this study: two images of its first series and one of its second.
  EXPECT_EQ(r.move.completed, expected.size());
  EXPECT_EQ(r.move.failed, 0);
  EXPECT_EQ(r.move.warning, 0);
  EXPECT_EQ(r.move.remaining, 0);
  EXPECT_EQ(r.move.pending, Progress(expected.size()));
  // The peer sends all images over one association instead of opening one for each.
  EXPECT_EQ(scp.Associations(), 1);
  // A destination the peer does not know ends in a refusal, and the association goes on.
  r.move = Counts{};
  // The counts were reset above, or the wait below would end at once on the old status. The
  // identifier is used again, under a new message ID.
  ASSERT_EQ(r.SendCMoveRequest(1, 2, W(kStudyMove).c_str(), 0, u"NOBODY", id.get()), 0);
  ASSERT_TRUE(PumpUntil([&] { return r.move.status != 0xFFFF || r.Done(); }));
  // The status DICOM defines for an unknown move destination.
  EXPECT_EQ(r.move.status, 0xA801);
  EXPECT_EQ(scp.Associations(), 1);
  EXPECT_EQ(r.SendReleaseRequest(), 0);
  EXPECT_TRUE(PumpUntil([&] { return r.Done(); }));
  // Checked before the files are compared, so a surplus object is noticed as well as a missing
  // one.
  ASSERT_EQ(scp.files.size(), expected.size());
  for (const Instance& i : s_images) {
    if (!expected.count(i.instanceUID)) continue;
    // The name SaveReceived builds from the folder and the instance UID.
    const std::string got = dir + "/" + i.instanceUID + ".dcm";
    std::string why;
    EXPECT_TRUE(SameDataSet(i.path, got, &why)) << got << ": " << why;
  }
}

TEST_F(QrScpPeer, GetBringsTheImagesBackOnTheSameAssociation) {
  RequirePydicom();
  const ScopedDir folder("got");
  const std::string& dir = folder.path;
  const std::string patient = "VKQR2";
  Requester r("VKQR");
  // Must be set before the request, as the C-STOREs that arrive during the C-GET are saved into
  // this folder.
  r.storeDir = dir;
  // Context 1 carries the C-GET and context 3 the C-STOREs coming back. The flag proposes the SCP
  // role on context 3, since the roles are reversed there: we requested the association but
  // receive the objects.
  r.proposals = {{1, kPatientGet, {kExplicitLE, kImplicitLE}}, {3, kCtStorage, {kExplicitLE, kImplicitLE}, true}};
  bool bRole = false;
  std::unique_ptr<VDicomDS> id = Identifier("PATIENT", {{kPatientID, patient}});
  r.onAccepted = [&](Requester& self) {
    VDicomAssociate* ac = self.GetAssociate();
    // Needs the context accepted, a role answer present and the provider role granted. bRole
    // starts false, so the check below also fails if no accept ever arrived.
    bRole = ac && ac->GetResult(3) == 0 && ac->IsRoleSelect(3) && ac->GetProviderRole(3) == 1;
    EXPECT_EQ(self.SendCGetRequest(1, 1, W(kPatientGet).c_str(), 0, id.get()), 0);
  };
  ASSERT_EQ(r.Start(s_port), 0);
  ASSERT_TRUE(PumpUntil([&] { return r.get.status != 0xFFFF || r.Done(); })) << ReadFile(s_root + "/dcmqrscp.log");
  EXPECT_TRUE(bRole) << "the SCP role of the storage context was not accepted";
  std::set<std::string> expected;
  for (const Instance& i : s_images)
    if (i.patientID == patient) expected.insert(i.instanceUID);
  EXPECT_EQ(r.get.status, 0x0000);
  EXPECT_TRUE(r.receiveErrors.empty());
  EXPECT_EQ(r.get.completed, expected.size());
  EXPECT_EQ(r.get.failed, 0);
  EXPECT_EQ(r.get.warning, 0);
  EXPECT_EQ(r.get.remaining, 0);
  // For the two images of this patient: (1,1), then (0,2).
  EXPECT_EQ(r.get.pending, Progress(expected.size()));
  EXPECT_EQ(r.SendReleaseRequest(), 0);
  EXPECT_TRUE(PumpUntil([&] { return r.Done(); }));
  ASSERT_EQ(r.storedFiles.size(), expected.size());
  for (const Instance& i : s_images) {
    // Images of the other patient are skipped; the count above has already ruled out that extra
    // objects were stored.
    if (!expected.count(i.instanceUID)) continue;
    const std::string got = dir + "/" + i.instanceUID + ".dcm";
    std::string why;
    EXPECT_TRUE(SameDataSet(i.path, got, &why)) << got << ": " << why;
  }
}

}  // namespace
