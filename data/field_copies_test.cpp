// Copies between fields and values: field references through subtable levels, the automatic filling
// of foreign keys from the related current records, and reading and assigning fields of a process's
// current records, also from method text through the field sources of command parameters.
#include "data/field_copies.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/shell/application_database.h"
#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/field_data_source.h"
#include "data/strata_base_context.h"
#include "data/strata_table_context.h"
#include "engine/strata_context.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_bag_keys.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/data/source_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;
using source_tests::Longint;
using source_tests::Text;

namespace {

// ------------------------------------------------------------------------------------------------
// Relations and subtables, on a data context of the test

// Customers: 1 Name (alpha 30), 2 Code, 3 Number, 4 Orders (subtable: 1 Master, 2 Qty).
// Invoices: 1 Customer -> Code (fills itself), 2 Label -> Name (fills itself, another kind),
// 3 Other -> Number (does not fill itself), 4 Total.
VRefPtr<VValueBag> RelatedStructure() {
  auto bag = structure_test::MakeStructureBag(
      {{"Customers",
        {{"Name", kStrataField_String, 30},
         {"Code", kStrataField_Long},
         {"Number", kStrataField_Long},
         {"Orders", kStrataField_SubTable, 0, "Customers_Orders"}}},
       {"Customers_Orders", {{"Master", kStrataField_SubTableKey}, {"Qty", kStrataField_Word}}},
       {"Invoices",
        {{"Customer", kStrataField_Long},
         {"Label", kStrataField_Long},
         {"Other", kStrataField_Long},
         {"Total", kStrataField_Real}}}});
  auto autoFill = VRefPtr<VValueBag>::Adopt(new VValueBag);
  StrataBagKeys::entry_autofill.Set(autoFill.Get(), true);
  bag->AddElement("relation",
                  structure_test::MakeRelation("Invoices", "Customer", "Customers", "Code", autoFill.Get()).Get());
  bag->AddElement("relation",
                  structure_test::MakeRelation("Invoices", "Label", "Customers", "Name", autoFill.Get()).Get());
  bag->AddElement("relation", structure_test::MakeRelation("Invoices", "Other", "Customers", "Number").Get());
  return bag;
}

enum : int16_t { kCustomerName = 1, kCustomerCode, kCustomerNumber, kCustomerOrders };
enum : int16_t { kInvoiceCustomer = 1, kInvoiceLabel, kInvoiceOther, kInvoiceTotal };

class RelatedFieldsTest : public ::testing::Test {
 protected:
  RelatedFieldsTest() : fDb(RelatedStructure(), true) {}
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady()) << fDb.GetStructureError();
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fProcess = VRefPtr<CStrataContext>::Adopt(fManager->NewContext());
    auto engine = VRefPtr<CStrataBaseContext>::Adopt(fProcess->RetainBaseContext(fDb.Base(), true));
    fBase = VRefPtr<VDBBaseContext_strata>::Adopt(new VDBBaseContext_strata(nullptr, engine.Get()));
    fCustomers = fBase->GetTableContext(fDb.Table("Customers"), true);
    fInvoices = fBase->GetTableContext(fDb.Table("Invoices"), true);
    ASSERT_TRUE(fCustomers && fInvoices);
  }
  void TearDown() override {
    if (fBase) fBase->ReleaseDependencies();
    fBase = nullptr;
    fProcess = nullptr;
  }

  // A saved customer, left current.
  void MakeCustomer(const char* name, int32_t code, int32_t number) {
    ASSERT_TRUE(fCustomers->CreateRecord(0));
    VDBRecord* record = fCustomers->GetCurrentRecord();
    ASSERT_EQ(record->SetFieldString(kCustomerName, VString(name)), kDS_OK);
    ASSERT_EQ(record->SetFieldValue(kCustomerCode, Longint(code), 0), kDS_OK);
    ASSERT_EQ(record->SetFieldValue(kCustomerNumber, Longint(number), 0), kDS_OK);
    ASSERT_TRUE(fCustomers->SaveCurrentRecord(0));
  }
  // A new invoice whose fields hold sentinel, made current.
  void NewInvoice(int32_t sentinel) {
    ASSERT_TRUE(fInvoices->CreateRecord(0));
    for (int16_t field : {kInvoiceCustomer, kInvoiceLabel, kInvoiceOther})
      ASSERT_EQ(fInvoices->GetCurrentRecord()->SetFieldValue(field, Longint(sentinel), 0), kDS_OK);
  }
  int32_t InvoiceField(int16_t field) {
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    EXPECT_EQ(fInvoices->GetCurrentRecord()->GetFieldValue(field, false, &cell), kDS_OK);
    int32_t value = -1;
    EXPECT_TRUE(CVToLong(cell, &value, false));
    DisposeCV(cell);
    return value;
  }

  structure_test::TestDatabase fDb;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<VDBBaseContext_strata> fBase;
  VDBTableContext* fCustomers = nullptr;
  VDBTableContext* fInvoices = nullptr;
};

