// Structured command parameters read from method text: a test command ("Test structured", which takes
// lists of fields, tables, "*", ">", "<" and values; "Test variable", a variable; "Test formula", a
// formula) runs one reader over what the interpreter passed, and the test checks what it read and the
// syntax errors it raised.
#include "forms/runtime/form_parameters.h"
#include "language/runtime/structured_parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/value/champvar.h"
#include "language/runtime/sort_lines.h"
#include "language/runtime/table_context.h"
#include "forms/runtime/form_objects.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/stack_alert.h"
#include "language/runtime/subsystem_hooks.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "structure/current_form.h"
#include "structure/form_list.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "testing/harness/language_harness.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

// Answers "null" for a missing table, so a reader that found nothing shows up plainly in the
// expected strings. Otherwise it answers the name the proxy's static GetName writes, converted to
// UTF-8.
std::string TableName(const VStrataTableProxy* table) {
  if (!table) return "null";
  kelp::VString name;
  VStrataTableProxy::GetName(table, name);
  return name.ToUTF8();
}

// Formats a reading as "table:field". Table Customers with field 1 gives "Customers:1". A null
// table with field 0 gives "null:0", which is how failed reads appear in the cases.
std::string FieldText(const VStrataTableProxy* table, int16_t field) {
  return TableName(table) + ":" + std::to_string(field);
}

// A reference block of a field written in a call: table 0 is "no table written".
champoper_runtime FieldReference(int16_t table, int16_t field, std::vector<int16_t> path = {}) {
  // Starts zero-filled, so every byte not written below stays 0, including the whole path area
  // when no path is given.
  champoper_runtime reference{};
  reference.kind = kRef_Field;
  reference.refmark = kMarkReference;
  RefSet<int16_t>(reference, kRefOff_FieldNumber, field);
  RefSet<int16_t>(reference, kRefOff_FieldTable, table);
  // The path count goes in before the path entries, so a reader knows how many 16-bit steps
  // follow.
  RefSet<int16_t>(reference, kRefOff_FieldPathCount, int16_t(path.size()));
  // Path steps are 16-bit values two bytes apart from kRefOff_FieldPath. The path {2, 1} puts 2 at
  // kRefOff_FieldPath and 1 at kRefOff_FieldPath+2, with a count of 2.
  for (size_t i = 0; i < path.size(); ++i) RefSet<int16_t>(reference, kRefOff_FieldPath + int(2 * i), path[i]);
  return reference;
}

// Each test gets its own harness. The three test commands share one handler that calls the current
// reader and keeps what it returns, and Read swaps the reader between runs.
class StructuredParametersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The message after << is only built when the assertion fails, so front() is read only when
    // there is at least one problem.
    ASSERT_TRUE(fHarness.Problems().empty()) << fHarness.Problems().front();
    for (const char* name : {"Test structured", "Test formula", "Test variable"}) {
      // Each command's handler captures this and calls whatever reader is set at run time. While
      // fReader is empty, a command run records nothing.
      fHarness.SetCommand(VLanguageHarness::CommandNumber(name), [this](runtimeq7Link* link) {
        if (fReader) fSeen.push_back(fReader(link));
      });
    }
  }

  // Runs "call" as a method of its own with the reader; answers what the reader saw, then " errors "
  // and the numbers of the errors raised ("" when none).
  std::string Read(const std::string& call, std::function<std::string(runtimeq7Link*)> reader) {
    // The reader is set before the method is added and run, so every command call in that method
    // text uses it.
    fReader = std::move(reader);
    fSeen.clear();
    // Each call gets a fresh method name (Call_1, Call_2, …) from the fixture's counter, so
    // earlier methods are not run again.
    std::string name = "Call_" + std::to_string(++fCount);
    // When the harness will not take the method text, the answer names the last problem instead of
    // a reading.
    if (!fHarness.AddMethod(name, call)) return "refused: " + fHarness.Problems().back();
    fHarness.Run(name);
    std::string text;
    // Readings from several command runs in one method are joined with " / ".
    for (const std::string& seen : fSeen) text += (text.empty() ? "" : " / ") + seen;
    std::string errors;
    // Error codes are joined with commas. Errors 5 and 81 give "5,81", and the answer becomes
    // "<reading> errors 5,81".
    for (const auto& error : fHarness.Errors()) errors += (errors.empty() ? "" : ",") + std::to_string(error.code);
    return errors.empty() ? text : text + " errors " + errors;
  }

  // A link over hand-made slots, in a block of the harness's context with a root table.
  struct HandLink {
    // Builds a link without running method text, so a test can hand a reader pointers to reference
    // blocks and values it made itself. Each slot is a raw 64-bit parameter, either a pointer or a
    // number.
    HandLink(VDBLanguageContext* context, int16_t rootTable, std::vector<uint64_t> slots)
        : fBlock(context, nullptr, 0, nullptr), fSlots(std::move(slots)) {
      // The root table is what a field reference written with table 0 resolves against.
      fBlock.fRootTableNumber = rootTable;
      fLink.fBlock = &fBlock;
      // The link points into fSlots. Writing to a slot in place is seen by the next read, but
      // resizing fSlots would leave the link pointing at freed storage.
      fLink.fParameters = fSlots.data();
      fLink.fParameterCount = int32_t(fSlots.size());
    }
    calcblock fBlock;
    std::vector<uint64_t> fSlots;
    // Members are built in declaration order, and the link is wired up in the constructor body. A
    // copy of a HandLink would still point at the original's block and slots.
    runtimeq7Link fLink;
  };

  // A member, so it is built anew for each test and its context, methods and errors do not carry
  // over.
  VLanguageHarness fHarness;
  // The reader the test commands call; empty means they record nothing.
  std::function<std::string(runtimeq7Link*)> fReader;
  std::vector<std::string> fSeen;
  // Counts the methods Read has added, giving each a distinct name.
  int fCount = 0;
};

