// Deleting project methods and forms on the method commands' test database: the list entry, code
// and comment go (read back with the sqlite3 tool), calls to a deleted method no longer tokenize,
// a lock held by another process refuses the deletion, and a form takes its resources and its form
// method's with it.
#include "structure/design_deletion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/basalt/vblob.h"
#include "structure/user_lock.h"
#include "testing/support/commands/method_test_database.h"

namespace design_deletion_test {

using kelp::VRefPtr;
using kelp::VString;
using method_test::MethodDatabase;

constexpr uint32_t kCode = 0x43435137;     // 'CCQ7'
constexpr uint32_t kComment = 0x43434845;  // 'CCHE'

struct Report {
  int calls = 0;
  int16_t table = -1;
  int16_t error = -1;
};
Report sReport;

class DesignDeletion : public MethodDatabase {
 protected:
  void SetUp() override {
    MethodDatabase::SetUp();
    sReport = Report();
    SetFormDeletionReport([](VQ7Database*, int16_t table, int16_t error) {
      ++sReport.calls;
      sReport.table = table;
      sReport.error = error;
    });
  }
  void TearDown() override {
    SetFormDeletionReport(nullptr);
    MethodDatabase::TearDown();
  }
  CPseudoResContainer* Container() { return fDatabase->GetResourceManager()->GetDBResFile(); }
  bool Stored(uint32_t type, int32_t id) {
    kelp::VBlobWithPtr blob;
    return Container()->GetResBlob(type, id, false, blob, nullptr) == 0;
  }
  void Store(uint32_t type, int32_t id) {
    const char bytes[] = "x";
    ASSERT_EQ(Container()->AddResData(bytes, 1, type, id, nullptr, nullptr, true), 0);
  }
  // What the sqlite3 tool counts of the structure file's resources of that type and id.
  std::string PeerCount(uint32_t type, int32_t id) {
    fDatabase->FlushStructure(true);
    return strata_test::RunSQLite(fDatabase->GetStructureFilePath().GetPath().ToUTF8(),
                                  "SELECT count(*) FROM v_Resources WHERE Type = " + std::to_string(type) +
                                      " AND ID = " + std::to_string(id));
  }
};

TEST_F(DesignDeletion, AProjectMethodLeavesItsListWithItsCodeAndComment) {
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  ASSERT_NE(id, 0);
  Store(kComment, id);
  ASSERT_EQ(PeerCount(kCode, id), "1\n");
  ASSERT_EQ(fHarness->Run("AddContact"), 0);
  EXPECT_TRUE(DeleteProjectMethod(fDatabase.Get(), id));
  EXPECT_LE(fDatabase->GetMethodIDFromName(VString("AddContact")), 0);
  EXPECT_EQ(PeerCount(kCode, id), "0\n");
  EXPECT_EQ(PeerCount(kComment, id), "0\n");
  // Calls to it find no method any more.
  EXPECT_NE(fHarness->Run("AddContact"), 0);
  // Not in the list any more: false, nothing else touched.
  EXPECT_FALSE(DeleteProjectMethod(fDatabase.Get(), id));
  EXPECT_NE(fDatabase->GetMethodIDFromName(VString("(Old")), 0);
  EXPECT_TRUE(_DeleteCCQ7(fDatabase.Get(), 0));
  EXPECT_TRUE(_DeleteCCQ7(fDatabase.Get(), id));  // already gone
}

TEST_F(DesignDeletion, AMethodListLockedElsewhereRefusesTheDeletion) {
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  method_test::OtherProcess other(fDatabase.Get());
  ASSERT_TRUE(other.Holds());
  fDatabase->GetUserLockManager()->SetLongestSilentWait(100);
  EXPECT_FALSE(DeleteProjectMethod(fDatabase.Get(), id));
  other.Release();
  EXPECT_EQ(fDatabase->GetMethodIDFromName(VString("AddContact")), id);
  EXPECT_TRUE(Stored(kCode, id));
}

TEST_F(DesignDeletion, AFormTakesItsResourcesAndItsFormMethodsWithIt) {
  VStrataTableProxy* customers = fDatabase->GetCritHandle(1);
  const uint32_t formTypes[] = {0x464F5137, 0x4C415963, 0x464F4845, 0x50535137};  // FOQ7 LAYc FOHE PSQ7
  for (uint32_t type : formTypes) Store(type, 72);
  Store(kCode, 55);
  Store(kComment, 55);
  EXPECT_TRUE(fDatabase->DeleteForm(customers, 72));
  EXPECT_EQ(fDatabase->GetTableFormList(customers)->GetFormIndexFromID(72), -1);
  for (uint32_t type : formTypes) EXPECT_FALSE(Stored(type, 72)) << type;
  EXPECT_FALSE(Stored(kCode, 55));
  EXPECT_FALSE(Stored(kComment, 55));
  EXPECT_EQ(sReport.calls, 1);
  EXPECT_EQ(sReport.table, 1);
  EXPECT_EQ(sReport.error, 0);
  // A project form whose resources are all missing: deleted, nothing to report; another form and
  // list stay as they were.
  EXPECT_TRUE(fDatabase->DeleteForm(nullptr, 70));
  EXPECT_EQ(sReport.calls, 2);
  EXPECT_EQ(sReport.table, 0);
  EXPECT_EQ(sReport.error, 0);
  EXPECT_NE(fDatabase->GetProjectFormList()->GetFormIndexFromID(71), -1);
  // No such form, no such list.
  EXPECT_FALSE(fDatabase->DeleteForm(nullptr, 70));
  EXPECT_FALSE(fDatabase->DeleteForm(customers, 71));
  EXPECT_EQ(sReport.calls, 2);
}

}  // namespace design_deletion_test
