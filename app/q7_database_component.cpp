// VQ7Database_component: the opening sequence of a component database, what it answers of the
// database questions, and the loading hooks the program installs.
#include "app/q7_database_component.h"

#include <algorithm>
#include <vector>

#include "app/parameter_record.h"
#include "app/q7_database_application.h"
#include "core/text/file_kinds.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/mode_interpreted.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/database_settings.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/plugin_host.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_folders.h"
#include "structure/style_sheets.h"
#include "structure/tips_manager.h"

namespace pr = parameter_record;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The engine's open flags of a component's structure (opened read-only).
constexpr kelp::uLONG kComponentOpenFlags = 98;
constexpr int16_t kErrorComponentNotOpened = -10510;
constexpr int16_t kErrorComponentNotUnicode = -10522;
constexpr kelp::OsType kComponentErrors = kelp::MakeOsType("q7cm");
constexpr kelp::uLONG kErrorComponentCannotRun = 10;
constexpr uint32_t kLowestStructureVersion = 17;
constexpr uint32_t kHighestStructureVersion = 23;

// The component's code cannot run under its host: it has only compiled code, or the host runs
// compiled code and the component has none. No compiled code exists in this program.
class VCompilerRuntimeError : public kelp::VErrorBase {
 public:
  explicit VCompilerRuntimeError(const VQ7Database* component)
      : kelp::VErrorBase(kelp::MakeVError(kComponentErrors, kErrorComponentCannotRun)) {
    VString name;
    component->GetName(name, true);
    SetParameter(VString("db_name"), name);
    SetParameter(VString("reason"), VString("the component needs compiled code, which this program does not run"));
  }
};

// Walks bag → element → subElement and reads the boolean attribute name there; a null bag, a
// missing element at either level, or an attribute GetBool cannot read each give byDefault. The
// const_cast is needed because RetainUniqueElement is not const.
bool ReadBool(const kelp::VValueBag* bag, const char* element, const char* subElement, const char* name, bool byDefault) {
  if (!bag) return byDefault;
  auto first = VRefPtr<kelp::VValueBag>::Adopt(const_cast<kelp::VValueBag*>(bag)->RetainUniqueElement(VString(element), false));
  auto second = first ? VRefPtr<kelp::VValueBag>::Adopt(first->RetainUniqueElement(VString(subElement), false)) : nullptr;
  bool value = byDefault;
  if (second && second->GetBool(VString(name), value)) return value;
  return byDefault;
}

constexpr kelp::uLONG kErrorComponentNameTwice = 11;

// A structure file is recognised by its extension alone, not by its contents.
bool IsInterpretedStructure(const kelp::VFile& file) { return file.MatchExtension(VString(kQ7StructureFileExtension)); }
bool IsCompiledStructure(const kelp::VFile& file) {
  return file.MatchExtension(VString(kQ7CompiledStructureFileExtension));
}

// Orders by the full path text; every item of one listing shares the same parent folder, so this
// amounts to ordering by file or folder name.
template <typename T>
void SortByName(std::vector<VRefPtr<T>>& items) {
  std::sort(items.begin(), items.end(), [](const VRefPtr<T>& a, const VRefPtr<T>& b) {
    return a->GetPath().GetPath() < b->GetPath().GetPath();
  });
}

// Answers -1 for a database that is not a VQ7Database_component, so such a database does not match
// a real folder kind in the duplicate check of _LoadOneComponent.
int32_t FolderKindOf(VQ7Database* component) {
  auto* loaded = dynamic_cast<VQ7Database_component*>(component);
  return loaded ? loaded->GetComponentFolderKind() : -1;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Loading

VQ7Database* GetComponent(const VQ7Database* host, const VString& name) {
  // Components are numbered from 1 to CountComponents; a null host ends the loop at once and null
  // is answered.
  for (int32_t i = 1; host && i <= host->CountComponents(); ++i) {
    VQ7Database* component = host->GetNthComponent(i);
    VString own;
    component->GetName(own, true);
    if (own.EqualTo(name)) return component;
  }
  return nullptr;
}

bool _LoadComponents(VQ7Database* host, int32_t kind) {
  // A missing folder is not a refusal: the host simply has no components of that kind, so true is
  // answered.
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kind, false, host));
  if (!folder || !folder->Exists()) return true;
  std::vector<VRefPtr<kelp::VFile>> files;
  std::vector<VRefPtr<kelp::VFolder>> folders;
  {
    // Errors of the listing are gathered in this local context and go no further; a listing that
    // fails is treated as an empty folder and answers true.
    kelp::StErrorContextInstaller silent(false);
    if (folder->GetContents(&files, &folders) != kelp::VE_OK) return true;
  }
  // The folder's listing comes in no set order: name order numbers the components the same way at
  // every opening.
  SortByName(files);
  SortByName(folders);
  bool all = true;
  for (const auto& file : files)
    if (IsInterpretedStructure(*file) || IsCompiledStructure(*file)) all = _LoadOneComponent(host, kind, file.Get()) && all;
  for (const auto& package : folders) {
    if (!package->GetPath().MatchExtension(VString(kQ7PackageExtension))) continue;
    std::vector<VRefPtr<kelp::VFile>> inside;
    {
      kelp::StErrorContextInstaller silent(false);
      if (package->GetContents(&inside, nullptr) != kelp::VE_OK) continue;
    }
    SortByName(inside);
    // Two passes pick one structure per package: the first file, in name order, of the kind the
    // host runs, else the first of the other kind. For example, a package holding both a "Q7B" and
    // a "Q7C" file under an interpreted host loads the "Q7B" one.
    auto preferred = host->IsCompiled() ? &IsCompiledStructure : &IsInterpretedStructure;
    auto other = host->IsCompiled() ? &IsInterpretedStructure : &IsCompiledStructure;
    kelp::VFile* chosen = nullptr;
    for (const auto& file : inside)
      if (!chosen && preferred(*file)) chosen = file.Get();
    for (const auto& file : inside)
      if (!chosen && other(*file)) chosen = file.Get();
    // A package with no structure file of either kind is skipped without a report and does not
    // make the result false.
    if (chosen) all = _LoadOneComponent(host, kind, chosen) && all;
  }
  return all;
}

