// The language test harness: the test database, the program's language, method text made token
// lines, runs through the interpreted-mode pair, the recording error method and the method files.
#include "testing/harness/language_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "structure/q7_database.h"
#include "app/shell/language_services.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "testing/support/core/text/localization_test_host.h"
#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "core/value/values_json.h"
#include "language/runtime/base_context.h"
#include "data/strata_base_context.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/code_descriptor.h"
#include "language/runtime/expression_evaluator.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/mode_interpreted.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/variables.h"
#include "language/syntax/definition/language_command.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/language_constants.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/method_list.h"
#include "testing/support/structure/structure_test_support.h"

namespace {

// The error method every run enables; it calls the test command that records the error.
const char* const kErrorMethod = "Harness_on_error";
// Named twice: once as a test command in the list of test commands, and once as the only line of
// the error method. RunCommand recognizes its number and calls RecordError instead of recording a
// call.
const char* const kRecordErrorCommand = "Harness record error";
// The method that installs (or, given an empty name, removes) the error method with the language's
// own command, as an application does.
const char* const kInstallMethod = "Harness_install_error_method";
// The installer hands its first parameter to the language's own command. InstallErrorMethod runs
// it with the error method's name as that parameter, or with an empty text to remove the error
// method.
const char* const kInstallMethodText = "Install error method($1)\n";

// The harness that test commands are routed to. Each constructor stores the one before it and
// takes its place, and the destructor puts that one back, so harnesses nest like a stack.
VLanguageHarness* sCurrent = nullptr;

// The numbers of the test commands, from the first free number of the program's language.
std::map<std::string, int32_t>& TestCommandNumbers() {
  // Filled once, by DeclareTestCommands during the one-time language load, and only read after
  // that. It is keyed by the test command's name as written in TestCommands.
  static std::map<std::string, int32_t> numbers;
  return numbers;
}

// The routine of every command a harness binds: the body of the current harness.
void HarnessCommand(runtimeq7Link* link) {
  // Every test command is declared with this routine, and so is any real command a harness binds
  // with SetCommand. It forwards the call to the current harness, and does nothing when no harness
  // exists.
  if (VLanguageHarness* harness = VLanguageHarness::GetCurrent()) harness->RunCommand(link);
}

// Adds the test commands to the program's language, then builds its jump tables again.
void DeclareTestCommands() {
  VLegacyLanguage& language = VLegacyLanguage::sInstance;
  // Numbering starts one past the language's own commands, in the order of TestCommands. With 1000
  // commands, for example, the record-error command gets 1001 and "Test none" gets 1002.
  int32_t number = language.GetCommandCount();
  for (const VLanguageHarness::TestCommand& command : VLanguageHarness::TestCommands()) {
    ++number;
    language.DeclarePrivateCommand(number, kelp::VString(command.prototype), &HarnessCommand, kCommandFlagPreemptive);
    TestCommandNumbers()[command.name] = number;
  }
  // Rebuilt after every declaration, so that the new numbers dispatch to HarnessCommand.
  language.BuildJumpTables();
}

std::string SourceFolder() {
  // A non-empty Q7_SOURCE_DIR in the environment wins; otherwise the folder built into the harness
  // at compile time is used.
  const char* root = std::getenv("Q7_SOURCE_DIR");
  return root && *root ? root : Q7_HARNESS_SOURCE_DIR;
}

// The program's language, its constants and the services the interpreter installs at start-up;
// loaded once for the test process.
bool LoadLanguageOnce() {
  // The lambda runs once per process, as a static initializer. Its result is kept, so a failed
  // load is not retried: every later call answers false at once.
  static bool loaded = [] {
    // Static, so the host registered below outlives the lambda that sets it up.
    static FixedLocalizationHost host;
    kelp::VTask::GetCurrent();
    const char* resources = std::getenv("Q7_RESOURCES");
    std::string folder = resources && *resources ? resources : SourceFolder() + "/resources";
    // The last argument 0 keeps any value already set. Otherwise the folder chosen here becomes
    // the value that later readers of Q7_RESOURCES see.
    setenv("Q7_RESOURCES", folder.c_str(), 0);
    host.UseFolder(kelp::VFilePath(kelp::VString(folder + "/")));
    SetQ7LocalizationHost(&host);
    InstallLanguageServices();
    // Init needs the localization manager the host made from the resources folder; without it the
    // whole load fails.
    if (!host.fManager || !VLegacyLanguage::sInstance.Init(host.fManager.Get(), true)) return false;
    // Declared after Init, so the test command numbers follow the language's own commands rather
    // than overlapping them.
    DeclareTestCommands();
    // Static, so the constant list registered with the constants manager stays alive for the rest
    // of the process.
    static kelp::VRefPtr<VQ7ConstantList> constants =
        kelp::VRefPtr<VQ7ConstantList>::Adopt(VQ7ConstantList::Create(host.fManager.Get(), nullptr, nullptr));
    if (constants) VQ7ConstantsManager::Get()->Register(constants.Get());
    InstallParserAsFormulaTokenizer();
    InstallMethodTokensLoader();
    VQ7Pointer::InstallValueServices();
    return true;
  }();
  return loaded;
}

// Goes through a JSON value and its text form. DescribeValue uses it to show objects and
// collections.
std::string JSONText(const ChampVar& value) {
  kelp::VJSONValue json;
  CVToVJSONValue(value, json, 0);
  kelp::VString text;
  json.Stringify(text);
  return text.ToUTF8();
}

// The scope and name of a variable as tests write it.
uint8_t SplitScope(const std::string& written, kelp::VString& name) {
  // A leading "<>" marks an interprocess variable: it gives scope 2 and the name without the
  // prefix. Anything else, "$gone" included, is looked up whole in scope 1; "<>gone" becomes
  // "gone" in scope 2.
  if (written.rfind("<>", 0) == 0) {
    name.FromUTF8(written.substr(2));
    return 2;
  }
  name.FromUTF8(written);
  return 1;
}

std::string Trim(const std::string& text) {
  // Strips only spaces, tabs and carriage returns at both ends. A line made only of those gives an
  // empty string.
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// A parameter literal of a method file: a quoted text, true or false, or a number (a real).
bool ParseLiteral(const std::string& written, ChampVar& out) {
  std::string text = Trim(written);
  // A quoted text must be at least the two quotes long. Its inner characters are taken as they
  // are, with no escapes.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    kelp::VString value;
    value.FromUTF8(text.substr(1, text.size() - 2));
    VStringToCV(value, out);
    return true;
  }
  if (text == "true" || text == "false") {
    BuildEmptyCV(kCV_Boolean, 0, out);
    CVSet<uint8_t>(out, kCVOff_Payload, text == "true" ? 1 : 0);
    return true;
  }
  char* end = nullptr;
  double number = std::strtod(text.c_str(), &end);
  // strtod on an empty string stops at its terminator, so the emptiness check is what rejects it.
  // A trailing rest such as "3x" leaves end on 'x' and fails, while "3.5" gives the real 3.5.
  if (text.empty() || *end != '\0') return false;
  BuildEmptyCV(kCV_Real, 0, out);
  CVSet<double>(out, kCVOff_Payload, number);
  return true;
}

}  // namespace

