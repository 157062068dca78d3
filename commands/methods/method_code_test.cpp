// Method code as text on a builder-made database: the rendering of stored lines (indentation, the
// attributes line, the tokenized form), writing text back byte for byte, making new project methods,
// database methods and triggers from text through the language's commands, and the errors of bad
// text, bad names, compiled and component databases, arrays and locks held by another process.
#include "commands/methods/method_code.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "commands/methods/method_attributes.h"
#include "commands/methods/method_commands.h"
#include "platform/basalt/vblob.h"
#include "structure/user_lock.h"
#include "structure/strata_bag_keys.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "testing/support/core/value/test_cells.h"
#include "language/runtime/language_context.h"
#include "testing/support/commands/method_test_database.h"

using kelp::VRefPtr;
using kelp::VString;

namespace method_code_test {

using method_test::MethodDatabase;
using method_test::OtherProcess;

constexpr uint32_t kCode = 0x43435137;     // 'CCQ7'
constexpr uint32_t kDBMethods = 0x44425052;  // 'DBPR'

const std::string kLine1 = "  //%attributes = {\"lang\":\"en\"} comment added and reserved by Q7.";

// What a text looks like with CR shown as "|".
std::string Show(const VString& text) {
  std::string out = text.ToUTF8();
  for (char& c : out)
    if (c == '\r') c = '|';
  return out;
}

class MethodCode : public MethodDatabase {
 protected:
  void SetUp() override {
    MethodDatabase::SetUp();
    if (HasFatalFailure()) return;
    // The commands under test, run as the language runs them.
    ASSERT_TRUE(fHarness->AddMethods(
        "=== Get\n$0:=\"\"\nGet method code($1; $0)\n"
        "=== GetTokenized\n$0:=\"\"\nGet method code($1; $0; 1)\n"
        "=== Put\nSet method code($1; $2)\n"
        "=== Where\n$0:=Running method path\n"
        "=== Mode\nSet method access mode($1)\n"))
        << fHarness->Problems()[0];
  }

  // The stored code bytes of method number; empty when none.
  std::vector<uint8_t> Stored(uint32_t type, int32_t id) {
    CPseudoResContainer* container = fDatabase->GetResourceManager()->GetDBResFile();
    kelp::VBlobWithPtr blob;
    if (!container || container->GetResBlob(type, id, false, blob, nullptr) != 0) return {};
    return std::vector<uint8_t>(blob.GetDataPtr(), blob.GetDataPtr() + blob.GetSize());
  }

