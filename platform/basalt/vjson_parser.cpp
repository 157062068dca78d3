// JSON text to JSON values: simdjson's DOM parser validates the text and builds its tape, which is
// then walked without recursion into VJSONValue objects and arrays.
#include "platform/basalt/vjson_parser.h"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/basalt/utf.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"

namespace kelp {

// The parse's way of filling the objects and arrays it makes (see VJSONObject::_AddParsed).
class VJSONParsedTree {
 public:
  static VJSONValue& Add(VJSONObject* object, VString& name, bool distinct, bool& added) {
    return object->_AddParsed(name, distinct, added);
  }
  static VJSONValue& Push(VJSONArray* array) { return array->_PushParsed(); }

  // out (undefined) becomes VJSONValue(args…) with its stamp kept, made in its place: a value
  // written field by field and then copied whole stalls the processor.
  template <class... Args>
  static void MakeIn(VJSONValue& out, Args&&... args) {
    uint32_t stamp = out.fStamp;
    std::destroy_at(&out);
    try {
      std::construct_at(&out, std::forward<Args>(args)...);
    } catch (...) {
      std::construct_at(&out);
      out.fStamp = stamp;
      throw;
    }
    out.fStamp = stamp;
  }
};

namespace {

namespace dom = simdjson::dom;

// Documents up to this size reuse the task's parser; larger ones take the spare parser or get one of
// their own, so that no thread keeps a huge parse buffer after one big document.
constexpr size_t kReusedParserCapacity = 1u << 20;
// Documents up to this size share one spare parser in the process (see SpareParser).
constexpr size_t kSpareParserCapacity = 16u << 20;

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
  VStringBuffer* buffer = VJSONNodeArena::NewStringBuffer(VIndex(std::min<size_t>(utf8.size(), size_t(INT32_MAX))));
  if (!buffer || size_t(buffer->fCapacity) < utf8.size()) {
    VStringBuffer::Release(buffer);
    return false;
  }
  UniChar* dst = buffer->Chars();
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size(), i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      for (int k = 0; k < 8; ++k) dst[k] = UniChar(s[i + size_t(k)]);
      dst += 8;
      i += 8;
    }
    if (i == n) break;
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

// The line and column (both from 1; columns count characters) of a byte offset of a UTF-8 text.
void LineAndColumn(std::string_view text, size_t offset, size_t& line, size_t& column) {
  line = 1;
  column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    auto b = uBYTE(text[i]);
    if (b == '\n') {
      ++line;
      column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++column;
    }
  }
}

// Pushes err with its cause and, when known, where it is: "reason" says both in English, "line",
// "column" and "offset" (in bytes from the start of the text) give the place alone.
VError ThrowParseError(VError err, const char* reason, std::string_view text, size_t offset, bool located) {
  StThrowError error(err);
  if (!located) {
    error.SetParameter("reason", VString(reason));
    return err;
  }
  size_t line, column;
  LineAndColumn(text, offset, line, column);
  std::string where = std::string(reason) + ", at line " + std::to_string(line) + ", column " +
                      std::to_string(column) + " (byte " + std::to_string(offset) + ")";
  error.SetParameter("reason", VString(where));
  error.SetParameter("line", VString(std::to_string(line)));
  error.SetParameter("column", VString(std::to_string(column)));
  error.SetParameter("offset", VString(std::to_string(offset)));
  return err;
}

// simdjson's own account of a failure, for the rare case the scanner below finds nothing wrong.
VError ThrowSimdjsonError(simdjson::error_code code) {
  switch (code) {
    case simdjson::MEMALLOC:
    case simdjson::CAPACITY:
      return _ThrowError(VE_MEMORY_FULL);
    case simdjson::DEPTH_ERROR:
      return ThrowParseError(VE_JSON_TOO_DEEP, "objects and arrays are nested too deep", {}, 0, false);
    default:
      return ThrowParseError(VE_JSON_SYNTAX_ERROR, simdjson::error_message(code), {}, 0, false);
  }
}

