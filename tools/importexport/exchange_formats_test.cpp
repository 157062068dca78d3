// The own binary format, DIF and SYLK on the data commands' test database (People: 1 Name alpha 40,
// 2 Active boolean, 3 Rank integer, 4 Count longint, 5 Big 64-bit, 6 Price real, 7 Ratio float, 8 Born
// date, 9 Spent time, 10 Notes text, 11 Photo picture, 12 Data BLOB, 13 Info object): files written
// and read back, hand-made files with the formats' edge cases and faults, and files of a spreadsheet
// program (fixtures in testdata/, see its README).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "language/runtime/base_context.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/pigmo/vpicture.h"
#include "process/q7_scheduler.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/tools/importexport/ie_test_support.h"
#include "tools/importexport/dif_ie.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_entry.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/ie_settings.h"
#include "tools/importexport/q7_ie.h"
#include "tools/importexport/sylk_ie.h"

namespace {

using kelp::VString;
using kelp::VValueBag;

using ie_test::ReadFile;
using ie_test::Shell;
using ie_test::WriteFile;

// Q7_SOURCE_DIR, when set, names the source root; otherwise the fixtures are found beside this
// source file.
std::filesystem::path TestData() {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  if (root) return std::filesystem::path(root) / "tools/importexport/testdata";
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

// Name, Rank, Price and Active of People.
const char* const kFourFields =
    "<field table_no=\"1\" field_no=\"1\" kind=\"alpha\"/><field table_no=\"1\" field_no=\"3\" kind=\"int16\"/>"
    "<field table_no=\"1\" field_no=\"6\" kind=\"real\"/><field table_no=\"1\" field_no=\"2\" kind=\"boolean\"/>";

// Each test gets a record database and a folder from RecordFolderTest, and the helpers below drive
// the language, the import/export entry points and SQLite against that database.
class ExchangeFormats : public ie_test::RecordFolderTest {
 protected:
  ExchangeFormats() : RecordFolderTest("q7_exchange_") {}

  VDBLanguageContext* Context() { return fData->Harness().GetContext(); }
  VDBTableContext* Table(int16_t number) { return Context()->GetBaseContext()->GetTableContext(number, true); }
  std::string Run(const std::string& text) { return fData->Run(text); }
  // The data is flushed before SQLite opens the data file at DataPath.
  std::string SQLite(const std::string& sql) {
    fData->Flush();
    return strata_test::RunSQLite(fData->Db().DataPath(), sql);
  }

  // The settings are built as XML text and parsed into a bag. top supplies the attributes of the
  // root element and body its field elements, and a parse error prints the text.
  static kelp::VRefPtr<VValueBag> Bag(const std::string& format, const std::string& top, const std::string& body) {
    auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings-import-export format=\"" + format + "\" " +
                       top + ">" + body + "</settings-import-export>";
    EXPECT_EQ(IE_Settings::CreateBagFromSettingsBuffer(text, *bag), kelp::VE_OK) << text;
    return bag;
  }
  // The export always targets table 1 and adds table_no before any extra attributes. The context's
  // error is reset to 0 after the call, so only the returned bool reports the outcome.
  bool Export(const std::string& format, const std::string& path, const std::string& body, const std::string& top = "") {
    auto bag = Bag(format, "table_no=\"1\" " + top, body);
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
    VString out;
    bool ok = DoExport(true, Context(), file.Get(), 0, bag.Get(), false, out);
    Context()->SetError(0);
    return ok;
  }
  bool Import(const std::string& format, const std::string& path, const std::string& body, const std::string& top = "") {
    // table_no="1" is prepended only when top does not already name a table, which lets
    // create_table imports choose their own table.
    auto bag = Bag(format, top.find("table_no") == std::string::npos ? "table_no=\"1\" " + top : top, body);
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
    VString out;
    bool ok = DoImport(true, Context(), file.Get(), bag.Get(), false, out);
    Context()->SetError(0);
    return ok;
  }
  // Adds People records: Name, Rank, Price, Active.
  void AddPeople(const std::vector<std::string>& rows) {
    // Each row holds four cells joined by '|', and every cell is pasted into a language assignment
    // as an expression, so text cells carry their own quotation marks, as in "\"Ann\"|1|1.5|True".
    std::string text;
    for (const std::string& row : rows) {
      std::vector<std::string> cells;
      size_t start = 0;
      // The cells are split at each '|': "a|b|c|d" gives a, b and c here, and the push after the
      // loop adds d.
      for (size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1) cells.push_back(row.substr(start, bar - start));
      cells.push_back(row.substr(start));
      // Active becomes the comparison (1=1) for "True" and (1=2) for anything else, which gives a
      // boolean without a boolean literal.
      text += "Create new record([People])\n[People]Name:=" + cells[0] + "\n[People]Rank:=" + cells[1] +
              "\n[People]Price:=" + cells[2] + "\n[People]Active:=(1=" + std::string(cells[3] == "True" ? "1" : "2") + ")" + "\nSave current record([People])\n";
    }
    // The script ends by selecting every People record, which later exports depend on.
    ASSERT_EQ(Run(text + "Select all records([People])"), "undefined | none");
  }
  void DeleteAll() { ASSERT_EQ(Run("Select all records([People])\nDelete selected records([People])"), "undefined | none"); }
  std::string People() {
    // There is one line per record, ordered by Name, and the result is empty when the table holds
    // no records.
    return SQLite("SELECT Name||'|'||Rank||'|'||Price||'|'||Active FROM v_People ORDER BY Name;");
  }
  // An engine of format reading bytes; the answer of its ReadHeader in *header.
  template <class Engine>
  std::unique_ptr<IE_Settings> Reader(const std::string& bytes, int32_t* header) {
    // The settings are returned so they outlive this call, and the engine is reached through them.
    // The caller receives ReadHeader's answer without any import running.
    auto settings = std::make_unique<IE_Settings>(1, true);
    auto* engine = new Engine(Context(), settings.get());
    settings->SetIE(engine);
    // Reading is done from memory, so the header can be checked without a file.
    engine->SetInputStream(new kelp::VMemoryStream(bytes.data(), bytes.size()));
    engine->GetInputStream()->OpenReading();
    *header = engine->ReadHeader();
    return settings;
  }
};

// ------------------------------------------------------------------------------------------------
// The own format

TEST(Q7Version, TheProducerStringAndTheVersionOfTheNames) {
  VString version;
  // The two numbers are formatted differently, and the expected strings below pin both.
  GetQ7VersionString(0xF0011660u, version);
  EXPECT_EQ(version.ToUTF8(), "Q7 16.6.0");
  GetQ7VersionString(0x00000A2Bu, version);
  EXPECT_EQ(version.ToUTF8(), "Q7 0A.2.B");
  struct Case {
    std::vector<VString> names;
    int32_t version;
  };
  // One name past the first version's limits switches the whole list: 127 ASCII letters stay in
  // the script version, while 128, non-ASCII letters or an embedded zero switch to the Unicode
  // version. An empty list stays in the first version.
  const std::vector<Case> cases = {
      {{VString("Name"), VString("Price")}, kQ7IE_VersionScriptNames},
      {{VString(std::string(127, 'a'))}, kQ7IE_VersionScriptNames},
      {{VString("Name"), VString(std::string(128, 'a'))}, kQ7IE_VersionUnicodeNames},
      {{VString("名前")}, kQ7IE_VersionUnicodeNames},
      {{VString(std::u16string_view(u"a\0b", 3))}, kQ7IE_VersionUnicodeNames},
      {{}, kQ7IE_VersionScriptNames},
  };
  for (const Case& c : cases) EXPECT_EQ(_Q7_IE::VersionForNames(c.names), c.version) << c.names.size();
}

TEST_F(ExchangeFormats, TheOwnFormatCarriesEveryKindUnchangedIntoANewTable) {
  ASSERT_EQ(Run("Create new record([People])\n[People]Name:=\"Zoë 名前 \"+Character from code(34)+\"q\"\n[People]Active:=(1=1)\n"
                "[People]Rank:=-3\n[People]Count:=70000\n[People]Big:=5000000000\n[People]Price:=0.1\n"
                "[People]Ratio:=0.25\n[People]Born:=!2024-02-29!\n[People]Spent:=?01:02:03?\n"
                "[People]Notes:=\"one\"+Character from code(13)+\"two\"\n[People]Info:=New object(\"a\";1;\"b\";\"ü\")\n"
                "Save current record([People])\nCreate new record([People])\n[People]Name:=\"second\"\n"
                "Save current record([People])\nSelect all records([People])\nSort selection([People];[People]Name;>)"),
            "undefined | none");
  // A picture and a BLOB of bytes no text holds.
  const std::string picture("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\xFF", 17), blob("\0\1\2\xFE\xFF blob", 10);
  // The picture and the BLOB are set through field data sources, outside the language. The record
  // is then saved and unloaded so that the export reads the stored values.
  VDBTableContext* people = Table(1);
  ASSERT_TRUE(people->GotoSelectedRecord(1, 0));
  auto* photo = new VDataSource_field(people, 11, 0);
  EXPECT_EQ(photo->SetVPicture(kelp::VPicture(picture)), kDS_OK);
  photo->Release();
  auto* data = new VDataSource_field(people, 12, 0);
  EXPECT_EQ(data->SetBlobData(blob.data(), blob.size()), kDS_OK);
  data->Release();
  ASSERT_TRUE(people->SaveCurrentRecord(0));
  people->UnloadCurrentRecord(false);

  std::string fields;
  // All 13 People fields are exported, so every kind appears in the header.
  for (int n = 1; n <= 13; ++n) fields += "<field table_no=\"1\" field_no=\"" + std::to_string(n) + "\"/>";
  std::string path = Path("people.q7ie");
  ASSERT_TRUE(Export("Q7", path, fields));
  std::string file = ReadFile(path);
  ASSERT_GT(file.size(), 20u);
  // The header checked here has the magic at offsets 0 to 3, the version from offset 8, the record
  // and field counts from offset 14, and the first field description at offset 20.
  EXPECT_EQ(file.substr(0, 4), "Q7IE");
  EXPECT_EQ(file.substr(8, 6), std::string("\0\1\0\1\1\0", 6)) << "version 65537, bytes 12 and 13";
  EXPECT_EQ(file.substr(14, 6), std::string("\0\0\0\2\0\15", 6)) << "2 records, 13 fields";
  EXPECT_EQ(file.substr(20, 7), std::string("\4Name\0\0", 7)) << "a length byte, the name, kind 0";

  // Imported into a new table made from the header's names and kinds: the same values.
  ASSERT_TRUE(Import("Q7", path, "", "create_table=\"true\" table_name=\"Copy\""));
  const std::string columns =
      "SELECT Name||'|'||Active||'|'||Rank||'|'||Count||'|'||Big||'|'||Price||'|'||Ratio||'|'||Born||'|'||Spent||'|'||"
      "hex(Notes)||'|'||Info||'|'||hex(Photo)||'|'||hex(Data) FROM v_";
  std::string copied = SQLite(columns + "Copy ORDER BY Name;");
  EXPECT_EQ(copied, SQLite(columns + "People ORDER BY Name;"));
  EXPECT_NE(copied.find("Zoë 名前 \"q|1|-3|70000|5000000000|0.1|0.25|"), std::string::npos) << copied;
  // The picture and the BLOB byte for byte, as the language reads them.
  VDBTableContext* copy = nullptr;
  // The new table's number is not known in advance, so tables 4 to 8 are searched by name.
  for (int16_t n = 4; n <= 8 && !copy; ++n)
    if (Run("$0:=Table name(" + std::to_string(n) + ")") == "'Copy' | none") copy = Table(n);
  ASSERT_NE(copy, nullptr);
  copy->UnloadCurrentRecord(false);
  ASSERT_EQ(copy->CountSelectedRecords(), 2);
  bool seen = false;
  for (int32_t k = 0; k < 2; ++k) {
    ASSERT_TRUE(copy->GotoSelectedRecord(k, 0));
    auto* read = new VDataSource_field(copy, 11, 0);
    kelp::VPicture back;
    read->GetVPicture(back);
    read->Release();
    auto* bytes = new VDataSource_field(copy, 12, 0);
    kelp::VMemoryBuffer buffer;
    bytes->GetBlob(buffer);
    bytes->Release();
    // Only the record that received a picture is compared, and seen ensures one was found.
    if (back.GetBytes().empty()) continue;
    seen = true;
    EXPECT_EQ(back.GetBytes(), picture);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetDataPtr()), buffer.GetDataSize()), blob);
  }
  EXPECT_TRUE(seen);
}

