// vkdicom against the peers on pydicom's test files: dump --json against pydicom's
// to_json_dict() (json-pydicom-differences.tsv lists what is known to differ), convert
// outputs read by dcmdump and dciodvfy and decoded to the same pixels, image frames
// against dcmj2pnm.
#include "ToolFiles.hpp"
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vktest::RunResult;
using vktest::VkdicomPath;
using vktooltest::Png;
using vktooltest::ReadPng;
using vktooltest::Scratch;

const std::string kPython = "/usr/bin/python3";
const std::string kHere = std::string(VK_SOURCE_DIR) + "/tests/tool-interop/";

std::string PydicomFiles() {
  RunResult r = vktest::Run(kPython, {"-c", "import os, pydicom.data; print(os.path.dirname(pydicom.data.__file__))"});
  std::string dir = r.out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  return r.exitCode == 0 ? dir + "/test_files" : std::string();
}

std::string Peer(const std::string& name) { return vktest::FindProgram(name); }

TEST(ToolInterop, DumpJsonMatchesPydicom) {
  RequirePydicom();
  const std::string dir = PydicomFiles();
  ASSERT_FALSE(dir.empty());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".dcm") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 20u);
  Scratch scratch;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    RunResult d = vktest::Run(VkdicomPath(), {"dump", "--json", file});
    // A refused file compares as an empty data set: the list must name it.
    if (d.exitCode == 1) d.out = "{}";
    else ASSERT_EQ(d.exitCode, 0) << d.err;
    const std::string json = scratch.Write("ours.json", std::vector<uint8_t>(d.out.begin(), d.out.end()));
    RunResult c = vktest::Run(kPython, {"-W", "ignore", kHere + "json_compare.py", json, file, kHere + "json-pydicom-differences.tsv"});
    EXPECT_EQ(c.exitCode, 0) << c.out << c.err;
  }
}

// The lines of dciodvfy that report errors.
std::set<std::string> VerifierErrors(const std::string& file) {
  RunResult r = vktest::Run(Peer("dciodvfy"), {file});
  std::set<std::string> errors;
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Error", 0) == 0) errors.insert(line);
  return errors;
}

TEST(ToolInterop, ConvertOutputsReadByPeersWithTheSamePixels) {
  RequirePydicom();
  RequirePeer("dcmdump");
  RequirePeer("dciodvfy");
  const std::string dir = PydicomFiles();
  ASSERT_FALSE(dir.empty());
  // Native files of several kinds, and an encapsulated one copied in its own syntax.
  const std::vector<std::string> inputs = {"CT_small.dcm", "MR_small_bigendian.dcm", "rtplan.dcm", "rtstruct.dcm",
                                           "test-SR.dcm",  "waveform_ecg.dcm",        "image_dfl.dcm", "SC_rgb.dcm"};
  const std::vector<std::string> syntaxes = {"implicit", "explicit", "big", "deflate"};
  Scratch scratch;
  for (const std::string& name : inputs) {
    const std::string in = dir + "/" + name;
    if (!std::filesystem::exists(in)) continue;
    const std::set<std::string> before = VerifierErrors(in);
    for (const std::string& ts : syntaxes) {
      SCOPED_TRACE(name + " --ts " + ts);
      const std::string out = scratch.Path(ts + "-" + name);
      RunResult c = vktest::Run(VkdicomPath(), {"convert", in, out, "--ts", ts});
      ASSERT_EQ(c.exitCode, 0) << c.err;
      RunResult d = vktest::Run(Peer("dcmdump"), {"-q", out});
      EXPECT_EQ(d.exitCode, 0) << d.err;
      EXPECT_EQ(d.err.find("E:"), std::string::npos) << d.err;
      // dciodvfy reads no deflated file.
      if (ts != "deflate" && name != "image_dfl.dcm") {
        for (const std::string& e : VerifierErrors(out)) EXPECT_TRUE(before.count(e)) << "new: " << e;
      }
      RunResult p = vktest::Run(kPython, {"-W", "ignore", kHere + "same_pixels.py", in, out});
      EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
    }
  }
  // Encapsulated pixel data stay as they are in their own syntax.
  const std::string jpeg = dir + "/JPEG2000.dcm";
  const std::string out = scratch.Path("copy.dcm");
  RunResult c = vktest::Run(VkdicomPath(), {"convert", jpeg, out, "--ts", "1.2.840.10008.1.2.4.91"});
  ASSERT_EQ(c.exitCode, 0) << c.err;
  RunResult d = vktest::Run(Peer("dcmdump"), {"-q", out});
  EXPECT_EQ(d.exitCode, 0) << d.err;
  RunResult p = vktest::Run(kPython, {"-W", "ignore", kHere + "same_pixels.py", jpeg, out});
  EXPECT_EQ(p.exitCode, 0) << p.out << p.err;
}

TEST(ToolInterop, ImageEqualsDcmj2pnmWithoutTransformations) {
  RequirePeer("dcmj2pnm");
  RequirePydicom();
  const std::string dir = PydicomFiles();
  ASSERT_FALSE(dir.empty());
  // Gray of 16 bits (signed and unsigned, both byte orders, RLE), colour native, RLE
  // and JPEG, and a frame past the first. liver_1frame.dcm (1 bit) is left out: the
  // peer shows set bits as 128, this program as white.
  struct Case {
    const char* file;
    int frame;
  } cases[] = {{"CT_small.dcm", 1},          {"MR_small.dcm", 1},       {"MR_small_bigendian.dcm", 1},
               {"MR_small_RLE.dcm", 1},      {"rtdose.dcm", 3},          {"SC_rgb_rle_2frame.dcm", 2},
               {"SC_rgb_rle_16bit.dcm", 1},  {"SC_rgb_jpeg_dcmtk.dcm", 1}, {"SC_rgb.dcm", 1}};
  Scratch scratch;
  for (const Case& c : cases) {
    const std::string in = dir + "/" + c.file;
    if (!std::filesystem::exists(in)) continue;
    SCOPED_TRACE(std::string(c.file) + " frame " + std::to_string(c.frame));
    const std::string ours = scratch.Path("ours.png"), theirs = scratch.Path("theirs.png");
    RunResult r = vktest::Run(VkdicomPath(), {"image", in, ours, "--frame", std::to_string(c.frame)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // No modality transformation, no VOI window: the stored values scaled.
    RunResult p = vktest::Run(Peer("dcmj2pnm"), {"-M", "-W", "+F", std::to_string(c.frame), "+on", "-il", in, theirs});
    ASSERT_EQ(p.exitCode, 0) << p.err;
    const Png a = ReadPng(ours), b = ReadPng(theirs);
    ASSERT_GT(a.channels, 0);
    ASSERT_EQ(a.channels, b.channels);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    size_t differing = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) differing += a.pixels[i] != b.pixels[i];
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
