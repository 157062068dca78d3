// The references of an SQL statement checked and evaluated in the running process (see
// sql_command_parameters.h).
#include "sql/sql_command_parameters.h"

#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/formula_utilities.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_root.h"
#include "language/syntax/tokens/formula.h"
#include "sql/sql_compiled_statement_info.h"
#include "sql/sql_sessions.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

// One reference evaluated: its source (kept alive while the value is read) and its value, borrowed
// from the source, or the value a compiled formula computed (owned).
class ResolvedReference {
 public:
  // The owned value starts undefined so the destructor can always dispose it, even when no formula
  // ran.
  ResolvedReference() { BuildEmptyCV(kCV_Undefined, 0, fOwned); }
  // Only the owned value and the tokens are disposed. The borrowed value belongs to its source.
  ~ResolvedReference() {
    DisposeCV(fOwned);
    if (fTokens) DisposeFormula(fTokens);
  }
  // Copying is refused because a copy would dispose fOwned and fTokens a second time.
  ResolvedReference(const ResolvedReference&) = delete;
  ResolvedReference& operator=(const ResolvedReference&) = delete;

  // The borrowed value is valid only while this object holds its source and any pointed source.
  const ChampVar& Value() const { return fUseOwned ? fOwned : fBorrowed; }
  bool fNone = false;  // an INTO target the compiled description supplies: no value here

  // Evaluates reference (its position from 1 in the list) in the process of link; answers 0 or the
  // validation's error, with the text of a missing variable or pointer in errorText.
  VError Resolve(runtimeq7Link* link, const VString& reference, int32_t position, const VSQLCompiledStatementInfo* info,
                 CSQLServerTypes::SQL_COMMAND_TYPE kind, bool intoTarget, VString* errorText) {
    VDBLanguageContext* context = GetLinkContext(link);
    if (!context) return MakeSQLServerError(kSQLErrCannotEvaluate);
    // An INTO target with a compiled description takes its variable from that description. For
    // INSERT, the key is shifted by two: position 1 looks up key 3. When no variable is found, the
    // reference text is evaluated below.
    if (info && intoTarget) {
      const int32_t key = position + (kind == CSQLServerTypes::SQL_COMMAND_INSERT ? 2 : 0);
      if (const vardef* variable = info->GetINTOVariable(key))
        fSource = VRefPtr<VDataSource>::Adopt(new VDataSource_variable(context, *variable, 0));
    } else if (info && info->FormulaExists(position)) {
      if (!info->ExecuteFormula(position, context, fOwned)) return MakeSQLServerError(kSQLErrCannotEvaluate);
      fUseOwned = true;
      return Check(fOwned);
    }
    if (!fSource) {
      VQ7Database* database = context->GetRoot() ? context->GetRoot()->GetDatabase() : nullptr;
      // Otherwise the reference text is tokenized against the root's database. The tokens are kept
      // in fTokens, because the data source built from them reads them until destruction.
      fTokens = wTokenize(nullptr, reference, database, false, false);
      if (fTokens) fSource = VRefPtr<VDataSource>::Adopt(CreateDataSourceFromCalc(context, fTokens, false, 12));
      if (!fSource) return MakeSQLServerError(kSQLErrCannotEvaluate);
    }
    // The borrowed value is reset before each read, so a failed read leaves nothing stale.
    BuildEmptyCV(kCV_Undefined, 0, fBorrowed);
    EDataSourceError read = fSource->GetValue(&fBorrowed);
    // A pointer is followed one level. A legacy pointer gives a null pointer here, so it always
    // ends as pointer-to-nothing.
    if (read == kDS_OK && (fBorrowed.kind == kCV_Pointer || fBorrowed.kind == kCV_LegacyPointer)) {
      VQ7Pointer* pointer = fBorrowed.kind == kCV_Pointer ? CVGet<VQ7Pointer*>(fBorrowed, kCVOff_Payload) : nullptr;
      VRefPtr<VDataSource> target;
      if (pointer) target = VRefPtr<VDataSource>::Adopt(CreateDataSourceFromPointer(context, pointer));
      if (!target) {
        if (errorText) *errorText += VString("Pointer '" + reference.ToUTF8() + "' is not pointing to a variable.");
        return MakeSQLServerError(kSQLErrPointerToNothing);
      }
      // The pointed source is kept because the borrowed value now belongs to it.
      fPointed = target;
      BuildEmptyCV(kCV_Undefined, 0, fBorrowed);
      read = fPointed->GetValue(&fBorrowed);
    }
    // A missing variable gets its own error and the message "Variable 'name' does not exist." All
    // other read failures are cannot-evaluate.
    if (read == kDS_NoValue) {
      if (errorText) *errorText += VString("Variable '" + reference.ToUTF8() + "' does not exist.");
      return MakeSQLServerError(kSQLErrNoVariable);
    }
    if (read != kDS_OK) return MakeSQLServerError(kSQLErrCannotEvaluate);
    return Check(fBorrowed);
  }

