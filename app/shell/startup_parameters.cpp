/*
 * VDatabaseStartupParameters holds how a database is to be opened: either local structure and data
 * files with their opening and conversion settings, or a server connection with its login and
 * client cache folder. LoadFromBag and SaveToBag map these fields to and from a value bag, and
 * CreateFromFile and SaveToFile wrap that bag in XML under the kDatabaseShortcutElement root,
 * which makes a shortcut file. File fields are written as "file" URLs and read back either as such
 * a URL or as a relative reference resolved against the shortcut file's own path. Each object owns
 * its extra bag (one reference, released here) and its heap address record (freed through
 * freefindAddrPtr), so copying and cloning duplicate both.
 */
#include "app/shell/startup_parameters.h"

#include <string>
#include <vector>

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

// Makes a deep copy so each parameters object owns a separate record that its destructor can free;
// a null record stays null.
Q7ServerAddressRecord* duplicateAddrPtr(const Q7ServerAddressRecord* record) {
  return record ? new Q7ServerAddressRecord(*record) : nullptr;
}

// The counterpart of duplicateAddrPtr for every owned record; deleting null does nothing, so
// callers need not check first.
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

// Gives back the one reference held on the extra bag and deletes the owned address record; the
// file members are VRefPtr and release themselves.
VDatabaseStartupParameters::~VDatabaseStartupParameters() {
  if (fExtraBag) fExtraBag->Release();
  freefindAddrPtr(fServerAddress);
}

// Null when the name cannot be appended to the folder path; otherwise the result is the same as
// CreateFromFile on that file.
VDatabaseStartupParameters* VDatabaseStartupParameters::CreateFromFile(const kelp::VFolder& folder,
                                                                       const VString& name) {
  VFilePath path = folder.GetPath();
  if (!path.ToSubFile(name)) return nullptr;
  auto file = VRefPtr<VFile>::Adopt(new VFile(path));
  return CreateFromFile(*file);
}

// Null only when the file does not exist. A file that cannot be read or is not a shortcut still
// gives a new parameters object with its default values, which the caller owns.
VDatabaseStartupParameters* VDatabaseStartupParameters::CreateFromFile(const VFile& file) {
  if (!file.Exists()) return nullptr;
  auto* parameters = new VDatabaseStartupParameters();
  std::string content;
  kelp::StErrorContextInstaller silent(false);
  if (file.GetContent(content) == kelp::VE_OK) {
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
    // The shortcut's own path goes to LoadFromBag, so relative file references inside it resolve
    // from the shortcut's folder.
    if (kelp::LoadBagFromXML(content, file.GetPath().GetPath(), VString(kDatabaseShortcutElement), *bag) ==
        kelp::VE_OK)
      parameters->LoadFromBag(*bag, &file.GetPath());
  }
  return parameters;
}

// Writes the same XML form that CreateFromFile reads; the error is the one from writing the file.
kelp::VError VDatabaseStartupParameters::SaveToFile(const VFile& file) const {
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  SaveToBag(*bag);
  return file.SetContent(kelp::WriteBagToXML(*bag, VString(kDatabaseShortcutElement)));
}

