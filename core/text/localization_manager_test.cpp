/*
 * Checks VQ7LocalizationManager against a temporary tree of ".lproj" folders whose XLIFF files
 * each test's SetUp writes. English is the untranslated development language, and French and
 * German translate only a few strings. The tests cover lookups, the second dialect, rereading
 * changed files, localized files and language detection driven by environment variables, using an
 * optional 'STR#' resource chain built on the fly. The global entry points and database detection
 * reach the application through a TestHost installed with SetQ7LocalizationHost, and each test
 * that installs one removes it before returning. A last suite reads the program's own shipped
 * resources folder.
 */
#include "core/text/localization_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/text/localization_host.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "testing/support/platform/os/resource_file_test_support.h"
#include "platform/os/vresource_chain.h"
#include "platform/marlo/vxliff_reader.h"

using namespace kelp;

namespace {

// The dialects matched against the fixture's fr and de folders; app/ has no Japanese folder, and
// several cases rely on that.
constexpr DialectCode kFrench = 1036, kGerman = 1031, kJapanese = 1041;

// ---------------------------------------------------------------------------------------------
// Fixtures

// Sets environment variables for the life of the object and puts the old values back.
class ScopedEnvironment {
 public:
  // Every variable that language detection or the resources lookup reads is saved and unset first,
  // so each case sees only the values it lists and nothing from the shell that runs the tests.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "Q7_RESOURCES"}) {
      const char* old = std::getenv(name);
      fSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
      unsetenv(name);
    }
    // Overwrite is on, so a later pair with the same name replaces an earlier one.
    for (auto [name, value] : values) setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    // A variable that was absent before is unset again, not set to the empty string.
    for (auto& [name, value] : fSaved) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

 private:
  // nullopt records "was not set", which differs from a variable set to "".
  std::map<std::string, std::optional<std::string>> fSaved;
};

// A resource chain whose only file, laid out in the classic layout and owned by the chain, holds 'STR#'
// lists given as strings.
VRefPtr<VResourceChain> StringListChain(const std::vector<std::pair<sWORD, std::vector<std::string>>>& lists) {
  // Each list becomes one 'STR#' resource: a 16-bit count, then each string as one length byte
  // followed by its bytes. Test strings must therefore stay under 256 bytes.
  std::vector<os::test::Res> resources;
  for (const auto& [id, strings] : lists) {
    std::string data;
    os::test::Put16(data, uint16_t(strings.size()));
    for (const std::string& s : strings) data += char(s.size()) + s;
    resources.push_back({os::test::kSTRS, id, "", data});
  }
  // The process id keeps parallel test processes apart. Within one process, every call rewrites
  // the same path, and that works because the file is removed right after it is opened.
  std::string path = std::filesystem::temp_directory_path() / ("q7_strings_" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << os::test::Layout(resources);
  sWORD ref = os::OpenResFile(path);
  std::filesystem::remove(path);  // the service keeps what it read
  // Adopt takes the new chain's single reference, so the returned pointer becomes its only owner.
  auto chain = VRefPtr<VResourceChain>::Adopt(new VResourceChain);
  chain->AddRef(ref, true);
  return chain;
}

// The application and the interpreter as the localization code sees them.
class TestHost : public IQ7LocalizationHost {
 public:
  // The caller adopts what it gets, so the extra Retain keeps fManager's own reference intact.
  // Returns null when no manager is set.
  VQ7LocalizationManager* RetainApplicationLocalizationManager() override {
    if (fManager) fManager->Retain();
    return fManager.Get();
  }
  DialectCode GetApplicationDefaultDialect() override { return fDefaultDialect; }
  // Gives 0 when there is no context or the name is unknown. A reference like ":◊grp,◊idx" then
  // names group 0 and is not found.
  sLONG GetInterprocessVariableLong(VDBLanguageContext* context, const VString& name) override {
    auto it = fVariables.find(name.ToUTF8());
    return context && it != fVariables.end() ? it->second : 0;
  }

  VRefPtr<VQ7LocalizationManager> fManager;
  // DC_NONE means "no application default", and detection goes on to its next step.
  DialectCode fDefaultDialect = DC_NONE;
  std::map<std::string, sLONG> fVariables;
};

// Stands for a language context: only its address is passed along.
VDBLanguageContext* const kSomeContext = reinterpret_cast<VDBLanguageContext*>(uintptr_t(0x1000));

// The English file is written without target-language and keeps its text in <source>. Translated
// files give every unit the source "x" and the text in <target>, so a lookup that answered "x"
// would show the wrong element was read.
std::string XLIFF(bool translated, const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\">"
                     "<file original=\"t\" source-language=\"en\" datatype=\"plaintext\"") +
         (translated ? " target-language=\"xx\"" : "") + "><body>" + body + "</body></file></xliff>";
}
std::string Unit(const std::string& resname, const std::string& text) {
  return "<trans-unit id=\"" + resname + "\" resname=\"" + resname + "\"><source>x</source><target>" + text +
         "</target></trans-unit>";
}
std::string EnUnit(const std::string& resname, const std::string& text) {
  return "<trans-unit id=\"" + resname + "\" resname=\"" + resname + "\"><source>" + text + "</source></trans-unit>";
}
// Numbered groups use restype "x-STR#" with the group number as id, and the unit resnames serve as
// the indexes.
std::string Group(int id, const std::string& units) {
  return "<group id=\"" + std::to_string(id) + "\" restype=\"x-STR#\">" + units + "</group>";
}

