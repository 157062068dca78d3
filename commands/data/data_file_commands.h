// The commands on the data file, its log file and the engine's table upkeep: the data file's path
// and segments, the log file's path and its choice, the opening of another data file or database,
// the tables that can be brought back and bringing one back, a table's fragmentation, the journaled
// tables without primary key, and the primary key check.
#pragma once

struct runtimeq7Link;
namespace kelp {
class VFilePath;
class VString;
}  // namespace kelp

// Data file path (490): [segment (no effect)] [; *]: the data file of the running code's database
// (with *, the application database's); the application's when that database has none.
void do_DataFile(runtimeq7Link* link);
// Data segments (527): text array [; *]: one element, the data file's path (none without one).
void do_DataSegmentsList(runtimeq7Link* link);
// Log file path (928): the application database's journal file; OK 0 and empty without one.
void do_LogFile(runtimeq7Link* link);
// Dropped tables (1125) into a text array, and one brought back by name (1126) with its records.
void do_GetListOfTablesToBeResurected(runtimeq7Link* link);
void do_ResurectTable(runtimeq7Link* link);
// Table fragmentation (1127): table -> percentage of fragmented records (0 without a table).
void do_GetTableFragmentation(runtimeq7Link* link);
// Add data segment (361): a data file has one segment here: OK 0, nothing else.
void do_addnewdataseg(runtimeq7Link* link);
// Rebuild lost structure (1128): data file path; structure file path to write from the definitions
// the data file keeps. The engine reports its own errors.
void do_RebuildMissingStructure(runtimeq7Link* link);
// Journaled tables without primary key (1308) and the primary key check (1309), as objects
// {"tables": [{"ID", "name", "primaryKeyValidityState"}]}.
void do_SomeTablesCannotBeLogged(runtimeq7Link* link);
void do_CheckPrimaryKeys(runtimeq7Link* link);
// Choose log file (345): path, or *. * stops the host database's journal now (OK 1 unless the
// engine refuses); a path becomes the journal the next backup starts, stored in the data file and
// opened by nobody yet (OK 1). A path the next backup could not use is refused here, with OK 0 and
// the current journal untouched: an existing folder's path, a folder that is missing or not
// writable, an existing file that is not a journal of this data file. An empty text opens the save
// dialog (cancelled without a display: OK 0). On a client the server is asked (request 46).
void do_setlogfile(runtimeq7Link* link);
// Open other data file (312) and Create other data file (313): data file path (empty: the one the
// application was started with). The application restarts on that file once the running code
// ends; the command returns at once with OK 1. The file is checked first, so that the running data
// file is never left for one that will not open: it must end in ".Q7D" (-37); for 312 exist (-43)
// as a data file of this structure that this engine can open for writing (the engine's refusal, or
// -61 for a read-only file); for 313 not exist (-48) in an existing writable folder (-120, -61).
// Syntax error 33 without an application database or on a client.
void do_OpenDatafile(runtimeq7Link* link);
// Open other database (1321): database path. An application with an engine never switches
// databases: -43, -120 or -37 when the path names no database, then always -10509 with the text as
// "database_name".
void do_OpenDatabase(runtimeq7Link* link);

// The client's side of 345 and 928: request 46 with the path (empty for *), true when the server
// answers error 0; request 51, true when the server gives a path. Without a server connection both
// answer false.
bool AskServerToSetLogFile(const kelp::VString& path);
bool AskServerForLogFile(kelp::VString& outPath);

// What opening another data file asks of the application, which installs it while it runs.
class IQ7DataFileRestarter {
 public:
  virtual ~IQ7DataFileRestarter() = default;
  // The data file of the application's start-up parameters; empty when they name none.
  virtual bool GetStartupDataFile(kelp::VFilePath& outPath) = 0;
  // Restarts the application, once the running code ends, on a restart copy of the start-up
  // parameters with dataFile (made at the restart when create). False when there is nothing to
  // reopen (no parameters): nothing happens then.
  virtual bool RestartOnDataFile(const kelp::VFilePath& dataFile, bool create) = 0;
};
// Installs restarter (borrowed; null: none, and 312 and 313 answer OK 0).
void SetDataFileRestarter(IQ7DataFileRestarter* restarter);
IQ7DataFileRestarter* GetDataFileRestarter();
