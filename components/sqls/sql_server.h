// The SQL server component ('SQLS'): sessions on a base, statement preparation (the language
// references a statement holds, its INTO targets and kind) and queries run on the engine. The
// language reaches it through GetSQLServerComponent, which answers null until a component is
// installed; its callers then take their rule for a missing component.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vsignal.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"

namespace kelp {
class VStream;
class VValueSingle;
}
class CStrataBase;
class CStrataBaseContext;
class CStrataSelection;
struct StrataSQLResult;

// Error signatures of the SQL side: the component's own, a failed SQL-server login, and the lookup
// of a named SQL server on the network.
constexpr kelp::OsType kSQLServerSignature = kelp::MakeOsType("SQLS");
constexpr kelp::OsType kSQLConnectionSignature = kelp::MakeOsType("SQCO");
constexpr kelp::OsType kSQLServerLookupSignature = kelp::MakeOsType("sqps");
constexpr kelp::VError MakeSQLServerError(kelp::uLONG number) {
  return kelp::MakeVError(kSQLServerSignature, number);
}

// The component's error numbers (signature 'SQLS').
enum : kelp::uLONG {
  kSQLErrSyntax = 1201,           // the text does not compile: syntax, unknown or ambiguous names
  kSQLErrNotReadable = 1202,      // it reads a table the session's user may not read
  kSQLErrNotAQuery = 1203,        // it would change the database, or reads outside its tables
  kSQLErrTooLong = 1204,          // longer than the session's limit
  kSQLErrNoSession = 1205,        // no such session, or its base has no data open
  kSQLErrNoStatement = 1206,      // no prepared statement of that index
  kSQLErrRun = 1207,              // the statement failed while running
  kSQLErrNoResult = 1208,         // no result, or a row or column outside it
  kSQLErrLoad = 1209,             // the result could not be stored in the records
  kSQLErrOneCommand = 1211,       // "Only one command at a time can be executed."
  kSQLErrRecordLocked = 1212,     // a record to change is held by another process: nothing changed
  kSQLErrWriteRefused = 1213,     // the engine refused a change (a value, a trigger, a unique value)
  kSQLErrNoDesignRights = 1214,   // a structure statement by a user without design rights
  kSQLErrNoTransaction = 1215,    // COMMIT or ROLLBACK outside a transaction
  kSQLErrNotWritable = 1216,      // it changes a table the session's user may not change
  kSQLErrUnsupported = 1217,      // a statement the component does not run
  kSQLErrScriptFile = 1218,       // a script file that cannot be read or is not UTF-8
  kSQLErrReplication = 1219,      // a table that is not synchronised, or a change listing that failed
  kSQLErrNothingToRun = 1417,     // the text holds no statement (callers treat it as success)
  kSQLErrNothingToRunToo = 1607,  // the same, from an expansion
};

// The kinds of statement (the first keyword): SQL_COMMAND_TYPE.
class CSQLServerTypes {
 public:
  enum SQL_COMMAND_TYPE : kelp::sLONG {
    SQL_COMMAND_EXECUTE_IMMEDIATE = 0,  // its text is expanded into the statements it holds
    SQL_COMMAND_INSERT = 1,
    SQL_COMMAND_UPDATE = 2,
    SQL_COMMAND_DELETE = 3,
    SQL_COMMAND_DEFINITION = 5,  // CREATE, ALTER, DROP: a change of the structure
    SQL_COMMAND_SELECT = 6,
    SQL_COMMAND_TRANSACTION = 7,  // START, BEGIN, COMMIT, ROLLBACK, END
    SQL_COMMAND_OTHER = 8,        // anything else: not run
  };
};

// What PrepareSQLStatement answers of a text.
struct VSQLPreparedInfo {
  // The language references of the first statement's parameters, in order: the text between
  // "<<" and ">>", or after ":" (a variable, $n, <>name, [Table]Field, an element with {n}); empty
  // for a bare "?", a parameter the language gives explicitly.
  std::vector<kelp::VString> fParameters;
  std::vector<kelp::VString> fIntoTargets;  // the references of its INTO clause, in order
  kelp::sLONG fStatementCount = 0;
  kelp::sLONG fIntoPosition = -1;  // the statement that has an INTO clause (from 0), -1 when none
  CSQLServerTypes::SQL_COMMAND_TYPE fKind = CSQLServerTypes::SQL_COMMAND_OTHER;
  kelp::VString fErrorText;
  kelp::sLONG fErrorLine = 0;      // of a failure, from 1 (0: none)
  kelp::sLONG fErrorPosition = 0;  // in that line, from 1
};

