// The completion symbols made of the database's own objects, and the symbol table of a database for
// the SQL lines of a method.
#include "language/syntax/editor/completion_symbols.h"

#include <set>

#include "engine/strata_base.h"
#include "engine/strata_index.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vjson_value.h"
#include "language/syntax/editor/legacy_language_syntax.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"

using kelp::VString;
using Symbol = IAutoCompleteSymbolTable::IAutoCompleteSymbol;

namespace {

// Gives an empty name when the field is null, so a constructor can pass it straight to the base
// symbol in its initializer list. TableName and MethodName below follow the same rule.
VString FieldName(CStrataField* field) {
  VString name;
  if (field) field->GetName(name);
  return name;
}

VString TableName(CStrataTable* table) {
  VString name;
  if (table) table->GetName(name);
  return name;
}

VString MethodName(const VMethodInfo_resource* method) {
  VString name;
  if (method) method->GetName(name);
  return name;
}

// A parameter token is named by its number, so parameter 2 becomes "$2". Any other token's name is
// read from the string at kTokenOff_Name, shifted to be relative to the payload. An interprocess
// variable gets "<>" in front, so "count" becomes "<>count".
VString VariableName(const champoper& token) {
  if (token.kind == kToken_Parameter) {
    // A parameter's payload is its number: it is named as it is written.
    VString name(u"$");
    name.AppendLong(TokenGet<int16_t>(token, kTokenOff_Payload));
    return name;
  }
  VString name;
  TokenStringToVString(token.payload + (kTokenOff_Name - kTokenOff_Payload), name);
  if (token.kind == kToken_InterprocessVariable) name.Insert(VString(u"<>"), 0);
  return name;
}

// Only process and interprocess variables have their own symbol types. Every other token given
// here, parameters included, becomes a local variable symbol.
IAutoCompleteSymbolTable::SymbolType VariableType(const champoper& token) {
  switch (token.kind) {
    case kToken_ProcessVariable: return IAutoCompleteSymbolTable::kProcessVariableSymbol;
    case kToken_InterprocessVariable: return IAutoCompleteSymbolTable::kInterprocessVariableSymbol;
    default: return IAutoCompleteSymbolTable::kLocalVariableSymbol;
  }
}

}  // namespace

VColumnSymbol::VColumnSymbol(CStrataField* field, bool system) : Symbol(FieldName(field), system) {}

// Fields are numbered from 1 to CountFields. Each retained field is released as soon as its column
// symbol has copied its name, so the table symbol keeps no engine references.
VTableSymbol::VTableSymbol(CStrataTable* table, bool system) : Symbol(TableName(table), system) {
  if (!table) return;
  const kelp::sLONG count = table->CountFields();
  for (kelp::sLONG n = 1; n <= count; ++n) {
    CStrataField* field = table->RetainNthField(n);
    if (!field) continue;  // a deleted field leaves a gap
    fColumns.push_back(new VColumnSymbol(field, system));
    field->Release();
  }
}

// The column symbols are owned here and are deleted in the reverse of the order they were created.
VTableSymbol::~VTableSymbol() {
  for (auto it = fColumns.rbegin(); it != fColumns.rend(); ++it) delete *it;
}

// Appends the column pointers after whatever the caller already holds. The columns stay owned by
// this table symbol, so the caller must not delete them.
void VTableSymbol::GetSubSymbols(std::vector<Symbol*>& symbols) const {
  symbols.insert(symbols.end(), fColumns.begin(), fColumns.end());
}

VQ7MethodSymbol::VQ7MethodSymbol(const VMethodInfo_resource* method) : Symbol(MethodName(method), false) {}

VQ7VariableSymbol::VQ7VariableSymbol(const champoper& token) : Symbol(VariableName(token), false), fType(VariableType(token)) {}

