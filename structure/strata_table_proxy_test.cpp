// Table proxies: kinds, synchronisation with the engine, subtable proxies, deleted and trashed
// tables, token resolution and the lookups.
#include "structure/strata_table_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "language/syntax/tokens/token_line.h"
#include "engine/strata_selection.h"
#include "platform/basalt/vtask.h"
#include "structure/decorated_names.h"
#include "structure/field_attributes.h"
#include "structure/strata_bag_keys.h"
#include "structure/structure.h"
#include "process/component_bridge_sql.h"
#include "testing/support/structure/structure_test_doubles.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::sLONG;
using kelp::sWORD;
using kelp::VRefPtr;
using kelp::VString;
using structure_test::TestDatabase;
using structure_test::TestDoubleStrataField;
using structure_test::TestDoubleStrataTable;

namespace {

using ReleaseList = std::vector<kelp::IRefCountable*>;

// Releases the one reference that each object handed over by a synchronisation carries, then
// empties the list so that a second call releases nothing twice.
void ReleaseAll(ReleaseList& list) {
  for (kelp::IRefCountable* object : list) object->Release();
  list.clear();
}

// Goes through the static GetFieldName, which accepts a null proxy and any field number, and
// converts the name to UTF-8 so tests compare it with literals; an empty result means no name
// (deleted field, number outside the table or null proxy).
std::string Name(const VStrataTableProxy* table, sWORD field) {
  VString name;
  VStrataTableProxy::GetFieldName(table, field, name);
  return name.ToUTF8();
}

// Snapshot of GetValidFields: the numbers of the entries that still hold an engine field,
// ascending, deleted numbers left out.
std::vector<sWORD> ValidFields(const VStrataTableProxy* table) {
  std::vector<sWORD> fields;
  table->GetValidFields(fields);
  return fields;
}

// A proxy outside any database over a test double of five long fields a..e.
struct DoubleTable {
  // The five fields are added before the proxy is made, so the constructor already reads five
  // entries (fields 1..5, stamp 1 each); the null structure makes it a proxy outside any database.
  DoubleTable() {
    for (const char* name : {"a", "b", "c", "d", "e"}) fTable->AddField(name, kStrataField_Long);
    fProxy = VRefPtr<VStrataTableProxy>::Adopt(new VStrataTableProxy(nullptr, fTable.Get()));
  }
  // The proxy goes first, then the engine fields the synchronisations handed to fReleased are
  // released, each once.
  ~DoubleTable() {
    fProxy = nullptr;
    ReleaseAll(fReleased);
  }
  // Synchronises; answers the change count.
  int Sync(bool force = false, bool* outChanged = nullptr) {
    // The counter starts at 0 because SynchronizeFromStrataTable adds its changes to it; replaced
    // engine fields pile up in fReleased until the destructor.
    int changes = 0;
    fProxy->SynchronizeFromStrataTable(force, outChanged, &changes, &fReleased);
    return changes;
  }
  // Table number 1, named "T"; Adopt takes over the reference of the new object rather than adding
  // one.
  VRefPtr<TestDoubleStrataTable> fTable = VRefPtr<TestDoubleStrataTable>::Adopt(new TestDoubleStrataTable(1, "T"));
  VRefPtr<VStrataTableProxy> fProxy;
  ReleaseList fReleased;
};

// Zero-initialised, so a token built without level or subfield has a path count of 0 and resolves
// the field directly in the table; a table number of 0 makes resolution fall back to the default
// table given to GetCritHandle.
champoper FieldToken(sWORD table, sWORD field, sWORD level = 0, sWORD subfield = 0) {
  champoper token{};
  token.kind = kToken_Field;
  TokenSet<int16_t>(token, kTokenOff_FieldNumber, field);
  TokenSet<int16_t>(token, kTokenOff_FieldTable, table);
  TokenSet<int16_t>(token, kTokenOff_FieldPathCount, level);
  TokenSet<int16_t>(token, kTokenOff_FieldPath, subfield);
  return token;
}

}  // namespace

