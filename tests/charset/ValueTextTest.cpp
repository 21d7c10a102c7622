// Value text of every VR, the wide string values through the character-set layer, and
// both under a decimal-comma locale.
#include "CharsetTest.hpp"

#include <VKDicom/VKDicom.h>

#include <cfloat>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

using namespace cstest;
using namespace std::string_literals;

namespace {

// The element most cases store their value in. Its group number, 0009, is odd and so private; the
// VR is passed to Put in every case. Tests that need a second or third element use kTag + 1 and
// kTag + 2.
constexpr V_UINT32 kTag = 0x00091010u;

// Writes the low byte of each word first by arithmetic, so the result does not depend on the byte
// order of the host: 0x1234 becomes 34 12.
std::string LE16(std::initializer_list<uint16_t> v) {
  std::string s;
  for (uint16_t x : v) s += char(x & 0xFF), s += char(x >> 8);
  return s;
}
// Little-endian bytes of numbers of any width. Each value is first brought into a uint64_t, then
// its low sizeof(T) bytes are taken from the bottom up.
template <class T>
std::string LE(std::initializer_list<T> v) {
  std::string s;
  for (T x : v) {
    uint64_t u;
    // Floating-point values need their bit pattern, not a numeric conversion, which would cut 1.5
    // down to 1. A float goes through a uint32_t so that its four bytes land in the low half of u
    // on any host.
    if constexpr (std::is_floating_point_v<T>) {
      if constexpr (sizeof(T) == 4) {
        uint32_t b;
        std::memcpy(&b, &x, 4);
        u = b;
      } else {
        std::memcpy(&u, &x, 8);
      }
    } else {
      // Negative integers are sign-extended here, and the loop below cuts them back to their own
      // width: int32_t -70000 is FFFEEE90 in its low half and is stored as 90 EE FE FF.
      u = uint64_t(x);
    }
    for (size_t k = 0; k < sizeof(T); ++k) s += char((u >> (8 * k)) & 0xFF);
  }
  return s;
}

std::string ShownA(VDicomDS& ds, pDICOMELEMENT p, V_UINT32* pSize = nullptr) {
  const V_UINT32 n = ds.GetConvertValueA(p, nullptr);
  if (pSize) *pSize = n;
  if (!n) return "<none>";
  // The filler is not zero, so the check of the last character below proves that the call wrote
  // the terminator itself.
  std::string s(n, '\x7f');
  EXPECT_EQ(ds.GetConvertValueA(p, s.data()), n);
  EXPECT_EQ(s.back(), '\0');
  s.pop_back();
  return s;
}

// The wide counterpart of ShownA. The capacity is passed in code units, and the result counts the
// terminator, which is why one unit is dropped at the end; a result of 0 gives an empty string
// instead of wrapping round.
std::u16string Shown(VDicomDS& ds, pDICOMELEMENT p) {
  const V_UINT32 n = ds.GetConvertValue(p, nullptr, 0);
  if (!n) return u"<none>";
  std::u16string s(n, u'\x7f');
  const V_UINT32 r = ds.GetConvertValue(p, s.data(), n);
  EXPECT_GE(r, 1u);
  s.resize(r ? r - 1 : 0);
  return s;
}

// One stored value and the text it must show. RoundTripsTheLosslessForms uses just the VR and the
// bytes and leaves the text empty.
struct ShowCase {
  const char* vr;
  std::string bytes;
  std::string text;
};

TEST(ValueText, ShowsEveryVR) {
  // The rows fix the format of each VR. FL has six decimals, so 1e-7 shows as 0.000000, while FD
  // keeps eight significant digits, so 123456789 shows as 1.2345679e+08. OB, UN and OD show
  // hexadecimal bytes. LO loses the padding around each value, but LT keeps its leading blank, and
  // its backslash is plain text. Strings with a null byte need the s suffix, or they would end
  // there.
  const std::vector<ShowCase> cases = {
      {"AS", "045Y", "45 years"},
      {"AS", "003W\\012M\\007D", "3 weeks\\12 months\\7 days"},
      {"DA", "20100131", "01/31/2010"},
      {"DA", "20100131\\19991201", "01/31/2010\\12/01/1999"},
      {"DA", "20100131-20101231", "01/31/2010-12/31/2010"},
      {"DA", "20100131-\\-20101231", "01/31/2010-\\-12/31/2010"},
      {"TM", "101502.5", "10:15:02.500000"},
      {"TM", "101502.000005-113000", "10:15:02.000005-11:30:00.000000"},
      {"DT", "20101231235959.000005+0530", "12/31/2010  23:59:59.000005+530"},
      {"AT", LE16({0x0028, 0x0010}), "0028:0010"},
      {"OB", "\x0A\xFF", "0A\\FF"},
      {"UN", "\x01\x00"s, "01\\00"},
      {"OW", LE16({0x1234}), "4660"},
      {"US", LE16({1, 2, 3}), "1\\2\\3"},
      {"SS", LE16({0xFFFB}), "-5"},
      {"SL", LE<int32_t>({-70000}), "-70000"},
      {"UL", LE<uint32_t>({3000000000u}), "3000000000"},
      {"IS", " -12\\7 ", "-12\\7"},
      {"DS", "1.5 ", "1.5 "},
      {"FL", LE<float>({FLT_MAX}), "340282346638528859811704183484516925440.000000"},
      {"FL", LE<float>({1e-7f, -2.5f}), "0.000000\\-2.500000"},
      {"FD", LE<double>({3.0, 0.1, 123456789.0, 1.5}), "3\\0.1\\1.2345679e+08\\1.5"},
      {"SV", LE<int64_t>({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}),
       "-9223372036854775808\\9223372036854775807"},
      {"UV", LE<uint64_t>({std::numeric_limits<uint64_t>::max(), 0}), "18446744073709551615\\0"},
      {"OD", LE<double>({1.0}), "00\\00\\00\\00\\00\\00\\F0\\3F"},
      {"CS", "ORIGINAL\\PRIMARY ", "ORIGINAL\\PRIMARY"},
      {"LO", " padded \\x", "padded\\x"},
      {"LT", " line one\\still one.", " line one\\still one."},
      {"UR", "http://a/b", "http://a/b"},
  };
  for (const ShowCase& c : cases) {
    DS ds = NewDS();
    // The VR code holds the first letter in its high byte, so "US" gives 0x5553. It is computed
    // here because the VR helper accepts an array of three characters, not a pointer.
    pDICOMELEMENT p = Put(*ds, kTag, V_UINT16((c.vr[0] << 8) | c.vr[1]), c.bytes);
    V_UINT32 n = 0;
    EXPECT_EQ(ShownA(*ds, p, &n), c.text) << c.vr << " " << Hex(c.bytes);
    EXPECT_EQ(n, c.text.size() + 1) << c.vr;
    // Each expected text is plain ASCII, so widening it character by character gives the right
    // UTF-16. Units prints code units in hexadecimal, which makes a mismatch readable.
    EXPECT_EQ(Units(Shown(*ds, p)), Units(std::u16string(c.text.begin(), c.text.end()))) << c.vr;
  }
}

// A result of 0 means that there is no text at all; even an empty string would count 1 for its
// terminator. An empty value, a null element and a sequence must all give 0.
TEST(ValueText, HasNoTextWithoutValues) {
  DS ds = NewDS();
  for (const char* vr : {"US", "DA", "PN", "OB", "DS", "SV"}) {
    pDICOMELEMENT p = Put(*ds, kTag, V_UINT16((vr[0] << 8) | vr[1]), "");
    EXPECT_EQ(ds->GetConvertValueA(p, nullptr), 0u) << vr;
    EXPECT_EQ(ds->GetConvertValue(p, nullptr, 0), 0u) << vr;
    ds->DeleteElement(p);
  }
  EXPECT_EQ(ds->GetConvertValueA(nullptr, nullptr), 0u);
  // A count of 0 empties a value whose typed cache is filled.
  for (const char* vr : {"PN", "US", "OD"}) {
    // The value is the letters A and B and three backslashes, which PN reads as separators and US
    // as parts of numbers. Asking for its size first lets the setter meet an element that has
    // already been read.
    pDICOMELEMENT p = Put(*ds, kTag, V_UINT16((vr[0] << 8) | vr[1]), "AB\\\\\\");
    EXPECT_NE(ds->GetConvertValueA(p, nullptr), 0u) << vr;
    EXPECT_EQ(ds->SetConvertValueA(p, "7", 0), 1) << vr;
    EXPECT_EQ(p->nLength, 0u) << vr;
    EXPECT_EQ(ds->GetConvertValueA(p, nullptr), 0u) << vr;
    ds->DeleteElement(p);
  }
  // A sequence holds items instead of a value, so it shows no text and both setters must return 0,
  // whether or not they are given a text.
  pDICOMELEMENT sq = ds->InsertElement(nullptr, FALSE, 0x00081115u, VR("SQ"), TRUE, 0xFFFFFFFFu);
  EXPECT_EQ(ds->GetConvertValueA(sq, nullptr), 0u);
  EXPECT_EQ(ds->SetConvertValueA(sq, "1", 1), 0);
  EXPECT_EQ(ds->SetConvertValue(sq, nullptr, 1), 0);
}

// A text, the number of values to take from it, and the bytes expected afterwards, including any
// padding to an even length.
struct ParseCase {
  const char* vr;
  std::string text;
  V_UINT32 nCount;
  std::string bytes;  // stored after the set
};

TEST(ValueText, ParsesEveryVR) {
  // The count decides how many values are stored. US "7\8" with a count of 3 gets a zero as its
  // third value, and a count of 0 stores nothing. Numbers out of range stop at a limit: UL
  // 3000000000 becomes 2147483647, the signed maximum. Odd lengths are padded, so three OB values
  // take four bytes and the seven characters of the LT row get a blank.
  const std::vector<ParseCase> cases = {
      {"AS", "3 weeks", 1, "003W"},
      {"AS", "45 years\\2 days\\5 months", 3, "045Y\\002D\\005M"},
      {"DA", "01/31/2010", 1, "20100131"},
      {"TM", "10:15:02.5", 1, "101502.500000 "},
      {"US", "7\\8", 3, LE16({7, 8, 0})},
      {"SS", "-5", 1, LE16({0xFFFB})},
      {"UL", "3000000000", 1, LE<uint32_t>({2147483647u})},
      {"SL", "-70000\\99999999999", 2, LE<int32_t>({-70000, 2147483647})},
      {"AT", "0028:0010", 1, LE16({0x0028, 0x0010})},
      {"AT", "7FE0,0010\\0008-0005", 2, LE16({0x7FE0, 0x0010, 0x0008, 0x0005})},
      {"OB", "0A\\FF", 2, "\x0A\xFF"},
      {"OB", "0A", 3, "\x0A\x00\x00\x00"s},
      {"SV", "-9223372036854775808\\9223372036854775807", 2,
       LE<int64_t>({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()})},
      {"UV", "18446744073709551615\\99999999999999999999", 2,
       LE<uint64_t>({std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()})},
      {"OD", "3F\\00", 2, "\x3F\x00"s},
      {"CS", "ORIGINAL\\PRIMARY", 2, "ORIGINAL\\PRIMARY"},
      {"LT", "one\\two", 1, "one\\two "},
      {"US", "1\\2", 0, ""},
  };
  for (const ParseCase& c : cases) {
    DS ds = NewDS();
    pDICOMELEMENT p = Put(*ds, kTag, V_UINT16((c.vr[0] << 8) | c.vr[1]), "");
    EXPECT_EQ(ds->SetConvertValueA(p, c.text.c_str(), c.nCount), 1) << c.vr << " " << c.text;
    EXPECT_EQ(Hex(ValueBytes(*ds, p)), Hex(c.bytes)) << c.vr << " " << c.text;
  }
}

// Display forms whose text parses back to the same values, through the wide members.
TEST(ValueText, RoundTripsTheLosslessForms) {
  // UL stops at 2147483647 because larger texts are clamped on the way back, as ParsesEveryVR
  // shows. FL and FD are left out because their display drops digits.
  const std::vector<ShowCase> cases = {
      {"AT", LE16({0x0028, 0x0010, 0x7FE0, 0x0010}), ""},
      {"US", LE16({0, 1, 65535}), ""},
      {"SS", LE16({0x8000, 0x7FFF}), ""},
      {"SL", LE<int32_t>({std::numeric_limits<int32_t>::min(), 5}), ""},
      {"UL", LE<uint32_t>({0, 2147483647u}), ""},
      {"IS", "-2147483648\\2147483647", ""},
      {"DA", "20100131\\19000101", ""},
      {"TM", "101502.500000\\235959.000005", ""},
      {"DT", "20101231235959.000005+0530", ""},
      {"AS", "045Y\\003W", ""},
      {"OB", "\x00\x7F\xFF"s, ""},
      {"UN", "\x01\x02"s, ""},
      {"SV", LE<int64_t>({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}), ""},
      {"UV", LE<uint64_t>({std::numeric_limits<uint64_t>::max()}), ""},
  };
  for (const ShowCase& c : cases) {
    DS ds = NewDS();
    const V_UINT16 vr = V_UINT16((c.vr[0] << 8) | c.vr[1]);
    pDICOMELEMENT a = Put(*ds, kTag, vr, c.bytes);
    pDICOMELEMENT b = Put(*ds, kTag + 1, vr, "");
    const std::u16string text = Shown(*ds, a);
    // The setter needs the number of values, which is one more than the number of separators:
    // "0028:0010\7FE0:0010" has one backslash and so two values.
    V_UINT32 nCount = 1;
    for (char16_t ch : text) nCount += ch == u'\\';
    EXPECT_EQ(ds->SetConvertValue(b, text.c_str(), nCount), 1) << c.vr;
    // The second element is compared with the first, not with the literal, so both sides have gone
    // through storage and carry the same padding.
    EXPECT_EQ(Hex(ValueBytes(*ds, b)), Hex(ValueBytes(*ds, a))) << c.vr;
  }
}

TEST(ValueText, RoundTripsStringsInEveryCharacterSet) {
  struct Case {
    std::string charset;
    const char* vr;
    std::u16string text;
  };
  // The rows cover single-byte sets, UTF-8, GB18030 and sets switched by ISO 2022 escapes. The
  // first has an empty (0008,0005) and must still keep an accented letter and the euro sign.
  const std::vector<Case> cases = {
      {"", "LO", u"Jos\u00e9\\\u20ac"},
      {"ISO_IR 100", "PN", u"Buc^J\u00e9r\u00f4me"},
      {"ISO_IR 144", "LO", u"Привет\\Мир"},
      {"ISO_IR 126", "SH", u"Διονυσιος"},
      {"ISO_IR 13", "PN", u"ﾔﾏﾀﾞ^ﾀﾛｳ"},
      {"ISO_IR 192", "UT", u"Gr\u00fc\u00dfe \U0001F600\\still one value"},
      {"GB18030", "PN", u"Wang^XiaoDong=王^小东"},
      {"\\ISO 2022 IR 87", "PN", u"Yamada^Tarou=山田^太郎=やまだ^たろう"},
      {"ISO 2022 IR 13\\ISO 2022 IR 87", "PN", u"ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎"},
      {"\\ISO 2022 IR 149", "LO", u"홍길동\\김희중"},
      {"ISO_IR 192", "UC", u"\u00e9\U0001F600"},
      {"ISO_IR 100", "CS", u"ORIGINAL\\PRIMARY"},
  };
  for (const Case& c : cases) {
    DS ds = WithCharset(c.charset);
    pDICOMELEMENT p = Put(*ds, kTag, V_UINT16((c.vr[0] << 8) | c.vr[1]), "");
    V_UINT32 nCount = 1;
    // A UT holds a single value in which the backslash is ordinary text. Its count stays 1, and
    // the backslash has to come back unchanged.
    if (std::string(c.vr) != "UT")
      for (char16_t ch : c.text) nCount += ch == u'\\';
    EXPECT_EQ(ds->SetConvertValue(p, c.text.c_str(), nCount), 1) << c.charset << " " << c.vr;
    EXPECT_EQ(Units(Shown(*ds, p)), Units(c.text)) << c.charset << " " << c.vr << ": " << Hex(ValueBytes(*ds, p));
  }
}

// U+0142 does not exist in Latin-1, so the conversion must fail with 0. The old value is checked
// last to prove that neither this failure nor the null text has touched the element.
TEST(ValueText, RefusesTextTheCharacterSetsCannotHold) {
  DS ds = WithCharset("ISO_IR 100");
  pDICOMELEMENT p = Put(*ds, kTag, VR("LO"), "keep");
  EXPECT_EQ(ds->SetConvertValue(p, u"\u0142", 1), 0);
  EXPECT_EQ(ds->SetConvertValue(p, nullptr, 1), 0);
  EXPECT_EQ(ValueBytes(*ds, p), "keep");
}

TEST(ValueText, WideBuffersOfEverySize) {
  DS ds = WithCharset("ISO_IR 192");
  // The middle character is four bytes in UTF-8 and a surrogate pair in UTF-16, so the text takes
  // 1 + 2 + 1 units, 5 with the terminator. The literal is split so that the b is not read as part
  // of the hexadecimal escape.
  pDICOMELEMENT pn = Put(*ds, kTag, VR("PN"), "a\xF0\x9F\x98\x80" "b");
  pDICOMELEMENT cs = Put(*ds, kTag + 1, VR("CS"), "ABCD");
  struct Size {
    pDICOMELEMENT p;
    V_UINT32 nSize, nResult;
    std::u16string text;
  };
  // A short buffer gets as many whole characters as fit beside the terminator. With 3 units the
  // pair would need 4, so "a" alone is written and the result is 2; half a pair must not appear.
  // CS has no pairs and fills 4 units with "ABC". Extra room does not raise the result.
  const Size sizes[] = {
      {pn, 0, 0, u""}, {pn, 1, 1, u""}, {pn, 3, 2, u"a"}, {pn, 4, 4, u"a\U0001F600"}, {pn, 5, 5, u"a\U0001F600b"},
      {cs, 0, 0, u""}, {cs, 1, 1, u""}, {cs, 4, 4, u"ABC"}, {cs, 5, 5, u"ABCD"},     {cs, 9, 5, u"ABCD"},
  };
  EXPECT_EQ(ds->GetConvertValue(pn, nullptr, 0), 5u);
  EXPECT_EQ(ds->GetConvertValue(cs, nullptr, 0), 5u);
  for (const Size& s : sizes) {
    // One unit more than the size passed is allocated as a guard, and its value must survive the
    // call.
    std::vector<V_WCHAR> buf(s.nSize + 1, 0x7777);
    EXPECT_EQ(ds->GetConvertValue(s.p, buf.data(), s.nSize), s.nResult) << s.nSize;
    EXPECT_EQ(buf[s.nSize], 0x7777) << "wrote past the buffer at size " << s.nSize;
    // With a size of 0 nothing is written, not even a terminator, so the buffer cannot be read as
    // a string.
    if (s.nSize) {
      EXPECT_EQ(std::u16string(buf.data()), s.text) << s.nSize;
    }
  }
  EXPECT_EQ(V_DicomGetConvertValue(nullptr, pn, nullptr, 0), 0u);
  EXPECT_EQ(V_DicomGetConvertValue(ds.get(), pn, nullptr, 0), 5u);
  EXPECT_EQ(V_DicomSetConvertValue(ds.get(), cs, u"XY", 1), 1);
  EXPECT_EQ(ValueBytes(*ds, cs), "XY");
}

TEST(ValueText, DoubleDisplayKeepsACacheTheCallerHolds) {
  DS ds = NewDS();
  pDICOMELEMENT p = Put(*ds, kTag, VR("FD"), LE<double>({1.25, 2.5}));
  // The pointer refers to the element's value cache. Showing the text must neither free nor
  // replace that cache, or the read of pHeld[1] below would touch dead memory.
  const double* pHeld = ds->GetDoubleValue(p, 0, 2);
  ASSERT_NE(pHeld, nullptr);
  EXPECT_EQ(ShownA(*ds, p), "1.25\\2.5");
  EXPECT_EQ(p->pValueCache, static_cast<const void*>(pHeld));
  EXPECT_EQ(pHeld[1], 2.5);
  // A cache this call made is released again.
  ds->FreeValue(p);
  EXPECT_EQ(ShownA(*ds, p), "1.25\\2.5");
  // After FreeValue the display had to read the values itself, and the count is back at
  // 0xFFFFFFFF, so no cache is left behind. pHeld must not be read from here on.
  EXPECT_EQ(p->nValueCount, 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- wide string values

TEST(WideStringValues, GoThroughTheDataSetsCharacterSets) {
  DS ds = WithCharset("\\ISO 2022 IR 87");
  // ESC $ B switches to the two-byte Japanese set and ESC ( B back to ASCII. The text returns to
  // ASCII before each ^ and =, and the write below must place its escapes at exactly the same
  // points.
  const std::string h31 = "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B";
  pDICOMELEMENT p = Put(*ds, kNameTag, VR("PN"), h31);
  const V_WCHAR* w = ds->GetStringValue(p, 0, 1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"Yamada^Tarou=山田^太郎=やまだ^たろう");
  // And back, byte for byte.
  pDICOMELEMENT q = Put(*ds, kNameTag + 1, VR("PN"), "");
  EXPECT_EQ(ds->SetStringValue(q, w, 1, 0), 1);
  EXPECT_EQ(Hex(ValueBytes(*ds, q)), Hex(h31));
}

TEST(WideStringValues, NoSetNamedStoresTheDataSetsEncoding) {
  DS ds = WithCharset("ISO_IR 192");
  pDICOMELEMENT p = Put(*ds, kNameTag, VR("PN"), "");
  EXPECT_EQ(ds->SetStringValue(p, u"Gr\u00fc\u00dfe", 1, 0), 1);
  // Five characters become seven bytes in UTF-8, since two of them take two bytes each, and a
  // blank makes the length even.
  EXPECT_EQ(Hex(ValueBytes(*ds, p)), Hex("Gr\xC3\xBC\xC3\x9F" "e "));
}

TEST(WideStringValues, StrictFailuresLeaveTheElementAsItWas) {
  struct Case {
    std::string charset;
    V_UINT16 nSetter;
    std::u16string text;
  };
  // Each text has something its set cannot hold: U+0142 is not in Latin-1, a kanji is not in the
  // single-byte Japanese set, U+B620 is not among the Hangul of KS X 1001, and D800 is half of a
  // surrogate pair.
  const std::vector<Case> cases = {
      {"ISO_IR 100", 1, u"\u0142"},
      {"ISO_IR 13", 0, u"山"},
      {"\\ISO 2022 IR 149", 12, u"\ub620"},
      {"ISO_IR 192", 13, u"a\xd800"},
  };
  for (const Case& c : cases) {
    DS ds = WithCharset(c.charset);
    pDICOMELEMENT p = Put(*ds, kNameTag, VR("PN"), "Old^Name");
    EXPECT_EQ(ds->SetStringValue(p, c.text.c_str(), 1, c.nSetter), 0) << c.charset;
    EXPECT_EQ(ValueBytes(*ds, p), "Old^Name") << c.charset;
  }
}

// The data set starts without (0008,0005). Naming set 12 must create that element with ISO 2022 IR
// 149, padded from 15 to 16 bytes, or the bytes of the name could not be read back.
TEST(WideStringValues, SetterInsertsTheNamedSet) {
  DS ds = NewDS();
  pDICOMELEMENT p = Put(*ds, kNameTag, VR("PN"), "");
  EXPECT_EQ(ds->SetStringValue(p, u"홍^길동", 1, 12), 1);
  pDICOMELEMENT cs = ds->FindFirstElement(nullptr, kCharsetTag, TRUE);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(ValueBytes(*ds, cs), "ISO 2022 IR 149 ");
  EXPECT_EQ(Hex(ValueBytes(*ds, p)), Hex("\xC8\xAB^\xB1\xE6\xB5\xBF "));
  EXPECT_EQ(std::u16string(ds->GetStringValue(p, 0, 1)), u"홍^길동");
}

// ---------------------------------------------------------------- a decimal-comma locale

// A German locale compiled into a private folder (LOCPATH), so that no system locale is
// needed; restored and removed afterwards.
class DecimalComma : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folders.
    m_folder = "/tmp/vk-locale-" + std::to_string(getpid());
    const std::string cmd = "mkdir -p " + m_folder + " && localedef -i de_DE -f UTF-8 " + m_folder + "/de_DE.UTF-8 >/dev/null 2>&1";
    // localedef can return an error status after mere warnings, so the test is skipped only if the
    // compiled locale is absent as well.
    if (std::system(cmd.c_str()) != 0 && std::system(("test -d " + m_folder + "/de_DE.UTF-8").c_str()) != 0)
      GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
    setenv("LOCPATH", m_folder.c_str(), 1);
    // The name is copied into a string because a later setlocale call may overwrite the one
    // returned. If the skip above was taken it stays empty, and TearDown leaves the locale alone.
    m_saved = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "the compiled locale does not load";
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  }
  // GoogleTest calls this after a skip or failure in SetUp too, so each step must also work when
  // the setup stopped halfway.
  void TearDown() override {
    if (!m_saved.empty()) std::setlocale(LC_ALL, m_saved.c_str());
    unsetenv("LOCPATH");
    std::system(("rm -rf " + m_folder).c_str());
  }
  std::string m_folder, m_saved;
};

// Under this locale the C functions write 1,5 and stop reading "1.5" at the point, which would
// give 1. Both directions must keep using the point, whatever locale the host program has set.
TEST_F(DecimalComma, NumbersStayLocaleFree) {
  DS ds = NewDS();
  const std::vector<ShowCase> shown = {
      {"FL", LE<float>({1.5f}), "1.500000"},
      {"FD", LE<double>({1.5, 2.0}), "1.5\\2"},
      {"DS", "1.5 ", "1.5 "},
      {"SV", LE<int64_t>({-1}), "-1"},
      {"TM", "101502.5", "10:15:02.500000"},
  };
  for (const ShowCase& c : shown) {
    pDICOMELEMENT p = Put(*ds, kTag, V_UINT16((c.vr[0] << 8) | c.vr[1]), c.bytes);
    EXPECT_EQ(ShownA(*ds, p), c.text) << c.vr;
    // The next case uses the same tag, so the element has to go first.
    ds->DeleteElement(p);
  }
  pDICOMELEMENT fd = Put(*ds, kTag, VR("FD"), "");
  EXPECT_EQ(ds->SetConvertValueA(fd, "1.5\\-2.25", 2), 1);
  EXPECT_EQ(Hex(ValueBytes(*ds, fd)), Hex(LE<double>({1.5, -2.25})));
  pDICOMELEMENT fl = Put(*ds, kTag + 1, VR("FL"), "");
  EXPECT_EQ(ds->SetConvertValue(fl, u"0.5", 1), 1);
  EXPECT_EQ(Hex(ValueBytes(*ds, fl)), Hex(LE<float>({0.5f})));
  pDICOMELEMENT dsv = Put(*ds, kTag + 2, VR("DS"), "");
  EXPECT_EQ(ds->SetConvertValueA(dsv, "1.5", 1), 1);
  EXPECT_EQ(ShownA(*ds, dsv).find(','), std::string::npos);
}

}  // namespace
