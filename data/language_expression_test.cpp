// Language expressions run by the engine: queries and sorts through the engine, the owning-process
// check, read-only tables during a run, borrowed parameters, the stream form, and the relation scan
// through a table context that reports automatic relations.
#include "data/language_expression.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/strata_base_context.h"
#include "data/strata_table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/mode_interpreted.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Builds a three-table database on disk (People with Name and Age, then Towns, then Visits,
// numbered 1 to 3 in that order) and installs it as the application database. It runs a language
// harness over it and ties the harness's language context to the process of its engine context, so
// that expressions called on fCtx find their owning process. Every test starts with six people.
class LanguageExpressionTest : public testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp only leaves SetUp; gtest then skips the test body.
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-language-expression");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}, {"Age", kStrataField_Long}}},
                          {"Towns", {{"Name", kStrataField_String, 40}}},
                          {"Visits", {{"Town", kStrataField_String, 40}}}};
    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, "Expressions", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    VQ7Database::SetApplicationDatabase(fDatabase.Get());
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
    // Problems() is indexed only when it is not empty, because the message is streamed only when
    // the assertion fails.
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    fData = fHarness->GetContext()->GetBaseContext();
    ASSERT_NE(fData, nullptr);
    fCtx = fData->GetStrataBaseContext();
    ASSERT_NE(fCtx, nullptr);
    // The process's engine context carries its language context, as a process's does.
    fCtx->GetContextOwner()->SetLanguageContext(fHarness->GetContext());
    // The people are saved in order, so the person of age n has record id n-1: record 3 is p4,
    // aged 4.
    for (int32_t age : {1, 2, 3, 4, 5, 6}) AddPerson("p" + std::to_string(age), age);
  }
  // Undoes SetUp in reverse. The process lets go of the harness's language context before the
  // harness is destroyed. The application database is cleared only if it is still the one this
  // fixture installed.
  void TearDown() override {
    if (fCtx) fCtx->GetContextOwner()->SetLanguageContext(nullptr);
    fHarness.reset();
    if (VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  VRefPtr<CStrataTable> Table(int16_t number) {
    // RetainNthTable hands back a reference that Adopt takes over, so each call's table is
    // released when the VRefPtr goes.
    return VRefPtr<CStrataTable>::Adopt(fDatabase->GetStrataBase()->RetainNthTable(number));
  }
  void AddPerson(const std::string& name, int32_t age) {
    auto record = VRefPtr<CStrataRecord>::Adopt(Table(1)->NewRecord(fCtx));
    record->SetString(1, VString(name.c_str()));
    record->SetLong(2, age);
    // An ASSERT inside this helper only returns from it, and the test continues.
    ASSERT_TRUE(record->Save());
  }
  calcrec** Tokens(const std::string& text, int16_t table = 1) {
    // Tokenizes the text for the given table against the fixture database. The handle returned is
    // owned by whoever builds an expression from it.
    return ParserTokenize(fDatabase->GetCritHandle(table), VString(text.c_str()), fDatabase.Get(), false, false);
  }
  VRefPtr<VDBLanguageExpression> Expression(const std::string& text, int16_t table = 1) {
    // Uses the constructor without parameters. The expression takes over the formula handle, so
    // the test never disposes of it.
    return VRefPtr<VDBLanguageExpression>::Adopt(new VDBLanguageExpression(VString("db"), Tokens(text, table)));
  }
  VRefPtr<CStrataRecord> Load(int64_t id, CStrataBaseContext* ctx = nullptr) {
    // Loads the record read-only in ctx, or in the fixture's engine context when no ctx is given.
    return VRefPtr<CStrataRecord>::Adopt(Table(1)->LoadRecord(id, kStrataLoad_ReadOnly, ctx ? ctx : fCtx, true, 0));
  }
  // The number of people the expression selects through the engine.
  int64_t CountMatches(StrataLanguageExpression* expression) {
    // Runs a query made of the expression alone over People. It answers -1 when ExecuteQuery gives
    // no selection, which is how a query that met an error shows.
    auto query = VRefPtr<CStrataQuery>::Adopt(Table(1)->NewQuery());
    EXPECT_TRUE(query->AddExpression(expression));
    auto selection = VRefPtr<CStrataSelection>::Adopt(Table(1)->ExecuteQuery(query.Get(), fCtx));
    return selection ? selection->CountRecordsInSelection(fCtx) : -1;
  }

  std::string fFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  VDBBaseContext* fData = nullptr;
  CStrataBaseContext* fCtx = nullptr;
};

// Every even age matches (2, 4, 6 gives 3). Ages above 2 except p5 leave 3, 4 and 6. 1=1 matches
// all 6 people. A longint or a text result never matches, because ExecuteForQuery accepts only
// kCV_Boolean true.
TEST_F(LanguageExpressionTest, OnlyABooleanTrueMatchesAQuery) {
  struct Case {
    const char* formula;
    int64_t matches;
  } cases[] = {
      {"[People]Age%2=0", 3},
      {"([People]Age>2) & ([People]Name#\"p5\")", 3},
      {"1=1", 6},
      {"1=0", 0},
      {"1", 0},  // a longint 1 is no boolean
      {"\"x\"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CountMatches(Expression(c.formula).Get()), c.matches) << c.formula;
}

// A run resolves its tables and fields once: each field of the formula keeps its own table, and a
// call on a record of another table, or a new run, resolves again.
TEST_F(LanguageExpressionTest, ARunReadsEachFieldOfItsOwnTable) {
  // Saves the first Towns record, Lyon. Nothing makes it current in the process.
  auto town = VRefPtr<CStrataRecord>::Adopt(Table(2)->NewRecord(fCtx));
  town->SetString(1, VString("Lyon"));
  ASSERT_TRUE(town->Save());
  // [Towns]Name has the number of [People]Name: read through People it would never be empty.
  EXPECT_EQ(CountMatches(Expression("(Text length([Towns]Name)=0) & ([People]Age>3)").Get()), 3);

  // A People field and a Towns field in one formula. Each field reads its own table's current
  // record, and only the record's table is made current.
  auto expression = Expression("[People]Name+\"/\"+[Towns]Name");
  void* data = nullptr;
  kelp::VError error = kelp::VE_OK;
  auto text = [&](CStrataRecord* record) {
    std::unique_ptr<kelp::VValueSingle> value(expression->Execute(fCtx, data, record, error));
    VString out;
    if (value) value->GetString(out);
    return out.ToUTF8();
  };
  // Both calls are in one run: the second call finds fRun already set for fCtx and table 1, and so
  // does not resolve the table again.
  EXPECT_EQ(text(Load(0).Get()), "p1/");
  EXPECT_EQ(text(Load(1).Get()), "p2/");
  // Same run, a record of Towns: Towns is the table made current now.
  auto loaded = VRefPtr<CStrataRecord>::Adopt(Table(2)->LoadRecord(0, kStrataLoad_ReadOnly, fCtx, true, 0));
  // The record's table number changes, so Evaluate resolves the table context again. Now Towns
  // gets the engine record and People reads empty.
  EXPECT_EQ(text(loaded.Get()), "/Lyon");
  // Drops fRun and makes the Towns default null record current. The next People call therefore
  // starts a new run, and its Towns field reads empty again.
  expression->ResetSelectionsAndRecords(fCtx, data, 2, error);
  EXPECT_EQ(text(Load(2).Get()), "p3/");
  // Leaves People on its default null record, so no record of this test stays current in the
  // process.
  expression->ResetSelectionsAndRecords(fCtx, data, 1, error);
}

TEST_F(LanguageExpressionTest, ExecuteAnswersTheValueWithTheRecordCurrentAndRestoresTheProcessRecord) {
  // Record 0 is made the process's own current record, to check that Evaluate's push and pull
  // leave it in place.
  VDBTableContext* people = fData->GetTableContext(int16_t(1), true);
  ASSERT_TRUE(people->GotoRecord(0, 0));
  VDBRecord* before = people->GetCurrentRecord();
  auto expression = Expression("[People]Age*10");
  void* data = nullptr;
  kelp::VError error = kelp::VE_OK;
  // Evaluate makes record 3, which is age 4, current only during the call. The result is a new
  // value that the unique_ptr deletes, as the engine would.
  std::unique_ptr<kelp::VValueSingle> value(expression->Execute(fCtx, data, Load(3).Get(), error));
  ASSERT_TRUE(value) << std::hex << error;
  EXPECT_EQ(error, kelp::VE_OK);
  EXPECT_EQ(value->GetLong(), 40);  // record 3 is the fourth person
  // ioData is passed by reference but never written by the expression.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(people->GetCurrentRecord(), before);
  // The read-only count raised for the run has come back down to zero.
  EXPECT_FALSE(fData->AreAllTablesReadOnly());

  // A sort through the engine on the same key, descending.
  auto all = VRefPtr<CStrataSelection>::Adopt(Table(1)->SelectAllRecords(fCtx));
  auto criteria = VRefPtr<CStrataSortingCriteria>::Adopt(Table(1)->NewSortingCriteria());
  // The key is -Age, so the result puts position p at age 7-p: 6 first, 1 last.
  ASSERT_TRUE(criteria->AddExpression(Expression("-[People]Age").Get(), nullptr, true));
  ASSERT_TRUE(all->SortSelectionWithExpressions(criteria.Get(), nullptr, fCtx));
  for (int64_t position = 1; position <= 6; ++position)
    EXPECT_EQ(Load(all->GetSelectedRecordID(position, fCtx))->GetLong(2), 7 - position) << position;
}

TEST_F(LanguageExpressionTest, ACallFromAnotherProcessesEngineContextRunsNothing) {
  // Each run of the method adds one to an interprocess counter, which starts at zero, so the
  // counter shows whether the formula ran.
  fHarness->AddMethod("Count run", "<>runs:=<>runs+1\n$0:=(1=1)");
  ChampVar zero;
  BuildEmptyCV(kCV_Real, 0, zero);
  fHarness->SetVar("<>runs", zero);
  auto expression = Expression("Count run");
  // A new engine context of the database that no language process owns, so OwningBaseContext
  // rejects it.
  auto other = VRefPtr<CStrataBaseContext>::Adopt(fDatabase->GetStrataBase()->NewContext());
  void* data = nullptr;
  // The error starts as a value other than OK, to show that ExecuteForQuery resets it even when
  // nothing runs.
  kelp::VError error = kelp::MakeVError(kelp::kCOMPONENT_KELP, 77);
  EXPECT_FALSE(expression->ExecuteForQuery(other.Get(), data, Load(1, other.Get()).Get(), error));
  EXPECT_EQ(error, kelp::VE_OK);
  // Nothing ran, so Execute has no value to convert and reports kVE_ExpressionNoValue rather than
  // OK.
  EXPECT_EQ(expression->Execute(other.Get(), data, Load(1, other.Get()).Get(), error), nullptr);
  EXPECT_EQ(error, kVE_ExpressionNoValue);
  EXPECT_EQ(fHarness->Var("<>runs"), "0r");
  // Its own process runs it.
  EXPECT_TRUE(expression->ExecuteForQuery(fCtx, data, Load(1).Get(), error));
  EXPECT_EQ(fHarness->Var("<>runs"), "1r");
}

TEST_F(LanguageExpressionTest, AFormulaErrorReachesTheEngineAsALanguageError) {
  // $0 is set to true first, then the second line raises a runtime error. The test expects the
  // formula to fail.
  fHarness->AddMethod("Fail", "$0:=(1=1)\n$0:=$0+1");
  auto expression = Expression("Fail");
  void* data = nullptr;
  kelp::VError error = kelp::VE_OK;
  // Collects the thrown errors without showing them. Evaluate throws a VErrorQ7_generic with the
  // same code it returns, so the context contains the answered error.
  kelp::StErrorContextInstaller errors(false);
  EXPECT_FALSE(expression->ExecuteForQuery(fCtx, data, Load(1).Get(), error));
  ASSERT_NE(error, kelp::VE_OK);
  EXPECT_EQ(kelp::ComponentOfError(error), kCOMPONENT_Q7RT);
  EXPECT_TRUE(errors.GetContext().Contains(error));
  // The read-only count is lowered before the error is handed on, so a failing formula leaves no
  // table read-only.
  EXPECT_FALSE(fData->AreAllTablesReadOnly());
  // The query that meets the error fails.
  EXPECT_EQ(CountMatches(expression.Get()), -1);
}

TEST_F(LanguageExpressionTest, AFormulaThatChangesARecordThroughAMethodFindsItReadOnly) {
  // The method changes the current record of People and saves it.
  std::vector<std::string> seen;
  // Replaces the command "Test none" with a hook. The hook records the read-only state the formula
  // meets, then tries to rename and save the current person.
  fHarness->SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link*) {
    VDBTableContext* people = fData->GetTableContext(int16_t(1), false);
    // Towns is asked for with creation, since no call has made its context yet. It is read-only
    // too, because IncrementAllTablesReadOnly covers every table of the process.
    VDBTableContext* towns = fData->GetTableContext(int16_t(2), true);
    seen.push_back(std::string(people->IsReadOnly() ? "ro" : "rw") + (towns->IsReadOnly() ? " ro" : " rw") +
                   (people->IsCurrentRecordReadOnly() ? " record-ro" : " record-rw"));
    ChampVar name;
    VStringToCV(VString("changed"), name);
    people->GetCurrentRecord()->SetFieldValue(1, name, 2);
    people->SaveCurrentRecord(0);
  });
  fHarness->AddMethod("Rename", "Test none\n$0:=(1=1)");
  // All six still match: the method ends by answering true whatever the save did.
  EXPECT_EQ(CountMatches(Expression("Rename").Get()), 6);
  ASSERT_EQ(seen.size(), 6u);
  for (const std::string& state : seen) EXPECT_EQ(state, "ro ro record-ro");
  for (int64_t id = 0; id < 6; ++id) {
    VString name;
    Load(id)->GetString(1, name);
    // No save went through. Each stored name is still p1 to p6.
    EXPECT_NE(name.ToUTF8(), "changed") << id;
  }
  EXPECT_FALSE(fData->AreAllTablesReadOnly());
  EXPECT_FALSE(fData->GetTableContext(int16_t(1), false)->IsReadOnly());
}

// Each record of a query is met through its own objects as long as the formula holds on to them:
// what it keeps (the record as the language sees it, or the engine's record) still reads that record
// after the query has moved on.
TEST_F(LanguageExpressionTest, WhatAFormulaKeepsOfARecordStaysThatRecord) {
  // References the hook keeps. A kept wrapper has a reference count above one, so Evaluate does
  // not keep it as the spare for the next record.
  std::vector<VRefPtr<VDBRecord>> wrappers;
  std::vector<VRefPtr<CStrataRecord>> records;
  bool keepWrappers = true;
  fHarness->SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link*) {
    VDBRecord* current = fData->GetTableContext(int16_t(1), false)->GetCurrentRecord();
    if (keepWrappers)
      wrappers.emplace_back(current);
    else
      records.emplace_back(current->GetStrataRecord());
  });
  // Every other record kept, so that the ones in between may be reused.
  fHarness->AddMethod("Keep", "If ([People]Age%2=0)\nTest none\nEnd if\n$0:=([People]Age%2=0)");
  auto name = [](CStrataRecord* record) {
    VString text;
    if (record) record->GetString(1, text);
    return text.ToUTF8();
  };
  auto expression = Expression("Keep");
  EXPECT_EQ(CountMatches(expression.Get()), 3);
  ASSERT_EQ(wrappers.size(), 3u);
  for (size_t i = 0; i < wrappers.size(); ++i) {
    // Kept wrapper i belongs to id 2i+1, named p(2i+2). For example, i=1 gives id 3 and p4: a
    // later record did not overwrite it.
    EXPECT_EQ(wrappers[i]->GetRecordNumber(), int32_t(2 * i + 1)) << i;
    EXPECT_EQ(name(wrappers[i]->GetStrataRecord()), "p" + std::to_string(2 * i + 2)) << i;
  }
  // Second pass keeps the engine records instead. Their wrappers are left unreferenced and become
  // spares that let go of the record. The engine record then lives on only through the test's
  // reference.
  keepWrappers = false;
  EXPECT_EQ(CountMatches(expression.Get()), 3);
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i]->GetID(), int64_t(2 * i + 1)) << i;
    EXPECT_EQ(name(records[i].Get()), "p" + std::to_string(2 * i + 2)) << i;
  }
}