// Each case gives an engine type, a length and a text subkind, and the kind expected without and
// with the value kind, plus the alpha length; for example a string of length 1..255 answers
// kFieldKindAlpha with that length, while length 0 or 256 answers kFieldKindText with length 0.
TEST(TableProxyKinds, EveryEngineTypeWithAndWithoutTheValueKind) {
  struct Case {
    sLONG type, length, subKind;
    uint8_t kind, valueKind;
    sWORD alphaLength;
  };
  // Case i becomes field i+1 of the table below; the types 11, 13 and 99 all answer
  // kFieldKindUndefined in both forms.
  const std::vector<Case> cases = {
      {kStrataField_Boolean, 0, 0, 6, 6, 0},   {kStrataField_Byte, 0, 0, 9, 9, 0},
      {kStrataField_Word, 0, 0, 8, 8, 0},      {kStrataField_Long, 0, 0, 9, 9, 0},
      {kStrataField_Long8, 0, 0, 25, 25, 0},   {kStrataField_Real, 0, 0, 1, 1, 0},
      {kStrataField_Float, 0, 0, 35, 1, 0},    {kStrataField_Time, 0, 0, 4, 4, 0},
      {kStrataField_Duration, 0, 0, 11, 11, 0}, {kStrataField_String, 0, 0, 2, 33, 0},
      {kStrataField_String, 1, 0, 0, 33, 1},   {kStrataField_String, 255, 0, 0, 33, 255},
      {kStrataField_String, 256, 0, 2, 33, 0}, {kStrataField_String, 0, kStrataTextSubKind_UUID, 0, 33, 0},
      {kStrataField_Picture, 0, 0, 3, 10, 0},  {kStrataField_Text, 0, 0, 2, 33, 0},
      {kStrataField_Text, 80, 0, 0, 33, 80},   {kStrataField_SubTable, 0, 0, 7, 7, 0},
      {kStrataField_SubTableKey, 0, 0, 9, 9, 0}, {kStrataField_Blob, 0, 0, 30, 30, 0},
      {kStrataField_Object, 0, 0, 38, 38, 0},  {11, 0, 0, 5, 5, 0},
      {13, 0, 0, 5, 5, 0},                     {99, 0, 0, 5, 5, 0},
  };
  // One field per case; the only case with a subkind, index 13, is deleted from the table right
  // after it is added, so field 14 of the proxy is a deleted entry.
  auto table = VRefPtr<TestDoubleStrataTable>::Adopt(new TestDoubleStrataTable(1, "Kinds"));
  for (size_t i = 0; i < cases.size(); ++i) {
    // The subkind case is checked on a free-standing field double built with the subkind, because
    // AddField takes no subkind; its number stays deleted in the table.
    TestDoubleStrataField* field = table->AddField("f", cases[i].type, cases[i].length);
    if (cases[i].subKind) {
      table->DeleteField(sWORD(i + 1));
      auto uuid = VRefPtr<TestDoubleStrataField>::Adopt(
          new TestDoubleStrataField(table.Get(), sWORD(i + 1), "f", cases[i].type, 0, cases[i].subKind));
      EXPECT_EQ(GetFieldKind(uuid.Get(), nullptr, false), cases[i].kind) << i;
      EXPECT_EQ(GetFieldKind(uuid.Get(), nullptr, true), cases[i].valueKind) << i;
      continue;
    }
    // Starting at -1 shows that GetFieldKind writes the length on every call, including the 0 of a
    // non-alpha field.
    sWORD length = -1;
    EXPECT_EQ(GetFieldKind(field, &length, false), cases[i].kind) << i;
    EXPECT_EQ(length, cases[i].alphaLength) << i;
    // With the value kind the length is always written as 0, even for an alpha field of length
    // 255.
    EXPECT_EQ(GetFieldKind(field, &length, true), cases[i].valueKind) << i;
    EXPECT_EQ(length, 0) << i;
  }
  // The same answers through a proxy, whose entries cache the kind.
  auto proxy = VRefPtr<VStrataTableProxy>::Adopt(new VStrataTableProxy(nullptr, table.Get()));
  // The proxy answers from the kind cached in its entries; it must agree with the free function
  // for every case it holds, so the subkind case (deleted field 14) is skipped.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].subKind) continue;
    sWORD length = -1;
    EXPECT_EQ(VStrataTableProxy::GetFieldKind(proxy.Get(), sWORD(i + 1), &length, false), cases[i].kind) << i;
    EXPECT_EQ(length, cases[i].alphaLength) << i;
    // A null length pointer is accepted.
    EXPECT_EQ(VStrataTableProxy::GetFieldKind(proxy.Get(), sWORD(i + 1), nullptr, true), cases[i].valueKind) << i;
  }
  // No field, a field number outside the table, a deleted field, a null proxy: undefined, length 0.
  sWORD length = -1;
  // A null engine field answers kFieldKindUndefined and a length of 0.
  EXPECT_EQ(GetFieldKind(nullptr, &length, false), 5);
  // Zero, a negative number, one past the last field (25) and the deleted field 14 all answer
  // kFieldKindUndefined with length 0.
  for (sWORD n : {sWORD(0), sWORD(-1), sWORD(cases.size() + 1), sWORD(14)}) {
    length = -1;
    EXPECT_EQ(VStrataTableProxy::GetFieldKind(proxy.Get(), n, &length, false), 5) << n;
    EXPECT_EQ(length, 0) << n;
  }
  // A null proxy answers kFieldKindUndefined too.
  EXPECT_EQ(VStrataTableProxy::GetFieldKind(nullptr, 1, &length, true), 5);
}

