// The interpreter on methods parsed by the fixture's parser: frames and the line loop with every
// control structure, statements and their targets, and the left-to-right evaluator.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/value/array_elements.h"
#include "design/debugger/astack.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/interpreter_test/doubles.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/variables.h"
#include "language/syntax/parser/fixture_world_for_tests.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtask.h"
#include "process/q7_task.h"

namespace {

// The fixture's method "Utilities" is the one the tests run; "Util_One" is a second method for calls.
constexpr int32_t kMethodUtilities = 5;
constexpr int32_t kMethodUtilOne = 4;

// One method of a table of cases: its text, the error it must leave, and a process variable to check.
struct MethodCase {
  const char* name;
  std::string text;
  int16_t error;
  const char* variable;
  const char* value;
};

class Interpreter : public FixtureDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(LoadFixtureLanguage(VLegacyLanguage::sInstance));
    VQ7Pointer::InstallValueServices();
    // The double of the command caller runs "push" itself; the routine is only its registration.
    VLegacyLanguage::sInstance.RegisterArrayMemberFunction([](kelp::VJSONArray*, runtimeq7Link*) {}, VString("push"),
                                                           VString("j <== push : 1 : E ; { E }"));
  }

  void SetUp() override {
    FixtureDatabaseTest::SetUp();
    SetObjectNotation(true);
    fRoot = VRefPtr<VDBLanguageRoot_interpreted>::Adopt(
        VDBLanguageRoot_interpreted::Create(TheWorld().database.Get(), nullptr, true));
    fContext = VRefPtr<VDBLanguageContext>::Adopt(fRoot->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent()));
    VDBLanguageContext::SetCurrent(fContext.Get());
    RecordedCalls().clear();
  }
  void TearDown() override {
    VDBLanguageContext::SetCurrent(nullptr);
    fContext = nullptr;
    fRoot = nullptr;
    FixtureDatabaseTest::TearDown();
  }

  VDBLanguageContext_interpreted* Context() { return fContext->GetContext_interpreted(); }

  // Stores text (lines separated by carriage returns) as method id.
  void Store(const std::string& text, int32_t id) {
    VString source;
    source.FromUTF8(text);
    auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(static_cast<VStrataTableProxy*>(nullptr), source));
    ASSERT_TRUE(tokens);
    ASSERT_EQ(tokens->WriteResource(TheWorld().database.Get(), id), 0);
  }

  // Runs text as the method "Utilities"; answers the error it leaves.
  int16_t Run(const std::string& text) {
    Store(text, kMethodUtilities);
    calcblock block(fContext.Get(), nullptr, 0, nullptr);
    auto descriptor = VRefPtr<VProjectMethodDesc>::Adopt(
        new VProjectMethodDesc(TheWorld().database.Get(), kMethodUtilities, VString("Utilities")));
    return fContext->DoExecute(block, descriptor.Get());
  }

  // Runs the case in a new process context (prepare, when given, sets its variables first).
  void RunCase(const MethodCase& c, const std::function<void()>& prepare = {}) {
    auto fresh = VRefPtr<VDBLanguageContext>::Adopt(fRoot->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent()));
    fContext = fresh;
    VDBLanguageContext::SetCurrent(fContext.Get());
    if (prepare) prepare();
    EXPECT_EQ(Run(c.text), c.error);
    EXPECT_EQ(Var(c.variable), c.value);
  }

  // A process variable's value as text.
  std::string Var(const char* name) {
    ChampVar value;
    if (!fContext->GetVariable(1, VString(name), 0, &value, nullptr)) return "missing";
    return DescribeValue(value);
  }

  // The recorded calls of one command as "a,b|c" (arguments joined by commas, calls by bars).
  std::string Calls(int32_t command) {
    std::string out;
    for (const RecordedCall& call : RecordedCalls()) {
      if (call.command != command) continue;
      if (!out.empty()) out += "|";
      for (size_t i = 0; i < call.arguments.size(); ++i) out += (i ? "," : "") + call.arguments[i];
    }
    return out;
  }

  VRefPtr<VDBLanguageRoot_interpreted> fRoot;
  VRefPtr<VDBLanguageContext> fContext;
};

