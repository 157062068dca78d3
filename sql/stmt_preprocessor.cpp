// The preprocessing of SQL text for ODBC: comments out, references to "?" with their placeholders.
#include "sql/stmt_preprocessor.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/value/champvar.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/q7_pointer.h"
#include "structure/structure.h"
#include "structure/virtual_structure.h"

using kelp::VString;

namespace {

// Any negative answer from _AddPlaceHolder means no reference; Start tests last >= 0, so this
// value only needs to be below every index.
constexpr int32_t kNoReference = -100;

// Only apostrophes and double quotes open a text here; a back quote, which SkipComments treats as
// a quote, opens none, so ":vB" inside `...` still becomes a marker.
bool IsQuote(char16_t c) { return c == u'"' || c == u'\''; }

// Whether c ends a name: first is true for the name's first character, dotSeen once it has a '.'.
bool EndsName(char16_t c, bool first, bool dotSeen) {
  // Digits and '.' end a name at its start; later a digit belongs to it and a '.' ends it only
  // after a first one, so ":People.City" reads whole while ":1" reads nothing.
  static constexpr std::u16string_view kTerminators = u"0123456789.:<>+-/*=;,^()~|&!?%\"'\\";
  if (!first && c >= u'0' && c <= u'9') return false;
  if (!first && c == u'.') return dotSeen;
  return kTerminators.find(c) != std::u16string_view::npos;
}

bool IsBlank(char16_t c) { return c <= u' ' || c == u'\u00A0'; }

std::u16string_view Trimmed(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "[Field]" → "Field"; anything else as it is.
std::u16string_view Unbracketed(std::u16string_view s) {
  if (s.size() >= 2 && s.front() == u'[' && s.back() == u']') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

void VStmtPreprocessor::SkipComments() {
  const std::u16string_view in = fInput.View();
  std::u16string out;
  out.reserve(in.size());
  // The open quote character, 0 outside any; only the same character closes it, so 'it''s' closes
  // and reopens and is copied whole.
  char16_t quote = 0;
  size_t i = 0;
  while (i < in.size()) {
    const char16_t c = in[i];
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      ++i;
    } else if (c == u'"' || c == u'\'' || c == u'`') {
      out += c;
      quote = c;
      ++i;
    } else if (c == u'/' && i + 1 < in.size() && in[i + 1] == u'*') {
      // The search starts at the opener's '*': "/*/" is a whole comment.
      const size_t end = in.find(u"*/", i + 1);
      i = end == std::u16string_view::npos ? in.size() : end + 2;
    } else if (c == u'/' && i + 1 < in.size() && in[i + 1] == u'/') {
      // A line comment ends at the first \r or \n, which is dropped with it: "//x\r\n" leaves the
      // "\n", and a last line comment runs to the end.
      const size_t end = in.find_first_of(u"\r\n", i + 2);
      i = end == std::u16string_view::npos ? in.size() : end + 1;
    } else {
      out += c;
      ++i;
    }
  }
  fInput = VString(std::u16string_view(out));
}

int16_t VStmtPreprocessor::Start() {
  const std::u16string_view in = fInput.View();
  const size_t n = in.size();
  // Both outputs are cleared first, so a second Start rebuilds them rather than adding to them.
  fOutput.Clear();
  fPlaceholders.clear();
  std::u16string out;
  out.reserve(n);
  char16_t quote = 0;
  size_t i = 0;
  // _AddPlaceHolder appends the marker to fOutput: keep the two in step.
  auto flush = [&] {
    fOutput.AppendString(VString(std::u16string_view(out)));
    out.clear();
  };
  while (i < n) {
    const char16_t c = in[i];
    // A backslash and the character after it are copied as a pair; a backslash at the very end
    // moves i past n and ends the loop.
    if (c == u'\\') {
      // An escaped character is only copied: it opens no quote and starts no reference.
      out += c;
      if (i + 1 < n) out += in[i + 1];
      i += 2;
      continue;
    }
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    // Checked after the quote branch, so a no-break space inside a text is kept.
    if (c == u'\u00A0') {
      out += u' ';
      ++i;
      continue;
    }
    if (IsQuote(c)) {
      out += c;
      quote = c;
      ++i;
      continue;
    }
    // At least two characters must follow the colon, so ":v" at the end stays as written.
    if (c == u':' && i + 2 < n) {
      flush();
      // On failure the colon is copied and reading resumes just after it: in "::vB" the first
      // colon finds no name, since ':' cannot start one, and the second becomes the marker, giving
      // ":?".
      const int32_t last = _AddPlaceHolder(int32_t(i + 1));
      if (last >= 0) {
        i = size_t(last) + 1;
        continue;
      }
    } else if (c == u'<' && i + 1 < n && in[i + 1] == u'<' && in.find(u">>", i + 3) != std::u16string_view::npos) {
      flush();
      const int32_t last = _AddPlaceHolder(int32_t(i + 2));
      if (last >= 0) {
        // The closing ">>" is taken to follow the name.
        i = size_t(last) + 3;
        continue;
      }
    }
    out += c;
    ++i;
  }
  flush();
  return 0;
}

int32_t VStmtPreprocessor::_AddPlaceHolder(int32_t start) {
  const std::u16string_view in = fInput.View();
  const size_t n = in.size();
  VStmtPlaceholder placeholder;
  size_t s = size_t(start);
  bool openedWithBracket = false;
  if (s < n && in[s] == u'[') {
    openedWithBracket = true;
    ++s;
  }
  if (s + 3 < n && in[s] == u'-' && in[s + 1] == u'>') s += 2;
  if (s >= n) return kNoReference;
  // The scope marks: "$" local; "<>" (two characters skipped) or "×" interprocess; "[" makes it a
  // field.
  switch (in[s]) {
    case u'$': placeholder.fScope = VStmtPlaceholder::kLocal; ++s; break;
    case u'<': placeholder.fScope = VStmtPlaceholder::kInterprocess; s += 2; break;
    case u'\u00D7': placeholder.fScope = VStmtPlaceholder::kInterprocess; ++s; break;
    case u'[': placeholder.fKind = VStmtPlaceholder::kField; break;
    default: break;
  }
  // The name: brackets count their depth; a space ends it only outside them.
  const size_t nameStart = std::min(s, n);
  int depth = openedWithBracket ? 1 : 0;
  bool dotSeen = false;
  size_t closedAt = std::u16string_view::npos;  // where the opening bracket closed
  size_t i = nameStart;
  for (; i < n; ++i) {
    const char16_t c = in[i];
    // A control character always ends the name; a space ends it only outside brackets, so "[my
    // var]" keeps its space.
    if (c < u' ' || (c == u' ' && depth <= 0)) break;
    if (c == u'[') {
      ++depth;
      continue;
    }
    if (c == u']') {
      if (--depth == 0 && openedWithBracket && closedAt == std::u16string_view::npos) closedAt = i;
      continue;
    }
    if (c != u' ' && EndsName(c, i == nameStart, dotSeen)) break;
    if (c == u'.') {
      dotSeen = true;
      placeholder.fKind = VStmtPlaceholder::kField;
    }
  }
  // i stopped on the first character after the name, so last is the name's final character in the
  // input.
  const int32_t last = int32_t(i) - 1;
  std::u16string name(Trimmed(in.substr(nameStart, i - nameStart)));
  if (openedWithBracket) {
    // The name is one bracketed variable name only when the opening bracket closes on its last
    // character: ":[my var]" gives the variable "my var", while ":[People]City" closes earlier and
    // becomes the field "[People]City".
    if (!name.empty() && closedAt == i - 1 && name.back() == u']') {
      // A name in brackets: a variable whose name is all that is inside.
      name.pop_back();
    } else {
      placeholder.fKind = VStmtPlaceholder::kField;
      name.insert(name.begin(), u'[');
    }
  }
  if (Trimmed(name).empty()) return kNoReference;
  placeholder.fName = VString(std::u16string_view(name));
  // A failed resolution leaves the reference out: Start then copies its text as written, as with
  // ":vPP" or ":[Nowhere]City".
  if (placeholder.fKind == VStmtPlaceholder::kVariable ? !ResolveVariable(placeholder) : !ResolveField(placeholder))
    return kNoReference;
  fPlaceholders.push_back(std::move(placeholder));
  // The marker goes straight to fOutput, which is why Start flushes its pending text before
  // calling here.
  fOutput.AppendUniChar(u'?');
  return last;
}

bool VStmtPreprocessor::ResolveVariable(VStmtPlaceholder& placeholder) {
  if (!fLanguageContext) return true;
  VString written = placeholder.fScope == VStmtPlaceholder::kLocal          ? VString("$")
                    : placeholder.fScope == VStmtPlaceholder::kInterprocess ? VString("<>")
                                                                             : VString();
  written.AppendString(placeholder.fName);
  int16_t error = 0;
  auto pointer = kelp::VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFromString(fLanguageContext, written, &error));
  // Not a variable the language knows now: kept by name, and the binding says whether it exists.
  if (!pointer) return true;
  auto source = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSourceFromPointer(fLanguageContext, pointer.Get()));
  if (!source) return true;
  const uint8_t kind = source->GetValueKind();
  // Only a variable holding a pointer is followed; any other value leaves the placeholder by name.
  if (kind != kCV_Pointer && kind != kCV_LegacyPointer) return true;
  kelp::VRefPtr<VQ7Pointer> target;
  if (source->GetPointer(target) != kDS_OK || !target) return true;
  int16_t table = 0, field = 0;
  // A pointer to a field turns the placeholder into that field by number, keeping the written
  // name.
  if (target->ResolveFieldPointer(table, field)) {
    placeholder.fKind = VStmtPlaceholder::kField;
    placeholder.fTable = table;
    placeholder.fField = field;
    return true;
  }
  uint8_t scope = 0;
  VString name;
  int32_t index = -1, index2 = -1;
  uint32_t frame = 0;
  if (!target->ResolveVariablePointer(fLanguageContext, scope, name, index, index2, frame)) return true;
  auto pointed = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSourceFromPointer(fLanguageContext, target.Get()));
  if (pointed) {
    const uint8_t pointedKind = pointed->GetValueKind();
    // A pointer to a pointer is refused rather than followed a second time.
    if (pointedKind == kCV_Pointer || pointedKind == kCV_LegacyPointer) return false;
  }
  // A pointer to a variable or element binds that instead: ":vE" pointing at a3{2} gives the name
  // "a3" and the element 2.
  placeholder.fScope = scope;
  placeholder.fName = name;
  placeholder.fElement = index;
  return true;
}

