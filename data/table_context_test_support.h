// What the packed-record tests and fuzz target share: a table context over an engine table and
// engine context they give, as the engine-backed contexts are, without a process's data context.
#pragma once

#include "data/table_context.h"

class CStrataBaseContext;
class CStrataTable;

namespace table_context_test {

class EngineTableContext : public VDBTableContext {
 public:
  EngineTableContext(VStrataTableProxy* table, CStrataTable* engineTable, CStrataBaseContext* context)
      : VDBTableContext(nullptr, table), fTable(engineTable), fContext(context) {}
  CStrataTable* GetStrataTable() override { return fTable; }
  CStrataBaseContext* GetStrataBaseContext() override { return fContext; }

 private:
  CStrataTable* fTable;           // borrowed
  CStrataBaseContext* fContext;   // borrowed
};

}  // namespace table_context_test
