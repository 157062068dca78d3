// The database, SQL server, web server and web services values: the SQL server's start and stop as
// the values see them, the reading intervals, the texts, and the stream forms.
#include <gtest/gtest.h>

#include "components/sqls/sql_server.h"
#include "platform/basalt/vstream.h"
#include "server/controllers/server_data_controller.h"
#include "server/controllers/service_values.h"
#include "server/monitor.h"
#include "structure/q7_database.h"
#include "testing/support/server/controllers/controller_round_trip.h"
#include "web/web_server.h"
#include "web/web_settings.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Builds a value controller of class T named "v" with the given type and adopts it, so the
// returned pointer holds the only reference the test takes.
template <class T>
VRefPtr<VValueController> Make(int32_t type) {
  return VRefPtr<VValueController>::Adopt(new T(VString("v"), type));
}

// A SQL component of the program for the test's lifetime.
class SQLValues : public testing::Test {
 protected:
  // Installs the fixture's server as the program's SQL component, so every SQL value in the test
  // reads this instance.
  void SetUp() override { SetSQLServerComponent(&fServer); }
  // Stops the server before clearing the component, so a test that started it leaves nothing
  // running and no pointer to this fixture's server behind.
  void TearDown() override {
    fServer.StopSQLServer();
    SetSQLServerComponent(nullptr);
  }
  VSQLServer fServer;
};

TEST_F(SQLValues, FollowTheServersStartAndStopAtTheNextRound) {
  auto state = Make<VValueController_SQLInfoProxy>(eVVC_SQLState);
  auto uptime = Make<VValueController_SQLInfoProxy>(eVVC_SQLUptime);
  auto connections = Make<VValueController_SQLInfoProxy>(eVVC_SQLConnectCount);
  auto started = Make<VValueController_SQLInfoProxy>(eVVC_SQLStartingDate);
  auto port = Make<VValueController_SQLInfoProxy>(eVVC_SQLPort);
  std::vector<VValueController*> all = {state.Get(), uptime.Get(), connections.Get(), started.Get(), port.Get()};
  uint32_t now = 1000;
  // Each round updates every value at the current clock and then moves the clock on by 1001 ms.
  // That is more than the 1000 ms interval the running-server values ask for, so each round is due
  // for them.
  auto round = [&] {
    for (VValueController* value : all) value->UpdateIfNeeded(now, 1);
    now += 1001;
  };
  round();
  EXPECT_EQ(state->GetLong(), 0);
  EXPECT_EQ(uptime->GetMinimumIntervalUpdate(), -1);  // stopped: read once
  EXPECT_EQ(connections->GetMinimumIntervalUpdate(), -1);
  EXPECT_EQ(port->GetLong(), 19812);

  ASSERT_EQ(fServer.StartSQLServer(VString()), kelp::VE_OK);
  EXPECT_EQ(state->GetLong(), 0);  // the signal only marks the change
  // The round after the start reads the running server: state 1, uptime and connections polled
  // every 1000 ms, and a starting date within the last minute.
  round();
  EXPECT_EQ(state->GetLong(), 1);
  EXPECT_EQ(uptime->GetMinimumIntervalUpdate(), 1000);
  EXPECT_EQ(connections->GetMinimumIntervalUpdate(), 1000);
  kelp::VTime time;
  started->GetTime(time);
  EXPECT_FALSE(time.IsNull());
  EXPECT_LE(kelp::VTime::Now().GetMilliseconds() - time.GetMilliseconds(), 60000);

  // After the stop, the next round zeroes uptime and connections, puts uptime back to a single
  // read (-1) and clears the starting date.
  fServer.StopSQLServer();
  round();
  EXPECT_EQ(state->GetLong(), 0);
  EXPECT_EQ(uptime->GetLong(), 0);
  EXPECT_EQ(connections->GetLong(), 0);
  EXPECT_EQ(uptime->GetMinimumIntervalUpdate(), -1);
  started->GetTime(time);
  EXPECT_TRUE(time.IsNull());
}

