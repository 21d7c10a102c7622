// Typed values read from and written as text and bytes: dates, times and date-times with
// their ranges, strings and their trimming, binary units, the cache's life and bounds,
// and the wide strings of the character-set layer.
#include "TypedSupport.hpp"

#include <cstring>

using namespace typedtest;

namespace {

// Fields are compared one by one rather than as raw memory, so any padding inside the structure
// has no part in the result.
bool Same(const VALUEDATE& a, const VALUEDATE& b) {
  return a.nYear == b.nYear && a.nMonth == b.nMonth && a.nDay == b.nDay;
}
bool Same(const VALUETIME& a, const VALUETIME& b) {
  return a.nHours == b.nHours && a.nMinutes == b.nMinutes && a.nSeconds == b.nSeconds && a.nFractions == b.nFractions;
}
// Splits the date-time into a date and a time, hands them to the two overloads above, and compares
// the offset on its own, since neither half carries it.
bool Same(const VALUEDATETIME& a, const VALUEDATETIME& b) {
  return Same(VALUEDATE{a.nYear, a.nMonth, a.nDay}, VALUEDATE{b.nYear, b.nMonth, b.nDay}) &&
         Same(VALUETIME{a.nHours, a.nMinutes, a.nSeconds, a.nFractions},
              VALUETIME{b.nHours, b.nMinutes, b.nSeconds, b.nFractions}) &&
         a.nOffset == b.nOffset;
}

// Plays two parts: in the single-date table it marks a row whose read must return null, and in the
// range tests it is what the getter puts into the second date when the range has only one end.
constexpr VALUEDATE kNoDate{0xFFFF, 0xFFFF, 0xFFFF};
// The fraction goes up to 999999 and so needs more than 16 bits, yet an absent time is marked with
// 65535 there, not with all bits set.
constexpr VALUETIME kNoTime{0xFFFF, 0xFFFF, 0xFFFF, 65535};
constexpr VALUEDATETIME kNoDateTime{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 65535, 65535};

// Numbers are printed without leading zeros, so the part after the point is a count of
// microseconds and not a decimal fraction: a quarter second shows as ".250000", but 500
// microseconds show as ".500".
std::string Show(const VALUETIME& t) {
  return std::to_string(t.nHours) + ":" + std::to_string(t.nMinutes) + ":" + std::to_string(t.nSeconds) + "." +
         std::to_string(t.nFractions);
}

}  // namespace

TEST(DatesAndTimes, SingleValuesReadTheirFields) {
  struct DateRow {
    const char* pszText;
    VALUEDATE expect;
  };
  // Missing parts read as 0. In "2010013" the single digit left after the month is no full day, so
  // the day is 0 as in "201001". A trailing hyphen makes the text a range, which the single-value
  // getter refuses with null.
  const DateRow dates[] = {
      {"20100131", {2010, 1, 31}}, {"2010.01.31", {2010, 1, 31}}, {"201001", {2010, 1, 0}},
      {"2010013", {2010, 1, 0}},   {"2010", {2010, 0, 0}},        {"20100131-", kNoDate},
  };
  for (const DateRow& r : dates) {
    Values v;
    pDICOMELEMENT p = v.Add(VR("DA"), r.pszText);
    // The element has had no typed read yet, so this also runs FreeValue on an element with
    // nothing read before it.
    v->FreeValue(p);
    const VALUEDATE* d = v->GetDateValue(p, 0, 1);
    if (Same(r.expect, kNoDate)) {
      EXPECT_EQ(d, nullptr) << r.pszText;
      continue;
    }
    // ASSERT and not EXPECT, because the next line dereferences the pointer.
    ASSERT_TRUE(d) << r.pszText;
    EXPECT_TRUE(Same(*d, r.expect)) << r.pszText << ": " << d->nYear << "-" << d->nMonth << "-" << d->nDay;
  }

  struct TimeRow {
    const char* pszText;
    VALUETIME expect;
  };
  // Fractions are microseconds: ".5" is filled up on the right to 500000, and ".123456789" is cut
  // after six digits to 123456, where rounding would give 123457. Colons are optional, and missing
  // minutes or seconds are 0.
  const TimeRow times[] = {
      {"1015", {10, 15, 0, 0}},
      {"101502.5", {10, 15, 2, 500000}},
      {"10:15:02.5", {10, 15, 2, 500000}},
      {"101502.123456789", {10, 15, 2, 123456}},
      {"101502", {10, 15, 2, 0}},
      {"10", {10, 0, 0, 0}},
  };
  for (const TimeRow& r : times) {
    Values v;
    const VALUETIME* t = v->GetTimeValue(v.Add(VR("TM"), r.pszText), 0, 1);
    ASSERT_TRUE(t) << r.pszText;
    EXPECT_TRUE(Same(*t, r.expect)) << r.pszText << ": " << Show(*t);
  }

  struct DateTimeRow {
    const char* pszText;
    VALUEDATETIME expect;
  };
  // The offset is the signed decimal number formed by its digits, not a count of minutes: "+0530"
  // gives 530 and "-0500" gives -500. Five digits are taken whole, as 12345. An offset may follow
  // directly after the year, and all the parts between are then 0.
  const DateTimeRow dateTimes[] = {
      {"20100131101502.5+0530", {2010, 1, 31, 10, 15, 2, 500000, 530}},
      {"20100131101502-0500", {2010, 1, 31, 10, 15, 2, 0, -500}},
      {"20100131101502.123456789+12345", {2010, 1, 31, 10, 15, 2, 123456, 12345}},
      {"2010.01.31.10:15:02.5", {2010, 1, 31, 10, 15, 2, 500000, 0}},
      {"2010+0100", {2010, 0, 0, 0, 0, 0, 0, 100}},
      {"201001311015", {2010, 1, 31, 10, 15, 0, 0, 0}},
  };
  for (const DateTimeRow& r : dateTimes) {
    Values v;
    const VALUEDATETIME* d = v->GetDateTimeValue(v.Add(VR("DT"), r.pszText), 0, 1);
    ASSERT_TRUE(d) << r.pszText;
    EXPECT_TRUE(Same(*d, r.expect)) << r.pszText << ": " << d->nYear << " " << d->nMonth << " " << d->nDay << " "
                                    << d->nHours << " " << d->nMinutes << " " << d->nSeconds << " " << d->nFractions
                                    << " " << d->nOffset;
  }
}

