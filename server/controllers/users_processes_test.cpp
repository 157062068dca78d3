// The users and processes lists against a stand-in server: which users get a row and what their
// values read (REST users named with their remote address, the fall-back machine names), users
// leaving, the SQL server's tasks grouped under one main row whose values merge theirs, and a task
// that starts serving another session shown as a new row.
#include "platform/basalt/vref_adopt.h"
#include "server/controllers/users_processes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/basalt/vstream.h"
#include "platform/basalt/vtask.h"
#include "server/controllers/server_data_controller.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using kelp::VUUID;

using kelp::AdoptRef;

// A user whose answers are fixed when it is made. Only fAttached changes later, through
// FakeServer::Detach. Each instance gets a fresh UUID, which is how the server and its session
// information tell users apart.
class FakeUser : public IQ7MonitorServerUser, public kelp::VObject {
 public:
  FakeUser(int32_t kind, const char* login, const char* host, const char* ip) : fKind(kind), fLogin(login), fHost(host), fIP(ip) {
    fID.Regenerate();
  }
  bool IsAttached() const override { return fAttached; }
  int32_t GetSessionKind() const override { return fKind; }
  VUUID GetUUID() const override { return fID; }
  VString GetQ7LoginUserName() const override { return fLogin; }
  // The session column expected for each user, such as "sys-Anna", comes from this login prefixed
  // with "sys-".
  VString GetSystemLoginUserName() const override { return VString("sys-") + fLogin; }
  VString GetHostName() const override { return fHost; }
  VString GetHostIP() const override { return fIP; }
  int32_t GetHostType() const override { return 3; }
  kelp::VTime GetLoginTime() const override { return kelp::VTime(); }
  bool IsClientSleeping() const override { return false; }

  std::atomic<bool> fAttached{true};
  int32_t fKind;
  VString fLogin, fHost, fIP;
  VUUID fID;
};

// Keeps users in arrival order, each stamped with a version. Each Add bumps fNewVersion and stamps
// the user with it, so GetServerUsersUIDs(since) returns only users added after the version the
// caller last saw. Detach never removes an entry: it clears the user's attached flag and bumps
// fRemovedVersion.
class FakeServer : public IQ7MonitorServer {
 public:
  void Add(FakeUser* user, std::map<VString, VString> info = {}) {
    std::lock_guard lock(fMutex);
    // The server holds its own reference to each user and releases it in the destructor.
    user->Retain();
    // The pre-increment gives the first user version 1, so a caller that has seen nothing passes
    // since 0 and gets every user.
    fUsers.push_back({++fNewVersion, user});
    // Session information is stored only when given, so GetUserSessionInfo returns false for every
    // other user.
    if (!info.empty()) fInfo[user->GetUUID()] = std::move(info);
  }
  void Detach(FakeUser* user) {
    user->fAttached = false;
    ++fRemovedVersion;
  }
  ~FakeServer() override {
    for (auto& [version, user] : fUsers) user->Release();
  }
  uint32_t GetNewUsersVersion() override { return fNewVersion; }
  uint32_t GetRemovedUsersVersion() override { return fRemovedVersion; }
  // With users stamped 1, 2 and 3 and since 2, only the third UUID is appended. out is appended
  // to, never cleared.
  void GetServerUsersUIDs(std::vector<VUUID>& out, uint32_t since) override {
    std::lock_guard lock(fMutex);
    for (auto& [version, user] : fUsers)
      if (version > since) out.push_back(user->GetUUID());
  }
  // A detached user is still found, since Detach leaves it in fUsers. The caller gets an extra
  // reference, or null for an unknown UUID.
  IQ7MonitorServerUser* RetainServerUserByUID(const VUUID& id) override {
    std::lock_guard lock(fMutex);
    for (auto& [version, user] : fUsers)
      if (user->GetUUID() == id) {
        user->Retain();
        return user;
      }
    return nullptr;
  }
  // Maps a task to its user through fOwners, which the tests fill under fMutex. A task with no
  // entry has no user.
  IQ7MonitorServerUser* RetainServerUserByTask(kelp::VTask* task) override {
    std::lock_guard lock(fMutex);
    auto found = fOwners.find(task);
    if (found == fOwners.end()) return nullptr;
    found->second->Retain();
    return found->second;
  }
  kelp::VTask* RetainTaskSibling(kelp::VTask*) override { return nullptr; }
  bool IsTaskPostponed(int32_t) override { return false; }
  // Replaces the whole content of out with the stored map.
  bool GetUserSessionInfo(const VUUID& user, std::map<VString, VString>& out) override {
    std::lock_guard lock(fMutex);
    auto found = fInfo.find(user);
    if (found == fInfo.end()) return false;
    out = found->second;
    return true;
  }

