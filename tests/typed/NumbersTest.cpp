// Numbers as text: DS written from doubles, IS and DS read as the C library reads them,
// and both unchanged by a decimal-comma locale.
#include "TypedSupport.hpp"

#include "interop/Peer.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace typedtest;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The DS grammar: a fixed or floating point number.
bool IsValidDS(const std::string& s) {
  // Static, so the costly pattern is built once. It wants at least one digit but none after the
  // point, so "1." and "1.e+300" pass and a lone "." does not.
  static const std::regex re(R"(^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$)");
  return std::regex_match(s, re);
}

// Significant digits of a DS mantissa.
int SignificantDigits(const std::string& s) {
  int n = 0;
  bool bLead = true;
  for (char c : s) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    // Zeros count only after the first other digit: "0.25" has two significant digits, "100" has
    // three.
    if (bLead && c == '0') continue;
    bLead = false;
    ++n;
  }
  // "-0" has no digit other than zero; it counts as one so that the tolerance computed from this
  // stays at a factor of 1.
  return std::max(n, 1);
}

// A double as its bits, so that logs compare exactly and print without the locale.
std::string Bits(double d) {
  V_UINT64 u;
  memcpy(&u, &d, 8);
  // A 64-bit number needs at most 16 hexadecimal digits. to_chars writes no closing zero, hence
  // the string is built up to r.ptr.
  char t[24];
  const auto r = std::to_chars(t, t + sizeof t, u, 16);
  return std::string(t, r.ptr);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

struct DSRow {
  double v;
  const char* pszText;  // null: the setter must fail
};

// Sixteen characters are the limit, and sign, point and exponent use them too: 1/3 keeps 14 digits
// after "0.", while 6.66666666666667e-06 keeps 11 because "e-06" takes four. Plain whole numbers
// lose their point here, but "1.e+300" keeps it before the exponent.
const DSRow kDSRows[] = {
    {1.0, "1"},
    {0.25, "0.25"},
    {0.1, "0.1"},
    {100.0, "100"},
    {-0.0, "-0"},
    {1.0 / 3.0, "0.33333333333333"},
    {6.66666666666667e-06, "6.6666666667e-06"},
    {1.23456789012346e+17, "1.2345678901e+17"},
    {-123456789012346.0, "-123456789012346"},
    {1e300, "1.e+300"},
    {5e-324, "4.940656458e-324"},
    {kNaN, nullptr},
    {kInf, nullptr},
    {-kInf, nullptr},
};

// The IS and DS texts of the table, as one multi-valued element each, and a few more
// prefixes that strtod and strtol read in their own way.
const char* const kNumberTexts[] = {"2147483647", "2147483648", "-2147483649", "  12 ", "+5", "1A", "abc", "",
                                    "1e", "1e+", ".5", "5.", "-.5e1", "0x1A", "0x", "+-5", "1e400", "-1e400",
                                    "1e-400", "9223372036854775808", "\t7", "1,5", "1.5"};

// No text in the table contains a backslash, so value i of the element is entry i. The empty entry
// becomes two separators in a row and must still count as a value.
std::string Joined() {
  std::string s;
  for (size_t i = 0; i < std::size(kNumberTexts); ++i) {
    if (i) s += '\\';
    s += kNumberTexts[i];
  }
  return s;
}

// Everything the number conversions produce, as a log of exact results. The same log
// must come out whatever the locale.
std::vector<std::string> NumberLog() {
  std::vector<std::string> log;
  Values v;
  const std::string joined = Joined();
  pDICOMELEMENT is = v.Add(VR("IS"), joined);
  pDICOMELEMENT ds = v.Add(VR("DS"), joined);
  const V_UINT32 n = v->GetCountValue(is);
  log.push_back("count " + std::to_string(n));
  const V_UINT32* pIS = v->GetLongValue(is, 0, n);
  const double* pDS = v->GetDoubleValue(ds, 0, n);
  std::vector<V_INT64> big(n, 0x5A5A);
  const V_UINT16 nBig = v->GetLong64Value(is, big.data(), 0, n);
  log.push_back("long64 " + std::to_string(nBig));
  // The pointers are tested in the loop because ASSERT cannot be used in a function that returns a
  // value.
  for (V_UINT32 i = 0; i < n && pIS && pDS; ++i)
    log.push_back(std::to_string(V_INT32(pIS[i])) + " " + Bits(pDS[i]) + " " + std::to_string(big[i]));
  for (const DSRow& r : kDSRows) {
    pDICOMELEMENT p = v.Add(VR("DS"), "");
    log.push_back(std::to_string(v->SetDoubleValue(p, &r.v, 1)) + " " + v.Bytes(p));
  }
  double d[3] = {};
  log.push_back("find " + std::to_string(v->FindGetValue(nullptr, ds->nTag, d, 0, 3, 4)) + " " + Bits(d[0]) + " " +
                Bits(d[1]) + " " + Bits(d[2]));
  // Stored as "1.5 ", a line of its own that the locale test looks for at the end.
  const double one = 1.5;
  pDICOMELEMENT set = v->FindSetValue(nullptr, 0x00281050, &one, 1, 4);
  log.push_back(set ? v.Bytes(set) : "<null>");
  return log;
}

}  // namespace

