// The rewrite of object notation into command calls, on methods read by the tokenizer: golden lines,
// the text of a rewritten tree, the compiler error of a method that cannot be prepared, and the cases
// the rewrite must refuse or leave alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "design/compiler/compiler.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/object_parser.h"
#include "language/syntax/tokens/object_transform.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vinline_string.h"
#include "testing/support/core/text/localization_test_host.h"
#include "testing/support/language/syntax/parser/fixture_world_for_tests.h"
#include "testing/support/language/syntax/parser/token_dump_for_tests.h"

namespace {

class ObjectTransformText : public FixtureDatabaseTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(LoadFixtureLanguage(VLegacyLanguage::sInstance)); }
  void SetUp() override {
    FixtureDatabaseTest::SetUp();
    SetObjectNotation(true);
    // The compiler's messages are the program's own strings.
    fHost.UseFolder(kelp::VFilePath(VString(GoldenFolder() + "/../../../../resources/")));
    fPrevious = GetQ7LocalizationHost();
    SetQ7LocalizationHost(&fHost);
  }
  void TearDown() override {
    SetQ7LocalizationHost(fPrevious);
    TheWorld().database->SetSettings(nullptr);
    FixtureDatabaseTest::TearDown();
  }

  static VRefPtr<VQ7Tokens> Method(const std::string& text) {
    VString source;
    source.FromUTF8(text);
    return VRefPtr<VQ7Tokens>::Adopt(text.empty() ? VQ7Tokens::Create() : VQ7Tokens::CreateTokens(nullptr, source));
  }

  FixedLocalizationHost fHost;
  IQ7LocalizationHost* fPrevious = nullptr;
};

// Every line of a token object, as text and as tokens.
std::string DumpLines(const VQ7Tokens* tokens) {
  std::string out;
  for (int32_t i = 1; i <= tokens->GetCount(); ++i) {
    CTokens2Text text(tokens->GetLine(i), nullptr, false, false, false);
    VString line;
    text.GetText(line);
    std::string dump;
    for (VQ7TokenIterator it(tokens->GetLine(i)); it.IsValid(); ++it) dump += " " + DescribeToken(*it);
    out += dump.empty() ? "  (empty line)\n" : "  " + line.ToUTF8() + "\n   " + dump + "\n";
  }
  return out;
}

std::string Utf8(const VString& text) { return text.ToUTF8(); }

// The golden methods go through the compiler's entry point. The two use blocks are numbered 1 and 2:
// no other test of this program rewrites a use block before this one.
TEST_F(ObjectTransformText, GoldenFiles) {
  auto methods = ReadGoldenMethods(GoldenFolder() + "/object_rewrite_methods.txt");
  ASSERT_FALSE(methods.empty());
  std::string actual;
  VQ7Parser parser(TheWorld().database.Get(), false);
  int32_t id = 0;
  for (auto& [name, text] : methods) {
    if (!text.empty()) text.pop_back();
    auto tokens = Method(text);
    ASSERT_TRUE(tokens) << name;
    ACompiler compiler;
    VString context("Method ");
    context.AppendUTF8(name.c_str());
    compiler.SetContextText(context);
    testing::internal::CaptureStderr();
    auto result = VRefPtr<VQ7Tokens>::Adopt(
        parser.CreatePreprocessedMethodTokens(++id, tokens.Get(), tokens->GetCount(), &compiler));
    std::string err = testing::internal::GetCapturedStderr();
    actual += "=== " + name + "\n";
    if (result) {
      EXPECT_TRUE(compiler.GetErrors().empty()) << name;
      EXPECT_EQ(result->GetVersion(), kCalcVersion);
      actual += DumpLines(result.Get());
    } else {
      actual += "  no tokens" + (err.empty() ? std::string("\n") : ", " + err);
    }
    for (const auto& error : compiler.GetErrors()) {
      actual += "  compiler error: method " + std::to_string(error->GetObjectId()) + ", line " +
                std::to_string(error->GetLine()) + (error->IsError() ? ", error" : ", warning") + ", context \"" +
                Utf8(error->GetContextText()) + "\": " + Utf8(error->GetMessage()) + "\n";
    }
  }
  ExpectGolden(actual, "object_rewrites.txt");
}

TEST_F(ObjectTransformText, TextOfARewrittenTree) {
  VQ7Parser parser(TheWorld().database.Get(), false);
  const struct {
    const char* source;
    int32_t mode;
    const char* text;
  } cases[] = {
      // Mode 1: the header only, no line feed.
      {"$a.b.c:=1", 1, "_Q7_OB_SET(_Q7_OB_GET($a;\"b\");\"c\";1)"},
      {"$a.b.c:=1", 2, "_Q7_OB_SET(_Q7_OB_GET($a;\"b\");\"c\";1)\n"},
      {"$x:=$o.f(1)*2", 2, "$x:=_Q7_OB_CALL($o;\"f\";1)*2\n"},
      {"$x:=$y", 2, "$x:=$y\n"},
      // Block headers read alone give their header line in mode 1.
      {"For ($i; 1; $o.n)", 1, "For ($i;1;_Q7_OB_GET($o;\"n\"))"},
      {"For ($i; 1; $o.n; 2)", 1, "For ($i;1;_Q7_OB_GET($o;\"n\");2)"},
      {"While ($o.more)", 1, "While ((_Q7_OB_GET($o;\"more\")))"},
      {"Until ($o.done)", 2, "Until ((_Q7_OB_GET($o;\"done\")))\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    VQ7ParseTreeNode* root = parser.Parse(VString(c.source));
    ASSERT_NE(root, nullptr);
    VQ7ObjectSyntaxToCommandsTransform transform(&parser);
    ASSERT_TRUE(transform(&root));
    VString text;
    parser.ToString(root, text, c.mode);
    EXPECT_EQ(Utf8(text), c.text);
  }
}

// A use line read alone has no block: it stays a use line, emitted as its header.
TEST_F(ObjectTransformText, UseLineAloneStaysAsRead) {
  VQ7Parser parser(TheWorld().database.Get(), false);
  VQ7ParseTreeNode* root = parser.Parse(VString("Use ($o.lock)"));
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->GetKind(), kToken_Use);
  ASSERT_EQ(root->GetChildCount(), 1);
  VQ7ObjectSyntaxToCommandsTransform transform(&parser);
  ASSERT_TRUE(transform(&root));
  EXPECT_EQ(root->GetKind(), kToken_Use);
  for (int32_t lines : {1, 2}) {
    auto tokens = VRefPtr<VQ7Tokens>::Adopt(parser.CreateTokens(root, lines));
    ASSERT_TRUE(tokens);
    EXPECT_EQ(DumpLines(tokens.Get()), "  Use (_Q7_OB_GET($o;\"lock\"))\n    tokenUse ( cmd:1496 ( local:o ; str:lock ) )\n");
  }
}

