// The settings block of older versions: records of versions 1 to 3 written here field by field in both
// byte orders read into the same bag, the parts each version and format has, the DTD and style sheet
// modes, refused versions, records cut at every length and counts that point past the end, and the
// settings XML recognised after a byte-order mark.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/basalt/verror.h"
#include "platform/basalt/vvalue_bag.h"
#include "tools/importexport/ie_settings.h"

namespace {

using kelp::VString;
using kelp::VValueBag;

// Writes the fields of a record in one byte order.
class RecordWriter {
 public:
  explicit RecordWriter(bool bigEndian) : fBig(bigEndian) {}
  RecordWriter& U8(uint8_t v) {
    fBytes.push_back(char(v));
    return *this;
  }
  RecordWriter& U16(uint16_t v) { return Number(v, 2); }
  RecordWriter& U32(uint32_t v) { return Number(v, 4); }
  RecordWriter& Raw(const std::string& bytes) {
    fBytes += bytes;
    return *this;
  }
  // An old string: kind 0 holds Mac Roman bytes, kind 2 UTF-16 units.
  RecordWriter& Str(const std::u16string& text, uint32_t kind = 2) {
    U32(uint32_t(text.size()));
    if (text.empty()) return *this;
    U32(kind);
    for (char16_t c : text) kind == 2 ? U16(c) : U8(uint8_t(c == u'é' ? 0x8E : c));
    return kind == 2 ? U16(0) : U8(0);
  }
  const std::string& Bytes() const { return fBytes; }

