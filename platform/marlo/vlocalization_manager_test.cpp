#include "platform/marlo/vlocalization_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/basalt/vfile.h"
#include "platform/marlo/vxliff_reader.h"
#include "platform/basalt/vfolder.h"

using namespace kelp;

namespace {

constexpr DialectCode kFrench = 1036;

// An XLIFF file of the given body; translated (with target-language) when language is not "en".
std::string XLIFF(const std::string& language, const std::string& body) {
  std::string target = language == "en" ? "" : " target-language=\"" + language + "\"";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\">"
         "<file original=\"t\" source-language=\"en\"" + target + " datatype=\"plaintext\"><body>" + body +
         "</body></file></xliff>";
}
std::string Unit(const std::string& resname, const std::string& source, const std::string& target = "") {
  return "<trans-unit id=\"" + resname + "\" resname=\"" + resname + "\"><source>" + source + "</source>" +
         (target.empty() ? "" : "<target>" + target + "</target>") + "</trans-unit>";
}
std::string Numbered(int group, const std::string& units, const std::string& name = "") {
  return "<group id=\"" + std::to_string(group) + "\" restype=\"x-STR#\"" +
         (name.empty() ? "" : " resname=\"" + name + "\"") + ">" + units + "</group>";
}

class LocalizationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "q7-l10n-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fRoot = pattern;
    fFolder = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(fRoot + "/"))));

    Write("en.lproj/a.xlf",
          XLIFF("en", Numbered(4, Unit("1", "Arrays") + Unit("2", "Boolean") + Unit("10", "Tenth"), "Themes") +
                          Unit("Hello", "Hello") + Unit("OnlyEnglish", "Only in English") +
                          "<group id=\"g\" resname=\"Days\">" + Unit("d1", "Monday") + Unit("d2", "Tuesday") +
                          "</group>"));
    Write("fr.lproj/a.xlf", XLIFF("fr", Numbered(4, Unit("1", "Arrays", "Tableaux"), "Themes") + Unit("Hello", "Hello", "Bonjour") +
                                            "<group id=\"g\" resname=\"Days\">" + Unit("d1", "Monday", "lundi") +
                                            "</group>"));
  }
  void TearDown() override { std::filesystem::remove_all(fRoot); }

  void Write(const std::string& relative, const std::string& content) {
    std::filesystem::path path = fRoot + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  VRefPtr<VFile> File(const std::string& relative) {
    return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fRoot + "/" + relative))));
  }
  VRefPtr<VLocalizationManager> Manager(DialectCode dialect) {
    auto manager = VRefPtr<VLocalizationManager>::Adopt(new VLocalizationManager(dialect));
    manager->LoadDefaultLocalizationFolders(*fFolder);
    return manager;
  }
  static std::string Key(const VLocalizationManager& m, const char* key) {
    VString out("untouched");
    m.LocalizeStringWithKey(VString(key), out);
    return out.ToUTF8();
  }
  static std::string Num(const VLocalizationManager& m, sLONG group, sLONG index) {
    VString out("untouched");
    m.LocalizeStringWithSTRSharpCodes(group, index, out);
    return out.ToUTF8();
  }
  static std::vector<std::string> Strings(const std::vector<VString>& strings) {
    std::vector<std::string> result;
    for (const VString& s : strings) result.push_back(s.ToUTF8());
    return result;
  }

  std::string fRoot;
  VRefPtr<VFolder> fFolder;
};

TEST_F(LocalizationManagerTest, OwnLanguageFirstThenTheDevelopmentLanguage) {
  auto french = VRefPtr<VLocalizationManager>::Adopt(new VLocalizationManager(kFrench));
  EXPECT_TRUE(french->LoadDefaultLocalizationFolders(*fFolder));
  EXPECT_EQ(Key(*french, "Hello"), "Bonjour");
  EXPECT_EQ(Key(*french, "OnlyEnglish"), "Only in English");
  EXPECT_EQ(Key(*french, "Missing"), "untouched");
  EXPECT_EQ(Num(*french, 4, 1), "Tableaux");
  EXPECT_EQ(Num(*french, 4, 2), "Boolean");
  EXPECT_EQ(Num(*french, 4, 3), "untouched");
  EXPECT_EQ(Num(*french, 5, 1), "untouched");
  // Index strings are not keys, and a named group comes whole from the first file that has it.
  EXPECT_EQ(Key(*french, "1"), "untouched");
  std::vector<VString> strings;
  ASSERT_TRUE(french->GetStringsOfGroup(VString("Days"), strings));
  EXPECT_EQ(Strings(strings), (std::vector<std::string>{"lundi"}));
  ASSERT_TRUE(french->GetStringsOfGroup(VString("Themes"), strings));
  EXPECT_EQ(Strings(strings), (std::vector<std::string>{"Tableaux"}));
  ASSERT_TRUE(french->GetStringsOfSTRSharpGroup(4, strings));
  EXPECT_EQ(Strings(strings), (std::vector<std::string>{"Tableaux", "Boolean", "Tenth"}));
  EXPECT_FALSE(french->GetStringsOfSTRSharpGroup(5, strings));
  EXPECT_FALSE(french->GetStringsOfGroup(VString("Nothing"), strings));

  // A language without folders of its own still has the development language, but says so.
  auto german = VRefPtr<VLocalizationManager>::Adopt(new VLocalizationManager(1031));
  EXPECT_FALSE(german->LoadDefaultLocalizationFolders(*fFolder));
  EXPECT_EQ(Key(*german, "Hello"), "Hello");
}

