// Named selections on a real engine base: copy, cut, use and clear through the language's functions,
// decorated names and ranges, remembered positions, the lists' stamps, the methods over the engine
// selection, and interprocess named selections used by other processes, also preemptive ones at once.
#include "data/named_selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/application_database.h"
#include "language/runtime/base_context.h"
#include "data/named_selections.h"
#include "data/strata_base_context.h"
#include "language/runtime/table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/mode_interpreted.h"
#include "language/syntax/definition/super_global_symbol.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr int16_t kPeople = 1;
constexpr int kPeopleCount = 10;
const VString kLozenge("\xE2\x97\x8A");

// Each test gets a new database on disk with two tables, People (a 40-character Name and a long
// Age) and Towns, opened and set as the application database with a language harness over it.
// People then holds records 0 to 9.
class NamedSelectionTest : public testing::Test {
 protected:
  void SetUp() override {
    // The language must be loaded before a harness can be built over the database; SetUp stops at
    // the first failed step.
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-named-selection");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}, {"Age", kStrataField_Long}}},
                          {"Towns", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    // An empty path means the build failed, and problem then says why.
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Selections", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    // OpenTestDatabase hands back a reference that Adopt takes over without adding one.
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    VQ7Database::SetApplicationDatabase(fDatabase.Get());
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    // The streamed problem text is only evaluated when the assertion fails, so indexing the first
    // problem is reached only when the list is not empty.
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    // Record n has age n, so that a record's number tells its content.
    auto table = Table(kPeople);
    for (int32_t age = 0; age < kPeopleCount; ++age) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(Engine()));
      record->SetString(1, VString(("p" + std::to_string(age)).c_str()));
      record->SetLong(2, age);
      // Records are numbered in the order they are saved, starting at 0. The next check holds the
      // tests to record n having age n, so that a record number also gives its age, as the sum of
      // 15 for records 6, 1 and 8 relies on.
      ASSERT_TRUE(record->Save());
      ASSERT_EQ(record->GetID(), age);
    }
  }
  void TearDown() override {
    fHarness.reset();
    // The application database is cleared only while it is still this fixture's, before the
    // fixture drops its own reference.
    if (VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    // The folder is removed only after the harness and the database reference are gone.
    strata_test::RemoveFolder(fFolder);
  }

  VDBLanguageContext* Context() const { return fHarness->GetContext(); }
  VDBBaseContext* Data() const { return Context()->GetBaseContext(); }
  CStrataBaseContext* Engine() const { return Data()->GetStrataBaseContext(); }
  VDBTableContext* People() const { return Data()->GetTableContext(kPeople, true); }
  // RetainNthTable returns a reference that Adopt takes over.
  VRefPtr<CStrataTable> Table(int16_t number) const {
    return VRefPtr<CStrataTable>::Adopt(fDatabase->GetStrataBase()->RetainNthTable(number));
  }
  // A new engine selection of People holding records in that order.
  VRefPtr<CStrataSelection> Selection(const std::vector<kelp::sLONG>& records) const {
    // FillFromArray keeps the given order, which the tests depend on when they expect {7, 2, 5}
    // back in that order. A failed fill is only an EXPECT, so a selection is still returned.
    auto selection = VRefPtr<CStrataSelection>::Adopt(Table(kPeople)->NewSelection(kStrataSelection_Bits));
    EXPECT_EQ(selection->FillFromArray(Engine(), records.data(), kelp::sLONG8(records.size())), kelp::VE_OK);
    return selection;
  }
  // Makes records the current selection of People and loads the record at position.
  void SetCurrent(const std::vector<kelp::sLONG>& records, int32_t position) {
    People()->SetStrataSelection(Selection(records).Get());
    // A negative position leaves the new selection with no record loaded.
    if (position >= 0) {
      ASSERT_TRUE(People()->GotoSelectedRecord(position, 0));
    }
  }
  // The record numbers of the current selection of a table context, in order.
  static std::vector<int32_t> Selected(VDBTableContext* table) {
    std::vector<int32_t> records;
    // The count is read again on each pass, so this lists exactly the table context's current
    // selection.
    for (int32_t i = 0; i < table->CountSelectedRecords(); ++i) records.push_back(table->GetRecordNumber(i));
    return records;
  }
  std::vector<int32_t> Selected() const { return Selected(People()); }

  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
};

