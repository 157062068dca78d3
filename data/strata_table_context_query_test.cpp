// The searches of an engine table context on a database built on disk: results combined with the
// current selection by selection mode and installed into each destination, random query lines
// checked against the sqlite3 tool on the data file's views, single-value lookups, index scans,
// query texts, relating selections and "LockedSet".
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "core/text/datum.h"
#include "core/value/conversions.h"
#include "platform/basalt/vref_adopt.h"
#include "testing/support/core/value/test_cells.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/named_selection.h"
#include "data/named_selections.h"
#include "data/named_sets.h"
#include "language/runtime/query_lines.h"
#include "data/strata_table_context.h"
#include "data/user_set.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_index.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/basalt/vstring.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;
using kelp::VString;
using test_cells::Longint;
using test_cells::Real;
using test_cells::Text;

namespace {

// Field numbers of the Items table, counting from 1 in the order SetUp declares them: Number 1,
// Amount 2, Name 3, Day 4, Owner 5.
enum : int16_t { kNumber = 1, kAmount, kName, kDay, kOwner };

using kelp::AdoptRef;

// Starts from an empty date cell and overwrites its payload with the datum in day, month, year
// order; e.g. Date(2020, 1, 3) stores {3, 1, 2020}.
ChampVar Date(int16_t year, int16_t month, int16_t day) {
  ChampVar cell = test_cells::Empty(kCV_Date);
  CVSet<datum>(cell, kCVOff_Payload, datum{day, month, year});
  return cell;
}

// Unix milliseconds of 2020-01-day, as the engine stores a date (UTC midnight).
int64_t DayMilliseconds(int day) { return (int64_t(18262) + day - 1) * 86400000; }

using Records = std::vector<int32_t>;

// Takes the vector by value so the caller's order is kept; the tests use it where the result order
// is not what is being checked.
Records Sorted(Records records) {
  std::sort(records.begin(), records.end());
  return records;
}

// Each test gets a fresh folder and database with Items and Owners, related by Items.Owner to
// Owners.Code, plus a language harness and table contexts for both tables. Record numbers count
// from 0.
class TableQueryTest : public testing::Test {
 protected:
  // The order of steps matters: the language is loaded before the database is built, and the
  // harness must exist before its context, base context and engine context are fetched. Any failed
  // assertion here stops the test before its body runs.
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-table-queries");
    database_builder::Description description;
    description.tables = {{"Items",
                           {{"Number", kStrataField_Long},
                            {"Amount", kStrataField_Real},
                            {"Name", kStrataField_String, 40},
                            {"Day", kStrataField_Time},
                            {"Owner", kStrataField_Long}}},
                          {"Owners", {{"Code", kStrataField_Long}, {"Title", kStrataField_String, 40}}}};
    description.relations = {{"Items", "Owner", "Owners", "Code"}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = AdoptRef(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    fContext = fHarness->GetContext();
    fBase = fContext->GetBaseContext();
    ASSERT_NE(fBase, nullptr);
    fEngine = fBase->GetStrataBaseContext();
    ASSERT_NE(fEngine, nullptr);
    fEngine->GetContextOwner()->SetLanguageContext(fContext);
    // Handles 1 and 2 are used as Items and Owners, the order of description.tables, as the field
    // numbers used with fItems and fOwners show.
    fProxy = fDatabase->GetCritHandle(1);
    fOwnersProxy = fDatabase->GetCritHandle(2);
    fTable = AdoptRef(fProxy->RetainStrataTable());
    fItems = fBase->GetTableContext(fProxy, true);
    fOwners = fBase->GetTableContext(fOwnersProxy, true);
    // The searches below are those of the strata table context, so the fixture stops if another
    // kind of context is returned.
    ASSERT_NE(dynamic_cast<VDBTableContext_strata_Table*>(fItems), nullptr);
    // vCount starts at -1 so a destination that never writes the count is noticed; fCountVariable
    // points at that variable for destination 3.
    fHarness->SetVar("vCount", Longint(-1));
    fCountVariable = AdoptRef(VQ7Pointer::CreateVariablePointer(1, VString("vCount"), -1, -1));
  }
  // Undoes SetUp in reverse: the language context is unlinked from the engine owner first (fEngine
  // may be null if SetUp stopped early), the variable pointer goes before the harness, and the
  // table and database references go before the folder is removed.
  void TearDown() override {
    if (fEngine) fEngine->GetContextOwner()->SetLanguageContext(nullptr);
    fCountVariable = nullptr;
    fHarness.reset();
    fTable = nullptr;
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  // Saves an item; a field given as nullptr-like (kNull) stays null.
  static constexpr int32_t kNull = -1000;
  // Number, Amount, Name and Day are set only when not kNull (or not nullptr), so skipped fields
  // stay null; Owner is always written, 0 by default. A failed ASSERT returns from this helper
  // only.
  void AddItem(int32_t number, double amount, const char* name, int day, int32_t owner = 0) {
    ASSERT_TRUE(fItems->CreateRecord(0));
    VDBRecord* record = fItems->GetCurrentRecord();
    if (number != kNull) {
      ASSERT_EQ(record->SetFieldValue(kNumber, Longint(number), 0), kDS_OK);
    }
    // The double is compared with kNull, so double(kNull), i.e. -1000.0, leaves Amount null.
    if (amount != kNull) {
      ASSERT_EQ(record->SetFieldValue(kAmount, Real(amount), 0), kDS_OK);
    }
    if (name) {
      ChampVar text = Text(name);
      ASSERT_EQ(record->SetFieldValue(kName, text, 0), kDS_OK);
      DisposeCV(text);
    }
    if (day != kNull) {
      ASSERT_EQ(record->SetFieldValue(kDay, Date(2020, 1, int16_t(day)), 0), kDS_OK);
    }
    ASSERT_EQ(record->SetFieldValue(kOwner, Longint(owner), 0), kDS_OK);
    ASSERT_TRUE(fItems->SaveCurrentRecord(0));
  }
  // Field 1 of Owners is Code and 2 is Title; nothing stops two owners sharing a code, which the
  // relating test relies on.
  void AddOwner(int32_t code, const char* title) {
    ASSERT_TRUE(fOwners->CreateRecord(0));
    ChampVar text = Text(title);
    ASSERT_EQ(fOwners->GetCurrentRecord()->SetFieldValue(1, Longint(code), 0), kDS_OK);
    ASSERT_EQ(fOwners->GetCurrentRecord()->SetFieldValue(2, text, 0), kDS_OK);
    DisposeCV(text);
    ASSERT_TRUE(fOwners->SaveCurrentRecord(0));
  }
  // Items numbered 1..count (Number = record order), names "n1", "n2"...
  void AddNumbered(int count) {
    // For i = 4 this saves Number 4, Amount 2.0, Name "n4", Day 1 + 4 % 9 = 5, as record 3.
    // Unloading afterwards leaves no record current when the test begins.
    for (int i = 1; i <= count; ++i) AddItem(i, i * 0.5, ("n" + std::to_string(i)).c_str(), 1 + i % 9);
    fItems->UnloadCurrentRecord(false);
  }

  // The record numbers of a context's current selection, in its order.
  static Records Selection(VDBTableContext* context) {
    Records out;
    // Position i of the selection maps to a record number through the context, so the list follows
    // the selection's order.
    for (int32_t i = 0; i < context->CountSelectedRecords(); ++i) out.push_back(context->GetRecordNumber(i));
    return out;
  }
  Records Selected() { return Selection(fItems); }
  // Makes records the current selection (in that order), the first one current.
  void Select(const Records& records) {
    // An array selection keeps the order records are added, which checks such as Select({3, 2})
    // then Selected() == {3, 2} depend on. Position 0 becomes current, so Select({20, 25, 3})
    // makes record 20 current; an empty list passes -1 and leaves none current.
    auto selection = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
    for (int32_t record : records) ASSERT_EQ(selection->AddRecord(record, true, fEngine), kelp::VE_OK);
    fItems->SetStrataSelection(selection.Get());
    fItems->GotoSelectedRecord(records.empty() ? -1 : 0, 0);
  }
  Records SetRecords(const char* name) {
    Records out;
    auto set = ens_GetNamedSet(fContext, VString(name));
    // -99 is never a record number, so a missing set fails any comparison, even with an empty
    // list. The walk asks Next(r + 1) until it answers a negative value, giving ascending record
    // order.
    if (!set) return {-99};
    for (int32_t r = set->Next(0); r >= 0; r = set->Next(r + 1)) out.push_back(r);
    return out;
  }
  Records NamedSelectionRecords(const char* name) {
    auto selection = sel_GetNamedSelection(fContext, VString(name));
    // As above, -99 marks a missing named selection so it cannot pass as empty.
    if (!selection) return {-99};
    std::vector<kelp::sLONG> numbers;
    selection->FillArray(fBase, numbers, -1);
    return Records(numbers.begin(), numbers.end());
  }
  // Records of Items for which the SQL condition holds, by the sqlite3 tool on the data file's view.
  Records SQLite(const std::string& where) {
    // The engine cache is flushed first so the sqlite3 tool reads what the engine saved. Output is
    // split at newlines, the last line may lack one; "3\n17\n" gives {3, 17}. A line with anything
    // but digits is taken as a tool error: the test fails and an empty list returns.
    VString data;
    fDatabase->GetStrataBase()->GetDataFilePath(data);
    auto manager = AdoptRef(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 206);
    std::string out = strata_test::RunSQLite(data.ToUTF8(), "SELECT rec FROM v_Items WHERE " + where + " ORDER BY rec;");
    Records records;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(at, end - at);
      if (!line.empty()) {
        if (line.find_first_not_of("0123456789") != std::string::npos) {
          ADD_FAILURE() << "sqlite3: " << out;
          return {};
        }
        records.push_back(std::stoi(line));
      }
      at = end + 1;
    }
    return records;
  }
  // An index on field of Items, built before the answer.
  void IndexField(int16_t field) {
    // The build reports through the sync event; waiting up to 60000 ms makes sure the index exists
    // before the search that follows. A returned index reference is released here.
    auto engineField = AdoptRef(fTable->RetainNthField(field));
    auto done = AdoptRef(new kelp::VSyncEvent);
    CStrataIndex* index = nullptr;
    ASSERT_EQ(fDatabase->GetStrataBase()->CreateIndexOnOneField(engineField.Get(), kStrataIndex_Default, false,
                                                               nullptr, 0, nullptr, &index, 0, done.Get(), fEngine),
              kelp::VE_OK);
    EXPECT_EQ(done->Wait(60000), kelp::EWaitResult::kDone);
    if (index) index->Release();
  }
  // Sets settings' destination: 0 the current selection, 1 the set "found", 2 the named selection
  // "found", 3 the count into vCount.
  void SetDestination(VQuerySettings& settings, int destination) {
    switch (destination) {
      case 0: settings.SetContainerCurrentSelection(); break;
      case 1: settings.SetContainerSet(VString("found")); break;
      case 2: settings.SetContainerSelection(VString("found")); break;
      default: settings.SetContainerVariable(fCountVariable.Get()); break;
    }
  }

  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  VDBLanguageContext* fContext = nullptr;
  VDBBaseContext* fBase = nullptr;
  CStrataBaseContext* fEngine = nullptr;
  VStrataTableProxy* fProxy = nullptr;
  VStrataTableProxy* fOwnersProxy = nullptr;
  VRefPtr<CStrataTable> fTable;
  VDBTableContext* fItems = nullptr;
  VDBTableContext* fOwners = nullptr;
  VRefPtr<VQ7Pointer> fCountVariable;
};

// Number > threshold as one query line.
std::unique_ptr<VQueryLines> NumberAbove(VStrataTableProxy* proxy, int32_t threshold) {
  // Operator 3 is the one RandomLines writes as ">" in SQL, and conjunction 0 is used for a first
  // line. The caller dereferences the result and drops it after the query.
  auto lines = std::make_unique<VQueryLines>();
  ChampVar value = Longint(threshold);
  lines->Add(proxy, kNumber, 3, 0, value);
  return lines;
}

TEST_F(TableQueryTest, ModesLimitsAndDestinations) {
  AddNumbered(30);
  VQuerySettings settings;

  // Within a selection that does not exist: nothing is searched and the destination is emptied.
  for (uint8_t mode : {kQueryMode_InSelection, kQueryMode_RemoveFromSelection}) {
    for (int destination = 0; destination < 4; ++destination) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " destination " + std::to_string(destination));
      // Removing the selection and resetting vCount to -1 each time means the "0" check proves the
      // count really was written.
      fItems->SetStrataSelection(nullptr);
      fHarness->SetVar("vCount", Longint(-1));
      settings.SetSelectionMode(mode);
      SetDestination(settings, destination);
      // The query still answers true even though nothing was searched.
      ASSERT_TRUE(fItems->Query(fContext, *NumberAbove(fProxy, 0), settings));
      if (destination == 0) {
        EXPECT_EQ(fItems->CountSelectedRecords(), 0);
      }
      if (destination == 1) {
        EXPECT_EQ(SetRecords("found"), Records{});
      }
      if (destination == 2) {
        EXPECT_EQ(NamedSelectionRecords("found"), Records{});
      }
      if (destination == 3) {
        EXPECT_EQ(fHarness->Var("vCount"), "0");
      }
    }
  }