class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "q7-q7l10n-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside the string's own buffer, so afterwards pattern names the
    // created directory. The ASSERT ends SetUp when creation fails.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fRoot = pattern;
    // English group 12 has indexes 1, 2, 3 and 5 but no 4, which lets ordered reads stop at the
    // hole while whole-group reads go on to 5. The two form keys join table, form and object with
    // the header's separator, one of them with the project-form placeholder as table.
    Write("app/en.lproj/strings.xlf",
          XLIFF(false, Group(12, EnUnit("1", "One") + EnUnit("2", "Two") + EnUnit("3", "Three") + EnUnit("5", "Five")) +
                           EnUnit("myKey", "My key") + EnUnit("OnlyEnglish", "Only in English") +
                           EnUnit("[ProjectForm]#}[{@Input#}[{@ok", "OK button") +
                           EnUnit("Table1#}[{@Input#}[{@ok", "OK of a table form") +
                           "<group id=\"g\" resname=\"Days\">" + EnUnit("d1", "Monday") + EnUnit("d2", "Tuesday") +
                           "</group>"));
    // French translates index 3, myKey and only d1 of Days. German translates index 3 and myKey
    // and has no Days group.
    Write("app/fr.lproj/strings.xlf",
          XLIFF(true, Group(12, Unit("3", "Trois")) + Unit("myKey", "Ma clé") +
                          "<group id=\"g\" resname=\"Days\">" + Unit("d1", "lundi") + "</group>"));
    Write("app/de.lproj/strings.xlf", XLIFF(true, Group(12, Unit("3", "Drei")) + Unit("myKey", "Mein Schlüssel")));
    // help.txt is in fr and en, english.txt only in en, and top.txt directly in app/, so each step
    // of RetainLocalizationFile's search has a file that only that step can find.
    Write("app/fr.lproj/help.txt", "aide");
    Write("app/en.lproj/help.txt", "help");
    Write("app/en.lproj/english.txt", "english");
    Write("app/top.txt", "top");
    // Lies outside app/, so names that climb out of the manager's folder can be checked to find
    // nothing.
    Write("secret.txt", "secret");
    fApp = Folder("app/");
  }
  // Removes the whole tree, including files the tests write later.
  void TearDown() override { std::filesystem::remove_all(fRoot); }

  void Write(const std::string& relative, const std::string& content) {
    std::filesystem::path path = fRoot + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    // The stream truncates, so writing again replaces the whole content; UpdateAndLoadFile relies
    // on this.
    std::ofstream(path, std::ios::binary) << content;
  }
  void MakeFolder(const std::string& relative) { std::filesystem::create_directories(fRoot + "/" + relative); }
  VRefPtr<VFolder> Folder(const std::string& relative) {
    return VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(fRoot + "/" + relative))));
  }
  VRefPtr<VQ7LocalizationManager> Manager(DialectCode dialect, VResourceChain* chain = nullptr) {
    // Create's reference is adopted. fApp is the folder of every manager made here.
    return VRefPtr<VQ7LocalizationManager>::Adopt(VQ7LocalizationManager::Create(chain, dialect, fApp.Get()));
  }
  static std::string Num(const VQ7LocalizationManager& m, sLONG group, sLONG index, bool* found = nullptr) {
    // Starting from "untouched" lets a test tell a lookup that left outText alone from one that
    // cleared or set it.
    VString out("untouched");
    bool f = m.LocalizeStrSharpCode(group, index, out);
    if (found) *found = f;
    return out.ToUTF8();
  }
  static std::string Key(const VQ7LocalizationManager& m, const char* key) {
    VString out("untouched");
    m.LocalizeStringWithKey(VString(key), out);
    return out.ToUTF8();
  }
  static std::vector<std::string> Strings(const std::vector<VString>& strings) {
    std::vector<std::string> result;
    for (const VString& s : strings) result.push_back(s.ToUTF8());
    return result;
  }
  // The file a manager finds for name, relative to the test folder; "" for none.
  std::string Found(const VQ7LocalizationManager& m, const char* name) {
    VRefPtr<VFile> file = VRefPtr<VFile>::Adopt(m.RetainLocalizationFile(VString(name)));
    // Removes fRoot and its slash, so results read relative to the test folder.
    return file ? file->GetPath().GetPath().ToUTF8().substr(fRoot.size() + 1) : "";
  }

  std::string fRoot;
  VRefPtr<VFolder> fApp;
};

