// The core application: start-up before any database, the shared services, the quit.
#include "app/q7_database_dialq7.h"
#include "app/shell/core_application.h"

#include <unistd.h>

#include <algorithm>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "structure/q7_database.h"
#include "app/shell/application_services.h"
#include "app/shell/keyboard_mapping.h"
#include "core/binary/byte_swap.h"
#include "core/text/localization_manager.h"
#include "core/text/resources_folder.h"
#include "core/text/uni_to_mac_converter.h"
#include "design/compiler/compiler_error_list.h"
#include "design/explorer/comments.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_errors.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/editor/legacy_language_syntax.h"
#include "language/syntax/tokens/language_constants.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "structure/resource_byte_swap.h"
#include "structure/security_manager.h"
#include "platform/basalt/vfolder.h"
#include "platform/os/resource_files.h"
#include "platform/os/vresource_chain.h"
#include "platform/basalt/vtask.h"
#include "platform/marlo/vpreferences.h"
#include "platform/quor/vcomponent_manager.h"
#include "process/q7_event.h"
#include "process/q7_scheduler.h"
#include "process/task_queries.h"
#include "structure/headless_dialogs.h"
#include "ui/window_record.h"
#include "ui/window_parameters.h"
#include "app/shell/headless_environment.h"
#include "platform/vistra/vmenu.h"

using kelp::MakeOsType;
using kelp::OsType;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;

// Process-wide 0/1 flags shared with the rest of the program. _Init_Dialogs sets all but
// scriptmanager to 0, and finuse to 1; QuitAsynchronously sets quit and quitglobal.
uint8_t quit = 0;
uint8_t quitglobal = 0;
uint8_t askquit = 0;
uint8_t peutquit = 0;
uint8_t fermepourquit = 0;
uint8_t enback = 0;
uint8_t inusermode = 0;
uint8_t application = 0;
uint8_t finuse = 0;
uint8_t scriptmanager = 0;
// -1 until Init copies applres into it.
int16_t vraiapplres = -1;
// The formatting characters. _Init_ScriptManager sets them again to these same values, except
// uni_comma, which then takes the C locale's decimal point when there is one.
kelp::UniChar uni_diese = u'#', uni_hardspace = u'^', uni_star = u'*', uni_zeroforce = u'0', uni_comma = u'.',
        uni_semicol = u';', uni_hardspace2 = 160, uni_ampersand = u'&', uni_exponent = u'e', uni_moinschar = u'-';
// Length-prefixed strings, with the first byte as the length: nullStr is empty and spaceStr and
// stspace each hold one space.
unsigned char nullStr[2] = {0, 0};
unsigned char spaceStr[2] = {1, ' '};
unsigned char stspace[2] = {1, ' '};
// Filled in by GetScriptAppsParameters during _Init_ScriptManager.
int16_t digit1 = 0;
int16_t digit2 = 0;
// Holds one reference to the dialogs database. Init releases any earlier one before opening again,
// and DoQuit releases it and sets this back to null.
VQ7Database* gDatabase_dialq7 = nullptr;

namespace {

// Only one listener; NotifyQ7StartupStep does nothing while it is null.
Q7StartupStepListener sStepListener = nullptr;

constexpr OsType kCommandQuit = MakeOsType("QUIT");
constexpr OsType kFamily = kelp::VComponentManager::kFamilyAny;

// The global components in the order they are retained (the engine manager comes after 'lscm').
constexpr OsType kComponentsBeforeEngine[] = {MakeOsType("cecm"), MakeOsType("lscm")};
// Retained after the engine manager, and released again in that same split order by
// _ReleaseGlobalComponents.
constexpr OsType kComponentsAfterEngine[] = {MakeOsType("webc"), MakeOsType("webv"), MakeOsType("Zip "),
                                             MakeOsType("HTTP")};

// Whether name begins with "Q7 Compiler", diacritics not significant.
bool IsCompilerBundleName(const VString& name) {
  // The length is checked first so SubString never runs past a shorter name: "Q7 Comp", with 7
  // characters, answers false at once.
  static const VString prefix("Q7 Compiler");
  if (name.GetLength() < prefix.GetLength()) return false;
  VString head = name.SubString(0, prefix.GetLength());
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  // Without a current collator the comparison is exact, so diacritics and case then matter.
  return collator ? collator->EqualString(head, prefix, false) : head == prefix;
}

}  // namespace

// Replaces any earlier listener; null stops the notifications.
void SetQ7StartupStepListener(Q7StartupStepListener listener) { sStepListener = listener; }

void NotifyQ7StartupStep(const char* step) {
  if (sStepListener) sStepListener(step);
}

// The localizer registered for the toolbox's error signatures: the application's strings.
class VQ7CoreApplication::VApplicationLocalizer final : public kelp::ILocalizer {
 public:
  explicit VApplicationLocalizer(VQ7LocalizationManager* manager) : fManager(manager) {}
  kelp::DialectCode GetLocalizationLanguage() const override { return fManager->GetDialect(); }
  // The application's keyed string "Error_" component "_" signed number (as "Error_dbmg_1014").
  bool LocalizeErrorMessage(kelp::VError code, VString& text) const override {
    // The key's signature is the component's four bytes, highest first and zero-terminated. The
    // number is printed signed, so a negative one keeps its minus sign: "Error_dbmg_-5".
    OsType component = kelp::ComponentOfError(code);
    char signature[5] = {char(component >> 24), char(component >> 16), char(component >> 8), char(component), 0};
    std::string key = std::string("Error_") + signature + "_" + std::to_string(kelp::sLONG(kelp::NumberOfError(code)));
    return fManager->LocalizeStringWithKey(VString(key.c_str()), text);
  }
  bool LocalizeStringWithKey(const VString& key, VString& text) const override {
    return fManager->LocalizeStringWithKey(key, text);
  }
  // Keys of the dot-strings kind are looked up exactly like plain keys.
  bool LocalizeStringWithDotStringsKey(const VString& key, VString& text) const override {
    return fManager->LocalizeStringWithKey(key, text);
  }
  // This localizer offers no group bags.
  kelp::VValueBag* RetainGroupBag(const VString&) const override { return nullptr; }

