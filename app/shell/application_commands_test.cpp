// The application's commands, shortcuts, menu bar and dispatcher, on the application object as main
// starts it: the command map, the shortcuts file read from the user's folder or the defaults, written
// and edited, the menu bar as data with its states and tags, menu choices translated, and each
// dispatcher command posted in the first process with its effect or its "not available" answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/application.h"
#include "app/shell/quitting.h"
#include "components/sqls/sql_server.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/vistra/vmenu.h"
#include "process/q7_event.h"
#include "process/q7_event_scope.h"
#include "process/q7_scheduler.h"
#include "process/task_queries.h"
#include "structure/headless_dialogs.h"

namespace {

namespace fs = std::filesystem;
using kelp::MakeOsType;
using kelp::VString;

// The body that BodyProcess runs in the first process; RunWithBody sets it, and SetUp and TearDown
// clear it so one test's body can never run during another test.
std::function<void()> sBody;

// The first process of the pass runs the body, then asks the application to quit and sets quit and
// peutquit. It then yields to the scheduler until okkillpremieretache becomes nonzero, so the
// process does not return while the application is still winding down.
void BodyProcess(VQ7TaskConcrete*, kelp::IRefCountable*) {
  if (sBody) sBody();
  // The quit is asked for after the body whatever the body did, so each RunWithBody makes one pass
  // only.
  VQ7Application::sSingleton->QuitAsynchronously(nullptr);
  quit = peutquit = 1;
  while (!okkillpremieretache) VQ7Scheduler::sInstance->YieldNow();
}

// The application as the tests run it: the base Start with its result ignored, BodyProcess as the
// first process, and one extra standard action, "again", that re-enters the dispatcher.
class CommandsApplication : public VQ7Application {
 public:
  bool Start() override {
    // The base result is dropped and success is always reported, so start-up problems surface
    // through the tests' own expectations instead.
    VQ7Application::Start();
    return true;
  }
  // A standard action that posts its own command again while it runs, as a nested event loop could.
  bool IAH_InvokeAction(const VString& name) override {
    // "again" posts a 'StdA' command to ProcessQ7Command while the outer 'StdA' command is still
    // being processed. The nested answer and the text it leaves are kept for the test, which
    // expects true and "StdA is already running".
    if (name == VString("again")) {
      auto again = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(MakeOsType("StdA"), 0, 0, name, 0));
      fNestedAnswer = ProcessQ7Command(again.Get());
      fNestedSaid = GetLastCommandAnswer().ToUTF8();
      return true;
    }
    // Every other name takes the base path; "showClipboard", for example, leaves its not-available
    // answer.
    return VQ7Application::IAH_InvokeAction(name);
  }
  bool fNestedAnswer = false;
  std::string fNestedSaid;

 protected:
  // Replaces the usual first process, so the body runs inside the application's own process and
  // event loop.
  Q7TaskEntry GetFirstProcessEntry() override { return &BodyProcess; }
};

// A writable array, because argv holds char*; SetUp points the process's argc of 1 and argv at
// these, with the null terminator after the program name.
char sProgramName[] = "Q7";
char* sArgv[] = {sProgramName, nullptr};

std::string Text(const VString& s) { return s.ToUTF8(); }

// Packs four characters with the first in the high byte, the same order as MakeOsType, so "QUIT"
// gives 'Q'<<24|'U'<<16|'I'<<8|'T'. The text must have at least four characters: the space in "CUT
// " is part of the code. The uint8_t cast keeps a byte above 127 from sign-extending into the
// upper bits.
uint32_t Code(const char* text) {
  return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8 |
         uint32_t(uint8_t(text[3]));
}

// Each test gets a fresh configuration folder named by the process id under the temporary
// directory, resources taken from the source tree, and headless dialog text collected in fDialogs.
class ApplicationCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source = std::getenv("Q7_SOURCE_DIR");
    // Resources come from Q7_SOURCE_DIR when it is set, else from "./resources"; the default
    // shortcuts file and the menu bar are read from there.
    setenv("Q7_RESOURCES", (std::string(source ? source : ".") + "/resources").c_str(), 1);
    fFolder = fs::temp_directory_path() / ("q7-commands-" + std::to_string(getpid()));
    // Removed first, so a folder left behind by an earlier run with the same process id cannot
    // leave a user's shortcuts file that hides the defaults.
    fs::remove_all(fFolder);
    fs::create_directories(fFolder / "config" / "Q7");
    // The application looks for its user folder under XDG_CONFIG_HOME, so every user file it reads
    // or writes stays inside fFolder.
    setenv("XDG_CONFIG_HOME", (fFolder / "config").c_str(), 1);
    kelp::sProcessCommandLineArgc = 1;
    kelp::sProcessCommandLineArgv = sArgv;
    // Headless dialogs write their text into fDialogs; the open-recent test looks there for the
    // not-found message.
    SetHeadlessDialogsOutput(&fDialogs);
    sBody = nullptr;
  }
  void TearDown() override {
    sBody = nullptr;
    SetHeadlessDialogsOutput(nullptr);
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(fFolder);
  }
  // The user's shortcuts file under the configuration folder; when it exists it is read instead of
  // the application's default file.
  fs::path UserFile() const { return fFolder / "config" / "Q7" / "Q7 Shortcuts v16.xml"; }
  void WriteUserFile(const std::string& content) const { std::ofstream(UserFile()) << content; }

  // Init as main does it, the body run by the first process of one pass, then the quit.
  void RunWithBody(std::function<void(CommandsApplication&)> body) {
    // A fresh application for each test, so command states, menus and shortcuts never carry over
    // between tests.
    CommandsApplication application;
    // The exit status is 1 while Init runs and becomes 0 only after Init succeeds; the final check
    // requires Run to leave it at 0.
    application.SetExitStatus(1);
    ASSERT_TRUE(application.Init(700));
    application.SetExitStatus(0);
    // Captures by reference: the application and body outlive Run, and the body runs only inside
    // Run.
    sBody = [&application, &body] { body(application); };
    application.Run();
    EXPECT_EQ(application.GetExitStatus(), 0);
  }

  fs::path fFolder;
  VString fDialogs;
};

