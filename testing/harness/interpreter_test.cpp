// The interpreter on method text where a test needs more than a method file: commands given a
// behaviour, lock blocks over shared objects, and the embedded SQL lines.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/variables.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"
#include "testing/harness/language_harness.h"

namespace {

// Makes command name answer a new shared object (one with a storage lock).
void AnswerSharedObjects(VLanguageHarness& harness, const char* name) {
  harness.SetCommand(VLanguageHarness::CommandNumber(name), [](runtimeq7Link* link) {
    auto* object = new kelp::VJSONObject();
    auto locker = kelp::VRefPtr<kelp::VStorageLocker>::Adopt(new kelp::VStorageLocker());
    object->SetStorageLocker(locker.Get());
    BuildEmptyCV(kCV_Object, 0, *link->fResult);
    CVSet<kelp::VJSONObject*>(*link->fResult, kCVOff_Payload, object);
  });
}

// Whether another task can take the lock of the object in process variable name at once.
bool FreeForOthers(VLanguageHarness& harness, const char* name) {
  ChampVar value;
  if (!harness.GetContext()->GetVariable(1, kelp::VString(name), 0, &value, nullptr) || value.kind != kCV_Object)
    return false;
  kelp::VStorageLocker* locker = CVObject(value)->GetStorageLocker();
  if (!locker) return false;
  bool free = false;
  std::thread other([&] {
    free = locker->Use(0);
    if (free) locker->EndUse();
  });
  other.join();
  return free;
}

TEST(InterpreterMethods, LockBlocks) {
  VLanguageHarness harness;
  AnswerSharedObjects(harness, "Random number");
  ASSERT_TRUE(harness.AddMethods(
      "=== Locked\no:=Random number\nUse (o)\nx:=1\nEnd use\n"
      "=== Not_shared\nx:=5\nUse (x)\nEnd use\n"
      "=== Alone\nEnd use\n"
      "=== In_repeat\nRepeat\nEnd use\nUntil (1<2)\n"
      "=== Left_open\no:=Random number\nUse (o)\nx:=1\n"
      "=== Error_inside\no:=Random number\nUse (o)\nt:=\"a\"[[5]]\nRepeat\nUntil (1<2)\ny:=2\n"));
  EXPECT_EQ(harness.Run("Locked"), 0);
  EXPECT_EQ(harness.ErrorsText(), "none");
  EXPECT_TRUE(FreeForOthers(harness, "o"));
  harness.Run("Not_shared");
  // The block did not open, so its end has none to close.
  EXPECT_EQ(harness.ErrorsText(), "-10722@Not_shared:2, -10723@Not_shared:3");
  harness.Run("Alone");
  EXPECT_EQ(harness.ErrorsText(), "-10723@Alone:1");
  harness.Run("In_repeat");
  EXPECT_EQ(harness.ErrorsText(), "-10723@In_repeat:2");
  // A method that ends inside its lock block, or whose error is handled there, does not keep the lock.
  EXPECT_EQ(harness.Run("Left_open"), 0);
  EXPECT_TRUE(FreeForOthers(harness, "o"));
  EXPECT_EQ(harness.Run("Error_inside"), 0);
  EXPECT_EQ(harness.ErrorsText(), "53@Error_inside:3");
  EXPECT_EQ(harness.Var("y"), "2r");
  EXPECT_TRUE(FreeForOthers(harness, "o"));
  // Without the error method the error stops the method, and the lock is given back too.
  harness.SetErrorMethodEnabled(false);
  EXPECT_EQ(harness.Run("Error_inside"), 53);
  EXPECT_TRUE(FreeForOthers(harness, "o"));
}

TEST(InterpreterMethods, EmbeddedSQLJoinsItsLines) {
  VLanguageHarness harness;
  for (int32_t number : {947, 948, 949}) harness.SetCommand(number, [](runtimeq7Link*) {});
  ASSERT_TRUE(harness.AddMethod("Query", "Open SQL block\nSELECT a\nFROM b\nWHERE c\nClose SQL block"));
  EXPECT_EQ(harness.Run("Query"), 0);
  ASSERT_EQ(harness.Calls().size(), 3u);
  EXPECT_EQ(harness.Calls()[0].command, 948);
  EXPECT_EQ(harness.Calls()[1].command, 947);
  EXPECT_EQ(harness.Calls()[1].arguments, (std::vector<std::string>{"'SELECT a\rFROM b\rWHERE c'"}));
  EXPECT_EQ(harness.Calls()[2].command, 949);
}

TEST(InterpreterMethods, CommandsInExpressions) {
  VLanguageHarness harness;
  int32_t length = VLanguageHarness::CommandNumber("Text length");
  ASSERT_NE(length, 0);
  harness.SetCommand(length, [](runtimeq7Link* link) {
    kelp::VString text;
    GetStringParam(link, 1, text);
    returnLong(link, int32_t(text.GetLength()));
  });
  ASSERT_TRUE(harness.AddMethods(
      "=== Lengths\nx:=Text length(\"abc\")+1\ny:=2*Text length(\"abc\")\n"
      "=== Counter_is_command\nn:=0\nFor (Random number;1;2)\nn:=n+1\nEnd for\n"));
  EXPECT_EQ(harness.Run("Lengths"), 0);
  EXPECT_EQ(harness.Var("x"), "4r");
  EXPECT_EQ(harness.Var("y"), "6r");
  // A counted loop whose counter is a command stops with 45 instead of looping for ever.
  harness.Run("Counter_is_command");
  EXPECT_EQ(harness.ErrorsText(), "45@Counter_is_command:2");
  EXPECT_EQ(harness.Var("n"), "0r");
}

}  // namespace

