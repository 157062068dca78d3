// The JSON and object commands run from method text, against Python's json and jsonschema as peers,
// with the database's Resources folder, and from two processes sharing one collection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/language_context.h"
#include "language/runtime/mode_interpreted.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/method_list.h"
#include "testing/harness/language_harness.h"
#include "testing/harness/method_in_context.h"

namespace {

// Turns each byte into two lowercase hex digits, so texts with quotes, spaces, newlines or UTF-8
// bytes reach Python as one plain field each. For example, "[]" gives "5b5d".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The byte is unsigned, so bytes of 0x80 and above index the table without going negative;
    // 0xC3 gives 'c' then '3'.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Runs python3 with a script on a file of lines; answers its standard output.
std::string RunPython(const std::string& script, const std::string& lines) {
  char pattern[] = "/tmp/q7-json-peer-XXXXXX";
  // mkstemp creates a unique empty file. The script is written beside it under the same name plus
  // ".py", and the descriptor is closed because both files are written through streams.
  int fd = mkstemp(pattern);
  EXPECT_GE(fd, 0);
  close(fd);
  std::string data = pattern;
  // Each temporary stream is closed at the end of its statement, so both files are complete before
  // python3 starts.
  std::ofstream(data) << lines;
  std::ofstream(data + ".py") << script;
  std::string command = "python3 " + data + ".py " + data;
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // A non-zero exit status of the script fails the test and shows what it printed.
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  // Both files are removed whatever the script printed or answered.
  std::filesystem::remove(data);
  std::filesystem::remove(data + ".py");
  return output;
}

std::string ResultText(const VLanguageHarness& harness) {
  kelp::VString text;
  // The result must convert to text; otherwise a description of the value is shown.
  EXPECT_TRUE(CVToString(harness.ResultValue(), text)) << DescribeValue(harness.ResultValue());
  return text.ToUTF8();
}

// A property of the object the last run answered.
kelp::VJSONValue ResultProperty(const VLanguageHarness& harness, const char* name) {
  const ChampVar& result = harness.ResultValue();
  // A result that is not an object answers an undefined value, so callers that check IsBool or
  // IsArray fail on it.
  if (result.kind != kCV_Object || !CVObject(result)) return kelp::VJSONValue();
  return CVObject(result)->GetProperty(kelp::VString(name));
}

// Runs method name with texts as its parameters.
int16_t RunWithTexts(VLanguageHarness& harness, const std::string& name, std::initializer_list<std::string> texts) {
  std::vector<ChampVar> parameters;
  for (const std::string& text : texts) {
    parameters.emplace_back();
    // Each parameter starts as an undefined value before its text is stored, and every one is
    // freed after the run whatever error it returned.
    BuildEmptyCV(kCV_Undefined, 0, parameters.back());
    VStringToCV(kelp::VString(text), parameters.back());
  }
  int16_t error = harness.Run(name, parameters);
  for (ChampVar& cv : parameters) effcv(cv);
  return error;
}

// ------------------------------------------------------------------------------------------------
// Values to JSON text, read back by Python's json.

TEST(JSONCommands, StringifiedValuesReadBackInPythonAsTheSameValues) {
  VLanguageHarness harness;
  // The message is streamed only when the assertion fails, so front() is never called on an empty
  // list.
  ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
  // The expression, and the JSON (as Python reads it) of the value it makes.
  struct Case {
    const char* expression;
    // The expected JSON is compared through Python's json.loads, so spacing, indentation and
    // number spelling don't matter. For example, ?01:00:00? gives 3600000 because one hour is 3600
    // × 1000 milliseconds.
    const char* json;
  } cases[] = {
      {"5", "5"},
      {"-2.5", "-2.5"},
      {"0.1", "0.1"},
      {"1e300", "1e300"},
      {"\"plain\"", "\"plain\""},
      {"\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
      {"\"\u00e9\u20ac\U0001F600 / \\\\\"", "\"\u00e9\u20ac\U0001F600 / \\\\\""},
      {"(1=1)", "true"},
      {"(1=0)", "false"},
      {"?01:00:00?", "3600000"},
      {"JSON to value(\"null\")", "null"},
      {"New object", "{}"},
      {"New collection", "[]"},
      {"New object(\"a\";1;\"b\";New collection(1;\"x\";New object(\"c\";(1=0))))", "{\"a\":1,\"b\":[1,\"x\",{\"c\":false}]}"},
      {"New collection(nothing;2)", "[null,2]"},
      {"JSON to value(\"{\\\"k\\\":[[],{}]}\")", "{\"k\":[[],{}]}"},
  };
  std::string methods;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case becomes two methods, plain and indented, so line n of the file is case n/2, and an
    // odd n is the indented form.
    methods += "=== Case" + std::to_string(i) + "\n$0:=Value to JSON(" + cases[i].expression + ")\n";
    methods += "=== Indented" + std::to_string(i) + "\n$0:=Value to JSON(" + cases[i].expression + ";*)\n";
  }
  ASSERT_TRUE(harness.AddMethods(methods));
  std::string lines;
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const char* form : {"Case", "Indented"}) {
      ASSERT_EQ(harness.Run(form + std::to_string(i)), 0) << cases[i].expression;
      EXPECT_EQ(harness.ErrorsText(), "none") << cases[i].expression;
      lines += Hex(ResultText(harness)) + " " + Hex(cases[i].json) + "\n";
    }
  }
  // The script prints the line number and both texts for each pair that parses to different
  // values; an empty output means every pair agreed.
  const char* script = R"(import json, sys
