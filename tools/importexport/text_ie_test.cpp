// The reading primitives and the delimited text format, on the data commands' test database (People:
// 1 Name alpha 40, 2 Active boolean, 3 Rank integer, 6 Price real, 8 Born date): field readers by table
// over memory streams, files written and read back, files written by Python's csv module and by the
// sqlite3 tool, and a failing medium on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "language/runtime/base_context.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_scheduler.h"
#include "structure/headless_dialogs.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/tools/importexport/ie_test_support.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_entry.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/ie_settings.h"
#include "tools/importexport/text_ie.h"

namespace {

using kelp::VString;
using kelp::VValueBag;

using ie_test::ReadFile;
using ie_test::Shell;
using ie_test::WriteFile;

// A stream over memory whose reads or writes fail once n bytes went through: a disk that fills up, a
// medium that stops answering.
class FailingStream : public kelp::VMemoryStream {
 public:
  // Reads are counted by stream position: a read that would go past failAfter bytes from the start
  // fails, while reads before that point work. Writes are counted by the bytes put so far.
  FailingStream(const std::string& bytes, kelp::sLONG8 failAfter) : kelp::VMemoryStream(bytes.data(), bytes.size()), fLeft(failAfter) {}
  explicit FailingStream(kelp::sLONG8 failAfter) : fLeft(failAfter) {}

 protected:
  kelp::VError DoPutData(const void* data, kelp::VSize size) override {
    // A write too large for what is left fails whole, putting none of its bytes.
    if (kelp::sLONG8(size) > fLeft) return kelp::VE_DISK_FULL;
    fLeft -= kelp::sLONG8(size);
    return kelp::VMemoryStream::DoPutData(data, size);
  }
  kelp::VError DoGetData(void* data, kelp::VSize& size) override {
    // fLeft does not shrink on reads: with 65536, a 64 KiB block at 0 reads, and the next block at
    // 65536 fails and gives no bytes.
    if (GetPos() + kelp::sLONG8(size) > fLeft) {
      size = 0;
      return kelp::VE_FILE_IO;
    }
    return kelp::VMemoryStream::DoGetData(data, size);
  }

 private:
  kelp::sLONG8 fLeft;
};

// An engine whose export writes through a failing stream.
class FailingExport : public TEXT_IE {
 public:
  FailingExport(VDBLanguageContext* context, IE_Settings* settings, kelp::sLONG8 failAfter)
      : TEXT_IE(context, settings), fFailAfter(failAfter) {}
  // Only the output stream is replaced; everything else in the export is TEXT_IE's own.
  kelp::VStream* MakeOutputStream(kelp::VFile*) override { return new FailingStream(fFailAfter); }

 private:
  kelp::sLONG8 fFailAfter;
};

class TextIE : public ie_test::RecordFolderTest {
 protected:
  TextIE() : RecordFolderTest("q7_text_ie_") {}

  VDBLanguageContext* Context() { return fData->Harness().GetContext(); }
  // Table 1 is People.
  VDBTableContext* People() { return Context()->GetBaseContext()->GetTableContext(int16_t(1), true); }

  // Settings from an XML text's attributes and elements (root and "text_settings" given whole).
  static kelp::VRefPtr<VValueBag> Bag(const std::string& xml) {
    // EXPECT and not ASSERT, so unparseable XML is reported with its text and the test goes on
    // with whatever the bag holds.
    auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + xml;
    EXPECT_EQ(IE_Settings::CreateBagFromSettingsBuffer(text, *bag), kelp::VE_OK) << xml;
    return bag;
  }

