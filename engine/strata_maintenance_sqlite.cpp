// The raw base: opening files it does not trust, reading their catalog row by row, the checks of
// verification, the maintenance window's view and the used sizes of CountEntries.
#include "engine/strata_maintenance_sqlite.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "engine/strata_definition_keys.h"
#include "engine/strata_definition_sqlite.h"
#include "engine/strata_errors.h"
#include "engine/strata_file_sqlite.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"

using namespace kelp;
using namespace strata_keys;

namespace strata_sqlite {

namespace {

// At most this many problems of one kind are reported per table: the rest are counted in one.
constexpr sLONG8 kProblemsPerKind = 200;

// Builds an SQL object name from a prefix and the UUID's string form. Read uses it for data tables
// ("t_"), field columns ("f_") and indexes ("i_", or "k_" for kind -1). The same UUID always
// yields the same name, so the checks can look the object up in the data file.
std::string NameOf(const char* prefix, const VUUID& id) {
  VString hex;
  id.GetString(hex);
  return prefix + hex.ToUTF8();
}

// Gives the ProblemTypeText attribute of every bag that Feedback::Problem builds. A type outside
// EStrataProblem still gets the generic text and does not fail.
const char* ProblemTypeText(sLONG type) {
  switch (type) {
    case kStrataProblem_FileDamaged: return "Damaged file";
    case kStrataProblem_Catalog: return "Damaged structure";
    case kStrataProblem_MissingTable: return "Missing table";
    case kStrataProblem_MissingColumn: return "Missing field";
    case kStrataProblem_RecordNumber: return "Record number out of range";
    case kStrataProblem_BadValue: return "Unreadable value";
    case kStrataProblem_Duplicate: return "Duplicated value";
    case kStrataProblem_OrphanSubRecord: return "Sub-record without master";
    case kStrataProblem_MissingIndex: return "Missing index";
    case kStrataProblem_Identity: return "Damaged data identity";
    case kStrataProblem_Recoverable: return "Unreadable record";
    default: return "Problem";
  }
}

// The SQL test that a column's stored value decodes as its field's type: NULL, or the storage
// class the engine writes (a NaN real is the text "NaN"; a string may be stored as a 16-byte UUID;
// an object is JSON text, or the platform's binary form as a BLOB).
std::string ValueTest(const RawField& field) {
  // The column is quoted once, and every test below uses this quoted name. t is its storage class
  // as SQLite reports it, one of 'null', 'integer', 'real', 'text' or 'blob'.
  std::string c = QuoteIdentifier(field.fColumn);
  std::string t = "typeof(" + c + ")";
  switch (field.fType) {
    case kStrataField_Real:
    case kStrataField_Float:
      // For a real field, integers pass alongside reals. Text passes only as exactly 'NaN': a row
      // holding 'NaN' passes, and one holding 'abc' fails.
      return t + " IN ('null','real','integer') OR (" + t + " = 'text' AND " + c + " = 'NaN')";
    case kStrataField_String:
      // For a string field, a blob passes only at 16 bytes. A 15-byte blob fails, and so does any
      // integer or real.
      return t + " IN ('null','text') OR (" + t + " = 'blob' AND length(" + c + ") = 16)";
    case kStrataField_Text: return t + " IN ('null','text')";
    // Blobs pass without being examined. Text must satisfy SQLite's json_valid, so '{"a":1}'
    // passes and '{a' fails.
    case kStrataField_Object: return t + " IN ('null','blob') OR (" + t + " = 'text' AND json_valid(" + c + "))";
    case kStrataField_Picture:
    case kStrataField_Blob: return t + " IN ('null','blob')";
    // A boolean field accepts only the integers 0 and 1; a stored 2 fails.
    case kStrataField_Boolean: return t + " = 'null' OR (" + t + " = 'integer' AND " + c + " IN (0, 1))";
    // The byte range admits both the signed and the unsigned reading of a byte: 200 and -5 pass,
    // 256 fails. The word and long tests below follow the same pattern with their widths.
    case kStrataField_Byte: return t + " = 'null' OR (" + t + " = 'integer' AND " + c + " BETWEEN -128 AND 255)";
    case kStrataField_Word: return t + " = 'null' OR (" + t + " = 'integer' AND " + c + " BETWEEN -32768 AND 65535)";
    case kStrataField_Long:
      return t + " = 'null' OR (" + t + " = 'integer' AND " + c + " BETWEEN -2147483648 AND 4294967295)";
    // Every other field type passes only NULL or an integer, so a real or text value stored there
    // fails.
    default: return t + " IN ('null','integer')";
  }
}

// Each row of st (already bound) gives a record number in column 0; report = problem for one.
// Answers the stop, or VE_OK; counts the rows met (beyond the limit, only counted).
template <typename Report>
VError ForEachRow(Statement& st, Report report, sLONG8& outCount, int& outCode) {
  // Rows past kProblemsPerKind are still stepped, so outCount ends at the full total. For example,
  // 350 matching rows give 200 calls to report and outCount 350; run() turns that total into one
  // summary problem.
  outCount = 0;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    if (++outCount > kProblemsPerKind) continue;
    // The first non-VE_OK answer of report is a stop from the program. It ends the scan at once
    // and is passed up without setting outCode.
    if (VError error = report(st)) return error;
  }
  // SQLITE_DONE means the scan ran to its end. Any other step code, such as corruption met
  // mid-scan, is kept for the caller.
  outCode = rc == SQLITE_DONE ? SQLITE_OK : rc;
  return VE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening without trust

int OpenUntrusted(Connection& db, const std::string& systemPath) {
  // A WAL with content can hold committed pages the main file lacks. Its presence, like the file
  // being held open by this process, decides how the file is opened below.
  struct stat wal;
  // A missing WAL (stat fails) or an empty one counts as no content. Both branches open read-only;
  // only the second goes through PeekURI with URI parsing enabled.
  bool walHasContent = stat((systemPath + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
  // A file this process has open changes under the look: it is read as SQLite reads a live file.
  int rc = walHasContent || IsHeldOpen(systemPath) ? db.Open(systemPath, SQLITE_OPEN_READONLY)
                         : db.Open(PeekURI(systemPath), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  // A damaged page must answer an error, never be trusted: SQLite checks what it can as it reads.
  if (rc == SQLITE_OK) db.Exec("PRAGMA cell_size_check=ON; PRAGMA query_only=ON;");
  return rc;
}

// ---------------------------------------------------------------------------------------------
// The catalog, row by row

const RawField* RawTable::Field(sLONG number) const {
  // A linear search by catalog number in which the first match wins; a number the table lacks
  // gives nullptr.
  for (const RawField& field : fFields)
    if (field.fNumber == number) return &field;
  return nullptr;
}

// Tables are found by their catalog number, not their position. Read keeps them in number order,
// but the numbers may have gaps.
const RawTable* RawCatalog::Table(sLONG number) const {
  for (const RawTable& table : fTables)
    if (table.fNumber == number) return &table;
  return nullptr;
}

// Index numbers are positions: number n is fIndexes[n-1]. With 3 indexes, 3 maps to fIndexes[2],
// while 4, 0 and -1 give nullptr. This holds because Read pushes every index row, even one that
// does not read.
const RawIndex* RawCatalog::Index(sLONG number) const {
  return number >= 1 && size_t(number) <= fIndexes.size() ? &fIndexes[number - 1] : nullptr;
}

// Answers the table number recorded for this key field by Read's relation pass, or 0 when there is
// none. Table(0) is then nullptr, because Read never keeps a table numbered below 1.
sLONG RawCatalog::MasterOf(const VUUID& keyField) const {
  for (const auto& [field, table] : fMasters)
    if (field == keyField) return table;
  return 0;
}

// Resets to a freshly built catalog first, so a second call (from Prepare) keeps nothing of the
// first. The argument picks which catalog in the same file is read: OpenFiles reads 0 into
// fCatalog and 1 into fStructureCatalog.
void RawCatalog::Read(Connection& db, sLONG catalog) {
  *this = RawCatalog();
  // Notes collect problems without stopping the read; CheckStruct_Elems reports them later. The
  // table and field numbers default to 0 for a problem tied to neither.
  auto note = [&](const char* text, sLONG table = 0, sLONG field = 0) {
    fProblems.push_back({VString(text), table, field});
  };
  Statement st;
  int rc = db.Prepare("SELECT uuid, dialect, collation_locale, options FROM q7_base WHERE catalog = ?", st);
  if (rc != SQLITE_OK) {
    fReadCode = rc;
    return;
  }
  st.BindInt(1, catalog);
  // If no base row exists, or its UUID does not read, the code becomes SQLITE_CORRUPT so that
  // OpenFiles reports a damaged structure. A genuine SQLite error code passes through unchanged.
  if ((rc = st.Step()) != SQLITE_ROW || !st.UUID(0, fUUID)) {
    fReadCode = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
    return;
  }
  fIntl.fDialect = sLONG(st.Int(1));
  fIntl.fCollationLocale = st.Text(2);
  fIntl.fOptions = uBYTE(st.Int(3));

  // Tables come in number order, so GetTableNumbers, CheckAll and RetainEntryCounts all walk them
  // in ascending order.
  rc = db.Prepare("SELECT number, uuid, name FROM q7_table WHERE catalog = ? ORDER BY number", st);
  if (rc == SQLITE_OK) {
    st.BindInt(1, catalog);
    while ((rc = st.Step()) == SQLITE_ROW) {
      RawTable table;
      table.fNumber = sLONG(st.Int(0));
      table.fName = st.Text(2);
      // A row whose UUID, number or name does not read is noted and dropped. Its fields will later
      // be noted as belonging to no table.
      if (!st.UUID(1, table.fUUID) || table.fNumber < 1 || table.fName.IsEmpty()) {
        note("A table of the structure does not read", table.fNumber);
        continue;
      }
      for (const RawTable& other : fTables)
        if (other.fUUID == table.fUUID) note("Two tables have the same identity", table.fNumber);
      // The data table name comes from the UUID alone, so renaming a table never changes which
      // data table the checks read.
      table.fDataTable = NameOf("t_", table.fUUID);
      fTables.push_back(std::move(table));
    }
  }
  // A prepare failure or a step error ends the read with that code, and the sections after it are
  // not read. OpenFiles looks only at fCatalog's code.
  if (rc != SQLITE_DONE) {
    fReadCode = rc == SQLITE_ROW ? SQLITE_CORRUPT : rc;
    return;
  }

  rc = db.Prepare("SELECT table_number, number, uuid, name, type, definition FROM q7_field WHERE catalog = ?"
                  " ORDER BY table_number, number", st);
  if (rc == SQLITE_OK) {
    st.BindInt(1, catalog);
    while ((rc = st.Step()) == SQLITE_ROW) {
      sLONG tableNumber = sLONG(st.Int(0));
      RawField field;
      field.fNumber = sLONG(st.Int(1));
      field.fName = st.Text(3);
      field.fType = sLONG(st.Int(4));
      // The owning table is searched only among the tables already accepted, so the fields of a
      // dropped or unreadable table find none.
      auto table = std::find_if(fTables.begin(), fTables.end(), [&](const RawTable& t) { return t.fNumber == tableNumber; });
      // storage is null for a type code the engine does not know, which makes the field count as
      // unreadable below.
      const StrataFieldStorage* storage = GetStrataFieldStorage(field.fType);
      // Adopt takes the reference that RetainBag hands over. The definition is null when the
      // stored definition does not read.
      VRefPtr<VValueBag> definition = VRefPtr<VValueBag>::Adopt(st.RetainBag(5));
      if (table == fTables.end()) {
        note("A field belongs to no table", tableNumber, field.fNumber);
        continue;
      }
      if (!st.UUID(2, field.fUUID) || field.fNumber < 1 || !storage || !definition) {
        note("A field of the structure does not read", tableNumber, field.fNumber);
        continue;
      }
      // This uniqueness flag drives the duplicate query in CheckTableIn.
      field.fUnique = GetBool(*definition, kFieldKeys, kUnique);
      // Only types with a column type get a column name. The others keep an empty fColumn, and
      // every value, column and uniqueness check skips them.
      if (storage->fColumnType) field.fColumn = NameOf("f_", field.fUUID);
      // Thanks to the ORDER BY, fields are appended within their table in number order.
      table->fFields.push_back(std::move(field));
    }
  }
  if (rc != SQLITE_DONE) {
    fReadCode = rc == SQLITE_ROW ? SQLITE_CORRUPT : rc;
    return;
  }

  // A sub-record's key field is the source of a relation whose destination is the master's
  // subtable field.
  rc = db.Prepare("SELECT source, destination FROM q7_relation WHERE catalog = ?", st);
  // Relations are matched against the fields read above. A relation whose destination is not a
  // subtable field adds nothing.
  if (rc == SQLITE_OK) {
    st.BindInt(1, catalog);
    while ((rc = st.Step()) == SQLITE_ROW) {
      VUUID source, destination;
      // A relation with an unreadable end is noted and skipped.
      if (!st.UUID(0, source) || !st.UUID(1, destination)) {
        note("A relation of the structure does not read");
        continue;
      }
      // For example, a relation from key field K to the subtable field of table 5 records the pair
      // (K, 5), which MasterOf(K) later answers as 5.
      for (const RawTable& table : fTables)
        for (const RawField& field : table.fFields)
          if (field.fUUID == destination && field.fType == kStrataField_SubTable) fMasters.emplace_back(source, table.fNumber);
    }
  }
  if (rc != SQLITE_DONE) {
    fReadCode = rc == SQLITE_ROW ? SQLITE_CORRUPT : rc;
    return;
  }

  // Ordering by rowid fixes the numbering: the first row is index 1, the second index 2. The
  // numbers hold until the catalog is read again.
  rc = db.Prepare("SELECT definition FROM q7_index WHERE catalog = ? ORDER BY rowid", st);
  if (rc == SQLITE_OK) {
    st.BindInt(1, catalog);
    while ((rc = st.Step()) == SQLITE_ROW) {
      RawIndex index;
      VRefPtr<VValueBag> definition = VRefPtr<VValueBag>::Adopt(st.RetainBag(0));
      if (definition) {
        // A definition that lacks keys leaves the defaults from GetUUID, GetString, GetLong and
        // GetBool. A null UUID then marks the index as unreadable below.
        index.fUUID = GetUUID(*definition, kUUID);
        index.fName = GetString(*definition, kIndexKeys, kName);
        index.fKind = GetLong(*definition, kIndexKeys, kKind);
        index.fUnique = GetBool(*definition, kIndexKeys, kUniqueKeys);
        if (const VBagArray* refs = definition->GetElements(VString(kFieldRef))) {
          for (const auto& ref : *refs) {
            VUUID id = GetUUID(*ref, kUUID);
            // Each referenced field is looked up by UUID across all tables. The first match fixes
            // the index's table, and later fields of another table are ignored. Field refs in
            // tables 2, 2 and 3 give table 2 with two fields.
            for (const RawTable& table : fTables)
              for (const RawField& field : table.fFields)
                if (field.fUUID == id && (index.fTable == 0 || index.fTable == table.fNumber)) {
                  index.fTable = table.fNumber;
                  index.fFields.push_back(field.fNumber);
                }
          }
        }
      }
      // The index keeps its number even when it does not read, so that the numbers hold.
      if (!definition || index.fUUID.IsNull() || index.fTable == 0 || index.fFields.empty())
        note("An index of the structure does not read or names fields that do not exist");
      else
        index.fSQLName = NameOf(index.fKind == -1 ? "k_" : "i_", index.fUUID);
      // Entries that did not read have fTable 0 or an empty fSQLName. GetIndexInfo answers not-ok
      // for fTable 0, and CheckAll passes over those entries.
      fIndexes.push_back(std::move(index));
    }
  }
  // The last section ends with the same code handling as the others.
  if (rc != SQLITE_DONE) fReadCode = rc == SQLITE_ROW ? SQLITE_CORRUPT : rc;
}

// ---------------------------------------------------------------------------------------------
// Feedback

VError Feedback::Problem(sLONG type, sLONG level, VError error, const VString& text, sLONG table, sLONG field,
                         sLONG8 record, sLONG index) {
  // Once a stop is latched, every later call answers VE_USER_ABORT without asking the program
  // again.
  if (fStopped) return VE_USER_ABORT;
  // Without an interface, problems are dropped and the work goes on.
  if (!fIntf) return VE_OK;
  VRefPtr<VValueBag> bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
  bag->SetAttribute(VString(kStrataProblemType), type);
  // The error is stored as its engine number, taken through NumberOfError.
  bag->SetAttribute(VString(kStrataProblemError), sLONG(NumberOfError(error)));
  bag->SetAttribute(VString(kStrataProblemLevel), level);
  bag->SetAttribute(VString(kStrataProblemText), text);
  bag->SetAttribute(VString(kStrataProblemTypeText), VString(ProblemTypeText(type)));
  // The optional keys are added only where they apply: 0 means no table, field or index. A
  // negative record means no record, so record 0 is still reported; CheckData_OneIndex passes -1
  // for none.
  if (table) bag->SetAttribute(VString("TableNumber"), table);
  if (field) bag->SetAttribute(VString("FieldNumber"), field);
  if (index) bag->SetAttribute(VString("IndexNumber"), index);
  if (record >= 0) bag->SetAttribute(VString("RecordNumber"), record);
  // A record a repair goes past (143) never stops the work, whatever the answer.
  if (fIntf->AddProblem(*bag) == VError(-1) && type != kStrataProblem_Recoverable) fStopped = true;
  // The answer reflects the latch, so a stop latched earlier also stops a type-143 problem here.
  return fStopped ? VE_USER_ABORT : VE_OK;
}

// Any non-VE_OK answer from the program latches the stop, and later calls answer it without
// calling the program.
VError Feedback::Progress(sLONG8 current, sLONG8 maximum) {
  if (!fStopped && fIntf && fIntf->Progress(current, maximum) != VE_OK) fStopped = true;
  return fStopped ? VE_USER_ABORT : VE_OK;
}

// fDepth counts the open steps so that Close can tell a matched call from an extra one.
void Feedback::Open(const VString& title, sLONG8 maximum) {
  ++fDepth;
  if (fIntf) fIntf->OpenProgression(title, maximum);
}

// A Close without a matching Open is ignored and never reaches the program.
void Feedback::Close() {
  if (fDepth <= 0) return;
  --fDepth;
  if (fIntf) fIntf->CloseProgression();
}

// Pushes VE_USER_ABORT as an error and answers it. The checks call it after a helper answered a
// stop, so the stop reaches the error stack once per public call.
VError Feedback::Abort() { return _ThrowError(VE_USER_ABORT); }

// ---------------------------------------------------------------------------------------------
// Opening

VError RawDataBaseImpl::Open(ManagerImpl* manager, const VFile* structureFile, const VFile* dataFile,
                             VRefPtr<RawDataBaseImpl>& outBase) {
  // The structure file is required and the data file is optional, so a null data file skips its
  // tests. Each path must name a file, not a folder.
  for (const VFile* file : {structureFile, dataFile}) {
    if (file == dataFile && !file) continue;
    if (!file || !file->GetPath().IsFile()) return _ThrowError(VE_INVALID_PARAMETER);
    // A missing file answers VE_FILE_NOT_FOUND with its path pushed.
    if (!file->Exists()) return ThrowFileError(VE_FILE_NOT_FOUND, file->GetPath());
  }
  VRefPtr<RawDataBaseImpl> base = VRefPtr<RawDataBaseImpl>::Adopt(new RawDataBaseImpl);
  base->fManager = VRefPtr<ManagerImpl>(manager);
  // The lock is taken before OpenFiles even though no other thread holds this base yet, because
  // OpenFiles fills members the other methods read under the same mutex.
  std::lock_guard<std::recursive_mutex> guard(base->fMutex);
  // On failure outBase is left untouched and the half-opened base is released here.
  if (VError error = base->OpenFiles(structureFile->GetPath(), dataFile ? &dataFile->GetPath() : nullptr))
    return error;
  outBase = std::move(base);
  return VE_OK;
}

VError RawDataBaseImpl::OpenOn(BaseImpl* open, VRefPtr<RawDataBaseImpl>& outBase) {
  if (!open) return _ThrowError(VE_INVALID_PARAMETER);
  // What the cache holds must be in the file the checks read.
  if (VRefPtr<RecordStore> store = open->RetainStore())
    if (VError error = store->Flush()) return error;
  // Adopt takes the reference that RetainBaseFile hands over.
  VRefPtr<VFile> structure = VRefPtr<VFile>::Adopt(open->RetainBaseFile());
  VString dataPath;
  open->GetDataFilePath(dataPath);
  VRefPtr<RawDataBaseImpl> base = VRefPtr<RawDataBaseImpl>::Adopt(new RawDataBaseImpl);
  base->fManager = VRefPtr<ManagerImpl>(open->Manager());
  // Keeping the open base lets RetainEntryCounts flush its cache before it counts.
  base->fBase = VRefPtr<BaseImpl>(open);
  std::lock_guard<std::recursive_mutex> guard(base->fMutex);
  VFilePath data(dataPath);
  // An empty data path means the base has a structure only, which leaves fDataPath empty as well.
  if (VError error = base->OpenFiles(structure->GetPath(), dataPath.IsEmpty() ? nullptr : &data)) return error;
  outBase = std::move(base);
  return VE_OK;
}

VError RawDataBaseImpl::OpenFiles(const VFilePath& structurePath, const VFilePath* dataPath) {
  // An empty fDataPath marks a structure-only base, and every data check tests for it.
  fStructurePath = structurePath;
  fDataPath = dataPath ? *dataPath : VFilePath();
  std::string structureSystem = GetSystemPath(structurePath);
  // The header first, read by hand: SQLite never sees a file that is not ours.
  unsigned char header[100];
  // The buffer is the size of SQLite's file header. A read answering 0 or less (an empty or
  // unreadable file) is refused like a foreign file.
  ssize_t got = ReadFileBytes(structureSystem, 0, header, sizeof header);
  if (got <= 0 || ClassifyHeader(header, size_t(got)) != FileHeader::kOurs) {
    StThrowError error(VE_DB_NOT_A_STRUCTURE);
    error.SetParameter("path", structurePath.GetPath());
    return error.GetError();
  }
  int rc = OpenUntrusted(fStructure, structureSystem);
  if (rc == SQLITE_OK) {
    // Both catalogs are read, but only the main one's read code decides the opening. Problems in
    // catalog 1 surface only in the checks.
    fCatalog.Read(fStructure, 0);
    fStructureCatalog.Read(fStructure, 1);
    rc = fCatalog.fReadCode;
  }
  if (rc != SQLITE_OK) {
    // Masking with 0xFF keeps SQLite's primary result code. "Not a database" and a generic error
    // both become corruption, so the program sees a damaged structure.
    if ((rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_ERROR) rc = SQLITE_CORRUPT;
    return ThrowSQLiteError(rc, Doing::kOpeningStructure, structurePath.GetPath(),
                            fStructure.IsOpen() ? fStructure.ErrorMessage() : sqlite3_errstr(rc));
  }
  // Without a data file, opening ends here and fDataCode is never used.
  if (!dataPath) return VE_OK;

  std::string dataSystem = GetSystemPath(*dataPath);
  got = ReadFileBytes(dataSystem, 0, header, sizeof header);
  // A data file that cannot be read, or is empty, is classed as not SQLite.
  FileHeader kind = got > 0 ? ClassifyHeader(header, size_t(got)) : FileHeader::kNotSQLite;
  bool sqlite = kind != FileHeader::kNotSQLite;
  // The file counts as wiped when all of its first 16 bytes (or fewer, if it is shorter) are zero.
  bool wiped = got > 0 && std::all_of(header, header + std::min<ssize_t>(got, 16), [](unsigned char c) { return c == 0; });
  auto refuse = [&]() {
    StThrowError error(VE_DB_DATA_REFUSED);
    error.SetParameter("path", dataPath->GetPath());
    return error.GetError();
  };
  // A file of someone else is refused; a file of ours too damaged to read (a wiped or truncated
  // header) opens, for the checks to say so.
  if (kind == FileHeader::kOtherSQLite) return refuse();
  // For example, a 1 KB text file is refused. An empty file, a 10-byte file, or one whose first 16
  // bytes are all zero opens with fDataCode set to SQLITE_NOTADB.
  if (!sqlite && !wiped && got >= 16) return refuse();
  if (!sqlite) {
    // fDataCode keeps the reason the data cannot be read. The checks report it as damage instead
    // of the opening failing.
    fDataCode = SQLITE_NOTADB;
    return VE_OK;
  }
  rc = OpenUntrusted(fData, dataSystem);
  Statement st;
  // The q7_data row holds the data file's own UUID and the UUID of the structure it belongs to.
  if (rc == SQLITE_OK) rc = fData.Prepare("SELECT data_uuid, structure_uuid FROM q7_data", st);
  if (rc == SQLITE_OK) rc = st.Step();
  if (rc == SQLITE_ROW && st.UUID(0, fDataID) && st.UUID(1, fDataStructureID)) {
    // Data of another structure is refused, even when everything else reads.
    if (fDataStructureID != fCatalog.fUUID) return refuse();
    rc = SQLITE_OK;
  } else if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    rc = SQLITE_CORRUPT;
  }
  fDataCode = rc;
  if (rc == SQLITE_OK) {
    // The collation and query functions are registered on the data connection with the catalog's
    // international settings, and only when the data reads.
    RegisterCollation(fData.Get(), fCatalog.fIntl);
    RegisterQueryFunctions(fData.Get(), fCatalog.fIntl);
  }
  // This answers VE_OK even when fDataCode records failure; only refusals and structure errors
  // fail the opening.
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// The catalog as the view and the raw base answer it

VError RawDataBaseImpl::Prepare(void*) {
  // Re-reads both catalogs. A read error is not answered here: it stays in fReadCode, and index
  // numbers may shift if the catalog changed.
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  fCatalog.Read(fStructure, 0);
  fStructureCatalog.Read(fStructure, 1);
  return VE_OK;
}

// Answers from memory, so outOK is always true; CountIndexes and GetTableNumbers below do the
// same.
sLONG RawDataBaseImpl::CountTables(bool& outOK, CStrataBaseContext*) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  outOK = true;
  return sLONG(fCatalog.fTables.size());
}

sLONG RawDataBaseImpl::CountIndexes(bool& outOK, CStrataBaseContext*) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  outOK = true;
  return sLONG(fCatalog.fIndexes.size());
}

void RawDataBaseImpl::GetTableNumbers(std::vector<sLONG>& outNumbers, bool& outOK, CStrataBaseContext*) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  outNumbers.clear();
  for (const RawTable& table : fCatalog.fTables) outNumbers.push_back(table.fNumber);
  outOK = true;
}

void RawDataBaseImpl::GetTableName(sLONG number, VString& outName, bool& outOK, CStrataBaseContext*) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  // An unknown number gives outOK false and an empty name.
  const RawTable* table = fCatalog.Table(number);
  outOK = table != nullptr;
  outName = table ? table->fName : VString();
}

void RawDataBaseImpl::GetTableFields(sLONG number, std::vector<sLONG>& outFields, bool& outOK, CStrataBaseContext*) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  outFields.clear();
  const RawTable* table = fCatalog.Table(number);
  outOK = table != nullptr;
  if (table)
    for (const RawField& field : table->fFields) outFields.push_back(field.fNumber);
}

// outOK says whether the table exists. Indexes are gathered by their table number either way, and
// each number is the index's position plus 1.
void RawDataBaseImpl::GetTableIndexes(sLONG number, std::vector<sLONG>& outIndexes, bool& outOK, CStrataBaseContext*) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  outIndexes.clear();
  outOK = fCatalog.Table(number) != nullptr;
  for (size_t i = 0; i < fCatalog.fIndexes.size(); ++i)
    if (fCatalog.fIndexes[i].fTable == number) outIndexes.push_back(sLONG(i + 1));
}

