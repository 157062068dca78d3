// Field operands in method text, on a database written by the builder and opened as the application
// database: the running process reads and writes every kind of field of the record its table
// context holds as current, through the engine.
#include <gtest/gtest.h>

#include <string>

#include "app/shell/application_database.h"
#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/strata_table_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

enum : int16_t { kAlpha = 1, kText, kWord, kLong, kLong8, kReal, kBool, kDate, kDuration, kBlob, kBlob2 };

class FieldOperands : public testing::Test {
 protected:
  // Order matters: the language loads first, then the builder writes the "Things" database and it
  // is opened, then a harness is made over it, and last the table context is looked up. Each step
  // asserts, so a failure stops the fixture before a later step can use a missing object.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-field-operands");
    database_builder::Description description;
    description.tables = {{"Things",
                           {{"Alpha", kStrataField_String, 5},
                            {"Text", kStrataField_Text},
                            {"Word", kStrataField_Word},
                            {"Long", kStrataField_Long},
                            {"Long8", kStrataField_Long8},
                            {"Real", kStrataField_Real},
                            {"Bool", kStrataField_Boolean},
                            {"Date", kStrataField_Time},
                            {"Duration", kStrataField_Duration},
                            {"Blob", kStrataField_Blob},
                            {"Blob2", kStrataField_Blob}}}};
    std::string problem;
    // The builder returns an empty path on failure and leaves its reason in problem, which the
    // next assertion prints.
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Store", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    // Adopt takes over the reference the opener returns, so fDatabase alone releases the database.
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(fStructure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    // gtest evaluates the streamed message only when the assertion fails, so Problems()[0] is read
    // only when the list is not empty.
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    VDBBaseContext* base = fHarness->GetContext()->GetBaseContext();
    ASSERT_TRUE(base);
    // Table 1 is "Things", the only table in the description.
    fTable = base->GetTableContext(fDatabase->GetCritHandle(1), true);
    // Field and CreateRecord go through this context, so the check makes sure the engine's table
    // context is the one in use.
    ASSERT_TRUE(dynamic_cast<VDBTableContext_strata_Table*>(fTable)) << "an engine table context";
  }
  void TearDown() override {
    // The harness was given a raw pointer to the database, so it goes first; the folder is removed
    // only after the database is released.
    fHarness.reset();
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  // The field of the current record as text.
  std::string Field(int16_t field) {
    // GetFieldVValue may hand back a value the caller owns; owned says whether it must be deleted
    // here. A failed read or a null value gives "none", which never matches an expected value.
    const kelp::VValueSingle* value = nullptr;
    bool owned = false;
    if (fTable->GetCurrentRecord()->GetFieldVValue(field, false, &value, &owned) != kDS_OK || !value) return "none";
    VString text;
    value->GetString(text);
    if (owned) delete value;
    return text.ToUTF8();
  }
  // Runs text as a new method.
  int16_t Run(const std::string& text) {
    // Each method gets a fresh name (M1, M2, …) so that no two added methods clash. The harness's
    // result is 0 on success; the tests compare it with 0 or with an error number such as 45.
    std::string name = "M" + std::to_string(++fMethods);
    EXPECT_TRUE(fHarness->AddMethod(name, text));
    return fHarness->Run(name);
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  // Borrowed from the base context in SetUp; the fixture never deletes it.
  VDBTableContext* fTable = nullptr;
  int fMethods = 0;
};

TEST_F(FieldOperands, MethodsReadAndWriteEveryKindOfField) {
  // CreateRecord makes a current record; without one, writes are ignored, as a later test checks.
  ASSERT_TRUE(fTable->CreateRecord(0));
  EXPECT_EQ(Run("[Things]Alpha:=\"abcdefgh\"\n"
                "[Things]Text:=\"long text\"\n"
                "[Things]Word:=12\n"
                "[Things]Long:=70000\n"
                "[Things]Long8:=5000000000\n"
                "[Things]Real:=2.5\n"
                "[Things]Bool:=(1=1)\n"
                "[Things]Date:=!2024-03-05!\n"
                "[Things]Duration:=?10:20:30?\n"),
            0)
      << fHarness->ErrorsText();
  EXPECT_EQ(Field(kAlpha), "abcdefgh");
  EXPECT_EQ(Field(kText), "long text");
  EXPECT_EQ(Field(kWord), "12");
  EXPECT_EQ(Field(kLong), "70000");
  EXPECT_EQ(Field(kLong8), "5000000000");
  EXPECT_EQ(Field(kReal), "2.5");
  EXPECT_EQ(Field(kBool), "true");
  // Dates come back as ISO 8601 timestamps at midnight UTC and durations as ISO 8601 periods, so
  // 10:20:30 reads as PT10H20M30S.
  EXPECT_EQ(Field(kDate), "2024-03-05T00:00:00.000Z");
  EXPECT_EQ(Field(kDuration), "PT10H20M30S");
  ASSERT_TRUE(fTable->SaveCurrentRecord(0));

  const uint8_t bytes[] = {1, 2, 3};
  // The blob is written straight through the engine; the method then copies it into Blob2 by way
  // of a variable, and its size is checked afterwards.
  ASSERT_EQ(fTable->GetCurrentRecord()->SetFieldBlobData(kBlob, bytes, sizeof bytes), kDS_OK);
  EXPECT_EQ(Run("vAlpha:=[Things]Alpha\n"
                "vText:=[Things]Text+\"!\"\n"
                "vWord:=[Things]Word+1\n"
                "vLong:=[Things]Long\n"
                "vLong8:=[Things]Long8\n"
                "vReal:=[Things]Real*2\n"
                "vBool:=[Things]Bool\n"
                "vDate:=[Things]Date+1\n"
                "vDuration:=[Things]Duration\n"
                "vBlob:=[Things]Blob\n"
                "[Things]Blob2:=vBlob\n"
                "[Things]Text[[1]]:=\"L\"\n"),
            0)
      << fHarness->ErrorsText();
  EXPECT_EQ(fHarness->Var("vAlpha"), "'abcdefgh'");
  EXPECT_EQ(fHarness->Var("vText"), "'long text!'");
  // The harness marks reals with a trailing r: Word plus one comes back as the real 13 and Real
  // times two as 5r, while Long read alone stays the integer 70000.
  EXPECT_EQ(fHarness->Var("vWord"), "13r");
  EXPECT_EQ(fHarness->Var("vLong"), "70000");
  EXPECT_EQ(fHarness->Var("vReal"), "5r");
  EXPECT_EQ(fHarness->Var("vBool"), "true");
  EXPECT_EQ(fHarness->Var("vBlob"), "blob 3");
  // Date, duration and long8 values are only checked for being defined, not for their text.
  EXPECT_NE(fHarness->Var("vDate"), "undefined");
  EXPECT_NE(fHarness->Var("vDuration"), "undefined");
  EXPECT_NE(fHarness->Var("vLong8"), "undefined");
  size_t size = 0;
  EXPECT_EQ(fTable->GetCurrentRecord()->GetFieldBlobSize(kBlob2, &size), kDS_OK);
  EXPECT_EQ(size, 3u);
  // Appending "!" to vText left the field as it was; only the [[1]] write changed it, turning
  // "long text" into "Long text".
  EXPECT_EQ(Field(kText), "Long text") << "a character written in place";
}

TEST_F(FieldOperands, WithoutARecordFieldsReadEmptyAndWritesAreIgnored) {
  // No CreateRecord here, so the null record is current: the write of 3 is dropped, and the reads
  // give each kind's empty value, 0 and ''.
  EXPECT_EQ(Run("[Things]Long:=3\nvLong:=[Things]Long\nvText:=[Things]Text\n"), 0) << fHarness->ErrorsText();
  EXPECT_EQ(fHarness->Var("vLong"), "0");
  EXPECT_EQ(fHarness->Var("vText"), "''");
  // With the error method off, the failing run returns its error number, 45 here, rather than
  // running an error handler.
  fHarness->SetErrorMethodEnabled(false);
  EXPECT_EQ(Run("[Things]Text[[1]]:=\"x\"\n"), 45) << "a character of the null record is refused";
}

TEST_F(FieldOperands, AValueOfAnotherKindIsRefusedAndWritesNothing) {
  ASSERT_TRUE(fTable->CreateRecord(0));
  fHarness->SetErrorMethodEnabled(false);
  // A string is refused for a long field, and the field keeps its empty value 0.
  EXPECT_NE(Run("[Things]Long:=\"text\"\n"), 0);
  EXPECT_EQ(Field(kLong), "0");
  EXPECT_EQ(Run("[Things]Long:=41.6\n"), 0) << "a real is converted";
  // The conversion rounds: 41.6 becomes 42, not 41.
  EXPECT_EQ(Field(kLong), "42");
}

TEST_F(FieldOperands, PointersToFieldsReadAndWriteTheCurrentRecord) {
  ASSERT_TRUE(fTable->CreateRecord(0));
  EXPECT_EQ(Run("vP:=->[Things]Real\nvP->:=1.25\nvR:=vP->\n"), 0) << fHarness->ErrorsText();
  // A pointer to a field is described by the field it names; writing through it and reading back
  // both use the current record.
  EXPECT_EQ(fHarness->Var("vP"), "pointer ->[Things]Real");
  EXPECT_EQ(Field(kReal), "1.25");
  EXPECT_EQ(fHarness->Var("vR"), "1.25r");
}

TEST_F(FieldOperands, FieldSourcesReadAndWriteTheCurrentRecord) {
  // The source is made before any record exists and is used on both sides of CreateRecord, so it
  // follows whatever record is current at each call. kDSOption_Convert lets it take values of
  // another kind.
  auto source = VRefPtr<VDataSource>::Adopt(new VDataSource_field(fTable, kLong, kDSOption_Convert));
  int32_t value = 9;
  EXPECT_EQ(source->GetLong(&value), kDS_OK);
  // The 9 put in value beforehand is overwritten, which shows the read stored the empty value.
  EXPECT_EQ(value, 0) << "the null record's empty value";
  ASSERT_TRUE(fTable->CreateRecord(0));
  uint32_t stamp = source->GetStamp();
  // The real 6.6 is rounded to 7 on the way into the long field, and the write changes the
  // source's stamp.
  EXPECT_EQ(source->SetReal(6.6), kDS_OK);
  EXPECT_EQ(Field(kLong), "7");
  EXPECT_NE(source->GetStamp(), stamp);
  EXPECT_EQ(source->GetLong(&value), kDS_OK);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(source->GetValueKind(), kCV_Longint);
  // Converting still refuses text for a long field: the call reports a kind mismatch and the field
  // stays 7.
  EXPECT_EQ(source->SetString(VString("x")), kDS_KindMismatch);
  EXPECT_EQ(Field(kLong), "7");
}

}  // namespace