TEST_F(ExchangeFormats, NamesOutsideTheScriptSwitchTheHeaderToTheSecondVersion) {
  // A hand-made file of version 65538: two fields, one record.
  std::string name1 = std::string("\0\0\0\2", 4) + std::string("\x54\x0D\x52\x4D", 4);  // 名前 in UTF-16BE
  std::string name2 = std::string("\0\0\0\x14", 4);
  for (int k = 0; k < 20; ++k) name2 += std::string("\0b", 2);
  // This 20-byte header announces one record and two fields, followed by each name and its kind.
  std::string header = std::string("Q7IE\0\0\0\0\0\1\0\2\1\0\0\0\0\1\0\2", 20) + name1 + std::string("\0\0", 2) +
                       name2 + std::string("\0\x01", 2);
  // The record: the values written as the value stream writes them, taken from an export below.
  AddPeople({"\"x\"|1|2.5|True"});
  std::string path = Path("in.q7ie");
  ASSERT_TRUE(Export("Q7", path, "<field table_no=\"1\" field_no=\"1\"/><field table_no=\"1\" field_no=\"6\"/>"));
  std::string ours = ReadFile(path);
  // Here is where the record data starts in this two-field export: 20 header bytes, "Name" as 5
  // bytes plus a 2-byte kind, and "Price" as 6 bytes plus a 2-byte kind, so 35 in all.
  std::string record = ours.substr(20 + 5 + 2 + 6 + 2);
  WriteFile(path, header + record);
  ASSERT_TRUE(Import("Q7", path, "", "create_table=\"true\" table_name=\"Wide\""));
  std::string wide(20, 'b');
  EXPECT_EQ(SQLite("SELECT 名前||'|'||" + wide + " FROM v_Wide;"), "x|2.5\n");
  // That table exported again carries version 65538 and the same names.
  ASSERT_EQ(Run("$0:=Table name(4)"), "'Wide' | none");
  // Table 4 is exported through the entry point directly, since the Export helper always uses
  // table 1.
  auto bag = Bag("Q7", "table_no=\"4\"", "<field table_no=\"4\" field_no=\"1\"/><field table_no=\"4\" field_no=\"2\"/>");
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(Path("wide.q7ie")))));
  VString out;
  ASSERT_TRUE(DoExport(true, Context(), file.Get(), 4, bag.Get(), false, out));
  std::string again = ReadFile(Path("wide.q7ie"));
  EXPECT_EQ(again.substr(8, 4), std::string("\0\1\0\2", 4));
  // (The table made the alpha column a text field: kind 2.)
  EXPECT_EQ(again.substr(20, name1.size() + 2 + name2.size() + 2), name1 + std::string("\0\2", 2) + name2 + std::string("\0\x01", 2));
}