TEST_F(LanguageExpressionTest, BorrowedParametersAreReadAndOutliveTheExpression) {
  // Three cells: cell 0 is not a parameter, $1 is the longint 3 and $2 is the text p3. The cells
  // belong to the test.
  char** cells = nouvhandle(int64_t(3 * sizeof(ChampVar)), 0);
  ASSERT_NE(cells, nullptr);
  ChampVar* cell = reinterpret_cast<ChampVar*>(*cells);
  BuildEmptyCV(kCV_Undefined, 0, cell[0]);
  BuildEmptyCV(kCV_Longint, 0, cell[1]);
  CVSet<int32_t>(cell[1], kCVOff_Payload, 3);
  VStringToCV(VString("p3"), cell[2]);
  {
    auto expression = VRefPtr<VDBLanguageExpression>::Adopt(
        new VDBLanguageExpression(VString("db"), Tokens("([People]Age=$1) & ([People]Name=$2)"), 2, cells));
    EXPECT_FALSE(expression->OwnsParameters());
    EXPECT_EQ(expression->GetParameterCount(), 2);
    EXPECT_EQ(CountMatches(expression.Get()), 1);
  }
  // The caller's cells are intact once the expression is gone.
  EXPECT_EQ(reinterpret_cast<ChampVar*>(*cells)[1].kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(reinterpret_cast<ChampVar*>(*cells)[1], kCVOff_Payload), 3);
  VString text;
  CVToString(reinterpret_cast<ChampVar*>(*cells)[2], text);
  EXPECT_EQ(text.ToUTF8(), "p3");
  int32_t count = 3;
  // The caller frees its own cells, all 3 of them, once nothing borrows them any more.
  effcv_array(&cells, &count);
}

