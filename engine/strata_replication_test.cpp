// Replication: record stamps and tombstones, the change stream written and read, and change sets
// integrated into another base, all or nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_replication.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

// Field numbers of Items count from 1 in creation order, so these serve as the field lists of the
// tests.
enum : sLONG { kKey = 1, kName, kAmount };

using kelp::AdoptRef;

// One side: a base whose table "Items" (Key, Name, Amount; primary key Key) has the identity id,
// synchronised or not.
struct Side {
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable;
  VRefPtr<CStrataBaseContext> fContext;
  // The data file's path, read directly by the sqlite3 tool in Rows.
  std::string fData;

  // Both sides of a test are given the same table UUID, since integration refuses the changes of
  // another table. sync sets whether the table keeps stamps.
  Side(CStrataManager& manager, const std::string& folder, const char* name, const VUUID& id, bool sync) {
    auto file = [&](const char* extension) {
      return AdoptRef(new VFile(VFilePath(VString(folder + "/" + name + extension))));
    };
    VError error = VE_OK;
    fBase = AdoptRef(manager.CreateBase(file(".q7b").Get(), 2, nullptr, &error));
    auto table = strata_test::TableBag("Items", {{"Key", 4}, {"Name", 10}, {"Amount", 6}});
    VString uuid;
    id.GetString(uuid);
    table->SetAttribute("uuid", uuid);
    table->SetAttribute("keep_record_sync_info", sync);
    strata_test::AddPrimaryKey(*table, "Items", "Key");
    auto structure = AdoptRef(new VValueBag);
    structure->AddElement("table", table.Get());
    EXPECT_EQ(fBase->CreateElements(*structure), VE_OK);
    fData = folder + "/" + name + ".q7d";
    EXPECT_TRUE(fBase->CreateData(file(".q7d").Get(), 2, nullptr, 0, &error));
    fTable = AdoptRef(fBase->RetainNthTable(1));
    fContext = AdoptRef(fBase->NewContext());
  }
  // The context and table are released before the base is closed and released.
  ~Side() {
    fContext = nullptr;
    fTable = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
  }
  sLONG8 Add(sLONG key, const char* name, double amount) {
    auto record = AdoptRef(fTable->NewRecord(fContext.Get()));
    record->SetLong(kKey, key);
    record->SetString(kName, VString(name));
    record->SetReal(kAmount, amount);
    EXPECT_TRUE(record->Save());
    return record->GetID();
  }
  // The table's rows by key, as the sqlite3 tool reads them.
  std::string Rows() {
    // Stamps are written with each flush, so this call also gives pending saves and deletions
    // their stamps.
    fBase->ExecutePeriodicTasks();
    auto manager = AdoptRef(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 206);
    return strata_test::RunSQLite(fData, "SELECT Key, Name, Amount FROM v_Items ORDER BY Key");
  }
  // The changes since stamp as a change stream.
  std::vector<uBYTE> Changes(sLONG8 stamp) {
    VMemoryStream stream;
    EXPECT_EQ(stream.OpenWriting(), VE_OK);
    // Every side asks for all three fields, with no skip and no top.
    EXPECT_EQ(fTable->WriteModificationsSinceStamp(stream, fContext.Get(), {kKey, kName, kAmount}, stamp), VE_OK);
    stream.CloseWriting();
    return stream.StealData();
  }
  VError Integrate(const std::string& bytes, sLONG8& ioStamp, bool binary = true) {
    VMemoryStream stream(bytes.data(), bytes.size());
    EXPECT_EQ(stream.OpenReading(), VE_OK);
    sLONG8 changed = 0;
    // The empty field list accepts the set's own fields; the count of changed records is dropped.
    return fTable->IntegrateReplication(stream, fContext.Get(), {}, nullptr, ioStamp, &changed, binary);
  }
};

std::string Text(const std::vector<uBYTE>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class ReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-replication-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    // A new UUID per test, shared by the sides within that test.
    fID.Regenerate();
  }
  void TearDown() override {
    fManager = nullptr;
    strata_test::RemoveFolder(fRoot);
    // Errors pushed by refused calls are cleared so they do not reach the next test.
    GetCurrentErrorContext().Clear();
  }
  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VUUID fID;
};

