// VJSONWriter: the JSON text of JSON values, strings, reals and time stamps, with the writer options.
//
// The text is standard JSON (RFC 8259) and stays stable from one version to the next, because
// stored documents and the language's results depend on it:
//   - Objects list their properties in insertion order. A property whose value is undefined is left
//     out (it reads back absent, which GetProperty answers as undefined too). An undefined array
//     element is written null. A value that is undefined as a whole gives the undefined text,
//     VJSONValue::sUndefinedString ("undefined"), which is not JSON.
//   - Strings: '"' and '\' are escaped with a backslash; U+0008, U+0009, U+000A, U+000C and U+000D
//     as \b \t \n \f \r; the other characters below U+0020 as \u followed by four lower-case hex
//     digits (\u001f). Every other character is written as it is ('/', DEL, U+2028 and every
//     non-ASCII character included). An unpaired surrogate, which the language's UTF-16 texts may
//     hold, is written as its \u escape (\ud800), which the importer reads back as that unit.
//   - Reals as JavaScript writes numbers: the shortest digits that read back to the same double,
//     in plain notation from 10^-6 up to (not including) 10^21 and in exponent form outside: 0.1,
//     100, 100000, 100000000000000000000, 1e+21, 0.000001, 1.5e-7; -0 is written 0. NaN and the
//     infinities have no JSON form and are written null.
//   - Dates (JSON_date), by option: JSON_WRITER_DATE_TEXT gives "YYYY-MM-DD" (all four digits,
//     "0000-00-00" for the empty date); otherwise the JSON text of the time stamp of 00:00:00.000
//     of that day, in local time with JSON_WRITER_LOCAL_DATES, else in UTC (see StringifyTime). The
//     empty date is then null, and a date that no time stamp holds (a zero month or day, year 0)
//     falls back to "YYYY-MM-DD".
//   - Time stamps: the UTC form with milliseconds, "2020-01-05T23:30:00.123Z" (VTime's JSON form).
//   - Layout: compact by default, with no space anywhere: {"a":1,"b":[true,null]}. With
//     JSON_WRITER_INDENT every element and property starts a new line indented by one tab per
//     level, a space follows each colon, and the closing bracket sits on its own line at the
//     level of the opening one; empty objects and arrays stay "{}" and "[]":
//         {
//         <tab>"a": 1,
//         <tab>"b": [
//         <tab><tab>true
//         <tab>]
//         }
//     The writer's indentation level (IncrementIndentLevel) is the level of the line on which the
//     text starts: the lines inside go one level deeper and the closing bracket comes back to it.
//     So a caller that writes a container itself raises the level, puts GetIndentString before
//     each element's text, lowers the level and puts GetIndentString before its closing bracket.
//   - Objects that carry binary content (VJSONObject::GetBinaryContent, a picture) are written as
//     their properties alone, except under JSON_WRITER_EXACT. An object that has a substitute text
//     (VJSONObject::GetSubstituteText, a pointer) is written as that text, a JSON string, except
//     under JSON_WRITER_EXACT.
//   - A graph that contains itself (an object holding itself, directly or further down) has no
//     text: VE_JSON_CYCLE. An object shared by several parents is written once per parent.
//
// Writers are cheap; one writer is used by one task at a time.
#pragma once

#include <memory>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VJSONValue;
class VJSONObject;
class VJSONArray;
class VTime;

// The option bits of VJSONWriter. Combine with "|"; bits not listed here change nothing. The
// language's usual words: 1 (text), 9 (indented text), 129 and 513 (text with local dates, with
// date texts); for storing values: 257, 385 (local dates) and 769 (date texts), all exact.
enum EJSONWriterOptions : sLONG {
  JSON_WRITER_DEFAULT = 0,
  // The language's base bit, passed by habit; it changes nothing.
  JSON_WRITER_BASE = 1,
  // Multi-line, tab-indented output.
  JSON_WRITER_INDENT = 8,
  // Dates are the time stamp of local midnight (otherwise of UTC midnight).
  JSON_WRITER_LOCAL_DATES = 128,
  // The text must read back, through VJSONImporter with JSON_IMPORT_DATES, to a value equal to the
  // one written (the value stream stores it and reads it so). What the text cannot give back makes
  // the writer fail with VE_JSON_BINARY_CONTENT, and the caller stores the binary form instead:
  // objects with binary content; NaN, the infinities and -0; strings of the form "YYYY-MM-DD" that the importer would read as dates;
  // dates unless JSON_WRITER_DATE_TEXT is set; undefined array elements; an undefined value as a
  // whole. A tree deeper than kJSONMaxDepth fails with VE_JSON_TOO_DEEP (no form holds it).
  JSON_WRITER_EXACT = 256,
  // Dates are written "YYYY-MM-DD" (takes precedence over JSON_WRITER_LOCAL_DATES).
  JSON_WRITER_DATE_TEXT = 512,
};

