/*
 * Checks the file kinds table and its helpers. Every extension, type identifier and folder or file
 * name is compared with its expected text, and each vendor identifier is expected as the vendor
 * prefix plus its own suffix. The constants are also read from a static initialiser and from
 * another thread. Recognition is tested by extension and letter case, package detection by a
 * folder made and removed on disk, and the default data file's path by a worked example.
 */
#include "core/text/file_kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstring.h"

using namespace kelp;

namespace {

// Path builds a path from plain text, and Text turns a UTF-16 constant into UTF-8 through VString,
// so every comparison below is between std::string values.
VFilePath Path(const char* text) { return VFilePath(VString(text)); }
std::string Text(std::u16string_view constant) { return VString(constant).ToUTF8(); }

// Read by a static initialiser of this file: constants need no initialisation order.
const std::string gStaticallyRead = Text(kQ7DataFileKind);

}  // namespace

// Each vendor identifier is expected as the prefix read at run time plus its suffix, so the test
// holds whatever the prefix is.
TEST(FileKinds, EveryConstant) {
  const std::string vendor = Text(kQ7VendorDomainPrefix);
  struct Case {
    std::u16string_view constant;
    std::string text;
  } cases[] = {
      {kQ7PackageExtension, "q7base"}, {kQ7StructureFileExtension, "Q7B"}, {kQ7CompiledStructureFileExtension, "Q7C"},
      {kQ7DataFileExtension, "Q7D"}, {kQ7StructureIndexFileExtension, "Q7Indy"}, {kQ7DataIndexFileExtension, "Q7Indx"},
      {kQ7AlternateStructureFileExtension, "Q7A"}, {kQ7LibraryPackageExtension, "Q7Library"},
      {kQ7LibraryFileExtension, "Q7IL"}, {kQ7JournalFileExtension, "journal"}, {kQ7FormulaFileExtension, "q7fr"},
      {kQ7QueryFileExtension, "q7df"}, {kQ7LabelFileExtension, "q7lb"}, {kQ7LinkFileExtension, "Q7Link"},
      {kQ7PreferencesExtension, "Q7Preferences"}, {kQ7SettingsExtension, "Q7Settings"},
      {kQ7SolutionExtension, "Q7Solution"}, {kQ7ProjectExtension, "Q7Project"}, {kQ7FormExtension, "Q7Form"},
      {kQ7StructureCatalogExtension, "Q7Catalog"}, {kQ7EntityModelsExtension, "Q7EntityModels"},
      {kQ7SyncHeaderExtension, "Q7SyncHeader"}, {kQ7SyncDataExtension, "Q7SyncData"},
      {kQ7MethodExtension, "Q7Method"}, {kQ7FormMethodExtension, "Q7FormMethod"},
      {kQ7EventHandlerExtension, "Q7EventHandler"}, {kQ7TriggerExtension, "Q7Trigger"},
      {kQ7PackageFileKind, vendor + ".q7.database-package"}, {kQ7StructureFileKind, vendor + ".q7.structure-file"},
      {kQ7InterpretedStructureFileKind, vendor + ".q7.interpreted-structure-file"},
      {kQ7CompiledStructureFileKind, vendor + ".q7.compiled-structure-file"},
      {kQ7DataFileKind, vendor + ".q7.data-file"}, {kQ7LibraryPackageFileKind, vendor + ".q7.objectLibrary-package"},
      {kQ7LibraryFileKind, vendor + ".q7.objectLibrary"}, {kQ7JournalFileKind, vendor + ".q7.journalFile"},
      {kQ7MethodFileKind, vendor + ".q7.methodFile"}, {kQ7MethodKind, vendor + ".q7.method"},
      {kQ7FormMethodFileKind, vendor + ".q7.formMethodFile"}, {kQ7FormulaFileKind, vendor + ".q7.formula"},
      {kQ7QueryFileKind, vendor + ".q7.queryFile"}, {kQ7LabelFileKind, vendor + ".q7.labelFile"},
      {kQ7LinkFileKind, vendor + ".q7.database-shortcut"}, {kQ7PreferencesFileKind, vendor + ".q7.preferences"},
      {kQ7SettingsFileKind, vendor + ".q7.settings"}, {kQ7SolutionFileKind, vendor + ".q7.solution"},
      {kQ7ProjectFileKind, vendor + ".q7.project"}, {kQ7StructureCatalogKind, vendor + ".q7.structure-catalog-file"},
      {kQ7FormFileKind, vendor + ".q7.formFile"}, {kQ7ListFileKind, vendor + ".q7.list"},
      {kQ7EventHandlerKind, vendor + ".q7.event-handler"}, {kQ7SQLScriptKind, "public.sql"},
      {kQ7LogFolderName, "Logs"}, {kQ7DefaultDataFolderName, "Default Data"}, {kQ7DefaultDataFileName, "Default"},
  };
  // Each case is compared after conversion to UTF-8, so a wrong character or a wrong length in any
  // constant fails here.
  for (const auto& c : cases) EXPECT_EQ(Text(c.constant), c.text);
  // The SQL script kind is the one identifier not built from the vendor prefix.
  EXPECT_FALSE(VString(kQ7SQLScriptKind).BeginsWith(VString(kQ7VendorDomainPrefix)));
  // The value captured by the static initialiser must equal the full identifier, so no constant
  // can depend on the order of static initialisation.
  EXPECT_EQ(gStaticallyRead, vendor + ".q7.data-file");
  std::string fromThread;
  // The thread is joined before the check, so its write to fromThread is complete when it is read.
  std::thread([&] { fromThread = Text(kQ7JournalFileKind); }).join();
  EXPECT_EQ(fromThread, vendor + ".q7.journalFile");
}

