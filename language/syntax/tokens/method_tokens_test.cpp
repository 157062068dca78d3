// Method token streams: packing and loading in both character sets and both byte orders, the checks
// of every record, the line slots, and the database's method resources.
#include "language/syntax/tokens/method_tokens.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "core/binary/byte_swap.h"
#include "core/binary/method_stream_swap.h"
#include "core/text/legacy_handles.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/support/core/binary/swap_tables.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kelp::VRefPtr;
using kelp::VString;

// The payload starts with the name's length byte and the name's bytes follow it, so "ab" gives 02
// 'a' 'b', as in the big-endian stream of the swap test.
champoper NameToken(uint8_t kind, const std::string& name) {
  champoper token{};
  token.kind = kind;
  token.payload[0] = uint8_t(name.size());
  std::memcpy(&token.payload[1], name.data(), name.size());
  return token;
}

// A constant token whose first payload byte selects a longint; TokenSet stores the value at offset
// 4 of the token, in the machine's byte order.
champoper LongintToken(int32_t value) {
  champoper token{};
  token.kind = kToken_Constant;
  token.payload[0] = kTokenConst_Longint;
  TokenSet<int32_t>(token, 4, value);
  return token;
}

// «$ab:=Command 5(0x01020304)».
calcrec** CommandLine() {
  // The tokens go into the line in the order written; Create hands back a new line handle that the
  // caller owns until it is given to AddLine.
  VQ7FormulaBuilder builder;
  builder.Put(NameToken(kToken_LocalVariable, "ab"));
  builder.PutKeyword(kToken_Assign);
  builder.PutCommand(5);
  builder.PutKeyword(kToken_OpenParen);
  builder.Put(LongintToken(0x01020304));
  builder.PutKeyword(kToken_CloseParen);
  return builder.Create();
}

// Three lines: «$ab:=Command 5(0x01020304)», «Text:="é"+x», and an empty line.
VRefPtr<VQ7Tokens> ThreeLines() {
  // Adopt takes the one reference that Create gives, so the object is destroyed with its lines
  // when the pointer goes.
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::Create());
  EXPECT_TRUE(tokens->AddLine(CommandLine()));
  VQ7FormulaBuilder builder;
  builder.Put(NameToken(kToken_ProcessVariable, "Text"));
  builder.PutKeyword(kToken_Assign);
  builder.PutConstant(VString(u"\u00e9"));
  builder.PutOperation(0);
  builder.Put(NameToken(kToken_ProcessVariable, "x"));
  EXPECT_TRUE(tokens->AddLine(builder.Create()));
  // The cleared builder gives an empty third line, whose record is still 2 + 18 bytes.
  builder.Clear();
  EXPECT_TRUE(tokens->AddLine(builder.Create()));
  return tokens;
}

// Lines are compared by their token bytes only, so a loaded line's header and end token play no
// part.
Bytes TokenArea(calcrec** line) {
  return Bytes(GetTokenBytes(line), GetTokenBytes(line) + GetTokenLineLength(line));
}

Bytes Packed(const VQ7Tokens& tokens, bool unicode, bool swap) {
  kelp::VMemoryBuffer buffer;
  EXPECT_TRUE(tokens.Pack(buffer, unicode, swap));
  return Bytes(buffer.GetDataPtr(), buffer.GetDataPtr() + buffer.GetDataSize());
}

// memcpy reads the word without an aligned access, in the machine's byte order, so it only reads
// unswapped streams as written.
int16_t Int16At(const Bytes& bytes, size_t at) {
  int16_t value;
  std::memcpy(&value, bytes.data() + at, 2);
  return value;
}

// CreateTokens gives one reference or null; Adopt keeps that count, and a null result tests false.
VRefPtr<VQ7Tokens> Load(const Bytes& bytes, int16_t& error) {
  return VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(bytes.data(), int32_t(bytes.size()), error));
}

