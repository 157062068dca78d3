/*
 * Tests the token-line layer by building lines and walking them with getchamp, get2champ and
 * VQ7TokenIterator. Lines come either from VQ7FormulaBuilder or, through MakeLine, from raw bytes
 * under a header whose length may disagree with the handle. The helpers in the anonymous namespace
 * build unpacked tokens of each kind, each paired with its expected packed size. The tests check
 * that tokens survive a round trip, that real constants are stored in the 10-byte form, that
 * tokens repack byte for byte, and that damaged lines end without reading past the handle. They
 * also check invalid sizes, kind names and references.
 */
#include "language/syntax/tokens/token_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/legacy_forms.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vstring.h"

namespace {

// INT32_MIN can never be a 16-bit header length, so it means "use the byte count". Any other
// value, even a negative one or 400, goes into the header as given.
constexpr int32_t kByteCount = INT32_MIN;

// A line whose handle holds exactly the header and bytes; length is the header's length (the byte
// count unless given).
calcrec** MakeLine(const std::vector<uint8_t>& bytes, int32_t length = kByteCount) {
  // The handle holds exactly the header and the bytes, so a header length larger than the byte
  // count points past the handle's end.
  char** handle = nouvhandle(kCalcHeaderSize + int64_t(bytes.size()), 0);
  InitTokenLineHeader(reinterpret_cast<calcrec*>(*handle),
                      int16_t(length == kByteCount ? int32_t(bytes.size()) : length));
  if (!bytes.empty()) std::memcpy(*handle + kCalcHeaderSize, bytes.data(), bytes.size());
  return reinterpret_cast<calcrec**>(handle);
}

// Zero-initialised, so pad bytes and everything past the payload are 0, and comparing whole packed
// sizes with memcmp gives a fixed answer.
champoper Token(uint8_t kind, uint8_t flag = 0) {
  champoper token{};
  token.kind = kind;
  token.flag = flag;
  return token;
}

// A token with a name field (a length byte and bytes) at offset.
champoper NameToken(uint8_t kind, int offset, const std::string& name, uint8_t flag = 0) {
  champoper token = Token(kind, flag);
  // The offset is 2 for name kinds and 4 for constants and texts. The pad byte stays 0 from Token.
  // A 255-byte name at offset 4 ends at byte 260, inside the 262-byte token.
  auto* field = reinterpret_cast<uint8_t*>(&token) + offset;
  field[0] = uint8_t(name.size());
  std::memcpy(field + 1, name.data(), name.size());
  return token;
}

champoper ConstantToken(uint8_t type, uint8_t displayFlag = 0) {
  champoper token = Token(kToken_Constant);
  token.payload[0] = type;
  token.payload[1] = displayFlag;
  return token;
}

// The length byte 5 and the mark byte 2 are followed by group and index, low byte first.
// TokenStringFieldSize(5) is 6, so the packed token takes 8 bytes.
champoper ReferenceToken(uint8_t kind, int16_t group, int16_t index) {
  champoper token = Token(kind);
  const uint8_t reference[6] = {5, 2, uint8_t(group), uint8_t(group >> 8), uint8_t(index), uint8_t(index >> 8)};
  std::memcpy(token.payload, reference, sizeof reference);
  return token;
}

// One token of the table: a label for failure messages, the unpacked token and the size the
// builder must pack it into.
struct TokenCase {
  const char* what;
  champoper token;
  int32_t packedSize;
};

std::vector<TokenCase> EveryTokenKind() {
  std::vector<TokenCase> cases;
  auto add = [&](const char* what, champoper token, int32_t size) { cases.push_back({what, token, size}); };

  champoper op = Token(kToken_Operation);
  op.payload[0] = 11;  // "<="
  add("operation", op, 4);
  champoper command = Token(kToken_Command);
  TokenSet<int16_t>(command, 2, 1234);
  add("command", command, 4);

  // A text constant is 4 bytes plus its field, and the field rounds up to even. "abc" gives
  // (3+2)&~1 = 4, so 8; "abcd" gives 6, so 10; the empty text gives 2, so 6; 255 bytes give 256,
  // so 260.
  add("text constant, odd length", NameToken(kToken_Constant, 4, "abc"), 8);
  add("text constant, even length", NameToken(kToken_Constant, 4, "abcd"), 10);
  add("text constant, empty", NameToken(kToken_Constant, 4, ""), 6);
  add("text constant, 255 bytes", NameToken(kToken_Constant, 4, std::string(255, 'x')), 260);
  champoper real = ConstantToken(kTokenConst_Real);
  TokenSet<double>(real, 4, -1234.5625);
  // The value is unpacked as a double but packed as the 10-byte form: 4 + 10 = 14.
  add("real constant", real, 14);
  champoper date = ConstantToken(kTokenConst_Date);
  TokenSet<int16_t>(date, 4, 29);
  TokenSet<int16_t>(date, 6, 2);
  TokenSet<int16_t>(date, 8, 2024);
  add("date constant", date, 10);
  champoper longint = ConstantToken(kTokenConst_Longint, 1);
  TokenSet<int32_t>(longint, 4, int32_t(0xDEADBEEF));
  add("longint constant shown in hexadecimal", longint, 8);
  champoper time = ConstantToken(kTokenConst_Time);
  TokenSet<int32_t>(time, 4, 86399);
  add("time constant", time, 8);
  champoper long8 = ConstantToken(kTokenConst_Long8);
  TokenSet<int64_t>(long8, 4, -(int64_t(1) << 50));
  add("64-bit integer constant", long8, 12);

  champoper field = Token(kToken_Field);
  TokenSet<int16_t>(field, 2, 7);
  TokenSet<int16_t>(field, 4, 3);
  // With path count 0 a field is its 8 fixed bytes; one path entry adds 2, so the next case packs
  // into 10.
  add("field", field, 8);
  champoper subfield = field;
  TokenSet<int16_t>(subfield, 6, 1);
  TokenSet<int16_t>(subfield, 8, 4);
  add("field of a subtable", subfield, 10);

  add("process variable", NameToken(kToken_ProcessVariable, 2, "vTotal"), 10);
  // The name is 8 bytes of UTF-8, because é takes 2. The field is (8+2)&~1 = 10 bytes, so the
  // token is 12.
  add("project method", NameToken(kToken_ProjectMethod, 2, "M\xC3\xA9thode"), 12);
  champoper parameter = Token(kToken_Parameter);
  TokenSet<int16_t>(parameter, 2, 3);
  add("parameter", parameter, 4);
  add("plug-in command by name", NameToken(kToken_PluginCommand, 2, "PLUG IN"), 10);
  add("plug-in command by reference", ReferenceToken(kToken_PluginCommand, 15001, 7), 8);
  add("comment", NameToken(kToken_Comment, 4, "a note"), 12);
  add("local variable", NameToken(kToken_LocalVariable, 2, "$i"), 6);
  add("unreadable characters", NameToken(kToken_ErrorChars, 4, "\x01\x02"), 8);
  add("interprocess variable", NameToken(kToken_InterprocessVariable, 2, "<>count"), 10);
  add("named constant by name", NameToken(kToken_NamedConstant, 2, "Is longint"), 14);
  add("named constant by reference", ReferenceToken(kToken_NamedConstant, 12, 3), 8);
  // The flag byte does not change the size: "SELECT 1" is 8 bytes, a field of 10, after the 4
  // bytes before the text.
  add("SQL code starting a statement", NameToken(kToken_SQLCode, 4, "SELECT 1", kTokenFlag_SQLStatementStart), 14);
  add("member", NameToken(kToken_Member, 2, "length"), 10);

  // These kinds carry no payload and pack into their kind and flag bytes alone; tokenTypeName only
  // labels them.
  for (uint8_t kind : {4, 5, 6, 7, 12, 14, 15, 16, 17, 18, 19, 20, 21, 24, 25, 28, 29, 30, 31, 32, 33, 34, 37, 38,
                       43, 44, 49, 50})
    add(tokenTypeName(kind), Token(kind), 2);
  add("keyword continued on the next line", Token(kToken_Separator, kTokenFlag_LineContinues), 2);
  return cases;
}

// Compares an unpacked token with the expected one over its packed size (the value of a real
// compared as a double).
void ExpectSameToken(const champoper& expected, const champoper& actual, int32_t size, const char* what) {
  // A packed real holds 10 bytes where the unpacked token holds a double, and bytes 12-13 of an
  // unpacked real mean nothing. So only the first 4 bytes are compared as bytes, and the value is
  // compared as a double.
  bool real = expected.kind == kToken_Constant && expected.payload[0] == kTokenConst_Real;
  int32_t compared = real ? 4 : size;
  EXPECT_EQ(0, std::memcmp(&expected, &actual, size_t(compared))) << what;
  if (real) {
    EXPECT_EQ(TokenGet<double>(expected, 4), TokenGet<double>(actual, 4)) << what;
  }
}

}  // namespace

