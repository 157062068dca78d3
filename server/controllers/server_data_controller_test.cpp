// The server data controller: its table, refresh rounds and the version index, the users and
// processes switches, and the update reply written by one controller and applied by another (whole,
// truncated and forged).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "server/controllers/console_progress_maintenance.h"
#include "server/controllers/machine_values.h"
#include "server/controllers/server_data_controller.h"
#include "server/controllers/value_controller.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

using Controller = VRefPtr<VQ7ServerDataController>;
using Bytes = std::vector<uint8_t>;

struct FakeClock {
  int64_t fNow = 100000;
  VQ7ServerDataController::Clock Get() {
    return [this] { return fNow; };
  }
};

Bytes WriteReply(const VQ7ServerDataController& server, int64_t version, int32_t lastChange, bool swap = false) {
  kelp::VMemoryStream out;
  out.SetNeedSwap(swap);
  out.OpenWriting();
  EXPECT_EQ(server.WriteUpdateReplyToStream(&out, version, lastChange), kelp::VE_OK);
  out.CloseWriting();
  return Bytes(out.GetDataPtr(), out.GetDataPtr() + out.GetDataSize());
}

// With Q7_UPDATE_REPLY_SEEDS naming a folder, the replies of the round-trip test are saved there as
// seeds of the reply reader's fuzz target (first byte: byte order, and 2 when the reader must first
// have the server's full state).
void SaveSeed(const char* name, const Bytes& bytes, uint8_t mode) {
  const char* folder = std::getenv("Q7_UPDATE_REPLY_SEEDS");
  if (!folder) return;
  std::ofstream out(std::string(folder) + "/" + name, std::ios::binary);
  out.put(char(mode));
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

kelp::VError ReadReply(VQ7ServerDataController& client, const Bytes& bytes, bool swap = false) {
  kelp::VConstPtrStream in(bytes.data(), bytes.size());
  in.SetNeedSwap(swap);
  in.OpenReading();
  kelp::VError err = client.ReadFromStream(&in);
  in.CloseReading();
  return err;
}

// What a reader shows of a value, as text.
std::string Shown(const VValueController& value) {
  VString text;
  value.GetFormattedString(text);
  std::vector<double> reals;
  value.GetRealList(reals);
  kelp::VTime time;
  value.GetTime(time);
  std::string shown = text.ToUTF8() + "|" + std::to_string(value.GetLong()) + "|" + std::to_string(value.GetReal()) +
                      "|" + std::to_string(time.IsNull() ? -1 : time.GetMilliseconds());
  for (double real : reals) shown += "|" + std::to_string(real);
  VString name;
  value.GetName(name);
  return name.ToUTF8() + ":" + std::to_string(value.GetControllerType()) + ":" + shown;
}

// Every value of a controller (top-level and objects'), by ID.
std::map<int32_t, std::string> Snapshot(const VQ7ServerDataController& data) {
  std::map<int32_t, std::string> out;
  for (VValueController* value : data.GetValueControllers()) out[value->GetID()] = Shown(*value);
  for (VObjectsArrayController* array : {static_cast<VObjectsArrayController*>(data.GetUsersArray()),
                                         static_cast<VObjectsArrayController*>(data.GetProcessesArray()),
                                         data.GetConsoleArray()}) {
    VVCList values;
    array->GetRetainedVVCList(values);
    for (VValueController* value : values) {
      out[value->GetID()] = Shown(*value) + "@" + std::to_string(value->GetParentObjectController()->GetID());
    }
    VQ7ServerDataController::ReleaseVVCList(values);
  }
  return out;
}

// A console line of the server, added to its console array at version.
int32_t AddConsoleLine(VQ7ServerDataController& server, const char* message, int32_t source, int64_t version) {
  auto* line = new VObjectController_Console;
  auto* time = new VValueController_ConsoleProxy(VString("Time"), eVVC_ConsoleTime);
  auto* from = new VValueController_ConsoleProxy(VString("Source_L"), eVVC_ConsoleSource);
  auto* text = new VValueController_ConsoleProxy(VString("Message"), eVVC_ConsoleMessage);
  kelp::VTime when;
  when.FromMilliseconds(1700000000000LL + version);
  time->SetTime(when);
  from->SetSource(source);
  text->SetMessage(VString(message));
  for (VValueController* value : {static_cast<VValueController*>(time), static_cast<VValueController*>(from),
                                  static_cast<VValueController*>(text)}) {
    line->_AddValue(value);
    value->Release();
  }
  server.GetConsoleArray()->AddObject(line, version);
  int32_t id = line->GetID();
  line->Release();
  return id;
}

}  // namespace