  std::string Get(const std::string& path, bool tokenized = false) {
    RunWith(tokenized ? "GetTokenized" : "Get", {Text(path)});
    std::string shown = fHarness->Result();
    for (char& c : shown)
      if (c == '\r') c = '|';
    return shown;
  }
  // Runs Set method code; the errors recorded ("none" when none).
  std::string Put(const std::string& path, const std::string& code) {
    RunWith("Put", {Text(path), Text(code)});
    return fHarness->ErrorsText();
  }
  // Runs name with parameters, then frees them.
  void RunWith(const std::string& name, std::vector<ChampVar> parameters) {
    fHarness->Run(name, parameters);
    for (ChampVar& parameter : parameters) effcv(parameter);
  }
  static ChampVar Text(const std::string& text) { return test_cells::Text(text.c_str()); }
};

TEST_F(MethodCode, RendersEachLineIndentedByItsFirstToken) {
  struct Case {
    const char* text;      // lines separated by "\n"
    const char* rendered;  // after the attributes line; "|" for CR, tabs as "\t"
  } cases[] = {
      {"If (1<2)\nx:=1\nElse\nx:=2\nEnd if", "If (1<2)|\tx:=1|Else |\tx:=2|End if "},
      {"Case of\n: (n=1)\nx:=1\n: (n=2)\nx:=2\nEnd case", "Case of |\t: (n=1)|\t\tx:=1|\t: (n=2)|\t\tx:=2|End case "},
      {"While (n<5)\nFor ($i; 1; 2)\nRepeat\nn:=n+1\nUntil (n>3)\nEnd for\nEnd while",
       "While (n<5)|\tFor ($i;1;2)|\t\tRepeat |\t\t\tn:=n+1|\t\tUntil (n>3)|\tEnd for |End while "},
      // Closing words never go below 0; End case at level 1 stays there.
      {"End if\nElse\nx:=1", "End if |Else |x:=1"},
      {"If (1<2)\nEnd case\nEnd if", "If (1<2)|\tEnd case |End if "},
      // Stored attributes comments are not rendered.
      {"//%attributes = {\"shared\":true}\nx:=1\n// kept", "x:=1|  // kept"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string name = "Shape" + std::to_string(++n);
    ASSERT_TRUE(fHarness->AddMethod(name, c.text));
    EXPECT_EQ(Get(name), "'" + kLine1 + "|" + c.rendered + "'");
  }
  // Database methods carry only "lang".
  EXPECT_EQ(Get("[databaseMethod]/onStartup"), "'" + kLine1 + "|$0:=3'");
  // The tokenized form follows each command name with its number.
  ASSERT_TRUE(fHarness->AddMethod("Beeper", "Beep"));
  EXPECT_NE(Get("Beeper", true).find("Beep:C"), std::string::npos) << Get("Beeper", true);
}

TEST_F(MethodCode, AProjectMethodsAttributesLineHoldsWhatDiffersFromTheDefaults) {
  VMethodList_resource* list = fDatabase->GetMethodList();
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  VRefPtr<VMethodInfo_resource> info = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(id));
  procrec record = info->GetRecord();
  record.shared = 1;
  ASSERT_TRUE(list->SetMethodLegacyInfo(id, record, nullptr));
  EXPECT_EQ(Get("AddContact"),
            "'  //%attributes = {\"shared\":true,\"lang\":\"en\"} comment added and reserved by Q7.|$0:=1'");
}

TEST_F(MethodCode, StoredCodeWithoutItsResourceIsNotLoaded) {
  // The trigger of Customers is listed (900) without code.
  EXPECT_EQ(Get("[trigger]/Customers"), "''");
  EXPECT_EQ(fHarness->ErrorsText(), "-9774@Get:2");
}

TEST_F(MethodCode, EveryMethodReadAndWrittenBackIsStoredByteForByte) {
  ASSERT_TRUE(fHarness->AddMethod("Loops",
                                  "// sums\nDeclare longint($i)\nIf (1<2)\nFor ($i; 1; 3)\n$0:=$0+$i  // add\nEnd for\n"
                                  "Case of\n: ($0=6)\n$0:=\"six\"\nElse\n$0:=0\nEnd case\nEnd if"));
  fHarness->Run("Loops");
  const std::string result = fHarness->Result();
  for (const char* path : {"AddContact", "Loops", "[databaseMethod]/onStartup"}) {
    SCOPED_TRACE(path);
    VCodeDescriptorSearchContext context(fDatabase.Get());
    Resolution r = Resolve(path, context);
    ASSERT_TRUE(r.descriptor);
    const std::vector<uint8_t> before = Stored(kCode, r.descriptor->GetCodeID());
    ASSERT_FALSE(before.empty());
    RunWith("Get", {Text(path)});
    std::string text = fHarness->Result();
    ASSERT_GE(text.size(), 2u);
    text = text.substr(1, text.size() - 2);
    EXPECT_EQ(Put(path, text), "none");
    EXPECT_EQ(Stored(kCode, r.descriptor->GetCodeID()), before);
  }
  fHarness->Run("Loops");
  EXPECT_EQ(fHarness->Result(), result);
}

TEST_F(MethodCode, WritingTakesAnyLineEndingAndSkipsTheAttributesLine) {
  for (const char* eol : {"\r", "\n", "\r\n"}) {
    SCOPED_TRACE(int(eol[0]) + int(eol[1]));
    const std::string text = kLine1 + eol + "$0:=7" + eol + "$0:=$0+1";
    EXPECT_EQ(Put("AddContact", text), "none");
    EXPECT_EQ(Get("AddContact"), "'" + kLine1 + "|$0:=7|$0:=$0+1'");
  }
  // Without an attributes line every line is code.
  EXPECT_EQ(Put("AddContact", "$0:=9"), "none");
  fHarness->Run("AddContact");
  EXPECT_EQ(fHarness->Result(), "9r");
}

TEST_F(MethodCode, WhatIsReadBackIsWrittenBackTheSame) {
  // A member followed by a name, and a dot with nothing after it: the names stay apart, so the text
  // read back is stored and read back unchanged.
  struct Case {
    const char* line;
    const char* rendered;
  } cases[] = {{"$o.b c", "$o.b c"}, {"a. b c", "a.b c"}, {"$o.x$y", "$o.x$y"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Put("AddContact", kLine1 + "\r" + c.line), "none");
    const std::string first = Get("AddContact");
    EXPECT_EQ(first, "'" + kLine1 + "|" + c.rendered + "'");
    std::string again = first.substr(1, first.size() - 2);
    std::replace(again.begin(), again.end(), '|', '\r');
    EXPECT_EQ(Put("AddContact", again), "none");
    EXPECT_EQ(Get("AddContact"), first);
  }
}

TEST_F(MethodCode, TheAttributesLineSetsTheRecordOfAnExistingMethod) {
  VMethodList_resource* list = fDatabase->GetMethodList();
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  auto record = [&] { return VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(id))->GetRecord(); };
  EXPECT_EQ(Put("AddContact", "  //%attributes = {\"shared\":true,\"invisible\":true} comment\r$0:=1"), "none");
  EXPECT_EQ(record().shared, 1);
  EXPECT_EQ(record().invisible, 1);
  // No "=" or no braces: the code is stored, the attributes stay.
  for (const char* line : {"  //%attributes {\"shared\":false}", "  //%attributes = shared false"}) {
    EXPECT_EQ(Put("AddContact", std::string(line) + "\r$0:=2"), "none");
    EXPECT_EQ(record().shared, 1);
  }
  // JSON that does not parse, or that is an array, counts as an empty object: every attribute back to
  // its default.
  for (const char* json : {"{shared:}", "{[1, 2]}"}) {
    EXPECT_EQ(Put("AddContact", "  //%attributes = {\"shared\":true} comment\r$0:=1"), "none");
    EXPECT_EQ(Put("AddContact", std::string("  //%attributes = ") + json + "\r$0:=3"), "none");
    EXPECT_EQ(record().shared, 0);
    EXPECT_EQ(record().invisible, 0);
  }
  fHarness->Run("AddContact");
  EXPECT_EQ(fHarness->Result(), "3r");
}

