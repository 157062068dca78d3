// SQL export of a base and of a selection, read back by the sqlite3 tool.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_sql_export.h"
#include "engine/strata_structure.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/pigmo/vpicture.h"

using namespace kelp;

namespace {

// A table and field names that quoting must keep whole.
constexpr const char* kTableName = "It\"em's; DROP TABLE x";
// Position i holds field number i + 1, matching the enum below. The names carry double quotes,
// apostrophes, semicolons and comment markers, so each identifier in the export must be quoted
// whole.
constexpr const char* kFieldNames[] = {"Flag", "Byte", "Word", "Long \"8\"", "Long8", "Real", "Float",
                                       "When", "Span", "Co'de", "Key", "Photo", "Notes; --", "Data", "Doc"};
// Each entry pairs with the name at the same position and is passed as that field's "type"
// attribute; "Co'de" and "Key" share a code.
constexpr sLONG kFieldTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 12, 14, 18, 21};
// Field numbers 1 to 15 follow the arrays' order; kKey (11) is the one field that SetUp marks
// store_as_UUID.
enum : sLONG { kFlag = 1, kByte, kWord, kLong, kLong8, kReal, kFloat, kWhen, kSpan, kCode, kKey, kPhoto, kNotes, kData, kDoc };

using test_files::ReadFile;

// What the sqlite3 tool prints for the statements of the file at script run on the database db.
std::string Shell(const std::string& db, const std::string& script, bool readOnly = false) {
  // The script path is wrapped in single quotes for the tool's .read command, so a path with
  // spaces still reads as one argument.
  return strata_test::RunSQLite(db, ".read '" + script + "'", readOnly);
}

// The rows of the fixture's columns in a table of db, each value quoted, one row a line. In the data
// file (uuidAsHex), a string stored as a UUID reads as its 32 hexadecimal digits.
std::string QuotedRows(const std::string& db, const std::string& table, const std::string& scriptPath,
                       const std::string& order, bool uuidAsHex) {
  // Doubles each double quote and wraps the name in double quotes. For example, Long "8" becomes
  // "Long ""8""".
  auto quoted = [](const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  std::string sql = "SELECT ";
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    std::string column = quoted(kFieldNames[i]);
    // hex() turns the stored UUID bytes into 32 uppercase digits, matching the text saved in the
    // fixture. The CASE keeps a null key NULL, since hex(NULL) would give an empty string and
    // differ from the export's NULL.
    if (sLONG(i + 1) == kKey && uuidAsHex) column = "CASE WHEN " + column + " IS NULL THEN NULL ELSE hex(" + column + ") END";
    // quote() prints each value as an SQL literal (text quoted, BLOBs as X'..', NULL as NULL), so
    // two databases compare exactly as text.
    sql += (i ? ", quote(" : "quote(") + column + ")";
  }
  sql += " FROM " + quoted(table) + order + ";\n";
  // The query is written to a file and run through .read in read-only mode, so reading the data
  // file cannot change it.
  std::ofstream(scriptPath) << sql;
  return Shell(db, scriptPath, true);
}

