// The structure description and title commands run from method text on a test structure with a
// subtable, a deleted field, a deleted table slot, a trashed table and invisible tables and fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "structure/q7_database.h"
#include "app/shell/application_database.h"
#include "app/shell/startup_parameters.h"
#include "core/text/file_kinds.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "structure/enum_manager.h"
#include "engine/strata_base.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "language/syntax/definition/command_table.h"
#include "language/syntax/definition/legacy_language.h"
#include "commands/structure/structure_commands.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_bag_keys.h"
#include "testing/support/structure/structure_test_support.h"
#include "structure/virtual_structure.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;
using structure_test::FieldDescription;
using structure_test::TableDescription;

// Tables: 1 Customers (1 Name alpha 20, unique and indexed; 2 Notes text; 3 Orders, a subtable;
// field 4 deleted; 5 City, invisible and with a choice list), 2 Invoices (1 Total; 2 Customer, the
// relation to Customers Name), 3 Customers_Orders (the sub-records: 1 Qty, 2 Item, 3 Master), no
// table 4, 5 Archive (in the trash), 6 Hidden (invisible).
VRefPtr<VValueBag> MakeStructure() {
  // The order of this vector is the order of the table elements in the bag, which the loop below
  // numbers from ids by position. City carries an extra 5 in its description, and the notes above
  // give 4 as the deleted field of Customers.
  std::vector<TableDescription> tables = {
      {"Customers",
       {{"Name", kStrataField_String, 20},
        {"Notes", kStrataField_Text},
        {"Orders", kStrataField_SubTable, 0, "Customers_Orders"},
        FieldDescription{"City", kStrataField_String, 40, nullptr, 5}}},
      {"Invoices", {{"Total", kStrataField_Real}, {"Customer", kStrataField_String, 20}}},
      {"Customers_Orders", {{"Qty", kStrataField_Word}, {"Item", kStrataField_String, 10}, {"Master", kStrataField_SubTableKey}}},
      {"Archive", {{"Year", kStrataField_Long}}},
      {"Hidden", {{"Secret", kStrataField_Long}}},
  };
  VRefPtr<VValueBag> base = structure_test::MakeStructureBag(tables);
  // Element i of the bag's table list takes ids[i], so Archive becomes 5 and Hidden 6, and no
  // table is numbered 4. The loop therefore needs at most five table elements, in the vector's
  // order.
  const kelp::sLONG ids[] = {1, 2, 3, 5, 6};
  const kelp::VBagArray* list = base->GetElements(VString("table"));
  // The null check on list skips numbering when the bag has no table elements.
  for (size_t i = 0; list && i < list->size(); ++i) {
    VValueBag* table = (*list)[i].Get();
    table->SetAttribute("id", ids[i]);
    // Index 0 is Customers, and its first field element is Name. Marking it unique, together with
    // the index created in SetUp, yields the True/True pair that Get field properties(1;1)
    // expects.
    if (i == 0) {
      const kelp::VBagArray* fields = table->GetElements(VString("field"));
      (*fields)[0]->SetAttribute("unique", true);
    }
  }
  // The extra bag puts choice field 5 on the relation, which Get field relation properties(2;2)
  // reads back as its third output.
  auto extra = VRefPtr<VValueBag>::Adopt(new VValueBag);
  extra->SetAttribute("choice_field", kelp::sLONG(5));
  VRefPtr<VValueBag> relation = structure_test::MakeRelation("Invoices", "Customer", "Customers", "Name", extra.Get());
  // With auto_load_Nto1 set, the relation test expects True as the fourth output.
  relation->SetAttribute("auto_load_Nto1", true);
  base->AddElement("relation", relation.Get());
  return base;
}

// The fixture runs language methods against an in-memory test database built from MakeStructure,
// which each test gets fresh from SetUp.
class StructureCommands : public testing::Test {
 public:
  // This public wrapper lets the free helper TitlesRead run text through the protected Run, with
  // the same "<result> | <errors>" answer.
  std::string RunText(const std::string& text) { return Run(text); }

