// The character-set layer: the list built from (0008,0005), decoding with and without
// ISO 2022 escapes, the encoder, the setter check and the wide buffers.
#include "CharsetTest.hpp"
#include "Utils.hpp"

#include <VKDicom/VKDicom.h>

#include <map>
#include <random>
#include <thread>

using namespace cstest;
using namespace std::string_literals;

namespace {

// Returns the text even when decoding fails, so that a test can check how much was kept before the
// fault.
std::u16string Decoded(VDicomDS& ds, const std::string& bytes, V_UINT16* pCode = nullptr) {
  std::u16string out;
  const V_UINT16 nCode = vkd::DecodeStringValue(&ds, bytes.data(), bytes.size(), out);
  if (pCode) *pCode = nCode;
  return out;
}

// The VR matters to the encoder, because person names have component delimiters. PN is the default
// here, and tests of other text pass their own VR.
std::string Encoded(VDicomDS& ds, const std::u16string& text, BOOL* pOk = nullptr, V_UINT16 nVR = VR("PN")) {
  std::string out;
  const BOOL bOk = vkd::EncodeStringValue(&ds, 0, text.data(), text.size(), out, nVR);
  if (pOk) *pOk = bOk;
  return out;
}

// ---------------------------------------------------------------- the list

struct ListCase {
  const char* name;
  // True leaves (0008,0005) out of the data set; false with an empty text puts the element in
  // without a value. Both must give the list {0}.
  bool bMissing;
  std::string text;
  // Expected list, in value order. Id 0 is the default entry, which also stands in for an unknown
  // term.
  std::vector<V_UINT16> ids;
  V_UINT16 nCode;
};

// Joins the terms of nCount consecutive ids with backslashes: Terms(12, 2) gives "ISO 2022 IR
// 6\ISO 2022 IR 100". It makes lists of a chosen length for the tests of the limit.
std::string Terms(V_UINT16 nFirst, V_UINT16 nCount) {
  std::string s;
  for (V_UINT16 i = 0; i < nCount; ++i) {
    if (i) s += '\\';
    s += vkd::CharacterSetTerm(V_UINT16(nFirst + i));
  }
  return s;
}

// Surrounding spaces are ignored, but case counts. An empty first value becomes 0, while an empty
// later one is dropped: "ISO 2022 IR 100", nothing, "ISO 2022 IR 149" gives {13, 26}. An unknown
// term keeps its place as 0. Beyond ten values the first ten are kept and the call reports a
// parameter error.
TEST(CharacterSetList, IsBuiltFromTheFirstValueListOfSpecificCharacterSet) {
  const std::vector<ListCase> cases = {
      {"missing", true, "", {0}, DICOM_SUCCESS},
      {"empty value", false, "", {0}, DICOM_SUCCESS},
      {"spaces only", false, "  ", {0}, DICOM_SUCCESS},
      {"one term", false, "ISO_IR 100", {1}, DICOM_SUCCESS},
      {"padded term", false, " ISO_IR 192 ", {27}, DICOM_SUCCESS},
      {"empty first value", false, "\\ISO 2022 IR 87", {0, 24}, DICOM_SUCCESS},
      {"empty later value", false, "ISO 2022 IR 100\\\\ISO 2022 IR 149", {13, 26}, DICOM_SUCCESS},
      {"unknown term", false, "ISO_IR 999", {0}, DICOM_SUCCESS},
      {"known then unknown", false, "ISO_IR 100\\LATIN1", {1, 0}, DICOM_SUCCESS},
      {"lower case is unknown", false, "iso_ir 100", {0}, DICOM_SUCCESS},
      {"appended terms", false, "ISO 2022 IR 6\\ISO 2022 IR 58", {12, 29}, DICOM_SUCCESS},
      {"ten values", false, Terms(12, 10), {12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, DICOM_SUCCESS},
      {"eleven values", false, Terms(12, 11), {12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, DICOM_ERROR_PARAMETER},
      {"twelve values", false, Terms(12, 12), {12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, DICOM_ERROR_PARAMETER},
  };
  for (const ListCase& c : cases) {
    DS ds = NewDS();
    if (!c.bMissing) Put(*ds, kCharsetTag, VR("CS"), c.text);
    EXPECT_EQ(ds->UpdateSpecificCharacterSet(), c.nCode) << c.name;
    const std::vector<V_UINT16> ids = ListOf(*ds);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_LE(ids.size(), vkd::kCharsetListMax) << c.name;
    // The element has not changed since the update, so a refresh must give the same code and list,
    // including the error for a list that is too long.
    EXPECT_EQ(ds->RefreshCharacterSet(), c.nCode) << c.name;
    EXPECT_EQ(ListOf(*ds), c.ids) << c.name;
  }
}

TEST(CharacterSetList, KnowsEveryDefinedTermByItsId) {
  // Starts at 1 because id 0 is what missing or unknown text gives. Getting exactly the same id
  // back also proves that no two ids share a term.
  for (V_UINT16 id = 1; id < vkd::kCharsetCount; ++id) {
    DS ds = WithCharset(vkd::CharacterSetTerm(id));
    EXPECT_EQ(ListOf(*ds), std::vector<V_UINT16>{id}) << vkd::CharacterSetTerm(id);
  }
}

TEST(CharacterSetList, FollowsLoadCopyAndReset) {
  // A load resets the data set; the list is rebuilt from the loaded (0008,0005).
  std::string file;
  // Appends one element in explicit VR little endian: tag (0008,0005) becomes the bytes 08 00 05
  // 00, then come two VR letters, a 16-bit length and the value. This short header suits CS and
  // PN. Nothing is padded here, so callers pass values of even length.
  auto element = [&](V_UINT16 g, V_UINT16 e, const char* vr, const std::string& v) {
    file += char(g & 0xFF), file += char(g >> 8), file += char(e & 0xFF), file += char(e >> 8);
    file += vr;
    file += char(v.size() & 0xFF), file += char(v.size() >> 8);
    file += v;
  };
  element(0x0008, 0x0005, "CS", "ISO_IR 100");
  element(0x0010, 0x0010, "PN", "M\xFCller");
  // Starts with UTF-8 so that a stale list would be noticed: it would still read 27, and the byte
  // FC in the loaded name is not valid UTF-8.
  DS loaded = WithCharset("ISO_IR 192");
  // The buffer starts directly with (0008,0005), without preamble or group 0002, hence
  // DS_METAHEADER_ABSENT.
  ASSERT_EQ(loaded->LoadDSMemory(file.data(), V_UINT32(file.size()), DS_METAHEADER_ABSENT | DS_EXPLICIT_VR |
                                                                          DS_LITTLE_ENDIAN),
            DICOM_SUCCESS);
  EXPECT_EQ(ListOf(*loaded), std::vector<V_UINT16>{1});
  pDICOMELEMENT pName = loaded->FindFirstElement(nullptr, kNameTag, TRUE);
  ASSERT_NE(pName, nullptr);
  EXPECT_EQ(Decoded(*loaded, ValueBytes(*loaded, pName)), u"M\u00fcller");

  // The target starts without a character set, so the 1 in its list can only come from the copied
  // element.
  DS copy = NewDS();
  EXPECT_EQ(copy->CopyDS(nullptr, loaded.get(), nullptr), DICOM_SUCCESS);
  EXPECT_EQ(ListOf(*copy), std::vector<V_UINT16>{1});

  // A reset must clear the list along with the elements; otherwise the next value would be decoded
  // with the set of the old data.
  loaded->ResetDS();
  EXPECT_EQ(ListOf(*loaded), std::vector<V_UINT16>{0});
}

TEST(CharacterSetList, CopyReportsAListThatIsTooLong) {
  DS src = WithCharset(Terms(12, 11));
  DS dst = NewDS();
  // The copy passes on the error from building the list, yet the target still ends up with a
  // usable list of the first ten values.
  EXPECT_EQ(dst->CopyDS(nullptr, src.get(), nullptr), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(ListOf(*dst).size(), vkd::kCharsetListMax);
}

// ---------------------------------------------------------------- decoding

struct DecodeCase {
  const char* name;
  bool bMissing;
  std::string charset;
  std::string bytes;
  // For a failing row this is the text decoded before the fault: "ab", FF, "cd" in UTF-8 gives
  // "ab".
  std::u16string text;
  V_UINT16 nCode;
};

// Bytes before any escape use the first entry of the list. With {0, 24}, the bytes E9, ESC $ B,
// ";3", ESC ( B, E9 give é by the fall-back page, 山 by the kanji set, and é by the fall-back page
// again. A single ISO 2022 term has its escapes scanned too, whereas a single plain term keeps ESC
// as a character.
TEST(CharacterSetDecode, ConvertsValuesOfEverySetAndCodeExtension) {
  // Some byte strings are split into two literals because a hex escape takes in every hex digit
  // that follows: "\xD4A" would be one character, not D4 and A. The row with an embedded NUL needs
  // the s suffix, as a plain literal would be cut there when converted to std::string.
  const std::vector<DecodeCase> cases = {
      {"no set: fall-back page", true, "", "Jos\xE9", u"Jos\u00e9", DICOM_SUCCESS},
      {"no set: undefined windows-1252 bytes", true, "", "\x81\x8D\x8F\x90\x9D\x80", u"\u0081\u008d\u008f\u0090\u009d\u20ac",
       DICOM_SUCCESS},
      {"unknown single term: fall-back page", false, "LATIN1", "\xE9", u"\u00e9", DICOM_SUCCESS},
      {"ISO_IR 100", false, "ISO_IR 100", "M\xFCller", u"M\u00fcller", DICOM_SUCCESS},
      {"ISO_IR 144", false, "ISO_IR 144", "\xBF\xE0\xD8\xD2\xD5\xE2", u"Привет", DICOM_SUCCESS},
      {"ISO_IR 126", false, "ISO_IR 126", "\xE1\xE2\xE3", u"αβγ", DICOM_SUCCESS},
      {"ISO_IR 13 katakana", false, "ISO_IR 13", "\xD4\xCF\xC0\xDE", u"ﾔﾏﾀﾞ", DICOM_SUCCESS},
      {"ISO_IR 192 outside the BMP", false, "ISO_IR 192", "a\xF0\x9F\x98\x80", u"a\U0001F600", DICOM_SUCCESS},
      {"GB18030 four bytes", false, "GB18030", "\x81\x30\x81\x30\xA8\xA6", u"\u0080\u00e9", DICOM_SUCCESS},
      {"GBK", false, "GBK", "\xCD\xF5", u"王", DICOM_SUCCESS},
      {"ISO 2022 IR 58 in G1", false, "\\ISO 2022 IR 58", "W\x1b$)A\xCD\xF5", u"W王", DICOM_SUCCESS},
      {"chrH31", false, "\\ISO 2022 IR 87",
       "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B",
       u"Yamada^Tarou=山田^太郎=やまだ^たろう", DICOM_SUCCESS},
      {"chrH32", false, "ISO 2022 IR 13\\ISO 2022 IR 87",
       "\xD4\xCF\xC0\xDE^\xC0\xDB\xB3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J=\x1b$B$d$^$@\x1b(J^\x1b$B$?$m$&\x1b(J",
       u"ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう", DICOM_SUCCESS},
      {"katakana after ESC ( J", false, "ISO 2022 IR 13\\ISO 2022 IR 87", "\x1b$B;3\x1b(J\xD4" "A", u"山ﾔA",
       DICOM_SUCCESS},
      {"JIS X 0212", false, "\\ISO 2022 IR 87\\ISO 2022 IR 159", "\x1b$(D0!\x1b(B", u"丂", DICOM_SUCCESS},
      {"chrI2", false, "\\ISO 2022 IR 149",
       "Hong^Gildong=\x1b$)C\xFB\xF3^\x1b$)C\xD1\xCE\xD4\xD7=\x1b$)C\xC8\xAB^\x1b$)C\xB1\xE6\xB5\xBF",
       u"Hong^Gildong=洪^吉洞=홍^길동", DICOM_SUCCESS},
      {"empty first value: fall-back before and after the kanji", false, "\\ISO 2022 IR 87",
       "\xE9\x1b$B;3\x1b(B\xE9", u"\u00e9山\u00e9", DICOM_SUCCESS},
      {"ISO 2022 IR 100 in G1", false, "ISO 2022 IR 6\\ISO 2022 IR 100", "A\x1b-A\xE9", u"A\u00e9", DICOM_SUCCESS},
      {"ISO 2022 IR 144 in G1", false, "\\ISO 2022 IR 144", "\x1b-L\xBF", u"П", DICOM_SUCCESS},
      {"ISO 2022 IR 126 in G1", false, "\\ISO 2022 IR 126", "\x1b-F\xE1", u"α", DICOM_SUCCESS},
      {"single ISO 2022 term scans its escapes", false, "ISO 2022 IR 149", "\x1b$)C\xC8\xAB", u"홍", DICOM_SUCCESS},
      {"single ISO 2022 term without escapes", false, "ISO 2022 IR 149", "\xC8\xAB", u"홍", DICOM_SUCCESS},
      {"single plain term keeps ESC as a character", false, "ISO_IR 100", "\x1b-A", u"\x1b-A", DICOM_SUCCESS},
      // Escape scanner.
      {"ESC at the end", false, "\\ISO 2022 IR 87", "AB\x1b", u"AB", DICOM_SUCCESS},
      {"ESC and one byte", false, "\\ISO 2022 IR 87", "AB\x1b(", u"AB", DICOM_SUCCESS},
      {"ESC and two bytes", false, "\\ISO 2022 IR 87", "AB\x1b(B", u"AB", DICOM_SUCCESS},
      {"ESC then NUL", false, "\\ISO 2022 IR 87", "AB\x1b\0(BCD"s, u"AB", DICOM_SUCCESS},
      {"unknown escape selects the default", false, "ISO 2022 IR 100\\ISO 2022 IR 87",
       "\x1b$B;3\x1b(Z" "A\xE9", u"山A\u00e9", DICOM_SUCCESS},
      // Strict failures: cut where the failure was found.
      {"odd JIS segment", false, "\\ISO 2022 IR 87", "A\x1b$B;3E\x1b(BB", u"A", DICOM_ERROR_PARAMETER},
      {"invalid UTF-8", false, "ISO_IR 192", "ab\xFF" "cd", u"ab", DICOM_ERROR_PARAMETER},
      {"cut UTF-8 sequence", false, "ISO_IR 192", "ab\xC3", u"ab", DICOM_ERROR_PARAMETER},
      {"invalid Korean in G1", false, "\\ISO 2022 IR 149", "A\x1b$)C\xC8\xAB\xFF\xFF", u"A홍", DICOM_ERROR_PARAMETER},
  };
  // An escape cut off at the end is dropped without an error, and an unknown one switches back to
  // the first entry. Bad bytes do report an error, and what is kept depends on the set: the
  // three-byte kanji segment ";3E" is dropped whole, even its valid first pair, while the Korean
  // and UTF-8 rows keep the characters before the fault.
  for (const DecodeCase& c : cases) {
    DS ds = WithCharset(c.charset, c.bMissing);
    V_UINT16 nCode = 0xFFFF;
    const std::u16string text = Decoded(*ds, c.bytes, &nCode);
    EXPECT_EQ(Units(text), Units(c.text)) << c.name;
    EXPECT_EQ(nCode, c.nCode) << c.name;
  }
}

TEST(CharacterSetDecode, DoesNotDependOnTheProcessLocale) {
  DS ds = NewDS();
  ds->UpdateSpecificCharacterSet();
  EXPECT_EQ(Decoded(*ds, "\xE9"), u"\u00e9");
  // In the "C" locale the C library's own conversions do not map E9 to é, so a decoder built on
  // them would change its answer here.
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  EXPECT_EQ(Decoded(*ds, "\xE9"), u"\u00e9");
}

// The ASCII fast path gives what the converter gives, for every set and code extension.
TEST(CharacterSetDecode, AsciiFastPathMatchesTheConverter) {
  // The fixed seed repeats the same strings in each run, so a failure can be reproduced. Length 0
  // is in the range, which covers empty input.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 0x7F), len(0, 40);
  std::vector<std::vector<V_UINT16>> lists;
  for (V_UINT16 id = 0; id < vkd::kCharsetCount; ++id) lists.push_back({id});
  // Adding 24, the kanji set, makes a list with more than one value, so each set is also tried as
  // the first entry of a code extension.
  for (V_UINT16 id = 0; id < vkd::kCharsetCount; ++id) lists.push_back({id, 24});
  for (const auto& ids : lists) {
    for (int k = 0; k < 50; ++k) {
      std::string s(size_t(len(rng)), ' ');
      for (char& c : s) {
        c = char(byte(rng));
        // ESC is below 0x80 but can start a switch of sets, so it is replaced to keep the input
        // plain ASCII. The other control characters, NUL included, stay in.
        if (c == 0x1B) c = 'E';
      }
      std::u16string fast, plain;
      const V_UINT16 a = vkd::DecodeWithList(ids.data(), V_UINT32(ids.size()), s.data(), s.size(), fast);
      // The plain form serves as the reference: both calls get the same list and bytes, and must
      // agree on the return code as well as on the text.
      const V_UINT16 b = vkd::DecodeWithListPlain(ids.data(), V_UINT32(ids.size()), s.data(), s.size(), plain);
      ASSERT_EQ(a, b) << "set " << ids[0] << " bytes " << Hex(s);
      ASSERT_EQ(fast, plain) << "set " << ids[0] << " bytes " << Hex(s);
    }
  }
}

// The fast forms (byte tables, the UTF-8 reader, joined multi-byte runs) against the
// plain per-segment conversion, on random bytes laced with escapes, for many lists.
TEST(CharacterSetDecode, FastFormsMatchThePlainConversion) {
  std::vector<std::vector<V_UINT16>> lists;
  for (V_UINT16 id = 0; id < vkd::kCharsetCount; ++id) lists.push_back({id});
  // Mixed lists for paths a single set does not reach: three values, an unknown term in second
  // place ({1, 0}), and UTF-8 or GB18030 as the first entry ({27, 24}, {28, 26}).
  const std::vector<std::vector<V_UINT16>> multi = {
      {0, 24}, {22, 24}, {0, 26}, {13, 26}, {0, 24, 25}, {0, 29}, {1, 0}, {13, 17, 19}, {27, 24}, {28, 26}, {12, 23}};
  lists.insert(lists.end(), multi.begin(), multi.end());
  // The escapes are used with every list, so many name a set that the list at hand lacks, such as
  // ESC $ ) C with {0, 24}. The last one, ESC ( Z, belongs to no set and takes the path for
  // unknown escapes.
  const std::string escapes[] = {"\x1b(B", "\x1b(J", "\x1b)I", "\x1b$B", "\x1b$(D", "\x1b$)C", "\x1b$)A",
                                 "\x1b-A", "\x1b-L", "\x1b-T", "\x1b(Z"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 24), pick(0, 9);
  for (const auto& ids : lists) {
    for (int k = 0; k < 400; ++k) {
      std::string s;
      const int n = len(rng);
      for (int i = 0; i < n; ++i) {
        // One draw in ten adds an escape. Three add a byte from 21 to 7E, three a byte from A1 to
        // FE, and three any byte at all. The two narrow ranges make valid double-byte pairs
        // frequent; the last mostly brings faults.
        const int r = pick(rng);
        if (r == 0) s += escapes[size_t(byte(rng)) % std::size(escapes)];
        else if (r < 4) s += char(0x21 + byte(rng) % 0x5E);        // 7-bit pairs and ASCII
        else if (r < 7) s += char(0xA1 + byte(rng) % 0x5E);        // EUC rows
        else s += char(byte(rng));
      }
      std::u16string fast, plain;
      const V_UINT16 a = vkd::DecodeWithList(ids.data(), V_UINT32(ids.size()), s.data(), s.size(), fast);
      const V_UINT16 b = vkd::DecodeWithListPlain(ids.data(), V_UINT32(ids.size()), s.data(), s.size(), plain);
      // Broken input is compared too: both forms must report the same code and cut the text at the
      // same place.
      ASSERT_EQ(a, b) << "list " << ids[0] << "/" << ids.size() << " bytes " << Hex(s);
      ASSERT_EQ(Units(fast), Units(plain)) << "list " << ids[0] << "/" << ids.size() << " bytes " << Hex(s);
    }
  }
  // Every byte of every set alone.
  for (V_UINT16 id = 0; id < vkd::kCharsetCount; ++id)
    for (int b = 0; b < 256; ++b) {
      const char c = char(b);
      std::u16string fast, plain;
      ASSERT_EQ(vkd::DecodeWithList(&id, 1, &c, 1, fast), vkd::DecodeWithListPlain(&id, 1, &c, 1, plain)) << id;
      ASSERT_EQ(fast, plain) << "set " << id << " byte " << b;
    }
}

// Single-byte sets encode through their tables exactly as the converter does.
TEST(CharacterSetEncode, TablesMatchTheConverterForEveryCharacter) {
  const std::pair<V_UINT16, const char*> pages[] = {
      {1, "ISO-8859-1"}, {2, "ISO-8859-2"}, {3, "ISO-8859-3"}, {4, "ISO-8859-4"}, {5, "ISO-8859-5"},
      {6, "ISO-8859-6"}, {7, "ISO-8859-7"}, {8, "ISO-8859-8"}, {9, "ISO-8859-9"}, {11, "CP874"},
      {0, vkd::FallbackCodePage()}};
  for (const auto& [id, page] : pages) {
    // Surrogates are skipped because half a pair is no character. The rest of the range fits one
    // UTF-16 unit, so a length of 1 is right for each call.
    for (char32_t cp = 1; cp < 0x10000; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      const V_WCHAR u = V_WCHAR(cp);
      std::string ours, theirs;
      const BOOL bOurs = vkd::EncodeWithList(&id, 1, FALSE, &u, 1, ours);
      bool bTheirs = vkd::Utf16ToCodePage(page, &u, 1, theirs).ok();
      // The decoder reads an undefined byte as the control character of the same value, so the
      // encoder must accept that character although the converter refuses it. U+0081 is expected
      // as byte 81, because 81 alone does not decode. U+0080 stays a failure, because byte 80
      // already means the euro sign.
      if (id == 0 && !bTheirs && cp >= 0x80 && cp <= 0x9F) {
        // The fall-back page's undefined bytes stand for the C1 controls of their value.
        std::u16string back;
        const char c = char(cp);
        if (!vkd::CodePageToUtf16(page, &c, 1, back).ok()) bTheirs = true, theirs = std::string(1, c);
      }
      ASSERT_EQ(bool(bOurs), bTheirs) << page << " U+" << std::hex << unsigned(cp);
      // After a failure only the verdict is compared, since the converter has no bytes to offer as
      // a reference.
      if (bTheirs) {
        ASSERT_EQ(Hex(ours), Hex(theirs)) << page << " U+" << std::hex << unsigned(cp);
      }
    }
  }
}

TEST(CharacterSetDecode, ThreadsDecodeDifferentSetsAtOnce) {
  struct Work {
    std::vector<V_UINT16> ids;
    std::string bytes;
    std::u16string text;
  };
  // The sets differ from thread to thread, so converter state shared between them would show up as
  // wrong text.
  const Work work[] = {
      {{5}, "\xBF\xE0\xD8\xD2\xD5\xE2", u"Привет"},
      {{0, 24}, "A\x1b$B;3ED\x1b(B", u"A山田"},
      {{0, 26}, "\x1b$)C\xC8\xAB", u"홍"},
      {{28}, "\x81\x30\x81\x30", u"\u0080"},
  };
  std::vector<std::thread> threads;
  // Sized before the first thread starts and never resized. Each thread writes its own element, so
  // no lock is needed.
  std::vector<int> failures(std::size(work), 0);
  // The index is captured by value, because the loop changes it while the threads run; the rest is
  // captured by reference and outlives them through the joins below.
  for (size_t t = 0; t < std::size(work); ++t)
    threads.emplace_back([&, t] {
      // The string is reused for all 2000 rounds, so the decoder must replace its content:
      // appending would fail from the second round on.
      std::u16string out;
      for (int i = 0; i < 2000; ++i) {
        const Work& w = work[t];
        if (vkd::DecodeWithList(w.ids.data(), V_UINT32(w.ids.size()), w.bytes.data(), w.bytes.size(), out) !=
                DICOM_SUCCESS ||
            out != w.text)
          ++failures[t];
      }
    });
  // The counters may be read only after the joins, which make the threads' writes visible here.
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < std::size(work); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// ---------------------------------------------------------------- encoding

struct EncodeExample {
  const char* name;
  std::string charset;
  std::u16string text;
  std::string bytes;
};

// Kanji returns to the first entry's set before each ^ and =, by ESC ( B when value 1 is empty and
// by ESC ( J when it is ISO 2022 IR 13. Korean has no closing escape; instead ESC $ ) C is
// repeated in each component that needs it, so 洪^吉洞 carries it twice. A character that value 1 can
// hold needs no escape, and neither does a single-term list.
TEST(CharacterSetEncode, ReproducesTheStandardsExamplesByteForByte) {
  const std::vector<EncodeExample> cases = {
      {"chrH31", "\\ISO 2022 IR 87", u"Yamada^Tarou=山田^太郎=やまだ^たろう",
       "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B"},
      {"chrH32", "ISO 2022 IR 13\\ISO 2022 IR 87", u"ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう",
       "\xD4\xCF\xC0\xDE^\xC0\xDB\xB3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J=\x1b$B$d$^$@\x1b(J^\x1b$B$?$m$&\x1b(J"},
      {"chrI2", "\\ISO 2022 IR 149", u"Hong^Gildong=洪^吉洞=홍^길동",
       "Hong^Gildong=\x1b$)C\xFB\xF3^\x1b$)C\xD1\xCE\xD4\xD7=\x1b$)C\xC8\xAB^\x1b$)C\xB1\xE6\xB5\xBF"},
      {"value 1's Latin-1 needs no escape", "ISO 2022 IR 100\\ISO 2022 IR 87", u"Jos\u00e9^M\u00fcller",
       "Jos\xE9^M\xFCller"},
      {"single entry: no escapes", "ISO 2022 IR 149", u"홍^길동", "\xC8\xAB^\xB1\xE6\xB5\xBF"},
      {"no set named on UTF-8", "ISO_IR 192", u"Gr\u00fc\u00dfe", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"no set: undefined windows-1252 bytes", "", u"\u0081\u20ac", "\x81\x80"},
  };
  for (const EncodeExample& c : cases) {
    DS ds = WithCharset(c.charset);
    BOOL bOk = FALSE;
    // Compared as hex, so that a failure shows escapes and high bytes in readable form.
    EXPECT_EQ(Hex(Encoded(*ds, c.text, &bOk)), Hex(c.bytes)) << c.name;
    EXPECT_TRUE(bOk) << c.name;
  }
}

TEST(CharacterSetEncode, NonPersonNamesDoNotResetAtCarets) {
  DS ds = WithCharset("\\ISO 2022 IR 87");
  // The caret is plain ASCII, so the text still has to leave the kanji set before it and enter it
  // again after it. The closing ESC ( B is needed because a value must not end in the two-byte
  // set.
  EXPECT_EQ(Hex(Encoded(*ds, u"山^田", nullptr, VR("LO"))), Hex("\x1b$B;3\x1b(B^\x1b$BED\x1b(B"));
  // The backslash separates values, so ASCII must be back in force before it. The A that follows
  // then needs no escape of its own.
  EXPECT_EQ(Hex(Encoded(*ds, u"山田\\A", nullptr, VR("LO"))), Hex("\x1b$B;3ED\x1b(B\\A"));
}

struct RoundTrip {
  std::string charset;
  std::u16string text;
};

// Checks that the decoder reads back what the encoder writes, whichever escapes it picks. The
// bytes themselves are not compared here, only printed on a failure.
TEST(CharacterSetEncode, RoundTripsEverySetAndCodeExtension) {
  // The first nine rows must keep their order: the loop after the table gives ids 13 to 21 the
  // texts of rows 0 to 8 by position, so id 13 gets the Latin-1 text and id 17 the Cyrillic one.
  std::vector<RoundTrip> cases = {
      {"ISO_IR 100", u"M\u00fcller^J\u00e9r\u00f4me"},
      {"ISO_IR 101", u"Łódź"},
      {"ISO_IR 109", u"Ħaġar"},
      {"ISO_IR 110", u"Ķēniņš"},
      {"ISO_IR 144", u"Привет^Мир"},
      {"ISO_IR 127", u"مرحبا"},
      {"ISO_IR 126", u"Διονυσιος"},
      {"ISO_IR 138", u"שרון"},
      {"ISO_IR 148", u"Şişli^ğ"},
      {"ISO_IR 13", u"ﾔﾏﾀﾞ^ﾀﾛｳ"},
      {"ISO_IR 166", u"สวัสดี"},
      {"ISO 2022 IR 6", u"Smith^Jos\u00e9"},
      {"ISO 2022 IR 13", u"ﾔﾏﾀﾞ^ﾀﾛｳ"},
      {"ISO 2022 IR 166", u"สวัสดี"},
      {"ISO 2022 IR 87", u"山田太郎"},
      {"ISO 2022 IR 159", u"丂"},
      {"ISO 2022 IR 149", u"홍길동^Hong"},
      {"ISO_IR 192", u"Gr\u00fc\u00dfe \U0001F600 山"},
      {"GB18030", u"王^小东 \U0001F600"},
      {"ISO 2022 IR 58", u"王小东^Wang"},
      {"GBK", u"王小东"},
      // Code extensions.
      {"\\ISO 2022 IR 87", u"Yamada^Tarou=山田^太郎=やまだ^たろう"},
      {"ISO 2022 IR 13\\ISO 2022 IR 87", u"ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎 ABC山ﾔ"},
      {"\\ISO 2022 IR 87\\ISO 2022 IR 159", u"山丂A丂"},
      {"\\ISO 2022 IR 149", u"Hong^Gildong=洪^吉洞=홍^길동"},
      {"ISO 2022 IR 100\\ISO 2022 IR 149", u"J\u00e9r\u00f4me^홍\u00e9길"},
      {"ISO 2022 IR 100\\ISO 2022 IR 144\\ISO 2022 IR 126", u"\u00e9 Привет α \u00e9"},
      {"\\ISO 2022 IR 58", u"王^小东"},
      {"\\ISO 2022 IR 166", u"สวัสดี"},
      {"ISO 2022 IR 6\\ISO 2022 IR 87\\ISO 2022 IR 149", u"山田 홍 A\r\nB\t山"},
      {"ISO 2022 IR 13\\ISO 2022 IR 149\\ISO 2022 IR 87", u"ﾔ홍ﾔ山ﾔ^홍"},
  };
  // ISO 2022 IR 100 … 148 as single terms, with the texts of ISO_IR 100 … 148.
  for (V_UINT16 id = 13; id <= 21; ++id) cases.push_back({vkd::CharacterSetTerm(id), cases[id - 13].text});
  for (const RoundTrip& c : cases) {
    DS ds = WithCharset(c.charset);
    BOOL bOk = FALSE;
    const std::string bytes = Encoded(*ds, c.text, &bOk);
    // Fatal, because decoding the output of a failed encode would only add misleading failures.
    ASSERT_TRUE(bOk) << c.charset;
    V_UINT16 nCode = 0xFFFF;
    EXPECT_EQ(Units(Decoded(*ds, bytes, &nCode)), Units(c.text)) << c.charset << ": " << Hex(bytes);
    EXPECT_EQ(nCode, DICOM_SUCCESS) << c.charset;
  }
}

// The encoder refuses a character it cannot represent; it neither substitutes one nor drops it.
// UHC syllables are refused even though the code page could hold them, and a lone surrogate is
// refused in UTF-8 and GB18030 alike.
TEST(CharacterSetEncode, FailsForCharactersOutsideTheRepertoire) {
  const std::vector<RoundTrip> cases = {
      {"ISO_IR 100", u"\u0142"},                       // ł
      {"ISO_IR 13", u"山"},                            // kanji as Shift-JIS is not JIS X 0201
      {"\\ISO 2022 IR 149", u"\ub620"},               // a Hangul syllable only UHC has
      {"ISO 2022 IR 149", u"\ub620"},
      {"ISO_IR 192", u"a\xd800" "b"},                 // lone high surrogate
      {"ISO_IR 192", u"a\xdc00"},                     // lone low surrogate
      {"GB18030", u"\xd83d"},
      {"\\ISO 2022 IR 87", u"\u00e9"},
      {"ISO 2022 IR 58", u"홍"},
      {"", u"\u0142"},
  };
  for (const RoundTrip& c : cases) {
    DS ds = WithCharset(c.charset);
    BOOL bOk = TRUE;
    const std::string bytes = Encoded(*ds, c.text, &bOk);
    EXPECT_FALSE(bOk) << c.charset << ": " << Units(c.text);
    // Failure is all or nothing: the "a" before the lone surrogate could be encoded, but must not
    // be left in the output.
    EXPECT_TRUE(bytes.empty()) << c.charset;
  }
}

// ---------------------------------------------------------------- the setter check

TEST(CharacterSetCheck, AdmitsReplacesOrRefusesPerSetAndSpecificCharacterSet) {
  // One starting state of (0008,0005). The cells of each row below are matched to these by index,
  // so a new column needs a new cell in the same place in every row.
  struct Column {
    const char* name;
    bool bMissing;
    std::string text;
  };
  const std::vector<Column> columns = {
      {"missing", true, ""},
      {"empty", false, ""},
      {"ISO_IR 100", false, "ISO_IR 100"},
      {"\\ISO 2022 IR 149", false, "\\ISO 2022 IR 149"},
      {"unknown single term", false, "LATIN1"},
      {"twelve values", false, Terms(12, 12)},
  };
  // Per set: for each column the code and the (0008,0005) after the check (trimmed;
  // "-" for none).
  struct Row {
    // Id as used in the list, not the number a setter takes; CharacterSetOfSetterNumber translates
    // between the two.
    V_UINT16 nSet;
    std::vector<std::pair<V_UINT16, std::string>> cells;
  };
  // Marks a cell whose element must keep its value. For the missing column that means it is still
  // absent, which is written "-".
  const std::string unchanged = "=";
  // Id 0 is admitted everywhere and changes nothing. For the other sets a missing or empty element
  // is filled with the set's term, and a list that already holds the set is left alone. A
  // different set or a list that is too long is refused, with the element untouched. An unknown
  // single term is refused as well, except for UTF-8 (27), which replaces it.
  const std::vector<Row> rows = {
      {0, {{DICOM_SUCCESS, "-"}, {DICOM_SUCCESS, unchanged}, {DICOM_SUCCESS, unchanged},
           {DICOM_SUCCESS, unchanged}, {DICOM_SUCCESS, unchanged}, {DICOM_SUCCESS, unchanged}}},
      {1, {{DICOM_SUCCESS, "ISO_IR 100"}, {DICOM_SUCCESS, "ISO_IR 100"}, {DICOM_SUCCESS, unchanged},
           {DICOM_ERROR_CHARSET, unchanged}, {DICOM_ERROR_CHARSET, unchanged}, {DICOM_ERROR_CHARSET, unchanged}}},
      {26, {{DICOM_SUCCESS, "ISO 2022 IR 149"}, {DICOM_SUCCESS, "ISO 2022 IR 149"}, {DICOM_ERROR_CHARSET, unchanged},
            {DICOM_SUCCESS, unchanged}, {DICOM_ERROR_CHARSET, unchanged}, {DICOM_ERROR_CHARSET, unchanged}}},
      {27, {{DICOM_SUCCESS, "ISO_IR 192"}, {DICOM_SUCCESS, "ISO_IR 192"}, {DICOM_ERROR_CHARSET, unchanged},
            {DICOM_ERROR_CHARSET, unchanged}, {DICOM_SUCCESS, "ISO_IR 192"}, {DICOM_ERROR_CHARSET, unchanged}}},
      {28, {{DICOM_SUCCESS, "GB18030"}, {DICOM_SUCCESS, "GB18030"}, {DICOM_ERROR_CHARSET, unchanged},
            {DICOM_ERROR_CHARSET, unchanged}, {DICOM_ERROR_CHARSET, unchanged}, {DICOM_ERROR_CHARSET, unchanged}}},
  };
  // What a value of each set is stored as after an admitting check.
  const std::map<V_UINT16, std::pair<std::u16string, std::string>> values = {
      {1, {u"Jos\u00e9", "Jos\xE9"}},
      {26, {u"홍", "\xC8\xAB"}},
      {27, {u"Jos\u00e9", "Jos\xC3\xA9"}},
      {28, {u"Jos\u00e9", "Jos\xA8\xA6"}},
  };
  for (const Row& row : rows) {
    for (size_t k = 0; k < columns.size(); ++k) {
      const Column& col = columns[k];
      const std::string where = "set " + std::to_string(row.nSet) + " x " + col.name;
      DS ds = WithCharset(col.text, col.bMissing);
      EXPECT_EQ(vkd::CheckSetterCharacterSet(ds.get(), row.nSet), row.cells[k].first) << where;
      // Looked up after the check, because the check may have added the element.
      pDICOMELEMENT p = ds->FindFirstElement(nullptr, kCharsetTag, FALSE);
      std::string now = p ? ValueBytes(*ds, p) : "-";
      while (!now.empty() && now.back() == ' ') now.pop_back();
      const std::string expected = row.cells[k].second == unchanged ? (col.bMissing ? "-" : col.text)
                                                                     : row.cells[k].second;
      EXPECT_EQ(now, expected) << where;
      // A refused check leaves the data set in another character set, so encoding the sample would
      // prove nothing. Set 0 has no sample and is skipped as well.
      if (row.cells[k].first == DICOM_SUCCESS && values.count(row.nSet)) {
        const auto& v = values.at(row.nSet);
        BOOL bOk = FALSE;
        const std::string bytes = Encoded(*ds, v.first, &bOk);
        EXPECT_TRUE(bOk) << where;
        // The sample bytes hold for a list with that one term. Under the kept list "\ISO 2022 IR
        // 149" the same 홍 is written with ESC $ ) C in front, so there only the round trip below
        // is checked.
        if (row.cells[k].second != unchanged) {
          EXPECT_EQ(Hex(bytes), Hex(v.second)) << where;
        }
        EXPECT_EQ(Decoded(*ds, bytes), v.first) << where;
      }
    }
  }
}

TEST(CharacterSetCheck, SeesASpecificCharacterSetChangedSinceTheListWasBuilt) {
  DS ds = WithCharset("ISO_IR 100");
  pDICOMELEMENT p = ds->FindFirstElement(nullptr, kCharsetTag, TRUE);
  // Writes the new term straight into the element after the list was built, which leaves the list
  // at {1}. The length 10 is that of the text without a terminator.
  ASSERT_TRUE(ds->SetBinaryValue(p, "ISO_IR 192", 10));
  // Must go by the element and not by the old list: against {1}, set 27 would be refused.
  EXPECT_EQ(vkd::CheckSetterCharacterSet(ds.get(), 27), DICOM_SUCCESS);
  EXPECT_EQ(ListOf(*ds), std::vector<V_UINT16>{27});
  // The encoder has to follow the rebuilt list: é is C3 A9 in UTF-8, but would be the single byte
  // E9 under the old one.
  EXPECT_EQ(Hex(Encoded(*ds, u"\u00e9")), Hex("\xC3\xA9"));
}

TEST(CharacterSetCheck, MapsSetterNumbers) {
  // The numbers do not run parallel to the ids throughout: 11 stays 11, but 12, 13 and 14 become
  // 26, 27 and 28. The numbers tried beyond 14 fall back to 0.
  const std::pair<V_UINT16, V_UINT16> map[] = {{0, 0}, {1, 1}, {11, 11}, {12, 26}, {13, 27}, {14, 28}, {15, 0},
                                               {0xFFFF, 0}};
  for (const auto& [number, id] : map) EXPECT_EQ(vkd::CharacterSetOfSetterNumber(number), id) << number;
}

// ---------------------------------------------------------------- buffers

TEST(ConvertStringValue, FillsBuffersOfEverySizeWithoutSplittingPairs) {
  DS ds = WithCharset("ISO_IR 192");
  const std::string bytes = "a\xF0\x9F\x98\x80" "b";  // a, U+1F600, b: four units
  struct Size {
    V_UINT32 nSize;
    // Units filled with text, plus one for the closing zero. It can be less than nSize, as for
    // size 3.
    V_UINT32 nResult;
    std::u16string text;
  };
  // At size 3 the "a" takes one unit and the zero another, which leaves one for a pair that needs
  // two. The pair is dropped whole and the result is 2. At size 4 it fits: 1 + 2 + 1. Size 1 has
  // room for the zero alone.
  const Size sizes[] = {
      {0, 0, u""}, {1, 1, u""}, {2, 2, u"a"}, {3, 2, u"a"}, {4, 4, u"a\U0001F600"}, {5, 5, u"a\U0001F600b"},
      {9, 5, u"a\U0001F600b"},
  };
  // Without a buffer the call returns the size needed: four units of text plus the zero.
  EXPECT_EQ(ds->ConvertStringValue(bytes.data(), V_UINT32(bytes.size()), nullptr, 0), 5u);
  for (const Size& s : sizes) {
    // One unit more than the call is told about, as a guard against writing too far. The fill
    // value also reveals any unit that should have been zeroed but was not.
    std::vector<V_WCHAR> buf(s.nSize + 1, 0x7777);
    EXPECT_EQ(ds->ConvertStringValue(bytes.data(), V_UINT32(bytes.size()), buf.data(), s.nSize), s.nResult)
        << s.nSize;
    EXPECT_EQ(buf[s.nSize], 0x7777) << "wrote past the buffer at size " << s.nSize;
    // Nothing is written at size 0, so the buffer has no closing zero and must not be read as a
    // string.
    if (s.nSize == 0) continue;
    EXPECT_EQ(std::u16string(buf.data()), s.text) << s.nSize;
    // The unused tail is zeroed as well, not just the unit after the text: at size 9, units 4 to 8
    // are 0.
    for (V_UINT32 i = V_UINT32(s.text.size()); i < s.nSize; ++i) EXPECT_EQ(buf[i], 0) << s.nSize << " at " << i;
  }
}

TEST(ConvertStringValue, CountsWhatABufferNeeds) {
  DS latin = WithCharset("ISO_IR 100");
  // Each of the five Latin-1 bytes gives one unit, and the zero makes six.
  EXPECT_EQ(latin->ConvertStringValue("M\xFCll" "r", 5, nullptr, 0), 6u);
  DS korean = WithCharset("\\ISO 2022 IR 149");
  const std::string bytes = "\x1b$)C\xC8\xAB";
  // The size follows the decoded text, not the bytes: the four escape bytes give nothing and the
  // last two give one syllable, so six bytes need 1 + 1 units.
  EXPECT_EQ(korean->ConvertStringValue(bytes.data(), V_UINT32(bytes.size()), nullptr, 0), 2u);
  // A failed conversion gives the cut text.
  DS utf8 = WithCharset("ISO_IR 192");
  V_WCHAR buf[8];
  // The result counts the kept "ab" and its zero. It does not tell the caller that the conversion
  // failed.
  EXPECT_EQ(utf8->ConvertStringValue("ab\xFF", 3, buf, 8), 3u);
  EXPECT_EQ(std::u16string(buf), u"ab");
  // A null source counts as empty text whatever length is passed, so just the closing zero is
  // written and counted.
  EXPECT_EQ(utf8->ConvertStringValue(nullptr, 3, buf, 8), 1u);
  EXPECT_EQ(buf[0], 0);
}

TEST(CharacterSetAffected, CoversTheTextVRsAndUC) {
  DS ds = NewDS();
  // The two unlimited VRs differ: UC follows the character set, while UR does not, as a URI is
  // limited to the default repertoire.
  const std::pair<const char*, BOOL> vrs[] = {{"SH", TRUE}, {"LO", TRUE}, {"ST", TRUE}, {"LT", TRUE}, {"PN", TRUE},
                                              {"UT", TRUE}, {"UC", TRUE}, {"UR", FALSE}, {"CS", FALSE},
                                              {"DA", FALSE}, {"AE", FALSE}, {"OB", FALSE}};
  V_UINT32 nTag = 0x00110010;
  for (const auto& [vr, affected] : vrs) {
    const V_UINT16 code = V_UINT16((vr[0] << 8) | vr[1]);
    // The tag goes up by one for each VR, so that each element is new and carries exactly the VR
    // under test. The value can stay empty, because the answer depends on the VR.
    pDICOMELEMENT p = Put(*ds, nTag++, code, "");
    EXPECT_EQ(ds->IsElementAffectedByCharacterSet(p), affected) << vr;
  }
  // A null element is a permitted argument and counts as not affected.
  EXPECT_FALSE(ds->IsElementAffectedByCharacterSet(nullptr));
}

}  // namespace