 private:
  VQ7LocalizationManager* fManager;  // borrowed: the application keeps it while registered
};

VQ7CoreApplication* VQ7CoreApplication::sSingleton = nullptr;

// The constructor makes this object the singleton and its language syntax the shared one before
// anything else; Init must run afterwards before the services are used.
VQ7CoreApplication::VQ7CoreApplication()
    : fResourceChain(VRefPtr<kelp::VResourceChain>::Adopt(new kelp::VResourceChain())),
      fSelectIOPool(new VSelectIOPool()) {
  // Each new instance replaces the singleton; the destructor clears it only while it still points
  // here.
  sSingleton = this;
  fLanguageSyntax = new VLegacyLanguageSyntax();
  VLegacyLanguageSyntax::SetShared(fLanguageSyntax);
  // The code editor's help on a command asks the application for its documentation; its breakpoints
  // and compiler errors come from the debugger and the compiler of the database, its tips from the
  // comments of the design objects.
  VLegacyLanguageSyntax::SetCommandDocumentationOpener(
      [](int32_t command) { PostQ7Command(-1, MakeOsType("CDOC"), int16_t(command), 0); });
  InstallEditorCompilerErrors();
  InstallEditorComments();
  // Registers the resources folder under 'RSRC', so the later RetainFolder calls for 'RSRC' in
  // Init find it.
  SetFolder(MakeOsType("RSRC"), GetResourcesFolder().GetPath());
}

