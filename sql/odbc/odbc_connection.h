// One ODBC connection of a language process (VODBCConnection: the environment and connection handles
// of one data source) and its single statement (VODBCRecordSet: the statement handle, its parameters,
// the state of its execution and the buffer through which result values are read).
//
// Every driver call that answers that it is still executing is repeated after the calling task has
// slept 33 ms (other processes run meanwhile); the connection's time-out, when set, bounds the wait.
// Driver diagnostics become language errors on the task's error stack.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/odbc/vodbc_driver_manager.h"
#include "sql/odbc/odbc_buffers.h"

namespace kelp {
class VProgressIndicator;
class VValueSingle;
}  // namespace kelp

class VODBCRecordSet;

// Login options by number (5: the connection time-out in seconds, as text).
using ODBCLoginOptions = std::map<int32_t, kelp::VString>;

class VODBCConnection : public kelp::VObject {
 public:
  // driver: the driver manager's entry points (null: iODBC's own).
  explicit VODBCConnection(const ODBCLoginOptions* options = nullptr,
                           const kelp::odbc::DriverManager* driver = nullptr);
  ~VODBCConnection() override;
  VODBCConnection(const VODBCConnection&) = delete;
  VODBCConnection& operator=(const VODBCConnection&) = delete;

  // 0 when connected; -1 when the driver refused (diagnostics pushed, connection released); the
  // result of Init when the handles could not be made. A name "ODBC:Sales" names the source Sales.
  int16_t Connect(const kelp::VString& dataSource, const kelp::VString& user, const kelp::VString& password);
  // Allocates the environment and connection handles when missing: 0, or 1 on failure.
  int16_t Init();
  void Disconnect();
  bool IsConnected() const { return fEnv && fDbc; }
  // The record set, made on first use; null (and any record set released) without both handles.
  VODBCRecordSet* GetRecordSet();
  void GetConnStr(kelp::VString& out) const;
  void GetDSNName(kelp::VString& out) const { out = fDataSource; }

  int16_t SetAutoCommit();
  int16_t Commit();
  int16_t SetConnectionTimeout(int32_t seconds);
  int16_t GetConnectionTimeout(int32_t* seconds);
  // The connection's maximum data length; report false keeps a refusal off the error stack (the
  // statement's attribute is tried next).
  int16_t SetMaxDatas(int32_t bytes, bool report = true);
  int16_t GetMaxDatas(int32_t* bytes, bool report = true);
  int16_t xSetAsyncAttr(bool on);
  int16_t GetAsynchronous(bool* on);
  // 0 none, 1 connection level, 2 statement level; answers 1 when the driver cannot tell.
  int16_t GetAsyncInfo(int16_t* mode);
  // The driver's collation name, "UTF-8" when it gives none; asked once.
  int16_t GetServerCharSet(kelp::VString& out);
  void SetCharset(kelp::CharSet charSet) { fCharSet = charSet; }
  kelp::CharSet GetCharset() const { return fCharSet; }
  // Whether a driver function exists (cached in one byte: bit 0 the answer, bits 1 to 6 set once
  // known).
  bool _CanDo(uint16_t functionId, char* cacheByte);
  bool CanPutData() { return _CanDo(kelp::odbc::kFunctionPutData, &fCapabilities[0]); }

  // The character set texts actually cross the border in: the connection's, except that wide
  // characters are used only when the driver was found to read them back correctly (UTF-8 then).
  kelp::CharSet GetWireCharset() const;
  // Wide entry points and wide character data (UTF-32).
  bool UsesWideCharacters() const { return GetWireCharset() == kelp::CharSet::UTF32LE; }
  // Whether the driver read a known text back correctly as wide characters when connecting.
  bool WideProbePassed() const { return fWideProbePassed; }

  void PushODBCStackedErrorsOnQ7ErrorsStack();
  // The first diagnostic record of the statement, else of the connection. The driver manager hands
  // an ODBC 2 application each record once, so a record already pushed on the error stack is
  // answered from the copy kept when it was pushed (until the next statement is prepared).
  bool GetLastError(int32_t& nativeCode, kelp::VString& state, kelp::VString& message);
  void ForgetLastDiagnostic() { fHasLastDiagnostic = false; }
  void FlushErrors() { fErrorState = 0; }
  int16_t GetErrorState() const { return fErrorState; }