// Covers the four cases the change count counts or ignores: a field that disappears, a new field,
// a number given to another field and a kind change.
TEST(TableProxySynchronisation, FieldsDeletedAddedRenumberedAndChangedInKind) {
  DoubleTable t;
  VStrataTableProxy* proxy = t.fProxy.Get();
  // The constructor synchronised once: five entries and the table's stamp.
  EXPECT_EQ(proxy->CountFields(), 5);
  EXPECT_EQ(proxy->GetStamp(), t.fTable->GetStamp());

  // Nothing changed: nothing happens unless forced; a forced run answers "not changed".
  bool changed = true;
  // Same stamp, not forced: nothing is re-read, outChanged is false and no change is counted.
  EXPECT_EQ(t.Sync(false, &changed), 0);
  EXPECT_FALSE(changed);
  // Forced with the same stamp: the fields are re-read, but outChanged answers the stamp
  // comparison and still says false.
  EXPECT_EQ(t.Sync(true, &changed), 0);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(t.fReleased.empty());

  // Field 3 deleted: its entry stays, deleted; the count of fields stays 5; one change.
  CStrataField* third = t.fTable->Field(3);
  // third is a plain pointer, kept only to compare its identity with what lands in the release
  // list.
  t.fTable->DeleteField(3);
  // One change for the disappeared field; outChanged is true because the table stamp moved.
  EXPECT_EQ(t.Sync(false, &changed), 1);
  EXPECT_TRUE(changed);
  // Entries are never removed: entry 3 stays, deleted, so the count remains 5.
  EXPECT_EQ(proxy->CountFields(), 5);
  EXPECT_EQ(ValidFields(proxy), (std::vector<sWORD>{1, 2, 4, 5}));
  EXPECT_EQ(VStrataTableProxy::GetFieldKind(proxy, 3, nullptr, false), 5);
  EXPECT_EQ(Name(proxy, 3), "");
  EXPECT_EQ(proxy->RetainStrataField(3), nullptr);
  // Exactly one object handed over: the engine field that entry 3 held, with its reference.
  ASSERT_EQ(t.fReleased.size(), 1u);
  EXPECT_EQ(t.fReleased[0], third);
  std::vector<sLONG> stamps;
  proxy->GetFieldsStamps(stamps);
  // Stamp 1 for each live field and 0 for the deleted entry 3.
  EXPECT_EQ(stamps, (std::vector<sLONG>{1, 1, 0, 1, 1}));

  // A new field 6: the entries grow, no change counted.
  t.fTable->AddField("f", kStrataField_Real);
  // Field 6 only grows the entries by one; additions are not counted as changes.
  EXPECT_EQ(t.Sync(), 0);
  EXPECT_EQ(proxy->CountFields(), 6);
  EXPECT_EQ(VStrataTableProxy::GetFieldKind(proxy, 6, nullptr, false), 1);

  // Number 4 given to another field of the same kind: cleared, then filled; one change.
  CStrataField* fourth = t.fTable->Field(4);
  // The last argument gives the new field the number 4; the same kind but another field, so entry
  // 4 is cleared (its old field to the release list) and refilled, one change.
  t.fTable->AddField("d2", kStrataField_Long, 0, 4);
  EXPECT_EQ(t.Sync(), 1);
  EXPECT_EQ(Name(proxy, 4), "d2");
  EXPECT_NE(std::find(t.fReleased.begin(), t.fReleased.end(), fourth), t.fReleased.end());

  // A kind changed (longint to text): one change; the stamp of the entry follows the field's.
  t.fTable->Field(2)->ChangeType(kStrataField_Text);
  t.fTable->Touch();
  EXPECT_EQ(t.Sync(), 1);
  EXPECT_EQ(VStrataTableProxy::GetFieldKind(proxy, 2, nullptr, false), 2);
  proxy->GetFieldsStamps(stamps);
  // stamps[1] is field 2, whose stamp followed the field's after ChangeType (2).
  EXPECT_EQ(stamps[1], 2);

  // The same stamp again with force refreshes every field; nothing counts.
  EXPECT_EQ(t.Sync(true, &changed), 0);
  EXPECT_FALSE(changed);
}

// Entries live in blocks of 256 that are never moved; 1205 entries span five blocks, and the
// engine fields read at the start must still be there.
TEST(TableProxySynchronisation, EntriesKeepTheirPlaceBeyondAThousandAddedFields) {
  DoubleTable t;
  VStrataTableProxy* proxy = t.fProxy.Get();
  std::vector<CStrataField*> before;
  for (sWORD n = 1; n <= 5; ++n) before.push_back(t.fTable->Field(n));
  // Twelve synchronisations, one every 100 additions, each counting 0 since additions are not
  // changes.
  for (int i = 0; i < 1200; ++i) {
    t.fTable->AddField("x", kStrataField_Long8);
    if (i % 100 == 99) {
      EXPECT_EQ(t.Sync(), 0);
    }
  }
  EXPECT_EQ(proxy->CountFields(), 1205);
  EXPECT_EQ(ValidFields(proxy).size(), 1205u);
  // Field 1205, in the fifth block, answers the kind the kind table gives a Long8 field.
  EXPECT_EQ(VStrataTableProxy::GetFieldKind(proxy, 1205, nullptr, false), 25);
  for (sWORD n = 1; n <= 5; ++n) {
    // Adopt takes over the reference RetainStrataField added, so it is released at the end of each
    // loop turn.
    auto field = VRefPtr<CStrataField>::Adopt(proxy->RetainStrataField(n));
    EXPECT_EQ(field.Get(), before[size_t(n - 1)]);
  }
}

