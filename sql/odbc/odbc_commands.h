// The ODBC state of one language process (ODBCCommands): its connection to a data source, the options
// given before the connection or its statement exist, whether the login asked that the connection
// also serve embedded SQL, and whether the running command has reported an error (the OK rule).
// The process object owns it through its SQL session slot; only that process touches it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/basalt/vstring.h"
#include "process/q7_task.h"
#include "sql/odbc/odbc_connection.h"

class VDBLanguageContext;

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

 private:
  ODBCLoginOptions fPendingOptions;
  std::unique_ptr<VODBCConnection> fConnection;
  VDBLanguageContext* fLanguageContext;  // not owned
  bool fStar = false;
  bool fFailed = false;
};
