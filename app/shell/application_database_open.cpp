// The open sequence of the application database: the structure (locally; a server's database is
// refused while no client/server layer exists), the design-side services in their order, the
// identity, the data file and the late steps, with one report when a step fails unreported.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "app/new_structure.h"
#include "app/structure_definition.h"
#include "app/parameter_record.h"
#include "structure/database_localization.h"
#include "structure/q7_folders.h"
#include "app/shell/application.h"
#include "app/shell/application_database.h"
#include "app/shell/core_application.h"
#include "app/shell/database_services.h"
#include "app/shell/login.h"
#include "app/shell/startup_choice.h"
#include "app/shell/startup_parameters.h"
#include "commands/methods/utility_task.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/os/vresource_chain.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_task.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/pseudo_res_cust.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "structure/style_sheets.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "structure/headless_dialogs.h"
#include "structure/tips_manager.h"

namespace pr = parameter_record;
using kelp::VRefPtr;
using kelp::VString;

// Holds the address of this database's parameter record once _CheckIdentity reaches its fourth
// step, and stays null until an open gets that far.
const std::vector<uint8_t>* hparam = nullptr;

namespace {

// Atomic so that the listener can be set and read from different threads without a data race; null
// means every step is allowed to run.
std::atomic<ApplicationDatabaseOpenListener> sOpenListener{nullptr};

// Each step's name is first offered to the listener. A false answer skips an optional step, but
// makes a required step fail the open.
bool Step(const char* step) { return TellApplicationDatabaseOpenStep(step); }

// These are the base flags for OpenBase; the conversion and catalog bits are ORed into them in
// _OpenStrata_locally.
constexpr kelp::uLONG kOpenFlags = 2;
constexpr kelp::uLONG kOpenConvert = 0x20;
constexpr kelp::uLONG kOpenCatalog = 0x180;
// A GetStructureConversionMode answer equal to this adds kOpenConvert, but only when no tools
// report is given.
constexpr int32_t kConvertWithoutAsking = 2;
constexpr uint32_t kProtectedCodeType = 0x43435137;  // 'CCQ7'
constexpr uint32_t kProtectedFormType = 0x464F5137;  // 'FOQ7'
constexpr uint32_t kVersionRangeType = 0x56455137;   // 'VEQ7'
constexpr int32_t kVersionRangeID = 128;
constexpr uint32_t kUUIDType = 0x55554944;           // 'UUID'
constexpr uint32_t kFormListType = 0x54465137;       // 'TFQ7'
// This code goes into the generic report raised at step 29 when the open failed and no error is
// pending yet.
constexpr int16_t kErrorOpenFailed = -10509;
// When erreure holds this value, _CheckIdentity fails without raising a report of its own.
constexpr int16_t kErrorLoginRefused = 4;
// _CheckIdentity sets erreure to this value when the task has no login token, and still answers
// true.
constexpr int16_t kErrorNoLogin = 3;
// Step 29 raises no report when erreure holds this value or kErrorSilent.
constexpr int16_t kErrorCancelled = -128;
constexpr int16_t kErrorSilent = 10;
// The connection layer's answer while it does not exist.
constexpr int32_t kNoClientLayer = -10030;
// Used when the server path has nothing after its last colon.
constexpr int32_t kDefaultPublicationPort = 19813;

// Adopts the reference returned by RetainManager, so it is released when the VRefPtr goes; the
// result is null when no manager exists.
VRefPtr<CStrataManager> RetainEngine() { return VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager()); }

// The four-character code of type, or its hexadecimal form when it holds a zero byte.
VString TypeText(uint32_t type) {
  // The bytes are taken most significant first. Any type holding a zero byte, for example
  // 0x00001234, comes back as the text "0x00001234".
  char code[4] = {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
  bool printable = true;
  // Only a zero byte makes the code fall back to hexadecimal; other control bytes are kept as they
  // are.
  for (char c : code) printable = printable && c != 0;
  if (printable) return VString(std::string(code, 4));
  char hex[16];
  // The buffer needs "0x", eight digits and a terminator, which is 11 bytes, so 16 is enough.
  std::snprintf(hex, sizeof hex, "0x%08X", type);
  return VString(hex);
}

void Put16(std::vector<uint8_t>& record, size_t offset, int16_t value) {
  // Writes the value in native byte order, and only when the record has at least offset+2 bytes; a
  // shorter record is left unchanged.
  if (record.size() >= offset + 2) std::memcpy(record.data() + offset, &value, 2);
}

// name, else name followed by "_" and 1, 2, 3... until taken answers false.
template <typename Taken>
VString FreeName(const VString& name, Taken taken) {
  VString candidate = name;
  // Each candidate is rebuilt from the original name, so suffixes never pile up. With "X" and
  // "X_1" taken the result is "X_2", not "X_1_2". The loop ends only when taken answers false.
  for (int n = 1; taken(candidate); ++n) {
    candidate = name;
    candidate.AppendUTF8("_" + std::to_string(n));
  }
  return candidate;
}

}  // namespace