TEST(TableProxySynchronisation, ADeletedTableLeavesAnEmptyProxy) {
  DoubleTable t;
  VStrataTableProxy* proxy = t.fProxy.Get();
  kelp::VUUID other;
  other.Regenerate();
  // Another UUID: false and nothing done, so the table still matches afterwards.
  EXPECT_FALSE(proxy->SynchronizeDeletedStrataTable(other, &t.fReleased));
  EXPECT_TRUE(proxy->MatchUUID(t.fTable->GetUUID()));
  // The matching UUID clears all five entries, each engine field handed to the release list.
  EXPECT_TRUE(proxy->SynchronizeDeletedStrataTable(t.fTable->GetUUID(), &t.fReleased));
  EXPECT_EQ(t.fReleased.size(), 5u);
  EXPECT_FALSE(proxy->MatchUUID(t.fTable->GetUUID()));
  EXPECT_EQ(proxy->RetainStrataTable(), nullptr);
  EXPECT_TRUE(ValidFields(proxy).empty());
  // The entries stay counted though none is valid any more.
  EXPECT_EQ(proxy->CountFields(), 5);
  EXPECT_FALSE(proxy->IsVisible());
  EXPECT_TRUE(proxy->IsTrashed());
  VString name("x");
  VStrataTableProxy::GetName(proxy, name);
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(VStrataTableProxy::CreateSet(proxy), nullptr);
  EXPECT_FALSE(VStrataTableProxy::IsExposedWithREST(proxy));
  // Without engine table SetTrashedFlag refuses, and the flag set by the deletion stays true.
  EXPECT_FALSE(proxy->SetTrashedFlag(false, nullptr));
  EXPECT_TRUE(proxy->IsTrashed());
  // Synchronisation of a proxy without table does nothing.
  EXPECT_EQ(t.Sync(true), 0);
  // Trashed and invisible, so hidden from the user even without requiring a visible field.
  EXPECT_FALSE(IsTableVisibleToUser(proxy, false));
}

// Every static query and free helper answers its empty result for a null proxy.
TEST(TableProxy, NullProxiesAndFieldNumbersOutOfRangeAnswerEmpty) {
  VString name("x");
  VStrataTableProxy::GetName(nullptr, name);
  EXPECT_TRUE(name.IsEmpty());
  name = VString("x");
  VStrataTableProxy::GetFieldName(nullptr, 1, name);
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_FALSE(VStrataTableProxy::IsFieldSubTable(nullptr, 1));
  EXPECT_FALSE(VStrataTableProxy::IsFieldUnique(nullptr, 1));
  EXPECT_FALSE(VStrataTableProxy::IsFieldIndexable(nullptr, 1));
  EXPECT_FALSE(VStrataTableProxy::IsFieldIndexedOrPending(nullptr, 1));
  EXPECT_FALSE(VStrataTableProxy::IsFieldIndexed(nullptr, 1));
  EXPECT_FALSE(VStrataTableProxy::GetFieldExtraProperties(nullptr, 1));
  EXPECT_EQ(VStrataTableProxy::CreateSet(nullptr), nullptr);
  EXPECT_FALSE(VStrataTableProxy::IsExposedWithREST(nullptr));
  EXPECT_EQ(GetTableNo(nullptr), 0);
  EXPECT_EQ(GetMasterTable(nullptr), 0);
  sWORD field = -1;
  EXPECT_EQ(GetMasterCritHandle(nullptr, &field), nullptr);
  // GetMasterCritHandle writes 0 into outField even for a null table.
  EXPECT_EQ(field, 0);
  EXPECT_EQ(wFindRootTable(nullptr), nullptr);
  EXPECT_EQ(GetTableDatabase(nullptr), nullptr);
  EXPECT_FALSE(IsTableVisibleToUser(nullptr, false));
  EXPECT_EQ(GetFirstVisibleFieldNo(nullptr), 0);
  EXPECT_EQ(FindFieldNoByName(nullptr, VString("a")), 0);
  // The cast picks the proxy overload of GetCritHandle; other overloads take a table number or a
  // database.
  EXPECT_EQ(GetCritHandle(static_cast<VStrataTableProxy*>(nullptr), 3), nullptr);
  EXPECT_FALSE(IsTableLeaveTagOnDelete(1));
  EXPECT_FALSE(IsTableLeaveTagOnDelete(0));

  DoubleTable t;
  // Zero, a negative number, one past the five fields and the top of the numbering are all outside
  // 1..CountFields.
  for (sWORD n : {sWORD(0), sWORD(-3), sWORD(6), sWORD(32767)}) {
    EXPECT_FALSE(t.fProxy->IsFieldValid(n)) << n;
    EXPECT_EQ(t.fProxy->RetainStrataField(n), nullptr) << n;
    EXPECT_EQ(Name(t.fProxy.Get(), n), "") << n;
    EXPECT_FALSE(VStrataTableProxy::GetFieldExtraProperties(t.fProxy.Get(), n)) << n;
    EXPECT_EQ(t.fProxy->GetSubTable(n), nullptr) << n;
  }
  // The field 0 of GetCritHandle is the table itself.
  EXPECT_EQ(GetCritHandle(t.fProxy.Get(), 0), t.fProxy.Get());
  // Field 1 is not a subtable field, so GetSubTable answers null rather than the table.
  EXPECT_EQ(GetCritHandle(t.fProxy.Get(), 1), nullptr);
}