TEST_F(Interpreter, AssignmentsAndLeftToRightEvaluation) {
  struct Case {
    const char* line;
    const char* value;
  };
  const Case cases[] = {
      {"x:=1+2*3", "9r"},  // numbers of the language are reals; no precedence
      {"x:=1+(2*3)", "7r"},
      {"x:=2+3*4", "20r"},
      {"x:=-5", "-5r"},
      {"x:=- -5", "5r"},
      {"x:=-(2+3)", "-5r"},
      {"x:=10/4", "2.5r"},
      {"x:=3<4", "true"},
      {"x:=\"ab\"+\"cd\"", "'abcd'"},
      {"x:=Letter count(\"abc\")+1", "4r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Run(c.line), 0);
    EXPECT_EQ(Var("x"), c.value);
  }
}

// A method text from lines.
std::string Method(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r";
  return text;
}

TEST_F(Interpreter, ControlStructures) {
  const MethodCase cases[] = {
      {"if taken", Method({"If(1<2)", "x:=1", "Else", "x:=2", "End if"}), 0, "x", "1r"},
      {"else taken", Method({"If(2<1)", "x:=1", "Else", "x:=2", "End if"}), 0, "x", "2r"},
      {"undefined condition is false", Method({"If(u)", "x:=1", "Else", "x:=2", "End if"}), 0, "x", "2r"},
      {"non-boolean condition", Method({"If(5)", "x:=1", "End if", "x:=3"}), 55, "x", "missing"},
      {"nested if skipped", Method({"If(2<1)", "If(1<2)", "x:=1", "Else", "x:=2", "End if", "x:=3", "Else", "x:=4",
                                    "End if"}), 0, "x", "4r"},
      {"while", Method({"n:=0", "While(n<5)", "n:=n+1", "End while"}), 0, "n", "5r"},
      {"while false at once", Method({"n:=0", "While(n>5)", "n:=n+1", "End while", "n:=n+10"}), 0, "n", "10r"},
      {"while non-boolean", Method({"n:=0", "While(n)", "n:=n+1", "End while"}), 55, "n", "0r"},
      {"repeat", Method({"n:=0", "Repeat", "n:=n+1", "Until(n=3)"}), 0, "n", "3r"},
      {"until non-boolean", Method({"n:=0", "Repeat", "n:=n+1", "Until(n)"}), 55, "n", "1r"},
      {"for", Method({"n:=0", "For($i;1;3)", "n:=n+$i", "End for"}), 0, "n", "6r"},
      {"for from 1 to 0", Method({"n:=0", "For($i;1;0)", "n:=n+1", "End for"}), 0, "n", "0r"},
      {"for real counter by 0.1", Method({"n:=0", "For($r;0;1;0.1)", "n:=n+1", "End for"}), 0, "n", "11r"},
      {"for counting down", Method({"n:=0", "For($i;5;1;-2)", "n:=n+$i", "End for"}), 0, "n", "9r"},
      {"for counter left in a process variable", Method({"For(i;1;4)", "End for"}), 0, "i", "5r"},
      {"for without end", Method({"For($i;1;3)", "n:=1"}), 322, "n", "missing"},
      {"nested for", Method({"n:=0", "For($i;1;3)", "For($j;1;2)", "n:=n+1", "End for", "End for"}), 0, "n", "6r"},
      {"case of: first true branch only", Method({"Case of", ": (1<2)", "x:=1", ": (2<3)", "x:=2", "Else", "x:=3",
                                                  "End case"}), 0, "x", "1r"},
      {"case of: second branch", Method({"Case of", ": (2<1)", "x:=1", ": (2<3)", "x:=2", "End case", "y:=1"}), 0,
       "y", "1r"},
      {"case of: else", Method({"Case of", ": (2<1)", "x:=1", "Else", "x:=3", "End case"}), 0, "x", "3r"},
      {"case of: nothing true", Method({"x:=0", "Case of", ": (2<1)", "x:=1", "End case", "x:=x+5"}), 0, "x", "5r"},
      {"case of: undefined branch", Method({"Case of", ": (u)", "x:=1", ": (1<2)", "x:=2", "End case"}), 0, "x", "2r"},
      {"case of: non-boolean branch", Method({"Case of", ": (5)", "x:=1", "End case"}), 55, "x", "missing"},
      {"end while alone ends the method", Method({"End while", "x:=1"}), 0, "x", "missing"},
      {"end for alone ends the method", Method({"End for", "x:=1"}), 0, "x", "missing"},
      {"until alone ends the method", Method({"Until(1<2)", "x:=1"}), 0, "x", "missing"},
      {"comments only", Method({"// one", "", "// two"}), 0, "x", "missing"},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    Store("", kMethodUtilOne);
    RecordedCalls().clear();
    RunCase(c);
  }
}

// A counted loop over something that is not a number would never end: it stops with error 45.
TEST_F(Interpreter, CountedLoopCounterMustBeANumber) {
  const MethodCase cases[] = {
      {"text start value", Method({"n:=0", "For($t;\"a\";\"b\")", "n:=n+1", "End for"}), 45, "n", "0r"},
      {"counter made text by the body", Method({"n:=0", "For($i;1;3)", "n:=n+1", "$i:=\"x\"", "End for"}), 45, "n",
       "1r"},
      {"counter that is a command", Method({"n:=0", "For(Random;1;2)", "n:=n+1", "End for"}), 45, "n", "0r"},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunCase(c);
  }
}

TEST_F(Interpreter, EmbeddedSQLJoinsItsLines) {
  EXPECT_EQ(Run(Method({"Start SQL", "SELECT a", "FROM b", "WHERE c", "Stop SQL"})), 0);
  ASSERT_EQ(RecordedCalls().size(), 3u);
  EXPECT_EQ(RecordedCalls()[0].command, 948);
  EXPECT_EQ(RecordedCalls()[1].command, 947);
  EXPECT_EQ(Calls(947), "'SELECT a\rFROM b\rWHERE c'");
  EXPECT_EQ(RecordedCalls()[2].command, 949);
}

// A shared object (the double of "Random" makes one) is locked by a lock block.
kelp::VStorageLocker* LockerOf(VDBLanguageContext* context, const char* name) {
  ChampVar value;
  if (!context->GetVariable(1, VString(name), 0, &value, nullptr) || value.kind != kCV_Object) return nullptr;
  return CVObject(value)->GetStorageLocker();
}

// Whether another task can take the lock at once.
bool FreeForOthers(kelp::VStorageLocker* locker) {
  bool free = false;
  std::thread other([&] {
    free = locker->Use(0);
    if (free) locker->EndUse();
  });
  other.join();
  return free;
}

TEST_F(Interpreter, LockBlocks) {
  EXPECT_EQ(Run(Method({"o:=Random", "Use(o)", "x:=1", "End use"})), 0);
  ASSERT_TRUE(LockerOf(fContext.Get(), "o"));
  EXPECT_TRUE(FreeForOthers(LockerOf(fContext.Get(), "o")));

  EXPECT_EQ(Run(Method({"x:=5", "Use(x)", "End use"})), -10722);
  EXPECT_EQ(Run(Method({"End use"})), -10723);
  EXPECT_EQ(Run(Method({"Repeat", "End use", "Until(1<2)"})), -10723);

  // A method that ends inside its lock block, or is stopped by an error there, does not keep the lock.
  EXPECT_EQ(Run(Method({"o:=Random", "Use(o)", "x:=1"})), 0);
  EXPECT_TRUE(FreeForOthers(LockerOf(fContext.Get(), "o")));
  EXPECT_EQ(Run(Method({"o:=Random", "Use(o)", "Raise alert(7)", "End use"})), 7);
  EXPECT_TRUE(FreeForOthers(LockerOf(fContext.Get(), "o")));
}

// The error-handling method sees each error; the method then goes on after the failing line. A
// lock block left by a handled error is unlocked when the call ends.
TEST_F(Interpreter, ErrorMethod) {
  Store(Method({"handled:=handled+1"}), kMethodUtilOne);
  fContext->SetOnErrorCallback(VString("Util_One"));
  fContext->SetOnErrorCallbackEnabled(true);
  EXPECT_EQ(Run(Method({"handled:=0", "x:=5", "Use(x)", "End use", "y:=1"})), 0);
  EXPECT_EQ(Var("handled"), "2r");
  EXPECT_EQ(Var("y"), "1r");
  EXPECT_EQ(Var("Error"), "-10723");
  EXPECT_EQ(Var("Error line"), "4");
  EXPECT_EQ(Var("Error method"), "'Utilities'");
  EXPECT_EQ(Var("Error formula"), "'End use '");  // the text the line converts back to

  EXPECT_EQ(Run(Method({"handled:=0", "o:=Random", "Use(o)", "Raise alert(9)", "Repeat", "Until(1<2)", "y:=2"})), 0);
  EXPECT_EQ(Var("handled"), "1r");
  EXPECT_EQ(Var("y"), "2r");
  EXPECT_TRUE(FreeForOthers(LockerOf(fContext.Get(), "o")));
  fContext->SetOnErrorCallback(VString());
  fContext->SetOnErrorCallbackEnabled(false);
}

// In a language process, an error that no error method takes is reported and stops the method with
// -1000; with the error method enabled, the method goes on.
TEST_F(Interpreter, LanguageProcessAbortsOnUnhandledError) {
  auto process = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  SetCurrentQ7Task(process.Get());
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(Method({"x:=1", "Raise alert(9)", "x:=2"})), -1000);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("location: Utilities, line 2"), std::string::npos);
  EXPECT_EQ(Var("x"), "1r");
  fContext->Reset();

  Store(Method({"handled:=Error"}), kMethodUtilOne);
  fContext->SetOnErrorCallback(VString("Util_One"));
  fContext->SetOnErrorCallbackEnabled(true);
  EXPECT_EQ(Run(Method({"x:=1", "Raise alert(9)", "x:=2"})), 0);
  EXPECT_EQ(Var("handled"), "9");
  EXPECT_EQ(Var("x"), "2r");
  SetCurrentQ7Task(nullptr);
}