// Teardown clears every global registration only while it still names this object, so a
// registration made by another owner is left alone.
VQ7CoreApplication::~VQ7CoreApplication() {
  if (GetQ7ApplicationEvents() == this) SetQ7ApplicationEvents(nullptr);
  if (fPreferences) fPreferences->GetChangeSignal().Disconnect(this);
  VLegacyLanguageSyntax::SetApplicationPreferences(nullptr);
  fLanguageSyntax->SetLanguageSyntaxComponent(nullptr);
  _ReleaseGlobalComponents();
  if (GetQ7LocalizationHost() == this) SetQ7LocalizationHost(nullptr);
  // Every signature still pointing at this localizer is unregistered before it is deleted, so no
  // error lookup reaches a freed object. The list holds the six signatures of
  // _Init_ErrorLocalizers plus 'q7cm' and 'LDQ7'.
  if (fApplicationLocalizer) {
    for (OsType signature : {MakeOsType("kelp"), MakeOsType("PW32"), MakeOsType("VSS "), MakeOsType("srvr"),
                             MakeOsType("xmlc"), MakeOsType("dbmg"), MakeOsType("q7cm"), MakeOsType("LDQ7")}) {
      if (kelp::GetErrorLocalizer(signature) == fApplicationLocalizer) kelp::RegisterErrorLocalizer(signature, nullptr);
    }
    delete fApplicationLocalizer;
  }
  fLanguageLocalizationManager = nullptr;
  fLocalizationManager = nullptr;
  fPreferences = nullptr;
  if (fDragContext) fDragContext->Release();
  delete fWorkerPool;
  delete fSelectIOPool;
  delete fEnglishLanguage;
  // Each converter cached by GetUniToMacConverter holds one reference, released here.
  for (auto& entry : fConverters) entry.second->Release();
  fResourceChain = nullptr;
  for (EQ7ToolboxService service : {EQ7ToolboxService::kSpellChecker, EQ7ToolboxService::kShellServices,
                                    EQ7ToolboxService::kXMLParser, EQ7ToolboxService::kPictures}) {
    GetToolboxService(service).DeInit();
  }
  // Deleted only after its component was detached above and the shared preferences were cleared.
  delete fLanguageSyntax;
  if (sSingleton == this) sSingleton = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Init

bool VQ7CoreApplication::Init(kelp::uLONG value) {
  // The steps run in a fixed order, and later steps depend on earlier ones. A step that fails
  // returns false at once and leaves every later service uninitialized. The listener hears each
  // step's name before that step's work begins.
  NotifyQ7StartupStep("core.toolbox");
  if (!kelp::VApplication::Init(value)) return false;
  // A converter for the script of dialect 0, kept in the converter cache.
  fSystemConverter = GetUniToMacConverter(VUniToMacConverter::GetScriptFromDialect(0));
  // The program's own resource file is the chain's first; none is open as a legacy file yet.
  vraiapplres = applres;
  NotifyQ7StartupStep("core.unicode");
  if (!IsUnicodeLibraryUsable()) {
    attention(gs(VString("ICUMalformedAlert"), "The ICU framework is malformed. Please verify Q7 installation."));
    return false;
  }
  // Floating-point rounding is set to nearest.
  std::fesetround(FE_TONEAREST);
  NotifyQ7StartupStep("core.pictures");
  GetToolboxService(EQ7ToolboxService::kPictures).Init();
  // Only a failure of the XML parser stops the start; the results of the picture and shell
  // services are not checked.
  if (!GetToolboxService(EQ7ToolboxService::kXMLParser).Init()) return false;
  GetToolboxService(EQ7ToolboxService::kShellServices).Init();
  NotifyQ7StartupStep("core.localization");
  // Localization must come before the error localizers, the engine manager (which is retained only
  // when a localization manager exists), the resource chain and the language.
  if (!_Init_Localization_Manager()) return false;
  _Init_ErrorLocalizers();
  NotifyQ7StartupStep("core.spell-checking");
  GetToolboxService(EQ7ToolboxService::kSpellChecker).Init();
  NotifyQ7StartupStep("core.components");
  // The external libraries are registered before the global components are retained, so retaining
  // can find components those libraries provide.
  _Init_ExternalComponents();
  _RetainGlobalComponents();
  NotifyQ7StartupStep("core.resources");
  _Init_ResourceChain();
  NotifyQ7StartupStep("core.preferences");
  if (!DoInitPreferences()) return false;
  NotifyQ7StartupStep("core.keyboard");
  _Init_ScriptManager();
  _Init_KeyboardManager();
  NotifyQ7StartupStep("core.dialogs");
  if (!_Init_Dialogs()) return false;
  NotifyQ7StartupStep("core.processes");
  // The flag tells DoQuit that the processes still need deinitprocesses.
  initprocesses();
  fProcessesInitialized = true;
  NotifyQ7StartupStep("core.language");
  if (!_Init_Language()) return false;
  // The program's dialogs database; one that cannot be opened is told and does not stop the start.
  NotifyQ7StartupStep("core.dialogs-database");
  // Any earlier dialogs database is released first, so calling Init again does not keep two.
  // OpenForQ7 may return null; then the start goes on without one.
  if (gDatabase_dialq7) gDatabase_dialq7->Release();
  gDatabase_dialq7 = VQ7Database_dialq7::OpenForQ7(fResourceChain.Get(), fLocalizationManager.Get(),
                                                   fLanguageLocalizationManager.Get());
  NotifyQ7StartupStep("core.interface-looks");
  GetToolboxService(EQ7ToolboxService::kInterfaceLooks).Init();
  GetToolboxService(EQ7ToolboxService::kTextAreaMenu).Init();
  GetToolboxService(EQ7ToolboxService::kPanels).Init();
  // The commands that no form takes reach this object from here on.
  SetQ7ApplicationEvents(this);
  NotifyQ7StartupStep("core.done");
  return true;
}

// Answers false only when no application language is detected. A null result from Create still
// answers true but leaves fLocalizationManager unset, so the error localizers are skipped and
// _Init_Language fails.
bool VQ7CoreApplication::_Init_Localization_Manager() {
  kelp::DialectCode dialect = kelp::DC_NONE;
  if (!VQ7LocalizationManager::DetectApplicationLanguage(&dialect)) {
    // The program's texts live in the resources folder: without them it cannot speak to anyone.
    VFilePath folder = GetResourcesFolder();
    VString text("Q7: cannot start: no localization folder (\"en.lproj\") in the resources folder \"");
    text.AppendString(folder.IsValid() ? folder.GetPath() : VString("(no resources folder)")).AppendUTF8("\".");
    ShowErrorDialog(text);
    return false;
  }
  VRefPtr<kelp::VFolder> folder = VRefPtr<kelp::VFolder>::Adopt(RetainFolder(MakeOsType("RSRC")));
  auto manager = VRefPtr<VQ7LocalizationManager>::Adopt(
      VQ7LocalizationManager::Create(fResourceChain.Get(), dialect, folder.Get()));
  if (manager) {
    fLocalizationManager = manager;
    SetQ7LocalizationHost(this);
  }
  return true;
}

// Without a localization manager no localizer is made or registered. VErrorLocalizer::Register
// runs between the first six signatures and 'q7cm' and 'LDQ7'.
void VQ7CoreApplication::_Init_ErrorLocalizers() {
  if (!fLocalizationManager) return;
  fApplicationLocalizer = new VApplicationLocalizer(fLocalizationManager.Get());
  for (OsType signature : {MakeOsType("kelp"), MakeOsType("PW32"), MakeOsType("VSS "), MakeOsType("srvr"),
                           MakeOsType("xmlc"), MakeOsType("dbmg")}) {
    kelp::RegisterErrorLocalizer(signature, fApplicationLocalizer);
  }
  VErrorLocalizer::Register();
  kelp::RegisterErrorLocalizer(MakeOsType("q7cm"), fApplicationLocalizer);
  kelp::RegisterErrorLocalizer(MakeOsType("LDQ7"), fApplicationLocalizer);
}

// Answers the subfolders of folderPath that are not compiler bundles, sorted by path. A missing
// folder or a failed listing answers an empty list.
std::vector<VFilePath> VQ7CoreApplication::ListComponentLibraries(const VFilePath& folderPath) {
  std::vector<VFilePath> libraries;
  auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(folderPath));
  std::vector<VRefPtr<kelp::VFolder>> folders;
  if (!folder->Exists() || folder->GetContents(nullptr, &folders) != kelp::VE_OK) return libraries;
  for (const auto& sub : folders) {
    VString name;
    sub->GetName(name);
    if (!IsCompilerBundleName(name)) libraries.push_back(sub->GetPath());
  }
  std::sort(libraries.begin(), libraries.end());
  return libraries;
}

void VQ7CoreApplication::_Init_ExternalComponents() {
  // 'NCMP' names the folder of external components; without that folder nothing is registered.
  VRefPtr<kelp::VFolder> folder = VRefPtr<kelp::VFolder>::Adopt(RetainFolder(MakeOsType("NCMP")));
  if (!folder) return;
  for (const VFilePath& library : ListComponentLibraries(folder->GetPath())) {
    kelp::VComponentManager::RegisterComponentLibrary(library);
  }
}