  // A limit of 10 on 25 found keeps the first 10.
  settings.SetSelectionMode(kQueryMode_New);
  settings.SetLimit(10);
  for (int destination = 0; destination < 4; ++destination) {
    SCOPED_TRACE("limit, destination " + std::to_string(destination));
    SetDestination(settings, destination);
    // 30 items hold Numbers 1..30 in records 0..29; Number > 5 finds 25 records, 5..29, and the
    // limit keeps records 5..14.
    ASSERT_TRUE(fItems->Query(fContext, *NumberAbove(fProxy, 5), settings));
    Records first10 = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int32_t& r : first10) r -= 1;  // record numbers count from 0
    if (destination == 0) {
      EXPECT_EQ(Selected(), first10);
    }
    if (destination == 1) {
      EXPECT_EQ(SetRecords("found"), first10);
    }
    if (destination == 2) {
      EXPECT_EQ(NamedSelectionRecords("found"), first10);
    }
    if (destination == 3) {
      EXPECT_EQ(fHarness->Var("vCount"), "10");
    }
  }
  // The limit is set back to 0 and the destination to the current selection, and the later
  // searches expect results larger than 10.
  settings.SetLimit(0);
  SetDestination(settings, 0);

  // Adding: the union in record order, the lowest record current.
  Select({20, 25, 3});
  settings.SetSelectionMode(kQueryMode_AddToSelection);
  // Number > 27 finds records 27, 28 and 29; the union with {20, 25, 3} comes back in record order
  // and record 3, at position 0, is current.
  ASSERT_TRUE(fItems->Query(fContext, *NumberAbove(fProxy, 27), settings));
  EXPECT_EQ(Selected(), (Records{3, 20, 25, 27, 28, 29}));
  EXPECT_EQ(fItems->GetCurrentLoadedRecordNumber(), 3);
  EXPECT_EQ(fItems->GetCurrentSelectedRecordNumber(), 0);

  // Removing: the current record was among the removed ones; it is never left current.
  Select({29, 4, 28, 5});
  settings.SetSelectionMode(kQueryMode_RemoveFromSelection);
  // Found records 27, 28 and 29 are removed from {29, 4, 28, 5}, leaving {4, 5} in the current
  // order; record 29 was current, and record 4 replaces it.
  ASSERT_TRUE(fItems->Query(fContext, *NumberAbove(fProxy, 27), settings));
  EXPECT_EQ(Selected(), (Records{4, 5}));
  EXPECT_EQ(fItems->GetCurrentLoadedRecordNumber(), 4);
  // Removing everything leaves no record current.
  ASSERT_TRUE(fItems->Query(fContext, *NumberAbove(fProxy, 0), settings));
  EXPECT_EQ(Selected(), Records{});
  EXPECT_FALSE(fItems->IsCurrentRecordLoaded());

  // A search into another destination leaves the current selection and record alone.
  Select({7, 8});
  settings.SetSelectionMode(kQueryMode_InSelection);
  SetDestination(settings, 1);
  // Within {7, 8} (Numbers 8 and 9) only record 8 has Number > 8; the result goes to the set
  // "found".
  ASSERT_TRUE(fItems->Query(fContext, *NumberAbove(fProxy, 8), settings));
  EXPECT_EQ(SetRecords("found"), Records{8});
  EXPECT_EQ(Selected(), (Records{7, 8}));
  EXPECT_EQ(fItems->GetCurrentLoadedRecordNumber(), 7);
}

