/*
 * Checks VJSONWriter and VJSONArrayStream against the text rules their header states, mostly by
 * comparing exact output strings and then reading the text back with VJSONImporter to compare
 * values. Most tests go through Write, which builds a fresh writer for each call and turns a
 * failure into "error <number>" after checking that the output stayed empty and that the returned
 * error was also pushed. The stream tests build the same array both whole and piece by piece, and
 * require the same text and error from each. One test uses the jq command as an outside reader and
 * is skipped when jq is absent.
 */
#include "platform/basalt/vjson_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtime.h"

using namespace kelp;

namespace {

VRefPtr<VJSONObject> NewObject() { return VRefPtr<VJSONObject>::Adopt(new VJSONObject()); }
VRefPtr<VJSONArray> NewArray() { return VRefPtr<VJSONArray>::Adopt(new VJSONArray()); }

// Arrays nested depth deep, the innermost empty.
VJSONValue Nested(int depth) {
  // The innermost array is the starting value, and each pass wraps it in one more array. Depth 1
  // gives "[]" and depth 3 gives "[[[]]]", so the text is always 2 * depth characters long.
  VJSONValue value(JSON_array);
  for (int i = 1; i < depth; ++i) {
    auto outer = NewArray();
    outer->Push(value);
    value = VJSONValue(outer.Get());
  }
  return value;
}

// A failing SetDate is recorded as a test failure, but the value is still returned. Cases such as
// (0, 0, 0) or (2020, 3, 0) therefore depend on SetDate accepting them.
VJSONValue Date(sLONG y, sLONG m, sLONG d) {
  VJSONValue v;
  EXPECT_EQ(v.SetDate(y, m, d), VE_OK);
  return v;
}

// The writer's text of value, or "error <number>" when it fails.
std::string Write(const VJSONValue& value, sLONG options = JSON_WRITER_DEFAULT) {
  // An error context of its own for this call, so that GetLastError can check that the error
  // returned is the one the writer pushed.
  StErrorContextInstaller errors(false);
  VString text;
  VError err = VJSONWriter(options).StringifyValue(value, text);
  if (err != VE_OK) {
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(errors.GetLastError(), err);
    // NumberOfError gives the number the error was made with, so VE_JSON_CYCLE reads "error 910"
    // and VE_JSON_BINARY_CONTENT reads "error 911".
    return "error " + std::to_string(NumberOfError(err));
  }
  return text.ToUTF8();
}

// {"name":"Ada","tags":["x",{}],"empty":[],"n":1.5}
VJSONValue Sample() {
  auto tags = NewArray();
  tags->Push(VJSONValue(VString("x")));
  tags->Push(VJSONValue(JSON_object));
  auto object = NewObject();
  object->SetProperty("name", VJSONValue(VString("Ada")));
  object->SetProperty("tags", VJSONValue(tags.Get()));
  object->SetProperty("empty", VJSONValue(JSON_array));
  object->SetProperty("n", VJSONValue(1.5));
  return VJSONValue(object.Get());
}

// Sets TZ to Paris (one hour east of UTC in January) for the test's lifetime.
class JSONWriterLocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps any earlier TZ so TearDown can restore it. A TZ that was unset is restored as unset,
    // not as an empty string.
    if (const char* old = std::getenv("TZ")) fOldZone = old;
    // POSIX rule: CET is one hour east of UTC, and CEST applies from the last Sunday of March to
    // the last Sunday of October. So a July date is two hours east.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // tzset makes the C library reread TZ; local conversions could otherwise keep the previous
    // zone.
    tzset();
  }
  void TearDown() override {
    if (fOldZone)
      setenv("TZ", fOldZone->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set when the test started.
  std::optional<std::string> fOldZone;
};

}  // namespace

