// The engine's bridge to the application.
#include "app/shell/component_bridges.h"

#include "app/shell/core_application.h"
#include "data/web_session_manager.h"
#include "engine/strata_context.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/current_process.h"
#include "language/runtime/database_language.h"
#include "language/runtime/db_record.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/parameter_list.h"
#include "language/runtime/table_context.h"
#include "language/syntax/definition/member_function.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vtask.h"
#include "process/component_bridge_sql.h"
#include "process/method_executor.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "web/web_settings.h"

using kelp::VString;

// Returns null while no application is attached to the bridge; otherwise it hands back whatever
// pool the application provides.
void* VComponentBridgeStrata::GetSharedWorkerPool() {
  return fApplication ? fApplication->GetSharedWorkerPool() : nullptr;
}

void* VComponentBridgeStrata::GetSharedSelectIOPool() {
  return fApplication ? fApplication->GetSharedSelectIOPool() : nullptr;
}

// Returns null when no application database is open, so callers must check before using the base.
CStrataBase* VComponentBridgeStrata::GetMainBase() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? database->GetStrataBase() : nullptr;
}

// Reports false when no application database is open, as well as when that database does not use
// dot syntax.
bool VComponentBridgeStrata::WithObjectSyntax() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database && database->WithDotSyntax();
}

// Leaves the value unchanged and reports success whatever formats are listed.
kelp::VError VComponentBridgeStrata::ConvertImageToPreferredFormat(kelp::VValueSingle&,
                                                                   const std::vector<kelp::VString>&) {
  return kelp::VE_OK;
}

// The two reserved IDs are named without consulting the security manager, so they resolve even
// with no database open. Any other ID is false when there is no database or security manager;
// otherwise the security manager's own lookup decides.
bool VComponentBridgeStrata::GetGroupNameByID(kelp::sLONG id, VString& outName) {
  if (id == VSecurityManager::NOBODY) {
    outName = VString("<NOBODY>");
    return true;
  }
  if (id == VSecurityManager::EVERYONE) {
    outName = VString("<EVERYBODY>");
    return true;
  }
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  return security && security->GetGroupNameByID(id, outName);
}

// Fills three group IDs and their names for an SQL schema. On failure the IDs stay NOBODY and each
// name gets "<NOT AVAILABLE>" appended. On success each name is cleared and then filled by
// GetGroupNameByID, whose result is ignored.
kelp::VError VComponentBridgeStrata::DescribePermissionsForSchema(kelp::sLONG schemaID, kelp::sLONG outGroups[3],
                                                                  VString outNames[3]) {
  const VString notAvailable("<NOT AVAILABLE>");
  // Pre-set so that every early return leaves defined group IDs.
  for (int i = 0; i < 3; ++i) outGroups[i] = VSecurityManager::NOBODY;
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  // A missing security manager is reported with the same no-such-schema error as an unknown
  // schema.
  if (!security || !security->SQLSchemaExists(int32_t(schemaID))) {
    for (int i = 0; i < 3; ++i) outNames[i].AppendString(notAvailable);
    return MakeBridgeError(kBridgeErrNoSuchSchema);
  }
  // Names are cleared only on this path; the failure paths above and below append to whatever text
  // the caller passed in.
  for (int i = 0; i < 3; ++i) outNames[i].Clear();
  // A separate local array, so outGroups changes only after the description succeeds.
  int32_t groups[3] = {VSecurityManager::NOBODY, VSecurityManager::NOBODY, VSecurityManager::NOBODY};
  const kelp::VError error = security->SQLSchemaDescribe(int32_t(schemaID), &groups[0], &groups[1], &groups[2]);
  if (error != kelp::VE_OK) {
    for (int i = 0; i < 3; ++i) outNames[i].AppendString(notAvailable);
    return error;
  }
  for (int i = 0; i < 3; ++i) {
    outGroups[i] = groups[i];
    GetGroupNameByID(groups[i], outNames[i]);
  }
  return kelp::VE_OK;
}

// outMethods is cleared first, so a missing method list leaves it empty. Each entry gets its table
// name only when the method's REST table resolves to a proxy.
bool VComponentBridgeStrata::GetQ7Methods(std::vector<PublicQ7MethodInfo>& outMethods) {
  outMethods.clear();
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VMethodList_resource* list = database ? database->GetMethodList() : nullptr;
  if (!list) return false;
  std::vector<kelp::VRefPtr<const VMethodInfo_resource>> methods;
  list->GetRESTMethods(0, methods);
  outMethods.resize(methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
    methods[i]->GetName(outMethods[i].fName);
    if (VStrataTableProxy* table = GetCritHandle(methods[i]->GetRESTTable())) table->GetName(outMethods[i].fTableName);
    outMethods[i].fRESTMode = methods[i]->GetRESTMode();
  }
  return false;
}

