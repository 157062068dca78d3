// ManagerImpl: the engine's one manager, its registry of open files and its cache figures.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>

#include "engine/strata_definition_keys.h"
#include "engine/strata_definition_sqlite.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

void SetOut(VError* outErr, VError error) {
  if (outErr) *outErr = error;
}

uLONG8 PhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && pageSize > 0 ? uLONG8(pages) * uLONG8(pageSize) : (1ull << 30);
}

}  // namespace

ManagerImpl::ManagerImpl() {
  static ManagerImpl* sForking = nullptr;
  sForking = this;
  pthread_atfork([] { sForking->ForkingFlushTimer(ForkStep::kPrepare); },
                 [] { sForking->ForkingFlushTimer(ForkStep::kParent); },
                 [] { sForking->ForkingFlushTimer(ForkStep::kChild); });
}

ManagerImpl::~ManagerImpl() {
  JoinFlushTimer(true);
  StopCacheLog();
}

CStrataBase* ManagerImpl::OpenBase(const VFile* structureFile, uLONG flags, VError* outErr, bool writable) {
  // A base that only a released context still held is closed now, so that its file opens again.
  CloseUnusedContexts();
  VRefPtr<BaseImpl> base;
  VError error = BaseImpl::OpenStructure(this, structureFile, writable, (flags & kStrataOpen_AllowNewerVersion) != 0, base);
  SetOut(outErr, error);
  return base.Forget();
}

VError ManagerImpl::BuildStructureDefinition(VValueBag& definition) {
  using namespace strata_keys;
  if (VError error = CanonicalAttributes(definition, kBaseKeys, *VRefPtr<VValueBag>::Adopt(new VValueBag())))
    return error;
  return CheckElementNames(definition, {kTable, kRelation, kIndex, kBaseExtra, kSchema});
}

CStrataBase* ManagerImpl::CreateBase(const VFile* file, uLONG flags, const StrataIntlSettings* intl, VError* outErr, bool,
                                     const VUUID* uuid) {
  CloseUnusedContexts();
  VUUID id;
  VError error = VE_OK;
  if (uuid && !uuid->IsNull())
    id = *uuid;
  else
    error = id.Regenerate();
  VRefPtr<BaseImpl> base;
  if (!error)
    error = BaseImpl::CreateStructure(this, file, (flags & kStrataOpen_Normal) != 0, intl ? *intl : StrataIntlSettings(),
                                      id, base);
  SetOut(outErr, error);
  return base.Forget();
}

VValueBag* ManagerImpl::RetainDataFileExtraProperties(const VFile* file, uLONG8* outVersion, VUUID* outUUID,
                                                      VError* outErr) {
  // An open file is read through its own connection: its latest bag may still be in its WAL.
  if (file) {
    StLocker<VCriticalSection> locker(fFilesLock);
    for (StrataFile* open : fFiles) {
      // The same file under any spelling of its path: opening another descriptor on it would drop
      // the locks SQLite holds on it.
      if (!open->IsOpen() || !open->IsFile(file)) continue;
      VError error = VE_OK;
      VValueBag* bag = open->RetainDataBag(&error);
      if (outVersion) *outVersion = bag ? GetEngineFileVersion() : 0;
      if (outUUID) *outUUID = !bag ? VUUID() : open->GetKind() == FileKind::kData ? open->GetDataID() : open->ReadStructureID();
      SetOut(outErr, error);
      return bag;
    }
  }
  FileKind kind;
  uLONG8 version = 0;
  VUUID identity;
  VValueBag* bag = nullptr;
  VError error = StrataFile::Peek(file, kind, version, identity, &bag);
  if (outVersion) *outVersion = version;
  if (outUUID) *outUUID = identity;
  SetOut(outErr, error);
  return bag;
}

VError ManagerImpl::CheckDataFileOfStructure(const VFile* structureFile, const VFile* dataFile, bool writable) {
  // The structure's identity, read as RetainDataFileExtraProperties reads it: an open file through
  // its own connection (another descriptor on it would drop the locks SQLite holds on it).
  std::optional<VUUID> structureID;
  if (structureFile) {
    StLocker<VCriticalSection> locker(fFilesLock);
    for (StrataFile* open : fFiles) {
      if (!open->IsOpen() || !open->IsFile(structureFile)) continue;
      if (open->GetKind() == FileKind::kStructure) structureID = open->ReadStructureID();
      break;
    }
  }
  if (!structureID) {
    FileKind kind = FileKind::kData;
    uLONG8 version = 0;
    VUUID identity;
    if (VError error = StrataFile::Peek(structureFile, kind, version, identity, nullptr)) return error;
    if (kind == FileKind::kStructure) structureID = identity;
  }
  if (!structureID) {
    StThrowError refused(VE_DB_NOT_A_STRUCTURE);
    refused.SetParameter("path", structureFile->GetPath().GetPath());
    return refused.GetError();
  }
  return StrataFile::CheckOpenable(dataFile, FileKind::kData, writable, *structureID);
}