TEST_F(Interpreter, FramesAndRecursion) {
  // Parameters and the result, and locals of their own for every call, recursive ones included.
  Store(Method({"If($1=1)", "$v:=10", "inner:=Util_One(2)", "r:=$v", "Else", "$v:=20", "End if", "$0:=$1*2"}),
        kMethodUtilOne);
  EXPECT_EQ(Run(Method({"x:=Util_One(1)"})), 0);
  EXPECT_EQ(Var("x"), "2r");
  EXPECT_EQ(Var("inner"), "4r");
  EXPECT_EQ(Var("r"), "10r");
  // A parameter assigned inside the method.
  Store(Method({"$1:=$1+1", "$0:=$1"}), kMethodUtilOne);
  EXPECT_EQ(Run(Method({"x:=Util_One(4)"})), 0);
  EXPECT_EQ(Var("x"), "5r");

  // A method of 0 lines pushes and pops its frame and answers 0.
  EXPECT_EQ(Run(""), 0);
  VString name;
  int32_t line = 7;
  EXPECT_FALSE(Context()->GetCurrentMethodName(name, false, &line));
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(line, 0);
  EXPECT_EQ(Context()->GetStack()->GetCount(), 0);

  // A method that cannot be loaded answers the load error and leaves no language error.
  calcblock block(fContext.Get(), nullptr, 0, nullptr);
  auto missing = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(TheWorld().database.Get(), 999, VString("None")));
  EXPECT_EQ(fContext->DoExecute(block, missing.Get()), -5);
  EXPECT_EQ(fContext->GetError(), 0);
}

