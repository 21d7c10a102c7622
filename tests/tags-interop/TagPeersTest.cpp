// The tag table against the data dictionaries of other toolkits.
//
// A bare implicit VR little endian data set holds one element for every exact standard
// row, three members of every masked row, odd groups and private tags. dcmdump and
// gdcmdump read it and assign each element a VR from their dictionaries; pydicom's
// get_entry answers for the same tags. Every answer that differs from ours must be in
// the committed list of known differences, with its reason, and every listed difference
// must still occur.
//
// VK_TAG_DIFFERENCES_OUT=folder writes the observed differences there (without reasons),
// for maintaining the lists, and keeps the data sets in /tmp.
#include "fixtures/ByteBuilder.hpp"
#include "interop/Peer.hpp"
#include "support/Run.hpp"

#include <VKDicom/VDicomTag.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr V_UINT32 N = DICOM_VM_N;

std::string Hex8(V_UINT32 v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
  return buf;
}

std::string TagText(V_UINT32 tag) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "(%04X,%04X)", static_cast<unsigned>(tag >> 16), static_cast<unsigned>(tag & 0xFFFF));
  return buf;
}

std::string Ascii(const V_WCHAR* psz) {
  std::string s;
  for (; psz && *psz; ++psz) s += *psz < 0x80 ? static_cast<char>(*psz) : '?';
  return s;
}

std::string VRText(V_UINT16 vr) { return {static_cast<char>(vr >> 8), static_cast<char>(vr & 0xFF)}; }

// Our answer for a tag: "unknown" when no row matches.
std::string OurVR(const DICOMTAG* row) { return row ? VRText(row->nVR) : "unknown"; }

bool IsPrivateBlock(const DICOMTAG* row, const DICOMTAG* firstPrivate) {
  for (const DICOMTAG* p = firstPrivate; p; p = p->pNext)
    if (p == row) return true;
  return false;
}

// The first private row: the one after (FFFE,E0DD).
const DICOMTAG* FirstPrivateRow() {
  for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t))
    if (t->nTag == 0xFFFEE0DD) return t->pNext;
  return nullptr;
}

struct Sample {
  V_UINT32 nTag;
  const DICOMTAG* pRow;  // what our Find returns; null for none
};

// Tags that exercise the table, ascending: exact standard and private rows, members of
// every masked row, odd groups and private tags without rows. Items and delimiters
// cannot stand in a data set and are left out.
std::vector<Sample> Samples(bool bWithPrivate) {
  std::map<V_UINT32, const DICOMTAG*> tags;
  const DICOMTAG* firstPrivate = FirstPrivateRow();
  for (pDICOMTAG t = VDicomTag::GetFirst(); t; t = VDicomTag::GetNext(t)) {
    if ((t->nTag >> 16) == 0xFFFE) continue;
    if (!bWithPrivate && IsPrivateBlock(t, firstPrivate)) continue;
    if (t->nMask == 0xFFFFFFFF) {
      tags.emplace(t->nTag, VDicomTag::Find(t->nTag));
      continue;
    }
    // Three members: repeat digits all zero, a middle value and all ones (even groups
    // keep their lowest bit clear).
    const V_UINT32 free = ~t->nMask;
    const V_UINT32 middle = free & 0x00122130;
    for (V_UINT32 fill : {V_UINT32{0}, middle ? middle : (free & 0x55555555), free}) {
      const V_UINT32 tag = t->nTag | fill;
      if (VDicomTag::Find(tag) == t) tags.emplace(tag, t);
    }
  }
  if (bWithPrivate) {
    for (V_UINT32 tag : {0x60010010u, 0x60033000u, 0x50010010u, 0x7F110010u, 0x0009100Au, 0x00111010u, 0x00291010u,
                         0x00291000u, 0x00410011u, 0x00431000u})
      tags.emplace(tag, VDicomTag::Find(tag));
  }
  std::vector<Sample> out;
  for (const auto& [tag, row] : tags) out.push_back({tag, row});
  return out;
}