TEST(DSText, FromDoublesFitsSixteenCharactersAndReadsBack) {
  Values v;
  for (const DSRow& r : kDSRows) {
    SCOPED_TRACE(r.pszText ? r.pszText : "non-finite");
    pDICOMELEMENT p = v.Add(VR("DS"), "");
    const int nResult = v->SetDoubleValue(p, &r.v, 1);
    if (!r.pszText) {
      EXPECT_EQ(nResult, 0);
      EXPECT_EQ(p->nLength, 0u) << "a failed setter stores nothing";
      continue;
    }
    ASSERT_EQ(nResult, 1);
    const std::string stored = v.Bytes(p);
    EXPECT_EQ(stored.size() % 2, 0u);
    const std::string text = Trimmed(stored);
    EXPECT_EQ(text, r.pszText);
    EXPECT_LE(text.size(), 16u);
    EXPECT_TRUE(IsValidDS(text)) << text;
    const double back = std::strtod(text.c_str(), nullptr);
    // The error allowed is one unit of the last digit kept, relative to the value: 14 digits for
    // 1/3 give 10^-13 of it. For -0.0 both sides are 0.
    EXPECT_LE(std::fabs(back - r.v), std::fabs(r.v) * std::pow(10.0, 1 - SignificantDigits(text))) << text;
    // -0.0 and 0.0 compare equal, so the comparison above would not notice a lost sign.
    EXPECT_EQ(std::signbit(back), std::signbit(r.v));
    // And through the typed getter, which parses what was stored.
    v->FreeValue(p);
    const double* pBack = v->GetDoubleValue(p, 0, 1);
    ASSERT_TRUE(pBack);
    // Equality is exact: the getter must parse the stored text to the same double as strtod.
    EXPECT_EQ(*pBack, back);
  }
}

TEST(DSText, FindSetValueKeepsTheFinalPoint) {
  struct Row {
    double v;
    const char* pszText;
  };
  // The point is kept where SetDoubleValue drops it: 1.0 is "1." here and "1" there. 0.25 has its
  // point already and gains nothing.
  const Row rows[] = {{1.0, "1."}, {100.0, "100."}, {0.25, "0.25"}, {1e300, "1.e+300"}};
  for (const Row& r : rows) {
    Values v;
    pDICOMELEMENT p = v->FindSetValue(nullptr, 0x00281050, &r.v, 1, 4);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nVR, VR("DS"));
    EXPECT_EQ(Trimmed(v.Bytes(p)), r.pszText);
  }
  // Shortened texts keep their point too and still fit.
  for (const DSRow& r : kDSRows) {
    if (!r.pszText) continue;
    Values v;
    pDICOMELEMENT p = v->FindSetValue(nullptr, 0x00281050, &r.v, 1, 4);
    ASSERT_TRUE(p);
    const std::string text = Trimmed(v.Bytes(p));
    // The row -123456789012346 shows why this needs checking: its 16 characters are full without a
    // point, so it needs another, shorter form here.
    EXPECT_LE(text.size(), 16u) << text;
    EXPECT_TRUE(IsValidDS(text)) << text;
    EXPECT_NE(text.find('.'), std::string::npos) << text;
  }
  // The store: "1" padded to 2 bytes, "0.1" to 4, and "1." unpadded.
  Values v;
  pDICOMELEMENT a = v.Add(VR("DS"), "");
  const double one = 1.0, tenth = 0.1;
  ASSERT_EQ(v->SetDoubleValue(a, &one, 1), 1);
  EXPECT_EQ(v.Bytes(a), "1 ");
  // The second call replaces the first value; nothing is appended.
  ASSERT_EQ(v->SetDoubleValue(a, &tenth, 1), 1);
  EXPECT_EQ(v.Bytes(a), "0.1 ");
  pDICOMELEMENT b = v->FindSetValue(nullptr, 0x00281050, &one, 1, 4);
  ASSERT_TRUE(b);
  EXPECT_EQ(v.Bytes(b), "1.");
  // NaN cannot be a DS: nothing is inserted.
  EXPECT_EQ(v->FindSetValue(nullptr, 0x00281051, &kNaN, 1, 4), nullptr);
  EXPECT_EQ(v->FindFirstElement(nullptr, 0x00281051, TRUE), nullptr);
}

