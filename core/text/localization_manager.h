// VQ7LocalizationManager: the localized strings of the application, of a database or of a component
// (numbered strings, keyed strings, named groups and localized files), the language detection that
// chooses their dialect, and the entry points (gs, LocalizeQ7String) through the application's manager.
#pragma once

#include <mutex>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vlanguage_codes.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
class VFolder;
class VLocalizationManager;
class VResourceChain;
struct VXLIFFResourceGroup;
}  // namespace kelp
class VDBLanguageContext;

// The prefix of a designer's reference to a keyed string (":xliff:myKey").
inline constexpr char XLIFF_CUSTOM_LOCALIZATION_STRING_PREFIX[] = ":xliff:";
// The separator of the parts of a form object's key, and the table part of a project form's.
inline constexpr char kFORM_OBJECT_KEY_SEPARATOR[] = "#}[{@";
inline constexpr char kPROJECT_FORM_TABLE_PLACEHOLDER[] = "[ProjectForm]";

// A manager is shared between tasks: lookups only read. SetDialect, UpdateIfNeeded and LoadFile are
// called by the task that owns the holder, and lookups running meanwhile see the strings as they were
// before or after, never a mix.
class VQ7LocalizationManager : public kelp::IRefCountable {
 public:
  // A new manager (one reference for the caller) that has loaded the default localization folders of
  // folder for dialect; chain and folder may be null and are retained. Null when dialect is DC_NONE.
  static VQ7LocalizationManager* Create(kelp::VResourceChain* chain, kelp::DialectCode dialect,
                                        kelp::VFolder* folder);

  // This manager, retained, when dialect is its own; otherwise a new manager for that dialect over the
  // same folder and without resource chain (null for DC_NONE).
  VQ7LocalizationManager* RetainLocalizationManagerForDialect(kelp::DialectCode dialect);

  // --- language detection. Each gives its dialect in *outDialect.
  // The first of the user's languages (GetPreferredLanguages) that is recognized and, when folder is
  // given, has localization folders there. False, *outDialect untouched, when none is.
  static bool DetectOSLanguage(kelp::DialectCode* outDialect, const kelp::VFolder* folder);
  // The program's preferred localization among those of its resources folder; 1033 when its name is
  // not recognized. DC_NONE and false when the resources folder has no localization folder.
  static bool DetectApplicationLanguage(kelp::DialectCode* outDialect);
  // The language of a database's localization folder, for a requested dialect (or DC_NONE).
  static bool DetectDatabaseLanguage(const kelp::VFolder* folder, kelp::DialectCode requested,
                                     kelp::DialectCode* outDialect);
  // The dialect of the first ".lproj" folder of folder (by name) whose name is recognized. False,
  // *outDialect untouched, when none is.
  static bool GetArbitraryLanguage(kelp::DialectCode* outDialect, const kelp::VFolder* folder);

  // --- dialects
  // The second dialect when one is set, otherwise the manager's own.
  kelp::DialectCode GetDialect() const;
  // The dialect the manager was made for, whatever second dialect is set.
  kelp::DialectCode GetOwnDialect() const { return fDialect; }
  // Consults the strings of dialect before the manager's own ones; the own dialect drops the second
  // one. False, nothing changed, when dialect has no localization folder in the manager's folder.
  bool SetDialect(kelp::DialectCode dialect);
  // Reads again the files that changed on disk; true when every one read fine.
  bool UpdateIfNeeded();
  // Loads one more XLIFF file, after the folders' files: it adds strings without hiding any. True
  // when it loaded. flag is kept for the callers' sake: every file is watched by UpdateIfNeeded.
  bool LoadFile(kelp::VFile* file, bool flag);