// Makes Smith with Code 12 and Number 7 the current customer, and fills an invoice's three long
// fields with -5. After updatechamps only Customer reads 12. Label relates to an alpha field and
// Other has no autofill bag, so both keep the sentinel.
TEST_F(RelatedFieldsTest, AutoFillTakesTheRelatedCurrentRecordsKey) {
  MakeCustomer("Smith", 12, 7);
  NewInvoice(-5);
  updatechamps(fInvoices);
  EXPECT_EQ(InvoiceField(kInvoiceCustomer), 12);
  EXPECT_EQ(InvoiceField(kInvoiceLabel), -5) << "a relation to a field of another kind is left alone";
  EXPECT_EQ(InvoiceField(kInvoiceOther), -5) << "a relation without automatic filling is left alone";
  // The key that updatechamps wrote is flagged as modified on the invoice record, as if the user
  // had typed it.
  EXPECT_TRUE(fInvoices->GetCurrentRecord()->IsFieldModified(kInvoiceCustomer));

  // No current customer: the key takes the empty value.
  ASSERT_TRUE(fCustomers->UnloadCurrentRecord(false));
  NewInvoice(-5);
  updatechamps(fInvoices);
  EXPECT_EQ(InvoiceField(kInvoiceCustomer), 0);
  EXPECT_EQ(InvoiceField(kInvoiceOther), -5);

  // The related table's context is made when the process has none yet.
  fBase->ReleaseDependencies();
  fInvoices = fBase->GetTableContext(fDb.Table("Invoices"), true);
  NewInvoice(-5);
  updatechamps(fInvoices);
  EXPECT_EQ(InvoiceField(kInvoiceCustomer), 0);
  EXPECT_NE(fBase->GetTableContext(fDb.Table("Customers"), false), nullptr);

  // A null table context must be accepted and change nothing.
  updatechamps(nullptr);  // nothing to fill
}

// convcrit2 turns a table number, field, subtable depth and path into a table proxy and field
// number. Table number 0 means the default table. For {Customers, 4, 1}, field 4 is the subtable
// Orders, so the table becomes the orders proxy and the field is path[0] = 2, Qty.
TEST_F(RelatedFieldsTest, FieldReferencesCrossSubtableLevels) {
  VStrataTableProxy* customers = fDb.Table("Customers");
  VStrataTableProxy* invoices = fDb.Table("Invoices");
  VStrataTableProxy* orders = customers->GetSubTable(kCustomerOrders);
  ASSERT_NE(orders, nullptr);
  // The path holds one field number per subtable level; with levels 1 only its first entry, 2, is
  // read.
  const int16_t path[kMaxFieldLevels] = {2, 0, 0, 0, 0};
  struct Case {
    int16_t tableNumber;
    int16_t field;
    int16_t levels;
    VStrataTableProxy* defaultTable;
    VStrataTableProxy* table;
    int16_t answer;
  };
  const Case cases[] = {
      {0, 4, 0, invoices, invoices, 4},                                          // the default table
      {customers->GetTableNumber(), 2, 0, invoices, customers, 2},               // a table by number
      {customers->GetTableNumber(), kCustomerOrders, 1, nullptr, orders, 2},     // through a subtable
      {0, kCustomerOrders, 1, customers, orders, 2},
      {customers->GetTableNumber(), kCustomerCode, 1, nullptr, nullptr, 0},      // not a subtable field
      {0, 4, 0, nullptr, nullptr, 0},                                            // no table at all
      {999, 1, 0, invoices, nullptr, 0},                                         // no such table
  };
  for (const Case& c : cases) {
    // table and field start as invoices and -1, so every case shows that convcrit2 overwrites both
    // outputs, failures included.
    VStrataTableProxy* table = invoices;
    int16_t field = -1;
    convcrit2(c.tableNumber, c.field, c.levels, path, &table, &field, c.defaultTable);
    EXPECT_EQ(table, c.table) << c.tableNumber << "/" << c.field << "/" << c.levels;
    EXPECT_EQ(field, c.answer) << c.tableNumber << "/" << c.field << "/" << c.levels;
  }
}

// ------------------------------------------------------------------------------------------------
// Reading and assigning fields in a process, and method text over field sources