for n, line in enumerate(open(sys.argv[1])):
    ours, expected = (bytes.fromhex(part).decode('utf-8') for part in line.split())
    if json.loads(ours) != json.loads(expected):
        print(n, repr(ours), repr(expected))
)";
  EXPECT_EQ(RunPython(script, lines), "");
}

TEST(JSONCommands, ArrayToJSONWrapsAndEmptyArraysGiveBrackets) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods("=== Of_none\n$0:=Array to JSON(none)\n=== Of_texts\n$0:=Array to JSON(texts)\n"));
  // The arrays are defined after the methods and before the runs. The empty longint array must
  // give "[]", and two default text elements give two empty strings.
  harness.DefineArray("none", kCV_LongintArray, 0);
  harness.DefineArray("texts", kCV_TextArray, 2);
  harness.Run("Of_none");
  EXPECT_EQ(ResultText(harness), "[]");
  harness.Run("Of_texts");
  EXPECT_EQ(ResultText(harness), "[\"\",\"\"]");
  // The star after a command called in the first argument.
  ASSERT_TRUE(harness.AddMethods("=== Indented\n$0:=Value to JSON(New collection(1);*)\n"));
  harness.Run("Indented");
  EXPECT_EQ(ResultText(harness), "[\n\t1\n]");
}

// The JSON date setting of the process picks how dates travel: JSON dates read back as dates.
TEST(JSONCommands, DatesFollowTheProcessJSONDateSetting) {
  VLanguageHarness harness;
  // One method writes a date, reads its kind back, and parses once as an object and once as a
  // collection, each with the star.
  ASSERT_TRUE(harness.AddMethods("=== Dates\nd:=!2024-01-02!\ntext:=Value to JSON(New object(\"d\";d))\n"
                                 "kind:=Object property kind(JSON to value(text);\"d\")\n"
                                 "lines:=JSON to value(\"{\\\"a\\\":1}\";Is object;*)\nnone:=JSON to value(\"[1]\";Is collection;*)\n"));
  // Setting 2 (JSON dates) is chosen before the first run.
  harness.GetContext()->SetJSONConversion(kJSONConversionDate);
  ASSERT_EQ(harness.Run("Dates"), 0);
  EXPECT_EQ(harness.ErrorsText(), "none");
  EXPECT_EQ(harness.Var("text"), "'{\"d\":\"2024-01-02\"}'");
  EXPECT_EQ(harness.Var("kind"), "4");
  // The star adds the record of paths and lines to an object result.
  EXPECT_EQ(harness.Var("lines"), "object {\"a\":1,\"__pathsAndLines\":{\"\":1,\"/a\":1}}");
  // The same star adds nothing when the asked kind is a collection.
  EXPECT_EQ(harness.Var("none"), "collection [1]");
  // Under UTC the date is written as a full timestamp and, read back, keeps a different kind from
  // the date-setting run.
  harness.GetContext()->SetJSONConversion(kJSONConversionUTCString);
  ASSERT_EQ(harness.Run("Dates"), 0);
  EXPECT_EQ(harness.Var("text"), "'{\"d\":\"2024-01-02T00:00:00.000Z\"}'");
  EXPECT_EQ(harness.Var("kind"), "2");
}

