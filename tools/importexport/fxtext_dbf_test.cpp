// Fixed-length text and dBASE files on the data commands' test database (People: 1 Name alpha 40,
// 2 Active boolean, 3 Rank integer, 4 Count longint, 6 Price real, 8 Born date, 11 Photo picture):
// padded columns written and read back, the check of a file's first lines and its columns, dBASE
// headers and records byte for byte, hand-made dBASE files with their faults, and files written and
// read by Python's two dBASE modules and by dbview (fixtures in testdata/, see its README).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/text/localization_manager.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/tools/importexport/ie_test_support.h"
#include "tools/importexport/dbf_ie.h"
#include "tools/importexport/fxtext_ie.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_entry.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/ie_settings.h"

namespace {

using kelp::VString;
using kelp::VValueBag;

using ie_test::ReadFile;
using ie_test::Shell;
using ie_test::WriteFile;

// Finds the fixtures folder: under the tree named by Q7_SOURCE_DIR when that variable is set,
// otherwise the testdata folder beside this source file's path.
std::filesystem::path TestData() {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  if (root) return std::filesystem::path(root) / "tools/importexport/testdata";
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

// A field element of People: its number, its fixed size (none when 0), its kind in the settings.
std::string Field(int number, int size = 0, const char* kind = nullptr) {
  // Every element names table 1. For example, Field(3, 6) gives <field table_no="1" field_no="3"
  // fixed_size="6"/>, and Field(1) leaves out both fixed_size and kind.
  std::string element = "<field table_no=\"1\" field_no=\"" + std::to_string(number) + "\"";
  if (size) element += " fixed_size=\"" + std::to_string(size) + "\"";
  if (kind) element += " kind=\"" + std::string(kind) + "\"";
  return element + "/>";
}

// A People record's date as SQLite shows it: empty for the null date.
const std::string kBorn = "(CASE WHEN ifnull(Born,0)=0 THEN '' ELSE date(Born/1000,'unixepoch') END)";

// Keeps the process log's lines.
class LogLines : public kelp::ILogOutput {
 public:
  // Holds a pointer it does not own, so the vector must outlive this output. The fixture keeps the
  // vector as a member and removes every output in TearDown.
  explicit LogLines(std::vector<std::string>* lines) : fLines(lines) {}
  // Ignores the level and keeps only the text, turned into UTF-8.
  void Put(kelp::EMessageLevel, const VString& message) override { fLines->push_back(message.ToUTF8()); }

 private:
  std::vector<std::string>* fLines;
};

// A stream over memory whose reads or writes fail once n bytes went through: a disk that fills up, a
// medium that stops answering.
class FailingStream : public kelp::VMemoryStream {
 public:
  // Reads the given bytes. failAfter is the read limit, counted as an absolute position in the
  // stream.
  FailingStream(const std::string& bytes, kelp::sLONG8 failAfter)
      : kelp::VMemoryStream(bytes.data(), bytes.size()), fLeft(failAfter) {}
  // An empty stream for writing. failAfter is the number of bytes that writes may store before the
  // first failing write.
  explicit FailingStream(kelp::sLONG8 failAfter) : fLeft(failAfter) {}

 protected:
  // A write larger than what is left fails whole with VE_DISK_FULL and stores none of its bytes.
  // Each write that passes lowers the budget. For example, with 20000 left, a 300-byte write
  // leaves 19700.
  kelp::VError DoPutData(const void* data, kelp::VSize size) override {
    if (kelp::sLONG8(size) > fLeft) return kelp::VE_DISK_FULL;
    fLeft -= kelp::sLONG8(size);
    return kelp::VMemoryStream::DoPutData(data, size);
  }
  kelp::VError DoGetData(void* data, kelp::VSize& size) override {
    // Reads never lower fLeft. The check compares the end of the requested read with the limit.
    // With a limit of 65536 at position 65500, a 100-byte read reaches 65600 and fails. Setting
    // size to 0 tells the caller that no byte arrived.
    if (GetPos() + kelp::sLONG8(size) > fLeft) {
      size = 0;
      return kelp::VE_FILE_IO;
    }
    return kelp::VMemoryStream::DoGetData(data, size);
  }

 private:
  kelp::sLONG8 fLeft;
};

// An engine of either format whose export writes through a failing stream.
template <class Engine>
class FailingExport : public Engine {
 public:
  // Engine is one of the two engines used here, FxTEXT_IE or DBF_IE. Only the output stream is
  // replaced; the engine's export logic stays as it is.
  FailingExport(VDBLanguageContext* context, IE_Settings* settings, kelp::sLONG8 failAfter)
      : Engine(context, settings), fFailAfter(failAfter) {}
  // Ignores the target file, so nothing is written to disk. Each export gets a fresh stream that
  // fails once fFailAfter bytes have been stored.
  kelp::VStream* MakeOutputStream(kelp::VFile*) override { return new FailingStream(fFailAfter); }

 private:
  kelp::sLONG8 fFailAfter;
};

class FixedAndDBF : public ie_test::RecordFolderTest {
 protected:
  // The prefix names the temporary folder that holds this fixture's database and files.
  FixedAndDBF() : RecordFolderTest("q7_fixed_dbf_") {}

  VDBLanguageContext* Context() { return fData->Harness().GetContext(); }
  std::string Run(const std::string& text) { return fData->Run(text); }
  // Flushes first, so that the query, run on the data file at DataPath, sees the records that the
  // language scripts saved.
  std::string SQLite(const std::string& sql) {
    fData->Flush();
    return strata_test::RunSQLite(fData->Db().DataPath(), sql);
  }
  // Wraps the top attributes and the body in a settings-import-export element of the given format.
  // A parse failure fails the test with the XML text attached, but the bag is still returned.
  static kelp::VRefPtr<VValueBag> Bag(const std::string& format, const std::string& top, const std::string& body) {
    auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings-import-export format=\"" + format + "\" " +
                       top + ">" + body + "</settings-import-export>";
    EXPECT_EQ(IE_Settings::CreateBagFromSettingsBuffer(text, *bag), kelp::VE_OK) << text;
    return bag;
  }
  // table_no="1" always comes before the caller's top attributes. The context's error is cleared
  // after the call, so a failing case does not leak its error into the next export or query.
  bool Export(const std::string& format, const std::string& path, const std::string& body, const std::string& top = "") {
    auto bag = Bag(format, "table_no=\"1\" " + top, body);
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
    VString out;
    bool ok = DoExport(true, Context(), file.Get(), 0, bag.Get(), false, out);
    Context()->SetError(0);
    return ok;
  }
  bool Import(const std::string& format, const std::string& path, const std::string& body, const std::string& top = "") {
    auto bag = Bag(format, "table_no=\"1\" " + top, body);
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
    VString out;
    // The import goes to the table named by the settings, which is always People here. The result
    // is only true or false, and the context error is reset as in Export.
    bool ok = DoImport(true, Context(), file.Get(), bag.Get(), false, out);
    Context()->SetError(0);
    return ok;
  }
  // A People record: name as a language expression, the other values as literals.
  void Add(const std::string& name, const std::string& rank, const std::string& price = "0",
           const std::string& born = "", bool active = false, const std::string& count = "0") {
    // Active is set through the comparison (1=1) or (1=2), which yields a boolean. Born is
    // assigned, as a date literal between exclamation marks, only when a date is given. The script
    // then selects and sorts by Name, so exports follow the names' order.
    std::string text = "Create new record([People])\n[People]Name:=" + name + "\n[People]Rank:=" + rank +
                       "\n[People]Price:=" + price + "\n[People]Count:=" + count + "\n[People]Active:=(1=" +
                       (active ? "1" : "2") + ")\n";
    if (!born.empty()) text += "[People]Born:=!" + born + "!\n";
    ASSERT_EQ(Run(text + "Save current record([People])\nSelect all records([People])\n"
                         "Sort selection([People];[People]Name;>)"),
              "undefined | none");
  }
  // Empties People through the language. The asserted result is the same one that Add expects from
  // a script that succeeds.
  void DeleteAll() { ASSERT_EQ(Run("Select all records([People])\nDelete selected records([People])"), "undefined | none"); }
  // An engine reading bytes with the settings of a bag, its header read into *header.
  template <class Engine>
  std::unique_ptr<IE_Settings> Reader(const std::string& bytes, const std::string& format, const std::string& body,
                                      int32_t* header) {
    // The settings are loaded from the bag and are told their engine through SetIE. The engine
    // reads from a memory stream over the given bytes. The caller gets ReadHeader's result in
    // *header: 0 on success, and -1 or kIE_EndOfData in the cases below.
    auto settings = std::make_unique<IE_Settings>(1, true);
    settings->LoadSettingsFromBag(Bag(format, "table_no=\"1\"", body).Get());
    auto* engine = new Engine(Context(), settings.get());
    settings->SetIE(engine);
    engine->SetInputStream(new kelp::VMemoryStream(bytes.data(), bytes.size()));
    engine->GetInputStream()->OpenReading();
    *header = engine->ReadHeader();
    return settings;
  }
  // Names, widths and kinds of the stream fields: "name/width/kind,...".
  static std::string Columns(const IE_Settings& settings) {
    std::string out;
    for (IE_Field* field : settings.GetStreamFields())
      out += (out.empty() ? "" : ",") + field->GetFieldName().ToUTF8() + "/" + std::to_string(field->GetFxLen()) + "/" +
             std::to_string(field->GetKind());
    return out;
  }
  // The process log's lines while the test runs (the test program has no process of its own: one
  // stands in).
  std::vector<std::string>* CaptureLog() {
    // A VProcess is created only when none exists. fProcess then owns it until TearDown. Every
    // output added here writes into fLog.
    if (!kelp::VProcess::Get()) fProcess = std::make_unique<kelp::VProcess>();
    kelp::VProcess::Get()->GetLogger()->AddOutput(std::make_unique<LogLines>(&fLog));
    return &fLog;
  }
  void TearDown() override {
    // The outputs point into fLog, so they are removed before the process is reset and before the
    // base class tears down the folder.
    if (kelp::VProcess::Get()) kelp::VProcess::Get()->GetLogger()->RemoveAllOutputs();
    fProcess.reset();
    RecordFolderTest::TearDown();
  }

  std::vector<std::string> fLog;
  std::unique_ptr<kelp::VProcess> fProcess;
};

// ------------------------------------------------------------------------------------------------
// Fixed-length text: export

TEST_F(FixedAndDBF, FixedColumnsArePaddedOrCutToTheirWidths) {
  // The title of the line-number column, padded to 8 bytes.
  VString title;
  // The title of the line-number column in this test's settings is whatever text lands in title.
  gs(title, 440, 9);
  // The title gets 8 spaces appended and is then cut to 8 bytes. A title of "abc" becomes "abc
  // ", and a title longer than 8 bytes keeps only its first 8.
  const std::string lineTitle = (title.ToUTF8() + std::string(8, ' ')).substr(0, 8);
  struct Case {
    const char* what;
    const char* name;  // People's Name; Rank is 42
    std::string top;
    std::string text;  // attributes of "text_settings"
    std::string fields;
    std::string expected;
  };
  // Padding values are character codes: 32 is a space, 48 the digit zero and 124 a vertical bar.
  // So "42 in 6 with zero digits" pads to the right, giving 420000. The line number 1 in 8 bytes
  // gives 10000000.
  const std::vector<Case> cases = {
      {"abc in 10 with spaces", "abc", "", "padding_alpha=\"32\"", Field(1, 10), "abc       \n"},
      {"no padding in the settings: spaces, not NUL bytes", "abc", "", "", Field(1, 10), "abc       \n"},
      {"42 in 6 with zero digits", "abc", "", "padding_numerical=\"48\"", Field(3, 6), "420000\n"},
      {"a picture between two texts writes nothing", "abc", "", "delimiter_field=\"124\"",
       Field(1, 5) + Field(11, 5) + Field(3, 3), "abc  ||42 \n"},
      {"line numbers of 8 bytes and padded titles", "abc", "", "with_line_number=\"true\" with_column_title=\"true\"",
       Field(1, 6) + Field(3, 4), lineTitle + "Name  Rank\n1       abc   42  \n"},
      {"the line number with its own padding", "abc", "", "with_line_number=\"true\" padding_numerical=\"48\"",
       Field(1, 4), "10000000abc \n"},
      {"a title line", "abc", "", "title=\"People\"", Field(1, 4), "People\nabc \n"},
      {"a longer value is cut", "abcdefgh", "", "", Field(1, 3), "abc\n"},
      {"no fixed size writes nothing", "abc", "", "", Field(1) + Field(3, 2), "42\n"},
      {"a UTF-8 cut falls before a two-byte letter", "Zoë", "encoding=\"UTF-8\"", "", Field(1, 3), "Zo \n"},
      {"the letter whole when it fits", "Zoë", "encoding=\"UTF-8\"", "", Field(1, 4), "Zo\xC3\xAB\n"},
      {"IBM437 letters are one byte", "Zoë", "encoding=\"IBM437\"", "", Field(1, 3), "Zo\x89\n"},
      {"the field delimiter inside a value becomes a space", "a|b", "", "delimiter_field=\"124\"",
       Field(1, 4) + Field(3, 2), "a b |42\n"},
      {"no byte-order mark, whatever the settings say", "abc", "encoding=\"UTF-8\"", "with_bom=\"true\"", Field(1, 3),
       "abc\n"},
  };
  std::string path = Path("out.txt");
  // Each case starts from an empty table holding one record, with the case's name and Rank 42. The
  // file is written with line feeds (delimiter 10) on the unix platform, and its bytes must equal
  // the expected text exactly.
  for (const Case& c : cases) {
    DeleteAll();
    Add("\"" + std::string(c.name) + "\"", "42");
    ASSERT_TRUE(Export("fixed-text", path, "<text_settings delimiter_record=\"10\" " + c.text + "/>" + c.fields,
                       "platform=\"unix\" " + c.top))
        << c.what;
    EXPECT_EQ(ReadFile(path), c.expected) << c.what;
  }
}

TEST_F(FixedAndDBF, AFixedExportReadsBackWithTheSameValues) {
  // 250 records: more than one batch, texts outside ASCII, negative numbers, dates.
  ASSERT_EQ(Run("For($i;1;250)\nCreate new record([People])\n[People]Name:=\"Person \"+Value to text($i)+"
                "\" Müller 名前\"\n[People]Rank:=($i*7)-300\n[People]Price:=$i/8\n"
                "[People]Born:=!2000-01-01!+$i\n[People]Active:=($i%2=0)\nSave current record([People])\nEnd for\n"
                "Select all records([People])"),
            "undefined | none");
  // One line per record, with fields joined by bars and ordered by Name. The same query before and
  // after the round trip must give the same text.
  const std::string columns = "SELECT Name||'|'||Rank||'|'||Price||'|'||" + kBorn + "||'|'||Active FROM v_People ORDER BY Name;";
  std::string before = SQLite(columns);
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 250);
  // Each line is 30+6+10+10+5 = 61 bytes of columns.
  const std::string fields = Field(1, 30, "alpha") + Field(3, 6, "int16") + Field(6, 10, "real") +
                             Field(8, 10, "date") + Field(2, 5, "boolean");
  std::string path = Path("people.txt");
  ASSERT_TRUE(Export("fixed-text", path, "<text_settings delimiter_record=\"13 10\" with_column_title=\"true\"/>" + fields,
                     "platform=\"win\" encoding=\"UTF-8\""));
  std::string file = ReadFile(path);
  // Each line ends with the two bytes 13 10, so it takes 63 bytes. With the title line, 251 lines
  // make 15813 bytes.
  EXPECT_EQ(file.size(), 251u * (30 + 6 + 10 + 10 + 5 + 2));
  DeleteAll();
  // Delimiter 13 on import reads the file written with 13 10 back to the same values, as the
  // comparison below requires.
  ASSERT_TRUE(Import("fixed-text", path, "<text_settings delimiter_record=\"13\" with_column_title=\"true\"/>" + fields,
                     "encoding=\"UTF-8\""));
  EXPECT_EQ(SQLite(columns), before);
  // The number padded with zero digits reads back as the number.
  DeleteAll();
  Add("\"abc\"", "42");
  ASSERT_TRUE(Export("fixed-text", path, "<text_settings delimiter_record=\"10\" padding_numerical=\"48\"/>" +
                                            Field(1, 5, "alpha") + Field(3, 6, "int16"), "platform=\"unix\""));
  // The name takes 5 bytes and Rank 42 takes 6, padded with zero digits.
  ASSERT_EQ(ReadFile(path), "abc  420000\n");
  DeleteAll();
  // Reading 420000 with padding_numerical 48 must give back 42, not four hundred twenty thousand.
  ASSERT_TRUE(Import("fixed-text", path, "<text_settings delimiter_record=\"13\" padding_numerical=\"48\"/>" + Field(1, 5, "alpha") +
                                            Field(3, 6, "int16")));
  EXPECT_EQ(SQLite("SELECT Name||'|'||Rank FROM v_People;"), "abc|42\n");
}

// ------------------------------------------------------------------------------------------------
// Fixed-length text: import

// Lines that end as the file's first line end does.
const std::string kLines = "<text_settings delimiter_record=\"13\"/>";

// n lines of "abc  42    " (a text column of 5 and a number column of 6).
std::string Lines(int n, const std::string& line = "abc  42    ") {
  std::string out;
  // Each line ends with a single line feed. The default line is 11 bytes, so each line takes 12
  // bytes with its end.
  for (int k = 0; k < n; ++k) out += line + "\n";
  return out;
}

TEST_F(FixedAndDBF, TheCheckOfTheFirstLinesDecidesWhatIsFixedLengthText) {
  struct Case {
    const char* what;
    std::string bytes;
    int32_t header;
    int32_t firstLine;  // first_imported_line after the check
  };
  std::string tabbed = Lines(102);
  // Lines take 12 bytes each, so this byte is the fourth one of the sixth line, one of its spaces.
  tabbed[12 * 5 + 3] = '\t';
  std::string longer = Lines(102);
  longer.insert(12 * 50, " ");
  const std::vector<Case> cases = {
      {"102 lines of one length", Lines(102), 0, 1},
      {"101 lines", Lines(101), kIE_EndOfData, 1},
      {"a last line without its end", Lines(101) + "abc  42    ", kIE_EndOfData, 1},
      {"a longer line", longer, -1, 1},
      {"a tab inside a line", tabbed, -1, 1},
      {"a shorter first line is a title line", "People\n" + Lines(102), 0, 2},
      {"a second line without its end", "abc\nabc", -1, 1},
      {"an empty file", "", -1, 1},
  };
  for (const Case& c : cases) {
    int32_t header = 0;
    auto settings = Reader<FxTEXT_IE>(c.bytes, "fixed-text", kLines, &header);
    EXPECT_EQ(header, c.header) << c.what;
    EXPECT_EQ(settings->fFirstImportedLine, c.firstLine) << c.what;
  }
  // Windows line ends are one line end.
  std::string windows;
  // Each line ends with 13 10. The second line's length below must be 11, so both bytes count as
  // the line's end and not as part of the line.
  for (int k = 0; k < 102; ++k) windows += "abc  42    \r\n";
  int32_t header = 0;
  auto settings = Reader<FxTEXT_IE>(windows, "fixed-text", kLines, &header);
  EXPECT_EQ(header, 0);
  EXPECT_EQ(static_cast<FxTEXT_IE*>(settings->GetIE())->GetLine2Length(), 11);

  // Detection: a file that says nothing of its format is fixed-length text only when it passes.
  for (int lines : {101, 102}) {
    std::string path = Path("people.dat");
    WriteFile(path, Lines(lines));
    IE_Settings probe(1, true);
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
    ASSERT_TRUE(probe.OpenImportIE(Context(), file.Get(), false));
    EXPECT_EQ(probe.fFormat, lines == 102 ? kIEFormat_FixedText : kIEFormat_Text) << lines;
  }
}

TEST_F(FixedAndDBF, ColumnsComeFromTheTitleLineOrTheFirstRecord) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
    std::string columns;
  };
  // The cases show how widths are derived. A title's width includes its padding: "Name  " is 6 and
  // "City    " is 8. Without titles, the first record splits after each run of spaces. In "abc
  // 42    xyz", "abc   " is 6 of kind 0, "42    " is 6 of kind 1 and "xyz" is 3.
  const std::vector<Case> cases = {
      {"titles named by their padded texts", "Name  City    \nAnn   Paris   \n", "with_column_title=\"true\"",
       "Name  /6/0,City    /8/0"},
      {"no titles: the first record's columns and kinds", "abc   42    xyz\n", "", "/6/0,/6/1,/3/0"},
      {"titles after skipped lines", "skip\nName  Rank  \nAnn   12    \n", "with_column_title=\"true\" first_imported_line=\"3\"",
       "Name  /6/0,Rank  /6/1"},
      {"zero padding", "ab00004200\n", "padding_alpha=\"48\"", "/6/0,/4/1"},
  };
  for (const Case& c : cases) {
    int32_t header = 0;
    auto settings = Reader<FxTEXT_IE>(c.bytes, "fixed-text", "<text_settings delimiter_record=\"13\" " + c.text + "/>", &header);
    // The stream fields exist only after BuildCurrentRecord, so the columns are read after this
    // call.
    settings->GetIE()->BuildCurrentRecord();
    EXPECT_EQ(Columns(*settings), c.columns) << c.what;
  }
  // A file whose first line is shorter imports from the second line.
  std::string path = Path("people.txt");
  WriteFile(path, "People\n" + Lines(102));
  // Size 0 leaves the widths to the file. The 102 records each hold Rank 42, so the sum is 102 ×
  // 42 = 4284.
  ASSERT_TRUE(Import("fixed-text", path, kLines + Field(1, 0, "alpha") + Field(3, 0, "int16")));
  EXPECT_EQ(SQLite("SELECT count(*)||'|'||min(Name)||'|'||max(Name)||'|'||sum(Rank) FROM v_People;"), "102|abc|abc|4284\n");
}