// Sets process variable name to an array of longints 10, 20, 30 (element 0 empty).
void SetArray(VDBLanguageContext* context, const char* name) {
  ChampVar array;
  ASSERT_EQ(NewArray(array, kCV_LongintArray, 0, 3), 0);
  for (int32_t i = 1; i <= 3; ++i) {
    ChampVar element;
    BuildEmptyCV(kCV_Longint, 0, element);
    CVSet<int32_t>(element, kCVOff_Payload, 10 * i);
    ASSERT_EQ(SetArrayCVElem(array, i, -1, element, 0), 0);
  }
  context->SetVariable(1, VString(name), 0, &array, kSetValueTakePayload);
}

// Sets process variable name to a collection [1, 2, 3].
void SetCollection(VDBLanguageContext* context, const char* name) {
  auto* collection = new kelp::VJSONArray();
  for (int i = 1; i <= 3; ++i) collection->Push(kelp::VJSONValue(double(i)));
  ChampVar value;
  BuildEmptyCV(kCV_Collection, 0, value);
  CVSet<kelp::VJSONArray*>(value, kCVOff_Payload, collection);
  context->SetVariable(1, VString(name), 0, &value, kSetValueTakePayload);
}

TEST_F(Interpreter, StatementTargets) {
  const MethodCase cases[] = {
      {"a variable alone", Method({"x"}), 37, "x", "missing"},
      {"a target then a call", Method({"x Letter count(\"a\")"}), 37, "x", "missing"},
      {"text takes a number", Method({"x:=\"a\"", "x:=4"}), 0, "x", "4r"},
      {"text stays text", Method({"x:=\"a\"", "x:=\"b\""}), 0, "x", "'b'"},
      {"undefined leaves a new variable alone", Method({"x:=u"}), 0, "x", "missing"},
      {"a character", Method({"t:=\"abc\"", "t[[2]]:=\"x\""}), 0, "t", "'axc'"},
      {"a character out of range", Method({"t:=\"abc\"", "t[[9]]:=\"x\""}), 53, "t", "'abc'"},
      {"a character index that is no number", Method({"t:=\"abc\"", "t[[\"a\"]]:=\"x\""}), 7, "t", "'abc'"},
      {"an element", Method({"a{2}:=5", "x:=a{2}+a{3}"}), 0, "x", "35"},
      {"a number selects an element", Method({"a:=2.6", "x:=a"}), 0, "x", "3r"},
      {"an element out of range", Method({"a{9}:=1"}), 53, "x", "missing"},
      {"an element of a non-array", Method({"y:=1", "y{1}:=2"}), 52, "y", "2r"},
      {"text into an array", Method({"a:=\"x\""}), 54, "x", "missing"},
      {"a plug-in command", Method({"Plug Draw(1)"}), 21, "x", "missing"},
      {"a pointer", Method({"p:=->x", "x:=4", "y:=p->"}), 0, "y", "4r"},
      {"through a pointer", Method({"p:=->x", "p->:=7"}), 0, "x", "7r"},
      {"through a pointer in parentheses", Method({"p:=->x", "(p)->:=8"}), 0, "x", "8r"},
      {"a pointer to an element", Method({"p:=->a{3}", "p->:=1", "x:=a{3}"}), 0, "x", "1"},
      {"a nil pointer", Method({"p:=->x", "q:=p", "x:=q->"}), 0, "x", "missing"},
      {"a member of an object", Method({"o:=Random", "o.a:=5", "x:=o.a"}), 0, "x", "5r"},
      {"a nested member", Method({"o:=Random", "o.a:=Random", "o.a.b:=5", "x:=o.a.b"}), 0, "x", "5r"},
      {"undefined removes a property", Method({"o:=Random", "o.a:=5", "o.a:=u", "x:=o.a"}), 0, "x", "missing"},
      {"a member of a number", Method({"y:=5", "y.a:=1"}), -10716, "x", "missing"},
      {"a collection element", Method({"c[1]:=7", "x:=c[1]"}), 0, "x", "7r"},
      {"a collection grows", Method({"c[10]:=1", "x:=c.length"}), 0, "x", "11"},
      {"a collection's length", Method({"c.length:=1"}), -10711, "x", "missing"},
      {"a collection by name", Method({"c.x:=1"}), -10709, "x", "missing"},
      {"a negative index", Method({"x:=c[-1]"}), -10712, "x", "missing"},
      {"past the end", Method({"x:=c[3]"}), -10713, "x", "missing"},
      {"a member function", Method({"c.push(4)", "x:=c.length"}), 0, "x", "4"},
      {"a brace in a path", Method({"o:=Random", "o.a{1}:=1"}), -10726, "x", "missing"},
      {"through a pointer in a property", Method({"o:=Random", "o.p:=->x", "o.p->:=5"}), 0, "x", "5r"},
      {"a path through a pointer", Method({"o2:=Random", "o:=Random", "o.p:=->o2", "o.p->.a:=3", "x:=o2.a"}), 0, "x",
       "3r"},
      {"a property that is no pointer", Method({"o:=Random", "o.p:=1", "o.p->:=5"}), 56, "x", "missing"},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunCase(c, [&] {
      SetArray(fContext.Get(), "a");
      SetCollection(fContext.Get(), "c");
    });
  }
}