// A random condition on Items as query lines and as SQL over the view (NULL meets nothing).
std::string RandomLines(std::mt19937& random, VQueryLines& lines, VStrataTableProxy* proxy) {
  static const char* names[] = {"apple", "Pear", "fig", "kiwi", "plum"};
  // An operator code indexes this table directly: codes 1..6 give =, <>, >, >=, <, <=, and entry 0
  // is never used.
  static const char* sqlOps[] = {"", "=", "<>", ">", ">=", "<", "<="};
  int count = 1 + int(random() % 3);
  std::string sql;
  for (int n = 0; n < count; ++n) {
    // The first line has conjunction 0; the others get 1, 2 or 3, which the SQL below builds as
    // AND, OR and AND NOT.
    uint8_t conjunction = n == 0 ? 0 : uint8_t(1 + random() % 3);
    std::string clause;
    switch (random() % 4) {
      case 0: {
        uint8_t op = uint8_t(1 + random() % 6);
        // Values -5..5, the same range the random test stores in Number.
        int32_t value = int32_t(random() % 11) - 5;
        ChampVar cell = Longint(value);
        lines.Add(proxy, kNumber, op, conjunction, cell);
        clause = "\"Number\" " + std::string(sqlOps[op]) + " " + std::to_string(value);
        break;
      }
      case 1: {
        uint8_t op = uint8_t(1 + random() % 6);
        // Values -2.0 to 2.0 in steps of 0.5, the same range stored in Amount.
        double value = double(random() % 9) / 2 - 2;
        ChampVar cell = Real(value);
        lines.Add(proxy, kAmount, op, conjunction, cell);
        clause = "\"Amount\" " + std::string(sqlOps[op]) + " " + std::to_string(value);
        break;
      }
      case 2: {
        // Both sides go through lower() in SQL so the comparison there ignores case like the
        // engine's, with "APPLE" in the data as a check.
        uint8_t op = uint8_t(1 + random() % 2);  // texts: equal and not equal, case ignored
        std::string name = names[random() % 5];
        ChampVar cell = Text(name.c_str());
        lines.Add(proxy, kName, op, conjunction, cell);
        DisposeCV(cell);
        clause = "lower(\"Name\") " + std::string(sqlOps[op]) + " lower('" + name + "')";
        break;
      }
      default: {
        uint8_t op = uint8_t(1 + random() % 6);
        int day = 1 + int(random() % 9);
        ChampVar cell = Date(2020, 1, int16_t(day));
        lines.Add(proxy, kDay, op, conjunction, cell);
        // The engine stores a date as milliseconds, so the SQL compares Day with DayMilliseconds
        // of the same day.
        clause = "\"Day\" " + std::string(sqlOps[op]) + " " + std::to_string(DayMilliseconds(day));
        break;
      }
    }
    // A comparison with a NULL field yields NULL, which coalesce turns into 0, so a null field
    // meets no condition, not even <>. The NOT of an except line applies after this, so a null
    // field passes "except".
    clause = "coalesce((" + clause + "), 0)";
    // Lines apply left to right; "except" is "and not".
    if (n == 0)
      sql = clause;
    else if (conjunction == 1)
      sql = "(" + sql + ") AND " + clause;
    else if (conjunction == 2)
      sql = "(" + sql + ") OR " + clause;
    else
      sql = "(" + sql + ") AND NOT " + clause;
  }
  // E.g. lines A, then B with "or", then C with "except", give "((A) OR B) AND NOT C", each clause
  // wrapped in coalesce.
  return sql;
}