// The builder packs every case into one line. Both readers then walk it in step: getchamp must
// advance by the expected size and give back the token, and get2champ must reach the same position
// with a pointer at the token's start.
TEST(TokenLine, EveryKindWrittenByTheBuilderReadsBackWithBothReaders) {
  std::vector<TokenCase> cases = EveryTokenKind();
  VQ7FormulaBuilder builder;
  for (const TokenCase& c : cases) {
    EXPECT_EQ(c.packedSize, GetTokenSize(c.token)) << c.what;
    ASSERT_TRUE(builder.Put(c.token)) << c.what;
  }
  calcrec** line = builder.Create();
  ASSERT_NE(nullptr, line);

  int32_t position = 0;
  int32_t position2 = 0;
  for (const TokenCase& c : cases) {
    int32_t start = position;
    champoper unpacked;
    getchamp(line, unpacked, position);
    EXPECT_EQ(c.packedSize, position - start) << c.what;
    ExpectSameToken(c.token, unpacked, c.packedSize, c.what);

    const champoper* inPlace;
    get2champ(line, inPlace, position2);
    EXPECT_EQ(position, position2) << c.what;
    // Only the kind and the flag are compared through the in-place pointer, since a real keeps its
    // 10-byte form there.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(inPlace), GetTokenBytes(line) + start) << c.what;
    EXPECT_EQ(c.token.kind, inPlace->kind) << c.what;
    EXPECT_EQ(c.token.flag, inPlace->flag) << c.what;
  }
  // The whole length was consumed. One more read gives the end token, and the position stays.
  EXPECT_EQ(GetTokenLineLength(line), position);
  champoper end;
  getchamp(line, end, position);
  EXPECT_EQ(kToken_End, end.kind);
  EXPECT_EQ(GetTokenLineLength(line), position);
  DisposeFormula(line);
}