TEST(DatesAndTimes, SettersWriteTheFixedForms) {
  Values v;
  pDICOMELEMENT da = v.Add(VR("DA"), "");
  // The year 999 is written with four digits as 0999. Two dates and the backslash make 8 + 1 + 8 =
  // 17 bytes, so one space brings the value to an even length.
  const VALUEDATE d[2] = {{2010, 1, 31}, {999, 2, 3}};
  ASSERT_EQ(v->SetDateValue(da, d, 2), 1);
  EXPECT_EQ(v.Bytes(da), "20100131\\09990203 ");
  pDICOMELEMENT tm = v.Add(VR("TM"), "");
  // The setter writes all six fraction digits, so 500 microseconds become ".000500". That is 13
  // characters and a padding space.
  const VALUETIME t{9, 5, 2, 500};
  ASSERT_EQ(v->SetTimeValue(tm, &t, 1), 1);
  EXPECT_EQ(v.Bytes(tm), "090502.000500 ");
  pDICOMELEMENT dt = v.Add(VR("DT"), "");
  // The setter writes a sign and four digits: 530 becomes +0530 and -500 becomes -0500. The offset
  // 12345 has no four-digit form and is written as +0000, although the getter accepts five digits.
  // Three values of 26 characters and two backslashes make 80 bytes, which need no padding.
  const VALUEDATETIME dts[3] = {{2010, 1, 31, 10, 15, 2, 500000, 530},
                                {2010, 1, 31, 10, 15, 2, 0, -500},
                                {2010, 1, 31, 10, 15, 2, 0, 12345}};
  ASSERT_EQ(v->SetDateTimeValue(dt, dts, 3), 1);
  EXPECT_EQ(v.Bytes(dt), "20100131101502.500000+0530\\20100131101502.000000-0500\\20100131101502.000000+0000");
  pDICOMELEMENT as = v.Add(VR("AS"), "");
  // The number is filled up to three digits, so 45 with 'Y' gives the four bytes "045Y". The unit
  // 'X' makes the setter return 0.
  const VALUEAGE age{45, 'Y'}, bad{45, 'X'};
  ASSERT_EQ(v->SetAgeValue(as, &age, 1), 1);
  EXPECT_EQ(v.Bytes(as), "045Y");
  EXPECT_EQ(v->SetAgeValue(as, &bad, 1), 0);
  EXPECT_EQ(v.Bytes(as), "045Y") << "an invalid unit stores nothing";
  const VALUEAGE* pAge = v->GetAgeValue(as, 0, 1);
  ASSERT_TRUE(pAge);
  EXPECT_EQ(pAge->nNumber, 45);
  EXPECT_EQ(pAge->nReference, 'Y');
  // Each setter checks the VR first.
  EXPECT_EQ(v->SetDateValue(tm, d, 1), 0);
  EXPECT_EQ(v->SetTimeValue(da, &t, 1), 0);
  EXPECT_EQ(v.Bytes(tm), "090502.000500 ");
}