// The language syntax component is registered before any component is retained and is handed to
// the language syntax after the first group. The engine manager needs the localization manager,
// and it is started only after the second group. Components that cannot be retained are absent
// from fComponents, and GetGlobalComponent then answers null for them.
void VQ7CoreApplication::_RetainGlobalComponents() {
  CLanguageSyntaxComponent::RegisterComponent();
  for (OsType type : kComponentsBeforeEngine) {
    if (kelp::CComponent* component = kelp::VComponentManager::RetainComponent(type, kFamily)) fComponents[type] = component;
  }
  fLanguageSyntax->SetLanguageSyntaxComponent(
      dynamic_cast<CLanguageSyntaxComponent*>(GetGlobalComponent(CLanguageSyntaxComponent::kComponentType)));
  if (fLocalizationManager) {
    fStrataManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager(fLocalizationManager.Get()));
  }
  for (OsType type : kComponentsAfterEngine) {
    if (kelp::CComponent* component = kelp::VComponentManager::RetainComponent(type, kFamily)) fComponents[type] = component;
  }
  if (fStrataManager) {
    fStrataManager->StartComponent(0);
  } else {
    attention(gs(VString("StrataNotLoadedAlert"), "Strata Component was not loaded. It's going to be difficult."));
  }
}

// Releases in the order of retention, with the engine manager between the two groups; a type that
// was never retained is skipped.
void VQ7CoreApplication::_ReleaseGlobalComponents() {
  auto release = [this](OsType type) {
    auto found = fComponents.find(type);
    if (found == fComponents.end()) return;
    found->second->Release();
    fComponents.erase(found);
  };
  for (OsType type : kComponentsBeforeEngine) release(type);
  fStrataManager = nullptr;
  for (OsType type : kComponentsAfterEngine) release(type);
}

kelp::CComponent* VQ7CoreApplication::GetGlobalComponent(OsType type) const {
  auto found = fComponents.find(type);
  return found == fComponents.end() ? nullptr : found->second;
}

// Answers the files with the extension q7xr or rsrc, except Localized.rsrc and Compatibility.rsrc,
// sorted by name. A missing or unreadable folder answers an empty list.
std::vector<VFilePath> VQ7CoreApplication::CollectResourceFiles(const VFilePath& folderPath) {
  std::vector<VFilePath> files;
  auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(folderPath));
  std::vector<VRefPtr<kelp::VFile>> contents;
  if (!folder->Exists() || folder->GetContents(&contents, nullptr) != kelp::VE_OK) return files;
  for (const auto& file : contents) {
    VString name;
    file->GetPath().GetName(name);
    if (name == VString("Localized.rsrc") || name == VString("Compatibility.rsrc")) continue;
    if (file->GetPath().MatchExtension(VString("q7xr")) || file->GetPath().MatchExtension(VString("rsrc"))) {
      files.push_back(file->GetPath());
    }
  }
  // By name, diacritics significant.
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  std::sort(files.begin(), files.end(), [collator](const VFilePath& a, const VFilePath& b) {
    VString nameA, nameB;
    a.GetName(nameA);
    b.GetName(nameB);
    return collator ? collator->CompareString(nameA, nameB, true) < 0 : nameA < nameB;
  });
  return files;
}

void VQ7CoreApplication::_LoadOneResourceFolder(kelp::VFolder* folder) {
  if (!folder) return;
  // Each file opens read-only into the chain, which closes it; one that does not open is skipped. The
  // current resource file stays what it was.
  int16_t current = os::CurResFile();
  for (const VFilePath& file : CollectResourceFiles(folder->GetPath())) {
    fCollectedResourceFiles.push_back(file);
    // A file is recorded in fCollectedResourceFiles even when it fails to open.
    int16_t reference = os::OpenResFile(file.GetPath().ToUTF8());
    if (reference > 0) fResourceChain->AddRef(reference, true);
  }
  // The earlier current file is restored only when there was one (a nonzero reference).
  if (current != 0) os::UseResFile(current);
}

// The extensions folder loads first, then the localization folder of the dialect; 'Q7EX' goes
// through this class's RetainFolder.
void VQ7CoreApplication::_Init_ResourceChain() {
  VRefPtr<kelp::VFolder> extensions = VRefPtr<kelp::VFolder>::Adopt(RetainFolder(MakeOsType("Q7EX")));
  _LoadOneResourceFolder(extensions.Get());
  VRefPtr<kelp::VFolder> resources = VRefPtr<kelp::VFolder>::Adopt(RetainFolder(MakeOsType("RSRC")));
  if (resources) {
    // The localization folders of the application's dialect: "<language>.lproj".
    kelp::DialectCode dialect = GetDefaultDialect();
    VString language;
    // -2 is what GetDefaultDialect answers without a localization manager; then no localization
    // folder is loaded. A language code "fr" selects "fr.lproj".
    if (dialect != kelp::DialectCode(-2) && kelp::GetISO6391LanguageCode(dialect, language)) {
      VFilePath path = resources->GetPath();
      if (path.ToSubFolder(VString(language).AppendUTF8(".lproj"))) {
        auto localization = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(path));
        _LoadOneResourceFolder(localization.Get());
      }
    }
  }
}

