// The base's journal operations (taking a journal up, switching it, replaying and exporting it) and
// the backup lock.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>

#include "engine/strata_errors.h"
#include "engine/strata_journal_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_desc.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

// Pushes code as an error with the path as its "path" parameter and returns the same code, so a
// caller can refuse with a single return statement.
VError ThrowJournal(VError code, const VFilePath& path) {
  StThrowError error(code);
  error.SetParameter("path", path.GetPath());
  return code;
}

// The folder of a file path, with its trailing "/".
VFilePath FolderOf(const VFilePath& path) {
  VFilePath folder = path;
  folder.ToParent();
  return folder;
}

// How a journal path is recorded: "./" and the rest for a journal in the data's folder or below.
VString RecordedPath(const VFilePath& journal, const VFilePath& dataFile) {
  VFilePath folder = FolderOf(dataFile);
  // The prefix is cut by byte length, so this needs folder to end in "/". For example, data
  // "/a/b/data.db" gives folder "/a/b/", and journal "/a/b/logs/j.journal" is recorded as
  // "./logs/j.journal". A journal outside the folder keeps its full path.
  if (!folder.IsEmpty() && journal.IsChildOf(folder)) {
    std::string full = journal.GetPath().ToUTF8();
    std::string base = folder.GetPath().ToUTF8();
    VString relative("./");
    relative.AppendUTF8(std::string_view(full).substr(base.size()));
    return relative;
  }
  return journal.GetPath();
}

// A recorded journal path as a full path, "./" paths taken from folder.
VFilePath ResolvedPath(const VString& recorded, const VFilePath& folder) {
  std::string text = recorded.ToUTF8();
  // Only paths starting with "./" are rebuilt. For example, "./logs/j.journal" with folder "/x/y"
  // becomes "/x/y/logs/j.journal", with the missing "/" added. Any other text is taken as a full
  // path.
  if (text.rfind("./", 0) == 0) {
    std::string base = folder.GetPath().ToUTF8();
    if (!base.empty() && base.back() != '/') base += '/';
    VString full;
    full.AppendUTF8(base + text.substr(2));
    return VFilePath(full);
  }
  return VFilePath(recorded);
}

