// Method text and token lines: tokens back to text (the canonical text, the stored form, constants,
// fields, comments, colour classes), method text into the lines of a method (continued lines, SQL
// blocks, the line limit) and the golden files of whole methods.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "components/sqls/sql_server.h"
#include "core/text/legacy_handles.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/parser/tokens_to_text.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "testing/support/language/syntax/parser/fixture_world_for_tests.h"
#include "testing/support/language/syntax/parser/token_dump_for_tests.h"

namespace {

// Every test here runs with the fixture language as the program's language, the fixture database as
// the application database and its constants registered.
class MethodText : public FixtureDatabaseTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(LoadFixtureLanguage(VLegacyLanguage::sInstance)); }
  void TearDown() override {
    FixtureDatabaseTest::TearDown();
    SetSQLServerComponent(nullptr);
  }
};

VString U(const std::string& utf8) {
  VString s;
  s.FromUTF8(utf8);
  return s;
}

// The text of a line.
std::string Text(calcrec** line, VStrataTableProxy* table = nullptr, bool stored = false, bool breaks = false) {
  CTokens2Text converter(line, table, false, stored, breaks);
  VString text;
  converter.GetText(text);
  return text.ToUTF8();
}

// One line parsed from text, as the program's parser reads it.
calcrec** ParseLine(const std::string& text, VStrataTableProxy* table = nullptr) {
  CParser parser(true, TheWorld().database.Get(), false, nullptr, 2);
  parser.Parse(table, U(text), 0, nullptr);
  return parser.GetBuilder().Create();
}

std::string Dump(calcrec** line) {
  std::string out;
  for (VQ7TokenIterator it(line); it.IsValid(); ++it) out += (out.empty() ? "" : " ") + DescribeToken(*it);
  return out;
}

// The lines of a method text as token dumps.
std::vector<std::string> Lines(const std::string& text, VStrataTableProxy* table = nullptr) {
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(table, U(text)));
  std::vector<std::string> out;
  if (!tokens) return out;
  for (int32_t i = 1; i <= tokens->GetCount(); ++i) out.push_back(Dump(tokens->GetLine(i)));
  return out;
}

calcrec** Built(const std::vector<champoper>& tokens) {
  VQ7FormulaBuilder builder;
  for (const champoper& token : tokens) EXPECT_TRUE(builder.Put(token));
  return builder.Create();
}

champoper Token(uint8_t kind, std::initializer_list<uint8_t> payload = {}) {
  champoper token{};
  token.kind = kind;
  std::copy(payload.begin(), payload.end(), token.payload);
  return token;
}

champoper Text(uint8_t kind, int offset, const std::string& text) {
  champoper token{};
  token.kind = kind;
  uint8_t* p = reinterpret_cast<uint8_t*>(&token) + offset;
  p[0] = uint8_t(text.size());
  std::memcpy(p + 1, text.data(), text.size());
  return token;
}

champoper Field(int16_t table, int16_t field, std::vector<int16_t> path = {}) {
  champoper token{};
  token.kind = kToken_Field;
  TokenSet<int16_t>(token, 2, field);
  TokenSet<int16_t>(token, 4, table);
  TokenSet<int16_t>(token, 6, int16_t(path.size()));
  for (size_t i = 0; i < path.size(); ++i) TokenSet<int16_t>(token, int(8 + 2 * i), path[i]);
  return token;
}

struct LineText {
  calcrec** line;
  explicit LineText(calcrec** l) : line(l) {}
  ~LineText() { DisposeFormula(line); }
};

TEST_F(MethodText, CommandsAndTheStoredForm) {
  LineText call(ParseLine("x:=letter COUNT(\"abc\")"));
  EXPECT_EQ(Text(call.line), "x:=Letter count(\"abc\")");
  EXPECT_EQ(Text(call.line, nullptr, true), "x:=Letter count:C16(\"abc\")");
  champoper nameless = Token(kToken_Command);
  TokenSet<int16_t>(nameless, 2, 2);
  champoper none = Token(kToken_Command);
  LineText line(Built({nameless, Token(kToken_Separator), none}));
  EXPECT_EQ(Text(line.line), ":C2;");
  LineText plugin(ParseLine("Plug Draw(1)"));
  EXPECT_EQ(Text(plugin.line), "Plug Draw (1)");
  EXPECT_EQ(Text(plugin.line, nullptr, true), "Plug Draw:P12000:0 (1)");
  // Two names one after the other stay apart.
  LineText names(Built({Text(kToken_ProcessVariable, 2, "a"), Text(kToken_LocalVariable, 2, "b"),
                        Text(kToken_ProcessVariable, 2, "c")}));
  EXPECT_EQ(Text(names.line), "a $b c");
}

