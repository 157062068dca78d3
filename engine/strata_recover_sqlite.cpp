// Repair by record scan: CStrataBase::CompactInto reads the pages of a data file itself (the page
// scanner) and keeps what it found as the recovery information; Recover writes the chosen tables'
// rows, the counters and the data identity into the base's open data.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/strata_errors.h"
#include "engine/strata_file_sqlite.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_maintenance_sqlite.h"
#include "engine/strata_page_scan.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

// What a scan found: the file's tables with their rows, the leaves no b-tree reached that were
// given to a table, and the data's identity and counters as the file held them.
class RecoverInfoImpl final : public CStrataRecoverInfo {
 public:
  PageScan fScan;
  // Scanned tables by position in fScan.fTables: the rows of lost leaves given to it.
  std::map<size_t, std::vector<ScannedRow>> fAdopted;
  bool fHasIdentity = false;
  VUUID fDataID;
  VUUID fStructureID;
  std::string fExtra;  // the property bag's stored bytes
  // q7_seq as found: table UUID -> (next record, next sequence).
  std::map<VUUID, std::pair<int64_t, int64_t>> fCounters;

 private:
  ~RecoverInfoImpl() override = default;
};

bool UUIDOf(const ScannedValue& value, VUUID& out) {
  if (value.fKind != ScannedValue::kBlob || value.fBytes.size() != 16) return false;
  out.FromBuffer(value.fBytes.data());
  return true;
}

// "t_<32 hex digits>" -> the table's UUID.
bool DataTableUUID(const std::string& name, VUUID& out) {
  return name.size() == 34 && name.compare(0, 2, "t_") == 0 && out.FromString(VString(std::string_view(name).substr(2)));
}

void Bind(Statement& st, int index, const ScannedValue& value) {
  switch (value.fKind) {
    case ScannedValue::kNull: st.BindNull(index); break;
    case ScannedValue::kInteger: st.BindInt(index, value.fInteger); break;
    case ScannedValue::kReal: sqlite3_bind_double(st.Get(), index, value.fReal); break;
    case ScannedValue::kText: st.BindText(index, std::string_view(value.fBytes)); break;
    case ScannedValue::kBlob: st.BindBlob(index, value.fBytes.data(), value.fBytes.size()); break;
  }
}

size_t MaxValues(const std::vector<ScannedRow>& rows) {
  size_t most = 0;
  for (const ScannedRow& row : rows) most = std::max(most, row.fValues.size());
  return most;
}

bool ScanProgress(void* context, uint32_t done, uint32_t total) {
  return static_cast<Feedback*>(context)->Progress(done, total) == VE_OK;
}

}  // namespace