// ------------------------------------------------------------------------------------------------
// REST logins

namespace {

// Number of the On REST Authentication database method, used both to test whether it is defined
// and to run it.
constexpr int16_t kDBMethod_OnRESTAuthentication = 16;

// Whether a REST client may connect, decided in the web process that owns context: On REST
// Authentication when the database defines it ($1 user, $2 password, $3 password flag; $0 the answer,
// false when the method fails); else a login of one of the database's users, who must belong to the
// REST access group when one is set.
bool CheckRestConnection(VDBLanguageContext* context, const VString& user, const VString& password,
                         bool passwordIsDigest) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  if (!context || !database) return false;
  if (database->IsDatabaseMethodDefined(kDBMethod_OnRESTAuthentication)) {
    // Cell 0 is $0. It is preset to false, so a method that never assigns it refuses the client.
    VLanguageParameterList list(4, kCV_Undefined);
    list.SetBool(0, false);
    list.SetText(1, user);
    list.SetText(2, password);
    list.SetBool(3, passwordIsDigest);
    // Passes 3 as the parameter count ($1 to $3); $0 is read back from cell 0.
    const int16_t error =
        ExecuteDatabaseMethod(database, context, kDBMethod_OnRESTAuthentication, 3, list.GetCells());
    // Acceptance needs the method to run without error and to leave $0 true.
    const bool accepted = error == 0 && list.GetBool(0);
    // Overwrites the list's copy of the password before the list is destroyed.
    list.SetText(2, VString());
    // A method that failed leaves its process aborting: the next client finds it fresh.
    context->Reset();
    context->Reinitialize();
    return accepted;
  }
  // No method decides: the client logs in as a user of the database, checked like any login from
  // elsewhere, whether or not an access group narrows who may.
  int32_t userID = 0;
  // CheckLogin also yields the user's ID, which the group check below needs.
  if (!VComponentBridgeSQL::CheckLogin(user, password, passwordIsDigest, &userID)) return false;
  const kelp::sLONG group = VComponentBridgeStrata::GetRESTAccessGroup();
  // Group 0 means no REST access group is set, so any valid login is accepted.
  if (group == 0) return true;
  VSecurityManager* security = database->GetSecurityManager();
  // With a group set but no security manager, the client is refused.
  return security && security->IsInGroup(int32_t(group), userID);
}

// The check carried to the web process's task. It keeps its own copies: the password copy is
// cleared once it ran.
class VAcceptRestConnectionMessage : public kelp::VMessage {
 public:
  // Copies the user and password strings and retains the web process for the message's lifetime.
  VAcceptRestConnectionMessage(VQ7WebProcess* process, const VString& user, const VString& password, bool digest)
      : fProcess(process), fUser(user), fPassword(password), fDigest(digest) {}
  // Read by the poster after the wait returns. It stays false if the message never executed.
  bool fAccepted = false;

 protected:
  // Clears the password a second time, covering a message that was destroyed without DoExecute
  // running.
  ~VAcceptRestConnectionMessage() override { fPassword.Clear(); }
  // Runs on the web process's task. A process without a language process yields a null context,
  // which CheckRestConnection refuses.
  void DoExecute() override {
    VLanguageProcess* process = fProcess->GetProcess();
    fAccepted = CheckRestConnection(process ? process->GetProcessLanguageContext() : nullptr, fUser, fPassword, fDigest);
    fPassword.Clear();
  }

 private:
  kelp::VRefPtr<VQ7WebProcess> fProcess;
  VString fUser;
  VString fPassword;
  bool fDigest;
};

}  // namespace

// Retains a REST web process for the session and runs the check on that process's messaging task.
// If the current task already is that task, the check runs directly; otherwise a message is posted
// and awaited. With no task or no process the answer is false. A retained process is released on
// every path.
bool VComponentBridgeStrata::AcceptRestConnection(const VString& user, const VString& password,
                                                  const kelp::VUUID& sessionID, const VString&,
                                                  bool passwordIsDigest) {
  VQ7WebSessionManager* sessions = VQ7WebSessionManager::Get();
  VQ7WebProcess* process = sessions ? sessions->RetainWebProcess(10, VString("REST"), sessionID, false) : nullptr;
  if (!process) return false;
  bool accepted = false;
  kelp::VTask* task = process->GetMessagingTask();
  if (task && task == kelp::VTask::GetCurrent()) {
    VLanguageProcess* language = process->GetProcess();
    accepted = CheckRestConnection(language ? language->GetProcessLanguageContext() : nullptr, user, password,
                                   passwordIsDigest);
  } else if (task) {
    auto message = kelp::VRefPtr<VAcceptRestConnectionMessage>::Adopt(
        new VAcceptRestConnectionMessage(process, user, password, passwordIsDigest));
    // A failed post counts as a refusal, whatever fAccepted holds.
    accepted = message->PostToAndWaitExecutingMessages(task) == kelp::VE_OK && message->fAccepted;
  }
  sessions->ReleaseWebProcess(process);
  return accepted;
}