bool VQ7CoreApplication::_Init_ScriptManager() {
  kelp::DialectCode dialect = GetDefaultDialect();
  if (dialect == kelp::DialectCode(-2)) dialect = kelp::DC_ENGLISH_US;
  // 1 when the dialect maps to a nonzero script, with US English used when no dialect is known;
  // always answers true.
  scriptmanager = VUniToMacConverter::GetScriptFromDialect(dialect) != 0 ? 1 : 0;
  uni_diese = u'#';
  uni_hardspace = u'^';
  uni_star = u'*';
  uni_zeroforce = u'0';
  uni_comma = u'.';
  uni_semicol = u';';
  uni_hardspace2 = 160;
  uni_ampersand = u'&';
  uni_exponent = u'e';
  uni_moinschar = u'-';
  // Only the first byte of the C locale's decimal point is used: "," makes uni_comma a comma,
  // while a multibyte point keeps just its first byte.
  if (const char* point = localeconv()->decimal_point; point && *point) uni_comma = kelp::UniChar(uint8_t(*point));
  nullStr[0] = 0;
  spaceStr[0] = stspace[0] = 1;
  spaceStr[1] = stspace[1] = ' ';
  GetScriptAppsParameters(digit1, digit2);
  return true;
}

bool VQ7CoreApplication::_Init_KeyboardManager() {
  // 1.
  fKeyboardMapping = std::make_unique<VQ7KeyboardMapping>();
  fKeyboardManagerReady = true;
  // 2. The application's resources first, then its extensions.
  VFilePath path = FindResourceFile(VString("KeyboardMapping.xml"));
  if (!path.IsEmpty()) {
    // 3-6. A file that cannot be read or parsed leaves the default mapping; nothing is reported.
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
    std::string bytes;
    // The quiet error context keeps read failures from being reported.
    kelp::StErrorContextInstaller quiet(false);
    if (file->GetContent(bytes) == kelp::VE_OK) ParseKeyboardMapping(bytes, path.GetPath(), *fKeyboardMapping);
  }
  // The layout switching itself (by dialect) is the desktop's; this one offers none: the mapping is kept.
  return true;
}

bool VQ7CoreApplication::_Init_Dialogs() {
  // Every global flag starts cleared except finuse.
  application = inusermode = quitglobal = enback = askquit = quit = peutquit = fermepourquit = 0;
  finuse = 1;
  // Records read from other machines and written for them go through the byte-order descriptions;
  // without them no stored record could be trusted, so the program does not start.
  if (int16_t err = InitTokens(); err != 0) {
    VFilePath folder = GetResourcesFolder();
    VFilePath extensions = GetExtensionsFolder();
    VString text;
    text.AppendUTF8("Q7: cannot start: the byte-order descriptions \"ByteSwap.TXT\" in \"")
        .AppendString(folder.IsValid() ? folder.GetPath() : VString("(no resources folder)"))
        .AppendUTF8("\" or \"")
        .AppendString(extensions.IsValid() ? extensions.GetPath() : VString("(no extensions folder)"))
        .AppendUTF8(err == kSwapBadDescription ? "\" are malformed (error " : "\" cannot be read (error ")
        .AppendUTF8(std::to_string(err))
        .AppendUTF8(").");
    ShowErrorDialog(text);
    return false;
  }
  fTokensLoaded = true;
  // Resources that the platform's readers bring in the other byte order are converted by type.
  MyCoreEndianFlipProcInit();
  return true;
}

// US English is tried first with true; when it fails the application's own manager is used with
// false. There is no fallback without a localization manager: the answer is then false.
bool VQ7CoreApplication::_Init_Language() {
  if (!fLocalizationManager) return false;
  // Command names are in English unless the method editor asks for the localized language (no
  // preference says so yet).
  fLanguageLocalizationManager = VRefPtr<VQ7LocalizationManager>::Adopt(
      fLocalizationManager->RetainLocalizationManagerForDialect(kelp::DC_ENGLISH_US));
  bool loaded = fLanguageLocalizationManager && VLegacyLanguage::sInstance.Init(fLanguageLocalizationManager.Get(), true);
  if (!loaded) {
    fLanguageLocalizationManager = fLocalizationManager;
    loaded = VLegacyLanguage::sInstance.Init(fLanguageLocalizationManager.Get(), false);
  }
  // The named constants come with the language's strings: without them a method text that names
  // one ("Is text") would not read.
  if (loaded) {
    // The constants are registered only when the language loaded.
    auto constants = VRefPtr<VQ7ConstantList>::Adopt(
        VQ7ConstantList::Create(fLanguageLocalizationManager.Get(), nullptr, nullptr));
    VQ7ConstantsManager::Get()->Register(constants.Get());
  }
  return loaded;
}

// ---------------------------------------------------------------------------------------------
// Services

VLegacyLanguage* VQ7CoreApplication::GetLegacyLanguage_EnglishUS() {
  // When the shared language is already English it is returned. Otherwise one English instance is
  // made on first use and cached; the destructor deletes it. Without a localization manager the
  // answer is null.
  if (VLegacyLanguage::sInstance.IsEnglishMode()) return &VLegacyLanguage::sInstance;
  if (!fEnglishLanguage && fLocalizationManager) {
    fEnglishLanguage = VLegacyLanguage::CreateEnglishUS(fLocalizationManager.Get());
  }
  return fEnglishLanguage;
}

// Cached in fDefaultLayoutRToL, where negative means not yet computed. A dialect whose code is
// "he" gives 1; a dialect with no code gives 0.
bool VQ7CoreApplication::IsDefaultLayoutRToL() {
  if (fDefaultLayoutRToL < 0) {
    // The languages written right to left; there is no system locale service to ask.
    static const char* const kRightToLeft[] = {"ar", "he", "fa", "ur", "yi", "ps", "dv", "ug", "sd"};
    VString code;
    bool rtl = false;
    if (kelp::GetISO6391LanguageCode(GetDefaultDialect(), code)) {
      std::string language = code.ToUTF8();
      for (const char* candidate : kRightToLeft) rtl = rtl || language == candidate;
    }
    fDefaultLayoutRToL = rtl ? 1 : 0;
  }
  return fDefaultLayoutRToL == 1;
}

