// Calls from method text: commands parsed against their prototypes (the fixture language's test
// commands), the parameter block they receive, and project methods calling each other.
#include <gtest/gtest.h>

#include <alloca.h>

#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/calls.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/syntax/definition/member_function.h"
#include "language/runtime/mode_interpreted.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/runtime_link.h"
#include "core/value/formula_utilities.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstring.h"
#include "process/q7_task.h"
#include "structure/method_list.h"
#include "structure/strata_table_proxy.h"

namespace {

// A harness whose test commands answer a result, so that every line can be an assignment.
class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fHarness.Problems().empty()) << fHarness.Problems().front();
    for (const auto& command : VLanguageHarness::TestCommands())
      fHarness.SetCommand(VLanguageHarness::CommandNumber(command.name), [](runtimeq7Link*) {});
  }
  // Runs one line as a method of its own and answers the errors it raised.
  std::string ErrorsOf(const std::string& line) {
    std::string name = "Line_" + std::to_string(++fCount);
    if (!fHarness.AddMethod(name, line)) return "refused: " + fHarness.Problems().back();
    fHarness.Run(name);
    return fHarness.ErrorsText();
  }
  // Runs one line and checks the errors it raised and, when none, the arguments the command it
  // called received; a refused call runs nothing.
  void ExpectCall(const std::string& line, const std::string& errors, const std::vector<std::string>& arguments) {
    size_t before = fHarness.Calls().size();
    EXPECT_EQ(ErrorsOf(line), errors) << line;
    if (errors != "none") {
      EXPECT_EQ(fHarness.Calls().size(), before) << line << ": a refused call runs nothing";
      return;
    }
    if (fHarness.Calls().size() == before) {
      ADD_FAILURE() << line << ": the command did not run";
      return;
    }
    EXPECT_EQ(fHarness.Calls().back().arguments, arguments) << line;
  }
  // Checks variables by name against their described values.
  void ExpectVars(std::initializer_list<std::pair<const char*, const char*>> expected) {
    for (const auto& [name, value] : expected) EXPECT_EQ(fHarness.Var(name), value) << name;
  }

  VLanguageHarness fHarness;
  int fCount = 0;
};

