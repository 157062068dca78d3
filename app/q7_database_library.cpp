// VQ7Database_Library: the opening sequence of a library database and its teardown.
#include "app/q7_database_library.h"

#include <cstring>

#include "app/parameter_record.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "structure/structure.h"
#include "structure/style_sheets.h"
#include "structure/tips_manager.h"

namespace pr = parameter_record;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// The engine's open flags of the writable attempt and of the read-only one.
constexpr kelp::uLONG kLibraryOpenForWriting = 0;
constexpr kelp::uLONG kLibraryOpenReadOnly = 96;
// Versions 17 to 23 inclusive are read, both ends included. A parameters record of version 16 or
// 24 makes _Init_Param refuse the library.
constexpr uint32_t kLowestStructureVersion = 17;
constexpr uint32_t kHighestStructureVersion = 23;
constexpr kelp::sLONG kFlushAll = 206;

}  // namespace

// The name is the file name. Going by how GetName maps its flag onto GetFileName, a false second
// argument leaves the extension out.
VQ7Database_Library::VQ7Database_Library(kelp::VFile* structure) : fStructure(structure) {
  if (structure) {
    SetStructureFilePath(structure->GetPath());
    VString name;
    structure->GetPath().GetFileName(name, false);
    SetName(name);
  }
}

// The base is retained before anything closes, so it outlives CloseStrataStructure and the
// resource container's close. It is closed and released last, after the engine's cache flush.
VQ7Database_Library::~VQ7Database_Library() {
  VRefPtr<CStrataBase> base(GetStrataBase());
  if (CPseudoResContainer* resources = GetResourceManager()->GetDBResFile()) resources->Close(true);
  GetStructure()->CloseStrataStructure();
  fLocalization = nullptr;
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (engine) engine->FlushCache(true, false, kFlushAll);
  if (base) base.Forget()->CloseAndRelease(true);
}

// A null file gives null without building anything. On failure the adopted reference is dropped
// here, so the destructor's teardown runs on whatever part of the open succeeded.
VQ7Database_Library* VQ7Database_Library::Open(kelp::VFile* structure, bool readOnly) {
  if (!structure) return nullptr;
  auto library = VRefPtr<VQ7Database_Library>::Adopt(new VQ7Database_Library(structure));
  return library->_Open(readOnly) ? library.Forget() : nullptr;
}

bool VQ7Database_Library::_Open(bool readOnly) {
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!engine) return false;
  // 1. The writable attempt: a structure that can only be read opens read-only without a message.
  VRefPtr<CStrataBase> base;
  if (!readOnly) {
    // Errors raised while this installer lives are not reported. A structure that only opens
    // read-only falls through to step 2 without a message.
    kelp::StErrorContextInstaller silent(false);
    kelp::VError error = kelp::VE_OK;
    base = VRefPtr<CStrataBase>::Adopt(engine->OpenBase(fStructure.Get(), kLibraryOpenForWriting, &error, true));
  }
  // 2.
  const bool writable = base != nullptr;
  if (!base) {
    kelp::VError error = kelp::VE_OK;
    base = VRefPtr<CStrataBase>::Adopt(engine->OpenBase(fStructure.Get(), kLibraryOpenReadOnly, &error, false));
    if (!base) {
      // An engine refusal with an error code is raised. A refusal that leaves error at VE_OK
      // returns false without one.
      if (error != kelp::VE_OK) kelp::_ThrowError(error);
      return false;
    }
  }
  SetWritable(writable);
  // The table proxies take the base over (closed with them when the library goes).
  if (!OpenStructure(base.Get())) {
    base.Forget()->CloseAndRelease(true);
    return false;
  }
  // 3.
  CPseudoResStrata* container = OpenResources(base.Get(), !writable);
  if (!container) return false;
  GetResourceManager()->SetCurFile(container);
  // 4 to 9.
  if (!_Init_Param() || !_Init_Settings()) return false;
  auto styles = std::make_unique<VStyleSheetManager_resource>(this);
  styles->InitFromPseudoResource();
  SetStyleSheetManager(std::move(styles));
  if (!_Init_CritHandles()) return false;
  auto methods = VRefPtr<VMethodList_resource>::Adopt(VMethodList_resource::LoadProjectMethodList(this, 0));
  if (!methods) return false;
  SetMethodList(methods.Get());
  if (!_Init_FormLists() || !_Init_Filters()) return false;
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainResourcesFolder());
  kelp::DialectCode dialect = kelp::DialectCode(-2);
  VQ7LocalizationManager::DetectDatabaseLanguage(folder.Get(), kelp::DialectCode(-2), &dialect);
  // The manager is built on the library's resource chain, with the dialect detected in its
  // resources folder. A manager that cannot be made fails the whole open.
  fLocalization = VRefPtr<VQ7LocalizationManager>::Adopt(VQ7LocalizationManager::Create(GetResourceChain(), dialect, folder.Get()));
  if (!fLocalization) return false;
  SetTipsManager(std::make_unique<VTipsManager_resource>(this));
  return _Init_DatabaseMethods();
}