TEST_F(MethodCode, BadTextsAreRefusedAndStoreNothing) {
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  const std::vector<uint8_t> before = Stored(kCode, id);
  EXPECT_EQ(Put("AddContact", "  //%attributes = {\"lang\":\"fr\"}\r$0:=5"), "-9777@Put:1");
  EXPECT_EQ(Put("AddContact", "  //%attributes = {\"lang\":\"xx-nowhere\"}\r$0:=5"), "-9777@Put:1");
  EXPECT_EQ(Stored(kCode, id), before);
  // Form object paths resolve to nothing; form methods cannot be made.
  EXPECT_EQ(Put("[projectForm]/Dialog/okButton", "$0:=1"), "-9768@Put:1");
  EXPECT_EQ(Put("[projectForm]/Entry/{formMethod}", "$0:=1"), "-9776@Put:1");
}

TEST_F(MethodCode, NewProjectMethodsAreMadeFromTextAndRun) {
  const int32_t count = fDatabase->GetMethodList()->GetCount();
  EXPECT_EQ(Put("NewMethod", kLine1 + "\r$0:=$1*2"), "none");
  ASSERT_GT(fDatabase->GetMethodIDFromName(VString("NewMethod")), 0);
  EXPECT_EQ(fDatabase->GetMethodList()->GetCount(), count + 1);
  // Another method made afterwards calls it.
  EXPECT_EQ(Put("CallsNew", "$0:=NewMethod(21)"), "none");
  fHarness->Run("CallsNew");
  EXPECT_EQ(fHarness->Result(), "42r");
  // The attributes of the line go into the new record.
  EXPECT_EQ(Put("SharedOne", "  //%attributes = {\"shared\":true}\r$0:=1"), "none");
  auto info = VRefPtr<VMethodInfo_resource>::Adopt(fDatabase->RetainMethodInfo(VString("SharedOne")));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsShared());

  // Names: at most 31 characters, read as one name (not a command, a constant or a keyword).
  struct Case {
    const char* name;
    bool made;
  } names[] = {{"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE", true}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF", false},
               {"Beep", false},  {"True", false}, {"If", false}, {"Two words", true}, {"x+y", false}};
  for (const Case& c : names) {
    SCOPED_TRACE(c.name);
    const int32_t before = fDatabase->GetMethodList()->GetCount();
    const std::string errors = Put(c.name, "$0:=1");
    EXPECT_EQ(fDatabase->GetMethodList()->GetCount(), before + (c.made ? 1 : 0));
    if (c.made) EXPECT_EQ(errors, "none");
    else EXPECT_NE(errors.find("-97"), std::string::npos) << errors;
  }
  EXPECT_EQ(Put("Beep", "$0:=1"), "-9776@Put:1");
}

