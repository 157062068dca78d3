// The language definition: loading the shipped files, the lookups, the command table's invariants,
// the jump tables as the language context calls them, and loading from small fixtures.
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/definition/command_menu.h"
#include "language/syntax/definition/smart_constants.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/language_services.h"
#include "core/text/localization_host.h"
#include "core/text/localization_manager.h"
#include "core/text/resources_folder.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/syntax/definition/member_function.h"
#include "language/syntax/definition/command_table.h"
#include "language/syntax/definition/private_commands.h"
#include "language/syntax/definition/super_global_symbol.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtask.h"
#include "platform/vistra/vmenu.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/core/text/localization_test_host.h"

using namespace kelp;

namespace {

// ------------------------------------------------------------------------------------------------
// Fixtures

std::string SourceRoot() {
  // An unset or empty Q7_SOURCE_DIR falls back to a path three folders up, so the tests then find
  // the resources only when run from a build folder at that depth.
  const char* root = std::getenv("Q7_SOURCE_DIR");
  return (root && *root) ? root : "../../..";
}

using test_files::ReadFile;

// The folder path gets a trailing '/' before it becomes a VFilePath; Adopt takes over the
// reference that new and Create hand back, so no count is added. The manager is created with a
// null first argument and the given dialect.
VRefPtr<VQ7LocalizationManager> ManagerFor(const std::string& folder, DialectCode dialect) {
  auto f = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(folder + "/"))));
  return VRefPtr<VQ7LocalizationManager>::Adopt(VQ7LocalizationManager::Create(nullptr, dialect, f.Get()));
}

// The host every test shares: FixtureResources swaps its manager for one reading a temporary
// folder and its destructor puts the shipped one back, so code that asks for the application's
// localization reads whatever the current test arranged.
FixedLocalizationHost gHost;

// The program's definition, loaded once from the shipped files for the whole test program.
class ShippedLanguage : public ::testing::Environment {
 public:
  // The order matters: the main task exists first, Q7_RESOURCES and the host point at the shipped
  // files before anything reads them, and the command families are installed before Init so that
  // Init finds their routines when it binds the commands and fills the jump tables.
  void SetUp() override {
    VTask::GetCurrent();  // the main thread holds the main task
    setenv("Q7_RESOURCES", (SourceRoot() + "/resources").c_str(), 1);
    gHost.fManager = ManagerFor(SourceRoot() + "/resources", DC_ENGLISH_US);
    SetQ7LocalizationHost(&gHost);
    InstallLanguageServices();  // as the program does: every command family bound
    // English mode, so command names come from the prototypes file; the other tests compare
    // against this instance.
    ASSERT_TRUE(VLegacyLanguage::sInstance.Init(gHost.fManager.Get(), true));
  }
};
// Registration happens during static initialization and gtest takes ownership of the environment;
// the variable only exists so the call runs. SetUp runs once, before the first test.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new ShippedLanguage);

// A const view of the shared definition: tests that need to declare commands or load other files
// build a VLegacyLanguage of their own.
const VLegacyLanguage& Language() { return VLegacyLanguage::sInstance; }

// A resources folder of its own for the life of the object, made the program's resources folder
// (Q7_RESOURCES) and the application's localization; the shipped one comes back at the end.
class FixtureResources {
 public:
  // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so fRoot receives the real folder
  // name; on failure the test is marked failed and fRoot keeps the template. From here on Init
  // reads the prototypes and smart constants from this folder through Q7_RESOURCES.
  FixtureResources() {
    std::string pattern = (std::filesystem::temp_directory_path() / "q7-langdef-XXXXXX").string();
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "no temporary folder";
    fRoot = pattern;
    setenv("Q7_RESOURCES", fRoot.c_str(), 1);
  }
  // Both the variable and the host manager must be restored before the folder goes, or later tests
  // would read a deleted folder; the shared definition built at start-up is not rebuilt.
  ~FixtureResources() {
    setenv("Q7_RESOURCES", (SourceRoot() + "/resources").c_str(), 1);
    gHost.fManager = ManagerFor(SourceRoot() + "/resources", DC_ENGLISH_US);
    std::filesystem::remove_all(fRoot);
  }