namespace {

// The value of one hexadecimal digit, or -1.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file that a relative URL reference (RFC 3986: no scheme, no authority) names from the shortcut
// file at shortcut: the shortcut's folder, the reference's segments with "." and ".." resolved (never
// above the root), each percent-decoded. False for a reference with a scheme or an authority, a
// query or fragment, a broken escape, a decoded "/" or zero character, or one that names a folder.
bool ResolveRelativeReference(const std::string& reference, const VFilePath& shortcut, std::string& outPath) {
  // A colon before the first "/" marks a scheme, e.g. "a:b/c"; "db/a:b" has its colon after the
  // slash and is still taken as a path.
  size_t colon = reference.find(':'), slash = reference.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return false;  // a scheme
  // A leading "//" would start an authority, and "?" or "#" a query or fragment; all three are
  // refused.
  if (reference.rfind("//", 0) == 0 || reference.find_first_of("?#") != std::string::npos) return false;
  std::string base = shortcut.GetPath().ToUTF8();
  // A reference starting with "/" starts from the root; any other reference starts from the
  // shortcut's folder. The caller has already rejected empty text, so front() always has a
  // character.
  base = reference.front() == '/' ? std::string() : base.substr(0, base.rfind('/'));
  std::vector<std::string> segments;
  // Splits the base into its non-empty segments, which ".." can then remove.
  for (size_t start = 0; start < base.size();) {
    size_t end = base.find('/', start);
    if (end == std::string::npos) end = base.size();
    if (end > start) segments.push_back(base.substr(start, end - start));
    start = end + 1;
  }
  // Worked case: with the shortcut at /r/db/S.Q7Link and the reference "../data/My%20B.Q7D", the
  // segments go r, db, then ".." drops db, then data and "My B.Q7D" are added, giving "/r/data/My
  // B.Q7D".
  size_t start = reference.front() == '/' ? 1 : 0;
  bool last = false;
  while (!last) {
    size_t end = reference.find('/', start);
    last = end == std::string::npos;
    std::string raw = reference.substr(start, last ? std::string::npos : end - start);
    start = end + 1;
    // When ".", "..", or an empty segment comes last, the reference names a folder and is refused;
    // in any other position these segments are skipped.
    if (raw == ".") {
      if (last) return false;
      continue;
    }
    // A ".." at the root finds no segment to remove, so it never climbs above "/".
    if (raw == "..") {
      if (!segments.empty()) segments.pop_back();
      if (last) return false;
      continue;
    }
    if (raw.empty()) {
      if (last) return false;
      continue;
    }
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        decoded += raw[i];
        continue;
      }
      // Each "%" needs two more characters; for example, "%2" at the end of a segment is a broken
      // escape.
      if (i + 2 >= raw.size()) return false;
      int high = HexDigit(raw[i + 1]), low = HexDigit(raw[i + 2]);
      if (high < 0 || low < 0) return false;
      decoded += char(high * 16 + low);
      i += 2;
    }
    // A decoded "/" would split the segment in two, and a decoded zero would cut the path short,
    // so either one fails the whole reference.
    if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos) return false;
    segments.push_back(decoded);
  }
  outPath.clear();
  for (const std::string& segment : segments) outPath += "/" + segment;
  // When the reference is accepted, the path is absolute, with each segment joined after a "/".
  return !outPath.empty();
}

// The file of a key: a "file" URL, or a relative reference resolved against the shortcut file.
// Anything else (another scheme, another host) leaves the file unset.
VRefPtr<VFile> ReadFileKey(const VValueBag& bag, const char* key, const VFilePath* shortcut) {
  VString text;
  VFilePath path;
  // A missing or empty key leaves the file unset, and it also means ResolveRelativeReference never
  // receives empty text.
  if (!bag.GetString(VString(key), text) || text.IsEmpty()) return {};
  // A "file" URL is tried first; only when it fails is the text read as a relative reference.
  if (kelp::VURL::FileURLToPath(text, path)) return VRefPtr<VFile>::Adopt(new VFile(path));
  std::string resolved;
  // With no shortcut path, only "file" URLs can give a file.
  if (!shortcut || !ResolveRelativeReference(text.ToUTF8(), *shortcut, resolved)) return {};
  VString native;
  native.FromUTF8(resolved);
  return VRefPtr<VFile>::Adopt(new VFile(VFilePath(native)));
}

void WriteFileKey(VValueBag& bag, const char* key, const VFile* file) {
  // An unset file writes no key, so LoadFromBag reads it back as unset.
  if (file) bag.SetAttribute(VString(key), kelp::VURL::MakeFileURL(file->GetPath()));
}

// absent is the value used when the bag does not supply the key.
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

// Only true values are written. LoadFromBag reads a missing flag as false, so leaving it out keeps
// false across a save and a load.
void WriteFlagWhenSet(VValueBag& bag, const char* key, bool value) {
  if (value) bag.SetAttribute(VString(key), true);
}

}  // namespace