// Without an opening parenthesis as the next token, nothing is read and the list is empty.
// Otherwise each expression is evaluated into a fresh undefined cell, for as long as the last one
// ended at a comma and no error is set. The caller then owns the values.
std::vector<ChampVar> ReadCallArguments(calculLink* link) {
  std::vector<ChampVar> values;
  if (link->peekchamp()->kind != kToken_OpenParen) return values;
  link->nextchamp();
  do {
    ChampVar value;
    BuildEmptyCV(kCV_Undefined, 0, value);
    calcul_subexpress(&value, link, false, nullptr);
    values.push_back(value);
  } while (link->fEndedByComma && link->GetError() == 0);
  return values;
}

// Gives each kind the text the tests compare against. Longints print bare, 8-byte integers get "L"
// and reals use %.15g with "r", so 4.0 prints as "4r" and 186 as "186r". Objects and collections
// print as their JSON.
std::string DescribeValue(const ChampVar& value) {
  switch (value.kind) {
    case kCV_Longint: return std::to_string(CVGet<int32_t>(value, kCVOff_Payload));
    case kCV_Long8: return std::to_string(CVGet<int64_t>(value, kCVOff_Payload)) + "L";
    case kCV_Real: {
      char text[64];
      std::snprintf(text, sizeof text, "%.15gr", CVGet<double>(value, kCVOff_Payload));
      return text;
    }
    case kCV_Boolean: return CVGet<uint8_t>(value, kCVOff_Payload) ? "true" : "false";
    case kCV_Undefined: return "undefined";
    case kCV_Null: return "null";
    case kCV_Pointer: {
      kelp::VString text;
      VQ7Pointer::ToString(CVGet<VQ7Pointer*>(value, kCVOff_Payload), VDBLanguageContext::GetCurrent(), text);
      return "pointer " + text.ToUTF8();
    }
    case kCV_Object: return "object " + JSONText(value);
    case kCV_Collection: return "collection " + JSONText(value);
    // A blob is shown only by its size in bytes.
    case kCV_Blob: return "blob " + std::to_string(CVGet<int32_t>(value, kCVOff_BlobSize));
    default: {
      if (IsArrayKind(value.kind)) {
        char** handle = CVArrayHandle(value);
        // An array with no handle yet counts as empty, shown as "array 0".
        return "array " + std::to_string(handle ? CVGet<int32_t>(value, kCVOff_ArrayCount) : 0);
      }
      kelp::VString text;
      // The kinds left that convert to text are shown in single quotes, such as 'SELECT a'. A kind
      // that does not convert is shown by its number.
      if (CVToString(value, text)) return "'" + text.ToUTF8() + "'";
      return "kind " + std::to_string(value.kind);
    }
  }
}

// ------------------------------------------------------------------------------------------------
// The harness

struct VLanguageHarness::Private {
  // Set only by the constructor that builds the test database. GetDatabase prefers it over the
  // given one.
  std::unique_ptr<structure_test::TestDatabase> engine;
  kelp::VRefPtr<VQ7Database> given;  // a database the test made, in place of engine
  // Bodies by command number, as set by SetCommand. An empty body is kept and simply skipped by
  // RunCommand.
  std::map<int32_t, CommandBody> commands;
  // The routine each real command had before the harness took it over. The destructor declares
  // these again.
  std::map<int32_t, Q7CommandRoutine> replaced;  // real commands bound here, with their own routine
  // The id the next method listed by AddMethodsTo will take. It is shared by the main database and
  // by every component.
  int32_t nextMethodID = 1;
  // The harness that was current before this one; the destructor makes it current again.
  VLanguageHarness* previous = nullptr;
  // Component databases and their mode roots (one reference each), in the order added.
  std::vector<kelp::VRefPtr<VQ7Database>> components;
  // Parallel to components, one root for each component at the same index.
  std::vector<VDBLanguageRoot_modeinterp*> componentRoots;
  // Processes on threads of their own call the test commands too.
  std::mutex callsMutex;
  // The engine context of the current process (one reference), on a database with an engine base.
  kelp::VRefPtr<CStrataContext> engineProcess;
};