TEST_F(TableQueryTest, RandomQueryLinesFindWhatSQLiteFinds) {
  // The fixed seed makes the data and the 48 rounds the same on every run.
  std::mt19937 random(74);
  static const char* names[] = {"apple", "APPLE", "Pear", "fig", "kiwi", "plum", nullptr};
  for (int i = 0; i < 90; ++i) {
    // Number, Amount and Day are each null with chance 1 in 8; the names include "APPLE" and, with
    // chance 1 in 7, a null name.
    int32_t number = random() % 8 == 0 ? kNull : int32_t(random() % 11) - 5;
    double amount = random() % 8 == 0 ? double(kNull) : double(random() % 9) / 2 - 2;
    const char* name = names[random() % 7];
    int day = random() % 8 == 0 ? kNull : 1 + int(random() % 9);
    AddItem(number, amount, name, day);
  }
  // The null checks are only worth something if the data holds nulls, so the test stops if it has
  // none.
  ASSERT_FALSE(SQLite("\"Name\" IS NULL").empty()) << "some texts are null";
  ASSERT_FALSE(SQLite("\"Day\" IS NULL").empty()) << "some dates are null";
  // Condition "1" holds for every record, giving all 90 record numbers in ascending order.
  Records all = SQLite("1");
  ASSERT_EQ(all.size(), 90u);

  for (int round = 0; round < 48; ++round) {
    VQueryLines lines;
    std::string where = RandomLines(random, lines, fProxy);
    // The 48 rounds run through every pair of the four modes and four destinations three times.
    uint8_t mode = uint8_t(round % 4);
    int destination = (round / 4) % 4;
    SCOPED_TRACE(where + " mode " + std::to_string(mode) + " destination " + std::to_string(destination));
    // The current selection: a random part of the table, in a random order.
    Records current;
    // About a third of the records, shuffled, so results can be checked against a selection in no
    // particular order.
    for (int32_t r : all)
      if (random() % 3 == 0) current.push_back(r);
    std::shuffle(current.begin(), current.end(), random);
    Select(current);
    fHarness->SetVar("vCount", Longint(-1));

    Records found = SQLite(where);
    std::set<int32_t> inCurrent(current.begin(), current.end()), inFound(found.begin(), found.end());
    Records expected;
    for (int32_t r : all) {
      bool f = inFound.count(r) != 0, c = inCurrent.count(r) != 0;
      // Mode 0 is a new search (found), 1 within the selection (found and current), 2 removal
      // (current and not found), 3 adding (current or found). Expected is built in record order.
      if ((mode == 0 && f) || (mode == 1 && f && c) || (mode == 2 && c && !f) || (mode == 3 && (c || f)))
        expected.push_back(r);
    }

    VQuerySettings settings;
    settings.SetSelectionMode(mode);
    SetDestination(settings, destination);
    ASSERT_TRUE(fItems->Query(fContext, lines, settings));
    switch (destination) {
      case 0:
        // Removal keeps the current selection's shuffled order, so only its contents are compared;
        // the other modes are expected in record order.
        if (mode == 2)
          EXPECT_EQ(Sorted(Selected()), expected);  // the current order, less the found records
        else
          EXPECT_EQ(Selected(), expected);
        break;
      case 1: EXPECT_EQ(SetRecords("found"), expected); break;
      // The set is read in ascending order by SetRecords, while the named selection's order is not
      // checked.
      case 2: EXPECT_EQ(Sorted(NamedSelectionRecords("found")), expected); break;
      default: EXPECT_EQ(fHarness->Var("vCount"), std::to_string(expected.size())); break;
    }
    // Every destination but 0 must leave the current selection as it was, shuffled order included.
    if (destination != 0) {
      EXPECT_EQ(Selected(), current) << "the current selection stays";
    }
  }
}

