// The writer against the peers, on the sample files that pydicom ships (read in place):
// byte identity with dcmconv under matching options, deflate both ways, transcoding read
// back by pydicom and checked by dcmdump, dcdump, gdcmdump, dciodvfy and dcmftest, and
// the special cases (CP-246 UN content, the newer VRs, a long LUT saved explicit).
#include "interop/Peer.hpp"
#include "support/Run.hpp"
#include "fixtures/ByteBuilder.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vktest::RunResult;

const std::string kPython = "/usr/bin/python3";
const std::string kPeer = VK_WRITE_PEER_PY;
const std::string kSave = std::string(VK_BIN_DIR) + "/vk_dssave";

std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::string Tool(const std::string& name) { return vktest::FindProgram(name); }

class Scratch {
public:
  Scratch() {
    char tmpl[] = "/tmp/vk-write-interop-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
  }
  ~Scratch() {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir.c_str());
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

std::vector<std::string> Samples() {
  return Lines(vktest::Run(kPython, {kPeer, "samples"}).out);
}

// Our save of IN to OUT with FLAGS (hexadecimal); the exit status.
int Save(const std::string& flags, const std::string& in, const std::string& out) {
  return vktest::Run(kSave, {flags, in, out}).exitCode;
}

// Where the data set starts in a Part 10 file: after "DICM" and group 0002, found by
// the group's length element.
size_t DataSetStart(const std::vector<uint8_t>& b) {
  if (b.size() < 144 || memcmp(&b[128], "DICM", 4) != 0) return 0;
  if (!(b[132] == 2 && b[133] == 0 && b[134] == 0 && b[135] == 0)) return 0;
  const uint32_t n = b[140] | b[141] << 8 | b[142] << 16 | uint32_t(b[143]) << 24;
  return 144 + size_t(n);
}

// Whether dcmdump shows group length elements beyond group 0002 in a file.
bool HasGroupLengths(const std::string& path) {
  for (const std::string& line : Lines(vktest::Run(Tool("dcmdump"), {"-q", path}).out))
    if (line.size() > 10 && line[0] == '(' && line.compare(5, 6, ",0000)") == 0 && line.compare(1, 4, "0002") != 0)
      return true;
  return false;
}

struct Option {
  std::vector<std::string> args;
  const char* flags;  // ours, hexadecimal
};
const Option kOptions[] = {
    {{"+te", "-e"}, "24"},        {{"+te", "+e"}, "a4"}, {{"+te", "+g", "-e"}, "64"}, {{"+te", "+g", "+e"}, "e4"},
    {{"+ti", "-e"}, "14"},        {{"+ti", "+g", "+e"}, "d4"}, {{"+tb", "-e"}, "28"}, {{"+tb", "+g", "+e"}, "e8"},
};

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

TEST(WriterInterop, ByteIdentityWithDcmconv) {
  RequirePydicom();
  RequirePeer("dcmconv");
  RequirePeer("dcmdump");
  Scratch tmp;
  const std::string A = tmp.Path("A.dcm"), B = tmp.Path("B.dcm"), A2 = tmp.Path("A2.dcm");
  int nSame = 0, nExplained = 0;
  const auto samples = Samples();
  ASSERT_GT(samples.size(), 50u);
  for (const std::string& sample : samples) {
    for (const Option& o : kOptions) {
      std::vector<std::string> args = o.args;
      args.push_back(sample);
      args.push_back(A);
      if (vktest::Run(Tool("dcmconv"), args).exitCode != 0) continue;  // the peer does not take it
      const std::string what = Base(sample) + " [" + Join(o.args) + "]";
      const int r = Save(o.flags, A, B);
      ASSERT_EQ(r, 0) << what;
      const std::vector<uint8_t> a = Bytes(A), b = Bytes(B);
      if (a == b) {
        ++nSame;
        continue;
      }
      // Exceptions, each checked for what it claims:
      // 1. Without +g dcmconv keeps the group lengths that its input had; the tree keeps
      //    none, so we write none: equal to dcmconv told to remove them.
      const bool bPlusG = Join(o.args).find("+g") != std::string::npos;
      if (!bPlusG && HasGroupLengths(A)) {
        std::vector<std::string> args2 = o.args;
        args2.insert(args2.end(), {"-g", sample, A2});
        ASSERT_EQ(vktest::Run(Tool("dcmconv"), args2).exitCode, 0);
        if (Bytes(A2) == b) {
          ++nExplained;
          continue;
        }
      }
      // 2. Trailing padding (FFFC,FFFC) at the end is not kept by the element tree: the
      //    rest is equal.
      if (b.size() + 12 <= a.size() && std::equal(b.begin(), b.end(), a.begin())) {
        const uint8_t* t = &a[b.size()];
        // (With +g its group length element comes first.)
        const bool bGroupFFFC = (t[0] == 0xFC && t[1] == 0xFF) || (t[0] == 0xFF && t[1] == 0xFC);
        const bool bElement = (t[2] == 0 && t[3] == 0) || (t[2] | t[3]) == 0xFF;  // (FFFC,0000) or (FFFC,FFFC)
        if (bGroupFFFC && bElement) {
          ++nExplained;
          continue;
        }
      }
      ADD_FAILURE() << what << ": our save of dcmconv's output differs from it";
    }
  }
  EXPECT_GT(nSame, 300);
  RecordProperty("identical", nSame);
  RecordProperty("explained", nExplained);
}

// The variants of the transcoding check: ours as flags, and whether the slow checkers
// (dcdump, gdcmdump, dciodvfy, dcmftest) run on it.
struct Variant {
  const char* flags;
  const char* name;
  bool bFullCheck;
};
const Variant kVariants[] = {
    {"24", "ele", true},      {"e4", "ele-gl-el", false}, {"14", "ile", false}, {"d4", "ile-gl-el", false},
    {"28", "ebe", true},      {"e8", "ebe-gl-el", false}, {"2000", "deflated", true},
    {"20c0", "deflated-gl-el", false},
};

// Samples that our reader loads but whose values cannot all be read (cut off, or data
// that do not fit their transfer syntax): every save fails with DICOM_ERROR_WRITE.
const std::set<std::string> kUnsavable = {"MR_truncated.dcm", "rtplan_truncated.dcm", "no_meta.dcm",
                                          "SC_rgb_jpeg.dcm"};

// What pydicom reads differently, by sample and variant, with the reason.
struct Known {
  const char* checker;
  const char* sample;
  const char* variant;
  const char* reason;
};
// CP-246: the content of a UN of undefined length is implicit little endian in every
// transfer syntax (and dcmconv +tb writes these files byte for byte as we do); pydicom
// and gdcmdump read it in the file's byte order when the file is big endian.
const Known kKnown[] = {
    {"pydicom", "nested_priv_SQ.dcm", "ebe", "CP-246 content in big endian"},
    {"pydicom", "nested_priv_SQ.dcm", "ebe-gl-el", "CP-246 content in big endian"},
    {"gdcmdump", "nested_priv_SQ.dcm", "ebe", "CP-246 content in big endian"},
    {"pydicom", "meta_missing_tsyntax.dcm", "ebe", "CP-246 content in big endian"},
    {"pydicom", "meta_missing_tsyntax.dcm", "ebe-gl-el", "CP-246 content in big endian"},
    // A bare data set deflated has no meta group to name its transfer syntax; pydicom
    // reads it as plain data.
    {"pydicom", "ExplVR_BigEndNoMeta.dcm", "deflated", "bare deflated stream"},
    {"pydicom", "ExplVR_BigEndNoMeta.dcm", "deflated-gl-el", "bare deflated stream"},
    {"pydicom", "ExplVR_LitEndNoMeta.dcm", "deflated", "bare deflated stream"},
    {"pydicom", "ExplVR_LitEndNoMeta.dcm", "deflated-gl-el", "bare deflated stream"},
    {"pydicom", "rtstruct.dcm", "deflated", "bare deflated stream"},
    {"pydicom", "rtstruct.dcm", "deflated-gl-el", "bare deflated stream"},
    // A private element read implicit is UN; written explicit big endian its bytes stay
    // as read, and pydicom reinterprets them as US from its private dictionary.
    {"pydicom", "chrJapMulti.dcm", "ebe", "UN read as US by pydicom"},
    {"pydicom", "chrJapMulti.dcm", "ebe-gl-el", "UN read as US by pydicom"},
    {"pydicom", "chrJapMultiExplicitIR6.dcm", "ebe", "UN read as US by pydicom"},
    {"pydicom", "chrJapMultiExplicitIR6.dcm", "ebe-gl-el", "UN read as US by pydicom"},
    {"pydicom", "chrKoreanMulti.dcm", "ebe", "UN read as US by pydicom"},
    {"pydicom", "chrKoreanMulti.dcm", "ebe-gl-el", "UN read as US by pydicom"},
};

bool IsKnown(const std::string& checker, const std::string& sample, const std::string& variant) {
  for (const Known& k : kKnown)
    if (checker == k.checker && sample == k.sample && variant == k.variant) return true;
  return false;
}

std::set<std::string> Messages(const RunResult& r, const char* key1, const char* key2) {
  std::set<std::string> out;
  for (const std::string& line : Lines(r.out + "\n" + r.err))
    if (line.find(key1) != std::string::npos || (key2 && line.find(key2) != std::string::npos)) out.insert(line);
  return out;
}

TEST(WriterInterop, TranscodedFilesReadBackEverywhere) {
  RequirePydicom();
  for (const char* p : {"dcmdump", "dcdump", "gdcmdump", "dciodvfy", "dcmftest"}) RequirePeer(p);
  Scratch tmp;
  const auto samples = Samples();
  ASSERT_GT(samples.size(), 50u);
  std::string listing;
  std::map<std::string, std::pair<std::string, std::string>> outputs;  // out -> (sample, variant)
  std::set<std::string> seenKnown;
  for (const std::string& sample : samples) {
    const std::string b = Base(sample);
    // What the checkers say about the sample itself.
    const RunResult dump0 = vktest::Run(Tool("dcmdump"), {"-q", sample});
    const auto dumpWarn0 = Messages(dump0, "W: ", "E: ");
    for (const Variant& v : kVariants) {
      const std::string out = tmp.Path(b + "." + v.name);
      const int r = Save(v.flags, sample, out);
      if (kUnsavable.count(b)) {
        EXPECT_EQ(r, 5) << b;
        continue;
      }
      ASSERT_EQ(r, 0) << b << " " << v.name;
      listing += sample + "\t" + out + "\n";
      outputs[out] = {b, v.name};
      const RunResult dump = vktest::Run(Tool("dcmdump"), {"-q", out});
      for (const std::string& m : Messages(dump, "W: ", "E: "))
        EXPECT_TRUE(dumpWarn0.count(m)) << b << " " << v.name << ": dcmdump: " << m;
      if (!v.bFullCheck) continue;
      const bool bDeflated = std::string(v.name).rfind("deflated", 0) == 0;
      if (!bDeflated) {
        // dcdump reads no deflated data.
        const auto before = Messages(vktest::Run(Tool("dcdump"), {sample}), "rror", nullptr);
        for (const std::string& m : Messages(vktest::Run(Tool("dcdump"), {out}), "rror", nullptr))
          EXPECT_TRUE(before.count(m)) << b << " " << v.name << ": dcdump: " << m;
      }
      const bool bBare = !DataSetStart(Bytes(out));
      const RunResult g0 = vktest::Run(Tool("gdcmdump"), {sample}), g = vktest::Run(Tool("gdcmdump"), {out});
      if (g0.exitCode == 0 && !(bDeflated && bBare)) {
        if (g.exitCode != 0 && IsKnown("gdcmdump", b, v.name)) {
          seenKnown.insert(std::string("gdcmdump/") + b + "/" + v.name);
        } else {
          EXPECT_EQ(g.exitCode, 0) << b << " " << v.name << ": gdcmdump: " << g.err;
        }
      }
      if (!bDeflated) {
        // Nor does dciodvfy: a deflated sample is judged by its inflated form.
        std::string base = sample;
        if (b == "image_dfl.dcm") {
          base = tmp.Path(b + ".inflated");
          vktest::Run(Tool("dcmconv"), {"+te", sample, base});
        }
        const auto iod0 = Messages(vktest::Run(Tool("dciodvfy"), {base}), "Error", "Warning");
        for (const std::string& m : Messages(vktest::Run(Tool("dciodvfy"), {out}), "Error", "Warning")) {
          // An unknown private tag read implicit is UN once written explicit.
          if (m.find("explicit value representation is UN") != std::string::npos) continue;
          EXPECT_TRUE(iod0.count(m)) << b << " " << v.name << ": dciodvfy: " << m;
        }
      }
      if (DataSetStart(Bytes(out))) {
        const RunResult t = vktest::Run(Tool("dcmftest"), {out});
        EXPECT_NE(t.out.find("yes:"), std::string::npos) << b << " " << v.name << ": dcmftest: " << t.out;
      }
    }
  }
  const std::string list = tmp.Path("pairs.txt");
  {
    std::ofstream f(list);
    f << listing;
  }
  const RunResult cmp = vktest::Run(kPython, {kPeer, "compare", list});
  ASSERT_EQ(cmp.exitCode, 0) << cmp.err;
  for (const std::string& line : Lines(cmp.out)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const auto it = outputs.find(line.substr(0, tab));
    ASSERT_NE(it, outputs.end()) << line;
    const auto& [sample, variant] = it->second;
    if (line.substr(tab + 1) == "ok") continue;
    if (IsKnown("pydicom", sample, variant)) {
      seenKnown.insert("pydicom/" + sample + "/" + variant);
      continue;
    }
    ADD_FAILURE() << sample << " " << variant << ": pydicom reads " << line.substr(tab + 1);
  }
  // A listed difference that no longer shows is stale.
  for (const Known& k : kKnown)
    EXPECT_TRUE(seenKnown.count(std::string(k.checker) + "/" + k.sample + "/" + k.variant))
        << k.checker << " " << k.sample << " " << k.variant << ": listed but no longer seen";
}

TEST(WriterInterop, DeflatedBothWays) {
  RequirePydicom();
  for (const char* p : {"dcmconv", "gdcmconv"}) RequirePeer(p);
  Scratch tmp;
  const std::string sample = vktest::Run(kPython, {"-c", "import pydicom.data;print(pydicom.data.get_testdata_file('SC_rgb_small_odd.dcm'))"}).out;
  // (A sample without trailing padding, which the element tree does not keep.)
  const std::string ct = sample.substr(0, sample.find('\n'));
  ASSERT_FALSE(ct.empty());
  // Ours deflated, and ours explicit little endian, of the same data set.
  const std::string ours = tmp.Path("ours-deflated.dcm"), ele = tmp.Path("ours-ele.dcm");
  ASSERT_EQ(Save("2000", ct, ours), 0);
  ASSERT_EQ(Save("24", ct, ele), 0);
  const std::vector<uint8_t> eleBytes = Bytes(ele);
  const size_t eleStart = DataSetStart(eleBytes);
  ASSERT_GT(eleStart, 0u);
  // Read by dcmconv: its explicit little endian data set equals ours.
  const std::string back = tmp.Path("dcmconv-back.dcm");
  ASSERT_EQ(vktest::Run(Tool("dcmconv"), {"+te", "-e", ours, back}).exitCode, 0);
  const std::vector<uint8_t> b = Bytes(back);
  ASSERT_GT(DataSetStart(b), 0u);
  EXPECT_TRUE(std::equal(b.begin() + long(DataSetStart(b)), b.end(), eleBytes.begin() + long(eleStart),
                         eleBytes.end()));
  // Read by gdcmconv and pydicom.
  EXPECT_EQ(vktest::Run(Tool("gdcmconv"), {"-w", ours, tmp.Path("gdcm-back.dcm")}).exitCode, 0);
  {
    std::ofstream f(tmp.Path("pairs.txt"));
    f << ct << "\t" << ours << "\n";
  }
  const RunResult py = vktest::Run(kPython, {kPeer, "compare", tmp.Path("pairs.txt")});
  EXPECT_NE(py.out.find("\tok"), std::string::npos) << py.out << py.err;
  // Deflated files of the peers load here; our ELE save of each has dcmconv's data set.
  struct Peer {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  };
  const std::string fromDcmtk = tmp.Path("dcmtk.dcm"), fromGdcm = tmp.Path("gdcm.dcm"), fromPy = tmp.Path("py.dcm");
  ASSERT_EQ(vktest::Run(Tool("dcmconv"), {"+td", ct, fromDcmtk}).exitCode, 0);
  ASSERT_EQ(vktest::Run(Tool("gdcmconv"), {"-d", ct, fromGdcm}).exitCode, 0);
  ASSERT_EQ(vktest::Run(kPython, {kPeer, "deflate", ct, fromPy}).exitCode, 0);
  for (const std::string& f : {fromDcmtk, fromGdcm, fromPy}) {
    SCOPED_TRACE(f);
    const std::string mine = f + ".ele", theirs = f + ".dcmconv";
    ASSERT_EQ(Save("24", f, mine), 0);
    ASSERT_EQ(vktest::Run(Tool("dcmconv"), {"+te", "-e", f, theirs}).exitCode, 0);
    const std::vector<uint8_t> m = Bytes(mine), t = Bytes(theirs);
    ASSERT_GT(DataSetStart(m), 0u);
    ASSERT_GT(DataSetStart(t), 0u);
    EXPECT_TRUE(std::equal(m.begin() + long(DataSetStart(m)), m.end(), t.begin() + long(DataSetStart(t)), t.end()));
  }
}

// Values as dcmdump prints them, by tag (the text after the VR, up to the "#").
std::map<std::string, std::string> DumpValues(const std::string& path) {
  std::map<std::string, std::string> out;
  for (const std::string& line : Lines(vktest::Run(Tool("dcmdump"), {"-q", "+L", path}).out)) {
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos || line[at] != '(' || line.size() < at + 15) continue;
    const std::string tag = line.substr(at + 1, 9);
    const size_t hash = line.rfind('#');
    out[tag] = line.substr(at + 15, hash == std::string::npos ? std::string::npos : hash - at - 15);
  }
  return out;
}