TEST(TableProxy, IndexQuestionsGoToTheEngineField) {
  DoubleTable t;
  // The flags are set on the engine field doubles directly; the proxy forwards each question to
  // the engine field and caches nothing.
  t.fTable->Field(1)->fUnique = true;
  t.fTable->Field(2)->fIndexed = true;
  EXPECT_TRUE(VStrataTableProxy::IsFieldUnique(t.fProxy.Get(), 1));
  EXPECT_FALSE(VStrataTableProxy::IsFieldUnique(t.fProxy.Get(), 2));
  EXPECT_TRUE(VStrataTableProxy::IsFieldIndexedOrPending(t.fProxy.Get(), 2));
  // An index being built is not an index ready for use.
  EXPECT_EQ(VStrataTableProxy::IsFieldIndexed(t.fProxy.Get(), 2), FieldHasIndex(t.fTable->Field(2)));
  // Field 1 is unique but not marked indexed, and is not reported as indexed.
  EXPECT_FALSE(VStrataTableProxy::IsFieldIndexed(t.fProxy.Get(), 1));
}

// "Qty" and "qty" share a name under the accent- and case-blind like comparison; numbering "Other"
// 5 leaves 4 as a deleted entry.
TEST(TableProxy, DuplicateNamesAnswerTheHighestNumber) {
  auto table = VRefPtr<TestDoubleStrataTable>::Adopt(new TestDoubleStrataTable(1, "T"));
  table->AddField("Qty", kStrataField_Long);
  table->AddField("Price", kStrataField_Real);
  table->AddField("qty", kStrataField_Long);
  table->AddField("Other", kStrataField_Long, 0, 5);
  auto proxy = VRefPtr<VStrataTableProxy>::Adopt(new VStrataTableProxy(nullptr, table.Get()));
  // Both 1 and 3 match; the highest number, 3, is answered.
  EXPECT_EQ(FindFieldNoByName(proxy.Get(), VString("QTY")), 3);
  // '@' matches any run, so "Pri@" finds Price at 2.
  EXPECT_EQ(FindFieldNoByName(proxy.Get(), VString("Pri@")), 2);
  EXPECT_EQ(FindFieldNoByName(proxy.Get(), VString("Missing")), 0);
  // A deleted field has an empty name: the highest deleted number.
  EXPECT_EQ(FindFieldNoByName(proxy.Get(), VString("")), 4);
}

// Trigger flags come from the table's extra properties and are read only when the structure
// synchronises; the enabled switch is separate and set by name through the SQL bridge.
TEST(TableProxy, TriggerFlagsReadAtSynchronisationAndTheSwitchByName) {
  TestDatabase db({{"Invoices", {{"Number", kStrataField_Long}}}, {"Lines", {{"Qty", kStrataField_Word}}}});
  ASSERT_TRUE(db.IsReady());
  VStrataTableProxy* invoices = db.Table("Invoices");
  EXPECT_TRUE(invoices->AreTriggersEnabled());
  EXPECT_FALSE(invoices->HasTriggerOnSavingNew());
  auto extra = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  StrataBagKeys::trigger_insert.Set(extra.Get(), true);
  StrataBagKeys::trigger_load.Set(extra.Get(), true);
  ASSERT_EQ(db.EngineTable("Invoices")->SetExtraProperties(extra.Get()), kelp::VE_OK);
  // The new trigger flags are read by this synchronisation but are not counted as changes, so it
  // answers 0.
  EXPECT_EQ(db.Database()->SynchronizeFromStrataStructure(false), 0);
  EXPECT_TRUE(invoices->HasTriggerOnSavingNew());
  EXPECT_TRUE(invoices->HasTriggerOnLoading());
  EXPECT_FALSE(invoices->HasTriggerOnDeleting());

  // The lower-case name still finds Invoices; only that table's switch changes, as Lines shows
  // below.
  EXPECT_EQ(VComponentBridgeSQL::EnableTriggers(VString("invoices"), false), kelp::VE_OK);
  bool enabled = true;
  EXPECT_EQ(VComponentBridgeSQL::AreTriggersEnabled(VString("Invoices"), enabled), kelp::VE_OK);
  EXPECT_FALSE(enabled);
  EXPECT_FALSE(invoices->AreTriggersEnabled());
  EXPECT_TRUE(db.Table("Lines")->AreTriggersEnabled());
  const kelp::VError unknown = kelp::MakeVError(kelp::MakeOsType("brdg"), 1113);
  // An unknown table name answers the same error from both bridge calls.
  EXPECT_EQ(VComponentBridgeSQL::EnableTriggers(VString("Nothing"), true), unknown);
  EXPECT_EQ(VComponentBridgeSQL::AreTriggersEnabled(VString("Nothing"), enabled), unknown);
}

