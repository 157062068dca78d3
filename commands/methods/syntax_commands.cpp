// The syntax commands and the parse of every method of a database.
#include "commands/methods/syntax_commands.h"

#include <atomic>
#include <fstream>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "forms/document/layout_document.h"
#include "core/value/conversions.h"
#include "core/value/formula_utilities.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/current_process.h"
#include "language/runtime/data_source.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/command_table.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/object_parser.h"
#include "language/syntax/tokens/object_transform.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vfolder.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "structure/strata_table_proxy.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Holds the writer installed by SetTokenizationLevelWriter and read by do_DisableTokens; it is
// null until one is installed. It is atomic so that installing and reading from different threads
// do not race.
std::atomic<TokenizationLevelWriter> sTokenizationLevelWriter{nullptr};

VString Text(const char* ascii) { return VString(ascii); }

// Gives the decimal text of n, used for the line and page numbers in log entries.
VString Number(int32_t n) { return VString(std::to_string(n)); }

// The tokens of method id, or null when it has none.
VRefPtr<VQ7Tokens> LoadTokensOf(VQ7Database* database, int32_t id) {
  // The load error is not looked at: callers only test the tokens for null. Adopt takes over the
  // reference that LoadTokens returns.
  int16_t error = 0;
  return VRefPtr<VQ7Tokens>::Adopt(database->LoadTokens(id, &error));
}

// Whether line index of tokens parses alone (the parser takes a copy of the line).
bool LineParses(VQ7Parser& parser, const VQ7Tokens* tokens, int32_t index) {
  char** copy = nullptr;
  calcrec** line = tokens->GetLine(index);
  // A failed copy counts as a line that does not parse. The parser is handed the copy, so the
  // loaded tokens stay intact for the whole-method parse that follows.
  if (line && handletohandle(reinterpret_cast<char**>(line), &copy) != 0) return false;
  return parser.Parse(reinterpret_cast<calcrec**>(copy)) != nullptr;
}

// The project methods of the database named name (as names compare for a person: case ignored).
template <typename Each>
void ForMethodsNamed(VQ7Database* database, const VString& name, Each each) {
  VMethodList_resource* list = database ? database->GetMethodList() : nullptr;
  if (!list) return;
  // Each method whose name matches calls each, so several methods with equal names under this
  // comparison are all handled, in the list's order.
  for (VMethodListIterator it(list); it.Current(); ++it) {
    VString other;
    it.Current()->GetName(other);
    if (other.EqualTo(name, kelp::CompareOptions::Diacritical)) each(it.Current()->GetID(), other);
  }
}

VString TableName(VStrataTableProxy* table) {
  VString name;
  // A null table gives an empty name.
  if (table) table->GetName(name);
  return name;
}

// The name of a token kind followed by one space, appended to out.
void AppendKindName(uint8_t kind, std::string& out) {
  // A kind without a name still adds the space, so each token leaves exactly one space-ended
  // entry.
  const char* name = tokenTypeName(kind);
  out += name ? name : "";
  out += ' ';
}

// The kind names of the tokens of line, each followed by one space, appended to out.
void AppendKindNames(calcrec** line, std::string& out) {
  int32_t position = 0;
  champoper token;
  for (;;) {
    // getchamp reads the token at position and moves position past it. The end token stops the
    // loop, so a line of three tokens appends three names, each followed by its space.
    getchamp(line, token, position);
    if (token.kind == kToken_End) return;
    AppendKindName(token.kind, out);
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Logs

bool WriteSyntaxLog(VQ7Database* database, const VString& name, const VString& text) {
  // Adopt takes over the folder reference. Without a Logs folder nothing can be written.
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_Logs, true, database));
  if (!folder) return false;
  std::string file = name.ToUTF8();
  // Works on the UTF-8 bytes. Only ASCII separators and control bytes are replaced, so a/b becomes
  // a_b while bytes of multibyte letters, all 0x80 or above, pass unchanged.
  for (char& c : file) {
    if (c == '/' || c == '\\' || (unsigned char)(c) < 0x20 || c == 0x7F) c = '_';
  }
  // This check comes after the replacement. An empty name has no file, and . or .. would name the
  // folder itself or its parent.
  if (file.empty() || file == "." || file == "..") return false;
  std::string path = folder->GetPath().GetPath().ToUTF8();
  // Joins with exactly one slash, whether or not the folder path already ends with one.
  if (!path.empty() && path.back() != '/') path += '/';
  // trunc replaces any earlier log of the same name.
  std::ofstream out(path + file, std::ios::binary | std::ios::trunc);
  out << text.ToUTF8();
  // The stream's state after the flush tells whether the open and all the writes succeeded.
  return bool(out.flush());
}