TEST_F(TableQueryTest, LockedRecordsGoToLockedSet) {
  AddNumbered(6);
  // Another process holds record 2 for writing.
  auto manager = AdoptRef(CStrataManager::RetainManager());
  auto other = AdoptRef(manager->NewContext());
  auto otherBase = AdoptRef(other->RetainBaseContext(fDatabase->GetStrataBase(), true));
  // A write load through another context's base context holds record 2; a non-read-only result
  // shows the hold was obtained.
  auto held = AdoptRef(fTable->LoadRecord(2, kStrataLoad_Write, otherBase.Get(), true, 0));
  ASSERT_TRUE(held && !held->IsReadOnly());

  VQuerySettings settings;
  // With the lock flag, Number > 1 finds records 1..5, and record 2, held by the other context,
  // must go into "LockedSet" for both destinations tried.
  settings.SetLockFlag(true);
  for (int destination : {0, 1}) {
    SCOPED_TRACE(destination);
    SetDestination(settings, destination);
    ASSERT_TRUE(fItems->Query(fContext, *NumberAbove(fProxy, 1), settings));
    EXPECT_EQ(SetRecords("LockedSet"), Records{2});
  }
  // Dropping the held record releases it, and the next search leaves "LockedSet" empty, so the set
  // reflects each search rather than collecting over them.
  held = nullptr;
  ASSERT_TRUE(fItems->Query(fContext, *NumberAbove(fProxy, 1), settings));
  EXPECT_EQ(SetRecords("LockedSet"), Records{});
}

