// Library databases, on structures written to disk by the builder: opened for their methods and
// tables, with the form lists a structure lacks made and stored, read-only on request, and refused
// for parameters records of versions outside 17 to 23 or counting more tables than the structure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/q7_database_library.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "structure/form_list.h"
#include "structure/parameter_record.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

namespace pr = parameter_record;
using kelp::VRefPtr;
using kelp::VString;

class LibraryDatabase : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-library-database");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}, {"Orders", {{"Total", kStrataField_Real}}}};
    description.projectMethods = {{"Alpha", "$0:=1"}, {"Beta", "$0:=2"}};
    description.withDataFile = false;
    std::string problem;
    kelp::VFilePath path = database_builder::BuildTestDatabase(description, fFolder, "Lib", &problem);
    ASSERT_FALSE(path.IsEmpty()) << problem;
    fFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
    // A first writable opening completes the record with the form lists.
    auto library = Open(false);
    ASSERT_TRUE(library);
    fRecord = library->GetParameterRecord();
  }
  void TearDown() override { strata_test::RemoveFolder(fFolder); }

  VRefPtr<VQ7Database_Library> Open(bool readOnly) {
    kelp::StErrorContextInstaller errors(false);
    return VRefPtr<VQ7Database_Library>::Adopt(VQ7Database_Library::Open(fFile.Get(), readOnly));
  }

  // Stores edit(the record as first written) as the structure's parameters record, through the design
  // resources of the structure opened for writing (no library is involved).
  void EditRecord(void (*edit)(std::vector<uint8_t>&)) {
    std::vector<uint8_t> record = fRecord;
    edit(record);
    auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    kelp::VError error = kelp::VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(engine->OpenBase(fFile.Get(), 0, &error, true));
    ASSERT_TRUE(base) << error;
    {
      auto holder = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
      CPseudoResStrata* container = holder->OpenResources(base.Get(), false);
      ASSERT_NE(container, nullptr);
      EXPECT_EQ(container->AddResData(record.data(), int32_t(record.size()), pr::kType, pr::kCurrentID, nullptr, nullptr, true), 0);
      container->Close(true);
    }
    base.Forget()->CloseAndRelease(true);
  }

  std::string fFolder;
  VRefPtr<kelp::VFile> fFile;
  std::vector<uint8_t> fRecord;  // as the builder wrote it
};

TEST_F(LibraryDatabase, OpensForItsMethodsAndTablesAndStoresTheFormListsItMade) {
  std::vector<int32_t> ids;
  {
    auto library = Open(false);
    ASSERT_TRUE(library);
    EXPECT_TRUE(library->IsWritable());
    EXPECT_EQ(library->GetLanguageRoot(), nullptr);
    EXPECT_NE(library->GetMethodIDFromName(VString("Alpha")), -1);
    EXPECT_NE(library->GetMethodIDFromName(VString("Beta")), -1);
    VString name, id;
    library->GetName(name, true);
    library->GetID(id);
    EXPECT_EQ(name, VString("Lib"));
    EXPECT_EQ(id, VString("Lib.Q7B"));
    ASSERT_EQ(library->GetLastTableNo(), 2);
    EXPECT_EQ(pr::GetEntryCount(library->GetParameterRecord()), 2);
    ASSERT_NE(library->GetProjectFormList(), nullptr);
    ids.push_back(library->GetProjectFormList()->GetResourceID());
    for (int16_t n = 1; n <= 2; ++n) {
      VStrataTableProxy* table = library->GetCritHandle(n);
      ASSERT_NE(table, nullptr);
      ASSERT_NE(table->GetFormList(), nullptr) << n;
      EXPECT_EQ(table->GetFormList()->GetCount(), 0);
      ids.push_back(table->GetFormList()->GetResourceID());
      EXPECT_EQ(pr::Get32(library->GetParameterRecord(), pr::EntryField(n, pr::kFormListInEntry)), ids.back());
    }
  }
  // The record and the lists were stored: a read-only opening finds the same lists.
  auto again = Open(true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->IsWritable());
  EXPECT_EQ(again->GetProjectFormList()->GetResourceID(), ids[0]);
  EXPECT_EQ(again->GetCritHandle(1)->GetFormList()->GetResourceID(), ids[1]);
  EXPECT_EQ(again->GetCritHandle(2)->GetFormList()->GetResourceID(), ids[2]);
}

TEST_F(LibraryDatabase, RecordVersionsOutsideSeventeenToTwentyThreeAreRefused) {
  struct Case {
    uint32_t version;
    bool opens;
  };
  static uint32_t sVersion;
  for (const Case& c : {Case{16, false}, Case{17, true}, Case{23, true}, Case{24, false}}) {
    sVersion = c.version;
    EditRecord([](std::vector<uint8_t>& record) { std::memcpy(record.data() + pr::kVersionOffset, &sVersion, 4); });
    EXPECT_EQ(Open(true) != nullptr, c.opens) << c.version;
  }
}

TEST_F(LibraryDatabase, ARecordCountingMoreTablesThanTheStructureIsRefused) {
  EditRecord([](std::vector<uint8_t>& record) { ASSERT_TRUE(pr::GrowToEntries(record, 3)); });
  EXPECT_FALSE(Open(false));
  EXPECT_FALSE(Open(true));
}

}  // namespace