// ------------------------------------------------------------------------------------------------
// Tables and fields

TEST_F(StructuredParametersTest, FieldAndTableReaders) {
  // The table and field start at null and -1, so the output shows what the reader wrote back. A
  // table alone comes back with field 0, as in "Invoices:0".
  auto fieldOrTable = [](runtimeq7Link* link) {
    VStrataTableProxy* table = nullptr;
    int16_t field = -1;
    // Parameter 1 is read with the last argument true; the hand-made cases below pass false.
    bool ok = GetFieldOrTableParam(link, 1, &table, &field, true);
    return std::string(ok ? "ok " : "no ") + FieldText(table, field);
  };
  auto fieldOnly = [](runtimeq7Link* link) {
    VStrataTableProxy* table = nullptr;
    int16_t field = -1;
    bool ok = GetFieldParam(link, 1, &table, &field, true);
    return std::string(ok ? "ok " : "no ") + FieldText(table, field);
  };
  auto tableOnly = [](runtimeq7Link* link) {
    int16_t table = -1;
    bool ok = GetTableParam(link, 1, &table, true);
    return std::string(ok ? "ok " : "no ") + std::to_string(table);
  };
  // A subtable path comes back as the subtable and its field, not the parent table:
  // "[Customers]Orders'Parts'Weight" reads as Customers_Orders_Parts field 1. A string where a
  // field or table is expected raises 5. fieldOnly turns down a table or a number with 2.
  // tableOnly reports the table of a written field, yet raises 17.
  struct Case {
    const char* call;
    std::function<std::string(runtimeq7Link*)> reader;
    const char* expected;
  } cases[] = {
      {"Test structured([Customers]Name)", fieldOrTable, "ok Customers:1"},
      {"Test structured([Invoices])", fieldOrTable, "ok Invoices:0"},
      {"Test structured([Customers]Orders'Parts'Weight)", fieldOrTable, "ok Customers_Orders_Parts:1"},
      {"Test structured(\"Name\")", fieldOrTable, "no null:0 errors 5"},
      {"Test structured([Customers]Orders'Qty)", fieldOnly, "ok Customers_Orders:1"},
      {"Test structured([Invoices])", fieldOnly, "no null:0 errors 2"},
      {"Test structured(3)", fieldOnly, "no null:0 errors 2"},
      {"Test structured([Invoices])", tableOnly, "ok 2"},
      {"Test structured([Invoices]Total)", tableOnly, "no 2 errors 17"},
      {"Test structured(2)", tableOnly, "no 0 errors 17"},
  };
  // Each failing case reports its own call.
  for (const Case& c : cases) EXPECT_EQ(Read(c.call, c.reader), c.expected) << c.call;
}

// A field written without table resolves against the block's root table, while a table left out is
// the process's default table; a subtable path through a plain field fails.
TEST_F(StructuredParametersTest, RootTableAndDefaultTable) {
  VDBLanguageContext* context = fHarness.GetContext();
  // Table 1 is the default table, so the no-table case further on resolves to 1, not 2.
  context->SetDefaultTable(1);
  // Table 0 here means no table was written, so field 1 must take the root table 2 given to
  // HandLink, giving "Invoices:1".
  champoper_runtime noTable = FieldReference(0, 1);
  ChampVar text;
  // An empty Unicode value in slot 2 is not a table reference, so the table read there falls back
  // to the default table.
  BuildEmptyCV(kCV_Unicode, 0, text);
  HandLink hand(context, 2, {reinterpret_cast<uint64_t>(&noTable), reinterpret_cast<uint64_t>(&text)});

  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  ASSERT_TRUE(GetFieldParam(&hand.fLink, 1, &table, &field, true));
  EXPECT_EQ(FieldText(table, field), "Invoices:1");
  int16_t number = -1;
  // The answer is the next parameter to read. Answering 2 for parameter 2 means the string was not
  // taken as a table, and the default table 1 was used.
  EXPECT_EQ(ParseTableParam(&hand.fLink, 2, &number, true), 2);  // no table given: the next stays
  EXPECT_EQ(number, 1);

  // Without root table the field names no table.
  hand.fBlock.fRootTableNumber = 0;
  // Read as optional (false).
  EXPECT_FALSE(GetFieldOrTableParam(&hand.fLink, 1, &table, &field, false));
  EXPECT_EQ(table, nullptr);

  // The path steps through field 1 of Customers, a plain field, so the read fails and leaves
  // "null:0".
  champoper_runtime throughPlainField = FieldReference(1, 1, {1});  // [Customers]Name'...
  // Field 3 then path steps 2 and 1 reach field 1 of the second-level subtable.
  champoper_runtime throughSubtable = FieldReference(1, 3, {2, 1});  // [Customers]Orders'Parts'Weight
  // Root table 0, because both references name table 1 themselves.
  HandLink paths(context, 0,
                 {reinterpret_cast<uint64_t>(&throughPlainField), reinterpret_cast<uint64_t>(&throughSubtable)});
  EXPECT_FALSE(GetFieldParam(&paths.fLink, 1, &table, &field, false));
  EXPECT_EQ(FieldText(table, field), "null:0");
  EXPECT_TRUE(GetFieldParam(&paths.fLink, 2, &table, &field, false));
  EXPECT_EQ(FieldText(table, field), "Customers_Orders_Parts:1");
}

