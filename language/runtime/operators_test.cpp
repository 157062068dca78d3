// The operators over value cells: one table per family of kinds, each row the two operands, the
// operator and the result shown as text (its kind and value) or the error code.
#include "language/runtime/operators.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "testing/support/core/value/cell_test_fixture.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "testing/support/core/value/test_cells.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vjson_value.h"
#include "platform/pigmo/vpicture.h"

using kelp::VString;

namespace {

// Every helper below builds a fresh cell, and Check disposes both operands of a row after running
// it, so no two rows share a cell.
ChampVar Kind(uint8_t kind) { return test_cells::Empty(kind); }
using test_cells::Scalar;
ChampVar L(int32_t v) { return Scalar(kCV_Longint, v); }
ChampVar L8(int64_t v) { return Scalar(kCV_Long8, v); }
ChampVar R(double v) { return Scalar(kCV_Real, v); }
ChampVar B(bool v) { return Scalar<uint8_t>(kCV_Boolean, v); }
ChampVar Tm(int32_t seconds) { return Scalar(kCV_Time, seconds); }
// The arguments come in year, month, day order while the datum is initialized day first, so
// D(2020, 2, 28) stores day 28, month 2, year 2020, which Show prints back as "D 2020-2-28".
ChampVar D(int16_t y, int16_t m, int16_t d) { return Scalar(kCV_Date, datum{d, m, y}); }
ChampVar Null() { return Kind(kCV_Null); }
ChampVar Undef() { return Kind(kCV_Undefined); }
ChampVar U(const char* utf8) { return test_cells::Text(utf8); }
// A legacy text of bytes.
ChampVar X(const std::string& bytes) {
  ChampVar cv = Kind(kCV_Text);
  // The record starts with zero length and no handle, and Assign then fills it with the bytes
  // before it becomes the cell's payload.
  ccrecord r{0, nullptr};
  r.Assign(bytes.data(), int64_t(bytes.size()));
  CVSet<ccrecord>(cv, kCVOff_Payload, r);
  return cv;
}
// A string of declared length holding bytes.
ChampVar F(const std::string& bytes, int16_t declared = 255) {
  ChampVar cv;
  // The payload keeps the content length in byte 2 and the content from byte 3, the same layout
  // Show reads; the declared length, 255 by default, is printed after "F".
  BuildEmptyCV(kCV_FixedString, declared, cv);
  // The length is stored in a single char, so only contents up to 255 bytes keep their true
  // length; the tables use at most 200.
  CVPayload(cv)[2] = char(bytes.size());
  std::memcpy(CVPayload(cv) + 3, bytes.data(), bytes.size());
  return cv;
}
// A picture holding bytes (none: no picture; "": a blank picture).
ChampVar P(const char* bytes) {
  ChampVar cv = Kind(kCV_Picture);
  // With a null argument the payload stays empty and Show reports "P none"; an empty string still
  // creates a picture object.
  if (bytes) CVSet<kelp::VPicture*>(cv, kCVOff_Payload, new kelp::VPicture(std::string_view(bytes)));
  return cv;
}
ChampVar FieldPointer(int16_t table, int16_t field) {
  ChampVar cv = Kind(kCV_Pointer);
  // The pointer object from VQ7Pointer::CreateFieldPointer becomes the cell's payload;
  // PointersObjectsAndNull compares it with the legacy form built below.
  CVSet<kelp::IRefCountable*>(cv, kCVOff_Payload, VQ7Pointer::CreateFieldPointer(table, field));
  return cv;
}
ChampVar LegacyFieldPointer(int16_t table, int16_t field) {
  pointeurrec p;
  GetNullPointer(p);
  // The field number goes into the first two bytes of the name and the table number into the next
  // two, in host byte order; the rows expect this legacy pointer to equal FieldPointer with the
  // same table and field.
  std::memcpy(p.name, &field, 2);
  std::memcpy(p.name + 2, &table, 2);
  ChampVar cv = Kind(kCV_LegacyPointer);
  // The whole record is copied into a fresh handle, whose address becomes the cell's payload.
  char** h = os::NewHandle(sizeof p);
  std::memcpy(*h, &p, sizeof p);
  CVSet<char**>(cv, kCVOff_Payload, h);
  return cv;
}
ChampVar Object(bool present) {
  ChampVar cv = Kind(kCV_Object);
  // Without an object the payload stays empty, and the rows expect such a cell to equal Null while
  // one holding an object does not.
  if (present) CVSet<kelp::VJSONObject*>(cv, kCVOff_Payload, new kelp::VJSONObject);
  return cv;
}

std::string Format(const char* format, double v) {
  // snprintf truncates to the 64-byte buffer and terminates it; with "%.10g" a real keeps ten
  // significant digits, so 0.1 + 0.2 prints as 0.3 and the square root of 2 as 1.414213562.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, v);
  return buffer;
}

// The result as "kind value".
std::string Show(const ChampVar& cv) {
  // Each case reads the payload at the type its kind stores, so an expected text names both kind
  // and value, and a change of result kind, such as longint to real, fails the row.
  switch (cv.kind) {
    case kCV_Undefined: return "undefined";
    case kCV_Real: return "R " + Format("%.10g", CVGet<double>(cv, kCVOff_Payload));
    case kCV_Longint: return "L " + std::to_string(CVGet<int32_t>(cv, kCVOff_Payload));
    case kCV_Long8: return "L8 " + std::to_string(CVGet<int64_t>(cv, kCVOff_Payload));
    case kCV_Time: return "T " + std::to_string(CVGet<int32_t>(cv, kCVOff_Payload));
    case kCV_Boolean: return CVGet<uint8_t>(cv, kCVOff_Payload) ? "B true" : "B false";
    case kCV_Date: {
      datum d = CVGet<datum>(cv, kCVOff_Payload);
      return "D " + std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day);
    }
    case kCV_Unicode: {
      VString s;
      CVToString(cv, s);
      return "U " + s.ToUTF8();
    }
    case kCV_Text: {
      ccrecord r = CVGet<ccrecord>(cv, kCVOff_Payload);
      // A record without a handle counts as empty, so a bare text cell shows as "X ".
      int64_t n = r.h ? r.GetLength() : 0;
      // Long texts show only their byte count, e.g. "X 300 bytes", which keeps failure messages
      // short.
      if (n > 40) return "X " + std::to_string(n) + " bytes";
      return "X " + std::string(r.h ? *r.h : "", size_t(n));
    }
    case kCV_FixedString:
      return "F" + std::to_string(CVGet<int16_t>(cv, kCVOff_FixedLength)) + " " +
             std::string(CVPayload(cv) + 3, uint8_t(CVPayload(cv)[2]));
    case kCV_Picture: {
      const kelp::VPicture* p = CVPicture(cv);
      if (!p) return "P none";
      if (!p->HasContent()) return "P blank";
      // A combined picture is shown only by its combination code, the number the
      // picture-with-picture rows check for each operator.
      if (!p->GetParts().empty()) return "P combined " + std::to_string(p->GetCombination());
      const kelp::VAffineTransform& t = p->GetTransform();
      // Only a non-identity transform is printed, as horizontal scale, vertical scale, horizontal
      // and vertical offset: adding 10 to "img" gives "[1 1 10 0]".
      if (t.IsIdentity()) return "P " + p->GetBytes();
      return "P " + p->GetBytes() + " [" + Format("%g", t.a) + " " + Format("%g", t.d) + " " + Format("%g", t.tx) +
             " " + Format("%g", t.ty) + "]";
    }
    // Kinds without a case still show by number, so an unexpected result kind appears in the
    // failure message.
    default: return "kind " + std::to_string(cv.kind);
  }
}

