// The relation commands run from method text on a database of customers, products, invoices and
// visits related many-to-one, with a form runtime standing in for the user where a related record
// is chosen, and the find-or-create of a related record on an inert related table context.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "commands/data/relation_commands.h"
#include "language/runtime/table_context.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_event_hooks.h"
#include "testing/harness/language_harness.h"
#include "testing/support/process/quiet_form_runtime.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

using structure_test::TableDescription;

//   1 Customers  1 Code (alpha 20)  2 Name (alpha 40)  3 Logo (picture)  4 Contacts (subtable)
//   2 Products   1 Ref (alpha 20)   2 Label (alpha 40)
//   3 Invoices   1 Number (longint)  2 Customer -> Customers Code  3 Product -> Products Ref
//                4 Note (alpha 20, starts no relation)
//   4 Visits     1 Customer -> Customers Code  2 Day (longint)
//   5 Customers_Contacts  1 First (alpha 20)  2 Master (the link to Customers)
// Every relation is automatic both ways.
kelp::VRefPtr<kelp::VValueBag> Structure() {
  std::vector<TableDescription> tables = {
      {"Customers",
       {{"Code", kStrataField_String, 20},
        {"Name", kStrataField_String, 40},
        {"Logo", kStrataField_Picture},
        {"Contacts", kStrataField_SubTable, 0, "Customers_Contacts"}}},
      {"Products", {{"Ref", kStrataField_String, 20}, {"Label", kStrataField_String, 40}}},
      {"Invoices",
       {{"Number", kStrataField_Long},
        {"Customer", kStrataField_String, 20},
        {"Product", kStrataField_String, 20},
        {"Note", kStrataField_String, 20}}},
      {"Visits", {{"Customer", kStrataField_String, 20}, {"Day", kStrataField_Long}}},
      {"Customers_Contacts", {{"First", kStrataField_String, 20}, {"Master", kStrataField_SubTableKey}}},
  };
  auto base = structure_test::MakeStructureBag(tables);
  auto relate = [&](const char* from, const char* field, const char* to, const char* toField) {
    auto relation = structure_test::MakeRelation(from, field, to, toField);
    relation->SetAttribute(kelp::VString("auto_load_Nto1"), true);
    relation->SetAttribute(kelp::VString("auto_load_1toN"), true);
    base->AddElement(kelp::VString("relation"), relation.Get());
  };
  relate("Invoices", "Customer", "Customers", "Code");
  relate("Invoices", "Product", "Products", "Ref");
  relate("Visits", "Customer", "Customers", "Code");
  return base;
}

// A form runtime that stands for the user of the record chooser: it counts the choices it is asked
// for and picks the record at position pick (0: none).
class ChoosingRuntime : public process_test::QuietFormRuntime {
 public:
  bool ChooseRecordInSelection(CStrataBaseContext*, CStrataSelection*, int16_t, int16_t choiceField, VFormContext*,
                               int64_t* outPosition) override {
    ++asked;
    shownField = choiceField;
    *outPosition = pick;
    return pick != 0;
  }

  int asked = 0;
  int16_t shownField = 0;
  int64_t pick = 0;
};

struct Case {
  const char* text;
  const char* expected;
};

class RelationCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fDb = std::make_unique<structure_test::TestDatabase>(Structure(), true);
    ASSERT_TRUE(fDb->IsReady()) << fDb->GetStructureError();
    fDb->Database()->SynchronizeFromStrataStructure(true);
    fHarness = std::make_unique<VLanguageHarness>(fDb->Database());
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    // Customers C1 Ann, C2 Bob and C2 Bea (two share a code); product P1 Pen; invoices 1 (C1, P1),
    // 2 (C2, P1) and 3 (C1, no product); visits of C1 and C2. Nothing loaded.
    ASSERT_EQ(Run(Save("Customers", {"Code:=\"C1\"", "Name:=\"Ann\""}) +
                  Save("Customers", {"Code:=\"C2\"", "Name:=\"Bob\""}) +
                  Save("Customers", {"Code:=\"C2\"", "Name:=\"Bea\""}) +
                  Save("Products", {"Ref:=\"P1\"", "Label:=\"Pen\""}) +
                  Save("Invoices", {"Number:=1", "Customer:=\"C1\"", "Product:=\"P1\""}) +
                  Save("Invoices", {"Number:=2", "Customer:=\"C2\"", "Product:=\"P1\""}) +
                  Save("Invoices", {"Number:=3", "Customer:=\"C1\""}) +
                  Save("Visits", {"Customer:=\"C1\"", "Day:=5"}) +
                  Save("Visits", {"Customer:=\"C2\"", "Day:=6"}) + kUnloadAll + "$0:=Count table records([Customers])"),
              "3 | none");
  }
  void TearDown() override {
    SetQ7FormRuntime(nullptr);
    fHarness.reset();
    fDb.reset();
  }

  // Text that creates and saves a record of table with the assignments given (field names alone).
  static std::string Save(const std::string& table, const std::vector<std::string>& assignments) {
    std::string text = "Create new record([" + table + "])\n";
    for (const std::string& assignment : assignments) text += "[" + table + "]" + assignment + "\n";
    return text + "Save current record([" + table + "])\n";
  }
  // Method text: "<$0> | <errors>".
  std::string Run(const std::string& text) {
    std::string name = "Relations_" + std::to_string(++fMethods);
    if (!fHarness->AddMethod(name, text)) return "not added: " + text;
    fHarness->Run(name);
    std::string errors;
    for (const auto& error : fHarness->Errors()) errors += (errors.empty() ? "" : ",") + std::to_string(error.code);
    return fHarness->Result() + " | " + (errors.empty() ? "none" : errors);
  }
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Run(std::string(kUnloadAll) + c.text), c.expected) << c.text;
  }

  // Every table without a current record or selection, and OK set to a value no command gives.
  static constexpr const char* kUnloadAll =
      "Unload current record([Customers])\nUnload current record([Products])\nUnload current record([Invoices])\n"
      "Unload current record([Visits])\nOK:=7\n";
  // Invoice n of all the invoices loaded, its related records left unloaded, OK 7.
  static std::string Invoice(int n) {
    return "Select all records([Invoices])\nGo to selection position([Invoices];" + std::to_string(n) +
           ")\nUnload current record([Customers])\nUnload current record([Products])\nOK:=7\n";
  }
  // What the related tables hold: "<customer name>/<product label>/<OK>".
  static constexpr const char* kRelated =
      "$0:=[Customers]Name+\"/\"+[Products]Label+\"/\"+Value to text(OK)";

  std::unique_ptr<structure_test::TestDatabase> fDb;
  std::unique_ptr<VLanguageHarness> fHarness;
  int fMethods = 0;
};

TEST_F(RelationCommands, LoadRelatedOneRecords) {
  RunCases({
      // A table: every automatic many-to-one related record of its current record.
      {(Invoice(1) + "Load related one records([Invoices])\n" + kRelated).c_str(), "'Ann/Pen/1' | none"},
      {(Invoice(2) + "Load related one records from old value([Invoices])\n" + kRelated).c_str(),
       "'Bob/Pen/1' | none"},
      // None: the default table.
      {(Invoice(1) + "Set default table([Invoices])\nLoad related one records\n" + kRelated).c_str(),
       "'Ann/Pen/1' | none"},
      // A field: only its relation's record.
      {(Invoice(1) + "Load related one records([Invoices]Product)\n" + kRelated).c_str(), "'/Pen/1' | none"},
      // A field whose value relates no record leaves the related table without one.
      {(Invoice(3) + "Load related one records([Invoices]Product)\n$0:=Record is loaded([Products])").c_str(),
       "false | none"},
  });
}

TEST_F(RelationCommands, LoadRelatedOneRecordsRefusals) {
  RunCases({
      // A field that starts no relation.
      {(Invoice(1) + "Load related one records([Invoices]Note)\n" + kRelated).c_str(), "'//0' | 16"},
      {(Invoice(1) + "Load related one records([Invoices]Number;[Customers]Name)\n" + kRelated).c_str(),
       "'//0' | 16"},
      // Choice fields that cannot show a record, or of another table than the related one.
      {(Invoice(1) + "Load related one records([Invoices]Customer;[Customers]Logo)\n" + kRelated).c_str(),
       "'//0' | 26"},
      {(Invoice(1) + "Load related one records([Invoices]Customer;[Customers]Contacts)\n" + kRelated).c_str(),
       "'//0' | 26"},
      {(Invoice(1) + "Load related one records([Invoices]Customer;[Products]Label)\n" + kRelated).c_str(),
       "'//0' | 36"},
  });
  // No parameter and no default table.
  EXPECT_EQ(Run("OK:=7\nLoad related one records\n$0:=OK"), "0 | 5");
}

