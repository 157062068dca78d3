// VDBBaseContext: the data context of one language process on one database. It hands out one table
// context per table, made on first request and kept until the process ends (an inert context for a
// table the engine cannot serve), runs the table triggers for the process and keeps the stack of
// triggers in progress, and answers and transmits the read-only states of the tables.
//
// The transactions, the engine context and the making of a table's context belong to the
// engine-backed implementation, VDBBaseContext_strata. The base class answers them as a context
// without engine: no transaction, no engine-backed table context. It keeps the engine context given
// to it so that a process made before an engine-backed context exists still reaches its engine.
//
// The language contexts of a process share its base context; it is used only from that process and
// takes no lock.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "data/table_context.h"
#include "platform/basalt/vobject.h"

class CStrataBaseContext;
class VQ7Database;
class VStrataTableProxy;

class VDBBaseContext : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A context on database (borrowed: the database outlives the processes that work on it), over the
  // engine context engineContext (retained; null when no engine base is open).
  explicit VDBBaseContext(VQ7Database* database = nullptr, CStrataBaseContext* engineContext = nullptr);

  // Empties the record stacks of every table context.
  virtual void PopAllRecords();

  // --- transactions, nested (the engine-backed context carries them to the engine). The base class
  // has none: starting, validating and cancelling answer false, the level is 0.
  // Each answers whether the operation was done.
  virtual bool StartTransaction() { return false; }
  virtual bool CommitTransaction() { return false; }
  virtual bool RollBackTransaction() { return false; }
  // The nesting level; 0 outside any transaction.
  virtual int32_t GetTransactionLevel() { return 0; }
  virtual bool InTransaction() { return GetTransactionLevel() != 0; }
  // Sets the running transaction aside until ResumeTransaction.
  virtual void PauseTransaction() {}
  virtual void ResumeTransaction() {}
  // A transaction runs and is not paused.
  virtual bool CurrentTransActive() { return false; }

  // Makes every many-to-one (one-to-many) relation automatic for the process while set.
  virtual void SetForcedLinksAuto(bool manyToOne, bool oneToMany);
  bool GetForcedLinksAutoManyToOne() const { return fForcedManyToOne; }
  bool GetForcedLinksAutoOneToMany() const { return fForcedOneToMany; }

  // Lets go of the table contexts (each drops its current record first) and of the engine context,
  // before the last reference goes; the context is then empty.
  virtual void ReleaseDependencies();

  // The engine's context of the process on the database's base (borrowed); null while none is open.
  virtual CStrataBaseContext* GetStrataBaseContext() const { return fEngineContext; }
  // Keeps one reference of context (null: none), dropping the previous one.
  virtual void SetStrataBaseContext(CStrataBaseContext* context);

  // Periodic work of the process: none in the base class.
  virtual void ExecutePeriodicActions() {}

  // Makes the context of a table (never a subtable's), or none when the table cannot be served; the
  // caller gets the new context's reference. The base class serves no table.
  virtual VDBTableContext* DoCreateTableContext(VStrataTableProxy* /*table*/) { return nullptr; }

  VQ7Database* GetDatabase() const { return fDatabase; }

  // The context of a table (borrowed, kept as long as this context). Made on first request when
  // create is set: a subtable's by its master table's context, a table's by DoCreateTableContext,
  // and the inert context when those give none. Null for a null table, or when the table has no
  // context yet and create is not set.
  VDBTableContext* GetTableContext(VStrataTableProxy* table, bool create);
  // The same for table number tableNumber of the application database; null for a number without
  // table.
  VDBTableContext* GetTableContext(int16_t tableNumber, bool create);
  // GetTableContext(table, true) with one reference for the caller; null when none.
  VDBTableContext* RetainTableContext(VStrataTableProxy* table);

  // Brings the context back to the state of a fresh process.
  virtual void Reinit();

 protected:
  ~VDBBaseContext() override;

  // The database whose tables the contexts stand for: the application database when one is open,
  // else this context's own.
  VQ7Database* GetTablesDatabase() const;

 private:
  std::unordered_map<VStrataTableProxy*, kelp::VRefPtr<VDBTableContext>> fTableContexts;
  VQ7Database* fDatabase;              // borrowed
  CStrataBaseContext* fEngineContext;  // retained; null when none
  bool fForcedManyToOne = false;
  bool fForcedOneToMany = false;
  int32_t fHighestTableNumber = 0;     // the largest table number among the contexts ever made
};
