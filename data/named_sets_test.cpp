// Named sets: decorated names and ranges, the lists, the set functions by name on a real database
// (membership, the boolean operations in place, using a set as the current selection), interprocess
// sets shared by processes and combined by preemptive threads.
#include "data/named_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "structure/q7_database.h"
#include "language/runtime/base_context.h"
#include "data/named_lists.h"
#include "data/named_selection.h"
#include "data/strata_base_context.h"
#include "language/runtime/table_context.h"
#include "data/user_set.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_selection.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/mode_interpreted.h"
#include "language/syntax/definition/super_global_symbol.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstream.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "testing/harness/language_harness.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Table numbers of the harness database. The tests build their sets on the customers table; the
// invoices table serves as the second table that makes the calls answer 35.
constexpr int16_t kCustomers = 1;
constexpr int16_t kInvoices = 2;

// Each test gets a fresh harness. fContext is the process under test and fTable is its customers
// table context. A second process of the same root is built only when a test calls OtherProcess.
class NamedSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fHarness = std::make_unique<VLanguageHarness>();
    // The message is streamed only when the assertion fails, so Problems()[0] is read only when
    // the list is not empty.
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    fContext = fHarness->GetContext();
    fBase = fContext->GetBaseContext();
    ASSERT_TRUE(fBase && fBase->GetStrataBaseContext());
    // Every helper below works on this one table context, so its current selection is the one that
    // Numbers reads and that the sets are built from.
    fTable = fBase->GetTableContext(kCustomers, true);
    ASSERT_TRUE(fTable);
  }
  void TearDown() override {
    // The second process is released before the harness, whose database and root it was made from:
    // first the language context, then the base context, then the engine context, which is the
    // reverse of the order OtherProcess made them in.
    fOther = nullptr;
    fOtherBase = nullptr;
    fOtherEngine = nullptr;
    fHarness.reset();
  }

  // Saves count new customers and selects every customer, the first loaded.
  void MakeRecords(VDBTableContext* table, int count) {
    // An ASSERT failing inside this void helper returns only from the helper. The test goes on
    // with fewer records, and its later checks then fail on the counts.
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(table->CreateRecord(0));
      ASSERT_TRUE(table->SaveCurrentRecord(0));
    }
    // The tests rely on the table starting empty. After MakeRecords(fTable, 5), positions 0 to 4
    // of the selection hold exactly the five new records.
    table->AllRecords(0);
  }
  // The record numbers at the given positions of the current selection.
  std::vector<int32_t> Numbers(std::initializer_list<int32_t> positions) {
    std::vector<int32_t> numbers;
    // Record numbers are read through the selection, so no test assumes how the engine numbers
    // records. For example, Numbers({0, 2}) gives the numbers of the first and third selected
    // customers.
    for (int32_t position : positions) numbers.push_back(fTable->GetRecordNumber(position));
    return numbers;
  }
  // A set's records, in order.
  static std::vector<int32_t> Records(VNamedSet* set) {
    // The engine fills sLONG values; they are copied into int32_t so they compare directly with
    // the vectors built by Numbers. A null set gives an empty vector, which is also what a missing
    // name gives through the overload below.
    std::vector<kelp::sLONG> out;
    if (set) set->FillArrayOfLongs(out, -1);
    return std::vector<int32_t>(out.begin(), out.end());
  }
  // The name is resolved exactly as ens_GetNamedSet resolves it, so decorated names such as "<>C"
  // and case variants such as "userset" reach the right list.
  std::vector<int32_t> Records(const char* name) { return Records(ens_GetNamedSet(fContext, VString(name)).Get()); }
  // Creates a process set of customers holding the given records.
  void MakeSet(const char* name, std::vector<int32_t> records, int32_t recordID = -1, int32_t position = -1) {
    // Creating an empty set replaces any set of that name. Loops that call MakeSet for each case
    // therefore start every round from new objects, whatever the previous round changed in place.
    ASSERT_EQ(ens_createemptyset(fContext, VString(name), kCustomers), 0);
    for (int32_t record : records) ASSERT_EQ(ens_addtoset(fContext, VString(name), kCustomers, record, true), 0);
    VRefPtr<VNamedSet> set = ens_GetNamedSet(fContext, VString(name));
    ASSERT_TRUE(set);
    // -1 means no remembered record or position. These are the values ens_useset restores and that
    // ens_melange and ens_copyset carry over, as the later tests check.
    set->SetRememberedRecordID(recordID);
    set->SetRememberedPosition(position);
  }
  // A second process of the same root: a context over an engine context of its own.
  VDBLanguageContext* OtherProcess() {
    // The second process is made once and cached. It shares the harness root, and with it the
    // interprocess list, but gets a process list and table contexts of its own.
    if (fOther) return fOther.Get();
    // The objects returned by RetainManager, NewContext, RetainBaseContext, new and CreateContext
    // are adopted rather than retained again. Only the engine context, the base context and the
    // language context are kept in fields.
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fOtherEngine = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
    auto engine = VRefPtr<CStrataBaseContext>::Adopt(
        fOtherEngine->RetainBaseContext(fHarness->GetDatabase()->GetStrataBase(), true));
    fOtherBase = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext_strata(fHarness->GetDatabase(), engine.Get()));
    fOther = VRefPtr<VDBLanguageContext>::Adopt(
        fHarness->GetRoot()->CreateContext(fOtherBase.Get(), nullptr, kelp::VIntlMgr::GetCurrent()));
    return fOther.Get();
  }

  // fContext, fBase and fTable are raw pointers taken from the harness in SetUp and never released
  // here. They stay valid only until TearDown destroys the harness.
  std::unique_ptr<VLanguageHarness> fHarness;
  VDBLanguageContext* fContext = nullptr;
  VDBBaseContext* fBase = nullptr;
  VDBTableContext* fTable = nullptr;
  VRefPtr<CStrataContext> fOtherEngine;
  VRefPtr<VDBBaseContext> fOtherBase;
  VRefPtr<VDBLanguageContext> fOther;
};

