// The verification and repair of the design resources of a structure.
#include "tools/maintenance/design_resource_check.h"

#include <atomic>
#include <cstring>
#include <set>

#include "core/binary/byte_swap.h"
#include "core/text/file_kinds.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "design/explorer/design_resource_repairs.h"
#include "engine/strata_base.h"
#include "engine/strata_structure.h"
#include "language/syntax/parser/syntax_check.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/vfile.h"
#include "structure/enum_manager.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "tools/maintenance/data_tools.h"

using namespace kelp;

namespace {

constexpr uint32_t kChoiceListResType = 0x4C697374;  // 'List'
// An error value from LoadTokens that this file treats apart: a method with it is not registered
// as an owner of code, and a repair clears a held method's ID or removes or rebuilds a project
// method.
constexpr int16_t kNoCodeResource = -5;

// Read with atomic loads, so a check running on another thread sees either no services or a whole
// pointer. Null leaves the picture library check with no pictures and skips the menu check.
std::atomic<IDesignResourceCheckServices*> sServices{nullptr};
// Used only when no application database is open; null then makes RetainDatabaseForStructureCheck
// return null.
std::atomic<StructureCheckDatabaseOpener> sOpener{nullptr};

// Decimal text of a number, e.g. 42 becomes "42"; used for every number put in the log.
VString Number(sLONG8 value) { return VString(std::string_view(std::to_string(value))); }

// A name that holds one of the characters the dot syntax reads as its own.
bool HasDotSyntaxCharacter(const VString& name) {
  // Searching the UTF-8 bytes is enough, since '.', '[' and ']' are single bytes that never occur
  // inside a multi-byte sequence.
  std::string text = name.ToUTF8();
  return text.find_first_of(".[]") != std::string::npos;
}

// Keeps an empty picture name visible in a log message by showing two quote marks instead of
// nothing.
VString QuotedIfEmpty(const VString& name) { return name.IsEmpty() ? VString("\"\"") : name; }

// A null database or a database without a resource manager yields null; every caller treats null
// as nothing to check or repair.
CPseudoResContainer* StructureContainer(VQ7Database* database) {
  CPseudoResManager* manager = database ? database->GetResourceManager() : nullptr;
  return manager ? manager->GetDBResFile() : nullptr;
}

// The kind of a picture reference by its prefix: 1 var, 2 file, 3 a picture of the program, 4 a
// legacy PICT resource, 5 a legacy cicn resource, 6 the picture library, 7 a path; 0 for none. rest
// receives the reference without its prefix.
int32_t PictureReferenceKind(const VString& reference, VString& rest) {
  // Prefixes are compared case-sensitively against the start of the text; none is a prefix of
  // another, so their order does not change the result.
  static const std::pair<const char*, int32_t> kPrefixes[] = {{"var:", 1},  {"file:", 2},    {"Q7:", 3}, {"PICT:", 4},
                                                              {"cicn:", 5}, {"pictlib:", 6}, {"path:", 7}};
  std::string text = reference.ToUTF8();
  for (const auto& [prefix, kind] : kPrefixes) {
    size_t length = std::strlen(prefix);
    // A text shorter than the prefix compares fewer characters and so never matches; e.g.
    // "pictlib:12" gives kind 6 and rest "12".
    if (text.compare(0, length, prefix) == 0) {
      rest = VString(text.substr(length));
      return kind;
    }
  }
  // With no known prefix the whole reference is handed back, so callers can log it unchanged.
  rest = reference;
  return 0;
}

}  // namespace

// Either setter may be called at any time; a null argument turns the matching feature off.
void SetDesignResourceCheckServices(IDesignResourceCheckServices* services) { sServices.store(services); }
void SetStructureCheckDatabaseOpener(StructureCheckDatabaseOpener opener) { sOpener.store(opener); }

// Returns a retained database that the caller must release, or null. The open application database
// is preferred; otherwise the registered opener opens the structure file, with its progress logged
// under its own indentation.
VQ7Database* RetainDatabaseForStructureCheck(VFile* structureFile, GenericDataTools* tool) {
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  if (application) {
    // The open database is checked only when it is the structure the tool works on: another file's
    // design resources are not those of the open database.
    if (application->IsRemote()) return nullptr;
    // A null structureFile accepts the local application database without any path comparison.
    if (structureFile && !(application->GetStructureFilePath() == structureFile->GetPath())) return nullptr;
    // Retained so that the caller can release every returned database the same way, whether it was
    // opened here or not.
    application->Retain();
    return application;
  }
  StructureCheckDatabaseOpener opener = sOpener.load();
  if (!opener || !structureFile) return nullptr;
  // The indentation opened here is closed on both success and failure.
  tool->BeginLogIndentation(DataToolsString(8009, 10));
  VQ7Database* database = opener(structureFile, tool);
  // A failed open is reported here, so callers only need to test for null.
  if (!database) tool->ReportError(8011, 12, VString());
  tool->EndLogIndentation();
  return database;
}

