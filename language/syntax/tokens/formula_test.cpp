/*
 * Tests for formula token lines: building them with VQ7FormulaBuilder, reading them back with
 * VQ7TokenIterator or getchamp, and converting lines of the 5.5 format with ConvertFormulaFrom55.
 * The helpers copy a line's token area into a byte vector, so tests can compare exact bytes after
 * the line is disposed. A builder keeps its tokens across calls to Create until Clear, so one
 * builder can make several identical lines. Every line a test creates is disposed with
 * DisposeFormula before the test ends.
 */
#include "language/syntax/tokens/formula.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/text/uni_to_mac_converter.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vstring.h"

namespace {

// Copies exactly GetTokenLineLength bytes from the start of the token area, leaving out the
// header, so the result can be compared with == and outlives the line.
std::vector<uint8_t> TokenArea(calcrec** line) {
  const uint8_t* bytes = GetTokenBytes(line);
  return std::vector<uint8_t>(bytes, bytes + GetTokenLineLength(line));
}

// Creates a line from the builder's current tokens, copies its token area and disposes the line at
// once, so the test holds no handle. The builder's tokens are left in place.
std::vector<uint8_t> Tokens(const VQ7FormulaBuilder& builder) {
  calcrec** formula = builder.Create();
  std::vector<uint8_t> area = TokenArea(formula);
  DisposeFormula(formula);
  return area;
}

// Decodes token by token until the iterator is no longer valid, so tests check decoded kinds and
// payloads rather than raw bytes.
std::vector<champoper> ReadAll(calcrec** line) {
  std::vector<champoper> tokens;
  for (VQ7TokenIterator it(line); it.IsValid(); ++it) tokens.push_back(*it);
  return tokens;
}

// Fills a variable description with the name as a length-prefixed string: the first byte holds the
// size and the characters follow. The name must fit in v.name. An index of -1 adds no element
// bracket, as the cases at the variable test show.
vardef Variable(uint8_t scope, const std::string& name, int32_t index, int32_t index2) {
  vardef v{};
  v.index = index;
  v.index2 = index2;
  v.scope = scope;
  v.name[0] = uint8_t(name.size());
  std::memcpy(v.name + 1, name.data(), name.size());
  return v;
}

// A line in a handle of exactly its size, for formulas of the 5.5 format.
calcrec** MakeLine(const std::vector<uint8_t>& bytes) {
  // The handle holds exactly the header plus the given bytes, and the header records the byte
  // count as an int16, so these sources must stay under 32,768 bytes.
  char** handle = nouvhandle(kCalcHeaderSize + int64_t(bytes.size()), 0);
  InitTokenLineHeader(reinterpret_cast<calcrec*>(*handle), int16_t(bytes.size()));
  std::memcpy(*handle + kCalcHeaderSize, bytes.data(), bytes.size());
  return reinterpret_cast<calcrec**>(handle);
}

}  // namespace

// Both ways of making an empty formula must give the same 32 bytes: kEmptyFormulaSize for the
// handle and a fixed header image.
TEST(Formula, NewFormulasAreThirtyTwoBytesWithTheHeader) {
  calcrec** created = CreateFormula();
  VQ7FormulaBuilder empty;
  calcrec** built = empty.Create();
  for (calcrec** formula : {created, built}) {
    ASSERT_NE(nullptr, formula);
    EXPECT_EQ(kEmptyFormulaSize, gethsize(reinterpret_cast<char**>(formula)));
    // Sixteen bytes are listed and the other sixteen are zero, so the memcmp over sizeof expected
    // checks the whole 32-byte formula, including its zero tail.
    const uint8_t expected[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0x45, 0x56, 0x53, 0x52, 0x4F, 0x49, 13, 0};
    EXPECT_EQ(0, std::memcmp(*formula, expected, sizeof expected));
  }
  DisposeFormula(created);
  DisposeFormula(built);
  // Disposing a null formula is accepted, and the variable stays null.
  calcrec** none = nullptr;
  DisposeFormula(none);
  EXPECT_EQ(nullptr, none);
}