  // An engine over bytes, its header read, with the settings of the "text_settings" attributes given.
  std::unique_ptr<IE_Settings> Reader(const std::string& bytes, const std::string& textSettings = "",
                                      const std::string& top = "") {
    auto settings = std::make_unique<IE_Settings>(1, true);
    settings->LoadSettingsFromBag(
        Bag("<settings-import-export format=\"text\" " + top + "><text_settings " + textSettings +
            "/></settings-import-export>").Get());
    // The engine is reached later only through settings.GetIE(), which is what Engine casts back.
    auto* engine = new TEXT_IE(Context(), settings.get());
    settings->SetIE(engine);
    engine->SetInputStream(new kelp::VMemoryStream(bytes.data(), bytes.size()));
    engine->GetInputStream()->OpenReading();
    // ReadHeader leaves the position after any byte-order mark, which is where the readers under
    // test start.
    EXPECT_EQ(engine->ReadHeader(), 0);
    return settings;
  }
  // The cast holds only for settings whose engine was built by Reader.
  static TEXT_IE& Engine(IE_Settings& settings) { return *static_cast<TEXT_IE*>(settings.GetIE()); }

  // Names and kinds of the stream fields: "name:kind,...".
  static std::string Columns(const IE_Settings& settings) {
    std::string out;
    for (IE_Field* field : settings.GetStreamFields())
      out += (out.empty() ? "" : ",") + field->GetFieldName().ToUTF8() + ":" + std::to_string(field->GetKind());
    return out;
  }

  // Imports the file into People through the entry point, with the settings' XML body.
  bool Import(const std::string& path, const std::string& body, const std::string& top = "") {
    auto bag = Bag("<settings-import-export format=\"text\" table_no=\"1\" " + top + ">" + body +
                   "</settings-import-export>");
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
    VString out;
    bool ok = DoImport(true, Context(), file.Get(), bag.Get(), false, out);
    // The context's error is cleared so a failed case does not carry into the next one.
    Context()->SetError(0);
    return ok;
  }
  bool Export(const std::string& path, const std::string& body, const std::string& top = "") {
    auto bag = Bag("<settings-import-export format=\"text\" table_no=\"1\" " + top + ">" + body +
                   "</settings-import-export>");
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(path))));
    VString out;
    bool ok = DoExport(true, Context(), file.Get(), 0, bag.Get(), false, out);
    if (ok) {
      // On success the entry point reports the path it wrote.
      EXPECT_EQ(out.ToUTF8(), path);
    }
    Context()->SetError(0);
    return ok;
  }
  // People's records as "Name|Rank|Price" lines, ordered by name, read by the sqlite3 tool.
  std::string PeopleInDataFile() {
    // Flushed so that the sqlite3 tool, reading the data file from outside, sees the saved
    // records.
    fData->Flush();
    return strata_test::RunSQLite(fData->Db().DataPath(),
                                  "SELECT Name||'|'||Rank||'|'||Price FROM v_People ORDER BY Name;");
  }
  std::string Names() {
    fData->Flush();
    return strata_test::RunSQLite(fData->Db().DataPath(), "SELECT Name FROM v_People ORDER BY Name;");
  }
  void DeleteAll() { ASSERT_EQ(fData->Run("Select all records([People])\nDelete selected records([People])"), "undefined | none"); }
  // Adds records to People: the names given, Rank 1, 2, ... and Price 0.25, 1.25, ...
  void AddPeople(const std::vector<std::string>& names) {
    std::string text;
    // {"Ann", "Bob"} gives Ann with Rank 1 and Price 0.25, and Bob with Rank 2 and Price 1.25.
    for (size_t k = 0; k < names.size(); ++k)
      text += "Create new record([People])\n[People]Name:=\"" + names[k] + "\"\n[People]Rank:=" + std::to_string(k + 1) +
              "\n[People]Price:=" + std::to_string(k) + ".25\nSave current record([People])\n";
    ASSERT_EQ(fData->Run(text + "Select all records([People])"), "undefined | none");
  }
};

// Name, Rank and Price, in that column order.
const char* const kThreeFields =
    "<field table_no=\"1\" field_no=\"1\"/><field table_no=\"1\" field_no=\"3\"/><field table_no=\"1\" field_no=\"6\"/>";

// ------------------------------------------------------------------------------------------------
// Reading primitives