// The harness becomes current before anything can fail. After a failure fRoot stays null, so
// NewProcess does nothing and Run answers -1. Only the problem list tells the test why.
VLanguageHarness::VLanguageHarness(bool unicode) : fPrivate(std::make_unique<Private>()) {
  BuildEmptyCV(kCV_Undefined, 0, fResult);
  fPrivate->previous = sCurrent;
  sCurrent = this;
  if (!LoadLanguageOnce()) {
    fProblems.push_back("the language could not be loaded from the resources folder");
    return;
  }
  using structure_test::TableDescription;
  // Four tables: Customers holds an Orders subtable stored as Customers_Orders, which in turn
  // holds a Parts subtable. Each subtable table carries a subtable key field named Master.
  fPrivate->engine = std::make_unique<structure_test::TestDatabase>(
      std::vector<TableDescription>{
          {"Customers",
           {{"Name", kStrataField_String, 80},
            {"City", kStrataField_String, 40},
            {"Orders", kStrataField_SubTable, 0, "Customers_Orders"}}},
          {"Invoices", {{"Total", kStrataField_Real}, {"Customer", kStrataField_String, 80}}},
          {"Customers_Orders",
           {{"Qty", kStrataField_Word},
            {"Parts", kStrataField_SubTable, 0, "Customers_Orders_Parts"},
            {"Item", kStrataField_String, 20},
            {"Master", kStrataField_SubTableKey}}},
          {"Customers_Orders_Parts", {{"Weight", kStrataField_Real}, {"Master", kStrataField_SubTableKey}}}},
      true);
  VQ7Database* database = GetDatabase();
  if (!database) {
    fProblems.push_back("the test database could not be made");
    return;
  }
  // Object notation on, as in every database made from now on.
  auto settings = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  // The settings path is database, then misc, then accept_dot_syntax. Each element is created on
  // the way when it is missing.
  auto base = kelp::VRefPtr<kelp::VValueBag>::Adopt(settings->RetainUniqueElement(kelp::VString("database"), true));
  auto misc = kelp::VRefPtr<kelp::VValueBag>::Adopt(base->RetainUniqueElement(kelp::VString("misc"), true));
  misc->SetAttribute(kelp::VString("accept_dot_syntax"), true);
  database->SetSettings(settings.Get());
  database->SetParameterTokenizationLevel(23);

  // A root with no parent, over this database. The unicode flag comes from the caller.
  fRoot = VDBLanguageRoot_modeinterp::Create(database, nullptr, unicode);
  database->SetLanguageRoot(fRoot);
  NewProcess();
  // The two plumbing methods come first. In this fresh database they take ids 1 and 2, so the
  // test's own methods start at 3.
  AddMethods(std::string("=== ") + kErrorMethod + "\n" + kRecordErrorCommand + "\n=== " + kInstallMethod + "\n" +
             kInstallMethodText);
}

// Used for a database the test made itself. That database becomes the application database, and
// the destructor clears it again only if it is still the one in place.
VLanguageHarness::VLanguageHarness(VQ7Database* database) : fPrivate(std::make_unique<Private>()) {
  BuildEmptyCV(kCV_Undefined, 0, fResult);
  fPrivate->previous = sCurrent;
  sCurrent = this;
  if (!LoadLanguageOnce()) {
    fProblems.push_back("the language could not be loaded from the resources folder");
    return;
  }
  fPrivate->given.Set(database);
  if (!database) {
    fProblems.push_back("no database");
    return;
  }
  VQ7Database::SetApplicationDatabase(database);
  // The method ids of the database's own methods are taken: the harness's go after them.
  for (VMethodListIterator it(database->GetMethodList()); it.Current(); ++it)
    fPrivate->nextMethodID = std::max(fPrivate->nextMethodID, it.Current()->GetID() + 1);
  // Database methods 1 to 16 have ids of their own. For example, if the listed methods reach id 40
  // and one database method has id 52, the harness starts at 53.
  for (int16_t n = 1; n <= 16; ++n)
    fPrivate->nextMethodID = std::max(fPrivate->nextMethodID, database->GetDatabaseMethodID(n) + 1);
  // A given database always gets a unicode root.
  fRoot = VDBLanguageRoot_modeinterp::Create(database, nullptr, true);
  database->SetLanguageRoot(fRoot);
  NewProcess();
  AddMethods(std::string("=== ") + kErrorMethod + "\n" + kRecordErrorCommand + "\n=== " + kInstallMethod + "\n" +
             kInstallMethodText);
}

bool VLanguageHarness::LoadLanguage() { return LoadLanguageOnce(); }

// Teardown runs in the reverse order of setup. Replaced commands get their routines back first,
// then the process context goes and then the component roots. The main root is detached and
// released before the database is dropped, and the previous harness becomes current last.
VLanguageHarness::~VLanguageHarness() {
  effcv(fResult);
  if (!fPrivate->replaced.empty()) {
    for (const auto& [number, routine] : fPrivate->replaced)
      VLegacyLanguage::sInstance.DeclareCommand(number, routine, 0);
    VLegacyLanguage::sInstance.BuildJumpTables();
  }
  // The current context is cleared only when it is this harness's own, so an outer harness's
  // context is left in place.
  if (VDBLanguageContext::GetCurrent() == fContext) VDBLanguageContext::SetCurrent(nullptr);
  if (fPrivate->engineProcess) fPrivate->engineProcess->SetLanguageContext(nullptr);
  if (fContext) fContext->ReleaseComponentContexts();
  if (fContext) fContext->Release();
  for (size_t i = 0; i < fPrivate->components.size(); ++i) {
    fPrivate->components[i]->SetLanguageRoot(nullptr);
    fPrivate->componentRoots[i]->Release();
  }
  fPrivate->components.clear();
  if (VQ7Database* database = GetDatabase()) database->SetLanguageRoot(nullptr);
  if (fRoot) fRoot->Release();
  fPrivate->engineProcess = nullptr;
  fPrivate->engine.reset();
  if (fPrivate->given && VQ7Database::GetApplicationDatabase() == fPrivate->given.Get())
    VQ7Database::SetApplicationDatabase(nullptr);
  fPrivate->given = nullptr;
  sCurrent = fPrivate->previous;
}

