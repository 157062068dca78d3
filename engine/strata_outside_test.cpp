// Field values kept outside the data file: written when the record is saved, read back when it is
// loaded, and only ever below the data file's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_outside.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_outside.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

// Field numbers matching the ids 1 to 5 that SetUp gives the fields in order: the tests keep
// kNotes, kData and kPhoto outside, and kCount is the field that cannot be.
enum : sLONG { kName = 1, kNotes, kData, kPhoto, kCount };

using test_files::ReadFile;

using test_files::WriteFile;

// Each test gets a fresh folder holding a "db" folder with app.q7b and app.q7d and one table,
// Docs, of five fields; TearDown closes the base and removes the folder.
class OutsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-outside-test");
    ASSERT_FALSE(fRoot.empty());
    fDbFolder = fRoot + "/db";
    // The data files sit one folder below fRoot, so fRoot can hold files that are outside the data
    // folder, which the refusal test needs.
    ASSERT_EQ(::mkdir(fDbFolder.c_str(), 0777), 0);
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    GetCurrentErrorContext().Clear();
    VError error = VE_OK;
    fBase = VRefPtr<CStrataBase>::Adopt(fManager->CreateBase(File("app.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase) << error;
    VRefPtr<VValueBag> table = VRefPtr<VValueBag>::Adopt(new VValueBag);
    table->SetAttribute("name", "Docs");
    table->SetAttribute("id", sLONG(1));
    struct {
      const char* name;
      sLONG type;
    } fields[] = {{"Name", 10}, {"Notes", 14}, {"Data", 18}, {"Photo", 12}, {"Count", 4}};
    sLONG number = 0;
    for (const auto& f : fields) {
      VRefPtr<VValueBag> field = VRefPtr<VValueBag>::Adopt(new VValueBag);
      field->SetAttribute("name", f.name);
      field->SetAttribute("id", ++number);
      field->SetAttribute("type", f.type);
      table->AddElement("field", field.Get());
    }
    VRefPtr<VValueBag> structure = VRefPtr<VValueBag>::Adopt(new VValueBag);
    structure->AddElement("table", table.Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    // The data file's name fixes the external data folder: app.q7d gives "app.ExternalData" beside
    // it.
    ASSERT_TRUE(fBase->CreateData(File("app.q7d").Get(), 2, nullptr, 0, &error)) << error;
    Attach();
  }
  void TearDown() override {
    Close();
    strata_test::RemoveFolder(fRoot);
    GetCurrentErrorContext().Clear();
  }
  void Attach() {
    fTable = VRefPtr<CStrataTable>::Adopt(fBase->RetainNthTable(1));
    fProcess = VRefPtr<CStrataContext>::Adopt(fManager->NewContext());
    fContext = VRefPtr<CStrataBaseContext>::Adopt(fProcess->RetainBaseContext(fBase.Get(), true));
  }
  void Close() {
    fContext = nullptr;
    fProcess = nullptr;
    fTable = nullptr;
    // Forget hands the base's reference to CloseAndRelease and leaves fBase null, so a second
    // Close (Reopen, then TearDown) closes nothing twice.
    if (fBase) fBase.Forget()->CloseAndRelease(true);
  }
  void Reopen() {
    Close();
    VError error = VE_OK;
    // The same files are opened again, so any value that comes back afterwards was read from the
    // disk.
    fBase = VRefPtr<CStrataBase>::Adopt(fManager->OpenBase(File("app.q7b").Get(), 2, &error, true));
    ASSERT_TRUE(fBase) << error;
    ASSERT_TRUE(fBase->OpenData(File("app.q7d").Get(), 0x12, 0, &error, true)) << error;
    Attach();
  }
  VRefPtr<VFile> File(const std::string& name) const {
    return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fDbFolder + "/" + name))));
  }
  VRefPtr<CStrataRecord> New() { return VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get())); }
  VRefPtr<CStrataRecord> Load(sLONG8 id) {
    return VRefPtr<CStrataRecord>::Adopt(fTable->LoadRecord(id, kStrataLoad_Write, fContext.Get()));
  }
  // The record's value of field, ready for its outside path.
  static VValueSingle& Value(CStrataRecord& record, sLONG field) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(PrepareOutsideValue(&record, field));
    return *record.GetFieldValue(field);
  }
  static std::string Path(const VValue& value, bool* relative = nullptr) {
    VString path;
    GetOutsidePath(value, path, relative);
    return path.ToUTF8();
  }
  // Reads the data file with SQLite directly, past the engine, so it sees what the cells hold: the
  // marker and path, not the outside value.
  std::string Peer(const std::string& sql) { return strata_test::RunSQLite(fDbFolder + "/app.q7d", sql); }

  std::string fRoot, fDbFolder;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
};

