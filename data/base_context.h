// VDBBaseContext: the data context of a process (its table contexts, record stacks and engine
// context). The language contexts of a process share it. So far it holds the database it works on,
// the table contexts, which name their tables, and the engine context of the process on that
// database's engine base, when one is open.
#pragma once

#include <map>

#include "data/table_context.h"
#include "platform/basalt/vobject.h"

class CStrataBaseContext;
class VQ7Database;
class VStrataTableProxy;

class VDBBaseContext : public kelp::IRefCountable {
 public:
  // A context on database (borrowed: the database outlives the processes that work on it), over the
  // engine context engineContext (retained; null when no engine base is open).
  explicit VDBBaseContext(VQ7Database* database = nullptr, CStrataBaseContext* engineContext = nullptr);
  // Brings the context back to the state of a fresh process.
  virtual void Reinit();
  // Empties the record stacks of the tables.
  virtual void PopAllRecords();
  // Lets go of what the context holds of other objects (the engine context), before its last
  // reference goes; the context is then empty.
  virtual void ReleaseDependencies();

  VQ7Database* GetDatabase() const { return fDatabase; }
  // The engine's context of the open base (borrowed); null while no base is open.
  CStrataBaseContext* GetStrataBaseContext() const { return fEngineContext; }

  // The context of a table (borrowed, kept as long as this context), made on first request when
  // create is set (so far the inert context); null for a null table, or when it does not exist and
  // create is not set.
  VDBTableContext* GetTableContext(VStrataTableProxy* table, bool create);

  // Keeps one reference of context (null: none), dropping the previous one.
  void SetStrataBaseContext(CStrataBaseContext* context);

 protected:
  ~VDBBaseContext() override;

 private:
  std::map<VStrataTableProxy*, kelp::VRefPtr<VDBTableContext>> fTableContexts;
  VQ7Database* fDatabase;               // borrowed
  CStrataBaseContext* fEngineContext;   // retained; null when none
};
