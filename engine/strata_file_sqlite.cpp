// Opening, checking, creating and locking the engine's SQLite files.
#include "engine/strata_file_sqlite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/strata_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

const char kSchemaCommon[] =
    "CREATE TABLE q7_file(kind TEXT NOT NULL, major INTEGER NOT NULL, minor INTEGER NOT NULL);"
    "CREATE TABLE q7_data(data_uuid BLOB NOT NULL, structure_uuid BLOB NOT NULL, extra BLOB);"
    "CREATE TABLE q7_datatable(uuid BLOB PRIMARY KEY, sql_name TEXT NOT NULL, last_number INTEGER NOT NULL,"
    " last_name TEXT NOT NULL, definition BLOB);"
    "CREATE TABLE q7_seq(table_uuid BLOB PRIMARY KEY, next_record INTEGER NOT NULL DEFAULT 0,"
    " next_sequence INTEGER NOT NULL DEFAULT 1);";

const char kSchemaStructure[] =
    "CREATE TABLE q7_base(catalog INTEGER PRIMARY KEY, uuid BLOB NOT NULL, stamp INTEGER NOT NULL,"
    " dialect INTEGER NOT NULL, collation_locale TEXT NOT NULL, options INTEGER NOT NULL, extra BLOB,"
    " definition BLOB);"
    "CREATE TABLE q7_table(catalog INTEGER NOT NULL, number INTEGER NOT NULL, uuid BLOB NOT NULL,"
    " name TEXT NOT NULL, stamp INTEGER NOT NULL, definition BLOB, extra BLOB, PRIMARY KEY(catalog, number));"
    "CREATE TABLE q7_field(catalog INTEGER NOT NULL, table_number INTEGER NOT NULL, number INTEGER NOT NULL,"
    " uuid BLOB NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL, stamp INTEGER NOT NULL, definition BLOB,"
    " extra BLOB, PRIMARY KEY(catalog, table_number, number));"
    "CREATE TABLE q7_relation(catalog INTEGER NOT NULL, uuid BLOB NOT NULL, source BLOB NOT NULL,"
    " destination BLOB NOT NULL, definition BLOB, extra BLOB, PRIMARY KEY(catalog, uuid));"
    "CREATE TABLE q7_index(catalog INTEGER NOT NULL, uuid BLOB NOT NULL, definition BLOB NOT NULL,"
    " PRIMARY KEY(catalog, uuid));";

const char* KindText(FileKind kind) { return kind == FileKind::kStructure ? "structure" : "data"; }

VError NotOurs(FileKind expected, const VString& path) {
  StThrowError error(expected == FileKind::kStructure ? VE_DB_NOT_A_STRUCTURE : VE_DB_DATA_REFUSED);
  error.SetParameter("path", path);
  return error.GetError();
}

VError ThrowWithPath(VError code, const VString& path, const char* reason = nullptr) {
  StThrowError error(code);
  error.SetParameter("path", path);
  if (reason) error.SetParameter("reason", VString(reason));
  return code;
}

// True when the file and its folder can be written. A file without any write bit counts as locked
// even for a user whom the system would let write it: that is how a user locks a file here.
bool CanWrite(const std::string& systemPath) {
  struct stat info;
  if (stat(systemPath.c_str(), &info) != 0) return false;
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
  if (access(systemPath.c_str(), W_OK) != 0) return false;
  // The WAL and its index are created beside the file.
  std::string folder = systemPath.substr(0, systemPath.find_last_of('/') + 1);
  return access(folder.empty() ? "." : folder.c_str(), W_OK) == 0;
}

// The files this process holds open, by device and inode (a path is only one spelling of a file:
// a symbolic link or another path may name the same one). POSIX locks belong to the process and
// the file, and closing any descriptor on the file drops all of them, SQLite's included: a file
// in this table is never opened or closed again by the engine, only read through the descriptor
// kept here, which holds the engine's own lock (a flock, which no other descriptor's close drops).
struct HeldFile {
  dev_t fDevice = 0;
  ino_t fInode = 0;
  int fFD = -1;           // the lock's descriptor
  bool fExclusive = false;
  int fHolders = 0;       // StrataFiles sharing it (read-only openings only)
};

