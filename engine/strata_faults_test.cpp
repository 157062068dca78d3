// Nothing a save acknowledged is lost: faults injected at the save, the flush and the close (values
// the file cannot hold, a full disk, a second look at an open file, a kill), each case reopening
// the file and counting the records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

VRefPtr<VValueBag> Bag() { return VRefPtr<VValueBag>::Adopt(new VValueBag); }

// One table "Log": a number and three texts.
VRefPtr<VValueBag> Structure() {
  VRefPtr<VValueBag> table = Bag();
  table->SetAttribute("name", "Log");
  const std::pair<const char*, sLONG> fields[] = {{"Serial", 4}, {"A", 14}, {"B", 14}, {"C", 14}};
  for (const auto& [name, type] : fields) {
    VRefPtr<VValueBag> field = Bag();
    field->SetAttribute("name", name);
    field->SetAttribute("type", type);
    table->AddElement("field", field.Get());
  }
  VRefPtr<VValueBag> base = Bag();
  base->AddElement("table", table.Get());
  return base;
}

// Makes the process's file-size limit bytes (RLIM_INFINITY lifts it): a write beyond it fails as on
// a full disk (EFBIG, SIGXFSZ ignored).
void LimitFileSize(rlim_t bytes) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes == RLIM_INFINITY ? limit.rlim_max : bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-faults-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    GetCurrentErrorContext().Clear();
    VError error = VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(fManager->CreateBase(File("log.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(base) << error;
    ASSERT_EQ(base->CreateElements(*Structure()), VE_OK);
    ASSERT_TRUE(base->CreateData(File("log.q7d").Get(), 2, nullptr, 0, &error)) << error;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
  void TearDown() override {
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }

  std::string Path(const std::string& name) const { return fRoot + "/" + name; }
  VRefPtr<VFile> File(const std::string& name) const {
    return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(Path(name)))));
  }
  VRefPtr<CStrataBase> Open(VError& outError) {
    outError = VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(fManager->OpenBase(File("log.q7b").Get(), 2, &outError, true));
    if (base && !base->OpenData(File("log.q7d").Get(), 0, 0, &outError, true)) base = nullptr;
    return base;
  }
  // Saves count new records; false at the first refusal.
  static bool SaveSome(CStrataBase* base, int count, size_t textBytes = 10) {
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
    auto ctx = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    for (int i = 0; i < count; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx.Get()));
      record->SetLong(1, i);
      record->SetString(2, VString(std::string(textBytes, char('a' + i % 26))));
      if (!record->Save()) return false;
    }
    return true;
  }
  // The records in the file, opened afresh; -1 when it does not open.
  sLONG8 Count() {
    VError error = VE_OK;
    auto base = Open(error);
    EXPECT_TRUE(base) << error;
    if (!base) return -1;
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
    auto ctx = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    sLONG8 count = table->CountRecordsInTable(ctx.Get());
    ctx = nullptr;
    table = nullptr;
    EXPECT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
    return count;
  }
  // Runs body in a child process and answers its exit code (0: every step went as expected; the
  // step that did not otherwise). kill, when given, gets the child's pid and ends it itself.
  static int InChild(const std::function<int()>& body, const std::function<void(pid_t)>& kill = nullptr) {
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      int code = body();
      // Ends as a program exits, its flush timer joined, but without the exit steps of the parent.
      auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
      static_cast<strata_sqlite::ManagerImpl*>(manager.Get())->JoinFlushTimer(true);
      _exit(code);
    }
    if (kill) kill(child);
    int status = 0;
    waitpid(child, &status, 0);
    if (kill) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 100;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
  }
  // What the SQLite shell prints for sql on the data file; with readOnly false an ordinary
  // connection, which at its close checkpoints and removes the WAL when it can lock the file alone.
  std::string Shell(const std::string& sql, bool readOnly = true) const {
    return strata_test::RunSQLite(Path("log.q7d"), sql, readOnly);
  }
  // What the shell prints for sql once it prints expected, or after 10 s: the background flush is
  // given the time a loaded machine needs, without the test depending on it.
  std::string ShellOnceItPrints(const std::string& sql, const std::string& expected) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string out = Shell(sql);
    while (out != expected && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      out = Shell(sql);
    }
    return out;
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
};