 protected:
  // The language is loaded before any database exists. Engine-level properties and the index are
  // set before SynchronizeFromStrataStructure, and the trash flag and the list registration come
  // after it. The harness is created last, on the finished database.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fDb = std::make_unique<structure_test::TestDatabase>(MakeStructure(), true);
    // On failure, the message carries the structure error that kept the test database from being
    // ready.
    ASSERT_TRUE(fDb->IsReady()) << fDb->GetStructureError();
    // City: invisible, mandatory, not enterable, with choice list 7.
    auto city = VRefPtr<VValueBag>::Adopt(new VValueBag);
    // Invisibility makes the fifth output of Get field properties True for City and keeps City out
    // of field title reads.
    StrataBagKeys::visible.Set(city.Get(), false);
    // Mandatory and not enterable give the True/True that Get field entry properties(1;5) expects
    // after the list name.
    StrataBagKeys::mandatory.Set(city.Get(), true);
    StrataBagKeys::enterable.Set(city.Get(), false);
    // The enumeration id 7 only gets a name through the Register call below. Once the list is
    // removed, the entry properties answer an empty name.
    StrataBagKeys::enumeration_id.Set(city.Get(), 7);
    ASSERT_EQ(fDb->EngineField("Customers", 5)->SetExtraProperties(city.Get()), kelp::VE_OK);
    auto hidden = VRefPtr<VValueBag>::Adopt(new VValueBag);
    // Hidden's invisible flag and its delete trigger are the True values expected in Get table
    // properties(->[Hidden]Secret).
    StrataBagKeys::visible.Set(hidden.Get(), false);
    StrataBagKeys::trigger_delete.Set(hidden.Get(), true);
    ASSERT_EQ(fDb->EngineTable("Hidden")->SetExtraProperties(hidden.Get()), kelp::VE_OK);
    // The index on Name is what makes the third output of Get field properties(1;1) True.
    auto name = fDb->EngineField("Customers", 1);
    ASSERT_EQ(fDb->Base()->CreateIndexOnOneField(name.Get(), 0, true, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr),
              kelp::VE_OK);
    fDb->Database()->SynchronizeFromStrataStructure(true);
    // Archive keeps its proxy when trashed, so Table name(5) still answers it. Table number is
    // valid(5) answers false, and the title reads skip it.
    ASSERT_TRUE(fDb->Table("Archive")->SetTrashedFlag(true, nullptr));
    // The registration gives choice list 7 the name "Cities", which City's entry properties
    // answer.
    fDb->Database()->GetEnumManager()->Register(7, VString("Cities"));
    // The harness is bound to the database's language side, so it must be built after the
    // structure is final.
    fHarness = std::make_unique<VLanguageHarness>(fDb->Database());
    // The streamed message is only evaluated when the assertion fails, so Problems()[0] is read
    // only when the list is not empty.
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
  }
  // The harness goes first because it was built on the database that fDb owns.
  void TearDown() override {
    fHarness.reset();
    fDb.reset();
  }

  // Runs text as a new method and answers its result and its errors: "<result> | <errors>".
  std::string Run(const std::string& text) {
    // The counter gives each call a fresh method name (M1, M2, and so on), so methods from earlier
    // calls stay apart.
    std::string name = "M" + std::to_string(++fMethods);
    EXPECT_TRUE(fHarness->AddMethod(name, text)) << text;
    fHarness->Run(name);
    std::string errors;
    // Error codes are joined with commas. For example, one error 53 gives "undefined | 53", and no
    // error gives "… | none".
    for (const auto& error : fHarness->Errors()) errors += (errors.empty() ? "" : ",") + std::to_string(error.code);
    return fHarness->Result() + " | " + (errors.empty() ? "none" : errors);
  }

  // false selects the display structure, which setters always change; true selects the language
  // structure, which changes only with the extra parameter.
  VVirtualStructure* Titles(bool forLanguage) { return fDb->Database()->GetVirtualStructure(forLanguage); }
  std::string TableTitles(bool forLanguage) {
    std::string out;
    auto entries = Titles(forLanguage)->GetEntries();
    // The titles of the structure's entries, in entry order and joined by commas, give for example
    // "Clients,Bills". An empty structure gives "".
    for (const auto& entry : *entries) out += (out.empty() ? "" : ",") + entry->GetTitle().ToUTF8();
    return out;
  }

  std::unique_ptr<structure_test::TestDatabase> fDb;
  std::unique_ptr<VLanguageHarness> fHarness;
  int fMethods = 0;
};

// A Case pairs method text with its expected "<result> | <errors>" answer.
struct Case {
  const char* text;
  const char* expected;
};

void RunCases(StructureCommands* fixture, const std::vector<Case>& cases,
              const std::function<std::string(const std::string&)>& run) {
  (void)fixture;
  // The method text is streamed with each failure, so a failing case can be told apart within its
  // list.
  for (const Case& c : cases) EXPECT_EQ(run(c.text), c.expected) << c.text;
}

// Tables are numbered 1, 2, 3, 5 and 6. Number 4 is an empty slot, and 5 is trashed.
TEST_F(StructureCommands, TablesByNumberAndByPointer) {
  RunCases(this,
           {
               // The highest number counts the empty slot before the last table.
               {"$0:=Highest table number", "6 | none"},
               {"$0:=Table name(2)", "'Invoices' | none"},
               {"$0:=Count table fields(1)", "5 | none"},
               {"$0:=Table name(->[Customers]City)", "'Customers' | none"},
               {"$0:=Table pointer or number(->[Invoices])", "2 | none"},
               // A pointer into a subtable answers its top table.
               {"$0:=Table pointer or number(->[Customers]Orders'Item)", "1 | none"},
               {"$p:=Table pointer or number(2)\n$0:=Table name($p)", "'Invoices' | none"},
               // The trashed table still has its proxy; the empty slot and numbers outside raise 53.
               {"$0:=Table name(5)", "'Archive' | none"},
               {"$0:=Table pointer or number(4)", "undefined | 53"},
               {"$0:=Count table fields(0)", "undefined | 53"},
               {"$0:=Table name(7)", "undefined | 53"},
               {"$0:=Table name(70000)", "undefined | 53"},
               // A pointer that designates no table: 17.
               {"$x:=1\n$0:=Table name(->$x)", "undefined | 17"},
               {"$p:=->[Invoices]\n$p:=->$p\n$0:=Table pointer or number($p->)", "undefined | 17"},
           },
           [this](const std::string& text) { return Run(text); });
}