// A method's decoded lines are shared by every call of every process: changed code runs at the next
// call in the process that changed it and in another one, while a call already running ends on the
// lines it began with.
TEST_F(MethodCode, ChangedCodeRunsAtTheNextCallAndARunningCallKeepsItsLines) {
  ASSERT_TRUE(fHarness->AddMethods("=== Outer\n$0:=1\nChanger\n$0:=$0+10\n"
                                   "=== Changer\nSet method code(\"Outer\"; \"$0:=5\")\n"));
  ASSERT_EQ(Put("Counter", "$0:=1"), "none");
  for (int i = 0; i < 2; ++i) {
    fHarness->Run("Counter");
    EXPECT_EQ(fHarness->Result(), "1r");
  }
  EXPECT_EQ(Put("Counter", "$0:=2"), "none");
  fHarness->Run("Counter");
  EXPECT_EQ(fHarness->Result(), "2r");
  // Another process finds the code this one changed, and its change reaches this one's successor.
  fHarness->NewProcess();
  fHarness->Run("Counter");
  EXPECT_EQ(fHarness->Result(), "2r");
  EXPECT_EQ(Put("Counter", "$0:=3"), "none");
  fHarness->NewProcess();
  fHarness->Run("Counter");
  EXPECT_EQ(fHarness->Result(), "3r");

  fHarness->Run("Outer");
  EXPECT_EQ(fHarness->ErrorsText(), "none");
  EXPECT_EQ(fHarness->Result(), "11r");
  fHarness->Run("Outer");
  EXPECT_EQ(fHarness->Result(), "5r");
}

// Where each structure of a method ends is found once and kept with its shared lines: code changed
// to another shape runs by the ends of its new lines, in this process and in a new one.
TEST_F(MethodCode, ChangedCodeRunsByTheEndsOfItsNewStructures) {
  struct Case {
    const char* code;
    const char* results;  // for $1 = 1, 2 and 3
  };
  const Case cases[] = {
      {"If ($1=1)\r$0:=10\rElse\r$0:=20\rEnd if", "10r 20r 20r"},
      {"$0:=0\rIf ($1>1)\rIf ($1>2)\r$0:=30\rElse\r$0:=5\rEnd if\r$0:=$0+1\rEnd if", "0r 6r 31r"},
      {"Case of\r: ($1=1)\r$0:=11\r: ($1=2)\rIf ($1=2)\r$0:=12\rEnd if\rElse\r$0:=13\rEnd case", "11r 12r 13r"},
      {"$0:=0\rWhile ($0<$1)\r$0:=$0+1\rEnd while\r$0:=$0*10", "10r 20r 30r"},
      {"$0:=0\rFor ($i;1;$1)\rFor ($j;1;2)\r$0:=$0+$j\rEnd for\rEnd for", "3r 6r 9r"},
      {"$0:=0\rRepeat\r$0:=$0+2\rUntil ($0>=$1)", "2r 2r 4r"},
  };
  auto runAll = [&] {
    std::string results;
    for (int n = 1; n <= 3; ++n) {
      RunWith("Shape", {test_cells::Longint(n)});
      results += (n > 1 ? " " : "") + fHarness->Result();
    }
    return results;
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Put("Shape", c.code), "none") << c.code;
    EXPECT_EQ(runAll(), c.results) << c.code;
    fHarness->NewProcess();
    EXPECT_EQ(runAll(), c.results) << c.code << " (a new process)";
  }
}