// Runs the commands posted to the current process until none is left.
void RunPostedCommands() {
  VQ7EventScope scope;
  // Each call runs what is posted to the current process, and the loop stops at the first call
  // that answers false.
  while (scope.RunEventLoop(nullptr)) {
  }
}

// Looks up a command by code; when it is absent the failure is recorded with the code's text and a
// static default is returned, so the caller's field checks go on without dereferencing null.
const VAppCommand& Command(CommandsApplication& application, uint32_t code) {
  // The default carries VAppCommand's initial values (enabled, unchecked, no shortcut), so a later
  // check may pass on it; the failure above has already been recorded.
  static const VAppCommand none;
  const VAppCommand* command = application.GetAppCommand(code);
  EXPECT_NE(command, nullptr) << CommandCodeText(code);
  return command ? *command : none;
}

// ---------------------------------------------------------------------------------------------

TEST_F(ApplicationCommands, TheCommandMapFollowsTheTable) {
  // 203 rows give 202 commands, since two identifiers share 'OPEN' and the map keeps one command
  // per code.
  ASSERT_EQ(GetAppCommandTable().size(), 203u);
  RunWithBody([](CommandsApplication& application) {
    // "Open" and "OpenDatabase" share 'OPEN': the later identifier holds it.
    EXPECT_EQ(application.GetAppCommands().size(), 202u);
    // MakeOsType packs the same way as Code: 'O' 0x4F, 'P' 0x50, 'E' 0x45, 'N' 0x4E.
    EXPECT_EQ(MakeOsType("OPEN"), 0x4F50454Eu);
    EXPECT_EQ(Text(Command(application, MakeOsType("OPEN")).fCommandID), "OpenDatabase");
    // 0 means no command holds that identifier: "Open" lost its code to "OpenDatabase".
    EXPECT_EQ(application._FindCommandByCommandID(VString("Open")), 0u);
    EXPECT_EQ(application._FindCommandByCommandID(VString("OpenDatabase")), MakeOsType("OPEN"));
    // Identifiers that differ only in case lead to different codes, so lookup by identifier is
    // case-sensitive.
    EXPECT_EQ(application._FindCommandByCommandID(VString("MethodCasecamelCase")), MakeOsType("mcMC"));
    EXPECT_EQ(application._FindCommandByCommandID(VString("MethodCaseCamelCase")), MakeOsType("mCMC"));
    // A table command starts enabled and unchecked.
    EXPECT_EQ(Command(application, MakeOsType("UNDO")).fEnabled, 1);
    EXPECT_EQ(Command(application, MakeOsType("UNDO")).fChecked, 0);
    // _CreateCommand: a lower-case letter is shown upper-cased; any other key adds shift.
    application._CreateCommand(MakeOsType("ZZZ1"), VString("One"), VString("k"), kelp::kModifierCommand);
    // "K" is already upper-case, so shift is added to record it, as the modifiers checked below
    // show.
    application._CreateCommand(MakeOsType("ZZZ2"), VString("Two"), VString("K"), kelp::kModifierCommand);
    EXPECT_EQ(Text(Command(application, MakeOsType("ZZZ1")).fShortcut), "K");
    EXPECT_EQ(Command(application, MakeOsType("ZZZ1")).fModifiers, kelp::kModifierCommand);
    EXPECT_EQ(Command(application, MakeOsType("ZZZ2")).fModifiers, kelp::kModifierCommand | kelp::kModifierShift);
  });
}

