// The field conversions and the run loops of imports and exports, on the data commands' test database
// (People: 1 Name alpha 40, 2 Active boolean, 3 Rank integer, 4 Count longint, 5 Big 64-bit, 6 Price
// real, 8 Born date, 9 Spent time, 12 Data BLOB, 14 Children subtable), driven by a small format engine
// over a memory stream: one record per line, columns separated by tabs, the first line naming them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/text/localization_manager.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "engine/strata_base.h"
#include "language/runtime/base_context.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_scheduler.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/tools/importexport/ie_test_support.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/ie_settings.h"

namespace {

using kelp::VString;
using kelp::VValueBag;

// getline drops an empty last part, so one is added when the text ends with the separator: "a\t"
// gives {"a", ""}. An empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// The test format: reads its whole input at ReadHeader, then one record per line.
class LinesIE : public IE {
 public:
  using IE::IE;
  // Setting the process-wide escape flag makes the run loop see an interruption, as the interrupt
  // test checks.
  int32_t interruptAt = -1;  // the record whose reading sets the process's interrupt
  int32_t killAt = -1;       // the record whose reading kills the running task
  // Filled in GetStreamRecord: a 450-line file read in batches of 200 leaves {0, 200, 400}.
  std::vector<int32_t> batchStarts;  // the first record of every batch read

  uint8_t GetKind() const override { return 0; }
  int32_t ReadHeader() override {
    fDataStart = 0;
    // No stream, or one that cannot be opened, fails the header.
    if (!fInputStream || fInputStream->OpenReading() != kelp::VE_OK) return -1;
    std::string bytes(size_t(fInputStream->GetSize()), '\0');
    fInputStream->GetData(bytes.data(), bytes.size());
    fLines = Split(bytes, '\n');
    // Split keeps the empty part after a final newline; it is dropped here so it is not counted as
    // a record.
    if (!fLines.empty() && fLines.back().empty()) fLines.pop_back();
    // An empty input fails; a header with no records is still accepted.
    return fLines.empty() ? -1 : 0;
  }
  int32_t BuildCurrentRecord() override {
    GetSettings()->InitStreamFieldList();
    IE_Field* last = nullptr;
    // One stream field per header column, each chained after the one before it.
    for (const std::string& name : Split(fLines[0], '\t')) last = GetSettings()->AddStreamField(0, VString(name), 0, last);
    // An estimate until the end is read.
    fRecordCount = -int32_t(fLines.size() - 1);
    return IE::BuildCurrentRecord();
  }
  int32_t SkipStreamRecord() override {
    // Skipping past the last record answers end of data, the same as reading does.
    if (fCurrentRecord >= Rows()) return kIE_EndOfData;
    ++fCurrentRecord;
    return 0;
  }
  int32_t GetStreamRecord() override {
    if (fCurrentRecord >= Rows()) {
      fRecordCount = Rows();
      return kIE_EndOfData;
    }
    // The start is recorded only on the first record of each batch, because fCurrentRecord equals
    // fBatchStart just once per batch.
    if (fCurrentRecord == fBatchStart) batchStarts.push_back(fBatchStart);
    // The +1 skips the header line.
    std::vector<std::string> columns = Split(fLines[size_t(fCurrentRecord) + 1], '\t');
    const auto& fields = GetSettings()->GetStreamFields();
    // Extra columns are ignored, and a short line leaves the fields it lacks unset.
    for (size_t k = 0; k < fields.size() && k < columns.size(); ++k)
      fields[k]->SetValue(VString(columns[k]), fCurrentRecord - fBatchStart, false);
    if (fCurrentRecord == interruptAt) escape = 1;
    if (fCurrentRecord == killAt) kelp::VTask::GetCurrent()->Kill();
    // The exact count is known as soon as the last line is consumed, without another call
    // returning end of data.
    if (++fCurrentRecord == Rows()) fRecordCount = Rows();
    return 0;
  }
  // n is the slot, in every base field, of the record being written.
  int32_t WriteRecord(int32_t n) override {
    VString line;
    for (IE_Field* field : GetSettings()->GetBaseFields()) {
      VString value;
      field->GetFormattedValue(value, n, false, false);
      // A tab goes before every field except the first, even when the first value was empty, so
      // the columns stay aligned: slot values n1 and 1 give "n1\t1\n".
      if (!line.IsEmpty() || field != GetSettings()->GetBaseFields().front()) line.AppendUniChar('\t');
      line += value;
    }
    line.AppendUniChar('\n');
    Write_StringFile(line);
    return 0;
  }