bool _LoadOneComponent(VQ7Database* host, int32_t kind, kelp::VFile* structure) {
  if (!host || !structure) return false;
  VString candidate;
  structure->GetPath().GetFileName(candidate, false);
  // sameFile starts true for the host's own structure, so a host never loads itself as a
  // component.
  bool sameName = false, sameKind = false, sameFile = structure->GetPath() == host->GetStructureFilePath();
  for (int32_t i = 1; i <= host->CountComponents(); ++i) {
    VQ7Database* component = host->GetNthComponent(i);
    VString name;
    component->GetName(name, true);
    if (name.EqualTo(candidate)) {
      sameName = true;
      // sameKind is only set among components of the same name, so it means the same name loaded
      // from the same folder kind.
      sameKind = sameKind || FolderKindOf(component) == kind;
    }
    kelp::VFile* file = component->GetStructureFile();
    sameFile = sameFile || (file && file->GetPath() == structure->GetPath());
  }
  // Two structures of one name in one folder kind are a conflict: it is reported with error 11 of
  // 'q7cm' and the second is refused.
  if (sameName && sameKind) {
    auto* error = new kelp::VErrorBase(kelp::MakeVError(kComponentErrors, kErrorComponentNameTwice));
    error->SetParameter(VString("db_name"), candidate);
    error->SetParameter(VString("path"), structure->GetPath().GetPath());
    ThrowErrorAndRelease(nullptr, error, false);
    return false;
  }
  // The first loaded of a name stays.
  if (sameName) return false;
  // A file that is already loaded, or is the host's own structure, is skipped and counts as
  // success.
  if (sameFile) return true;
  auto component = VRefPtr<VQ7Database_component>::Adopt(
      VQ7Database_component::Open(host, kind, structure, host->CountComponents() + 1));
  if (!component) return false;
  // Only components from the two internal folder kinds are allowed to act on their host from
  // commands.
  if (kind == kQ7Folder_InternalUserComponents || kind == kQ7Folder_InternalComponents)
    component->SetUnrestrictedAccessToHostFromCommands(true);
  host->AddComponent(component.Get());
  return true;
}

// The name is set from the structure file's name, the same text GetName answers, so SetName and
// GetName agree from construction on.
VQ7Database_component::VQ7Database_component(VQ7Database* host, int32_t kind, kelp::VFile* structure, int32_t number)
    : fHost(host), fKind(kind), fNumber(number), fStructureFile(structure) {
  VString name;
  if (structure) structure->GetPath().GetFileName(name, false);
  SetName(name);
  if (structure) SetStructureFilePath(structure->GetPath());
}

// The teardown runs in reverse of the opening: the language root and security manager go first,
// then the resource container, which was opened from fBase, is closed before fBase itself. Forget
// hands fBase's reference to CloseAndRelease so it is not released twice.
VQ7Database_component::~VQ7Database_component() {
  SetLanguageRoot(nullptr);
  CloseSecurityManager();
  if (CPseudoResContainer* resources = GetResourceManager()->GetDBResFile()) resources->Close(true);
  fLocalization = nullptr;
  if (fBase) fBase.Forget()->CloseAndRelease(true);
  fStructureFile = nullptr;
}