TEST_F(ExchangeFormats, AnEmptyOwnExportIsItsHeaderAndImportsAsNoRecord) {
  std::string path = Path("empty.q7ie");
  ASSERT_TRUE(Export("Q7", path, "<field table_no=\"1\" field_no=\"1\"/>"));
  // The file holds the 20-byte header and one field description (a length byte, "Name" and a
  // 2-byte kind), and nothing else.
  EXPECT_EQ(ReadFile(path).size(), 20u + 5 + 2);
  ASSERT_TRUE(Import("Q7", path, "<field table_no=\"1\" field_no=\"1\"/>"));
  EXPECT_EQ(SQLite("SELECT count(*) FROM v_People;"), "0\n");
}

// Files cut short or announcing more than they hold end the import with an error and never allocate
// what they announce; the records read before stay.
TEST_F(ExchangeFormats, BadOwnFilesAreRefusedOrEndTheImportWithAnError) {
  AddPeople({"\"Ann\"|1|1.5|True", "\"Bob\"|2|2.5|False"});
  std::string path = Path("good.q7ie");
  ASSERT_TRUE(Export("Q7", path, "<field table_no=\"1\" field_no=\"1\"/>"));
  const std::string good = ReadFile(path);
  // The first record begins at offset 27, after the header and the single field description.
  const size_t data = 20 + 5 + 2;
  DeleteAll();
  // Byte 17 is the last byte of the record count, which starts at offset 14, so writing 3
  // announces a third record the file does not hold.
  auto withCount = [&](uint8_t count) {
    std::string bytes = good;
    bytes[17] = char(count);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
    const char* names;
  };
  // Each case gives the import's answer and the names left in People afterwards, since records
  // read before an error stay.
  const std::vector<Case> cases = {
      {"the whole file", good, true, "Ann\nBob\n"},
      {"no magic", "Q8IE" + good.substr(4), false, ""},
      {"another version", good.substr(0, 11) + "\3" + good.substr(12), false, ""},
      {"empty", "", false, ""},
      {"a header cut inside the names", good.substr(0, 23), true, ""},
      {"more records announced than written", withCount(3), false, "Ann\nBob\n"},
      {"a record cut short", good.substr(0, good.size() - 2), false, "Ann\n"},
      {"a record length of 2 GiB", good.substr(0, data) + std::string("\x7F\xFF\xFF\xF0", 4) + good.substr(data + 4), false, ""},
      {"a value announcing a huge text", good.substr(0, data + 5) + std::string("\xF0\xFF\xFF\x7F", 4) + good.substr(data + 9), false, ""},
  };
  // Each case is written to the same path and imported into an empty table.
  for (const Case& c : cases) {
    WriteFile(path, c.bytes);
    EXPECT_EQ(Import("Q7", path, "<field table_no=\"1\" field_no=\"1\"/>"), c.ok) << c.what;
    EXPECT_EQ(SQLite("SELECT Name FROM v_People ORDER BY Name;"), c.names) << c.what;
    DeleteAll();
  }
}