// Decides whether a library picture is reported, and how. E.g. a deprecated picture with two
// formats and neither PDF nor EMF gives outSingle false and outPlatforms "MAC/WIN"; with PDF but
// no EMF it gives "WIN".
bool IsDeprecatedLibraryPicture(const IDesignResourceCheckServices::LibraryPicture& picture, bool& outSingle,
                                VString& outPlatforms) {
  // The outputs are reset first, so a false return never leaves values from an earlier call.
  outSingle = false;
  outPlatforms.Clear();
  if (!picture.fDeprecatedKind) return false;
  outSingle = picture.fFormatCount == 1;
  if (!outSingle) {
    if (!picture.fHasPDF) outPlatforms = VString("MAC");
    if (!picture.fHasEMF) outPlatforms += VString(outPlatforms.IsEmpty() ? "WIN" : "/WIN");
  }
  // A deprecated picture with several formats that has both PDF and EMF is not reported.
  return outSingle || !outPlatforms.IsEmpty();
}

// ================================================================================================
// The run

void VPseudoResourceVerifyAndFixManager::Verify() {
  // The mode must be set before the job, since every step reads fRepairMode to choose between
  // reporting and changing.
  fRepairMode = false;
  _DoJob();
}

void VPseudoResourceVerifyAndFixManager::Repair() {
  fRepairMode = true;
  _DoJob();
}

// Each progression opens a log indentation that its step must close with EndLogIndentation.
void VPseudoResourceVerifyAndFixManager::_BeginProgression(int32_t group, int32_t number) {
  VString title = DataToolsString(group, number);
  fLogTool->BeginLogIndentation(title);
  fLogTool->SetProgressMessage(title);
}

void VPseudoResourceVerifyAndFixManager::_ReportNameProblem(int32_t group, int32_t number, const VString& name,
                                                            const VString& name2) {
  // The same name problem counts as an error when the database uses dot syntax and only as a
  // warning otherwise.
  if (fCheckedDatabase->WithDotSyntax())
    fLogTool->ReportError(group, number, name, name2);
  else
    fLogTool->ReportWarning(group, number, name, name2);
}

void VPseudoResourceVerifyAndFixManager::_DoJob() {
  // Without a database or a log there is nothing to check or report to.
  if (!fCheckedDatabase || !fLogTool) return;
  // Names are checked only when the database has a strata base, and before any abort test, so this
  // step runs even when an abort is already pending.
  if (fCheckedDatabase->GetStrataBase()) _CheckTableAndFieldNames();
  // The registers are filled by the checks of methods before the orphans are looked for, and the
  // deprecated pictures of the library are known before the menus are checked.
  using Step = void (VPseudoResourceVerifyAndFixManager::*)();
  // _CheckForms also adds the method codes of forms to fMethodOwners, so it too must stay ahead of
  // _CheckOrphansCCQ7.
  static constexpr Step kSteps[] = {
      &VPseudoResourceVerifyAndFixManager::_CheckDatabaseMethods,
      &VPseudoResourceVerifyAndFixManager::_CheckTriggerMethods,
      &VPseudoResourceVerifyAndFixManager::_CheckProjectMethods,
      &VPseudoResourceVerifyAndFixManager::_CheckPictureLib,
      &VPseudoResourceVerifyAndFixManager::_CheckForms,
      &VPseudoResourceVerifyAndFixManager::_CheckUsersAndGroups,
      &VPseudoResourceVerifyAndFixManager::_CheckTips,
      &VPseudoResourceVerifyAndFixManager::_CheckExplorerFolders,
      &VPseudoResourceVerifyAndFixManager::_CheckMenuBars,
      &VPseudoResourceVerifyAndFixManager::_CheckEnums,
      &VPseudoResourceVerifyAndFixManager::_CheckOrphansCCQ7,
  };
  for (Step step : kSteps) {
    // Abort is tested between steps; a step that has begun runs to its end unless it tests abort
    // itself, as _CheckProjectMethods does.
    if (fLogTool->IsAbort()) return;
    (this->*step)();
  }
}

// ================================================================================================
// Names of tables and fields