// One prepared statement as the session keeps it.
struct VSQLPreparedStatement {
  kelp::VString fText;         // as written (without its INTO clause)
  kelp::VString fEngineText;   // the references replaced by numbered parameters
  std::vector<kelp::VString> fParameters;
  std::vector<kelp::VString> fIntoTargets;
  CSQLServerTypes::SQL_COMMAND_TYPE fKind = CSQLServerTypes::SQL_COMMAND_OTHER;
  kelp::sLONG fOffset = 0;  // where it starts in the prepared text (characters)
};

class CSQLServer : public CSQLServerTypes {
 public:
  virtual ~CSQLServer() = default;
  // Whether text (the SQL accumulated since the beginning of a SQL block) ends with a complete
  // statement, by the component's own rule.
  virtual bool IsCompleteStatement(const kelp::VString& text) = 0;
  // A language context no longer uses base as its current SQL base (the component may let go of what
  // it keeps for it). The caller still holds its reference while this runs.
  virtual void ReleaseCurrentBase(CStrataBase* base) { (void)base; }

  // Opens a session on base through context (a base context of the calling process), for the user
  // numbered user; mayRead says which tables that user may read (null: every table). isMainBase: base
  // is the host database's. Answers 0 with outSession set, or an error.
  virtual kelp::VError OpenSQLConnection(kelp::sLONG8& outSession, CStrataBase* base, CStrataBaseContext* context,
                                         bool isMainBase, kelp::sLONG user,
                                         std::function<bool(kelp::sLONG table)> mayRead);
  virtual kelp::VError CloseSQLConnection(kelp::sLONG8 session);
  // The session now works on another base (and context), or on the host database's base again.
  virtual kelp::VError SetSessionBase(kelp::sLONG8 session, CStrataBase* base, CStrataBaseContext* context);
  virtual kelp::VError SetSessionMainBase(kelp::sLONG8 session);
  // Splits text into its statements, finds their references and INTO targets, checks the first
  // statement against the session's base and keeps them all for execution. Answers 0, 1417 when
  // there is nothing to run, or an error with outInfo's text, line and position.
  virtual kelp::VError PrepareSQLStatement(kelp::sLONG8 session, const kelp::VString& text, VSQLPreparedInfo& outInfo);
  // The statement of that index (from 0) of the last preparation, or null.
  virtual const VSQLPreparedStatement* GetPreparedStatement(kelp::sLONG8 session, kelp::sLONG index);
  // EXECUTE IMMEDIATE: statement index (from 0) of the last preparation is replaced by the
  // statements of text, prepared as PrepareSQLStatement prepares them (their references are the
  // language's, evaluated when each runs); outCount: how many. Answers 0, 1607 when text holds
  // nothing to run (the statement is removed), or an error with outInfo's text, line and position.
  virtual kelp::VError ExpandExecuteImmediate(kelp::sLONG8 session, kelp::sLONG index, const kelp::VString& text,
                                              kelp::sLONG& outCount, VSQLPreparedInfo& outInfo);
  // Runs a prepared statement with the values of its parameters (in the order of its references;
  // the values stay the caller's). A query's rows become the session's result (outRows: their
  // count). INSERT, UPDATE and DELETE change records through the engine (locks, triggers, the
  // journal), each statement whole or not at all (outRows: the records changed); START, COMMIT and
  // ROLLBACK work on the session's base context's transaction; CREATE, ALTER and DROP change the
  // structure, for a user with design rights.
  virtual kelp::VError ExecuteSQLStatement(kelp::sLONG8 session, kelp::sLONG index,
                                           const std::vector<const kelp::VValueSingle*>& parameters,
                                           kelp::sLONG& outRows);
  // The result's shape and one value of it (row and column from 0): a new value, or null for SQL NULL.
  virtual kelp::VError GetResultSize(kelp::sLONG8 session, kelp::sLONG& outRows, kelp::sLONG& outColumns);
  virtual kelp::VError GetResultValue(kelp::sLONG8 session, kelp::sLONG row, kelp::sLONG column,
                                      std::unique_ptr<kelp::VValueSingle>& outValue);
  // The name of a column of the result (from 0) as the statement gives it.
  virtual kelp::VError GetResultColumnName(kelp::sLONG8 session, kelp::sLONG column, kelp::VString& outName);
  // Calls visit(row, column, value) for rowCount rows of the result from firstRow (from 0), columns 0
  // to columnCount - 1, row by row; value is null for SQL NULL and lent for the call only. Stops at
  // the first error visit answers, which is answered. The session is held once for all the values.
  using ResultVisitor = std::function<kelp::VError(kelp::sLONG row, kelp::sLONG column, const kelp::VValueSingle* value)>;
  virtual kelp::VError VisitResultValues(kelp::sLONG8 session, kelp::sLONG firstRow, kelp::sLONG rowCount,
                                         kelp::sLONG columnCount, const ResultVisitor& visit);
  // Stores rowCount rows of the result from firstRow, columnCount columns, into new records of the
  // table numbered table of base, column i into fields[i]; saved in the session's context.
  virtual kelp::VError LoadResultIntoFields(kelp::sLONG8 session, CStrataBase* base, kelp::sLONG table,
                                            const std::vector<kelp::sLONG>& fields, kelp::sLONG rowCount,
                                            kelp::sLONG columnCount, kelp::sLONG firstRow);
  // The records of the session's last result as a selection of their table (the result must read
  // "rec" of a single table), or null.
  virtual CStrataSelection* RetainResultSelection(kelp::sLONG8 session);
  // Whether text comparisons tell case apart.
  virtual bool IsCaseSensitive() const { return true; }
  // The rights of a session's user to change data and structure: mayWrite says which tables it
  // may change (null: those it may read), mayDesign whether it may change the structure (false
  // until said otherwise).
  virtual kelp::VError SetSessionRights(kelp::sLONG8 session, std::function<bool(kelp::sLONG table)> mayWrite,
                                        bool mayDesign);

