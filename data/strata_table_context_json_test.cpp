// The selection of an engine table context as JSON and back: the text read by Python's json module,
// the related one records reached through the template, texts made by jq imported, the split between
// updated and created records, read-only records in "LockedSet", and the failures that keep what
// was saved before them.
#include "data/strata_table_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/value/pointer_services.h"
#include "data/named_sets.h"
#include "data/strata_base_context.h"
#include "data/user_set.h"
#include "engine/strata_record.h"
#include "language/runtime/language_context.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/harness/language_harness.h"
#include "testing/support/data/table_context_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;
using table_context_test::EngineProcess;

namespace {

// Fields of T, in number order.
enum : int16_t { kName = 1, kCount, kAmount, kFlag, kWhen, kDoc, kItem };

VRefPtr<kelp::VValueBag> Structure() {
  auto bag = structure_test::MakeStructureBag({
      {"T",
       {{"Name", kStrataField_Text},
        {"Count", kStrataField_Long},
        {"Amount", kStrataField_Real},
        {"Flag", kStrataField_Boolean},
        {"When", kStrataField_Time},
        {"Doc", kStrataField_Object},
        {"Item", kStrataField_Long}}},
      {"Items", {{"Number", kStrataField_Long}, {"Label", kStrataField_Text}}},
  });
  auto relation = structure_test::MakeRelation("T", "Item", "Items", "Number");
  relation->SetAttribute(kelp::VString("auto_load_Nto1"), true);
  bag->AddElement(kelp::VString("relation"), relation.Get());
  return bag;
}

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t read;
  while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, read);
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class SelectionJSONTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fDb.IsReady()) << fDb.GetStructureError();
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fHarness = std::make_unique<VLanguageHarness>(fDb.Database());
    ASSERT_TRUE(fHarness->GetContext());
    fBase = dynamic_cast<VDBBaseContext_strata*>(fHarness->GetContext()->GetBaseContext());
    ASSERT_TRUE(fBase);
    fContext = dynamic_cast<VDBTableContext_strata_Table*>(fBase->GetTableContext(fDb.Table("T"), true));
    ASSERT_TRUE(fContext);
    // Dates as UTC strings, so that the texts below do not depend on the machine's time zone.
    Language()->SetJSONConversion(0);
    fFolder = strata_test::MakeFolder("q7-selection-json");
  }
  void TearDown() override {
    fContext = nullptr;
    fHarness.reset();
  }

  VDBLanguageContext* Language() const { return fHarness->GetContext(); }
  CStrataRecord* Record() const { return fContext->GetCurrentStrataRecord(); }

  // Saves one record of T per name, Count the 1-based rank, and selects them all.
  void MakeRecords(const std::vector<std::string>& names) {
    int rank = 0;
    for (const std::string& name : names) {
      ASSERT_TRUE(fContext->CreateRecord(0));
      Record()->SetString(kName, kelp::VString(name.c_str()));
      Record()->SetLong(kCount, ++rank);
      ASSERT_TRUE(fContext->SaveCurrentRecord(0));
    }
    fContext->AllRecords(0);
  }

  // Each record of T by number: its field values separated by "|", null as "null".
  std::string Rows() {
    std::string out;
    int32_t count = fContext->CountRecords();
    for (int32_t number = 0; number < count; ++number) {
      fContext->GotoRecord(number, kDBLoad_ReadOnly);
      if (!out.empty()) out += "\n";
      for (int16_t field = kName; field <= kItem; ++field) {
        if (field == kDoc) continue;
        kelp::VValueSingle* value = Record()->GetFieldValue(field);
        kelp::VString text;
        if (value && !value->IsNull()) value->GetString(text);
        out += (field == kName ? "" : "|") + (value && value->IsNull() ? std::string("null") : text.ToUTF8());
      }
    }
    fContext->UnloadCurrentRecord(false);
    return out;
  }

  std::vector<int32_t> Selected() {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < fContext->CountSelectedRecords(); ++i) out.push_back(fContext->GetRecordNumber(i));
    return out;
  }
  std::vector<int32_t> LockedSet() {
    VRefPtr<VNamedSet> set = ens_GetNamedSet(Language(), kelp::VString("LockedSet"));
    if (!set) return {-1};
    std::vector<kelp::sLONG> numbers;
    set->FillArrayOfLongs(numbers, -1);
    return {numbers.begin(), numbers.end()};
  }

  // A template naming fields of table by pointer objects, as the command builds it.
  VRefPtr<kelp::VJSONObject> Template(const char* table, const std::vector<std::pair<const char*, int16_t>>& fields) {
    auto object = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject);
    for (const auto& [name, field] : fields) {
      auto pointer = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFieldPointer(fDb.Table(table), field));
      auto pointerObject = VRefPtr<kelp::VJSONObject>::Adopt(CreatePointerJSONObject(pointer.Get()));
      object->SetProperty(kelp::VString(name), kelp::VJSONValue(pointerObject.Get()));
    }
    return object;
  }

  // Python's reading of a JSON text, printed back by a script.
  std::string Python(const std::string& text, const std::string& script) {
    std::string path = fFolder + "/out.json";
    std::ofstream(path, std::ios::binary) << text;
    return RunCommand("python3 -c 'import json,sys\nd=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n" + script + "' " +
               path);
  }

  structure_test::TestDatabase fDb{Structure(), true};
  std::unique_ptr<VLanguageHarness> fHarness;
  VDBBaseContext_strata* fBase = nullptr;
  VDBTableContext_strata_Table* fContext = nullptr;
  std::string fFolder;
};

