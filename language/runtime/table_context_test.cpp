// Table contexts: the base navigation and deletion over a selection, the statistics of an empty
// selection, the current and null records, and the inert context's answers.
#include "language/runtime/table_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/value/array_elements.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/transfer_settings.h"
#include "data/user_set.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/form_list.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;

namespace {

// A context over a selection of record numbers that logs the operations the base class calls.
class ScriptedContext : public VDBTableContext {
 public:
  ScriptedContext(VStrataTableProxy* table, std::vector<int32_t> selection)
      : VDBTableContext(nullptr, table), fSelection(std::move(selection)) {}

  int32_t CountSelectedRecords() override { return int32_t(fSelection.size()); }
  int32_t GetCurrentSelectedRecordNumber() override { return fPosition; }
  int32_t GetCurrentLoadedRecordNumber() override { return fLoaded; }
  int32_t GetRecordNumber(int32_t position) override {
    return position >= 0 && position < CountSelectedRecords() ? fSelection[position] : -1;
  }
  bool GotoSelectedRecord(int32_t position, uint32_t) override {
    Log("goto " + std::to_string(position));
    fPosition = position;
    fLoaded = GetRecordNumber(position);
    return true;
  }
  bool NextRecordAfterEndSelection() override {
    Log("after end");
    fPosition = CountSelectedRecords();
    fLoaded = -1;
    return true;
  }
  bool UnloadCurrentRecord(bool keepPosition) override {
    Log(keepPosition ? "unload keep" : "unload");
    fLoaded = -1;
    if (!keepPosition) fPosition = -1;
    return true;
  }
  bool DeleteSelectedRecord(int32_t position, uint32_t) override {
    Log("delete at " + std::to_string(position));
    fSelection.erase(fSelection.begin() + position);
    return true;
  }
  bool DeleteRecord(int32_t number) override {
    Log("delete " + std::to_string(number));
    return true;
  }
  void ReduceCurrentSelection(int32_t count) override {
    Log("reduce " + std::to_string(count));
    fSelection.resize(size_t(count));
  }

  void Log(const std::string& what) { fLog += (fLog.empty() ? "" : ", ") + what; }

  std::vector<int32_t> fSelection;
  int32_t fPosition = -1;
  int32_t fLoaded = -1;
  std::string fLog;
};

class TableContextTest : public ::testing::Test {
 protected:
  // The program installs the data floor's user sets with the language's services; these tests make
  // table contexts without the program.
  void SetUp() override {
    InstallUserSetMaker();
    ASSERT_TRUE(fDb.IsReady());
  }
  VRefPtr<ScriptedContext> Scripted(std::vector<int32_t> selection, int32_t position, int32_t loaded) {
    auto context = VRefPtr<ScriptedContext>::Adopt(new ScriptedContext(fDb.Table("T"), std::move(selection)));
    context->fPosition = position;
    context->fLoaded = loaded;
    return context;
  }

  structure_test::TestDatabase fDb{{{"T",
                                     {{"Real", kStrataField_Real},
                                      {"Duration", kStrataField_Duration},
                                      {"Text", kStrataField_Text},
                                      {"Word", kStrataField_Word},
                                      {"Sub", kStrataField_SubTable, 0, "T_Sub"}}},
                                    {"T_Sub", {{"Master", kStrataField_SubTableKey}, {"Qty", kStrataField_Long}}}}};
};

// Without a base context the new context is read-only, and its current record is the same object
// as its default null record, with no record number loaded.
TEST_F(TableContextTest, ANewContextHoldsItsNullRecordTwice) {
  auto context = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext(nullptr, fDb.Table("T")));
  VDBRecord* null = context->GetDefaultNullRecord();
  EXPECT_EQ(context->GetCurrentRecord(), null);
  EXPECT_EQ(context->GetCurrentLoadedRecordNumber(), -1);
  EXPECT_FALSE(context->IsCurrentRecordLoaded());
  EXPECT_FALSE(context->IsCurrentRecordNew());
  EXPECT_EQ(null->Retain(), 3);  // default and current, and this one
  // Balances the Retain above so the count is back to the context's own two references.
  null->Release();
  EXPECT_EQ(context->GetTableNumber(), fDb.Table("T")->GetTableNumber());
  EXPECT_TRUE(context->IsReadOnly());
  // Reinit puts the current record back to the null record.
  context->Reinit();
  EXPECT_EQ(context->GetCurrentRecord(), null);
}

