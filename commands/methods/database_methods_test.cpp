// The database object's database methods and triggers on a builder-made database: making them from
// tokens (and not remaking those that exist), removing and repairing their identifiers, the numbers
// and tables refused, the locks that stop them, and the maker of new method code.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/vblob.h"
#include "testing/support/commands/method_test_database.h"

using kelp::VRefPtr;
using kelp::VString;

namespace database_methods_test {

using method_test::MethodDatabase;

constexpr uint32_t kCode = 0x43435137;       // 'CCQ7'
constexpr uint32_t kDBMethods = 0x44425052;  // 'DBPR'

class DatabaseMethods : public MethodDatabase {
 protected:
  std::vector<uint8_t> Stored(uint32_t type, int32_t id) {
    CPseudoResContainer* container = fDatabase->GetResourceManager()->GetDBResFile();
    kelp::VBlobWithPtr blob;
    if (!container || container->GetResBlob(type, id, false, blob, nullptr) != 0) return {};
    return std::vector<uint8_t>(blob.GetDataPtr(), blob.GetDataPtr() + blob.GetSize());
  }
  VRefPtr<VQ7Tokens> Tokens(const char* text) {
    return VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(fDatabase.Get(), nullptr, false, nullptr, VString(text)));
  }
};

TEST_F(DatabaseMethods, NewCodeGetsAFreeNumberOrNothingIsWritten) {
  auto tokens = Tokens("$0:=1");
  const int32_t id = fDatabase->CreateNewCalc(tokens.Get());
  ASSERT_GT(id, 0);
  EXPECT_FALSE(Stored(kCode, id).empty());
  EXPECT_NE(fDatabase->CreateNewCalc(tokens.Get()), id);
  // Without tokens: 0, and the reason on the stack.
  kelp::StErrorContextInstaller errors(false);
  EXPECT_EQ(CreateNewCalc(fDatabase.Get(), nullptr), 0);
  EXPECT_EQ(errors.GetContext().GetCount(), 1u);
}

TEST_F(DatabaseMethods, DatabaseMethodsAreMadeOnceRemovedAndRepaired) {
  auto tokens = Tokens("$0:=9");
  const std::vector<uint8_t> list = Stored(kDBMethods, 0);
  const int32_t onStartup = fDatabase->GetDatabaseMethodID(1);
  ASSERT_NE(onStartup, 0);
  // An existing method answers its identifier and nothing is written.
  EXPECT_EQ(fDatabase->CreateDatabaseMethod(1, tokens.Get(), nullptr), onStartup);
  EXPECT_EQ(Stored(kDBMethods, 0), list);
  // Numbers outside 1 to 16.
  for (int16_t number : {0, 17}) {
    EXPECT_EQ(fDatabase->CreateDatabaseMethod(number, tokens.Get(), nullptr), 0);
    int32_t out = -1;
    EXPECT_FALSE(fDatabase->DeleteDatabaseMethod(number, &out));
    EXPECT_EQ(out, 0);
    EXPECT_FALSE(fDatabase->RepairDatabaseMethodID(number, 5));
  }
  EXPECT_EQ(Stored(kDBMethods, 0), list);

  // Another process editing the list: nothing is made.
  {
    VMethodResourcesUserLock other(fDatabase.Get(), 0);
    std::thread holder([&] { ASSERT_TRUE(other.AcquireDatabaseMethodList()); });
    holder.join();
    EXPECT_EQ(fDatabase->CreateDatabaseMethod(3, tokens.Get(), nullptr), 0);
  }
  EXPECT_EQ(Stored(kDBMethods, 0), list);

  // Made: On Server Startup (2) grows the list to two entries.
  const int32_t made = fDatabase->CreateDatabaseMethod(2, tokens.Get(), nullptr);
  ASSERT_NE(made, 0);
  EXPECT_EQ(Stored(kDBMethods, 0).size(), 8u);
  EXPECT_FALSE(Stored(kCode, made).empty());

  // Removed: its code and its entry go.
  int32_t out = 0;
  EXPECT_TRUE(fDatabase->DeleteDatabaseMethod(2, &out));
  EXPECT_EQ(out, made);
  EXPECT_EQ(fDatabase->GetDatabaseMethodID(2), 0);
  EXPECT_TRUE(Stored(kCode, made).empty());
  EXPECT_FALSE(fDatabase->DeleteDatabaseMethod(2, &out));
  EXPECT_EQ(out, 0);

  // Repaired: the identifier given is stored and read back from the list.
  EXPECT_TRUE(fDatabase->RepairDatabaseMethodID(1, 4242));
  ASSERT_TRUE(fDatabase->ReloadDatabaseMethodList());
  EXPECT_EQ(fDatabase->GetDatabaseMethodID(1), 4242);
}

TEST_F(DatabaseMethods, TriggersAreMadeOnlyForTablesTheRecordHas) {
  auto tokens = Tokens("$0:=2");
  VStrataTableProxy* customers = fDatabase->GetCritHandle(1);
  VStrataTableProxy* invoices = fDatabase->GetCritHandle(2);
  // An existing trigger answers its identifier; no table, none.
  EXPECT_EQ(fDatabase->CreateTriggerMethod(customers, tokens.Get(), nullptr), 900);
  EXPECT_EQ(fDatabase->CreateTriggerMethod(nullptr, tokens.Get(), nullptr), 0);

  const int32_t made = fDatabase->CreateTriggerMethod(invoices, tokens.Get(), nullptr);
  ASSERT_NE(made, 0);
  EXPECT_EQ(fDatabase->GetTriggerMethodID(invoices), made);
  EXPECT_FALSE(Stored(kCode, made).empty());
  // The table's definition asks for no event: the trigger is made but not defined for any.
  for (uint8_t event : {1, 2, 3, 4, 5}) EXPECT_FALSE(fDatabase->IsTriggerDefined(invoices, event));

  int32_t out = 0;
  EXPECT_TRUE(fDatabase->DeleteTrigger(invoices, nullptr, &out));
  EXPECT_EQ(out, made);
  EXPECT_EQ(fDatabase->GetTriggerMethodID(invoices), 0);
  EXPECT_TRUE(Stored(kCode, made).empty());
  EXPECT_FALSE(fDatabase->DeleteTrigger(invoices, nullptr, &out));
  EXPECT_EQ(out, 0);

  EXPECT_TRUE(fDatabase->RepairTriggerMethodID(invoices, 321));
  EXPECT_EQ(fDatabase->GetTriggerMethodID(invoices), 321);
  EXPECT_FALSE(fDatabase->RepairTriggerMethodID(nullptr, 1));
  EXPECT_FALSE(fDatabase->DeleteForm(customers, 99));  // no such form
}

}  // namespace database_methods_test