TEST_F(FixedAndDBF, LinesOfOtherLengthsNeverReadIntoTheNextLine) {
  // Widths 5 and 3 given by the settings: a short line, a longer line, widths past the line's end, a
  // UTF-8 letter inside a column, an empty line.
  std::string path = Path("bad.txt");
  // The lines are 8, 2, 10, 7, 0 and 8 bytes long. With widths 5 and 3, "fghij12345" gives fghij
  // and 123, and "de" gives de with Rank 0. The UTF-8 "Zoë" takes 4 bytes, so its first 5 bytes
  // still hold the whole name.
  WriteFile(path, "abc  12 \nde\nfghij12345\nZoë  7\n\nlast 1  ");
  ASSERT_TRUE(Import("fixed-text", path, kLines + Field(1, 5, "alpha") + Field(3, 3, "int16"), "encoding=\"UTF-8\""));
  EXPECT_EQ(SQLite("SELECT Name||'|'||Rank FROM v_People ORDER BY Name;"), "|0\nZo\xC3\xAB|7\nabc|12\nde|0\nfghij|123\nlast|1\n");
  DeleteAll();
  // A width of 40 runs past every line's end. Each value stops at its own line's end, so
  // "fghij12345" now gives 12345.
  ASSERT_TRUE(Import("fixed-text", path, kLines + Field(1, 5, "alpha") + Field(3, 40, "int16"), "encoding=\"UTF-8\""));
  EXPECT_EQ(SQLite("SELECT Name||'|'||Rank FROM v_People ORDER BY Name;"), "|0\nZo\xC3\xAB|7\nabc|12\nde|0\nfghij|12345\nlast|1\n");
}

