#include "app/shell/startup_parameters.h"

#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vurl.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"

using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;
namespace keys = StartupParametersBagKeys;

Q7ServerAddressRecord* duplicateAddrPtr(const Q7ServerAddressRecord* record) {
  return record ? new Q7ServerAddressRecord(*record) : nullptr;
}

void freefindAddrPtr(Q7ServerAddressRecord* record) { delete record; }

// ---------------------------------------------------------------------------------------------
// The parameters

VDatabaseStartupParameters::VDatabaseStartupParameters(const VDatabaseStartupParameters& other)
    : kelp::VObject(),
      kelp::IRefCountable(),
      fUserName(other.fUserName),
      fPassword(other.fPassword),
      fMD5Password(other.fMD5Password),
      fExtraBag(other.fExtraBag ? other.fExtraBag->Clone() : nullptr),
      fStructureOpeningMode(other.fStructureOpeningMode),
      fServerDatabaseName(other.fServerDatabaseName),
      fServerPath(other.fServerPath),
      fUseSSL(other.fUseSSL),
      fCacheFolderName(other.fCacheFolderName),
      fServerAddress(duplicateAddrPtr(other.fServerAddress)),
      fOpenLoginDialog(other.fOpenLoginDialog),
      fClearCacheFolder(other.fClearCacheFolder),
      fStructureFile(other.fStructureFile),
      fCreateStructureFile(other.fCreateStructureFile),
      fDataFile(other.fDataFile),
      fCreateDataFile(other.fCreateDataFile),
      fSkipOnStartup(other.fSkipOnStartup),
      fStructureConversionMode(other.fStructureConversionMode),
      fDataConversionMode(other.fDataConversionMode),
      fStructureFormatVersion(other.fStructureFormatVersion),
      fDataOpeningMode(other.fDataOpeningMode),
      fOpenTools(other.fOpenTools),
      fAllowNewerData(other.fAllowNewerData),
      fOpenPrimaryKeyAssistant(other.fOpenPrimaryKeyAssistant),
      fReopenDesignWindows(other.fReopenDesignWindows),
      fDefinitionImportFile(other.fDefinitionImportFile),
      fResourcesImportFile(other.fResourcesImportFile),
      fLegacySegments(other.fLegacySegments),
      fExplorerGroupsFile(other.fExplorerGroupsFile),
      fUseJournalFile(other.fUseJournalFile) {}

VDatabaseStartupParameters::~VDatabaseStartupParameters() {
  if (fExtraBag) fExtraBag->Release();
  freefindAddrPtr(fServerAddress);
}

VDatabaseStartupParameters* VDatabaseStartupParameters::CreateFromFile(const kelp::VFolder& folder,
                                                                       const VString& name) {
  VFilePath path = folder.GetPath();
  if (!path.ToSubFile(name)) return nullptr;
  auto file = VRefPtr<VFile>::Adopt(new VFile(path));
  return CreateFromFile(*file);
}

VDatabaseStartupParameters* VDatabaseStartupParameters::CreateFromFile(const VFile& file) {
  if (!file.Exists()) return nullptr;
  auto* parameters = new VDatabaseStartupParameters();
  std::string content;
  kelp::StErrorContextInstaller silent(false);
  if (file.GetContent(content) == kelp::VE_OK) {
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
    if (kelp::LoadBagFromXML(content, file.GetPath().GetPath(), VString(kDatabaseShortcutElement), *bag) ==
        kelp::VE_OK)
      parameters->LoadFromBag(*bag);
  }
  return parameters;
}

kelp::VError VDatabaseStartupParameters::SaveToFile(const VFile& file) const {
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  SaveToBag(*bag);
  return file.SetContent(kelp::WriteBagToXML(*bag, VString(kDatabaseShortcutElement)));
}

namespace {

VRefPtr<VFile> ReadFileKey(const VValueBag& bag, const char* key) {
  VString text;
  VFilePath path;
  if (!bag.GetString(VString(key), text) || text.IsEmpty() || !kelp::VURL::FileURLToPath(text, path)) return {};
  return VRefPtr<VFile>::Adopt(new VFile(path));
}

void WriteFileKey(VValueBag& bag, const char* key, const VFile* file) {
  if (file) bag.SetAttribute(VString(key), kelp::VURL::MakeFileURL(file->GetPath()));
}

bool ReadFlag(const VValueBag& bag, const char* key, bool absent) {
  bool value = absent;
  bag.GetBool(VString(key), value);
  return value;
}

int32_t ReadLong(const VValueBag& bag, const char* key, int32_t absent) {
  kelp::sLONG value = absent;
  bag.GetLong(VString(key), value);
  return value;
}

VString ReadText(const VValueBag& bag, const char* key) {
  VString value;
  bag.GetString(VString(key), value);
  return value;
}

void WriteFlagWhenSet(VValueBag& bag, const char* key, bool value) {
  if (value) bag.SetAttribute(VString(key), true);
}

}  // namespace