  std::mutex fMutex;
  std::vector<std::pair<uint32_t, FakeUser*>> fUsers;
  std::map<VUUID, std::map<VString, VString>> fInfo;
  std::map<kelp::VTask*, FakeUser*> fOwners;  // not retained: the test keeps both
  std::atomic<uint32_t> fNewVersion{0}, fRemovedVersion{0};
};

// A thread of the program with a kind, spinning for spinMs then idle until stopped.
class KindTask {
 public:
  // The task stores a pointer to this object under the shared data key before Run, so Entry finds
  // its KindTask as soon as it starts.
  KindTask(kelp::OsType kind, int32_t spinMs) : fSpinMs(spinMs) {
    fTask = AdoptRef(new kelp::VTask(nullptr, 0, kelp::eTaskStylePreemptive, &Entry));
    fTask->SetKind(kind);
    fTask->SetData(Key(), this);
    EXPECT_TRUE(fTask->Run());
  }
  // Sets the stop flag, then waits until the task is dead, so Entry never reads a destroyed
  // object. A task still spinning ends only after its spin time.
  ~KindTask() {
    fStop = true;
    while (!fTask->IsDead()) kelp::VTask::Sleep(1);
  }
  kelp::VTask* Get() const { return fTask.Get(); }

 private:
  // Created once, on first use, and shared by every KindTask.
  static kelp::VTaskDataKey Key() {
    static kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
    return key;
  }
  // Burns processor time for fSpinMs with a volatile counter that cannot be optimised away, then
  // sleeps in 1 ms steps until fStop is set.
  static kelp::sLONG Entry(kelp::VTask* task) {
    auto* self = static_cast<KindTask*>(task->GetData(Key()));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(self->fSpinMs);
    volatile uint64_t sum = 0;
    while (std::chrono::steady_clock::now() < until) sum = sum + 1;
    while (!self->fStop) kelp::VTask::Sleep(1);
    return 0;
  }
  VRefPtr<kelp::VTask> fTask;
  int32_t fSpinMs;
  std::atomic<bool> fStop{false};
};

class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelp::VTask::GetCurrent();  // the main thread's task comes first, as in the program
    SetQ7MonitorServer(&server);
    // The controller takes its time from clock, which only Refresh moves, so the lists see no
    // wall-clock time.
    data = AdoptRef(new VQ7ServerDataController([this] { return int64_t(clock); }));
    ASSERT_TRUE(data->Init(false));
    data->SetDoUpdateUsersVVCs(true);
    data->SetDoUpdateProcessesVVCs(true);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order.
    data->DeInit();
    SetQ7MonitorServer(nullptr);
  }
  void Refresh() {
    // Consecutive refreshes are 2.1 s apart on the controller's clock, whatever the wall clock
    // did.
    clock += 2100;
    data->UpdateValuesIfNeeded();
  }
  // Returns an empty string when the row has no value of that type, so a missing value fails the
  // comparison.
  std::string Text(VObjectController* row, int32_t type) {
    auto value = AdoptRef(row->RetainValueControllerWithType(type));
    VString out;
    if (value) value->GetFormattedString(out);
    return out.ToUTF8();
  }
  VObjectController_User* RowOf(FakeUser* user) {
    auto row = AdoptRef(data->GetUsersArray()->RetainVOCUserForVQ7ServerUser(user));
    return row.Get();
  }

  FakeServer server;
  int64_t clock = 1000;
  VRefPtr<VQ7ServerDataController> data;
};