TEST_F(ApplicationCommands, TheUsersShortcutsFileIsReadAsWritten) {
  // Each element tests one rule of reading: a letter shown upper-cased with the command modifier
  // by default, a named key in brackets with command="false", an upper-case letter that adds no
  // shift, two names sharing 'OPEN' where the later one wins, an unknown name skipped without
  // failing the read, and an empty or missing letter giving no shortcut.
  WriteUserFile(R"(<?xml version="1.0"?>
<shortcut_list>
  <shortcut name="Quit" letter="q"/>
  <shortcut name="StructWindow" letter="F5" command="false"/>
  <shortcut name="Cut" letter="Q"/>
  <shortcut name="Open" letter="k"/>
  <shortcut name="OpenDatabase" letter="o" shift="true" alt="true" control="true"/>
  <shortcut name="NoSuchCommand" letter="n"/>
  <shortcut name="Copy" letter=""/>
  <shortcut name="Paste"/>
</shortcut_list>)");
  // Codes are read with Code here, since "CUT " must keep its trailing space.
  RunWithBody([](CommandsApplication& application) {
    struct Case {
      const char* code;
      const char* shown;
      kelp::KeyModifiers modifiers;
    } cases[] = {
        {"QUIT", "Q", kelp::kModifierCommand},
        {"STRC", "[F5]", 0},
        {"CUT ", "Q", kelp::kModifierCommand},
        {"OPEN", "O", kelp::kModifierCommand | kelp::kModifierShift | kelp::kModifierOption | kelp::kModifierControl},
        {"COPY", "", 0},
        {"PAST", "", 0},
        {"UNDO", "", 0},  // in the default file only, which is not read
    };
    for (const Case& c : cases) {
      uint32_t code = Code(c.code);
      // Unlike _CreateCommand, a capital letter in the file does not add shift: 'CUT ' shows "Q"
      // with the command modifier only.
      EXPECT_EQ(Text(Command(application, code).fShortcut), c.shown) << c.code;
      EXPECT_EQ(Command(application, code).fModifiers, c.modifiers) << c.code;
    }
    // The menu item shows the command's shortcut.
    kelp::VMenuItem* quitItem = application.GetApplicationMenuBar()->GetMenuItemByCommandID(VString("Quit"));
    ASSERT_NE(quitItem, nullptr);
    EXPECT_EQ(Text(quitItem->GetShortcut()), "Q");
    EXPECT_EQ(quitItem->GetModifiers(), kelp::kModifierCommand);
  });
}

TEST_F(ApplicationCommands, ADamagedUsersFileHidesTheDefaultsAndIsKeptWhenTheEditorSaves) {
  // The root element is never closed, so the document cannot be read.
  WriteUserFile("<shortcut_list><shortcut name=\"Quit\" letter=\"q\">");
  RunWithBody([this](CommandsApplication& application) {
    // An unreadable user's file still hides the defaults: even 'UNDO', which the default file
    // sets, has no shortcut.
    EXPECT_TRUE(Command(application, MakeOsType("QUIT")).fShortcut.IsEmpty());
    EXPECT_TRUE(Command(application, MakeOsType("UNDO")).fShortcut.IsEmpty());
    // With nothing read, the editor starts from an empty list.
    EXPECT_TRUE(application.GetShortcutsForEditor().empty());
    std::vector<ShortcutFileEntry> entries(1);
    entries[0].name = VString("Quit");
    entries[0].letter = VString("q");
    // Saving over the damaged file succeeds; the old bytes are first kept beside it under
    // ".damaged".
    ASSERT_TRUE(application.SaveShortcutsFromEditor(entries));
    std::ifstream kept(UserFile().string() + ".damaged");
    std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "<shortcut_list><shortcut name=\"Quit\" letter=\"q\">");
    // The saved entry is applied at once, without a restart.
    EXPECT_EQ(Text(Command(application, MakeOsType("QUIT")).fShortcut), "Q");
  });
}

TEST_F(ApplicationCommands, TheDefaultFileAppliesAndTheEditorChangesAndSavesTheUsersFile) {
  RunWithBody([this](CommandsApplication& application) {
    // No user's file: the application's "Shortcuts.xml".
    EXPECT_EQ(Text(Command(application, MakeOsType("UNDO")).fShortcut), "Z");
    EXPECT_EQ(Command(application, MakeOsType("REDO")).fModifiers, kelp::kModifierCommand | kelp::kModifierShift);
    EXPECT_EQ(Text(Command(application, MakeOsType("STRC")).fShortcut), "[F5]");
    // Applying the defaults never creates the user's file; only a save from the editor does.
    EXPECT_FALSE(fs::exists(UserFile()));

    // The editor gets the entries as read, named keys without brackets; F5 becomes F6 and alt is
    // added.
    std::vector<ShortcutFileEntry> entries = application.GetShortcutsForEditor();
    bool found = false;
    for (ShortcutFileEntry& entry : entries) {
      if (entry.name == VString("StructWindow")) {
        EXPECT_EQ(Text(entry.letter), "F5");  // written without brackets
        entry.letter = VString("F6");
        entry.alt = true;
        found = true;
      }
    }
    ASSERT_TRUE(found);
    // A list naming an unknown command is refused and writes nothing.
    std::vector<ShortcutFileEntry> wrong = entries;
    // Aggregate initialisation leaves the four modifier flags false.
    wrong.push_back(ShortcutFileEntry{VString("NoSuchCommand"), VString("n")});
    // One unknown name refuses the whole list, and the user's file is still absent afterwards.
    EXPECT_FALSE(application.SaveShortcutsFromEditor(wrong));
    EXPECT_FALSE(fs::exists(UserFile()));

    ASSERT_TRUE(application.SaveShortcutsFromEditor(entries));
    // The named key comes back in brackets, and alt is carried as kModifierOption.
    EXPECT_EQ(Text(Command(application, MakeOsType("STRC")).fShortcut), "[F6]");
    EXPECT_EQ(Command(application, MakeOsType("STRC")).fModifiers, kelp::kModifierOption);
    // The file holds what the editor saved, and reads back the same.
    std::vector<ShortcutFileEntry> read;
    // The file must hold the editor's list in its order, flag for flag.
    ASSERT_TRUE(ReadShortcutsFile(kelp::VFilePath(VString(UserFile().c_str())), read));
    ASSERT_EQ(read.size(), entries.size());
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(Text(read[i].name), Text(entries[i].name));
      EXPECT_EQ(Text(read[i].letter), Text(entries[i].letter));
      EXPECT_EQ(read[i].alt, entries[i].alt);
      EXPECT_EQ(read[i].shift, entries[i].shift);
      EXPECT_EQ(read[i].command, entries[i].command);
    }
  });
}

