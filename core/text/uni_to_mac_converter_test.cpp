// Tests of the script converters: the supplied data files against ICU's own converters, the
// conversion routines at their edges, file selection and damaged files, and the script of a dialect.
#include "core/text/uni_to_mac_converter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/text/resources_folder.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"

namespace {

namespace fs = std::filesystem;
using kelp::UniChar;
using kelp::VRefPtr;

// Tests read the data files of the source tree (CTest names it); run by hand, the executable's own
// place leads to them.
void UseSourceResources() {
  if (const char* source = std::getenv("Q7_SOURCE_DIR"))
    setenv("Q7_RESOURCES", (std::string(source) + "/resources").c_str(), 1);
}

VRefPtr<VUniToMacConverter> Converter(kelp::sLONG script) {
  UseSourceResources();
  return VRefPtr<VUniToMacConverter>::Adopt(VUniToMacConverter::CreateWithScript(script));
}

std::string LanguageSupportFile(const char* name) {
  UseSourceResources();
  return GetResourcesFolder().GetPath().ToUTF8() + "Language Support/" + name;
}

std::u16string ToUnicode(const VUniToMacConverter& c, const std::string& bytes, bool ansi = false) {
  std::u16string out(bytes.size() + 1, u'\0');
  const char* src = bytes.data();
  UniChar* dst = out.data();
  bool all = ansi ? c.Ansi2Uni(src, dst, out.data() + out.size(), kelp::sLONG(bytes.size()))
                  : c.Mac2Uni(src, dst, out.data() + out.size(), kelp::sLONG(bytes.size()));
  EXPECT_TRUE(all);
  EXPECT_EQ(src, bytes.data() + bytes.size());
  out.resize(size_t(dst - out.data()));
  return out;
}

std::string FromUnicode(const VUniToMacConverter& c, const std::u16string& text) {
  std::string out(text.size() * 2 + 1, '\0');
  const UniChar* src = text.data();
  char* dst = out.data();
  EXPECT_TRUE(c.Uni2Mac(src, dst, out.data() + out.size(), kelp::sLONG(text.size())));
  out.resize(size_t(dst - out.data()));
  return out;
}

// The text ICU itself decodes from bytes, when it decodes them exactly.
std::optional<std::u16string> IcuDecode(const std::string& bytes, kelp::CharSet charSet) {
  kelp::VString s;
  if (!s.FromBytes(bytes.data(), bytes.size(), charSet)) return std::nullopt;
  return std::u16string(s.View());
}

// ------------------------------------------------------------------------------------------------
// The supplied scripts

struct SuppliedScript {
  kelp::sLONG script;
  bool doubleByte;
  std::string sampleBytes;
  std::u16string sampleText;
};

const SuppliedScript kSupplied[] = {
    {kScriptRoman, false, "Caf\x8E \x80pfel \xDB", u"Café Äpfel €"},
    {kScriptJapanese, true, "\x93\xFA\x96\x7B\x8C\xEA \x83\x65\x83\x4C\x83\x58\x83\x67 \xB1", u"日本語 テキスト ｱ"},
    {kScriptGreek, false, "\xA1\xE1\xE2", u"Γαβ"},
    {kScriptCyrillic, false, "\x8C\xEE\xF1\xEA\xE2\xE0", u"Москва"},
    {kScriptCentralEuroRoman, false, "\x93\x87", u"ďá"},
};

TEST(ScriptConverter, EverySuppliedScriptConvertsBothWays) {
  for (const SuppliedScript& s : kSupplied) {
    SCOPED_TRACE("script " + std::to_string(s.script));
    auto c = Converter(s.script);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetScript(), s.script);
    EXPECT_EQ(c->IsDoubleByte(), s.doubleByte);
    EXPECT_EQ(ToUnicode(*c, s.sampleBytes), s.sampleText);
    EXPECT_EQ(FromUnicode(*c, s.sampleText), s.sampleBytes);

    // Every unit the script can write comes back as itself.
    int mapped = 0;
    for (char32_t u = 1; u < 0x10000; ++u) {
      if (u >= 0xD800 && u <= 0xDFFF) continue;
      std::u16string unit(1, char16_t(u));
      std::string bytes = FromUnicode(*c, unit);
      if (bytes == "?" && u != u'?') continue;
      if (u == 0x2028 || u == 0x2029) continue;
      ++mapped;
      ASSERT_EQ(ToUnicode(*c, bytes), unit) << std::hex << uint32_t(u);
    }
    EXPECT_GT(mapped, s.doubleByte ? 7000 : 200);

    // Every byte and two-byte code reads as a character that writes back to a code of the same
    // character (some scripts have two codes for one character).
    for (int code = 0; code < (s.doubleByte ? 0x10000 : 0x100); ++code) {
      std::string bytes = code < 0x100 ? std::string(1, char(code)) : std::string{char(code >> 8), char(code)};
      std::u16string text = ToUnicode(*c, bytes);
      if (text.size() != 1 || text[0] == 0xFFFD) continue;
      ASSERT_EQ(ToUnicode(*c, FromUnicode(*c, text)), text) << std::hex << code;
    }
  }
}