// A later call replaces the listener; passing null brings back the run-every-step behaviour.
void SetApplicationDatabaseOpenListener(ApplicationDatabaseOpenListener listener) { sOpenListener.store(listener); }

bool TellApplicationDatabaseOpenStep(const char* step) {
  ApplicationDatabaseOpenListener listener = sOpenListener.load();
  // With no listener every step runs; otherwise the listener's answer decides.
  return !listener || listener(step);
}

int16_t gFormEditorPrintedTitleHeight = 0;

// ------------------------------------------------------------------------------------------------
// The services

VDatabaseFileLogger::VDatabaseFileLogger(const kelp::VFilePath& folder, const VString& name) : fFile(folder) {
  // The log is a file in folder, named name followed by ".log".
  VString fileName = name;
  fileName.AppendUTF8(".log");
  fFile.ToSubFile(fileName);
}

void VDatabaseFileLogger::Log(const VString& event) {
  // The file is reopened in append mode for every event, so it is created on first use. If it
  // cannot be opened, the event is dropped without any error.
  std::ofstream out(fFile.GetPath().ToUTF8(), std::ios::app);
  if (!out) return;
  VString time;
  kelp::VTime::Now().GetXMLString(time);
  // Each line holds the current time as XML text, a space, the event, and a newline.
  out << time.ToUTF8() << ' ' << event.ToUTF8() << '\n';
}

// ------------------------------------------------------------------------------------------------
// Open

bool VQ7Database_application_impl::_Open() {
  // A last-error word left by earlier work is not this open's.
  erreure = 0;
  // The final result is application != 0, so clearing it here means only this open's own steps can
  // make the open succeed.
  application = 0;
  // 1. The utility process of an earlier database ends; the next system event starts a new one.
  KillUtilityTask();
  // 2. There is no network manager to install yet.
  // 3.
  if (Step("_Init_RequestLogger")) _Init_RequestLogger();
  // 4.
  bool ok = Step("_OpenStrata") && (IsRemote() ? _OpenStrata_remote() : _OpenStrata_locally(nullptr));
  // When the structure did not open, every block below and steps 23 to 25 are skipped, and control
  // falls through to the failure report.
  if (ok) {
    // 5, 6.
    if (Step("_Init_Logger")) _Init_Logger();
    // GetStrataBase falls back to fOpeningBase, so this already reaches the base opened by
    // _OpenStrata_locally, before the proxies take it over.
    if (CStrataBase* base = GetStrataBase()) base->BeginStructureCreation();
    // 7.
    ok = Step("_Init_ResourceChain") && _Init_ResourceChain() && Step("_Init_Param") && InitParameterRecord(this);
  }
  if (ok) {
    // 8.
    if (Step("_Init_Settings") && _Init_Settings() && Step("_Init_UserPrefs") && _Init_UserPrefs() &&
        Step("_Init_SecurityManager"))
      _Init_SecurityManager();
    // 9.
    if (Step("_Init_ProgressIndicators")) _Init_ProgressIndicators();
    // The results of these step 9 services are ignored, so a refused or failed one never stops the
    // open.
    if (Step("_Init_Localization_Manager")) _Init_Localization_Manager();
    if (Step("_Init_PictureManager")) _Init_PictureManager();
    // The && chain short-circuits: the first false stops every later step. The order matters.
    // _Init_Login needs the security manager from step 8, and _Init_CritHandles fills the orphan
    // lists that _Init_MethodList and _Init_FormLists then use up.
    if (Step("_Init_Constants")) _Init_Constants(false);
    // 10 to 19.
    ok = Step("_CheckStructureVersion") && _CheckStructureVersion() && Step("_Init_Login") && _Init_Login() &&
         Step("_Init_Explorer") && _Init_Explorer() && Step("_Init_CritHandles") && _Init_CritHandles() &&
         Step("_Init_MethodList") && _Init_MethodList() && Step("_Init_FormLists") && _Init_FormLists() &&
         Step("_Init_StyleSheetManager") && _Init_StyleSheetManager() && Step("_Init_TipsManager") &&
         _Init_TipsManager() && Step("_Init_Filters") && _Init_Filters() && Step("_Init_DatabaseMethods") &&
         _Init_DatabaseMethods();
  }
  if (ok) {
    // 20.
    if (Step("_CheckDatabaseName")) _CheckDatabaseName();
    // _CheckIdentity answers true even when erreure ends up as kErrorNoLogin, so an open without a
    // login token still continues.
    ok = Step("_CheckIdentity") && _CheckIdentity();
  }
  if (ok) {
    // 21.
    if (Step("_InitResourceFolderNotificationManager")) _InitResourceFolderNotificationManager();
    // 22. The data file: what must be ready once the data is open is installed by _OpenDatafile.
    if (!IsRemote()) {
      // Unlike the other optional steps, refusing the data file step counts as a failure.
      if (!Step("_OpenDatafile")) {
        ok = false;
      } else {
        // erreure keeps _OpenDatafile's code, and any nonzero code fails the open. A remote open
        // skips this block and leaves ok as it was.
        erreure = _OpenDatafile(GetStartupParameters());
        ok = erreure == 0;
      }
    }
  }
  // 23 to 25.
  ok = ok && Step("_Init_FileSystems") && _Init_FileSystems() && Step("_Init_PostDataOpened") &&
       _Init_PostDataOpened() && Step("_Init_RegisterProjectMethodPatches") && _Init_RegisterProjectMethodPatches();
  // The security manager's version is updated only after every required step has succeeded.
  if (ok) {
    // 26. No monitor exists for a remote database yet.
    if (VSecurityManager* security = GetSecurityManager()) security->UpdateVersion();
  } else {
    // 27.
    application = 0;
  }
  // 28.
  if (application && ok) {
    // Form conversion and form ID repair run only on a fully successful open.
    _ConvertV5Forms();
    _CheckRepairFormID();
  }
  // 29.
  if (!application) {
    // Step 29 adds no report of its own in three cases: an error is already pending, the open was
    // cancelled or is silent, or the application has further startup parameters to try.
    VQ7Application* app = VQ7Application::sSingleton;
    if (kelp::GetLastError() == kelp::VE_OK && erreure != kErrorCancelled && erreure != kErrorSilent &&
        !(app && app->HasNextStartupParameters())) {
      // The report carries the database's name as its database_name parameter.
      auto* error = new VErrorQ7_generic(kErrorOpenFailed);
      VString name;
      GetName(name, false);
      error->SetParameter(VString("database_name"), name);
      ThrowErrorAndRelease(nullptr, error, false);
    }
    // fFileLogger exists only if _Init_Logger ran, so an open that failed before step 5 logs
    // nothing.
    if (fFileLogger) fFileLogger->Log(VString("open failed"));
  }
  // 30. The settings are not stored yet: no settings-changed signal to connect.
  if (application && ok) {
    // The opening time is stamped only when the open succeeds.
    SetOpeningTime(kelp::VTime::Now());
    if (fFileLogger) fFileLogger->Log(VString("opened"));
  }
  // 31.
  return application != 0;
}

