// The SQLite layer of the engine: statements, connections, transactions and error mapping.
#include "engine/sqlite_sqlite.h"

#include "engine/strata_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

// ---------------------------------------------------------------------------------------------
// Statements

void Statement::BindText(int index, const VString& text) { BindText(index, text.ToUTF8()); }

void Statement::BindText(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the bind. The
  // explicit size means no terminator is needed.
  Bound(sqlite3_bind_text64(fStmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::BindBlob(int index, const void* data, size_t size) {
  // A zero-length blob must still be a blob, not NULL: SQLite takes a null pointer as NULL.
  static const char kEmpty = 0;
  Bound(sqlite3_bind_blob64(fStmt, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT));
}

// Binds the 16 raw bytes, which UUID reads back only when exactly that many are stored.
void Statement::BindUUID(int index, const VUUID& id) { BindBlob(index, id.GetBytes().data(), VUUID::kSize); }

void Statement::BindBag(int index, const VValueBag* bag) {
  if (!bag || bag->IsEmpty()) {
    BindNull(index);
    return;
  }
  // The bag is written into a memory stream and bound as a blob that SQLite copies, so the stream
  // may die at scope end.
  VMemoryStream stream;
  stream.OpenWriting();
  bag->WriteToStream(&stream);
  stream.CloseWriting();
  BindBlob(index, stream.GetDataPtr(), stream.GetDataSize());
}

VString Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(fStmt, column);
  // The byte count is taken after the text call, which gives the length of that UTF-8 text. A NULL
  // column gives a null pointer and so an empty string.
  int size = sqlite3_column_bytes(fStmt, column);
  return text ? VString(std::string_view(reinterpret_cast<const char*>(text), size_t(size))) : VString();
}

std::string_view Statement::Blob(int column) const {
  const void* data = sqlite3_column_blob(fStmt, column);
  int size = sqlite3_column_bytes(fStmt, column);
  return data ? std::string_view(static_cast<const char*>(data), size_t(size)) : std::string_view();
}

bool Statement::UUID(int column, VUUID& outID) const {
  std::string_view bytes = Blob(column);
  // This also rejects NULL and empty blobs, which have size 0.
  if (bytes.size() != VUUID::kSize) return false;
  outID.FromBuffer(bytes.data());
  return true;
}

VValueBag* Statement::RetainBag(int column) const {
  VRefPtr<VValueBag> bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
  // A NULL column yields an empty bag rather than a failure. On a read failure the VRefPtr
  // releases the half-read bag.
  if (IsNull(column)) return bag.Forget();
  std::string_view bytes = Blob(column);
  VConstPtrStream stream(bytes.data(), bytes.size());
  // A bag that does not read is damage; the caller reports it, so the stream's own error is dropped.
  StErrorContextInstaller silent(false);
  if (stream.OpenReading() != VE_OK || bag->ReadFromStream(&stream) != VE_OK) return nullptr;
  stream.CloseReading();
  return bag.Forget();
}

// ---------------------------------------------------------------------------------------------
// Connections and transactions

int Connection::Open(const std::string& path, int flags) {
  // Any previous connection is closed first. FULLMUTEX lets several threads share the handle.
  Close();
  int rc = sqlite3_open_v2(path.c_str(), &fDB, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    // Extended codes carry more detail in their upper bits; ThrowSQLiteError masks them back to
    // the primary code.
    sqlite3_extended_result_codes(fDB, 1);
    // Engine calls must never wait on another engine's lock: a busy file is answered at once.
    sqlite3_busy_timeout(fDB, 0);
  }
  return rc;
}

void Connection::Close() {
  EndRead();
  if (fDB) sqlite3_close_v2(fDB);
  fDB = nullptr;
}

int Connection::BeginRead() {
  // Nothing is done when a read is already open, there is no connection, or a transaction is
  // already running (autocommit off).
  if (fInRead || !fDB || !sqlite3_get_autocommit(fDB)) return SQLITE_OK;
  // Deferred: the read lock is taken by the first statement and kept until EndRead.
  int rc = Exec("BEGIN");
  fInRead = rc == SQLITE_OK;
  return rc;
}

void Connection::EndRead() {
  // exchange clears the flag and reports whether it was set, so only one caller commits.
  if (!fInRead.exchange(false)) return;
  // If the transaction has already ended, no COMMIT is sent.
  if (fDB && !sqlite3_get_autocommit(fDB)) Exec("COMMIT");
}

int Connection::Prepare(std::string_view sql, Statement& outStatement) {
  // The previous statement is finalized and its recorded bind error cleared, so a reused Statement
  // starts fresh.
  sqlite3_finalize(*outStatement.Out());
  *outStatement.Out() = nullptr;
  outStatement.fBindError = SQLITE_OK;
  int rc = sqlite3_prepare_v2(fDB, sql.data(), int(sql.size()), outStatement.Out(), nullptr);
  // A statement that writes ends the open read transaction before it can run inside it.
  if (rc == SQLITE_OK && fInRead && outStatement && !sqlite3_stmt_readonly(outStatement.Get())) EndRead();
  return rc;
}

int Connection::Exec(const std::string& sql) {
  // The count rises even when the statement fails.
  fExecs.fetch_add(1, std::memory_order_relaxed);
  return sqlite3_exec(fDB, sql.c_str(), nullptr, nullptr, nullptr);
}

Transaction::~Transaction() {
  if (fOpen) fDB.Exec("ROLLBACK");
}

int Transaction::Begin() {
  // The read transaction is ended first, so that the write does not land in it. The gate is taken
  // before BEGIN IMMEDIATE and let go again if BEGIN fails.
  fDB.EndRead();
  if (std::recursive_mutex* gate = fDB.WriteGate()) fGate = std::unique_lock<std::recursive_mutex>(*gate);
  int rc = fDB.Exec("BEGIN IMMEDIATE");
  fOpen = rc == SQLITE_OK;
  if (!fOpen && fGate.owns_lock()) fGate.unlock();
  return rc;
}

int Transaction::Commit() {
  int rc = fDB.Exec("COMMIT");
  // On a failed COMMIT the transaction stays open, holding its gate, until the destructor rolls it
  // back.
  if (rc == SQLITE_OK) {
    fOpen = false;
    if (fGate.owns_lock()) fGate.unlock();
  }
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Errors

VError ThrowSQLiteError(int code, Doing doing, const VString& path, const char* message,
                        std::initializer_list<std::pair<const char*, VString>> more) {
  VError error;
  // Only the low byte, the primary code, is matched. For example, SQLITE_BUSY_SNAPSHOT (517) &
  // 0xFF = 5, which is SQLITE_BUSY, gives VE_DB_FILE_BUSY.
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
      error = VE_DB_FILE_DAMAGED;
      break;
    case SQLITE_NOTADB:
      // A file that is not a database means a refused data file, a wrong structure file, or
      // otherwise damage.
      error = doing == Doing::kOpeningData ? VE_DB_DATA_REFUSED
              : doing == Doing::kOpeningStructure ? VE_DB_NOT_A_STRUCTURE
                                                  : VE_DB_FILE_DAMAGED;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      error = VE_DB_FILE_BUSY;
      break;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      error = VE_DB_FILE_NOT_WRITABLE;
      break;
    case SQLITE_NOMEM:
      error = VE_MEMORY_FULL;
      break;
    case SQLITE_CANTOPEN:
      error = VE_FILE_CANNOT_OPEN;
      break;
    case SQLITE_TOOBIG:
      error = VE_DB_VALUE_TOO_LONG;
      break;
    default:
      error = VE_FILE_IO;
      break;
  }
  StThrowError throwError(error);
  throwError.SetParameter("path", path);
  if (message) throwError.SetParameter("reason", VString(message));
  for (const auto& [name, value] : more) throwError.SetParameter(name, value);
  return error;
}

UnsyncedCommits::UnsyncedCommits(Connection& db, bool lower)
    : fDB(db), fLowered(lower && db.Exec("PRAGMA synchronous=NORMAL") == SQLITE_OK) {}

UnsyncedCommits::~UnsyncedCommits() {
  if (fLowered) fDB.Exec("PRAGMA synchronous=FULL");
}

std::string QuoteIdentifier(std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted += '"';
  // Queries quote their tables and columns each time they are written: the usual name, with no
  // quote in it, goes in whole.
  for (size_t quote; (quote = name.find('"')) != std::string_view::npos; name.remove_prefix(quote + 1))
    quoted.append(name.substr(0, quote + 1)) += '"';
  quoted.append(name);
  quoted += '"';
  return quoted;
}

}  // namespace strata_sqlite