 private:
  // Data lines only; the header is not a record.
  int32_t Rows() const { return int32_t(fLines.size()) - 1; }
  std::vector<std::string> fLines;
};

// A "field" element.
kelp::VRefPtr<VValueBag> FieldElement(int table, int field, const char* name, const char* kind = nullptr,
                                      const char* format = nullptr) {
  auto element = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
  // A zero number or a null text leaves the attribute out, so FieldElement(0, 0, "v") carries only
  // a name.
  if (table) element->SetAttribute(VString("table_no"), kelp::sLONG(table));
  if (field) element->SetAttribute(VString("field_no"), kelp::sLONG(field));
  if (name) element->SetAttribute(VString("name"), VString(name));
  if (kind) element->SetAttribute(VString("kind"), VString(kind));
  if (format) element->SetAttribute(VString("value_format"), VString(format));
  return element;
}

class ImportExport : public ie_test::RecordFolderTest {
 protected:
  ImportExport() : RecordFolderTest("q7_ie_") {}

  VDBLanguageContext* Context() { return fData->Harness().GetContext(); }
  // Table 1 is People in the test database.
  VDBTableContext* People() { return Context()->GetBaseContext()->GetTableContext(int16_t(1), true); }

  // Settings for an import into People of the lines given (header first), with the field elements.
  std::unique_ptr<IE_Settings> ImportSettings(const std::string& lines,
                                              const std::vector<kelp::VRefPtr<VValueBag>>& fields,
                                              const char* attributes = nullptr) {
    auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    bag->SetAttribute(VString("table_no"), kelp::sLONG(1));
    // Attributes come as space-separated key=value pairs, so neither keys nor values may contain a
    // space or '='.
    if (attributes)
      for (const std::string& pair : Split(attributes, ' ')) {
        std::vector<std::string> kv = Split(pair, '=');
        bag->SetAttribute(VString(kv[0]), VString(kv[1]));
      }
    for (const auto& field : fields) bag->AddElement(VString("field"), field.Get());
    auto settings = std::make_unique<IE_Settings>(1, true);
    settings->LoadSettingsFromBag(bag.Get());
    // The engine is created on the settings and attached to them with SetIE, so each one is
    // reached later through GetIE.
    auto* engine = new LinesIE(Context(), settings.get());
    settings->SetIE(engine);
    engine->SetInputStream(new kelp::VMemoryStream(lines.data(), lines.size()));
    // The header must be read and the stream fields built before the field elements are loaded,
    // since those elements are matched against the stream fields.
    EXPECT_EQ(engine->ReadHeader(), 0);
    engine->BuildCurrentRecord();
    // A failed load prints the refused field's text.
    EXPECT_TRUE(settings->LoadImportFieldsFromBag(bag.Get())) << settings->GetRefusedField().ToUTF8();
    return settings;
  }
  // The cast holds because every settings object made in these tests gets a LinesIE.
  static LinesIE& Engine(IE_Settings& settings) { return *static_cast<LinesIE*>(settings.GetIE()); }

  // "Name\tRank\tPrice" then count lines "n<i>\t<i>\t<i>.5".
  static std::string PeopleLines(int count) {
    std::string lines = "Name\tRank\tPrice\n";
    for (int i = 1; i <= count; ++i)
      lines += "n" + std::to_string(i) + "\t" + std::to_string(i) + "\t" + std::to_string(i) + ",5\n";
    return lines;
  }
  static std::vector<kelp::VRefPtr<VValueBag>> PeopleFields() {
    // Name, Rank and Price, in the header's column order.
    return {FieldElement(1, 1, nullptr), FieldElement(1, 3, nullptr), FieldElement(1, 6, nullptr)};
  }