TEST_F(ApplicationCommands, TheKeyEntryDialogAnswersThroughItsDelegate) {
  // No application is needed: DialModKeys works headless through the scripted dialog alone.
  GetModKeyStruct key;
  key.legacyKey[0] = 'a';
  key.legacyKey[1] = 0x00;
  // Without a display and without anyone to answer, the dialog is not validated.
  EXPECT_FALSE(DialModKeys(&key, kDialModKeysLegacy));
  EXPECT_EQ(key.legacyKey[0], 'a');
  SetScriptedShortcutDialog([](VShortcutEditorDelegate& delegate) {
    // With the legacy option, the delegate's text is taken from legacyKey[0].
    EXPECT_EQ(delegate.GetText().ToUTF8(), "a");
    // A named key: empty text, key code F1+4, command modifier.
    delegate.SetKey(VString(), kelp::kKeyF1 + 4, kelp::kModifierCommand);
    return true;
  });
  EXPECT_TRUE(DialModKeys(&key, kDialModKeysLegacy));
  EXPECT_EQ(key.keyCode, kelp::kKeyF1 + 4);
  // A named key has no character, so the character byte is cleared and only the legacy key code is
  // set.
  EXPECT_EQ(key.legacyKey[0], 0);
  EXPECT_EQ(key.legacyKey[1], 0x60);  // the legacy code of F5
  // The legacy code written into legacyKey[1] maps back to the same key code.
  EXPECT_EQ(kelp::VEventMgr::MacKeyCodeToKeyCode(0x60), kelp::kKeyF1 + 4);
  SetScriptedShortcutDialog([](VShortcutEditorDelegate&) { return false; });
  // A dialog that does not validate answers false and leaves the key as the previous validated run
  // set it.
  EXPECT_FALSE(DialModKeys(&key, kDialModKeysLegacy));
  EXPECT_EQ(key.keyCode, kelp::kKeyF1 + 4);
  // Unscripted again, so later tests start without a dialog.
  SetScriptedShortcutDialog(nullptr);
}

TEST_F(ApplicationCommands, TheMenuBarIsDataBoundToTheCommands) {
  RunWithBody([](CommandsApplication& application) {
    kelp::VMenuBar* bar = application.DoGetMenuBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(application.IsMenuBarWithoutModel());
    std::vector<std::string> titles;
    // The top-level titles in menu-bar order.
    for (int i = 0; i < bar->CountItems(); ++i) titles.push_back(Text(bar->GetItem(i)->GetTitle()));
    EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "Run", "Design", "Form", "Object", "Method",
                                                 "Window", "Help"}));
    // Design-resource export is disabled: its item is gone from "Export".
    kelp::VMenu* exportMenu = bar->GetMenuByCommandID(VString("Export"));
    ASSERT_NE(exportMenu, nullptr);
    // The Export menu keeps two items once the design-resource item is taken out.
    EXPECT_EQ(exportMenu->CountItems(), 2);
    EXPECT_EQ(bar->GetMenuItemByCommandID(VString("ExportPseudoRes")), nullptr);
    // Each command knows its item; an item leads back to its command.
    kelp::VMenuItem* cut = bar->GetMenuItemByCommandID(VString("Cut"));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(Text(cut->GetTitle()), "Cut");
    // The item's ID is stored in the command, and _FindCommandByMenu leads from the item back to
    // the code.
    EXPECT_EQ(Command(application, MakeOsType("CUT ")).fMenuItemID, cut->GetItemID());
    EXPECT_EQ(application._FindCommandByMenu(cut->GetItemID()), MakeOsType("CUT "));
    // A command that no item shows keeps fMenuItemID 0.
    EXPECT_EQ(Command(application, MakeOsType("RPRT")).fMenuItemID, 0);  // no item shows it
    ASSERT_NE(application.GetHelpMenu(), nullptr);
    EXPECT_EQ(Text(application.GetHelpMenu()->GetTitle()), "Help");

    // States by command.
    bool changed = false;
    // Disabling moves the command map and the menu item together, and changed reports that the
    // state moved.
    application.SetQ7CommandEnable(MakeOsType("CUT "), false, changed);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(cut->IsEnabled());
    EXPECT_EQ(Command(application, MakeOsType("CUT ")).fEnabled, 0);
    application.SetMenuCommandChecked(MakeOsType("CUT "), true, changed);
    EXPECT_TRUE(cut->IsChecked());
    application.SetMenuCommandTitle(MakeOsType("CUT "), VString("Cut Away"), changed);
    EXPECT_EQ(Text(cut->GetTitle()), "Cut Away");
    changed = false;
    // Only case differs from the current title, so nothing changes and changed stays false.
    application.SetMenuCommandTitle(MakeOsType("CUT "), VString("cut away"), changed);
    EXPECT_FALSE(changed) << "the same title, compared without case and accents";
    // An unknown code leaves changed false.
    application.SetMenuCommandChecked(MakeOsType("NONE"), true, changed);
    EXPECT_FALSE(changed);
    application.SetMenuItemTitleByID(VString("NoSuchItem"), VString("x"), changed);
    EXPECT_TRUE(changed);

    // The editors' menus show only with their bar.
    application.SetStandardMenuBar(2);
    EXPECT_TRUE(bar->GetMenuByCommandID(VString("MenuForm"))->IsVisible());
    EXPECT_FALSE(bar->GetMenuByCommandID(VString("MenuMethod"))->IsVisible());
    application.SetStandardMenuBar(3);
    EXPECT_FALSE(bar->GetMenuByCommandID(VString("MenuObject"))->IsVisible());
    EXPECT_TRUE(bar->GetMenuByCommandID(VString("MenuMethod"))->IsVisible());

    // Without a database the user settings items do not show.
    application.ResetMenuBar();
    EXPECT_TRUE(kelp::VMenuManager::HasTag(VString("NoUserSettings")));
    EXPECT_FALSE(kelp::VMenuManager::HasTag(VString("UserSettings")));
    EXPECT_TRUE(bar->GetMenuItemByCommandID(VString("Settings0"))->IsShown());
    EXPECT_FALSE(bar->GetMenuItemByCommandID(VString("Settings1"))->IsShown());
    // 'DBST' is bound to the "Settings" item itself.
    EXPECT_EQ(Command(application, MakeOsType("DBST")).fMenuItemID,
              bar->GetMenuItemByCommandID(VString("Settings"))->GetItemID());
  });
}