// ------------------------------------------------------------------------------------------------
// Schema validation, against Python's jsonschema (draft 7).

TEST(JSONCommands, ValidationAgreesWithPythonJsonschema) {
  VLanguageHarness harness;
  // $1 is the instance and $2 the schema, so RunWithTexts passes them in the reverse of the Case
  // field order.
  ASSERT_TRUE(harness.AddMethods("=== Check\n$0:=JSON check against schema(JSON to value($1);JSON to value($2))\n"));
  struct Case {
    const char* schema;
    const char* instance;
  } cases[] = {
      {R"({"type": "object", "required": ["a"]})", R"({"a": 1})"},
      {R"({"type": "object", "required": ["a"]})", R"({"b": 1})"},
      {R"({"properties": {"a": {"type": "integer"}}})", R"({"a": 1.5})"},
      {R"({"properties": {"a": {"type": "integer"}}})", R"({"a": 2})"},
      {R"({"properties": {"a": {"type": "string", "minLength": 2, "maxLength": 3}}})", R"({"a": "abcd"})"},
      {R"({"properties": {"a": {"type": "string", "pattern": "^[a-z]+$"}}})", R"({"a": "abc"})"},
      {R"({"properties": {"a": {"type": "string", "pattern": "^[a-z]+$"}}})", R"({"a": "ab1"})"},
      {R"({"properties": {"n": {"minimum": 1, "exclusiveMaximum": 5, "multipleOf": 2}}})", R"({"n": 4})"},
      {R"({"properties": {"n": {"minimum": 1, "exclusiveMaximum": 5, "multipleOf": 2}}})", R"({"n": 6})"},
      {R"({"additionalProperties": false, "properties": {"a": {}}})", R"({"a": 1, "b": 2})"},
      {R"({"properties": {"e": {"enum": [1, "x", null]}}})", R"({"e": "x"})"},
      {R"({"properties": {"e": {"const": {"k": [1]}}}})", R"({"e": {"k": [2]}})"},
      {R"({"properties": {"l": {"type": "array", "items": {"type": "number"}, "minItems": 2, "uniqueItems": true}}})",
       R"({"l": [1, 2]})"},
      {R"({"properties": {"l": {"type": "array", "items": {"type": "number"}, "minItems": 2, "uniqueItems": true}}})",
       R"({"l": [1, 1]})"},
      {R"({"properties": {"v": {"anyOf": [{"type": "string"}, {"type": "number"}]}}})", R"({"v": true})"},
      {R"({"properties": {"v": {"oneOf": [{"minimum": 0}, {"maximum": 10}]}}})", R"({"v": 5})"},
      {R"({"properties": {"v": {"not": {"type": "null"}}}})", R"({"v": null})"},
      {R"({"definitions": {"pos": {"minimum": 0}}, "properties": {"p": {"$ref": "#/definitions/pos"}}})",
       R"({"p": -1})"},
      {R"({"definitions": {"pos": {"minimum": 0}}, "properties": {"p": {"$ref": "#/definitions/pos"}}})",
       R"({"p": 3})"},
      {R"({"dependencies": {"a": ["b"]}})", R"({"a": 1})"},
      {R"({"propertyNames": {"maxLength": 2}})", R"({"abc": 1})"},
      {R"({"if": {"properties": {"k": {"const": 1}}}, "then": {"required": ["x"]}})", R"({"k": 1})"},
      {R"({"properties": {"o": {"type": "object", "maxProperties": 1}}})", R"({"o": {"a": 1}})"},
  };
  std::string lines;
  std::string ours;
  for (const Case& c : cases) {
    ASSERT_EQ(RunWithTexts(harness, "Check", {c.instance, c.schema}), 0) << c.schema;
    kelp::VJSONValue success = ResultProperty(harness, "success");
    ASSERT_TRUE(success.IsBool()) << c.schema << " " << c.instance;
    kelp::VJSONValue errors = ResultProperty(harness, "errors");
    ASSERT_TRUE(errors.IsArray());
    // Success must agree with an empty errors array in every case.
    EXPECT_EQ(success.IsTrue(), errors.GetArray()->GetCount() == 0);
    // Our verdicts form one digit per case, in the same order and form as the script's output,
    // which is printed without a trailing newline.
    ours += success.IsTrue() ? "1" : "0";
    lines += Hex(c.schema) + " " + Hex(c.instance) + "\n";
  }
  const char* script = R"(import json, sys, jsonschema
out = ''
for line in open(sys.argv[1]):
    schema, instance = (json.loads(bytes.fromhex(part).decode('utf-8')) for part in line.split())
    out += '1' if jsonschema.Draft7Validator(schema).is_valid(instance) else '0'
print(out, end='')
)";
  EXPECT_EQ(ours, RunPython(script, lines));
}