class SQLExportTest : public ::testing::Test {
 protected:
  // The order matters: the structure is created on the base before CreateData makes the data file,
  // and the context is retained only after both exist.
  void SetUp() override {
    fFolder = strata_test::MakeFolder("q7-sqlexport");
    ASSERT_FALSE(fFolder.empty());
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    auto file = [&](const char* name) { return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fFolder + name)))); };
    VError error = VE_OK;
    fBase = VRefPtr<CStrataBase>::Adopt(fManager->CreateBase(file("/b.q7b").Get(), 2, nullptr, &error));
    ASSERT_TRUE(fBase);
    auto table = VRefPtr<VValueBag>::Adopt(new VValueBag);
    table->SetAttribute("name", kTableName);
    for (size_t i = 0; i < std::size(kFieldNames); ++i) {
      auto field = VRefPtr<VValueBag>::Adopt(new VValueBag);
      field->SetAttribute("name", kFieldNames[i]);
      field->SetAttribute("type", kFieldTypes[i]);
      if (sLONG(i + 1) == kKey) field->SetAttribute("store_as_UUID", true);
      table->AddElement("field", field.Get());
    }
    auto structure = VRefPtr<VValueBag>::Adopt(new VValueBag);
    structure->AddElement("table", table.Get());
    // A table literally named "schema" makes its data file collide with schema.sql; the first test
    // expects it to be written as schema_2.sql.
    structure->AddElement("table", strata_test::TableBag("schema", {{"n", 4}}).Get());
    ASSERT_EQ(fBase->CreateElements(*structure), VE_OK);
    fDataPath = fFolder + "/b.q7d";
    ASSERT_TRUE(fBase->CreateData(file("/b.q7d").Get(), 2, nullptr, 0, &error));
    fProcess = VRefPtr<CStrataContext>::Adopt(fManager->NewContext());
    fContext = VRefPtr<CStrataBaseContext>::Adopt(fProcess->RetainBaseContext(fBase.Get(), true));
    fTable = VRefPtr<CStrataTable>::Adopt(fBase->RetainNthTable(1));
    ASSERT_TRUE(fTable);
  }
  // Releases in reverse order of creation: the table and contexts first, then the base is closed
  // before the manager is dropped and the folder removed.
  void TearDown() override {
    fTable = nullptr;
    fContext = nullptr;
    fProcess = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    fManager = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  // Saves the records of the fixture: every kind of value, texts that quoting must keep, nulls.
  void SaveRecords() {
    // sizeof photo - 1 drops only the array's final terminator, so the picture's bytes still
    // include the embedded NUL.
    const char photo[] = "\x89PNG\r\n\x1a\n\0bytes";
    const unsigned char data[] = {0, 1, 0x27, 0x22, 0xFF};
    auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    object->SetProperty("name", VJSONValue(VString("Zoë \"q\" 'x' [a]\n")));
    object->SetProperty("n", VJSONValue(Real(1.5)));
    // Records 0 to 3 index reals[n] and codes[n], which have four entries each; record 4 is saved
    // with every field null.
    for (int n = 0; n < 5; ++n) {
      auto record = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));
      ASSERT_TRUE(record);
      if (n == 4) {  // every value null
        ASSERT_TRUE(record->Save());
        continue;
      }
      VTime when;
      // Each record gets a distinct millisecond, 1700000000123 + n.
      when.FromUnixMilliseconds(1700000000123LL + n);
      EXPECT_EQ(record->SetBoolean(kFlag, n % 2 == 0), VE_OK);
      EXPECT_EQ(record->SetLong(kByte, -7 + n), VE_OK);
      EXPECT_EQ(record->SetLong(kWord, 30000), VE_OK);
      EXPECT_EQ(record->SetLong(kLong, -2000000000), VE_OK);
      EXPECT_EQ(record->SetLong8(kLong8, (1LL << 50) + n), VE_OK);
      // Record 2 stores infinity and record 3 stores NaN, so the export must write non-finite
      // reals in a form the tool reads back the same.
      const Real reals[] = {0.1, -2.5e300, std::numeric_limits<Real>::infinity(), std::nan("")};
      EXPECT_EQ(record->SetReal(kReal, reals[n]), VE_OK);
      EXPECT_EQ(record->SetReal(kFloat, 1.0 / 3.0), VE_OK);
      EXPECT_EQ(record->SetTime(kWhen, when), VE_OK);
      EXPECT_EQ(record->SetDuration(kSpan, VDuration(0, 25, 0, 0, n)), VE_OK);
      // The view over three code units keeps the NUL between a and b, which a C-string would cut
      // off.
      const char16_t withNul[] = u"a\0b";
      const VString codes[] = {VString("it's \"quoted\" [x]"), VString("line 1\nline 2\r\n🙂"),
                               VString(std::u16string_view(withNul, 3)), VString("'); DROP TABLE x; --")};
      EXPECT_EQ(record->SetString(kCode, codes[n]), VE_OK);
      // The key field is stored as a UUID, so these 32 hexadecimal digits are kept as bytes in the
      // data file.
      EXPECT_EQ(record->SetString(kKey, VString("0123456789ABCDEF0123456789ABCDEF")), VE_OK);
      EXPECT_EQ(record->SetPicture(kPhoto, VPicture(std::string_view(photo, sizeof photo - 1))), VE_OK);
      EXPECT_EQ(record->SetString(kNotes, VString("notes\n'' \"\" ;")), VE_OK);
      EXPECT_EQ(record->SetBlob(kData, data, sizeof data), VE_OK);
      // The object is set directly on the field's value rather than through a Set call, and
      // TouchField follows before Save.
      static_cast<VObjectValue*>(record->GetFieldValue(kDoc))->SetObject(object.Get());
      record->TouchField(kDoc);
      ASSERT_TRUE(record->Save()) << GetLastError();
    }
  }

  // A new folder for an export, as an object.
  VRefPtr<VFolder> ExportFolder(const std::string& name) {
    // The export needs an existing folder; a missing one is refused with VE_FOLDER_NOT_FOUND in
    // the last test.
    std::filesystem::create_directory(fFolder + "/" + name);
    return VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(fFolder + "/" + name + "/"))));
  }

  // Reads an export's schema, then its data files, into a new database; answers the tool's output.
  std::string Load(const std::string& exportFolder, const std::string& db, const std::vector<std::string>& files) {
    // The schema runs first so the tables exist before the data files insert into them. The tool's
    // output is concatenated, and an empty result means it printed no error.
    std::string out = Shell(db, exportFolder + "/schema.sql");
    for (const auto& name : files) out += Shell(db, exportFolder + "/" + name);
    return out;
  }

  std::string fFolder, fDataPath;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
  VRefPtr<CStrataTable> fTable;
};