TEST_F(LanguageExpressionTest, TheStreamFormRoundTripsAndACutStreamGivesNoExpression) {
  // A single parameter, $1 = 4, in borrowed cells that outlive the original expression.
  char** cells = nouvhandle(int64_t(2 * sizeof(ChampVar)), 0);
  ChampVar* cell = reinterpret_cast<ChampVar*>(*cells);
  BuildEmptyCV(kCV_Undefined, 0, cell[0]);
  BuildEmptyCV(kCV_Longint, 0, cell[1]);
  CVSet<int32_t>(cell[1], kCVOff_Payload, 4);
  auto original = VRefPtr<VDBLanguageExpression>::Adopt(
      new VDBLanguageExpression(VString("host-db"), Tokens("[People]Age>=$1"), 1, cells));

  for (bool swapped : {false, true}) {
    kelp::VMemoryStream out;
    // Writing and reading both swap or both do not, so the foreign byte order is checked as well
    // as the native one.
    out.SetNeedSwap(swapped);
    ASSERT_EQ(out.OpenWriting(), kelp::VE_OK);
    ASSERT_EQ(original->PutInto(out), kelp::VE_OK);
    out.CloseWriting();
    std::vector<kelp::uBYTE> bytes(out.GetDataPtr(), out.GetDataPtr() + out.GetDataSize());

    kelp::VConstPtrStream in(bytes.data(), bytes.size());
    in.SetNeedSwap(swapped);
    ASSERT_EQ(in.OpenReading(), kelp::VE_OK);
    kelp::VError ignored = kelp::VE_OK;
    // Creator reads the description, the formula and the parameters. Its private constructor makes
    // the new expression own the parameters it read.
    auto read = VRefPtr<StrataLanguageExpression>::Adopt(VDBLanguageExpression::Creator(&in, ignored));
    ASSERT_TRUE(read) << swapped;
    auto* expression = dynamic_cast<VDBLanguageExpression*>(read.Get());
    ASSERT_NE(expression, nullptr);
    EXPECT_EQ(expression->GetDatabaseID().ToUTF8(), "host-db");
    EXPECT_TRUE(expression->OwnsParameters());
    EXPECT_EQ(expression->GetParameterCount(), 1);
    VString a, b;
    original->GetDescription(a);
    expression->GetDescription(b);
    EXPECT_EQ(a.ToUTF8(), b.ToUTF8());
    EXPECT_FALSE(a.IsEmpty());
    // The expression read back still runs: ages 4, 5 and 6 are at least $1.
    EXPECT_EQ(CountMatches(read.Get()), 3);  // ages 4, 5 and 6

    // Every cut of the stream (inside the description, the formula or the parameters) is refused.
    for (size_t size = 0; size < bytes.size(); ++size) {
      // Every prefix shorter than the whole stream, including the empty one, is offered. Creator
      // frees what it read and answers null.
      kelp::VConstPtrStream cut(bytes.data(), size);
      cut.SetNeedSwap(swapped);
      ASSERT_EQ(cut.OpenReading(), kelp::VE_OK);
      // The errors of a cut read are collected in this context and not shown.
      kelp::StErrorContextInstaller quiet(false);
      EXPECT_EQ(VDBLanguageExpression::Creator(&cut, ignored), nullptr) << size;
    }
  }
  kelp::VError ignored = kelp::VE_OK;
  EXPECT_EQ(VDBLanguageExpression::Creator(nullptr, ignored), nullptr);
  // The original borrows the cells, so it is released before they are freed.
  original = nullptr;
  int32_t count = 2;
  effcv_array(&cells, &count);
}

