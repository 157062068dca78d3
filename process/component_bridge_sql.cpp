// The SQL side's bridge to the application: logins and SQL schemas through the application
// database's security manager, methods through the executors, paths, pictures, SQL errors and the
// tables' trigger switches.
#include "process/component_bridge_sql.h"

#include <atomic>

#include "core/text/localization_host.h"
#include "engine/strata_base.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"
#include "platform/querant/querant_protocol.h"
#include "platform/querant/sql_q7_connector.h"
#include "platform/querant/sql_q7_credentials.h"
#include "process/method_executor.h"
#include "process/q7_task.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Each bridge error is built once at compile time and returned by the operations below when their
// checks fail.
constexpr VError kLoginRefused = MakeBridgeError(kBridgeErrLoginFailed);
constexpr VError kNotBroadcast = MakeBridgeError(kBridgeErrNotSupported);
constexpr VError kSchemaNameInUse = MakeBridgeError(kBridgeErrSchemaExists);
constexpr VError kNoSuchSchema = MakeBridgeError(kBridgeErrNoSuchSchema);
constexpr VError kNoSuchGroup = MakeBridgeError(kBridgeErrNoSuchGroup);
constexpr VError kNoSuchTable = MakeBridgeError(kBridgeErrNoSuchTable);

// The bridge the rest of the program reaches through Get; the constructor sets it and the
// destructor clears it.
std::atomic<VComponentBridgeSQL*> sBridge{nullptr};

// Null when there is no application database; every security operation below checks for that
// before use.
VSecurityManager* Security() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? database->GetSecurityManager() : nullptr;
}

// The schema change's error, or the save's.
VError Saved(VSecurityManager* security, VError error) {
  // An error from the change itself is returned as it is, and Validate is then not called;
  // otherwise a failed validation becomes kelp error 401.
  if (error != kelp::VE_OK) return error;
  return security->Validate() ? kelp::VE_OK : kelp::MakeVError(kelp::kCOMPONENT_KELP, 401);
}

}  // namespace

bool VComponentBridgeSQL::CheckLogin(const VString& user, const VString& password, bool passwordIsDigest,
                                     int32_t* outUserID) {
  VSecurityManager* security = Security();
  // A login always names somebody.
  if (!security || user.GetLength() == 0) return false;
  // Adopted, so the token is released when the function returns; without a token the login is
  // refused.
  auto token = VRefPtr<VSecurityToken>::Adopt(security->RetainToken(user, password, passwordIsDigest, nullptr));
  if (!token) return false;
  // Without passwords on this machine the token came unchecked; a login from elsewhere is let in
  // so only when the settings say so, and is checked otherwise.
  if (security->IsFreeAccess() && !security->IsFreeAccessForRemoteLogins() &&
      !security->ValidateUserPassword(token->GetUserID(), false, password, passwordIsDigest))
    return false;
  // outUserID is optional and is written only on success.
  if (outUserID) *outUserID = token->GetUserID();
  return true;
}

VError VComponentBridgeSQL::Authenticate(const VString& user, const VString& password, bool passwordIsDigest,
                                         int32_t* outUserID) {
  // The message carries the credentials to wherever CheckLogin can run. Any failure, including a
  // failed send to the main task, comes back as kLoginRefused.
  auto message = VRefPtr<VCooperativeMessage>::Adopt(new VCooperativeMessage(user, password, passwordIsDigest, outUserID));
  message->Execute();
  return message->Succeeded() ? kelp::VE_OK : kLoginRefused;
}

bool VComponentBridgeSQL::AccessIsGranted(int32_t user, const std::set<int32_t>& read,
                                          const std::set<int32_t>& write, const std::set<int32_t>& all) {
  VSecurityManager* security = Security();
  // No security manager means no access.
  return security && security->SQLSchemaAreGranted(user, read, write, all);
}