TEST(Ranges, EveryKindWithEmptyPieces) {
  struct Row {
    const char* pszText;
    V_UINT32 nIndex;
    V_UINT16 nResult;
    V_UINT32 nKind;
    VALUEDATE d1, d2;
  };
  // Two counts matter here. The index is first checked against all pieces, empty ones included,
  // and then picks among the non-empty ones. "20100131\\" followed by a second backslash has three
  // pieces, so index 2 is accepted, but only one piece has text and the record comes back zeroed.
  // Plain "20100131" has one piece, so index 1 is an error.
  const Row rows[] = {
      {"20100131", 0, DICOM_SUCCESS, RANGE_SINGLE, {2010, 1, 31}, kNoDate},
      {"20100131-", 0, DICOM_SUCCESS, RANGE_FROM, {2010, 1, 31}, kNoDate},
      {"-20100131", 0, DICOM_SUCCESS, RANGE_UNTIL, {2010, 1, 31}, kNoDate},
      {"20100131-20101231", 0, DICOM_SUCCESS, RANGE_BETWEEN, {2010, 1, 31}, {2010, 12, 31}},
      {"2010-20101231", 0, DICOM_SUCCESS, RANGE_BETWEEN, {2010, 0, 0}, {2010, 12, 31}},
      // Empty pieces are passed over: piece 1 is the second non-empty one.
      {"\\20100131\\\\-20110101", 1, DICOM_SUCCESS, RANGE_UNTIL, {2011, 1, 1}, kNoDate},
      // White space around the whole value is trimmed.
      {" \t20100131-\r", 0, DICOM_SUCCESS, RANGE_FROM, {2010, 1, 31}, kNoDate},
      // Fewer non-empty pieces than the index: a zeroed record, and success.
      {"20100131\\\\", 2, DICOM_SUCCESS, RANGE_SINGLE, {0, 0, 0}, {0, 0, 0}},
      // An index past the values counted with their empty pieces.
      {"20100131", 1, DICOM_ERROR_PARAMETER, 0, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pszText);
    Values v;
    pDICOMELEMENT p = v.Add(VR("DA"), r.pszText);
    VALUEDATERANGE range;
    // Filled with a pattern so that a field the getter leaves unwritten shows up as a mismatch
    // instead of passing as a zero.
    memset(&range, 0x5A, sizeof range);
    ASSERT_EQ(v->GetDateRangeValue(p, r.nIndex, &range), r.nResult);
    // After an error only the result code is checked; the contents of the record are not relied
    // on.
    if (r.nResult != DICOM_SUCCESS) continue;
    EXPECT_EQ(range.nRangeKind, r.nKind);
    EXPECT_TRUE(Same(range.Date1, r.d1)) << range.Date1.nYear << " " << range.Date1.nMonth << " " << range.Date1.nDay;
    EXPECT_TRUE(Same(range.Date2, r.d2)) << range.Date2.nYear;
  }

  Values v;
  // TM 1015-1130: not a single time, but a range between two.
  pDICOMELEMENT tm = v.Add(VR("TM"), "1015-1130");
  Reports reports;
  reports.Attach(v.ds());
  EXPECT_EQ(v->GetTimeValue(tm, 0, 1), nullptr);
  // The refused single read must reach the callback exactly once, with the element itself and the
  // bad-element code.
  ASSERT_EQ(reports.calls.size(), 1u);
  EXPECT_EQ(reports.calls[0].first, tm);
  EXPECT_EQ(reports.calls[0].second, DICOM_DEBUG_BAD_ELEMENT);
  // The callback is detached once its one report has been checked, so the later reads are not
  // recorded.
  v->SetDebugDS(nullptr, nullptr);
  VALUETIMERANGE tr;
  ASSERT_EQ(v->GetTimeRangeValue(tm, 0, &tr), DICOM_SUCCESS);
  EXPECT_EQ(tr.nRangeKind, RANGE_BETWEEN);
  EXPECT_EQ(Show(tr.Time1), "10:15:0.0");
  EXPECT_EQ(Show(tr.Time2), "11:30:0.0");
  pDICOMELEMENT tm2 = v.Add(VR("TM"), "101502.25-");
  ASSERT_EQ(v->GetTimeRangeValue(tm2, 0, &tr), DICOM_SUCCESS);
  EXPECT_EQ(tr.nRangeKind, RANGE_FROM);
  EXPECT_EQ(Show(tr.Time1), "10:15:2.250000");
  // The open end is filled with the marker, not with zeros, which would read as midnight.
  EXPECT_TRUE(Same(tr.Time2, kNoTime));

  // A date-time with a negative offset holds a hyphen: it is read as a range.
  pDICOMELEMENT dt = v.Add(VR("DT"), "20100131101502-0500");
  VALUEDATETIMERANGE dtr;
  ASSERT_EQ(v->GetDateTimeRangeValue(dt, 0, &dtr), DICOM_SUCCESS);
  EXPECT_EQ(dtr.nRangeKind, RANGE_BETWEEN);
  // The text is split at its hyphen, so the left end loses its offset and reads 0 there, while the
  // right end is "0500", read as the year 500.
  EXPECT_TRUE(Same(dtr.DateTime1, VALUEDATETIME{2010, 1, 31, 10, 15, 2, 0, 0}));
  EXPECT_EQ(dtr.DateTime2.nYear, 500);
  // A plus sign does not split the text: the offset 530 stays with the first end, and the hyphen
  // after it makes the range open.
  pDICOMELEMENT dt2 = v.Add(VR("DT"), "20100131101502.5+0530-");
  ASSERT_EQ(v->GetDateTimeRangeValue(dt2, 0, &dtr), DICOM_SUCCESS);
  EXPECT_EQ(dtr.nRangeKind, RANGE_FROM);
  EXPECT_TRUE(Same(dtr.DateTime1, VALUEDATETIME{2010, 1, 31, 10, 15, 2, 500000, 530}));
  EXPECT_TRUE(Same(dtr.DateTime2, kNoDateTime));

  // The arguments and the VR are checked.
  EXPECT_EQ(v->GetDateRangeValue(tm, 0, nullptr), DICOM_ERROR_PARAMETER);
  // The pointer is not null here, so the refusal rests on the VR alone: tm is a TM element. The
  // cast only supplies an address of another record type.
  EXPECT_EQ(v->GetDateRangeValue(tm, 0, reinterpret_cast<VALUEDATERANGE*>(&dtr)), DICOM_ERROR_PARAMETER);
  EXPECT_EQ(v->GetTimeRangeValue(nullptr, 0, &tr), DICOM_ERROR_PARAMETER);
}

