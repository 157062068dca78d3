// Structured command parameters: tables, fields, subtables, variables, inline formulas, sort
// criteria, forms and form objects read from a command's parameter block.
#include "language/runtime/structured_parameters.h"

#include <cstring>

#include "core/text/localization_manager.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/database_language.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/subsystem_hooks.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "structure/current_form.h"
#include "structure/form_list.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

namespace {

// Operator codes of an operator keyword passed as an argument.
constexpr uint8_t kOperatorStar = 3;
// In a sort list "<" makes a criterion descending and ">" ascending; another operator code leaves
// the criterion ascending and is not consumed with it.
constexpr uint8_t kOperatorLess = 4;
constexpr uint8_t kOperatorGreater = 5;
// The most criteria a sort list holds.
constexpr int32_t kMaxSortCriteria = 30;
// The command that reads no criterion text after a field.
constexpr int32_t kSortSelectionCommand = 49;
// The language error of a form the user may not use (-9991 as 16 bits).
constexpr int16_t kFormNotAllowedError = int16_t(55545 - 65536);

}  // namespace

// Parameter slots hold the address of the argument's block, 1-based n reading slot n - 1; a slot
// of 0 or a block without the reference mark is a plain value and gives null.
const champoper_runtime* ReferenceParam(const runtimeq7Link* link, int32_t n) {
  if (!IsParamPassed(link, n) || link->fParameters[n - 1] == 0) return nullptr;
  const auto* reference = reinterpret_cast<const champoper_runtime*>(link->fParameters[n - 1]);
  return reference->refmark == kMarkReference ? reference : nullptr;
}

namespace {

// Whether parameter n is an operator keyword; its code into *code.
bool IsOperatorParam(const runtimeq7Link* link, int32_t n, uint8_t* code) {
  // code may be null, for a caller that only needs to know whether an operator is there.
  const champoper_runtime* reference = ReferenceParam(link, n);
  if (!reference || reference->kind != kRef_Operator) return false;
  if (code) *code = RefGet<uint8_t>(*reference, kRefOff_Operator);
  return true;
}

// Table references come through here too: they are field references whose field number is 0.
const champoper_runtime* FieldReferenceParam(const runtimeq7Link* link, int32_t n) {
  const champoper_runtime* reference = ReferenceParam(link, n);
  return reference && reference->kind == kRef_Field ? reference : nullptr;
}

// Whether parameter n holds a text that is not a field: a criterion's text, where a field starts the
// next criterion.
bool ValueParamIsAlpha(runtimeq7Link* link, int32_t n) {
  // After a criterion's field, a field starts the next criterion and an operator gives its
  // direction, so only an alpha value that is neither counts as the criterion's text.
  return !FieldReferenceParam(link, n) && !IsOperatorParam(link, n, nullptr) && IsAlphaKind(GetParamKind(link, n));
}

// A block-less link gives 0, which ResolveFieldReference and GetTableParam then refuse as a table
// number.
int16_t RootTableNumber(const runtimeq7Link* link) { return link->fBlock ? link->fBlock->fRootTableNumber : 0; }

// The table and field a field reference designates: its table (the block's root table when it names
// none), then down its subtable path. A table number without proxy fails too.
bool ResolveFieldReference(const runtimeq7Link* link, int32_t n, VStrataTableProxy** outTable, int16_t* outField) {
  *outTable = nullptr;
  *outField = 0;
  const champoper_runtime* reference = FieldReferenceParam(link, n);
  if (!reference) return false;
  int16_t tableNumber = RefGet<int16_t>(*reference, kRefOff_FieldTable);
  // Only a reference written without table falls back to the root table; a negative number is
  // refused with it.
  if (tableNumber == 0) tableNumber = RootTableNumber(link);
  if (tableNumber <= 0) return false;
  VStrataTableProxy* table = GetCritHandle(tableNumber);
  if (!table) return false;
  int16_t field = RefGet<int16_t>(*reference, kRefOff_FieldNumber);
  int16_t levels = RefGet<int16_t>(*reference, kRefOff_FieldPathCount);
  // Each path level needs the current field to be a subtable field, goes down into that subtable,
  // and takes the next field from the path's 16-bit entries. Two levels from table T, field F: F's
  // subtable S1 and path entry 0, which must be a subtable field of S1, then its subtable S2 and
  // path entry 1, answered as S2 and entry 1. A table reference (field 0) skips the walk.
  if (field != 0 && levels > 0) {
    // A count above the path's capacity is refused rather than walked.
    if (levels > kMaxRefFieldPath) return false;
    for (int16_t level = 0; level < levels; ++level) {
      if (!VStrataTableProxy::IsFieldSubTable(table, field)) return false;
      table = GetCritHandle(table, field);
      if (!table) return false;
      field = RefGet<int16_t>(*reference, kRefOff_FieldPath + 2 * level);
    }
  }
  *outTable = table;
  *outField = field;
  return true;
}

// Lets a caller probe a parameter with report false without raising a syntax error.
void Report(runtimeq7Link* link, int16_t number, bool report) {
  if (report) zsyntax(number, link);
}

// Whether a table of that number exists in the application's structure.
// The structure answers no handle past its last table, so one look-up tells both.
bool IsExistingTable(int16_t table) { return table > 0 && GetCritHandle(table) != nullptr; }

}  // namespace

