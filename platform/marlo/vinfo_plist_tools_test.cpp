// Reading keys of an application's information file, as a property-list writer lays it out.
#include "platform/marlo/vinfo_plist_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/basalt/vfile_path.h"

namespace kelp {
namespace {

// What a property-list writer makes of {A: [1], V: "16.3 (build 123)", N: 5, T: true}, with its
// document type (which names an outside DTD that must never be fetched).
constexpr char kInfo[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>A</key>
	<array>
		<integer>1</integer>
	</array>
	<key>V</key>
	<string>16.3 (build 123)</string>
	<key>N</key>
	<integer>5</integer>
	<key>T</key>
	<true/>
	<key>E</key>
	<string></string>
</dict>
</plist>
)";

TEST(VInfoPlistTools, KeysOfAFileAsText) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("q7_info_" + std::to_string(getpid()) + ".plist");
  std::ofstream(file) << kInfo;
  VFilePath path(VString(file.string().c_str()));
  struct Case {
    const char* key;
    bool found;
    const char* value;
  } cases[] = {{"V", true, "16.3 (build 123)"}, {"N", true, "5"}, {"T", true, "true"}, {"E", true, ""},
               {"A", false, ""},                {"Missing", false, ""}, {"array", false, ""}};
  for (const Case& c : cases) {
    VString value("unset");
    EXPECT_EQ(VInfoPlistTools::GetKeyValueAsString(path, VString(c.key), value), c.found) << c.key;
    EXPECT_EQ(value.ToUTF8(), c.value) << c.key;
  }
  // Not a property list, and no file at all.
  std::ofstream(file) << "<dict><key>V</key><string>x</string></dict>";
  VString value;
  EXPECT_FALSE(VInfoPlistTools::GetKeyValueAsString(path, VString("V"), value));
  std::filesystem::remove(file);
  EXPECT_FALSE(VInfoPlistTools::GetKeyValueAsString(path, VString("V"), value));
}

TEST(VInfoPlistTools, KeysOfAFileAsFlags) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("q7_flags_" + std::to_string(getpid()) + ".plist");
  std::ofstream(file) << "<plist><dict><key>T</key><true/><key>F</key><false/><key>Y</key><string>YES</string>"
                         "<key>Z</key><integer>0</integer><key>N</key><string>maybe</string><key>A</key><array/>"
                         "</dict></plist>";
  VFilePath path(VString(file.string().c_str()));
  struct Case {
    const char* key;
    bool found;
    bool value;  // as left in a flag that starts true
  } cases[] = {{"T", true, true}, {"F", true, false}, {"Y", true, true}, {"Z", true, false},
               {"N", false, true}, {"A", false, true}, {"Missing", false, true}};
  for (const Case& c : cases) {
    bool value = true;
    EXPECT_EQ(VInfoPlistTools::GetKeyValueAsBool(path, VString(c.key), value), c.found) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace kelp