VError VComponentBridgeSQL::CreateSchema(const VString& name, int32_t id) {
  VSecurityManager* security = Security();
  // A missing security manager is also reported as a name in use. The name is what gets checked,
  // but the schema is created and granted under id.
  if (!security || security->SQLSchemaExists(name)) return kSchemaNameInUse;
  VError error = security->SQLSchemaCreate(id, name);
  // Each grant runs only if every step before it succeeded: kinds 1 and 2 go to everyone, kind 3
  // to nobody. The first error stops the chain and is returned without validation.
  if (error == kelp::VE_OK) error = security->SQLSchemaGrant(1, id, VSecurityManager::EVERYONE);
  if (error == kelp::VE_OK) error = security->SQLSchemaGrant(2, id, VSecurityManager::EVERYONE);
  if (error == kelp::VE_OK) error = security->SQLSchemaGrant(3, id, VSecurityManager::NOBODY);
  return Saved(security, error);
}

VError VComponentBridgeSQL::DropSchema(const VString& name, int32_t id) {
  VSecurityManager* security = Security();
  // The schema must exist by name; the change itself goes by id, here and in the renaming,
  // granting and revoking below.
  if (!security || !security->SQLSchemaExists(name)) return kNoSuchSchema;
  return Saved(security, security->SQLSchemaDelete(id));
}

VError VComponentBridgeSQL::RenameSchema(const VString& name, int32_t id, const VString& newName) {
  VSecurityManager* security = Security();
  if (!security || !security->SQLSchemaExists(name)) return kNoSuchSchema;
  return Saved(security, security->SQLSchemaRename(id, newName));
}

VError VComponentBridgeSQL::GrantPermissionsForSchema(const VString& name, int32_t id, int32_t kind,
                                                      const VString& groupName) {
  VSecurityManager* security = Security();
  if (!security || !security->SQLSchemaExists(name)) return kNoSuchSchema;
  // Group 0 stands for no group of that name.
  const int32_t group = security->FindGroupByName(groupName);
  if (group == 0) return kNoSuchGroup;
  return Saved(security, security->SQLSchemaGrant(kind, id, group));
}

VError VComponentBridgeSQL::RevokePermissionsForSchema(const VString& name, int32_t id, int32_t kind) {
  VSecurityManager* security = Security();
  if (!security || !security->SQLSchemaExists(name)) return kNoSuchSchema;
  return Saved(security, security->SQLSchemaRevoke(kind, id));
}

// Status is never broadcast; both calls report kNotBroadcast whatever the flag.
VError VComponentBridgeSQL::BroadcastSQLServerStatus(bool) { return kNotBroadcast; }

VError VComponentBridgeSQL::BroadcastSourceControlServerStatus(bool) { return kNotBroadcast; }

// ------------------------------------------------------------------------------------------------
// The authentication message

VCooperativeMessage::~VCooperativeMessage() { fPassword.Clear(); }

void VCooperativeMessage::Execute() {
  kelp::VTask* task = kelp::VTask::GetCurrent();
  // The security manager answers a preemptive task from the main task.
  if (task && task->GetStyle() == kelp::eTaskStylePreemptive && task != kelp::VTask::GetMain()) {
    // Sent to the main task; a send that does not end with VE_OK marks the login failed.
    if (SendTo(kelp::VTask::GetMain(), 30000) != kelp::VE_OK) fSuccess = false;
  } else {
    // The main task and tasks that are not preemptive go through the base VMessage::Execute,
    // without a send.
    kelp::VMessage::Execute();
  }
  // Cleared on both paths, so the password does not outlive the check in this message.
  fPassword.Clear();
}

void VCooperativeMessage::DoExecute() {
  // fUserID is the caller's pointer, passed through so CheckLogin can fill it on success.
  fSuccess = VComponentBridgeSQL::CheckLogin(fUser, fPassword, fPasswordFlag, fUserID);
  fPassword.Clear();
}

// ------------------------------------------------------------------------------------------------
// The bridge object and the database being served