// The three-number form is table;field;subfield. For example, 1;3;2 goes through Customers field
// 3, the Orders subtable, to Customers_Orders field 2, Item.
TEST_F(StructureCommands, FieldsByNumbersAndByPointer) {
  RunCases(this,
           {
               {"$0:=Field name(1;2)", "'Notes' | none"},
               {"$0:=Field name(1;3;2)", "'Item' | none"},
               {"$0:=Field pointer or number(->[Customers]Orders)", "3 | none"},
               {"$0:=Field pointer or number(->[Customers]City)", "5 | none"},
               // A subfield answers the field of the top table that holds it.
               {"$0:=Field pointer or number(->[Customers]Orders'Item)", "3 | none"},
               {"$0:=Field name(->[Customers]Orders'Item)", "'Item' | none"},
               {"$p:=Field pointer or number(1;3;1)\n$0:=Field name($p)", "'Qty' | none"},
               {"$p:=Field pointer or number(2;1)\n$0:=Field name($p)", "'Total' | none"},
               // A deleted field within the table's numbers has an empty name.
               {"$0:=Field name(1;4)", "'' | none"},
               // A table pointer (field 0) and a nil pointer: an empty name, no error.
               {"$0:=Field name(->[Invoices])", "'' | none"},
               {"Clear default table\n$p:=Default table pointer\n$0:=Field name($p)", "'' | none"},
               {"Clear default table\n$p:=Default table pointer\n$0:=Field pointer or number($p)", "'' | none"},
               // Numbers that name nothing, and subfields of fields that are no subtable: 53.
               {"$0:=Field name(1;6)", "undefined | 53"},
               {"$0:=Field name(1;0)", "undefined | 53"},
               {"$0:=Field name(4;1)", "undefined | 53"},
               {"$0:=Field pointer or number(1;3;0)", "undefined | 53"},
               {"$0:=Field pointer or number(1;3;9)", "undefined | 53"},
               {"$0:=Field name(1;2;1)", "undefined | 53"},
               {"$0:=Field name(1;100000)", "undefined | 53"},
           },
           [this](const std::string& text) { return Run(text); });
}

TEST_F(StructureCommands, FieldProperties) {
  // The outputs are preset to -1 and false before each call, so an output the command leaves
  // unwritten shows in the answer as -1 or False.
  const std::string outputs = "$k:=-1\n$l:=-1\n$i:=(1=0)\n$u:=(1=0)\n$h:=(1=0)\n";
  // The five outputs are joined with "/". For Get field properties(2;1;$k), only $k becomes 1,
  // which gives '1/-1/False/False/False'.
  const std::string answer = "\n$0:=Value to text($k)+\"/\"+Value to text($l)+\"/\"+Value to text($i)+\"/\"+Value to text($u)+\"/\"+Value to text($h)";
  RunCases(this,
           {
               {"Get field properties(1;1;$k;$l;$i;$u;$h)", "'0/20/True/True/False' | none"},
               {"Get field properties(1;2;$k;$l;$i;$u;$h)", "'2/0/False/False/False' | none"},
               {"Get field properties(->[Customers]City;$k;$l;$i;$u;$h)", "'0/40/False/False/True' | none"},
               // Only the outputs given are written.
               {"Get field properties(2;1;$k)", "'1/-1/False/False/False' | none"},
               // Undefined fields: a deleted one, a table without proxy, a field of a subtable by pointer.
               {"Get field properties(1;4;$k;$l;$i;$u;$h)", "'5/0/False/False/True' | none"},
               {"Get field properties(4;1;$k;$l;$i;$u;$h)", "'5/0/False/False/True' | none"},
               {"Get field properties(->[Customers]Orders'Item;$k;$l;$i;$u;$h)", "'5/0/False/False/True' | none"},
               {"Get field properties(1;70000;$k)", "'-1/-1/False/False/False' | 53"},
           },
           [&](const std::string& text) { return Run(outputs + text + answer); });
}