TEST_F(CallsTest, ArgumentsAreCheckedAgainstThePrototype) {
  struct Case {
    const char* line;
    const char* errors;
  };
  const Case cases[] = {
      {"Test none", "none"},
      {"Test none()", "none"},
      {"Test none(1)", "58@Line_3:1"},
      {"Test long", "1@Line_4:1"},
      {"Test long(1)", "none"},
      {"Test long(1;2)", "none"},
      {"Test long(1;2;3)", "59@Line_7:1"},
      {"Test long(\"x\")", "59@Line_8:1"},
      {"Test three(\"a\";1)", "59@Line_9:1"},
      {"Test three(\"a\";1;2)", "none"},
      {"Test variable(1)", "59@Line_11:1"},
      {"Test variable(v)", "none"},
      {"Test any", "none"},  // a braced group may be left out
      {"Test any(1;\"a\";v)", "none"},
      {"Test defined(v)", "59@Line_15:1"},
      {"Test choice(\"a\";True)", "none"},
      {"Test choice(1;1=1)", "none"},
      {"Test choice(1=1)", "59@Line_18:1"},
      {"Test parameter(${\"a\"})", "7@Line_19:1"},
      {"Test operator(>;\"a\")", "none"},
      {"Test operator(\"a\")", "59@Line_21:1"},
      {"Test formula(v+1)", "none"},
      {"Test long(1;\"x\")", "59@Line_23:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorsOf(c.line), c.errors) << c.line;
}

// A command whose parameters may all be left out is called with none, bare or with "()", as a
// statement and as a function; one that needs a parameter is still refused.
TEST_F(CallsTest, ParametersThatMayAllBeLeftOut) {
  struct Case {
    const char* line;
    const char* errors;
    std::vector<std::string> arguments;  // what the command received
  };
  // The command answers how many parameters it received.
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test optional"),
                      [](runtimeq7Link* link) { returnLong(link, link->fParameterCount); });
  const Case cases[] = {
      {"Test optional", "none", {}},
      {"Test optional()", "none", {}},
      {"$r:=Test optional", "none", {}},
      {"$r:=Test optional()", "none", {}},
      {"r:=Test optional+Test optional()+Test optional(\"w\")", "none", {"'w'"}},
      {"Test optional(\"w\")", "none", {"'w'"}},
      {"Test optional(3)", "none", {"3r"}},
      {"Test any()", "none", {}},
      {"Test optional(1=1)", "59@Line_9:1", {}},
      {"Test optional(\"w\";1)", "59@Line_10:1", {}},
      {"Test optional(", "59@Line_11:1", {}},
      {"Test long", "1@Line_12:1", {}},
      {"Test long()", "59@Line_13:1", {}},
      {"$r:=Test choice", "1@Line_14:1", {}},
      {"Test choice()", "59@Line_15:1", {}},
  };
  for (const Case& c : cases) ExpectCall(c.line, c.errors, c.arguments);
  ExpectVars({{"r", "1"}});  // the bare calls in an expression answered 0 each
}

// Braced groups of alternatives: whichever alternative takes an argument (the first, a middle or the
// last one), the group starts over for the next argument and is left only when none of its
// alternatives takes it; what follows the group is then read. Nested groups, optional alternatives,
// sequences among alternatives and two groups in a row; wrong kinds and extra arguments are refused.
TEST_F(CallsTest, GroupsOfAlternatives) {
  struct Case {
    const char* line;
    const char* errors;
    std::vector<std::string> arguments;  // what the command received
  };
  const Case cases[] = {
      // a ; { L | B } ; D'
      {"Group pair(\"x\";1;1=1;2)", "none", {"'x'", "1r", "true", "2r"}},
      {"Group pair(\"x\";1=1;1;!2020-03-04!)", "none", {"'x'", "true", "1r", "kind 4"}},
      {"Group pair(\"x\";!2020-03-04!)", "none", {"'x'", "kind 4"}},
      {"Group pair(\"x\";1;\"y\")", "59@Line_4:1", {}},
      {"Group pair(\"x\";1;!2020-03-04!;2)", "59@Line_5:1", {}},
      // { > | W | E }
      {"Group trio([Customers]Name;>;1;[Customers]City)", "none", {"[1]1", "op 5", "1r", "[1]2"}},
      {"Group trio([Customers]Name;[Customers]City;\"x\")", "none", {"[1]1", "[1]2", "'x'"}},
      {"Group trio(\"x\";[Customers]Name;>)", "none", {"'x'", "[1]1", "op 5"}},
      {"Group trio(>;>)", "none", {"op 5", "op 5"}},
      {"Group trio(<)", "50@Line_10:1", {}},  // no alternative takes "<": E evaluates it and fails
      // { L | B | D } ; a
      {"Group trio then(1;1=1;!2020-03-04!;\"x\")", "none", {"1r", "true", "kind 4", "'x'"}},
      {"Group trio then(1=1;1;\"x\")", "none", {"true", "1r", "'x'"}},
      {"Group trio then(!2020-03-04!;1=1;\"x\")", "none", {"kind 4", "true", "'x'"}},
      {"Group trio then(\"x\")", "none", {"'x'"}},
      {"Group trio then(1;2)", "59@Line_15:1", {}},
      {"Group trio then(\"x\";1)", "59@Line_16:1", {}},
      // { F | > | < | * } ; a'
      {"Group quartet([Customers]Name;>;[Customers]City;<;*;\"x\")", "none",
       {"[1]1", "op 5", "[1]2", "op 4", "op 3", "'x'"}},
      {"Group quartet(<;[Customers]Name)", "none", {"op 4", "[1]1"}},
      {"Group quartet(*;>;\"x\")", "none", {"op 3", "op 5", "'x'"}},
      {"Group quartet(1)", "59@Line_20:1", {}},
      {"Group quartet(*;\"x\";>)", "59@Line_21:1", {}},
      // { { W | >< } | { * | E } }: after a match in either inner group, the outer group starts over
      {"Test structured(*;[Customers]Name)", "none", {"op 3", "[1]1"}},
      {"Test structured(1;[Customers]Name;*;<)", "none", {"1r", "[1]1", "op 3", "op 4"}},
      {"Test structured([Customers]Name;>;*;2)", "none", {"[1]1", "op 5", "op 3", "2r"}},
      // L ; { a | B' | D }
      {"Group optional(1;\"x\";1=1;!2020-03-04!)", "none", {"1r", "'x'", "true", "kind 4"}},
      {"Group optional(1;1=1;\"x\")", "none", {"1r", "true", "'x'"}},
      {"Group optional(1;2)", "59@Line_27:1", {}},
      // { L | B | D } ; { > | < | a } (operators before values: evaluating an operator is an error)
      {"Group twice(1=1;1;\"x\";>;\"y\")", "none", {"true", "1r", "'x'", "op 5", "'y'"}},
      {"Group twice(\"x\";<;\"y\")", "none", {"'x'", "op 4", "'y'"}},
      {"Group twice(\"x\";1)", "59@Line_30:1", {}},
      // { L ; a | B }: L, then a or B; then the group again
      {"Group sequence(1;\"x\";2;1=1)", "none", {"1r", "'x'", "2r", "true"}},
      {"Group sequence(1;1=1;3;\"y\")", "none", {"1r", "true", "3r", "'y'"}},
      {"Group sequence(1;2)", "59@Line_33:1", {}},
      {"Group sequence(1;\"x\";1=1)", "59@Line_34:1", {}},
      // { a | L' }: an optional last alternative left out leaves the group rather than trying it again
      {"Group optional last(\"x\";1;\"y\")", "none", {"'x'", "1r", "'y'"}},
      {"Group optional last(1)", "none", {"1r"}},
      {"Group optional last", "none", {}},
      {"Group optional last(1=1)", "59@Line_38:1", {}},
  };
  for (const Case& c : cases) ExpectCall(c.line, c.errors, c.arguments);
}

// Values of every kind read by the typed readers, optional parameters present and absent, and
// results of every kind.
// A prototype longer than the call's inline room for the entries it tries is parsed the same way,
// its closing group ("{a|L'}": a text, then optionally a number, repeated) included.
TEST_F(CallsTest, ALongPrototype) {
  std::string numbers;
  std::vector<std::string> taken;
  for (int i = 1; i <= 65; ++i) {
    numbers += (i > 1 ? ";" : "") + std::to_string(i);
    taken.push_back(std::to_string(i) + "r");
  }
  auto with = [&](std::initializer_list<const char*> more) {
    std::vector<std::string> all = taken;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  ExpectCall("Test many(" + numbers + ")", "none", taken);
  ExpectCall("Test many(" + numbers + ";\"x\";2)", "none", with({"'x'", "2r"}));
  ExpectCall("Test many(" + numbers + ";\"x\";\"y\")", "none", with({"'x'", "'y'"}));
  ExpectCall("Test many(" + numbers + ";1=1)", "59@Line_4:1", {});
  ExpectCall("Test many(" + numbers + ";!2020-01-01!)", "59@Line_5:1", {});
  ExpectCall("Test many(" + numbers.substr(0, numbers.rfind(';')) + ")", "59@Line_6:1", {});
}

TEST_F(CallsTest, ValueParametersAndResults) {
  auto bind = [&](const char* name, VLanguageHarness::CommandBody body) {
    fHarness.SetCommand(VLanguageHarness::CommandNumber(name), std::move(body));
  };
  bind("Test long", [](runtimeq7Link* link) {
    int32_t extra = -1;
    bool present = GetLongOptParam(link, 2, &extra);
    returnLong(link, GetLongParam(link, 1) * 10 + (present ? extra : 0));
  });
  bind("Test real", [](runtimeq7Link* link) { returnReal(link, GetRealParam(link, 1) / 4); });
  bind("Test text", [](runtimeq7Link* link) {
    kelp::VString text, suffix("?");
    GetStringParam(link, 1, text);
    GetStringOptParam(link, 2, suffix);
    returnString(link, kelp::VString(text.ToUTF8() + suffix.ToUTF8()));
  });
  bind("Test date", [](runtimeq7Link* link) {
    datum date;
    GetDateParam(link, 1, &date);
    date.year = int16_t(date.year + 1);
    returnDate(link, date);
  });
  bind("Test bool", [](runtimeq7Link* link) { returnBool(link, !GetBoolParam(link, 1)); });
  bind("Test defined", [](runtimeq7Link* link) { returnTime(link, GetTimeParam(link, 1) + 60); });
  ASSERT_TRUE(fHarness.AddMethod("Values",
                                 "a:=Test long(4)\nb:=Test long(4;2)\nc:=Test long(2.5)\nd:=Test real(10)\n"
                                 "e:=Test text(\"ab\")\nf:=Test text(\"ab\";\"!\")\ng:=Test date(!2020-03-04!)\n"
                                 "h:=Test bool(1=2)\ni:=Test defined(?01:00:00?)\nj:=Test text(\"n\")+Test text(\"m\")"));
  EXPECT_EQ(fHarness.Run("Values"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  ExpectVars({{"a", "40"}, {"b", "42"}, {"c", "20"}, {"d", "2.5r"}, {"e", "'ab?'"}, {"f", "'ab!'"},
              {"h", "true"}, {"j", "'n?m?'"}, {"g", "kind 4"}});
  EXPECT_NE(fHarness.Var("i"), "missing");
}

// References: commands write back into variables, array elements, parameters of the calling method
// and what a pointer designates; a value where a reference is needed is refused before the call.
TEST_F(CallsTest, WritesThroughReferences) {
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test variable"), [](runtimeq7Link* link) {
    if (IsParamPassed(link, 2)) {
      ChampVar value;
      GetParamCV(link, 2, &value);
      SetParamCV(link, 1, value);
      effcv(value);
    } else {
      SetLongParam(link, 1, GetLongParam(link, 1) + 42);
    }
  });
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test reference"), [](runtimeq7Link* link) {
    for (int32_t n = 1; n <= link->fParameterCount; ++n) SetStringParam(link, n, kelp::VString("set"));
  });
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test long"), [](runtimeq7Link* link) {
    SetLongParam(link, 1, 1);  // a value: not assignable
  });
  fHarness.DefineArray("arr", kCV_LongintArray, 3);
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Writes\nx:=0\nTest variable(x)\nTest variable(arr{2})\nelem:=arr{2}\n"
      "Test variable(y;\"text\")\np:=->z\nTest variable(p->;->x)\nTest reference(r1;r2)\n"
      "=== Setter\nTest reference($1)\n$0:=$1\n"
      "=== Value_written\nTest long(5)\n"));
  EXPECT_EQ(fHarness.Run("Writes"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("x"), "42");
  EXPECT_EQ(fHarness.Var("elem"), "42");
  EXPECT_EQ(fHarness.Var("y"), "'text'");
  EXPECT_EQ(fHarness.Var("z"), "pointer ->x");
  EXPECT_EQ(fHarness.Var("r1"), "'set'");
  EXPECT_EQ(fHarness.Var("r2"), "'set'");
  ChampVar five;
  BuildEmptyCV(kCV_Real, 0, five);
  CVSet<double>(five, kCVOff_Payload, 5);
  EXPECT_EQ(fHarness.Run("Setter", {five}), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  ASSERT_FALSE(fHarness.Calls().empty());
  EXPECT_EQ(fHarness.Calls().back().arguments, (std::vector<std::string>{"$1"}));
  EXPECT_EQ(fHarness.Result(), "'set'");
  fHarness.Run("Value_written");
  EXPECT_EQ(fHarness.ErrorsText(), "45@Value_written:1");
}

// Project methods call each other with parameters and results, recursively with their own locals;
// a null value is refused as a parameter.
TEST_F(CallsTest, ProjectMethods) {
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test defined"), [](runtimeq7Link* link) {
    BuildEmptyCV(kCV_Null, 0, *link->fResult);
  });
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Fact\n$n:=$1\nIf ($n<=1)\n$0:=1\nElse\n$0:=$n*Fact($n-1)\nEnd if\nlast:=$n\n"
      "=== Sum_all\n$0:=$1+${25}\n"
      "=== Caller\nf:=Fact(5)\ns:=Sum_all(1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25)\n"
      "=== Null_passed\nx:=Fact(Test defined(1))\ndone:=1\n"));
  EXPECT_EQ(fHarness.Run("Caller"), 0);
  EXPECT_EQ(fHarness.Var("f"), "120r");
  EXPECT_EQ(fHarness.Var("last"), "5r");
  EXPECT_EQ(fHarness.Var("s"), "26r");  // 25 arguments: the parameter handle grew once
  fHarness.Run("Null_passed");
  EXPECT_EQ(fHarness.ErrorsText(), "84@Null_passed:1");
}