kelp::ILocalizer* VQ7CoreApplication::GetApplicationLocalizer() const { return fApplicationLocalizer; }

// The caller gets its own reference and must release it; the answer is null without a manager.
VQ7LocalizationManager* VQ7CoreApplication::RetainApplicationLocalizationManager() {
  if (fLocalizationManager) fLocalizationManager->Retain();
  return fLocalizationManager.Get();
}

// -2 is the sentinel for no localization manager; other methods test for it.
kelp::DialectCode VQ7CoreApplication::GetDefaultDialect() const {
  return fLocalizationManager ? fLocalizationManager->GetDialect() : kelp::DialectCode(-2);
}

// Converters are cached per script. A failed creation is not cached, so the next call tries again.
VUniToMacConverter* VQ7CoreApplication::GetUniToMacConverter(kelp::sLONG script) {
  auto found = fConverters.find(script);
  if (found != fConverters.end()) return found->second;
  VUniToMacConverter* converter = VUniToMacConverter::CreateWithScript(script);
  if (converter) fConverters[script] = converter;
  return converter;
}

// 'Q7EX' is a folder beside the executable's folder, named by the localized string gs gives or
// else "Q7 Extensions". The caller owns the returned folder; null when the executable folder, its
// parent or the subfolder path cannot be had.
kelp::VFolder* VQ7CoreApplication::RetainFolder(OsType kind) {
  if (kind != MakeOsType("Q7EX")) return kelp::VApplication::RetainFolder(kind);
  VRefPtr<kelp::VFolder> exec = VRefPtr<kelp::VFolder>::Adopt(kelp::VApplication::RetainFolder(MakeOsType("EXEC")));
  if (!exec) return nullptr;
  VString name;
  if (!fLocalizationManager || !gs(name, 10135, 5) || name.IsEmpty()) name = VString("Q7 Extensions");
  VFilePath path = exec->GetPath();
  if (!path.ToParent() || !path.ToSubFolder(name)) return nullptr;
  return new kelp::VFolder(path);
}

// The caller owns the returned folder; null for no folder or a path that cannot be made.
kelp::VFolder* VQ7CoreApplication::RetainWindowBoundsFolder(kelp::VFolder* folder) {
  if (!folder) return nullptr;
  VFilePath path = folder->GetPath();
  if (!path.ToSubFolder(VString("Window Bounds"))) return nullptr;
  return new kelp::VFolder(path);
}

// The new context is retained before the old one is released, and passing the current one changes
// nothing.
void VQ7CoreApplication::SetDragContext(VDragContext* context) {
  if (context == fDragContext) return;
  if (context) context->Retain();
  if (fDragContext) fDragContext->Release();
  fDragContext = context;
}

// Only the dialogs database can be found; an empty id, any other id, or no dialogs database
// answers null.
VQ7Database* VQ7CoreApplication::GetDatabaseFromID(const VString& id) {
  if (id.IsEmpty() || !gDatabase_dialq7) return nullptr;
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  bool same = collator ? collator->EqualString(id, VString("/dialQ7"), true) : id == VString("/dialq7");
  return same ? gDatabase_dialq7 : nullptr;
}

// The caller owns the returned reference to the main task.
kelp::IRefCountable* VQ7CoreApplication::RetainPreferredTaskForUserInterface() {
  kelp::VTask* main = kelp::VTask::GetMain();
  if (main) main->Retain();
  return main;
}

// Answers true for the codes handled here and false for any other code or a null command.
bool VQ7CoreApplication::ProcessQ7Command(VQ7Command* command) {
  if (!command) return false;
  switch (command->GetCode()) {
    case MakeOsType("StdA"):
      return IAH_InvokeAction(command->GetText());
    case MakeOsType("ToTa"):
    case MakeOsType("MeTa"):
    case MakeOsType("NeTa"):
    case MakeOsType("PrTa"):
    case MakeOsType("WAIF"):
    case MakeOsType("WBAF"):
    case MakeOsType("WMIA"):
    case MakeOsType("WMIN"):
      // Tabs and the arrangement of windows: no document window exists without a display, so there
      // is nothing to arrange (myCascadeWindows and myCollapseAllWindows do nothing here).
      return true;
    case MakeOsType("cALL"):
      CloseAutoCloseModelessDialogs(false);
      return true;
    case MakeOsType("CLIP"):
      ShowClipboardDialog();
      return true;
    case MakeOsType("HELP"): {
      // HELP with a parameter above 1 is not handled. Otherwise a PHLP command is made and
      // processed at once, not posted.
      if (command->GetParameter() > 1) return false;
      auto help = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(MakeOsType("PHLP"), 0, 0, VString(), 0));
      ProcessQ7Command(help.Get());
      return true;
    }
    case MakeOsType("PHLP"):
      // The help book is named by the program's bundle, which a Linux program does not have.
      std::fprintf(stderr, "Q7: the help book is not available in this program\n");
      return true;
    // Parameter -1 quits without asking. -2, or no singleton, confirms through this object;
    // otherwise the singleton confirms.
    case kCommandQuit:
      if (command->GetParameter() == -1) {
        QuitAsynchronously(nullptr);
      } else if (command->GetParameter() == -2 || !sSingleton) {
        ConfirmAndQuit();
      } else {
        sSingleton->ConfirmAndQuit();
      }
      return true;
    default:
      return false;
  }
}