TEST(ScriptConverter, TablesAgreeWithIcu) {
  struct Peer {
    kelp::sLONG script;
    kelp::CharSet charSet;
    bool ansi;
  } peers[] = {
      {kScriptRoman, kelp::CharSet::MacRoman, false},
      {kScriptRoman, kelp::CharSet::Windows1252, true},
      {kScriptJapanese, kelp::CharSet::ShiftJIS, false},
  };
  for (const Peer& p : peers) {
    SCOPED_TRACE("script " + std::to_string(p.script) + (p.ansi ? " ANSI" : ""));
    auto c = Converter(p.script);
    ASSERT_TRUE(c);
    int compared = 0;
    for (int code = 0; code < (c->IsDoubleByte() ? 0x10000 : 0x100); ++code) {
      // A double-byte script reads bytes below 0x80 as ASCII, where ICU swaps a few control codes;
      // the Japanese script has five single bytes of its own (see below).
      if (c->IsDoubleByte() && code < 0x80) continue;
      if (p.script == kScriptJapanese && (code == 0x80 || code == 0xA0 || (code >= 0xFD && code <= 0xFF))) continue;
      std::string bytes = code < 0x100 ? std::string(1, char(code)) : std::string{char(code >> 8), char(code)};
      std::optional<std::u16string> expected = IcuDecode(bytes, p.charSet);
      if (!expected || expected->size() != 1) continue;
      ++compared;
      ASSERT_EQ(ToUnicode(*c, bytes, p.ansi), *expected) << std::hex << code;
    }
    EXPECT_GT(compared, c->IsDoubleByte() ? 7000 : 250);
  }
}

TEST(ScriptConverter, LineSeparatorsBecomeCarriageReturnsInEveryScript) {
  for (const SuppliedScript& s : kSupplied) {
    auto c = Converter(s.script);
    ASSERT_TRUE(c);
    EXPECT_EQ(FromUnicode(*c, u"a\u2029b\u2028"), "a\rb\r");
  }
}

TEST(ScriptConverter, DoubleByteOutputStopsBeforeAHalfCharacter) {
  auto c = Converter(kScriptJapanese);
  ASSERT_TRUE(c);
  std::u16string text = u"aあb";
  char out[2];
  const UniChar* src = text.data();
  char* dst = out;
  EXPECT_FALSE(c->Uni2Mac(src, dst, out + 2, 3));
  EXPECT_EQ(dst, out + 1);
  EXPECT_EQ(src, text.data() + 1);  // resting on "あ"
  EXPECT_EQ(out[0], 'a');

  // The reverse direction stops at the end of its output too.
  std::string bytes = "\x82\xA0xyz";
  UniChar units[2];
  const char* bsrc = bytes.data();
  UniChar* udst = units;
  EXPECT_FALSE(c->Mac2Uni(bsrc, udst, units + 2, 5));
  EXPECT_EQ(bsrc, bytes.data() + 3);
  EXPECT_EQ(std::u16string(units, 2), u"あx");
  // A count below 1 converts nothing and is complete.
  EXPECT_TRUE(c->Mac2Uni(bsrc, udst, units + 2, 0));
}

TEST(ScriptConverter, InvalidBytesGiveReplacementCharacters) {
  auto c = Converter(kScriptJapanese);
  ASSERT_TRUE(c);
  struct Case {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"a\x82", u"a\uFFFD"},      // a lead byte without its trail
      {"\x81\x20" "b", u"\uFFFDb"},  // a lead byte takes its trail even when the pair means nothing
      {"\x85\x40", u"\uFFFD"},  // a lead byte whose codes are all unassigned
      {std::string("\x00\x7F", 2), std::u16string(u"\0\x7F", 2)},
  };
  for (const Case& k : cases) EXPECT_EQ(ToUnicode(*c, k.bytes), k.text);
  // Characters outside the script, and halves of surrogate pairs, become '?'.
  EXPECT_EQ(FromUnicode(*c, u"é😀"), "???");
  auto roman = Converter(kScriptRoman);
  EXPECT_EQ(FromUnicode(*roman, std::u16string(u"\0ж", 2)), std::string("\0?", 2));
}

