// The names and references that pointers share with the operand readers: variable tokens and
// definitions, a variable's written form made a pointer (stringtoptr), and the reference of a field
// of a subtable (GetCyFromField, xtrycy).
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "language/runtime/interpreter_errors.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/token_line.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

// ------------------------------------------------------------------------------------------------
// Names

kelp::VString GetTokenName(const champoper* token) {
  // The name sits at kTokenOff_Name as a length byte followed by that many UTF-8 bytes, with no
  // terminator. A length byte of 0 gives an empty name.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(token) + kTokenOff_Name;
  kelp::VString name;
  name.FromUTF8(std::string_view(reinterpret_cast<const char*>(p + 1), p[0]));
  return name;
}

// vardef::name has the same layout as a token's name: byte 0 is the count and the UTF-8 bytes
// follow it.
kelp::VString GetVarDefName(const vardef& variable) {
  kelp::VString name;
  name.FromUTF8(std::string_view(reinterpret_cast<const char*>(variable.name + 1), variable.name[0]));
  return name;
}

void SetVarDefName(vardef& variable, const kelp::VString& name) {
  std::string utf8 = name.ToUTF8();
  // The length byte can hold at most 255, so a longer UTF-8 form keeps only its first 255 bytes.
  size_t length = utf8.size() > 255 ? 255 : utf8.size();
  variable.name[0] = uint8_t(length);
  std::memcpy(variable.name + 1, utf8.data(), length);
}

// These are the only three token kinds that name a variable. VarDefFromToken and CopyChampOper
// treat these same kinds as variables.
bool IsVariableToken(uint8_t kind) {
  return kind == kToken_ProcessVariable || kind == kToken_LocalVariable || kind == kToken_InterprocessVariable;
}

// Maps a token kind to the scope number that references store at kRefOff_VarScope: 0 local, 2
// interprocess, and 1 for any other kind.
uint8_t ScopeOfVariableToken(uint8_t kind) {
  return kind == kToken_LocalVariable ? 0 : kind == kToken_InterprocessVariable ? 2 : 1;
}

void VarDefFromToken(const champoper* token, vardef& variable) {
  // Only the name's bytes are set: every read of a variable comes here, and the rest of the name
  // buffer is never read.
  variable.flags = 0;
  // -1 in both indexes means the whole variable with no second index. CopyChampOper copies these
  // values into a reference's kRefOff_VarIndex and kRefOff_VarIndex2.
  variable.index = -1;
  variable.index2 = -1;
  variable.scope = ScopeOfVariableToken(token->kind);
  const uint8_t* name = reinterpret_cast<const uint8_t*>(token) + kTokenOff_Name;
  // Copies the length byte plus that many bytes, so at most 256 bytes are copied.
  std::memcpy(variable.name, name, size_t(name[0]) + 1);
}

// ------------------------------------------------------------------------------------------------
// Conversions

int16_t stringtoptr(VDBLanguageContext* context, const kelp::VString& text, VQ7Pointer** result) {
  *result = nullptr;
  // The prefix chooses the scope: "$" is local (0), "<>" or U+25CA is interprocess (2), and no
  // prefix is process (1). For example, "$total{3}" gives scope 0, name "total" and index 3.
  std::u16string_view chars = text.View();
  uint8_t scope = 1;
  if (!chars.empty() && chars[0] == u'$') {
    scope = 0;
    chars.remove_prefix(1);
  } else if (chars.size() >= 2 && chars[0] == u'<' && chars[1] == u'>') {
    scope = 2;
    chars.remove_prefix(2);
  } else if (!chars.empty() && chars[0] == u'\u25CA') {
    scope = 2;
    chars.remove_prefix(1);
  }
  // When there is no '{', brace is npos and substr takes the whole rest of the text as the name.
  size_t brace = chars.find(u'{');
  kelp::VString name;
  name.FromUTF16(std::u16string(chars.substr(0, brace)));
  // A name is at most 255 bytes: a longer one names no variable.
  if (name.ToUTF8().size() > 255) return kErrQ7BadVariableText;
  // -1 means the whole variable, used when the text has no braces.
  int32_t index = -1;
  if (brace != std::u16string_view::npos) {
    size_t i = brace + 1;
    int64_t n = 0;
    // Reads decimal digits up to the first non-digit. "a{12}" gives 12. "a{}" gives 0. "a{12" and
    // "a{1x}" fail because no '}' follows the digits. Anything after the '}' is not read.
    while (i < chars.size() && chars[i] >= u'0' && chars[i] <= u'9') {
      n = n * 10 + (chars[i] - u'0');
      if (n > INT32_MAX) return kErrQ7BadVariableText;
      ++i;
    }
    if (i >= chars.size() || chars[i] != u'}') return kErrQ7BadVariableText;
    index = int32_t(n);
  }
  // An empty name ("", "$", "{3}") returns success with *result still null.
  if (name.IsEmpty()) return 0;
  *result = VQ7Pointer::CreateVariablePointer(context, scope, name, index, -1);
  return 0;
}

