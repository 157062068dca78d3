// The interpreter on methods parsed by the fixture's parser, where a test reaches into the running
// code (the debugger's queries, abort, formulas, the stack check, foreign tokens). The language's
// behaviour on method text is tested through the language test harness (testing/harness).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/value/array_elements.h"
#include "language/runtime/astack.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/variables.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtask.h"
#include "process/q7_task.h"
#include "testing/support/language/runtime/interpreter_doubles.h"
#include "testing/support/language/syntax/parser/fixture_world_for_tests.h"

namespace {

// The fixture's method "Utilities" is the one the tests run; "Util_One" is a second method for calls.
constexpr int32_t kMethodUtilities = 5;
constexpr int32_t kMethodUtilOne = 4;

class Interpreter : public FixtureDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(LoadFixtureLanguage(VLegacyLanguage::sInstance));
    VQ7Pointer::InstallValueServices();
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

  // A process variable's value as text.
  std::string Var(const char* name) {
    ChampVar value;
    if (!fContext->GetVariable(1, VString(name), 0, &value, nullptr)) return "missing";
    return DescribeValue(value);
  }

  VRefPtr<VDBLanguageRoot_interpreted> fRoot;
  VRefPtr<VDBLanguageContext> fContext;
};

// A method text from lines.
std::string Method(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += std::string(line) + "\r";
  return text;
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
  std::string told = testing::internal::GetCapturedStderr();
  // What the error dialog shows: the text, the signed number and component, the method, the line and
  // the line's text.
  EXPECT_NE(told.find("location: Utilities, line 2: Raise alert(9)"), std::string::npos) << told;
  EXPECT_NE(told.find(" of component 'Q7RT'"), std::string::npos) << told;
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

// No plug-in is loaded: a plug-in command, as a statement or in an expression, is unknown (21).
TEST_F(Interpreter, PluginCommandsAreUnknown) {
  EXPECT_EQ(Run(Method({"Plug Draw(1)"})), 21);
  EXPECT_EQ(Run(Method({"x:=Plug Fill(1)"})), 21);
  EXPECT_EQ(Var("x"), "missing");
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

// A process asked to end aborts its method at the next line, even in a loop of control lines only,
// and in a counted loop whose body of fast statements runs without going back through the lines.
TEST_F(Interpreter, KilledProcessAborts) {
  for (const std::string& method :
       {Method({"For($i;1;2;0)", "End for"}), Method({"$x:=0", "For($i;1;2;0)", "$x:=$x+1", "End for"}),
        Method({"$x:=0", "While($x>=0)", "$x:=$x+1", "$x:=$x-1", "End while"}),
        Method({"$x:=0", "Repeat", "$x:=$x+1", "$x:=$x-1", "Until($x<0)"})}) {
    fContext->CancelAbortContext();
    int16_t error = 0;
    std::function<void()> body = [&] {
      VDBLanguageContext::SetCurrent(fContext.Get());
      error = Run(method);
    };
    auto task = VRefPtr<kelp::VTask>::Adopt(NewBodyTask(kelp::eTaskStyleFiber, 512 * 1024, &body));
    ASSERT_TRUE(task->Run());
    kelp::VTask::Sleep(20);
    task->Kill();
    while (!task->IsDead()) kelp::VTask::Sleep(1);
    EXPECT_EQ(error, -1000) << method;
  }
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