TEST(ScriptConverter, JapaneseSingleBytesOfTheLegacyScript) {
  auto c = Converter(kScriptJapanese);
  ASSERT_TRUE(c);
  // Where the Japanese script differs from the Windows code page, both ways; the backslash is
  // still written as the ASCII byte, and the double-byte ellipsis still reads.
  EXPECT_EQ(ToUnicode(*c, "\x80\xA0\xFD\xFE\xFF"), u"\\\u00A0\u00A9\u2122\u2026");
  EXPECT_EQ(FromUnicode(*c, u"\u00A0\u00A9\u2122\u2026\\"), "\xA0\xFD\xFE\xFF\\");
  EXPECT_EQ(ToUnicode(*c, "\x81\x63"), u"\u2026");
}

TEST(ScriptConverter, AnsiTableIsTheWindowsCodePage) {
  auto c = Converter(kScriptRoman);
  ASSERT_TRUE(c);
  EXPECT_EQ(ToUnicode(*c, "\x80\xE9"), u"ÄÈ");
  EXPECT_EQ(ToUnicode(*c, "\x80\xE9", true), u"€é");
}

TEST(ScriptConverter, CharacterBoundaries) {
  auto jp = Converter(kScriptJapanese);
  auto roman = Converter(kScriptRoman);
  ASSERT_TRUE(jp && roman);
  std::string bytes = "a\x82\xA0\x82\xA2";  // "aあい"
  EXPECT_EQ(jp->GetCharacterBoundary(bytes.data(), 5, 5), 5);
  EXPECT_EQ(jp->GetCharacterBoundary(bytes.data(), 5, 4), 3);
  EXPECT_EQ(jp->GetCharacterBoundary(bytes.data(), 5, 2), 1);
  EXPECT_EQ(jp->GetCharacterBoundary(bytes.data(), 5, 9), 5);
  EXPECT_EQ(jp->GetCharacterBoundary(bytes.data(), 2, 2), 2);  // a lone lead byte at the end is whole
  EXPECT_EQ(roman->GetCharacterBoundary(bytes.data(), 5, 2), 2);
}

TEST(ScriptConverter, PlugInRecordPointsAtTheTables) {
  auto c = Converter(kScriptJapanese);
  ASSERT_TRUE(c);
  OLDBOXDataRecord record;
  c->GetOLDBOXData(&record);
  // Copies: the record is packed, so its fields cannot be bound to references.
  int16_t version = record.fVersion;
  const void* tables[] = {record.fToUnicode, record.fFromUnicode, record.fFourth, record.fAnsi};
  EXPECT_EQ(version, 1);
  EXPECT_EQ(tables[0], c->GetData()->GetToUnicodeTable());
  EXPECT_EQ(tables[1], c->GetData()->GetFromUnicodeTable());
  EXPECT_EQ(tables[2], c->GetData()->GetFourthTable());
  EXPECT_EQ(tables[3], c->GetData()->GetAnsiTable());
  EXPECT_EQ(std::string(static_cast<const char*>(tables[0]), 4), "toun");
  EXPECT_EQ(c->GetData()->GetBytesPerChar(), 2);
}

// ------------------------------------------------------------------------------------------------
// Choosing and reading data files

class ConverterFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = fs::temp_directory_path() / ("q7_ucvt_" + std::to_string(getpid()));
    fs::remove_all(fFolder);
    fs::create_directories(fFolder);
    std::ifstream in(LanguageSupportFile("mac_roman.ucvt"), std::ios::binary);
    fRoman.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(fRoman.size(), 44u);
  }
  void TearDown() override { fs::remove_all(fFolder); }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(fFolder / name, std::ios::binary) << content;
  }
  // The Roman file with byte 'A' reading as another character.
  std::string RomanReading(char16_t forA) {
    std::string data = fRoman;
    size_t toUnicode = (uint8_t(data[12]) << 24) | (uint8_t(data[13]) << 16) | (uint8_t(data[14]) << 8) |
                       uint8_t(data[15]);
    data[toUnicode + 12 + 2 * 'A'] = char(forA >> 8);
    data[toUnicode + 12 + 2 * 'A' + 1] = char(forA & 0xFF);
    return data;
  }
  VRefPtr<VUniToMacConverter> Create(kelp::sLONG script) {
    kelp::VFilePath folder(kelp::VString(fFolder.string() + "/"));
    return VRefPtr<VUniToMacConverter>::Adopt(VUniToMacConverter::CreateWithScript(script, folder));
  }

  fs::path fFolder;
  std::string fRoman;
};

TEST_F(ConverterFolder, TheFileWhoseNameBeginsWithMacWins) {
  Write("a_other.ucvt", RomanReading(u'X'));
  Write("mac_chosen.ucvt", RomanReading(u'Y'));
  Write("z_other.ucvt", RomanReading(u'Z'));
  Write("notes.txt", "not a conversion file");
  auto c = Create(kScriptRoman);
  ASSERT_TRUE(c);
  EXPECT_EQ(ToUnicode(*c, "A"), u"Y");

  // Without a "mac_" name, the first file by name.
  fs::remove(fFolder / "mac_chosen.ucvt");
  c = Create(kScriptRoman);
  ASSERT_TRUE(c);
  EXPECT_EQ(ToUnicode(*c, "A"), u"X");
}

