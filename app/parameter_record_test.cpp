// The parameters record: validity, the write with its previous version, the restoration question,
// and the editing scope.
#include "app/parameter_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/new_structure.h"
#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "engine/strata_manager.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "testing/support/engine/strata_test_support.h"
#include "structure/headless_dialogs.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
namespace pr = parameter_record;

// Makes a zeroed record of size bytes with the 16-bit signature at offset 0 and the entry count at
// offset 2, in machine byte order. A size too small for a field skips that field, so size 0 gives
// an empty record.
std::vector<uint8_t> Record(size_t size, int16_t signature, int16_t entries) {
  std::vector<uint8_t> record(size, 0);
  if (size >= 2) std::memcpy(record.data(), &signature, 2);
  if (size >= 4) std::memcpy(record.data() + 2, &entries, 2);
  return record;
}

// The cases follow one rule: signature 4444, a non-negative entry count, and at least 94 bytes
// plus 24 per entry. One entry needs 118 bytes, so 117 fails. Two entries need 142 bytes, so a
// 200-byte record passes, which shows extra bytes are allowed.
TEST(ParameterRecord, Validity) {
  struct Case {
    size_t size;
    int16_t signature;
    int16_t entries;
    bool valid;
  };
  const Case cases[] = {
      {94, 4444, 0, true},    {93, 4444, 0, false},  {0, 0, 0, false},       {94, 4443, 0, false},
      {94, 4444, 1, false},   {118, 4444, 1, true},  {117, 4444, 1, false},  {94, 4444, -1, false},
      {200, 4444, 2, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pr::IsValid(Record(c.size, c.signature, c.entries)), c.valid)
        << c.size << " " << c.signature << " " << c.entries;
}

// Entries are 24-byte blocks after the 94-byte head, numbered from 1. Growing to 3 entries gives
// 94 + 72 = 166 bytes. Entry 3 starts at 94 + 2 × 24 = 142, and its trigger field sits 16 bytes
// in, at 158. Reads past the end give 0. Growing to fewer entries than the record holds keeps the
// count. A record shorter than the head cannot grow.
TEST(ParameterRecord, FieldsAndGrowth) {
  std::vector<uint8_t> record = Record(94, 4444, 0);
  pr::Set32(record, pr::kVersionOffset, 23);
  EXPECT_EQ(pr::GetVersion(record), 23u);
  EXPECT_TRUE(pr::GrowToEntries(record, 3));
  EXPECT_EQ(record.size(), 94u + 3 * 24);
  EXPECT_EQ(pr::GetEntryCount(record), 3);
  EXPECT_TRUE(pr::IsValid(record));
  pr::Set32(record, pr::EntryField(3, pr::kTriggerInEntry), 7);
  EXPECT_EQ(pr::Get32(record, 94 + 48 + 16), 7);
  EXPECT_EQ(pr::Get32(record, 1000), 0);  // past the end
  EXPECT_TRUE(pr::GrowToEntries(record, 2));  // already holds them
  EXPECT_EQ(pr::GetEntryCount(record), 3);
  std::vector<uint8_t> shorter(10, 0);
  EXPECT_FALSE(pr::GrowToEntries(shorter, 1));
}

// A database over a new writable structure with the default design resources.
class ParameterRecordOfADatabase : public testing::Test {
 protected:
  // The resource container is opened writable (readOnly false) before SetNewBasePrefs, because the
  // defaults are written into it. Alerts go to fAlerts instead of dialogs, so the tests can read
  // their texts.
  void SetUp() override {
    fFolder = strata_test::MakeFolder("q7-parameter-record");
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    VRefPtr<CStrataBase> base = strata_test::CreateBase(*manager, fFolder, "Shop", {{"Name", 10}});
    ASSERT_TRUE(base);
    fDatabase = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    fDatabase->OpenStructure(base.Get());
    fContainer = fDatabase->OpenResources(base.Get(), false);
    ASSERT_NE(fContainer, nullptr);
    ASSERT_TRUE(SetNewBasePrefs(fContainer));
    fDatabase->SetWritable(true);
    SetHeadlessDialogsOutput(&fAlerts);
  }
  // The alert output is detached before fAlerts ends with the fixture. The database is released
  // before the folder is removed, so its containers are closed first.
  void TearDown() override {
    SetHeadlessDialogsOutput(nullptr);
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  // Reads the stored resource straight from the container, not the database's copy in memory. A
  // missing resource gives an empty vector.
  std::vector<uint8_t> Stored(int32_t id) {
    int16_t error = 0;
    char** handle = fContainer->GetRes(pr::kType, id, &error);
    return handle ? std::vector<uint8_t>(*handle, *handle + gethsize(handle)) : std::vector<uint8_t>();
  }
  // Writes over the stored resource behind the database, which keeps its own copy.
  void Store(int32_t id, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(fContainer->AddResData(bytes.data(), int32_t(bytes.size()), pr::kType, id, nullptr, nullptr, true), 0);
  }
  std::string Alerts() { return fAlerts.ToUTF8(); }

  std::string fFolder;
  VRefPtr<VQ7Database> fDatabase;
  CPseudoResContainer* fContainer = nullptr;
  VString fAlerts;
};

// The default record reads back at version 22, with no previous version stored yet. The scope
// grows the record to one entry (118 bytes) and sets version 23. Its end writes the previous
// version and then the current one, so both stored copies equal the record in memory.
TEST_F(ParameterRecordOfADatabase, ANewStructureRecordReadsBackAndWritesItsPreviousVersionFirst) {
  ASSERT_TRUE(InitParameterRecord(fDatabase.Get()));
  EXPECT_EQ(pr::GetVersion(fDatabase->GetParameterRecord()), 22u);
  EXPECT_TRUE(Stored(pr::kPreviousID).empty());
  {
    StParamEdit edit(fDatabase.Get(), 1);
    ASSERT_NE(edit.GetRecord(), nullptr);
    ASSERT_TRUE(pr::GrowToEntries(*edit.GetRecord(), 1));
    pr::Set32(*edit.GetRecord(), pr::kVersionOffset, 23);
  }
  EXPECT_EQ(Stored(pr::kCurrentID), fDatabase->GetParameterRecord());
  EXPECT_EQ(Stored(pr::kPreviousID), Stored(pr::kCurrentID));
  EXPECT_EQ(Stored(pr::kCurrentID).size(), 118u);
  // The settings are rebuilt so that the new tokenization level reaches WithDotSyntax.
  fDatabase->_Init_Settings();
  EXPECT_TRUE(fDatabase->WithDotSyntax());  // the new version reached the language options

  // A scope flushed without writing leaves storage alone; its end then writes nothing.
  std::vector<uint8_t> before = Stored(pr::kCurrentID);
  {
    StParamEdit edit(fDatabase.Get(), 2);
    ASSERT_NE(edit.GetRecord(), nullptr);
    pr::Set32(*edit.GetRecord(), pr::kProjectFormListOffset, 99);
    // Flush(false) lets the lock go without writing and clears the record, so the end of the scope
    // writes nothing.
    edit.Flush(false);
    EXPECT_EQ(edit.GetRecord(), nullptr);
  }
  EXPECT_EQ(Stored(pr::kCurrentID), before);
  EXPECT_TRUE(Alerts().empty()) << Alerts();
}

// A 93-byte record is damaged. Without the user choosing the previous version, the stored record
// stays as it was. Later steps give a previous version with a bad signature, then remove it, and
// check each alert text.
TEST_F(ParameterRecordOfADatabase, ADamagedRecordIsNotRestoredWithoutTheUser) {
  ASSERT_TRUE(InitParameterRecord(fDatabase.Get()));
  ASSERT_TRUE(WriteParameterRecord(fDatabase.Get()));
  std::vector<uint8_t> damaged = Record(93, 4444, 0);
  Store(pr::kCurrentID, damaged);
  EXPECT_FALSE(InitParameterRecord(fDatabase.Get()));
  EXPECT_NE(Alerts().find("Do you want to use its previous version?"), std::string::npos) << Alerts();
  EXPECT_EQ(Stored(pr::kCurrentID), damaged);

  Store(pr::kPreviousID, Record(94, 1, 0));
  fAlerts.Clear();
  EXPECT_FALSE(InitParameterRecord(fDatabase.Get()));
  EXPECT_NE(Alerts().find("Both PRQ7 resource and its previous version are damaged!"), std::string::npos) << Alerts();

  ASSERT_EQ(fContainer->RemoveResource(pr::kType, pr::kPreviousID), 0);
  fAlerts.Clear();
  EXPECT_FALSE(InitParameterRecord(fDatabase.Get()));
  EXPECT_NE(Alerts().find("no previous version available"), std::string::npos) << Alerts();
  EXPECT_EQ(Stored(pr::kCurrentID), damaged);
}

// Clearing the first signature byte damages the record in memory. The write is refused before
// anything is stored: the current copy is unchanged and no previous version appears.
TEST_F(ParameterRecordOfADatabase, ARecordDamagedInMemoryIsNeverWritten) {
  ASSERT_TRUE(InitParameterRecord(fDatabase.Get()));
  std::vector<uint8_t> stored = Stored(pr::kCurrentID);
  std::vector<uint8_t> record = fDatabase->GetParameterRecord();
  record[0] = 0;
  fDatabase->SetParameterRecord(record);
  EXPECT_FALSE(WriteParameterRecord(fDatabase.Get()));
  EXPECT_NE(Alerts().find("PRQ7 resource has been damaged in memory!"), std::string::npos) << Alerts();
  EXPECT_EQ(Stored(pr::kCurrentID), stored);
  EXPECT_TRUE(Stored(pr::kPreviousID).empty());
}

// A read-only database keeps the record it holds (version 22). Once writable, the reload picks up
// the stored record, whose version field is 0.
TEST_F(ParameterRecordOfADatabase, AReadOnlyDatabaseEditsWhatItHoldsWithoutReloading) {
  ASSERT_TRUE(InitParameterRecord(fDatabase.Get()));
  Store(pr::kCurrentID, Record(94, 4444, 0));  // changed in storage behind the database
  fDatabase->SetWritable(false);
  ReloadParameterRecord(fDatabase.Get());
  EXPECT_EQ(pr::GetVersion(fDatabase->GetParameterRecord()), 22u);
  fDatabase->SetWritable(true);
  ReloadParameterRecord(fDatabase.Get());
  EXPECT_EQ(pr::GetVersion(fDatabase->GetParameterRecord()), 0u);
}

}  // namespace