// A null function gives an undefined JSON value. Otherwise the function is wrapped in a member
// function, then in an object carried by the returned value.
kelp::VJSONValue VComponentBridgeStrata::BuildQ7MemberFunction(StrataNativeFunction function, const VString& name,
                                                               const VString&) {
  if (!function) return kelp::VJSONValue();
  // The engine's functions take whatever values the call gives them: the prototype lets any number
  // of any values through, so that a call with arguments is not refused before it reaches them.
  const VString prototype = VString("E <== ") + name + VString(" : 1 : { E }");
  auto member = kelp::VRefPtr<VQ7MemberFunction>::Adopt(new VQ7MemberFunction(function, name, prototype));
  auto object = kelp::VRefPtr<VQ7MemberFunctionObject>::Adopt(new VQ7MemberFunctionObject(member.Get()));
  return kelp::VJSONValue(object.Get());
}

// 0 means no access group, as CheckRestConnection treats it.
kelp::sLONG VComponentBridgeStrata::GetRESTAccessGroup() { return VWebSettings::Get().GetRESTAccessGroup(); }

// ------------------------------------------------------------------------------------------------
// REST method calls

namespace {

// Passed when retaining the web process that serves a REST method call.
constexpr int32_t kRESTProcessTimeout = 10;

// The call carried to the web process's task.
class VCallQ7MethodMessage : public kelp::VMessage {
 public:
  // Holds references to the caller's name, parameters, selection pointer and result, not copies.
  // This works only because the caller waits for execution; DoExecute writes the result and
  // returned selection straight into the caller's variables.
  VCallQ7MethodMessage(VQ7WebProcess* process, const VString& name, const std::vector<kelp::VJSONValue>& params,
                       CStrataTable* table, CStrataSelection*& ioSelection, CStrataRecord* record,
                       kelp::VJSONValue& outResult)
      : fProcess(process), fName(name), fParams(params), fTable(table), fSelection(ioSelection), fRecord(record),
        fResult(outResult) {}
  // The call's own error, read by the poster only when the post itself succeeded.
  kelp::VError fError = kelp::VE_OK;

 protected:
  void DoExecute() override {
    VLanguageProcess* process = fProcess->GetProcess();
    fError = VComponentBridgeStrata::_CallQ7Method(process ? process->GetProcessLanguageContext() : nullptr, fName,
                                                   fParams, fTable, fSelection, fRecord, fResult);
  }

 private:
  // Not retained here; CallQ7Method holds the process until after the wait.
  VQ7WebProcess* fProcess;  // the caller holds it
  const VString& fName;
  const std::vector<kelp::VJSONValue>& fParams;
  CStrataTable* fTable;
  CStrataSelection*& fSelection;
  CStrataRecord* fRecord;
  kelp::VJSONValue& fResult;
};

}  // namespace

// Finds the web process through the ID of the base context's owner. With no owner, no session
// manager or no process, it returns VE_OK with an undefined result and leaves ioSelection with the
// caller. Otherwise the call runs on the process's task, directly or through a posted message, and
// the process is released afterwards.
kelp::VError VComponentBridgeStrata::CallQ7Method(const VString& name, const std::vector<kelp::VJSONValue>& params,
                                                  CStrataTable* table, CStrataSelection*& ioSelection,
                                                  CStrataRecord* record, kelp::VJSONValue& outResult,
                                                  CStrataBaseContext* baseContext) {
  outResult = kelp::VJSONValue();
  CStrataContext* owner = baseContext ? baseContext->GetContextOwner() : nullptr;
  VQ7WebSessionManager* sessions = VQ7WebSessionManager::Get();
  VQ7WebProcess* process =
      owner && sessions ? sessions->RetainWebProcessWithDBJ6ContextUUID(owner->GetID(), kRESTProcessTimeout,
                                                                         VString("REST"), kelp::VUUID())
                        : nullptr;
  if (!process) return kelp::VE_OK;
  kelp::VError error = kelp::VE_OK;
  kelp::VTask* task = process->GetMessagingTask();
  if (task && task == kelp::VTask::GetCurrent()) {
    VLanguageProcess* language = process->GetProcess();
    error = _CallQ7Method(language ? language->GetProcessLanguageContext() : nullptr, name, params, table, ioSelection,
                          record, outResult);
  } else if (task) {
    auto message = kelp::VRefPtr<VCallQ7MethodMessage>::Adopt(
        new VCallQ7MethodMessage(process, name, params, table, ioSelection, record, outResult));
    const kelp::VError sent = message->PostToAndWaitExecutingMessages(task);
    // A posting failure takes precedence over the call's own error.
    error = sent != kelp::VE_OK ? sent : message->fError;
  }
  sessions->ReleaseWebProcess(process);
  return error;
}