// ---------------------------------------------------------------------------------------------
// Lookups

TEST_F(LocalizationTest, NumberedAndKeyedStringsFallBackToTheDevelopmentLanguage) {
  auto french = Manager(kFrench);
  ASSERT_TRUE(french);
  EXPECT_EQ(french->GetDialect(), kFrench);
  bool found;
  // Index 3 comes from the French file.
  EXPECT_EQ(Num(*french, 12, 3, &found), "Trois");
  EXPECT_TRUE(found);
  // French lacks index 1, so the English development string answers.
  EXPECT_EQ(Num(*french, 12, 1), "One");
  // Without a chain a missing string leaves the text alone.
  EXPECT_EQ(Num(*french, 12, 4, &found), "untouched");
  EXPECT_FALSE(found);
  EXPECT_EQ(Key(*french, "myKey"), "Ma clé");
  EXPECT_EQ(Key(*french, "OnlyEnglish"), "Only in English");
  EXPECT_EQ(Key(*french, "nothing"), "untouched");

  std::vector<VString> strings;
  EXPECT_TRUE(french->GetOrderedStringsOfGroup(12, strings));
  EXPECT_EQ(Strings(strings), (std::vector<std::string>{"One", "Two", "Trois"}));  // stops before the hole at 4
  // This read collects by index across the hole, so it gives four strings with "Five" last.
  EXPECT_TRUE(french->LocalizeGroupOfStringsWithAStrSharpID(12, strings));
  EXPECT_EQ(Strings(strings), (std::vector<std::string>{"One", "Two", "Trois", "Five"}));
  // Group 13 exists nowhere and there is no chain, so both group reads fail.
  EXPECT_FALSE(french->GetOrderedStringsOfGroup(13, strings));
  EXPECT_FALSE(french->LocalizeGroupOfStringsWithAStrSharpID(13, strings));
  EXPECT_TRUE(french->GetOrderedStringsOfGroup(VString("Days"), strings));
  // The named group comes whole from French; English's "Tuesday" is not appended to it.
  EXPECT_EQ(Strings(strings), (std::vector<std::string>{"lundi"}));
  EXPECT_FALSE(french->GetOrderedStringsOfGroup(VString("Nights"), strings));
}