TEST_F(ReplicationTest, ChangesSinceAStampMakeTheOtherTableEqual) {
  Side a(*fManager, fRoot, "a", fID, true), b(*fManager, fRoot, "b", fID, true);
  ASSERT_TRUE(a.fTable->IsReplicationEnabled());
  a.Add(1, "one", 1.5);
  sLONG8 two = a.Add(2, "two", 2.5);
  sLONG8 three = a.Add(3, "it's \"three\"", -3);
  a.Rows();  // the records reach the file: stamps 1 to 3
  {
    auto record = AdoptRef(a.fTable->LoadRecord(two, 1, a.fContext.Get()));
    record->SetString(kName, VString("TWO"));
    ASSERT_TRUE(record->Save());
  }
  ASSERT_EQ(a.fTable->DeleteRecord(three, a.fContext.Get()), VE_OK);

  // Asking from stamp 1 takes every change. Integrate replaces stamp with B's next stamp.
  sLONG8 stamp = 1;
  ASSERT_EQ(b.Integrate(Text(a.Changes(stamp)), stamp), VE_OK) << GetLastError();
  EXPECT_EQ(b.Rows(), a.Rows());
  EXPECT_EQ(a.Rows(), "1|one|1.5\n2|TWO|2.5\n");
  const sLONG8 first = stamp;
  // B stamped the rows it integrated, so its next stamp is past 1.
  EXPECT_GT(first, 1);

  // A second round from the stamp A's reader kept: only the newer changes travel.
  a.Add(4, "four", 4);
  // Record 0 is the first record added, the one with key 1.
  ASSERT_EQ(a.fTable->DeleteRecord(0, a.fContext.Get()), VE_OK);
  a.Rows();
  // Stamp 6 follows the first round's five writes on A (three additions, one change, one
  // deletion), so only this round's deletion and addition travel.
  ASSERT_EQ(b.Integrate(Text(a.Changes(6)), stamp), VE_OK) << GetLastError();
  EXPECT_EQ(b.Rows(), "2|TWO|2.5\n4|four|4.0\n");
  EXPECT_GT(stamp, first) << "stamps rise";
}

TEST_F(ReplicationTest, TheChangeStreamReadsOneChangeAtATime) {
  Side a(*fManager, fRoot, "a", fID, true);
  a.Add(7, "seven", 7);
  sLONG8 eight = a.Add(8, "eight", 8);
  a.Rows();
  ASSERT_EQ(a.fTable->DeleteRecord(eight, a.fContext.Get()), VE_OK);
  std::vector<uBYTE> bytes = a.Changes(1);
  VMemoryStream stream(bytes.data(), bytes.size());
  ASSERT_EQ(stream.OpenReading(), VE_OK);
  std::vector<std::string> seen;
  for (;;) {
    // Starting from 255 shows that each call sets the action itself.
    uBYTE action = 255;
    sLONG8 stamp = 0, time = 0;
    std::vector<VValueSingle*> keys, values;
    ASSERT_EQ(a.fTable->GetModificationsSinceStamp(stream, a.fContext.Get(), action, stamp, time, keys, values), VE_OK);
    if (action == kStrataReplication_Invalid) break;
    std::string line = std::to_string(action) + "@" + std::to_string(stamp) + ":";
    for (VValueSingle* value : action == kStrataReplication_Deletion ? keys : values) {
      VString text;
      value->GetString(text);
      line += text.ToUTF8() + ",";
      // The values are new and the caller deletes them.
      delete value;
    }
    EXPECT_GT(time, 0);
    seen.push_back(line);
  }
  // Record 8's deletion, written by a later flush, restamps its row to 3 and carries only the key
  // kept from its addition.
  EXPECT_EQ(seen, (std::vector<std::string>{"1@1:7,seven,7,", "2@3:8,"}));
}

