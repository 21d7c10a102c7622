// The code-page converter: round trips, strict errors and the per-thread cache.
#include "Utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using vkd::CodePageStatus;

// Runs one conversion and returns its output, checking the status against expect on the way. The
// output starts as "stale" so that a failed conversion is seen to clear it, not merely to leave it
// alone. The checks are EXPECTs, so the output is returned even after a mismatch.
std::string Convert(const char* from, const char* to, const std::string& in,
                    CodePageStatus expect = CodePageStatus::Ok) {
  std::string out = "stale";
  const vkd::CodePageResult r = vkd::ConvertCodePage(from, to, in.data(), in.size(), out);
  EXPECT_EQ(r.status, expect) << from << " -> " << to;
  if (!r.ok()) {
    EXPECT_TRUE(out.empty());
  }
  return out;
}

struct RoundTrip {
  const char* codePage;
  std::string bytes;  // in the code page
  std::string utf8;
};

// Each row is checked in both directions, so a row needs bytes that are the converter's own choice
// when it writes the code page. For example, 0x80 in WINDOWS-1252 is the euro sign U+20AC, which
// is E2 82 AC in UTF-8 and must come back as the single byte 0x80.
const RoundTrip kRoundTrips[] = {
    {"WINDOWS-1252", "caf\xE9 \x80 \x9C", "caf\xC3\xA9 \xE2\x82\xAC \xC5\x93"},
    {"ISO-8859-1", "\xC4rger \xFF", "\xC3\x84rger \xC3\xBF"},
    {"ISO-8859-5", "\xB0\xD0", "\xD0\x90\xD0\xB0"},
    {"ISO-8859-7", "\xC1\xE1", "\xCE\x91\xCE\xB1"},
    {"CP932", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
    // Vendor rows that plain SHIFT_JIS lacks: circled one, and the NEC-selected IBM
    // extension block.
    {"SHIFT_JIS", "\x87\x40", "\xE2\x91\xA0"},
    {"EUC-KR", "\xB0\xA1", "\xEA\xB0\x80"},
    {"GB18030", "\xD6\xD0", "\xE4\xB8\xAD"},
    // A stateful code: the final escape back to ASCII must be written.
    {"ISO-2022-JP", "\x1B$BF|\x1B(B", "\xE6\x97\xA5"},
    {"UTF-8", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
};

TEST(CodePage, RoundTrips) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.codePage);
    EXPECT_EQ(Convert(c.codePage, "UTF-8", c.bytes), c.utf8);
    EXPECT_EQ(Convert("UTF-8", c.codePage, c.utf8), c.bytes);
  }
}

TEST(CodePage, StrictErrors) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    std::string in;
    CodePageStatus status;
    size_t nOffset;
  };
  // The offset counts the input bytes before the character that failed. In "abc\xE6\x97" that is
  // 3, where the cut-off character starts, and not 5, where the input ends. The literal after \xFF
  // is split because c and d are hex digits and would otherwise join the escape.
  const Case kCases[] = {
      {"invalid UTF-8", "UTF-8", "WINDOWS-1252", std::string("ab\xFF" "cd"), CodePageStatus::Invalid, 2},
      {"truncated UTF-8", "UTF-8", "UTF-16LE", std::string("abc\xE6\x97"), CodePageStatus::Incomplete, 3},
      {"not in the target", "UTF-8", "ISO-8859-1", std::string("x\xE2\x82\xAC"), CodePageStatus::Invalid, 1},
      {"undefined byte", "WINDOWS-1252", "UTF-8", std::string("a\x81"), CodePageStatus::Invalid, 1},
      {"half a CP932 character", "CP932", "UTF-8", std::string("\x93"), CodePageStatus::Incomplete, 0},
      {"unknown code page", "NO-SUCH-CODE-PAGE", "UTF-8", std::string("a"), CodePageStatus::Unsupported, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    const vkd::CodePageResult r = vkd::ConvertCodePage(c.from, c.to, c.in.data(), c.in.size(), out);
    EXPECT_EQ(r.status, c.status);
    // No offset is compared for an unknown code page, so the 0 in that row carries no meaning.
    if (c.status != CodePageStatus::Unsupported) {
      EXPECT_EQ(r.nErrorOffset, c.nOffset);
    }
    EXPECT_TRUE(out.empty());
  }
  // A failed conversion leaves nothing behind in the cached descriptor.
  EXPECT_EQ(Convert("UTF-8", "WINDOWS-1252", "\xC3\xA9"), "\xE9");
}

TEST(CodePage, EmptyAndNullInput) {
  EXPECT_EQ(Convert("UTF-8", "WINDOWS-1252", ""), "");
  std::string out = "stale";
  // A null pointer with length 0 counts as empty input: the result is Ok and the stale output is
  // cleared. With length 3, a null pointer is refused as Unsupported, as is a null code-page name.
  EXPECT_EQ(vkd::ConvertCodePage("UTF-8", "UTF-16LE", nullptr, 0, out).status, CodePageStatus::Ok);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(vkd::ConvertCodePage("UTF-8", "UTF-16LE", nullptr, 3, out).status, CodePageStatus::Unsupported);
  EXPECT_EQ(vkd::ConvertCodePage(nullptr, "UTF-8", "a", 1, out).status, CodePageStatus::Unsupported);
}