void VPseudoResourceVerifyAndFixManager::_CheckTableAndFieldNames() {
  CStrataBase* base = fCheckedDatabase->GetStrataBase();
  _BeginProgression(8010, 14);
  sLONG tables = base->CountTables();
  // Tables and fields are numbered from 1; a number with no table or field behind it is skipped
  // instead of ending the loop.
  for (sLONG t = 1; t <= tables; ++t) {
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(t));
    if (!table) continue;
    VString tableName;
    table->GetName(tableName);
    // The table name goes with an empty second argument; the field report below passes both the
    // table and the field name.
    if (HasDotSyntaxCharacter(tableName)) _ReportNameProblem(8012, 32710, tableName, VString());
    sLONG fields = table->CountFields();
    for (sLONG f = 1; f <= fields; ++f) {
      auto field = VRefPtr<CStrataField>::Adopt(table->RetainNthField(f));
      if (!field) continue;
      VString fieldName;
      field->GetName(fieldName);
      if (HasDotSyntaxCharacter(fieldName)) _ReportNameProblem(8012, 32711, tableName, fieldName);
    }
  }
  fLogTool->EndLogIndentation();
}

// ================================================================================================
// Method code

void VPseudoResourceVerifyAndFixManager::_RegisterCCQ7(int32_t number, const VString& owner, bool& outShared) {
  // The first caller to register a code number becomes its owner; a later one is told the code is
  // shared. E.g. two methods naming number 12: the first is stored, the second gets outShared true
  // and, when verifying, an error naming both owners.
  auto found = fMethodOwners.find(number);
  if (found == fMethodOwners.end()) {
    fMethodOwners.emplace(number, owner);
    outShared = false;
    return;
  }
  outShared = true;
  // In repair mode sharing is not logged; the callers act on outShared by giving the later owner
  // its own code.
  if (!fRepairMode) fLogTool->ReportError(8011, 3, owner, found->second);
}

// Checks one method's code and logs the outcome in an indentation named after the method. With
// null tokens the code is loaded by number; outError gets the load error and outShared whether
// another owner came first. Returns false for a failed load, dot-syntax name clashes or another
// error from the method check.
bool VPseudoResourceVerifyAndFixManager::_CheckOneMethod(const VString& name, int32_t number, VQ7Tokens* tokens,
                                                         bool& outShared, int16_t& outError, bool checkName) {
  outError = 0;
  outShared = false;
  // With method checks off, every method counts as sound and is neither registered nor logged.
  if (!fCheckMethods) return true;
  if (checkName && HasDotSyntaxCharacter(name)) _ReportNameProblem(8012, 32709, name, VString());
  fLogTool->BeginLogIndentation(name);
  fLogTool->SetProgressMessage(name);
  VRefPtr<VQ7Tokens> loaded;
  if (!tokens) {
    // errSwap is cleared before loading so a value left from earlier does not mark this method; a
    // nonzero value afterwards makes the check report code 23 instead of running checkonemethod.
    errSwap = 0;
    loaded = VRefPtr<VQ7Tokens>::Adopt(fCheckedDatabase->LoadTokens(number, &outError));
    tokens = loaded.Get();
  }
  // A number with no code resource is not registered as owned, so it cannot make a later owner
  // look shared.
  if (outError != kNoCodeResource) _RegisterCCQ7(number, name, outShared);
  bool sound = true;
  int32_t lines = 0;
  bool dotSyntax = fCheckedDatabase->WithDotSyntax();
  // Any load error makes the method unsound and skips the code checks; lines stays 0 in the info
  // line.
  if (outError != 0) {
    fLogTool->ReportError(8011, 9, name);
    sound = false;
  } else if (tokens) {
    lines = tokens->GetCount();
    int32_t code = 0;
    BadNameMap names;
    if (errSwap)
      code = 23;
    else
      code = checkonemethod(fCheckedDatabase, nullptr, number, 0, &names);
    // The names that the dot syntax reads as its own, in the order of their lines.
    std::multimap<int32_t, VString> byLine;
    for (const auto& [badName, line] : names) byLine.emplace(line, badName);
    for (const auto& [line, badName] : byLine) {
      // A message reads like "[l.7]a.b: " followed by the localized text.
      VString text = VString("[l.") + Number(line) + VString("]") + badName + VString(": ") +
                     DataToolsString(8012, 32708);
      if (dotSyntax)
        fLogTool->ReportError(0, 0, text);
      else
        fLogTool->ReportWarning(0, 0, text);
      sound = false;
    }
    if (code != 0) {
      // The method check gives no line of its own.
      fLogTool->ReportWarning(0, 0, VString("[l.0] : ") + DataToolsString(8012, code));
      sound = false;
    }
  }
  // Logged even for a failed load, then with a count of 0.
  fLogTool->ReportInfo(name + VString(" : ") + Number(uint32_t(lines)) + VString(" lines"));
  fLogTool->EndLogIndentation();
  return sound;
}