TEST(Formula, CreateCopiesTheTokensAndKeepsThem) {
  VQ7FormulaBuilder builder;
  // Each token starts with its kind byte and a zero. The payload follows with the low byte first,
  // so command 258 (0x0102) shows up as 0x02, 0x01 in expected.
  ASSERT_TRUE(builder.PutCommand(258));
  ASSERT_TRUE(builder.PutKeyword(kToken_OpenParen));
  ASSERT_TRUE(builder.PutParameter(1));
  ASSERT_TRUE(builder.PutOperation(3));
  ASSERT_TRUE(builder.PutField(4, 9));
  ASSERT_TRUE(builder.PutKeyword(kToken_CloseParen));
  const std::vector<uint8_t> expected = {1, 0, 0x02, 0x01, 4, 0, 13, 0, 1, 0, 0, 0, 3, 0,
                                         3, 0, 9, 0, 4, 0, 0, 0, 5, 0};
  // Calling Create twice gives two separate lines with the same bytes, which shows that Create
  // copies the tokens and does not take them from the builder.
  calcrec** first = builder.Create();
  calcrec** second = builder.Create();
  EXPECT_EQ(expected, TokenArea(first));
  EXPECT_EQ(expected, TokenArea(second));
  // The handle has no slack: its size is exactly the header plus the token bytes.
  EXPECT_EQ(int64_t(kCalcHeaderSize + expected.size()), gethsize(reinterpret_cast<char**>(first)));

  // Another formula's tokens append as they are; Clear starts a new line.
  VQ7FormulaBuilder outer;
  ASSERT_TRUE(outer.PutKeyword(kToken_If));
  ASSERT_TRUE(outer.PutFormula(first));
  // A null formula is accepted and appends nothing, as the joined bytes show.
  ASSERT_TRUE(outer.PutFormula(nullptr));
  // The If keyword is followed by first's token area, byte for byte.
  std::vector<uint8_t> joined = {kToken_If, 0};
  joined.insert(joined.end(), expected.begin(), expected.end());
  EXPECT_EQ(joined, Tokens(outer));
  // After Clear, Create makes a line with no tokens.
  outer.Clear();
  EXPECT_TRUE(Tokens(outer).empty());
  DisposeFormula(first);
  DisposeFormula(second);
}

TEST(Formula, KeywordsOnlyOfKeywordKinds) {
  VQ7FormulaBuilder builder;
  // PutKeyword returns false for each listed kind and writes nothing, as the empty token area
  // after the loop shows.
  for (uint8_t kind : {0, 1, 2, 3, 8, 9, 10, 11, 13, 22, 23, 26, 27, 35, 36, 39, 40, 41, 42, 45, 51, 200})
    EXPECT_FALSE(builder.PutKeyword(kind)) << int(kind);
  EXPECT_TRUE(Tokens(builder).empty());
  EXPECT_TRUE(builder.PutKeyword(kToken_EndUse));
  EXPECT_EQ((std::vector<uint8_t>{kToken_EndUse, 0}), Tokens(builder));
}

TEST(Formula, RefusedTokensWriteNothing) {
  VQ7FormulaBuilder builder;
  // A zeroed variable token, a constant of the Unicode kind and a variable of scope 3 are all
  // refused. Scopes 0 to 2 are the ones the next test accepts.
  champoper invalid{};
  invalid.kind = kToken_Variable;
  EXPECT_FALSE(builder.Put(invalid));
  invalid.kind = kToken_Constant;
  invalid.payload[0] = kTokenConst_Unicode;
  EXPECT_FALSE(builder.Put(invalid));
  EXPECT_FALSE(builder.PutVariable(Variable(3, "x", -1, -1)));
  EXPECT_TRUE(Tokens(builder).empty());
}

TEST(Formula, VariablesWithTheirElementIndexes) {
  struct Case {
    uint8_t scope;
    int32_t index, index2;
    uint8_t kind;
    std::vector<double> indexes;
  };
  // Scopes 0, 1 and 2 pick the local, process and interprocess kinds. Each index that isn't -1
  // adds a left bracket, a real constant and a right bracket, so {1, 2, 7} gives 1 + 3 * 2 = 7
  // tokens. An index2 given without an index adds no bracket at all.
  for (const Case& c : {Case{0, -1, -1, kToken_LocalVariable, {}}, Case{1, 3, -1, kToken_ProcessVariable, {3}},
                        Case{2, -1, 5, kToken_InterprocessVariable, {}},
                        Case{1, 2, 7, kToken_ProcessVariable, {2, 7}}}) {
    VQ7FormulaBuilder builder;
    ASSERT_TRUE(builder.PutVariable(Variable(c.scope, "tab", c.index, c.index2)));
    calcrec** formula = builder.Create();
    std::vector<champoper> tokens = ReadAll(formula);
    ASSERT_EQ(1 + 3 * c.indexes.size(), tokens.size());
    EXPECT_EQ(c.kind, tokens[0].kind);
    // The name is stored length-prefixed: the byte 3, then "tab".
    EXPECT_EQ(0, std::memcmp(tokens[0].payload, "\x03tab", 4));
    for (size_t i = 0; i < c.indexes.size(); ++i) {
      EXPECT_EQ(kToken_LeftBracket, tokens[1 + 3 * i].kind);
      EXPECT_EQ(kTokenConst_Real, tokens[2 + 3 * i].payload[0]);
      EXPECT_EQ(c.indexes[i], TokenGet<double>(tokens[2 + 3 * i], kTokenOff_ConstValue));
      EXPECT_EQ(kToken_RightBracket, tokens[3 + 3 * i].kind);
    }
    DisposeFormula(formula);
  }
}