TEST(TokenLine, RealConstantIsStoredInTheTenByteForm) {
  VQ7FormulaBuilder builder;
  ASSERT_TRUE(builder.PutConstant(0.1));
  calcrec** line = builder.Create();
  uint8_t expected[10];
  double value = 0.1;
  Convert8To10(&value, expected);
  // Bytes 0-3 are the kind, the flag, the value type and the display flag, so the 10-byte value
  // starts at 4.
  EXPECT_EQ(0, std::memcmp(GetTokenBytes(line) + 4, expected, 10));
  // The 80-bit form: sign and exponent word 0x3FFB, then the significand from its top word.
  uint16_t exponent;
  std::memcpy(&exponent, GetTokenBytes(line) + 4, 2);
  EXPECT_EQ(0x3FFB, exponent);
  DisposeFormula(line);
}

TEST(TokenLine, UnpackedTokensPackAgainByteForByte) {
  // Flag bytes, pad bytes and the bytes of 5-byte references go through a read and a write as they
  // are, as do the reserved words of the header when a line is copied.
  std::vector<uint8_t> bytes = {kToken_ProcessVariable, kTokenFlag_LineContinues, 2, 'a', 'b', 0x7E,
                                kToken_PluginCommand, 0, 5, 2, 0x99, 0x3A, 0x80, 0x00,
                                kToken_SQLCode, kTokenFlag_SQLStatementStart, 0, 0, 1, 'x',
                                kToken_Assign, kTokenFlag_LineContinues};
  // The 0x7E pad byte after "ab" is nonzero, and the SQL text has a 1-byte field padded to 2.
  // Every byte of these 22 bytes must come back unchanged.
  calcrec** line = MakeLine(bytes);
  (*line)->reserved0 = 0x1234;
  (*line)->reserved4 = 0x55667788;

  VQ7FormulaBuilder builder;
  // The iterator unpacks each token and the builder packs it again; nothing else touches the
  // bytes.
  for (VQ7TokenIterator it(line); it.IsValid(); ++it) ASSERT_TRUE(builder.Put(*it));
  calcrec** copy = builder.Create();
  ASSERT_EQ(int32_t(bytes.size()), GetTokenLineLength(copy));
  EXPECT_EQ(0, std::memcmp(GetTokenBytes(copy), bytes.data(), bytes.size()));

  calcrec** duplicate = nullptr;
  // handletohandle answers 0 on success and copies the whole handle, reserved words included.
  ASSERT_EQ(0, handletohandle(reinterpret_cast<char**>(line), reinterpret_cast<char***>(&duplicate)));
  EXPECT_EQ(0x1234, (*duplicate)->reserved0);
  EXPECT_EQ(0x55667788, (*duplicate)->reserved4);
  DisposeFormula(duplicate);
  DisposeFormula(copy);
  DisposeFormula(line);
}

