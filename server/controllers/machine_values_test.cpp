// The machine, console, progress and maintenance values: what they read (compared with the system's
// own tools), their update rules, their signals and their stream forms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vsystem.h"
#include "server/controllers/console_progress_maintenance.h"
#include "server/controllers/machine_values.h"
#include "server/controllers/server_data_controller.h"
#include "server/monitor.h"
#include "structure/q7_database.h"
#include "tools/backup/backup_scheduler.h"
#include "tools/backup/backup_settings.h"
#include "testing/support/platform/basalt/shell_test_support.h"
#include "testing/support/server/controllers/controller_round_trip.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

using kelp::AdoptRef;

using basalt_test::RunShell;

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::vector<double> Reals(const VValueController& value) {
  std::vector<double> out;
  value.GetRealList(out);
  return out;
}

// A data file (and optionally its index file) of given sizes in a scratch folder, the application
// database's data file while the object lives; the monitor's data controller is data.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(VQ7ServerDataController* data = nullptr) {
    fFolder = std::filesystem::temp_directory_path() / ("q7-monitor-" + std::to_string(::getpid()));
    std::filesystem::create_directories(fFolder);
    fDatabase = AdoptRef(new VQ7Database());
    fDatabase->SetDataFilePath(kelp::VFilePath(VString((fFolder / "Base.data").string())));
    VQ7Database::SetApplicationDatabase(fDatabase.Get());
    VQ7Monitor::Get()->SetDataController(data);
  }
  ~ScratchDatabase() {
    VQ7Monitor::Get()->SetDataController(nullptr);
    VQ7Database::SetApplicationDatabase(nullptr);
    std::filesystem::remove_all(fFolder);
  }
  void Write(const char* name, size_t size) { std::ofstream(fFolder / name, std::ios::trunc) << std::string(size, 'x'); }
  std::string Folder() const { return fFolder.string(); }

 private:
  std::filesystem::path fFolder;
  VRefPtr<VQ7Database> fDatabase;
};

}  // namespace