TEST_F(StructureCommands, FieldEntryAndRelationProperties) {
  // $n is preset to true, unlike the others, so a command that leaves it unwritten shows True in
  // its last place.
  const std::string outputs = "$name:=\"-\"\n$m:=(1=0)\n$d:=(1=0)\n$n:=(1=1)\n";
  const std::string answer = "\n$0:=$name+\"/\"+Value to text($m)+\"/\"+Value to text($d)+\"/\"+Value to text($n)";
  RunCases(this,
           {
               {"Get field entry properties(1;5;$name;$m;$d;$n)", "'Cities/True/True/False' | none"},
               {"Get field entry properties(->[Customers]Name;$name;$m;$d;$n)", "'/False/False/False' | none"},
               // One output: only the list's name.
               {"Get field entry properties(1;5;$name)", "'Cities/False/False/True' | none"},
               {"Get field entry properties(1;4;$name;$m;$d;$n)", "'/False/False/False' | none"},
               {"Get field entry properties(9;1;$name;$m;$d;$n)", "'/False/False/False' | none"},
               // Numbers beyond 16 bits: 53, nothing written.
               {"Get field entry properties(1;70000;$name;$m)", "'-/False/False/True' | 53"},
           },
           [&](const std::string& text) { return Run(outputs + text + answer); });
  // A list id that names no list answers an empty name.
  ASSERT_TRUE(fDb->Database()->GetEnumManager()->Remove(7));
  // City still holds id 7, but no list has that id any more, so the name comes back empty. The
  // preset True in $n shows that nothing else was written.
  EXPECT_EQ(Run(outputs + "Get field entry properties(1;5;$name)" + answer), "'/False/False/True' | none");

  // The relation outputs are preset to -1, false and true, so rows where nothing is written read
  // '-1/-1/-1/False/True'.
  const std::string relation = "$t:=-1\n$f:=-1\n$c:=-1\n$a:=(1=0)\n$b:=(1=1)\n";
  const std::string relationAnswer =
      "\n$0:=Value to text($t)+\"/\"+Value to text($f)+\"/\"+Value to text($c)+\"/\"+Value to text($a)+\"/\"+Value to text($b)";
  RunCases(this,
           {
               {"Get field relation properties(2;2;$t;$f;$c;$a;$b)", "'1/1/5/True/False' | none"},
               {"Get field relation properties(->[Invoices]Customer;$t;$f)", "'1/1/-1/False/True' | none"},
               {"Get field relation properties(2;1;$t;$f;$c;$a;$b)", "'0/0/0/False/False' | none"},
               // No table, or no field: nothing written.
               {"Get field relation properties(4;1;$t;$f;$c;$a;$b)", "'-1/-1/-1/False/True' | none"},
               {"Get field relation properties(2;0;$t;$f;$c;$a;$b)", "'-1/-1/-1/False/True' | none"},
               {"Get field relation properties(70000;1;$t;$f)", "'-1/-1/-1/False/True' | 53"},
           },
           [&](const std::string& text) { return Run(relation + text + relationAnswer); });
}

// Every output is preset to true. Customers, which has no flags, answers all False and shows that
// each given output was written.
TEST_F(StructureCommands, TableProperties) {
  const std::string outputs = "$h:=(1=1)\n$n:=(1=1)\n$e:=(1=1)\n$d:=(1=1)\n$l:=(1=1)\n";
  const std::string answer =
      "\n$0:=Value to text($h)+\"/\"+Value to text($n)+\"/\"+Value to text($e)+\"/\"+Value to text($d)+\"/\"+Value to text($l)";
  RunCases(this,
           {
               {"Get table properties(1;$h;$n;$e;$d;$l)", "'False/False/False/False/False' | none"},
               {"Get table properties(->[Hidden]Secret;$h;$n;$e;$d;$l)", "'True/False/False/True/False' | none"},
               // Two outputs: the invisible flag and the trigger on saving a new record.
               {"Get table properties(6;$h;$n)", "'True/False/True/True/True' | none"},
               {"Get table properties(4;$h;$n;$e;$d;$l)", "'True/True/True/True/True' | none"},
               {"Get table properties(-40000;$h)", "'True/True/True/True/True' | 53"},
           },
           [&](const std::string& text) { return Run(outputs + text + answer); });
}

// Validity differs from name lookup: a trashed table is invalid, while an invisible one is still
// valid.
TEST_F(StructureCommands, ValidTableAndFieldNumbers) {
  RunCases(this,
           {
               {"$0:=Table number is valid(1)", "true | none"},
               {"$0:=Table number is valid(4)", "false | none"},  // no table
               {"$0:=Table number is valid(5)", "false | none"},  // in the trash
               {"$0:=Table number is valid(6)", "true | none"},   // invisible still counts
               {"$0:=Table number is valid(0)", "false | none"},
               {"$0:=Table number is valid(40000)", "false | none"},
               {"$0:=Field number is valid(1;5)", "true | none"},
               {"$0:=Field number is valid(1;4)", "false | none"},  // deleted
               {"$0:=Field number is valid(1;6)", "false | none"},
               {"$0:=Field number is valid(5;1)", "false | none"},  // in the trash
               {"$0:=Field number is valid(70000;1)", "false | none"},
               // A pointer into the subtable checks the number against the top table's fields.
               {"$0:=Field number is valid(->[Customers]Orders'Qty;5)", "true | none"},
               {"$0:=Field number is valid(->[Customers]Orders'Qty;4)", "false | none"},
               {"$0:=Field number is valid(->[Invoices]Total;2)", "true | none"},
           },
           [this](const std::string& text) { return Run(text); });
}