bool VStmtPreprocessor::ResolveField(VStmtPlaceholder& placeholder) const {
  const std::u16string_view name = placeholder.fName.View();
  std::u16string_view table, field;
  // A leading "[" means "[Table]Field" or "[Table].[Field]"; without it a '.' must split
  // "Table.Field" or "Table.[Field]".
  if (!name.empty() && name.front() == u'[') {
    const size_t close = name.find(u']');
    if (close == std::u16string_view::npos) return false;
    table = name.substr(1, close - 1);
    field = name.substr(close + 1);
    if (!field.empty() && field.front() == u'.') field = Unbracketed(field.substr(1));
  } else {
    const size_t dot = name.find(u'.');
    if (dot == std::u16string_view::npos) return false;
    table = name.substr(0, dot);
    field = Unbracketed(name.substr(dot + 1));
  }
  table = Trimmed(table);
  field = Trimmed(field);
  if (table.empty() || field.empty()) return false;
  const VString tableName{table}, fieldName{field};
  // A number of 0 means the structure has no such table or field, and the reference is left as
  // text.
  const kelp::sWORD tableNumber = FindTableNoByVirtualName(tableName, true);
  if (tableNumber == 0) return false;
  const kelp::sWORD fieldNumber = FindFieldNoByVirtualName(GetCritHandle(tableNumber), fieldName, true);
  if (fieldNumber == 0) return false;
  placeholder.fKind = VStmtPlaceholder::kField;
  placeholder.fTable = int16_t(tableNumber);
  placeholder.fField = int16_t(fieldNumber);
  placeholder.fName = VString("[") + tableName + VString("]") + fieldName;
  return true;
}