TEST(ServerDataController, InitMakesTheTableOfValuesAndArrays) {
  FakeClock clock;
  Controller data = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
  ASSERT_TRUE(data->Init(false));
  std::vector<VValueController*> values = data->GetValueControllers();
  // Every row of the table, in its order: local time, progress, machine, memory, processors, network,
  // the database, SQL server, web server and web services values, and the maintenance values.
  ASSERT_EQ(values.size(), 13u + 37u + 13u);
  std::vector<int32_t> types;
  for (VValueController* value : values) types.push_back(value->GetControllerType());
  EXPECT_EQ(types, (std::vector<int32_t>{0,  1,  2,  3,  4,  5,  13, 15, 16, 17, 18, 19, 20, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
                                         52, 54, 53, 55, 56, 57, 58, 60, 61, 62, 63, 64, 65, 66, 69, 70, 72, 73, 74, 75, 76, 77, 78,
                                         79, 80, 71, 81, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97}));
  auto named = [&](int32_t type) {
    VString name;
    for (VValueController* value : values) {
      if (value->GetControllerType() == type) value->GetName(name);
    }
    return name.ToUTF8();
  };
  EXPECT_EQ(named(17), "_Moni_C_MemoryTable");
  EXPECT_EQ(named(95), "Moni_W_MNTCE_RequestLog");
  EXPECT_EQ(named(1), "");
  for (VValueController* value : values) {
    const int32_t type = value->GetControllerType();
    EXPECT_EQ(value->IsHistoryActive(), (type >= 17 && type <= 20) || type == 54) << type;
    static const std::set<int32_t> kDirty = {13, 15, 16, 17, 18, 19, 20, 40, 43, 44, 49, 52, 54, 55, 56, 57, 58,
                                             64, 65, 66, 75, 76, 79, 81, 85, 87, 89, 90, 92, 95};
    bool dirty = kDirty.contains(type);
    EXPECT_EQ(value->NeedsIsDirtyQ7Variable(), dirty) << type;
  }
  auto requestLog = VRefPtr<VValueController>::Adopt(data->RetainValueControllerWithType(95));
  for (int32_t type : {96, 97}) {
    auto member = VRefPtr<VValueController>::Adopt(data->RetainValueControllerWithType(type));
    EXPECT_EQ(member->GetAssociatedDirtyDialQ7VarController(), requestLog.Get());
  }
  EXPECT_EQ(data->GetSharedProgressIndicatorVC()->GetControllerType(), 1);
  EXPECT_EQ(data->GetConsoleArray()->GetName().ToUTF8(), "_Moni_CO");
  EXPECT_EQ(data->GetProcessesArray()->GetGlobalUpdateVariableName().ToUTF8(), "Moni_X_Process_List_U");
  EXPECT_EQ(data->GetUsersArray()->GetSortIsNeededVariableName().ToUTF8(), "Moni_X_User_Sort_U");
  // Every value recorded at version 0.
  EXPECT_EQ(data->GetVersionIndex().count(0), values.size());

  // A remote client's controller holds the empty arrays only, outside its list.
  Controller client = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
  ASSERT_TRUE(client->Init(true));
  EXPECT_TRUE(client->GetValueControllers().empty());
  EXPECT_EQ(client->GetTotalCountOfVVCs(), 0);
  auto found = VRefPtr<VObjectsArrayController>::Adopt(
      client->RetainObjectsArrayControllerWithID(client->GetConsoleArray()->GetID()));
  EXPECT_EQ(found.Get(), nullptr);
  data->DeInit();
  EXPECT_TRUE(data->GetValueControllers().empty());
}

