// The tag processor on real method code: value tags escaped by their kind, the raw marker, dollar
// forms, code tags sharing the page's local variables, tags left unclosed or empty, the error list,
// the bound on passes, and data holding tags shown as text, never run.
#include <gtest/gtest.h>

#include <string>

#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"
#include "testing/harness/language_harness.h"
#include "web/tags_parser.h"

namespace {

using kelp::VString;

class TagsParser : public ::testing::Test {
 protected:
  VLanguageHarness fHarness;

  void SetUp() override {
    ASSERT_TRUE(fHarness.AddMethod("Setup",
                                   "vBold:=\"<b>\"\r"
                                   "vTrue:=True\r"
                                   "vFalse:=False\r"
                                   "vReal:=3.5\r"
                                   "vLong:=42\r"
                                   "vNext:=\"<!--#Q7VAR vLong-->\"\r"
                                   "vCode:=\"<!--#Q7CODE vHit:=1-->\"\r"
                                   "vDollar:=\"$Q7EVAL(vHit:=2)\"\r"
                                   "vHit:=0\r"));
    ASSERT_EQ(fHarness.Run("Setup"), 0) << fHarness.ErrorsText();
    ASSERT_EQ(fHarness.ErrorsText(), "none");
    SetText("vRaw", u"\x01<b>");
    SetText("vAccent", u"\u00E9~");
    ChampVar picture;
    BuildEmptyCV(kCV_Picture, 0, picture);
    CVSet<kelp::VPicture*>(picture, kCVOff_Payload, new kelp::VPicture(std::string("\x89PNG\r\n\x1a\n", 8)));
    fHarness.SetVar("vPicture", picture);
    effcv(picture);
  }

  void SetText(const std::string& name, const std::u16string& text) {
    ChampVar cell;
    VStringToCV(VString(std::u16string_view(text)), cell);
    fHarness.SetVar(name, cell);
    effcv(cell);
  }

  std::string Render(const std::string& page, VQ7TagsParser* given = nullptr) {
    VQ7TagsParser own(fHarness.GetContext(), nullptr, false, nullptr);
    VQ7TagsParser& parser = given ? *given : own;
    VString output;
    kelp::VError error = parser.Parse(VString(page), output);
    if (error != kelp::VE_OK) return "error " + std::to_string(error);
    return output.ToUTF8();
  }
};

TEST_F(TagsParser, ValueTagsAreEscapedByTheirKind) {
  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {"plain <!-- comment --> text", "plain <!-- comment --> text"},
      {"[<!--#Q7VAR vBold-->]", "[&lt;b&gt;]"},
      {"[<!--Q7VAR vBold -->]", "[&lt;b&gt;]"},  // without "#", trailing spaces
      {"[<!--#q7var vBold-->]", "[&lt;b&gt;]"},  // names without case
      {"[<!--#Q7HTMLVAR vBold-->]", "[<b>]"},
      {"[<!--#Q7HTML vBold-->]", "[<b>]"},
      {"[<!--#Q7TEXT vBold-->]", "[&lt;b&gt;]"},
      {"[<!--#Q7VAR vRaw-->]", "[<b>]"},              // the raw marker lets the value through
      {"[<!--#Q7TEXT vRaw-->]", "[\x01&lt;b&gt;]"},   // ... but never through the text tag
      {"[<!--#Q7VAR vTrue--><!--#Q7VAR vFalse-->]", "[10]"},
      {"[<!--#Q7VAR vReal-->|<!--#Q7VAR vLong-->]", "[3.5|42]"},
      {"[<!--#Q7VAR \"a='b'\"+\"%\"-->]", "[a&#61;&#39;b&#39;&#37;]"},
      {"[<!--#Q7EVAL 1+2-->]", "[3]"},
      {"[<!--#Q7VAR vPicture-->]", "[]"},  // a picture outside a web request: nothing
      {"[<!--#Q7EVAL vSet:=5--><!--#Q7VAR vSet-->]", "[5]"},  // an assignment writes nothing
      {"[$Q7EVAL(\"a)b\")]", "[a)b]"},                       // a parenthesis in a string
      {"[$Q7TEXT(\"<\")|$Q7HTML(\"<i>\")]", "[&lt;|<i>]"},
      {"[<!--#Q7CODE $x:=\"hi\"+\"!\"\r$y:=$x+\"?\"-->(<!--#Q7VAR $x-->,<!--#Q7VAR $y-->)]", "[(hi!,hi!?)]"},
      {"[<!--#Q7CODE\n$x:=7\n-->(<!--#Q7VAR $x-->)]", "[(7)]"},
      // An empty tag ends the segment's work for the pass.
      {"<!--#Q7VAR   -->x<!--#Q7VAR vLong-->", "x<!--#Q7VAR vLong-->"},
      // Tags shown but never parsed again: a raw value holding a tag is written as it stands.
      {"[<!--#Q7HTMLVAR vNext-->]", "[<!--#Q7VAR vLong-->]"},
      {"[<!--#Q7VAR vNext-->]", "[&lt;!--#Q7VAR vLong--&gt;]"},
  };
  for (const Case& test : cases) EXPECT_EQ(Render(test.page), test.expected) << test.page;
}

