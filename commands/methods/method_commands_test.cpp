// The method commands that build and split paths and read and write attributes, comments and change
// dates, run as the language runs them on a builder-made database: each kind of path both ways,
// attributes by number and by object read back through the code's attributes line, comments in both
// formats and under their locks, dates against the stored code's time, the array forms, and the
// refusals of bad input.
#include "commands/methods/method_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/methods/method_code.h"
#include "design/explorer/comments.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtime.h"
#include "structure/field_attributes.h"
#include "structure/user_lock.h"
#include "testing/support/commands/method_test_database.h"
#include "testing/support/core/value/test_cells.h"

using kelp::VRefPtr;
using kelp::VString;

namespace method_commands_test {

using method_test::MethodDatabase;

// Each `=== Name` header starts a language method that the tests run by that name. `$1`, `$2`…
// receive the cells given to Run, and `$0` is what Run returns. Errors are reported as
// code@method:line. For example, `-9768@Split:4` is the fourth line of Split, the `Split method
// path` call after the three Declare lines, and `-9768@SetComments:9` is the `Set method comments`
// call after eight array lines.
const char* const kMethods =
    "=== Build\n$0:=Build method path($1; $2)\n"
    "=== BuildForm\n$0:=Build method path($1; $2; $3)\n"
    "=== BuildTrigger\n$0:=Build method path(8; [Customers])\n"
    "=== BuildTableForm\n$0:=Build method path(16; [Customers]; \"Input\"; $1)\n"
    "=== Split\nDeclare longint($k)\nDeclare pointer($t)\nDeclare text($n; $o)\n"
    "Split method path($1; $k; $t; $n; $o)\n$0:=Value to text($k)+\"|\"+$n+\"|\"+$o+\"|\"\n"
    "If (Is nil pointer($t))\n$0:=$0+\"nil\"\nElse\n$0:=$0+Table name($t)\nEnd if\n"
    "=== Attr\n$0:=Get method attribute($1; $2)\n"
    "=== SetAttr\nSet method attribute($1; $2; $3)\n"
    "=== SetAttr2\nSet method attribute($1; $2; $3; $4; $5)\n"
    "=== SetAttrCut\nSet method attribute($1; 1; True; 5)\n"
    "=== SetAttrNone\nSet method attribute($1)\n"
    "=== Code\n$0:=\"\"\nGet method code($1; $0)\n"
    "=== Attrs\nDeclare object($o)\nGet method attributes($1; $o)\n$0:=Value to JSON($o)\n"
    "=== SetAttrs\nSet method attributes($1; New object(\"shared\"; True; \"publishedSql\"; True))\n"
    "=== Comment\n$0:=\"\"\nGet method comments($1; $0)\n"
    "=== SetComment\nSet method comments($1; $2)\n"
    "=== SetComments\nMake text array($p; 3)\nMake text array($c; 3)\n$p{1}:=\"AddContact\"\n"
    "$p{2}:=\"Nowhere\"\n$p{3}:=\"[trigger]/Customers\"\n$c{1}:=\"one\"\n$c{2}:=\"two\"\n$c{3}:=\"three\"\n"
    "Set method comments($p; $c)\n"
    "=== Changed\nDeclare date($d)\nDeclare time($h)\nGet method change date($1; $d; $h)\n"
    "$0:=Value to text(Year of date($d))+\"/\"+Value to text(Month of date($d))+\"/\"+Value to text(Day of date($d))"
    "+\"/\"+Value to text($h+0)\n"
    "=== ChangedAll\nMake text array($p; 2)\nMake date array($d; 0)\nMake time array($h; 0)\n"
    "$p{1}:=\"Nowhere\"\n$p{2}:=\"AddContact\"\nGet method change date($p; $d; $h)\n"
    "$0:=Value to text(Array element count($d))+\"/\"+Value to text(Year of date($d{1}))+\"/\"+"
    "Value to text(Year of date($d{2}))\n"
    "=== Open\nOpen method in editor($1)\n"
    "=== Put\nSet method code($1; $2)\n"
    "=== ArrayForms\nMake text array($p; 2)\n$p{1}:=\"Nowhere\"\n$p{2}:=\"AddContact\"\n"
    "Make object array($o; 2)\n$o{1}:=New object(\"shared\"; True)\n$o{2}:=New object(\"shared\"; True)\n"
    "Set method attributes($p; $o)\nMake object array($r; 0)\nGet method attributes($p; $r)\n"
    "Make text array($c; 0)\nGet method comments($p; $c)\n"
    "$0:=Value to text(Array element count($r))+\"|\"+Value to JSON($r{1})+\"|\"+Value to text(Object get property($r{2}; \"shared\"))"
    "+\"|\"+Value to text(Array element count($c))+\"|\"+$c{2}\n"
    "=== ArraysOfTwoSizes\nMake text array($p; 2)\nMake object array($o; 1)\nSet method attributes($p; $o)\n"
    "=== Export\n$0:=Value to JSON(_Q7 Export explorer groups)\n"
    "=== Import\n_Q7 IMPORT EXPLORER GROUPS($1)\n";

// Fixture: a builder-made method database plus the methods of kMethods, so every test can run them
// by name.
class MethodCommands : public MethodDatabase {
 protected:
  void SetUp() override {
    MethodDatabase::SetUp();
    // When the base setup has already failed, the methods are not added. When adding fails, the
    // first problem the harness reports is printed.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fHarness->AddMethods(kMethods)) << fHarness->Problems()[0];
  }
  // The harness result is text: a text comes back quoted, as `'x'`, and an unset result reads
  // "undefined". The parameters are taken by value, so the loop after the run works on Run's own
  // copies of the cells.
  std::string Run(const std::string& name, std::vector<ChampVar> parameters = {}) {
    fHarness->Run(name, parameters);
    for (ChampVar& parameter : parameters) effcv(parameter);
    return fHarness->Result();
  }
  // The errors of the last run ("none" when none).
  std::string Errors() { return fHarness->ErrorsText(); }
  // Cell builders for the parameters; Bool stores 1 or 0 in a one-byte boolean cell.
  static ChampVar Long(int32_t value) { return test_cells::Longint(value); }
  static ChampVar Text(const char* text) { return test_cells::Text(text); }
  static ChampVar Bool(bool value) { return test_cells::Scalar(kCV_Boolean, uint8_t(value ? 1 : 0)); }
  // An object cell of the JSON text (an empty object when it is none).
  static ChampVar Object(const char* json) {
    // When the JSON does not parse to an object, GetObject gives null and the cell carries a null
    // object payload.
    kelp::VJSONValue value;
    kelp::VJSONImporter::ParseString(VString(json), value);
    kelp::VJSONObject* object = value.GetObject();
    ChampVar cv = test_cells::Empty(kCV_Object);
    // Retained before being stored so that the cell keeps its own reference beside the one `value`
    // drops when it goes out of scope.
    if (object) object->Retain();
    CVSet<kelp::VJSONObject*>(cv, kCVOff_Payload, object);
    return cv;
  }

