// What the tests of the table and base contexts share: a table context over an engine table and
// engine context they give, without a process's data context (packed records and their fuzz target),
// and a process of its own on a test database (an engine process context and the engine-backed data
// context over it), so that a test can run several processes on one base.
#pragma once

#include <string>

#include "data/strata_base_context.h"
#include "language/runtime/table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vuuid.h"
#include "testing/support/structure/structure_test_support.h"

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

// One language process on db: its own engine process context and a data context made on it as the
// database makes a process's context. The data context lets go of its tables when the process goes.
class EngineProcess {
 public:
  explicit EngineProcess(const structure_test::TestDatabase& db) {
    auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fProcess = kelp::VRefPtr<CStrataContext>::Adopt(manager ? manager->NewContext() : nullptr);
    if (fProcess)
      fBase = kelp::VRefPtr<VDBBaseContext_strata>::Adopt(new VDBBaseContext_strata(db.Database(), fProcess.Get()));
    fDb = &db;
  }
  ~EngineProcess() {
    if (fBase) fBase->ReleaseDependencies();
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  bool IsReady() const { return fBase && fBase->GetStrataBaseContext(); }
  CStrataContext* Engine() const { return fProcess.Get(); }
  VDBBaseContext_strata* Base() const { return fBase.Get(); }
  // The process's context of the table of that name (made on first request).
  VDBTableContext* Table(const char* name) const { return fBase->GetTableContext(fDb->Table(name), true); }

 private:
  const structure_test::TestDatabase* fDb;
  kelp::VRefPtr<CStrataContext> fProcess;
  kelp::VRefPtr<VDBBaseContext_strata> fBase;
};

// The name of the engine's SQLite table and column of a table and field, for the sqlite3 tool.
inline std::string SQLiteName(const char* prefix, const kelp::VUUID& id) {
  kelp::VString hex;
  id.GetString(hex);
  return prefix + hex.ToUTF8();
}

}  // namespace table_context_test