// ------------------------------------------------------------------------------------------------
// dBASE: export

uint32_t LE(const std::string& bytes, size_t at, int size) {
  uint32_t value = 0;
  // Reads little-endian: the byte at the highest offset is shifted in first, so the first byte
  // ends up least significant. The bytes 0x61 0x00 give 97.
  for (int k = size - 1; k >= 0; --k) value = value << 8 | uint8_t(bytes[at + size_t(k)]);
  return value;
}

TEST_F(FixedAndDBF, ATwoFieldTableAsTheDBaseHeaderAndRecordsHoldIt) {
  Add("\"Ann\"", "1", "0", "", false, "31");
  Add("\"Bob\"", "1", "0", "", false, "-42");
  std::string path = Path("two.dbf");
  ASSERT_TRUE(Export("DBF", path, Field(1, 20) + Field(4)));
  std::string file = ReadFile(path);
  // The header is 32 bytes plus 2 descriptors of 32 plus the 0x0D terminator, 97 in all. Each
  // record is 1 flag byte + 20 + 10 = 31 bytes, and one end byte follows: 97 + 62 + 1 = 160.
  ASSERT_EQ(file.size(), 97u + 2 * 31 + 1);
  EXPECT_EQ(file[0], 3);
  // Per the dBASE header layout, byte 2 is the month of the last update, so it must be in 1 to 12.
  EXPECT_GE(uint8_t(file[2]), 1);
  EXPECT_LE(uint8_t(file[2]), 12);
  EXPECT_EQ(LE(file, 4, 4), 2u) << "records";
  EXPECT_EQ(LE(file, 8, 2), 97u) << "header length";
  EXPECT_EQ(LE(file, 10, 2), 31u) << "record length";
  EXPECT_EQ(file.substr(12, 20), std::string(20, '\0'));
  EXPECT_EQ(file.substr(32, 32), std::string("Name\0\0\0\0\0\0\0C\0\0\0\0\x14\0", 18) + std::string(14, '\0'));
  EXPECT_EQ(file.substr(64, 32), std::string("Count\0\0\0\0\0\0N\0\0\0\0\x0A\0", 18) + std::string(14, '\0'));
  EXPECT_EQ(file[96], '\x0D');
  // The flag is a space. Ann is padded to 20 with 17 spaces, and Count 31 is right-aligned in its
  // 10 bytes after 8 spaces.
  EXPECT_EQ(file.substr(97, 31), " Ann" + std::string(17 + 8, ' ') + "31");
  EXPECT_EQ(file.substr(128, 31), " Bob" + std::string(17 + 7, ' ') + "-42");
  EXPECT_EQ(file.back(), '\x1A');
  // An empty export is the header, the terminator and the end.
  DeleteAll();
  ASSERT_TRUE(Export("DBF", path, Field(1, 20) + Field(4)));
  file = ReadFile(path);
  // No records: the 97-byte header plus the end byte.
  EXPECT_EQ(file.size(), 98u);
  EXPECT_EQ(LE(file, 4, 4), 0u);
}