TEST(ServerDataController, RoundsRaiseTheVersionOnlyOnChange) {
  FakeClock clock;
  Controller data = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
  data->Init(false);
  data->UpdateValuesIfNeeded();  // every value is read once
  EXPECT_EQ(data->GetVersion(), 1);
  EXPECT_EQ(data->GetLastChangeTime(), 0);
  // Nothing due at the same time: no change, no new version, no new change time.
  data->UpdateValuesIfNeeded();
  EXPECT_EQ(data->GetVersion(), 1);

  auto time = VRefPtr<VValueController>::Adopt(data->RetainValueControllerWithType(eVVC_LocalTime));
  auto index = [&] {
    std::vector<int64_t> versions;
    for (auto [version, id] : data->GetVersionIndex()) {
      if (id == time->GetID()) versions.push_back(version);
    }
    return versions;
  };
  // The local time changes at every round 500 ms apart; the memory, processors and network each
  // second; the index keeps one entry per value, at its latest version.
  for (int round = 0; round < 4; ++round) {
    clock.fNow += 500;
    data->UpdateValuesIfNeeded();
  }
  EXPECT_EQ(data->GetVersion(), 5);
  EXPECT_EQ(data->GetLastChangeTime(), 2000);
  EXPECT_EQ(index(), std::vector<int64_t>{5});
  EXPECT_EQ(data->GetVersionIndex().size(), data->GetValueControllers().size());
  std::vector<int32_t> ids;
  data->GetUpdatedValueControllerIDsSince(5, ids, nullptr);
  EXPECT_NE(std::find(ids.begin(), ids.end(), time->GetID()), ids.end());
  ids.clear();
  data->GetUpdatedValueControllerIDsSince(6, ids, nullptr);
  EXPECT_TRUE(ids.empty());

  VVCList list;
  EXPECT_EQ(data->RetainUpdatedVVCsAndTheirVOCsSince(5, list), 5);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(data->RetainUpdatedVVCsAndTheirVOCsSince(4, list), 5);
  EXPECT_FALSE(list.empty());
  data->ReleaseUpdatedVVCsAndTheirVOCs(list);

  // Forcing a read-once value makes the next round read it again.
  auto machine = VRefPtr<VValueController>::Adopt(data->RetainValueControllerWithType(eVVC_MachineName));
  data->ForceValuesUpdate({-1, eVVC_MachineName});
  data->UpdateValuesIfNeeded();
  EXPECT_EQ(data->GetVersion(), 6);
  EXPECT_EQ(machine->GetVersion(), 6);
  EXPECT_EQ(time->GetVersion(), 5);
}

TEST(ServerDataController, SwitchesStayOnTenSecondsAfterBeingSwitchedOff) {
  FakeClock clock;
  Controller data = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
  data->Init(false);
  EXPECT_FALSE(data->DoUpdateUsersVVCs());
  data->SetDoUpdateUsersVVCs(true);
  data->SetDoUpdateProcessesVVCs(true);
  EXPECT_TRUE(data->DoUpdateUsersVVCs());
  data->SetDoUpdateUsersVVCs(false);
  data->SetDoUpdateUsersVVCs(false);  // switching off again does not move the deadline
  clock.fNow += 10000;
  EXPECT_TRUE(data->DoUpdateUsersVVCs());
  clock.fNow += 1;
  EXPECT_FALSE(data->DoUpdateUsersVVCs());
  EXPECT_TRUE(data->DoUpdateProcessesVVCs());
}