// Every kind the template can name, read back by Python's json module as the values stored; plain
// values of the template are copied into each record's object, and no record stays loaded.
TEST_F(SelectionJSONTest, PythonReadsTheRecordsValues) {
  MakeRecords({"Zoë \"quoted\"\n\\", "second"});
  fContext->GotoSelectedRecord(0, 0);
  Record()->SetReal(kAmount, 2.5);
  Record()->SetBoolean(kFlag, true);
  kelp::VTime when;
  ASSERT_TRUE(when.FromXMLString(kelp::VString("2024-02-29T10:20:30.5Z")));
  Record()->SetTime(kWhen, when);
  ASSERT_TRUE(fContext->SaveCurrentRecord(0));
  fContext->GotoSelectedRecord(1, 0);
  Record()->SetFieldToNull(kAmount);
  ASSERT_TRUE(fContext->SaveCurrentRecord(0));

  auto object = Template("T", {{"name", kName}, {"count", kCount}, {"amount", kAmount}, {"flag", kFlag}, {"when", kWhen}});
  object->SetProperty(kelp::VString("source"), kelp::VJSONValue(kelp::VString("q7")));
  kelp::VString text;
  ASSERT_TRUE(fContext->SelectionToJSON(Language(), object.Get(), text));
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_EQ(Python(text.ToUTF8(),
                   "for r in d: print(repr(r[\"name\"]), r[\"count\"], r[\"amount\"], r[\"flag\"], "
                   "r[\"when\"], r[\"source\"], sorted(r))"),
            "'Zoë \"quoted\"\\n\\\\' 1 2.5 True 2024-02-29T10:20:30.500Z q7 "
            "['amount', 'count', 'flag', 'name', 'source', 'when']\n"
            "'second' 2 None None None q7 ['amount', 'count', 'flag', 'name', 'source', 'when']");

  // An empty selection gives an empty array; no template is a failure with an error to report.
  fContext->SetStrataSelection(nullptr);
  ASSERT_TRUE(fContext->SelectionToJSON(Language(), object.Get(), text));
  EXPECT_EQ(text.ToUTF8(), "[]");
  fContext->AllRecords(0);
  kelp::StErrorContextInstaller errors(false);
  EXPECT_FALSE(fContext->SelectionToJSON(Language(), nullptr, text));
  EXPECT_EQ(text.ToUTF8(), "[]");
  EXPECT_EQ(errors.GetLastError(), kelp::MakeVError(kelp::kCOMPONENT_KELP, 100));
}