TEST_F(SQLExportTest, TheToolReadsBackTheSameRows) {
  SaveRecords();
  auto folder = ExportFolder("all");
  StrataSQLExportOptions options;
  // Five records at two per statement give three INSERT statements (2, 2, 1).
  options.fRecordsPerStatement = 2;  // several statements
  ASSERT_EQ(fBase->ExportToSQL(fContext.Get(), folder.Get(), nullptr, &options), VE_OK) << GetLastError();
  const std::string out = fFolder + "/all";
  // The data file names stay inside the folder; the table named "schema" does not take schema.sql.
  EXPECT_TRUE(std::filesystem::exists(out + "/It_em_s_ DROP TABLE x.sql"));
  EXPECT_TRUE(std::filesystem::exists(out + "/schema_2.sql"));
  const std::string db = fFolder + "/back.sqlite";
  EXPECT_EQ(Load(out, db, {"It_em_s_ DROP TABLE x.sql", "schema_2.sql"}), "");
  const std::string original =
      QuotedRows(fDataPath, std::string("v_") + kTableName, fFolder + "/q1.sql", " ORDER BY rec", true);
  const std::string exported = QuotedRows(db, kTableName, fFolder + "/q2.sql", " ORDER BY rowid", false);
  // With four non-null codes totalling 59 bytes, a text cut at its NUL would give 57, so the sum
  // proves the NUL survived.
  EXPECT_EQ(strata_test::RunSQLite(db, "SELECT count(*), sum(length(CAST(\\\"Co'de\\\" AS BLOB))) FROM \\\"It\\\"\\\"em's; DROP TABLE x\\\""),
            "5|59\n") << "every record, texts whole (a NUL inside included)";
  EXPECT_EQ(exported, original);
  EXPECT_NE(exported.find("'0123456789ABCDEF0123456789ABCDEF'"), std::string::npos)
      << "a string stored as a UUID goes as its text";
  EXPECT_NE(ReadFile(out + "/It_em_s_ DROP TABLE x.sql").find("X'00012722FF'"), std::string::npos)
      << "BLOBs as hexadecimal literals";
  // Two entries, the two exported tables, show that the names containing DROP TABLE ran as data
  // and not as statements.
  EXPECT_EQ(strata_test::RunSQLite(db, "SELECT count(*) FROM sqlite_master"), "2\n") << "nothing dropped";
}

