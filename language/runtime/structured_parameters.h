// Structured command parameters: the readers of arguments that are not plain values (tables and
// fields written as references, subtables, variables by reference, formulas written inline, sort
// criteria, forms, form objects), with the language's defaults and numbered syntax errors. Like the
// rest of the parameter API they take the command's parameter block and a 1-based parameter number;
// those named Parse... answer the number of the next parameter to read.
#pragma once

#include <cstdint>

#include "language/runtime/runtime_link.h"

namespace kelp {
class VString;
}
struct calcrec;
struct champoper_runtime;
struct vardef;
class VCurrentForm;
class VDBLanguageContext;
class VDBTableContext;
class VQ7Pointer;
class VStrataTableProxy;

// ------------------------------------------------------------------------------------------------
// Tables and fields. A field reference written without table takes the block's root table; a table
// argument left out takes the language context's default table.

// Parameter n as a field or table reference (the innermost subtable and field of a subtable path).
// Failure: null table, field 0, and syntax error 5 with report. Outputs may be null.
bool GetFieldOrTableParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table, int16_t* field, bool report);
// The same, a field required; failure with report: syntax error 2.
bool GetFieldParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table, int16_t* field, bool report);
// Parameter n as a table reference (field 0) of a positive number (not checked against the
// structure); failure with report: syntax error 17. The number is written in every case (0 when
// parameter n is no field reference).
bool GetTableParam(runtimeq7Link* link, int32_t n, int16_t* table, bool report);
// An optional table argument at n (next n + 1 when given, else n), the default table otherwise. A
// missing default table, or a number of no table (deleted, out of range), gives 0 and, when
// mandatory, syntax error 5.
int32_t ParseTableParam(runtimeq7Link* link, int32_t n, int16_t* table, bool mandatory);
int32_t ParseFirstTableParam(runtimeq7Link* link, int16_t* table, bool mandatory);
// A table reference gives its table, a subtable field reference its subtable. Other fields: syntax
// error 6; no reference: 5 (with report); null and false.
bool GetTableOrSubTableParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table, bool report);
// The subtable of the subtable field at n; anything else raises syntax error 6 and gives null.
VStrataTableProxy* GetSubTableParam(runtimeq7Link* link, int32_t n);
// The process's table context of that subtable, or null.
VDBTableContext* GetSubTableContextParam(runtimeq7Link* link, int32_t n);
// A number at n: parameters n and n + 1 are table and field numbers (next n + 2); otherwise a
// pointer to a field (next n + 1). Unresolved: null table, field 0.
int32_t ParseFieldByRefParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table, int16_t* field);
// A table by number or by pointer at n; answers n + 1.
int32_t ParseTableByRefParam(runtimeq7Link* link, int32_t n, VStrataTableProxy** table);
// The value kind in which the language holds the field's values, and its declared length (may be
// null): alphanumeric fields are Unicode texts (33) when the context's language runs in Unicode;
// otherwise an alpha field is a fixed string (24) of its length (32 when the field gives none);
// reals and floats are reals (1); other kinds as the table gives them.
uint8_t GetCVKindForField(VDBLanguageContext* context, VStrataTableProxy* table, int16_t field,
                          int16_t* declaredLength);

// ------------------------------------------------------------------------------------------------
// Variables and formulas

// Parameter n as a variable reference: its definition. Failure with report: syntax error 30.
bool GetVariableParam(runtimeq7Link* link, int32_t n, vardef* variable, bool report);
// A new pointer (the caller's reference) to the variable written as parameter n; null, without
// error, when parameter n is not a variable reference.
VQ7Pointer* CreatePointerFromVariableParam(runtimeq7Link* link, int32_t n);
// The formula written inline whose slots begin at n - 1 (line, position, companion): a new formula
// (the caller owns it) or null. A formula of compiled code (position -1) is an empty formula record
// of length -1 holding the code and its companion after the header, with *compiled set (may be null).
calcrec** ParseFormula(runtimeq7Link* link, int32_t n, bool* compiled);
// A new formula of the tokens of one argument of line from position (advanced past the argument and
// its separator, or left before the right parenthesis that closes the call); null when there is no
// token. tokenCount (may be null) receives the number of tokens copied.
calcrec** ParseSubFormula(calcrec** line, int16_t& position, int32_t* tokenCount);

// ------------------------------------------------------------------------------------------------
// Sort criteria: fields, each followed by ">" or "<", and (but for command 49) a text; "*" last
// when endsWithAsterisk is asked for (it is set then). More than 30 criteria: syntax error 25; a
// field that cannot be sorted: 18; anything else: 48. True when the list was read to its end. Each
// criterion goes to sink in order (data/sort_lines.h: ParseSortLines reads them into sort lines).
class ISortCriteriaSink {
 public:
  // The criteria held so far.
  virtual int32_t Count() const = 0;
  // Adds a field criterion (text: the attribute path of an object field); false when the field
  // cannot be sorted.
  virtual bool AddField(VStrataTableProxy* table, int16_t field, bool ascending, const kelp::VString& text) = 0;

 protected:
  ~ISortCriteriaSink() = default;
};
bool ParseSortCriteria(runtimeq7Link* link, int32_t n, ISortCriteriaSink& sink, bool* endsWithAsterisk);

// ------------------------------------------------------------------------------------------------
// Forms

// The language context to run the form's code in: the block's when the form is of the block's
// database, else the process language context of the form's database.
VDBLanguageContext* GetLanguageContextForFormContext(runtimeq7Link* link, const VCurrentForm& form);
// The alert that a form may not be used; the process's language error becomes 55545.
void sorryform();
// The alert that a menu command may not be run; no language error is set.
void sorrymenu();

// ------------------------------------------------------------------------------------------------
// Form objects: "*" and a name pattern, or a variable or field

// The reference block of parameter n; null for a value or a parameter not passed.
const champoper_runtime* ReferenceParam(const runtimeq7Link* link, int32_t n);
// The designation after the *consumed parameters already read: "*" gives the name of the next
// parameter and no operand, anything else its operand (null for a plain value). Advances *consumed past
// it and answers it.
int32_t GetActionTarget(runtimeq7Link* link, int32_t* consumed, champoper_runtime** operand, kelp::VString& name);