// A trashed table keeps its number: lookups by number and the next, first and last table numbers
// still count it.
TEST(TableProxy, TrashedTablesKeepTheirSlot) {
  TestDatabase db({{"A", {{"x", kStrataField_Long}}}, {"B", {{"x", kStrataField_Long}}}, {"C", {{"x", kStrataField_Long}}}});
  ASSERT_TRUE(db.IsReady());
  VStrataTableProxy* b = db.Table("B");
  EXPECT_TRUE(IsTableVisibleToUser(b, false));
  ASSERT_TRUE(b->SetTrashedFlag(true, nullptr));
  EXPECT_TRUE(b->IsTrashed());
  EXPECT_FALSE(IsTableVisibleToUser(b, false));
  EXPECT_EQ(GetCritHandle(2), b);
  EXPECT_EQ(GetNextTableNo(1), 2);
  EXPECT_EQ(GetLastTableNo(), 3);
  EXPECT_EQ(GetFirstTableNo(), 1);
  // Stored in the engine: a re-synchronisation keeps it.
  EXPECT_EQ(db.Database()->SynchronizeFromStrataStructure(true), 0);
  EXPECT_TRUE(b->IsTrashed());
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(db.EngineTable("B")->RetainExtraProperties());
  EXPECT_TRUE(StrataBagKeys::trashed.Get(bag.Get()));
  // Untrashing writes the default, which removes the key.
  ASSERT_TRUE(b->SetTrashedFlag(false, nullptr));
  bag = VRefPtr<kelp::VValueBag>::Adopt(db.EngineTable("B")->RetainExtraProperties());
  EXPECT_FALSE(StrataBagKeys::trashed.Has(bag.Get()));

  // The engine refuses the write: the proxy's flag stays.
  auto table = VRefPtr<TestDoubleStrataTable>::Adopt(new TestDoubleStrataTable(9, "Refusing"));
  // The double refuses extra-property writes, so SetTrashedFlag answers false and the proxy's flag
  // is left as it was.
  table->fExtra.fRefuseWrites = true;
  auto proxy = VRefPtr<VStrataTableProxy>::Adopt(new VStrataTableProxy(nullptr, table.Get()));
  EXPECT_FALSE(proxy->SetTrashedFlag(true, nullptr));
  EXPECT_FALSE(proxy->IsTrashed());
}

// Numbers and like-comparison name lookups over a two-table database, plus both iterators, which
// stop at 0.
TEST(TableProxy, TablesAndFieldsByNumberAndByName) {
  TestDatabase db({{"Customers", {{"Name", kStrataField_String, 80}, {"City", kStrataField_String, 40}}},
                   {"Invoices", {{"Total", kStrataField_Real}}}});
  ASSERT_TRUE(db.IsReady());
  VStrataTableProxy* customers = GetCritHandle(1);
  ASSERT_TRUE(customers);
  EXPECT_EQ(GetTableNo(customers), 1);
  EXPECT_EQ(FindTableNoByName(VString("INVOICES")), 2);
  EXPECT_EQ(FindTableNoByName(VString("Inv@")), 2);
  EXPECT_EQ(FindTableNoByName(VString("Missing")), 0);
  EXPECT_EQ(FindFieldNoByName(customers, VString("city")), 2);
  EXPECT_EQ(GetCritHandle(db.Database(), 2), db.Table("Invoices"));
  EXPECT_EQ(GetCritHandle(static_cast<VQ7Database*>(nullptr), 2), nullptr);
  EXPECT_EQ(GetLastTableNo(db.Database()), 2);
  // Past the last table the next number is 0; numbers 0 and 3 fall outside 1..2 and find no proxy.
  EXPECT_EQ(GetNextTableNo(db.Database(), 2), 0);
  EXPECT_EQ(GetCritHandle(sWORD(0)), nullptr);
  EXPECT_EQ(GetCritHandle(sWORD(3)), nullptr);
  EXPECT_EQ(GetTableDatabase(customers), db.Database());
  sWORD length = 0;
  // An 80-character string field answers kFieldKindAlpha with its alpha length.
  EXPECT_EQ(VStrataTableProxy::GetFieldKind(customers, 1, &length, false), 0);
  EXPECT_EQ(length, 80);
  EXPECT_TRUE(VStrataTableProxy::IsExposedWithREST(customers));
  auto set = VRefPtr<CStrataSet>::Adopt(VStrataTableProxy::CreateSet(customers));
  EXPECT_TRUE(set);

  std::vector<sWORD> tables;
  for (VTableIterator it; it.GetTableNo() != 0; ++it) tables.push_back(it.GetTableNo());
  EXPECT_EQ(tables, (std::vector<sWORD>{1, 2}));
  std::vector<sWORD> fields;
  for (VFieldIterator it(customers); it.GetFieldNo() != 0; ++it) fields.push_back(it.GetFieldNo());
  EXPECT_EQ(fields, (std::vector<sWORD>{1, 2}));
  // A null proxy gives an iterator that starts past the end.
  VFieldIterator none(nullptr);
  EXPECT_EQ(none.GetFieldNo(), 0);
}