  // The parent folders (such as en.lproj) are created first; binary mode keeps every CR and LF
  // exactly as given, and an existing file is truncated.
  void Write(const std::string& relative, const std::string& content) {
    std::filesystem::path path = std::filesystem::path(fRoot) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  void CopyShipped(const std::string& relative) { Write(relative, ReadFile(SourceRoot() + "/resources/" + relative)); }
  // The shipped prototypes with line number (1-based) replaced; an empty optional removes the line
  // and every one after it.
  void WritePrototypes(const std::map<int, std::optional<std::string>>& changes) {
    std::vector<std::string> lines;
    std::string text = ReadFile(SourceRoot() + "/resources/gram.q7syntax");
    std::string line;
    // Lines are split on CR only. The appended CR flushes the last line even when the file has no
    // final CR; when it does end with CR, an empty last line results, which the rejoin turns back
    // into a trailing CR.
    for (char c : text + "\r") {
      if (c == '\r') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    for (const auto& [number, replacement] : changes) {
      if (replacement) {
        lines[size_t(number - 1)] = *replacement;
      } else {
        lines.resize(size_t(number - 1));
      }
    }
    std::string out;
    // CR goes between lines only, so the written file has no terminator after its last line.
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\r" : "") + lines[i];
    Write("gram.q7syntax", out);
  }
  // The application's manager reads this folder in dialect.
  void UseAsApplication(DialectCode dialect) { gHost.fManager = Manager(dialect); }
  // A new manager on every call, reading this folder in the given dialect.
  VRefPtr<VQ7LocalizationManager> Manager(DialectCode dialect) const { return ManagerFor(fRoot, dialect); }

 private:
  std::string fRoot;
};

// A minimal XLIFF 1.2 document whose target-language is language; the strings the tests check come
// from the target elements Group builds.
std::string XLIFF(const std::string& language, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\">"
         "<file original=\"t\" source-language=\"en\" target-language=\"" +
         language + "\" datatype=\"plaintext\"><body>" + body + "</body></file></xliff>";
}
// Each unit's id is group.index and its resname the index. Example: Group(8, {{311, "Ne rien
// faire"}}) yields id "8.311", and the definition then reads that target as the name of command
// 311.
std::string Group(int group, const std::map<int, std::string>& units) {
  std::string body = "<group id=\"" + std::to_string(group) + "\" restype=\"x-STR#\">";
  for (const auto& [index, text] : units) {
    std::string id = std::to_string(group) + "." + std::to_string(index);
    body += "<trans-unit id=\"" + id + "\" resname=\"" + std::to_string(index) + "\"><source>x</source><target>" +
            text + "</target></trans-unit>";
  }
  return body + "</group>";
}
// Sixteen words filling slots 1 to 16 of group 34, the count kKeywordCount expects; slot 7 is ":"
// as in English.
std::map<int, std::string> FrenchKeywords() {
  const char* words[] = {"Si", "Sinon", "Fin de si", "Tant que", "Fin tant que", "Au cas ou", ":", "Fin de cas",
                         "Boucle", "Fin de boucle", "Repeter", "Jusque", "Pour chaque", "Fin de chaque",
                         "Utiliser", "Fin utiliser"};
  std::map<int, std::string> units;
  for (int i = 0; i < 16; ++i) units[i + 1] = words[i];
  return units;
}

// Numbers as the lists of the command table write them: "64, 69, 123-139".
std::set<int> Numbers(const std::string& list) {
  std::set<int> numbers;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    int first = 0, last = 0;
    // Two numbers read means an inclusive range: "123-139" adds 17 numbers. Otherwise atoi takes
    // the single number, skipping the leading space left by the comma split.
    if (std::sscanf(item.c_str(), " %d-%d", &first, &last) == 2) {
      for (int n = first; n <= last; ++n) numbers.insert(n);
    } else {
      numbers.insert(std::atoi(item.c_str()));
    }
  }
  return numbers;
}

// Numbers from 1 to 1563 that neither the command table binds nor a private command uses.
const std::set<int> kHoles = Numbers(
    "64, 69, 92, 115, 123-139, 141-142, 170-171, 173, 183, 196, 211, 216-217, 272, 296, 309, 318, 337, 374, "
    "406-407, 409-410, 414-421, 427, 429, 451, 455, 495-496, 501, 503, 505, 507, 509, 512, 514, 516, 518, "
    "568-599, 637, 662, 696, 714-715, 736-737, 739-744, 800-802, 828, 838-840, 845-846, 848, 882-886, 930-932, "
    "935-936, 941, 943-945, 968, 974, 997-998, 1057, 1062-1063, 1275-1276, 1336, 1353-1354, 1356, 1410, 1414, "
    "1438, 1441, 1443-1444, 1448-1455, 1461-1465, 1470, 1479-1480, 1482, 1489, 1491, 1506-1508, 1510-1515, "
    "1538-1546, 1549-1553, 1558-1561");

// Runs command number through a context and answers the language error, with the task's errors as
// the context left them.
int16_t Call(VDBLanguageContext* context, int32_t number, calcblock* block = nullptr) {
  // The link carries only the block (null unless given) and the command number; the return value
  // is read as the language error, 0 when the command ran.
  runtimeq7Link link;
  link.fBlock = block;
  link.fCommandNumber = number;
  return context->ExecuteCommand(&link);
}

// Adopt takes the reference new returns; language is null unless a test passes a definition of its
// own.
VRefPtr<VDBLanguageContext> NewContext(const VLegacyLanguage* language = nullptr) {
  return VRefPtr<VDBLanguageContext>::Adopt(new VDBLanguageContext(language));
}

// ------------------------------------------------------------------------------------------------
// The shipped definition

TEST(LanguageDefinition, LoadsEveryCommandOfTheShippedFile) {
  EXPECT_EQ(Language().GetCommandCount(), 1564);
  EXPECT_EQ(Language().GetCommand(0), nullptr);
  EXPECT_EQ(Language().GetCommand(1565), nullptr);
  EXPECT_EQ(Language().GetCommandPrototype(-3), nullptr);
  // Holes inside the prototype lines are real nameless commands carrying their own number, never
  // the placeholder, so IsUndefined is false for every slot of the shipped table.
  for (int32_t n = 1; n <= Language().GetCommandCount(); ++n) {
    const VQ7LanguageCommand* command = Language().GetCommand(n);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->GetNumber(), n);
    EXPECT_FALSE(command->IsUndefined());
  }
  // The environment passed englishMode true; a dialect other than French answers 1033.
  EXPECT_TRUE(Language().IsEnglishMode());
  EXPECT_EQ(Language().GetLanguageDialect(), 1033u);
}

TEST(LanguageDefinition, EveryNamedCommandIsFoundByItsNameInAnyLetterCase) {
  // Lookup uses the name order of VLanguageNameLess, so the upper-case spelling must land on the
  // same number. Every number outside kHoles, private ones included, has a name, which the count
  // below checks.
  int named = 0;
  for (int32_t n = 1; n <= Language().GetCommandCount(); ++n) {
    VString name;
    Language().GetCommandName(n, name);
    if (name.IsEmpty()) continue;
    ++named;
    EXPECT_EQ(Language().FindCommandByName(name), n) << name.ToUTF8();
    EXPECT_EQ(Language().FindCommandByName(name.ToUpperCase()), n) << name.ToUTF8();
  }
  EXPECT_EQ(named, 1564 - int(kHoles.size()));
  EXPECT_EQ(Language().FindCommandByName(VString("No such command at all")), 0);
  EXPECT_EQ(Language().FindCommandByName(VString("")), 0);
  // A pattern gives the first match in name order.
  EXPECT_EQ(Language().FindCommandByName(VString("_Q7_OB_G@")), 1496);
  EXPECT_EQ(Language().FindCommandByName(VString("zzz@")), 0);
}

TEST(LanguageDefinition, TheLanguageNamesTrueAndFalseAsTheDatesReadThem) {
  VString name;
  // 214 and 215 are the commands named True and False.
  Language().GetCommandName(214, name);
  EXPECT_EQ(name.ToUTF8(), "True");
  Language().GetCommandName(215, name);
  EXPECT_EQ(name.ToUTF8(), "False");
  unsigned char bytes[256];
  // The byte form puts the length first and the text after it.
  Language().GetCommandName(214, bytes, sizeof bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 1), bytes[0]), "True");
  // A 3-byte buffer holds the length byte and two characters, so "True" comes back as "Tr" with
  // length 2.
  Language().GetCommandName(214, bytes, 3);  // cut to the buffer
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 1), bytes[0]), "Tr");
}

TEST(LanguageDefinition, HolesHaveNoNameNoThemeAndNoRoutine) {
  // Unlike the placeholder, whose flags are kCommandFlagUndefined, a hole inside the file has
  // flags 0.
  for (int n : kHoles) {
    const VQ7LanguageCommand* command = Language().GetCommand(n);
    ASSERT_NE(command, nullptr) << n;
    EXPECT_TRUE(command->GetName().IsEmpty()) << n;
    EXPECT_EQ(command->GetRoutine(), nullptr) << n;
    EXPECT_EQ(command->GetFlags(), 0u) << n;
  }
}