// The operands are built when the table is built and belong to the row until Check disposes them.
struct Row {
  ChampVar left;
  uint8_t op;
  ChampVar right;
  std::string expected;  // Show of the result, or "E<code>"
};

class Operators : public CellTest {
 protected:
  // The root readers are global, so resetting them here keeps a test that installs NotUnicode or
  // LooseEpsilon from changing the outcome of the tests that follow.
  void TearDown() override {
    SetOperatorRootReaders(nullptr, nullptr);
    CellTest::TearDown();
  }

  static std::string Run(ChampVar& left, uint8_t op, ChampVar& right, bool negate = false) {
    ChampVar result;
    // Filling the result with 0xA5 bytes means the check below passes only when do_oper writes the
    // undefined kind itself on error, not because the cell happened to be zeroed.
    std::memset(&result, 0xA5, sizeof result);
    // The negate flag goes straight to do_oper, and no language context is passed.
    int16_t error = do_oper(&left, &right, op, &result, negate, nullptr);
    // A nonzero code shows as "E" followed by the code, e.g. "E15", so a table column can expect
    // either a value or an error.
    std::string shown = error ? "E" + std::to_string(error) : Show(result);
    if (error) {
      EXPECT_EQ(result.kind, kCV_Undefined);
    }
    // The result is disposed on both paths; the caller still owns both operands.
    DisposeCV(result);
    return shown;
  }