TEST_F(StructuredParametersTest, ParseTableParamDefaultsAndMissingTables) {
  VDBLanguageContext* context = fHarness.GetContext();
  // Table 99 does not exist in the harness's structure. Table 2 with field 0 is how a table alone
  // is written.
  champoper_runtime missing = FieldReference(99, 0);
  champoper_runtime invoices = FieldReference(2, 0);
  // Only two slots, so case n = 3 asks for a parameter past the last one and counts as "no table
  // given".
  HandLink hand(context, 0, {reinterpret_cast<uint64_t>(&missing), reinterpret_cast<uint64_t>(&invoices)});
  struct Case {
    int16_t defaultTable;
    int32_t n;
    bool mandatory;
    int32_t next;
    int16_t table;
    bool error;
  } cases[] = {
      {0, 1, true, 2, 0, true},    // no such table: 0, the argument still counted
      {0, 1, false, 2, 0, false},  // the same, optional: no error
      {0, 2, true, 3, 2, false},   // a table given wins over the default
      {1, 3, true, 3, 1, false},   // none given: the default table
      {0, 3, true, 3, 0, true},    // none given, no default table
      {0, 3, false, 3, 0, false},
  };
  // The default table is set per case before reading. The last case is left at 0, which the line
  // after the loop also sets.
  for (const Case& c : cases) {
    context->SetDefaultTable(c.defaultTable);
    // A fresh error context per case collects only that case's errors. It is removed again at the
    // end of each pass.
    kelp::StErrorContextInstaller errors(false);
    int16_t table = -1;
    EXPECT_EQ(ParseTableParam(&hand.fLink, c.n, &table, c.mandatory), c.next) << c.n;
    EXPECT_EQ(table, c.table) << c.n;
    std::vector<int16_t> raised;
    // Each collected error is turned into its language number, which is 5 in every case that
    // raises one.
    for (const auto& error : errors.GetContext().GetErrors()) raised.push_back(ErrorQ7Number(error->GetError()));
    EXPECT_EQ(raised, c.error ? std::vector<int16_t>{5} : std::vector<int16_t>{}) << c.n;
  }
  // No default table, so the string cannot fall back to one.
  context->SetDefaultTable(0);
  EXPECT_EQ(Read("Test structured(\"x\")",
                 [&](runtimeq7Link* link) {
                   int16_t table = -1;
                   // A string is not a table. The answer stays at 1, so the string is not counted,
                   // the table stays 0 and error 5 is raised.
                   int32_t next = ParseFirstTableParam(link, &table, true);
                   return std::to_string(next) + " " + std::to_string(table);
                 }),
            "1 0 errors 5");
}