TEST(ServerDataController, CleanupForgetsOnlyWhatNoReaderNeeds) {
  FakeClock clock;
  Controller data = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
  data->Init(false);
  data->UpdateValuesIfNeeded();
  const int32_t gone = AddConsoleLine(*data, "bye", 1, 2);
  clock.fNow += 1000;
  data->UpdateValuesIfNeeded();  // version 2
  data->GetConsoleArray()->DeleteObjectWithID(gone, 2);
  std::map<int32_t, int64_t> added, deleted;
  data->GetAddedAndDeletedObjectsWithNoIntersectionSince(2, added, deleted);
  EXPECT_TRUE(added.empty() && deleted.empty());  // not below the current version
  data->GetAddedAndDeletedObjectsWithNoIntersectionSince(1, added, deleted);
  EXPECT_TRUE(added.empty() && deleted.empty());  // came and went
  EXPECT_FALSE(data->GetDeletedVariableNamesWithID(gone).empty());
  // Nothing to clean while the can-clean-until version is not above the last cleanup.
  data->CleanupAddedAndDeletedObjects();
  EXPECT_FALSE(data->GetDeletedVariableNamesWithID(gone).empty());
  data->SetCanCleanUntilVersion(2);
  data->CleanupAddedAndDeletedObjects();
  EXPECT_TRUE(data->GetDeletedVariableNamesWithID(gone).empty());
  EXPECT_EQ(data->GetVersionIndex().size(), data->GetValueControllers().size());
}

// A server after two rounds with changes: the client that read its full state and then its changes
// shows the same values, objects and progress.
TEST(ServerDataController, RepliesCarryTheServersValuesToAClient) {
  for (bool swap : {false, true}) {
    FakeClock clock;
    Controller server = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
    Controller client = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
    server->Init(false);
    client->Init(true);
    server->UpdateValuesIfNeeded();
    AddConsoleLine(*server, "first", 3, 1);

    Bytes full = WriteReply(*server, 0, 0, swap);
    SaveSeed(swap ? "full_swapped" : "full", full, swap ? 1 : 0);
    ASSERT_EQ(ReadReply(*client, full, swap), kelp::VE_OK);
    EXPECT_EQ(client->GetVersion(), server->GetVersion());
    EXPECT_EQ(Snapshot(*client), Snapshot(*server));
    EXPECT_EQ(client->GetConsoleArray()->GetCount(), 1);
    EXPECT_EQ(client->GetVersionIndex(), server->GetVersionIndex());

    // The client raises the progress signals of the server's action.
    std::vector<std::string> signals;
    VValueController_ProgressIndicator* progress = client->GetSharedProgressIndicatorVC();
    ASSERT_NE(progress, nullptr);
    progress->GetSignal_WillStart().Connect(&signals, [&](int source, VString text) {
      signals.push_back("start " + std::to_string(source) + " " + text.ToUTF8());
    });
    progress->GetSignal_Progress().Connect(&signals, [&](int source, double value, VString text) {
      signals.push_back("progress " + std::to_string(source) + " " + std::to_string(value) + " " + text.ToUTF8());
    });
    progress->GetSignal_DidStop().Connect(&signals, [&](int source) { signals.push_back("stop " + std::to_string(source)); });

    // Round 2: time and machine figures move, an action starts, a line is added.
    VValueController_ProgressIndicator* action = server->GetSharedProgressIndicatorVC();
    action->SetSourceID(7);
    action->SetText(VString("Backup"));
    action->SetReal(0.25);
    clock.fNow += 1001;
    AddConsoleLine(*server, "second", 1, server->GetVersion() + 1);
    server->UpdateValuesIfNeeded();
    ASSERT_EQ(server->GetVersion(), 2);
    Bytes changes = WriteReply(*server, client->GetVersion(), client->GetLastChangeTime(), swap);
    SaveSeed(swap ? "changes_swapped" : "changes", changes, swap ? 1 : 0);
    ASSERT_EQ(ReadReply(*client, changes, swap), kelp::VE_OK);
    EXPECT_EQ(signals, std::vector<std::string>{"start 7 Backup"});

    // Round 3: the action moves on and one line goes.
    action->SetReal(0.5);
    clock.fNow += 1001;
    int32_t first = server->GetConsoleArray()->GetObjectAt(0)->GetID();
    server->GetConsoleArray()->DeleteObjectWithID(first, server->GetVersion() + 1);
    server->UpdateValuesIfNeeded();
    ASSERT_EQ(ReadReply(*client, WriteReply(*server, client->GetVersion(), client->GetLastChangeTime(), swap), swap),
              kelp::VE_OK);
    EXPECT_EQ(signals, (std::vector<std::string>{"start 7 Backup", "progress 7 0.500000 Backup"}));
    EXPECT_EQ(client->GetVersion(), 3);
    EXPECT_EQ(client->GetLastChangeTime(), server->GetLastChangeTime());
    EXPECT_EQ(Snapshot(*client), Snapshot(*server));
    ASSERT_EQ(client->GetConsoleArray()->GetCount(), 1);
    VString message;
    auto line = VRefPtr<VValueController>::Adopt(client->GetConsoleArray()->RetainValueControllerWithType(84));
    line->GetFormattedString(message);
    EXPECT_EQ(message.ToUTF8(), "second");
    // The histories arrived whole: the memory graph has the server's samples.
    auto serverMemory = VRefPtr<VValueController>::Adopt(server->RetainValueControllerWithType(17));
    auto clientMemory = VRefPtr<VValueController>::Adopt(client->RetainValueControllerWithType(17));
    EXPECT_EQ(clientMemory->GetMainSeries(), serverMemory->GetMainSeries());
    EXPECT_EQ(serverMemory->GetMainSeries().size(), 3u);

    // Up to date: the reply carries nothing and changes nothing.
    Bytes nothing = WriteReply(*server, client->GetVersion(), client->GetLastChangeTime(), swap);
    EXPECT_EQ(nothing.size(), 8u);
    ASSERT_EQ(ReadReply(*client, nothing, swap), kelp::VE_OK);
    EXPECT_EQ(client->GetVersion(), 3);
  }
}

