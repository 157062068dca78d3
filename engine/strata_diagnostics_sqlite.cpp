// Diagnostics: the cache report, measures, the event log, test hooks and engine parameters.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/strata_impl_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_tracking_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

// Only the most recent kEventsKept event texts are kept, and LogEvent drops the oldest to make
// room.
constexpr size_t kEventsKept = 100;
// Selectors accepted by GetEngineParameter and SetEngineParameter. A and B are plain values held
// in fParameters[0] and fParameters[1].
enum : sLONG { kParameterA = 42, kParameterB = 61, kParameterCacheLog = 65, kParameterFlushDelay = 95 };

// JSON numbers here are reals, so integers above 2^53 would lose precision.
VJSONValue Number(sLONG8 value) { return VJSONValue(Real(value)); }

constexpr int kTrackedClasses = int(Tracked::kCount);
// Must follow the order of Tracked so that index int(kind) names the right class. The array is
// sized by Tracked::kCount.
constexpr const char* kTrackedNames[kTrackedClasses] = {
    "base",   "table",     "field", "relation", "index",       "context",      "baseContext",
    "record", "selection", "set",   "query",    "queryResult", "subTableValue"};

// Live counts per class, kept whether or not leak tracking is on. They use relaxed atomics because
// they are only read for reports.
std::atomic<sLONG8> gLive[kTrackedClasses];
// True while objects are watched: tracking is on, or objects made while it was are still alive.
std::atomic<bool> gWatching{false};
// Only objects made while this is true enter the watched map.
bool gTracking = false;  // under WatchedLock

// Never destroyed: objects released by other statics' destructors still find them.
std::mutex& WatchedLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Maps each object made during tracking to its class. Entries leave when the object goes, so what
// stays is what LeakReport counts as leaks.
std::unordered_map<const void*, Tracked>& Watched() {
  static auto* watched = new std::unordered_map<const void*, Tracked>;
  return *watched;
}

}  // namespace