TEST_F(FixedAndDBF, DBaseValuesAsTheyAreWrittenAndReadBack) {
  std::vector<std::string>* log = CaptureLog();
  Add("\"Zoë\"", "1", "1234.5", "2024-03-05", true, "1234567");
  Add("\"Bob\"", "2", "-0.25", "", false, "7");
  std::string path = Path("values.dbf");
  // Count in a width of 5, Price in 6: 1234567 does not fit, 1234.5 loses decimals only.
  const std::string fields = Field(1) + Field(8) + Field(2) + Field(4, 5) + Field(6, 6);
  ASSERT_TRUE(Export("DBF", path, fields));
  std::string file = ReadFile(path);
  // The header is 32 + 5 descriptors of 32 + 1 = 193 bytes. Each record is 1 + 40 + 8 + 1 + 5 + 6
  // = 61 bytes.
  const size_t header = 32 + 5 * 32 + 1, record = 1 + 40 + 8 + 1 + 5 + 6;
  ASSERT_EQ(file.size(), header + 2 * record + 1);
  // Byte 11 of each 32-byte descriptor holds the field's type letter, and the descriptors start at
  // offset 32.
  EXPECT_EQ(file.substr(32 + 11, 1) + file.substr(64 + 11, 1) + file.substr(96 + 11, 1) + file.substr(128 + 11, 1) +
                file.substr(160 + 11, 1),
            "CDLNF");
  EXPECT_EQ(file[160 + 17], 2) << "F declares 2 decimals";
  // An empty date is written as eight zero digits, false as F, and 7 right-aligned in 5 bytes.
  // -0.25 fills the 6 bytes as -0.250.
  EXPECT_EQ(file.substr(header, record), " Bob" + std::string(37, ' ') + "00000000F    7-0.250");
  // Zoë takes 3 bytes in the file, so 37 spaces follow it. 1234567 needs 7 bytes but has 5, so it
  // is written as 0.
  EXPECT_EQ(file.substr(header + record, record), " Zo\x89" + std::string(37, ' ') + "20240305T    01234.5");
  // The number written as 0 is told once in the process log.
  ASSERT_EQ(log->size(), 1u);
  EXPECT_NE((*log)[0].find("1 number did not fit its width and was written as 0"), std::string::npos) << (*log)[0];

  DeleteAll();
  ASSERT_TRUE(Import("DBF", path, fields));
  // The round trip keeps every value except the Count written as 0. The empty date comes back
  // empty.
  EXPECT_EQ(SQLite("SELECT Name||'|'||" + kBorn + "||'|'||Active||'|'||Count||'|'||Price FROM v_People ORDER BY Name;"),
            "Bob||0|7|-0.25\nZoë|2024-03-05|1|0|1234.5\n");
}