  // Rows are taken by value because Run needs the operands as non-const references and each row's
  // cells are disposed after use.
  static void Check(std::vector<Row> rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
      Row& r = rows[i];
      // Both operands are rendered before the call, so the failure message shows them as given.
      std::string left = Show(r.left), right = Show(r.right);
      EXPECT_EQ(Run(r.left, r.op, r.right), r.expected)
          << "row " << i << ": " << left << " op " << int(r.op) << " " << right;
      DisposeCV(r.left);
      DisposeCV(r.right);
    }
  }
};

constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

TEST_F(Operators, Longints) {
  // Longint arithmetic wraps in 32 bits (65536 × 65536 is 2^32, leaving 0), / always yields a
  // real, integer division and modulo by zero give 0, and integer division truncates toward zero
  // with the remainder taking the dividend's sign: -7 by 2 gives -3 remainder -1.
  Check({
      {L(7), kOperPlus, L(5), "L 12"},
      {L(kMax32), kOperPlus, L(1), "L -2147483648"},
      {L(kMin32), kOperMinus, L(1), "L 2147483647"},
      {L(65536), kOperMultiply, L(65536), "L 0"},
      {L(7), kOperDivide, L(2), "R 3.5"},
      {L(7), kOperDivide, L(0), "R inf"},
      {L(2), kOperPower, L(10), "R 1024"},
      {L(7), kOperIntDivide, L(0), "L 0"},
      {L(7), kOperModulo, L(0), "L 0"},
      {L(-7), kOperIntDivide, L(2), "L -3"},
      {L(-7), kOperModulo, L(2), "L -1"},
      // The smallest longint by -1: the quotient wraps, the remainder is 0 (no trap).
      {L(kMin32), kOperIntDivide, L(-1), "L -2147483648"},
      {L(kMin32), kOperModulo, L(-1), "L 0"},
      {L(6), kOperAnd, L(3), "L 2"},
      {L(6), kOperOr, L(3), "L 7"},
      {L(6), kOperXor, L(3), "L 5"},
      {L(1), kOperShiftRight, L(32), "L 0"},
      {L(1), kOperShiftLeft, L(40), "L 0"},
      {L(-1), kOperShiftRight, L(1), "L 2147483647"},
      {L(1), kOperShiftLeft, L(31), "L -2147483648"},
      {L(1), kOperShiftLeft, L(-31), "L 2"},  // a negative count acts modulo 32
      {L(0), kOperSetBit, L(3), "L 8"},
      {L(0), kOperSetBit, L(40), "L 0"},
      {L(0), kOperSetBit, L(-63), "L 2"},  // modulo 64: bit 1
      {L(0), kOperSetBit, L(-1), "L 0"},   // modulo 64: bit 63, beyond 32 bits
      {L(15), kOperClearBit, L(0), "L 14"},
      {L(5), kOperTestBit, L(2), "B true"},
      {L(5), kOperTestBit, L(40), "B false"},
      {L(-1), kOperTestBit, L(-1), "B true"},  // bit 63 of the sign-extended value
      {L(3), kOperLess, L(4), "B true"},
      {L(3), kOperGreaterOrEqual, L(4), "B false"},
      {L(3), kOperEqual, L(3), "B true"},
      {L(3), kOperNotEqual, L(3), "B false"},
      {L(3), kOperScaleH, L(4), "E12"},
      {L(3), kOperTilde, L(4), "E12"},
      {L(3), kOperPlusMinus, L(4), "E12"},
      {L(3), kOperPlus, L8(4), "L8 7"},
      {L(3), kOperPlus, R(0.5), "R 3.5"},
      {L(3), kOperEqual, Null(), "B false"},
      {L(3), kOperNotEqual, Null(), "B true"},
      {L(3), kOperLess, Null(), "E15"},
      {L(3), kOperPlus, B(true), "E15"},
      {L(3), kOperPlus, Undef(), "E15"},
  });
}