VQ7Database* VLanguageHarness::GetDatabase() const {
  // Only one of the two database holders is set, depending on which constructor ran.
  return fPrivate->engine ? fPrivate->engine->Database() : fPrivate->given.Get();
}

VLanguageHarness* VLanguageHarness::GetCurrent() { return sCurrent; }

void VLanguageHarness::NewProcess() {
  // Without a root there is nothing to make a context from; a harness whose load failed ends here.
  if (!fRoot) return;
  // Each process has its own data context, as the application's processes do: over an engine context
  // of its own when the database has an engine base.
  kelp::VRefPtr<VDBBaseContext> base;
  // Kept so the old engine context stays alive until it has been detached from the old language
  // context below.
  kelp::VRefPtr<CStrataContext> previousEngineProcess = fPrivate->engineProcess;  // outlives the old context
  VQ7Database* database = GetDatabase();
  // Only a database with an engine base gets an engine context. Any step of that chain that yields
  // nothing leaves base empty, and the plain base context below is used instead.
  if (CStrataBase* engineBase = database ? database->GetStrataBase() : nullptr) {
    auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fPrivate->engineProcess = kelp::VRefPtr<CStrataContext>::Adopt(manager ? manager->NewContext() : nullptr);
    auto engine = kelp::VRefPtr<CStrataBaseContext>::Adopt(
        fPrivate->engineProcess ? fPrivate->engineProcess->RetainBaseContext(engineBase, true) : nullptr);
    if (engine) base = kelp::VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext_strata(database, engine.Get()));
  }
  if (!base) base = kelp::VRefPtr<VDBBaseContext>::Adopt(new VDBBaseContext());
  VDBLanguageContext* context = fRoot->CreateContext(base.Get(), nullptr, kelp::VIntlMgr::GetCurrent());
  // On failure the previous context is left as fContext, still current.
  if (!context) {
    fProblems.push_back("the root made no context");
    return;
  }
  // The old engine context stops pointing at the language context before that context is released.
  if (previousEngineProcess) previousEngineProcess->SetLanguageContext(nullptr);
  if (fContext) {
    fContext->ReleaseComponentContexts();
    fContext->Release();
  }
  fContext = context;
  VDBLanguageContext::SetCurrent(fContext);
  // Formulas the engine evaluates record by record (searches and sorts by formula) run in the language
  // context of the engine context's process, which a process sets when it starts.
  if (fPrivate->engineProcess) fPrivate->engineProcess->SetLanguageContext(fContext);
  // Components added earlier get contexts of their own in the new process as well.
  if (!fPrivate->components.empty() && !fContext->CreateComponentsLanguageContexts())
    fProblems.push_back("the component contexts could not be made");
}

// ----- Methods

bool VLanguageHarness::AddMethods(const std::string& text) { return AddMethodsTo(GetDatabase(), text); }

VQ7Database* VLanguageHarness::AddComponent(const std::string& text) {
  VQ7Database* host = GetDatabase();
  // A component needs a host database, a root to parent its own root and a context to make the
  // component contexts in.
  if (!host || !fRoot || !fContext) return nullptr;
  auto component = kelp::VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  // A failure here drops the new component database when the reference goes out of scope, and it
  // never reaches the host.
  if (!AddMethodsTo(component.Get(), text)) return nullptr;
  VDBLanguageRoot_modeinterp* root = VDBLanguageRoot_modeinterp::Create(component.Get(), fRoot, true);
  if (!root) {
    fProblems.push_back("the component's root could not be made");
    return nullptr;
  }
  component->SetLanguageRoot(root);
  host->AddComponent(component.Get());
  fPrivate->components.push_back(component);
  fPrivate->componentRoots.push_back(root);
  // The component contexts are made again, so the current process sees the component just added
  // along with the earlier ones.
  fContext->ReleaseComponentContexts();
  if (!fContext->CreateComponentsLanguageContexts()) fProblems.push_back("the component contexts could not be made");
  return component.Get();
}