// Each case runs as its own method, so the default table set in one case is not relied on by the
// next.
TEST_F(StructureCommands, DefaultTable) {
  RunCases(this,
           {
               {"Clear default table\n$0:=Table name(Default table pointer)", "undefined | 17"},
               {"Set default table([Invoices])\n$0:=Table name(Default table pointer)", "'Invoices' | none"},
               {"Set default table([Customers])\n$0:=Count table fields(Default table pointer)", "5 | none"},
           },
           [this](const std::string& text) { return Run(text); });
}

// No application database is open through the open sequence here, and the command answers true.
TEST_F(StructureCommands, TheDataFileStateWithoutAnApplicationDatabase) {
  // The test database is no application database opened through the open sequence.
  EXPECT_EQ(Run("$0:=Data file is locked"), "true | none");
}

// ------------------------------------------------------------------------------------------------
// Titles


// Makes the process arrays titles (text) and numbers (longint) of the elements given; answers the
// method lines that fill them.
std::string FillTitles(VLanguageHarness& harness, const std::vector<std::pair<std::string, int>>& items,
                       const char* titles = "titles", const char* numbers = "numbers") {
  // Both arrays are sized to the item count before the fill lines run, so language indexes 1
  // through size are in range.
  harness.DefineArray(titles, kCV_TextArray, int32_t(items.size()));
  harness.DefineArray(numbers, kCV_LongintArray, int32_t(items.size()));
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    // For {"Clients", 1} at i 0, this writes the lines titles{1}:="Clients" and numbers{1}:=1.
    text += std::string(titles) + "{" + std::to_string(i + 1) + "}:=\"" + items[i].first + "\"\n";
    text += std::string(numbers) + "{" + std::to_string(i + 1) + "}:=" + std::to_string(items[i].second) + "\n";
  }
  return text;
}

// The arrays t and n as "title=number,..." after OK: "1:Name=1,...".
std::string TitlesRead(StructureCommands& fixture, VLanguageHarness& harness) {
  // Var answers an array as "array <count>". For example, "array 3" gives n = 3; anything else is
  // returned as the error text.
  std::string count = harness.Var("t");
  if (count.rfind("array ", 0) != 0) return "no array: " + count;
  int n = std::stoi(count.substr(6));
  // The built expression reads OK, a colon, then "title=number," for each element. For example, it
  // yields '1:Customers=1,Invoices=2,'.
  std::string text = "$0:=Value to text(OK)+\":\"";
  for (int i = 1; i <= n; ++i)
    text += "+t{" + std::to_string(i) + "}+\"=\"+Value to text(n{" + std::to_string(i) + "})+\",\"";
  // RunText keeps the " | errors" suffix, so each expected read ends in "| none".
  return fixture.RunText(text);
}

TEST_F(StructureCommands, TableTitlesAreSetWholeOrNotAtAll) {
  EXPECT_EQ(Run(FillTitles(*fHarness, {{"Clients", 1}, {"Bills", 2}}) + "Set table titles(titles;numbers)"),
            "undefined | none");
  EXPECT_EQ(TableTitles(false), "Clients,Bills");
  // Without the third parameter, only the display structure changes, and the language structure
  // still has no entries.
  EXPECT_EQ(TableTitles(true), "");

  // An empty slot in the middle: 53, the earlier titles stay.
  EXPECT_EQ(Run(FillTitles(*fHarness, {{"A", 1}, {"B", 4}, {"C", 2}}) + "Set table titles(titles;numbers)"),
            "undefined | 53");
  // The second element names empty slot 4. The first element passed its checks, yet the display
  // list is unchanged, because the setter rejects the whole list before replacing anything.
  EXPECT_EQ(TableTitles(false), "Clients,Bills");

  // The identifier check only with the extra parameter, which alone changes the language structure.
  EXPECT_EQ(Run(FillTitles(*fHarness, {{"Two words+", 2}}) + "Set table titles(titles;numbers;*)"), "undefined | 36");
  // The identifier check fails with 36, and neither structure changes, not even the display one.
  EXPECT_EQ(TableTitles(false), "Clients,Bills");
  EXPECT_EQ(TableTitles(true), "");
  // Without *, the same non-identifier title is accepted and changes only the display list.
  EXPECT_EQ(Run(FillTitles(*fHarness, {{"Two words+", 2}}) + "Set table titles(titles;numbers)"), "undefined | none");
  EXPECT_EQ(TableTitles(false), "Two words+");
  EXPECT_EQ(TableTitles(true), "");
  // With *, the one list replaces the entries in both structures.
  EXPECT_EQ(Run(FillTitles(*fHarness, {{"Bills", 2}}) + "Set table titles(titles;numbers;*)"), "undefined | none");
  EXPECT_EQ(TableTitles(false), "Bills");
  EXPECT_EQ(TableTitles(true), "Bills");

  // Bad arrays: different lengths (74), wrong element kinds (the array layer's errors).
  fHarness->DefineArray("texts2", kCV_TextArray, 2);
  fHarness->DefineArray("texts1", kCV_TextArray, 1);
  fHarness->DefineArray("longs1", kCV_LongintArray, 1);
  RunCases(this,
           {
               {"Set table titles(texts2;longs1)", "undefined | 74"},
               {"Set table titles(longs1;longs1)", "undefined | 52"},
               {"Set table titles(texts1;texts1)", "undefined | 73"},
           },
           [this](const std::string& text) { return Run(text); });
  // None of the three failed calls changed the titles that the previous successful call set.
  EXPECT_EQ(TableTitles(false), "Bills");

  // Two empty arrays clear the titles (the tables stay defined: none is listed).
  EXPECT_EQ(Run(FillTitles(*fHarness, {}) + "Set table titles(titles;numbers)"), "undefined | none");
  EXPECT_EQ(TableTitles(false), "");
  // An empty list leaves no entries, yet the structure still counts its tables as defined.
  EXPECT_TRUE(Titles(false)->AreTablesDefined());
}