// Builds a zeroed form resource whose name is length-prefixed: the first byte holds the length and
// the characters follow, so "Entry" gives 5 and then E, n, t, r, y.
rform FormRecord(const char* name) {
  rform record;
  std::memset(&record, 0, sizeof record);
  record.name[0] = uint8_t(std::strlen(name));
  std::memcpy(record.name + 1, name, record.name[0]);
  return record;
}

TEST_F(TableContextTest, ANewContextTakesTheDefaultFormsAndOwnsTheUserSet) {
  ASSERT_TRUE(fDb.Resources());
  int32_t projectID = 0;
  std::vector<int32_t> tableIDs;
  // Opening the form lists with project 0 and no table IDs gives the database the table and
  // project lists fetched next.
  fDb.Database()->OpenFormLists(projectID, tableIDs);
  VStrataTableProxy* table = fDb.Table("T");
  VFormList* forms = fDb.Database()->GetTableFormList(table);
  VFormList* projectForms = fDb.Database()->GetProjectFormList();
  ASSERT_TRUE(forms && projectForms);
  ASSERT_TRUE(forms->AddFormWithLegacyInfo(12, FormRecord("Entry"), nullptr));
  ASSERT_TRUE(forms->AddFormWithLegacyInfo(13, FormRecord("Listing"), nullptr));
  int32_t input = 12, output = 13;
  // The output form is passed first: 13 becomes the table's default output form and 12 its default
  // input form.
  ASSERT_TRUE(forms->SetDefaultForms(&output, &input));
  ASSERT_TRUE(projectForms->AddFormWithLegacyInfo(40, FormRecord("About"), nullptr));
  int32_t about = 40;
  // The project gets only a default input form; the null output leaves it without a default
  // output, so the no-table case expects 0.
  ASSERT_TRUE(projectForms->SetDefaultForms(nullptr, &about));

  auto base = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext(fDb.Database()));
  struct Case {
    const char* what;
    VStrataTableProxy* table;
    int32_t input, output;
    bool userSet;
  } cases[] = {
      {"a table", table, 12, 13, true},
      {"a subtable: its table's forms", table->GetSubTable(5), 12, 13, false},
      {"no table: the project's forms", nullptr, 40, 0, true},
  };
  // A subtable context takes its parent table's forms and has no user set, while a context with no
  // table takes the project's forms and still gets one; the input form always names the context's
  // own table, even a subtable or null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto context = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext(base.Get(), c.table));
    EXPECT_EQ(context->GetInputForm().GetFormNumber(), c.input);
    EXPECT_EQ(context->GetOutputForm().GetFormNumber(), c.output);
    EXPECT_EQ(context->GetInputForm().GetTable(), c.table);
    EXPECT_EQ(context->GetInputForm().GetDatabase(), fDb.Database());
    VNamedSet* set = context->GetUserSet(false);
    ASSERT_EQ(set != nullptr, c.userSet);
    EXPECT_EQ(context->GetUserSet(true), set);  // a subtable never gets one
    if (!set) continue;
    EXPECT_EQ(set->GetName().ToUTF8(), "UserSet");
    EXPECT_EQ(set->GetTableNumber(), context->GetTableNumber());
    // A fresh user set carries user-set flag 1 and no remembered record (-1), and shares the
    // context's table number.
    EXPECT_EQ(set->GetUserSetFlag(), 1);
    EXPECT_EQ(set->GetRememberedRecordID(), -1);
  }

  // Without a database (or a form list) no form is designated.
  auto bare = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext(nullptr, table));
  // Without a base context there is no database to supply default forms.
  EXPECT_FALSE(bare->GetInputForm().IsDefined());
  EXPECT_FALSE(bare->GetOutputForm().IsDefined());
}