TEST(LanguageDefinition, PrivateCommandsAreFoundButNeverOffered) {
  // 1520 is added beside the runtime list, and the set must reach 74 numbers; each private command
  // stays reachable by its exact name.
  std::set<int> privateNumbers = {1520};
  for (const VPrivateCommandDeclaration& command : GetCoreRuntimePrivateCommands()) {
    privateNumbers.insert(command.number);
  }
  EXPECT_EQ(privateNumbers.size(), 74u);
  for (int n : privateNumbers) {
    const VQ7LanguageCommand* command = Language().GetCommand(n);
    EXPECT_TRUE(command->IsPrivate()) << n;
    EXPECT_EQ(Language().FindCommandByName(command->GetName()), n);
  }
  EXPECT_EQ(Language().FindCommandByName(VString("_Q7_OB_GET")), 1496);
  // Flags are compared whole: 1520 and 1564 may run preemptively, 1436 may not.
  EXPECT_EQ(Language().GetCommand(1520)->GetFlags(), kCommandFlagPrivate | kCommandFlagPreemptive);
  EXPECT_EQ(Language().GetCommand(1564)->GetFlags(), kCommandFlagPrivate | kCommandFlagPreemptive);
  EXPECT_EQ(Language().GetCommand(1436)->GetFlags(), kCommandFlagPrivate);

  std::vector<VString> offered;
  const UniChar everything[] = {u'@'};
  // '@' alone matches every name, and allResults lifts the early stop, so the result is the full
  // list offered to a user.
  Language().FindAllCommand(everything, 1, false, offered, true);
  std::set<std::string> names;
  for (const VString& name : offered) {
    names.insert(name.ToUTF8());
    EXPECT_NE(name.GetUniChar(0), u'_') << name.ToUTF8();
    EXPECT_FALSE(privateNumbers.count(Language().FindCommandByName(name))) << name.ToUTF8();
  }
  // Offered names are every named command minus the private ones, and none repeats.
  EXPECT_EQ(offered.size(), 1564 - kHoles.size() - privateNumbers.size());
  EXPECT_EQ(names.size(), offered.size());
}

TEST(LanguageDefinition, FindAllCommandMatchesPatternsAndStopsEarlyWhenAsked) {
  const std::u16string all = u"@", beginning = u"Get@";
  std::vector<VString> few;
  Language().FindAllCommand(all.data(), VIndex(all.size()), false, few, false);
  // Without allResults the walk stops once more than 2 names are found, that is after the third.
  EXPECT_EQ(few.size(), 3u);

  std::vector<VString> matches;
  // "Get@" matches names that begin with Get in any letter case, as the check below uses upper
  // case.
  Language().FindAllCommand(beginning.data(), VIndex(beginning.size()), false, matches, true);
  EXPECT_GT(matches.size(), 3u);
  for (const VString& name : matches) EXPECT_TRUE(name.ToUpperCase().BeginsWith(VString("GET"))) << name.ToUTF8();

  std::vector<VString> sql;
  Language().FindAllCommand(all.data(), VIndex(all.size()), true, sql, true);
  VString endSQL;
  Language().GetCommandName(949, endSQL);
  // With sqlBlock only command 949 is considered, so even '@' yields that single name.
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_EQ(sql[0], endSQL);
}

TEST(LanguageDefinition, ThemesHoldEveryOfferedCommandOnceSortedByName) {
  std::map<int32_t, int> seen;
  VString previousTheme;
  ASSERT_GT(Language().GetThemaCount(), 10);
  for (int32_t position = 1; position <= Language().GetThemaCount(); ++position) {
    VString themeName;
    Language().GetNthThemaName(position, themeName);
    EXPECT_FALSE(themeName.IsEmpty());
    if (position > 1) {
      // Strictly increasing, so no two themes share a name.
      EXPECT_LT(previousTheme.CompareTo(themeName), 0) << themeName.ToUTF8();
    }
    previousTheme = themeName;
    std::vector<int32_t> commands;
    Language().GetNthThemaCommands(position, commands);
    EXPECT_FALSE(commands.empty());
    for (size_t i = 0; i < commands.size(); ++i) {
      ++seen[commands[i]];
      const VQ7LanguageCommand* command = Language().GetCommand(commands[i]);
      VString themeOfCommand;
      // Every command listed under a theme must have that theme's id, which maps back to the same
      // name.
      Language().GetThemaNameByID(int64_t(command->GetThemaID()), themeOfCommand);
      EXPECT_EQ(themeOfCommand, themeName) << commands[i];
      if (i > 0) {
        const VString& previous = Language().GetCommand(commands[i - 1])->GetName();
        // Strict comparison inside a theme, as against the case-insensitive order of the themes
        // themselves.
        EXPECT_LE(previous.CompareTo(command->GetName(), CompareOptions::Strict), 0);
      }
    }
  }
  // Each offered command appears in exactly one theme; the 74 private ones appear in none.
  EXPECT_EQ(seen.size(), 1564 - kHoles.size() - 74);
  for (const auto& [number, count] : seen) EXPECT_EQ(count, 1) << number;

  std::vector<int32_t> outOfRange = {1};
  // Position 0 is out of range: the output is emptied, not left as it was.
  Language().GetNthThemaCommands(0, outOfRange);
  EXPECT_TRUE(outOfRange.empty());
  VString none("x");
  // Id 0 is not a theme: the name is emptied.
  Language().GetThemaNameByID(0, none);
  EXPECT_TRUE(none.IsEmpty());
}

TEST(LanguageDefinition, CommandMenuHoldsTheThemesAndTheirCommandsWithTheirNumbers) {
  // One top item per theme in position order, each with a submenu of that theme's commands.
  std::shared_ptr<kelp::VMenu> menu = CreateCommandMenu("insertCommand");
  ASSERT_EQ(menu->CountItems(), Language().GetThemaCount());
  for (int32_t i = 0; i < menu->CountItems(); ++i) {
    kelp::VMenuItem* theme = menu->GetItem(i);
    VString name;
    Language().GetNthThemaName(i + 1, name);
    EXPECT_EQ(theme->GetTitle(), name);
    std::vector<int32_t> commands;
    Language().GetNthThemaCommands(i + 1, commands);
    ASSERT_NE(theme->GetSubMenu(), nullptr);
    ASSERT_EQ(theme->GetSubMenu()->CountItems(), int32_t(commands.size()));
    for (int32_t j = 0; j < int32_t(commands.size()); ++j) {
      kelp::VMenuItem* item = theme->GetSubMenu()->GetItem(j);
      // The item's value is the command number and its command id the string given to
      // CreateCommandMenu.
      EXPECT_EQ(item->GetValue(), commands[j]);
      EXPECT_EQ(item->GetCommandID(), VString("insertCommand"));
      VString commandName;
      Language().GetCommandName(commands[j], commandName);
      EXPECT_FALSE(commandName.IsEmpty());
      EXPECT_EQ(item->GetTitle(), commandName);
    }
  }
}