TEST(JSONWriter, StringEscapes) {
  struct Case {
    std::u16string text;
    const char* json;
  } cases[] = {
      {u"plain", R"("plain")"},
      {u"q\"b\\s/", R"("q\"b\\s/")"},
      {u"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::u16string(u"\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {u"é€\U0001F600\u2028", "\"é€\U0001F600\u2028\""},
      {u"a\xD800z", "\"a\\ud800z\""},  // an unpaired surrogate is escaped, and reads back
      {u"\xDC00\xD83D", "\"\\udc00\\ud83d\""},
  };
  // Each case goes through both StringifyValue and StringifyString, which must agree. The expected
  // text must then parse back to the original UTF-16, which shows that an escaped unpaired
  // surrogate loses nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(Write(VJSONValue(VString(c.text))), c.json);
    VString out;
    EXPECT_EQ(VJSONWriter().StringifyString(VString(c.text), out), VE_OK);
    EXPECT_EQ(out.ToUTF8(), c.json);
    VJSONValue back;
    ASSERT_EQ(VJSONImporter::ParseUTF8(c.json, back), VE_OK) << c.json;
    EXPECT_EQ(back, VJSONValue(VString(c.text))) << c.json;
  }

  // Names U+D800 and U+DC00 alone stay two properties.
  auto object = NewObject();
  // Each name is one surrogate unit alone. Both are escaped, and reading the text back must still
  // give two separate properties, with the second value found under U+DC00.
  object->SetProperty(VString(u"\xD800"), VJSONValue(1.0));
  object->SetProperty(VString(u"\xDC00"), VJSONValue(2.0));
  std::string text = Write(VJSONValue(object.Get()));
  EXPECT_EQ(text, R"({"\ud800":1,"\udc00":2})");
  VJSONValue back;
  ASSERT_EQ(VJSONImporter::ParseUTF8(text, back), VE_OK);
  ASSERT_EQ(back.GetObject()->GetCount(), 2);
  EXPECT_EQ(back.GetObject()->GetProperty(VString(u"\xDC00")), VJSONValue(2.0));
}

// Texts of any length come out whole: long strings (a surrogate pair across every 4096-unit mark,
// escapes and unpaired surrogates throughout) alone and inside an indented array, checked against
// the escaping rules applied one unit at a time.
TEST(JSONWriter, LongTextsAreWrittenWhole) {
  std::u16string text;
  // Builds at least 20000 units from a repeating mix of letters, quote, backslash, line feed, a
  // control unit, é, '/' and the surrogate units D800 and DC00. Whenever the next unit would be
  // the last of a 4096-unit piece (index 4095, 8191, …), an emoji is put there instead. Its high
  // half then ends that piece and its low half starts the next.
  for (size_t i = 0; text.size() < 20000; ++i) {
    if ((text.size() + 1) % 4096 == 0) {
      text += u"\U0001F600";  // high surrogate at the last unit of a 4096-unit piece
      continue;
    }
    static const char16_t kUnits[] = {u'a', u'"', u'\\', u'\n', 0x01, 0xE9, 0xD800, 0xDC00, u'/', u'z', u'z', u'z'};
    text += kUnits[i % (sizeof kUnits / sizeof *kUnits)];
  }
  std::string expected = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    char escape[8];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      expected += VString(std::u16string_view(text.data() + i, 2)).ToUTF8();
      ++i;
    } else if (c == u'"' || c == u'\\') {
      expected += '\\';
      expected += char(c);
    } else if (c == u'\n') {
      expected += "\\n";
    } else if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
      expected += escape;
    } else {
      expected += VString(std::u16string_view(&c, 1)).ToUTF8();
    }
  }
  expected += "\"";
  VJSONValue value{VString(text)};
  EXPECT_EQ(Write(value), expected);

  auto array = NewArray();
  for (int i = 0; i < 3; ++i) array->Push(value);
  // At level 0 with JSON_WRITER_INDENT, each element sits on its own line after one tab, commas
  // end the lines, and the closing bracket returns to column zero.
  std::string indented = "[\n\t" + expected + ",\n\t" + expected + ",\n\t" + expected + "\n]";
  EXPECT_EQ(Write(VJSONValue(array.Get()), JSON_WRITER_INDENT), indented);
  VJSONValue back;
  ASSERT_EQ(VJSONImporter::ParseUTF8(indented, back), VE_OK);
  EXPECT_EQ(back, VJSONValue(array.Get()));
}