// The count is asserted first, so the loop never asks either object for a line past its count.
void ExpectSameLines(const VQ7Tokens& a, const VQ7Tokens& b) {
  ASSERT_EQ(a.GetCount(), b.GetCount());
  for (int32_t i = 1; i <= a.GetCount(); ++i) EXPECT_EQ(TokenArea(a.GetLine(i)), TokenArea(b.GetLine(i))) << i;
}

TEST(MethodTokens, PackAndLoadInUTF8) {
  VRefPtr<VQ7Tokens> tokens = ThreeLines();
  Bytes stream = Packed(*tokens, true, false);
  size_t expected = 10;
  // Each record adds its 2-byte length word, the 18 bytes of header and end token and its tokens;
  // a 24-byte line gives 44 bytes.
  for (int32_t i = 1; i <= 3; ++i) expected += 2 + 18 + size_t(GetTokenLineLength(tokens->GetLine(i)));
  ASSERT_EQ(stream.size(), expected);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 6), (Bytes{0x45, 0x56, 0x53, 0x52, 0x4F, 0x49}));
  EXPECT_EQ(Int16At(stream, 6), 13);
  // The count is written negated: three lines give -3.
  EXPECT_EQ(Int16At(stream, 8), -3);
  EXPECT_TRUE(IsCCQ7Unicode(stream.data(), int32_t(stream.size())));

  // Starting from 1 shows that CreateTokens itself sets the error to 0.
  int16_t error = 1;
  VRefPtr<VQ7Tokens> loaded = Load(stream, error);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(loaded->GetVersion(), 13);
  ExpectSameLines(*tokens, *loaded);
  // Loaded lines keep their 16-byte header and the 2-byte end token, so each handle is 18 bytes
  // longer than its token area.
  for (int32_t i = 1; i <= 3; ++i)
    EXPECT_EQ(gethsize(reinterpret_cast<char**>(loaded->GetLine(i))), GetTokenLineLength(tokens->GetLine(i)) + 18);
  // A loaded method packs to the same bytes.
  EXPECT_EQ(Packed(*loaded, true, false), stream);
}

TEST(MethodTokens, PackInTheScriptAndLoadBack) {
  VRefPtr<VQ7Tokens> tokens = ThreeLines();
  Bytes stream = Packed(*tokens, false, false);
  EXPECT_EQ(Int16At(stream, 6), 12);
  EXPECT_FALSE(IsCCQ7Unicode(stream.data(), int32_t(stream.size())));
  // The text "é" is one byte of the script in the stream, two of UTF-8 in memory.
  EXPECT_EQ(stream.size(), Packed(*tokens, true, false).size() - 2);
  int16_t error = 1;
  VRefPtr<VQ7Tokens> loaded = Load(stream, error);
  ASSERT_TRUE(loaded);
  // A loaded object keeps the stream's version, 12 here, though its lines are back in UTF-8.
  EXPECT_EQ(loaded->GetVersion(), 12);
  ExpectSameLines(*tokens, *loaded);

  // An older stream without markers: version 0, names from the script.
  Bytes old = stream;
  // Only the stream header's six marker bytes are zeroed; the count at offset 8 and the records,
  // with their own markers, stay in place.
  std::fill(old.begin(), old.begin() + 6, 0);
  VRefPtr<VQ7Tokens> older = Load(old, error);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->GetVersion(), 0);
  ExpectSameLines(*tokens, *older);
}