TEST_F(ApplicationCommands, MenuChoicesTranslateToCommands) {
  RunWithBody([](CommandsApplication& application) {
    kelp::VMenuBar* bar = application.DoGetMenuBar();
    ASSERT_NE(bar, nullptr);
    // The trailing number of an identifier becomes the parameter. Remote numbers follow the local
    // ones, so "RecentRemoteDB2" gives 2 with no local entry listed. An unrecognised name, or a
    // non-numeric suffix as in "RecentLocalDBx", gives code 0 with parameter 0, while
    // "SelectRecentTable3" gives 0 but still parameter 3.
    struct Case {
      const char* id;  // through the context's "__command_ID__"
      uint32_t code;
      int32_t param;
      int32_t extra;
    } cases[] = {
        {"Quit", MakeOsType("QUIT"), 0, 0},
        {"RecentLocalDB3", MakeOsType("OpRt"), 3, 0},
        {"RecentRemoteDB2", MakeOsType("OpRt"), 2, 0},  // no local entries are listed
        {"Settings2", MakeOsType("DBST"), 2, 0},
        {"GotoPage4", MakeOsType("foGP"), 4, 0},
        {"SelectRecentTable3", 0, 3, 0},  // no database open
        {"SelectWindow1", MakeOsType("WSEL"), 1, 0},
        {"Macro7", MakeOsType("mEXM"), 7, 0},
        {"ExtraHelpFiles2", MakeOsType("HELP"), 2, 0},
        {"ExtraTools_Nothing", 0, 0, 0},
        {"Settings", MakeOsType("DBST"), 0, 0},
        {"Nonsense", 0, 0, 0},
        {"RecentLocalDBx", 0, 0, 0},
    };
    for (const Case& c : cases) {
      auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
      bag->SetAttribute(VString("__command_ID__"), VString(c.id));
      kelp::VCommandContext context;
      context.SetBag(bag.Get());
      // -9 is a sentinel: every case expects both outputs to be overwritten, even when the code is
      // 0.
      int32_t param = -9, extra = -9;
      EXPECT_EQ(application.GetQ7CommandFromMenuCommand(0, &context, &param, &extra), c.code) << c.id;
      EXPECT_EQ(param, c.param) << c.id;
      EXPECT_EQ(extra, c.extra) << c.id;
    }
    // Without a context: the item's command, or the current menu bar's identifier.
    kelp::VMenuItem* quitItem = bar->GetMenuItemByCommandID(VString("Quit"));
    // Without a context, the item ID alone leads to the command, and null output pointers are
    // accepted.
    EXPECT_EQ(application.GetQ7CommandFromMenuCommand(quitItem->GetItemID(), nullptr, nullptr, nullptr),
              MakeOsType("QUIT"));
    kelp::VMenuItem* settings2 = bar->GetMenuItemByCommandID(VString("Settings2"));
    int32_t param = 0;
    EXPECT_EQ(application.GetQ7CommandFromMenuCommand(settings2->GetItemID(), nullptr, &param, nullptr),
              MakeOsType("DBST"));
    // The parameter comes from the item's identifier "Settings2", the same as through a context.
    EXPECT_EQ(param, 2);
    // An ID that no item has gives 0.
    EXPECT_EQ(application.GetQ7CommandFromMenuCommand(999999, nullptr, nullptr, nullptr), 0u);
  });
}