enum : int16_t { kAlpha = 1, kText, kWord, kLong, kLong8, kReal, kBool, kDate, kDuration, kBlob, kObject };

class ProcessFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The language must be loaded before the harness is made. The database is built on disk in its
    // own folder and then opened from the structure file.
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-field-copies");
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
                            {"Object", kStrataField_Object}}}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Copies", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(fStructure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    // gtest streams the message only when the assertion fails, so Problems()[0] is read only when
    // the list is not empty.
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    // Table 1 is Things, the only table in the description; its field numbers follow the kAlpha..
    // enum.
    fProxy = fDatabase->GetCritHandle(1);
    VDBBaseContext* base = fHarness->GetContext()->GetBaseContext();
    ASSERT_TRUE(base);
    fTable = base->GetTableContext(fProxy, true);
    // The process's table context must be the strata table kind. The field-source test later
    // reaches the engine through it.
    ASSERT_TRUE(dynamic_cast<VDBTableContext_strata_Table*>(fTable));
  }
  void TearDown() override {
    // The harness is reset before the database pointer is dropped and the folder removed, so
    // nothing still uses the files.
    fHarness.reset();
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  // Fills the current record: Alpha "abc", Text "long text", Word 7, Long 70000, Long8 5e9, Real 2.5,
  // Bool true, Date 2024-03-05, Duration 10:20:30.
  void FillRecord() {
    VDBRecord* record = fTable->GetCurrentRecord();
    ASSERT_EQ(record->SetFieldString(kAlpha, VString("abc")), kDS_OK);
    ASSERT_EQ(record->SetFieldString(kText, VString("long text")), kDS_OK);
    ASSERT_EQ(record->SetFieldVValue(kWord, new kelp::VWord(7), 2), kDS_OK);
    ASSERT_EQ(record->SetFieldValue(kLong, Longint(70000), 0), kDS_OK);
    ASSERT_EQ(record->SetFieldVValue(kLong8, new kelp::VLong8(5000000000LL), 2), kDS_OK);
    ASSERT_EQ(record->SetFieldVValue(kReal, new kelp::VReal(2.5), 2), kDS_OK);
    ASSERT_EQ(record->SetFieldVValue(kBool, new kelp::VBoolean(true), 2), kDS_OK);
    kelp::VTime date;
    ASSERT_TRUE(date.FromUTCTime(2024, 3, 5));
    ASSERT_EQ(record->SetFieldVValue(kDate, new kelp::VTime(date), 2), kDS_OK);
    kelp::VDuration duration;
    // 37230 seconds is 10 h 20 min 30 s (36000 + 1200 + 30), the "PT10H20M30S" read back in the
    // last test.
    duration.FromNbSeconds(37230);
    ASSERT_EQ(record->SetFieldVValue(kDuration, new kelp::VDuration(duration), 2), kDS_OK);
  }
  // movecrit into a cell that starts as request (kind and declared length), described.
  std::string Move(int16_t field, bool keepKind, ChampVar request) {
    movecrit(fProxy, field, &request, fHarness->GetContext(), keepKind);
    std::string described = DescribeValue(request);
    DisposeCV(request);
    return described;
  }
  std::string Field(int16_t field) {
    const kelp::VValueSingle* value = nullptr;
    bool owned = false;
    // The record may hand back a value the caller owns, which is then deleted. "none" stands for a
    // failed read or no value.
    if (fTable->GetCurrentRecord()->GetFieldVValue(field, false, &value, &owned) != kDS_OK || !value) return "none";
    VString text;
    value->GetString(text);
    if (owned) delete value;
    return text.ToUTF8();
  }
  int16_t Run(const std::string& text) {
    // Each call adds a method under a new name (M1, M2, ...) so that methods never collide. The
    // harness result is returned, and 0 is what the tests expect on success.
    std::string name = "M" + std::to_string(++fMethods);
    EXPECT_TRUE(fHarness->AddMethod(name, text));
    return fHarness->Run(name);
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  VStrataTableProxy* fProxy = nullptr;
  VDBTableContext* fTable = nullptr;
  int fMethods = 0;
};

TEST_F(ProcessFieldsTest, ReadingAsTheInterpreterHoldsValues) {
  ASSERT_TRUE(fTable->CreateRecord(0));
  FillRecord();
  struct Case {
    int16_t field;
    const char* value;
  };
  const Case cases[] = {{kWord, "7r"},          {kLong, "70000r"}, {kLong8, "5000000000r"},
                        {kReal, "2.5r"},        {kAlpha, "'abc'"}, {kText, "'long text'"},
                        {kBool, "true"},        {kDuration, "kind 11"}, {kBlob, "blob 0"}};
  // With keepKind false, Word, Long and Long8 all read back as reals (the "r" suffix). Alpha and
  // Text read back as quoted texts, Duration as value kind 11, and the empty blob as "blob 0".
  for (const Case& c : cases) EXPECT_EQ(Move(c.field, false, test_cells::Empty()), c.value) << c.field;
  ChampVar date = test_cells::Empty();
  movecrit(fProxy, kDate, &date, fHarness->GetContext(), false);
  ASSERT_EQ(date.kind, kCV_Date);
  datum day = CVGet<datum>(date, kCVOff_Payload);
  // The date is checked by its parts: 2024*10000 + 3*100 + 5 = 20240305.
  EXPECT_EQ(day.year * 10000 + day.month * 100 + day.day, 20240305);

  // A field that is not there, or no table or context: undefined.
  EXPECT_EQ(Move(99, false, Longint(4)), "undefined");
  ChampVar cell = Longint(4);
  movecrit(nullptr, kLong, &cell, fHarness->GetContext(), false);
  EXPECT_EQ(cell.kind, kCV_Undefined);
  cell = Longint(4);
  movecrit(fProxy, kLong, &cell, nullptr, true);
  EXPECT_EQ(cell.kind, kCV_Undefined);
  EXPECT_EQ(fHarness->GetContext()->GetError(), 0);

  // Without a current record: the empty value of the field's kind.
  ASSERT_TRUE(fTable->UnloadCurrentRecord(false));
  // With no current record, the read gives the empty value of the field's kind: 0 as a real for
  // Long, an empty text for Text.
  EXPECT_EQ(Move(kLong, false, test_cells::Empty()), "0r");
  EXPECT_EQ(Move(kText, false, test_cells::Empty()), "''");
}

TEST_F(ProcessFieldsTest, ReadingIntoTypedTargets) {
  ASSERT_TRUE(fTable->CreateRecord(0));
  FillRecord();
  struct Case {
    int16_t field;
    uint8_t request;
    const char* value;
  };
  const Case cases[] = {
      {kLong, kCV_Longint, "70000"},        // the same kind
      {kLong, kCV_Undefined, "70000"},      // no kind yet
      {kLong, kCV_AnyNumber, "70000"},
      {kLong, kCV_Real, "70000r"},          // converted
      {kWord, kCV_Longint, "7"},
      {kLong, kCV_Text, "70000"},           // a number does not become a text: the value as read
      {kAlpha, kCV_Text, "'abc'"},          // a text converts into the request
      {kBool, kCV_Longint, "true"},         // not converted without the boolean flag
  };
  // Each target is an empty cell of the requested kind, read with keepKind true.
  for (const Case& c : cases)
    EXPECT_EQ(Move(c.field, true, test_cells::Empty(c.request)), c.value) << c.field << " into " << int(c.request);
  ChampVar text = test_cells::Empty(kCV_Text);
  // An alpha read into a text request keeps the cell's kind as kCV_Text, not only its described
  // value.
  movecrit(fProxy, kAlpha, &text, fHarness->GetContext(), true);
  EXPECT_EQ(text.kind, kCV_Text);
  DisposeCV(text);

  // A failed read leaves a typed target as it was.
  EXPECT_EQ(Move(99, true, Longint(4)), "4");
}

TEST_F(ProcessFieldsTest, AssigningConvertsAndFieldZeroDoesNothing) {
  ASSERT_TRUE(fTable->CreateRecord(0));
  ChampVar real = test_cells::Real(41.6);
  // A real of 41.6 assigned to the long field reads back as 42, so the value is rounded, not cut.
  setcrit(fProxy, kLong, real, fHarness->GetContext());
  EXPECT_EQ(Field(kLong), "42");
  ChampVar text = Text("hello");
  setcrit(fProxy, kText, text, fHarness->GetContext());
  EXPECT_EQ(Field(kText), "hello");
  setcrit(fProxy, kAlpha, text, fHarness->GetContext());
  // "hello" is exactly the five characters that Alpha declares.
  EXPECT_EQ(Field(kAlpha), "hello");
  // A text the value model does not read as a number leaves the field as it was.
  setcrit(fProxy, kLong, text, fHarness->GetContext());
  EXPECT_EQ(Field(kLong), "42");
  // The stamp is read before the two calls that must change nothing. An equal stamp afterwards
  // shows that neither field 0 nor a null context wrote to Real, which still reads 0.
  uint32_t stamp = fTable->GetCurrentRecordFieldStamp(kReal);
  setcrit(fProxy, 0, real, fHarness->GetContext());
  setcrit(fProxy, kReal, real, nullptr);
  EXPECT_EQ(Field(kReal), "0");
  EXPECT_EQ(fTable->GetCurrentRecordFieldStamp(kReal), stamp);
  DisposeCV(text);  // setcrit copies
  EXPECT_EQ(Field(kText), "hello");
}

// A command's field parameter is a field source: method text hands every kind of field to it, the
// source writes a value and reads it back, and the method sees what the source wrote.
TEST_F(ProcessFieldsTest, MethodTextReachesEveryFieldKindThroughFieldSources) {
  ASSERT_TRUE(fTable->CreateRecord(0));
  std::vector<std::string> seen;
  fHarness->SetCommand(VLanguageHarness::CommandNumber("Test field"), [&](runtimeq7Link* link) {
    VRefPtr<VDataSource> source = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, 1, true));
    auto* field = dynamic_cast<VDataSource_field*>(source.Get());
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(source->GetLanguageContext(), fHarness->GetContext());
    EDataSourceError code = kDS_OK;
    switch (field->GetField()) {
      case kAlpha: code = source->SetString(VString("abcdefgh")); break;
      case kText: code = source->SetString(VString("text")); break;
      case kWord: code = source->SetLong(12); break;
      case kLong: code = source->SetReal(70000.4); break;
      case kLong8: code = source->SetLong8(5000000000LL); break;
      case kReal: code = source->SetReal(2.5); break;
      case kBool: code = source->SetBool(true); break;
      case kDate: code = source->SetDate(datum{5, 3, 2024}); break;
      case kDuration: code = source->SetTime(37230); break;
      case kBlob: code = source->SetBlobData("xyz", 3); break;
      case kObject: code = source->SetJSONValue(kelp::VJSONValue(kelp::JSON_null), kCV_Object); break;
    }
    EXPECT_EQ(code, kDS_OK) << field->GetField();
    ChampVar cell;
    EXPECT_EQ(source->GetValue(&cell), kDS_OK) << field->GetField();
    seen.push_back(DescribeValue(cell));
  });
  // The engine context carries the process's language context, as a launched process's does.
  CStrataBaseContext* engine = fTable->GetStrataBaseContext();
  ASSERT_TRUE(engine && engine->GetContextOwner());
  CStrataContext* owner = engine->GetContextOwner();
  VDBLanguageContext* previous = owner->GetLanguageContext();
  owner->SetLanguageContext(fHarness->GetContext());
  EXPECT_EQ(Run("Test field([Things]Alpha)\nTest field([Things]Text)\nTest field([Things]Word)\n"
                "Test field([Things]Long)\nTest field([Things]Long8)\nTest field([Things]Real)\n"
                "Test field([Things]Bool)\nTest field([Things]Date)\nTest field([Things]Duration)\n"
                "Test field([Things]Blob)\nTest field([Things]Object)\n"
                "vAlpha:=[Things]Alpha\nvText:=[Things]Text\nvWord:=[Things]Word\nvLong:=[Things]Long\n"
                "vReal:=[Things]Real\nvBool:=[Things]Bool\nvDate:=String([Things]Date)\nvBlob:=[Things]Blob\n"),
            0)
      << fHarness->ErrorsText();
  owner->SetLanguageContext(previous);
  // The order of the eleven descriptions follows the eleven calls in the method text.
  EXPECT_EQ(seen, (std::vector<std::string>{"'abcdefgh'", "'text'", "12", "70000", "5000000000L", "2.5r", "true",
                                            "kind 4", "kind 11", "blob 3", "object null"}));
  EXPECT_EQ(fHarness->Var("vAlpha"), "'abcdefgh'") << "the engine keeps what the declared length does not cut";
  EXPECT_EQ(fHarness->Var("vText"), "'text'");
  EXPECT_EQ(fHarness->Var("vWord"), "12");
  EXPECT_EQ(fHarness->Var("vLong"), "70000");
  EXPECT_EQ(fHarness->Var("vReal"), "2.5r");
  EXPECT_EQ(fHarness->Var("vBool"), "true");
  EXPECT_EQ(fHarness->Var("vBlob"), "blob 3");
  // Date and Duration are checked on the record itself, as ISO texts of 2024-03-05 and 37230
  // seconds.
  EXPECT_EQ(Field(kDate), "2024-03-05T00:00:00.000Z");
  EXPECT_EQ(Field(kDuration), "PT10H20M30S");
}

}  // namespace
