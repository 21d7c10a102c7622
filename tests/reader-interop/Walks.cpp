/*
 * Runs the reader programs and turns their text output into entries that can be compared one by
 * one. RunAll collects each program's output, and ParseWalks, ParseDcmdump and ParseDcdump turn
 * such text into records. An element's path joins its steps with '/', a step being a tag or an
 * item number in brackets; LastStep, ParentPath and TagOfStep take such paths apart again. The
 * remaining functions find the corpus, hash files and manage temporary folders.
 */
#include "Walks.hpp"

#include "Sha1.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace vktest::walk {

namespace {

// Empty fields are kept, and even an empty line gives one field, so callers may read element 0
// unchecked.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(sep, start);
    out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Stops at the first character that is not a hex digit and stores its position in *pEnd. Without
// digits the result is 0 and *pEnd equals pos.
uint64_t Hex(const std::string& text, size_t pos, size_t* pEnd = nullptr) {
  uint64_t v = 0;
  size_t i = pos;
  for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i)
    v = v * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                                                                                          : (text[i] | 0x20) - 'a' + 10);
  if (pEnd) *pEnd = i;
  return v;
}

std::vector<std::string> Files(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The size test comes first: it keeps the suffix position from wrapping below zero and stops
      // prefix and suffix from sharing characters.
      if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes the list the same on every run.
  std::sort(out.begin(), out.end());
  return out;
}

// "… # 324, 1 Name": where the length starts after the last '#', npos without one.
size_t LengthField(const std::string& line) {
  const size_t hash = line.rfind('#');
  if (hash == std::string::npos) return std::string::npos;
  size_t p = hash + 1;
  while (p < line.size() && line[p] == ' ') ++p;
  size_t q = p;
  if (line.compare(p, 3, "u/l") == 0) q += 3;
  while (q < line.size() && std::isdigit(static_cast<unsigned char>(line[q]))) ++q;
  // Demanding a number or "u/l" and then a comma keeps a '#' inside a value from passing as the
  // length comment in most cases.
  return q > p && q < line.size() && line[q] == ',' ? p : std::string::npos;
}

}  // namespace

// A line whose first field is "@" opens a file, and the lines after it become entries of that
// file. Entry lines before the first "@", or with fewer than four fields, are dropped.
std::vector<FileWalk> ParseWalks(const std::string& text) {
  std::vector<FileWalk> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const std::vector<std::string> f = Split(line, '\t');
    if (f[0] == "@") {
      FileWalk w;
      w.file = f.size() > 1 ? f[1] : "";
      w.status = f.size() > 2 ? f[2] : "";
      // A message may itself contain tabs, so the split pieces are joined again.
      for (size_t i = 3; i < f.size(); ++i) w.status += "\t" + f[i];
      // Only a header with a numeric third field carries result, hexadecimal flags and
      // compression; one such as "ok" leaves just the status.
      if (f.size() >= 5 && !f[2].empty() && std::isdigit(static_cast<unsigned char>(f[2][0]))) {
        w.nResult = std::atoi(f[2].c_str());
        w.nFlags = static_cast<uint16_t>(std::strtoul(f[3].c_str(), nullptr, 16));
        w.compression = f[4];
      }
      out.push_back(std::move(w));
      continue;
    }
    if (out.empty() || f.size() < 4) continue;
    Entry e;
    e.path = f[0];
    e.vr = f[1];
    e.length = f[2];
    e.digest = f[3];
    // Optional fields: "alt=" with VRs separated by '|', or a pair of decimal numbers, offset then
    // record. A single leftover field is ignored.
    for (size_t i = 4; i < f.size(); ++i) {
      if (f[i].rfind("alt=", 0) == 0) {
        e.alternatives = Split(f[i].substr(4), '|');
      } else if (i + 1 < f.size()) {
        e.bOffsets = true;
        e.nOffset = static_cast<uint32_t>(std::strtoul(f[i].c_str(), nullptr, 10));
        e.nRecord = static_cast<uint32_t>(std::strtoul(f[i + 1].c_str(), nullptr, 10));
        ++i;
      }
    }
    out.back().entries.push_back(std::move(e));
  }
  return out;
}

