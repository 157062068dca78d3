// The interprocess prefix of variable names and the names written with the lozenge.
#include "language/syntax/definition/super_global_symbol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/basalt/vstring.h"

using kelp::VString;

namespace {

void SetSymbol(const char* bytes) {
  unsigned char symbol[256];
  symbol[0] = uint8_t(std::strlen(bytes));
  std::memcpy(symbol + 1, bytes, symbol[0]);
  InitSuperGlobalSymbol(symbol);
}

TEST(SuperGlobalSymbol, NamesWithThePrefix) {
  SetSymbol("<>");
  VString name("count");
  InsertSuperGlobalSymbol(name);
  EXPECT_EQ(name.ToUTF8(), "<>count");
  EXPECT_TRUE(IsSuperGlobal(name));
  EXPECT_FALSE(IsSuperGlobal(VString("<>")));  // nothing after the prefix
  EXPECT_FALSE(IsSuperGlobal(VString("count")));

  struct Case {
    const char* before;
    const char* after;
    bool removed;
  } cases[] = {
      {"\u25CAx", "x", true}, {"\u25CA", "\u25CA", false}, {"<>x", "x", true}, {"<>", "<>", false}, {"abc", "abc", false},
  };
  for (const Case& c : cases) {
    VString text(c.before);
    EXPECT_EQ(RemoveLozengeFromVariableName(text), c.removed) << c.before;
    EXPECT_EQ(text.ToUTF8(), c.after) << c.before;
  }

  VString lozenge("\u25CAtotal");
  ReformatSuperGlobal(lozenge);
  EXPECT_EQ(lozenge.ToUTF8(), "<>total");
  VString alone("\u25CA");
  ReformatSuperGlobal(alone);
  EXPECT_EQ(alone.ToUTF8(), "\u25CA");

  // The byte form: the lozenge byte replaced by the prefix's bytes, cut to 255 bytes.
  uint8_t bytes[256] = {3, 0xD7, 'a', 'b'};
  ReformatSuperGlobal(bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 1), bytes[0]), "<>ab");
  uint8_t full[256];
  full[0] = 255;
  full[1] = 0xD7;
  std::memset(full + 2, 'z', 254);
  ReformatSuperGlobal(full);
  EXPECT_EQ(full[0], 255);
  EXPECT_EQ(full[1], '<');
  EXPECT_EQ(full[255], 'z');

  // A prefix of more than two characters is not recognised.
  SetSymbol("<<>");
  EXPECT_FALSE(IsSuperGlobal(VString("<<>x")));
  SetSymbol("<>");
}

}  // namespace
