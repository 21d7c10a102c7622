// vkdicom echo, store, find and listen against DCMTK's storescp, echoscu, storescu and
// dcmqrscp on 127.0.0.1, and against each other. What arrives is compared element by
// element with what was sent.
#include "support/Loopback.hpp"
#include "ToolFiles.hpp"
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vktest::RunResult;
using vktest::VkdicomPath;
using vktooltest::Scratch;

// The path is absolute from the source tree, so the script is found whatever folder the tests run
// in. Its exit code is what Differences relies on: zero means equal.
const std::string kCompare = std::string(VK_SOURCE_DIR) + "/tests/support/compare_ds.py";

// Asks the installed pydicom where its data package lies and appends the folder of its sample
// files. An empty string means Python or the import failed, which callers check with ASSERT_FALSE
// before building file paths from it.
std::string PydicomFiles() {
  RunResult r = vktest::Run("/usr/bin/python3", {"-c", "import os, pydicom.data; print(os.path.dirname(pydicom.data.__file__))"});
  // print ends its output with a line break, which would otherwise end up in the middle of the
  // joined path.
  std::string dir = r.out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  return r.exitCode == 0 ? dir + "/test_files" : std::string();
}

// A port nobody listens on right now.
uint16_t FreePort() {
  // Binding to port 0 makes the kernel pick an unused port, and getsockname then reads back which
  // one it was. This is for programs that must be told a number in advance; acceptors that can
  // report a chosen port go through Listener instead.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // A failure at any of the three steps sets the port to 0, the value callers test with ASSERT_NE
  // before they start a peer.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    a.sin_port = 0;
  // The socket has to be closed before the number is handed out, otherwise the peer could not bind
  // the same port.
  if (fd >= 0) close(fd);
  return ntohs(a.sin_port);
}

using vktest::Accepting;

// A file that does not exist yet reads as an empty string. Listener depends on that, since it
// polls the log while the child may still be about to create it.
std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A program in the background with stdout and stderr in a file; SIGTERM ends it.
class Background {
public:
  // Returns as soon as the fork is done, without waiting for the program to be ready. Callers
  // therefore follow it with WaitAccepting, or poll the log as Listener does.
  Background(const std::string& program, const std::vector<std::string>& args, const std::string& log)
      : m_log(log) {
    m_pid = fork();
    if (m_pid == 0) {
      // execvp wants an array of mutable char pointers closed by a null pointer. The pointers into
      // program and args stay valid because the child has its own copy of the parent's memory
      // until the exec succeeds.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // Both streams are duplicated from one open file, so they share a write position and follow
      // each other in the log instead of overwriting one another. O_TRUNC clears what an earlier
      // run left under the same name.
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
      execvp(program.c_str(), argv.data());
      // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process, which exit would run and flush a second time. 127 is the shell's
      // code for a command that was not found.
      _exit(127);
    }
  }
  // A failed ASSERT returns from the test at once, so the destructor is what ends the program on
  // that path.
  ~Background() { Stop(); }
  // A copy would hold the same pid, and both objects would signal and wait for one child.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // The exit code after SIGTERM; -1 when it died of a signal.
  int Stop() {
    // Makes a second call harmless: it returns the remembered status. It also covers a failed
    // fork, and it keeps -1 away from kill, where that value means every process the user may
    // signal.
    if (m_pid <= 0) return m_status;
    kill(m_pid, SIGTERM);
    int st = 0;
    // Waits for the process to be gone, so that its port is closed and its log complete when Stop
    // returns.
    waitpid(m_pid, &st, 0);
    m_pid = -1;
    m_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return m_status;
  }
  // Reads the file anew on each call, so it works while the program runs as well as after Stop.
  std::string Log() const { return ReadText(m_log); }

private:
  // Positive only while there is a child to end; -1 after a failed fork and after Stop.
  pid_t m_pid = -1;
  // Stays -1 until Stop has collected a normal exit.
  int m_status = -1;
  std::string m_log;
};