// ---------------------------------------------------------------------------------------------

TEST_F(FaultsTest, AValueOrARowLongerThanTheFileHoldsIsRefusedAtTheSave) {
  VError error = VE_OK;
  auto base = Open(error);
  ASSERT_TRUE(base) << error;
  // A small length limit on the data file's connection stands for SQLite's real one (1 GB).
  auto* impl = static_cast<strata_sqlite::BaseImpl*>(base.Get());
  sqlite3_limit(impl->DataFile()->DB().Get(), SQLITE_LIMIT_LENGTH, 1000);
  auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
  ASSERT_TRUE(SaveSome(base.Get(), 3));
  struct {
    const char* what;
    size_t a, b, c;
    bool saves;
  } cases[] = {
      {"a value over the limit", 2000, 0, 0, false},
      {"a row over the limit, each value under it", 400, 400, 400, false},
      {"a row just under the limit", 300, 300, 300, true},
  };
  sLONG8 expected = 3;
  for (const auto& c : cases) {
    auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx.Get()));
    record->SetString(2, VString(std::string(c.a, 'a')));
    record->SetString(3, VString(std::string(c.b, 'b')));
    record->SetString(4, VString(std::string(c.c, 'c')));
    EXPECT_EQ(record->Save(), c.saves) << c.what;
    if (c.saves) {
      ++expected;
      continue;
    }
    EXPECT_EQ(GetLastError(), VE_DB_VALUE_TOO_LONG) << c.what;
    GetCurrentErrorContext().Clear();
    EXPECT_TRUE(record->IsNew()) << c.what << ": the record stays unsaved";
  }
  // Later saves and the flush go on: nothing the file refuses reached the cache.
  ASSERT_TRUE(SaveSome(base.Get(), 2));
  expected += 2;
  fManager->FlushCache(true, false, 206);
  EXPECT_EQ(GetLastError(), VE_OK);
  ctx = nullptr;
  table = nullptr;
  ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  EXPECT_EQ(Count(), expected);
}