  // --- The server's serving state and settings (sql_server_control.cpp). The network listener is
  // not part of this component yet: starting marks the server as serving and nothing listens.
  // Starts serving with the database's "Resources" folder: 0, or 'SQLS' 1007 when a component lacks it.
  virtual kelp::VError StartSQLServer(const kelp::VString& resourcesFolder);
  virtual kelp::VError StopSQLServer();
  virtual bool IsSQLServerStarted() const { return fSettings.fStarted; }
  // When the server last started serving (a null time while it is stopped).
  kelp::VTime GetStartingTime() const;
  // Ends the server's task of that identifier (one of its network service's); false when it has none.
  virtual bool AbortTask(kelp::sLONG8 taskID) { (void)taskID; return false; }
  // Raised after the server started and after it stopped serving, on the task that did it.
  kelp::VSignalT_0& GetSignal_DidStart() { return fDidStart; }
  kelp::VSignalT_0& GetSignal_DidStop() { return fDidStop; }
  struct Settings {
    bool fStarted = false;
    bool fLaunchAtStartup = false;
    kelp::sLONG fPortNumber = 19812;
    kelp::VString fListeningAddress;  // "0.0.0.0" (any) or a dotted IPv4 address
    bool fSSLEnabled = false;
    bool fAutoCommitTransactions = false;
    bool fCaseSensitive = true;
    bool fAllowFlashPlayerRequests = false;  // always false: the policy service is not offered
    kelp::VString fResourcesFolder;
    kelp::sLONG fIdleTimeout = 0;  // of the block connection, milliseconds (0: none)
  };
  const Settings& GetSettings() const { return fSettings; }
  void SetLaunchAtStartup(bool on) { fSettings.fLaunchAtStartup = on; }
  void SetPortNumber(kelp::sLONG port) { fSettings.fPortNumber = port; }
  void SetListeningAddress(const kelp::VString& address) { fSettings.fListeningAddress = address; }
  void SetSSLEnabled(bool on) { fSettings.fSSLEnabled = on; }
  // Kept as the database says; the component's own statement rules do not change with them yet.
  void SetAutoCommitTransactions(bool on) { fSettings.fAutoCommitTransactions = on; }
  void SetCaseSensitive(bool on) { fSettings.fCaseSensitive = on; }
  // Socket-policy requests of browser plug-ins are never answered, whatever is asked here.
  void SetAllowFlashPlayerRequests(bool) { fSettings.fAllowFlashPlayerRequests = false; }