// A call site keeps the method its name found only while the method list is unchanged: a callee
// renamed away is no longer found, and a new method of that name, or another one renamed to it, is
// found at the next call.
TEST_F(MethodCode, ACallSiteFollowsTheMethodList) {
  ASSERT_TRUE(fHarness->AddMethods("=== Caller\n$0:=Callee\n=== Callee\n$0:=1\n"));
  for (int i = 0; i < 2; ++i) {
    fHarness->Run("Caller");
    EXPECT_EQ(fHarness->Result(), "1r");
  }
  VMethodList_resource* methods = fDatabase->GetMethodList();
  ASSERT_TRUE(methods->SetMethodName(fDatabase->GetMethodIDFromName(VString("Callee")), VString("Gone"), nullptr));
  fHarness->Run("Caller");
  EXPECT_NE(fHarness->ErrorsText(), "none") << "the renamed method is still called";
  EXPECT_EQ(Put("Callee", "$0:=2"), "none");
  fHarness->Run("Caller");
  EXPECT_EQ(fHarness->ErrorsText(), "none");
  EXPECT_EQ(fHarness->Result(), "2r");
  // Two methods trade names: the site calls the one that holds the name now.
  ASSERT_TRUE(fHarness->AddMethod("Other", "$0:=3"));
  const int32_t callee = fDatabase->GetMethodIDFromName(VString("Callee"));
  const int32_t other = fDatabase->GetMethodIDFromName(VString("Other"));
  ASSERT_TRUE(methods->SetMethodName(callee, VString("Parked"), nullptr));
  ASSERT_TRUE(methods->SetMethodName(other, VString("Callee"), nullptr));
  fHarness->Run("Caller");
  EXPECT_EQ(fHarness->Result(), "3r") << fHarness->ErrorsText();
}

TEST_F(MethodCode, DatabaseMethodsAndTriggersAreMadeFromText) {
  // On Exit (3) when the list holds On Startup alone: the list grows to three entries.
  ASSERT_EQ(Stored(kDBMethods, 0).size(), 4u);
  EXPECT_EQ(Put("[databaseMethod]/onExit", "$0:=33"), "none");
  const int32_t onExit = fDatabase->GetDatabaseMethodID(3);
  ASSERT_NE(onExit, 0);
  const std::vector<uint8_t> list = Stored(kDBMethods, 0);
  ASSERT_EQ(list.size(), 12u);
  int32_t ids[3];
  std::memcpy(ids, list.data(), 12);
  EXPECT_EQ(ids[1], 0);
  EXPECT_EQ(ids[2], onExit);
  EXPECT_FALSE(Stored(kCode, onExit).empty());
  EXPECT_EQ(Get("[databaseMethod]/onExit"), "'" + kLine1 + "|$0:=33'");

  // The trigger of Invoices, in the parameters record.
  VStrataTableProxy* invoices = fDatabase->GetCritHandle(2);
  EXPECT_EQ(Put("[trigger]/Invoices", "$0:=1"), "none");
  const int32_t trigger = fDatabase->GetTriggerMethodID(invoices);
  ASSERT_NE(trigger, 0);
  EXPECT_FALSE(Stored(kCode, trigger).empty());
  EXPECT_EQ(Get("[trigger]/Invoices"), "'" + kLine1 + "|$0:=1'");
}