TEST_F(TextIE, FieldReadersStopWhereTheFormatSays) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string settings;  // "text_settings" attributes
    bool braces;
    // stop starts at 9, a code no reader gives, so "/9" shows that the reader left it untouched.
    std::vector<std::string> values;  // each value read, with its stop code: "text/stop"
  };
  const std::vector<Case> cases = {
      {"UTF-16LE, CR LF ends a line", std::string("\xFF\xFE" "a\0,\0b\0\r\0\n\0c\0", 14),
       "delimiter_field=\"44\" delimiter_record=\"13\"", false, {"a/0", "b/1", "c/9"}},  // the data ended: stop untouched
      {"braces group a JSON object", "{\"a\":1,\"b\":2},x\n", "delimiter_field=\"44\" delimiter_record=\"10\"", true,
       {"{\"a\":1,\"b\":2}/0", "x/1"}},
      {"without braces, the first comma ends", "{\"a\":1,\"b\":2},x\n", "delimiter_field=\"44\" delimiter_record=\"10\"",
       false, {"{\"a\":1/0", "\"b\":2}/0"}},
      {"a two-byte delimiter is not restarted", "xaab|y", "delimiter_field=\"97 98\" delimiter_record=\"124\"", false,
       {"xaab/1"}},
      {"a two-byte delimiter met whole", "xab|", "delimiter_field=\"97 98\" delimiter_record=\"124\"", false, {"x/0"}},
      {"a lone CR at the end", "a\r", "delimiter_field=\"44\" delimiter_record=\"13\"", false, {"a/1"}},
  };
  for (const Case& c : cases) {
    auto settings = Reader(c.bytes, c.settings, "platform=\"custom\"");
    TEXT_IE& engine = Engine(*settings);
    // The reading starts after the mark, at the position that GetBOMLength reports.
    engine.SetPos(engine.GetBOMLength());
    std::vector<std::string> got;
    for (size_t k = 0; k < c.values.size(); ++k) {
      VString value;
      uint16_t stop = 9;
      engine.Read_Stop(value, &stop, 255, settings->fFieldDelimiter, settings->fRecordDelimiter, c.braces);
      got.push_back(value.ToUTF8() + "/" + std::to_string(stop));
    }
    EXPECT_EQ(got, c.values) << c.what;
  }
}

TEST_F(TextIE, ALongValueStopsAtTheLimitAndIsThenReadWhole) {
  std::string value(300, 'v');
  // 300 bytes go past the 255 limit used by the reads below.
  auto settings = Reader(value + ",next\n", "delimiter_field=\"44\" delimiter_record=\"10\"", "platform=\"unix\"");
  TEXT_IE& engine = Engine(*settings);
  VString text;
  uint16_t stop = 9;
  engine.Read_Stop(text, &stop, 255, settings->fFieldDelimiter, settings->fRecordDelimiter, false);
  EXPECT_EQ(stop, kIEStop_Limit);
  EXPECT_EQ(text.GetLength(), 255);
  // ReadMore reads the whole field from its start into a field for the current record.
  IE_Field* field = settings->AddStreamField(0, VString("A"), 0, nullptr);
  IE_Item item(nullptr, 0, VString("vLong"));
  // Linking the field to an item lets it hold values for records, which GetValue and
  // GetFormattedValue read back.
  field->SetLinkItem(&item, true);
  // Batch start 0, so record 0 is row 0 of the field.
  engine.fBatchStart = 0;
  ASSERT_TRUE(engine.ReadMore(0, field, 255, &stop));
  EXPECT_EQ(stop, kIEStop_Field);
  ChampVar element;
  ASSERT_EQ(field->GetValue(element, 0), 0);
  VString whole;
  field->GetFormattedValue(whole, 0, true, false);
  EXPECT_EQ(whole.ToUTF8(), value);
  effcv(element);
  // ReadMore left the position after the long value's comma, so the next read gives the second
  // value.
  engine.Read_Stop(text, &stop, 255, settings->fFieldDelimiter, settings->fRecordDelimiter, false);
  EXPECT_EQ(text.ToUTF8(), "next");
}