TEST_F(LocalizationManagerTest, BadOrMissingFilesAreSkipped) {
  Write("fr.lproj/0-broken.xlf", "<xliff><file><body>" + Unit("Hello", "Hi", "Salut"));
  Write("fr.lproj/b-notes.txt", XLIFF("fr", Unit("Hello", "x", "from a .txt")));
  auto french = Manager(kFrench);
  EXPECT_EQ(Key(*french, "Hello"), "Bonjour");

  auto missing = VRefPtr<VLocalizationManager>::Adopt(new VLocalizationManager(kFrench));
  auto nowhere = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(fRoot + "/nowhere/"))));
  EXPECT_FALSE(missing->LoadDefaultLocalizationFolders(*nowhere));
  EXPECT_FALSE(missing->LoadFile(*File("nowhere.xlf")));
  EXPECT_FALSE(missing->LoadFile(*File("fr.lproj/0-broken.xlf")));
  EXPECT_EQ(Key(*missing, "Hello"), "untouched");
}

TEST_F(LocalizationManagerTest, LoadedFilesAddStringsWithoutHidingAny) {
  Write("extra/common.xlf", XLIFF("fr", Unit("Hello", "x", "Salut") + Unit("Common", "x", "Commun")));
  auto french = Manager(kFrench);
  EXPECT_TRUE(french->LoadFile(*File("extra/common.xlf")));
  EXPECT_EQ(Key(*french, "Hello"), "Bonjour");
  EXPECT_EQ(Key(*french, "Common"), "Commun");
}

TEST_F(LocalizationManagerTest, ReloadPicksUpEditedAddedAndRemovedFiles) {
  auto french = Manager(kFrench);
  EXPECT_TRUE(french->ReloadIfNeeded());  // nothing changed

  Write("fr.lproj/a.xlf", XLIFF("fr", Unit("Hello", "Hello", "Salut")));
  Write("fr.lproj/b.xlf", XLIFF("fr", Unit("New", "New", "Nouveau")));
  std::filesystem::remove(fRoot + "/en.lproj/a.xlf");
  EXPECT_EQ(Key(*french, "Hello"), "Bonjour");  // not before the reload
  EXPECT_TRUE(french->ReloadIfNeeded());
  EXPECT_EQ(Key(*french, "Hello"), "Salut");
  EXPECT_EQ(Key(*french, "New"), "Nouveau");
  EXPECT_EQ(Key(*french, "OnlyEnglish"), "untouched");

  // A half-written file keeps what it said before, and the reload says it failed.
  Write("fr.lproj/a.xlf", "<xliff><file>");
  EXPECT_FALSE(french->ReloadIfNeeded());
  EXPECT_EQ(Key(*french, "Hello"), "Salut");
}

