// The JSON writer: values to text through one growing UTF-16 buffer, walking objects and arrays with
// an explicit stack so that any depth the model holds can be written.
#include "platform/basalt/vjson_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <limits>
#include <atomic>
#include <utility>
#include <memory>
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

// IsPlain for the eight units at text, all at once.
bool EightPlain(const UniChar* text) {
  typedef uint16_t Units __attribute__((vector_size(16)));
  Units v;
  std::memcpy(&v, text, sizeof v);
  Units escaped = Units(v < uint16_t(0x20)) | Units(v == uint16_t('"')) | Units(v == uint16_t('\\')) |
                  Units((v & uint16_t(0xF800)) == uint16_t(0xD800));
  uint64_t halves[2];
  std::memcpy(halves, &escaped, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// The text of a finite number as JavaScript writes it: the shortest digits that read back as the
// same double, in plain notation from 10^-6 up to (not including) 10^21 and in exponent form outside
// ("1e+21", "1.5e-7"); -0 is "0". text must hold 40 characters; returns the length.
size_t JSONNumberText(Real value, char* text) {
  if (value == 0) {
    std::strcpy(text, "0");
    return 1;
  }
  // Below 2^53 the shortest form picks plain notation only where it is no longer than the exponent
  // form, which is always inside JavaScript's plain range, and then the two agree digit for digit.
  // (Above, plain notation gives every digit of an integer, not the shortest ones.)
  auto shortest = std::to_chars(text, text + 39, value);
  if (std::fabs(value) < 9007199254740992.0 && std::find(text, shortest.ptr, 'e') == shortest.ptr) {
    *shortest.ptr = 0;
    return size_t(shortest.ptr - text);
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
  int exponent = 0;
  bool negativeExponent = p[1] == '-';
  for (const char* e = p + 2; *e; ++e) exponent = exponent * 10 + (*e - '0');  // to_chars writes a sign
  if (negativeExponent) exponent = -exponent;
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
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    auto written = std::to_chars(out, out + 8, std::abs(exponent));
    out = written.ptr;
  }
  *out = 0;
  return size_t(out - text);
}

// Thrown inside the builder to leave with an error already pushed; caught at its entry points.
struct WriteFailure {
  VError fError;
};

[[noreturn]] void Fail(VError err) { throw WriteFailure{_ThrowError(err)}; }

// The text being written, in one buffer that grows by doubling and becomes the result's string
// buffer as it is: the memory has room for a VStringBuffer header in front of the units, so the
// finished text is never copied. A short text stays in the writer itself until it outgrows it.
// Large blocks grow with realloc, which moves their pages rather than copying them.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { std::free(fMemory); }

  // Room for count more units; the caller writes them at the pointer returned and then calls Wrote.
  // Fails with VE_MEMORY_FULL when the text would be too long.
  UniChar* Room(size_t count) {
    if (count > size_t(fEnd - fAt)) Grow(count);
    return fAt;
  }
  void Wrote(size_t count) { fAt += count; }

  void push_back(UniChar c) {
    if (fAt == fEnd) Grow(1);
    *fAt++ = c;
  }
  void append(const UniChar* chars, size_t count) {
    std::memcpy(Room(count), chars, count * sizeof(UniChar));
    fAt += count;
  }
  void append(std::u16string_view chars) { append(chars.data(), chars.size()); }
  void append(size_t count, UniChar c) {
    std::fill_n(Room(count), count, c);
    fAt += count;
  }

  // The text as a string; the buffer is empty afterwards.
  VString Take() {
    size_t length = size_t(fAt - fStart);
    if (length == 0) return {};
    if (!fMemory) Reallocate(length);  // still in fShort: copied into a block of its size
    // Room beyond an eighth of the text goes back (shrinking in place, never copying).
    if ((fCapacity - length) > length / 8) Reallocate(length);
    auto* buffer = static_cast<VStringBuffer*>(std::exchange(fMemory, nullptr));
    new (&buffer->fRefCount) std::atomic<sLONG>(1);
    buffer->fCapacity = VIndex(fCapacity);
    buffer->Chars()[length] = 0;
    fStart = fAt = fEnd = fShort;
    fCapacity = 0;
    return VString(buffer, VIndex(length));
  }

 private:
  // The longest text a string holds (VStringBuffer::New's limit).
  static constexpr size_t kMaxLength = size_t(std::numeric_limits<VIndex>::max() / 2 - 64);
  static constexpr size_t kShortText = 512;     // units of a text written in the writer itself
  static constexpr size_t kFirstBlock = 16384;  // units of the first block a longer text takes

  void Grow(size_t count) {
    size_t length = size_t(fAt - fStart);
    if (count > kMaxLength - length) Fail(VE_MEMORY_FULL);
    size_t capacity = std::max(fMemory ? fCapacity : kFirstBlock, size_t(1));
    while (capacity < length + count) capacity = capacity > kMaxLength / 2 ? kMaxLength : capacity * 2;
    Reallocate(capacity);
  }

  // Makes the block hold capacity units (at least the length), keeping the text.
  void Reallocate(size_t capacity) {
    size_t length = size_t(fAt - fStart);
    size_t bytes = sizeof(VStringBuffer) + (capacity + 1) * sizeof(UniChar);  // and the final zero
    void* memory = std::realloc(fMemory, bytes);
    if (!memory) Fail(VE_MEMORY_FULL);
    UniChar* units = reinterpret_cast<UniChar*>(static_cast<char*>(memory) + sizeof(VStringBuffer));
    if (!fMemory) std::memcpy(units, fStart, length * sizeof(UniChar));
    fMemory = memory;
    fCapacity = capacity;
    fStart = units;
    fAt = units + length;
    fEnd = units + capacity;
  }

  UniChar fShort[kShortText];
  UniChar* fStart = fShort;  // the first unit of the text
  UniChar* fAt = fShort;     // where the next unit goes
  UniChar* fEnd = fShort + kShortText;
  void* fMemory = nullptr;   // the block (malloc'd, header first), once the text left fShort
  size_t fCapacity = 0;      // units the block holds, not counting the final zero
};

// One piece of writing: the text grows in fOut.
class TextBuilder {
 public:
  TextBuilder(sLONG options, sLONG level)
      : fIndent((options & JSON_WRITER_INDENT) != 0),
        fLocalDates((options & JSON_WRITER_LOCAL_DATES) != 0),
        fExact((options & JSON_WRITER_EXACT) != 0),
        fDateText((options & JSON_WRITER_DATE_TEXT) != 0),
        fBaseLevel(level) {}

  TextBuffer fOut;

  void Append(const char* ascii) { Append(ascii, std::strlen(ascii)); }
  void Append(const char* ascii, size_t length) {
    UniChar* at = fOut.Room(length);
    for (size_t i = 0; i < length; ++i) at[i] = UniChar(uBYTE(ascii[i]));
    fOut.Wrote(length);
  }
  // A literal, whose length is known here.
  template <size_t N>
  void Literal(const char (&ascii)[N]) {
    Append(ascii, N - 1);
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
    // In pieces that never split a surrogate pair, each given room for the worst case (every unit a
    // six-unit escape) once and then written with plain stores.
    constexpr size_t kPiece = 4096;
    for (size_t from = 0; from < text.size();) {
      size_t to = std::min(text.size(), from + kPiece);
      if (to < text.size() && IsHighSurrogate(text[to - 1])) --to;
      StringPiece(text.substr(from, to - from));
      from = to;
    }
    fOut.push_back(u'"');
  }

  void StringPiece(std::u16string_view text) {
    size_t n = text.size();
    UniChar* at = fOut.Room(n * 6);
    UniChar* const start = at;
    for (size_t i = 0; i < n;) {
      while (i + 8 <= n && EightPlain(text.data() + i)) {
        std::memcpy(at, text.data() + i, 8 * sizeof(UniChar));
        at += 8;
        i += 8;
      }
      while (i < n && IsPlain(text[i])) *at++ = text[i++];
      if (i == n) break;
      UniChar c = text[i++];
      const char* escape = nullptr;
      switch (c) {
        case u'"': escape = "\\\""; break;
        case u'\\': escape = "\\\\"; break;
        case u'\b': escape = "\\b"; break;
        case u'\f': escape = "\\f"; break;
        case u'\n': escape = "\\n"; break;
        case u'\r': escape = "\\r"; break;
        case u'\t': escape = "\\t"; break;
        default:
          if (IsHighSurrogate(c) && i < n && IsLowSurrogate(text[i])) {
            *at++ = c;
            *at++ = text[i++];
            continue;
          }
          // A control character, or an unpaired surrogate: the language's texts may hold one, and
          // the escape reads back as that same unit.
          static const char kHex[] = "0123456789abcdef";
          *at++ = u'\\';
          *at++ = u'u';
          for (int shift = 12; shift >= 0; shift -= 4) *at++ = UniChar(kHex[(c >> shift) & 0xF]);
          continue;
      }
      *at++ = UniChar(escape[0]);
      *at++ = UniChar(escape[1]);
    }
    fOut.Wrote(size_t(at - start));
  }

  void Number(Real value) {
    if (!std::isfinite(value)) {
      if (fExact) Fail(VE_JSON_BINARY_CONTENT);
      Literal("null");
      return;
    }
    if (fExact && value == 0 && std::signbit(value)) Fail(VE_JSON_BINARY_CONTENT);  // "-0" reads as 0
    char text[40];
    Append(text, JSONNumberText(value, text));
  }

  void Time(const VTime& time) {
    if (time.IsNull()) {
      Literal("null");
      return;
    }
    UniChar* at = fOut.Room(VTime::kJSONTextLength + 2);
    at[0] = u'"';
    VIndex length = time.GetJSONText(at + 1);  // digits, '-', ':', '.', 'T' and 'Z' only
    at[length + 1] = u'"';
    fOut.Wrote(size_t(length) + 2);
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
      Literal("null");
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
      sLONG level = fBaseLevel + Depth();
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
        const VJSONValue& value = frame.fArray->GetNthRef(frame.fNext++);  // held by the array
        if (value.IsUndefined()) {
          if (fExact) Fail(VE_JSON_BINARY_CONTENT);  // it would read back as null
          Literal("null");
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
    bool fTracked = false;                        // the container is in fOnPath
  };

  // Writes a defined value; an object or array gets its opening bracket and a frame.
  void Element(const VJSONValue& value) {
    switch (value.GetType()) {
      case JSON_null: Literal("null"); return;
      case JSON_true: Literal("true"); return;
      case JSON_false: Literal("false"); return;
      case JSON_number: Number(value.GetNumber()); return;
      case JSON_string: String(value.GetStringView()); return;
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
        if (VString substitute; !fExact && object->GetSubstituteText(substitute)) {
          if (object->IsSubstituteTextVerbatim()) {
            std::u16string_view text = substitute.View();
            UniChar* at = fOut.Room(text.size());
            std::copy(text.begin(), text.end(), at);
            fOut.Wrote(text.size());
          } else {
            String(substitute.View());
          }
          return;
        }
        bool tracked = Open(object, u'{');
        fStack.emplace_back(object).fTracked = tracked;
        return;
      }
      case JSON_array: {
        const VJSONArray* array = value.GetArray();
        bool tracked = Open(array, u'[');
        fStack.emplace_back(array).fTracked = tracked;
        return;
      }
      default: Literal("null"); return;  // undefined inside an array, handled by the caller
    }
  }

  // Writes the opening bracket; true when the container entered fOnPath. Only a container held by
  // more than one reference can be met again while it is open: the way in to it the first time
  // and the way back to it are two references (the caller's value for the outermost one).
  bool Open(const IRefCountable* container, char16_t bracket) {
    if (fExact && Depth() >= kJSONMaxDepth) Fail(VE_JSON_TOO_DEEP);
    bool tracked = container->GetRefCount() > 1;
    if (tracked && !fOnPath.insert(container).second) Fail(VE_JSON_CYCLE);
    fOut.push_back(bracket);
    return tracked;
  }

  void Close(char16_t bracket) {
    const Frame& frame = fStack.back();
    if (frame.fWroteAny) NewLine(fBaseLevel + Depth() - 1);
    if (frame.fTracked) fOnPath.erase(frame.fObject ? static_cast<const IRefCountable*>(frame.fObject) : frame.fArray);
    fOut.push_back(bracket);
    fStack.pop_back();
  }

  // The containers open around the one being written, those a stream writes itself included.
  sLONG Depth() const { return fOuter + sLONG(fStack.size()); }

 public:
  bool fIndent, fLocalDates, fExact, fDateText;  // the option bits
  sLONG fBaseLevel;                              // indentation level of the line the text starts on
  sLONG fOuter = 0;  // containers a stream opened around what Value writes (see VJSONArrayStream)

 private:
  std::vector<Frame> fStack;                     // open objects and arrays, innermost last
  std::unordered_set<const IRefCountable*> fOnPath;  // the shared containers of fStack, to find cycles
};

// Runs write; the error a failure of the text or of memory makes of it, else VE_OK.
template <class Write>
VError Caught(Write write) {
  try {
    write();
    return VE_OK;
  } catch (const WriteFailure& failure) {
    return failure.fError;
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  } catch (const std::length_error&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
}

// Runs one piece of writing and turns its failures into a pushed error and an empty out.
template <class Write>
VError Run(sLONG options, sLONG level, VString& out, Write write) {
  VError error = Caught([&] {
    TextBuilder builder(options, level);
    write(builder);
    out = builder.fOut.Take();
  });
  if (error != VE_OK) out.Clear();
  return error;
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


// ------------------------------------------------------------------------------------------------
// VJSONArrayStream

struct VJSONArrayStream::Impl {
  Impl(sLONG options, sLONG level) : fBuilder(options, level) {}
  TextBuilder fBuilder;
  bool fWroteElement = false;   // an element was written (a comma goes first)
  bool fInObject = false;       // BeginObject was called and EndObject not yet
  bool fWroteProperty = false;  // the open object has a property
};

VJSONArrayStream::VJSONArrayStream(const VJSONWriter& writer) : fLevel(writer.GetIndentLevel()) {
  fError = Guard([&] {
    fImpl = std::make_unique<Impl>(writer.GetOptions(), fLevel);
    fImpl->fBuilder.fOut.push_back(u'[');
  });
}

VJSONArrayStream::~VJSONArrayStream() = default;

template <class Write>
VError VJSONArrayStream::Guard(Write write) {
  if (fError != VE_OK) return fError;
  fError = Caught(write);
  if (fError != VE_OK) fImpl.reset();
  return fError;
}

// What the array writes before each element: the comma and the element's line.
void VJSONArrayStream::StartElement() {
  TextBuilder& b = fImpl->fBuilder;
  if (fImpl->fWroteElement) b.fOut.push_back(u',');
  fImpl->fWroteElement = true;
  b.fOuter = 0;
  b.NewLine(fLevel + 1);
}

VError VJSONArrayStream::AddElement(const VJSONValue& value) {
  return Guard([&] {
    if (fImpl->fInObject) Fail(VE_INVALID_PARAMETER);
    StartElement();
    TextBuilder& b = fImpl->fBuilder;
    if (value.IsUndefined()) {
      if (b.fExact) Fail(VE_JSON_BINARY_CONTENT);  // it would read back as null
      b.Literal("null");
      return;
    }
    b.fOuter = 1;
    b.Value(value);
  });
}

VError VJSONArrayStream::BeginObject() {
  return Guard([&] {
    if (fImpl->fInObject) Fail(VE_INVALID_PARAMETER);
    StartElement();
    TextBuilder& b = fImpl->fBuilder;
    b.fOut.push_back(u'{');
    fImpl->fInObject = true;
    fImpl->fWroteProperty = false;
  });
}

VError VJSONArrayStream::AddProperty(const VString& name, const VJSONValue& value) {
  if (value.IsUndefined()) return fError;  // left out, as in an object
  return Guard([&] {
    if (!fImpl->fInObject) Fail(VE_INVALID_PARAMETER);
    TextBuilder& b = fImpl->fBuilder;
    if (fImpl->fWroteProperty) b.fOut.push_back(u',');
    fImpl->fWroteProperty = true;
    b.NewLine(fLevel + 2);
    b.String(name.View(), true);
    b.fOut.push_back(u':');
    if (b.fIndent) b.fOut.push_back(u' ');
    b.fOuter = 2;
    b.Value(value);
  });
}

VError VJSONArrayStream::EndObject() {
  return Guard([&] {
    if (!fImpl->fInObject) Fail(VE_INVALID_PARAMETER);
    TextBuilder& b = fImpl->fBuilder;
    if (fImpl->fWroteProperty) b.NewLine(fLevel + 1);
    b.fOut.push_back(u'}');
    fImpl->fInObject = false;
  });
}

VError VJSONArrayStream::Finish(VString& out) {
  VError error = Guard([&] {
    if (fImpl->fInObject) Fail(VE_INVALID_PARAMETER);
    TextBuilder& b = fImpl->fBuilder;
    if (fImpl->fWroteElement) b.NewLine(fLevel);
    b.fOut.push_back(u']');
    out = b.fOut.Take();
  });
  if (error != VE_OK) out.Clear();
  fImpl.reset();
  if (error == VE_OK) fError = VE_INVALID_PARAMETER;  // finished: nothing more is written
  return error;
}

}  // namespace kelp