// The field's indexes are those of the same table whose field list contains it. For example, index
// 4 over fields 2 and 5 of table 1 is listed for field 5 of table 1.
void RawDataBaseImpl::GetFieldInfo(sLONG tableNumber, sLONG fieldNumber, VString& outName, sLONG& outType,
                                   std::vector<sLONG>& outIndexes, bool& outOK, CStrataBaseContext*) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  outIndexes.clear();
  const RawTable* table = fCatalog.Table(tableNumber);
  const RawField* field = table ? table->Field(fieldNumber) : nullptr;
  outOK = field != nullptr;
  outName = field ? field->fName : VString();
  outType = field ? field->fType : 0;
  if (!field) return;
  for (size_t i = 0; i < fCatalog.fIndexes.size(); ++i) {
    const RawIndex& index = fCatalog.fIndexes[i];
    if (index.fTable == tableNumber &&
        std::find(index.fFields.begin(), index.fFields.end(), fieldNumber) != index.fFields.end())
      outIndexes.push_back(sLONG(i + 1));
  }
}

void RawDataBaseImpl::GetIndexInfo(sLONG number, VString& outName, sLONG& outKind, std::vector<sLONG>& outFields,
                                   bool& outOK, CStrataBaseContext*) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  const RawIndex* index = fCatalog.Index(number);
  // An index whose fields did not resolve (fTable 0) answers not-ok even though its number exists.
  // Its name and kind are still filled, and its fields are left empty.
  outOK = index && index->fTable != 0;
  outName = index ? index->fName : VString();
  outKind = index ? index->fKind : 0;
  outFields = outOK ? index->fFields : std::vector<sLONG>();
}

