// Character sets against the peers: pydicom's decoding of its own charset samples, DCMTK's
// conversion of them to UTF-8, and both peers reading what our encoder writes. The sample
// files are read where pydicom installed them.
#include "CharacterSet.hpp"
#include "Utils.hpp"
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <VKDicom/VDicomDS.hpp>
#include <VKDicom/VKDicom.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks our character set decoding and encoding against pydicom and DCMTK. Samples installed with
// pydicom are decoded by our code into maps from tag path to text, then compared with the script's
// output or with a copy that dcmconv converted to UTF-8. For the other direction, a shared table
// of texts is encoded by our code and read back by both peers. Text crosses to the Python script
// and back as hex in tab-separated lines, so control bytes and encodings cannot disturb it. Files
// written on the way go to /tmp under the process id and are removed once read.
const std::string kScript = VK_CHARSET_PYDICOM;

// Data sets come from V_DicomCreateDS and go back through V_DicomFreeDS, not through delete.
struct FreeDS {
  void operator()(VDicomDS* p) const { V_DicomFreeDS(p); }
};
using DS = std::unique_ptr<VDicomDS, FreeDS>;

// Empty lines are dropped, so a caller that pairs lines by position has to check the count first.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Empty fields are kept: two separators in a row give an empty string between them, and a trailing
// one gives an empty last field. The field count is therefore the number of separators plus one.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) out.push_back(cur), cur.clear();
    else cur += c;
  }
  out.push_back(cur);
  return out;
}

// Lowercase digits, two for each byte, so 0xE9 becomes "e9". The tests compare this as a string
// with the script's output, so the letter case matters.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += d[c >> 4], out += d[c & 15];
  return out;
}

// Reverses Hex for failure messages; an odd last digit is ignored.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  vkd::Utf16ToCodePage("UTF-8", s.data(), s.size(), out);
  return out;
}

// Turns each byte into one UTF-16 unit, which is right for ASCII paths.
std::u16string Wide(const std::string& path) {
  std::u16string w(path.begin(), path.end());
  return w;
}

// Asks Python where pydicom.data lives, and strips the line end that print adds. The result is
// empty when Python prints nothing, for instance because the import failed.
std::string CharsetDir() {
  const vktest::RunResult r =
      vktest::Run("/usr/bin/python3", {"-c", "import os, pydicom.data; print(os.path.dirname(pydicom.data.__file__))"});
  std::string dir = r.out;
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  return dir.empty() ? dir : dir + "/charset_files";
}

// Sorted because readdir promises no order, which keeps runs and their failures comparable. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> Samples(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dcm") == 0) out.push_back(name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A VR is packed with its first letter in the high byte: "PN" is 0x504E. These are the VRs whose
// text depends on (0008,0005).
bool IsText(V_UINT16 vr) {
  static const char* const kVRs[] = {"SH", "LO", "ST", "LT", "PN", "UT", "UC"};
  for (const char* v : kVRs)
    if (vr == V_UINT16((v[0] << 8) | v[1])) return true;
  return false;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

struct Decoded {
  std::string vr;
  std::string utf8;  // trailing pad removed
  // The decoder's result is kept beside the text, so that each test can decide whether a failure
  // was expected.
  V_UINT16 nCode;
};

// Our decoding of every text value of a loaded file, keyed by tag path.
std::map<std::string, Decoded> OurDecoding(const std::string& path, V_UINT16* pLoad) {
  std::map<std::string, Decoded> out;
  DS ds(V_DicomCreateDS(nullptr));
  *pLoad = ds->LoadDS(Wide(path).c_str(), 0);
  if (*pLoad != DICOM_SUCCESS) return out;
  struct Walker {
    VDicomDS& ds;
    std::map<std::string, Decoded>& out;
    void Level(pDICOMELEMENT first, const std::string& prefix) {
      for (pDICOMELEMENT p = first; p; p = p->pNext) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%08X", p->nTag);
        const std::string path = prefix + tag;
        // The children of a sequence are its items, and the children of an item are its elements.
        // The item index goes into the path, so (0010,0010) in the first item of (0032,1064)
        // becomes "00321064/0/00100010", the same form the script prints.
        if (p->pChild) {
          int i = 0;
          for (pDICOMELEMENT item = p->pChild; item; item = item->pNext, ++i)
            Level(item->pChild, path + "/" + std::to_string(i) + "/");
          continue;
        }
        // The file meta group is not part of pydicom's data set.
        if ((p->nTag >> 16) == 0x0002) continue;
        // 0xFFFFFFFF marks an undefined length and must not reach the buffer allocation below.
        // Empty values are left out of the map too.
        if (!IsText(p->nVR) || !p->nLength || p->nLength == 0xFFFFFFFFu) continue;
        std::string bytes(p->nLength, '\0');
        if (!ds.GetBinaryValue(p, bytes.data(), p->nLength)) continue;
        std::u16string text;
        const V_UINT16 nCode = vkd::DecodeStringValue(&ds, bytes.data(), bytes.size(), text);
        const char vr[3] = {char(p->nVR >> 8), char(p->nVR & 0xFF), 0};
        // Padding is trimmed after decoding, so that a pad byte does not show up as a difference
        // in text.
        out[path] = Decoded{vr, Trim(Utf8(text)), nCode};
      }
    }
  } walker{*ds, out};
  walker.Level(ds->GetFirstElement(nullptr, TRUE, TRUE), "");
  return out;
}