// The same hidden bag is stored on each field in turn; the first visible field moves from 1 to 2,
// then to none.
TEST(TableProxy, VisibleTablesNeedAVisibleFieldWhenAsked) {
  TestDatabase db({{"T", {{"a", kStrataField_Long}, {"b", kStrataField_Long}}}});
  ASSERT_TRUE(db.IsReady());
  VStrataTableProxy* t = db.Table("T");
  EXPECT_EQ(GetFirstVisibleFieldNo(t), 1);
  auto hidden = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  StrataBagKeys::visible.Set(hidden.Get(), false);
  ASSERT_EQ(db.EngineField("T", 1)->SetExtraProperties(hidden.Get()), kelp::VE_OK);
  EXPECT_EQ(GetFirstVisibleFieldNo(t), 2);
  ASSERT_EQ(db.EngineField("T", 2)->SetExtraProperties(hidden.Get()), kelp::VE_OK);
  EXPECT_EQ(GetFirstVisibleFieldNo(t), 0);
  // With no visible field the table is hidden only when a visible field is required.
  EXPECT_FALSE(IsTableVisibleToUser(t, true));
  EXPECT_TRUE(IsTableVisibleToUser(t, false));
}

// Invoices (1) holds the subtable Lines (field 2), whose records live in Invoices_Lines (2).
class SubTables : public ::testing::Test {
 protected:
  // Field 2 of Invoices is a subtable field whose sub-records live in Invoices_Lines, whose field
  // 1 is the subtable key.
  SubTables()
      : fDb({{"Invoices", {{"Number", kStrataField_Long}, {"Lines", kStrataField_SubTable, 0, "Invoices_Lines"}}},
             {"Invoices_Lines", {{"Master", kStrataField_SubTableKey}, {"Qty", kStrataField_Word}}}}) {}
  TestDatabase fDb;
};

TEST_F(SubTables, SubtableProxiesAndTheirParents) {
  ASSERT_TRUE(fDb.IsReady()) << fDb.GetStructureError();
  VStrataTableProxy* invoices = fDb.Table("Invoices");
  VStrataTableProxy* records = fDb.Table("Invoices_Lines");
  ASSERT_TRUE(VStrataTableProxy::IsFieldSubTable(invoices, 2));
  EXPECT_FALSE(VStrataTableProxy::IsFieldSubTable(invoices, 1));
  VStrataTableProxy* lines = invoices->GetSubTable(2);
  ASSERT_TRUE(lines);
  EXPECT_EQ(GetCritHandle(invoices, 2), lines);
  EXPECT_EQ(lines->GetParent(), invoices);
  // The subtable proxy and the table of sub-records are linked both ways.
  EXPECT_EQ(lines->GetLinked(), records);
  EXPECT_EQ(records->GetLinked(), lines);
  // A subtable proxy has no table number; the master table is the top of its parent chain, 1.
  EXPECT_EQ(GetTableNo(lines), 0);
  EXPECT_EQ(GetMasterTable(lines), 1);
  sWORD field = 0;
  EXPECT_EQ(GetMasterCritHandle(lines, &field), invoices);
  EXPECT_EQ(field, 2);
  EXPECT_EQ(GetMasterCritHandle(invoices, &field), nullptr);
  EXPECT_EQ(field, 0);
  EXPECT_EQ(wFindRootTable(lines), invoices);
  EXPECT_EQ(wFindRootTable(invoices), invoices);
  EXPECT_EQ(invoices->FindSubTable(lines), 2);
  // The subtable proxy answers the fields of its source, Invoices_Lines.
  EXPECT_EQ(lines->CountFields(), 2);
  EXPECT_EQ(Name(lines, 2), "Qty");
  EXPECT_FALSE(lines->HasTriggerOnSavingNew());
  VString name;
  GetDecoratedFieldName(lines, 2, name);
  EXPECT_EQ(name.ToUTF8(), "[Invoices]Lines'Qty");
  GetDecoratedFieldName(invoices, 0, name);
  EXPECT_EQ(name.ToUTF8(), "[Invoices]");
  GetDecoratedTableName(nullptr, name);
  EXPECT_EQ(name.ToUTF8(), "[]");

  // Tokens: level 1 goes through the subtable field.
  VStrataTableProxy* table = nullptr;
  field = -1;
  // Level 1 goes through subtable field 2 of table 1 and resolves subfield 2 in the subtable
  // proxy.
  EXPECT_TRUE(GetCritHandle(FieldToken(1, 2, 1, 2), nullptr, &table, &field));
  EXPECT_EQ(table, lines);
  EXPECT_EQ(field, 2);
  EXPECT_FALSE(GetCritHandle(FieldToken(1, 2, 1, 3), nullptr, &table, &field));  // beyond its fields
  // Field 1 is no subtable field; resolution fails but the outputs keep the last step resolved,
  // table Invoices and field 1.
  EXPECT_FALSE(GetCritHandle(FieldToken(1, 1, 1, 1), nullptr, &table, &field));  // no subtable field
  EXPECT_EQ(table, invoices);
  EXPECT_EQ(field, 1);
  // A path of two levels is refused outright and clears the outputs to null and 0.
  EXPECT_FALSE(GetCritHandle(FieldToken(1, 1, 2, 1), nullptr, &table, &field));  // level 2
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(field, 0);
  // Table 0 takes the default table given; without one the token does not resolve.
  EXPECT_TRUE(GetCritHandle(FieldToken(0, 1), records, &table, &field));  // the default table
  EXPECT_EQ(table, records);
  EXPECT_FALSE(GetCritHandle(FieldToken(0, 1), nullptr, &table, &field));
  EXPECT_FALSE(GetCritHandle(FieldToken(7, 1), nullptr, &table, &field));  // no table 7
}