// A trigger made from text runs when its table's definition asks for it, and only then.
TEST_F(MethodCode, ACreatedTriggerRunsWhenItsTableAsks) {
  ASSERT_TRUE(fHarness->AddMethods(
      "=== NewInvoice\nCreate new record([Invoices])\n[Invoices]Total:=5\nSave current record([Invoices])\n"
      "$0:=Value to text(Count table records([Invoices]))+\"/\"+Value to text(<>fired)\n"
      "=== Reset\n<>fired:=0\n"));
  fHarness->Run("Reset");
  EXPECT_EQ(Put("[trigger]/Invoices", "<>fired:=<>fired+1"), "none");
  // The process's engine context carries its language context, as a process's does.
  VDBBaseContext* data = fHarness->GetContext()->GetBaseContext();
  ASSERT_NE(data, nullptr);
  data->GetStrataBaseContext()->GetContextOwner()->SetLanguageContext(fHarness->GetContext());
  fHarness->Run("NewInvoice");
  EXPECT_EQ(fHarness->Result(), "'1/0'") << "the table asks for no trigger yet";
  auto extra = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  StrataBagKeys::trigger_insert.Set(extra.Get(), true);
  auto table = VRefPtr<CStrataTable>::Adopt(fDatabase->GetStrataBase()->RetainNthTable(2));
  ASSERT_EQ(table->SetExtraProperties(extra.Get()), kelp::VE_OK);
  fDatabase->SynchronizeFromStrataStructure(false);
  fHarness->Run("NewInvoice");
  EXPECT_EQ(fHarness->Result(), "'2/1'") << fHarness->ErrorsText();
  data->GetStrataBaseContext()->GetContextOwner()->SetLanguageContext(nullptr);
}

TEST_F(MethodCode, CompiledAndComponentDatabasesAreRefused) {
  fDatabase->SetCompiled(true);
  EXPECT_EQ(Get("AddContact"), "''");
  EXPECT_EQ(fHarness->ErrorsText(), "-9762@Get:2");
  EXPECT_EQ(Put("AddContact", "$0:=5"), "-9762@Put:1");
  fDatabase->SetCompiled(false);
  VQ7Database* component = fHarness->AddComponent("=== Inner\n$0:=1\n=== PutHere\nSet method code($1; $2)\n");
  ASSERT_TRUE(component);
  ASSERT_TRUE(component->IsComponent());
  const int32_t putHere = component->GetMethodIDFromName(VString("PutHere"));
  procrec shared = VRefPtr<VMethodInfo_resource>::Adopt(component->RetainMethodInfo(putHere))->GetRecord();
  shared.shared = 1;
  ASSERT_TRUE(component->GetMethodList()->SetMethodLegacyInfo(putHere, shared, nullptr));
  // The component's own database is refused; with * its host is written.
  ASSERT_TRUE(fHarness->AddMethod("ViaComponent", "PutHere(\"AddContact\"; \"$0:=8\")"));
  // (The component has no error method of its own: the refusal shows as what the host sees.)
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  const std::vector<uint8_t> before = Stored(kCode, id);
  fHarness->Run("ViaComponent");
  EXPECT_EQ(Stored(kCode, id), before);
}