void VDatabaseStartupParameters::LoadFromBag(const VValueBag& bag) {
  fServerPath.Clear();
  fServerDatabaseName.Clear();
  fMD5Password.Clear();
  fPassword.Clear();
  fUserName.Clear();
  freefindAddrPtr(fServerAddress);
  fServerAddress = nullptr;
  if (fExtraBag) fExtraBag->Release();
  fExtraBag = nullptr;
  fStructureFile = nullptr;
  fDataFile = nullptr;
  fDefinitionImportFile = nullptr;
  fResourcesImportFile = nullptr;
  fExplorerGroupsFile = nullptr;
  fStructureOpeningMode = 0;
  fDataOpeningMode = 1;
  fCreateStructureFile = fCreateDataFile = fSkipOnStartup = fOpenLoginDialog = fClearCacheFolder = false;
  fOpenTools = fAllowNewerData = fOpenPrimaryKeyAssistant = false;
  fStructureConversionMode = fDataConversionMode = 0;
  fStructureFormatVersion = 0;

  bool remote = ReadFlag(bag, keys::is_remote, false);
  fUserName = ReadText(bag, keys::user_name);
  // A clear password a person wrote is taken; a stored digest is never a credential.
  fPassword = ReadText(bag, keys::password);
  fStructureOpeningMode = ReadLong(bag, keys::structure_opening_mode, 0);
  fReopenDesignWindows = ReadFlag(bag, keys::reopen_design_windows, true);
  if (remote) {
    fServerDatabaseName = ReadText(bag, keys::server_database_name);
    fServerPath = ReadText(bag, keys::server_path);
    fOpenLoginDialog = ReadFlag(bag, keys::open_login_dialog, false);
    fClearCacheFolder = ReadFlag(bag, keys::clear_cache_folder, false);
    fCacheFolderName = ReadText(bag, keys::cache_folder_name);
    return;
  }
  fDataOpeningMode = ReadLong(bag, keys::data_opening_mode, 0);
  fCreateStructureFile = ReadFlag(bag, keys::create_structure_file, false);
  fOpenTools = ReadFlag(bag, keys::open_tools, false);
  fStructureFile = ReadFileKey(bag, keys::structure_file);
  fCreateDataFile = ReadFlag(bag, keys::create_data_file, false);
  fDataFile = ReadFileKey(bag, keys::data_file);
  fSkipOnStartup = ReadFlag(bag, keys::skip_onstartup_method, false);
  fStructureConversionMode = ReadLong(bag, keys::structure_conversion_mode, 0);
  fDataConversionMode = ReadLong(bag, keys::data_conversion_mode, 0);
  fDefinitionImportFile = ReadFileKey(bag, keys::definition_import_file);
  fResourcesImportFile = ReadFileKey(bag, keys::resources_import_file);
  fExplorerGroupsFile = ReadFileKey(bag, keys::explorer_groups_file);
  fAllowNewerData = ReadFlag(bag, keys::allowed_to_open_one_version_more_recent_data, false);
  fOpenPrimaryKeyAssistant = ReadFlag(bag, keys::open_primary_key_assistant, false);
  bool journal = false;
  fUseJournalFile = bag.GetBool(VString(keys::use_journal_file), journal) ? (journal ? 1 : 0) : 2;
}