// Each raw-base query delegates to the view overload of the same name. The typed null picks that
// overload over this one.
VError RawDataBaseImpl::CountTables(std::vector<sLONG>& outTables, bool& outOK, IStrata_DataToolsIntf*) {
  GetTableNumbers(outTables, outOK, static_cast<CStrataBaseContext*>(nullptr));
  return VE_OK;
}

VError RawDataBaseImpl::GetTableName(sLONG table, VString& outName, bool& outOK, IStrata_DataToolsIntf*) {
  GetTableName(table, outName, outOK, static_cast<CStrataBaseContext*>(nullptr));
  // A not-ok answer becomes VE_DB_NO_SUCH_TABLE pushed with the number. The field and index
  // variants below do the same with their own errors.
  return outOK ? VE_OK : ThrowNumbered(VE_DB_NO_SUCH_TABLE, table);
}

VError RawDataBaseImpl::GetTableIndexes(sLONG table, std::vector<sLONG>& outIndexes, bool& outOK,
                                        IStrata_DataToolsIntf*) {
  GetTableIndexes(table, outIndexes, outOK, static_cast<CStrataBaseContext*>(nullptr));
  return outOK ? VE_OK : ThrowNumbered(VE_DB_NO_SUCH_TABLE, table);
}

VError RawDataBaseImpl::GetFieldInfo(sLONG table, sLONG field, VString& outName, sLONG& outType,
                                     std::vector<sLONG>& outIndexes, bool& outOK, IStrata_DataToolsIntf*) {
  GetFieldInfo(table, field, outName, outType, outIndexes, outOK, static_cast<CStrataBaseContext*>(nullptr));
  return outOK ? VE_OK : ThrowNumbered(VE_DB_NO_SUCH_FIELD, field);
}