// ------------------------------------------------------------------------------------------------
// The structure

bool VQ7Database_application_impl::_OpenStrata_locally(IDataToolsReport* tools) {
  // Missing parameters, a missing structure file or a missing engine all make this fail without a
  // report.
  VDatabaseStartupParameters* parameters = GetStartupParameters();
  kelp::VFile* file = parameters ? parameters->GetStructureFile() : nullptr;
  auto engine = RetainEngine();
  if (!file || !engine) return false;
  // A structure is created only when the startup parameters ask for it, and never when a tools
  // report is given.
  if (!tools && parameters->GetCreateStructureFile() && !CreateStructureAskedFor(parameters)) return false;
  // 1.
  kelp::uLONG flags = kOpenFlags;
  if (!tools && parameters->GetStructureConversionMode() == kConvertWithoutAsking) flags |= kOpenConvert;
  // A file with the Q7Catalog extension adds kOpenCatalog to the flags.
  if (file->MatchExtension(VString("Q7Catalog"))) flags |= kOpenCatalog;
  bool forTools = GetOpenedForTools();
  // 2. The writable attempt; its errors (busy, locked, newer) are dropped.
  VRefPtr<CStrataBase> base;
  // The writable attempt is skipped only when opening for tools and the tools say read-write is
  // not allowed. The silent context keeps its errors from reaching the user.
  if (!(tools && forTools && !tools->OpenStructReadWrite())) {
    kelp::StErrorContextInstaller silent(false);
    kelp::VError error = kelp::VE_OK;
    base = VRefPtr<CStrataBase>::Adopt(engine->OpenBase(file, flags, &error, true));
  }
  // 3, 4.
  bool writable = base != nullptr;
  if (!base) {
    kelp::VError error = kelp::VE_OK;
    // Errors from this second attempt are not silenced, so its failure stays reported.
    base = VRefPtr<CStrataBase>::Adopt(engine->OpenBase(file, flags, &error, false));
    if (!base) return false;
  }
  SetWritable(writable);
  // The base is held here until _Init_CritHandles hands it to the proxies; until then
  // GetStrataBase answers with it.
  fOpeningBase = base;
  // 5.
  CPseudoResStrata* container = GetResourceManager()->OpenStrata(file, base.Get(), !writable);
  bool result = container != nullptr;
  if (!container) {
    // fOpeningBase is cleared before the base is closed, so GetStrataBase can never return a
    // closed base. Forget takes the pointer out of the VRefPtr, and CloseAndRelease ends it.
    fOpeningBase = nullptr;
    base.Forget()->CloseAndRelease(true);
    return false;
  }
  GetResourceManager()->SetDBResFalse(container);
  // The structure's alternate resources beside it, when there are any.
  container->OpenCustFile(kResKindStructure, kelp::MakeOsType("Q706"));
  // This makes it the current container, which _CheckIdentity later reads through GetCurFile.
  GetResourceManager()->SetCurFile(container);
  // When opening for tools, the result becomes the duplicates check instead of the container's
  // success.
  if (forTools) result = _CheckResourceDuplicates(container, tools);
  // 6.
  if (!container->IsReadOnly() && !forTools && container->CountRes() <= 1) result = SetNewBasePrefs(container);
  // There are three ways to success: a writable base, a tools open even when read-only, or a
  // read-only structure the user agrees to open.
  if (result && writable) {
    // 7.
    SetStructureFilePath(file->GetPath());
    return true;
  }
  // 8.
  if (result && forTools) {
    SetStructureFilePath(file->GetPath());
    return true;
  }
  if (result) {
    // The structure's stored settings do not exist yet: no allow_read_only_structure to find.
    VString question;
    LocalizeQ7String(1017, 39, question);
    // With no user to ask, the answer defaults to No, so a headless read-only open is refused.
    if (DoConfirm(question, nullptr, nullptr, EHeadlessAnswer::kNo)) {
      SetStructureFilePath(file->GetPath());
      return true;
    }
  }
  // On refusal both the container and the base are closed, and the opening base is forgotten.
  container->Close(true);
  fOpeningBase = nullptr;
  base.Forget()->CloseAndRelease(true);
  return false;
}