// A reader takes the running byte and the port, then accepts any string after them as the marker,
// not only the one the writer puts.
TEST_F(SQLValues, AFormWithAnotherTrailingMarkerIsStillRead) {
  auto value = Make<VValueController_SQLInfoProxy>(eVVC_SQLPort);
  value->UpdateIfNeeded(1, 1);
  kelp::VMemoryStream out;
  out.OpenWriting();
  ASSERT_EQ(value->WriteValueToStream(&out), kelp::VE_OK);
  out.CloseWriting();
  // Running byte, the port, then the marker: replace the marker.
  kelp::VMemoryStream changed;
  changed.OpenWriting();
  changed.PutByte(1);
  changed.PutLong(4242);
  changed.PutString(VString("something else"));
  changed.CloseWriting();
  // The read runs over the changed bytes; it must succeed and give the port 4242 from them.
  kelp::VConstPtrStream in(changed.GetDataPtr(), changed.GetDataSize());
  in.OpenReading();
  auto read = Make<VValueController_SQLInfoProxy>(eVVC_SQLPort);
  EXPECT_EQ(read->ReadValueFromStream(&in), kelp::VE_OK);
  EXPECT_EQ(read->GetLong(), 4242);
  EXPECT_GT(out.GetDataSize(), 5u);  // the writer puts its marker
}

// Round-trips every database, SQL, web server and web services value through a stream in both byte
// orders. Type, long, formatted text and time must all survive.
TEST_F(SQLValues, StreamFormsRoundTripInBothByteOrders) {
  InstallQ7MonitorControllerClasses();
  VSQLServer& server = fServer;
  // Port 5151 and SSL on are set before the start, so the SQL values checked at the end can be
  // compared with them.
  server.SetPortNumber(5151);
  server.SetSSLEnabled(true);
  server.StartSQLServer(VString());
  // Log format 3 must show as ".ELF" in the checks after the round trips.
  VWebServer::Get().GetSettings().SetLogFormat(3);
  std::vector<VRefPtr<VValueController>> values;
  // The four loops add 13 database, 8 SQL, 15 web server and 1 web services types.
  for (int32_t type : {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 52, 53, 54}) values.push_back(Make<VValueController_DatabaseInfoProxy>(type));
  for (int32_t type : {55, 56, 57, 58, 60, 61, 62, 63}) values.push_back(Make<VValueController_SQLInfoProxy>(type));
  for (int32_t type : {64, 65, 66, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80}) values.push_back(Make<VValueController_WebServerProxy>(type));
  values.push_back(Make<VValueController_WebServicesServerProxy>(81));
  // One update each, at clock 1, fills the values before they are written.
  for (auto& value : values) value->UpdateIfNeeded(1, 1);
  // swap selects the byte order RoundTripValueController uses; the same values are written and
  // read back in both orders.
  for (bool swap : {false, true}) {
    for (auto& value : values) {
      SCOPED_TRACE(value->GetControllerType());
      VRefPtr<VValueController> read = RoundTripValueController(*value, swap);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->GetControllerType(), value->GetControllerType());
      EXPECT_EQ(read->GetLong(), value->GetLong());
      VString a, b;
      value->GetFormattedString(a);
      read->GetFormattedString(b);
      EXPECT_EQ(a, b);
      kelp::VTime ta, tb;
      value->GetTime(ta);
      read->GetTime(tb);
      EXPECT_EQ(ta.IsNull(), tb.IsNull());
      if (!ta.IsNull()) {
        EXPECT_EQ(ta.GetMilliseconds(), tb.GetMilliseconds());
      }
    }
  }
  // What the SQL values read of the component.
  for (auto& value : values) {
    if (value->GetControllerType() == eVVC_SQLPort) EXPECT_EQ(value->GetLong(), 5151);
    if (value->GetControllerType() == eVVC_SQLSSLEnabled) EXPECT_EQ(value->GetLong(), 1);
    if (value->GetControllerType() == eVVC_SQLState) EXPECT_EQ(value->GetLong(), 1);
    if (value->GetControllerType() == eVVC_HTTPLogFormat) {
      VString text;
      value->GetFormattedString(text);
      EXPECT_EQ(text.ToUTF8(), ".ELF");
    }
    // The web server does not run: its processes and cache read "-".
    if (value->GetControllerType() == eVVC_HTTPProcesses || value->GetControllerType() == eVVC_HTTPCacheMemory) {
      VString text;
      value->GetFormattedString(text);
      EXPECT_EQ(text.ToUTF8(), "-");
    }
  }
}

