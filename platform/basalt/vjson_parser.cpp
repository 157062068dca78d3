// JSON text to JSON values: simdjson's DOM parser validates the text and builds its tape, which is
// then walked without recursion into VJSONValue objects and arrays.
#include "platform/basalt/vjson_parser.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/basalt/utf.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"

namespace kelp {

namespace {

namespace dom = simdjson::dom;

// Documents up to this size reuse the task's parser; larger ones get a parser of their own, so
// that no thread keeps a huge parse buffer after one big document.
constexpr size_t kReusedParserCapacity = 1u << 20;

// ---------------------------------------------------------------------------------------------
// Text helpers

// Decodes UTF-8 that simdjson has validated into a new VString (its buffer filled in place).
// Returns false when memory is short.
bool StringFromValidUTF8(std::string_view utf8, VString& out) {
  if (utf8.empty()) {
    out.Clear();
    return true;
  }
  // Never more UTF-16 units than bytes.
  VStringBuffer* buffer = VStringBuffer::New(VIndex(std::min<size_t>(utf8.size(), size_t(INT32_MAX))));
  if (!buffer || size_t(buffer->fCapacity) < utf8.size()) {
    VStringBuffer::Release(buffer);
    return false;
  }
  UniChar* dst = buffer->Chars();
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size(), i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      *dst++ = UniChar(b);
      ++i;
    } else if (b < 0xE0) {
      *dst++ = UniChar(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
      i += 2;
    } else if (b < 0xF0) {
      *dst++ = UniChar(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
      i += 3;
    } else {
      char32_t cp = (char32_t(b & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) |
                    (char32_t(s[i + 2] & 0x3F) << 6) | char32_t(s[i + 3] & 0x3F);
      cp -= 0x10000;
      *dst++ = UniChar(0xD800 + (cp >> 10));
      *dst++ = UniChar(0xDC00 + (cp & 0x3FF));
      i += 4;
    }
  }
  VIndex length = VIndex(dst - buffer->Chars());
  buffer->Chars()[length] = 0;
  out = VString(buffer, length);
  return true;
}

bool IsLeapYear(sLONG year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The date of a string value under JSON_IMPORT_DATES: ASCII only, so the UTF-8 bytes are checked
// without decoding them first.
bool DateFromUTF8(std::string_view text, sLONG& year, sLONG& month, sLONG& day) {
  if (text.size() != 10) return false;
  char16_t units[10];
  for (size_t i = 0; i < 10; ++i) units[i] = char16_t(uBYTE(text[i]));
  return JSONDateFromText(std::u16string_view(units, 10), year, month, day);
}

// ---------------------------------------------------------------------------------------------
// Errors

VError ThrowParseError(simdjson::error_code code) {
  VError err = VE_JSON_SYNTAX_ERROR;
  const char* reason = "the text is not JSON";
  switch (code) {
    case simdjson::EMPTY:
      reason = "the text holds no JSON value";
      break;
    case simdjson::DEPTH_ERROR:
      err = VE_JSON_TOO_DEEP;
      reason = "objects and arrays are nested too deep";
      break;
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
      err = VE_JSON_INVALID_NUMBER;
      reason = "a number is malformed or beyond the range of a double";
      break;
    case simdjson::STRING_ERROR:
    case simdjson::UNESCAPED_CHARS:
    case simdjson::UTF8_ERROR:
      err = VE_JSON_INVALID_STRING;
      reason = "a string is not valid Unicode text or holds a bad escape";
      break;
    case simdjson::UNCLOSED_STRING:
      reason = "a string is not closed";
      break;
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      reason = "a word other than true, false or null";
      break;
    case simdjson::MEMALLOC:
    case simdjson::CAPACITY:
      return _ThrowError(VE_MEMORY_FULL);
    default:
      break;
  }
  StThrowError error(err);
  error.SetParameter("reason", reason);
  return err;
}

// ---------------------------------------------------------------------------------------------
// Large integers
//
// simdjson refuses an integer that does not fit 64 bits, although JSON has no such limit and other
// writers produce them (1e20 is "100000000000000000000" in some). When a parse fails on a number,
// every integer of more than 18 digits outside strings gets a ".0", which makes it a number that
// simdjson reads as a double, correctly rounded, and the text is parsed again. A text that was
// malformed stays malformed.

std::string WithLargeIntegersAsReals(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + simdjson::SIMDJSON_PADDING);
  size_t i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {  // copy the string, escapes included
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
      j = std::min(j + 1, n);
      out.append(text.substr(i, j - i));
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i, digits = 0;
      bool integer = true;
      while (j < n) {
        char d = text[j];
        if (d >= '0' && d <= '9') {
          ++digits;
        } else if (d == '.' || d == 'e' || d == 'E' || d == '+') {
          integer = false;
        } else if (d != '-') {
          break;
        }
        ++j;
      }
      out.append(text.substr(i, j - i));
      if (integer && digits > 18) out.append(".0");
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tape to values

// Builds the JSON value of a parsed document. Each object or array is attached to its parent as
// soon as it is made and filled afterwards through a frame of the explicit stack.
class TreeBuilder {
 public:
  explicit TreeBuilder(sLONG options) : fDates((options & JSON_IMPORT_DATES) != 0) {}

  // Fills out with the value of root; on failure pushes VE_MEMORY_FULL and returns it.
  VError Build(dom::element root, VJSONValue& out) {
    VJSONValue value;
    if (!Convert(root, value)) return _ThrowError(VE_MEMORY_FULL);
    while (!fStack.empty()) {
      Frame& frame = fStack.back();
      VJSONValue child;
      if (frame.fObject) {
        if (frame.fObjectAt == frame.fObjectEnd) {
          fStack.pop_back();
          continue;
        }
        dom::key_value_pair entry = *frame.fObjectAt;
        ++frame.fObjectAt;
        VString name;
        VJSONObject* object = frame.fObject;
        if (!Name(entry.key, name) || !Convert(entry.value, child)) return _ThrowError(VE_MEMORY_FULL);
        if (object->SetProperty(name, child) != VE_OK) return VE_MEMORY_FULL;
      } else {
        if (frame.fArrayAt == frame.fArrayEnd) {
          fStack.pop_back();
          continue;
        }
        dom::element element = *frame.fArrayAt;
        ++frame.fArrayAt;
        VJSONArray* array = frame.fArray;
        if (!Convert(element, child)) return _ThrowError(VE_MEMORY_FULL);
        if (array->Push(child) != VE_OK) return VE_MEMORY_FULL;
      }
    }
    out = std::move(value);
    return VE_OK;
  }

 private:
  // An object or array being filled: its remaining elements in the tape.
  struct Frame {
    VJSONObject* fObject = nullptr;  // the object being filled (held by its parent), or null
    VJSONArray* fArray = nullptr;    // else the array being filled
    dom::object::iterator fObjectAt, fObjectEnd;
    dom::array::iterator fArrayAt, fArrayEnd;
  };

  // The value of one element; a non-empty object or array is queued to be filled. False when
  // memory is short.
  bool Convert(dom::element element, VJSONValue& out) {
    try {
      switch (element.type()) {
        case dom::element_type::ARRAY: {
          dom::array array = element.get_array().value_unsafe();
          out = VJSONValue(JSON_array);
          if (array.begin() != array.end()) {
            Frame frame;
            frame.fArray = out.GetArray();
            frame.fArrayAt = array.begin();
            frame.fArrayEnd = array.end();
            fStack.push_back(frame);
          }
          return true;
        }
        case dom::element_type::OBJECT: {
          dom::object object = element.get_object().value_unsafe();
          out = VJSONValue(JSON_object);
          if (object.begin() != object.end()) {
            Frame frame;
            frame.fObject = out.GetObject();
            frame.fObjectAt = object.begin();
            frame.fObjectEnd = object.end();
            fStack.push_back(frame);
          }
          return true;
        }
        case dom::element_type::INT64:
          out.SetNumber(Real(element.get_int64().value_unsafe()));
          return true;
        case dom::element_type::UINT64:
          out.SetNumber(Real(element.get_uint64().value_unsafe()));
          return true;
        case dom::element_type::DOUBLE:
          out.SetNumber(element.get_double().value_unsafe());
          return true;
        case dom::element_type::STRING: {
          std::string_view text = element.get_string().value_unsafe();
          sLONG year, month, day;
          if (fDates && DateFromUTF8(text, year, month, day)) {
            StErrorContextInstaller quiet(false);  // JSONDateFromText already checked it
            out.SetDate(year, month, day);
            return true;
          }
          VString string;
          if (!StringFromValidUTF8(text, string)) return false;
          out.SetString(string);
          return true;
        }
        case dom::element_type::BOOL:
          out.SetBool(element.get_bool().value_unsafe());
          return true;
        case dom::element_type::NULL_VALUE:
          out.SetNull();
          return true;
      }
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // A property name. Arrays of records repeat the same few names, so each short name is decoded
  // once per document and its buffer shared by every object that uses it. False when memory is
  // short.
  bool Name(std::string_view utf8, VString& out) {
    if (utf8.size() > kMaxSharedNameSize) return StringFromValidUTF8(utf8, out);
    auto found = fNames.find(utf8);
    if (found != fNames.end()) {
      out = found->second;
      return true;
    }
    if (!StringFromValidUTF8(utf8, out)) return false;
    if (fNames.size() < kMaxSharedNames) fNames.emplace(utf8, out);
    return true;
  }

  static constexpr size_t kMaxSharedNameSize = 64;
  static constexpr size_t kMaxSharedNames = 4096;

  bool fDates;                // JSON_IMPORT_DATES
  std::vector<Frame> fStack;  // objects and arrays still being filled, innermost last
  // Names decoded so far, by their UTF-8 bytes in the parser's string buffer (which outlives the
  // builder); at most kMaxSharedNames, each at most kMaxSharedNameSize bytes.
  std::unordered_map<std::string_view, VString> fNames;
};

// The task's reusable parser, and whether a parse is using it right now.
struct ReusedParser {
  dom::parser fParser;
  bool fBusy = false;
};

thread_local ReusedParser tReusedParser;

// Parses len bytes at text (which must stay readable for simdjson::SIMDJSON_PADDING bytes past the
// end when padded is true) into out.
VError ParseBytes(const char* text, size_t len, bool padded, sLONG options, VJSONValue& out) {
  out.SetUndefined();
  // A byte order mark is not JSON, but files often start with one.
  if (len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    len -= 3;
  }
  try {
    // The task's parser when it is free and the text small, else one for this parse alone.
    std::unique_ptr<dom::parser> own;
    dom::parser* parser = &tReusedParser.fParser;
    bool* claimed = nullptr;
    if (!tReusedParser.fBusy && len <= kReusedParserCapacity) {
      tReusedParser.fBusy = true;
      claimed = &tReusedParser.fBusy;
    } else {
      own = std::make_unique<dom::parser>();
      parser = own.get();
    }
    struct Unclaim {
      bool* fFlag;
      ~Unclaim() {
        if (fFlag) *fFlag = false;
      }
    } unclaim{claimed};

    if (parser->max_depth() != size_t(kJSONMaxDepth)) {
      if (simdjson::error_code code = parser->allocate(std::max<size_t>(len, 64), size_t(kJSONMaxDepth)))
        return ThrowParseError(code);
    }
    dom::element root;
    simdjson::error_code code = parser->parse(text, len, !padded).get(root);
    std::string rewritten;
    if (code == simdjson::NUMBER_ERROR) {
      rewritten = WithLargeIntegersAsReals(std::string_view(text, len));
      size_t size = rewritten.size();
      rewritten.resize(size + simdjson::SIMDJSON_PADDING);  // zeros that simdjson may read
      code = parser->parse(rewritten.data(), size, false).get(root);
    }
    if (code) return ThrowParseError(code);
    VJSONValue value;
    if (VError err = TreeBuilder(options).Build(root, value)) return err;
    out = std::move(value);
    return VE_OK;
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public functions

bool JSONDateFromText(std::u16string_view text, sLONG& year, sLONG& month, sLONG& day) {
  if (text.size() != 10 || text[4] != u'-' || text[7] != u'-') return false;
  sLONG parts[3] = {0, 0, 0};
  const int starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (int k = 0; k < lengths[p]; ++k) {
      char16_t c = text[size_t(starts[p] + k)];
      if (c < u'0' || c > u'9') return false;
      parts[p] = parts[p] * 10 + sLONG(c - u'0');
    }
  }
  // The dates VJSONValue::SetDate takes: month 0-12, day 0-31, a real day when both are given.
  static const sLONG kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  sLONG y = parts[0], m = parts[1], d = parts[2];
  if (m > 12 || d > 31) return false;
  if (m > 0 && d > 0 && d > ((m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1])) return false;
  year = y;
  month = m;
  day = d;
  return true;
}

VError VJSONImporter::Parse(VJSONValue& out) const { return ParseString(fText, out, fOptions); }

VError VJSONImporter::ParseString(const VString& text, VJSONValue& out, sLONG options) {
  std::string utf8;
  bool wellFormed;
  try {
    utf8.reserve(size_t(text.GetLength()) * 3 + simdjson::SIMDJSON_PADDING);
    wellFormed = AppendUTF16AsUTF8(text.View(), utf8);
  } catch (const std::bad_alloc&) {
    out.SetUndefined();
    return _ThrowError(VE_MEMORY_FULL);
  }
  if (!wellFormed) {
    out.SetUndefined();
    StThrowError error(VE_JSON_INVALID_STRING);
    error.SetParameter("reason", "the text holds an unpaired surrogate");
    return VE_JSON_INVALID_STRING;
  }
  // The reserve above leaves the padding simdjson reads past the end.
  return ParseBytes(utf8.data(), utf8.size(), utf8.capacity() - utf8.size() >= simdjson::SIMDJSON_PADDING, options,
                    out);
}

VError VJSONImporter::ParseUTF8(std::string_view utf8, VJSONValue& out, sLONG options) {
  return ParseBytes(utf8.data(), utf8.size(), false, options, out);
}

VError VJSONImporter::ParseFile(const VFile& file, VJSONValue& out, sLONG options) {
  std::string content;
  if (VError err = file.GetContent(content)) {
    out.SetUndefined();
    return err;
  }
  return ParseUTF8(content, out, options);
}

}  // namespace kelp