bool VQ7Database_application_impl::CreateStructureAskedFor(VDatabaseStartupParameters* parameters) {
  kelp::VFile* file = parameters->GetStructureFile();
  // An existing file is opened as it is. Clearing both creation flags stops the definition or a
  // new data file from being applied to it. The function answers true so the open continues.
  if (file->Exists()) {
    // What is there is opened as it is: the definition is applied only to a structure made now.
    parameters->SetCreateStructureFile(false);
    parameters->SetCreateDataFile(false);
    std::fprintf(stderr, "Q7: the structure %s exists: it was opened as it is, without its definition\n",
                 file->GetPath().GetPath().ToUTF8().c_str());
    return true;
  }
  // Only what this opening makes is removed after a failure: the structure's folder when it did
  // not exist before, else the structure file alone.
  auto folder = file->GetParent();
  // Whether the folder is being made now is recorded before Create, so the cleanup removes only
  // what this call made. A failed Create answers false without a report of its own.
  bool folderMade = folder && !folder->Exists();
  if (folderMade && folder->Create() != kelp::VE_OK) return false;
  if (CreateDatabaseStructureFromDefinition(file, parameters->GetDefinitionImportFile(),
                                            parameters->GetResourcesImportFile(), true))
    return true;
  {
    // Errors raised during cleanup are silenced, so only the error below reaches the user.
    kelp::StErrorContextInstaller silent(false);
    if (folderMade) {
      folder->Delete(true);
    } else {
      file->Delete();
      // Sidecar files are the structure path with "-wal", "-shm" or "-journal" appended; each one
      // is deleted only if it exists.
      for (const char* sidecar : {"-wal", "-shm", "-journal"}) {
        VString path = file->GetPath().GetPath();
        path.AppendUTF8(sidecar);
        auto extra = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(path)));
        if (extra->Exists()) extra->Delete();
      }
    }
  }
  // The raised error carries the structure path and the reason.
  kelp::StThrowError error(kelp::VE_FILE_CANNOT_CREATE);
  error.SetParameter(VString("path"), file->GetPath().GetPath());
  error.SetParameter(VString("reason"), VString("the structure could not be made from its definition"));
  return false;
}

bool VQ7Database_application_impl::_CheckResourceDuplicates(CPseudoResStrata* container, IDataToolsReport* tools) {
  // The code and form types are the protected types; they decide which warning a writable
  // container gets.
  const std::set<uint32_t> protectedTypes{kProtectedCodeType, kProtectedFormType};
  std::vector<std::pair<uint32_t, int32_t>> duplicates;
  container->CheckDuplicateResources(protectedTypes, duplicates);
  bool result = true;
  for (const auto& [type, id] : duplicates) {
    VString typeText = TypeText(type), number(std::to_string(id));
    // Without a tools report, duplicates are not reported and the result stays true.
    if (!tools) continue;
    if (container->IsReadOnly()) {
      // In a read-only container a duplicate is an error and fails the check.
      tools->ReportError(8011, 29, typeText, number);
      result = false;
    } else {
      // In a writable container a duplicate only warns: code 30 for protected types, 31 for the
      // others.
      tools->ReportWarning(8011, protectedTypes.count(type) ? 30 : 31, typeText, number);
    }
  }
  return result;
}

bool VQ7Database_application_impl::_OpenStrata_remote() {
  // 2, 3. The server path gives the host and the port (19813 when it names none).
  VDatabaseStartupParameters* parameters = GetStartupParameters();
  VString path = parameters ? parameters->GetServerPath() : VString();
  std::string text = path.ToUTF8();
  int32_t port = kDefaultPublicationPort;
  // The port is read from the text after the last colon. "host:1234" gives 1234, while "host" and
  // "host:" both keep 19813. atoi turns non-digit text into 0.
  if (size_t colon = text.rfind(':'); colon != std::string::npos && colon + 1 < text.size())
    port = std::atoi(text.c_str() + colon + 1);
  // connectQ7Server: there is no client/server connection layer yet; it answers so.
  kelp::StThrowError error(kelp::MakeVError(kelp::kCOMPONENT_KELP, uint32_t(-kNoClientLayer)));
  error.SetParameter(VString("server"), path);
  error.SetParameter(VString("port"), VString(std::to_string(port)));
  error.SetParameter(VString("reason"), VString("there is no client/server connection in this program"));
  return false;
}

