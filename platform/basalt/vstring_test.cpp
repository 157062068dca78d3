#include "platform/basalt/vstring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace kelp;

TEST(StringStorage, CopiesShareTheBufferUntilWritten) {
  VString a("shared text");
  VString b = a;
  EXPECT_EQ(a.GetBuffer(), b.GetBuffer());
  EXPECT_EQ(a.GetBuffer()->fRefCount.load(), 2);

  b.AppendUTF8("!");
  EXPECT_NE(a.GetBuffer(), b.GetBuffer());
  EXPECT_EQ(a, VString("shared text"));
  EXPECT_EQ(b, VString("shared text!"));
  EXPECT_EQ(a.GetBuffer()->fRefCount.load(), 1);

  // Every mutator detaches, not only append.
  VString c = a;
  c.Remove(0, 7);
  VString d = a;
  d.Truncate(6);
  VString e = a;
  e.FromUTF8("other");
  EXPECT_EQ(a, VString("shared text"));
  EXPECT_EQ(c, VString("text"));
  EXPECT_EQ(d, VString("shared"));
  EXPECT_EQ(e, VString("other"));
}

TEST(StringStorage, AdoptedBufferIsSharedWithItsHolder) {
  // A holder of a raw buffer reference (as the language's inline strings are) and a VString share it.
  VString s("abc");
  VStringBuffer* held = s.RetainBuffer();
  {
    VString view(held, 3);  // adopts the reference taken above
    EXPECT_EQ(view, s);
    EXPECT_EQ(held->fRefCount.load(), 2);
  }
  EXPECT_EQ(s.GetBuffer()->fRefCount.load(), 1);
}

TEST(StringStorage, EditingOperations) {
  VString s("hello world");
  s.Replace("there", 6, 5);
  EXPECT_EQ(s, VString("hello there"));
  s.Insert(">> ", 0);
  EXPECT_EQ(s, VString(">> hello there"));
  EXPECT_EQ(s.Find("hello"), 3);
  EXPECT_EQ(s.Find("x"), -1);
  EXPECT_EQ(s.FindLast("e"), 13);
  EXPECT_EQ(s.ReplaceAll("e", "E"), 3);
  EXPECT_EQ(s, VString(">> hEllo thErE"));
  EXPECT_EQ(s.SubString(3, 5), VString("hEllo"));
  // Out-of-range positions clamp instead of failing.
  EXPECT_EQ(s.SubString(100, 5), VString());
  s.Remove(-5, 3);
  EXPECT_EQ(s, VString("hEllo thErE"));
  EXPECT_EQ(s.GetUniChar(s.GetLength()), 0);
  // Appending a string to itself reads the old contents.
  VString twice("ab");
  twice.AppendString(twice);
  EXPECT_EQ(twice, VString("abab"));
  twice.AppendUniChars(twice.GetCPointer() + 1, 2);
  EXPECT_EQ(twice, VString("ababba"));
}

TEST(StringStorage, ConcurrentCopiesOfOneStringAreSafe) {
  VString shared("counted across threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        VString copy = shared;
        copy.AppendUniChar(u'x');
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.GetBuffer()->fRefCount.load(), 1);
}