// A variable's name of 12 characters is cut to 11 bytes, with no zero byte after them.
TEST_F(FixedAndDBF, ALongFieldNameIsCutToElevenBytes) {
  // Line one of the script sets the variable vTwelveChars; the rest adds one record named a.
  ASSERT_EQ(Run("vTwelveChars:=\"x\"\nCreate new record([People])\n[People]Name:=\"a\"\nSave current record([People])\n"
                "Select all records([People])"),
            "undefined | none");
  std::string path = Path("name.dbf");
  // Field number 0 with a name exports a variable instead of a People field.
  ASSERT_TRUE(Export("DBF", path, "<field field_no=\"0\" name=\"vTwelveChars\" kind=\"alpha\"/>"));
  std::string file = ReadFile(path);
  ASSERT_GE(file.size(), 65u);
  // The name fills bytes 0 to 10 of the descriptor, so the type letter C follows right after
  // "vTwelveChar".
  EXPECT_EQ(file.substr(32, 12), "vTwelveCharC");
}

// ------------------------------------------------------------------------------------------------
// dBASE: import

// A dBASE III file: the fields as "NAME:C:width:decimals", the records with their deletion flags.
std::string DBF(const std::vector<std::string>& fields, const std::vector<std::string>& records, uint8_t version = 3,
                int32_t count = -1, int32_t recordLength = -1, int32_t headerLength = -1) {
  // The record length starts at 1 for the deletion flag that begins every record.
  std::string descriptors;
  uint32_t length = 1;
  for (const std::string& field : fields) {
    // The parts are name, type letter, width and decimals. For example, "RANK:N:4:0" gives RANK,
    // N, 4 and 0.
    size_t a = field.find(':'), b = field.find(':', a + 1), c = field.find(':', b + 1);
    std::string name = field.substr(0, a);
    uint8_t width = uint8_t(std::stoi(field.substr(b + 1, c - b - 1)));
    // The name is cut or zero-filled to 11 bytes. The type letter, 4 zero bytes, the width, the
    // decimals and 14 zero bytes then complete the 32-byte descriptor.
    std::string descriptor = name.substr(0, 11) + std::string(11 - std::min<size_t>(name.size(), 11), '\0');
    descriptor += field[a + 1];
    descriptor += std::string(4, '\0');
    descriptor += char(width);
    descriptor += char(std::stoi(field.substr(c + 1)));
    descriptor += std::string(14, '\0');
    descriptors += descriptor;
    length += width;
  }
  // Writes size bytes, least significant first.
  auto le = [](uint32_t value, int size) {
    std::string out;
    for (int k = 0; k < size; ++k) out += char((value >> (8 * k)) & 0xFF);
    return out;
  };
  std::string file(1, char(version));
  // The three update-date bytes after the version byte. The test below changes bytes 2 and 3 to
  // give a bad month and day.
  file += std::string("\x7C\x03\x05", 3);
  // A negative count, record length or header length means the computed value. Any other value is
  // written as given, so a header can disagree with its content. With three fields of widths 5, 4
  // and 1, the header length is 33 + 96 = 129 and the record length is 11.
  file += le(count < 0 ? uint32_t(records.size()) : uint32_t(count), 4);
  file += le(headerLength < 0 ? uint32_t(33 + descriptors.size()) : uint32_t(headerLength), 2);
  file += le(recordLength < 0 ? length : uint32_t(recordLength), 2);
  file += std::string(20, '\0') + descriptors + "\x0D";
  // Records go in exactly as given, so each one must begin with its flag byte and match the record
  // length.
  for (const std::string& record : records) file += record;
  return file + "\x1A";
}

