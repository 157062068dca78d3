// What the structure and data tests share: a database object over an engine structure the test
// describes (tables, fields, subtables), in a fresh folder, installed as the application database.
//
//   structure_test::TestDatabase db({{"Invoices", {{"Number", kStrataField_Long}, {"Lines", kStrataField_SubTable,
//                                      0, "Invoices_Lines"}}},
//                                    {"Invoices_Lines", {{"Master", kStrataField_SubTableKey}, {"Qty", kStrataField_Word}}}});
//
// A subtable field names the table of its sub-records, whose field of type 16 links them to it.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/pseudo_res_strata.h"
#include "structure/structure.h"
#include "testing/support/engine/strata_test_support.h"

namespace structure_test {

struct FieldDescription {
  const char* fName;
  kelp::sLONG fType;
  kelp::sLONG fLength = 0;           // the declared length of a string field
  const char* fSubRecords = nullptr;  // a subtable field: the table of its sub-records
  kelp::sLONG fNumber = 0;           // 0: the next number
};

struct TableDescription {
  const char* fName;
  std::vector<FieldDescription> fFields;
  const char* fPrimaryKey = nullptr;  // the field of the primary key, or none
  bool fSynchronised = false;         // the engine keeps the stamps of its changes
  bool fKeptOutOfJournal = false;     // the journal does not record its changes
};

// A reference to a field by names, as relations and indexes of a "base" bag hold it.
inline kelp::VRefPtr<kelp::VValueBag> MakeFieldRef(const char* table, const char* field) {
  auto tableRef = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  tableRef->SetAttribute("name", table);
  auto ref = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  ref->SetAttribute("name", field);
  ref->AddElement("table_ref", tableRef.Get());
  return ref;
}

// A relation element from the many side (table, field) to the one side; extra (may be null) is its
// "relation_extra".
inline kelp::VRefPtr<kelp::VValueBag> MakeRelation(const char* fromTable, const char* fromField, const char* toTable,
                                                   const char* toField, kelp::VValueBag* extra = nullptr) {
  auto bag = [] { return kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag); };
  auto relation = bag();
  relation->SetAttribute("name_Nto1", (std::string(fromTable) + "_" + fromField).c_str());
  relation->SetAttribute("name_1toN", (std::string(toTable) + "_" + toField).c_str());
  auto from = bag();
  from->SetAttribute("kind", "source");
  from->AddElement("field_ref", MakeFieldRef(fromTable, fromField).Get());
  auto to = bag();
  to->SetAttribute("kind", "destination");
  to->AddElement("field_ref", MakeFieldRef(toTable, toField).Get());
  relation->AddElement("related_field", from.Get());
  relation->AddElement("related_field", to.Get());
  if (extra) relation->AddElement("relation_extra", extra);
  return relation;
}

// The "base" bag of the tables: one relation per subtable field, from the sub-records table's key
// field (type 16) to it.
inline kelp::VRefPtr<kelp::VValueBag> MakeStructureBag(const std::vector<TableDescription>& tables) {
  using namespace kelp;
  auto bag = [] { return VRefPtr<VValueBag>::Adopt(new VValueBag); };
  auto base = bag();
  for (const TableDescription& described : tables) {
    auto table = bag();
    table->SetAttribute("name", described.fName);
    for (const FieldDescription& fieldDescription : described.fFields) {
      auto field = bag();
      field->SetAttribute("name", fieldDescription.fName);
      field->SetAttribute("type", fieldDescription.fType);
      if (fieldDescription.fLength != 0) field->SetAttribute("limiting_length", fieldDescription.fLength);
      if (fieldDescription.fNumber != 0) field->SetAttribute("id", fieldDescription.fNumber);
      table->AddElement("field", field.Get());
    }
    if (described.fPrimaryKey) strata_test::AddPrimaryKey(*table, described.fName, described.fPrimaryKey);
    if (described.fSynchronised) table->SetAttribute("keep_record_sync_info", true);
    if (described.fKeptOutOfJournal) table->SetAttribute("prevent_journaling", true);
    base->AddElement("table", table.Get());
  }
  for (const TableDescription& described : tables) {
    for (const FieldDescription& fieldDescription : described.fFields) {
      if (!fieldDescription.fSubRecords) continue;
      const char* key = nullptr;
      for (const TableDescription& other : tables)
        if (std::string(other.fName) == fieldDescription.fSubRecords)
          for (const FieldDescription& otherField : other.fFields)
            if (otherField.fType == kStrataField_SubTableKey) key = otherField.fName;
      if (!key) continue;
      auto relation = MakeRelation(fieldDescription.fSubRecords, key, described.fName, fieldDescription.fName);
      base->AddElement("relation", relation.Get());
    }
  }
  return base;
}