TEST(LanguageDefinition, Keywords) {
  // Token kinds paired with the English keywords; kind 1 is none of them.
  struct Case {
    uint8_t kind;
    const char* text;
  } cases[] = {{16, "If"}, {17, "Else"}, {18, "End if"}, {14, "While"}, {15, "End while"}, {19, "Case of"},
               {20, ":"}, {21, "End case"}, {29, "For"}, {30, "End for"}, {31, "Repeat"}, {32, "Until"},
               {49, "Use"}, {50, "End Use"}};
  for (const Case& c : cases) {
    VString text;
    Language().GetKeyword(c.kind, text);
    EXPECT_EQ(text.ToUTF8(), c.text);
    uint8_t kind = 0;
    EXPECT_TRUE(Language().FindKeyword(VString(c.text), kind)) << c.text;
    EXPECT_EQ(kind, c.kind) << c.text;
  }
  VString text("x");
  Language().GetKeyword(1, text);
  EXPECT_TRUE(text.IsEmpty());
  uint8_t kind = 0;
  // The keyword slots for For each and End for each are never found by text.
  EXPECT_FALSE(Language().FindKeyword(VString("For each"), kind));
  EXPECT_FALSE(Language().FindKeyword(VString("End for each"), kind));
  EXPECT_EQ(Language().GetKeywords().size(), kKeywordCount);

  const std::u16string forPattern = u"For@", all = u"@";
  std::vector<VString> found;
  Language().FindAllKeywords(forPattern.data(), VIndex(forPattern.size()), found, true);
  ASSERT_EQ(found.size(), 1u);  // never "For each"
  EXPECT_EQ(found[0].ToUTF8(), "For");
  found.clear();
  Language().FindAllKeywords(all.data(), VIndex(all.size()), found, true);
  // Sixteen slots minus the two for-each ones gives 14.
  EXPECT_EQ(found.size(), 14u);
  found.clear();
  Language().FindAllKeywords(all.data(), VIndex(all.size()), found, false);
  // Early stop again: the walk ends after the third match.
  EXPECT_EQ(found.size(), 3u);
}

TEST(LanguageDefinition, TokenStringsAndTheInterprocessPrefix) {
  // The globals are length-prefixed bytes in the application's script, so a multi-byte UTF-8 token
  // of the member list becomes a single byte here.
  auto bytes = [](const unsigned char* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); };
  EXPECT_EQ(bytes(stseparateur), ";");
  EXPECT_EQ(bytes(stguill), "\"");
  EXPECT_EQ(bytes(stpointeur), "->");
  EXPECT_EQ(bytes(sterror), "\xA5");      // the bullet in the Roman script
  EXPECT_EQ(bytes(stfourche), "\xB1");    // ±
  EXPECT_EQ(bytes(stxor), "^|");
  EXPECT_EQ(bytes(stbittest), "??");
  // The members are VStrings; stdivent is a single backslash.
  EXPECT_EQ(VLegacyLanguage::stdivent.ToUTF8(), "\\");
  // The super-global symbol is the text of stglobglob.
  EXPECT_EQ(GetSuperGlobalSymbol().ToUTF8(), "<>");
}

// ------------------------------------------------------------------------------------------------
// The command table

TEST(CommandTable, BindsEachNumberOnceAndNoHole) {
  std::map<int, std::string> bound;
  std::set<std::string> routines;
  for (const VCommandBinding& binding : GetCoreCommandBindings()) {
    ASSERT_LE(binding.first, binding.last);
    // The lists carry only 0 or kCommandFlagPreemptive; the private flag comes from the private
    // declarations alone.
    ASSERT_TRUE(binding.flags == 0 || binding.flags == kCommandFlagPreemptive) << binding.routineName;
    routines.insert(binding.routineName);
    for (int n = binding.first; n <= binding.last; ++n) {
      // emplace fails on a second binding of the same number, naming the routine of the first.
      EXPECT_TRUE(bound.emplace(n, binding.routineName).second) << n << " is bound twice";
      EXPECT_FALSE(kHoles.count(n)) << n << " is a hole";
    }
  }
  // 1292 numbers share 1150 routine names, so several routines serve more than one number.
  EXPECT_EQ(bound.size(), 1292u);
  EXPECT_EQ(routines.size(), 1150u);
  EXPECT_EQ(GetHighestCoreCommandNumber(), 1563);
  for (const VPrivateCommandDeclaration& command : GetCoreRuntimePrivateCommands()) {
    EXPECT_FALSE(bound.count(command.number)) << command.number << " is both bound and private";
    EXPECT_FALSE(kHoles.count(command.number)) << command.number;
  }
  // Every number up to 1563 is bound, private or a hole.
  size_t privateBelow = 1;  // 1520
  // privateBelow starts at 1 for 1520 and adds the runtime private commands at or below 1563; 1564
  // lies beyond the bound range.
  for (const VPrivateCommandDeclaration& command : GetCoreRuntimePrivateCommands()) {
    privateBelow += command.number <= 1563;
  }
  // Bound, private and hole sets are pairwise disjoint per the checks above, so summing to 1563
  // means every number from 1 to 1563 is in exactly one.
  EXPECT_EQ(bound.size() + privateBelow + kHoles.size(), 1563u);
}

TEST(CommandTable, MatchesTheRoutinesOfTheCatalogue) {
  std::ifstream in(SourceRoot() + "/resources/language/commands.tsv");
  std::string row;
  // Rows count only with exactly 5 tab-separated fields and a non-empty fifth one: the number is
  // in the first field, the routine name in the fifth.
  std::getline(in, row);  // header
  std::map<int, std::string> catalogue;
  while (std::getline(in, row)) {
    std::vector<std::string> fields;
    std::stringstream cells(row);
    std::string cell;
    while (std::getline(cells, cell, '\t')) fields.push_back(cell);
    if (fields.size() == 5 && !fields[4].empty()) catalogue[std::stoi(fields[0])] = fields[4];
  }
  ASSERT_FALSE(catalogue.empty());
  for (const VCommandBinding& binding : GetCoreCommandBindings()) {
    // A number missing from the catalogue reads as an empty name through operator[], so it fails
    // the comparison.
    for (int n = binding.first; n <= binding.last; ++n) EXPECT_EQ(catalogue[n], binding.routineName) << n;
  }
  for (const VPrivateCommandDeclaration& command : GetCoreRuntimePrivateCommands()) {
    EXPECT_EQ(catalogue[command.number], command.routineName) << command.number;
  }
}

