// The virtual structure: its three states, the walks, the lookups, the setters, and readers in
// another thread while titles and fields change.
#include "structure/virtual_structure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "structure/field_attributes.h"
#include "structure/strata_bag_keys.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "testing/support/structure/structure_test_doubles.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::sWORD;
using kelp::VRefPtr;
using kelp::VString;
using structure_test::TestDatabase;

namespace {

// Tables 1..7 named T1..T7; T3 has five fields a..e, field 3 of T5 is deleted, T7 holds a subtable.
std::vector<structure_test::TableDescription> Tables() {
  // Every table first gets one Long field "x"; T3, T5 and T7 then have their lists replaced, and
  // an eighth table "Records" is appended, so the engine structure has eight tables, which is why
  // the walks below expect 1..8.
  std::vector<structure_test::TableDescription> tables;
  static const char* names[] = {"T1", "T2", "T3", "T4", "T5", "T6", "T7"};
  for (const char* name : names) tables.push_back({name, {{"x", kStrataField_Long}}});
  tables[2].fFields = {{"a", kStrataField_Long}, {"b", kStrataField_Long}, {"c", kStrataField_Long},
                       {"d", kStrataField_Long}, {"e", kStrataField_Long}};
  tables[4].fFields = {{"v", kStrataField_Long}, {"w", kStrataField_Long}, {"y", kStrataField_Long, 0, nullptr, 4},
                       {"z", kStrataField_Long}};
  // Field 2 of T7 names "Records" as its subtable; the tests reach it with T(7)->GetSubTable(2),
  // and its first field is the subtable key.
  tables[6].fFields = {{"x", kStrataField_Long}, {"Sub", kStrataField_SubTable, 0, "Records"}};
  tables.push_back({"Records", {{"Key", kStrataField_SubTableKey}, {"q", kStrataField_Real}}});
  return tables;
}

class VirtualStructure : public ::testing::Test {
 protected:
  // The database is built from Tables() in the constructor; SetUp only checks that it is ready and
  // stops the test with the structure error otherwise.
  VirtualStructure() : fDb(Tables()) {}
  void SetUp() override { ASSERT_TRUE(fDb.IsReady()) << fDb.GetStructureError(); }

  VStrataTableProxy* T(sWORD n) const { return GetCritHandle(n); }
  // false picks the display structure; true picks the language structure, as
  // TheTwoStructuresAreApart uses.
  VVirtualStructure* Display() const { return fDb.Database()->GetVirtualStructure(false); }

  // Collects table numbers in the iterator's order until GetTable returns null, so an empty vector
  // means no table is walked.
  std::vector<sWORD> TableWalk(const VVirtualStructure* s) const {
    std::vector<sWORD> out;
    for (VVirtualTableIterator it(s); it.GetTable(); ++it) out.push_back(GetTableNo(it.GetTable()));
    return out;
  }
  // Renders each field as "number:name " with a trailing space and stops when GetFieldNo returns
  // 0; for T5 without titles this gives "1:v 2:w 4:y 5:z ", the deleted field 3 skipped.
  std::string FieldWalk(const VStrataTableProxy* t, const VVirtualStructure* s) const {
    std::string out;
    for (VVirtualFieldIterator it(t, s); it.GetFieldNo() != 0; ++it) {
      VString name;
      it.GetFieldName(name);
      out += std::to_string(it.GetFieldNo()) + ":" + name.ToUTF8() + " ";
    }
    return out;
  }
  std::string Name(const VStrataTableProxy* t) const {
    VString name;
    Display()->GetTableName(t, name);
    return name.ToUTF8();
  }
  // Adopt takes the single reference the list is made with; the fields keep the given order, which
  // becomes the walk order.
  VRefPtr<VectorOfStVirtualField> Titles(std::vector<StVirtualField> fields) const {
    auto list = VRefPtr<VectorOfStVirtualField>::Adopt(new VectorOfStVirtualField());
    list->fFields = std::move(fields);
    return list;
  }

  TestDatabase fDb;
};

}  // namespace