TEST_F(LanguageExpressionTest, ACompiledFormulaIsNeverWritten) {
  calcrec** formula = Tokens("[People]Age>1");
  (*formula)->length = -1;  // the mark of a compiled formula
  auto expression = VRefPtr<VDBLanguageExpression>::Adopt(new VDBLanguageExpression(VString("db"), formula));
  kelp::VMemoryStream out;
  ASSERT_EQ(out.OpenWriting(), kelp::VE_OK);
  EXPECT_EQ(expression->PutInto(out), kVE_DB_CannotBeStreamed);
  EXPECT_EQ(kelp::ComponentOfError(kVE_DB_CannotBeStreamed), kelp::MakeOsType("dbmg"));
  // Nothing at all was written: the description is not put before the refusal.
  EXPECT_EQ(out.GetPos(), 0);
}

TEST(FormulaStreamTest, RecordsRoundTripInBothByteOrdersAndBadSizesAreRefused) {
  ASSERT_TRUE(VLanguageHarness::LoadLanguage());
  // A formula with a field, two operations and a text and a real constant, so that the swapped
  // form differs from the native one.
  VQ7FormulaBuilder builder;
  builder.PutField(1, 2);
  builder.PutOperation(5);
  builder.PutConstant(VString("a text"));
  builder.PutOperation(8);
  builder.PutConstant(2.5);
  calcrec** formula = builder.Create();
  ASSERT_NE(formula, nullptr);
  const int64_t size = gethsize(reinterpret_cast<char**>(formula));
  std::vector<char> original(*reinterpret_cast<char**>(formula), *reinterpret_cast<char**>(formula) + size);

  for (bool swapped : {false, true}) {
    kelp::VMemoryStream out;
    out.SetNeedSwap(swapped);
    ASSERT_EQ(out.OpenWriting(), kelp::VE_OK);
    ASSERT_EQ(wWriteCalcToStream(&out, formula), kelp::VE_OK);
    // A null formula is written as a record of size 0.
    ASSERT_EQ(wWriteCalcToStream(&out, nullptr), kelp::VE_OK);
    out.CloseWriting();
    // The written line is unchanged.
    EXPECT_EQ(std::vector<char>(*reinterpret_cast<char**>(formula), *reinterpret_cast<char**>(formula) + size),
              original);
    // A foreign-order record holds the tokens swapped.
    EXPECT_EQ(swapped, std::memcmp(out.GetDataPtr() + 4, original.data(), original.size()) != 0);

    kelp::VConstPtrStream in(out.GetDataPtr(), out.GetDataSize());
    in.SetNeedSwap(swapped);
    ASSERT_EQ(in.OpenReading(), kelp::VE_OK);
    calcrec** read = nullptr;
    ASSERT_EQ(wReadCalcFromStream(&in, 0, &read), kelp::VE_OK);
    ASSERT_NE(read, nullptr);
    // Reading swaps back, so the line read in either order equals the native bytes.
    EXPECT_EQ(std::vector<char>(*reinterpret_cast<char**>(read), *reinterpret_cast<char**>(read) + size), original);
    DisposeFormula(read);
    // Size 0 reads back as an empty record, not as a missing one.
    ASSERT_EQ(wReadCalcFromStream(&in, 0, &read), kelp::VE_OK);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(gethsize(reinterpret_cast<char**>(read)), 0);
    DisposeFormula(read);
  }

  // Sizes from outside: negative, beyond the maximum, beyond the bytes left, shorter than a header.
  for (int32_t bad : {-1, kMaxFormulaStreamSize + 1, 64, 8}) {
    // The size is copied in the native order, then 40 bytes follow. That makes 64 exceed what is
    // left.
    std::vector<char> bytes(4 + 40, 0);
    std::memcpy(bytes.data(), &bad, 4);
    kelp::VConstPtrStream in(bytes.data(), bytes.size());
    ASSERT_EQ(in.OpenReading(), kelp::VE_OK);
    // Starts from a pointer that is not null, so the check below shows that a refused read sets it
    // to null itself.
    calcrec** read = reinterpret_cast<calcrec**>(&bytes);
    kelp::StErrorContextInstaller quiet(false);
    EXPECT_NE(wReadCalcFromStream(&in, 0, &read), kelp::VE_OK) << bad;
    EXPECT_EQ(read, nullptr) << bad;
  }
  DisposeFormula(formula);
}