using Records = std::vector<int32_t>;

TEST_F(NamedSelectionTest, CopyIsIndependentAndCanBeUsedAgain) {
  // Position 1 in {7, 2, 5} loads record 2, which the named selection remembers.
  SetCurrent({7, 2, 5}, 1);
  // Copying stores the People table context's current selection under "A"; 0 means success.
  ASSERT_EQ(sel_creselect(Context(), VString("A"), kPeople), 0);
  // Changing the current selection in place does not reach the copy.
  People()->ReduceCurrentSelection(1);
  EXPECT_EQ(sel_GetNamedSelection(Context(), VString("A"))->Count(), 3);

  // A copied named selection is not used up, so it can be used a second time with the same result.
  for (int use = 0; use < 2; ++use) {
    // AllRecords makes the later check show that using the name really replaces the current
    // selection.
    People()->AllRecords(0);
    ASSERT_EQ(sel_useselect(Context(), VString("A"), true), 0) << use;
    EXPECT_EQ(Selected(), (Records{7, 2, 5})) << use;
    // The remembered position 1 is restored and, with go-to asked for, its record 2 is loaded.
    EXPECT_EQ(People()->GetCurrentSelectedRecordNumber(), 1);
    EXPECT_EQ(People()->GetCurrentLoadedRecordNumber(), 2);
    // Nor does a change of the used selection reach the named selection.
    People()->ReduceCurrentSelection(1);
  }
  VRefPtr<VNamedSelection> named = sel_GetNamedSelection(Context(), VString("A"));
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->IsCut());
  EXPECT_EQ(named->GetRememberedPosition(), 1);
  EXPECT_EQ(named->GetTableNumber(), kPeople);
}

TEST_F(NamedSelectionTest, CutEmptiesTheTableAndIsUsedOnce) {
  // Position 2 in {7, 2, 5} loads record 5.
  SetCurrent({7, 2, 5}, 2);
  // Cutting hands the table context's selection to the named selection and leaves the table
  // context with none.
  ASSERT_EQ(sel_moveselect(Context(), VString("B"), kPeople), 0);
  EXPECT_EQ(People()->GetStrataSelection(), nullptr);
  EXPECT_EQ(People()->CountSelectedRecords(), 0);
  VRefPtr<VNamedSelection> named = sel_GetNamedSelection(Context(), VString("B"));
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->IsCut());
  // The stamp is taken before use, to check that using a cut named selection hands its engine
  // selection over.
  uint32_t stamp = named->GetStamp();

  // Using a cut named selection hands its selection over, which grows the stamp by 1 and leaves
  // the old object with a count of 0. It also removes the name, so a second use fails with Missing
  // and leaves the current selection as it was.
  ASSERT_EQ(sel_useselect(Context(), VString("B"), true), 0);
  EXPECT_EQ(Selected(), (Records{7, 2, 5}));
  EXPECT_EQ(People()->GetCurrentLoadedRecordNumber(), 5);
  // The holder of the old object sees it handed over; the name is gone.
  EXPECT_EQ(named->GetStamp(), stamp + 1);
  EXPECT_EQ(named->Count(), 0);
  EXPECT_FALSE(sel_GetNamedSelection(Context(), VString("B")));
  EXPECT_EQ(sel_useselect(Context(), VString("B"), true), kNamedSelectionErr_Missing);
  EXPECT_EQ(Selected(), (Records{7, 2, 5}));
}

TEST_F(NamedSelectionTest, WithoutACurrentSelectionCopyAndCutStoreAnEmptyOne) {
  // With no engine selection on the table context, both copying and cutting still store a named
  // selection, one with 0 records and no remembered position.
  People()->SetStrataSelection(nullptr);
  ASSERT_EQ(sel_creselect(Context(), VString("copy"), kPeople), 0);
  ASSERT_EQ(sel_moveselect(Context(), VString("cut"), kPeople), 0);
  EXPECT_EQ(People()->GetStrataSelection(), nullptr);
  for (const char* name : {"copy", "cut"}) {
    VRefPtr<VNamedSelection> named = sel_GetNamedSelection(Context(), VString(name));
    ASSERT_TRUE(named) << name;
    EXPECT_EQ(named->Count(), 0) << name;
    EXPECT_EQ(named->GetRememberedPosition(), -1) << name;
  }
  // Using the empty cut one after AllRecords empties the current selection and leaves no record
  // loaded.
  People()->AllRecords(0);
  ASSERT_EQ(sel_useselect(Context(), VString("cut"), true), 0);
  EXPECT_EQ(People()->CountSelectedRecords(), 0);
  EXPECT_FALSE(People()->IsCurrentRecordLoaded());
}

