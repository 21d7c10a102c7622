// Structure of every sample file that pydicom ships, as the library loads it and as
// pydicom reads it: the same elements at the same paths with the same lengths, apart
// from the differences listed per file. The files are read where pydicom installed them.
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <VKDicom/VKDicom.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> Files(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What differs on purpose, by file name.
enum class Expect {
  Same,
  LastCut,      // truncated: the cut element keeps its declared length here
  Unsupported,  // deflated: refused until inflation is built
  OwnReading,   // implicit data under an explicit transfer syntax: read as the meta
                // group says (pydicom guesses the encoding instead); it must load
};

const std::map<std::string, Expect> kExpected = {
    {"MR_truncated.dcm", Expect::LastCut},
    {"rtplan_truncated.dcm", Expect::LastCut},
    {"image_dfl.dcm", Expect::Unsupported},
    {"SC_rgb_jpeg.dcm", Expect::OwnReading},
};

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(ReaderInterop, StructureEqualsPydicom) {
  RequirePydicom();
  const auto where = vktest::Run("/usr/bin/python3", {"-c", "import os, pydicom.data; print(os.path.dirname(pydicom.data.__file__))"});
  ASSERT_EQ(where.exitCode, 0) << where.err;
  const std::string data = where.out.substr(0, where.out.find('\n'));
  std::vector<std::string> files = Files(data + "/test_files", "", ".dcm");
  for (const auto& f : Files(data + "/charset_files", "", ".dcm")) files.push_back(f);
  for (const auto& f : Files(data + "/test_files/dicomdirtests", "DICOMDIR", "")) files.push_back(f);
  ASSERT_GE(files.size(), 80u);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const auto it = kExpected.find(BaseName(file));
    const Expect expect = it == kExpected.end() ? Expect::Same : it->second;
    const auto ours = vktest::Run(std::string(VK_BIN_DIR) + "/vk_dswalk", {file});
    if (expect == Expect::Unsupported) {
      EXPECT_EQ(ours.exitCode, DICOM_ERROR_UNSUPPORTED);
      continue;
    }
    ASSERT_EQ(ours.exitCode, 0) << ours.err;
    if (expect == Expect::OwnReading) continue;
    const auto peer = vktest::Run("/usr/bin/python3", {VK_WALK_PYDICOM, file});
    ASSERT_EQ(peer.exitCode, 0) << peer.err;
    std::vector<std::string> a = Lines(ours.out), b = Lines(peer.out);
    // Levels are in tag order in both; the meta group comes first only in pydicom's
    // output, so compare in path order.
    if (expect == Expect::LastCut) {
      ASSERT_FALSE(a.empty());
      ASSERT_FALSE(b.empty());
      EXPECT_EQ(a.back().substr(0, a.back().find('\t')), b.back().substr(0, b.back().find('\t')));
      a.pop_back();
      b.pop_back();
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    // "?": pydicom no longer knows the stored length; the path must still agree.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if (b[i].size() > 2 && b[i].compare(b[i].size() - 2, 2, "\t?") == 0 &&
          a[i].compare(0, b[i].size() - 1, b[i], 0, b[i].size() - 1) == 0)
        b[i] = a[i];
    if (a != b) {
      std::string diff;
      const size_t n = std::max(a.size(), b.size());
      int shown = 0;
      for (size_t i = 0; i < n && shown < 8; ++i) {
        const std::string x = i < a.size() ? a[i] : "-", y = i < b.size() ? b[i] : "-";
        if (x != y) {
          diff += "  line " + std::to_string(i) + ": ours [" + x + "] pydicom [" + y + "]\n";
          ++shown;
        }
      }
      ADD_FAILURE() << a.size() << " vs " << b.size() << " lines\n" << diff;
    }
  }
}

}  // namespace