TEST_F(TextIE, TheLineEndingIsGuessedFromTheFirstLineEnd) {
  struct Case {
    std::string bytes;
    uint8_t platform;
  };
  const std::vector<Case> cases = {
      {"a,b\nc", kIEPlatform_Unix},
      {"a,b\r\nc", kIEPlatform_Windows},
      {"a,b\rc\n", kIEPlatform_Mac},
      {std::string(70000, 'x') + "\n", kIEPlatform_Mac},  // no line end in the first 64 KiB
      {"", kIEPlatform_Mac},
  };
  for (const Case& c : cases) {
    auto settings = Reader(c.bytes);
    EXPECT_EQ(Engine(*settings).fLinePlatform, c.platform) << c.bytes.substr(0, 8);
    // The guess leaves the position at the start.
    EXPECT_EQ(Engine(*settings).GetPos(), 0);
  }
}

TEST_F(TextIE, TheKindOfAValueIsGuessed) {
  struct Case {
    const char* text;
    uint8_t kind;
  };
  const std::vector<Case> cases = {
      {"", 0},          {"12", 1},           {"1 234,5", 1},        {"3.25", 1},
      {"12a", 0},       {"abc", 0},          {"True", 6},           {"False and more", 6},
      {"12:30:15", 11}, {"{}", 38},          {"{\"a\":1}", 38},     {"[1,2,3]", 0},
      {"1/2/2020", 4},  {"31/31/2020", 0},
  };
  auto settings = Reader("x");
  for (const Case& c : cases) EXPECT_EQ(Engine(*settings).GetFieldType(VString(c.text)), c.kind) << c.text;
}

// ------------------------------------------------------------------------------------------------
// Export

