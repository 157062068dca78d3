// The bindings of the ODBC and SQL commands of a process: their targets, parameter table and result.
#include "sql/sql_sessions.h"

#include "components/sqls/sql_server.h"
#include "core/value/champvar.h"
#include "core/value/formula_utilities.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_root.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vref_adopt.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// Whether name, read as an expression of the database of link's process, is a variable that exists.
bool NamesAVariable(runtimeq7Link* link, const VString& name) {
  // Builds a data source from name in the process's language context and accepts it only when it
  // is a variable data source whose value read does not report kDS_NoValue. A missing context or a
  // name that does not tokenize answers false.
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return false;
  VQ7Database* database = context->GetRoot() ? context->GetRoot()->GetDatabase() : nullptr;
  calcrec** tokens = wTokenize(nullptr, name, database, false, false);
  if (!tokens) return false;
  // AdoptRef takes over the reference that CreateDataSourceFromCalc returns, so the source is
  // released when the smart pointer is cleared or goes out of scope.
  auto source = AdoptRef(CreateDataSourceFromCalc(context, tokens, false, 12));
  bool variable = dynamic_cast<VDataSource_variable*>(source.Get()) != nullptr;
  if (variable) {
    // A name never given a value is no variable of the process.
    ChampVar value{};
    BuildEmptyCV(kCV_Undefined, 0, value);
    variable = source->GetValue(&value) != kDS_NoValue;
  }
  // The data source is let go here, before DisposeFormula frees the tokens it was built from.
  source = nullptr;
  DisposeFormula(tokens);
  return variable;
}

}  // namespace

// Array kinds lie in the range kCV_2DArray to kCV_BooleanArray, plus four kinds checked one by one
// outside that range.
bool ChampVarIsArray(const ChampVar& value) {
  const uint8_t kind = value.kind;
  return (kind >= kCV_2DArray && kind <= kCV_BooleanArray) || kind == kCV_BlobArray || kind == kCV_TimeArray ||
         kind == kCV_UnicodeArray || kind == kCV_ObjectArray;
}

// Answers 0 without a base or when fTableNumber is below 1, which includes the -1 of no parameter
// table. The context made here is released when the method returns.
sLONG8 VODBC_SQL_BindingsForExecute::GetParameterTableRecordCount(CStrataBase* base) const {
  if (!base || fTableNumber < 1) return 0;
  auto context = AdoptRef(base->NewContext());
  auto table = AdoptRef(base->RetainNthTable(fTableNumber, context.Get()));
  return table ? table->CountRecordsInTable(context.Get()) : 0;
}

// Same guards as the count: null without a base, a table number below 1 or a table that base does
// not have. The selection comes from SelectAllRecords in a context made for this call alone.
CStrataSelection* VODBC_SQL_BindingsForExecute::RetainParameterTableSelection(CStrataBase* base) const {
  if (!base || fTableNumber < 1) return nullptr;
  auto context = AdoptRef(base->NewContext());
  auto table = AdoptRef(base->RetainNthTable(fTableNumber, context.Get()));
  return table ? table->SelectAllRecords(context.Get()) : nullptr;
}

// Every kind of target is cleared first, so a failure leaves nothing bound. For variables, one bad
// name gives 1429 with fVariables empty. For fields, fIntoTable is set only after every name has
// resolved, and fArrays stays false.
VError VODBC_SQL_BindingsForExecute::StoreBindDefinitions(const std::vector<VString>& names, sLONG table,
                                                          runtimeq7Link* link, CStrataBase* base, bool arrays) {
  fSources.clear();
  fVariables.clear();
  fIntoFields.clear();
  fIntoTable = -1;
  fArrays = false;
  if (table == -1) {
    for (const VString& name : names)
      if (!NamesAVariable(link, name)) {
        fVariables.clear();
        return MakeSQLServerError(1429);
      }
    fVariables = names;
    fArrays = arrays;
    return VE_OK;
  }
  // A null base takes the same path as a missing table: 1101.
  auto found = base ? AdoptRef(base->RetainNthTable(table)) : VRefPtr<CStrataTable>();
  if (!found) return MakeSQLServerError(1101);
  for (const VString& name : names) {
    // "Table.Field" names its table: only this table's fields take results.
    VString field = name;
    std::u16string_view view = name.View();
    // The last dot splits the name. With table "Emp", "Emp.Salary" binds field Salary and
    // "Dept.Salary" gives 1429. "A.B.C" would compare "A.B" with the table's name.
    if (size_t dot = view.rfind(u'.'); dot != std::u16string_view::npos) {
      VString tableName;
      found->GetName(tableName);
      if (view.substr(0, dot) != tableName.View()) {
        fIntoFields.clear();
        return MakeSQLServerError(1429);
      }
      field = VString(view.substr(dot + 1));
    }
    const sLONG number = found->FindFieldNumber(field);
    if (number <= 0) {
      fIntoFields.clear();
      return MakeSQLServerError(1429);
    }
    fIntoFields.push_back(number);
  }
  fIntoTable = table;
  return VE_OK;
}

// Only fSources is filled, so the ODBC bindings keep one kind of target. An empty list never
// counts as arrays, so IsArray is false for it.
void VODBC_SQL_BindingsForExecute::StoreBindSources(std::vector<VRefPtr<VDataSource>> sources, bool arrays) {
  fVariables.clear();
  fIntoFields.clear();
  fIntoTable = -1;
  fSources = std::move(sources);
  fArrays = arrays && !fSources.empty();
}

// An empty field list leaves fIntoTable at -1. GetBoundCount then counts variables and sources,
// which are both cleared here, so it answers 0.
void VODBC_SQL_BindingsForExecute::StoreBindFields(sLONG table, std::vector<sLONG> fields) {
  fVariables.clear();
  fSources.clear();
  fArrays = false;
  fIntoTable = fields.empty() ? -1 : table;
  fIntoFields = std::move(fields);
}

// The store methods never fill fSources and fVariables together, so i indexes whichever list holds
// targets. A name is re-resolved on every call. The caller owns the reference returned and must
// Release it.
VDataSource* VODBC_SQL_BindingsForExecute::RetainBoundSource(runtimeq7Link* link, size_t i) const {
  if (i < fSources.size()) {
    VDataSource* source = fSources[i].Get();
    if (source) source->Retain();
    return source;
  }
  if (i >= fVariables.size()) return nullptr;
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return nullptr;
  VQ7Database* database = context->GetRoot() ? context->GetRoot()->GetDatabase() : nullptr;
  calcrec** tokens = wTokenize(nullptr, fVariables[i], database, false, false);
  if (!tokens) return nullptr;
  VDataSource* source = CreateDataSourceFromCalc(context, tokens, false, 12);
  DisposeFormula(tokens);
  // A name that resolves to anything other than a variable, such as a field or an expression,
  // gives null.
  if (source && !dynamic_cast<VDataSource_variable*>(source)) {
    source->Release();
    return nullptr;
  }
  return source;
}
