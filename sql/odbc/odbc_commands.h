// The ODBC state of one language process (ODBCCommands): its connection to a data source, the options
// given before the connection or its statement exist, whether the login asked that the connection
// also serve embedded SQL, and whether the running command has reported an error (the OK rule).
// The process object owns it through its SQL session slot; only that process touches it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "language/runtime/data_source.h"
#include "platform/basalt/vstring.h"
#include "process/q7_task.h"
#include "sql/odbc/odbc_bind.h"
#include "sql/odbc/odbc_connection.h"

class VDBLanguageContext;
class VDBTableContext;

// One item given to the statement commands: a variable or array (bind kind 1), a field of a table
// context (2, with its table and field numbers), or anything else (3, refused).
struct VODBCBindItem {
  enum Kind : int16_t { kVariable = 1, kField = 2, kOther = 3 };
  kelp::VRefPtr<VDataSource> fSource;
  int16_t fKind = kOther;
  int16_t fTable = 0, fField = 0;
};

class ODBCCommands : public VQ7TaskSlot {
 public:
  explicit ODBCCommands(VDBLanguageContext* context) : fLanguageContext(context) {}
  // Logs out.
  ~ODBCCommands() override;
  ODBCCommands(const ODBCCommands&) = delete;
  ODBCCommands& operator=(const ODBCCommands&) = delete;

  // Pushes (never raises): the connection's diagnostics when one is given (and marks it as having
  // reported), then a language error with the code and, for codes above 9899, its description.
  static void Procerr(int16_t code, VODBCConnection* connection);

  // The ODBC state of the calling task's process: null when it has none, or when the task runs no
  // process object. Make creates it when missing (null without a process object); Delete ends it.
  static ODBCCommands* Get();
  static ODBCCommands* Make(VDBLanguageContext* context);
  static void Delete();
  // The driver manager the logins that follow go through (null: the system's); tests give a copy
  // with some entry points replaced.
  static void SetDriverManager(const kelp::odbc::DriverManager* driver);
  // The driver manager in use: the one set, else the system's.
  static const kelp::odbc::DriverManager& GetDriverManager();

  // Connects to dataSource ("ODBC:" before the name is allowed) with the pending options, which are
  // then applied and forgotten; the connection open before is closed first. False when the login
  // left errors (the connection is then gone).
  bool Login(const kelp::VString& dataSource, const kelp::VString& user, const kelp::VString& password, bool star);
  // Closes the connection and forgets the pending options.
  void Logout();
  VODBCConnection* GetConnection() const { return fConnection && fConnection->IsConnected() ? fConnection.get() : nullptr; }
  // Whether the login was given "*": the connection also serves the process's embedded SQL.
  bool IsStar() const { return fStar; }
  VDBLanguageContext* GetLanguageContext() const { return fLanguageContext; }
  // The idle time-out of the process's SQL block connection (milliseconds, 0: none), kept for the
  // connection to a remote SQL server.
  void SetSQLEndPointIdleTimeOut(uint32_t milliseconds) { fSQLEndPointIdleTimeOut = milliseconds; }
  uint32_t GetSQLEndPointIdleTimeOut() const { return fSQLEndPointIdleTimeOut; }

  // Options (1 asynchronous mode, 2 maximum rows, 3 maximum data length, 4 query time-out,
  // 5 connection time-out, 100 character set): set now when a connection exists, else kept for the
  // login. Reading needs a connection (else 9901). Errors are reported as the commands report them.
  void AddOptions(int32_t number, const kelp::VString& value);
  void GetOptions(int32_t number, kelp::VString& value);
  // Applies one option to the connection: 0, or non-zero when it was not applied.
  int16_t SetOption(int32_t number, const kelp::VString& value);
  // Applies the pending options in number order up to the first that is not applied, then forgets
  // them all: 0 or that option's answer.
  int16_t ForceSetOptions();
  const ODBCLoginOptions& GetPendingOptions() const { return fPendingOptions; }
  // The time-out of a remote SQL-server login in milliseconds: pending option 5 × 1000 when
  // positive, else 15000.
  int32_t GetConnectionTimeOut() const;

