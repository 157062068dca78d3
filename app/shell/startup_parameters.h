// VDatabaseStartupParameters: what to open and how (a local structure with its data file, or a
// database published by a server), the login user and the one-shot options of an open; and the
// database shortcut file, an XML document whose element "database_shortcut" carries them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFolder;
class VValueBag;
}  // namespace kelp

// The resolved address of a server as the client/server layer finds it: an opaque record, duplicated
// and freed only through these two routines.
struct Q7ServerAddressRecord {
  std::vector<uint8_t> fBytes;
};
// A copy (null for null).
Q7ServerAddressRecord* duplicateAddrPtr(const Q7ServerAddressRecord* record);
void freefindAddrPtr(Q7ServerAddressRecord* record);

// The keys of the shortcut file (attributes of "database_shortcut").
namespace StartupParametersBagKeys {
inline constexpr char is_remote[] = "is_remote";
inline constexpr char user_name[] = "user_name";
inline constexpr char password[] = "password";
inline constexpr char md5_password[] = "md5_password";
inline constexpr char structure_opening_mode[] = "structure_opening_mode";
inline constexpr char reopen_design_windows[] = "reopen_design_windows";
inline constexpr char server_database_name[] = "server_database_name";
inline constexpr char server_path[] = "server_path";
inline constexpr char cache_folder_name[] = "cache_folder_name";
inline constexpr char open_login_dialog[] = "open_login_dialog";
inline constexpr char clear_cache_folder[] = "clear_cache_folder";
inline constexpr char data_opening_mode[] = "data_opening_mode";
inline constexpr char create_structure_file[] = "create_structure_file";
inline constexpr char open_tools[] = "open_tools";
inline constexpr char structure_file[] = "structure_file";
inline constexpr char create_data_file[] = "create_data_file";
inline constexpr char data_file[] = "data_file";
inline constexpr char skip_onstartup_method[] = "skip_onstartup_method";
inline constexpr char structure_conversion_mode[] = "structure_conversion_mode";
inline constexpr char data_conversion_mode[] = "data_conversion_mode";
inline constexpr char definition_import_file[] = "definition_import_file";
inline constexpr char resources_import_file[] = "resources_import_file";
inline constexpr char allowed_to_open_one_version_more_recent_data[] = "allowed_to_open_one_version_more_recent_data";
inline constexpr char open_primary_key_assistant[] = "open_primary_key_assistant";
inline constexpr char explorer_groups_file[] = "explorer_groups_file";
inline constexpr char use_journal_file[] = "use_journal_file";
}  // namespace StartupParametersBagKeys

// The element of a shortcut file.
inline constexpr char kDatabaseShortcutElement[] = "database_shortcut";

class VDatabaseStartupParameters : public kelp::VObject, public kelp::IRefCountable {
 public:
  VDatabaseStartupParameters() = default;
  VDatabaseStartupParameters(const VDatabaseStartupParameters& other);
  VDatabaseStartupParameters& operator=(const VDatabaseStartupParameters&) = delete;

  // The parameters of the shortcut file named name in folder; see the next one.
  static VDatabaseStartupParameters* CreateFromFile(const kelp::VFolder& folder, const kelp::VString& name);
  // Null when the file does not exist; otherwise new parameters (one reference for the caller) loaded
  // from the file's "database_shortcut" element, or left at their defaults when it cannot be read.
  static VDatabaseStartupParameters* CreateFromFile(const kelp::VFile& file);
  // Writes the parameters as a shortcut file (replacing it); the error of the write.
  kelp::VError SaveToFile(const kelp::VFile& file) const;

  // Replaces the parameters by the bag's content. The file never gives a stored digest: a
  // "md5_password" key is ignored. A file key is a "file" URL or, when the bag was read from the
  // shortcut file at shortcut, a relative URL reference resolved against that file
  // ("Contacts.q7base/Contacts.Q7B"); any other key leaves its file unset.
  void LoadFromBag(const kelp::VValueBag& bag, const kelp::VFilePath* shortcut = nullptr);
  // Writes the keys a shortcut file holds. Passwords are never written.
  void SaveToBag(kelp::VValueBag& bag) const;
  // What reopens the same database (one reference for the caller), or null when there is nothing to
  // reopen.
  VDatabaseStartupParameters* CloneForRestart() const;

  bool IsRemote() const { return !fServerDatabaseName.IsEmpty(); }
  // Takes ownership of record (the previous one is freed when it is another record).
  void SetServerToConnect(const kelp::VString& databaseName, const kelp::VString& serverPath,
                          Q7ServerAddressRecord* record);
  void GetServerName(kelp::VString& out) const { out = fServerDatabaseName; }
  const kelp::VString& GetServerPath() const { return fServerPath; }
  const Q7ServerAddressRecord* GetServerAddressRecord() const { return fServerAddress; }

  void SetLoginUser(const kelp::VString& user, const kelp::VString& password, const kelp::VString& md5Password);
  void GetLoginUser(kelp::VString& user, kelp::VString& password, kelp::VString& md5Password) const;
  // Reads "user_name", "password" and "md5_password" of bag (null: false); sets them and answers
  // true when the user name or else the digest is non-empty.
  bool SetLoginUser(const kelp::VValueBag* bag);

  // The extra bag, created empty on the first call.
  kelp::VValueBag* GetExtraBag();
  const kelp::VValueBag* PeekExtraBag() const { return fExtraBag; }

  void SetLegacyDataSegmentsToImport(const std::vector<kelp::VRefPtr<kelp::VFile>>& segments) { fLegacySegments = segments; }
  void GetLegacyDataSegmentsToImport(std::vector<kelp::VRefPtr<kelp::VFile>>& out) const { out = fLegacySegments; }