// ------------------------------------------------------------------------------------------------
// The early steps

bool VQ7Database_application_impl::_Init_RequestLogger() {
  // No client requests exist to be logged: the logger records nothing.
  fServices.push_back(std::make_unique<VDatabaseService>("request logger"));
  return true;
}

bool VQ7Database_application_impl::_Init_Logger() {
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_Logs, true, this));
  // Without a logs folder no logger is made, and every Log call is skipped by its null check.
  if (folder) {
    VString name;
    GetName(name, true);
    fFileLogger = std::make_unique<VDatabaseFileLogger>(folder->GetPath(), name);
  }
  return true;
}

bool VQ7Database_application_impl::_Init_ResourceChain() {
  // A file "use_q7_resources" in the database's Resources folder makes it share the chain of the
  // dialogs database (when the program has one); otherwise a new empty chain.
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_DatabaseResources, false, this));
  kelp::VResourceChain* dialogsChain = gDatabase_dialq7 ? gDatabase_dialq7->GetResourceChain() : nullptr;
  // The dialogs database's chain is shared only when the Resources folder exists, the dialogs
  // chain exists and the marker file is present.
  if (folder && dialogsChain) {
    kelp::VFilePath marker = folder->GetPath();
    // A VFile is made only when ToSubFile succeeds; otherwise file stays null.
    auto file = VRefPtr<kelp::VFile>::Adopt(marker.ToSubFile(VString("use_q7_resources")) ? new kelp::VFile(marker) : nullptr);
    if (file && file->Exists()) {
      fResourceChain = VRefPtr<kelp::VResourceChain>(dialogsChain);
      return true;
    }
  }
  // Every other case gets a new empty chain, adopted so this database owns its only reference.
  fResourceChain = VRefPtr<kelp::VResourceChain>::Adopt(new kelp::VResourceChain());
  return true;
}

kelp::VResourceChain* VQ7Database_application_impl::GetResourceChain() const { return fResourceChain.Get(); }

VQ7LocalizationManager* VQ7Database_application_impl::GetLocalizationManager() const { return fLocalization.Get(); }

bool VQ7Database_application_impl::_Init_ProgressIndicators() { return true; }

bool VQ7Database_application_impl::_Init_Localization_Manager() {
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_DatabaseResources, false, this));
  kelp::DialectCode dialect = kelp::DialectCode(-2);
  // The dialect starts as the same default that is passed in, so it keeps that value when no
  // language is detected.
  VQ7LocalizationManager::DetectDatabaseLanguage(folder.Get(), kelp::DialectCode(-2), &dialect);
  // If Create fails, fLocalization stays null and the step still answers true.
  if (auto* manager = VQ7LocalizationManager::Create(fResourceChain.Get(), dialect, folder.Get())) {
    fLocalization = VRefPtr<VQ7LocalizationManager>::Adopt(manager);
    // The application's common strings, after the database's own.
    _LoadCommonLocalizationFile(this, manager, dialect);
  }
  return true;
}

bool VQ7Database_application_impl::_Init_PictureManager() {
  fServices.push_back(std::make_unique<VDatabaseService>("picture manager"));
  return true;
}

bool VQ7Database_application_impl::_CheckStructureVersion() {
  // A remote database skips the version check.
  if (IsRemote()) return true;
  // 1. The versions the structure accepts, from the legacy chain, else from the design resources.
  std::string range;
  // The range is read from the legacy resource chain first, then from the resource manager; a
  // handle's length comes from gethsize.
  if (!fResourceChain || !fResourceChain->GetResourceData(kVersionRangeType, kVersionRangeID, range)) {
    int16_t error = 0;
    if (char** handle = GetResourceManager()->GetRes(kVersionRangeType, kVersionRangeID, &error))
      range.assign(*handle, size_t(gethsize(handle)));
  }
  // The first four bytes are the lowest and highest accepted version, as native 16-bit values. The
  // low 16 bits of the program version must lie inside them, bounds included: with 100 and 200,
  // version 150 passes and 201 fails. A shorter range skips the check.
  if (range.size() >= 4) {
    uint16_t low = 0, high = 0;
    std::memcpy(&low, range.data(), 2);
    std::memcpy(&high, range.data() + 2, 2);
    uint16_t version = uint16_t(kProgramVersion & 0xFFFF);
    if (version < low || version > high) {
      attention(400, 10);
      return false;
    }
  }
  // 2.
  uint32_t recordVersion = pr::GetVersion(GetParameterRecord());
  // Only parameter records of versions 22 and 23 are accepted without conversion.
  if (recordVersion == 22 || recordVersion == 23) return true;
  // 3. Older structures need their conversion, which this program does not have.
  StParamEdit edit(this, 1);
  // When no editable record can be had, the structure is accepted as it is.
  if (!edit.GetRecord()) return true;
  edit.Flush(false);
  // The error carries the record version, the database name and the reason.
  kelp::StThrowError error(kelp::MakeVError(kelp::kCOMPONENT_KELP, 2));
  VString version(std::to_string(recordVersion)), name;
  GetName(name, false);
  error.SetParameter(VString("version"), version);
  error.SetParameter(VString("name"), name);
  error.SetParameter(VString("reason"), VString("the conversion of structures of this version is not available"));
  return false;
}