TEST_F(Operators, Long8) {
  // A Long8 on either side lifts a longint operand to 64 bits and wraps there, yet the bit
  // operators and shifts that longints accept give E12 for Long8.
  Check({
      {L8(kMax64), kOperPlus, L8(1), "L8 -9223372036854775808"},
      {L8(kMin64), kOperMinus, L(1), "L8 9223372036854775807"},
      {L8(kMin64), kOperIntDivide, L8(-1), "L8 -9223372036854775808"},
      {L8(kMin64), kOperModulo, L(-1), "L8 0"},
      {L8(-7), kOperIntDivide, L8(2), "L8 -3"},
      {L8(-7), kOperModulo, L8(2), "L8 -1"},
      {L8(7), kOperIntDivide, L8(0), "L8 0"},
      {L8(7), kOperModulo, L8(0), "L8 0"},
      {L8(7), kOperDivide, L8(2), "R 3.5"},
      {L8(2), kOperPower, L(3), "R 8"},
      {L8(4), kOperGreater, L(3), "B true"},
      {L8(6), kOperAnd, L8(3), "E12"},
      {L8(6), kOperShiftLeft, L(1), "E12"},
      {L8(1), kOperPlus, R(0.25), "R 1.25"},
      {L8(1), kOperNotEqual, Null(), "B true"},
  });
}

TEST_F(Operators, Reals) {
  // Comparisons of reals allow a tolerance: 1 and 1.0000001 differ by 1e-7, under the default
  // 0.000001 that ToleranceComesFromTheRoot reads back, so < is false and <= true. Integer
  // division of reals gives -4 for -7 by 2, where the longint table gives -3.
  Check({
      {R(0.1), kOperPlus, R(0.2), "R 0.3"},
      {R(1), kOperDivide, R(0), "R inf"},
      {R(-7), kOperIntDivide, R(2), "R -4"},
      {R(7.4), kOperModulo, R(2.6), "R 1"},  // 7 mod 3
      {R(7), kOperModulo, R(0.2), "R 0"},    // the divisor rounds to 0
      {R(2.5), kOperAnd, R(3.0), "L 2"},     // both rounded to longints first
      {R(1.5), kOperShiftLeft, L(1), "L 4"},
      {R(2), kOperPower, R(0.5), "R 1.414213562"},
      {R(0.3), kOperEqual, R(0.1 + 0.2), "B true"},
      {R(1), kOperLess, R(1.0000001), "B false"},
      {R(1), kOperLessOrEqual, R(1.0000001), "B true"},
      {R(1), kOperGreater, R(0.999), "B true"},
      {R(1), kOperGreaterOrEqual, R(1.0000005), "B true"},
      {R(NAN), kOperEqual, R(NAN), "B false"},
      {R(NAN), kOperNotEqual, R(1), "B true"},
      {R(INFINITY), kOperMinus, R(INFINITY), "R -nan"},
      {R(1), kOperTestBit, R(0), "B true"},
      {R(1), kOperScaleV, R(1), "E12"},
      {R(1), kOperPlus, L8(2), "R 3"},
      {R(1), kOperEqual, Null(), "B false"},
      {R(1), kOperPlus, Kind(kCV_Blob), "E15"},
  });
}

TEST_F(Operators, UnicodeTexts) {
  // Text comparisons ignore case, and % tests whether the right text occurs as whole words in the
  // left: "red" and "red car" are found in "a red car", but "red" is not found in "bored". With
  // the default language, mixing Unicode, legacy and fixed texts yields Unicode text.
  Check({
      {U("ab"), kOperPlus, U("cd"), "U abcd"},
      {U("ab"), kOperPlus, X("cd"), "U abcd"},
      {F("ab"), kOperPlus, U("cd"), "U abcd"},
      {U("abc"), kOperEqual, U("ABC"), "B true"},
      {U("abc"), kOperEqual, U("a@"), "B true"},
      {U("abc"), kOperNotEqual, U("abd"), "B true"},
      {U("abc"), kOperLess, U("abd"), "B true"},
      {U("abd"), kOperGreater, U("abc"), "B true"},
      {U("abc"), kOperLessOrEqual, U("ABC"), "B true"},
      {U("abc"), kOperGreaterOrEqual, U("abd"), "B false"},
      {U("a red car"), kOperModulo, U("red"), "B true"},
      {U("bored"), kOperModulo, U("red"), "B false"},
      {U("a red car"), kOperModulo, U("red car"), "B true"},
      {U("ab"), kOperMinus, U("a"), "E13"},
      {U("ab"), kOperMultiply, L(3), "U ababab"},
      {L(3), kOperMultiply, U("ab"), "U ababab"},
      {U("ab"), kOperMultiply, R(2.5), "U abab"},  // 2.5 rounds to 2
      {U("ab"), kOperMultiply, L(0), "U "},
      {U("ab"), kOperMultiply, L(-3), "U "},
      {X("ab"), kOperMultiply, L(2), "U abab"},  // a Unicode language repeats as Unicode text
      {U("ab"), kOperPlus, L(2), "E15"},
      {U("ab"), kOperEqual, Null(), "B false"},
      {U("ab"), kOperNotEqual, Null(), "B true"},
      {U("ab"), kOperPlus, D(2020, 1, 1), "E15"},
  });
}

