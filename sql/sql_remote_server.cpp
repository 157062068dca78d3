// The server half of remote SQL: the listener started with the SQL server and the session of each
// connection, which checks its user's password with the security manager and runs each statement in a
// session of the SQL component that has that user's read, write and design rights.
#include "sql/sql_remote_server.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/querant/querant_server.h"
#include "process/component_bridge_sql.h"
#include "process/method_executor.h"
#include "process/q7_task.h"
#include "sql/sql_source_commands.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"

using namespace kelp;

namespace {

constexpr int16_t kOnSQLAuthenticationMethod = 12;

std::mutex gServiceLock;  // guards gService
std::unique_ptr<VQuerantServer> gService;

// The text the component gave for its last error on this thread's error stack, which is then emptied.
VString TakeErrorText() {
  VErrorContext& errors = GetCurrentErrorContext();
  VString text;
  if (!errors.GetErrors().empty()) {
    text = errors.GetErrors().front()->GetParameter(VString("error_text"));
    if (text.IsEmpty()) errors.GetErrors().front()->GetErrorDescription(text);
  }
  errors.Clear();
  return text;
}

// A step of a connection run in the connection's process.
class VConnectionStep : public ICooperativeAction {
 public:
  explicit VConnectionStep(std::function<VError()> step) : fStep(std::move(step)) {}
  VError Do() override { return fStep(); }
  const VUUID& GetUUID() const override { return fUUID; }

 private:
  std::function<VError()> fStep;
  VUUID fUUID;
};

// A connection is a process of the database: once logged in, its statements run in a language
// process of its own engine context (the one On SQL Authentication ran in), so that the tables'
// triggers run as for the database's other processes and see the connection's user. Without the
// application's bridge (a program that serves no database's processes) they run on the
// connection's thread.
class VSQLRemoteSession : public IQuerantSession {
 public:
  explicit VSQLRemoteSession(VQ7Database* database) : fDatabase(database) {}
  ~VSQLRemoteSession() override {
    CSQLServer* server = GetSQLServerComponent();
    // The context's transaction that the client left open goes with it, and so does its session.
    RunInProcess([&] {
      while (fContext && fContext->GetTransactionLevel() > 0) fContext->RollBackTransaction();
      if (server && fSession >= 0) server->CloseSQLConnection(fSession);
      return VE_OK;
    });
    fSession = -1;
    // The process of this connection ends with it.
    if (VComponentBridgeSQL* bridge = VComponentBridgeSQL::Get(); bridge && fContext)
      bridge->StopCooperativeExecutorTask(fContext.Get());
  }

  // Runs step in the connection's process when it has one, else here. The step's errors stay on the
  // stack of the task that ran it: it reads them itself.
  VError RunInProcess(const std::function<VError()>& step) {
    VComponentBridgeSQL* bridge = fInProcess ? VComponentBridgeSQL::Get() : nullptr;
    if (!bridge || !fContext) return step();
    VConnectionStep action(step);
    return bridge->ExecuteCooperatively(&action, fContext.Get());
  }

  // The On SQL Authentication database method decides (its $1 the user, $2 the password, $3 the
  // client's address, $0 whether it is let in): it runs in the process of this connection's engine
  // context, and the login counts only when it changed the process's user; that user is the
  // connection's.
  VRefPtr<VSecurityToken> AuthenticateByDatabaseMethod(const VString& user, const VString& password,
                                                       const VString& peerAddress) {
    VComponentBridgeSQL* bridge = VComponentBridgeSQL::Get();
    VSecurityManager* security = fDatabase->GetSecurityManager();
    if (!bridge || !security) return nullptr;
    VStringValue name(user), secret(password), address(peerAddress);
    std::vector<VValueSingle*> parameters{&name, &secret, &address};
    VError error = VE_OK;
    int32_t userID = 0;
    std::unique_ptr<VValueSingle> result(bridge->ExecuteQ7DBMethod(nullptr, fContext.Get(), kOnSQLAuthenticationMethod,
                                                                   1, &parameters, VString(), VString(), false, error,
                                                                   &userID));
    secret.Set(VString());
    if (error != VE_OK || !result || !result->GetBoolean() || userID == 0) return nullptr;
    return VRefPtr<VSecurityToken>::Adopt(security->RetainToken(userID));
  }