  // Pushes the diagnostics of a handle (handle type 2 or 3) on the task's error stack: 1 when the
  // first kept record is a warning, -1 an error, 0 none.
  int16_t _EnstackODBC(kelp::odbc::Handle handle, int16_t handleType);
  // Record 1 of a handle's diagnostics; false (outputs cleared) when there is none.
  bool _GetLastODBCError(kelp::odbc::Handle handle, int16_t handleType, int32_t& native, kelp::VString& state,
                         kelp::VString& message);

  const kelp::odbc::DriverManager& Driver() const { return *fDriver; }
  kelp::odbc::Handle GetConnectionHandle() const { return fDbc; }

  // Calls call() until it answers something other than "still executing", sleeping 33 ms between
  // attempts. A wait longer than the connection's time-out (when set), or a task asked to end,
  // answers an error (pushed on the stack).
  template <class F>
  kelp::odbc::Return Retry(F&& call) {
    kelp::odbc::Return r = call();
    if (r != kelp::odbc::kStillExecuting) return r;
    const auto start = std::chrono::steady_clock::now();
    while (r == kelp::odbc::kStillExecuting) {
      if (!WaitWhileStillExecuting(start)) return kelp::odbc::kError;
      r = call();
    }
    return r;
  }

 private:
  bool WaitWhileStillExecuting(std::chrono::steady_clock::time_point start);
  void ProbeWideCharacters();

  const kelp::odbc::DriverManager* fDriver;
  char fCapabilities[3] = {0, 0, 0};  // one per driver function asked about; 0 = not known
  kelp::odbc::Handle fEnv = nullptr;
  kelp::odbc::Handle fDbc = nullptr;
  std::unique_ptr<VODBCRecordSet> fRecordSet;
  kelp::VString fUser;
  kelp::VString fDataSource;
  uint8_t fAutoCommit = 1;
  kelp::CharSet fCharSet = kelp::CharSet::UTF8;
  kelp::VString fServerCharSet;       // empty until asked
  int32_t fConnectionTimeout = 0;     // seconds; 0 = none
  int16_t fErrorState = 0;            // -1 once diagnostics were pushed
  bool fWideProbePassed = false;
  bool fHasLastDiagnostic = false;     // the first record of the last push, kept for GetLastError
  int32_t fLastNative = 0;
  kelp::VString fLastState, fLastMessage;
};

class VODBCRecordSet : public kelp::VObject {
 public:
  explicit VODBCRecordSet(VODBCConnection* connection);
  ~VODBCRecordSet() override;
  VODBCRecordSet(const VODBCRecordSet&) = delete;
  VODBCRecordSet& operator=(const VODBCRecordSet&) = delete;

  int16_t AllocateStmt();
  // 0 on success, 1 when the driver refuses, 2 when memory for the converted text is missing.
  int16_t PrepareSQL(const kelp::VString& text);
  // 0 on success, 1 on failure (also when nothing was prepared).
  virtual int16_t Execute();
  virtual int16_t OnAfterPrepare() { return 0; }
  int16_t GetNumResultColumn();
  // 0 when a row is available or the end was reached, 1 on a driver failure.
  int16_t MoveNext();
  int16_t MoreResults();
  bool IsEOF() const { return fEndOfData != 0; }
  void GetName(kelp::VString& out, int16_t column);
  // A new value for a column of the fetched row (owned by the caller), or null.
  kelp::VValueSingle* CreateVValue(int16_t column, bool asPicture);

  // ioType: 1 input, 2 input-output, 4 output; the sixth value is not read.
  int16_t BindParam(int16_t number, int32_t ioType, int16_t cType, int16_t sqlType, int32_t columnSize,
                    int16_t ignored, EBindOperation operation);
  VODBCParameter* GetParam(int16_t number) const;
  int16_t RebindIfNull(int16_t number);
  int16_t GetBoundParameterCount() const { return fBoundParameters; }