// The text itself, byte for byte, for each kind with and without a value, the template's plain
// values in their place and the object field's content.
TEST_F(SelectionJSONTest, TextOfEachKindAndNull) {
  MakeRecords({"t\u00e9\"x\"\t", ""});
  fContext->GotoSelectedRecord(0, 0);
  Record()->SetReal(kAmount, -0.125);
  Record()->SetBoolean(kFlag, false);
  kelp::VTime when;
  ASSERT_TRUE(when.FromXMLString(kelp::VString("0999-12-31T23:59:59.999Z")));
  Record()->SetTime(kWhen, when);
  Record()->SetLong(kItem, -2147483647);
  ASSERT_TRUE(fContext->SaveCurrentRecord(0));
  fContext->GotoSelectedRecord(1, 0);
  for (int16_t field : {kAmount, kFlag, kWhen, kItem}) Record()->SetFieldToNull(field);
  Record()->SetBoolean(kFlag, true);
  ASSERT_TRUE(fContext->SaveCurrentRecord(0));

  auto object = Template("T", {{"name", kName}, {"count", kCount}});
  object->SetProperty(kelp::VString("fixed"), kelp::VJSONValue(1e21));
  auto more = Template("T", {{"amount", kAmount}, {"flag", kFlag}, {"when", kWhen}, {"item", kItem}});
  for (kelp::VJSONPropertyConstOrderedIterator it(more.Get()); it.IsValid(); ++it)
    object->SetProperty(it.GetName(), it.GetValue());
  kelp::VString text;
  ASSERT_TRUE(fContext->SelectionToJSON(Language(), object.Get(), text));
  EXPECT_EQ(text.ToUTF8(),
            "[{\"name\":\"t\u00e9\\\"x\\\"\\t\",\"count\":1,\"fixed\":1e+21,\"amount\":-0.125,\"flag\":false,"
            "\"when\":\"0999-12-31T23:59:59.999Z\",\"item\":-2147483647},"
            "{\"name\":\"\",\"count\":2,\"fixed\":1e+21,\"amount\":null,\"flag\":true,\"when\":null,\"item\":null}]");
}

// A nested template is copied for each record; the pointers to the related one table give the
// related record's values (none: the empty value).
TEST_F(SelectionJSONTest, NestedTemplatesReachTheRelatedOneRecord) {
  VDBTableContext* items = fBase->GetTableContext(fDb.Table("Items"), true);
  ASSERT_TRUE(items->CreateRecord(0));
  auto* itemRecord = dynamic_cast<VDBTableContext_strata*>(items)->GetCurrentStrataRecord();
  itemRecord->SetLong(1, 7);
  itemRecord->SetString(2, kelp::VString("Bolt"));
  ASSERT_TRUE(items->SaveCurrentRecord(0));
  MakeRecords({"a", "b"});
  fContext->GotoSelectedRecord(0, 0);
  Record()->SetLong(kItem, 7);
  ASSERT_TRUE(fContext->SaveCurrentRecord(0));

  auto inner = Template("Items", {{"label", 2}});
  auto list = VRefPtr<kelp::VJSONArray>::Adopt(new kelp::VJSONArray);
  auto count = Template("T", {{"n", kCount}});
  list->Push(count->GetProperty(kelp::VString("n")));
  list->Push(kelp::VJSONValue(true));
  auto object = Template("T", {{"name", kName}});
  object->SetProperty(kelp::VString("item"), kelp::VJSONValue(inner.Get()));
  object->SetProperty(kelp::VString("list"), kelp::VJSONValue(list.Get()));
  kelp::VString text;
  ASSERT_TRUE(fContext->SelectionToJSON(Language(), object.Get(), text));
  EXPECT_EQ(text.ToUTF8(), R"([{"name":"a","item":{"label":"Bolt"},"list":[1,true]},)"
                           R"({"name":"b","item":{"label":""},"list":[2,true]}])");
  // The template itself is left as it was.
  EXPECT_TRUE(inner->GetProperty(kelp::VString("label")).IsObject());
}

