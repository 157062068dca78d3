// VDBBaseContext: the data context of a process (its table contexts, record stacks and engine
// context). The language contexts of a process share it. So far it holds the database it works on
// and the engine context of the process on that database's engine base, when one is open.
#pragma once

#include "platform/basalt/vobject.h"

class CStrataBaseContext;
class VQ7Database;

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
  // The engine context (borrowed), or null.
  CStrataBaseContext* GetStrataBaseContext() const { return fEngineContext; }

 protected:
  ~VDBBaseContext() override;

 private:
  VQ7Database* fDatabase;               // borrowed
  CStrataBaseContext* fEngineContext;   // retained; null when none
};
