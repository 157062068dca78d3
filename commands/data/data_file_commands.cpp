// The data file, log file and table upkeep commands, over the engine base of the process's data
// context.
#include "commands/data/data_file_commands.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "commands/xml/dom_command_support.h"
#include "core/text/file_kinds.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_journal.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/q7_database.h"
#include "structure/q7_request.h"
#include "tools/backup/backup_settings.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Null when the link has no language context; otherwise that context's base context.
VDBBaseContext* BaseContextOf(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return context ? context->GetBaseContext() : nullptr;
}

// The engine base of the process's data context and its engine context; false without them.
bool EngineOf(runtimeq7Link* link, CStrataBase*& outBase, CStrataBaseContext*& outContext) {
  // True needs both the base context and its database's engine base, but the engine context is not
  // checked and may come back null even when the result is true.
  VDBBaseContext* base = BaseContextOf(link);
  VQ7Database* database = base ? base->GetDatabase() : nullptr;
  outBase = database ? database->GetStrataBase() : nullptr;
  outContext = base ? base->GetStrataBaseContext() : nullptr;
  return outBase != nullptr && base != nullptr;
}

// The data file's full path; on a client, the name the server gave.
VString DataFilePathOf(VQ7Database* database) {
  // A remote database has no local file, so only the data file name the server reported is
  // returned, not a local path.
  if (database && database->IsRemote()) {
    VString name;
    database->GetDataFileName(name, false);
    return name;
  }
  // Empty text when there is no database or it has no data file; callers treat empty as "not
  // found".
  kelp::VFile* file = database ? database->GetDataFile() : nullptr;
  return file ? file->GetPath().GetPath() : VString();
}

}  // namespace

// A "*" as the first or second parameter asks for the application database's data file. If the
// chosen database gives no path, the application database's path is used instead.
void do_DataFile(runtimeq7Link* link) {
  const bool star = IsStarParam(link, 1) || IsStarParam(link, 2);
  VQ7Database* database = star ? VQ7Database::GetApplicationDatabase() : link->GetDatabase();
  VString path = DataFilePathOf(database);
  if (path.IsEmpty()) path = DataFilePathOf(VQ7Database::GetApplicationDatabase());
  returnString(link, path);
}

// The text array in parameter 1 gets exactly one element, the data file path, or none when no path
// is known; "*" is looked for only as the second parameter.
void do_DataSegmentsList(runtimeq7Link* link) {
  VQ7Database* database = IsStarParam(link, 2) ? VQ7Database::GetApplicationDatabase() : link->GetDatabase();
  const VString path = DataFilePathOf(database);
  std::vector<VString> paths;
  if (!path.IsEmpty()) paths.push_back(path);
  dom_commands::FillTextArray(link, 1, paths);
}

// On a client, OK and the path come from the server's reply. Locally, the journal of the
// application database's engine base is read, and OK is 1 only when a non-empty path was found.
void do_LogFile(runtimeq7Link* link) {
  if (link->IsHostDatabaseRemote()) {
    VString path;
    SetOKVariable(link, AskServerForLogFile(path));
    returnString(link, path);
    return;
  }
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  CStrataBase* base = application ? application->GetStrataBase() : nullptr;
  auto journal = VRefPtr<kelp::VFile>::Adopt(base ? base->RetainJournalFile(nullptr) : nullptr);
  const VString path = journal ? journal->GetPath().GetPath() : VString();
  SetOKVariable(link, !path.IsEmpty());
  returnString(link, path);
}

// The array is filled with no names when the engine is not available; the table IDs the engine
// returns alongside the names are not used.
void do_GetListOfTablesToBeResurected(runtimeq7Link* link) {
  std::vector<VString> names;
  CStrataBase* base = nullptr;
  CStrataBaseContext* context = nullptr;
  if (EngineOf(link, base, context)) {
    std::vector<kelp::VUUID> ids;
    base->GetTablesToResurrect(context, names, ids);
  }
  dom_commands::FillTextArray(link, 1, names);
}