// Every cut of a reply, and replies whose fields were forged, are refused and change nothing.
TEST(ServerDataController, TruncatedAndForgedRepliesChangeNothing) {
  FakeClock clock;
  Controller server = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
  Controller client = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
  server->Init(false);
  client->Init(true);
  server->UpdateValuesIfNeeded();
  Bytes full = WriteReply(*server, 0, 0);
  for (size_t cut = 0; cut < full.size(); cut += 7) {
    Bytes part(full.begin(), full.begin() + ptrdiff_t(cut));
    kelp::StErrorContextInstaller quiet(false);
    EXPECT_NE(ReadReply(*client, part), kelp::VE_OK) << cut;
    ASSERT_TRUE(client->GetValueControllers().empty()) << cut;
    ASSERT_EQ(client->GetVersion(), 0) << cut;
  }
  ASSERT_EQ(ReadReply(*client, full), kelp::VE_OK);
  const auto before = Snapshot(*client);

  server->GetSharedProgressIndicatorVC()->SetReal(0.5);
  AddConsoleLine(*server, "line", 2, 2);
  clock.fNow += 1000;
  server->UpdateValuesIfNeeded();
  Bytes changes = WriteReply(*server, client->GetVersion(), client->GetLastChangeTime());
  int fired = 0;
  client->GetSharedProgressIndicatorVC()->GetSignal_WillStart().Connect(&fired, [&](int, VString) { ++fired; });
  auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(client->GetVersion(), 1) << what;
    EXPECT_EQ(client->GetConsoleArray()->GetCount(), 0) << what;
    EXPECT_EQ(Snapshot(*client), before) << what;
    EXPECT_EQ(fired, 0) << what;
  };
  for (size_t cut = 0; cut < changes.size(); ++cut) {
    Bytes part(changes.begin(), changes.begin() + ptrdiff_t(cut));
    kelp::StErrorContextInstaller quiet(false);
    ASSERT_NE(ReadReply(*client, part), kelp::VE_OK) << cut;
    unchanged("cut at " + std::to_string(cut));
  }

  // Forged fields, found in the written reply by their place: the version going backwards, a count
  // far past the bytes, and a value entry whose type is not its controller's.
  auto forge = [&](size_t at, std::vector<uint8_t> bytes, const std::string& what) {
    Bytes forged = changes;
    std::copy(bytes.begin(), bytes.end(), forged.begin() + ptrdiff_t(at));
    kelp::StErrorContextInstaller quiet(false);
    EXPECT_NE(ReadReply(*client, forged), kelp::VE_OK) << what;
    unchanged(what);
  };
  forge(0, {0, 0, 0, 0, 0, 0, 0, 0}, "version 0 in a changes reply");
  // Layout: version 8, time 4, kind 1, added tag 1, then the added count.
  forge(14, {0xFF, 0xFF, 0xFF, 0x7F}, "added count");
  // The first value entry: after the added and deleted sections, the values tags and count.
  kelp::VConstPtrStream in(changes.data(), changes.size());
  in.OpenReading();
  in.GetLong8();
  in.GetLong();
  in.GetByte();
  in.GetByte();
  int32_t added = in.GetLong();
  for (int32_t i = 0; i < added; ++i) {
    in.GetByte();
    in.GetLong();
    in.GetLong8();
    in.GetLong();
    int32_t length = in.GetLong();
    in.SetPos(in.GetPos() + length);
  }
  in.GetByte();
  in.GetByte();
  int32_t deleted = in.GetLong();
  in.SetPos(in.GetPos() + 12 * deleted + 2);
  ASSERT_GT(in.GetLong(), 0);
  const size_t typeAt = size_t(in.GetPos()) + 8;  // after the ID and the main brother ID
  in.CloseReading();
  forge(typeAt, {0, 0, 0, 99}, "value entry of another type");
  forge(typeAt + 4, {0x7F, 0, 0, 0}, "value entry longer than the reply");

  ASSERT_EQ(ReadReply(*client, changes), kelp::VE_OK);
  EXPECT_EQ(client->GetVersion(), 2);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(client->GetConsoleArray()->GetCount(), 1);
}

