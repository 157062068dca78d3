// Selections and sets of the engine: positions, conversions, stream forms, deletions and arrays.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_callbacks.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_sql.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vref_adopt.h"
#include "testing/support/engine/strata_test_support.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

// Adopts a freshly allocated bag, so the returned reference is the only one. The structure
// builders below fill it with attributes and child elements.
VRefPtr<VValueBag> Bag() { return VRefPtr<VValueBag>::Adopt(new VValueBag); }

// Field numbers of each table, counted from 1 in the order TableBag declares its fields: kName is
// 1, kAge 2, kScore 3 and kInfo 4. The tests pass them wherever a field number is taken:
// RetainNthField, SetLong, GetFieldValue and AddCriteriaByNumber.
enum : sLONG { kName = 1, kAge, kScore, kInfo };

// Describes one table: attributes name and id, then one "field" element per entry of fields. Each
// field gets the next id from 1, so the ids match the enum above.
VRefPtr<VValueBag> TableBag(const char* name, sLONG id) {
  VRefPtr<VValueBag> table = Bag();
  table->SetAttribute("name", name);
  table->SetAttribute("id", id);
  // Each field's type number is copied into its element as it stands.
  const struct {
    const char* name;
    sLONG type;
  } fields[] = {{"Name", 10}, {"Age", 4}, {"Score", 6}, {"Info", 21}};
  // Incremented before use, so the first field, Name, gets id 1 and the last, Info, gets 4.
  sLONG number = 0;
  for (const auto& f : fields) {
    VRefPtr<VValueBag> field = Bag();
    field->SetAttribute("name", f.name);
    field->SetAttribute("id", ++number);
    field->SetAttribute("type", f.type);
    table->AddElement("field", field.Get());
  }
  return table;
}

using kelp::AdoptRef;

// A collection of values in memory: columns of cells, each column bound to a field or to record
// numbers (null).
struct Columns final : StrataCollectionManager {
  // One entry per column, with column n at index n - 1. A null entry marks a column that
  // DataToArrays fills with record numbers and that ArraysToData does not write back.
  std::vector<CStrataField*> fFields;
  // Indexed by column - 1, then row - 1. Each cell owns its value and stays null until something
  // sets it.
  std::vector<std::vector<std::unique_ptr<VValueSingle>>> fCells;  // by column, then row

  // fCells gets one empty column per entry of fields at once, so every column exists before the
  // first SetCollectionSize.
  explicit Columns(std::vector<CStrataField*> fields) : fFields(std::move(fields)), fCells(fFields.size()) {}
  // Resizes every column to n. New cells are null, and shrinking destroys the owned values past n.
  // The bool argument is ignored.
  VError SetCollectionSize(sLONG8 n, bool) override {
    for (auto& column : fCells) column.resize(size_t(n));
    return VE_OK;
  }
  // The size is read from column 1 only. SetCollectionSize keeps all columns the same length, but
  // AddOneElement can grow one column on its own.
  sLONG8 GetCollectionSize() const override { return fCells.empty() ? 0 : sLONG8(fCells[0].size()); }
  sLONG GetNumberOfColumns() const override { return sLONG(fFields.size()); }
  // Columns are numbered from 1 by the interface, hence column - 1. Nothing checks the bounds.
  CStrataField* GetColumnRef(sLONG column) const override { return fFields[size_t(column - 1)]; }
  VError SetNthElement(sLONG8 row, sLONG column, const VValueSingle& value) override {
    // Stores a clone, so the cell keeps its value after the caller's temporary (a VLong built in
    // place) is gone. Row and column count from 1, and the row must already exist, so
    // SetCollectionSize comes first.
    fCells[size_t(column - 1)][size_t(row - 1)].reset(static_cast<VValueSingle*>(value.Clone()));
    return VE_OK;
  }
  VError GetNthElement(sLONG8 row, sLONG column, const VValueSingle*& outValue, bool& outOwned) const override {
    // Hands out the stored pointer without ownership. The value lives until the cell is set again
    // or resized away.
    outValue = fCells[size_t(column - 1)][size_t(row - 1)].get();
    outOwned = false;
    return VE_OK;
  }
  VError AddOneElement(sLONG column, const VValueSingle& value) override {
    // Appends a clone to the end of one column only, so that column can grow longer than the
    // others.
    fCells[size_t(column - 1)].emplace_back(static_cast<VValueSingle*>(value.Clone()));
    return VE_OK;
  }
  // Reads a numeric cell as a whole number. It dereferences the cell, so the cell must have been
  // set.
  sLONG8 Long(sLONG column, sLONG8 row) const { return fCells[size_t(column - 1)][size_t(row - 1)]->GetLong8(); }
};