 private:
  // Objects and object arrays cannot be parameters; every other kind passes.
  static VError Check(const ChampVar& value) {
    return value.kind == kCV_Object || value.kind == kCV_ObjectArray ? MakeSQLServerError(kSQLErrCannotEvaluate)
                                                                      : VE_OK;
  }

  VRefPtr<VDataSource> fSource, fPointed;
  calcrec** fTokens = nullptr;
  ChampVar fBorrowed{}, fOwned{};
  bool fUseOwned = false;
};

// The value of a cell for the component: an array's element setIndex + 1, else the cell itself; null
// for an undefined value. False when it cannot be converted.
bool ToComponentValue(const ChampVar& cell, int32_t setIndex, std::unique_ptr<VValueSingle>& out) {
  // For an array, element setIndex + 1 is taken, because parameter sets count from 0 and elements
  // count from 1: set 0 reads element 1. The element is disposed only when the getter reports
  // owning it.
  out.reset();
  if (ChampVarIsArray(cell)) {
    ChampVar element{};
    BuildEmptyCV(kCV_Undefined, 0, element);
    bool owns = false;
    if (GetArrayCVElem(cell, setIndex + 1, -1, element, owns, false) != 0) return false;
    bool ok = ToComponentValue(element, -1, out);
    if (owns) DisposeCV(element);
    return ok;
  }
  // An undefined or null cell succeeds with a null value, which the component receives as no
  // value.
  if (cell.kind == kCV_Undefined || cell.kind == kCV_Null) return true;
  VValueSingle* value = nullptr;
  if (CVToVValue(cell, &value) != 0 || !value) return false;
  out.reset(value);
  return true;
}

}  // namespace

// Checks every reference and records the row count and table in bindings. The row count is -1 when
// no array appears; the table is -1 when no column appears. Each empty reference takes the next
// explicit parameter, in order. An INSERT's INTO targets with a table already set need no check.
VError ValidateCommandParameters(runtimeq7Link* link, CSQLServerTypes::SQL_COMMAND_TYPE kind,
                                 const VSQLReferenceList& references, VODBC_SQL_BindingsForExecute& bindings,
                                 int32_t table, VString* errorText, const VSQLCompiledStatementInfo* info,
                                 bool intoTargets) {
  if (intoTargets && kind == CSQLServerTypes::SQL_COMMAND_INSERT && table != -1) return VE_OK;
  int32_t rows = -1;
  bool scalar = false, array = false;
  size_t nextExplicit = 0;
  const auto& explicitParameters = bindings.ExplicitParameters();
  // An array's size sets the number of parameter sets, which every other array must have.
  auto countArray = [&](int32_t size) -> VError {
    array = true;
    if (rows == -1) rows = size;
    else if (rows != size && !intoTargets) return MakeSQLServerError(kSQLErrMixedParameters);
    return VE_OK;
  };
  for (size_t i = 0; i < references.size(); ++i) {
    VError error = VE_OK;
    if (!references[i]) {
      // More empty references than explicit parameters is an error.
      if (nextExplicit >= explicitParameters.size()) return MakeSQLServerError(kSQLErrTooFewExplicit);
      const VSQLExplicitParameter& parameter = explicitParameters[nextExplicit++];
      switch (parameter.fKind) {
        case VSQLExplicitParameter::kValue: scalar = true; break;
        case VSQLExplicitParameter::kVariable: {
          ResolvedReference resolved;
          error = resolved.Resolve(link, parameter.fVariable, int32_t(i + 1), nullptr, kind, intoTargets, errorText);
          if (!error && ChampVarIsArray(resolved.Value()))
            error = countArray(CVArrayCount(resolved.Value()));
          else if (!error)
            scalar = true;
          break;
        }
        case VSQLExplicitParameter::kColumn:
          if (table != -1 && table != parameter.fTable) return MakeSQLServerError(kSQLErrMixedParameters);
          table = parameter.fTable;
          break;
      }
    } else {
      ResolvedReference resolved;
      error = resolved.Resolve(link, *references[i], int32_t(i + 1), info, kind, intoTargets, errorText);
      if (!error && ChampVarIsArray(resolved.Value()))
        error = countArray(CVArrayCount(resolved.Value()));
      else if (!error)
        scalar = true;
    }
    if (error) return error;
  }
  if (table != -1 && (scalar || array)) return MakeSQLServerError(kSQLErrMixedParameters);
  bindings.SetRowCount(rows);
  bindings.SetTableNumber(table);
  return VE_OK;
}