  // The text of field of the record at position of People's current selection.
  std::string FieldAt(int32_t position, int16_t field) {
    VDBTableContext* people = People();
    // A failed move returns a text no field holds, so it shows up as a mismatch.
    if (!people->GotoSelectedRecord(position, 0)) return "no record";
    auto* source = new VDataSource_field(people, field, 0);
    VString text;
    double number = 0;
    // Text kinds are read as strings. Everything else is read as a real and printed with %g, so
    // rank 450 gives "450" and price 211.5 gives "211.5".
    bool isText = source->GetValueKind() == kCV_String || source->GetValueKind() == kCV_FixedString ||
                  source->GetValueKind() == kCV_Unicode;
    if (isText) source->GetString(text);
    else source->GetReal(&number);
    // The data source was created with new here and is let go through Release, not delete.
    source->Release();
    if (isText) return text.ToUTF8();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", number);
    return buffer;
  }
};

// ------------------------------------------------------------------------------------------------
// Field elements

TEST_F(ImportExport, FieldElementsLinkColumnsToFieldsOrVariables) {
  // Four elements on a two-column file: two stream fields of kind 0 are added; field 0 names a variable
  // whatever its table.
  auto settings = ImportSettings("A\tB\n1\t2\n", {FieldElement(1, 1, nullptr), FieldElement(3, 0, "vFirst"),
                                                  FieldElement(0, 0, "vSecond", "int32"), FieldElement(1, 6, nullptr)});
  const auto& fields = settings->GetStreamFields();
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_TRUE(fields[0]->GetLinkItem()->IsTableField());
  EXPECT_EQ(fields[1]->GetLinkItem()->GetVariable().ToUTF8(), "vFirst");
  EXPECT_FALSE(fields[1]->GetLinkItem()->IsTableField());
  // The "int32" kind given for a variable gives kind 9; the other elements keep kind 0.
  EXPECT_EQ(fields[2]->GetKind(), 9);
  EXPECT_EQ(fields[3]->GetKind(), 0);
  // An element that names a table field by number gets no name.
  EXPECT_EQ(fields[3]->GetFieldName().ToUTF8(), "");
  EXPECT_EQ(fields[3]->GetLinkItem()->GetField(), 6);

  // Saved back: table fields with their numbers and the table field's kind; fixed_size only for
  // fixed-length text.
  auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
  // A fixed length of 12 is set, yet the saved fixed_size below is 40, the table field's own
  // length.
  fields[0]->SetFxLen(12);
  settings->SaveSettingsToBag(bag.Get());
  const auto* saved = bag->GetElements(VString("field"));
  ASSERT_TRUE(saved && saved->size() == 4);
  VString kind;
  (*saved)[3]->GetString(VString("kind"), kind);
  // A table field is saved with its field's kind, so Price comes out as "real".
  EXPECT_EQ(kind.ToUTF8(), "real");
  // A variable element is saved with no field number.
  EXPECT_FALSE((*saved)[1]->AttributeExists(VString("field_no")));
  EXPECT_FALSE((*saved)[0]->AttributeExists(VString("fixed_size")));
  // Only after switching to fixed-length text does the save write fixed_size.
  settings->fFormat = kIEFormat_FixedText;
  bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
  settings->SaveSettingsToBag(bag.Get());
  kelp::sLONG size = 0;
  EXPECT_TRUE((*bag->GetElements(VString("field")))[0]->GetLong(VString("fixed_size"), size));
  EXPECT_EQ(size, 40);  // the table field's declared length
}

TEST_F(ImportExport, AFieldElementNamingNothingIsRefusedAndNothingIsImported) {
  // Three ways of naming nothing: a field People lacks, a table the database lacks, and a variable
  // that was never set. Each follows a valid first element.
  for (auto element : {FieldElement(1, 99, nullptr), FieldElement(42, 2, nullptr), FieldElement(0, 3, "vTypo")}) {
    auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    bag->AddElement(VString("field"), FieldElement(1, 1, nullptr).Get());
    bag->AddElement(VString("field"), element.Get());
    IE_Settings settings(1, true);
    // One bad element refuses the whole list, so even the valid first element is not loaded.
    EXPECT_FALSE(settings.LoadImportFieldsFromBag(bag.Get()));
    EXPECT_NE(settings.GetRefusedField().ToUTF8().find("field"), std::string::npos);
    // A refusal also leaves a platform error set.
    EXPECT_NE(kelp::GetLastError(), kelp::VE_OK);
    EXPECT_TRUE(settings.GetStreamFields().empty());
    IE_Settings exporting(1, false);
    EXPECT_FALSE(exporting.LoadExportFieldsFromBag(bag.Get()));
    EXPECT_TRUE(exporting.GetBaseFields().empty());
  }
  // None of the refused loads wrote a record.
  EXPECT_EQ(People()->CountRecords(), 0);
}

// ------------------------------------------------------------------------------------------------
// Conversions

TEST_F(ImportExport, TextReadIntoTheTargetsKind) {
  auto settings = ImportSettings("Price\tActive\tCount\tBig\n",
                                 {FieldElement(1, 6, nullptr), FieldElement(1, 2, nullptr, nullptr, "yes;no"),
                                  FieldElement(1, 4, nullptr), FieldElement(1, 5, nullptr)});
  IE_Field& price = *settings->GetStreamFields()[0];
  IE_Field& active = *settings->GetStreamFields()[1];
  IE_Field& count = *settings->GetStreamFields()[2];
  struct RealCase {
    const char* text;
    double value;
  };
  int n = 0;
  // A comma or a point both mark decimals. Empty and unreadable text read as 0 without an error
  // code, and each case uses its own slot.
  for (const RealCase& c : {RealCase{"3,25", 3.25}, RealCase{"12.5", 12.5}, RealCase{"", 0}, RealCase{"-0,5", -0.5},
                            RealCase{"x", 0}}) {
    ASSERT_EQ(price.SetValue(VString(c.text), n, false), 0) << c.text;
    EXPECT_DOUBLE_EQ(price.GetRealValue(n), c.value) << c.text;
    ++n;
  }
  struct BoolCase {
    const char* format;
    const char* text;
    bool value;
  };
  n = 0;
  // With a "true;false" format, the first word matches in any case and anything else is false.
  // With no format, TRUE, 1, vrai and True all read as true. A format without ';' leaves even its
  // own word false.
  for (const BoolCase& c : {BoolCase{"yes;no", "yes", true}, BoolCase{"yes;no", "YES", true},
                            BoolCase{"yes;no", "no", false}, BoolCase{"yes;no", "maybe", false},
                            BoolCase{"", "TRUE", true}, BoolCase{"", "1", true}, BoolCase{"", "vrai", true},
                            BoolCase{"", "True", true}, BoolCase{"", "0", false}, BoolCase{"yes", "yes", false}}) {
    active.SetDisplayFormat(VString(c.format));
    ASSERT_EQ(active.SetValue(VString(c.text), n, false), 0);
    EXPECT_EQ(active.GetBoolValue(n), c.value) << c.format << " / " << c.text;
    ++n;
  }
  // The case of a negative whole number read into a Longint field.
  ASSERT_EQ(count.SetValue(VString("-1234"), 0, false), 0);
  EXPECT_EQ(count.GetLongValue(0), -1234);
}

TEST_F(ImportExport, ValuesWrittenAsTextForTheFormat) {
  IE_Settings settings(1, false);
  // The numeric padding fills the rest of a fixed width after the digits, as the width-6 case
  // below shows.
  settings.fNumericPadding = 48;
  auto* engine = new LinesIE(Context(), &settings);
  settings.SetIE(engine);
  VStrataTableProxy* people = settings.GetTableProxy();
  // Each call makes a standalone field on a People field, with a display format and a fixed
  // length.
  auto field = [&](int16_t number, const char* format = "", int16_t fixed = 0) {
    auto* f = new IE_CritField(new IE_Item(people, number, VString()), engine);
    f->SetDisplayFormat(VString(format));
    f->SetFxLen(fixed);
    return f;
  };
  // A cell of the given kind, made empty and then given its payload.
  auto value = [](uint8_t kind, auto payload) {
    ChampVar cell;
    BuildEmptyCV(kind, 0, cell);
    CVSet(cell, kCVOff_Payload, payload);
    return cell;
  };
  std::unique_ptr<IE_Field> price(field(6, "###0.00"));
  // The decimals come from the format: "###0.00" has two after the point, so 3.14159 prints as
  // 3.14.
  EXPECT_EQ(price->GetDecimal(), 2);
  ChampVar real = value(kCV_Real, 3.14159);
  ASSERT_EQ(price->SetValue(&real, 0), 0);
  VString text;
  price->GetFormattedValue(text, 0, false, false);
  EXPECT_EQ(text.ToUTF8(), "3.14");
  // Formatting past the values held gives nothing.
  price->SetArraySize(0);
  price->GetFormattedValue(text, 0, false, false);
  EXPECT_EQ(text.ToUTF8(), "");
  EXPECT_EQ(std::unique_ptr<IE_Field>(field(6, "#####"))->GetDecimal(), 0);
  // Only the two placeholders after the point count; the x ends them.
  EXPECT_EQ(std::unique_ptr<IE_Field>(field(6, "#,##0.0#x0"))->GetDecimal(), 2);
  // Decimals are only taken for real fields, so a Longint field gives 0 whatever the format.
  EXPECT_EQ(std::unique_ptr<IE_Field>(field(4, "0.00"))->GetDecimal(), 0);  // not a real field

  std::unique_ptr<IE_Field> active(field(2, "yes;no"));
  active->SetBoolValue(0, true);
  active->SetBoolValue(1, false);
  active->GetFormattedValue(text, 0, false, false);
  EXPECT_EQ(text.ToUTF8(), "yes");
  active->GetFormattedValue(text, 1, false, false);
  EXPECT_EQ(text.ToUTF8(), "no");
  // Without a format, the localized words, both of them, from the same field.
  std::unique_ptr<IE_Field> plain(field(2));
  plain->SetBoolValue(0, false);
  plain->SetBoolValue(1, true);
  plain->GetFormattedValue(text, 0, false, false);
  VString word;
  gs(word, 50, 8);
  EXPECT_EQ(text.ToUTF8(), word.ToUTF8());
  plain->GetFormattedValue(text, 1, false, false);
  gs(word, 50, 7);
  EXPECT_EQ(text.ToUTF8(), word.ToUTF8());
  // The word is checked to be non-empty so the comparisons above cannot pass on two empty texts.
  EXPECT_FALSE(word.IsEmpty());

  // Fixed widths: texts cut, numbers padded with the numeric padding.
  std::unique_ptr<IE_Field> name(field(1, "", 10));
  ASSERT_EQ(name->SetValue(VString("abcdefghijklmnopqrst"), 0, false), 0);
  name->GetFxValue(text, 0, false);
  // Text wider than the fixed width is cut to its first 10 characters.
  EXPECT_EQ(text.ToUTF8(), "abcdefghij");
  std::unique_ptr<IE_Field> count(field(4, "", 6));
  ChampVar number = value(kCV_Longint, int32_t(123));
  ASSERT_EQ(count->SetValue(&number, 0), 0);
  count->GetFxValue(text, 0, false);
  // 123 in a width of 6 is padded after the digits: "123000".
  EXPECT_EQ(text.ToUTF8(), "123000");

  // Every digit of a 64-bit integer.
  std::unique_ptr<IE_Field> big(field(5));
  // 2^53 + 1 is the first integer a double cannot hold, so passing through a real would print
  // ...992.
  ChampVar large = value(kCV_Long8, int64_t(9007199254740993));
  ASSERT_EQ(big->SetValue(&large, 0), 0);
  big->GetFormattedValue(text, 0, false, false);
  EXPECT_EQ(text.ToUTF8(), "9007199254740993");

  // A BLOB in text: nothing, unless binaries are asked for.
  std::unique_ptr<IE_Field> data(field(12));
  ChampVar blob;
  BuildEmptyCV(kCV_Blob, 0, blob);
  ASSERT_EQ(data->SetValue(&blob, 0), 0);
  effcv(blob);
  data->GetFormattedValue(text, 0, false, false);
  EXPECT_EQ(text.ToUTF8(), "");
  // The last argument asks for binaries, and only then does a BLOB give any text.
  data->GetFormattedValue(text, 0, false, true);
  EXPECT_NE(text.ToUTF8(), "");
}

TEST_F(ImportExport, AnUndefinedVariableKeepsThePreviousElement) {
  IE_Settings settings(1, false);
  auto* engine = new LinesIE(Context(), &settings);
  settings.SetIE(engine);
  ChampVar seven;
  BuildEmptyCV(kCV_Longint, 0, seven);
  CVSet<int32_t>(seven, kCVOff_Payload, 7);
  fData->Harness().SetVar("vValue", seven);
  // A variable field: no table, field 0, and the variable's name.
  IE_VarField defined(new IE_Item(nullptr, 0, VString("vValue")), engine);
  // SetValue(n) copies the variable's current value into slot n.
  defined.SetValue(0);
  defined.SetValue(1);
  EXPECT_EQ(defined.GetLongValue(1), 7);
  ChampVar nothing;
  BuildEmptyCV(kCV_Undefined, 0, nothing);
  fData->Harness().SetVar("vValue", nothing);
  // With the variable undefined, slot 1 keeps the 7 it held instead of being cleared.
  defined.SetValue(1);
  EXPECT_EQ(defined.GetLongValue(1), 7);
  VString text;
  defined.GetFormattedValue(text, 1, false, false);
  EXPECT_EQ(text.ToUTF8(), "7");
}

// ------------------------------------------------------------------------------------------------
// The import loop

TEST_F(ImportExport, BulkImportWritesBatchesOf200) {
  auto settings = ImportSettings(PeopleLines(450), PeopleFields());
  LinesIE& engine = Engine(*settings);
  ASSERT_TRUE(engine.DoImport());
  // With no form named, the run takes the array (batch) path.
  EXPECT_TRUE(engine.UsesArrays());
  // Batches of 200: 450 records are read as 200, 200 and 50.
  EXPECT_EQ(engine.batchStarts, (std::vector<int32_t>{0, 200, 400}));
  EXPECT_EQ(engine.GetImportedCount(), 450);
  EXPECT_EQ(People()->CountRecords(), 450);
  // The imported records are the selection, in file order.
  ASSERT_EQ(People()->CountSelectedRecords(), 450);
  EXPECT_EQ(FieldAt(0, 1), "n1");
  EXPECT_EQ(FieldAt(449, 1), "n450");
  EXPECT_EQ(FieldAt(449, 3), "450");
  EXPECT_EQ(FieldAt(210, 6), "211.5");
}

TEST_F(ImportExport, ModesCreateReplaceAndUpdate) {
  ASSERT_TRUE(Engine(*ImportSettings(PeopleLines(3), PeopleFields())).DoImport());
  ASSERT_EQ(People()->CountRecords(), 3);
  // "replace" empties the table first.
  auto replace = ImportSettings(PeopleLines(5), PeopleFields(), "import_mode=replace");
  ASSERT_TRUE(Engine(*replace).DoImport());
  EXPECT_EQ(People()->CountRecords(), 5);
  // A form named: the record path. "update" writes nothing there; "create" adds each record.
  auto update = ImportSettings(PeopleLines(4), PeopleFields(), "import_mode=update form_name=Entry");
  ASSERT_TRUE(Engine(*update).DoImport());
  EXPECT_FALSE(Engine(*update).UsesArrays());
  EXPECT_EQ(People()->CountRecords(), 5);
  // The default mode creates records: 5 + 4 = 9, and the selection is only the 4 new ones.
  auto create = ImportSettings(PeopleLines(4), PeopleFields(), "form_name=Entry");
  ASSERT_TRUE(Engine(*create).DoImport());
  EXPECT_EQ(Engine(*create).GetImportedCount(), 4);
  EXPECT_EQ(People()->CountRecords(), 9);
  ASSERT_EQ(People()->CountSelectedRecords(), 4);
  EXPECT_EQ(FieldAt(3, 1), "n4");
  EXPECT_EQ(FieldAt(3, 6), "4.5");
}

TEST_F(ImportExport, ColumnsLinkedOnlyToVariables) {
  std::vector<kelp::VRefPtr<VValueBag>> variables = {FieldElement(0, 0, "vName"), FieldElement(0, 0, "vRank"),
                                                     FieldElement(0, 0, "vPrice")};
  // The bulk path: no record is made.
  auto bulk = ImportSettings(PeopleLines(3), variables);
  // The bulk path only fills the variables, so the table gets no record.
  ASSERT_TRUE(Engine(*bulk).DoImport());
  EXPECT_TRUE(Engine(*bulk).UsesArrays());
  EXPECT_EQ(People()->CountRecords(), 0);
  // The record path sets the variables and saves a record each time.
  auto records = ImportSettings(PeopleLines(3), variables, "form_name=Entry");
  ASSERT_TRUE(Engine(*records).DoImport());
  EXPECT_EQ(People()->CountRecords(), 3);
  // Var gives the text in quotes; "n3" is the last line's value.
  EXPECT_EQ(fData->Harness().Var("vName"), "'n3'");
}

TEST_F(ImportExport, AnInterruptKeepsTheBatchWrittenAndAnswersFalse) {
  auto settings = ImportSettings(PeopleLines(450), PeopleFields());
  // Record 150 falls in the first batch of 200.
  Engine(*settings).interruptAt = 150;  // in the middle of the first batch
  EXPECT_FALSE(Engine(*settings).DoImport());
  // The batch being read is still written before the run stops, and that counts as a false answer.
  EXPECT_EQ(People()->CountRecords(), 200);
  EXPECT_EQ(Engine(*settings).GetImportedCount(), 200);
  // The run resets the escape flag it stopped on.
  EXPECT_EQ(escape, 0);
  // On the record path the run ends after the record under way.
  auto records = ImportSettings(PeopleLines(10), PeopleFields(), "form_name=Entry");
  Engine(*records).interruptAt = 0;
  EXPECT_FALSE(Engine(*records).DoImport());
  // The interrupt on record 0 stops the run once that one record is saved.
  EXPECT_EQ(Engine(*records).GetImportedCount(), 1);
}

TEST_F(ImportExport, AKilledProcessEndsTheRunAfterTheBatch) {
  auto settings = ImportSettings(PeopleLines(450), PeopleFields());
  Engine(*settings).killAt = 150;
  // The run goes on a fiber task with a 512 KiB stack, so Kill on record 150 hits that task and
  // not the test's own.
  RunInTask(kelp::eTaskStyleFiber, 512 * 1024, [&] { Engine(*settings).DoImport(); });
  // As with an interrupt, the batch under way (records 0 to 199) is still written.
  EXPECT_EQ(People()->CountRecords(), 200);
}

TEST_F(ImportExport, ASubtableFieldRefusesTheBatch) {
  // Field 14 is the Children subtable.
  auto settings = ImportSettings("Name\tChildren\nx\ty\n", {FieldElement(1, 1, nullptr), FieldElement(1, 14, nullptr)});
  EXPECT_FALSE(Engine(*settings).DoImport());
  EXPECT_EQ(People()->CountRecords(), 0);
  // A refused batch leaves a platform error set.
  EXPECT_NE(kelp::GetLastError(), kelp::VE_OK);
}

TEST_F(ImportExport, ACreatedTableIsJournaled) {
  CStrataBase* base = fData->Db().Base();
  auto journal = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(Path("data.journal")))));
  // The journal must be attached before the import so the new table's writes are recorded.
  ASSERT_EQ(base->SetJournalFile(journal.Get()), kelp::VE_OK);
  auto settings = ImportSettings(
      "Title\tYear\nDune\t1965\nEmma\t1815\n",
      {FieldElement(0, 0, "Title", "alpha"), FieldElement(0, 0, "Year", "int32")},
      "create_table=true table_name=Books");
  ASSERT_TRUE(Engine(*settings).DoImport());
  VStrataTableProxy* books = settings->GetTableProxy();
  ASSERT_TRUE(books);
  // A new table gets a table number other than People's 1.
  EXPECT_NE(settings->fTableNumber, 1);
  VString name;
  books->GetName(name);
  EXPECT_EQ(name.ToUTF8(), "Books");
  VDBTableContext* table = Context()->GetBaseContext()->GetTableContext(books, true);
  EXPECT_EQ(table->CountRecords(), 2);
  // Data is flushed first so the journal export sees every operation.
  fData->Flush();

  auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(kelp::VFilePath(VString(fFolder.string() + "/"))));
  ASSERT_EQ(base->ExportJournal(folder.Get(), VString("JournalExport"), 0, journal.Get(), nullptr, 1), kelp::VE_OK);
  std::string out;
  // jq keeps the operations whose table is Books and counts them: two imported lines should give
  // 2.
  std::string command = "jq -c '[.operations[] | select(.tableName == \"Books\") | .values | length] | length' '" +
                        Path("JournalExport.json") + "' 2>&1";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  EXPECT_EQ(out, "2\n");
  // The journal is detached so later tests on the base do not write to it.
  base->SetJournalFile(nullptr);
}