// Each test gets a fresh folder holding a structure file and a data file with two tables, People
// (id 1) and Others (id 2), both with the four fields of TableBag. Two separate processes each
// hold a base context on the same base, so one test can play two users against each other: index 0
// usually saves and walks, index 1 holds or changes records.
class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp builds the folder, opens the manager, creates the base with both tables, creates the
    // data file, then opens the two contexts. An ASSERT failure at any point stops SetUp, and
    // gtest then skips the test body.
    fRoot = strata_test::MakeFolder("q7-selection-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    // Clears errors pushed before the test, so checks of the error context see only the test's own
    // errors.
    GetCurrentErrorContext().Clear();
    VError error = VE_OK;
    // The creation error is written into error and printed when no base comes back.
    fBase = AdoptRef(fManager->CreateBase(File("app.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase) << error;
    VRefPtr<VValueBag> structure = Bag();
    structure->AddElement("table", TableBag("People", 1).Get());
    structure->AddElement("table", TableBag("Others", 2).Get());
    // The structure holds both tables. RetainNthTable(1) and (2) below fetch them in that order.
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    ASSERT_TRUE(fBase->CreateData(File("app.q7d").Get(), 2, nullptr, 0, &error)) << error;
    fTable = AdoptRef(fBase->RetainNthTable(1));
    fOther = AdoptRef(fBase->RetainNthTable(2));
    // Each process gets its own base context on fBase. The two contexts can then hold locks and
    // transactions apart from each other.
    for (int i = 0; i < 2; ++i) {
      fProcess[i] = AdoptRef(fManager->NewContext());
      fContext[i] = AdoptRef(fProcess[i]->RetainBaseContext(fBase.Get(), true));
    }
  }
  // Releases in the reverse order of creation: contexts, processes, tables, then the base. Nothing
  // still refers to the base when it is closed and its folder removed.
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      fContext[i] = nullptr;
      fProcess[i] = nullptr;
    }
    fTable = fOther = nullptr;
    // Forget takes the pointer out of fBase without releasing it, leaving the release to
    // CloseAndRelease.
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }
  // Every file of a test lives directly under fRoot. The new VFile is adopted, so the returned
  // reference is its only one.
  VRefPtr<VFile> File(const char* name) const { return AdoptRef(new VFile(VFilePath(VString(fRoot + "/" + name)))); }

  // A connection of another program to the data file, with the names of People's table and Age
  // column as the file's view of People shows them.
  struct OutsideConnection {
    // The deleter closes the connection when the struct goes away, including when an ASSERT leaves
    // OpenOutside early.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db{nullptr, sqlite3_close};
    // Both strings are copied from the view's SQL text. age is the quoted column name, quotes
    // included; table is everything after "FROM ". Both are pasted into statements as they are.
    std::string table, age;
    // Commits Age = age to record id; SQLite's message when it fails, else empty.
    std::string SetAge(sLONG8 id, sLONG8 value) {
      // For example, SetAge(5, 1005) runs UPDATE <table> SET <age> = 1005 WHERE rec = 5. The
      // statement is built by concatenation of numbers and the two names read from the view.
      std::string sql = "UPDATE " + table + " SET " + age + " = " + std::to_string(value) +
                        " WHERE rec = " + std::to_string(id);
      // sqlite3_exec in autocommit commits each statement at once. An empty answer means success.
      return sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? "" : sqlite3_errmsg(db.get());
    }
  };
  void OpenOutside(OutsideConnection& out) {
    sqlite3* db = nullptr;
    // A second SQLite connection to the same data file the engine has open.
    ASSERT_EQ(sqlite3_open((fRoot + "/app.q7d").c_str(), &db), SQLITE_OK);
    out.db.reset(db);
    // Waits up to 2000 ms while the engine's connection holds the file, rather than failing with
    // SQLITE_BUSY at once.
    sqlite3_busy_timeout(db, 2000);
    std::string view;
    sqlite3_stmt* st = nullptr;
    // Reads the definition of the view v_People. When there is no row, view stays empty and the
    // ASSERT below fails, printing it.
    if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_schema WHERE name = 'v_People'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      view = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    // The Age column is the quoted name beginning with "f_" that ends just before ' AS "Age"'.
    // rfind searches back from that point, so it finds the nearest such name.
    size_t at = view.find(" AS \"Age\"");
    size_t start = view.rfind("\"f_", at);
    size_t from = view.find("FROM ");
    ASSERT_TRUE(at != std::string::npos && start != std::string::npos && from != std::string::npos) << view;
    // Takes the whole rest of the text after the first "FROM ", so the view must end with its
    // table name.
    out.table = view.substr(from + 5);
    out.age = view.substr(start, at - start);
  }
  // The Age of the record at position of selection as a walk step reads it (read ahead, then loaded).
  sLONG8 AgeAtStep(CStrataSelection* selection, sLONG8 position, CStrataBaseContext* walker) {
    fTable->ReadAhead(selection, position, walker);
    auto record = AdoptRef(fTable->LoadRecord(selection->GetSelectedRecordID(position, walker), kStrataLoad_ReadOnly, walker));
    return record ? record->GetFieldValue(kAge)->GetLong8() : -1;
  }

  // Saves n new records of table (Age = 10 * their number); answers their numbers.
  std::vector<sLONG8> Make(int n, CStrataTable* table = nullptr) {
    std::vector<sLONG8> ids;
    for (int i = 0; i < n; ++i) {
      // Saves through context 0 in People unless another table is given.
      auto record = AdoptRef((table ? table : fTable.Get())->NewRecord(fContext[0].Get()));
      EXPECT_EQ(record->ReserveRecordNumber(), VE_OK);
      record->SetLong(kAge, sLONG(record->GetID() * 10));
      EXPECT_TRUE(record->Save());
      ids.push_back(record->GetID());
    }
    return ids;
  }
  // All records of People as the chosen context sees them. A failure is only an EXPECT, so the
  // caller still gets whatever came back.
  VRefPtr<CStrataSelection> All(int context = 0) {
    VError error = VE_OK;
    auto selection = AdoptRef(fTable->SelectAllRecords(fContext[context].Get(), &error));
    EXPECT_EQ(error, VE_OK);
    return selection;
  }
  // The walk of AWalkReading*AheadSeesEachRecordAsItIsNow, in one order or the other.
  void WalkReadingAhead(bool ascending);
  // Positions run from 1 to the count, as GetSelectedRecordID takes them. Uses the overloads
  // without a context.
  static std::vector<sLONG8> IDs(const CStrataSelection& selection) {
    std::vector<sLONG8> ids;
    for (sLONG8 p = 1; p <= selection.CountRecordsInSelection(); ++p) ids.push_back(selection.GetSelectedRecordID(p));
    return ids;
  }
  // Restarts FindNextMarked one past each hit and stops at the first negative answer. The list
  // comes out in ascending record order.
  static std::vector<sLONG8> Marked(const CStrataSet& set) {
    std::vector<sLONG8> ids;
    for (sLONG8 id = set.FindNextMarked(0); id >= 0; id = set.FindNextMarked(id + 1)) ids.push_back(id);
    return ids;
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable, fOther;
  // The processes own the contexts; fContext[i] is process i's base context on fBase.
  VRefPtr<CStrataContext> fProcess[2];
  VRefPtr<CStrataBaseContext> fContext[2];
};

// Positions count from 1 for GetSelectedRecordID and LoadSelectedRecord. Indexes count from 0 for
// GetRecordPos, GenerateSetFromRange and RemoveRecordAt.
TEST_F(SelectionTest, PositionBasesRecordZeroAndEmptySelections) {
  Make(5);
  auto selection = All();
  // In a new table the records are numbered from 0 in the order of their saves, so here position p
  // holds record p - 1.
  ASSERT_EQ(IDs(*selection), (std::vector<sLONG8>{0, 1, 2, 3, 4}));
  CStrataBaseContext* ctx = fContext[0].Get();

  // From 1: GetSelectedRecordID and LoadSelectedRecord.
  const struct {
    sLONG8 position, id;
  } fromOne[] = {{-1, -1}, {0, -1}, {1, 0}, {2, 1}, {5, 4}, {6, -1}};
  for (const auto& c : fromOne) {
    EXPECT_EQ(selection->GetSelectedRecordID(c.position, ctx), c.id) << c.position;
    auto record = AdoptRef(selection->LoadSelectedRecord(c.position, kStrataLoad_ReadOnly, ctx));
    EXPECT_EQ(record ? record->GetID() : -1, c.id) << c.position;
  }
  // From 0: GetRecordPos, GenerateSetFromRange, RemoveRecordAt.
  const struct {
    sLONG8 id, index;
  } fromZero[] = {{0, 0}, {4, 4}, {5, -1}, {-1, -1}};
  for (const auto& c : fromZero) EXPECT_EQ(selection->GetRecordPos(c.id, ctx), c.index) << c.id;
  const struct {
    sLONG8 first, last;
    std::vector<sLONG8> marked;
  } ranges[] = {{0, 0, {0}}, {1, 3, {1, 2, 3}}, {4, 4, {4}}, {-1, 2, {}}, {3, 2, {}}, {0, 5, {}}};
  for (const auto& r : ranges) {
    VError error = VE_OK;
    auto set = AdoptRef(selection->GenerateSetFromRange(r.first, r.last, ctx, &error));
    if (r.marked.empty()) {
      EXPECT_FALSE(set);
      EXPECT_EQ(error, VE_INVALID_PARAMETER);
    } else {
      ASSERT_TRUE(set);
      EXPECT_EQ(Marked(*set), r.marked);
    }
  }
  // A refused removal must leave the stamp as it was; a removal that succeeds must change it.
  uLONG stamp = selection->GetModificationStamp();
  // Index 5 is one past the last of five entries.
  EXPECT_EQ(selection->RemoveRecordAt(ctx, 5), VE_INVALID_PARAMETER);
  EXPECT_EQ(selection->RemoveRecordAt(ctx, -1), VE_INVALID_PARAMETER);
  EXPECT_EQ(selection->GetModificationStamp(), stamp);
  EXPECT_EQ(selection->RemoveRecordAt(ctx, 0), VE_OK);
  EXPECT_NE(selection->GetModificationStamp(), stamp);
  // Removing index 0 drops record 0 and moves the rest up one place.
  EXPECT_EQ(IDs(*selection), (std::vector<sLONG8>{1, 2, 3, 4}));

  // Empty: every position is out of range.
  auto empty = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_EQ(empty->GetSelectedRecordID(1, ctx), -1);
  EXPECT_EQ(empty->GetRecordPos(0, ctx), -1);
  EXPECT_FALSE(AdoptRef(empty->LoadSelectedRecord(1, kStrataLoad_ReadOnly, ctx)));
  EXPECT_FALSE(AdoptRef(empty->GenerateSetFromRange(0, 0, ctx)));
  EXPECT_EQ(empty->RemoveRecordAt(ctx, 0), VE_INVALID_PARAMETER);
  // An empty selection still gives a set, with nothing marked.
  EXPECT_EQ(AdoptRef(empty->GenerateSet())->CountMarkedRecords(), 0);

  // Record numbers are checked: never given, deleted.
  EXPECT_EQ(empty->AddRecord(5, true, ctx), VE_DB_RECORD_OUT_OF_RANGE);
  EXPECT_EQ(empty->AddRecord(-1, true, ctx), VE_DB_RECORD_OUT_OF_RANGE);
  // Record 2 is deleted through the same context that then tries to add it.
  ASSERT_EQ(fTable->DeleteRecord(2, ctx), VE_OK);
  EXPECT_EQ(empty->AddRecord(2, true, ctx), VE_DB_RECORD_DELETED);
  // The refused replacement leaves the selection as it was, still empty.
  EXPECT_EQ(empty->ReplaceWithOneRecord(2, ctx), VE_DB_RECORD_DELETED);
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_EQ(empty->AddRecord(0, true, ctx), VE_OK);
  // With evenWhenPresent false, a record already in the selection is not added again; with true,
  // it is. So the three calls leave {0, 0}.
  EXPECT_EQ(empty->AddRecord(0, false, ctx), VE_OK);
  EXPECT_EQ(empty->AddRecord(0, true, ctx), VE_OK);
  EXPECT_EQ(IDs(*empty), (std::vector<sLONG8>{0, 0}));
  // Keeps the first 1 entry and drops the rest.
  empty->ReduceSelection(1);
  EXPECT_EQ(IDs(*empty), (std::vector<sLONG8>{0}));
}

// Whether saves and deletions still wait in the cache or were flushed, the selection of all
// records must list the same numbers in ascending order.
TEST_F(SelectionTest, AllRecordsSeeTheCacheAndTheFileAlike) {
  Make(6);
  CStrataBaseContext* ctx = fContext[1].Get();
  // Context 1 deletes a record that context 0 saved.
  ASSERT_EQ(fTable->DeleteRecord(1, ctx), VE_OK);
  // Saved and deleted, none flushed yet; then all flushed; then changes over flushed rows.
  EXPECT_EQ(IDs(*All(1)), (std::vector<sLONG8>{0, 2, 3, 4, 5}));
  fManager->FlushCache(true, false, 0);
  EXPECT_EQ(IDs(*All(1)), (std::vector<sLONG8>{0, 2, 3, 4, 5}));
  ASSERT_EQ(fTable->DeleteRecord(0, ctx), VE_OK);
  ASSERT_EQ(fTable->DeleteRecord(5, ctx), VE_OK);
  Make(2);
  // Make(2) continues the numbering at 6 and 7. Deleted numbers 0, 1 and 5 are not given again.
  EXPECT_EQ(IDs(*All(1)), (std::vector<sLONG8>{2, 3, 4, 6, 7}));
  EXPECT_EQ(fTable->CountRecordsInTable(ctx), 5);

  CStrataRecord* first = nullptr;
  VError error = VE_OK;
  // Also hands back the first record of the selection as a raw reference; the test releases it by
  // hand.
  auto selection = AdoptRef(fTable->SelectAllRecordsWithOptions(ctx, &error, false, &first));
  ASSERT_TRUE(selection && first);
  EXPECT_EQ(first->GetID(), 2);
  // The first record comes back writable.
  EXPECT_FALSE(first->IsReadOnly());
  first->Release();
  // Another base's context is refused.
  EXPECT_FALSE(AdoptRef(fTable->SelectAllRecords(nullptr, &error)));
  EXPECT_EQ(error, VE_INVALID_PARAMETER);
}

TEST_F(SelectionTest, AllRecordsOfALargeTableWithAndWithoutGaps) {
  // Enough records that the numbers are taken as a range when they have no gap.
  constexpr sLONG8 kCount = 1100;
  Make(int(kCount));
  fManager->FlushCache(true, false, 0);
  std::set<sLONG8> expected;
  // A model of the numbers in a std::set. Its ascending order is the order All must list.
  for (sLONG8 id = 0; id < kCount; ++id) expected.insert(id);
  CStrataBaseContext* ctx = fContext[1].Get();
  // Compares the whole listing with the model after each step. step names the step when the
  // listing differs.
  auto check = [&](const char* step) {
    EXPECT_EQ(IDs(*All(1)), std::vector<sLONG8>(expected.begin(), expected.end())) << step;
  };
  auto remove = [&](sLONG8 id) {
    ASSERT_EQ(fTable->DeleteRecord(id, ctx), VE_OK);
    expected.erase(id);
  };
  check("dense");
  // Removes the highest number, then the lowest. The flushed file then holds 1..1098 with no gap.
  remove(kCount - 1);
  remove(0);
  fManager->FlushCache(true, false, 0);
  check("dense, both ends gone");
  remove(700);  // waiting in the cache, over a file without a gap
  // Make(2) gives numbers past the highest ever given, as in the test before; the model takes
  // whatever numbers come back.
  for (sLONG8 id : Make(2)) expected.insert(id);
  check("dense file, a deletion and new records waiting");
  fManager->FlushCache(true, false, 0);
  check("a gap in the middle");

  // Another program fills the gap and empties the ends: as many rows as a range would have.
  OutsideConnection outside;
  OpenOutside(outside);
  // Afterwards the model holds 2..1098, 1100 and 5000: 1099 rows, the same count as the range
  // 2..1100 holds, although 1099 is missing and 5000 lies outside that range.
  std::string sql = "INSERT INTO " + outside.table + "(rec) VALUES (700); DELETE FROM " + outside.table +
                    " WHERE rec IN (1, " + std::to_string(kCount + 1) + "); INSERT INTO " + outside.table +
                    "(rec) VALUES (5000)";
  ASSERT_EQ(sqlite3_exec(outside.db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(outside.db.get());
  expected.insert(700);
  expected.erase(1);
  expected.erase(kCount + 1);
  expected.insert(5000);
  fManager->FlushCache(true, false, 0);  // ends the read the last look-up was made in
  check("numbers changed by another program");
}

TEST_F(SelectionTest, SetAlgebraAndConversionsMatchPlainSets) {
  Make(300);
  // A fixed seed, so every run draws the same sets.
  std::mt19937 random(41);
  auto randomSet = [&](std::set<sLONG8>& model) {
    auto set = AdoptRef(fTable->NewSet());
    for (int i = 0; i < 120; ++i) {
      // Numbers 0..299 may repeat. The model set keeps each number once, so CountMarkedRecords
      // must equal the model's size, not the 120 draws.
      sLONG8 id = sLONG8(random() % 300);
      set->SetOrClear(id, true);
      model.insert(id);
    }
    return set;
  };
  auto asVector = [](const std::set<sLONG8>& model) { return std::vector<sLONG8>(model.begin(), model.end()); };
  for (int round = 0; round < 20; ++round) {
    std::set<sLONG8> a, b, expected;
    auto sa = randomSet(a), sb = randomSet(b);
    EXPECT_EQ(sa->CountMarkedRecords(), sLONG8(a.size()));
    // The rounds cycle through And, Or and Minus, and each result is checked against the matching
    // std algorithm on the models.
    switch (round % 3) {
      case 0:
        ASSERT_EQ(sa->And(*sb), VE_OK);
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(expected, expected.end()));
        break;
      case 1:
        ASSERT_EQ(sa->Or(*sb), VE_OK);
        std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::inserter(expected, expected.end()));
        break;
      default:
        ASSERT_EQ(sa->Minus(*sb), VE_OK);
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(expected, expected.end()));
    }
    ASSERT_EQ(Marked(*sa), asVector(expected));
    // Set -> selection -> set, and the arrays both ways.
    auto selection = AdoptRef(sa->ConvertToSelection(nullptr, fContext[0].Get()));
    EXPECT_EQ(IDs(*selection), asVector(expected));
    EXPECT_EQ(Marked(*AdoptRef(selection->GenerateSet())), asVector(expected));
    std::vector<sLONG> longs;
    // The default max of -1 puts every marked record into the array.
    sa->FillArrayOfLongs(longs);
    auto fromLongs = AdoptRef(fTable->NewSet());
    ASSERT_EQ(fromLongs->FillFromArrayOfLongs(longs.data(), sLONG8(longs.size())), VE_OK);
    EXPECT_EQ(Marked(*fromLongs), asVector(expected));
    std::vector<uBYTE> bits;
    // 300 bits, one per record of the table. A bits-kind selection filled from them lists the same
    // records.
    sa->FillArrayOfBits(bits, 300);
    auto fromBits = AdoptRef(fTable->NewSelection(kStrataSelection_Bits));
    ASSERT_EQ(fromBits->FillFromArrayOfBits(bits.data(), 300), VE_OK);
    EXPECT_EQ(IDs(*fromBits), asVector(expected));
    std::vector<sLONG> selectionLongs;
    selection->FillArray(fContext[0].Get(), selectionLongs);
    // A selection's FillArray gives the same numbers as its set's FillArrayOfLongs.
    EXPECT_EQ(std::vector<sLONG>(longs), selectionLongs);
  }
  // Invert works up to the capacity; Compact keeps it.
  auto set = AdoptRef(fTable->NewSet());
  // A new set's capacity is the table's record count, here 300.
  EXPECT_EQ(set->GetMaxRecords(), 300);
  set->SetOrClear(0, true);
  set->SetOrClear(299, true);
  // Shrinking the capacity to 10 drops record 299, which lies beyond it.
  set->SetMaxRecords(10);
  EXPECT_EQ(Marked(*set), (std::vector<sLONG8>{0}));
  set->Compact();
  // Invert flips only bits 0..9: record 0 turns off and the other nine turn on, while 10 stays
  // off.
  set->Invert();
  EXPECT_EQ(set->CountMarkedRecords(), 9);
  EXPECT_FALSE(set->IsOn(0));
  EXPECT_TRUE(set->IsOn(9));
  EXPECT_FALSE(set->IsOn(10));
  set->ClearOrSetAll(false);
  EXPECT_EQ(set->FindNextMarked(0), -1);
  // Setting all marks exactly the capacity, 10 records.
  set->ClearOrSetAll(true);
  EXPECT_EQ(set->CountMarkedRecords(), 10);

  // Another table's set, and numbers beyond the table, change nothing.
  auto foreign = AdoptRef(fOther->NewSet());
  EXPECT_EQ(set->And(*foreign), VE_INVALID_PARAMETER);
  EXPECT_EQ(set->CopyFrom(*foreign), VE_INVALID_PARAMETER);
  // Each call given the other table's set fails with VE_INVALID_PARAMETER.
  EXPECT_EQ(All()->RemoveRecordsInSet(fContext[0].Get(), foreign.Get()), VE_INVALID_PARAMETER);
  // 300 is one past the last record, 299.
  const sLONG bad[] = {1, 300};
  // Filling from the bad array fails with VE_DB_RECORD_OUT_OF_RANGE.
  EXPECT_EQ(set->FillFromArrayOfLongs(bad, 2), VE_DB_RECORD_OUT_OF_RANGE);
  auto selection = All();
  EXPECT_EQ(selection->FillFromArray(fContext[0].Get(), bad, 2), VE_DB_RECORD_OUT_OF_RANGE);
  const sLONG negative[] = {-1};
  // A negative number is refused the same way as one past the end.
  EXPECT_EQ(selection->FillFromArray(fContext[0].Get(), negative, 1), VE_DB_RECORD_OUT_OF_RANGE);
  // The refused fills leave the set at 10 marked and the selection at all 300 records.
  EXPECT_EQ(set->CountMarkedRecords(), 10);
  EXPECT_EQ(selection->CountRecordsInSelection(), 300);
  // RemoveRecordsInSet.
  auto some = AdoptRef(fTable->NewSet());
  // Marks the 150 even records.
  for (sLONG8 id = 0; id < 300; id += 2) some->SetOrClear(id, true);
  ASSERT_EQ(selection->RemoveRecordsInSet(fContext[0].Get(), some.Get()), VE_OK);
  EXPECT_EQ(selection->CountRecordsInSelection(), 150);
  // Removing the evens leaves the odds in their order, so position 1 now holds record 1.
  EXPECT_EQ(selection->GetSelectedRecordID(1), 1);
}