// Creates a method code resource and returns its number in outNumber. With a handle, its bytes are
// added under a fresh unique number and written; without one, WriteRepairTokens creates the
// resource. Returns false on any failure.
bool VPseudoResourceVerifyAndFixManager::_NewCCQ7(int32_t& outNumber, char** handle) {
  outNumber = 0;
  CPseudoResContainer* container = StructureContainer(fCheckedDatabase);
  if (!container) {
    // Without a container the handle cannot be stored, so it is disposed of here rather than by
    // the caller.
    if (handle) effhandle(handle);
    return false;
  }
  // A zero number counts as failure even when WriteRepairTokens returns 0.
  if (!handle) return WriteRepairTokens(fCheckedDatabase, 0, &outNumber) == 0 && outNumber != 0;
  int16_t error = 0;
  int32_t number = container->UniqueID32(kMethodTokensResType, &error);
  if (error != 0 || container->AddResHandle(handle, kMethodTokensResType, number, nullptr, true) != 0) return false;
  if (container->WriteResource(handle) != 0) return false;
  outNumber = number;
  return true;
}

// Rebuilds code for a number that the container lacks: one comment line written under that same
// number, so references to it stay valid. Returns false when the number already has a resource or
// any step fails.
bool VPseudoResourceVerifyAndFixManager::_NewMissingCCQ7(int32_t number) {
  CPseudoResContainer* container = StructureContainer(fCheckedDatabase);
  if (!container || container->FindID(kMethodTokensResType, number)) return false;
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::Create());
  VQ7FormulaBuilder builder;
  if (!tokens || !builder.PutComment(VString("automatically repaired method (CCQ7 was missing)"))) return false;
  calcrec** line = builder.Create();
  if (!line || !tokens->AddLine(line)) return false;
  return tokens->WriteResource(fCheckedDatabase, number) == 0;
}

// Gives a later owner of shared code its own copy: the shared bytes go into a new resource whose
// number is put in outNumber and registered to owner, while the original number stays with its
// first owner.
bool VPseudoResourceVerifyAndFixManager::_CopySharedCode(int32_t number, const VString& owner, int32_t& outNumber) {
  outNumber = 0;
  CPseudoResContainer* container = StructureContainer(fCheckedDatabase);
  if (!container) return false;
  int16_t error = 0;
  char** shared = container->GetRes(kMethodTokensResType, number, &error);
  if (!shared || error != 0) return false;
  // A copy of the bytes becomes the new resource; the first owner keeps its own.
  int64_t size = gethsize(shared);
  char** copy = nouvhandle(size);
  if (!copy) return false;
  // A zero-size resource still gets a new, empty handle.
  if (size > 0) std::memcpy(*copy, *shared, size_t(size));
  if (!_NewCCQ7(outNumber, copy)) return false;
  bool sharedAgain = false;
  // The new number is unique, so this registration never finds it shared.
  _RegisterCCQ7(outNumber, owner, sharedAgain);
  return true;
}

// Checks the defined database methods, numbered 1 to 16; their display names come from a
// localization group in the same order.
void VPseudoResourceVerifyAndFixManager::_CheckDatabaseMethods() {
  if (!fCheckMethods) return;
  _BeginProgression(8010, 1);
  std::vector<VString> names;
  if (IQ7LocalizationHost* host = GetQ7LocalizationHost()) {
    if (VQ7LocalizationManager* manager = host->RetainApplicationLocalizationManager()) {
      manager->GetOrderedStringsOfGroup(VString("DatabaseMethodNames"), names);
      // The manager was retained by the host, so it is released once the names are read.
      manager->Release();
    }
  }
  for (int16_t index = 1; index <= 16; ++index) {
    if (!fCheckedDatabase->IsDatabaseMethodDefined(index)) continue;
    // E.g. index 3 uses names[2]; with fewer than 3 names that method gets an empty name.
    VString name = size_t(index) <= names.size() ? names[size_t(index) - 1] : VString();
    int32_t number = fCheckedDatabase->GetDatabaseMethodID(index);
    // A defined method without a code number is logged as an internal error and skipped, not
    // repaired.
    if (number == 0) {
      fLogTool->NotifyInternalError("_CheckDatabaseMethods: GetDatabaseMethodID failed.");
      continue;
    }
    // The callback lets _CheckHeldMethod store a new or cleared code number back in this database
    // method slot.
    _CheckHeldMethod(name, number, [&](int32_t id) { fCheckedDatabase->RepairDatabaseMethodID(index, id); });
  }
  fLogTool->EndLogIndentation();
}