// ------------------------------------------------------------------------------------------------
// The relation scan, through a table context that reports automatic relations of People: to Towns
// (many-to-one) and, when asked, to Visits (one-to-many).

class RelationsReportingContext : public VDBTableContext_strata_Table {
 public:
  using VDBTableContext_strata_Table::VDBTableContext_strata_Table;

  // Reports Towns as reached many-to-one and counts its calls. ScanForRelations calls this once
  // per expression, so the count shows how often the formula was scanned.
  bool GetAutomaticManyToOneContexts(std::set<VDBTableContext*>& out) override {
    ++fScans;
    out.clear();
    if (fManyToOne) out.insert(fManyToOne);
    return !out.empty();
  }
  bool GetAutomaticOneToManyContexts(std::set<VDBTableContext*>& out) override {
    out.clear();
    if (fOneToMany) out.insert(fOneToMany);
    return !out.empty();
  }
  // Records each activation instead of activating. The order of the values matches the fields of
  // Activation.
  void ActivateAutomaticLinks(bool manyToOne, bool oneToMany, bool force) override {
    fActivations.push_back({oneToMany, manyToOne, force});
  }

  struct Activation {
    bool oneToMany, manyToOne, force;
  };
  VDBTableContext* fManyToOne = nullptr;
  VDBTableContext* fOneToMany = nullptr;
  int32_t fScans = 0;
  std::vector<Activation> fActivations;
};

