// The completion symbols made of the database's own objects: engine tables with their columns,
// project methods and the variables of a method's lines (views, schemas, indexes and groups are
// known by their names alone: IAutoCompleteSymbolTable's named symbols). The SQL syntax object completes names on
// SQL lines from a table of them (IAutoCompleteSymbolTable).
#pragma once

#include <vector>

#include "components/codeeditor/code_editor_interfaces.h"

class CStrataField;
class CStrataTable;
class VMethodInfo_resource;
class VQ7Database;
struct champoper;

class VColumnSymbol : public IAutoCompleteSymbolTable::IAutoCompleteSymbol {
 public:
  // The field is read, not kept.
  VColumnSymbol(CStrataField* field, bool system);
  IAutoCompleteSymbolTable::SymbolType GetType() const override { return IAutoCompleteSymbolTable::kColumnSymbol; }
};

class VTableSymbol : public IAutoCompleteSymbolTable::IAutoCompleteSymbol {
 public:
  // The table and its fields are read, not kept: one column per field, in order.
  VTableSymbol(CStrataTable* table, bool system);
  ~VTableSymbol() override;
  IAutoCompleteSymbolTable::SymbolType GetType() const override { return IAutoCompleteSymbolTable::kTableSymbol; }
  void GetSubSymbols(std::vector<IAutoCompleteSymbol*>& symbols) const override;
  using IAutoCompleteSymbol::GetSubSymbols;

 private:
  std::vector<VColumnSymbol*> fColumns;  // owned
};

class VQ7MethodSymbol : public IAutoCompleteSymbolTable::IAutoCompleteSymbol {
 public:
  explicit VQ7MethodSymbol(const VMethodInfo_resource* method);
  IAutoCompleteSymbolTable::SymbolType GetType() const override { return IAutoCompleteSymbolTable::kMethodSymbol; }
};

class VQ7VariableSymbol : public IAutoCompleteSymbolTable::IAutoCompleteSymbol {
 public:
  // A parameter (named "$" and its number) or local, process or interprocess variable token.
  explicit VQ7VariableSymbol(const champoper& token);
  IAutoCompleteSymbolTable::SymbolType GetType() const override { return fType; }

 private:
  IAutoCompleteSymbolTable::SymbolType fType;
};

class ICodeEditorDocument;
// A new symbol table (one reference) of the database's tables with their columns, system tables,
// views, SQL schemas, named indexes, user groups, project methods published to SQL and the variables
// of the document's language lines.
IAutoCompleteSymbolTable* BuildSQLSymbolTable(VQ7Database* database, ICodeEditorDocument* doc);