// Runs a project method for a REST call in the given language context. Cell 0 receives $0 and the
// JSON parameters fill cells 1 to n. The incoming selection is always taken over and released
// here. On return ioSelection is null, or a selection the caller now owns.
kelp::VError VComponentBridgeStrata::_CallQ7Method(VDBLanguageContext* context, const VString& name,
                                                   const std::vector<kelp::VJSONValue>& params, CStrataTable* table,
                                                   CStrataSelection*& ioSelection, CStrataRecord* record,
                                                   kelp::VJSONValue& outResult) {
  outResult = kelp::VJSONValue();
  kelp::StErrorContextInstaller errors(false);
  // Takes ownership before any early return, so the incoming selection is released even when the
  // call cannot be served.
  auto selection = kelp::VRefPtr<CStrataSelection>::Adopt(ioSelection);
  ioSelection = nullptr;
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  if (!context || !database) return MakeBridgeError(kBridgeErrCannotServe);

  const int32_t options = context->GetJSONConversion();
  VLanguageParameterList list(int32_t(params.size()) + 1, kCV_Undefined);
  for (size_t i = 0; i < params.size(); ++i) list.SetJSONValue(int32_t(i) + 1, params[i], options);

  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->RetainMethodInfo(name));
  // REST clients call only what the method list offers them.
  if (method && method->GetRESTMode() == kMethodRESTMode_None) method = nullptr;
  if (method) {
    VDBBaseContext* base = context->GetBaseContext();
    VDBTableContext* tableContext = base && table ? base->GetTableContext(int16_t(table->GetID()), true) : nullptr;
    // A selection takes precedence over a single record; its first record becomes current before
    // the method runs.
    if (tableContext && selection) {
      tableContext->SetStrataSelection(selection.Get());
      tableContext->FirstRecord(0);
    } else if (tableContext && record) {
      auto wrapper = kelp::VRefPtr<VDBRecord>::Adopt(new VDBRecord_strata(tableContext, record));
      tableContext->SetCurrentRecord(wrapper.Get());
    }
    context->ExecuteProjectMethod(method.Get(), list.GetParameterCount(), list.GetCells(), nullptr, nullptr, 0, 0);
  } else {
    // The error is raised through the calc block and picked up by the installed error context, so
    // GetLastError below reports it.
    procerr10(context->GetCalcBlock(), 63, -10508, VString("(") + name + VString(")"));
  }

  const kelp::VError error = errors.GetLastError();
  if (error == kelp::VE_OK) {
    kelp::VJSONValue result;
    // This first read of $0 only checks for the selection marker; the value returned to the client
    // is read at the end with the context's conversion options.
    list.GetJSONValue(0, result, 1);
    kelp::VJSONObject* object = result.IsObject() ? result.GetObject() : nullptr;
    // A result such as {"__$SELECTION":true,"__$TABLE":3} hands back table 3's current selection.
    // When that table has none, a new selection of the table is used instead.
    if (object && object->GetProperty(VString("__$SELECTION")).IsTrue()) {
      const kelp::VJSONValue number = object->GetProperty(VString("__$TABLE"));
      VDBBaseContext* base = context->GetBaseContext();
      VDBTableContext* tableContext =
          number.IsNumber() && number.GetNumber() > 0 && base ? base->GetTableContext(int16_t(number.GetNumber()), true)
                                                              : nullptr;
      if (tableContext) {
        CStrataSelection* current = tableContext->GetStrataSelection();
        if (current) {
          // Retained because ownership passes to the caller through ioSelection.
          current->Retain();
        } else if (VStrataTableProxy* proxy = GetCritHandle(int16_t(number.GetNumber()))) {
          auto strata = kelp::VRefPtr<CStrataTable>::Adopt(proxy->RetainStrataTable());
          if (strata) current = strata->NewSelection(0);
        }
        ioSelection = current;
      }
    }
    list.GetJSONValue(0, outResult, options);
  }
  // Reinitialized on every path that reached execution, whether or not the method raised an error.
  context->Reinitialize();
  return error;
}