// A value of the right length for the VR and the row's minimum multiplicity.
std::vector<uint8_t> ValueFor(const DICOMTAG* row) {
  const std::string vr = row ? VRText(row->nVR) : "UN";
  const size_t n = row && row->nMinVM > 1 && row->nMinVM < 64 ? row->nMinVM : 1;
  auto repeat = [&](std::string one) {
    std::string s = one;
    for (size_t i = 1; i < n; ++i) s += "\\" + one;
    if (s.size() % 2) s += vr == "UI" ? '\0' : ' ';
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  static const std::map<std::string, std::string> kText = {
      {"AE", "AE"}, {"AS", "030Y"}, {"CS", "CS"}, {"DA", "20240101"}, {"DS", "1.5"}, {"DT", "20240101120000"},
      {"IS", "7"},  {"LO", "LO"},   {"LT", "LT"}, {"PN", "A^B"},      {"SH", "SH"},  {"ST", "ST"},
      {"TM", "120000"}, {"UC", "UC"}, {"UI", "1.2.3"}, {"UR", "http://a"}, {"UT", "UT"}};
  if (auto it = kText.find(vr); it != kText.end()) return repeat(it->second);
  static const std::map<std::string, size_t> kUnit = {
      {"AT", 4}, {"FD", 8}, {"FL", 4}, {"SL", 4}, {"SS", 2}, {"SV", 8}, {"UL", 4}, {"US", 2}, {"UV", 8},
      {"OB", 2}, {"OD", 8}, {"OF", 4}, {"OL", 4}, {"OV", 8}, {"OW", 2}, {"UN", 2}};
  if (vr == "SQ") return {};
  auto it = kUnit.find(vr);
  const size_t unit = it == kUnit.end() ? 2 : it->second;
  const bool bOther = vr[0] == 'O' || vr == "UN";
  return std::vector<uint8_t>(bOther ? unit : unit * n, 1);
}

std::string TempDir() {
  char tmpl[] = "/tmp/vk-tag-peers-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

void RemoveDir(const std::string& dir) {
  if (dir.empty()) return;
  vktest::Run("/bin/rm", {"-rf", dir});
}

// One bare implicit VR little endian data set of the samples, in ascending order. Where
// it holds group 0002, it starts with a true group length and the implicit transfer
// syntax, and ends with one element of group 0008: a peer reads a leading group 0002 as
// the file meta information and wants a data set after it.
std::vector<uint8_t> Build(const std::vector<Sample>& samples) {
  vkfix::ByteBuilder meta(vkfix::Syntax::ImplicitLE), rest(vkfix::Syntax::ImplicitLE);
  for (const Sample& s : samples) {
    if (s.nTag == 0x00020000) continue;
    if ((s.nTag >> 16) != 0x0002) {
      rest.Element(s.nTag, "", ValueFor(s.pRow));
    } else if (s.nTag == 0x00020010) {
      meta.Text(s.nTag, "UI", vkfix::kImplicitLittleEndian);
    } else {
      meta.Element(s.nTag, "", ValueFor(s.pRow));
    }
  }
  if (meta.size() == 0) return rest.Take();
  vkfix::ByteBuilder out(vkfix::Syntax::ImplicitLE);
  out.UL(0x00020000, {static_cast<uint32_t>(meta.size())}).Raw(meta.bytes());
  if (rest.size() == 0) out.Text(0x00080005, "CS", "ISO_IR 100");
  return out.Raw(rest.bytes()).Take();
}

bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

// tag -> VR from a dump; top-level lines only.
std::map<V_UINT32, std::string> ParseDcmdump(const std::string& out) {
  std::map<V_UINT32, std::string> vrs;
  static const std::regex line(R"(^\(([0-9a-fA-F]{4}),([0-9a-fA-F]{4})\) (\S+))");
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    const V_UINT32 tag = static_cast<V_UINT32>(std::stoul(m[1].str() + m[2].str(), nullptr, 16));
    const std::string vr = m[3].str() == "??" ? "unknown" : m[3].str();
    vrs.emplace(tag, vr);
  }
  return vrs;
}

// gdcmdump shows the dictionary VR in parentheses after "??", with "X or Y => Z" where
// it resolved a choice (Z is what it assigns); file meta lines carry the VR directly.
std::map<V_UINT32, std::string> ParseGdcmdump(const std::string& out) {
  std::map<V_UINT32, std::string> vrs;
  static const std::regex line(R"(^\(([0-9a-fA-F]{4}),([0-9a-fA-F]{4})\) (\S+)( \(([^)]*)\))?)");
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    const V_UINT32 tag = static_cast<V_UINT32>(std::stoul(m[1].str() + m[2].str(), nullptr, 16));
    std::string vr = m[3].str();
    if (vr == "??") {
      static const std::regex dictionaryVR(R"([A-Z]{2}( or [A-Z]{2})*( => [A-Z]{2})?)");
      vr = m[5].matched && std::regex_match(m[5].str(), dictionaryVR) ? m[5].str() : "unknown";
      if (auto arrow = vr.find("=> "); arrow != std::string::npos) vr = vr.substr(arrow + 3);
    }
    vrs.emplace(tag, vr);
  }
  return vrs;
}