TEST_F(TableContextTest, ReinitDropsTheUserSetAndModesButKeepsTheForms) {
  auto context = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext(nullptr, fDb.Table("T")));
  // Designates input form 7 directly; Reinit clears the query, sort and mode state, but this
  // choice survives it.
  context->GetInputForm().UseFormByResourceID(7, nullptr);
  context->SetQueryByFormulaOnServerMode(2);
  context->SetOrderByFormulaOnServerMode(1);
  ChampVar value;
  BuildEmptyCV(kCV_Longint, 0, value);
  // One query line, one user-mode query line on field 4 and one sort line on field 1, so each
  // count checked after Reinit goes from 1 to 0.
  ASSERT_TRUE(context->GetQueryLines().Add(fDb.Table("T"), 4, 13, 0, value));
  ASSERT_TRUE(context->GetUserModeQueryLines().Add(fDb.Table("T"), 4, 13, 0, value));
  ASSERT_TRUE(context->GetSortLines().AddField(fDb.Table("T"), 1, true, 0));
  VNamedSet* first = context->GetUserSet(false);
  ASSERT_TRUE(first);
  // Keeps the first set's stamp to show that the set made after Reinit is a new one.
  uint32_t stamp = first->GetStamp();
  context->Reinit();
  EXPECT_EQ(context->GetUserSet(false), nullptr);
  EXPECT_EQ(context->GetQueryByFormulaOnServerMode(), 0);
  EXPECT_EQ(context->GetOrderByFormulaOnServerMode(), 0);
  EXPECT_EQ(context->GetQueryLines().Count(), 0);
  EXPECT_EQ(context->GetUserModeQueryLines().Count(), 0);
  EXPECT_EQ(context->GetSortLines().Count(), 0);
  EXPECT_EQ(context->GetInputForm().GetFormNumber(), 7);
  EXPECT_EQ(context->GetCurrentRecord(), context->GetDefaultNullRecord());
  // Asking with creation allowed makes a replacement set, which the next non-creating call then
  // returns.
  VNamedSet* second = context->GetUserSet(true);
  ASSERT_TRUE(second);
  EXPECT_NE(second->GetStamp(), stamp);  // every set has its own stamp
  EXPECT_EQ(context->GetUserSet(false), second);
  // ReleaseDependencies lets go of the user set too (the context is then only destroyed).
  context->ReleaseDependencies();
  EXPECT_EQ(context->GetUserSet(false), nullptr);
  context->SetCurrentRecord(nullptr);
}

TEST_F(TableContextTest, WhereQueryFormulasRun) {
  auto base = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext(fDb.Database()));
  // Created through the base context, so the table context reaches the database whose settings
  // decide where query formulas run.
  VDBTableContext* context = base->GetTableContext(fDb.Table("T"), true);
  ASSERT_TRUE(context);
  // Writes the preference as the attribute query_by_formula_on_server under server and then misc,
  // and installs the bag as the database's settings.
  auto setPreference = [&](bool on) {
    auto settings = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
    auto server = VRefPtr<kelp::VValueBag>::Adopt(settings->RetainUniqueElement(kelp::VString("server"), true));
    auto misc = VRefPtr<kelp::VValueBag>::Adopt(server->RetainUniqueElement(kelp::VString("misc"), true));
    misc->SetAttribute(kelp::VString("query_by_formula_on_server"), on);
    fDb.Database()->SetSettings(settings.Get());
  };
  struct Case {
    bool preference;
    uint8_t mode;
    bool onServer;
  } cases[] = {{false, 0, false}, {true, 0, true}, {true, 1, false}, {true, 3, false},
               {false, 2, true},  {true, 2, true}};
  // Mode 0 follows the database preference, modes 1 and 3 keep the formula off the server even
  // with the preference on, and mode 2 sends it to the server even with the preference off.
  for (const Case& c : cases) {
    setPreference(c.preference);
    context->SetQueryByFormulaOnServerMode(c.mode);
    // The streamed preference and mode name the failing case.
    EXPECT_EQ(context->ShouldExecuteQueryFormulaOnServer(), c.onServer) << c.preference << " " << int(c.mode);
  }
  // The order-by mode is only kept.
  context->SetOrderByFormulaOnServerMode(2);
  EXPECT_EQ(context->GetOrderByFormulaOnServerMode(), 2);
  // With no settings at all, mode 0 runs the formula locally.
  fDb.Database()->SetSettings(nullptr);
  context->SetQueryByFormulaOnServerMode(0);
  EXPECT_FALSE(context->ShouldExecuteQueryFormulaOnServer());

  // Remote follows the base context's database.
  EXPECT_FALSE(context->IsRemote());
  // A database built with true is remote, and a table context made through its base context
  // reports remote.
  auto remote = VRefPtr<VQ7Database>::Adopt(new VQ7Database(true));
  auto remoteBase = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext(remote.Get()));
  EXPECT_TRUE(remoteBase->GetTableContext(fDb.Table("T"), true)->IsRemote());
  remoteBase->ReleaseDependencies();
  // A context with neither a base context nor a table is not remote.
  EXPECT_FALSE(VRefPtr<VDBTableContext>::Adopt(new VDBTableContext(nullptr, nullptr))->IsRemote());
}