TEST_F(ConverterFolder, DamagedFilesAndUnknownScriptsGiveNoConverter) {
  Write("mac_roman.ucvt", fRoman);
  EXPECT_TRUE(Create(kScriptRoman));
  EXPECT_FALSE(Create(99));

  struct Damage {
    const char* what;
    std::string content;
  } damages[] = {
      {"cut short", fRoman.substr(0, fRoman.size() / 2)},
      {"header only", fRoman.substr(0, 44)},
      {"wrong signature", "XCVT" + fRoman.substr(4)},
      {"table offset outside", fRoman.substr(0, 16) + std::string("\x7F\xFF\xFF\xFF", 4) + fRoman.substr(20)},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    Write("mac_roman.ucvt", d.content);
    EXPECT_FALSE(Create(kScriptRoman));
    EXPECT_EQ(kelp::GetLastError(), kelp::VE_OK);  // nothing left on the error stack
  }
  // A file that claims two bytes per character must hold the larger tables.
  std::string claimsDouble = fRoman;
  size_t fromUnicode = (uint8_t(claimsDouble[16]) << 24) | (uint8_t(claimsDouble[17]) << 16) |
                       (uint8_t(claimsDouble[18]) << 8) | uint8_t(claimsDouble[19]);
  claimsDouble[fromUnicode + 9] = 2;
  Write("mac_roman.ucvt", claimsDouble);
  EXPECT_FALSE(Create(kScriptRoman));

  EXPECT_FALSE(VRefPtr<VUniToMacConverter>::Adopt(
      VUniToMacConverter::CreateWithScript(kScriptRoman, kelp::VFilePath(kelp::VString("/no/such/folder/")))));
}

TEST(ScriptConverter, NoResourcesFolderGivesNoConverter) {
  std::optional<std::string> old;
  if (const char* v = std::getenv("Q7_RESOURCES")) old = v;
  setenv("Q7_RESOURCES", "/no/such/place", 1);
  EXPECT_FALSE(VRefPtr<VUniToMacConverter>::Adopt(VUniToMacConverter::CreateWithScript(kScriptRoman)));
  if (old) setenv("Q7_RESOURCES", old->c_str(), 1);
  else unsetenv("Q7_RESOURCES");
}

// ------------------------------------------------------------------------------------------------
// Dialects

TEST(ScriptConverter, ScriptOfADialect) {
  struct Case {
    kelp::sLONG dialect;
    kelp::sLONG script;
  } cases[] = {
      {0x0411, kScriptJapanese},     {0x0404, kScriptTradChinese}, {0x0804, kScriptSimpChinese},
      {0x0412, kScriptKorean},       {0x0419, kScriptCyrillic},    {0x0405, kScriptCentralEuroRoman},
      {0x0409, kScriptRoman},        {0x040C, kScriptRoman},
      {0x0C0C, kScriptRoman},        // French (Canada): through French
      {0x0819, kScriptCyrillic},     // Russian (Moldova): through Russian
      {0x0C01, kScriptArabic},       // Arabic (Egypt): through Arabic (Saudi Arabia)
      {0x042F, kScriptCyrillic},     // Macedonian
      {0x043F, kScriptCyrillic},     // Kazakh
      {0x0429, kScriptArabic},       // Persian
      {0x047F, kScriptRoman},        // no such language
  };
  for (const Case& k : cases) EXPECT_EQ(VUniToMacConverter::GetScriptFromDialect(k.dialect), k.script) << k.dialect;
}

TEST(ScriptConverter, TheSystemDialectComesFromTheEnvironment) {
  std::optional<std::string> old;
  if (const char* v = std::getenv("LC_ALL")) old = v;
  struct Case {
    const char* locale;
    kelp::sLONG script;
  } cases[] = {
      {"ja_JP.UTF-8", kScriptJapanese}, {"zh_TW.UTF-8", kScriptTradChinese}, {"zh_CN", kScriptSimpChinese},
      {"ru", kScriptCyrillic},          {"C", kScriptRoman},                 {"fr_FR@euro", kScriptRoman},
      {"mk_MK.UTF-8", kScriptCyrillic}, {"kk_KZ", kScriptCyrillic},          {"fa_IR.UTF-8", kScriptArabic},
  };
  for (const Case& k : cases) {
    setenv("LC_ALL", k.locale, 1);
    EXPECT_EQ(VUniToMacConverter::GetScriptFromDialect(0), k.script) << k.locale;
  }
  if (old) setenv("LC_ALL", old->c_str(), 1);
  else unsetenv("LC_ALL");
}

}  // namespace