TEST_F(SelectionTest, StreamFormsRoundTripAndRefuseTruncatedOrLyingForms) {
  Make(200);
  CStrataBaseContext* ctx = fContext[0].Get();
  auto selection = All();
  // Keeps records 0..129 in their order. AddRecord then appends record 0 a second time, at
  // position 131.
  selection->ReduceSelection(130);
  ASSERT_EQ(selection->AddRecord(0, true, ctx), VE_OK);  // order and repeats kept
  // The set marks each record once, so it holds 130 numbers and not the 131 entries of the
  // selection.
  auto set = AdoptRef(selection->GenerateSet());
  // A capacity below the table's 200, so the round trip must carry it rather than take the
  // table's.
  set->SetMaxRecords(199);

  VMemoryStream selectionForm, setForm;
  ASSERT_EQ(selectionForm.OpenWriting(), VE_OK);
  ASSERT_EQ(selection->ToServer(selectionForm, ctx), VE_OK);
  selectionForm.CloseWriting();
  ASSERT_EQ(setForm.OpenWriting(), VE_OK);
  ASSERT_EQ(set->ToServer(setForm, ctx), VE_OK);
  setForm.CloseWriting();

  // Copies bytes into a fresh stream and rebuilds from it through the base. true only when the
  // result equals the original: the same marks and capacity 199 for a set, the same entries in the
  // same order for a selection.
  auto read = [&](const std::vector<uBYTE>& bytes, bool asSet, VError& error) -> bool {
    VMemoryStream stream;
    stream.OpenWriting();
    stream.PutData(bytes.data(), bytes.size());
    stream.CloseWriting();
    stream.OpenReading();
    error = VE_OK;
    bool ok;
    if (asSet) {
      auto rebuilt = AdoptRef(fBase->BuildSetFromServer(stream, ctx, fTable.Get(), &error));
      ok = rebuilt && Marked(*rebuilt) == Marked(*set) && rebuilt->GetMaxRecords() == 199;
    } else {
      auto rebuilt = AdoptRef(fBase->BuildSelectionFromServer(stream, ctx, fTable.Get(), &error));
      ok = rebuilt && IDs(*rebuilt) == IDs(*selection);
    }
    stream.CloseReading();
    return ok;
  };
  for (bool asSet : {false, true}) {
    VMemoryStream& form = asSet ? setForm : selectionForm;
    std::vector<uBYTE> bytes(form.GetDataPtr(), form.GetDataPtr() + form.GetDataSize());
    VError error;
    ASSERT_TRUE(read(bytes, asSet, error)) << error;
    // Every truncation fails.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
      EXPECT_FALSE(read(std::vector<uBYTE>(bytes.begin(), bytes.begin() + cut), asSet, error)) << cut;
      EXPECT_NE(error, VE_OK);
    }
    // A wrong marker, and a count that lies.
    std::vector<uBYTE> marker = bytes;
    // Flips every bit of the first byte.
    marker[0] ^= 0xFF;
    EXPECT_FALSE(read(marker, asSet, error));
    std::vector<uBYTE> lie = bytes;
    if (asSet) {
      lie[11] = 0x7F;  // a capacity past what the engine holds
    } else {
      lie[4] = 0xFF, lie[5] = 0xFF, lie[6] = 0x7F;  // more numbers than bytes
    }
    EXPECT_FALSE(read(lie, asSet, error));
    EXPECT_NE(error, VE_OK);
  }
  // A record number the other table has not given.
  VMemoryStream stream;
  stream.OpenWriting();
  selectionForm.OpenReading();
  stream.PutData(selectionForm.GetDataPtr(), selectionForm.GetDataSize());
  selectionForm.CloseReading();
  stream.CloseWriting();
  stream.OpenReading();
  VError error = VE_OK;
  EXPECT_FALSE(AdoptRef(fBase->BuildSelectionFromServer(stream, ctx, fOther.Get(), &error)));
  EXPECT_EQ(error, VE_DB_RECORD_OUT_OF_RANGE);
  stream.CloseReading();

  // A record: named by its number, read back read-only; a new one has no form, a cut one fails.
  VMemoryStream recordForm;
  recordForm.OpenWriting();
  // Record 5 is loaded for writing in context 0 and its form written. The temporary record is
  // released at the end of the statement.
  ASSERT_EQ(AdoptRef(fTable->LoadRecord(5, kStrataLoad_Write, ctx))->ToServer(recordForm, ctx), VE_OK);
  // A new record without a number writes no form and gives VE_DB_RECORD_OUT_OF_RANGE.
  EXPECT_EQ(AdoptRef(fTable->NewRecord(ctx))->ToServer(recordForm, ctx), VE_DB_RECORD_OUT_OF_RANGE);
  recordForm.CloseWriting();
  // The whole form, then only its first 6 bytes.
  for (size_t cut : {recordForm.GetDataSize(), size_t(6)}) {
    VMemoryStream in;
    in.OpenWriting();
    in.PutData(recordForm.GetDataPtr(), cut);
    in.CloseWriting();
    in.OpenReading();
    // Built in context 1 from the form. The record comes back read-only with the values saved for
    // it: Age 50 for record 5.
    auto record = AdoptRef(fBase->BuildRecordFromServer(in, fContext[1].Get(), fTable.Get(), &error));
    if (cut == 6) {
      EXPECT_FALSE(record);
      EXPECT_EQ(error, VE_STREAM_EOF);
    } else {
      ASSERT_TRUE(record) << error;
      EXPECT_EQ(record->GetID(), 5);
      EXPECT_TRUE(record->IsReadOnly());
      EXPECT_EQ(record->GetLong(kAge), 50);
    }
  }
}