TEST_F(Interpreter, ExpressionsAndArguments) {
  const MethodCase cases[] = {
      {"an operator where an operand is expected", Method({"x:=1+/2"}), 50, "x", "missing"},
      {"a multiplication sign first is ignored", Method({"x:=*2"}), 0, "x", "2r"},
      {"a character of an expression", Method({"x:=(\"ab\"+\"cd\")[[3]]"}), 0, "x", "'c'"},
      {"a character of a number", Method({"y:=5", "x:=y[[1]]"}), 8, "x", "missing"},
      {"a character out of range", Method({"x:=\"ab\"[[3]]"}), 53, "x", "missing"},
      {"a parameter that was not passed", Method({"x:=$3"}), 0, "x", "missing"},
      {"a command's result in an expression", Method({"x:=2*Letter count(\"abc\")"}), 0, "x", "6r"},
      {"an assignment inside an expression", Method({"x:=1+(y:=2)"}), 49, "x", "missing"},
      {"a plug-in command in an expression", Method({"x:=Plug Fill(1)"}), 21, "x", "missing"},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunCase(c);
  }
  // Empty arguments are undefined; every argument up to the closing parenthesis is read.
  RecordedCalls().clear();
  EXPECT_EQ(Run(Method({"Clip text(;1+1;)"})), 0);
  EXPECT_EQ(Calls(12), "undefined,2r,undefined");
}