TEST_F(LocalizationTest, TheResourceChainAnswersWhatTheFilesDoNotHave) {
  // Index 4 of group 12 is empty in the chain. Group 40 exists only in the chain, and its index 2
  // is empty.
  auto chain = StringListChain({{12, {"legacy 1", "legacy 2", "legacy 3", "", "legacy 5"}},
                                 {40, {"forty 1", "", "forty 3"}}});
  auto french = Manager(kFrench, chain.Get());

  bool found;
  EXPECT_EQ(Num(*french, 12, 3, &found), "Trois");  // the files come first
  EXPECT_EQ(Num(*french, 12, 4, &found), "");       // empty in the chain: cleared
  EXPECT_FALSE(found);
  // Group 40 is in no file, so the chain answers.
  EXPECT_EQ(Num(*french, 40, 3, &found), "forty 3");
  EXPECT_TRUE(found);
  // An index past the end of the chain's list also clears outText.
  EXPECT_EQ(Num(*french, 40, 9, &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(Num(*french, 70000, 1, &found), "");  // beyond the chain's 16-bit numbers
  EXPECT_FALSE(found);

  std::vector<VString> strings;
  EXPECT_TRUE(french->LocalizeGroupOfStringsWithAStrSharpID(40, strings));
  // A whole-group read keeps the chain's empty second string in its place.
  EXPECT_EQ(Strings(strings), (std::vector<std::string>{"forty 1", "", "forty 3"}));
  EXPECT_TRUE(french->GetOrderedStringsOfGroup(40, strings));
  // The ordered read stops there, because index 2 counts as not found.
  EXPECT_EQ(Strings(strings), (std::vector<std::string>{"forty 1"}));
}

TEST_F(LocalizationTest, DesignerReferences) {
  auto french = Manager(kFrench);
  TestHost host;
  // Variables the references below read through the host, which answers only when given a context.
  host.fVariables = {{"grp", 12}, {"idx", 3}};
  SetQ7LocalizationHost(&host);

  struct Case {
    const char* text;
    std::vector<VString> objectKeys;  // empty: none given
    VDBLanguageContext* context;
    const char* expected;
    bool found;
  };
  // ":group,index" allows spaces around both parts, and a group or index of 0 finds nothing. The ◊
  // and <> parts read variables only with a context. The ":xliff:" prefix matches in any case.
  // objectKeys run object, form, table, and the key joins them as table, form, object, with an
  // empty or absent table becoming [ProjectForm]. An empty object or a missing form finds nothing.
  // A numbered reference that fails falls through to the form key; a failed ":xliff:" reference
  // does not.
  const Case cases[] = {
      {":12, 3", {}, nullptr, "Trois", true},
      {": 12 ,1", {}, nullptr, "One", true},
      {":12,4", {}, nullptr, ":12,4", false},  // settled: not found, the text comes back
      {":0,3", {}, nullptr, ":0,3", false},
      {":12,0", {}, nullptr, ":12,0", false},
      {":\u25CAgrp,\u25CAidx", {}, kSomeContext, "Trois", true},
      {":<>grp, 1", {}, kSomeContext, "One", true},
      {":\u25CAgrp,\u25CAidx", {}, nullptr, ":\u25CAgrp,\u25CAidx", false},  // no context: both read 0
      {":xliff:myKey", {}, nullptr, "Ma clé", true},
      {":XLIFF:myKey", {}, nullptr, "Ma clé", true},
      {":xliff:unknown", {}, nullptr, ":xliff:unknown", false},
      {":xliff:", {}, nullptr, ":xliff:", false},
      {"Plain text", {}, nullptr, "Plain text", false},
      {"Button", {VString("ok"), VString("Input")}, nullptr, "OK button", true},
      {"Button", {VString("ok"), VString("Input"), VString()}, nullptr, "OK button", true},
      {"Button", {VString("ok"), VString("Input"), VString("Table1")}, nullptr, "OK of a table form", true},
      {"Button", {VString(), VString("Input")}, nullptr, "Button", false},
      {"Button", {VString("ok")}, nullptr, "Button", false},
      {":0,3", {VString("ok"), VString("Input")}, nullptr, "OK button", true},  // falls through to the form key
      {":xliff:unknown", {VString("ok"), VString("Input")}, nullptr, ":xliff:unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VString out("untouched");
    // An empty vector stands for "no objectKeys" and is passed as null.
    EXPECT_EQ(french->LocalizeString(VString(c.text), c.objectKeys.empty() ? nullptr : &c.objectKeys, c.context, out),
              c.found);
    EXPECT_EQ(out.ToUTF8(), c.expected);
  }
  // Later tests must not see a host whose manager and variables belong to this test.
  SetQ7LocalizationHost(nullptr);
}

TEST_F(LocalizationTest, SecondDialectIsConsultedFirst) {
  auto french = Manager(kFrench);
  EXPECT_TRUE(french->SetDialect(kGerman));
  EXPECT_EQ(french->GetDialect(), kGerman);
  EXPECT_EQ(Num(*french, 12, 3), "Drei");
  EXPECT_EQ(Key(*french, "myKey"), "Mein Schlüssel");
  // German and French both lack index 2, so the English string answers.
  EXPECT_EQ(Num(*french, 12, 2), "Two");
  std::vector<VString> days;
  EXPECT_TRUE(french->GetOrderedStringsOfGroup(VString("Days"), days));
  EXPECT_EQ(Strings(days), (std::vector<std::string>{"Monday", "Tuesday"}));  // the German files' English

  EXPECT_TRUE(french->SetDialect(kGerman));      // already so
  EXPECT_FALSE(french->SetDialect(kJapanese));  // no folder: nothing changes
  EXPECT_EQ(french->GetDialect(), kGerman);
  EXPECT_TRUE(french->SetDialect(kFrench));      // own dialect: the second one goes
  EXPECT_EQ(french->GetDialect(), kFrench);
  // With the second dialect dropped, the French strings answer again.
  EXPECT_EQ(Num(*french, 12, 3), "Trois");
}

TEST_F(LocalizationTest, CreationAndOtherDialects) {
  EXPECT_EQ(VQ7LocalizationManager::Create(nullptr, DC_NONE, fApp.Get()), nullptr);
  // A manager without a folder exists but has no strings, and SetDialect fails because no folder
  // can hold German.
  auto noFolder = VRefPtr<VQ7LocalizationManager>::Adopt(VQ7LocalizationManager::Create(nullptr, kFrench, nullptr));
  ASSERT_TRUE(noFolder);
  EXPECT_EQ(Key(*noFolder, "myKey"), "untouched");
  EXPECT_FALSE(noFolder->SetDialect(kGerman));

  auto chain = StringListChain({{40, {"forty 1"}}});
  auto french = Manager(kFrench, chain.Get());
  // The same dialect returns this very manager with one more reference, which Adopt balances.
  auto same = VRefPtr<VQ7LocalizationManager>::Adopt(french->RetainLocalizationManagerForDialect(kFrench));
  EXPECT_EQ(same.Get(), french.Get());
  auto german = VRefPtr<VQ7LocalizationManager>::Adopt(french->RetainLocalizationManagerForDialect(kGerman));
  ASSERT_TRUE(german);
  EXPECT_EQ(Num(*german, 12, 3), "Drei");
  EXPECT_EQ(Num(*german, 40, 1), "untouched");  // without the chain
  // DC_NONE gives null, so there is nothing to adopt.
  EXPECT_EQ(french->RetainLocalizationManagerForDialect(DC_NONE), nullptr);
}

TEST_F(LocalizationTest, UpdateAndLoadFile) {
  auto french = Manager(kFrench);
  EXPECT_TRUE(french->SetDialect(kGerman));
  // Both dialects' files change after the manager has read them.
  Write("app/de.lproj/strings.xlf", XLIFF(true, Unit("myKey", "Neuer Schlüssel!")));
  Write("app/fr.lproj/strings.xlf", XLIFF(true, Unit("fresh", "frais")));
  EXPECT_TRUE(french->UpdateIfNeeded());
  // German is still the second dialect, so its new myKey answers. "fresh" exists only in French
  // and is found through the own dialect.
  EXPECT_EQ(Key(*french, "myKey"), "Neuer Schlüssel!");
  EXPECT_EQ(Key(*french, "fresh"), "frais");

  Write("common/Commonfr.xlf", XLIFF(true, Unit("common", "commun") + Unit("fresh", "hidden")));
  auto common = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fRoot + "/common/Commonfr.xlf"))));
  // The extra file's "fresh" comes after the folders' files, so the French "frais" still answers.
  EXPECT_TRUE(french->LoadFile(common.Get(), true));
  EXPECT_EQ(Key(*french, "common"), "commun");
  EXPECT_EQ(Key(*french, "fresh"), "frais");
  // A null file loads nothing.
  EXPECT_FALSE(french->LoadFile(nullptr, true));

  // Truncated XML makes the reread fail.
  Write("app/de.lproj/strings.xlf", "<xliff><file>");
  EXPECT_FALSE(french->UpdateIfNeeded());
  // The strings read earlier stay in place.
  EXPECT_EQ(Key(*french, "myKey"), "Neuer Schlüssel!");
}