// ------------------------------------------------------------------------------------------------
// Tables and fields

bool GetFieldOrTableParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table, int16_t* field, bool report) {
  VStrataTableProxy* resolvedTable = nullptr;
  int16_t resolvedField = 0;
  // The outputs are written whether or not the reference resolves; on failure
  // ResolveFieldReference has left them null and 0.
  bool ok = ResolveFieldReference(link, n, &resolvedTable, &resolvedField);
  if (table) *table = resolvedTable;
  if (field) *field = resolvedField;
  if (!ok) Report(link, 5, report);
  return ok;
}

bool GetFieldParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table, int16_t* field, bool report) {
  VStrataTableProxy* resolvedTable = nullptr;
  int16_t resolvedField = 0;
  // A table reference resolves with field 0 and is refused here; the outputs are cleared so a
  // refused table reference does not leave its table behind.
  bool ok = ResolveFieldReference(link, n, &resolvedTable, &resolvedField) && resolvedField != 0;
  if (!ok) {
    resolvedTable = nullptr;
    resolvedField = 0;
  }
  if (table) *table = resolvedTable;
  if (field) *field = resolvedField;
  if (!ok) Report(link, 2, report);
  return ok;
}

bool GetTableParam(runtimeq7Link* link, int32_t n, int16_t* table, bool report) {
  int16_t number = 0;
  bool ok = false;
  if (const champoper_runtime* reference = FieldReferenceParam(link, n)) {
    number = RefGet<int16_t>(*reference, kRefOff_FieldTable);
    if (number == 0) number = RootTableNumber(link);
    // The number is still written when this fails: a reference to a field of table 3 writes 3 and
    // answers false.
    ok = RefGet<int16_t>(*reference, kRefOff_FieldNumber) == 0 && number > 0;
  }
  if (table) *table = number;
  if (!ok) Report(link, 17, report);
  return ok;
}

int32_t ParseTableParam(runtimeq7Link* link, int32_t n, int16_t* table, bool mandatory) {
  int16_t number = 0;
  int32_t next = n;
  const champoper_runtime* reference = FieldReferenceParam(link, n);
  // Only a table reference uses up parameter n; a field reference or plain value leaves next at n
  // so the caller reads it as its own argument.
  if (reference && RefGet<int16_t>(*reference, kRefOff_FieldNumber) == 0) {
    number = RefGet<int16_t>(*reference, kRefOff_FieldTable);
    next = n + 1;
  }
  bool reported = false;
  // Unlike the other readers, a table reference written without number takes the context's default
  // table here, not the block's root table, and still answers n + 1.
  if (number == 0) {
    VDBLanguageContext* context = GetLinkContext(link);
    number = context ? context->GetDefaultTable() : 0;
    if (number == 0 && mandatory) {
      zsyntax(5, link);
      // Remembered because the number 0 also fails the existence test below, which would raise
      // error 5 a second time.
      reported = true;
    }
  }
  // Given and default numbers alike are checked against the structure; a table that is gone gives
  // 0.
  if (!IsExistingTable(number)) {
    number = 0;
    if (mandatory && !reported) zsyntax(5, link);
  }
  if (table) *table = number;
  return next;
}

