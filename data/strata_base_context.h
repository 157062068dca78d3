// VDBBaseContext_strata: the data context of a process on a database with an engine base. It holds
// the engine's context of the process on that base, makes an engine table context for each table the
// engine serves, carries the process's transactions to the engine and passes the forced automatic
// relation flags to it.
#pragma once

#include <cstdint>
#include <vector>

#include "data/base_context.h"

class CStrataRecord;

class VDBBaseContext_strata : public VDBBaseContext {
 public:
  // A context on database over the engine context of the process on its base (retained).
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

  // An engine table context for a table the engine serves; null otherwise.
  VDBTableContext* DoCreateTableContext(VStrataTableProxy* table) override;
  // The engine records current in the table contexts (borrowed), in table number order.
  void GetCurrentRecords(std::vector<CStrataRecord*>& out);
  // A table context's current record changed (the engine's periodic work may be due).
  void DidThingsToForget();

 protected:
  ~VDBBaseContext_strata() override;

 private:
  bool fForgetPending = false;  // a current record changed since the engine's periodic work
};