// Deep nesting and runaway recursion end with -9996 from the stack check, never with a signal.
TEST_F(Interpreter, StackFull) {
  std::string nested = "x:=" + std::string(3000, '(') + "1" + std::string(3000, ')');
  int16_t error = 0;
  RunInTask(kelp::eTaskStyleFiber, 256 * 1024, [&] {
    VDBLanguageContext::SetCurrent(fContext.Get());
    error = Run(Method({nested.c_str(), "y:=1"}));
  });
  EXPECT_EQ(error, -9996);
  EXPECT_EQ(Var("y"), "missing");

  // A method that calls itself from an expression, in a fiber and in a thread.
  Store(Method({"depth:=depth+1", "x:=Util_One"}), kMethodUtilOne);
  for (kelp::ETaskStyle style : {kelp::eTaskStyleFiber, kelp::eTaskStylePreemptive}) {
    SCOPED_TRACE(style == kelp::eTaskStyleFiber ? "fiber" : "thread");
    error = 0;
    RunInTask(style, 512 * 1024, [&] {
      VDBLanguageContext::SetCurrent(fContext.Get());
      error = Run(Method({"depth:=0", "x:=Util_One", "y:=2"}));
    });
    EXPECT_EQ(error, -9996);
    EXPECT_EQ(Var("y"), "missing");
    EXPECT_EQ(Context()->GetStack()->GetCount(), 0);
  }
}

// The questions the debugger asks while a method runs, and a watch expression in a chosen frame.
TEST_F(Interpreter, DebuggerQueries) {
  Store(Method({"$v:=2", "Pass"}), kMethodUtilOne);
  std::string name, formula, watched;
  int32_t line = 0, id = 0;
  int16_t watchError = -1, absentError = -1;
  cctLink* outer = nullptr;
  PassHook() = [&](calculLink*) {
    VDBLanguageContext_interpreted* context = Context();
    VString text;
    context->GetCurrentMethodName(text, false, &line);
    name = text.ToUTF8();
    context->GetCurrentMethodID(id);
    context->GetCurrentFormula(text);
    formula = text.ToUTF8();
    AStack::Entry entry;
    if (!context->GetStack()->GetStackDesc(0, entry)) return;
    outer = entry.fLink;
    auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(static_cast<VStrataTableProxy*>(nullptr), VString("$v")));
    ChampVar value;
    BuildEmptyCV(kCV_Undefined, 0, value);
    watchError = context->ExecuteFormulaInArbitraryStackFrame(outer, tokens->GetLine(1), &value);
    watched = DescribeValue(value);
    effcv(value);
  };
  EXPECT_EQ(Run(Method({"$v:=1", "x:=Util_One"})), 0);
  PassHook() = nullptr;
  EXPECT_EQ(name, "Util_One");
  EXPECT_EQ(line, 2);
  EXPECT_EQ(id, kMethodUtilOne);
  EXPECT_EQ(formula, "Pass");
  EXPECT_EQ(watchError, 0);
  EXPECT_EQ(watched, "1r");  // the outer frame's own local, not the inner one's
  // A frame that is no longer on the stack runs nothing.
  cctLink gone;
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(static_cast<VStrataTableProxy*>(nullptr), VString("y:=1")));
  absentError = Context()->ExecuteFormulaInArbitraryStackFrame(&gone, tokens->GetLine(1), nullptr);
  EXPECT_EQ(absentError, 0);
  EXPECT_EQ(Var("y"), "missing");
}

// Constants of a database whose language is not Unicode are strings of declared length 255; a text
// variable keeps its kind when given text.
TEST_F(Interpreter, ConstantsWithoutUnicode) {
  fRoot = VRefPtr<VDBLanguageRoot_interpreted>::Adopt(
      VDBLanguageRoot_interpreted::Create(TheWorld().database.Get(), nullptr, false));
  fContext = VRefPtr<VDBLanguageContext>::Adopt(fRoot->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent()));
  VDBLanguageContext::SetCurrent(fContext.Get());
  EXPECT_EQ(Run(Method({"x:=\"ab\"", "d:=!2024-02-29!", "h:=?01:02:03?"})), 0);
  ChampVar value;
  ASSERT_TRUE(fContext->GetVariable(1, VString("x"), 0, &value, nullptr));
  int16_t declared = 0;
  EXPECT_EQ(GetCVKind(value, &declared), kCV_FixedString);
  EXPECT_EQ(declared, 255);
  EXPECT_EQ(DescribeValue(value), "'ab'");
  ASSERT_TRUE(fContext->GetVariable(1, VString("d"), 0, &value, nullptr));
  EXPECT_EQ(value.kind, kCV_Date);
  ASSERT_TRUE(fContext->GetVariable(1, VString("h"), 0, &value, nullptr));
  EXPECT_EQ(value.kind, kCV_Time);
  EXPECT_EQ(CVGet<int32_t>(value, kCVOff_Payload), 3723);

  ChampVar text;
  BuildEmptyCV(kCV_Text, 0, text);
  fContext->SetVariable(1, VString("t"), 0, &text, kSetValueTakePayload);
  EXPECT_EQ(Run(Method({"t:=\"cd\""})), 0);
  ASSERT_TRUE(fContext->GetVariable(1, VString("t"), 0, &value, nullptr));
  EXPECT_EQ(value.kind, kCV_Text);
  EXPECT_EQ(DescribeValue(value), "'cd'");
}