TEST(Ranges, SettersWriteEachKindAndReadBack) {
  Values v;
  pDICOMELEMENT da = v.Add(VR("DA"), "");
  // The fifth record has a kind that none of the RANGE values used here stand for. Coming after
  // valid records it is written as an empty piece and does not fail the call.
  const VALUEDATERANGE r[5] = {{RANGE_SINGLE, {2010, 1, 31}, {}},
                               {RANGE_FROM, {2010, 2, 1}, {}},
                               {RANGE_UNTIL, {2010, 3, 1}, {}},
                               {RANGE_BETWEEN, {2010, 4, 1}, {2010, 5, 1}},
                               {7, {1, 1, 1}, {}}};
  ASSERT_EQ(v->SetDateRangeValue(da, r, 5), 1);
  // The pieces take 8, 9, 9, 17 and 0 bytes, and four backslashes make 47, so a space is added.
  // The last backslash belongs to the empty fifth piece.
  EXPECT_EQ(v.Bytes(da), "20100131\\20100201-\\-20100301\\20100401-20100501\\ ");
  // Stops at four because the fifth piece is empty and has no range to read back.
  for (V_UINT32 i = 0; i < 4; ++i) {
    VALUEDATERANGE back;
    ASSERT_EQ(v->GetDateRangeValue(da, i, &back), DICOM_SUCCESS);
    EXPECT_EQ(back.nRangeKind, r[i].nRangeKind) << i;
    EXPECT_TRUE(Same(back.Date1, r[i].Date1)) << i;
    // The second date was zero in the records with one end, but it comes back as the marker. Only
    // the BETWEEN record returns the date it was given.
    EXPECT_TRUE(Same(back.Date2, i == 3 ? r[i].Date2 : kNoDate)) << i;
  }
  // A first record of an unknown kind, or no array, stores nothing.
  const std::string before = v.Bytes(da);
  // The same unknown kind that gave an empty piece in fifth place refuses the whole call when it
  // stands first.
  EXPECT_EQ(v->SetDateRangeValue(da, r + 4, 1), 0);
  EXPECT_EQ(v->SetDateRangeValue(da, nullptr, 1), 0);
  EXPECT_EQ(v.Bytes(da), before);

  pDICOMELEMENT tm = v.Add(VR("TM"), "");
  const VALUETIMERANGE t{RANGE_BETWEEN, {10, 15, 0, 0}, {11, 30, 0, 250000}};
  ASSERT_EQ(v->SetTimeRangeValue(tm, &t, 1), 1);
  EXPECT_EQ(v.Bytes(tm), "101500.000000-113000.250000 ");
  pDICOMELEMENT dt = v.Add(VR("DT"), "");
  // An UNTIL range keeps its end in DateTime1, not in DateTime2. The offset is positive, so the
  // leading hyphen is the only one in the text and the value reads back whole.
  const VALUEDATETIMERANGE d{RANGE_UNTIL, {2010, 1, 31, 10, 15, 2, 5, 100}, {}};
  ASSERT_EQ(v->SetDateTimeRangeValue(dt, &d, 1), 1);
  EXPECT_EQ(v.Bytes(dt), "-20100131101502.000005+0100 ");
  VALUEDATETIMERANGE back;
  ASSERT_EQ(v->GetDateTimeRangeValue(dt, 0, &back), DICOM_SUCCESS);
  EXPECT_EQ(back.nRangeKind, RANGE_UNTIL);
  EXPECT_TRUE(Same(back.DateTime1, d.DateTime1));
  EXPECT_EQ(v->SetTimeRangeValue(dt, &t, 1), 0) << "the VR is checked";
}