// The text uses the same "=== name" headers as AddMethods. Each line after a header joins that
// method's body with a carriage return, the line end the tokenizer gets. For example, "===
// A\nx:=1\n=== B\n" gives A the body "x:=1\r" and B an empty body.
bool VLanguageHarness::AddMethodsTo(VQ7Database* database, const std::string& text) {
  if (!database) return false;
  std::vector<std::pair<std::string, std::string>> methods;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("=== ", 0) == 0) {
      methods.push_back({Trim(line.substr(4)), ""});
      continue;
    }
    if (methods.empty()) {
      // Blank lines before the first header are ignored; any other text there refuses the whole
      // text.
      if (Trim(line).empty()) continue;
      fProblems.push_back("method text before the first \"=== name\": " + line);
      return false;
    }
    methods.back().second += line + "\r";
  }
  // Every name first, so that the tokenizer knows each call.
  std::vector<int32_t> ids;
  for (const auto& [name, body] : methods) {
    kelp::VString methodName;
    methodName.FromUTF8(name);
    // A method whose name is empty or already taken stops the whole text. Methods listed before it
    // in this text stay listed.
    if (name.empty() || database->GetMethodIDFromName(methodName) != -1) {
      fProblems.push_back("a method name that is empty or taken: " + name);
      return false;
    }
    int32_t id = fPrivate->nextMethodID++;
    procrec record;
    // The legacy record is zeroed, so every field other than the name starts at zero.
    std::memset(&record, 0, sizeof record);
    SetProcrecName(record, methodName);
    if (!database->GetMethodList()->AddMethodWithLegacyInfo(id, record, nullptr)) {
      fProblems.push_back("the method could not be listed: " + name);
      return false;
    }
    ids.push_back(id);
  }
  for (size_t i = 0; i < methods.size(); ++i) {
    std::string body = methods[i].second;
    // With the last carriage return dropped, the body "x:=1\r" becomes "x:=1". An empty body stays
    // empty.
    if (!body.empty()) body.pop_back();  // no line end after the last line
    kelp::VString source;
    source.FromUTF8(body);
    auto tokens = kelp::VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(database, nullptr, false, nullptr, source));
    // The tokens are stored as the resource of the id listed in the first pass; a nonzero answer
    // from WriteResource counts as failure.
    if (!tokens || tokens->WriteResource(database, ids[i]) != 0) {
      fProblems.push_back("the method could not be stored: " + methods[i].first);
      return false;
    }
  }
  return true;
}

bool VLanguageHarness::AddMethod(const std::string& name, const std::string& text) {
  // A single method is added as a one-header text.
  return AddMethods("=== " + name + "\n" + text);
}

// Errors and the result from the previous run are cleared first. The method is found by name, and
// -1 is returned with a problem when it is missing. Otherwise the answer is the error DoExecute
// returns, 0 when the error method handled the errors.
int16_t VLanguageHarness::Run(const std::string& name, const std::vector<ChampVar>& parameters) {
  fErrors.clear();
  effcv(fResult);
  BuildEmptyCV(kCV_Undefined, 0, fResult);
  VQ7Database* database = GetDatabase();
  if (!database || !fContext) return -1;
  kelp::VString methodName;
  methodName.FromUTF8(name);
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->RetainRunnableMethodInfo(methodName));
  if (!method) {
    fProblems.push_back("no method " + name);
    return -1;
  }
  VDBLanguageContext::SetCurrent(fContext);
  // Installed again at each run, so that SetErrorMethodEnabled takes effect at the next run.
  // Disabled, the empty name removes the error method and an error stops the method.
  InstallErrorMethod(fErrorMethodEnabled ? kErrorMethod : "");
  fContext->SetError(0);

  int32_t count = int32_t(parameters.size());
  // Cell 0 is $0 and cells 1 to count hold $1 onward. Two parameters, for example, take three
  // cells.
  char** cells = nouvhandle(int64_t(count + 1) * int64_t(sizeof(ChampVar)));
  ChampVar* cell = reinterpret_cast<ChampVar*>(*cells);
  BuildEmptyCV(kCV_Undefined, 0, cell[0]);
  for (int32_t i = 0; i < count; ++i) {
    BuildEmptyCV(kCV_Undefined, 0, cell[i + 1]);
    copycv(parameters[size_t(i)], cell[i + 1]);
    // Each parameter is a copy, so the caller's values are left untouched.
    cell[i + 1].refmark = 0;  // a plain value, whatever the given cell's mark
  }
  int16_t error;
  {
    // The block lives in its own scope, so it is destroyed before the cells are read back.
    calcblock block(fContext, nullptr, count, cells);
    auto descriptor = kelp::VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(database, method->GetID(), methodName));
    error = fContext->DoExecute(block, descriptor.Get());
  }
  // Read again through the handle, since the run may have moved its memory block.
  cell = reinterpret_cast<ChampVar*>(*cells);
  // The result's payload moves into fResult. Cell 0 is then reset to undefined, so freeing the
  // cells does not also free what fResult now owns.
  std::memcpy(&fResult, &cell[0], sizeof(ChampVar));
  fResult.refmark = 0;
  BuildEmptyCV(kCV_Undefined, 0, cell[0]);
  effcv_array(&cells, &count);
  // The run is over as a top-level execution is: an abort ends with it.
  fContext->CancelAbort();
  // The error method is removed between runs, so errors outside Run are not recorded.
  InstallErrorMethod("");
  return error;
}

// Runs the installer method with the name as $1. If the installer is not listed, nothing happens.
void VLanguageHarness::InstallErrorMethod(const char* name) {
  VQ7Database* database = GetDatabase();
  kelp::VString methodName(kInstallMethod);
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->RetainRunnableMethodInfo(methodName));
  if (!method) return;
  int32_t count = 1;
  char** cells = nouvhandle(2 * int64_t(sizeof(ChampVar)));
  ChampVar* cell = reinterpret_cast<ChampVar*>(*cells);
  BuildEmptyCV(kCV_Undefined, 0, cell[0]);
  VStringToCV(kelp::VString(name), cell[1]);
  // The installer is the harness's own plumbing: what it meets (a test may have limited file writes
  // already) is not an error of the method under test.
  const size_t recorded = fErrors.size();
  {
    calcblock block(fContext, nullptr, count, cells);
    auto descriptor = kelp::VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(database, method->GetID(), methodName));
    fContext->DoExecute(block, descriptor.Get());
  }
  effcv_array(&cells, &count);
  // Every error recorded while the installer ran is dropped, leaving only what the method under
  // test produced.
  fErrors.resize(recorded);
}