VQ7Database_component* VQ7Database_component::Open(VQ7Database* host, int32_t kind, kelp::VFile* structure,
                                                   int32_t number) {
  if (!host || !structure) return nullptr;
  // Adopt takes the only reference: when any step fails, the component is destroyed as this
  // pointer goes out of scope on return.
  auto component = VRefPtr<VQ7Database_component>::Adopt(new VQ7Database_component(host, kind, structure, number));
  bool opened = false;
  kelp::VErrorContext gathered;
  {
    // What went wrong inside is told once, as the reason of the component's report.
    kelp::StErrorContextInstaller errors(false);
    // Errors raised by the steps are collected here rather than reported one by one.
    opened = component->_Open();
    gathered = errors.GetContext();
  }
  // Forget passes the single reference to the caller, as the header's "one reference" says.
  if (opened) return component.Forget();
  auto* error = new VErrorQ7_generic(kErrorComponentNotOpened);
  VString fullName;
  structure->GetName(fullName);
  error->SetParameter(VString("component_name"), fullName);
  error->SetParameter(VString("path"), structure->GetPath().GetPath());
  // Only the last collected error becomes the reason; earlier ones are dropped.
  if (kelp::VErrorBase* reason = gathered.GetLast()) error->SetParameter(VString("reason"), reason->GetReport());
  ThrowErrorAndRelease(nullptr, error, false);
  return nullptr;
}

bool VQ7Database_component::_Open() {
  // 1. The structure, read-only: a component never writes to its files.
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!engine) return false;
  kelp::VError error = kelp::VE_OK;
  // The structure is opened with the component flags, read-only; on failure, an error the engine
  // set is raised, otherwise the failure is silent apart from the false result.
  fBase = VRefPtr<CStrataBase>::Adopt(engine->OpenBase(fStructureFile.Get(), kComponentOpenFlags, &error, false));
  if (!fBase) {
    if (error != kelp::VE_OK) kelp::_ThrowError(error);
    return false;
  }
  // 2.
  SetWritable(false);
  if (!OpenResources(fBase.Get(), true)) return false;
  // 3. The parameters record, of a version this program reads.
  if (!InitParameterRecord(this)) return false;
  uint32_t version = pr::GetVersion(GetParameterRecord());
  // Versions 17 to 23 inclusive are accepted: a record of version 16 or 24 is refused with a
  // parameter holding that number.
  if (version < kLowestStructureVersion || version > kHighestStructureVersion) {
    kelp::StThrowError refused(kelp::MakeVError(kelp::kCOMPONENT_KELP, 2));
    refused.SetParameter(VString("version"), VString(std::to_string(version)));
    refused.SetParameter(VString("reason"), VString("structures of this version are not read as components"));
    return false;
  }
  // 4.
  if (!_Init_FileSystems() || !_Init_Settings() || !_Init_UserPrefs()) return false;
  // 5. A component's design objects are all visible to its host's users (IsObjectVisible): its own
  // users and groups are not opened, so nothing is ever written into its structure.
  _Init_Localization_Manager();
  // Constants are set up only after localization, whose result is not checked because it always
  // answers true.
  if (!_Init_Constants(false)) return false;
  // 6.
  auto styles = std::make_unique<VStyleSheetManager_resource>(this);
  styles->InitFromPseudoResource();
  SetStyleSheetManager(std::move(styles));
  // 7. The host's plug-ins, and the project methods.
  if (VQ7PluginList* plugins = ::GetPluginList(fHost)) ::SetPluginList(this, plugins);
  auto methods = VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::LoadProjectMethodList(this, 0));
  // A component with no project method list cannot open, unlike a missing form list.
  if (!methods) return false;
  SetMethodList(methods.Get());
  // 8.
  if (!_Init_LanguageRuntime()) return false;
  // 9, 10.
  if (!_Init_FormLists() || !_Init_Filters()) return false;
  SetTipsManager(std::make_unique<VTipsManager_resource>(this));
  // Database methods and project method patches are set up last, once the language root and lists
  // exist.
  return _Init_DatabaseMethods() && _Init_RegisterProjectMethodPatches();
}

bool VQ7Database_component::_Init_Settings() {
  // Settings already present are kept; the file is read only once.
  if (GetSettings()) return true;
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  {
    kelp::StErrorContextInstaller silent(false);
    CPseudoResManager* resources = GetResourceManager();
    // A preferences read that fails leaves an empty bag rather than a half-filled one, so every
    // setting falls back to its default.
    if (!VDBSettingsDelegate::ReadPreferences(resources->GetDBResFile(), *bag)) bag->Clear();
  }
  SetSettings(bag.Get());
  // With no readable setting, unicode_mode defaults to true, which lets _Init_LanguageRuntime
  // accept the component.
  SetUnicodeFlag(ReadBool(bag.Get(), "database", "misc", "unicode_mode", true));
  return GetSettings() != nullptr;
}

