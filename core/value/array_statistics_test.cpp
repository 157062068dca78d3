/*
 * Exercises ComputeArrayStatistics for each statistical function over real, integer, longint,
 * time, date, boolean, text and picture arrays and a non-array, and GetStringFromArrayWithFormat
 * for many element kinds, index bounds and formats. Each test builds its arrays with Array and the
 * Add…ToArray helpers, checks the result code and the value, then frees the arrays with DisposeCV.
 * Stat wraps each result in a unique_ptr so every returned object is deleted. RealOf unwraps a
 * VReal result, and ExpectReal compares it with a relative tolerance.
 */
#include "core/value/array_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/text/number_formats.h"
#include "core/value/array_elements.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"
#include "testing/support/core/value/localized_cell_test_fixture.h"

using namespace kelp;

namespace {

// What a statistic gave: its result code and its value object.
struct Outcome {
  int32_t code;
  std::unique_ptr<VValueSingle> value;
};

Outcome Stat(const ChampVar& array, int32_t function) {
  // A non-null start value, so a result that ComputeArrayStatistics left untouched cannot pass the
  // null checks below by chance.
  VValueSingle* result = reinterpret_cast<VValueSingle*>(1);
  int32_t code = ComputeArrayStatistics(array, EStatisticalFunction(function), nullptr, &result);
  return {code, std::unique_ptr<VValueSingle>(result)};
}

// The real of a VReal result (fails the test for any other result).
double RealOf(const Outcome& o) {
  auto* real = dynamic_cast<VReal*>(o.value.get());
  EXPECT_TRUE(real != nullptr);
  // −12345 is returned only after the failed EXPECT_TRUE, so a result of the wrong kind cannot
  // also match an expected value.
  return real ? real->Get() : -12345;
}

void ExpectReal(double got, double expected, const std::string& what) {
  // The tolerance is relative above 1 and an absolute 1e-9 below it. An expected 2e10 allows an
  // error of 20, while an expected 0 must be within 1e-9.
  EXPECT_NEAR(got, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << what;
}

}  // namespace

class ArrayStatistics : public LocalizedCellTest {
 protected:
  ChampVar Reals(std::initializer_list<double> values) {
    // Array(kind, 0) starts with no user element, and each Add…ToArray call appends one.
    ChampVar a = Array(kCV_RealArray, 0);
    for (double v : values) AddRealToArray(a, v);
    return a;
  }
  ChampVar Longs(uint8_t kind, std::initializer_list<int32_t> values) {
    ChampVar a = Array(kind, 0);
    for (int32_t v : values) {
      // Integer arrays store int16_t, so the value is narrowed; time arrays take seconds.
      if (kind == kCV_IntegerArray) AddShortToArray(a, int16_t(v));
      else if (kind == kCV_TimeArray) AddTimeToArray(a, v);
      else AddLongToArray(a, v);
    }
    return a;
  }
};

TEST_F(ArrayStatistics, NumericArrays) {
  struct Case {
    const char* name;
    ChampVar array;
    // Indexed by function − 1: [0] is sum, [5] standard deviation, [6] variance and [7] count.
    double expected[8];  // functions 1 to 8
  };
  ChampVar reals = Reals({2, 4, 4, 4, 5, 5, 7, 9});
  // For the eight reals, the sum of squares is 4 + 3·16 + 2·25 + 49 + 81 = 232, and the sample
  // variance is (8·232 − 1600) / 56 = 32/7. For the longints ±100000, the sum is 0 and the
  // variance is (2·2e10 − 0) / 2 = 2e10, whose squares exceed any int32_t.
  std::vector<Case> cases = {
      {"eight reals", reals, {40, 5, 9, 2, 232, std::sqrt(32.0 / 7), 32.0 / 7, 8}},
      // Nothing to average or spread answers 0, never not-a-number.
      {"no real", Reals({}), {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one real", Reals({3.5}), {3.5, 3.5, 3.5, 3.5, 12.25, 0, 0, 1}},
      {"longint squares", Longs(kCV_LongintArray, {100000, -100000}), {0, 0, 100000, -100000, 2e10, 100000 * std::sqrt(2.0), 2e10, 2}},
      {"integers", Longs(kCV_IntegerArray, {-3, 7, 32767}), {32771, 32771.0 / 3, 32767, -3, 9 + 49 + 32767.0 * 32767, -1, -1, 3}},
  };
  // Integers: variance and deviation computed here by the definition.
  {
    // The −1 placeholders of the integer case are replaced from the same sums: n = 3, Σx = 32771,
    // Σx² = 1,073,676,347.
    double n = 3, s = 32771, q = 9 + 49 + 32767.0 * 32767;
    cases.back().expected[6] = (n * q - s * s) / ((n - 1) * n);
    cases.back().expected[5] = std::sqrt(cases.back().expected[6]);
  }
  for (auto& c : cases) {
    for (int f = 1; f <= 8; ++f) {
      Outcome o = Stat(c.array, f);
      EXPECT_EQ(o.code, 0) << c.name << " " << f;
      ExpectReal(RealOf(o), c.expected[f - 1], std::string(c.name) + " function " + std::to_string(f));
    }
    // Function 9 lies outside 1..8, so every numeric kind refuses it with −2 and no value.
    Outcome unknown = Stat(c.array, 9);
    EXPECT_EQ(unknown.code, -2);
    EXPECT_EQ(unknown.value, nullptr);
    DisposeCV(c.array);
  }
  // The per-type computation directly, with element 0 never counted.
  ChampVar a = Reals({1, 2, 3});
  // The handle holds element 0 plus 1, 2 and 3. A sum of 6 shows element 0 is skipped, and
  // function 0 gives 0.
  EXPECT_EQ(_ComputeStatistics<double>(CVArrayHandle(a), 3, kStatistic_Sum), 6);
  EXPECT_EQ(_ComputeStatistics<double>(CVArrayHandle(a), 3, EStatisticalFunction(0)), 0);
  DisposeCV(a);
}

TEST_F(ArrayStatistics, Times) {
  // Durations are compared in milliseconds: the sum of 10,800 s is 10,800,000 ms, and the
  // deviation √6,480,000 ≈ 2545.584 s truncates to 2,545,584 ms. Sum of squares, variance and
  // count come back as VReals.
  ChampVar times = Longs(kCV_TimeArray, {3600, 7200});
  struct Case {
    int32_t function;
    bool duration;
    double value;  // milliseconds for durations
  } cases[] = {
      {1, true, 10800000}, {2, true, 5400000}, {3, true, 7200000}, {4, true, 3600000},
      {5, false, 3600.0 * 3600 + 7200.0 * 7200}, {6, true, std::trunc(std::sqrt(6480000.0) * 1000)},
      {7, false, 6480000}, {8, false, 2},
  };
  for (const auto& c : cases) {
    Outcome o = Stat(times, c.function);
    EXPECT_EQ(o.code, 0);
    if (c.duration) {
      auto* d = dynamic_cast<VDuration*>(o.value.get());
      ASSERT_TRUE(d) << c.function;
      EXPECT_EQ(double(d->ConvertToMilliseconds()), c.value) << c.function;
    } else {
      ExpectReal(RealOf(o), c.value, std::to_string(c.function));
    }
  }
  DisposeCV(times);
  // The average of no time is no number: a zero duration, never an undefined conversion.
  ChampVar none = Array(kCV_TimeArray, 0);
  // With no element, the average falls in the empty case of _ComputeStatistics, which gives 0, so
  // the duration is 0 ms.
  Outcome average = Stat(none, 2);
  ASSERT_TRUE(dynamic_cast<VDuration*>(average.value.get()));
  EXPECT_EQ(dynamic_cast<VDuration*>(average.value.get())->ConvertToMilliseconds(), 0);
  DisposeCV(none);
}

TEST_F(ArrayStatistics, Dates) {
  ChampVar dates = Array(kCV_DateArray, 0);
  // Four dates, the latest one repeated. The expected strings show the brace order is day, month,
  // year.
  for (datum d : {datum{1, 3, 2024}, datum{2, 5, 2024}, datum{2, 5, 2024}, datum{1, 1, 2023}}) AddDateToArray(dates, d);
  auto timeOf = [](const Outcome& o) {
    auto* t = dynamic_cast<VTime*>(o.value.get());
    EXPECT_TRUE(t);
    // Hours, minutes and seconds start at 9, so an expected 0:0:0 proves GetUTCTime set them; a
    // null time leaves the date part at 0.
    sLONG y = 0, m = 0, d = 0, h = 9, mi = 9, s = 9, ms = 9;
    if (t && !t->IsNull()) t->GetUTCTime(y, m, d, h, mi, s, ms);
    return std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d) + " " + std::to_string(h) + ":" +
           std::to_string(mi) + ":" + std::to_string(s);
  };
  // Maximum and minimum come back at midnight UTC, and the count of 4 includes the duplicate.
  EXPECT_EQ(timeOf(Stat(dates, 3)), "2024-5-2 0:0:0");
  EXPECT_EQ(timeOf(Stat(dates, 4)), "2023-1-1 0:0:0");
  EXPECT_EQ(RealOf(Stat(dates, 8)), 4);
  // Sum, average, sum of squares, deviation and variance are refused for dates, with no value.
  for (int f : {1, 2, 5, 6, 7}) {
    Outcome o = Stat(dates, f);
    EXPECT_EQ(o.code, -2);
    EXPECT_EQ(o.value, nullptr);
  }
  DisposeCV(dates);
  ChampVar none = Array(kCV_DateArray, 0);
  // With no element the zero datum reaches NewTimeOfDate, and the result is a VTime object that is
  // null.
  Outcome latest = Stat(none, 3);
  ASSERT_TRUE(dynamic_cast<VTime*>(latest.value.get()));
  EXPECT_TRUE(latest.value->IsNull());  // the all-zero date has no time stamp
  DisposeCV(none);
}

TEST_F(ArrayStatistics, BooleansTextsAndOtherKinds) {
  auto booleans = [&](std::initializer_list<bool> values) {
    ChampVar a = Array(kCV_BooleanArray, 0);
    for (bool v : values) AddBoolToArray(a, v);
    return a;
  };
  // Minimum is 1 only when there is some element and all are true, so the empty case gives 0, like
  // [false].
  struct Case {
    std::initializer_list<bool> values;
    double sum, maximum, minimum;
  } cases[] = {{{}, 0, 0, 0}, {{true, true}, 2, 1, 1}, {{true, false}, 1, 1, 0}, {{false}, 0, 0, 0}};
  for (const auto& c : cases) {
    ChampVar a = booleans(c.values);
    EXPECT_EQ(RealOf(Stat(a, 1)), c.sum);
    EXPECT_EQ(RealOf(Stat(a, 3)), c.maximum);
    EXPECT_EQ(RealOf(Stat(a, 4)), c.minimum);
    EXPECT_EQ(RealOf(Stat(a, 8)), double(c.values.size()));
    // Average is refused with −2 yet still carries a VReal 0.
    Outcome average = Stat(a, 2);
    EXPECT_EQ(average.code, -2);
    EXPECT_EQ(RealOf(average), 0);
    DisposeCV(a);
  }

  // A Unicode array of three elements counts 3, and sum succeeds with code 0 and no value.
  ChampVar texts = Array(kCV_UnicodeArray, 3);
  EXPECT_EQ(RealOf(Stat(texts, 8)), 3);
  Outcome sum = Stat(texts, 1);
  EXPECT_EQ(sum.code, 0);
  EXPECT_EQ(sum.value, nullptr);
  DisposeCV(texts);

  // Pictures count as a VLong, not a VReal, and refuse every other function.
  ChampVar pictures = Array(kCV_PictureArray, 2);
  Outcome count = Stat(pictures, 8);
  ASSERT_TRUE(dynamic_cast<VLong*>(count.value.get()));
  EXPECT_EQ(dynamic_cast<VLong*>(count.value.get())->Get(), 2);
  Outcome pictureSum = Stat(pictures, 1);
  EXPECT_EQ(pictureSum.code, -2);
  EXPECT_EQ(pictureSum.value, nullptr);
  DisposeCV(pictures);

  // A longint scalar is not an array, so even count is refused.
  ChampVar notArray = Scalar<int32_t>(kCV_Longint, 5);
  Outcome none = Stat(notArray, 8);
  EXPECT_EQ(none.code, -2);
  EXPECT_EQ(none.value, nullptr);
}

TEST_F(ArrayStatistics, ElementTexts) {
  auto text = [](const ChampVar& a, int32_t index, int32_t number = 0, const char* format = nullptr) {
    // out starts non-empty, so each case also checks that the function clears it.
    VString out("stale");
    VString f(format ? format : "");
    GetStringFromArrayWithFormat(a, index, out, number, format ? &f : nullptr, nullptr);
    return out.ToUTF8();
  };
  ChampVar reals = Array(kCV_RealArray, 0);
  AddRealToArray(reals, 1.5);
  AddRealToArray(reals, 0.1);
  ChampVar longs = Array(kCV_LongintArray, 0);
  AddLongToArray(longs, -42);
  ChampVar booleans = Array(kCV_BooleanArray, 0);
  AddBoolToArray(booleans, true);
  AddBoolToArray(booleans, false);
  ChampVar times = Array(kCV_TimeArray, 0);
  AddTimeToArray(times, 3660);
  ChampVar texts = Array(kCV_TextArray, 0);
  AddStringToArray(texts, VString("caf\xC3\xA9"));
  ChampVar unicode = Array(kCV_UnicodeArray, 0);
  AddStringToArray(unicode, VString("\xE2\x82\xAC"));
  ChampVar dates = Array(kCV_DateArray, 0);
  AddDateToArray(dates, datum{25, 12, 2024});
  ChampVar pictures = Array(kCV_PictureArray, 0);
  // 10239 bytes is one below 10 KB and is shown in bytes. 20000 bytes shows as 19 KB, and the
  // 10240-byte blob as 10 KB.
  VPicture big(std::string(20000, 'p')), edge(std::string(10239, 'p'));
  AddPictToArray(pictures, &big);
  AddPictToArray(pictures, &edge);
  // These arrays are created with one element and nothing stored in it: the picture and the blob
  // show <NULL>, and the object array shows the empty text.
  ChampVar nullPicture = Array(kCV_PictureArray, 1);
  ChampVar blobs = Array(kCV_BlobArray, 0);
  char** h = nouvhandle(10240, 'b');
  AddBlobToArray(blobs, h);
  effhandle(h);
  ChampVar emptyBlob = Array(kCV_BlobArray, 1);
  ChampVar objects = Array(kCV_ObjectArray, 1);

  // Index 3 of a two-element array and index −1 give the empty text. Text and Unicode elements
  // ignore the "###" format. Time format 2 drops the seconds, while format 0 keeps them.
  struct Case {
    const ChampVar* array;
    int32_t index;
    int32_t number;
    const char* format;
    std::string expected;
  } cases[] = {
      {&reals, 1, 0, nullptr, "1.5"},
      {&reals, 2, 0, nullptr, "0.1"},
      {&reals, 3, 0, nullptr, ""},
      {&reals, -1, 0, nullptr, ""},
      {&longs, 1, 0, nullptr, "-42"},
      {&booleans, 1, 0, nullptr, "True"},
      {&booleans, 2, 0, nullptr, "False"},
      {&booleans, 1, 0, "Yes;No", "Yes"},
      {&booleans, 2, 0, "Yes;No", "No"},
      {&times, 1, 2, nullptr, "01:01"},
      {&times, 1, 0, nullptr, "01:01:00"},
      {&texts, 1, 0, "###", "caf\xC3\xA9"},  // texts ignore the format
      {&unicode, 1, 0, "###", "\xE2\x82\xAC"},
      {&unicode, 2, 0, nullptr, ""},
      {&dates, 1, 7, nullptr, "12/25/2024"},
      {&pictures, 1, 0, nullptr, "19 KB"},
      {&pictures, 2, 0, nullptr, "10,239 bytes"},
      {&nullPicture, 1, 0, nullptr, "<NULL>"},
      {&blobs, 1, 0, "###", "10 KB"},
      {&emptyBlob, 1, 0, nullptr, "<NULL>"},
      {&objects, 1, 0, nullptr, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(*c.array, c.index, c.number, c.format), c.expected) << int(c.array->kind) << " #" << c.index;

  // A named format is resolved through the language context's formats, then applied.
  struct Formats : INumberFormatHost {
    // A host with one named format: "Code" maps to "##-##", and any other name is unknown.
    int32_t CountFilters() const override { return 1; }
    bool GetFilterValue(const VString& name, VString& out) const override {
      if (name.ToUTF8() != "Code") return false;
      out = VString("##-##");
      return true;
    }
    bool PeriodAndCommasInNumerics() const override { return false; }
    void ResolveLocalizedReference(VString&) const override {}
  } formats;
  ChampVar codes = Array(kCV_LongintArray, 0);
  AddLongToArray(codes, 1234);
  VString named("|Code"), out, plain;
  // The named format must give the same text as applying "##-##" directly, and that text must
  // differ from the plain 1234.
  GetStringFromArrayWithFormat(codes, 1, out, 0, &named, &formats);
  VString mask("##-##");
  GetStringFromArrayWithFormat(codes, 1, plain, 0, &mask, nullptr);
  EXPECT_EQ(out.ToUTF8(), plain.ToUTF8());
  EXPECT_NE(out.ToUTF8(), "1234");

  for (ChampVar* a : {&reals, &longs, &booleans, &times, &texts, &unicode, &dates, &pictures, &nullPicture, &blobs,
                      &emptyBlob, &objects, &codes})
    DisposeCV(*a);
}