void VDatabaseStartupParameters::SaveToBag(VValueBag& bag) const {
  bool remote = IsRemote();
  WriteFlagWhenSet(bag, keys::is_remote, remote);
  // The login: the user only. Passwords, clear or digested, never go to a file.
  if (!fUserName.IsEmpty()) bag.SetAttribute(VString(keys::user_name), fUserName);
  if (fStructureOpeningMode != 0)
    bag.SetAttribute(VString(keys::structure_opening_mode), kelp::sLONG(fStructureOpeningMode));
  if (!fReopenDesignWindows) bag.SetAttribute(VString(keys::reopen_design_windows), false);
  if (remote) {
    bag.SetAttribute(VString(keys::server_database_name), fServerDatabaseName);
    if (!fServerPath.IsEmpty()) bag.SetAttribute(VString(keys::server_path), fServerPath);
    if (!fCacheFolderName.IsEmpty()) bag.SetAttribute(VString(keys::cache_folder_name), fCacheFolderName);
    WriteFlagWhenSet(bag, keys::open_login_dialog, fOpenLoginDialog);
    WriteFlagWhenSet(bag, keys::clear_cache_folder, fClearCacheFolder);
  }
  if (!fStructureFile) return;
  if (fDataOpeningMode != 1) bag.SetAttribute(VString(keys::data_opening_mode), kelp::sLONG(fDataOpeningMode));
  WriteFlagWhenSet(bag, keys::create_structure_file, fCreateStructureFile);
  WriteFlagWhenSet(bag, keys::open_tools, fOpenTools);
  WriteFileKey(bag, keys::structure_file, fStructureFile.Get());
  WriteFlagWhenSet(bag, keys::create_data_file, fCreateDataFile);
  WriteFileKey(bag, keys::data_file, fDataFile.Get());
  WriteFlagWhenSet(bag, keys::skip_onstartup_method, fSkipOnStartup);
  if (fStructureConversionMode != 0)
    bag.SetAttribute(VString(keys::structure_conversion_mode), kelp::sLONG(fStructureConversionMode));
  if (fDataConversionMode != 0)
    bag.SetAttribute(VString(keys::data_conversion_mode), kelp::sLONG(fDataConversionMode));
  WriteFileKey(bag, keys::definition_import_file, fDefinitionImportFile.Get());
  WriteFileKey(bag, keys::resources_import_file, fResourcesImportFile.Get());
  WriteFlagWhenSet(bag, keys::allowed_to_open_one_version_more_recent_data, fAllowNewerData);
  WriteFlagWhenSet(bag, keys::open_primary_key_assistant, fOpenPrimaryKeyAssistant);
  WriteFileKey(bag, keys::explorer_groups_file, fExplorerGroupsFile.Get());
  if (fUseJournalFile == 0) bag.SetAttribute(VString(keys::use_journal_file), false);
}

VDatabaseStartupParameters* VDatabaseStartupParameters::CloneForRestart() const {
  if (fServerDatabaseName.IsEmpty() && !fStructureFile) return nullptr;
  auto* clone = new VDatabaseStartupParameters();
  if (!fServerDatabaseName.IsEmpty()) {
    clone->SetServerToConnect(fServerDatabaseName, fServerPath, duplicateAddrPtr(fServerAddress));
    clone->fCacheFolderName = fCacheFolderName;
  } else {
    clone->fStructureFile = fStructureFile;
    clone->fDataFile = fDataFile;
    clone->fStructureOpeningMode = fStructureOpeningMode;
  }
  clone->SetLoginUser(fUserName, fPassword, fMD5Password);
  return clone;
}

void VDatabaseStartupParameters::SetServerToConnect(const VString& databaseName, const VString& serverPath,
                                                    Q7ServerAddressRecord* record) {
  if (record != fServerAddress) {
    freefindAddrPtr(fServerAddress);
    fServerAddress = record;
  }
  fServerDatabaseName = databaseName;
  fServerPath = serverPath;
}

void VDatabaseStartupParameters::SetLoginUser(const VString& user, const VString& password, const VString& md5Password) {
  fUserName = user;
  fPassword = password;
  fMD5Password = md5Password;
}

void VDatabaseStartupParameters::GetLoginUser(VString& user, VString& password, VString& md5Password) const {
  user = fUserName;
  password = fPassword;
  md5Password = fMD5Password;
}

bool VDatabaseStartupParameters::SetLoginUser(const VValueBag* bag) {
  if (!bag) return false;
  VString user = ReadText(*bag, keys::user_name);
  VString digest = ReadText(*bag, keys::md5_password);
  if (user.IsEmpty() && digest.IsEmpty()) return false;
  SetLoginUser(user, ReadText(*bag, keys::password), digest);
  return true;
}

VValueBag* VDatabaseStartupParameters::GetExtraBag() {
  if (!fExtraBag) fExtraBag = new VValueBag();
  return fExtraBag;
}
