// VDBBaseContext_strata: the data context of a process on a database with an engine base. It holds
// the engine's context of the process on that base, makes an engine table context for each table the
// engine serves, carries the process's transactions to the engine, installs the related records and
// selections the engine hands back, keeps which tables are left out of the automatic relations, asks
// the engine for its periodic work a second after the process last moved between records, and
// writes the bag that describes the process to the engine.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "language/runtime/base_context.h"

class CStrataContext;
class CStrataManager;
class CStrataRecord;
class CStrataRelation;
class VDBTableContext_strata_Table;
class VLanguageProcess;
struct CachedRelatedRecord;

class VDBBaseContext_strata : public VDBBaseContext {
 public:
  // A context on database over the engine context of the process on database's engine base, which
  // processContext gives (made when missing). Without an engine base the context has no engine.
  VDBBaseContext_strata(VQ7Database* database, CStrataContext* processContext);
  // A context on database over an engine context of a process on its base (retained).
  VDBBaseContext_strata(VQ7Database* database, CStrataBaseContext* engineContext);

  // Each answers whether the engine reported no error (its error stays in the error context).
  bool StartTransaction() override;
  bool CommitTransaction() override;
  bool RollBackTransaction() override;
  int32_t GetTransactionLevel() override;
  // Inside a transaction that is not paused.
  bool CurrentTransActive() override;
  // Sets the transaction aside (or takes it back), handing the engine the current records.
  void PauseTransaction() override;
  void ResumeTransaction() override;
  // Stores both flags and forces the engine's relations automatic in each direction (or stops).
  void SetForcedLinksAuto(bool manyToOne, bool oneToMany) override;

  CStrataBaseContext* GetStrataBaseContext() const override { return VDBBaseContext::GetStrataBaseContext(); }
  void SetStrataBaseContext(CStrataBaseContext* context) override { VDBBaseContext::SetStrataBaseContext(context); }

  // Once a table context's current record changed, runs the engine's periodic tasks when at least
  // 61 ticks have passed since the last change; at most once per change.
  void ExecutePeriodicActions() override;

  // An engine table context for a table the engine serves; null otherwise.
  VDBTableContext* DoCreateTableContext(VStrataTableProxy* table) override;
  // The engine records current in the table contexts (borrowed), in table number order; tables whose
  // current record is the null record are left out.
  void GetCurrentRecords(std::vector<CStrataRecord*>& out);
  // A table context's current record changed: the engine's periodic work becomes due 61 ticks later.
  void DidThingsToForget();
  // A record change waits for the engine's periodic work.
  bool HasThingsToForget() const { return fForgetPending; }

  // The context of the table at the one side of relation (manyToOne) or at its many side, made when
  // missing; the field's number there in outField (may be null). Null for a null relation.
  VDBTableContext* _GetRelationTarget(CStrataRelation* relation, bool manyToOne, int16_t* outField);
  // Installs related records and selections the engine loaded, in order: each becomes the current
  // selection and record of its table's context (tables left out of automatic relations skipped). A
  // writable current record is kept when the engine hands back a read-only copy of it. Answers 0.
  int16_t InstallCachedRecords(const std::vector<CachedRelatedRecord>& entries);

  // A table context is left out of the activation of automatic relations while it was excluded more
  // often than included again; an include without exclusion does nothing.
  void ExcludeTableFromAutoLinkActivation(VDBTableContext_strata_Table* context) { ++fExclusions[context]; }
  void IncludeTableInAutoLinkActivation(VDBTableContext_strata_Table* context);
  bool IsTableExcludedFromAutoLinkActivation(VDBTableContext_strata_Table* context) const;

  // Writes the bag that describes task to the engine's context of the process owning engineContext:
  // "task_id", "user_name", "userq7_id" (only with a login token), "host_name", "task_name",
  // "is_remote_context", "client_uid" and "client_version". An existing bag is kept as it is unless
  // force is set, in which case its other keys stay and these are written over. Nothing happens when
  // one of the first three is null.
  static void UpdateStrataBaseContextExtraData(CStrataBaseContext* engineContext, VQ7Database* database,
                                               VLanguageProcess* task, bool force);

  // The clock of the periodic work, in ticks of 1/60 second; null restores the system's.
  using TickSource = uint32_t (*)();
  static void SetTickSource(TickSource source);

 protected:
  ~VDBBaseContext_strata() override;

 private:
  uint32_t fForgetStamp = 0;    // ticks of the last record change
  bool fForgetPending = false;  // a record changed since the engine's periodic work last ran
  std::map<VDBTableContext_strata_Table*, int32_t> fExclusions;  // counts above 0
};