// Each command is posted as a Q7 command and handled later by ProcessQ7Command; the context's
// value is truncated to int16_t.
void VQ7CoreApplication::DoCommandTriggered(kelp::VCommand* command, kelp::VCommandContext* context) {
  if (!command) return;
  const VString& id = command->GetID();
  int16_t value = context && context->HasValue() ? int16_t(context->GetValue()) : 0;
  if (id == VString("CMD_QUIT")) {
    PostQ7Command(-1, kCommandQuit, value, 0);
  } else if (id == VString("CMD_ABOUT_PRODUCT")) {
    PostQ7Command(-1, MakeOsType("fDAb"), 0, 0);
  } else if (id == VString("CMD_HELP_PRODUCT")) {
    PostQ7Command(-1, MakeOsType("HELP"), value, 0);
  } else if (id == VString("CMD_PREFS_PRODUCT")) {
    PostQ7Command(-1, MakeOsType("PREF"), 0, 0);
  } else if (id == VString("CMD_MENU_SELECT")) {
    int32_t parameter = 0;
    int32_t window = 0;
    uint32_t code =
        GetQ7CommandFromMenuCommand(context && context->HasValue() ? context->GetValue() : 0, context, &parameter, &window);
    // Only the low 16 bits of the parameter are posted, and a code of 0 posts nothing.
    if (code != 0) PostQ7Command(-1, code, int16_t(parameter & 0xFFFF), window);
  }
}

bool VQ7CoreApplication::IAH_InvokeAction(const VString& name) {
  if (name == VString("quit")) {
    VString message = gs(VString("SureToQuit"), "Do you want to quit?");
    // Headless the confirmation answers yes, so "quit" quits.
    if (DoConfirm(message, nullptr, nullptr, EHeadlessAnswer::kYes)) QuitAsynchronously(nullptr);
    return true;
  }
  if (name == VString("showClipboard")) {
    PostQ7Command(-1, MakeOsType("CLIP"), 0, 0);
    return true;
  }
  return false;
}

void VQ7CoreApplication::IAH_GetActionsStatus(std::map<VString, bool>& states) {
  // Quit reports no state here; the clipboard action is always enabled.
  states.erase(VString("quit"));
  states[VString("showClipboard")] = true;
}

void VQ7CoreApplication::QuitAsynchronously(const VString*) {
  // The engine cache is flushed before the flags are raised; escape is set as well.
  if (fStrataManager) fStrataManager->FlushCache(false, false, 206);
  quit = quitglobal = 1;
  escape = 1;
}

void VQ7CoreApplication::DoInBackgroundChanged() {
  kelp::VApplication::DoInBackgroundChanged();
  enback = IsInBackground() ? 1 : 0;
}

// Setting the same preferences changes nothing. The change signal is connected with this object as
// its key, so it can be disconnected here, in DoQuit and in the destructor; new preferences are
// applied at once as well as on each change.
void VQ7CoreApplication::SetPreferences(kelp::VPreferences* preferences) {
  if (preferences == fPreferences.Get()) return;
  if (fPreferences) fPreferences->GetChangeSignal().Disconnect(this);
  fPreferences.Set(preferences);
  VLegacyLanguageSyntax::SetApplicationPreferences(preferences);
  if (!preferences) return;
  preferences->GetChangeSignal().Connect(this, [this] {
    fLanguageSyntax->UpdatePreferences(fPreferences.Get());
    DoPreferencesChanged(fPreferences.Get());
  });
  fLanguageSyntax->UpdatePreferences(preferences);
  DoPreferencesChanged(preferences);
}

// Negative arguments become 0 before the unsigned conversion, so a maximum of -1 is passed as 0
// and not as a huge size. Without an engine manager the minimum is returned.
int64_t VQ7CoreApplication::_ComputeEngineBestCacheSize(int64_t maximum, int64_t minimum, int64_t reserved,
                                                        int32_t percentage) {
  if (!fStrataManager) return minimum;
  return int64_t(fStrataManager->ComputeBestCacheSize(kelp::uLONG8(std::max<int64_t>(maximum, 0)),
                                                      kelp::uLONG8(std::max<int64_t>(minimum, 0)),
                                                      kelp::uLONG8(std::max<int64_t>(reserved, 0)), percentage));
}

// Answers 0 when sysconf cannot tell the page count or the page size.
int64_t VQ7CoreApplication::_GetPhysicalMemorySize() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long size = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? int64_t(pages) * int64_t(size) : 0;
}

// Example: maximum 1000, minimum 100, reserved 200, percentage 50, the engine proposing 150,
// memory 1200: best 150, available 1000, computed 500, answer 500. A best at or above maximum is
// returned as is, and without memory left the answer is best.
int64_t VQ7CoreApplication::ComputeDatabaseBestCacheSize(int64_t maximum, int64_t minimum, int64_t reserved,
                                                         int32_t percentage) {
  int64_t proposal = _ComputeEngineBestCacheSize(maximum, minimum, reserved, percentage);
  int64_t best = std::max(proposal, minimum);
  if (best >= maximum) return best;
  int64_t available = _GetPhysicalMemorySize() - reserved;
  int64_t computed = available > 0 ? (available / 100) * percentage : best;
  return std::max(best, std::min(computed, maximum));
}

VQ7CoreApplication::VWorkerPool* VQ7CoreApplication::GetSharedWorkerPool() {
  // The engine and SQL bridges may ask from their own threads: the pool is made once, under the lock.
  std::lock_guard lock(fPoolsMutex);
  if (!fWorkerPool) {
    fWorkerPool = new VWorkerPool();
    fWorkerPool->spareTaskName = gs(VString("MONI_PROCESS_Type9"), "");
  }
  return fWorkerPool;
}