// Of the six users, only local, remote and studio are expected to get a row. The stored-procedure,
// SQL and kind-0 users get none, which gives a count of 3.
TEST_F(ListsTest, UsersOfTheKindsShownGetOneRowWithTheirValuesAndLeaveWhenDetached) {
  auto local = AdoptRef(new FakeUser(1, "Anna", "anna-mac", "10.0.0.5"));
  auto stored = AdoptRef(new FakeUser(kServerSessionStoredProc, "Proc", "h", "10.0.0.6"));
  auto sql = AdoptRef(new FakeUser(kServerSessionSQL, "Sql", "h", "10.0.0.7"));
  auto none = AdoptRef(new FakeUser(0, "None", "h", "10.0.0.8"));
  auto remote = AdoptRef(new FakeUser(kServerSessionREST, "Ré", "", "::ffff:192.0.2.7"));
  auto studio = AdoptRef(new FakeUser(kServerSessionREST, "Stu", "", "::ffff:127.0.0.1"));
  for (FakeUser* user : {local.Get(), stored.Get(), sql.Get(), none.Get(), remote.Get()}) server.Add(user);
  // Only studio has session information. Its entries give the machine and address expected for it
  // below.
  server.Add(studio.Get(), {{VString("Studio"), VString("1")}, {VString("Peer-IP"), VString("198.51.100.4")}});
  Refresh();
  Refresh();
  EXPECT_EQ(data->GetUsersArray()->GetCount(), 3);
  for (FakeUser* user : {stored.Get(), sql.Get(), none.Get()}) EXPECT_EQ(RowOf(user), nullptr);

  const struct {
    FakeUser* user;
    const char* name;
    const char* machine;
    const char* session;
    const char* address;
  } expected[] = {
      {local.Get(), "Anna", "anna-mac", "sys-Anna", "10.0.0.5"},
      // From another machine: named with the address without its IPv6 prefix.
      {remote.Get(), "Ré from 192.0.2.7", "REST Direct Access", "sys-Ré", "::ffff:192.0.2.7"},
      // From this machine: the login alone; its session information names the client and address.
      {studio.Get(), "Stu", "Halvane Studio", "sys-Stu", "198.51.100.4"},
  };
  for (const auto& entry : expected) {
    VObjectController_User* row = RowOf(entry.user);
    ASSERT_NE(row, nullptr) << entry.name;
    EXPECT_EQ(Text(row, 29), entry.name);
    EXPECT_EQ(Text(row, 30), entry.machine);
    EXPECT_EQ(Text(row, 31), entry.session);
    EXPECT_EQ(Text(row, 33), entry.address);
    EXPECT_EQ(Text(row, 37), "-");
  }

  // Another user joining adds one row; those already shown are not added again.
  auto later = AdoptRef(new FakeUser(2, "Later", "l", "10.0.0.9"));
  // later is stamped 7, so it is the only new user the next refresh sees. The count goes from 3 to
  // 4.
  server.Add(later.Get());
  Refresh();
  EXPECT_EQ(data->GetUsersArray()->GetCount(), 4);

  // A user that leaves: its row goes at the next refreshes.
  server.Detach(local.Get());
  Refresh();
  Refresh();
  EXPECT_EQ(RowOf(local.Get()), nullptr);
  EXPECT_EQ(data->GetUsersArray()->GetCount(), 3);
}