// ------------------------------------------------------------------------------------------------
// The parse of methods

bool parseQ7Method(int32_t methodId, const VString& name, VQ7Database* database, VString& log) {
  VRefPtr<VQ7Tokens> tokens = LoadTokensOf(database, methodId);
  // A method with no tokens, or an empty one, logs the void line yet reports success, so an empty
  // method never fails a parse of all.
  if (!tokens || tokens->GetCount() == 0) {
    log += name + Text(" is void!\n");
    return true;
  }
  bool parsed = true;
  // One parser serves every line and then the whole method.
  VQ7Parser parser(database, false);
  for (int32_t i = 1; i <= tokens->GetCount(); ++i) {
    if (LineParses(parser, tokens.Get(), i)) continue;
    log += name + Text("_") + Number(i) + Text("\n");
    parsed = false;
  }
  if (!parser.Parse(tokens.Get())) {
    log += name + Text("\n");
    parsed = false;
  }
  return parsed;
}

bool parseFormList(VQ7Database* database, const VFormList* list, VString& log, const VString& prefix) {
  // A null list has no forms, so nothing fails.
  if (!list) return true;
  bool parsed = true;
  for (VFormListIterator it(list); it.Current(); ++it) {
    const VFormInfo* form = it.Current();
    if (!form->IsVisible()) continue;  // excluded, as the compiler excludes it
    VString decorated;
    form->GetDecoratedName(decorated);
    // A method ID of 0 means the form has no form method.
    if (form->GetMethodID() != 0 && !parseQ7Method(form->GetMethodID(), decorated, database, log)) parsed = false;
    // A document is made for every visible form and released below whether or not its layout could
    // be read. An unread layout contributes no object methods, but the form method has already
    // been parsed.
    auto* document = new VLayoutDocument(form->GetTable(), form->GetID(), 0, form->GetDatabase());
    if (document->ReadLayout(0)) {
      const int32_t last = document->GetPageCount();
      // Pages run from 0 to GetPageCount inclusive, so page 0 is visited as well as each numbered
      // page.
      for (int32_t page = 0; page <= last; ++page) {
        for (LayoutObjectIterator objects(document->GetFirstOfPage(page), false, true, true); objects.Current();
             ++objects) {
          LayoutObject* object = objects.Current();
          // Objects without a method, whose number is 0, are skipped.
          if (object->GetNumProc() == 0) continue;
          VString objectName;
          object->GetName(objectName);
          // For example, a form with decorated name F, page 1 and object bOK gives F.Page1bOK.
          // With the prefix Customers it becomes Customers_F.Page1bOK.
          VString name = decorated + Text(".Page") + Number(page) + objectName;
          if (!prefix.IsEmpty()) name = prefix + Text("_") + name;
          if (!parseQ7Method(object->GetNumProc(), name, database, log)) parsed = false;
        }
      }
    }
    document->Release();
  }
  return parsed;
}