TEST(TokenLine, IteratorGivesEachTokenWithItsPositions) {
  std::vector<uint8_t> bytes = {kToken_OpenParen, 0, kToken_Parameter, 0, 1, 0, kToken_CloseParen, 0};
  calcrec** line = MakeLine(bytes);
  std::vector<std::pair<int32_t, int32_t>> seen;
  std::vector<uint8_t> kinds;
  for (VQ7TokenIterator it(line); it.IsValid(); ++it) {
    kinds.push_back(it->kind);
    seen.emplace_back(it.GetPosition(), it.GetNextPosition());
  }
  EXPECT_EQ((std::vector<uint8_t>{kToken_OpenParen, kToken_Parameter, kToken_CloseParen}), kinds);
  // The parameter token is 4 bytes (kind, flag, int16), so the close paren starts at 6.
  EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {2, 6}, {6, 8}}), seen);
  DisposeFormula(line);

  // A null line gives the end token at once.
  VQ7TokenIterator none(nullptr);
  EXPECT_FALSE(none.IsValid());
}

TEST(TokenLine, EmptyLineIsOneEndToken) {
  calcrec** line = CreateFormula();
  ASSERT_NE(nullptr, line);
  int32_t position = 0;
  // The token is preset to an If with flag 9, to show that getchamp overwrites both the kind and
  // the flag.
  champoper token = Token(kToken_If, 9);
  getchamp(line, token, position);
  EXPECT_EQ(kToken_End, token.kind);
  EXPECT_EQ(0, token.flag);
  EXPECT_EQ(0, position);
  const champoper* inPlace = nullptr;
  get2champ(line, inPlace, position);
  EXPECT_EQ(kToken_End, inPlace->kind);
  EXPECT_EQ(0, position);
  DisposeFormula(line);
  // DisposeFormula also sets the caller's variable to null.
  EXPECT_EQ(nullptr, line);
}

TEST(TokenLine, DamagedLinesEndWithoutReadingPastTheHandle) {
  struct Damaged {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t length;          // the header's length
    int32_t tokensBefore;    // whole tokens read before the end
    int32_t endPosition;     // the position after the walk's end token
  };
  // Two traces. "kind 10": the If is read, Order is invalid, so the end comes at 2 and the
  // position advances to 4. "token cut by the length": the command at 2 needs bytes up to 6 but
  // the length is 4, so the walk again ends at 4.
  const std::vector<Damaged> cases = {
      {"kind 200", {200, 0, kToken_If, 0}, kByteCount, 0, 2},
      {"kind 10", {kToken_If, 0, kToken_Order, 0, kToken_If, 0}, kByteCount, 1, 4},
      {"parse-tree kind 46", {46, 0}, kByteCount, 0, 2},
      {"constant of value type 7", {kToken_Constant, 0, 7, 0, 0, 0, 0, 0}, kByteCount, 0, 2},
      {"length beyond the handle", {kToken_If, 0, kToken_Parameter, 0, 1, 0}, 400, 2, 6},
      {"name running past the length", {kToken_If, 0, kToken_ProcessVariable, 0, 200, 'a', 'b', 'c'}, kByteCount, 1, 4},
      {"text running past the length", {kToken_Comment, 0, 0, 0, 9, 'a'}, kByteCount, 0, 2},
      {"field with a negative path count", {kToken_Field, 0, 1, 0, 1, 0, 0xFF, 0xFF}, kByteCount, 0, 2},
      {"field with a path too long for a token", {kToken_Field, 0, 1, 0, 1, 0, 200, 0}, kByteCount, 0, 2},
      {"real constant cut short", {kToken_Constant, 0, 1, 0, 1, 2, 3}, kByteCount, 0, 2},
      {"negative length", {kToken_If, 0}, -2, 0, 0},
      {"token cut by the length", {kToken_If, 0, kToken_Command, 0, 1, 0}, 4, 1, 4},
  };
  // Each case is walked with both readers, which must stop at the same position. The handle is
  // sized exactly to the bytes, so any read past it would go beyond the handle's end.
  for (const Damaged& c : cases) {
    calcrec** line = MakeLine(c.bytes, c.length);
    int32_t position = 0;
    int32_t count = 0;
    champoper token;
    for (getchamp(line, token, position); token.kind != kToken_End; getchamp(line, token, position)) ++count;
    EXPECT_EQ(c.tokensBefore, count) << c.what;
    EXPECT_EQ(c.endPosition, position) << c.what;

    int32_t position2 = 0;
    const champoper* inPlace;
    for (get2champ(line, inPlace, position2); inPlace->kind != kToken_End; get2champ(line, inPlace, position2)) {
    }
    EXPECT_EQ(c.endPosition, position2) << c.what;
    DisposeFormula(line);
  }
}

