// CStrataContext and CStrataBaseContext: the working contexts of the engine, one per process and
// one per process and base, to which records, locks and callbacks are attributed.
//
// A process context (CStrataManager::NewContext, RetainContextByID) carries the identity of a
// process, the language context the program attaches to it and the bag that describes the process
// to others (who holds a lock). A base context (CStrataContext::RetainBaseContext, or
// CStrataBase::NewContext for work that belongs to no process) is what record operations take:
// every record loaded, created, saved, deleted or released goes through it, and the record locks it
// takes are its own. A base context is used by one process at a time.
//
// Closing. A process context closes when the program has released it (the manager finds it unused
// at its next context call, OpenBase, CreateBase, FlushCache or CStrataBase::ExecutePeriodicTasks);
// its base contexts close with it and give up every lock they still hold. A base context made by
// CStrataBase::NewContext closes with its last reference. Records of a closed context can no longer
// be saved.
#pragma once

#include <vector>

#include "engine/strata_types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vuuid.h"

namespace kelp {
class VValueBag;
}

// The program's language context of a process; the engine only keeps it for the callbacks.
class VDBLanguageContext;

class CStrataContext : public kelp::IRefCountable {
 public:
  // The identity of the context (the manager finds a context by it).
  virtual kelp::VUUID GetID() const = 0;
  // The context of this process on base (a new reference): the same object every time; made when
  // create is true and there is none yet, else null. unused is accepted as the program passes it.
  virtual CStrataBaseContext* RetainBaseContext(CStrataBase* base, bool create, bool unused = true) = 0;

  // The language context attached by the program (not retained; null until attached).
  virtual void SetLanguageContext(VDBLanguageContext* languageContext) = 0;
  virtual VDBLanguageContext* GetLanguageContext() const = 0;

  // The bag that describes the process ("task_id", "user_name", "host_name", "task_name", ...):
  // a new reference, or null when none was set. Set stores a copy; null removes it.
  virtual kelp::VValueBag* RetainExtraData() const = 0;
  virtual void SetExtraData(const kelp::VValueBag* bag) = 0;

 protected:
  ~CStrataContext() override = default;
};

class CStrataBaseContext : public kelp::IRefCountable {
 public:
  // The base (borrowed).
  virtual CStrataBase* GetOwner() const = 0;
  // The process context (borrowed); null once that context has closed.
  virtual CStrataContext* GetContextOwner() const = 0;
  // Contexts of bases served by another machine; this engine's bases are all local.
  virtual bool IsRemote() const = 0;
  // Kept for the remote bases; local bases have no connection to time out.
  virtual void SetClientIdleTimeOut(kelp::sLONG milliseconds) = 0;

  // --- transactions, nested, one stack per base context. Inside one, the context's saves and
  // deletions wait in its overlay: its own loads and counts see them, other contexts see the data
  // as last committed, and the records saved or deleted stay locked by the context to the end of
  // the outermost transaction. Commit merges the innermost level into the one below; the outermost
  // commit checks the unique values again and puts the whole overlay, sub-records included, into
  // the engine's cache as one group, which reaches the file whole or not at all. A refused outermost
  // commit ends the transaction as a rollback would, and answers the refusal. Rollback drops the
  // innermost level. Commit or rollback without a transaction answers VE_DB_NO_TRANSACTION. A
  // context that closes with a transaction open rolls it back.
  // options: 0 (no option is defined).
  virtual kelp::VError StartTransaction(kelp::sLONG options = 0) = 0;
  virtual kelp::VError CommitTransaction() = 0;
  virtual kelp::VError RollBackTransaction() = 0;
  // 0 outside any transaction.
  virtual kelp::sLONG GetTransactionLevel() const = 0;
  // Inside a transaction that is not paused.
  virtual bool IsTransactionActive() const = 0;
  // Pause sets the overlay aside: until Resume, the context's loads, saves and deletions work on
  // the committed data, as another lock owner (the records the transaction holds are read-only
  // then). The records given are the program's current ones; a local base keeps them as they are.
  virtual void PauseTransaction(const std::vector<CStrataRecord*>& currentRecords) = 0;
  virtual void ResumeTransaction(const std::vector<CStrataRecord*>& currentRecords) = 0;

  // --- automatic loading of related records, per relation and direction, for this context.
  // EStrataRelationAutoLoad; kStrataRelation_AsStructure until set.
  virtual kelp::sLONG GetRelationAutoLoadNto1(const CStrataRelation* relation) const = 0;
  virtual kelp::sLONG GetRelationAutoLoad1toN(const CStrataRelation* relation) const = 0;
  // VE_INVALID_PARAMETER for a null relation or a state that is not 1, 2 or 3.
  virtual kelp::VError SetRelationAutoLoadNto1(const CStrataRelation* relation, kelp::sLONG state) = 0;
  virtual kelp::VError SetRelationAutoLoad1toN(const CStrataRelation* relation, kelp::sLONG state) = 0;
  // Forces every relation automatic in one direction (1 many-to-one, 0 one-to-many), or stops
  // forcing it; the per-relation states are kept. The relation package reads the forced flags when
  // it loads related records.
  virtual void SetAllRelationsAutoLoad(kelp::sLONG direction, bool forced) = 0;

  // --- remote record caching: a base served by another machine brings the records of positions
  // first..last (from 0) of selection with the collection's fields and their related records in
  // one request. Local bases have nothing to cache and answer null, which callers accept.
  virtual CStrataRemoteRecordCache* StartCachingRemoteRecords(CStrataSelection* selection, kelp::sLONG first,
                                                              kelp::sLONG last, CStrataFieldCacheCollection* fields,
                                                              const std::vector<kelp::uBYTE>& states) = 0;

  // --- definition locks: a table's or a field's definition held by this context while it edits
  // it (its comment, say). True when this context holds it, also when it held it already. Held by
  // another context: with waitForever the call waits until that context releases it (or closes);
  // otherwise it answers false at once with the holder's process extra data in outHolder (a new
  // reference, null when the holder has none). A table's lock and its fields' locks are apart.
  // A null table or field, or a closed context: VE_INVALID_PARAMETER pushed, false.
  virtual bool LockTableDefinition(CStrataTable* table, bool waitForever, kelp::VValueBag** outHolder) = 0;
  virtual bool LockFieldDefinition(CStrataField* field, bool waitForever, kelp::VValueBag** outHolder) = 0;
  // Releases every definition lock this context holds; another context's locks stay as they are.
  virtual void UnlockDefinition() = 0;

  // --- query diagnostics. While on, each query of the context keeps its description: the path
  // (the tree of its criteria, and how each part ran: "SQL" or "expression") and the plan
  // (SQLite's plan of each statement). Get answers the last query's, empty when none was kept;
  // format 0 is plain text, any other the same text.
  virtual void DescribeQueryExecution(bool on) = 0;
  virtual void GetLastQueryPath(kelp::VString& outText, kelp::sLONG format = 0) const = 0;
  virtual void GetLastQueryPlan(kelp::VString& outText, kelp::sLONG format = 0) const = 0;

 protected:
  ~CStrataBaseContext() override = default;
};