// ------------------------------------------------------------------------------------------------
// Names

TEST_F(NamedSetsTest, DecoratedNamesOnALocalDatabase) {
  // The marker is the prefix that ens_GetDecoratedName writes for interprocess names. The cases
  // below build their expected decorated names from it instead of spelling the prefix out.
  VString marker;
  InsertSuperGlobalSymbol(marker);
  ASSERT_FALSE(marker.IsEmpty());
  // Each name is parsed into a range and a plain name, then decorated again. Both interprocess
  // spellings come back in the marker form. A lone "<" is not a prefix. "UserSets" is a process
  // set because the whole name must match. On a local database "$A" stays a process set with its
  // "$" kept.
  struct Case {
    std::u16string name;
    ENamedSetRange range;
    std::u16string plain;
    std::u16string decorated;  // ens_GetDecoratedName of the range and plain name
  } cases[] = {
      {u"", eNamedSetRange_Process, u"", u""},
      {u"A", eNamedSetRange_Process, u"A", u"A"},
      {u"$A", eNamedSetRange_Process, u"$A", u"$A"},  // "$" names a client set on a remote client only
      {u"\u25CAA", eNamedSetRange_InterProcess, u"A", marker.View().data() + std::u16string(u"A")},
      {u"<>A", eNamedSetRange_InterProcess, u"A", marker.View().data() + std::u16string(u"A")},
      {u"<", eNamedSetRange_Process, u"<", u"<"},
      {u"UserSet", eNamedSetRange_Client, u"UserSet", u"UserSet"},
      {u"userset", eNamedSetRange_Client, u"userset", u"userset"},
      {u"USERSET", eNamedSetRange_Client, u"USERSET", u"USERSET"},
      {u"UserSets", eNamedSetRange_Process, u"UserSets", u"UserSets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VString(c.name).ToUTF8());
    // The output is preset to a non-empty value to show that parsing always overwrites it. The
    // empty name must come back as "", not as "untouched".
    VString plain("untouched");
    EXPECT_EQ(ens_GetRangeFromDecoratedName(fContext, VString(c.name), &plain), c.range);
    EXPECT_EQ(plain, VString(c.plain));
    VString decorated;
    ens_GetDecoratedName(c.range, plain, decorated);
    EXPECT_EQ(decorated, VString(c.decorated));
  }
  VString kept("kept");
  // 7 is none of the three ranges, so the output string is left as it was.
  ens_GetDecoratedName(7, VString("A"), kept);
  EXPECT_EQ(kept, VString("kept"));
  VString client;
  // Decorating the client range adds "$" even though a local database parses "$A" as a process
  // set. For client names, decorating and then parsing is therefore no round trip here.
  ens_GetDecoratedName(eNamedSetRange_Client, VString("A"), client);
  EXPECT_EQ(client, VString("$A"));

  // Both interprocess spellings reach one set; an empty name is a process set like any other.
  ASSERT_EQ(ens_createemptyset(fContext, VString(u"\u25CAA"), kCustomers), 0);
  EXPECT_EQ(ens_GetNamedSet(fContext, VString("<>A")), ens_GetNamedSet(fContext, VString(u"\u25CAA")));
  EXPECT_FALSE(ens_GetNamedSet(fContext, VString("A")));
  // An empty name is accepted, and the set keeps the table it was created for, here invoices.
  ASSERT_EQ(ens_createemptyset(fContext, VString(""), kInvoices), 0);
  ASSERT_TRUE(ens_GetNamedSet(fContext, VString("")));
  EXPECT_EQ(ens_GetNamedSet(fContext, VString(""))->GetTableNumber(), kInvoices);
}

TEST_F(NamedSetsTest, ListsKeepSetsByNameAndStampEveryStoreAndDelete) {
  // The list is made with true. Storing a set in it turns on the set's locking, as the
  // interprocess list does. The process list checked further down reports IsShared false.
  auto list = VRefPtr<VNamedSetList>::Adopt(new VNamedSetList(true));
  auto a = VRefPtr<VNamedSet>::Adopt(VNamedSet::Create(kCustomers, VString("beta")));
  auto b = VRefPtr<VNamedSet>::Adopt(VNamedSet::Create(kCustomers, VString("Alpha")));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->IsThreadSafe());
  // Three stores bump the stamp by two: the null store changes neither the names nor the stamp.
  uint32_t stamp = list->GetStamp();
  list->SetNamedSet(a.Get());
  list->SetNamedSet(b.Get());
  list->SetNamedSet(nullptr);
  EXPECT_EQ(list->GetStamp(), stamp + 2);
  EXPECT_TRUE(a->IsThreadSafe());  // the interprocess list locks its sets
  std::vector<VString> names{VString("stale")};
  // GetNames replaces the vector's content ("stale" is gone) and gives the names in name order,
  // not in the order they were stored.
  list->GetNames(names);
  EXPECT_EQ(names, (std::vector<VString>{VString("Alpha"), VString("beta")}));
  EXPECT_EQ(list->GetNamedSet(VString("ALPHA")), b);  // names match without case

  // Deleting a name that is not stored still changes the stamp.
  EXPECT_FALSE(list->DeleteNamedSet(VString("gamma")));
  // The stamp counts every delete call, found or not: +3 after a miss, +4 after a hit.
  EXPECT_EQ(list->GetStamp(), stamp + 3);
  EXPECT_TRUE(list->DeleteNamedSet(VString("BETA")));
  EXPECT_EQ(list->GetStamp(), stamp + 4);
  EXPECT_FALSE(list->GetNamedSet(VString("beta")));
  EXPECT_EQ(a->GetName(), VString("beta"));  // a holder keeps a valid, detached set

  // The table numbers of server sets are kept by name in the same list. An unknown name answers 0,
  // and names are matched without regard to case.
  EXPECT_EQ(list->GetServerSetTableNo(VString("x")), 0);
  list->SetServerSetTableNo(VString("x"), 3);
  EXPECT_EQ(list->GetServerSetTableNo(VString("X")), 3);

  // The functions: 39 for a missing list or set; the process list is made on the first store.
  VNamedSetList* process = fContext->GetNamedSetList(false);
  uint32_t before = process ? process->GetStamp() : 0;
  // ens_deleteset answers 39 for the missing name. Its stamp effect shows up only when the process
  // list already existed, as the check below verifies.
  EXPECT_EQ(ens_deleteset(fContext, VString("none")), 39);
  EXPECT_EQ(ens_DeleteNamedSet(fContext, eNamedSetRange_InterProcess, VString("none")), 39);
  if (process) { EXPECT_EQ(process->GetStamp(), before + 1); }
  ens_SetLocalNamedSet(fContext, eNamedSetRange_Process, nullptr);
  // The same object a is now held by the standalone list and by the process list. Storing in the
  // process list creates that list on first use.
  ens_SetLocalNamedSet(fContext, eNamedSetRange_Process, a.Get());
  process = fContext->GetNamedSetList(false);
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->IsShared());
  // A process-range lookup finds a through a case-insensitive name. The interprocess list never
  // received it.
  EXPECT_EQ(ens_GetLocalNamedSet(fContext, eNamedSetRange_Process, VString("BETA")), a);
  EXPECT_FALSE(ens_GetLocalNamedSet(fContext, eNamedSetRange_InterProcess, VString("beta")));
  EXPECT_EQ(ens_DeleteNamedSet(fContext, eNamedSetRange_Process, VString("beta")), 0);
}

