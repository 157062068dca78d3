// The commands object notation is rewritten into: method text run with its notation rewritten into
// command calls gives what the notation gives run as it is; the commands called by name give the
// answers and errors of reads, writes, calls and use blocks; a use block shared by two processes
// loses no update; member functions held by objects are called, shown and copied.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commands/json/object_notation_commands.h"
#include "core/value/champvar.h"
#include "core/value/values_json.h"
#include "language/runtime/language_context.h"
#include "language/runtime/mode_interpreted.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/definition/member_function.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/object_parser.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vjson_cloner.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "structure/q7_database.h"
#include "testing/harness/language_harness.h"
#include "testing/harness/method_in_context.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// The text of a method's stored token lines.
std::string StoredText(VQ7Database* database, int32_t id) {
  int16_t error = 0;
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(database->LoadTokens(id, &error));
  if (!tokens) return {};
  VString text;
  VQ7Tokens::tabcalchandleToText(tokens->GetLines(), tokens->GetCount(), nullptr, 13, text);
  return text.ToUTF8();
}

// Adds method name with text as it is, and name + "_commands" with the same text whose object
// notation is rewritten into the commands, as a database that does not accept the notation would
// store it. False with a note when the rewrite fails.
// Each "r:=" at the start of a line of text assigns variable instead, so that no run finds a
// variable another run typed.
std::string WithResult(std::string text, const std::string& variable) {
  for (size_t at = text.find("r:="); at != std::string::npos; at = text.find("r:=", at + variable.size()))
    if (at == 0 || text[at - 1] == '\n') text.replace(at, 1, variable);
  return text;
}

bool AddWithRewrite(VLanguageHarness& harness, const std::string& name, const std::string& text) {
  if (!harness.AddMethods("=== " + name + "\n" + WithResult(text, "out_" + name + "_d") + "\n=== " + name +
                          "_commands\n" + WithResult(text, "out_" + name + "_c")))
    return false;
  VQ7Database* database = harness.GetDatabase();
  const int32_t id = database->GetMethodIDFromName(VString(name + "_commands"));
  int16_t error = 0;
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(database->LoadTokens(id, &error));
  if (!tokens) return false;
  VQ7Parser parser(database, false);
  auto rewritten =
      VRefPtr<VQ7Tokens>::Adopt(parser.CreatePreprocessedMethodTokens(id, tokens.Get(), tokens->GetCount(), nullptr));
  if (!rewritten) {
    ADD_FAILURE() << "not rewritten: " << text;
    return false;
  }
  return rewritten->WriteResource(database, id) == 0;
}

std::string ErrorCodes(const VLanguageHarness& harness) {
  std::string codes;
  for (const auto& error : harness.Errors()) codes += (codes.empty() ? "" : ",") + std::to_string(error.code);
  return codes.empty() ? "none" : codes;
}

// Whether another thread could claim locker at once (and gave it back).
bool FreeForOthers(kelp::VStorageLocker* locker) {
  bool free = false;
  std::thread other([&] {
    free = locker->Use(0);
    if (free) locker->EndUse();
  });
  other.join();
  return free;
}

// The storage locker of the interprocess variable name (its value is borrowed, not copied).
kelp::VStorageLocker* LockerOfVariable(VLanguageHarness& harness, const char* name) {
  ChampVar value;
  if (!harness.GetContext()->GetVariable(2, VString(name), 0, &value, nullptr)) return nullptr;
  if (value.kind == kCV_Object && CVObject(value)) return CVObject(value)->GetStorageLocker();
  if (value.kind == kCV_Collection && CVCollection(value)) return CVCollection(value)->GetStorageLocker();
  return nullptr;
}

// ------------------------------------------------------------------------------------------------
// The same statements, with the notation and rewritten into the commands.

