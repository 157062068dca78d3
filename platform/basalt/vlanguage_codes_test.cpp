/*
 * Table-driven tests of the language functions: parsing tags into dialects, formatting dialects
 * back into tags, canonicalizing locale identifiers, reading the preferred languages from the
 * environment, and finding the ".lproj" folders that serve a dialect. Each loop names its failing
 * case, either with SCOPED_TRACE or by streaming the identifier. ScopedLocale sets the four locale
 * variables for one case and restores them when it is destroyed, so the process environment is
 * unchanged after the test. The folder test builds its own directory tree under the temporary
 * directory and removes it at the end.
 */
#include "platform/basalt/vlanguage_codes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/basalt/vfolder.h"

using namespace kelp;

namespace {

TEST(LanguageCodes, TagsToDialects) {
  struct Case {
    const char* tag;
    DialectCode iso;  // by ISO language name; 0: refused
    DialectCode rfc;  // by RFC 3066bis code with region and script; 0: refused
  };
  const Case cases[] = {
      {"en", 1033, 1033},        {"fr", 1036, 1036},      {"de", 1031, 1031},     {"ja", 1041, 1041},
      {"zh", 2052, 2052},        {"fr-CA", 0, 3084},      {"fr_CA", 0, 3084},     {"EN-gb", 0, 2057},
      {"zh-Hant", 0, 1028},      {"zh-Hans", 0, 2052},    {"zh-TW", 0, 1028},     {"sr-Latn", 0, 9242},
      {"pt-BR", 0, 1046},        {"en-DK", 0, 1033},  // a region the numbering does not pair: the language
      {"xx", 0, 0},              {"Base", 0, 0},          {"English", 0, 0},      {"C", 0, 0},
      {"", 0, 0},                {"x-private", 0, 0},     {"und", 0, 0},          {"fr--CA", 0, 0},
      {"fr CA", 0, 0},           {"en-US-x-long-but-valid", 0, 1033},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // The preset 7 is a value no case expects, so the check that follows proves that a refused
    // call leaves outDialect untouched.
    DialectCode dialect = 7;
    EXPECT_EQ(GetDialectCodeWithISOLanguageName(VString(c.tag), dialect), c.iso != 0);
    EXPECT_EQ(dialect, c.iso ? c.iso : 7);
    // This is reset because the ISO call may have written a dialect that would hide what the RFC
    // call did.
    dialect = 7;
    EXPECT_EQ(GetDialectCodeWithRFC3066BisLanguageCode(VString(c.tag), dialect, true, true), c.rfc != 0);
    EXPECT_EQ(dialect, c.rfc ? c.rfc : 7);
  }
  // The loop always passes true for both allow flags; these calls check each flag alone. "fr" has
  // neither a region nor a script, so it passes with both flags false.
  DialectCode dialect = 0;
  EXPECT_FALSE(GetDialectCodeWithRFC3066BisLanguageCode(VString("fr-CA"), dialect, false, true));
  EXPECT_FALSE(GetDialectCodeWithRFC3066BisLanguageCode(VString("zh-Hant"), dialect, true, false));
  EXPECT_TRUE(GetDialectCodeWithRFC3066BisLanguageCode(VString("fr"), dialect, false, false));
  EXPECT_EQ(dialect, 1036u);
}

TEST(LanguageCodes, DialectsToTags) {
  struct Case {
    DialectCode dialect;
    const char* iso;  // "" for an unknown dialect
    const char* rfc;
  };
  const Case cases[] = {
      {1033, "en", "en-US"}, {3084, "fr", "fr-CA"}, {1028, "zh", "zh-Hant-TW"},
      {1034, "es", "es-ES"},  // traditional sort: the collation keyword is not part of the tag
      {DC_NONE, "", ""},      {0, "", ""},          {0x12345, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialect);
    // Starting from "x" lets the string checks prove that a failing call empties its output, since
    // those cases expect "".
    VString iso("x"), rfc("x");
    // Success is expected exactly when the expected string is non-empty.
    EXPECT_EQ(GetISO6391LanguageCode(c.dialect, iso), *c.iso != 0);
    EXPECT_EQ(iso.ToUTF8(), c.iso);
    EXPECT_EQ(GetRFC3066BisLanguageCodeWithDialectCode(c.dialect, rfc), *c.rfc != 0);
    EXPECT_EQ(rfc.ToUTF8(), c.rfc);
  }
  VString underscored;
  // The separator argument replaces "-" between the parts, so 3084 gives "fr_CA".
  EXPECT_TRUE(GetRFC3066BisLanguageCodeWithDialectCode(3084, underscored, u'_'));
  EXPECT_EQ(underscored.ToUTF8(), "fr_CA");
}

TEST(LanguageCodes, CanonicalIdentifiers) {
  const std::pair<const char*, const char*> cases[] = {
      {"fr_FR.UTF-8@euro", "fr-FR"}, {"de_DE@euro", "de-DE"}, {"en_US.utf8", "en-US"}, {"zh-Hant", "zh-Hant"},
      {"C", ""},                     {"C.UTF-8", ""},         {"POSIX", ""},          {"", ""},
  };
  for (auto [identifier, canonical] : cases)
    EXPECT_EQ(CanonicalLanguageIdentifier(VString(identifier)).ToUTF8(), canonical) << identifier;
}

// Sets the four locale variables for the life of the object and puts the old values back.
class ScopedLocale {
 public:
  ScopedLocale(const char* language, const char* all, const char* messages, const char* lang) {
    const std::pair<const char*, const char*> values[] = {
        {"LANGUAGE", language}, {"LC_ALL", all}, {"LC_MESSAGES", messages}, {"LANG", lang}};
    for (auto [name, value] : values) {
      // An unset variable is saved as nullopt so that the destructor unsets it instead of setting
      // it to an empty value.
      const char* old = std::getenv(name);
      fSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
      // A null value unsets the variable, which GetPreferredLanguages treats differently from any
      // set value.
      value ? setenv(name, value, 1) : unsetenv(name);
    }
  }
  ~ScopedLocale() {
    // Every saved variable is put back, either to its old value or to unset.
    for (auto& [name, value] : fSaved) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> fSaved;
};

TEST(LanguageCodes, PreferredLanguagesFollowTheLocaleVariables) {
  struct Case {
    const char *language, *all, *messages, *lang;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "fr_FR.UTF-8", {"fr_FR.UTF-8"}},
      {nullptr, nullptr, "de_DE", "fr_FR", {"de_DE"}},
      {nullptr, "it_IT", "de_DE", "fr_FR", {"it_IT"}},
      {nullptr, "", "", "fr_FR", {"fr_FR"}},  // empty counts as unset
      {"ja:en::fr", nullptr, nullptr, "de_DE", {"ja", "en", "fr", "de_DE"}},
      {"ja", "C", nullptr, "de_DE", {}},  // the C locale wins over LANG and turns LANGUAGE off
      {"ja", nullptr, nullptr, nullptr, {}},
      {"ja", nullptr, nullptr, "POSIX", {}},
  };
  for (const Case& c : cases) {
    // The object lives inside the loop body, so each case's variables are restored before the next
    // case sets its own.
    ScopedLocale locale(c.language, c.all, c.messages, c.lang);
    std::vector<VString> languages;
    GetPreferredLanguages(languages);
    std::vector<std::string> got;
    for (const VString& l : languages) got.push_back(l.ToUTF8());
    EXPECT_EQ(got, c.expected) << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(LanguageCodes, LocalizationFoldersOfADialect) {
  // mkdtemp replaces the trailing XXXXXX in place with a unique name, which is why the buffer it
  // gets must be writable.
  std::string root = (std::filesystem::temp_directory_path() / "q7-lproj-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  // Some entries are decoys: "fr" lacks the ".lproj" suffix, "Base.lproj" names no dialect, and
  // "zh-Hans.lproj" serves another dialect. "FR-ca.lproj" tests that names are compared without
  // regard to case.
  for (const char* name : {"fr.lproj", "fr_CA.lproj", "FR-ca.lproj", "en.lproj", "zh-Hant.lproj", "zh_TW.lproj",
                           "zh-Hans.lproj", "Base.lproj", "fr"})
    std::filesystem::create_directory(root + "/" + name);
  // "de.lproj.old" does not end in ".lproj", so dialect 1031 must find nothing.
  std::filesystem::create_directory(root + "/de.lproj.old");
  // The new VFolder already holds one reference, which Adopt takes over without retaining it
  // again.
  auto folder = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(root + "/"))));

