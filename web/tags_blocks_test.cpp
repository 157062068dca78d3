// IF blocks and loops of the tag processor on the data commands' test database: tables of templates
// for every block and loop kind with their messages and nesting errors, a table loop over a
// selection that leaves no record loaded, and block tags inside produced text never run.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/record_test_database.h"
#include "web/tags_parser.h"

namespace {

using kelp::VString;

class TagsBlocks : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    VLanguageHarness& harness = fData->Harness();
    ASSERT_TRUE(harness.AddMethod("Three", "vStep:=$1\n$0:=($1<3)"));
    ASSERT_TRUE(harness.AddMethod("Fails", "$0:=True\nt:=\"a\"\nr:=t-1"));
    harness.DefineArray("aList", kCV_LongintArray, 5);
    harness.DefineArray("aPair", kCV_LongintArray, 2);
    ASSERT_EQ(fData->Run("aList{1}:=10\naList{2}:=20\naList{3}:=30\naList{4}:=40\naList{5}:=50\n"
                         "pList:=->aList\nvTrue:=True\nvFalse:=False\nvLong:=42\nvStep:=-1\n"
                         "vLoopTag:=\"<!--#Q7LOOP Three-->z<!--#Q7ENDLOOP--><!--#Q7IF True-->i<!--#Q7ENDIF-->\""),
              "undefined | none");
  }
  void TearDown() override { fData.reset(); }

  std::string Render(const std::string& page) {
    VQ7TagsParser parser(fData->Harness().GetContext(), nullptr, false, nullptr);
    VString output;
    kelp::VError error = parser.Parse(VString(page), output);
    if (error != kelp::VE_OK) return "error " + std::to_string(error);
    return output.ToUTF8();
  }
  std::string Value(const std::string& expression) { return fData->Run("$0:=" + expression); }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

struct Case {
  const char* page;
  const char* expected;
};

TEST_F(TagsBlocks, IfBlocksChooseOneBranch) {
  const Case cases[] = {
      {"a<!--#Q7IF vTrue-->yes<!--#Q7ENDIF-->b", "ayesb"},
      {"a<!--#Q7IF vFalse-->yes<!--#Q7ENDIF-->b", "ab"},
      {"<!--q7if vTrue -->lower<!--Q7endif-->", "lower"},
      {"<!--#Q7IF vFalse-->1<!--#Q7ELSE-->2<!--#Q7ENDIF-->", "2"},
      {"<!--#Q7IF vFalse-->1<!--#Q7ELSEIF vFalse-->2<!--#Q7ELSEIF vTrue-->3<!--#Q7ELSEIF vTrue-->4<!--#Q7ELSE-->5"
       "<!--#Q7ENDIF-->",
       "3"},
      {"<!--#Q7IF vTrue-->1<!--#Q7ELSEIF vTrue-->2<!--#Q7ENDIF-->", "1"},
      // Tags run inside the chosen branch only.
      {"<!--#Q7IF vTrue--><!--#Q7VAR vLong--><!--#Q7ELSE--><!--#Q7CODE vLong:=0--><!--#Q7ENDIF-->,<!--#Q7VAR vLong-->",
       "42,42"},
      // Nested blocks, in either branch.
      {"<!--#Q7IF vTrue-->[<!--#Q7IF vFalse-->no<!--#Q7ELSE-->in<!--#Q7IF vTrue-->!<!--#Q7ENDIF--><!--#Q7ENDIF-->]"
       "<!--#Q7ELSE-->out<!--#Q7ENDIF-->",
       "[in!]"},
      {"<!--#Q7IF vFalse--><!--#Q7IF vTrue-->x<!--#Q7ELSE-->y<!--#Q7ENDIF--><!--#Q7ELSE-->e<!--#Q7ENDIF-->", "e"},
      // Not a boolean (a number neither), a failing ELSEIF last tried.
      {"a<!--#Q7IF 1-->x<!--#Q7ENDIF-->b", "a&lt;!--Q7IF 1--&gt; : A boolean is expected.b"},
      {"<!--#Q7IF vFalse-->x<!--#Q7ELSEIF \"<s>\"-->y<!--#Q7ENDIF-->",
       "&lt;!--Q7ELSEIF &quot;&lt;s&gt;&quot;--&gt; : A boolean is expected."},
      {"<!--#Q7IF vFalse-->x<!--#Q7ELSEIF 2-->y<!--#Q7ELSE-->z<!--#Q7ENDIF-->", "z"},
      // An IF without ENDIF: the text before it as it stands, the message, the rest rendered.
      {"x<!--#Q7VAR vLong--><!--#Q7IF vTrue-->y<!--#Q7VAR vLong-->",
       "x<!--#Q7VAR vLong-->&lt;!--Q7IF vTrue--&gt; : The tag has no end Q7ENDIF.y42"},
      {"<!--#Q7IF vTrue", "&lt;!--#Q7IF vTrue : The tag has no end --&gt;.<!--#Q7IF vTrue"},
      // ENDIF and ELSE outside any block are text; an IF with an empty expression outputs nothing.
      {"a<!--#Q7ENDIF-->b<!--#Q7ELSE-->c", "a<!--#Q7ENDIF-->b<!--#Q7ELSE-->c"},
      {"a<!--#Q7IF   -->x<!--#Q7ENDIF-->b", "ab"},
      {"<!--#Q7IF vTrue-->x<!--#Q7ENDIF", "&lt;!--#Q7ENDIF : The tag has no end --&gt;.x<!--#Q7IF vTrue-->x<!--#Q7ENDIF"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.page), c.expected) << c.page;
}