TEST_F(TableQueryTest, SingleValues) {
  const char* names[] = {"apple", "apricot", "banana", "avocado"};
  // Records 0..3 hold the names in array order, so names[c.record] is the expected text; the
  // selection {3, 2} holds avocado and banana.
  for (int i = 0; i < 4; ++i) AddItem(i + 1, 0, names[i], 1);
  Select({3, 2});
  struct Case {
    const char* value;
    bool inSelection;
    int32_t record;
  };
  // "@" is a wildcard. "ap@" over the table finds apple (record 0) but nothing in the selection;
  // "a@t" matches only apricot; "a@o" and "av@" in the selection find avocado. Record -1 means not
  // found and a false answer.
  const Case cases[] = {
      {"banana", false, 2}, {"BANANA", false, 2},  // case ignored
      {"ap@", false, 0},    {"ap@", true, -1},     // the wildcard last: the index may answer
      {"a@t", false, 1},    {"a@o", true, 3},      // in the middle: a query
      {"av@", true, 3},     {"cherry", false, -1},
  };
  for (bool indexed : {false, true}) {
    // Each case runs first without and then with an index on Name, and the answers must not
    // differ.
    if (indexed) IndexField(kName);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.value) + (c.inSelection ? " in the selection" : "") + (indexed ? " indexed" : ""));
      kelp::VStringValue value{VString(c.value)};
      kelp::VValueSingle* out = nullptr;
      // -2 is never answered, so a call that fails to write the record is caught; out must be set
      // only when something is found and is deleted here.
      int32_t record = -2;
      EXPECT_EQ(fItems->QuerySingle(kName, value, c.inSelection, &out, &record), c.record != -1);
      EXPECT_EQ(record, c.record);
      if (c.record >= 0 && out) {
        VString text;
        out->GetString(text);
        EXPECT_EQ(text.ToUTF8(), names[c.record]);
      }
      EXPECT_EQ(out != nullptr, c.record >= 0);
      delete out;
    }
  }
  // The current selection and record are left as they were.
  EXPECT_EQ(Selected(), (Records{3, 2}));
  EXPECT_EQ(fItems->GetCurrentLoadedRecordNumber(), 3);

  // Within a selection that does not exist, and a field that does not exist: not found.
  fItems->SetStrataSelection(nullptr);
  // With no selection, a search within it writes -1 over the 5; field 40 is not one of the five
  // fields of Items.
  int32_t record = 5;
  kelp::VStringValue apple{VString("apple")};
  EXPECT_FALSE(fItems->QuerySingle(kName, apple, true, nullptr, &record));
  EXPECT_EQ(record, -1);
  EXPECT_FALSE(fItems->QuerySingle(40, apple, false, nullptr, &record));
}

