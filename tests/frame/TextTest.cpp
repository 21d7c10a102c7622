// Wide text: UTF-16 <-> UTF-8 holders, trims and the small UTF-16 helpers.
#define VK_SOURCE u"TextTest"
#include "Utils.hpp"

#include "frame/Accounting.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

namespace {

using vkd::A2U_Class;
using vkd::U2A_Class;

// What a holder gave: null, or the text and whether it was flagged.
struct Converted {
  bool bNull;
  std::string bytes;      // U2A
  std::u16string units;   // A2U
  bool bInvalid;
  // Compares every member, so two runs are equal only if nulls, texts and flags all agree.
  bool operator==(const Converted&) const = default;
};

// Copies what the holder gives, because the holder and its array end with this function. Length
// must agree with the position of the terminator. A null result is returned with empty texts and
// is told apart from an empty string by bNull.
Converted Wide2Utf8(const char16_t* p) {
  U2A_Class a(p);
  if (!a.Get()) return {true, {}, {}, a.HadInvalid()};
  EXPECT_EQ(a.Length(), std::char_traits<char>::length(a.Get()));
  return {false, std::string(a.Get(), a.Length()), {}, a.HadInvalid()};
}

// The same for the opposite direction, filling units instead of bytes.
Converted Utf82Wide(const char* p) {
  A2U_Class a(p);
  if (!a.Get()) return {true, {}, {}, a.HadInvalid()};
  EXPECT_EQ(a.Length(), std::char_traits<char16_t>::length(a.Get()));
  return {false, {}, std::u16string(a.Get(), a.Length()), a.HadInvalid()};
}

struct WideCase {
  const char* name;
  const char16_t* in;
  std::optional<std::string> out;  // nullopt: null result
  bool bInvalid;
  bool bRoundTrip;  // converting back gives the input
};

// U+FFFF is EF BF BF in UTF-8, so 1000 units become 3000 bytes. A surrogate pair takes 4 bytes for
// 2 units, which is less per unit, so an output buffer of 3 bytes per unit plus the terminator is
// enough.
const std::u16string kAllBmpMax(1000, u'\xFFFF');  // 3 bytes each: the worst case

// A surrogate without its partner becomes U+FFFD, which is EF BF BD, and sets the flag. The
// original unit is lost, so these rows cannot round-trip. Two surrogates in the wrong order are
// two separate errors and give two replacements.
const WideCase kWideCases[] = {
    {"null", nullptr, std::nullopt, false, false},
    {"empty", u"", "", false, true},
    {"e acute", u"\u00E9", "\xC3\xA9", false, true},
    {"astral", u"\U0001F600", "\xF0\x9F\x98\x80", false, true},
    {"mixed", u"A\u00E9\u65E5\U0001F600z", "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z", false, true},
    {"lone high surrogate", u"a\xD800" u"b", "a\xEF\xBF\xBD" "b", true, false},
    {"lone low surrogate at end", u"a\xDC00", "a\xEF\xBF\xBD", true, false},
    {"pair in the wrong order", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD", true, false},
};

// The number of replacements depends on how far a sequence could still have been valid. E6 97 is a
// proper beginning, so together it gives one U+FFFD. C0 can start nothing, so C0 AF gives two.
// After E0 the next byte must be at least A0, so E0 80 AF gives three, and F4 90 80 80 gives four
// because 90 is too high after F4.
struct Utf8Case {
  const char* name;
  const char* in;
  std::optional<std::u16string> out;
  bool bInvalid;
};

// Each maximal subpart of an ill-formed sequence is one U+FFFD.
const Utf8Case kUtf8Cases[] = {
    {"null", nullptr, std::nullopt, false},
    {"empty", "", u"", false},
    {"e acute", "\xC3\xA9", u"\u00E9", false},
    {"astral", "\xF0\x9F\x98\x80", u"\U0001F600", false},
    {"stray continuation", "a\x80" "b", u"a\xFFFD" u"b", true},
    {"truncated two-byte at end", "a\xC3", u"a\xFFFD", true},
    {"truncated three-byte before ASCII", "\xE6\x97x", u"\xFFFDx", true},
    {"overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD", true},
    {"overlong three-byte", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD", true},
    {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD", true},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD", true},
    {"F5 lead", "\xF5\x80", u"\xFFFD\xFFFD", true},
    {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", false},
};

// Runs both tables and returns everything observed, so that two locales can be compared.
std::vector<Converted> RunTables() {
  std::vector<Converted> seen;
  for (const WideCase& c : kWideCases) {
    SCOPED_TRACE(c.name);
    Converted r = Wide2Utf8(c.in);
    seen.push_back(r);
    EXPECT_EQ(r.bNull, !c.out.has_value());
    if (c.out) {
      EXPECT_EQ(r.bytes, *c.out);
    }
    EXPECT_EQ(r.bInvalid, c.bInvalid);
    if (c.bRoundTrip) {
      // A row marked for the round trip needs a non-null input, because c.in is turned into a
      // std::u16string below. The null row therefore has the mark off.
      Converted back = Utf82Wide(r.bytes.c_str());
      EXPECT_EQ(back.units, std::u16string(c.in));
      EXPECT_FALSE(back.bInvalid);
    }
  }
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    Converted r = Utf82Wide(c.in);
    seen.push_back(r);
    EXPECT_EQ(r.bNull, !c.out.has_value());
    if (c.out) {
      EXPECT_EQ(r.units, *c.out);
    }
    EXPECT_EQ(r.bInvalid, c.bInvalid);
  }
  {
    SCOPED_TRACE("3 bytes per unit");
    Converted r = Wide2Utf8(kAllBmpMax.c_str());
    seen.push_back(r);
    EXPECT_EQ(r.bytes.size(), 3 * kAllBmpMax.size());
    // The text coming back unchanged also shows that U+FFFF was not replaced: it is a
    // noncharacter, but its encoding is valid.
    EXPECT_EQ(Utf82Wide(r.bytes.c_str()).units, kAllBmpMax);
  }
  return seen;
}

// Restores the locale at the end of a test. setlocale returns a pointer to text that a later call
// may overwrite, so the name is copied into a string at once.
class LocaleGuard {
public:
  LocaleGuard() : m_saved(std::setlocale(LC_ALL, nullptr)) {}
  ~LocaleGuard() { std::setlocale(LC_ALL, m_saved.c_str()); }

private:
  std::string m_saved;
};

TEST(Text, ConversionsIgnoreTheLocale) {
  LocaleGuard guard;
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  const std::vector<Converted> inC = RunTables();
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr) << "the C.UTF-8 locale is missing";
  const std::vector<Converted> inUtf8 = RunTables();
  // RunTables already checks each run against the tables; this comparison also covers anything
  // observed that has no check of its own there.
  EXPECT_EQ(inC, inUtf8);
}

TEST(Text, LengthLimitedInputNeedsNoTerminator) {
  const char16_t wide[] = {u'a', u'\u00E9', u'b', u'c'};  // no terminator
  // The limit counts input units, so reading stops after the e acute. The output still gets its
  // own terminator, which EXPECT_STREQ needs.
  U2A_Class a(wide, 2);
  EXPECT_STREQ(a.Get(), "a\xC3\xA9");
  const char bytes[] = {'x', '\xC3', '\xA9', 'y'};
  // Three bytes are x and the two bytes of the e acute. A limit of 2 would cut that character in
  // half.
  A2U_Class w(bytes, 3);
  EXPECT_EQ(std::u16string(w.Get()), u"x\u00E9");
}

TEST(Text, HolderArraysAreAccountedUnderUtils) {
  vktest::RecordsOn on;
  const char* pBytes = nullptr;
  const char16_t* pUnits = nullptr;
  {
    U2A_Class a(u"abc");
    A2U_Class w("abc");
    // The addresses are kept past the holders' lives, but after the block they serve just as keys,
    // to show that the records are gone.
    pBytes = a.Get();
    pUnits = w.Get();
    for (const void* p : {static_cast<const void*>(pBytes), static_cast<const void*>(pUnits)}) {
      const auto recs = vktest::RecordsOf(p);
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].nKind, KRN_KIND_ARRAY);
      EXPECT_EQ(recs[0].file, u".\\Common\\Utils.cpp");
      EXPECT_GT(recs[0].nLine, 0);
    }
  }
  EXPECT_TRUE(vktest::RecordsOf(pBytes).empty());
  EXPECT_TRUE(vktest::RecordsOf(pUnits).empty());
}