// Checks the trigger code of each table from 1 to the last table number; tables without a proxy or
// without a trigger are skipped.
void VPseudoResourceVerifyAndFixManager::_CheckTriggerMethods() {
  if (!fCheckMethods) return;
  _BeginProgression(8010, 3);
  int16_t last = fCheckedDatabase->GetLastTableNo();
  VQ7Structure* structure = fCheckedDatabase->GetStructure();
  for (int16_t t = 1; structure && t <= last; ++t) {
    VStrataTableProxy* table = structure->GetCritHandle(t);
    if (!table) continue;
    int32_t number = fCheckedDatabase->GetTriggerMethodID(table);
    if (number == 0) continue;
    VString name;
    table->GetName(name);
    _CheckHeldMethod(name, number, [&](int32_t id) { fCheckedDatabase->RepairTriggerMethodID(table, id); });
  }
  fLogTool->EndLogIndentation();
}

// Handles methods held by a single slot, such as database and trigger methods. After the check, a
// repair gives a slot with shared code its own copy and sets a slot whose code resource is missing
// to 0; other damage is only reported.
void VPseudoResourceVerifyAndFixManager::_CheckHeldMethod(const VString& name, int32_t number,
                                                          const std::function<void(int32_t)>& setID) {
  bool shared = false;
  int16_t error = 0;
  _CheckOneMethod(name, number, nullptr, shared, error, true);
  if (!fRepairMode) return;
  int32_t newNumber = 0;
  // If the copy fails the slot keeps the shared number.
  if (shared) {
    if (_CopySharedCode(number, name, newNumber)) setID(newNumber);
  } else if (error == kNoCodeResource) {
    setID(0);
  }
}

// Walks the project methods in list order and only collects repairs and removals during the walk,
// so the list is not changed while its positions are read; both run after the walk.
void VPseudoResourceVerifyAndFixManager::_CheckProjectMethods() {
  if (!fCheckMethods) return;
  _BeginProgression(8010, 2);
  VMethodList_resource* list = fCheckedDatabase->GetMethodList();
  int32_t total = list ? list->GetCount() : 0;
  int32_t damaged = 0;
  std::vector<int32_t> toRepair;  // positions
  std::vector<int32_t> toRemove;  // code numbers of methods in the trash
  for (int32_t position = 1; position <= total; ++position) {
    if (fLogTool->IsAbort()) break;
    fLogTool->Progress(position, total);
    auto info = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainNthMethodInfo(position));
    if (!info) continue;
    VString name;
    info->GetName(name);
    int32_t number = info->GetID();
    // A method without a code number is counted as damaged and queued; the queue is acted on only
    // in repair mode.
    if (number == 0) {
      toRepair.push_back(position);
      ++damaged;
      if (!fRepairMode) fLogTool->ReportError(8011, 9, name);
      continue;
    }
    bool shared = false;
    int16_t error = 0;
    if (!_CheckOneMethod(name, number, nullptr, shared, error, true)) {
      ++damaged;
      if (fRepairMode) {
        int32_t size = -1;
        // Code that loads with error -1 while its list entry gives size 0 is handled like missing
        // code.
        bool emptyCode = error == -1 && list->GetMethodSizeByIndex(position, size) == 0 && size == 0;
        if (error == kNoCodeResource || emptyCode) {
          // A method in the trash is not worth rebuilding: it goes.
          if (name.ToUTF8().rfind("(", 0) == 0)
            toRemove.push_back(number);
          else
            toRepair.push_back(position);
        }
      }
    }
    // Shared code is queued even when the method itself checked sound, so that its owner ends with
    // its own number.
    if (fRepairMode && shared) toRepair.push_back(position);
  }
  if (fRepairMode) {
    for (int32_t position : toRepair) {
      // RepairEmptyMethod is tried first; only if it fails is the method given new code, whose
      // number is registered so the orphan step sees it owned.
      if (list->RepairEmptyMethod(position)) continue;
      int32_t newNumber = 0;
      if (list->RepairMethod(position, newNumber)) {
        bool sharedAgain = false;
        _RegisterCCQ7(newNumber, VString("newCCQ7"), sharedAgain);
      }
    }
    // Removals are by code number and come after all repairs by position, so they cannot shift a
    // position still to be repaired.
    for (int32_t number : toRemove) list->Remove(number, nullptr);
  }
  fLogTool->ReportInfo(Number(total) + VString(" project methods"));
  if (damaged > 0) fLogTool->ReportInfo(Number(damaged) + VString(" damaged project methods"));
  fLogTool->EndLogIndentation();
}

// ================================================================================================
// Forms: their own checks come with the form documents; the method code of the forms that the form
// lists name is registered here so that it is never taken for orphan code.

