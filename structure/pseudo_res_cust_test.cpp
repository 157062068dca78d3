// The alternate container beside a structure: empty answers and no file until the first write, the
// file made then and found at the next opening (its handles answered by the manager), read-only structures, and a damaged file told and
// left as it is.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "core/text/legacy_handles.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vfile.h"
#include "structure/headless_dialogs.h"
#include "structure/pseudo_res_cust.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

constexpr uint32_t kText = 0x54455854;  // 'TEXT'
constexpr uint32_t kCreator = 0x51373036;  // 'Q706'

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

class AlternateResources : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = strata_test::MakeFolder("q7-alternate");
    fPath = fFolder + "/app.q7b";
    fAlternatePath = fFolder + "/app.Q7A";
    fFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(fPath))));
    auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    kelp::VError error = kelp::VE_OK;
    CStrataBase* base = engine->CreateBase(fFile.Get(), 2, nullptr, &error);
    ASSERT_TRUE(base);
    ASSERT_EQ(base->CloseAndRelease(true), kelp::VE_OK);
    SetHeadlessDialogsOutput(&fTold);
  }
  void TearDown() override {
    SetHeadlessDialogsOutput(nullptr);
    for (CPseudoResContainer* container : fManager.GetCreatedFiles())
      if (container->GetKind() != kResKindAlternate) container->Close(false);
    strata_test::RemoveFolder(fFolder);
  }
  CPseudoResStrata* Open(bool readOnly) {
    CPseudoResStrata* structure = fManager.OpenStrata(fFile.Get(), nullptr, readOnly);
    if (structure) fManager.SetDBResFalse(structure);
    return structure;
  }

  std::string fFolder, fPath, fAlternatePath;
  VRefPtr<kelp::VFile> fFile;
  CPseudoResManager fManager;
  VString fTold;
};

TEST_F(AlternateResources, MadeAtTheFirstWriteAndFoundAtTheNextOpening) {
  CPseudoResStrata* structure = Open(false);
  ASSERT_TRUE(structure);
  CPseudoCustResStrata* alternate = structure->OpenCustFile(kResKindStructure, kCreator);
  ASSERT_TRUE(alternate);
  EXPECT_EQ(structure->OpenCustFile(kResKindStructure, kCreator), alternate);
  EXPECT_EQ(alternate->GetKind(), kResKindAlternate);
  EXPECT_EQ(alternate->CacheFileKind(), kAlternateFixedKind);
  EXPECT_EQ(fManager.GetCurFile(), structure);  // not in the chain

  // Reads answer as an empty container and make nothing.
  int16_t error = 0;
  EXPECT_FALSE(alternate->FileExists());
  EXPECT_EQ(alternate->GetRes(kText, 1, &error), nullptr);
  EXPECT_EQ(error, kResErrNotFound);
  EXPECT_EQ(alternate->CountRes(), 0);
  EXPECT_EQ(alternate->GetIndTyp(1), kResNoType);
  EXPECT_EQ(alternate->GetTypeList(), nullptr);
  EXPECT_EQ(alternate->UniqueID(kText, &error), 1);
  EXPECT_EQ(error, kResErrNoFreeID);
  EXPECT_FALSE(alternate->FindID(kText, 1));
  EXPECT_FALSE(Exists(fAlternatePath));

  // The first write makes the file.
  ASSERT_EQ(alternate->AddResData("beside", 6, kText, 5, nullptr, nullptr, true), 0);
  EXPECT_TRUE(Exists(fAlternatePath));
  EXPECT_TRUE(alternate->FileExists());
  structure->Close(true);  // closes the alternate container with it

  CPseudoResStrata* again = Open(true);
  ASSERT_TRUE(again);
  CPseudoCustResStrata* found = again->OpenCustFile(kResKindStructure, kCreator);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->FileExists());
  char** data = found->GetRes(kText, 5, &error);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(*data, size_t(gethsize(data))), "beside");
  // Out of the chain, its handles are still the manager's to answer.
  EXPECT_EQ(fManager.FindRes(data), found);
  int32_t id = 0;
  uint32_t type = 0;
  EXPECT_TRUE(fManager.GetResInfo(data, &id, &type));
  EXPECT_EQ(id, 5);
  EXPECT_EQ(type, kText);
  // Read-only with a file: writes are refused by the container.
  EXPECT_EQ(found->AddResData("x", 1, kText, 6, nullptr, nullptr, true), kResErrReadOnly);
  again->Close(true);
  EXPECT_TRUE(fTold.IsEmpty());
}

TEST_F(AlternateResources, AReadOnlyStructureMakesNoAlternateFile) {
  CPseudoResStrata* structure = Open(true);
  ASSERT_TRUE(structure);
  CPseudoCustResStrata* alternate = structure->OpenCustFile(kResKindStructure, kCreator);
  ASSERT_TRUE(alternate);
  EXPECT_TRUE(alternate->IsReadOnly());
  EXPECT_EQ(alternate->AddResData("x", 1, kText, 1, nullptr, nullptr, true), kResErrFailed);
  EXPECT_FALSE(Exists(fAlternatePath));
  structure->Close(true);
}

TEST_F(AlternateResources, ADamagedFileIsToldAndKept) {
  const std::string damaged = "not a structure file at all";
  std::ofstream(fAlternatePath, std::ios::binary) << damaged;
  CPseudoResStrata* structure = Open(false);
  ASSERT_TRUE(structure);
  EXPECT_EQ(structure->OpenCustFile(kResKindStructure, kCreator), nullptr);
  EXPECT_GE(fTold.Find(VString("TBD:Your alternate file is damaged.")), 0);
  EXPECT_EQ(structure->GetAlternateFile(), nullptr);
  std::ifstream in(fAlternatePath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
  // A second call tries again.
  fTold.Clear();
  EXPECT_EQ(structure->OpenCustFile(kResKindStructure, kCreator), nullptr);
  EXPECT_FALSE(fTold.IsEmpty());
  structure->Close(true);
}

}  // namespace
