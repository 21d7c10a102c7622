// DCMTK's echoscu and storescu against vk-storescp, and this library's SCU against DCMTK's
// storescp, on 127.0.0.1. Every stored object is compared with what was sent.
#include "support/Loopback.hpp"
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <VKDicom/VDicomNet.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs DICOM exchanges between this library's programs or its own SCU and the DCMTK tools, as
// separate processes over loopback ports. A test picks a free port, starts the server in the
// background, waits until it accepts, runs the client, then stops the server and compares the
// files in a temporary directory with the originals. Python with pydicom supplies the sample
// files, the expected values and the comparison. Our SCU runs inside the test process and is
// driven by pumping messages until its callbacks set done. This first helper widens text unit by
// unit, which suits ASCII such as UIDs and paths.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string CorpusDir() {
  // Asks the installed pydicom where its data lies, so tests call RequirePydicom before this. The
  // printed line ends in a newline that must go before a path is added to it.
  const vktest::RunResult r = vktest::Run(
      "/usr/bin/python3", {"-c", "import os, pydicom.data; print(os.path.dirname(pydicom.data.__file__))"});
  std::string d = r.out;
  while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
  return d + "/test_files";
}

// Binds with port 0, left so by the zeroed address, which makes the kernel choose a free port;
// getsockname then reads the choice. The socket is closed so that the server under test can bind
// the same number, and the result is in host byte order.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

using vktest::Accepting;

// Creates the directory and gives its path, or an empty string on failure. mkdtemp writes the
// chosen letters over the XXXXXX in t itself, so t holds the real name once the call succeeds. The
// caller removes the directory with RemoveTree.
std::string TempDir(const std::string& tag) {
  std::string t = "/tmp/vk-dimse-" + tag + "-XXXXXX";
  return mkdtemp(t.data()) ? t : std::string();
}

// Leaves out names that begin with a dot, which covers the . and .. entries. The order is whatever
// readdir gives, so a caller that depends on order must sort. A directory that cannot be opened
// gives an empty list.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

// Expects a flat directory: it unlinks the entries Files lists and does not descend, and rmdir
// succeeds only once nothing is left.
void RemoveTree(const std::string& dir) {
  for (const std::string& f : Files(dir)) unlink(f.c_str());
  rmdir(dir.c_str());
}

// A program in the background, with TCP_NODELAY=1; stopped with SIGTERM.
class Background {
public:
  Background(const std::string& program, const std::vector<std::string>& args) {
    m_pid = fork();
    // In the child. The environment and output changes from here on affect this process alone, and
    // the parent goes on at once without knowing whether the program started; WaitAccepting finds
    // that out.
    if (m_pid == 0) {
      setenv("TCP_NODELAY", "1", 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execvp needs a null pointer to mark the end of the arguments.
      argv.push_back(nullptr);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1), dup2(null, 2);
      // Looks a bare name such as storescp up in PATH and takes a name with a slash as it is. It
      // returns only on failure.
      execvp(program.c_str(), argv.data());
      // _exit ends the child without running the exit handlers and stream flushes it inherited
      // from the test program. 127 is the status shells use for a command that was not found.
      _exit(127);
    }
  }
  // Stops the program also when a failed ASSERT leaves the test early, so no server outlives its
  // test.
  ~Background() { Stop(); }
  // The exit status after SIGTERM (-1 when killed by a signal).
  int Stop() {
    // A second call, such as the destructor's after an explicit Stop, returns the stored status
    // and signals nothing. A failed fork leaves m_pid at -1 and ends here too.
    if (m_pid <= 0) return m_nStatus;
    kill(m_pid, SIGTERM);
    int st = 0;
    // Blocks until the program has ended and collects it, so files it wrote are complete when Stop
    // returns.
    waitpid(m_pid, &st, 0);
    m_pid = -1;
    m_nStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return m_nStatus;
  }

private:
  pid_t m_pid = -1;
  int m_nStatus = -1;
};