// Does nothing without an engine base, and the name is passed to the engine as given.
void do_ResurectTable(runtimeq7Link* link) {
  VString name;
  GetStringParam(link, 1, name);
  CStrataBase* base = nullptr;
  CStrataBaseContext* context = nullptr;
  if (!EngineOf(link, base, context)) return;
  base->ResurrectTable(name, context);
  // The table proxies follow the engine's structure, which now holds the table again.
  if (VQ7Database* database = link->GetDatabase()) database->SynchronizeFromStrataStructure(true);
}

// Gives 0 for a table number below 1, without an engine, for a table the engine does not return,
// or when the total is 0, which also avoids dividing by zero. For example, 25 fragmented of 200
// gives 25 / 200 × 100 = 12.5.
void do_GetTableFragmentation(runtimeq7Link* link) {
  int16_t table = 0;
  GetTableParam(link, 1, &table, false);
  CStrataBase* base = nullptr;
  CStrataBaseContext* context = nullptr;
  double percentage = 0;
  if (table >= 1 && EngineOf(link, base, context)) {
    auto strataTable = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(table, nullptr));
    kelp::sLONG8 total = 0, fragmented = 0;
    if (strataTable) strataTable->GetFragmentation(total, fragmented, context);
    if (total != 0) percentage = double(fragmented) / double(total) * 100.0;
  }
  returnReal(link, percentage);
}

// Without an engine no result is returned at all; otherwise a new object is filled by the engine.
void do_SomeTablesCannotBeLogged(runtimeq7Link* link) {
  CStrataBase* base = nullptr;
  CStrataBaseContext* context = nullptr;
  if (!EngineOf(link, base, context)) return;
  auto result = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  base->GetTablesThatCannotBeLogged(result.Get());
  returnJSONObject(link, result.Get());
}

// The count the engine reports is not returned; only the object describing the check goes back.
void do_CheckPrimaryKeys(runtimeq7Link* link) {
  CStrataBase* base = nullptr;
  CStrataBaseContext* context = nullptr;
  if (!EngineOf(link, base, context)) return;
  auto result = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  kelp::sLONG8 count = 0;
  base->CheckPrimaryKeys(context, nullptr, &count, result.Get(), 0);
  returnJSONObject(link, result.Get());
}

// Always sets OK to 0 and adds nothing.
void do_addnewdataseg(runtimeq7Link* link) { SetOKVariable(link, false); }

// Parameter 1 is the data file path and parameter 2 the structure file path; nothing happens when
// no engine manager can be retained.
void do_RebuildMissingStructure(runtimeq7Link* link) {
  VString data, structure;
  GetStringParam(link, 1, data);
  GetStringParam(link, 2, structure);
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!manager) return;
  auto dataFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(data)));
  auto structureFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(structure)));
  manager->RebuildMissingStructure(structureFile.Get(), dataFile.Get());
}

// ---------------------------------------------------------------------------------------------
// The log file (345), another data file (312, 313), another database (1321)