std::string VLanguageHarness::Result() const { return DescribeValue(fResult); }

std::string VLanguageHarness::ErrorsText() const {
  // With errors, the text reads like "-10722@Not_shared:2, -10723@Not_shared:3": code, method and
  // line, joined by commas.
  if (fErrors.empty()) return "none";
  std::string out;
  for (const RecordedError& e : fErrors) {
    if (!out.empty()) out += ", ";
    out += std::to_string(e.code) + "@" + e.method + ":" + std::to_string(e.line);
  }
  return out;
}

// Reads the process variables that the language sets for an error. One that cannot be read leaves
// its field at 0 or empty.
void VLanguageHarness::RecordError() {
  RecordedError error{0, "", 0};
  ChampVar value;
  if (fContext->GetVariable(1, kelp::VString("Error"), 0, &value, nullptr)) CVToLong(value, &error.code, false);
  if (fContext->GetVariable(1, kelp::VString("Error line"), 0, &value, nullptr)) CVToLong(value, &error.line, false);
  kelp::VString method;
  if (fContext->GetVariable(1, kelp::VString("Error method"), 0, &value, nullptr) && CVToString(value, method))
    error.method = method.ToUTF8();
  fErrors.push_back(error);
}

// ----- Variables

std::string VLanguageHarness::Var(const std::string& written) {
  kelp::VString name;
  uint8_t scope = SplitScope(written, name);
  ChampVar value;
  // "missing" covers both a harness without a context and a variable that does not exist.
  if (!fContext || !fContext->GetVariable(scope, name, 0, &value, nullptr)) return "missing";
  return DescribeValue(value);
}

void VLanguageHarness::SetVar(const std::string& written, const ChampVar& value) {
  kelp::VString name;
  uint8_t scope = SplitScope(written, name);
  ChampVar copy;
  BuildEmptyCV(kCV_Undefined, 0, copy);
  // The copy is what the variable takes over. If the context refuses it, the copy is freed here,
  // so the caller's value is always left as it was.
  copycv(value, copy);
  if (!fContext || fContext->SetVariable(scope, name, 0, &copy, kSetValueTakePayload) != 0) effcv(copy);
}

void VLanguageHarness::DefineArray(const std::string& written, uint8_t kind, int32_t size) {
  kelp::VString name;
  uint8_t scope = SplitScope(written, name);
  ChampVar array;
  // Text arrays get 80 as their third argument; every other kind gets 0.
  if (NewArray(array, kind, kind == kCV_StringArray ? 80 : 0, size) != 0) {
    fProblems.push_back("no array of kind " + std::to_string(kind));
    return;
  }
  if (!fContext || fContext->SetVariable(scope, name, 0, &array, kSetValueTakePayload) != 0) effcv(array);
}

// ----- Commands

int32_t VLanguageHarness::CommandNumber(const std::string& name) {
  // The language is loaded first, since the test command numbers exist only after it. Test names
  // are looked up before the language's own, and an unknown name gives 0.
  if (!LoadLanguageOnce()) return 0;
  auto test = TestCommandNumbers().find(name);
  if (test != TestCommandNumbers().end()) return test->second;
  kelp::VString text;
  text.FromUTF8(name);
  int32_t number = VLegacyLanguage::sInstance.FindCommandByName(text);
  return number > 0 ? number : 0;
}

void VLanguageHarness::SetCommand(int32_t number, CommandBody body) {
  VLegacyLanguage& language = VLegacyLanguage::sInstance;
  VQ7LanguageCommand* command = language.GetCommand(number);
  // A command's original routine is saved only the first time a real command is bound. Test
  // commands already run HarnessCommand and are never saved. A second SetCommand on the same
  // number keeps the first saved routine.
  if (command && command->GetRoutine() != &HarnessCommand && !fPrivate->replaced.count(number)) {
    fPrivate->replaced[number] = command->GetRoutine();
    language.DeclareCommand(number, &HarnessCommand, 0);
    language.BuildJumpTables();
  }
  // The body is replaced at every call, so the last SetCommand for a number wins.
  fPrivate->commands[number] = std::move(body);
}

namespace {

// An argument of a recorded call, as the tests read it.
std::string DescribeSlot(runtimeq7Link* link, int32_t n) {
  // Slots are numbered from 1. A cell marked 1 is a reference block, shown by what it refers to;
  // any other cell is a value, shown as DescribeValue shows it.
  auto* cell = reinterpret_cast<ChampVar*>(link->fParameters[n - 1]);
  if (cell->refmark != 1) return DescribeValue(*cell);
  auto* block = reinterpret_cast<champoper_runtime*>(cell);
  switch (block->kind) {
    case kRef_Variable: {
      const uint8_t* name = reinterpret_cast<const uint8_t*>(block) + kRefOff_VarName;
      std::string text = "->" + std::string(RefGet<uint8_t>(*block, kRefOff_VarScope) == 2 ? "<>" : "") +
                         std::string(reinterpret_cast<const char*>(name + 1), name[0]);
      int32_t index = RefGet<int32_t>(*block, kRefOff_VarIndex);
      // An element reference adds its index, as in "->a{3}". A negative index marks a whole
      // variable.
      if (index >= 0) text += "{" + std::to_string(index) + "}";
      return text;
    }
    case kRef_Parameter: return "$" + std::to_string(RefGet<int16_t>(*block, kRefOff_Parameter));
    case kRef_Field:
      return "[" + std::to_string(RefGet<int16_t>(*block, kRefOff_FieldTable)) + "]" +
             std::to_string(RefGet<int16_t>(*block, kRefOff_FieldNumber));
    case kRef_Operator: return "op " + std::to_string(RefGet<uint8_t>(*block, kRefOff_Operator));
    default: return "reference " + std::to_string(block->kind);
  }
}

}  // namespace