// Makes up to 200 tries with 25 ms between them, about 5 seconds plus the time of the tries
// themselves, then gives up with false.
bool WaitAccepting(uint16_t nPort) {
  for (int i = 0; i < 200; ++i) {
    if (Accepting(nPort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Runs a peer in the foreground under timeout, which kills it after 60 seconds so that a hung
// exchange fails the test instead of blocking it. The variable is set in the test process itself,
// so it stays set for the programs started later.
vktest::RunResult RunPeer(const std::string& program, const std::vector<std::string>& args) {
  setenv("TCP_NODELAY", "1", 1);
  std::vector<std::string> a{"-s", "KILL", "60", program};
  a.insert(a.end(), args.begin(), args.end());
  return vktest::Run("/usr/bin/timeout", a);
}

// True when the comparison script exits with 0. A non-empty ts goes to it as a third argument, the
// transfer syntax expected in the received file; an empty one is left out. pWhy receives the
// script's output in either case.
bool SameDataSet(const std::string& sent, const std::string& received, const std::string& ts, std::string* pWhy) {
  std::vector<std::string> args{VK_COMPARE_SCRIPT, sent, received};
  if (!ts.empty()) args.push_back(ts);
  const vktest::RunResult r = vktest::Run("/usr/bin/python3", args);
  *pWhy = r.out + r.err;
  return r.exitCode == 0;
}

std::string StoreScp() { return std::string(VK_BIN_DIR) + "/vk-storescp"; }

// ---------------------------------------------------------------- into vk-storescp

TEST(IntoStoreScp, EchoScu) {
  RequirePeer("echoscu");
  const uint16_t port = FreePort();
  const std::string out = TempDir("echo");
  Background scp(StoreScp(), {"--port", std::to_string(port), "--out", out});
  ASSERT_TRUE(WaitAccepting(port));
  // The last row proposes 128 presentation contexts with 38 transfer syntaxes each. 128 is the
  // most an association can hold, because context IDs are the odd numbers from 1 to 255.
  const std::vector<std::vector<std::string>> rows = {
      {}, {"--repeat", "20"}, {"-ppc", "128", "-pts", "38"}};
  for (const auto& extra : rows) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port)});
    const vktest::RunResult r = RunPeer("echoscu", args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  // Stopped explicitly because the destructor drops the status: the server must handle SIGTERM and
  // exit with 0.
  EXPECT_EQ(scp.Stop(), 0);
  RemoveTree(out);
}

TEST(IntoStoreScp, StoreScuEveryEncoding) {
  RequirePeer("storescu");
  RequirePydicom();
  const std::string corpus = CorpusDir();
  // One transfer: the file to send, the storescu options that choose its encoding or PDU size, and
  // any options the server needs to accept it. An empty file name stands for the JPEG file made
  // below.
  struct Row {
    std::string file;
    std::vector<std::string> options;
    std::string ts;  // expected in the stored file
    std::vector<std::string> scpOptions;
  };
  const std::vector<Row> rows = {
      {"CT_small.dcm", {"-xi"}, "1.2.840.10008.1.2", {}},
      {"CT_small.dcm", {"-xe"}, "1.2.840.10008.1.2.1", {}},
      {"CT_small.dcm", {"-xb"}, "1.2.840.10008.1.2.2", {"--ts", "1.2.840.10008.1.2.2"}},
      {"MR_small.dcm", {"-xd"}, "1.2.840.10008.1.2.1.99", {"--ts", "1.2.840.10008.1.2.1.99,1.2.840.10008.1.2.1"}},
      {"MR_small.dcm", {"-xe", "--max-send-pdu", "4096"}, "1.2.840.10008.1.2.1", {}},
      {"MR_small.dcm", {"-xe", "-pdu", "131072"}, "1.2.840.10008.1.2.1", {"--max-pdu", "131072"}},
      {"MR_small_RLE.dcm", {"-xr"}, "1.2.840.10008.1.2.5", {}},
      {"", {"-xs"}, "1.2.840.10008.1.2.4.70", {}},
  };
  // A JPEG lossless variant, made by dcmcjpeg when it is there.
  const std::string work = TempDir("jpeg");
  const std::string jpeg = work + "/ct-jpeg-lossless.dcm";
  // The converter runs only if it is found. When it is absent or fails, the JPEG row is skipped
  // and the other rows still run.
  const bool bJpeg = !vktest::FindProgram("dcmcjpeg").empty() &&
                     vktest::Run("/usr/bin/dcmcjpeg", {"+e1", corpus + "/CT_small.dcm", jpeg}).exitCode == 0;
  for (const Row& r : rows) {
    if (r.file.empty() && !bJpeg) continue;
    const std::string sent = r.file.empty() ? jpeg : corpus + "/" + r.file;
    SCOPED_TRACE(r.file + " " + r.options[0]);
    struct stat st{};
    if (stat(sent.c_str(), &st) != 0) {
      ADD_FAILURE() << "missing corpus file " << sent;
      // Records the failure but goes on, so one absent sample does not hide the results of the
      // remaining rows.
      continue;
    }
    // A new server, port and directory for each row, so the one file found afterwards can only
    // come from this row.
    const uint16_t port = FreePort();
    const std::string out = TempDir("store");
    std::vector<std::string> scpArgs{"--port", std::to_string(port), "--out", out};
    scpArgs.insert(scpArgs.end(), r.scpOptions.begin(), r.scpOptions.end());
    Background scp(StoreScp(), scpArgs);
    ASSERT_TRUE(WaitAccepting(port));
    std::vector<std::string> args = r.options;
    args.insert(args.end(), {"-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port), sent});
    const vktest::RunResult run = RunPeer("storescu", args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Stop comes before the directory is listed: once the server has exited, nothing is still
    // being written.
    EXPECT_EQ(scp.Stop(), 0);
    const std::vector<std::string> stored = Files(out);
    // Must be an ASSERT, since stored[0] below does not exist when nothing arrived.
    ASSERT_EQ(stored.size(), 1u);
    std::string why;
    EXPECT_TRUE(SameDataSet(sent, stored[0], r.ts, &why)) << why;
    RemoveTree(out);
  }
  RemoveTree(work);
}

TEST(IntoStoreScp, ManyFilesOverOneAssociation) {
  RequirePeer("storescu");
  RequirePydicom();
  const std::string corpus = CorpusDir();
  const std::vector<std::string> files = {"CT_small.dcm", "MR_small.dcm", "MR_small_implicit.dcm",
                                          "MR_small_bigendian.dcm", "SC_rgb_small_odd.dcm"};
  const uint16_t port = FreePort();
  const std::string out = TempDir("many");
  Background scp(StoreScp(), {"--port", std::to_string(port), "--out", out});
  ASSERT_TRUE(WaitAccepting(port));
  std::vector<std::string> args{"-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port)};
  for (const std::string& f : files) args.push_back(corpus + "/" + f);
  const vktest::RunResult run = RunPeer("storescu", args);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(scp.Stop(), 0);
  // Files that share a SOP Instance UID land in one file.
  std::string script = "import pydicom\nprint(len({pydicom.dcmread(f).SOPInstanceUID for f in [";
  // Builds a Python set of SOP Instance UIDs, whose size is the number of files to expect. If
  // three of the five files shared a UID, the script would print 3. Python accepts the trailing
  // comma.
  for (const std::string& f : files) script += "'" + corpus + "/" + f + "',";
  script += "]}))";
  const vktest::RunResult distinct = vktest::Run("/usr/bin/python3", {"-c", script});
  // The newline is added because print ends its output with one.
  EXPECT_EQ(std::to_string(Files(out).size()) + "\n", distinct.out);
  RemoveTree(out);
}

TEST(IntoStoreScp, RejectsAWrongCalledTitle) {
  RequirePeer("echoscu");
  const uint16_t port = FreePort();
  const std::string out = TempDir("reject");
  Background scp(StoreScp(), {"--port", std::to_string(port), "--out", out, "--require-called-aet"});
  ASSERT_TRUE(WaitAccepting(port));
  const vktest::RunResult wrong = RunPeer("echoscu", {"-aec", "SOMEONE", "127.0.0.1", std::to_string(port)});
  EXPECT_NE(wrong.exitCode, 0);
  // Sent to the same server after the refusal, so it also shows that a rejected association does
  // not end or block the server.
  const vktest::RunResult right = RunPeer("echoscu", {"-aec", "VKSTORESCP", "127.0.0.1", std::to_string(port)});
  EXPECT_EQ(right.exitCode, 0) << right.err;
  EXPECT_EQ(scp.Stop(), 0);
  RemoveTree(out);
}

// ---------------------------------------------------------------- into vk-qrscp

std::string QrScp() { return std::string(VK_BIN_DIR) + "/vk-qrscp"; }

// One file of the test database with the attributes the queries select on. Values are kept as the
// text pydicom prints, and an absent patient ID or study date is empty.
struct Indexed {
  std::string file, patientID, studyUID, studyDate;
};

// What pydicom reads from each file: the fixture's known structure.
std::vector<Indexed> Index(const std::vector<std::string>& files) {
  std::string script = "import pydicom\nfor f in [";
  for (const std::string& f : files) script += "'" + f + "',";
  // Prints one line per file with four fields separated by bars. StudyInstanceUID is read without
  // a default, so a file that lacks it ends the script with an error and the caller sees fewer
  // rows than files.
  script += "]:\n d = pydicom.dcmread(f)\n print(f + '|' + str(d.get('PatientID','')) + '|' + str(d.StudyInstanceUID) + '|' + str(d.get('StudyDate','')))\n";
  const vktest::RunResult r = vktest::Run("/usr/bin/python3", {"-c", script});
  std::vector<Indexed> out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    const size_t end = r.out.find('\n', pos);
    const std::string line = r.out.substr(pos, end - pos);
    // Moves past the newline, or to the end of the text when the last line has none, which ends
    // the loop.
    pos = end == std::string::npos ? r.out.size() : end + 1;
    std::vector<std::string> parts;
    size_t a = 0;
    for (;;) {
      const size_t b = line.find('|', a);
      // Keeps empty fields, so f||1.2| still splits into four parts: f, empty, 1.2 and empty.
      parts.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) break;
      a = b + 1;
    }
    if (parts.size() == 4) out.push_back({parts[0], parts[1], parts[2], parts[3]});
  }
  return out;
}

// Reads one attribute from each file and returns the values sorted, so results can be compared
// whatever order the responses were written in. Repeated values are kept, and an empty file list
// gives an empty result.
std::vector<std::string> ExtractedValues(const std::vector<std::string>& files, const std::string& keyword) {
  std::string script = "import pydicom\nfor f in [";
  for (const std::string& f : files) script += "'" + f + "',";
  script += "]:\n print(str(pydicom.dcmread(f).get('" + keyword + "','')))\n";
  const vktest::RunResult r = vktest::Run("/usr/bin/python3", {"-c", script});
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < r.out.size()) {
    const size_t end = r.out.find('\n', pos);
    out.push_back(r.out.substr(pos, end - pos));
    pos = end == std::string::npos ? r.out.size() : end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IntoQrScp, FindMoveGet) {
  RequirePeer("findscu");
  RequirePeer("movescu");
  RequirePeer("getscu");
  RequirePydicom();
  const std::string corpus = CorpusDir();
  const std::string db = TempDir("db");
  for (const char* f : {"CT_small.dcm", "MR_small.dcm", "SC_rgb_small_odd.dcm"})
    ASSERT_EQ(vktest::Run("/bin/cp", {corpus + "/" + f, db + "/" + std::string(f)}).exitCode, 0);
  std::vector<std::string> dbFiles = Files(db);
  // Sorting fixes which entry is which, because Files gives no order: index[0] below is the CT
  // file and index[1] the MR file.
  std::sort(dbFiles.begin(), dbFiles.end());  // CT_small, MR_small, SC_rgb_small_odd
  const std::vector<Indexed> index = Index(dbFiles);
  ASSERT_EQ(index.size(), 3u);
  // The wildcard query drops the first character of this ID, and at least one must remain after
  // the star.
  ASSERT_GE(index[1].patientID.size(), 2u);
  // Two ports: one for the server, and one on which movescu listens for the objects the server
  // sends it. The --dest option ties the name MOVESCU to the second.
  const uint16_t port = FreePort(), movePort = FreePort();
  Background scp(QrScp(), {"--port", std::to_string(port), "--db", db, "--dest",
                           "MOVESCU=127.0.0.1:" + std::to_string(movePort)});
  ASSERT_TRUE(WaitAccepting(port));
  const std::string address = "127.0.0.1", portText = std::to_string(port);

  // C-FIND: the extracted identifiers are the matches of the index.
  struct Query {
    // Each query pairs the findscu arguments with a predicate that states the same condition on
    // the pydicom index, so the expected answer does not come from the server.
    std::string name;
    std::vector<std::string> args;
    std::function<bool(const Indexed&)> match;
  };
  const Indexed& mr = index[1];
  const Indexed& ct = index[0];
  // The wildcard predicate compares endings. For an ID of AB12 the key is *B12, so an entry
  // matches when its last three characters are B12; the size test keeps the substr start from
  // going below zero. Dates compare as text because YYYYMMDD sorts in date order, and an empty
  // date falls below the range. The UID list joins its values with a backslash, the DICOM
  // separator.
  const std::vector<Query> queries = {
      {"study root, universal", {"-S", "-k", "0008,0052=STUDY", "-k", "0020,000D"}, [](const Indexed&) { return true; }},
      {"patient root, patient ID exact", {"-P", "-k", "0008,0052=STUDY", "-k", "0010,0020=" + mr.patientID, "-k", "0020,000D"},
       [&](const Indexed& i) { return i.patientID == mr.patientID; }},
      {"study root, patient ID wildcard", {"-S", "-k", "0008,0052=STUDY", "-k", "0010,0020=*" + mr.patientID.substr(1), "-k", "0020,000D"},
       [&](const Indexed& i) { return i.patientID.size() >= mr.patientID.size() - 1 && i.patientID.substr(i.patientID.size() - (mr.patientID.size() - 1)) == mr.patientID.substr(1); }},
      {"study date range", {"-S", "-k", "0008,0052=STUDY", "-k", "0008,0020=20040101-20041231", "-k", "0020,000D"},
       [](const Indexed& i) { return i.studyDate >= "20040101" && i.studyDate <= "20041231"; }},
      {"UID list", {"-S", "-k", "0008,0052=STUDY", "-k", "0020,000D=" + ct.studyUID + "\\" + mr.studyUID},
       [&](const Indexed& i) { return i.studyUID == ct.studyUID || i.studyUID == mr.studyUID; }},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    const std::string out = TempDir("find");
    std::vector<std::string> args = q.args;
    // -X makes findscu write each response identifier to a file in the -od directory, which is
    // where the answers are read back from.
    args.insert(args.end(), {"-X", "-od", out, "-aec", "VKQRSCP", address, portText});
    const vktest::RunResult r = RunPeer("findscu", args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> expected;
    // Adds one UID per matching file, while a study-level query answers once per study. The lists
    // agree as long as each sample file belongs to a study of its own.
    for (const Indexed& i : index)
      if (q.match(i)) expected.push_back(i.studyUID);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ExtractedValues(Files(out), "StudyInstanceUID"), expected);
    RemoveTree(out);
  }

  // C-CANCEL after the first pending response.
  {
    // The unrestricted query matches the studies of all three files, so responses are still due
    // after the first one. The status is looked for in the printed text, which needs -v.
    const vktest::RunResult r =
        RunPeer("findscu", {"-v", "--cancel", "1", "-S", "-k", "0008,0052=STUDY", "-k", "0020,000D", "-aec", "VKQRSCP", address, portText});
    EXPECT_NE((r.out + r.err).find("MatchingTerminatedDueToCancelRequest"), std::string::npos) << r.err;
  }

  // C-MOVE to the configured destination; an unknown one is refused.
  {
    const std::string out = TempDir("move");
    // The object travels on a second association, opened by the server to movePort, where +P makes
    // movescu listen. Both the final status and the file that arrived are checked.
    const vktest::RunResult r = RunPeer(
        "movescu", {"-v", "-S", "-aec", "VKQRSCP", "-aem", "MOVESCU", "+P", std::to_string(movePort), "-od", out, "-k",
                    "0008,0052=STUDY", "-k", "0020,000D=" + mr.studyUID, address, portText});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE((r.out + r.err).find("Final Move Response (Success)"), std::string::npos) << r.err;
    const std::vector<std::string> stored = Files(out);
    ASSERT_EQ(stored.size(), 1u);
    std::string why;
    // No transfer syntax is given here, so the script is not told which encoding to expect in the
    // received file.
    EXPECT_TRUE(SameDataSet(mr.file, stored[0], "", &why)) << why;
    RemoveTree(out);
    // NOBODY was not given to the server with --dest, so it has no address for that name and must
    // say so in its answer.
    const vktest::RunResult unknown = RunPeer(
        "movescu", {"-v", "-S", "-aec", "VKQRSCP", "-aem", "NOBODY", "-k", "0008,0052=STUDY", "-k", "0020,000D=" + mr.studyUID,
                    address, portText});
    EXPECT_NE((unknown.out + unknown.err).find("MoveDestinationUnknown"), std::string::npos) << unknown.err;
  }

  // C-GET: the C-STOREs come back on the same association.
  {
    const std::string out = TempDir("get");
    const vktest::RunResult r = RunPeer("getscu", {"-S", "-aec", "VKQRSCP", "-od", out, "-k", "0008,0052=STUDY", "-k",
                                                   "0020,000D=" + ct.studyUID, address, portText});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> stored = Files(out);
    ASSERT_EQ(stored.size(), 1u);
    std::string why;
    EXPECT_TRUE(SameDataSet(ct.file, stored[0], "", &why)) << why;
    RemoveTree(out);
  }
  EXPECT_EQ(scp.Stop(), 0);
  RemoveTree(db);
}

// ---------------------------------------------------------------- our SCU into storescp

// Associates, sends C-ECHO and each file by C-STORE, releases.
class Scu : public VDicomNet {
public:
  Scu() : VDicomNet(nullptr, DICOM_SECURE_NONE) {}
  // Not read by the methods of this class; the data to send comes from sets.
  std::vector<std::string> files;
  // The one transfer syntax proposed for each storage context, so an accepted context can only use
  // this one. The echo context proposes implicit VR little endian instead.
  std::string transfer = "1.2.840.10008.1.2.1";
  // Holds one entry per data set in the end: the status of its C-STORE response, or 0xFFFE when
  // the peer did not accept its context.
  std::vector<V_UINT16> statuses;
  // 0xFFFF means that no echo response has come yet; Finish waits for it to change.
  V_UINT16 echoStatus = 0xFFFF;
  bool done = false, rejected = false;
  V_UINT8 rj[3] = {};
  int nError = 0;
  // Borrowed pointers: the caller fills the list before Connect and keeps the data sets alive
  // until done. The order must not change in between, because context IDs are worked out from it
  // twice.
  std::vector<VDicomDS*> sets;

  // On a connection error it stores the code and ends the wait. Otherwise it proposes context 1
  // for the echo and one further context per data set.
  void OnConnect(int e) override {
    if (e) {
      nError = e, done = true;
      return;
    }
    VDicomAssociate rq(TRUE);
    rq.SetCalled(u"STORESCP");
    rq.SetCalling(u"VKSCU");
    rq.SetApplication(u"1.2.840.10008.3.1.1.1");
    rq.SetMaxLength(TRUE, 16384);
    rq.SetImplementClassA(TRUE, "2.25.1");
    rq.AddPresentationA(1, 0, "1.2.840.10008.1.1");
    rq.AddTransferA(1, "1.2.840.10008.1.2");
    // Context IDs must be odd, and 1 is taken by the echo, so the data sets get 3, 5, 7 and so on.
    V_UINT8 id = 3;
    for (VDicomDS* ds : sets) {
      pDICOMELEMENT p = ds->FindFirstElement(nullptr, 0x00080016, TRUE);
      // Reads the SOP Class UID from the data set. The value is padded with a zero byte when its
      // length is odd, and the padding must go before the text is used as a UID. An absent element
      // gives an empty string.
      std::string cls(p ? p->nLength : 0, '\0');
      if (p) ds->GetBinaryValue(p, cls.data(), p->nLength);
      while (!cls.empty() && cls.back() == '\0') cls.pop_back();
      rq.AddPresentationA(id, 0, cls.c_str());
      rq.AddTransferA(id, transfer.c_str());
      id = V_UINT8(id + 2);
    }
    nError = SendAssociateRequest(&rq);
  }
  // Sends the echo and then all the stores without waiting for an answer in between; the responses
  // come back through the callbacks below.
  void OnReceiveAssociateAccept(VDicomAssociate* ac) override {
    SendCEchoRequest(1, 1, u"1.2.840.10008.1.1");
    // Repeats the numbering of OnConnect, so that each data set meets the context proposed for it.
    // Message IDs start at 2 because the echo used 1.
    V_UINT8 id = 3;
    V_UINT16 m = 2;
    for (VDicomDS* ds : sets) {
      if (ac->GetResult(id) != 0) {
        // A refused context gets no request and so no response. Its placeholder keeps the count in
        // step with sets; without it Finish would never send the release.
        statuses.push_back(0xFFFE);
      } else {
        pDICOMELEMENT c = ds->FindFirstElement(nullptr, 0x00080016, TRUE);
        pDICOMELEMENT i = ds->FindFirstElement(nullptr, 0x00080018, TRUE);
        std::string cls(c->nLength, '\0'), inst(i->nLength, '\0');
        ds->GetBinaryValue(c, cls.data(), c->nLength);
        ds->GetBinaryValue(i, inst.data(), i->nLength);
        while (!cls.empty() && cls.back() == '\0') cls.pop_back();
        while (!inst.empty() && inst.back() == '\0') inst.pop_back();
        const int r = SendCStoreRequest(id, m++, W(cls).c_str(), W(inst).c_str(), 0, nullptr, 0, ds);
        if (r) nError = r;
      }
      id = V_UINT8(id + 2);
    }
    Finish();
  }
  void OnReceiveAssociateReject(V_UINT8 a, V_UINT8 b, V_UINT8 c) override {
    rejected = true;
    rj[0] = a, rj[1] = b, rj[2] = c;
    done = true;
  }
  // Calls Finish as the store callback does, so the release goes out after whichever response
  // comes last.
  void OnReceiveCEchoResponse(V_UINT8, V_UINT16, const V_WCHAR*, V_UINT16 s) override {
    echoStatus = s;
    Finish();
  }
  void OnReceiveCStoreResponse(V_UINT8, V_UINT16, const V_WCHAR*, const V_WCHAR*, V_UINT16 s) override {
    statuses.push_back(s);
    Finish();
  }
  // The peer has agreed to the release, so the connection can be closed and the wait ended.
  void OnReceiveReleaseResponse() override {
    Close();
    done = true;
  }
  void OnReceiveAbort(V_UINT8, V_UINT8) override { done = true; }
  // Ends the wait when the connection goes away for any reason, instead of leaving PumpUntilDone
  // to run into its time limit.
  void OnClose(int, VDicomNet*) override { done = true; }

private:
  void Finish() {
    // Releases once the echo and all data sets are accounted for. With two sets, the echo status
    // and two entries in statuses are needed. m_bReleased keeps a later call from sending a second
    // request.
    if (echoStatus != 0xFFFF && statuses.size() == sets.size() && !m_bReleased) {
      m_bReleased = true;
      SendReleaseRequest();
    }
  }
  bool m_bReleased = false;
};

// Pumps until a callback sets done, for at most about 60 seconds, and returns false when the time
// runs out. The steady clock keeps the limit unaffected by changes to the system time.
bool PumpUntilDone(Scu& scu) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!scu.done && std::chrono::steady_clock::now() < end) VDicomNet::PumpMessages(50);
  return scu.done;
}

TEST(OurScu, IntoDcmtkStoreScp) {
  RequirePeer("storescp");
  RequirePydicom();
  const std::string corpus = CorpusDir();
  struct Row {
    std::vector<std::string> scpOptions;
    std::string transfer;
  };
  // Each storescp option lets it accept the transfer syntax proposed beside it. The last two rows
  // vary the largest PDU it takes, 4096 and 131072 bytes, so the same objects are sent in pieces
  // of different size.
  const std::vector<Row> rows = {
      {{"+xa"}, "1.2.840.10008.1.2.1"},
      {{"+xi"}, "1.2.840.10008.1.2"},
      {{"+xb"}, "1.2.840.10008.1.2.2"},
      {{"+xd"}, "1.2.840.10008.1.2.1.99"},
      {{"+xa", "-pdu", "4096"}, "1.2.840.10008.1.2.1"},
      {{"+xa", "-pdu", "131072"}, "1.2.840.10008.1.2.1"},
  };
  VDicomNet::StartUp();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.scpOptions[0] + " " + r.transfer);
    const uint16_t port = FreePort();
    const std::string out = TempDir("ourscu");
    std::vector<std::string> args = r.scpOptions;
    args.insert(args.end(), {"-od", out, std::to_string(port)});
    Background scp("storescp", args);
    ASSERT_TRUE(WaitAccepting(port));
    Scu scu;
    scu.transfer = r.transfer;
    std::vector<std::string> sent = {corpus + "/CT_small.dcm", corpus + "/MR_small.dcm"};
    // Owns the data sets while scu.sets holds plain pointers to them, so it has to live until
    // pumping is over.
    std::vector<std::unique_ptr<VDicomDS>> owned;
    for (const std::string& f : sent) {
      owned.push_back(std::make_unique<VDicomDS>());
      ASSERT_EQ(owned.back()->LoadDS(W(f).c_str(), 0), 0);
      scu.sets.push_back(owned.back().get());
    }
    // A result of 0 means only that the attempt has started; its outcome arrives in OnConnect
    // during the pumping.
    ASSERT_EQ(scu.Connect(u"", 0, u"127.0.0.1", port), 0);
    ASSERT_TRUE(PumpUntilDone(scu));
    EXPECT_EQ(scu.nError, 0);
    EXPECT_EQ(scu.echoStatus, 0);
    // Covers the negotiation as well: a refused context would show up here as 0xFFFE.
    EXPECT_EQ(scu.statuses, (std::vector<V_UINT16>{0, 0}));
    // The exit status is not checked, since SIGTERM may simply kill the peer. Stopping it first
    // makes sure its files are complete.
    scp.Stop();
    const std::vector<std::string> stored = Files(out);
    ASSERT_EQ(stored.size(), 2u);
    for (const std::string& s : stored) {
      const std::string& src = s.find("CT") != std::string::npos ? sent[0] : sent[1];
      std::string why;
      EXPECT_TRUE(SameDataSet(src, s, r.transfer, &why)) << s << ": " << why;
    }
    RemoveTree(out);
  }
}

TEST(OurScu, RefusedByStoreScp) {
  RequirePeer("storescp");
  VDicomNet::StartUp();
  const uint16_t port = FreePort();
  Background scp("storescp", {"--refuse", std::to_string(port)});
  ASSERT_TRUE(WaitAccepting(port));
  Scu scu;
  // Connecting still succeeds, because the refusal comes one level up, as the answer to the
  // association request. With no data sets, only the echo context is proposed.
  ASSERT_EQ(scu.Connect(u"", 0, u"127.0.0.1", port), 0);
  ASSERT_TRUE(PumpUntilDone(scu));
  EXPECT_TRUE(scu.rejected);
  EXPECT_EQ(scu.rj[0], 1);
  EXPECT_EQ(scu.rj[1], 1);
  EXPECT_EQ(scu.rj[2], 1);
}

}  // namespace