// Appends to outValues, without clearing it, one value per reference for parameter set setIndex. A
// value parameter is cloned, or stays null when it has none. A column gives its field number.
// Variables are resolved and their element is picked. INTO targets that the compiled description
// supplies are skipped, so outValues can be shorter than references.
VError GatherCommandParameterValues(runtimeq7Link* link, const VSQLReferenceList& references,
                                    const VODBC_SQL_BindingsForExecute& bindings,
                                    std::vector<std::unique_ptr<VValueSingle>>& outValues, int32_t setIndex,
                                    const VSQLCompiledStatementInfo* info, bool intoTargets) {
  // Every failure returns this same error, and no error text is gathered here.
  const VError failed = MakeSQLServerError(kSQLErrCannotEvaluate);
  size_t nextExplicit = 0;
  const auto& explicitParameters = bindings.ExplicitParameters();
  for (size_t i = 0; i < references.size(); ++i) {
    std::unique_ptr<VValueSingle> value;
    if (!references[i]) {
      if (nextExplicit >= explicitParameters.size()) return failed;
      const VSQLExplicitParameter& parameter = explicitParameters[nextExplicit++];
      if (parameter.fKind == VSQLExplicitParameter::kValue) {
        if (parameter.fValue) value.reset(parameter.fValue->Clone());
      } else if (parameter.fKind == VSQLExplicitParameter::kColumn) {
        value = std::make_unique<VLong8>(parameter.fField);
      } else {
        ResolvedReference resolved;
        if (resolved.Resolve(link, parameter.fVariable, int32_t(i + 1), nullptr, CSQLServerTypes::SQL_COMMAND_OTHER,
                             intoTargets, nullptr) != VE_OK ||
            !ToComponentValue(resolved.Value(), setIndex, value))
          return failed;
      }
    } else {
      const int32_t position = int32_t(i + 1);
      if (info && intoTargets && info->INTOVariableExists(position)) continue;
      ResolvedReference resolved;
      if (resolved.Resolve(link, *references[i], position, info, CSQLServerTypes::SQL_COMMAND_OTHER, intoTargets,
                           nullptr) != VE_OK ||
          !ToComponentValue(resolved.Value(), setIndex, value))
        return failed;
    }
    outValues.push_back(std::move(value));
  }
  return VE_OK;
}

// Empty names become nullopt, marking slots that take the next explicit parameter in both
// functions above.
VSQLReferenceList SQLReferenceList(const std::vector<VString>& names) {
  VSQLReferenceList references;
  for (const VString& name : names)
    references.push_back(name.IsEmpty() ? std::nullopt : std::optional<VString>(name));
  return references;
}