bool VQ7Database_component::_Init_Localization_Manager() {
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainResourcesFolder());
  VQ7LocalizationManager* hostStrings = fHost->GetLocalizationManager();
  // The host's dialect is preferred; -2 is passed when the host has no localization manager.
  kelp::DialectCode preferred = hostStrings ? hostStrings->GetDialect() : kelp::DialectCode(-2);
  kelp::DialectCode dialect = preferred;
  // fLocalization stays null when the component has no resources folder or no language is detected
  // there; this is not a failure.
  if (folder && VQ7LocalizationManager::DetectDatabaseLanguage(folder.Get(), preferred, &dialect))
    fLocalization = VRefPtr<VQ7LocalizationManager>::Adopt(VQ7LocalizationManager::Create(GetResourceChain(), dialect, folder.Get()));
  return true;
}

bool VQ7Database_component::_Init_LanguageRuntime() {
  // 1.
  if (!GetUnicodeFlag()) {
    auto* error = new VErrorQ7_generic(kErrorComponentNotUnicode);
    VString name;
    GetName(name, true);
    error->SetParameter(VString("database_name"), name);
    ThrowErrorAndRelease(nullptr, error, false);
    return false;
  }
  // 2 to 4. Source only (0) or source beside compiled code (2) runs interpreted under an interpreted
  // host; compiled code alone, or any component under a compiled host, needs a compiled root, which
  // this program does not have.
  int32_t type = GetType(nullptr);
  // Type 1 means compiled code only. Type 0 or 2 under an interpreted host passes; type 1, or any
  // type under a compiled host, is refused.
  if (fHost->IsCompiled() || type == 1) {
    kelp::_ThrowError(new VCompilerRuntimeError(this));
    return false;
  }
  // The component's root is created under the host's language root.
  VDBLanguageRoot* root = VDBLanguageRoot_modeinterp::Create(this, fHost->GetLanguageRoot(), true);
  if (!root) return false;
  SetLanguageRoot(root, root);
  root->Release();
  return true;
}

bool VQ7Database_component::_Init_FormLists() {
  // An id of 0 in the record means no project form list; the component still opens.
  if (int32_t id = pr::Get32(GetParameterRecord(), pr::kProjectFormListOffset))
    SetProjectFormList(VFormList::LoadProjectFormList(this, id));
  return true;
}

// ------------------------------------------------------------------------------------------------
// What it answers

VQ7Database_application* VQ7Database_component::GetHostDatabase_application() {
  // Both host answers are forwarded up the chain of hosts, so a component always reaches the top
  // application database, or null without a host.
  return fHost ? fHost->GetHostDatabase_application() : nullptr;
}

VQ7Database* VQ7Database_component::GetHostApplicationDatabase() {
  return fHost ? fHost->GetHostApplicationDatabase() : nullptr;
}

// The flag is ignored, and the name is empty when there is no structure file.
void VQ7Database_component::GetName(VString& outName, bool) const {
  outName.Clear();
  if (fStructureFile) fStructureFile->GetPath().GetFileName(outName, false);
}

VFormInfo* VQ7Database_component::RetainRunnableProjectFormInfo(const VString& name) const {
  // The lookup order is its own form, then the host's shared form, then a shared form of another
  // component, taken in the host's list order and skipping this one. The first match is answered
  // as a retained object.
  if (VFormInfo* info = RetainProjectFormInfo(name)) return info;
  if (!fHost) return nullptr;
  if (VFormInfo* info = fHost->RetainExportedProjectFormInfo(name)) return info;
  for (int32_t i = 1; i <= fHost->CountComponents(); ++i) {
    VQ7Database* other = fHost->GetNthComponent(i);
    if (other == this || !other) continue;
    if (VFormInfo* info = other->RetainExportedProjectFormInfo(name)) return info;
  }
  return nullptr;
}

VMethodInfo_resource* VQ7Database_component::RetainRunnableMethodInfo(const VString& name) const {
  // The same order as the form lookup: its own method, then the host's shared one, then the other
  // components' shared ones, skipping itself.
  if (VMethodInfo_resource* method = RetainMethodInfo(name)) return method;
  if (!fHost) return nullptr;
  if (VMethodInfo_resource* method = fHost->RetainExportedMethodInfo(name)) return method;
  for (int32_t i = 1; i <= fHost->CountComponents(); ++i) {
    VQ7Database* other = fHost->GetNthComponent(i);
    if (other == this || !other) continue;
    if (VMethodInfo_resource* method = other->RetainExportedMethodInfo(name)) return method;
  }
  return nullptr;
}

bool VQ7Database_component::HasAtLeastOneRunnableMethod() const {
  // True when it has any project method of its own, else when the host shares a method or any of
  // the host's components does.
  if (GetMethodList() && GetMethodList()->GetCount() > 0) return true;
  return fHost && (fHost->HasAtLeastOneExportedMethod() || fHost->HasAtLeastOneExportedComponentMethod());
}