TEST_F(OutsideTest, ValuesTheEngineStoresOutsideComeBackAndStayOutOfTheDataFile) {
  sLONG8 id;
  {
    auto record = New();
    record->SetString(kName, VString("inside"));
    record->SetString(kNotes, VString("Zoë's notes"));
    const char bytes[] = {0, 1, 2, char(0xFF)};
    record->SetBlob(kData, bytes, sizeof bytes);
    VPicture picture;
    picture.SetBytes(std::string_view("\x89PNG-bytes", 10));
    record->SetPicture(kPhoto, picture);
    for (sLONG field : {kNotes, kData, kPhoto}) {
      // "*" lets the engine choose each file when the record is saved; the field is touched so the
      // save takes up the new outside path.
      ASSERT_EQ(SetOutsidePath(Value(*record, field), VString("*"), false), VE_OK);
      record->TouchField(field);
    }
    ASSERT_TRUE(record->Save()) << GetLastError();
    id = record->GetID();
    // The engine chose the files, in the external data folder, and says where they are.
    const std::string notes = Path(*record->GetFieldValue(kNotes));
    // rfind(prefix, 0) == 0 tests for a prefix: table 1 and kNotes (2) give "Table 1/Field 2/",
    // followed by a UUID name ending in ".txt".
    EXPECT_EQ(notes.rfind(fDbFolder + "/app.ExternalData/Table 1/Field 2/", 0), 0u) << notes;
    EXPECT_EQ(ReadFile(notes), "Zoë's notes");
    EXPECT_EQ(ReadFile(Path(*record->GetFieldValue(kData))), std::string(bytes, sizeof bytes));
    EXPECT_EQ(ReadFile(Path(*record->GetFieldValue(kPhoto))), "\x89PNG-bytes");
    bool relative = false;
    // When the relative flag is asked for, the chosen path comes back as stored, relative to the
    // external data folder; without it, as above, it comes back full.
    EXPECT_EQ(Path(*record->GetFieldValue(kNotes), &relative).rfind("Table 1/Field 2/", 0), 0u);
    EXPECT_TRUE(relative);
  }
  Reopen();
  // Flushed so that the data file on disk holds the saved row before Peer reads it.
  fManager->FlushCache(true, false, 0);
  // The data file holds where the values are, not the values.
  const std::string row = Peer("SELECT * FROM v_Docs");
  EXPECT_NE(row.find("inside"), std::string::npos) << row;
  // The stored cell is "q7-outside:Table 1/Field 2/…", which contains no "notes", so finding it
  // would mean the text itself was stored.
  EXPECT_EQ(row.find("notes"), std::string::npos) << row;
  EXPECT_EQ(row.find("PNG"), std::string::npos) << row;
  auto record = Load(id);
  ASSERT_TRUE(record);
  VString text;
  record->GetString(kNotes, text);
  EXPECT_EQ(text.ToUTF8(), "Zoë's notes");
  VBlobWithPtr blob;
  ASSERT_TRUE(record->GetBlob(kData, blob));
  // The four bytes 0, 1, 2 and 0xFF, read back from their file after the reopen.
  EXPECT_EQ(blob.GetSize(), 4u);
  EXPECT_EQ(static_cast<VPicture*>(record->GetFieldValue(kPhoto))->GetBytes(), "\x89PNG-bytes");
  // Back inside: the data file holds the value again.
  ASSERT_EQ(SetOutsidePath(Value(*record, kNotes), VString(), false), VE_OK);
  record->TouchField(kNotes);
  ASSERT_TRUE(record->Save());
  record = nullptr;
  fManager->FlushCache(true, false, 0);
  EXPECT_NE(Peer("SELECT * FROM v_Docs").find("Zoë's notes"), std::string::npos);
}