struct Difference {
  std::string key;  // peer and tag (and field)
  std::string ours, theirs;
  bool operator<(const Difference& o) const { return key < o.key; }
};

// The committed list: the first two or three columns are the key, then ours, theirs,
// reason. Returns key -> (ours, theirs, reason).
std::map<std::string, std::vector<std::string>> ReadKnown(const std::string& path, size_t nKeyColumns) {
  std::map<std::string, std::vector<std::string>> known;
  std::ifstream in(path);
  std::string l;
  bool bHeader = true;
  while (std::getline(in, l)) {
    if (l.empty() || l[0] == '#') continue;
    if (bHeader) {
      bHeader = false;
      continue;
    }
    std::vector<std::string> f;
    std::stringstream ss(l);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    if (f.size() != nKeyColumns + 3) {
      ADD_FAILURE() << path << ": malformed line: " << l;
      continue;
    }
    std::string key = f[0];
    for (size_t i = 1; i < nKeyColumns; ++i) key += "\t" + f[i];
    if (f.back().empty()) ADD_FAILURE() << path << ": no reason for " << key;
    known[key] = {f[nKeyColumns], f[nKeyColumns + 1], f[nKeyColumns + 2]};
  }
  return known;
}

// Every observed difference must be listed with the same values; every listed one must
// occur. Prints the count of each reason.
// Only listed keys that start with prefix take part (one list serves two peers).
void Compare(const std::vector<Difference>& observed, const std::string& listName, const std::string& prefix,
             size_t nKeyColumns, const std::string& dumpName, const std::string& header) {
  const std::string path = std::string(VK_SOURCE_DIR) + "/tests/interop/" + listName;
  auto known = ReadKnown(path, nKeyColumns);
  std::erase_if(known, [&](const auto& entry) { return entry.first.rfind(prefix, 0) != 0; });
  if (const char* dir = std::getenv("VK_TAG_DIFFERENCES_OUT")) {
    std::ofstream out(std::string(dir) + "/" + dumpName);
    out << header << "\n";
    for (const Difference& d : observed) out << d.key << "\t" << d.ours << "\t" << d.theirs << "\t\n";
  }
  std::set<std::string> seen;
  std::map<std::string, int> reasons;
  int nUnlisted = 0;
  for (const Difference& d : observed) {
    seen.insert(d.key);
    auto it = known.find(d.key);
    if (it == known.end()) {
      if (++nUnlisted <= 40) ADD_FAILURE() << "not in " << listName << ": " << d.key << " ours " << d.ours << ", theirs " << d.theirs;
      continue;
    }
    EXPECT_EQ(it->second[0], d.ours) << d.key;
    EXPECT_EQ(it->second[1], d.theirs) << d.key;
    ++reasons[it->second[2]];
  }
  EXPECT_EQ(nUnlisted, 0) << "differences missing from " << listName;
  for (const auto& [key, values] : known) {
    if (!seen.count(key)) ADD_FAILURE() << listName << " lists a difference that no longer occurs: " << key;
  }
  std::cout << listName << ": " << observed.size() << " differences\n";
  for (const auto& [reason, count] : reasons) std::cout << "  " << count << "\t" << reason << "\n";
}