void VPseudoResourceVerifyAndFixManager::_CheckForms() {
  // Registers each form number and each form's method code number, keeping the first owner when a
  // number repeats; unlike _RegisterCCQ7, nothing is reported as shared.
  auto registerList = [this](VFormList* list) {
    if (!list) return;
    for (int32_t n = 1; n <= list->GetCount(); ++n) {
      auto info = VRefPtr<VFormInfo>::Adopt(list->RetainNthFormInfo(n));
      if (!info) continue;
      VString name;
      info->GetName(name);
      if (fFormOwners.find(info->GetID()) == fFormOwners.end()) fFormOwners.emplace(info->GetID(), name);
      // Method codes are registered only with method checks on, as _CheckOrphansCCQ7 does nothing
      // otherwise.
      if (fCheckMethods && info->GetMethodID() != 0 && fMethodOwners.find(info->GetMethodID()) == fMethodOwners.end())
        fMethodOwners.emplace(info->GetMethodID(), name);
    }
  };
  registerList(fCheckedDatabase->GetProjectFormList());
  int16_t last = fCheckedDatabase->GetLastTableNo();
  VQ7Structure* structure = fCheckedDatabase->GetStructure();
  // Table forms are registered for each table number from 1 to the last; tables without a proxy
  // are skipped.
  for (int16_t t = 1; structure && t <= last; ++t)
    if (VStrataTableProxy* table = structure->GetCritHandle(t)) registerList(fCheckedDatabase->GetTableFormList(table));
  fLogTool->ReportInfo(VString("The checks of forms and form objects were not run: they come with the form documents."));
}

// ================================================================================================
// Pictures

bool VPseudoResourceVerifyAndFixManager::_IsPictureLibPictureDeprecated(int32_t number, DeprecatedPictInfo& out) const {
  // Looks up the pictures recorded by _CheckPictureLib; before that step has run, every lookup
  // returns false.
  auto found = fDeprecatedLibraryPictures.find(number);
  if (found == fDeprecatedLibraryPictures.end()) return false;
  out = found->second;
  return true;
}

void VPseudoResourceVerifyAndFixManager::_CheckPictureLib() {
  _BeginProgression(8010, 13);
  std::vector<IDesignResourceCheckServices::LibraryPicture> pictures;
  // Without registered services the list stays empty, so no library picture is recorded as
  // deprecated.
  if (IDesignResourceCheckServices* services = sServices.load())
    services->GetLibraryPictures(fCheckedDatabase, pictures);
  for (const auto& picture : pictures) {
    DeprecatedPictInfo info;
    info.fName = picture.fName;
    if (!IsDeprecatedLibraryPicture(picture, info.fSingleFormat, info.fPlatforms)) continue;
    // Keyed by picture number; a number listed twice keeps the later picture's information.
    fDeprecatedLibraryPictures[picture.fNumber] = info;
    // Single-format pictures and pictures missing platform formats get different messages; the
    // second also names the missing platforms.
    if (info.fSingleFormat)
      fLogTool->ReportWarning(8011, 34, Number(picture.fNumber), QuotedIfEmpty(picture.fName));
    else
      fLogTool->ReportWarning(8011, 37, Number(picture.fNumber), QuotedIfEmpty(picture.fName), info.fPlatforms);
  }
  fLogTool->EndLogIndentation();
}

// ================================================================================================
// Users and groups, help tips, explorer folders

void VPseudoResourceVerifyAndFixManager::_CheckUsersAndGroups() {
  _BeginProgression(8010, 6);
  // Without a security manager this step only opens and closes its log section.
  if (VSecurityManager* security = fCheckedDatabase->GetSecurityManager()) {
    // Verification logs the problems. Repair first checks silently and only if that fails runs the
    // check again with repair on and logging, then validates unless that pass returned -1.
    if (!fRepairMode) {
      security->SanityCheck(false, fLogTool);
    } else if (security->SanityCheck(false, nullptr) != 0) {
      if (security->SanityCheck(true, fLogTool) != -1) security->Validate();
    }
  }
  fLogTool->EndLogIndentation();
}

void VPseudoResourceVerifyAndFixManager::_CheckTips() {
  _BeginProgression(8010, 9);
  // Duplicates come back from the tips manager, which is given the repair flag; each one is logged
  // as a warning in either mode.
  VTipsManager_resource tips(fCheckedDatabase);
  std::vector<std::pair<VString, int32_t>> duplicates;
  tips.SanityCheck(fRepairMode, duplicates);
  for (const auto& [name, number] : duplicates) fLogTool->ReportWarning(8022, 1, Number(number), name);
  fLogTool->EndLogIndentation();
}