bool FileIsEmptyOrMissing(const VFilePath& path) {
  struct stat info;
  // A stat that fails for any reason counts as missing, so a file that cannot be reached is also
  // treated as a journal to start.
  return stat(GetSystemPath(path).c_str(), &info) != 0 || info.st_size == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The backup gate

namespace {

// Waits on guard's condition until ready holds; a fiber hands its thread to the others meanwhile.
template <class Ready>
void WaitFor(std::unique_lock<std::mutex>& guard, std::condition_variable& changed, Ready ready) {
  // The guard is released while waiting, in both branches, so Leave and Open can change the state.
  // A fiber polls by yielding instead of blocking its thread, so other fibers on that thread can
  // run and leave the gate. A thread waits at most 100 ms before it checks again, even without a
  // notification.
  while (!ready()) {
    VTask* task = VTask::GetCurrent();
    if (task && task->IsFiber()) {
      guard.unlock();
      VTaskMgr::YieldNow();
      guard.lock();
    } else {
      changed.wait_for(guard, std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

// While the gate is closed, only the context that closed it gets through. Every other caller waits
// here until Open. Each successful Enter must be matched by one Leave.
void BaseImpl::BackupGate::Enter(const void* ctx) {
  std::unique_lock<std::mutex> guard(fMutex);
  WaitFor(guard, fChanged, [&] { return !fClosed || fHolder == ctx; });
  ++fPassing;
}

void BaseImpl::BackupGate::Leave() {
  {
    std::lock_guard<std::mutex> guard(fMutex);
    // The count is lowered under the mutex, and the notification is sent after the mutex is
    // released. Close may be waiting for the count to reach zero.
    --fPassing;
  }
  fChanged.notify_all();
}

// A second Close fails at once, even from the same holder, and does not wait. Otherwise the gate
// is marked closed before the wait, so no new context can enter while the ones already inside
// finish. It returns only when none is passing.
bool BaseImpl::BackupGate::Close(const void* holder) {
  std::unique_lock<std::mutex> guard(fMutex);
  if (fClosed) return false;
  fClosed = true;
  fHolder = holder;
  WaitFor(guard, fChanged, [&] { return fPassing == 0; });
  return true;
}

bool BaseImpl::BackupGate::IsHeldBy(const void* holder) {
  std::lock_guard<std::mutex> guard(fMutex);
  return fClosed && fHolder == holder;
}

// Clears the holder along with the closed flag, so IsHeldBy answers false for everyone afterwards.
// All waiters are woken to check again.
void BaseImpl::BackupGate::Open() {
  {
    std::lock_guard<std::mutex> guard(fMutex);
    fClosed = false;
    fHolder = nullptr;
  }
  fChanged.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Taking a journal up

namespace {

// What taking up the journal at path for the data of store means, with nothing changed: VE_OK with
// outExists false for a journal to start (missing or empty), true for an existing one of the data
// that ends at its last operation (scan filled); else the refusal, pushed.
VError CheckJournal(RecordStore& store, const VFilePath& path, const VUUID& link, bool missingNeedsBackup,
                    JournalScan& scan, bool& outExists) {
  outExists = false;
  if (FileIsEmptyOrMissing(path)) {
    // A missing or empty file is accepted as a new journal, except when the caller asks for a
    // backup and the data already holds operations. A new journal would start at last + 1 and lack
    // those.
    if (missingNeedsBackup && store.LastOperationLocked() > 0) return ThrowJournal(VE_DB_JOURNAL_NEEDS_BACKUP, path);
    return VE_OK;
  }
  if (VError error = ScanJournalFile(path, scan)) return error;
  if (link.IsNull() || scan.fLink != link) return ThrowJournal(VE_DB_JOURNAL_OTHER_DATA, path);
  const sLONG8 last = store.LastOperationLocked();
  // last is the data's last operation. For last = 100: a journal 90..100 is accepted; 90..105
  // holds operations the data lacks (AHEAD); 103..110 leaves a gap (BEHIND); 90..95 ends short of
  // the data (BEHIND).
  if (scan.Last() > last) return ThrowJournal(scan.fFirst <= last + 1 ? VE_DB_JOURNAL_AHEAD : VE_DB_JOURNAL_BEHIND, path);
  if (scan.Last() < last || scan.fFirst > last + 1) return ThrowJournal(VE_DB_JOURNAL_BEHIND, path);
  outExists = true;
  return VE_OK;
}

}  // namespace

// Answers the link even when no journal path is recorded. In that case outJournalPath stays empty.
VError BaseImpl::GetJournalInfo(const VString& dataFolderPath, VString& outJournalPath, VUUID& outDataLink) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  outJournalPath.Clear();
  outDataLink = VUUID();
  RecordStore* store = StoreLocked();
  if (!store || fCatalog != 0) return _ThrowError(VE_STREAM_NOT_OPENED);
  outDataLink = store->JournalLinkLocked();
  if (store->JournalPathLocked().IsEmpty()) return VE_OK;
  // "./" paths are resolved against the data file's folder, unless the caller names a folder. That
  // folder is given a trailing "/".
  VFilePath folder = dataFolderPath.IsEmpty() ? FolderOf(fDataPath) : VFilePath();
  if (!dataFolderPath.IsEmpty()) {
    VString text = dataFolderPath;
    if (!text.ToUTF8().ends_with("/")) text.AppendUTF8("/");
    folder = VFilePath(text);
  }
  outJournalPath = ResolvedPath(store->JournalPathLocked(), folder).GetPath();
  return VE_OK;
}

VError BaseImpl::OpenJournalFile(const VFile* journal, const VUUID& dataLink, bool) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  RecordStore* store = StoreLocked();
  if (!store || fCatalog != 0) return _ThrowError(VE_STREAM_NOT_OPENED);
  // With no file there is nothing to start after the data's operations, so the call is refused as
  // needing a backup.
  if (!journal) return ThrowJournal(VE_DB_JOURNAL_NEEDS_BACKUP, fDataPath);
  if (!store->IsWritable()) return ThrowJournal(VE_DB_FILE_NOT_WRITABLE, fDataPath);
  const VFilePath& path = journal->GetPath();
  // Taking up the journal already in use does nothing, so calling this again keeps the same
  // writer.
  if (JournalWriter* active = store->JournalLocked(); active && active->Path().GetPath() == path.GetPath())
    return VE_OK;
  const VUUID& link = store->JournalLinkLocked();
  if (!dataLink.IsNull() && dataLink != link) return ThrowJournal(VE_DB_JOURNAL_OTHER_DATA, path);
  JournalScan scan;
  bool exists = false;
  // CheckJournal runs before anything changes, so a refusal leaves the current journal attached.
  if (VError error = CheckJournal(*store, path, link, true, scan, exists)) return error;
  if (VError error = store->Flush()) return error;
  // The old writer is detached before the new one is made. If Reopen or Create fails, the store is
  // left with no journal.
  store->SetJournalLocked(nullptr);
  std::unique_ptr<JournalWriter> writer;
  // An existing journal is continued from its scan. A new one is numbered from the operation after
  // the data's last one.
  VError error = exists ? JournalWriter::Reopen(path, scan, writer)
                        : JournalWriter::Create(path, link, store->LastOperationLocked() + 1, writer);
  if (error) return error;
  VString recorded = RecordedPath(path, fDataPath);
  // The path is recorded again only when it changed. If recording fails, the new writer is
  // discarded and the store stays without a journal.
  if (recorded != store->JournalPathLocked())
    if (VError recordError = store->RecordJournalLocked(recorded, link)) return recordError;
  store->SetJournalLocked(std::shared_ptr<JournalWriter>(std::move(writer)));
  return VE_OK;
}

VError BaseImpl::ReopenJournal(const VFile* journal, const VUUID& dataLink, bool) {
  return OpenJournalFile(journal, dataLink, true);
}

// Only records the path and link. No writer is opened or dropped. An empty path clears the record,
// and a missing or null link keeps the current one.
VError BaseImpl::SetJournalPath(const VString& path, const VUUID* dataLink, sLONG) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  RecordStore* store = StoreLocked();
  if (!store || fCatalog != 0) return _ThrowError(VE_STREAM_NOT_OPENED);
  VString recorded = path.IsEmpty() ? VString() : RecordedPath(VFilePath(path), fDataPath);
  return store->RecordJournalLocked(recorded, dataLink && !dataLink->IsNull() ? *dataLink : store->JournalLinkLocked());
}

VError BaseImpl::SetJournalFileInfos(const VString& path, const VUUID& dataLink, bool) {
  return SetJournalPath(path, &dataLink, 0);
}

VError BaseImpl::SetJournalFile(const VFile* journal, const VUUID* dataLink, bool, bool) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  RecordStore* store = StoreLocked();
  if (!store || fCatalog != 0) return _ThrowError(VE_STREAM_NOT_OPENED);
  if (!store->IsWritable()) return ThrowJournal(VE_DB_FILE_NOT_WRITABLE, fDataPath);
  const VUUID link = dataLink && !dataLink->IsNull() ? *dataLink : store->JournalLinkLocked();
  // The journal left behind must hold every operation the data lacks: the data takes them first.
  if (VError error = store->Flush()) return error;
  // A null journal detaches the writer and records an empty path under the link.
  if (!journal) {
    store->SetJournalLocked(nullptr);
    return store->RecordJournalLocked(VString(), link);
  }
  const VFilePath& path = journal->GetPath();
  JournalWriter* active = store->JournalLocked();
  // Nothing is done only when both the path and the link are unchanged.
  if (active && active->Path().GetPath() == path.GetPath() && active->Link() == link) return VE_OK;
  JournalScan scan;
  bool exists = false;
  // The scan reads what the active journal wrote: it is whole, having been synced.
  if (VError error = CheckJournal(*store, path, link, false, scan, exists)) return error;
  store->SetJournalLocked(nullptr);
  std::unique_ptr<JournalWriter> writer;
  VError error = exists ? JournalWriter::Reopen(path, scan, writer)
                        : JournalWriter::Create(path, link, store->LastOperationLocked() + 1, writer);
  if (error) return error;
  if (VError recordError = store->RecordJournalLocked(RecordedPath(path, fDataPath), link)) return recordError;
  store->SetJournalLocked(std::shared_ptr<JournalWriter>(std::move(writer)));
  return VE_OK;
}

VFile* BaseImpl::RetainJournalFile(CStrataBaseContext*) const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  RecordStore* store = StoreLocked();
  JournalWriter* active = store ? store->JournalLocked() : nullptr;
  // The caller receives a new VFile reference. The answer is null when no journal is active.
  return active ? new VFile(active->Path()) : nullptr;
}

void BaseImpl::GetJournalDataLink(VUUID& outLink) const {
  StLocker<VCriticalSection> locker(fLock->fSection);
  RecordStore* store = StoreLocked();
  outLink = store ? store->JournalLinkLocked() : VUUID();
}

// Leaves the base's critical section locked until EndJournalSwitch, so nothing else under that
// lock runs during the switch. fSwitches counts the nested Begins.
void BaseImpl::BeginJournalSwitch() {
  fLock->fSection.Lock();
  ++fSwitches;
}

void BaseImpl::EndJournalSwitch() {
  // A call without a matching Begin does nothing, so the section is never unlocked more times than
  // it was locked.
  if (fSwitches.load() <= 0) return;
  --fSwitches;
  fLock->fSection.Unlock();
}

// ---------------------------------------------------------------------------------------------
// Replay

VError BaseImpl::IntegrateJournal(CStrataJournalParser* parser, sLONG8 from, sLONG8 to, sLONG8* outCount,
                                  VProgressIndicator*) {
  if (outCount) *outCount = 0;
  auto* journal = dynamic_cast<JournalParserImpl*>(parser);
  if (!journal || !journal->IsOpen()) return _ThrowError(VE_INVALID_PARAMETER);
  StLocker<VCriticalSection> locker(fLock->fSection);
  RecordStore* store = StoreLocked();
  if (!store || fCatalog != 0) return _ThrowError(VE_STREAM_NOT_OPENED);
  if (!store->IsWritable()) return ThrowJournal(VE_DB_FILE_NOT_WRITABLE, fDataPath);
  if (!journal->IsValidForData(store->JournalLinkLocked())) return ThrowJournal(VE_DB_JOURNAL_OTHER_DATA, journal->Path());
  // The journal in use would miss the replayed operations, and number its next ones as theirs.
  if (store->JournalLocked()) return ThrowJournal(VE_DB_FILE_BUSY, store->JournalLocked()->Path());
  const sLONG8 last = store->LastOperationLocked();
  // Without a starting point, a journal whose first operation comes after last + 1 would leave a
  // gap, so it is refused.
  if (from <= 0 && journal->GetFirstOperationNumber() > last + 1) return ThrowJournal(VE_DB_JOURNAL_BEHIND, journal->Path());
  // Operations the data already holds are never applied again, whatever from says.
  const sLONG8 start = std::max(from, last + 1);

  // The operations that count, in order: a transaction's go to its level until its end decides.
  std::vector<std::vector<JournalOperation>> levels(1);
  // Moves forward only after operations processed at the outer level: a commit or end that closes
  // the outermost transaction, or a record operation outside any transaction.
  sLONG8 settled = last;  // the last operation after which no transaction is open
  const sLONG8 count = journal->GetLastOperationNumber() - journal->GetFirstOperationNumber() + 1;
  // For example, the sequence 4, create A, 5, 4, modify B, 6 keeps only create A. A transaction
  // still open when the file or to ends leaves its operations in an inner level, and they are not
  // replayed.
  for (sLONG8 n = 1; n <= count; ++n) {
    JournalOperation op;
    if (VError error = journal->ReadOperation(n, op)) return error;
    if (op.fNumber < start) continue;
    if (to > 0 && op.fNumber > to) break;
    switch (op.fAction) {
      case kStrataJournal_StartTransaction:
      case kStrataJournal_StartUnit: levels.emplace_back(); break;
      case kStrataJournal_Commit:
      case kStrataJournal_EndUnit:
        if (levels.size() > 1) {
          std::vector<JournalOperation> done = std::move(levels.back());
          levels.pop_back();
          // A nested commit hands its operations to the enclosing level. They count only when the
          // outermost transaction commits too.
          for (JournalOperation& inner : done) levels.back().push_back(std::move(inner));
        }
        break;
      case kStrataJournal_RollBack:
        if (levels.size() > 1) levels.pop_back();
        break;
      case kStrataJournal_CreateRecord:
      case kStrataJournal_ModifyRecord:
      case kStrataJournal_DeleteRecord:
        // Record operations without a table, without a record number, or with a negative number
        // are dropped.
        if ((op.fItems & kJournalHasTable) && (op.fItems & kJournalHasRecord) && op.fRecord >= 0)
          levels.back().push_back(std::move(op));
        break;
      default: break;
    }
    if (levels.size() == 1) settled = std::max(settled, op.fNumber);
  }

  std::vector<RecordStore::ReplayItem> items;
  items.reserve(levels.front().size());
  // Each table is retained once and kept here until the function returns. items only hold raw
  // pointers to these tables.
  std::map<VUUID, VRefPtr<TableImpl>> tables;
  for (const JournalOperation& op : levels.front()) {
    VRefPtr<TableImpl>& table = tables[op.fTable];
    if (!table) table = VRefPtr<TableImpl>::Adopt(static_cast<TableImpl*>(RetainTableByUUID(op.fTable)));
    // An operation on a table that no longer exists refuses the whole replay before anything is
    // applied.
    if (!table) {
      VString id;
      op.fTable.GetString(id);
      return ThrowNamed(VE_DB_NO_SUCH_TABLE, id);
    }
    RecordStore::ReplayItem& item = items.emplace_back();
    item.fTable = table.Get();
    item.fID = op.fRecord;
    if (op.fItems & kJournalHasCounters) {
      item.fNextRecord = op.fNextRecord;
      item.fNextSequence = op.fNextSequence;
    }
    // A deletion needs only the table and record, so it gets no row image.
    if (op.fAction == kStrataJournal_DeleteRecord) continue;
    // The after-image under the table's fields of now: by field UUID, null for fields made since.
    const LayoutPtr& layout = table->LayoutLocked();
    std::vector<CellRef> cells(layout->fColumns.size());
    std::map<VUUID, const JournalField*> byField;
    for (const JournalField& field : op.fFields) byField[field.fField] = &field;
    // Cells are matched by field UUID, not position, so reordered fields still line up. Values of
    // fields removed since are dropped, and cells with no match stay as constructed.
    for (size_t c = 0; c < layout->fColumns.size(); ++c) {
      auto found = byField.find(layout->fColumns[c].fField->GetUUID());
      if (found != byField.end()) cells[c] = found->second->fCell.Ref();
    }
    item.fRow = RowImage::Make(layout, cells);
  }
  // settled tells the store the last operation number it may take as reached. The count returned
  // is the number of record operations applied.
  if (VError error = store->Replay(items, settled)) return error;
  if (outCount) *outCount = sLONG8(items.size());
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Backups

VError BaseImpl::LockForBackup(CStrataBaseContext* ctx) {
  VRefPtr<RecordStore> store = RetainStore();
  if (!store || fCatalog != 0) return _ThrowError(VE_STREAM_NOT_OPENED);
  // The gate is closed before the base's lock is taken. Close waits for contexts inside the gate,
  // and those may need that lock to leave.
  if (!fGate.Close(ctx)) return ThrowJournal(VE_DB_FILE_BUSY, fDataPath);
  StLocker<VCriticalSection> locker(fLock->fSection);
  VError error = store->Flush();
  VRefPtr<RecordStore> structureStore = fStructureBase ? fStructureBase->RetainStore() : VRefPtr<RecordStore>();
  if (!error && structureStore) error = structureStore->Flush();
  bool dataHeld = false;
  if (!error) {
    // Checkpoints of both files are held so their content stays put while they are copied.
    dataHeld = fDataFile->HoldCheckpoints(true);
    if (!dataHeld || !fStructureFile->HoldCheckpoints(true)) error = ThrowJournal(VE_DB_FILE_BUSY, fDataPath);
  }
  // On any failure, everything done so far is undone: the data file's hold is released if it was
  // taken, and the gate is reopened. On success, both stay in place until UnlockAfterBackup.
  if (error) {
    if (dataHeld) fDataFile->HoldCheckpoints(false);
    fGate.Open();
  }
  return error;
}

void BaseImpl::UnlockAfterBackup(CStrataBaseContext*, const VFile*) {
  {
    StLocker<VCriticalSection> locker(fLock->fSection);
    // Releases both holds under the lock, then opens the gate, reversing LockForBackup's order.
    if (fDataFile) fDataFile->HoldCheckpoints(false);
    if (fStructureFile) fStructureFile->HoldCheckpoints(false);
  }
  fGate.Open();
}

void BaseImpl::ReleaseBackupLockOf(const void* ctx) {
  // Releases the backup lock only if ctx is the holder, so another context's backup is left alone.
  if (fGate.IsHeldBy(ctx)) UnlockAfterBackup(nullptr, nullptr);
}

VError BaseImpl::GetDataSegmentDescs(std::vector<VFileDesc*>& outDescs, bool) {
  StLocker<VCriticalSection> locker(fLock->fSection);
  if (!fDataFile || !fDataFile->IsOpen() || fCatalog != 0) return _ThrowError(VE_STREAM_NOT_OPENED);
  // Covers the data and structure files only, skipping those without an open read descriptor. Each
  // descriptor pushed is a new object for the caller.
  for (StrataFile* file : {fDataFile.Get(), fStructureFile.Get()}) {
    if (!file || file->ReadDescriptor() < 0) continue;
    outDescs.push_back(new VFileDesc(file->ReadDescriptor(), VFilePath(file->GetPath()), file));
  }
  return VE_OK;
}

// Adds no descriptors and always succeeds.
VError BaseImpl::GetIndexSegmentDescs(std::vector<VFileDesc*>&, bool) { return VE_OK; }

// ---------------------------------------------------------------------------------------------
// Export

namespace {

const char* ActionName(sLONG action) {
  // Kinds 30 and 31 (units), like any unknown kind, are named "other".
  switch (action) {
    case kStrataJournal_CreateRecord: return "create record";
    case kStrataJournal_ModifyRecord: return "modify record";
    case kStrataJournal_DeleteRecord: return "delete record";
    case kStrataJournal_StartTransaction: return "start transaction";
    case kStrataJournal_Commit: return "commit";
    case kStrataJournal_RollBack: return "roll back";
    case kStrataJournal_OpenData: return "open data";
    case kStrataJournal_CloseData: return "close data";
    default: return "other";
  }
}

std::string Base64(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of three bytes gives four digits, and a short last group is padded with "=". For
  // example, "Ma" gives chunk 0x4D6100 and then "TWE=".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uLONG chunk = uLONG(uBYTE(bytes[i])) << 16;
    if (i + 1 < bytes.size()) chunk |= uLONG(uBYTE(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) chunk |= uBYTE(bytes[i + 2]);
    out += kDigits[(chunk >> 18) & 63];
    out += kDigits[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[chunk & 63] : '=';
  }
  return out;
}

VString IsoTime(sLONG8 millis) {
  // A time before 1970 still reads forward: whole seconds rounded down, then the milliseconds.
  sLONG8 remainder = millis % 1000;
  // For example, -1 ms gives a remainder of 999 and seconds -1, which reads
  // 1969-12-31T23:59:59.999Z.
  if (remainder < 0) remainder += 1000;
  time_t seconds = time_t((millis - remainder) / 1000);
  struct tm parts {};
  if (!gmtime_r(&seconds, &parts)) return VString();  // a year beyond what the calendar holds
  char text[96];  // room for seven numbers of any int's width: nothing is ever cut
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, int(remainder));
  return VString(text);
}

VString Utf8(std::string_view bytes) {
  VString text;
  text.AppendUTF8(bytes);
  return text;
}

VJSONValue CellJSON(const JournalField& field) {
  const Cell& cell = field.fCell;
  const StrataFieldStorage* storage = GetStrataFieldStorage(field.fType);
  // Integers become JSON numbers unless the field is stored as a boolean. Bytes become an object
  // whose "base64" property holds the encoded text.
  switch (cell.fKind) {
    case Cell::kNull: return VJSONValue(JSON_null);
    case Cell::kInt:
      if (storage && storage->fValueKind == VK_BOOLEAN) return VJSONValue(cell.fInt != 0);
      return VJSONValue(Real(cell.fInt));
    case Cell::kReal: return VJSONValue(cell.fReal);
    case Cell::kText: return VJSONValue(Utf8(cell.fBytes));
    case Cell::kBlob: {
      auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
      object->SetProperty("base64", VJSONValue(Utf8(Base64(cell.fBytes))));
      return VJSONValue(object.Get());
    }
  }
  return VJSONValue(JSON_null);
}

}  // namespace

VError BaseImpl::ExportJournal(const VFolder* folder, const VString& baseName, sLONG8 option, const VFile* journal,
                               VProgressIndicator*, sLONG perFile) {
  if (!folder || !journal || baseName.IsEmpty()) return _ThrowError(VE_INVALID_PARAMETER);
  auto parser = VRefPtr<JournalParserImpl>::Adopt(new JournalParserImpl);
  sLONG8 count = 0;
  if (VError error = parser->Open(journal, count)) return error;
  // Each file holds perFile × 100000 operations, or 100000 when perFile is not positive. For
  // example, 250000 operations with perFile 1 give base.json, base_2.json and base_3.json. An
  // empty journal still gives one file.
  const sLONG8 limit = sLONG8(perFile > 0 ? perFile : 1) * 100000;
  const sLONG8 files = count == 0 ? 1 : (count + limit - 1) / limit;
  std::vector<VFilePath> paths;
  for (sLONG8 f = 0; f < files; ++f) {
    VString name = baseName;
    if (f > 0) name.AppendUTF8("_" + std::to_string(f + 1));
    name.AppendUTF8(".json");
    VFilePath path = folder->GetPath();
    // Every name is checked before anything is written, so an existing file refuses the export
    // with no file written.
    if (!path.ToSubFile(name)) return _ThrowError(VE_INVALID_PARAMETER);
    if (VRefPtr<VFile>::Adopt(new VFile(path))->Exists()) return ThrowJournal(VE_FILE_ALREADY_EXISTS, path);
    paths.push_back(path);
  }
  std::map<VUUID, VString> tableNames;
  sLONG8 n = 1;
  for (sLONG8 f = 0; f < files; ++f) {
    auto operations = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
    sLONG8 firstHere = 0;
    // n runs across files, so each file continues where the previous one stopped.
    for (sLONG8 k = 0; k < limit && n <= count; ++k, ++n) {
      JournalOperation op;
      if (VError error = parser->ReadOperation(n, op)) return error;
      if (firstHere == 0) firstHere = op.fNumber;
      auto item = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
      item->SetProperty("operation", VJSONValue(Real(op.fNumber)));
      item->SetProperty("action", VJSONValue(Real(op.fAction)));
      item->SetProperty("actionName", VJSONValue(VString(ActionName(op.fAction))));
      item->SetProperty("time", VJSONValue(IsoTime(op.fTime)));
      if (op.fItems & kJournalHasTable) {
        VString id;
        op.fTable.GetString(id);
        item->SetProperty("table", VJSONValue(id));
        // Names are looked up once per table. A table that cannot be found caches an empty name,
        // and then no "tableName" is written.
        auto known = tableNames.find(op.fTable);
        if (known == tableNames.end()) {
          VString name;
          if (auto table = VRefPtr<CStrataTable>::Adopt(RetainTableByUUID(op.fTable))) table->GetName(name);
          known = tableNames.emplace(op.fTable, name).first;
        }
        if (!known->second.IsEmpty()) item->SetProperty("tableName", VJSONValue(known->second));
      }
      if (op.fItems & kJournalHasRecord) item->SetProperty("record", VJSONValue(Real(op.fRecord)));
      item->SetProperty("process", VJSONValue(Real(op.fInfoA)));
      item->SetProperty("size", VJSONValue(Real(op.fInfoB)));
      for (const auto& [name, text] : op.fExtra) {
        if (name == "user_name") item->SetProperty("user", VJSONValue(Utf8(text)));
        if (name == "task_name") item->SetProperty("task", VJSONValue(Utf8(text)));
      }
      // Option 1 leaves out the record values.
      if ((op.fItems & kJournalHasValues) && option != 1) {
        auto values = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
        for (const JournalField& field : op.fFields) {
          VString id;
          field.fField.GetString(id);
          values->SetProperty(id, CellJSON(field));
        }
        item->SetProperty("values", VJSONValue(values.Get()));
      }
      operations->Push(VJSONValue(item.Get()));
    }
    auto document = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    document->SetProperty("journal", VJSONValue(journal->GetPath().GetPath()));
    VString linkText;
    parser->Link().GetString(linkText);
    document->SetProperty("dataLink", VJSONValue(linkText));
    // The number of the first operation in this file, or the journal's first number when the file
    // holds none.
    document->SetProperty("firstOperation", VJSONValue(Real(firstHere ? firstHere : parser->GetFirstOperationNumber())));
    document->SetProperty("operations", VJSONValue(operations.Get()));
    VString text;
    VJSONWriter writer;
    if (VError error = writer.StringifyObject(document.Get(), text)) return error;
    if (VError error = VRefPtr<VFile>::Adopt(new VFile(paths[size_t(f)]))->SetContent(text.ToUTF8())) return error;
  }
  return VE_OK;
}

}  // namespace strata_sqlite