TEST(Text, NullHolderMakesNoRecord) {
  vktest::RecordsOn on;
  const auto before = vktest::Stats();
  {
    U2A_Class a(nullptr);
    A2U_Class w(nullptr);
    // The text is null here because the input was null, and this must not be reported as a lack of
    // memory.
    EXPECT_FALSE(a.NoMemory());
    EXPECT_FALSE(w.NoMemory());
    EXPECT_EQ(vktest::Stats().nLiveObjects, before.nLiveObjects);
  }
}

struct TrimCase {
  const char* name;
  const char16_t* in;
  const char16_t* right;  // after TrimRightW
  const char16_t* left;   // after TrimLeftW
};

const TrimCase kTrimCases[] = {
    {"null", nullptr, nullptr, nullptr},
    {"empty", u"", u"", u""},
    {"no white space", u"abc", u"abc", u"abc"},
    {"all white space", u" \t\n\v\f\r\u0085\u00A0\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205F\u3000",
     u"", u""},
    {"both ends", u"\u3000 a b\u00A0", u"\u3000 a b", u"a b\u00A0"},
    // Not White_Space: zero-width space, byte-order mark, Mongolian vowel separator.
    {"look-alikes stay", u"\u200Bx\uFEFF\u180E", u"\u200Bx\uFEFF\u180E", u"\u200Bx\uFEFF\u180E"},
    {"astral character kept", u" \U0001F600 ", u" \U0001F600", u"\U0001F600 "},
};