// Explorer folder resources are checked by index from 1 to their count; a handle whose info cannot
// be read is skipped.
void VPseudoResourceVerifyAndFixManager::_CheckExplorerFolders() {
  _BeginProgression(8010, 8);
  CPseudoResContainer* container = StructureContainer(fCheckedDatabase);
  int32_t count = container ? container->CountRes(kExplorerFolderResType) : 0;
  for (int32_t index = 1; index <= count; ++index) {
    char** handle = container->GetIndRes(kExplorerFolderResType, index);
    int32_t number = 0;
    uint32_t type = 0;
    if (!handle || !container->GetResInfo(handle, &number, &type)) continue;
    VString name;
    container->GetResName(kExplorerFolderResType, number, name);
    fLogTool->BeginLogIndentation(name);
    fLogTool->SetProgressMessage(name);
    // A verification works on a copy: the container's own handle stays as stored.
    char** work = handle;
    if (!fRepairMode) {
      int64_t size = gethsize(handle);
      // If the copy cannot be made, work is null and the folder is neither checked nor reported.
      work = nouvhandle(size);
      if (work && size > 0) std::memcpy(*work, *handle, size_t(size));
    }
    std::vector<std::pair<int32_t, int32_t>> problems;
    // The repair routine returns whether it changed the handle; in verification any change lands
    // in the copy and is discarded.
    bool changed = work && VerifyAndRepairExplorerFolder(fCheckedDatabase, problems, work, number);
    for (const auto& [kind, value] : problems) {
      // Kinds 1, 2 and 24 give warnings and 23 an error, each naming the value; any other kind is
      // logged by its kind number.
      switch (kind) {
        case 1: fLogTool->ReportWarning(8011, 15, Number(value)); break;
        case 2: fLogTool->ReportWarning(8011, 16, Number(value)); break;
        case 23: fLogTool->ReportError(8011, 20, Number(value)); break;
        case 24: fLogTool->ReportWarning(8011, 17, Number(value)); break;
        default: fLogTool->ReportWarning(8011, 18, Number(kind)); break;
      }
    }
    // Only a changed folder in repair mode is written; its handle is the container's own, so
    // nothing has to be copied back.
    if (fRepairMode && changed && container->WriteResource(handle) != 0)
      fLogTool->NotifyInternalError("The explorer folder %d could not be written.", int(number));
    if (!fRepairMode && work) effhandle(work);
    fLogTool->EndLogIndentation();
  }
  fLogTool->EndLogIndentation();
}

// ================================================================================================
// Menu bars

void VPseudoResourceVerifyAndFixManager::_CheckMenuBars() {
  // Menu bars and menus come from the registered services; without services, or if they cannot be
  // read, the step only opens and closes its log section.
  _BeginProgression(8010, 10);
  IDesignResourceCheckServices* services = sServices.load();
  std::vector<IDesignResourceCheckServices::MenuBar> bars;
  std::vector<IDesignResourceCheckServices::Menu> menus;
  if (services && services->GetMenus(fCheckedDatabase, bars, menus)) {
    // Bar pictures are only reported, never changed: an unknown prefix, a legacy PICT or cicn
    // resource, or a single-format deprecated library picture; var:, file:, Q7: and path:
    // references pass.
    for (const auto& bar : bars) {
      if (bar.fPictureReference.IsEmpty()) continue;
      VString rest;
      DeprecatedPictInfo info;
      switch (PictureReferenceKind(bar.fPictureReference, rest)) {
        case 0: fLogTool->ReportWarning(8013, 7, bar.fName, bar.fPictureReference); break;
        case 4: fLogTool->ReportWarning(8013, 6, bar.fName, VString("PICT"), rest); break;
        case 5: fLogTool->ReportWarning(8013, 6, bar.fName, VString("cicn"), rest); break;
        case 6:
          // The text after "pictlib:" is read with atoi, so non-numeric text reads as 0.
          if (_IsPictureLibPictureDeprecated(std::atoi(rest.ToUTF8().c_str()), info) && info.fSingleFormat)
            fLogTool->ReportWarning(8013, 5, bar.fName, rest, QuotedIfEmpty(info.fName));
          break;
        default: break;
      }
    }
    // Set when any reset succeeds, so the menus are saved once after the whole walk rather than
    // per item.
    bool changed = false;
    for (size_t m = 0; m < menus.size(); ++m) {
      const auto& menu = menus[m];
      for (size_t i = 0; i < menu.fItems.size(); ++i) {
        const auto& item = menu.fItems[i];
        DeprecatedPictInfo info;
        // A standard action above 40 is reported as an error and, in repair, reset to 0; items are
        // addressed by 1-based menu and item positions.
        if (item.fStandardAction > 40) {
          VString label = item.fSeparator ? VString("Separator") : item.fTitle;
          // Here a deprecated library icon is reported whatever its format count; icons by
          // reference below are reported only when single-format.
          if (!item.fSeparator && item.fIconID > 0 && _IsPictureLibPictureDeprecated(item.fIconID, info))
            fLogTool->ReportWarning(8013, 2, menu.fName, item.fTitle, Number(item.fIconID), QuotedIfEmpty(info.fName));
          fLogTool->ReportError(8013, 1, menu.fName, label);
          if (fRepairMode && services->SetMenuItemStandardAction(fCheckedDatabase, int32_t(m + 1), int32_t(i + 1), 0))
            changed = true;
        }
        // Separators and items without an icon reference skip the reference check.
        if (item.fSeparator || item.fIconReference.IsEmpty()) continue;
        VString rest;
        switch (PictureReferenceKind(item.fIconReference, rest)) {
          case 0: fLogTool->ReportWarning(8013, 4, menu.fName, item.fTitle, item.fIconReference); break;
          case 4: fLogTool->ReportWarning(8013, 3, menu.fName, item.fTitle, VString("PICT"), rest); break;
          case 5: fLogTool->ReportWarning(8013, 3, menu.fName, item.fTitle, VString("cicn"), rest); break;
          case 6:
            if (_IsPictureLibPictureDeprecated(std::atoi(rest.ToUTF8().c_str()), info) && info.fSingleFormat)
              fLogTool->ReportWarning(8013, 2, menu.fName, item.fTitle, rest, QuotedIfEmpty(info.fName));
            break;
          default: break;
        }
      }
    }
    // A repaired menu is stored like every other repair, not only changed in memory.
    if (changed && !services->SaveMenus(fCheckedDatabase))
      fLogTool->NotifyInternalError("The repaired menu bars could not be stored.");
  }
  fLogTool->EndLogIndentation();
}