// Every frame names the method it runs, however the calls before it went: one whose descriptor
// someone still holds keeps it, and the next call of another method is not named after the last one.
// Finding a method again takes no lasting hold on the method list.
TEST_F(CallsTest, EachCallNamesItsOwnMethod) {
  std::vector<std::string> names;
  std::vector<kelp::VRefPtr<VCodeDescriptor>> held;
  VDBLanguageContext* context = fHarness.GetContext();
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link*) {
    auto descriptor = kelp::VRefPtr<VCodeDescriptor>::Adopt(context->RetainCurrentCodeDescriptor(nullptr));
    kelp::VString name;
    if (descriptor && descriptor->GetCodeType() == kCodeTypeProjectMethod)
      static_cast<VProjectMethodDesc*>(descriptor.Get())->GetMethodName(name);
    names.push_back(name.ToUTF8());
    if (held.empty()) held.push_back(descriptor);
  });
  ASSERT_TRUE(fHarness.AddMethods(
      "=== First\nTest none\n$0:=1\n=== Second\nTest none\n$0:=2\n"
      "=== Deep\nTest none\nIf ($1>0)\n$0:=Deep($1-1)+1\nElse\n$0:=0\nEnd if\nTest none\n"
      "=== Caller\na:=First\nb:=Second\nc:=First\nd:=Second\ne:=Deep(2)\nf:=Second\n"));
  VMethodList_resource* list = fHarness.GetDatabase()->GetMethodList();
  ASSERT_NE(list, nullptr);
  const int32_t listReferences = list->GetRefCount();
  char** cells = nouvhandle(int64_t(sizeof(ChampVar)));
  BuildEmptyCV(kCV_Undefined, 0, *reinterpret_cast<ChampVar*>(*cells));
  for (int turn = 0; turn < 2; ++turn)
    EXPECT_EQ(context->ExecuteRunnableProjectMethod(kelp::VString("Second"), 0, cells, nullptr, nullptr, 0, 0), 0);
  int32_t cellCount = 0;
  effcv_array(&cells, &cellCount);
  EXPECT_EQ(list->GetRefCount(), listReferences);
  EXPECT_EQ(names, (std::vector<std::string>{"Second", "Second"}));
  names.clear();
  held.clear();

  EXPECT_EQ(fHarness.Run("Caller"), 0);
  EXPECT_EQ(fHarness.Var("e"), "2r");
  const std::vector<std::string> expected{"First", "Second", "First", "Second", "Deep", "Deep",
                                          "Deep",  "Deep",   "Deep",  "Deep",   "Second"};
  EXPECT_EQ(names, expected);
  ASSERT_EQ(held.size(), 1u);
  kelp::VString name;
  static_cast<VProjectMethodDesc*>(held[0].Get())->GetMethodName(name);
  EXPECT_EQ(name.ToUTF8(), "First");
  EXPECT_EQ(held[0]->GetCodeID(), fHarness.GetDatabase()->GetMethodIDFromName(kelp::VString("First")));
}