VError RawDataBaseImpl::GetIndexInfo(sLONG index, VString& outName, sLONG& outKind, std::vector<sLONG>& outFields,
                                     bool& outOK, IStrata_DataToolsIntf*) {
  GetIndexInfo(index, outName, outKind, outFields, outOK, static_cast<CStrataBaseContext*>(nullptr));
  return outOK ? VE_OK : ThrowNumbered(VE_DB_NO_SUCH_INDEX, index);
}

// When file is null or names this structure, the settings come from memory.
StrataIntlSettings RawDataBaseImpl::RetainIntlMgr(const VFile* file, VError* outErr) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  if (outErr) *outErr = VE_OK;
  if (!file || file->GetPath() == fStructurePath) return fCatalog.fIntl;
  // Another structure file: read its settings the same careful way.
  VRefPtr<RawDataBaseImpl> other;
  // Another file gets a fresh raw base on that structure alone, which checks its header and reads
  // its catalog; that base is released on return.
  VError error = Open(fManager.Get(), file, nullptr, other);
  if (outErr) *outErr = error;
  // On failure the answer is default settings, with the error in outErr.
  return error ? StrataIntlSettings() : other->fCatalog.fIntl;
}

// ---------------------------------------------------------------------------------------------
// Entry counts and used sizes

