// Relations at work: which relations are automatic in a context, the loading of related records
// along chains with the table states, and the relating of whole selections.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_remote.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vref_adopt.h"
#include "testing/support/engine/strata_test_support.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

using kelp::AdoptRef;

// A fresh empty bag; AdoptRef takes over its initial reference, so the caller holds the only one.
VRefPtr<VValueBag> Bag() { return AdoptRef(new VValueBag); }

// Tables: 1 Employees (Name, Company, Partner), 2 Companies (Name, City), 3 Cities (Name),
// 4 Partners (Name). Relations: Employees.Company -> Companies.Name (automatic both ways),
// Employees.Partner -> Partners.Name (manual), Companies.City -> Cities.Name (automatic).
enum : sLONG { kEmployees = 1, kCompanies, kCities, kPartners };

// Starts from the helper's table bag and adds one field element per name, all with the same type
// attribute.
VRefPtr<VValueBag> TextTable(const char* name, std::vector<const char*> fields) {
  VRefPtr<VValueBag> table = strata_test::TableBag(name, {});
  for (const char* fieldName : fields) {
    VRefPtr<VValueBag> field = Bag();
    field->SetAttribute("name", fieldName);
    field->SetAttribute("type", sLONG(10));
    table->AddElement("field", field.Get());
  }
  return table;
}

// Both flags are stored on the relation; IsAutomatic falls back on them when the context leaves a
// relation AsStructure.
VRefPtr<VValueBag> Relation(const char* sourceTable, const char* source, const char* destinationTable,
                            const char* destination, bool autoNto1, bool auto1toN) {
  VRefPtr<VValueBag> relation = strata_test::RelationBag(sourceTable, source, destinationTable, destination);
  relation->SetAttribute("auto_load_Nto1", autoNto1);
  relation->SetAttribute("auto_load_1toN", auto1toN);
  return relation;
}

class RelationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test gets its own folder, which TearDown removes.
    fRoot = strata_test::MakeFolder("q7-relation-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    auto file = [&](const char* name) { return AdoptRef(new VFile(VFilePath(VString(fRoot + "/" + name)))); };
    VError error = VE_OK;
    fBase = AdoptRef(fManager->CreateBase(file("app.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    VRefPtr<VValueBag> structure = Bag();
    structure->AddElement("table", TextTable("Employees", {"Name", "Company", "Partner"}).Get());
    structure->AddElement("table", TextTable("Companies", {"Name", "City"}).Get());
    structure->AddElement("table", TextTable("Cities", {"Name"}).Get());
    structure->AddElement("table", TextTable("Partners", {"Name"}).Get());
    structure->AddElement("relation", Relation("Employees", "Company", "Companies", "Name", true, true).Get());
    structure->AddElement("relation", Relation("Employees", "Partner", "Partners", "Name", false, false).Get());
    structure->AddElement("relation", Relation("Companies", "City", "Cities", "Name", true, false).Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    ASSERT_TRUE(fBase->CreateData(file("app.q7d").Get(), 2, nullptr, 0, &error));
    // One process context with one base context, which every helper below uses unless told
    // otherwise.
    fProcess = AdoptRef(fManager->NewContext());
    fContext = AdoptRef(fProcess->RetainBaseContext(fBase.Get(), true));

    // Ann and Bob both lead to Acme, Ann only through the collation, and Cid leads to Other, whose
    // city "Nowhere" matches no city. Only Ann has a partner. Bob's and Cid's empty partner keys
    // do lead to Partners, where they match no record.
    fLyon = Add(kCities, {"Lyon"});
    fAcme = Add(kCompanies, {"Acme", "LYON"});  // texts relate by the collation: case aside
    fOther = Add(kCompanies, {"Other", "Nowhere"});
    fPartner = Add(kPartners, {"Pat"});
    fAnn = Add(kEmployees, {"Ann", "acme", "Pat"});
    fBob = Add(kEmployees, {"Bob", "Acme", ""});
    fCid = Add(kEmployees, {"Cid", "Other", ""});
  }
  void TearDown() override {
    // The contexts are dropped before the base is closed. Forget hands the base's reference to
    // CloseAndRelease.
    fContext = nullptr;
    fProcess = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    strata_test::RemoveFolder(fRoot);
    // Errors thrown on purpose by a test are cleared so they do not carry over.
    GetCurrentErrorContext().Clear();
  }
  VRefPtr<CStrataTable> Table(sLONG n) { return AdoptRef(fBase->RetainNthTable(n)); }
  sLONG8 Add(sLONG table, std::vector<const char*> values) {
    auto record = AdoptRef(Table(table)->NewRecord(fContext.Get()));
    sLONG field = 0;
    // Values fill fields 1, 2, 3… in the order given.
    for (const char* value : values) EXPECT_EQ(record->SetString(++field, VString(value)), VE_OK);
    EXPECT_TRUE(record->Save());
    return record->GetID();
  }
  // A record is loaded for writing in fContext unless another context is given, as when a test
  // holds it elsewhere.
  VRefPtr<CStrataRecord> Load(sLONG table, sLONG8 id, CStrataBaseContext* ctx = nullptr) {
    return AdoptRef(Table(table)->LoadRecord(id, kStrataLoad_Write, ctx ? ctx : fContext.Get()));
  }
  // Field 2 of Employees gives the Company relation; field 3 gives the Partner one.
  VRefPtr<CStrataRelation> RelationOf(sLONG table, sLONG field) {
    auto f = AdoptRef(Table(table)->RetainNthField(field));
    return AdoptRef(f->RetainManyToOneRelation());
  }
  // What a many-to-one activation from employee id loads: table number -> record number (-1 for
  // none), and whether it came read-only.
  std::vector<std::tuple<sWORD, sLONG8, bool>> Activate(sLONG8 id, std::vector<uBYTE> states = {1, 1, 1, 1}) {
    std::vector<CachedRelatedRecord> list;
    auto record = Load(kEmployees, id);
    // The default states give all four tables the same byte, 1, with which writable records are
    // expected.
    EXPECT_EQ(Table(kEmployees)->ActivateManyToOneRelations(record.Get(), list, fContext.Get(), states), VE_OK);
    std::vector<std::tuple<sWORD, sLONG8, bool>> loaded;
    for (const auto& entry : list)
      loaded.emplace_back(entry.fTableNumber, entry.fRecord ? entry.fRecord->GetID() : -1,
                          entry.fRecord && entry.fRecord->IsReadOnly());
    // The results are copied out first, because the release empties the list.
    ReleaseCachedRelatedRecords(list);
    return loaded;
  }
  std::vector<sLONG8> IDs(CStrataSelection* selection) {
    std::vector<sLONG8> ids;
    for (sLONG8 i = 1; selection && i <= selection->CountRecordsInSelection(); ++i)
      ids.push_back(selection->GetSelectedRecordID(i, fContext.Get()));
    return ids;
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
  sLONG8 fLyon = -1, fAcme = -1, fOther = -1, fPartner = -1, fAnn = -1, fBob = -1, fCid = -1;
};

TEST_F(RelationTest, AutomaticRelationsFollowTheContextStates) {
  // The Partner relation is manual in the structure, the Company relation automatic.
  struct Case {
    sLONG fPartnerState, fCompanyState;
    bool fForced;
    bool fPartnerLoaded, fCompanyLoaded;
  } cases[] = {
      {kStrataRelation_AsStructure, kStrataRelation_AsStructure, false, false, true},
      {kStrataRelation_Automatic, kStrataRelation_AsStructure, false, true, true},
      {kStrataRelation_AsStructure, kStrataRelation_Manual, false, false, false},
      {kStrataRelation_Manual, kStrataRelation_Manual, true, true, true},
  };
  auto partner = RelationOf(kEmployees, 3);
  auto company = RelationOf(kEmployees, 2);
  for (const Case& c : cases) {
    // Every iteration sets all three settings again, so no state carries over from the previous
    // case.
    ASSERT_EQ(fContext->SetRelationAutoLoadNto1(partner.Get(), c.fPartnerState), VE_OK);
    ASSERT_EQ(fContext->SetRelationAutoLoadNto1(company.Get(), c.fCompanyState), VE_OK);
    fContext->SetAllRelationsAutoLoad(1, c.fForced);
    std::vector<CStrataRelation*> automatic;
    ASSERT_EQ(Table(kEmployees)->RetainManyToOneRelations(automatic, true, fContext.Get()), VE_OK);
    bool partnerListed = false, companyListed = false;
    for (CStrataRelation* relation : automatic) {
      partnerListed = partnerListed || relation == partner.Get();
      companyListed = companyListed || relation == company.Get();
      // RetainManyToOneRelations retained each pointer, so each is released here.
      relation->Release();
    }
    EXPECT_EQ(partnerListed, c.fPartnerLoaded);
    EXPECT_EQ(companyListed, c.fCompanyLoaded);
    bool partnerLoaded = false, companyLoaded = false;
    for (auto [table, id, readOnly] : Activate(fAnn)) {
      partnerLoaded = partnerLoaded || (table == kPartners && id == fPartner);
      companyLoaded = companyLoaded || (table == kCompanies && id == fAcme);
    }
    EXPECT_EQ(partnerLoaded, c.fPartnerLoaded);
    EXPECT_EQ(companyLoaded, c.fCompanyLoaded);
  }
}

TEST_F(RelationTest, ChainsFollowEachTableOnceAndTheTableStates) {
  using Loaded = std::vector<std::tuple<sWORD, sLONG8, bool>>;
  // Employee -> Company -> City, the city matched by the collation.
  EXPECT_EQ(Activate(fAnn), (Loaded{{kCompanies, fAcme, false}, {kCities, fLyon, false}}));
  // A company without its city: the entry says so.
  EXPECT_EQ(Activate(fCid), (Loaded{{kCompanies, fOther, false}, {kCities, -1, false}}));
  // 255 excludes a table (and what lies beyond it); 0 loads read-only; no states: all read-only.
  EXPECT_EQ(Activate(fAnn, {1, 255, 1, 1}), Loaded{});
  EXPECT_EQ(Activate(fAnn, {1, 0, 255, 1}), (Loaded{{kCompanies, fAcme, true}}));
  // An empty state vector makes StateOf answer read-only for every table.
  EXPECT_EQ(Activate(fAnn, {}), (Loaded{{kCompanies, fAcme, true}, {kCities, fLyon, true}}));
  // A company another context holds comes read-only.
  auto otherProcess = AdoptRef(fManager->NewContext());
  auto other = AdoptRef(otherProcess->RetainBaseContext(fBase.Get(), true));
  // The company stays held, and writable, in the other context while Bob's relations are followed.
  auto held = Load(kCompanies, fAcme, other.Get());
  ASSERT_FALSE(held->IsReadOnly());
  // Only the held company comes read-only; the city still loads for writing.
  EXPECT_EQ(Activate(fBob), (Loaded{{kCompanies, fAcme, true}, {kCities, fLyon, false}}));
}

TEST_F(RelationTest, OneToManyAndSingleRelationActivations) {
  auto acme = Load(kCompanies, fAcme);
  std::vector<CachedRelatedRecord> list;
  // Acme leads to its employees through the one-to-many side of Company, and to Lyon through its
  // own City relation.
  ASSERT_EQ(Table(kCompanies)->ActivateAllRelations(acme.Get(), list, fContext.Get(), {1, 1, 1, 1}), VE_OK);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].fTableNumber, kEmployees);
  // Ann and Bob are listed in record order, whatever the case of their keys.
  EXPECT_EQ(IDs(list[0].fSelection), (std::vector<sLONG8>{fAnn, fBob}));
  EXPECT_EQ(list[1].fTableNumber, kCities);
  ReleaseCachedRelatedRecords(list);
  // The one-to-many direction made manual: nothing, unless the field is named.
  auto company = RelationOf(kEmployees, 2);
  // The structure flag is left as is; only this context's 1toN state changes.
  fContext->SetRelationAutoLoad1toN(company.Get(), kStrataRelation_Manual);
  ASSERT_EQ(Table(kCompanies)->ActivateOneToManyRelations(acme.Get(), list, fContext.Get(), {1, 1, 1, 1}), VE_OK);
  EXPECT_TRUE(list.empty());
  // Company's one side is the Name field, so naming that field selects the relation despite its
  // Manual state.
  auto name = AdoptRef(Table(kCompanies)->RetainNthField(1));
  ASSERT_EQ(Table(kCompanies)->ActivateOneToManyRelations(acme.Get(), list, fContext.Get(), {1, 1, 1, 1}, name.Get()),
            VE_OK);
  ASSERT_EQ(list.size(), 1u);
  // The list is still empty from the earlier release, so this call pushes onto a cleared vector.
  ReleaseCachedRelatedRecords(list);

  // One relation, as a result or as the choice of candidates.
  auto ann = Load(kEmployees, fAnn);
  auto options = AdoptRef(fBase->NewQueryOptions());
  options->SetWantsFirstRecord(true);
  CStrataQueryResult* raw = nullptr;
  ASSERT_EQ(company->ActivateManyToOne(ann.Get(), options.Get(), &raw, fContext.Get()), VE_OK);
  auto result = AdoptRef(raw);
  ASSERT_TRUE(result && result->GetFirstRecord());
  EXPECT_EQ(result->GetFirstRecord()->GetID(), fAcme);
  // "ACME" equals "acme" by the collation, so ActivateManyToOneForChoice now finds two companies.
  Add(kCompanies, {"ACME", "Paris"});  // a second candidate
  CStrataSelection* candidates = nullptr;
  ASSERT_EQ(company->ActivateManyToOneForChoice(ann.Get(), &candidates, fContext.Get()), VE_OK);
  EXPECT_EQ(AdoptRef(candidates)->CountRecordsInSelection(), 2);
}

TEST_F(RelationTest, SelectionsRelateThroughOneJoinPerRelation) {
  // Bob and Cid lead to Acme and Other, so the relating yields both in record order.
  auto employees = AdoptRef(Table(kEmployees)->NewSelection(kStrataSelection_Array));
  employees->AddRecord(fBob, false, fContext.Get());
  employees->AddRecord(fCid, false, fContext.Get());
  auto options = AdoptRef(fBase->NewQueryOptions());
  options->SetFilter(employees.Get());
  VError error = VE_OK;
  auto companies = AdoptRef(fBase->RelateOneSelection(kCompanies, &error, fContext.Get(), options.Get()));
  ASSERT_TRUE(companies) << error;
  EXPECT_EQ(IDs(companies->GetSelection()), (std::vector<sLONG8>{fAcme, fOther}));

  auto acmeOnly = AdoptRef(Table(kCompanies)->NewSelection(kStrataSelection_Array));
  acmeOnly->AddRecord(fAcme, false, fContext.Get());
  options->SetFilter(acmeOnly.Get());
  // With the count destination the result carries a count but no selection.
  options->SetDestination(kStrataDestination_Count);
  auto field = AdoptRef(Table(kEmployees)->RetainNthField(2));
  auto staff = AdoptRef(fBase->RelateManySelection(field.Get(), &error, fContext.Get(), options.Get()));
  ASSERT_TRUE(staff);
  // The filter is the Acme company, and the single join from Employees.Company brings in both
  // staff members.
  EXPECT_EQ(staff->GetCount(), 2);  // Ann ("acme") and Bob
  EXPECT_EQ(staff->GetSelection(), nullptr);

  // A table no relation reaches from the filter's: refused.
  GetCurrentErrorContext().Clear();
  options->SetFilter(employees.Get());
  // Only the Company relation joins Employees to another table, so Cities cannot be related.
  EXPECT_FALSE(AdoptRef(fBase->RelateOneSelection(kCities, &error, fContext.Get(), options.Get())));
  EXPECT_EQ(error, VE_INVALID_PARAMETER);
}

TEST_F(RelationTest, ALocalBaseCachesNoRemoteRecords) {
  auto fields = AdoptRef(Table(kEmployees)->NewFieldCacheCollection(VString("")));
  auto name = AdoptRef(Table(kEmployees)->RetainNthField(1));
  auto city = AdoptRef(Table(kCities)->RetainNthField(1));
  EXPECT_EQ(fields->AddField(name.Get()), VE_OK);
  // Adding the same field twice leaves a single entry.
  EXPECT_EQ(fields->AddField(name.Get()), VE_OK);
  GetCurrentErrorContext().Clear();
  // A field of another table is refused, and the count stays at one.
  EXPECT_EQ(fields->AddField(city.Get()), VE_INVALID_PARAMETER);
  EXPECT_EQ(fields->CountFields(), 1);
  auto all = AdoptRef(Table(kEmployees)->SelectAllRecords(fContext.Get()));
  // For this base, opened locally, no remote caching is started and null comes back.
  EXPECT_EQ(fContext->StartCachingRemoteRecords(all.Get(), 0, 2, fields.Get(), {1, 1, 1, 1}), nullptr);
}

}  // namespace