// Polls up to 400 times with 25 ms between tries, so a peer that never opens its port costs about
// 10 s plus the time of the probes. Callers print the peer's log when this returns false.
bool WaitAccepting(uint16_t nPort) {
  for (int i = 0; i < 400; ++i) {
    if (Accepting(nPort)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// vkdicom listen on a port the system chooses; Port() reads it from the log.
class Listener {
public:
  // Delegates to the general constructor below with the arguments of the listen subcommand.
  Listener(const std::string& out, const std::vector<std::string>& extra, const std::string& log)
      : Listener(Args(out, extra), log) {}
  // Any acceptor subcommand whose arguments ask for port 0 (qrscp as well).
  Listener(const std::vector<std::string>& args, const std::string& log) : m_bg(VkdicomPath(), args, log) {
    // Waits about 10 s at most for the line that announces the port. If it never comes, m_port
    // stays 0 and the callers' ASSERT_NE fails with the log as its message.
    for (int i = 0; i < 400 && !m_port; ++i) {
      const std::string text = m_bg.Log();
      const size_t at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos) {
        const size_t start = at + std::string("listening on 127.0.0.1:").size();
        const size_t end = text.find(' ', start);
        if (end != std::string::npos) m_port = uint16_t(std::stoul(text.substr(start, end - start)));
      }
      if (!m_port) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // 0 means the program did not announce a port in time.
  uint16_t Port() const { return m_port; }
  int Stop() { return m_bg.Stop(); }
  std::string Log() const { return m_bg.Log(); }

private:
  // Static because it runs in the initializer of the delegating constructor, before any member
  // exists. The 0 is the port argument that asks the system to choose; extra options go last.
  static std::vector<std::string> Args(const std::string& out, const std::vector<std::string>& extra) {
    std::vector<std::string> a{"listen", "0", "--out", out};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  Background m_bg;
  uint16_t m_port = 0;
};

// Runs a DCMTK program under timeout, which kills it after 60 s. A peer that hangs then shows up
// as a nonzero exit code instead of blocking the whole test run.
RunResult RunPeer(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> a{"-s", "KILL", "60", vktest::FindProgram(name)};
  a.insert(a.end(), args.begin(), args.end());
  return vktest::Run("/usr/bin/timeout", a);
}

// The same 60 s limit as RunPeer, around vkdicom itself; args starts with the subcommand.
RunResult RunOurs(const std::vector<std::string>& args) {
  std::vector<std::string> a{"-s", "KILL", "60", VkdicomPath()};
  a.insert(a.end(), args.begin(), args.end());
  return vktest::Run("/usr/bin/timeout", a);
}

// The data set of received equals that of sent (group 0002, group lengths and padding
// aside); empty when equal, else what differs.
std::string Differences(const std::string& sent, const std::string& received) {
  // Any nonzero exit counts as a difference, a crash of the script included, so a comparison that
  // could not be made does not pass as equal. Callers expect "" and so get the script's output in
  // the failure message.
  RunResult r = vktest::Run("/usr/bin/python3", {"-W", "ignore", kCompare, sent, received});
  return r.exitCode == 0 ? std::string() : "differs: " + r.out + r.err;
}

// The file under dir (study folders included) named by a SOP instance UID: UID.dcm (ours)
// or MODALITY.UID (storescp).
std::string ReceivedFile(const std::string& dir, const std::string& uid) {
  // Cutting at the first dot matters because the UID has dots of its own: CT.1.2.3 gives 1.2.3,
  // while a cut at the last dot would leave 3.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const size_t dot = name.find('.');
    if (name == uid + ".dcm" || (dot != std::string::npos && name.substr(dot + 1) == uid)) return e.path().string();
  }
  // Nothing matched; callers assert that the path is not empty before comparing.
  return {};
}

// A top-level value of a file as pydicom reads it.
std::string Attribute(const std::string& file, const std::string& keyword) {
  // Both an absent element and a file pydicom cannot read come back as an empty string, as the
  // exit code is not looked at here.
  RunResult r = vktest::Run("/usr/bin/python3", {"-W", "ignore", "-c",
                                                 "import sys, pydicom; print(pydicom.dcmread(sys.argv[1]).get(sys.argv[2], ''))",
                                                 file, keyword});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Receivers name their files by this UID, so it is the key that leads from a sent file to its
// received copy.
std::string InstanceUid(const std::string& file) { return Attribute(file, "SOPInstanceUID"); }

// Distinct instances in several encodings: implicit and explicit LE, big endian, deflate,
// RLE, JPEG 2000, and objects without pixel data (a plan, a structured report).
const std::vector<std::string> kNative = {"CT_small.dcm", "MR_small_bigendian.dcm", "rtplan.dcm", "image_dfl.dcm",
                                          "test-SR.dcm"};
// Kept apart from kNative because the storescu run sends only the native list, and the check that
// a transfer syntax survives runs over this one.
const std::vector<std::string> kCompressed = {"SC_rgb_rle.dcm", "JPEG2000.dcm"};

// Covers a successful association and C-ECHO, then the same address with the peer gone. The second
// half relies on Stop having waited for storescp to exit, so that the port really is closed.
TEST(NetToolInterop, EchoAgainstStorescp) {
  RequirePeer("storescp");
  Scratch scratch;
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  std::filesystem::create_directories(scratch.Path("out"));
  Background scp(vktest::FindProgram("storescp"), {"--output-directory", scratch.Path("out"), std::to_string(port)},
                 scratch.Path("scp.log"));
  ASSERT_TRUE(WaitAccepting(port)) << scp.Log();
  RunResult r = RunOurs({"echo", "127.0.0.1", std::to_string(port), "--aet", "VKTEST", "--call", "STORESCP",
                         "--max-pdu", "32768"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("association accepted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Verification SOP Class (1.2.840.10008.1.1): accepted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("C-ECHO: status 0x0000 (success)"), std::string::npos) << r.out;

  // Nobody on the port once the peer has gone: a network failure.
  scp.Stop();
  RunResult gone = RunOurs({"echo", "127.0.0.1", std::to_string(port)});
  // Exit code 3 is what these tests expect when the network or the association fails, as opposed
  // to 2 for wrong arguments and 4 for a partly successful run.
  EXPECT_EQ(gone.exitCode, 3) << gone.out << gone.err;
  EXPECT_NE(gone.err.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos) << gone.err;
}

// A peer that takes the connection and never answers: the requester gives up in time.
TEST(NetToolInterop, EchoGivesUpOnASilentPeer) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // accept is never called. The kernel completes the TCP connection from the backlog by itself, so
  // the requester connects, sends its request and then waits for an answer that does not come.
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  RunResult r = RunOurs({"echo", "127.0.0.1", std::to_string(ntohs(a.sin_port)), "--timeout", "1"});
  // Closed only after the run: with the socket gone earlier, the requester would meet a refused
  // connection and not the timeout under test.
  close(fd);
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("no answer from the peer for 1 s"), std::string::npos) << r.err;
}

// Sends native and compressed samples plus one junk file in a single run, then looks up each
// stored copy by its SOP instance UID and compares it with the original.
TEST(NetToolInterop, StoreIntoStorescpArrivesUnchanged) {
  RequirePeer("storescp");
  RequirePydicom();
  const std::string dir = PydicomFiles();
  ASSERT_FALSE(dir.empty());
  Scratch scratch;
  const std::string out = scratch.Path("out");
  std::filesystem::create_directories(out);
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  // +xa: every transfer syntax the peer knows, the compressed ones included.
  Background scp(vktest::FindProgram("storescp"), {"+xa", "--output-directory", out, std::to_string(port)},
                 scratch.Path("scp.log"));
  ASSERT_TRUE(WaitAccepting(port)) << scp.Log();
  std::vector<std::string> files;
  for (const auto* list : {&kNative, &kCompressed})
    for (const std::string& name : *list) files.push_back(dir + "/" + name);
  // A file that is no DICOM makes the run partial and is named.
  const std::string junk = scratch.Write("junk.dcm", std::vector<uint8_t>(300, 0x41));
  std::vector<std::string> args{"store", "127.0.0.1", std::to_string(port)};
  args.insert(args.end(), files.begin(), files.end());
  args.push_back(junk);
  RunResult r = RunOurs(args);
  // One file failed and the others were stored, hence 4 and not 0 or 3.
  EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
  EXPECT_NE(r.err.find(junk + ": "), std::string::npos) << r.err;
  // The seven samples (five native, two compressed) arrive and the junk file raises the total, so
  // the line reads "stored 7 of 8 files".
  EXPECT_NE(r.out.find("stored " + std::to_string(files.size()) + " of " + std::to_string(files.size() + 1) + " files"),
            std::string::npos)
      << r.out;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const std::string got = ReceivedFile(out, InstanceUid(f));
    // ASSERT, because comparing against an empty path would only hide the real cause, which the
    // store output shows.
    ASSERT_FALSE(got.empty()) << r.out << r.err;
    EXPECT_EQ(Differences(f, got), "");
  }
}

// Two runs against one peer: a single file whose syntax is refused, then the same file next to one
// that is accepted. The exit codes tell total failure (3) from partial success (4).
TEST(NetToolInterop, StoreReportsContextsThePeerRejects) {
  RequirePeer("storescp");
  const std::string dir = PydicomFiles();
  ASSERT_FALSE(dir.empty());
  Scratch scratch;
  const std::string out = scratch.Path("out");
  std::filesystem::create_directories(out);
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  // Without +xa the peer takes uncompressed syntaxes only.
  Background scp(vktest::FindProgram("storescp"), {"--output-directory", out, std::to_string(port)},
                 scratch.Path("scp.log"));
  ASSERT_TRUE(WaitAccepting(port)) << scp.Log();
  RunResult r = RunOurs({"store", "127.0.0.1", std::to_string(port), dir + "/JPEG2000.dcm"});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("rejected: transfer syntaxes not supported"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("JPEG2000.dcm: the peer accepted no context"), std::string::npos) << r.err;
  // Has to come before the mixed run below, which puts CT_small.dcm into the same folder.
  EXPECT_TRUE(std::filesystem::is_empty(out));
  // The same with a file it can take: partial.
  RunResult mixed = RunOurs({"store", "127.0.0.1", std::to_string(port), dir + "/JPEG2000.dcm", dir + "/CT_small.dcm"});
  EXPECT_EQ(mixed.exitCode, 4) << mixed.out << mixed.err;
}

// The roles are turned round here: DCMTK is the requester and vkdicom listen the acceptor. One
// listener serves two associations in a row, the echo and then the store.
TEST(NetToolInterop, EchoscuAndStorescuIntoListen) {
  RequirePeer("echoscu");
  RequirePeer("storescu");
  RequirePydicom();
  const std::string dir = PydicomFiles();
  ASSERT_FALSE(dir.empty());
  Scratch scratch;
  const std::string out = scratch.Path("received");
  Listener listen(out, {"--aet", "VKLISTEN"}, scratch.Path("listen.log"));
  ASSERT_NE(listen.Port(), 0) << listen.Log();
  const std::string port = std::to_string(listen.Port());
  RunResult e = RunPeer("echoscu", {"-aec", "VKLISTEN", "127.0.0.1", port});
  EXPECT_EQ(e.exitCode, 0) << e.out << e.err;
  std::vector<std::string> args{"-aec", "VKLISTEN", "127.0.0.1", port};
  for (const std::string& name : kNative) args.push_back(dir + "/" + name);
  RunResult s = RunPeer("storescu", args);
  EXPECT_EQ(s.exitCode, 0) << s.out << s.err;
  // Stop comes before the log and the files are examined, because the closing line with the count
  // is written when the signal arrives.
  EXPECT_EQ(listen.Stop(), 0);
  const std::string log = listen.Log();
  EXPECT_NE(log.find("association from 127.0.0.1:"), std::string::npos) << log;
  // The count takes in stored objects only, five here; the earlier echo does not add to it.
  EXPECT_NE(log.find("stopped; " + std::to_string(kNative.size()) + " objects stored"), std::string::npos) << log;
  for (const std::string& name : kNative) {
    SCOPED_TRACE(name);
    const std::string uid = InstanceUid(dir + "/" + name);
    EXPECT_NE(log.find("C-STORE " + uid + ": status 0x0000"), std::string::npos) << log;
    const std::string got = ReceivedFile(out, uid);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(Differences(dir + "/" + name, got), "");
  }
}

// The wrong title is tried first and the right one second on the same listener, which also shows
// that a rejected association does not end the acceptor.
TEST(NetToolInterop, ListenChecksTheCalledTitleWhenAsked) {
  RequirePeer("echoscu");
  Scratch scratch;
  Listener listen(scratch.Path("received"), {"--aet", "VKLISTEN", "--require-called-aet"}, scratch.Path("listen.log"));
  ASSERT_NE(listen.Port(), 0) << listen.Log();
  const std::string port = std::to_string(listen.Port());
  RunResult wrong = RunPeer("echoscu", {"-aec", "SOMEONE", "127.0.0.1", port});
  EXPECT_NE(wrong.exitCode, 0) << wrong.out << wrong.err;
  RunResult right = RunPeer("echoscu", {"-aec", "VKLISTEN", "127.0.0.1", port});
  EXPECT_EQ(right.exitCode, 0) << right.out << right.err;
  // Our requester names the rejection.
  RunResult ours = RunOurs({"echo", "127.0.0.1", port, "--call", "SOMEONE"});
  // A rejected association counts as a network failure, so the code is 3 like that of a failed
  // connection.
  EXPECT_EQ(ours.exitCode, 3) << ours.out << ours.err;
  EXPECT_NE(ours.err.find("called AE title not recognised"), std::string::npos) << ours.err;
  EXPECT_EQ(listen.Stop(), 0) << listen.Log();
}

// Both ends are vkdicom here. Besides equal data sets it checks that compressed files are neither
// decoded nor recoded on the way.
TEST(NetToolInterop, StoreIntoListenKeepsCompressedSyntaxes) {
  RequirePydicom();
  const std::string dir = PydicomFiles();
  ASSERT_FALSE(dir.empty());
  Scratch scratch;
  const std::string out = scratch.Path("received");
  Listener listen(out, {}, scratch.Path("listen.log"));
  ASSERT_NE(listen.Port(), 0) << listen.Log();
  // A folder as input: the files are copied into one so that store walks it.
  const std::string in = scratch.Path("in");
  std::filesystem::create_directories(in + "/sub");
  std::vector<std::string> names = kNative;
  names.insert(names.end(), kCompressed.begin(), kCompressed.end());
  // Even positions go to the top folder and odd ones to sub, so store has to descend to reach them
  // all: CT_small.dcm (0) lands in in, MR_small_bigendian.dcm (1) in in/sub.
  for (size_t i = 0; i < names.size(); ++i)
    std::filesystem::copy_file(dir + "/" + names[i], (i % 2 ? in + "/sub/" : in + "/") + names[i]);
  RunResult r = RunOurs({"store", "127.0.0.1", std::to_string(listen.Port()), in, "--call", "VKDICOM"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("accepted with RLE Lossless"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("accepted with JPEG 2000"), std::string::npos) << r.out;
  // Not a terminal: no progress line.
  EXPECT_EQ(r.err.find("\r"), std::string::npos);
  EXPECT_EQ(listen.Stop(), 0);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string got = ReceivedFile(out, InstanceUid(dir + "/" + name));
    ASSERT_FALSE(got.empty()) << listen.Log();
    EXPECT_EQ(Differences(dir + "/" + name, got), "");
  }
  // The compressed ones kept their own syntax.
  for (const std::string& name : kCompressed) {
    // A check of its own is needed because Differences leaves out group 0002, where the transfer
    // syntax is recorded. sys.exit turns the result of the != into the exit code: False gives 0,
    // True gives 1.
    RunResult ts = vktest::Run("/usr/bin/python3",
                               {"-W", "ignore", "-c",
                                "import sys, pydicom\n"
                                "a, b = (pydicom.dcmread(p) for p in sys.argv[1:3])\n"
                                "sys.exit(a.file_meta.TransferSyntaxUID != b.file_meta.TransferSyntaxUID)",
                                dir + "/" + name, ReceivedFile(out, InstanceUid(dir + "/" + name))});
    EXPECT_EQ(ts.exitCode, 0) << name << ts.err;
  }
}

// The values of one tag in the printed matches, in the order printed.
std::vector<std::string> Printed(const std::string& out, const std::string& tag) {
  // Picks out lines that begin with exactly two blanks and the tag, and takes what follows the
  // first ": " after it. A match without the element adds nothing, so the list can be shorter than
  // the number of matches.
  std::vector<std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("  " + tag + " ");
    // When the tag is not in the line the search starts at 0 just to have a valid position; its
    // result is then dropped by the test on at.
    const size_t colon = line.find(": ", at == std::string::npos ? 0 : at);
    // Requiring position 0 leaves out elements that are indented further: with four leading blanks
    // the pattern is found at 2 and the line is skipped.
    if (at == 0 && colon != std::string::npos) values.push_back(line.substr(colon + 2));
  }
  return values;
}

// Fills a dcmqrscp database through storescu with two files of different studies, then queries it
// at study, patient and series level. The expected values are read from the source files by
// pydicom, independently of the code under test.
TEST(NetToolInterop, FindQueriesDcmqrscp) {
  RequirePeer("dcmqrscp");
  RequirePeer("storescu");
  RequirePydicom();
  const std::string dir = PydicomFiles();
  ASSERT_FALSE(dir.empty());
  Scratch scratch;
  const std::string db = scratch.Path("db");
  std::filesystem::create_directories(db);
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  // One AE, VKQR, with its storage in the scratch folder and read and write access for ANY peer,
  // which is why the host table can stay empty. The port is written into the text, so it must be
  // known before the server starts.
  const std::string config = "NetworkTCPPort = " + std::to_string(port) +
                             "\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                             "HostTable BEGIN\nHostTable END\nVendorTable BEGIN\nVendorTable END\n"
                             "AETable BEGIN\nVKQR " + db + " RW (200, 1024mb) ANY\nAETable END\n";
  // Scratch::Write is given bytes, hence the conversion from the string.
  const std::string cfg = scratch.Write("dcmqrscp.cfg", std::vector<uint8_t>(config.begin(), config.end()));
  Background qr(vktest::FindProgram("dcmqrscp"), {"-c", cfg}, scratch.Path("qr.log"));
  ASSERT_TRUE(WaitAccepting(port)) << qr.Log();
  const std::vector<std::string> files = {dir + "/CT_small.dcm", dir + "/MR_small.dcm"};
  std::vector<std::string> args{"-aec", "VKQR", "127.0.0.1", std::to_string(port)};
  args.insert(args.end(), files.begin(), files.end());
  RunResult s = RunPeer("storescu", args);
  // ASSERT, since every query below would fail for the wrong reason on an empty database.
  ASSERT_EQ(s.exitCode, 0) << s.out << s.err << qr.Log();
  const std::string p = std::to_string(port);

  // Every study, then one patient by name, then the series of one study.
  RunResult studies = RunOurs({"find", "127.0.0.1", p, "--call", "VKQR", "--level", "STUDY", "-k", "(0010,0010)=*",
                               "-k", "0020000D"});
  EXPECT_EQ(studies.exitCode, 0) << studies.out << studies.err;
  std::vector<std::string> uids = Printed(studies.out, "(0020,000D)");
  // The server may answer in any order, so both lists are sorted before they are compared.
  std::sort(uids.begin(), uids.end());
  std::vector<std::string> expected = {Attribute(files[0], "StudyInstanceUID"), Attribute(files[1], "StudyInstanceUID")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(uids, expected) << studies.out;
  EXPECT_NE(studies.out.find("C-FIND: 2 matches, status 0x0000 (success)"), std::string::npos) << studies.out;

  const std::string name = Attribute(files[1], "PatientName");
  RunResult patient = RunOurs({"find", "127.0.0.1", p, "--call", "VKQR", "--level", "PATIENT", "-k",
                               "0010,0010=" + name, "-k", "0010,0020"});
  EXPECT_EQ(patient.exitCode, 0) << patient.out << patient.err;
  // No --model is given here, so the default has to allow the PATIENT level; the study model
  // refuses it, as UsageAndHelp checks.
  EXPECT_EQ(Printed(patient.out, "(0010,0020)"), std::vector<std::string>{Attribute(files[1], "PatientID")})
      << patient.out;

  RunResult series = RunOurs({"find", "127.0.0.1", p, "--call", "VKQR", "--level", "SERIES", "-k",
                              "0020,000D=" + Attribute(files[0], "StudyInstanceUID"), "-k", "0020,000E"});
  EXPECT_EQ(series.exitCode, 0) << series.out << series.err;
  EXPECT_EQ(Printed(series.out, "(0020,000E)"), std::vector<std::string>{Attribute(files[0], "SeriesInstanceUID")})
      << series.out;

  // Keywords instead of tags: a date range and a name with a wildcard.
  RunResult byDate = RunOurs({"find", "127.0.0.1", p, "--call", "VKQR", "--level", "STUDY", "-k",
                              "StudyDate=" + Attribute(files[1], "StudyDate") + "-20991231", "-k", "StudyInstanceUID"});
  EXPECT_EQ(byDate.exitCode, 0) << byDate.out << byDate.err;
  // The range starts on the MR study's own date, so its lower end must be inclusive. Exactly one
  // match is expected, which holds because the CT study is dated earlier.
  EXPECT_EQ(Printed(byDate.out, "(0020,000D)"), std::vector<std::string>{Attribute(files[1], "StudyInstanceUID")})
      << byDate.out;
  RunResult byName = RunOurs({"find", "127.0.0.1", p, "--call", "VKQR", "--level", "STUDY", "-k",
                              "PatientName=" + name.substr(0, name.size() - 2) + "*", "-k", "PatientID"});
  EXPECT_EQ(byName.exitCode, 0) << byName.out << byName.err;
  // The last two characters of the name are replaced by a star: a name like SAMPLE^MR1 is asked
  // for as SAMPLE^M*, and the star has to stand for R1.
  EXPECT_EQ(Printed(byName.out, "(0010,0020)"), std::vector<std::string>{Attribute(files[1], "PatientID")})
      << byName.out;

  RunResult none = RunOurs({"find", "127.0.0.1", p, "--call", "VKQR", "--level", "STUDY", "-k",
                            "0010,0010=NOBODY^HERE"});
  // An empty result is a successful query, so the exit code is 0 and not an error.
  EXPECT_EQ(none.exitCode, 0) << none.out << none.err;
  EXPECT_NE(none.out.find("C-FIND: 0 matches"), std::string::npos) << none.out;

  // A called AE title the peer does not know: rejected.
  RunResult rejected = RunOurs({"find", "127.0.0.1", p, "--call", "NOSUCHAE", "--level", "STUDY"});
  // The server is reachable but refuses the association, which gives 3 just as a failed connection
  // does.
  EXPECT_EQ(rejected.exitCode, 3) << rejected.out << rejected.err;
  EXPECT_NE(rejected.err.find("association rejected"), std::string::npos) << rejected.err;
}

// Runs a table of command lines that should end without any network traffic. Expecting 2 and not 3
// for the ones that name port 104 means the arguments must be refused before a connection is
// tried.
TEST(NetToolInterop, UsageAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string text;  // in stdout (help) or stderr
  };
  // Help goes with 0 and wrong arguments with 2. The one row with 1 has a well-formed command line
  // whose database folder does not exist.
  const std::vector<Case> cases = {
      {{"echo", "--help"}, 0, "Exit codes: 0"},
      {{"store", "--help"}, 0, "4 partial"},
      {{"listen", "--help"}, 0, "SIGINT or SIGTERM"},
      {{"echo", "127.0.0.1"}, 2, "needs HOST and PORT"},
      {{"echo", "127.0.0.1", "70000"}, 2, "is no port"},
      {{"echo", "127.0.0.1", "104", "--max-pdu", "7"}, 2, "--max-pdu"},
      {{"echo", "127.0.0.1", "104", "--aet", "THIS-TITLE-IS-TOO-LONG"}, 2, "no AE title"},
      {{"echo", "127.0.0.1", "104", "--bogus"}, 2, "unknown option --bogus"},
      {{"store", "127.0.0.1", "104"}, 2, "needs at least one FILE"},
      {{"listen", "104"}, 2, "needs --out"},
      {{"listen", "--out", "/tmp"}, 2, "needs PORT"},
      {{"find", "--help"}, 0, "-k KEY=VALUE"},
      {{"find", "127.0.0.1", "104"}, 2, "needs --level"},
      {{"find", "127.0.0.1", "104", "--level", "PATIENT", "--model", "study"}, 2, "no PATIENT level"},
      {{"find", "127.0.0.1", "104", "--level", "STUDY", "-k", "0010"}, 2, "'0010' is neither a tag"},
      {{"find", "127.0.0.1", "104", "--level", "STUDY", "-k", "PatientNom=DOE*"}, 2, "'PatientNom' is neither"},
      {{"find", "127.0.0.1", "104", "--level", "STUDY", "-k", "FileMetaInformationVersion"}, 2, "cannot be a key"},
      {{"listen", "--help"}, 0, "--flat"},
      {{"listen", "0", "--out", "/tmp", "--flat", "--bogus"}, 2, "unknown option --bogus"},
      {{"qrscp", "--help"}, 0, "Exit codes: 0 stopped by a signal"},
      {{"qrscp", "0"}, 2, "needs --db"},
      {{"qrscp", "--db", "/tmp"}, 2, "needs PORT"},
      {{"qrscp", "0", "--db", "/tmp", "--dest", "STORE=127.0.0.1"}, 2, "--dest wants AE=HOST:PORT"},
      {{"qrscp", "0", "--db", "/tmp", "--dest", "=127.0.0.1:104"}, 2, "is no AE title"},
      {{"qrscp", "0", "--db", "/tmp", "--dest", "STORE=127.0.0.1:0"}, 2, "--dest wants AE=HOST:PORT"},
      {{"qrscp", "0", "--db", "/tmp", "--max-pdu", "9"}, 2, "--max-pdu"},
      {{"qrscp", "0", "--db", "/nonexistent/vkdicom-db"}, 1, "/nonexistent/vkdicom-db: not a folder"},
      {{"qrscp", "0", "1", "--db", "/tmp"}, 2, "unexpected argument '1'"},
      {{"find", "127.0.0.1", "104", "--level", "STUDY", "-k", "(0002,0010)=1.2"}, 2, "cannot be a key"},
  };
  for (const Case& c : cases) {
    std::string line;
    // The joined command line is put into the trace, so that a failing row can be told from the
    // others.
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = RunOurs(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // Help text is looked for in stdout and complaints in stderr, so a message on the wrong stream
    // fails as well.
    EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}


// Copies of one file under new study and instance UIDs: two studies with safe UIDs (one
// of two instances), a study UID that tries to climb out of the folder and one too long
// to be a folder name (two instances each).
struct Fixture {
  // The path of the copy, and the study and SOP instance UID written into it.
  std::string file, study, instance;
};

// Has pydicom write the copies in one Python run and returns them in the order of the table. That
// order matters, as AcceptorsFileOneFolderPerStudy compares folders by index.
std::vector<Fixture> MakeStudies(const std::string& source, const std::string& dir) {
  const std::string root = "1.2.826.0.1.3680043.9.7133.";
  // Seven instances in four studies: 0 and 1 share the first, 2 is alone, 3 and 4 share the
  // climbing name, 5 and 6 the long one. The long UID is "1." and 70 digits, 72 characters against
  // the limit of 64. The instance UIDs are all distinct, so ReceivedFile can tell the copies
  // apart.
  const std::vector<std::pair<std::string, std::string>> uids = {
      {root + "1", root + "1.1"},     {root + "1", root + "1.2"},         {root + "2", root + "2.1"},
      {"../../escape", root + "3.1"}, {"../../escape", root + "3.2"},     {"1." + std::string(70, '2'), root + "4.1"},
      {"1." + std::string(70, '2'), root + "4.2"}};
  std::vector<Fixture> out;
  std::vector<std::string> args{"-W", "ignore", "-c",
                                "import sys, pydicom\n"
                                "src, rest = sys.argv[1], sys.argv[2:]\n"
                                "for path, study, sop in zip(rest[0::3], rest[1::3], rest[2::3]):\n"
                                "    ds = pydicom.dcmread(src)\n"
                                "    ds.StudyInstanceUID = study\n"
                                "    ds.SOPInstanceUID = sop\n"
                                "    ds.file_meta.MediaStorageSOPInstanceUID = sop\n"
                                "    ds.save_as(path)\n",
                                source};
  for (size_t i = 0; i < uids.size(); ++i) {
    out.push_back({dir + "/f" + std::to_string(i) + ".dcm", uids[i].first, uids[i].second});
    // The arguments go in threes, path, study and instance, which the script takes apart again
    // with slices of step 3. Adding a value here means changing those steps too.
    args.insert(args.end(), {out.back().file, out.back().study, out.back().instance});
  }
  RunResult r = vktest::Run("/usr/bin/python3", args);
  // A helper that returns a value cannot use ASSERT, so the failure is recorded and an empty list
  // returned; the caller's check for seven fixtures then ends the test.
  if (r.exitCode != 0) {
    ADD_FAILURE() << r.err;
    return {};
  }
  return out;
}

// The test's own statement of when a study UID may serve as a folder name unchanged: 1 to 64
// characters, digits and dots only, no leading dot. "../../escape" fails on its first character,
// the 72-character UID on its length.
bool SafeFolderName(const std::string& s) {
  return !s.empty() && s.size() <= 64 && s.front() != '.' && s.find_first_not_of("0123456789.") == std::string::npos;
}

// listen files by study unless --flat; vk-storescp does the same with --study-folders.
TEST(NetToolInterop, AcceptorsFileOneFolderPerStudy) {
  RequirePeer("storescu");
  RequirePydicom();
  const std::string dir = PydicomFiles();
  ASSERT_FALSE(dir.empty());
  Scratch scratch;
  std::filesystem::create_directories(scratch.Path("in"));
  const std::vector<Fixture> fixtures = MakeStudies(dir + "/CT_small.dcm", scratch.Path("in"));
  // The index comparisons at the end of the test are written for exactly these seven.
  ASSERT_EQ(fixtures.size(), 7u);
  struct Case {
    std::string name;
    bool folders;
  };
  // folders says whether study folders are expected; name chooses the program and its options
  // below.
  const Case cases[] = {{"listen", true}, {"listen --flat", false}, {"vk-storescp --study-folders", true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string out = scratch.Path("out" + std::to_string(i));
    std::filesystem::create_directories(out);
    // Exactly one of the two is set in each round, depending on the program. Being local to the
    // loop, it is stopped before the next round even when an assertion fails.
    std::unique_ptr<Listener> listen;
    std::unique_ptr<Background> storescp;
    uint16_t port = 0;
    // A test for the prefix, true for both "listen" and "listen --flat".
    if (c.name.rfind("listen", 0) == 0) {
      listen = std::make_unique<Listener>(out, c.folders ? std::vector<std::string>{} : std::vector<std::string>{"--flat"},
                                          out + ".log");
      port = listen->Port();
    } else {
      // This acceptor is started on a port chosen beforehand, and its readiness is found by
      // connecting, where Listener reads the number from the log.
      port = FreePort();
      storescp = std::make_unique<Background>(std::string(VK_BIN_DIR) + "/vk-storescp",
                                              std::vector<std::string>{"--port", std::to_string(port), "--out", out,
                                                                       "--study-folders"},
                                              out + ".log");
      // Turns a failed start into port 0, so that one assertion serves both kinds of acceptor.
      if (!WaitAccepting(port)) port = 0;
    }
    ASSERT_NE(port, 0);
    std::vector<std::string> args{"127.0.0.1", std::to_string(port)};
    for (const Fixture& f : fixtures) args.push_back(f.file);
    RunResult s = RunPeer("storescu", args);
    EXPECT_EQ(s.exitCode, 0) << s.out << s.err;
    EXPECT_EQ(listen ? listen->Stop() : storescp->Stop(), 0);

    // Filled in step with fixtures, so folderOf[i] is the folder of fixtures[i].
    std::vector<std::string> folderOf;
    for (const Fixture& f : fixtures) {
      SCOPED_TRACE(f.instance);
      const std::string got = ReceivedFile(out, f.instance);
      ASSERT_FALSE(got.empty()) << (listen ? listen->Log() : storescp->Log());
      EXPECT_EQ(Differences(f.file, got), "");
      const std::filesystem::path parent = std::filesystem::path(got).parent_path();
      if (!c.folders) {
        EXPECT_EQ(parent, std::filesystem::path(out));
        continue;
      }
      // The file lies exactly one level below the output folder. This also catches a study UID
      // that led to nested folders.
      EXPECT_EQ(parent.parent_path(), std::filesystem::path(out));
      folderOf.push_back(parent.filename().string());
      // A usable UID must be the folder name itself; for any other one the acceptor has to make up
      // a different name. What that name looks like is left open.
      if (SafeFolderName(f.study))
        EXPECT_EQ(folderOf.back(), f.study);
      else
        EXPECT_NE(folderOf.back(), f.study);
    }
    size_t folders = 0, loose = 0;
    // Counts the direct entries of the output folder by kind. The log is kept beside the folder as
    // out.log, not in it, and so does not disturb the numbers.
    for (const auto& e : std::filesystem::directory_iterator(out)) (e.is_directory() ? folders : loose)++;
    if (!c.folders) {
      EXPECT_EQ(folders, 0u);
      EXPECT_EQ(loose, fixtures.size());
      continue;
    }
    EXPECT_EQ(loose, 0u);
    // Guards the fixed indexes below.
    ASSERT_EQ(folderOf.size(), fixtures.size());
    // One folder per study: instances of a study together, studies apart, the generated
    // names stable within the run.
    EXPECT_EQ(folders, 4u);
    // The pairs are those of the table in MakeStudies: 0 and 1, 3 and 4, 5 and 6 share a study
    // each. Comparing 3 with 5 shows that two unusable UIDs do not fall into one common folder.
    EXPECT_EQ(folderOf[0], folderOf[1]);
    EXPECT_EQ(folderOf[3], folderOf[4]);
    EXPECT_EQ(folderOf[5], folderOf[6]);
    EXPECT_NE(folderOf[3], folderOf[5]);
    // The place the climbing UID would reach if it were joined to the output folder as it stands.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(out) / "../../escape"));
  }
}

// The values of a top-level element of the response files findscu extracted.
std::vector<std::string> Extracted(const std::string& dir, const std::string& keyword) {
  // Each response lies in a file of its own, so this gives one value per match. They are sorted
  // because neither the folder listing nor the answers have a fixed order.
  std::vector<std::string> values;
  for (const auto& e : std::filesystem::directory_iterator(dir)) values.push_back(Attribute(e.path().string(), keyword));
  std::sort(values.begin(), values.end());
  return values;
}

// The files under a folder, recursively.
std::vector<std::string> FilesUnder(const std::string& dir) {
  // Folders are passed over, so the size of the result is the number of objects received. The
  // order is that of the directory walk and not to be relied on.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path().string());
  return files;
}

// What listen filed (one folder per study), qrscp serves: DCMTK's findscu, movescu and
// getscu, and our find by keyword.
TEST(NetToolInterop, QrscpServesWhatListenFiled) {
  // Takes files through the whole chain: storescu into listen, the resulting folder into qrscp,
  // and from there out again by find, move and get. What comes out at the end is compared with the
  // original samples.
  for (const char* peer : {"storescu", "findscu", "movescu", "getscu"}) RequirePeer(peer);
  RequirePydicom();
  const std::string dir = PydicomFiles();
  ASSERT_FALSE(dir.empty());
  Scratch scratch;
  const std::string db = scratch.Path("db");
  const std::vector<std::string> files = {dir + "/CT_small.dcm", dir + "/MR_small.dcm", dir + "/rtplan.dcm"};
  {
    Listener listen(db, {}, scratch.Path("listen.log"));
    ASSERT_NE(listen.Port(), 0) << listen.Log();
    std::vector<std::string> args{"127.0.0.1", std::to_string(listen.Port())};
    args.insert(args.end(), files.begin(), files.end());
    RunResult s = RunPeer("storescu", args);
    ASSERT_EQ(s.exitCode, 0) << s.out << s.err;
    // listen has to be finished before qrscp starts, as the index line checked below expects all
    // three files to be there at the start.
    ASSERT_EQ(listen.Stop(), 0);
  }
  // Chosen before qrscp starts because the destination table is given on its command line; movescu
  // opens this same port later.
  const uint16_t movePort = FreePort();
  ASSERT_NE(movePort, 0);
  // Uses the constructor for full argument lists; the 0 again leaves the port to the system.
  Listener qr({"qrscp", "0", "--db", db, "--aet", "VKQR", "--dest", "MOVEHERE=127.0.0.1:" + std::to_string(movePort)},
              scratch.Path("qr.log"));
  ASSERT_NE(qr.Port(), 0) << qr.Log();
  const std::string p = std::to_string(qr.Port());
  EXPECT_NE(qr.Log().find("indexed 3 files in " + db), std::string::npos) << qr.Log();
  // Same order as files: 0 is the CT study, 1 the MR study, 2 the plan. The queries below pick
  // their study by these indexes.
  std::vector<std::string> studies;
  for (const std::string& f : files) studies.push_back(Attribute(f, "StudyInstanceUID"));

  // findscu: every study, found in the study folders.
  const std::string found = scratch.Path("found");
  std::filesystem::create_directories(found);
  // With -X findscu writes each response to a file in the folder given by -od, from which
  // Extracted reads the UIDs.
  RunResult f = RunPeer("findscu", {"-S", "-aec", "VKQR", "-X", "-od", found, "-k", "QueryRetrieveLevel=STUDY", "-k",
                                    "StudyInstanceUID", "127.0.0.1", p});
  EXPECT_EQ(f.exitCode, 0) << f.out << f.err;
  std::vector<std::string> expected = studies;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Extracted(found, "StudyInstanceUID"), expected);

  // Our find by keywords: a name with a wildcard and a date range pick two of three.
  RunResult ours = RunOurs({"find", "127.0.0.1", p, "--call", "VKQR", "--level", "STUDY", "-k",
                            "PatientName=CompressedSamples*", "-k", "StudyDate=20040101-20041231", "-k",
                            "StudyInstanceUID"});
  EXPECT_EQ(ours.exitCode, 0) << ours.out << ours.err;
  std::vector<std::string> printed = Printed(ours.out, "(0020,000D)");
  std::sort(printed.begin(), printed.end());
  // The CT and MR studies; the plan must not fit the two keys together.
  std::vector<std::string> two = {studies[0], studies[1]};
  std::sort(two.begin(), two.end());
  EXPECT_EQ(printed, two) << ours.out;
  // The patient root model at the patient level, by keyword too.
  RunResult patient = RunOurs({"find", "127.0.0.1", p, "--call", "VKQR", "--level", "PATIENT", "-k",
                               "PatientID=" + Attribute(files[2], "PatientID"), "-k", "PatientName"});
  EXPECT_EQ(patient.exitCode, 0) << patient.out << patient.err;
  EXPECT_EQ(Printed(patient.out, "(0010,0010)"), std::vector<std::string>{Attribute(files[2], "PatientName")})
      << patient.out;

  // movescu: the MR study to the configured destination, which movescu itself is.
  const std::string moved = scratch.Path("moved");
  std::filesystem::create_directories(moved);
  // movescu is both requester and receiver here: it asks for a move to the title MOVEHERE and
  // listens on movePort itself. qrscp gets the address for that title from its --dest option and
  // opens a second association to it.
  RunResult m = RunPeer("movescu", {"-S", "-aec", "VKQR", "-aem", "MOVEHERE", "+P", std::to_string(movePort), "-od",
                                    moved, "-k", "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=" + studies[1],
                                    "127.0.0.1", p});
  EXPECT_EQ(m.exitCode, 0) << m.out << m.err;
  std::vector<std::string> got = FilesUnder(moved);
  // Exactly one file, so nothing from the other studies was sent along; the check also guards
  // got[0].
  ASSERT_EQ(got.size(), 1u) << m.err;
  EXPECT_EQ(Differences(files[1], got[0]), "");
  // A destination that is not configured is refused, whatever address the requester has.
  RunResult unknown = RunPeer("movescu", {"-v", "-S", "-aec", "VKQR", "-aem", "ELSEWHERE", "-k",
                                          "QueryRetrieveLevel=STUDY", "-k", "StudyInstanceUID=" + studies[1],
                                          "127.0.0.1", p});
  // The status is looked for by name, which movescu prints in its verbose output (-v); both
  // streams are joined so that it does not matter which one carries it.
  EXPECT_NE((unknown.out + unknown.err).find("MoveDestinationUnknown"), std::string::npos) << unknown.err;

  // getscu: the plan's study over the same association.
  const std::string fetched = scratch.Path("fetched");
  std::filesystem::create_directories(fetched);
  // Needs no port or destination, since C-GET returns the objects on the association the requester
  // opened.
  RunResult g = RunPeer("getscu", {"-S", "-aec", "VKQR", "-od", fetched, "-k", "QueryRetrieveLevel=STUDY", "-k",
                                   "StudyInstanceUID=" + studies[2], "127.0.0.1", p});
  EXPECT_EQ(g.exitCode, 0) << g.out << g.err;
  got = FilesUnder(fetched);
  ASSERT_EQ(got.size(), 1u) << g.err;
  EXPECT_EQ(Differences(files[2], got[0]), "");

  EXPECT_EQ(qr.Stop(), 0);
  // Read after Stop, so that the closing line is in it.
  const std::string log = qr.Log();
  EXPECT_NE(log.find("association from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

}  // namespace