VError BaseImpl::CompactInto(const VFile* dataFile, VValueBag* outResult, CStrataRecoverInfo** outInfo,
                             IStrata_DataToolsIntf* intf) {
  if (outInfo) *outInfo = nullptr;
  Feedback feedback(intf);
  if (!dataFile || !dataFile->GetPath().IsFile()) return _ThrowError(VE_INVALID_PARAMETER);
  if (!dataFile->Exists()) return ThrowFileError(VE_FILE_NOT_FOUND, dataFile->GetPath());
  std::string systemPath = GetSystemPath(dataFile->GetPath());
  struct stat info;
  if (stat(systemPath.c_str(), &info) != 0) return ThrowFileError(VE_FILE_CANNOT_OPEN, dataFile->GetPath());
  // The whole file, read through the process's own descriptor when it holds the file open.
  std::string image(size_t(info.st_size), '\0');
  if (info.st_size > 0 && ReadFileBytes(systemPath, 0, image.data(), image.size()) != ssize_t(image.size()))
    return ThrowFileError(VE_FILE_CANNOT_OPEN, dataFile->GetPath());
  // Someone else's SQLite file is refused; ours, even with a damaged header, is scanned.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(image.data());
  if (ClassifyHeader(bytes, image.size()) == FileHeader::kOtherSQLite)
    return ThrowNamed(VE_DB_DATA_REFUSED, dataFile->GetPath().GetPath());

  // A WAL left beside the file holds changes the pages lack: the scan reads the file alone.
  struct stat wal;
  if (stat((systemPath + "-wal").c_str(), &wal) == 0 && wal.st_size > 0 &&
      feedback.Problem(kStrataProblem_FileDamaged, kStrataProblemLevel_Warning, VE_DB_FILE_DAMAGED,
                       VString("The changes kept in the file's WAL are not read by the scan")))
    return feedback.Abort();
  VRefPtr<RecoverInfoImpl> scan = VRefPtr<RecoverInfoImpl>::Adopt(new RecoverInfoImpl);
  {
    FeedbackStep step(feedback, "Scanning the data file", 0);
    if (!ScanDatabaseImage(bytes, image.size(), scan->fScan, &ScanProgress, &feedback)) return feedback.Abort();
  }
  image.clear();
  image.shrink_to_fit();
  PageScan& pages = scan->fScan;

  // The data's identity and counters.
  if (const ScannedTable* data = pages.Table("q7_data")) {
    for (const ScannedRow& row : data->fRows)
      if (row.fValues.size() >= 3 && UUIDOf(row.fValues[0], scan->fDataID) && UUIDOf(row.fValues[1], scan->fStructureID)) {
        scan->fHasIdentity = true;
        if (row.fValues[2].fKind == ScannedValue::kBlob) scan->fExtra = row.fValues[2].fBytes;
      }
  }
  if (scan->fHasIdentity && scan->fStructureID != GetUUID()) return ThrowNamed(VE_DB_DATA_REFUSED, dataFile->GetPath().GetPath());
  if (const ScannedTable* seq = pages.Table("q7_seq"))
    for (const ScannedRow& row : seq->fRows) {
      VUUID table;
      if (row.fValues.size() >= 3 && UUIDOf(row.fValues[0], table) && row.fValues[1].fKind == ScannedValue::kInteger &&
          row.fValues[2].fKind == ScannedValue::kInteger)
        scan->fCounters[table] = {row.fValues[1].fInteger, row.fValues[2].fInteger};
    }

  // Leaves no b-tree reached go to the one data table that lost pages and has their columns.
  std::map<size_t, std::vector<ScannedRow>> unplaced;  // by column count
  for (auto& [page, rows] : pages.fOrphans) {
    size_t width = MaxValues(rows);
    std::vector<size_t> candidates;
    for (size_t i = 0; i < pages.fTables.size(); ++i) {
      VUUID id;
      if (pages.fTables[i].fDamagedPages > 0 && DataTableUUID(pages.fTables[i].fName, id) &&
          ColumnsOfCreateSQL(pages.fTables[i].fSQL).size() == width)
        candidates.push_back(i);
    }
    auto& into = candidates.size() == 1 ? scan->fAdopted[candidates[0]] : unplaced[width];
    into.insert(into.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }

  // The result: one element per data table found.
  StLocker<VCriticalSection> locker(Lock().fSection);
  sLONG number = 0;
  for (size_t i = 0; i < pages.fTables.size(); ++i) {
    const ScannedTable& found = pages.fTables[i];
    VUUID id;
    if (!DataTableUUID(found.fName, id)) continue;
    ++number;
    TableImpl* table = TableByUUIDLocked(id);
    sLONG8 count = sLONG8(found.fRows.size() + scan->fAdopted[i].size());
    VRefPtr<VValueBag> element = VRefPtr<VValueBag>::Adopt(new VValueBag);
    element->SetAttribute(VString("datatable_num"), number);
    element->SetAttribute(VString("records_count"), count);
    element->SetAttribute(VString("table_num"), table ? sLONG(table->GetID()) : sLONG(0));
    VString name;
    if (table) table->GetName(name);
    element->SetAttribute(VString("table_name"), name);
    if (outResult) outResult->AddElement(VString(table ? "datatable" : "missing_datatable"), element.Get());
    if (found.fDamagedPages > 0 &&
        feedback.Problem(kStrataProblem_FileDamaged, kStrataProblemLevel_Error, VE_DB_FILE_DAMAGED,
                         (table ? "\"" + name + "\"" : VString("A table")) + ": " +
                             VString(std::string_view(std::to_string(found.fDamagedPages))) +
                             " pages cannot be read",
                         table ? sLONG(table->GetID()) : 0))
      return feedback.Abort();
  }
  for (const auto& [width, rows] : unplaced) {
    VRefPtr<VValueBag> element = VRefPtr<VValueBag>::Adopt(new VValueBag);
    element->SetAttribute(VString("datatable_num"), sLONG(0));
    element->SetAttribute(VString("records_count"), sLONG8(rows.size()));
    element->SetAttribute(VString("table_num"), sLONG(0));
    element->SetAttribute(VString("table_name"), VString());
    if (outResult) outResult->AddElement(VString("missing_datatable"), element.Get());
  }
  for (uint32_t page : pages.fDamagedPages)
    if (feedback.Problem(kStrataProblem_FileDamaged, kStrataProblemLevel_Warning, VE_DB_FILE_DAMAGED,
                         "Page " + VString(std::string_view(std::to_string(page))) + " cannot be read"))
      return feedback.Abort();
  if (outInfo) *outInfo = scan.Forget();
  return VE_OK;
}

VError BaseImpl::Recover(const VValueBag* scanResult, CStrataRecoverInfo* info, IStrata_DataToolsIntf* intf) {
  Feedback feedback(intf);
  StLocker<VCriticalSection> locker(Lock().fSection);
  RecoverInfoImpl* scan = dynamic_cast<RecoverInfoImpl*>(info ? info : static_cast<CStrataRecoverInfo*>(
                                                                            dynamic_cast<CStrataRecoverInfo*>(fRecoverInfo.Get())));
  if (!scan || fCatalog != 0 || !DataFile() || !IsWritable()) return _ThrowError(VE_INVALID_PARAMETER);
  if (VError error = CheckNoTransactionOpen()) return error;
  // The tables asked: those marked "matching_datatable" when any is, else every one found that
  // has its table in this structure.
  std::vector<sLONG> chosen;
  bool anyMarked = false;
  if (const VBagArray* elements = scanResult ? scanResult->GetElements(VString("datatable")) : nullptr) {
    for (const auto& element : *elements) {
      bool marked = false;
      if (element->GetBool(VString("matching_datatable"), marked) && marked) anyMarked = true;
    }
    for (const auto& element : *elements) {
      bool marked = false;
      sLONG number = 0;
      element->GetBool(VString("matching_datatable"), marked);
      if (element->GetLong(VString("datatable_num"), number) && (marked || !anyMarked)) chosen.push_back(number);
    }
  }
  if (VRefPtr<RecordStore> store = RetainStore())
    if (VError error = store->Flush()) return error;
  Connection& db = DataFile()->DB();
  db.EndRead();
  Transaction transaction(db);
  int rc = transaction.Begin();
  if (rc != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kWriting, fDataPath.GetPath(), db.ErrorMessage());
  FeedbackStep step(feedback, "Recovering the records", sLONG8(chosen.size()));
  sLONG number = 0;
  sLONG8 done = 0;
  for (size_t i = 0; i < scan->fScan.fTables.size(); ++i) {
    const ScannedTable& found = scan->fScan.fTables[i];
    VUUID id;
    if (!DataTableUUID(found.fName, id)) continue;
    ++number;
    if (std::find(chosen.begin(), chosen.end(), number) == chosen.end()) continue;
    TableImpl* table = TableByUUIDLocked(id);
    if (!table) continue;
    if (feedback.Progress(done++, sLONG8(chosen.size()))) return feedback.Abort();
    // The columns both have, matched by name.
    std::vector<std::string> source = ColumnsOfCreateSQL(found.fSQL);
    std::vector<std::string> present;
    {
      Statement st;
      if (db.Prepare("SELECT name FROM pragma_table_info(?)", st) == SQLITE_OK) {
        st.BindText(1, std::string_view(found.fName));
        while (st.Step() == SQLITE_ROW) present.push_back(st.Text(0).ToUTF8());
      }
    }
    std::vector<size_t> from;
    std::string columns = "rec", values = "?";
    for (size_t c = 1; c < source.size(); ++c) {
      if (std::find(present.begin(), present.end(), source[c]) == present.end()) continue;
      from.push_back(c);
      columns += ", " + QuoteIdentifier(source[c]);
      values += ", ?";
    }
    int64_t next = 0;
    // Rows of the b-tree first; rows of lost leaves never replace them.
    for (const char* verb : {"INSERT OR REPLACE", "INSERT OR IGNORE"}) {
      const std::vector<ScannedRow>& rows = verb[10] == 'R' ? found.fRows : scan->fAdopted[i];
      Statement st;
      rc = db.Prepare(std::string(verb) + " INTO " + QuoteIdentifier(found.fName) + "(" + columns + ") VALUES(" + values + ")", st);
      if (rc != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kWriting, fDataPath.GetPath(), db.ErrorMessage());
      for (const ScannedRow& row : rows) {
        if (row.fRowid < 0) continue;
        st.Reset();
        st.BindInt(1, row.fRowid);
        for (size_t k = 0; k < from.size(); ++k)
          if (from[k] < row.fValues.size()) Bind(st, int(k + 2), row.fValues[from[k]]);
        if ((rc = st.Step()) != SQLITE_DONE) return ThrowSQLiteError(rc, Doing::kWriting, fDataPath.GetPath(), db.ErrorMessage());
        next = std::max(next, row.fRowid + 1);
      }
    }
    // The counter never goes back: a number once given stays given.
    auto counters = scan->fCounters.find(id);
    int64_t sequence = 1;
    if (counters != scan->fCounters.end()) {
      next = std::max(next, counters->second.first);
      sequence = counters->second.second;
    }
    Statement st;
    rc = db.Prepare("INSERT INTO q7_seq(table_uuid, next_record, next_sequence) VALUES(?1, ?2, ?3) ON CONFLICT(table_uuid)"
                    " DO UPDATE SET next_record = max(next_record, ?2), next_sequence = max(next_sequence, ?3)",
                    st);
    if (rc == SQLITE_OK) {
      st.BindUUID(1, id);
      st.BindInt(2, next);
      st.BindInt(3, sequence);
      rc = st.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    if (rc != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kWriting, fDataPath.GetPath(), db.ErrorMessage());
  }
  // The data takes the scanned file's identity and properties, so that it opens in its place.
  if (scan->fHasIdentity && scan->fStructureID == fUUID) {
    Statement st;
    rc = db.Prepare("UPDATE q7_data SET data_uuid = ?, extra = ?", st);
    if (rc == SQLITE_OK) {
      st.BindUUID(1, scan->fDataID);
      if (scan->fExtra.empty())
        st.BindNull(2);
      else
        st.BindBlob(2, scan->fExtra.data(), scan->fExtra.size());
      rc = st.Step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    if (rc != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kWriting, fDataPath.GetPath(), db.ErrorMessage());
  }
  if ((rc = transaction.Commit()) != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kWriting, fDataPath.GetPath(), db.ErrorMessage());
  fRecoverInfo = VRefPtr<IRefCountable>(scan);
  return VE_OK;
}

void BaseImpl::SetRecoverInfo(CStrataRecoverInfo* info) {
  StLocker<VCriticalSection> locker(Lock().fSection);
  fRecoverInfo = VRefPtr<IRefCountable>(info);
}

}  // namespace strata_sqlite