// ------------------------------------------------------------------------------------------------
// DIF

TEST_F(ExchangeFormats, ADIFExportAsTheFormatWritesItAndItsImport) {
  // The first name holds quotation marks and a CR LF pair, which the DIF export must double and
  // replace with spaces.
  AddPeople({"\"Ann \"+Character from code(34)+\"the\"+Character from code(34)+Character from code(13)+Character from code(10)+\"first\"|31|0.1|True", "\"Bob\"|-42|1234.5|False",
             "\"Cid\"|7|-2.25|True"});
  ASSERT_EQ(Run("Sort selection([People];[People]Name;>)"), "undefined | none");
  std::string path = Path("out.dif");
  // Photo writes nothing: the tuples hold four values and the header counts four.
  ASSERT_TRUE(Export("DIFF", path, std::string(kFourFields) + "<field table_no=\"1\" field_no=\"11\" kind=\"picture\"/>", "platform=\"unix\""));
  VString producer;
  GetQ7VersionString(producer);
  // The expected file shows the CR LF of the first name written as two spaces, 0.1 with 18 digits,
  // and booleans as "0,1" TRUE or "0,0" FALSE.
  std::string expected = "TABLE\n0,1\n\"" + producer.ToUTF8() +
                         "\"\nVECTORS\n0,3\n\"\"\nTUPLES\n0,4\n\"\"\nDATA\n0,0\n\"\"\n"
                         "-1,0\nBOT\n1,0\n\"Ann \"\"the\"\"  first\"\n0,31\nV\n0,0.100000000000000006\nV\n0,1\nTRUE\n"
                         "-1,0\nBOT\n1,0\n\"Bob\"\n0,-42\nV\n0,1234.5\nV\n0,0\nFALSE\n"
                         "-1,0\nBOT\n1,0\n\"Cid\"\n0,7\nV\n0,-2.25\nV\n0,1\nTRUE\n-1,0\nEOD\n";
  EXPECT_EQ(ReadFile(path), expected);
  DeleteAll();
  ASSERT_TRUE(Import("DIFF", path, kFourFields));
  EXPECT_EQ(People(), "Ann \"the\"  first|31|0.1|1\nBob|-42|1234.5|0\nCid|7|-2.25|1\n");
  // An automatic platform ends the lines with carriage returns; an empty export is the header and
  // the end.
  DeleteAll();
  // Without a platform attribute the lines end with CR, and with no record selected VECTORS counts
  // 0 and no tuple is written.
  ASSERT_TRUE(Export("DIFF", path, kFourFields));
  std::string empty = ReadFile(path);
  EXPECT_EQ(empty.substr(empty.size() - 13), "\r\"\"\r-1,0\rEOD\r");
  EXPECT_NE(empty.find("VECTORS\r0,0\r"), std::string::npos);
  ASSERT_TRUE(Import("DIFF", path, kFourFields));
  EXPECT_EQ(People(), "");
}