  int16_t SetQueryTimeout(int32_t seconds);
  int16_t GetQueryTimeout(int32_t* seconds);
  int16_t SetMaxRows(int32_t rows);
  int16_t GetMaxRows(int32_t* rows);
  int16_t SetMaxDataLength(int32_t bytes);
  int16_t GetMaxDataLength(int32_t* bytes);
  int16_t xSetAsyncAttr(bool on);
  int16_t GetAsynchronous(bool* on);

  void ProgressStart(const kelp::VString& title, int64_t total);
  // False when the user stopped the fetch (error 9919 reported).
  bool ProgressRun();
  void ProgressStop();
  kelp::VProgressIndicator* GetProgress() const { return fProgress; }

  int16_t Close();
  void DropAllBinds();

  void SetDirectExecution(bool on) { fDirectExecution = on ? 1 : 0; }
  bool IsDirectExecution() const { return fDirectExecution != 0; }
  bool IsPrepared() const { return fPrepared != 0; }
  bool IsExecuted() const { return fExecuted != 0; }
  bool HasResultColumns() const { return fHasResultColumns != 0; }
  int64_t GetAffectedRowCount() const { return fAffectedRows; }
  int32_t GetChunkSize() const { return fChunkSize; }

  VODBCConnection* GetConnection() const { return fConnection; }
  kelp::odbc::Handle GetStatementHandle() const { return fStmt; }
  bool UsesWideCharacters() const { return fConnection->UsesWideCharacters(); }
  bool HasLearnedDateFallback() const { return fDateAsWideText != 0; }
  void LearnDateFallback() { fDateAsWideText = 1; }
  // Pushes the statement's diagnostics (and the connection's when the statement has none).
  void PushErrors() { fConnection->PushODBCStackedErrorsOnQ7ErrorsStack(); }

  // The get-data buffer (Part of reading values): created with 1,032 cleared bytes, or cleared.
  char* _GetClearGetDataBuffer();
  // The buffer after it holds at least size bytes (old bytes kept, new ones cleared); null when
  // memory runs out (the buffer is then unchanged).
  char* _GrowGetDataBufferIfNeeded(int64_t size);
  int64_t GetDataBufferLength() const { return fGetDataLength; }

 private:
  friend class VODBCConnection;
  void FreeGetDataBuffer();
  kelp::VValueSingle* ReadText(int16_t column, int16_t cType, kelp::odbc::Len first, bool& failed);
  kelp::VValueSingle* ReadBinary(int16_t column, kelp::odbc::Len first, bool asPicture, bool& failed);
  int16_t SetStatementAttribute(int32_t attribute, intptr_t value);
  int16_t GetStatementAttribute(int32_t attribute, int32_t* value);

  VODBCConnection* fConnection;  // not owned
  kelp::odbc::Handle fStmt = nullptr;
  uint8_t fDirectExecution = 0;
  int16_t fBoundParameters = 0;  // the sum of the parameters' bound flags
  std::map<int16_t, VODBCDatablock*> fColumns;      // owned
  std::map<int16_t, VODBCParameter*> fParameters;   // owned
  std::string fStatementText;    // the text converted for the driver, with its terminator
  uint8_t fExecuted = 0;
  uint8_t fHasResultColumns = 0;
  uint8_t fRowCountPending = 1;  // 0: one row that carries the affected-row count is still to come
  int64_t fAffectedRows = 0;
  uint8_t fPrepared = 0;
  uint8_t fEndOfData = 1;
  int32_t fQueryTimeout = -1;
  int32_t fChunkSize = 131072;
  uint8_t fChunkSizeKnown = 0;   // fChunkSize was asked for the current result
  uint8_t fDateAsWideText = 0;   // the driver took a date parameter only as SQL_WVARCHAR
  char* fGetData = nullptr;      // the get-data buffer
  int64_t fGetDataLength = 0;
  kelp::VProgressIndicator* fProgress = nullptr;  // one reference
  std::map<int16_t, int16_t> fColumnCTypes;      // column -> C type asked of the driver
};