int32_t ParseFirstTableParam(runtimeq7Link* link, int16_t* table, bool mandatory) {
  return ParseTableParam(link, 1, table, mandatory);
}

bool GetTableOrSubTableParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table, bool report) {
  if (table) *table = nullptr;
  VStrataTableProxy* resolvedTable = nullptr;
  int16_t field = 0;
  if (!ResolveFieldReference(link, n, &resolvedTable, &field)) {
    Report(link, 5, report);
    return false;
  }
  // A field reference must name a subtable field whose subtable has a handle; either failure is
  // error 6, while an unresolved reference was error 5.
  if (field != 0) {
    if (!VStrataTableProxy::IsFieldSubTable(resolvedTable, field)) {
      Report(link, 6, report);
      return false;
    }
    resolvedTable = GetCritHandle(resolvedTable, field);
    if (!resolvedTable) {
      Report(link, 6, report);
      return false;
    }
  }
  if (table) *table = resolvedTable;
  return true;
}

// Raises error 6 whatever went wrong, an unresolved reference included, and has no report flag to
// keep it quiet.
VStrataTableProxy* GetSubTableParam(runtimeq7Link* link, int32_t n) {
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  VStrataTableProxy* subtable = nullptr;
  if (ResolveFieldReference(link, n, &table, &field) && field != 0 && VStrataTableProxy::IsFieldSubTable(table, field))
    subtable = GetCritHandle(table, field);
  if (!subtable) zsyntax(6, link);
  return subtable;
}

VDBTableContext* GetSubTableContextParam(runtimeq7Link* link, int32_t n) {
  VStrataTableProxy* subtable = GetSubTableParam(link, n);
  return subtable ? link->GetTableContext(subtable) : nullptr;
}

int32_t ParseFieldByRefParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table, int16_t* field) {
  *table = nullptr;
  *field = 0;
  // The field number is taken as given, not checked against the table; it is kept only when the
  // table exists, so an unknown table gives null and 0.
  if (IsNumericalKind(GetParamKind(link, n))) {
    int16_t tableNumber = GetShortParam(link, n);
    int16_t fieldNumber = GetShortParam(link, n + 1);
    *table = IsExistingTable(tableNumber) ? GetCritHandle(tableNumber) : nullptr;
    *field = *table ? fieldNumber : 0;
    return n + 2;
  }
  kelp::VRefPtr<VQ7Pointer> pointer;
  GetPointerParam(link, n, pointer);
  // A pointer that resolves fills table and field directly; a failed one is cleared, and a missing
  // pointer leaves the null and 0 written on entry.
  if (pointer && !pointer->ResolveFieldPointer(table, field)) {
    *table = nullptr;
    *field = 0;
  }
  return n + 1;
}

int32_t ParseTableByRefParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table) {
  *table = nullptr;
  if (IsNumericalKind(GetParamKind(link, n))) {
    int16_t tableNumber = GetShortParam(link, n);
    *table = IsExistingTable(tableNumber) ? GetCritHandle(tableNumber) : nullptr;
    return n + 1;
  }
  kelp::VRefPtr<VQ7Pointer> pointer;
  GetPointerParam(link, n, pointer);
  int16_t tableNumber = 0, field = 0;
  // The field number the pointer resolves to is not used, so a pointer to a field gives that
  // field's table.
  if (pointer && pointer->ResolveFieldPointer(tableNumber, field) && IsExistingTable(tableNumber))
    *table = GetCritHandle(tableNumber);
  return n + 1;
}

uint8_t GetCVKindForField(VDBLanguageContext* context, VStrataTableProxy* table, int16_t field,
                          int16_t* declaredLength) {
  kelp::sWORD length = 0;
  uint8_t kind = VStrataTableProxy::GetFieldKind(table, field, &length, false);
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  // Looked at first: with a Unicode language an alpha kind becomes Unicode with length 0 before
  // the fixed-string case is reached.
  if (IsAlphaKind(kind) && root && root->WithUnicodeLanguage()) {
    kind = kCV_Unicode;
    length = 0;
  } else if (kind == kCV_String) {
    kind = kCV_FixedString;
    // A string field of declared length 0 is held as a fixed string of 32.
    if (length == 0) length = 32;
  } else if (kind == kCV_Real || kind == kCV_Float) {
    kind = kCV_Real;
    length = 0;
  }
  if (declaredLength) *declaredLength = length;
  return kind;
}

