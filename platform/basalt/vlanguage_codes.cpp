// Languages: dialect codes over ICU's Windows language-code tables, the environment's preferred
// languages and the localization folders of a dialect.
#include "platform/basalt/vlanguage_codes.h"

#include <unicode/uloc.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfolder.h"

namespace kelp {

namespace {

// The parts of a locale that matter for dialects. Empty parts are absent.
struct LocaleParts {
  std::string fLanguage;  // lower-case ISO 639 code
  std::string fScript;    // title-case ISO 15924 code
  std::string fRegion;    // upper-case ISO 3166 code or UN M.49 number
};

constexpr size_t kMaxTagLength = 64;  // far above any real tag; longer input is not a language

std::string LocaleID(const std::string& language, const std::string& script, const std::string& region) {
  std::string id = language;
  if (!script.empty()) id += "_" + script;
  if (!region.empty()) id += "_" + region;
  return id;
}

// Splits an ICU locale ID; false when ICU refuses it.
bool SplitLocaleID(const char* localeID, LocaleParts& outParts) {
  char language[ULOC_LANG_CAPACITY], script[ULOC_SCRIPT_CAPACITY], region[ULOC_COUNTRY_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLanguage(localeID, language, sizeof language, &status);
  uloc_getScript(localeID, script, sizeof script, &status);
  uloc_getCountry(localeID, region, sizeof region, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return false;
  outParts = {language, script, region};
  return true;
}

// The parts of a BCP 47 tag ("-" between parts). False for a tag that is not well formed or that
// names no language (private use, "und", the POSIX locales).
bool ParseTag(const VString& tag, LocaleParts& outParts) {
  std::string text = CanonicalLanguageIdentifier(tag).ToUTF8();
  if (text.empty() || text.size() > kMaxTagLength) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  char localeID[ULOC_FULLNAME_CAPACITY];
  int32_t parsedLength = 0;
  UErrorCode status = U_ZERO_ERROR;
  uloc_forLanguageTag(text.c_str(), localeID, sizeof localeID, &parsedLength, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || size_t(parsedLength) != text.size())
    return false;
  if (!SplitLocaleID(localeID, outParts)) return false;
  size_t n = outParts.fLanguage.size();
  return (n == 2 || n == 3) && outParts.fLanguage != "und";
}

// A dialect of the numbering with a specific sub-language: ICU also knows "neutral" codes (9 for
// every English, 0x7C04 for Traditional Chinese) that the program never uses as dialects.
bool IsSpecificDialect(uint32_t lcid) {
  uint32_t subLanguage = lcid >> 10;
  return lcid <= 0xFFFF && subLanguage >= 1 && subLanguage <= 0x1E;
}

bool DialectOfLocaleID(const std::string& localeID, DialectCode& outDialect) {
  uint32_t lcid = uloc_getLCID(localeID.c_str());
  if (!IsSpecificDialect(lcid)) return false;
  outDialect = lcid;
  return true;
}

// The parts completed with ICU's likely script and region ("fr" becomes fr, Latn, FR).
LocaleParts Maximized(const LocaleParts& parts) {
  std::string id = LocaleID(parts.fLanguage, parts.fScript, parts.fRegion);
  char maximal[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_addLikelySubtags(id.c_str(), maximal, sizeof maximal, &status);
  LocaleParts result;
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || !SplitLocaleID(maximal, result) ||
      result.fLanguage != parts.fLanguage)
    return parts;
  return result;
}

bool DialectOfParts(const LocaleParts& parts, DialectCode& outDialect) {
  if (!parts.fRegion.empty()) {
    if (!parts.fScript.empty() && DialectOfLocaleID(LocaleID(parts.fLanguage, parts.fScript, parts.fRegion), outDialect))
      return true;
    if (DialectOfLocaleID(LocaleID(parts.fLanguage, "", parts.fRegion), outDialect)) return true;
  }
  // The language's main dialect, for a tag without region and for a region the numbering does not
  // pair with the language ("en-DK", which some users pick for its date format).
  LocaleParts likely = Maximized({parts.fLanguage, parts.fScript, ""});
  if (likely.fRegion.empty()) return false;
  if (DialectOfLocaleID(LocaleID(likely.fLanguage, likely.fScript, likely.fRegion), outDialect)) return true;
  return likely.fScript == Maximized({parts.fLanguage, "", ""}).fScript &&
         DialectOfLocaleID(LocaleID(likely.fLanguage, "", likely.fRegion), outDialect);
}

// The parts of a dialect; false for a code that the numbering does not know.
bool PartsOfDialect(DialectCode dialect, LocaleParts& outParts) {
  if (dialect > 0xFFFF || dialect == 0) return false;
  char localeID[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLocaleForLCID(dialect, localeID, sizeof localeID, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || !*localeID) return false;
  char base[ULOC_FULLNAME_CAPACITY];
  status = U_ZERO_ERROR;
  uloc_getBaseName(localeID, base, sizeof base, &status);  // drops "@collation=traditional"
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return false;
  return SplitLocaleID(base, outParts) && !outParts.fLanguage.empty();
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The folder names (canonical, lower case, without ".lproj") that serve a dialect, best first.
std::vector<std::string> FolderNamesOfDialect(DialectCode dialect) {
  std::vector<std::string> names;
  LocaleParts parts;
  if (!PartsOfDialect(dialect, parts)) return names;
  std::string script = parts.fScript.empty() ? Maximized(parts).fScript : parts.fScript;
  auto add = [&names](const std::string& name) {
    std::string lower = Lower(name);
    for (const std::string& n : names)
      if (n == lower) return;
    names.push_back(lower);
  };
  if (!parts.fRegion.empty()) {
    if (!script.empty()) add(parts.fLanguage + "-" + script + "-" + parts.fRegion);
    add(parts.fLanguage + "-" + parts.fRegion);
  }
  if (!script.empty()) add(parts.fLanguage + "-" + script);
  add(parts.fLanguage);
  return names;
}

const char* Environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

VString CanonicalLanguageIdentifier(const VString& identifier) {
  std::u16string_view text = identifier.View();
  size_t end = text.find_first_of(u".@");
  if (end != std::u16string_view::npos) text = text.substr(0, end);
  if (text == u"C" || text == u"POSIX") return VString();
  VString result(text);
  result.ReplaceAll(VString("_"), VString("-"));
  return result;
}

bool GetDialectCodeWithISOLanguageName(const VString& name, DialectCode& outDialect) {
  LocaleParts parts;
  if (!ParseTag(name, parts) || !parts.fScript.empty() || !parts.fRegion.empty()) return false;
  // Only a bare language code: a variant or extension makes the tag longer than its language.
  if (CanonicalLanguageIdentifier(name).GetLength() != VIndex(parts.fLanguage.size())) return false;
  return DialectOfParts(parts, outDialect);
}

bool GetDialectCodeWithRFC3066BisLanguageCode(const VString& code, DialectCode& outDialect, bool allowRegion,
                                              bool allowScript) {
  LocaleParts parts;
  if (!ParseTag(code, parts)) return false;
  if ((!allowRegion && !parts.fRegion.empty()) || (!allowScript && !parts.fScript.empty())) return false;
  return DialectOfParts(parts, outDialect);
}

bool GetISO6391LanguageCode(DialectCode dialect, VString& outCode) {
  outCode.Clear();
  LocaleParts parts;
  if (!PartsOfDialect(dialect, parts)) return false;
  outCode = VString(parts.fLanguage);
  return true;
}

bool GetRFC3066BisLanguageCodeWithDialectCode(DialectCode dialect, VString& outCode, UniChar separator) {
  outCode.Clear();
  LocaleParts parts;
  if (!PartsOfDialect(dialect, parts)) return false;
  outCode = VString(parts.fLanguage);
  if (!parts.fScript.empty()) outCode.AppendUniChar(separator).AppendUTF8(parts.fScript);
  if (!parts.fRegion.empty()) outCode.AppendUniChar(separator).AppendUTF8(parts.fRegion);
  return true;
}

void GetPreferredLanguages(std::vector<VString>& outLanguages) {
  outLanguages.clear();
  const char* locale = Environment("LC_ALL");
  if (!locale) locale = Environment("LC_MESSAGES");
  if (!locale) locale = Environment("LANG");
  if (!locale || CanonicalLanguageIdentifier(VString(locale)).IsEmpty()) return;
  if (const char* list = Environment("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) outLanguages.emplace_back(entry);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  outLanguages.emplace_back(locale);
}

bool GetLocalizationFoldersWithDialect(const VFolder& folder, DialectCode dialect,
                                       std::vector<VRefPtr<VFolder>>& outFolders) {
  outFolders.clear();
  std::vector<std::string> wanted = FolderNamesOfDialect(dialect);
  if (wanted.empty() || !folder.Exists()) return false;
  std::vector<VRefPtr<VFolder>> subFolders;
  {
    StErrorContextInstaller errors(false);  // an unreadable folder simply serves no language
    if (folder.GetContents(nullptr, &subFolders) != VE_OK) return false;
  }
  for (const std::string& name : wanted) {
    for (const VRefPtr<VFolder>& sub : subFolders) {
      VString extension, baseName;
      sub->GetPath().GetExtension(extension);
      if (extension != VString("lproj")) continue;
      sub->GetPath().GetFileName(baseName, false);
      if (Lower(CanonicalLanguageIdentifier(baseName).ToUTF8()) == name) outFolders.push_back(sub);
    }
  }
  return !outFolders.empty();
}

bool GetDialectCodeOfLocalizationFolderName(const VString& name, DialectCode& outDialect) {
  return GetDialectCodeWithISOLanguageName(name, outDialect) ||
         GetDialectCodeWithRFC3066BisLanguageCode(name, outDialect, true, true);
}

}  // namespace kelp