class RelationsReportingBase : public VDBBaseContext_strata {
 public:
  using VDBBaseContext_strata::VDBBaseContext_strata;
  // Only People, table 1, gets the reporting context. Towns and Visits keep the usual contexts, so
  // they can stand as the related tables.
  VDBTableContext* DoCreateTableContext(VStrataTableProxy* table) override {
    if (table && table->GetTableNumber() == 1) return new RelationsReportingContext(this, table);
    return VDBBaseContext_strata::DoCreateTableContext(table);
  }
};

TEST_F(LanguageExpressionTest, TheFormulaIsScannedOnceForTheAutomaticRelationsItReadsThrough) {
  fHarness->AddMethod("Helper", "$0:=True");
  // A process whose data context reports the relations.
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto process = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(fDatabase->GetStrataBase(), true));
  auto base = VRefPtr<VDBBaseContext>::Adopt(new RelationsReportingBase(fDatabase.Get(), ctx.Get()));
  VDBLanguageContext* language = fHarness->GetRoot()->CreateContext(base.Get(), nullptr, kelp::VIntlMgr::GetCurrent());
  ASSERT_NE(language, nullptr);
  // Without this link, OwningBaseContext would reject ctx and nothing would run or be scanned.
  process->SetLanguageContext(language);
  auto* people = dynamic_cast<RelationsReportingContext*>(base->GetTableContext(int16_t(1), true));
  ASSERT_NE(people, nullptr);
  VDBTableContext* towns = base->GetTableContext(int16_t(2), true);
  VDBTableContext* visits = base->GetTableContext(int16_t(3), true);

  struct Case {
    const char* formula;
    bool withOneToMany;   // the table has an automatic one-to-many relation
    bool manyToOne;       // expected activation
    bool oneToMany;
  } cases[] = {
      {"[People]Age>1", true, false, false},                     // its own table only
      {"[Towns]Name=\"x\"", true, true, false},                  // a many-to-one related table
      {"[Visits]Town=\"x\"", true, false, true},                 // a one-to-many related table
      {"Helper", true, true, true},                              // a project method
      {"Helper", false, true, false},                            // no one-to-many relation to activate
      {"Run formula text(\"True\")", true, true, true},          // running text
  };
  for (const Case& c : cases) {
    people->fManyToOne = towns;
    // Without a Visits relation, the one-to-many set is empty and that direction is never
    // activated, even when the formula asks for it.
    people->fOneToMany = c.withOneToMany ? visits : nullptr;
    people->fScans = 0;
    people->fActivations.clear();
    auto expression = Expression(c.formula);
    void* data = nullptr;
    kelp::VError error = kelp::VE_OK;
    // Three records through a single expression. The answers do not matter here; only the scans
    // and the activations are checked.
    for (int64_t id : {0, 1, 2}) expression->ExecuteForQuery(ctx.Get(), data, Load(id, ctx.Get()).Get(), error);
    EXPECT_EQ(people->fScans, 1) << c.formula;
    // Each record activates once when either direction is asked, so three records give 3
    // activations. Otherwise there are none.
    const size_t expected = c.manyToOne || c.oneToMany ? 3 : 0;
    ASSERT_EQ(people->fActivations.size(), expected) << c.formula;
    for (const auto& activation : people->fActivations) {
      EXPECT_EQ(activation.manyToOne, c.manyToOne) << c.formula;
      EXPECT_EQ(activation.oneToMany, c.oneToMany) << c.formula;
      EXPECT_TRUE(activation.force) << c.formula;
    }
  }
  // Undoes the setup: the process lets go of the language context before that context is released.
  // The data context then drops its dependencies.
  process->SetLanguageContext(nullptr);
  language->Release();
  base->ReleaseDependencies();
}

}  // namespace
