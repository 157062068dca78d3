// The application's preferences files in a per-user folder of the test's own: older generations taken
// over at the first start, the preferences written and read back, a damaged or unwritable file, and
// the tabbing preference applied to an editor window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/application.h"
#include "app/shell/window_tabbing.h"
#include "core/text/vendor_domain.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vpreferences.h"

namespace {

namespace fs = std::filesystem;
using kelp::VString;

// The whole file is read as text. A missing file gives an empty string.
std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the element path that GetTabbingModePreference walks (the vendor domain, then general,
// then tabbing) with mode as an attribute.
std::string PreferencesWithMode(int mode) {
  return "<preferences><" + VString(std::u16string_view(kQ7VendorDomainPrefix)).ToUTF8() +
         "><general><tabbing mode=\"" + std::to_string(mode) + "\"/></general></" +
         VString(std::u16string_view(kQ7VendorDomainPrefix)).ToUTF8() + "></preferences>";
}

// Each test works in a folder named by the process id. XDG_CONFIG_HOME is set so that the
// application's user preferences folder is fPrefs.
class ApplicationPreferences : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = fs::temp_directory_path() / ("q7-preferences-" + std::to_string(getpid()));
    // Removes whatever an earlier run with the same process id left behind.
    fs::remove_all(fFolder);
    fPrefs = fFolder / "config" / "Q7";
    fs::create_directories(fPrefs);
    setenv("XDG_CONFIG_HOME", (fFolder / "config").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(fFolder);
  }
  void Write(const std::string& name, const std::string& content) const { std::ofstream(fPrefs / name) << content; }

  fs::path fFolder, fPrefs;
};

// The folder is emptied for each case. Each file holds its own name, so the v16 content shows
// which generation was copied. Only v14 gives v14. v13 plus v15 gives v15. An existing v16 stays
// as it is. With no files, no v16 file is made.
TEST_F(ApplicationPreferences, TheNewestOlderGenerationIsTakenOverOnce) {
  const std::string v16 = "Q7 Preferences v16.Q7Preferences";
  struct Case {
    std::vector<std::string> present;  // written with their own name as content
    const char* expected;              // the content of the v16 file afterwards
  } cases[] = {
      {{"Q7 Preferences v14.Q7Preferences"}, "Q7 Preferences v14.Q7Preferences"},
      {{"Q7 Preferences v13.Q7Preferences", "Q7 Preferences v15.Q7Preferences"}, "Q7 Preferences v15.Q7Preferences"},
      {{v16, "Q7 Preferences v15.Q7Preferences"}, "Q7 Preferences v16.Q7Preferences"},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    fs::remove_all(fPrefs);
    fs::create_directories(fPrefs);
    for (const std::string& name : c.present) Write(name, "<preferences from=\"" + name + "\"/>");
    // Only the oldest shortcuts name is present, so the takeover must look past v15 and v14 to
    // find it.
    Write("Q7Shortcutsv13.xml", "<shortcut_list/>");
    VQ7Application application;
    ASSERT_TRUE(application.DoInitPreferences());
    if (c.expected) {
      EXPECT_EQ(Read(fPrefs / v16), "<preferences from=\"" + std::string(c.expected) + "\"/>") << c.expected;
    } else {
      EXPECT_FALSE(fs::exists(fPrefs / v16));
    }
    // The older files remain afterwards: the takeover copies rather than moves.
    for (const std::string& name : c.present) EXPECT_TRUE(fs::exists(fPrefs / name)) << name;
    EXPECT_EQ(Read(fPrefs / "Q7 Shortcuts v16.xml"), "<shortcut_list/>");
    EXPECT_TRUE(fs::exists(fPrefs / "Q7Shortcutsv13.xml"));
  }
}

TEST_F(ApplicationPreferences, TheTabbingModeIsReadBackAndAppliedToEditorWindows) {
  {
    // Written through the preferences and flushed, as the quit does.
    VQ7Application application;
    ASSERT_TRUE(application.DoInitPreferences());
    EXPECT_EQ(GetTabbingModePreference(application.GetPreferences()), 0);  // the declared default
    kelp::VValueBag* bag = application.GetPreferences()->GetBag();
    for (const char* step : {"", "general", "tabbing"}) {
      VString name = *step ? VString(step) : VString(std::u16string_view(kQ7VendorDomainPrefix));
      // RetainUniqueElement is called with true so that a missing element is made. The extra
      // reference is released at once, and GetUniqueElement then gives the walk its pointer.
      kelp::VRefPtr<kelp::VValueBag>::Adopt(bag->RetainUniqueElement(name, true));
      bag = bag->GetUniqueElement(name);
    }
    bag->SetAttribute(VString("mode"), kelp::sLONG(2));
    ASSERT_TRUE(application.GetPreferences()->Flush(false));
  }
  struct Case {
    const char* content;  // null: as written above
    int mode;
    bool identified;
    bool preferTabs;
  } cases[] = {{nullptr, 2, true, true}, {"1", 1, false, false}, {"0", 0, true, false}, {"7", 7, false, false}};
  for (const Case& c : cases) {
    // Each later case writes over the file that the first case read.
    if (c.content) Write("Q7 Preferences v16.Q7Preferences", PreferencesWithMode(std::stoi(c.content)));
    VQ7Application application;
    ASSERT_TRUE(application.DoInitPreferences());
    EXPECT_EQ(GetTabbingModePreference(application.GetPreferences()), c.mode);
    VQ7WindowTabbing window;
    application.SetWindowTabbingModeAccordingToPreferences(1, 12, window, VString("methods"));
    EXPECT_EQ(window.fHasTabIdentifier, c.identified) << c.mode;
    EXPECT_EQ(window.fHasTabbingMode, c.identified) << c.mode;
    EXPECT_EQ(window.fPreferTabs, c.preferTabs) << c.mode;
    if (c.identified) {
      EXPECT_EQ(window.fTabIdentifier.ToUTF8(), "methods");
    }
  }
}

TEST_F(ApplicationPreferences, ADamagedFileIsKeptAsideAndAnUnwritableOneLosesNothingInMemory) {
  const fs::path file = fPrefs / "Q7 Preferences v16.Q7Preferences";
  // Unclosed XML makes the file unreadable, so the defaults are used.
  Write("Q7 Preferences v16.Q7Preferences", "<preferences><unclosed>");
  {
    VQ7Application application;
    ASSERT_TRUE(application.DoInitPreferences());
    EXPECT_TRUE(application.GetPreferences()->WasDamaged());
    EXPECT_EQ(GetTabbingModePreference(application.GetPreferences()), 0);
    EXPECT_EQ(Read(file), "<preferences><unclosed>");  // not written over at start
    application.GetPreferences()->GetBag()->SetAttribute(VString("kept"), kelp::sLONG(5));
    // This flush keeps the damaged content as the ".damaged" file and writes the preferences in
    // the file's place.
    ASSERT_TRUE(application.GetPreferences()->Flush(false));
  }
  EXPECT_EQ(Read(fPrefs / "Q7 Preferences v16.Q7Preferences.damaged"), "<preferences><unclosed>");
  EXPECT_NE(Read(file).find("kept=\"5\""), std::string::npos);

  // A folder in the file's place: nothing can be written; the preferences stay in memory.
  fs::remove(file);
  // A folder in the file's place makes every write fail. The flush must then answer false, and the
  // value set in memory must remain.
  fs::create_directories(file);
  VQ7Application application;
  ASSERT_TRUE(application.DoInitPreferences());
  application.GetPreferences()->GetBag()->SetAttribute(VString("kept"), kelp::sLONG(6));
  EXPECT_FALSE(application.GetPreferences()->Flush(true));
  kelp::sLONG kept = 0;
  EXPECT_TRUE(application.GetPreferences()->GetBag()->GetLong(VString("kept"), kept));
  EXPECT_EQ(kept, 6);
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