TEST_F(ExchangeFormats, HandMadeDIFFiles) {
  // The lines end in CR LF, and the header announces 2 records and 2 fields. Each tuple holds the
  // string "A" and the number 1, which fill Name and Rank.
  const std::string head = "TABLE\r\n0,1\r\n\"\"\r\nVECTORS\r\n0,2\r\n\"\"\r\nTUPLES\r\n0,2\r\n\"\"\r\nDATA\r\n0,0\r\n\"\"\r\n";
  const std::string tuple = "-1,0\r\nBOT\r\n1,0\r\n\"A\"\r\n0,1\r\nV\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int32_t header;
    const char* people;
  };
  // header is ReadHeader's expected answer, and people is Name|Rank after the import. In the
  // unknown indicator case, "7,0" leaves Name empty and the following "0,4" fills Rank.
  const std::vector<Case> cases = {
      {"the count under VECTORS ends the data", head + tuple + tuple + tuple + "-1,0\r\nEOD\r\n", 0, "A|1\nA|1\n"},
      {"EOD before the count", head + tuple + "-1,0\r\nEOD\r\n", 0, "A|1\n"},
      {"an unknown indicator takes its line only",
       head + "-1,0\r\nBOT\r\n1,0\r\n\"A\"\r\n0,1\r\nV\r\n-1,0\r\nBOT\r\n7,0\r\n0,4\r\nV\r\n-1,0\r\nEOD\r\n", 0, "|4\nA|1\n"},
      {"a first topic other than TABLE", "VECTORS\r\n0,1\r\n\"\"\r\n" + head, -1, ""},
      {"no TUPLES before DATA", "TABLE\n0,1\n\"\"\nVECTORS\n0,1\n\"\"\nDATA\n0,0\n\"\"\n", -1, ""},
      {"a header cut short", "TABLE\n0,1\n\"\"\nVECTORS\n0,1\n", kIE_EndOfData, ""},
      {"empty", "", -1, ""},
  };
  for (const Case& c : cases) {
    int32_t header = 0;
    // The header is first checked alone on the bytes, and then the same bytes go through a full
    // import, which succeeds exactly when the header answer is 0.
    auto settings = Reader<DIF_IE>(c.bytes, &header);
    EXPECT_EQ(header, c.header) << c.what;
    std::string path = Path("in.dif");
    WriteFile(path, c.bytes);
    EXPECT_EQ(Import("DIFF", path, "<field table_no=\"1\" field_no=\"1\"/><field table_no=\"1\" field_no=\"3\"/>"), c.header == 0)
        << c.what;
    EXPECT_EQ(SQLite("SELECT Name||'|'||Rank FROM v_People ORDER BY Name;"), c.people) << c.what;
    DeleteAll();
  }
}