// ---------------------------------------------------------------------------------------------
// The second look
//
// simdjson says only that a text failed, and refuses two things that are JSON all the same:
//   - an integer that does not fit 64 bits (other writers produce them: 1e20 is
//     "100000000000000000000" in some);
//   - an escaped unpaired surrogate ("\ud800"): the language's texts are UTF-16 and may hold one,
//     and the writer escapes it so, so it must read back unchanged.
// When simdjson fails, the scanner below walks the text itself. It either finds the first fault,
// with its cause and place, or rewrites the text into one simdjson reads: a long integer gets a
// ".0" (a double, correctly rounded), and an unpaired surrogate S becomes the noncharacter U+FDD0
// followed by U+E000 + (S − U+D800), while a U+FDD0 of the text itself is doubled. Strings of a
// rewritten text are decoded back through UndoSurrogateMarks.

constexpr char16_t kMark = 0xFDD0;
constexpr char16_t kMarkedBase = 0xE000;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned HexValue(std::string_view four) {
  unsigned v = 0;
  for (char c : four) v = v * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0.
size_t UTF8SequenceLength(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return k < text.size() ? uBYTE(text[k]) : uBYTE(0); };
  uBYTE b = at(i);
  auto cont = [&](size_t k, uBYTE lo = 0x80, uBYTE hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if (b == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (b == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (b == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

class SecondLook {
 public:
  explicit SecondLook(std::string_view text) : fText(text) {}

  // Scans the whole text. False with the fault set, or true with Rewritten() telling whether
  // Text() differs from the input.
  bool Scan() {
    fOut.reserve(fText.size() + 16);
    SkipSpace();
    if (fAt == fText.size()) return Fault(VE_JSON_SYNTAX_ERROR, "the text holds no JSON value", fAt);
    enum class Next { Value, AfterValue } next = Next::Value;
    for (;;) {
      if (next == Next::Value) {
        SkipSpace();
        if (fAt == fText.size()) return Fault(VE_JSON_SYNTAX_ERROR, "the text ends where a value should be", fAt);
        char c = fText[fAt];
        if (c == '{' || c == '[') {
          if (fStack.size() >= size_t(kJSONMaxDepth))
            return Fault(VE_JSON_TOO_DEEP, "objects and arrays are nested too deep", fAt);
          fStack.push_back(c);
          Copy(1);
          SkipSpace();
          char close = c == '{' ? '}' : ']';
          if (fAt < fText.size() && fText[fAt] == close) {
            fStack.pop_back();
            Copy(1);
            next = Next::AfterValue;
          } else if (c == '{' && !Name()) {
            return false;
          }
          continue;
        }
        if (!Scalar()) return false;
        next = Next::AfterValue;
        continue;
      }
      SkipSpace();
      if (fStack.empty()) {
        if (fAt != fText.size()) return Fault(VE_JSON_SYNTAX_ERROR, "there is more text after the value", fAt);
        return true;
      }
      char top = fStack.back();
      char close = top == '{' ? '}' : ']';
      if (fAt == fText.size())
        return Fault(VE_JSON_SYNTAX_ERROR, top == '{' ? "an object is not closed" : "an array is not closed", fAt);
      char c = fText[fAt];
      if (c == close) {
        fStack.pop_back();
        Copy(1);
        continue;
      }
      if (c != ',') {
        return Fault(VE_JSON_SYNTAX_ERROR,
                     top == '{' ? "',' or '}' expected after a property" : "',' or ']' expected after an element", fAt);
      }
      Copy(1);
      if (top == '{') {
        SkipSpace();
        if (!Name()) return false;
      }
      next = Next::Value;
    }
  }

  bool Rewritten() const { return fRewritten; }
  std::string& Text() { return fOut; }
  VError Error() const { return fError; }
  const char* Reason() const { return fReason; }
  size_t Offset() const { return fFaultAt; }

 private:
  bool Fault(VError err, const char* reason, size_t at) {
    fError = err;
    fReason = reason;
    fFaultAt = at;
    return false;
  }

  void Copy(size_t count) {
    fOut.append(fText.substr(fAt, count));
    fAt += count;
  }

  void SkipSpace() {
    size_t from = fAt;
    while (fAt < fText.size() && (fText[fAt] == ' ' || fText[fAt] == '\t' || fText[fAt] == '\n' || fText[fAt] == '\r'))
      ++fAt;
    fOut.append(fText.substr(from, fAt - from));
  }

  // A property name and its colon, at fAt.
  bool Name() {
    if (fAt == fText.size()) return Fault(VE_JSON_SYNTAX_ERROR, "an object is not closed", fAt);
    if (fText[fAt] != '"') return Fault(VE_JSON_SYNTAX_ERROR, "a property name must be a string", fAt);
    if (!String()) return false;
    SkipSpace();
    if (fAt == fText.size() || fText[fAt] != ':')
      return Fault(VE_JSON_SYNTAX_ERROR, "':' expected after a property name", fAt);
    Copy(1);
    return true;
  }

  bool Scalar() {
    char c = fText[fAt];
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    for (const char* word : {"true", "false", "null"}) {
      size_t length = std::strlen(word);
      if (fText.substr(fAt, length) == word) {
        Copy(length);
        return true;
      }
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      return Fault(VE_JSON_SYNTAX_ERROR, "a word other than true, false or null", fAt);
    if (uBYTE(c) >= 0x80 && UTF8SequenceLength(fText, fAt) == 0)
      return Fault(VE_JSON_INVALID_STRING, "the text is not valid UTF-8 (outside any string)", fAt);
    return Fault(VE_JSON_SYNTAX_ERROR, "a value was expected: an object, array, string, number, true, false or null",
                 fAt);
  }

  void AppendEscape(unsigned unit) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", unit);
    fOut.append(escape);
  }

  bool String() {
    size_t start = fAt;
    Copy(1);
    for (;;) {
      if (fAt >= fText.size()) return Fault(VE_JSON_SYNTAX_ERROR, "a string is not closed", start);
      auto b = uBYTE(fText[fAt]);
      if (b == '"') {
        Copy(1);
        return true;
      }
      if (b < 0x20) return Fault(VE_JSON_INVALID_STRING, "a control character must be escaped in a string", fAt);
      if (b == '\\') {
        if (fAt + 1 >= fText.size()) return Fault(VE_JSON_SYNTAX_ERROR, "a string is not closed", start);
        char e = fText[fAt + 1];
        if (e != 'u') {
          if (!std::strchr("\"\\/bfnrt", e) || e == 0)
            return Fault(VE_JSON_INVALID_STRING, "a string holds an unknown escape", fAt);
          Copy(2);
          continue;
        }
        if (!Hex4(fAt + 2)) return Fault(VE_JSON_INVALID_STRING, "a \\u escape needs four hexadecimal digits", fAt);
        unsigned unit = HexValue(fText.substr(fAt + 2, 4));
        if (unit >= 0xD800 && unit <= 0xDBFF && fText.substr(fAt + 6, 2) == "\\u" && Hex4(fAt + 8)) {
          unsigned low = HexValue(fText.substr(fAt + 8, 4));
          if (low >= 0xDC00 && low <= 0xDFFF) {
            Copy(12);  // a pair
            continue;
          }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          AppendEscape(kMark);
          AppendEscape(kMarkedBase + (unit - 0xD800));
          fRewritten = true;
          fAt += 6;
        } else if (unit == kMark) {
          AppendEscape(kMark);
          AppendEscape(kMark);
          fRewritten = true;
          fAt += 6;
        } else {
          Copy(6);
        }
        continue;
      }
      if (b < 0x80) {
        Copy(1);
        continue;
      }
      size_t length = UTF8SequenceLength(fText, fAt);
      if (length == 0) return Fault(VE_JSON_INVALID_STRING, "a string is not valid UTF-8", fAt);
      if (fText.substr(fAt, length) == "\xEF\xB7\x90") {  // U+FDD0 itself
        AppendEscape(kMark);
        AppendEscape(kMark);
        fRewritten = true;
        fAt += length;
        continue;
      }
      Copy(length);
    }
  }

  bool Hex4(size_t at) const {
    if (at + 4 > fText.size()) return false;
    for (size_t k = at; k < at + 4; ++k)
      if (!IsHexDigit(fText[k])) return false;
    return true;
  }

  bool Number() {
    size_t start = fAt, i = fAt;
    auto digitAt = [&](size_t k) { return k < fText.size() && fText[k] >= '0' && fText[k] <= '9'; };
    if (fText[i] == '-') ++i;
    if (!digitAt(i)) return Fault(VE_JSON_INVALID_NUMBER, "a number needs a digit after its sign", i);
    if (fText[i] == '0' && digitAt(i + 1)) return Fault(VE_JSON_INVALID_NUMBER, "a number has a leading zero", i);
    size_t integerDigits = 0;
    while (digitAt(i)) ++i, ++integerDigits;
    bool integer = true;
    if (i < fText.size() && fText[i] == '.') {
      integer = false;
      ++i;
      if (!digitAt(i)) return Fault(VE_JSON_INVALID_NUMBER, "a number needs digits after its decimal point", i);
      while (digitAt(i)) ++i;
    }
    if (i < fText.size() && (fText[i] == 'e' || fText[i] == 'E')) {
      integer = false;
      ++i;
      if (i < fText.size() && (fText[i] == '+' || fText[i] == '-')) ++i;
      if (!digitAt(i)) return Fault(VE_JSON_INVALID_NUMBER, "a number needs digits in its exponent", i);
      while (digitAt(i)) ++i;
    }
    std::string_view token = fText.substr(start, i - start);
    if (Overflows(token)) return Fault(VE_JSON_INVALID_NUMBER, "a number is beyond the range of a double", start);
    Copy(i - start);
    if (integer && integerDigits > 18) {
      fOut.append(".0");
      fRewritten = true;
    }
    return true;
  }

  // Whether a well-formed number is too large for a double (too small ones read as 0).
  static bool Overflows(std::string_view token) {
    double value;
    std::string_view digits = token[0] == '-' ? token.substr(1) : token;
    auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec != std::errc::result_out_of_range) return false;
    // Out of range either way: the place of the first significant digit tells which.
    long exponent = 0;
    size_t e = digits.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view part = digits.substr(e + 1);
      bool negative = !part.empty() && part[0] == '-';
      if (!part.empty() && (part[0] == '-' || part[0] == '+')) part.remove_prefix(1);
      for (char c : part) exponent = std::min(exponent * 10 + (c - '0'), 100000L);
      if (negative) exponent = -exponent;
    }
    std::string_view mantissa = digits.substr(0, e);
    size_t point = mantissa.find('.');
    size_t firstSignificant = mantissa.find_first_of("123456789");
    if (firstSignificant == std::string_view::npos) return false;  // zero
    if (point == std::string_view::npos) point = mantissa.size();
    long place = firstSignificant < point ? long(point - firstSignificant) : -long(firstSignificant - point) + 1;
    return place + exponent > 0;
  }

  std::string_view fText;
  size_t fAt = 0;
  std::string fOut;          // the rewritten text
  bool fRewritten = false;   // fOut differs from the text
  std::vector<char> fStack;  // '{' and '[' of the open objects and arrays
  VError fError = VE_OK;
  const char* fReason = "";
  size_t fFaultAt = 0;
};

// Turns the marks of a rewritten text back into what its escapes said (see above).
void UndoSurrogateMarks(VString& text) {
  std::u16string_view view = text.View();
  if (view.find(kMark) == std::u16string_view::npos) return;
  std::u16string out;
  out.reserve(view.size());
  for (size_t i = 0; i < view.size(); ++i) {
    char16_t c = view[i];
    if (c == kMark && i + 1 < view.size()) {
      char16_t next = view[++i];
      out.push_back(next == kMark ? kMark : char16_t(0xD800 + (next - kMarkedBase)));
    } else {
      out.push_back(c);
    }
  }
  text = VString(std::u16string_view(out));
}

// ---------------------------------------------------------------------------------------------
// Tape to values

// a == b for short names and texts, inline.
inline bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A decoded string that a parse hands out to many values. Each copy would take a locked increment
// of the buffer's count; the references are instead taken kBatch at a time and handed out one by
// one, and those left over given back at the end. The string itself holds one more, so the count
// never reaches its last reference while some are taken ahead.
class SharedString {
 public:
  SharedString() = default;
  explicit SharedString(const VString& string) : fString(string) {}
  SharedString(SharedString&& other) noexcept
      : fString(std::move(other.fString)), fAhead(std::exchange(other.fAhead, 0)) {}
  SharedString& operator=(SharedString&& other) noexcept {
    if (this != &other) {
      GiveBack();
      fString = std::move(other.fString);
      fAhead = std::exchange(other.fAhead, 0);
    }
    return *this;
  }
  ~SharedString() { GiveBack(); }

  // out (an empty string) becomes a copy.
  void CopyTo(VString& out) {
    VStringBuffer* buffer = fString.GetBuffer();
    if (!buffer) return;
    if (fAhead == 0) {
      buffer->fRefCount.fetch_add(kBatch, std::memory_order_relaxed);
      fAhead = kBatch;
    }
    --fAhead;
    out = VString(buffer, fString.GetLength());
  }

 private:
  void GiveBack() noexcept {
    if (fAhead) fString.GetBuffer()->fRefCount.fetch_sub(fAhead, std::memory_order_acq_rel);
    fAhead = 0;
  }

  static constexpr sLONG kBatch = 256;
  VString fString;
  sLONG fAhead = 0;  // references taken and not yet handed out
};

// Builds the JSON value of a parsed document. Each object or array is attached to its parent as
// soon as it is made and filled afterwards through a frame of the explicit stack.
class TreeBuilder {
 public:
  TreeBuilder(sLONG options, bool marked) : fDates((options & JSON_IMPORT_DATES) != 0), fMarked(marked) {}

  // Fills out with the value of root; on failure pushes VE_MEMORY_FULL and returns it.
  VError Build(dom::element root, VJSONValue& out) {
    // The document's objects and arrays are carved from blocks of its own, given back as the last
    // piece of each is freed.
    VJSONNodeArena arena;
    VJSONValue value;
    if (!Convert(root, value)) return _ThrowError(VE_MEMORY_FULL);
    VString name;
    try {
      while (!fStack.empty()) {
        Frame& frame = fStack.back();
        if (frame.fObject) {
          if (frame.fObjectAt == frame.fObjectEnd) {
            fStack.pop_back();
            continue;
          }
          dom::key_value_pair entry = *frame.fObjectAt;
          ++frame.fObjectAt;
          VJSONObject* object = frame.fObject;
          uint32_t depth = frame.fDepth, position = frame.fPosition++;
          Predicted* slot = nullptr;
          if (!Name(entry.key, depth, position, name, slot)) return _ThrowError(VE_MEMORY_FULL);
          // Every name of the object so far was its place's predicted one, and the first
          // fDistinctNames[depth] predicted names differ from one another: this one is new here.
          bool onPrediction = slot && frame.fOnPrediction;
          bool distinct = onPrediction && position < fDistinctNames[depth];
          frame.fOnPrediction = onPrediction;
          bool added;
          // The value is read straight into its place: frame may move as Convert queues a child.
          if (!Convert(entry.value, VJSONParsedTree::Add(object, name, distinct, added), slot))
            return _ThrowError(VE_MEMORY_FULL);
          // The object's names so far are the predicted ones before this place, and this one was
          // not among them: the predicted names differ one place further.
          if (onPrediction && added && position == fDistinctNames[depth]) fDistinctNames[depth] = position + 1;
        } else {
          if (frame.fArrayAt == frame.fArrayEnd) {
            fStack.pop_back();
            continue;
          }
          dom::element element = *frame.fArrayAt;
          ++frame.fArrayAt;
          VJSONArray* array = frame.fArray;
          if (!Convert(element, VJSONParsedTree::Push(array))) return _ThrowError(VE_MEMORY_FULL);
        }
      }
    } catch (const std::bad_alloc&) {
      return _ThrowError(VE_MEMORY_FULL);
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
    uint32_t fDepth = 0;     // objects and arrays around this one
    uint32_t fPosition = 0;  // of the next property
    bool fOnPrediction = true;  // every name so far was the one predicted at its place
  };

  // The last name met at each depth and position (see Name): its bytes in the parser's string
  // buffer, the decoded name, and how many string values of the place were looked up in the shared
  // table and how many of them were found there (see Convert).
  struct Predicted {
    std::string_view fKey;
    SharedString fName;
    uint32_t fValuesMet = 0;
    uint32_t fValuesShared = 0;
  };
  // String values of one place looked up before its share of repeats is judged.
  static constexpr uint32_t kValuesTried = 64;

  // The name of the property at position in an object at depth. Records of one shape follow one
  // another, so the name met at the same depth and position last time is tried first: a
  // comparison of a few bytes in place of a hash and a probe.
  // predicted becomes the place's entry when the name is the one predicted, else null.
  bool Name(std::string_view utf8, uint32_t depth, uint32_t position, VString& out, Predicted*& predicted) {
    Predicted* slot = nullptr;
    predicted = nullptr;
    if (depth < kPredictedDepths && position < kPredictedPositions) {
      std::vector<Predicted>& names = fPredicted[depth];
      if (position < names.size()) {
        slot = &names[position];
        if (SameBytes(slot->fKey, utf8)) {
          slot->fName.CopyTo(out);
          predicted = slot;
          return true;
        }
        // The place's name changes below: only the names before it are still known to differ.
        fDistinctNames[depth] = std::min(fDistinctNames[depth], position);
      } else if (position == names.size()) {
        try {
          slot = &names.emplace_back();
        } catch (const std::bad_alloc&) {
          slot = nullptr;
        }
      }
    }
    bool shared;
    if (!fNames.Get(utf8, fMarked, out, shared)) return false;
    if (slot) {
      slot->fKey = utf8;
      slot->fName = SharedString(out);
      slot->fValuesMet = slot->fValuesShared = 0;  // another property: its values start afresh
    }
    return true;
  }

  // Decoded strings by their UTF-8 bytes in the parser's string buffer (which outlives the
  // builder). Documents repeat the same names and many of the same short values (a country, a
  // state, a tag), so each is decoded once per document and its buffer shared by every value that
  // holds it; at most kMaxEntries, each at most fMaxSize bytes.
  class SharedStrings {
   public:
    explicit SharedStrings(size_t maxSize) : fMaxSize(maxSize) {}

    // False when memory is short. shared tells whether out was found in the table.
    bool Get(std::string_view utf8, bool marked, VString& out, bool& shared) {
      shared = false;
      if (utf8.size() > fMaxSize) return Decode(utf8, marked, out);
      uint64_t hash = Hash(utf8);
      uint32_t tag = uint32_t(hash >> 32) | 1;  // never 0, which marks a free slot
      if (!fSlots.empty()) {
        size_t mask = fSlots.size() - 1;
        for (size_t i = size_t(hash) & mask; fSlots[i].fTag; i = (i + 1) & mask) {
          if (fSlots[i].fTag == tag && SameBytes(fEntries[fSlots[i].fEntry].fKey, utf8)) {
            fEntries[fSlots[i].fEntry].fValue.CopyTo(out);
            shared = true;
            return true;
          }
        }
      }
      if (!Decode(utf8, marked, out)) return false;
      if (fEntries.size() < kMaxEntries) {
        try {
          Insert(hash, tag, utf8, out);
        } catch (const std::bad_alloc&) {
          // Not shared, then: the string is right all the same.
        }
      }
      return true;
    }

   private:
    // The table holds small slots, so that a probe reads one cache line; the entries hold the rest.
    struct Slot {
      uint32_t fTag = 0;  // high half of the hash, or 0 for a free slot
      uint32_t fEntry = 0;
    };
    struct Entry {
      std::string_view fKey;
      uint64_t fHash;
      SharedString fValue;
    };

   public:
    static bool Decode(std::string_view utf8, bool marked, VString& out) {
      if (!StringFromValidUTF8(utf8, out)) return false;
      if (marked) UndoSurrogateMarks(out);
      return true;
    }

   private:
    static uint64_t Hash(std::string_view bytes) {
      uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
      size_t i = 0;
      for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
      }
      // The last 0-7 bytes, in fixed-size loads (two overlapping ones from 4 bytes on).
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + i);
      size_t rest = bytes.size() - i;
      uint64_t tail = 0;
      if (rest >= 4) {
        uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + rest - 4, 4);
        tail = first | (uint64_t(last) << 32);
      } else if (rest > 0) {
        tail = p[0] | (uint64_t(p[rest / 2]) << 8) | (uint64_t(p[rest - 1]) << 16);
      }
      h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
      return h ^ (h >> 29);
    }

    void Insert(uint64_t hash, uint32_t tag, std::string_view utf8, const VString& value) {
      if ((fEntries.size() + 1) * 2 > fSlots.size()) {
        std::vector<Slot> larger(std::max<size_t>(64, fSlots.size() * 2));
        for (size_t e = 0; e < fEntries.size(); ++e)
          Place(larger, fEntries[e].fHash, uint32_t(fEntries[e].fHash >> 32) | 1, uint32_t(e));
        fSlots.swap(larger);
      }
      fEntries.push_back({utf8, hash, SharedString(value)});
      Place(fSlots, hash, tag, uint32_t(fEntries.size() - 1));
    }

    static void Place(std::vector<Slot>& slots, uint64_t hash, uint32_t tag, uint32_t entry) {
      size_t mask = slots.size() - 1;
      size_t i = size_t(hash) & mask;
      while (slots[i].fTag) i = (i + 1) & mask;
      slots[i] = {tag, entry};
    }

    static constexpr size_t kMaxEntries = 4096;
    size_t fMaxSize;
    std::vector<Slot> fSlots;  // open addressing; the size is 0 or a power of two, at most half full
    std::vector<Entry> fEntries;
  };

  // The value of one element (out is undefined); a non-empty object or array is queued to be
  // filled. slot is the entry of the property's place when its name was predicted, else null.
  // False when memory is short.
  bool Convert(dom::element element, VJSONValue& out, Predicted* slot = nullptr) {
    try {
      switch (element.type()) {
        case dom::element_type::ARRAY: {
          dom::array array = element.get_array().value_unsafe();
          if (array.begin() == array.end()) {
            VJSONParsedTree::MakeIn(out, JSON_array);
            return true;
          }
          // The count is exact below 2^24 elements, a lower bound above: either way a good size.
          VJSONParsedTree::MakeIn(out, JSON_array, VIndex(std::min<size_t>(array.size(), kMaxReserve)));
          Frame frame;
          frame.fArray = out.GetArray();
          frame.fArrayAt = array.begin();
          frame.fArrayEnd = array.end();
          fStack.push_back(frame);
          return true;
        }
        case dom::element_type::OBJECT: {
          dom::object object = element.get_object().value_unsafe();
          if (object.begin() == object.end()) {
            VJSONParsedTree::MakeIn(out, JSON_object);
            return true;
          }
          VJSONParsedTree::MakeIn(out, JSON_object, VIndex(std::min<size_t>(object.size(), kMaxReserve)));
          Frame frame;
          frame.fObject = out.GetObject();
          frame.fObjectAt = object.begin();
          frame.fObjectEnd = object.end();
          frame.fDepth = uint32_t(fStack.size());
          fStack.push_back(frame);
          return true;
        }
        case dom::element_type::INT64:
          VJSONParsedTree::MakeIn(out, Real(element.get_int64().value_unsafe()));
          return true;
        case dom::element_type::UINT64:
          VJSONParsedTree::MakeIn(out, Real(element.get_uint64().value_unsafe()));
          return true;
        case dom::element_type::DOUBLE: {
          // "-0" comes as the integer 0: every zero reads as +0, "-0.0" and "-1e-400" as well.
          Real value = element.get_double().value_unsafe();
          VJSONParsedTree::MakeIn(out, value == 0 ? 0.0 : value);
          return true;
        }
        case dom::element_type::STRING: {
          std::string_view text = element.get_string().value_unsafe();
          sLONG year, month, day;
          if (fDates && DateFromUTF8(text, year, month, day)) {
            StErrorContextInstaller quiet(false);  // JSONDateFromText already checked it
            out.SetDate(year, month, day);
            return true;
          }
          VString string;
          if (slot && slot->fValuesMet >= kValuesTried && slot->fValuesShared * 8 < slot->fValuesMet) {
            // This place's values seldom repeat (a name, an e-mail, a key): decoded straight away,
            // with no look-up that would miss.
            if (!SharedStrings::Decode(text, fMarked, string)) return false;
          } else {
            bool shared;
            if (!fValues.Get(text, fMarked, string, shared)) return false;
            if (slot && slot->fValuesMet < kValuesTried) {
              ++slot->fValuesMet;
              slot->fValuesShared += shared;
            }
          }
          VJSONParsedTree::MakeIn(out, std::move(string));
          return true;
        }
        case dom::element_type::BOOL:
          VJSONParsedTree::MakeIn(out, element.get_bool().value_unsafe());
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

  static constexpr size_t kMaxReserve = 1u << 20;

  static constexpr uint32_t kPredictedDepths = 16;
  static constexpr uint32_t kPredictedPositions = 64;
  std::vector<Predicted> fPredicted[kPredictedDepths];
  // At each depth, how many of the first predicted names are known to differ from one another (as
  // bytes, and so as decoded names): an object whose names so far were all predicted adds the next
  // predicted one within that many without looking for it among them.
  uint32_t fDistinctNames[kPredictedDepths] = {};

  bool fDates;                // JSON_IMPORT_DATES
  bool fMarked;               // the text was rewritten by the second look: strings carry marks
  std::vector<Frame> fStack;  // objects and arrays still being filled, innermost last
  SharedStrings fNames{64};   // property names
  SharedStrings fValues{32};  // string values
};

// The task's reusable parser, and whether a parse is using it right now.
struct ReusedParser {
  dom::parser fParser;
  bool fBusy = false;
};

thread_local ReusedParser tReusedParser;

// One parser for larger documents, shared by the process: a parse takes it (or makes one when
// another parse has it) and gives it back, so that documents up to kSpareParserCapacity do not pay
// for fresh parse buffers each time, while at most one such set of buffers stays allocated.
class SpareParser {
 public:
  ~SpareParser() { delete fParser.exchange(nullptr); }

  std::unique_ptr<dom::parser> Take() {
    dom::parser* parser = fParser.exchange(nullptr, std::memory_order_acquire);
    return parser ? std::unique_ptr<dom::parser>(parser) : std::make_unique<dom::parser>();
  }

  void GiveBack(std::unique_ptr<dom::parser> parser) {
    if (!parser || parser->capacity() > kSpareParserCapacity) return;
    delete fParser.exchange(parser.release(), std::memory_order_acq_rel);
  }

 private:
  std::atomic<dom::parser*> fParser{nullptr};
};

SpareParser sSpareParser;

// Parses len bytes at text (which must stay readable for simdjson::SIMDJSON_PADDING bytes past the
// end when padded is true) into out.
VError ParseBytes(const char* text, size_t len, bool padded, sLONG options, VJSONValue& out) {
  out.SetUndefined();
  // A byte order mark is not JSON, but files often start with one.
  size_t bom = 0;  // skipped bytes, for the offsets of errors
  if (len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    len -= 3;
    bom = 3;
  }
  try {
    // The task's parser when it is free and the text small, else the spare one (or one for this
    // parse alone when that is busy or the text too large to keep buffers for).
    std::unique_ptr<dom::parser> own;
    dom::parser* parser = &tReusedParser.fParser;
    bool* claimed = nullptr;
    if (!tReusedParser.fBusy && len <= kReusedParserCapacity) {
      tReusedParser.fBusy = true;
      claimed = &tReusedParser.fBusy;
    } else {
      own = len <= kSpareParserCapacity ? sSpareParser.Take() : std::make_unique<dom::parser>();
      parser = own.get();
    }
    struct Unclaim {
      bool* fFlag;
      std::unique_ptr<dom::parser>& fOwn;
      ~Unclaim() {
        if (fFlag) *fFlag = false;
        sSpareParser.GiveBack(std::move(fOwn));
      }
    } unclaim{claimed, own};

    if (parser->max_depth() != size_t(kJSONMaxDepth)) {
      if (simdjson::error_code code = parser->allocate(std::max<size_t>(len, 64), size_t(kJSONMaxDepth)))
        return ThrowSimdjsonError(code);
    }
    dom::element root;
    simdjson::error_code code = parser->parse(text, len, !padded).get(root);
    bool marked = false;
    SecondLook look(std::string_view(text, len));
    if (code && code != simdjson::MEMALLOC && code != simdjson::CAPACITY) {
      if (!look.Scan()) {
        return ThrowParseError(look.Error(), look.Reason(), std::string_view(text - bom, len + bom),
                               look.Offset() + bom, true);
      }
      if (look.Rewritten()) {
        std::string& rewritten = look.Text();
        size_t size = rewritten.size();
        rewritten.resize(size + simdjson::SIMDJSON_PADDING);  // zeros that simdjson may read
        code = parser->parse(rewritten.data(), size, false).get(root);
        marked = true;
      }
    }
    if (code) return ThrowSimdjsonError(code);
    VJSONValue value;
    if (VError err = TreeBuilder(options, marked).Build(root, value)) return err;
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

VError VJSONImporter::Parse(VJSONValue& out) {
  fPathsLines = VRefPtr<VJSONObject>();
  VError err = ParseString(fText, out, fOptions);
  if (err == VE_OK && (fOptions & JSON_IMPORT_PATHS_LINES) != 0) err = CollectPathsLines(fText.View(), fPathsLines);
  return err;
}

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
    // Where: the first unpaired surrogate, counted in UTF-16 units from 1.
    std::u16string_view units = text.View();
    size_t at = 0;
    for (; at < units.size(); ++at) {
      char16_t c = units[at];
      if (c >= 0xD800 && c <= 0xDBFF && at + 1 < units.size() && units[at + 1] >= 0xDC00 && units[at + 1] <= 0xDFFF) {
        ++at;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        break;
      }
    }
    std::string reason = "the text holds an unpaired surrogate, at character " + std::to_string(at + 1);
    StThrowError error(VE_JSON_INVALID_STRING);
    error.SetParameter("reason", VString(reason));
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