TEST_F(ReplicationTest, BadChangeSetsChangeNothing) {
  Side a(*fManager, fRoot, "a", fID, true), b(*fManager, fRoot, "b", fID, true);
  a.Add(1, "one", 1);
  a.Add(2, "two", 2);
  // B holds a record of its own, so a partial integration would show in its rows.
  b.Add(9, "nine", 9);
  a.Rows();
  const std::string good = Text(a.Changes(1));
  const std::string before = b.Rows();
  std::string versioned = good;
  versioned[4] = 9;
  std::string otherTable = good;
  otherTable[8] ^= 0x55;
  // Each is refused: cut three bytes short, one byte too many, byte 4 set to 9, byte 8 flipped,
  // only those four characters, and empty.
  const std::string bad[] = {good.substr(0, good.size() - 3), good + "x", versioned, otherTable, "Q7CS", ""};
  for (const std::string& bytes : bad) {
    sLONG8 stamp = 1;
    StErrorContextInstaller quiet(false);
    EXPECT_EQ(b.Integrate(bytes, stamp), VE_DB_BAD_CHANGE_STREAM);
  }
  // Refused JSON sets: version 2, an array, a table that is no UUID, and text that is not JSON.
  for (const char* json : {"{\"version\": 2}", "[1]", "{\"version\":1,\"table\":\"x\"}", "not json"}) {
    sLONG8 stamp = 1;
    StErrorContextInstaller quiet(false);
    EXPECT_EQ(b.Integrate(json, stamp, false), VE_DB_BAD_CHANGE_STREAM) << json;
  }
  // None of the refused sets changed B.
  EXPECT_EQ(b.Rows(), before);
}

TEST_F(ReplicationTest, JSONChangeSetsAndTablesWithoutSynchronisation) {
  Side b(*fManager, fRoot, "b", fID, true);
  b.Add(1, "one", 1);
  VString id;
  fID.GetString(id);
  std::string json = "{\"version\": 1, \"table\": \"" + id.ToUTF8() +
                     "\", \"fields\": [1, 2, 3], \"rows\": [{\"action\": 1, \"values\": [1, \"ONE\", 1.25]},"
                     " {\"action\": 1, \"values\": [5, \"five\", null]}]}";
  sLONG8 stamp = 1;
  // Key 1 exists and is overwritten. Key 5 is new, and its null Amount is stored as null, which
  // shows as empty.
  ASSERT_EQ(b.Integrate(json, stamp, false), VE_OK) << GetLastError();
  EXPECT_EQ(b.Rows(), "1|ONE|1.25\n5|five|\n");
  // B's three writes (its own addition, then the two integrated rows) took stamps 1 to 3.
  EXPECT_EQ(stamp, 4) << "three writes stamped: the next stamp";
  std::string undo = "{\"version\": 1, \"table\": \"" + id.ToUTF8() +
                     "\", \"fields\": [1, 2, 3], \"rows\": [{\"action\": 2, \"keys\": [5]},"
                     " {\"action\": 1, \"values\": [1, \"x\", \"not a number\"]}]}";
  {
    StErrorContextInstaller quiet(false);
    // The deletion of key 5 succeeds, then "not a number" in Amount is refused with a bad value
    // rather than a bad stream.
    EXPECT_NE(b.Integrate(undo, stamp, false), VE_OK);
  }
  EXPECT_EQ(b.Rows(), "1|ONE|1.25\n5|five|\n") << "a refused row undoes the whole set";

  VUUID other;
  other.Regenerate();
  // A second table, with another UUID and no stamps.
  Side plain(*fManager, fRoot, "plain", other, false);
  EXPECT_FALSE(plain.fTable->IsReplicationEnabled());
  StErrorContextInstaller quiet(false);
  // The empty stream is never read, because replication is checked first.
  EXPECT_EQ(plain.Integrate("", stamp), VE_DB_REPLICATION_DISABLED);
  VMemoryStream out;
  out.OpenWriting();
  // Writing changes is refused as well for a table without stamps.
  EXPECT_EQ(plain.fTable->WriteModificationsSinceStamp(out, plain.fContext.Get(), {1}, 1), VE_DB_REPLICATION_DISABLED);
}

}  // namespace
