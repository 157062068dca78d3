// The query, sort and query-by-example commands called without criteria open their editors; a
// scripted person's answer gives the query or sort the command then runs, the same as the query or
// sort written in the method text. Unscripted, the editors are cancelled and nothing changes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/shell/core_application.h"
#include "data/editor_dialog.h"
#include "data/order_by_editor.h"
#include "data/query_by_example.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vstring.h"
#include "structure/tree_model.h"
#include "testing/harness/language_harness.h"
#include "testing/harness/record_test_database.h"

using kelp::VString;

namespace {

class EditorCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    const char* names[] = {"Ann", "Bob", "Cid", "Dan", "Eve"};
    const int counts[] = {3, 1, 5, 2, 4};
    std::string text;
    for (int i = 0; i < 5; ++i)
      text += "Create new record([People])\n[People]Name:=\"" + std::string(names[i]) +
              "\"\n[People]Count:=" + std::to_string(counts[i]) + "\nSave current record([People])\n";
    ASSERT_EQ(Run(text + "Select all records([People])\n$0:=Count selected records([People])"), "5 | none");
  }
  void TearDown() override {
    VEditorDialog::ClearScriptedRuns();
    ClearScriptedQueriesByExample();
    fData.reset();
  }

  std::string Run(const std::string& text) { return fData->Run(text); }
  // The names of the selection, in order, and OK.
  std::string After(const std::string& text) {
    std::string result = Run(text + "\n$0:=OK");
    VDBTableContext* people =
        fData->Harness().GetContext()->GetBaseContext()->GetTableContext(fData->Db().Table("People"), true);
    std::string names;
    for (int32_t n = 0; n < people->CountSelectedRecords(); ++n) {
      if (!people->GotoSelectedRecord(n, 0)) return "not loaded";
      VString name;
      people->GetCurrentRecord()->GetFieldString(1, false, name);
      names += (names.empty() ? "" : ",") + name.ToUTF8();
    }
    return names + " OK " + result;
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

// A person who types text into the query editor, picks a destination and validates.
EditorDialogScript QueryPerson(const char* text, int32_t destination = 1) {
  return [text, destination](VEditorDialog& dialog) {
    EXPECT_EQ(dialog.GetFormName(), VString("Query"));
    dialog.Type(VString("C_QueryString"), VString(text));
    dialog.SetLong(VString("C_QueryDestination"), destination);
    return true;
  };
}

// The item of the field list whose text is name (any depth), or null.
VTreeItem* FindItem(VTree* list, const char* name) {
  for (int32_t i = 1; list && i <= list->GetChildrenCount(); ++i) {
    VTreeItem* item = list->GetNthChild(i);
    if (item->GetText() == VString(name)) return item;
  }
  return nullptr;
}

}  // namespace

TEST_F(EditorCommands, QueryEditorGivesTheQueryTheCommandRuns) {
  const std::string written = After("Search by formula([People];[People]Count>2)");
  EXPECT_EQ(written, "Ann,Cid,Eve OK 1 | none");
  Run("Select all records([People])");
  VEditorDialog::ScriptNextRun(QueryPerson("[People]Count>2"));
  EXPECT_EQ(After("Search by formula([People])"), written);

  // Query lines: the editor's formula with the destination "within the selection".
  VEditorDialog::ScriptNextRun(QueryPerson("[People]Count<5", 2));
  EXPECT_EQ(After("Search records([People])"), "Ann,Eve OK 1 | none");
  EXPECT_EQ(After("Search selection by formula([People];[People]Count<4)"), "Ann OK 1 | none");

  // Names go through the virtual structure, except in the user environment after start-up.
  for (uint8_t userMode : {0, 1}) {
    inusermode = userMode;
    int32_t seen = -1;
    VEditorDialog::ScriptNextRun([&seen](VEditorDialog& dialog) {
      seen = dialog.GetLong(VString("C_UseVirtualStructure"));
      return false;
    });
    Run("Search records([People])");
    EXPECT_EQ(seen, userMode ? 0 : 1);
  }
  inusermode = 0;
}