TEST(CommandTable, FlagsDifferWhereRoutinesAreSharedByCooperativeAndPreemptiveNumbers) {
  // Numbers whose routine is shared with numbers of the other kind: the preemptive flag belongs to
  // each number, not to the routine.
  struct Case {
    int32_t number;
    bool preemptive;
  } cases[] = {{43, true},   {45, false},  {218, false}, {219, true},  {224, true},  {279, true}, {1221, true},
               {282, false}, {293, false}, {352, false}, {354, false}, {283, true},  {301, true}, {604, true},
               {1488, true}, {671, false}, {692, true},  {311, true},  {5, false}};
  for (const Case& c : cases) {
    uint32_t flags = Language().GetCommand(c.number)->GetFlags();
    EXPECT_EQ((flags & kCommandFlagPreemptive) != 0, c.preemptive) << c.number;
    EXPECT_FALSE(flags & kCommandFlagPrivate) << c.number;
  }
}

// The command families register exactly the routines that the lists mark built: a family that
// forgets one leaves its numbers raising error 33, one that registers a routine the lists do not mark
// built (or name) binds nothing.
TEST(CommandTable, TheFamiliesRegisterExactlyTheRoutinesMarkedBuilt) {
  std::set<std::string> built, notBuilt;
  for (const VCommandBinding& binding : GetCoreCommandBindings()) {
    (binding.built ? built : notBuilt).insert(binding.routineName);
  }
  for (const VPrivateCommandDeclaration& command : GetCoreRuntimePrivateCommands()) {
    (command.built ? built : notBuilt).insert(command.routineName);
  }
  // A name counts as built when any binding of it is marked built.
  for (const std::string& name : built) EXPECT_NE(FindCommandRoutine(name), nullptr) << name << " is not registered";
  for (const std::string& name : notBuilt) {
    // A name marked built anywhere is skipped here, so only names never built must be
    // unregistered.
    if (!built.count(name)) {
      EXPECT_EQ(FindCommandRoutine(name), nullptr) << name << " is registered but not built";
    }
  }
  // No routine is registered beyond the built names.
  EXPECT_EQ(CountRegisteredCommandRoutines(), built.size());
  EXPECT_EQ(built.size(), 666u);  // do_nop, the table's own, among them
  // A collection member function is registered exactly when its declaration is marked built.
  for (const VMemberFunctionDeclaration& function : GetCoreRuntimeArrayMemberFunctions()) {
    EXPECT_EQ(function.built, FindCollectionRoutine(function.routineName) != nullptr) << function.name;
  }
}

TEST(CommandTable, JumpTablesHoldExactlyTheBoundRoutines) {
  std::map<int, Q7CommandRoutine> routines;
  for (const VCommandBinding& binding : GetCoreCommandBindings()) {
    // The expected routine of each number: the registered one when its binding is built, else
    // null.
    Q7CommandRoutine routine = binding.built ? FindCommandRoutine(binding.routineName) : nullptr;
    for (int n = binding.first; n <= binding.last; ++n) routines[n] = routine;
  }
  for (const VPrivateCommandDeclaration& command : GetCoreRuntimePrivateCommands()) {
    routines[command.number] = command.built ? FindCommandRoutine(command.routineName) : nullptr;
  }
  EXPECT_EQ(routines[311], &do_nop);

  size_t normalCount = 0, preemptiveCount = 0;
  const Q7CommandRoutine* normal = Language().GetJumpTable(false, normalCount);
  const Q7CommandRoutine* preemptive = Language().GetJumpTable(true, preemptiveCount);
  ASSERT_EQ(normalCount, 1564u);
  ASSERT_EQ(preemptiveCount, 1564u);
  for (int32_t n = 1; n <= 1564; ++n) {
    const VQ7LanguageCommand* command = Language().GetCommand(n);
    Q7CommandRoutine routine = routines.count(n) ? routines[n] : nullptr;
    EXPECT_EQ(command->GetRoutine(), routine) << n;
    // The normal table calls the command's routine, or KitchenSink when it has none.
    EXPECT_EQ(normal[n - 1], routine ? routine : &VLegacyLanguage::KitchenSink) << n;
    // Preemptive table: no routine gives KitchenSink; a routine gives itself only with
    // kCommandFlagPreemptive, else KitchenSink_unsafe. Example: 45 is not preemptive, so if bound
    // it gets KitchenSink_unsafe.
    Q7CommandRoutine expected = !routine ? &VLegacyLanguage::KitchenSink
                                : (command->GetFlags() & kCommandFlagPreemptive) ? routine
                                                                                 : &VLegacyLanguage::KitchenSink_unsafe;
    EXPECT_EQ(preemptive[n - 1], expected) << n;
  }
}

// ------------------------------------------------------------------------------------------------
// Calling commands through a context

class CommandCalls : public ::testing::Test {
 protected:
  // Errors left by an earlier test would change what a call finds on the task.
  void SetUp() override { GetCurrentErrorContext().Clear(); }
  void TearDown() override {
    GetCurrentErrorContext().Clear();
    // Tests mark the main thread preemptive; this puts it back to cooperative.
    SetCurrentTaskKind(kQ7TaskKindCooperative);
  }
};

// do_nop runs and leaves neither an error context nor an error.
TEST_F(CommandCalls, NopRunsAndUnboundOrOutOfRangeNumbersRaiseError33) {
  auto context = NewContext();
  EXPECT_FALSE(context->IsPreemptive());
  EXPECT_EQ(Call(context.Get(), 311), 0);
  EXPECT_EQ(context->GetLastErrorContext(), nullptr);
  EXPECT_EQ(context->GetError(), 0);

  // 64 is a hole; 0, -1 and 1565 are outside the table; 5 and 39 raise the same error 33.
  for (int32_t n : {64, 5, 39, 0, -1, 1565}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Call(context.Get(), n), kErrorQ7UnknownCommand);
    ASSERT_NE(context->GetLastErrorContext(), nullptr);
    EXPECT_EQ(context->GetLastErrorContext()->GetLastError(), MakeErrorQ7(kErrorQ7UnknownCommand));
    EXPECT_EQ(context->GetError(), kErrorQ7UnknownCommand);
    // The error moves from the task's stack into the context's last error context.
    EXPECT_TRUE(GetCurrentErrorContext().IsEmpty());  // the check took them from the task
  }
}