namespace {

// The subtable fields leading from table down to target, in order; false when target is not below.
bool FindSubTablePath(VStrataTableProxy* table, VStrataTableProxy* target, std::vector<int16_t>& steps, int depth) {
  // The depth limit of 32 stops the recursion when subtables refer back to an ancestor, a case
  // that the sub == table test does not catch.
  if (!table || depth > 32) return false;
  for (kelp::sWORD f = 1; f <= table->CountFields(); ++f) {
    if (!VStrataTableProxy::IsFieldSubTable(table, f)) continue;
    VStrataTableProxy* sub = GetCritHandle(table, f);
    if (!sub || sub == table) continue;
    // Depth-first search with backtracking: a field is pushed, its subtable is searched, and the
    // field is popped if the search fails. The first match in field order wins.
    steps.push_back(int16_t(f));
    if (sub == target || FindSubTablePath(sub, target, steps, depth + 1)) return true;
    steps.pop_back();
  }
  return false;
}

}  // namespace

// Puts the first step in kRefOff_FieldNumber and appends the later steps after the existing path
// count. For steps {4,2,7} with count 0, this gives field 4, path [2,7] and count 2. Steps beyond
// kMaxRefFieldPath are dropped.
bool xtrycy(VStrataTableProxy* table, champoper_runtime* out, VStrataTableProxy* target) {
  std::vector<int16_t> steps;
  if (!FindSubTablePath(table, target, steps, 0)) return false;
  RefSet<int16_t>(*out, kRefOff_FieldNumber, steps[0]);
  // The path is appended after the existing count, so the caller must set the count to 0 first, as
  // GetCyFromField does.
  int16_t count = RefGet<int16_t>(*out, kRefOff_FieldPathCount);
  for (size_t i = 1; i < steps.size() && count < kMaxRefFieldPath; ++i, ++count)
    RefSet<int16_t>(*out, kRefOff_FieldPath + 2 * count, steps[i]);
  RefSet<int16_t>(*out, kRefOff_FieldPathCount, count);
  return true;
}

// Builds a field reference. A root table, or a null one, gets its table number and no path. For a
// subtable, each table is tried for a route down to it, and the field itself is added as the last
// level. For example, if table 2 leads to the subtable through fields 4 then 2, the result is
// table 2, number 4, path [2, field] and count 2.
void GetCyFromField(VStrataTableProxy* table, int16_t field, champoper_runtime* out) {
  std::memset(out, 0, sizeof(champoper_runtime));
  out->kind = kRef_Field;
  out->refmark = 1;
  RefSet<int16_t>(*out, kRefOff_FieldNumber, field);
  if (!table || !table->GetParent()) {
    // A null table stores table number 0, which GetFieldFromCy reads as its default table.
    RefSet<int16_t>(*out, kRefOff_FieldTable, table ? int16_t(table->GetTableNumber()) : int16_t(0));
    return;
  }
  kelp::sWORD number = 0;
  // GetNextTableNo(0) gives the first table number, and a return of 0 ends the loop.
  for (kelp::sWORD n = GetNextTableNo(kelp::sWORD(0)); n != 0; n = GetNextTableNo(n)) {
    number = n;
    RefSet<int16_t>(*out, kRefOff_FieldPathCount, 0);
    if (!xtrycy(GetCritHandle(n), out, table)) continue;
    int16_t count = RefGet<int16_t>(*out, kRefOff_FieldPathCount);
    // The field is appended only while there is room, so a full path leaves the field out.
    if (count < kMaxRefFieldPath) {
      RefSet<int16_t>(*out, kRefOff_FieldPath + 2 * count, field);
      RefSet<int16_t>(*out, kRefOff_FieldPathCount, int16_t(count + 1));
    }
    RefSet<int16_t>(*out, kRefOff_FieldTable, int16_t(n));
    return;
  }
  // No table leads to the subtable: the last table tried, the field itself, no path.
  RefSet<int16_t>(*out, kRefOff_FieldNumber, field);
  RefSet<int16_t>(*out, kRefOff_FieldTable, int16_t(number));
}

bool GetFieldFromCy(VStrataTableProxy* defaultTable, const champoper_runtime& reference, VStrataTableProxy** table,
                    int16_t* field) {
  *table = nullptr;
  *field = 0;
  int16_t tableNumber = RefGet<int16_t>(reference, kRefOff_FieldTable);
  // Table number 0 selects defaultTable, and a negative number gives failure.
  VStrataTableProxy* current = tableNumber == 0 ? defaultTable : tableNumber > 0 ? GetCritHandle(tableNumber) : nullptr;
  if (current == nullptr) return false;
  int16_t currentField = RefGet<int16_t>(reference, kRefOff_FieldNumber);
  int16_t levels = RefGet<int16_t>(reference, kRefOff_FieldPathCount);
  // The count is checked against the same bound that writers use, so path reads stay inside the
  // block.
  if (levels < 0 || levels > kMaxRefFieldPath) return false;
  for (int16_t i = 0; i < levels; ++i) {
    // Each level needs the current field to be a subtable. The next field is then read from path
    // entry i, which reverses the layout that GetCyFromField writes.
    if (!VStrataTableProxy::IsFieldSubTable(current, currentField)) return false;
    current = GetCritHandle(current, currentField);
    if (current == nullptr) return false;
    currentField = RefGet<int16_t>(reference, kRefOff_FieldPath + 2 * i);
  }
  *table = current;
  *field = currentField;
  return true;
}