  VError Login(const VString& user, const VString& password, const VString& peerAddress, sLONG& outUser,
               VString& outText) override {
    CSQLServer* server = GetSQLServerComponent();
    VSecurityManager* security = fDatabase ? fDatabase->GetSecurityManager() : nullptr;
    CStrataBase* base = fDatabase ? fDatabase->GetStrataBase() : nullptr;
    if (!server || !security || !base) {
      outText = VString("SQL Server is not available.");
      return MakeSQLServerError(1007);
    }
    // The connection's own process context: the process that serves it takes it by its identity.
    if (!fContext) {
      auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
      fProcessContext = VRefPtr<CStrataContext>::Adopt(manager ? manager->NewContext() : nullptr);
      if (fProcessContext) fContext = VRefPtr<CStrataBaseContext>::Adopt(fProcessContext->RetainBaseContext(base, true));
      if (!fContext) fContext = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    }
    VComponentBridgeSQL* bridge = VComponentBridgeSQL::Get();
    fInProcess = bridge && fProcessContext && fContext->GetContextOwner() == fProcessContext.Get() &&
                 VRefPtr<CStrataBase>::Adopt(bridge->RetainMainDB()).Get() == base;
    VRefPtr<VSecurityToken> token;
    if (fDatabase->IsDatabaseMethodDefined(kOnSQLAuthenticationMethod)) {
      token = AuthenticateByDatabaseMethod(user, password, peerAddress);
    } else {
      VSecurityManager::ETokenError why = VSecurityManager::kTokenOK;
      token = VRefPtr<VSecurityToken>::Adopt(security->RetainToken(user, password, false, &why));
      // A database without passwords lets nobody in from elsewhere unless its settings say so.
      if (security->IsFreeAccess() && !security->IsFreeAccessForRemoteLogins()) token = nullptr;
    }
    if (!token) {
      outText = VString("Failed to authenticate.");
      return MakeVError(kSQLConnectionSignature, 1006);
    }
    // The connection's process is logged in as that user (the method's own change of user ends with
    // its call).
    if (fInProcess) {
      VRefPtr<VSecurityToken> login = token;
      const VError taken = RunInProcess([login, security] {
        if (!GetCurrentQ7Task() || !security->Login(login.Get(), 0, true)) return MakeSQLServerError(1007);
        return VE_OK;
      });
      if (taken) {
        outText = VString("SQL Server is not available.");
        return MakeSQLServerError(1007);
      }
    }
    const int32_t number = token->GetUserID();
    VQ7Database* database = fDatabase;
    VError error = server->OpenSQLConnection(fSession, base, fContext.Get(), true, number, [database, number](sLONG table) {
      return SQLUserMayReadTable(database, number, table);
    });
    if (!error)
      error = server->SetSessionRights(
          fSession, [database, number](sLONG table) { return SQLUserMayWriteTable(database, number, table); },
          token->IsDesigner());
    if (error) {
      outText = TakeErrorText();
      return error;
    }
    fToken = token;
    outUser = number;
    return VE_OK;
  }

  VError Execute(const VString& statement, const std::vector<const VValueSingle*>& parameters, sLONG8& outRows,
                 sLONG& outColumns, std::vector<VString>& outAliases, VString& outText) override {
    outRows = 0;
    outColumns = 0;
    fHasRows = false;
    const VError error = RunInProcess(
        [&] { return ExecuteHere(statement, parameters, outRows, outColumns, outAliases, outText); });
    // The process could not take the statement (the database is closing).
    if (error == MakeBridgeError(kBridgeErrCannotServe)) outText = VString("SQL Server is not available.");
    return error;
  }

  // Execute, in the task that runs the connection's statements.
  VError ExecuteHere(const VString& statement, const std::vector<const VValueSingle*>& parameters, sLONG8& outRows,
                     sLONG& outColumns, std::vector<VString>& outAliases, VString& outText) {
    CSQLServer* server = GetSQLServerComponent();
    if (!server || fSession < 0) {
      outText = VString("SQL Server is not available.");
      return MakeSQLServerError(1007);
    }
    VSQLPreparedInfo info;
    VError error = server->PrepareSQLStatement(fSession, statement, info);
    if (error == MakeSQLServerError(kSQLErrNothingToRun)) {
      TakeErrorText();
      return VE_OK;
    }
    if (error) {
      outText = info.fErrorText.IsEmpty() ? TakeErrorText() : info.fErrorText;
      GetCurrentErrorContext().Clear();
      return error;
    }
    if (info.fStatementCount > 1) {
      outText = VString("Only one command at a time can be executed.");
      return MakeSQLServerError(kSQLErrOneCommand);
    }
    // EXECUTE IMMEDIATE names a text of the client's: the client expands it before sending.
    if (info.fKind == CSQLServerTypes::SQL_COMMAND_EXECUTE_IMMEDIATE) {
      outText = VString("EXECUTE IMMEDIATE is expanded by the client.");
      return MakeSQLServerError(kSQLErrUnsupported);
    }
    if (info.fParameters.size() != parameters.size()) {
      outText = VString(("The statement has " + std::to_string(info.fParameters.size()) + " parameters; " +
                         std::to_string(parameters.size()) + " values were given.")
                            .c_str());
      return MakeSQLServerError(kSQLErrRun);
    }
    sLONG rows = 0;
    if ((error = server->ExecuteSQLStatement(fSession, 0, parameters, rows))) {
      outText = TakeErrorText();
      return error;
    }
    outRows = rows;
    if (info.fKind == CSQLServerTypes::SQL_COMMAND_SELECT) {
      sLONG resultRows = 0, columns = 0;
      if ((error = server->GetResultSize(fSession, resultRows, columns))) {
        outText = TakeErrorText();
        return error;
      }
      outRows = resultRows;
      outColumns = columns;
      for (sLONG column = 0; column < columns; ++column) {
        VString alias;
        server->GetResultColumnName(fSession, column, alias);
        outAliases.push_back(alias);
      }
      fHasRows = true;
      fColumns = columns;
    }
    return VE_OK;
  }