// ================================================================================================
// Choice lists and orphan code

void VPseudoResourceVerifyAndFixManager::_CheckEnums() {
  // Unlike the other steps, this title is fixed text rather than a localized string.
  VString title("Check Lists");
  fLogTool->BeginLogIndentation(title);
  fLogTool->SetProgressMessage(title);
  VEnumManager* lists = fCheckedDatabase->GetEnumManager();
  CPseudoResContainer* container = StructureContainer(fCheckedDatabase);
  std::vector<int32_t> numbers;
  // Without an enum manager or a container the number list stays empty, so the loop never reaches
  // the null manager.
  if (lists && container) container->GetResIDList(kChoiceListResType, numbers);
  for (int32_t number : numbers) {
    VString name;
    // A choice list resource the enum manager does not know is an error in verification; repair
    // registers it under a made-up name, e.g. number 5 becomes "__recovered_5".
    if (lists->FindByID(number, name)) continue;
    if (fRepairMode)
      lists->Register(number, VString("__recovered_") + Number(number));
    else
      fLogTool->ReportError(8014, 1, Number(number));
  }
  fLogTool->EndLogIndentation();
}

// Reports or adopts method code that no register names, relying on each earlier step having
// registered the owners it knows.
void VPseudoResourceVerifyAndFixManager::_CheckOrphansCCQ7() {
  if (!fCheckMethods) return;
  _BeginProgression(8010, 7);
  CPseudoResContainer* container = StructureContainer(fCheckedDatabase);
  VMethodList_resource* list = fCheckedDatabase->GetMethodList();
  std::vector<int32_t> numbers;
  if (container) container->GetResIDList(kMethodTokensResType, numbers);
  // Object methods live in the form documents, which are not read yet: while the structure holds
  // forms, code that no register names may be theirs and is not turned into project methods.
  bool mayBeObjectCode = container && container->CountRes(kFormResType) > 0;
  for (int32_t number : numbers) {
    if (fMethodOwners.count(number)) continue;
    // In verification, or while the structure holds forms, each orphan only gets a warning.
    if (!fRepairMode || mayBeObjectCode) {
      fLogTool->ReportWarning(8011, 4, Number(number));
      continue;
    }
    // Orphan 17 becomes "___Orphan___17", or "___Orphan___17_1", "_2" and so on while those names
    // are taken by project methods.
    VString base = VString("___Orphan___") + Number(number);
    VString name = base;
    auto taken = [list](const VString& candidate) {
      return VRefPtr<VMethodInfo_resource>::Adopt(list ? list->RetainMethodInfo(candidate) : nullptr) != nullptr;
    };
    for (int32_t k = 1; taken(name); ++k) name = base + VString("_") + Number(k);
    // The legacy record is zeroed so that only its name is set.
    procrec record;
    std::memset(&record, 0, sizeof record);
    SetProcrecName(record, name);
    // The orphan is registered only when the method was added, so a failed add leaves it unowned.
    if (list && list->AddMethodWithLegacyInfo(number, record, nullptr)) fMethodOwners.emplace(number, name);
  }
  fLogTool->EndLogIndentation();
}