struct ImportCase {
  const char* name;
  int selected;       // records selected beforehand (of 5 made)
  const char* json;
  bool ok;
  std::string rows;   // Name|Count|Amount|Flag|When|Item of every record of T
  size_t selection;   // records selected afterwards
};

class SelectionJSONImportTest : public SelectionJSONTest, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(SelectionJSONImportTest, UpdatesInOrderThenCreates) {
  const ImportCase& c = GetParam();
  MakeRecords({"r1", "r2", "r3", "r4", "r5"});
  fContext->ReduceCurrentSelection(c.selected);
  kelp::StErrorContextInstaller errors(false);
  EXPECT_EQ(fContext->JSONToSelection(Language(), kelp::VString(c.json)), c.ok);
  EXPECT_EQ(Rows(), c.rows);
  EXPECT_EQ(Selected().size(), c.selection);
  EXPECT_FALSE(fContext->IsCurrentRecordLoaded());
  EXPECT_TRUE(LockedSet().empty());
  if (!c.ok) {
    EXPECT_NE(errors.GetLastError(), kelp::VE_OK) << "a failure says why";
  }
}

constexpr const char* kUnchanged = "r1|1|null|null|null|null\nr2|2|null|null|null|null\nr3|3|null|null|null|null\n"
                                   "r4|4|null|null|null|null\nr5|5|null|null|null|null";

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionJSONImportTest,
    ::testing::Values(
        ImportCase{"ThreeOverFive", 5, R"([{"Name":"a"},{"Count":20,"Flag":true},{"Amount":1.5,"When":"2020-01-05T23:30:00Z"}])",
                   true,
                   "a|1|null|null|null|null\nr2|20|null|true|null|null\n"
                   "r3|3|1.5|null|2020-01-05T23:30:00.000Z|null\nr4|4|null|null|null|null\nr5|5|null|null|null|null",
                   5},
        ImportCase{"FiveOverTwo", 2, R"([{"Name":"a"},{"Name":"b"},{"Name":"c"},{"Count":9},{"Name":null}])", true,
                   "a|1|null|null|null|null\nb|2|null|null|null|null\nr3|3|null|null|null|null\n"
                   "r4|4|null|null|null|null\nr5|5|null|null|null|null\nc|null|null|null|null|null\n"
                   "null|9|null|null|null|null\nnull|null|null|null|null|null",
                   5},
        // An element that is no object changes nothing, but in the added part it is an empty record.
        ImportCase{"NonObjectElements", 1, R"([3,"x",null])", true,
                   std::string(kUnchanged).append("\nnull|null|null|null|null|null\nnull|null|null|null|null|null"),
                   3},
        ImportCase{"UnknownNamesAndCase", 1, R"([{"Nope":1,"name":"lower","Count":null}])", true,
                   "lower|null|null|null|null|null\nr2|2|null|null|null|null\nr3|3|null|null|null|null\n"
                   "r4|4|null|null|null|null\nr5|5|null|null|null|null",
                   1},
        ImportCase{"AnObjectText", 5, R"({"Name":"x"})", true, kUnchanged, 5},
        ImportCase{"AnEmptyArray", 5, "[]", true, kUnchanged, 5},
        ImportCase{"NotJSON", 5, R"([{"Name":"x"},)", false, kUnchanged, 5},
        // A value the field cannot take stops the import at that record: the first stays saved.
        ImportCase{"WrongTypeStops", 5, R"([{"Name":"x"},{"Name":"y","Count":"12"},{"Name":"z"}])", false,
                   "x|1|null|null|null|null\nr2|2|null|null|null|null\nr3|3|null|null|null|null\n"
                   "r4|4|null|null|null|null\nr5|5|null|null|null|null",
                   5},
        ImportCase{"BadDateStopsCreation", 1, R"([{"Name":"x"},{"Name":"y"},{"When":"yesterday"}])", false,
                   std::string("x|1|null|null|null|null\nr2|2|null|null|null|null\nr3|3|null|null|null|null\n"
                               "r4|4|null|null|null|null\nr5|5|null|null|null|null\ny|null|null|null|null|null"),
                   2}),
    [](const ::testing::TestParamInfo<ImportCase>& info) { return std::string(info.param.name); });