TEST_F(CommandCalls, RuntimeQ7RunsThroughTheBlocksContext) {
  auto context = NewContext();
  calcblock block(context.Get(), nullptr, 0, nullptr);
  runtimeq7Link link;
  link.fBlock = &block;
  link.fCommandNumber = 311;
  // runtimeq7 reaches the command through the context of the block the link carries.
  EXPECT_EQ(runtimeq7(&link), 0);
  link.fCommandNumber = 64;
  EXPECT_EQ(runtimeq7(&link), kErrorQ7UnknownCommand);

  // Without a block the call still answers 33, and the error stays as the last error.
  runtimeq7Link orphan;
  orphan.fCommandNumber = 311;
  EXPECT_EQ(runtimeq7(&orphan), kErrorQ7UnknownCommand);
  EXPECT_EQ(GetLastError(), MakeErrorQ7(kErrorQ7UnknownCommand));
}

// A routine that records the command numbers it is called for.
std::vector<int32_t> gCalls;
// Records link->fCommandNumber, so one routine bound to several numbers shows which one was
// called.
void RecordCall(runtimeq7Link* link) { gCalls.push_back(link->fCommandNumber); }

// A definition read from the shipped files with routines of the test bound: 1 to 4 share one routine
// that may run in a preemptive process; 45 gets one that may not.
class BoundLanguage : public CommandCalls {
 protected:
  // The host manager reads the shipped files here, since no FixtureResources is alive.
  void SetUp() override {
    CommandCalls::SetUp();
    ASSERT_TRUE(fLanguage.Init(gHost.fManager.Get(), true));
    // DeclareCommand adds flags to what each number already has; 45 gets 0 added and is not
    // preemptive in the shipped table.
    for (int32_t n = 1; n <= 4; ++n) fLanguage.DeclareCommand(n, &RecordCall, kCommandFlagPreemptive);
    fLanguage.DeclareCommand(45, &RecordCall, 0);
    // Init built the tables already; they must be rebuilt after the declarations or calls would
    // reach the previous routines.
    fLanguage.BuildJumpTables();
    // Init and the rebuild call nothing, but the list is emptied so each test sees only its own
    // calls.
    gCalls.clear();
  }
  VLegacyLanguage fLanguage;
};

TEST_F(BoundLanguage, SharedRoutinesTellTheNumbersApart) {
  auto context = NewContext(&fLanguage);
  // Calls run in the given order, and the routine tells numbers apart through the link.
  for (int32_t n : {3, 1, 4, 2, 45}) EXPECT_EQ(Call(context.Get(), n), 0);
  EXPECT_EQ(gCalls, (std::vector<int32_t>{3, 1, 4, 2, 45}));
}

TEST_F(BoundLanguage, PreemptiveProcessesCallOnlyCommandsMarkedForThem) {
  struct Outcome {
    bool preemptive = false;
    std::vector<int16_t> errors;
  } outcome;
  std::thread process([&] {
    // The kind is set before the context is created, which is when the context fixes its table.
    SetCurrentTaskKind(kQ7TaskKindPreemptive);
    auto context = NewContext(&fLanguage);
    outcome.preemptive = context->IsPreemptive();
    // 2 is preemptive and bound; 45 reaches KitchenSink_unsafe; 64 has no routine in either table;
    // 311 is do_nop, marked preemptive in the shipped table.
    for (int32_t n : {2, 45, 64, 311}) outcome.errors.push_back(Call(context.Get(), n));
  });
  process.join();
  EXPECT_TRUE(outcome.preemptive);
  // Only 2 reached RecordCall; 45 was stopped by the filler.
  EXPECT_EQ(outcome.errors, (std::vector<int16_t>{0, kErrorQ7NotPreemptiveSafe, kErrorQ7UnknownCommand, 0}));
  EXPECT_EQ(gCalls, (std::vector<int32_t>{2}));

  // A cooperative thread, and the main task even when marked preemptive, use the normal table.
  std::thread helper([&] { outcome.preemptive = NewContext(&fLanguage)->IsPreemptive(); });
  // A new thread defaults to cooperative, so its context uses the normal table.
  helper.join();
  EXPECT_FALSE(outcome.preemptive);
  // The main task marked preemptive still gets the normal table, so 45 runs; TearDown restores the
  // kind.
  SetCurrentTaskKind(kQ7TaskKindPreemptive);
  auto context = NewContext(&fLanguage);
  EXPECT_FALSE(context->IsPreemptive());
  EXPECT_EQ(Call(context.Get(), 45), 0);
}

TEST_F(CommandCalls, TheUnsafeFillerRaisesALanguageErrorCode) {
  runtimeq7Link link;
  // Called directly with an empty link: the filler raises one error on the task's stack.
  VLegacyLanguage::KitchenSink_unsafe(&link);
  ASSERT_EQ(GetCurrentErrorContext().GetCount(), 1u);
  VErrorBase* error = GetCurrentErrorContext().GetLast();
  EXPECT_EQ(error->GetComponent(), kCOMPONENT_Q7RT);
  // 10530 is 0x2922, and 0x1_0000_0000 minus 0x2922 is 0xFFFFD6DE.
  EXPECT_EQ(error->GetNumber(), 0xFFFFD6DEu);  // -10530 sign-extended
  EXPECT_EQ(GetErrorQ7FromErrorContext(&GetCurrentErrorContext()), kErrorQ7NotPreemptiveSafe);
}

// ------------------------------------------------------------------------------------------------
// Building from other files

TEST(LanguageBuilding, PrivateCommandsBeyondTheTableGrowItWithThePlaceholder) {
  VLegacyLanguage language;
  // A fresh definition has no prototype lines: declaring 5 grows the table to 5, holes 1 to 4
  // holding the placeholder.
  language.DeclarePrivateCommand(5, VString("L <== _Q7_Fifth : 0 : a"), nullptr, kCommandFlagPreemptive);
  language.DeclareCommand(3, &RecordCall, kCommandFlagPreemptive);  // a hole: never binds the placeholder
  language.BuildJumpTables();
  // Number 3 was refused, so the count stays at the private command's 5.
  ASSERT_EQ(language.GetCommandCount(), 5);
  for (int32_t n = 1; n <= 4; ++n) {
    const VQ7LanguageCommand* hole = language.GetCommand(n);
    // All four holes point at the one shared placeholder object.
    EXPECT_EQ(hole, &VQ7LanguageCommand::sUndefined);
    EXPECT_EQ(hole->GetFlags(), kCommandFlagUndefined);
    EXPECT_TRUE(hole->GetName().IsEmpty());
    EXPECT_EQ(hole->GetRoutine(), nullptr);
    ASSERT_NE(language.GetCommandPrototype(n), nullptr);
    // The placeholder's prototype is a syntax code whose first byte, the entry count, is 0.
    EXPECT_EQ(language.GetCommandPrototype(n)[0], 0);  // no entries
  }
  EXPECT_EQ(language.GetCommand(5)->GetFlags(), kCommandFlagPrivate | kCommandFlagPreemptive);
  EXPECT_EQ(language.FindCommandByName(VString("_Q7_Fifth")), 5);
  size_t count = 0;
  for (bool preemptive : {false, true}) {
    const Q7CommandRoutine* table = language.GetJumpTable(preemptive, count);
    ASSERT_EQ(count, 5u);
    // Every entry is KitchenSink: 5 was declared with a null routine and 3 was refused.
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(table[i], &VLegacyLanguage::KitchenSink);
  }
}