// A loop that keeps calling follows the design as it changes under it: new code for the method it
// calls from the next call on, and a name that now names another method, however often the method
// list changed before (a call site stops remembering a method that moves all the time).
TEST_F(CallsTest, ARunningLoopCallsWhatTheDesignSaysNow) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Callee\n$0:=1\n=== Other\n$0:=100\n=== Spare\n$0:=0\n"
      "=== Caller\nFor ($i;1;80)\nr:=Callee(1)\nq:=Callee\nTest none\nEnd for\n"));
  VQ7Database* database = fHarness.GetDatabase();
  VMethodList_resource* list = database->GetMethodList();
  ASSERT_NE(list, nullptr);
  const int32_t callee = list->GetMethodIDFromName(kelp::VString("Callee"));
  const int32_t other = list->GetMethodIDFromName(kelp::VString("Other"));
  const int32_t spare = list->GetMethodIDFromName(kelp::VString("Spare"));
  std::vector<std::string> seen;
  int turn = 0;
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link*) {
    ++turn;
    seen.push_back(fHarness.Var("r") + "/" + fHarness.Var("q"));
    if (turn == 1) {
      kelp::VString code;
      code.FromUTF8("$0:=2");
      auto tokens = kelp::VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(database, nullptr, false, nullptr, code));
      ASSERT_TRUE(tokens);
      ASSERT_EQ(tokens->WriteResource(database, callee), 0);
    } else if (turn < 76) {
      ASSERT_TRUE(list->SetMethodName(spare, kelp::VString("Spare" + std::to_string(turn)), nullptr));
    } else if (turn == 76) {
      ASSERT_TRUE(list->SetMethodName(callee, kelp::VString("Retired"), nullptr));
      ASSERT_TRUE(list->SetMethodName(other, kelp::VString("Callee"), nullptr));
    }
  });
  EXPECT_EQ(fHarness.Run("Caller"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  ASSERT_EQ(seen.size(), 80u);
  for (int i = 1; i <= 80; ++i) {
    const char* expected = i == 1 ? "1r/1r" : i <= 76 ? "2r/2r" : "100r/100r";
    EXPECT_EQ(seen[size_t(i - 1)], expected) << "turn " << i;
  }
}

// A method that gets new code while calls of it are under way: the calls already running go on
// with the lines they started with, each new call runs the new code. The outer call of Rec(3) reuses
// the lines of the call of Rec(0) before it, as calls in a loop do.
TEST_F(CallsTest, NewCodeReachesTheNextCallWhileOuterCallsFinishTheirOwn) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Rec\nIf ($1>0)\nTest none\n$0:=Rec($1-1)+10\nElse\n$0:=0\nEnd if\n"
      "=== Caller\na:=Rec(0)\nb:=Rec(3)\nc:=Rec(3)\nd:=Rec(0)\n"));
  VQ7Database* database = fHarness.GetDatabase();
  const int32_t rec = database->GetMethodList()->GetMethodIDFromName(kelp::VString("Rec"));
  int written = 0;
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link*) {
    if (written++ > 0) return;
    kelp::VString code;
    code.FromUTF8("$0:=1000+$1");
    auto tokens = kelp::VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(database, nullptr, false, nullptr, code));
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->WriteResource(database, rec), 0);
  });
  EXPECT_EQ(fHarness.Run("Caller"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(written, 1);
  EXPECT_EQ(fHarness.Var("a"), "0r");
  EXPECT_EQ(fHarness.Var("b"), "1012r");  // the old lines around one call of the new code
  EXPECT_EQ(fHarness.Var("c"), "1003r");
  EXPECT_EQ(fHarness.Var("d"), "1000r");
}

// Runaway recursion ends with the stack error, in a fiber and on the main task.
TEST_F(CallsTest, RunawayRecursionStops) {
  ASSERT_TRUE(fHarness.AddMethods("=== Runaway\n$0:=Runaway($1+1)\n=== Start\nx:=Runaway(1)\ny:=2\n"));
  fHarness.SetErrorMethodEnabled(false);
  int16_t error = 0;
  RunInTask(kelp::eTaskStyleFiber, 512 * 1024, [&] {
    VDBLanguageContext::SetCurrent(fHarness.GetContext());
    error = fHarness.Run("Start");
  });
  EXPECT_EQ(error, -9996);
  EXPECT_EQ(fHarness.Var("y"), "missing");
  EXPECT_EQ(fHarness.Run("Start"), -9996);
  EXPECT_EQ(fHarness.Var("y"), "missing");
}

// A full stack reaches the error method exactly once, wherever the stack starts: how deep the
// recursion gets, and whether the guard of a method's start or of an expression trips, depend on it.
// The recursion is a name that resolves to the method itself (a method wins over a variable).
TEST_F(CallsTest, FullStackReachesTheErrorMethodOnceWhereverTheStackStarts) {
  ASSERT_TRUE(fHarness.AddMethods("=== TwoFields\ntwoFields:=Names\n$0:=twoFields\n=== Names\n$0:=\"n\"\n"));
  constexpr size_t kShiftStep = 304;  // 50 shifts span more than one recursion step (14.6 KB with the sanitizers)
  for (size_t shift = 0; shift < 50; ++shift) {
    int16_t error = 0;
    RunInTask(kelp::eTaskStyleFiber, 512 * 1024, [&] {
      volatile char* start = static_cast<char*>(alloca(16 + shift * kShiftStep));
      start[0] = 0;
      VDBLanguageContext::SetCurrent(fHarness.GetContext());
      error = fHarness.Run("TwoFields");
    });
    EXPECT_EQ(error, -9996) << "shift " << shift;
    EXPECT_EQ(fHarness.ErrorsText(), "-9996@TwoFields:1") << "shift " << shift;
    EXPECT_EQ(fHarness.Var("twoFields"), "missing") << "shift " << shift;
  }
  // The next run calls the error method again.
  EXPECT_EQ(fHarness.Run("Names"), 0);
  fHarness.AddMethod("Fails", "x:=1/\"a\"");
  fHarness.Run("Fails");
  EXPECT_NE(fHarness.ErrorsText(), "none");
}

// BLOBs, arrays, pointers and texts in the script through references; the stamp of a variable
// source; a source over what a pointer argument designates.
TEST_F(CallsTest, StructuredValuesThroughReferences) {
  auto bind = [&](const char* name, VLanguageHarness::CommandBody body) {
    fHarness.SetCommand(VLanguageHarness::CommandNumber(name), std::move(body));
  };
  bind("Test variable", [](runtimeq7Link* link) {
    switch (GetParamKind(link, 1)) {
      case kCV_Blob: {
        char** bytes = GetBlobParam(link, 1);  // the caller's own copy; none for an empty BLOB
        if (bytes == nullptr) bytes = nouvhandle(0);
        sethsize(bytes, gethsize(bytes) + 1, '!');
        SetBlobParam(link, 1, bytes);
        break;
      }
      case kCV_LongintArray:
        SetParam_ArrayLong(link, 1, {5, 6, 7, 8});
        break;
      case kCV_TextArray:
      case kCV_UnicodeArray: {
        VDataSource_array_link array(link, 1);
        array.ResizeForKindAndReport(3, kCV_Text, 0, false);
        array.CompatibleKindAndReport(kCV_Pointer);  // 52
        break;
      }
      default: {
        VDataSource* source = CreateDataSource(link, 1, false);
        ASSERT_NE(source, nullptr);
        uint32_t before = source->GetStamp();
        source->SetLong(7);
        uint32_t after = source->GetStamp();
        source->SetLong(7);  // the same value: the stamp stays
        EXPECT_NE(before, after);
        EXPECT_EQ(after, source->GetStamp());
        source->Release();
      }
    }
  });
  bind("Test reference", [](runtimeq7Link* link) {
    SetMacPStringParam(link, 1, reinterpret_cast<const uint8_t*>("\x05" "bytes"));
  });
  bind("Test pointer", [](runtimeq7Link* link) {
    VDataSource* source = CreateDataSourceFromPointerParam(link, 1);
    ASSERT_NE(source, nullptr);
    source->SetString(kelp::VString("through"));
    source->Release();
    kelp::VRefPtr<VQ7Pointer> pointer;
    GetPointerParam(link, 1, pointer);
    returnPointer(link, pointer.Get());
  });
  ChampVar blob;
  BuildEmptyCV(kCV_Blob, 0, blob);
  fHarness.SetVar("b", blob);
  fHarness.DefineArray("longs", kCV_LongintArray, 1);
  fHarness.DefineArray("texts", kCV_TextArray, 1);
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Structured\nTest variable(b)\nTest variable(b)\nTest variable(longs)\nlast:=longs{4}\nTest variable(texts)\n"
      "n:=0\nTest variable(n)\nTest reference(s)\np:=Test pointer(->z)\n"));
  fHarness.Run("Structured");
  EXPECT_EQ(fHarness.ErrorsText(), "52@Structured:5");
  ExpectVars({{"b", "blob 2"}, {"longs", "array 4"}, {"last", "8"}, {"texts", "array 3"}, {"n", "7"},
              {"s", "'bytes'"}, {"z", "'through'"}, {"p", "pointer ->z"}});
}