TEST_F(EditorCommands, QueryEditorRefusalsChangeNothing) {
  Run("Select all records([People])\nSearch by formula([People];[People]Count>3)");
  // Unscripted (cancelled), a cancel, a text that is no query, an assignment: OK 0, selection kept.
  VEditorDialog::ScriptNextRun([](VEditorDialog&) { return false; });
  VEditorDialog::ScriptNextRun(QueryPerson("[People]Nothing=1"));
  VEditorDialog::ScriptNextRun(QueryPerson("[People]Count:=1"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(After("Search by formula([People])"), "Cid,Eve OK 0 | none") << i;
}

TEST_F(EditorCommands, SortEditorGivesTheOrderTheCommandRuns) {
  Run("Select all records([People])");
  const std::string written = After("Sort selection([People];[People]Count;<)");
  EXPECT_EQ(written, "Cid,Eve,Ann,Dan,Bob OK 1 | none");
  Run("Select all records([People])\nSort selection([People];[People]Name;>)");
  VEditorDialog::ScriptNextRun([](VEditorDialog& dialog) {
    auto* editor = dynamic_cast<VEditSortsDelegate*>(dialog.GetDelegate());
    EXPECT_FALSE(dialog.IsEnabled(VString("bOK")));  // no key yet
    VTreeTools::DD_SelectItem(editor->GetFieldList(), FindItem(editor->GetFieldList(), "Count"));
    dialog.Press(VString("bOne"));
    dialog.Press(VString("bOne"));  // already a key: nothing more
    EXPECT_EQ(editor->GetModel()->GetLines().Count(), 1);
    // A click at the right end of the row turns the key descending.
    editor->DoObjectMouseEvent(dialog, VString("tSortedFields"), 1, 1, true);
    return true;
  });
  EXPECT_EQ(After("Sort selection([People])"), written);

  // Cancelled (also unscripted): the order stays.
  VEditorDialog::ScriptNextRun([](VEditorDialog& dialog) {
    dynamic_cast<VEditSortsDelegate*>(dialog.GetDelegate())->GetModel()->InsertField(nullptr, 0, 0);
    return false;
  });
  EXPECT_EQ(After("Sort selection([People])"), "Cid,Eve,Ann,Dan,Bob OK 0 | none");
  EXPECT_EQ(After("Sort selection([People])"), "Cid,Eve,Ann,Dan,Bob OK 0 | none");

  // Names go through the virtual structure, except in the user environment after start-up.
  for (uint8_t userMode : {0, 1}) {
    inusermode = userMode;
    int32_t seen = -1;
    VEditorDialog::ScriptNextRun([&seen](VEditorDialog& dialog) {
      seen = dialog.GetLong(VString("Form_C_UseVirtualStructure"));
      return false;
    });
    Run("Sort selection([People])");
    EXPECT_EQ(seen, userMode ? 0 : 1);
  }
  inusermode = 0;
}

TEST_F(EditorCommands, ExampleFormGivesTheQueryTheCommandRuns) {
  const std::string written = After(
      "Search records([People];[People]Count;>=;3;*)\nSearch records([People];&;[People]Name;#;\"Cid\")");
  EXPECT_EQ(written, "Ann,Eve OK 1 | none");
  Run("Select all records([People])");
  ScriptNextQueryByExample([](VQueryByExampleForm& form) {
    form.GetSource(4)->SetString(VString(">=3"));
    form.GetSource(1)->SetString(VString("#Cid"));
    return true;
  });
  EXPECT_EQ(After("Search with example form([People])"), "Ann,Eve OK 1 | none");

  // A value that is no number for a numeric field refuses the whole query; unscripted no form shows.
  Run("Select all records([People])");
  ScriptNextQueryByExample([](VQueryByExampleForm& form) {
    form.GetSource(4)->SetString(VString(">=three"));
    return true;
  });
  EXPECT_EQ(After("Search with example form([People])"), "Ann,Bob,Cid,Dan,Eve OK 0 | none");
  EXPECT_EQ(After("Search with example form([People])"), "Ann,Bob,Cid,Dan,Eve OK 0 | none");
}

TEST_F(EditorCommands, FormulaEditorGivesTheFormulaToTheVariable) {
  // The person sees the variable's formula, types another and validates: the variable receives it.
  VString seen;
  VEditorDialog::ScriptNextRun([&seen](VEditorDialog& dialog) {
    EXPECT_EQ(dialog.GetFormName(), VString("Calc Editor"));
    seen = dialog.GetText(VString("vFormula"));
    dialog.Type(VString("vFormula"), VString("[People]Count*2"));
    return true;
  });
  EXPECT_EQ(Run("$t:=\"[People]Count+1\"\nOpen formula editor([People];$t)\n$0:=$t+\" \"+Value to text(OK)"),
            "'[People]Count*2 1' | none");
  EXPECT_EQ(seen, VString("[People]Count+1"));

  // Cancelled, unscripted, or validated while the text is no formula ("bOK" disabled): OK 0 and the
  // variable keeps its text.
  VEditorDialog::ScriptNextRun([](VEditorDialog& dialog) {
    dialog.Type(VString("vFormula"), VString("[People]Count*3"));
    return false;
  });
  VEditorDialog::ScriptNextRun([](VEditorDialog& dialog) {
    dialog.Type(VString("vFormula"), VString("[People]Nothing+1"));
    EXPECT_FALSE(dialog.IsEnabled(VString("bOK")));
    return true;
  });
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Run("$t:=\"[People]Count+1\"\nOpen formula editor([People];$t)\n$0:=$t+\" \"+Value to text(OK)"),
              "'[People]Count+1 0' | none")
        << i;
}