namespace {

// Members of an object or collection variable that holds none: a position on a null object is
// -10701 (a name reads undefined); on a null collection "length" is 0 and anything else -10708.
TEST(InterpreterMethods, MembersOfNullObjectsAndCollections) {
  VLanguageHarness harness;
  ChampVar none;
  BuildEmptyCV(kCV_Object, 0, none);
  harness.SetVar("o", none);
  BuildEmptyCV(kCV_Collection, 0, none);
  harness.SetVar("c", none);
  ASSERT_TRUE(harness.AddMethod("Null_members", "a:=o.name\nb:=o[0]\nn:=c.length\nd:=c[0]\ne:=c.name\ndone:=1"));
  EXPECT_EQ(harness.Run("Null_members"), 0);
  EXPECT_EQ(harness.Var("a"), "missing");
  EXPECT_EQ(harness.Var("n"), "0");
  EXPECT_EQ(harness.Var("done"), "1r");
  EXPECT_EQ(harness.ErrorsText(), "-10701@Null_members:2, -10708@Null_members:4, -10708@Null_members:5");
}

}  // namespace

namespace {

// A method keeps the variables its lines name in slots of its frame; a variable removed from its
// table meanwhile (a local, a process or an interprocess one) is found again by its name, re-created
// by the next assignment, never read from the removed one.
TEST(InterpreterMethods, VariablesRemovedWhileAMethodRunsAreFoundAgain) {
  VLanguageHarness harness;
  harness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&harness](runtimeq7Link*) {
    VDBLanguageContext_interpreted* context = harness.GetContext()->GetContext_interpreted();
    for (uint8_t scope : {0, 1, 2})
      for (const char* prefix : {"gone", "$gone", "<>gone"})
        context->GetVariables(scope, 0)->RemoveVariablesWithPrefix(context->GetCollator(), kelp::VString(prefix));
  });
  ASSERT_TRUE(harness.AddMethods(
      "=== Removing\n$gone:=1\ngone:=2\n<>gone:=3\n$sum:=0\n"
      "For ($i;1;3)\n$sum:=$sum+$gone+gone+<>gone\nTest none\n"
      "$gone:=10*$i\ngone:=20*$i\n<>gone:=30*$i\nEnd for\n$0:=$sum\n"));
  EXPECT_EQ(harness.Run("Removing"), 0);
  EXPECT_EQ(harness.ErrorsText(), "none");
  EXPECT_EQ(harness.Result(), "186r");
  EXPECT_EQ(harness.Var("gone"), "60r");
  EXPECT_EQ(harness.Var("<>gone"), "90r");
}

}  // namespace