// ------------------------------------------------------------------------------------------------
// SYLK

TEST_F(ExchangeFormats, ASYLKExportAsTheFormatWritesItAndItsImport) {
  ASSERT_EQ(Run("Create new record([People])\n[People]Name:=\"Ann\"\n[People]Count:=31\nSave current record([People])\n"
                "Create new record([People])\n[People]Name:=\"Bob\"+Character from code(13)+\"Two\"\n[People]Count:=42\n"
                "Save current record([People])\nSelect all records([People])\nSort selection([People];[People]Name;>)"),
            "undefined | none");
  std::string path = Path("out.slk");
  const std::string twoFields =
      "<field table_no=\"1\" field_no=\"1\" kind=\"alpha\"/><field table_no=\"1\" field_no=\"4\" kind=\"int32\"/>";
  // The unix platform makes lines end in LF. A CR inside a string is written as the escape byte
  // followed by " =".
  ASSERT_TRUE(Export("SYLK", path, twoFields, "platform=\"unix\""));
  VString producer;
  GetQ7VersionString(producer);
  EXPECT_EQ(ReadFile(path), "ID;P" + producer.ToUTF8() +
                                "\nC;Y1;X1;K\"Ann\"\nC;X2;K31\nC;Y2;X1;K\"Bob\x1B =Two\"\nC;X2;K42\nE\n");
  // Windows line ends escape the carriage return with ":".
  ASSERT_TRUE(Export("SYLK", path, twoFields, "platform=\"win\""));
  EXPECT_NE(ReadFile(path).find("C;Y2;X1;K\"Bob\x1B :Two\"\r\n"), std::string::npos);
  DeleteAll();
  // The file read back is the Windows one, from the second export.
  ASSERT_TRUE(Import("SYLK", path, twoFields));
  // The names are compared as hex so the restored carriage return inside the second name shows in
  // the result.
  EXPECT_EQ(SQLite("SELECT hex(Name)||'|'||Count FROM v_People ORDER BY Name;"), "416E6E|31\n426F620D54776F|42\n");
  // A real with 18 digits, and an empty export: the header and "E".
  DeleteAll();
  AddPeople({"\"R\"|1|0.1|True"});
  ASSERT_TRUE(Export("SYLK", path, "<field table_no=\"1\" field_no=\"6\" kind=\"real\"/><field table_no=\"1\" field_no=\"2\" kind=\"boolean\"/>",
                     "platform=\"unix\""));
  // The real keeps 18 significant digits and the boolean is written as TRUE.
  EXPECT_NE(ReadFile(path).find("\nC;Y1;X1;K0.100000000000000006\nC;X2;KTRUE\nE\n"), std::string::npos);
  DeleteAll();
  ASSERT_TRUE(Export("SYLK", path, twoFields, "platform=\"unix\""));
  // With no record, the file holds only its ID line and the closing E.
  EXPECT_EQ(ReadFile(path), "ID;P" + producer.ToUTF8() + "\nE\n");
  ASSERT_TRUE(Import("SYLK", path, twoFields));
  EXPECT_EQ(People(), "");
}