VJSONValue RawDataBaseImpl::RetainEntryCounts(IStrata_DataToolsIntf* intf, VError* outErr) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  Feedback feedback(intf);
  if (outErr) *outErr = VE_OK;
  // On an open base, the counts include what its cache holds.
  if (fBase)
    if (VRefPtr<RecordStore> store = fBase->RetainStore())
      if (VError error = store->Flush()) {
        if (outErr) *outErr = error;
        return VJSONValue(JSON_null);
      }
  VRefPtr<VJSONArray> tables = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  FeedbackStep step(feedback, "Counting records", sLONG8(fCatalog.fTables.size()));
  sLONG8 done = 0;
  for (const RawTable& table : fCatalog.fTables) {
    // Progress is reported before each table. A stop pushes VE_USER_ABORT and answers null JSON,
    // discarding the counts already made.
    if (feedback.Progress(done++, sLONG8(fCatalog.fTables.size()))) {
      if (outErr) *outErr = feedback.Abort();
      return VJSONValue(JSON_null);
    }
    // The count stays -1 when the data does not read or the table's query fails, for example
    // because its data table is missing.
    sLONG8 count = -1;
    Statement st;
    if (fDataCode == SQLITE_OK && fData.IsOpen() &&
        fData.Prepare("SELECT count(*) FROM " + QuoteIdentifier(table.fDataTable), st) == SQLITE_OK &&
        st.Step() == SQLITE_ROW)
      count = st.Int(0);
    sLONG8 next = fDataCode == SQLITE_OK && fData.IsOpen() ? NextRecordIn(fData, table.fUUID) : -1;
    VRefPtr<VJSONObject> entry = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    entry->SetProperty(VString("tableNumber"), VJSONValue(Real(table.fNumber)));
    entry->SetProperty(VString("countRecords"), VJSONValue(Real(count)));
    // maxEntries falls back to the count when the table has no counter row. With 10 records and a
    // counter of 15, the entry is 10/15; with no counter row, 10/10; with unreadable data, -1/-1.
    entry->SetProperty(VString("maxEntries"), VJSONValue(Real(next < 0 ? count : next)));
    tables->Push(VJSONValue(entry.Get()));
  }
  VRefPtr<VJSONObject> result = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  result->SetProperty(VString("tables"), VJSONValue(tables.Get()));
  return VJSONValue(result.Get());
}

// Answers -1 when q7_seq does not prepare or holds no row for the table. CheckTableIn then skips
// its record-number test.
sLONG8 RawDataBaseImpl::NextRecordIn(Connection& db, const VUUID& table) {
  Statement st;
  if (db.Prepare("SELECT next_record FROM q7_seq WHERE table_uuid = ?", st) != SQLITE_OK) return -1;
  st.BindUUID(1, table);
  return st.Step() == SQLITE_ROW ? st.Int(0) : -1;
}

// Matches sqlite_schema by type and exact name. A schema that does not prepare answers false, so
// it reads as a missing object.
bool RawDataBaseImpl::HasObject(Connection& db, const char* type, const std::string& name) {
  Statement st;
  if (db.Prepare("SELECT 1 FROM sqlite_schema WHERE type = ? AND name = ?", st) != SQLITE_OK) return false;
  st.BindText(1, std::string_view(type));
  st.BindText(2, std::string_view(name));
  return st.Step() == SQLITE_ROW;
}

// ---------------------------------------------------------------------------------------------
// The checks