// Fields: a reference resolves its table, through the subtable path for a field of a subtable. The
// block reaches the process's table contexts, one per table.
TEST_F(CallsTest, FieldReferencesResolveTheirTable) {
  std::vector<std::string> resolved;
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test field"), [&](runtimeq7Link* link) {
    auto* source = dynamic_cast<VDataSource_field*>(CreateDataSource(link, 1, true));
    ASSERT_NE(source, nullptr);
    ASSERT_NE(source->GetTableContext(), nullptr);
    kelp::VString table;
    VStrataTableProxy::GetName(source->GetTableContext()->GetTable(), table);
    resolved.push_back(table.ToUTF8() + ":" + std::to_string(source->GetField()));
    source->Release();
    EXPECT_NE(link->GetTableContext(int16_t(1)), nullptr);
    EXPECT_EQ(link->GetTableContext(int16_t(1)), link->GetTableContext(int16_t(1)));
    EXPECT_EQ(link->GetTableContext(int16_t(99)), nullptr);
    EXPECT_EQ(link->GetHostDatabase(), link->GetDatabase());
    EXPECT_FALSE(link->IsHostDatabaseRemote());
  });
  ASSERT_TRUE(fHarness.AddMethods("=== Fields\nTest field([Customers]Name)\nTest field([Customers]Orders'Qty)\n"));
  fHarness.Run("Fields");
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(resolved, (std::vector<std::string>{"Customers:1", "Customers_Orders:1"}));
}

