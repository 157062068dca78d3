#include "core/text/byte_strings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/text/legacy_handles.h"
#include "platform/basalt/vstring.h"

using kelp::VString;

namespace {

// A byte string from text (at most 255 bytes).
struct PStr {
  unsigned char bytes[256];
  explicit PStr(const std::string& s) {
    bytes[0] = uint8_t(s.size());
    std::memcpy(bytes + 1, s.data(), s.size());
  }
  std::string Str() const { return std::string(reinterpret_cast<const char*>(bytes + 1), bytes[0]); }
};

std::string Text(const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

char** HandleOf(const std::string& bytes) {
  char** h = nouvhandle(int64_t(bytes.size()));
  std::memcpy(*h, bytes.data(), bytes.size());
  return h;
}

// The bytes of a handle, freeing it; "<null>" for a null handle.
std::string Take(char** h) {
  if (!h) return "<null>";
  std::string s(*h, size_t(gethsize(h)));
  effhandle(h);
  return s;
}

// Output of a command run by the shell on loopback data only (the peer programs of these tests).
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace

TEST(ByteStrings, DeletingComparingAndFinding) {
  PStr s("abcdef");
  EXPECT_EQ(pstrdelete(s.bytes, 4, 10), 3);
  EXPECT_EQ(s.Str(), "abc");
  EXPECT_EQ(pstrdelete(s.bytes, 2, 1), 2);
  EXPECT_EQ(s.Str(), "ac");
  EXPECT_EQ(pstrdelete(s.bytes, 0, 1), 2);
  EXPECT_EQ(pstrdelete(s.bytes, 3, 1), 2);

  EXPECT_LT(pstrcmp(PStr("abc").bytes, PStr("abd").bytes), 0);
  EXPECT_GT(pstrcmp(PStr("ab\xFF").bytes, PStr("abc").bytes), 0);  // bytes compare unsigned
  EXPECT_EQ(pstrcmp(PStr("ab").bytes, PStr("abcd").bytes), -2);
  EXPECT_EQ(pstrcmp(PStr("").bytes, PStr("").bytes), 0);

  EXPECT_EQ(pstrpos(PStr("cd").bytes, PStr("abcdcd").bytes), 3);
  EXPECT_EQ(pstrpos(PStr("x").bytes, PStr("abc").bytes), 0);
  EXPECT_EQ(pstrpos(PStr("").bytes, PStr("abc").bytes), 1);
  EXPECT_EQ(pstrpos(PStr("abcd").bytes, PStr("abc").bytes), 0);
}

TEST(ByteStrings, ConcatenationNeverPasses255Bytes) {
  std::string x(200, 'x'), y(200, 'y');
  PStr a(x), b(y), out("");
  pstrconcat(out.bytes, a.bytes, b.bytes);
  EXPECT_EQ(out.Str(), x + std::string(55, 'y'));
  // Into the second: it stays whole, the first goes in front as far as it fits.
  pstrconcat(b.bytes, a.bytes, b.bytes);
  EXPECT_EQ(b.Str(), std::string(55, 'x') + y);
  // Into the first: the second is appended and cut.
  PStr c(y);
  pstrconcat(a.bytes, a.bytes, PStr("12").bytes);
  EXPECT_EQ(a.Str(), x + "12");
  pstrconcat(c.bytes, c.bytes, c.bytes);
  EXPECT_EQ(c.Str(), std::string(255, 'y'));

  PStr d("dest");
  p2cConcat(d.bytes, 256, {PStr("<").bytes, d.bytes, '>', 33, -1, 'z'});
  EXPECT_EQ(d.Str(), "<dest>!");  // the list ends at −1
  p2cConcat(d.bytes, 4, {d.bytes, d.bytes, -1});
  EXPECT_EQ(d.Str(), "<de");  // cut to size − 1

  PStr copy("");
  p2cCopy(copy.bytes, 256, PStr("abcdef").bytes, 3, 2);
  EXPECT_EQ(copy.Str(), "cd");
  p2cCopy(copy.bytes, 256, PStr("abcdef").bytes, 5, 9);
  EXPECT_EQ(copy.Str(), "ef");
  p2cCopy(copy.bytes, 3, PStr("abcdef").bytes, 1, 6);
  EXPECT_EQ(copy.Str(), "ab");
  p2cCopy(copy.bytes, 256, PStr("abc").bytes, 7, 1);
  EXPECT_EQ(copy.Str(), "");
}

TEST(ByteStrings, CStrings) {
  PStr s("hello");
  p2cStr(s.bytes);
  EXPECT_STREQ(reinterpret_cast<char*>(s.bytes), "hello");
  c2pStr(reinterpret_cast<char*>(s.bytes));
  EXPECT_EQ(s.Str(), "hello");
  std::string longer(300, 'q');
  std::vector<char> buffer(longer.begin(), longer.end());
  buffer.push_back(0);
  c2pStr(buffer.data());
  EXPECT_EQ(uint8_t(buffer[0]), 300 % 256);
  unsigned char out[256];
  c2pStrCopy(longer.c_str(), out);
  EXPECT_EQ(out[0], 255);
}

TEST(ByteStrings, IntegerAndHexadecimalTexts) {
  unsigned char out[16];
  const std::pair<int32_t, const char*> texts[] = {{0, "0"}, {INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"},
                                                   {-42, "-42"}};
  for (auto [value, text] : texts) {
    strint(value, out);
    EXPECT_EQ(Text(out), text);
  }
  int64_t wide = (int64_t(1) << 32) + 7;
  strlong8(&wide, out);
  EXPECT_EQ(Text(out), "7");

  const std::pair<const char*, int32_t> parsed[] = {{"", 0},      {"a1b2", 12},     {"1-2", -12}, {"--5", 5},
                                                    {"-7 kg", -7}, {"4294967297", 1}, {"x", 0}};
  for (auto [text, value] : parsed) {
    EXPECT_EQ(evalint(PStr(text).bytes), value) << text;
    int64_t v;
    evalllong(PStr(text).bytes, &v);
    EXPECT_EQ(v, value) << text;
  }

  char hex[9];
  CharToHex(0xA5, hex);
  EXPECT_STREQ(hex, "A5");
  ShortToHex(0x1F, hex);
  EXPECT_STREQ(hex, "001F");
  LongToHex(0xDEADBEEF, hex);
  EXPECT_STREQ(hex, "DEADBEEF");
}

TEST(ByteStrings, AsciiComparisonAndSearch) {
  EXPECT_TRUE(EqualASCIIString(VString("Abc"), VString("aBC")));
  EXPECT_FALSE(EqualASCIIString(VString("é"), VString("É")));  // only A-Z fold
  EXPECT_FALSE(EqualASCIIString(VString(""), VString("")));
  EXPECT_FALSE(EqualASCIIString(VString("ab"), "abc"));
  EXPECT_TRUE(EqualASCIIString(VString("Content-Type"), "content-type"));
  EXPECT_TRUE(EqualASCIIString(u"GET", "get"));
  EXPECT_FALSE(EqualASCIIString(u"[", "{"));  // '[' is not a letter: never folded

  EXPECT_EQ(FindASCIIString(VString("hello WORLD"), "world"), 7);
  EXPECT_EQ(FindASCIIString(VString("aaaab"), VString("AAAB")), 2);  // a partial match falls back
  EXPECT_EQ(FindASCIIString(u"abababc", "ABABC"), 3);
  EXPECT_EQ(FindASCIIString(VString("abc"), ""), 1);
  EXPECT_EQ(FindASCIIString(VString("ab"), "abc"), 0);
  EXPECT_EQ(FindASCIIString(VString("abc"), "x"), 0);
}

TEST(ByteStrings, Base64RoundTripsAndRefusesWhatIsNotBase64) {
  std::mt19937 random(3);
  for (size_t n : {0, 1, 2, 3, 4, 5, 57, 1000}) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = char(random());
    char** h = HandleOf(bytes);
    char** text = Base64Encode(h, true);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(gethsize(text), int64_t((n + 2) / 3 * 4));
    EXPECT_EQ(Take(Base64Decode(text)), bytes);
    effhandle(text);
    effhandle(h);
  }
  EXPECT_EQ(Take(Base64Encode(nullptr, false)), "");
  EXPECT_EQ(Take(Base64Decode(nullptr)), "");
  EXPECT_EQ(Take(Base64Encode(HandleOf("Ma"), false)), "TWE=");

  const std::pair<const char*, const char*> decoded[] = {
      {"TWE=", "Ma"},    {"TWE", "Ma"},   {"TWFu", "Man"}, {"TW\r\nFu", "Man"}, {"TQ==", "M"},
      {"TQ=", "<null>"}, {"T", "<null>"}, {"TW!u", "<null>"}, {"TQ==TWFu", "<null>"}, {"=TWE", "<null>"},
  };
  for (auto [text, bytes] : decoded) {
    char** h = HandleOf(text);
    EXPECT_EQ(Take(Base64Decode(h)), bytes) << text;
    effhandle(h);
  }
}

// coreutils' base64 is the peer: its text (with its line breaks) decodes, and ours equals its text.
TEST(ByteStrings, Base64AgreesWithCoreutils) {
  if (std::system("command -v base64 >/dev/null 2>&1") != 0) GTEST_SKIP() << "base64 is not installed";
  std::string bytes;
  for (int i = 0; i < 700; ++i) bytes.push_back(char(i * 37));
  char path[] = "/tmp/q7_base64_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  std::string wrapped = RunCommand(std::string("base64 ") + path);  // lines of 76 characters
  std::string flat = RunCommand(std::string("base64 -w 0 ") + path);
  std::remove(path);
  ASSERT_FALSE(flat.empty());

  char** h = HandleOf(bytes);
  EXPECT_EQ(Take(Base64Encode(h, false)), flat);
  effhandle(h);
  h = HandleOf(wrapped);
  EXPECT_EQ(Take(Base64Decode(h)), bytes);
  effhandle(h);
}

TEST(ByteStrings, Checksums) {
  const uint8_t words[] = {0x01, 0x02, 0x10, 0x20, 0xFF};
  uint16_t expected = uint16_t(0x0201 ^ 0x2010);  // machine order; the odd last byte is left out
  EXPECT_EQ(checksum(words, 5), expected);
  EXPECT_EQ(checksum(words, 65536 + 2), 0x0201);  // the length is taken modulo 65,536
  EXPECT_EQ(checksum(words, 1), 0);

  const uint8_t packet[] = {0, 0, 0, 1};
  EXPECT_EQ(ChecksumPacket(0, packet, 4), 2u);
  const uint8_t more[] = {0x80, 0, 0, 0, 3};
  // Word 0x80000000 rotates into 1; then byte 3: (1 xor 3) rotated = 4.
  EXPECT_EQ(ChecksumPacket(0, more, 5), 4u);
  EXPECT_EQ(ChecksumPacket(0x12345678, packet, 0), 0x12345678u);
}

TEST(ByteStrings, DocumentTextForm) {
  const uint8_t a5 = 0xA5;
  char text[2];
  xtranstab(&a5, 1, text);
  EXPECT_EQ(std::string(text, 2), "JE");
  uint8_t back = 0;
  xdetranstab("JE", 1, &back);
  EXPECT_EQ(back, 0xA5);
  uint8_t all[256], decoded[256];
  char encoded[512];
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  xtranstab(all, 256, encoded);
  for (char c : encoded) EXPECT_TRUE(c >= '@' && c <= 'O');
  xdetranstab(encoded, 256, decoded);
  EXPECT_EQ(std::memcmp(all, decoded, 256), 0);
}

TEST(ByteStrings, FreeRunsInBitmapPages) {
  uint8_t page[kBitmapPageBytes] = {};
  page[0] = 0x01;
  int32_t run = 0;
  EXPECT_EQ(findplace_findbitrange(page, &run, 8), 1);
  EXPECT_GE(run, 8);

  // A run that began on the previous page.
  std::memset(page, 0, sizeof page);
  page[1] = 0x01;  // unit 8 used
  run = 3;
  EXPECT_EQ(findplace_findbitrange(page, &run, 10), -1);
  EXPECT_EQ(run, 11);

  // Too short everywhere: the run that ends the page, to carry on.
  std::memset(page, 0xFF, sizeof page);
  page[kBitmapPageBytes - 1] = 0x0F;  // the last four units are free
  run = 0;
  EXPECT_EQ(findplace_findbitrange(page, &run, 10), 4092);
  EXPECT_EQ(run, 4);

  // A run long enough that a whole used word follows is found, not forgotten.
  std::memset(page, 0xFF, sizeof page);
  page[2] = 0x00;
  page[3] = 0x01;  // units 16..23 free, unit 24 used; the next word all used
  run = 0;
  EXPECT_EQ(findplace_findbitrange(page, &run, 8), 16);
  EXPECT_EQ(run, 8);
  std::memset(page, 0xFF, sizeof page);
  page[3] = 0x00;  // units 24..31 free, then a word of used units
  run = 0;
  EXPECT_EQ(findplace_findbitrange(page, &run, 8), 24);
  EXPECT_EQ(run, 8);
}
