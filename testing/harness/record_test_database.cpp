// The data commands' test database: the structure, its index and its relation, and the harness on it.
#include "testing/harness/record_test_database.h"

#include "structure/q7_database.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"

namespace record_test {

using structure_test::FieldDescription;
using structure_test::TableDescription;

// The entries keep the order of the numbered map in the header, so moving a table or field changes
// the numbers that EngineField and the method texts use; Children names People_Children, whose
// Master field is its subtable key.
kelp::VRefPtr<kelp::VValueBag> MakeRecordStructure() {
  std::vector<TableDescription> tables = {
      {"People",
       {{"Name", kStrataField_String, 40},
        {"Active", kStrataField_Boolean},
        {"Rank", kStrataField_Word},
        {"Count", kStrataField_Long},
        {"Big", kStrataField_Long8},
        {"Price", kStrataField_Real},
        {"Ratio", kStrataField_Float},
        {"Born", kStrataField_Time},
        {"Spent", kStrataField_Duration},
        {"Notes", kStrataField_Text},
        {"Photo", kStrataField_Picture},
        {"Data", kStrataField_Blob},
        {"Info", kStrataField_Object},
        {"Children", kStrataField_SubTable, 0, "People_Children"},
        {"City", kStrataField_String, 40}}},
      {"Cities", {{"Name", kStrataField_String, 40}, {"Country", kStrataField_String, 40}}},
      {"People_Children",
       {{"First", kStrataField_String, 20}, {"Age", kStrataField_Word}, {"Master", kStrataField_SubTableKey}}},
  };
  kelp::VRefPtr<kelp::VValueBag> base = structure_test::MakeStructureBag(tables);
  // Links People's City to Cities' Name, the many-to-one relation listed in the header.
  base->AddElement("relation", structure_test::MakeRelation("People", "City", "Cities", "Name").Get());
  return base;
}

// Each step runs only if the one before it worked; the first failure sets fProblem and returns, so
// the later members stay unmade and IsReady reports false.
RecordTestDatabase::RecordTestDatabase() {
  if (!VLanguageHarness::LoadLanguage()) {
    fProblem = "the language could not be loaded";
    return;
  }
  fDb = std::make_unique<structure_test::TestDatabase>(MakeRecordStructure(), true);
  if (!fDb->IsReady()) {
    fProblem = "the structure could not be made";
    return;
  }
  // Field 1 of People is Name; if it cannot be found, the short-circuit stops
  // CreateIndexOnOneField from getting a null field.
  kelp::VRefPtr<CStrataField> name = fDb->EngineField("People", 1);
  if (!name || fDb->Base()->CreateIndexOnOneField(name.Get(), 0, false, nullptr, 0, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != kelp::VE_OK) {
    fProblem = "the index could not be made";
    return;
  }
  // Runs after the index is made, so what it reads from the engine structure includes that index.
  fDb->Database()->SynchronizeFromStrataStructure(true);
  fHarness = std::make_unique<VLanguageHarness>(fDb->Database());
  // Only the harness's first problem is kept.
  if (!fHarness->Problems().empty()) fProblem = fHarness->Problems()[0];
}

// The harness goes first because it was built on fDb's database.
RecordTestDatabase::~RecordTestDatabase() {
  fHarness.reset();
  fDb.reset();
}

// The counter gives each call a new name (Records_1, Records_2, ...), so the same text run twice
// never clashes with an earlier method; errors 12 and 54 would give "<result> | 12,54".
std::string RecordTestDatabase::Run(const std::string& text) {
  std::string name = "Records_" + std::to_string(++fMethods);
  if (!fHarness->AddMethod(name, text)) return "not added: " + text;
  fHarness->Run(name);
  std::string errors;
  for (const auto& error : fHarness->Errors()) errors += (errors.empty() ? "" : ",") + std::to_string(error.code);
  return fHarness->Result() + " | " + (errors.empty() ? "none" : errors);
}

// With no manager, nothing is flushed.
void RecordTestDatabase::Flush() {
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (manager) manager->FlushCache(true, false, 206);
}

}  // namespace record_test