// A method named by a parameter, the modal-dialog check in a process, and the variable of another
// process.
TEST_F(CallsTest, MethodsDialogsAndOtherProcesses) {
  std::vector<bool> answers;
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test text"), [&](runtimeq7Link* link) {
    VMethodInfo_resource* method = RetainMethodInfoParam(link, 1, false);
    answers.push_back(method != nullptr);
    if (method) method->Release();
  });
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link* link) {
    answers.push_back(IsModalDialogOK(link));
    VDBLanguageContext* context = link->fBlock->GetLanguageContext();
    context->IncrementDialogRefusalDepth();
    answers.push_back(IsModalDialogOK(link));
    context->DecrementDialogRefusalDepth();
  });
  ASSERT_TRUE(fHarness.AddMethods("=== Named\nTest text(\"Named\")\nTest text(\"Nothing\")\nTest none\n"));
  auto* process = new VQ7TaskConcrete();
  SetCurrentQ7Task(process);
  fHarness.Run("Named");
  SetCurrentQ7Task(nullptr);
  process->Release();
  EXPECT_EQ(fHarness.ErrorsText(), "-10728@Named:2, 79@Named:3");
  EXPECT_EQ(answers, (std::vector<bool>{true, false, true, false}));

  // The process variable of another process: written there, not here.
  VDBLanguageContext* first = fHarness.GetContext();
  first->Retain();
  fHarness.NewProcess();
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test variable"), [&](runtimeq7Link* link) {
    VDataSource_variable* source = CreateVariableDataSource(link, 1, first);
    ASSERT_NE(source, nullptr);
    source->SetLong(99);
    source->Release();
    EXPECT_EQ(CreateVariableDataSource(link, 2, first), nullptr);  // a value
  });
  ASSERT_TRUE(fHarness.AddMethods("=== Elsewhere\nTest variable(shared;1)\n"));
  fHarness.Run("Elsewhere");
  EXPECT_EQ(fHarness.Var("shared"), "missing");
  ChampVar there;
  ASSERT_TRUE(first->GetVariable(1, kelp::VString("shared"), 0, &there, nullptr));
  EXPECT_EQ(there.kind, kCV_Longint);
  first->Release();
}