TEST_F(LocalizationTest, LocalizedFiles) {
  auto french = Manager(kFrench);
  // The own dialect's folder comes first.
  EXPECT_EQ(Found(*french, "help.txt"), "app/fr.lproj/help.txt");
  EXPECT_EQ(Found(*french, "english.txt"), "app/en.lproj/english.txt");
  // No language folder has top.txt, so the file directly in app/ is found.
  EXPECT_EQ(Found(*french, "top.txt"), "app/top.txt");
  EXPECT_EQ(Found(*french, "none.txt"), "");
  // Names that leave the manager's folder, whether relative or absolute, find nothing, even though
  // secret.txt exists.
  EXPECT_EQ(Found(*french, "../secret.txt"), "");
  EXPECT_EQ(Found(*french, "../../secret.txt"), "");
  EXPECT_EQ(Found(*french, "/etc/hostname"), "");
  french->SetDialect(kGerman);
  // German has no help.txt, and the own dialect comes before English.
  EXPECT_EQ(Found(*french, "help.txt"), "app/fr.lproj/help.txt");

  // Neither Japanese nor English has a folder here: any language present serves.
  Write("other/Base.lproj/help.txt", "base");
  Write("other/it.lproj/help.txt", "aiuto");
  auto japanese = VRefPtr<VQ7LocalizationManager>::Adopt(
      VQ7LocalizationManager::Create(nullptr, kJapanese, Folder("other/").Get()));
  // Base.lproj comes first by name but is not a language, so the Italian file serves.
  EXPECT_EQ(Found(*japanese, "help.txt"), "other/it.lproj/help.txt");
}

