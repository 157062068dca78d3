// Journal operations as texts, and the background parse of a journal.
#include "tools/backup/journal_parsing.h"

#include <chrono>
#include <ctime>
#include <memory>

#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_journal.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

// Looked up by position: entry actionType - 1 holds the string index, so type 2 reads entry 1 and
// gives 3, and type 9 reads entry 8 and gives 0. GetJournalActionStringIndex keeps reads inside
// the 31 entries.
constexpr int32_t kActionStringIndexes[31] = {1,  3,  2,  4,  5,  6,  7,  8,  0, 0, 0, 0, 0, 0, 16, 17,
                                              18, 19, 20, 21, 22, 16, 23, 1,  3, 2, 18, 19, 20, 4, 5};
constexpr sLONG kActionStringGroup = 3039;
// Joins the parts of a composite key and the field values. A value that holds ";" is written as it
// is, so "x;y" followed by "z" reads "x;y ; z".
const VString kSeparator(" ; ");

// std::to_string keeps the minus sign of a negative number and adds no grouping.
VString Decimal(sLONG8 n) { return VString(std::to_string(n)); }

}  // namespace

// A type outside 1..31 gives 0, the same index as the table's zero entries.
int32_t GetJournalActionStringIndex(sLONG actionType) {
  return actionType >= 1 && actionType <= 31 ? kActionStringIndexes[actionType - 1] : 0;
}

VString GetJournalActionText(sLONG actionType) {
  VString text;
  LocalizeQ7String(kActionStringGroup, GetJournalActionStringIndex(actionType), text);
  return text;
}

// Returns null for null data. Otherwise it returns a new operation holding one reference, which
// the caller adopts. Each field is filled only when data reports it, so an absent table or record
// number stays an empty string, and an absent numeric info becomes 0 rather than the -1 the fields
// start with.
VParsedJournalOp* VParsedJournalOp::Create(const CStrataJournalData* data, const CStrataBase* base) {
  if (!data) return nullptr;
  auto* op = new VParsedJournalOp;
  op->fOperationNumber = Decimal(data->GetOperationNumber());
  op->fActionType = data->GetActionType();
  op->fAction = GetJournalActionText(op->fActionType);
  VUUID tableID;
  if (data->GetTableID(tableID)) {
    VRefPtr<CStrataTable> table;
    // Without a base, or when the base lacks the UUID, table stays null and the UUID text is shown
    // instead.
    if (base) table = VRefPtr<CStrataTable>::Adopt(base->RetainTableByUUID(tableID));
    if (table)
      table->GetName(op->fTable);
    else
      tableID.GetString(op->fTable);
  }
  sLONG8 record = 0;
  if (data->GetRecordNumber(record)) op->fRecordNumber = Decimal(record);
  sLONG8 infoA = 0;
  op->fNumericInfoA = data->GetNumericInfoA(infoA) ? infoA : 0;
  sLONG infoB = 0;
  op->fNumericInfoB = data->GetNumericInfoB(infoB) ? infoB : 0;

  // This division rounds toward zero, so for times before the epoch the next line steps down one
  // second to get the floor. For example, -1500 ms gives -1, the remainder -500 is nonzero, and
  // the result is -2.
  VTime time;
  time.FromUnixMilliseconds(data->GetTimeStamp());
  std::time_t seconds = std::time_t(time.GetUnixMilliseconds() / 1000);
  if (time.GetUnixMilliseconds() < 0 && time.GetUnixMilliseconds() % 1000) --seconds;
  std::tm local{};
  // If localtime_r fails, the date stays 0-0-0 and the time empty. If strftime returns 0, only the
  // time stays empty.
  if (localtime_r(&seconds, &local)) {
    op->fYear = int16_t(local.tm_year + 1900);
    op->fMonth = int16_t(local.tm_mon + 1);
    op->fDay = int16_t(local.tm_mday);
    char text[64];
    if (std::strftime(text, sizeof text, "%X", &local)) op->fTime = VString(text);
  }

  if (const VValueBag* extra = data->GetExtraData()) extra->GetString("user_name", op->fUserName);

  // An integer key takes precedence. Otherwise the key values, numbered from 1, are joined. A null
  // value adds no text but keeps its separator, so {missing, "ab", missing} gives " ; ab ; ".
  sLONG8 key = 0;
  if (data->GetKeyAsInt64(key)) {
    op->fPrimaryKey = Decimal(key);
  } else {
    sLONG count = data->CountKeyValues();
    for (sLONG i = 1; i <= count; ++i) {
      std::unique_ptr<VValueSingle> value(data->GetNthKeyValue(i));
      if (value) {
        VString text;
        value->GetString(text);
        op->fPrimaryKey += text;
      }
      if (i < count) op->fPrimaryKey += kSeparator;
    }
  }

  // A null entry adds neither its text nor the separator after it. An empty string still adds an
  // empty slot, so {"x;y", "", "z"} gives "x;y ;  ; z".
  std::vector<std::unique_ptr<VValueSingle>> values;
  if (data->GetFieldValues(values)) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (!values[i]) continue;
      VString text;
      values[i]->GetString(text);
      op->fValues += text;
      if (i + 1 < values.size()) op->fValues += kSeparator;
    }
  }
  return op;
}

// ---- VParseJournalTask

VParseJournalTask::VParseJournalTask(VFile* journal, CStrataBase* base, VProgressIndicator* progress)
    : fBase(base), fJournal(journal), fProgress(progress) {}