TEST_F(FixedAndDBF, HandMadeDBaseFilesAndTheirFaults) {
  const std::vector<std::string> fields = {"NAME:C:5:0", "RANK:N:4:0", "ACTIVE:L:1:0"};
  // Each record is 11 bytes: the flag, 5 of name, 4 of number and 1 logical. The '*' flag marks
  // the second record as deleted.
  const std::vector<std::string> records = {" Ann    12T", "*Del     9T", " Bob    -3Y", " Cid     0N", " Dee     1 "};
  const std::string good = DBF(fields, records);
  const std::string fieldsXML = Field(1) + Field(3) + Field(2);
  struct Case {
    const char* what;
    std::string bytes;
    int32_t header;
    bool ok;
    const char* people;  // Name|Rank|Active
  };
  std::string month13 = good, day32 = good, signedVersion = good, version30 = good;
  month13[2] = 13;
  day32[3] = 32;
  signedVersion[0] = char(0x83);
  version30[0] = 0x30;
  // The cut cases: 20 bytes stops inside the fixed 32-byte header. 72 bytes stops inside the
  // descriptors, and 128 bytes stops one byte before the terminator at offset 128. The longer
  // record length of 13 disagrees with the 11 that the descriptors add up to.
  const std::vector<Case> cases = {
      {"a deleted record is skipped and not counted; Y is true, N and a space false", good, 0, true,
       "Ann|12|1\nBob|-3|1\nCid|0|0\nDee|1|0\n"},
      {"a version byte of 0x30", version30, 0, true, "Ann|12|1\nBob|-3|1\nCid|0|0\nDee|1|0\n"},
      {"a version byte of 0x83", signedVersion, -1, false, ""},
      {"month 13", month13, -1, false, ""},
      {"day 32", day32, -1, false, ""},
      {"three bytes", good.substr(0, 3), -1, false, ""},
      {"cut inside the header", good.substr(0, 20), kIE_EndOfData, false, ""},
      {"cut inside the descriptors", good.substr(0, 32 + 40), kIE_EndOfData, false, ""},
      {"cut before the terminator", good.substr(0, 32 + 96), kIE_EndOfData, false, ""},
      {"a record length shorter than the descriptors", DBF(fields, records, 3, -1, 10), -1, false, ""},
      {"a header length shorter than the descriptors", DBF(fields, records, 3, -1, -1, 64), -1, false, ""},
      {"a longer record length", DBF(fields, {" Ann    12T--", " Bob    -3Y--"}, 3, -1, 13), -1, false, ""},
      {"the header's count ends the import, whatever follows", DBF(fields, records, 3, 2), 0, true, "Ann|12|1\n"},
      {"a count larger than the file: the records there, and an error", DBF(fields, records, 3, 9), 0, false,
       "Ann|12|1\nBob|-3|1\nCid|0|0\nDee|1|0\n"},
      {"a record cut short", good.substr(0, good.size() - 4), 0, false, "Ann|12|1\nBob|-3|1\nCid|0|0\n"},
      {"a zero-length field", DBF({"NAME:C:5:0", "NONE:C:0:0", "RANK:N:4:0"}, {" Ann    12"}), 0, true, "Ann|0|0\n"},
  };
  for (const Case& c : cases) {
    int32_t header = 0;
    // Each case is read twice: once in memory for ReadHeader's result, then from a file through
    // the full import for its result and the rows it leaves.
    auto settings = Reader<DBF_IE>(c.bytes, "DBF", "", &header);
    EXPECT_EQ(header, c.header) << c.what;
    std::string path = Path("in.dbf");
    WriteFile(path, c.bytes);
    EXPECT_EQ(Import("DBF", path, fieldsXML), c.ok) << c.what;
    EXPECT_EQ(SQLite("SELECT Name||'|'||Rank||'|'||Active FROM v_People ORDER BY Name;"), c.people) << c.what;
    DeleteAll();
  }
  // The descriptors as stream fields: a name of 11 bytes without a zero byte, the kinds of the letters.
  int32_t header = 0;
  // The expected kinds differ by type letter and decimals: C gives 0, N without decimals gives 9,
  // N with decimals and F give 1, D gives 4 and L gives 6. The 11-byte name comes back whole,
  // although no zero byte ends it.
  auto settings = Reader<DBF_IE>(DBF({"ELEVENCHARS:C:3:0", "N0:N:5:0", "N2:N:6:2", "F:F:8:3", "D:D:8:0", "L:L:1:0"}, {}),
                                 "DBF", "", &header);
  ASSERT_EQ(header, 0);
  settings->GetIE()->BuildCurrentRecord();
  EXPECT_EQ(Columns(*settings), "ELEVENCHARS/3/0,N0/5/9,N2/6/1,F/8/1,D/8/4,L/1/6");
}