TEST_F(ImportExport, ARecordThatCannotBeWrittenStopsTheRun) {
  auto city = fData->Db().EngineField("People", 15);
  // A unique index on field 15 makes a repeated city a write error.
  ASSERT_EQ(fData->Db().Base()->CreateIndexOnOneField(city.Get(), 0, true, nullptr, 0, nullptr, nullptr, 0, nullptr,
                                                      nullptr),
            kelp::VE_OK);
  // The third line repeats the first line's city.
  const std::string lines = "Name\tCity\na\tX\nb\tY\nc\tX\nd\tZ\n";
  std::vector<kelp::VRefPtr<VValueBag>> fields = {FieldElement(1, 1, nullptr), FieldElement(1, 15, nullptr)};
  // Record by record: the duplicate stops the run; what was written before it stays.
  auto records = ImportSettings(lines, fields, "form_name=Entry");
  // Lines a and b are written; c is refused and the run stops before d.
  EXPECT_FALSE(Engine(*records).DoImport());
  EXPECT_EQ(Engine(*records).GetImportedCount(), 2);
  EXPECT_EQ(People()->CountRecords(), 2);
  EXPECT_NE(kelp::GetLastError(), kelp::VE_OK);
  // In a batch: the batch is refused where the duplicate is met, and the run answers false.
  auto bulk = ImportSettings(lines, fields, "import_mode=replace");
  EXPECT_FALSE(Engine(*bulk).DoImport());
  EXPECT_TRUE(Engine(*bulk).UsesArrays());
  // Whatever the batch wrote before the refusal is both counted and kept, but not all four lines.
  EXPECT_EQ(People()->CountRecords(), Engine(*bulk).GetImportedCount());
  EXPECT_LT(People()->CountRecords(), 4);
  // The unique index is still there and still refuses the duplicate.
  auto again = ImportSettings("Name\tCity\nz\tY\n", fields, "form_name=Entry");
  // The test expects another Y to be refused, so the index survived the refused batch.
  EXPECT_FALSE(Engine(*again).DoImport());
}

