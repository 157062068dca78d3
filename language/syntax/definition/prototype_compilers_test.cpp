// The prototype compilers: known answers for the byte codes they write, their reading of names,
// themes, comments and result letters, malformed syntax, and every prototype the program ships.
#include "language/syntax/definition/prototype_compilers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "language/syntax/definition/private_commands.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"

using kelp::VMemoryBuffer;
using kelp::VString;

namespace {

constexpr int kNone = -1;
constexpr int kLink = 0xAAAA;

int Word(const VMemoryBuffer& b, size_t at) { return b.GetDataPtr()[at] | (b.GetDataPtr()[at + 1] << 8); }
int SignedWord(const VMemoryBuffer& b, size_t at) { return int16_t(Word(b, at)); }

// One syntax entry as the interpreter reads it.
struct Syntax {
  int type, alternative, optional, group, evaluate, next, link;
  bool operator==(const Syntax&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Syntax& e) {
  return os << "{type " << e.type << " alt " << e.alternative << " opt " << e.optional << " group " << e.group
            << " eval " << e.evaluate << " next " << e.next << " link " << e.link << "}";
}

// One grammar entry; alternative and next are the bytes as stored (0xFF none).
struct Grammar {
  int type, alternative, next, link, flags;
  bool operator==(const Grammar&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Grammar& e) {
  return os << "{type " << e.type << " alt " << e.alternative << " next " << e.next << " link " << e.link
            << " flags 0x" << std::hex << e.flags << std::dec << "}";
}

std::vector<Syntax> DecodeSyntax(const VMemoryBuffer& code) {
  std::vector<Syntax> entries;
  if (code.GetDataSize() < kSyntaxHeaderSize) {
    ADD_FAILURE() << "no header";
    return entries;
  }
  int count = Word(code, 0);
  EXPECT_EQ(Word(code, 2), 0);
  EXPECT_EQ(code.GetDataSize(), kSyntaxHeaderSize + size_t(count) * kSyntaxEntrySize);
  for (int i = 0; i < count; ++i) {
    size_t at = kSyntaxHeaderSize + size_t(i) * kSyntaxEntrySize;
    const uint8_t* p = code.GetDataPtr() + at;
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[7], 0);
    entries.push_back(
        {p[0], SignedWord(code, at + 2), p[4], p[5], p[6], SignedWord(code, at + 8), Word(code, at + 10)});
  }
  return entries;
}

struct GrammarCode {
  int resultType = 0, textLength = 0;
  std::vector<Grammar> entries;
};

GrammarCode DecodeGrammar(const VMemoryBuffer& code) {
  GrammarCode g;
  if (code.GetDataSize() < kGrammarHeaderSize) {
    ADD_FAILURE() << "no header";
    return g;
  }
  int count = Word(code, 0);
  g.resultType = SignedWord(code, 2);
  g.textLength = SignedWord(code, 4);
  EXPECT_EQ(code.GetDataSize(), kGrammarHeaderSize + size_t(count) * kGrammarEntrySize);
  for (int i = 0; i < count; ++i) {
    size_t at = kGrammarHeaderSize + size_t(i) * kGrammarEntrySize;
    const uint8_t* p = code.GetDataPtr() + at;
    EXPECT_EQ(p[7], 0);
    g.entries.push_back({SignedWord(code, at), p[2], p[3], Word(code, at + 4), p[6]});
  }
  return g;
}

struct Compiled {
  std::string name;
  uint64_t theme = 0;
  std::vector<Syntax> syntax;
  GrammarCode grammar;
};

Compiled Compile(const std::string& prototype) {
  Compiled c;
  VMemoryBuffer syntax, grammar;
  VString name;
  VMakeSYNT().CompilePrototype(VString(prototype), syntax, name, c.theme);
  VMakeGRAM().CompilePrototype(VString(prototype), grammar);
  c.name = name.ToUTF8();
  c.syntax = DecodeSyntax(syntax);
  c.grammar = DecodeGrammar(grammar);
  return c;
}

// Whether the syntax code of a prototype lets its command be called without arguments.
bool AcceptsNoArguments(const std::string& prototype) {
  VMemoryBuffer syntax;
  VString name;
  uint64_t theme = 0;
  VMakeSYNT().CompilePrototype(VString(prototype), syntax, name, theme);
  return VMakeSYNT::AcceptsNoArguments(syntax.GetDataPtr());
}

// Flag bytes of grammar entries.
constexpr int E = kGrammarEvaluate, O = kGrammarOptional, N = kGrammarNoWayOut, G = kGrammarGroupStart;

struct KnownAnswer {
  const char* prototype;
  const char* name;
  uint64_t theme;
  std::vector<Syntax> syntax;
  int resultType;
  std::vector<Grammar> grammar;
};

TEST(PrototypeCompilers, KnownAnswers) {
  const KnownAnswer cases[] = {
      // No parameter part: no entries.
      {"_Q7_Focus_app : 0", "_Q7_Focus_app", 0, {}, kGrammarNoResult, {}},
      {"B <== _Q7 Call focus : 5 : a", "_Q7 Call focus", 5, {{3, kNone, 0, 0, 1, kNone, kLink}}, 10,
       {{14, 0xFF, 0xFF, kLink, E}}},
      // A repeated group: its only entry links back to itself.
      {"j <== push : 1 : E ; { E }", "push", 1,
       {{11, kNone, 0, 0, 1, 2, kLink}, {11, kNone, 0, kGroupOnly, 1, kNone, 2}}, 57,
       {{36, 0xFF, 2, kLink, E}, {36, 0xFF, 0xFF, 2, E | G | kGroupOnly}}},
      // Alternatives, one of them a bracketed sequence.
      {"_Q7 THROW ERROR : 17 : X | (L ; a') | o", "_Q7 THROW ERROR", 17,
       {{0, 2, 0, 0, 1, kNone, kLink},
        {1, 4, 0, 0, 1, 3, kLink},
        {3, kNone, 1, 0, 1, kNone, kLink},
        {8, kNone, 0, 0, 1, kNone, kLink}},
       kGrammarNoResult,
       {{34, 2, 0xFF, kLink, E}, {6, 4, 3, kLink, E}, {14, 0xFF, 0xFF, kLink, O | E}, {56, 0xFF, 0xFF, kLink, E}}},
      // A name beginning with '@' names no command.
      {"@Hidden : 3 : L", "", 3, {{1, kNone, 0, 0, 1, kNone, kLink}}, kGrammarNoResult, {{6, 0xFF, 0xFF, kLink, E}}},
      // Without ':' there is a name and nothing else.
      {"No colon here", "No colon here", 0, {}, kGrammarNoResult, {}},
      // A comment is ignored by both, ':' and letters in it included.
      {"L <== Count : 7 : a ; L' // a comment: with ; and L", "Count", 7,
       {{3, kNone, 0, 0, 1, 2, kLink}, {1, kNone, 1, 0, 1, kNone, kLink}}, 4,
       {{14, 0xFF, 2, kLink, E}, {6, 0xFF, 0xFF, kLink, O | E}}},
      // The list cannot end before its last required parameter.
      {"Name : 1 : a ; L' ; B", "Name", 1,
       {{3, kNone, 0, 0, 1, 2, kLink}, {1, kNone, 1, 0, 1, 3, kLink}, {6, kNone, 0, 0, 1, kNone, kLink}},
       kGrammarNoResult, {{14, 0xFF, 2, kLink, E | N}, {6, 0xFF, 3, kLink, O | E | N}, {10, 0xFF, 0xFF, kLink, E}}},
      // A double quote clears the evaluate flag, after the optional mark.
      {"Quotes : 1 : a\" ; L'\"", "Quotes", 1, {{3, kNone, 0, 0, 0, 2, kLink}, {1, kNone, 1, 0, 0, kNone, kLink}},
       kGrammarNoResult, {{14, 0xFF, 2, kLink, 0}, {6, 0xFF, 0xFF, kLink, O}}},
      // Blanks are ignored even between the digits of the theme.
      {"Digits : 1 2 : L", "Digits", 12, {{1, kNone, 0, 0, 1, kNone, kLink}}, kGrammarNoResult,
       {{6, 0xFF, 0xFF, kLink, E}}},
      // Two-byte operator forms, and the lone '+' that the grammar code does not know.
      {"Ops : 1 : >= ; <= ; >< ; +- ; + ; > ; < ; %", "Ops", 1,
       {{26, kNone, 0, 0, 1, 2, kLink}, {27, kNone, 0, 0, 1, 3, kLink}, {33, kNone, 0, 0, 1, 4, kLink},
        {32, kNone, 0, 0, 1, 5, kLink}, {32, kNone, 0, 0, 1, 6, kLink}, {24, kNone, 0, 0, 1, 7, kLink},
        {25, kNone, 0, 0, 1, 8, kLink}, {35, kNone, 0, 0, 1, kNone, kLink}},
       kGrammarNoResult,
       {{42, 0xFF, 2, kLink, E | N}, {43, 0xFF, 3, kLink, E | N}, {49, 0xFF, 4, kLink, E | N},
        {48, 0xFF, 5, kLink, E | N}, {0, 0xFF, 6, kLink, E | N}, {40, 0xFF, 7, kLink, E | N},
        {41, 0xFF, 8, kLink, E | N}, {54, 0xFF, 0xFF, kLink, E}}},
      // The Roman-script forms ≥ ≤ ± « §: letters of the syntax code, unknown to the grammar code.
      {"Roman : 1 : \u2265 ; \u2264 ; \u00B1 ; \u00AB ; \u00A7", "Roman", 1,
       {{26, kNone, 0, 0, 1, 2, kLink}, {27, kNone, 0, 0, 1, 3, kLink}, {32, kNone, 0, 0, 1, 4, kLink},
        {33, kNone, 0, 0, 1, 5, kLink}, {35, kNone, 0, 0, 1, kNone, kLink}},
       kGrammarNoResult,
       {{0, 0xFF, 2, kLink, E | N}, {0, 0xFF, 3, kLink, E | N}, {0, 0xFF, 4, kLink, E | N},
        {0, 0xFF, 5, kLink, E | N}, {0, 0xFF, 0xFF, kLink, E}}},
      // The degree sign clears the evaluate flag in the syntax code only; the grammar code stops there.
      {"Degree : 1 : a\u00B0", "Degree", 1, {{3, kNone, 0, 0, 0, kNone, kLink}}, kGrammarNoResult,
       {{14, 0xFF, 0xFF, kLink, E}}},
      // A group of several: its first entry leads past the group, its last back to the first.
      {"o <== Group : 2 : a ; { L ; B }", "Group", 2,
       {{3, kNone, 0, 0, 1, 2, kLink},
        {1, kNone, 0, kGroupFirst, 1, 3, 0xFFFF},  // the group ends the list: its first entry links to -1
        {6, kNone, 0, kGroupLast, 1, kNone, 2}},
       56,
       {{14, 0xFF, 2, kLink, E}, {6, 0xFF, 3, 0xFFFF, E | G | N | kGroupFirst}, {10, 0xFF, 0xFF, 2, E | kGroupLast}}},
      // Two groups in a row: each first entry leads past its own group, each last back to its own first.
      {"Two : 1 : { L ; a } ; { B ; a }", "Two", 1,
       {{1, kNone, 0, kGroupFirst, 1, 2, 3},
        {3, kNone, 0, kGroupLast, 1, 3, 1},
        {6, kNone, 0, kGroupFirst, 1, 4, 0xFFFF},
        {3, kNone, 0, kGroupLast, 1, kNone, 3}},
       kGrammarNoResult,
       {{6, 0xFF, 2, 3, E | G | N | kGroupFirst},
        {14, 0xFF, 3, 1, E | kGroupLast},
        {10, 0xFF, 4, 0xFFFF, E | G | N | kGroupFirst},
        {14, 0xFF, 0xFF, 3, E | kGroupLast}}},
      // Three groups, the middle one of a single entry, after a required parameter.
      {"Three : 1 : a ; { L ; B } ; { o } ; { E ; j }", "Three", 1,
       {{3, kNone, 0, 0, 1, 2, kLink},
        {1, kNone, 0, kGroupFirst, 1, 3, 4},
        {6, kNone, 0, kGroupLast, 1, 4, 2},
        {8, kNone, 0, kGroupOnly, 1, 5, 4},
        {11, kNone, 0, kGroupFirst, 1, 6, 0xFFFF},
        {12, kNone, 0, kGroupLast, 1, kNone, 5}},
       kGrammarNoResult,
       {{14, 0xFF, 2, kLink, E},
        {6, 0xFF, 3, 4, E | G | N | kGroupFirst},
        {10, 0xFF, 4, 2, E | kGroupLast},
        {56, 0xFF, 5, 4, E | G | kGroupOnly},
        {36, 0xFF, 6, 0xFFFF, E | G | N | kGroupFirst},
        {57, 0xFF, 0xFF, 5, E | kGroupLast}}},
      // The second group may be left out, so the list can end after the first one's entries. A
      // match of the first alternative starts the first group over (the grammar code keeps the
      // entry after the group).
      {"Alt : 1 : { o | a } ; { B ; a }", "Alt", 1,
       {{8, 2, 0, kGroupFirst, 1, 1, 3},
        {3, kNone, 0, kGroupLast, 1, 3, 1},
        {6, kNone, 0, kGroupFirst, 1, 4, 0xFFFF},
        {3, kNone, 0, kGroupLast, 1, kNone, 3}},
       kGrammarNoResult,
       {{56, 2, 3, 3, E | G | kGroupFirst},
        {14, 0xFF, 3, 1, E | kGroupLast},
        {10, 0xFF, 4, 0xFFFF, E | G | N | kGroupFirst},
        {14, 0xFF, 0xFF, 3, E | kGroupLast}}},
      // A group inside a group, and a group after it at the outer depth. B closes both groups and
      // keeps the link of the outer one, closed last.
      {"Nested : 1 : { L ; { a ; B } } ; { o ; j }", "Nested", 1,
       {{1, kNone, 0, kGroupFirst, 1, 2, 4},
        {3, kNone, 0, kGroupFirst, 1, 3, 4},
        {6, kNone, 0, kGroupLast, 1, 4, 1},
        {8, kNone, 0, kGroupFirst, 1, 5, 0xFFFF},
        {12, kNone, 0, kGroupLast, 1, kNone, 4}},
       kGrammarNoResult,
       {{6, 0xFF, 2, 4, E | G | kGroupFirst},
        {14, 0xFF, 3, 4, E | G | N | kGroupFirst},
        {10, 0xFF, 4, 1, E | kGroupLast},
        {56, 0xFF, 5, 0xFFFF, E | G | N | kGroupFirst},
        {57, 0xFF, 0xFF, 4, E | kGroupLast}}},
      // Three alternatives: the middle one goes back to the group's first entry on a match, as the
      // last one does through its group link.
      {"Three ways : 1 : a ; { > | W | E } ; j", "Three ways", 1,
       {{3, kNone, 0, 0, 1, 2, kLink},
        {24, 3, 0, kGroupFirst, 1, 2, 5},
        {20, 4, 0, 0, 1, 2, kLink},
        {11, kNone, 0, kGroupLast, 1, 5, 2},
        {12, kNone, 0, 0, 1, kNone, kLink}},
       kGrammarNoResult,
       {{14, 0xFF, 2, kLink, E | N},
        {40, 3, 5, 5, E | G | N | kGroupFirst},
        {32, 4, 5, kLink, E | N},
        {36, 0xFF, 5, 2, E | N | kGroupLast},
        {57, 0xFF, 0xFF, kLink, E}}},
      // Groups of alternatives inside a group of alternatives, all ending together: a match in the
      // second inner group goes back to the outer group's first entry, which tries every alternative.
      {"Nested ways : 1 : { { W | >< } | { * | E } }", "Nested ways", 1,
       {{20, 2, 0, kGroupFirst, 1, kNone, 0xFFFF},
        {33, 3, 0, kGroupLast, 1, kNone, 1},
        {23, 4, 0, kGroupFirst, 1, 1, 0xFFFF},
        {11, kNone, 0, kGroupLast, 1, kNone, 1}},
       kGrammarNoResult,
       {{32, 2, 0xFF, 0xFFFF, E | G | kGroupFirst},
        {49, 3, 0xFF, 1, E | kGroupLast},
        {39, 4, 0xFF, 0xFFFF, E | G | kGroupFirst},
        {36, 0xFF, 0xFF, 1, E | kGroupLast}}},
  };
  for (const KnownAnswer& c : cases) {
    SCOPED_TRACE(c.prototype);
    Compiled got = Compile(c.prototype);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.theme, c.theme);
    EXPECT_EQ(got.syntax, c.syntax);
    EXPECT_EQ(got.grammar.resultType, c.resultType);
    EXPECT_EQ(got.grammar.textLength, 0);
    EXPECT_EQ(got.grammar.entries, c.grammar);
  }
}

// Which entries the grammar code marks "no way out" when groups follow one another, among them
// optional entries and alternatives that let the walk branch at every step.
TEST(PrototypeCompilers, NoWayOutAcrossSeveralGroups) {
  struct Case {
    const char* prototype;
    std::vector<bool> noWayOut;  // by entry
  } cases[] = {
      {"X : 1 : { o | a } ; { E' } ; { B' ; a }", {false, false, false, true, false}},
      {"X : 1 : { o | a } ; { E' | L } ; { B' ; a } ; { j ; a' | L }",
       {false, false, false, false, true, false, false, false, false}},
      {"X : 1 : L ; { a' ; B' } ; { o' ; { E' | j } ; a } ; { v' }",
       {false, false, false, true, true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype);
    Compiled got = Compile(c.prototype);
    ASSERT_EQ(got.grammar.entries.size(), c.noWayOut.size());
    for (size_t i = 0; i < c.noWayOut.size(); ++i) {
      EXPECT_EQ((got.grammar.entries[i].flags & N) != 0, c.noWayOut[i]) << "entry " << i + 1;
    }
  }
}

// A command may be called bare exactly when its list can end before the first entry: an X, an
// optional letter (alone or among alternatives that all may be left out), a braced group.
TEST(PrototypeCompilers, WhichCommandsTakeNoArguments) {
  struct Case {
    const char* prototype;
    bool none;
  } cases[] = {
      {"Plain : 1", true},
      {"Stop : 6 : a' | L'", true},
      {"o <== Activity : 6 : L'", true},
      {"Throw : 17 : X | (L ; a') | o", true},
      {"j <== New : 56 : X | { e }", true},
      {"j <== sort : 1 : { E }", true},
      {"Some : 1 : a' ; L'", true},
      {"Some : 1 : (a ; L) | B'", true},
      {"Needs : 1 : a", false},
      {"Needs : 1 : a ; L'", false},
      {"Needs : 1 : a' ; L", false},         // the first may be left out, the second not
      {"Needs : 1 : L | a", false},
      {"Needs : 1 : a' | L", true},          // the optional alternative is enough
      {"Needs : 1 : E ; { E }", false},
      {"Needs : 1 : Z", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptsNoArguments(c.prototype), c.none) << c.prototype;
  EXPECT_TRUE(VMakeSYNT::AcceptsNoArguments(nullptr));
}

TEST(PrototypeCompilers, GrammarResultTypes) {
  struct Case {
    const char* prototype;
    int resultType, textLength;
  } cases[] = {
      {"L <== Count : 1", 4, 0},          // "L" as a result is 4, not its parameter code 6
      {"S <== Text : 1 : a", 14, 0},
      {"E <== Any : 1", 36, 0},
      {"a80 <== Fixed : 1 : a", kGrammarFixedText, 80},
      {"a 7 <== Short : 1", kGrammarFixedText, 7},
      {"a300 <== Long : 1", kGrammarNoResult, 0},  // two digits at most, and '<' must follow them
      {"Plain : 1 : a", kGrammarNoResult, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prototype);
    Compiled got = Compile(c.prototype);
    EXPECT_EQ(got.grammar.resultType, c.resultType);
    EXPECT_EQ(got.grammar.textLength, c.textLength);
  }
  EXPECT_EQ(Compile("a80 <== Fixed : 1 : a").name, "Fixed");
}

TEST(PrototypeCompilers, NamesOutsideASCIIComeBackAsWritten) {
  Compiled got = Compile("L <== Z\u00E4hler der \u00C9l\u00E9ments : 4 : a");
  EXPECT_EQ(got.name, "Z\u00E4hler der \u00C9l\u00E9ments");
  EXPECT_EQ(got.theme, 4u);
}

// Malformed syntax is not diagnosed, but it must never read or write outside the line and the
// entries, and every link written must stay inside the list.
TEST(PrototypeCompilers, MalformedSyntaxStaysInBounds) {
  std::vector<std::string> prototypes = {
      "X : 1 : )))))", "X : 1 : ((((((", "X : 1 : {}", "X : 1 : a b", "X : 1 : |;|;", "X : 1 : }{",
      "X : 1 : a ; ) ; b", "X : 1 : { { a } | }", "X : 1 : (a | (b ; c) | ; }", "X : 1 : '\"';'",
      "X : 99999999999999999999999 : a", ":::::", "", "<== : : :", "X : 1 : " + std::string(250, '('),
      "X : 1 : " + std::string(250, ')'), "X : 1 : " + std::string(250, '}'),
  };
  std::mt19937 random(20240607);
  const std::string alphabet = "(){}|;'\" aLEjX*<>=+-:%/";
  for (int i = 0; i < 3000; ++i) {
    std::string p = "R <== Name : 3 : ";
    size_t length = random() % 80;
    for (size_t j = 0; j < length; ++j) p += alphabet[random() % alphabet.size()];
    prototypes.push_back(p);
  }
  for (const std::string& p : prototypes) {
    SCOPED_TRACE(p);
    Compiled got = Compile(p);
    AcceptsNoArguments(p);  // walks the links as they are, loops included
    // (The two may count differently here: the syntax code reads after the second ':', the grammar
    // code after the last.)
    int count = int(got.syntax.size());
    for (const Syntax& e : got.syntax) {
      EXPECT_TRUE(e.next == kNone || (e.next >= 1 && e.next <= count + 1)) << e;
      EXPECT_TRUE(e.alternative == kNone || (e.alternative >= 1 && e.alternative <= count + 1)) << e;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// ------------------------------------------------------------------------------------------------
// Every prototype the program ships

std::string SourceRoot() {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  return (root && *root) ? root : "../../..";
}

// The lines of the prototypes file, split at CR as the loader splits them.
std::vector<std::string> ShippedLines() {
  std::ifstream in(SourceRoot() + "/resources/gram.q7syntax", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::vector<std::string> lines;
  std::string line;
  for (char c : bytes.str()) {
    if (c == '\r') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  return lines;
}

// The parameter letters of a prototype's parameter syntax, counted as the compilers should read
// them (a two-byte operator form is one letter).
int CountLetters(const std::string& syntax) {
  std::string s;
  for (char c : syntax) {
    if (static_cast<unsigned char>(c) > 0x20) s += c;
  }
  int count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::string("(){}|;'\"").find(c) != std::string::npos) continue;
    ++count;
    if (i + 1 < s.size() && ((c == '>' && (s[i + 1] == '=' || s[i + 1] == '<')) || (c == '<' && s[i + 1] == '=') ||
                             (c == '+' && s[i + 1] == '-'))) {
      ++i;
    }
  }
  return count;
}

// The parameter syntax of a full prototype: what follows its second ':'.
std::string ParameterSyntax(const std::string& prototype) {
  size_t first = prototype.find(':');
  size_t second = first == std::string::npos ? first : prototype.find(':', first + 1);
  return second == std::string::npos ? "" : prototype.substr(second + 1);
}

void ExpectCompilesWhole(const std::string& prototype) {
  SCOPED_TRACE(prototype);
  Compiled got = Compile(prototype);
  int count = int(got.syntax.size());
  EXPECT_FALSE(got.name.empty());
  EXPECT_EQ(count, CountLetters(ParameterSyntax(prototype))) << "the descent stopped before the end";
  ASSERT_EQ(got.grammar.entries.size(), got.syntax.size());
  for (int i = 0; i < count; ++i) {
    const Syntax& e = got.syntax[size_t(i)];
    EXPECT_TRUE(e.next == kNone || (e.next > i + 1 && e.next <= count)) << "entry " << i + 1 << " " << e;
    EXPECT_TRUE(e.alternative == kNone || (e.alternative > i + 1 && e.alternative <= count)) << e;
    if (e.group == kGroupLast || e.group == kGroupOnly) {
      EXPECT_TRUE(e.link >= 1 && e.link <= i + 1) << e;  // back to the group's first entry
    }
    // Only the lone '+' has no grammar code; any other letter without one is not a letter.
    if (got.grammar.entries[size_t(i)].type == 0) {
      EXPECT_EQ(e.type, 32) << "entry " << i + 1 << " " << e;
    }
  }
}

TEST(PrototypeCompilers, EveryShippedPrototypeCompilesWhole) {
  std::vector<std::string> lines = ShippedLines();
  ASSERT_GT(lines.size(), 1500u);
  for (const std::string& line : lines) {
    if (!line.empty()) ExpectCompilesWhole(line);
  }
  for (const VPrivateCommandDeclaration& command : GetCoreRuntimePrivateCommands()) {
    ExpectCompilesWhole(command.prototype);
  }
  for (const VMemberFunctionDeclaration& function : GetCoreRuntimeArrayMemberFunctions()) {
    ExpectCompilesWhole(function.prototype);
  }
}

}  // namespace