bool VQ7Database_application_impl::_Init_Login() {
  VSecurityManager* security = GetSecurityManager();
  // A database without a security manager opens with no login.
  if (!security) return true;
  if (security->IsUsersResourceDamaged()) {
    // Unreadable users open the database to nobody: the stored bytes wait for the maintenance tools.
    kelp::StThrowError error(VE_DB_FILE_DAMAGED);
    error.SetParameter(VString("path"), GetStructureFilePath().GetPath());
    error.SetParameter(VString("reason"),
                       VString("the users and groups of the database are damaged and cannot be read: no login is "
                               "possible until the maintenance tools repair them"));
    return false;
  }
  // Without free access, the password step decides, and only kLoginOK passes.
  if (!security->IsFreeAccess()) return takepass(this, false, GetStartupParameters()) == kLoginOK;
  // With free access, user 1 is logged in with an empty password. A failure to get the token or to
  // log in fails the step.
  auto token = VRefPtr<VSecurityToken>::Adopt(security->RetainToken(1, VString(), false));
  return token && security->Login(token.Get(), 1, false);
}

bool VQ7Database_application_impl::_Init_Explorer() {
  fServices.push_back(std::make_unique<VDatabaseService>("explorer"));
  return true;
}

bool VQ7Database_application_impl::_Init_CritHandles() {
  // 1 to 3. The proxies take the base over.
  CStrataBase* base = GetStrataBase();
  if (!base) return false;
  // fOpeningBase is cleared only after OpenStructure succeeds, so GetStrataBase keeps finding the
  // base until the proxies hold it.
  if (fOpeningBase) {
    if (!OpenStructure(fOpeningBase.Get())) return false;
    fOpeningBase = nullptr;
  }
  // The highest table number is the number of entries the record must hold.
  int16_t positions = GetLastTableNo();
  // 4.
  std::vector<uint8_t> record = GetParameterRecord();
  // The record is grown only when it has fewer entries than table positions; a growth failure
  // fails the step.
  if (pr::GetEntryCount(record) < positions && !pr::GrowToEntries(record, positions)) return false;
  SetParameterRecord(record);
  // 5. The entries of deleted tables give their identifiers up.
  int16_t entries = pr::GetEntryCount(GetParameterRecord());
  for (int16_t n = 1; n <= entries; ++n) {
    // An entry with a table proxy belongs to a live table and is left alone.
    if (GetCritHandle(n)) continue;
    // The record is fetched again on every pass because earlier edits may have replaced it.
    const std::vector<uint8_t>& current = GetParameterRecord();
    // Entries whose form list and trigger are both zero need no edit.
    if (pr::Get32(current, pr::EntryField(n, pr::kFormListInEntry)) == 0 &&
        pr::Get32(current, pr::EntryField(n, pr::kTriggerInEntry)) == 0)
      continue;
    StParamEdit edit(this, 2);
    std::vector<uint8_t>* edited = edit.GetRecord();
    if (!edited) return false;
    // Each nonzero ID is kept for a later step and cleared in the entry, so the deleted table's
    // resources move to the project.
    if (int32_t id = pr::Get32(*edited, pr::EntryField(n, pr::kFormListInEntry))) {
      fOrphanFormLists.push_back(id);
      pr::Set32(*edited, pr::EntryField(n, pr::kFormListInEntry), 0);
    }
    if (int32_t id = pr::Get32(*edited, pr::EntryField(n, pr::kTriggerInEntry))) {
      fOrphanTriggers.push_back(id);
      pr::Set32(*edited, pr::EntryField(n, pr::kTriggerInEntry), 0);
    }
  }
  // 6.
  SetStructureStamp(base->GetStructureStamp());
  record = GetParameterRecord();
  Put16(record, 2, positions);
  SetParameterRecord(record);
  if (IsWritable()) WriteParameterRecord(this);
  return true;
}

bool VQ7Database_application_impl::_Init_MethodList() {
  auto list = VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::LoadProjectMethodList(this, 0));
  // A project method list that cannot be loaded fails the open.
  if (!list) return false;
  // The orphan methods are stored with the list (kept in memory only when the structure is read-only):
  // their triggers' entries are cleared already.
  for (int32_t id : fOrphanTriggers) {
    // Orphan triggers are named ___Orphan___Trigger, ___Orphan___Trigger_1 and so on, skipping
    // names the list already has.
    VString name = FreeName(VString("___Orphan___Trigger"), [&list](const VString& candidate) {
      return VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodInfo(candidate)) != nullptr;
    });
    procrec record;
    std::memset(&record, 0, sizeof record);
    SetProcrecName(record, name);
    list->AddMethodWithLegacyInfo(id, record, nullptr);
  }
  // The list is emptied so the same triggers are not added twice.
  fOrphanTriggers.clear();
  SetMethodList(list.Get());
  return true;
}