// A declaration names parameters the call did not pass; any other command refuses them.
TEST_F(CallsTest, DeclarationsNameParametersBeyondTheCount) {
  fHarness.SetCommand(283, [](runtimeq7Link*) {});
  ASSERT_TRUE(fHarness.AddMethods("=== Declares\nDeclare longint($1;$3)\nTest parameter($3)\n"));
  fHarness.Run("Declares");
  EXPECT_EQ(fHarness.ErrorsText(), "59@Declares:2");
}

// A component refuses the commands that reach its host's users unless it was given unrestricted
// access; the application database itself, and a database that is not remote, allow them.
TEST_F(CallsTest, ComponentsAreRefusedHostCommands) {
  auto component = kelp::VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  fHarness.GetDatabase()->AddComponent(component.Get());
  auto root = kelp::VRefPtr<VDBLanguageRoot_modeinterp>::Adopt(
      VDBLanguageRoot_modeinterp::Create(component.Get(), fHarness.GetRoot()));
  component->SetLanguageRoot(root.Get());
  auto context = kelp::VRefPtr<VDBLanguageContext>::Adopt(
      root->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent()));
  ASSERT_TRUE(context);
  calcblock componentBlock(context.Get(), nullptr, 0, nullptr);
  calcblock hostBlock(fHarness.GetContext(), nullptr, 0, nullptr);
  ChampVar result;
  BuildEmptyCV(kCV_Undefined, 0, result);
  runtimeq7Link inComponent{&result, &componentBlock, nullptr, 0, 1, 0};
  runtimeq7Link inHost{&result, &hostBlock, nullptr, 0, 1, 0};
  kelp::StErrorContextInstaller errors(false);
  EXPECT_TRUE(CheckForbiddenCommandFromComponent(&inHost));
  EXPECT_TRUE(CheckForbiddenCommandFromRemote(&inComponent));
  EXPECT_EQ(inComponent.GetHostDatabase(), fHarness.GetDatabase());
  EXPECT_TRUE(errors.GetContext().GetErrors().empty());
  EXPECT_FALSE(CheckForbiddenCommandFromComponent(&inComponent));
  ASSERT_EQ(errors.GetContext().GetErrors().size(), 1u);
  EXPECT_EQ(ErrorQ7Number(errors.GetContext().GetErrors().front()->GetError()), -10511);
  component->SetUnrestrictedAccessToHostFromCommands(true);
  EXPECT_TRUE(CheckForbiddenCommandFromComponent(&inComponent));
  component->SetLanguageRoot(nullptr);
}