void ObjectMade(Tracked kind, const void* object) {
  gLive[int(kind)].fetch_add(1, std::memory_order_relaxed);
  // The relaxed check skips the lock in the common case where nothing is watched.
  if (!gWatching.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(WatchedLock());
  // gTracking is checked under the lock because tracking may have stopped since gWatching was
  // read.
  if (gTracking) Watched()[object] = kind;
}

void ObjectGone(Tracked kind, const void* object) {
  gLive[int(kind)].fetch_sub(1, std::memory_order_relaxed);
  if (!gWatching.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(WatchedLock());
  // Erasing even after tracking stops lets objects made during tracking leave the map. Objects
  // made before tracking started are simply not found.
  Watched().erase(object);
  // Once tracking is off and the last watched object is gone, later calls return early again.
  if (!gTracking && Watched().empty()) gWatching.store(false);
}

VJSONValue LiveObjects() {
  auto live = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  for (int c = 0; c < kTrackedClasses; ++c) live->SetProperty(kTrackedNames[c], Number(gLive[c].load()));
  return VJSONValue(live.Get());
}

void StartLeakTracking() {
  std::lock_guard<std::mutex> lock(WatchedLock());
  // A new session drops the entries left from any earlier one.
  Watched().clear();
  gTracking = true;
  gWatching.store(true);
}

void StopLeakTracking() {
  std::lock_guard<std::mutex> lock(WatchedLock());
  gTracking = false;
  // gWatching stays on while watched objects remain, so their release still erases them from the
  // map.
  if (Watched().empty()) gWatching.store(false);
}

// Builds the JSON text by hand, for example
// {"tracking":false,"total":3,"leaks":{"record":2,"set":1}}. Classes with no remaining objects are
// left out.
std::string LeakReport() {
  sLONG8 counts[kTrackedClasses] = {};
  sLONG8 total = 0;
  bool tracking;
  {
    std::lock_guard<std::mutex> lock(WatchedLock());
    tracking = gTracking;
    // Counting under the lock and formatting outside it keeps the lock short.
    for (const auto& [object, kind] : Watched()) ++counts[int(kind)], ++total;
  }
  std::string text = std::string("{\"tracking\":") + (tracking ? "true" : "false") +
                     ",\"total\":" + std::to_string(total) + ",\"leaks\":{";
  bool first = true;
  for (int c = 0; c < kTrackedClasses; ++c) {
    if (!counts[c]) continue;
    text += std::string(first ? "" : ",") + "\"" + kTrackedNames[c] + "\":" + std::to_string(counts[c]);
    first = false;
  }
  return text + "}}";
}

VJSONValue ManagerImpl::RetainObjectsInfo() const { return LiveObjects(); }
void ManagerImpl::StartMemoryLeakTracking() { StartLeakTracking(); }
void ManagerImpl::StopMemoryLeakTracking() { StopLeakTracking(); }
void ManagerImpl::GetMemoryLeaks(VString& outReport) const { outReport = VString(std::string_view(LeakReport())); }

// The first argument is not read. Events are copied under fEventsLock, and base and dataFile are
// added only when a base is given.
VJSONValue ManagerImpl::RetainCacheInfo(const VJSONValue&, CStrataBase* base) {
  auto info = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  uLONG8 total = 0, used = 0;
  GetCacheMemorySizes(total, used);
  info->SetProperty("cacheSize", Number(sLONG8(GetCacheSize())));
  info->SetProperty("flushThreshold", Number(sLONG8(GetFlushThreshold())));
  info->SetProperty("flushDelay", Number(GetFlushDelay()));
  info->SetProperty("total", Number(sLONG8(total)));
  info->SetProperty("used", Number(sLONG8(used)));
  auto events = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  {
    std::lock_guard<std::mutex> lock(fEventsLock);
    for (const VString& event : fEvents) events->Push(VJSONValue(event));
  }
  info->SetProperty("events", VJSONValue(events.Get()));
  if (base) {
    VString name, data;
    base->GetName(name);
    base->GetDataFilePath(data);
    info->SetProperty("base", VJSONValue(name));
    info->SetProperty("dataFile", VJSONValue(data));
  }
  return VJSONValue(info.Get());
}

namespace {

// The local time to the millisecond, "2026-12-14T04:40:09.123".
std::string LocalTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The milliseconds come from the epoch count modulo 1000. localtime_r is used as the thread-safe
  // form of localtime.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // strftime answers the length it wrote, so the milliseconds are appended right after it.
  std::snprintf(text + n, sizeof text - n, ".%03d", int(ms));
  return text;
}

// Tabs and line ends inside a value would break the log's lines.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

// Loops because write may take only part of the text. EINTR is retried, and a zero result counts
// as failure so the loop cannot spin.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

// The in-memory list always gets the event. The cache log gets it too while started, flattened to
// one line.
void ManagerImpl::LogEvent(const VString& text) {
  {
    std::lock_guard<std::mutex> lock(fEventsLock);
    if (fEvents.size() >= kEventsKept) fEvents.erase(fEvents.begin());
    fEvents.push_back(text);
  }
  if (IsCacheLogStarted()) NoteCacheEvent("event", OneLine(text.ToUTF8()));
}

// The path must name a file. A missing parent folder is created, and one that already exists is
// tolerated. The file is opened for append, and the head line plus one name, tab, value line per
// description attribute are written before this log replaces any running one.
VError ManagerImpl::StartCacheLog(const VFile* file, const VValueBag* description) {
  if (!file || !file->GetPath().IsFile()) return _ThrowError(VE_INVALID_PARAMETER);
  VRefPtr<VFolder> folder = file->GetParent();
  if (folder && !folder->Exists())
    if (VError error = folder->Create(); error && error != VE_FILE_ALREADY_EXISTS) return error;
  if (VError error = file->Create()) return error;
  std::string systemPath = GetSystemPath(file->GetPath());
  int fd = open(systemPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return ThrowFileError(VE_FILE_CANNOT_OPEN, file->GetPath(), errno);
  std::string head = "Cache log started\t" + LocalTime() + "\n";
  if (description) {
    VString name, value;
    for (VIndex i = 0, count = description->GetAttributesCount(); i < count; ++i)
      if (const VValueSingle* attribute = description->GetNthAttribute(i, &name)) {
        attribute->GetString(value);
        head += OneLine(name.ToUTF8()) + "\t" + OneLine(value.ToUTF8()) + "\n";
      }
  }
  if (!WriteAll(fd, head)) {
    // errno is saved before close, which may change it.
    int systemError = errno;
    close(fd);
    // Errors from deleting the half-written file are kept quiet, so the caller sees the write
    // failure.
    StErrorContextInstaller quiet(false);
    file->Delete();
    return ThrowFileError(VE_FILE_IO, file->GetPath(), systemError);
  }
  // The previous log is stopped before fCacheLogLock is taken, because StopCacheLog takes that
  // same non-recursive mutex.
  StopCacheLog();
  std::lock_guard<std::mutex> lock(fCacheLogLock);
  fCacheLogFD = fd;
  fCacheLogOn.store(true);
  return VE_OK;
}

void ManagerImpl::StopCacheLog() {
  std::lock_guard<std::mutex> lock(fCacheLogLock);
  // When the log is already stopped there is nothing to write, so repeated calls are harmless.
  if (fCacheLogFD < 0) return;
  WriteAll(fCacheLogFD, "Cache log stopped\t" + LocalTime() + "\n");
  close(fCacheLogFD);
  fCacheLogFD = -1;
  fCacheLogOn.store(false);
}

// The line is built before locking to keep the lock short. The fd is checked again under the lock
// because the log may have stopped after the flag was read.
void ManagerImpl::NoteCacheEvent(const char* event, const std::string& details) {
  if (!fCacheLogOn.load(std::memory_order_relaxed)) return;
  std::string line = LocalTime() + "\t" + event + "\t" + details + "\n";
  std::lock_guard<std::mutex> lock(fCacheLogLock);
  // A log that cannot be written stops: the cache goes on without it.
  if (fCacheLogFD >= 0 && !WriteAll(fCacheLogFD, line)) {
    close(fCacheLogFD);
    fCacheLogFD = -1;
    fCacheLogOn.store(false);
  }
}

VError ManagerImpl::RunTest(const VString& name) {
  // Only the test named "flush" exists, and any other name answers VE_UNIMPLEMENTED.
  if (name.ToUTF8() != "flush") return _ThrowError(VE_UNIMPLEMENTED);
  FlushCache(true, false, 206);
  return VE_OK;
}

// The figure selects a measure: 0 cache size, 1 used memory, 2 flush threshold, 3 flush delay. Any
// other figure gives -1.
sLONG8 ManagerImpl::TestCache(sLONG8 figure) {
  uLONG8 total = 0, used = 0;
  GetCacheMemorySizes(total, used);
  switch (figure) {
    case 0: return sLONG8(GetCacheSize());
    case 1: return sLONG8(used);
    case 2: return sLONG8(GetFlushThreshold());
    case 3: return GetFlushDelay();
    default: return -1;
  }
}

VError ManagerImpl::GetEngineParameter(sLONG selector, sLONG8& outValue) const {
  switch (selector) {
    case kParameterA: outValue = fParameters[0].load(); return VE_OK;
    case kParameterB: outValue = fParameters[1].load(); return VE_OK;
    case kParameterCacheLog: outValue = IsCacheLogStarted() ? 1 : 0; return VE_OK;
    case kParameterFlushDelay: outValue = GetFlushDelay(); return VE_OK;
    default: return _ThrowError(VE_INVALID_PARAMETER);
  }
}

VError ManagerImpl::SetEngineParameter(sLONG selector, sLONG8 value) {
  switch (selector) {
    case kParameterA:
    case kParameterB:
      // A and B accept 0 through 0x7FFFFFFF, and anything else is refused without storing.
      if (value < 0 || value > 0x7FFFFFFF) return _ThrowError(VE_INVALID_PARAMETER);
      fParameters[selector == kParameterA ? 0 : 1].store(value);
      return VE_OK;
    case kParameterCacheLog:
      // The cache log can only be stopped here, with value 0. Starting one needs StartCacheLog
      // with a file.
      if (value != 0) return _ThrowError(VE_INVALID_PARAMETER);
      StopCacheLog();
      return VE_OK;
    case kParameterFlushDelay:
      // Values outside 1 to 86400000 are refused before reaching the settings.
      if (value < 1 || value > 86400000) return _ThrowError(VE_INVALID_PARAMETER);
      SetParameterFromSettings(sLONG(value));
      return VE_OK;
    default: return _ThrowError(VE_INVALID_PARAMETER);
  }
}

// Always answers an empty array.
VJSONValue ManagerImpl::RetainSchemaList() const {
  auto views = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  return VJSONValue(views.Get());
}

// The argument is not read. Tables are numbered from 1, and records is -1 when there is no store
// or counting fails.
VJSONValue BaseImpl::RetainMeasures(const VJSONValue&) {
  auto measures = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  measures->SetProperty("structureStamp", Number(GetStructureStamp()));
  VString data;
  GetDataFilePath(data);
  measures->SetProperty("dataFile", VJSONValue(data));
  auto tables = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  VRefPtr<RecordStore> store = RetainStore();
  for (sLONG n = 1, count = CountTables(); n <= count; ++n) {
    auto table = VRefPtr<CStrataTable>::Adopt(RetainNthTable(n));
    if (!table) continue;
    auto item = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    VString name;
    table->GetName(name);
    sLONG8 records = -1;
    if (store) {
      // Counting errors are kept quiet, and the -1 stands for them in the report.
      StErrorContextInstaller quiet(false);
      if (store->Count(*static_cast<TableImpl*>(table.Get()), records) != VE_OK) records = -1;
    }
    item->SetProperty("number", Number(n));
    item->SetProperty("name", VJSONValue(name));
    item->SetProperty("records", Number(records));
    tables->Push(VJSONValue(item.Get()));
  }
  measures->SetProperty("tables", VJSONValue(tables.Get()));
  return VJSONValue(measures.Get());
}

}  // namespace strata_sqlite
