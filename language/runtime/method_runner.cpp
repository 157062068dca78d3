// _q7MethodRunner, and what it stands on: the process's language context of a database and the run
// of a database method.
#include "language/runtime/method_runner.h"

#include "language/runtime/database_language.h"
#include "structure/q7_database.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/language_context.h"
#include "language/runtime/parameter_list.h"
#include "structure/method_list.h"

// ------------------------------------------------------------------------------------------------
// The database's methods in the calling process

VDBLanguageContext* GetProcessLanguageContext(VQ7Database* database) {
  // Null when the process has no current context or no database is given. Otherwise the current
  // context supplies the context it holds for that database.
  VDBLanguageContext* current = VDBLanguageContext::GetCurrent();
  return current && database ? current->GetLanguageContextForDatabase(database) : nullptr;
}

// Returns the run's result. It returns 0 without running anything when an argument is null, the
// method is not defined, or no context exists for the database. The context's error is cleared
// before the definition check.
int16_t ExecuteDatabaseMethod(VQ7Database* database, VDBLanguageContext* context, int16_t number,
                              int32_t parameterCount, char** parameterCells) {
  if (!database || !context) return 0;
  context->SetError(0);
  if (!database->IsDatabaseMethodDefined(number)) return 0;
  // Components run their database methods in their own context of the process.
  VDBLanguageContext* runner = context->GetLanguageContextForDatabase(database);
  if (!runner) return 0;
  // The push and the index change are undone after Execute in reverse order. Restoring the
  // previous index means a database method run inside another leaves the outer method's number in
  // place.
  runner->PushSelfPointer();
  int16_t previous = runner->GetCurrentlyExecutingDatabaseMethodIndex();
  runner->SetCurrentlyExecutingDatabaseMethodIndex(number);
  // Adopt takes the new descriptor's reference, so the descriptor is released on return, after
  // Execute.
  auto descriptor = kelp::VRefPtr<VDatabaseMethodDesc>::Adopt(new VDatabaseMethodDesc(database, number));
  int16_t result = runner->Execute(nullptr, nullptr, 0, 0, parameterCount, parameterCells, descriptor.Get());
  runner->SetCurrentlyExecutingDatabaseMethodIndex(previous);
  runner->PopSelfPointer();
  return result;
}

// ------------------------------------------------------------------------------------------------
// The runner

_q7MethodRunner::_q7MethodRunner() = default;

_q7MethodRunner::~_q7MethodRunner() { ReleaseMethod(); }

void _q7MethodRunner::ReleaseMethod() {
  // The pointer is nulled after the release, so a later call, from SetMethodName or the
  // destructor, releases nothing twice.
  if (fMethod) fMethod->Release();
  fMethod = nullptr;
}

void _q7MethodRunner::SetDatabaseID(const kelp::VString& id) {
  fDatabaseID = id.IsEmpty() ? nullptr : std::make_unique<kelp::VString>(id);
}

bool _q7MethodRunner::SetMethodName(const kelp::VString& name) {
  // Clears any database method so ExecuteMethod runs this project method. The previous method's
  // reference is dropped before the search.
  fDatabaseMethod = 0;
  fMethodName = name;
  ReleaseMethod();
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  if (!application) return false;
  // The host's method wins over any component's.
  if ((fMethod = application->RetainMethodInfo(name)) != nullptr) {
    fDatabaseID.reset();
    return true;
  }
  // A set ID limits the search to that database: when it lacks the method or is no longer open,
  // the components are not tried.
  if (fDatabaseID) {
    VQ7Database* database = VQ7Database::GetDatabaseFromID(*fDatabaseID);
    fMethod = database ? database->RetainMethodInfo(name) : nullptr;
    return fMethod != nullptr;
  }
  // Components are numbered from 1; the loop ends at the first number for which GetNthComponent
  // returns null.
  for (int32_t i = 1; VQ7Database* component = application->GetNthComponent(i); ++i) {
    if ((fMethod = component->RetainMethodInfo(name)) != nullptr) {
      fDatabaseID = std::make_unique<kelp::VString>(component->GetID());
      return true;
    }
  }
  return false;
}

bool _q7MethodRunner::SetDatabaseMethod(int16_t number) {
  // Stored even when the answer is false. Any nonzero value makes ExecuteMethod run the database
  // method in place of the project method.
  fDatabaseMethod = number;
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  return number != 0 && application && application->IsDatabaseMethodDefined(number);
}

bool _q7MethodRunner::ExecuteMethod(VLanguageParameterList& list) {
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  if (!application) return false;
  // The database method always runs on the application database, and a result of 0 counts as
  // success.
  if (fDatabaseMethod != 0) {
    return ExecuteDatabaseMethod(application, GetProcessLanguageContext(application), fDatabaseMethod,
                                 list.GetParameterCount(), list.GetCells()) == 0;
  }
  // A component ID that no longer names an open database gives null here, so there is no context
  // and the call fails.
  VQ7Database* database = fDatabaseID ? VQ7Database::GetDatabaseFromID(*fDatabaseID) : application;
  VDBLanguageContext* context = GetProcessLanguageContext(database);
  if (!context) return false;
  return context->ExecuteProjectMethod(fMethod, list.GetParameterCount(), list.GetCells(), nullptr, nullptr, 0, 0) == 0;
}
