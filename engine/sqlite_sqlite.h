// A thin layer over the SQLite C interface for the engine: connections, prepared statements and
// the turning of SQLite result codes into engine errors. Private to engine/.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VUUID;
class VValueBag;
}  // namespace kelp

namespace strata_sqlite {

// One prepared statement, finalized with the object. Binding indexes count from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept
      : fStmt(std::exchange(other.fStmt, nullptr)), fBindError(std::exchange(other.fBindError, SQLITE_OK)) {}
  ~Statement() { sqlite3_finalize(fStmt); }

  sqlite3_stmt* Get() const { return fStmt; }
  sqlite3_stmt** Out() { return &fStmt; }
  explicit operator bool() const { return fStmt != nullptr; }

  // A bind SQLite refuses (a value past its length limit would be left NULL) is kept: the next
  // Step answers it without running the statement.
  void BindInt(int index, kelp::sLONG8 value) { Bound(sqlite3_bind_int64(fStmt, index, value)); }
  void BindText(int index, const kelp::VString& text);
  void BindText(int index, std::string_view text);
  void BindBlob(int index, const void* data, size_t size);
  void BindUUID(int index, const kelp::VUUID& id);
  // The bag's stream form, or NULL for a null or empty bag.
  void BindBag(int index, const kelp::VValueBag* bag);
  void BindNull(int index) { Bound(sqlite3_bind_null(fStmt, index)); }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return fBindError != SQLITE_OK ? fBindError : sqlite3_step(fStmt); }
  void Reset() {
    sqlite3_reset(fStmt);
    sqlite3_clear_bindings(fStmt);
    fBindError = SQLITE_OK;
  }

  bool IsNull(int column) const { return sqlite3_column_type(fStmt, column) == SQLITE_NULL; }
  kelp::sLONG8 Int(int column) const { return sqlite3_column_int64(fStmt, column); }
  kelp::VString Text(int column) const;
  std::string_view Blob(int column) const;
  // False when the column does not hold 16 bytes.
  bool UUID(int column, kelp::VUUID& outID) const;
  // A new bag read from the column's stream form (an empty bag for NULL); null when the bytes do not
  // read as a bag.
  kelp::VValueBag* RetainBag(int column) const;

 private:
  friend class Connection;
  void Bound(int rc) {
    if (rc != SQLITE_OK && fBindError == SQLITE_OK) fBindError = rc;
  }

  sqlite3_stmt* fStmt = nullptr;
  int fBindError = SQLITE_OK;  // the first bind refused since the last Reset or Prepare
};

// Resets a statement and clears its bindings when it goes out of scope (a statement kept for
// later use must not keep pointers bound to it).
class StatementReset {
 public:
  explicit StatementReset(Statement& st) : fStatement(st) {}
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;
  ~StatementReset() { fStatement.Reset(); }

 private:
  Statement& fStatement;
};

// One SQLite connection, closed with the object.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  // Opens path (UTF-8) with the SQLITE_OPEN_* flags; answers the SQLite code.
  int Open(const std::string& path, int flags);
  void Close();
  sqlite3* Get() const { return fDB; }
  bool IsOpen() const { return fDB != nullptr; }

  int Prepare(std::string_view sql, Statement& outStatement);
  // Runs one or more statements without results; answers the SQLite code.
  int Exec(const std::string& sql);
  // Rises with every Exec. The engine begins and ends its transactions only through Exec, and the
  // statements of other callers are prepared under an authorizer that refuses transaction
  // statements: while it is unchanged and a transaction is open, that transaction is the same one.
  uint64_t ExecCount() const { return fExecs.load(std::memory_order_relaxed); }
  const char* ErrorMessage() const { return fDB ? sqlite3_errmsg(fDB) : "no connection"; }

  // A read transaction kept open across reads, so that a run of reads takes SQLite's file locks
  // once instead of once per statement. A write must not land inside it (it would wait there,
  // uncommitted, for the next EndRead): Transaction::Begin and the preparation of any statement
  // that writes end it first. The callers of BeginRead and of writes hold the lock that serializes
  // the connection's users. BeginRead answers the SQLite code.
  int BeginRead();
  void EndRead();

  // The write gate of the file: a lock that every write transaction of the engine's connections
  // to one file takes (Transaction takes the connection's), so that the engine's own writers queue
  // behind each other instead of meeting SQLite's busy answer. Null: none.
  void SetWriteGate(std::recursive_mutex* gate) { fGate = gate; }
  std::recursive_mutex* WriteGate() const { return fGate; }

 private:
  sqlite3* fDB = nullptr;
  std::recursive_mutex* fGate = nullptr;
  std::atomic<bool> fInRead{false};  // a read transaction of BeginRead is open
  std::atomic<uint64_t> fExecs{0};
};

// Holds a connection's own mutex across a run of SQLite calls. SQLite takes that mutex in every
// bind, step and column call; held here, each call re-enters a mutex its thread already owns,
// which costs far less than taking it afresh, and the values of sqlite3_column_value may be read
// in between. Taken after the engine's own locks, never before them.
class ConnectionHold {
 public:
  explicit ConnectionHold(Connection& db) : fMutex(db.Get() ? sqlite3_db_mutex(db.Get()) : nullptr) {
    sqlite3_mutex_enter(fMutex);
  }
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;
  ~ConnectionHold() { sqlite3_mutex_leave(fMutex); }

 private:
  sqlite3_mutex* fMutex;  // null when SQLite runs without mutexes
};

// Holds a write transaction (BEGIN IMMEDIATE) and rolls it back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& db) : fDB(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  int Begin();
  int Commit();

 private:
  Connection& fDB;
  bool fOpen = false;
  std::unique_lock<std::recursive_mutex> fGate;  // the connection's write gate, while open
};

// A commit that need not wait for the disk: the connection's safety level goes down for the
// scope when lower is true, and back up at its end whatever happens (SQLite takes the level when
// the transaction begins). Lowered() says whether it went down.
class UnsyncedCommits {
 public:
  UnsyncedCommits(Connection& db, bool lower);
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
  ~UnsyncedCommits();
  bool Lowered() const { return fLowered; }

 private:
  Connection& fDB;
  bool fLowered;
};

// What an error was met doing: SQLite's codes mean different things there.
enum class Doing { kOpeningStructure, kOpeningData, kReading, kWriting };

// Pushes the engine or platform error that fits an SQLite result code met while doing something
// with the file at path, with "path", SQLite's message as "reason" and the more parameters given;
// answers its code.
kelp::VError ThrowSQLiteError(int code, Doing doing, const kelp::VString& path, const char* message,
                              std::initializer_list<std::pair<const char*, kelp::VString>> more = {});

// An SQL identifier in double quotes, inner quotes doubled.
std::string QuoteIdentifier(std::string_view name);

}  // namespace strata_sqlite
