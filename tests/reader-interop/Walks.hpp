// The readings that the reader-interop tests compare: vk_dswalk's and the pydicom
// script's lines, dcmdump's indented dump and dcdump's offset listing, and the corpus of
// sample files that pydicom installs.
#pragma once

#include "support/Run.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vktest::walk {

// One element of a reading. length "u": undefined; "?": not known to the reader.
// digest: SHA-1 of the little-endian value bytes, "-" for containers, "unreadable", or
// empty when the reading has none.
struct Entry {
  std::string path, vr, length, digest;
  std::vector<std::string> alternatives;  // the dictionary's VRs of a two-VR tag
  bool bOffsets = false;
  uint32_t nOffset = 0, nRecord = 0;
};

struct FileWalk {
  std::string file;
  std::string status;       // pydicom: "ok" or "error …"; ours: the load result
  int nResult = -1;         // ours: the load result
  uint16_t nFlags = 0;      // ours: the flags word after the load
  std::string compression;  // ours: the compression index, "-" without a UID
  std::vector<Entry> entries;
};

// Files in the order of the output ("@" headers).
std::vector<FileWalk> ParseWalks(const std::string& text);

// `dcmdump -q -dc +E [+W DIR]` output: paths from the indentation, delimiters dropped,
// "u" for undefined lengths; the digest of an element whose value was written to a file
// by +W (native pixel data) is the SHA-1 of that file, else empty.
std::vector<Entry> ParseDcmdump(const std::string& text);

// `dcdump -v` (its listing goes to stderr): the "While reading" part, one record per
// header in stream order; nTag kUnknownTag where dcdump prints no tag (item delimiters,
// the header of encapsulated pixel data).
constexpr uint32_t kUnknownTag = 0xFFFFFFFFu;
struct DcdumpRecord {
  uint64_t nOffset = 0;
  uint32_t nTag = 0;
  std::string vr;
  uint32_t nLength = 0;
};
std::vector<DcdumpRecord> ParseDcdump(const std::string& text);

std::string Sha1OfFile(const std::string& path);

// The last step of a path, its parent path ("" at the top level), and the tag of a step
// (0xFFFEE000 for "[i]").
std::string LastStep(const std::string& path);
std::string ParentPath(const std::string& path);
uint32_t TagOfStep(const std::string& step);
bool IsGroupLengthOrPadding(uint32_t nTag);

// The folder of pydicom's sample data, empty when pydicom is missing.
std::string CorpusFolder();
// Every sample of the corpus: test_files/*.dcm, charset_files/*.dcm and the DICOMDIR
// variants, sorted.
std::vector<std::string> CorpusFiles(const std::string& folder);
std::string BaseName(const std::string& path);

// Runs the jobs, at most nParallel at a time; results in the order of the jobs.
struct Job {
  std::string program;
  std::vector<std::string> args;
};
std::vector<RunResult> RunAll(const std::vector<Job>& jobs, unsigned nParallel);

// A fresh folder under TMPDIR (or /tmp), removed with everything in it by the destructor.
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return m_path; }

private:
  std::string m_path;
};

}  // namespace vktest::walk