// The writer's errors (component 'kelp').
constexpr VError VE_JSON_CYCLE = MakeVError(kCOMPONENT_KELP, 910);           // the graph holds itself
constexpr VError VE_JSON_BINARY_CONTENT = MakeVError(kCOMPONENT_KELP, 911);  // no exact text (see above)

class VJSONWriter {
 public:
  explicit VJSONWriter(sLONG options = JSON_WRITER_DEFAULT) : fOptions(options) {}
  virtual ~VJSONWriter() = default;

  sLONG GetOptions() const { return fOptions; }

  // --- indentation (only visible with JSON_WRITER_INDENT)
  sLONG GetIndentLevel() const { return fIndentLevel; }
  void IncrementIndentLevel() { ++fIndentLevel; }
  // Never below 0.
  void DecrementIndentLevel() {
    if (fIndentLevel > 0) --fIndentLevel;
  }
  // What starts a line at the current level: a line feed and one tab per level with
  // JSON_WRITER_INDENT, nothing without it. After DecrementIndentLevel it is the closing indentation
  // of a container whose elements were written one level deeper.
  void GetIndentString(VString& out) const;

  // Each Stringify function replaces out with the JSON text and returns VE_OK, or pushes the error,
  // returns it and leaves out empty: VE_JSON_CYCLE, VE_JSON_BINARY_CONTENT and VE_JSON_TOO_DEEP as
  // the options say, VE_MEMORY_FULL, VE_INVALID_PARAMETER for a null object or array.

  // Any value, at the current indentation level.
  VError StringifyValue(const VJSONValue& value, VString& out);
  VError StringifyObject(const VJSONObject* object, VString& out);
  VError StringifyArray(const VJSONArray* array, VString& out);
  // A text as a JSON string, quotes included.
  VError StringifyString(const VString& text, VString& out);
  // A real as a JSON number (null for NaN and the infinities).
  VError StringifyReal(Real value, VString& out);
  // A time stamp as a JSON string of its UTC form with milliseconds; null for a null time.
  VError StringifyTime(const VTime& time, VString& out);

 private:
  sLONG fOptions;
  sLONG fIndentLevel = 0;
};

// A JSON array written one element at a time, so that a long list need not be held as a
// VJSONArray first. The text is the one StringifyArray gives of the array of the same elements
// with the writer's options and indentation level; an element object may be given property by
// property (BeginObject, AddProperty, EndObject), which writes what an object of those properties
// gives. Each call returns VE_OK or the error, pushed once: the writer's own errors, and
// VE_INVALID_PARAMETER for calls out of order. After an error every call returns it and writes
// nothing; Finish then leaves out empty. Finish ends the stream.
class VJSONArrayStream {
 public:
  explicit VJSONArrayStream(const VJSONWriter& writer);
  ~VJSONArrayStream();
  VJSONArrayStream(const VJSONArrayStream&) = delete;
  VJSONArrayStream& operator=(const VJSONArrayStream&) = delete;

  // An element; an undefined one is written null.
  VError AddElement(const VJSONValue& value);
  VError BeginObject();
  // A property of the object begun; an undefined value is left out.
  VError AddProperty(const VString& name, const VJSONValue& value);
  VError EndObject();
  // Replaces out with the whole text.
  VError Finish(VString& out);

 private:
  struct Impl;
  template <class Write>
  VError Guard(Write write);
  void StartElement();

  sLONG fLevel;
  VError fError = VE_OK;
  std::unique_ptr<Impl> fImpl;
};

}  // namespace kelp