TEST_F(StructureCommands, TableTitlesReadBackInTheirOrder) {
  // Without titles: the engine names of the visible tables not in the trash, by number.
  EXPECT_EQ(Run("Get table titles(t;n)"), "undefined | none");
  EXPECT_EQ(TitlesRead(*this, *fHarness), "'1:Customers=1,Invoices=2,Customers_Orders=3,' | none");
  // The four entries are set straight on the language structure, in this order, including an
  // invisible table and a trashed one.
  std::vector<StVirtualTable> list = {{VString("Hid"), fDb->Table("Hidden")},
                                      {VString("Bills"), fDb->Table("Invoices")},
                                      {VString("Old"), fDb->Table("Archive")},
                                      {VString("Clients"), fDb->Table("Customers")}};
  ASSERT_TRUE(Titles(true)->SetVirtualTables(list));
  EXPECT_EQ(Run("Get table titles(t;n)"), "undefined | none");
  // Reads without * use the display structure, which has no entries here, so they still answer
  // engine names by number.
  EXPECT_EQ(TitlesRead(*this, *fHarness), "'1:Customers=1,Invoices=2,Customers_Orders=3,' | none");
  // The language structure, in its order, without the invisible and the trashed tables.
  EXPECT_EQ(Run("Get table titles(t;n;*)"), "undefined | none");
  // The language read keeps the list order (Bills before Clients) and leaves out Hid and Old,
  // because their tables are invisible and trashed.
  EXPECT_EQ(TitlesRead(*this, *fHarness), "'1:Bills=2,Clients=1,' | none");
}

TEST_F(StructureCommands, FieldTitles) {
  // Town is set on field 5, City. The setter accepts it, because the number check uses field
  // validity and not visibility.
  EXPECT_EQ(Run(FillTitles(*fHarness, {{"Town", 5}, {"Label", 1}, {"Remarks", 2}}) +
                "Set field titles([Customers];titles;numbers)"),
            "undefined | none");
  // Read back in title order; City is invisible and left out.
  EXPECT_EQ(Run("Get field titles([Customers];t;n)"), "undefined | none");
  // The read follows list order and skips Town, because City is invisible.
  EXPECT_EQ(TitlesRead(*this, *fHarness), "'1:Label=1,Remarks=2,' | none");
  // The language structure has none: the fields under their names.
  EXPECT_EQ(Run("Get field titles([Customers];t;n;*)"), "undefined | none");
  // The language structure has no field list for Customers, so the iterator walks the engine
  // fields. Deleted field 4 and invisible City do not appear.
  EXPECT_EQ(TitlesRead(*this, *fHarness), "'1:Name=1,Notes=2,Orders=3,' | none");
  // The subtable through its field.
  EXPECT_EQ(Run(FillTitles(*fHarness, {{"Amount", 1}}) + "Set field titles([Customers]Orders;titles;numbers;*)\n"
                                                         "Get field titles([Customers]Orders;t;n;*)"),
            "undefined | none");
  // The subtable field names its sub-table, Customers_Orders, so Amount titles that table's Qty
  // field.
  EXPECT_EQ(TitlesRead(*this, *fHarness), "'1:Amount=1,' | none");

  // The walk of the entry's field list: positions 1 to 3, then 0.
  auto entry = VRefPtr<VVirtualTable>::Adopt(Titles(false)->RetainVirtualTable(fDb->Table("Customers")));
  ASSERT_TRUE(entry);
  // The display list for Customers holds three entries (Town, Label, Remarks). The walk goes from
  // 0 to 1, 2 and 3, and 0 marks its end.
  EXPECT_EQ(entry->GetNextFieldIndex(0), 1);
  EXPECT_EQ(entry->GetNextFieldIndex(1), 2);
  EXPECT_EQ(entry->GetNextFieldIndex(2), 3);
  EXPECT_EQ(entry->GetNextFieldIndex(3), 0);

  // Bad input changes nothing.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {FillTitles(*fHarness, {{"Old", 4}}) + "Set field titles([Customers];titles;numbers)", "undefined | 53"},
      {FillTitles(*fHarness, {{"Far", 9}}) + "Set field titles([Customers];titles;numbers)", "undefined | 53"},
      {FillTitles(*fHarness, {{"no+good", 1}}) + "Set field titles([Customers];titles;numbers;*)", "undefined | 36"},
      {FillTitles(*fHarness, {{"Key", 1}}) + "Set field titles([Customers]Name;titles;numbers)", "undefined | 6"},
      {"Get field titles([Customers]Name;t;n)\n$0:=OK", "0 | 6"},
  };
  // The bad cases cover a deleted field (53), a number past the fields (53), a non-identifier with
  // * (36), and a field that is no subtable (6) for both setter and getter. The getter also leaves
  // OK at 0.
  for (const auto& [text, expected] : bad) EXPECT_EQ(Run(text), expected) << text;
  fHarness->DefineArray("texts2", kCV_TextArray, 2);
  fHarness->DefineArray("longs1", kCV_LongintArray, 1);
  // The length check (74) fails before any element is read.
  EXPECT_EQ(Run("Set field titles([Customers];texts2;longs1)"), "undefined | 74");
  EXPECT_EQ(Run("Get field titles([Customers];t;n)"), "undefined | none");
  // After every failed call, the display read still gives the titles from the first Set field
  // titles.
  EXPECT_EQ(TitlesRead(*this, *fHarness), "'1:Label=1,Remarks=2,' | none");
  // A pointer to a subfield is no table or subtable field either, so the getter raises 6 and sets
  // OK to 0.
  EXPECT_EQ(Run("Get field titles([Customers]Orders'Item;t;n)\n$0:=OK"), "0 | 6");
}