TEST(ObjectNotationCommands, RewrittenStatementsGiveWhatTheNotationGives) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.Problems().empty());
  const struct {
    const char* text;
    const char* r;       // what r holds after the run ("missing": an undefined value made no variable)
    const char* errors;  // the codes the error method saw
  } cases[] = {
      {"$o:=New object(\"a\";1)\n$o.b:=2\nr:=$o.a+$o.b", "3r", "none"},
      {"$o:=New object\n$o[\"f\"]:=\"x\"\nr:=$o.f", "'x'", "none"},
      {"$o:=New object(\"list\";New collection(New object(\"n\";\"deep\")))\nr:=$o.list[0].n", "'deep'", "none"},
      {"$o:=New object(\"list\";New collection(1;2))\n$o.list[1]:=5\nr:=$o.list[0]+$o.list[1]", "6r", "none"},
      {"$c:=New collection(1;2)\n$c[5]:=7\nr:=Value to text($c.length)+Value to JSON($c[3])", "'6null'", "none"},
      {"$c:=New collection(3;1;2)\nr:=$c.sum()", "6r", "none"},
      {"$c:=New collection(3)\n$c.push(4;5)\nr:=$c.length", "3", "none"},
      {"$c:=New collection(\"b\";\"a\")\nr:=$c.orderBy().join(\",\")", "'a,b'", "none"},
      {"Declare object($n)\nr:=$n.a", "missing", "none"},
      {"Declare collection($n)\nr:=$n.length", "0", "none"},
      {"$c:=New collection\nr:=$c[0]", "missing", "-10713"},
      {"$o:=New object\n$o.x.y:=5\nr:=1", "1r", "-10716"},
      {"$c:=New collection\n$c.length:=3\nr:=$c.length", "0", "-10711"},
      {"$s:=New shared object\nUse ($s)\n$s.n:=1\n$s.m:=$s.n+1\nEnd use\nr:=$s.m", "2r", "none"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "Case" + std::to_string(++n);
    ASSERT_TRUE(AddWithRewrite(harness, name, c.text)) << c.text;
  }
  // The rewritten methods hold the commands and no notation; the others hold the notation.
  EXPECT_NE(StoredText(harness.GetDatabase(), harness.GetDatabase()->GetMethodIDFromName(VString("Case1_commands")))
                .find("_Q7_OB_SET"),
            std::string::npos);
  harness.GetDatabase()->SetParameterTokenizationLevel(22);
  n = 0;
  for (const auto& c : cases) {
    const std::string name = "Case" + std::to_string(++n);
    SCOPED_TRACE(c.text);
    harness.Run(name);
    const std::string direct = harness.Var("out_" + name + "_d"), directErrors = ErrorCodes(harness);
    harness.Run(name + "_commands");
    EXPECT_EQ(harness.Var("out_" + name + "_c"), direct) << "rewritten";
    EXPECT_EQ(ErrorCodes(harness), directErrors) << "rewritten";
    EXPECT_EQ(direct, c.r);
    EXPECT_EQ(directErrors, c.errors);
  }
}

// ------------------------------------------------------------------------------------------------
// The commands called by name: the answers and errors of each key kind.

