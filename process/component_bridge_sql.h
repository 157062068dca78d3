// VComponentBridgeSQL: what the SQL server side asks of the application. It logs SQL users in with
// the application database's security manager (and its SQL authentication database method), keeps
// the SQL schemas and their permissions there, runs project and database methods for SQL through the
// method executors (method_executor.h), answers the database's paths and pictures, reports SQL errors
// in the calling process and switches the tables' triggers. The application makes one and keeps it
// for its lifetime; StartProcessing and StopProcessing follow the database's opening and closing.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"

namespace kelp {
class VFile;
class VFilePath;
class VPicture;
class VValueSingle;
}  // namespace kelp
class CStrataBase;
class CStrataBaseContext;
class CStrataContext;
class VQ7LocalizationManager;
class ICooperativeAction;
class VCooperativeExecutor;

class VComponentBridgeSQL {
 public:
  // The last one made is the application's. Method calls are taken once a database is served.
  VComponentBridgeSQL();
  // Answers the calls still queued (1107), ends the cooperative processes and lets go of the base.
  ~VComponentBridgeSQL();
  VComponentBridgeSQL(const VComponentBridgeSQL&) = delete;
  VComponentBridgeSQL& operator=(const VComponentBridgeSQL&) = delete;
  // The application's bridge, or null.
  static VComponentBridgeSQL* Get();

  // ----- The application's shared pools, opaque here: the application installs where they come
  // from (the worker pool is made on its first request); null until then.
  void SetSharedPools(std::function<void*()> workerPool, void* selectIOPool);
  void* GetSharedWorkerPool() const;
  void* GetSharedSelectIOPool() const { return fSelectIOPool; }

  // ----- The database being served
  // Keeps base (retained) while the database is open; method calls are taken from now on.
  kelp::VError StartProcessing(CStrataBase* base);
  // The database closes: the calls still queued are answered 1107 without running, the executor and
  // the cooperative processes end and the base is let go. Later calls are answered 1107.
  void StopProcessing();
  // The base (retained), null before StartProcessing.
  CStrataBase* RetainMainDB();
  // The database's ID for the component: always empty.
  static kelp::VString GetMainDBID() { return kelp::VString(); }
  // The program is never a server of its own to the component.
  static bool AppIsRunningAsQ7Server() { return false; }
  // The application's localized strings (retained), or null while it has none.
  static VQ7LocalizationManager* RetainLocalizationManager();
  static kelp::VError Register() { return kelp::VE_OK; }
  static kelp::VError UnRegister() { return kelp::VE_OK; }
  // The database's "Resources" folder: 'kelp' 650 when it has none.
  static kelp::VError GetDBResourcePath(kelp::VFilePath& outPath);
  // The structure file's path (unchanged without one); always 0.
  static kelp::VError GetDBStructurePath(kelp::VFilePath& outPath);
  // A new picture holding the file's bytes (the caller owns it), or null when it does not read.
  static kelp::VPicture* LoadPictureFromFile(const kelp::VFile& file);
  // Pictures keep their format: there are no picture codecs to convert with.
  static kelp::VError ConvertImageToPreferredFormat(kelp::VValueSingle& picture,
                                                    const std::vector<kelp::VString>& formats);

  // ----- Methods for SQL
  // Runs project method name (published for SQL) with parameters ($1..$n, borrowed) as user (empty:
  // the caller's own login): in the calling process when it is a language process, else in the
  // executor process. Answers $0 converted to resultKind (the caller owns it), null with outError.
  kelp::VValueSingle* ExecuteQ7Method(const kelp::VString* databaseID, const kelp::VString& name, uint16_t resultKind,
                                      const std::vector<kelp::VValueSingle*>* parameters,
                                      CStrataBaseContext* baseContext, const kelp::VString& user,
                                      const kelp::VString& password, bool passwordFlag, kelp::VError& outError,
                                      const kelp::VUUID& uuid = kelp::VUUID());
  // Runs database method number: within baseContext in its cooperative process, else in the calling
  // language process (1107 from any other thread). outUserID (may be null): the user logged in after
  // the method, 0 for none. For the SQL authentication method (12), 1109 unless the method changed
  // the user.
  kelp::VValueSingle* ExecuteQ7DBMethod(const kelp::VString* databaseID, CStrataBaseContext* baseContext, int16_t number,
                                        uint16_t resultKind, const std::vector<kelp::VValueSingle*>* parameters,
                                        const kelp::VString& user, const kelp::VString& password, bool passwordFlag,
                                        kelp::VError& outError, int32_t* outUserID,
                                        const kelp::VUUID& uuid = kelp::VUUID());
  // Runs action in the cooperative process of context; a null action answers 0.
  kelp::VError ExecuteCooperatively(ICooperativeAction* action, CStrataBaseContext* context);
  void StopCooperativeExecutorTask(CStrataBaseContext* context);
  void StopCooperativeExecutorTasks();
  // How many cooperative processes run (tests).
  size_t CountCooperativeProcesses() const;