namespace {

// Request numbers sent to the server to set and to read the log file.
constexpr int16_t kRequestSetLogFile = 46;
constexpr int16_t kRequestLogFile = 51;
constexpr int16_t kSyntaxNoLocalDatabase = 33;
// Every file refusal below is raised with procerr5 under this action, with one of these error
// codes.
constexpr int32_t kActionReadingFile = 1;
constexpr int16_t kErrorWrongKind = -37;
constexpr int16_t kErrorFileNotFound = -43;
constexpr int16_t kErrorDuplicateFile = -48;
constexpr int16_t kErrorWriteProtected = -61;
constexpr int16_t kErrorFolderNotFound = -120;
constexpr int16_t kErrorDatabaseNotOpened = -10509;

// Null until SetDataFileRestarter is called; atomic, so a restarter set from one thread is read
// whole by a command on another.
std::atomic<IQ7DataFileRestarter*> sRestarter{nullptr};

// The UTF-8 form of the path, used for POSIX and std::filesystem calls.
std::string SystemPath(const kelp::VFilePath& path) { return path.GetPath().ToUTF8(); }

// Trailing slashes are dropped, but a lone "/" is kept: "/data/logs/" is tested as "/data/logs".
// Any filesystem error reads as "not a folder".
bool IsFolderOnDisk(const kelp::VFilePath& path) {
  std::error_code error;
  std::string text = SystemPath(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::is_directory(text, error);
}

// Whether a file can be made in path's folder: the folder exists (else -120) and may be written
// (else -61); 0 when it can.
int16_t CheckFolderForNewFile(const kelp::VFilePath& path) {
  // A path with no parent folder counts as a missing folder. Creating a file needs both write and
  // search permission on the folder.
  kelp::VFilePath folder = path;
  if (!folder.ToParent() || !IsFolderOnDisk(folder)) return kErrorFolderNotFound;
  return access(SystemPath(folder).c_str(), W_OK | X_OK) == 0 ? 0 : kErrorWriteProtected;
}

// The engine's own refusal of dataFile as the data of the application database's structure, left
// on the error stack; VE_OK when a restart would open it for writing.
kelp::VError CheckDataFileForStructure(VQ7Database* application, const kelp::VFile* dataFile) {
  // Returns VE_UNIMPLEMENTED without a manager or a structure file. Otherwise the engine's
  // structure check runs first, then reading the file's properties, then the version check; the
  // first failure is returned.
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  kelp::VFile* structure = application->GetStructureFile();
  if (!manager || !structure) return kelp::VE_UNIMPLEMENTED;
  kelp::VError error = manager->CheckDataFileOfStructure(structure, dataFile, false);
  if (error != kelp::VE_OK) return error;
  kelp::uLONG8 version = 0;
  kelp::VError peek = kelp::VE_OK;
  auto properties =
      VRefPtr<kelp::VValueBag>::Adopt(manager->RetainDataFileExtraProperties(dataFile, &version, nullptr, &peek));
  if (peek != kelp::VE_OK) return peek;
  if (version > manager->GetEngineFileVersion()) {
    // A newer file would open read-only at best: the application could not go on with it.
    kelp::StThrowError newer(VE_DB_NEWER_VERSION);
    newer.SetParameter(VString("path"), dataFile->GetPath().GetPath());
    return VE_DB_NEWER_VERSION;
  }
  return kelp::VE_OK;
}

// Whether an existing file may become the journal of database's data: a journal of that data.
bool IsJournalOfData(VQ7Database* database, const kelp::VFile* file) {
  // False without an engine base, a manager or a parser.
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!base || !manager) return false;
  auto parser = VRefPtr<CStrataJournalParser>::Adopt(manager->NewJournalParser());
  if (!parser) return false;
  // Errors are silenced while parsing, so a file that is not a journal just gives false and leaves
  // nothing on the error stack.
  kelp::StErrorContextInstaller silent(false);
  kelp::sLONG8 count = 0;
  if (parser->Open(file, count) != kelp::VE_OK) return false;
  kelp::VUUID link;
  base->GetJournalDataLink(link);
  // The journal belongs to this data only when it matches the base's journal data link; the
  // journal is closed before returning in both cases.
  const bool ours = parser->IsValidForData(link);
  parser->CloseJournal();
  return ours;
}

}  // namespace

// The code stays -1 unless the request is sent and an 8-byte reply is read, so the answer is true
// only when the server replies 0.
bool AskServerToSetLogFile(const VString& path) {
  StQ7Request request(kRequestSetLogFile);
  request->GetOutputStream()->PutValue(kelp::VStringValue(path));
  kelp::sLONG8 code = -1;
  if (request->Send() == 0 && request->GetInputStream()->GetLong8(code) != kelp::VE_OK) code = -1;
  return code == 0;
}