  // --- SQL scripts (sql_server_control.cpp)
  // The error modes of ExecuteSQLScript: stop at the first failing statement (the statements
  // before it stay done), go on past failures (the first failure is answered), or stop and undo
  // every statement of the script (it runs in one transaction).
  enum SQLScriptErrorMode : kelp::sLONG { kScriptStopOnError = 0, kScriptContinueOnError = 1, kScriptRollBackOnError = 2 };
  // What a script's statements may do: with useAccessRights, the tables user may read (mayRead)
  // and change (mayWrite) and whether it may change the structure; without, everything.
  struct ScriptRights {
    kelp::sLONG fUser = 0;
    bool fUseAccessRights = true;
    std::function<bool(kelp::sLONG table)> fMayRead, fMayWrite;
    bool fMayDesign = false;
  };
  // Runs the statements of the UTF-8 file at path on base through context, in order, in a session
  // of their own. 0; 'SQLS' 1218 for a file that cannot be read or is not UTF-8 (nothing runs); or
  // the first failing statement's error, with outFailedStatement its number (from 1).
  virtual kelp::VError ExecuteSQLScript(const kelp::VString& path, CStrataBase* base, CStrataBaseContext* context,
                                        const ScriptRights& rights, kelp::sLONG errorMode,
                                        kelp::sLONG* outFailedStatement = nullptr);

  // --- Replication over HTTP (sql_server_replication.cpp)
  // The synchronised tables of base in number order: numbers, names and each table's next stamp.
  virtual kelp::VError GetReplicationCatalog(CStrataBase* base, std::vector<kelp::sWORD>& outTables,
                                             std::vector<kelp::VString>& outNames,
                                             std::vector<kelp::sLONG8>& outStamps);
  // Writes the changes of a table since stamp (the engine's change stream, or JSON when formats
  // holds ".json"), skip and top as the engine takes them. formats may be null.
  virtual kelp::VError ReplicateTable(CStrataBase* base, kelp::sWORD table, const std::vector<kelp::sLONG>& fields,
                                      kelp::sLONG8 stamp, kelp::VStream& out, kelp::sLONG8 skip, kelp::sLONG8 top,
                                      const std::vector<kelp::VString>* formats);
  // Records the session of an accepted replication client: its ticket (with its salt) stands for
  // the user for the ticket lifetime. The password is never kept.
  virtual kelp::VError RegisterSessionTicket(const kelp::VString& userName, kelp::sLONG user,
                                             const kelp::VString& salt, const kelp::VString& ticket);
  // The user of a registered ticket that has not expired (and outName its name); false otherwise.
  virtual bool CheckSessionTicket(const kelp::VString& ticket, kelp::sLONG& outUser, kelp::VString* outName = nullptr);
  // How long a ticket stands (seconds; an hour unless set).
  void SetTicketLifetime(kelp::sLONG seconds) { fTicketLifetime = seconds; }

 protected:
  Settings fSettings;
  std::atomic<kelp::sLONG8> fStartedAt{0};  // milliseconds of the last start; 0 while stopped
  kelp::VSignalT_0 fDidStart, fDidStop;

 private:
  struct Ticket {
    kelp::VString fName;
    kelp::sLONG fUser = 0;
    kelp::VString fSalt;
    kelp::sLONG8 fExpires = 0;  // steady-clock seconds
  };
  std::mutex fTicketsLock;
  std::map<std::string, Ticket> fTickets;  // by ticket text
  kelp::sLONG fTicketLifetime = 3600;
};

// A token of an accepted replication client: 128 bits of the system's random source written as the
// decimal values of its 16 bytes one after the other (16 to 48 digits). Empty when the source fails.
kelp::VString MakeSQLSessionToken();

// The component over the engine: sessions on the engine's bases, queries run by the engine.
class VSQLServer : public CSQLServer {
 public:
  VSQLServer();
  ~VSQLServer() override;