TEST_F(ExchangeFormats, HandMadeSYLKFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    bool recognised;
    const char* people;  // Name|Rank|Price|Active
  };
  // recognised means ReadHeader answers 0 and the import succeeds. people lists every People
  // record as Name|Rank|Price|Active, and unset fields read as empty or zero.
  const std::vector<Case> cases = {
      {"cells of two rows", "ID;P\nC;Y1;X1;K\"A\"\nC;X2;K1\nC;X3;K0.5\nC;Y2;X1;K\"B\"\nC;X2;K2\nC;X3;K1.5\nE\n", true,
       "A|1|0.5|0\nB|2|1.5|0\n"},
      {"skipped columns leave the field empty", "ID;P\r\nC;Y1;X1;K\"A\"\r\nC;X2;K1\r\nC;X3;K0.5\r\nC;Y2;X1;K\"B\"\r\nC;X3;K9\r\nE\r\n",
       true, "A|1|0.5|0\nB|0|9.0|0\n"},
      {"empty lines and format lines are passed over",
       "ID;P\rF;P0;Y9;X1\rC;Y1;X1;K\"A\"\r\rC;X2;K1\r\x01\x02\rC;X3;K0.5\r\rC;Y2;X1;K\"B\"\rC;X2;K2\rC;X3;K1\rE\r", true,
       "A|1|0.5|0\nB|2|1.0|0\n"},
      {"numbers with a thousands separator, cells past the fields, column 0",
       "ID;P\nC;Y1;X1;K\"A\"\nC;X2;K1\nC;X3;K1,234.5\nC;X9;K7\nC;Y2;X0;K\"B\"\nC;K5\nE\n", true, "A|1|1234.5|0\nB|5|0.0|0\n"},
      {"a line naming two rows is one record's", "ID;P\nC;Y1;X1;K\"A\";Y2\nC;X2;K1\nE\n", true, "A|1|0.0|0\n"},
      {"a row number going back stays in the record", "ID;P\nC;Y2;X1;K\"A\"\nC;Y1;X2;K3\nC;X3;K1\nE\n", true, "A|3|1.0|0\n"},
      {"booleans", "ID;P\nC;Y1;X1;K\"A\"\nC;X2;K1\nC;X3;K1\nC;X4;KTRUE\nC;Y2;X1;K\"B\"\nC;X4;KFALSE\nE\n", true,
       "A|1|1.0|1\nB|0|0.0|0\n"},
      {"a file ending in E without a line end", "ID;P\nC;Y1;X1;K\"A\"\nE", false, ""},
      {"a file ending in another line", "ID;P\nC;Y1;X1;K\"A\"\nE\nC;X1;K2\n", false, ""},
      {"no ID line", "C;Y1;X1;K\"A\"\nE\n", false, ""},
      {"the ID line alone", "ID;P\nE\n", true, ""},
  };
  std::string fields = kFourFields;
  // The header is checked alone, then the file is imported, and the table is cleared after each
  // case.
  for (const Case& c : cases) {
    int32_t header = 0;
    auto settings = Reader<SYLK_IE>(c.bytes, &header);
    EXPECT_EQ(header == 0, c.recognised) << c.what;
    std::string path = Path("in.slk");
    WriteFile(path, c.bytes);
    EXPECT_EQ(Import("SYLK", path, fields), c.recognised) << c.what;
    EXPECT_EQ(People(), c.people) << c.what;
    DeleteAll();
  }
}