class TagPeers : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(VDicomTag::Default());
    m_samples = Samples(true);
    m_dir = TempDir();
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    if (!std::getenv("VK_TAG_DIFFERENCES_OUT")) RemoveDir(m_dir);
  }

  struct PeerRun {
    std::string program;
    std::vector<std::string> options;
    bool bPart10;  // the data set inside a file: some peers read the command group only so
  };

  // The VR the peer assigns to each sample of the chunk. A chunk the peer cannot read
  // (it aborts on some elements) is halved until the element that fails stands alone;
  // that one is recorded as "abort".
  void Assign(const PeerRun& peer, const std::vector<Sample>& chunk, std::map<V_UINT32, std::string>& out) {
    std::vector<uint8_t> bytes = Build(chunk);
    if (peer.bPart10 && (chunk.front().nTag >> 16) != 0x0002) {
      vkfix::ByteBuilder file(vkfix::Syntax::ExplicitLE);
      file.Preamble().MetaGroup(vkfix::kImplicitLittleEndian).Raw(bytes);
      bytes = file.Take();
    }
    const std::string path = m_dir + "/" + Hex8(chunk.front().nTag) + "-" + std::to_string(chunk.size()) + ".dcm";
    ASSERT_TRUE(Write(path, bytes));
    std::vector<std::string> args = peer.options;
    args.push_back(path);
    const vktest::RunResult r = vktest::Run(vktest::FindProgram(peer.program), args);
    if (r.exitCode == 0) {
      const auto parsed = peer.program == "dcmdump" ? ParseDcmdump(r.out) : ParseGdcmdump(r.out);
      for (const Sample& s : chunk) {
        auto it = parsed.find(s.nTag);
        out[s.nTag] = it == parsed.end() ? "missing" : it->second;
      }
      return;
    }
    if (chunk.size() == 1) {
      out[chunk.front().nTag] = "abort";
      return;
    }
    const auto half = chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() / 2);
    Assign(peer, std::vector<Sample>(chunk.begin(), half), out);
    Assign(peer, std::vector<Sample>(half, chunk.end()), out);
  }

  // One data set per group.
  std::map<V_UINT32, std::string> DumpVRs(const PeerRun& peer) {
    std::map<V_UINT32, std::string> vrs;
    for (size_t i = 0; i < m_samples.size();) {
      size_t j = i;
      while (j < m_samples.size() && (m_samples[j].nTag >> 16) == (m_samples[i].nTag >> 16)) ++j;
      Assign(peer, std::vector<Sample>(m_samples.begin() + static_cast<std::ptrdiff_t>(i),
                                       m_samples.begin() + static_cast<std::ptrdiff_t>(j)),
             vrs);
      i = j;
    }
    return vrs;
  }

  void CompareVRs(const std::string& peer, const std::map<V_UINT32, std::string>& theirs) {
    std::vector<Difference> diffs;
    for (const Sample& s : m_samples) {
      auto it = theirs.find(s.nTag);
      const std::string vr = it == theirs.end() ? "missing" : it->second;
      const std::string ours = OurVR(s.pRow);
      if (vr != ours) diffs.push_back({peer + "\t" + TagText(s.nTag), ours, vr});
    }
    Compare(diffs, "tag-vr-differences.tsv", peer + "\t", 2, "tag-vr-differences-" + peer + ".tsv",
            "peer\ttag\tours\ttheirs\treason");
  }

  std::string m_dir;
  std::vector<Sample> m_samples;
};