TEST(Strings, SplitTrimAndStoreAsTheRulesSay) {
  struct Row {
    V_UINT16 nVR;
    std::string bytes;
    std::vector<std::string> values;
  };
  // CS, UC and PN split at the backslash, and an empty piece counts as a value, so "Doe^John" with
  // a backslash after it has two. In UT and UR the backslash is ordinary text. LT and UT also keep
  // their outer spaces, and the zero byte that pads a UI is not part of its value.
  const Row rows[] = {
      {VR("CS"), "  AB \\CD  ", {"AB", "CD"}},
      {VR("CS"), "A\\\\B ", {"A", "", "B"}},
      {VR("LT"), "  some text ", {"  some text "}},
      {VR("UT"), "a\\b ", {"a\\b "}},
      {VR("UR"), "http://x/\\yz", {"http://x/\\yz"}},
      {VR("UI"), std::string("1.2.3\0", 6), {"1.2.3"}},
      {VR("UC"), " x \\ y", {"x", "y"}},
      {VR("PN"), "Doe^John\\", {"Doe^John", ""}},
  };
  for (const Row& r : rows) {
    Values v;
    pDICOMELEMENT p = v.Add(r.nVR, r.bytes);
    EXPECT_EQ(v->GetCountValue(p), r.values.size()) << r.bytes;
    EXPECT_EQ(Strings(v.ds(), p), r.values) << r.bytes;
  }

  Values v;
  pDICOMELEMENT cs = v.Add(VR("CS"), "");
  // The input is two zero-ended strings back to back; the zero that ends the literal also ends the
  // second one.
  ASSERT_EQ(v->SetStringValueA(cs, "  a \0 b ", 2), 1);
  // The outer spaces and the one before the backslash are gone, but the space in front of "b"
  // stays.
  EXPECT_EQ(v.Bytes(cs), "a\\ b");
  pDICOMELEMENT lt = v.Add(VR("LT"), "");
  ASSERT_EQ(v->SetStringValueA(lt, "  a \0 b ", 2), 1);
  EXPECT_EQ(v.Bytes(lt), "  a \\ b ") << "text is joined untouched";
  pDICOMELEMENT ui = v.Add(VR("UI"), "");
  ASSERT_EQ(v->SetStringValueA(ui, "1.2.3", 1), 1);
  // A UI of odd length is padded with a zero byte, where the text VRs get a space.
  EXPECT_EQ(v.Bytes(ui), std::string("1.2.3\0", 6));
  // Bytes above 0x7F go through unchanged.
  pDICOMELEMENT lo = v.Add(VR("LO"), "");
  ASSERT_EQ(v->SetStringValueA(lo, "M\xC3\xBCller", 1), 1);
  EXPECT_STREQ(v->GetStringValueA(lo, 0, 1), "M\xC3\xBCller");
  EXPECT_EQ(v->SetStringValueA(v.Add(VR("DS"), ""), "1", 1), 0) << "DS is not a string kind";

  // The wide getter: one value, or count values each ended by a zero.
  pDICOMELEMENT abc = v.Add(VR("CS"), "A\\B\\C ");
  V_WCHAR* w = v->GetStringValue(abc, 1, 2);
  ASSERT_TRUE(w);
  // The length is given on both sides because the run contains zeros, at which a string made from
  // the bare pointer would stop.
  EXPECT_EQ(std::u16string(w, 4), std::u16string(u"B\0C\0", 4));
  EXPECT_EQ(U16(v->GetStringValue(abc, 2, 1)), u"C");
  EXPECT_EQ(U16(v->GetStringValue(abc, 0, 0xFFFFFFFF)), u"A") << "0xFFFFFFFF: the one value";
  EXPECT_EQ(v->GetStringValue(abc, 3, 1), nullptr);
}

TEST(Strings, IndexedReadsAreTheStringsBackToBack) {
  Values v;
  std::string text;
  // Value i has i % 7 letters and then a space: value 8 is "i " and every seventh value, starting
  // with the first, is blank. The reads must trim that space, so the lengths checked below are i %
  // 7.
  for (int i = 0; i < 3000; ++i) text += (i ? "\\" : "") + std::string(size_t(i % 7), 'a' + char(i % 26)) + " ";
  pDICOMELEMENT p = v.Add(VR("LO"), text);
  const V_UINT32 n = v->GetCountValue(p);
  ASSERT_EQ(n, 3000u);
  const char* s = v->GetStringValueA(p, 0, n);
  ASSERT_TRUE(s);
  for (V_UINT32 i = 0; i < n; ++i) {
    // This compares addresses, not text: a read of one value must point into the same block that
    // the read of all values returned, at the place where that value starts.
    ASSERT_EQ(v->GetStringValueA(p, i, 1), s) << i;
    ASSERT_EQ(strlen(s), size_t(i % 7)) << i;
    s += strlen(s) + 1;
  }
  // Index = count reads as empty.
  EXPECT_STREQ(v->GetStringValueA(p, n, 0xFFFFFFFF), "");
  // At index = count only the count 0xFFFFFFFF is accepted; asking for one value there is refused.
  EXPECT_EQ(v->GetStringValueA(p, n, 1), nullptr);
}

