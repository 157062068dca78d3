// The JSON writer: values to text through one growing UTF-16 buffer, walking objects and arrays with
// an explicit stack so that any depth the model holds can be written.
#include "platform/basalt/vjson_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtime.h"

namespace kelp {

namespace {

bool IsHighSurrogate(UniChar c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(UniChar c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Whether a character can be copied into a JSON string as it is.
bool IsPlain(UniChar c) { return c >= 0x20 && c != u'"' && c != u'\\' && (c < 0xD800 || c > 0xDFFF); }

// The text of a finite number as JavaScript writes it: the shortest digits that read back as the
// same double, in plain notation from 10^-6 up to (not including) 10^21 and in exponent form outside
// ("1e+21", "1.5e-7"); -0 is "0". text must hold 40 characters.
void JSONNumberText(Real value, char* text) {
  if (value == 0) {
    std::strcpy(text, "0");
    return;
  }
  char scientific[32];
  auto result = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  *result.ptr = 0;
  // scientific is "[-]d[.ddd]e±xx": collect the digits and the decimal exponent.
  const char* p = scientific;
  char* out = text;
  if (*p == '-') *out++ = *p++;
  char digits[20];
  int count = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = std::atoi(p + 1);
  int point = exponent + 1;  // digits before the decimal point
  if (point >= count && point <= 21) {
    out = std::copy(digits, digits + count, out);
    out = std::fill_n(out, point - count, '0');
  } else if (point > 0 && point <= 21) {
    out = std::copy(digits, digits + point, out);
    *out++ = '.';
    out = std::copy(digits + point, digits + count, out);
  } else if (point > -6 && point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -point, '0');
    out = std::copy(digits, digits + count, out);
  } else {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      out = std::copy(digits + 1, digits + count, out);
    }
    out += std::snprintf(out, 8, "e%c%d", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  *out = 0;
}

// Thrown inside the builder to leave with an error already pushed; caught at its entry points.
struct WriteFailure {
  VError fError;
};

[[noreturn]] void Fail(VError err) { throw WriteFailure{_ThrowError(err)}; }

// One piece of writing: the text grows in fOut.
class TextBuilder {
 public:
  TextBuilder(sLONG options, sLONG level)
      : fIndent((options & JSON_WRITER_INDENT) != 0),
        fLocalDates((options & JSON_WRITER_LOCAL_DATES) != 0),
        fExact((options & JSON_WRITER_EXACT) != 0),
        fDateText((options & JSON_WRITER_DATE_TEXT) != 0),
        fBaseLevel(level) {}

  std::u16string fOut;

  void Append(const char* ascii) {
    while (*ascii) fOut.push_back(char16_t(uBYTE(*ascii++)));
  }

  // A line break and the indentation of level, with JSON_WRITER_INDENT.
  void NewLine(sLONG level) {
    if (!fIndent) return;
    fOut.push_back(u'\n');
    fOut.append(size_t(level > 0 ? level : 0), u'\t');
  }

  void String(std::u16string_view text, bool isName = false) {
    if (fExact && !isName) {
      sLONG y, m, d;
      if (JSONDateFromText(text, y, m, d)) Fail(VE_JSON_BINARY_CONTENT);  // would read back as a date
    }
    fOut.push_back(u'"');
    size_t i = 0, n = text.size();
    while (i < n) {
      size_t run = i;
      while (run < n && IsPlain(text[run])) ++run;
      fOut.append(text.data() + i, run - i);
      if (run == n) break;
      i = run;
      UniChar c = text[i++];
      switch (c) {
        case u'"': Append("\\\""); break;
        case u'\\': Append("\\\\"); break;
        case u'\b': Append("\\b"); break;
        case u'\f': Append("\\f"); break;
        case u'\n': Append("\\n"); break;
        case u'\r': Append("\\r"); break;
        case u'\t': Append("\\t"); break;
        default:
          if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            Append(escape);
          } else if (IsHighSurrogate(c) && i < n && IsLowSurrogate(text[i])) {
            fOut.push_back(c);
            fOut.push_back(text[i++]);
          } else {
            // An unpaired surrogate: the language's texts may hold one, and the escape reads back
            // as that same unit.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            Append(escape);
          }
          break;
      }
    }
    fOut.push_back(u'"');
  }

  void Number(Real value) {
    if (!std::isfinite(value)) {
      if (fExact) Fail(VE_JSON_BINARY_CONTENT);
      Append("null");
      return;
    }
    if (fExact && value == 0 && std::signbit(value)) Fail(VE_JSON_BINARY_CONTENT);  // "-0" reads as 0
    char text[40];
    JSONNumberText(value, text);
    Append(text);
  }

  void Time(const VTime& time) {
    if (time.IsNull()) {
      Append("null");
      return;
    }
    VString text;
    time.GetJSONString(text);
    fOut.push_back(u'"');
    fOut.append(text.View());  // digits, '-', ':', '.', 'T' and 'Z' only
    fOut.push_back(u'"');
  }

  void Date(sLONG year, sLONG month, sLONG day) {
    char text[32];
    std::snprintf(text, sizeof text, "\"%04d-%02d-%02d\"", int(year), int(month), int(day));
    if (fDateText) {
      Append(text);
      return;
    }
    if (fExact) Fail(VE_JSON_BINARY_CONTENT);  // it would read back as a string
    if (year == 0 && month == 0 && day == 0) {
      Append("null");
      return;
    }
    VTime midnight;
    bool held = year >= 1 && month >= 1 && day >= 1 &&
                (fLocalDates ? midnight.FromLocalTime(year, month, day) : midnight.FromUTCTime(year, month, day));
    if (held) {
      Time(midnight);
    } else {
      Append(text);
    }
  }

  // Writes any value; objects and arrays are walked with the explicit stack.
  void Value(const VJSONValue& root) {
    if (root.IsUndefined()) {
      if (fExact) Fail(VE_JSON_BINARY_CONTENT);
      fOut.append(VJSONValue::sUndefinedString.View());
      return;
    }
    Element(root);
    while (!fStack.empty()) {
      Frame& frame = fStack.back();
      sLONG level = fBaseLevel + sLONG(fStack.size());
      if (frame.fObject) {
        while (frame.fProperty.IsValid() && frame.fProperty.GetValue().IsUndefined()) ++frame.fProperty;
        if (!frame.fProperty.IsValid()) {
          Close(u'}');
          continue;
        }
        if (frame.fWroteAny) fOut.push_back(u',');
        frame.fWroteAny = true;
        NewLine(level);
        String(frame.fProperty.GetName().View(), true);
        fOut.push_back(u':');
        if (fIndent) fOut.push_back(u' ');
        const VJSONValue& value = frame.fProperty.GetValue();  // held by the object, not the stack
        ++frame.fProperty;
        Element(value);  // may grow the stack: frame is not used after this
      } else {
        if (frame.fNext >= frame.fArray->GetCount()) {
          Close(u']');
          continue;
        }
        if (frame.fWroteAny) fOut.push_back(u',');
        frame.fWroteAny = true;
        NewLine(level);
        VJSONValue value = frame.fArray->GetNth(frame.fNext++);
        if (value.IsUndefined()) {
          if (fExact) Fail(VE_JSON_BINARY_CONTENT);  // it would read back as null
          Append("null");
          continue;
        }
        Element(value);
      }
    }
  }

 private:
  // An object or array whose opening bracket is written and whose content is being written.
  struct Frame {
    explicit Frame(const VJSONObject* object) : fObject(object), fProperty(object) {}
    explicit Frame(const VJSONArray* array) : fArray(array), fProperty(nullptr) {}

    const VJSONObject* fObject = nullptr;         // the object, or null
    const VJSONArray* fArray = nullptr;           // else the array
    VJSONPropertyConstOrderedIterator fProperty;  // the object's next property
    VIndex fNext = 0;                             // the array's next element
    bool fWroteAny = false;                       // a member was written (a comma goes first)
  };

  // Writes a defined value; an object or array gets its opening bracket and a frame.
  void Element(const VJSONValue& value) {
    switch (value.GetType()) {
      case JSON_null: Append("null"); return;
      case JSON_true: Append("true"); return;
      case JSON_false: Append("false"); return;
      case JSON_number: Number(value.GetNumber()); return;
      case JSON_string: {
        VString text;
        value.GetString(text);
        String(text.View());
        return;
      }
      case JSON_date: {
        sLONG y, m, d;
        value.GetDate(y, m, d);
        Date(y, m, d);
        return;
      }
      case JSON_object: {
        const VJSONObject* object = value.GetObject();
        VJSONBinaryContent content;
        if (fExact && object->GetBinaryContent(content)) Fail(VE_JSON_BINARY_CONTENT);
        Open(object, u'{');
        fStack.emplace_back(object);
        return;
      }
      case JSON_array: {
        const VJSONArray* array = value.GetArray();
        Open(array, u'[');
        fStack.emplace_back(array);
        return;
      }
      default: Append("null"); return;  // undefined inside an array, handled by the caller
    }
  }

  void Open(const void* container, char16_t bracket) {
    if (fExact && fStack.size() >= size_t(kJSONMaxDepth)) Fail(VE_JSON_TOO_DEEP);
    if (!fOnPath.insert(container).second) Fail(VE_JSON_CYCLE);
    fOut.push_back(bracket);
  }

  void Close(char16_t bracket) {
    const Frame& frame = fStack.back();
    if (frame.fWroteAny) NewLine(fBaseLevel + sLONG(fStack.size()) - 1);
    fOnPath.erase(frame.fObject ? static_cast<const void*>(frame.fObject) : frame.fArray);
    fOut.push_back(bracket);
    fStack.pop_back();
  }

  bool fIndent, fLocalDates, fExact, fDateText;  // the option bits
  sLONG fBaseLevel;                              // indentation level of the line the text starts on
  std::vector<Frame> fStack;                     // open objects and arrays, innermost last
  std::unordered_set<const void*> fOnPath;       // the containers of fStack, to find cycles
};

// Runs one piece of writing and turns its failures into a pushed error and an empty out.
template <class Write>
VError Run(sLONG options, sLONG level, VString& out, Write write) {
  try {
    TextBuilder builder(options, level);
    write(builder);
    VString text(std::u16string_view(builder.fOut));
    if (text.GetLength() != VIndex(builder.fOut.size())) Fail(VE_MEMORY_FULL);
    out = std::move(text);
    return VE_OK;
  } catch (const WriteFailure& failure) {
    out.Clear();
    return failure.fError;
  } catch (const std::bad_alloc&) {
    out.Clear();
    return _ThrowError(VE_MEMORY_FULL);
  } catch (const std::length_error&) {
    out.Clear();
    return _ThrowError(VE_MEMORY_FULL);
  }
}

}  // namespace

void VJSONWriter::GetIndentString(VString& out) const {
  out.Clear();
  if (!(fOptions & JSON_WRITER_INDENT)) return;
  out.AppendUniChar(u'\n');
  for (sLONG i = 0; i < fIndentLevel; ++i) out.AppendUniChar(u'\t');
}

VError VJSONWriter::StringifyValue(const VJSONValue& value, VString& out) {
  return Run(fOptions, fIndentLevel, out, [&](TextBuilder& b) { b.Value(value); });
}

VError VJSONWriter::StringifyObject(const VJSONObject* object, VString& out) {
  if (!object) {
    out.Clear();
    return _ThrowError(VE_INVALID_PARAMETER);
  }
  // The value only holds a reference while it is written; nothing writes through it.
  return StringifyValue(VJSONValue(const_cast<VJSONObject*>(object)), out);
}

VError VJSONWriter::StringifyArray(const VJSONArray* array, VString& out) {
  if (!array) {
    out.Clear();
    return _ThrowError(VE_INVALID_PARAMETER);
  }
  return StringifyValue(VJSONValue(const_cast<VJSONArray*>(array)), out);
}

VError VJSONWriter::StringifyString(const VString& text, VString& out) {
  return Run(fOptions, fIndentLevel, out, [&](TextBuilder& b) { b.String(text.View()); });
}

VError VJSONWriter::StringifyReal(Real value, VString& out) {
  return Run(fOptions, fIndentLevel, out, [&](TextBuilder& b) { b.Number(value); });
}

VError VJSONWriter::StringifyTime(const VTime& time, VString& out) {
  return Run(fOptions, fIndentLevel, out, [&](TextBuilder& b) { b.Time(time); });
}

}  // namespace kelp