TEST_F(TableQueryTest, IndexScansTextsAndRelatedSelections) {
  // Number is i * 7 % 6, which equals i since 7 leaves 1 when divided by 6; Owner is i % 3, so
  // records 0 and 3 have owner 0, 1 and 4 owner 1, 2 and 5 owner 2. Owners records 1 and 3 both
  // have code 1.
  for (int i = 0; i < 6; ++i) AddItem((i * 7) % 6, 0, ("i" + std::to_string(i)).c_str(), 1, i % 3);
  AddOwner(0, "zero");
  AddOwner(1, "one");
  AddOwner(2, "two");
  AddOwner(1, "one again");
  VQuerySettings settings;

  // Without an index nothing changes.
  Select({4, 1});
  // Without an index on Number the scan still answers true and leaves {4, 1}; after the index is
  // built, a scan with false gives records in descending Number.
  EXPECT_TRUE(fItems->ScanIndex(fContext, kNumber, true, settings));
  EXPECT_EQ(Selected(), (Records{4, 1}));
  IndexField(kNumber);
  ASSERT_TRUE(fItems->ScanIndex(fContext, kNumber, false, settings));
  // Numbers: records 0..5 hold 0, 1, 2, 3, 4, 5 (i * 7 % 6 = i).
  EXPECT_EQ(Selected(), (Records{5, 4, 3, 2, 1, 0}));

  // Query texts; a text the parser refuses finds nothing and answers false.
  calcblock block(fContext, nullptr, 0, nullptr);
  // Number > 3 finds records 4 and 5, Name = "i1" record 1. The refused text "Number >" answers
  // false and leaves an empty selection; the unknown field in "Missing = 1" also answers false.
  ASSERT_TRUE(fItems->QueryByString(fContext, VString("Number > 3 or Name = \"i1\""), settings,
                                    block, nullptr));
  EXPECT_EQ(Sorted(Selected()), (Records{1, 4, 5}));
  EXPECT_FALSE(fItems->QueryByString(fContext, VString("Number >"), settings, block,
                                     nullptr));
  EXPECT_EQ(Selected(), Records{});
  EXPECT_FALSE(fItems->QueryByString(fContext, VString("Missing = 1"), settings, block,
                                     nullptr));

  // Relating: the owners of items 1 and 3 (owner 1 and 0), then the items of those owners.
  Select({1, 3});
  // Items 1 and 3 have owners 1 and 0; the Owners records with those codes are 0, 1 and 3, both
  // code-1 owners included. Their items, with owner 0 or 1, are records 0, 1, 3 and 4.
  ASSERT_TRUE(fOwners->RelateOneSelection(fContext, fItems->GetTableNumber(), settings));
  EXPECT_EQ(Sorted(Selection(fOwners)), (Records{0, 1, 3}));
  ASSERT_TRUE(fItems->RelateManySelection(fContext, kOwner, fOwnersProxy, settings));
  EXPECT_EQ(Sorted(Selected()), (Records{0, 1, 3, 4}));
  // Without a relation field: an empty result and false.
  EXPECT_FALSE(fItems->RelateManySelection(fContext, 40, fOwnersProxy, settings));
  EXPECT_EQ(Selected(), Records{});
}