  // The first diagnostic of the connection's statement, else of the connection; false when none.
  bool GetLastError(int32_t& native, kelp::VString& state, kelp::VString& message);

  // The start of a command: nothing reported yet.
  void FlushErrors();
  // Reports code (with the connection's diagnostics) and marks the command as failed.
  void Report(int16_t code);
  // Whether the running command failed: an error reported, or diagnostics the connection pushed.
  bool HasFailed() const { return fFailed || (fConnection && fConnection->GetErrorState() != 0); }

  // --- The statement commands (execute, load, cancel, end of selection, parameters)

  // One parameter for the next statement (a variable, array or field) with its direction (1 input,
  // 2 input-output, 4 output). A parameter after a statement ran starts a new list, numbered from 1.
  // 0, or 1 after reporting 9901 (no connection) or 9904 (an item or direction that cannot be bound).
  int16_t AddParam(const VODBCBindItem& item, int16_t direction);
  // Runs statement (preprocessed: each "?" of its text binds the placeholder item of its rank, as an
  // input parameter; without placeholders the parameters given before bind in their order) with the
  // result columns bound to columns, in order: variables and arrays, or fields of one table (each
  // loaded row then becomes a new record of that table, whose selection is emptied first). Arrays
  // as parameters run the statement once per element. 0, or 1 after reporting the error.
  int16_t Execute(const kelp::VString& statement, const std::vector<VODBCBindItem>& placeholders,
                  const std::vector<VODBCBindItem>& columns);
  // One row into the bound columns: 0, or 1 at the end or after reporting an error. The arrays get
  // their rows at EndLoad.
  int16_t LoadRow();
  void EndLoad();
  // Drops the statement, its bindings, parameters and pending options: 0, or 1 after reporting 9901.
  int16_t CancelLoadRow();
  // Whether the statement has no row to load (true without connection or statement).
  bool IsEOF();
  // Whether the statement ran since the last parameter command, execute or cancel.
  bool IsExecuted() const { return fExecuted; }

 private:
  int16_t _AddParam(const VODBCBindItem& item, int16_t direction);
  int16_t Bindcol(int16_t column, const VODBCBindItem& item);
  // Describes every parameter binding for row (from 1) to the statement: 0 or 1 (9922 reported).
  int16_t BindParam(int32_t row);
  // Fills the input buffers for row before the run, or reads the output parameters after it.
  int16_t UpdateParam(bool beforeExecution, int32_t row);
  // Runs the rows remaining (one without arrays): 0 or 1.
  int16_t ExecuteWrapper();
  bool HasOpenCursor() const;
  void DropStatementState();

  std::map<int16_t, std::unique_ptr<VODBCBind>> fColumnBinds;
  std::map<int16_t, std::unique_ptr<VODBCBind>> fParamBinds;
  struct ParamEntry {
    VODBCBindItem fItem;
    int16_t fDirection = 1;
  };
  std::map<int16_t, ParamEntry> fParamEntries;  // the parameter commands' entries, by number
  int16_t fParamCounter = 0;
  bool fExecuted = false;
  bool fArrays = false;            // the parameters run once per element
  int32_t fRowCount = 0;           // parameter rows of the statement
  int32_t fRowsRemaining = 0;      // rows not run yet
  int32_t fFieldBindCount = 0;     // result columns bound to fields
  int16_t fBoundTable = 0;         // their table (record-creation mode)
  VDBTableContext* fBoundTableContext = nullptr;  // borrowed from the process's data context

 private:
  ODBCLoginOptions fPendingOptions;
  std::unique_ptr<VODBCConnection> fConnection;
  VDBLanguageContext* fLanguageContext;  // not owned
  bool fStar = false;
  uint32_t fSQLEndPointIdleTimeOut = 0;
  bool fFailed = false;
};