TEST(ServerDataController, ReplyKindsAndTags) {
  FakeClock clock;
  Controller client = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
  Controller cold = Controller::Adopt(new VQ7ServerDataController(clock.Get()));
  client->Init(true);
  auto reply = [](std::initializer_list<std::pair<int, int64_t>> fields) {
    kelp::VMemoryStream out;
    out.OpenWriting();
    for (auto [width, value] : fields) {
      if (width == 1) out.PutByte(uint8_t(value));
      if (width == 4) out.PutLong(int32_t(value));
      if (width == 8) out.PutLong8(value);
    }
    out.CloseWriting();
    return Bytes(out.GetDataPtr(), out.GetDataPtr() + out.GetDataSize());
  };
  // Not initialized, and no stream.
  EXPECT_EQ(ReadReply(*cold, reply({{8, 1}})), kelp::VError(0xFFFF));
  EXPECT_EQ(client->ReadFromStream(nullptr), kelp::MakeVError(kelp::kCOMPONENT_KELP, 203));
  // Kind 2: only the trailer, then the version and the time are stored.
  ASSERT_EQ(ReadReply(*client, reply({{8, 4}, {4, 1234}, {1, 2}, {1, 0}})), kelp::VE_OK);
  EXPECT_EQ(client->GetVersion(), 4);
  EXPECT_EQ(client->GetLastChangeTime(), 1234);
  // Changes whose values tag is not 2: no siblings section follows, the next byte is the trailer.
  ASSERT_EQ(ReadReply(*client, reply({{8, 5}, {4, 1300}, {1, 1}, {1, 0}, {1, 0}, {1, 0}, {1, 7}, {4, 0}})), kelp::VE_OK);
  EXPECT_EQ(client->GetVersion(), 5);
  // A value entry of a value this client does not have is passed over: ID, main brother, an item of
  // type 0 holding one byte, no version; then no siblings and the trailer.
  ASSERT_EQ(ReadReply(*client, reply({{8, 6}, {4, 1400}, {1, 1}, {1, 0}, {1, 0}, {1, 2}, {1, 4}, {4, 1}, {4, 424242},
                                      {4, 0}, {4, 0}, {4, 1}, {1, 0}, {1, 0}, {1, 0}, {1, 0}})),
            kelp::VE_OK);
  EXPECT_EQ(client->GetVersion(), 6);
  // Nothing to apply.
  ASSERT_EQ(ReadReply(*client, reply({{8, INT64_MAX}})), kelp::VE_OK);
  EXPECT_EQ(client->GetVersion(), 6);
}