// Records held by another context are not written or deleted. They go into the locked set instead,
// while the others are changed.
TEST_F(SelectionTest, DeletionAndArrayWritesPutHeldRecordsInTheLockedSet) {
  Make(6);
  CStrataBaseContext* mine = fContext[0].Get();
  // The other context holds records 1 and 4.
  auto held1 = AdoptRef(fTable->LoadRecord(1, kStrataLoad_Write, fContext[1].Get()));
  auto held4 = AdoptRef(fTable->LoadRecord(4, kStrataLoad_Write, fContext[1].Get()));
  ASSERT_FALSE(held1->IsReadOnly());

  // Arrays: rows 1..6 write Age into records 0..5, row 7 makes a new record; record numbers in a
  // column of no field are read but not written.
  auto field = AdoptRef(fTable->RetainNthField(kAge));
  // Column 1 is Age, column 2 record numbers.
  Columns columns({field.Get(), nullptr});
  auto selection = All();
  // from and to are indexes from 0, both included: 1..3 gives records 1, 2 and 3. Row 1 is record
  // 1, with Age 10.
  ASSERT_EQ(selection->DataToArrays(columns, mine, 1, 3), VE_OK);
  ASSERT_EQ(columns.GetCollectionSize(), 3);
  EXPECT_EQ(columns.Long(1, 1), 10);
  EXPECT_EQ(columns.Long(2, 1), 1);
  EXPECT_EQ(columns.Long(2, 3), 3);
  // 0..-1 reads the whole selection and replaces the earlier rows, giving 6.
  ASSERT_EQ(selection->DataToArrays(columns, mine, 0, -1), VE_OK);
  EXPECT_EQ(columns.GetCollectionSize(), 6);
  // A seventh row, past the selection's six records.
  columns.SetCollectionSize(7, true);
  for (sLONG8 row = 1; row <= 7; ++row) {
    columns.SetNthElement(row, 1, VLong(sLONG(1000 + row)));
    // Writes 99 into the record number column. The saved records keep their numbers.
    columns.SetNthElement(row, 2, VLong8(99));
  }
  CStrataSet* lockedOut = nullptr;
  // Rows 1..6 go to records 0..5 in selection order, and row 7 creates a record. The selection
  // gains that record, number 6, at position 7.
  ASSERT_EQ(selection->ArraysToData(columns, mine, true, false, &lockedOut), VE_OK);
  auto locked = AdoptRef(lockedOut);
  EXPECT_EQ(Marked(*locked), (std::vector<sLONG8>{1, 4}));
  EXPECT_EQ(selection->CountRecordsInSelection(), 7);
  EXPECT_EQ(selection->GetSelectedRecordID(7), 6);
  // Row r writes 1000 + r into record r - 1, except that held records 1 and 4 keep 10 and 40.
  const sLONG expectedAges[] = {1001, 10, 1003, 1004, 40, 1006, 1007};
  for (sLONG8 id = 0; id < 7; ++id)
    EXPECT_EQ(AdoptRef(fTable->LoadRecord(id, kStrataLoad_ReadOnly, mine))->GetLong(kAge), expectedAges[id]) << id;

  // A value the field cannot take stops the writing with the error, that record unchanged.
  columns.SetNthElement(1, 1, VStringValue(VString("not a number")));
  // Stops with VE_DB_BAD_VALUE, and record 0 keeps 1001.
  ASSERT_EQ(selection->ArraysToData(columns, mine, true, false, nullptr), VE_DB_BAD_VALUE);
  EXPECT_EQ(AdoptRef(fTable->LoadRecord(0, kStrataLoad_ReadOnly, mine))->GetLong(kAge), 1001);
  // Clears the pushed error, so the check after the deletion sees only the deletion's errors.
  GetCurrentErrorContext().Clear();

  // Deletion: held records go to the locked set, deleted ones are passed over.
  ASSERT_EQ(fTable->DeleteRecord(2, mine), VE_OK);
  auto lockedOnDelete = AdoptRef(fTable->NewSet());
  // Held records 1 and 4 go into the given set. The deleted record 2 is passed over without an
  // error, and the rest are deleted.
  ASSERT_EQ(selection->DeleteRecords(mine, lockedOnDelete.Get()), VE_OK);
  EXPECT_EQ(Marked(*lockedOnDelete), (std::vector<sLONG8>{1, 4}));
  EXPECT_EQ(IDs(*All()), (std::vector<sLONG8>{1, 4}));
  EXPECT_EQ(GetCurrentErrorContext().GetLastError(), VE_OK);
  // A locked set of another table is refused with VE_INVALID_PARAMETER.
  EXPECT_EQ(selection->DeleteRecords(mine, AdoptRef(fOther->NewSet()).Get()), VE_INVALID_PARAMETER);
  // Once released, they go.
  held1 = held4 = nullptr;
  ASSERT_EQ(All()->DeleteRecords(mine, nullptr), VE_OK);
  EXPECT_EQ(fTable->CountRecordsInTable(mine), 0);
}