bool VQ7Database_application_impl::_Init_FormLists() {
  std::vector<uint8_t> record = GetParameterRecord();
  bool changed = false;
  // 1.
  VFormList* project = nullptr;
  // A stored ID loads the project form list. An ID of 0 creates a new list and stores its ID in
  // the record.
  if (int32_t id = pr::Get32(record, pr::kProjectFormListOffset)) {
    project = VFormList::LoadProjectFormList(this, id);
  } else if ((project = VFormList::CreateNewProjectFormList(this))) {
    pr::Set32(record, pr::kProjectFormListOffset, project->GetResourceID());
    changed = true;
  }
  SetProjectFormList(project);
  bool ok = project != nullptr;
  // 2. The forms of deleted tables become project forms.
  for (int32_t id : fOrphanFormLists) {
    // An orphan list that cannot be loaded is skipped, and its resource is left in place.
    std::unique_ptr<VFormList> orphan(VFormList::LoadTableFormList(this, nullptr, id));
    if (!orphan) continue;
    // Without a project list no forms are moved, but the orphan list's resource is still removed.
    for (int32_t n = 1; project && n <= orphan->GetCount(); ++n) {
      auto info = VRefPtr<VFormInfo>::Adopt(orphan->RetainNthFormInfo(n));
      if (!info) continue;
      VString formName, base("___Orphan___");
      info->GetName(formName);
      base.AppendString(formName);
      // A moved form is named ___Orphan___ plus its old name, with _1, _2 and so on added while
      // the project already has that name.
      VString name = FreeName(base, [project](const VString& candidate) {
        return VRefPtr<VFormInfo>::Adopt(project->RetainFormInfo(candidate)) != nullptr;
      });
      int32_t formID = info->GetRecord().formID;
      // The new name is set only when the form was added.
      if (project->AddFormWithLegacyInfo(formID, info->GetRecord(), nullptr)) project->SetFormName(formID, name);
    }
    // The list object is released before its resource is removed.
    orphan.reset();
    GetResourceManager()->RemoveResource(kFormListType, id);
  }
  fOrphanFormLists.clear();
  // 3.
  int16_t entries = pr::GetEntryCount(record);
  // Tables are walked with GetNextTableNo from 0 until it answers 0; the walk stops at the first
  // table whose list fails.
  for (int16_t n = GetNextTableNo(0); ok && n != 0; n = GetNextTableNo(n)) {
    VStrataTableProxy* table = GetCritHandle(n);
    if (!table || table->GetFormList()) continue;
    // Tables numbered beyond the record's entries get a new list, but its ID is not stored.
    int32_t id = n <= entries ? pr::Get32(record, pr::EntryField(n, pr::kFormListInEntry)) : 0;
    VFormList* list = id ? VFormList::LoadTableFormList(this, table, id) : VFormList::CreateNewTableFormList(this, table);
    if (list && !id && n <= entries) {
      pr::Set32(record, pr::EntryField(n, pr::kFormListInEntry), list->GetResourceID());
      changed = true;
    }
    table->SetFormList(list);
    ok = list != nullptr;
  }
  // 4.
  if (changed) {
    SetParameterRecord(record);
    WriteParameterRecord(this);
  }
  return ok;
}

bool VQ7Database_application_impl::_Init_StyleSheetManager() {
  auto manager = std::make_unique<VStyleSheetManager_resource>(this);
  manager->InitFromPseudoResource();
  SetStyleSheetManager(std::move(manager));
  return true;
}

bool VQ7Database_application_impl::_Init_TipsManager() {
  SetTipsManager(std::make_unique<VTipsManager_resource>(this));
  return true;
}

bool VQ7Database_application_impl::_Init_Filters() {
  // The filters are loaded again when their resource changes ('STQ7'); one listener for the program.
  constexpr uint32_t kFiltersResType = 0x53545137;  // 'STQ7'
  // Removing the listener before adding it keeps exactly one registration across repeated opens.
  CPseudoResManager::DelListener(kFiltersResType, &_FilterManagerResourceListener);
  CPseudoResManager::AddListener(kFiltersResType, &_FilterManagerResourceListener);
  // The loading itself is done by the base class.
  return VQ7Database::_Init_Filters();
}

// ------------------------------------------------------------------------------------------------
// The name and the identity