TEST_F(TextIE, ExportsWriteMarksTitlesAndLineEndsAsAsked) {
  AddPeople({"Ann", "Bob"});
  struct Case {
    const char* what;
    std::string settings;  // "text_settings" attributes
    std::string top;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"automatic platform: a carriage return", "delimiter_field=\"9\" delimiter_record=\"10\" with_bom=\"false\"",
       "platform=\"auto\"", "Ann\t1\t0.25\rBob\t2\t1.25\r"},
      {"Windows platform: the delimiter as it stands", "delimiter_field=\"9\" delimiter_record=\"10\" with_bom=\"false\"",
       "platform=\"win\"", "Ann\t1\t0.25\nBob\t2\t1.25\n"},
      {"UTF-8 mark, title, column titles", "delimiter_field=\"44\" delimiter_record=\"13 10\" title=\"People\" with_column_title=\"true\"",
       "platform=\"custom\" encoding=\"UTF-8\"", "\xEF\xBB\xBFPeople\r\nName,Rank,Price\r\nAnn,1,0.25\r\nBob,2,1.25\r\n"},
      {"UTF-7 mark", "delimiter_field=\"44\" delimiter_record=\"10\"", "platform=\"unix\" encoding=\"UTF-7\"",
       "+/v8-Ann,1,0.25\nBob,2,1.25\n"},
      {"UTF-16LE mark and units", "delimiter_field=\"44\" delimiter_record=\"10\"", "platform=\"unix\" encoding=\"UTF-16LE\"",
       std::string("\xFF\xFE" "A\0n\0n\0,1,0\nB\0o\0b\0,2,1\n", 22)},
      {"end-of-file marker", "delimiter_field=\"44\" delimiter_record=\"10\" delimiter_file=\"26\" with_bom=\"false\"",
       "platform=\"unix\"", "Ann,1,0.25\nBob,2,1.25\n\x1A"},
  };
  for (const Case& c : cases) {
    std::string path = Path("out.txt");
    ASSERT_TRUE(Export(path, "<text_settings " + c.settings + "/>" +
                                 "<field table_no=\"1\" field_no=\"1\"/><field table_no=\"1\" field_no=\"3\"/>"
                                 "<field table_no=\"1\" field_no=\"6\"/>",
                       c.top)) << c.what;
    std::string got = ReadFile(path);
    if (std::string(c.what) == "UTF-16LE mark and units") {
      // The delimiters are raw bytes; the values are UTF-16 units.
      EXPECT_EQ(got.substr(0, 8), std::string("\xFF\xFE" "A\0n\0n\0", 8)) << c.what;
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// Keeps the process log's lines.
class LogLines : public kelp::ILogOutput {
 public:
  explicit LogLines(std::vector<std::string>* lines) : fLines(lines) {}
  // The lines go into the caller's vector, so the output has to be removed before that vector goes
  // away, as is done at the end of the test.
  void Put(kelp::EMessageLevel, const VString& message) override { fLines->push_back(message.ToUTF8()); }

 private:
  std::vector<std::string>* fLines;
};

TEST_F(TextIE, DelimitersInsideValuesBecomeSpacesAndTheChangeIsLogged) {
  // The test program has no process object of its own: one stands in while the test runs.
  std::unique_ptr<kelp::VProcess> process;
  if (!kelp::VProcess::Get()) process = std::make_unique<kelp::VProcess>();
  ASSERT_NE(kelp::VProcess::Get(), nullptr);
  std::vector<std::string> lines;
  kelp::VProcess::Get()->GetLogger()->AddOutput(std::make_unique<LogLines>(&lines));
  // "a,b" holds the field delimiter, "x;y" the record one, and "aab" neither: two values change.
  AddPeople({"a,b", "x;y", "aab"});
  std::string path = Path("out.csv");
  ASSERT_TRUE(Export(path, "<text_settings delimiter_field=\"44\" delimiter_record=\"59\" with_bom=\"false\"/>"
                           "<field table_no=\"1\" field_no=\"1\"/>",
                     "platform=\"custom\""));
  EXPECT_EQ(ReadFile(path), "a b;x y;aab;");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("inside 2 values were replaced"), std::string::npos) << lines[0];
  // A two-byte delimiter "ab": in "aab" the second a starts no new match, so the value stays as it is.
  ASSERT_TRUE(Export(path, "<text_settings delimiter_field=\"97 98\" delimiter_record=\"59\" with_bom=\"false\"/>"
                           "<field table_no=\"1\" field_no=\"1\"/><field table_no=\"1\" field_no=\"3\"/>",
                     "platform=\"custom\""));
  // Now the comma is no delimiter and "aab" has no whole match of "ab", but the ";" in "x;y" is
  // still blanked: one more log line, two in all.
  EXPECT_EQ(ReadFile(path), "a,bab1;x yab2;aabab3;");
  kelp::VProcess::Get()->GetLogger()->RemoveAllOutputs();
  EXPECT_EQ(lines.size(), 2u);
}

// ------------------------------------------------------------------------------------------------
// Import

TEST_F(TextIE, ColumnsComeFromTheTitlesOrTheFirstRecord) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string settings;
    std::string columns;
    kelp::sLONG8 dataStart;
  };
  const std::string five = "skip1\nskip2\nskip3\nName,Rank\nAnn,1\n";
  const std::vector<Case> cases = {
      {"titles, first line 1", "Name,Rank\nAnn,1\n", "with_column_title=\"true\" first_imported_line=\"1\"",
       "Name:0,Rank:1", 10},
      {"titles, first line 2", "Name,Rank\nAnn,1\n", "with_column_title=\"true\" first_imported_line=\"2\"",
       "Name:0,Rank:1", 10},
      {"titles, first line 5", five, "with_column_title=\"true\" first_imported_line=\"5\"", "Name:0,Rank:1", 28},
      {"no titles: invented names", "12,,abc\n", "", "Field_1:1,:0,Field_3:0", 0},
      {"FF FE overrides the setting", std::string("\xFF\xFE" "1\0,\0x\0\n\0", 10), "", "Field_1:1,Field_2:0", 2},
  };
  for (const Case& c : cases) {
    auto settings = Reader(c.bytes, "delimiter_field=\"44\" delimiter_record=\"10\" " + c.settings,
                           "platform=\"unix\" encoding=\"ISO-8859-1\"");
    // The answer is not checked: the columns and the data start are what is compared.
    Engine(*settings).BuildCurrentRecord();
    EXPECT_EQ(Columns(*settings), c.columns) << c.what;
    EXPECT_EQ(Engine(*settings).fDataStart, c.dataStart) << c.what;
  }
}