// ---------------------------------------------------------------------------------------------
// Language detection

TEST_F(LocalizationTest, OSLanguageFollowsTheEnvironment) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> environment;
    bool withFolder;
    DialectCode expected;  // DC_NONE: not detected
  };
  // LC_ALL wins over LC_MESSAGES, which wins over LANG. LANGUAGE's list wins over all of them
  // unless the locale is C or none is set. Names that are not recognized, such as "xx", "Base" or
  // "klingon", are skipped. With a folder, a language also needs a folder in app/: ja has none, fr
  // has one, and Italian alone finds nothing.
  const Case cases[] = {
      {{{"LANG", "fr_FR.UTF-8"}}, false, kFrench},
      {{{"LANG", "fr_CA.UTF-8"}}, false, 3084},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}}, false, kJapanese},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}}, false, kFrench},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "ja:fr"}}, false, kJapanese},
      {{{"LANG", "C"}, {"LANGUAGE", "ja:fr"}}, false, DC_NONE},  // the C locale turns LANGUAGE off
      {{{"LANGUAGE", "ja:fr"}}, false, DC_NONE},
      {{{"LANG", "C.UTF-8"}}, false, DC_NONE},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "xx:ja_JP:fr"}}, true, kFrench},  // first with a folder
      {{{"LANG", "it_IT.UTF-8"}}, true, DC_NONE},
      {{{"LANG", "it_IT.UTF-8"}, {"LANGUAGE", "Base:klingon:de"}}, false, kGerman},
  };
  for (const Case& c : cases) {
    ScopedEnvironment environment(c.environment);
    // The sentinel shows that a failed detection leaves *outDialect untouched.
    DialectCode dialect = 12345;
    bool found = VQ7LocalizationManager::DetectOSLanguage(&dialect, c.withFolder ? fApp.Get() : nullptr);
    EXPECT_EQ(found, c.expected != DC_NONE) << c.expected;
    EXPECT_EQ(dialect, found ? c.expected : 12345);
  }
}

TEST_F(LocalizationTest, DatabaseLanguage) {
  TestHost host;
  SetQ7LocalizationHost(&host);
  // Detection only reads folder names, so empty folders are enough.
  MakeFolder("german/de.lproj");
  MakeFolder("german/Base.lproj");
  MakeFolder("english/en.lproj");
  MakeFolder("english/fr.lproj");
  MakeFolder("odd/Base.lproj");
  MakeFolder("odd/xx.lproj");
  MakeFolder("none/Resources");
  struct Case {
    const char* folder;  // nullptr: no folder
    DialectCode requested, applicationDefault;
    DialectCode expected;
    bool answer;
  };
  const Case cases[] = {
      {"english/", kFrench, DC_NONE, kFrench, true},        // 1. the requested dialect has a folder
      {"english/", kGerman, DC_NONE, kFrench, true},        // 2. else the user's language (French first)
      {"german/", DC_NONE, kGerman, kGerman, true},         // 3. else the application's default
      {"german/", DC_NONE, kJapanese, kGerman, true},       // 5. else any language present
      {"odd/", DC_NONE, kJapanese, DC_ENGLISH_US, false},   // 6. nothing recognizable
      {"none/", kGerman, DC_NONE, kGerman, true},           // no localization folder: the request
      {"none/", DC_NONE, DC_NONE, kFrench, true},           // the user's language
      {nullptr, DC_NONE, DC_NONE, kFrench, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder ? c.folder : "null") + " " + std::to_string(c.requested));
    // In every case the user prefers French, then English.
    ScopedEnvironment environment({{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "fr:en"}});
    host.fDefaultDialect = c.applicationDefault;
    DialectCode dialect = 0;
    VRefPtr<VFolder> folder = c.folder ? Folder(c.folder) : nullptr;
    EXPECT_EQ(VQ7LocalizationManager::DetectDatabaseLanguage(folder.Get(), c.requested, &dialect), c.answer);
    EXPECT_EQ(dialect, c.expected);
  }
  {
    // Italian has no folder in english/, and there is no default, so English is chosen.
    ScopedEnvironment environment({{"LANG", "it_IT.UTF-8"}});  // no user language with a folder
    host.fDefaultDialect = DC_NONE;
    DialectCode dialect = 0;
    EXPECT_TRUE(VQ7LocalizationManager::DetectDatabaseLanguage(Folder("english/").Get(), DC_NONE, &dialect));
    EXPECT_EQ(dialect, DC_ENGLISH_US);  // 4. English
    // This second environment restores the Italian values when it ends first, because it saved
    // them when it was made.
    ScopedEnvironment c({{"LANG", "C"}});
    EXPECT_TRUE(VQ7LocalizationManager::DetectDatabaseLanguage(Folder("none/").Get(), DC_NONE, &dialect));
    EXPECT_EQ(dialect, DC_ENGLISH_US);
  }
  // GetArbitraryLanguage below does not go through the host.
  SetQ7LocalizationHost(nullptr);

  DialectCode arbitrary = 0;
  EXPECT_TRUE(VQ7LocalizationManager::GetArbitraryLanguage(&arbitrary, Folder("german/").Get()));
  EXPECT_EQ(arbitrary, kGerman);  // "Base" is not a language
  // odd/ holds only Base and xx, and neither is recognized.
  EXPECT_FALSE(VQ7LocalizationManager::GetArbitraryLanguage(&arbitrary, Folder("odd/").Get()));
  EXPECT_FALSE(VQ7LocalizationManager::GetArbitraryLanguage(&arbitrary, nullptr));
}