void VQ7Database_application_impl::_CheckDatabaseName() {
  kelp::VFile* structure = GetStructureFile();
  // Remote databases and structures with no file are skipped.
  if (IsRemote() || !structure || !structure->Exists()) return;
  // 1.
  kelp::VFilePath packagePath = structure->GetPath();
  packagePath.ToParent();
  VString folderName;
  packagePath.GetName(folderName);
  std::string folderText = folderName.ToUTF8();
  // The package name is the folder name up to its first dot, so "Shop.pkg" gives "Shop". A name
  // with no dot, or one starting with a dot, ends the check.
  size_t dot = folderText.find('.');
  auto engine = RetainEngine();
  if (dot == std::string::npos || dot == 0 || !engine) return;
  VString packageName(folderText.substr(0, dot));
  // 2.
  kelp::VError error = kelp::VE_OK;
  auto properties = VRefPtr<kelp::VValueBag>::Adopt(engine->RetainDataFileExtraProperties(structure, nullptr, nullptr, &error));
  // Without stored properties there is nothing to compare with, and the check ends.
  if (!properties) return;
  VString structureName;
  structure->GetPath().GetFileName(structureName, false);
  // 3.
  VString storedPackage, storedStructure;
  // When both stored names already match, nothing is written.
  if (properties->GetString(VString("package_name"), storedPackage) &&
      properties->GetString(VString("structure_file_name"), storedStructure) &&
      storedPackage.EqualTo(packageName) && storedStructure.EqualTo(structureName))
    return;
  // 4.1.
  auto package = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(packagePath));
  std::vector<VRefPtr<kelp::VFile>> files;
  package->GetContents(&files, nullptr);
  if (!packageName.EqualTo(structureName)) {
    int structures = 0;
    for (const auto& file : files) {
      // The warning appears only when the package holds at least two Q7B files, because the first
      // match is skipped. It is shown once.
      if (!file->MatchExtension(VString("Q7B")) || ++structures < 2) continue;
      VString text, fileName;
      if (!LocalizeQ7String("PackageNameMismatch", text)) text = VString("Warning. Package name and file name don't match.");
      structure->GetName(fileName);
      FormatLocalizedParameter(text, "q7bFile", fileName);
      attention(text);
      break;
    }
  }
  // 4.2.
  VString newDataPath;
  VString stored;
  if (properties->GetString(VString("data_file_path"), stored)) {
    auto data = VRefPtr<kelp::VFile>::Adopt(ResolveStoredRelativPath(packagePath, stored));
    kelp::VFilePath dataParent = data ? data->GetPath() : kelp::VFilePath();
    dataParent.ToParent();
    // A stored data file is replaced only when it no longer exists, it lived directly in the
    // package folder, and exactly one Q7D file is there now.
    if (data && !data->Exists() && dataParent == packagePath) {
      std::vector<kelp::VFile*> found;
      for (const auto& file : files)
        if (file->MatchExtension(VString("Q7D"))) found.push_back(file.Get());
      if (found.size() == 1) {
        VString name;
        found[0]->GetName(name);
        // The new path is ":" followed by the file name, stored as a path relative to the package.
        newDataPath = VString(":");
        newDataPath.AppendString(name);
      }
    }
  }
  // 4.3.
  auto changed = VRefPtr<kelp::VValueBag>::Adopt(properties->Clone());
  changed->SetAttribute(VString("package_name"), packageName);
  changed->SetAttribute(VString("structure_file_name"), structureName);
  if (!newDataPath.IsEmpty()) changed->SetAttribute(VString("data_file_path"), newDataPath);
  CStrataBase* base = GetStrataBase();
  auto structureBase = VRefPtr<CStrataBase>::Adopt(base ? base->RetainStructureBase("_CheckDatabaseName") : nullptr);
  if (structureBase && IsWritable()) structureBase->SetDataExtraProperties(changed.Get());
}

bool VQ7Database_application_impl::_CheckIdentity() {
  if (!IsRemote()) {
    // 1. The database's UUID, made once.
    CPseudoResContainer* container = GetResourceManager()->GetCurFile();
    // A UUID is made only when the current container has none with ID 0 and can be written.
    if (container && !container->FindID(kUUIDType, 0) && !container->IsReadOnly()) {
      kelp::VUUID uuid;
      uuid.Regenerate();
      uint8_t bytes[kelp::VUUID::kSize];
      uuid.ToBuffer(bytes);
      container->AddResData(bytes, int32_t(sizeof bytes), kUUIDType, 0, nullptr, nullptr, true);
    }
    // 2. No compiled code exists: the compiled mode is never chosen.
    SetRunCompiled(false);
    // 3.
    if (erreure == kErrorLoginRefused) return false;
    if (erreure != 0) {
      procerr(nullptr, 1, erreure);
      return false;
    }
  }
  // 4.
  hparam = &GetParameterRecord();
  if (erreure == 0) {
    VQ7TaskConcrete* task = GetCurrentQ7Task();
    auto token = VRefPtr<VSecurityToken>::Adopt(task ? task->GetLoginToken() : nullptr);
    // A missing login token is recorded in erreure, but the identity check still succeeds.
    if (!token) {
      erreure = kErrorNoLogin;
      return true;
    }
  }
  // Any other error left in erreure is reported, and the open continues.
  if (erreure != 0 && erreure != kErrorNoLogin) procerr(nullptr, 1, erreure);
  return true;
}

// ------------------------------------------------------------------------------------------------
// The data file and the late steps (as far as they exist)

CStrataBase* VQ7Database_application_impl::GetStrataBase() const {
  CStrataBase* base = VQ7Database::GetStrataBase();
  // Until the proxies take the base over in _Init_CritHandles, the base held since
  // _OpenStrata_locally answers in its place.
  return base ? base : fOpeningBase.Get();
}