TEST_F(RelationCommands, ChooseTheRelatedRecord) {
  ChoosingRuntime runtime;
  SetQ7FormRuntime(&runtime);
  struct ChoiceCase {
    int invoice;
    int64_t pick;
    const char* expected;
    int asked;
  };
  const std::vector<ChoiceCase> cases = {
      // One record matches: loaded without asking.
      {1, 0, "'Ann/1/1' | none", 0},
      // Two match: the user picks the second, or picks none (the customer loaded before is unloaded).
      {2, 2, "'Bea/1/1' | none", 1},
      {2, 0, "'/3/0' | none", 1},
  };
  for (const ChoiceCase& c : cases) {
    runtime.asked = 0;
    runtime.pick = c.pick;
    EXPECT_EQ(Run(Invoice(c.invoice) +
                  "Select all records([Customers])\nGo to first record([Customers])\n"
                  "Load related one records([Invoices]Customer;[Customers]Name)\n"
                  "$0:=[Customers]Name+\"/\"+Value to text(Count selected records([Customers]))+\"/\"+"
                  "Value to text(OK)"),
              c.expected)
        << c.invoice << " " << c.pick;
    EXPECT_EQ(runtime.asked, c.asked) << c.invoice << " " << c.pick;
  }
  EXPECT_EQ(runtime.shownField, 2);

  // Without a form runtime no window can open: nothing is chosen among several.
  SetQ7FormRuntime(nullptr);
  EXPECT_EQ(Run(Invoice(2) + "Go to record number([Customers];0)\n"
                             "Load related one records([Invoices]Customer;[Customers]Name)\n"
                             "$0:=Value to text(Record is loaded([Customers]))+\"/\"+Value to text(OK)"),
            "'False/0' | none");
}

TEST_F(RelationCommands, SaveRelatedOneRecord) {
  for (const char* command : {"Save related one record", "Save related one record cooperatively"}) {
    EXPECT_EQ(Run(Invoice(1) + "Load related one records([Invoices]Customer)\nOK:=7\n[Customers]Name:=\"Ann B\"\n" +
                  command + "([Invoices]Customer)\nUnload current record([Customers])\n"
                            "Go to record number([Customers];0)\n$0:=[Customers]Name+\"/\"+Value to text(OK)"),
              "'Ann B/7' | none")
        << command;
    EXPECT_EQ(Run(Invoice(1) + "Load related one records([Invoices]Customer)\nOK:=7\n[Customers]Name:=\"Ann\"\n" +
                  command + "([Invoices]Customer)\n$0:=Value to text(OK)"),
              "'7' | none");
  }
  RunCases({
      {"Save related one record([Invoices]Note)\n$0:=OK", "7 | 16"},
      {"Save related one record([Invoices])\n$0:=OK", "7 | 2"},
  });
}

TEST_F(RelationCommands, FindOrCreateRelatedOneRecord) {
  const std::string state =
      "$0:=[Customers]Code+\"/\"+[Customers]Name+\"/\"+Value to text(Count selected records([Customers]))+\"/\"+"
      "Value to text(Count table records([Customers]))+\"/\"+Value to text(Record is new([Customers]))+\"/\"+"
      "Value to text(OK)";
  RunCases({
      // A matching record becomes current, alone in the selection.
      {(Invoice(1) + "Find or create related one record([Invoices]Customer)\n" + state).c_str(),
       "'C1/Ann/1/3/False/7' | none"},
      // None matches: a record holding the value is created, saved and alone in the selection.
      {(Invoice(1) + "[Invoices]Customer:=\"C9\"\nFind or create related one record([Invoices]Customer)\n" + state)
           .c_str(),
       "'C9//1/4/False/7' | none"},
      // Created once: the next call finds it.
      {(Invoice(1) + "[Invoices]Customer:=\"C9\"\nFind or create related one record([Invoices]Customer)\n" + state)
           .c_str(),
       "'C9//1/4/False/7' | none"},
      {"Find or create related one record([Invoices]Note)\n$0:=OK", "7 | 16"},
      {"Find or create related one record([Invoices])\n$0:=OK", "7 | 2"},
  });
}

