// The editors without a display: saved query files read in both byte orders and refused when
// damaged, the formula editor's checks, answers and files, the order-by editor's model, and the
// criteria of query by example. The commands that open the editors are tested with the commands.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "app/shell/core_application.h"
#include "app/shell/quitting.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/value_text_forms.h"
#include "data/editor_dialog.h"
#include "data/formula_editor.h"
#include "data/order_by_editor.h"
#include "data/query_by_example.h"
#include "data/query_file.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/query_lines.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/os/handles.h"
#include "process/q7_scheduler.h"
#include "language/syntax/parser/command_enabler.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/tree_model.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/core/value/test_cells.h"

using kelp::VJSONValue;
using kelp::VString;

namespace {

// Reads the whole file in binary mode, so no line-end translation alters the bytes that the reads
// and byte comparisons below depend on.
std::string FileBytes(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The lines of a description, one "table/field/operator/criterion/value" each.
std::string Lines(const VJSONValue& description) {
  // A description that is not an object gives "none", which the refused cases expect. An object
  // whose "lines" is missing or not an array gives "", the same as zero lines.
  kelp::VJSONObject* root = description.GetObject();
  if (!root) return "none";
  kelp::VJSONArray* lines = root->GetProperty(VString("lines")).GetArray();
  std::string out;
  for (kelp::VIndex i = 0; lines && i < lines->GetCount(); ++i) {
    kelp::VJSONObject* line = lines->GetNth(i).GetObject();
    // Reads one part of the line as text. A key missing from the line prints as "-", so every line
    // keeps five slash-separated parts even without a line operator or criterion.
    auto part = [&](const char* key) {
      VJSONValue value = line->GetProperty(VString(key));
      VString text;
      value.GetString(text);
      return value.IsUndefined() ? std::string("-") : text.ToUTF8();
    };
    // Lines are joined by ";" with no leading separator. For example, two lines give
    // "1/4/-/3/3;1/1/1/2/Cid".
    out += (out.empty() ? "" : ";") + part("tableNumber") + "/" + part("fieldNumber") + "/" + part("lineOperator") +
           "/" + part("criterion") + "/" + part("oneBox");
  }
  return out;
}

// Each test gets a fresh record test database and its People table. SetUp stops the test through
// ASSERT when the database is not ready, and prints its problem.
class Editors : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    fPeople = fData->Db().Table("People");
  }
  // Scripted runs left unused by a failing test and the path dialog runner are cleared before the
  // database goes, so neither carries over into the next test.
  void TearDown() override {
    VEditorDialog::ClearScriptedRuns();
    SetPathDialogRunner(nullptr);
    fData.reset();
  }

  // fData owns the database. fPeople is borrowed from it and is valid only while fData lives.
  std::unique_ptr<record_test::RecordTestDatabase> fData;
  VStrataTableProxy* fPeople = nullptr;
};

