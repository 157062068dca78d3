// Compaction: the raw base's copy of a structure and its records into a new base
// (CStrataRawDataBase::CompactInto), the open base's compacted copy of its data file
// (CStrataBase::CompactDataTo), and the maintenance entry points of the manager and the base.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/strata_errors.h"
#include "engine/strata_file_sqlite.h"
#include "engine/strata_index.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_maintenance_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

// The number of problem 143, which a compaction in repair mode goes past whatever the feedback
// answers.
constexpr VError kRecoverableProblem = MakeStrataError(kStrataProblem_Recoverable);

// Rows copied between two progress reports (and two looks at a stop).
constexpr sLONG8 kRowsPerProgress = 4096;

VString Number(sLONG8 n) { return VString(std::string_view(std::to_string(n))); }

// The columns of an SQLite table of db, by name.
std::vector<std::string> ColumnsOf(Connection& db, const std::string& table) {
  std::vector<std::string> columns;
  Statement st;
  if (db.Prepare("SELECT name FROM pragma_table_info(?)", st) == SQLITE_OK) {
    st.BindText(1, std::string_view(table));
    while (st.Step() == SQLITE_ROW) columns.push_back(st.Text(0).ToUTF8());
  }
  return columns;
}

bool HasColumn(Connection& db, const std::string& table, const std::string& column) {
  std::vector<std::string> columns = ColumnsOf(db, table);
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// Copies every row of one SQL table between two connections, columns matched by their lists, in
// one write transaction of the destination. In lenient mode the rows that cannot be read are gone
// past: reading starts again at each following record number in turn until one reads (a seek for a
// number lands on the page that would hold it, so the first number whose seek reads is the first
// record past the damage, and no readable record is jumped), and the numbers in between are
// reported as problem 143. Answers the error (a strict copy's damage, a write, a stop) and the rows
// copied.
VError CopyRows(Connection& source, const std::string& sourceTable, const std::vector<std::string>& sourceColumns,
                Connection& destination, const std::string& destinationTable,
                const std::vector<std::string>& destinationColumns, Feedback& feedback, bool strict, sLONG table,
                const VString& tableName, sLONG8 lastNumber, sLONG8& outCopied) {
  outCopied = 0;
  std::string select = "SELECT rec";
  std::string insert = "INSERT INTO " + QuoteIdentifier(destinationTable) + "(rec";
  std::string values = "?";
  for (size_t i = 0; i < sourceColumns.size(); ++i) {
    select += ", " + QuoteIdentifier(sourceColumns[i]);
    insert += ", " + QuoteIdentifier(destinationColumns[i]);
    values += ", ?";
  }
  // ">=" seeks the number itself (">" would seek the one before, landing on the page that holds it).
  select += " FROM " + QuoteIdentifier(sourceTable) + " WHERE rec >= ? ORDER BY rec";
  insert += ") VALUES(" + values + ")";
  Statement in, out;
  int rc = destination.Prepare(insert, out);
  if (rc != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kWriting, tableName, destination.ErrorMessage());
  rc = source.Prepare(select, in);
  if (rc != SQLITE_OK) {
    if (strict) return ThrowSQLiteError(rc, Doing::kReading, tableName, source.ErrorMessage());
    feedback.Problem(kStrataProblem_Recoverable, kStrataProblemLevel_Error, kRecoverableProblem,
                     "\"" + tableName + "\": the table cannot be read", table);
    return VE_OK;
  }
  Transaction transaction(destination);
  if ((rc = transaction.Begin()) != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kWriting, tableName, destination.ErrorMessage());
  auto reportDamage = [&](sLONG8 from, sLONG8 to) {
    feedback.Problem(kStrataProblem_Recoverable, kStrataProblemLevel_Error, kRecoverableProblem,
                     "\"" + tableName + "\": records after " + Number(from) + " up to " + Number(to) +
                         " cannot be read",
                     table, 0, from + 1);
  };
  sLONG8 after = -1;        // the last record number read, or the last one found unreadable
  sLONG8 damagedFrom = -2;  // the last record read before the damage being gone past; -2: none
  sLONG8 tries = 0;
  for (;;) {
    in.Reset();
    in.BindInt(1, after + 1);
    bool first = true;
    while ((rc = in.Step()) == SQLITE_ROW) {
      sLONG8 number = in.Int(0);
      if (first && damagedFrom != -2) {
        // The first record past the damage: the numbers before it are what could not be read.
        reportDamage(damagedFrom, number - 1);
        damagedFrom = -2;
      }
      first = false;
      after = number;
      out.Reset();
      for (int c = 0; c <= int(sourceColumns.size()); ++c) sqlite3_bind_value(out.Get(), c + 1, sqlite3_column_value(in.Get(), c));
      if ((rc = out.Step()) != SQLITE_DONE) return ThrowSQLiteError(rc, Doing::kWriting, tableName, destination.ErrorMessage());
      if (++outCopied % kRowsPerProgress == 0 && feedback.Progress(after, lastNumber)) return feedback.Abort();
    }
    if (rc == SQLITE_DONE) {
      // Nothing past the last number tried: the damage ran up to it.
      if (damagedFrom != -2) reportDamage(damagedFrom, after);
      break;
    }
    if (strict) return ThrowSQLiteError(rc, Doing::kReading, tableName, source.ErrorMessage());
    // Number after + 1 cannot be read.
    if (damagedFrom == -2) damagedFrom = after;
    // Past the last number the table gave there is nothing more to look for.
    if (after + 1 >= lastNumber - 1) {
      if (damagedFrom < lastNumber - 1)
        reportDamage(damagedFrom, lastNumber - 1);
      else
        feedback.Problem(kStrataProblem_Recoverable, kStrataProblemLevel_Error, kRecoverableProblem,
                         "\"" + tableName + "\": records after " + Number(damagedFrom) + " cannot be read", table, 0,
                         damagedFrom + 1);
      break;
    }
    ++after;
    if (++tries % kRowsPerProgress == 0 && feedback.Progress(after, lastNumber)) return feedback.Abort();
  }
  if ((rc = transaction.Commit()) != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kWriting, tableName, destination.ErrorMessage());
  return VE_OK;
}

// Inserts with insert on destination every row that select gives on source, binding its columns
// in order; answers SQLite's code.
int CopyStatementRows(Connection& source, const std::string& select, Connection& destination,
                      const std::string& insert) {
  Statement in, out;
  int rc = source.Prepare(select, in);
  if (rc == SQLITE_OK) rc = destination.Prepare(insert, out);
  while (rc == SQLITE_OK && (rc = in.Step()) == SQLITE_ROW) {
    out.Reset();
    for (int c = 0; c < sqlite3_column_count(in.Get()); ++c)
      sqlite3_bind_value(out.Get(), c + 1, sqlite3_column_value(in.Get(), c));
    rc = out.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Copies one single-row table (q7_data) of source over the destination's.
int CopyIdentity(Connection& source, Connection& destination) {
  Statement in, out;
  int rc = source.Prepare("SELECT data_uuid, structure_uuid, extra FROM q7_data", in);
  if (rc == SQLITE_OK && (rc = in.Step()) != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
  if (rc == SQLITE_ROW) rc = destination.Prepare("UPDATE q7_data SET data_uuid = ?, structure_uuid = ?, extra = ?", out);
  if (rc != SQLITE_OK) return rc;
  for (int c = 0; c < 3; ++c) sqlite3_bind_value(out.Get(), c + 1, sqlite3_column_value(in.Get(), c));
  rc = out.Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Copies the journal state (q7_journal: data link, recorded path, last operation) of source over
// the destination's, so that the copy goes on with the source's journal; a source written before
// the journal has none, and the destination keeps its own.
int CopyJournalState(Connection& source, Connection& destination) {
  if (ColumnsOf(source, "q7_journal").empty()) return SQLITE_OK;
  int rc = destination.Exec("DELETE FROM q7_journal");
  if (rc == SQLITE_OK)
    rc = CopyStatementRows(source, "SELECT link, path, last_operation FROM q7_journal", destination,
                           "INSERT INTO q7_journal(link, path, last_operation) VALUES(?, ?, ?)");
  return rc;
}

// Clears the journal recorded in the data file at path (a copy being made, not open elsewhere):
// the path in q7_journal and the "filepath" of the property bag's "journal_file" element. The data
// link and the last operation stay, so that the copy is still known as the same data.
int ForgetJournal(const std::string& path) {
  Connection db;
  int rc = db.Open(path, SQLITE_OPEN_READWRITE);
  Transaction transaction(db);
  if (rc == SQLITE_OK) rc = transaction.Begin();
  if (rc == SQLITE_OK && !ColumnsOf(db, "q7_journal").empty()) rc = db.Exec("UPDATE q7_journal SET path = ''");
  Statement st;
  VRefPtr<VValueBag> bag;
  if (rc == SQLITE_OK && (rc = db.Prepare("SELECT extra FROM q7_data", st)) == SQLITE_OK &&
      (rc = st.Step()) == SQLITE_ROW) {
    bag = VRefPtr<VValueBag>::Adopt(st.RetainBag(0));
    rc = bag ? SQLITE_OK : SQLITE_CORRUPT;
  }
  if (rc == SQLITE_OK && bag) {
    if (VValueBag* element = bag->GetUniqueElement(VString("journal_file"))) element->RemoveAttribute("filepath");
    if ((rc = db.Prepare("UPDATE q7_data SET extra = ?", st)) == SQLITE_OK) {
      st.BindBag(1, bag.Get());
      rc = st.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db.Get());
    }
  }
  if (rc == SQLITE_DONE) rc = SQLITE_CORRUPT;  // no identity row
  if (rc == SQLITE_OK) rc = transaction.Commit();
  return rc;
}

// The suffix of the copy a compaction writes beside its destination; the writing process's number
// follows it.
constexpr std::string_view kCompactingSuffix = ".compacting-";

// Removes from folder what compactions of processes that no longer run left there: a process
// killed while compacting leaves "<destination>.compacting-<pid>" and SQLite's files beside it
// ("-journal", "-wal", "-shm"). The files of a process that still runs (this one included, which
// may be compacting elsewhere) stay, and so does any name that does not end that way.
void RemoveLeftCompactions(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
  std::vector<std::filesystem::path> dead;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    size_t at = name.rfind(kCompactingSuffix);
    if (at == std::string::npos || at == 0) continue;
    size_t digits = at + kCompactingSuffix.size(), stop = digits;
    while (stop < name.size() && stop - digits < 10 && name[stop] >= '0' && name[stop] <= '9') ++stop;
    std::string_view rest = std::string_view(name).substr(stop);
    if (stop == digits || !(rest.empty() || rest == "-journal" || rest == "-wal" || rest == "-shm")) continue;
    long long pid = std::stoll(name.substr(digits, stop - digits));
    if (pid <= 0 || pid > 0x7FFFFFFF || pid == getpid()) continue;
    // No such process: its compaction ended with it. (EPERM: it runs under another user.)
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    if (it->is_regular_file(ec)) dead.push_back(it->path());
  }
  for (const std::filesystem::path& path : dead) unlink(path.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CStrataRawDataBase::CompactInto

bool RawDataBaseImpl::CanCompact(IStrata_DataToolsIntf*) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  return fCatalog.fReadCode == SQLITE_OK && (fDataPath.IsEmpty() || (fDataCode == SQLITE_OK && fData.IsOpen()));
}

VError RawDataBaseImpl::CompactInto(CStrataBase* destinationBase, IStrata_DataToolsIntf* intf, bool strict,
                                    bool buildIndexes, bool withData, sLONG) {
  std::lock_guard<std::recursive_mutex> guard(fMutex);
  Feedback feedback(intf);
  BaseImpl* destination = dynamic_cast<BaseImpl*>(destinationBase);
  if (!destination || !destination->IsWritable() || destination->IsStructureBase() || destination->CountTables() != 0 ||
      (withData && !destination->IsDataOpen()))
    return _ThrowError(VE_INVALID_PARAMETER);
  if (withData && !CanCompact(intf)) return _ThrowError(VE_DB_FILE_DAMAGED);
  if (fBase) {
    if (VError error = fBase->CheckNoTransactionOpen()) return error;
    if (VRefPtr<RecordStore> store = fBase->RetainStore())
      if (VError error = store->Flush()) return error;
  }

  // The structure: the source's definition, read by a base opened read-only on it (or the open
  // base), with every UUID and number.
  VRefPtr<BaseImpl> source = fBase;
  if (!source) {
    VRefPtr<VFile> file = VRefPtr<VFile>::Adopt(new VFile(fStructurePath));
    if (VError error = BaseImpl::OpenStructure(fManager.Get(), file.Get(), false, true, source)) return error;
  }
  struct Closer {
    VRefPtr<BaseImpl> fBase;
    bool fOwn;
    ~Closer() {
      if (fOwn && fBase) fBase->CloseFiles();
    }
  } closer{source, !fBase};
  VRefPtr<VValueBag> definition = VRefPtr<VValueBag>::Adopt(source->RetainStructureDefinition(true, false, true));
  VRefPtr<VValueBag> indexes = VRefPtr<VValueBag>::Adopt(new VValueBag);
  {
    VRefPtr<VValueBag> withIndexes = VRefPtr<VValueBag>::Adopt(source->RetainStructureDefinition(false, true, true));
    if (const VBagArray* list = withIndexes->GetElements(VString("index")))
      for (const auto& index : *list) indexes->AddElement(VString("index"), index.Get());
  }
  {
    FeedbackStep step(feedback, "Copying the structure", 1);
    if (VError error = destination->CreateElements(*definition)) return error;
  }

  // The identity of the structure and of the data, and the records, at the SQLite level under
  // the destination's lock: the destination takes the source's place.
  {
    StLocker<VCriticalSection> locker(destination->Lock().fSection);
    Connection& structure = destination->StructureFile()->DB();
    structure.EndRead();
    // The structure base's records (the design resources), table by table and field by field
    // by number: the new structure base has tables of its own identities.
    RawCatalog own;
    own.Read(structure, 1);
    FeedbackStep step(feedback, "Copying the structure's records", sLONG8(fStructureCatalog.fTables.size()));
    for (const RawTable& from : fStructureCatalog.fTables) {
      const RawTable* to = own.Table(from.fNumber);
      if (!to) continue;
      std::vector<std::string> sourceColumns, destinationColumns;
      std::vector<std::string> present = ColumnsOf(fStructure, from.fDataTable);
      for (const RawField& field : from.fFields) {
        const RawField* match = to->Field(field.fNumber);
        if (field.fColumn.empty() || !match || match->fColumn.empty() ||
            std::find(present.begin(), present.end(), field.fColumn) == present.end())
          continue;
        sourceColumns.push_back(field.fColumn);
        destinationColumns.push_back(match->fColumn);
      }
      sLONG8 copied = 0;
      if (VError error = CopyRows(fStructure, from.fDataTable, sourceColumns, structure, to->fDataTable,
                                  destinationColumns, feedback, strict, from.fNumber, from.fName,
                                  std::max<sLONG8>(NextRecordIn(fStructure, from.fUUID), 0), copied))
        return error;
      // Its counters follow.
      Statement st;
      if (structure.Prepare("INSERT OR REPLACE INTO q7_seq(table_uuid, next_record, next_sequence)"
                            " SELECT ?, ?, ?", st) == SQLITE_OK) {
        Statement counters;
        if (fStructure.Prepare("SELECT next_record, next_sequence FROM q7_seq WHERE table_uuid = ?", counters) ==
                SQLITE_OK) {
          counters.BindUUID(1, from.fUUID);
          if (counters.Step() == SQLITE_ROW) {
            st.BindUUID(1, to->fUUID);
            st.BindInt(2, counters.Int(0));
            st.BindInt(3, counters.Int(1));
            st.Step();
          }
        }
      }
    }

    if (withData) {
      Connection& data = destination->DataFile()->DB();
      data.EndRead();
      FeedbackStep records(feedback, "Copying the records", sLONG8(fCatalog.fTables.size()));
      sLONG8 done = 0;
      for (const RawTable& table : fCatalog.fTables) {
        if (feedback.Progress(done++, sLONG8(fCatalog.fTables.size()))) return feedback.Abort();
        FeedbackStep one(feedback, table.fName, std::max<sLONG8>(NextRecordIn(fData, table.fUUID), 0));
        std::vector<std::string> present = ColumnsOf(fData, table.fDataTable);
        if (present.empty()) {
          if (strict) return ThrowNamed(VE_DB_FILE_DAMAGED, table.fName);
          feedback.Problem(kStrataProblem_Recoverable, kStrataProblemLevel_Error, kRecoverableProblem,
                           "\"" + table.fName + "\": the table cannot be read", table.fNumber);
          continue;
        }
        std::vector<std::string> columns;
        for (const RawField& field : table.fFields)
          if (!field.fColumn.empty() && std::find(present.begin(), present.end(), field.fColumn) != present.end())
            columns.push_back(field.fColumn);
        sLONG8 next = NextRecordIn(fData, table.fUUID);
        sLONG8 copied = 0;
        if (VError error = CopyRows(fData, table.fDataTable, columns, data, table.fDataTable, columns, feedback,
                                    strict, table.fNumber, table.fName, std::max<sLONG8>(next, 0), copied))
          return error;
      }
      // The counters, the catalog of data tables and the identity with the property bag.
      Transaction transaction(data);
      int rc = transaction.Begin();
      if (rc == SQLITE_OK)
        rc = CopyStatementRows(fData, "SELECT table_uuid, next_record, next_sequence FROM q7_seq", data,
                               "INSERT OR REPLACE INTO q7_seq VALUES(?, ?, ?)");
      if (rc == SQLITE_OK)
        rc = CopyStatementRows(
            fData,
            std::string("SELECT uuid, sql_name, last_number, last_name, ") +
                (HasColumn(fData, "q7_datatable", "definition") ? "definition" : "NULL") + " FROM q7_datatable",
            data,
            // The copy's own definitions of its tables stay when the original kept none (a file of
            // an earlier version).
            "INSERT INTO q7_datatable(uuid, sql_name, last_number, last_name, definition) VALUES(?, ?, ?, ?, ?)"
            " ON CONFLICT(uuid) DO UPDATE SET sql_name = excluded.sql_name, last_number = excluded.last_number,"
            " last_name = excluded.last_name, definition = coalesce(excluded.definition, definition)");
      if (rc == SQLITE_OK) rc = CopyIdentity(fData, data);
      if (rc == SQLITE_OK) rc = CopyJournalState(fData, data);
      if (rc == SQLITE_OK) rc = transaction.Commit();
      if (rc != SQLITE_OK) {
        if (strict || (rc & 0xFF) != SQLITE_CORRUPT)
          return ThrowSQLiteError(rc, Doing::kWriting, fDataPath.GetPath(), data.ErrorMessage());
        feedback.Problem(kStrataProblem_Recoverable, kStrataProblemLevel_Error, kRecoverableProblem,
                         VString("The counters or the identity of the data cannot be read"));
      }
    }
  }

  // The indexes, built in the destination once its records are there.
  if (buildIndexes && indexes->GetElementsCount(VString("index")) > 0) {
    FeedbackStep step(feedback, "Building the indexes", 0);
    if (VError error = destination->CreateElements(*indexes)) return error;
    // Each build ends ready, or failed with its error kept (a unique index over duplicate keys,
    // which the verification reports): the destination closes only after.
    std::vector<CStrataIndex*> built;
    // Without data the definitions are recorded and built at the data's first opening.
    if (destination->IsDataOpen()) destination->RetainIndexes(built);
    for (CStrataIndex* index : built) {
      while (!index->IsUsable() && index->GetBuildError() == VE_OK && !feedback.Stopped()) {
        feedback.Progress(0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      index->Release();
    }
    if (feedback.Stopped()) return feedback.Abort();
  }

  // Last, since every structure change of the destination writes its base row: the structure
  // takes the source's identity and property bag, so that the source's data opens with it.
  StLocker<VCriticalSection> locker(destination->Lock().fSection);
  Connection& structure = destination->StructureFile()->DB();
  structure.EndRead();
  Transaction transaction(structure);
  int rc = transaction.Begin();
  Statement st;
  if (rc == SQLITE_OK) rc = CopyIdentity(fStructure, structure);
  if (rc == SQLITE_OK) rc = structure.Prepare("UPDATE q7_base SET uuid = ? WHERE catalog = 0", st);
  if (rc == SQLITE_OK) {
    st.BindUUID(1, fCatalog.fUUID);
    rc = st.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
  }
  if (rc == SQLITE_OK) rc = transaction.Commit();
  if (rc != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kWriting, fStructurePath.GetPath(), structure.ErrorMessage());
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// The open base's maintenance entry points

CStrataRawDataBase* BaseImpl::OpenBaseForMaintenance(IStrata_DataToolsIntf*, VError* outErr) {
  VRefPtr<RawDataBaseImpl> raw;
  VError error = RawDataBaseImpl::OpenOn(this, raw);
  if (outErr) *outErr = error;
  return raw.Forget();
}

CStrataMaintenanceBase* BaseImpl::RetainMaintenanceBase(void*, VError* outErr) {
  return OpenBaseForMaintenance(nullptr, outErr);
}

void BaseImpl::CountEntries(BaseStatistics& outStatistics) {
  outStatistics = BaseStatistics();
  if (VRefPtr<RecordStore> store = RetainStore()) store->Flush();
  // Per file: [0] all its pages, [1] the pages of tables, [2] and [3] for its indexes; DBSTAT on a
  // connection of our own that only reads.
  auto measure = [](StrataFile* file, uLONG8* out) {
    if (!file) return;
    Connection db;
    if (OpenUntrusted(db, file->SystemPath()) != SQLITE_OK) return;
    Statement st;
    if (db.Prepare("SELECT sum(CASE WHEN s.name = m.name AND m.type = 'index' THEN 0 ELSE s.pgsize END),"
                   " sum(CASE WHEN s.name = m.name AND m.type = 'index' THEN 0 ELSE s.pgsize - s.unused END),"
                   " sum(CASE WHEN m.type = 'index' THEN s.pgsize ELSE 0 END),"
                   " sum(CASE WHEN m.type = 'index' THEN s.pgsize - s.unused ELSE 0 END)"
                   " FROM dbstat AS s LEFT JOIN sqlite_schema AS m ON m.name = s.name",
                   st) != SQLITE_OK ||
        st.Step() != SQLITE_ROW)
      return;
    for (int i = 0; i < 4; ++i) out[i] = uLONG8(std::max<sLONG8>(st.Int(i), 0));
  };
  uLONG8 data[4] = {0, 0, 0, 0}, structure[4] = {0, 0, 0, 0};
  {
    StLocker<VCriticalSection> locker(Lock().fSection);
    if (fCatalog == 0) measure(DataFile(), data);
    measure(StructureFile(), structure);
  }
  // The window reads [1] data, [3] structure, [5] data indexes, [7] structure indexes.
  outStatistics.fValues[0] = data[0];
  outStatistics.fValues[1] = data[1];
  outStatistics.fValues[2] = structure[0];
  outStatistics.fValues[3] = structure[1];
  outStatistics.fValues[4] = data[2];
  outStatistics.fValues[5] = data[3];
  outStatistics.fValues[6] = structure[2];
  outStatistics.fValues[7] = structure[3];
}

VError BaseImpl::CompactDataTo(const VFile* file, IStrata_DataToolsIntf* intf, bool keepJournal) {
  Feedback feedback(intf);
  if (!file || !file->GetPath().IsFile()) return _ThrowError(VE_INVALID_PARAMETER);
  if (file->Exists()) return ThrowFileError(VE_FILE_ALREADY_EXISTS, file->GetPath());
  if (VError error = CheckNoTransactionOpen()) return error;
  if (fCatalog != 0 || !IsDataOpen()) return _ThrowError(VE_INVALID_PARAMETER);
  VRefPtr<RecordStore> store = RetainStore();
  if (store)
    if (VError error = store->Flush()) return error;
  FeedbackStep step(feedback, "Compacting the data", 1);
  if (feedback.Progress(0, 1)) return feedback.Abort();
  // Written beside the destination under a name of our own, then renamed: an existing file is
  // never replaced, and a failure leaves nothing at the destination.
  std::string target = GetSystemPath(file->GetPath());
  std::string work = target + std::string(kCompactingSuffix) + std::to_string(getpid());
  RemoveLeftCompactions(std::filesystem::path(target).parent_path().string());
  StLocker<VCriticalSection> locker(Lock().fSection);
  if (CheckNoTransactionOpen()) return VE_DB_TRANSACTION_OPEN;
  StrataFile* data = DataFile();
  Connection& db = data->DB();
  std::lock_guard<std::recursive_mutex> gate(data->WriteGate());
  ConnectionHold hold(db);
  db.EndRead();
  Statement st;
  int rc = db.Prepare("VACUUM INTO ?", st);
  if (rc == SQLITE_OK) {
    st.BindText(1, std::string_view(work));
    rc = st.Step();
    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  if (rc != SQLITE_OK) {
    unlink(work.c_str());
    return ThrowSQLiteError(rc, Doing::kWriting, file->GetPath().GetPath(), db.ErrorMessage());
  }
  if (!keepJournal && (rc = ForgetJournal(work)) != SQLITE_OK) {
    unlink(work.c_str());
    return ThrowSQLiteError(rc, Doing::kWriting, file->GetPath().GetPath(), "the copy's journal cannot be cleared");
  }
  if (int error = RenameNoReplace(work, target)) {
    unlink(work.c_str());
    return ThrowSystemFileError(error, VE_FILE_CANNOT_RENAME, file->GetPath());
  }
  feedback.Progress(1, 1);
  return VE_OK;
}

CStrataRawDataBase* ManagerImpl::OpenBaseForMaintenance(const VFile* structureFile, const VFile* dataFile,
                                                        IStrata_DataToolsIntf*, VError* outErr, sLONG) {
  VRefPtr<RawDataBaseImpl> raw;
  VError error = RawDataBaseImpl::Open(this, structureFile, dataFile, raw);
  if (outErr) *outErr = error;
  return raw.Forget();
}

}  // namespace strata_sqlite