// Lookups here ignore case: "t4" finds table 4 and "D" finds field 4. With no entries,
// RetainNthVirtualTable has nothing to return.
TEST_F(VirtualStructure, EmptyAnswersAsTheEngineStructure) {
  VVirtualStructure* s = Display();
  EXPECT_FALSE(s->IsDefinedForTablesOrFields());
  EXPECT_EQ(TableWalk(s), (std::vector<sWORD>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Name(T(3)), "T3");
  VString name;
  s->GetFieldName(T(3), 2, name);
  EXPECT_EQ(name.ToUTF8(), "b");
  EXPECT_TRUE(s->IsTableVisible(T(3), true));
  EXPECT_TRUE(s->IsFieldValid(T(3), 5));
  EXPECT_FALSE(s->IsFieldValid(T(5), 3));
  EXPECT_EQ(s->FindTableNoByVirtualName(VString("t4")), 4);
  EXPECT_EQ(s->FindFieldNoByVirtualName(T(3), VString("D")), 4);
  EXPECT_EQ(FieldWalk(T(5), s), "1:v 2:w 4:y 5:z ");
  EXPECT_EQ(s->GetNthTable(2), T(2));
  EXPECT_EQ(s->GetNextTableIndex(2), 3);
  EXPECT_EQ(s->RetainNthVirtualTable(1), nullptr);
  // The free functions ask the application's display structure.
  GetVirtualDecoratedTableName(nullptr, name);
  EXPECT_EQ(name.ToUTF8(), "[]");
  GetVirtualDecoratedFieldName(T(3), 2, name);
  EXPECT_EQ(name.ToUTF8(), "[T3]b");
  VStrataTableProxy* sub = T(7)->GetSubTable(2);
  ASSERT_TRUE(sub);
  GetVirtualDecoratedFieldName(sub, 2, name);
  EXPECT_EQ(name.ToUTF8(), "[T7]Sub'q");
  std::vector<VStrataTableProxy*> visible;
  GetVisibleTables(visible, true);
  EXPECT_EQ(visible.size(), 8u);
}

// The walk follows the list (5 before 2); unlisted fields are invalid and have an empty name, and
// lookup matches the title only, so "b" finds nothing while "beta" finds 2.
TEST_F(VirtualStructure, FieldTitlesForOneTable) {
  VVirtualStructure* s = Display();
  ASSERT_TRUE(s->SetVirtualFields(T(3), Titles({{VString("Epsilon"), 5}, {VString("Beta"), 2}}).Get()));
  EXPECT_TRUE(s->IsDefinedForTablesOrFields());
  EXPECT_FALSE(s->AreTablesDefined());
  EXPECT_EQ(FieldWalk(T(3), s), "5:Epsilon 2:Beta ");
  EXPECT_FALSE(s->IsFieldValid(T(3), 1));
  EXPECT_TRUE(s->IsFieldValid(T(3), 5));
  EXPECT_EQ(s->FindFieldNoByVirtualName(T(3), VString("beta")), 2);
  EXPECT_EQ(s->FindFieldNoByVirtualName(T(3), VString("b")), 0);
  VString name;
  s->GetFieldName(T(3), 1, name);
  EXPECT_TRUE(name.IsEmpty());
  // Other tables unchanged; tables still walked by number.
  EXPECT_EQ(FieldWalk(T(1), s), "1:x ");
  EXPECT_EQ(TableWalk(s), (std::vector<sWORD>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Name(T(3)), "T3");
  std::vector<sWORD> fields;
  GetVisibleFields(T(3), fields, true);
  EXPECT_EQ(fields, (std::vector<sWORD>{5, 2}));
  // Without useVirtual the titles are ignored and every engine field of T3 is returned in number
  // order.
  GetVisibleFields(T(3), fields, false);
  EXPECT_EQ(fields, (std::vector<sWORD>{1, 2, 3, 4, 5}));
}

// Listed tables answer only to their titles, so "T2" finds nothing. An unlisted table given field
// titles (T7) is walked after the listed ones and keeps its engine name, yet no lookup by name
// finds it.
TEST_F(VirtualStructure, TableTitlesThenFieldTitlesOfAnUnlistedTable) {
  VVirtualStructure* s = Display();
  ASSERT_TRUE(s->SetVirtualTables({{VString("Five"), T(5)}, {VString("Two"), T(2)}}));
  // A null list gives T7 all its valid fields under their engine names.
  ASSERT_TRUE(s->SetVirtualFields(T(7), nullptr));
  EXPECT_EQ(TableWalk(s), (std::vector<sWORD>{5, 2, 7}));
  EXPECT_EQ(Name(T(7)), "T7");
  EXPECT_EQ(s->FindTableNoByVirtualName(VString("T7")), 0);
  EXPECT_EQ(s->FindTableNoByVirtualName(VString("two")), 2);
  EXPECT_EQ(s->FindTableNoByVirtualName(VString("T2")), 0);
  // T1 is neither listed nor titled: empty name, invisible, no valid field, empty walk.
  EXPECT_EQ(Name(T(1)), "");
  EXPECT_FALSE(s->IsTableVisible(T(1), false));
  EXPECT_FALSE(s->IsFieldValid(T(1), 1));
  EXPECT_EQ(FieldWalk(T(1), s), "");
  EXPECT_EQ(FieldWalk(T(5), s), "1:v 2:w 4:y 5:z ");
  // A subtable keeps its own fields under its engine names in a walk.
  EXPECT_EQ(FieldWalk(T(7)->GetSubTable(2), s), "1:Key 2:q ");
  // Positions count the walk 1-based: 3 is T7, while 4 (past the end) and 0 give null, and
  // GetNextTableIndex(3) returns 0 at the end.
  EXPECT_EQ(s->GetNthTable(3), T(7));
  EXPECT_EQ(s->GetNthTable(4), nullptr);
  EXPECT_EQ(s->GetNthTable(0), nullptr);
  EXPECT_EQ(s->GetNextTableIndex(3), 0);
  // The entry comes back retained, so Adopt takes that reference.
  auto entry = VRefPtr<VVirtualTable>::Adopt(s->RetainNthVirtualTable(1));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetTable(), T(5));
}

// Field titles set first survive the later table list, and new field titles keep the table title,
// because each setter carries the other part of the old entry into the new one.
TEST_F(VirtualStructure, TableTitlesKeepEarlierFieldTitles) {
  VVirtualStructure* s = Display();
  ASSERT_TRUE(s->SetVirtualFields(T(3), Titles({{VString("Alpha"), 1}}).Get()));
  ASSERT_TRUE(s->SetVirtualTables({{VString("Three"), T(3)}}));
  EXPECT_EQ(Name(T(3)), "Three");
  EXPECT_EQ(FieldWalk(T(3), s), "1:Alpha ");
  // New field titles keep the table's title.
  ASSERT_TRUE(s->SetVirtualFields(T(3), Titles({{VString("Gamma"), 3}}).Get()));
  EXPECT_EQ(Name(T(3)), "Three");
  EXPECT_EQ(FieldWalk(T(3), s), "3:Gamma ");
}

// An empty list still defines the tables, so every table is hidden and unnamed; only
// GetVisibleTables without useVirtual ignores it and returns all eight.
TEST_F(VirtualStructure, AnEmptyTableListHidesEveryTable) {
  VVirtualStructure* s = Display();
  ASSERT_TRUE(s->SetVirtualTables({}));
  EXPECT_TRUE(s->IsDefinedForTablesOrFields());
  EXPECT_TRUE(TableWalk(s).empty());
  for (sWORD n = 1; n <= 8; ++n) {
    EXPECT_EQ(Name(T(n)), "") << n;
    EXPECT_FALSE(s->IsTableVisible(T(n), false)) << n;
  }
  std::vector<VStrataTableProxy*> visible;
  GetVisibleTables(visible, true);
  EXPECT_TRUE(visible.empty());
  GetVisibleTables(visible, false);
  EXPECT_EQ(visible.size(), 8u);
  VString name;
  GetVirtualDecoratedTableName(T(2), name);
  EXPECT_EQ(name.ToUTF8(), "[]");
}

// Field 2 of T3 is hidden through its extra properties and is the only listed field, so the table
// fails when a visible field is needed and passes otherwise.
TEST_F(VirtualStructure, VisibleTablesNeedAVisibleListedField) {
  VVirtualStructure* s = Display();
  auto hidden = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  StrataBagKeys::visible.Set(hidden.Get(), false);
  ASSERT_EQ(fDb.EngineField("T3", 2)->SetExtraProperties(hidden.Get()), kelp::VE_OK);
  ASSERT_TRUE(s->SetVirtualFields(T(3), Titles({{VString("B"), 2}}).Get()));
  EXPECT_FALSE(s->IsTableVisible(T(3), true));
  EXPECT_TRUE(s->IsTableVisible(T(3), false));
  EXPECT_FALSE(IsVirtualTableVisible(T(3), true));
  EXPECT_FALSE(s->IsTableVisible(nullptr, false));
}

// The display structure still answers T1 by its engine name. IsVirtualFieldValid asks the display
// structure, where T1 has one field, so field 2 is invalid.
TEST_F(VirtualStructure, TheTwoStructuresAreApart) {
  VVirtualStructure* language = fDb.Database()->GetVirtualStructure(true);
  ASSERT_TRUE(language->SetVirtualTables({{VString("Clients"), T(1)}}));
  EXPECT_EQ(FindTableNoByVirtualName(VString("Clients"), true), 1);
  EXPECT_EQ(FindTableNoByVirtualName(VString("Clients"), false), 0);
  EXPECT_EQ(FindTableNoByVirtualName(VString("T1"), false), 1);
  VString name;
  GetVirtualTableName(T(1), name, true);
  EXPECT_EQ(name.ToUTF8(), "Clients");
  GetVirtualTableName(T(1), name, false);
  EXPECT_EQ(name.ToUTF8(), "T1");
  EXPECT_FALSE(IsVirtualFieldValid(T(1), 2));
  EXPECT_TRUE(IsVirtualFieldValid(T(1), 1));
}

// One thread reads field entries and walks a virtual structure while another adds 1,200 fields,
// re-synchronises and sets titles. Run under the sanitizers of the CI build.
TEST(VirtualStructureConcurrency, ReadersWhileFieldsAreAddedAndTitlesSet) {
  // The table double and its proxy live on a structure of their own, apart from the fixture's
  // database.
  auto structure = VRefPtr<VQ7Structure>::Adopt(new VQ7Structure());
  auto table = VRefPtr<structure_test::TestDoubleStrataTable>::Adopt(new structure_test::TestDoubleStrataTable(1, "T"));
  for (int i = 0; i < 5; ++i) table->AddField("f", kStrataField_Long);
  auto proxy = VRefPtr<VStrataTableProxy>::Adopt(new VStrataTableProxy(structure.Get(), table.Get()));
  VVirtualStructure* titles = structure->GetVirtualStructure(false);
  titles->SetVirtualTables({{VString("Table"), proxy.Get()}});

  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      // The count is read again on each pass, so every number up to it must already give a field
      // carrying that number while the writer is adding fields.
      sWORD count = proxy->CountFields();
      for (sWORD n = 1; n <= count; ++n) {
        sWORD length = 0;
        if (VStrataTableProxy::GetFieldKind(proxy.Get(), n, &length, false) == 5) ADD_FAILURE() << n;
        auto field = VRefPtr<CStrataField>::Adopt(proxy->RetainStrataField(n));
        if (!field || field->GetNumber() != n) ADD_FAILURE() << n;
      }
      // Each walk reads entries while the writer swaps them; the table iterator keeps the snapshot
      // it began with.
      for (VVirtualTableIterator it(titles); it.GetTable(); ++it) {
        VString name;
        it.GetTableName(name);
        for (VVirtualFieldIterator f(it.GetTable(), titles); f.GetFieldNo() != 0; ++f) f.GetFieldName(name);
      }
      ++reads;
    }
  });

  // Gathers what the proxy gives up when it synchronizes; adding fields alone should give up
  // nothing.
  std::vector<kelp::IRefCountable*> released;
  for (int i = 0; i < 1200; ++i) {
    table->AddField("g", kStrataField_Real);
    // At every twentieth addition (i = 19, 39, ...) the proxy is synchronized and the titles
    // replaced. i % 40 == 19 alternates a list of every seventh field (1, 8, 15, ...) with a null
    // list, so both kinds of entry are swapped in.
    if (i % 20 == 19) {
      proxy->SynchronizeFromStrataTable(false, nullptr, nullptr, &released);
      auto list = VRefPtr<VectorOfStVirtualField>::Adopt(new VectorOfStVirtualField());
      for (sWORD n = 1; n <= proxy->CountFields(); n += 7) list->fFields.push_back({VString("t"), n});
      titles->SetVirtualFields(proxy.Get(), i % 40 == 19 ? list.Get() : nullptr);
      titles->SetVirtualTables({{VString("Table " + std::to_string(i)), proxy.Get()}});
    }
  }
  proxy->SynchronizeFromStrataTable(false, nullptr, nullptr, &released);
  while (reads.load() < 3) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(proxy->CountFields(), 1205);
  EXPECT_TRUE(released.empty());
  VString name;
  titles->GetTableName(proxy.Get(), name);
  // The last replacement is made at i = 1199, the final iteration.
  EXPECT_EQ(name.ToUTF8(), "Table 1199");
}