// The one nested value where pydicom uses the item's own (0008,0005); the data set keeps
// one list for the whole tree, so ours is decoded under the top level's ISO_IR 192 and
// fails strictly.
const std::string kNestedOwnSet = "chrSQEncoding.dcm\t00321064/0/00100010";

TEST(CharsetPydicom, DecodesEverySampleAsPydicomDoes) {
  RequirePydicom();
  const std::string dir = CharsetDir();
  const std::vector<std::string> files = Samples(dir);
  ASSERT_FALSE(files.empty()) << "no charset samples in " << dir;
  const vktest::RunResult py = vktest::Run("/usr/bin/python3", {kScript, "files", dir});
  ASSERT_EQ(py.exitCode, 0) << py.err;
  std::map<std::string, std::string> theirs;  // "file\tpath" -> hex or ERROR
  for (const std::string& line : Lines(py.out)) {
    // The fields are file name, tag path, one that is not used here, and the value in hex. An
    // empty value arrives as "-" and is stored as an empty string.
    const std::vector<std::string> f = Split(line, '\t');
    ASSERT_EQ(f.size(), 4u) << line;
    theirs[f[0] + "\t" + f[1]] = f[3] == "-" ? "" : f[3];
  }
  size_t nCompared = 0;
  bool bSawNested = false;
  for (const std::string& name : files) {
    V_UINT16 nLoad = 0;
    const std::map<std::string, Decoded> ours = OurDecoding(dir + "/" + name, &nLoad);
    ASSERT_EQ(nLoad, DICOM_SUCCESS) << name;
    for (const auto& [path, d] : ours) {
      const std::string key = name + "\t" + path;
      auto it = theirs.find(key);
      // A missing key ends the test here, because the comparison below dereferences the iterator.
      ASSERT_NE(it, theirs.end()) << key << " is a text value here but not for pydicom";
      // For this value the strict failure is the expected result. It is not counted as compared,
      // and the flag proves that the exception was really met.
      if (key == kNestedOwnSet) {
        bSawNested = true;
        EXPECT_EQ(d.nCode, DICOM_ERROR_PARAMETER) << key;
        continue;
      }
      EXPECT_EQ(d.nCode, DICOM_SUCCESS) << key;
      EXPECT_EQ(Hex(d.utf8), it->second) << key << " (" << d.vr << "): ours \"" << d.utf8 << "\", pydicom \""
                                         << Unhex(it->second) << "\"";
      ++nCompared;
    }
    // The loop above finds values that pydicom lacks; this one finds those that our walk missed.
    // The tab in the prefix ends the file name, so a name that merely begins with this one does
    // not match.
    for (const auto& [key, hex] : theirs)
      if (key.compare(0, name.size() + 1, name + "\t") == 0) {
        EXPECT_TRUE(ours.count(key.substr(name.size() + 1))) << key << " is a text value for pydicom only";
      }
  }
  EXPECT_TRUE(bSawNested) << "the nested item of chrSQEncoding was not met";
  // Keeps the test from passing on a handful of values, should the samples or the walk shrink.
  EXPECT_GT(nCompared, 100u);
}