TEST_F(TableContextTest, Navigation) {
  struct Case {
    const char* what;
    int32_t position;
    bool (VDBTableContext::*move)(uint32_t);
    const char* log;
  } cases[] = {
      {"next inside", 0, &VDBTableContext::NextRecord, "goto 1"},
      {"next from the last", 2, &VDBTableContext::NextRecord, "after end"},
      {"next past the end", 3, &VDBTableContext::NextRecord, ""},
      {"next beyond the end", 4, &VDBTableContext::NextRecord, "unload"},
      {"previous at the first", 0, &VDBTableContext::PreviousRecord, "unload"},
      {"previous", 2, &VDBTableContext::PreviousRecord, "goto 1"},
      {"first", 2, &VDBTableContext::FirstRecord, "goto 0"},
      {"last", -1, &VDBTableContext::LastRecord, "goto 2"},
  };
  // Each case starts from selection 10, 11, 12 at the given position: next from the last position
  // parks past the end, at the end nothing is called, and beyond the end or before the first the
  // record is unloaded and the position reset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto context = Scripted({10, 11, 12}, c.position, -1);
    // Calls the move through the member pointer with options 0; every move reports success, even
    // when it only unloads.
    EXPECT_TRUE((context.Get()->*c.move)(0));
    EXPECT_EQ(context->fLog, c.log);
  }
  // On an empty selection First and Last have no record to go to, so each unloads, and the context
  // counts as both at the end and before the start.
  auto empty = Scripted({}, -1, -1);
  EXPECT_TRUE(empty->FirstRecord(0));
  EXPECT_TRUE(empty->LastRecord(0));
  EXPECT_EQ(empty->fLog, "unload, unload");
  EXPECT_TRUE(empty->EndSelection());
  EXPECT_TRUE(empty->BeforeSelection());
  EXPECT_FALSE(empty->CanFirstRecord());

  // At the last of three positions there is no next record but there is a previous one; only
  // moving the position to 3, the count, makes EndSelection true.
  auto three = Scripted({10, 11, 12}, 2, 12);
  EXPECT_FALSE(three->CanNextRecord());
  EXPECT_TRUE(three->CanPreviousRecord());
  EXPECT_FALSE(three->EndSelection());
  three->fPosition = 3;
  EXPECT_TRUE(three->EndSelection());
}