// A variable whose kind is frozen keeps it: values are converted into it.
TEST_F(Interpreter, FrozenVariablesKeepTheirKind) {
  ASSERT_EQ(Context()->DefineVariable(1, VString("n"), kCV_Longint, 0), 0);
  EXPECT_EQ(Run(Method({"n:=2.6"})), 0);
  EXPECT_EQ(Var("n"), "3");
  EXPECT_EQ(Run(Method({"n:=\"x\""})), 54);
  EXPECT_EQ(Var("n"), "3");
  // Not frozen: the variable takes the value's kind.
  EXPECT_EQ(Run(Method({"m:=2.5", "m:=\"x\""})), 0);
  EXPECT_EQ(Var("m"), "'x'");
}

// A preemptive process has no interprocess variables: they read as undefined there.
TEST_F(Interpreter, PreemptiveContextHasNoInterprocessVariables) {
  ChampVar five;
  BuildEmptyCV(kCV_Longint, 0, five);
  CVSet<int32_t>(five, kCVOff_Payload, 5);
  EXPECT_EQ(fContext->SetVariable(2, VString("shared"), 0, &five, 0), 0);
  bool found = true;
  bool tableless = false;
  RunInTask(kelp::eTaskStylePreemptive, 0, [&] {
    SetCurrentTaskKind(kQ7TaskKindPreemptive);
    auto preemptive = VRefPtr<VDBLanguageContext>::Adopt(fRoot->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent()));
    tableless = preemptive->GetContext_interpreted()->GetVariables(2, 0) == nullptr;
    ChampVar value;
    found = preemptive->GetVariable(2, VString("shared"), 0, &value, nullptr) || value.kind != kCV_Undefined;
  });
  EXPECT_TRUE(tableless);
  EXPECT_FALSE(found);
  ChampVar value;
  EXPECT_TRUE(fContext->GetVariable(2, VString("shared"), 0, &value, nullptr));
}

// An abort, and the edit request of the error dialog, stop the method after the line that saw them.
TEST_F(Interpreter, AbortAndEditRequest) {
  PassHook() = [&](calculLink*) { fContext->AbortContext(); };
  EXPECT_EQ(Run(Method({"x:=1", "Pass", "x:=2"})), -1000);
  EXPECT_EQ(Var("x"), "1r");
  fContext->CancelAbortContext();
  PassHook() = [&](calculLink*) { calcblock::GetCurrent()->fEditRequest = 1; };
  EXPECT_EQ(Run(Method({"x:=1", "Pass", "x:=2"})), 2001);
  EXPECT_EQ(Var("x"), "1r");
  PassHook() = nullptr;
  EXPECT_EQ(calcblock::GetCurrent(), nullptr);  // no call runs now
}

// A process asked to end aborts its method at the next line, even in a loop of control lines only.
TEST_F(Interpreter, KilledProcessAborts) {
  int16_t error = 0;
  std::function<void()> body = [&] {
    VDBLanguageContext::SetCurrent(fContext.Get());
    error = Run(Method({"For($i;1;2;0)", "End for"}));
  };
  auto task = VRefPtr<kelp::VTask>::Adopt(NewBodyTask(kelp::eTaskStyleFiber, 512 * 1024, &body));
  ASSERT_TRUE(task->Run());
  kelp::VTask::Sleep(20);
  task->Kill();
  while (!task->IsDead()) kelp::VTask::Sleep(1);
  EXPECT_EQ(error, -1000);
}

// A formula run on a block sees the parameters of the innermost frame when it belongs to that block.
TEST_F(Interpreter, FormulaInContext) {
  int16_t error = -1;
  std::string seen;
  PassHook() = [&](calculLink*) {
    auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(static_cast<VStrataTableProxy*>(nullptr), VString("$1+1")));
    ChampVar value;
    BuildEmptyCV(kCV_Undefined, 0, value);
    error = Context()->DoExecuteFormulaInContext(*calcblock::GetCurrent(), tokens->GetLine(1), &value);
    seen = DescribeValue(value);
    effcv(value);
  };
  Store(Method({"Pass"}), kMethodUtilOne);
  EXPECT_EQ(Run(Method({"Util_One(41)"})), 0);
  PassHook() = nullptr;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(seen, "42r");
}