// Always answers true.
bool VQ7CoreApplication::_Init_CommonProgressIndicators() {
  if (!fStrataManager) return true;
  // The progress windows are dialogs of the dialogs database, which does not exist headless: the
  // engine keeps reporting progress to no indicator.
  fStrataManager->SetProgressIndicatorA(nullptr);
  fStrataManager->SetProgressIndicatorB(nullptr);
  fStrataManager->SetProgressIndicatorC(nullptr);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Quit

bool VQ7CoreApplication::DoQuit() {
  // Teardown order: preferences, panels, processes, localization, dialogs, pools, engine, tasks,
  // statics, then the toolbox.
  NotifyQ7StartupStep("core.quit.preferences");
  if (fPreferences) {
    fPreferences->GetChangeSignal().Disconnect(this);
    fPreferences->Flush(false);
  }
  NotifyQ7StartupStep("core.quit.panels");
  GetToolboxService(EQ7ToolboxService::kTextAreaMenu).DeInit();
  GetToolboxService(EQ7ToolboxService::kPanels).DeInit();
  NotifyQ7StartupStep("core.quit.processes");
  // A process that outlived the pass's time limits still runs on the scheduler: the scheduler stays
  // for it, and the task step below decides.
  if (fProcessesInitialized && !HasActiveQ7Tasks()) {
    deinitprocesses();
    fProcessesInitialized = false;
  }
  if (GetQ7LocalizationHost() == this) SetQ7LocalizationHost(nullptr);
  // Only 'kelp' is unregistered here; the destructor unregisters the rest.
  if (fApplicationLocalizer && kelp::GetErrorLocalizer(MakeOsType("kelp")) == fApplicationLocalizer) {
    kelp::RegisterErrorLocalizer(MakeOsType("kelp"), nullptr);
  }
  SetLocalizationManager(nullptr);
  NotifyQ7StartupStep("core.quit.dialogs");
  ReleasePluginDatabases();
  if (gDatabase_dialq7) gDatabase_dialq7->Release();
  gDatabase_dialq7 = nullptr;
  NotifyQ7StartupStep("core.quit.pools");
  {
    std::lock_guard lock(fPoolsMutex);
    delete fWorkerPool;
    fWorkerPool = nullptr;
  }
  NotifyQ7StartupStep("core.quit.engine");
  if (fStrataManager) {
    // Background tasks stop before the final cache flush, and then the manager is released.
    fStrataManager->StopBackgroundTasks(0);
    fStrataManager->FlushCache(true, false, 206);
    fStrataManager = nullptr;
  }
  NotifyQ7StartupStep("core.quit.tasks");
  // Tasks are killed only after the engine stopped.
  _KillAllTasksAndWait();
  NotifyQ7StartupStep("core.quit.statics");
  VQ7ConstantsManager::UnloadConstants();
  GetToolboxService(EQ7ToolboxService::kInterfaceLooks).DeInit();
  NotifyQ7StartupStep("core.quit.toolbox");
  return kelp::VApplication::DoQuit();
}

// Each round kills every task that is neither the main task nor dead, waits, and counts what is
// left. With none left it returns. Otherwise it asks: Cancel, the headless answer, ends the
// process at once with status 0, and OK starts another round.
void VQ7CoreApplication::_KillAllTasksAndWait() {
  for (;;) {
    std::vector<VRefPtr<kelp::VTask>> live;
    kelp::VTaskMgr* manager = kelp::VTaskMgr::Get();
    manager->GetTasks(live);
    for (const auto& task : live) {
      if (!task->IsMain() && !task->IsDead()) task->Kill();
    }
    // Up to 5000 ms for the killed tasks to end; fibers of this thread need turns to unwind.
    for (int waited = 0; waited < 5000; waited += 10) {
      bool alive = false;
      for (const auto& task : live) alive = alive || (!task->IsMain() && !task->IsDead());
      if (!alive) break;
      kelp::VTaskMgr::YieldNow();
      usleep(10000);
    }
    live.clear();
    manager->GetTasks(live);
    int count = 0;
    VString lastName;
    for (const auto& task : live) {
      if (task->IsDead() || task->IsMain()) continue;
      ++count;
      lastName = task->GetName();
    }
    if (count == 0) return;
    // With 3 tasks left the message reads: Task "name" and 2 others are still running; the name is
    // the last survivor's.
    VString message = count == 1 ? gs(VString("TaskStillRunning"), "Task \"{name}\" is still running.")
                                 : gs(VString("TasksStillRunning"), "Task \"{name}\" and {count} others are still running.");
    FormatLocalizedParameter(message, "name", lastName);
    FormatLocalizedParameter(message, "count", VString(std::to_string(count - 1)));
    message.AppendString(gs(VString("TasksPendingChoice"),
                            "\nTo let the application finish its work click \"OK\".\nTo terminate and quit click \"Cancel\"."));
    VString title = gs(VString("TasksPending"), "Tasks pending");
    VString text(title);
    text.AppendUTF8(": ").AppendString(message);
    // Nobody can wait headless: the program ends at once, as Cancel does.
    if (!DoConfirm(text, nullptr, nullptr, EHeadlessAnswer::kCancel)) std::_Exit(0);
  }
}

// Answers what ok2pass says for this group and token.
bool VQ7CoreApplication::IsCurrentUserInGroup(int32_t group, VSecurityToken* token) { return ok2pass(group, token); }