TEST_F(TableContextTest, DeleteCurrentRecord) {
  struct Case {
    const char* what;
    int32_t position, loaded;
    uint32_t options;
    const char* log;
    size_t remaining;
  } cases[] = {
      {"nothing loaded, no position", -1, -1, 0, "", 3},
      {"nothing loaded, at a position", 1, -1, 0, "delete at 1", 2},
      {"the selected record", 1, 11, 0, "delete at 1, unload keep", 2},
      {"the selected record, options", 1, 11, 1, "delete at 1, unload", 2},
      {"loaded by number, options 2", 1, 40, 2, "delete 40, unload, reduce 0", 0},
      {"loaded by number, options 0", 1, 40, 0, "delete 40, unload", 3},
  };
  // A loaded record that is the one at the position is deleted by position, a different loaded
  // record is deleted by number, and with nothing loaded only the position, if any, is deleted.
  // Options 1 drops the position on unload, and options 2 after a delete by number reduces the
  // selection to 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto context = Scripted({10, 11, 12}, c.position, c.loaded);
    EXPECT_TRUE(context->DeleteCurrentRecord(c.options));
    EXPECT_EQ(context->fLog, c.log);
    EXPECT_EQ(context->fSelection.size(), c.remaining);
  }
}

TEST_F(TableContextTest, StatisticsOfAnEmptySelection) {
  // No base context and no selected records, so each answer is the statistic's empty-selection
  // value.
  auto context = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext(nullptr, fDb.Table("T")));
  struct Case {
    int16_t field;
    EStatisticalFunction function;
    bool answer;
    uint8_t kind;
  } cases[] = {
      {3, kStatistic_Count, true, kCV_Longint}, {1, kStatistic_Average, true, kCV_Real}, {4, kStatistic_Sum, true, kCV_Real},
      {1, kStatistic_StandardDeviation, true, kCV_Boolean},
      {2, kStatistic_Average, true, kCV_Time},
      {3, kStatistic_Average, false, kCV_Undefined},
  };
  // Counting Text answers a longint, averaging or summing Real and Word answers a real, averaging
  // Duration answers a time, and standard deviation answers true but leaves the result alone;
  // averaging Text fails and leaves the result undefined.
  for (const Case& c : cases) {
    // Labels each case as field times 100 plus the function's value, so field 3 gives 300 plus
    // that value.
    SCOPED_TRACE(c.field * 100 + c.function);
    ChampVar result;
    BuildEmptyCV(kCV_Boolean, 0, result);  // left as it is by a function without a numeric answer
    EXPECT_EQ(context->ComputeStatistics(c.field, c.function, &result, nullptr), c.answer);
    EXPECT_EQ(result.kind, c.kind);
  }
}

