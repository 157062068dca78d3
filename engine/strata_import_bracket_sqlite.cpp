// The bracket of a bulk import: index upkeep paused and saves flushed in large batches while it
// runs, every paused index built once at its end.
#include <vector>

#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_index_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vsync_event.h"

using namespace kelp;

namespace strata_sqlite {

namespace {
using Locker = StLocker<VCriticalSection>;
}  // namespace

// The refusals are checked under fSection in this order, so the first one that holds decides the
// error: no store, a read-only store, an import already running, index builds under way, then an
// open transaction. BeginDataImport does not run these checks itself, so callers run this first.
VError BaseImpl::CheckBeforeDataImport() {
  Locker locker(fLock->fSection);
  RecordStore* store = StoreLocked();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  if (!store->IsWritable()) return _ThrowError(VE_DB_FILE_NOT_WRITABLE);
  if (fImporting) return _ThrowError(VE_DB_FILE_BUSY);
  if (IsBuildingIndexes()) return _ThrowError(VE_DB_INDEX_BUILDING);
  return CheckNoTransactionOpen();
}

void BaseImpl::BeginDataImport() {
  Locker locker(fLock->fSection);
  RecordStore* store = StoreLocked();
  // Unlike CheckBeforeDataImport, a refused beginning reports nothing and changes nothing.
  if (fImporting || !store || !store->IsWritable()) return;
  fImporting = true;
  fImportIndexes.clear();
  // Only a ready index has its data dropped and becomes paused. Indexes already paused are
  // collected too, so EndDataImport builds them as well. Indexes in any other state are left out
  // of the import.
  for (const auto& index : fIndexObjects) {
    IndexImpl::State state = index->GetState();
    if (state == IndexImpl::State::kReady) {
      StErrorContextInstaller quiet(false);
      if (DropIndexDataLocked(*index) != VE_OK) continue;  // kept up as before
      index->SetState(IndexImpl::State::kPaused);
      state = IndexImpl::State::kPaused;
    }
    if (state == IndexImpl::State::kPaused) fImportIndexes.push_back(index);
  }
  // Saves are flushed in batches of half the manager's cache size while the import runs; for
  // example, a cache size of 1000 gives a batch of 500.
  store->SetBatchLocked(size_t(fManager->GetCacheSize() / 2));
}

// The three numbers are ignored. A call with no import running returns VE_OK and does nothing.
VError BaseImpl::EndDataImport(sLONG, sLONG, sLONG) {
  std::vector<VRefPtr<VSyncEvent>> events;
  VError error = VE_OK;
  {
    Locker locker(fLock->fSection);
    if (!fImporting) return VE_OK;
    fImporting = false;
    RecordStore* store = StoreLocked();
    if (store) {
      // Batching stops and pending saves are flushed before any build starts, so the builds read
      // every imported record. A flush error is returned, but the builds still start.
      store->SetBatchLocked(0);
      error = store->Flush();
    }
    std::vector<IndexImpl*> builds;
    for (const auto& index : fImportIndexes) {
      // An index whose state changed since the beginning is not built here.
      if (index->GetState() != IndexImpl::State::kPaused) continue;
      index->SetState(IndexImpl::State::kWaiting);
      // Each index gets an event registered as a waiter before StartBuildsLocked, so the end of
      // its build signals it.
      events.push_back(VRefPtr<VSyncEvent>::Adopt(new VSyncEvent));
      index->AddWaiter(events.back().Get());
      builds.push_back(index.Get());
    }
    StartBuildsLocked(builds);
    // Left waiting (the data closed meanwhile): built at the next opening, nothing to wait for.
    for (IndexImpl* index : builds)
      if (index->GetState() == IndexImpl::State::kWaiting)
        for (auto& waiter : index->TakeWaiters()) waiter->Signal();
  }
  // The wait runs after fSection is released, so the call blocks until every started build has
  // signalled.
  for (auto& event : events) event->Wait();
  return error;
}

// These are the indexes collected by the last BeginDataImport; EndDataImport does not clear them.
// Each one is retained once, and the caller releases each. The two numbers are ignored.
void BaseImpl::RetainImportIndexes(std::vector<CStrataIndex*>& outIndexes, sLONG, sLONG) {
  Locker locker(fLock->fSection);
  outIndexes.clear();
  for (const auto& index : fImportIndexes) {
    index->Retain();
    outIndexes.push_back(index.Get());
  }
}

}  // namespace strata_sqlite
