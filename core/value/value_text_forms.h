// Values shown to users and typed back: the display text of any value (with its type name, element
// and array summaries, hexadecimal and quoting options), the names of the value kinds, typed text
// parsed into a value of its own kind, the copy of a value to the clipboard, and the small text
// functions around them (memory sizes, percentages, hexadecimal dumps, JSON descriptions, an object
// updated from JSON text, escaped control characters).
//
// Nothing here reports an error: a position out of range or a text that does not parse leaves the
// output empty or the value unchanged.
#pragma once

#include <cstdint>

#include "core/value/champvar.h"

namespace kelp {
class VJSONObject;
class VJSONValue;
class VScrap;
class VString;
}  // namespace kelp
class VDBLanguageContext;

// Display options (a set of bits).
enum : int32_t {
  kCVText_Quoted = 1,          // alphanumeric values and text elements between double quotes; JSON
                               // values in their detailed form
  kCVText_Hexadecimal = 2,     // integers, longints (values and elements) and BLOB bytes in hexadecimal
  kCVText_TypeName = 4,        // the type name and the separator of string (852, 10) in front
  kCVText_CurrentElement = 8,  // array summaries as "current (summary)"
};

// Element index arguments of arrays, beside the element numbers 0..n.
enum : int32_t {
  kCVText_WholeArray = -1,    // the summary
  kCVText_CurrentIndex = -2,  // the current element number
};

// The hexadecimal form of a 32-bit value: "0x" and upper-case digits without leading zeros.
kelp::VString HexLong(uint32_t value);

// The display text of a value (see value_text_forms.cpp for each kind). For arrays index is an element
// (0..n), kCVText_WholeArray or kCVText_CurrentIndex; for a BLOB an index ≥ 0 selects one byte; other
// kinds ignore it. context (may be null) is the language context pointers are shown in.
void wChampVarToString(const ChampVar& value, int32_t index, kelp::VString& text, int32_t options,
                       VDBLanguageContext* context);

// The localized name of a value kind: string group 22, group 852, or the name of the command that
// declares arrays of that kind; kinds 0 and 24 (and 21) add "(length)". An unknown kind leaves text
// as it is.
void TypeKindToString(uint8_t kind, int16_t length, kelp::VString& text);

// Parses typed text into the value, in the value's own kind. For a two-dimensional array an index
// ≥ 0 is the row and column the element of that row; for any other value index is the element (or
// byte) position, −2 the current element, and column is not used.
void StringToChampVar(const kelp::VString& text, ChampVar& value, int32_t index, int32_t column);

// "0x" or "0X" and hexadecimal digits, else a decimal integer, in 32 bits.
int32_t EvalIntHexa(const kelp::VString& text);

// Puts the value (or one element) on the clipboard: texts as text (native line ends), pictures as
// pictures, a whole BLOB as its hexadecimal dump; integers, objects, collections and the kinds
// without a value put nothing.
void CopyChampVarToScrap(const ChampVar& value, int32_t index, int32_t options, kelp::VScrap& clipboard);

// The display text of the pointer a legacy record designates; no record shows the null pointer.
void wPointerToString(const pointeurrec* record, kelp::VString& text, VDBLanguageContext* context);

// A byte count under the mask of string (852, 12) below 10,240 bytes, else in kilobytes (rounded down)
// under the mask of (852, 13).
void MemSizeToString(int64_t size, kelp::VString& text);

// part × 100 / whole truncated toward zero (0 when whole is 0); its decimal text into text when given.
int32_t Percentage(double part, double whole, kelp::VString* text);

// Each byte as two upper-case hexadecimal digits, separated by a space, or by a line feed after every
// 16th byte; nothing after the last (3 × length − 1 characters, the empty text for no byte). False,
// text cleared, when memory runs out.
bool EncodeAscii(const void* bytes, int32_t length, kelp::VString& text);

// The text of a JSON value: compact JSON text, or, not compact, an object's detailed description and
// "undefined" for the undefined value (compact: the empty text). A JSON error shows as its description
// after the text of string (852, 2).
void GetJSONValueDescription(const kelp::VJSONValue& value, bool compact, kelp::VString& text);

// Updates an object from JSON text. An empty text releases it (object becomes null). Text that is not
// a JSON object changes nothing. Otherwise the object (a new one when object is null) loses the
// properties the text lacks and takes every property of the text, in its order; it keeps its
// identity, so every holder sees the update.
void UpdateJSONObject(kelp::VJSONObject*& object, const kelp::VString& text);

// Escapes, in this order, "\" as "\\", line feed as "\n", carriage return as "\r", tab as "\t", form
// feed as "\f" and vertical tab as "\v".
void EscapeControlChars(kelp::VString& text);
