// The object-notation parser on text: lines read by the tokenizer, then parsed into trees.
#include <gtest/gtest.h>

#include <string>

#include "language/syntax/parser/fixture_world_for_tests.h"
#include "language/syntax/tokens/object_parser.h"
#include "language/syntax/tokens/token_line.h"

namespace {

class ObjectParserText : public FixtureDatabaseTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(LoadFixtureLanguage(VLegacyLanguage::sInstance)); }
};

// A tree as text: node kinds, with the names of locals and members, children in parentheses.
std::string Dump(const VQ7ParseTreeNode* node) {
  const champoper& t = node->GetToken();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
  std::string s = std::to_string(t.kind);
  if ((t.kind == kToken_LocalVariable || t.kind == kToken_Member) && p[2] != 0) {
    s += ":" + std::string(reinterpret_cast<const char*>(p + 3), p[2]);
  }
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
  VQ7Parser parser(TheWorld().database.Get(), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VString text;
    text.FromUTF8(c.text);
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

}  // namespace