// ------------------------------------------------------------------------------------------------
// Variables and formulas

bool GetVariableParam(runtimeq7Link* link, int32_t n, vardef* variable, bool report) {
  const champoper_runtime* reference = ReferenceParam(link, n);
  uint32_t frame = 0;
  // Both variable reference kinds are accepted; the frame GetVarDef reports is not passed on.
  bool ok = reference && (reference->kind == kRef_Variable9 || reference->kind == kRef_Variable) &&
            GetVarDef(reference, variable, &frame);
  if (!ok) Report(link, 30, report);
  return ok;
}

VQ7Pointer* CreatePointerFromVariableParam(runtimeq7Link* link, int32_t n) {
  const champoper_runtime* reference = ReferenceParam(link, n);
  // Same two kinds as GetVariableParam, but a mismatch is answered with null and no syntax error.
  if (!reference || (reference->kind != kRef_Variable9 && reference->kind != kRef_Variable)) return nullptr;
  return VQ7Pointer::CreateFromToken(*reference);
}

calcrec** ParseFormula(runtimeq7Link* link, int32_t n, bool* compiled) {
  if (compiled) *compiled = false;
  // The formula's three slots: n - 1 the line, n the position, n + 1 the companion.
  if (!IsParamPassed(link, n) || n < 2 || n + 1 > link->fParameterCount) return nullptr;
  auto* line = reinterpret_cast<calcrec**>(link->fParameters[n - 2]);
  int16_t position = int16_t(link->fParameters[n - 1]);
  // The advanced position goes into this local copy and is dropped; the caller only gets the
  // formula.
  if (position != -1) return ParseSubFormula(line, position, nullptr);
  if (!line) return nullptr;
  calcrec** formula = CreateFormula();
  if (!formula) return nullptr;
  (*formula)->length = -1;
  // The line slot's value is stored again as the code word, followed by the companion, 16 bytes
  // after the header.
  uint64_t code = link->fParameters[n - 2];
  uint64_t companion = link->fParameters[n];
  std::memcpy(GetTokenBytes(formula), &code, sizeof code);
  std::memcpy(GetTokenBytes(formula) + sizeof code, &companion, sizeof companion);
  if (compiled) *compiled = true;
  return formula;
}

// Copies tokens until it meets, at depth 0, a closer, a separator or the end. From "a + ( b ; c )
// ; d" it copies seven tokens, the inner separator among them, stops at the outer separator and
// leaves position after it, at d.
calcrec** ParseSubFormula(calcrec** line, int16_t& position, int32_t* tokenCount) {
  if (tokenCount) *tokenCount = 0;
  if (!line) return nullptr;
  VQ7FormulaBuilder builder;
  int32_t count = 0;
  int32_t depth = 0;
  int32_t at = position;
  bool failed = false;
  for (;;) {
    int32_t before = at;
    champoper token;
    getchamp(line, token, at);
    bool copy = true;
    switch (token.kind) {
      case kToken_OpenParen:
      case kToken_LeftBracket:
      case kToken_LeftString:
        ++depth;
        break;
      case kToken_CloseParen:
      case kToken_RightBracket:
      case kToken_RightString:
        // An unmatched right parenthesis is given back (position before it) so the caller sees the
        // call's close; an unmatched bracket or right string token is used up without being
        // copied.
        if (depth <= 0) {
          if (token.kind == kToken_CloseParen) at = before;
          copy = false;
        } else {
          --depth;
        }
        break;
      case kToken_End:
        copy = false;
        break;
      case kToken_Separator:
        if (depth <= 0) copy = false;
        break;
      default:
        break;
    }
    if (!copy) break;
    // A builder failure does not stop the loop, so position still moves past the whole argument
    // before null is answered.
    if (!builder.Put(token)) failed = true;
    ++count;
  }
  position = int16_t(at);
  if (tokenCount) *tokenCount = count;
  // An empty argument gives null yet still advances position past its separator.
  if (count == 0 || failed) return nullptr;
  return builder.Create();
}

// ------------------------------------------------------------------------------------------------
// Sort criteria