// An object's member function receives the object and its arguments as JSON values (a reference as
// an undefined value) and answers its result as one.
kelp::VJSONValue DescribeCall(kelp::VJSONObject* object, const std::vector<kelp::VJSONValue>& arguments, void*,
                              void*) {
  std::string text = object->GetProperty(kelp::VString("name")).GetStringView().empty() ? "?" : "named";
  for (const kelp::VJSONValue& argument : arguments) {
    kelp::VString part;
    argument.GetString(part);
    text += "|" + (argument.IsUndefined() ? std::string("undefined") : part.ToUTF8());
  }
  return kelp::VJSONValue(kelp::VString(text));
}

TEST_F(CallsTest, ObjectMemberFunctionsTakeJSONArguments) {
  auto function = kelp::VRefPtr<VQ7MemberFunction>::Adopt(
      new VQ7MemberFunction(&DescribeCall, kelp::VString("describe"), kelp::VString("E <== describe : 1 : L ; a ; v'")));
  EXPECT_EQ(function->GetCollectionRoutine(), nullptr);
  auto object = kelp::VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  object->SetProperty(kelp::VString("name"), kelp::VJSONValue(kelp::VString("o")));
  struct Case {
    const char* call;
    const char* result;
    int16_t error;
  } cases[] = {
      {"Test any(2;\"b\";v)", "'named|2|b|undefined'", 0},
      {"Test any(2;\"b\")", "'named|2|b'", 0},
      {"Test any(\"b\")", "undefined", 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    calcrec** line = wTokenize(nullptr, kelp::VString(c.call), fHarness.GetDatabase(), false, false);
    ASSERT_TRUE(line);
    calcblock block(fHarness.GetContext(), nullptr, 0, nullptr);
    calculLink link(&block, line);
    link.nextchamp();  // the command token: the arguments follow
    fHarness.GetContext()->SetError(0);
    ChampVar result;
    BuildEmptyCV(kCV_Undefined, 0, result);
    calcul_subanalyse(-1, &result, &block, &link, function.Get(), object.Get(), nullptr);
    EXPECT_EQ(DescribeValue(result), c.result);
    EXPECT_EQ(fHarness.GetContext()->GetError(), c.error);
    fHarness.GetContext()->SetError(0);
    effcv(result);
    DisposeFormula(line);
  }
}

// With a base open, the semaphore commands' sync reaches the engine for the process's context; with
// none it does nothing.
TEST_F(CallsTest, SyncReachesTheEngineWhenABaseIsOpen) {
  int calls = 0;
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link* link) {
    SyncThingsToForget(link);
    ++calls;
  });
  ASSERT_TRUE(fHarness.AddMethods("=== Sync\nTest none\n"));
  fHarness.Run("Sync");
  CStrataBase* base = fHarness.GetDatabase()->GetStrataBase();
  ASSERT_NE(base, nullptr);
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto process = kelp::VRefPtr<CStrataContext>::Adopt(manager->NewContext());
  auto engineContext = kelp::VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(base, true));
  ASSERT_TRUE(engineContext);
  fHarness.GetContext()->GetBaseContext()->SetStrataBaseContext(engineContext.Get());
  fHarness.Run("Sync");
  fHarness.GetContext()->GetBaseContext()->SetStrataBaseContext(nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
}

}  // namespace