VError RawDataBaseImpl::CheckAll(sLONG, IStrata_DataToolsIntf* intf) {
  // The mutex is recursive because each check locks it again when CheckAll calls it.
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  Feedback feedback(intf);
  VError result = VE_OK;
  // keep records the first error as the result and answers true only for a stop, so damage does
  // not end the run but a stop does.
  auto keep = [&](VError error) {
    if (error && !result) result = error;
    return error == VE_USER_ABORT;
  };
  {
    FeedbackStep step(feedback, "Checking the structure", 3);
    // Thanks to short-circuiting, a stop from one structure check skips the rest and everything
    // after them.
    if (keep(CheckStruct_DataSegs(intf)) || keep(CheckStruct_Elems(intf)) ||
        keep(CheckStruct_RecordsAndIndexes(intf)))
      return VE_USER_ABORT;
  }
  // With a structure alone, the data checks are skipped.
  if (fDataPath.IsEmpty()) return result;
  if (keep(CheckData_DataSegs(intf))) return VE_USER_ABORT;
  {
    FeedbackStep step(feedback, "Checking the records", sLONG8(fCatalog.fTables.size()));
    for (const RawTable& table : fCatalog.fTables) {
      FeedbackStep one(feedback, table.fName, 0);
      VError error = CheckData_OneTable(table.fNumber, intf);
      if (error == VE_DB_TABLE_DAMAGED) error = VE_OK;  // a warning: its problems are reported
      if (keep(error)) return VE_USER_ABORT;
    }
  }
  // Indexes with fTable 0 are skipped here, because the catalog check already reported them.
  FeedbackStep step(feedback, "Checking the indexes", sLONG8(fCatalog.fIndexes.size()));
  for (size_t i = 0; i < fCatalog.fIndexes.size(); ++i)
    if (fCatalog.fIndexes[i].fTable != 0 && keep(CheckData_OneIndex(sLONG(i + 1), intf))) return VE_USER_ABORT;
  // The result is the first error met, so a damaged structure answers VE_DB_FILE_DAMAGED even when
  // every data check passes.
  return result;
}

// An empty sqlTable checks the whole file; otherwise only that table (and, by SQLite's rule, its
// indexes). ioDamaged is only ever set, never cleared, so the callers gather damage over several
// calls.
VError RawDataBaseImpl::CheckBTree(Connection& db, const std::string& sqlTable, Feedback& feedback, sLONG table,
                                   bool& ioDamaged) {
  Statement st;
  int rc = db.Prepare(sqlTable.empty() ? "PRAGMA integrity_check" : "PRAGMA integrity_check(" + QuoteIdentifier(sqlTable) + ")", st);
  // Starting rc at SQLITE_ROW enters the loop; a prepare failure skips it and is reported below.
  if (rc == SQLITE_OK) rc = SQLITE_ROW;
  // Every line other than "ok" is one damage problem.
  while (rc == SQLITE_ROW && (rc = st.Step()) == SQLITE_ROW) {
    VString line = st.Text(0);
    if (line == VString("ok")) continue;
    ioDamaged = true;
    if (feedback.Problem(kStrataProblem_FileDamaged, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED, line, table))
      return VE_USER_ABORT;
  }
  // An end other than SQLITE_DONE, such as a prepare failure or an I/O error mid-check, also
  // counts as damage and is reported once with SQLite's message.
  if (rc != SQLITE_DONE) {
    ioDamaged = true;
    if (feedback.Problem(kStrataProblem_FileDamaged, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                         VString(db.IsOpen() ? db.ErrorMessage() : sqlite3_errstr(rc)), table))
      return VE_USER_ABORT;
  }
  // The answer is VE_USER_ABORT only on a stop; damage travels in ioDamaged.
  return VE_OK;
}

VError RawDataBaseImpl::CheckStruct_DataSegs(IStrata_DataToolsIntf* intf) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  Feedback feedback(intf);
  FeedbackStep step(feedback, "Checking the structure file", 1);
  bool damaged = false;
  // Runs on the whole structure file, catalog tables included.
  if (CheckBTree(fStructure, std::string(), feedback, 0, damaged)) return feedback.Abort();
  return damaged ? _ThrowError(VE_DB_FILE_DAMAGED) : VE_OK;
}

VError RawDataBaseImpl::CheckStruct_Elems(IStrata_DataToolsIntf* intf) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  Feedback feedback(intf);
  FeedbackStep step(feedback, "Checking the tables and fields", 1);
  // Reports the notes that Read gathered from both catalogs. Nothing is re-read, so the reports
  // reflect the last Read.
  for (const RawCatalog* catalog : {&fCatalog, &fStructureCatalog})
    for (const RawCatalogProblem& problem : catalog->fProblems)
      if (feedback.Problem(kStrataProblem_Catalog, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED, problem.fText,
                           problem.fTable, problem.fField))
        return feedback.Abort();
  return fCatalog.fProblems.empty() && fStructureCatalog.fProblems.empty() ? VE_OK : _ThrowError(VE_DB_FILE_DAMAGED);
}

VError RawDataBaseImpl::CheckStruct_RecordsAndIndexes(IStrata_DataToolsIntf* intf) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  Feedback feedback(intf);
  FeedbackStep step(feedback, "Checking the structure's records", sLONG8(fStructureCatalog.fTables.size()));
  bool anyDamaged = false;
  // Runs on the tables of catalog 1, whose records live in the structure file itself. The orphan
  // test is skipped there because the connection is not fData.
  for (const RawTable& table : fStructureCatalog.fTables) {
    bool damaged = false;
    if (CheckTableIn(fStructure, table, feedback, damaged)) return feedback.Abort();
    anyDamaged |= damaged;
  }
  return anyDamaged ? _ThrowError(VE_DB_TABLE_DAMAGED) : VE_OK;
}

VError RawDataBaseImpl::CheckData_DataSegs(IStrata_DataToolsIntf* intf) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  Feedback feedback(intf);
  FeedbackStep step(feedback, "Checking the data file", sLONG8(fCatalog.fTables.size()));
  // The step is opened before the structure-only test, so even that case shows a step to the
  // program.
  if (fDataPath.IsEmpty()) return VE_OK;
  // Unreadable data gives one identity problem carrying SQLite's text for the recorded code.
  if (fDataCode != SQLITE_OK) {
    if (feedback.Problem(kStrataProblem_Identity, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                         VString("The data file cannot be read: ") + VString(sqlite3_errstr(fDataCode))))
      return feedback.Abort();
    return _ThrowError(VE_DB_FILE_DAMAGED);
  }
  bool damaged = false;
  // The data file's own bookkeeping tables are checked first, each by its b-tree.
  for (const char* own : {"q7_file", "q7_data", "q7_seq", "q7_datatable"})
    if (CheckBTree(fData, own, feedback, 0, damaged)) return feedback.Abort();
  sLONG8 done = 0;
  for (const RawTable& table : fCatalog.fTables) {
    if (feedback.Progress(done++, sLONG8(fCatalog.fTables.size()))) return feedback.Abort();
    // A missing data table is reported, and that table's column check is skipped.
    if (!HasObject(fData, "table", table.fDataTable)) {
      damaged = true;
      if (feedback.Problem(kStrataProblem_MissingTable, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                           "The table \"" + table.fName + "\" has no data table", table.fNumber))
        return feedback.Abort();
      continue;
    }
    // The columns the data table has.
    std::vector<std::string> columns;
    Statement st;
    // If the column list does not prepare, columns stays empty and every field with a column is
    // reported missing.
    if (fData.Prepare("SELECT name FROM pragma_table_info(?)", st) == SQLITE_OK) {
      st.BindText(1, std::string_view(table.fDataTable));
      while (st.Step() == SQLITE_ROW) columns.push_back(st.Text(0).ToUTF8());
    }
    for (const RawField& field : table.fFields) {
      // Fields without a column are skipped; only a named column absent from the data table is
      // damage.
      if (field.fColumn.empty() || std::find(columns.begin(), columns.end(), field.fColumn) != columns.end()) continue;
      damaged = true;
      if (feedback.Problem(kStrataProblem_MissingColumn, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                           "The field \"" + table.fName + "." + field.fName + "\" has no column", table.fNumber,
                           field.fNumber))
        return feedback.Abort();
    }
  }
  return damaged ? _ThrowError(VE_DB_FILE_DAMAGED) : VE_OK;
}

