// VQ7LocalizationManager: call order and fallbacks of the lookups over the toolbox's localization
// managers and the legacy resource chain, the language detection, and the application entry points.
#include "core/text/localization_manager.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "core/text/localization_host.h"
#include "core/text/mac_text.h"
#include "core/text/resources_folder.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/os/vresource_chain.h"
#include "platform/basalt/vstring_format.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vlocalization_manager.h"
#include "platform/marlo/vxliff_reader.h"

using namespace kelp;

// ---------------------------------------------------------------------------------------------
// The host

namespace {

// The host is stored with release and read with acquire, so a host installed at start-up is seen
// fully built by other tasks.
std::atomic<IQ7LocalizationHost*> sHost = nullptr;

VRefPtr<VQ7LocalizationManager> RetainApplicationManager() {
  IQ7LocalizationHost* host = sHost.load(std::memory_order_acquire);
  // Adopt takes over the reference that the host handed out. The result is null when there is no
  // host or no application manager.
  return host ? VRefPtr<VQ7LocalizationManager>::Adopt(host->RetainApplicationLocalizationManager()) : nullptr;
}

bool HasLocalizationFolders(const VFolder& folder, DialectCode dialect) {
  std::vector<VRefPtr<VFolder>> folders;
  // Only the boolean answer is used, and the folder list is discarded.
  return GetLocalizationFoldersWithDialect(folder, dialect, folders);
}

// The ".lproj" folders directly inside folder, by name.
std::vector<VRefPtr<VFolder>> LocalizationFoldersOf(const VFolder& folder) {
  std::vector<VRefPtr<VFolder>> all, result;
  StErrorContextInstaller errors(false);  // a missing folder simply has none
  if (!folder.Exists() || folder.GetContents(nullptr, &all) != VE_OK) return result;
  for (const VRefPtr<VFolder>& sub : all) {
    VString extension;
    sub->GetPath().GetExtension(extension);
    // Only sub-folders whose extension is exactly "lproj" count.
    if (extension == VString("lproj")) result.push_back(sub);
  }
  return result;
}

// The dialect of a user's language identifier: by ISO language name, else by RFC 3066bis code.
bool DialectOfLanguage(const VString& identifier, DialectCode& outDialect) {
  // An identifier that does not canonicalise gives false. Otherwise the ISO language name is tried
  // first, then the RFC 3066bis code.
  VString canonical = CanonicalLanguageIdentifier(identifier);
  return !canonical.IsEmpty() && (GetDialectCodeWithISOLanguageName(canonical, outDialect) ||
                                  GetDialectCodeWithRFC3066BisLanguageCode(canonical, outDialect, true, true));
}

VString Trimmed(const VString& text) {
  // Only spaces are removed: " 12 " becomes "12", but a tab stays.
  std::u16string_view s = text.View();
  while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  return VString(s);
}

// A decimal integer as the legacy readers take it: an optional sign, then digits up to the first
// other character; 0 when there is none. Values beyond 32 bits stop at the limit.
sLONG DecimalValue(std::u16string_view s) {
  // Worked trace: "-42x" gives -42, because digits stop at the x. "abc" and "" give 0. The running
  // value is capped at INT32_MAX+1, so a long string of digits cannot overflow 64 bits, and
  // "-2147483648" still reaches INT32_MIN exactly, while "2147483648" clamps to INT32_MAX.
  bool negative = !s.empty() && s.front() == u'-';
  if (!s.empty() && (s.front() == u'-' || s.front() == u'+')) s.remove_prefix(1);
  sLONG8 value = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') break;
    value = std::min<sLONG8>(value * 10 + (c - u'0'), sLONG8(INT32_MAX) + 1);
  }
  if (negative) value = -value;
  return sLONG(std::clamp<sLONG8>(value, INT32_MIN, INT32_MAX));
}

// The resource chain takes 16-bit numbers, so values outside that range are never passed to it.
bool FitsInWord(sLONG n) { return n >= SHRT_MIN && n <= SHRT_MAX; }

}  // namespace