TEST_F(MethodCode, TheArrayFormWritesEachPathOrNothing) {
  ASSERT_TRUE(fHarness->AddMethods(
      "=== PutAll\nMake text array($p; 2)\nMake text array($c; $1)\n$p{1}:=\"AddContact\"\n$p{2}:=\"Fresh\"\n"
      "$c{1}:=\"$0:=11\"\nIf ($1>1)\n$c{2}:=\"$0:=12\"\nEnd if\nSet method code($p; $c)\n"
      "=== GetAll\nMake text array($p; 3)\nMake text array($c; 0)\n$p{1}:=\"AddContact\"\n$p{2}:=\"Nowhere\"\n"
      "$p{3}:=\"Fresh\"\nGet method code($p; $c)\n$0:=Value to text(Array element count($c))+\"/\"+$c{1}+\"/\"+$c{2}+\"/\"+$c{3}\n"));
  // Arrays of different sizes: syntax error 74 and nothing written.
  RunWith("PutAll", {test_cells::Longint(1)});
  EXPECT_NE(fHarness->ErrorsText(), "none");
  EXPECT_EQ(fDatabase->GetMethodIDFromName(VString("Fresh")), -1);
  RunWith("PutAll", {test_cells::Longint(2)});
  EXPECT_EQ(fHarness->ErrorsText(), "none");
  fHarness->Run("Fresh");
  EXPECT_EQ(fHarness->Result(), "12r");
  // Reading: a path that resolves to nothing leaves its element empty; the others are read.
  fHarness->Run("GetAll");
  const std::string all = fHarness->Result();
  EXPECT_NE(all.find("'3/"), std::string::npos) << all;
  EXPECT_NE(all.find("$0:=11//"), std::string::npos) << all;
  EXPECT_NE(all.find("$0:=12'"), std::string::npos) << all;
}

TEST_F(MethodCode, AnotherProcessHoldingTheMethodListMakesWritingFailAndStoreNothing) {
  const int32_t count = fDatabase->GetMethodList()->GetCount();
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  const std::vector<uint8_t> before = Stored(kCode, id);
  OtherProcess other(fDatabase.Get());
  ASSERT_TRUE(other.Holds());
  EXPECT_EQ(Put("NewMethod", "$0:=1"), "-9767@Put:1");
  EXPECT_EQ(Put("AddContact", "$0:=99"), "-9767@Put:1");
  EXPECT_EQ(fDatabase->GetMethodList()->GetCount(), count);
  EXPECT_EQ(Stored(kCode, id), before);
  // The database methods need another lock: they are written.
  EXPECT_EQ(Put("[databaseMethod]/onStartup", "$0:=4"), "none");
}

// The tokens of existing code are stored before its record: when the record cannot be stored the
// new code stays, with the old attributes. Storing the record waits silently for the method list's
// lock, which the other process keeps past the longest silent wait.
TEST_F(MethodCode, NewCodeStaysWithOldAttributesWhenTheRecordCannotBeStored) {
  const int32_t id = fDatabase->GetMethodIDFromName(VString("AddContact"));
  OtherProcess other(fDatabase.Get());
  ASSERT_TRUE(other.Holds());
  fDatabase->GetUserLockManager()->SetLongestSilentWait(200);
  VCodeDescriptorSearchContext context(fDatabase.Get(), VMethodPath::kAllKinds, true, false);
  Resolution r = Resolve("AddContact", context);
  ASSERT_TRUE(r.descriptor);
  VMethodResourcesUserLock locks(fDatabase.Get(), 0);  // without the list lock
  VString text("  //%attributes = {\"shared\":true}\r$0:=77");
  kelp::StErrorContextInstaller errors(false);
  EXPECT_EQ(SetCode(&fLink, VMethodPath(VString("AddContact")), r.descriptor.Get(), text, context, locks),
            kErrorAttributesNotStored);
  other.Release();
  auto info = VRefPtr<VMethodInfo_resource>::Adopt(fDatabase->RetainMethodInfo(id));
  EXPECT_FALSE(info->IsShared());
  fHarness->Run("AddContact");
  EXPECT_EQ(fHarness->Result(), "77r");
}

TEST_F(MethodCode, AccessModeAndRunningPath) {
  for (int32_t value : {1, 5, -1}) {
    RunWith("Mode", {test_cells::Longint(value)});
    EXPECT_EQ(fHarness->GetContext()->GetMethodAccessMode(), 1) << value;
  }
  fHarness->Run("Where");
  EXPECT_EQ(fHarness->Result(), "'Where'");
}

}  // namespace method_code_test
