// The operations of a journal as displayable texts (VParsedJournalOp) and the background task that
// reads a whole journal into them in batches while a window takes what is ready (VParseJournalTask).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class CStrataBase;
class CStrataJournalData;
class CStrataJournalParser;
namespace kelp {
class VFile;
class VProgressIndicator;
}  // namespace kelp

// The index of the action text (string group 3039) of an action type; 0 for an unknown type.
int32_t GetJournalActionStringIndex(kelp::sLONG actionType);
// The action text of an action type (string group 3039).
kelp::VString GetJournalActionText(kelp::sLONG actionType);

class VParsedJournalOp : public kelp::IRefCountable {
 public:
  // A new operation filled from data (one reference); base (may be null) names the tables.
  static VParsedJournalOp* Create(const CStrataJournalData* data, const CStrataBase* base);

  kelp::VString fOperationNumber;
  kelp::VString fAction;
  kelp::sLONG fActionType = 0;
  kelp::VString fTable;  // the table's name, its UUID as text when the base lacks it, or empty
  kelp::VString fRecordNumber;
  kelp::sLONG8 fNumericInfoA = -1;
  kelp::sLONG fNumericInfoB = -1;
  int16_t fDay = 0;
  int16_t fMonth = 0;
  int16_t fYear = 0;
  kelp::VString fTime;
  kelp::VString fUserName;
  kelp::VString fPrimaryKey;
  kelp::VString fValues;  // the field values, " ; " between them

 protected:
  ~VParsedJournalOp() override = default;
};

// Reads a journal on a thread of its own. Start runs Init, then Run while it answers true, then
// DeInit; GetOperations hands the operations parsed since the last call to the caller's thread.
class VParseJournalTask : public kelp::IRefCountable {
 public:
  VParseJournalTask(kelp::VFile* journal, CStrataBase* base, kelp::VProgressIndicator* progress);

  // The largest number of operations waiting for GetOperations, for a journal of count operations.
  static int32_t ComputeBatchLimit(kelp::sLONG8 count);

  void Start();
  // Asks the task to stop after the operation it reads (done with the user-abort error).
  void Stop() { fStopAsked.store(true); }
  // Stops and waits for the thread (Kill(false) only asks).
  void Kill(bool wait = true);
  void Wait();

  // Empties outOps and gives it every pending operation in parsing order; outCount receives the
  // journal's number of operations (its lower 32 bits). Nothing changes before the task initialised.
  void GetOperations(std::vector<kelp::VRefPtr<VParsedJournalOp>>& outOps, kelp::sLONG& outCount);
  void GetParsedJournalPath(kelp::VString& outPath) const;

  bool IsDone() const { return fDone.load(); }
  kelp::VError GetError() const { return fError.load(); }
  kelp::sLONG8 GetParsedCount() const { return fNext.load(); }
  int32_t GetBatchLimit() const { return fBatchLimit.load(); }

  // The task's steps, public for the tests that drive them one by one.
  void DoInit();
  bool DoRun();
  void DoDeInit();

 protected:
  ~VParseJournalTask() override;

 private:
  void Finish(kelp::VError error);

  kelp::VRefPtr<CStrataBase> fBase;
  mutable std::recursive_mutex fLock;
  std::vector<kelp::VRefPtr<VParsedJournalOp>> fPending;  // under fLock
  bool fInitialised = false;                               // under fLock
  kelp::sLONG8 fCount = 0;                                 // under fLock
  kelp::VRefPtr<kelp::VFile> fJournal;
  kelp::VRefPtr<kelp::VProgressIndicator> fProgress;
  kelp::VRefPtr<CStrataJournalParser> fParser;  // the task's thread only
  std::atomic<bool> fDone{false};
  std::atomic<bool> fStopAsked{false};
  std::atomic<kelp::VError> fError{0};
  std::atomic<kelp::sLONG8> fNext{0};
  std::atomic<int32_t> fBatchLimit{1024};
  std::thread fThread;
};
