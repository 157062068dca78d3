// StrataFile: one structure or data file of the engine, open on one SQLite connection, with the
// checks that decide whether a file is one of ours and the lock that keeps other engines out.
// Private to engine/.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

#include "engine/sqlite_sqlite.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"

namespace kelp {
class VFile;
}

namespace strata_sqlite {

// The format this engine writes. A file with another major version does not open; a newer minor
// version opens read-only.
constexpr kelp::uLONG kFormatMajor = 1;
constexpr kelp::uLONG kFormatMinor = 0;
// PRAGMA application_id of every file of ours ('Q7DB').
constexpr kelp::sLONG kApplicationID = 0x51374442;

enum class FileKind { kStructure, kData };

// Reads size bytes at offset of the file at systemPath, through the descriptor this process holds
// on it when it holds the file open (a descriptor of our own closed on such a file would drop its
// locks), else through a descriptor of its own. Answers the bytes read, or -1.
ssize_t ReadFileBytes(const std::string& systemPath, kelp::uLONG8 offset, void* buffer, size_t size);
// What the first 100 bytes of a file say it is: an SQLite file of ours (our application id), an
// SQLite file of someone else, or no SQLite file at all (too short, or without the magic).
enum class FileHeader { kOurs, kOtherSQLite, kNotSQLite };
FileHeader ClassifyHeader(const unsigned char* header, size_t size);
// Whether this process holds the file open as a structure or data file of a base.
bool IsHeldOpen(const std::string& systemPath);
// The URI of a read-only look at a file that takes no lock and creates no WAL file: it reads the
// main file only (what a WAL beside it holds is not seen).
std::string PeekURI(const std::string& systemPath);

// Every file holds q7_file (kind and version) and q7_data (the identity of its data, the structure
// the data belongs to, the data's property bag, and the catalog of its data tables). A structure
// file adds the catalog of its two bases (q7_base, q7_table, q7_field, q7_relation, q7_index):
// catalog 0 is the structure, catalog 1 the structure base whose data is this same file.
class StrataFile : public kelp::IRefCountable {
 public:
  // Opens a file of ours of the kind expected. Refusals leave the file as it was: the checks read it
  // through a separate read-only connection before the working connection opens. For a data file,
  // expectedStructure is the UUID its data must belong to. Answers VE_OK and the file, or an error
  // already pushed.
  static kelp::VError Open(const kelp::VFile* file, FileKind expected, bool writable, bool allowNewerMinor,
                           const kelp::VUUID* expectedStructure, kelp::VRefPtr<StrataFile>& outFile);
  // Creates a new file of that kind, never replacing one, with its empty schema, its q7_file row and
  // its q7_data row (a new data UUID; structureID as the structure it belongs to). A failure leaves
  // no file. The file is open writable.
  static kelp::VError Create(const kelp::VFile* file, FileKind kind, const kelp::VUUID& structureID,
                             kelp::VRefPtr<StrataFile>& outFile);
  // Whether Open would take the file as one of expectedStructure's, looked at without opening or
  // changing it: VE_DB_DATA_REFUSED (or VE_DB_NOT_A_STRUCTURE) for a file that is not ours or is
  // another structure's, VE_DB_FILE_BUSY when its lock (exclusive when writable) is held, with the
  // path; the errors of a missing or damaged file as Open gives them. A file this process holds
  // is not looked into: busy when Open would refuse its lock, else VE_OK. Versions and write
  // access are left to Open.
  static kelp::VError CheckOpenable(const kelp::VFile* file, FileKind expected, bool writable,
                                    const kelp::VUUID& expectedStructure);
  // Reads the kind, version, identity (a structure's UUID, a data file's UUID) and data bag of a
  // file without opening it for work.
  static kelp::VError Peek(const kelp::VFile* file, FileKind& outKind, kelp::uLONG8& outVersion,
                           kelp::VUUID& outIdentity, kelp::VValueBag** outBag);
  // The UUID of the structure a structure file holds (catalog 0); null for a data file.
  kelp::VUUID ReadStructureID();

  Connection& DB() { return fDB; }
  // The path as SQLite opens it, for another connection of the engine to the same file (SQLite
  // shares the file's locks between the connections of a process).
  const std::string& SystemPath() const { return fSystemPath; }
  // The write gate of the file (Connection::SetWriteGate), which the working connection uses.
  std::recursive_mutex& WriteGate() { return fGate; }
  const kelp::VString& GetPath() const { return fPath; }
  FileKind GetKind() const { return fKind; }
  bool IsWritable() const { return fWritable; }
  const kelp::VUUID& GetDataID() const { return fDataID; }
  const kelp::VUUID& GetStructureID() const { return fStructureID; }

  // The data's property bag (q7_data.extra): a new reference, an empty bag when none; null with the
  // error pushed when it cannot be read.
  kelp::VValueBag* RetainDataBag(kelp::VError* outErr);
  // Stores a copy of bag (null or empty clears it). waitForDisk false: the commit is not synced
  // (the caller sees that a later commit is).
  kelp::VError SetDataBag(const kelp::VValueBag* bag, bool waitForDisk = true);

  // Whether file names this open file (by device and inode: a symbolic link or another spelling of
  // its path is the same file).
  bool IsFile(const kelp::VFile* file) const;
  // Pushes the error for an SQLite code met on this file; answers it.
  kelp::VError Throw(int code, Doing doing) const;
  // Writes the WAL into the file; truncate also empties the WAL. Nothing while checkpoints are held.
  void Checkpoint(bool truncate);
  // While held, the main file does not change: the WAL is written into it and emptied first (false
  // when that could not be done whole: nothing is held then), and no checkpoint runs until released.
  bool HoldCheckpoints(bool hold);
  // The descriptor the file's lock keeps open, for reading the file (-1 when closed).
  int ReadDescriptor() const { return fLockFD; }
  void SetCacheSize(kelp::sLONG8 kibibytes);
  // Closes the connection and drops the lock. Idempotent.
  void Close();
  // Closes and removes the file and its WAL files (a creation that failed).
  void CloseAndDelete();
  bool IsOpen() const { return fDB.IsOpen(); }

 protected:
  ~StrataFile() override { Close(); }

 private:
  StrataFile() = default;
  kelp::VError Configure(bool created);

  std::recursive_mutex fGate;  // before fDB: the connection points at it
  Connection fDB;
  kelp::VString fPath;       // the file's path, for errors
  std::string fSystemPath;   // the same as the system takes it
  FileKind fKind = FileKind::kData;
  bool fWritable = false;
  int fLockFD = -1;          // holds the flock that keeps other engines out; -1 when closed
  std::atomic<bool> fCheckpointsHeld{false};
  dev_t fDevice = 0;         // the file's identity, whatever path names it
  ino_t fInode = 0;
  kelp::VUUID fDataID;       // q7_data.data_uuid
  kelp::VUUID fStructureID;  // q7_data.structure_uuid
};

}  // namespace strata_sqlite
