// The formula checks and queries on token lines made by the program's own tokenizer.
#include <gtest/gtest.h>

#include <string>

#include "core/text/localization_manager.h"
#include "core/value/formula_utilities.h"
#include "language/runtime/formula_checks.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/language_harness.h"

namespace {

using kelp::VString;

// Tokens parses text against the harness's database; each case frees its token line with
// DisposeFormula.
class FormulaChecks : public ::testing::Test {
 protected:
  VLanguageHarness fHarness;

  // The token line of text (the test owns it).
  calcrec** Tokens(const char* text) {
    calcrec** line = wTokenize(nullptr, VString(text), fHarness.GetDatabase(), false, false);
    EXPECT_TRUE(line) << text;
    return line;
  }
};

TEST_F(FormulaChecks, CheckReportsTheFirstCauseInOrder) {
  struct Case {
    const char* text;
    bool noAssignment;
    // Each message number is looked up in string group 872 to build the expected text.
    int message;  // of string group 872; 0 when the formula passes
  } cases[] = {
      {"a+(b*2)", true, 0},
      {"a)+(b", true, 3},    // a closing before its opening is an excess whatever follows
      {")a(", true, 3},
      {"((a)", true, 4},
      {"a{1", true, 2},
      {"a}1", true, 1},
      {"a[[1", true, 6},
      {"(a+!2024-13-01!", true, 8},  // unreadable characters come before the parentheses
      {"a:=1", true, 9},
      {"a:=1", false, 0},
      {"a:=(1", false, 4},
      {"If(a)", true, 10},
      {"a:=1+If", true, 9},
      {"(a{1)", true, 2},
      {"a // note", true, 7},
  };
  // message and expected are declared inside the loop, so both start empty in each case; for a
  // passing formula the check must leave message empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    calcrec** line = Tokens(c.text);
    VString message, expected;
    if (c.message) LocalizeQ7String(872, c.message, expected);
    // wCheckCalc returns true when the formula passes. The noAssignment flag decides the two
    // "a:=1" cases: with it, an assignment is refused with message 9.
    EXPECT_EQ(wCheckCalc(line, c.noAssignment, message), c.message == 0);
    EXPECT_EQ(message.ToUTF8(), expected.ToUTF8());
    if (c.message) {
      EXPECT_EQ(message.ToUTF8().find("STR#"), std::string::npos) << "the message is shipped";
    }
    DisposeFormula(line);
  }
  VString message, expected;
  // A null token line passes.
  EXPECT_TRUE(wCheckCalc(nullptr, true, message));
  // The tokenizer reads a lone "]]" as two brackets: the excess closing index is built by hand.
  VQ7FormulaBuilder builder;
  // The tokenizer can't produce this pair, so the closing and opening index tokens are put in that
  // order by hand; the check reports message 5 for them.
  ASSERT_TRUE(builder.PutKeyword(kToken_RightString) && builder.PutKeyword(kToken_LeftString));
  calcrec** line = builder.Create();
  LocalizeQ7String(872, 5, expected);
  EXPECT_FALSE(wCheckCalc(line, true, message));
  EXPECT_EQ(message.ToUTF8(), expected.ToUTF8());
  DisposeFormula(line);
}

TEST_F(FormulaChecks, SimpleExpressions) {
  // Identity is added so that "Identity(1)" is read as a call to a project method.
  ASSERT_TRUE(fHarness.AddMethod("Identity", "$0:=$1"));
  struct Case {
    const char* text;
    bool simple;
  } cases[] = {
      {"Day of date(d)+v", true},          // command 23
      {"Text length(\"abc\")*2", true},     // command 16
      {"[Customers]Name+<>ip+$1", true},
      {"Start new page", false},          // command 6 changes something
      {"o.name", false},                  // member access
      {"a:=1", false},
      {"If(a)", false},
      {"Identity(1)", false},             // a project method
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    calcrec** line = Tokens(c.text);
    // A formula is simple only when it reads values and calls commands that change nothing: an
    // assignment, a control word, a member access or a project method call makes it not simple.
    EXPECT_EQ(wIsCalcSimpleExpression(line), c.simple);
    DisposeFormula(line);
  }
  // A null token line is not simple.
  EXPECT_FALSE(wIsCalcSimpleExpression(nullptr));
}