// The path the file dialogs of a test choose.
kelp::VFilePath sChosen;
// Answers every file dialog as validated with sChosen, for saving and loading alike. This lets a
// save and a later load in one test meet at the same file.
bool ChoosePath(const VPathDialogRequest&, kelp::VFilePath& chosen) {
  chosen = sChosen;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Saved query files

TEST_F(Editors, QueryFilesReadInEitherByteOrderAndWrittenBack) {
  // The reader is given People's table number as the main table, so lines of table 0 come out
  // under that number (1 in the expected strings).
  const int16_t main = GetTableNo(fPeople);
  VJSONValue big, little;
  // The two fixture files must both read, and they must give identical lines, which is checked
  // below.
  ASSERT_TRUE(ReadQueryDescription(FileBytes("test_data/query_big_endian.bin"), main, big, nullptr));
  ASSERT_TRUE(ReadQueryDescription(FileBytes("test_data/query_little_endian.bin"), main, little, nullptr));
  // Count >= 3, then and Name # "Cid": comparison 4 is criterion 3, the table 0 the main table.
  EXPECT_EQ(Lines(big), "1/4/-/3/3;1/1/1/2/Cid");
  EXPECT_EQ(Lines(little), Lines(big));

  // The same lines written give the big-endian file byte for byte.
  VQueryLines lines;
  // The first line carries kQueryOp_None; the second joins it with And. These are the "-" and "1"
  // in the line-operator place of the expected string.
  lines.Add(fPeople, 4, kQueryComp_GreaterOrEqual, kQueryOp_None, test_cells::Longint(3));
  ChampVar cid = test_cells::Text("Cid");
  lines.Add(fPeople, 1, kQueryComp_NotEqual, kQueryOp_And, cid);
  DisposeCV(cid);
  std::string written;
  ASSERT_TRUE(WriteQueryBytes(lines, fPeople, written, nullptr));
  // Equality with the big-endian fixture shows that the writer reproduces that file exactly, not
  // merely something the reader accepts.
  EXPECT_EQ(written, FileBytes("test_data/query_big_endian.bin"));

  // Reals, dates, booleans and other tables go through the file and back.
  VQueryLines more;
  // The date and boolean cells are built empty and then given their payloads directly.
  ChampVar date = test_cells::Empty(kCV_Date);
  CVSet<datum>(date, kCVOff_Payload, datum{5, 3, 2024});
  ChampVar yes = test_cells::Empty(kCV_Boolean);
  CVSet<uint8_t>(yes, kCVOff_Payload, 1);
  more.Add(fPeople, 6, kQueryComp_Less, kQueryOp_None, test_cells::Real(2.5));
  more.Add(fPeople, 8, kQueryComp_Equal, kQueryOp_Or, date);
  more.Add(fPeople, 2, kQueryComp_Equal, kQueryOp_Except, yes);
  ChampVar pa = test_cells::Text("Pa");
  more.Add(fData->Db().Table("Cities"), 1, kQueryComp_Contains, kQueryOp_And, pa);
  DisposeCV(pa);
  // This output is read back rather than compared with a file. The expected value texts come from
  // wChampVarToString on the same cells, so the test does not depend on how reals, dates and
  // booleans print.
  ASSERT_TRUE(WriteQueryBytes(more, fPeople, written, nullptr));
  VJSONValue back;
  ASSERT_TRUE(ReadQueryDescription(written, main, back, nullptr));
  VString realText, dateText, trueText;
  wChampVarToString(test_cells::Real(2.5), -1, realText, 0, nullptr);
  wChampVarToString(date, -1, dateText, 0, nullptr);
  wChampVarToString(yes, -1, trueText, 0, nullptr);
  // The traced mapping is: Less gives criterion 6, Equal gives 1 and Contains gives 11. Or, Except
  // and And give line operators 2, 3 and 1. The Cities line is written under table 2.
  EXPECT_EQ(Lines(back), "1/6/-/6/" + realText.ToUTF8() + ";1/8/2/1/" + dateText.ToUTF8() + ";1/2/3/1/" +
                             trueText.ToUTF8() + ";2/1/1/11/Pa");
  DisposeCV(date);

  // A BLOB has no form in the file; nor a query by formula.
  VQueryLines blob;
  // A BLOB value makes the whole write fail.
  blob.Add(fPeople, 12, kQueryComp_Equal, kQueryOp_None, test_cells::Empty(kCV_Blob));
  EXPECT_FALSE(WriteQueryBytes(blob, fPeople, written, nullptr));
}

TEST_F(Editors, QueryFilesDamagedOrOtherwiseRefused) {
  const std::string good = FileBytes("test_data/query_big_endian.bin");
  std::string header(good.substr(0, 4));
  struct Case {
    const char* what;
    std::string bytes;
    bool read;
    const char* lines;
  };
  // Copies the good file with the byte at offset 8 set to 9. Only the first line's criterion place
  // changes, to "-"; the rest reads as before.
  std::string comparison9 = good;
  comparison9[4 + 4] = 9;
  const Case cases[] = {
      {"no line", std::string("\x27\x0F\x00\x00", 4), true, ""},
      {"one byte", std::string("\x27", 1), false, "none"},
      {"no count", std::string("\x27\x0F", 2), false, "none"},
      {"count past the end", good.substr(0, good.size() - 1), false, "none"},
      {"older count past the end", std::string("\x00\x02", 2) + std::string(100, '\0'), false, "none"},
      {"comparison 9: no criterion", comparison9, true, "1/4/-/-/3;1/1/1/2/Cid"},
      {"JSON object", "{\"version\":1,\"lines\":[]}", true, ""},
      {"JSON array", "[1,2]", false, "none"},
      {"not JSON", "hello", false, "none"},
  };
  // Each case checks the result, the lines, and that problem stays empty exactly when the read
  // succeeds.
  for (const Case& c : cases) {
    VJSONValue out;
    VString problem;
    EXPECT_EQ(ReadQueryDescription(c.bytes, GetTableNo(fPeople), out, &problem), c.read) << c.what;
    EXPECT_EQ(Lines(out), c.lines) << c.what;
    EXPECT_EQ(problem.IsEmpty(), c.read) << c.what;
  }
}

// The record is built by hand: a two-byte count, a 96-byte record with four bytes set, then twelve
// zero bytes.
TEST_F(Editors, OlderQueryFilesBecomeCurrentLines) {
  // One older record: Count (field 4) > 2 as a 16-bit kind 8 value, line operator 0.
  std::string bytes("\x00\x01", 2);
  std::string record(96, '\0');
  record[1] = 4;
  record[4] = 3;
  record[6] = 8;
  record[9] = 2;
  bytes += record + std::string(12, '\0');
  VJSONValue out;
  ASSERT_TRUE(ReadQueryDescription(bytes, GetTableNo(fPeople), out, nullptr));
  // The field (4) and the value (2) come through. The table is the main table's number (1), and
  // line operator 0 prints as "-".
  EXPECT_EQ(Lines(out), "1/4/-/4/2");
}

// ---------------------------------------------------------------------------------------------
// The formula editor

TEST_F(Editors, FormulaCheckFollowsTheEditorsType) {
  // Each case gives the editor type, the formula text and whether that type accepts it.
  struct Case {
    eCalcDialogType type;
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {kCalcDialog_Formula, "[People]Count+1", true},
      {kCalcDialog_Formula, "[People]Count:=1", true},
      {kCalcDialog_QueryByFormula, "[People]Count:=1", false},
      {kCalcDialog_QueryByFormula, "[People]Count>1", true},
      {kCalcDialog_Formula, "[People]Missing+1", false},
      {kCalcDialog_Formula, "([People]Count", false},
  };
  for (const Case& c : cases) {
    // The dialog is never run. Type alone reaches DoObjectAfterEdit, so the check runs on each
    // edit. An enabled OK and an empty vMessage both mean accepted; an assignment, for example,
    // passes for a formula but not for a query by formula.
    VEditCalcDelegate delegate(fPeople, c.type, 0, nullptr);
    VEditorDialog dialog(VString("Calc Editor"), &delegate);
    dialog.Type(VString("vFormula"), VString(c.text));
    EXPECT_EQ(dialog.IsEnabled(VString("bOK")), c.accepted) << c.text;
    EXPECT_EQ(dialog.GetText(VString("vMessage")).IsEmpty(), c.accepted) << c.text;
  }
}

TEST_F(Editors, FormulaEditorAnswers) {
  VString text("[People]Count*2");
  // Unscripted: cancelled, the text unchanged, the process's escape flag set.
  escape = 0;
  EXPECT_FALSE(EditFormula(GetTableNo(fPeople), text));
  EXPECT_EQ(text, VString("[People]Count*2"));
  EXPECT_EQ(escape, 1);
  // The script first checks that the dialog opens with the caller's text, then replaces it and
  // validates.
  VEditorDialog::ScriptNextRun([](VEditorDialog& dialog) {
    EXPECT_EQ(dialog.GetText(VString("vFormula")), VString("[People]Count*2"));
    dialog.Type(VString("vFormula"), VString("[People]Count*3"));
    return true;
  });
  EXPECT_TRUE(EditFormula(GetTableNo(fPeople), text));
  EXPECT_EQ(text, VString("[People]Count*3"));
  // A validated run clears the escape flag again.
  EXPECT_EQ(escape, 0);
  // A person cannot validate a formula that does not pass the check.
  VEditorDialog::ScriptNextRun([](VEditorDialog& dialog) {
    dialog.Type(VString("vFormula"), VString("[People]Count*("));
    return true;
  });
  EXPECT_FALSE(EditFormula(GetTableNo(fPeople), text));
  EXPECT_EQ(text, VString("[People]Count*3"));

  // wEditCalc: a cancel leaves a null handle null and restores an existing formula.
  calcrec** formula = nullptr;
  EXPECT_FALSE(wEditCalc(GetTableNo(fPeople), formula, kCalcDialog_Formula, 2));
  EXPECT_EQ(formula, nullptr);
  VEditorDialog::ScriptNextRun([](VEditorDialog& dialog) {
    dialog.Type(VString("vFormula"), VString("[People]Rank"));
    return true;
  });
  ASSERT_TRUE(wEditCalc(GetTableNo(fPeople), formula, kCalcDialog_Formula, 2));
  ASSERT_NE(formula, nullptr);
  // Keeps the handle's bytes, so the cancelled edit below can be shown to restore the formula byte
  // for byte, not just keep the handle non-null.
  const std::string before(*reinterpret_cast<char**>(formula), size_t(os::GetHandleSize(reinterpret_cast<char**>(formula))));
  VEditorDialog::ScriptNextRun([](VEditorDialog& dialog) {
    dialog.Type(VString("vFormula"), VString("[People]Count+[People]Rank*100"));
    // The script types a different formula and then cancels.
    return false;
  });
  EXPECT_FALSE(wEditCalc(GetTableNo(fPeople), formula, kCalcDialog_Formula, 2));
  EXPECT_EQ(std::string(*reinterpret_cast<char**>(formula), size_t(os::GetHandleSize(reinterpret_cast<char**>(formula)))),
            before);
  DisposeFormula(formula);
}

// The methods a formula may call: visible (the debugger's list shows the invisible ones too), not in
// the trash, allowed; in the list's order, each under its identifier, in italics.
TEST_F(Editors, RoutineListOffersTheAllowedMethods) {
  // Adds five methods to the application's list: visible, invisible, trashed, allowed only through
  // the entry "Al@", and allowed by no entry (Barred).
  VMethodList_resource* list = VQ7Database::GetApplicationDatabase()->GetMethodList();
  ASSERT_NE(list, nullptr);
  struct Method {
    const char* name;
    int32_t id;
    bool invisible, trashed;
  } methods[] = {{"Zeta", 901, false, false},   {"Hidden", 902, true, false}, {"(Old", 903, false, true},
                 {"Alpha", 904, false, false}, {"Barred", 905, false, false}};
  for (const Method& m : methods) {
    procrec record{};
    SetProcrecName(record, VString(m.name));
    record.methodID = m.id;
    record.invisible = m.invisible;
    record.trashed = m.trashed;
    ASSERT_TRUE(list->AddMethodWithLegacyInfo(m.id, record, nullptr)) << m.name;
  }
  // The allowed list is saved here and restored at the end, so later tests see it unchanged.
  ACommandEnabler* enabler = ACommandEnabler::GetEnabler();
  std::vector<VString> allowedBefore;
  enabler->GetAllowedMethods(allowedBefore);
  enabler->SetAllowedMethods({VString("Zeta"), VString("Hidden"), VString("(Old"), VString("Al@")});

  // Every tree starts with a "left over" child, and none of the expected strings contain it. Each
  // item prints as text/item ref/custom X/font style number.
  auto listed = [](eCalcDialogType type) {
    auto tree = kelp::VRefPtr<VTree>::Adopt(new VTree(nullptr));
    tree->NewChild(VString("left over"), 1, 0, nullptr);
    FillRoutineTree(tree.Get(), type);
    std::string out;
    for (int32_t i = 1; i <= tree->GetChildrenCount(); ++i) {
      VTreeItem* item = tree->GetNthChild(i);
      int32_t x = 0;
      item->GetCustomDataLong(VString("X"), x);
      out += (out.empty() ? "" : ",") + item->GetText().ToUTF8() + "/" + std::to_string(item->GetItemRef()) + "/" +
             std::to_string(x) + "/" + std::to_string(item->GetFontStyle());
    }
    return out;
  };
  // "(Old" is missing in every mode and Hidden appears only for the debugger watch. Zeta before
  // Alpha shows that the order is the list's order, not alphabetical. Alpha appears and Barred
  // does not.
  EXPECT_EQ(listed(kCalcDialog_QueryByFormula), "Zeta/901/901/2,Alpha/904/904/2");
  EXPECT_EQ(listed(kCalcDialog_Formula), "Zeta/901/901/2,Alpha/904/904/2");
  EXPECT_EQ(listed(kCalcDialog_DebuggerWatch), "Zeta/901/901/2,Hidden/902/902/2,Alpha/904/904/2");
  enabler->SetAllowedMethods(allowedBefore);
}

// Names go through the virtual structure (options 14) except in the user environment outside
// start-up (options 6), as the application tells.
TEST_F(Editors, FormulaEditorOptionsFollowTheUserEnvironment) {
  // The fields are the user mode, start-up, and the expected virtual-structure flag. Only user
  // mode outside start-up gives 0.
  struct Case {
    uint8_t userMode, startup;
    int32_t virtualStructure;
  } cases[] = {{0, 0, 1}, {1, 0, 0}, {1, 1, 1}, {0, 1, 1}};
  for (const Case& c : cases) {
    // The application's globals are set for each run and reset after the loop.
    inusermode = c.userMode;
    instartup = c.startup;
    int32_t seen = -1, subfields = -1;
    // The script captures by reference, so seen and subfields stay -1 if no run takes it. It only
    // reads the variables the editor set before the person's turn, and then cancels.
    VEditorDialog::ScriptNextRun([&](VEditorDialog& dialog) {
      seen = dialog.GetLong(VString("Form_C_UseVirtualStructure"));
      subfields = dialog.GetLong(VString("acceptSubfields"));
      return false;
    });
    VString text("[People]Count");
    EditFormula(GetTableNo(fPeople), text);
    EXPECT_EQ(seen, c.virtualStructure) << int(c.userMode) << int(c.startup);
    // acceptSubfields is 1 in every case.
    EXPECT_EQ(subfields, 1);
  }
  inusermode = instartup = 0;
}

TEST_F(Editors, FieldListKindPopUp) {
  // A null delegate is enough here because the dialog is neither run nor edited.
  VEditorDialog dialog(VString("Field Selection"), nullptr);
  // A text array never set has no element.
  EXPECT_TRUE(dialog.GetTextArray(VString("pKind")).empty());
  wFillFieldListKind(dialog, VString("pKind"), kFieldListNested);
  std::string texts;
  for (const VString& text : dialog.GetTextArray(VString("pKind"))) texts += text.ToUTF8() + ";";
  EXPECT_EQ(texts, "Fields of the table;Fields and related fields;All tables;");
  // The selected element is 2 of the three texts listed.
  EXPECT_EQ(dialog.GetLong(VString("pKind")), 2);
}

TEST_F(Editors, FormulaFiles) {
  // The file is a two-byte big-endian length followed by the text: ten characters give 0x00 0x0A.
  const std::string bytes = MakeFormulaFileBytes(VString("1234567890"));
  EXPECT_EQ(bytes, std::string("\x00\x0A", 2) + "1234567890");
  VString text("kept");
  // One byte too many, or a length cut short, is refused, and text keeps its previous value.
  EXPECT_FALSE(ReadFormulaFileBytes(bytes + "x", text));
  EXPECT_FALSE(ReadFormulaFileBytes(std::string("\x00", 1), text));
  EXPECT_EQ(text, VString("kept"));

  // Saved from the editor and loaded back through the file dialogs.
  sChosen = kelp::VFilePath(VString((fData->Db().DataPath() + ".formula.q7fr").c_str()));
  SetPathDialogRunner(&ChoosePath);
  VEditCalcDelegate delegate(fPeople, kCalcDialog_Formula, 0, nullptr);
  VEditorDialog dialog(VString("Calc Editor"), &delegate);
  dialog.Type(VString("vFormula"), VString("[People]Count+1"));
  // Saving writes "[People]Count+1". The text is then changed, and loading brings the saved text
  // back; OK is enabled again after the load.
  dialog.Press(VString("bSave"));
  dialog.Type(VString("vFormula"), VString("[People]Rank"));
  dialog.Press(VString("bLoad"));
  EXPECT_EQ(dialog.GetText(VString("vFormula")), VString("[People]Count+1"));
  EXPECT_TRUE(dialog.IsEnabled(VString("bOK")));
}

// ---------------------------------------------------------------------------------------------
// The order-by editor

TEST_F(Editors, SortKeysMoveEditAndGo) {
  // All the editing happens inside the script run by EditSorts. The nested scripts queued inside
  // it are taken by the formula editor runs that bEdit and bAdd open, one per run. Traced: [4
  // ascending], insert 3 and make it descending, move it first, edit it away, delete the last key,
  // add a formula key.
  VSortLines lines;
  lines.AddField(fPeople, 4, true, 0);
  VEditorDialog::ScriptNextRun([&](VEditorDialog& dialog) {
    auto* editor = dynamic_cast<VEditSortsDelegate*>(dialog.GetDelegate());
    ATriArray* model = editor->GetModel();
    EXPECT_EQ(model->GetSortedList()->GetChildrenCount(), 1);
    // The inserted key becomes the second one, which is why the next line makes key 2 descending.
    EXPECT_TRUE(model->InsertField(fPeople, 3, 0));
    model->GetLines().SetNthAscending(2, false);
    // The second key (Rank, descending) moved first stays a descending field key.
    VTreeTools::DD_SelectItem(model->GetSortedList(), model->GetSortedList()->GetNthChild(2));
    editor->DoObjectOnDrop(dialog, VString("tSortedFields"), 1);
    VStrataTableProxy* table = nullptr;
    int16_t field = 0;
    calcrec** formula = nullptr;
    bool ascending = true;
    VString keyText;
    model->GetLines().GetNth(1, &table, &field, &formula, &ascending, &keyText);
    EXPECT_EQ(field, 3);
    EXPECT_FALSE(ascending);
    EXPECT_EQ(formula, nullptr);
    // Editing the selected key into an empty text removes it.
    VTreeTools::DD_SelectItem(model->GetSortedList(), model->GetSortedList()->GetNthChild(1));
    VEditorDialog::ScriptNextRun([](VEditorDialog& calc) {
      calc.Type(VString("vFormula"), VString(""));
      return true;
    });
    // After the key is edited into empty text, one key is left: the original field 4.
    dialog.Press(VString("bEdit"));
    EXPECT_EQ(model->GetLines().Count(), 1);
    EXPECT_EQ(model->GetSortedList()->GetChildrenCount(), 1);
    // The delete key on the sorted list removes the selected key; elsewhere it is not taken. With no
    // key left OK is disabled.
    VTreeTools::DD_SelectItem(model->GetSortedList(), model->GetSortedList()->GetNthChild(1));
    // Shortcut 46 on tFields is not taken and removes nothing. On tSortedFields it removes the
    // last key and disables OK.
    EXPECT_FALSE(editor->DoDialogShortcut(dialog, VString("tFields"), 46));
    EXPECT_TRUE(editor->DoDialogShortcut(dialog, VString("tSortedFields"), 46));
    EXPECT_EQ(model->GetLines().Count(), 0);
    EXPECT_FALSE(dialog.IsEnabled(VString("bOK")));
    // A formula key added through the formula editor.
    VEditorDialog::ScriptNextRun([](VEditorDialog& calc) {
      calc.Type(VString("vFormula"), VString("[People]Count*2"));
      return true;
    });
    // The key added through the formula editor enables OK again.
    dialog.Press(VString("bAdd"));
    EXPECT_TRUE(dialog.IsEnabled(VString("bOK")));
    return true;
  });
  // Only the formula key remains. It is ascending, with a non-null formula.
  ASSERT_TRUE(EditSorts(fPeople, lines, 0));
  ASSERT_EQ(lines.Count(), 1);
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  calcrec** formula = nullptr;
  bool ascending = false;
  VString keyText;
  lines.GetNth(1, &table, &field, &formula, &ascending, &keyText);
  EXPECT_NE(formula, nullptr);
  EXPECT_TRUE(ascending);
}

// ---------------------------------------------------------------------------------------------
// Query by example

TEST_F(Editors, ExampleCriteria) {
  // Each case gives the typed text, the field kind, whether it converts, and the comparison and
  // value text expected when it does.
  struct Case {
    const char* text;
    uint8_t kind;
    bool converts;
    uint8_t comparison;
    const char* value;
  };
  const Case cases[] = {
      {">=10", 9, true, kQueryComp_GreaterOrEqual, "10"},
      {"#word", 0, true, kQueryComp_NotEqual, "word"},
      {"<=2.5", 1, true, kQueryComp_LessOrEqual, "2.5"},
      {"<-3", 8, true, kQueryComp_Less, "-3"},
      {"=7", 9, true, kQueryComp_Equal, "7"},
      {">x", 9, false, 0, ""},
      {"70000", 8, false, 0, ""},
      {"12", 30, false, 0, ""},
  };
  for (const Case& c : cases) {
    uint8_t comparison = 0;
    ChampVar value;
    EXPECT_EQ(GetCrit(VString(c.text), c.kind, &comparison, value), c.converts) << c.text;
    // Refused cases leave value unset, so only converted values are printed and disposed.
    if (!c.converts) continue;
    VString text;
    wChampVarToString(value, -1, text, 0, nullptr);
    EXPECT_EQ(comparison, c.comparison) << c.text;
    EXPECT_EQ(text.ToUTF8(), c.value) << c.text;
    DisposeCV(value);
  }
}

TEST_F(Editors, ExampleFormLines) {
  const int16_t table = GetTableNo(fPeople);
  VQueryLines lines;
  // Unscripted no form is shown.
  EXPECT_FALSE(QueryByExample(nullptr, table, lines, true));
  // Left empty: validated without lines; a boolean in its third state and a related field add none.
  ScriptNextQueryByExample([&](VQueryByExampleForm& form) {
    form.AddObject(fData->Db().Table("Cities"), 1);
    form.GetSource(fData->Db().Table("Cities"), 1)->SetString(VString("Paris"));
    return true;
  });
  // The Cities field was filled, yet no line results.
  EXPECT_TRUE(QueryByExample(nullptr, table, lines, true));
  EXPECT_EQ(lines.Count(), 0);
  // A refused value in the second of three filled fields leaves one line.
  ScriptNextQueryByExample([](VQueryByExampleForm& form) {
    form.GetSource(1)->SetString(VString("Ann"));
    form.GetSource(3)->SetString(VString("many"));
    form.GetSource(4)->SetString(VString("3"));
    return true;
  });
  // The call answers false, yet the line made from the first field remains. lines.Kill() empties
  // them before the next run.
  EXPECT_FALSE(QueryByExample(nullptr, table, lines, true));
  EXPECT_EQ(lines.Count(), 1);
  lines.Kill();
  // A boolean set to true gives comparison 1 with true; the next line joins with and.
  ScriptNextQueryByExample([](VQueryByExampleForm& form) {
    ChampVar one = test_cells::Longint(1);
    // A longint 1 in field 2 gives a boolean line.
    form.GetSource(2)->SetValue(one, 0);
    form.GetSource(4)->SetString(VString("<3"));
    return true;
  });
  EXPECT_TRUE(QueryByExample(nullptr, table, lines, true));
  ASSERT_EQ(lines.Count(), 2);
  EXPECT_EQ(lines.GetLine(1)->fLineOperator, kQueryOp_None);
  EXPECT_EQ(lines.GetLine(1)->fValue.kind, kCV_Boolean);
  EXPECT_EQ(lines.GetLine(2)->fLineOperator, kQueryOp_And);
  EXPECT_EQ(lines.GetLine(2)->fComparison, kQueryComp_Less);
  // Cancelled: false, lines untouched.
  ScriptNextQueryByExample([](VQueryByExampleForm&) { return false; });
  // A cancel returns false and leaves the two lines of the previous run.
  EXPECT_FALSE(QueryByExample(nullptr, table, lines, true));
  EXPECT_EQ(lines.Count(), 2);
}