// Serves both the structure's records (CheckStruct_RecordsAndIndexes) and the data's
// (CheckData_OneTable). The answer is VE_USER_ABORT only on a stop, and damage goes in outDamaged.
VError RawDataBaseImpl::CheckTableIn(Connection& db, const RawTable& table, Feedback& feedback, bool& outDamaged) {
  outDamaged = false;
  const std::string data = QuoteIdentifier(table.fDataTable);
  // When the data table is missing, the problem's own answer is returned: VE_OK unless the program
  // stopped.
  if (!HasObject(db, "table", table.fDataTable)) {
    outDamaged = true;
    return feedback.Problem(kStrataProblem_MissingTable, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                            "The table \"" + table.fName + "\" has no data table", table.fNumber);
  }
  // Progress runs 0 to 4 over the b-tree, record-number, value and field checks.
  const sLONG8 steps = 4;
  // 1. SQLite's own check of the table's b-tree and its indexes.
  if (feedback.Progress(0, steps) || CheckBTree(db, table.fDataTable, feedback, table.fNumber, outDamaged))
    return VE_USER_ABORT;
  // Makes one per-row callback for each kind of problem. type, what and field are copied because
  // the callback outlives this call.
  auto report = [&](sLONG type, const VString& what, sLONG field) {
    return [&, type, what, field](Statement& st) {
      outDamaged = true;
      return feedback.Problem(type, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                              what + " (record " + VString(std::string_view(std::to_string(st.Int(0)))) + ")",
                              table.fNumber, field, st.Int(0));
    };
  };
  // A query that does not run on a damaged table was reported by the b-tree check already.
  auto run = [&](const std::string& sql, std::initializer_list<sLONG8> binds, sLONG type, const VString& what,
                 sLONG field) -> VError {
    Statement st;
    if (db.Prepare(sql, st) != SQLITE_OK) return VE_OK;
    int i = 0;
    // Binds are numbered from 1, in the order given.
    for (sLONG8 value : binds) st.BindInt(++i, value);
    sLONG8 count = 0;
    int code = SQLITE_OK;
    if (VError error = ForEachRow(st, report(type, what, field), count, code)) return error;
    // A total above the limit adds one summary: 350 bad rows give 200 reports plus "350 records in
    // all".
    if (count > kProblemsPerKind)
      return feedback.Problem(type, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                              what + ": " + VString(std::string_view(std::to_string(count))) + " records in all",
                              table.fNumber, field);
    return VE_OK;
  };
  // 2. Record numbers the table's counter has not given.
  if (feedback.Progress(1, steps)) return VE_USER_ABORT;
  sLONG8 next = NextRecordIn(db, table.fUUID);
  // Without a counter row (next -1) the test is skipped. With next 100, records 100, 150 and -3
  // are reported, and 99 is not.
  if (next >= 0) {
    if (run("SELECT rec FROM " + data + " WHERE rec >= ? OR rec < 0 ORDER BY rec", {next},
            kStrataProblem_RecordNumber, "\"" + table.fName + "\": a record number beyond the table's counter", 0))
      return VE_USER_ABORT;
  }
  // 3. Values that do not decode, unique fields, sub-records without master.
  if (feedback.Progress(2, steps)) return VE_USER_ABORT;
  // Values: one pass over the table tests every field; a row that fails says which.
  {
    // tests adds one result column per field that is true when the value fails, and any becomes
    // the WHERE clause. For fields A and B: SELECT rec, NOT (A), NOT (B) FROM t WHERE NOT (A) OR
    // NOT (B).
    std::string tests, any;
    std::vector<const RawField*> tested;
    for (const RawField& field : table.fFields) {
      if (field.fColumn.empty()) continue;
      tests += ", NOT (" + ValueTest(field) + ")";
      any += (any.empty() ? "" : " OR ") + std::string("NOT (") + ValueTest(field) + ")";
      tested.push_back(&field);
    }
    Statement st;
    sLONG8 count = 0;
    if (!tested.empty() && db.Prepare("SELECT rec" + tests + " FROM " + data + " WHERE " + any + " ORDER BY rec", st) == SQLITE_OK) {
      while (st.Step() == SQLITE_ROW) {
        outDamaged = true;
        for (size_t i = 0; i < tested.size(); ++i) {
          // Column i+1 being non-zero means field i failed. count counts bad values across all
          // fields, not rows; past 200 they are only counted.
          if (!st.Int(int(i + 1)) || ++count > kProblemsPerKind) continue;
          const VString where = "\"" + table.fName + "." + tested[i]->fName + "\"";
          if (feedback.Problem(kStrataProblem_BadValue, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                               where + ": a value that does not read as the field's type (record " +
                                   VString(std::string_view(std::to_string(st.Int(0)))) + ")",
                               table.fNumber, tested[i]->fNumber, st.Int(0)))
            return VE_USER_ABORT;
        }
      }
      // As in run(), a total above the limit adds one summary problem for the whole table.
      if (count > kProblemsPerKind &&
          feedback.Problem(kStrataProblem_BadValue, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                           "\"" + table.fName + "\": " + VString(std::string_view(std::to_string(count))) +
                               " values in all do not read as their field's type",
                           table.fNumber))
        return VE_USER_ABORT;
    }
  }
  for (const RawField& field : table.fFields) {
    if (field.fColumn.empty()) continue;
    // Unique fields and sub-record keys are checked one field at a time, each by its own query.
    const std::string column = QuoteIdentifier(field.fColumn);
    // where names the field as "table.field" in each problem text.
    const VString where = "\"" + table.fName + "." + field.fName + "\"";
    // Every record but the first of each repeated value (grouping sorts once: no quadratic join).
    if (field.fUnique &&
        run("SELECT a.rec FROM " + data + " AS a JOIN (SELECT " + column + " AS v, min(rec) AS first FROM " + data +
                " WHERE " + column + " IS NOT NULL GROUP BY " + column + " HAVING count(*) > 1) AS d ON a." + column +
                " = d.v AND a.rec > d.first ORDER BY a.rec",
            {}, kStrataProblem_Duplicate, where + ": a value that another record of this unique field holds",
            field.fNumber))
      return VE_USER_ABORT;
    // A sub-record key whose MasterOf is 0 finds no table and is skipped.
    if (field.fType == kStrataField_SubTableKey) {
      const RawTable* master = fCatalog.Table(fCatalog.MasterOf(field.fUUID));
      // The orphan test runs only on the data file, because masters come from fCatalog. A non-null
      // key that is not a record number of the master's data table is reported.
      if (master && &db == &fData &&
          run("SELECT rec FROM " + data + " WHERE " + column + " IS NOT NULL AND " + column + " NOT IN (SELECT rec FROM " +
                  QuoteIdentifier(master->fDataTable) + ") ORDER BY rec",
              {}, kStrataProblem_OrphanSubRecord, where + ": a sub-record whose master record does not exist",
              field.fNumber))
        return VE_USER_ABORT;
    }
  }
  // The final progress answer is the method's answer, so a stop here still ends the caller.
  return feedback.Progress(steps, steps);
}