TEST_F(FormulaChecks, SingleTokenType) {
  struct Case {
    const char* text;
    uint8_t kind;
    const char* name;
  } cases[] = {
      {"vTotal", kToken_ProcessVariable, "vTotal"},
      {"<>gShared", kToken_InterprocessVariable, "gShared"},
      {"$local", kToken_LocalVariable, ""},
      {"a+b", kToken_End, ""},
      {"", kToken_End, ""},
      {"12", kToken_Constant, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // name receives a length-prefixed string: name[0] holds the byte count and the bytes follow.
    // Locals, constants, empty text and formulas of more than one token leave the count at 0, and
    // an interprocess name comes back without its "<>".
    unsigned char name[32] = {0};
    EXPECT_EQ(GetSingleTokenType(fHarness.GetDatabase(), VString(c.text), name, sizeof name), c.kind);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), c.name);
  }
  // The name is cut to the buffer, never inside a character.
  unsigned char small[4] = {0};
  // With sizeof small of 4, one byte holds the length and three remain; the expected "ab" shows é
  // does not fit in what remains, so it is dropped whole.
  EXPECT_EQ(GetSingleTokenType(fHarness.GetDatabase(), VString(u"ab\u00e9"), small, sizeof small),
            kToken_ProcessVariable);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small + 1), small[0]), "ab");
}

TEST_F(FormulaChecks, ArrayIndices) {
  struct Case {
    const char* text;
    bool ok;
    // An index of -1 means none was given and -2 means the array's own current element, as in
    // a{a}. A constant index is cut to its whole part, so 3.7 gives 3. Every failing case also
    // leaves both at -1.
    int32_t first, second;
  } cases[] = {
      {"a", true, -1, -1},
      {"a{3}{4}", true, 3, 4},
      {"a{3}", true, 3, -1},
      {"a{3.7}", true, 3, -1},
      {"a{3}{b}", false, -1, -1},
      {"a{b}", false, -1, -1},
      {"a{a}", true, -2, -1},
      {"a{a}{2}", true, -2, 2},
      {"a{3}+1", false, -1, -1},
      {"a{3}{4}{5}", false, -1, -1},
      {"a{3", false, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    calcrec** line = Tokens(c.text);
    int32_t position = 0;
    champoper variable;
    // getchamp reads the leading variable into variable; the indices are then read from position.
    getchamp(line, variable, position);
    // Both start at 99, so each case shows that the call wrote them.
    int32_t first = 99, second = 99;
    EXPECT_EQ(GetArrayIndicesFromCalc(line, position, &first, &second, &variable), c.ok);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    DisposeFormula(line);
  }
  // Without the variable, a self-subscript is no index.
  calcrec** line = Tokens("a{a}");
  int32_t position = 0;
  champoper variable;
  getchamp(line, variable, position);
  int32_t first = 0, second = 0;
  // Without the variable there is nothing to compare the subscript with, so a{a} is refused.
  EXPECT_FALSE(GetArrayIndicesFromCalc(line, position, &first, &second, nullptr));
  DisposeFormula(line);
}

TEST_F(FormulaChecks, AssignmentsAndCommands) {
  struct Case {
    const char* text;
    bool assignment;
    int16_t command;
    bool found;
    bool noCommand;
  } cases[] = {
      {"a:=Text length(b)", true, 16, true, false},
      {"Day of date(d)+Text length(b)", false, 16, true, false},
      {"Day of date(d)", false, 16, false, false},
      {"a+b", false, 16, false, true},
      {"a=b", false, 23, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    calcrec** line = Tokens(c.text);
    EXPECT_EQ(IsAssignmentFormula(line), c.assignment);
    // noCommand starts opposite to the expected value, so the check shows the call wrote it. It
    // ends true only when the formula calls no command at all: "Day of date(d)" calls command 23,
    // so it is false there even though command 16 is not found.
    bool noCommand = !c.noCommand;
    EXPECT_EQ(wFindCommandInCalc(line, c.command, &noCommand), c.found);
    EXPECT_EQ(noCommand, c.noCommand);
    DisposeFormula(line);
  }
  // A null line is no assignment.
  EXPECT_FALSE(IsAssignmentFormula(nullptr));
}

TEST_F(FormulaChecks, TokensBackToText) {
  calcrec** line = Tokens("a+Text length(\"xy\")");
  VString text;
  // The text is rebuilt exactly as it was typed, and 0 means success.
  EXPECT_EQ(wDetokenize(nullptr, line, text, false), 0);
  EXPECT_EQ(text.ToUTF8(), "a+Text length(\"xy\")");
  DisposeFormula(line);
  // text still holds the previous result, so the empty string shows that a null line clears it.
  EXPECT_EQ(wDetokenize(nullptr, nullptr, text, false), 0);
  EXPECT_EQ(text.ToUTF8(), "");
}

}  // namespace