  // Reports an SQL error (text, the statement text2 may be null, its start and end) as a language
  // error of the running process; true when that process should stop (it is aborting or an edit of
  // the running method was asked). Without a process, the report has no method and the answer is false.
  static bool DisplaySQLErrorDialog(kelp::VError error, const kelp::VString& text, const kelp::VString* text2,
                                    int32_t start, int32_t end);

  // ----- Another copy's SQL server
  // Asks the SQL server at address:port to start (or stop) serving: logged in with the user and
  // password configured for that server (SQLQ7Credentials), never with built-in ones, over TLS with
  // the server's pinned certificate (whatever secure says), within 15 seconds. Without a configured
  // credential (VE_QRNT_NO_CREDENTIALS) or with a file others may read (VE_QRNT_CREDENTIALS_EXPOSED)
  // nothing is sent. Answers the connection's error, else the request's (the server's refusal of a
  // user who may not, for one).
  kelp::VError StartRemoteSQLServer(const kelp::VString& address, kelp::sLONG port, bool secure,
                                    const kelp::VUUID& uuid, CStrataContext* context);
  kelp::VError StopRemoteSQLServer(const kelp::VString& address, kelp::sLONG port, bool secure,
                                   const kelp::VUUID& uuid, CStrataContext* context);

  // ----- Logins, schemas and triggers (the application database's)
  // The user of a name and password for an SQL login, in *outUserID (left alone when refused). An
  // empty name, a password given as a stored form (passwordIsDigest) and a wrong password are
  // refused; no password is checked only while the database lets logins from elsewhere in freely.
  // From a preemptive task the check runs in the main task.
  static kelp::VError Authenticate(const kelp::VString& user, const kelp::VString& password, bool passwordIsDigest,
                                   int32_t* outUserID);
  // The check itself, in the calling task.
  static bool CheckLogin(const kelp::VString& user, const kelp::VString& password, bool passwordIsDigest,
                         int32_t* outUserID);
  // Whether user may read every schema of read, write every one of write and use every one of all.
  static bool AccessIsGranted(int32_t user, const std::set<int32_t>& read, const std::set<int32_t>& write,
                              const std::set<int32_t>& all);
  // A new schema: reading and writing for everyone, all uses for nobody. 1110 for a name in use.
  static kelp::VError CreateSchema(const kelp::VString& name, int32_t id);
  // 1111 for an unknown schema, 1112 for an unknown group.
  static kelp::VError DropSchema(const kelp::VString& name, int32_t id);
  static kelp::VError RenameSchema(const kelp::VString& name, int32_t id, const kelp::VString& newName);
  static kelp::VError GrantPermissionsForSchema(const kelp::VString& name, int32_t id, int32_t kind,
                                                const kelp::VString& groupName);
  static kelp::VError RevokePermissionsForSchema(const kelp::VString& name, int32_t id, int32_t kind);
  // Nothing is broadcast: 'brdg' 1108.
  static kelp::VError BroadcastSQLServerStatus(bool started);
  static kelp::VError BroadcastSourceControlServerStatus(bool started);
  // The switch of every trigger of the database (true without a database).
  static bool AreAllTriggersEnabled();
  static void EnableAllTriggers(bool enable);
  // The switch of a table's triggers, by table name: 1113 for a name that names no table.
  static kelp::VError EnableTriggers(const kelp::VString& tableName, bool enable);
  static kelp::VError AreTriggersEnabled(const kelp::VString& tableName, bool& outEnabled);

 private:
  kelp::VError RequestRemoteSQLServer(bool start, const kelp::VString& address, kelp::sLONG port, bool secure,
                                      const kelp::VUUID& uuid, CStrataContext* context);

  VCooperativeExecutor* fCooperativeExecutor;  // retained
  std::function<void*()> fWorkerPool;          // the application's source of its worker pool, or empty
  void* fSelectIOPool = nullptr;               // the application's; null until installed
  CStrataBase* fMainBase = nullptr;            // retained; null when no database is served
};
