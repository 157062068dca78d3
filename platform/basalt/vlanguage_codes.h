// Languages: dialect codes and their language tags, the user's preferred languages, and the
// localization folders (".lproj") that serve a dialect.
//
// A dialect code is a 32-bit language code in the Windows numbering (1033 is English as spoken in
// the United States, 1036 French in France): the primary language in the low 10 bits, the
// sub-language above them. ICU knows the numbering; these functions are the only place that asks it.
#pragma once

#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VFolder;

using DialectCode = uLONG;

constexpr DialectCode DC_NONE = DialectCode(-2);  // "no dialect"
constexpr DialectCode DC_ENGLISH_US = 1033;       // the development language of the program

// A language identifier in its canonical form: the POSIX locale parts that are not language (the
// ".codeset" and "@modifier" of "fr_FR.UTF-8@euro") are dropped and "_" becomes "-". Empty for an
// empty identifier and for the POSIX locales "C" and "POSIX" (with or without a codeset), which name
// no language.
VString CanonicalLanguageIdentifier(const VString& identifier);

// The dialect of a bare ISO 639 language code ("fr" gives 1036: the language's main region). False,
// outDialect untouched, for anything else, a code with a region or a script included.
bool GetDialectCodeWithISOLanguageName(const VString& name, DialectCode& outDialect);

// The dialect of an RFC 3066bis (BCP 47) tag, "-" or "_" between its parts: "fr-CA" gives 3084,
// "zh-Hant" 1028. A tag with a region is refused unless allowRegion, one with a script unless
// allowScript. False, outDialect untouched, when the tag names no dialect of the numbering.
bool GetDialectCodeWithRFC3066BisLanguageCode(const VString& code, DialectCode& outDialect, bool allowRegion,
                                              bool allowScript);

// The ISO 639-1 code of a dialect's language ("fr" for 3084); false, out empty, for an unknown dialect.
bool GetISO6391LanguageCode(DialectCode dialect, VString& outCode);

// The RFC 3066bis tag of a dialect ("fr-CA" for 3084, "zh-Hant-TW" for 1028) with separator between
// its parts; false, out empty, for an unknown dialect.
bool GetRFC3066BisLanguageCodeWithDialectCode(DialectCode dialect, VString& outCode, UniChar separator = u'-');

// The user's preferred languages, most preferred first, from the environment as gettext reads it:
// the effective message locale is the first non-empty of LC_ALL, LC_MESSAGES and LANG. When it names
// a language, the colon-separated list of LANGUAGE (when set) comes first, then that locale. A "C"
// or "POSIX" locale, or none, gives an empty list and makes LANGUAGE count for nothing, as it does
// for every program that follows these rules. Identifiers come back as they stand in the variables.
void GetPreferredLanguages(std::vector<VString>& outLanguages);

// The ".lproj" folders directly inside folder that serve dialect, most specific first: the one named
// after its full tag ("zh-Hant-TW"), then language and region ("fr-CA", "fr_CA"), language and script,
// and last the language alone ("fr"). Names are compared without regard to case. True when at least
// one was found; outFolders receives new references.
bool GetLocalizationFoldersWithDialect(const VFolder& folder, DialectCode dialect,
                                       std::vector<VRefPtr<VFolder>>& outFolders);

// The dialect that a localization folder's name (without ".lproj") stands for: an ISO language name,
// else an RFC 3066bis tag with region and script allowed. False when the name names none ("Base").
bool GetDialectCodeOfLocalizationFolderName(const VString& name, DialectCode& outDialect);

}  // namespace kelp