  bool IsCompleteStatement(const kelp::VString& text) override;
  kelp::VError OpenSQLConnection(kelp::sLONG8& outSession, CStrataBase* base, CStrataBaseContext* context,
                                 bool isMainBase, kelp::sLONG user,
                                 std::function<bool(kelp::sLONG table)> mayRead) override;
  kelp::VError CloseSQLConnection(kelp::sLONG8 session) override;
  kelp::VError SetSessionBase(kelp::sLONG8 session, CStrataBase* base, CStrataBaseContext* context) override;
  kelp::VError SetSessionMainBase(kelp::sLONG8 session) override;
  kelp::VError PrepareSQLStatement(kelp::sLONG8 session, const kelp::VString& text, VSQLPreparedInfo& outInfo) override;
  const VSQLPreparedStatement* GetPreparedStatement(kelp::sLONG8 session, kelp::sLONG index) override;
  kelp::VError ExpandExecuteImmediate(kelp::sLONG8 session, kelp::sLONG index, const kelp::VString& text,
                                      kelp::sLONG& outCount, VSQLPreparedInfo& outInfo) override;
  kelp::VError ExecuteSQLStatement(kelp::sLONG8 session, kelp::sLONG index,
                                   const std::vector<const kelp::VValueSingle*>& parameters,
                                   kelp::sLONG& outRows) override;
  kelp::VError GetResultSize(kelp::sLONG8 session, kelp::sLONG& outRows, kelp::sLONG& outColumns) override;
  kelp::VError GetResultValue(kelp::sLONG8 session, kelp::sLONG row, kelp::sLONG column,
                              std::unique_ptr<kelp::VValueSingle>& outValue) override;
  kelp::VError GetResultColumnName(kelp::sLONG8 session, kelp::sLONG column, kelp::VString& outName) override;
  kelp::VError LoadResultIntoFields(kelp::sLONG8 session, CStrataBase* base, kelp::sLONG table,
                                    const std::vector<kelp::sLONG>& fields, kelp::sLONG rowCount,
                                    kelp::sLONG columnCount, kelp::sLONG firstRow) override;
  kelp::VError VisitResultValues(kelp::sLONG8 session, kelp::sLONG firstRow, kelp::sLONG rowCount,
                                 kelp::sLONG columnCount, const ResultVisitor& visit) override;
  CStrataSelection* RetainResultSelection(kelp::sLONG8 session) override;
  kelp::VError SetSessionRights(kelp::sLONG8 session, std::function<bool(kelp::sLONG table)> mayWrite,
                                bool mayDesign) override;

  // Whether a change outside a transaction is committed at once (on by default); off, the first
  // change opens a transaction of the session's base context that COMMIT or ROLLBACK ends.
  void SetAutoCommitTransactions(bool on) { fAutoCommit = on; }
  bool GetAutoCommitTransactions() const { return fAutoCommit; }

  // The settings: whether sessions check their user's rights ("SQL_Use_Access_Rights", on by
  // default), and the longest statement text prepared (characters).
  void SetUseAccessRights(bool on) { fUseAccessRights = on; }
  bool GetUseAccessRights() const { return fUseAccessRights; }
  void SetMaxStatementLength(kelp::sLONG length) { fMaxStatementLength = length; }

  // A session's state, the component's own (sql_server_session.h).
  struct Session;

 private:
  // The session of that identifier, or null.
  std::shared_ptr<Session> Find(kelp::sLONG8 session);
  // The statements that change data, transactions and structure (sql_change.cpp); the session is locked.
  kelp::VError RunChange(Session& session, const VSQLPreparedStatement& statement,
                         const std::vector<const kelp::VValueSingle*>& parameters, kelp::sLONG& outRows);
  kelp::VError RunTransaction(Session& session, const VSQLPreparedStatement& statement);
  kelp::VError RunDefinition(Session& session, const VSQLPreparedStatement& statement);

  std::mutex fLock;  // guards fSessions and fNext
  std::map<kelp::sLONG8, std::shared_ptr<Session>> fSessions;
  kelp::sLONG8 fNext = 1;
  bool fUseAccessRights = true;
  bool fAutoCommit = true;
  kelp::sLONG fMaxStatementLength = 1 << 20;
};

// The loaded SQL server component, or null when it is missing.
CSQLServer* GetSQLServerComponent();
// Installs the component (null: none); the caller keeps it alive while it is installed.
void SetSQLServerComponent(CSQLServer* server);