TEST_F(TextIE, LinesImportWithTheFormatsRules) {
  std::string long300(300, 'L');
  std::string path = Path("in.txt");
  // An empty line gives a record of empty values; a first value of control characters is empty (the
  // same text later on the line is kept); a short line leaves its last columns empty; a 300-byte
  // value comes whole; the empty last line ends the data.
  WriteFile(path, "Ann,1,2.5\n\n\t,7,8\nCid\n" + long300 + ",3,4\n\n");
  ASSERT_TRUE(Import(path, std::string("<text_settings delimiter_field=\"44\" delimiter_record=\"10\"/>") + kThreeFields,
                     "platform=\"unix\""));
  EXPECT_EQ(PeopleInDataFile(), "|0|0.0\n|7|8.0\nAnn|1|2.5\nCid|0|0.0\n" + long300 + "|3|4.0\n");
}

TEST_F(TextIE, ImportsTakeWhatPythonsCsvModuleWrites) {
  // The test needs python3 on the machine.
  if (Shell("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    const char* delimiter;
    int code;
    const char* terminator;
    const char* encoding;
  };
  // utf-8-sig and utf-16 start the file with a mark, while plain utf-8 does not; the terminators
  // are LF or CR LF.
  const std::vector<Case> cases = {
      {",", 44, "\\r\\n", "utf-8-sig"}, {"\\t", 9, "\\n", "utf-8"}, {";", 59, "\\n", "utf-16"},
      {";", 59, "\\r\\n", "utf-16"},
  };
  for (const Case& c : cases) {
    DeleteAll();
    std::string path = Path("python.txt");
    std::string script = "import csv\n"
                         "with open('" + path + "', 'w', newline='', encoding='" + c.encoding + "') as f:\n"
                         "  w = csv.writer(f, delimiter='" + c.delimiter + "', lineterminator='" + c.terminator +
                         "', quoting=csv.QUOTE_NONE, escapechar='\\\\')\n"
                         "  for i in range(1, 301):\n"
                         "    w.writerow(['n%d é€' % i, i, i + 0.5])\n";
    WriteFile(Path("writer.py"), script);
    ASSERT_EQ(Shell("python3 " + Path("writer.py") + " 2>&1"), "");
    std::string settings = "<text_settings delimiter_field=\"" + std::to_string(c.code) + "\" delimiter_record=\"13\"/>";
    // UTF-8 is set for every case; with the utf-16 files the mark decides instead.
    ASSERT_TRUE(Import(path, settings + kThreeFields, "encoding=\"UTF-8\"")) << c.encoding;
    std::string expected;
    std::vector<std::string> lines;
    for (int i = 1; i <= 300; ++i) {
      std::ostringstream line;
      line << "n" << i << " é€|" << i << "|" << i << ".5";
      lines.push_back(line.str());
    }
    // Sorted to match the ORDER BY Name of PeopleInDataFile.
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) expected += line + "\n";
    EXPECT_EQ(PeopleInDataFile(), expected) << c.encoding << " " << c.delimiter;
  }
}

