// The activity monitor as far as a database without client/server connection needs it: who may use
// it and whether its window may open.
#include "server/monitor.h"

#include <atomic>
#include <mutex>

#include "platform/basalt/vduration.h"
#include "platform/basalt/vtime.h"
#include "structure/q7_database.h"

namespace {

std::atomic<VQ7Monitor*> sMonitor{nullptr};

// GetNewID's state: the last identifier given and the direction, undecided until an application
// database exists.
std::mutex sIDMutex;
int32_t sLastID = 0;
enum class IDDirection { kUndecided, kUp, kDown } sDirection = IDDirection::kUndecided;

std::mutex sOpeningTimeMutex;
VQ7Monitor::OpeningTimeReader sOpeningTimeReader;

// The user of the calling process may administer the server.
bool CurrentUserMayAdminister() { return GetQ7CurrentUserKind() != EQ7UserKind::kPlainUser; }

}  // namespace

void VQ7Monitor::Idle() {}

bool VQ7Monitor::Exists(bool create) {
  if (create) Get();
  return sMonitor.load() != nullptr;
}

VQ7Monitor* VQ7Monitor::Get() {
  if (VQ7Monitor* monitor = sMonitor.load()) return monitor;
  // Made once for the program's life; a racing second one is dropped.
  auto* made = new VQ7Monitor;
  VQ7Monitor* expected = nullptr;
  if (!sMonitor.compare_exchange_strong(expected, made)) {
    delete made;
    return expected;
  }
  return made;
}

int32_t VQ7Monitor::GetNewID() {
  std::lock_guard<std::mutex> lock(sIDMutex);
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  const bool remote = application && application->IsRemote();
  if (sDirection == IDDirection::kUndecided && application) {
    sDirection = remote ? IDDirection::kDown : IDDirection::kUp;
    if (remote && sLastID > 0) sLastID = -sLastID;
  } else if (sDirection != IDDirection::kDown && remote && sLastID > 0) {
    sDirection = IDDirection::kDown;
    sLastID = -sLastID;
  }
  if (sDirection == IDDirection::kDown) return --sLastID;
  return ++sLastID;
}

VQ7Database* VQ7Monitor::GetQ7DatabaseApplication() const { return VQ7Database::GetApplicationDatabase(); }

void VQ7Monitor::SetOpeningTimeReader(OpeningTimeReader reader) {
  std::lock_guard<std::mutex> lock(sOpeningTimeMutex);
  sOpeningTimeReader = std::move(reader);
}

void VQ7Monitor::GetApplicationOpeningTime(VQ7Database* database, kelp::VTime& outTime, kelp::VDuration& outUptime) {
  outTime.SetNull(true);
  outUptime.FromNbMilliseconds(0);
  OpeningTimeReader reader;
  {
    std::lock_guard<std::mutex> lock(sOpeningTimeMutex);
    reader = sOpeningTimeReader;
  }
  if (reader && database) reader(database, outTime, outUptime);
}

// The user's kind is the calling process's and cheap to read, so it is read at each question rather
// than kept: the monitor is shared by every process.
bool VQ7Monitor::IsCurrentUserAuthorized() const { return CurrentUserMayAdminister(); }

void VQ7Monitor::ForceUpdateIsCurrentUserAuthorized(VQ7Database* /*database*/) {
  if (!IsCurrentUserAuthorized()) VQ7MonitorDialogTask::CloseIfUserIsNotAuthorized();
}

bool VQ7Monitor::MonitorDialogCanBeOpened(VQ7Database* database) const {
  return database && database->IsRemote() && IsCurrentUserAuthorized();
}

bool VQ7MonitorDialogTask::StartTaskAndShow() {
  // The window shows a server's activity, read through the client's connection: a database that is
  // not a client has none to show, and no database is a client until client/server lands.
  return false;
}

void VQ7MonitorDialogTask::CloseIfUserIsNotAuthorized() {
  // No window is ever open (see StartTaskAndShow).
}
