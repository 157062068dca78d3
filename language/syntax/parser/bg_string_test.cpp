// BGString: sharing and copy on write, searches and cuts, replacement and template tags.
#include "language/syntax/parser/bg_string.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/basalt/vstring.h"

namespace {

BGString S(const char16_t* text) {
  BGString s;
  s = text;
  return s;
}

std::u16string U(const BGString& s) { return std::u16string(s.CStr(), size_t(s.GetLength())); }

TEST(BGString, CopiesShareUntilOneChanges) {
  BGString a = S(u"abc");
  // The copy points at the same characters until one side is written; the += below moves b to a
  // private block and leaves a as it was.
  BGString b(a);
  EXPECT_EQ(a.CStr(), b.CStr());
  b += u'd';
  EXPECT_NE(a.CStr(), b.CStr());
  EXPECT_EQ(U(a), u"abc");
  EXPECT_EQ(U(b), u"abcd");
  EXPECT_EQ(b.CStr()[4], 0);  // NUL after the text
  a = a;  // assigning to itself changes nothing
  EXPECT_EQ(U(a), u"abc");
  // Appending a string to itself must read the old three units while the block grows, giving six.
  a += a;
  EXPECT_EQ(U(a), u"abcabc");
  BGString whole = a.Mid(0, 100);
  EXPECT_EQ(whole.CStr(), a.CStr());  // a cut covering everything shares
  EXPECT_EQ(a.Right(10).CStr(), a.CStr());
  BGString empty;
  EXPECT_EQ(empty.GetLength(), 0);
  EXPECT_EQ(empty.CStr()[0], 0);
}

TEST(BGString, GrowsPastSeveralCapacities) {
  BGString s;
  std::u16string expected;
  // The 3000 appends pass several block sizes; the later Insert on the copy must split it from s,
  // which keeps all 3000 units.
  for (int i = 0; i < 3000; ++i) {
    s += char16_t(u'a' + i % 26);
    expected += char16_t(u'a' + i % 26);
  }
  EXPECT_EQ(U(s), expected);
  BGString copy(s);
  copy.Insert(1500, u'!');
  EXPECT_EQ(copy.GetLength(), 3001);
  EXPECT_EQ(U(s), expected);
}

TEST(BGString, FindsAndCuts) {
  BGString s = S(u"[A]B");
  EXPECT_EQ(s.Find(u']', 0), 2);
  EXPECT_EQ(s.Find(u']', 4), -1);
  EXPECT_EQ(s.Find(u'x'), -1);
  // Mid(-3, 2) starts at 0 and takes two units, "[A"; Mid(9, 2) starts past the four units and
  // gives the empty string.
  EXPECT_EQ(U(s.Mid(-3, 2)), u"[A");
  EXPECT_EQ(U(s.Mid(1)), u"A]B");
  EXPECT_EQ(U(s.Mid(9, 2)), u"");
  EXPECT_EQ(U(s.Left(0)), u"");
  EXPECT_EQ(U(s.Left(2)), u"[A");
  EXPECT_EQ(U(s.Right(2)), u"]B");
  EXPECT_EQ(S(u"Hello World").FindNoCase(S(u"WORLD"), 0), 6);
  EXPECT_EQ(S(u"Hello").FindNoCase(S(u""), 3), 0);
  EXPECT_EQ(S(u"Hello").FindNoCase(S(u"l"), 9), -1);
  // An embedded NUL stops Find.
  BGString withNul;
  const char16_t chars[] = {u'a', 0, u'b'};
  // FromUniBlock takes a count, so the NUL at index 1 stays in the text and Find stops there
  // before reaching 'b'.
  withNul.FromUniBlock(chars, 3);
  EXPECT_EQ(withNul.Find(u'b'), -1);
}

TEST(BGString, EditsInPlace) {
  BGString s = S(u"aaa");
  // Scanning "aaa" from the left finds "aa" at 0, then only one 'a' is left, so one replacement
  // gives "ba".
  EXPECT_EQ(s.Replace(S(u"aa"), S(u"b")), 1);
  EXPECT_EQ(U(s), u"ba");
  s = u"x-y-z";
  EXPECT_EQ(s.Replace("-", "--"), 2);
  EXPECT_EQ(U(s), u"x--y--z");
  EXPECT_EQ(s.Replace(S(u""), S(u"q")), 0);
  // Delete answers the length before: 7 for "x--y--z"; index 9 is past the end and changes
  // nothing, and index -1 counts as 0 and removes the 'x'.
  EXPECT_EQ(s.Delete(1, 2), 7);
  EXPECT_EQ(U(s), u"xy--z");
  EXPECT_EQ(s.Delete(9, 2), 5);
  EXPECT_EQ(s.Delete(-1, 1), 5);
  EXPECT_EQ(U(s), u"y--z");
  EXPECT_EQ(s.Insert(99, u'!'), 5);
  EXPECT_EQ(U(s), u"y--z!");
  // Besides the space and the tab, the no-break space U+00A0 counts as white space; the trailing
  // space stays.
  s = u" \t\u00A0 text ";
  s.TrimLeft();
  EXPECT_EQ(U(s), u"text ");
}

TEST(BGString, FindsTemplateTags) {
  BGString text = S(u"<item;12>text</item>");
  int32_t number = 0;
  BGString content;
  EXPECT_EQ(text.FindTagContent(0, S(u"item"), number, content, false), text.GetLength());
  EXPECT_EQ(U(content), u"text");
  EXPECT_EQ(number, 12);

  int32_t length = 0;
  EXPECT_EQ(S(u"<items>").FindTag(0, S(u"item"), length, false, number, false), -1);
  EXPECT_EQ(length, 0);
  // "<item;1;2>" with two numbers is not taken, so the search goes on to "<ITEM>" at index 10, six
  // units long, letter case ignored.
  EXPECT_EQ(S(u"<item;1;2><ITEM>").FindTag(0, S(u"item"), length, false, number, false), 10);
  EXPECT_EQ(length, 6);
  EXPECT_EQ(S(u"ab<!--x-->").FindTag(0, S(u"x"), length, false, number, true), 2);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(S(u"<!--x>").FindTag(0, S(u"x"), length, false, number, true), -1);
  EXPECT_EQ(S(u"<a>open").FindTagContent(0, S(u"a"), number, content, false), -2);
  EXPECT_EQ(S(u"none").FindTagContent(0, S(u"a"), number, content, false), -1);
}

TEST(BGString, ComparesAndSearchesRawText) {
  EXPECT_EQ(BGstrcmp(u"abc", u"abd"), -1);
  EXPECT_EQ(BGstrcmp(u"abd", u"abc"), 1);
  // The comparison stops at the end of its second argument, so a longer first text with the same
  // start compares equal, while a shorter one compares lower.
  EXPECT_EQ(BGstrcmp(u"abcdef", u"abc"), 0);  // stops at the end of the second
  EXPECT_EQ(BGstrcmp(u"ab", u"abc"), -1);
  const char16_t* text = u"hello world";
  EXPECT_EQ(BGstrstr(text, u"world"), text + 6);
  EXPECT_EQ(BGstrstr(text, u""), text);
  EXPECT_EQ(BGstrstr(text, u"worlds"), nullptr);
}

TEST(BGString, ConvertsFromVString) {
  kelp::VString text("caf\u00E9");
  BGString s(text);
  EXPECT_EQ(s.ToVString(), text);
}

}  // namespace