// A formula run from outside any method gets a block of its own for the table, current while it
// runs; an error it raises is answered, and pending errors stay pending.
TEST_F(Interpreter, ExecuteFormula) {
  calcblock* during = nullptr;
  int16_t root = -1;
  VStrataTableProxy* table = nullptr;
  uint32_t event = 0;
  PassHook() = [&](calculLink*) {
    during = calcblock::GetCurrent();
    root = during->fRootTableNumber;
    table = during->fDefaultTable;
    event = during->fFormEvent;
  };
  auto run = [&](const char* text, ChampVar* result) {
    auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(static_cast<VStrataTableProxy*>(nullptr), VString(text)));
    return fContext->ExecuteFormula(tokens->GetLine(1), TheWorld().invoices, nullptr, 4, result, 0, nullptr);
  };
  EXPECT_EQ(run("Pass", nullptr), 0);
  EXPECT_NE(during, nullptr);
  EXPECT_EQ(root, 2);
  EXPECT_EQ(table, TheWorld().invoices);
  EXPECT_EQ(event, 4u);
  EXPECT_EQ(calcblock::GetCurrent(), nullptr);
  PassHook() = nullptr;

  ChampVar value;
  BuildEmptyCV(kCV_Undefined, 0, value);
  EXPECT_EQ(run("Letter count(\"abc\")*2", &value), 0);
  EXPECT_EQ(DescribeValue(value), "6r");
  effcv(value);

  auto deferred = VRefPtr<kelp::VErrorBase>::Adopt(new kelp::VErrorBase(kelp::VE_INVALID_PARAMETER));
  fContext->AddPendingError(deferred.Get());
  EXPECT_EQ(run("Raise alert(9)", nullptr), 9);
  EXPECT_EQ(fContext->CountPendingErrors(), 1u);
  fContext->SetError(0);
  kelp::GetCurrentErrorContext().Clear();
}

// Lines no parser writes but a damaged or foreign method may hold: error tokens and the token 12.
TEST_F(Interpreter, ForeignTokens) {
  champoper errorChars{};
  errorChars.kind = kToken_ErrorChars;
  reinterpret_cast<uint8_t*>(&errorChars)[kTokenOff_Text] = 1;
  reinterpret_cast<uint8_t*>(&errorChars)[kTokenOff_Text + 1] = '`';
  vardef x{};
  x.index = x.index2 = -1;
  x.scope = 1;
  x.name[0] = 1;
  x.name[1] = 'x';
  struct Case {
    const char* name;
    std::function<void(VQ7FormulaBuilder&)> build;
    int16_t error;
    const char* value;
  };
  const Case cases[] = {
      {"error characters in an expression",
       [&](VQ7FormulaBuilder& b) { b.PutVariable(x); b.PutKeyword(kToken_Assign); b.Put(errorChars); b.PutConstant(1.0); },
       48, "missing"},
      {"error characters as a statement", [&](VQ7FormulaBuilder& b) { b.Put(errorChars); }, 48, "missing"},
      {"the token 12 in an expression",
       [&](VQ7FormulaBuilder& b) { b.PutVariable(x); b.PutKeyword(kToken_Assign); b.PutKeyword(kToken_Spec1); b.PutConstant(1.0); },
       48, "missing"},
      {"an assignment first in an expression",
       [&](VQ7FormulaBuilder& b) { b.PutVariable(x); b.PutKeyword(kToken_Assign); b.PutKeyword(kToken_Assign); b.PutConstant(3.0); },
       0, "3r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = VRefPtr<VDBLanguageContext>::Adopt(fRoot->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent()));
    fContext = fresh;
    VDBLanguageContext::SetCurrent(fContext.Get());
    VQ7FormulaBuilder builder;
    c.build(builder);
    auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::Create());
    ASSERT_TRUE(tokens->AddLine(builder.Create()));
    ASSERT_EQ(tokens->WriteResource(TheWorld().database.Get(), kMethodUtilities), 0);
    calcblock block(fContext.Get(), nullptr, 0, nullptr);
    auto descriptor = VRefPtr<VProjectMethodDesc>::Adopt(
        new VProjectMethodDesc(TheWorld().database.Get(), kMethodUtilities, VString("Utilities")));
    EXPECT_EQ(fContext->DoExecute(block, descriptor.Get()), c.error);
    EXPECT_EQ(Var("x"), c.value);
  }
}

TEST_F(Interpreter, CellFreeList) {
  VDBLanguageContext_interpreted* context = Context();
  std::vector<ChampVar*> cells;
  for (int i = 0; i < 21; ++i) cells.push_back(context->AllocateChampvar());
  for (ChampVar* cell : cells) context->FreeChampvar(cell);
  EXPECT_EQ(context->GetFreeCellCount(), VDBLanguageContext_interpreted::kMaxFreeCells);
  context->FreeChampvar(nullptr);
  EXPECT_EQ(context->GetFreeCellCount(), VDBLanguageContext_interpreted::kMaxFreeCells);
}

}  // namespace