TEST_F(MethodText, Constants) {
  champoper date = Token(kToken_Constant, {kTokenConst_Date});
  TokenSet<int16_t>(date, 4, 2);
  TokenSet<int16_t>(date, 6, 3);
  TokenSet<int16_t>(date, 8, 5);
  champoper time = Token(kToken_Constant, {kTokenConst_Time});
  TokenSet<int32_t>(time, 4, -3661);
  champoper hex = Token(kToken_Constant, {kTokenConst_Longint, 1});
  TokenSet<int32_t>(hex, 4, 255);
  champoper big = Token(kToken_Constant, {kTokenConst_Long8});
  TokenSet<int64_t>(big, 4, 1234567890123LL);
  struct Case {
    champoper token;
    const char* text;
  };
  const Case cases[] = {
      {Text(kToken_Constant, 4, "a\tb"), "\"a\\tb\""},
      {Text(kToken_Constant, 4, "\x01\x1f\r\n\"\\"), "\"\\x01\\x1f\\r\\n\\\"\\\\\""},
      {date, "!05-03-02!"},
      {time, "?-01:01:01?"},
      {hex, "0xFF"},
      {big, "1234567890123"},
  };
  for (const Case& c : cases) {
    VString out;
    FormatConstantData(c.token, out);
    EXPECT_EQ(out.ToUTF8(), c.text);
  }
  // A long text stops taking characters once the output holds 294 code units.
  unsigned char controls[256];
  controls[0] = 255;
  std::memset(controls + 1, 1, 255);
  VString out("x");
  FormatConstantString(controls, out);
  EXPECT_EQ(out.GetLength(), 1 + 1 + 4 * 74 + 1);
}

TEST_F(MethodText, Comments) {
  LineText slash(Built({Text(kToken_Comment, 4, "/x")}));
  EXPECT_EQ(Text(slash.line), "  // /x");
  LineText backslash(Built({Token(kToken_Assign), Text(kToken_Comment, 4, "a\\")}));
  EXPECT_EQ(Text(backslash.line), ":=  //a\\ ");
  LineText full(Built({Text(kToken_Comment, 4, std::string(254, 'c') + "\\")}));
  EXPECT_EQ(Text(full.line), "  //" + std::string(254, 'c') + " ");
  // A continued comment: its pieces after the first go on without a new "//".
  champoper first = Text(kToken_Comment, 4, " one");
  first.flag = kTokenFlag_LineContinues;
  LineText continued(Built({first, Text(kToken_Comment, 4, " two\\")}));
  EXPECT_EQ(Text(continued.line, nullptr, false, true), "  // one\\\r two\\");
  EXPECT_EQ(Text(continued.line), "  // one two\\ ");
}

TEST_F(MethodText, Fields) {
  VStrataTableProxy* customers = TheWorld().customers;
  struct Case {
    champoper token;
    VStrataTableProxy* table;
    const char* text;
    const char* stored;
  };
  const Case cases[] = {
      {Field(1, 2), nullptr, "[Customers]City", "[Customers:1]City:2"},
      {Field(0, 2), customers, "City", "City:2"},
      {Field(1, 2), customers, "[Customers]City", "[Customers:1]City:2"},
      {Field(1, 99), nullptr, "[Customers]", "[Customers:1]:99"},
      {Field(1, 0), nullptr, "[Customers]", "[Customers:1]"},
      {Field(1, 3, {2, 1}), nullptr, "[Customers]Orders'Parts'Weight", "[Customers]Orders'Parts'Weight"},
      {Field(9, 1), nullptr, "", ""},  // no such table
  };
  for (const Case& c : cases) {
    LineText line(Built({c.token}));
    EXPECT_EQ(Text(line.line, c.table), c.text);
    EXPECT_EQ(Text(line.line, c.table, true), c.stored);
  }
  LineText field(Built({Field(1, 1)}));
  CTokens2Text converter(field.line, nullptr, false, false, false);
  converter.SetVirtualStructMode(true);
  VString text;
  converter.GetText(text);
  EXPECT_EQ(text.ToUTF8(), "[Clients]Full name");
}

TEST_F(MethodText, ColourClasses) {
  champoper open = Token(kToken_OpenParen);
  struct Case {
    champoper token;
    const champoper* next;
    int32_t style;
  };
  const Case cases[] = {
      {Field(1, 2), nullptr, kTokenStyle_Field},
      {Field(0, 2), nullptr, kTokenStyle_Field},
      {Field(1, 99), nullptr, kTokenStyle_Table},
      {Field(9, 1), nullptr, kTokenStyle_Table},
      {Text(kToken_Member, 2, "m"), nullptr, kTokenStyle_Member},
      {Text(kToken_Member, 2, "m"), &open, kTokenStyle_MemberCall},
      {Token(kToken_If), nullptr, kTokenStyle_Keyword},
      {Token(kToken_BeginSQL), nullptr, kTokenStyle_Command},
      {Text(kToken_SQLCode, 4, "x"), nullptr, kTokenStyle_SQLCode},
      {Token(kToken_Operation), nullptr, kTokenStyle_Plain},
  };
  for (const Case& c : cases) EXPECT_EQ(CTokens2Text::Oper2Style(c.token, c.next, nullptr), c.style);
}