// The order of this list decides the test command numbers. Each prototype gives the language the
// command's name and its parameter syntax.
const std::vector<VLanguageHarness::TestCommand>& VLanguageHarness::TestCommands() {
  static const std::vector<TestCommand> commands = {
      {kRecordErrorCommand, "Harness record error : 0"},
      {"Test none", "Test none : 0"},
      {"Test long", "L <== Test long : 0 : L ; L'"},
      {"Test real", "R <== Test real : 0 : R"},
      {"Test text", "S <== Test text : 0 : a ; a'"},
      {"Test date", "D <== Test date : 0 : D ; T'"},
      {"Test bool", "B <== Test bool : 0 : B"},
      {"Test object", "E <== Test object : 0 : o ; j'"},
      {"Test pointer", "U <== Test pointer : 0 : U"},
      {"Test picture", "E <== Test picture : 0 : p"},
      {"Test any", "E <== Test any : 0 : { e }"},
      {"Test defined", "E <== Test defined : 0 : E"},
      {"Test three", "Test three : 0 : a ; L ; L"},
      {"Test variable", "Test variable : 0 : v ; E'"},
      {"Test reference", "Test reference : 0 : y ; { y }"},
      {"Test parameter", "Test parameter : 0 : $"},
      {"Test field", "Test field : 0 : F"},
      {"Test table", "Test table : 0 : f"},
      {"Test operator", "Test operator : 0 : > | < ; a'"},
      {"Test formula", "Test formula : 0 : Z"},
      {"Test choice", "E <== Test choice : 0 : L | a ; B'"},
      {"Test optional", "L <== Test optional : 0 : a' | L'"},
      {"Test structured", "Test structured : 0 : { { W | >< } | { * | E } }"},
      {"Group pair", "Group pair : 0 : a ; { L | B } ; D'"},
      {"Group trio", "Group trio : 0 : { > | W | E }"},
      {"Group trio then", "Group trio then : 0 : { L | B | D } ; a"},
      {"Group quartet", "Group quartet : 0 : { F | > | < | * } ; a'"},
      {"Group optional", "Group optional : 0 : L ; { a | B' | D }"},
      {"Group twice", "Group twice : 0 : { L | B | D } ; { > | < | a }"},
      {"Group sequence", "Group sequence : 0 : { L ; a | B }"},
      {"Group optional last", "Group optional last : 0 : { a | L' }"},
      // More entries than a call keeps track of in its inline room (a prototype holds 255 bytes).
      {"Test many", "Test many:0:L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;"
                    "L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;L;{a|L'}"},
  };
  return commands;
}

void VLanguageHarness::RunCommand(runtimeq7Link* link) {
  int32_t number = link->fCommandNumber;
  // Error recording is plumbing: it adds no entry to the calls list and runs no body.
  if (number == TestCommandNumbers()[kRecordErrorCommand]) {
    RecordError();
    return;
  }
  RecordedCall call{number, {}};
  if (number == TestCommandNumbers()["Test formula"]) {
    // Three slots: the calling line, the formula's position in it, and an empty slot.
    call.arguments.push_back("formula at " + std::to_string(int16_t(link->fParameters[1])));
  } else {
    for (int32_t n = 1; n <= link->fParameterCount; ++n) call.arguments.push_back(DescribeSlot(link, n));
  }
  {
    // Guarded because processes on other threads call test commands too.
    std::lock_guard lock(fPrivate->callsMutex);
    fCalls.push_back(call);
  }
  auto body = fPrivate->commands.find(number);
  // A number with no body, or with an empty one, is only recorded.
  if (body != fPrivate->commands.end() && body->second) body->second(link);
}

// ----- Method files

std::string VLanguageHarness::MethodFolder() { return SourceFolder() + "/testing/harness/methods"; }