// ------------------------------------------------------------------------------------------------
// Set functions

TEST_F(NamedSetsTest, MembershipCountsAndTheirErrors) {
  MakeRecords(fTable, 5);
  std::vector<int32_t> records = Numbers({0, 1, 2, 3, 4});
  // A set from the current selection remembers the current record and position.
  ASSERT_EQ(ens_createset(fContext, VString("S"), kCustomers, fTable->GetStrataSelection(), records[0], 0), 0);
  int32_t count = -1;
  EXPECT_EQ(ens_cardinal(fContext, VString("S"), &count), 0);
  EXPECT_EQ(count, 5);
  // A missing set answers 39 and still writes 0 into the count.
  EXPECT_EQ(ens_cardinal(fContext, VString("missing"), &count), 39);
  EXPECT_EQ(count, 0);

  // 35 for a set of another table leaves it unchanged; 39 for a missing set.
  uint32_t stamp = ens_GetNamedSet(fContext, VString("S"))->GetStamp();
  EXPECT_EQ(ens_addtoset(fContext, VString("S"), kInvoices, records[0], false), 35);
  EXPECT_EQ(ens_removeall(fContext, VString("S"), kInvoices), 35);
  EXPECT_EQ(ens_addtoset(fContext, VString("missing"), kCustomers, records[0], true), 39);
  EXPECT_EQ(ens_removeall(fContext, VString("missing"), kCustomers), 39);
  EXPECT_EQ(ens_GetNamedSet(fContext, VString("S"))->GetStamp(), stamp);
  EXPECT_EQ(Records("S"), records);

  // Removing one record (add false) raises the stamp by exactly one.
  EXPECT_EQ(ens_addtoset(fContext, VString("S"), kCustomers, records[1], false), 0);
  EXPECT_EQ(ens_GetNamedSet(fContext, VString("S"))->GetStamp(), stamp + 1);
  bool in = true;
  // Position 1 holds records[1], which was just removed, so the loaded record is not in the set.
  ASSERT_TRUE(fTable->GotoSelectedRecord(1, 0));
  EXPECT_EQ(ens_isdedans_currentrecord(fContext, VString("S"), &in), 0);
  EXPECT_FALSE(in);
  ASSERT_TRUE(fTable->GotoSelectedRecord(2, 0));
  EXPECT_EQ(ens_isdedans_currentrecord(fContext, VString("S"), &in), 0);
  EXPECT_TRUE(in);
  // A new record, not yet saved, stands for the record at the current position.
  ASSERT_TRUE(fTable->CreateRecord(0));
  EXPECT_EQ(ens_isdedans_currentrecord(fContext, VString("S"), &in), 0);
  EXPECT_TRUE(in);
  // A missing set answers 39 and resets the output flag to false.
  EXPECT_EQ(ens_isdedans_currentrecord(fContext, VString("missing"), &in), 39);
  EXPECT_FALSE(in);
  fTable->UnloadCurrentRecord(false);

  // removeall empties the set but keeps it: the count answers 0 with success. Only ens_deleteset
  // removes the name, and a second delete answers 39.
  EXPECT_EQ(ens_removeall(fContext, VString("S"), kCustomers), 0);
  EXPECT_EQ(ens_cardinal(fContext, VString("S"), &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ens_deleteset(fContext, VString("S")), 0);
  EXPECT_EQ(ens_deleteset(fContext, VString("S")), 39);
}

TEST_F(NamedSetsTest, CreationReplacesAndATableWithoutEngineStoresNothing) {
  MakeRecords(fTable, 3);
  std::vector<int32_t> records = Numbers({0, 1, 2});
  MakeSet("S", {records[0]});
  VRefPtr<VNamedSet> old = ens_GetNamedSet(fContext, VString("S"));

  // A new set under an existing name is a new object with a new stamp; the holder keeps the old one.
  ASSERT_EQ(ens_createset(fContext, VString("s"), kCustomers, fTable->GetStrataSelection(), records[2], 2), 0);
  VRefPtr<VNamedSet> replaced = ens_GetNamedSet(fContext, VString("S"));
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, old);
  EXPECT_NE(replaced->GetStamp(), old->GetStamp());
  // The old holder still sees its single record. Replacing a set does not change the object that
  // was replaced.
  EXPECT_EQ(Records(old.Get()), std::vector<int32_t>{records[0]});
  EXPECT_EQ(Records(replaced.Get()), records);
  EXPECT_EQ(replaced->GetRememberedRecordID(), records[2]);
  EXPECT_EQ(replaced->GetRememberedPosition(), 2);

  // Null selections and sets make empty sets.
  ASSERT_EQ(ens_createset(fContext, VString("E"), kCustomers, static_cast<CStrataSelection*>(nullptr), 4, 1), 0);
  ASSERT_TRUE(ens_GetNamedSet(fContext, VString("E")));
  EXPECT_EQ(ens_GetNamedSet(fContext, VString("E"))->Count(), 0);
  EXPECT_EQ(ens_GetNamedSet(fContext, VString("E"))->GetRememberedRecordID(), 4);
  ASSERT_EQ(ens_createset(fContext, VString("E"), kCustomers, static_cast<CStrataSet*>(nullptr), -1, -1), 0);
  EXPECT_EQ(ens_GetNamedSet(fContext, VString("E"))->Count(), 0);

  // A given engine set is wrapped, not copied.
  CStrataSet* engine = VStrataTableProxy::CreateSet(GetCritHandle(kCustomers));
  ASSERT_TRUE(engine);
  engine->SetOrClear(records[1], true);
  ASSERT_EQ(ens_createset(fContext, VString("W"), kCustomers, engine, -1, -1), 0);
  // The test's reference is released right after creation. W still shows records[1], so the named
  // set holds a reference of its own to the engine set.
  engine->Release();
  EXPECT_EQ(Records("W"), std::vector<int32_t>{records[1]});

  // A table number that names no table: no engine set, so nothing is stored and the name is freed.
  EXPECT_EQ(ens_createemptyset(fContext, VString("N"), 99), 0);
  EXPECT_FALSE(ens_GetNamedSet(fContext, VString("N")));
  EXPECT_EQ(ens_createset(fContext, VString("S"), 99, static_cast<CStrataSet*>(nullptr), -1, -1), 0);
  EXPECT_FALSE(ens_GetNamedSet(fContext, VString("S")));
  // The five-argument Create with a null engine set also answers null. The empty set that
  // ens_createset builds for a null argument does not come from this Create call.
  EXPECT_FALSE(VNamedSet::Create(99, VString("N")));
  EXPECT_FALSE(VNamedSet::Create(kCustomers, VString("N"), nullptr, -1, -1));
}

