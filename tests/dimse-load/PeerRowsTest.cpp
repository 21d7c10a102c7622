// More of DCMTK's and GDCM's requesters into vk-storescp and vk-qrscp: storescu's context
// options, a directory scan, no acceptable context, and gdcmscu's echo, store and find.
#include "Scu.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace vkload;

class IntoExamples : public ::testing::Test {
protected:
  void SetUp() override { PeerEnvironment(); }
};

// storescu with combined transfer syntaxes, with only the required contexts, and over a
// scanned directory of 200 files: every file arrives equal.
TEST_F(IntoExamples, StoreScuContextOptionsAndDirectoryScan) {
  RequirePeer("storescu");
  RequirePydicom();
  const std::string src = TempDir("rows-src");
  std::string why;
  const std::vector<std::string> few = WriteObjects(src, "2.25.7700", 1, 3, 64, 64, &why);
  ASSERT_EQ(few.size(), 3u) << why;
  const std::string scan = src + "/scan";
  ASSERT_EQ(mkdir(scan.c_str(), 0700), 0);
  const std::vector<std::string> many = WriteObjects(scan, "2.25.7701", 1, 200, 32, 32, &why);
  ASSERT_EQ(many.size(), 200u) << why;
  struct Row {
    std::string name;
    std::vector<std::string> options, inputs;
    const std::vector<std::string>& sent;
    std::string root;
    std::string ts;  // what the acceptor's default order picks from what storescu proposes
  };
  const Row rows[] = {
      {"+C", {"+C"}, few, few, "2.25.7700", kExplicitLE},
      {"-R", {"-R"}, few, few, "2.25.7700", kExplicitLE},
      {"-R -xi", {"-R", "-xi"}, few, few, "2.25.7700", kImplicitLE},
      {"+sd", {"+sd"}, {scan}, many, "2.25.7701", kExplicitLE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint16_t port = FreePort();
    const std::string out = TempDir("rows");
    Child scp(StoreScpProgram(), {"--port", std::to_string(port), "--out", out});
    ASSERT_TRUE(WaitAccepting(port));
    std::vector<std::string> args = r.options;
    args.insert(args.end(), {"-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port)});
    args.insert(args.end(), r.inputs.begin(), r.inputs.end());
    const vktest::RunResult run = RunPeer("storescu", args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(scp.Signal(SIGTERM), 0);
    const auto pairs = StoredPairs(r.sent, r.root, 1, out);
    EXPECT_EQ(Files(out).size(), pairs.size());
    EXPECT_EQ(CompareAll(pairs, r.ts), "");
    RemoveTree(out);
  }
  RemoveTree(src);
}

// storescu refuses by itself to send a class it does not know, and every storage class it
// knows is taken by the acceptor; what the acceptor can refuse is the encoding. With
// big endian as the only transfer syntax, storescu proposing implicit VR only gets no
// context, says so and fails, and nothing is stored; proposing big endian, it succeeds.
TEST_F(IntoExamples, StoreScuWithoutAnAcceptedContextFails) {
  RequirePeer("storescu");
  const std::string src = TempDir("refused-src");
  Object o;
  o.instanceUID = "2.25.7800.1";
  o.path = src + "/o.dcm";
  std::string why;
  ASSERT_TRUE(WriteObject(o, &why)) << why;
  for (const bool bBigEndian : {false, true}) {
    SCOPED_TRACE(bBigEndian ? "-xb" : "-xi");
    const std::string out = TempDir("refused-out");
    const uint16_t port = FreePort();
    Child scp(StoreScpProgram(), {"--port", std::to_string(port), "--out", out, "--ts", "1.2.840.10008.1.2.2"});
    ASSERT_TRUE(WaitAccepting(port));
    const vktest::RunResult run = RunPeer(
        "storescu", {bBigEndian ? "-xb" : "-xi", "-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port), o.path});
    EXPECT_EQ(scp.Signal(SIGTERM), 0);
    if (bBigEndian) {
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_EQ(Files(out), std::vector<std::string>{out + "/" + o.instanceUID + ".dcm"});
    } else {
      EXPECT_NE(run.exitCode, 0);
      EXPECT_NE((run.out + run.err).find("No Acceptable Presentation Contexts"), std::string::npos)
          << run.out << run.err;
      EXPECT_TRUE(Files(out).empty());
    }
    RemoveTree(out);
  }
  RemoveTree(src);
}

// gdcmscu with its debug log. The installed gdcmscu aborts while it tears down after every
// association, even when there was none, so its exit code says nothing: what it received is
// read from the log instead.
struct GdcmLog {
  std::string text;
  bool associated = false, released = false;
  std::vector<std::pair<int, int>> responses;  // (command field, status) of each P-DATA received
};
GdcmLog RunGdcmscu(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-D"};
  all.insert(all.end(), args.begin(), args.end());
  GdcmLog log;
  const vktest::RunResult r = RunPeer("gdcmscu", all);
  log.text = r.out + r.err;
  log.associated = log.text.find("PDU code: 2\n") != std::string::npos;
  log.released = log.text.find("PDU code: 6\n") != std::string::npos;
  auto number = [&](size_t from, const std::string& key) {
    const size_t at = log.text.find(key, from);
    return at == std::string::npos ? -1 : std::atoi(log.text.c_str() + at + key.size());
  };
  for (size_t at = log.text.find("PDU code: 4\n"); at != std::string::npos; at = log.text.find("PDU code: 4\n", at + 1))
    log.responses.emplace_back(number(at, "(0000,0100) ?? (US) "), number(at, "(0000,0900) ?? (US) "));
  return log;
}

// gdcmscu's C-ECHO and C-STORE into vk-storescp.
TEST_F(IntoExamples, GdcmscuEchoAndStore) {
  RequirePeer("gdcmscu");
  RequirePydicom();
  const std::string src = TempDir("gdcm-src"), out = TempDir("gdcm-out");
  Object o;
  o.instanceUID = "2.25.7900.1";
  o.path = src + "/o.dcm";
  std::string why;
  ASSERT_TRUE(WriteObject(o, &why)) << why;
  const uint16_t port = FreePort();
  Child scp(StoreScpProgram(), {"--port", std::to_string(port), "--out", out});
  ASSERT_TRUE(WaitAccepting(port));
  const std::string portText = std::to_string(port);
  struct Row {
    std::vector<std::string> args;
    int nResponseField;
  };
  const Row rows[] = {{{"--echo"}, 0x8030}, {{"--store", "-i", o.path}, 0x8001}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args[0]);
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"--call", "VKSTORESCP", "127.0.0.1", portText});
    const GdcmLog log = RunGdcmscu(args);
    EXPECT_TRUE(log.associated) << log.text.substr(0, 4000);
    EXPECT_EQ(log.responses, (std::vector<std::pair<int, int>>{{r.nResponseField, 0}}));
    EXPECT_TRUE(log.released);
  }
  EXPECT_EQ(scp.Signal(SIGTERM), 0);
  EXPECT_EQ(Files(out), std::vector<std::string>{out + "/" + o.instanceUID + ".dcm"});
  EXPECT_EQ(CompareAll({{o.path, out + "/" + o.instanceUID + ".dcm"}}), "");
  RemoveTree(src);
  RemoveTree(out);
}

// gdcmscu's study-root C-FIND at STUDY level into vk-qrscp, universal, single-value and
// wildcard matching on the patient.
TEST_F(IntoExamples, GdcmscuFindStudiesInVkQrScp) {
  RequirePeer("gdcmscu");
  const std::string db = TempDir("gdcm-db");
  struct Study {
    std::string uid, patientID;
  };
  const Study studies[] = {{"2.25.8000.1", "VKA"}, {"2.25.8000.2", "VKA"}, {"2.25.8000.3", "VKB"}};
  int n = 0;
  for (const Study& s : studies) {
    Object o;
    o.studyUID = s.uid;
    o.instanceUID = s.uid + ".1.1";
    o.number = ++n;
    o.path = db + "/" + std::to_string(n) + ".dcm";
    std::string why;
    ASSERT_TRUE(WriteObject(o, &why)) << why;
    // The patient of each study.
    VDicomDS ds;
    ASSERT_EQ(ds.LoadDS(W(o.path).c_str(), 0), DICOM_SUCCESS);
    ASSERT_TRUE(PutText(ds, 0x00100020, VR("LO"), s.patientID));
    ASSERT_EQ(ds.SaveDS(W(o.path).c_str(), DS_METAHEADER_PRESENT | DS_LITTLE_ENDIAN | DS_EXPLICIT_VR), DICOM_SUCCESS);
  }
  const uint16_t port = FreePort();
  Child scp(QrScpProgram(), {"--port", std::to_string(port), "--db", db});
  ASSERT_TRUE(WaitAccepting(port));
  // The log shows each response's command, not its identifier: the count of pending
  // responses is the count of matches.
  struct Query {
    std::string key;
    size_t nMatches;
  };
  const Query queries[] = {{"10,20=", 3}, {"10,20=VKA", 2}, {"10,20=VKB", 1}, {"10,20=VK*", 3}, {"10,20=NOBODY", 0}};
  for (const Query& q : queries) {
    SCOPED_TRACE(q.key);
    const GdcmLog log = RunGdcmscu({"--find", "--studyroot", "--study", "--call", "VKQRSCP", "--key", q.key, "--key",
                                    "20,d=", "127.0.0.1", std::to_string(port)});
    EXPECT_TRUE(log.associated) << log.text.substr(0, 4000);
    std::vector<std::pair<int, int>> expected(q.nMatches, {0x8020, 0xFF00});
    expected.emplace_back(0x8020, 0x0000);
    EXPECT_EQ(log.responses, expected);
    EXPECT_TRUE(log.released);
  }
  EXPECT_EQ(scp.Signal(SIGTERM), 0);
  RemoveTree(db);
}

}  // namespace