  VError ReadRows(sLONG8 first, sLONG count, const Visitor& visit) override {
    CSQLServer* server = GetSQLServerComponent();
    if (!server || !fHasRows) return MakeSQLServerError(kSQLErrNoResult);
    const VError error = server->VisitResultValues(
        fSession, sLONG(first), count, fColumns, [&](sLONG row, sLONG column, const VValueSingle* value) {
          visit(row, column, value);
          return VE_OK;
        });
    GetCurrentErrorContext().Clear();
    return error;
  }

  void CloseResult() override { fHasRows = false; }

  VError StartOrStopSQL(bool start, VString& outText) override {
    if (!fToken || !fToken->IsAdmin()) {
      outText = VString("Only the administrator or the designer may start or stop the SQL server.");
      return MakeSQLServerError(1220);
    }
    CSQLServer* server = GetSQLServerComponent();
    if (!server) {
      outText = VString("SQL Server is not available.");
      return MakeSQLServerError(1007);
    }
    // The service already serves this connection; stopping it ends this connection too, once the
    // answer has gone.
    if (start) return VE_OK;
    server->StopSQLServer();
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      StopSQLNetworkService();
    }).detach();
    return VE_OK;
  }

 private:
  VQ7Database* fDatabase;
  VRefPtr<CStrataContext> fProcessContext;  // the connection's own; null when made without one
  VRefPtr<CStrataBaseContext> fContext;      // its context on the database's base
  bool fInProcess = false;                   // statements run in the process of fContext
  VRefPtr<VSecurityToken> fToken;
  sLONG8 fSession = -1;
  bool fHasRows = false;
  sLONG fColumns = 0;
};

}  // namespace

std::unique_ptr<IQuerantSession> MakeSQLRemoteSession(VQ7Database* database) {
  return std::make_unique<VSQLRemoteSession>(database);
}

std::string SQLNetworkServiceTLSFolder(VQ7Database* database) {
  if (!database) return std::string();
  const std::filesystem::path structure(database->GetStructureFilePath().GetPath().ToUTF8());
  return (structure.parent_path() / "SQL Server").string();
}

VError StartSQLNetworkService(VQ7Database* database, const std::string& tlsFolder) {
  std::lock_guard<std::mutex> hold(gServiceLock);
  if (gService && gService->IsRunning()) return VE_OK;
  CSQLServer* component = GetSQLServerComponent();
  if (!component || !database) return MakeSQLServerError(1007);
  VQuerantServerSettings settings;
  const CSQLServer::Settings& sql = component->GetSettings();
  settings.fAddress = sql.fListeningAddress;
  settings.fPort = uWORD(sql.fPortNumber < 0 || sql.fPortNumber > 65535 ? 0 : sql.fPortNumber);
  settings.fTLSFolder = tlsFolder;
  gService = std::make_unique<VQuerantServer>(settings, [database] { return MakeSQLRemoteSession(database); });
  const VError error = gService->Start();
  if (error) gService.reset();
  return error;
}

void StopSQLNetworkService() {
  std::unique_ptr<VQuerantServer> service;
  {
    std::lock_guard<std::mutex> hold(gServiceLock);
    service = std::move(gService);
  }
  if (service) service->Stop();
}

uWORD GetSQLNetworkServicePort() {
  std::lock_guard<std::mutex> hold(gServiceLock);
  return gService && gService->IsRunning() ? gService->GetPort() : 0;
}

sLONG CountSQLNetworkServiceConnections() {
  std::lock_guard<std::mutex> hold(gServiceLock);
  return gService && gService->IsRunning() ? gService->GetConnectionCount() : 0;
}