// Installed as the Unicode reader, it makes the operators treat the language as non-Unicode, so
// text results come back as legacy byte texts; with no reader the language counts as Unicode, as
// ToleranceComesFromTheRoot checks.
bool NotUnicode(VDBLanguageContext*) { return false; }

TEST_F(Operators, LegacyTexts) {
  SetOperatorRootReaders(nullptr, NotUnicode);
  // Under a non-Unicode language, joining two fixed strings of 100 bytes each gives a fixed string
  // F200, but joining 200 and 100 bytes comes back as a 300-byte legacy text.
  Check({
      {X("ab"), kOperPlus, X("cd"), "X abcd"},
      {X("ab"), kOperPlus, U("cd"), "X abcd"},
      {F("ab"), kOperPlus, X("cd"), "X abcd"},
      {F(std::string(100, 'a')), kOperPlus, F(std::string(100, 'b')), "F200 " + std::string(100, 'a') + std::string(100, 'b')},
      {F(std::string(200, 'a')), kOperPlus, F(std::string(100, 'b')), "X 300 bytes"},
      {F("abc"), kOperEqual, F("ABC"), "B true"},
      {F("abc"), kOperLess, F("abd"), "B true"},
      {F("abc"), kOperGreaterOrEqual, F("abd"), "B false"},
      {F("abc"), kOperMinus, F("a"), "E13"},
      {X("abc"), kOperEqual, U("a@"), "B true"},
      {X("abd"), kOperGreater, X("abc"), "B true"},
      {X("abc"), kOperLessOrEqual, F("abc"), "B true"},
      {X("a b"), kOperModulo, X("b"), "B true"},  // contains-word always works on Unicode strings
      {X("ab"), kOperDivide, X("a"), "E13"},
      {X("ab"), kOperMultiply, L(3), "X ababab"},
      {U("ab"), kOperMultiply, L(2), "U abab"},  // a Unicode text stays Unicode
      {Kind(kCV_Text), kOperMultiply, L(3), "X "},
  });
}

TEST_F(Operators, Repetition) {
  SetOperatorRootReaders(nullptr, NotUnicode);
  // Repeating 100 bytes 1000 times would make 100,000 bytes; the expected result holds 32,000,
  // which is 320 whole copies.
  ChampVar text = X(std::string(100, 'x')), count = L(1000);
  EXPECT_EQ(Run(text, kOperMultiply, count), "X 32000 bytes");  // 320 whole copies
  DisposeCV(text);

  ChampVar result;
  const uint8_t bytes[] = {'a', 'b', 'c'};
  // Called directly, the helper fills result and answers whether it succeeded; as with the
  // 100-byte text above, the result stops at whole copies within 32,000 bytes: 10,666 × 3 =
  // 31,998.
  ASSERT_TRUE(do_oper_mulquelq(&result, 20000, bytes, 3));  // 60,000 bytes asked: 10,666 copies
  ccrecord r = CVGet<ccrecord>(result, kCVOff_Payload);
  EXPECT_EQ(r.GetLength(), 31998);
  // The last three bytes form a complete copy, so the cut falls between copies, not inside one.
  EXPECT_EQ(std::string(*r.h + 31995, 3), "abc");
  DisposeCV(result);

  const kelp::UniChar one[] = {u'z'};
  ASSERT_TRUE(do_oper_mulunicode(&result, 5, one, 1));
  EXPECT_EQ(Show(result), "U zzzzz");
  DisposeCV(result);
  // An empty source yields an empty text even for the largest count, since zero characters times
  // any count is zero.
  ASSERT_TRUE(do_oper_mulunicode(&result, 0x7FFFFFFF, one, 0));
  EXPECT_EQ(Show(result), "U ");
  DisposeCV(result);
  // A count whose product passes 2^31 characters is cut to the copies that fit, never overflowing;
  // a text longer than a string can hold is a memory error, not a crash.
  ChampVar ab = U("ab"), many = L(1500000000);
  // 1,500,000,000 copies of two characters would be 3,000,000,000 characters, past 2^31 =
  // 2,147,483,648; the row expects the code E-108 rather than a wrapped length.
  EXPECT_EQ(Run(ab, kOperMultiply, many), "E-108");
  DisposeCV(ab);
}

