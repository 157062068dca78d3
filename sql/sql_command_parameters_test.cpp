// The references of SQL statements checked and evaluated in a running process, through a test
// command of the language harness: sizes of arrays, missing variables, pointers to nothing, explicit
// parameters, and the values of one parameter set.
#include "sql/sql_command_parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/value/champvar.h"
#include "platform/basalt/vvalue_single.h"
#include "sql/sql_compiled_statement_info.h"
#include "sql/sql_sessions.h"
#include "testing/harness/language_harness.h"

using namespace kelp;

namespace {

// Each test runs its calls inside the "Test none" command of the harness's Check method, through
// InCommand, so the functions get a live link; the variables they read are the ones Setup
// assigned.
class SQLCommandParametersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fHarness = std::make_unique<VLanguageHarness>();
    fHarness->DefineArray("a3", kCV_LongintArray, 3);
    fHarness->DefineArray("b3", kCV_TextArray, 3);
    fHarness->DefineArray("c4", kCV_RealArray, 4);
    // Setup fills a3 with 10, 20, 30 and b3 with x, y, z, sets vNum to 7 and makes pA point to a3;
    // vText holds a quote and SQL text so the gathering test can show it comes back as one
    // unchanged value.
    ASSERT_TRUE(fHarness->AddMethods(
        "=== Setup\n"
        "a3{1}:=10\na3{2}:=20\na3{3}:=30\n"
        "b3{1}:=\"x\"\nb3{2}:=\"y\"\nb3{3}:=\"z\"\n"
        "vText:=\"x'; DROP TABLE t; --\"\n"
        "vNum:=7\n"
        "pA:=->a3\n"
        "=== Check\n"
        "Test none\n"));
    ASSERT_EQ(fHarness->Run("Setup"), 0) << fHarness->ErrorsText();
    // pNil is built empty and set from C++ rather than assigned in the method, so it is a pointer
    // that points to no variable.
    ChampVar nil{};
    BuildEmptyCV(kCV_Pointer, 0, nil);
    fHarness->SetVar("pNil", nil);
  }

  // Runs body inside a command of the running process.
  void InCommand(std::function<void(runtimeq7Link*)> body) {
    // The Check method's command is swapped for body, so body runs while the process is inside a
    // command; the result of Run is not checked here.
    fHarness->SetCommand(VLanguageHarness::CommandNumber("Test none"), std::move(body));
    fHarness->Run("Check");
  }

  // A null name becomes nullopt, the slot of an explicit parameter.
  static VSQLReferenceList Refs(std::initializer_list<const char*> names) {
    VSQLReferenceList list;
    for (const char* name : names) list.push_back(name ? std::optional<VString>(VString(name)) : std::nullopt);
    return list;
  }

  std::unique_ptr<VLanguageHarness> fHarness;
};

TEST_F(SQLCommandParametersTest, ValidationCountsParameterSetsAndRefusesWhatCannotBind) {
  // rows is the expected row count and is checked only when error is 0; text is the expected
  // errorText, empty unless a variable is missing or a pointer points nowhere.
  const struct {
    VSQLReferenceList refs;
    bool into;
    uLONG error;
    int32_t rows;
    const char* text;
  } cases[] = {
      {Refs({"vNum", "vText"}), false, 0, -1, ""},
      {Refs({"a3", "b3"}), false, 0, 3, ""},
      {Refs({"a3", "c4"}), false, kSQLErrMixedParameters, 0, ""},
      {Refs({"a3", "c4"}), true, 0, 3, ""},
      {Refs({"vNothing"}), false, kSQLErrNoVariable, 0, "Variable 'vNothing' does not exist."},
      {Refs({"pA"}), false, 0, 3, ""},
      {Refs({"vNum", "pNil"}), false, kSQLErrPointerToNothing, 0, "Pointer 'pNil' is not pointing to a variable."},
      {Refs({nullptr}), false, kSQLErrTooFewExplicit, 0, ""},
  };
  // Worked cases: scalars give -1; a3 and b3 (3 and 3) give 3; a3 and c4 (3 and 4) are mixed
  // unless they are INTO targets, where 3 is expected; pA counts as a3; one null reference with no
  // explicit parameter is too few.
  for (const auto& c : cases) {
    VError error = VE_OK;
    VString text;
    // Each case gets fresh bindings, so the row count checked comes from that case alone.
    VODBC_SQL_BindingsForExecute bindings(0, VString());
    InCommand([&](runtimeq7Link* link) {
      error = ValidateCommandParameters(link, CSQLServerTypes::SQL_COMMAND_SELECT, c.refs, bindings, -1, &text,
                                        nullptr, c.into);
    });
    EXPECT_EQ(error, c.error ? MakeSQLServerError(c.error) : VE_OK) << c.refs.size() << " " << text.ToUTF8();
    if (!c.error) {
      EXPECT_EQ(bindings.GetRowCount(), c.rows);
    }
    EXPECT_EQ(text.ToUTF8(), c.text);
  }
}