// Each command posted to the first process and taken by its event loop, as the Application
// environment takes it: what the dispatcher answers and what it says.
TEST_F(ApplicationCommands, EachDispatcherCommandActsOrSaysItIsNotAvailable) {
  RunWithBody([](CommandsApplication& application) {
    // No start-up parameters are waiting at the start, so the check after the loop shows that no
    // command queued any.
    ASSERT_FALSE(application.HasNextStartupParameters());
    // A case with said "" requires the whole answer to be empty, not just a matching start; answer
    // false marks the commands the dispatcher declines.
    struct Case {
      const char* code;
      int16_t param;
      bool answer;
      const char* said;  // the start of the last answer, "" when it acted silently
    } cases[] = {
        {"fDAb", 0, true, "The About box is not available"},
        {"PREF", 0, true, "The preferences dialog is not available"},
        {"DBST", 0, true, "The settings dialog is not available"},
        {"DBST", 3, true, ""},
        {"OpMo", 0, true, "The activity monitor is not available"},
        {"HELP", 0, true, "Help is not available"},
        {"CDOC", 12, true, "The documentation of a command is not available"},
        {"CLIP", 0, true, "The clipboard window is not available"},
        {"DATT", 0, true, "The maintenance and security center is not available"},
        // Toggles the SQL server of the SQL component when the program has one (no database: nothing).
        {"SQLS", 0, true, GetSQLServerComponent() ? "" : "SQL Server is not available."},
        {"WEBT", 0, true, "Testing the web server in a browser is not available"},
        {"ODOC", 0, true, "no address of the online help is set"},
        {"OpRt", 1, true, "no recent database has that number"},
        {"WEBS", 0, true, "The web server could not be started"},
        {"FLSH", 0, true, ""},
        {"NDXD", 0, true, ""},
        {"WELC", 0, true, ""},
        {"WSEL", 2, true, ""},
        {"ClRt", 0, true, ""},
        {"OPEN", 0, true, ""},
        {"NWDB", 0, true, ""},
        {"RSIN", 0, true, ""},  // no database: nothing
        {"NwDf", 0, true, ""},
        {"cALL", 0, true, ""},
        {"cALP", 0, true, ""},
        {"WMIN", 0, true, ""},
        {"WAIF", 0, true, ""},
        {"ToTa", 0, true, ""},
        {"COMP", 0, false, ""},
        {"sALL", 0, false, ""},
        {"TSAP", 0, false, ""},
        {"STRC", 0, false, ""},  // a Design command without the Design environment
        {"EXPL", 0, false, ""},
        {"REXP", 0, false, ""},  // no controller process in this pass
        {"MENU", 0, false, ""},  // an item that translates to no command
        {"ZZZZ", 0, false, ""},
    };
    for (const Case& c : cases) {
      auto command = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(Code(c.code), c.param, 0, VString(), 0));
      EXPECT_EQ(application.ProcessQ7Command(command.Get()), c.answer) << c.code;
      // Only the start of the answer is compared, so text appended after it does not matter.
      EXPECT_EQ(Text(application.GetLastCommandAnswer()).substr(0, std::string(c.said).size()), c.said) << c.code;
      if (*c.said == 0) {
        EXPECT_TRUE(application.GetLastCommandAnswer().IsEmpty()) << c.code;
      }
    }
    // None of the commands quits or queues a new pass.
    EXPECT_FALSE(application.IsQuitting());
    EXPECT_FALSE(application.HasNextStartupParameters());
    // What the commands posted runs now, so its answers cannot mix with the ones checked next.
    RunPostedCommands();

    // The standard actions by name, and the core's own answers.
    auto action = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(MakeOsType("StdA"), 0, 0, VString("showClipboard"), 0));
    EXPECT_TRUE(application.ProcessQ7Command(action.Get()));
    RunPostedCommands();
    EXPECT_EQ(Text(application.GetLastCommandAnswer()), "The clipboard window is not available without a display");
    auto unknown = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(MakeOsType("StdA"), 0, 0, VString("fly"), 0));
    // An action name nobody handles is declined.
    EXPECT_FALSE(application.ProcessQ7Command(unknown.Get()));
    auto help2 = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(MakeOsType("HELP"), 2, 0, VString(), 0));
    // The core dispatcher alone declines 'HELP' with parameter 2 and takes it with 1.
    EXPECT_FALSE(application.VQ7CoreApplication::ProcessQ7Command(help2.Get()));
    auto help1 = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(MakeOsType("HELP"), 1, 0, VString(), 0));
    EXPECT_TRUE(application.VQ7CoreApplication::ProcessQ7Command(help1.Get()));

    // An Application-environment command in process 1 goes back to process 1 (unless the user
    // environment runs).
    inusermode = 1;
    auto query = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(MakeOsType("QURY"), 0, 0, VString(), 0));
    EXPECT_FALSE(application.ProcessQ7Command(query.Get()));
    inusermode = 0;
    finuse = 0;
    // Now it is taken and finuse is 1 until the posted command has run, then back to 0.
    EXPECT_TRUE(application.ProcessQ7Command(query.Get()));
    EXPECT_EQ(finuse, 1);
    RunPostedCommands();
    EXPECT_EQ(finuse, 0);
    EXPECT_EQ(Text(application.GetLastCommandAnswer()), "The command QURY is not available without a display");

    // A command posted to the process reaches the dispatcher through its event loop.
    PostQ7Command(1, MakeOsType("PREF"), 0, 0);
    RunPostedCommands();
    EXPECT_EQ(Text(application.GetLastCommandAnswer()), "The preferences dialog is not available without a display");

    // 'QUIT' with any other parameter quits and drops the start-up parameters that were waiting.
    auto waiting = kelp::VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    // Queues start-up parameters for a next pass, so the quit below can be seen to drop them.
    application.RestartAsynchronously(nullptr, waiting.Get());
    // Both flags are cleared first, so IsQuitting afterwards reflects only the QUIT posted here.
    quit = quitglobal = 0;
    PostQ7Command(1, MakeOsType("QUIT"), 5, 0);
    RunPostedCommands();
    EXPECT_TRUE(application.IsQuitting());
    EXPECT_FALSE(application.HasNextStartupParameters());
  });
}