 private:
  RecordWriter& Number(uint32_t v, int width) {
    for (int k = 0; k < width; ++k) {
      int shift = fBig ? 8 * (width - 1 - k) : 8 * k;
      fBytes.push_back(char((v >> shift) & 0xFF));
    }
    return *this;
  }
  bool fBig;
  std::string fBytes;
};

struct RecordShape {
  uint16_t version = 3;
  uint8_t format = 0;   // text
  bool xmlPart = true;  // the XML-part byte (versions 2 and 3)
  uint8_t noDTD = 0, generate = 1, inside = 1, reference = 0;
};

// A record of the given shape: table 1, platform Windows, comma and CR LF, a title, replace mode, a
// table field with a display format and a variable field.
std::string MakeRecord(bool big, const RecordShape& shape) {
  RecordWriter w(big);
  bool text = shape.format != 7;
  w.U32(0xDEADBEEF).U16(shape.version).U8(big ? 1 : 0).U16(1).U8(shape.format).U16(0).U16(0);
  if (text) {
    w.U8(2).Raw(std::string("*\0\0\0", 4)).Raw(std::string(4, '\0')).Raw(std::string("0\0\0\0", 4));
    w.Raw(std::string(",\0\0\0", 4)).Raw(std::string("\r\n\0\0", 4)).Raw(std::string(4, '\0'));
    w.U8(0).U8(2).U8(0);
  }
  w.U8(0).U8(0);
  if (text) w.U8(0);
  w.U8(1);  // all records
  if (text) w.U8(0);
  w.U8(0);  // create table
  if (text) w.U8(1).U8(1).U8(0).U32(3).Str(u"Clients é", 0).U8(0);
  w.U16(1).Str(u"People");
  if (text) w.Str(u"/data/in.txt").U8(1);
  if (text && shape.version >= 2) {
    w.U8(shape.xmlPart ? 1 : 0);
    if (shape.xmlPart) {
      w.Str(u"ISO-8859-1").U8(shape.noDTD).U8(1).U8(shape.generate).U8(shape.inside).U8(shape.reference).Str(u"p.dtd");
      w.U8(1).U8(1).U8(0).Str(u"s.xsl").U8(1).U8(1).Str(u"alt.dtd");
    }
  }
  w.U16(2);
  w.U16(1).U16(3).U8(8).U16(5).Str(u"###").U16(0);
  w.U16(0).U16(0).Str(u"vCity é").U8(0).U16(0).Str(u"").U16(2);
  return w.Bytes();
}

// The bag of a block as XML text, and whether the record was whole.
std::string BagOf(const std::string& bytes, bool* whole = nullptr) {
  bool complete = false;
  VValueBag* bag = IE_Settings::CreateBagFromSettingsBuffer(nullptr, bytes.data(), bytes.size(), &complete);
  if (whole) *whole = complete;
  if (!bag) return "null";
  std::string xml = IE_Settings::BagToXML(*bag);
  bag->Release();
  return xml;
}

TEST(LegacySettings, BothByteOrdersGiveTheSameBag) {
  bool whole = false;
  std::string little = BagOf(MakeRecord(false, {}), &whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(BagOf(MakeRecord(true, {}), &whole), little);
  EXPECT_TRUE(whole);
  for (const char* expected :
       {"table_no=\"1\"", "format=\"text\"", "char_display_format=\"decimal\"", "platform=\"win\"", "all_records=\"true\"",
        "create_table=\"false\"", "import_mode=\"replace\"", "table_name=\"People\"", "file_path=\"/data/in.txt\"",
        "rebuild_indexes=\"true\"", "encoding=\"ISO-8859-1\"", "padding_alpha=\"42\"", "padding_date=\"48\"",
        "delimiter_field=\"44\"", "delimiter_record=\"13 10\"", "title=\"Clients é\"", "with_column_title=\"true\"",
        "with_line_number=\"false\"", "first_imported_line=\"3\"", "with_bom=\"true\"",
        "export_dtd_mode=\"generate-inside\"", "replace_spaces=\"true\"", "export_xsl_mode=\"reference\"",
        "export_xsl_name=\"s.xsl\"", "validate_xml=\"true\"", "import_alternate_dtd=\"alt.dtd\"",
        "field_no=\"3\" kind=\"int16\" value_format=\"###\"", "field_no=\"0\" name=\"vCity é\" kind=\"alpha\" value_format=\"\" value_format_no=\"2\""})
    EXPECT_NE(little.find(expected), std::string::npos) << expected << "\n" << little;
  EXPECT_EQ(little.find("padding_numerical"), std::string::npos) << "a zero padding writes no key";
  EXPECT_EQ(little.find("export_dtd_name"), std::string::npos) << "mode 1 keeps no DTD name";
  EXPECT_EQ(little.find("fixed_size"), std::string::npos) << "fixed sizes only for fixed-length text";
  RecordShape fixed;
  fixed.format = 1;
  EXPECT_NE(BagOf(MakeRecord(true, fixed)).find("field_no=\"3\" kind=\"int16\" fixed_size=\"5\""), std::string::npos);
}

TEST(LegacySettings, WhatEachVersionAndFormatHolds) {
  struct Case {
    const char* name;
    RecordShape shape;
    const char* present;
    const char* absent;
  };
  RecordShape v1;
  v1.version = 1;
  v1.format = 6;
  RecordShape v2;
  v2.version = 2;
  v2.xmlPart = false;
  RecordShape odbc;
  odbc.format = 7;
  RecordShape outside;
  outside.inside = 0;
  RecordShape reference;
  reference.generate = 0;
  reference.inside = 0;
  reference.reference = 1;
  RecordShape none;
  none.noDTD = 1;
  RecordShape fixed;
  fixed.format = 1;
  const Case cases[] = {
      {"version 1 has no XML part", v1, "format=\"XML\"", "xml_settings"},
      {"an XML-part byte of 0", v2, "text_settings", "xml_settings"},
      {"ODBC has no text part", odbc, "format=\"ODBC\"", "file_path"},
      {"ODBC has no title", odbc, "table_name=\"People\"", "text_settings"},
      {"generate alone is outside", outside, "export_dtd_mode=\"generate-outside\" export_dtd_name=\"p.dtd\"", "generate-inside"},
      {"reference", reference, "export_dtd_mode=\"reference\" export_dtd_name=\"p.dtd\"", "generate-"},
      {"no DTD wins", none, "export_dtd_mode=\"none\"", "p.dtd"},
      {"fixed sizes of fixed-length text", fixed, "format=\"fixed-text\"", "ODBC"},
  };
  for (const Case& c : cases) {
    for (bool big : {false, true}) {
      bool whole = false;
      std::string bag = BagOf(MakeRecord(big, c.shape), &whole);
      EXPECT_TRUE(whole) << c.name;
      EXPECT_NE(bag.find(c.present), std::string::npos) << c.name << "\n" << bag;
      EXPECT_EQ(bag.find(c.absent), std::string::npos) << c.name << "\n" << bag;
    }
  }
}

TEST(LegacySettings, AnUnknownVersionGivesNoKeys) {
  RecordShape v4;
  v4.version = 4;
  bool whole = true;
  EXPECT_EQ(BagOf(MakeRecord(false, v4), &whole), BagOf(std::string("\0\0\0\0\0\0\0", 7) + "x"));
  EXPECT_FALSE(whole);
  VValueBag* bag = IE_Settings::CreateBagFromSettingsBuffer(nullptr, MakeRecord(true, v4).data(), 40, nullptr);
  ASSERT_NE(bag, nullptr);
  EXPECT_TRUE(bag->IsEmpty());
  bag->Release();
}

// Cut at every length, in both orders: never whole, never more keys than the whole record, and every
// read stays inside the block (the address sanitizer watches the copies).
TEST(LegacySettings, RecordsCutAtEveryLength) {
  for (bool big : {false, true}) {
    std::string record = MakeRecord(big, {});
    std::string full = BagOf(record);
    for (size_t length = 1; length < record.size(); ++length) {
      std::string cut(record.data(), length);
      bool whole = true;
      std::string bag = BagOf(cut, &whole);
      EXPECT_FALSE(whole) << length;
      EXPECT_LE(bag.size(), full.size() + 40) << length;
    }
  }
  // A cut record keeps the keys read before its end.
  std::string record = MakeRecord(false, {});
  std::string bag = BagOf(record.substr(0, record.size() - 20));
  EXPECT_NE(bag.find("table_name=\"People\""), std::string::npos) << bag;
}

TEST(LegacySettings, CountsPastTheEndAreACutRecord) {
  // A string announcing two billion characters, and a field list announcing 32767 fields.
  RecordWriter huge(false);
  huge.U32(0).U16(1).U8(0).U16(1).U8(7).U16(0).U16(0).U8(0).U8(0).U8(1).U8(0).U16(0).U32(0x7FFFFFFE).U32(0).Raw("abc");
  bool whole = true;
  EXPECT_NE(BagOf(huge.Bytes(), &whole), "null");
  EXPECT_FALSE(whole);
  RecordWriter fields(true);
  fields.U32(0).U16(1).U8(1).U16(1).U8(7).U16(0).U16(0).U8(0).U8(0).U8(1).U8(0).U16(0).Str(u"T").U16(0x7FFF).Raw("xy");
  EXPECT_NE(BagOf(fields.Bytes(), &whole), "null");
  EXPECT_FALSE(whole);
}

TEST(LegacySettings, XMLIsRecognisedAfterAByteOrderMark) {
  const std::string xml = "<?xml version=\"1.0\"?><settings-import-export format=\"DIFF\" table_no=\"2\"/>";
  for (const std::string& block : {xml, "\xEF\xBB\xBF" + xml}) {
    bool whole = false;
    std::string bag = BagOf(block, &whole);
    EXPECT_TRUE(whole);
    EXPECT_NE(bag.find("format=\"DIFF\""), std::string::npos) << bag;
  }
  std::string utf16("\xFF\xFE", 2);
  for (char c : xml) utf16 += std::string{c, '\0'};
  EXPECT_NE(BagOf(utf16).find("table_no=\"2\""), std::string::npos);
  EXPECT_EQ(BagOf("<?xml version=\"1.0\"?><settings-import-export"), "null");
}

}  // namespace
