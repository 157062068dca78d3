// VJSONImporter: JSON text to JSON values, with the importer options.
//
// The importer reads standard JSON (RFC 8259) strictly, and only that:
//   - One value of any kind, with white space around it. A byte order mark at the very start is
//     skipped. Anything else after the value is an error, and so is an empty text.
//   - No comments, no trailing commas, no single quotes, no NaN or Infinity: VE_JSON_SYNTAX_ERROR.
//   - Strings must be valid UTF-8: invalid UTF-8, a raw unpaired surrogate in a VString text, a
//     control character below U+0020 or an unknown escape give VE_JSON_INVALID_STRING (and so does
//     invalid UTF-8 outside strings). An escaped unpaired surrogate ("\ud800" alone) reads as that
//     UTF-16 unit: the language's texts may hold one, and the writer escapes it so.
//   - Numbers become doubles, correctly rounded, however many digits they have; every zero reads as
//     +0 ("-0", "-0.0" and "-1e-400" too). A malformed number ("01", "1.") or one beyond the range
//     of a double (1e400) gives VE_JSON_INVALID_NUMBER, a number too small for one (1e-400) reads
//     as 0.
//   - Objects keep their properties in the order of the text. When a name comes twice, the last
//     value wins and the property keeps the place of the first.
//   - More than kJSONMaxDepth objects and arrays inside one another: VE_JSON_TOO_DEEP.
// On failure the error is pushed with a "reason" parameter in English that names the cause and
// where it is, and "line", "column" (from 1, in characters) and "offset" (in bytes) parameters; the
// value is undefined and the code is returned. Nothing is ever read past the end of the text.
#pragma once

#include <string_view>

#include "platform/basalt/types.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VJSONValue;
class VFile;

// The option bits of VJSONImporter. Combine with "|"; bits not listed here change nothing.
enum EJSONImportOptions : sLONG {
  JSON_IMPORT_DEFAULT = 0,
  // Base bits that callers pass by habit (the value stream passes 1 and 2, typed text 1, the JSON
  // commands 1 and 2); they change nothing.
  JSON_IMPORT_BASE = 1,
  JSON_IMPORT_BASE2 = 2,
  JSON_IMPORT_BASE4 = 4,
  // Parse also collects where each value starts (see VJSONImporter::GetPathsLines).
  JSON_IMPORT_PATHS_LINES = 8,
  // A string of exactly the form "YYYY-MM-DD" that names a date a JSON date value holds (see
  // VJSONValue::SetDate: "0000-00-00", "2020-00-00" and "2020-02-29" do, "2021-02-29" does not)
  // becomes that date value: the reverse of JSON_WRITER_DATE_TEXT. Property names stay names.
  JSON_IMPORT_DATES = 128,
};

// The importer's errors (component 'kelp'; VE_JSON_TOO_DEEP is in vjson_value.h).
constexpr VError VE_JSON_SYNTAX_ERROR = MakeVError(kCOMPONENT_KELP, 900);    // not JSON text
constexpr VError VE_JSON_INVALID_NUMBER = MakeVError(kCOMPONENT_KELP, 903);  // malformed, or beyond a double
constexpr VError VE_JSON_INVALID_STRING = MakeVError(kCOMPONENT_KELP, 904);  // not valid Unicode text

class VJSONImporter {
 public:
  VJSONImporter(const VString& text, sLONG options = JSON_IMPORT_DEFAULT) : fText(text), fOptions(options) {}

  // Parses the text into out (see above). With JSON_IMPORT_PATHS_LINES, a text that parses also
  // gives its paths and lines.
  VError Parse(VJSONValue& out);

  // After a successful Parse with JSON_IMPORT_PATHS_LINES: an object whose property names are the
  // JSON pointers (RFC 6901: "" the whole value, "/a/0" element 0 of property "a", "~0" and "~1" for
  // "~" and "/") of every value of the text, in the order of the text, each bound to the line (from
  // 1) where that value starts. Lines end with LF, CR or CR LF. When a name comes twice in one
  // object, the lines are those of the value kept (the last), in the first's place. Null otherwise.
  VJSONObject* GetPathsLines() const { return fPathsLines.Get(); }

  // The name of the property under which the language hands out the paths and lines of an object
  // it parsed.
  static const VString sNameOfThePropertyWithPathsAndLines;

  // The paths and lines of a JSON text (see GetPathsLines) into out; the text must be JSON that
  // parses (a text that does not gives VE_JSON_SYNTAX_ERROR and no object).
  static VError CollectPathsLines(std::u16string_view text, VRefPtr<VJSONObject>& out);

  static VError ParseString(const VString& text, VJSONValue& out, sLONG options = JSON_IMPORT_DEFAULT);
  // The same for UTF-8 bytes, such as a stored document or a network message.
  static VError ParseUTF8(std::string_view utf8, VJSONValue& out, sLONG options = JSON_IMPORT_DEFAULT);
  // The content of a file, in UTF-8. A file that cannot be read gives its file error.
  static VError ParseFile(const VFile& file, VJSONValue& out, sLONG options = JSON_IMPORT_DEFAULT);

 private:
  VString fText;
  sLONG fOptions;
  VRefPtr<VJSONObject> fPathsLines;  // null unless the last Parse collected them
};

// True when text is exactly "YYYY-MM-DD" (ASCII digits) and names a date that a JSON date value
// holds; the parts are then set. The form that JSON_IMPORT_DATES reads and JSON_WRITER_DATE_TEXT
// writes.
bool JSONDateFromText(std::u16string_view text, sLONG& year, sLONG& month, sLONG& day);

}  // namespace kelp