// ------------------------------------------------------------------------------------------------
// dBASE: the peers

TEST_F(FixedAndDBF, AFileOfPythonsDbfModuleImportsWithItsValues) {
  // testdata/people_pydbf.dbf: code page 437, the second record deleted, the last without date and
  // logical.
  // The module writes the file again when it is installed (the same program as the fixture's).
  std::vector<std::string> files = {(TestData() / "people_pydbf.dbf").string()};
  // The shell output includes errors, so empty output means the module imported. Only then is a
  // second file written by the fixture's own script, and both files must import to the same rows.
  if (Shell("/usr/bin/python3 -c 'import dbf' 2>&1").empty()) {
    files.push_back(Path("live.dbf"));
    Shell("/usr/bin/python3 " + (TestData() / "make_pydbf.py").string() + " " + files.back() + " 2>&1");
  }
  const std::string fields = Field(1) + Field(6) + Field(8) + Field(2) + Field(4);
  for (const std::string& file : files) {
    ASSERT_TRUE(Import("DBF", file, fields)) << file;
    // Rows are ordered by Name. Plain has no date and false, and the deleted record does not
    // appear.
    EXPECT_EQ(SQLite("SELECT Name||'|'||Price||'|'||" + kBorn + "||'|'||Active||'|'||Count FROM v_People ORDER BY Name;"),
              "Plain|0.01||0|0\nSeñor Ñandú|-1234.75|1999-12-31|0|-42\nZoë Müller|12.5|2024-03-05|1|31\n")
        << file;
    DeleteAll();
  }
}