TEST_F(NamedSetsTest, CombiningInPlaceAndIntoANewSet) {
  MakeRecords(fTable, 6);
  // In every case A holds r0 to r3 (remembering r0 at position 0) and B holds r2 to r5
  // (remembering r4 at position 2). Difference is always first minus second, even when the result
  // is stored in B. The result always remembers A's record r0. Operation 9 answers 0 and leaves B
  // as it was.
  std::vector<int32_t> r = Numbers({0, 1, 2, 3, 4, 5});
  struct Case {
    const char* what;
    int32_t operation;
    const char* result;  // "A", "B" or a new name
    std::vector<int32_t> expected;
    int32_t rememberedID;  // of the result
  } cases[] = {
      {"intersection into a new set", kNamedSet_Intersection, "R", {r[2], r[3]}, r[0]},
      {"union into the first", kNamedSet_Union, "A", {r[0], r[1], r[2], r[3], r[4], r[5]}, r[0]},
      {"union into the second", kNamedSet_Union, "B", {r[0], r[1], r[2], r[3], r[4], r[5]}, r[0]},
      {"difference into the first", kNamedSet_Difference, "A", {r[0], r[1]}, r[0]},
      {"difference into the second: first minus second", kNamedSet_Difference, "B", {r[0], r[1]}, r[0]},
      {"intersection into the second", kNamedSet_Intersection, "<>B", {r[2], r[3]}, r[0]},
      {"an unknown operation computes nothing", 9, "B", {r[2], r[3], r[4], r[5]}, r[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeSet("A", {r[0], r[1], r[2], r[3]}, r[0], 0);
    MakeSet("B", {r[2], r[3], r[4], r[5]}, r[4], 2);
    // Deleting R makes the new-set case build a fresh result every round. The 39 answered when R
    // is absent is ignored.
    ens_deleteset(fContext, VString("R"));
    VRefPtr<VNamedSet> a = ens_GetNamedSet(fContext, VString("A"));
    VRefPtr<VNamedSet> b = ens_GetNamedSet(fContext, VString("B"));
    // The second operand given by an interprocess name lives in the other list.
    if (c.result[0] == '<') ens_SetLocalNamedSet(fContext, eNamedSetRange_InterProcess, b.Get());
    ASSERT_EQ(
        ens_melange(fContext, c.operation, VString("A"), VString(c.result[0] == '<' ? "<>B" : "B"), VString(c.result)),
        0);
    VRefPtr<VNamedSet> result = ens_GetNamedSet(fContext, VString(c.result));
    ASSERT_TRUE(result);
    EXPECT_EQ(Records(result.Get()), c.expected);
    EXPECT_EQ(result->GetRememberedRecordID(), c.rememberedID);
    if (c.result[0] == 'A') { EXPECT_EQ(result, a); }
    if (c.result[0] == 'B' || c.result[0] == '<') { EXPECT_EQ(result, b); }
    // A result built under a new name has no remembered position. For union and difference stored
    // in B, B's position 2 is cleared to -1.
    if (c.result[0] == 'R') { EXPECT_EQ(result->GetRememberedPosition(), -1); }
    if ((c.operation == kNamedSet_Union || c.operation == kNamedSet_Difference) && c.result[0] == 'B') {
      EXPECT_EQ(result->GetRememberedPosition(), -1);
    }
    // The interprocess entry is removed so that no later round finds an old "<>B". In the other
    // rounds this answers 39, which is ignored.
    ens_DeleteNamedSet(fContext, eNamedSetRange_InterProcess, VString("B"));
  }

  // Missing operands and operands of two tables.
  MakeSet("A", {r[0]});
  ASSERT_EQ(ens_createemptyset(fContext, VString("I"), kInvoices), 0);
  // A missing first or second operand answers 39. Operands of two tables answer 35. In all of
  // these cases R is not created and A is unchanged.
  EXPECT_EQ(ens_melange(fContext, kNamedSet_Union, VString("A"), VString("missing"), VString("R")), 39);
  EXPECT_EQ(ens_melange(fContext, kNamedSet_Union, VString("missing"), VString("A"), VString("R")), 39);
  EXPECT_EQ(ens_melange(fContext, kNamedSet_Union, VString("A"), VString("I"), VString("R")), 35);
  EXPECT_FALSE(ens_GetNamedSet(fContext, VString("R")));
  EXPECT_EQ(Records("A"), std::vector<int32_t>{r[0]});

  // A set combined with itself.
  EXPECT_EQ(ens_melange(fContext, kNamedSet_Difference, VString("A"), VString("A"), VString("A")), 0);
  EXPECT_TRUE(Records("A").empty());

  // A null other set: the toolbox error 3, nothing changes.
  VRefPtr<VNamedSet> a = ens_GetNamedSet(fContext, VString("A"));
  // Called directly, the set methods report a null operand as error 3 of the Kelp component.
  // CopyFromNamedSet reports it by answering false.
  EXPECT_EQ(a->And(nullptr), kelp::MakeVError(kelp::kCOMPONENT_KELP, 3));
  EXPECT_EQ(a->Or(static_cast<CStrataSet*>(nullptr)), kelp::MakeVError(kelp::kCOMPONENT_KELP, 3));
  EXPECT_FALSE(a->CopyFromNamedSet(nullptr));
}

TEST_F(NamedSetsTest, CopyingASetByName) {
  MakeRecords(fTable, 3);
  std::vector<int32_t> r = Numbers({0, 1, 2});
  MakeSet("A", {r[1], r[2]}, r[2], 1);
  // A process set is copied into the interprocess list. The copy gets the plain name "C", the same
  // records, and the remembered record and position.
  ASSERT_EQ(ens_copyset(fContext, VString("A"), VString("<>C")), 0);
  VRefPtr<VNamedSet> a = ens_GetNamedSet(fContext, VString("A"));
  VRefPtr<VNamedSet> copy = ens_GetNamedSet(fContext, VString("<>C"));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, a);
  EXPECT_EQ(copy->GetName(), VString("C"));
  EXPECT_EQ(Records(copy.Get()), Records(a.Get()));
  EXPECT_EQ(copy->GetRememberedRecordID(), r[2]);
  EXPECT_EQ(copy->GetRememberedPosition(), 1);
  // The copy is a new object whose locking is on because it lives in the interprocess list.
  // Changing the source afterwards leaves the copy's count at 2.
  EXPECT_TRUE(copy->IsThreadSafe());
  a->Unset(r[1]);  // the copy is independent
  EXPECT_EQ(copy->Count(), 2);
  // A missing source answers 39 and does not create the destination.
  EXPECT_EQ(ens_copyset(fContext, VString("missing"), VString("D")), 39);
  EXPECT_FALSE(ens_GetNamedSet(fContext, VString("D")));

  // The user set's copy keeps its plain name in the process list.
  VNamedSet* userSet = fTable->GetUserSet(true);
  ASSERT_TRUE(userSet);
  userSet->Set(r[0]);
  // Copying the table's user set under "UserSet" puts it in the client range. That range uses the
  // process list, and a case-insensitive lookup of "userset" finds it.
  EXPECT_EQ(userSet->CopyToNamedSet(fContext, VString("UserSet")), 0);
  EXPECT_EQ(ens_GetLocalNamedSet(fContext, eNamedSetRange_Client, VString("UserSet"))->Count(), 1);
  EXPECT_EQ(Records("userset"), std::vector<int32_t>{r[0]});
}

TEST_F(NamedSetsTest, UsingASetFindsItsRememberedRecord) {
  MakeRecords(fTable, 5);
  std::vector<int32_t> r = Numbers({0, 1, 2, 3, 4});
  // The remembered position is tried first, then the remembered record number, then the first
  // record. An empty set answers -1 and loads nothing. With no remembered record the answer is -1,
  // yet the first record (r2) is loaded.
  struct Case {
    const char* what;
    std::vector<int32_t> records;
    int32_t rememberedID, rememberedPosition;
    int32_t position;      // answered, and the current position
    int32_t loadedRecord;  // -1: no record loaded
  } cases[] = {
      {"the remembered position holds the record", {r[1], r[3], r[4]}, r[3], 1, 1, r[3]},
      {"the record moved: found by its number", {r[1], r[3], r[4]}, r[4], 0, 2, r[4]},
      {"the record left: the first record", {r[1], r[3]}, r[2], 1, 0, r[1]},
      {"no remembered record", {r[2], r[4]}, -1, -1, -1, r[2]},
      {"an empty set: no position and no record", {}, r[2], 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeSet("U", c.records, c.rememberedID, c.rememberedPosition);
    // Position 0 is loaded before every case so that no record left by an earlier round decides
    // the result.
    ASSERT_TRUE(fTable->GotoSelectedRecord(0, 0));
    int16_t table = 0;
    int32_t position = 99;
    ASSERT_EQ(ens_useset(fContext, VString("U"), true, &table, &position), 0);
    EXPECT_EQ(table, kCustomers);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(fTable->CountSelectedRecords(), int32_t(c.records.size()));
    EXPECT_EQ(fTable->GetCurrentLoadedRecordNumber(), c.loadedRecord);
    // The current position is max(position, 0). In the case with no remembered record, the answer
    // is -1 while position 0 is current.
    if (c.loadedRecord != -1) { EXPECT_EQ(fTable->GetCurrentSelectedRecordNumber(), std::max(c.position, 0)); }
  }
  // Without the go-to flag the selection changes and the position is answered only.
  MakeSet("U", {r[0], r[2]}, r[2], 1);
  fTable->AllRecords(0);
  int32_t position = -5;
  // Without gotoRecord, the position is still answered: r2 sits at position 1 of {r0, r2}. A null
  // outTable is allowed.
  ASSERT_EQ(ens_useset(fContext, VString("U"), false, nullptr, &position), 0);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(fTable->CountSelectedRecords(), 2);
  // A missing set answers 39 and leaves the selection at the two records set just before.
  EXPECT_EQ(ens_useset(fContext, VString("missing"), true, nullptr, nullptr), 39);
  EXPECT_EQ(fTable->CountSelectedRecords(), 2);
}

TEST_F(NamedSetsTest, SetsAndTheCurrentSelection) {
  MakeRecords(fTable, 5);
  std::vector<int32_t> r = Numbers({0, 1, 2, 3, 4});
  auto set = VRefPtr<VNamedSet>::Adopt(VNamedSet::Create(kCustomers, VString("S")));
  ASSERT_TRUE(set);
  uint32_t stamp = set->GetStamp();
  // Filling from the current selection raises the stamp by one, like every other change counted
  // below.
  set->SetAllFromCurrentSelection(fBase);
  EXPECT_EQ(Records(set.Get()), r);
  EXPECT_EQ(set->GetStamp(), stamp + 1);

  set->UnsetAll();
  // SetRange takes selection positions. (1, 2) adds r1 and r2. Across UnsetAll and the three
  // SetRange calls the stamp rises by four, reaching stamp + 5.
  set->SetRange(fBase, 1, 2);
  EXPECT_EQ(Records(set.Get()), (std::vector<int32_t>{r[1], r[2]}));
  set->SetRange(fBase, 4, 4);
  set->SetRange(fBase, 3, 99);  // past the end: nothing added, the stamp still rises
  EXPECT_EQ(Records(set.Get()), (std::vector<int32_t>{r[1], r[2], r[4]}));
  EXPECT_EQ(set->GetStamp(), stamp + 5);
  // Next accepts a number that is not in the set, r3, and gives the following member, r4. Past the
  // last member it answers -1.
  EXPECT_EQ(set->Next(r[3]), r[4]);
  EXPECT_EQ(set->Next(r[4] + 1), -1);

  ASSERT_TRUE(fTable->GotoSelectedRecord(0, 0));
  // The selection becomes the three members in record order. The record loaded at position 0 is
  // unloaded, so no record is current.
  set->CopyToCurrentSelection(fBase);
  EXPECT_EQ(fTable->CountSelectedRecords(), 3);
  EXPECT_EQ(fTable->GetCurrentLoadedRecordNumber(), -1);
  EXPECT_EQ(fTable->GetRecordNumber(2), r[4]);

  // The engine set handed over: the named set keeps a new empty one.
  CStrataSet* taken = set->ForgetStrataSet();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->CountMarkedRecords(), 3);
  taken->Release();
  EXPECT_EQ(set->Count(), 0);
  set->Set(r[0]);
  set->DeAllocate();
  EXPECT_EQ(set->Count(), 0);

  // Stream and array forms.
  set->Set(r[1]);
  set->Set(r[3]);
  kelp::VMemoryStream stream;
  ASSERT_EQ(stream.OpenWriting(), kelp::VE_OK);
  // The written stream reads back into a fresh engine set of the same table with the same two
  // marks.
  ASSERT_EQ(set->WriteToStream(stream), kelp::VE_OK);
  stream.CloseWriting();
  auto back = VRefPtr<CStrataSet>::Adopt(VStrataTableProxy::CreateSet(GetCritHandle(kCustomers)));
  ASSERT_EQ(stream.OpenReading(), kelp::VE_OK);
  ASSERT_EQ(back->ReadFromStream(stream), kelp::VE_OK);
  stream.CloseReading();
  EXPECT_EQ(back->CountMarkedRecords(), 2);
  std::vector<kelp::uBYTE> bits;
  // The bit array covers r3 + 1 bits rounded up to bytes: if r3 were 11, 12 bits give 11 / 8 + 1 =
  // 2 bytes. The bit of record r1 is bit r1 % 8 of byte r1 / 8.
  set->FillArrayOfBits(bits, r[3] + 1);
  ASSERT_EQ(bits.size(), size_t(r[3] / 8 + 1));
  EXPECT_TRUE(bits[size_t(r[1] / 8)] & (1 << (r[1] % 8)));
  kelp::VError err = kelp::VE_OK;
  // The clone is independent: clearing the named set afterwards leaves the clone's two records.
  auto clone = VRefPtr<CStrataSet>::Adopt(set->CloneStrataSet(&err));
  ASSERT_TRUE(clone);
  set->UnsetAll();
  EXPECT_EQ(clone->CountMarkedRecords(), 2);
}

TEST_F(NamedSetsTest, SetsFromNamedSelections) {
  MakeRecords(fTable, 5);
  std::vector<int32_t> r = Numbers({0, 1, 2, 3, 4});
  VRefPtr<VNamedSelection> selection =
      VNamedSelection::Create(kCustomers, VString("sel"), fTable->GetStrataSelection(), 2, false);
  ASSERT_TRUE(selection);
  // A set made from a named selection takes all five records. A null named selection makes it
  // empty, which gives the range cases below an empty S to start from.
  ASSERT_EQ(ens_createset(fContext, VString("S"), kCustomers, selection.Get(), r[2], 2), 0);
  EXPECT_EQ(Records("S"), r);
  ASSERT_EQ(ens_createset(fContext, VString("S"), kCustomers, static_cast<VNamedSelection*>(nullptr), -1, -1), 0);
  EXPECT_TRUE(Records("S").empty());

  struct Case {
    const char* what;
    const char* name;
    int16_t table;
    VNamedSelection* selection;
    int32_t first, last;
    int16_t answer;
    std::vector<int32_t> records;  // of S afterwards
  } cases[] = {
      {"positions 1 to 2", "S", kCustomers, selection.Get(), 1, 2, 0, {r[1], r[2]}},
      {"and 4, kept with them", "S", kCustomers, selection.Get(), 4, 4, 0, {r[1], r[2], r[4]}},
      {"a range past the end adds nothing", "S", kCustomers, selection.Get(), 3, 9, 0, {r[1], r[2], r[4]}},
      {"no named selection", "missing", kCustomers, nullptr, 0, 0, 0, {r[1], r[2], r[4]}},
      {"no set", "missing", kCustomers, selection.Get(), 0, 0, 39, {r[1], r[2], r[4]}},
      {"another table", "S", kInvoices, selection.Get(), 0, 0, 35, {r[1], r[2], r[4]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ens_addrangetoset(fContext, VString(c.name), c.table, c.selection, c.first, c.last), c.answer);
    EXPECT_EQ(Records("S"), c.records);
  }
}

// ------------------------------------------------------------------------------------------------
// Interprocess sets

TEST_F(NamedSetsTest, InterprocessSetsAreSharedByProcesses) {
  MakeRecords(fTable, 4);
  std::vector<int32_t> r = Numbers({0, 1, 2, 3});
  // <>A holds all four records and remembers r1 at position 1.
  ASSERT_EQ(ens_createset(fContext, VString("<>A"), kCustomers, fTable->GetStrataSelection(), r[1], 1), 0);
  MakeSet("local", {r[0]});
  VDBLanguageContext* other = OtherProcess();
  ASSERT_TRUE(other);
  // The second process does not see the first process's "local", but both processes read and write
  // the interprocess sets, whichever spelling is used.
  EXPECT_FALSE(ens_GetNamedSet(other, VString("local")));  // process sets stay in their process
  ASSERT_EQ(ens_createemptyset(other, VString(u"\u25CAB"), kCustomers), 0);
  ASSERT_EQ(ens_addtoset(other, VString("<>B"), kCustomers, r[2], true), 0);
  ASSERT_EQ(ens_melange(other, kNamedSet_Difference, VString("<>A"), VString("<>B"), VString("<>C")), 0);

  // The first process reads the result computed by the second process: A minus B, which is
  // everything but r2.
  EXPECT_EQ(Records("<>C"), (std::vector<int32_t>{r[0], r[1], r[3]}));
  int32_t position = -1;
  // Using <>A in the second process changes that process's own customers selection and loaded
  // record. Position 1 gives r1.
  ASSERT_EQ(ens_useset(other, VString("<>A"), true, nullptr, &position), 0);
  EXPECT_EQ(position, 1);
  VDBTableContext* otherTable = other->GetBaseContext()->GetTableContext(kCustomers, true);
  EXPECT_EQ(otherTable->CountSelectedRecords(), 4);
  EXPECT_EQ(otherTable->GetCurrentLoadedRecordNumber(), r[1]);
}

// Two preemptive processes combining the same two interprocess sets in opposite roles, many times.
TEST_F(NamedSetsTest, OppositeCombinationsInThreadsBothFinish) {
  MakeRecords(fTable, 64);
  // Both sets start with all 64 customers. Being interprocess, both have locking on, as the
  // assertion checks.
  ASSERT_EQ(ens_createset(fContext, VString("<>A"), kCustomers, fTable->GetStrataSelection(), -1, -1), 0);
  ASSERT_EQ(ens_createset(fContext, VString("<>B"), kCustomers, fTable->GetStrataSelection(), -1, -1), 0);
  VRefPtr<VNamedSet> a = ens_GetNamedSet(fContext, VString("<>A"));
  VRefPtr<VNamedSet> b = ens_GetNamedSet(fContext, VString("<>B"));
  ASSERT_TRUE(a && b && a->IsThreadSafe() && b->IsThreadSafe());
  constexpr int kRounds = 3000;
  auto run = [&](VDBLanguageContext* context, const char* first, const char* second) {
    // The answers are ignored. The test checks only that both threads finish, and that A's stamp
    // rose at least once per round, since thread one changes A in place in every round.
    for (int i = 0; i < kRounds; ++i) {
      // In place: the result is the first operand, so that each thread locks its first set first.
      ens_melange(context, kNamedSet_Union, VString(first), VString(second), VString(first));
      ens_melange(context, kNamedSet_Intersection, VString(first), VString(second), VString(first));
      ens_melange(context, kNamedSet_Difference, VString(second), VString(first), VString(first));
    }
  };
  VDBLanguageContext* other = OtherProcess();
  ASSERT_TRUE(other);
  // Thread one writes A, reading B. Thread two writes B, reading A, through its own process.
  std::thread one(run, fContext, "<>A", "<>B");
  std::thread two(run, other, "<>B", "<>A");
  one.join();
  two.join();
  EXPECT_GE(a->GetStamp(), uint32_t(kRounds));
}

}  // namespace