TEST_F(TableContextTest, TheInertContextsAnswers) {
  // The subtable proxy behind field 5 of T.
  VStrataTableProxy* sub = fDb.Table("T")->GetSubTable(5);
  ASSERT_TRUE(sub);
  auto table = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext_void(nullptr, fDb.Table("T")));
  auto subtable = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext_void(nullptr, sub));
  EXPECT_FALSE(table->IsSubTable());
  EXPECT_TRUE(subtable->IsSubTable());
  // A subtable context reports its parent table's number, not the subtable's.
  EXPECT_EQ(subtable->GetTableNumber(), fDb.Table("T")->GetTableNumber());

  // The calls run while the braced list is initialized, which evaluates them in the listed order;
  // each stored answer is then compared with the expected one.
  VDBTableContext* inert = table.Get();
  kelp::VString json;
  struct Case {
    const char* what;
    bool answer;
    bool expected;
  } cases[] = {
      {"goto record -1", inert->GotoRecord(-1, 0), true},
      {"goto record 0", inert->GotoRecord(0, 0), false},
      {"goto position -1", inert->GotoSelectedRecord(-1, 0), true},
      {"goto position 0", inert->GotoSelectedRecord(0, 0), false},
      {"save", inert->SaveCurrentRecord(0), true},
      {"create", inert->CreateRecord(0), true},
      {"unload", inert->UnloadCurrentRecord(false), true},
      {"delete selected", inert->DeleteSelectedRecord(0, 0), true},
      {"delete current", inert->DeleteCurrentRecord(0), true},
      {"delete by number", inert->DeleteRecord(1), false},
      {"truncate", inert->Truncate(), false},
      {"add to selection", inert->AddRecordToSelection(1), false},
      {"one record select", inert->OneRecordSelect(), true},
      {"read-only", inert->IsReadOnly(), false},
      {"push", inert->PushRecord(), false},
      {"push internally", inert->PushCurrentRecordInternally(), true},
      {"detach", inert->DetachCurrentRecord(), true},
      {"excluded from links", inert->IsExcludedFromAutoLinkActivation(), false},
      {"end of selection", inert->EndSelection(), true},
      {"next (past the end, as the base class)", inert->NextRecord(0), false},
      {"delete the selection", inert->DeleteSelectedRecords(nullptr), true},
      {"delete a set", inert->DeleteRecordsInSet(nullptr, nullptr, nullptr), false},
      {"add a new record", inert->AddNewRecordToSelection(), false},
      {"set automatic relations", inert->SetLinkAutoLoad(1, 1, 1), true},
      {"choose a related record", inert->ChooseManyToOneRecord(false, 1, false, 2, false, nullptr), false},
      {"apply a formula", inert->ApplyFormula(nullptr, nullptr), true},
      {"to JSON", inert->SelectionToJSON(nullptr, nullptr, json), false},
      {"from JSON", inert->JSONToSelection(nullptr, json), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what;
  // Beyond the boolean answers, the inert context reports no record (-1) for every number and
  // position query, and an empty selection.
  EXPECT_EQ(inert->GetSequenceNumber(), -1);
  EXPECT_EQ(inert->GetCurrentSelectedRecordNumber(), -1);
  EXPECT_EQ(inert->GetRecordNumber(0), -1);
  EXPECT_EQ(inert->GetSelectedRecordNumber(0), -1);
  EXPECT_EQ(inert->CountSelectedRecords(), 0);
  EXPECT_EQ(inert->SetCacheWeight(1), kelp::VE_UNIMPLEMENTED);
  // Starts the field at 9 to show that a missing link leaves the output field unwritten.
  int16_t field = 9;
  EXPECT_EQ(inert->GetLinkDestination(1, &field), nullptr);
  EXPECT_EQ(field, 9);
  // Starts the process at 5 to show that the lock query zeroes it while answering 0.
  int32_t process = 5;
  kelp::VString user, host, name;
  EXPECT_EQ(inert->WhoLockedCurrentRecord(&process, nullptr, user, host, name), 0);
  EXPECT_EQ(process, 0);
  ChampVar result;
  // Starts the result as a real so its change to undefined shows that the inert statistics
  // overwrite the result.
  BuildEmptyCV(kCV_Real, 0, result);
  EXPECT_FALSE(inert->ComputeStatistics(1, kStatistic_Count, &result, nullptr));
  EXPECT_EQ(result.kind, kCV_Undefined);
  EXPECT_EQ(inert->SetStrataSelectionFromStream(nullptr, false, 0), kelp::VE_UNIMPLEMENTED);
  EXPECT_EQ(inert->LoadAndInstallCachedRecords(nullptr, 0), kelp::VE_UNIMPLEMENTED);
  EXPECT_EQ(inert->CreateSubTableContext(sub, 5), nullptr);
}

TEST_F(TableContextTest, QueriesSortsAndRelationsAnswerNeutrally) {
  auto base = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext(nullptr, fDb.Table("T")));
  auto inert = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext_void(nullptr, fDb.Table("T")));
  VQueryLines lines;
  VQuerySettings settings;
  VSortLines sorts;
  ChampVar cell;
  BuildEmptyCV(kCV_Undefined, 0, cell);
  VDataSource_value source(&cell, kDSOption_Convert, true);
  VDataSource_array array(&source);
  calcblock block(nullptr, nullptr, 0, nullptr);
  kelp::VString text;
  // The base context without a base fails every query, sort, distinct-value and relation call,
  // while the inert one reports success; both answer -1 when installing a query result, mark no
  // table as an automatic one-to-many target, and keep an empty selection.
  for (VDBTableContext* context : {base.Get(), inert.Get()}) {
    bool ran = context == inert.Get();  // the inert context succeeds without effect
    SCOPED_TRACE(ran ? "inert" : "base");
    EXPECT_EQ(context->Query(nullptr, lines, settings), ran);
    EXPECT_EQ(context->QueryWithArray(nullptr, 1, array, settings), ran);
    EXPECT_EQ(context->QueryByString(nullptr, text, settings, block, nullptr), ran);
    EXPECT_EQ(context->SortCurrentSelection(sorts), ran);
    EXPECT_EQ(context->GetDistinctValues(nullptr, 1, array, nullptr, nullptr), ran);
    EXPECT_EQ(context->GetDistinctAttributePaths(1, array), ran);
    EXPECT_EQ(context->ScanIndex(nullptr, 1, false, settings), ran);
    EXPECT_EQ(context->RelateOneSelection(nullptr, 1, settings), ran);
    EXPECT_EQ(context->RelateManySelection(nullptr, 1, nullptr, settings), ran);
    EXPECT_EQ(context->InstallQueryResult(nullptr, settings, nullptr, nullptr), -1);
    EXPECT_FALSE(context->IsAutoOneToManyLinkTarget(1));
    EXPECT_EQ(context->CountSelectedRecords(), 0);
  }
  // Neither context wrote into the array's cell, so it is still undefined.
  EXPECT_EQ(cell.kind, kCV_Undefined);
}

