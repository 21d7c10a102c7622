// dump, convert and image on files built in the test: what they print, what they write,
// and the exit codes and messages when inputs are missing, damaged or not supported.
#include "ToolFiles.hpp"
#include "ByteBuilder.hpp"
#include "support/Run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vkfix::ByteBuilder;
using vkfix::MakeTag;
using vkfix::Syntax;
using vktest::Run;
using vktest::RunResult;
using vktest::VkdicomPath;
using vktooltest::Png;
using vktooltest::ReadBytes;
using vktooltest::ReadPng;
using vktooltest::Scratch;

// Builds small DICOM files in a scratch folder, runs vkdicom on them as a separate process and
// compares exit code, stdout, stderr and written files with what is expected. Vk is the way in for
// the tests here. SampleFile and ImageFile make the input bytes, Files puts a good file and two
// unreadable ones on disk, and Body turns a file into text so that two encodings of one data set
// can be compared. The convert tests therefore rely on the dump output that the tests before them
// pin down.
RunResult Vk(const std::vector<std::string>& args) { return Run(VkdicomPath(), args); }

// Even length: no padding space in the value.
const std::string kLongText = "The quick brown fox jumps over the lazy dog, then rests in the shade for a while";

// A Part 10 file with one element of most kinds and a sequence of two items. Private
// elements and SS are left out on request: implicit VR cannot keep their VRs.
std::vector<uint8_t> SampleFile(Syntax syntax = Syntax::ExplicitLE, bool bImplicitSafe = false) {
  ByteBuilder b;
  b.Preamble().MetaGroup(vkfix::SyntaxUid(syntax), "1.2.840.10008.5.1.4.1.1.7");
  b.Text(MakeTag(0x0008, 0x0005), "CS", "ISO_IR 192");
  b.Text(MakeTag(0x0008, 0x0020), "DA", "20200102");
  b.BeginSequence(MakeTag(0x0008, 0x1115));
  b.BeginItem().Text(MakeTag(0x0008, 0x1150), "UI", "1.2.3.4").EndItem();
  b.BeginItem().Text(MakeTag(0x0008, 0x1150), "UI", "1.2.3.5").EndItem();
  b.EndSequence();
  // Nine ASCII bytes and two characters of three UTF-8 bytes make 15, so the stored value is
  // padded to 16, the length the dump test expects. The character set 192 above declares the text
  // as UTF-8.
  b.Text(MakeTag(0x0010, 0x0010), "PN", "Doe^John=\xE5\xB1\xB1\xE7\x94\xB0");
  // The trailing space is padding: it counts in the length of 6 but must not show in the printed
  // value.
  b.Text(MakeTag(0x0010, 0x0020), "LO", "ID 42 ");
  b.Text(MakeTag(0x0018, 0x0050), "DS", "1.5\\-2");
  // The plus sign is legal in an IS value but not in a JSON number, so the JSON test expects plain
  // 12.
  b.Text(MakeTag(0x0020, 0x0013), "IS", "+12");
  b.AT(MakeTag(0x0020, 0x5000), {MakeTag(0x0010, 0x0020)});
  b.Text(MakeTag(0x0020, 0x4000), "LT", kLongText);
  b.US(MakeTag(0x0028, 0x0010), {2});
  b.FD(MakeTag(0x0018, 0x9087), {0.25});
  if (bImplicitSafe) return b.Take();
  b.SS(MakeTag(0x0028, 0x0106), {-5});
  b.Element(MakeTag(0x0029, 0x0010), "LO", {'A', 'C', 'M', 'E'});
  b.Element(MakeTag(0x0029, 0x1001), "OB", {0x01, 0x02, 0x03, 0xFF});
  return b.Take();
}

// Members are initialised in the order they are declared, and that order matters: dir has to exist
// before the files are written into it, and kNotes before text copies it. On destruction dir
// removes the folder with the files.
struct Files {
  Scratch dir;
  std::string sample = dir.Write("sample.dcm", SampleFile());
  std::string junk = dir.Write("junk.dcm", std::vector<uint8_t>{'n', 'o', 't', ' ', 'D', 'I', 'C', 'O', 'M'});
  // Text whose first eight bytes make an element that fits in the file.
  const std::string kNotes = "0000 : 00 00 00 00 00 00 00 00\n";
  std::string text = dir.Write("notes.txt", std::vector<uint8_t>(kNotes.begin(), kNotes.end()));
};