// Never destroyed: a base closed by another static's destructor or an exit handler still finds them.
std::mutex& HeldFilesMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::vector<HeldFile>& HeldFiles() {
  static std::vector<HeldFile>* files = new std::vector<HeldFile>;
  return *files;
}

// The held file at systemPath, or null (the caller holds HeldFilesMutex).
HeldFile* FindHeld(const std::string& systemPath) {
  struct stat info;
  if (stat(systemPath.c_str(), &info) != 0) return nullptr;
  for (HeldFile& held : HeldFiles())
    if (held.fDevice == info.st_dev && held.fInode == info.st_ino) return &held;
  return nullptr;
}

}  // namespace

ssize_t ReadFileBytes(const std::string& systemPath, uLONG8 offset, void* buffer, size_t size) {
  std::lock_guard<std::mutex> guard(HeldFilesMutex());
  if (HeldFile* held = FindHeld(systemPath)) return pread(held->fFD, buffer, size, off_t(offset));
  int fd = open(systemPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = pread(fd, buffer, size, off_t(offset));
  close(fd);
  return got;
}

FileHeader ClassifyHeader(const unsigned char* header, size_t size) {
  if (size < 100 || std::memcmp(header, "SQLite format 3", 16) != 0) return FileHeader::kNotSQLite;
  // The application id is a big-endian 32-bit number at offset 68.
  uLONG id = (uLONG(header[68]) << 24) | (uLONG(header[69]) << 16) | (uLONG(header[70]) << 8) | header[71];
  return id == uLONG(kApplicationID) ? FileHeader::kOurs : FileHeader::kOtherSQLite;
}

bool IsHeldOpen(const std::string& systemPath) {
  std::lock_guard<std::mutex> guard(HeldFilesMutex());
  return FindHeld(systemPath) != nullptr;
}

namespace {

// Reads the SQLite header: false when the file is not an SQLite database written by this engine.
// This happens before SQLite sees the file, so that a foreign file is never touched.
bool HasOurHeader(const std::string& systemPath) {
  unsigned char header[100];
  ssize_t got = ReadFileBytes(systemPath, 0, header, sizeof header);
  return got > 0 && ClassifyHeader(header, size_t(got)) == FileHeader::kOurs;
}

// Takes the engine lock of a file: exclusive for a writable opening, shared for a read-only one.
// It is a flock on a descriptor of our own, independent of SQLite's byte-range locks, so an SQLite
// tool can still read the file while an engine has it open. A file this process holds already is
// refused without a new descriptor, unless both openings are read-only (they share the lock).
// Answers the descriptor or -1; outDevice and outInode identify the file.
int TakeLock(const std::string& systemPath, bool exclusive, dev_t& outDevice, ino_t& outInode) {
  std::lock_guard<std::mutex> guard(HeldFilesMutex());
  if (HeldFile* held = FindHeld(systemPath)) {
    if (exclusive || held->fExclusive) return -1;
    ++held->fHolders;
    outDevice = held->fDevice;
    outInode = held->fInode;
    return held->fFD;
  }
  int fd = open(systemPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    close(fd);  // nobody in this process holds the file: no lock of ours goes with it
    return -1;
  }
  HeldFiles().push_back({info.st_dev, info.st_ino, fd, exclusive, 1});
  outDevice = info.st_dev;
  outInode = info.st_ino;
  return fd;
}

// How this process holds a file: 0 not at all, 1 shared, 2 exclusively.
int HeldState(const std::string& systemPath) {
  std::lock_guard<std::mutex> guard(HeldFilesMutex());
  HeldFile* held = FindHeld(systemPath);
  return !held ? 0 : held->fExclusive ? 2 : 1;
}

// Whether TakeLock could take the lock of a file this process does not hold, without keeping it:
// the lock is taken on a descriptor of our own and given back at once.
bool CouldTakeLock(const std::string& systemPath, bool exclusive) {
  std::lock_guard<std::mutex> guard(HeldFilesMutex());
  if (FindHeld(systemPath)) return false;
  int fd = open(systemPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
  close(fd);  // nobody in this process holds the file: no lock of ours goes with it
  return free;
}

// Gives up one holder of the lock taken by TakeLock; the descriptor closes with the last one,
// after SQLite closed its own.
void DropLock(int fd) {
  std::lock_guard<std::mutex> guard(HeldFilesMutex());
  auto& files = HeldFiles();
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->fFD != fd) continue;
    if (--it->fHolders <= 0) {
      close(fd);
      files.erase(it);
    }
    return;
  }
}

// The URI of a read-only look at the file that takes no lock and creates no WAL file: it reads the
// main file only, which holds everything we check (a creation and every close checkpoint it).
}  // namespace