TEST_F(ApplicationCommands, AMenuChoiceIsPostedAndACommandPostedWhileItRunsDoesNothing) {
  RunWithBody([](CommandsApplication& application) {
    kelp::VMenuItem* preferences = application.DoGetMenuBar()->GetMenuItemByCommandID(VString("Preferences"));
    ASSERT_NE(preferences, nullptr);
    // A menu selection carries the item ID as the context's value; DoCommandTriggered only posts
    // it, so the answer appears after RunPostedCommands.
    kelp::VCommand select(VString("CMD_MENU_SELECT"));
    kelp::VCommandContext context;
    context.SetValue(preferences->GetItemID());
    application.DoCommandTriggered(&select, &context);
    RunPostedCommands();
    EXPECT_EQ(Text(application.GetLastCommandAnswer()), "The preferences dialog is not available without a display");
    // An item that leads to no command comes back as 'MENU', which the dispatcher declines.
    kelp::VCommandContext nothing;
    // No item has this ID, so the choice becomes 'MENU', which is declined and leaves no answer.
    nothing.SetValue(987654);
    application.DoCommandTriggered(&select, &nothing);
    RunPostedCommands();
    EXPECT_TRUE(application.GetLastCommandAnswer().IsEmpty());

    auto action = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(MakeOsType("StdA"), 0, 0, VString("again"), 0));
    // The outer call still answers true, and the nested call answers true while saying it was
    // already running.
    EXPECT_TRUE(application.ProcessQ7Command(action.Get()));
    EXPECT_TRUE(application.fNestedAnswer);
    EXPECT_EQ(application.fNestedSaid, "StdA is already running");
    EXPECT_FALSE(application.IsQuitting());
  });
}