bool parseAll(VQ7Database* database) {
  // With no database there is nothing to parse; this is reported as success and no log is written.
  if (!database) return true;
  VString log;
  bool parsed = true;
  if (VMethodList_resource* list = database->GetMethodList()) {
    for (VMethodListIterator it(list); it.Current(); ++it) {
      const VMethodInfo_resource* info = it.Current();
      if (info->IsInvisible()) continue;
      VString name;
      info->GetName(name);
      if (!parseQ7Method(info->GetID(), name, database, log)) parsed = false;
    }
  }
  std::vector<VString> names;
  // Names for the log come from the application's DatabaseMethodNames strings, where entry number
  // - 1 names database method number.
  GetApplicationOrderedStringsOfGroup(Text("DatabaseMethodNames"), names);
  for (int16_t number = 1; number <= 16; ++number) {
    const int32_t id = database->GetDatabaseMethodID(number);
    // An ID of 0 means this database method is not defined.
    if (id == 0) continue;
    // A number beyond the end of the strings gets an empty name in the log.
    VString name = size_t(number - 1) < names.size() ? names[size_t(number - 1)] : VString();
    if (!parseQ7Method(id, name, database, log)) parsed = false;
  }
  // Project forms are logged without a prefix; the table forms below get the table's name as
  // prefix.
  if (!parseFormList(database, database->GetProjectFormList(), log, VString())) parsed = false;
  const int16_t last = database->GetLastTableNo();
  // number > 0 ends the loop if ++number wraps past the largest int16_t, as it would when last is
  // 32767.
  for (int16_t number = 1; number > 0 && number <= last; ++number) {
    // Numbers with no table handle are skipped.
    VStrataTableProxy* table = GetCritHandle(database, number);
    if (!table) continue;
    if (!parseFormList(database, database->GetTableFormList(table), log, TableName(table))) parsed = false;
  }
  // Triggers take a second pass after all forms, so the log lists them last.
  for (int16_t number = 1; number > 0 && number <= last; ++number) {
    VStrataTableProxy* table = GetCritHandle(database, number);
    const int32_t id = table ? database->GetTriggerMethodID(table) : 0;
    if (id == 0) continue;
    if (!parseQ7Method(id, TableName(table) + Text("_trigger"), database, log)) parsed = false;
  }
  // The log file is written only when something failed, and a failed write does not change the
  // result.
  if (!parsed) WriteSyntaxLog(database, Text("do_SyntaxParseAll.log"), log);
  return parsed;
}

void extendedParseSubLevel(VQ7Database* database) {
  if (!database) return;
  for (int32_t i = 1; i <= database->CountComponents(); ++i) {
    VQ7Database* component = database->GetNthComponent(i);
    // Skipping the database itself keeps the recursion from running on it again.
    if (!component || component == database) continue;
    // The result is not kept. Failures show only in the log that parseAll writes for that
    // component.
    parseAll(component);
    extendedParseSubLevel(component);
  }
}

// ------------------------------------------------------------------------------------------------
// Commands

void do_GetMethodTokens(runtimeq7Link* link) {
  VString name;
  GetStringParam(link, 1, name);
  VQ7Database* database = link->GetDatabase();
  std::string kinds;
  // Without a database the ID is -1. Both -1 and 0 mean no such method, and the result is then
  // empty.
  const int32_t id = database ? database->GetMethodIDFromName(name) : -1;
  if (id != -1 && id != 0) {
    if (VRefPtr<VQ7Tokens> tokens = LoadTokensOf(database, id)) {
      // The kinds of all lines run together in one text, each followed by a space, with no mark
      // between lines.
      for (int32_t i = 1; i <= tokens->GetCount(); ++i) AppendKindNames(tokens->GetLine(i), kinds);
    }
  }
  VString result;
  result.FromUTF8(kinds);
  returnString(link, result);
}

void do_TokeniseLine(runtimeq7Link* link) {
  VString text;
  GetStringParam(link, 1, text);
  const bool objectSyntax = GetBoolParam(link, 2);
  // The last argument is 1 when object syntax is asked for and 2 otherwise.
  CParser parser(true, link->GetDatabase(), false, nullptr, objectSyntax ? 1 : 2);
  parser.Parse(nullptr, text, 0, nullptr);
  std::string kinds;
  // Token IDs run from 0 to the array's count minus 1.
  for (int32_t i = 0; i < parser.GetTokenArray()->GetCount(); ++i)
    AppendKindName(parser.GetTokenByID(i)->GetToken().kind, kinds);
  VString result;
  result.FromUTF8(kinds);
  returnString(link, result);
}

// ------------------------------------------------------------------------------------------------
// Data sources of expressions