TEST(MethodTokens, SwappedStreamsMatchTheOtherByteOrder) {
  // SwapProcQ7 needs the swap tables loaded first.
  ASSERT_EQ(swap_test::LoadSwapTables(), 0);
  // «$ab:=Command 5(0x01020304)» as a big-endian machine writes it.
  const Bytes bigEndian = {
      0x56, 0x45, 0x52, 0x53, 0x49, 0x4F, 0x00, 0x0D, 0xFF, 0xFF,        // header, one line
      0x00, 0x2A,                                                        // n = 24 + 18
      0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00,                    // line header, length 24
      0x56, 0x45, 0x52, 0x53, 0x49, 0x4F, 0x00, 0x0D,                    //
      0x1A, 0x00, 0x02, 'a', 'b', 0x00,                                  // $ab
      0x07, 0x00,                                                        // :=
      0x01, 0x00, 0x00, 0x05,                                            // command 5
      0x04, 0x00,                                                        // (
      0x02, 0x00, 0x09, 0x00, 0x01, 0x02, 0x03, 0x04,                    // 0x01020304
      0x05, 0x00,                                                        // )
      0x08, 0x00};
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::Create());
  tokens->AddLine(CommandLine());
  // The expected bytes are big-endian, so swapped packing matches them where the machine is
  // little-endian.
  EXPECT_EQ(Packed(*tokens, true, true), bigEndian);

  Bytes native = bigEndian;
  // SwapProcQ7 reports through errSwap, so it is cleared before the call.
  errSwap = 0;
  // The stream is swapped in place back to the machine's byte order, which must give the unswapped
  // pack byte for byte.
  SwapProcQ7(true, int32_t(native.size()), native.data());
  EXPECT_EQ(errSwap, 0);
  EXPECT_EQ(native, Packed(*tokens, true, false));
  // Both character sets round-trip through the other byte order.
  VRefPtr<VQ7Tokens> three = ThreeLines();
  // errSwap is not cleared between rounds, so an error in the first round also fails the second
  // check.
  for (bool unicode : {true, false}) {
    Bytes swapped = Packed(*three, unicode, true);
    SwapProcQ7(true, int32_t(swapped.size()), swapped.data());
    EXPECT_EQ(errSwap, 0);
    int16_t error = 1;
    VRefPtr<VQ7Tokens> loaded = Load(swapped, error);
    ASSERT_TRUE(loaded);
    ExpectSameLines(*three, *loaded);
  }
}

TEST(MethodTokens, DamagedStreamsAreRefusedWhole) {
  const Bytes good = Packed(*ThreeLines(), true, false);
  // Offsets below count from this word: +2 starts the 16-byte line header, +4 falls in the token
  // length, +10 starts the record's markers, +16 its version, +18 its first token.
  const size_t first = 10;                        // the first record's length word
  // The second record's length word follows the first record's 2 + n bytes; second - 2 is
  // therefore the first record's end token.
  const size_t second = first + 2 + size_t(Int16At(good, first));
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Each case is the good stream with a few bytes overwritten at one offset.
  auto with = [&good](size_t at, std::initializer_list<uint8_t> values) {
    Bytes b = good;
    std::copy(values.begin(), values.end(), b.begin() + long(at));
    return b;
  };
  // For example, FC FF claims -4, four lines, where three records follow; 17 is one below the 18 a
  // record needs.
  const Case cases[] = {
      {"nine bytes", Bytes(good.begin(), good.begin() + 9)},
      {"a count beyond the records", with(8, {0xFC, 0xFF})},
      {"a record of length 0", with(first, {0, 0})},
      {"a record shorter than a line header", with(first, {17, 0})},
      {"a record past the end", with(first, {0xFF, 0x7F})},
      {"cut in the middle of a record", Bytes(good.begin(), good.begin() + long(second) + 5)},
      {"a token length past its record", with(first + 4, {0xF0, 0x00})},
      {"a negative token length", with(first + 4, {0xFF, 0xFF})},
      {"a record without markers", with(first + 10, {0, 0})},
      {"a record of another version", with(first + 16, {12, 0})},
      {"an invalid token kind", with(first + 18, {40})},
      {"a token running past the area", with(first + 18 + 2, {200})},
      {"no end token", with(second - 2, {9})},
  };
  for (const Case& c : cases) {
    int16_t error = 0;
    // Clearing the last-error word shows that each refused load sets it to -1.
    erreure = 0;
    EXPECT_FALSE(Load(c.bytes, error)) << c.what;
    EXPECT_EQ(error, -1) << c.what;
    EXPECT_EQ(erreure, -1) << c.what;
  }
  int16_t error = 1;
  // A count of 0 gives null but no error.
  EXPECT_FALSE(Load(with(8, {0, 0}), error));
  EXPECT_EQ(error, 0);
  // Nine bytes are fewer than the ten of a stream header.
  EXPECT_FALSE(IsCCQ7Unicode(good.data(), 9));
}

