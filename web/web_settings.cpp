// The web server's settings: defaults, bounds, explicit-set marks, loading from the preferences, the
// virtual host's folder, the client certificate chain, the log settings and the conversion of the
// settings of older databases.
#include "web/web_settings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <filesystem>

#include "components/http/http_server_component.h"
#include "core/text/legacy_handles.h"
#include "structure/preference_resources.h"
#include "core/text/vendor_domain.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/basalt/vfile.h"
#include "platform/nuvo/vhttp_header.h"
#include "platform/marlo/vpreferences.h"
#include "platform/marlo/vxml_tree.h"
#include "structure/legacy_users.h"
#include "structure/pseudo_resources.h"
#include "web/web_services.h"

using namespace kelp;

namespace {

// The process-wide values a remote client keeps apart from the settings.
std::atomic<sLONG> sClientPort{80};
// The remote client's autostart flag. GetIsServerAutostart and SetIsServerAutostart use it instead
// of fAutostart when the environment is a remote client.
std::atomic<bool> sClientAutostart{false};
// Process-wide pool bounds rather than members of the settings object. LoadFromPreferences reads
// them and then caps them by the maximum web process count.
std::atomic<sLONG> sWebPoolMin{0};
std::atomic<sLONG> sWebPoolMax{10};

// Character set number used when the preference names no set or names one the converters do not
// know.
constexpr sLONG kDefaultCharSetUTF8 = 7;
// Session cookie name used whenever SetSessionCookieName receives empty text.
constexpr char kDefaultCookieName[] = "Q7SID";
constexpr char kDefaultLogFileName[] = "logweb.txt";
// Folder name appended to the database folder by RetainCertificatesFolder. SetCertificatesFolder
// reads key.pem and cert.pem inside it.
constexpr char kClientCertificatesFolder[] = "ClientCertificatesFolder";
// Resource ids of the older stand-alone and remote settings, read by ConvertLogSettings.
constexpr sLONG kStandaloneLegacyID = -1;
constexpr sLONG kRemoteLegacyID = -101;

// Every group path below is prefixed by the family chosen here: remote picks the remote family,
// otherwise the stand-alone one.
VString FamilyOf(bool remote) { return remote ? SettingsWebOnRemote::GetFamilyPath() : SettingsWeb::GetFamilyPath(); }

// ---- reading and writing keys of a family's group

const VValueBag* Group(VPreferences* preferences, const VString& family, const char* group) {
  // create is false, so a missing group gives null and each Read function then returns its
  // fallback.
  return WebPreferences::GetGroup(preferences, family + VString(group), false);
}

// Preference values of the wrong kind read as missing (the default applies): a number where a flag
// is expected is a flag, a text is a number or a flag only when it spells one whole.
bool ReadBool(const VValueBag* bag, const char* key, bool fallback) {
  const VValueSingle* value = bag ? bag->GetAttribute(VString(key)) : nullptr;
  if (!value) return fallback;
  switch (value->GetValueKind()) {
    // Any integer kind counts as a flag, and non-zero means true: VK_LONG 2 reads true.
    case VK_BOOLEAN: case VK_BYTE: case VK_WORD: case VK_LONG: case VK_LONG8: return value->GetLong8() != 0;
    case VK_STRING: {
      VString string;
      value->GetString(string);
      std::string text = string.ToUTF8();
      // The match is exact and case-sensitive, so "True" or " true" returns the fallback.
      if (text == "true" || text == "1") return true;
      if (text == "false" || text == "0") return false;
      return fallback;
    }
    default: return fallback;
  }
}

sLONG ReadLong(const VValueBag* bag, const char* key, sLONG fallback) {
  const VValueSingle* value = bag ? bag->GetAttribute(VString(key)) : nullptr;
  if (!value) return fallback;
  switch (value->GetValueKind()) {
    case VK_BYTE: case VK_WORD: case VK_LONG: return value->GetLong();
    case VK_LONG8: {
      sLONG8 number = value->GetLong8();
      // A 64-bit value outside the 32-bit range returns the fallback instead of being cut:
      // 3000000000 gives the fallback.
      return (number < INT32_MIN || number > INT32_MAX) ? fallback : sLONG(number);
    }
    case VK_STRING: {
      VString string;
      value->GetString(string);
      std::string text = string.ToUTF8();
      char* end = nullptr;
      // errno is cleared so that an overflow from strtoll can be told apart. strtoll skips leading
      // spaces, so " 12" reads 12, while *end != 0 rejects trailing text such as "12abc".
      errno = 0;
      long long number = std::strtoll(text.c_str(), &end, 10);
      if (text.empty() || *end != 0 || errno != 0 || number < INT32_MIN || number > INT32_MAX) return fallback;
      return sLONG(number);
    }
    default: return fallback;
  }
}

VString ReadText(const VValueBag* bag, const char* key, const VString& fallback) {
  const VValueSingle* value = bag ? bag->GetAttribute(VString(key)) : nullptr;
  // Only string values count: a number stored under a text key returns the fallback.
  if (!value || value->GetValueKind() != VK_STRING) return fallback;
  VString text;
  value->GetString(text);
  return text;
}

template <class T>
void Write(VPreferences* preferences, const VString& family, const char* group, const char* key, const T& value) {
  // Missing groups along the path are created. If the group still cannot be had, the value is
  // dropped without an error.
  VValueBag* bag = WebPreferences::GetGroup(preferences, family + VString(group), true);
  if (bag) bag->SetAttribute(VString(key), value);
}

// "a;b;;c" without the empty pieces.
std::vector<VString> SplitPieces(const VString& text, char16_t separator) {
  // Leading, trailing and doubled separators all produce no piece, and empty text gives an empty
  // vector. Example: ";a;;b;" gives "a" and "b".
  std::vector<VString> pieces;
  std::u16string_view rest = text.View();
  while (!rest.empty()) {
    size_t at = rest.find(separator);
    std::u16string_view piece = rest.substr(0, at);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (at == std::u16string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return pieces;
}

sLONG ToLong(const VString& text) {
  std::string bytes = text.ToUTF8();
  try {
    // std::stol skips leading spaces and ignores trailing text, so "12abc" gives 12. Text that
    // does not start with a number, or that is out of range, throws and gives 0.
    return sLONG(std::stol(bytes));
  } catch (...) {
    return 0;
  }
}

std::string WithSlash(std::string path) {
  // Empty text stays empty rather than becoming the root "/".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path;
}

// The canonical form of a folder path: absolute, "." and ".." resolved, symbolic links followed as far
// as the path exists, "/" at the end.
std::string CanonicalFolder(const std::string& path) {
  if (path.empty()) return path;
  std::error_code error;
  // weakly_canonical follows the part of the path that exists and normalises the rest. On error
  // the path is only normalised lexically, without touching the file system.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
  if (error) resolved = std::filesystem::path(path).lexically_normal();
  // The trailing "/" lets IsSameOrAncestor compare whole components: "/a/web/" is not a prefix of
  // "/a/website/".
  return WithSlash(resolved.string());
}

// True when folder is inner or holds it, compared by whole path components.
bool IsSameOrAncestor(const std::string& folder, const std::string& inner) {
  // Both inputs come from CanonicalFolder and end in "/", so a prefix match means
  // same-or-ancestor. Either path being empty gives false.
  return !folder.empty() && !inner.empty() && inner.compare(0, folder.size(), folder) == 0;
}

std::string ReadFile(const std::string& path) {
  std::string content;
  // The result of ReadWholeFile is ignored; SetCertificatesFolder checks the content for PEM
  // markers instead.
  kelp::ReadWholeFile(path, content);
  return content;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Key paths

VString SettingsWeb::GetFamilyPath() {
  // The vendor domain prefix followed by "/web/standalone_server"; the remote family differs only
  // in its last part.
  return VString(std::u16string_view(kQ7VendorDomainPrefix)) + VString("/web/standalone_server");
}

VString SettingsWebOnRemote::GetFamilyPath() {
  return VString(std::u16string_view(kQ7VendorDomainPrefix)) + VString("/web/remote");
}

VValueBag* WebPreferences::GetGroup(VPreferences* preferences, const VString& path, bool create) {
  // Null preferences, or preferences without a bag, give null whether or not create is set.
  if (!preferences || !preferences->GetBag()) return nullptr;
  VValueBag* bag = preferences->GetBag();
  // The path is split on "/" with empty steps dropped, so "/a//b/" walks a, then b.
  for (const VString& step : SplitPieces(path, u'/')) {
    VValueBag* next = bag->GetUniqueElement(step);
    if (!next) {
      if (!create) return nullptr;
      // Adopt takes the reference returned by RetainUniqueElement and releases it at once. The new
      // element stays owned by its parent bag and is fetched again on the next line.
      VRefPtr<VValueBag>::Adopt(bag->RetainUniqueElement(step, true));
      next = bag->GetUniqueElement(step);
    }
    bag = next;
  }
  return bag;
}

// ---------------------------------------------------------------------------------------------------
// VWebLogBackupSettings

sLONG VWebLogBackupSettings::GetBackupMode() const { StLocker locker(fLock); return fMode; }
sLONG VWebLogBackupSettings::GetLogMaxSize() const { StLocker locker(fLock); return fLogMaxSize; }
sLONG VWebLogBackupSettings::GetFrequency() const { StLocker locker(fLock); return fFrequency; }
sLONG VWebLogBackupSettings::GetStartingTime() const { StLocker locker(fLock); return fStartingTime; }
const std::map<sLONG, sLONG>& VWebLogBackupSettings::GetDaysHoursMap() const { StLocker locker(fLock); return fDaysHours; }
void VWebLogBackupSettings::SetBackupMode(sLONG mode) { StLocker locker(fLock); fMode = mode; }
void VWebLogBackupSettings::SetLogMaxSize(sLONG size) { StLocker locker(fLock); fLogMaxSize = size; }
void VWebLogBackupSettings::SetFrequency(sLONG frequency) { StLocker locker(fLock); fFrequency = frequency; }
void VWebLogBackupSettings::SetStartingTime(sLONG time) { StLocker locker(fLock); fStartingTime = time; }
void VWebLogBackupSettings::SetDaysHoursMap(const std::map<sLONG, sLONG>& map) { StLocker locker(fLock); fDaysHours = map; }

namespace {
// Indexed by mode minus 2: mode 2 is hourly, 3 daily, 4 weekly and 5 monthly. Mode 1 rotates by
// size under the key "size", and mode 0 has no schedule.
constexpr const char* kBackupModeKeys[] = {"hourly", "daily", "weekly", "monthly"};  // modes 2 to 5
}

void VWebLogBackupSettings::Load(VPreferences* preferences, bool remote) {
  StLocker locker(fLock);
  const VValueBag* bag = Group(preferences, FamilyOf(remote), "/log/backup");
  // The map is cleared first, so days from an earlier load do not survive.
  fDaysHours.clear();
  fMode = ReadLong(bag, "mode", 0);
  VString text;
  if (fMode == 1) {
    // Mode 1 rotates by size, with a default of 1048576 bytes.
    fLogMaxSize = ReadLong(bag, "size", 1048576);
  } else if (fMode >= 2 && fMode <= 5) {
    static constexpr const char* kStandaloneDefaults[] = {"12;0", "7;0", "1;{0;0}", "1;1;0"};
    text = ReadText(bag, kBackupModeKeys[fMode - 2], VString(remote ? "" : kStandaloneDefaults[fMode - 2]));
  }
  if (!text.IsEmpty()) {
    std::vector<VString> pieces = SplitPieces(text, u';');
    // Text with fewer than two pieces is ignored entirely.
    if (pieces.size() >= 2) {
      fFrequency = ToLong(pieces[0]);
      // Modes 2 and 3 hold "frequency;starting time", and modes 4 and 5 hold the frequency
      // followed by day;hour pairs. The weekly default "1;{0;0}" splits into "1", "{0" and "0}",
      // and ToLong reads both "{0" and "0}" as 0, so day 0 gets hour 0.
      if (fMode <= 3) {
        fStartingTime = ToLong(pieces[1]);
      } else {
        // An odd piece at the end has no hour: it is dropped.
        for (size_t i = 1; i + 1 < pieces.size(); i += 2) fDaysHours[ToLong(pieces[i])] = ToLong(pieces[i + 1]);
      }
    }
  }
  // A stored size of zero or below falls back to 1048576 bytes.
  if (fMode == 1 && fLogMaxSize <= 0) fLogMaxSize = 1048576;
  // A weekly or monthly schedule with no day at all is turned off (mode 0).
  if ((fMode == 4 || fMode == 5) && fDaysHours.empty()) fMode = 0;
}

// Builds the text that Load parses. Modes 2 and 3 give "frequency;start". Modes 4 and 5 give the
// frequency, then day;hour pairs in ascending day order from the std::map; frequency 1 with {1:3,
// 5:22} gives "1;1;3;5;22". Any other mode gives empty text.
VString VWebLogBackupSettings::GetModeText() const {
  StLocker locker(fLock);
  std::string text;
  if (fMode == 2 || fMode == 3) {
    text = std::to_string(fFrequency) + ";" + std::to_string(fStartingTime);
  } else if (fMode == 4 || fMode == 5) {
    text = std::to_string(fFrequency);
    for (const auto& [day, hour] : fDaysHours) text += ";" + std::to_string(day) + ";" + std::to_string(hour);
  }
  return VString(text);
}

void VWebLogBackupSettings::Save(VPreferences* preferences, bool standalone, bool) {
  StLocker locker(fLock);
  // FamilyOf takes "remote", so standalone is negated. The third parameter is unused.
  VString family = FamilyOf(!standalone);
  Write(preferences, family, "/log/backup", "mode", fMode);
  if (fMode == 1) {
    Write(preferences, family, "/log/backup", "size", fLogMaxSize);
  } else if (fMode >= 2 && fMode <= 5) {
    // Only the key of the current mode is written, and the keys of other modes keep their stored
    // values.
    Write(preferences, family, "/log/backup", kBackupModeKeys[fMode - 2], GetModeText());
  } else {
    // Mode 0, or any unknown mode, writes size 0 and empties all four schedule texts.
    Write(preferences, family, "/log/backup", "size", sLONG(0));
    for (const char* key : kBackupModeKeys) Write(preferences, family, "/log/backup", key, VString());
  }
}

namespace {

// An older XML preference document, read with the locked-down reader.
struct VXmlPrefs {
  VXMLElement fDocument;
  bool InitFromXml(const char* bytes, size_t length, bool) {
    StErrorContextInstaller quiet(false);
    // Succeeds only when ReadXMLTree returns 0. The third parameter is unused.
    return ReadXMLTree(std::string_view(bytes, length), VString("preferences"), fDocument) == 0;
  }
  const VXMLElement& GetDocument() const { return fDocument; }
};

// The element at a slash path of an older XML preference document ("/PreferencesQ7/A/B"); the first
// step names the document element itself.
const VXMLElement* FindXMLNode(const VXMLElement& document, std::string_view path) {
  std::vector<VString> steps = SplitPieces(VString(path), u'/');
  // The first step must equal the document element's name. At each later step only the first child
  // with that name is followed: "/PreferencesQ7/A/B" needs the root PreferencesQ7, its first child
  // A, then A's first child B.
  if (steps.empty() || document.fName != steps[0]) return nullptr;
  const VXMLElement* node = &document;
  for (size_t i = 1; i < steps.size() && node; ++i) {
    const VXMLElement* found = nullptr;
    for (const auto& child : node->fChildren)
      if (child.fName == steps[i]) {
        found = &child;
        break;
      }
    node = found;
  }
  return node;
}

// The node's text read as an integer; out unchanged when the node is missing.
void GetNodeLong(const VXmlPrefs& prefs, std::string_view path, sLONG& out) {
  // The text goes through ToLong, so text that is present but not numeric sets 0 rather than
  // leaving out unchanged.
  if (const VXMLElement* node = FindXMLNode(prefs.GetDocument(), path)) out = ToLong(node->fText);
}

void GetNodeBool(const VXmlPrefs& prefs, std::string_view path, bool& out) {
  if (const VXMLElement* node = FindXMLNode(prefs.GetDocument(), path)) {
    VString text = node->fText;
    // "true" in any case is true, and so is any text whose leading number is non-zero. "false",
    // "no" and "0" all give false.
    out = EqualASCIINoCase(text.View(), u"true") || ToLong(text) != 0;
  }
}

}  // namespace

void VWebLogBackupSettings::LoadFromXMLPrefs(const char* buffer, sLONG length) {
  // Without bytes the fields keep their current values.
  if (!buffer || length <= 0) return;
  VXmlPrefs prefs;
  // The document is parsed before fLock is taken, so the lock is not held during parsing.
  if (!prefs.InitFromXml(buffer, size_t(length), false)) return;
  StLocker locker(fLock);
  constexpr std::string_view kBase = "/PreferencesQ7/LogFileBackup/Settings/";
  auto at = [&](std::string_view rest) { return std::string(kBase) + std::string(rest); };
  // A missing BackupCriteria node leaves fMode as it was. Missing nodes below likewise leave their
  // fields as they were, and fDaysHours is not cleared here.
  GetNodeLong(prefs, at("Advanced/BackupCriteria"), fMode);
  switch (fMode) {
    case 1: GetNodeLong(prefs, at("Advanced/LogFileSize"), fLogMaxSize); break;
    case 2:
      GetNodeLong(prefs, at("Scheduler/Hourly/Every"), fFrequency);
      GetNodeLong(prefs, at("Scheduler/Hourly/StartingAt"), fStartingTime);
      break;
    case 3:
      GetNodeLong(prefs, at("Scheduler/Daily/Every"), fFrequency);
      GetNodeLong(prefs, at("Scheduler/Daily/Hour"), fStartingTime);
      break;
    case 4: {
      GetNodeLong(prefs, at("Scheduler/Weekly/Every"), fFrequency);
      // Day numbers run Sunday 0, Monday 1 through Saturday 6, the numbers kept in the day;hour
      // text.
      static constexpr std::pair<const char*, sLONG> kDays[] = {{"Monday", 1}, {"Tuesday", 2}, {"Wednesday", 3},
                                                                {"Thursday", 4}, {"Friday", 5}, {"Saturday", 6},
                                                                {"Sunday", 0}};
      for (const auto& [name, day] : kDays) {
        bool save = false;
        GetNodeBool(prefs, at("Scheduler/Weekly/") + name + "/Save", save);
        // Only days whose Save flag reads true get an entry. A missing Hour node gives hour 0.
        if (!save) continue;
        sLONG hour = 0;
        GetNodeLong(prefs, at("Scheduler/Weekly/") + name + "/Hour", hour);
        fDaysHours[day] = hour;
      }
      break;
    }
    case 5: {
      GetNodeLong(prefs, at("Scheduler/Monthly/Every"), fFrequency);
      sLONG day = 0, hour = 0;
      GetNodeLong(prefs, at("Scheduler/Monthly/Day"), day);
      GetNodeLong(prefs, at("Scheduler/Monthly/Hour"), hour);
      // Monthly keeps a single entry, and a missing Day node uses day 0 as the key.
      fDaysHours[day] = hour;
      break;
    }
    // Any other mode reads no further node.
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------------
// Log tokens

namespace {

// written is the name put into saved token text, and accepted lists other spellings recognised on
// reading.
struct TokenNames {
  const char* written;
  std::vector<const char*> accepted;
};

// Indexed directly by token number, so the order of the entries must match the EHTTPServerLogToken
// values.
const TokenNames kTokenNames[kLOG_TOKEN_COUNT] = {
    {"DATE", {"date"}},
    {"TIME", {"time"}},
    {"HOST-NAME", {"host-name"}},
    {"URL", {"url"}},
    {"PATH_ARGS", {"path_args", "path-args"}},
    {"SEARCH_ARGS", {"search_args"}},
    {"METHOD", {"method"}},
    {"CS-URI", {"cs-uri"}},
    {"BYTES_SENT", {"bytes_sent", "bytes-sent"}},
    {"TIME-TAKEN", {"time-taken", "transfer_time", "transfer-time"}},
    {"AGENT", {"agent"}},
    {"USER", {"user"}},
    {"REFERER", {"referer"}},
    {"CONNECTION_ID", {"connection-id", "CONNECTION_ID"}},
    {"SC-STATUS", {"sc-status", "status"}},
    {"C-IP", {"c-ip"}},
    {"CS-CDNS", {"cs-cdns", "c-dns"}},
    {"CS-URI-STEM", {"cs-uri-stem"}},
    {"CS-URI-QUERY", {"cs-uri-query"}},
    {"CS(HOST)", {"cs(host)"}},
    {"CS(REFERER)", {"cs(referer)"}},
    {"CS(USER-AGENT)", {"cs(user-agent)"}},
    {"CS(COOKIE)", {"cs(cookie)"}},
    {"CS-SIP", {"cs-sip"}},
    {"BYTES_RECEIVED", {"bytes_received", "bytes-received"}},
    {"RFC-931", {"rfc-931"}},
    {"HTTP-REQUEST", {"http-request"}},
};

// Older token documents: the tokens of formats 3 and 4, each 0 to 26.
void LoadTokensFromXML(const char* buffer, sLONG length, EHTTPServerLogFormat format, VectorOfLogToken& list) {
  // The list is cleared first, so every early return leaves it empty.
  list.clear();
  // Only formats 3 and 4 carry tokens: format 3 reads the ELF nodes and format 4 the WLF nodes.
  if (!buffer || length <= 0 || (format != 3 && format != 4)) return;
  VXmlPrefs prefs;
  if (!prefs.InitFromXml(buffer, size_t(length), false)) return;
  sLONG count = 0;
  GetNodeLong(prefs, format == 3 ? "/PreferencesQ7/LogFileTokens/NbELFToken" : "/PreferencesQ7/LogFileTokens/NbWLFToken",
              count);
  std::string prefix = format == 3 ? "/PreferencesQ7/LogFileTokens/ELF/Token_" : "/PreferencesQ7/LogFileTokens/WLF/Token_";
  // Reads Token_1 to Token_count. A missing count node gives no tokens, and missing or
  // out-of-range tokens are skipped.
  for (sLONG i = 1; i <= count; ++i) {
    sLONG token = -1;
    GetNodeLong(prefs, prefix + std::to_string(i), token);
    if (token >= 0 && token < kLOG_TOKEN_COUNT) list.push_back(token);
  }
}

}  // namespace

VString VWebSettings::GetLogTokenName(EHTTPServerLogToken token) {
  // A token outside 0 to kLOG_TOKEN_COUNT - 1 gives empty text.
  if (token < 0 || token >= kLOG_TOKEN_COUNT) return VString();
  return VString(kTokenNames[token].written);
}

EHTTPServerLogToken VWebSettings::GetLogTokenFromName(const VString& name) {
  for (sLONG token = 0; token < kLOG_TOKEN_COUNT; ++token) {
    // ASCII comparison without case: the written name first, then each alternative spelling. The
    // first token in table order wins, and -1 means no match.
    if (EqualASCIINoCase(name.View(), VString(kTokenNames[token].written).View())) return token;
    for (const char* accepted : kTokenNames[token].accepted)
      if (EqualASCIINoCase(name.View(), VString(accepted).View())) return token;
  }
  return -1;
}

VString VWebSettings::GetLogTokensText(const VectorOfLogToken& tokens) {
  VString text;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Names are joined with ";", for example "DATE;TIME;URL".
    if (i > 0) text.AppendUTF8(";");
    text.AppendString(GetLogTokenName(tokens[i]));
  }
  return text;
}

VSignalT_0& VWebSettings::GetSignal_LogSettingsChanged() {
  // A function-local static, created on the first call and shared by every caller.
  static VSignalT_0 signal;
  return signal;
}

// The pool bounds are process-wide atomics, so they are the same whichever settings object is
// asked.
sLONG VWebSettings::GetWebPoolMin() { return sWebPoolMin; }
sLONG VWebSettings::GetWebPoolMax() { return sWebPoolMax; }
void VWebSettings::SetWebPoolMin(sLONG value) { sWebPoolMin = value; }
void VWebSettings::SetWebPoolMax(sLONG value) { sWebPoolMax = value; }

// ---------------------------------------------------------------------------------------------------
// VWebSettings: construction and environment

VWebSettings::VWebSettings() = default;
VWebSettings::~VWebSettings() = default;

VWebSettings& VWebSettings::Get() {
  // The first call constructs it. Initialisation of a function-local static is thread-safe in
  // C++11 and later.
  static VWebSettings* settings = new VWebSettings();  // lives until the program ends
  return *settings;
}

// Clears every lock mark, so the unlocked setters used by the loaders apply again. It also drops
// the client chain and rebuilds it from the database folder when that is known.
void VWebSettings::Init() {
  StLocker locker(fLock);
  fIndexPageLocked = fWebFolderLocked = fMaxIncomingLocked = false;
  fWebProcessTimeoutLocked = fSessionTimeoutLocked = false;
  fCertificatesFolder.Clear();
  fClientKeyPEM.clear();
  fClientCertificatePEM.clear();
  RetainCertificatesFolder();
}

void VWebSettings::SetEnvironment(const VWebSettingsEnvironment& environment) {
  StLocker locker(fLock);
  fEnvironment = environment;
  // Folders get a trailing "/", so RetainCertificatesFolder can append a name directly.
  if (!fEnvironment.databaseFolder.IsEmpty())
    fEnvironment.databaseFolder = VString(WithSlash(fEnvironment.databaseFolder.ToUTF8()));
  if (!fEnvironment.dataFolder.IsEmpty()) fEnvironment.dataFolder = VString(WithSlash(fEnvironment.dataFolder.ToUTF8()));
}

VWebSettingsEnvironment VWebSettings::GetEnvironment() const {
  StLocker locker(fLock);
  return fEnvironment;
}

VString VWebSettings::_FamilyPath() const { return FamilyOf(fEnvironment.remoteClient); }

// ---------------------------------------------------------------------------------------------------
// Accessors

#define Q7_LOCKED_GET(Type, Name, Member) \
  Type VWebSettings::Get##Name() const {  \
    StLocker locker(fLock);               \
    return Member;                        \
  }
// Each generated accessor holds fLock around one read or one assignment. Setters with bounds or
// side effects are written out below.
#define Q7_LOCKED_SET(Type, Name, Member) \
  void VWebSettings::Set##Name(Type value) { \
    StLocker locker(fLock);               \
    Member = value;                       \
  }

// Each line defines one accessor named Get or Set followed by the second argument.
Q7_LOCKED_GET(sLONG, HTTPCompressionLevel, fCompressionLevel)
Q7_LOCKED_GET(sLONG, HTTPCompressionMinThreshold, fCompressionMinThreshold)
Q7_LOCKED_GET(sLONG, HTTPCompressionMaxThreshold, fCompressionMaxThreshold)
Q7_LOCKED_GET(sLONG, DefaultCharSet, fDefaultCharSet)
Q7_LOCKED_SET(sLONG, DefaultCharSet, fDefaultCharSet)
Q7_LOCKED_GET(sLONG, KeepAliveMaxRequest, fKeepAliveMaxRequests)
Q7_LOCKED_GET(const VString&, ListeningIPAddress, fListeningIPAddress)
Q7_LOCKED_GET(sLONG, HTTPSPortNumber, fHTTPSPort)
Q7_LOCKED_GET(bool, AllowQ7SyncURLs, fAllowQ7Sync)
Q7_LOCKED_GET(bool, AllowSSL, fAllowSSL)
Q7_LOCKED_GET(bool, UseKeepAlive, fUseKeepAlive)
Q7_LOCKED_GET(sLONG, KeepAliveTimeout, fKeepAliveTimeout)
Q7_LOCKED_GET(bool, RemoveSlash, fRemoveSlash)
Q7_LOCKED_GET(sLONG, GenericUser, fGenericUser)
Q7_LOCKED_GET(EWebAuthentificationMethod, AuthentificationMethod, fAuthentication)
Q7_LOCKED_SET(EWebAuthentificationMethod, AuthentificationMethod, fAuthentication)
Q7_LOCKED_GET(bool, UseQ7Passwords, fUseQ7Passwords)
Q7_LOCKED_SET(bool, UseQ7Passwords, fUseQ7Passwords)
Q7_LOCKED_GET(bool, AllowBasicWithoutTLS, fAllowBasicWithoutTLS)
Q7_LOCKED_SET(bool, AllowBasicWithoutTLS, fAllowBasicWithoutTLS)
Q7_LOCKED_GET(sLONG, MaxWebProcessesCount, fMaxWebProcesses)
Q7_LOCKED_GET(bool, SendExtendedCharacters, fSendExtended)
Q7_LOCKED_SET(bool, SendExtendedCharacters, fSendExtended)
Q7_LOCKED_GET(bool, SOAPClientUseKeepAlive, fSOAPClientKeepAlive)
Q7_LOCKED_SET(bool, SOAPClientUseKeepAlive, fSOAPClientKeepAlive)
Q7_LOCKED_GET(uLONG8, MaxIncomingDataSize, fMaxIncomingDataSize)
Q7_LOCKED_GET(bool, UseAutomaticSessions, fAutomaticSessions)
Q7_LOCKED_GET(sLONG, MaxSessions, fMaxSessions)
Q7_LOCKED_GET(sLONG, WebProcessTimeout, fWebProcessTimeout)
Q7_LOCKED_GET(sLONG, SessionTimeout, fSessionTimeout)
Q7_LOCKED_GET(const VString&, SessionCookieName, fSessionCookieName)
Q7_LOCKED_GET(const VString&, SessionCookieDomainName, fSessionCookieDomain)
Q7_LOCKED_SET(const VString&, SessionCookieDomainName, fSessionCookieDomain)
Q7_LOCKED_GET(const VString&, SessionCookiePath, fSessionCookiePath)
Q7_LOCKED_SET(const VString&, SessionCookiePath, fSessionCookiePath)
Q7_LOCKED_GET(bool, UsePreemptiveQ7Processes, fPreemptive)
Q7_LOCKED_SET(bool, UsePreemptiveQ7Processes, fPreemptive)
Q7_LOCKED_GET(bool, AutomaticallyFillVariables, fFillVariables)
Q7_LOCKED_SET(bool, AutomaticallyFillVariables, fFillVariables)
Q7_LOCKED_GET(bool, EnableIPAddressValidation, fIPAddressValidation)
Q7_LOCKED_SET(bool, EnableIPAddressValidation, fIPAddressValidation)
Q7_LOCKED_GET(bool, EnableCache, fEnableCache)
Q7_LOCKED_GET(sLONG8, CacheMaxSize, fCacheMaxSize)
Q7_LOCKED_GET(sLONG8, CachedObjectMaxSize, fCachedObjectMaxSize)
Q7_LOCKED_GET(bool, RESTLaunchOnStartup, fRESTAtLaunch)
Q7_LOCKED_GET(const VString&, RESTPrefix, fRESTPrefix)
Q7_LOCKED_SET(const VString&, RESTPrefix, fRESTPrefix)
Q7_LOCKED_GET(sLONG, RESTAccessGroup, fRESTAccessGroup)
Q7_LOCKED_SET(sLONG, RESTAccessGroup, fRESTAccessGroup)
Q7_LOCKED_GET(const VString&, IndexPageName, fIndexPageName)
Q7_LOCKED_GET(const VString&, WebFolderPath, fWebFolderPath)
Q7_LOCKED_GET(uLONG, DebugLogOptions, fDebugLogOptions)
Q7_LOCKED_GET(sLONG, LogMaxNumberToKeep, fLogMaxNumberToKeep)
Q7_LOCKED_SET(sLONG, LogMaxNumberToKeep, fLogMaxNumberToKeep)
Q7_LOCKED_GET(EHTTPServerLogFormat, LogFormat, fLogFormat)
Q7_LOCKED_GET(const VectorOfLogToken&, LogTokens, fLogTokens)
#undef Q7_LOCKED_GET
#undef Q7_LOCKED_SET

void VWebSettings::SetHTTPCompressionLevel(sLONG level) {
  StLocker locker(fLock);
  // Keeps -1 or 1 to 9; anything else becomes 1, so both 0 and 12 give 1.
  fCompressionLevel = (level == -1 || (level >= 1 && level <= 9)) ? level : 1;
}

void VWebSettings::SetHTTPCompressionMinThreshold(sLONG threshold) {
  StLocker locker(fLock);
  // The minimum threshold never goes below 1024: 500 gives 1024.
  fCompressionMinThreshold = std::max<sLONG>(threshold, 1024);
}

void VWebSettings::SetListeningIPAddress(const VString& address) {
  StLocker locker(fLock);
  fListeningIPAddress = address;
}

void VWebSettings::SetListeningIPAddress(uBYTE a, uBYTE b, uBYTE c, uBYTE d) {
  SetListeningIPAddress(VString(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                                std::to_string(d)));
}

sLONG VWebSettings::GetListeningPortNumber(bool client) const {
  StLocker locker(fLock);
  // The client flag or a remote-client environment selects the process-wide sClientPort instead of
  // fPort.
  return (client || fEnvironment.remoteClient) ? sClientPort.load() : fPort;
}

void VWebSettings::SetListeningPortNumber(sLONG port, bool client) {
  // Ports outside 0 to 65535 are ignored, and 0 means the default 80.
  if (port < 0 || port > 65535) return;
  if (port == 0) port = 80;
  StLocker locker(fLock);
  if (client || fEnvironment.remoteClient)
    sClientPort = port;
  else
    fPort = port;
}

bool VWebSettings::GetIsServerAutostart() const {
  StLocker locker(fLock);
  return fEnvironment.remoteClient ? sClientAutostart.load() : fAutostart;
}

void VWebSettings::SetIsServerAutostart(bool autostart) {
  StLocker locker(fLock);
  if (fEnvironment.remoteClient)
    sClientAutostart = autostart;
  else
    fAutostart = autostart;
}

void VWebSettings::SetHTTPSPortNumber(sLONG port) {
  if (port < 0 || port > 65535) return;
  StLocker locker(fLock);
  // Same range check as the listening port, with 0 meaning 443.
  fHTTPSPort = port == 0 ? 443 : port;
}

void VWebSettings::SetGenericUser(sLONG user) {
  // 0 is ignored, so the previous generic user stays.
  if (user == 0) return;
  StLocker locker(fLock);
  fGenericUser = user;
}

void VWebSettings::SetMaxWebProcessesCount(sLONG count) {
  StLocker locker(fLock);
  // Clamped to 10 to 32000, so 5 gives 10. The session limit is then lowered to match.
  fMaxWebProcesses = std::clamp<sLONG>(count, 10, 32000);
  if (fMaxSessions > fMaxWebProcesses) fMaxSessions = fMaxWebProcesses;
}

void VWebSettings::SetMaxSessions(sLONG count) {
  StLocker locker(fLock);
  // Zero or below means 100. The two setters pull each other down, so the one called last sets the
  // common cap: sessions 50 after processes 100 leaves both at 50.
  fMaxSessions = count <= 0 ? 100 : count;
  if (fMaxWebProcesses > fMaxSessions) fMaxWebProcesses = fMaxSessions;
}

void VWebSettings::SetMaxIncomingDataSize(uLONG8 size, bool lock) {
  StLocker locker(fLock);
  // A locked call sets the value and marks it. Later unlocked calls, as the loaders make, are then
  // ignored.
  if (!lock && fMaxIncomingLocked) return;
  // Older preferences store -1 for "no limit": that now means the default limit.
  if (size == uLONG8(-1)) size = kDefaultMaxIncomingDataSize;
  // The limit never goes below 102400 bytes: 50000 gives 102400.
  fMaxIncomingDataSize = std::max<uLONG8>(size, 102400);
  if (lock) fMaxIncomingLocked = true;
  // The value is mirrored to the project settings, capped at INT64_MAX to fit the signed type.
  if (fEnvironment.project)
    fEnvironment.project->GetSettings()->SetMaxIncomingDataSize(sLONG8(std::min<uLONG8>(fMaxIncomingDataSize, INT64_MAX)));
}

bool VWebSettings::GetReuseProcessesInRemote() const {
  StLocker locker(fLock);
  // Always false outside a remote client.
  return fEnvironment.remoteClient && fReuseProcessesInRemote;
}

void VWebSettings::SetUseAutomaticSessions(bool use) {
  StLocker locker(fLock);
  fAutomaticSessions = use;
  // The web sessions (and their purge) come with the session manager; nothing is held here.
}

void VWebSettings::SetWebProcessTimeout(sLONG seconds, bool lock) {
  StLocker locker(fLock);
  if (!lock && fWebProcessTimeoutLocked) return;
  // -1, 0 and positive values are kept; anything below -1 becomes 28800.
  fWebProcessTimeout = seconds < -1 ? 28800 : seconds;
  if (lock) fWebProcessTimeoutLocked = true;
}

void VWebSettings::SetSessionTimeout(sLONG seconds, bool lock) {
  StLocker locker(fLock);
  // A locked web process timeout also blocks unlocked changes to the session timeout.
  if (!lock && (fWebProcessTimeoutLocked || fSessionTimeoutLocked)) return;
  // Positive values and -1 are kept; 0 or anything below -1 becomes 28800.
  fSessionTimeout = (seconds > 0 || seconds == -1) ? seconds : 28800;
  if (lock) fSessionTimeoutLocked = true;
}

void VWebSettings::SetSessionCookieName(const VString& name) {
  StLocker locker(fLock);
  fSessionCookieName = name.IsEmpty() ? VString(kDefaultCookieName) : name;
}

const VString& VWebSettings::GetLogFolderPath() {
  StLocker locker(fLock);
  // Takes the environment's log folder on the first read while empty.
  if (fLogFolderPath.IsEmpty()) fLogFolderPath = fEnvironment.logFolder;
  return fLogFolderPath;
}

const VString& VWebSettings::GetLogFileName() {
  StLocker locker(fLock);
  // Takes "logweb.txt" on the first read while empty.
  if (fLogFileName.IsEmpty()) fLogFileName = VString(kDefaultLogFileName);
  return fLogFileName;
}

void VWebSettings::SetIndexPageName(const VString& name, bool lock) {
  StLocker locker(fLock);
  // An unlocked call after a locked one leaves the page unchanged.
  if (!lock && fIndexPageLocked) return;
  fIndexPageName = name;
  if (lock) fIndexPageLocked = true;
}

VError VWebSettings::CheckWebFolderPath(const VString& path) const {
  StLocker locker(fLock);
  // An empty path is accepted.
  if (path.IsEmpty()) return 0;
  std::string web = CanonicalFolder(path.ToUTF8());
  std::vector<std::string> protectedFolders;
  // The protected folders are the database, data and client certificate folders, plus the SSL
  // certificate folder as stored, not the default filled in by GetSSLCertificatesFolderPath.
  for (const VString* folder : {&fEnvironment.databaseFolder, &fEnvironment.dataFolder, &fCertificatesFolder})
    if (!folder->IsEmpty()) protectedFolders.push_back(CanonicalFolder(folder->ToUTF8()));
  if (!fSSLCertificatesFolderPath.IsEmpty()) protectedFolders.push_back(CanonicalFolder(fSSLCertificatesFolderPath.ToUTF8()));
  // Rejected when the web folder equals or contains a protected folder: "/" contains them all, and
  // "/db/" equals a database folder "/db/".
  for (const std::string& folder : protectedFolders)
    if (IsSameOrAncestor(web, folder)) return VE_WEB_FOLDER_NOT_ALLOWED;
  return 0;
}

VError VWebSettings::SetWebFolderPath(const VString& path, bool lock) {
  StLocker locker(fLock);
  // An unlocked call after a locked one returns 0 and changes nothing.
  if (!lock && fWebFolderLocked) return 0;
  if (VError error = CheckWebFolderPath(path)) {
    // The error is thrown with the path as a parameter and also returned; the web folder stays as
    // it was.
    StThrowError(error).SetParameter(VString("path"), path);
    return error;
  }
  fWebFolderPath = path;
  if (lock) fWebFolderLocked = true;
  return 0;
}

const VString& VWebSettings::GetSSLCertificatesFolderPath() {
  StLocker locker(fLock);
  // Takes the database folder on the first read while empty.
  if (fSSLCertificatesFolderPath.IsEmpty()) fSSLCertificatesFolderPath = fEnvironment.databaseFolder;
  return fSSLCertificatesFolderPath;
}

VString VWebSettings::RetainCertificatesFolder() {
  StLocker locker(fLock);
  // Builds the default only when no folder is set and the database folder is known: "/srv/db/"
  // gives "/srv/db/ClientCertificatesFolder/".
  if (fCertificatesFolder.IsEmpty() && !fEnvironment.databaseFolder.IsEmpty())
    SetCertificatesFolder(fEnvironment.databaseFolder + VString(kClientCertificatesFolder) + VString("/"));
  return fCertificatesFolder;
}

void VWebSettings::SetCertificatesFolder(const VString& folder) {
  StLocker locker(fLock);
  fCertificatesFolder = folder.IsEmpty() ? VString() : VString(WithSlash(folder.ToUTF8()));
  // Both PEM texts are cleared first, so a change of folder never keeps the previous chain.
  fClientKeyPEM.clear();
  fClientCertificatePEM.clear();
  if (fCertificatesFolder.IsEmpty()) return;
  // A chain that cannot be read leaves none: outgoing connections then present no certificate.
  std::string base = fCertificatesFolder.ToUTF8();
  std::string key = ReadFile(base + "key.pem"), certificate = ReadFile(base + "cert.pem");
  // Both files must show PEM markers, "-----BEGIN" in the key and "-----BEGIN CERTIFICATE" in the
  // certificate; otherwise neither is kept.
  if (key.find("-----BEGIN") != std::string::npos && certificate.find("-----BEGIN CERTIFICATE") != std::string::npos) {
    fClientKeyPEM = std::move(key);
    fClientCertificatePEM = std::move(certificate);
  }
}

// Both getters return copies made under the lock.
std::string VWebSettings::GetClientKeyPEM() const { StLocker locker(fLock); return fClientKeyPEM; }
std::string VWebSettings::GetClientCertificatePEM() const { StLocker locker(fLock); return fClientCertificatePEM; }

void VWebSettings::SetDebugLogOptions(uLONG options) {
  StLocker locker(fLock);
  fDebugLogOptions = options;
  // Mirrored to the project settings when there is a project.
  if (fEnvironment.project) fEnvironment.project->GetSettings()->SetDebugLogOptions(sLONG(options));
}

bool VWebSettings::GetEnableTRACE() const {
  StLocker locker(fLock);
  // Always false without a project.
  return fEnvironment.project ? fEnvironment.project->GetSettings()->GetEnableTRACE() : false;
}

void VWebSettings::SetEnableTRACE(bool enable) {
  StLocker locker(fLock);
  if (fEnvironment.project) fEnvironment.project->GetSettings()->SetEnableTRACE(enable);
}

void VWebSettings::SetLogFormat(EHTTPServerLogFormat format) {
  StLocker locker(fLock);
  fLogFormat = format;
  if (fEnvironment.project) fEnvironment.project->GetSettings()->SetLogFormat(format);
}

void VWebSettings::SetLogTokens(const VString& text) {
  StLocker locker(fLock);
  // Empty text, or a format outside 1 to 4, leaves the current tokens untouched.
  // LoadFromPreferences therefore sets the format before the tokens.
  if (text.IsEmpty() || fLogFormat < 1 || fLogFormat > 4) return;
  fLogTokens.clear();
  for (const VString& piece : SplitPieces(text, u';')) {
    EHTTPServerLogToken token = GetLogTokenFromName(piece);
    // Unknown names are dropped.
    if (token >= 0) fLogTokens.push_back(token);
  }
  // The project is updated only when at least one token was recognised.
  if (!fLogTokens.empty() && fEnvironment.project) {
    fEnvironment.project->GetSettings()->SetLogFormat(fLogFormat);
    fEnvironment.project->GetSettings()->SetLogTokens(fLogTokens);
  }
}

// ---------------------------------------------------------------------------------------------------
// Loading

void VWebSettings::LoadFromPreferences(VPreferences* preferences) {
  if (!preferences) return;
  // The preferences lock is held for the whole load. fLock is taken only in short blocks and
  // released around the setters, which take fLock themselves.
  StLocker preferencesLocker(preferences->GetLock());
  bool remote = GetEnvironment().remoteClient;
  VString family = FamilyOf(remote);
  const VValueBag* configuration = Group(preferences, family, "/configuration");
  const VValueBag* filters = Group(preferences, family, "/options/filters");
  const VValueBag* cache = Group(preferences, family, "/options/cache");
  const VValueBag* processes = Group(preferences, family, "/options/web_processes");
  const VValueBag* passwords = Group(preferences, family, "/options/web_passwords");
  const VValueBag* conversion = Group(preferences, family, "/options/text_conversion");
  const VValueBag* keepAlive = Group(preferences, family, "/options/keep_alive");
  const VValueBag* log = Group(preferences, family, "/log");
  const VValueBag* misc = Group(preferences, family, "/misc");
  const VValueBag* rest = Group(preferences, family, "/rest");
  const VValueBag* restAccess = Group(preferences, family, "/rest/access");

  bool enableCache, allowSSL;
  sLONG cacheMaxSize, cachedObjectMaxSize, timeout, format;
  VString tokens;
  {
    StLocker locker(fLock);
    fSendExtended = ReadBool(conversion, "send_extended", false);
    enableCache = ReadBool(cache, "use_q7_web_cache", true);
    cacheMaxSize = ReadLong(cache, "cache_max_size", 524288);
    cachedObjectMaxSize = ReadLong(cache, "cached_object_max_size", 512);
    fUseQ7Passwords = ReadBool(passwords, "with_q7_passwords", false);
    fAllowBasicWithoutTLS = ReadBool(passwords, "allow_basic_without_tls", false);
    // Only 0 to 2 name a method; anything else means none.
    sLONG method = ReadLong(passwords, "kind", 0);
    fAuthentication = (method >= 0 && method <= 2) ? EWebAuthentificationMethod(method) : eWebAuthNone;
  }
  // A stored 0 is ignored by SetGenericUser, so the previous generic user stays.
  SetGenericUser(ReadLong(passwords, "generic_web_user", 0));
  // allowSSL is held until the final locked block and then also passed to SecurityStub.
  allowSSL = ReadBool(configuration, "allow_ssl", true);
  {
    StLocker locker(fLock);
    fAllowQ7Sync = ReadBool(filters, "allow_q7sync_urls", false);
  }
  SetIsServerAutostart(ReadBool(configuration, "publish_at_startup", false));
  {
    StLocker locker(fLock);
    fUseKeepAlive = ReadBool(keepAlive, "with_keep_alive", true);
    fKeepAliveMaxRequests = ReadLong(keepAlive, "requests_number", 100);
    fKeepAliveTimeout = ReadLong(keepAlive, "timeout", 15);
    fRemoveSlash = ReadBool(misc, "remove_slash", false);
    fRESTAtLaunch = ReadBool(rest, "launch_at_startup", false);
  }
  const VValueBag* soapServer = Group(preferences, family, "/webservices/server");
  SetAllowSoapServer(ReadBool(soapServer, "allow_requests", true));
  VString soapName = ReadText(soapServer, "name", VString(kDefaultSoapServiceName));
  VString soapNamespace = ReadText(soapServer, "name_space", VString(kDefaultSoapNamespace));
  VString soapPrefix = ReadText(Group(preferences, family, "/webservices/client"), "wizard_method_prefix",
                                VString(kDefaultSoapWizardPrefix));
  // An empty stored text also gets the default, not only a missing key.
  SetSoapServiceName(soapName.IsEmpty() ? VString(kDefaultSoapServiceName) : soapName);
  SetSoapNamespace(soapNamespace.IsEmpty() ? VString(kDefaultSoapNamespace) : soapNamespace);
  SetSoapWizardPrefix(soapPrefix.IsEmpty() ? VString(kDefaultSoapWizardPrefix) : soapPrefix);
  // Only a missing key gives "rest"; an empty stored prefix is kept empty.
  SetRESTPrefix(ReadText(rest, "rest_prefix", VString("rest")));
  {
    StLocker locker(fLock);
    fRESTAccessGroup = ReadLong(restAccess, "read_write", 0);
  }
  timeout = ReadLong(processes, "timeout_for_inactives", 480);
  SetWebPoolMin(ReadLong(processes, "pool_min", 0));
  SetWebPoolMax(ReadLong(processes, "pool_max", 10));
  // Clamped to 10 to 32000 by the setter, which may also lower the session limit.
  SetMaxWebProcessesCount(ReadLong(processes, "max_concurrent", 100));
  // Format and tokens are held back until SetLogFormat and SetLogTokens run in that order near the
  // end.
  format = ReadLong(log, "format", 0);
  tokens = ReadText(log, "tokens", VString());
  SetUseAutomaticSessions(ReadBool(configuration, "automatic_session_management", true));
  {
    StLocker locker(fLock);
    fReuseProcessesInRemote = ReadBool(configuration, "reuse_context", true);
    fFillVariables = ReadBool(misc, "automatic_variables_management", false);
    // Preemptive web processes are read from the stand-alone family in both modes.
    fPreemptive = ReadBool(Group(preferences, SettingsWeb::GetFamilyPath(), "/options/web_processes"), "preemptive", false);
  }
  // 480 minutes gives 28800 seconds, and any negative value gives -1. The call is unlocked, so a
  // locked timeout stays.
  SetWebProcessTimeout(timeout < 0 ? -1 : timeout * 60, false);
  VString charSetName = ReadText(conversion, "standard_set", VString("UTF-8"));
  sLONG charSet = charSetName.IsEmpty() ? kDefaultCharSetUTF8 : VTextConverters::GetCharSetFromName(charSetName);
  SetDefaultCharSet(charSet > 0 ? charSet : kDefaultCharSetUTF8);
  {
    StLocker locker(fLock);
    fEnableCache = enableCache;
    // The preferences count in kilobytes, with the 32-bit product of the older settings.
    fCacheMaxSize = sLONG8(sLONG(uLONG(cacheMaxSize) * 1024u));
    fCachedObjectMaxSize = sLONG8(sLONG(uLONG(cachedObjectMaxSize) * 1024u));
    fAllowSSL = allowSSL;
  }
  SecurityStub::SetSecurityForWebServer(allowSSL);
  SetLogFormat(format);
  SetLogTokens(tokens);
  // The backup settings load under their own lock after these.
  fLogBackup.Load(preferences, remote);
  sLONG maximum = GetMaxWebProcessesCount();
  // The pool maximum is capped by the maximum web process count, and the pool minimum is capped by
  // the same value. With max_concurrent 5 the clamp gives 10, so pool_max 20 becomes 10.
  if (maximum > 0 && maximum < GetWebPoolMax()) {
    SetWebPoolMax(maximum);
    if (GetWebPoolMin() > maximum) SetWebPoolMin(maximum);
  }
  // The environment's older limit is passed unlocked, so a locked limit stays; -1 turns into the
  // default limit.
  SetMaxIncomingDataSize(uLONG8(GetEnvironment().legacyMaxIncomingDataSize), false);
  // Fills in the default cookie name when none is set.
  if (GetSessionCookieName().IsEmpty()) SetSessionCookieName(VString());
}

void VWebSettings::LoadListeningPortsSettings(VPreferences* preferences) {
  if (!preferences) return;
  StLocker preferencesLocker(preferences->GetLock());
  const VValueBag* configuration = Group(preferences, _FamilyPath(), "/configuration");
  // Default 80, with 0 turned into 80 and out-of-range ports ignored. false lets the environment
  // decide between the client port and fPort.
  SetListeningPortNumber(ReadLong(configuration, "port_number", 80), false);
  SetHTTPSPortNumber(ReadLong(configuration, "https_port_number", 443));
}

void VWebSettings::LoadListeningAddressSetting(VPreferences* preferences) {
  if (!preferences) return;
  StLocker preferencesLocker(preferences->GetLock());
  VString address = ReadText(Group(preferences, _FamilyPath(), "/configuration"), "listening_address", VString());
  std::string text = address.ToUTF8();
  if (text.empty() || text == "0.0.0.0" || text == "::" || text == "[::]") address = VString("0.0.0.0");
  SetListeningIPAddress(address);
}

void VWebSettings::LoadVirtualHostSettings(VPreferences* preferences) {
  if (!preferences) return;
  StLocker preferencesLocker(preferences->GetLock());
  VString root(SettingsWeb::Hosts::kDEFAULT_HOST_ROOT), page(SettingsWeb::Hosts::kDEFAULT_HOST_PAGE);
  if (const VValueBag* hosts = Group(preferences, _FamilyPath(), "/configuration/hosts")) {
    const VBagArray* list = hosts->GetElements(VString("host"));
    if (list && !list->empty()) {
      // Only the first host element is read.
      const VValueBag* host = (*list)[0].Get();
      VString text;
      // An empty html_root keeps the default root. An empty home_page replaces the default page,
      // and with no page pieces the root and page below are then used as they stand.
      if (host->GetString(VString("html_root"), text) && !text.IsEmpty()) root = text;
      if (host->GetString(VString("home_page"), text)) page = text;
    }
  }
  std::vector<VString> parts;
  // Pieces of the page are trimmed of spaces. All but the last become subfolders of the root, and
  // the last is the page: "sub/index.html" gives folder root/sub and page "index.html".
  for (const VString& part : SplitPieces(page, u'/')) {
    std::u16string_view trimmed = part.View();
    while (!trimmed.empty() && trimmed.front() == u' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == u' ') trimmed.remove_suffix(1);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
  }
  // When the page gives no piece, the root is passed on exactly as stored, not resolved.
  if (!parts.empty()) {
    std::string base = GetEnvironment().databaseFolder.ToUTF8();
    std::string text = root.ToUTF8();
    std::filesystem::path folder;
    if (text.empty()) {
      // Never the database folder itself: its files would be served.
      folder = std::filesystem::path(base) / SettingsWeb::Hosts::kDEFAULT_HOST_ROOT;
    } else if (text[0] != '.' && text[0] == '/') {
      // A path starting with "/" is used as it stands.
      folder = text;
    } else if (text[0] != '.' && text.find(':') != std::string::npos) {
      // An older colon-separated full path: its first part names a volume, mounted at the root.
      std::vector<VString> steps = SplitPieces(root, u':');
      folder = "/";
      for (size_t i = 1; i < steps.size(); ++i) folder /= steps[i].ToUTF8();
    } else {
      // databaseFolder ends in "/", so parent_path only drops the empty last element, and relative
      // roots start at the database folder itself. Each leading "../" climbs one level: base
      // "/srv/db/" with "../WebFolder" gives "/srv/WebFolder".
      std::filesystem::path relativeBase = std::filesystem::path(base).parent_path();
      if (text.starts_with("./")) text.erase(0, 2);
      while (text.starts_with("../")) {
        text.erase(0, 3);
        relativeBase = relativeBase.parent_path();
      }
      folder = relativeBase / text;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) folder /= parts[i].ToUTF8();
    page = parts.back();
    // Normalised lexically and ended with "/".
    root = VString(WithSlash(folder.lexically_normal().string()));
  }
  // Both calls are unlocked, so locked values stay. SetWebFolderPath may reject the folder and
  // keep the previous one.
  SetIndexPageName(page, false);
  SetWebFolderPath(root, false);
}

// ---------------------------------------------------------------------------------------------------
// Conversion of older settings

void VWebSettings::ConvertMiscSettings(CPseudoResContainer*, sLONG version1, sLONG version2, VPreferences* preferences) {
  if (!preferences) return;
  StLocker preferencesLocker(preferences->GetLock());
  // Both families are converted whichever one is in use.
  const VString families[] = {SettingsWeb::GetFamilyPath(), SettingsWebOnRemote::GetFamilyPath()};
  for (const VString& family : families) {
    // Files of version1 18 or below get automatic sessions switched off.
    if (version1 <= 18) Write(preferences, family, "/configuration", "automatic_session_management", false);
    // Filling variables from posted form fields stays off on conversion: it lets any request write
    // the process's variables, and it is only switched on by choice.
    if (version2 == 19) {
      // When version2 is 19, the cache flag is rewritten. A missing flag is thereby stored
      // explicitly as off.
      const VValueBag* cache = Group(preferences, family, "/options/cache");
      Write(preferences, family, "/options/cache", "use_q7_web_cache", ReadBool(cache, "use_q7_web_cache", false));
    }
    const VValueBag* configuration = Group(preferences, family, "/configuration");
    sLONG address = 0;
    if (configuration && configuration->GetLong(VString("ip_address"), address)) {
      VString text("0.0.0.0");
      if (address != 0) {
        char buffer[INET_ADDRSTRLEN] = {};
        in_addr raw{htonl(uLONG(address))};
        inet_ntop(AF_INET, &raw, buffer, sizeof buffer);
        text = VString(buffer);
      }
      Write(preferences, family, "/configuration", "listening_address", text);
    }
  }
}

void VWebSettings::ConvertLogSettings(CPseudoResContainer* container, sLONG version1, sLONG, VPreferences* preferences) {
  // Only versions 16 to 18 are converted.
  if (!preferences || version1 < 16 || version1 > 18) return;
  StLocker preferencesLocker(preferences->GetLock());
  const std::pair<bool, sLONG> families[] = {{false, kStandaloneLegacyID}, {true, kRemoteLegacyID}};
  // Returns a copy of the resource's bytes, or empty text when there is no container, no handle or
  // no content.
  auto resource = [&](OsType type, sLONG id) -> std::string {
    if (!container) return std::string();
    int16_t error = 0;
    char** handle = container->GetRes(type, id, &error);
    int64_t size = handle ? gethsize(handle) : 0;
    if (!handle || !*handle || size <= 0) return std::string();
    return std::string(*handle, size_t(size));
  };
  for (const auto& [remote, id] : families) {
    int32_t format = 0;
    // A failed read gives format 0, for which LoadTokensFromXML returns an empty list.
    if (GetPrefData(container, MakeOsType("wlog"), id, &format, sizeof format) != 0) format = 0;
    std::string tokens = resource(MakeOsType("wlto"), id);
    // A family without a token resource is skipped entirely, its format included.
    if (tokens.empty()) continue;
    VectorOfLogToken list;
    LoadTokensFromXML(tokens.data(), sLONG(tokens.size()), format, list);
    // The format is written even when no token survived, and the tokens then become empty text.
    Write(preferences, FamilyOf(remote), "/log", "format", sLONG(format));
    Write(preferences, FamilyOf(remote), "/log", "tokens", GetLogTokensText(list));
  }
  for (const auto& [remote, id] : families) {
    std::string document = resource(MakeOsType("wlbk"), id);
    if (document.empty()) continue;
    // A fresh object per family, so the days of one family do not carry into the other. Save takes
    // standalone, hence !remote.
    VWebLogBackupSettings backup;
    backup.LoadFromXMLPrefs(document.data(), sLONG(document.size()));
    backup.Save(preferences, !remote, true);
  }
}