TEST(JSONWriter, RealsAreShortestAndReadBack) {
  struct Case {
    Real value;
    const char* json;
  } cases[] = {
      {0.1, "0.1"},
      {100, "100"},
      {-2.5, "-2.5"},
      // As JavaScript writes numbers: plain digits from 10^-6 up to 10^21, exponent form outside.
      {100000, "100000"},
      {1234567.0, "1234567"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e22, "-1.5e+22"},
      {0.000001, "0.000001"},
      {-0.00000125, "-0.00000125"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {-0.0, "0"},
      {123456789012.0, "123456789012"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<Real>::denorm_min(), "5e-324"},
      {std::numeric_limits<Real>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<Real>::infinity(), "null"},
      {-std::numeric_limits<Real>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(VJSONValue(c.value)), c.json) << c.json;
    // NaN and the infinities are written null, which cannot give their value back, so only finite
    // values are round-tripped. -0 comes back from "0" and still compares equal, since 0.0 ==
    // -0.0.
    if (!std::isfinite(c.value)) continue;
    VJSONValue back;
    ASSERT_EQ(VJSONImporter::ParseString(VString(c.json), back), VE_OK);
    EXPECT_EQ(back.GetNumber(), c.value);
  }
}

TEST(JSONWriter, CompactAndIndentedLayout) {
  EXPECT_EQ(Write(Sample()), R"({"name":"Ada","tags":["x",{}],"empty":[],"n":1.5})");
  // JSON_WRITER_BASE changes nothing here. The indented sample shows that the empty object and
  // empty array stay on one line.
  EXPECT_EQ(Write(Sample(), JSON_WRITER_BASE | JSON_WRITER_INDENT),
            "{\n"
            "\t\"name\": \"Ada\",\n"
            "\t\"tags\": [\n"
            "\t\t\"x\",\n"
            "\t\t{}\n"
            "\t],\n"
            "\t\"empty\": [],\n"
            "\t\"n\": 1.5\n"
            "}");
  // A top-level empty object or a number has no inner lines, so indentation leaves it unchanged.
  EXPECT_EQ(Write(VJSONValue(JSON_object), JSON_WRITER_INDENT), "{}");
  EXPECT_EQ(Write(VJSONValue(7.0), JSON_WRITER_INDENT), "7");
}

TEST(JSONWriter, KeysKeepInsertionOrder) {
  auto object = NewObject();
  // The names are added in neither sorted nor reverse order, so a writer that ordered keys by name
  // would not match.
  for (const char* name : {"z", "a", "m", "b", "y", "c", "x", "d", "w"}) object->SetProperty(name, VJSONValue(true));
  object->SetProperty("a", VJSONValue(false));  // keeps its place
  // Removing a property closes its gap without moving the others.
  object->RemoveProperty("m");
  EXPECT_EQ(Write(VJSONValue(object.Get())),
            R"({"z":true,"a":false,"b":true,"y":true,"c":true,"x":true,"d":true,"w":true})");
}

TEST(JSONWriter, UndefinedIsOmittedNullOrItsText) {
  auto list = NewArray();
  // An undefined element and a null element both come out as null.
  list->Push(VJSONValue());
  list->Push(VJSONValue(JSON_null));
  auto object = NewObject();
  // Undefined properties at the start and at the end are both left out, and no stray comma appears
  // around "list".
  object->SetProperty("gone", VJSONValue());
  object->SetProperty("list", VJSONValue(list.Get()));
  object->SetProperty("also gone", VJSONValue());
  EXPECT_EQ(Write(VJSONValue(object.Get())), R"({"list":[null,null]})");
  EXPECT_EQ(Write(VJSONValue()), "undefined");
  EXPECT_EQ(VJSONValue::sUndefinedString.ToUTF8(), "undefined");
  EXPECT_EQ(VJSONValue::sNullString.ToUTF8(), "null");

  // An object whose properties are all undefined is empty, also when indented.
  auto hollow = NewObject();
  hollow->SetProperty("a", VJSONValue());
  EXPECT_EQ(Write(VJSONValue(hollow.Get()), JSON_WRITER_INDENT), "{}");
}

TEST_F(JSONWriterLocalZone, DatesByOption) {
  struct Case {
    VJSONValue date;
    sLONG options;
    const char* json;
  } cases[] = {
      {Date(2020, 1, 5), JSON_WRITER_BASE, R"("2020-01-05T00:00:00.000Z")"},
      {Date(2020, 1, 5), JSON_WRITER_BASE | JSON_WRITER_LOCAL_DATES, R"("2020-01-04T23:00:00.000Z")"},
      {Date(2020, 7, 5), JSON_WRITER_LOCAL_DATES, R"("2020-07-04T22:00:00.000Z")"},
      {Date(2020, 1, 5), JSON_WRITER_BASE | JSON_WRITER_DATE_TEXT, R"("2020-01-05")"},
      {Date(2020, 1, 5), JSON_WRITER_LOCAL_DATES | JSON_WRITER_DATE_TEXT, R"("2020-01-05")"},
      {Date(0, 0, 0), JSON_WRITER_BASE, "null"},
      {Date(0, 0, 0), JSON_WRITER_DATE_TEXT, R"("0000-00-00")"},
      {Date(2020, 3, 0), JSON_WRITER_BASE, R"("2020-03-00")"},  // no time stamp holds it
      {Date(0, 3, 1), JSON_WRITER_LOCAL_DATES, R"("0000-03-01")"},
  };
  // Under the Paris zone, local midnight of 5 January 2020 is 23:00 UTC on the 4th, and in summer
  // time 5 July gives 22:00 UTC on the 4th. Without LOCAL_DATES, midnight is taken in UTC.
  // DATE_TEXT overrides LOCAL_DATES. The empty date is null unless written as text. A zero day or
  // year 0 falls back to "YYYY-MM-DD".
  for (const Case& c : cases) EXPECT_EQ(Write(c.date, c.options), c.json) << c.json;
}

TEST(JSONWriter, TimeStamps) {
  VTime time;
  // The stamp is filled from UTC parts including 123 milliseconds, and the writer must give all of
  // them back in its Z form.
  ASSERT_TRUE(time.FromUTCTime(2020, 1, 5, 23, 30, 0, 123));
  VString out;
  ASSERT_EQ(VJSONWriter().StringifyTime(time, out), VE_OK);
  EXPECT_EQ(out.ToUTF8(), R"("2020-01-05T23:30:00.123Z")");
  // A default VTime is a null time, written null.
  ASSERT_EQ(VJSONWriter().StringifyTime(VTime(), out), VE_OK);
  EXPECT_EQ(out.ToUTF8(), "null");
  ASSERT_EQ(VJSONWriter().StringifyReal(0.25, out), VE_OK);
  EXPECT_EQ(out.ToUTF8(), "0.25");
}

// What the value stream relies on: with JSON_WRITER_EXACT every text reads back equal, and what
// cannot is refused with 911 so that the binary form is stored instead.
TEST(JSONWriter, ExactRefusesWhatWouldNotReadBack) {
  // Wraps a value in a one-element array, so that refusals are also checked below the top level.
  auto inArray = [](const VJSONValue& value) {
    auto array = NewArray();
    array->Push(value);
    return VJSONValue(array.Get());
  };
  const sLONG exact = JSON_WRITER_BASE | JSON_WRITER_EXACT;
  struct Case {
    const char* what;
    VJSONValue value;
    sLONG options;
  } refused[] = {
      {"NaN", VJSONValue(std::nan("")), exact},
      {"infinity", inArray(VJSONValue(-std::numeric_limits<Real>::infinity())), exact},
      {"-0", VJSONValue(-0.0), exact},
      {"date-like string", inArray(VJSONValue(VString("2020-02-29"))), exact | JSON_WRITER_DATE_TEXT},
      {"date without date text", Date(2020, 1, 5), exact | JSON_WRITER_LOCAL_DATES},
      {"undefined element", inArray(VJSONValue()), exact},
      {"undefined", VJSONValue(), exact},
  };
  for (const Case& c : refused) {
    // Each case must fail with VE_JSON_BINARY_CONTENT under the exact option, yet succeed with the
    // same bits minus JSON_WRITER_EXACT. The refusal must therefore come from that option alone.
    EXPECT_EQ(Write(c.value, c.options), "error 911") << c.what;
    EXPECT_NE(Write(c.value, c.options & ~JSON_WRITER_EXACT).substr(0, 5), "error") << c.what;
  }

  // What it accepts reads back equal through the importer options of the value stream (131).
  auto object = NewObject();
  // Under DATE_TEXT, a date is written "YYYY-MM-DD", and the empty date as "0000-00-00". Both must
  // read back as dates through the importer's options.
  object->SetProperty("when", Date(2020, 2, 29));
  object->SetProperty("empty date", Date(0, 0, 0));
  // A date-shaped key, and a string that only contains a date, are accepted. What is refused is a
  // string value that is entirely of date form.
  object->SetProperty("2020-01-01", VJSONValue(VString("not a date-like text: 2020-01-01")));
  object->SetProperty("nested", Sample());
  object->SetProperty("emoji", VJSONValue(VString(u"\U0001F600\n")));
  // The smallest subnormal double is written 5e-324 and must read back exactly.
  object->SetProperty("tiny", VJSONValue(5e-324));
  // 769 is 1 + 256 + 512, that is BASE | EXACT | DATE_TEXT. It is tried both compact and indented.
  for (sLONG options : {769, 769 | JSON_WRITER_INDENT}) {
    VString text;
    ASSERT_EQ(VJSONWriter(options).StringifyValue(VJSONValue(object.Get()), text), VE_OK);
    VJSONValue back;
    ASSERT_EQ(VJSONImporter::ParseString(text, back, 131), VE_OK);
    EXPECT_TRUE(back == VJSONValue(object.Get())) << text.ToUTF8();
  }
}

// The text grows in steps (inside the writer, then blocks that double): lengths on each side of
// a step, reached by a long string, by many short members and by an escape whose worst case asks
// for more room than is left, all come out whole and of the exact length.
TEST(JSONWriter, TextsAroundEveryGrowthStepComeOutWhole) {
  for (size_t length : {size_t(1), size_t(511), size_t(512), size_t(513), size_t(16383), size_t(16384),
                        size_t(16385), size_t(32769), size_t(70001)}) {
    SCOPED_TRACE(length);
    std::u16string text(length, u'x');
    text.back() = u'"';
    // An opening quote, length - 1 x's, the escaped quote and the closing quote: length + 3
    // characters in all.
    EXPECT_EQ(Write(VJSONValue(VString(text))), "\"" + std::string(length - 1, 'x') + "\\\"\"");

    auto array = NewArray();
    // Many short members: length digits, length - 1 commas and two brackets, or 2 * length + 1
    // characters.
    for (size_t i = 0; i < length; ++i) array->Push(VJSONValue(double(i % 10)));
    std::string expected = "[";
    for (size_t i = 0; i < length; ++i) expected += (i ? "," : "") + std::to_string(i % 10);
    EXPECT_EQ(Write(VJSONValue(array.Get())), expected + "]");
  }
}

TEST(JSONWriter, DepthAndCycles) {
  // Deep trees are written without recursion; the exact form stops where the importer would.
  EXPECT_EQ(Write(Nested(100000)).size(), 200000u);
  // Under the exact option, kJSONMaxDepth levels still have a text. One more level fails with
  // VE_JSON_TOO_DEEP, whose number is 902.
  EXPECT_EQ(Write(Nested(kJSONMaxDepth), JSON_WRITER_EXACT).size(), size_t(2 * kJSONMaxDepth));
  EXPECT_EQ(Write(Nested(kJSONMaxDepth + 1), JSON_WRITER_EXACT), "error 902");

  // A shared object is written once per parent; a cycle has no text.
  auto shared = NewObject();
  shared->SetProperty("k", VJSONValue(1.0));
  auto parent = NewArray();
  parent->Push(VJSONValue(shared.Get()));
  parent->Push(VJSONValue(shared.Get()));
  EXPECT_EQ(Write(VJSONValue(parent.Get())), R"([{"k":1},{"k":1}])");
  // Giving shared a property that holds parent closes the loop parent → shared → parent.
  shared->SetProperty("loop", VJSONValue(parent.Get()));
  EXPECT_EQ(Write(VJSONValue(parent.Get())), "error 910");
  // Clearing parent's elements breaks the loop the test made.
  parent->ClearAll();
}

// The indentation functions let a caller write a container itself around texts of the writer,
// with the layout the writer gives its own arrays.
TEST(JSONWriter, CallerBuiltArrayMatchesWriterLayout) {
  auto inner = NewObject();
  inner->SetProperty("a", VJSONValue(1.0));
  auto array = NewArray();
  array->Push(VJSONValue(inner.Get()));
  array->Push(VJSONValue(2.0));
  // Both layouts must match: compact, where GetIndentString gives an empty text, and indented.
  for (sLONG options : {sLONG(JSON_WRITER_BASE), JSON_WRITER_BASE | JSON_WRITER_INDENT}) {
    VJSONWriter writer(options);
    VString expected;
    ASSERT_EQ(writer.StringifyArray(array.Get(), expected), VE_OK);

    VString built("["), indent, element;
    // Raising the level first makes each element's line start one level deeper, as the writer does
    // inside its own arrays. An element that is itself a container then closes its bracket at that
    // deeper level.
    writer.IncrementIndentLevel();
    for (VIndex i = 0; i < array->GetCount(); ++i) {
      // The comma is added before the indent string, so in indented text it ends the previous
      // line.
      if (i > 0) built += VString(",");
      writer.GetIndentString(indent);
      ASSERT_EQ(writer.StringifyValue(array->GetNth(i), element), VE_OK);
      built += indent;
      built += element;
    }
    // Lowering the level back makes the indent string put the closing bracket at the level of the
    // opening one.
    writer.DecrementIndentLevel();
    writer.GetIndentString(indent);
    built += indent;
    built += VString("]");
    EXPECT_EQ(built.ToUTF8(), expected.ToUTF8());
  }
  VJSONWriter writer(JSON_WRITER_INDENT);
  writer.DecrementIndentLevel();
  EXPECT_EQ(writer.GetIndentLevel(), 0);
  VString out;
  EXPECT_EQ(writer.StringifyObject(nullptr, out), VE_INVALID_PARAMETER);
}

// An array written element by element, objects property by property, gives the text of the same
// array held whole, in every layout, at any level, and with the exact form's limits and errors.
TEST(JSONWriter, ArrayStreamWritesWhatTheWholeArrayGives) {
  using Properties = std::vector<std::pair<const char*, VJSONValue>>;
  // Each element is a value, or (when value is undefined and properties are given) an object
  // given property by property.
  struct Element {
    // Undefined when the element is given property by property.
    VJSONValue value;
    std::optional<Properties> properties;
  };
  // Nested(kJSONMaxDepth - 2) inside an object inside the stream's array makes kJSONMaxDepth
  // levels, the most the exact form allows. One level more fails, and so does a
  // Nested(kJSONMaxDepth) element inside the array.
  std::vector<std::pair<std::string, std::vector<Element>>> cases = {
      {"empty", {}},
      {"values",
       {{Sample(), {}}, {VJSONValue(2.0), {}}, {VJSONValue(), {}}, {Date(2021, 3, 4), {}}, {VJSONValue(VString("2021-03-04")), {}}}},
      {"objects",
       {{VJSONValue(), Properties{{"a", VJSONValue(1.0)}, {"gone", VJSONValue()}, {"s", Sample()}}},
        {VJSONValue(), Properties{}},
        {VJSONValue(), Properties{{"t\"q", VJSONValue(JSON_null)}, {"d", Date(2021, 3, 4)}}}}},
      {"deep property", {{VJSONValue(), Properties{{"n", Nested(kJSONMaxDepth - 2)}}}}},
      {"too deep property", {{VJSONValue(), Properties{{"n", Nested(kJSONMaxDepth - 1)}}}}},
      {"too deep element", {{Nested(kJSONMaxDepth), {}}}},
  };
  // The third set is exact with date texts. Under it, the undefined element and the date-like
  // string in "values", and the too-deep cases, must fail the same way in both paths.
  for (sLONG options : {sLONG(JSON_WRITER_BASE), JSON_WRITER_BASE | JSON_WRITER_INDENT,
                        JSON_WRITER_EXACT | JSON_WRITER_DATE_TEXT | JSON_WRITER_INDENT}) {
    for (int level : {0, 2}) {
      for (const auto& [name, elements] : cases) {
        SCOPED_TRACE(name + " options " + std::to_string(options) + " level " + std::to_string(level));
        VJSONWriter writer(options);
        // Starting at level 2 checks that the stream follows the writer's indentation level as
        // StringifyArray does.
        for (int i = 0; i < level; ++i) writer.IncrementIndentLevel();
        auto whole = NewArray();
        for (const Element& element : elements) {
          if (!element.properties) {
            whole->Push(element.value);
            continue;
          }
          auto object = NewObject();
          for (const auto& [key, value] : *element.properties) object->SetProperty(key, value);
          whole->Push(VJSONValue(object.Get()));
        }
        StErrorContextInstaller errors(false);
        VString expected;
        // The whole array's text and error are the reference; the stream must give the same pair.
        VError expectedError = writer.StringifyArray(whole.Get(), expected);

        VJSONArrayStream stream(writer);
        VError error = VE_OK;
        for (const Element& element : elements) {
          if (!element.properties) {
            // Calls stop after the first error, as a caller's would.
            if (error == VE_OK) error = stream.AddElement(element.value);
            continue;
          }
          if (error == VE_OK) error = stream.BeginObject();
          for (const auto& [key, value] : *element.properties)
            if (error == VE_OK) error = stream.AddProperty(VString(key), value);
          if (error == VE_OK) error = stream.EndObject();
        }
        // Starts non-empty, so a failing Finish can be seen to clear it.
        VString text("left over");
        // After an error, Finish must return that same error.
        if (error == VE_OK) error = stream.Finish(text);
        else
          EXPECT_EQ(stream.Finish(text), error);
        EXPECT_EQ(error, expectedError);
        EXPECT_EQ(text.ToUTF8(), expected.ToUTF8());
      }
    }
  }
}

TEST(JSONWriter, ArrayStreamRefusesCallsOutOfOrderAndCycles) {
  StErrorContextInstaller errors(false);
  VJSONWriter writer;
  {
    VJSONArrayStream stream(writer);
    // A property before any BeginObject is out of order. The stream then stays failed, and every
    // later call returns the same error.
    EXPECT_EQ(stream.AddProperty(VString("a"), VJSONValue(1.0)), VE_INVALID_PARAMETER);
    EXPECT_EQ(stream.AddElement(VJSONValue(1.0)), VE_INVALID_PARAMETER);  // stays failed
    VString text("x");
    EXPECT_EQ(stream.Finish(text), VE_INVALID_PARAMETER);
    EXPECT_TRUE(text.IsEmpty());
  }
  {
    VJSONArrayStream stream(writer);
    EXPECT_EQ(stream.BeginObject(), VE_OK);
    VString text;
    EXPECT_EQ(stream.Finish(text), VE_INVALID_PARAMETER);  // the object was not ended
  }
  {
    auto loop = NewArray();
    // loop holds itself as its only element. Adding it is a cycle even though the stream's earlier
    // element was fine.
    loop->Push(VJSONValue(loop.Get()));
    VJSONArrayStream stream(writer);
    EXPECT_EQ(stream.AddElement(VJSONValue(1.0)), VE_OK);
    EXPECT_EQ(stream.AddElement(VJSONValue(loop.Get())), VE_JSON_CYCLE);
    // Clearing loop breaks the cycle the test made.
    loop->ClearAll();
  }
  VJSONArrayStream stream(writer);
  VString text;
  // A stream finished without elements gives "[]".
  EXPECT_EQ(stream.Finish(text), VE_OK);
  EXPECT_EQ(text.ToUTF8(), "[]");
  EXPECT_EQ(stream.AddElement(VJSONValue(1.0)), VE_INVALID_PARAMETER);  // finished
}

// jq (Debian package jq) as an independent reader: our text is valid JSON, and jq's compact text of
// it reads back, through our importer, to the same value.
TEST(JSONWriter, JqReadsOurText) {
  // std::system returns nonzero when the shell cannot run jq, and the test is then skipped rather
  // than failed.
  if (std::system("jq --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  auto object = NewObject();
  // Every control escape plus U+000B (which has no short form), quote, backslash and '/'. The
  // length 12 is given explicitly so that the leading NUL is kept.
  object->SetProperty("controls", VJSONValue(VString(std::u16string(u"\0\x01\b\t\n\x0b\f\r\x1f\"\\/", 12))));
  object->SetProperty("text", VJSONValue(VString(u"é€\U0001F600")));
  object->SetProperty("numbers", VJSONValue(VString("see list")));
  auto list = NewArray();
  // -0.0 is written 0 and reads back equal, since 0.0 == -0.0.
  for (Real r : {0.1, -0.0, 1e21, 1.5e-7, 123456789012.0, 2.5}) list->Push(VJSONValue(r));
  object->SetProperty("list", VJSONValue(list.Get()));
  object->SetProperty("nested", Sample());

  for (sLONG options : {sLONG(JSON_WRITER_DEFAULT), sLONG(JSON_WRITER_INDENT)}) {
    VString text;
    ASSERT_EQ(VJSONWriter(options).StringifyValue(VJSONValue(object.Get()), text), VE_OK);
    // mkstemp replaces the trailing XXXXXX in place and creates the file, so path names that file
    // afterwards.
    char path[] = "/tmp/q7_json_jq_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string utf8 = text.ToUTF8();
    ASSERT_EQ(write(fd, utf8.data(), utf8.size()), ssize_t(utf8.size()));
    close(fd);
    // "jq -c ." reprints the file compactly. Its error output joins the same pipe, so a parse
    // failure appears in the messages below.
    FILE* jq = popen((std::string("jq -c . ") + path + " 2>&1").c_str(), "r");
    ASSERT_NE(jq, nullptr);
    std::string fromJq;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, jq)) fromJq.append(buffer, n);
    // A nonzero status means jq did not accept the file as JSON.
    EXPECT_EQ(pclose(jq), 0) << fromJq;
    std::remove(path);
    VJSONValue back;
    ASSERT_EQ(VJSONImporter::ParseUTF8(fromJq, back), VE_OK) << fromJq;
    // jq's own text, formatted its own way, must still read back to the same value.
    EXPECT_TRUE(back == VJSONValue(object.Get())) << fromJq;
  }
}