// With the records in reverse order, the record at position p is 9 − p. A remembered -1 falls back
// to position 0, whose record is 9.
TEST_F(NamedSelectionTest, UseLoadsTheRememberedRecordOrTheFirst) {
  struct Case {
    int32_t remembered;
    int32_t position;  // expected after use
  } cases[] = {{0, 0}, {-1, 0}, {5, 5}, {9, 9}};
  std::vector<kelp::sLONG> records{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  for (const Case& c : cases) {
    // This overload stores the given engine selection under "P" with an explicit remembered
    // position and cut flag. Each case stores under the same name, so it replaces the previous
    // case's entry.
    ASSERT_EQ(sel_creselect(Context(), VString("P"), kPeople, Selection(records).Get(), c.remembered, false), 0);
    People()->AllRecords(0);
    ASSERT_EQ(sel_useselect(Context(), VString("P"), true), 0) << c.remembered;
    EXPECT_EQ(People()->GetCurrentSelectedRecordNumber(), c.position) << c.remembered;
    // For example, a remembered position of 5 loads records[5], which is record 4.
    EXPECT_EQ(People()->GetCurrentLoadedRecordNumber(), records[size_t(c.position)]) << c.remembered;
  }
}

// Using a name without go-to replaces the current selection with {4, 5, 6} but leaves the loaded
// record 3 and the selected position 3 from the earlier current selection.
TEST_F(NamedSelectionTest, UseWithoutGoToLeavesTheCurrentRecordAlone) {
  ASSERT_EQ(sel_creselect(Context(), VString("P"), kPeople, Selection({4, 5, 6}).Get(), 2, false), 0);
  SetCurrent({0, 1, 2, 3}, 3);
  ASSERT_EQ(sel_useselect(Context(), VString("P"), false), 0);
  EXPECT_EQ(Selected(), (Records{4, 5, 6}));
  EXPECT_EQ(People()->GetCurrentLoadedRecordNumber(), 3);
  EXPECT_EQ(People()->GetCurrentSelectedRecordNumber(), 3);
}

TEST_F(NamedSelectionTest, MissingNamesAndMissingTables) {
  // Using and clearing a missing name give two different errors, Missing and ClearMissing. The
  // same holds for an interprocess name.
  EXPECT_EQ(sel_useselect(Context(), VString("none"), true), kNamedSelectionErr_Missing);
  EXPECT_EQ(sel_supselect(Context(), VString("none")), kNamedSelectionErr_ClearMissing);
  EXPECT_EQ(sel_useselect(Context(), VString("<>none"), false), kNamedSelectionErr_Missing);
  EXPECT_EQ(sel_supselect(Context(), VString("<>none")), kNamedSelectionErr_ClearMissing);
  // A null selection cannot be stored.
  EXPECT_EQ(sel_creselect(Context(), VString("N"), kPeople, nullptr, -1, false), kNamedSelectionErr_Memory);
  // A table number without a table context: nothing done, nothing said.
  SetCurrent({1, 2}, 0);
  // Table 99 has no table context: copy and cut return 0, store nothing and leave People's
  // selection untouched.
  EXPECT_EQ(sel_creselect(Context(), VString("N"), 99), 0);
  EXPECT_EQ(sel_moveselect(Context(), VString("N"), 99), 0);
  EXPECT_FALSE(sel_GetNamedSelection(Context(), VString("N")));
  EXPECT_EQ(Selected(), (Records{1, 2}));

  // Clearing an existing name succeeds once; clearing it a second time gives ClearMissing.
  ASSERT_EQ(sel_creselect(Context(), VString("N"), kPeople), 0);
  EXPECT_EQ(sel_supselect(Context(), VString("N")), 0);
  EXPECT_EQ(sel_supselect(Context(), VString("N")), kNamedSelectionErr_ClearMissing);
}

// Each case gives a name as written, the range it selects and the plain name left once any
// interprocess marker is removed.
TEST_F(NamedSelectionTest, DecoratedNames) {
  struct Case {
    const char* name;
    ENamedSelectionRange range;
    const char* plain;
  } cases[] = {
      {"", kNamedSelectionRange_Process, ""},
      {"A", kNamedSelectionRange_Process, "A"},
      {"<>A", kNamedSelectionRange_Interprocess, "A"},
      {"\xE2\x97\x8A" "A", kNamedSelectionRange_Interprocess, "A"},
      {"<>", kNamedSelectionRange_Interprocess, ""},
      {"<A", kNamedSelectionRange_Process, "<A"},
      // "$" keeps a name on a remote client only; here it is part of a process name.
      {"$A", kNamedSelectionRange_Process, "$A"},
      // Unlike sets, no name is reserved.
      {"UserSet", kNamedSelectionRange_Process, "UserSet"},
      {"usERset", kNamedSelectionRange_Process, "usERset"},
  };
  for (const Case& c : cases) {
    // The plain name is seeded so the check proves it is written in every case, even when the
    // result is empty.
    VString plain("untouched");
    EXPECT_EQ(sel_GetRangeFromDecoratedName(Context(), VString(c.name), &plain), c.range) << c.name;
    EXPECT_EQ(plain.ToUTF8(), c.plain) << c.name;
  }

  VString name("untouched");
  sel_GetDecoratedName(kNamedSelectionRange_Process, VString("A"), name);
  EXPECT_EQ(name.ToUTF8(), "A");
  sel_GetDecoratedName(kNamedSelectionRange_Interprocess, VString("A"), name);
  // The interprocess decoration puts GetSuperGlobalSymbol() in front of the plain name.
  EXPECT_EQ(name.ToUTF8(), (GetSuperGlobalSymbol() + VString("A")).ToUTF8());
  sel_GetDecoratedName(kNamedSelectionRange_Client, VString("UserSet"), name);
  EXPECT_EQ(name.ToUTF8(), "$UserSet");
  sel_GetDecoratedName(kNamedSelectionRange_Client, VString("A"), name);
  EXPECT_EQ(name.ToUTF8(), "$A");
  // An unknown range writes nothing, so the name still holds the "$A" left by the call before it.
  sel_GetDecoratedName(ENamedSelectionRange(7), VString("B"), name);
  EXPECT_EQ(name.ToUTF8(), "$A");
}

TEST_F(NamedSelectionTest, BothInterprocessMarkersNameOneSharedSelection) {
  // Copying under "<>A" stores the named selection in the language root's list under the plain
  // name "A".
  SetCurrent({3, 4}, 0);
  ASSERT_EQ(sel_creselect(Context(), VString("<>A"), kPeople), 0);
  VRefPtr<VNamedSelection> byPair = sel_GetNamedSelection(Context(), VString("<>A"));
  VRefPtr<VNamedSelection> byLozenge = sel_GetNamedSelection(Context(), kLozenge + VString("A"));
  ASSERT_TRUE(byPair);
  // Both interprocess markers find the same object.
  EXPECT_EQ(byPair, byLozenge);
  EXPECT_EQ(byPair->GetName().ToUTF8(), "A");
  // Kept by the root, not by the process.
  EXPECT_FALSE(sel_GetNamedSelection(Context(), VString("A")));
  // Looking up the root's list with an explicit range takes the plain name, without any marker.
  EXPECT_EQ(sel_GetLocalNamedSelection(Context(), kNamedSelectionRange_Interprocess, VString("A")), byPair);
  // Names match with case ignored.
  EXPECT_EQ(sel_GetNamedSelection(Context(), VString("<>a")), byPair);
  // Clearing through the other marker and a different case removes the one shared entry.
  EXPECT_EQ(sel_supselect(Context(), kLozenge + VString("a")), 0);
  EXPECT_FALSE(sel_GetNamedSelection(Context(), VString("<>A")));
}

TEST_F(NamedSelectionTest, ListStampsAndNames) {
  // The list is built directly, away from any process, so its stamp starts at 0.
  auto list = VRefPtr<VNamedSelectionList>::Adopt(new VNamedSelectionList());
  VRefPtr<VNamedSelection> first = VNamedSelection::Create(kPeople, VString("beta"), Selection({1}).Get(), 0, false);
  ASSERT_TRUE(first);
  list->SetNamedSelection(first);
  uint32_t stamp = list->GetStamp();
  // The first insertion into the empty list grows its stamp from 0 to 1.
  EXPECT_EQ(stamp, 1u);

  // Each step makes one change to the list and gives how much the list's stamp must grow because
  // of it.
  struct Step {
    const char* what;
    std::function<void()> change;
    uint32_t stampGrowth;
  } steps[] = {
      {"the same object again", [&] { list->SetNamedSelection(first); }, 0},
      {"null", [&] { list->SetNamedSelection(nullptr); }, 0},
      {"another object of that name",
       [&] { list->SetNamedSelection(VNamedSelection::Create(kPeople, VString("BETA"), Selection({2}).Get(), 0, false)); },
       1},
      {"a new name", [&] { list->SetNamedSelection(VNamedSelection::Create(kPeople, VString("Alpha"), Selection({}).Get(), -1, false)); }, 1},
      {"deleting a missing name", [&] { EXPECT_FALSE(list->DeleteNamedSelection(VString("gamma"))); }, 0},
      {"deleting a name", [&] { EXPECT_TRUE(list->DeleteNamedSelection(VString("alpha"), true)); }, 1},
  };
  // Each step's growth is measured from the stamp left by the step before it.
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(list->GetStamp(), stamp + step.stampGrowth) << step.what;
    stamp = list->GetStamp();
  }
  // The replaced object is detached, not changed; the entry holds the new one under its own name.
  EXPECT_EQ(first->Count(), 1);
  // Because names match with case ignored, "beta" finds the entry, which now holds the object
  // named "BETA" and reports that name.
  EXPECT_EQ(list->GetNamedSelection(VString("beta"))->GetName().ToUTF8(), "BETA");

  // "alpha" was deleted by the last step, so it is stored again before the names are listed.
  list->SetNamedSelection(VNamedSelection::Create(kPeople, VString("alpha"), Selection({}).Get(), -1, false));
  // The vector starts with "kept" to show that GetNames appends to it rather than emptying it.
  std::vector<VString> names{VString("kept")};
  list->GetNames(names);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].ToUTF8(), "kept");
  // Names come in the order of the list's case-ignoring comparison, so "alpha" comes before
  // "BETA".
  EXPECT_EQ(names[1].ToUTF8(), "alpha");
  EXPECT_EQ(names[2].ToUTF8(), "BETA");
}