TEST_F(SQLExportTest, ASelectionExportsOnlyItsRecordsInItsOrder) {
  SaveRecords();
  auto selection = VRefPtr<CStrataSelection>::Adopt(fTable->NewSelection(3));
  ASSERT_TRUE(selection);
  // Records are added as 3 then 0, and the export must keep this order rather than sort by record
  // number.
  ASSERT_EQ(selection->AddRecord(3, false, fContext.Get()), VE_OK);
  ASSERT_EQ(selection->AddRecord(0, false, fContext.Get()), VE_OK);
  auto folder = ExportFolder("sel");
  ASSERT_EQ(selection->ExportToSQL(fContext.Get(), folder.Get(), nullptr, nullptr), VE_OK) << GetLastError();
  const std::string out = fFolder + "/sel";
  EXPECT_FALSE(std::filesystem::exists(out + "/schema_2.sql")) << "only the selection's table";
  const std::string db = fFolder + "/sel.sqlite";
  EXPECT_EQ(Load(out, db, {"It_em_s_ DROP TABLE x.sql"}), "");
  // 1125899906842624 is 1 << 50, the base of Long8 = (1 << 50) + n, so subtracting it gives the
  // saved record index: 3 then 0.
  EXPECT_EQ(strata_test::RunSQLite(db, "SELECT \\\"Long8\\\" - 1125899906842624 FROM \\\"It\\\"\\\"em's; DROP TABLE x\\\" ORDER BY rowid"),
            "3\n0\n");
}

TEST_F(SQLExportTest, FilesSplitBySizeAndCount) {
  SaveRecords();
  auto folder = ExportFolder("split");
  StrataSQLExportOptions options;
  // Five records at two per file give three data files: the plain name, then _2 and _3.
  options.fRecordsPerFile = 2;
  options.fWithSchema = 1;
  ASSERT_EQ(fBase->ExportToSQL(fContext.Get(), folder.Get(), nullptr, &options), VE_OK) << GetLastError();
  const std::string out = fFolder + "/split";
  for (const char* name : {"It_em_s_ DROP TABLE x.sql", "It_em_s_ DROP TABLE x_2.sql", "It_em_s_ DROP TABLE x_3.sql"})
    EXPECT_TRUE(std::filesystem::exists(out + "/" + name)) << name;
  const std::string db = fFolder + "/split.sqlite";
  EXPECT_EQ(Load(out, db, {"It_em_s_ DROP TABLE x.sql", "It_em_s_ DROP TABLE x_2.sql", "It_em_s_ DROP TABLE x_3.sql"}),
            "");
  EXPECT_EQ(strata_test::RunSQLite(db, "SELECT count(*) FROM \\\"It\\\"\\\"em's; DROP TABLE x\\\""), "5\n");
}

// An indicator that keeps what it was told and asks a stop once the value reaches stopAt.
class RecordingIndicator : public VProgressIndicator {
 public:
  explicit RecordingIndicator(sLONG8 stopAt) : fStopAt(stopAt) {}
  // The starting values -2 and -1 differ from any real maximum or progress value, so an unset
  // member is visible.
  sLONG8 fStopAt, fMaximum = -2, fLast = -1;
  int fSessions = 0;

 protected:
  void DoBeginSession(sLONG8 maximum, const VString&, bool) override {
    fMaximum = maximum;
    ++fSessions;
  }
  bool DoProgress(sLONG8 current, sLONG8) override {
    fLast = current;
    // Returning false asks the export to stop; with stopAt 1024, the last value reported is
    // exactly 1024.
    return current < fStopAt;
  }
};