// ---------------------------------------------------------------- dump

TEST(ToolDump, TextShowsTagVRLengthNameAndValueWithNesting) {
  Files f;
  RunResult r = Vk({"dump", f.sample});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A clean run writes nothing to stderr, so warnings would show up here as a failure.
  EXPECT_EQ(r.err, "");
  const std::string& o = r.out;
  EXPECT_NE(o.find("(0010,0010) PN       16  Patient's Name  [Doe^John=\xE5\xB1\xB1\xE7\x94\xB0]\n"), std::string::npos) << o;
  // A sequence prints "-" in place of a length. Items are numbered from 1 and indented by two
  // spaces, and their elements by four.
  EXPECT_NE(o.find("(0008,1115) SQ        -  Referenced Series Sequence  (2 items)\n"
                   "  (FFFE,E000) item 1\n"
                   "    (0008,1150) UI        8  Referenced SOP Class UID  [1.2.3.4]\n"
                   "  (FFFE,E000) item 2\n"
                   "    (0008,1150) UI        8  Referenced SOP Class UID  [1.2.3.5]\n"),
            std::string::npos)
      << o;
  // The UID has 19 characters, and one byte of padding makes the 20 shown.
  EXPECT_NE(o.find("(0002,0010) UI       20  Transfer Syntax UID  [1.2.840.10008.1.2.1]"), std::string::npos) << o;
  EXPECT_NE(o.find("(0029,0010) LO        4  Private Creator  [ACME]"), std::string::npos) << o;
  EXPECT_NE(o.find("(0029,1001) OB        4  Private Tag  [01\\02\\03\\FF]"), std::string::npos) << o;
  // Elements in file order.
  EXPECT_LT(o.find("(0008,0020)"), o.find("(0008,1115)"));
  EXPECT_LT(o.find("(0008,1115)"), o.find("(0010,0010)"));
}

// The limit counts characters of the value, and "..." marks a cut. Ten keeps "The quick " with its
// space; 0 means no limit, and 200 is more than the 80 characters there are, so both show the
// whole text.
TEST(ToolDump, MaxValueCutsAtCharacters) {
  Files f;
  struct Case {
    std::string max;
    std::string shown;
  } cases[] = {
      {"10", "[" + kLongText.substr(0, 10) + "...]"},
      {"0", "[" + kLongText + "]"},
      {"200", "[" + kLongText + "]"},
  };
  for (const Case& c : cases) {
    RunResult r = Vk({"dump", "--max-value", c.max, f.sample});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Image Comments  " + c.shown + "\n"), std::string::npos) << c.max << "\n" << r.out;
  }
  // Multi-byte characters are never split.
  RunResult r = Vk({"dump", "--max-value", "10", f.sample});
  // Nine ASCII characters and one of three bytes make the ten, 12 bytes in total. Counting bytes
  // would cut inside that character and leave invalid UTF-8.
  EXPECT_NE(r.out.find("[Doe^John=\xE5\xB1\xB1...]"), std::string::npos) << r.out;
}