TEST_F(FaultsTest, AFullDiskAtTheFlushOrTheCloseLosesNothingOnceRoomIsMade) {
  // Another data file of the same structure, for a replacement of the open one.
  {
    VError error = VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(fManager->OpenBase(File("log.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(base) << error;
    ASSERT_TRUE(base->CreateData(File("other.q7d").Get(), 2, nullptr, 0, &error)) << error;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  }
  enum class Then { kRetryTheClose, kReleaseAndFlushLater, kReplaceTheData };
  struct {
    const char* what;
    bool flushFirst;  // the flush fails before the close does
    Then then;
  } cases[] = {
      {"full at the flush, the close retried", true, Then::kRetryTheClose},
      {"full at the close, the close retried", false, Then::kRetryTheClose},
      {"full at the close, the base released, the manager's flush", false, Then::kReleaseAndFlushLater},
      {"full at the replacement of the data file, then at the close", false, Then::kReplaceTheData},
  };
  sLONG8 expected = 0;
  for (const auto& c : cases) {
    int failed = InChild([&]() -> int {
      fManager->SetFlushThreshold(uLONG8(1) << 40);
      VError error = VE_OK;
      auto base = Open(error);
      if (!base) return 1;
      if (!SaveSome(base.Get(), 5)) return 2;
      fManager->FlushCache(true, true, 206);
      if (GetLastError() != VE_OK) return 3;
      // The disk is full: no file takes two more pages.
      LimitFileSize(8192);
      if (!SaveSome(base.Get(), 25, 3000)) return 4;  // acknowledged: they wait in the cache
      if (c.flushFirst) {
        fManager->FlushCache(true, false, 206);
        if (GetLastError() == VE_OK) return 5;
        GetCurrentErrorContext().Clear();
        if (!SaveSome(base.Get(), 1)) return 6;  // saves go on
      }
      if (c.then == Then::kReplaceTheData) {
        // The other file would open (read-only, it needs no writing); the open one keeps its
        // records and stays the base's data.
        if (base->OpenData(File("other.q7d").Get(), 0, 0, &error, false) || error != VE_FILE_IO) return 10;
        GetCurrentErrorContext().Clear();
        VString path;
        base->GetDataFilePath(path);
        if (path != VString(Path("log.q7d"))) return 11;
      }
      if (base->CloseAndRelease(true) == VE_OK) {
        (void)base.Forget();
        return 7;
      }
      GetCurrentErrorContext().Clear();
      if (!base->IsDataOpen()) return 8;
      if (c.then != Then::kReleaseAndFlushLater) {
        LimitFileSize(RLIM_INFINITY);
        if (base.Forget()->CloseAndRelease(true) != VE_OK) return 9;
      } else {
        base = nullptr;  // the base goes with its records unwritten
        LimitFileSize(RLIM_INFINITY);
        fManager->FlushCache(true, false, 206);
      }
      return 0;
    });
    EXPECT_EQ(failed, 0) << c.what;
    expected += 5 + 25 + (c.flushFirst ? 1 : 0);
    EXPECT_EQ(Count(), expected) << c.what;
  }
}

TEST_F(FaultsTest, ASecondLookAtTheOpenFileLeavesItsLocksAndItsWAL) {
  std::filesystem::create_symlink(Path("log.q7d"), Path("link.q7d"));
  std::filesystem::create_symlink(Path("log.q7b"), Path("link.q7b"));
  struct {
    const char* what;
    std::function<bool(CStrataManager*, CStrataBase*)> look;  // true when answered as it should
  } cases[] = {
      {"a second OpenData of the open data file",
       [this](CStrataManager*, CStrataBase* base) {
         VError error = VE_OK;
         bool opened = base->OpenData(File("log.q7d").Get(), 0, 0, &error, true);
         return !opened && error == VE_DB_FILE_BUSY && base->IsDataOpen();
       }},
      {"a second OpenBase through a symbolic link",
       [this](CStrataManager* manager, CStrataBase*) {
         VError error = VE_OK;
         CStrataBase* other = manager->OpenBase(File("link.q7b").Get(), 2, &error, false);
         if (other) other->CloseAndRelease(true);
         return !other && error == VE_DB_FILE_BUSY;
       }},
      {"the data's properties through a symbolic link",
       [this](CStrataManager* manager, CStrataBase*) {
         VError error = VE_OK;
         VUUID id;
         VValueBag* bag = manager->RetainDataFileExtraProperties(File("link.q7d").Get(), nullptr, &id, &error);
         if (bag) bag->Release();
         return bag && error == VE_OK && !id.IsNull();
       }},
  };
  sLONG8 expected = 0;
  for (const auto& c : cases) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    std::string shell;
    bool walThere = false;
    int killed = InChild(
        [&]() -> int {
          // Every save writes the records saved before it into the WAL, and nothing moves them
          // into the file: of each ten saved, nine are flushed.
          fManager->SetFlushThreshold(1);
          VError error = VE_OK;
          auto base = Open(error);
          char step = 'x';
          if (base && SaveSome(base.Get(), 10) && c.look(fManager.Get(), base.Get())) step = '1';
          GetCurrentErrorContext().Clear();
          if (write(fromChild[1], &step, 1) != 1 || read(toChild[0], &step, 1) != 1) return 1;
          // After the peer's visit: more records, flushed into the same WAL.
          step = SaveSome(base.Get(), 10) ? '2' : 'x';
          if (write(fromChild[1], &step, 1) != 1) return 1;
          for (;;) pause();
        },
        [&](pid_t child) {
          char step = 0;
          bool ok = read(fromChild[0], &step, 1) == 1 && step == '1';
          shell = Shell("SELECT count(*) FROM v_Log", false);
          if (write(toChild[1], "go", 1) != 1) ok = false;
          ok = ok && read(fromChild[0], &step, 1) == 1 && step == '2';
          walThere = std::filesystem::exists(Path("log.q7d-wal"));
          kill(child, SIGKILL);
          if (!ok) shell = "the child failed: " + shell;
        });
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
    EXPECT_EQ(killed, 0) << c.what;
    EXPECT_EQ(shell, std::to_string(expected + 9) + "\n") << c.what << ": the peer reads the flushed records";
    expected += 19;
    EXPECT_TRUE(walThere) << c.what << ": the peer could not take the WAL away";
    EXPECT_EQ(Count(), expected) << c.what << ": every flushed record is there after the kill";
  }
}

TEST_F(FaultsTest, SavesOlderThanTheFlushDelayAreOnDiskAfterAKill) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  int killed = InChild(
      [&]() -> int {
        fManager->SetFlushThreshold(uLONG8(1) << 40);
        fManager->SetParameterFromSettings(50);
        VError error = VE_OK;
        auto base = Open(error);
        if (!base || !SaveSome(base.Get(), 12)) return 1;
        // The background flush writes them within a few delays (a loaded machine may need more).
        ShellOnceItPrints("SELECT count(*) FROM v_Log", "12\n");
        char done = '.';
        if (write(ready[1], &done, 1) != 1) return 1;
        for (;;) pause();
      },
      [&](pid_t child) {
        char done = 0;
        if (read(ready[0], &done, 1) != 1) done = 0;
        kill(child, SIGKILL);
      });
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(killed, 0);
  EXPECT_EQ(Count(), 12);
}

TEST_F(FaultsTest, TheFlushDelayIsASettingAndTheTimerStopsWithTheLastData) {
  EXPECT_EQ(fManager->GetFlushDelay(), 20000) << "the settings' default";
  // The manager is the process's own: the tests after this one find its delay and threshold as
  // they were (a 30 ms delay would flush a later test's saves behind its back).
  struct Restore {
    CStrataManager* manager;
    sLONG delay;
    uLONG8 threshold;
    ~Restore() {
      manager->SetParameterFromSettings(delay);
      manager->SetFlushThreshold(threshold);
    }
  } restore{fManager.Get(), fManager->GetFlushDelay(), fManager->GetFlushThreshold()};
  fManager->SetParameterFromSettings(30);
  EXPECT_EQ(fManager->GetFlushDelay(), 30);
  fManager->SetParameterFromSettings(0);
  EXPECT_EQ(fManager->GetFlushDelay(), 30) << "a delay below 1 is not taken";
  fManager->SetFlushThreshold(uLONG8(1) << 40);
  VError error = VE_OK;
  auto base = Open(error);
  ASSERT_TRUE(base) << error;
  ASSERT_TRUE(SaveSome(base.Get(), 4));
  // Asleep, nothing is flushed by the timer; the sleep itself writes everything first.
  fManager->PrepareForSleep();
  EXPECT_EQ(Shell("SELECT count(*) FROM v_Log"), "4\n");
  ASSERT_TRUE(SaveSome(base.Get(), 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Shell("SELECT count(*) FROM v_Log"), "4\n") << "no background flush while asleep";
  fManager->WakeUp();
  EXPECT_EQ(ShellOnceItPrints("SELECT count(*) FROM v_Log", "7\n"), "7\n");
  // Stopped, the background tasks write once more and then leave the cache alone.
  fManager->StopBackgroundTasks(100);
  ASSERT_TRUE(SaveSome(base.Get(), 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Shell("SELECT count(*) FROM v_Log"), "7\n");
  EXPECT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
  EXPECT_EQ(Count(), 9);
}

// The threads of the calling process.
size_t ThreadCount() {
  std::error_code ignored;
  auto tasks = std::filesystem::directory_iterator("/proc/self/task", ignored);
  return size_t(std::distance(tasks, std::filesystem::directory_iterator()));
}

size_t sThreadsWithTimer = 0;
std::string sExitFolder;

// A program that exits with a base still open (its flush timer running) does not leave the timer
// flushing while the program's static objects go: the timer is joined at exit. The child checks the
// threads in an exit step of its own, made before the engine's and so run after it.
TEST(FlushTimerAtExit, IsJoinedWhenTheProgramExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          size_t left = ThreadCount();
          strata_test::RemoveFolder(sExitFolder);
          _exit(left == sThreadsWithTimer - 1 ? 0 : 3);
        });
        auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
        sExitFolder = strata_test::MakeFolder("q7-exit");
        auto base = strata_test::CreateBase(*manager, sExitFolder, "exit", {{"N", 4}});
        if (!base) _exit(1);
        sThreadsWithTimer = ThreadCount();
        (void)base.Forget();  // left open
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