  // --- lookups. Each answers true when a string was found.
  // Resolves a designer's reference: ":group,index" (a part may be "◊name" or "<>name", an
  // interprocess variable read in context), ":xliff:key", or with objectKeys (object, form[, table])
  // the form object's key. outText receives the string, or the text itself when nothing was found.
  bool LocalizeString(const kelp::VString& text, const std::vector<kelp::VString>* objectKeys,
                      VDBLanguageContext* context, kelp::VString& outText) const;
  // A keyed string; outText untouched when not found.
  bool LocalizeStringWithKey(const kelp::VString& key, kelp::VString& outText) const;
  // A numbered string. When the files do not have it, the resource chain's 'STR#' list is read: a
  // missing or empty string there clears outText. Without a chain outText is untouched.
  bool LocalizeStrSharpCode(kelp::sLONG group, kelp::sLONG index, kelp::VString& outText) const;
  // Every string of a numbered group (by index), from the files or else from the chain's 'STR#'
  // list; true when there is at least one.
  bool LocalizeGroupOfStringsWithAStrSharpID(kelp::sLONG group, std::vector<kelp::VString>& outStrings) const;
  // The strings of a named group, in order; false when no file has the group.
  bool GetOrderedStringsOfGroup(const kelp::VString& name, std::vector<kelp::VString>& outStrings) const;
  // The resource groups of an XLIFF resource type ("x-Q7K#") with their units: the second
  // dialect's first, then the own dialect's except those whose id the second dialect gave. True
  // when there is at least one.
  bool GetResourceGroups(const kelp::VString& resType, std::vector<kelp::VXLIFFResourceGroup>& outGroups) const;
  // The strings 1, 2, 3... of a numbered group up to the first missing one; true when at least one.
  bool GetOrderedStringsOfGroup(kelp::sLONG group, std::vector<kelp::VString>& outStrings) const;
  // The localized file name (a relative path that must stay inside the folders searched) for the
  // second dialect, the own one, then English, else any language present; else the file directly in
  // the manager's folder. A new reference, or null.
  kelp::VFile* RetainLocalizationFile(const kelp::VString& name) const;

 protected:
  ~VQ7LocalizationManager() override;

 private:
  VQ7LocalizationManager(kelp::VResourceChain* chain, kelp::DialectCode dialect, kelp::VFolder* folder);

  // The second toolbox manager, retained (null when none), taken under fSecondMutex.
  kelp::VRefPtr<kelp::VLocalizationManager> GetSecond() const;
  // A new reference on the file name inside the localization folders of dialect, or null; *outHasFolder
  // becomes true when dialect has localization folders at all.
  kelp::VFile* RetainLocalizationFileOfDialect(kelp::DialectCode dialect, const kelp::VString& name,
                                               bool* outHasFolder) const;
  // The number named by one part of a numbered reference.
  kelp::sLONG EvaluateReferencePart(const kelp::VString& part, VDBLanguageContext* context) const;

  kelp::VRefPtr<kelp::VResourceChain> fChain;        // may be null
  const kelp::DialectCode fDialect;                  // never DC_NONE
  kelp::VRefPtr<kelp::VFolder> fFolder;              // may be null: then nothing is loaded
  kelp::VRefPtr<kelp::VLocalizationManager> fMain;   // never null
  mutable std::mutex fSecondMutex;                   // guards the pointer fSecond only
  kelp::VRefPtr<kelp::VLocalizationManager> fSecond;  // another dialect consulted first; may be null
};

// --- entry points through the application's manager (IQ7LocalizationHost). Without one nothing is
// found.

// The keyed string; when not found and outText is empty, outText = ":xliff:" followed by the key.
bool LocalizeQ7String(const kelp::VString& key, kelp::VString& outText);
bool LocalizeQ7String(const char* key, kelp::VString& outText);
// The numbered string; when not found and outText is empty, outText = "STR# group,index".
bool LocalizeQ7String(kelp::sLONG group, kelp::sLONG index, kelp::VString& outText);
// The numbered string (LocalizeStrSharpCode of the application's manager).
bool gs(kelp::VString& outText, kelp::sLONG group, kelp::sLONG index);
// The keyed string; when not found, fallback (UTF-8) when given, else the empty string.
kelp::VString gs(const kelp::VString& key, const char* fallback = nullptr);
// The numbered string as a length-prefixed byte string of at most 255 bytes in the application's
// script, in byteString (256 bytes); the empty string when not found or without application manager.
void gs(unsigned char* byteString, kelp::sLONG group, kelp::sLONG index);
// The strings of the named group of the application's manager, in order; false when none.
bool GetApplicationOrderedStringsOfGroup(const kelp::VString& name, std::vector<kelp::VString>& outStrings);
// gs(outText, group, index); when not found and fallback is given, outText = fallback.
bool GetApplicationResourceString(kelp::sLONG group, kelp::sLONG index, kelp::VString& outText,
                                  const char* fallback);

// Fills the placeholder "{name}" of text with value; other placeholders stay as they are, so a text
// can be filled one parameter at a time. A null name does nothing.
void FormatLocalizedParameter(kelp::VString& ioText, const char* name, const kelp::VString& value);