TEST_F(TagsBlocks, LoopsOfEveryKind) {
  const Case cases[] = {
      // An array: each element current in turn; the array stays at its last element.
      {"<!--#Q7LOOP aList-->[<!--#Q7VAR aList{aList}-->]<!--#Q7ENDLOOP-->:<!--#Q7VAR aList-->",
       "[10][20][30][40][50]:5"},
      {"<!--#Q7LOOP pList -->x<!--#Q7ENDLOOP-->", "xxxxx"},
      // A condition on a local variable the body changes.
      {"<!--#Q7CODE $i:=0--><!--#Q7LOOP $i<3-->(<!--#Q7VAR $i-->)<!--#Q7CODE $i:=$i+1--><!--#Q7ENDLOOP-->", "(0)(1)(2)"},
      {"<!--#Q7LOOP vFalse-->x<!--#Q7ENDLOOP-->.", "."},
      // A method answering true for 0, 1 and 2: two iterations, after the calls for 1 and 2.
      {"<!--#Q7LOOP Three--><!--#Q7VAR vStep--><!--#Q7ENDLOOP-->/<!--#Q7VAR vStep-->", "12/3"},
      // Nesting in every order.
      {"<!--#Q7LOOP aList-->{<!--#Q7LOOP aPair-->x<!--#Q7ENDLOOP-->}<!--#Q7ENDLOOP-->", "{xx}{xx}{xx}{xx}{xx}"},
      {"<!--#Q7LOOP aList--><!--#Q7IF aList{aList}>25-->big<!--#Q7ELSE-->small<!--#Q7ENDIF-->,<!--#Q7ENDLOOP-->",
       "small,small,big,big,big,"},
      {"<!--#Q7IF vTrue--><!--#Q7LOOP aPair-->p<!--#Q7ENDLOOP--><!--#Q7ELSE-->no<!--#Q7ENDIF-->", "pp"},
      {"<!--#Q7IF vFalse--><!--#Q7LOOP aPair-->p<!--#Q7ENDLOOP--><!--#Q7ELSEIF vTrue-->y<!--#Q7LOOP aPair-->q"
       "<!--#Q7ENDLOOP--><!--#Q7ENDIF-->",
       "yqq"},
      // An IF around a loop whose expression fails is dropped without a word.
      {"a<!--#Q7IF 1--><!--#Q7LOOP aPair-->p<!--#Q7ENDLOOP--><!--#Q7ENDIF-->b", "ab"},
      // Errors: not a boolean, a failing method, a loop without its end, stray ends.
      {"a<!--#Q7LOOP 3-->x<!--#Q7ENDLOOP-->b", "a&lt;!--Q7LOOP 3--&gt; : A boolean is expected.b"},
      {"<!--#Q7LOOP Fails-->x<!--#Q7ENDLOOP-->after", "&lt;!--Q7LOOP Fails--&gt; : The operation failed.after"},
      {"a<!--#Q7LOOP vTrue-->b<!--#Q7VAR vLong-->",
       "a&lt;!--Q7LOOP vTrue--&gt; : The tag has no end Q7ENDLOOP.b42"},
      {"a<!--#Q7ENDLOOP-->b", "a<!--#Q7ENDLOOP-->b"},
      {"<!--#Q7LOOP aPair-->x<!--#Q7ENDLOOP",
       "&lt;!--#Q7ENDLOOP : The tag has no end --&gt;.xx<!--#Q7LOOP aPair-->x<!--#Q7ENDLOOP"},
      // No such table: a value that is no boolean.
      {"a<!--#Q7LOOP [Nowhere]-->x<!--#Q7ENDLOOP-->b", "a&lt;!--Q7LOOP [Nowhere]--&gt; : A boolean is expected.b"},
      // Block tags in produced text are shown, never run.
      {"<!--#Q7HTMLVAR vLoopTag-->", "<!--#Q7LOOP Three-->z<!--#Q7ENDLOOP--><!--#Q7IF True-->i<!--#Q7ENDIF-->"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.page), c.expected) << c.page;
  }
  // The produced loop tag never called its method.
  EXPECT_EQ(Render("<!--#Q7HTMLVAR vLoopTag--><!--#Q7VAR vStep-->").substr(71), "3");
}

TEST_F(TagsBlocks, TableLoopWalksTheSelectionAndUnloadsTheRecord) {
  std::string make;
  for (int i = 1; i <= 3; ++i)
    make += "Create new record([People])\n[People]Name:=\"p" + std::to_string(i) + "\"\n[People]Count:=" +
            std::to_string(i) + "\nSave current record([People])\n";
  ASSERT_EQ(fData->Run(make + "Select all records([People])\n$0:=Count selected records([People])"), "3 | none");
  EXPECT_EQ(Render("<!--#Q7LOOP [People]-->[<!--#Q7VAR [People]Name-->:<!--#Q7VAR [People]Count-->]<!--#Q7ENDLOOP-->"),
            "[p1:1][p2:2][p3:3]");
  VDBTableContext* table = fData->Harness().GetContext()->GetBaseContext()->GetTableContext(int16_t(1), false);
  ASSERT_NE(table, nullptr);
  EXPECT_LT(table->GetCurrentLoadedRecordNumber(), 0);
  EXPECT_EQ(table->CountSelectedRecords(), 3);
  // A reduced selection, then an empty one.
  table->ReduceCurrentSelection(2);
  EXPECT_EQ(Render("<!--#Q7LOOP [People]--><!--#Q7VAR [People]Count--><!--#Q7ENDLOOP-->"), "12");
  table->ReduceCurrentSelection(0);
  EXPECT_EQ(Render("a<!--#Q7LOOP [People]-->x<!--#Q7ENDLOOP-->b"), "ab");
}

}  // namespace