TEST_F(ListsTest, AUserRowTotalsTheProcessorTimeOfItsProcessesUntilTheyLeave) {
  auto user = AdoptRef(new FakeUser(1, "Owner", "owner-pc", "10.0.0.5"));
  server.Add(user.Get());
  Refresh();
  ASSERT_NE(RowOf(user.Get()), nullptr);
  auto total = [&] { return AdoptRef(RowOf(user.Get())->RetainValueControllerWithType(38))->GetLong(); };
  EXPECT_EQ(total(), 0);
  int32_t own = 0;
  {
    // Each task spins 400 ms. The 600 ms sleep below lets both finish spinning, so their processor
    // time is fixed when it is read.
    KindTask first(kelp::MakeOsType("LOGG"), 400), second(kelp::MakeOsType("LOGG"), 400);
    {
      // Taken under the same lock that RetainServerUserByTask uses, so a lookup never sees the map
      // half-written.
      std::lock_guard lock(server.fMutex);
      server.fOwners[first.Get()] = user.Get();
      server.fOwners[second.Get()] = user.Get();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Refresh();
    Refresh();
    auto* processes = data->GetProcessesArray();
    VObjectController_Process* a = processes->GetVOCForVTask(first.Get());
    VObjectController_Process* b = processes->GetVOCForVTask(second.Get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetUserRow(), RowOf(user.Get()));
    own = AdoptRef(a->RetainValueControllerWithType(25))->GetLong() + AdoptRef(b->RetainValueControllerWithType(25))->GetLong();
    EXPECT_GE(own, 2);
    EXPECT_EQ(total(), own);
    // The lock is declared last in the block, so it is released before first and second are
    // destroyed. The owners are cleared before the tasks stop.
    std::lock_guard lock(server.fMutex);
    server.fOwners.clear();
  }
  // Both tasks ended: their rows go and take their share back.
  Refresh();
  Refresh();
  EXPECT_EQ(total(), 0);
}

TEST_F(ListsTest, TheSQLServerTasksFormOneGroupWhoseMainRowShowsTheirSum) {
  // Two different kinds, spinning 600 ms and 900 ms. The assertions below expect both to count as
  // SQL processes.
  KindTask first(kelp::MakeOsType("SQLS"), 600), second(kelp::MakeOsType("SQLL"), 900);
  Refresh();
  auto* processes = data->GetProcessesArray();
  VObjectController_Process* a = processes->GetVOCForVTask(first.Get());
  VObjectController_Process* b = processes->GetVOCForVTask(second.Get());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->IsSQLProcess());
  EXPECT_TRUE(b->IsSQLProcess());
  // The first one seen is the main row; the other is hidden behind it while merging is on.
  VObjectController* main = processes->GetMainSQLVOC();
  ASSERT_TRUE(main == a || main == b);
  VObjectController_Process* other = main == a ? b : a;
  EXPECT_EQ(main->GetMainBrother(), main);
  EXPECT_EQ(other->GetMainBrother(), main);
  EXPECT_TRUE(other->ShouldBeAlwaysHidden());
  EXPECT_FALSE(main->ShouldBeAlwaysHidden());
  EXPECT_EQ(Text(main, 24), "SQL Server");

  // Once both stopped spinning, the main row's processor time is the sum of both.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Refresh();
  Refresh();
  auto cpu = [](VObjectController* row) { return AdoptRef(row->RetainValueControllerWithType(25))->GetLong(); };
  int32_t merged = cpu(main);
  // With merging off, each row shows only its own value, and the merged figure read before must
  // equal own + others. Turning merging back on restores the merged value without a refresh.
  processes->_DoMergeSiblings(false);
  EXPECT_FALSE(other->ShouldBeAlwaysHidden());
  int32_t own = cpu(main), others = cpu(other);
  EXPECT_GE(own, 1);
  EXPECT_GE(others, 1);
  EXPECT_EQ(merged, own + others);
  EXPECT_NE(Text(main, 24), "SQL Server");
  processes->_DoMergeSiblings(true);
  EXPECT_EQ(cpu(main), merged);

  // With Q7_UPDATE_REPLY_SEEDS naming a folder, this full state (a grouped processes list) is saved
  // there as a seed of the reply reader's fuzz target (first byte 0: in order, nothing to receive first).
  if (const char* folder = std::getenv("Q7_UPDATE_REPLY_SEEDS")) {
    kelp::VMemoryStream out;
    out.OpenWriting();
    ASSERT_EQ(data->WriteUpdateReplyToStream(&out, 0, 0), kelp::VE_OK);
    out.CloseWriting();
    std::ofstream seed(std::string(folder) + "/processes_grouped", std::ios::binary);
    seed.put(0);
    seed.write(reinterpret_cast<const char*>(out.GetDataPtr()), std::streamsize(out.GetDataSize()));
  }
}

TEST_F(ListsTest, ATaskThatServesAnotherSessionGetsANewRow) {
  // A spin of 0 makes the task idle at once. Its kind data starts at 1.
  KindTask engine(kelp::MakeOsType("RU4U"), 0);
  engine.Get()->SetKindData(1);
  Refresh();
  auto* processes = data->GetProcessesArray();
  VObjectController_Process* row = processes->GetVOCForVTask(engine.Get());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(AdoptRef(row->RetainValueControllerWithType(21))->GetLong(), 8);
  // The row keeps its ID across a refresh while the kind data is unchanged. Setting it to 2 must
  // give a row with a new ID.
  int32_t id = row->GetID();
  Refresh();
  EXPECT_EQ(processes->GetVOCForVTask(engine.Get())->GetID(), id);
  engine.Get()->SetKindData(2);
  Refresh();
  Refresh();
  row = processes->GetVOCForVTask(engine.Get());
  ASSERT_NE(row, nullptr);
  EXPECT_NE(row->GetID(), id);
  // Exactly one row for the task.
  int rows = 0;
  // Counts the rows pointing at the task, so the old row must have been removed rather than kept
  // beside the new one.
  for (int32_t i = 0; i < processes->GetCount(); ++i)
    rows += static_cast<VObjectController_Process*>(processes->GetObjectAt(i))->GetTask() == engine.Get();
  EXPECT_EQ(rows, 1);
}

}  // namespace