// outPath is cleared first, so every failure leaves it empty; true only when the server sent back
// a non-empty path.
bool AskServerForLogFile(VString& outPath) {
  outPath.Clear();
  StQ7Request request(kRequestLogFile);
  if (request->Send() != 0) return false;
  VString path;
  if (request->GetInputStream()->GetString(path) != kelp::VE_OK) return false;
  outPath = path;
  return !outPath.IsEmpty();
}

void SetDataFileRestarter(IQ7DataFileRestarter* restarter) { sRestarter.store(restarter); }

IQ7DataFileRestarter* GetDataFileRestarter() { return sRestarter.load(); }

// A "*" in place of the path means: on a client, an empty path is sent to the server; locally, the
// host database's journal is disabled.
void do_setlogfile(runtimeq7Link* link) {
  const bool star = IsStarParam(link, 1);
  if (link->IsHostDatabaseRemote()) {
    VString path;
    if (!star) GetStringParam(link, 1, path);
    SetOKVariable(link, AskServerToSetLogFile(path));
    return;
  }
  VQ7Database* host = link->GetHostDatabase();
  if (star) {
    SetOKVariable(link, host && DisableDatabaseJournalFile(host) == kelp::VE_OK);
    return;
  }
  kelp::VFile* chosen = nullptr;
  // The file comes from the parameter, or from a save dialog for the journal file kind; no file or
  // no host database gives OK 0.
  const bool made = RetainVFileParam_WithPutDialog(link, 1, VString(std::u16string(kQ7JournalFileKind)), true, &chosen);
  auto file = VRefPtr<kelp::VFile>::Adopt(chosen);
  if (!made || !file || !host) {
    SetOKVariable(link, false);
    return;
  }
  // The next backup closes the current journal for this one: a path it could not open is refused
  // now, while the current journal still runs.
  const kelp::VFilePath& path = file->GetPath();
  int16_t refusal = 0;
  // Checks in order: a folder gives -37; an existing file that cannot be written gives -61; an
  // existing file that is not a journal of this data gives -37; a new file gets the folder checks
  // (-120 or -61).
  if (IsFolderOnDisk(path)) {
    refusal = kErrorWrongKind;
  } else if (file->Exists()) {
    if (access(SystemPath(path).c_str(), W_OK) != 0) refusal = kErrorWriteProtected;
    else if (!IsJournalOfData(host, file.Get())) refusal = kErrorWrongKind;
  } else {
    refusal = CheckFolderForNewFile(path);
  }
  if (refusal != 0) {
    procerr5(link->fBlock, kActionReadingFile, refusal, file.Get());
    SetOKVariable(link, false);
    return;
  }
  // The path is only recorded as the journal's next file, so OK 1 means it was accepted, not that
  // it is already in use.
  SetNextFilePathInJournalFileBag(host, path.GetPath());
  SetOKVariable(link, true);
}

