// The application's common XLIFF files added to a database's localization manager, from localization
// folders made by the test: the dialect's own file first, the fallback to English, a file by region tag,
// and files that are not XML or hold groups of unknown kinds.
#include "structure/database_localization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/text/localization_manager.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vprocess.h"

namespace {

namespace fs = std::filesystem;
using kelp::DialectCode;
using kelp::VString;

std::string Xliff(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="common" source-language="en" datatype="plaintext"><body>)" +
         body + "</body></file></xliff>";
}

std::string Unit(const std::string& key, const std::string& text) {
  return "<trans-unit id=\"" + key + "\" resname=\"" + key + "\"><source>" + text + "</source></trans-unit>";
}

class CommonLocalization : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = fs::temp_directory_path() / ("q7-common-xliff-" + std::to_string(getpid()));
    fs::remove_all(fFolder);
    fs::create_directories(fFolder / "database");
    if (!kelp::VProcess::Get()) fProcess = std::make_unique<kelp::VProcess>();
    kelp::VProcess::Get()->SetFolder(kelp::MakeOsType("RSRC"), VString((fFolder / "app").string() + "/"));
  }
  void TearDown() override { fs::remove_all(fFolder); }

  void Write(const std::string& relative, const std::string& content) {
    fs::path path = fFolder / "app" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  // The common strings a new manager of the database (its own folder holds no strings) answers
  // after the common files of dialect were added.
  std::string Lookup(DialectCode dialect, const char* key) {
    auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(kelp::VFilePath(VString((fFolder / "database").string() + "/"))));
    auto manager = kelp::VRefPtr<VQ7LocalizationManager>::Adopt(
        VQ7LocalizationManager::Create(nullptr, DialectCode(1033), folder.Get()));
    _LoadCommonLocalizationFile(nullptr, manager.Get(), dialect);
    VString text;
    return manager->LocalizeStringWithKey(VString(key), text) ? text.ToUTF8() : "(none)";
  }

  fs::path fFolder;
  std::unique_ptr<kelp::VProcess> fProcess;
};

TEST_F(CommonLocalization, TheDialectsFileComesFirstThenEnglish) {
  Write("en.lproj/Commonen.xlf", Xliff(Unit("shared", "English")));
  // Only English files: a French database receives them.
  EXPECT_EQ(Lookup(DialectCode(1036), "shared"), "English");

  Write("fr.lproj/Commonfr.xlf", Xliff(Unit("shared", "Français")));
  Write("fr.lproj/Commonfr-FR.xlf", Xliff(Unit("shared", "France") + Unit("regional", "France")));
  EXPECT_EQ(Lookup(DialectCode(1036), "shared"), "Français");
  EXPECT_EQ(Lookup(DialectCode(1036), "regional"), "(none)");  // the language's file wins, alone

  // Canadian French: the "fr-CA" folder's file by region tag, then the "fr" folder's by language.
  Write("fr-CA.lproj/Commonfr-CA.xlf", Xliff(Unit("canadian", "Canada")));
  EXPECT_EQ(Lookup(DialectCode(3084), "canadian"), "Canada");
  EXPECT_EQ(Lookup(DialectCode(3084), "shared"), "Français");
  // A dialect without a folder falls back to English.
  EXPECT_EQ(Lookup(DialectCode(1031), "shared"), "English");
}

TEST_F(CommonLocalization, BadFilesAddNothingAndUnknownGroupsStillGiveTheirStrings) {
  Write("en.lproj/Commonen.xlf", "this is not XML <");
  EXPECT_EQ(Lookup(DialectCode(1033), "shared"), "(none)");
  Write("en.lproj/Commonen.xlf",
        Xliff("<group id=\"9\" restype=\"x-unknown-kind\" resname=\"Odd\">" + Unit("grouped", "In a group") +
              "</group>" + Unit("shared", "English")));
  EXPECT_EQ(Lookup(DialectCode(1033), "grouped"), "In a group");
  EXPECT_EQ(Lookup(DialectCode(1033), "shared"), "English");
  // No manager, or no resources folder: nothing happens.
  _LoadCommonLocalizationFile(nullptr, nullptr, DialectCode(1033));
  kelp::VProcess::Get()->SetFolder(kelp::MakeOsType("RSRC"), VString((fFolder / "nowhere").string() + "/"));
  EXPECT_EQ(Lookup(DialectCode(1033), "shared"), "(none)");
}

}  // namespace