TEST_F(FixedAndDBF, PythonsDbfReaderAndDbviewReadOurExports) {
  // Skips unless importing dbfread prints no error and the shell finds dbview.
  if (Shell("/usr/bin/python3 -c 'import dbfread' 2>&1").find("Error") != std::string::npos ||
      Shell("command -v dbview").empty())
    GTEST_SKIP() << "python3-dbfread or dbview is not installed";
  Add("\"Zoë Müller\"", "3", "12.5", "2024-03-05", true, "31");
  Add("\"Señor Ñandú\"", "-7", "-1234.75", "1999-12-31", false, "-42");
  Add("\"Plain\"", "0", "0.01", "", false, "0");
  std::string path = Path("ours.dbf");
  ASSERT_TRUE(Export("DBF", path, Field(1, 20) + Field(3) + Field(4) + Field(6) + Field(8) + Field(2)));
  // The script prints each record's values in field order, joined by bars. Texts are decoded as
  // code page 437, and stdout is forced to UTF-8 so the expected text compares byte for byte.
  std::string read = Shell(
      "PYTHONIOENCODING=utf-8 /usr/bin/python3 -c \"import dbfread, sys\n"
      "for r in dbfread.DBF(sys.argv[1], encoding='cp437'):\n"
      "  print('|'.join(str(v) for v in r.values()))\" " + path + " 2>&1");
  // The fields come out in the order of the Export call: Name, Rank, Count, Price, Born and
  // Active. An empty date reads as None.
  EXPECT_EQ(read,
            "Plain|0|0|0.01|None|False\n"
            "Señor Ñandú|-7|-42|-1234.75|1999-12-31|False\n"
            "Zoë Müller|3|31|12.5|2024-03-05|True\n");
  // dbview prints every record, its fields in the order written (texts in code page 437), without a
  // complaint.
  std::string view = Shell("dbview -b -t " + path + " 2>&1; echo \"status $?\"");
  EXPECT_EQ(view,
            "Plain:0:0:0.01000000000000:00000000:F:\n"
            "Se\xA4or \xA5" "and\xA3:-7:-42:-1234.7500000000:19991231:F:\n"
            "Zo\x89 M\x81ller:3:31:12.5000000000000:20240305:T:\n"
            "status 0\n");
}

// ------------------------------------------------------------------------------------------------
// A full disk and a failing medium

TEST_F(FixedAndDBF, AFailingStreamEndsTheRunWithAnErrorInBothFormats) {
  ASSERT_EQ(Run("For($i;1;1200)\nCreate new record([People])\n[People]Name:=\"someone \"+Value to text($i)\n"
                "[People]Rank:=$i%1000\nSave current record([People])\nEnd for\nSelect all records([People])"),
            "undefined | none");
  // Takes ownership of the engine and deletes it. The export must fail and leave an error in the
  // context, which is then cleared for the next run.
  auto exportThrough = [&](auto* engine, IE_Settings& settings, const std::string& path) {
    settings.fFilePath = VString(path);
    EXPECT_FALSE(engine->DoExport()) << path;
    EXPECT_NE(Context()->GetError(), 0) << path;
    Context()->SetError(0);
    delete engine;
  };
  for (const char* name : {"old.txt", "old.dbf"}) {
    std::string path = Path(name);
    WriteFile(path, "the older export\n");
    // Export settings for table 1, with every record and the default fields.
    IE_Settings settings(1, false);
    settings.GetExportIE(Context());
    settings.fAllRecords = true;
    settings.DefaultExportFields();
    if (std::string(name) == "old.txt") {
      // Each exported field gets a width of 12 bytes. A fixed-text field without a width writes
      // nothing, as the first test shows.
      for (IE_Field* field : settings.GetBaseFields()) field->SetFxLen(12);
      // 1200 records of 12-byte fields go past the 20000-byte budget.
      exportThrough(new FailingExport<FxTEXT_IE>(Context(), &settings, 20000), settings, path);
    } else {
      exportThrough(new FailingExport<DBF_IE>(Context(), &settings, 20000), settings, path);
    }
    // The file that was there stays, and nothing is left beside it.
    EXPECT_EQ(ReadFile(path), "the older export\n") << name;
  }
  // Only old.txt and old.dbf may remain in the folder: a failed run leaves no other file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fFolder), std::filesystem::directory_iterator()), 2);

  // A dBASE file whose medium stops answering after 64 KiB: the records before stay, the run says so.
  std::string path = Path("all.dbf");
  // Name takes 60 bytes in each of the 1200 records, so the file is longer than the 64 KiB where
  // reading will fail.
  ASSERT_TRUE(Export("DBF", path, Field(1, 60) + Field(3)));
  std::string bytes = ReadFile(path);
  ASSERT_GT(bytes.size(), 80000u);
  DeleteAll();
  int32_t header = 0;
  auto settings = Reader<DBF_IE>(bytes, "DBF", Field(1) + Field(3), &header);
  ASSERT_EQ(header, 0);
  IE* engine = settings->GetIE();
  // Replaces the stream that Reader opened, so the header has to be read again from the failing
  // stream.
  engine->SetInputStream(new FailingStream(bytes, 65536));
  engine->GetInputStream()->OpenReading();
  ASSERT_EQ(engine->ReadHeader(), 0);
  engine->BuildCurrentRecord();
  // The import fields come from the bag only after BuildCurrentRecord has made the stream fields.
  ASSERT_TRUE(settings->LoadImportFieldsFromBag(Bag("DBF", "", Field(1) + Field(3)).Get()));
  EXPECT_FALSE(engine->DoImport());
  Context()->SetError(0);
  // The failure at byte 65536 falls in the middle of the file. The records read before it must be
  // imported and counted, and the table must hold exactly that number.
  EXPECT_GT(engine->GetImportedCount(), 700);
  EXPECT_LT(engine->GetImportedCount(), 1100);
  EXPECT_EQ(SQLite("SELECT count(*) FROM v_People;"), std::to_string(engine->GetImportedCount()) + "\n");
}

}  // namespace