// A language expression of the test: a function of the record.
// Arrays give, row by row, what a load of each record gives the same context: every field kind,
// the selection's order, saves not flushed yet, the context's own transaction, deleted records.
TEST_F(SelectionTest, ArraysGiveWhatALoadOfEachRecordGives) {
  CStrataBaseContext* mine = fContext[0].Get();
  CStrataBaseContext* other = fContext[1].Get();
  Make(40);
  // Loads record id for writing in ctx and sets all four fields: Name, Age, Score as id / 4, and
  // Info as a small JSON object. Then it saves.
  auto change = [&](sLONG8 id, CStrataBaseContext* ctx, const char* name, sLONG age) {
    auto record = AdoptRef(fTable->LoadRecord(id, kStrataLoad_Write, ctx));
    ASSERT_TRUE(record && !record->IsReadOnly());
    record->SetString(kName, VString(name));
    record->SetLong(kAge, age);
    record->SetReal(kScore, double(id) / 4);
    VJSONValue info;
    ASSERT_EQ(VJSONImporter::ParseUTF8(R"({"k": [1, "é"]})", info), VE_OK);
    static_cast<VObjectValue*>(record->GetFieldValue(kInfo))->SetObject(info.GetObject());
    // Marks Info as changed; the object was set through the field's value directly rather than
    // through a record setter.
    record->TouchField(kInfo);
    ASSERT_TRUE(record->Save());
  };
  change(3, mine, "flushed", 3);
  fManager->FlushCache(true, false, 0);
  change(8, mine, "pending", 8);  // saved, still in the cache

  auto fieldName = AdoptRef(fTable->RetainNthField(kName)), fieldAge = AdoptRef(fTable->RetainNthField(kAge));
  auto fieldScore = AdoptRef(fTable->RetainNthField(kScore)), fieldInfo = AdoptRef(fTable->RetainNthField(kInfo));
  const sLONG numbers[] = {kName, kAge, kScore, kInfo};
  // Columns 1 Name, 2 Age, 3 record numbers, 4 Score, 5 Info.
  Columns columns({fieldName.Get(), fieldAge.Get(), nullptr, fieldScore.Get(), fieldInfo.Get()});
  auto text = [](const VValueSingle* value) {
    if (!value) return std::string("<none>");
    if (value->IsNull()) return std::string("<null>");
    VString out;
    value->GetString(out);
    return out.ToUTF8();
  };
  // Reads the whole selection into the columns, then checks each row. The row's record number must
  // match the selection, and each field's text must equal that of a fresh read-only load of the
  // record in the same context.
  auto expectLoads = [&](CStrataSelection& selection, CStrataBaseContext* ctx) {
    ASSERT_EQ(selection.DataToArrays(columns, ctx, 0, -1), VE_OK);
    ASSERT_EQ(columns.GetCollectionSize(), selection.CountRecordsInSelection());
    for (sLONG8 row = 1; row <= columns.GetCollectionSize(); ++row) {
      sLONG8 id = selection.GetSelectedRecordID(row);
      EXPECT_EQ(columns.Long(3, row), id);
      auto record = AdoptRef(fTable->LoadRecord(id, kStrataLoad_ReadOnly, ctx));
      ASSERT_TRUE(record) << id;
      for (sLONG c : {1, 2, 4, 5}) {
        // Column c maps to its field by skipping column 3: 1 to Name, 2 to Age, 4 to Score and 5
        // to Info.
        sLONG number = numbers[c <= 2 ? c - 1 : c - 2];
        EXPECT_EQ(text(columns.fCells[size_t(c - 1)][size_t(row - 1)].get()), text(record->GetFieldValue(number)))
            << "record " << id << ", field " << number;
      }
    }
  };

  // In an order of no index: last record first.
  std::vector<sLONG> backwards;
  // Records 39 down to 0, so row r holds record 40 - r.
  for (sLONG id = 39; id >= 0; --id) backwards.push_back(id);
  auto reversed = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
  ASSERT_EQ(reversed->FillFromArray(mine, backwards.data(), sLONG8(backwards.size())), VE_OK);
  expectLoads(*reversed, mine);
  // Record 8 sits at row 32 and shows its pending Age, 8.
  EXPECT_EQ(columns.Long(2, 40 - 8), 8);
  EXPECT_EQ(text(columns.fCells[0][size_t(40 - 8 - 1)].get()), "pending");
  // Row 1 is record 39, with Age 390.
  EXPECT_EQ(columns.Long(2, 1), 390);

  // The context's transaction: its changes for it, the committed values for another context; a
  // record it deleted fails as its load does.
  ASSERT_EQ(mine->StartTransaction(), VE_OK);
  change(5, mine, "in transaction", 555);
  expectLoads(*reversed, mine);
  // Inside its transaction the context sees 555 for record 5, at row 35. The other context still
  // sees the committed 50.
  EXPECT_EQ(columns.Long(2, 40 - 5), 555);
  expectLoads(*reversed, other);
  EXPECT_EQ(columns.Long(2, 40 - 5), 50);
  ASSERT_EQ(fTable->DeleteRecord(6, mine), VE_OK);
  // A record deleted inside the transaction makes the reading fail in that context, while the
  // other context still reads every row.
  EXPECT_EQ(reversed->DataToArrays(columns, mine, 0, -1), VE_DB_RECORD_DELETED);
  expectLoads(*reversed, other);
  // The rollback brings back record 6 and record 5's Age of 50.
  ASSERT_EQ(mine->RollBackTransaction(), VE_OK);
  expectLoads(*reversed, mine);
  EXPECT_EQ(columns.Long(2, 40 - 5), 50);

  // Ascending with gaps: the records between the selected ones are passed over.
  std::vector<sLONG> evens;
  for (sLONG id = 0; id < 40; id += 2) evens.push_back(id);
  auto even = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
  ASSERT_EQ(even->FillFromArray(mine, evens.data(), sLONG8(evens.size())), VE_OK);
  expectLoads(*even, mine);
  // Row 6 of the even records is record 10, with Age 100.
  EXPECT_EQ(columns.Long(2, 6), 100);

  // A record deleted since the selection was made: its load's error; a range without it reads.
  ASSERT_EQ(fTable->DeleteRecord(30, other), VE_OK);
  auto all = All();
  ASSERT_EQ(fTable->DeleteRecord(9, other), VE_OK);
  EXPECT_EQ(all->DataToArrays(columns, mine, 0, -1), VE_DB_RECORD_DELETED);
  GetCurrentErrorContext().Clear();
  // Position 30 now holds record 31, so positions 10..35 give records 10..29 and 31..36: 26 rows.
  // The last is record 36, with Age 360.
  ASSERT_EQ(all->DataToArrays(columns, mine, 10, 35), VE_OK);
  ASSERT_EQ(columns.GetCollectionSize(), 26);
  EXPECT_EQ(columns.Long(3, 1), 10);
  EXPECT_EQ(columns.Long(3, 26), 36);  // 30 is not in the selection
  EXPECT_EQ(columns.Long(2, 26), 360);
  // A run of every number in a range: a record gone from it fails as its load does, wherever it
  // lies in the run; a run without one reads each row from its own record.
  for (auto [from, to] : {std::pair<sLONG8, sLONG8>{0, 20}, {9, 15}, {2, 9}}) {
    EXPECT_EQ(all->DataToArrays(columns, mine, from, to), VE_DB_RECORD_DELETED) << from << ".." << to;
    GetCurrentErrorContext().Clear();
  }
  // Positions 10..29 are records 10..29 with no gap, so row r is record r + 9.
  ASSERT_EQ(all->DataToArrays(columns, mine, 10, 29), VE_OK);
  ASSERT_EQ(columns.GetCollectionSize(), 20);
  for (sLONG8 row = 1; row <= 20; ++row) {
    EXPECT_EQ(columns.Long(3, row), row + 9);
    EXPECT_EQ(columns.Long(2, row), 10 * (row + 9));
  }
}

// A test expression that computes its value with fBody and counts its calls. Execute sets data to
// itself, and ResetSelectionsAndRecords counts a reset only when data is set. So fResets counts
// the resets that follow at least one evaluation.
struct TestExpression final : StrataLanguageExpression {
  std::function<VValueSingle*(CStrataRecord&)> fBody;
  int fCalls = 0, fResets = 0;
  explicit TestExpression(std::function<VValueSingle*(CStrataRecord&)> body) : fBody(std::move(body)) {}
  VValueSingle* Execute(CStrataBaseContext*, void*& data, CStrataRecord* record, VError& outErr,
                        std::vector<CachedRelatedRecord>*) override {
    data = this;
    // One call per record evaluated, so a sort of n records gives n calls.
    ++fCalls;
    outErr = VE_OK;
    return fBody(*record);
  }
  // Always answers false.
  bool ExecuteForQuery(CStrataBaseContext*, void*&, CStrataRecord*, VError&) override { return false; }
  void GetDescription(VString& outText) const override { outText = VString("test"); }
  VError PutInto(VStream&) const override { return VE_UNIMPLEMENTED; }
  void ResetSelectionsAndRecords(CStrataBaseContext*, void*& data, sWORD, VError&,
                                 std::vector<CachedRelatedRecord>*) override {
    if (data) ++fResets;
    data = nullptr;
  }
};

// Ascending, the sort puts null first, ignores case, puts accented letters after their plain
// letter, and keeps selection order for ties.
TEST_F(SelectionTest, SortsAreStableAndFollowTheCollation) {
  const char* names[] = {"zoé", "Zoe", "éclair", "banana", "eclair", "Apple", "apple", "Éclair", "", "b"};
  CStrataBaseContext* ctx = fContext[0].Get();
  for (const char* name : names) {
    auto record = AdoptRef(fTable->NewRecord(ctx));
    if (*name) record->SetString(kName, VString(name));  // "" stays null
    // Every record gets Age 7, so the first key always ties and Name decides.
    record->SetLong(kAge, 7);
    ASSERT_TRUE(record->Save());
  }
  // Not flushed: the sort sees the cache. Case is ignored, accents come after their letter, null
  // first, ties keep the selection's order in both directions.
  const struct {
    bool ascending;
    std::vector<sLONG8> order;
  } cases[] = {{true, {8, 5, 6, 9, 3, 4, 2, 7, 1, 0}}, {false, {0, 1, 2, 7, 4, 3, 9, 5, 6, 8}}};
  for (const auto& c : cases) {
    auto selection = All();
    auto criteria = AdoptRef(fTable->NewSortingCriteria());
    ASSERT_TRUE(criteria->AddCriteriaByNumber(kAge, true));
    ASSERT_TRUE(criteria->AddCriteriaByNumber(kName, c.ascending));
    // A sort must change the stamp.
    uLONG stamp = selection->GetModificationStamp();
    ASSERT_TRUE(selection->SortSelection(criteria.Get(), nullptr, ctx));
    EXPECT_EQ(IDs(*selection), c.order) << c.ascending;
    EXPECT_NE(selection->GetModificationStamp(), stamp);
    // The same through an expression key gives the same order.
    auto byExpression = All();
    // The expression returns a clone of the record's Name, so it sorts the same as the field.
    auto expression = AdoptRef(new TestExpression([](CStrataRecord& r) {
      auto* value = static_cast<VValueSingle*>(r.GetFieldValue(kName)->Clone());
      return value;
    }));
    auto viaExpression = AdoptRef(fTable->NewSortingCriteria());
    ASSERT_TRUE(viaExpression->AddExpression(expression.Get(), nullptr, c.ascending));
    ASSERT_TRUE(byExpression->SortSelectionWithExpressions(viaExpression.Get(), nullptr, ctx));
    EXPECT_EQ(IDs(*byExpression), c.order) << c.ascending;
    // Ten records, so ten evaluations and one reset after them.
    EXPECT_EQ(expression->fCalls, 10);
    EXPECT_EQ(expression->fResets, 1);
  }
  // A selection with repeats and a deleted record keeps every entry.
  auto selection = All();
  ASSERT_EQ(selection->AddRecord(3, true, ctx), VE_OK);
  // Record 0 is deleted but stays in the selection. The sort puts it first, ahead of the null
  // name, and the repeated record 3 appears twice side by side.
  ASSERT_EQ(fTable->DeleteRecord(0, ctx), VE_OK);
  ASSERT_TRUE(selection->SortByFieldNumber(kName, true, nullptr, ctx));
  EXPECT_EQ(IDs(*selection), (std::vector<sLONG8>{0, 8, 5, 6, 9, 3, 3, 4, 2, 7, 1}));
  // Keys that cannot be: another table's field, a path in a field that holds no object.
  auto criteria = AdoptRef(fTable->NewSortingCriteria());
  // A field of another table is refused.
  EXPECT_FALSE(criteria->AddCriteria(AdoptRef(fOther->RetainNthField(kAge)).Get(), nullptr, true));
  VString path("a");
  // A path in Age, which holds no object, is refused.
  EXPECT_FALSE(criteria->AddCriteria(AdoptRef(fTable->RetainNthField(kAge)).Get(), &path, true));
  // No field has number 99.
  EXPECT_FALSE(criteria->AddCriteriaByNumber(99, true));
  EXPECT_EQ(criteria->CountCriteria(), 0);
}