TEST_F(NamedSelectionTest, MethodsOverTheEngineSelection) {
  // Create refuses a null engine selection.
  EXPECT_FALSE(VNamedSelection::Create(kPeople, VString("x"), nullptr, -1, false));
  VRefPtr<CStrataSelection> given = Selection({6, 1, 8, 3});
  VRefPtr<VNamedSelection> named = VNamedSelection::Create(kPeople, VString("x"), given.Get(), 2, false);
  // A given stamp is kept exactly as it is, instead of a new one taken from the shared counter.
  VRefPtr<VNamedSelection> next = VNamedSelection::Create(kPeople, VString("y"), given.Get(), 2, false, 0x1234);
  ASSERT_TRUE(named && next);
  // A new stamp keeps the counter in its upper 16 bits, so its lower 16 bits are 0.
  EXPECT_EQ(named->GetStamp() & 0xFFFF, 0u);
  EXPECT_EQ(next->GetStamp(), 0x1234u);
  // Each Create takes the next value of the shared counter, so a later one has a larger stamp.
  EXPECT_GT(VNamedSelection::Create(kPeople, VString("z"), given.Get(), 0, false)->GetStamp(), named->GetStamp());

  // The given selection is shared, not copied.
  EXPECT_EQ(named->Count(), 4);
  // Reducing the given selection to 3 records shows through the named selection, since both hold
  // the same object; {6, 1, 8} is left.
  given->ReduceSelection(3, Engine());
  EXPECT_EQ(named->Count(), 3);

  struct Case {
    int32_t index;
    bool withBase;
    int32_t record;
  } cases[] = {{0, true, 6}, {2, true, 8}, {3, true, -1}, {-1, true, -1}, {0, false, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(named->GetRecordNumber(c.index, c.withBase ? Data() : nullptr), c.record) << c.index;
  }

  std::vector<kelp::sLONG> numbers;
  // A negative maximum gives every record; a maximum of 2 gives the first two in selection order.
  named->FillArray(Data(), numbers, -1);
  EXPECT_EQ(numbers, (std::vector<kelp::sLONG>{6, 1, 8}));
  numbers.clear();
  named->FillArray(Data(), numbers, 2);
  EXPECT_EQ(numbers, (std::vector<kelp::sLONG>{6, 1}));

  kelp::VError error = kelp::VE_OK;
  // The set marks records by their numbers, without order; 8 is one of the 3.
  auto set = VRefPtr<CStrataSet>::Adopt(named->ConvertToSet(&error));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->CountMarkedRecords(), 3);
  EXPECT_TRUE(set->IsOn(8));
  // Positions 1 to 2 of {6, 1, 8} are records 1 and 8; record 6 at position 0 is left out.
  auto range = VRefPtr<CStrataSet>::Adopt(named->GenerateSetFromRecordID(Data(), 1, 2, &error));
  ASSERT_TRUE(range);
  EXPECT_EQ(range->CountMarkedRecords(), 2);
  EXPECT_TRUE(range->IsOn(1) && range->IsOn(8) && !range->IsOn(6));

  // A clone is a separate object that starts with the same 3 records.
  auto clone = VRefPtr<CStrataSelection>::Adopt(named->CloneStrataSelection(&error));
  ASSERT_TRUE(clone);
  EXPECT_NE(clone.Get(), given.Get());
  EXPECT_EQ(clone->CountRecordsInSelection(), 3);

  // A local base has no records to bring in advance.
  EXPECT_EQ(named->StartCachingRemoteRecords(Data(), 0, 2, nullptr, {}), nullptr);

  // Statistics over the selection: ages 6, 1 and 8.
  auto formula = VRefPtr<CStrataColumnFormula>::Adopt(Table(kPeople)->NewColumnFormulas());
  // Field 2 of People is Age.
  auto age = VRefPtr<CStrataField>::Adopt(Table(kPeople)->RetainNthField(2));
  ASSERT_EQ(formula->AddAction(kStrataColumn_Sum, age.Get()), kelp::VE_OK);
  ASSERT_EQ(named->ExecuteFormula(Data(), formula.Get(), nullptr, nullptr), kelp::VE_OK);
  // The sum of the ages of records 6, 1 and 8 is 6 + 1 + 8 = 15.
  EXPECT_EQ(formula->GetResultAsLong(0), 15);
  // A null formula must come back as an error, not success.
  EXPECT_NE(named->ExecuteFormula(Data(), nullptr, nullptr, nullptr), kelp::VE_OK);

  // The stream form reads back as the same records.
  kelp::VMemoryStream stream;
  // The memory stream is written, closed for writing, and then opened again for reading from its
  // start.
  ASSERT_EQ(stream.OpenWriting(), kelp::VE_OK);
  ASSERT_EQ(named->ToServer(stream, Data()), kelp::VE_OK);
  stream.CloseWriting(true);
  ASSERT_EQ(stream.OpenReading(), kelp::VE_OK);
  auto read = VRefPtr<CStrataSelection>::Adopt(
      fDatabase->GetStrataBase()->BuildSelectionFromServer(stream, Engine(), Table(kPeople).Get(), &error));
  stream.CloseReading();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetSelectedRecordID(3, Engine()), 8);

  // Handing the selection over leaves an empty one and a new stamp.
  uint32_t stamp = named->GetStamp();
  // Forget hands back the very selection given at creation, with its reference, which Adopt takes
  // over. The named selection is left with an empty one and a stamp grown by 1.
  auto handed = VRefPtr<CStrataSelection>::Adopt(named->ForgetStrataSelection());
  EXPECT_EQ(handed.Get(), given.Get());
  EXPECT_EQ(named->GetStamp(), stamp + 1);
  EXPECT_EQ(named->Count(), 0);
}