VComponentBridgeSQL::VComponentBridgeSQL() : fCooperativeExecutor(new VCooperativeExecutor()) { sBridge.store(this); }

VComponentBridgeSQL::~VComponentBridgeSQL() {
  VComponentBridgeSQL* self = this;
  // Cleared only if this bridge is still the registered one, so destroying an older bridge does
  // not unregister a newer one.
  sBridge.compare_exchange_strong(self, nullptr);
  CBQ7MethodExecutor::Close();
  // The executor's tasks are stopped before its release here, and the database goes last.
  fCooperativeExecutor->Stop();
  fCooperativeExecutor->Release();
  if (fMainBase) fMainBase->Release();
}

VComponentBridgeSQL* VComponentBridgeSQL::Get() { return sBridge.load(); }

VError VComponentBridgeSQL::StartProcessing(CStrataBase* base) {
  // Retaining the new base before releasing the old keeps it alive when the same base is passed
  // again; a null base just drops the old one.
  if (base) base->Retain();
  if (fMainBase) fMainBase->Release();
  fMainBase = base;
  // The executor opened here is closed by StopProcessing and by the destructor.
  CBQ7MethodExecutor::Open();
  return kelp::VE_OK;
}

void VComponentBridgeSQL::StopProcessing() {
  // Calls queued for a database that closes are answered, not run against the next one; the
  // executor process leaves.
  CBQ7MethodExecutor::Close();
  fCooperativeExecutor->Stop();
  if (fMainBase) fMainBase->Release();
  // Nulled so that RetainMainDB returns null until the next StartProcessing.
  fMainBase = nullptr;
}

VQ7LocalizationManager* VComponentBridgeSQL::RetainLocalizationManager() {
  // Null when no localization host is installed.
  IQ7LocalizationHost* host = GetQ7LocalizationHost();
  return host ? host->RetainApplicationLocalizationManager() : nullptr;
}

CStrataBase* VComponentBridgeSQL::RetainMainDB() {
  // The caller owns the returned reference; null when no database is being served.
  if (fMainBase) fMainBase->Retain();
  return fMainBase;
}

VError VComponentBridgeSQL::GetDBResourcePath(kelp::VFilePath& outPath) {
  auto folder = VRefPtr<kelp::VFolder>::Adopt(
      RetainQ7Folder(kQ7Folder_DatabaseResources, false, VQ7Database::GetApplicationDatabase()));
  // Kelp error 650 when the folder cannot be had or has no path; outPath is then left as it was.
  if (!folder || folder->GetPath().IsEmpty()) return kelp::MakeVError(kelp::kCOMPONENT_KELP, 650);
  outPath = folder->GetPath();
  return kelp::VE_OK;
}

VError VComponentBridgeSQL::GetDBStructurePath(kelp::VFilePath& outPath) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // Always VE_OK: without a database or a structure file, outPath is simply left unchanged.
  if (kelp::VFile* file = database ? database->GetStructureFile() : nullptr) outPath = file->GetPath();
  return kelp::VE_OK;
}

kelp::VPicture* VComponentBridgeSQL::LoadPictureFromFile(const kelp::VFile& file) {
  std::string bytes;
  // The caller owns the new picture; null when the file cannot be read.
  if (file.GetContent(bytes) != kelp::VE_OK) return nullptr;
  return new kelp::VPicture(bytes);
}

VError VComponentBridgeSQL::ConvertImageToPreferredFormat(kelp::VValueSingle&, const std::vector<VString>&) {
  // The value is left as it is and success is reported, whatever formats are asked for.
  return kelp::VE_OK;
}

// ------------------------------------------------------------------------------------------------
// Methods for SQL