namespace {

// Runs use with the data source of the expression text of parameter 1, evaluated in the running
// command's context at the process's current stack frame; use gets null when the text does not
// tokenize or gives no source. The source is released and the formula disposed afterwards.
template <typename Use>
void WithDataSourceOfParam(runtimeq7Link* link, Use use) {
  VString text;
  GetStringParam(link, 1, text);
  // A text that does not tokenize gives a null formula, and use then gets a null source.
  calcrec** formula = wTokenize(nullptr, text, link->GetDatabase(), false, false);
  VRefPtr<VDataSource> source;
  if (formula) {
    uint32_t stamp = 0;
    // The stack stamp stays 0 when the process has no language context or no interpreted one.
    if (VDBLanguageContext* process = GetCurrentProcessLanguageContext()) {
      if (VDBLanguageContext_interpreted* interpreted = process->GetContext_interpreted())
        stamp = interpreted->GetCurrentStackStamp();
    }
    source = VRefPtr<VDataSource>::Adopt(CreateDataSourceFromCalcInContext(GetLinkContext(link), formula, true, stamp, 260));
  }
  use(source.Get());
  // The source, made from the formula, is let go before the formula is disposed.
  source = nullptr;
  if (formula) DisposeFormula(formula);
}

}  // namespace

VDataSource* CreateDataSourceFromParam(runtimeq7Link* link) {
  VDataSource* made = nullptr;
  // use receives a source that WithDataSourceOfParam releases afterwards. It is retained here to
  // leave the caller one reference of its own; without the Retain the returned pointer could
  // outlive its object.
  WithDataSourceOfParam(link, [&](VDataSource* source) {
    made = source;
    if (made) made->Retain();
  });
  return made;
}

void do_DataSourceSetValue(runtimeq7Link* link) {
  WithDataSourceOfParam(link, [&](VDataSource* source) {
    // With nothing to write into, the no-value error is raised and parameter 2 is never read.
    if (!source) {
      ReportDataSourceError(link->fBlock, kDS_NoValue, kCV_Undefined, true, 0);
      return;
    }
    ChampVar value{};
    // Parameter 2 is copied into value, which effcv frees once SetValue has used it, whether or
    // not it succeeded.
    GetParamCV(link, 2, &value);
    const EDataSourceError error = source->SetValue(value, 12);
    effcv(value);
    if (error != kDS_OK) ReportDataSourceError(link->fBlock, error, source->GetValueKind(), true, 0);
  });
}

void do_DataSourceGetValue(runtimeq7Link* link) {
  WithDataSourceOfParam(link, [&](VDataSource* source) {
    if (!source) {
      ReportDataSourceError(link->fBlock, kDS_NoValue, kCV_Undefined, false, 0);
      return;
    }
    ChampVar value{};
    // The value starts as an empty undefined value before the source fills it.
    BuildEmptyCV(kCV_Undefined, 0, value);
    const EDataSourceError error = source->GetValue(&value);  // borrowed
    if (error != kDS_OK) {
      ReportDataSourceError(link->fBlock, error, source->GetValueKind(), false, 0);
      return;
    }
    // The value is written only when the call has a result slot, with conversion to that slot's
    // type allowed.
    if (link->fResult) DataSourceSetValue(*link->fResult, value, true, kCVAdjust_Convert);
  });
}

void do_DataSourceGetStamp(runtimeq7Link* link) {
  // No source gives stamp 0; otherwise the stamp is returned as a signed 32-bit number.
  WithDataSourceOfParam(link, [&](VDataSource* source) { returnLong(link, source ? int32_t(source->GetStamp()) : 0); });
}

void SetTokenizationLevelWriter(TokenizationLevelWriter writer) { sTokenizationLevelWriter.store(writer); }

void do_DisableTokens(runtimeq7Link* link) {
  VQ7Database* database = link->GetDatabase();
  VQ7Database* host = database ? database->GetHostDatabase() : nullptr;
  // Nothing happens without a host, for a remote host, or without an installed writer. The
  // writer's result is not used.
  if (!host || host->IsRemote()) return;
  if (TokenizationLevelWriter writer = sTokenizationLevelWriter.load()) writer(host, 22);
}

void do_ParseString(runtimeq7Link* link) {
  VString text;
  GetStringParam(link, 1, text);
  VQ7Parser parser(link->GetDatabase(), false);
  // Returns true when the text yields a parse tree.
  returnBool(link, parser.Parse(text) != nullptr);
}