TEST(MethodTokens, LinesBelongToTheObject) {
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::Create());
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->GetVersion(), 13);
  EXPECT_FALSE(tokens->AddLine(nullptr));
  // Create leaves room for one line, so these additions make the slot handle grow several times.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(tokens->AddLine(CreateFormula()));
  EXPECT_EQ(tokens->GetCount(), 250);
  EXPECT_GE(gethsize(tokens->GetLines()), 250 * 8);
  calcrec** line = CreateFormula();
  // Out-of-range indexes leave the line with the caller, so the same handle can still be put at
  // 250.
  EXPECT_FALSE(tokens->SetLine(0, line));
  EXPECT_FALSE(tokens->SetLine(251, line));
  EXPECT_TRUE(tokens->SetLine(250, line));
  EXPECT_EQ(tokens->GetLine(250), line);
  // Setting the handle a slot already holds must not dispose it.
  EXPECT_TRUE(tokens->SetLine(250, line));  // the same handle stays
  EXPECT_EQ(tokens->GetLine(251), nullptr);

  // Sixteen bytes hold two 8-byte slots; only the first is filled and counted.
  char** lines = nouvhandle(16, 0);
  calcrec** a = CreateFormula();
  std::memcpy(*lines, &a, sizeof a);
  int32_t count = 1;
  effcalc(&lines, &count);
  EXPECT_EQ(lines, nullptr);
  EXPECT_EQ(count, 0);
}

TEST(MethodTokens, MethodResourcesOfADatabase) {
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  VRefPtr<VQ7Tokens> tokens = ThreeLines();
  // Writing resource 5 first means the numbers 1 and 2 are still free for AddResource below.
  EXPECT_EQ(tokens->WriteResource(database.Get(), 5), 0);
  int16_t error = 1;
  auto loaded = VRefPtr<VQ7Tokens>::Adopt(database->LoadTokens(5, error));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(error, 0);
  ExpectSameLines(*tokens, *loaded);

  // New methods take the free numbers from 1 up.
  int32_t id = 0;
  EXPECT_EQ(tokens->AddResource(database.Get(), &id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(tokens->AddResource(database.Get(), &id), 0);
  EXPECT_EQ(id, 2);
  // Resources 5, 1 and 2.
  EXPECT_EQ(database->GetResourceManager()->CountRes(kMethodTokensResType), 3);

  // No method (id 0) is no error; a method without its stream is -5.
  for (auto [missing, expected] : {std::pair{0, 0}, std::pair{99, -5}}) {
    error = 1;
    EXPECT_FALSE(VRefPtr<VQ7Tokens>::Adopt(database->LoadTokens(missing, error)));
    EXPECT_EQ(error, expected) << missing;
  }

  // A database that stores its methods in the script.
  auto settings = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  // The setting is read from the path database, misc, store_unicode_tokens of the settings bag.
  auto db = VRefPtr<kelp::VValueBag>::Adopt(settings->RetainUniqueElement(VString("database"), true));
  auto misc = VRefPtr<kelp::VValueBag>::Adopt(db->RetainUniqueElement(VString("misc"), true));
  misc->SetAttribute(VString("store_unicode_tokens"), false);
  database->SetSettings(settings.Get());
  EXPECT_FALSE(database->WithUnicodeTokens());
  // Rewriting resource 5 now packs it in the script, so its raw stream fails the UTF-8 check yet
  // loads back to the same token bytes.
  EXPECT_EQ(tokens->WriteResource(database.Get(), 5), 0);
  char** stream = database->GetResourceManager()->GetRes(kMethodTokensResType, 5, &error);
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(IsCCQ7Unicode(*stream, int32_t(gethsize(stream))));
  loaded = VRefPtr<VQ7Tokens>::Adopt(database->LoadTokens(5, error));
  ASSERT_TRUE(loaded);
  ExpectSameLines(*tokens, *loaded);
}

}  // namespace