// Enough text to be read by two threads: the table still follows the files' order (the first file
// that has a key or a group gives it), not the order in which the files were read, and a broken
// file among them is skipped and reported as before, keeping what it said at the last read.
TEST_F(LocalizationManagerTest, LargeFilesGiveTheSameTableWhateverThreadReadsThem) {
  auto filler = [](const std::string& prefix, int count) {
    std::string units;
    for (int i = 0; i < count; ++i) units += Unit(prefix + std::to_string(i), std::string(40, 'x'));
    return units;
  };
  // Listed first but the smallest: read last by the larger-first order.
  Write("fr.lproj/1-small.xlf", XLIFF("fr", Unit("Hello", "Hello", "Coucou") + Numbered(7, Unit("1", "x", "petit"))));
  Write("fr.lproj/2-large.xlf", XLIFF("fr", Unit("Hello", "Hello", "Salut") + Unit("Large", "x", "grand") +
                                            Numbered(7, Unit("1", "x", "grand"), "Seven") + filler("l", 800)));
  Write("fr.lproj/3-larger.xlf", XLIFF("fr", Unit("Large", "x", "plus grand") + Unit("Larger", "x", "plus grand") +
                                             "<group id=\"g\" resname=\"Days\">" + Unit("d1", "x", "mardi") + "</group>" +
                                             filler("m", 1200)));
  auto french = Manager(kFrench);
  EXPECT_TRUE(french->ReloadIfNeeded());
  EXPECT_EQ(Key(*french, "Hello"), "Coucou");
  EXPECT_EQ(Key(*french, "Large"), "grand");
  EXPECT_EQ(Key(*french, "Larger"), "plus grand");
  EXPECT_EQ(Key(*french, "m1199"), std::string(40, 'x'));
  EXPECT_EQ(Num(*french, 7, 1), "petit");
  std::vector<VString> strings;
  ASSERT_TRUE(french->GetStringsOfGroup(VString("Days"), strings));
  EXPECT_EQ(Strings(strings), (std::vector<std::string>{"mardi"}));  // before a.xlf's, and whole

  Write("fr.lproj/2-large.xlf", "<xliff><file>" + filler("l", 2000));
  Write("fr.lproj/3-larger.xlf", XLIFF("fr", Unit("Larger", "x", "encore plus grand") + filler("m", 1300)));
  EXPECT_FALSE(french->ReloadIfNeeded());
  EXPECT_EQ(Key(*french, "Large"), "grand");  // the broken file's last good reading
  EXPECT_EQ(Key(*french, "Larger"), "encore plus grand");
}

// Lookups from other threads while the owner reloads see one table or the other, never a torn one.
TEST_F(LocalizationManagerTest, LookupsRunWhileReloading) {
  auto french = Manager(kFrench);
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::thread reader([&] {
    while (!stop) {
      std::string hello = Key(*french, "Hello");
      if (hello != "Bonjour" && hello != "Salut") ++bad;
    }
  });
  for (int i = 0; i < 20; ++i) {
    Write("fr.lproj/a.xlf", XLIFF("fr", Unit("Hello", "Hello", i % 2 ? "Bonjour" : "Salut")));
    french->ReloadIfNeeded();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace

namespace {

// Resource groups of another kind than numbered strings: a translation replaces a group of the same
// id whole, and the extension attributes and targets of its units come through.
TEST_F(LocalizationManagerTest, ResourceGroupsOfAKind) {
  auto constants = [](const char* language, const char* units) {
    return std::string("<?xml version=\"1.0\"?><xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" "
                       "xmlns:j6=\"urn:q7:constants\"><file original=\"k\" source-language=\"en\" datatype=\"plaintext\">"
                       "<body><group id=\"k1\" restype=\"x-Q7K#\" j6:groupID=\"1\">") +
           units + "</group><group id=\"k2\" restype=\"x-Q7K#\"><trans-unit id=\"u\"><source>" + language +
           "</source></trans-unit></group></body></file></xliff>";
  };
  Write("en.lproj/k.xlf", constants("en", "<trans-unit id=\"a\" j6:value=\"1\"><source>One</source><target>One</target></trans-unit>"));
  Write("fr.lproj/k.xlf", constants("fr", "<trans-unit id=\"a\" j6:value=\"1\"><source>One</source><target>Un</target></trans-unit>"));
  std::vector<VXLIFFResourceGroup> groups;
  auto french = Manager(kFrench);
  ASSERT_TRUE(french->GetResourceGroups(VString("x-Q7K#"), groups));
  ASSERT_EQ(groups.size(), 2u);  // k1 and k2 of the French file; the English ones are hidden
  EXPECT_EQ(groups[0].fGroup.fID.ToUTF8(), "k1");
  ASSERT_NE(FindXLIFFExtraAttribute(groups[0].fGroup.fExtraAttributes, "j6:groupID"), nullptr);
  EXPECT_EQ(FindXLIFFExtraAttribute(groups[0].fGroup.fExtraAttributes, "j6:groupID")->ToUTF8(), "1");
  ASSERT_EQ(groups[0].fUnits.size(), 1u);
  EXPECT_TRUE(groups[0].fUnits[0].fHasTarget);
  EXPECT_EQ(groups[0].fUnits[0].fTarget.ToUTF8(), "Un");
  EXPECT_EQ(FindXLIFFExtraAttribute(groups[0].fUnits[0].fExtraAttributes, "j6:value")->ToUTF8(), "1");
  EXPECT_EQ(groups[1].fUnits[0].fText.ToUTF8(), "fr");
  EXPECT_FALSE(groups[1].fUnits[0].fHasTarget);
  // Numbered strings are not resource groups of this kind; units inside resource groups are no keys.
  EXPECT_FALSE(french->GetResourceGroups(VString("x-STR#"), groups));
  EXPECT_EQ(Key(*french, "u"), "untouched");
}

}  // namespace