void do_TransformString(runtimeq7Link* link) {
  VString text;
  GetStringParam(link, 1, text);
  VQ7Parser parser(link->GetDatabase(), false);
  VString result;
  if (VQ7ParseTreeNode* root = parser.Parse(text)) {
    VQ7ObjectSyntaxToCommandsTransform transform(&parser);
    // The result stays empty when the text does not parse or the rewrite fails. Otherwise it is
    // the rewritten tree as text.
    if (transform(&root)) parser.ToString(root, result, 1);
  }
  returnString(link, result);
}

void do_SyntaxParseAll(runtimeq7Link* link) { returnBool(link, parseAll(link->GetDatabase())); }

void do_SyntaxParseMethod(runtimeq7Link* link) {
  VString wanted;
  GetStringParam(link, 1, wanted);
  VQ7Database* database = link->GetDatabase();
  bool failed = false;
  VString log, logName;
  // Every matching method is parsed. logName ends as the last one seen, so the log file takes that
  // method's name.
  ForMethodsNamed(database, wanted, [&](int32_t id, const VString& name) {
    VRefPtr<VQ7Tokens> tokens = LoadTokensOf(database, id);
    logName = name;
    if (!tokens || tokens->GetCount() == 0) {
      // A method without tokens is logged but does not set failed, so its line reaches the file
      // only when another matching method failed.
      log += name + Text("is void!\n");
      return;
    }
    VQ7Parser parser(database, false);
    for (int32_t i = 1; i <= tokens->GetCount(); ++i) {
      if (LineParses(parser, tokens.Get(), i)) continue;
      log += name + Text("_") + Number(i) + Text("\n");
      failed = true;
    }
    // A whole-method failure sets failed without adding a log line, unlike parseQ7Method.
    if (!parser.Parse(tokens.Get())) failed = true;
  });
  // When no method matches, failed stays false: true is returned and no log is written.
  if (failed) WriteSyntaxLog(database, Text("do_SyntaxParseMethod.") + logName + Text(".log"), log);
  returnBool(link, !failed);
}

void do_SyntaxTransformMethod(runtimeq7Link* link) {
  VString wanted;
  GetStringParam(link, 1, wanted);
  VQ7Database* database = link->GetDatabase();
  bool failed = false;
  VString log, logName;
  // Methods whose tokens cannot be loaded or parsed are logged by name, and logName takes the last
  // such name.
  ForMethodsNamed(database, wanted, [&](int32_t id, const VString& name) {
    VRefPtr<VQ7Tokens> tokens = LoadTokensOf(database, id);
    VQ7Parser parser(database, false);
    VQ7ParseTreeNode* root = tokens ? parser.Parse(tokens.Get()) : nullptr;
    if (!root) {
      logName = name;
      log += name + Text("\n");
      failed = true;
      return;
    }
    // The rewritten tree is not kept: the rewrite is only checked.
    VQ7ObjectSyntaxToCommandsTransform transform(&parser);
    // The rewrite's own result is not looked at, so only a failed parse makes the command return
    // false.
    transform(&root);
  });
  if (failed) WriteSyntaxLog(database, Text("do_SyntaxTransformedMethod.") + logName + Text(".log"), log);
  returnBool(link, !failed);
}

void do_SyntaxExtendedParse(runtimeq7Link* link) {
  extendedParseSubLevel(link->GetDatabase());
  // Always true: failures show only in the components' log files.
  returnBool(link, true);
}

void RegisterSyntaxCommands() {
  // Has one entry for each command routine declared in the header, all handed to the language's
  // command table in a single call.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_GetMethodTokens), Q7_ROUTINE(do_TokeniseLine),      Q7_ROUTINE(do_DisableTokens),
      Q7_ROUTINE(do_DataSourceSetValue), Q7_ROUTINE(do_DataSourceGetValue), Q7_ROUTINE(do_DataSourceGetStamp),
      Q7_ROUTINE(do_ParseString),
      Q7_ROUTINE(do_TransformString), Q7_ROUTINE(do_SyntaxParseAll),    Q7_ROUTINE(do_SyntaxParseMethod),
      Q7_ROUTINE(do_SyntaxTransformMethod), Q7_ROUTINE(do_SyntaxExtendedParse),
  };
  RegisterCommandRoutines(kRoutines);
}