// With table 99 the named selection has no table proxy, so no empty selection can replace its own.
// Forget then returns null and changes neither the stamp nor the 2 records.
TEST_F(NamedSelectionTest, ASelectionOfNoKnownTableCannotBeHandedOver) {
  VRefPtr<CStrataSelection> given = Selection({1, 2});
  ASSERT_EQ(sel_creselect(Context(), VString("lost"), 99, given.Get(), 0, true), 0);
  VRefPtr<VNamedSelection> named = sel_GetNamedSelection(Context(), VString("lost"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->GetTable(), nullptr);
  uint32_t stamp = named->GetStamp();
  EXPECT_EQ(named->ForgetStrataSelection(), nullptr);
  EXPECT_EQ(named->GetStamp(), stamp);
  EXPECT_EQ(named->Count(), 2);
  // Using it fails for want of a selection, and removes it all the same.
  SetCurrent({5}, 0);
  // Use cannot take the selection over, so it fails with a memory error; the name is still
  // removed, and People's current selection stays {5}.
  EXPECT_EQ(sel_useselect(Context(), VString("lost"), true), kNamedSelectionErr_Memory);
  EXPECT_FALSE(sel_GetNamedSelection(Context(), VString("lost")));
  EXPECT_EQ(Selected(), (Records{5}));
}

TEST_F(NamedSelectionTest, ProcessNamesStayWithTheProcessInterprocessNamesAreShared) {
  // Position 1 in {2, 9, 4} loads record 9, which both copies remember.
  SetCurrent({2, 9, 4}, 1);
  ASSERT_EQ(sel_creselect(Context(), VString("mine"), kPeople), 0);
  ASSERT_EQ(sel_creselect(Context(), VString("<>shared"), kPeople), 0);
  // The lozenge marker makes this cut an interprocess named selection under "moved".
  ASSERT_EQ(sel_moveselect(Context(), kLozenge + VString("moved"), kPeople), 0);

  // The new process starts with no selection on People and sees only the root's list, not the
  // first process's own names.
  fHarness->NewProcess();
  EXPECT_EQ(People()->CountSelectedRecords(), 0);
  EXPECT_EQ(sel_useselect(Context(), VString("mine"), true), kNamedSelectionErr_Missing);
  ASSERT_EQ(sel_useselect(Context(), VString("<>shared"), true), 0);
  EXPECT_EQ(Selected(), (Records{2, 9, 4}));
  EXPECT_EQ(People()->GetCurrentLoadedRecordNumber(), 9);
  // The cut interprocess selection can be used once from another process; after that its name is
  // gone.
  ASSERT_EQ(sel_useselect(Context(), VString("<>moved"), false), 0);
  EXPECT_EQ(Selected(), (Records{2, 9, 4}));
  EXPECT_EQ(sel_useselect(Context(), VString("<>moved"), false), kNamedSelectionErr_Missing);
}

// One preemptive process: its own engine context, data context and language context of the root.
class PreemptiveProcess {
 public:
  // Each instance gets its own engine context, engine base context, data context and a language
  // context made by the harness's root, as a preemptive process would have. The context may come
  // back null, which callers check.
  PreemptiveProcess(VLanguageHarness& harness, VQ7Database* database, kelp::VIntlMgr* intl) {
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fEngine = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
    auto engine = VRefPtr<CStrataBaseContext>::Adopt(fEngine->RetainBaseContext(database->GetStrataBase(), true));
    fBase = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext_strata(database, engine.Get()));
    fContext = harness.GetRoot()->CreateContext(fBase.Get(), nullptr, intl);
  }
  // The language context's single reference is released first, then the data context's
  // dependencies. fEngine is declared before fBase, so it is destroyed after the base context that
  // was built on it.
  ~PreemptiveProcess() {
    if (fContext) fContext->Release();
    if (fBase) fBase->ReleaseDependencies();
  }
  VDBLanguageContext* Context() const { return fContext; }

 private:
  VRefPtr<CStrataContext> fEngine;
  VRefPtr<VDBBaseContext> fBase;
  VDBLanguageContext* fContext = nullptr;  // one reference
};