TEST(ObjectNotationCommands, ReadsWritesAndCallsByKeyKind) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.Problems().empty());
  const struct {
    const char* text;
    const char* r;
    const char* errors;
  } cases[] = {
      // Reads of collections: "length" of a null collection is 0; anything else of it is an error.
      {"Declare collection($n)\nr:=_Q7_OB_GET($n;\"length\")", "0", "none"},
      {"Declare collection($n)\nr:=_Q7_OB_GET($n;0)", "missing", "-10708"},
      // A negative index: -10712 as a longint, -10713 as another number.
      {"$c:=New collection(1)\nDeclare longint($i)\n$i:=-1\nr:=_Q7_OB_GET($c;$i)", "missing", "-10712"},
      {"$c:=New collection(1)\nr:=_Q7_OB_GET($c;-1)", "missing", "-10713"},
      {"$c:=New collection(1)\nr:=_Q7_OB_GET($c;\"first\")", "missing", "-10715"},
      // Writes of collections grow them with nulls; names are refused.
      {"$c:=New collection(1;2)\n_Q7_OB_SET($c;5;\"x\")\nr:=Value to JSON($c)", "'[1,2,null,null,null,\"x\"]'", "none"},
      {"$c:=New collection\n_Q7_OB_SET($c;\"length\";1)\nr:=1", "1r", "-10711"},
      {"$c:=New collection\n_Q7_OB_SET($c;\"x\";1)\nr:=1", "1r", "-10709"},
      // Objects: a null object read by name is undefined without error, by number an error.
      {"Declare object($o)\nr:=_Q7_OB_GET($o;\"a\")", "missing", "none"},
      {"Declare object($o)\nr:=_Q7_OB_GET($o;1)", "missing", "-10701"},
      {"$o:=New object(\"a\";1;\"b\";2)\nr:=_Q7_OB_GET($o;1)", "2r", "none"},
      {"$o:=New object(\"a\";1)\nr:=_Q7_OB_GET($o;4)", "missing", "-10706"},
      {"$o:=New object\n_Q7_OB_SET($o;1;2)\nr:=1", "1r", "-10706"},
      {"Declare object($o)\n_Q7_OB_SET($o;\"a\";2)\nr:=1", "1r", "-10701"},
      // Calls: a member function of a collection with and without a result; a name that is no
      // function does nothing and raises nothing.
      {"$c:=New collection(3;1)\nr:=_Q7_OB_CALL($c;\"sum\")", "4r", "none"},
      {"$c:=New collection(3;1)\n_Q7_OB_CALL_NO_RETURN($c;\"push\";5;6)\nr:=$c.length", "4", "none"},
      {"$c:=New collection(3;1)\nr:=_Q7_OB_CALL($c;\"nothing\")", "missing", "none"},
      {"$o:=New object(\"a\";1)\nr:=_Q7_OB_CALL($o;\"a\";2)", "missing", "none"},
      // Use of what is not shared.
      {"$o:=New object\n$l:=_Q7_USE($o)\nr:=1", "1r", "-10722"},
      {"$c:=New collection\n$l:=_Q7_USE($c)\nr:=1", "1r", "-10722"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "Keys" + std::to_string(++n);
    ASSERT_TRUE(harness.AddMethod(name, WithResult(c.text, "out_" + name))) << c.text;
  }
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string name = "Keys" + std::to_string(++n);
    harness.Run(name);
    EXPECT_EQ(harness.Var("out_" + name), c.r);
    EXPECT_EQ(ErrorCodes(harness), c.errors);
  }
}

// An undefined value (which a method cannot pass as the command's last argument) removes an
// object's property and is stored as null in a collection, through the forms compiled code calls.
TEST(ObjectNotationCommands, UndefinedWritesRemoveAPropertyAndStoreNull) {
  VLanguageHarness harness;
  auto object = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  object->SetProperty(VString("a"), kelp::VJSONValue(1.0));
  auto array = VRefPtr<kelp::VJSONArray>::Adopt(new kelp::VJSONArray());
  ChampVar target, key, undefined, result;
  BuildEmptyCV(kCV_Undefined, 0, undefined);
  BuildEmptyCV(kCV_Undefined, 0, result);
  VJSONValueToCV_uninitialized(kelp::VJSONValue(object.Get()), target, 0);
  VJSONValueToCV_uninitialized(kelp::VJSONValue(VString("a")), key, 0);
  EXPECT_EQ(do_ObSet(harness.GetContext(), target, key, undefined), 0);
  EXPECT_FALSE(object->HasProperty(VString("a")));
  EXPECT_EQ(do_ObGet(harness.GetContext(), target, key, result), 0);
  EXPECT_EQ(result.kind, kCV_Undefined);
  effcv(target);
  effcv(key);
  VJSONValueToCV_uninitialized(kelp::VJSONValue(array.Get()), target, 0);
  VJSONValueToCV_uninitialized(kelp::VJSONValue(2.0), key, 0);
  EXPECT_EQ(do_ObSet(harness.GetContext(), target, key, undefined), 0);
  ASSERT_EQ(array->GetCount(), 3);
  EXPECT_TRUE(array->GetNth(2).IsNull());
  effcv(target);
  effcv(key);
  effcv(result);
}