TEST_F(LocalizationTest, ApplicationLanguage) {
  DialectCode dialect = 0;
  {
    // Q7_RESOURCES points the program's resources folder at a test tree.
    ScopedEnvironment environment({{"Q7_RESOURCES", (fRoot + "/app").c_str()}, {"LANG", "de_AT.UTF-8"}});
    EXPECT_TRUE(VQ7LocalizationManager::DetectApplicationLanguage(&dialect));
    EXPECT_EQ(dialect, 3079u);  // Austrian German, served by de.lproj
  }
  {
    ScopedEnvironment environment({{"Q7_RESOURCES", (fRoot + "/app").c_str()}, {"LANG", "ja_JP.UTF-8"}});
    EXPECT_TRUE(VQ7LocalizationManager::DetectApplicationLanguage(&dialect));
    // app/ has no ja.lproj, so English is chosen.
    EXPECT_EQ(dialect, DC_ENGLISH_US);
  }
  MakeFolder("odd/Base.lproj");
  MakeFolder("odd/pt-BR.lproj");
  {
    ScopedEnvironment environment({{"Q7_RESOURCES", (fRoot + "/odd").c_str()}, {"LANG", "ja_JP.UTF-8"}});
    EXPECT_TRUE(VQ7LocalizationManager::DetectApplicationLanguage(&dialect));
    EXPECT_EQ(dialect, DC_ENGLISH_US);  // "Base" comes first and is no language
  }
  MakeFolder("bare");
  {
    ScopedEnvironment environment({{"Q7_RESOURCES", (fRoot + "/bare").c_str()}, {"LANG", "fr_FR.UTF-8"}});
    // No ".lproj" folder at all gives false, and DC_NONE is still written.
    EXPECT_FALSE(VQ7LocalizationManager::DetectApplicationLanguage(&dialect));
    EXPECT_EQ(dialect, DC_NONE);
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

TEST_F(LocalizationTest, EntryPointsWithoutApplicationManager) {
  VString out;
  // No host is installed, so nothing is found.
  EXPECT_FALSE(LocalizeQ7String(5, 9, out));
  // An empty outText receives the "STR# group,index" marker.
  EXPECT_EQ(out.ToUTF8(), "STR# 5,9");
  out = VString("kept");
  EXPECT_FALSE(LocalizeQ7String(5, 9, out));
  // A text already present is kept.
  EXPECT_EQ(out.ToUTF8(), "kept");
  out.Clear();
  EXPECT_FALSE(LocalizeQ7String("someKey", out));
  EXPECT_EQ(out.ToUTF8(), ":xliff:someKey");
  EXPECT_FALSE(gs(out, 12, 1));
  EXPECT_EQ(gs(VString("myKey")).ToUTF8(), "");
  EXPECT_EQ(gs(VString("myKey"), "fallback").ToUTF8(), "fallback");
  unsigned char bytes[256];
  // Filling with 0xAA proves the length byte 0 was written and is not left over.
  std::memset(bytes, 0xAA, sizeof bytes);
  gs(bytes, 12, 1);
  EXPECT_EQ(bytes[0], 0);
}

TEST_F(LocalizationTest, EntryPointsThroughTheApplicationManager) {
  TestHost host;
  // The host hands out a French manager over the fixture tree.
  host.fManager = Manager(kFrench);
  SetQ7LocalizationHost(&host);

  VString out;
  EXPECT_TRUE(LocalizeQ7String(12, 3, out));
  EXPECT_EQ(out.ToUTF8(), "Trois");
  out.Clear();
  EXPECT_FALSE(LocalizeQ7String(5, 9, out));
  EXPECT_EQ(out.ToUTF8(), "STR# 5,9");
  out.Clear();
  EXPECT_TRUE(LocalizeQ7String("myKey", out));
  EXPECT_EQ(out.ToUTF8(), "Ma clé");
  out.Clear();
  EXPECT_FALSE(LocalizeQ7String(VString("unknown"), out));
  EXPECT_EQ(out.ToUTF8(), ":xliff:unknown");

  EXPECT_TRUE(gs(out, 12, 1));
  EXPECT_EQ(out.ToUTF8(), "One");
  EXPECT_EQ(gs(VString("myKey"), "fallback").ToUTF8(), "Ma clé");
  EXPECT_EQ(gs(VString("unknown"), "fallback").ToUTF8(), "fallback");

  unsigned char bytes[256];
  gs(bytes, 12, 2);
  // The first byte is the length, and no terminator follows the text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 1), bytes[0]), "Two");
  gs(bytes, 12, 4);
  // Index 4 is missing, so the result is the empty string.
  EXPECT_EQ(bytes[0], 0);

  EXPECT_TRUE(GetApplicationResourceString(12, 3, out, "fallback"));
  EXPECT_EQ(out.ToUTF8(), "Trois");
  EXPECT_FALSE(GetApplicationResourceString(12, 4, out, "fallback"));
  // Not found, so the fallback replaces outText.
  EXPECT_EQ(out.ToUTF8(), "fallback");
  SetQ7LocalizationHost(nullptr);
}

TEST(FormatLocalizedParameter, FillsOneNamedPlaceholderAtATime) {
  VString text("Cannot open {name} ({reason}); {name} stays closed.");
  FormatLocalizedParameter(text, "name", VString("Base"));
  EXPECT_EQ(text.ToUTF8(), "Cannot open Base ({reason}); Base stays closed.");
  // A null name leaves the text as it was.
  FormatLocalizedParameter(text, nullptr, VString("x"));
  FormatLocalizedParameter(text, "reason", VString("locked"));
  EXPECT_EQ(text.ToUTF8(), "Cannot open Base (locked); Base stays closed.");
}

// ---------------------------------------------------------------------------------------------
// The program's own localization files

// CTest names the source tree; __FILE__ may be relative to wherever the compiler ran.
std::filesystem::path ResourcesFolder() {
  const char* source = std::getenv("Q7_SOURCE_DIR");
  // Without Q7_SOURCE_DIR, the resources folder is looked for under the working directory.
  return std::filesystem::path(source ? source : ".") / "resources";
}

TEST(ShippedLocalizations, EveryFileReadsAndFrenchFallsBackToEnglish) {
  size_t files = 0;
  // Every ".xlf" in every ".lproj" folder must read with VE_OK and hold at least one unit.
  for (const auto& language : std::filesystem::directory_iterator(ResourcesFolder())) {
    if (language.path().extension() != ".lproj") continue;
    for (const auto& entry : std::filesystem::directory_iterator(language.path())) {
      if (entry.path().extension() != ".xlf") continue;
      SCOPED_TRACE(entry.path().string());
      ++files;
      auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(entry.path().string()))));
      VXLIFFDocument document;
      StErrorContextInstaller errors(false);
      EXPECT_EQ(ReadXLIFFFile(*file, document), VE_OK);
      EXPECT_FALSE(document.fUnits.empty());
    }
  }
  // More than one file is required, so a missing or misplaced folder fails instead of passing with
  // nothing checked.
  EXPECT_GT(files, 1u);

  auto resources = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(ResourcesFolder().string() + "/"))));
  // A French manager over the shipped resources, without a resource chain.
  auto french = VRefPtr<VQ7LocalizationManager>::Adopt(VQ7LocalizationManager::Create(nullptr, kFrench, resources.Get()));
  VString text;
  EXPECT_TRUE(french->LocalizeStrSharpCode(50, 7, text));
  EXPECT_EQ(text.ToUTF8(), "Vrai");
  EXPECT_TRUE(french->LocalizeStrSharpCode(50, 9, text));
  EXPECT_EQ(text.ToUTF8(), "Undefined");  // not translated yet: the development language answers
  EXPECT_TRUE(french->LocalizeStringWithKey(VString("CommonSelect"), text));
  EXPECT_EQ(text.ToUTF8(), "Sélectionner");
}

}  // namespace