// Titles replaced while other threads read them: each reader sees one whole list or the other.
TEST_F(StructureCommands, ReadersSeeWholeTitleListsOnly) {
  // Each method uses its own array names, so both fill sets can stay defined side by side.
  const std::string a = FillTitles(*fHarness, {{"A1", 1}, {"A2", 2}}, "ta", "na") + "Set table titles(ta;na)";
  // The B list is in reverse number order, so any interleaving of the two lists reads as something
  // other than "A1A2" or "B2B1".
  const std::string b = FillTitles(*fHarness, {{"B2", 2}, {"B1", 1}}, "tb", "nb") + "Set table titles(tb;nb)";
  ASSERT_TRUE(fHarness->AddMethod("SetA", a));
  ASSERT_TRUE(fHarness->AddMethod("SetB", b));
  // Setting A before the readers start means their first read is already one of the two accepted
  // lists.
  ASSERT_EQ(fHarness->Run("SetA"), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  // Each of the two readers walks the display structure over and over until stopped. It
  // concatenates the titles of one walk and counts any walk that matches neither whole list.
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string seen;
        for (VVirtualTableIterator it(Titles(false)); it.GetIndex() != 0; ++it) {
          VString title;
          it.GetTableName(title);
          seen += title.ToUTF8();
        }
        if (seen != "A1A2" && seen != "B2B1") ++mixed;
      }
    });
  // The writes alternate between SetB at even i and SetA at odd i, for 100 replacements.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(fHarness->Run(i % 2 ? "SetA" : "SetB"), 0);
  // Readers are stopped and joined before mixed is read, so the final count includes every walk.
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

// The preemptive jump table: the description commands with flag 2 run there, the others raise -10530.
TEST_F(StructureCommands, WhichCommandsRunInPreemptiveProcesses) {
  // The jump table for preemptive processes is indexed by command number minus one.
  size_t count = 0;
  const Q7CommandRoutine* table = VLegacyLanguage::sInstance.GetJumpTable(true, count);
  ASSERT_GT(count, 1000u);
  for (int32_t n : {254, 252, 255, 256, 253, 257, 258, 686, 687, 999, 1000, 46, 993, 363, 716})
    EXPECT_NE(table[n - 1], &VLegacyLanguage::KitchenSink_unsafe) << n;
  // These numbers must map to KitchenSink_unsafe, the entry that raises -10530 when run
  // preemptively.
  for (int32_t n : {685, 601, 602, 803, 804}) EXPECT_EQ(table[n - 1], &VLegacyLanguage::KitchenSink_unsafe) << n;
  // Command 254 maps to do_countfiles itself.
  EXPECT_EQ(table[254 - 1], &do_countfiles);
}

// ------------------------------------------------------------------------------------------------
// On a database opened through the open sequence