TEST_F(SelectionTest, MixedKeysMatchABruteForceSort) {
  struct Row {
    sLONG8 id;
    std::string name;
    sLONG age;
    sLONG k;  // Info.k
  };
  std::vector<Row> rows;
  std::mt19937 random(7);
  CStrataBaseContext* ctx = fContext[0].Get();
  for (int i = 0; i < 400; ++i) {
    // Names of two letters from small alphabets, ages 0..4 and k 0..5. The many ties make the
    // order depend on keeping ties in selection order.
    Row row{0, std::string(1, char('a' + random() % 4)) + char('a' + random() % 3), sLONG(random() % 5),
            sLONG(random() % 6)};
    auto record = AdoptRef(fTable->NewRecord(ctx));
    record->SetString(kName, VString(row.name.c_str()));
    record->SetLong(kAge, row.age);
    VJSONValue info;
    ASSERT_EQ(VJSONImporter::ParseUTF8("{\"k\": " + std::to_string(row.k) + "}", info), VE_OK);
    static_cast<VObjectValue*>(record->GetFieldValue(kInfo))->SetObject(info.GetObject());
    record->TouchField(kInfo);
    ASSERT_TRUE(record->Save());
    row.id = record->GetID();
    rows.push_back(row);
    // The first 201 records are flushed to the file before the rest are saved, which stay in the
    // cache.
    if (i == 200) fManager->FlushCache(true, false, 0);  // half in the file, half in the cache
  }
  // Age % 3 as the first key when it is used.
  auto expression = AdoptRef(new TestExpression([](CStrataRecord& r) { return new VLong(r.GetLong(kAge) % 3); }));
  VString path("k");
  auto name = AdoptRef(fTable->RetainNthField(kName));
  auto info = AdoptRef(fTable->RetainNthField(kInfo));
  for (bool withExpression : {false, true}) {
    auto criteria = AdoptRef(fTable->NewSortingCriteria());
    if (withExpression) {
      ASSERT_TRUE(criteria->AddExpression(expression.Get(), nullptr, true));
    }
    // k inside Info, descending, then Name ascending.
    ASSERT_TRUE(criteria->AddCriteria(info.Get(), &path, false));
    ASSERT_TRUE(criteria->AddCriteria(name.Get(), nullptr, true));
    auto selection = All();
    ASSERT_TRUE(selection->SortSelection(criteria.Get(), nullptr, ctx));
    std::vector<Row> expected = rows;
    // rows follow creation order, which is the order of All, so std::stable_sort on the model
    // keeps ties the way the selection must. All names are lowercase ASCII, so byte order matches
    // the collation here.
    std::stable_sort(expected.begin(), expected.end(), [&](const Row& a, const Row& b) {
      if (withExpression && a.age % 3 != b.age % 3) return a.age % 3 < b.age % 3;
      if (a.k != b.k) return a.k > b.k;
      return a.name < b.name;
    });
    std::vector<sLONG8> ids;
    for (const Row& row : expected) ids.push_back(row.id);
    EXPECT_EQ(IDs(*selection), ids) << withExpression;
  }
}

// A path the data file's connection cannot take (a value longer than its length limit) fails the sort,
// the statistic and the distinct values that bind it, rather than reading every record as without
// a value.
TEST_F(SelectionTest, APathThatCannotBeBoundFailsTheCall) {
  CStrataBaseContext* ctx = fContext[0].Get();
  // Records 0, 1 and 2 get k values 2, 1 and 3, so sorting by k ascending gives 1, 0, 2.
  for (int k : {2, 1, 3}) {
    auto record = AdoptRef(fTable->NewRecord(ctx));
    VJSONValue info;
    ASSERT_EQ(VJSONImporter::ParseUTF8("{\"k\": " + std::to_string(k) + ", \"list\": [{\"y\": 1}]}", info), VE_OK);
    static_cast<VObjectValue*>(record->GetFieldValue(kInfo))->SetObject(info.GetObject());
    record->TouchField(kInfo);
    ASSERT_TRUE(record->Save());
  }
  fManager->FlushCache(true, false, 0);
  // A small length limit stands for SQLite's real one (1 GB).
  auto* impl = static_cast<strata_sqlite::BaseImpl*>(fBase.Get());
  // Caps the length of any value on the engine's connection at 200 bytes.
  sqlite3_limit(impl->DataFile()->DB().Get(), SQLITE_LIMIT_LENGTH, 200);
  auto info = AdoptRef(fTable->RetainNthField(kInfo));
  // The short path fits under the cap. Both 300-character paths exceed it.
  VString shortPath("k"), longPath(std::string(300, 'k')), longElementPath("list[]." + std::string(300, 'y'));
  // The record number as a second key, which makes the sort take the expression route.
  auto expression = AdoptRef(new TestExpression([](CStrataRecord& r) { return new VLong(sLONG(r.GetID())); }));
  for (bool withExpression : {false, true}) {
    for (const VString* path : {&shortPath, &longPath}) {
      auto criteria = AdoptRef(fTable->NewSortingCriteria());
      ASSERT_TRUE(criteria->AddCriteria(info.Get(), path, true));
      if (withExpression) {
        ASSERT_TRUE(criteria->AddExpression(expression.Get(), nullptr, true));
      }
      auto selection = All();
      bool sorted = selection->SortSelection(criteria.Get(), nullptr, ctx);
      // Only the short path sorts, with or without the expression. The long path makes
      // SortSelection answer false.
      EXPECT_EQ(sorted, path == &shortPath) << withExpression;
      if (sorted) {
        EXPECT_EQ(IDs(*selection), (std::vector<sLONG8>{1, 0, 2})) << withExpression;
      }
      GetCurrentErrorContext().Clear();
    }
  }
  auto formulas = AdoptRef(fTable->NewColumnFormulas());
  // Adding the action with the long path succeeds. Only Execute fails.
  ASSERT_EQ(formulas->AddAction(kStrataColumn_Sum, info.Get(), &longPath), VE_OK);
  EXPECT_NE(formulas->Execute(All().Get(), ctx, nullptr, nullptr), VE_OK);
  GetCurrentErrorContext().Clear();
  for (const VString* path : {&longPath, &longElementPath}) {
    Columns values({info.Get()});
    // Both the plain long path and the long path inside an element fail the distinct values.
    EXPECT_NE(All()->GetDistinctValues(1, values, ctx, nullptr, 0, 0, path), VE_OK) << path->ToUTF8().size();
    GetCurrentErrorContext().Clear();
  }
}