TEST_F(Operators, DatesAndTimes) {
  // Adding 1.5 to 28 February 2020 moves one day, and 2020 is a leap year, so the results land on
  // 29 February; subtracting two dates gives a real count of days, 29 for 1 March minus 1 February
  // 2020. Times add as wrapping 32-bit seconds, multiply and divide to reals, and give reals when
  // mixed with a number, where -7 divided by 2 as integers yields -4 rather than the -3 of two
  // times.
  Check({
      {D(2020, 2, 28), kOperPlus, R(1.5), "D 2020-2-29"},
      {L(2), kOperPlus, D(2020, 2, 28), "D 2020-3-1"},
      {D(2020, 3, 1), kOperMinus, L(1), "D 2020-2-29"},
      {L(1), kOperMinus, D(2020, 3, 1), "D 2020-2-29"},
      {D(2020, 3, 1), kOperMultiply, L(2), "E15"},
      {D(2020, 3, 1), kOperMinus, D(2020, 2, 1), "R 29"},
      {D(2020, 3, 1), kOperPlus, D(2020, 2, 1), "E14"},
      {D(2020, 3, 1), kOperLess, D(2020, 3, 1), "B false"},
      {D(2020, 3, 1), kOperLessOrEqual, D(2020, 3, 1), "B true"},
      {D(2020, 3, 1), kOperGreater, D(2019, 12, 31), "B true"},
      {D(2020, 3, 1), kOperEqual, D(2020, 3, 1), "B true"},
      {D(2020, 3, 1), kOperNotEqual, Null(), "B true"},
      {D(2020, 3, 1), kOperPlus, Tm(5), "E15"},

      {Tm(3600), kOperPlus, Tm(1800), "T 5400"},
      {Tm(3600), kOperMinus, Tm(7200), "T -3600"},
      {Tm(kMax32), kOperPlus, Tm(1), "T -2147483648"},
      {Tm(3600), kOperMultiply, Tm(2), "R 7200"},
      {Tm(3600), kOperDivide, Tm(7200), "R 0.5"},
      {Tm(7), kOperIntDivide, Tm(0), "T 0"},
      {Tm(7), kOperModulo, Tm(0), "T 0"},
      {Tm(kMin32), kOperIntDivide, Tm(-1), "T -2147483648"},
      {Tm(kMin32), kOperModulo, Tm(-1), "T 0"},
      {Tm(-7), kOperIntDivide, Tm(2), "T -3"},
      {Tm(10), kOperLess, Tm(11), "B true"},
      {Tm(10), kOperAnd, Tm(11), "E12"},

      {Tm(3600), kOperMultiply, L(2), "R 7200"},
      {L(2), kOperMultiply, Tm(3600), "R 7200"},
      {Tm(3600), kOperPlus, R(0.5), "R 3600.5"},
      {Tm(7), kOperIntDivide, L(2), "R 3"},
      {Tm(-7), kOperIntDivide, L(2), "R -4"},
      {Tm(7), kOperModulo, L(0), "R 0"},
      {Tm(7), kOperModulo, L(4), "R 3"},
      {Tm(10), kOperEqual, R(10.0000001), "B true"},
      {Tm(10), kOperLess, R(10.0000001), "B true"},  // plain comparison, no tolerance
      {Tm(10), kOperShiftLeft, L(1), "E12"},
      {Tm(10), kOperEqual, Null(), "B false"},
  });
}

TEST_F(Operators, Booleans) {
  // Booleans accept &, | and comparisons; + on two booleans gives E11, a different code from the
  // E15 of mixing a boolean with text or a longint.
  Check({
      {B(true), kOperAnd, B(false), "B false"},
      {B(true), kOperOr, B(false), "B true"},
      {B(true), kOperEqual, B(true), "B true"},
      {B(true), kOperNotEqual, B(true), "B false"},
      {B(true), kOperPlus, B(true), "E11"},
      {B(true), kOperAnd, U("x"), "E15"},
      {B(true), kOperEqual, Null(), "B false"},
      {B(true), kOperAnd, L(1), "E15"},
  });
}