TEST(BinaryUnits, CountsByteOrderAndTags) {
  Values v;
  pDICOMELEMENT us = v.Add(VR("US"), std::string("\x01\x00\x02\x00\x03\x00", 6));
  EXPECT_EQ(v->GetCountValue(us), 3u);
  const V_UINT16* pUS = v->GetShortValue(us, 0, 3);
  ASSERT_TRUE(pUS);
  EXPECT_EQ(pUS[2], 3);
  pDICOMELEMENT empty = v.Add(VR("US"), "");
  EXPECT_EQ(v->GetCountValue(empty), 0u);
  // An element without any bytes gives null even for "to the end", unlike index = count on an
  // element that has values, which yields a zeroed element.
  EXPECT_EQ(v->GetShortValue(empty, 0, 0), nullptr);
  EXPECT_EQ(v->GetShortValue(empty, 0, 0xFFFFFFFF), nullptr);
  // A tag is stored as two 16-bit halves, group first, each little endian. The bytes 28 00 10 00
  // are therefore 0x00280010, where a plain 32-bit read would give 0x00100028.
  pDICOMELEMENT at = v.Add(VR("AT"), std::string("\x28\x00\x10\x00", 4));
  const V_UINT32* pTag = v->GetLongValue(at, 0, 1);
  ASSERT_TRUE(pTag);
  EXPECT_EQ(*pTag, 0x00280010u);
  const V_UINT32 tags[2] = {0x7FE00010u, 0x00080016u};
  ASSERT_EQ(v->SetLongValue(at, tags, 2), 1);
  EXPECT_EQ(v.Bytes(at), std::string("\xE0\x7F\x10\x00\x08\x00\x16\x00", 8));
  // Kinds are checked against the VR; the added VRs take their kinds.
  EXPECT_EQ(v->GetLongValue(us, 0, 1), nullptr);
  EXPECT_EQ(v->GetFloatValue(at, 0, 1), nullptr);
  const double od[2] = {1.5, -2.0};
  pDICOMELEMENT pOD = v.Add(VR("OD"), "");
  ASSERT_EQ(v->SetDoubleValue(pOD, od, 2), 1);
  const double* pBack = v->GetDoubleValue(pOD, 1, 1);
  ASSERT_TRUE(pBack);
  EXPECT_EQ(*pBack, -2.0);
  pDICOMELEMENT ol = v.Add(VR("OL"), "");
  ASSERT_EQ(v->SetLongValue(ol, tags, 2), 1);
  EXPECT_EQ(v.Bytes(ol), std::string("\x10\x00\xE0\x7F\x16\x00\x08\x00", 8)) << "OL is no tag";
  pDICOMELEMENT sv = v.Add(VR("SV"), std::string(16, '\1'));
  EXPECT_EQ(v->GetCountValue(sv), 2u);
  EXPECT_EQ(v->GetLongValue(sv, 0, 1), nullptr) << "no typed getter for 64-bit integers";
  EXPECT_EQ(v->GetCharValue(sv, 0, 1), nullptr);
  // A partial last unit is not a value.
  pDICOMELEMENT odd = v.Add(VR("FL"), std::string(6, '\0'));
  // Six bytes hold one 4-byte float and two bytes over, which are not counted.
  EXPECT_EQ(v->GetCountValue(odd), 1u);
  EXPECT_EQ(VDicomDS::GetSizeVR(VR("FD")), 8u);
  // A VR that is not known counts in single bytes.
  EXPECT_EQ(VDicomDS::GetSizeVR(VR("ZZ")), 1u);
}