// Symbols are added in this order: user tables, system tables, views, schemas, named indexes,
// groups, published methods, then the document's variables. A null database leaves only the
// variables, and a null doc leaves out the variables.
IAutoCompleteSymbolTable* BuildSQLSymbolTable(VQ7Database* database, ICodeEditorDocument* doc) {
  auto* symbols = new IAutoCompleteSymbolTable();
  if (CStrataBase* base = database ? database->GetStrataBase() : nullptr) {
    const kelp::sLONG count = base->CountTables();
    for (kelp::sLONG n = 1; n <= count; ++n) {
      // Numbers that no longer have a table answer null and are skipped, so a deleted table does
      // not end the loop.
      if (CStrataTable* table = base->RetainNthTable(n)) {
        symbols->AddSymbolToTable(new VTableSymbol(table, false));
        table->Release();
      }
    }
    // The system tables answer -1, -2, ... for as long as there is one.
    for (kelp::sLONG n = -1; n >= -1000; --n) {
      CStrataTable* table = base->RetainNthTable(n);
      if (!table) break;
      symbols->AddSymbolToTable(new VTableSymbol(table, true));
      table->Release();
    }
  }
  // The views of the engine, by their "VIEW_NAME".
  if (database) {
    // Adopt takes over the reference that RetainManager returns, so the manager is released when
    // this block ends.
    auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    const kelp::VJSONValue views = manager ? manager->RetainSchemaList() : kelp::VJSONValue();
    if (const kelp::VJSONArray* list = views.GetArray()) {
      for (kelp::VIndex i = 0; i < list->GetCount(); ++i) {
        const kelp::VJSONObject* view = list->GetNthRef(i).GetObject();
        const kelp::VJSONValue name = view ? view->GetProperty(VString("VIEW_NAME")) : kelp::VJSONValue();
        // A list entry that is not an object, or that has no string "VIEW_NAME", is skipped.
        if (!name.IsString()) continue;
        VString text;
        name.GetString(text);
        symbols->AddSymbolToTable(new IAutoCompleteSymbolTable::VViewSymbol(text));
      }
    }
  }
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  // The SQL schemas, in the order of their identifiers.
  if (VSchemasIndex* schemas = security ? security->GetSchemas() : nullptr) {
    std::vector<VSecurityID> ids;
    schemas->GetItemsList(ids);
    for (const VSecurityID& id : ids) symbols->AddSymbolToTable(new IAutoCompleteSymbolTable::VSchemaSymbol(id.fName));
  }
  // The named indexes.
  if (CStrataBase* base = database ? database->GetStrataBase() : nullptr) {
    std::vector<CStrataIndex*> indexes;
    // Every retained index is released after its name is read. Indexes with an empty name get no
    // symbol.
    base->RetainIndexes(indexes);
    for (CStrataIndex* index : indexes) {
      VString name;
      index->GetName(name);
      if (!name.IsEmpty()) symbols->AddSymbolToTable(new IAutoCompleteSymbolTable::VIndexSymbol(name));
      index->Release();
    }
  }
  // The groups of both sides.
  if (security) {
    // The set merges a group that is listed on both sides into one entry and orders the groups by
    // name.
    std::set<VString> groups;
    security->GetGroupsList(VSecurityManager::kPositiveSide, groups);
    security->GetGroupsList(VSecurityManager::kNegativeSide, groups);
    for (const VString& name : groups) symbols->AddSymbolToTable(new IAutoCompleteSymbolTable::VGroupSymbol(name));
  }
  if (VMethodList_resource* methods = database ? database->GetMethodList() : nullptr) {
    for (int32_t n = 1; n <= methods->GetCount(); ++n) {
      auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(methods->RetainNthMethodInfo(n));
      // Methods are numbered from 1. Only methods published to SQL become symbols, and each method
      // reference is released when the loop step ends.
      if (method && method->IsPublishedSQL()) symbols->AddSymbolToTable(new VQ7MethodSymbol(method.Get()));
    }
  }
  if (doc) {
    // One parser is reused for every line of the document.
    CParser parser(true, database, false, nullptr, 0);
    for (int32_t line = 0; line < doc->GetLineCount(); ++line) {
      VString text;
      doc->GetLineText(line, text);
      // SQL lines are skipped, so only the language lines are parsed, and so are lines of two
      // characters or fewer. A line that fails to parse adds nothing.
      if (doc->GetLineKind(line) == kLineKind_SQLCode || text.GetLength() <= 2) continue;
      if (parser.Parse(nullptr, text, 0, nullptr) != kParseErrorNone) continue;
      for (int32_t i = 0; i < parser.CountTokens(); ++i) {
        const champoper& token = parser.GetTokenByID(i)->GetToken();
        // Each matching token becomes a new symbol, so a variable used on several lines is added
        // once for each use.
        if (token.kind == kToken_ProcessVariable || token.kind == kToken_Parameter ||
            token.kind == kToken_LocalVariable || token.kind == kToken_InterprocessVariable)
          symbols->AddSymbolToTable(new VQ7VariableSymbol(token));
      }
    }
  }
  // The caller receives the new table with its one reference.
  return symbols;
}