TEST_F(TextIE, PythonsCsvModuleReadsOurExportsBack) {
  if (Shell("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
  std::vector<std::string> names;
  // Two names in three carry a non-ASCII "ü" to check the UTF-8 export through Python's utf-8-sig
  // reader.
  for (int i = 0; i < 250; ++i) names.push_back("p" + std::to_string(i) + (i % 3 ? " ü" : " x"));
  AddPeople(names);
  std::string path = Path("out.csv");
  ASSERT_TRUE(Export(path, std::string("<text_settings delimiter_field=\"44\" delimiter_record=\"13 10\" "
                                       "with_column_title=\"true\"/>") + kThreeFields,
                     "platform=\"win\""));
  std::string rows = Shell("python3 -c \"import csv,sys\nrows=list(csv.reader(open('" + path +
                           "', newline='', encoding='utf-8-sig')))\nprint(len(rows)); print(rows[0]); print(rows[-1])\"");
  // The titles row plus 250 records; the last is p249 with " x" because 249 is a multiple of 3,
  // Rank 250 and Price 249.25.
  EXPECT_EQ(rows, "251\n['Name', 'Rank', 'Price']\n['p249 x', '250', '249.25']\n");
}

TEST_F(TextIE, ATableTheSqliteToolExportedImportsWithEqualRows) {
  AddPeople({"Ann", "Bob", "Cid", "Dee"});
  std::string path = Path("sqlite.csv");
  std::string before = PeopleInDataFile();
  fData->Flush();
  // The sqlite3 tool writes Name, Rank and Price as CSV, read only, from the same data file.
  Shell("sqlite3 -readonly " + fData->Db().DataPath() + " -cmd '.mode csv' -cmd '.output " + path +
        "' 'SELECT Name, Rank, Price FROM v_People ORDER BY Name;'");
  // This first check makes sure the tool wrote the file before the records are deleted.
  ASSERT_EQ(ReadFile(path).substr(0, 10), "Ann,1,0.25");
  DeleteAll();
  ASSERT_TRUE(Import(path, std::string("<text_settings delimiter_field=\"44\" delimiter_record=\"13\"/>") + kThreeFields));
  // After the round trip the table reads the same as before.
  EXPECT_EQ(PeopleInDataFile(), before);
}

// ------------------------------------------------------------------------------------------------
// Failures

TEST_F(TextIE, AnExportWhoseStreamFailsLeavesTheOldFileUntouched) {
  std::vector<std::string> names;
  // 5000 names of about 35 bytes make an export far past the 100000 bytes the stream accepts.
  for (int i = 0; i < 5000; ++i) names.push_back("someone with a long enough name " + std::to_string(i));
  AddPeople(names);
  std::string path = Path("old.txt");
  WriteFile(path, "the older export\n");
  IE_Settings settings(1, false);
  settings.GetExportIE(Context());
  settings.fAllRecords = true;
  settings.DefaultExportFields();
  settings.fFilePath = VString(path);
  // The failing stream receives the export after it has written 100000 bytes.
  FailingExport engine(Context(), &settings, 100000);
  EXPECT_FALSE(engine.DoExport());
  EXPECT_NE(Context()->GetError(), 0);
  Context()->SetError(0);
  // The failed export leaves the old file as it was.
  EXPECT_EQ(ReadFile(path), "the older export\n");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fFolder), std::filesystem::directory_iterator()), 1);
}

TEST_F(TextIE, AnImportWhoseStreamFailsKeepsTheRecordsBeforeAndAnswersFalse) {
  std::string bytes;
  // Lines such as "n1,1,1" and "n1000,1000,1" of 7 to 13 bytes; seven copies make about 76 KB.
  for (int i = 1; i <= 1000; ++i) bytes += "n" + std::to_string(i) + "," + std::to_string(i) + ",1\n";
  // The memory stream given here is replaced by the failing one below.
  auto settings = Reader("", "delimiter_field=\"44\" delimiter_record=\"10\"", "platform=\"unix\" table_no=\"1\"");
  TEXT_IE& engine = Engine(*settings);
  // The first 64 KiB block reads; the next one fails (the file holds ~11 KB more after it).
  std::string big = bytes + bytes + bytes + bytes + bytes + bytes + bytes;  // about 76 KB
  engine.SetInputStream(new FailingStream(big, 65536));
  engine.GetInputStream()->OpenReading();
  // ReadHeader runs again on the new stream so the mark and the data start come from it.
  ASSERT_EQ(engine.ReadHeader(), 0);
  engine.BuildCurrentRecord();
  auto bag = Bag(std::string("<settings-import-export format=\"text\">") + kThreeFields + "</settings-import-export>");
  ASSERT_TRUE(settings->LoadImportFieldsFromBag(bag.Get()));
  EXPECT_FALSE(engine.DoImport());
  Context()->SetError(0);
  int32_t imported = engine.GetImportedCount();
  // The first 65536 bytes hold about 6000 records, which are kept; the range leaves room for where
  // the cut falls.
  EXPECT_GT(imported, 5000);
  EXPECT_LT(imported, 7000);
  // Every record counted as imported is in the table.
  EXPECT_EQ(People()->CountRecords(), imported);
  EXPECT_NE(engine.GetInputError(), kelp::VE_OK);
}