kelp::VValueSingle* VComponentBridgeSQL::ExecuteQ7Method(const VString* databaseID, const VString& name,
                                                         uint16_t resultKind,
                                                         const std::vector<kelp::VValueSingle*>* parameters,
                                                         CStrataBaseContext* baseContext, const VString& user,
                                                         const VString& password, bool passwordFlag,
                                                         VError& outError, const kelp::VUUID& uuid) {
  outError = kelp::VE_OK;
  // The call keeps pointers to name, user and password, which stay valid for the length of this
  // function.
  CBQ7MethodCall call(databaseID, &name, resultKind, parameters, baseContext, &user, &password, passwordFlag, uuid);
  // A task allowed to run methods runs this one at once; any other task hands it to the executor's
  // queue.
  if (CBQ7MethodExecutor::CanExecuteDirectly(kelp::VTask::GetCurrent()))
    outError = CBQ7MethodExecutor::Execute(call);
  else
    outError = CBQ7MethodExecutor::ExecuteQueued(call);
  // The result is returned whatever outError says.
  return call.TakeResult();
}

kelp::VValueSingle* VComponentBridgeSQL::ExecuteQ7DBMethod(const VString* databaseID, CStrataBaseContext* baseContext,
                                                           int16_t number, uint16_t resultKind,
                                                           const std::vector<kelp::VValueSingle*>* parameters,
                                                           const VString& user, const VString& password,
                                                           bool passwordFlag, VError& outError, int32_t* outUserID,
                                                           const kelp::VUUID& uuid) {
  outError = kelp::VE_OK;
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // Checked first: an undefined method number ends with kBridgeErrMethodNotFound and a null result
  // before any call is built.
  if (!database || !database->IsDatabaseMethodDefined(number)) {
    outError = MakeBridgeError(kBridgeErrMethodNotFound);
    return nullptr;
  }
  CBQ7MethodCall call(databaseID, number, resultKind, parameters, &user, &password, passwordFlag, uuid);
  // With a base context, the method runs through the cooperative executor. Without one, it runs
  // only where it can run directly and is never queued, as ExecuteQ7Method would queue it.
  if (baseContext) {
    DBMethodAction action(&call, uuid);
    outError = ExecuteCooperatively(&action, baseContext);
  } else if (CBQ7MethodExecutor::CanExecuteDirectly(kelp::VTask::GetCurrent())) {
    outError = CBQ7MethodExecutor::Execute(call);
  } else {
    outError = MakeBridgeError(kBridgeErrCannotServe);
  }
  // Written on every path that built a call, whatever the error.
  if (outUserID) *outUserID = call.fUserID;
  return call.TakeResult();
}

VError VComponentBridgeSQL::ExecuteCooperatively(ICooperativeAction* action, CStrataBaseContext* context) {
  // A null action counts as done.
  if (!action) return kelp::VE_OK;
  return fCooperativeExecutor->Execute(action, context);
}

// Stops only the task serving that context; the next method stops them all.
void VComponentBridgeSQL::StopCooperativeExecutorTask(CStrataBaseContext* context) { fCooperativeExecutor->Stop(context); }

void VComponentBridgeSQL::StopCooperativeExecutorTasks() { fCooperativeExecutor->Stop(); }

size_t VComponentBridgeSQL::CountCooperativeProcesses() const { return fCooperativeExecutor->CountProcesses(); }

bool VComponentBridgeSQL::DisplaySQLErrorDialog(VError error, const VString& text, const VString* text2, int32_t start,
                                                int32_t end) {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  VDBLanguageContext* context = process ? process->GetLanguageContext() : nullptr;
  // Without a language context the error is still reported, with no calc block, and false is
  // returned.
  if (!context) {
    procerrBeginEndSQL(nullptr, error, text, text2, start, end, true);
    return false;
  }
  calcblock* block = context->GetCalcBlock();
  procerrBeginEndSQL(block, error, text, text2, start, end, true);
  // True when the process is aborting or the calc block holds an edit request after the report.
  return context->IsAborting() || (block && block->fEditRequest != 0);
}

// ------------------------------------------------------------------------------------------------
// The shared pools