TEST(IEAlert, NumbersOfPlatformErrors) {
  // Three errors have their own alert numbers; any other error, and VE_OK, gives -1.
  EXPECT_EQ(IE_AlertNumber(kelp::VE_FILE_NOT_FOUND), -43);
  EXPECT_EQ(IE_AlertNumber(kelp::VE_DISK_FULL), -34);
  EXPECT_EQ(IE_AlertNumber(kelp::VE_FILE_LOCKED), -44);
  EXPECT_EQ(IE_AlertNumber(kelp::VE_FILE_ACCESS_DENIED), -1);
  EXPECT_EQ(IE_AlertNumber(kelp::VE_OK), -1);
}

// ------------------------------------------------------------------------------------------------
// The export loop

TEST_F(ImportExport, AnAllRecordsExportLeavesTheSelectionAsItWas) {
  ASSERT_TRUE(Engine(*ImportSettings(PeopleLines(5), PeopleFields())).DoImport());
  VDBTableContext* people = People();
  people->AllRecords(0);
  // The selection is cut to 2 records so the test can see whether exporting all records disturbs
  // it.
  people->ReduceCurrentSelection(2);
  ASSERT_EQ(people->CountSelectedRecords(), 2);
  std::string expected;
  // All five records, not the two selected, with only the Name and Rank columns.
  for (int i = 1; i <= 5; ++i) expected += "n" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
  // The empty form name takes the array path and "Entry" takes the record path.
  for (const char* form : {"", "Entry"}) {
    std::string path = Path(std::string("out") + form + ".txt");
    IE_Settings settings(1, false);
    auto* engine = new LinesIE(Context(), &settings);
    settings.SetIE(engine);
    settings.fAllRecords = true;
    settings.fFormName = VString(form);
    settings.fFilePath = VString(path);
    auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    bag->AddElement(VString("field"), FieldElement(1, 1, nullptr).Get());
    bag->AddElement(VString("field"), FieldElement(1, 3, nullptr).Get());
    ASSERT_TRUE(settings.LoadExportFieldsFromBag(bag.Get()));
    ASSERT_TRUE(engine->DoExport()) << form;
    // Arrays are used only when no form is named.
    EXPECT_EQ(engine->UsesArrays(), *form == 0);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected) << form;
    // With fAllRecords the export goes over every record, yet the 2-record selection is back
    // afterwards.
    EXPECT_EQ(people->CountSelectedRecords(), 2) << form;
  }
}