void SetQ7LocalizationHost(IQ7LocalizationHost* host) { sHost.store(host, std::memory_order_release); }

IQ7LocalizationHost* GetQ7LocalizationHost() { return sHost.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------------------------
// Life cycle and dialects

VQ7LocalizationManager::VQ7LocalizationManager(VResourceChain* chain, DialectCode dialect, VFolder* folder)
    : fChain(chain), fDialect(dialect), fFolder(folder),
      fMain(VRefPtr<VLocalizationManager>::Adopt(new VLocalizationManager(dialect))) {
  // Without a folder the main manager starts empty. The result of loading is not checked.
  if (fFolder) fMain->LoadDefaultLocalizationFolders(*fFolder);
}

VQ7LocalizationManager::~VQ7LocalizationManager() = default;

VQ7LocalizationManager* VQ7LocalizationManager::Create(VResourceChain* chain, DialectCode dialect, VFolder* folder) {
  // The caller owns the returned reference, and no manager is made for DC_NONE.
  if (dialect == DC_NONE) return nullptr;
  return new VQ7LocalizationManager(chain, dialect, folder);
}

VQ7LocalizationManager* VQ7LocalizationManager::RetainLocalizationManagerForDialect(DialectCode dialect) {
  // The same dialect returns this manager with an extra reference. Any other dialect gets a new
  // manager that shares the folder but has no resource chain, so its STR# lookups never reach the
  // legacy chain.
  if (dialect == fDialect) {
    Retain();
    return this;
  }
  return Create(nullptr, dialect, fFolder.Get());
}

VRefPtr<VLocalizationManager> VQ7LocalizationManager::GetSecond() const {
  // The reference is copied under the lock, so callers keep a valid manager even if SetDialect
  // replaces fSecond meanwhile.
  std::lock_guard lock(fSecondMutex);
  return fSecond;
}

DialectCode VQ7LocalizationManager::GetDialect() const {
  VRefPtr<VLocalizationManager> second = GetSecond();
  // While a second manager exists, its dialect is the one in effect.
  return second ? second->GetDialect() : fDialect;
}

// Choosing the main dialect drops the second manager, and choosing the dialect the second already
// has does nothing. Otherwise a new manager is loaded outside the lock and published only if
// loading succeeds, so a failure leaves the previous second in place.
bool VQ7LocalizationManager::SetDialect(DialectCode dialect) {
  if (dialect == fDialect) {
    std::lock_guard lock(fSecondMutex);
    fSecond = nullptr;
    return true;
  }
  VRefPtr<VLocalizationManager> second = GetSecond();
  if (second && second->GetDialect() == dialect) return true;
  if (!fFolder || dialect == DC_NONE) return false;
  auto manager = VRefPtr<VLocalizationManager>::Adopt(new VLocalizationManager(dialect));
  if (!manager->LoadDefaultLocalizationFolders(*fFolder)) return false;
  std::lock_guard lock(fSecondMutex);
  fSecond = std::move(manager);
  return true;
}

bool VQ7LocalizationManager::UpdateIfNeeded() {
  // Both managers are asked to reload even when the main one fails, because its result is stored
  // before the second is tried.
  bool mainDone = fMain->ReloadIfNeeded();
  VRefPtr<VLocalizationManager> second = GetSecond();
  bool secondDone = !second || second->ReloadIfNeeded();
  return mainDone && secondDone;
}

// The second parameter is ignored, and the file always goes into the main manager.
bool VQ7LocalizationManager::LoadFile(VFile* file, bool) { return file && fMain->LoadFile(*file); }

// ---------------------------------------------------------------------------------------------
// Language detection

bool VQ7LocalizationManager::DetectOSLanguage(DialectCode* outDialect, const VFolder* folder) {
  std::vector<VString> languages;
  // The user's languages are tried in preference order. With a folder, a language counts only if
  // that folder has localizations for it. On false, *outDialect is left unchanged.
  GetPreferredLanguages(languages);
  for (const VString& language : languages) {
    DialectCode dialect;
    if (!DialectOfLanguage(language, dialect)) continue;
    if (folder && !HasLocalizationFolders(*folder, dialect)) continue;
    *outDialect = dialect;
    return true;
  }
  return false;
}

bool VQ7LocalizationManager::DetectApplicationLanguage(DialectCode* outDialect) {
  VFilePath resourcesPath = GetResourcesFolder();
  auto resources = VRefPtr<VFolder>::Adopt(new VFolder(resourcesPath));
  std::vector<VRefPtr<VFolder>> localizations;
  if (resourcesPath.IsValid()) localizations = LocalizationFoldersOf(*resources);
  // An invalid resources path, or one with no ".lproj" folders, gives DC_NONE and false.
  if (localizations.empty()) {
    *outDialect = DC_NONE;
    return false;
  }
  // The user's first language that the program has; else the development language when present;
  // else the first localization.
  if (DetectOSLanguage(outDialect, resources.Get())) return true;
  if (HasLocalizationFolders(*resources, DC_ENGLISH_US)) {
    *outDialect = DC_ENGLISH_US;
    return true;
  }
  VString name;
  localizations.front()->GetPath().GetFileName(name, false);
  // When the first folder's name maps to no dialect, US English is used and the result is still
  // true.
  if (!GetDialectCodeOfLocalizationFolderName(name, *outDialect)) *outDialect = DC_ENGLISH_US;
  return true;
}

bool VQ7LocalizationManager::DetectDatabaseLanguage(const VFolder* folder, DialectCode requested,
                                                    DialectCode* outDialect) {
  // With localizations the order is: the requested dialect, then the user's languages, the
  // application's default, US English, and any folder whose name is recognised. It returns false,
  // with US English, when none applies. Without localizations it returns the requested dialect,
  // else the user's first mapped language, else US English, and always true.
  if (folder && !LocalizationFoldersOf(*folder).empty()) {
    if (requested != DC_NONE && HasLocalizationFolders(*folder, requested)) {
      *outDialect = requested;
      return true;
    }
    if (DetectOSLanguage(outDialect, folder)) return true;
    IQ7LocalizationHost* host = GetQ7LocalizationHost();
    DialectCode application = host ? host->GetApplicationDefaultDialect() : DC_NONE;
    if (application != DC_NONE && HasLocalizationFolders(*folder, application)) {
      *outDialect = application;
      return true;
    }
    if (HasLocalizationFolders(*folder, DC_ENGLISH_US)) {
      *outDialect = DC_ENGLISH_US;
      return true;
    }
    if (GetArbitraryLanguage(outDialect, folder)) return true;
    *outDialect = DC_ENGLISH_US;
    return false;
  }
  if (requested != DC_NONE) {
    *outDialect = requested;
    return true;
  }
  if (!DetectOSLanguage(outDialect, nullptr)) *outDialect = DC_ENGLISH_US;
  return true;
}

bool VQ7LocalizationManager::GetArbitraryLanguage(DialectCode* outDialect, const VFolder* folder) {
  if (!folder) return false;
  // The first ".lproj" folder whose name maps to a dialect wins, in the order GetContents listed
  // them.
  for (const VRefPtr<VFolder>& localization : LocalizationFoldersOf(*folder)) {
    VString name;
    localization->GetPath().GetFileName(name, false);
    if (GetDialectCodeOfLocalizationFolderName(name, *outDialect)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Lookups

bool VQ7LocalizationManager::LocalizeStringWithKey(const VString& key, VString& outText) const {
  VRefPtr<VLocalizationManager> second = GetSecond();
  // The second dialect is looked up before the main one, so its strings override the main ones.
  if (second && second->LocalizeStringWithKey(key, outText)) return true;
  return fMain->LocalizeStringWithKey(key, outText);
}

bool VQ7LocalizationManager::LocalizeStrSharpCode(sLONG group, sLONG index, VString& outText) const {
  VRefPtr<VLocalizationManager> second = GetSecond();
  if (second && second->LocalizeStringWithSTRSharpCodes(group, index, outText)) return true;
  if (fMain->LocalizeStringWithSTRSharpCodes(group, index, outText)) return true;
  if (!fChain) return false;
  // The buffer starts zeroed, so a number outside 16 bits, or a string the chain lacks, reads as
  // length 0, which clears the text and returns false. Otherwise byte 0 is the length and the text
  // follows it.
  uBYTE bytes[256] = {0};
  if (FitsInWord(group) && FitsInWord(index)) fChain->GetIndString(bytes, sWORD(group), sWORD(index));
  if (bytes[0] == 0) {
    outText.Clear();
    return false;
  }
  MacStringToVString(reinterpret_cast<const char*>(bytes + 1), bytes[0], outText);
  return true;
}

bool VQ7LocalizationManager::LocalizeGroupOfStringsWithAStrSharpID(sLONG group,
                                                                  std::vector<VString>& outStrings) const {
  outStrings.clear();
  VRefPtr<VLocalizationManager> second = GetSecond();
  // Each source counts only when it yields at least one string. The list is cleared before the
  // chain, so leftovers from an earlier source are not mixed in.
  if (second && second->GetStringsOfSTRSharpGroup(group, outStrings) && !outStrings.empty()) return true;
  if (fMain->GetStringsOfSTRSharpGroup(group, outStrings) && !outStrings.empty()) return true;
  outStrings.clear();
  std::vector<std::string> bytes;
  if (fChain && FitsInWord(group) && fChain->GetIndStrings(sWORD(group), bytes)) {
    for (const std::string& s : bytes) {
      VString text;
      MacStringToVString(s.data(), sLONG8(s.size()), text);
      outStrings.push_back(std::move(text));
    }
  }
  return !outStrings.empty();
}

bool VQ7LocalizationManager::GetOrderedStringsOfGroup(const VString& name, std::vector<VString>& outStrings) const {
  VRefPtr<VLocalizationManager> second = GetSecond();
  // The second dialect's group is used when present, else the main manager's.
  if (second && second->GetStringsOfGroup(name, outStrings)) return true;
  return fMain->GetStringsOfGroup(name, outStrings);
}

bool VQ7LocalizationManager::GetResourceGroups(const VString& resType,
                                               std::vector<kelp::VXLIFFResourceGroup>& outGroups) const {
  outGroups.clear();
  VRefPtr<VLocalizationManager> second = GetSecond();
  if (second) second->GetResourceGroups(resType, outGroups);
  std::vector<kelp::VXLIFFResourceGroup> own;
  fMain->GetResourceGroups(resType, own);
  // The second dialect's groups hide those of the same id.
  size_t fromSecond = outGroups.size();
  for (kelp::VXLIFFResourceGroup& group : own) {
    bool hidden = false;
    for (size_t i = 0; i < fromSecond && !hidden; ++i)
      hidden = !group.fGroup.fID.IsEmpty() && outGroups[i].fGroup.fID == group.fGroup.fID;
    if (!hidden) outGroups.push_back(std::move(group));
  }
  return !outGroups.empty();
}

bool VQ7LocalizationManager::GetOrderedStringsOfGroup(sLONG group, std::vector<VString>& outStrings) const {
  outStrings.clear();
  // Indices are read from 1 up to the first missing one, so with strings 1, 2 and 4 only 1 and 2
  // are returned.
  for (sLONG index = 1; index < INT32_MAX; ++index) {
    VString text;
    if (!LocalizeStrSharpCode(group, index, text)) break;
    outStrings.push_back(std::move(text));
  }
  return !outStrings.empty();
}

sLONG VQ7LocalizationManager::EvaluateReferencePart(const VString& part, VDBLanguageContext* context) const {
  std::u16string_view s = part.View();
  // A part starting with either mark names an interprocess variable and is read through the host,
  // or as 0 without a context or host. Any other part is read as a decimal.
  size_t mark = s.starts_with(u"\u25CA") ? 1 : s.starts_with(u"<>") ? 2 : 0;
  if (mark == 0) return DecimalValue(s);
  IQ7LocalizationHost* host = GetQ7LocalizationHost();
  if (!context || !host) return 0;
  return host->GetInterprocessVariableLong(context, VString(s.substr(mark)));
}

bool VQ7LocalizationManager::LocalizeString(const VString& text, const std::vector<VString>* objectKeys,
                                            VDBLanguageContext* context, VString& outText) const {
  bool found = false;
  bool settled = false;
  VIndex comma = text.FindUniChar(u',');
  // ":12, 3" looks up group 12, index 3. A reference whose group is 0 or whose index is below 1 is
  // not settled and falls through to the prefix test.
  if (text.GetUniChar(0) == u':' && comma > 0) {
    sLONG group = EvaluateReferencePart(Trimmed(text.SubString(1, comma - 1)), context);
    sLONG index = EvaluateReferencePart(Trimmed(text.SubString(comma + 1, text.GetLength() - comma - 1)), context);
    if (group != 0 && index > 0) {
      found = LocalizeStrSharpCode(group, index, outText);
      settled = true;
    }
  }
  const VString prefix(XLIFF_CUSTOM_LOCALIZATION_STRING_PREFIX);
  // The prefix is matched regardless of letter case, and the text must be longer than it, so a
  // bare prefix is not looked up.
  if (!settled && text.GetLength() > prefix.GetLength() &&
      text.SubString(0, prefix.GetLength()).EqualTo(prefix, CompareOptions::Insensitive)) {
    found = LocalizeStringWithKey(text.SubString(prefix.GetLength(), text.GetLength() - prefix.GetLength()), outText);
    settled = true;
  }
  if (!settled && objectKeys && objectKeys->size() >= 2 && !(*objectKeys)[0].IsEmpty() &&
      !(*objectKeys)[1].IsEmpty()) {
    // The key is the table name, or the placeholder when there is none, then the second key, then
    // the first, each after the separator.
    VString key = objectKeys->size() >= 3 && !(*objectKeys)[2].IsEmpty() ? (*objectKeys)[2]
                                                                          : VString(kPROJECT_FORM_TABLE_PLACEHOLDER);
    key.AppendUTF8(kFORM_OBJECT_KEY_SEPARATOR).AppendString((*objectKeys)[1]);
    key.AppendUTF8(kFORM_OBJECT_KEY_SEPARATOR).AppendString((*objectKeys)[0]);
    found = LocalizeStringWithKey(key, outText);
  }
  // On failure the caller gets the original text back.
  if (!found) outText = text;
  return found;
}

// ---------------------------------------------------------------------------------------------
// Localized files

VFile* VQ7LocalizationManager::RetainLocalizationFileOfDialect(DialectCode dialect, const VString& name,
                                                              bool* outHasFolder) const {
  std::vector<VRefPtr<VFolder>> folders;
  // *outHasFolder is set only when the dialect has folders. A name that does not resolve to a file
  // inside a folder ends the search with null, without trying the remaining folders.
  if (!fFolder || !GetLocalizationFoldersWithDialect(*fFolder, dialect, folders)) return nullptr;
  *outHasFolder = true;
  for (const VRefPtr<VFolder>& folder : folders) {
    VFilePath path;
    // The name may come from a document or a form: it must not reach outside the folder.
    if (!VFilePath::ResolveRelative(folder->GetPath(), name, path) || !path.IsFile()) return nullptr;
    auto file = VRefPtr<VFile>::Adopt(new VFile(path));
    if (file->Exists()) return file.Forget();
  }
  return nullptr;
}

VFile* VQ7LocalizationManager::RetainLocalizationFile(const VString& name) const {
  if (!fFolder) return nullptr;
  std::vector<DialectCode> dialects;
  VRefPtr<VLocalizationManager> second = GetSecond();
  if (second) dialects.push_back(second->GetDialect());
  dialects.push_back(fDialect);
  // Example: with a second dialect of French and a main dialect of German, the order is French,
  // German, then US English. US English is not added again when it is already first or is the main
  // dialect.
  if (dialects.front() != DC_ENGLISH_US && fDialect != DC_ENGLISH_US) dialects.push_back(DC_ENGLISH_US);

  bool hasFolder = false;
  for (DialectCode dialect : dialects)
    if (VFile* file = RetainLocalizationFileOfDialect(dialect, name, &hasFolder)) return file;
  DialectCode arbitrary;
  // Another language is tried only when none of the listed dialects had a folder, and the database
  // folder itself comes last.
  if (!hasFolder && GetArbitraryLanguage(&arbitrary, fFolder.Get()))
    if (VFile* file = RetainLocalizationFileOfDialect(arbitrary, name, &hasFolder)) return file;

  VFilePath path;
  if (!VFilePath::ResolveRelative(fFolder->GetPath(), name, path) || !path.IsFile()) return nullptr;
  auto file = VRefPtr<VFile>::Adopt(new VFile(path));
  return file->Exists() ? file.Forget() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Entry points of the application manager

bool LocalizeQ7String(const VString& key, VString& outText) {
  VString reference(XLIFF_CUSTOM_LOCALIZATION_STRING_PREFIX);
  // The prefix makes LocalizeString take its key branch.
  reference.AppendString(key);
  VRefPtr<VQ7LocalizationManager> manager = RetainApplicationManager();
  if (manager && manager->LocalizeString(reference, nullptr, nullptr, outText)) return true;
  // Without a manager, text the caller already put in outText is kept, and only empty text becomes
  // the reference.
  if (outText.IsEmpty()) outText = reference;
  return false;
}

// A null key is treated as empty.
bool LocalizeQ7String(const char* key, VString& outText) { return LocalizeQ7String(VString(key ? key : ""), outText); }

bool LocalizeQ7String(sLONG group, sLONG index, VString& outText) {
  VRefPtr<VQ7LocalizationManager> manager = RetainApplicationManager();
  if (manager && manager->LocalizeStrSharpCode(group, index, outText)) return true;
  if (outText.IsEmpty()) {
    // The default reads as "STR# 12,3" for group 12, index 3.
    outText = VString("STR# ");
    outText.AppendLong(group).AppendUniChar(u',').AppendLong(index);
  }
  return false;
}

bool gs(VString& outText, sLONG group, sLONG index) {
  VRefPtr<VQ7LocalizationManager> manager = RetainApplicationManager();
  return manager && manager->LocalizeStrSharpCode(group, index, outText);
}

VString gs(const VString& key, const char* fallback) {
  VString text;
  VRefPtr<VQ7LocalizationManager> manager = RetainApplicationManager();
  if (manager && manager->LocalizeStringWithKey(key, text)) return text;
  return fallback ? VString(fallback) : VString();
}

void gs(unsigned char* byteString, sLONG group, sLONG index) {
  // byteString must hold 256 bytes. It reads as an empty string when the lookup fails.
  byteString[0] = 0;
  VString text;
  if (gs(text, group, index)) VStringToMacPString(text, byteString, 256);
}

bool GetApplicationOrderedStringsOfGroup(const VString& name, std::vector<VString>& outStrings) {
  VRefPtr<VQ7LocalizationManager> manager = RetainApplicationManager();
  return manager && manager->GetOrderedStringsOfGroup(name, outStrings);
}

bool GetApplicationResourceString(sLONG group, sLONG index, VString& outText, const char* fallback) {
  if (gs(outText, group, index)) return true;
  // With no fallback, outText keeps whatever the failed lookup left there.
  if (fallback) outText = VString(fallback);
  return false;
}

void FormatLocalizedParameter(VString& ioText, const char* name, const VString& value) {
  if (!name) return;
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
  bag->SetAttribute(VString(name), value);
  // Placeholders other than name are kept, so later calls can fill them.
  FormatStringWithBag(ioText, *bag, kFORMAT_KEEP_UNKNOWN_PLACEHOLDERS);
}