TEST_F(TableContextTest, QuerySingleAndSelectionToArrays) {
  auto base = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext(nullptr, fDb.Table("T")));
  auto inert = VRefPtr<VDBTableContext>::Adopt(new VDBTableContext_void(nullptr, fDb.Table("T")));
  kelp::VLong value(3);
  int32_t number = 7;
  // The base class fails but still sets the record number to -1, even with no place for the found
  // value.
  EXPECT_FALSE(base->QuerySingle(1, value, false, nullptr, &number));
  EXPECT_EQ(number, -1);
  // Points found at a real value so that the inert context's reset of it to nullptr shows.
  kelp::VValueSingle* found = &value;
  number = 7;
  EXPECT_TRUE(inert->QuerySingle(1, value, false, &found, &number));
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(number, -1);
  // The inert context also accepts null for both outputs.
  EXPECT_TRUE(inert->QuerySingle(1, value, false, nullptr, nullptr));

  // The base class empties every target array; the inert context leaves them alone.
  for (VDBTableContext* context : {base.Get(), inert.Get()}) {
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    // A longint array of 3 elements, so that its emptying by the base class shows; 0 means it was
    // made.
    ASSERT_EQ(NewArray(cell, kCV_LongintArray, 0, 3), 0);
    VDataSource_value source(&cell, kDSOption_Convert, false);
    {
      std::vector<FieldAndSourceArray> arrays(1);
      // The working array is deleted inside this block so that its contents reach the cell before
      // the checks below.
      arrays[0].fArray = new VDataSource_array(&source);
      EXPECT_TRUE(context->SelectionToArrays(arrays, 0, -1));
      delete arrays[0].fArray;
    }
    EXPECT_EQ(cell.kind, kCV_LongintArray);
    // The kind stays a longint array either way; only the base class changes the size, to 0.
    EXPECT_EQ(GetArraySize(cell), context == base.Get() ? 0 : 3);
    effcv(cell);
  }
}

TEST_F(TableContextTest, TheBaseContextKeepsOneContextPerTable) {
  auto base = VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext(fDb.Database()));
  VStrataTableProxy* table = fDb.Table("T");
  // Contexts are made only on request and then reused, one per table; each knows its base context
  // and, having one, is not read-only, and a null table gets none.
  EXPECT_EQ(base->GetTableContext(table, false), nullptr);
  VDBTableContext* context = base->GetTableContext(table, true);
  ASSERT_TRUE(context);
  EXPECT_EQ(base->GetTableContext(table, true), context);
  EXPECT_EQ(context->GetBaseContext(), base.Get());
  EXPECT_FALSE(context->IsReadOnly());
  EXPECT_NE(base->GetTableContext(fDb.Table("T_Sub"), true), context);
  EXPECT_EQ(base->GetTableContext(nullptr, true), nullptr);
}

}  // namespace