// Rebuilds paths from indentation, two spaces per level. An element (0008,1150) indented by four,
// inside the first item of (0008,1140), gets the path "0008,1140/[0]/0008,1150".
std::vector<Entry> ParseDcmdump(const std::string& text) {
  std::vector<Entry> out;
  std::vector<std::string> steps;           // the path down to the current depth
  std::map<std::string, unsigned> items;    // items seen so far under each container path
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A text value with line breaks is printed as it stands: its line ends further down.
    for (std::string more; line.size() > 11 && line.find(") ", line.find('(')) != std::string::npos &&
                           LengthField(line) == std::string::npos && std::getline(in, more);)
      line += "\n" + more;
    size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    if (line.size() < indent + 15 || line[indent] != '(' || line[indent + 5] != ',' || line[indent + 10] != ')')
      continue;
    const std::string tag = line.substr(indent + 1, 9);
    // Delimiters are skipped before steps is touched, so they neither become entries nor change
    // the current path.
    if (tag == "fffe,e00d" || tag == "fffe,e0dd") continue;
    const size_t depth = indent / 2;
    if (steps.size() < depth) continue;  // an indentation that no container opened
    // Drops the previous line's step unless this line lies inside it.
    steps.resize(depth);
    std::string parent;
    for (size_t i = 0; i < steps.size(); ++i) parent += (i ? "/" : "") + steps[i];
    std::string step = tag;
    // Items are numbered from 0 within their own container path, so each sequence starts counting
    // afresh.
    if (tag == "fffe,e000") step = "[" + std::to_string(items[parent]++) + "]";
    Entry e;
    e.path = parent.empty() ? step : parent + "/" + step;
    e.vr = line.substr(indent + 12, 2);
    const size_t p = LengthField(line);
    if (p != std::string::npos && p > indent + 14) {
      e.length = line.substr(p, line.find(',', p) - p);
      if (e.length == "u/l") e.length = "u";
    }
    // +W replaces the value by "=file".
    const size_t value = indent + 15;
    // Only "=" followed by an absolute path is taken as a value file. Otherwise the digest stays
    // empty, and the comparison then skips the value.
    if (line.size() > value && line[value] == '=' && line.compare(value + 1, 1, "/") == 0) {
      const size_t end = line.find(' ', value);
      e.digest = Sha1OfFile(line.substr(value + 1, end == std::string::npos ? std::string::npos : end - value - 1));
    }
    steps.push_back(step);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<DcdumpRecord> ParseDcdump(const std::string& text) {
  std::vector<DcdumpRecord> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("******** As read", 0) == 0) break;
    if (line.rfind("@0x", 0) != 0) continue;
    // Some headers (item delimiters, encapsulated pixel data) are printed without their
    // tag, and the next header follows on the same line: one record per "@0x…: ".
    std::vector<size_t> starts = {0};
    // The +2 steps over ": ", so that each piece begins with its own "@0x".
    for (size_t p = line.find(": @0x"); p != std::string::npos; p = line.find(": @0x", p + 1))
      starts.push_back(p + 2);
    starts.push_back(line.size());
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      const std::string seg = line.substr(starts[k], starts[k + 1] - starts[k]);
      DcdumpRecord r;
      r.nOffset = Hex(seg, 3);
      // Stays in place for a header that is printed without a tag.
      r.nTag = kUnknownTag;
      const size_t tag = seg.find(": (0x");
      size_t end = 0;
      if (tag != std::string::npos) {
        // Both halves are hex: "(0x0008,0x0016)" becomes 0x00080016. end moves past the tag, and
        // the search for the VR starts there.
        const uint64_t group = Hex(seg, tag + 5, &end);
        if (seg.compare(end, 3, ",0x") == 0) r.nTag = static_cast<uint32_t>(group << 16 | Hex(seg, end + 3, &end));
      }
      const size_t vr = seg.find(" VR=<", end);
      if (vr != std::string::npos) {
        const size_t vrEnd = seg.find('>', vr);
        r.vr = seg.substr(vr + 5, vrEnd - vr - 5);
        const size_t vl = seg.find("VL=<0x", vrEnd);
        if (vl != std::string::npos) r.nLength = static_cast<uint32_t>(Hex(seg, vl + 6));
      }
      out.push_back(r);
    }
  }
  return out;
}

