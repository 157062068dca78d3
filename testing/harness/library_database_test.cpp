// Library databases, on structures written to disk by the builder: opened for their methods and
// tables, with the form lists a structure lacks made and stored, read-only on request, and refused
// for parameters records of versions outside 17 to 23 or counting more tables than the structure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/q7_database_library.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "structure/form_list.h"
#include "structure/parameter_record.h"
#include "structure/pseudo_resources.h"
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
  }
  void TearDown() override { strata_test::RemoveFolder(fFolder); }

  VRefPtr<VQ7Database_Library> Open(bool readOnly) {
    kelp::StErrorContextInstaller errors(false);
    return VRefPtr<VQ7Database_Library>::Adopt(VQ7Database_Library::Open(fFile.Get(), readOnly));
  }

  // Rewrites the stored parameters record through a writable library.
  void EditRecord(void (*edit)(std::vector<uint8_t>&)) {
    auto library = Open(false);
    ASSERT_TRUE(library);
    std::vector<uint8_t> record = library->GetParameterRecord();
    edit(record);
    CPseudoResContainer* container = library->GetResourceManager()->GetDBResFile();
    ASSERT_EQ(container->AddResData(record.data(), int32_t(record.size()), pr::kType, pr::kCurrentID, nullptr, nullptr, true), 0);
  }

  std::string fFolder;
  VRefPtr<kelp::VFile> fFile;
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