TEST(NumberText, ReadsAsTheCLibraryDoesWithClampsAndSaturation) {
  Values v;
  const std::string joined = Joined();
  pDICOMELEMENT is = v.Add(VR("IS"), joined);
  pDICOMELEMENT ds = v.Add(VR("DS"), joined);
  const V_UINT32 n = std::size(kNumberTexts);
  ASSERT_EQ(v->GetCountValue(is), n);
  ASSERT_EQ(v->GetCountValue(ds), n);
  // The getter hands out unsigned values for IS too. Signed and unsigned integers of one width may
  // alias, so the same memory can be read as signed.
  const auto* pIS = reinterpret_cast<const V_INT32*>(v->GetLongValue(is, 0, n));
  const double* pDS = v->GetDoubleValue(ds, 0, n);
  ASSERT_TRUE(pIS && pDS);
  std::vector<V_INT64> big(n);
  ASSERT_EQ(v->GetLong64Value(is, big.data(), 0, n), DICOM_SUCCESS);
  for (V_UINT32 i = 0; i < n; ++i) {
    // Each value is trimmed of spaces before it is read.
    std::string t = kNumberTexts[i];
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    SCOPED_TRACE("\"" + t + "\"");
    // The reference: the C library in the "C" locale (the test's locale), 64-bit long.
    errno = 0;
    // Base 10 stops at the x of "0x1A" and yields 0, whereas strtod below reads the same text as
    // hexadecimal, 26. The 64-bit result is then clamped, as the 32-bit getter must do.
    const long l = std::strtol(t.c_str(), nullptr, 10);
    const long clamped = std::clamp<long>(l, -2147483648L, 2147483647L);
    EXPECT_EQ(pIS[i], clamped);
    EXPECT_EQ(big[i], l);
    const double d = std::strtod(t.c_str(), nullptr);
    // NaN has many bit patterns, so it is compared by kind. Other results are compared by bits,
    // which also tells -0 from 0.
    if (std::isnan(d))
      EXPECT_TRUE(std::isnan(pDS[i]));
    else
      EXPECT_EQ(Bits(pDS[i]), Bits(d)) << pDS[i] << " vs " << d;
  }
  // The table's figures, stated once: saturation, 1 for "1A", 0 for "abc" and "".
  EXPECT_EQ(pIS[1], 2147483647);
  // Written as a difference because 2147483648 does not fit an int.
  EXPECT_EQ(pIS[2], -2147483647 - 1);
  EXPECT_EQ(pIS[3], 12);
  EXPECT_EQ(pIS[5], 1);
  EXPECT_EQ(pIS[6], 0);
  EXPECT_EQ(pIS[7], 0);
  // The 64-bit getter keeps the value that the 32-bit one cut to 2147483647.
  EXPECT_EQ(big[1], 2147483648LL);
}