  // The stored record of the named method, returned by value as a snapshot. The tests compare such
  // snapshots byte for byte with memcmp to prove that a refused command wrote nothing. Adopt takes
  // over the reference the database retained.
  procrec Record(const char* name) {
    auto info = VRefPtr<VMethodInfo_resource>::Adopt(fDatabase->RetainMethodInfo(VString(name)));
    return info->GetRecord();
  }
};

// Each kind builds a path and the path splits back. Bad kinds, bad names, incomplete paths and
// unknown tables are refused with their own errors.
TEST_F(MethodCommands, PathsAreBuiltAndSplitForEachKind) {
  struct Case {
    int32_t kind;
    const char* name;
    const char* object;  // null: the two-argument form
    const char* path;
  } cases[] = {
      {1, "a/b:c", nullptr, "'a%2Fb%3Ac'"},
      {2, "onStartup", nullptr, "'[databaseMethod]/onStartup'"},
      {4, "Dialog", "", "'[projectForm]/Dialog/{formMethod}'"},
      {4, "Dialog", "ok/1", "'[projectForm]/Dialog/ok%2F1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string built = c.object ? Run("BuildForm", {Long(c.kind), Text(c.name), Text(c.object)})
                                 : Run("Build", {Long(c.kind), Text(c.name)});
    EXPECT_EQ(built, c.path);
    EXPECT_EQ(Errors(), "none");
  }
  // The trigger and table-form cases use the fixture's Customers table, so they have their own
  // methods.
  EXPECT_EQ(Run("BuildTrigger"), "'[trigger]/Customers'") << Errors();
  EXPECT_EQ(Run("BuildTableForm", {Text("")}), "'[tableForm]/Customers/Input/{formMethod}'");
  EXPECT_EQ(Run("BuildTableForm", {Text("bOK")}), "'[tableForm]/Customers/Input/bOK'");
  // Bad kinds and database-method names.
  EXPECT_EQ(Run("Build", {Long(3), Text("x")}), "undefined");
  EXPECT_EQ(Errors(), "-9761@Build:1");
  // "none" is not a database-method name, so syntax error 21 is raised.
  EXPECT_EQ(Run("Build", {Long(2), Text("none")}), "undefined");
  EXPECT_EQ(Errors(), "21@Build:1");

  struct Split {
    const char* path;
    const char* parts;  // kind|name|object|table
    const char* errors;
  } splits[] = {
      {"a%2Fb%3Ac", "'1|a/b:c||nil'", "none"},
      {"Missing", "'1|Missing||nil'", "none"},  // methods are not looked up
      {"[databaseMethod]/onExit", "'2|onExit||nil'", "none"},
      {"[projectForm]/Dialog/{formMethod}", "'4|Dialog||nil'", "none"},
      {"[projectForm]/Dialog/ok", "'4|Dialog|ok|nil'", "none"},
      {"[trigger]/Customers", "'8|||Customers'", "none"},
      {"[tableForm]/Customers/Input/bOK", "'16|Input|bOK|Customers'", "none"},
      {"[trigger]", "'0|||nil'", "-9768@Split:4"},
      {"[tableForm]/Customers//{formMethod}", "'16|||nil'", "-9768@Split:4"},
      {"[trigger]/Nowhere", "'8|||nil'", "36@Split:4"},
  };
  for (const Split& s : splits) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(Run("Split", {Text(s.path)}), s.parts);
    EXPECT_EQ(Errors(), s.errors);
  }
}

// Attributes by number, set and read back, with their effect on the code's attributes line and the
// refusals that leave the record untouched.
TEST_F(MethodCommands, AttributesByNumberAreAppliedInOrderAndReadBack) {
  EXPECT_EQ(Run("SetAttr", {Text("AddContact"), Long(5), Bool(true)}), "undefined");
  EXPECT_EQ(Errors(), "none");
  EXPECT_EQ(Run("Attr", {Text("AddContact"), Long(5)}), "true");
  // The first 46 characters, including the opening quote of the result, hold the attributes
  // comment line the code is rendered with.
  EXPECT_EQ(Run("Code", {Text("AddContact")}).substr(0, 46), "'  //%attributes = {\"shared\":true,\"lang\":\"en\"}");
  // SOAP off, then WSDL on: WSDL stays off. SOAP on, then WSDL on: both.
  Run("SetAttr2", {Text("AddContact"), Long(3), Bool(false), Long(4), Bool(true)});
  EXPECT_EQ(Record("AddContact").publishedWsdl, 0);
  Run("SetAttr2", {Text("AddContact"), Long(4), Bool(true), Long(3), Bool(true)});
  // Pairs are applied left to right, so WSDL asked while SOAP is still off stays off even though
  // SOAP is set by the same call.
  EXPECT_EQ(Record("AddContact").publishedWsdl, 0) << "WSDL asked before SOAP";
  Run("SetAttr2", {Text("AddContact"), Long(3), Bool(true), Long(4), Bool(true)});
  EXPECT_EQ(Errors(), "none");
  EXPECT_EQ(Record("AddContact").publishedSoap, 1);
  EXPECT_EQ(Record("AddContact").publishedWsdl, 1);
  EXPECT_EQ(Run("Attr", {Text("AddContact"), Long(4)}), "true");
  // The folder attribute: there are no folders yet, so nothing changes and nothing fails.
  EXPECT_EQ(Run("SetAttr", {Text("AddContact"), Long(1024), Text("")}), "undefined");
  EXPECT_EQ(Errors(), "none");

  // Refusals, nothing written.
  const procrec before = Record("AddContact");
  struct Bad {
    const char* method;
    std::vector<ChampVar> parameters;
    const char* errors;
  };
  std::vector<Bad> bad;
  // 6 is not an attribute number. 1024 needs a text, not a boolean. SetAttrCut gives a number
  // without its value. SetAttrNone gives no pair at all. A path that designates nothing raises
  // -9768 instead.
  bad.push_back({"SetAttr", {Text("AddContact"), Long(6), Bool(true)}, "-9769@SetAttr:1"});
  bad.push_back({"SetAttr", {Text("AddContact"), Long(1024), Bool(true)}, "-9769@SetAttr:1"});
  bad.push_back({"SetAttrCut", {Text("AddContact")}, "-9769@SetAttrCut:1"});
  bad.push_back({"SetAttrNone", {Text("AddContact")}, "-9769@SetAttrNone:1"});
  bad.push_back({"SetAttr", {Text("Missing"), Long(5), Bool(true)}, "-9768@SetAttr:1"});
  bad.push_back({"Attr", {Text("AddContact"), Long(6)}, "-9769@Attr:1"});
  for (Bad& b : bad) {
    SCOPED_TRACE(b.method);
    Run(b.method, std::move(b.parameters));
    EXPECT_EQ(Errors(), b.errors);
    const procrec after = Record("AddContact");
    EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
  }
  // Compiled is switched on for one call and then restored.
  fDatabase->SetCompiled(true);
  Run("SetAttr", {Text("AddContact"), Long(1), Bool(true)});
  EXPECT_EQ(Errors(), "-9762@SetAttr:1");
  fDatabase->SetCompiled(false);
}

TEST_F(MethodCommands, AttributesAsObjects) {
  // The defaults of a fresh method: every flag false, preemptive "indifferent" and no mobile
  // scope.
  EXPECT_EQ(Run("Attrs", {Text("AddContact")}),
            "'{\"invisible\":false,\"publishedWeb\":false,\"publishedSoap\":false,\"publishedWsdl\":false,"
            "\"shared\":false,\"publishedSql\":false,\"executedOnServer\":false,\"preemptive\":\"indifferent\","
            "\"publishedQ7Mobile\":{\"scope\":\"none\"}}'");
  Run("SetAttrs", {Text("AddContact")});
  EXPECT_EQ(Errors(), "none");
  // Both attributes of the object land in the code's attributes line, ahead of "lang".
  EXPECT_EQ(Run("Code", {Text("AddContact")}).substr(0, 66),
            "'  //%attributes = {\"shared\":true,\"publishedSql\":true,\"lang\":\"en\"}");
  // Another kind of path gives an empty object.
  EXPECT_EQ(Run("Attrs", {Text("[databaseMethod]/onStartup")}), "'{}'");
}

// Comments are written as span text and read back unchanged. Plain export drops the markup. Form
// paths use the form's comment and triggers use the table's.
TEST_F(MethodCommands, CommentsAreWrittenAndReadInBothForms) {
  EXPECT_EQ(Run("Comment", {Text("AddContact")}), "''");
  EXPECT_EQ(Errors(), "none");
  Run("SetComment", {Text("AddContact"), Text("Adds a <b>contact</b><br/>&amp; more")});
  EXPECT_EQ(Errors(), "none");
  EXPECT_EQ(Run("Comment", {Text("AddContact")}), "'Adds a <b>contact</b><br/>&amp; more'");
  // The plain form, through the comment itself.
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  auto comment = VRefPtr<VComment>::Adopt(
      VCommentManager::LoadObjectComment(fDatabase.Get(), kMethodCommentResType, id, true, nullptr, 0));
  ASSERT_TRUE(comment);
  VString plain;
  EXPECT_EQ(comment->Export(plain, kCommentPlainText), kelp::VE_OK);
  // In the plain form the tags go, `<br/>` becomes a carriage return and `&amp;` becomes `&`.
  EXPECT_EQ(plain.ToUTF8(), "Adds a contact\r& more");
  // Loaded with the flag set to true as here, the comment holds no lock. The false load in the
  // next test holds one.
  EXPECT_FALSE(comment->HoldsLock());
  // A form's comment for a form path; a form object path reads empty and is not written.
  Run("SetComment", {Text("[projectForm]/Dialog/{formMethod}"), Text("the dialog")});
  EXPECT_EQ(Run("Comment", {Text("[projectForm]/Dialog/{formMethod}")}), "'the dialog'");
  EXPECT_EQ(Run("Comment", {Text("[projectForm]/Dialog/ok")}), "''");
  EXPECT_EQ(Errors(), "none");
  // A trigger's is the table's.
  Run("SetComment", {Text("[trigger]/Customers"), Text("people & firms")});
  EXPECT_EQ(Errors(), "none");
  VString tableComment;
  // The table comment is kept as plain text; reading it through the command escapes `&` as
  // `&amp;`.
  ASSERT_TRUE(GetTableCommentText(fDatabase->GetCritHandle(1), tableComment));
  EXPECT_EQ(tableComment.ToUTF8(), "people & firms");
  EXPECT_EQ(Run("Comment", {Text("[trigger]/Customers")}), "'people &amp; firms'");
  // Nothing to designate.
  EXPECT_EQ(Run("Comment", {Text("Nowhere")}), "''");
  EXPECT_EQ(Errors(), "-9768@Comment:2");
}

// A comment locked by another holder refuses single and array writes alike. Once it is released,
// the array form writes every path but the missing one.
TEST_F(MethodCommands, ACommentLockedElsewhereIsNotWritten) {
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  Run("SetComment", {Text("AddContact"), Text("first")});
  auto held = VRefPtr<VComment>::Adopt(
      VCommentManager::LoadObjectComment(fDatabase.Get(), kMethodCommentResType, id, false, nullptr, 0));
  // `held` keeps the lock on AddContact's comment for as long as it is alive.
  ASSERT_TRUE(held && held->HoldsLock());
  Run("SetComment", {Text("AddContact"), Text("second")});
  // (The last error of the line shows: -9764 comes first.)
  EXPECT_EQ(Errors(), "-9771@SetComment:1");
  // The array form locks every comment first: one held elsewhere, nothing written.
  Run("SetComments");
  EXPECT_NE(Errors().find("-9765@SetComments"), std::string::npos) << Errors();
  VString tableComment;
  // No table comment exists afterwards, so the trigger's comment was not written either, even
  // though its own lock was free.
  EXPECT_FALSE(GetTableCommentText(fDatabase->GetCritHandle(1), tableComment));
  // Dropping the reference lets the comment be locked again; the value stays the one written
  // before.
  held = nullptr;
  EXPECT_EQ(Run("Comment", {Text("AddContact")}), "'first'");
  // Free: the path that designates nothing raises -9768, the others are written.
  Run("SetComments");
  EXPECT_EQ(Errors(), "-9768@SetComments:9");
  EXPECT_EQ(Run("Comment", {Text("AddContact")}), "'one'");
  EXPECT_EQ(Run("Comment", {Text("[trigger]/Customers")}), "'three'");
}

TEST_F(MethodCommands, TheChangeDateIsTheStoredCodesTime) {
  const std::time_t start = std::time(nullptr);
  Run("Put", {Text("AddContact"), Text("$0:=2")});
  ASSERT_EQ(Errors(), "none");
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  kelp::VTime stored;
  ASSERT_TRUE(fDatabase->GetResourceManager()->GetResModificationTime(0x43435137, id, stored));
  // The stored time is within two seconds of the moment the code was set.
  EXPECT_LE(std::abs(stored.GetUnixMilliseconds() / 1000 - int64_t(start)), 2);
  kelp::sLONG year, month, day, hour, minute, second, ms;
  stored.GetLocalTime(year, month, day, hour, minute, second, ms);
  const std::string expected = "'" + std::to_string(year) + "/" + std::to_string(month) + "/" + std::to_string(day) +
                               "/" + std::to_string(hour * 3600 + minute * 60 + second) + "'";
  EXPECT_EQ(Run("Changed", {Text("AddContact")}), expected);
  EXPECT_EQ(Errors(), "none");
  // The array form: the path that designates nothing gets no date, the other its own.
  EXPECT_EQ(Run("ChangedAll"), "'2/0/" + std::to_string(year) + "'");
  EXPECT_EQ(Errors(), "-9768@ChangedAll:6");
}

TEST_F(MethodCommands, TheArrayFormsGoOnPastAPathThatDesignatesNothing) {
  Run("SetComment", {Text("AddContact"), Text("note")});
  // Set: the missing path raises -9768, the other is written; get: it reads empty, the other is read.
  EXPECT_EQ(Run("ArrayForms"), "'2|{}|True|2|note'");
  EXPECT_EQ(Record("AddContact").shared, 1);
  EXPECT_NE(Errors().find("-9768@ArrayForms"), std::string::npos) << Errors();
  Run("ArraysOfTwoSizes");
  EXPECT_EQ(Errors(), "74@ArraysOfTwoSizes:3");
}

// Every writing command refuses a compiled database and writes nothing.
TEST_F(MethodCommands, ACompiledDatabaseIsNotWritten) {
  fDatabase->SetCompiled(true);
  const procrec before = Record("AddContact");
  struct Case {
    const char* method;
    std::vector<ChampVar> parameters;
  };
  std::vector<Case> cases;
  cases.push_back({"SetAttr", {Text("AddContact"), Long(5), Bool(true)}});
  cases.push_back({"SetAttrs", {Text("AddContact")}});
  cases.push_back({"SetComment", {Text("AddContact"), Text("x")}});
  cases.push_back({"Open", {Text("AddContact")}});
  cases.push_back({"Import", {Object("{}")}});
  for (Case& c : cases) {
    Run(c.method, std::move(c.parameters));
    // Only the first error code is compared, since more errors may follow it on the line.
    EXPECT_EQ(Errors().substr(0, 5), "-9762") << c.method << " " << Errors();
  }
  const procrec after = Record("AddContact");
  EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
  fDatabase->SetCompiled(false);
  // With compiled switched off again, the comment still reads empty, so the refused SetComment
  // stored nothing.
  EXPECT_EQ(Run("Comment", {Text("AddContact")}), "''");
}

// Only the last error of the line shows, so a missing path also ends on -9801.
TEST_F(MethodCommands, OpeningAMethodIsRefusedWithoutAnEditor) {
  Run("Open", {Text("AddContact")});
  EXPECT_EQ(Errors(), "-9801@Open:1");
  Run("Open", {Text("Missing")});
  EXPECT_EQ(Errors(), "-9801@Open:1");
}

// Export gives an empty object. Import accepts the empty forms and refuses a real group or a wrong
// shape. After each import, export is still empty, so nothing was kept.
TEST_F(MethodCommands, ExplorerFoldersExportEmptyAndImportOnlyWhatCanBeKept) {
  EXPECT_EQ(Run("Export"), "'{}'");
  struct Case {
    const char* json;
    const char* errors;
  } cases[] = {
      {"{}", "none"},
      {"{\"groups\":[]}", "none"},
      {"{\"groups\":[{\"name\":\"Work\"}]}", "unimplemented"},
      {"{\"groups\":3}", "invalid"},
      {"{\"folders\":[]}", "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Run("Import", {Object(c.json)});
    const std::string errors = Errors();
    // Only whether an error is raised is checked; the texts "unimplemented" and "invalid" are not
    // compared.
    if (std::string(c.errors) == "none") EXPECT_EQ(errors, "none");
    else EXPECT_NE(errors, "none");
    EXPECT_EQ(Run("Export"), "'{}'");
  }
}

}  // namespace method_commands_test