// Clears every field first, so values from an earlier load or set do not survive into this one.
void VDatabaseStartupParameters::LoadFromBag(const VValueBag& bag, const VFilePath* shortcut) {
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

  // The remote flag chooses the group of keys that is read; a remote bag stops after its server
  // keys, and its file and conversion keys are never read.
  bool remote = ReadFlag(bag, keys::is_remote, false);
  fUserName = ReadText(bag, keys::user_name);
  // A clear password a person wrote is taken; a stored digest is never a credential.
  fPassword = ReadText(bag, keys::password);
  // The user name and structure opening mode are shared by both kinds of start-up, so they are
  // read before the split.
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
  // When the key is absent, the mode read here is 0; the 1 set above is kept only on the remote
  // path.
  fDataOpeningMode = ReadLong(bag, keys::data_opening_mode, 0);
  fCreateStructureFile = ReadFlag(bag, keys::create_structure_file, false);
  fOpenTools = ReadFlag(bag, keys::open_tools, false);
  fStructureFile = ReadFileKey(bag, keys::structure_file, shortcut);
  fCreateDataFile = ReadFlag(bag, keys::create_data_file, false);
  fDataFile = ReadFileKey(bag, keys::data_file, shortcut);
  fSkipOnStartup = ReadFlag(bag, keys::skip_onstartup_method, false);
  fStructureConversionMode = ReadLong(bag, keys::structure_conversion_mode, 0);
  fDataConversionMode = ReadLong(bag, keys::data_conversion_mode, 0);
  fDefinitionImportFile = ReadFileKey(bag, keys::definition_import_file, shortcut);
  fResourcesImportFile = ReadFileKey(bag, keys::resources_import_file, shortcut);
  fExplorerGroupsFile = ReadFileKey(bag, keys::explorer_groups_file, shortcut);
  fAllowNewerData = ReadFlag(bag, keys::allowed_to_open_one_version_more_recent_data, false);
  fOpenPrimaryKeyAssistant = ReadFlag(bag, keys::open_primary_key_assistant, false);
  bool journal = false;
  // Stores 1 for true, 0 for false, and 2 when the key is absent.
  fUseJournalFile = bag.GetBool(VString(keys::use_journal_file), journal) ? (journal ? 1 : 0) : 2;
}

// Writes only values that differ from what LoadFromBag uses when a key is missing, so a saved
// shortcut stays short and reloads to the same settings.
void VDatabaseStartupParameters::SaveToBag(VValueBag& bag) const {
  bool remote = IsRemote();
  WriteFlagWhenSet(bag, keys::is_remote, remote);
  // The login: the user only. Passwords, clear or digested, never go to a file.
  if (!fUserName.IsEmpty()) bag.SetAttribute(VString(keys::user_name), fUserName);
  if (fStructureOpeningMode != 0)
    bag.SetAttribute(VString(keys::structure_opening_mode), kelp::sLONG(fStructureOpeningMode));
  // This is the one flag written as false, because LoadFromBag treats it as true when absent.
  if (!fReopenDesignWindows) bag.SetAttribute(VString(keys::reopen_design_windows), false);
  if (remote) {
    bag.SetAttribute(VString(keys::server_database_name), fServerDatabaseName);
    if (!fServerPath.IsEmpty()) bag.SetAttribute(VString(keys::server_path), fServerPath);
    if (!fCacheFolderName.IsEmpty()) bag.SetAttribute(VString(keys::cache_folder_name), fCacheFolderName);
    WriteFlagWhenSet(bag, keys::open_login_dialog, fOpenLoginDialog);
    WriteFlagWhenSet(bag, keys::clear_cache_folder, fClearCacheFolder);
  }
  // Local keys are saved only when a structure file is set; without one, the data file, modes and
  // import files are all dropped.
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
  // Only 0 is written, so both 1 and 2 save nothing and reload as 2.
  if (fUseJournalFile == 0) bag.SetAttribute(VString(keys::use_journal_file), false);
}

// Null when there is neither a server database nor a structure file to restart with. A server name
// wins over files; the login is copied in both cases, and every other setting takes its default.
VDatabaseStartupParameters* VDatabaseStartupParameters::CloneForRestart() const {
  if (fServerDatabaseName.IsEmpty() && !fStructureFile) return nullptr;
  auto* clone = new VDatabaseStartupParameters();
  if (!fServerDatabaseName.IsEmpty()) {
    // The record is duplicated so that the clone and the original each free their own.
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
  // The object takes ownership of record. Passing back the record it already holds must not free
  // it; otherwise the field would keep a deleted pointer.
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

// Needs a user name or a digest; a bag holding only a password, or a null bag, returns false and
// changes nothing. The password is copied together with them when they are present.
bool VDatabaseStartupParameters::SetLoginUser(const VValueBag* bag) {
  if (!bag) return false;
  VString user = ReadText(*bag, keys::user_name);
  VString digest = ReadText(*bag, keys::md5_password);
  if (user.IsEmpty() && digest.IsEmpty()) return false;
  SetLoginUser(user, ReadText(*bag, keys::password), digest);
  return true;
}

// Created on first use and owned by the object, which releases it in the destructor and in
// LoadFromBag; the caller does not release it.
VValueBag* VDatabaseStartupParameters::GetExtraBag() {
  if (!fExtraBag) fExtraBag = new VValueBag();
  return fExtraBag;
}