uLONG8 ManagerImpl::GetEngineFileVersion() const { return (uLONG8(kFormatMajor) << 32) | kFormatMinor; }

VError ManagerImpl::IsValidName(const VString& name, sLONG kind, CStrataBase* base, CStrataTable* table) {
  if (kind != kStrataName_Table && kind != kStrataName_Field) return VE_INVALID_PARAMETER;
  if (VError error = CheckNameForm(name)) return error;
  if (kind == kStrataName_Table) {
    auto* impl = dynamic_cast<BaseImpl*>(base);
    if (!impl) return VE_OK;
    StLocker<VCriticalSection> locker(impl->Lock().fSection);
    return impl->CheckName(name, kind, nullptr, table);
  }
  auto* tableImpl = dynamic_cast<TableImpl*>(table);
  BaseImpl* owner = tableImpl ? tableImpl->Owner() : nullptr;
  if (!owner) return VE_OK;
  StLocker<VCriticalSection> locker(owner->Lock().fSection);
  return owner->CheckName(name, kind, tableImpl, nullptr);
}

VError ManagerImpl::SetCacheSize(uLONG8 size, bool, uLONG8* outActual) {
  // At least a few MiB, at most what the machine has.
  uLONG8 kept = std::clamp<uLONG8>(size, 4ull << 20, PhysicalMemory());
  fCacheSize.store(kept);
  if (outActual) *outActual = kept;
  NoteCacheEvent("cacheSize", std::to_string(kept));
  StLocker<VCriticalSection> locker(fFilesLock);
  sLONG8 share = CacheShareKiB();
  for (StrataFile* file : fFiles) file->SetCacheSize(share);
  return VE_OK;
}

sLONG8 ManagerImpl::CacheShareKiB() const {
  StLocker<VCriticalSection> locker(fFilesLock);
  size_t files = std::max<size_t>(fFiles.size(), 1);
  return sLONG8(fCacheSize.load() / 1024 / files);
}

uLONG8 ManagerImpl::ComputeBestCacheSize(uLONG8 maxSize, uLONG8 minSize, uLONG8 reserved, sLONG percent) const {
  uLONG8 memory = PhysicalMemory();
  uLONG8 available = memory > reserved ? memory - reserved : 0;
  uLONG8 proposal = available / 100 * uLONG8(std::clamp<sLONG>(percent, 0, 100));
  if (maxSize && proposal > maxSize) proposal = maxSize;
  return std::max(proposal, minSize);
}

void ManagerImpl::GetCacheMemorySizes(uLONG8& outTotal, uLONG8& outUsed) const {
  outTotal = fCacheSize.load();
  sqlite3_int64 used = sqlite3_memory_used();
  outUsed = used > 0 ? uLONG8(used) : 0;
}

void ManagerImpl::FlushCache(bool, bool emptyCache, sLONG) {
  CloseUnusedContexts();
  // Each store's commit is synced through its WAL: that makes it durable. Folding the WAL into the
  // file costs a second write and sync of every page, which is the background flush's to do.
  FlushAllStores(false);
  if (emptyCache) CheckpointFiles(true, true);
}

void ManagerImpl::CheckpointFiles(bool truncate, bool releaseMemory) {
  StLocker<VCriticalSection> locker(fFilesLock);
  for (StrataFile* file : fFiles) {
    file->Checkpoint(truncate);
    if (releaseMemory && file->IsOpen()) sqlite3_db_release_memory(file->DB().Get());
  }
}

CStrataContext* ManagerImpl::NewContext(bool) {
  VUUID id;
  if (id.Regenerate() != VE_OK) return nullptr;
  return RetainContextByID(id);
}

CStrataContext* ManagerImpl::RetainContextByID(const VUUID& id, bool) {
  if (id.IsNull()) return nullptr;
  CloseUnusedContexts();
  StLocker<VCriticalSection> locker(fContextsLock);
  auto& context = fContexts[id];
  if (!context) context = VRefPtr<ContextImpl>::Adopt(new ContextImpl(id));
  return VRefPtr<ContextImpl>(context).Forget();
}