// Kill(true) sets the stop flag and joins unless this runs on the task's own thread. The parser is
// closed here only when DoDeInit has not already dropped it.
VParseJournalTask::~VParseJournalTask() {
  Kill(true);
  if (fParser) fParser->CloseJournal();
}

// Ten times the whole hundreds of count. For example, 1000 gives 100 and 20499 gives 2040. A
// result below 1 (counts under 100, or negative) or above 2047 (20500 gives 2050) becomes 2048.
int32_t VParseJournalTask::ComputeBatchLimit(sLONG8 count) {
  sLONG8 limit = 10 * (count / 100);
  return limit >= 1 && limit <= 2047 ? int32_t(limit) : 2048;
}

void VParseJournalTask::Start() {
  // A second Start is a no-op for as long as the thread object is joinable, which includes a
  // finished thread that has not been joined.
  if (fThread.joinable()) return;
  // The owner's last release stops and joins the thread (the destructor), so the task outlives it.
  fThread = std::thread([this] {
    DoInit();
    while (DoRun()) {
    }
    DoDeInit();
  });
}

void VParseJournalTask::Kill(bool wait) {
  fStopAsked.store(true);
  if (wait) Wait();
}

void VParseJournalTask::Wait() {
  // The thread is not joined from its own thread, because a self-join cannot complete. After one
  // join, joinable is false, so later calls return at once.
  if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id()) fThread.join();
}

void VParseJournalTask::DoInit() {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  fPending.clear();
  // Until this flag is set, GetOperations leaves its arguments untouched.
  fInitialised = true;
}

void VParseJournalTask::Finish(VError error) {
  // Only the first error is kept. The exchange makes the progress session end once, even if Finish
  // runs again.
  if (error && !fError.load()) fError.store(error);
  if (!fDone.exchange(true) && fProgress) fProgress->EndSession();
}

// The first call only opens the journal and returns true. Each later call reads one operation, or
// sleeps when the pending batch is full. The method returns false once the task is done.
bool VParseJournalTask::DoRun() {
  if (fDone.load()) return false;
  if (!fParser) {
    {
      std::lock_guard<std::recursive_mutex> lock(fLock);
      fNext.store(0);
      fPending.clear();
    }
    VRefPtr<CStrataManager> manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    if (manager) fParser = VRefPtr<CStrataJournalParser>::Adopt(manager->NewJournalParser());
    // Failing to get a parser ends the task without Finish, because no progress session was begun
    // and none must be ended.
    if (!fParser) {
      fError.store(VE_MEMORY_FULL);
      fDone.store(true);
      return false;
    }
    sLONG8 count = 0;
    VError error = fParser->Open(fJournal.Get(), count, fProgress.Get(), 0);
    if (error) {
      std::lock_guard<std::recursive_mutex> lock(fLock);
      fCount = 0;
      fError.store(error);
      fDone.store(true);
      return false;
    }
    std::lock_guard<std::recursive_mutex> lock(fLock);
    fCount = count;
    // The batch limit is derived from the real count before any read, so the throttle below uses
    // it from the first operation on.
    fBatchLimit.store(ComputeBatchLimit(count));
    if (fProgress) fProgress->BeginSession(count, VString("Parsing journal"));
    return true;
  }

  size_t pending;
  {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    pending = fPending.size();
  }
  VError error = 0;
  if (pending >= size_t(fBatchLimit.load())) {
    // The window has not taken the previous batch yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } else {
    CStrataJournalData* data = nullptr;
    // Operations are numbered from 1, while fNext counts those already attempted.
    error = fParser->RetainNthOperation(fNext.load() + 1, &data);
    if (!error && data) {
      VRefPtr<VParsedJournalOp> op = VRefPtr<VParsedJournalOp>::Adopt(VParsedJournalOp::Create(data, fBase.Get()));
      std::lock_guard<std::recursive_mutex> lock(fLock);
      fPending.push_back(op);
    }
    // Create copies what it needs, so data is released here whether or not an operation was made.
    if (data) data->Release();
    if (fProgress && !fProgress->Progress(fNext.load())) error = error ? error : VE_USER_ABORT;
    // fNext advances even when the read failed, so GetParsedCount reports attempts.
    fNext.fetch_add(1);
  }
  // The stop request is checked after the read, so the operation just read stays pending. A task
  // sleeping on a full batch also stops here.
  if (fStopAsked.load() && !error) error = VE_USER_ABORT;
  sLONG8 count;
  {
    std::lock_guard<std::recursive_mutex> lock(fLock);
    count = fCount;
  }
  // The task finishes when every operation has been attempted or on the first error. The count is
  // read under the lock because the open sets it there.
  if (fNext.load() >= count || error) Finish(error);
  return !fDone.load();
}

void VParseJournalTask::DoDeInit() {
  if (fParser) {
    fParser->CloseJournal();
    fParser = nullptr;
  }
  fBase = nullptr;
  fDone.store(true);
}

// The swap hands the pending operations over without copying them, and discards whatever outOps
// held. The count is only the lower 32 bits of the journal's count.
void VParseJournalTask::GetOperations(std::vector<VRefPtr<VParsedJournalOp>>& outOps, sLONG& outCount) {
  std::lock_guard<std::recursive_mutex> lock(fLock);
  if (!fInitialised) return;
  outOps.clear();
  outOps.swap(fPending);
  outCount = sLONG(fCount & 0xFFFFFFFF);
}

void VParseJournalTask::GetParsedJournalPath(VString& outPath) const {
  outPath.Clear();
  if (fJournal) outPath = fJournal->GetPath().GetPath();
}