TEST(BinaryUnits, BigEndianDataSetsReadAndWriteLittleEndianValues) {
  Values v;
  V_UINT16 nFlags = 0;
  v->GetInfoDS(nullptr, &nFlags);
  // Set before any element is added, so that every value below is stored under the new byte order.
  // Only the transfer syntax bits are replaced; the other flags stay as they were.
  v->SetFlagsWord(V_UINT16((nFlags & ~DS_TRANSFER_SYNTAX_MASK) | DS_BIG_ENDIAN | DS_EXPLICIT_VR));
  pDICOMELEMENT us = v.Add(VR("US"), "");
  const V_UINT16 w[2] = {0x1234, 0xABCD};
  ASSERT_EQ(v->SetShortValue(us, w, 2), 1);
  std::string stored(4, '\0');
  // Reads the bytes as they are held, with no conversion, which is what makes the big endian order
  // visible; the typed getter below gives back the original numbers.
  ASSERT_TRUE(v->ReadStoredBytes(us, stored.data(), 0, 4));
  EXPECT_EQ(stored, "\x12\x34\xAB\xCD");
  const V_UINT16* pBack = v->GetShortValue(us, 0, 2);
  ASSERT_TRUE(pBack);
  EXPECT_EQ(pBack[1], 0xABCD);
  pDICOMELEMENT at = v.Add(VR("AT"), "");
  const V_UINT32 tag = 0x00280010u;
  ASSERT_EQ(v->SetLongValue(at, &tag, 1), 1);
  ASSERT_TRUE(v->ReadStoredBytes(at, stored.data(), 0, 4));
  // Swapping the little endian form 28 00 10 00 as one 32-bit unit would give 00 10 00 28, with
  // group and element exchanged.
  EXPECT_EQ(stored, std::string("\x00\x28\x00\x10", 4)) << "AT swaps in halves";
  const V_UINT32* pTag = v->GetLongValue(at, 0, 1);
  ASSERT_TRUE(pTag);
  EXPECT_EQ(*pTag, tag);
  V_UINT16 e = 0;
  EXPECT_EQ(v->FindGetValue(nullptr, at->nTag, &e, 0, 1, 1), 1u);
  // The 32-bit tag 0x00280010 read into a 16-bit variable leaves its low half, the element number.
  EXPECT_EQ(e, 0x0010);
}

TEST(Cache, PointersLiveUntilFreeValueAndBoundsAreChecked) {
  Values v;
  pDICOMELEMENT us = v.AddUnits<V_UINT16>(VR("US"), {7, 8, 9});
  const V_UINT16* p = v->GetShortValue(us, 0, 3);
  ASSERT_TRUE(p);
  // A read from index 1 returns a pointer into the cache already built, one unit further on, and
  // not a new copy.
  EXPECT_EQ(v->GetShortValue(us, 1, 0xFFFFFFFF), p + 1);
  // Binary writes leave the cache alone; FreeValue drops it.
  const V_UINT16 other[3] = {1, 2, 3};
  ASSERT_TRUE(v->SetBinaryValue(us, other, 6));
  // The stored bytes are now 1, 2, 3, but the cache still answers with the old pointer and the old
  // 7 until FreeValue is called.
  EXPECT_EQ(v->GetShortValue(us, 0, 3), p);
  EXPECT_EQ(p[0], 7);
  v->FreeValue(us);
  // This count means that the values have not been worked out; the next typed read does so from
  // the stored bytes. The pointer p must not be used from here on.
  EXPECT_EQ(us->nValueCount, 0xFFFFFFFFu);
  const V_UINT16* q = v->GetShortValue(us, 0, 3);
  ASSERT_TRUE(q);
  EXPECT_EQ(q[0], 1);
  // Index = count with "to the end" is empty: a zeroed element; one more is refused.
  const V_UINT16* pEnd = v->GetShortValue(us, 3, 0xFFFFFFFF);
  ASSERT_TRUE(pEnd);
  EXPECT_EQ(*pEnd, 0);
  EXPECT_EQ(v->GetShortValue(us, 3, 1), nullptr);
  EXPECT_EQ(v->GetShortValue(us, 4, 0xFFFFFFFF), nullptr);
  // 2 + 0xFFFFFFFE is 0x100000000, which in 32 bits wraps to 0 and would pass a check against
  // three values.
  EXPECT_EQ(v->GetShortValue(us, 2, 0xFFFFFFFE), nullptr) << "index + count in 64 bits";
  EXPECT_EQ(v->GetShortValue(us, 0xFFFFFFFF, 2), nullptr);
  V_UINT32 nCount = 0xFFFFFFFF;
  EXPECT_TRUE(v->VerifyTypeValue(us, 1, &nCount, VALUE_KIND_SHORT));
  // The count is also an output: 0xFFFFFFFF is replaced by the number of values left from the
  // index, 3 - 1 = 2.
  EXPECT_EQ(nCount, 2u);
  // One value from index 1 is within bounds, so the refusal that follows can only come from the
  // kind.
  nCount = 1;
  EXPECT_FALSE(v->VerifyTypeValue(us, 1, &nCount, VALUE_KIND_LONG));
  EXPECT_TRUE(v->VerifyVR(us, 11)) << "a kind above 10 takes any VR";
  // The wide getter with index 2 and count 0xFFFFFFFE on three values.
  pDICOMELEMENT abc = v.Add(VR("CS"), "A\\B\\C ");
  // 0xFFFFFFFE is an ordinary count and not the "to the end" mark, so both string getters must
  // refuse it as out of bounds.
  EXPECT_EQ(v->GetStringValue(abc, 2, 0xFFFFFFFE), nullptr);
  EXPECT_EQ(v->GetStringValueA(abc, 2, 0xFFFFFFFE), nullptr);
  // A typed setter replaces the value and drops the cache.
  const V_UINT16 nine = 9;
  ASSERT_EQ(v->SetShortValue(us, &nine, 1), 1);
  EXPECT_EQ(us->nValueCount, 0xFFFFFFFFu);
  EXPECT_EQ(*v->GetShortValue(us, 0, 1), 9);
  // Sequences have no value.
  pDICOMELEMENT sq = v->InsertElement(nullptr, FALSE, 0x00081115, VR("SQ"), FALSE, 0);
  EXPECT_EQ(v->GetCharValue(sq, 0, 0xFFFFFFFF), nullptr);
  EXPECT_EQ(v->GetCountValue(sq), 0u);
  const V_UINT8 b = 1;
  // The setter refuses a sequence as well, so its content cannot be overwritten as if it were a
  // value.
  EXPECT_EQ(v->SetCharValue(sq, &b, 1), 0);
}

