// The test database of the method commands' tests: a builder-made database with tables, project
// methods, a database method, a trigger, project and table forms, and a process running on it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/shell/application_database.h"
#include "commands/methods/method_lookup.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/verror.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/parameter_record.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

namespace method_test {

using kelp::VRefPtr;
using kelp::VString;
namespace pr = parameter_record;

inline rform FormRecord(const char* name, int32_t methodID) {
  rform record;
  std::memset(&record, 0, sizeof record);
  record.name[0] = uint8_t(std::strlen(name));
  std::memcpy(record.name + 1, name, record.name[0]);
  record.methodID = methodID;
  return record;
}

// A database with tables Customers, Invoices and Archive (in the trash), the project methods
// AddContact and Old (in the trash), the database method onStartup, a trigger for Customers, the
// project forms Entry (no form method) and Dialog (form method 77) and the Customers form Input
// (form method 55); with the harness's process running on it.
class MethodDatabase : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-method-lookup");
    database_builder::Description description;
    description.tables = {{"Customers", {{"Name", kStrataField_String, 40}}},
                          {"Invoices", {{"Total", kStrataField_Real}}},
                          {"Archive", {{"Note", kStrataField_String, 40}}}};
    description.projectMethods = {{"AddContact", "$0:=1"}, {"Old", "$0:=2"}};
    description.databaseMethods = {{1, "$0:=3"}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Methods", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    VQ7Database::SetApplicationDatabase(fDatabase.Get());
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];

    VMethodList_resource* methods = fDatabase->GetMethodList();
    ASSERT_TRUE(methods->SetMethodName(fDatabase->GetMethodIDFromName(VString("Old")), VString("(Old"), nullptr));
    ASSERT_EQ(methods->UpdateTrashedBits(), 0);
    ASSERT_TRUE(fDatabase->GetCritHandle(3)->SetTrashedFlag(true, nullptr));
    std::vector<uint8_t>& record = fDatabase->GetParameterRecordForEdit();
    ASSERT_TRUE(pr::GrowToEntries(record, 3));
    pr::Set32(record, pr::EntryField(1, pr::kTriggerInEntry), 900);
    ASSERT_EQ(fDatabase->GetTriggerMethodID(fDatabase->GetCritHandle(1)), 900);
    ASSERT_NE(fDatabase->GetProjectFormList(), nullptr);
    ASSERT_TRUE(fDatabase->GetProjectFormList()->AddFormWithLegacyInfo(70, FormRecord("Entry", 0), nullptr));
    ASSERT_TRUE(fDatabase->GetProjectFormList()->AddFormWithLegacyInfo(71, FormRecord("Dialog", 77), nullptr));
    VFormList* customers = fDatabase->GetTableFormList(fDatabase->GetCritHandle(1));
    ASSERT_NE(customers, nullptr);
    ASSERT_TRUE(customers->AddFormWithLegacyInfo(72, FormRecord("Input", 55), nullptr));

    fBlock = std::make_unique<calcblock>(fHarness->GetContext(), nullptr, 0, nullptr);
    fLink.fBlock = fBlock.get();
  }
  void TearDown() override {
    fBlock.reset();
    fHarness.reset();
    if (VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  // Resolves text; the descriptor (or null), the error raised, and the "path" of that error.
  struct Resolution {
    VRefPtr<VCodeDescriptor> descriptor;
    int16_t error = 0;
    std::string errorPath;
    size_t raised = 0;
  };
  Resolution Resolve(const char* text, VCodeDescriptorSearchContext& context, runtimeq7Link* link = nullptr) {
    Resolution out;
    kelp::StErrorContextInstaller errors(false);
    out.descriptor = VRefPtr<VCodeDescriptor>::Adopt(
        RetainCodeDescriptor(link ? link : &fLink, VMethodPath(VString(text)), context, &out.error));
    out.raised = errors.GetContext().GetCount();
    if (kelp::VErrorBase* last = errors.GetContext().GetLast()) out.errorPath = last->GetParameter(VString("path")).ToUTF8();
    return out;
  }

  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  std::unique_ptr<calcblock> fBlock;
  runtimeq7Link fLink;
};

// Another process holding the project method list until told to let go.
class OtherProcess {
 public:
  explicit OtherProcess(VQ7Database* database) {
    fThread = std::thread([this, database] {
      VMethodResourcesUserLock locks(database, 0);
      fStage = locks.AcquireProjectMethodList() ? 1 : -1;
      while (!fRelease) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (fStage == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~OtherProcess() { Release(); }
  bool Holds() const { return fStage == 1; }
  void Release() {
    fRelease = true;
    if (fThread.joinable()) fThread.join();
  }
  void ReleaseAfter(std::chrono::milliseconds delay) {
    fReleaser = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      fRelease = true;
    });
  }
  void Join() {
    if (fReleaser.joinable()) fReleaser.join();
    Release();
  }

 private:
  std::atomic<int> fStage{0};
  std::atomic<bool> fRelease{false};
  std::thread fThread;
  std::thread fReleaser;
};

}  // namespace method_test