// ---------------------------------------------------------------- DCMTK

// DCMTK as packaged cannot open ISO 2022 IR 87 with glibc's iconv.
const std::set<std::string> kDcmtkFailsIr87 = {"chrH31.dcm",      "chrH32.dcm",           "chrJapMulti.dcm",
                                               "chrJapMultiExplicitIR6.dcm", "chrSQEncoding.dcm", "chrSQEncoding1.dcm"};

// The process id keeps parallel runs apart. Within one process the same stem gives the same path,
// so a file has to be finished with before its stem is used again.
std::string TempPath(const std::string& stem) {
  return "/tmp/vk-charset-" + std::to_string(getpid()) + "-" + stem;
}

TEST(CharsetDcmtk, ConvertsTheSamplesToTheTextWeDecode) {
  RequirePydicom();
  RequirePeer("dcmconv");
  const std::string dir = CharsetDir();
  for (const std::string& name : Samples(dir)) {
    const std::string out = TempPath(name);
    const vktest::RunResult r = vktest::Run(vktest::FindProgram("dcmconv"), {"+U8", dir + "/" + name, out});
    if (kDcmtkFailsIr87.count(name)) {
      // Recorded as DCMTK's limitation, not skipped: the day it succeeds this list is stale.
      EXPECT_NE(r.exitCode, 0) << name << ": DCMTK now converts ISO 2022 IR 87; update the list";
      // A failed conversion may still have left a partial file.
      std::remove(out.c_str());
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
    V_UINT16 nOriginal = 0, nConverted = 0;
    const auto ours = OurDecoding(dir + "/" + name, &nOriginal);
    // The converted copy goes through the same decoder as the original, now under the UTF-8
    // character set that dcmconv declares, so any difference in text comes from the conversion or
    // from our decoding of one of the two.
    const auto converted = OurDecoding(out, &nConverted);
    std::remove(out.c_str());
    ASSERT_EQ(nConverted, DICOM_SUCCESS) << name;
    for (const auto& [path, d] : ours) {
      auto it = converted.find(path);
      ASSERT_NE(it, converted.end()) << name << " " << path;
      EXPECT_EQ(it->second.nCode, DICOM_SUCCESS) << name << " " << path;
      EXPECT_EQ(it->second.utf8, d.utf8) << name << " " << path;
    }
  }
}

// ---------------------------------------------------------------- encoding

struct EncodeCase {
  // The value of (0008,0005) as stored, with a backslash between its entries. An empty first
  // entry, as in "\ISO 2022 IR 87", stands for the default repertoire.
  std::string charset;
  std::string vr;
  // In a PN value, "=" separates the component groups and "^" the parts of a name.
  std::u16string text;
  bool bSameBytesAsPydicom;  // the standard's examples and single-byte sets
};

// Both encoding tests walk this list. The pydicom test pairs output lines with cases by index, so
// the order has to stay the same throughout a run.
const std::vector<EncodeCase>& EncodeCases() {
  static const std::vector<EncodeCase> cases = {
      {"ISO_IR 100", "PN", u"Buc^J\u00e9r\u00f4me", true},
      {"ISO_IR 101", "LO", u"Łódź", true},
      {"ISO_IR 144", "PN", u"Люкceмбypг", true},
      {"ISO_IR 127", "PN", u"قباني^لنزار", true},
      {"ISO_IR 126", "PN", u"Διονυσιος", true},
      {"ISO_IR 138", "PN", u"שרון^דבורה", true},
      {"ISO_IR 148", "LO", u"Şişli", true},
      {"ISO_IR 166", "LO", u"สวัสดี", true},
      {"ISO_IR 13", "PN", u"ﾔﾏﾀﾞ^ﾀﾛｳ", true},
      // pydicom drops the empty last group when it writes, so only its reading is compared.
      {"ISO_IR 192", "PN", u"Wang^XiaoDong=王^小东=", false},
      {"GB18030", "PN", u"Wang^XiaoDong=王^小东=", false},
      {"ISO_IR 192", "PN", u"Wang^XiaoDong=王^小东", true},
      {"GB18030", "PN", u"Wang^XiaoDong=王^小东", true},
      {"GBK", "LO", u"王小东", true},
      {"\\ISO 2022 IR 87", "PN", u"Yamada^Tarou=山田^太郎=やまだ^たろう", true},
      {"ISO 2022 IR 13\\ISO 2022 IR 87", "PN", u"ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう", true},
      {"\\ISO 2022 IR 149", "PN", u"Hong^Gildong=洪^吉洞=홍^길동", true},
      {"\\ISO 2022 IR 149", "LO", u"김희중 외과", false},
      {"\\ISO 2022 IR 87", "LO", u"胸部 PA", false},
      {"ISO 2022 IR 6\\ISO 2022 IR 100", "LO", u"Caf\u00e9", false},
      {"ISO 2022 IR 6\\ISO 2022 IR 144", "LO", u"Привет", false},
  };
  return cases;
}

// Parses the character set list and encodes the text under it. The encoder is told whether the
// value is a person name, since the DICOM code extension rules treat "^" and "=" as delimiters
// there. Its success goes to *pOk, which callers check before using the bytes.
std::string OurBytes(const EncodeCase& c, BOOL* pOk) {
  V_UINT16 ids[vkd::kCharsetCheckMax];
  V_UINT32 n = 0;
  vkd::ParseCharacterSetList(c.charset.data(), c.charset.size(), ids, vkd::kCharsetListMax, &n);
  std::string bytes;
  *pOk = vkd::EncodeWithList(ids, n, c.vr == "PN", c.text.data(), c.text.size(), bytes);
  return bytes;
}

TEST(CharsetPydicom, ReadsWhatWeEncodeAndWritesTheSameExamples) {
  RequirePydicom();
  std::string decodeIn, encodeIn;
  std::vector<std::string> ours;
  for (const EncodeCase& c : EncodeCases()) {
    BOOL bOk = FALSE;
    ours.push_back(OurBytes(c, &bOk));
    ASSERT_TRUE(bOk) << c.charset << " " << Utf8(c.text);
    // The decode input carries our encoded bytes, while the encode input carries the same text as
    // UTF-8 for pydicom to encode itself.
    decodeIn += c.charset + "\t" + c.vr + "\t" + Hex(ours.back()) + "\n";
    encodeIn += c.charset + "\t" + c.vr + "\t" + Hex(Utf8(c.text)) + "\n";
  }
  const std::string decodePath = TempPath("decode.txt"), encodePath = TempPath("encode.txt");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(decodePath) << decodeIn;
  std::ofstream(encodePath) << encodeIn;
  const vktest::RunResult dec = vktest::Run("/usr/bin/python3", {kScript, "decode", decodePath});
  const vktest::RunResult enc = vktest::Run("/usr/bin/python3", {kScript, "encode", encodePath});
  // Removed before the assertions, so that a failing run leaves no files behind.
  std::remove(decodePath.c_str());
  std::remove(encodePath.c_str());
  ASSERT_EQ(dec.exitCode, 0) << dec.err;
  ASSERT_EQ(enc.exitCode, 0) << enc.err;
  const std::vector<std::string> decoded = Lines(dec.out), encoded = Lines(enc.out);
  // Results are matched by position, so a lost or additional line would shift every later
  // comparison.
  ASSERT_EQ(decoded.size(), EncodeCases().size());
  ASSERT_EQ(encoded.size(), EncodeCases().size());
  for (size_t i = 0; i < EncodeCases().size(); ++i) {
    const EncodeCase& c = EncodeCases()[i];
    EXPECT_EQ(decoded[i], Hex(Utf8(c.text))) << c.charset << " " << Utf8(c.text) << ": pydicom read \""
                                             << Unhex(decoded[i]) << "\" from " << Hex(ours[i]);
    // Reading back must work for every case; equal bytes are demanded where the table says so,
    // because the same text can have more than one valid encoding.
    if (c.bSameBytesAsPydicom) {
      EXPECT_EQ(Hex(ours[i]), encoded[i]) << c.charset << " " << Utf8(c.text);
    }
  }
}

// A bare explicit little-endian data set: (0008,0005) and one text element.
std::string BareDataSet(const std::string& charset, const std::string& vr, const std::string& value) {
  std::string out;
  auto element = [&](V_UINT16 g, V_UINT16 e, const std::string& v, std::string bytes) {
    // DICOM values have even length: "ISO_IR 13" has 9 characters and is stored as 10 with a
    // space.
    if (bytes.size() % 2) bytes += ' ';
    out += char(g & 0xFF), out += char(g >> 8), out += char(e & 0xFF), out += char(e >> 8);
    out += v;
    // In explicit VR, UT and UC have two reserved bytes and a 32-bit length, while the other VRs
    // used here have a 16-bit length directly after the VR. "ISO_IR 100" thus gets the length
    // bytes 0A 00.
    if (v == "UT" || v == "UC") {
      out += std::string(2, '\0');
      for (int k = 0; k < 4; ++k) out += char((bytes.size() >> (8 * k)) & 0xFF);
    } else {
      out += char(bytes.size() & 0xFF), out += char(bytes.size() >> 8);
    }
    out += bytes;
  };
  element(0x0008, 0x0005, "CS", charset);
  // PN goes to (0010,0010) and other VRs to (0010,1000). Both follow (0008,0005), which keeps the
  // tags ascending, and the DCMTK test looks them up under the same numbers.
  element(0x0010, vr == "PN" ? 0x0010 : 0x1000, vr, value);
  return out;
}

TEST(CharsetDcmtk, ConvertsWhatWeEncodeToTheSameText) {
  RequirePeer("dcmconv");
  for (const EncodeCase& c : EncodeCases()) {
    // The search finds IR 87 anywhere in the list, whereas GBK must match exactly, so the GB18030
    // cases still run.
    if (c.charset.find("2022 IR 87") != std::string::npos || c.charset == "GBK")
      continue;  // not supported by DCMTK's packaged conversion
    BOOL bOk = FALSE;
    const std::string bytes = OurBytes(c, &bOk);
    ASSERT_TRUE(bOk);
    const std::string in = TempPath("in.dcm"), out = TempPath("out.dcm");
    std::ofstream(in, std::ios::binary) << BareDataSet(c.charset, c.vr, bytes);
    // -f and -te read a bare explicit little-endian data set without a meta header, -F and +te
    // write the same form, and +U8 converts the text to UTF-8. The flags given to LoadDS below
    // have to describe that output form.
    const vktest::RunResult r = vktest::Run(vktest::FindProgram("dcmconv"), {"-f", "-te", "+U8", "-F", "+te", in, out});
    std::remove(in.c_str());
    EXPECT_EQ(r.exitCode, 0) << c.charset << ": " << r.err;
    DS ds(V_DicomCreateDS(nullptr));
    ASSERT_EQ(ds->LoadDS(Wide(out).c_str(), DS_METAHEADER_ABSENT | DS_EXPLICIT_VR | DS_LITTLE_ENDIAN), DICOM_SUCCESS)
        << c.charset;
    std::remove(out.c_str());
    pDICOMELEMENT p = ds->FindFirstElement(nullptr, c.vr == "PN" ? 0x00100010u : 0x00101000u, TRUE);
    ASSERT_NE(p, nullptr) << c.charset;
    // The bytes are compared directly, without our decoder, because dcmconv has already made them
    // UTF-8. Only the padding has to go.
    std::string utf8(p->nLength, '\0');
    ASSERT_TRUE(ds->GetBinaryValue(p, utf8.data(), p->nLength));
    EXPECT_EQ(Trim(utf8), Utf8(c.text)) << c.charset;
  }
}

}  // namespace