void do_OpenDatafile(runtimeq7Link* link) {
  // Command 313 creates a new data file and 312 opens an existing one. Either works only in a
  // stand-alone application; otherwise syntax error 33.
  const bool create = link->fCommandNumber == 313;
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  if (!application || !application->IsStandAlone()) {
    zsyntax(kSyntaxNoLocalDatabase, link);
    SetOKVariable(link, false);
    return;
  }
  // OK is set to 0 first, so every early return below leaves it at 0.
  SetOKVariable(link, false);
  IQ7DataFileRestarter* restarter = sRestarter.load();
  VString text;
  if (!GetStringParam(link, 1, text)) return;
  VRefPtr<kelp::VFile> file;
  // An empty path means the startup data file the restarter reports. When opening, that file must
  // exist, otherwise -43.
  if (text.IsEmpty()) {
    kelp::VFilePath startup;
    if (!restarter || !restarter->GetStartupDataFile(startup) || !startup.IsFile()) return;
    file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(startup));
    if (!create && !file->Exists()) {
      procerr5(link->fBlock, kActionReadingFile, kErrorFileNotFound, file.Get());
      return;
    }
  } else {
    kelp::VFile* named = nullptr;
    const bool made = RetainVFileParam(link, 1, !create, &named);
    file = VRefPtr<kelp::VFile>::Adopt(named);
    if (!made || !file) return;
  }
  const kelp::VFilePath& path = file->GetPath();
  // Only files with the data file extension are accepted; any other gives -37 before further
  // checks.
  if (!path.MatchExtension(VString(std::u16string(kQ7DataFileExtension)))) {
    procerr5(link->fBlock, kActionReadingFile, kErrorWrongKind, file.Get());
    return;
  }
  // The running data file is left only for one the restart will open: every refusal the open
  // would give is given here, while the application still runs on its data.
  int16_t refusal = 0;
  kelp::VFile* running = application->GetDataFile();
  if (!create && running && running->GetPath().GetPath().EqualTo(path.GetPath(), kelp::CompareOptions::Strict)) {
    // The data file in use: open now, so the restart opens it again.
  } else if (create) {
    // Creating refuses an existing file or a folder with -48; otherwise the target folder must
    // exist and be writable.
    refusal = file->Exists() || IsFolderOnDisk(path) ? kErrorDuplicateFile : CheckFolderForNewFile(path);
  } else if (access(SystemPath(path).c_str(), R_OK | W_OK) != 0) {
    refusal = kErrorWriteProtected;
  } else if (CheckDataFileForStructure(application, file.Get()) != kelp::VE_OK) {
    refusal = kErrorWrongKind;
  }
  if (refusal != 0) {
    procerr5(link->fBlock, kActionReadingFile, refusal, file.Get());
    return;
  }
  // OK is 1 only when a restarter is set and it accepts the restart on this path.
  SetOKVariable(link, restarter && restarter->RestartOnDataFile(path, create));
}

// The path is validated first. A file must exist (-43) and be a link, interpreted structure or
// compiled structure document (-37). A folder must exist (-120) and have the package extension
// (-37). An invalid path gives -37.
void do_OpenDatabase(runtimeq7Link* link) {
  VString text;
  GetStringParam(link, 1, text);
  kelp::VFilePath path;
  GetVFilePathFromLanguagePath(link->GetDatabase(), text, path, false);
  int16_t refusal = 0;
  if (path.IsFile() && !IsFolderOnDisk(path)) {
    auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
    const bool known = IsQ7DocumentOfKind(path, kQ7LinkFileKind, kQ7LinkFileExtension) ||
                       IsQ7DocumentOfKind(path, kQ7InterpretedStructureFileKind, kQ7StructureFileExtension) ||
                       IsQ7DocumentOfKind(path, kQ7CompiledStructureFileKind, kQ7CompiledStructureFileExtension);
    if (!file->Exists()) refusal = kErrorFileNotFound;
    else if (!known) refusal = kErrorWrongKind;
  } else if (path.IsValid()) {
    // A folder: a database package.
    if (!IsFolderOnDisk(path)) refusal = kErrorFolderNotFound;
    else if (!path.MatchExtension(VString(std::u16string(kQ7PackageExtension)))) refusal = kErrorWrongKind;
  } else {
    refusal = kErrorWrongKind;
  }
  // A refusal is raised with the text as given, and the error -10509 below is raised after it in
  // every case, so a bad path gives two errors.
  if (refusal != 0) procerr5(link->fBlock, kActionReadingFile, refusal, text);
  // An application with its own engine keeps its database: the switch is always refused.
  auto* error = new VErrorQ7_generic(kErrorDatabaseNotOpened);
  error->SetParameter(VString("database_name"), text);
  ThrowErrorAndRelease(link->fBlock, error, false);
}