VError RawDataBaseImpl::CheckData_OneTable(sLONG number, IStrata_DataToolsIntf* intf) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  Feedback feedback(intf);
  const RawTable* table = fCatalog.Table(number);
  // An unknown table number is an error, not a problem.
  if (!table) return ThrowNumbered(VE_DB_NO_SUCH_TABLE, number);
  // A structure alone has no records to check.
  if (fDataPath.IsEmpty()) return VE_OK;
  // Unreadable data gives one problem and VE_DB_TABLE_DAMAGED named after the table, which
  // CheckAll treats as a warning.
  if (fDataCode != SQLITE_OK) {
    if (feedback.Problem(kStrataProblem_FileDamaged, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                         VString("The data file cannot be read"), number))
      return feedback.Abort();
    return ThrowNamed(VE_DB_TABLE_DAMAGED, table->fName);
  }
  bool damaged = false;
  if (CheckTableIn(fData, *table, feedback, damaged)) return feedback.Abort();
  // Damage of any kind, including a missing data table, answers VE_DB_TABLE_DAMAGED.
  return damaged ? ThrowNamed(VE_DB_TABLE_DAMAGED, table->fName) : VE_OK;
}

VError RawDataBaseImpl::CheckData_OneIndex(sLONG number, IStrata_DataToolsIntf* intf) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  Feedback feedback(intf);
  const RawIndex* index = fCatalog.Index(number);
  // An index that did not resolve answers like an unknown number.
  if (!index || index->fTable == 0) return ThrowNumbered(VE_DB_NO_SUCH_INDEX, number);
  if (fDataPath.IsEmpty() || fDataCode != SQLITE_OK) return VE_OK;  // reported by the data file's check
  const RawTable* table = fCatalog.Table(index->fTable);
  if (feedback.Progress(0, 2)) return feedback.Abort();
  // Kind -1 is a word table: it is looked up as a table, and its b-tree is checked on its own.
  bool keyword = index->fKind == -1;
  if (!HasObject(fData, keyword ? "table" : "index", index->fSQLName)) {
    // An index the data file lacks is built again at the next opening: a warning.
    if (feedback.Problem(kStrataProblem_MissingIndex, kStrataProblemLevel_Warning, VE_DB_NO_SUCH_INDEX,
                         "The index \"" + index->fName + "\" is missing from the data file", index->fTable, 0, -1,
                         number))
      return feedback.Abort();
    // A missing index answers VE_OK, whatever its warning's answer.
    return VE_OK;
  }
  bool damaged = false;
  // The b-tree of an SQLite index is checked with its table's; a word table is a table of its own.
  if (keyword && CheckBTree(fData, index->fSQLName, feedback, index->fTable, damaged)) return feedback.Abort();
  if (feedback.Progress(1, 2)) return feedback.Abort();
  // Duplicates are sought only in unique indexes that are not word tables.
  if (index->fUnique && !keyword && table) {
    // The keys of a unique index are the fields' values, texts by their sort key; every record but
    // the first of each repeated key is reported.
    std::string keys, join, notNull;
    for (sLONG fieldNumber : index->fFields) {
      const RawField* field = table->Field(fieldNumber);
      // If any key field is gone or has no column, the duplicate check is skipped and the answer
      // is VE_OK.
      if (!field || field->fColumn.empty()) return VE_OK;
      std::string column = QuoteIdentifier(field->fColumn);
      bool text = field->fType == kStrataField_String || field->fType == kStrataField_Text;
      std::string key = text ? "q7pkey(" + column + ")" : column;
      // The aliases are k plus the field number. Fields 3 and 7 give keys "… AS k3, … AS k7",
      // groups "k3, k7", and join terms matching a.col to d.k3 and d.k7.
      std::string alias = "k" + std::to_string(fieldNumber);
      keys += (keys.empty() ? "" : ", ") + key + " AS " + alias;
      join += " AND " + (text ? "q7pkey(a." + column + ")" : "a." + column) + " = d." + alias;
      // A record with any null key field takes no part, so nulls never count as duplicates.
      notNull += (notNull.empty() ? "" : " AND ") + column + " IS NOT NULL";
    }
    std::string groups;
    for (sLONG fieldNumber : index->fFields) groups += (groups.empty() ? "k" : ", k") + std::to_string(fieldNumber);
    std::string data = QuoteIdentifier(table->fDataTable);
    Statement st;
    // LIMIT caps the reports at kProblemsPerKind, with no summary count, unlike the table checks.
    int rc = fData.Prepare("SELECT a.rec FROM " + data + " AS a JOIN (SELECT " + keys + ", min(rec) AS first FROM " +
                               data + " WHERE " + notNull + " GROUP BY " + groups +
                               " HAVING count(*) > 1) AS d ON a.rec > d.first" + join + " ORDER BY a.rec LIMIT " +
                               std::to_string(kProblemsPerKind),
                           st);
    // The table's b-tree check reports a table too damaged to read; anything else is ours to say.
    if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_CORRUPT && !damaged)
      return ThrowSQLiteError(rc, Doing::kReading, fDataPath.GetPath(), fData.ErrorMessage());
    // Each record after the first holder of a repeated key is reported with the index's number.
    if (rc == SQLITE_OK) {
      while (st.Step() == SQLITE_ROW) {
        damaged = true;
        if (feedback.Problem(kStrataProblem_Duplicate, kStrataProblemLevel_Error, VE_DB_DUPLICATE_KEYS,
                             "The unique index \"" + index->fName + "\" holds a key twice", index->fTable, 0,
                             st.Int(0), number))
          return feedback.Abort();
      }
    }
  }
  if (feedback.Progress(2, 2)) return feedback.Abort();
  // Both word-table damage and duplicates answer VE_DB_FILE_DAMAGED, named after the index.
  return damaged ? ThrowNamed(VE_DB_FILE_DAMAGED, index->fName) : VE_OK;
}

}  // namespace strata_sqlite

VError StrataQuickCheckFile(const VFile* file) {
  // A null or absent file answers VE_FILE_NOT_FOUND without pushing an error.
  if (!file || !file->Exists()) return VE_FILE_NOT_FOUND;
  strata_sqlite::Connection db;
  // Uses the same read-only opening as the raw base but reads no header, so it checks whatever
  // SQLite can open.
  int rc = strata_sqlite::OpenUntrusted(db, GetSystemPath(file->GetPath()));
  strata_sqlite::Statement st;
  if (rc == SQLITE_OK) rc = db.Prepare("PRAGMA quick_check", st);
  bool ok = rc == SQLITE_OK;
  // A failed open, a failed prepare, any line other than "ok" and a step error all end in damage.
  while (ok && (rc = st.Step()) == SQLITE_ROW)
    if (st.Text(0) != VString("ok")) ok = false;
  if (ok && rc == SQLITE_DONE) return VE_OK;
  // Every failure is pushed as VE_DB_FILE_DAMAGED with the file's path, so the program cannot tell
  // a damaged file from one that would not open.
  StThrowError error(VE_DB_FILE_DAMAGED);
  error.SetParameter("path", file->GetPath().GetPath());
  return error.GetError();
}