TEST(Formula, TextsAreCutToTwoHundredFiftyFiveUTF8Bytes) {
  VQ7FormulaBuilder builder;
  // 150 two-byte characters: 300 bytes of UTF-8.
  std::string text;
  // Cutting these 300 bytes at 255 would split the 128th character, so the constant and the member
  // each keep 254 bytes, which is 127 whole characters.
  for (int i = 0; i < 150; ++i) text += "\xC3\xA9";
  ASSERT_TRUE(builder.PutConstant(kelp::VString(text)));
  ASSERT_TRUE(builder.PutMember(kelp::VString(text)));
  ASSERT_TRUE(builder.PutComment(kelp::VString("n\xC3\xA9")));
  calcrec** formula = builder.Create();
  std::vector<champoper> tokens = ReadAll(formula);
  ASSERT_EQ(3u, tokens.size());
  // A text constant has its type in payload[0], its length in payload[2] and its bytes from
  // payload+3. A member keeps its length in payload[0].
  EXPECT_EQ(kTokenConst_Text, tokens[0].payload[0]);
  EXPECT_EQ(254, tokens[0].payload[2]);  // never half a character
  EXPECT_EQ(0, std::memcmp(tokens[0].payload + 3, text.data(), 254));
  EXPECT_EQ(kToken_Member, tokens[1].kind);
  EXPECT_EQ(254, tokens[1].payload[0]);
  EXPECT_EQ(kToken_Comment, tokens[2].kind);
  // A comment payload is two zero bytes, then the UTF-8 length (3 for this two-character text),
  // then the bytes.
  EXPECT_EQ(0, std::memcmp(tokens[2].payload, "\0\0\x03n\xC3\xA9", 6));
  DisposeFormula(formula);
}

// Longint cells become real constants (-7 reads back as -7.0 from payload offset 4). Dates keep
// their three int16 values at payload+2, times keep an int32 at offset 4, and text becomes a
// length-prefixed UTF-8 string (5 bytes for 4 characters). PutConstant refuses a boolean cell.
TEST(Formula, ValueCellsBecomeConstantsOfTheirKind) {
  ChampVar real, longint, date, time, text, boolean;
  BuildEmptyCV(kCV_Real, 0, real);
  CVSet<double>(real, kCVOff_Payload, 2.5);
  BuildEmptyCV(kCV_Longint, 0, longint);
  CVSet<int32_t>(longint, kCVOff_Payload, -7);
  BuildEmptyCV(kCV_Date, 0, date);
  const int16_t day[3] = {14, 7, 1989};
  std::memcpy(CVPayload(date), day, sizeof day);
  BuildEmptyCV(kCV_Time, 0, time);
  CVSet<int32_t>(time, kCVOff_Payload, 3661);
  VStringToCV(kelp::VString("caf\xC3\xA9"), text);
  BuildEmptyCV(kCV_Boolean, 0, boolean);

  VQ7FormulaBuilder builder;
  for (ChampVar* cell : {&real, &longint, &date, &time, &text}) EXPECT_TRUE(builder.PutConstant(*cell));
  EXPECT_FALSE(builder.PutConstant(boolean));
  calcrec** formula = builder.Create();
  std::vector<champoper> tokens = ReadAll(formula);
  ASSERT_EQ(5u, tokens.size());
  EXPECT_EQ(kTokenConst_Real, tokens[0].payload[0]);
  EXPECT_EQ(2.5, TokenGet<double>(tokens[0], 4));
  EXPECT_EQ(kTokenConst_Real, tokens[1].payload[0]);
  EXPECT_EQ(-7.0, TokenGet<double>(tokens[1], 4));
  EXPECT_EQ(kTokenConst_Date, tokens[2].payload[0]);
  EXPECT_EQ(0, std::memcmp(tokens[2].payload + 2, day, sizeof day));
  EXPECT_EQ(kTokenConst_Time, tokens[3].payload[0]);
  EXPECT_EQ(3661, TokenGet<int32_t>(tokens[3], 4));
  EXPECT_EQ(kTokenConst_Text, tokens[4].payload[0]);
  EXPECT_EQ(0, std::memcmp(tokens[4].payload + 2, "\x05" "caf\xC3\xA9", 6));
  DisposeFormula(formula);
  effcv(text);
}