TEST(JSONCommands, ValidationOfWhatIsNotAnObjectRaises59AndAnswersFalse) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods("=== Check\nr:=JSON check against schema(\"text\";New object)\n"));
  harness.Run("Check");
  EXPECT_EQ(harness.ErrorsText(), "59@Check:1");
  EXPECT_EQ(harness.Var("r"), "missing");  // the statement stops at the error
}

// ------------------------------------------------------------------------------------------------
// References resolved from the Resources folder beside the structure file, or from a root folder.

class ResolveCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fHarness.Problems().empty());
    // Folder 3 is the one that holds Resources. Its path is joined directly with folder names
    // below, so it ends with a separator.
    auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(3, false, fHarness.GetDatabase()));
    ASSERT_TRUE(folder);
    fDatabaseFolder = folder->GetPath().GetPath().ToUTF8();
    std::filesystem::create_directories(fDatabaseFolder + "Resources");
    std::filesystem::create_directories(fDatabaseFolder + "Other");
    // Each file gives a different size (3 in Resources, 4 in Other, 5 beside them), so the
    // resolved value shows which folder was read.
    std::ofstream(fDatabaseFolder + "Resources/defs.json") << R"({"size": 3})";
    std::ofstream(fDatabaseFolder + "Other/defs.json") << R"({"size": 4})";
    std::ofstream(fDatabaseFolder + "secret.json") << R"({"size": 5})";
    ASSERT_TRUE(fHarness.AddMethods(
        "=== Resolve\n$0:=JSON resolve pointers(JSON to value($1))\n"
        "=== Resolve_in\n$0:=JSON resolve pointers(JSON to value($1);New object(\"rootFolder\";$2;\"merge\";(1=1)))\n"));
  }

  VLanguageHarness fHarness;
  std::string fDatabaseFolder;
};

TEST_F(ResolveCommand, FilesComeFromTheResourcesFolderOrTheRootFolder) {
  // x refers to a file and y to x in the same document, so both end as the file's size.
  std::string source = R"({"x": {"$ref": "defs.json#/size"}, "y": {"$ref": "#/x"}})";
  ASSERT_EQ(RunWithTexts(fHarness, "Resolve", {source}), 0);
  EXPECT_TRUE(ResultProperty(fHarness, "success").IsTrue());
  kelp::VString text;
  ResultProperty(fHarness, "value").Stringify(text);
  EXPECT_EQ(text.ToUTF8(), R"({"x":3,"y":3})");
  // A relative and an absolute root folder must both lead to Other.
  for (std::string root : {std::string("Other"), fDatabaseFolder + "Other"}) {
    ASSERT_EQ(RunWithTexts(fHarness, "Resolve_in", {source, root}), 0);
    ResultProperty(fHarness, "value").Stringify(text);
    EXPECT_EQ(text.ToUTF8(), R"({"x":4,"y":4})") << root;
  }
  // An empty root folder falls back to Resources.
  ASSERT_EQ(RunWithTexts(fHarness, "Resolve_in", {source, ""}), 0);
  ResultProperty(fHarness, "value").Stringify(text);
  EXPECT_EQ(text.ToUTF8(), R"({"x":3,"y":3})");
}