// A record another process holds is not written and ends in "LockedSet"; the others are updated.
TEST_F(SelectionJSONTest, HeldRecordsEndInLockedSet) {
  MakeRecords({"r1", "r2", "r3"});
  EngineProcess other(fDb);
  ASSERT_TRUE(other.IsReady());
  VDBTableContext* theirs = other.Table("T");
  ASSERT_TRUE(theirs->GotoRecord(1, 0));
  EXPECT_TRUE(fContext->JSONToSelection(Language(), kelp::VString(R"([{"Count":10},{"Count":20},{"Count":30}])")));
  EXPECT_EQ(LockedSet(), std::vector<int32_t>({1}));
  theirs->UnloadCurrentRecord(false);
  EXPECT_EQ(Rows(), "r1|10|null|null|null|null\nr2|2|null|null|null|null\nr3|30|null|null|null|null");

  // A text that does not parse empties "LockedSet".
  EXPECT_FALSE(fContext->JSONToSelection(Language(), kelp::VString("nope")));
  EXPECT_TRUE(LockedSet().empty());
}

// Object fields take a JSON object (and nothing else); a JSON object's text from jq becomes records
// whose export reads the same.
TEST_F(SelectionJSONTest, JqTextsImportAndExportTheSame) {
  std::string made = RunCommand(
      "jq -cn '[range(3) | {Name: \"n\\(.)\", Count: (. * 10), Amount: (. / 4), Flag: (. % 2 == 0), "
      "When: (1600000000 + . * 86400 | todate), Doc: {k: [., null]}, Item: null}]'");
  ASSERT_FALSE(made.empty());
  ASSERT_TRUE(fContext->JSONToSelection(Language(), kelp::VString(made.c_str())));
  EXPECT_EQ(Rows(),
            "n0|0|0|true|2020-09-13T12:26:40.000Z|null\nn1|10|0.25|false|2020-09-14T12:26:40.000Z|null\n"
            "n2|20|0.5|true|2020-09-15T12:26:40.000Z|null");
  EXPECT_EQ(Selected().size(), 3u);

  auto object = Template("T", {{"Name", kName}, {"Count", kCount}, {"Amount", kAmount}, {"Flag", kFlag},
                               {"When", kWhen}, {"Doc", kDoc}, {"Item", kItem}});
  kelp::VString text;
  ASSERT_TRUE(fContext->SelectionToJSON(Language(), object.Get(), text));
  std::string path = fFolder + "/ours.json";
  std::ofstream(path, std::ios::binary) << text.ToUTF8();
  std::string theirs = fFolder + "/theirs.json";
  std::ofstream(theirs, std::ios::binary) << made;
  EXPECT_EQ(RunCommand("jq -c '[.[] | .When |= sub(\"\\\\.000Z$\"; \"Z\")]' " + path), RunCommand("jq -c . " + theirs));

  kelp::StErrorContextInstaller errors(false);
  EXPECT_FALSE(fContext->JSONToSelection(Language(), kelp::VString(R"([{"Doc":[1]}])")));
}

// In the local date mode a date-time's local parts are what is stored, and they are shown as local
// time again: the instant comes back as it went in.
TEST_F(SelectionJSONTest, LocalModeStoresTheLocalParts) {
  std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool had = std::getenv("TZ") != nullptr;
  setenv("TZ", "XST-5:30", 1);
  tzset();
  Language()->SetJSONConversion(1);
  EXPECT_TRUE(fContext->JSONToSelection(Language(), kelp::VString(R"([{"When":"2021-06-01T08:00:00Z"}])")));
  EXPECT_EQ(Rows(), "null|null|null|null|2021-06-01T13:30:00.000Z|null");
  auto object = Template("T", {{"When", kWhen}});
  kelp::VString text;
  EXPECT_TRUE(fContext->SelectionToJSON(Language(), object.Get(), text));
  EXPECT_EQ(text.ToUTF8(), R"([{"When":"2021-06-01T08:00:00.000Z"}])");
  if (had) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