TEST(CodePage, NamesTheConverterUses) {
  // Shift_JIS is converted as CP932, which is why the SHIFT_JIS row among the round trips can hold
  // a vendor character.
  EXPECT_STREQ(vkd::CanonicalCodePage("Shift_JIS"), "CP932");
  EXPECT_STREQ(vkd::CanonicalCodePage("SJIS"), "CP932");
  EXPECT_STREQ(vkd::CanonicalCodePage("UTF-16"), "UTF-16LE");
  EXPECT_STREQ(vkd::CanonicalCodePage("ISO-8859-1"), "ISO-8859-1");
  // UTF-16 means no byte-order mark, either way.
  EXPECT_EQ(Convert("UTF-8", "UTF-16", "A"), std::string("A\0", 2));
  // Read as UTF-16LE, the bytes FF FE are the ordinary character U+FEFF, so they come out as EF BB
  // BF instead of being dropped. The explicit length 4 is needed because the input ends in a zero
  // byte.
  EXPECT_EQ(Convert("UTF-16", "UTF-8", std::string("\xFF\xFE" "A\0", 4)), "\xEF\xBB\xBF" "A");
}

TEST(CodePage, FallbackCodePageDecodesHighBytes) {
  const char* cp = vkd::FallbackCodePage();
  ASSERT_NE(cp, nullptr);
  std::string all;
  // These are the 96 bytes 0xA0 to 0xFF. The way back gives the same bytes if the fallback page
  // maps every one of them to a character of its own.
  for (int b = 0xA0; b <= 0xFF; ++b) all.push_back(char(b));
  std::string utf8 = Convert(cp, "UTF-8", all);
  EXPECT_FALSE(utf8.empty());
  EXPECT_EQ(Convert("UTF-8", cp, utf8), all);
}

TEST(CodePage, Utf16Forms) {
  std::u16string wide;
  // The length counts code-page bytes here: 0x80, the space and 0xE9 make 3. In the opposite
  // direction below it counts UTF-16 units, so the two Japanese characters are passed as 2.
  ASSERT_TRUE(vkd::CodePageToUtf16("WINDOWS-1252", "\x80 \xE9", 3, wide).ok());
  EXPECT_EQ(wide, u"\u20AC \u00E9");
  std::string bytes;
  ASSERT_TRUE(vkd::Utf16ToCodePage("CP932", u"\u65E5\u672C", 2, bytes).ok());
  EXPECT_EQ(bytes, "\x93\xFA\x96\x7B");
  const vkd::CodePageResult r = vkd::Utf16ToCodePage("ISO-8859-1", u"ab\u20AC", 3, bytes);
  EXPECT_EQ(r.status, CodePageStatus::Invalid);
  EXPECT_EQ(r.nErrorOffset, 2u);  // in UTF-16 units
}

TEST(CodePage, OutputLargerThanTheFirstGuess) {
  // Each euro sign grows from one byte to three.
  const std::string in(100000, '\x80');
  const std::string out = Convert("WINDOWS-1252", "UTF-8", in);
  ASSERT_EQ(out.size(), 3 * in.size());
  // The last character is checked separately from the size, since a buffer that grew wrongly could
  // have the right length and a damaged end.
  EXPECT_EQ(out.substr(out.size() - 3), "\xE2\x82\xAC");
  EXPECT_EQ(Convert("UTF-8", "WINDOWS-1252", out), in);
}

TEST(CodePage, ThreadsConvertConcurrently) {
  // More conversions than the cache holds, on each of several threads at once.
  const char* kPages[] = {"WINDOWS-1252", "ISO-8859-1", "ISO-8859-2", "ISO-8859-5", "ISO-8859-7",
                          "ISO-8859-9", "CP932", "EUC-KR", "GB18030", "ISO-2022-JP"};
  // The expected bytes are computed before any worker starts. After that the vector is just read,
  // so the threads can share it without a lock.
  std::vector<std::string> expected;
  for (const char* cp : kPages) {
    std::string out;
    ASSERT_TRUE(vkd::ConvertCodePage("UTF-8", cp, "Abc", 3, out).ok()) << cp;
    expected.push_back(out);
  }
  // Each thread writes its own element, so the counters need no lock either, and the main thread
  // reads them after the joins.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // The start is shifted by the thread number: thread 0 begins with page 0 and thread 3 with
        // page 3. Consecutive rounds use different pages, which keeps the cache changing.
        const size_t k = size_t(i + t) % (sizeof kPages / sizeof kPages[0]);
        std::string out;
        if (!vkd::ConvertCodePage("UTF-8", kPages[k], "Abc", 3, out).ok() || out != expected[k]) ++failures[t];
      }
      // The cache belongs to a thread, so the worker itself releases it, after its last
      // conversion.
      vkd::ReleaseCodePageCache();
    });
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