TEST_F(NamedSelectionTest, PreemptiveProcessesShareTheInterprocessList) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  // The main process stores "<>common" as a copy of {1, 2, 3}, not cut, so any number of uses
  // leave it in place.
  ASSERT_EQ(sel_creselect(Context(), VString("<>common"), kPeople, Selection({1, 2, 3}).Get(), 0, false), 0);
  kelp::VIntlMgr* intl = kelp::VIntlMgr::GetCurrent();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, so each thread keeps its own index while the loop goes on.
    threads.emplace_back([&, t] {
      PreemptiveProcess process(*fHarness, fDatabase.Get(), intl);
      VDBLanguageContext* context = process.Context();
      // A process that cannot get a language context counts as a failure and does no rounds.
      if (!context) {
        ++failures;
        return;
      }
      VDBTableContext* people = context->GetBaseContext()->GetTableContext(kPeople, true);
      // Each thread has its own interprocess name, so only "common" is contended.
      VString own = VString("<>own") + VString(std::to_string(t).c_str());
      for (int round = 0; round < kRounds; ++round) {
        // Every process replaces and uses the common one while the others do.
        if (sel_useselect(context, VString("<>common"), round % 2 == 0) != 0) ++failures;
        if (people->CountSelectedRecords() != 3) ++failures;
        if (sel_creselect(context, VString("<>common"), kPeople) != 0) ++failures;
        // Cutting leaves the thread's People context without a selection, and using the cut name
        // through the other marker both restores it and removes the name again.
        if (sel_moveselect(context, own, kPeople) != 0) ++failures;
        if (sel_useselect(context, kLozenge + own.SubString(2, own.GetLength() - 2), true) != 0) ++failures;
        if (VRefPtr<VNamedSelection> common = sel_GetNamedSelection(context, VString("<>common"))) {
          if (common->Count() != 3 || common->GetRecordNumber(2, context->GetBaseContext()) != 3) ++failures;
        } else {
          ++failures;
        }
      }
    });
  }
  // All threads are joined before the counts and the root's list are read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<VString> names;
  // Every thread's own name was cut and then used, so "common" is the only name left in the root's
  // list.
  Context()->GetRoot()->GetNamedSelectionList(false)->GetNames(names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].ToUTF8(), "common");
}

}  // namespace