TEST(LanguageBuilding, MemberFunctionsAreRegisteredByNameWithTheirCompiledPrototype) {
  // A capture-less lambda converts to Q7CollectionRoutine.
  auto routine = [](VJSONArray*, runtimeq7Link*) {};
  VLegacyLanguage language;
  language.RegisterArrayMemberFunction(routine, VString("unshift"), VString("j <== unshift : 1 : E ; { E }"));
  language.RegisterArrayMemberFunction(routine, VString("pushFront"), VString("j <== pushFront : 1 : E ; { E }"));
  // The null routine registers nothing, as the lookup of broken shows below.
  language.RegisterArrayMemberFunction(nullptr, VString("broken"), VString("j <== broken : 1"));
  const VQ7MemberFunction* unshift = language.GetArrayMemberFunction(VString("unshift"));
  const VQ7MemberFunction* pushFront = language.GetArrayMemberFunction(VString("pushFront"));
  ASSERT_NE(unshift, nullptr);
  ASSERT_NE(pushFront, nullptr);
  // Two names with one routine still give two member function objects.
  EXPECT_NE(unshift, pushFront);
  EXPECT_EQ(unshift->GetCollectionRoutine(), pushFront->GetCollectionRoutine());
  EXPECT_EQ(unshift->GetName().ToUTF8(), "unshift");
  // The compiled prototype starts with its entry count, as a command's does.
  EXPECT_EQ(unshift->GetCommandPrototype().GetDataPtr()[0], 2);  // two entries, as a command's
  EXPECT_EQ(unshift->GetGrammarForm().GetDataPtr()[2], 57);      // a collection result
  EXPECT_EQ(language.GetArrayMemberFunction(VString("Unshift")), nullptr);  // exact names only
  EXPECT_EQ(language.GetArrayMemberFunction(VString("broken")), nullptr);
  // The language's own list registers its built members under their names.
  EXPECT_NE(Language().GetArrayMemberFunction(VString("push")), nullptr);
}

class LoadingFiles : public ::testing::Test {
 protected:
  // The shipped localization supplies themes and keywords; each test writes its own prototypes
  // file, and none exists until then.
  void SetUp() override {
    fResources.CopyShipped("en.lproj/language.xlf");
    fResources.UseAsApplication(DC_ENGLISH_US);
  }
  // Failed loads leave file errors on the task's stack.
  void TearDown() override { GetCurrentErrorContext().Clear(); }
  FixtureResources fResources;
};

// Each Init below reuses the same object, so a later Init refills it after a failed one.
TEST_F(LoadingFiles, InitFailsWithoutItsFiles) {
  VLegacyLanguage language;
  EXPECT_FALSE(language.Init(fResources.Manager(DC_ENGLISH_US).Get(), true));  // no prototypes file
  // A null manager fails as well.
  EXPECT_FALSE(language.Init(nullptr, true));

  // An empty prototypes file fails, and so does one that is not UTF-8.
  fResources.Write("gram.q7syntax", "");
  EXPECT_FALSE(language.Init(fResources.Manager(DC_ENGLISH_US).Get(), true));
  fResources.Write("gram.q7syntax", "\xFF\xFE not UTF-8");
  EXPECT_FALSE(language.Init(fResources.Manager(DC_ENGLISH_US).Get(), true));
  fResources.WritePrototypes({{1563, std::nullopt}});  // one line short of what the table binds
  EXPECT_FALSE(language.Init(fResources.Manager(DC_ENGLISH_US).Get(), true));

  // An empty change list writes the shipped file back unchanged.
  fResources.WritePrototypes({});
  EXPECT_TRUE(language.Init(fResources.Manager(DC_ENGLISH_US).Get(), true));
  // Smart constants never fail Init: without a file, or with one that is not XML, there are none.
  EXPECT_EQ(language.GetSmartConstants(), nullptr);
  // Unclosed elements make the file unreadable as XML, which leaves the definition without smart
  // constants while Init still succeeds.
  fResources.Write("smart constants.xml", "<command topic='1'><param position='1' theme='2'>");
  EXPECT_TRUE(language.Init(fResources.Manager(DC_ENGLISH_US).Get(), true));
  EXPECT_EQ(language.GetSmartConstants(), nullptr);
  // One well-formed command element gives one description.
  fResources.Write("smart constants.xml", "<c><command topic='1'><param position='1' theme='2'/></command></c>");
  EXPECT_TRUE(language.Init(fResources.Manager(DC_ENGLISH_US).Get(), true));
  ASSERT_NE(language.GetSmartConstants(), nullptr);
  EXPECT_EQ(language.GetSmartConstants()->CountDescriptions(), 1u);

  // The application's manager is switched too, because themes come from it.
  fResources.Write("en.lproj/language.xlf", XLIFF("en", Group(4, {{1, "Only theme"}})));  // no keywords
  fResources.UseAsApplication(DC_ENGLISH_US);
  // Group 34 missing: Init fails for want of keywords.
  EXPECT_FALSE(VLegacyLanguage().Init(fResources.Manager(DC_ENGLISH_US).Get(), true));
  // Keywords present but group 4 missing: Init fails for want of themes.
  fResources.Write("en.lproj/language.xlf", XLIFF("en", Group(34, FrenchKeywords())));  // no themes
  fResources.UseAsApplication(DC_ENGLISH_US);
  EXPECT_FALSE(VLegacyLanguage().Init(fResources.Manager(DC_ENGLISH_US).Get(), true));
}