TEST_F(ResolveCommand, NothingOutsideTheBaseFolderIsRead) {
  // "../secret.json" points above the Resources folder, which gives exactly one error and leaves
  // the reference untouched.
  ASSERT_EQ(RunWithTexts(fHarness, "Resolve", {R"({"x": {"$ref": "../secret.json"}})"}), 0);
  EXPECT_TRUE(ResultProperty(fHarness, "success").IsBool());
  EXPECT_FALSE(ResultProperty(fHarness, "success").IsTrue());
  kelp::VJSONValue errors = ResultProperty(fHarness, "errors");
  ASSERT_TRUE(errors.IsArray());
  EXPECT_EQ(errors.GetArray()->GetCount(), 1);
  kelp::VString text;
  ResultProperty(fHarness, "value").Stringify(text);
  EXPECT_EQ(text.ToUTF8(), R"({"x":{"$ref":"../secret.json"}})");
  // A root folder that does not exist: only "success" false.
  ASSERT_EQ(RunWithTexts(fHarness, "Resolve_in", {"{}", "Nowhere"}), 0);
  EXPECT_FALSE(ResultProperty(fHarness, "success").IsTrue());
  // No "value" property is set in that case, so reading it answers undefined.
  EXPECT_TRUE(ResultProperty(fHarness, "value").IsUndefined());
}

TEST_F(ResolveCommand, SchemaReferencesToFilesOfTheResourcesFolder) {
  // This file is written after SetUp, in Resources, where schema references are looked up.
  std::ofstream(fDatabaseFolder + "Resources/positive.json") << R"({"minimum": 0})";
  ASSERT_TRUE(fHarness.AddMethods("=== Validate\n$0:=JSON check against schema(JSON to value($1);JSON to value($2))\n"));
  std::string schema = R"({"properties": {"p": {"$ref": "positive.json"}}})";
  RunWithTexts(fHarness, "Validate", {R"({"p": 2})", schema});
  EXPECT_TRUE(ResultProperty(fHarness, "success").IsTrue());
  RunWithTexts(fHarness, "Validate", {R"({"p": -2})", schema});
  EXPECT_FALSE(ResultProperty(fHarness, "success").IsTrue());
  // A schema reference above Resources yields the single error of code 1 that replaces validation.
  RunWithTexts(fHarness, "Validate", {R"({"p": 2})", R"({"properties": {"p": {"$ref": "../secret.json"}}})"});
  EXPECT_FALSE(ResultProperty(fHarness, "success").IsTrue());
  kelp::VJSONValue errors = ResultProperty(fHarness, "errors");
  ASSERT_TRUE(errors.IsArray());
  ASSERT_EQ(errors.GetArray()->GetCount(), 1);
  EXPECT_EQ(errors.GetArray()->GetNth(0).GetObject()->GetProperty(kelp::VString("code")).GetNumber(), 1);
}

// ------------------------------------------------------------------------------------------------
// A database without object notation reads a missing property as an empty text.