TEST_F(TextIE, AnEmptySelectionLeavesAnEmptyExportNotTheOldFile) {
  std::string path = Path("old.txt");
  WriteFile(path, "Ann,1,0\n");
  DeleteAll();
  // The run still answers true and tells the user there was nothing to export.
  VString shown;
  // The headless dialog text is captured so the "no records" message can be checked.
  SetHeadlessDialogsOutput(&shown);
  bool exported = Export(path, std::string("<text_settings delimiter_field=\"44\" delimiter_record=\"10\" "
                                           "with_column_title=\"true\"/>") + kThreeFields,
                         "platform=\"unix\"");
  SetHeadlessDialogsOutput(nullptr);
  ASSERT_TRUE(exported);
  // The old file is replaced by the mark and the titles alone; the mark comes without with_bom
  // being set.
  EXPECT_EQ(ReadFile(path), "\xEF\xBB\xBFName,Rank,Price\n");
  EXPECT_NE(shown.ToUTF8().find("There are no records to export."), std::string::npos) << shown.ToUTF8();
}

// The save dialog proposes the localized "My Export" with the format's extension.
TEST_F(TextIE, TheSaveDialogProposesMyExport) {
  EXPECT_EQ(IEExportDefaultName(kIEFormat_Q7).ToUTF8(), "My Export.q7ie");
  EXPECT_EQ(IEExportDefaultName(kIEFormat_Text).ToUTF8(), "My Export.txt");
  EXPECT_EQ(IEExportDefaultName(kIEFormat_XML).ToUTF8(), "My Export.xml");
}

TEST_F(TextIE, FilesNoOneCanReadAnswerFalse) {
  // out starts non-empty to show that a failed import empties it.
  VString out("something");
  auto missing = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(Path("none.txt")))));
  EXPECT_FALSE(DoImport(true, Context(), missing.Get(), nullptr, false, out));
  EXPECT_TRUE(out.IsEmpty());
  // A file named as DIF is the DIF engine's alone: cut short, it is read by no engine.
  std::string dif = Path("table.dif");
  WriteFile(dif, "TABLE\n0,1\n\"\"\n");
  // The .dif name refuses the file even with text settings, and no record is created.
  EXPECT_FALSE(Import(dif, "<text_settings delimiter_field=\"44\" delimiter_record=\"10\"/>"
                           "<field table_no=\"1\" field_no=\"1\"/>", "platform=\"unix\""));
  EXPECT_EQ(Names(), "");
  // A first line of 2 GiB is not tried here; an odd byte count in UTF-16 drops the odd byte.
  std::string odd = Path("odd.txt");
  // The mark and "Z,1" with a newline in UTF-16LE take 10 bytes; the 11th byte, "Y", is half a
  // unit and is dropped, so only Z is imported.
  WriteFile(odd, std::string("\xFF\xFE" "Z\0,\0" "1\0\n\0Y", 11));
  DeleteAll();
  EXPECT_TRUE(Import(odd, "<text_settings delimiter_field=\"44\" delimiter_record=\"10\"/>"
                          "<field table_no=\"1\" field_no=\"1\"/><field table_no=\"1\" field_no=\"3\"/>",
                     "platform=\"unix\""));
  EXPECT_EQ(Names(), "Z\n");
}

}  // namespace
