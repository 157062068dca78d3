// VDBBaseContext: the data context of a process (its table contexts, record stacks and engine
// context). The language contexts of a process share it. So far it holds the table contexts, which
// name their tables, and the engine context of the process's base when one is open.
#pragma once

#include <map>

#include "platform/basalt/vobject.h"

class CStrataBaseContext;
class VStrataTableProxy;

// The data context of one table in one process. So far it names its table; the current selection
// and record join it with the data-access layer.
class VDBTableContext : public kelp::IRefCountable {
 public:
  explicit VDBTableContext(VStrataTableProxy* table) : fTable(table) {}
  VStrataTableProxy* GetTable() const { return fTable; }

 private:
  VStrataTableProxy* fTable;  // borrowed: a proxy lives as long as its structure
};

class VDBBaseContext : public kelp::IRefCountable {
 public:
  VDBBaseContext();
  // Brings the context back to the state of a fresh process.
  virtual void Reinit();
  // Empties the record stacks of the tables.
  virtual void PopAllRecords();

  // The context of a table (borrowed, kept as long as this context), made on first request when
  // create is set; null for a null table, or when it does not exist and create is not set.
  VDBTableContext* GetTableContext(VStrataTableProxy* table, bool create);

  // The engine's context of the open base (borrowed); null while no base is open.
  CStrataBaseContext* GetStrataBaseContext() const { return fStrataContext; }
  // Keeps one reference of context (null: none), dropping the previous one.
  void SetStrataBaseContext(CStrataBaseContext* context);

 protected:
  ~VDBBaseContext() override;

 private:
  std::map<VStrataTableProxy*, kelp::VRefPtr<VDBTableContext>> fTableContexts;
  CStrataBaseContext* fStrataContext = nullptr;  // one reference, may be null
};
