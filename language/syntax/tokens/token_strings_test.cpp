/*
 * Tests the token-string conversions through their public entry points: single strings between
 * VString and UTF-8, single names between the application's script and UTF-8 with their cut
 * counts, and whole token lines built by hand. A line is assembled from packed token bytes with
 * NameTokenBytes and Join, then placed in a handle by MakeLine. It is converted and read back
 * through TokenArea or ReadTexts, then freed with DisposeFormula. Tests that switch scripts use
 * the TokenStringsInScript fixture, whose TearDown sets the Roman script again, so each test
 * starts from the same script.
 */
#include "language/syntax/tokens/token_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/text/uni_to_mac_converter.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vstring.h"

namespace {

// A length-prefixed byte string of bytes.
std::vector<unsigned char> PString(const std::string& bytes) {
  // The buffer is a full 256 bytes, so a converter can be handed size 256 for it. The text must be
  // at most 255 bytes, because its length is held in one byte.
  std::vector<unsigned char> s(256, 0);
  s[0] = uint8_t(bytes.size());
  std::memcpy(s.data() + 1, bytes.data(), bytes.size());
  return s;
}

// Returns the s[0] bytes that follow the length byte, without the length byte itself.
std::string Bytes(const unsigned char* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

std::string Repeat(const std::string& piece, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += piece;
  return s;
}

// Roman 0x8E and Japanese 0x93FA 0x967B 0x8CEA in the application's script; UTF-8 for the same.
const std::string kRomanE = "\x8E";
const std::string kUTF8E = "\xC3\xA9";
const std::string kJapanese = "\x93\xFA\x96\x7B\x8C\xEA";
const std::string kUTF8Japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";

class TokenStringsInScript : public ::testing::Test {
 protected:
  void UseScript(kelp::sLONG script) { ASSERT_TRUE(SetApplicationScript(script)); }
  // The application script outlives the test that changed it, so it is set back to Roman after
  // every test.
  void TearDown() override { SetApplicationScript(kScriptRoman); }
};

// A line holding the bytes as its tokens, in a handle of exactly that size plus extra trailing bytes.
calcrec** MakeLine(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& trailing = {}) {
  // The handle holds the header, the token area and the trailing bytes. The header's length counts
  // only the tokens, so trailing bytes lie after the area, where a stored end token would sit.
  char** handle = nouvhandle(kCalcHeaderSize + int64_t(bytes.size() + trailing.size()), 0);
  InitTokenLineHeader(reinterpret_cast<calcrec*>(*handle), int16_t(bytes.size()));
  std::memcpy(*handle + kCalcHeaderSize, bytes.data(), bytes.size());
  if (!trailing.empty()) std::memcpy(*handle + kCalcHeaderSize + bytes.size(), trailing.data(), trailing.size());
  return reinterpret_cast<calcrec**>(handle);
}

std::vector<uint8_t> TokenArea(calcrec** line) {
  const uint8_t* bytes = GetTokenBytes(line);
  // Only the bytes counted by the header's length are returned; anything stored after the area is
  // left out.
  return std::vector<uint8_t>(bytes, bytes + GetTokenLineLength(line));
}

// A packed token with a name field at offset.
std::vector<uint8_t> NameTokenBytes(uint8_t kind, int offset, const std::string& name, uint8_t flag = 0) {
  // Bytes before offset are zero, with the kind at byte 0 and the flag at byte 1. The length byte
  // and the name follow at offset, and the whole is padded to an even size. For example, offset 4
  // with a 2-byte name gives 4 + 1 + 2 = 7, padded to 8.
  std::vector<uint8_t> token(size_t(offset), 0);
  token[0] = kind;
  token[1] = flag;
  token.push_back(uint8_t(name.size()));
  token.insert(token.end(), name.begin(), name.end());
  if (token.size() % 2) token.push_back(0);
  return token;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The texts of the text constants of a line, in order, and the operator codes between them.
void ReadTexts(calcrec** line, std::vector<std::string>& texts, std::vector<int>& operators) {
  for (VQ7TokenIterator it(line); it.IsValid(); ++it) {
    // A text constant has its constant kind at payload[0] and its length-prefixed text at payload
    // + 2; an operation's code is payload[0].
    if (it->kind == kToken_Constant && it->payload[0] == kTokenConst_Text) texts.push_back(Bytes(it->payload + 2));
    if (it->kind == kToken_Operation) operators.push_back(it->payload[0]);
  }
}

}  // namespace

TEST(TokenStrings, VStringsGoInAndOutAsUTF8) {
  unsigned char out[256];
  VStringToTokenString(kelp::VString("Caf\xC3\xA9 \xF0\x9F\x98\x80"), out, 256);
  EXPECT_EQ("Caf\xC3\xA9 \xF0\x9F\x98\x80", Bytes(out));
  kelp::VString back;
  TokenStringToVString(out, back);
  EXPECT_EQ(kelp::VString("Caf\xC3\xA9 \xF0\x9F\x98\x80"), back);

  // Cut to size - 1 bytes, never inside a character.
  VStringToTokenString(kelp::VString("ab\xC3\xA9"), out, 4);
  // Size 4 leaves 3 bytes of text. "ab" plus the 2-byte character would take 4, so the character
  // is dropped whole.
  EXPECT_EQ("ab", Bytes(out));
  VStringToTokenString(kelp::VString("a\xF0\x9F\x98\x80"), out, 5);
  // Size 5 leaves 4 bytes, but "a" followed by the 4-byte character needs 5.
  EXPECT_EQ("a", Bytes(out));
  // A size above 256 still gives at most 255 bytes of text, the most one length byte can count.
  VStringToTokenString(kelp::VString(std::string(400, 'x')), out, 300);
  EXPECT_EQ(255, out[0]);
}

TEST_F(TokenStringsInScript, NamesRoundTripInBothScriptsWithTheCutCount) {
  struct Case {
    kelp::sLONG script;
    std::string mac;
    std::string utf8;
  };
  for (const Case& c : {Case{kScriptRoman, "Caf" + kRomanE, "Caf" + kUTF8E},
                        Case{kScriptJapanese, "A" + kJapanese, "A" + kUTF8Japanese}}) {
    UseScript(c.script);
    std::vector<unsigned char> mac = PString(c.mac), utf8(256), back(256);
    // Starting cut at -1 shows that the converter writes it even when nothing is left out.
    int32_t cut = -1;
    ASSERT_TRUE(MacPStringToUTF8(mac.data(), utf8.data(), 256, &cut));
    EXPECT_EQ(c.utf8, Bytes(utf8.data()));
    EXPECT_EQ(0, cut);
    cut = -1;
    ASSERT_TRUE(MacPStringFromUTF8(utf8.data(), back.data(), 256, &cut));
    EXPECT_EQ(c.mac, Bytes(back.data()));
    EXPECT_EQ(0, cut);
  }
}

TEST_F(TokenStringsInScript, TextsThatDoNotFitReportTheCharactersLeftOut) {
  struct Case {
    const char* what;
    kelp::sLONG script;
    bool toUTF8;
    std::string in;
    int32_t size;
    std::string expected;
    int32_t cut;
  };
  const std::vector<Case> cases = {
      {"200 Roman accents into UTF-8", kScriptRoman, true, Repeat(kRomanE, 200), 256, Repeat(kUTF8E, 127), 73},
      {"into a small buffer", kScriptRoman, true, "ab" + Repeat(kRomanE, 4), 6, "ab" + Repeat(kUTF8E, 1), 3},
      {"Japanese into UTF-8", kScriptJapanese, true, kJapanese, 7, "\xE6\x97\xA5\xE6\x9C\xAC", 1},
      {"UTF-8 into Japanese", kScriptJapanese, false, kUTF8Japanese, 6, "\x93\xFA\x96\x7B", 1},
      {"UTF-8 with a character outside the BMP into Roman", kScriptRoman, false, "\xF0\x9F\x98\x80" "abc", 3, "??", 3},
      {"UTF-8 into Roman, all fits", kScriptRoman, false, "x" + kUTF8E, 256, "x" + kRomanE, 0},
  };
  for (const Case& c : cases) {
    UseScript(c.script);
    std::vector<unsigned char> in = PString(c.in), out(256);
    int32_t cut = -1;
    bool ok = c.toUTF8 ? MacPStringToUTF8(in.data(), out.data(), c.size, &cut)
                       : MacPStringFromUTF8(in.data(), out.data(), c.size, &cut);
    ASSERT_TRUE(ok) << c.what;
    EXPECT_EQ(c.expected, Bytes(out.data())) << c.what;
    EXPECT_EQ(c.cut, cut) << c.what;
  }
  // A null input and a zero size are both refused.
  unsigned char out[4];
  EXPECT_FALSE(MacPStringToUTF8(nullptr, out, 4, nullptr));
  EXPECT_FALSE(MacPStringFromUTF8(PString("a").data(), out, 0, nullptr));
}

TEST_F(TokenStringsInScript, LongConvertedTextGoesOnInJoinedConstants) {
  UseScript(kScriptRoman);
  // The line is an If token, one constant of 200 Roman bytes at payload offset 4, and a separator:
  // 2 + 206 + 2 = 210 bytes, since 4 + 1 + 200 = 205 is padded to 206.
  std::vector<uint8_t> bytes = Join({{kToken_If, 0},
                                     NameTokenBytes(kToken_Constant, 4, Repeat(kRomanE, 200)),
                                     {kToken_Separator, 0}});
  calcrec** line = MakeLine(bytes);
  ConvertAsciiFormulaToUnicode(line);

  std::vector<std::string> texts;
  std::vector<int> operators;
  ReadTexts(line, texts, operators);
  // The 400 converted bytes pass 255, so the text goes on in a second constant joined by operator
  // 0.
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ(Repeat(kUTF8E, 127), texts[0]);
  EXPECT_EQ(Repeat(kUTF8E, 73), texts[1]);
  EXPECT_EQ(std::vector<int>{0}, operators);
  // The first field grew from 202 to 256 bytes; the operation and the second constant take 8 + 148.
  EXPECT_EQ(int32_t(bytes.size()) + 54 + 156, GetTokenLineLength(line));
  std::vector<uint8_t> area = TokenArea(line);
  EXPECT_EQ(kToken_If, area.front());
  // The separator is still the last token, so the tail of the line was moved past the inserted
  // bytes.
  EXPECT_EQ(kToken_Separator, area[area.size() - 2]);
  DisposeFormula(line);
}

TEST_F(TokenStringsInScript, ConversionLeavesAsciiMembersAndReferencesAlone) {
  UseScript(kScriptRoman);
  // Each field holds only ASCII, is a member name, or is a 5-byte reference. Neither converter may
  // change any byte, not even the bytes 0x98, 0x81 and 0xF0 inside the references.
  std::vector<uint8_t> bytes =
      Join({NameTokenBytes(kToken_ProcessVariable, 2, "vPlain"),
            NameTokenBytes(kToken_Member, 2, "m" + kRomanE),
            {kToken_PluginCommand, 0, 5, 2, 0x98, 0x3A, 0x81, 0x00},
            {kToken_NamedConstant, 0, 5, 2, 0x0C, 0x00, 0xF0, 0x00},
            NameTokenBytes(kToken_Comment, 4, "plain comment")});
  // Conversion works in place, so each direction gets a fresh line.
  for (TokenStringConverter converter : {MacPStringToUTF8, MacPStringFromUTF8}) {
    calcrec** line = MakeLine(bytes);
    ConvertTokenStrings(line, converter);
    EXPECT_EQ(bytes, TokenArea(line));
    DisposeFormula(line);
  }
}

TEST_F(TokenStringsInScript, EveryNameAndTextOfALineRoundTrips) {
  for (kelp::sLONG script : {kScriptRoman, kScriptJapanese}) {
    UseScript(script);
    // The word has a byte of 0x80 or more in either script, so every field below qualifies for
    // conversion.
    std::string word = script == kScriptRoman ? "n" + kRomanE : kJapanese;
    std::vector<uint8_t> bytes = Join({NameTokenBytes(kToken_ProcessVariable, 2, "v" + word),
                                       NameTokenBytes(kToken_ProjectMethod, 2, word),
                                       NameTokenBytes(kToken_PluginCommand, 2, word + "!"),
                                       NameTokenBytes(kToken_LocalVariable, 2, "$" + word, kTokenFlag_LineContinues),
                                       NameTokenBytes(kToken_InterprocessVariable, 2, "<>" + word),
                                       NameTokenBytes(kToken_NamedConstant, 2, word + "k"),
                                       NameTokenBytes(kToken_Comment, 4, "// " + word),
                                       NameTokenBytes(kToken_ErrorChars, 4, word),
                                       NameTokenBytes(kToken_SQLCode, 4, "SELECT " + word, 1),
                                       NameTokenBytes(kToken_Constant, 4, word)});
    // The trailing end token lies past the counted area. It and the header's reserved words must
    // survive both conversions while the area grows and shrinks.
    calcrec** line = MakeLine(bytes, {kToken_End, 0});
    (*line)->reserved0 = 0x0102;
    (*line)->reserved4 = 0x03040506;
    ConvertAsciiFormulaToUnicode(line);
    // Every field held a byte above 0x7F, so the area must have changed.
    EXPECT_NE(bytes, TokenArea(line));
    std::vector<std::string> texts;
    std::vector<int> operators;
    ReadTexts(line, texts, operators);
    // Only the last token is a text constant; ReadTexts skips the names, comments and SQL code.
    EXPECT_EQ(std::vector<std::string>{script == kScriptRoman ? "n" + kUTF8E : kUTF8Japanese}, texts);

    ConvertUnicodeFormulaToAscii(line);
    // Converting back yields the original bytes exactly, for these names in both scripts.
    EXPECT_EQ(bytes, TokenArea(line)) << script;
    // The header's reserved words and the stored end token after the area stay.
    EXPECT_EQ(0x0102, (*line)->reserved0);
    EXPECT_EQ(0x03040506, (*line)->reserved4);
    const uint8_t* after = GetTokenBytes(line) + GetTokenLineLength(line);
    EXPECT_EQ(kToken_End, after[0]);
    EXPECT_EQ(0, after[1]);
    DisposeFormula(line);
  }
}

TEST_F(TokenStringsInScript, AFieldThatWouldPassTheLargestLineIsLeftAsItIs) {
  UseScript(kScriptRoman);
  // Comments filling the line almost to its largest length, then a name that grows when converted.
  std::vector<uint8_t> bytes;
  // Comments of 4 + 1 + 255 = 260 bytes each, already even, are added while one more plus 8 spare
  // bytes still fits under the largest length.
  while (bytes.size() + 260 + 8 <= size_t(kMaxTokenLineLength)) {
    auto comment = NameTokenBytes(kToken_Comment, 4, std::string(255, 'c'));
    bytes.insert(bytes.end(), comment.begin(), comment.end());
  }
  // Two Roman bytes give 2 + 1 + 2 = 5 bytes, padded to 6. As UTF-8 the field is 2 + 1 + 4 = 7,
  // padded to 8, so the line would grow by 2.
  auto name = NameTokenBytes(kToken_ProcessVariable, 2, Repeat(kRomanE, 2));
  while (bytes.size() + name.size() + 2 <= size_t(kMaxTokenLineLength)) bytes.insert(bytes.end(), {kToken_If, 0});
  bytes.insert(bytes.end(), name.begin(), name.end());
  ASSERT_GT(bytes.size() + 2, size_t(kMaxTokenLineLength));
  calcrec** line = MakeLine(bytes);
  ConvertAsciiFormulaToUnicode(line);
  // The name stays unconverted, and nothing else in the line moved.
  EXPECT_EQ(bytes, TokenArea(line));
  DisposeFormula(line);
}

TEST_F(TokenStringsInScript, ShrinkingFieldsMoveTheRestDown) {
  UseScript(kScriptRoman);
  // Three 2-byte UTF-8 characters make a 2 + 1 + 6 = 9-byte field, padded to 10. As three Roman
  // bytes it is 6, so the parameter token moves 4 bytes down.
  std::vector<uint8_t> utf8Line = Join({NameTokenBytes(kToken_ProcessVariable, 2, Repeat(kUTF8E, 3)),
                                        {kToken_Parameter, 0, 4, 0}});
  calcrec** line = MakeLine(utf8Line);
  ConvertUnicodeFormulaToAscii(line);
  EXPECT_EQ(Join({NameTokenBytes(kToken_ProcessVariable, 2, Repeat(kRomanE, 3)), {kToken_Parameter, 0, 4, 0}}),
            TokenArea(line));
  // The handle keeps its size; the freed bytes at its end are cleared.
  EXPECT_EQ(int64_t(kCalcHeaderSize + utf8Line.size()), gethsize(reinterpret_cast<char**>(line)));
  EXPECT_EQ(0, (*reinterpret_cast<char**>(line))[kCalcHeaderSize + utf8Line.size() - 1]);
  DisposeFormula(line);
}