TEST_F(Operators, Pictures) {
  // A picture with a number gains horizontal offset for + and -, vertical offset for /, scale for
  // *, ScaleH and ScaleV, and becomes blank when multiplied by 0; two pictures combine under one
  // code per operator, and a missing picture on one side leaves the other.
  Check({
      {P("img"), kOperPlus, L(10), "P img [1 1 10 0]"},
      {P("img"), kOperMinus, L(10), "P img [1 1 -10 0]"},
      {P("img"), kOperDivide, R(5), "P img [1 1 0 5]"},
      {P("img"), kOperMultiply, R(2), "P img [2 2 0 0]"},
      {L(2), kOperMultiply, P("img"), "P img [2 2 0 0]"},
      {P("img"), kOperScaleH, R(3), "P img [3 1 0 0]"},
      {P("img"), kOperScaleV, R(3), "P img [1 3 0 0]"},
      {P("img"), kOperMultiply, L(0), "P blank"},
      {P(nullptr), kOperPlus, L(10), "P none"},
      {P("img"), kOperModulo, L(10), "E15"},
      {P("a"), kOperPlus, P("b"), "P combined 0"},
      {P("a"), kOperDivide, P("b"), "P combined 1"},
      {P("a"), kOperAnd, P("b"), "P combined 2"},
      {P("a"), kOperPlus, P(nullptr), "P a"},
      {P(nullptr), kOperAnd, P("b"), "P b"},
      {P(nullptr), kOperDivide, P(nullptr), "P none"},
      {P("a"), kOperOr, P("b"), "P combined 3"},
      {P("a"), kOperOr, P("a"), "P none"},  // no difference
      {P("a"), kOperOr, P(nullptr), "P none"},
      {P("a"), kOperMinus, P("b"), "E70"},
      {P("a"), kOperPlus, U("x"), "E12"},
      {P(nullptr), kOperEqual, Null(), "B true"},
      {P(""), kOperEqual, Null(), "B true"},
      {P("a"), kOperNotEqual, Null(), "B true"},
      {P("a"), kOperLess, Null(), "E15"},
      {P("a"), kOperPlus, D(2020, 1, 1), "E15"},
  });

  // Transformations compose with the picture's own; keywords are searched as words.
  ChampVar picture = P("img"), ten = L(10), two = R(2), result;
  // do_oper is called directly so that result stays alive as the next operand; Run disposes only
  // its own result.
  ASSERT_EQ(do_oper(&picture, &ten, kOperPlus, &result, false, nullptr), 0);
  // The earlier offset is scaled along with the picture: 10 becomes 20 after the multiplication by
  // 2, on top of the new scale 2.
  EXPECT_EQ(Run(result, kOperMultiply, two), "P img [2 2 20 0]");
  // The keywords are set on the picture inside result, which the % operator then searches.
  CVPicture(result)->SetKeywords(VString("sunset beach"));
  ChampVar beach = U("Beach"), sun = U("sun");
  // "Beach" matches the word "beach" regardless of case, while "sun" is only part of the word
  // "sunset" and does not match.
  EXPECT_EQ(Run(result, kOperModulo, beach), "B true");
  EXPECT_EQ(Run(result, kOperModulo, sun), "B false");
  // result is disposed here along with the five operands, since nothing else owns it.
  for (ChampVar* cv : {&picture, &ten, &two, &result, &beach, &sun}) DisposeCV(*cv);
}

TEST_F(Operators, PointersObjectsAndNull) {
  // Field pointers compare equal by table and field whatever their form; empty pointers, objects
  // and collections equal Null, but an empty blob does not. Undefined on the left of * yields the
  // right operand, and Null and Undefined equal each other and themselves.
  Check({
      {FieldPointer(1, 2), kOperEqual, FieldPointer(1, 2), "B true"},
      {FieldPointer(1, 2), kOperNotEqual, FieldPointer(1, 3), "B true"},
      {FieldPointer(1, 2), kOperEqual, LegacyFieldPointer(1, 2), "B true"},
      {LegacyFieldPointer(1, 2), kOperNotEqual, FieldPointer(1, 2), "B false"},
      {FieldPointer(1, 2), kOperLess, FieldPointer(1, 2), "E15"},
      {FieldPointer(1, 2), kOperEqual, L(1), "E15"},
      {Kind(kCV_Pointer), kOperEqual, Null(), "B true"},
      {FieldPointer(1, 2), kOperEqual, Null(), "B false"},
      {Kind(kCV_LegacyPointer), kOperEqual, Null(), "B true"},
      {Object(false), kOperEqual, Null(), "B true"},
      {Object(true), kOperEqual, Null(), "B false"},
      {Object(true), kOperNotEqual, Null(), "B true"},
      {Object(true), kOperEqual, Object(true), "E15"},
      {Kind(kCV_Collection), kOperEqual, Null(), "B true"},
      {Kind(kCV_Blob), kOperEqual, Null(), "B false"},
      {Kind(kCV_Blob), kOperEqual, Kind(kCV_Blob), "E15"},

      {Undef(), kOperMultiply, L(5), "L 5"},  // how an expression starts
      {Undef(), kOperMultiply, U("a"), "U a"},
      {Undef(), kOperPlus, L(5), "E15"},
      {Undef(), kOperEqual, Null(), "B true"},
      {Undef(), kOperNotEqual, Null(), "B false"},
      {Null(), kOperEqual, Null(), "B true"},
      {Null(), kOperEqual, Undef(), "B true"},
      {Null(), kOperNotEqual, Null(), "B false"},
      {Null(), kOperEqual, Object(false), "B true"},
      {Null(), kOperEqual, Object(true), "B false"},
      {Null(), kOperEqual, P(""), "B false"},  // a blank picture is present
      {Null(), kOperEqual, P(nullptr), "B true"},
      {Null(), kOperEqual, L(0), "B false"},
      {Null(), kOperNotEqual, U(""), "B true"},
      {Null(), kOperLess, Null(), "E15"},
      {Kind(kCV_Integer), kOperPlus, L(1), "E15"},
      {Kind(kCV_String), kOperPlus, U("a"), "E15"},
      {Kind(kCV_RealArray), kOperEqual, Null(), "E15"},
  });
}