// A 255-byte comment token takes 2 + 2 + 1 + 255 = 260 bytes. 126 of them give 32,760, and one
// more gives 33,020, which is past the int16 largest value of 32,767.
TEST(Formula, LinesPastTheLargestLengthAreNotCreated) {
  // 126 comments of 260 bytes make 32,760 bytes; one more passes what a line's length can say.
  VQ7FormulaBuilder builder;
  const kelp::VString text(std::string(255, 'x'));
  for (int i = 0; i < 126; ++i) ASSERT_TRUE(builder.PutComment(text));
  calcrec** fits = builder.Create();
  ASSERT_NE(nullptr, fits);
  EXPECT_EQ(32760, GetTokenLineLength(fits));
  DisposeFormula(fits);
  ASSERT_TRUE(builder.PutComment(text));
  // PutComment still accepts the token, but Create returns null instead of writing a line whose
  // length can't be recorded.
  EXPECT_EQ(nullptr, builder.Create());
}

TEST(Formula, FormulasOfVersion55TakeTheCurrentSizes) {
  // The project method's one-byte name is converted through the application script, so the script
  // is set first. The test expects 4 characters to become 5 UTF-8 bytes.
  ASSERT_TRUE(SetApplicationScript(kScriptRoman));
  uint8_t real10[10];
  double value = 1.5;
  // Old reals are 10-byte values. Convert8To10 makes the 10-byte form of 1.5, to follow the
  // constant header {kind, 0, 1, 0}.
  Convert8To10(&value, real10);
  std::vector<uint8_t> old = {
      // A process variable of 6 characters in a 14-byte token.
      kToken_ProcessVariable, 0, 6, 'v', 'a', 'l', 'u', 'e', 's', 0, 0, 0, 0, 0,
      // A local variable of 2 characters in an 8-byte token.
      kToken_LocalVariable, 0, 2, '$', 'i', 0, 0, 0,
      // A field whose count 9 is read and written as 5.
      kToken_Field, 0, 1, 0, 2, 0, 9, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0,
      // A project method in an 18-byte token, with a name in the script.
      kToken_ProjectMethod, 0, 4, 'M', 0x8E, 't', 'h', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // A real, and a constant of a type without a current form (dropped).
      kToken_Constant, 0, 1, 0};
  old.insert(old.end(), real10, real10 + 10);
  // The type-7 constant has no current form and is dropped. The named constant ends the
  // conversion, so the Else after it never appears, and the last token read is If.
  old.insert(old.end(), {kToken_Constant, 0, 7, 0, 1, 2, 3, 4, 5, 6, 7, 8, kToken_If, 0,
                         // A named constant ends a 5.5 formula.
                         kToken_NamedConstant, 0, 1, 'k', kToken_Else, 0});
  calcrec** source = MakeLine(old);
  std::vector<uint8_t> before = TokenArea(source);
  calcrec** converted = ConvertFormulaFrom55(source);
  ASSERT_NE(nullptr, converted);
  // The conversion leaves the source's bytes unchanged.
  EXPECT_EQ(before, TokenArea(source));

  int32_t position = 0;
  std::vector<int32_t> sizes;
  std::vector<champoper> tokens;
  // getchamp moves position past each token it reads, so position - start is the converted size of
  // that token.
  for (;;) {
    int32_t start = position;
    champoper token;
    getchamp(converted, token, position);
    if (token.kind == kToken_End) break;
    tokens.push_back(token);
    sizes.push_back(position - start);
  }
  // The old 14-byte process variable becomes 10 bytes, the 8-byte local becomes 6, the field stays
  // 18, the 18-byte method becomes 8, and the real stays 2 + 2 + 10 = 14.
  EXPECT_EQ((std::vector<int32_t>{10, 6, 18, 8, 14, 2}), sizes);
  ASSERT_EQ(6u, tokens.size());
  EXPECT_EQ(0, std::memcmp(tokens[0].payload, "\x06values", 7));
  EXPECT_EQ(5, TokenGet<int16_t>(tokens[2], kTokenOff_FieldPathCount));
  EXPECT_EQ(0, std::memcmp(tokens[3].payload, "\x05M\xC3\xA9th", 6));
  EXPECT_EQ(1.5, TokenGet<double>(tokens[4], kTokenOff_ConstValue));
  EXPECT_EQ(kToken_If, tokens[5].kind);
  DisposeFormula(converted);
  DisposeFormula(source);

  // A token cut by the end of the source ends the conversion.
  calcrec** cut = MakeLine({kToken_If, 0, kToken_ProjectMethod, 0, 3, 'a', 'b', 'c'});
  calcrec** fromCut = ConvertFormulaFrom55(cut);
  // Only the If before the cut project method survives.
  EXPECT_EQ((std::vector<uint8_t>{kToken_If, 0}), TokenArea(fromCut));
  DisposeFormula(fromCut);
  DisposeFormula(cut);
}