void ManagerImpl::CloseUnusedContexts() {
  // Only the manager can hand out a new reference, and only under this lock: a context it alone
  // holds stays unused. The contexts close outside the lock (closing takes catalog locks).
  std::vector<VRefPtr<ContextImpl>> unused;
  {
    StLocker<VCriticalSection> locker(fContextsLock);
    for (auto it = fContexts.begin(); it != fContexts.end();) {
      if (it->second->GetRefCount() == 1) {
        unused.push_back(std::move(it->second));
        it = fContexts.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void ManagerImpl::Register(StrataFile* file) {
  StLocker<VCriticalSection> locker(fFilesLock);
  if (std::find(fFiles.begin(), fFiles.end(), file) == fFiles.end()) fFiles.push_back(file);
}

void ManagerImpl::Unregister(StrataFile* file) {
  StLocker<VCriticalSection> locker(fFilesLock);
  fFiles.erase(std::remove(fFiles.begin(), fFiles.end(), file), fFiles.end());
}

void ManagerImpl::Register(RecordStore* store) {
  StLocker<VCriticalSection> locker(fFilesLock);
  fStores.push_back(store);
  std::lock_guard<std::mutex> timer(fTimerLock);
  fTimerStop = false;
  StartFlushTimerLocked();
}

void ManagerImpl::Unregister(RecordStore* store) {
  StLocker<VCriticalSection> locker(fFilesLock);
  fStores.erase(std::remove(fStores.begin(), fStores.end(), store), fStores.end());
  if (fStores.empty()) {
    // The timer ends now rather than at its next tick.
    std::lock_guard<std::mutex> timer(fTimerLock);
    fDelayChanged = true;
    fTimerWake.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// Flushing in the background

bool ManagerImpl::FlushAllStores(bool quiet) {
  // The stores take their catalog lock to flush, and a catalog lock is taken before fFilesLock
  // elsewhere: they are flushed outside it.
  std::vector<VRefPtr<RecordStore>> stores;
  std::vector<Unwritten> unwritten;
  {
    StLocker<VCriticalSection> locker(fFilesLock);
    for (RecordStore* store : fStores) stores.emplace_back(store);
    unwritten.swap(fUnwritten);
  }
  std::optional<StErrorContextInstaller> silent;
  if (quiet) silent.emplace(false);
  for (const auto& store : stores) store->Flush();
  // The stores of bases gone close once written; their files when no open store uses them.
  for (Unwritten& entry : unwritten)
    if (entry.fStore && entry.fStore->Close() == VE_OK) entry.fStore = nullptr;
  StLocker<VCriticalSection> locker(fFilesLock);
  for (Unwritten& entry : unwritten) {
    if (entry.fStore) {
      fUnwritten.push_back(std::move(entry));
      continue;
    }
    for (auto& file : entry.fFiles) {
      bool used = std::any_of(fStores.begin(), fStores.end(),
                              [&file](RecordStore* store) { return store->File() == file.Get(); });
      if (used) {
        fUnwritten.push_back({nullptr, {file}});
      } else if (file->IsOpen()) {
        Unregister(file.Get());
        file->Close();
      }
    }
  }
  return !stores.empty();
}

void ManagerImpl::KeepUntilWritten(VRefPtr<RecordStore> store, std::vector<VRefPtr<StrataFile>> files) {
  StLocker<VCriticalSection> locker(fFilesLock);
  fUnwritten.push_back({std::move(store), std::move(files)});
}

void ManagerImpl::StartFlushTimerLocked() {
  if (fTimerRunning || fTimerEnded) return;
  // A timer that ended has let go of every lock: joining it waits for nothing.
  if (fTimer.joinable()) fTimer.join();
  fTimerRunning = true;
  fTimer = std::thread(&ManagerImpl::FlushTimerLoop, this);
}

void ManagerImpl::FlushTimerLoop() {
  std::unique_lock<std::mutex> lock(fTimerLock);
  for (;;) {
    fDelayChanged = false;
    auto delay = std::chrono::milliseconds(fFlushDelay.load());
    bool woken = fTimerWake.wait_for(lock, delay, [this] { return fTimerStop || fDelayChanged; });
    if (fTimerStop) break;
    bool flush = !woken && !fAsleep;
    lock.unlock();
    // The work of one tick, which a fork waits for (see ForkingFlushTimer).
    std::lock_guard<std::mutex> working(fTimerWork);
    if (flush) {
      FlushAllStores(true);
      CheckpointFiles(false, false);
    }
    // Whether to go on is decided under fFilesLock, which Register holds when it looks whether
    // the timer runs: a store that registers now finds it running, or starts another.
    StLocker<VCriticalSection> files(fFilesLock);
    lock.lock();
    if (fStores.empty() && fUnwritten.empty()) break;
  }
  fTimerRunning = false;
}

void ManagerImpl::JoinFlushTimer(bool forever) {
  std::thread timer;
  {
    std::lock_guard<std::mutex> lock(fTimerLock);
    fTimerStop = true;
    if (forever) fTimerEnded = true;
    fTimerWake.notify_all();
    timer = std::move(fTimer);
  }
  if (timer.joinable()) timer.join();
}

void ManagerImpl::ForkingFlushTimer(ForkStep step) {
  // A child process has only the thread that forked: the timer's locks must not be held by a
  // thread that is not there, nor the allocator's. The fork waits for the tick under way and holds
  // both locks across it (a timer between ticks only waits on its condition, without them); the
  // parent and the child then unlock them, the child starting with a timer of its own at its next
  // registration.
  switch (step) {
    case ForkStep::kPrepare: {
      fTimerWork.lock();
      // A timer that left its loop may still be ending (its thread frees its memory): the child
      // must not be made in the middle of that, when the allocator may be locked.
      std::thread ended;
      {
        std::lock_guard<std::mutex> lock(fTimerLock);
        if (!fTimerRunning) ended = std::move(fTimer);
      }
      if (ended.joinable()) ended.join();
      fTimerLock.lock();
      break;
    }
    case ForkStep::kParent:
      fTimerLock.unlock();
      fTimerWork.unlock();
      break;
    case ForkStep::kChild:
      // The timer's waits in the parent are no waiters here, and its thread is none of the
      // child's: the condition and the thread object start afresh (neither is a lock).
      new (&fTimerWake) std::condition_variable;
      new (&fTimer) std::thread;
      fTimerRunning = false;
      fTimerStop = false;
      fTimerLock.unlock();
      fTimerWork.unlock();
      break;
  }
}

void ManagerImpl::SetParameterFromSettings(sLONG flushDelayMilliseconds) {
  if (flushDelayMilliseconds < 1) return;
  std::lock_guard<std::mutex> timer(fTimerLock);
  fFlushDelay.store(flushDelayMilliseconds);
  NoteCacheEvent("flushDelay", std::to_string(flushDelayMilliseconds));
  fDelayChanged = true;
  fTimerWake.notify_all();
}

void ManagerImpl::StopBackgroundTasks(sLONG) {
  JoinFlushTimer(false);
  FlushAllStores(false);
}

void ManagerImpl::PrepareForSleep() {
  {
    std::lock_guard<std::mutex> lock(fTimerLock);
    fAsleep = true;
  }
  FlushCache(true, false, 206);
}

void ManagerImpl::WakeUp() {
  std::lock_guard<std::mutex> lock(fTimerLock);
  fAsleep = false;
}

// ---------------------------------------------------------------------------------------------
// The program's creators

void ManagerImpl::RegisterArrayOfValuesCreator(OsType kind, StrataArrayOfValuesCreator creator) {
  std::lock_guard<std::mutex> lock(fCreatorsLock);
  if (creator)
    fArrayCreators[kind] = creator;
  else
    fArrayCreators.erase(kind);
}

VError ManagerImpl::RegisterLanguageExpressionCreator(StrataLanguageExpressionCreator creator) {
  if (!creator) return _ThrowError(VE_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(fCreatorsLock);
  fExpressionCreator = creator;
  return VE_OK;
}

StrataArrayOfValues* ManagerImpl::CreateArrayOfValues(OsType kind, VStream* stream, VError& outErr) const {
  StrataArrayOfValuesCreator creator = nullptr;
  {
    std::lock_guard<std::mutex> lock(fCreatorsLock);
    auto it = fArrayCreators.find(kind);
    if (it != fArrayCreators.end()) creator = it->second;
  }
  outErr = VE_OK;
  if (!creator) {
    outErr = _ThrowError(VE_UNIMPLEMENTED);
    return nullptr;
  }
  return creator(kind, stream, outErr);
}

StrataLanguageExpression* ManagerImpl::CreateLanguageExpression(VStream* stream, VError& outErr) const {
  StrataLanguageExpressionCreator creator = nullptr;
  {
    std::lock_guard<std::mutex> lock(fCreatorsLock);
    creator = fExpressionCreator;
  }
  outErr = VE_OK;
  if (!creator) {
    outErr = _ThrowError(VE_UNIMPLEMENTED);
    return nullptr;
  }
  return creator(stream, outErr);
}

}  // namespace strata_sqlite

CStrataManager* CStrataManager::RetainManager(VQ7LocalizationManager*) {
  // One per process, for its whole life: bases hold it, and the program asks for it from anywhere.
  // Its flush thread ends before the program does: joined at exit, it is not left flushing while
  // the program's static objects are destroyed.
  static strata_sqlite::ManagerImpl* sManager = [] {
    auto* manager = new strata_sqlite::ManagerImpl;
    std::atexit([] { sManager->JoinFlushTimer(true); });
    return manager;
  }();
  sManager->Retain();
  return sManager;
}