// Only the extension decides here: a data file extension is no structure file, and a structure
// extension is no library.
TEST(FileKinds, RecognisesDocuments) {
  EXPECT_TRUE(IsQ7StructureFile(Path("/db/Base.Q7B")));
  EXPECT_TRUE(IsQ7StructureFile(Path("/db/Base.q7c")));  // letter case ignored
  EXPECT_FALSE(IsQ7StructureFile(Path("/db/Base.Q7D")));
  EXPECT_TRUE(IsQ7LibraryFile(Path("/db/Lib.Q7IL")));
  // A library package written as a folder path, with a trailing separator, is still recognised by
  // its extension.
  EXPECT_TRUE(IsQ7LibraryFile(Path("/db/Lib.Q7Library/")));
  EXPECT_FALSE(IsQ7LibraryFile(Path("/db/Lib.Q7B")));
  EXPECT_TRUE(IsQ7DocumentOfKind(Path("/db/q.q7df"), kQ7QueryFileKind, kQ7QueryFileExtension));
  // A default-constructed path is invalid, so the helper answers false before it looks at any
  // extension.
  EXPECT_FALSE(IsQ7DocumentOfKind(VFilePath(), kQ7QueryFileKind, kQ7QueryFileExtension));
}

TEST(FileKinds, PackageIsAFolder) {
  // A folder path with the package extension is accepted through IsFolder, without looking at the
  // disk.
  EXPECT_TRUE(IsQ7PackageFolder(Path("/db/Base.q7base/")));
  EXPECT_FALSE(IsQ7PackageFolder(Path("/db/Base.q7base")));  // a plain file of that name
  // A folder without the package extension is refused before any check on the disk.
  EXPECT_FALSE(IsQ7PackageFolder(Path("/db/Base/")));
  // A path written as a file's names a package when a folder is there on disk.
  VRefPtr<VFolder> temp = VRefPtr<VFolder>::Adopt(VFolder::RetainTemporaryFolder());
  VFilePath folderPath = temp->GetPath();
  // The package folder is made inside the temporary folder, so the test does not depend on any
  // fixed location.
  ASSERT_TRUE(folderPath.ToSubFolder(VString("q7_file_kinds_test.q7base")));
  VRefPtr<VFolder> folder = VRefPtr<VFolder>::Adopt(new VFolder(folderPath));
  ASSERT_EQ(folder->CreateRecursive(), VE_OK);
  // The folder's path ends in a separator, and dropping that last character writes the same name
  // as a file path.
  VString asFile = folderPath.GetPath();
  asFile.Truncate(asFile.GetLength() - 1);
  // For a file path, IsQ7PackageFolder adds "/" and finds the folder on disk.
  EXPECT_TRUE(IsQ7PackageFolder(VFilePath(asFile)));
  EXPECT_EQ(folder->Delete(true), VE_OK);
  // Once the folder is deleted, the same file path no longer names a package, which shows that the
  // disk is checked.
  EXPECT_FALSE(IsQ7PackageFolder(VFilePath(asFile)));
}

// The default data file lies under the structure's parent: "/work/Invoices/Invoices.Q7B" gives
// "/work/Invoices/Default Data/Default.Q7D".
TEST(FileKinds, DefaultDataFile) {
  VFilePath data;
  ASSERT_TRUE(GetQ7DefaultDataFilePath(Path("/work/Invoices/Invoices.Q7B"), data));
  EXPECT_EQ(data.GetPath().ToUTF8(), "/work/Invoices/Default Data/Default.Q7D");
  // A folder path is not a file path, so the call fails, and the next check shows that out still
  // holds the earlier result.
  EXPECT_FALSE(GetQ7DefaultDataFilePath(Path("/work/Invoices/"), data));
  EXPECT_EQ(data.GetPath().ToUTF8(), "/work/Invoices/Default Data/Default.Q7D");
}
