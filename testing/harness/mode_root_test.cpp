// The interpreted-mode root and context over their inner interpreted objects.
#include <gtest/gtest.h>

#include "core/value/champvar.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/mode_interpreted.h"
#include "process/semaphore_list.h"
#include "testing/harness/language_harness.h"

namespace {

TEST(InterpretedMode, RootForwardsToItsInnerRoot) {
  VLanguageHarness harness;
  VDBLanguageRoot_modeinterp* root = harness.GetRoot();
  ASSERT_TRUE(root);
  VDBLanguageRoot_interpreted* inner = root->GetRoot_interpreted();
  ASSERT_TRUE(inner);
  EXPECT_NE(static_cast<VDBLanguageRoot*>(inner), root);
  EXPECT_EQ(inner->GetOwner(), root);
  EXPECT_EQ(root->GetRoot_compiled(), nullptr);
  EXPECT_EQ(inner->GetDatabase(), root->GetDatabase());
  // The database's semaphore list is the mode root's; the inner root has none of its own.
  EXPECT_NE(root->GetSemaphoreList(), nullptr);
  EXPECT_EQ(inner->GetSemaphoreList(), root->GetSemaphoreList());
}

// The tolerance set on the mode root is the one the operators read through any context.
TEST(InterpretedMode, EpsilonReachesEveryContext) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethod("Compare", "close:=(1=1.005)"));
  ASSERT_EQ(harness.Run("Compare"), 0);
  EXPECT_EQ(harness.Var("close"), "false");
  harness.GetRoot()->SetEpsilon(0.01);
  EXPECT_EQ(harness.GetRoot()->GetRoot_interpreted()->GetEpsilon(), 0.01);
  ASSERT_EQ(harness.Run("Compare"), 0);
  EXPECT_EQ(harness.Var("close"), "true");
  harness.NewProcess();
  ASSERT_EQ(harness.Run("Compare"), 0);
  EXPECT_EQ(harness.Var("close"), "true");
}

TEST(InterpretedMode, ContextForwardsToItsInnerContext) {
  VLanguageHarness harness;
  VDBLanguageContext* mode = harness.GetContext();
  VDBLanguageContext_interpreted* inner = mode->GetContext_interpreted();
  ASSERT_TRUE(inner);
  EXPECT_NE(static_cast<VDBLanguageContext*>(inner), mode);
  EXPECT_EQ(inner->GetOwner(), mode);
  EXPECT_EQ(mode->GetRoot(), harness.GetRoot());
  // Both are registered, each with its own root: two numbers, each found.
  EXPECT_NE(mode->GetContextNumber(), inner->GetContextNumber());

  // A variable written through the mode context is the inner context's.
  ChampVar value;
  BuildEmptyCV(kCV_Longint, 0, value);
  CVSet<int32_t>(value, kCVOff_Payload, 42);
  ASSERT_EQ(mode->SetVariable(1, kelp::VString("written"), 0, &value, 0), 0);
  ChampVar back;
  ASSERT_TRUE(inner->GetContextVariable(1, kelp::VString("written"), 0, &back, nullptr));
  EXPECT_EQ(DescribeValue(back), "42");
  // And one the method writes is read through the mode context.
  ASSERT_TRUE(harness.AddMethod("Write", "fromMethod:=\"yes\""));
  ASSERT_EQ(harness.Run("Write"), 0);
  ASSERT_TRUE(mode->GetContextVariable(1, kelp::VString("fromMethod"), 0, &back, nullptr));
  EXPECT_EQ(DescribeValue(back), "'yes'");

  // A legacy record of a table or field is no variable; a variable record is the inner context's.
  pointeurrec record{};
  uint8_t scope = 9;
  unsigned char name[32];
  int32_t index = 0;
  EXPECT_FALSE(mode->ResolveVariablePointer(record, scope, name, sizeof name, index));
  record.kind = 1;
  record.scope = 2;
  std::memcpy(record.name, "\001v", 2);
  record.index = 3;
  ASSERT_TRUE(mode->ResolveVariablePointer(record, scope, name, sizeof name, index));
  EXPECT_EQ(scope, 2);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(name[0], 1);
}

// The debugger's questions and abort reach the inner context while a method runs.
TEST(InterpretedMode, QueriesAndAbortWhileRunning) {
  VLanguageHarness harness;
  int32_t number = VLanguageHarness::CommandNumber("Random number");
  ASSERT_NE(number, 0);
  std::string method;
  int32_t line = 0;
  harness.SetCommand(number, [&](runtimeq7Link*) {
    kelp::VString name;
    harness.GetContext()->GetCurrentMethodName(name, false, &line);
    method = name.ToUTF8();
    harness.GetContext()->AbortContext();
  });
  ASSERT_TRUE(harness.AddMethod("Asking", "x:=1\ny:=Random number\nz:=3"));
  harness.SetErrorMethodEnabled(false);
  EXPECT_EQ(harness.Run("Asking"), -1000);
  EXPECT_EQ(method, "Asking");
  EXPECT_EQ(line, 2);
  EXPECT_EQ(harness.Var("z"), "missing");
  harness.GetContext()->CancelAbortContext();
}

}  // namespace