TEST(Cache, ForeignElementsAreReportedAndRefused) {
  Values v, other;
  pDICOMELEMENT mine = v.AddUnits<V_UINT16>(VR("US"), {1});
  pDICOMELEMENT foreign = other.AddUnits<V_UINT16>(VR("US"), {2});
  Reports reports;
  reports.Attach(v.ds());
  EXPECT_EQ(v->GetShortValue(foreign, 0, 1), nullptr);
  const V_UINT16 x = 5;
  EXPECT_EQ(v->SetShortValue(foreign, &x, 1), 0);
  EXPECT_EQ(v->FindGetValue(foreign, 0x00280010, nullptr, 0, 1, 1), 0u);
  EXPECT_EQ(v->FindSetValue(foreign, 0x00280010, &x, 1, 1), nullptr);
  V_INT64 l;
  // This getter hands its value out through a pointer and returns a result code, so it names the
  // error instead of returning null or 0.
  EXPECT_EQ(v->GetLong64Value(foreign, &l, 0, 1), DICOM_ERROR_BAD_ELEMENT);
  for (const auto& c : reports.calls) {
    EXPECT_EQ(c.first, foreign);
    EXPECT_EQ(c.second, DICOM_DEBUG_BAD_ELEMENT);
  }
  // One report for each of the five refused calls, neither fewer nor repeated.
  EXPECT_EQ(reports.calls.size(), 5u);
  EXPECT_EQ(*other->GetShortValue(foreign, 0, 1), 2) << "the other data set's value is untouched";
  ASSERT_TRUE(v->GetShortValue(mine, 0, 1));
  // A good read of the data set's own element adds no report.
  EXPECT_EQ(reports.calls.size(), 5u);
}

TEST(WideStrings, ConvertThroughTheCharacterSetLayer) {
  Values v;
  // Affected (PN) and unaffected (CS) VRs both round-trip text of the fall-back page.
  for (V_UINT16 nVR : {VR("PN"), VR("CS")}) {
    pDICOMELEMENT p = v.Add(nVR, "");
    const char16_t name[] = u"M\u00fcller\0Doe";
    ASSERT_EQ(v->SetStringValue(p, name, 2, 0), 1);
    // U16 copies the text at once, which matters because the next wide read of this element
    // replaces the string behind the pointer.
    EXPECT_EQ(U16(v->GetStringValue(p, 0, 1)), u"M\u00fcller");
    EXPECT_EQ(U16(v->GetStringValue(p, 1, 1)), u"Doe");
    // The last wide string handed out replaces the one before.
    V_WCHAR* w = v->GetStringValue(p, 0, 2);
    ASSERT_TRUE(w);
    // Eleven units: six letters and a zero, then three letters and a zero.
    EXPECT_EQ(std::u16string(w, 11), std::u16string(u"M\u00fcller\0Doe\0", 11));
    // The string handed out is the element's own cache, so the caller must not free it or keep it
    // past the next wide read.
    EXPECT_EQ(p->pWideCache, w);
  }
  // A character the data set's sets cannot hold fails, and stores nothing.
  pDICOMELEMENT lo = v.Add(VR("LO"), "OLD ");
  EXPECT_EQ(v->SetStringValue(lo, u"\u0142", 1, 0), 0);
  EXPECT_EQ(v.Bytes(lo), "OLD ");
  // Numbers outside 1-14 name no set: the same as 0.
  EXPECT_EQ(v->SetStringValue(lo, u"abc", 1, 27), 1);
  EXPECT_EQ(U16(v->GetStringValue(lo, 0, 1)), u"abc");
  // The kind is checked.
  EXPECT_EQ(v->SetStringValue(v.Add(VR("US"), ""), u"1", 1, 0), 0);
}