TEST_F(TagsParser, FailingTagsLeaveAMessageAndTheRestOfThePage) {
  EXPECT_EQ(Render("a<!--#Q7VAR vNope-->b"), "a&lt;!--#Q7VAR vNope--&gt; : Undefined" "b");
  EXPECT_EQ(Render("a<!--Q7HTML )(-->b"), "a&lt;!--#Q7HTML )(--&gt; : Undefined" "b");
  // No comment end: the text before, the message, then the rest untouched.
  EXPECT_EQ(Render("a<!--#Q7VAR vLong-->b<!--#Q7VAR vLong c"),
            "a42b&lt;!--#Q7VAR  ... : The closing --&gt; is missing.<!--#Q7VAR vLong c");
  EXPECT_EQ(Render("a$Q7EVAL(1+(2) <!--#Q7VAR vLong-->"),
            "aERROR: The closing ')' is missing.$Q7EVAL(1+(2) <!--#Q7VAR vLong-->");

  // Two failing evaluations are both collected, in order; a failing value tag adds nothing.
  VQ7TagsParser parser(fHarness.GetContext(), nullptr, false, nullptr);
  std::string page = Render("<!--#Q7EVAL \"a\"-1--><!--#Q7VAR vNope--><!--#Q7EVAL vLong-\"b\"-->", &parser);
  ASSERT_EQ(parser.GetErrors().size(), 2u) << page;
  EXPECT_NE(parser.GetErrors()[0], 0);
  EXPECT_NE(parser.GetErrors()[1], 0);
  EXPECT_NE(page.find("&lt;!--#Q7EVAL &quot;a&quot;-1--&gt; : "), std::string::npos) << page;
}

TEST_F(TagsParser, DataHoldingTagsIsShownNeverRun) {
  // A value holding a code tag or a dollar form, written raw: shown, and the variable it would set
  // stays as it was.
  EXPECT_EQ(Render("<!--#Q7HTMLVAR vCode-->|<!--#Q7EVAL vDollar-->|<!--#Q7HTML vDollar-->"),
            "<!--#Q7CODE vHit:=1-->|$Q7EVAL(vHit:=2)|$Q7EVAL(vHit:=2)");
  EXPECT_EQ(fHarness.Var("vHit"), "0r");
  // A code tag producing a dollar form in a later tag's value: still text.
  EXPECT_EQ(Render("<!--#Q7CODE vOut:=\"$Q7\"+\"EVAL(vHit:=3)\"--><!--#Q7HTML vOut-->"), "$Q7EVAL(vHit:=3)");
  EXPECT_EQ(fHarness.Var("vHit"), "0r");
}

TEST_F(TagsParser, NumericReferencesFollowTheCharacterSet) {
  VQ7TagsParser numeric(fHarness.GetContext(), nullptr, false, nullptr);
  numeric.SetCharSet(1005, false);
  EXPECT_EQ(Render("<!--#Q7VAR vAccent-->", &numeric), "&#233;&#126;");
  VQ7TagsParser utf8(fHarness.GetContext(), nullptr, false, nullptr);
  EXPECT_EQ(Render("<!--#Q7VAR vAccent-->", &utf8), "\xC3\xA9~");
}

TEST_F(TagsParser, IncludesNeedAFolderToStartFrom) {
  // The harness's database has no structure file: there is no folder to include from.
  EXPECT_EQ(Render("<!--#Q7INCLUDE part.html-->"),
            "&lt;!--Q7INCLUDE part.html--&gt; : The file cannot be included.");
}

TEST(TagsParserText, FindAndEscape) {
  std::u16string text = u"aaAB-x--->";
  EXPECT_EQ(_FindSomethingInString(text.data(), text.size(), "aab", 3), 1);
  EXPECT_EQ(_FindSomethingInString(text.data(), text.size(), "-->", 3), 7);
  EXPECT_EQ(_FindSomethingInString(text.data(), text.size(), "", 0), -1);
  EXPECT_EQ(_FindSomethingInString(text.data(), 2, "aab", 3), -1);
  EXPECT_TRUE(AsciiBeginsWith(text.data(), text.size(), "AAab", 4));
  EXPECT_FALSE(AsciiBeginsWith(text.data(), 3, "aaab", 4));
  std::u16string out;
  std::u16string raw = std::u16string(1, kRawValueMarker) + u"<b>" + char16_t(0) + u"rest";
  VStringWithHtmlEscape(raw.data(), raw.size(), out, 7, true, false);
  EXPECT_EQ(out, u"<b>");
}

}  // namespace
