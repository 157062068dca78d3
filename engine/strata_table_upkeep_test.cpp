// Table upkeep: fragmentation, the primary-key report and the tables the journal cannot identify.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "engine/strata_test_support.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace {

template <class T>
VRefPtr<T> Adopt(T* object) {
  return VRefPtr<T>::Adopt(object);
}

// A table of two fields, Key (whole number) and Name, with Key as its primary key when keyed.
VRefPtr<VValueBag> Table(const char* name, bool keyed) {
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
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-upkeep-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = Adopt(CStrataManager::RetainManager());
    auto file = [&](const char* name) { return Adopt(new VFile(VFilePath(VString(fRoot + name)))); };
    VError error = VE_OK;
    fBase = Adopt(fManager->CreateBase(file("/u.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    auto structure = Adopt(new VValueBag);
    for (auto [name, keyed] : {std::pair{"Sound", true}, std::pair{"Twice", true}, std::pair{"Nulls", true},
                               std::pair{"Keyless", false}})
      structure->AddElement("table", Table(name, keyed).Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    ASSERT_TRUE(fBase->CreateData(file("/u.q7d").Get(), 2, nullptr, 0, &error));
    fContext = Adopt(fBase->NewContext());
  }
  void TearDown() override {
    fContext = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    strata_test::RemoveFolder(fRoot);
  }
  void Add(sLONG table, sLONG key, bool nullKey = false) {
    auto t = Adopt(fBase->RetainNthTable(table));
    auto record = Adopt(t->NewRecord(fContext.Get()));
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
  for (sLONG k = 0; k < 5; ++k) Add(1, k), Add(2, k), Add(3, k), Add(4, k);
  Add(2, 3);
  Add(3, 0, true);
  auto result = Adopt(new VJSONObject);
  sLONG8 count = -1;
  ASSERT_EQ(fBase->CheckPrimaryKeys(fContext.Get(), nullptr, &count, result.Get()), VE_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Jq(result.Get(), "[.tables[] | [.name, .primaryKeyValidityState]]", fRoot),
            "[[\"Twice\",2],[\"Nulls\",3],[\"Keyless\",4]]\n");
  auto logged = Adopt(new VJSONObject);
  fBase->GetTablesThatCannotBeLogged(logged.Get());
  EXPECT_EQ(Jq(logged.Get(), "[.tables[].name]", fRoot), "[\"Keyless\"]\n");

  ASSERT_EQ(fContext->StartTransaction(0), VE_OK);
  StErrorContextInstaller quiet(false);
  EXPECT_EQ(fBase->CheckPrimaryKeys(fContext.Get(), nullptr, &count, result.Get()), VE_DB_TRANSACTION_OPEN);
  fContext->RollBackTransaction();
}

TEST_F(TableUpkeepTest, FragmentationCountsPagesOutOfOrder) {
  auto sound = Adopt(fBase->RetainNthTable(1));
  auto twice = Adopt(fBase->RetainNthTable(2));
  sLONG8 total = -1, fragmented = -1;
  ASSERT_EQ(sound->GetFragmentation(total, fragmented, fContext.Get()), VE_OK);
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
  EXPECT_LE(fragmented, total);
}

}  // namespace