TEST_F(Operators, NegationOfTheRightOperand) {
  struct Case {
    ChampVar right;
    std::string negated;
  } cases[] = {
      {L(5), "L -5"}, {L(kMin32), "L -2147483648"}, {L8(kMin64), "L8 -9223372036854775808"},
      {R(2.5), "R -2.5"}, {R(0), "R -0"}, {Tm(5), "T 5"},  // other kinds stay as they are
  };
  // Each case multiplies Undefined by the right operand with negate set, so the result is the
  // right operand negated: the smallest longint and Long8 wrap back to themselves, a real zero
  // becomes -0, and a time stays unchanged.
  for (Case& c : cases) {
    ChampVar start = Undef();
    EXPECT_EQ(Run(start, kOperMultiply, c.right, true), c.negated);
  }
}

// The free helpers need no cells, so this test runs without the fixture.
TEST(OperatorHelpers, RoundingAndPowers) {
  double values[] = {2.5, 3.5, -2.5, 70000.0, 4294967301.0};
  // 4294967301 is 2^32 + 5, so keeping the low 32 bits leaves 5, while 70000 fits in 32 bits
  // unchanged.
  int32_t longs[] = {2, 4, -2, 70000, 5};  // ties to even; the low 32 bits kept
  // 70000 − 65536 = 4464 is what 16 bits keep of 70000.
  int16_t words[] = {2, 4, -2, 4464, 5};   // the low 16 bits kept
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(Num2Longint(&values[i]), longs[i]) << values[i];
    EXPECT_EQ(Num2Integer(&values[i]), words[i]) << values[i];
  }
  double x = 2, y = 10, half = 2.5;
  EXPECT_EQ(XpwrY(&x, &y), 1024);
  // Under the default to-nearest mode the tie 2.5 rounds to the even 2.
  EXPECT_EQ(Rint(&half), 2);
  SetRound(2);  // upward
  EXPECT_EQ(Rint(&half), 3);
  // The upward mode set just before stays in force, as fegetround confirms.
  SetRound(9);  // not an entry: nothing changes
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  // Mode 0 returns the thread's floating-point rounding mode to to-nearest, so the upward mode
  // does not carry into later tests.
  SetRound(0);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

// Answers 0.01 whatever the context, looser than the default 0.000001.
double LooseEpsilon(VDBLanguageContext*) { return 0.01; }

TEST_F(Operators, ToleranceComesFromTheRoot) {
  // 1 and 1.005 differ by 0.005: more than the default tolerance and less than 0.01.
  ChampVar a = R(1), b = R(1.005);
  EXPECT_EQ(Run(a, kOperEqual, b), "B false");
  SetOperatorRootReaders(LooseEpsilon, nullptr);
  // With the looser tolerance the two values are equal, and for the same reason < answers false.
  EXPECT_EQ(Run(a, kOperEqual, b), "B true");
  EXPECT_EQ(Run(a, kOperLess, b), "B false");
  EXPECT_EQ(GetOperatorEpsilon(nullptr), 0.01);
  // Clearing the readers restores the default epsilon and the Unicode language; TearDown clears
  // them again in case an assertion ends the test earlier.
  SetOperatorRootReaders(nullptr, nullptr);
  EXPECT_EQ(GetOperatorEpsilon(nullptr), 0.000001);
  EXPECT_TRUE(IsOperatorLanguageUnicode(nullptr));
}

}  // namespace