TEST(StringNumbers, GetLong8) {
  struct Case {
    const char* text;
    sLONG8 value;
  } cases[] = {{"42", 42}, {"  -17xyz", -17}, {"+5", 5}, {"", 0}, {"abc", 0},
               {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", 0}, {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(VString(c.text).GetLong8(), c.value) << c.text;
}

TEST(StringCollation, ComparesLinguistically) {
  // Case and accents by strength; binary order for Strict.
  EXPECT_EQ(VString("abc").CompareTo("ABC", CompareOptions::Diacritical), 0);
  EXPECT_NE(VString("\xC3\xA9t\xC3\xA9").CompareTo("ete", CompareOptions::Diacritical), 0);
  EXPECT_EQ(VString("\xC3\xA9t\xC3\xA9").CompareTo("ETE", CompareOptions::Insensitive), 0);
  EXPECT_NE(VString("abc").CompareTo("ABC", CompareOptions::Strict), 0);
  // Linguistic order puts accented letters with their base letter, unlike code-unit order.
  EXPECT_LT(VString("\xC3\xA9" "a").CompareTo("f", CompareOptions::Diacritical), 0);
  EXPECT_GT(VString("\xC3\xA9" "a").CompareTo("f", CompareOptions::Strict), 0);
  // Composed and decomposed forms of one text are equal to the collator.
  EXPECT_EQ(VString("e\xCC\x81").CompareTo("\xC3\xA9", CompareOptions::Diacritical), 0);
}

TEST(StringCase, MapsNonASCIIText) {
  EXPECT_EQ(VString("stra\xC3\x9F" "e").ToUpperCase(), VString("STRASSE"));
  EXPECT_EQ(VString("\xC3\x89T\xC3\x89").ToLowerCase(), VString("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(VString("\xCE\xA3\xCE\x99\xCE\xA3").ToLowerCase().ToUTF8(), "\xCF\x83\xCE\xB9\xCF\x82");  // final sigma
  EXPECT_EQ(VString("\xF0\x90\x90\xA8").ToUpperCase().ToUTF8(), "\xF0\x90\x90\x80");  // Deseret, a surrogate pair
}

TEST(StringNormalization, ComposesAndDecomposes) {
  VString decomposed("e\xCC\x81");
  VString composed("\xC3\xA9");
  EXPECT_EQ(decomposed.Composed(), composed);
  EXPECT_EQ(composed.Decomposed(), decomposed);
  VString plain("plain");
  EXPECT_EQ(plain.Composed().GetBuffer(), plain.GetBuffer());  // already normalised: shared, not copied
}

TEST(StringEncodings, RoundTripsThroughByteEncodings) {
  struct Case {
    CharSet charSet;
    const char* utf8;
    std::string bytes;
  } cases[] = {
      {CharSet::MacRoman, "caf\xC3\xA9 \xE2\x80\xA0", std::string("caf\x8E \xA0")},
      {CharSet::Windows1252, "\xE2\x82\xAC" "5", std::string("\x80" "5")},
      {CharSet::ISO8859_1, "\xC3\xBF", std::string("\xFF")},
      {CharSet::ShiftJIS, "\xE6\x97\xA5\xE6\x9C\xAC", std::string("\x93\xFA\x96\x7B")},
      {CharSet::UTF16BE, "A\xF0\x9F\x98\x80", std::string("\x00" "A" "\xD8\x3D\xDE\x00", 6)},
      {CharSet::UTF16LE, "A", std::string("A\x00", 2)},
      {CharSet::UTF8, "\xC3\xA9", std::string("\xC3\xA9")},
  };
  for (const auto& c : cases) {
    std::string bytes;
    EXPECT_TRUE(VString(c.utf8).ToBytes(bytes, c.charSet)) << int(c.charSet);
    EXPECT_EQ(bytes, c.bytes) << int(c.charSet);
    VString back;
    EXPECT_TRUE(back.FromBytes(c.bytes.data(), c.bytes.size(), c.charSet)) << int(c.charSet);
    EXPECT_EQ(back.ToUTF8(), c.utf8) << int(c.charSet);
  }
}

TEST(StringEncodings, ReportsLossyConversions) {
  std::string bytes;
  EXPECT_FALSE(VString("\xE6\x97\xA5").ToBytes(bytes, CharSet::MacRoman));  // no such character
  EXPECT_FALSE(bytes.empty());  // the substitute was written
  VString s;
  EXPECT_FALSE(s.FromBytes("\x81", 1, CharSet::ShiftJIS));  // a lead byte without its trail byte
  EXPECT_EQ(s.GetLength(), 1);
  EXPECT_FALSE(s.FromBytes("\xC3", 1, CharSet::UTF8));
  EXPECT_FALSE(s.FromBytes("\x80", 1, CharSet::ASCII));
}

TEST(StringStorage, UTF8OfEveryLengthAroundTheWordSteps) {
  // ASCII and non-ASCII texts of lengths around the eight-byte steps, a non-ASCII byte at each place.
  for (size_t length = 0; length <= 17; ++length) {
    for (size_t odd = 0; odd <= length; ++odd) {
      std::string utf8(length, 'a');
      if (odd < length) utf8.replace(odd, 1, "\xC3\xA9");
      VString text(utf8);
      EXPECT_EQ(text.GetLength(), VIndex(length));
      EXPECT_EQ(text.ToUTF8(), utf8);
      if (odd < length) {
        EXPECT_EQ(text.GetCPointer()[odd], u'\u00e9');
      }
      // Rewriting a string whose buffer is shared leaves the other holder alone.
      VString copy = text;
      text.FromUTF8("xyz");
      EXPECT_EQ(copy.ToUTF8(), utf8);
      EXPECT_EQ(text.AppendUTF8(utf8).ToUTF8(), "xyz" + utf8);
    }
  }
  VString invalid;
  EXPECT_FALSE(invalid.FromUTF8("a\xFF"));
  EXPECT_TRUE(invalid.FromUTF8("ab"));
  EXPECT_EQ(invalid.ToUTF8(), "ab");
}
