// The interpreter on methods parsed by the fixture's parser: frames and the line loop with every
// control structure, statements and their targets, and the left-to-right evaluator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "design/debugger/astack.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/interpreter_test/doubles.h"
#include "language/syntax/parser/fixture_world_for_tests.h"
#include "language/syntax/tokens/method_tokens.h"

namespace {

// The fixture's method "Utilities" is the one the tests run; "Util_One" is a second method for calls.
constexpr int32_t kMethodUtilities = 5;
constexpr int32_t kMethodUtilOne = 4;

class Interpreter : public FixtureDatabaseTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(LoadFixtureLanguage(VLegacyLanguage::sInstance)); }

  void SetUp() override {
    FixtureDatabaseTest::SetUp();
    fRoot = VRefPtr<VDBLanguageRoot_interpreted>::Adopt(
        VDBLanguageRoot_interpreted::Create(TheWorld().database.Get(), nullptr, true));
    fContext = VRefPtr<VDBLanguageContext>::Adopt(fRoot->CreateContext(nullptr, nullptr));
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

}  // namespace