  // Plain accessors (files are retained; null clears).
  int32_t GetStructureOpeningMode() const { return fStructureOpeningMode; }
  void SetStructureOpeningMode(int32_t mode) { fStructureOpeningMode = mode; }
  bool GetUseSSL() const { return fUseSSL; }
  void SetUseSSL(bool value) { fUseSSL = value; }
  const kelp::VString& GetCacheFolderName() const { return fCacheFolderName; }
  void SetCacheFolderName(const kelp::VString& name) { fCacheFolderName = name; }
  bool GetOpenLoginDialog() const { return fOpenLoginDialog; }
  void SetOpenLoginDialog(bool value) { fOpenLoginDialog = value; }
  bool GetClearCacheFolder() const { return fClearCacheFolder; }
  void SetClearCacheFolder(bool value) { fClearCacheFolder = value; }
  kelp::VFile* GetStructureFile() const { return fStructureFile.Get(); }
  void SetStructureFile(kelp::VFile* file) { fStructureFile = kelp::VRefPtr<kelp::VFile>(file); }
  bool GetCreateStructureFile() const { return fCreateStructureFile; }
  void SetCreateStructureFile(bool value) { fCreateStructureFile = value; }
  kelp::VFile* GetDataFile() const { return fDataFile.Get(); }
  void SetDataFile(kelp::VFile* file) { fDataFile = kelp::VRefPtr<kelp::VFile>(file); }
  bool GetCreateDataFile() const { return fCreateDataFile; }
  void SetCreateDataFile(bool value) { fCreateDataFile = value; }
  bool GetSkipOnStartupMethod() const { return fSkipOnStartup; }
  void SetSkipOnStartupMethod(bool value) { fSkipOnStartup = value; }
  int32_t GetStructureConversionMode() const { return fStructureConversionMode; }
  void SetStructureConversionMode(int32_t mode) { fStructureConversionMode = mode; }
  int32_t GetDataConversionMode() const { return fDataConversionMode; }
  void SetDataConversionMode(int32_t mode) { fDataConversionMode = mode; }
  uint64_t GetStructureFormatVersion() const { return fStructureFormatVersion; }
  void SetStructureFormatVersion(uint64_t version) { fStructureFormatVersion = version; }
  int32_t GetDataOpeningMode() const { return fDataOpeningMode; }
  void SetDataOpeningMode(int32_t mode) { fDataOpeningMode = mode; }
  bool GetOpenTools() const { return fOpenTools; }
  void SetOpenTools(bool value) { fOpenTools = value; }
  bool GetAllowOneNewerDataVersion() const { return fAllowNewerData; }
  void SetAllowOneNewerDataVersion(bool value) { fAllowNewerData = value; }
  bool GetOpenPrimaryKeyAssistant() const { return fOpenPrimaryKeyAssistant; }
  void SetOpenPrimaryKeyAssistant(bool value) { fOpenPrimaryKeyAssistant = value; }
  bool GetReopenDesignWindows() const { return fReopenDesignWindows; }
  void SetReopenDesignWindows(bool value) { fReopenDesignWindows = value; }
  kelp::VFile* GetDefinitionImportFile() const { return fDefinitionImportFile.Get(); }
  void SetDefinitionImportFile(kelp::VFile* file) { fDefinitionImportFile = kelp::VRefPtr<kelp::VFile>(file); }
  kelp::VFile* GetResourcesImportFile() const { return fResourcesImportFile.Get(); }
  void SetResourcesImportFile(kelp::VFile* file) { fResourcesImportFile = kelp::VRefPtr<kelp::VFile>(file); }
  kelp::VFile* GetExplorerGroupsFile() const { return fExplorerGroupsFile.Get(); }
  void SetExplorerGroupsFile(kelp::VFile* file) { fExplorerGroupsFile = kelp::VRefPtr<kelp::VFile>(file); }
  int32_t GetUseJournalFile() const { return fUseJournalFile; }
  void SetUseJournalFile(int32_t choice) { fUseJournalFile = choice; }

 protected:
  ~VDatabaseStartupParameters() override;

 private:
  kelp::VString fUserName;
  kelp::VString fPassword;
  kelp::VString fMD5Password;
  kelp::VValueBag* fExtraBag = nullptr;  // owned
  int32_t fStructureOpeningMode = 0;
  kelp::VString fServerDatabaseName;
  kelp::VString fServerPath;
  bool fUseSSL = false;
  kelp::VString fCacheFolderName;
  Q7ServerAddressRecord* fServerAddress = nullptr;  // owned
  bool fOpenLoginDialog = false;
  bool fClearCacheFolder = false;
  kelp::VRefPtr<kelp::VFile> fStructureFile;
  bool fCreateStructureFile = false;
  kelp::VRefPtr<kelp::VFile> fDataFile;
  bool fCreateDataFile = false;
  bool fSkipOnStartup = false;
  int32_t fStructureConversionMode = 0;
  int32_t fDataConversionMode = 0;
  uint64_t fStructureFormatVersion = 0;
  int32_t fDataOpeningMode = 1;
  bool fOpenTools = false;
  bool fAllowNewerData = false;
  bool fOpenPrimaryKeyAssistant = false;
  bool fReopenDesignWindows = true;
  kelp::VRefPtr<kelp::VFile> fDefinitionImportFile;
  kelp::VRefPtr<kelp::VFile> fResourcesImportFile;
  std::vector<kelp::VRefPtr<kelp::VFile>> fLegacySegments;
  kelp::VRefPtr<kelp::VFile> fExplorerGroupsFile;
  int32_t fUseJournalFile = 2;
};