TEST_F(SubTables, AConvertedSubtableFieldDetachesItsProxy) {
  ASSERT_TRUE(fDb.IsReady());
  VStrataTableProxy* invoices = fDb.Table("Invoices");
  VStrataTableProxy* records = fDb.Table("Invoices_Lines");
  // A reference of its own (not Adopt) keeps the subtable proxy alive after the entry lets it go.
  VRefPtr<VStrataTableProxy> lines(invoices->GetSubTable(2));
  ASSERT_TRUE(lines);
  // The explorer converts the field: the link goes, then the field becomes a 64-bit integer.
  auto field = fDb.EngineField("Invoices", 2);
  auto link = VRefPtr<CStrataRelation>::Adopt(field->RetainSubTable());
  ASSERT_TRUE(link);
  ASSERT_EQ(link->Delete(), kelp::VE_OK);
  auto definition = VRefPtr<kelp::VValueBag>::Adopt(field->RetainDefinition());
  definition->SetAttribute("type", sLONG(kStrataField_Long8));
  ASSERT_EQ(field->SetDefinition(*definition), kelp::VE_OK);

  // The base's source_code_stamp, counted as 0 when the key is absent.
  auto stampBefore = [&] {
    auto bag = VRefPtr<kelp::VValueBag>::Adopt(fDb.Base()->RetainExtraProperties());
    return StrataBagKeys::source_code_stamp.Has(bag.Get()) ? StrataBagKeys::source_code_stamp.Get(bag.Get()) : 0;
  };
  sLONG before = stampBefore();
  // One change: field 2 changed kind.
  EXPECT_EQ(fDb.Database()->SynchronizeFromStrataStructure(false), 1);
  // The changed kind made the compiled code out of date.
  EXPECT_EQ(stampBefore(), before + 1);
  EXPECT_EQ(VStrataTableProxy::GetFieldKind(invoices, 2, nullptr, false), 25);
  // The entry no longer has a subtable proxy, and FindSubTable no longer finds the old one.
  EXPECT_EQ(invoices->GetSubTable(2), nullptr);
  EXPECT_EQ(invoices->FindSubTable(lines.Get()), 0);
  // The old subtable proxy lives on, disconnected.
  EXPECT_EQ(lines->RetainStrataTable(), nullptr);
  EXPECT_TRUE(lines->IsTrashed());
  EXPECT_FALSE(lines->IsVisible());
  EXPECT_TRUE(ValidFields(lines.Get()).empty());
  EXPECT_EQ(records->GetLinked(), nullptr);
  // The engine fields it held wait for the main task.
  kelp::VTask::GetCurrent()->ExecuteMessages(true);
}

// A subtable field without a link to a table of sub-records cannot be resolved, so building stops
// there.
TEST(TableProxy, ASubtableFieldThatDoesNotResolveStopsTheBuild) {
  auto table = VRefPtr<TestDoubleStrataTable>::Adopt(new TestDoubleStrataTable(1, "T"));
  table->AddField("a", kStrataField_Long);
  table->AddField("lost", kStrataField_SubTable);  // no link to a table of sub-records
  table->AddField("later", kStrataField_SubTable);
  auto proxy = VRefPtr<VStrataTableProxy>::Adopt(new VStrataTableProxy(nullptr, table.Get()));
  // Building stops at field 2; field 3, also a subtable field, is not reached and gets no proxy
  // either.
  EXPECT_FALSE(proxy->BuildSubTableProxies(nullptr));
  // The entry still has the subtable kind though it has no proxy.
  EXPECT_TRUE(VStrataTableProxy::IsFieldSubTable(proxy.Get(), 2));
  EXPECT_EQ(proxy->GetSubTable(2), nullptr);
  EXPECT_EQ(proxy->GetSubTable(3), nullptr);
  EXPECT_EQ(GetCritHandle(proxy.Get(), 2), nullptr);
  // A token through it does not resolve.
  VStrataTableProxy* out = nullptr;
  sWORD field = 0;
  // A token through the unresolved subtable field does not resolve.
  EXPECT_FALSE(GetCritHandle(FieldToken(0, 2, 1, 1), proxy.Get(), &out, &field));
}