TEST(NumberText, Long64SaturatesAndChecksItsArguments) {
  Values v;
  pDICOMELEMENT is = v.Add(VR("IS"), "9223372036854775807\\9223372036854775808\\-9223372036854775809\\ 42 ");
  // Four texts and five slots: the ones show whether the call writes past its count.
  V_INT64 out[5] = {1, 1, 1, 1, 1};
  ASSERT_EQ(v->GetLong64Value(is, out, 0, 4), DICOM_SUCCESS);
  EXPECT_EQ(out[0], std::numeric_limits<V_INT64>::max());
  EXPECT_EQ(out[1], std::numeric_limits<V_INT64>::max());
  EXPECT_EQ(out[2], std::numeric_limits<V_INT64>::min());
  EXPECT_EQ(out[3], 42);
  EXPECT_EQ(out[4], 1) << "nothing past the count";
  // From an index; past the known count the request is refused.
  V_INT64 one = 0;
  ASSERT_EQ(v->GetLong64Value(is, &one, 3, 1), DICOM_SUCCESS);
  EXPECT_EQ(one, 42);
  ASSERT_EQ(v->GetCountValue(is), 4u);
  // Index 3 and two values would need a fifth value.
  EXPECT_EQ(v->GetLong64Value(is, out, 3, 2), DICOM_ERROR_PARAMETER);
  // In 32 bits the sum would wrap to 1 and pass as being within the four values.
  EXPECT_EQ(v->GetLong64Value(is, out, 0xFFFFFFFF, 2), DICOM_ERROR_PARAMETER) << "the sum is taken in 64 bits";
  EXPECT_EQ(v->GetLong64Value(is, nullptr, 0, 1), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(v->GetLong64Value(nullptr, out, 0, 1), DICOM_ERROR_PARAMETER);
  // The four bytes are a complete SL value, so it is the VR that is refused.
  EXPECT_EQ(v->GetLong64Value(v.Add(VR("SL"), std::string(4, '\1')), out, 0, 1), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(v->GetLong64Value(v.Add(VR("IS"), ""), out, 0, 1), DICOM_ERROR_PARAMETER);
}

TEST(NumberText, IdenticalUnderADecimalCommaLocale) {
  // Taken first, under the locale the test started with, as the reference for the second log.
  const std::vector<std::string> before = NumberLog();
  if (access("/usr/bin/localedef", X_OK) != 0 && access("/usr/sbin/localedef", X_OK) != 0) {
    // Under CI a missing tool is a failure, so that this test cannot silently drop out there.
    if (vktest::UnderCI()) FAIL() << "localedef missing under CI (package locales or libc-bin)";
    GTEST_SKIP() << "localedef not found; cannot make a decimal-comma locale";
  }
  std::string dir = ::testing::TempDir() + "vklocXXXXXX";
  // mkdtemp replaces the six X in place, which is why it gets the string's own buffer.
  ASSERT_TRUE(mkdtemp(dir.data()));
  const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  struct stat st{};
  if (rc != 0 || stat((dir + "/de_DE.UTF-8").c_str(), &st) != 0) {
    (void)std::system(("rm -rf '" + dir + "'").c_str());
    if (vktest::UnderCI()) FAIL() << "localedef could not make de_DE.UTF-8";
    GTEST_SKIP() << "localedef could not make de_DE.UTF-8 (locale sources missing?)";
  }
  // Tells setlocale where to find the locale just made, so it must be set before that call. Only
  // LC_NUMERIC is switched.
  setenv("LOCPATH", dir.c_str(), 1);
  const bool bSet = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  std::vector<std::string> after;
  bool bComma = false, bCLibraryFollows = false;
  if (bSet) {
    bComma = std::localeconv()->decimal_point[0] == ',';
    // A C library that follows the locale stops at the point and reads 1.
    bCLibraryFollows = std::strtod("1.5", nullptr) == 1.0;
    after = NumberLog();
  }
  // Locale, environment and directory are put back before the first ASSERT below. A failed ASSERT
  // returns at once and would leave later tests with a decimal comma.
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_TRUE(bSet) << "setlocale refused the locale made in " << dir;
  ASSERT_TRUE(bComma);
  ASSERT_TRUE(bCLibraryFollows) << "the locale must change what strtod reads, or the test proves nothing";
  EXPECT_EQ(after, before);
  // The input "1,5" is not logged itself, only what was read from it, so a comma can come only
  // from a conversion.
  for (const std::string& line : after) EXPECT_EQ(line.find(','), std::string::npos) << line;
  EXPECT_NE(std::find(after.begin(), after.end(), std::string("1.5 ")), after.end()) << "FindSetValue stored 1.5";
}
