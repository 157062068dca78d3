/*
 * Tests the object-notation parser by building token lines from short text items, parsing them
 * with VQ7Parser and comparing a text dump of each resulting tree against an expected string. Line
 * turns items into one token line through VQ7FormulaBuilder, Method stacks such lines into a
 * VQ7Tokens object, and Dump renders a tree recursively. The cases cover single lines, whole
 * methods with If, Repeat and Use blocks, syntax errors reported on stderr with result 1, stack
 * exhaustion with result 2, and the reparenting of tree nodes.
 */
#include "language/syntax/tokens/object_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/vstring.h"

namespace {

// A line is written as a list of short items: "a" a local variable, ".b" a member, "1" a real
// constant, "+" "-" "*" "&" "<" "#" an operation, "(" ")" ";" ":=" "[" "]" keywords, "If" "Else"
// "End if" "Repeat" "Until" "Use" "End use", "cmd" command 1, "meth" a project method, "//x" a
// comment, "err" an error token, "op13" operation 13.
champoper NamedToken(uint8_t kind, const std::string& name, int offset) {
  // The token is zeroed first, so every byte outside the kind and the name reads as zero. The name
  // is stored at offset as a length byte followed by its bytes.
  champoper t;
  std::memset(&t, 0, sizeof t);
  t.kind = kind;
  uint8_t* p = reinterpret_cast<uint8_t*>(&t) + offset;
  p[0] = uint8_t(name.size());
  std::memcpy(p + 1, name.data(), name.size());
  return t;
}

// Order of the tests matters: the "//" prefix is checked before the member and digit tests, and
// any item that matches nothing becomes a local variable.
calcrec** Line(const std::vector<std::string>& items) {
  VQ7FormulaBuilder b;
  for (const std::string& s : items) {
    // These operation codes reappear in the dumps as op0, op1, op3, op4, op7, op8 and op13.
    if (s == "+") b.PutOperation(0);
    else if (s == "-") b.PutOperation(1);
    else if (s == "*") b.PutOperation(3);
    else if (s == "<") b.PutOperation(4);
    else if (s == "#") b.PutOperation(7);
    else if (s == "&") b.PutOperation(8);
    else if (s == "op13") b.PutOperation(13);
    else if (s == "(") b.PutKeyword(kToken_OpenParen);
    else if (s == ")") b.PutKeyword(kToken_CloseParen);
    else if (s == ";") b.PutKeyword(kToken_Separator);
    else if (s == ":=") b.PutKeyword(kToken_Assign);
    else if (s == "[") b.PutKeyword(kToken_LeftSubscript);
    else if (s == "]") b.PutKeyword(kToken_RightSubscript);
    else if (s == "If") b.PutKeyword(kToken_If);
    else if (s == "Else") b.PutKeyword(kToken_Else);
    else if (s == "End if") b.PutKeyword(kToken_EndIf);
    else if (s == "Repeat") b.PutKeyword(kToken_Repeat);
    else if (s == "Until") b.PutKeyword(kToken_Until);
    else if (s == "Use") b.PutKeyword(kToken_Use);
    else if (s == "End use") b.PutKeyword(kToken_EndUse);
    else if (s == "cmd") b.PutCommand(1);
    else if (s == "meth") b.Put(NamedToken(kToken_ProjectMethod, "meth", kTokenOff_Name));
    else if (s == "err") b.Put(NamedToken(kToken_ErrorChars, "!", kTokenOff_Text));
    else if (s.rfind("//", 0) == 0) b.Put(NamedToken(kToken_Comment, s.substr(2), kTokenOff_Text));
    else if (s[0] == '.') b.PutMember(kelp::VString(s.substr(1).c_str()));
    else if (s[0] >= '0' && s[0] <= '9') b.PutConstant(std::stod(s));
    else b.Put(NamedToken(kToken_LocalVariable, s, kTokenOff_Name));
  }
  return b.Create();
}

// Lines are added in the given order; the caller releases the returned object.
VQ7Tokens* Method(const std::vector<std::vector<std::string>>& lines) {
  VQ7Tokens* tokens = VQ7Tokens::Create();
  for (const auto& l : lines) tokens->AddLine(Line(l));
  return tokens;
}

// A tree as text: the node kind (with the name of a variable or member, the code of an operation,
// the value of a constant), its children in parentheses.
std::string Dump(const VQ7ParseTreeNode* node) {
  // The local variable and member name is read as a length byte at offset 2 followed by its bytes;
  // an empty name leaves only the kind number.
  const champoper& t = node->GetToken();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
  std::string s = std::to_string(t.kind);
  if ((t.kind == kToken_LocalVariable || t.kind == kToken_Member) && p[2] != 0) {
    s += ":" + std::string(reinterpret_cast<const char*>(p + 3), p[2]);
  } else if (t.kind == kToken_Operation) {
    s = "op" + std::to_string(p[2]);
  } else if (t.kind == kToken_Constant) {
    // The double at offset 4 is truncated to an int, so the constant 1 dumps as c1.
    s = "c" + std::to_string(int(TokenGet<double>(t, 4)));
  }
  if (node->GetChildCount() > 0) {
    s += "(";
    // Children are separated by single spaces, giving forms such as 41(26:a 41:b).
    for (int32_t i = 0; i < node->GetChildCount(); ++i) s += (i ? " " : "") + Dump(node->GetChild(i));
    s += ")";
  }
  return s;
}

struct LineCase {
  std::vector<std::string> line;
  const char* tree;  // null: the line does not parse
};

// A case with a null tree must fail. For example, a .b := c dumps as 7(41(26:a 41:b) 26:c): an
// assignment (kind 7) whose target is a member access (41) of local a (26) and member b, with c as
// its value.
TEST(ObjectParser, LinesGiveTheirTrees) {
  const LineCase cases[] = {
      {{"a", ".b", ":=", "c"}, "7(41(26:a 41:b) 26:c)"},
      {{"a", ".f", "(", ")"}, "45(41(26:a 41:f))"},
      {{"a", ".f", "(", "1", ";", "2", ")"}, "45(41(26:a 41:f) 51(c1 c2))"},
      {{"a", ".b", ".c", ":=", "1"}, "7(41(41(26:a 41:b) 41:c) c1)"},
      {{"a", "[", "1", "]", ":=", "b", "[", "c", "]"}, "7(43(26:a c1) 43(26:b 26:c))"},
      {{"(", "a", "+", "b", ")", ".c"}, nullptr},
      {{"(", "a", ")", ".c"}, "41(4(26:a) 41:c)"},
      // Command arguments may be bare operators or a comparison followed by an expression.
      {{"cmd", "(", "a", ";", "+", ")"}, "1(51(26:a op0))"},
      {{"cmd", "(", "a", ";", "<", "1", ")"}, "1(51(26:a op4 c1))"},
      {{"meth", "(", "a", ":=", "1", ")"}, nullptr},
      {{"cmd", "(", "a", ":=", "1", ")"}, "1(51(7(26:a c1)))"},
      {{"a", ":=", "err"}, nullptr},
      {{"a", ":=", "b", "op13", "c"}, nullptr},
      {{"Else"}, "17"},
      {{"a", ":=", "1", "//note"}, "7(26:a c1)"},
      // Groupings: one level for the arithmetic and logical operators, comparisons below them,
      // prefix operators above, members and subscripts above all.
      {{"a", "+", "b", "*", "c"}, "op3(op0(26:a 26:b) 26:c)"},
      {{"a", "&", "b", "<", "c"}, "op4(op8(26:a 26:b) 26:c)"},
      {{"-", "a", "+", "b"}, "op0(op1(26:a) 26:b)"},
      {{"-", "a", ".b"}, "op1(41(26:a 41:b))"},
      {{"a", "<", "b", "+", "c"}, "op4(26:a op0(26:b 26:c))"},
      {{"Use", "(", "a", ".b", ")"}, "49(41(26:a 41:b))"},
      {{}, "8"},
  };
  for (const LineCase& c : cases) {
    std::string text;
    for (const auto& s : c.line) text += s + " ";
    SCOPED_TRACE(text);
    VQ7Parser parser(nullptr, false);
    // The parser writes its errors to stderr, so the capture wraps only the Parse call.
    testing::internal::CaptureStderr();
    VQ7ParseTreeNode* root = parser.Parse(Line(c.line));
    std::string err = testing::internal::GetCapturedStderr();
    if (!c.tree) {
      EXPECT_EQ(root, nullptr);
      EXPECT_EQ(parser.GetLastResult(), 1);
      EXPECT_EQ(err, "Parse error: syntax error\n");
      continue;
    }
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(Dump(root), c.tree);
    // A parsed line's root ends a statement; the only exceptions are lines that are an Else or a
    // Use.
    EXPECT_TRUE(root->IsStatementEnd() || root->GetKind() == kToken_Else || root->GetKind() == kToken_Use);
  }
}

// A method's root has kind 40 and holds its statements; an empty method still yields one end
// token, giving 40(8) with two tokens in all.
TEST(ObjectParser, MethodsGiveTheirTrees) {
  struct MethodCase {
    std::vector<std::vector<std::string>> lines;
    const char* tree;
    int32_t tokenCount;
  };
  const MethodCase cases[] = {
      {{}, "40(8)", 2},
      {{{"a", ".b", ":=", "1"}}, "40(7(41(26:a 41:b) c1))", 6},
      {{{"If", "a"}, {"b", ":=", "1"}, {"Else"}, {"End if"}}, "40(16(26:a 40(7(26:b c1)) 40))", 12},
      {{{"Repeat"}, {"a", ":=", "1"}, {"Until", "a", "#", "1"}}, "40(31(40(7(26:a c1)) op7(26:a c1)))", 12},
      {{{"Use", "(", "a", ")"}, {"b", ":=", "1"}, {"End use"}}, "40(49(26:a 40(7(26:b c1)) 50))", 12},
  };
  for (const MethodCase& c : cases) {
    VQ7Tokens* tokens = Method(c.lines);
    VQ7Parser parser(nullptr, false);
    VQ7ParseTreeNode* root = parser.Parse(tokens);
    tokens->Release();
    ASSERT_NE(root, nullptr) << c.tree;
    EXPECT_EQ(Dump(root), c.tree);
    EXPECT_EQ(root->GetTokenCount(), c.tokenCount) << c.tree;
    // lineCounter ends one past the last line, and an empty method counts as one line: four lines
    // give 5, no lines give 2.
    EXPECT_EQ(parser.GetConfig()->lineCounter, int32_t(std::max<size_t>(c.lines.size(), 1)) + 1);
  }
}

// An Else with no If fails on the second line, so lineCounter stops at 2.
TEST(ObjectParser, ElseAloneIsNoMethodAndErrorsSayTheLineReached) {
  VQ7Tokens* tokens = Method({{"a", ":=", "1"}, {"Else"}, {"b", ":=", "2"}});
  VQ7Parser parser(nullptr, false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(parser.Parse(tokens), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Parse error: syntax error\n");
  EXPECT_EQ(parser.GetLastResult(), 1);
  EXPECT_EQ(parser.GetConfig()->lineCounter, 2);
  tokens->Release();
  // A null token object reads as an empty method.
  VQ7ParseTreeNode* root = parser.Parse(static_cast<const VQ7Tokens*>(nullptr));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Dump(root), "40(8)");
}

// Two hundred nested parentheses overflow the parser stack, which reports memory exhausted with
// result 2.
TEST(ObjectParser, DeepNestingExhaustsTheStack) {
  std::vector<std::string> items;
  for (int i = 0; i < 200; ++i) items.push_back("(");
  items.push_back("1");
  for (int i = 0; i < 200; ++i) items.push_back(")");
  VQ7Parser parser(nullptr, false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(parser.Parse(Line(items)), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Parse error: memory exhausted\n");
  EXPECT_EQ(parser.GetLastResult(), 2);
  // A shallow nesting parses, and a new parse replaces the previous tree.
  EXPECT_NE(parser.Parse(Line({"(", "(", "1", ")", ")"})), nullptr);
  EXPECT_EQ(parser.GetLastResult(), 0);
}

// setParent appends the node as its new parent's last child and removes it from the old parent,
// renumbering the siblings there. A null parent leaves index -1, and GetChild out of range answers
// null.
TEST(ObjectParser, AttachingMovesANodeAndKeepsIndexes) {
  VQ7ParseTreeNode a(kToken_Unused), b(kToken_Unused), child(kToken_LocalVariable), other(kToken_Constant);
  child.setParent(&a);
  other.setParent(&a);
  EXPECT_EQ(child.getIndex(), 0);
  EXPECT_EQ(other.getIndex(), 1);
  child.setParent(&b);
  EXPECT_EQ(a.GetChildCount(), 1);
  EXPECT_EQ(other.getIndex(), 0);
  EXPECT_EQ(child.getParent(), &b);
  child.setParent(nullptr);
  EXPECT_EQ(child.getIndex(), -1);
  EXPECT_EQ(b.GetChildCount(), 0);
  EXPECT_EQ(a.GetChild(5), nullptr);
}

}  // namespace