// A missing resource fails without raising anything. A present but invalid or out-of-range record
// raises the error with its version, path and reason. The handle's bytes are copied, so the record
// no longer depends on the handle.
bool VQ7Database_Library::_Init_Param() {
  // Read as it is stored (no restoration from the previous version); a record too short for its
  // own table count is refused, so that nothing reads past it.
  int16_t error = 0;
  char** handle = GetResourceManager()->GetRes(pr::kType, pr::kCurrentID, &error);
  if (!handle) return false;
  std::vector<uint8_t> record(reinterpret_cast<const uint8_t*>(*handle),
                              reinterpret_cast<const uint8_t*>(*handle) + gethsize(handle));
  uint32_t version = pr::GetVersion(record);
  if (!pr::IsValid(record) || version < kLowestStructureVersion || version > kHighestStructureVersion) {
    kelp::StThrowError refused(kelp::MakeVError(kelp::kCOMPONENT_KELP, 2));
    refused.SetParameter(VString("version"), VString(std::to_string(version)));
    refused.SetParameter(VString("path"), GetStructureFilePath().GetPath());
    refused.SetParameter(VString("reason"), VString("the parameters record is missing or of a version not read here"));
    return false;
  }
  SetParameterRecord(std::move(record));
  return true;
}

bool VQ7Database_Library::_Init_Settings() {
  if (!GetSettings()) {
    auto bag = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    SetSettings(bag.Get());
  }
  SetUnicodeFlag(true);
  return true;
}

bool VQ7Database_Library::_Init_CritHandles() {
  // 1 to 3 made the proxies with the structure. 4: the record counts exactly the table slots.
  const int16_t slots = GetLastTableNo();
  std::vector<uint8_t> record = GetParameterRecord();
  const int16_t counted = pr::GetEntryCount(record);
  if (slots < counted) return false;
  if (slots > counted && !pr::GrowToEntries(record, slots)) return false;
  // The two bytes at offset 2 hold the entry count. They are only touched when the record has at
  // least 4 bytes.
  if (record.size() >= 4) std::memcpy(record.data() + 2, &slots, sizeof slots);
  SetParameterRecord(std::move(record));
  // A read-only library keeps the completed record in memory only, and the step still succeeds.
  return !IsWritable() || WriteParameterRecord(this);
}

bool VQ7Database_Library::_Init_FormLists() {
  // The project list ID and each entry's form list ID are copied out. OpenFormLists may replace
  // them, for instance when it makes a list that was missing. The copies taken before are compared
  // afterwards to decide whether to write.
  std::vector<uint8_t> record = GetParameterRecord();
  int32_t projectID = pr::Get32(record, pr::kProjectFormListOffset);
  const int16_t entries = pr::GetEntryCount(record);
  std::vector<int32_t> tableIDs;
  for (int16_t n = 1; n <= entries; ++n) tableIDs.push_back(pr::Get32(record, pr::EntryField(n, pr::kFormListInEntry)));
  const std::vector<int32_t> before = tableIDs;
  const int32_t projectBefore = projectID;
  OpenFormLists(projectID, tableIDs);
  if (!GetProjectFormList()) return false;
  // A stored list that could not be read, or a new one that could not be made, fails the step.
  for (int16_t n = GetNextTableNo(0); n != 0; n = GetNextTableNo(n)) {
    VStrataTableProxy* table = GetCritHandle(n);
    if (!table || !table->GetFormList()) return false;
  }
  bool modified = projectID != projectBefore;
  pr::Set32(record, pr::kProjectFormListOffset, projectID);
  // The bound on tableIDs.size() keeps the loop inside the vector even if OpenFormLists shortened
  // it.
  for (int16_t n = 1; n <= entries && size_t(n) <= tableIDs.size(); ++n) {
    modified = modified || tableIDs[size_t(n - 1)] != before[size_t(n - 1)];
    pr::Set32(record, pr::EntryField(n, pr::kFormListInEntry), tableIDs[size_t(n - 1)]);
  }
  // When no ID changed, the stored record is left as it was and nothing is written. For example,
  // with 3 entries and only entry 2's ID changed, the whole record is rewritten.
  if (!modified) return true;
  SetParameterRecord(std::move(record));
  return !IsWritable() || WriteParameterRecord(this);
}

void VQ7Database_Library::GetName(VString& outName, bool withoutExtension) const {
  outName.Clear();
  // A library without a file gives an empty name.
  if (fStructure) fStructure->GetPath().GetFileName(outName, !withoutExtension);
}