// Physical memory against free -b at the same moment: the total exactly, the free (available)
// memory within 5% of the total; the program's own memory against its status file within 16 MB.
TEST(MachineValues, MemoryAgreesWithFree) {
  auto memory = AdoptRef(new VValueController_Memory(VString("_Moni_C_MemoryTable"), eVVC_PhysicalMemory));
  memory->ActivateValuesHistory(60000);
  ASSERT_TRUE(memory->UpdateIfNeeded(1, 1));
  std::vector<std::string> free;
  std::istringstream lines(RunShell("free -b"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Mem:", 0) == 0) free = Words(line);
  }
  ASSERT_GE(free.size(), 7u);
  std::vector<double> figures = Reals(*memory);
  ASSERT_EQ(figures.size(), 3u);
  const double total = std::stod(free[1]);
  EXPECT_EQ(memory->GetHistoryMaximumLimit(), total);
  EXPECT_NEAR(figures[2], std::stod(free[6]), total * 0.05);
  std::string status = RunShell("grep VmRSS /proc/" + std::to_string(::getpid()) + "/status");
  ASSERT_GE(Words(status).size(), 2u);
  EXPECT_NEAR(figures[0], std::stod(Words(status)[1]) * 1024, 16.0 * 1024 * 1024);
  EXPECT_NEAR(figures[0] + figures[1] + figures[2], total, 1.0);
  ASSERT_EQ(memory->GetMainSeries().size(), 1u);
  EXPECT_FLOAT_EQ(memory->GetMainSeries().front().fValue, float(figures[0]));

  // Virtual memory: the program's virtual size; the graph's maximum at least 2 GB and above the value.
  auto virtualMemory = AdoptRef(new VValueController_Memory(VString("_Moni_C_VirtualMemory"), eVVC_VirtualMemory));
  ASSERT_TRUE(virtualMemory->UpdateIfNeeded(1, 1));
  EXPECT_GT(virtualMemory->GetReal(), 0.0);
  EXPECT_GE(virtualMemory->GetHistoryMaximumLimit(), 2147483647.0);
  EXPECT_GE(virtualMemory->GetHistoryMaximumLimit(), virtualMemory->GetReal());
  EXPECT_EQ(virtualMemory->GetValueType(), eVVT_Real);
}

// The machine's identity: host name, the number of processors of nproc, addresses joined with ", ".
TEST(MachineValues, IdentityValues) {
  auto host = AdoptRef(new VValueController_MachineInfoProxy(VString("Moni_C_Machine"), eVVC_MachineName));
  auto processor = AdoptRef(new VValueController_MachineInfoProxy(VString("Moni_C_Processor"), eVVC_ProcessorType));
  auto allowed = AdoptRef(new VValueController_MachineInfoProxy(VString("Moni_W_Administrator"), eVVC_AllowedToGetSystemInfo));
  auto shadow = AdoptRef(new VValueController_MachineInfoProxy(VString("MONI_W_VolumeShadowCopy"), eVVC_VolumeShadowCopy));
  for (auto* value : {host.Get(), processor.Get(), allowed.Get(), shadow.Get()}) ASSERT_TRUE(value->UpdateIfNeeded(1, 1));
  // Read once: not again without being forced.
  EXPECT_FALSE(host->UpdateIfNeeded(100000, 2));
  EXPECT_EQ(shadow->GetMinimumIntervalUpdate(), 30000);
  VString text;
  host->GetFormattedString(text);
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  EXPECT_EQ(text.ToUTF8(), name);
  processor->GetFormattedString(text);
  std::string nproc = Words(RunShell("nproc")).at(0);
  EXPECT_EQ(text.ToUTF8().rfind(nproc + " x ", 0), 0u) << text.ToUTF8();
  EXPECT_EQ(allowed->GetLong(), 1);
  EXPECT_EQ(shadow->GetLong(), 0);
  EXPECT_EQ(GetIPAddressStringFromList({VString("10.0.0.1"), VString("fe80::1")}).ToUTF8(), "10.0.0.1, fe80::1");
}

// The disk of the data file: data and index file sizes, the volume's free bytes against df; a later
// change of the size has the backup's space values read again.
TEST(MachineValues, HardDriveOfTheDataFile) {
  InstallQ7MonitorControllerClasses();
  auto data = AdoptRef(new VQ7ServerDataController([] { return int64_t(0); }));
  data->Init(false);
  ScratchDatabase database(data.Get());
  auto disk = AdoptRef(new VValueController_HardDrive(VString("_Moni_C_HardDriveTable")));
  // No data file yet: size 0 for the data, the volume's figures all the same.
  ASSERT_TRUE(disk->UpdateIfNeeded(1, 1));
  EXPECT_EQ(Reals(*disk)[0], 0.0);
  database.Write("Base.data", 3000);
  database.Write("Base.Q7Indx", 500);
  database.Write("Base.other", 100000);
  disk->ForceNextUpdate(false);
  ASSERT_TRUE(disk->UpdateIfNeeded(2, 2));
  std::vector<std::string> df = Words(RunShell("df -B1 --output=size,avail " + database.Folder() + " | tail -1"));
  ASSERT_EQ(df.size(), 2u);
  std::vector<double> figures = Reals(*disk);
  EXPECT_EQ(figures[0], 3500.0);
  EXPECT_NEAR(figures[2], std::stod(df[1]), 1024.0 * 1024 * 1024);
  EXPECT_NEAR(figures[0] + figures[1] + figures[2], std::stod(df[0]), 1.0);

  // The first reading (stored 0) forced nothing; this change forces the backup's space values.
  auto needed = AdoptRef(data->RetainValueControllerWithType(eVVC_BackupNeededSpace));
  data->UpdateValuesIfNeeded();
  ASSERT_TRUE(needed->IsUpToDate());
  database.Write("Base.data", 4000);
  disk->ForceNextUpdate(false);
  ASSERT_TRUE(disk->UpdateIfNeeded(3, 3));
  EXPECT_FALSE(needed->IsUpToDate());
  EXPECT_EQ(Reals(*disk)[0], 4500.0);
  // The same size again is no change.
  EXPECT_FALSE(disk->UpdateIfNeeded(20000, 4));

  // The folder of the data file goes away: the figures stay as they were, nothing fails.
  const std::vector<double> before = Reals(*disk);
  std::filesystem::remove_all(database.Folder());
  disk->ForceNextUpdate(false);
  disk->UpdateIfNeeded(40000, 5);
  EXPECT_EQ(Reals(*disk), before);
}

// A thread kept busy raises the program's processor share (history in percent of the whole).
TEST(MachineValues, ABusyThreadRaisesTheProcessorValue) {
  auto processors = AdoptRef(new VValueController_Processors(VString("_Moni_C_ProcessorsTable")));
  processors->ActivateValuesHistory(60000);
  processors->UpdateIfNeeded(1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  processors->ForceNextUpdate(false);
  ASSERT_TRUE(processors->UpdateIfNeeded(2, 2));
  const double idle = Reals(*processors)[0];
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    volatile uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) n = n + 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  processors->ForceNextUpdate(false);
  ASSERT_TRUE(processors->UpdateIfNeeded(3, 3));
  stop = true;
  busy.join();
  std::vector<double> figures = Reals(*processors);
  const double oneProcessor = 1.0 / kelp::VSystem::GetNumberOfProcessors();
  EXPECT_GT(figures[0], idle + oneProcessor * 0.2);
  EXPECT_GE(figures[1], 0.0);
  ASSERT_FALSE(processors->GetMainSeries().empty());
  EXPECT_NEAR(processors->GetMainSeries().back().fValue, (figures[0] + figures[1]) * 100.0, 0.01);
  EXPECT_EQ(processors->GetHistoryMaximumLimit(), 100.0);
}

TEST(MachineValues, LocalTimeIsReadEveryHalfSecond) {
  auto time = AdoptRef(new VValueController_LocalTime(VString("Moni_LocalTime")));
  ASSERT_TRUE(time->UpdateIfNeeded(1000, 1));
  EXPECT_FALSE(time->UpdateIfNeeded(1499, 2));
  EXPECT_TRUE(time->UpdateIfNeeded(1500, 3));
  VString text;
  time->GetFormattedString(text);
  EXPECT_EQ(text.GetLength(), 19);
}

// Every value keeps what it holds through its stream form, in both byte orders.
TEST(MachineValues, StreamFormsKeepTheValues) {
  InstallQ7MonitorControllerClasses();
  std::vector<VRefPtr<VValueController>> values;
  values.push_back(AdoptRef<VValueController>(new VValueController_LocalTime(VString("Moni_LocalTime"))));
  for (int32_t type : {2, 3, 4, 5, 13, 15}) {
    values.push_back(AdoptRef<VValueController>(new VValueController_MachineInfoProxy(VString("M"), type)));
  }
  values.push_back(AdoptRef<VValueController>(new VValueController_Memory(VString("P"), 17)));
  values.push_back(AdoptRef<VValueController>(new VValueController_Memory(VString("V"), 18)));
  values.push_back(AdoptRef<VValueController>(new VValueController_Processors(VString("C"))));
  values.push_back(AdoptRef<VValueController>(new VValueController_Network(VString("N"))));
  for (int32_t type = 85; type <= 97; ++type) {
    values.push_back(AdoptRef<VValueController>(new VValueController_MaintenanceInfoProxy(VString("X"), type)));
  }
  auto* line = new VValueController_ConsoleProxy(VString("Message"), eVVC_ConsoleMessage);
  line->SetMessage(VString("disk full"));
  values.push_back(AdoptRef<VValueController>(line));
  auto* progress = new VValueController_ProgressIndicator;
  progress->SetText(VString("Compacting"));
  progress->SetSourceID(3);
  progress->SetReal(0.75);
  values.push_back(AdoptRef<VValueController>(progress));
  for (auto& value : values) value->UpdateIfNeeded(2000, 1);
  for (bool swap : {false, true}) {
    for (auto& value : values) {
      VRefPtr<VValueController> read = RoundTripValueController(*value, swap);
      ASSERT_TRUE(read) << value->GetControllerType();
      VString a, b;
      value->GetFormattedString(a);
      read->GetFormattedString(b);
      kelp::VTime ta, tb;
      value->GetTime(ta);
      read->GetTime(tb);
      EXPECT_EQ(a, b) << value->GetControllerType();
      EXPECT_EQ(value->GetLong(), read->GetLong()) << value->GetControllerType();
      EXPECT_EQ(value->GetReal(), read->GetReal()) << value->GetControllerType();
      EXPECT_EQ(Reals(*value), Reals(*read)) << value->GetControllerType();
      EXPECT_TRUE(ta == tb) << value->GetControllerType();
      EXPECT_EQ(value->GetValueType(), read->GetValueType());
    }
  }
  // The request log byte reads back as running for 1 to 127 only.
  for (auto [byte, running] : {std::pair{1, 1}, {0, 0}, {127, 1}, {128, 0}}) {
    auto value = AdoptRef(new VValueController_MaintenanceInfoProxy(eVVC_RequestLog));
    kelp::VMemoryStream out;
    out.OpenWriting();
    out.PutByte(uint8_t(byte));
    out.CloseWriting();
    kelp::VConstPtrStream in(out.GetDataPtr(), out.GetDataSize());
    in.OpenReading();
    ASSERT_EQ(value->ReadValueFromStream(&in), kelp::VE_OK);
    EXPECT_EQ(value->GetLong(), running) << byte;
  }
}

// The progress indicator's signals in the order of a started, moving and stopped action.
TEST(ProgressIndicator, SignalsFollowTheAction) {
  struct Case {
    std::vector<double> moves;
    std::vector<std::string> signals;
  };
  const Case cases[] = {
      {{0.5, 0.5, -2.0, -2.0}, {"start 7 T", "progress 7 0.50 T", "stop 7"}},
      {{-1.0}, {"start 7 T"}},
      {{-1.5, 0.2}, {"progress 7 0.20 T"}},
      {{0.1, 0.4, 0.9, -2.0, 0.0}, {"start 7 T", "progress 7 0.40 T", "progress 7 0.90 T", "stop 7", "start 7 T"}},
  };
  for (const Case& c : cases) {
    auto progress = AdoptRef(new VValueController_ProgressIndicator);
    progress->SetSourceID(7);
    progress->SetText(VString("T"));
    std::vector<std::string> seen;
    progress->GetSignal_WillStart().Connect(&seen, [&](int source, VString text) {
      seen.push_back("start " + std::to_string(source) + " " + text.ToUTF8());
    });
    progress->GetSignal_Progress().Connect(&seen, [&](int source, double value, VString text) {
      char figure[16];
      std::snprintf(figure, sizeof figure, "%.2f", value);
      seen.push_back("progress " + std::to_string(source) + " " + figure + " " + text.ToUTF8());
    });
    progress->GetSignal_DidStop().Connect(&seen, [&](int source) { seen.push_back("stop " + std::to_string(source)); });
    progress->UpdateIfNeeded(1, 1);
    for (double move : c.moves) {
      EXPECT_EQ(progress->SetReal(move), move);
      // Each move counts as a change at the next round.
      EXPECT_TRUE(progress->UpdateIfNeeded(1, 2));
    }
    EXPECT_EQ(seen, c.signals);
  }
  // Read from a stream while idle: will-start with the text just read.
  auto server = AdoptRef(new VValueController_ProgressIndicator);
  server->SetText(VString("Verifying"));
  server->SetSourceID(4);
  server->SetReal(0.3);
  auto client = AdoptRef(new VValueController_ProgressIndicator);
  std::vector<std::string> seen;
  client->GetSignal_WillStart().Connect(&seen, [&](int s, VString t) { seen.push_back(std::to_string(s) + t.ToUTF8()); });
  client->GetSignal_Progress().Connect(&seen, [&](int, double, VString) { seen.push_back("progress"); });
  kelp::VMemoryStream out;
  out.OpenWriting();
  server->WriteValueToStream(&out);
  out.CloseWriting();
  kelp::VConstPtrStream in(out.GetDataPtr(), out.GetDataSize());
  in.OpenReading();
  ASSERT_EQ(client->ReadValueFromStream(&in), kelp::VE_OK);
  EXPECT_EQ(seen, std::vector<std::string>{"4Verifying"});
  EXPECT_EQ(client->GetReal(), 0.3);
}

TEST(ConsoleValues, ValuesBeforeAndAfterReading) {
  auto source = AdoptRef(new VValueController_ConsoleProxy(eVVC_ConsoleSource));
  auto time = AdoptRef(new VValueController_ConsoleProxy(eVVC_ConsoleTime));
  auto message = AdoptRef(new VValueController_ConsoleProxy(eVVC_ConsoleMessage));
  EXPECT_EQ(source->GetLong(), -1);
  EXPECT_EQ(time->GetLong(), -1);
  EXPECT_EQ(message->GetLong(), -1);
  VString text("x");
  time->GetFormattedString(text);
  EXPECT_TRUE(text.IsEmpty());
  source->GetFormattedString(text);
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(time->GetValueType(), eVVT_DateAndTime);
  EXPECT_EQ(AdoptRef(new VValueController_ConsoleProxy(81))->GetValueType(), -1);
  auto array = AdoptRef(new VObjectsArrayController_Console);
  auto line = AdoptRef(new VObjectController_Console);
  EXPECT_EQ(line->GetName().ToUTF8(), "Console");
  EXPECT_EQ(line->GetCountOfVVCsInOneRow(), 3);
  array->AddObject(line.Get(), 1);
  VVCList updated;
  EXPECT_FALSE(array->UpdateIfNeeded(1000, updated, 2));
  EXPECT_TRUE(updated.empty());
  EXPECT_EQ(array->GetCount(), 1);
}

// Maintenance values: none for verification, compaction and the request log; the backup's from its
// settings and scheduler.
TEST(MaintenanceValues, FromTheBackupServicesOrNone) {
  auto data = AdoptRef(new VQ7ServerDataController([] { return int64_t(0); }));
  data->Init(false);
  ScratchDatabase database(data.Get());
  auto value = [&](int32_t type) { return AdoptRef(data->RetainValueControllerWithType(type)); };
  data->UpdateValuesIfNeeded();
  kelp::VTime time;
  value(eVVC_LastVerification)->GetTime(time);
  EXPECT_TRUE(time.IsNull());
  EXPECT_EQ(value(eVVC_LastVerification)->GetMinimumIntervalUpdate(), -1);
  EXPECT_EQ(value(eVVC_LastCompactionStatus)->GetLong(), 0);
  EXPECT_EQ(value(eVVC_RequestLog)->GetLong(), 0);
  EXPECT_EQ(value(eVVC_RequestLogUptime)->GetLong(), 0);
  // Unknown and asked again every 3 seconds while there is no request log.
  EXPECT_EQ(value(eVVC_RequestLogStatus)->GetLong(), -1);
  EXPECT_EQ(value(eVVC_RequestLogStatus)->GetMinimumIntervalUpdate(), 3000);
  // No backup settings: no next backup, no space.
  value(eVVC_NextBackup)->GetTime(time);
  EXPECT_TRUE(time.IsNull());
  EXPECT_EQ(value(eVVC_BackupNeededSpace)->GetReal(), 0.0);
  EXPECT_EQ(value(eVVC_BackupAvailableSpace)->GetReal(), 0.0);
  EXPECT_EQ(value(eVVC_LastBackupStatus)->GetLong(), 0);

  // Daily backups into a folder that does not exist, then into one that does.
  VBackupPref preferences(kelp::VFilePath(VString(database.Folder() + "/Base.4DB")), VString(database.Folder() + "/Base.data"));
  preferences.GetPrefs().fFrequency = kBackupDaily;
  preferences.GetPrefs().fDailyEvery = 1;
  preferences.GetPrefs().fDestinationFolder = VString(database.Folder() + "/nowhere/");
  kelp::VTime last;
  last.FromMilliseconds(kelp::VTime::Now().GetMilliseconds() - 3600000);
  preferences.GetPrefs().SetLastBackupTime(last);
  VBackupScheduler scheduler(&preferences.GetPrefs());
  scheduler.StartScheduler();
  gBackupPref = &preferences;
  gBackupScheduler = &scheduler;
  xBackupSetLastError(-3);
  data->ForceValuesUpdate({eVVC_LastBackup, eVVC_NextBackup});
  const int64_t before = data->GetVersion();
  data->UpdateValuesIfNeeded();
  // The last backup changed, which had its status read in the same round; the next backup changed,
  // which had both spaces read in the same round.
  EXPECT_EQ(data->GetVersion(), before + 1);
  value(eVVC_LastBackup)->GetTime(time);
  EXPECT_TRUE(time == last);
  EXPECT_EQ(value(eVVC_LastBackupStatus)->GetLong(), -3);
  EXPECT_EQ(value(eVVC_LastBackupStatus)->GetVersion(), before + 1);
  kelp::VTime next;
  scheduler.ComputeNextScheduledBackup(next);
  value(eVVC_NextBackup)->GetTime(time);
  EXPECT_FALSE(time.IsNull());
  EXPECT_TRUE(time == next);
  EXPECT_EQ(value(eVVC_BackupAvailableSpace)->GetReal(), 0.0);
  EXPECT_EQ(value(eVVC_BackupNeededSpace)->GetVersion(), before + 1);

  preferences.GetPrefs().fDestinationFolder = VString(database.Folder() + "/");
  data->ForceValueUpdate(eVVC_BackupAvailableSpace);
  data->UpdateValuesIfNeeded();
  EXPECT_GT(value(eVVC_BackupAvailableSpace)->GetReal(), 0.0);
  gBackupPref = nullptr;
  gBackupScheduler = nullptr;
  xBackupSetLastError(0);
}