TEST_F(StructuredParametersTest, SubtablesAndReferencesByNumberOrPointer) {
  // Takes a table or a subtable field. A plain field raises 6 and a bare number 5.
  auto tableOrSubtable = [](runtimeq7Link* link) {
    VStrataTableProxy* table = nullptr;
    bool ok = GetTableOrSubTableParam(link, 1, &table, true);
    return std::string(ok ? "ok " : "no ") + TableName(table);
  };
  // Reads the subtable and its table context, and adds " context" only when the context's table is
  // the very same proxy.
  auto subtable = [](runtimeq7Link* link) {
    VStrataTableProxy* table = GetSubTableParam(link, 1);
    VDBTableContext* context = GetSubTableContextParam(link, 1);
    return TableName(table) + (context && context->GetTable() == table ? " context" : "");
  };
  // Takes either a table number and field number pair (two parameters, next 3) or a pointer (one
  // parameter, next 2). An unknown table 77 still counts both numbers. A pointer to a variable
  // names no field.
  auto fieldByRef = [](runtimeq7Link* link) {
    VStrataTableProxy* table = nullptr;
    int16_t field = -1;
    int32_t next = ParseFieldByRefParam(link, 1, &table, &field);
    return FieldText(table, field) + " next " + std::to_string(next);
  };
  // Accepts a table number, a table pointer or a field pointer; for a field pointer the field's
  // table is answered.
  auto tableByRef = [](runtimeq7Link* link) {
    VStrataTableProxy* table = nullptr;
    int32_t next = ParseTableByRefParam(link, 1, &table);
    return TableName(table) + " next " + std::to_string(next);
  };
  struct Case {
    const char* call;
    std::function<std::string(runtimeq7Link*)> reader;
    const char* expected;
  } cases[] = {
      {"Test structured([Customers])", tableOrSubtable, "ok Customers"},
      {"Test structured([Customers]Orders)", tableOrSubtable, "ok Customers_Orders"},
      {"Test structured([Customers]Name)", tableOrSubtable, "no null errors 6"},
      {"Test structured(1)", tableOrSubtable, "no null errors 5"},
      {"Test structured([Customers]Orders)", subtable, "Customers_Orders context"},
      {"Test structured([Customers])", subtable, "null errors 6"},
      {"Test structured(2;1)", fieldByRef, "Invoices:1 next 3"},
      {"Test structured(77;1)", fieldByRef, "null:0 next 3"},
      {"Test structured(->[Customers]City)", fieldByRef, "Customers:2 next 2"},
      {"Test structured(->v)", fieldByRef, "null:0 next 2"},
      {"Test structured(2)", tableByRef, "Invoices next 2"},
      {"Test structured(->[Invoices])", tableByRef, "Invoices next 2"},
      {"Test structured(->[Invoices]Total)", tableByRef, "Invoices next 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.call, c.reader), c.expected) << c.call;
}

TEST_F(StructuredParametersTest, VariableParameters) {
  auto variable = [](runtimeq7Link* link) {
    // Zero-filled, so a failed read leaves nothing behind to print.
    vardef definition{};
    if (!GetVariableParam(link, 1, &definition, true)) return std::string("no");
    // The name is length-prefixed: byte 0 holds the count, then the characters, so "v" is stored
    // as 1 followed by v.
    return std::string(reinterpret_cast<const char*>(definition.name + 1), definition.name[0]) + " scope " +
           std::to_string(definition.scope) + " index " + std::to_string(definition.index);
  };
  // A plain variable reads with index -1. The array element a{2} further on reads with index 2.
  EXPECT_EQ(Read("v:=1\nTest variable(v)", variable), "v scope 1 index -1");
  // The array must exist before the method that indexes it is added.
  fHarness.DefineArray("a", kCV_LongintArray, 3);
  EXPECT_EQ(Read("Test variable(a{2})", variable), "a scope 1 index 2");
  // A number or a field is not a variable: error 30.
  EXPECT_EQ(Read("Test structured(1)", variable), "no errors 30");
  EXPECT_EQ(Read("Test structured([Invoices]Total)", variable), "no errors 30");
}

// ------------------------------------------------------------------------------------------------
// Formulas

TEST_F(StructuredParametersTest, FormulaArguments) {
  // Each argument of the formula in turn, with the token at which the reading stopped.
  auto arguments = [](runtimeq7Link* link) {
    // Test formula passes the token line as parameter 0 and the position to start reading from as
    // parameter 1.
    auto* line = reinterpret_cast<calcrec**>(link->fParameters[0]);
    int16_t position = int16_t(link->fParameters[1]);
    std::string text;
    // At most three arguments are read. The position is handed to ParseSubFormula, which may move
    // it.
    for (int i = 0; i < 3; ++i) {
      int32_t count = -1;
      calcrec** formula = ParseSubFormula(line, position, &count);
      champoper stop;
      int32_t at = position;
      // getchamp is given a copy, so peeking at the token where reading stopped does not move the
      // position used for the next argument.
      getchamp(line, stop, at);
      text += (i ? " | " : "") + std::to_string(count) + " tokens, then kind " + std::to_string(stop.kind);
      // A formula comes back exactly when at least one token was read.
      EXPECT_EQ(formula != nullptr, count > 0);
      if (formula) {
        EXPECT_EQ(int32_t(GetTokenLineLength(formula)) > 0, true);
        DisposeFormula(formula);
      }
      // The loop stops at the close of the call or the end of the line. For "a;b" the first stop
      // has kind 9 and the second kind 5.
      if (stop.kind == kToken_CloseParen || stop.kind == kToken_End) break;
    }
    return text;
  };
  EXPECT_EQ(Read("Test formula(a;b)", arguments), "1 tokens, then kind 9 | 1 tokens, then kind 5");
  // A parenthesised pair is one argument: up to the matching parenthesis, stopping before the one
  // that closes the call.
  EXPECT_EQ(Read("Test formula((a;b))", arguments), "5 tokens, then kind 5");
  EXPECT_EQ(Read("Test formula((a;b);c)", arguments), "5 tokens, then kind 9 | 1 tokens, then kind 5");

  auto whole = [](runtimeq7Link* link) {
    bool compiled = true;
    // Parameter 2 of the formula call is read. For interpreted text, compiled comes back false, so
    // only "tokens" is shown.
    calcrec** formula = ParseFormula(link, 2, &compiled);
    std::string text = std::string(formula && GetTokenLineLength(formula) > 0 ? "tokens" : "none") +
                       (compiled ? " compiled" : "");
    DisposeFormula(formula);
    // Parameter 4 lies past what the call passed, so no formula is made.
    EXPECT_EQ(ParseFormula(link, 4, &compiled), nullptr);
    return text;
  };
  EXPECT_EQ(Read("Test formula(1)", whole), "tokens");

  // Compiled code passes its formula as code and companion, at position -1.
  int code = 0, companion = 0;
  // Slot 1 holds -1 as a 16-bit value, 65535. Slots 0 and 2 hold the code and companion pointers.
  HandLink compiledLink(fHarness.GetContext(), 0,
                        {reinterpret_cast<uint64_t>(&code), uint64_t(uint16_t(-1)), reinterpret_cast<uint64_t>(&companion)});
  bool compiled = false;
  calcrec** formula = ParseFormula(&compiledLink.fLink, 2, &compiled);
  ASSERT_NE(formula, nullptr);
  EXPECT_TRUE(compiled);
  // A compiled formula is marked with length -1. Its first 16 token bytes hold the two pointers as
  // they were passed.
  EXPECT_EQ((*formula)->length, -1);
  uint64_t first = 0, second = 0;
  std::memcpy(&first, GetTokenBytes(formula), 8);
  std::memcpy(&second, GetTokenBytes(formula) + 8, 8);
  EXPECT_EQ(first, reinterpret_cast<uint64_t>(&code));
  EXPECT_EQ(second, reinterpret_cast<uint64_t>(&companion));
  DisposeFormula(formula);
  // With a null code pointer, there is no formula, and compiled comes back false.
  compiledLink.fSlots[0] = 0;
  EXPECT_EQ(ParseFormula(&compiledLink.fLink, 2, &compiled), nullptr);
  EXPECT_FALSE(compiled);
}

// ------------------------------------------------------------------------------------------------
// Sort criteria

TEST_F(StructuredParametersTest, SortLists) {
  // Makes a reader. A nonzero command number replaces the link's, so the list is read as that sort
  // command reads it. askStar decides whether a place for "*" is offered; without one, "*" raises
  // 48.
  auto sort = [](int32_t command, bool askStar) {
    return [command, askStar](runtimeq7Link* link) {
      if (command) link->fCommandNumber = command;  // read as that sort command reads it
      VSortLines lines;
      bool star = false;
      bool ok = ParseSortLines(link, 1, lines, askStar ? &star : nullptr);
      std::string text = ok ? "ok" : "no";
      // GetNth counts from 1 up to Count().
      for (int32_t i = 1; i <= lines.Count(); ++i) {
        VStrataTableProxy* table = nullptr;
        int16_t field = 0;
        calcrec** formula = nullptr;
        bool ascending = false;
        kelp::VString criterion, path;
        lines.GetNth(i, &table, &field, &formula, &ascending, &criterion, &path);
        // A field with no direction written is ascending, as the second case shows.
        text += " " + FieldText(table, field) + (ascending ? ">" : "<");
        // A path string written after a field, such as "a.b", is kept with that line.
        if (!path.IsEmpty()) text += "'" + path.ToUTF8() + "'";
      }
      return text + (star ? " *" : "");
    };
  };
  // Name plus thirty City fields: 31 sort fields in all.
  std::string thirtyOne = "Test structured([Customers]Name";
  for (int i = 1; i < 31; ++i) thirtyOne += ";[Customers]City";
  thirtyOne += ")";
  // A subtable field alone raises 18 and a table 48. Command 49 refuses a path string with 48
  // after reading the field, but takes a direction.
  struct Case {
    const char* call;
    int32_t command;
    bool star;
    const char* expected;
  } cases[] = {
      {"Test structured([Customers]Name;>;[Customers]City;<)", 0, false, "ok Customers:1> Customers:2<"},
      {"Test structured([Customers]Name;[Customers]City)", 0, false, "ok Customers:1> Customers:2>"},
      {"Test structured([Customers]Name;*)", 0, true, "ok Customers:1> *"},
      {"Test structured([Customers]Name;*)", 0, false, "no Customers:1> errors 48"},
      {"Test structured(*;[Customers]Name)", 0, true, "no errors 48"},
      {"Test structured([Customers]Orders'Qty;>;[Invoices]Total)", 0, false, "ok Customers_Orders:1> Invoices:1>"},
      {"Test structured([Customers]Orders)", 0, false, "no errors 18"},
      {"Test structured([Invoices])", 0, false, "no errors 48"},
      {"Test structured([Customers]Name;\"a.b\";<)", 0, false, "ok Customers:1<'a.b'"},
      {"Test structured([Customers]Name;\"a.b\";*)", 0, true, "ok Customers:1>'a.b' *"},
      {"Test structured([Customers]Name;\"a.b\")", 49, false, "no Customers:1> errors 48"},
      {"Test structured([Customers]Name;<)", 49, false, "ok Customers:1<"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.call, sort(c.command, c.star)), c.expected) << c.call;
  std::string read = Read(thirtyOne, sort(0, false));
  // "errors 25" is nine characters. Only both ends are checked, and substr would throw if the
  // reading were shorter than nine characters.
  EXPECT_EQ(read.substr(read.size() - 9), "errors 25") << read;
  EXPECT_EQ(read.substr(0, 3), "no ");
}

// ------------------------------------------------------------------------------------------------
// Forms

class FormParametersTest : public StructuredParametersTest {
 protected:
  // The base SetUp runs first, then the form lists are opened. "Input" is made both as form 11 of
  // table 1 and as project form 22, so the cases can show which one a name reaches.
  void SetUp() override {
    StructuredParametersTest::SetUp();
    VQ7Database* database = fHarness.GetDatabase();
    int32_t projectID = 0;
    std::vector<int32_t> tableIDs;
    database->OpenFormLists(projectID, tableIDs);
    ASSERT_NE(database->GetProjectFormList(), nullptr);
    ASSERT_NE(database->GetTableFormList(GetCritHandle(1)), nullptr);
    ASSERT_TRUE(database->GetTableFormList(GetCritHandle(1))->AddFormWithLegacyInfo(11, Record("Input"), nullptr));
    ASSERT_TRUE(database->GetProjectFormList()->AddFormWithLegacyInfo(21, Record("Project"), nullptr));
    ASSERT_TRUE(database->GetProjectFormList()->AddFormWithLegacyInfo(22, Record("Input"), nullptr));
  }

  // Zero-filled, with a length-prefixed name: "Input" is stored as 5 followed by its five
  // characters.
  static rform Record(const char* name) {
    rform record;
    std::memset(&record, 0, sizeof record);
    record.name[0] = uint8_t(std::strlen(name));
    std::memcpy(record.name + 1, name, record.name[0]);
    return record;
  }

  // Reads a form designation into a descriptor of the harness's database.
  std::function<std::string(runtimeq7Link*)> Form(bool tableMandatory, bool extraName, bool formMandatory) {
    // The flags are copied into the reader, and this is captured for the harness's database.
    return [=, this](runtimeq7Link* link) {
      VCurrentForm form(fHarness.GetDatabase());
      // The answer is the next parameter after the form designation; the descriptor is filled in
      // place.
      int32_t next = ParseFirstFormParam(link, tableMandatory, extraName, form, formMandatory);
      std::string text = "next " + std::to_string(next);
      if (!form.IsDefined()) return text + " none";
      // A form without a table is a project form.
      text += " " + (form.GetTable() ? TableName(form.GetTable()) : std::string("project")) + " " +
              std::to_string(form.GetFormNumber());
      if (!form.GetName().IsEmpty()) text += " '" + form.GetName().ToUTF8() + "'";
      // The info is retained by the call and released right away; only whether there was one is
      // reported.
      VFormInfo* info = form.RetainFormInfo();
      if (info) info->Release();
      return text + (info ? "" : " (no info)");
    };
  }
};

TEST_F(FormParametersTest, TableAndProjectForms) {
  // With default table 1, a name alone is looked up among Customers' forms first. "Project" is not
  // one of them, so it falls back to project form 21. An explicit [Customers] gets no fall-back
  // and raises 81. extraName decides whether a second string is read as a name (next 3) or left
  // (next 2).
  fHarness.GetContext()->SetDefaultTable(1);
  struct Case {
    const char* call;
    bool tableMandatory, extraName, formMandatory;
    const char* expected;
  } cases[] = {
      {"Test structured(\"Input\")", false, false, true, "next 2 Customers 11"},
      {"Test structured([Customers];\"Input\")", true, false, true, "next 3 Customers 11"},
      {"Test structured(\"Project\")", false, false, true, "next 2 project 21"},  // through the fall-back
      {"Test structured([Customers];\"Project\")", false, false, true, "next 3 none errors 81"},
      {"Test structured([Invoices];\"Input\")", false, false, true, "next 3 none errors 81"},
      {"Test structured([Invoices];\"Input\")", false, false, false, "next 3 none"},
      {"Test structured(\"Nothing\")", false, false, true, "next 2 none errors 81"},
      {"Test structured(\"Input\";\"Extra\")", false, true, true, "next 3 Customers 11 'Extra'"},
      {"Test structured(\"Input\";\"Extra\")", false, false, true, "next 2 Customers 11"},
      {"Test structured([Customers])", false, false, false, "next 2 none"},
  };
  // Each failing case reports its own call.
  for (const Case& c : cases)
    EXPECT_EQ(Read(c.call, Form(c.tableMandatory, c.extraName, c.formMandatory)), c.expected) << c.call;

  // Without default table a name alone is a project form; with the table mandatory nothing is read.
  fHarness.GetContext()->SetDefaultTable(0);
  // With no default table, "Input" reaches project form 22, not table form 11.
  EXPECT_EQ(Read("Test structured(\"Input\")", Form(false, false, true)), "next 2 project 22");
  // The table is mandatory and none can be found: nothing is counted (next 1), and error 5 is
  // raised.
  EXPECT_EQ(Read("Test structured(\"Input\")", Form(true, false, true)), "next 1 none errors 5");
}

TEST_F(FormParametersTest, FormObjectsAndContexts) {
  // A form given as an object: no JSON form can be made yet.
  kelp::VJSONObject* object = new kelp::VJSONObject;
  ChampVar cell;
  // The object is put in a value cell and set as a variable. The local cell is then disposed with
  // effcv.
  BuildEmptyCV(kCV_Object, 0, cell);
  CVSet<kelp::VJSONObject*>(cell, kCVOff_Payload, object);
  fHarness.SetVar("formObject", cell);
  effcv(cell);
  // An object designation yields no form: error 81.
  EXPECT_EQ(Read("Test structured(formObject)", Form(false, false, false)), "next 2 none errors 81");

  EXPECT_EQ(Read("Test structured(1)",
                 [this](runtimeq7Link* link) {
                   // One descriptor has the harness's database and the other none. Both must give
                   // back the link's own context for the reading to be "block's context".
                   VCurrentForm own(fHarness.GetDatabase());
                   VCurrentForm none;
                   bool same = GetLanguageContextForFormContext(link, own) == GetLinkContext(link);
                   bool noDatabase = GetLanguageContextForFormContext(link, none) == GetLinkContext(link);
                   return std::string(same && noDatabase ? "block's context" : "other");
                 }),
            "block's context");

  // A form the user may not use: the alert, and the process's language error 55545 (-9991 in 16 bits).
  EXPECT_EQ(Read("Test structured(1)",
                 [](runtimeq7Link* link) {
                   sorryform();
                   int16_t error = GetLinkContext(link)->GetError();
                   // The error is read and then cleared, so it does not stay set in the harness's
                   // context.
                   GetLinkContext(link)->SetError(0);
                   // Read as unsigned, so it shows as 55545 rather than -9991.
                   return std::to_string(uint16_t(error));
                 }),
            "55545");
}

// The menu alert joins its two texts and leaves the language error alone; the stack alert message shows
// its text where it runs.
kelp::VString gShownAlert;
TEST_F(StructuredParametersTest, MenuAndStackAlerts) {
  // A captureless lambda, so the displayer can hold it. Every alert text lands in gShownAlert
  // until the displayer is reset at the end.
  SetLanguageAlertDisplayer([](const kelp::VString& text) { gShownAlert = text; });
  EXPECT_EQ(Read("Test structured(1)",
                 [](runtimeq7Link* link) {
                   // The language error read just after is 0.
                   sorrymenu();
                   return std::to_string(GetLinkContext(link)->GetError());
                 }),
            "0");
  EXPECT_EQ(gShownAlert.ToUTF8(), "You are not allowed to use this menu command.");
  // Called outside any method run, it still goes through the displayer.
  sorryform();
  EXPECT_EQ(gShownAlert.ToUTF8(), "You are not allowed to use this form.");
  auto message = kelp::VRefPtr<VAlertStackMessage>::Adopt(new VAlertStackMessage);
  // Executing the message shows its text through the same displayer.
  message->Execute();
  EXPECT_EQ(gShownAlert.ToUTF8(), "Not enough stack space to complete the current method.");
  // Reset so later tests do not write into gShownAlert.
  SetLanguageAlertDisplayer(nullptr);
}

// ------------------------------------------------------------------------------------------------
// Form objects

TEST_F(StructuredParametersTest, FormObjectDesignations) {
  // Makes a reader that starts from a given count of parameters already used. GetActionTarget
  // answers the next position and updates the count. The object pointer starts non-null (the
  // link's address), so the check that it comes back null shows the search wrote it.
  auto target = [](int32_t consumed) {
    return [consumed](runtimeq7Link* link) {
      int32_t count = consumed;
      champoper_runtime* operand = nullptr;
      kelp::VString name;
      int32_t answer = GetActionTarget(link, &count, &operand, name);
      std::string text = std::to_string(answer) + " consumed " + std::to_string(count);
      if (operand) text += " operand " + std::to_string(operand->kind);
      if (!name.IsEmpty()) text += " '" + name.ToUTF8() + "'";
      VFormObject* object = reinterpret_cast<VFormObject*>(link);
      int32_t again = consumed;
      VFormObjectRef* ref = RetainFindFirstFormObjectRef(link, object, &again);
      EXPECT_EQ(ref, nullptr);  // no form runs
      EXPECT_EQ(object, nullptr);
      // Searching from the same start must consume the same number of parameters as
      // GetActionTarget did.
      EXPECT_EQ(again, count);
      return text;
    };
  };
  // "*" then a name uses two parameters. A variable is one operand, whose kind is 42. Starting
  // with one used, "1;*;"b*"" reaches 3. A field operand has kind 3.
  EXPECT_EQ(Read("Test structured(*;\"button\")", target(0)), "2 consumed 2 'button'");
  EXPECT_EQ(Read("v:=1\nTest variable(v)", target(0)), "1 consumed 1 operand 42");
  EXPECT_EQ(Read("Test structured(1;*;\"b*\")", target(1)), "3 consumed 3 'b*'");
  EXPECT_EQ(Read("Test structured([Invoices]Total)", target(0)), "1 consumed 1 operand 3");

  auto first = [](runtimeq7Link* link) {
    int32_t next = 0;
    // The reference comes back retained and is released once read.
    VFormObjectRef* ref = ParseFirstFormObjectRefParam(link, &next);
    if (!ref) return std::string("none");
    std::string text = "next " + std::to_string(next) + (ref->HasOperand() ? " operand" : "") +
                       (ref->GetName().IsEmpty() ? "" : " '" + ref->GetName().ToUTF8() + "'");
    ref->Release();
    int32_t consumed = 0;
    // No form runs, so no object is found.
    EXPECT_EQ(FindFirstFormObject(link, &consumed), nullptr);
    return text;
  };
  EXPECT_EQ(Read("Test structured(*;\"b*\")", first), "next 3 'b*'");
  EXPECT_EQ(Read("v:=1\nTest variable(v)", first), "next 2 operand");
  EXPECT_EQ(Read("Test formula(1)",
                 [](runtimeq7Link* link) {
                   // A copy of the link with no parameters gives no reference at all.
                   runtimeq7Link empty = *link;
                   empty.fParameterCount = 0;
                   int32_t next = 9;
                   return std::string(ParseFirstFormObjectRefParam(&empty, &next) ? "ref" : "none");
                 }),
            "none");
}

// ------------------------------------------------------------------------------------------------
// The value kinds of fields, in Unicode and in byte mode

// A structure with a field of every kind (not the application's).
kelp::VRefPtr<kelp::VValueBag> EveryKindStructure() {
  using kelp::VRefPtr;
  using kelp::VValueBag;
  // Each call makes a new bag, adopted so the reference is not counted twice.
  auto bag = [] { return VRefPtr<VValueBag>::Adopt(new VValueBag); };
  auto base = bag();
  auto table = bag();
  // One table "Kinds" whose fields follow in array order, so Alpha is field 1 and Object field 14.
  table->SetAttribute("name", "Kinds");
  struct Field {
    const char* name;
    kelp::sLONG type;
    kelp::sLONG length;
    bool uuid;
  } fields[] = {{"Alpha", kStrataField_String, 20, false}, {"Key", kStrataField_String, 0, true},
                {"Text", kStrataField_Text, 0, false},     {"Real", kStrataField_Real, 0, false},
                {"Float", kStrataField_Float, 0, false},   {"Word", kStrataField_Word, 0, false},
                {"Long", kStrataField_Long, 0, false},     {"Long8", kStrataField_Long8, 0, false},
                {"Bool", kStrataField_Boolean, 0, false},  {"Date", kStrataField_Time, 0, false},
                {"Time", kStrataField_Duration, 0, false}, {"Picture", kStrataField_Picture, 0, false},
                {"Blob", kStrataField_Blob, 0, false},     {"Object", kStrataField_Object, 0, false}};
  for (const Field& described : fields) {
    auto field = bag();
    field->SetAttribute("name", described.name);
    field->SetAttribute("type", described.type);
    // A length of 0 writes no limiting_length. Key is a string stored as UUID, with no length
    // given.
    if (described.length) field->SetAttribute("limiting_length", described.length);
    if (described.uuid) field->SetAttribute("store_as_UUID", true);
    table->AddElement("field", field.Get());
  }
  base->AddElement("table", table.Get());
  return base;
}

// Kind and declared length of each field of Kinds, in order.
std::string KindsOf(VDBLanguageContext* context, VStrataTableProxy* table) {
  std::string text;
  // Goes over fields 1 to 14, the count of the fields array. A length of 0 is left out, so only
  // declared lengths show as "kind/length".
  for (int16_t field = 1; field <= 14; ++field) {
    int16_t length = -1;
    // Answers the value kind for the field and writes its declared length.
    uint8_t kind = GetCVKindForField(context, table, field, &length);
    text += (field > 1 ? " " : "") + std::to_string(kind) + (length ? "/" + std::to_string(length) : "");
  }
  return text;
}

TEST(FieldValueKinds, InUnicodeAndInByteMode) {
  structure_test::TestDatabase kinds(EveryKindStructure(), false);
  ASSERT_TRUE(kinds.IsReady());
  VStrataTableProxy* table = kinds.Table("Kinds");
  ASSERT_NE(table, nullptr);
  //                Alpha Key  Text Real Float Word Long Long8 Bool Date Time Picture Blob Object
  {
    // In Unicode mode, Alpha, Key and Text share kind 33 and report no length.
    VLanguageHarness unicode(true);
    EXPECT_EQ(KindsOf(unicode.GetContext(), table), "33 33 33 1 1 8 9 25 6 4 11 3 30 38");
  }
  {
    VLanguageHarness bytes(false);
    // In byte mode, Alpha keeps its 20, Key reports 32 and Text becomes kind 2. Every other kind
    // is the same in both modes.
    EXPECT_EQ(KindsOf(bytes.GetContext(), table), "24/20 24/32 2 1 1 8 9 25 6 4 11 3 30 38");
  }
  int16_t length = -1;
  // No field 99: the kind equals that of a call with no table at all, and length is set to 0.
  EXPECT_EQ(GetCVKindForField(nullptr, table, 99, &length), GetCVKindForField(nullptr, nullptr, 1, nullptr));
  EXPECT_EQ(length, 0);
}

}  // namespace