TEST_F(ImportExport, AnExportFileThatCannotBeCreatedAnswersFalse) {
  IE_Settings settings(1, false);
  auto* engine = new LinesIE(Context(), &settings);
  settings.SetIE(engine);
  // Default fields give a non-empty field list, so the failure below comes only from the file.
  settings.DefaultExportFields();
  EXPECT_FALSE(settings.GetBaseFields().empty());
  settings.fFilePath = VString(Path("missing/folder/out.txt"));
  EXPECT_FALSE(engine->DoExport());
  settings.fFilePath.Clear();
  // An empty path also fails instead of writing somewhere by default.
  EXPECT_FALSE(engine->DoExport());
}

TEST_F(ImportExport, AnExportToAFullDiskAnswersFalse) {
  // 300 records, more than one batch of 200, so the export writes more than once.
  ASSERT_TRUE(Engine(*ImportSettings(PeopleLines(300), PeopleFields())).DoImport());
  IE_Settings settings(1, false);
  auto* engine = new LinesIE(Context(), &settings);
  settings.SetIE(engine);
  settings.fAllRecords = true;
  settings.DefaultExportFields();
  // The system's always-full device: every write fails as on a full disk.
  settings.fFilePath = VString("/dev/full");
  // The error is cleared first so the -34 below can only come from this export.
  Context()->SetError(0);
  EXPECT_FALSE(engine->DoExport());
  // -34 is the number IE_AlertNumber gives VE_DISK_FULL in the alert test.
  EXPECT_EQ(Context()->GetError(), -34);
  // The error is cleared again so later tests start without it.
  Context()->SetError(0);
}

}  // namespace