TEST(TokenLine, LengthCountsOnlyTheTokenArea) {
  // A line loaded from a stored method carries an end token after its counted bytes; a handle shorter
  // than a header has no tokens at all.
  calcrec** stored = MakeLine({kToken_If, 0, kToken_End, 0}, 2);
  // The stored end token after the counted bytes is not part of the length.
  EXPECT_EQ(2, GetTokenLineLength(stored));
  DisposeFormula(stored);

  // Ten bytes is shorter than the 16-byte header, so the handle has no token area at all.
  char** tiny = nouvhandle(10, 0);
  int32_t position = 0;
  champoper token;
  getchamp(reinterpret_cast<calcrec**>(tiny), token, position);
  EXPECT_EQ(kToken_End, token.kind);
  EXPECT_EQ(0, GetTokenLineLength(reinterpret_cast<calcrec**>(tiny)));
  effhandle(tiny);
  EXPECT_EQ(0, GetTokenLineLength(nullptr));
}

TEST(TokenLine, SizesOfInvalidTokensAreZero) {
  EXPECT_EQ(0, GetTokenSize(Token(kToken_Order)));
  EXPECT_EQ(0, GetTokenSize(Token(kToken_Variable)));
  EXPECT_EQ(0, GetTokenSize(Token(kToken_LastConst)));
  EXPECT_EQ(0, GetTokenSize(Token(255)));
  EXPECT_EQ(0, GetTokenSize(ConstantToken(kTokenConst_Unicode)));
  EXPECT_EQ(0, GetTokenSize(ConstantToken(3)));
  EXPECT_EQ(2, GetTokenSize(Token(kToken_End)));
  champoper field = Token(kToken_Field);
  // kMaxFieldPathCount is (262 - 8) / 2 = 127. 8 + 2 × 127 = 262 fills an unpacked token exactly,
  // and one more entry gives 0.
  TokenSet<int16_t>(field, 6, int16_t(kMaxFieldPathCount));
  EXPECT_EQ(262, GetTokenSize(field));
  TokenSet<int16_t>(field, 6, int16_t(kMaxFieldPathCount + 1));
  EXPECT_EQ(0, GetTokenSize(field));
}

TEST(TokenLine, KindNames) {
  EXPECT_STREQ("operation", tokenTypeName(0));
  EXPECT_STREQ("externq7", tokenTypeName(22));
  EXPECT_STREQ("globglobvar", tokenTypeName(35));
  EXPECT_STREQ("tokenRightSubscript", tokenTypeName(44));
  // Kind 46 lies in the gap from 45 to 48, and 52 is above the last kind, so both names are empty.
  EXPECT_STREQ("", tokenTypeName(46));
  EXPECT_STREQ("tokenUse", tokenTypeName(49));
  EXPECT_STREQ("lastTokenConst", tokenTypeName(51));
  EXPECT_STREQ("", tokenTypeName(52));
  EXPECT_STREQ("", tokenTypeName(255));
}

TEST(TokenLine, ReferencesAreRecognisedOnlyOnPluginCommandsAndConstants) {
  EXPECT_TRUE(IsTokenReference(ReferenceToken(kToken_PluginCommand, 15001, 1)));
  EXPECT_TRUE(IsTokenReference(ReferenceToken(kToken_NamedConstant, 3, 1)));
  EXPECT_FALSE(IsTokenReference(ReferenceToken(kToken_ProcessVariable, 3, 1)));
  // The name "\x03abcd" is 5 bytes long, so its length byte is 5, but the byte after it is 3, not
  // the mark byte 2.
  EXPECT_FALSE(IsTokenReference(NameToken(kToken_NamedConstant, 2, "\x03" "abcd")));
}
