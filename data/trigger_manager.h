// VBQ7TriggerManager: the engine's callback for table triggers. The engine decides when a trigger is
// due (a record of a table saved as new, saved after a change, or deleted, by a process or for a
// session the engine serves) but cannot run language code: it asks this manager whether the table has
// a trigger for the event and has it run in the right language process. A refusal stops the save or
// the deletion.
//
// Where a trigger runs:
//   - a save or deletion made by a language process (its engine context carries the process's
//     language context) runs the trigger in that process, in the calling task;
//   - one made by the engine for a web or REST session (an engine context without language context,
//     or a task the engine serves sessions with) is handed to the web process bound to that engine
//     context, as a message its task runs while the calling thread waits;
//   - with neither, the operation is refused: a save or deletion must never pass without the checks
//     its trigger makes.
// What the trigger runs and what its answer means is the base context's business
// (VDBBaseContext::CallTrigger).
//
// The engine holds the only pointer to the manager; the program deletes it when it takes it back
// (UninstallTriggerManager, or a second install). The manager holds no state that changes.
#pragma once

#include <cstdint>

#include "engine/strata_record.h"
#include "platform/basalt/vobject.h"

class CStrataBase;
class CStrataBaseContext;
class VDBLanguageContext;
class VQ7Database;
class VQ7WebProcess;

// The error that refuses a trigger no process may run here: a language context that does not own
// the engine context of the call, or a call that no process or web process owns ('kelp' 3).
constexpr kelp::VError kTriggerNoOwningProcessError = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);
// The kind of the tasks the engine serves other sessions with: a trigger met there goes to the web
// process of the session even when the engine context carries a language context.
constexpr kelp::OsType kStrataSessionTaskKind = 1;

class VBQ7TriggerManager : public kelp::VObject, public StrataTriggerManager {
 public:
  // A manager for base (borrowed: the manager is taken back before the base closes).
  explicit VBQ7TriggerManager(CStrataBase* base) : fBase(base) {}
  ~VBQ7TriggerManager() override = default;

  CStrataBase* GetStrataBase() const { return fBase; }

  // Runs the trigger of the record's table for kind (1 new record saved, 2 existing record saved,
  // 3 deleted; any other kind reaches the base context as 0) in the process that owns ctx. 0 when
  // the trigger accepted or none ran; a language error n refusing it answers the error 'Q7RT' n,
  // pushed on the running process's error stack too; kTriggerNoOwningProcessError when no process
  // may run it.
  kelp::VError CallTrigger(kelp::sLONG kind, CStrataRecord* record, CStrataBaseContext* ctx) override;
  // True when table tableNumber of the application database has its triggers switched on, the
  // database has all triggers enabled and the table's flag for kind (1 to 3) is set; false for any
  // other kind and an unknown table.
  bool IsTriggerExisting(kelp::sLONG kind, kelp::sWORD tableNumber) override;

  // In the task of webProcess: CallTriggerInCurrentTask with the language context of its process.
  kelp::VError CallTriggerInWebProcess(VQ7WebProcess* webProcess, kelp::sLONG kind, CStrataRecord* record,
                                       CStrataBaseContext* ctx);
  // In the calling task: runs the trigger through the base context of languageContext, which must
  // own ctx (else kTriggerNoOwningProcessError, pushed), with the record wrapped in the table's
  // context of that base context.
  kelp::VError CallTriggerInCurrentTask(VDBLanguageContext* languageContext, kelp::sLONG kind, CStrataRecord* record,
                                        CStrataBaseContext* ctx);

 private:
  CStrataBase* fBase;  // borrowed
};

// Installs a new manager on the engine base of database (nothing without one); a manager of this
// class that the base held before is deleted.
void InstallTriggerManager(VQ7Database* database);
// Takes the manager back from the engine base of database and deletes it when it is one of this
// class.
void UninstallTriggerManager(VQ7Database* database);
// The same on the engine base itself, for a database that no longer answers its base.
void UninstallTriggerManager(CStrataBase* base);
