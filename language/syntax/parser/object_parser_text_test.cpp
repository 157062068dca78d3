// The object-notation parser on text: lines read by the tokenizer, then parsed into trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/object_parser.h"
#include "language/syntax/tokens/token_line.h"
#include "testing/support/language/syntax/parser/fixture_world_for_tests.h"
#include "testing/support/language/syntax/parser/token_dump_for_tests.h"

namespace {

// Loads the fixture language into VLegacyLanguage::sInstance once for the suite; a failed load
// fails the suite setup.
class ObjectParserText : public FixtureDatabaseTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(LoadFixtureLanguage(VLegacyLanguage::sInstance)); }
};

// A tree as text: node kinds, with the names of locals and members, children in parentheses.
std::string Dump(const VQ7ParseTreeNode* node) {
  // Writes the node's token kind as a number; for locals and members with a non-zero length byte
  // at offset 2, the name bytes that follow are appended, so "$o.name:=1" dumps as "7(41(26:o
  // 41:name) 2)".
  const champoper& t = node->GetToken();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
  std::string s = std::to_string(t.kind);
  if ((t.kind == kToken_LocalVariable || t.kind == kToken_Member) && p[2] != 0) {
    s += ":" + std::string(reinterpret_cast<const char*>(p + 3), p[2]);
  }
  // Children follow in parentheses, separated by spaces, each dumped the same way.
  if (node->GetChildCount() > 0) {
    s += "(";
    for (int32_t i = 0; i < node->GetChildCount(); ++i) s += (i ? " " : "") + Dump(node->GetChild(i));
    s += ")";
  }
  return s;
}

TEST_F(ObjectParserText, TextLinesGiveTheirTrees) {
  // The tokenizer's lexer reads members as the database says, whatever its parser's own switch.
  SetObjectNotation(true);
  // Each case pairs a line with its expected tree dump; a null tree means the parse must fail, and
  // even empty text yields a single node.
  const struct {
    const char* text;
    const char* tree;  // null: no tree
  } cases[] = {
      {"$o.name:=1", "7(41(26:o 41:name) 2)"},
      {"$o.f()", "45(41(26:o 41:f))"},
      {"$o.f(1; $b)", "45(41(26:o 41:f) 51(2 26:b))"},
      {"$a.b.c:=$d[1]", "7(41(41(26:a 41:b) 41:c) 43(26:d 2))"},
      {"($a+$b).c", nullptr},
      {"", "8"},
  };
  // One parser serves every case: Parse builds a fresh config from the database on each call.
  VQ7Parser parser(TheWorld().database.Get(), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VString text;
    text.FromUTF8(c.text);
    // Stderr is captured around each parse so the failing case can check the exact syntax-error
    // message; successful cases ignore it.
    testing::internal::CaptureStderr();
    VQ7ParseTreeNode* root = parser.Parse(text);
    std::string err = testing::internal::GetCapturedStderr();
    if (!c.tree) {
      EXPECT_EQ(root, nullptr);
      EXPECT_EQ(err, "Parse error: syntax error\n");
      continue;
    }
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Dump(root), c.tree);
  }
  TheWorld().database->SetSettings(nullptr);
}

// A tree one node a line, children indented: the kinds the rules make by name, tokens as the
// parser's token dumps write them.
void DumpTree(const VQ7ParseTreeNode* node, int depth, std::string& out) {
  const champoper& t = node->GetToken();
  std::string label;
  // Kinds with no readable token form get names here; a member token whose first payload byte is
  // zero has no name and is shown as "member access".
  switch (t.kind) {
    case kToken_Unused: label = "list"; break;
    case kToken_LastConst: label = "arguments"; break;
    case 45: label = "call"; break;
    case kToken_LeftSubscript: label = "subscript"; break;
    case kToken_Member: label = t.payload[0] ? DescribeToken(t) : "member access"; break;
    case kToken_End: label = "end of line"; break;
    default: label = DescribeToken(t); break;
  }
  if (node->IsStatementEnd()) label += " (statement end)";
  // Indentation is two spaces per level plus two, so the root sits at two spaces and its children
  // at four.
  out += std::string(size_t(depth) * 2 + 2, ' ') + label + "\n";
  for (const VQ7ParseTreeNode* child : node->GetChildren()) DumpTree(child, depth + 1, out);
}

TEST_F(ObjectParserText, GoldenFiles) {
  SetObjectNotation(true);
  auto methods = ReadGoldenMethods(GoldenFolder() + "/object_methods.txt");
  ASSERT_FALSE(methods.empty());
  std::string actual;
  VQ7Parser parser(TheWorld().database.Get(), false);
  for (auto& [name, text] : methods) {
    // Drops the line end after the method's last line.
    if (!text.empty()) text.pop_back();
    VString source;
    source.FromUTF8(text);
    // An empty method gets an empty token set from Create() instead of being read from text.
    auto tokens = VRefPtr<VQ7Tokens>::Adopt(
        text.empty() ? VQ7Tokens::Create() : VQ7Tokens::CreateTokens(nullptr, source));
    ASSERT_TRUE(tokens) << name;
    testing::internal::CaptureStderr();
    VQ7ParseTreeNode* root = parser.Parse(tokens.Get());
    std::string err = testing::internal::GetCapturedStderr();
    actual += "=== " + name + "\n";
    // A failed parse records the parser's last result, the config's line counter and the captured
    // stderr, then moves on without a tree.
    if (!root) {
      actual += "  answer " + std::to_string(parser.GetLastResult()) + " at line " +
                std::to_string(parser.GetConfig()->lineCounter) + ": " + err;
      continue;
    }
    actual += "  tokens " + std::to_string(root->GetTokenCount()) + "\n";
    DumpTree(root, 0, actual);
  }
  TheWorld().database->SetSettings(nullptr);
  // The whole record is compared with golden/object_trees.txt.
  ExpectGolden(actual, "object_trees.txt");
}

}  // namespace