// The claim of a use lock ends at the first end use, at the latest when the lock object goes: an
// unbalanced end use does nothing, a use left open by an error or by the end of the method is given
// back, and nested claims of one process do not block it.
TEST(ObjectNotationCommands, UseClaimsNeverOutliveTheirLockObject) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== Setup\n<>s:=New shared object\n"
      "=== Twice\n$l:=_Q7_USE(<>s)\n_Q7_END_USE($l)\n_Q7_END_USE($l)\n_Q7_END_USE(New object)\nr:=1\n"
      "=== Nested\n$a:=_Q7_USE(<>s)\n$b:=_Q7_USE(<>s)\n_Q7_END_USE($b)\nr:=2\n"
      "=== LeftOpen\n$l:=_Q7_USE(<>s)\n$c:=New collection\nr:=$c[3]\n"
      "=== Kept\nheldLock:=_Q7_USE(<>s)\n"
      "=== Release\n_Q7_END_USE(heldLock)\n"));
  ASSERT_EQ(harness.Run("Setup"), 0);
  kelp::VStorageLocker* locker = LockerOfVariable(harness, "s");
  ASSERT_NE(locker, nullptr);
  for (const char* method : {"Twice", "Nested", "LeftOpen"}) {
    SCOPED_TRACE(method);
    harness.Run(method);
    EXPECT_EQ(locker->GetOwnerID(), 0u);
    EXPECT_TRUE(FreeForOthers(locker));
  }
  EXPECT_EQ(ErrorCodes(harness), "-10713");  // LeftOpen's error: the claim went all the same
  // A lock object kept in a process variable keeps the claim until its end use.
  harness.Run("Kept");
  EXPECT_NE(locker->GetOwnerID(), 0u);
  harness.Run("Release");
  EXPECT_EQ(locker->GetOwnerID(), 0u);
  EXPECT_TRUE(FreeForOthers(locker));
}

// ------------------------------------------------------------------------------------------------
// Two processes (fibers, each with its own language context) change one shared collection through a
// use block rewritten into the commands.

TEST(ObjectNotationCommands, TwoProcessesLoseNoUpdateThroughRewrittenUseBlocks) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.Problems().empty());
  ASSERT_TRUE(harness.AddMethods("=== Setup\n<>shared:=New shared collection(0;0)\n"
                                 "=== Read\nfirst:=<>shared[0]\nsecond:=<>shared[1]\n"));
  // Each round checks, inside Use, that the two elements agree, then changes them one after the other
  // with a switch to the other process in between.
  ASSERT_TRUE(AddWithRewrite(harness, "Worker",
                             "bad:=0\n"
                             "For ($i;1;150)\n"
                             "Use (<>shared)\n"
                             "If (<>shared[0]#<>shared[1])\nbad:=bad+1\nEnd if\n"
                             "$n:=<>shared[0]\nTest none\n<>shared[0]:=$n+1\nTest none\n<>shared[1]:=$n+1\n"
                             "End use\n"
                             "Test none\n"
                             "End for"));
  ASSERT_NE(StoredText(harness.GetDatabase(), harness.GetDatabase()->GetMethodIDFromName(VString("Worker_commands")))
                .find("_Q7_USE"),
            std::string::npos);
  harness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [](runtimeq7Link*) { kelp::VTaskMgr::YieldNow(); });
  ASSERT_EQ(harness.Run("Setup"), 0);
  VDBLanguageContext* contexts[2] = {harness.GetContext(), nullptr};
  contexts[1] = harness.GetRoot()->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent());
  ASSERT_NE(contexts[1], nullptr);
  int16_t errors[2] = {-1, -1};
  std::function<void()> bodies[2];
  VRefPtr<kelp::VTask> tasks[2];
  for (int i = 0; i < 2; ++i) {
    bodies[i] = [&, i] { errors[i] = RunIn(harness, contexts[i], "Worker_commands"); };
    tasks[i] = VRefPtr<kelp::VTask>::Adopt(NewBodyTask(kelp::eTaskStyleFiber, 512 * 1024, &bodies[i]));
  }
  for (auto& task : tasks) ASSERT_TRUE(task->Run());
  while (!tasks[0]->IsDead() || !tasks[1]->IsDead()) kelp::VTask::Sleep(1);
  EXPECT_EQ(errors[0], 0);
  EXPECT_EQ(errors[1], 0);
  VDBLanguageContext::SetCurrent(harness.GetContext());
  harness.Run("Read");
  EXPECT_EQ(harness.Var("first"), "300r");  // no change was lost
  EXPECT_EQ(harness.Var("second"), "300r");
  EXPECT_EQ(harness.Var("bad"), "0r");
  EXPECT_TRUE(FreeForOthers(LockerOfVariable(harness, "shared")));
  contexts[1]->Release();
}