// A database object over a new engine base of the tables (data file open), the application database
// while it lives (unless asked otherwise).
class TestDatabase {
 public:
  explicit TestDatabase(const std::vector<TableDescription>& tables, bool asApplication = true)
      : TestDatabase(MakeStructureBag(tables), asApplication) {}

  // Over a "base" bag the test prepared (MakeStructureBag, then relations or extra bags of its own).
  TestDatabase(const kelp::VRefPtr<kelp::VValueBag>& structure, bool asApplication) : fAsApplication(asApplication) {
    using namespace kelp;
    fFolder = strata_test::MakeFolder("q7-structure-test");
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    auto file = [&](const char* extension) {
      return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fFolder + "/test" + extension))));
    };
    VError error = VE_OK;
    fBase = VRefPtr<CStrataBase>::Adopt(fManager->CreateBase(file(".q7b").Get(), 2, nullptr, &error));
    if (!fBase) return;
    fStructureError = fBase->CreateElements(*structure);
    if (!fBase->CreateData(file(".q7d").Get(), 2, nullptr, 0, &error)) fStructureError = error;
    fDatabase = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    fDatabase->SetStructureFilePath(VFilePath(VString(fFolder + "/test.q7b")));
    fDatabase->OpenStructure(fBase.Get());
    if (asApplication) VQ7Database::SetApplicationDatabase(fDatabase.Get());
  }

  ~TestDatabase() {
    if (fAsApplication && VQ7Database::GetApplicationDatabase() == fDatabase.Get())
      VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    strata_test::RemoveFolder(fFolder);
  }

  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Whether the structure was made as described.
  bool IsReady() const { return fBase && fDatabase && fStructureError == kelp::VE_OK; }
  kelp::VError GetStructureError() const { return fStructureError; }
  VQ7Database* Database() const { return fDatabase.Get(); }
  VQ7Structure* Structure() const { return fDatabase->GetStructure(); }
  CStrataBase* Base() const { return fBase.Get(); }
  // The data file, an SQLite file the sqlite3 tool reads.
  std::string DataPath() const { return fFolder + "/test.q7d"; }
  // The proxy of the first table of that name; null when none.
  VStrataTableProxy* Table(const char* name) const {
    for (kelp::sWORD n = Structure()->GetNextTableNo(0); n != 0; n = Structure()->GetNextTableNo(n)) {
      kelp::VString tableName;
      VStrataTableProxy::GetName(Structure()->GetCritHandle(n), tableName);
      if (tableName == kelp::VString(name)) return Structure()->GetCritHandle(n);
    }
    return nullptr;
  }
  // The engine table of that name (a new reference held by the answer).
  kelp::VRefPtr<CStrataTable> EngineTable(const char* name) const {
    return kelp::VRefPtr<CStrataTable>::Adopt(fBase->FindAndRetainTable(kelp::VString(name)));
  }
  kelp::VRefPtr<CStrataField> EngineField(const char* table, kelp::sLONG field) const {
    kelp::VRefPtr<CStrataTable> engineTable = EngineTable(table);
    return kelp::VRefPtr<CStrataField>::Adopt(engineTable ? engineTable->RetainNthField(field) : nullptr);
  }
  // The design resources of the structure (table "Resources"), opened on first use as the database's
  // current and own container; null when they cannot be opened.
  CPseudoResStrata* Resources() {
    if (!fResources && fDatabase && fBase) fResources = fDatabase->OpenResources(fBase.Get(), false);
    return fResources;
  }
  // Adds (or replaces) a design resource of the structure: 0 or the container's code.
  int16_t AddResource(uint32_t type, int32_t id, const std::string& bytes, const char* name = "") {
    CPseudoResStrata* resources = Resources();
    if (!resources) return kResErrNoCurrentFile;
    VResourceInfo info(kelp::VString(name), kelp::VTime::Now());
    return resources->AddResData(bytes.data(), int32_t(bytes.size()), type, id, &info, nullptr, true);
  }

 private:
  bool fAsApplication;
  std::string fFolder;
  kelp::VRefPtr<CStrataManager> fManager;
  kelp::VRefPtr<CStrataBase> fBase;
  kelp::VRefPtr<VQ7Database> fDatabase;
  CPseudoResStrata* fResources = nullptr;  // the database's, closed with it
  kelp::VError fStructureError = kelp::VE_OK;
};

}  // namespace structure_test