// A walk that reads its records ahead in blocks: each step sees what a load of that record alone
// sees while another context changes and deletes records of the selection ahead of it, before and
// after those changes reach the file, while it holds one, and after a structure change.
// Descending, the blocks follow the selection, not the record numbers (read by their list);
// ascending with every seventh record left out, each block is read as a range of numbers whose
// rows outside the selection are passed over.
void SelectionTest::WalkReadingAhead(bool ascending) {
  // 600 records, flushed, so the walk starts from rows in the file.
  std::vector<sLONG8> ids = Make(600);
  fManager->FlushCache(true, false, 0);
  CStrataBaseContext* walker = fContext[0].Get();
  CStrataBaseContext* other = fContext[1].Get();
  auto selection = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
  if (ascending) {
    // Ascending, records whose number % 7 is 3 are left out. Descending, every record is added in
    // reverse order.
    for (sLONG8 id : ids)
      if (id % 7 != 3) {
        ASSERT_EQ(selection->AddRecord(id, true, walker), VE_OK);
      }
  } else {
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) ASSERT_EQ(selection->AddRecord(*it, true, walker), VE_OK);
  }
  // Maps a position to its record number in the walker's view.
  auto at = [&](sLONG8 position) { return selection->GetSelectedRecordID(position, walker); };
  std::map<sLONG8, sLONG8> expected;  // Age by record; a record deleted is not there
  for (sLONG8 id : ids) expected[id] = id * 10;
  VRefPtr<CStrataRecord> held;
  // Changes Age of the record at a position through ctx and records the new value in the model.
  // With keep, the record stays held in held.
  auto change = [&](CStrataBaseContext* ctx, sLONG8 position, sLONG age, bool keep = false) {
    auto record = AdoptRef(fTable->LoadRecord(at(position), kStrataLoad_Write, ctx));
    ASSERT_TRUE(record && !record->IsReadOnly());
    record->SetLong(kAge, age);
    ASSERT_TRUE(record->Save());
    expected[at(position)] = age;
    if (keep) held = record;
  };
  // Context 1 deletes the record at a position, and the model forgets it.
  auto remove = [&](sLONG8 position) {
    ASSERT_EQ(fTable->DeleteRecord(at(position), other), VE_OK);
    expected.erase(at(position));
  };
  auto age = VRefPtr<CStrataField>::Adopt(fTable->RetainNthField(kAge));
  // Position 60 is held by the other context while the walker reaches it, and position 75 is
  // changed by the walker's own transaction.
  sLONG8 heldPosition = 60, ownPosition = 75;
  const sLONG8 n = selection->CountRecordsInSelection();
  for (sLONG8 p = 1; p <= n; ++p) {
    switch (p) {
      case 2:  // waiting in the cache
        // Both changes target positions just ahead of the walker and are not yet flushed.
        change(other, 5, 5);
        remove(6);
        break;
      case 10:  // then written to the file under the block read
        change(other, 20, 20);
        remove(21);
        fManager->FlushCache(true, false, 0);
        break;
      case 30: {  // Age becomes a long whole number: a new layout
        auto definition = VRefPtr<VValueBag>::Adopt(age->RetainDefinition());
        // Sets Age's type to 5; after this step every Age read must be a VK_LONG8.
        definition->SetAttribute("type", sLONG(5));
        ASSERT_EQ(age->SetDefinition(*definition), VE_OK);
        change(other, 35, 35);
        break;
      }
      case 50:
        // At step 50 the other context changes position 60 and keeps it held, so the walker's
        // write load there comes back read-only.
        change(other, heldPosition, 60, true);
        break;
      case 70:
        // The walker changes position 75 in its own transaction and commits at step 80, after
        // passing it.
        ASSERT_EQ(walker->StartTransaction(0), VE_OK);
        change(walker, ownPosition, 75);
        break;
      case 80:
        ASSERT_EQ(walker->CommitTransaction(), VE_OK);
        break;
      case 300:  // past the first block: a deletion flushed before the next block is read
        remove(400);
        fManager->FlushCache(true, false, 0);
        break;
    }
    // Reads ahead before every load, as a walk does. Each load must still show the record as it is
    // now.
    fTable->ReadAhead(selection.Get(), p, walker);
    sLONG8 id = at(p);
    // Clears errors, so GetLastError below reports only this load.
    GetCurrentErrorContext().Clear();
    auto record = AdoptRef(fTable->LoadRecord(id, p == heldPosition ? kStrataLoad_Write : kStrataLoad_ReadOnly, walker));
    auto found = expected.find(id);
    if (found == expected.end()) {
      EXPECT_FALSE(record) << "position " << p;
      EXPECT_EQ(GetLastError(), VE_DB_RECORD_DELETED) << "position " << p;
      continue;
    }
    ASSERT_TRUE(record) << "position " << p;
    EXPECT_EQ(record->GetFieldValue(kAge)->GetLong8(), found->second) << "position " << p;
    // After the type change at step 30, every value comes back as VK_LONG8.
    if (p > 30) {
      EXPECT_EQ(record->GetFieldValue(kAge)->GetValueKind(), VK_LONG8) << "position " << p;
    }
    if (p == heldPosition) {
      EXPECT_TRUE(record->IsReadOnly()) << "held by the other context";
    }
  }
  // Releases the held record before counting and querying.
  held = nullptr;
  // The statements kept for counts and queries still answer right after the structure change.
  EXPECT_EQ(fTable->CountRecordsInTable(walker), 597);
  auto query = AdoptRef(fTable->NewQuery());
  // Every record whose Age is 60 in the model: the held record, plus record 6 if it is still
  // there.
  ASSERT_TRUE(query->AddCriteria(age.Get(), kStrataCompare_Equal, VLong8(60)));
  auto selected = AdoptRef(fTable->ExecuteQuery(query.Get(), walker));
  ASSERT_TRUE(selected);
  std::vector<sLONG8> sixty;
  for (const auto& [id, value] : expected)
    if (value == 60) sixty.push_back(id);
  EXPECT_EQ(IDs(*selected), sixty);
  EXPECT_FALSE(sixty.empty());
}

TEST_F(SelectionTest, AWalkReadingAheadSeesEachRecordAsItIsNow) { WalkReadingAhead(false); }

TEST_F(SelectionTest, AWalkReadingRangesAheadSeesEachRecordAsItIsNow) { WalkReadingAhead(true); }

// Another program's commit to the file lands between two steps of a walk whose block was read
// before it. Once the walker's connection reads again (a flush ends its reads), each step sees the
// committed row, as a load of that record alone would.
TEST_F(SelectionTest, AWalkSeesWhatAnotherConnectionCommitsUnderItsBlock) {
  // 40 records, flushed, and all selected in number order.
  std::vector<sLONG8> ids = Make(40);
  fManager->FlushCache(true, false, 0);
  CStrataBaseContext* walker = fContext[0].Get();
  auto selection = All();
  ASSERT_EQ(selection->CountRecordsInSelection(), 40);

  OutsideConnection outside;
  ASSERT_NO_FATAL_FAILURE(OpenOutside(outside));

  auto ageAt = [&](sLONG8 position) { return AgeAtStep(selection.Get(), position, walker); };
  // The first step reads ahead a block that covers positions 5 and 6.
  EXPECT_EQ(ageAt(1), ids[0] * 10);
  for (sLONG8 position : {5, 6}) {
    // The outside connection commits Ages 1005 and 1006 to the records at positions 5 and 6.
    ASSERT_EQ(outside.SetAge(ids[size_t(position - 1)], 1000 + position), "");
  }
  fManager->FlushCache(true, false, 0);  // nothing to write: the walker's reads end, its block stays
  for (sLONG8 position = 2; position <= 8; ++position) {
    // Positions 5 and 6 must show the committed values. The others keep 10 times their number.
    sLONG8 expected = position == 5 || position == 6 ? 1000 + position : ids[size_t(position - 1)] * 10;
    EXPECT_EQ(ageAt(position), expected) << "position " << position;
  }
}

TEST_F(SelectionTest, AWalkAndTheSQLOfItsOwnConnectionSeeTheSameRecords) {
  std::vector<sLONG8> ids = Make(40);
  fManager->FlushCache(true, false, 0);
  CStrataBaseContext* walker = fContext[0].Get();
  auto selection = All();
  OutsideConnection outside;
  ASSERT_NO_FATAL_FAILURE(OpenOutside(outside));
  auto ageAt = [&](sLONG8 position) { return AgeAtStep(selection.Get(), position, walker); };
  // Runs SQL text through the walker's own context.
  auto run = [&](const std::string& text, StrataSQLResult& result) {
    StrataSQLRequest request;
    request.fText = VString(text);
    return StrataRunSQL(walker, request, result);
  };
  EXPECT_EQ(ageAt(1), ids[0] * 10);
  // The outside connection commits 1000 + position for positions 5..12.
  for (sLONG8 position = 5; position <= 12; ++position) {
    ASSERT_EQ(outside.SetAge(ids[size_t(position - 1)], 1000 + position), "");
  }
  // The walker's own SQL cannot end or begin its transaction.
  for (const char* text : {"COMMIT", "BEGIN", "ROLLBACK", "SAVEPOINT s", "END"}) {
    StrataSQLResult refused;
    EXPECT_EQ(run(text, refused), VE_DB_BAD_QUERY) << text;
    EXPECT_EQ(refused.fFailure, StrataSQLFailure::kNotQuery) << text;
  }
  // Between two steps, a query of the walker's connection: each step then shows what it showed.
  for (sLONG8 position = 2; position <= 12; ++position) {
    StrataSQLResult result;
    ASSERT_EQ(run("SELECT Age FROM People WHERE rec = " + std::to_string(ids[size_t(position - 1)]), result), VE_OK)
        << result.fMessage.ToUTF8();
    ASSERT_EQ(result.fRows.size(), 1u);
    sLONG8 seen = result.fRows[0][0]->GetLong8();
    EXPECT_EQ(ageAt(position), seen) << "position " << position;
    if (position == 8) fManager->FlushCache(true, false, 0);  // the walker's reads end here
    if (position > 8) EXPECT_EQ(seen, 1000 + position) << "position " << position;
  }
}