TEST(ObjectCommands, MissingPropertiesReadAsEmptyTextWithoutObjectNotation) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods("=== Get\no:=New object(\"n\";JSON to value(\"null\"))\n"
                                 "a:=Object get property(o;\"missing\")\nb:=Object get property(o;\"n\")\n"
                                 "c:=Object get property at path(o;\"missing\")\nd:=Object get property(o;\"n\";Is longint)\n"));
  kelp::VValueBag* settings = harness.GetDatabase()->GetSettings();
  auto base = kelp::VRefPtr<kelp::VValueBag>::Adopt(settings->RetainUniqueElement(kelp::VString("database"), true));
  auto misc = kelp::VRefPtr<kelp::VValueBag>::Adopt(base->RetainUniqueElement(kelp::VString("misc"), true));
  // Setting accept_dot_syntax to false under database/misc turns object notation off, as
  // WithDotSyntax confirms.
  misc->SetAttribute(kelp::VString("accept_dot_syntax"), false);
  ASSERT_FALSE(harness.GetDatabase()->WithDotSyntax());
  harness.Run("Get");
  EXPECT_EQ(harness.ErrorsText(), "none");
  // Both a missing property and a null one read back as empty text through Object get property.
  EXPECT_EQ(harness.Var("a"), "''");
  EXPECT_EQ(harness.Var("b"), "''");
  EXPECT_EQ(harness.Var("c"), "missing");  // undefined: the rule is the getter's by name only
  // With Is longint, a null property reads as 0.
  EXPECT_EQ(harness.Var("d"), "0");
}

// ------------------------------------------------------------------------------------------------
// Two processes (fibers, each with its own language context) change one shared collection.

TEST(ObjectCommands, TwoProcessesChangeASharedCollectionOnlyInsideUse) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.Problems().empty());
  // Each round checks, inside Use, that the two elements agree, then changes them one after the other
  // with a switch to the other process in between.
  ASSERT_TRUE(harness.AddMethods(
      "=== Setup\n<>shared:=New shared collection(0;0)\n"
      "=== Worker\nbad:=0\n"
      "For ($i;1;150)\n"
      "Use (<>shared)\n"
      "If (<>shared[0]#<>shared[1])\nbad:=bad+1\nEnd if\n"
      "$n:=<>shared[0]\nTest none\n<>shared[0]:=$n+1\nTest none\n<>shared[1]:=$n+1\n"
      "End use\n"
      "Test none\n"
      "End for\n"
      "=== Read\nfirst:=<>shared[0]\nsecond:=<>shared[1]\n"));
  // Test none is replaced by a yield, so the two fibers switch at those points, including between
  // the two element writes inside Use.
  harness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [](runtimeq7Link*) { kelp::VTaskMgr::YieldNow(); });
  ASSERT_EQ(harness.Run("Setup"), 0);
  VDBLanguageContext* contexts[2] = {harness.GetContext(), nullptr};
  // The second process gets its own context from the harness's root; the first uses the harness's
  // context.
  contexts[1] = harness.GetRoot()->CreateContext(nullptr, nullptr, kelp::VIntlMgr::GetCurrent());
  ASSERT_NE(contexts[1], nullptr);
  // Both start at -1, so a worker that never finished cannot pass as 0.
  int16_t errors[2] = {-1, -1};
  std::function<void()> bodies[2];
  kelp::VRefPtr<kelp::VTask> tasks[2];
  for (int i = 0; i < 2; ++i) {
    // The lambdas capture by reference; the arrays they use live until the loop below has seen
    // both tasks die.
    bodies[i] = [&, i] { errors[i] = RunIn(harness, contexts[i], "Worker"); };
    // Each worker is a fiber with a 512 KiB stack that runs its own body.
    tasks[i] = kelp::VRefPtr<kelp::VTask>::Adopt(NewBodyTask(kelp::eTaskStyleFiber, 512 * 1024, &bodies[i]));
  }
  for (auto& task : tasks) ASSERT_TRUE(task->Run());
  while (!tasks[0]->IsDead() || !tasks[1]->IsDead()) kelp::VTask::Sleep(1);
  EXPECT_EQ(errors[0], 0);
  EXPECT_EQ(errors[1], 0);
  // Read runs with the harness's own context made current again.
  VDBLanguageContext::SetCurrent(harness.GetContext());
  harness.Run("Read");
  // Two workers each add 1 in each of 150 rounds, giving 300 in both elements.
  EXPECT_EQ(harness.Var("first"), "300r");  // no change was lost
  EXPECT_EQ(harness.Var("second"), "300r");
  // bad is read in the harness's context, the one the first worker ran in.
  EXPECT_EQ(harness.Var("bad"), "0r");
  // Only the second context is released here; the first belongs to the harness.
  contexts[1]->Release();
}

}  // namespace