void VComponentBridgeSQL::SetSharedPools(std::function<void*()> workerPool, void* selectIOPool) {
  // The worker pool is a function asked anew on each GetSharedWorkerPool; the select pool is
  // handed to the connections RequestRemoteSQLServer makes.
  fWorkerPool = std::move(workerPool);
  fSelectIOPool = selectIOPool;
}

void* VComponentBridgeSQL::GetSharedWorkerPool() const { return fWorkerPool ? fWorkerPool() : nullptr; }

// ------------------------------------------------------------------------------------------------
// Another copy's SQL server

VError VComponentBridgeSQL::StartRemoteSQLServer(const VString& address, kelp::sLONG port, bool secure,
                                                 const kelp::VUUID& uuid, CStrataContext* context) {
  // Start and stop share one path and differ only in the command sent.
  return RequestRemoteSQLServer(true, address, port, secure, uuid, context);
}

VError VComponentBridgeSQL::StopRemoteSQLServer(const VString& address, kelp::sLONG port, bool secure,
                                                const kelp::VUUID& uuid, CStrataContext* context) {
  return RequestRemoteSQLServer(false, address, port, secure, uuid, context);
}

VError VComponentBridgeSQL::RequestRemoteSQLServer(bool start, const VString& address, kelp::sLONG port, bool secure,
                                                   const kelp::VUUID& uuid, CStrataContext* context) {
  (void)context;  // the server knows its clients by their login, not by this program's contexts
  // Only an administrator of that server may ask, with the credential its owner configured for it:
  // no account or empty password is tried in its place.
  VString user, password;
  // Any error from Find ends the request before a connection is tried.
  if (VError error = SQLQ7Credentials::Find(address, port, user, password)) return error;
  VError error = kelp::VE_OK;
  // Adopted, so the connection is released on every return below; it uses the select pool set
  // through SetSharedPools.
  auto connection = VRefPtr<CSQLQ7Connection>::Adopt(SQLQ7Connector::Connect(
      address, port, secure, user, password, false, nullptr, 0, &uuid, fSelectIOPool, 15000, error));
  // Cleared as soon as the connection attempt is over, whether or not it worked.
  password.Clear();
  // A failed connect with no error of its own still reports VE_QRNT_CONNECT_FAILED, never OK.
  if (!connection) return error != kelp::VE_OK ? error : kelp::VE_QRNT_CONNECT_FAILED;
  if (error != kelp::VE_OK) return error;
  VString text;
  // text receives the server's answer, which is not passed on; the connection is closed before the
  // command's error is returned.
  error = start ? connection->StartSQLServer(text) : connection->StopSQLServer(text);
  connection->Close();
  return error;
}

// ------------------------------------------------------------------------------------------------
// Triggers

bool VComponentBridgeSQL::AreAllTriggersEnabled() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // With no application database, triggers count as enabled.
  return !database || database->AreAllTriggersEnabled();
}

void VComponentBridgeSQL::EnableAllTriggers(bool enable) {
  // Does nothing without an application database.
  if (VQ7Database* database = VQ7Database::GetApplicationDatabase()) database->EnableAllTriggers(enable);
}

VError VComponentBridgeSQL::EnableTriggers(const VString& tableName, bool enable) {
  // The name is turned into a table number, then into its table; an unknown name gives no table
  // and kNoSuchTable.
  VStrataTableProxy* table = GetCritHandle(FindTableNoByName(tableName));
  if (!table) return kNoSuchTable;
  table->SetTriggersEnabled(enable);
  return kelp::VE_OK;
}

VError VComponentBridgeSQL::AreTriggersEnabled(const VString& tableName, bool& outEnabled) {
  VStrataTableProxy* table = GetCritHandle(FindTableNoByName(tableName));
  // outEnabled is false both for an unknown table and for one with triggers off; the returned
  // error tells the two apart.
  outEnabled = table && table->AreTriggersEnabled();
  return table ? kelp::VE_OK : kNoSuchTable;
}