TEST_F(TableQueryTest, SelectionsFoundElsewhere) {
  AddNumbered(8);
  VQuerySettings settings;
  // Builds an array selection in the given order; the results of AddRecord are not checked.
  auto make = [&](const Records& records) {
    auto selection = AdoptRef(fTable->NewSelection(kStrataSelection_Array));
    for (int32_t r : records) selection->AddRecord(r, true, fEngine);
    return selection;
  };
  // Three records with limit 2 into the count destination write 2 to vCount; each successful
  // install answers 0.
  settings.SetLimit(2);
  SetDestination(settings, 3);
  EXPECT_EQ(fItems->InstallQueryResult(fContext, settings, make({5, 6, 7}).Get(), nullptr), 0);
  EXPECT_EQ(fHarness->Var("vCount"), "2");
  settings.SetLimit(0);
  SetDestination(settings, 0);
  // The selection is installed in the order given, and its first record, 6, is made current;
  // installing an empty one then leaves no record loaded.
  EXPECT_EQ(fItems->InstallQueryResult(fContext, settings, make({6, 2}).Get(), nullptr), 0);
  EXPECT_EQ(Selected(), (Records{6, 2}));
  EXPECT_EQ(fItems->GetCurrentLoadedRecordNumber(), 6);
  EXPECT_EQ(fItems->InstallQueryResult(fContext, settings, make({}).Get(), nullptr), 0);
  EXPECT_FALSE(fItems->IsCurrentRecordLoaded());
  SetDestination(settings, 2);
  EXPECT_EQ(fItems->InstallQueryResult(fContext, settings, make({3}).Get(), nullptr), 0);
  EXPECT_EQ(NamedSelectionRecords("found"), Records{3});
}

// The record commands are not built yet, so the test moves between records through the table
// context; the method text reads what the automatic relations loaded.
TEST_F(TableQueryTest, MethodsSeeTheRelatedRecords) {
  // Items 0, 2 and 4 get owner 2 ("two"), items 1 and 3 owner 1 ("one").
  AddOwner(1, "one");
  AddOwner(2, "two");
  for (int i = 0; i < 5; ++i) AddItem(i, 0, "item", 1, i % 2 == 0 ? 2 : 1);
  // The method assigns the related owner's Title to $0, which the harness reports as the result.
  ASSERT_TRUE(fHarness->AddMethod("Owner title", "$0:=[Owners]Title"));
  fItems->AllRecords(0);
  // Loading at selected position 1 with the many-to-one link loads the owner of that item, whose
  // title is expected to be 'one'; position 2 must give 'two'.
  ASSERT_TRUE(fItems->GotoSelectedRecord(1, kDBLoad_ManyToOneLinks | kDBLoad_OneToManyLinks));
  ASSERT_EQ(fHarness->Run("Owner title"), 0);
  EXPECT_EQ(fHarness->Result(), "'one'");
  ASSERT_TRUE(fItems->GotoSelectedRecord(2, kDBLoad_ManyToOneLinks));
  ASSERT_EQ(fHarness->Run("Owner title"), 0);
  EXPECT_EQ(fHarness->Result(), "'two'");

  // The "many" selection of an owner: its items.
  fOwners->AllRecords(0);
  // Loading an owner with one-to-many links replaces the Items selection with its items: code 2
  // owns three items, code 1 two.
  ASSERT_TRUE(fOwners->GotoSelectedRecord(1, kDBLoad_OneToManyLinks));
  EXPECT_EQ(fItems->CountSelectedRecords(), 3);
  ASSERT_TRUE(fOwners->GotoSelectedRecord(0, kDBLoad_OneToManyLinks));
  EXPECT_EQ(fItems->CountSelectedRecords(), 2);
}

}  // namespace