TEST_F(OutsideTest, AFileNamedFromTheDataFolderIsWrittenThereAndReloaded) {
  auto record = New();
  VValueSingle& notes = Value(*record, kNotes);
  // Relative paths start from the external data folder: "../" is the data file's folder.
  ASSERT_EQ(SetOutsidePath(notes, VString("../texts/first.txt"), false), VE_OK);
  // The path is accepted even though the file does not exist, but reading it fails; the pushed
  // error is cleared so later checks do not see it.
  EXPECT_EQ(ReloadFromOutsidePath(notes), VE_FILE_NOT_FOUND);  // not made yet
  GetCurrentErrorContext().Clear();
  EXPECT_EQ(Path(notes), fDbFolder + "/texts/first.txt");
  record->SetString(kNotes, VString("first"));
  ASSERT_TRUE(record->Save()) << GetLastError();
  // The save wrote the file and made the missing folder "texts" below the data folder.
  EXPECT_EQ(ReadFile(fDbFolder + "/texts/first.txt"), "first");
  // Changed on disk, taken again.
  WriteFile(fDbFolder + "/texts/first.txt", "changed");
  // Reloading reads the file again, so the change made on disk replaces the value the record held.
  ASSERT_EQ(ReloadFromOutsidePath(*record->GetFieldValue(kNotes)), VE_OK);
  VString text;
  record->GetString(kNotes, text);
  EXPECT_EQ(text.ToUTF8(), "changed");
  // A field that holds numbers is never kept outside.
  EXPECT_FALSE(PrepareOutsideValue(record.Get(), kCount));
}

TEST_F(OutsideTest, PathsLeavingTheDataFolderOrNamingNoPlainFileAreRefused) {
  const std::string outside = fRoot + "/outside.txt";
  WriteFile(outside, "secret");
  // A link inside the data folder that points outside it, a linked folder leading up to fRoot, and
  // a FIFO: each exists below the data folder yet must be refused.
  ASSERT_EQ(::symlink(outside.c_str(), (fDbFolder + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(fRoot.c_str(), (fDbFolder + "/up").c_str()), 0);
  ASSERT_EQ(::mkfifo((fDbFolder + "/pipe").c_str(), 0600), 0);
  struct {
    std::string path;
    VError error;
  } cases[] = {
      {"../../outside.txt", VE_FILE_ACCESS_DENIED},    // ".." out of the folder
      {"../../../../../../../etc/passwd", VE_FILE_ACCESS_DENIED},
      {outside, VE_FILE_ACCESS_DENIED},                // absolute, elsewhere
      {"/dev/null", VE_FILE_ACCESS_DENIED},            // a device
      {"../link.txt", VE_FILE_ACCESS_DENIED},          // a link, even inside
      {"../up/new.txt", VE_FILE_ACCESS_DENIED},        // through a linked folder
      {"../pipe", VE_FILE_ACCESS_DENIED},              // no plain file
      {"../app.q7d", VE_FILE_ACCESS_DENIED},           // the database's own files
      {fDbFolder + "/app.q7b", VE_FILE_ACCESS_DENIED},
      {"../app.journal", VE_FILE_ACCESS_DENIED},
      {"../sub/", VE_INVALID_PATH},                    // a folder
  };
  // An accepted path is set first, so each refused path can be shown to leave it in place.
  auto record = New();
  VValueSingle& notes = Value(*record, kNotes);
  ASSERT_EQ(SetOutsidePath(notes, VString("../kept.txt"), false), VE_OK);
  for (const auto& c : cases) {
    // "../up/new.txt" fails because resolving "up" leads to fRoot; "../sub/" names a folder, not a
    // file, and so is an invalid path rather than a refused one.
    EXPECT_EQ(SetOutsidePath(notes, VString(c.path), false), c.error) << c.path;
    GetCurrentErrorContext().Clear();
    EXPECT_EQ(Path(notes), fDbFolder + "/kept.txt") << c.path;  // unchanged
  }
  record->SetString(kNotes, VString("value"));
  ASSERT_TRUE(record->Save());
  // After all the refusals, the save writes only kept.txt: the outside file is unchanged and
  // nothing was made through the linked folder.
  EXPECT_EQ(ReadFile(outside), "secret");
  EXPECT_FALSE(std::filesystem::exists(fRoot + "/new.txt"));
  EXPECT_EQ(ReadFile(fDbFolder + "/kept.txt"), "value");
}

}  // namespace