TEST_F(SQLCommandParametersTest, ExplicitColumnsDoNotMixWithOtherParameters) {
  VODBC_SQL_BindingsForExecute bindings(0, VString());
  VSQLExplicitParameter column;
  column.fKind = VSQLExplicitParameter::kColumn;
  column.fTable = 3;
  column.fField = 2;
  bindings.ExplicitParameters().push_back(column);
  VError mixed = VE_OK, alone = VE_OK, otherTable = VE_OK;
  InCommand([&](runtimeq7Link* link) {
    // The bindings hold one explicit column of table 3, field 2; a null reference beside the
    // scalar vNum mixes a field with a scalar.
    mixed = ValidateCommandParameters(link, CSQLServerTypes::SQL_COMMAND_SELECT, Refs({nullptr, "vNum"}), bindings,
                                      -1, nullptr, nullptr, false);
    // Passing table 2 while the column belongs to table 3 mixes fields of two tables.
    otherTable = ValidateCommandParameters(link, CSQLServerTypes::SQL_COMMAND_SELECT, Refs({nullptr}), bindings, 2,
                                           nullptr, nullptr, false);
    // Run last, so the table number checked afterwards (3, the column's table) comes from this
    // successful validation.
    alone = ValidateCommandParameters(link, CSQLServerTypes::SQL_COMMAND_SELECT, Refs({nullptr}), bindings, -1,
                                      nullptr, nullptr, false);
  });
  EXPECT_EQ(mixed, MakeSQLServerError(kSQLErrMixedParameters));
  EXPECT_EQ(otherTable, MakeSQLServerError(kSQLErrMixedParameters));
  EXPECT_EQ(alone, VE_OK);
  EXPECT_EQ(bindings.GetTableNumber(), 3);
}

TEST_F(SQLCommandParametersTest, GatheringGivesOneSetOfValues) {
  VODBC_SQL_BindingsForExecute bindings(0, VString());
  VSQLExplicitParameter value;
  value.fValue = std::make_shared<VLong>(42);
  bindings.ExplicitParameters().push_back(value);
  std::vector<std::unique_ptr<VValueSingle>> values;
  VError error = VE_OK, missing = VE_OK;
  std::vector<std::unique_ptr<VValueSingle>> partial;
  InCommand([&](runtimeq7Link* link) {
    // Set index 2 takes each array's third element: a3 gives 30, b3 gives z, pA (pointing to a3)
    // gives 30 again, and the null reference takes the explicit 42.
    error = GatherCommandParameterValues(link, Refs({"a3", "b3", "vText", nullptr, "pA"}), bindings, values, 2,
                                         nullptr, false);
    // vNum gathers, then vNothing fails, so partial keeps just vNum's value.
    missing = GatherCommandParameterValues(link, Refs({"vNum", "vNothing"}), bindings, partial, 0, nullptr, false);
  });
  ASSERT_EQ(error, VE_OK);
  std::string out;
  for (const auto& v : values) {
    VString text;
    // A null value, standing for an undefined one, adds empty text.
    if (v) v->GetString(text);
    out += text.ToUTF8() + "|";
  }
  EXPECT_EQ(out, "30|z|x'; DROP TABLE t; --|42|30|");
  EXPECT_EQ(missing, MakeSQLServerError(kSQLErrCannotEvaluate));
  EXPECT_EQ(partial.size(), 1u);
}

TEST(SQLCompiledStatementInfo, KeepsFormulasAndIntoVariablesByKey) {
  VSQLCompiledStatementInfo info;
  vardef first{}, second{};
  first.name[0] = 1;
  first.name[1] = 'a';
  second.name[0] = 1;
  second.name[1] = 'b';
  // Formula identifier 7, key 1, reading one variable; both INTO variables use key 2.
  info.AddFormula(7, 1, 1);
  info.AddParameterForLastFormula(&first);
  info.AddINTOParameter(&first, 2);
  info.AddINTOParameter(&second, 2);
  EXPECT_TRUE(info.FormulaExists(1));
  EXPECT_FALSE(info.FormulaExists(2));
  ASSERT_TRUE(info.GetINTOVariable(2));
  EXPECT_EQ(info.GetINTOVariable(2)->name[1], 'a');  // the first of two with the same key
  EXPECT_FALSE(info.INTOVariableExists(3));
  ChampVar result{};
  // False because no formula has key 2; the null context would also give false.
  EXPECT_FALSE(info.ExecuteFormula(2, nullptr, result));
}

}  // namespace