// Formats 1 to 4 each have their own text; 0, and 9 outside that range, give "-".
TEST(ServiceValues, WebLogFormatTexts) {
  auto value = Make<VValueController_WebServerProxy>(eVVC_HTTPLogFormat);
  const std::pair<kelp::sLONG, const char*> cases[] = {{1, ".CLF"}, {2, ".DLF"}, {3, ".ELF"}, {4, ".WLF"}, {0, "-"}, {9, "-"}};
  for (const auto& [format, text] : cases) {
    VWebServer::Get().GetSettings().SetLogFormat(format);
    // Forcing the next update makes the value reread the setting, although the clock passed to
    // UpdateIfNeeded stays at 1.
    value->ForceNextUpdate(false);
    value->UpdateIfNeeded(1, 1);
    VString shown;
    value->GetFormattedString(shown);
    EXPECT_EQ(shown.ToUTF8(), text) << format;
  }
}

TEST(ServiceValues, VersionTextAndTheDatabaseUptimeSlowsDownAfterItsFirstSecond) {
  // The version shows as eight upper-case hex digits, so 0x1a2b3c gives 001A2B3C, followed by the
  // build number and "(64-bit)".
  EXPECT_EQ(MakeMonitorVersionText(0x1a2b3c, 4711).ToUTF8(), "001A2B3C build 4711 (64-bit)");

  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database(false));
  VQ7Monitor::Get()->SetQ7DatabaseApplication(database.Get());
  kelp::VTime opened;  // not known yet
  // The reader reports the opening time the test controls, and an uptime of now minus that time,
  // or an empty duration while the time is null.
  VQ7Monitor::SetOpeningTimeReader([&opened](VQ7Database*, kelp::VTime& time, kelp::VDuration& uptime) {
    time = opened;
    uptime = opened.IsNull() ? kelp::VDuration() : kelp::VDuration(kelp::VTime::Now().GetMilliseconds() - opened.GetMilliseconds());
  });
  auto uptime = Make<VValueController_DatabaseInfoProxy>(eVVC_DBUptime);
  uptime->SetMinimumIntervalUpdate(60000);
  // While the opening time is unknown, the uptime value asks to be read every 1000 ms, overriding
  // the 60000 ms set just before.
  uptime->UpdateIfNeeded(1, 1);
  EXPECT_EQ(uptime->GetMinimumIntervalUpdate(), 1000);
  opened = kelp::VTime::Now();
  opened.FromMilliseconds(opened.GetMilliseconds() - 5000);
  // Once the database has been open for 5 seconds, past its first second, the interval returns to
  // the 60000 ms set earlier and the uptime reads at least 5.
  uptime->UpdateIfNeeded(2000, 2);
  EXPECT_EQ(uptime->GetMinimumIntervalUpdate(), 60000);
  EXPECT_GE(uptime->GetLong(), 5);
  auto state = Make<VValueController_DatabaseInfoProxy>(eVVC_DBState);
  // With a database application set, the database state reads 1.
  state->UpdateIfNeeded(1, 1);
  EXPECT_EQ(state->GetLong(), 1);
  // Removes the reader and the database application, so later tests see neither.
  VQ7Monitor::SetOpeningTimeReader(nullptr);
  VQ7Monitor::Get()->SetQ7DatabaseApplication(nullptr);
}

// The data controller makes one value of each of these types, with the class of its range.
TEST(ServiceValues, TheDataControllerMakesThem) {
  auto holder = VRefPtr<VQ7ServerDataController>::Adopt(new VQ7ServerDataController());
  VQ7ServerDataController& data = *holder;
  ASSERT_TRUE(data.Init(false));
  int found = 0;
  // Walks every type from the first database type to the web services type. Types the controller
  // does not make give null and are not counted.
  for (int32_t type = eVVC_DatabaseInfoFirst; type <= eVVC_WebServicesServer; ++type) {
    if (auto value = VRefPtr<VValueController>::Adopt(data.RetainValueControllerWithType(type))) {
      ++found;
      EXPECT_EQ(value->GetControllerType(), type);
    }
  }
  // 13 database, 8 SQL, 15 web server and 1 web services values, the same sets the round-trip test
  // builds.
  EXPECT_EQ(found, 13 + 8 + 15 + 1);
}

}  // namespace