TEST_F(NamedSelectionTest, ACutInterprocessSelectionGoesToOneProcessOnly) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  kelp::VIntlMgr* intl = kelp::VIntlMgr::GetCurrent();
  std::vector<std::unique_ptr<PreemptiveProcess>> processes;
  for (int t = 0; t < kThreads; ++t) {
    // The processes are made once, before any thread runs, and are reused in every round.
    processes.push_back(std::make_unique<PreemptiveProcess>(*fHarness, fDatabase.Get(), intl));
    ASSERT_TRUE(processes.back()->Context());
  }
  for (int round = 0; round < kRounds; ++round) {
    // Each round stores a new cut "<>once" in the root's list for the threads to race for.
    ASSERT_EQ(sel_creselect(Context(), VString("<>once"), kPeople, Selection({4, 5, 6}).Get(), 0, true), 0);
    std::atomic<int> start{0};
    std::vector<int16_t> results(kThreads);
    std::vector<int32_t> counts(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        VDBLanguageContext* context = processes[size_t(t)]->Context();
        // Every thread waits until all of them have started, so their uses of "<>once" overlap as
        // closely as possible.
        ++start;
        while (start.load() < kThreads) std::this_thread::yield();
        // Use is asked for without go-to; each thread's result and People count are stored at its
        // own index.
        results[size_t(t)] = sel_useselect(context, VString("<>once"), false);
        counts[size_t(t)] = context->GetBaseContext()->GetTableContext(kPeople, true)->CountSelectedRecords();
      });
    }
    for (auto& thread : threads) thread.join();
    // Exactly one thread may get the cut selection, with its 3 records; every other one must find
    // the name already gone.
    int winners = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (results[size_t(t)] == 0) {
        ++winners;
        EXPECT_EQ(counts[size_t(t)], 3) << round;
      } else {
        EXPECT_EQ(results[size_t(t)], kNamedSelectionErr_Missing) << round;
      }
    }
    EXPECT_EQ(winners, 1) << round;
  }
}