TEST(SystemOpener, OnlyWebAndFileAddressesAreHandedOnAsOneArgument) {
  std::vector<std::string> opened;
  // The replacement records each URL instead of starting a program, and reports that it started.
  SetSystemURLOpener([&opened](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  // The scheme is matched without case ("HTTP"). A space inside a file URL is accepted and passed
  // as it is. A newline, another scheme, a bare path, shell text or an empty string is refused
  // before the opener is called.
  struct Case {
    const char* url;
    bool handed;
  } cases[] = {
      {"https://example.org/help?a=1&b=2", true},
      {"HTTP://example.org/", true},
      {"file:///tmp/help index.html", true},
      {"javascript:alert(1)", false},
      {"ftp://example.org/", false},
      {"/etc/passwd", false},
      {"; rm -rf ~", false},
      {"http://example.org/\nfile:///x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    opened.clear();
    EXPECT_EQ(OpenURLWithSystemOpener(VString(c.url)), c.handed) << c.url;
    EXPECT_EQ(opened.size(), c.handed ? 1u : 0u) << c.url;
    if (c.handed && !opened.empty()) {
      // The URL reaches the opener unchanged, with no re-encoding.
      EXPECT_EQ(opened[0], c.url);
    }
  }
  // Null restores the real opener for later tests.
  SetSystemURLOpener(nullptr);
}

}  // namespace

// The open-recent menu as data, rebuilt from favourite files the test writes, and its choices: the
// numbers of remote entries after the local ones, a choice that opens its database in the next pass,
// a reveal handed to the opener, a database that is gone, and the lists cleared.
TEST_F(ApplicationCommands, TheOpenRecentMenuListsAndOpensTheFavourites) {
  fs::path local = fFolder / "config" / "Q7" / "Favorites v16" / "Local";
  fs::path remote = fFolder / "config" / "Q7" / "Favorites v16" / "Remote";
  fs::create_directories(local);
  fs::create_directories(remote);
  auto now = fs::file_time_type::clock::now();
  // Each local favourite is a link file whose structure_file URL points at a structure file in its
  // own folder. The link's modification time is set age minutes in the past; the menu lists the
  // newest first, so Newer (10) comes above Older (20).
  auto writeLocal = [&](const std::string& name, int age) {
    fs::path structure = fFolder / (name + ".q7base") / (name + ".Q7B");
    fs::create_directories(structure.parent_path());
    std::ofstream(structure) << "not opened here";
    fs::path link = local / (name + ".Q7Link");
    std::ofstream(link) << "<database_shortcut structure_file=\"file://" << structure.string() << "\"/>";
    fs::last_write_time(link, now - std::chrono::minutes(age));
    return structure;
  };
  fs::path older = writeLocal("Older", 20);
  fs::path newer = writeLocal("Newer", 10);
  // A remote favourite names a server database and address and points at no file.
  std::ofstream(remote / "Office.Q7Link")
      << R"(<database_shortcut is_remote="true" server_database_name="Office" server_path="10.0.0.9:19813"/>)";

  RunWithBody([&](CommandsApplication& application) {
    kelp::VMenu* menu = application.GetApplicationMenuBar()->GetMenuByCommandID(VString("OpenRecent"));
    ASSERT_NE(menu, nullptr);
    auto items = [menu] {
      std::vector<std::string> out;
      for (kelp::sLONG i = 0; i < menu->CountItems(); ++i) {
        kelp::VMenuItem* item = menu->GetItem(i);
        out.push_back(item->IsSeparator() ? "-" : Text(item->GetCommandID()) + "=" + Text(item->GetTitle()) +
                                                      (item->IsEnabled() ? "" : " (off)"));
      }
      return out;
    };
    // Local entries are numbered from 0 by recency, remote entries from 0 after them; headings are
    // disabled, and a separator comes before "Clear menu".
    const std::vector<std::string> listed = {"RecentLocalTitle=Local databases (off)", "RecentLocalDB0=Newer",
                                             "RecentLocalDB1=Older", "RecentRemoteTitle=Remote databases (off)",
                                             "RecentRemoteDB0=Office - 10.0.0.9:19813", "-",
                                             "ClearOpenRecent=Clear menu"};
    EXPECT_EQ(items(), listed);
    // Rebuilding replaces the entries instead of appending to them.
    application.DoUpdateOpenRecentMenu();  // twice in a row: no duplicates
    EXPECT_EQ(items(), listed);

    auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    bag->SetAttribute(VString("__command_ID__"), VString("RecentRemoteDB0"));
    kelp::VCommandContext context;
    context.SetBag(bag.Get());
    int32_t param = -1;
    EXPECT_EQ(application.GetQ7CommandFromMenuCommand(0, &context, &param, nullptr), MakeOsType("OpRt"));
    // Two local entries come first, so remote entry 0 is menu number 2.
    EXPECT_EQ(param, 2);
    kelp::VFilePath path;
    EXPECT_TRUE(GetPathFromOpenRecentMenuWithIndex(2, path));
    EXPECT_EQ(path.GetPath().ToUTF8(), (remote / "Office.Q7Link").string());
    // Number 3 is past the last entry.
    EXPECT_FALSE(GetPathFromOpenRecentMenuWithIndex(3, path));

    // Choosing the second local entry opens its database in the next pass.
    auto choose = [&application](int16_t number) {
      auto command = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(MakeOsType("OpRt"), number, 0, VString(), 0));
      EXPECT_TRUE(application.ProcessQ7Command(command.Get()));
    };
    // Number 1 is the second local entry, Older; the choice queues start-up parameters for the
    // next pass instead of opening in this one.
    choose(1);
    // Adopt takes over the reference that ForgetNextStartupParameters returns, and the queue is
    // left empty.
    auto next = kelp::VRefPtr<VDatabaseStartupParameters>::Adopt(application.ForgetNextStartupParameters());
    ASSERT_TRUE(next);
    ASSERT_NE(next->GetStructureFile(), nullptr);
    EXPECT_EQ(next->GetStructureFile()->GetPath().GetPath().ToUTF8(), older.string());
    quitglobal = 0;  // the test stays in this pass

    // With the reveal flag the folder goes to the system opener instead.
    std::vector<std::string> opened;
    SetSystemURLOpener([&opened](const std::string& url) {
      opened.push_back(url);
      return true;
    });
    application.OpenRecentDatabase(kelp::VFilePath(VString((local / "Newer.Q7Link").c_str())), true);
    SetSystemURLOpener(nullptr);
    // The folder holding the structure file is handed as a file URL ending in "/".
    EXPECT_EQ(opened, (std::vector<std::string>{"file://" + newer.parent_path().string() + "/"}));
    EXPECT_FALSE(application.HasNextStartupParameters());

    // A database that went away since the menu was built is told, and nothing opens.
    fs::remove_all(newer.parent_path());
    fDialogs.Clear();
    // Number 0 is Newer, whose folder was just removed; only a message is shown.
    choose(0);
    EXPECT_FALSE(application.HasNextStartupParameters());
    EXPECT_NE(Text(fDialogs).find("The database was not found at " + newer.string()), std::string::npos)
        << Text(fDialogs);

    // Clearing deletes the favourite files and leaves the headings with their placeholders.
    auto clear = kelp::VRefPtr<VQ7Command>::Adopt(new VQ7Command(MakeOsType("ClRt"), 0, 0, VString(), 0));
    EXPECT_TRUE(application.ProcessQ7Command(clear.Get()));
    // After clearing, each heading keeps an unnumbered placeholder entry, disabled.
    EXPECT_EQ(items(), (std::vector<std::string>{
                           "RecentLocalTitle=Local databases (off)", "RecentLocalDB=No recent local database (off)",
                           "RecentRemoteTitle=Remote databases (off)",
                           "RecentRemoteDB=No recent remote database (off)", "-", "ClearOpenRecent=Clear menu"}));
    EXPECT_TRUE(fs::is_empty(local));
    EXPECT_TRUE(fs::is_empty(remote));
  });
}