std::string PeekURI(const std::string& systemPath) {
  std::string uri = "file:";
  for (char c : systemPath) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(uBYTE(c)));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri + "?mode=ro&immutable=1";
}

namespace {

struct Identity {
  FileKind fKind = FileKind::kData;
  uLONG fMajor = 0;
  uLONG fMinor = 0;
  VUUID fDataID;
  VUUID fStructureID;
  VUUID fIdentity;  // a structure's UUID (its catalog 0), a data file's UUID
  VRefPtr<VValueBag> fBag;
};

// Reads q7_file and q7_data through a connection; SQLite's code or SQLITE_CORRUPT when the rows
// are missing or malformed (the header said the file is ours, so anything else is damage).
int ReadIdentity(Connection& db, Identity& out) {
  Statement st;
  int rc = db.Prepare("SELECT kind, major, minor FROM q7_file", st);
  if (rc != SQLITE_OK) return (rc & 0xFF) == SQLITE_ERROR ? SQLITE_CORRUPT : rc;
  rc = st.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
  VString kind = st.Text(0);
  if (kind == VString("structure"))
    out.fKind = FileKind::kStructure;
  else if (kind == VString("data"))
    out.fKind = FileKind::kData;
  else
    return SQLITE_CORRUPT;
  out.fMajor = uLONG(st.Int(1));
  out.fMinor = uLONG(st.Int(2));
  rc = db.Prepare("SELECT data_uuid, structure_uuid, extra FROM q7_data", st);
  if (rc != SQLITE_OK) return (rc & 0xFF) == SQLITE_ERROR ? SQLITE_CORRUPT : rc;
  rc = st.Step();
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
  if (!st.UUID(0, out.fDataID) || !st.UUID(1, out.fStructureID)) return SQLITE_CORRUPT;
  out.fBag = VRefPtr<VValueBag>::Adopt(st.RetainBag(2));
  if (!out.fBag) return SQLITE_CORRUPT;
  out.fIdentity = out.fDataID;
  if (out.fKind == FileKind::kStructure) {
    rc = db.Prepare("SELECT uuid FROM q7_base WHERE catalog = 0", st);
    if (rc != SQLITE_OK) return (rc & 0xFF) == SQLITE_ERROR ? SQLITE_CORRUPT : rc;
    rc = st.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
    if (!st.UUID(0, out.fIdentity)) return SQLITE_CORRUPT;
  }
  return SQLITE_OK;
}

// Looks at a file without keeping it: header, then identity through an immutable connection.
VError Inspect(const std::string& systemPath, const VString& path, FileKind expected, Identity& out) {
  if (!HasOurHeader(systemPath)) return NotOurs(expected, path);
  // A WAL left with content (by an engine that did not close) holds changes the main file lacks:
  // then the look goes through SQLite's own reading of the WAL.
  struct stat wal;
  bool walHasContent = stat((systemPath + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
  Connection peek;
  int rc = walHasContent ? peek.Open(systemPath, SQLITE_OPEN_READONLY)
                         : peek.Open(PeekURI(systemPath), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (rc == SQLITE_OK) rc = ReadIdentity(peek, out);
  if (rc != SQLITE_OK) {
    std::string message = peek.IsOpen() ? peek.ErrorMessage() : sqlite3_errstr(rc);
    // The header is ours: a file SQLite will not read is a damaged one.
    if ((rc & 0xFF) == SQLITE_NOTADB) rc = SQLITE_CORRUPT;
    return ThrowSQLiteError(rc, Doing::kReading, path, message.c_str());
  }
  return VE_OK;
}

// Checks the file's path and existence; fills the system path.
VError CheckFile(const VFile* file, std::string& outSystemPath) {
  if (!file || !file->GetPath().IsFile()) return _ThrowError(VE_INVALID_PARAMETER);
  outSystemPath = GetSystemPath(file->GetPath());
  if (!file->Exists()) return ThrowFileError(VE_FILE_NOT_FOUND, file->GetPath());
  return VE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

VError StrataFile::Open(const VFile* file, FileKind expected, bool writable, bool allowNewerMinor,
                        const VUUID* expectedStructure, VRefPtr<StrataFile>& outFile) {
  outFile = nullptr;
  std::string systemPath;
  if (VError error = CheckFile(file, systemPath)) return error;
  const VString& path = file->GetPath().GetPath();

  Identity identity;
  if (VError error = Inspect(systemPath, path, expected, identity)) return error;
  if (identity.fKind != expected && !(expected == FileKind::kData && identity.fKind == FileKind::kStructure))
    return NotOurs(expected, path);
  // The data of a structure file is its structure base's: a structure file opens as data only for
  // a base made from that structure base's definition (whose UUID it carries).
  if (expectedStructure && identity.fStructureID != *expectedStructure) return NotOurs(expected, path);
  if (identity.fMajor != kFormatMajor || (writable && identity.fMinor > kFormatMinor && !allowNewerMinor))
    return ThrowWithPath(VE_DB_NEWER_VERSION, path);
  if (writable && !CanWrite(systemPath)) return ThrowWithPath(VE_DB_FILE_NOT_WRITABLE, path);

  VRefPtr<StrataFile> opened = VRefPtr<StrataFile>::Adopt(new StrataFile);
  opened->fPath = path;
  opened->fSystemPath = systemPath;
  opened->fKind = identity.fKind;
  opened->fWritable = writable;
  opened->fDataID = identity.fDataID;
  opened->fStructureID = identity.fStructureID;
  opened->fLockFD = TakeLock(systemPath, writable, opened->fDevice, opened->fInode);
  if (opened->fLockFD < 0) return ThrowWithPath(VE_DB_FILE_BUSY, path);

  int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  int rc = opened->fDB.Open(systemPath, flags);
  if (rc != SQLITE_OK) return opened->Throw(rc, Doing::kReading);
  if (writable && sqlite3_db_readonly(opened->fDB.Get(), "main") == 1) return ThrowWithPath(VE_DB_FILE_NOT_WRITABLE, path);
  if (VError error = opened->Configure(false)) return error;
  outFile = opened;
  return VE_OK;
}

VError StrataFile::CheckOpenable(const VFile* file, FileKind expected, bool writable, const VUUID& expectedStructure) {
  std::string systemPath;
  if (VError error = CheckFile(file, systemPath)) return error;
  const VString& path = file->GetPath().GetPath();
  // A file this process holds is not looked into (closing a descriptor on it would drop the locks
  // SQLite holds on it): busy when TakeLock would refuse it, else left to Open.
  if (int held = HeldState(systemPath)) return writable || held == 2 ? ThrowWithPath(VE_DB_FILE_BUSY, path) : VE_OK;
  Identity identity;
  if (VError error = Inspect(systemPath, path, expected, identity)) return error;
  if (identity.fKind != expected && !(expected == FileKind::kData && identity.fKind == FileKind::kStructure))
    return NotOurs(expected, path);
  if (identity.fStructureID != expectedStructure) return NotOurs(expected, path);
  if (!CouldTakeLock(systemPath, writable)) return ThrowWithPath(VE_DB_FILE_BUSY, path);
  return VE_OK;
}

VError StrataFile::Peek(const VFile* file, FileKind& outKind, uLONG8& outVersion, VUUID& outIdentity,
                        VValueBag** outBag) {
  if (outBag) *outBag = nullptr;
  std::string systemPath;
  if (VError error = CheckFile(file, systemPath)) return error;
  Identity identity;
  if (VError error = Inspect(systemPath, file->GetPath().GetPath(), FileKind::kStructure, identity)) return error;
  outKind = identity.fKind;
  outVersion = (uLONG8(identity.fMajor) << 32) | identity.fMinor;
  outIdentity = identity.fIdentity;
  if (outBag) *outBag = identity.fBag.Forget();
  return VE_OK;
}

VError StrataFile::Configure(bool created) {
  fDB.SetWriteGate(&fGate);
  // A structure holds the design: it gets the same durability as the data.
  std::string pragmas = "PRAGMA foreign_keys=OFF; PRAGMA synchronous=FULL;";
  if (fWritable) pragmas = "PRAGMA journal_mode=WAL;" + pragmas;
  if (created) pragmas = "PRAGMA application_id=" + std::to_string(kApplicationID) + ";" + pragmas;
  int rc = fDB.Exec(pragmas);
  return rc == SQLITE_OK ? VE_OK : Throw(rc, fWritable ? Doing::kWriting : Doing::kReading);
}

// ---------------------------------------------------------------------------------------------
// Creation

VError StrataFile::Create(const VFile* file, FileKind kind, const VUUID& structureID, VRefPtr<StrataFile>& outFile) {
  outFile = nullptr;
  if (!file || !file->GetPath().IsFile()) return _ThrowError(VE_INVALID_PARAMETER);
  // Made empty and exclusively first, so that an existing file is never replaced.
  if (VError error = file->Create()) return error;

  VRefPtr<StrataFile> created = VRefPtr<StrataFile>::Adopt(new StrataFile);
  created->fPath = file->GetPath().GetPath();
  created->fSystemPath = GetSystemPath(file->GetPath());
  created->fKind = kind;
  created->fWritable = true;
  created->fLockFD = TakeLock(created->fSystemPath, true, created->fDevice, created->fInode);
  if (created->fLockFD < 0) {
    created->CloseAndDelete();
    return ThrowWithPath(VE_DB_FILE_BUSY, created->fPath);
  }
  VError error = VE_OK;
  int rc = created->fDB.Open(created->fSystemPath, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) error = created->Throw(rc, Doing::kWriting);
  if (!error) error = created->Configure(true);
  if (!error) {
    if (VError uuidError = created->fDataID.Regenerate()) error = uuidError;
    created->fStructureID = structureID;
  }
  if (!error) {
    Transaction transaction(created->fDB);
    std::string schema = kSchemaCommon;
    if (kind == FileKind::kStructure) schema += kSchemaStructure;
    rc = transaction.Begin();
    if (rc == SQLITE_OK) rc = created->fDB.Exec(schema);
    Statement st;
    if (rc == SQLITE_OK) rc = created->fDB.Prepare("INSERT INTO q7_file VALUES(?, ?, ?)", st);
    if (rc == SQLITE_OK) {
      st.BindText(1, std::string_view(KindText(kind)));
      st.BindInt(2, kFormatMajor);
      st.BindInt(3, kFormatMinor);
      rc = st.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(created->fDB.Get());
    }
    if (rc == SQLITE_OK) rc = created->fDB.Prepare("INSERT INTO q7_data VALUES(?, ?, NULL)", st);
    if (rc == SQLITE_OK) {
      st.BindUUID(1, created->fDataID);
      st.BindUUID(2, structureID);
      rc = st.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(created->fDB.Get());
    }
    if (rc == SQLITE_OK) rc = transaction.Commit();
    if (rc != SQLITE_OK) error = created->Throw(rc, Doing::kWriting);
  }
  if (error) {
    created->CloseAndDelete();
    return error;
  }
  created->Checkpoint(true);
  outFile = created;
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Life

VUUID StrataFile::ReadStructureID() {
  VUUID id;
  Statement st;
  if (fKind == FileKind::kStructure && fDB.IsOpen() &&
      fDB.Prepare("SELECT uuid FROM q7_base WHERE catalog = 0", st) == SQLITE_OK && st.Step() == SQLITE_ROW)
    st.UUID(0, id);
  return id;
}

VValueBag* StrataFile::RetainDataBag(VError* outErr) {
  VError error = VE_OK;
  VValueBag* bag = nullptr;
  Statement st;
  int rc = fDB.IsOpen() ? fDB.Prepare("SELECT extra FROM q7_data", st) : SQLITE_MISUSE;
  if (rc == SQLITE_OK) rc = st.Step();
  if (rc == SQLITE_ROW) {
    bag = st.RetainBag(0);
    if (!bag) error = ThrowSQLiteError(SQLITE_CORRUPT, Doing::kReading, fPath, "the data's property bag does not read");
  } else {
    error = Throw(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc, Doing::kReading);
  }
  if (outErr) *outErr = error;
  return bag;
}

VError StrataFile::SetDataBag(const VValueBag* bag, bool waitForDisk) {
  if (!fWritable || !fDB.IsOpen()) return ThrowWithPath(VE_DB_FILE_NOT_WRITABLE, fPath);
  UnsyncedCommits safety(fDB, !waitForDisk);
  Statement st;
  int rc = fDB.Prepare("UPDATE q7_data SET extra = ?", st);
  if (rc == SQLITE_OK) {
    st.BindBag(1, bag);
    rc = st.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(fDB.Get());
  }
  return rc == SQLITE_OK ? VE_OK : Throw(rc, Doing::kWriting);
}

bool StrataFile::IsFile(const VFile* file) const {
  if (!file || fLockFD < 0) return false;
  struct stat info;
  return stat(GetSystemPath(file->GetPath()).c_str(), &info) == 0 && info.st_dev == fDevice && info.st_ino == fInode;
}

VError StrataFile::Throw(int code, Doing doing) const {
  return ThrowSQLiteError(code, doing, fPath, fDB.IsOpen() ? fDB.ErrorMessage() : sqlite3_errstr(code));
}

bool StrataFile::HoldCheckpoints(bool hold) {
  if (!fDB.IsOpen() || !fWritable) return true;
  if (!hold) {
    fCheckpointsHeld = false;
    fDB.Exec("PRAGMA wal_autocheckpoint=1000");
    return true;
  }
  fDB.EndRead();
  int log = 0, done = 0;
  int rc = sqlite3_wal_checkpoint_v2(fDB.Get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
  if (rc != SQLITE_OK || log != done) return false;
  fCheckpointsHeld = true;
  fDB.Exec("PRAGMA wal_autocheckpoint=0");
  return true;
}

void StrataFile::Checkpoint(bool truncate) {
  if (fCheckpointsHeld) return;
  if (fDB.IsOpen() && fWritable)
    sqlite3_wal_checkpoint_v2(fDB.Get(), nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                              nullptr, nullptr);
}

void StrataFile::SetCacheSize(sLONG8 kibibytes) {
  if (fDB.IsOpen()) fDB.Exec("PRAGMA cache_size=-" + std::to_string(kibibytes < 64 ? 64 : kibibytes));
}

void StrataFile::Close() {
  // Everything goes into the main file, so that the next look at it (and any SQLite tool that
  // reads only the main file) finds it complete.
  Checkpoint(true);
  fDB.Close();
  if (fLockFD >= 0) DropLock(fLockFD);
  fLockFD = -1;
}

void StrataFile::CloseAndDelete() {
  fDB.Close();
  unlink(fSystemPath.c_str());
  unlink((fSystemPath + "-wal").c_str());
  unlink((fSystemPath + "-shm").c_str());
  if (fLockFD >= 0) DropLock(fLockFD);
  fLockFD = -1;
}

}  // namespace strata_sqlite