TEST_F(TagPeers, DcmdumpAssignsOurVRs) {
  RequirePeer("dcmdump");
  ASSERT_GT(m_samples.size(), 5000u);
  const auto theirs = DumpVRs({"dcmdump", {"-q", "-f", "-ti"}, false});
  CompareVRs("dcmdump", theirs);
}

TEST_F(TagPeers, GdcmdumpAssignsOurVRs) {
  RequirePeer("gdcmdump");
  const auto theirs = DumpVRs({"gdcmdump", {}, true});
  CompareVRs("gdcmdump", theirs);
}

// pydicom's get_entry: name, VR and VM of every exact row and masked sample.
TEST_F(TagPeers, PydicomEntriesMatchOurRows) {
  RequirePydicom();
  const std::string keys = m_dir + "/tags.txt";
  {
    std::ofstream out(keys);
    for (const Sample& s : m_samples)
      if (s.pRow) out << Hex8(s.nTag) << "\n";
  }
  static const char kScript[] =
      "import sys\n"
      "from pydicom.datadict import get_entry\n"
      "for line in open(sys.argv[1]):\n"
      "    tag = int(line, 16)\n"
      "    try:\n"
      "        vr, vm, name, retired, _ = get_entry(tag)\n"
      "        print('%08X\\t1\\t%s\\t%s\\t%s\\t%s' % (tag, vr, vm, name, retired or '-'))\n"
      "    except KeyError:\n"
      "        print('%08X\\t0' % tag)\n";
  vktest::RunResult r = vktest::Run("/usr/bin/python3", {"-c", kScript, keys});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // Our rules for their columns: a choice of VRs as the table makes it, the VM forms.
  static const std::map<std::string, std::string> kChoice = {
      {"OB or OW", "OW"}, {"US or SS", "US"}, {"US or SS or OW", "US"}, {"US or OW", "US"}, {"NONE", "OB"}};
  const auto vmText = [](const DICOMTAG* t) {
    const std::string lo = std::to_string(t->nMinVM);
    if (t->nMaxVM == N) return t->nDivideVM > 1 ? lo + "-" + lo + "n" : lo + "-n";
    return t->nMinVM == t->nMaxVM ? lo : lo + "-" + std::to_string(t->nMaxVM);
  };

  std::map<V_UINT32, const DICOMTAG*> rows;
  for (const Sample& s : m_samples)
    if (s.pRow) rows[s.nTag] = s.pRow;
  std::vector<Difference> diffs;
  std::istringstream in(r.out);
  std::string l;
  size_t nAnswers = 0;
  while (std::getline(in, l)) {
    std::vector<std::string> f;
    std::stringstream ss(l);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    if (f.size() < 2) continue;
    const V_UINT32 tag = static_cast<V_UINT32>(std::stoul(f[0], nullptr, 16));
    const DICOMTAG* row = rows.at(tag);
    ++nAnswers;
    const std::string key = TagText(tag);
    const std::string ourName = Ascii(row->pszName);
    if (f[1] == "0") {
      diffs.push_back({key + "\tmissing", ourName, "-"});
      continue;
    }
    ASSERT_EQ(f.size(), 6u) << l;
    std::string name = f[4];
    if (f[5] == "Retired" && name.find("(Retired)") == std::string::npos) name += " (Retired)";
    std::string vr = f[2];
    if (auto it = kChoice.find(vr); it != kChoice.end()) vr = it->second;
    if (name != ourName) diffs.push_back({key + "\tname", ourName, name});
    if (vr != VRText(row->nVR)) diffs.push_back({key + "\tvr", VRText(row->nVR), f[2]});
    if (f[3] != vmText(row)) diffs.push_back({key + "\tvm", vmText(row), f[3]});
  }
  EXPECT_EQ(nAnswers, rows.size());
  Compare(diffs, "tag-pydicom-differences.tsv", "", 2, "tag-pydicom-differences.tsv", "tag\tfield\tours\tpydicom\treason");
}

}  // namespace