// The related table's context is inert (its table cannot be served): the search finds no record, the
// creation and the save do nothing, and nothing is selected.
TEST_F(RelationCommands, FindOrCreateOnAnInertRelatedContext) {
  class Inert : public VDBTableContext_void {
   public:
    explicit Inert(VStrataTableProxy* table) : VDBTableContext_void(nullptr, table) {}
    bool GotoRecord(int32_t number, uint32_t options) override {
      calls.push_back("goto");
      return VDBTableContext_void::GotoRecord(number, options);
    }
    bool OneRecordSelect() override {
      calls.push_back("select");
      return true;
    }
    bool CreateRecord(uint32_t options) override {
      calls.push_back("create " + std::to_string(options));
      return true;
    }
    bool SaveCurrentRecord(uint32_t options) override {
      calls.push_back("save " + std::to_string(options));
      return true;
    }
    std::vector<std::string> calls;
  };
  class Origin : public VDBTableContext_void {
   public:
    Origin(VStrataTableProxy* table, VDBTableContext* related)
        : VDBTableContext_void(nullptr, table), fRelated(related) {}
    VDBTableContext* GetLinkDestination(int16_t field, int16_t* outField) override {
      *outField = field == 2 ? 1 : 0;
      return field == 2 ? fRelated : nullptr;
    }
    VDBTableContext* fRelated;
  };
  auto inert = kelp::VRefPtr<Inert>::Adopt(new Inert(fDb->Table("Customers")));
  auto origin = kelp::VRefPtr<Origin>::Adopt(new Origin(fDb->Table("Invoices"), inert.Get()));
  EXPECT_TRUE(FindOrCreateRelatedOneRecord(origin.Get(), 2));
  EXPECT_EQ(inert->calls, (std::vector<std::string>{"create 0", "save 1"}));
  EXPECT_EQ(inert->CountSelectedRecords(), 0);
  EXPECT_FALSE(FindOrCreateRelatedOneRecord(origin.Get(), 4));
}

TEST_F(RelationCommands, LoadRelatedManyRecords) {
  const std::string counts =
      "$0:=Value to text(Count selected records([Invoices]))+\"/\"+Value to text(Count selected records([Visits]))+"
      "\"/\"+Value to text(OK)";
  // Customer C1 current, every invoice and visit selected.
  const std::string customer1 =
      "Select all records([Customers])\nGo to first record([Customers])\nSelect all records([Invoices])\n"
      "Select all records([Visits])\n";
  RunCases({
      // No parameter and no default table (before any is set).
      {"Load related many records\n$0:=OK", "7 | 5"},
      // A table: every one-to-many relation of it.
      {(customer1 + "Load related many records([Customers])\n" + counts).c_str(), "'2/1/7' | none"},
      {(customer1 + "Set default table([Customers])\nLoad related many records\n" + counts).c_str(),
       "'2/1/7' | none"},
      // A field: the relations that end at it.
      {(customer1 + "Load related many records([Customers]Code)\n" + counts).c_str(), "'2/1/7' | none"},
      {(customer1 + "Load related many records from old value([Customers]Code)\n" + counts).c_str(),
       "'2/1/7' | none"},
      {"Load related many records from old value([Customers])\n$0:=OK", "7 | 2"},
  });
  // A table follows its one-to-many relations whether they are automatic or not.
  ASSERT_EQ(Run("Set field relation mode([Invoices]Customer;2;2)\nSet field relation mode([Visits]Customer;2;2)\n"
                "Get field relation mode([Visits]Customer;$one;$many)\n$0:=$many"),
            "2 | none");
  RunCases({
      {(customer1 + "Load related many records([Customers])\n" + counts).c_str(), "'2/1/7' | none"},
      {(customer1 + "Load related many records([Customers]Code)\n" + counts).c_str(), "'2/1/7' | none"},
  });
}

}  // namespace
