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
#include <vector>

#include "language/runtime/query_lines.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/verror.h"
#include "language/runtime/transfer_settings.h"
#include "platform/basalt/vobject.h"

class CStrataBaseContext;
class VDBLanguageContext;
class VDBRecord;
class VQ7Database;
class VStrataTableProxy;

namespace kelp {
class VStream;
}

// The events of the table triggers.
enum ETriggerEvent : uint8_t {
  kTriggerEvent_SavingNewRecord = 1,
  kTriggerEvent_SavingExistingRecord = 2,
  kTriggerEvent_DeletingRecord = 3,
  kTriggerEvent_LoadingRecord = 4,
};

// Language error of a trigger that moved its table's current record, and its message.
constexpr int16_t kErrorTriggerMovedCurrentRecord = -9938;
constexpr int32_t kMessageTriggerMovedCurrentRecord = 118;

// The read-only state of a table as FillTableReadOnlyStates gives it.
constexpr uint8_t kTableState_ReadOnly = 0;
constexpr uint8_t kTableState_ReadWrite = 1;
constexpr uint8_t kTableState_ExcludedFromAutoLinks = 255;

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

  // Brings the context back to the state of a fresh process: no forced relations, the query-formula
  // joins mode 0, no formula holding the tables read-only, every table context reinitialised (the
  // contexts are kept). The trigger stack and the read-only change counts stay.
  virtual void Reinit();

  // --- read-only states
  // true: every table of the application database read-only, contexts made for tables that had none;
  // false: every existing context (subtables included) writable, none made.
  void SetAllTablesReadOnly(bool readOnly);
  // Counts a change of a table's read-only state (whatever the arguments); an engine-backed table
  // context calls it from SetReadOnly.
  void DidSetTableReadOnly(int16_t tableNumber, bool readOnly);
  // While a language formula runs on behalf of the engine, every table of the process reads as
  // read-only: each execution raises the count before and lowers it after.
  void IncrementAllTablesReadOnly() { ++fAllTablesReadOnlyCount; }
  void DecrementAllTablesReadOnly() {
    if (fAllTablesReadOnlyCount > 0) --fAllTablesReadOnlyCount;
  }
  bool AreAllTablesReadOnly() const { return fAllTablesReadOnlyCount != 0; }
  // One state per table number of the application database (entry n - 1 for table n): 1 writable,
  // 0 read-only, 255 excluded from the activation of automatic relations; tables without context are
  // writable, existing entries beyond are kept. Empty while every table is read-only. Toolbox error
  // 100 when the vector cannot grow.
  kelp::VError FillTableReadOnlyStates(std::vector<uint8_t>& states);
  // Writes the int32 N, then N = (highest table number + 7) / 8 bytes of bit map: bit b of byte k is
  // set when table 8k + b + 1 has a context of its own (no subtable's) that is read-only.
  void StreamTableReadOnlyStates(kelp::VStream* stream);
  // The full form when a read-only state was set since the last transmission (true), else the int32
  // 0 alone (false).
  bool StreamTableReadOnlyStatesIfNecessary(kelp::VStream* stream);

  // --- query formulas: whether a comparison of two fields becomes a join. Mode 2 yes, 0 the
  // database's setting, any other no.
  void SetQueryFormulaJoinsMode(uint8_t mode) { fQueryFormulaJoinsMode = mode; }
  uint8_t GetQueryFormulaJoinsMode() const { return fQueryFormulaJoinsMode; }
  bool ShouldAutoJoinInQueryFormula() const;

  // --- triggers
  // Runs the trigger of the record's table for event in languageContext, with record as the current
  // record of its table (the previous one back afterwards): 0 without running anything when no
  // trigger is defined for that table and event, the table's triggers are switched off or every
  // trigger is; else the trigger's result as a 16-bit integer, or the error that stopped it. A
  // trigger that moved its table's current position raises language error -9938.
  int16_t CallTrigger(VDBLanguageContext* languageContext, VDBRecord* record, uint8_t event);
  // Trigger n in progress (1 the outermost): false when n is outside 1 to their count.
  bool GetNthTriggerAttributes(int32_t n, int16_t* outTable, uint8_t* outEvent, int32_t* outRecordNumber) const;
  // The event of the innermost trigger in progress; 0 when none.
  uint8_t GetCurrentTriggerAction() const;
  int32_t CountTriggersInProgress() const { return int32_t(fTriggers.size()); }
  // Where the process's next query goes and with which options (back to the defaults by Reinit).
  VQuerySettings& GetQuerySettings() { return fQuerySettings; }
  // The pairs the transfer commands gathered so far (emptied by Reinit).
  VArrayToSelectionSettings& GetArrayToSelectionSettings() { return fArrayToSelectionSettings; }
  VSelectionToArraySettings& GetSelectionToArraySettings() { return fSelectionToArraySettings; }

 protected:
  ~VDBBaseContext() override;

  // The database whose tables the contexts stand for: the application database when one is open,
  // else this context's own.
  VQ7Database* GetTablesDatabase() const;

 private:
  // One trigger in progress.
  struct TriggerInfo {
    int32_t fRecordNumber;
    uint8_t fEvent;
    int16_t fTable;
  };

  std::unordered_map<VStrataTableProxy*, kelp::VRefPtr<VDBTableContext>> fTableContexts;
  VQ7Database* fDatabase;              // borrowed
  std::vector<TriggerInfo> fTriggers;  // innermost last
  int32_t fReadOnlyChangeCount = 0;
  int32_t fReadOnlyCountTransmitted = 0;
  CStrataBaseContext* fEngineContext;  // retained; null when none
  VQuerySettings fQuerySettings;
  VArrayToSelectionSettings fArrayToSelectionSettings;
  VSelectionToArraySettings fSelectionToArraySettings;
  bool fForcedManyToOne = false;
  bool fForcedOneToMany = false;
  int32_t fHighestTableNumber = 0;     // the largest table number among the contexts ever made
  uint8_t fQueryFormulaJoinsMode = 0;
  int32_t fAllTablesReadOnlyCount = 0;
};