// ------------------------------------------------------------------------------------------------
// Member functions of objects as values.

kelp::VJSONValue AddNumbers(kelp::VJSONObject*, const std::vector<kelp::VJSONValue>& arguments, void*, void*) {
  double sum = 0;
  for (const auto& argument : arguments) sum += argument.GetNumber();
  return kelp::VJSONValue(sum);
}

TEST(ObjectNotationCommands, MemberFunctionsHeldByObjectsAreCalledShownAndCopied) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== Call\nr:=o.add(2;3)\n"
      "=== CallCommand\nr:=_Q7_OB_CALL(o;\"add\";4;5)\n"
      "=== Name\nr:=o.add.name+\" \"+o.add.prototype\n"
      "=== Show\nr:=Value to JSON(o)\n"
      "=== Copy\n$p:=Copy object(o)\nr:=$p.add(1;1)\n"));
  auto function = VRefPtr<VQ7MemberFunction>::Adopt(
      new VQ7MemberFunction(&AddNumbers, VString("add"), VString("R <== add : 1 : { R }")));
  auto holder = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  auto value = VRefPtr<kelp::VJSONObject>::Adopt(new VQ7MemberFunctionObject(function.Get()));
  holder->SetProperty(VString("add"), kelp::VJSONValue(value.Get()));
  ChampVar cell;
  BuildEmptyCV(kCV_Undefined, 0, cell);
  effcv(cell);
  VJSONValueToCV_uninitialized(kelp::VJSONValue(holder.Get()), cell, 0);
  harness.SetVar("o", cell);
  effcv(cell);

  const struct {
    const char* method;
    const char* r;
  } cases[] = {
      {"Call", "5r"},
      {"CallCommand", "9r"},
      {"Name", "'add R <== add : 1 : { R }'"},
      {"Show", "'{\"add\":<<Native Function: add >>}'"},
      {"Copy", "2r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    harness.Run(c.method);
    EXPECT_EQ(harness.Var("r"), c.r);
    EXPECT_EQ(ErrorCodes(harness), "none");
  }
  // The copy is another function object of the same kind, not the same one.
  kelp::VJSONValue copy;
  kelp::VJSONCloner().CloneValue(kelp::VJSONValue(holder.Get()), copy);
  const VQ7MemberFunction* copied = GetMemberFunctionOfValue(copy.GetObject()->GetProperty(VString("add")));
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, function.Get());
  EXPECT_EQ(copied->GetObjectRoutine(), &AddNumbers);
  EXPECT_EQ(copied->GetPrototype().ToUTF8(), "R <== add : 1 : { R }");
  copy.GetObject()->ClearAll();

  // A collection's member function copies with its routine too.
  const VQ7MemberFunction* sum = VLegacyLanguage::sInstance.GetArrayMemberFunction(VString("sum"));
  ASSERT_NE(sum, nullptr);
  auto sumValue = VRefPtr<kelp::VJSONObject>::Adopt(new VQ7MemberFunctionObject(sum));
  kelp::VJSONValue sumCopy;
  kelp::VJSONCloner().CloneValue(kelp::VJSONValue(sumValue.Get()), sumCopy);
  const VQ7MemberFunction* copiedSum = GetMemberFunctionOfValue(sumCopy);
  ASSERT_NE(copiedSum, nullptr);
  EXPECT_NE(copiedSum, sum);
  EXPECT_EQ(copiedSum->GetCollectionRoutine(), sum->GetCollectionRoutine());
  EXPECT_EQ(copiedSum->GetName().ToUTF8(), "sum");
}

}  // namespace
