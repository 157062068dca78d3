// Table upkeep: fragmentation, the primary-key report, the tables the journal cannot identify, and
// the tables and structures brought back from the definitions the data file keeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// A table of two fields, Key (whole number) and Name, with Key as its primary key when keyed.
VRefPtr<VValueBag> Table(const char* name, bool keyed) {
  // Key is field 1 and Name is field 2, the numbers that Add and Records use.
  auto table = strata_test::TableBag(name, {{"Key", 4}, {"Name", 10}});
  if (keyed) strata_test::AddPrimaryKey(*table, name, "Key");
  return table;
}

// What jq makes of the JSON text of object with filter.
std::string Jq(VJSONObject* object, const std::string& filter, const std::string& folder) {
  VString text;
  VJSONWriter().StringifyObject(object, text);
  return strata_test::RunJq(text.ToUTF8(), filter, folder);
}

class TableUpkeepTest : public ::testing::Test {
 protected:
  // Creates u.q7b with tables numbered 1 to 4 (Sound, Twice, Nulls, Keyless), where only Keyless
  // has no key, and then the data file u.q7d.
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-upkeep-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    auto file = [&](const char* name) { return AdoptRef(new VFile(VFilePath(VString(fRoot + name)))); };
    VError error = VE_OK;
    fBase = AdoptRef(fManager->CreateBase(file("/u.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    auto structure = AdoptRef(new VValueBag);
    for (auto [name, keyed] : {std::pair{"Sound", true}, std::pair{"Twice", true}, std::pair{"Nulls", true},
                               std::pair{"Keyless", false}})
      structure->AddElement("table", Table(name, keyed).Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    ASSERT_TRUE(fBase->CreateData(file("/u.q7d").Get(), 2, nullptr, 0, &error));
    fContext = AdoptRef(fBase->NewContext());
  }
  void TearDown() override {
    Close();
    strata_test::RemoveFolder(fRoot);
  }
  VRefPtr<VFile> File(const char* name) const { return AdoptRef(new VFile(VFilePath(VString(fRoot + name)))); }
  // The context is dropped before the base. Forget hands the base's reference to CloseAndRelease,
  // and fBase is then null, so a second Close (as in TearDown) does nothing.
  void Close() {
    fContext = nullptr;
    if (fBase) {
      ASSERT_EQ(fBase.Forget()->CloseAndRelease(true), VE_OK);
    }
  }
  // Opens the structure file and the data file u.q7d.
  void Open(const char* structure) {
    VError error = VE_OK;
    fBase = AdoptRef(fManager->OpenBase(File(structure).Get(), 2, &error, true));
    ASSERT_TRUE(fBase) << error;
    ASSERT_TRUE(fBase->OpenData(File("/u.q7d").Get(), 0x12, 0, &error, true)) << error;
    fContext = AdoptRef(fBase->NewContext());
  }
  // The records of table n as "key:name" lines, in record order.
  std::string Records(sLONG n) {
    auto table = AdoptRef(fBase->RetainNthTable(n));
    if (!table) return "no table";
    std::string out;
    for (sLONG8 id = 0, count = table->CountRecordsInTable(fContext.Get()); id < count; ++id) {
      auto record = AdoptRef(table->LoadRecord(id, 0, fContext.Get()));
      if (!record) return out + "no record";
      VString name;
      record->GetString(2, name);
      out += std::to_string(record->GetLong(1)) + ":" + name.ToUTF8() + "\n";
    }
    return out;
  }
  // With nullKey set, field 1 is never set, so the key stays null.
  void Add(sLONG table, sLONG key, bool nullKey = false) {
    auto t = AdoptRef(fBase->RetainNthTable(table));
    auto record = AdoptRef(t->NewRecord(fContext.Get()));
    if (!nullKey) record->SetLong(1, key);
    record->SetString(2, VString("name"));
    ASSERT_TRUE(record->Save());
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataBaseContext> fContext;
};

TEST_F(TableUpkeepTest, ThePrimaryKeyReportListsOnlyTablesWithAProblem) {
  // Every table gets keys 0 to 4. Then Twice gets a second 3 and Nulls a null key, and Keyless is
  // reported for having no key at all, so the count is 3.
  for (sLONG k = 0; k < 5; ++k) Add(1, k), Add(2, k), Add(3, k), Add(4, k);
  Add(2, 3);
  Add(3, 0, true);
  auto result = AdoptRef(new VJSONObject);
  sLONG8 count = -1;
  ASSERT_EQ(fBase->CheckPrimaryKeys(fContext.Get(), nullptr, &count, result.Get()), VE_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Jq(result.Get(), "[.tables[] | [.name, .primaryKeyValidityState]]", fRoot),
            "[[\"Twice\",2],[\"Nulls\",3],[\"Keyless\",4]]\n");
  auto logged = AdoptRef(new VJSONObject);
  fBase->GetTablesThatCannotBeLogged(logged.Get());
  // Only Keyless appears: a keyed table is not listed whatever its data holds.
  EXPECT_EQ(Jq(logged.Get(), "[.tables[].name]", fRoot), "[\"Keyless\"]\n");

  // With a transaction open the check answers VE_DB_TRANSACTION_OPEN, and quiet keeps that
  // expected error from being reported.
  ASSERT_EQ(fContext->StartTransaction(0), VE_OK);
  StErrorContextInstaller quiet(false);
  EXPECT_EQ(fBase->CheckPrimaryKeys(fContext.Get(), nullptr, &count, result.Get()), VE_DB_TRANSACTION_OPEN);
  fContext->RollBackTransaction();
}

TEST_F(TableUpkeepTest, FragmentationCountsPagesOutOfOrder) {
  auto sound = AdoptRef(fBase->RetainNthTable(1));
  auto twice = AdoptRef(fBase->RetainNthTable(2));
  sLONG8 total = -1, fragmented = -1;
  ASSERT_EQ(sound->GetFragmentation(total, fragmented, fContext.Get()), VE_OK);
  // An empty table has its root page at most, and a single page is never out of order.
  EXPECT_LE(total, 1) << "an empty table: its root page at most";
  EXPECT_EQ(fragmented, 0);
  // Two tables growing side by side interleave their pages.
  for (sLONG k = 0; k < 2000; ++k) {
    Add(1, k);
    Add(2, k);
    if (k % 100 == 99) fManager->FlushCache(true, false, 206);
  }
  ASSERT_EQ(sound->GetFragmentation(total, fragmented, fContext.Get()), VE_OK);
  EXPECT_GT(total, 3);
  EXPECT_GT(fragmented, 0);
  // Each page counted as fragmented is also counted in total.
  EXPECT_LE(fragmented, total);
}

TEST_F(TableUpkeepTest, ADroppedTableComesBackWithItsRecords) {
  for (sLONG k = 0; k < 3; ++k) Add(2, k);
  Close();
  // A structure that lost table 2 (an older copy, an edit elsewhere): its data stays in the file.
  ASSERT_EQ(strata_test::RunSQLite(fRoot + "/u.q7b",
                                   "DELETE FROM q7_field WHERE catalog = 0 AND table_number = 2;"
                                   "DELETE FROM q7_table WHERE catalog = 0 AND number = 2;", false),
            "");
  Open("/u.q7b");
  ASSERT_FALSE(AdoptRef(fBase->FindAndRetainTable(VString("Twice"))));
  std::vector<VString> names;
  std::vector<VUUID> ids;
  ASSERT_EQ(fBase->GetTablesToResurrect(fContext.Get(), names, ids), VE_OK);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].ToUTF8(), "Twice");
  {
    StErrorContextInstaller quiet(false);
    EXPECT_EQ(fBase->ResurrectTable(VString("Nothing"), fContext.Get()), VE_DB_NO_SUCH_TABLE);
  }
  // The lowercase name still finds the kept "Twice".
  ASSERT_EQ(fBase->ResurrectTable(VString("twice"), fContext.Get()), VE_OK);
  auto twice = AdoptRef(fBase->FindAndRetainTable(VString("Twice")));
  ASSERT_TRUE(twice);
  // It keeps number 2, which no table has taken, and the same UUID that GetTablesToResurrect
  // reported.
  EXPECT_EQ(twice->GetID(), 2);
  EXPECT_EQ(twice->GetUUID(), ids[0]);
  EXPECT_EQ(Records(2), "0:name\n1:name\n2:name\n");
  // Once back, the table is no longer among the dropped ones.
  ASSERT_EQ(fBase->GetTablesToResurrect(fContext.Get(), names, ids), VE_OK);
  EXPECT_TRUE(names.empty());
  // It takes new records after its old ones, and keeps its primary key.
  Add(2, 7);
  EXPECT_EQ(Records(2), "0:name\n1:name\n2:name\n7:name\n");
  auto logged = AdoptRef(new VJSONObject);
  fBase->GetTablesThatCannotBeLogged(logged.Get());
  // Twice is not listed, so its primary key came back with it.
  EXPECT_EQ(Jq(logged.Get(), "[.tables[].name]", fRoot), "[\"Keyless\"]\n");
}

TEST_F(TableUpkeepTest, ALostStructureIsRebuiltFromItsData) {
  Add(1, 4);
  Add(4, 9);
  Close();
  StErrorContextInstaller quiet(false);
  // Never over an existing file, never from a file that is not a data file.
  EXPECT_EQ(fManager->RebuildMissingStructure(File("/u.q7b").Get(), File("/u.q7d").Get()), VE_FILE_ALREADY_EXISTS);
  EXPECT_EQ(fManager->RebuildMissingStructure(File("/x.q7b").Get(), File("/u.q7b").Get()), VE_DB_DATA_REFUSED);
  EXPECT_EQ(fManager->RebuildMissingStructure(File("/x.q7b").Get(), File("/none.q7d").Get()), VE_FILE_NOT_FOUND);
  EXPECT_FALSE(File("/x.q7b")->Exists());

  // Tables are rebuilt in the kept order, so their numbers and names match the original structure.
  ASSERT_EQ(fManager->RebuildMissingStructure(File("/rebuilt.q7b").Get(), File("/u.q7d").Get()), VE_OK);
  Open("/rebuilt.q7b");
  ASSERT_EQ(fBase->CountTables(), 4);
  for (auto [n, name] : {std::pair{1, "Sound"}, std::pair{2, "Twice"}, std::pair{3, "Nulls"}, std::pair{4, "Keyless"}}) {
    auto table = AdoptRef(fBase->RetainNthTable(n));
    ASSERT_TRUE(table);
    VString found;
    table->GetName(found);
    EXPECT_EQ(found.ToUTF8(), name);
    EXPECT_EQ(table->CountFields(), 2);
  }
  EXPECT_EQ(Records(1), "4:name\n");
  EXPECT_EQ(Records(4), "9:name\n");
  // The primary keys came back with the tables.
  auto result = AdoptRef(new VJSONObject);
  sLONG8 count = -1;
  ASSERT_EQ(fBase->CheckPrimaryKeys(fContext.Get(), nullptr, &count, result.Get()), VE_OK);
  // Only Keyless is listed, so the three other keys came back. Sound's single record (key 4)
  // breaks none of them.
  EXPECT_EQ(Jq(result.Get(), "[.tables[].name]", fRoot), "[\"Keyless\"]\n");
}

}  // namespace