std::string Sha1OfFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  // This text can never equal a hex digest, so a missing value file shows up as a difference.
  if (!f) return "missing " + path;
  Sha1 sha;
  std::vector<char> buf(1 << 16);
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), f)) > 0;) sha.Update(buf.data(), n);
  fclose(f);
  return sha.HexDigest();
}

std::string LastStep(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A top-level path has the parent "", which ends loops that climb towards the root.
std::string ParentPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// "[3]" gives the item tag whatever its number, "7fe0,0010" gives 0x7FE00010, and a step of any
// other shape gives 0.
uint32_t TagOfStep(const std::string& step) {
  if (!step.empty() && step[0] == '[') return 0xFFFEE000u;
  if (step.size() != 9 || step[4] != ',') return 0;
  return static_cast<uint32_t>(Hex(step, 0) << 16 | Hex(step, 5));
}

// Element number 0000 marks a group length in every group; (fffc,fffc) is the trailing padding.
bool IsGroupLengthOrPadding(uint32_t nTag) { return (nTag & 0xFFFF) == 0 || nTag == 0xFFFCFFFCu; }

std::string CorpusFolder() {
  const RunResult where =
      Run("/usr/bin/python3", {"-c", "import os, pydicom.data; print(os.path.dirname(pydicom.data.__file__))"});
  if (where.exitCode != 0) return "";
  // print ends its output with a newline, which must not become part of the path.
  return where.out.substr(0, where.out.find('\n'));
}

std::vector<std::string> CorpusFiles(const std::string& folder) {
  std::vector<std::string> files = Files(folder + "/test_files", "", ".dcm");
  for (const auto& f : Files(folder + "/charset_files", "", ".dcm")) files.push_back(f);
  for (const auto& f : Files(folder + "/test_files/dicomdirtests", "DICOMDIR", "")) files.push_back(f);
  return files;
}

// Without a slash, npos + 1 wraps to 0 and the whole path is returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// posix_spawn from this one thread with the output going to files: no fork while other
// threads may hold locks, and no pipes to drain.
std::vector<RunResult> RunAll(const std::vector<Job>& jobs, unsigned nParallel) {
  // Results are stored by job index, so they keep the order of jobs whichever child finishes
  // first.
  std::vector<RunResult> results(jobs.size());
  TempFolder tmp;
  if (tmp.Path().empty()) return results;
  std::map<pid_t, size_t> running;
  auto outName = [&](size_t i, const char* kind) { return tmp.Path() + "/" + std::to_string(i) + kind; };
  auto slurp = [](const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      char buf[65536];
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      fclose(f);
    }
    return text;
  };
  // Waits for one child and reads its output files. False means that waitpid failed, which ends
  // the loops below. Since it waits for any child of the process, a caller must not have children
  // of its own to wait for during RunAll.
  auto reap = [&] {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    const auto it = running.find(pid);
    if (pid <= 0 || it == running.end()) return pid > 0;
    RunResult& r = results[it->second];
    // A child ended by a signal has no exit status and is reported as -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(outName(it->second, ".out"));
    r.err = slurp(outName(it->second, ".err"));
    running.erase(it);
    return true;
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    // Holds back the next start until a slot is free; nParallel 0 counts as 1.
    while (running.size() >= std::max(1u, nParallel) && reap()) {
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outName(i, ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, outName(i, ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers refer to strings in jobs, which outlive the spawn call. posix_spawn does not
    // search PATH, so program must be a path.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(jobs[i].program.c_str()));
    for (const std::string& a : jobs[i].args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A job that cannot be started is not entered in running, and its result stays as constructed.
    if (posix_spawn(&pid, jobs[i].program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
      running[pid] = i;
    posix_spawn_file_actions_destroy(&actions);
  }
  // All children must be collected before returning, because tmp then deletes the files they write
  // to.
  while (!running.empty() && reap()) {
  }
  return results;
}

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vk-reader-interop-XXXXXX";
  // mkdtemp replaces the X's in pattern itself. On failure m_path stays empty, which is what
  // callers test.
  if (mkdtemp(pattern.data())) m_path = pattern;
}

TempFolder::~TempFolder() {
  if (m_path.empty()) return;
  // With an error_code, remove_all reports failures there instead of throwing a filesystem error
  // out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

}  // namespace vktest::walk