TEST_F(SelectionTest, StatisticsEqualABruteForceComputation) {
  CStrataBaseContext* ctx = fContext[0].Get();
  std::mt19937 random(3);
  struct Row {
    bool hasAge;
    sLONG age;
    double score;
    std::string name;
    sLONG k;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) {
    // Four records in five have an Age between -1000 and 1000. Score is a fraction, names are two
    // letters and k runs 0..99.
    Row row{random() % 5 != 0, sLONG(random() % 2001) - 1000, double(random() % 10000) / 7.0,
            std::string(1, char('a' + random() % 26)) + char('a' + random() % 26), sLONG(random() % 100)};
    auto record = AdoptRef(fTable->NewRecord(ctx));
    // A record without Age has no value there. It does not count in Age's sum, count, minimum or
    // maximum.
    if (row.hasAge) record->SetLong(kAge, row.age);
    record->SetReal(kScore, row.score);
    record->SetString(kName, VString(row.name.c_str()));
    VJSONValue info;
    ASSERT_EQ(VJSONImporter::ParseUTF8("{\"k\": " + std::to_string(row.k) + "}", info), VE_OK);
    static_cast<VObjectValue*>(record->GetFieldValue(kInfo))->SetObject(info.GetObject());
    record->TouchField(kInfo);
    ASSERT_TRUE(record->Save());
    rows.push_back(row);
    // Records 0..150 are flushed and the rest stay in the cache.
    if (i == 150) fManager->FlushCache(true, false, 0);
  }
  auto age = AdoptRef(fTable->RetainNthField(kAge));
  auto score = AdoptRef(fTable->RetainNthField(kScore));
  auto name = AdoptRef(fTable->RetainNthField(kName));
  auto info = AdoptRef(fTable->RetainNthField(kInfo));
  VString path("k");
  auto formula = AdoptRef(fTable->NewColumnFormulas());
  // Results are read by the order of the actions, from 0: Age's sum, sum of squares, average,
  // minimum, maximum and count, then Score's sum, Name's minimum and maximum, and the sum of k.
  ASSERT_EQ(formula->AddAction(kStrataColumn_Sum, age.Get()), VE_OK);
  ASSERT_EQ(formula->AddAction(kStrataColumn_SumOfSquares, age.Get()), VE_OK);
  ASSERT_EQ(formula->AddAction(kStrataColumn_Average, age.Get()), VE_OK);
  ASSERT_EQ(formula->AddAction(kStrataColumn_Minimum, age.Get()), VE_OK);
  ASSERT_EQ(formula->AddAction(kStrataColumn_Maximum, age.Get()), VE_OK);
  ASSERT_EQ(formula->AddAction(kStrataColumn_Count, age.Get()), VE_OK);
  ASSERT_EQ(formula->AddAction(kStrataColumn_Sum, score.Get()), VE_OK);
  ASSERT_EQ(formula->AddAction(kStrataColumn_Minimum, name.Get()), VE_OK);
  ASSERT_EQ(formula->AddAction(kStrataColumn_Maximum, name.Get()), VE_OK);
  ASSERT_EQ(formula->AddAction(kStrataColumn_Sum, info.Get(), &path), VE_OK);
  // Wraps each result so the test owns it and deletes it.
  auto result = [&](sLONG n) { return std::unique_ptr<VValueSingle>(formula->GetResult(n)); };

  // Every third record, one of them twice (a selection counts its entries); every record; a run of
  // records from the middle with every tenth left out (read as a range less those numbers).
  std::vector<std::vector<size_t>> selections(3);
  for (size_t i = 0; i < rows.size(); i += 3) selections[0].push_back(i);
  // Record 0 a second time, so it counts twice.
  selections[0].push_back(0);
  for (size_t i = 0; i < rows.size(); ++i) selections[1].push_back(i);
  // Records 100..199 except 100, 110 and on: 90 records.
  for (size_t i = 100; i < 200; ++i)
    if (i % 10 != 0) selections[2].push_back(i);
  for (const std::vector<size_t>& picked : selections) {
    SCOPED_TRACE(picked.size());
    auto selection = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
    // Records were numbered from 0 in creation order, so row index i is record i.
    for (size_t i : picked) ASSERT_EQ(selection->AddRecord(sLONG8(i), true, ctx), VE_OK);

    double sum = 0, squares = 0, scoreSum = 0, kSum = 0;
    sLONG8 count = 0;
    sLONG minAge = 1 << 30, maxAge = -(1 << 30);
    // "~" sorts after every lowercase letter in byte order, so any name replaces it as the
    // minimum.
    std::string minName = "~", maxName;
    for (size_t i : picked) {
      const Row& row = rows[i];
      if (row.hasAge) {
        sum += row.age, squares += double(row.age) * row.age, ++count;
        minAge = std::min(minAge, row.age), maxAge = std::max(maxAge, row.age);
      }
      scoreSum += row.score;
      kSum += row.k;
      minName = std::min(minName, row.name), maxName = std::max(maxName, row.name);
    }
    ASSERT_EQ(formula->Execute(selection.Get(), ctx), VE_OK);
    EXPECT_DOUBLE_EQ(result(0)->GetReal(), sum);
    EXPECT_DOUBLE_EQ(result(1)->GetReal(), squares);
    EXPECT_NEAR(result(2)->GetReal(), sum / double(count), 1e-9);
    EXPECT_EQ(result(3)->GetLong(), minAge);
    // The minimum keeps Age's own value kind.
    EXPECT_EQ(result(3)->GetValueKind(), VK_LONG);  // the field's own kind
    EXPECT_EQ(formula->GetResultAsLong(4), maxAge);
    EXPECT_EQ(formula->GetResultAsLong(5), count);
    EXPECT_NEAR(result(6)->GetReal(), scoreSum, 1e-6);
    VString text;
    result(7)->GetString(text);
    EXPECT_EQ(text.ToUTF8(), minName);
    result(8)->GetString(text);
    EXPECT_EQ(text.ToUTF8(), maxName);
    EXPECT_DOUBLE_EQ(result(9)->GetReal(), kSum);
    // There is no action 10, so there is no result.
    EXPECT_FALSE(result(10));
  }

  // Over an empty selection: sums and counts are 0, the others no value.
  ASSERT_EQ(formula->Execute(AdoptRef(fTable->NewSelection(kStrataSelection_Array)).Get(), ctx), VE_OK);
  EXPECT_EQ(result(0)->GetReal(), 0);
  EXPECT_FALSE(result(2));
  EXPECT_FALSE(result(3));
  EXPECT_EQ(formula->GetResultAsLong(5), 0);
  // Bad actions and columns.
  EXPECT_EQ(formula->AddAction(6, age.Get()), VE_INVALID_PARAMETER);
  // A field of another table gives VE_DB_NO_SUCH_FIELD.
  EXPECT_EQ(formula->AddAction(kStrataColumn_Sum, AdoptRef(fOther->RetainNthField(kAge)).Get()), VE_DB_NO_SUCH_FIELD);
  // A path in Age gives VE_DB_BAD_FIELD_TYPE.
  EXPECT_EQ(formula->AddAction(kStrataColumn_Sum, age.Get(), &path), VE_DB_BAD_FIELD_TYPE);
  // A selection of another table is refused with VE_INVALID_PARAMETER.
  EXPECT_EQ(formula->Execute(AdoptRef(fOther->NewSelection(kStrataSelection_Array)).Get(), ctx), VE_INVALID_PARAMETER);
}

TEST_F(SelectionTest, DistinctValuesAndPaths) {
  CStrataBaseContext* ctx = fContext[0].Get();
  // Records 0..6 in this order. The empty name leaves record 5's Name null.
  const char* names[] = {"b", "B", "a", "é", "e", "", "b"};
  const char* documents[] = {R"({"k": 1, "sub": {"x": 1}})", R"({"list": [1, {"y": 2}]})", R"({"k": 2})"};
  int n = 0;
  for (const char* name : names) {
    auto record = AdoptRef(fTable->NewRecord(ctx));
    if (*name) record->SetString(kName, VString(name));
    VJSONValue info;
    // Record r gets documents[r % 3]: records 0, 3 and 6 get k 1 and sub, records 1 and 4 get
    // list, records 2 and 5 get k 2.
    ASSERT_EQ(VJSONImporter::ParseUTF8(documents[n++ % 3], info), VE_OK);
    static_cast<VObjectValue*>(record->GetFieldValue(kInfo))->SetObject(info.GetObject());
    record->TouchField(kInfo);
    ASSERT_TRUE(record->Save());
  }
  auto selection = All();
  auto name = AdoptRef(fTable->RetainNthField(kName));
  Columns values({name.Get()}), counts({nullptr});
  // The counts go into a collection whose one column is bound to no field.
  ASSERT_EQ(selection->GetDistinctValues(1, values, ctx, nullptr, 0, 0, nullptr, &counts), VE_OK);
  std::vector<std::string> texts;
  std::vector<sLONG8> tallies;
  for (sLONG8 row = 1; row <= values.GetCollectionSize(); ++row) {
    VString text;
    values.fCells[0][size_t(row - 1)]->GetString(text);
    texts.push_back(text.ToUTF8());
    tallies.push_back(counts.Long(1, row));
  }
  // Groups ignore case but keep accents apart, and null names are left out. "b", "B" and "b" form
  // one group of 3, shown as "B". "a", "e" and "é" stand alone.
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "B", "e", "é"}));
  EXPECT_EQ(tallies, (std::vector<sLONG8>{1, 3, 1, 1}));
  // Part of the records, out of order (records 6, 3, 1 and 0: "b", "é", "B", "b"): the same groups.
  auto some = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
  for (sLONG8 id : {6, 3, 1, 0}) ASSERT_EQ(some->AddRecord(id, true, ctx), VE_OK);
  Columns someValues({name.Get()}), someCounts({nullptr});
  ASSERT_EQ(some->GetDistinctValues(1, someValues, ctx, nullptr, 0, 0, nullptr, &someCounts), VE_OK);
  // Two groups: "B" with 3 entries ("b", "B", "b") and "é" with 1, in the same order as over all
  // records.
  ASSERT_EQ(someValues.GetCollectionSize(), 2);
  VString first, second;
  someValues.fCells[0][0]->GetString(first);
  someValues.fCells[0][1]->GetString(second);
  EXPECT_EQ(first.ToUTF8() + second.ToUTF8(), "Bé");
  EXPECT_EQ(someCounts.Long(1, 1), 3);
  EXPECT_EQ(someCounts.Long(1, 2), 1);

  auto info = AdoptRef(fTable->RetainNthField(kInfo));
  Columns keys({info.Get()});
  VString path("k");
  // k is 1 in records 0, 3 and 6 and 2 in records 2 and 5, so there are two distinct values, 1
  // then 2.
  ASSERT_EQ(selection->GetDistinctValues(1, keys, ctx, nullptr, 0, 0, &path), VE_OK);
  ASSERT_EQ(keys.GetCollectionSize(), 2);
  EXPECT_EQ(keys.Long(1, 1), 1);
  EXPECT_EQ(keys.Long(1, 2), 2);
  // "[]" reaches every element of a collection; elements without the rest of the path give nothing.
  Columns elements({info.Get()});
  VString elementPath("list[].y");
  // Records 1 and 4 hold list [1, {"y": 2}]. The element 1 has no y, so only 2 is found, once.
  ASSERT_EQ(selection->GetDistinctValues(1, elements, ctx, nullptr, 0, 0, &elementPath), VE_OK);
  ASSERT_EQ(elements.GetCollectionSize(), 1);
  EXPECT_EQ(elements.Long(1, 1), 2);

  Columns paths({info.Get()});
  ASSERT_EQ(selection->GetDistinctAttributePaths(1, paths, ctx), VE_OK);
  std::vector<std::string> found;
  for (const auto& cell : paths.fCells[0]) {
    VString text;
    cell->GetString(text);
    found.push_back(text.ToUTF8());
  }
  // Every path found in any record, sorted, with "[]" for the elements of a collection.
  EXPECT_EQ(found, (std::vector<std::string>{"k", "list", "list[]", "list[].y", "sub", "sub.x"}));
  // Distinct paths need a column bound to an object field. Name gives VE_DB_BAD_FIELD_TYPE.
  EXPECT_EQ(selection->GetDistinctAttributePaths(1, values, ctx), VE_DB_BAD_FIELD_TYPE);
  // Column 2 does not exist in a one-column collection.
  EXPECT_EQ(selection->GetDistinctValues(2, values, ctx), VE_INVALID_PARAMETER);
}

}  // namespace