// A method that does not parse, or that the rewrite refuses, gives one error to the compiler and no
// tokens; without a compiler, no tokens and nothing else.
TEST_F(ObjectTransformText, RefusedMethodsGiveOneCompilerError) {
  const struct {
    const char* text;
    int32_t line;
  } cases[] = {
      {"$a:=1\r$b:=($c+$d).e\r$f:=2", 2},
      {"$a:=1\r$b:=2\r$x:=$o.f()()", 3},
      {"$x:=$o.f(1)(2).g", 1},
      {"If ($a)\r$b:=1", 3},
      {"$a:=1\r($o.f()):=1", 2},
  };
  VQ7Parser parser(TheWorld().database.Get(), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tokens = Method(c.text);
    ASSERT_TRUE(tokens);
    ACompiler compiler;
    compiler.SetContextText(VString("context"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser.CreatePreprocessedMethodTokens(7, tokens.Get(), tokens->GetCount(), &compiler), nullptr);
    EXPECT_EQ(parser.CreatePreprocessedMethodTokens(7, tokens.Get(), tokens->GetCount(), nullptr), nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(compiler.GetErrors().size(), 1u);
    const ACompilerError& error = *compiler.GetErrors()[0];
    EXPECT_EQ(error.GetObjectId(), 7);
    EXPECT_EQ(error.GetLine(), c.line);
    EXPECT_TRUE(error.IsError());
    EXPECT_EQ(Utf8(error.GetContextText()), "context");
    EXPECT_EQ(Utf8(error.GetMessage()), "Syntax error in object notation: the method cannot be prepared for compilation.");
  }
}

// A text held as an inline string (value type 33) is written as texts of at most 255 bytes, cut
// between characters and joined by operator 0, so that nothing of it is lost.
TEST_F(ObjectTransformText, LongUnicodeTextsAreSplitBetweenCharacters) {
  VQ7Parser parser(TheWorld().database.Get(), false);
  VQ7ParseTreeNode* root = parser.Parse(VString("$x:=1"));
  ASSERT_NE(root, nullptr);
  VQ7ParseTreeNode* value = root->GetChild(1);
  // 127 two-byte characters then a four-byte one and more: the first cut falls at byte 254.
  std::string utf8;
  for (int i = 0; i < 127; ++i) utf8 += "é";
  utf8 += "😀";
  for (int i = 0; i < 300; ++i) utf8 += "a";
  VString text;
  text.FromUTF8(utf8);
  champoper& token = value->GetToken();
  std::memset(&token, 0, sizeof token);
  token.kind = kToken_Constant;
  token.payload[0] = kTokenConst_Unicode;
  kelp::VInlineString::InitFromString(token.payload + 2, text);
  std::vector<champoper> emitted;
  int32_t count = 0;
  parser.ToTokenList(root, emitted, count, false);
  kelp::VInlineString::Dispose(token.payload + 2);
  std::string joined, shape;
  for (int32_t i = 0; i < count; ++i) {
    const champoper& t = emitted[size_t(i)];
    if (t.kind == kToken_Constant) {
      ASSERT_EQ(t.payload[0], kTokenConst_Text);
      const std::string part(reinterpret_cast<const char*>(t.payload + 3), t.payload[2]);
      shape += "text" + std::to_string(part.size()) + " ";
      joined += part;
    } else {
      shape += DescribeToken(t) + " ";
    }
  }
  EXPECT_EQ(shape, "local:x := text254 op:0 text255 op:0 text49 plusrien ");
  EXPECT_EQ(joined, utf8);
}

// A token no line can hold gives no lines, and says which line could not be written.
TEST_F(ObjectTransformText, TokensNoLineHoldsGiveNoLines) {
  VQ7Parser parser(TheWorld().database.Get(), false);
  VQ7ParseTreeNode* root = parser.Parse(VString("$x:=1"));
  ASSERT_NE(root, nullptr);
  root->GetChild(1)->GetToken().kind = kToken_Variable;
  int32_t failedLine = 0;
  EXPECT_EQ(parser.CreateTokens(root, 2, &failedLine), nullptr);
  EXPECT_EQ(failedLine, 1);
}

// The use-block counter is shared by every thread: numbers never repeat.
TEST_F(ObjectTransformText, UseBlockNumbersNeverRepeat) {
  std::vector<uint32_t> numbers(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&numbers, t] {
      for (int i = 0; i < 1000; ++i) numbers[size_t(t * 1000 + i)] = VQ7ObjectSyntaxToCommandsTransform::NextUseBlockNumber();
    });
  }
  for (auto& thread : threads) thread.join();
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
}

}  // namespace