TEST(Text, Trims) {
  for (const TrimCase& c : kTrimCases) {
    SCOPED_TRACE(c.name);
    if (!c.in) {
      EXPECT_EQ(vkd::TrimRightW(nullptr), nullptr);
      EXPECT_EQ(vkd::TrimLeftW(nullptr), nullptr);
      continue;
    }
    // The trims write into the text, so each gets a copy of its own.
    std::u16string r(c.in), l(c.in);
    EXPECT_EQ(vkd::TrimRightW(r.data()), r.data());
    // Trimming on the left must also return the start of the buffer, which means that the text is
    // moved down. An advanced pointer could no longer be used to free the block.
    EXPECT_EQ(vkd::TrimLeftW(l.data()), l.data());
    // Reads through c_str up to the new terminator, because the std::u16string itself still has
    // its old size after the trim.
    EXPECT_EQ(std::u16string(r.c_str()), std::u16string(c.right));
    EXPECT_EQ(std::u16string(l.c_str()), std::u16string(c.left));
  }
}

TEST(Text, WhiteSpaceSetIsExactlyTheUnicodeOne) {
  const char32_t kSet[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                           0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                           0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  size_t nFound = 0;
  // Goes through every value up to 0x10FFFF, surrogates included, so a wrongly accepted character
  // is found as well as a missing one.
  for (char32_t c = 0; c < 0x110000; ++c) {
    bool bIn = false;
    for (char32_t s : kSet) bIn = bIn || s == c;
    ASSERT_EQ(vkd::IsWhiteSpace(c), bIn) << std::hex << uint32_t(c);
    nFound += bIn;
  }
  // All 25 entries must have been met. An entry listed twice or outside the range would make the
  // count fall short.
  EXPECT_EQ(nFound, sizeof kSet / sizeof kSet[0]);
}

TEST(Text, Utf16Helpers) {
  EXPECT_EQ(vkd::WLen(nullptr), 0u);
  EXPECT_EQ(vkd::WLen(u""), 0u);
  // Lengths are in UTF-16 units: one for the letter and two for the surrogate pair.
  EXPECT_EQ(vkd::WLen(u"a\U0001F600"), 3u);

  EXPECT_EQ(vkd::WCmp(nullptr, nullptr), 0);
  // Null sorts before everything, even the empty string, and equals another null, so the order is
  // complete without a check by the caller.
  EXPECT_LT(vkd::WCmp(nullptr, u""), 0);
  EXPECT_GT(vkd::WCmp(u"", nullptr), 0);
  EXPECT_EQ(vkd::WCmp(u"abc", u"abc"), 0);
  EXPECT_LT(vkd::WCmp(u"ab", u"abc"), 0);
  EXPECT_GT(vkd::WCmp(u"\u00E9", u"e"), 0);
  EXPECT_GT(vkd::WCmp(u"\xFFFF", u"\x0001"), 0);  // unsigned units
  EXPECT_EQ(vkd::WNCmp(u"abcX", u"abcY", 3), 0);
  // The first three units are equal, so a limit of 3 gives 0; the fourth compares X with Y and
  // decides.
  EXPECT_LT(vkd::WNCmp(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(vkd::WNCmp(u"a", u"b", 0), 0);

  char16_t buf[4];
  // The size counts the terminator too: with 4, three units are copied and 3 is returned. With
  // size 1 there is room for the terminator alone, and the result is 0.
  EXPECT_EQ(vkd::WCpyN(buf, 4, u"abcdef"), 3u);
  EXPECT_EQ(std::u16string(buf), u"abc");
  EXPECT_EQ(vkd::WCpyN(buf, 4, u"xy"), 2u);
  EXPECT_EQ(std::u16string(buf), u"xy");
  EXPECT_EQ(vkd::WCpyN(buf, 1, u"xy"), 0u);
  EXPECT_EQ(buf[0], 0);
  char16_t big[8];
  // No size is passed here, so the caller must provide the room: "hello" needs 6 of the 8 units.
  EXPECT_EQ(vkd::WCpy(big, u"hello"), big);
  EXPECT_EQ(std::u16string(big), u"hello");

  EXPECT_TRUE(vkd::WEqualsAscii(u"ISO_IR 100", "ISO_IR 100"));
  // A text that is just the beginning of the other is not equal, whichever side is the shorter.
  EXPECT_FALSE(vkd::WEqualsAscii(u"ISO_IR 10", "ISO_IR 100"));
  EXPECT_FALSE(vkd::WEqualsAscii(u"ISO_IR 100", "ISO_IR 10"));
  // A byte above 0x7F matches nothing here, not even the character with the same number, U+00E9.
  EXPECT_FALSE(vkd::WEqualsAscii(u"\u00E9", "\xE9"));
}

TEST(Text, DuplicateIsAccountedWhereItIsCalled) {
  vktest::RecordsOn on;
  EXPECT_EQ(VK_WDUP(static_cast<const V_WCHAR*>(nullptr)), nullptr);
  V_WCHAR* p = VK_WDUP(u"copy \U0001F600");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::u16string(p), u"copy \U0001F600");
  const auto recs = vktest::RecordsOf(p);
  ASSERT_EQ(recs.size(), 1u);
  // The name comes from VK_SOURCE at the top of the file, so the copy is recorded under its caller
  // and not under Utils.cpp, as the arrays of the holders are.
  EXPECT_EQ(recs[0].file, u"TextTest");
  // The copy belongs to the family of the current memory mode, and the caller frees it with
  // VK_FREE.
  EXPECT_EQ(recs[0].nFamily, vkd::MemoryMode());
  VK_FREE(p);
  EXPECT_TRUE(vktest::RecordsOf(p).empty());
}

}  // namespace
