// The record, selection and record-state commands run from method text on the data commands' test
// database, with a second process on the same data file where a case needs one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands/data/record_commands.h"
#include "commands/file_manager.h"
#include "commands/serial_port.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/packed_record.h"
#include "language/runtime/table_context.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/record_test_database.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/legacy_language.h"
#include "structure/q7_database.h"
#include "engine/strata_context.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/security_manager.h"
#include "structure/strata_bag_keys.h"

namespace {

struct Case {
  const char* text;
  const char* expected;
};

class RecordCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
  }
  void TearDown() override { fData.reset(); }

  std::string Run(const std::string& text) { return fData->Run(text); }
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Run(c.text), c.expected) << c.text;
  }
  // Three saved people, Ann, Bob and Cid, all selected, none loaded.
  void AddPeople() {
    ASSERT_EQ(Run("Create new record([People])\n[People]Name:=\"Ann\"\nSave current record([People])\n"
                  "Create new record([People])\n[People]Name:=\"Bob\"\nSave current record([People])\n"
                  "Create new record([People])\n[People]Name:=\"Cid\"\nSave current record([People])\n"
                  "Select all records([People])\n$0:=Count selected records([People])"),
              "3 | none");
  }

  VDBLanguageContext* Context() { return fData->Harness().GetContext(); }
  // The harness process's context of a table.
  VDBTableContext* Table(const char* name) {
    return Context()->GetBaseContext()->GetTableContext(fData->Db().Table(name), true);
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

TEST_F(RecordCommands, MoveThroughTheSelection) {
  AddPeople();
  RunCases({
      {"Go to first record([People])\n$0:=[People]Name", "'Ann' | none"},
      {"Go to first record([People])\n$0:=Position in selection([People])", "1 | none"},
      {"Go to first record([People])\nGo to next record([People])\n$0:=[People]Name", "'Bob' | none"},
      {"Go to last record([People])\nGo to previous record([People])\n$0:=[People]Name", "'Bob' | none"},
      {"Go to last record([People])\nGo to next record([People])\n$0:=Past last record([People])", "true | none"},
      {"Go to first record([People])\nGo to previous record([People])\n$0:=Before first record([People])",
       "true | none"},
      {"Go to first record([People])\n$0:=Past last record([People]) | Before first record([People])",
       "false | none"},
  });
}

TEST_F(RecordCommands, GoToPositionsAndRecordNumbers) {
  AddPeople();
  RunCases({
      {"Go to selection position([People];2)\n$0:=[People]Name", "'Bob' | none"},
      // 0 unloads the record and keeps no position.
      {"Go to selection position([People];2)\nGo to selection position([People];0)\n"
       "$0:=Record is loaded([People]) | (Position in selection([People])#0)",
       "false | none"},
      // Beyond the count, or below 0: nothing changes.
      {"Go to selection position([People];2)\nGo to selection position([People];4)\n$0:=[People]Name", "'Bob' | none"},
      {"Go to selection position([People];2)\nGo to selection position([People];-1)\n$0:=[People]Name",
       "'Bob' | none"},
      // Without a table, the default table.
      {"Set default table([People])\nGo to selection position(3)\n$0:=[People]Name", "'Cid' | none"},
      // A record number: its record, alone in the selection.
      {"Go to record number([People];1)\n$0:=[People]Name", "'Bob' | none"},
      {"Go to record number([People];1)\n$0:=Count selected records([People])", "1 | none"},
      // A number that names no record: -10503, then an empty selection.
      {"Go to record number([People];99)\n$0:=Count selected records([People])", "0 | -10503"},
      {"Select all records([People])\nGo to record number([People];-7)\n$0:=Record is loaded([People])",
       "false | -10503"},
  });
}

TEST_F(RecordCommands, RecordState) {
  AddPeople();
  RunCases({
      // A new record never saved.
      {"Create new record([People])\n$0:=Record is new([People])", "true | none"},
      {"Create new record([People])\n$0:=Current record number([People])", "-3 | none"},
      {"Create new record([People])\n$0:=Record is loaded([People])", "true | none"},
      {"Go to first record([People])\n$0:=Record is new([People])", "false | none"},
      {"Go to first record([People])\n$0:=Current record number([People])", "0 | none"},
      {"Go to selection position([People];0)\n$0:=Current record number([People])", "-1 | none"},
      {"$0:=Count table records([People])+Count selected records([Cities])", "3 | none"},
      {"$0:=Table sequence number([People])>=0", "true | none"},
      // Read-only: 147 needs a loaded record.
      {"Set table read only([People])\nGo to selection position([People];0)\n$0:=Record is read only([People])",
       "false | none"},
      {"Set table read only([People])\nGo to first record([People])\n$0:=Record is read only([People])",
       "true | none"},
      {"Set table read only([People])\n$0:=Table is read only([People])", "true | none"},
      {"Set table read write([People])\n$0:=Table is read only([People])", "false | none"},
      {"Go to first record([People])\n$0:=Record is read only([People])", "false | none"},
      // Modified records and fields, old values.
      {"Go to first record([People])\n$0:=Record was modified([People])", "false | none"},
      {"Go to first record([People])\n[People]Name:=\"Zed\"\n$0:=Record was modified([People])", "true | none"},
      {"Go to first record([People])\n[People]Name:=\"Zed\"\n$0:=Field was modified([People]Name)", "true | none"},
      {"Go to first record([People])\n[People]Name:=\"Zed\"\n$0:=Field was modified([People]City)",
       "false | none"},
      {"Go to first record([People])\n[People]Name:=\"Zed\"\n$0:=Old field value([People]Name)", "'Ann' | none"},
      // Not a field: 2; no table and no default table: 5.
      // A parameter that is not a field never reaches the command: the call is refused (59).
      {"$0:=Field is null([People])", "undefined | 59"},
      {"$0:=Count selected records", "undefined | 5"},
      {"$0:=Record is loaded", "undefined | 5"},
      {"$0:=Current record number", "undefined | 5"},
  });
}

TEST_F(RecordCommands, NullFields) {
  AddPeople();
  RunCases({
      {"Go to first record([People])\n[People]Count:=5\nSave current record([People])\n"
       "$0:=Field is null([People]Count)",
       "false | none"},
      {"Go to first record([People])\nSet field to null([People]Count)\n$0:=OK", "1 | none"},
      {"Go to first record([People])\nSet field to null([People]Count)\n$0:=Field is null([People]Count)",
       "true | none"},
      // Without a current record: OK 0, nothing changes.
      {"Go to selection position([People];0)\nSet field to null([People]Count)\n$0:=OK", "0 | none"},
      {"Go to selection position([People];0)\n$0:=Field is null([People]Count)", "false | none"},
  });
  // The null saved reaches the data file, as the sqlite3 tool reads it.
  ASSERT_EQ(Run("Go to first record([People])\n[People]Count:=5\nSave current record([People])"), "undefined | none");
  fData->Flush();
  auto table = fData->Db().EngineTable("People");
  auto field = fData->Db().EngineField("People", 4);
  std::string sql = "SELECT quote(\\\"" + table_context_test::SQLiteName("f_", field->GetUUID()) + "\\\") FROM \\\"" +
                    table_context_test::SQLiteName("t_", table->GetUUID()) + "\\\" WHERE rowid=0;";
  EXPECT_EQ(strata_test::RunSQLite(fData->Db().DataPath(), sql), "5\n");
  ASSERT_EQ(Run("Go to first record([People])\nSet field to null([People]Count)\nSave current record([People])"),
            "undefined | none");
  fData->Flush();
  EXPECT_EQ(strata_test::RunSQLite(fData->Db().DataPath(), sql), "NULL\n");
}

TEST_F(RecordCommands, DeleteCurrentRecord) {
  AddPeople();
  // A loaded record.
  EXPECT_EQ(Run("Go to first record([People])\nDelete current record([People])\n$0:=Count table records([People])"),
            "2 | none");
  // No loaded record but a position: the selected record.
  EXPECT_EQ(Run("Select all records([People])\nGo to first record([People])\nUnload current record([People])\n"
                "Delete current record([People])\n$0:=Count table records([People])"),
            "1 | none");
  // Neither: nothing.
  EXPECT_EQ(Run("Select all records([People])\nGo to selection position([People];0)\n"
                "Delete current record([People])\n$0:=Count table records([People])"),
            "1 | none");
}

TEST_F(RecordCommands, RecordStackAndUnloading) {
  AddPeople();
  RunCases({
      {"Go to first record([People])\nPush current record([People])\n[People]Name:=\"Zed\"\n"
       "Pop current record([People])\n$0:=[People]Name",
       "'Ann' | none"},
      // Nothing to push: 42.
      {"Go to selection position([People];0)\nPush current record([People])", "undefined | 42"},
      // Unloading keeps the position; reloading reads the record again.
      {"Go to selection position([People];2)\nUnload current record([People])\n"
       "$0:=Record is loaded([People]) | (Position in selection([People])#2)",
       "false | none"},
      {"Go to selection position([People];2)\nUnload current record([People])\nReload current record([People])\n"
       "$0:=[People]Name",
       "'Bob' | none"},
      {"Go to selection position([People];0)\nReload current record([People])\n$0:=Record is loaded([People])",
       "false | none"},
      {"Select all records([People])\nGo to selection position([People];2)\n"
       "Reduce selection to current record([People])\n$0:=Count selected records([People])",
       "1 | none"},
      {"Select all records([People])\nGo to selection position([People];3)\nDetach current record([People])\n"
       "$0:=[People]Name",
       "'Cid' | none"},
  });
}

TEST_F(RecordCommands, DeleteTheSelectionAndEmptyTheTable) {
  AddPeople();
  EXPECT_EQ(Run("Select all records([People])\nGo to selection position([People];2)\n"
                "Reduce selection to current record([People])\nDelete selected records([People])\n"
                "$0:=Count table records([People])"),
            "2 | none");
  // Inside a transaction the table refuses to be emptied: OK 0, nothing deleted.
  VDBBaseContext* base = Context()->GetBaseContext();
  ASSERT_TRUE(base->StartTransaction());
  EXPECT_EQ(Run("Empty table([People])\n$0:=Value to text(OK)+\"/\"+Value to text(Count table records([People]))"),
            "'0/2' | none");
  ASSERT_TRUE(base->RollBackTransaction());
  EXPECT_EQ(Run("Empty table([People])\n$0:=Value to text(OK)+\"/\"+Value to text(Count table records([People]))"),
            "'1/0' | none");
  EXPECT_EQ(Run("Empty table\n$0:=OK"), "0 | 5");
}

// 353: the process, its user and its name when another process holds the record; nothing when free.
TEST_F(RecordCommands, WhoHoldsTheRecord) {
  AddPeople();
  VSecurityManager* security = fData->Db().Database()->OpenSecurityManager();
  ASSERT_NE(security, nullptr);
  kelp::VString designer;
  ASSERT_TRUE(security->GetUserNameByID(1, designer));
  const std::string outputs =
      "Get record lock holder([People];$process;$user;$engineUser;$name)\n"
      "$0:=Value to text($process)+\"/\"+$user+\"/\"+$engineUser+\"/\"+$name";
  EXPECT_EQ(Run("Select all records([People])\nGo to first record([People])\n" + outputs), "'0///' | none");

  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  auto holder = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  holder->SetAttribute(StrataBagKeys::task_id.GetName(), kelp::sLONG(7));
  holder->SetAttribute(StrataBagKeys::userq7_id.GetName(), kelp::sLONG(1));
  holder->SetAttribute(StrataBagKeys::user_name.GetName(), kelp::VString("osuser"));
  holder->SetAttribute(StrataBagKeys::host_name.GetName(), kelp::VString("somehost"));
  holder->SetAttribute(StrataBagKeys::task_name.GetName(), kelp::VString("Importer"));
  other.Engine()->SetExtraData(holder.Get());
  VDBTableContext* people = other.Table("People");
  people->AllRecords(0);
  ASSERT_TRUE(people->GotoSelectedRecord(1, 0));
  ASSERT_FALSE(people->IsCurrentRecordReadOnly());
  EXPECT_EQ(Run("Select all records([People])\nGo to selection position([People];2)\n" + outputs),
            "'7/" + designer.ToUTF8() + "/osuser/Importer' | none");
  // An output that is not a variable never reaches the command: the call is refused (59).
  EXPECT_EQ(Run("Get record lock holder([People];1;$user;$engineUser;$name)"), "undefined | 59");
  // With no record loaded the engine answers status 6: process -1.
  EXPECT_EQ(Run("Go to selection position([People];0)\n" + outputs), "'-1///' | none");
  people->UnloadCurrentRecord(false);
}

// 53 on a record another process holds writes nothing: OK becomes 0 and the record stays current and
// read-only; a save that writes leaves OK as it was.
TEST_F(RecordCommands, SavingARecordAnotherProcessHolds) {
  AddPeople();
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  VDBTableContext* people = other.Table("People");
  people->AllRecords(0);
  ASSERT_TRUE(people->GotoSelectedRecord(1, 0));
  ASSERT_FALSE(people->IsCurrentRecordReadOnly());
  const std::string update = "[People]Name:=\"Zed\"\nOK:=1\nSave current record([People])\n$0:=OK";
  EXPECT_EQ(Run("Select all records([People])\nGo to selection position([People];2)\n" + update), "0 | none");
  EXPECT_EQ(Run("$0:=Record is read only([People])"), "true | none");
  // Nothing reached the data file.
  people->UnloadCurrentRecord(false);
  EXPECT_EQ(Run("Reload current record([People])\n$0:=[People]Name"), "'Bob' | none");
  // Once free, the same update is written and OK stays 1.
  EXPECT_EQ(Run(update), "1 | none");
  EXPECT_EQ(Run("Unload current record([People])\nGo to selection position([People];2)\n$0:=[People]Name"),
            "'Zed' | none");
}

// 52 reads again the record another process changed.
TEST_F(RecordCommands, ReloadReadsWhatAnotherProcessSaved) {
  AddPeople();
  ASSERT_EQ(Run("Set table read only([People])\nGo to first record([People])\n$0:=[People]Name"), "'Ann' | none");
  table_context_test::EngineProcess other(fData->Db());
  ASSERT_TRUE(other.IsReady());
  VDBTableContext* people = other.Table("People");
  people->AllRecords(0);
  ASSERT_TRUE(people->FirstRecord(0));
  ASSERT_EQ(people->GetCurrentRecord()->SetFieldString(1, kelp::VString("Ava")), 0);
  ASSERT_TRUE(people->SaveCurrentRecord(0));
  people->UnloadCurrentRecord(false);
  EXPECT_EQ(Run("$0:=[People]Name"), "'Ann' | none");
  EXPECT_EQ(Run("Reload current record([People])\n$0:=[People]Name"), "'Ava' | none");
}

TEST_F(RecordCommands, ReadOnlyWithTheStar) {
  // 145 with * makes every table's context, read-only; 146 with * resets the contexts there are.
  RunCases({
      {"Set table read only(*)\n$0:=Table is read only([People]) & Table is read only([Cities])", "true | none"},
      {"Set table read write(*)\n$0:=Table is read only([People]) | Table is read only([Cities])", "false | none"},
      {"Set table read only([Cities])\n$0:=Table is read only([Cities])", "true | none"},
      {"$0:=Table is read only([People])", "false | none"},
  });
}

// The preemptive jump table: the commands with flag 2 run there, 32 and 353 raise -10530.
TEST_F(RecordCommands, WhichCommandsRunInPreemptiveProcesses) {
  size_t count = 0;
  const Q7CommandRoutine* table = VLegacyLanguage::sInstance.GetJumpTable(true, count);
  ASSERT_GT(count, 1100u);
  for (int32_t n : {47, 50, 51, 52, 53, 58, 66, 68, 110, 176, 177, 189, 200, 212, 225, 242, 245, 145, 146, 1051, 78,
                    79, 36, 147, 198, 314, 668, 669, 76, 83, 243, 244, 246, 362, 35, 964, 965})
    EXPECT_NE(table[n - 1], &VLegacyLanguage::KitchenSink_unsafe) << n;
  for (int32_t n : {32, 353}) EXPECT_EQ(table[n - 1], &VLegacyLanguage::KitchenSink_unsafe) << n;
  EXPECT_EQ(table[79 - 1], &do_recfic);
}

// ------------------------------------------------------------------------------------------------
// The current record over the channel

class RecordChannel : public RecordCommands {
 protected:
  void SetUp() override {
    RecordCommands::SetUp();
    fFolder = strata_test::MakeFolder("q7-record-channel");
    AddPeople();
  }
  void TearDown() override {
    if (fMaster >= 0) ::close(fMaster);
    Context()->SetSerialPort(nullptr);
    CloseOpenedFile(Context());
    RecordCommands::TearDown();
    strata_test::RemoveFolder(fFolder);
  }

  // Makes a document the process's channel; answers it (borrowed from the file table).
  VQ7DocumentFile* OpenDocumentChannel(const std::string& name) {
    kelp::VError error = kelp::VE_OK;
    auto* document = VQ7DocumentFile::Open(fFolder + "/" + name, false, &error);
    EXPECT_NE(document, nullptr);
    int32_t id = Context()->GetQ7FileManager()->AddFile(document);
    document->Release();
    Context()->SetChannelDocument(id);
    return static_cast<VQ7DocumentFile*>(Context()->GetQ7FileManager()->GetFileByID(id));
  }
  std::string FileBytes(const std::string& name) {
    std::ifstream in(fFolder + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string BigEndian(int32_t value) {
    uint32_t v = uint32_t(value);
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  }
  static std::string Encoded(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
      out += char(0x40 | (b >> 4));
      out += char(0x40 | (b & 0x0F));
    }
    return out;
  }
  // The packed form of the harness process's current record of People.
  std::string Packed() {
    kelp::VMemoryBuffer buffer;
    EXPECT_EQ(PackRecord(Table("People"), buffer), 0);
    return std::string(reinterpret_cast<const char*>(buffer.GetDataPtr()), buffer.GetDataSize());
  }

  // A pseudo-terminal pair: the process's serial port is the terminal side; the test holds the master.
  void OpenSerialChannel() {
    fMaster = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(fMaster, 0);
    ASSERT_EQ(::grantpt(fMaster), 0);
    ASSERT_EQ(::unlockpt(fMaster), 0);
    kelp::VError error = kelp::VE_OK;
    VSerialPort* port = VSerialPort::OpenDevice(::ptsname(fMaster), &error);
    ASSERT_NE(port, nullptr);
    Context()->SetSerialPort(port);
    port->Release();
    ::fcntl(fMaster, F_SETFL, ::fcntl(fMaster, F_GETFL) | O_NONBLOCK);
  }
  std::string ReadMaster() {
    std::string out;
    char buffer[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t got = ::read(fMaster, buffer, sizeof buffer);
      if (got > 0) {
        out.append(buffer, size_t(got));
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      } else {
        ::usleep(10000);
      }
    }
    return out;
  }
  void WriteMaster(const std::string& bytes) {
    ASSERT_EQ(::write(fMaster, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }

  std::string fFolder;
  int fMaster = -1;
};

TEST_F(RecordChannel, RoundTripThroughADocument) {
  VQ7DocumentFile* document = OpenDocumentChannel("channel");
  ASSERT_EQ(Run("Go to selection position([People];2)\n[People]Price:=2.5\nSend current record([People])\n$0:=OK"),
            "1 | none");
  // The count, big-endian, then the packed bytes unchanged.
  std::string packed = Packed();
  EXPECT_EQ(FileBytes("channel"), BigEndian(int32_t(packed.size())) + packed);
  document->SetPosition(0);
  EXPECT_EQ(Run("Receive current record([People])\n$0:=[People]Name+\"/\"+Value to text([People]Price)+\"/\"+Value to text(OK)"),
            "'Bob/2.5/1' | none");
  // Nothing more to read: OK 0 and a new empty record.
  EXPECT_EQ(Run("Receive current record([People])\n$0:=Value to text(OK)+\"/\"+Value to text(Record is new([People]))+[People]Name"),
            "'0/True' | none");
}

TEST_F(RecordChannel, ForgedCountsFromADocument) {
  struct Forged {
    std::string bytes;
    const char* expected;
  };
  const std::string tail = "\n$0:=Value to text(OK)+\"/\"+Value to text(Record is new([People]))+[People]Name";
  std::vector<Forged> cases = {
      // More than the document holds, negative, a truncated count, damaged data.
      {BigEndian(0x7FFFFFF0) + "abc", "'0/True' | none"},
      {BigEndian(-5) + "abcdef", "'0/True' | none"},
      {std::string("\0\0", 2), "'0/True' | none"},
      {BigEndian(6) + "abc", "'0/True' | none"},
      {BigEndian(6) + std::string("\x02\0\x01\0\x77\x77", 6), "'0/True' | -108"},
      // Fewer than 3 bytes: nothing unpacked, OK, no record loaded.
      {BigEndian(2) + "ab", "'1/False' | none"},
  };
  int i = 0;
  for (const Forged& forged : cases) {
    std::string name = "forged" + std::to_string(++i);
    {
      std::ofstream out(fFolder + "/" + name, std::ios::binary);
      out << forged.bytes;
    }
    CloseOpenedFile(Context());
    OpenDocumentChannel(name);
    EXPECT_EQ(Run("Go to first record([People])\nReceive current record([People])" + tail), forged.expected) << i;
  }
}

TEST_F(RecordChannel, RoundTripThroughASerialPort) {
  OpenSerialChannel();
  ASSERT_EQ(Run("Go to selection position([People];3)\nSend current record([People])\n$0:=OK"), "1 | none");
  std::string sent = ReadMaster();
  std::string packed = Packed();
  // The count and the bytes, every byte on the line between 0x40 and 0x4F.
  EXPECT_EQ(sent, Encoded(BigEndian(int32_t(packed.size() * 2))) + Encoded(packed));
  for (unsigned char c : sent) EXPECT_TRUE(c >= 0x40 && c <= 0x4F) << int(c);
  WriteMaster(sent);
  EXPECT_EQ(Run("Go to first record([People])\nReceive current record([People])\n$0:=[People]Name+Value to text(OK)"),
            "'Cid1' | none");
}

TEST_F(RecordChannel, SerialPortCasesOfReceiving) {
  OpenSerialChannel();
  const std::string state = "\n$0:=Value to text(OK)+\"/\"+Value to text(Record is loaded([People]))+\"/\"+Value to text(Record is new([People]))";
  // A count of 2: both bytes read, nothing unpacked, OK, no current record.
  WriteMaster(Encoded(BigEndian(2)) + "@A");
  EXPECT_EQ(Run("Go to first record([People])\nReceive current record([People])" + state), "'1/False/False' | none");
  // A forged count is refused at once, without waiting for its bytes.
  WriteMaster(Encoded(BigEndian(0x7FFFFFF0)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("Go to first record([People])\nReceive current record([People])" + state), "'0/True/True' | none");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Nothing sent: the channel's time-out ends the wait; OK 0 and a new empty record.
  Context()->SetChannelTimeout(12);
  EXPECT_EQ(Run("Go to first record([People])\nReceive current record([People])" + state), "'0/True/True' | -9990");
}

}  // namespace