TEST_F(SQLExportTest, TheExportReportsItsProgressAndStopsWhenAsked) {
  // 2500 empty records give enough progress steps to reach the stop point of the second export.
  for (int n = 0; n < 2500; ++n) ASSERT_TRUE(VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()))->Save());
  // 1 << 30 is never reached, so this export runs to the end.
  auto counting = VRefPtr<RecordingIndicator>::Adopt(new RecordingIndicator(1 << 30));
  ASSERT_EQ(fBase->ExportToSQL(fContext.Get(), ExportFolder("whole").Get(), counting.Get(), nullptr), VE_OK);
  EXPECT_EQ(counting->fSessions, 1);
  EXPECT_EQ(counting->fMaximum, 2500);
  EXPECT_EQ(counting->fLast, 2500);
  // A session count of zero shows that the export ended its session itself, on success here and on
  // abort below.
  EXPECT_EQ(counting->GetSessionCount(), 0u) << "the session is ended";

  auto stopping = VRefPtr<RecordingIndicator>::Adopt(new RecordingIndicator(1024));
  StErrorContextInstaller quiet(false);
  EXPECT_EQ(fBase->ExportToSQL(fContext.Get(), ExportFolder("stopped").Get(), stopping.Get(), nullptr), VE_USER_ABORT);
  EXPECT_EQ(stopping->fLast, 1024);
  EXPECT_EQ(stopping->GetSessionCount(), 0u);
  // An aborted export leaves its folder empty, removing every file it had written.
  EXPECT_TRUE(std::filesystem::is_empty(fFolder + "/stopped")) << "the files made are removed";
}

TEST_F(SQLExportTest, BadFoldersAndOptionsAreRefusedReplacingNothing) {
  SaveRecords();
  {
    auto missing = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(VString(fFolder + "/none/"))));
    StErrorContextInstaller quiet(false);
    EXPECT_EQ(fBase->ExportToSQL(fContext.Get(), missing.Get(), nullptr, nullptr), VE_FOLDER_NOT_FOUND);
  }
  {
    auto folder = ExportFolder("taken");
    // A file already present under a name the export needs makes it fail with
    // VE_FILE_ALREADY_EXISTS; its content must be left unchanged.
    std::ofstream(fFolder + "/taken/schema_2.sql") << "mine";
    StErrorContextInstaller quiet(false);
    EXPECT_EQ(fBase->ExportToSQL(fContext.Get(), folder.Get(), nullptr, nullptr), VE_FILE_ALREADY_EXISTS);
    EXPECT_EQ(ReadFile(fFolder + "/taken/schema_2.sql"), "mine");
    EXPECT_FALSE(std::filesystem::exists(fFolder + "/taken/schema.sql")) << "the files made are removed";
    EXPECT_FALSE(std::filesystem::exists(fFolder + "/taken/It_em_s_ DROP TABLE x.sql"));
  }
  // Root ignores directory permissions, so this case runs only for other users.
  if (geteuid() != 0) {
    auto folder = ExportFolder("readonly");
    std::filesystem::permissions(fFolder + "/readonly", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_exec);
    StErrorContextInstaller quiet(false);
    EXPECT_NE(fBase->ExportToSQL(fContext.Get(), folder.Get(), nullptr, nullptr), VE_OK);
    // Write permission is restored so that TearDown can remove the folder.
    std::filesystem::permissions(fFolder + "/readonly", std::filesystem::perms::owner_all);
  }
  auto folder = ExportFolder("options");
  // Each of the four option sets has one member out of range and must be refused before any file
  // is made.
  StrataSQLExportOptions bad[4];
  bad[0].fRecordsPerStatement = 0;
  bad[1].fRecordsPerFile = -1;
  bad[2].fMaxFileSize = 100;
  bad[3].fBufferKiB = 0;
  for (const auto& options : bad) {
    StErrorContextInstaller quiet(false);
    EXPECT_EQ(fBase->ExportToSQL(fContext.Get(), folder.Get(), nullptr, &options), VE_INVALID_PARAMETER);
  }
  EXPECT_TRUE(std::filesystem::is_empty(fFolder + "/options"));
}

}  // namespace