TEST_F(MethodText, ContinuedLines) {
  // Two statements around an empty line.
  EXPECT_EQ(Lines("a:=1\r\rb:=2"), (std::vector<std::string>{"var:a := real:1", "", "var:b := real:2"}));
  // One statement over three lines.
  EXPECT_EQ(Lines("a:=1+\\\r2+\\\r3"), (std::vector<std::string>{"var:a := real:1 op:0/f2 real:2 op:0/f2 real:3"}));
  // A line of only a backslash inside a statement, and before one.
  EXPECT_EQ(Lines("a:=1+\\\r\\\r2"), (std::vector<std::string>{"var:a := real:1 op:0/f2 real:2", ""}));
  EXPECT_EQ(Lines("\\\ra:=1"), (std::vector<std::string>{"", "var:a := real:1"}));
  // A continued comment ends its piece with its physical line.
  EXPECT_EQ(Lines("// one\\\rtwo"), (std::vector<std::string>{"comment: one/f2 comment:two"}));
}

class CompleteAtSemicolon : public CSQLServer {
 public:
  bool IsCompleteStatement(const kelp::VString& text) override {
    return !text.IsEmpty() && text[text.GetLength() - 1] == u';';
  }
};

TEST_F(MethodText, SQLBlocks) {
  const std::string method = "Start SQL\r  SELECT Name\r\tFROM Customers;\r SELECT 1;\rStop SQL\rx:=1";
  // Without the SQL component every line after the first of the block continues a statement.
  EXPECT_EQ(Lines(method), (std::vector<std::string>{"beginSQL", "sql:SELECT Name/f1", "sql:FROM Customers;",
                                                     "sql:SELECT 1;", "endSQL", "var:x := real:1"}));
  CompleteAtSemicolon server;
  SetSQLServerComponent(&server);
  EXPECT_EQ(Lines(method), (std::vector<std::string>{"beginSQL", "sql:SELECT Name/f1", "sql:FROM Customers;",
                                                     "sql:SELECT 1;/f1", "endSQL", "var:x := real:1"}));
}

TEST_F(MethodText, AMethodHoldsAtMost32000Lines) {
  int32_t count = 0;
  char** lines = VQ7Tokens::textToTabcalchandle(nullptr, nullptr, false, nullptr, U(std::string(32005, '\r')), count);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(count, kMaxMethodLines);
  EXPECT_EQ(gethsize(lines), int64_t(kMaxMethodLines) * 8);
  effcalc(&lines, &count);
}

// Golden files: golden/methods.txt holds methods, golden/methods_out.txt the token dump and the
// canonical text of each. Set Q7_UPDATE_GOLDEN=1 to rewrite methods_out.txt after a deliberate change.
// Every canonical line parses back to the same tokens.
TEST_F(MethodText, GoldenFiles) {
  auto methods = ReadGoldenMethods(GoldenFolder() + "/methods.txt");
  ASSERT_FALSE(methods.empty());
  std::string actual;
  for (auto& [name, text] : methods) {
    if (!text.empty()) text.pop_back();  // no line end after the last line
    size_t at = name.find('@');
    VStrataTableProxy* table = at == std::string::npos ? nullptr : GetCritHandle(FindTableNoByName(U(name.substr(at + 1))));
    auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(table, U(text)));
    ASSERT_TRUE(tokens) << name;
    actual += "=== " + name + "\n";
    for (int32_t i = 1; i <= tokens->GetCount(); ++i) actual += "  " + Dump(tokens->GetLine(i)) + "\n";
    VString canonical;
    VQ7Tokens::tabcalchandleToText(tokens->GetLines(), tokens->GetCount(), table, tokens->GetVersion(), canonical);
    std::string printed = canonical.ToUTF8();
    for (char& c : printed)
      if (c == '\r') c = '\n';
    actual += "---\n" + printed + "\n";

    // The canonical text is read back to the same lines.
    auto again = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(table, canonical));
    ASSERT_TRUE(again) << name;
    ASSERT_EQ(again->GetCount(), tokens->GetCount()) << name;
    for (int32_t i = 1; i <= tokens->GetCount(); ++i)
      EXPECT_EQ(Dump(again->GetLine(i)), Dump(tokens->GetLine(i))) << name << " line " << i;
  }
  ExpectGolden(actual, "methods_out.txt");
}

}  // namespace