TEST(WriterInterop, NewVRsUNContentAndLongLut) {
  RequirePydicom();
  RequirePeer("dcmdump");
  Scratch tmp;
  using vkfix::ByteBuilder;
  using vkfix::MakeTag;
  // The newer VRs in an explicit little endian file.
  ByteBuilder b(vkfix::Syntax::ExplicitLE);
  b.Preamble().MetaGroup(vkfix::kExplicitLittleEndian);
  auto bytes = [](std::initializer_list<uint8_t> v) { return std::vector<uint8_t>(v); };
  b.Element(MakeTag(0x0008, 0x0119), "UC", bytes({'L', 'o', 'n', 'g', ' ', 'c', 'o', 'd', 'e', ' '}));
  b.Element(MakeTag(0x0008, 0x0120), "UR", bytes({'h', 't', 't', 'p', ':', '/', '/', 'x', '/', ' '}));
  b.Element(MakeTag(0x0028, 0x1224), "OL", bytes({1, 0, 0, 0, 2, 0, 0, 0}));  // private-free OL stand-in tag
  b.Element(MakeTag(0x0070, 0x1102), "OD", bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  b.Element(MakeTag(0x0072, 0x0082), "SV", bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  b.Element(MakeTag(0x0072, 0x0083), "UV", bytes({7, 0, 0, 0, 0, 0, 0, 0}));
  b.Element(MakeTag(0x7FE0, 0x0009), "OV", bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  const std::string in = tmp.Path("newvr.dcm");
  ASSERT_TRUE(b.WriteFile(in));
  const auto want = DumpValues(in);
  for (const char* flags : {"24", "28", "e8"}) {
    SCOPED_TRACE(flags);
    const std::string out = tmp.Path(std::string("newvr.") + flags);
    ASSERT_EQ(Save(flags, in, out), 0);
    const auto got = DumpValues(out);
    for (const char* tag : {"0008,0119", "0008,0120", "0028,1224", "0070,1102", "0072,0082", "0072,0083", "7fe0,0009"})
      EXPECT_EQ(got.at(tag), want.at(tag)) << tag;
    {
      std::ofstream f(tmp.Path("pairs.txt"));
      f << in << "\t" << out << "\n";
    }
    const RunResult py = vktest::Run(kPython, {kPeer, "compare", tmp.Path("pairs.txt")});
    EXPECT_NE(py.out.find("\tok"), std::string::npos) << py.out << py.err;
  }
  // A 70,000-byte US LUT from an implicit file, saved explicit: UN with a 4-byte length.
  ByteBuilder imp(vkfix::Syntax::ImplicitLE);
  imp.Preamble().MetaGroup(vkfix::kImplicitLittleEndian);
  std::vector<uint8_t> lut(70000);
  for (size_t i = 0; i < lut.size(); ++i) lut[i] = uint8_t(i * 13 + 1);
  imp.US(MakeTag(0x0028, 0x3002), {4096, 0, 16});
  imp.Element(MakeTag(0x0028, 0x3006), "US", lut);
  const std::string lin = tmp.Path("lut.dcm"), lout = tmp.Path("lut.ele");
  ASSERT_TRUE(imp.WriteFile(lin));
  ASSERT_EQ(Save("24", lin, lout), 0);
  const RunResult d = vktest::Run(Tool("dcmdump"), {"-q", "+L", "+P", "0028,3006", lout});
  EXPECT_NE(d.out.find(" UN "), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("# 70000,"), std::string::npos) << d.out;
  const RunResult pv0 = vktest::Run(kPython, {kPeer, "values", lin, "0028,3006"});
  const RunResult pv = vktest::Run(kPython, {kPeer, "values", lout, "0028,3006"});
  ASSERT_EQ(pv.exitCode, 0) << pv.err;
  const auto hex = [](const std::string& s) { return s.substr(s.rfind('\t') + 1); };
  EXPECT_EQ(hex(pv.out), hex(pv0.out));
  // pydicom's UN_sequence.dcm: dcmdump shows the same private items for ours.
  const std::string un = vktest::Run(kPython, {"-c", "import pydicom.data;print(pydicom.data.get_testdata_file('UN_sequence.dcm'))"}).out;
  const std::string unPath = un.substr(0, un.find('\n'));
  for (const char* flags : {"24", "28", "a4"}) {
    const std::string out = tmp.Path(std::string("un.") + flags);
    ASSERT_EQ(Save(flags, unPath, out), 0);
    auto items = [](const std::string& path) {
      std::vector<std::string> v;
      for (const std::string& line : Lines(vktest::Run(Tool("dcmdump"), {"-q", path}).out)) {
        const size_t at = line.find('(');
        if (at != std::string::npos && line.compare(at, 5, "(0002") != 0) v.push_back(line.substr(at, 16));
      }
      return v;
    };
    EXPECT_EQ(items(out), items(unPath)) << flags;
  }
}

}  // namespace