// The file opens with method text in "=== name" form, where "#" lines are skipped. Lines starting
// with ">>> " then give directives, and the methods are added when the first directive appears.
// The answer lists each mismatch or malformed line as file:line, so an empty list means the file
// passed.
std::vector<std::string> VLanguageHarness::RunMethodFile(const std::string& path) {
  std::vector<std::string> differences;
  std::ifstream file(path, std::ios::binary);
  if (!file) return {path + ": cannot be read"};
  std::string line, methods;
  int32_t number = 0;
  int16_t returned = 0;
  bool methodsAdded = false;
  auto where = [&] { return std::filesystem::path(path).filename().string() + ":" + std::to_string(number) + ": "; };
  auto addMethods = [&] {
    if (methodsAdded) return;
    methodsAdded = true;
    if (!AddMethods(methods)) differences.push_back(where() + "methods refused: " + fProblems.back());
  };
  while (std::getline(file, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(">>> ", 0) != 0) {
      if (line.rfind("#", 0) == 0 && !methodsAdded) continue;
      // Once the methods are in, only blank lines and "#" lines may follow, besides directives.
      if (methodsAdded && !Trim(line).empty() && line.rfind("#", 0) != 0) {
        differences.push_back(where() + "method text after the first directive");
        continue;
      }
      methods += line + "\n";
      continue;
    }
    // Does nothing after its first call, so only the first directive adds the methods.
    addMethods();
    std::string directive = Trim(line.substr(4));
    if (directive == "process") {
      NewProcess();
    } else if (directive.rfind("array ", 0) == 0 || directive.rfind("blob ", 0) == 0) {
      std::istringstream words(directive);
      std::string command, name, kind;
      // A missing size stays -1 and fails the checks below. For example, "array a longint 3"
      // passes them, while "array a longint" falls through to the usage message.
      int32_t size = -1;
      words >> command >> name;
      if (command == "array") words >> kind;
      words >> size;
      static const std::map<std::string, uint8_t> kinds = {
          {"longint", kCV_LongintArray}, {"real", kCV_RealArray},       {"text", kCV_TextArray},
          {"boolean", kCV_BooleanArray}, {"pointer", kCV_PointerArray}, {"blob", kCV_BlobArray},
          {"date", kCV_DateArray},       {"object", kCV_ObjectArray}};
      if (command == "blob" && size >= 0) {
        ChampVar blob;
        BuildEmptyCV(kCV_Blob, 0, blob);
        // Size 0 gives an empty blob with no handle. Any other size gets a handle of that many
        // bytes.
        if (size > 0) {
          CVSet<char**>(blob, kCVOff_BlobHandle, nouvhandle(size, 0));
          CVSet<int32_t>(blob, kCVOff_BlobSize, size);
        }
        SetVar(name, blob);
        // SetVar stored a copy, so the local blob is freed here.
        effcv(blob);
      } else if (command == "array" && kinds.count(kind) && size >= 0) {
        DefineArray(name, kinds.at(kind), size);
      } else {
        differences.push_back(where() + "write \"array name kind size\" or \"blob name size\"");
      }
    } else if (directive.rfind("set ", 0) == 0) {
      std::string assignment = directive.substr(4);
      // For example, "set o = {\"a\":1}" gives o the object parsed from the JSON.
      size_t equals = assignment.find(" = ");
      kelp::VJSONValue json;
      ChampVar value;
      if (equals == std::string::npos ||
          kelp::VJSONImporter::ParseUTF8(Trim(assignment.substr(equals + 3)), json) != kelp::VE_OK) {
        differences.push_back(where() + "write \"set name = JSON\"");
        continue;
      }
      VJSONValueToCV_uninitialized(json, value, 0);
      SetVar(Trim(assignment.substr(0, equals)), value);
      effcv(value);
    } else if (directive.rfind("run ", 0) == 0) {
      std::string call = Trim(directive.substr(4));
      std::vector<ChampVar> parameters;
      // Without parentheses the method runs with no parameters. Inside them, literals are
      // separated by ";".
      size_t open = call.find('(');
      std::string name = Trim(call.substr(0, open));
      if (open != std::string::npos) {
        size_t close = call.rfind(')');
        // Without a closing parenthesis, everything after the opening one is taken as the list.
        std::string list = call.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        std::istringstream items(list);
        std::string item;
        while (std::getline(items, item, ';')) {
          ChampVar value;
          if (!ParseLiteral(item, value)) {
            differences.push_back(where() + "a parameter that is no literal: " + item);
            // A bad literal is reported and left out, so the method still runs with the parameters
            // that did parse.
            continue;
          }
          parameters.push_back(value);
        }
      }
      // Kept, so that a later "expect returned = N" compares against the answer of the last run.
      returned = Run(name, parameters);
      for (ChampVar& value : parameters) effcv(value);
    } else if (directive.rfind("expect ", 0) == 0) {
      std::string check = directive.substr(7);
      size_t equals = check.find(" = ");
      if (equals == std::string::npos) {
        differences.push_back(where() + "an expectation without \" = \"");
        continue;
      }
      std::string what = Trim(check.substr(0, equals));
      std::string expected = Trim(check.substr(equals + 3));
      // Three names read the run itself ("errors", "returned" and "$0"); anything else is read as
      // a variable through Var, as in "expect x = 4r".
      std::string actual = what == "errors"     ? ErrorsText()
                           : what == "returned" ? std::to_string(returned)
                           : what == "$0"       ? Result()
                                                : Var(what);
      if (actual != expected) differences.push_back(where() + what + " is " + actual + ", expected " + expected);
    } else {
      differences.push_back(where() + "an unknown directive: " + directive);
    }
  }
  // A file with no directive never has its methods added or run.
  if (!methodsAdded) differences.push_back(path + ": no directive runs anything");
  return differences;
}

// ------------------------------------------------------------------------------------------------
// Tasks

namespace {

kelp::VTaskDataKey BodyKey() {
  // A static local, so one key serves every body task in the process.
  static const kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
  return key;
}

kelp::sLONG RunBody(kelp::VTask* task) {
  (*static_cast<std::function<void()>*>(task->GetData(BodyKey())))();
  return 0;
}

}  // namespace

kelp::VTask* NewBodyTask(kelp::ETaskStyle style, size_t stackSize, std::function<void()>* body) {
  auto* task = new kelp::VTask(nullptr, stackSize, style, &RunBody);
  // Only the pointer is stored, so the function must live until the task has finished with it.
  task->SetData(BodyKey(), body);
  return task;
}

void RunInTask(kelp::ETaskStyle style, size_t stackSize, std::function<void()> body) {
  // The body lives in this frame, and the loop below keeps the frame alive until the task is dead.
  auto task = kelp::VRefPtr<kelp::VTask>::Adopt(NewBodyTask(style, stackSize, &body));
  if (!task->Run()) {
    std::fprintf(stderr, "the task did not start\n");
    // A task that never started would leave the wait below looping, so the process is stopped
    // instead.
    std::abort();
  }
  while (!task->IsDead()) kelp::VTask::Sleep(1);
}