TEST(ToolDump, TagFilterKeepsMatchesAndTheirContainers) {
  Files f;
  RunResult r = Vk({"dump", "--tag", "(0008,1150)", "--tag", "0010,0020", f.sample});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The whole output is compared, so an extra line fails as well. The sequence and its items were
  // not asked for, yet they stay because they lead to a match. The two tags are also given in
  // different spellings, with and without brackets.
  EXPECT_EQ(r.out,
            "(0008,1115) SQ        -  Referenced Series Sequence  (2 items)\n"
            "  (FFFE,E000) item 1\n"
            "    (0008,1150) UI        8  Referenced SOP Class UID  [1.2.3.4]\n"
            "  (FFFE,E000) item 2\n"
            "    (0008,1150) UI        8  Referenced SOP Class UID  [1.2.3.5]\n"
            "(0010,0020) LO        6  Patient ID  [ID 42]\n");
  // A sequence that matches brings everything below it.
  RunResult s = Vk({"dump", "--tag", "00081115", f.sample});
  EXPECT_NE(s.out.find("[1.2.3.5]"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("(0010,0020)"), std::string::npos) << s.out;
}

// Numbers in DS and IS text become JSON numbers, an AT value becomes a string of eight hex digits,
// and a person name is split at "=" into its component groups. Binary values are base64: the bytes
// 01 02 03 give "AQID" and the last byte FF gives "/w==".
TEST(ToolDump, JsonFollowsTheDicomJsonModel) {
  Files f;
  RunResult r = Vk({"dump", "--json", f.sample});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& o = r.out;
  const char* expected[] = {
      "\"00080020\": {\"vr\": \"DA\", \"Value\": [\"20200102\"]}",
      "\"00100010\": {\"vr\": \"PN\", \"Value\": [{\"Alphabetic\": \"Doe^John\", \"Ideographic\": "
      "\"\xE5\xB1\xB1\xE7\x94\xB0\"}]}",
      "\"00100020\": {\"vr\": \"LO\", \"Value\": [\"ID 42\"]}",
      "\"00180050\": {\"vr\": \"DS\", \"Value\": [1.5, -2]}",
      "\"00200013\": {\"vr\": \"IS\", \"Value\": [12]}",
      "\"00205000\": {\"vr\": \"AT\", \"Value\": [\"00100020\"]}",
      "\"00280010\": {\"vr\": \"US\", \"Value\": [2]}",
      "\"00280106\": {\"vr\": \"SS\", \"Value\": [-5]}",
      "\"00189087\": {\"vr\": \"FD\", \"Value\": [0.25]}",
      "\"00291001\": {\"vr\": \"OB\", \"InlineBinary\": \"AQID/w==\"}",
      "\"00081115\": {\"vr\": \"SQ\", \"Value\": [\n    {\n      \"00081150\": {\"vr\": \"UI\", \"Value\": [\"1.2.3.4\"]}\n    },",
  };
  for (const char* e : expected) EXPECT_NE(o.find(e), std::string::npos) << e << "\n" << o;
  // The file meta group is not part of the data set.
  EXPECT_EQ(o.find("\"00020010\""), std::string::npos) << o;
  // A single file gives a bare object; the array form belongs to several files.
  EXPECT_EQ(o.front(), '{');
}

// The one argument is a folder, so it is the number of files found below it, at different depths,
// that decides for the array.
TEST(ToolDump, JsonOfSeveralFilesIsAnArray) {
  Scratch dir;
  dir.Write("a/one.dcm", SampleFile());
  dir.Write("a/b/two.dcm", SampleFile(Syntax::ImplicitLE));
  RunResult r = Vk({"dump", "--json", dir.Path("a")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // rfind with position 0 can only match at the very start, so this is a test for a prefix.
  EXPECT_EQ(r.out.rfind("[\n  {", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("},\n  {"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "  }\n]\n") << r.out;
}

TEST(ToolDump, FolderDumpsEveryFileBelowItQuietlyOffATerminal) {
  Scratch dir;
  const std::string one = dir.Write("study/one.dcm", SampleFile());
  const std::string two = dir.Write("study/series/two.dcm", SampleFile(Syntax::ExplicitBE));
  RunResult r = Vk({"dump", dir.Path("study")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress line into a pipe
  const size_t a = r.out.find("# " + one + "\n"), b = r.out.find("# " + two + "\n");
  ASSERT_NE(a, std::string::npos) << r.out;
  ASSERT_NE(b, std::string::npos) << r.out;
  // The file directly in the folder comes before the one in the subfolder, which is also the order
  // of their paths as text.
  EXPECT_LT(a, b);
  // The search starts at the heading of the second file, so the UID must come from that file's
  // part of the output. It names explicit VR big endian.
  EXPECT_NE(r.out.find("[1.2.840.10008.1.2.2]", b), std::string::npos) << r.out;
}

// The code tells how far the run got: 4 when some files were dumped and others failed, 1 when none
// could be, and 2 when the command line itself is wrong. The row with two bad files expects a
// message for both, so the first failure must not end the run.
TEST(ToolDump, ExitCodesForMissingAndDamagedFiles) {
  Files f;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> err;
  } cases[] = {
      {{"dump", f.sample, f.junk}, 4, {f.junk + ": not readable as DICOM"}},
      {{"dump", f.junk}, 1, {f.junk + ": not readable as DICOM"}},
      {{"dump", f.text}, 1, {f.text + ": not readable as DICOM"}},
      {{"dump", f.sample, f.sample + ".none"}, 4, {f.sample + ".none: not found"}},
      {{"dump", "--json", f.junk, f.sample + ".none"}, 1, {f.junk + ": not readable", ".none: not found"}},
      {{"dump"}, 2, {"needs at least one FILE"}},
      {{"dump", "--max-value", "many", f.sample}, 2, {"--max-value 'many'"}},
      {{"dump", "--tag", "0010", f.sample}, 2, {"--tag '0010' is not a tag"}},
      {{"dump", "--tag"}, 2, {"--tag needs a value"}},
      {{"dump", "--frobnicate", f.sample}, 2, {"unknown option '--frobnicate'"}},
  };
  for (const Case& c : cases) {
    RunResult r = Vk(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args.back() << ": " << r.err;
    for (const std::string& e : c.err) EXPECT_NE(r.err.find(e), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------- convert

// The dump without the file meta group: what a conversion must keep.
std::string Body(const std::string& path) {
  // With no limit on the values, a difference late in a long text still shows.
  RunResult r = Vk({"dump", "--max-value", "0", path});
  // This has to be EXPECT: the ASSERT macros return without a value, which does not compile in a
  // function that returns a string.
  EXPECT_EQ(r.exitCode, 0) << path << ": " << r.err;
  std::string out;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    // A last line without a newline ends at the end of the output. The substr below then stops
    // there, and at moves past the size and ends the loop.
    if (end == std::string::npos) end = r.out.size();
    // The group is looked for at column 0, where top-level elements start. The +1 keeps the
    // newline, so the lines stay apart in the result.
    if (r.out.compare(at, 6, "(0002,") != 0) out += r.out.substr(at, end - at + 1);
    at = end + 1;
  }
  return out;
}

TEST(ToolConvert, EveryNativeSyntaxKeepsTheDataSet) {
  Files f;
  // One of the targets is implicit VR, which stores no VRs, so the input leaves out the elements
  // whose VR could not be recovered.
  const std::string sample = f.dir.Write("safe.dcm", SampleFile(Syntax::ExplicitLE, true));
  const std::string body = Body(sample);
  struct Case {
    std::string ts;
    std::string uid;
  } cases[] = {
      {"implicit", "1.2.840.10008.1.2"},
      {"explicit", "1.2.840.10008.1.2.1"},
      {"big", "1.2.840.10008.1.2.2"},
      {"deflate", "1.2.840.10008.1.2.1.99"},
      {"1.2.840.10008.1.2", "1.2.840.10008.1.2"},
      {"Explicit VR Big Endian", "1.2.840.10008.1.2.2"},
  };
  for (const Case& c : cases) {
    // The name comes from the UID, so the rows that spell a syntax in another way, such as "big"
    // and "Explicit VR Big Endian", write over an output that is already there.
    const std::string out = f.dir.Path("out-" + c.uid + ".dcm");
    RunResult r = Vk({"convert", sample, out, "--ts", c.ts});
    ASSERT_EQ(r.exitCode, 0) << c.ts << ": " << r.err;
    const std::vector<uint8_t> bytes = ReadBytes(out);
    // The preamble of 128 bytes and the four of "DICM" come first. Without this check the
    // iterators below could run past the end of a short file.
    ASSERT_GT(bytes.size(), 132u);
    EXPECT_EQ(std::string(bytes.begin() + 128, bytes.begin() + 132), "DICM") << c.ts;
    RunResult d = Vk({"dump", "--tag", "0002,0010", out});
    EXPECT_NE(d.out.find("[" + c.uid + "]"), std::string::npos) << c.ts << ": " << d.out;
    // Lengths of text values change only by their padding, which no case here has.
    EXPECT_EQ(Body(out), body) << c.ts;
  }
}

TEST(ToolConvert, InPlaceReplacesTheFile) {
  Scratch dir;
  const std::string file = dir.Write("x.dcm", SampleFile(Syntax::ExplicitLE, true));
  // The text has to be taken now, since the conversion replaces the only copy.
  const std::string body = Body(file);
  RunResult r = Vk({"convert", file, file, "--ts", "big"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The new syntax proves that the file was rewritten; an untouched file would pass the comparison
  // of the data sets below.
  EXPECT_NE(Vk({"dump", "--tag", "0002,0010", file}).out.find("[1.2.840.10008.1.2.2]"), std::string::npos);
  EXPECT_EQ(Body(file), body);
}

// Looks for the bytes at any offset without parsing, so a needle has to be long enough not to turn
// up by chance in some value.
bool Contains(const std::vector<uint8_t>& hay, std::initializer_list<uint8_t> needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(ToolConvert, GroupLengthsExplicitLengthsAndNoMeta) {
  Files f;
  const std::string plain = f.dir.Path("plain.dcm"), full = f.dir.Path("full.dcm"), bare = f.dir.Path("bare.dcm");
  const std::string safe = f.dir.Write("safe.dcm", SampleFile(Syntax::ExplicitLE, true));
  // This output and the next come from the same input and syntax, so the two extra options alone
  // account for the differences checked below.
  ASSERT_EQ(Vk({"convert", f.sample, plain, "--ts", "explicit"}).exitCode, 0);
  ASSERT_EQ(Vk({"convert", f.sample, full, "--ts", "explicit", "--group-lengths", "--explicit-lengths"}).exitCode, 0);
  RunResult b = Vk({"convert", safe, bare, "--ts", "implicit", "--no-meta"});
  ASSERT_EQ(b.exitCode, 0) << b.err;
  const std::vector<uint8_t> p = ReadBytes(plain), g = ReadBytes(full), n = ReadBytes(bare);
  // (0010,0000) UL 4: a group length of group 0010.
  const std::initializer_list<uint8_t> groupLength = {0x10, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00};
  // Item and sequence delimiters: undefined lengths.
  const std::initializer_list<uint8_t> itemEnd = {0xFE, 0xFF, 0x0D, 0xE0}, seqEnd = {0xFE, 0xFF, 0xDD, 0xE0};
  EXPECT_FALSE(Contains(p, groupLength));
  // By default a sequence has undefined length and needs a delimiter to end it. With explicit
  // lengths neither kind of delimiter may be left.
  EXPECT_TRUE(Contains(p, seqEnd));
  EXPECT_TRUE(Contains(g, groupLength));
  EXPECT_FALSE(Contains(g, itemEnd));
  EXPECT_FALSE(Contains(g, seqEnd));
  // The added group lengths and the defined sequence lengths must not show in the dump, or the two
  // texts would differ.
  EXPECT_EQ(Body(full), Body(f.sample));
  // The bare data set starts with its first element, implicit: (0008,0005), length 10.
  ASSERT_GT(n.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(n.begin(), n.begin() + 8), (std::vector<uint8_t>{0x08, 0x00, 0x05, 0x00, 10, 0, 0, 0}));
  // This file has neither preamble nor meta group, so the dump has to recognise implicit VR from
  // the data set itself.
  EXPECT_EQ(Body(bare), Body(safe));
}

// The input has no preamble and no file meta group. The SOP class and instance UIDs in the new
// header must be taken from (0008,0016) and (0008,0018) of the data set.
TEST(ToolConvert, BareDataSetGetsACompleteFileMetaHeader) {
  Scratch dir;
  ByteBuilder b(Syntax::ImplicitLE);
  b.Text(MakeTag(0x0008, 0x0016), "UI", "1.2.840.10008.5.1.4.1.1.7");
  b.Text(MakeTag(0x0008, 0x0018), "UI", "1.2.3.99");
  b.Text(MakeTag(0x0010, 0x0020), "LO", "ID");
  const std::string in = dir.Write("bare.dcm", b.Take());
  const std::string out = dir.Path("part10.dcm");
  RunResult r = Vk({"convert", in, out, "--ts", "explicit"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  RunResult d = Vk({"dump", out});
  // Lengths include padding: the class UID has 25 characters and is stored in 26 bytes. For
  // (0002,0012) only the presence is checked, so its value may change freely.
  const char* expected[] = {"(0002,0001) OB        2  File Meta Information Version  [00\\01]",
                            "(0002,0002) UI       26  Media Storage SOP Class UID  [1.2.840.10008.5.1.4.1.1.7]",
                            "(0002,0003) UI        8  Media Storage SOP Instance UID  [1.2.3.99]",
                            "(0002,0010) UI       20  Transfer Syntax UID  [1.2.840.10008.1.2.1]",
                            "(0002,0012) UI", "(0010,0020) LO        2  Patient ID  [ID]"};
  for (const char* e : expected) EXPECT_NE(d.out.find(e), std::string::npos) << e << "\n" << d.out;
}

std::vector<uint8_t> EncapsulatedFile() {
  ByteBuilder b;
  b.Preamble().MetaGroup(vkfix::kJpegBaseline);
  b.US(MakeTag(0x0028, 0x0002), {1});
  b.Text(MakeTag(0x0028, 0x0004), "CS", "MONOCHROME2");
  b.US(MakeTag(0x0028, 0x0010), {8}).US(MakeTag(0x0028, 0x0011), {8});
  b.US(MakeTag(0x0028, 0x0100), {8}).US(MakeTag(0x0028, 0x0101), {8}).US(MakeTag(0x0028, 0x0102), {7});
  b.US(MakeTag(0x0028, 0x0103), {0});
  // The fragment holds just the JPEG start and end markers, with no picture between them. That is
  // enough here, because the tests copy the fragments or expect a refusal and never decode them.
  b.BeginFragments().OffsetTable().Fragment(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9}).EndFragments();
  return b.Take();
}

// A change into or out of a compressed syntax must be refused with code 1 and leave no output
// file. Only the last row succeeds, since source and target syntax are the same there.
TEST(ToolConvert, CompressionChangesAreNotSupportedYet) {
  Files f;
  const std::string jpeg = f.dir.Write("jpeg.dcm", EncapsulatedFile());
  struct Case {
    std::string in, ts;
    int code;
    std::string err;
  } cases[] = {
      {f.sample, "1.2.840.10008.1.2.4.50", 1, "compressing to JPEG Baseline"},
      {f.sample, "1.2.840.10008.1.2.5", 1, "not supported yet"},
      {jpeg, "implicit", 1, "decompressing JPEG Baseline"},
      {jpeg, "deflate", 1, "not supported yet"},
      {jpeg, "1.2.840.10008.1.2.4.50", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string out = f.dir.Path("out.dcm");
    // The rows share one output name, so an earlier file would make the existence check below
    // meaningless.
    std::filesystem::remove(out);
    RunResult r = Vk({"convert", c.in, out, "--ts", c.ts});
    EXPECT_EQ(r.exitCode, c.code) << c.ts << ": " << r.err;
    // The row that succeeds has an empty text here, which find locates in whatever was printed.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(std::filesystem::exists(out), c.code == 0) << c.ts;
  }
  // The copy keeps the fragments.
  RunResult d = Vk({"dump", f.dir.Path("out.dcm")});
  // This reads the output of the last row above, so the successful copy has to stay last in the
  // table. The offset table counts as one of the two fragments.
  EXPECT_NE(d.out.find("Pixel Data  (2 fragments)"), std::string::npos) << d.out;
}

// Trouble with a file, be it missing, unreadable or not writable, gives 1, and a wrong command
// line gives 2. The row without OUT leaves one positional argument, because --ts takes the word
// after it. A missing output folder is an error and is not created.
TEST(ToolConvert, ExitCodesForBadArguments) {
  Files f;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"convert", f.sample + ".none", f.dir.Path("o.dcm"), "--ts", "implicit"}, 1, ".none: not found"},
      {{"convert", f.junk, f.dir.Path("o.dcm"), "--ts", "implicit"}, 1, "junk.dcm: not readable as DICOM"},
      {{"convert", f.sample, f.dir.Path("no/such/folder/o.dcm"), "--ts", "implicit"}, 1, "o.dcm: not written"},
      {{"convert", f.sample, f.dir.Path("o.dcm"), "--ts", "zip"}, 2, "'zip' is not a transfer syntax"},
      {{"convert", f.sample, f.dir.Path("o.dcm")}, 2, "--ts NAME|UID is required"},
      {{"convert", f.sample, "--ts", "implicit"}, 2, "takes IN and OUT"},
      {{"convert", f.sample, f.dir.Path("o.dcm"), "--ts"}, 2, "--ts needs"},
      {{"convert", f.sample, f.dir.Path("o.dcm"), "--ts", "implicit", "--lengths"}, 2, "unknown option '--lengths'"},
  };
  for (const Case& c : cases) {
    RunResult r = Vk(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------- image

struct ImageShape {
  // The defaults describe a gray image of 2 rows and 3 columns with 8 bits, and a case names just
  // the fields that differ, in the order declared here. The pixels must hold rows * columns *
  // samples * frames values of one or two bytes; ImageFile does not check this.
  std::string photometric = "MONOCHROME2";
  uint16_t samples = 1, rows = 2, columns = 3, bitsAllocated = 8, bitsStored = 8, pixelRep = 0, frames = 1;
  std::vector<uint8_t> pixels;  // stored bytes, little endian
};

std::vector<uint8_t> ImageFile(const ImageShape& s) {
  ByteBuilder b;
  b.Preamble().MetaGroup(vkfix::kExplicitLittleEndian);
  b.US(MakeTag(0x0028, 0x0002), {s.samples});
  b.Text(MakeTag(0x0028, 0x0004), "CS", s.photometric);
  // Planar configuration 0 means the samples of a pixel lie together, as R G B R G B. The element
  // has a meaning only with more than one sample, so gray files leave it out.
  if (s.samples > 1) b.US(MakeTag(0x0028, 0x0006), {0});
  if (s.frames > 1) b.Text(MakeTag(0x0028, 0x0008), "IS", std::to_string(s.frames));
  b.US(MakeTag(0x0028, 0x0010), {s.rows}).US(MakeTag(0x0028, 0x0011), {s.columns});
  b.US(MakeTag(0x0028, 0x0100), {s.bitsAllocated}).US(MakeTag(0x0028, 0x0101), {s.bitsStored});
  // The high bit is the top stored bit counted from 0, so 12 stored bits give 11 and the value
  // sits in the low end of its word.
  b.US(MakeTag(0x0028, 0x0102), {uint16_t(s.bitsStored - 1)}).US(MakeTag(0x0028, 0x0103), {s.pixelRep});
  b.Element(vkfix::kPixelDataTag, s.bitsAllocated > 8 ? "OW" : "OB", s.pixels);
  return b.Take();
}

std::vector<uint8_t> Words(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  // Writes the low byte first. Going through unsigned gives negative numbers their two's
  // complement form: -1000 is FC18 in 16 bits and becomes the bytes 18 FC.
  for (int w : v) out.push_back(uint8_t(w)), out.push_back(uint8_t(unsigned(w) >> 8));
  return out;
}

// The scaling rounds down. With 12 bits, 100 * 256 / 4096 is 6.25 and gives 6; with signed values,
// -1 becomes 32767 / 256 and gives 127, while 0 gives exactly 128. MONOCHROME1 shows low values
// bright, so a sample v comes out as 255 - v.
TEST(ToolImage, StoredValuesScaledToEightBits) {
  Scratch dir;
  struct Case {
    const char* name;
    ImageShape shape;
    int channels;
    std::vector<uint8_t> expected;  // row by row
  } cases[] = {
      {"8-bit gray", {.pixels = {0, 1, 127, 128, 254, 255}}, 1, {0, 1, 127, 128, 254, 255}},
      {"8-bit MONOCHROME1 inverted", {.photometric = "MONOCHROME1", .pixels = {0, 1, 127, 128, 254, 255}}, 1,
       {255, 254, 128, 127, 1, 0}},
      {"12 of 16 bits", {.bitsAllocated = 16, .bitsStored = 12, .pixels = Words({0, 4095, 2048, 1, 100, 4000})}, 1,
       // v * 256 / 4096: the top eight stored bits
       {0, 255, 128, 0, 6, 250}},
      {"signed 16 bits",
       {.bitsAllocated = 16, .bitsStored = 16, .pixelRep = 1, .pixels = Words({-32768, 32767, 0, -1, 1000, -1000})},
       1,
       // (v + 32768) * 256 / 65536
       {0, 255, 128, 127, 131, 124}},
      {"RGB",
       {.photometric = "RGB", .samples = 3, .rows = 1, .columns = 2, .pixels = {255, 0, 10, 1, 2, 3}},
       3,
       {255, 0, 10, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    const std::string in = dir.Write(std::string(c.name) + ".dcm", ImageFile(c.shape));
    const std::string out = dir.Path(std::string(c.name) + ".png");
    RunResult r = Vk({"image", in, out});
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    Png png = ReadPng(out);
    // ReadPng reports 0 channels for a file it cannot read, so a missing or broken PNG stops the
    // test here.
    ASSERT_EQ(png.channels, c.channels) << c.name;
    EXPECT_EQ(png.width, c.shape.columns) << c.name;
    EXPECT_EQ(png.height, c.shape.rows) << c.name;
    EXPECT_EQ(png.pixels, c.expected) << c.name;
  }
}

TEST(ToolImage, FrameSelectionAndRefusals) {
  Scratch dir;
  // A frame is two bytes, so frame 1 is 10, 20 and frame 2 is 30, 40. Frame numbers count from 1.
  ImageShape two{.rows = 1, .columns = 2, .frames = 2, .pixels = {10, 20, 30, 40}};
  const std::string in = dir.Write("two.dcm", ImageFile(two));
  const std::string out = dir.Path("f.png");
  RunResult r = Vk({"image", in, out, "--frame", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadPng(out).pixels, (std::vector<uint8_t>{30, 40}));
  // The option may also stand before the file names. The output of frame 2 is still there and must
  // be replaced, as the new pixels prove.
  ASSERT_EQ(Vk({"image", "--frame", "1", in, out}).exitCode, 0);
  EXPECT_EQ(ReadPng(out).pixels, (std::vector<uint8_t>{10, 20}));

  Files f;
  // Frame 3 is a valid number that this file does not have, which shows only after reading it, so
  // the code is 1; frame 0 is wrong for any file and gives 2. The window text is checked before
  // the option is refused: a well-formed pair gives 1, while a missing or zero width gives 2.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"image", in, out, "--frame", "3"}, 1, "two.dcm: has 2 frames, not 3"},
      {{"image", in, out, "--frame", "0"}, 2, "--frame '0' is not a frame number"},
      {{"image", in, out, "--window", "40,400"}, 1, "--window is not supported yet"},
      {{"image", in, out, "--window", "-1000.5,2e3"}, 1, "--window is not supported yet"},
      {{"image", in, out, "--window", "40"}, 2, "--window '40' is not CENTRE,WIDTH"},
      {{"image", in, out, "--window", "40,0"}, 2, "is not CENTRE,WIDTH"},
      {{"image", f.sample, out}, 1, "sample.dcm: no pixel data"},
      {{"image", f.junk, out}, 1, "junk.dcm: not readable as DICOM"},
      {{"image", in + ".none", out}, 1, ".none: not found"},
      {{"image", in, dir.Path("no/folder/x.png")}, 1, "x.png: not written"},
      {{"image", in}, 2, "takes IN and OUT.png"},
  };
  for (const Case& c : cases) {
    RunResult q = Vk(c.args);
    EXPECT_EQ(q.exitCode, c.code) << q.err;
    EXPECT_NE(q.err.find(c.err), std::string::npos) << q.err;
  }
}

// Help that was asked for is a success and goes to stdout, so it can be piped.
TEST(ToolHelp, FileCommandsDocumentTheirExitCodes) {
  for (const char* cmd : {"dump", "convert", "image"}) {
    RunResult r = Vk({cmd, "--help"});
    EXPECT_EQ(r.exitCode, 0) << cmd;
    EXPECT_NE(r.out.find("Exit codes: 0"), std::string::npos) << cmd << r.out;
    EXPECT_NE(r.out.find("2 usage error"), std::string::npos) << cmd << r.out;
  }
}

}  // namespace