std::string Shell(const std::string& command) {
  // Shell collects the command's standard output. If the pipe cannot be opened, it answers an
  // empty string.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

// This fixture builds a structure and data file on disk in a temporary folder and opens them as an
// application database.
class StructureCommandsOnDataFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-structure-commands");
    database_builder::Description description;
    description.tables = {{"Shops", {{"Name", kStrataField_String, 30}, {"Opened", kStrataField_Time}}},
                          {"Stock", {{"Code", kStrataField_Long}, {"Label", kStrataField_Text}, {"Price", kStrataField_Real}}},
                          {"People", {{"First", kStrataField_String, 20}}}};
    std::string problem;
    // The builder writes the structure file into fFolder and answers its path. On failure, the
    // path is empty and problem holds the reason.
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Store", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(fStructure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
  }
  // The harness and the database reference are released before the folder and its files are
  // removed.
  void TearDown() override {
    fHarness.reset();
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }
  // Unlike the other fixture, this Run expects the method to finish with code 0 and answers only
  // the result, for example "false".
  std::string Run(const std::string& text) {
    std::string name = "M" + std::to_string(++fMethods);
    EXPECT_TRUE(fHarness->AddMethod(name, text));
    EXPECT_EQ(fHarness->Run(name), 0) << fHarness->ErrorsText();
    return fHarness->Result();
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  int fMethods = 0;
};

TEST_F(StructureCommandsOnDataFile, TheDataFileOpenForWritingIsNotLocked) {
  // The database opened by the builder has a writable data file, so the command answers false.
  ASSERT_TRUE(fDatabase->IsDataWritable());
  EXPECT_EQ(Run("$0:=Data file is locked"), "false");
}

// The default data file beside a structure opens read-only: the data file is locked.
TEST_F(StructureCommandsOnDataFile, TheDefaultDataFileOpenedReadOnlyIsLocked) {
  // Both the harness and the database are released before the data file is moved, and they are
  // rebuilt afterwards on the reopened database.
  fHarness.reset();
  kelp::VFilePath dataPath = fDatabase->GetDataFilePath();
  fDatabase = nullptr;
  kelp::VFilePath defaultPath;
  // The default data path is derived from the structure path. Its parent folder is created so the
  // rename has a place to go.
  ASSERT_TRUE(GetQ7DefaultDataFilePath(fStructure, defaultPath));
  kelp::VFilePath folder = defaultPath;
  ASSERT_TRUE(folder.ToParent());
  ASSERT_EQ(VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(folder))->Create(), kelp::VE_OK);
  // std::rename answers 0 on success. The data file now sits at the default location, and nothing
  // remains at its old path.
  ASSERT_EQ(std::rename(dataPath.GetPath().ToUTF8().c_str(), defaultPath.GetPath().ToUTF8().c_str()), 0);

  auto structureFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
  auto dataFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(defaultPath));
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  parameters->SetStructureFile(structureFile.Get());
  parameters->SetDataFile(dataFile.Get());
  {
    // The open runs inside its own error context, which ends with the block.
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false));
  }
  ASSERT_TRUE(fDatabase);
  // A default data file opened this way is not writable, and this is the state the command reports
  // as locked.
  ASSERT_FALSE(fDatabase->IsDataWritable());
  fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
  EXPECT_EQ(Run("$0:=Data file is locked"), "true");
}

// What the commands answer matches the data file's readable views as the sqlite3 tool lists them.
TEST_F(StructureCommandsOnDataFile, NamesAndCountsMatchTheDataFileViews) {
  // The method walks tables 1 through Highest table number and their fields in order. It builds,
  // for example, "Shops:Name,Opened,;Stock:…;".
  std::string described = Run(
      "$0:=\"\"\n"
      "For ($t;1;Highest table number)\n"
      "$0:=$0+Table name($t)+\":\"\n"
      "For ($f;1;Count table fields($t))\n"
      "$0:=$0+Field name($t;$f)+\",\"\n"
      "End for\n"
      "$0:=$0+\";\"\n"
      "End for");
  const std::string data = fDatabase->GetDataFilePath().GetPath().ToUTF8();
  // The sqlite3 command-line tool lists the data file's view names, one per line, in name order.
  std::string views = Shell("sqlite3 '" + data + "' \"SELECT name FROM sqlite_schema WHERE type='view' ORDER BY name\"");
  ASSERT_FALSE(views.empty()) << "no views in " << data;
  // Each view's columns: the record number first, then the fields in order.
  std::string listed;
  // For each table, the view is the last listed name that ends with the table name and is longer
  // than it.
  for (const char* table : {"Shops", "Stock", "People"}) {
    std::string view;
    std::istringstream lines(views);
    for (std::string line; std::getline(lines, line);)
      if (line.size() > std::string(table).size() && line.compare(line.size() - std::string(table).size(),
                                                                  std::string::npos, table) == 0)
        view = line;
    ASSERT_FALSE(view.empty()) << table << " in " << views;
    std::string columns =
        Shell("sqlite3 '" + data + "' \"SELECT name FROM pragma_table_info('" + view + "') ORDER BY cid\"");
    listed += std::string(table) + ":";
    std::istringstream names(columns);
    bool first = true;
    for (std::string name; std::getline(names, name);) {
      if (first) {
        first = false;
        continue;
      }
      listed += name + ",";
    }
    listed += ";";
  }
  // Result answers text in quotes, so the listed string is wrapped the same way before the
  // comparison.
  EXPECT_EQ(described, "'" + listed + "'");
}

}  // namespace
