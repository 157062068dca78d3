// The method runner: project methods found by name in the application database or a component,
// database methods, and results given back in the parameter list; a list carried through its stream
// form runs the same.
#include <gtest/gtest.h>

#include <string>

#include "structure/q7_database.h"
#include "core/value/champvar.h"
#include "language/runtime/method_runner.h"
#include "language/runtime/parameter_list.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/language_harness.h"

namespace {

using kelp::VString;

class MethodRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fHarness.Problems().empty()) << fHarness.Problems().front();
    ASSERT_TRUE(fHarness.AddMethods("=== Twice\n$0:=$1*2\n=== Both\n$0:=\"host\"\n"));
    fComponent = fHarness.AddComponent("=== Thrice\n$0:=$1*3\n=== Both\n$0:=\"component\"\n");
    ASSERT_NE(fComponent, nullptr) << fHarness.Problems().back();
  }

  // Runs the runner with one longint parameter; the result described, or "failed".
  std::string Run(_q7MethodRunner& runner, int32_t parameter, uint8_t resultKind = kCV_Undefined) {
    VLanguageParameterList list(2, resultKind);
    list.SetLong(1, parameter);
    if (!runner.ExecuteMethod(list)) return "failed";
    return DescribeValue(*list.GetElement(0));
  }

  VLanguageHarness fHarness;
  VQ7Database* fComponent = nullptr;
};

TEST_F(MethodRunner, RunsAMethodOfTheApplicationOrOfAComponentByName) {
  _q7MethodRunner runner;
  ASSERT_TRUE(runner.SetMethodName(VString("Twice")));
  EXPECT_EQ(runner.GetDatabaseID(), nullptr);
  EXPECT_EQ(Run(runner, 21), "42r");  // numbers compute as reals

  // A method only a component has: that component's ID becomes the database ID.
  ASSERT_TRUE(runner.SetMethodName(VString("Thrice")));
  ASSERT_NE(runner.GetDatabaseID(), nullptr);
  EXPECT_EQ(*runner.GetDatabaseID(), fComponent->GetID());
  EXPECT_EQ(Run(runner, 7), "21r");

  // The host's method wins, and drops the database ID.
  ASSERT_TRUE(runner.SetMethodName(VString("Both")));
  EXPECT_EQ(runner.GetDatabaseID(), nullptr);
  EXPECT_EQ(Run(runner, 0), "'host'");

  // With a database ID set, only that database is searched after the host.
  _q7MethodRunner inComponent;
  inComponent.SetDatabaseID(fComponent->GetID());
  EXPECT_TRUE(inComponent.SetMethodName(VString("Thrice")));
  EXPECT_EQ(Run(inComponent, 2), "6r");
  inComponent.SetDatabaseID(VString("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(inComponent.SetMethodName(VString("Thrice")));
  EXPECT_EQ(Run(inComponent, 2), "failed");
}

TEST_F(MethodRunner, AMethodFoundNowhereFails) {
  _q7MethodRunner runner;
  EXPECT_FALSE(runner.SetMethodName(VString("Missing")));
  EXPECT_EQ(runner.GetMethod(), nullptr);
  EXPECT_EQ(Run(runner, 1), "failed");
}

TEST_F(MethodRunner, RunsADatabaseMethod) {
  _q7MethodRunner runner;
  EXPECT_FALSE(runner.SetDatabaseMethod(0));
  EXPECT_FALSE(runner.SetDatabaseMethod(1));
  ASSERT_TRUE(fHarness.AddMethods("=== Startup code\n$0:=$1+100\n"));
  VQ7Database* database = fHarness.GetDatabase();
  database->SetDatabaseMethodID(1, database->GetMethodIDFromName(VString("Startup code")));
  EXPECT_TRUE(runner.SetDatabaseMethod(1));
  EXPECT_EQ(Run(runner, 5), "105r");
  // A database method runs whatever database ID is set.
  runner.SetDatabaseID(fComponent->GetID());
  EXPECT_EQ(Run(runner, 6), "106r");
}

// A list that travelled as a stream (as to another process) runs the same; its result goes back.
TEST_F(MethodRunner, AListReadFromAStreamRunsAndItsResultTravelsBack) {
  VLanguageParameterList sent(3, kCV_Longint);
  sent.SetLong(1, 4);
  sent.SetText(2, VString("unused"));
  kelp::VMemoryStream stream;
  stream.SetNeedSwap(true);
  stream.OpenWriting();
  ASSERT_EQ(sent.WriteToStream(&stream, fHarness.GetContext()), kelp::VE_OK);
  stream.CloseWriting();
  stream.OpenReading();
  VLanguageParameterList received(0, kCV_Undefined);
  ASSERT_EQ(received.ReadFromStream(&stream), kelp::VE_OK);
  stream.CloseReading();
  ASSERT_EQ(received.GetParameterCount(), 2);

  _q7MethodRunner runner;
  ASSERT_TRUE(runner.SetMethodName(VString("Thrice")));
  ASSERT_TRUE(runner.ExecuteMethod(received));
  EXPECT_EQ(received.GetLong(0), 12);
}

}  // namespace
