// The import and export commands through method text on the data commands' test database: an export
// with a settings text and an import of its file back give the same records (read with the sqlite3
// tool), the dialog stand-in answers OK 0, unusable settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include "testing/harness/record_test_database.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/tools/importexport/ie_test_support.h"
#include "tools/importexport/ie_entry.h"

namespace {

class ImportExportCommands : public ie_test::RecordFolderTest {
 protected:
  ImportExportCommands() : RecordFolderTest("q7_ie_commands_") {}
  std::string Run(const std::string& text) { return fData->Run(text); }
  std::string SQLite(const std::string& sql) {
    fData->Flush();
    return strata_test::RunSQLite(fData->Db().DataPath(), sql);
  }
};

// The settings of an export of People's Name, Rank and Price with column titles, comma and LF, as a
// language text literal.
std::string SettingsLiteral(const std::string& extra) {
  return "\"<?xml version=\\\"1.0\\\"?><settings-import-export format=\\\"text\\\" table_no=\\\"1\\\" "
         "platform=\\\"unix\\\" encoding=\\\"UTF-8\\\" " + extra +
         "><text_settings delimiter_field=\\\"44\\\" delimiter_record=\\\"10\\\" with_column_title=\\\"true\\\"/>"
         "<field table_no=\\\"1\\\" field_no=\\\"1\\\"/><field table_no=\\\"1\\\" field_no=\\\"3\\\"/>"
         "<field table_no=\\\"1\\\" field_no=\\\"6\\\"/></settings-import-export>\"";
}

TEST_F(ImportExportCommands, AnExportImportedBackGivesTheSameRecords) {
  std::string make;
  for (int i = 1; i <= 30; ++i)
    make += "Create new record([People])\n[People]Name:=\"p" + std::to_string(i) + " é\"\n[People]Rank:=" +
            std::to_string(i) + "\n[People]Price:=" + std::to_string(i) + ".5\nSave current record([People])\n";
  ASSERT_EQ(Run(make + "Select all records([People])"), "undefined | none");
  std::string path = Path("people.txt");
  // Three parameters (the settings are to be written back after the run).
  std::string exported = Run("$s:=" + SettingsLiteral("") + "\nExport records(\"" + path + "\";$s;0)\n$0:=Value to text(OK)+\" \"+Document");
  // Document holds the file's path in the language's form.
  ASSERT_EQ(exported.substr(0, 3), "'1 ");
  ASSERT_EQ(exported.substr(exported.size() - 18), "people.txt' | none");
  // The file imported into the emptied table gives the same records.
  std::string original = SQLite("SELECT Name||'|'||Rank||'|'||Price FROM v_People ORDER BY Name;");
  ASSERT_EQ(Run("Select all records([People])\nDelete selected records([People])"), "undefined | none");
  ASSERT_EQ(SQLite("SELECT count(*) FROM v_People;"), "0\n");
  ASSERT_EQ(Run("Import records(\"" + path + "\";" + SettingsLiteral("") + ")\n$0:=OK"), "1 | none");
  EXPECT_EQ(SQLite("SELECT Name||'|'||Rank||'|'||Price FROM v_People ORDER BY Name;"), original);
  EXPECT_NE(original.find("p30 é|30|30.5"), std::string::npos);
}

TEST_F(ImportExportCommands, TheDialogStandInAndUnusableSettingsAnswerOK0) {
  std::string path = Path("in.txt");
  std::ofstream(path) << "Ann,1\n";
  int32_t shown = VIEDialogStandIn::GetShowCount();
  // A path alone asks the dialog, which the stand-in cancels.
  EXPECT_EQ(Run("OK:=1\nImport records(\"" + path + "\")\n$0:=OK"), "0 | none");
  EXPECT_EQ(Run("OK:=1\nImport records(\"\")\n$0:=OK"), "0 | none");
  EXPECT_EQ(Run("OK:=1\nImport records(\"" + path + "\";*)\n$0:=OK"), "0 | none");
  EXPECT_EQ(Run("OK:=1\nExport records(\"" + Path("out.txt") + "\";*)\n$0:=OK"), "0 | none");
  EXPECT_EQ(VIEDialogStandIn::GetShowCount(), shown + 3);
  // Settings that do not parse, and a reference to no XML element, run nothing.
  EXPECT_EQ(Run("OK:=1\nImport records(\"" + path + "\";\"<?xml version='1.0'?><nope\")\n$0:=OK").substr(0, 4), "0 | ");
  EXPECT_EQ(Run("OK:=1\nImport records(\"" + path + "\";\"ABCDEF\")\n$0:=OK").substr(0, 4), "0 | ");
  EXPECT_EQ(SQLite("SELECT count(*) FROM v_People;"), "0\n");
  // A number is no settings: alert 11, then the run goes on without settings (the default fields).
  std::string numbered = Run("OK:=1\nImport records(\"" + path + "\";12)\n$0:=OK");
  EXPECT_NE(numbered.find("| "), std::string::npos);
  // The ODBC commands do nothing and answer OK 1.
  EXPECT_EQ(Run("OK:=0\nImport records from ODBC(\"dsn\")\n$0:=OK"), "1 | none");
  EXPECT_EQ(Run("OK:=0\nExport records to ODBC(\"dsn\";\"\";0)\n$0:=OK"), "1 | none");
}

// Settings passed in a variable with a third parameter come back into it after a successful run: a
// text variable receives the XML text with its declaration line, a BLOB its UTF-8 bytes; a failed run
// and a run with two parameters leave the variable as it was.
TEST_F(ImportExportCommands, TheSettingsVariableReceivesTheSettingsBack) {
  ASSERT_EQ(Run("Create new record([People])\n[People]Name:=\"a\"\nSave current record([People])\nSelect all records([People])"),
            "undefined | none");
  std::string path = Path("people.txt");
  std::string settings = "$s:=" + SettingsLiteral("") + "\n";
  std::string back = Run(settings + "Export records(\"" + path + "\";$s;0)\n$0:=$s");
  EXPECT_EQ(back.substr(0, 40), "'<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  EXPECT_NE(back.find("<settings-import-export "), std::string::npos);
  EXPECT_NE(back.find("delimiter_field=\"44\""), std::string::npos);
  EXPECT_EQ(back.substr(back.size() - 8), "' | none");
  // The same through the import, and into a BLOB (from an empty one: the settings the run used).
  back = Run(settings + "Import records(\"" + path + "\";$s;0)\n$0:=Part of text($s;1;5)+Value to text(OK)");
  EXPECT_EQ(back, "'<?xml1' | none");
  back = Run("Declare BLOB($b)\nExport records(\"" + path + "\";$b;0)\n$0:=BLOB to text($b;3)");
  EXPECT_EQ(back.substr(0, 40), "'<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  // Two parameters write nothing back; nor does a failed run (a folder that does not exist).
  EXPECT_EQ(Run(settings + "Export records(\"" + path + "\";$s)\n$0:=Part of text($s;1;21)"), "'<?xml version=\"1.0\"?>' | none");
  std::string failed = Run("vIESettings:=" + SettingsLiteral("") + "\nExport records(\"" + Path("none/out.txt") + "\";vIESettings;0)");
  EXPECT_NE(failed.find("| -"), std::string::npos) << failed;
  EXPECT_EQ(Run("$0:=Value to text(OK)+Part of text(vIESettings;1;21)"), "'0<?xml version=\"1.0\"?>' | none");
  // A settings text that is no variable still runs; there is nothing to write back into.
  EXPECT_EQ(Run("Export records(\"" + path + "\";" + SettingsLiteral("") + ";0)\n$0:=OK"), "1 | none");
}

// An import into a new table made from the file: its columns named by the file's titles, the kinds
// guessed from the first record, the same records as the table exported.
TEST_F(ImportExportCommands, AnImportMakesANewTableFromTheFile) {
  std::string make;
  for (int i = 1; i <= 12; ++i)
    make += "Create new record([People])\n[People]Name:=\"q" + std::to_string(i) + "\"\n[People]Rank:=" +
            std::to_string(i * 3) + "\n[People]Price:=" + std::to_string(i) + ".25\nSave current record([People])\n";
  ASSERT_EQ(Run(make + "Select all records([People])"), "undefined | none");
  std::string path = Path("people.txt");
  ASSERT_EQ(Run("Export records(\"" + path + "\";" + SettingsLiteral("") + ")\n$0:=OK"), "1 | none");
  std::string settings =
      "\"<?xml version='1.0'?><settings-import-export format='text' create_table='true' table_name='Copy'>"
      "<text_settings delimiter_field='44' delimiter_record='10' with_column_title='true' first_imported_line='2'/>"
      "</settings-import-export>\"";
  ASSERT_EQ(Run("Import records(\"" + path + "\";" + settings + ")\n$0:=OK"), "1 | none");
  EXPECT_EQ(SQLite("SELECT count(*) FROM v_People;"), "12\n");
  // Numbers become reals (the kind guess has no integer kind).
  const std::string rows = "SELECT printf('%s|%d|%g', Name, Rank, Price) FROM v_";
  std::string copied = SQLite(rows + "Copy ORDER BY Name;");
  EXPECT_EQ(copied, SQLite(rows + "People ORDER BY Name;"));
  EXPECT_NE(copied.find("q12|36|12.25"), std::string::npos);
  // The new table is in the structure: method text reaches it by name.
  EXPECT_EQ(Run("Select all records([Copy])\n$0:=Count selected records([Copy])"), "12 | none");
}

// The older commands move the current selection with the process's delimiters and no settings.
TEST_F(ImportExportCommands, TheOlderCommandsUseTheProcessDelimiters) {
  ASSERT_EQ(Run("Create new record([Cities])\n[Cities]Name:=\"Paris\"\n[Cities]Country:=\"France\"\nSave current record([Cities])\n"
                "Create new record([Cities])\n[Cities]Name:=\"Oslo, Sentrum\"\n[Cities]Country:=\"Norway\"\n"
                "Save current record([Cities])\nSelect all records([Cities])\nSort selection([Cities];[Cities]Name;>)"),
            "undefined | none");
  struct Case {
    int record;
    const char* bytes;
  };
  // A field delimiter of 44 writes commas and no quoting (a comma inside a value becomes a space);
  // the record delimiter 10 ends lines with a line feed (platform Unix), 13 with a carriage return
  // (the automatic platform's).
  for (const Case& c : {Case{10, "Oslo  Sentrum,Norway\nParis,France\n"}, Case{13, "Oslo  Sentrum,Norway\rParis,France\r"}}) {
    std::string path = Path("cities.txt");
    std::string done = Run("FLDdelimit:=44\nRECdelimit:=" + std::to_string(c.record) +
                           "\nExport to delimited text([Cities];\"" + path + "\")\n$0:=Value to text(OK)+\" \"+Document");
    EXPECT_EQ(done.substr(0, 3), "'1 ");
    EXPECT_EQ(done.substr(done.size() - 18), "cities.txt' | none");
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes) << c.record;
  }
  // No table (no default table either): nothing runs, OK is 0 and Document the path as given.
  EXPECT_EQ(Run("OK:=1\nExport to delimited text(\"" + Path("no.txt") + "\")\n$0:=Value to text(OK)+\"|\"+Document"),
            "'0|" + Path("no.txt") + "' | 5");
  EXPECT_FALSE(std::filesystem::exists(Path("no.txt")));
  // Import from delimited text with a path that does not exist: OK 0, Document empty.
  EXPECT_EQ(Run("OK:=1\nImport from delimited text([Cities];\"" + Path("none.txt") + "\")\n$0:=Value to text(OK)+\"|\"+Document"),
            "'0|' | none");
  // A file that is not DIF is refused by the DIF import.
  std::string text = Path("plain.dif");
  std::ofstream(text) << "Paris,France\n";
  EXPECT_EQ(Run("OK:=1\nImport from DIF([Cities];\"" + text + "\")\n$0:=OK"), "0 | none");
  // DIF and SYLK out and back in give the same records.
  for (const char* format : {"DIF", "SYLK"}) {
    std::string path = Path(std::string("cities.") + format);
    std::string original = SQLite("SELECT Name||'|'||Country FROM v_Cities ORDER BY Name;");
    ASSERT_EQ(Run("Select all records([Cities])\nExport to " + std::string(format) + "([Cities];\"" + path + "\")\n$0:=OK"),
              "1 | none") << format;
    ASSERT_EQ(Run("Select all records([Cities])\nDelete selected records([Cities])"), "undefined | none");
    ASSERT_EQ(Run("Import from " + std::string(format) + "([Cities];\"" + path + "\")\n$0:=OK"), "1 | none") << format;
    EXPECT_EQ(SQLite("SELECT Name||'|'||Country FROM v_Cities ORDER BY Name;"), original) << format;
    EXPECT_EQ(original, "Oslo, Sentrum|Norway\nParis|France\n");
  }
}

// The settings record of older versions in a BLOB (version 1, little-endian): an export of Name and
// Rank with ";" and LF and column titles runs as it describes; a record of an unknown version, or one
// cut short, runs nothing.
TEST_F(ImportExportCommands, ABinarySettingsRecordInABLOBRunsTheExportItDescribes) {
  ASSERT_EQ(Run("Create new record([People])\n[People]Name:=\"Ann\"\n[People]Rank:=7\nSave current record([People])\n"
                "Select all records([People])"),
            "undefined | none");
  std::string record;
  auto u8 = [&](int v) { record.push_back(char(v)); };
  auto u16 = [&](int v) { u8(v & 0xFF), u8(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(int(v & 0xFFFF)), u16(int(v >> 16)); };
  auto bytes = [&](const char* four) { record.append(four, 4); };
  u32(0), u16(1), u8(0), u16(1), u8(0), u16(0), u16(0);              // header: version 1, table 1, text
  u8(2), bytes("\0\0\0\0"), bytes("\0\0\0\0"), bytes("\0\0\0\0");    // display form, paddings
  bytes(";\0\0\0"), bytes("\n\0\0\0"), bytes("\0\0\0\0"), u8(0), u8(3), u8(0);  // delimiters, Unix
  u8(0), u8(0), u8(0), u8(0), u8(0), u8(0);                          // options, all records, create table
  u8(0), u8(1), u8(0), u32(1), u32(0), u8(0);                        // column titles, first line, no title
  u16(0), u32(0), u32(0), u8(1);                                     // mode, table name, path, rebuild
  u16(2), u16(1), u16(1), u8(0), u16(0), u32(0), u16(0);             // fields: Name
  u16(1), u16(3), u8(8), u16(0), u32(0), u16(0);                     //         Rank
  std::string blob = Path("settings.bin"), path = Path("out.txt");
  ie_test::WriteFile(blob, record);
  std::string load = "Declare BLOB($b)\nFile to BLOB(\"" + blob + "\";$b)\n";
  ASSERT_EQ(Run(load + "Export records(\"" + path + "\";$b)\n$0:=OK"), "1 | none");
  std::string file = ie_test::ReadFile(path);
  EXPECT_NE(file.find("Name;Rank\nAnn;7\n"), std::string::npos) << file;
  // Version 4, and the record cut in its field list.
  std::filesystem::remove(path);
  ie_test::WriteFile(blob, record.substr(0, 4) + std::string("\4\0", 2) + record.substr(6));
  std::string refused = Run("OK:=1\n" + load + "Export records(\"" + path + "\";$b)\n$0:=OK");
  EXPECT_EQ(refused.substr(0, 4), "0 | ") << refused;
  ie_test::WriteFile(blob, record.substr(0, record.size() - 5));
  refused = Run("OK:=1\n" + load + "Export records(\"" + path + "\";$b)\n$0:=OK");
  EXPECT_EQ(refused.substr(0, 4), "0 | ") << refused;
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