// ------------------------------------------------------------------------------------------------
// A spreadsheet program as the peer

TEST_F(ExchangeFormats, FilesASpreadsheetWroteImportWithItsValues) {
  const std::string expected =
      "Ann \"the\" first|31|0.1|1\nBob|42|1234.5|0\nCid|-7|-2.25|1\nDee|0|1.0e-05|0\nEve Müller|5|3.75|1\n";
  // Its DIF files count the columns under VECTORS and the rows under TUPLES, in UTF-8.
  ASSERT_TRUE(Import("DIFF", (TestData() / "people_gnumeric.dif").string(), kFourFields, "encoding=\"UTF-8\""));
  EXPECT_EQ(People(), expected);
  DeleteAll();
  // Its SYLK writer puts a question mark for every letter outside ASCII.
  ASSERT_TRUE(Import("SYLK", (TestData() / "people_gnumeric.slk").string(), kFourFields));
  std::string sylk = expected;
  // The 2 bytes replaced are the UTF-8 form of "ü".
  sylk.replace(sylk.find("ü"), 2, "?");
  EXPECT_EQ(People(), sylk);
}

TEST_F(ExchangeFormats, TheSpreadsheetReadsOurExportsWithTheOriginalValues) {
  // The test is skipped when the converter or python3 is missing, so it only runs where both are
  // installed.
  if (Shell("command -v ssconvert").empty() || Shell("command -v python3").empty())
    GTEST_SKIP() << "ssconvert (Debian package gnumeric) or python3 is not installed";
  AddPeople({"\"Ann \"+Character from code(34)+\"the\"+Character from code(34)+\" first\"|31|0.1|True", "\"Bob\"|42|1234.5|False", "\"Cid\"|-7|-2.25|True",
             "\"Dee\"|0|0.00001|False", "\"Eve Müller\"|5|3.75|True"});
  ASSERT_EQ(Run("Sort selection([People];[People]Name;>)"), "undefined | none");
  std::string expected = ReadFile((TestData() / "expected.csv").string());
  std::string script = (TestData() / "peer_csv.py").string();
  // The spreadsheet reads both formats in ISO-8859-1 (though it writes DIF in UTF-8): the exports
  // name that set. Its DIF reader keeps the doubled quotation marks of a string, and takes every
  // boolean for true: it reads its own file of the table so (testdata/people_gnumeric.dif).
  for (const char* format : {"DIFF", "SYLK"}) {
    bool dif = std::string(format) == "DIFF";
    std::string path = Path(dif ? "ours.dif" : "ours.slk"), csv = Path("ours.csv");
    ASSERT_TRUE(Export(format, path, kFourFields, "encoding=\"ISO-8859-1\""));
    // The converter turns the export into CSV, and the script prints its rows in the layout of
    // expected.csv.
    Shell("ssconvert " + path + " " + csv + " 2>/dev/null");
    std::string read = Shell("python3 " + script + " " + csv);
    std::string wanted = expected;
    // Only the DIF reading needs adjusting: the doubled quotation marks stay in the name, and
    // every FALSE is read as TRUE.
    if (dif) {
      wanted.replace(wanted.find("\"the\""), 5, "\"\"the\"\"");
      // The search restarts after each replacement until no "|FALSE" is left.
      for (size_t at; (at = wanted.find("|FALSE")) != std::string::npos;) wanted.replace(at, 6, "|TRUE");
    }
    EXPECT_EQ(read, wanted) << format;
  }
}

}  // namespace
