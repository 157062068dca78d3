// The build keys of a built application's information file: the first "string" element after the
// key is its value, whatever lies between; the application object's keys read from a folder.
#include "commands/environment/build_app_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/marlo/vxml_tree.h"

namespace {

namespace fs = std::filesystem;

// Uses EXPECT rather than ASSERT, so a parse failure is reported while the test goes on with
// whatever root was filled.
kelp::VXMLElement Read(const char* xml) {
  kelp::VXMLElement root;
  EXPECT_EQ(kelp::ReadXMLTree(xml, kelp::VString("test"), root), kelp::VE_OK);
  return root;
}

TEST(BuildAppKeys, TheFirstStringAfterTheKeyIsItsValue) {
  // BuildName's own value is <true/>, not a "string", so its value is the next string, Other's
  // "X". BuildCurrentVers keeps its leading space as text, and Empty has an empty string.
  kelp::VXMLElement root = Read(
      "<plist><dict><key>BuildName</key><true/><key>Other</key><string>X</string>"
      "<key>BuildCurrentVers</key><string> 42</string><key>NoQueryForUpgrade</key><string>YES</string>"
      "<key>Flag</key><string>no</string><key>Empty</key><string/></dict></plist>");
  struct Case {
    const char* key;
    bool found;
    const char* text;
  } cases[] = {{"BuildName", true, "X"}, {"BuildCurrentVers", true, " 42"}, {"Empty", true, ""},
               {"Missing", false, "unset"}, {"Other", true, "X"}};
  for (const Case& c : cases) {
    // Reset on each case so a lookup that fails shows "unset" rather than the previous case's
    // text.
    kelp::VString text("unset");
    EXPECT_EQ(GetBuildAppKeyValueText(&root, kelp::VString(c.key), text), c.found) << c.key;
    EXPECT_EQ(text.ToUTF8(), c.text) << c.key;
  }
  int32_t number = -1;
  // " 42" parses as 42 because strtol skips the leading space.
  EXPECT_TRUE(GetBuildAppKeyValueLong(&root, kelp::VString("BuildCurrentVers"), number));
  EXPECT_EQ(number, 42);
  bool flag = false;
  // "YES" is lower-cased before it is compared, so it counts as true.
  EXPECT_TRUE(GetBuildAppKeyValueBool(&root, kelp::VString("NoQueryForUpgrade"), flag));
  EXPECT_TRUE(flag);
  // The flag is true from the previous check, so this proves that "no" overwrites it with false.
  EXPECT_TRUE(GetBuildAppKeyValueBool(&root, kelp::VString("Flag"), flag));
  EXPECT_FALSE(flag);
  // Not a property list, a value that is no "string", and no document.
  kelp::VString text("unset");
  // The root is a "dict", not a "plist", so nothing under it is searched.
  kelp::VXMLElement other = Read("<dict><key>BuildName</key><string>X</string></dict>");
  EXPECT_FALSE(GetBuildAppKeyValueText(&other, kelp::VString("BuildName"), text));
  // The value is an "integer" element, and only "string" elements are taken.
  kelp::VXMLElement integer = Read("<plist><dict><key>BuildCurrentVers</key><integer>3</integer></dict></plist>");
  EXPECT_FALSE(GetBuildAppKeyValueLong(&integer, kelp::VString("BuildCurrentVers"), number));
  EXPECT_FALSE(GetBuildAppKeyValueText(nullptr, kelp::VString("BuildName"), text));
  // All three failed lookups left the text as it was.
  EXPECT_EQ(text.ToUTF8(), "unset");
}

TEST(BuildAppKeys, TheApplicationKeysOfAFolder) {
  // The process id in the folder name keeps concurrent test runs from sharing a folder.
  fs::path folder = fs::temp_directory_path() / ("q7_build_keys_" + std::to_string(getpid()));
  fs::create_directories(folder / "Contents");
  VBuildAppKeys keys;
  // Contents exists but holds no Info.plist, so the read fails.
  EXPECT_FALSE(ReadBuildAppKeys(kelp::VString(folder.c_str()), keys));
  std::string mode = BADataFilePathLookupMode.ToUTF8();
  // The temporary stream is flushed and closed at the end of this statement, before the file is
  // read below.
  std::ofstream(folder / "Contents/Info.plist")
      << "<plist><dict><key>BuildHardLink</key><string>server:19813</string><key>" << mode
      << "</key><string>ByAppPath</string><key>" << kBuildAppKeyPrefix.ToUTF8()
      << ".BuildApp.ReadOnlyApp</key><string>true</string><key>PublishName</key><string>Shop</string>"
      << "</dict></plist>";
  ASSERT_TRUE(ReadBuildAppKeys(kelp::VString(folder.c_str()), keys));
  EXPECT_TRUE(keys.fBuildHardLink);
  EXPECT_TRUE(keys.fReadOnlyApp);
  // A client bound to a server finds its data through the structure, whatever the key says.
  EXPECT_EQ(keys.fDataFileLookupMode, 0);
  EXPECT_FALSE(keys.fLookupModeInvalid);
  EXPECT_EQ(keys.fPublishName.ToUTF8(), "Shop");
  // NoQueryForUpgrade is absent, so it stays at its default of false.
  EXPECT_FALSE(keys.fNoQueryForUpgrade);
  // Reached only when the ASSERT above passed; a failed read leaves the folder behind.
  fs::remove_all(folder);
}

TEST(BuildAppKeys, TheDataFileLookupModeByKeyAndReadOnlyFlag) {
  fs::path folder = fs::temp_directory_path() / ("q7_build_mode_" + std::to_string(getpid()));
  fs::create_directories(folder / "Contents");
  struct Case {
    const char* text;  // null: no key
    bool readOnly;
    int32_t mode;
    bool invalid;
  };
  // "byappname" shows the mode text is compared without case. "Elsewhere" is invalid, and so is
  // "InDbStruct" for a read-only application, whose mode then stays 0. With no key, a read-only
  // application defaults to by name (1).
  const Case cases[] = {
      {nullptr, false, 0, false},     {"InDbStruct", false, 0, false}, {"byappname", false, 1, false},
      {"ByAppPath", false, 2, false}, {"Elsewhere", false, 0, true},   {nullptr, true, 1, false},
      {"ByAppName", true, 1, false},  {"ByAppPath", true, 2, false},   {"InDbStruct", true, 0, true},
  };
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so each case starts from an empty file.
    std::ofstream plist(folder / "Contents/Info.plist");
    plist << "<plist><dict>";
    if (c.text) plist << "<key>" << BADataFilePathLookupMode.ToUTF8() << "</key><string>" << c.text << "</string>";
    // The flag is written as "1", so it is taken through the numeric path of the Bool reader.
    if (c.readOnly) plist << "<key>" << kBuildAppKeyPrefix.ToUTF8() << ".BuildApp.ReadOnlyApp</key><string>1</string>";
    plist << "</dict></plist>";
    // Closed before the read so the whole document is on disk.
    plist.close();
    VBuildAppKeys keys;
    ASSERT_TRUE(ReadBuildAppKeys(kelp::VString(folder.c_str()), keys));
    // The message names the case, because the loop has no other way to tell which one failed.
    EXPECT_EQ(keys.fDataFileLookupMode, c.mode) << (c.text ? c.text : "none") << " " << c.readOnly;
    EXPECT_EQ(keys.fLookupModeInvalid, c.invalid) << (c.text ? c.text : "none") << " " << c.readOnly;
  }
  fs::remove_all(folder);
}

}  // namespace