TEST_F(LoadingFiles, LinesOfTheFileAreCommandNumbersWhateverTheLineEnds) {
  fResources.WritePrototypes({{64, "R <== Sixty-four : 48 : R"}, {1564, std::nullopt}});
  // LF and CRLF line ends count as CR; spaces around a line are not part of it.
  std::string text = ReadFile(std::filesystem::path(std::getenv("Q7_RESOURCES")) / "gram.q7syntax");
  for (size_t i = 0, n = 0; i < text.size(); ++i) {
    if (text[i] != '\r') continue;
    if (++n == 10) text.replace(i, 1, "\r\n");
    if (n == 20) text[i] = '\n';
  }
  fResources.Write("gram.q7syntax", text + "\r   ");
  VLegacyLanguage language;
  ASSERT_TRUE(language.Init(fResources.Manager(DC_ENGLISH_US).Get(), true));
  EXPECT_EQ(language.GetCommandCount(), 1564);  // the blank last line, then 1564 replaced by its private one
  EXPECT_EQ(language.FindCommandByName(VString("Sixty-four")), 64);
  // The theme id is the number after the first colon of the prototype line.
  EXPECT_EQ(language.GetCommandThemaID(64), 48u);
  VString name, shipped;
  language.GetCommandName(21, name);
  Language().GetCommandName(21, shipped);
  EXPECT_EQ(name, shipped);
  EXPECT_EQ(language.GetCommand(1564)->GetName().ToUTF8(), "Get Shared ID");
}

// The French file names only 311 and 1496 and gives 16 keywords and one theme.
TEST_F(LoadingFiles, LocalizedNamesKeywordsAndDialect) {
  fResources.WritePrototypes({});
  fResources.Write("fr.lproj/language.xlf",
                   XLIFF("fr", Group(4, {{1, "Langage"}}) + Group(8, {{311, "Ne rien faire"}, {1496, "Obtenir"}}) +
                                   Group(34, FrenchKeywords())));
  fResources.UseAsApplication(1036);
  VLegacyLanguage french;
  // englishMode false, so names come from group 8 of the French manager.
  ASSERT_TRUE(french.Init(fResources.Manager(1036).Get(), false));
  EXPECT_EQ(french.GetLanguageDialect(), 1036u);
  VString name;
  french.GetCommandName(311, name);
  EXPECT_EQ(name.ToUTF8(), "Ne rien faire");
  // A localized name is found in any letter case, as an English one is.
  EXPECT_EQ(french.FindCommandByName(VString("ne RIEN faire")), 311);
  french.GetCommandName(16, name);  // not translated: the English name
  EXPECT_EQ(name.ToUTF8(), "Text length");
  // 1496 has a translation in the file, yet the private command keeps its built-in name.
  french.GetCommandName(1496, name);  // private: the built-in name, never a translation
  EXPECT_EQ(name.ToUTF8(), "_Q7_OB_GET");
  french.GetKeyword(14, name);
  EXPECT_EQ(name.ToUTF8(), "Tant que");
  VString theme;
  french.GetThemaNameByID(1, theme);
  EXPECT_EQ(theme.ToUTF8(), "Langage");

  // The English definition of a French program reads the English files.
  std::unique_ptr<VLegacyLanguage> english(VLegacyLanguage::CreateEnglishUS(fResources.Manager(1036).Get()));
  // CreateEnglishUS reads en.lproj, copied from the shipped files in SetUp, even though the
  // manager given is French.
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(english->GetLanguageDialect(), 1033u);
  english->GetCommandName(311, name);
  EXPECT_EQ(name.ToUTF8(), "Do nothing");
  english->GetKeyword(14, name);
  EXPECT_EQ(name.ToUTF8(), "While");
}

// en.lproj now has a theme but no keywords, while fr.lproj has French ones.
TEST_F(LoadingFiles, EnglishKeywordsWithoutAnEnglishLocalization) {
  fResources.WritePrototypes({});
  fResources.Write("en.lproj/language.xlf", XLIFF("en", Group(4, {{1, "Language"}})));
  fResources.Write("fr.lproj/language.xlf", XLIFF("fr", Group(4, {{1, "Langage"}}) + Group(34, FrenchKeywords())));
  fResources.UseAsApplication(1036);
  // The English definition falls back to the built-in English keywords rather than taking the
  // French ones.
  std::unique_ptr<VLegacyLanguage> english(VLegacyLanguage::CreateEnglishUS(fResources.Manager(1036).Get()));
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(english->GetLanguageDialect(), 1033u);
  VString keyword;
  english->GetKeyword(14, keyword);
  EXPECT_EQ(keyword.ToUTF8(), "While");
  uint8_t kind = 0;
  EXPECT_TRUE(english->FindKeyword(VString("End Use"), kind));
  EXPECT_EQ(kind, 50);
  // The French words are not keywords of this definition.
  EXPECT_FALSE(english->FindKeyword(VString("Tant que"), kind));

  // Neither the English nor the given localization has keywords: no definition.
  fResources.Write("fr.lproj/language.xlf", XLIFF("fr", Group(4, {{1, "Langage"}})));
  // With the French keywords gone too, no definition can be made.
  EXPECT_EQ(VLegacyLanguage::CreateEnglishUS(fResources.Manager(1036).Get()), nullptr);
}

TEST_F(LoadingFiles, CommandHelpShowsTheCommandsName) {
  fResources.WritePrototypes({});
  // The text -&gt; is the XML escape for the arrow; the ids cmd16 and cmd311 are the help keys of
  // commands 16 and 311.
  fResources.Write("en.lproj/help.xlf",
                   XLIFF("en", "<trans-unit id=\"cmd16\" resname=\"cmd16\"><source>x</source><target>LEN ( text ) "
                               "-&gt; Number</target></trans-unit><trans-unit id=\"cmd311\" resname=\"cmd311\"><source>"
                               "x</source><target>NOP {no parameters}(none)</target></trans-unit>"));
  fResources.UseAsApplication(DC_ENGLISH_US);
  VLegacyLanguage language;
  ASSERT_TRUE(language.Init(fResources.Manager(DC_ENGLISH_US).Get(), true));
  VString help;
  language.GetCommandPrototypeHelp(16, help);
  // The text before the first '(' (including the space) is replaced: "LEN ( text ) -> Number"
  // becomes "Text length( text ) -> Number".
  EXPECT_EQ(help.ToUTF8(), "Text length( text ) -> Number");
  language.GetCommandPrototypeHelp(311, help);
  // Here '{' comes before '(', so "NOP " is what gets replaced by the name.
  EXPECT_EQ(help.ToUTF8(), "Do nothing{no parameters}(none)");
  language.GetCommandPrototypeHelp(17, help);
  // Command 17 has no help key, so the help is empty.
  EXPECT_TRUE(help.IsEmpty());
}

}  // namespace