  auto names = [&](DialectCode dialect) {
    std::vector<VRefPtr<VFolder>> folders;
    bool found = GetLocalizationFoldersWithDialect(*folder, dialect, folders);
    std::vector<std::string> result;
    for (const auto& f : folders) {
      VString name;
      f->GetName(name);
      result.push_back(name.ToUTF8());
    }
    // The boolean result must agree with whether any folder came back.
    EXPECT_EQ(found, !result.empty());
    return result;
  };
  // For 3084, both language-and-region spellings come before the bare language. "FR-ca" matches
  // "fr-CA" ignoring case, so it precedes "fr_CA".
  EXPECT_EQ(names(3084), (std::vector<std::string>{"FR-ca.lproj", "fr_CA.lproj", "fr.lproj"}));
  EXPECT_EQ(names(1036), (std::vector<std::string>{"fr.lproj"}));
  // For 1028 there is no full-tag folder "zh-Hant-TW". The region folder comes before the script
  // folder, and "zh-Hans" is left out.
  EXPECT_EQ(names(1028), (std::vector<std::string>{"zh_TW.lproj", "zh-Hant.lproj"}));
  EXPECT_EQ(names(1033), (std::vector<std::string>{"en.lproj"}));
  EXPECT_TRUE(names(1031).empty());
  EXPECT_TRUE(names(DC_NONE).empty());

  DialectCode dialect = 0;
  EXPECT_TRUE(GetDialectCodeOfLocalizationFolderName(VString("fr_CA"), dialect));
  EXPECT_EQ(dialect, 3084u);
  EXPECT_FALSE(GetDialectCodeOfLocalizationFolderName(VString("Base"), dialect));

  // A folder that does not exist yields false and no folders.
  auto missing = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(root + "/missing/"))));
  std::vector<VRefPtr<VFolder>> none;
  EXPECT_FALSE(GetLocalizationFoldersWithDialect(*missing, 1036, none));
  // The earlier checks are EXPECTs and do not abort the test, so this cleanup runs unless the
  // mkdtemp ASSERT failed.
  std::filesystem::remove_all(root);
}

}  // namespace