bool ParseSortCriteria(runtimeq7Link* link, int32_t n, ISortCriteriaSink& lines, bool* endsWithAsterisk) {
  if (endsWithAsterisk) *endsWithAsterisk = false;
  int32_t count = link ? link->fParameterCount : 0;
  while (n <= count) {
    VStrataTableProxy* table = nullptr;
    int16_t field = 0;
    // Every criterion starts with a field reference of nonzero field; a table reference falls
    // through to the "*" test and error 48.
    if (ResolveFieldReference(link, n, &table, &field) && field != 0) {
      bool ascending = true;
      kelp::VString text;
      uint8_t code = 0;
      int32_t next = n + 1;
      if (!IsOperatorParam(link, n + 1, &code)) {
        // Field, text, "<": text kept, descending, next n + 3. Field, text: ascending, next n + 2.
        if (link->fCommandNumber != kSortSelectionCommand && n + 1 <= count &&
            ValueParamIsAlpha(link, n + 1) &&
            GetStringOptParam(link, n + 1, text)) {
          next = n + 2;
          if (IsOperatorParam(link, n + 2, &code)) {
            // Any operator after the text is read for direction, but only "<" and ">" are used up;
            // another, such as "*", stays next and is read as the following parameter.
            ascending = code != kOperatorLess;
            if (code == kOperatorLess || code == kOperatorGreater) next = n + 3;
          }
        }
      } else if (code == kOperatorLess || code == kOperatorGreater) {
        // An operator other than "<" or ">" right after the field keeps ascending and next n + 1,
        // so the loop sees it again as a non-field parameter.
        ascending = code == kOperatorGreater;
        next = n + 2;
      }
      // Checked before adding, so 30 criteria fit and the 31st raises error 25.
      if (lines.Count() >= kMaxSortCriteria) {
        zsyntax(25, link);
        return false;
      }
      if (!lines.AddField(table, field, ascending, text)) {
        zsyntax(18, link);
        return false;
      }
      n = next;
      continue;
    }
    uint8_t code = 0;
    // "*" ends the list only as the very last parameter and only when the caller asked for it;
    // anywhere else it is error 48.
    if (endsWithAsterisk && n == count && IsOperatorParam(link, n, &code) && code == kOperatorStar) {
      *endsWithAsterisk = true;
      return true;
    }
    zsyntax(48, link);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------------------
// Forms

void sorryform() {
  // Both alerts share their first localized string and differ in the second.
  kelp::VString first, second;
  LocalizeQ7String(56, 5, first);
  LocalizeQ7String(56, 6, second);
  first.AppendString(second);
  ShowLanguageAlert(first);
  // Set only when a block is running and has a language context.
  if (calcblock* block = calcblock::GetCurrent())
    if (VDBLanguageContext* context = block->GetLanguageContext()) context->SetError(kFormNotAllowedError);
}

void sorrymenu() {
  kelp::VString first, second;
  LocalizeQ7String(56, 5, first);
  LocalizeQ7String(56, 7, second);
  first.AppendString(second);
  ShowLanguageAlert(first);
}

VDBLanguageContext* GetLanguageContextForFormContext(runtimeq7Link* link, const VCurrentForm& form) {
  VQ7Database* database = form.GetDatabase();
  // A form whose database is unknown also runs in the block's context.
  if (!database || database == link->GetDatabase()) return GetLinkContext(link);
  return GetProcessLanguageContext(database);
}

// ------------------------------------------------------------------------------------------------
// Form objects

int32_t GetActionTarget(runtimeq7Link* link, int32_t* consumed, champoper_runtime** operand, kelp::VString& name) {
  // *consumed counts the parameters already read, so the target starts at parameter i + 1; when
  // that is not passed, the outputs are left cleared and i is answered unchanged.
  int32_t i = *consumed;
  *operand = nullptr;
  name.Clear();
  if (!IsParamPassed(link, i + 1)) return i;
  // "*" takes the name from the parameter after it and uses up both; anything else uses up one, a
  // plain value giving a null operand.
  if (IsStarParam(link, i + 1)) {
    GetStringParam(link, i + 2, name);
    *consumed = i + 2;
  } else {
    *operand = const_cast<champoper_runtime*>(ReferenceParam(link, i + 1));
    *consumed = i + 1;
  }
  return *consumed;
}
