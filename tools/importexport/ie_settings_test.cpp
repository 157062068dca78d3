// The settings of imports and exports: the bag's keys, defaults and value maps, the delimiters, the XML
// text of the bag (checked by xmllint) and the helpers on formats, platforms and encodings.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/basalt/vvalue_bag.h"
#include "tools/importexport/ie_settings.h"

namespace {

using kelp::VString;
using kelp::VValueBag;

// Every test gets its empty bags here, each wrapped through Adopt into a VRefPtr so the pointer
// holds it.
kelp::VRefPtr<VValueBag> NewBag() { return kelp::VRefPtr<VValueBag>::Adopt(new VValueBag); }

// The bag of text, read the way scripts hand it over.
kelp::VRefPtr<VValueBag> BagFromXML(const std::string& xml) {
  auto bag = NewBag();
  // The bag is returned even when parsing fails, so the caller's own checks still run and report
  // their mismatches alongside the printed text.
  EXPECT_EQ(IE_Settings::CreateBagFromSettingsBuffer(xml, *bag), kelp::VE_OK) << xml;
  return bag;
}

// Builds the whole settings text around the root element: Wrap("format=\"DBF\"") gives the XML
// declaration, then <settings-import-export format="DBF"></settings-import-export>. With no
// attributes a space stays before ">", which is still well-formed XML.
std::string Wrap(const std::string& attributes, const std::string& children = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings-import-export " + attributes + ">" + children +
         "</settings-import-export>";
}

// What xmllint says of the text (empty when it accepts it).
std::string Xmllint(const std::string& xml) {
  // The process id in the name keeps test processes that run at the same time from sharing one
  // file.
  std::string path = std::filesystem::temp_directory_path() / ("q7_ie_settings_" + std::to_string(::getpid()) + ".xml");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // xmllint opens the file.
  std::ofstream(path, std::ios::binary) << xml;
  std::string out;
  // --noout stops xmllint from echoing the document and 2>&1 brings its diagnostics into the pipe,
  // so accepted text gives empty output. The path is single-quoted for the shell.
  if (FILE* pipe = popen(("xmllint --noout '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose waits for xmllint to finish before the file is removed.
    pclose(pipe);
  }
  std::filesystem::remove(path);
  return out;
}

// Saves, writes as XML (which xmllint must accept), reads back and loads into fresh settings.
std::unique_ptr<IE_Settings> RoundTrip(const IE_Settings& settings, std::string* outXML = nullptr) {
  auto bag = NewBag();
  // Settings go through the bag and its XML text twice, so a value survives only if both the
  // writer and the reader handle it.
  settings.SaveSettingsToBag(bag.Get());
  std::string xml = IE_Settings::BagToXML(*bag);
  // This is where escaping is proven: the file path used later, with an ampersand and quotes, must
  // come out as well-formed XML.
  EXPECT_EQ(Xmllint(xml), "") << xml;
  auto again = BagFromXML(xml);
  // The fresh settings get table number 0 and the same direction, so every value checked
  // afterwards, the table number included, must have come from the bag.
  auto loaded = std::make_unique<IE_Settings>(0, settings.fImporting);
  loaded->LoadSettingsFromBag(again.Get());
  if (outXML) *outXML = xml;
  return loaded;
}

TEST(IESettings, DefaultsAndMapsAsReadFromTheBag) {
  // Each case pairs the attributes with the numbers the load is expected to give for format,
  // platform, import mode and character display, and the encoding name.
  struct Case {
    std::string attributes;
    std::string children;
    uint8_t format;
    std::string encoding;
    uint8_t platform;
    int16_t importMode;
    uint8_t charDisplay;
  };
  // The encoding follows the format unless one is given: "format=\"DBF\"" alone yields format 4
  // with IBM437, while adding encoding="UTF-16" keeps UTF-16. Names a map does not know fall back
  // to that map's default, as the "amiga" and "octal" case shows.
  const Case cases[] = {
      {"", "", 0, "UTF-8", 0, 0, 2},
      {"format=\"DBF\"", "", 4, "IBM437", 0, 0, 2},
      {"format=\"DIFF\"", "", 2, "IBM437", 0, 0, 2},
      {"format=\"text\"", "", 0, "UTF-8", 0, 0, 2},
      {"format=\"DBF\" encoding=\"UTF-16\"", "", 4, "UTF-16", 0, 0, 2},
      // Unknown names read as their map's default.
      {"format=\"CSV\" platform=\"amiga\" import_mode=\"merge\" char_display_format=\"octal\"", "", 0, "UTF-8", 0, 0, 2},
      {"platform=\"windows\" import_mode=\"replace\" char_display_format=\"hexa\"", "", 0, "UTF-8", 2, 1, 3},
      {"platform=\"win\" import_mode=\"update\"", "", 0, "UTF-8", 2, 2, 2},
      {"format=\"fixed-text\" platform=\"unix\"", "", 1, "UTF-8", 3, 0, 2},
  };
  for (const Case& c : cases) {
    // Table 0, importing; the constructor's values are what the unknown-name cases fall back to.
    IE_Settings settings(0, true);
    // LoadSettingsFromBag answers whether the bag named a format, not whether reading succeeded.
    bool loaded = settings.LoadSettingsFromBag(BagFromXML(Wrap(c.attributes, c.children)).Get());
    // A bag that does not say its format is told apart.
    bool hasFormat = c.attributes.rfind("format=", 0) == 0 || c.attributes.find(" format=") != std::string::npos;
    EXPECT_EQ(loaded, hasFormat) << c.attributes;
    EXPECT_EQ(settings.fFormat, c.format) << c.attributes;
    EXPECT_EQ(settings.fEncoding.ToUTF8(), c.encoding) << c.attributes;
    EXPECT_EQ(settings.fPlatform, c.platform) << c.attributes;
    EXPECT_EQ(settings.fImportMode, c.importMode) << c.attributes;
    EXPECT_EQ(settings.fCharDisplay, c.charDisplay) << c.attributes;
  }
  // A null bag reads every key as its default.
  IE_Settings settings(3, true);
  // fHasTitle is set first so the null load is shown to reset it instead of leaving it alone.
  settings.fHasTitle = true;
  // A null bag answers true, unlike a parsed bag without a format, which answers false.
  EXPECT_TRUE(settings.LoadSettingsFromBag(nullptr));
  // The table number given to the constructor (3) is replaced by the default 0.
  EXPECT_EQ(settings.fTableNumber, 0);
  EXPECT_FALSE(settings.fHasTitle);
  EXPECT_EQ(settings.fFirstImportedLine, 1);
  EXPECT_TRUE(settings.fWithBOM);
  EXPECT_TRUE(settings.fRebuildIndexes);
  EXPECT_EQ(settings.fAlphaPadding, 0);
}

TEST(IESettings, WindowsIsSavedAsWin) {
  IE_Settings settings(0, true);
  // The case table above shows that "win" also reads as platform 2, so the short saved form
  // reloads as the same platform.
  settings.LoadSettingsFromBag(BagFromXML(Wrap("platform=\"windows\"")).Get());
  auto bag = NewBag();
  settings.SaveSettingsToBag(bag.Get());
  VString platform;
  // ASSERT stops the test here when the key is missing, before an unset string is compared.
  ASSERT_TRUE(bag->GetString(VString("platform"), platform));
  EXPECT_EQ(platform.ToUTF8(), "win");
}

TEST(IESettings, DelimitersAsBytesAndBack) {
  struct Case {
    std::string text;
    // Up to four bytes; a zero byte ends the delimiter, so {13,10,0,0} is a two-byte delimiter.
    IE_Delimiter bytes;
    std::string written;  // "" when nothing is written
  };
  // Decimal numbers separated by single spaces. Reading stops at the first number that is not a
  // byte and keeps what came before it: "13 256 10" gives {13,0,0,0}, and "300" gives nothing. The
  // fourth number takes the rest of the text, so in "1 2 3 4 5" it is "4 5", which is refused.
  const Case cases[] = {
      {"13 10", {13, 10, 0, 0}, "13 10"},
      {"300", {0, 0, 0, 0}, ""},
      {" 9 ", {9, 0, 0, 0}, "9"},
      {"9", {9, 0, 0, 0}, "9"},
      {"1 2 3 4", {1, 2, 3, 4}, "1 2 3 4"},
      // Two spaces make an empty number: a zero byte that ends the delimiter.
      {"9  10", {9, 0, 0, 0}, "9"},
      // The fourth number runs to the end of the text.
      {"1 2 3 4 5", {1, 2, 3, 0}, "1 2 3"},
      {"13 256 10", {13, 0, 0, 0}, "13"},
      {"abc", {0, 0, 0, 0}, ""},
      {"", {0, 0, 0, 0}, ""},
  };
  for (const Case& c : cases) {
    auto bag = NewBag();
    // The delimiter is read from a bag attribute, the same way the loader finds it under its key.
    bag->SetAttribute(VString("delimiter_record"), VString(c.text.c_str()));
    IE_Delimiter bytes = IE_Settings::ConvertBagStringToDelimiter(bag.Get(), VString("delimiter_record"));
    EXPECT_EQ(bytes, c.bytes) << c.text;
    auto out = NewBag();
    // Writing emits the bytes before the first zero, separated by spaces, so the written text is
    // the read text normalized ("9" from " 9 ").
    IE_Settings::ConvertToBagStringFromDelimiter(out.Get(), VString("d"), bytes);
    VString written;
    out->GetString(VString("d"), written);
    EXPECT_EQ(written.ToUTF8(), c.written) << c.text;
    // A delimiter made only of zero bytes writes no attribute at all, not an empty one.
    EXPECT_EQ(out->AttributeExists(VString("d")), !c.written.empty()) << c.text;
  }
  // An absent key is no delimiter.
  EXPECT_EQ(IE_Settings::ConvertBagStringToDelimiter(NewBag().Get(), VString("x")), (IE_Delimiter{0, 0, 0, 0}));
}

TEST(IESettings, TextSettingsRoundTripThroughXML) {
  // Table 2, exporting; the round trip checks the table number at the end because the loader
  // starts from 0.
  IE_Settings exportText(2, false);
  exportText.fFormat = kIEFormat_FixedText;
  exportText.fHasTitle = true;  // an empty title that is set stays set
  exportText.fTitle.Clear();
  exportText.fWithColumnTitles = true;
  exportText.fWithBOM = false;
  exportText.fRecordDelimiter = {13, 10, 0, 0};
  exportText.fFieldDelimiter = {44, 0, 0, 0};
  exportText.fEOFDelimiter = {26, 0, 0, 0};
  exportText.fAlphaPadding = 95;
  exportText.fNumericPadding = 48;
  exportText.fDatePadding = 0;
  exportText.fAllRecords = true;
  exportText.fPlatform = kIEPlatform_Windows;
  // The ampersand and quotes make BagToXML escape them; RoundTrip's xmllint check fails otherwise.
  exportText.fFilePath = VString("/tmp/out & \"x\".txt");
  std::string xml;
  auto loaded = RoundTrip(exportText, &xml);
  // An empty title is written as an empty attribute, which is how the reload tells it apart from
  // having no title.
  EXPECT_NE(xml.find("title=\"\""), std::string::npos) << xml;
  EXPECT_TRUE(loaded->fHasTitle);
  EXPECT_TRUE(loaded->fTitle.IsEmpty());
  EXPECT_TRUE(loaded->fWithColumnTitles);
  EXPECT_FALSE(loaded->fWithBOM);
  EXPECT_EQ(loaded->fRecordDelimiter, (IE_Delimiter{13, 10, 0, 0}));
  EXPECT_EQ(loaded->fFieldDelimiter, (IE_Delimiter{44, 0, 0, 0}));
  EXPECT_EQ(loaded->fEOFDelimiter, (IE_Delimiter{26, 0, 0, 0}));
  EXPECT_EQ(loaded->fAlphaPadding, 95);
  EXPECT_EQ(loaded->fNumericPadding, 48);
  EXPECT_EQ(loaded->fDatePadding, 0);
  EXPECT_TRUE(loaded->fAllRecords);
  EXPECT_EQ(loaded->fPlatform, kIEPlatform_Windows);
  EXPECT_EQ(loaded->fFilePath.ToUTF8(), "/tmp/out & \"x\".txt");
  EXPECT_EQ(loaded->fTableNumber, 2);

  // Paddings are written only for fixed-length text; an import keeps its first line and mode.
  IE_Settings importText(1, true);
  // A padding is set, but the format stays at its default (0 in the case table above), so it must
  // not be written.
  importText.fAlphaPadding = 95;
  importText.fFirstImportedLine = 3;
  importText.fImportMode = kIEImport_Replace;
  importText.fCreateTable = true;
  importText.fRebuildIndexes = false;
  auto bag = NewBag();
  importText.SaveSettingsToBag(bag.Get());
  // The text element is dereferenced directly because a text-format save is expected to always
  // write it.
  EXPECT_FALSE(bag->GetUniqueElement(VString("text_settings"))->AttributeExists(VString("padding_alpha")));
  // all_records belongs to exports; an import's save leaves it out.
  EXPECT_FALSE(bag->AttributeExists(VString("all_records")));
  // The fields only an import uses (first line, mode, table creation, index rebuilding) survive
  // the round trip.
  loaded = RoundTrip(importText);
  EXPECT_EQ(loaded->fFirstImportedLine, 3);
  EXPECT_EQ(loaded->fImportMode, kIEImport_Replace);
  EXPECT_TRUE(loaded->fCreateTable);
  EXPECT_FALSE(loaded->fRebuildIndexes);
}

TEST(IESettings, DTDAndStyleSheetModes) {
  struct Case {
    std::string children;
    bool noDTD, generate, inside, reference;
    std::string savedMode;
  };
  // The saved mode follows the flags, not the text read: a reference without a name and an unknown
  // mode both load as no DTD and so are saved as "none".
  const Case cases[] = {
      {"<xml_settings export_dtd_mode=\"none\"/>", true, false, false, false, "none"},
      {"<xml_settings export_dtd_mode=\"generate-inside\"/>", false, true, true, false, "generate-inside"},
      {"<xml_settings export_dtd_mode=\"generate-outside\" export_dtd_name=\"a.dtd\"/>", false, true, false, false,
       "generate-outside"},
      {"<xml_settings export_dtd_mode=\"reference\" export_dtd_name=\"b.dtd\"/>", false, false, false, true,
       "reference"},
      // A reference without a name is no DTD.
      {"<xml_settings export_dtd_mode=\"reference\"/>", true, false, false, false, "none"},
      {"<xml_settings export_dtd_mode=\"bogus\"/>", true, false, false, false, "none"},
      {"", true, false, false, false, "none"},
  };
  for (const Case& c : cases) {
    // Exporting with format XML, so the xml_settings child is read at all.
    IE_Settings settings(0, false);
    settings.LoadSettingsFromBag(BagFromXML(Wrap("format=\"XML\"", c.children)).Get());
    EXPECT_EQ(settings.fNoDTD, c.noDTD) << c.children;
    EXPECT_EQ(settings.fGenerateDTD, c.generate) << c.children;
    EXPECT_EQ(settings.fDTDInside, c.inside) << c.children;
    EXPECT_EQ(settings.fReferenceDTD, c.reference) << c.children;
    std::string xml;
    auto loaded = RoundTrip(settings, &xml);
    // The text is searched for the saved mode, proving the flags are turned back into one of the
    // four names.
    EXPECT_NE(xml.find("export_dtd_mode=\"" + c.savedMode + "\""), std::string::npos) << xml;
    EXPECT_EQ(loaded->fReferenceDTD, c.reference) << c.children;
    EXPECT_EQ(loaded->fGenerateDTD, c.generate) << c.children;
  }
  IE_Settings settings(0, false);
  // An XSL by reference: the name goes to fXSLToReference and fXSLToApply stays empty.
  settings.LoadSettingsFromBag(
      BagFromXML(Wrap("format=\"XML\"",
                      "<xml_settings export_xsl_mode=\"reference\" export_xsl_name=\"s.xsl\" with_indentation=\"false\" "
                      "encode_picture_as_png=\"false\"/>"))
          .Get());
  EXPECT_TRUE(settings.fUseXSL);
  EXPECT_TRUE(settings.fXSLByReference);
  // Referencing and applying are separate flags; the reference mode leaves applying off.
  EXPECT_FALSE(settings.fApplyXSL);
  EXPECT_EQ(settings.fXSLToReference.ToUTF8(), "s.xsl");
  EXPECT_TRUE(settings.fXSLToApply.IsEmpty());
  auto loaded = RoundTrip(settings);
  EXPECT_TRUE(loaded->fXSLByReference);
  EXPECT_EQ(loaded->fXSLToReference.ToUTF8(), "s.xsl");
  EXPECT_FALSE(loaded->fWithIndentation);
  EXPECT_FALSE(loaded->fEncodePictureAsPNG);
  // Base64 for binaries was never given, so it keeps its default of true through the round trip.
  EXPECT_TRUE(loaded->fEncodeBinaryAsBase64);
  // The text element is written only for the text formats, the XML element only for XML.
  auto bag = NewBag();
  // Saving the XML settings once more, without a round trip, to see which child elements are
  // written.
  settings.SaveSettingsToBag(bag.Get());
  EXPECT_EQ(bag->GetUniqueElement(VString("text_settings")), nullptr);
  EXPECT_NE(bag->GetUniqueElement(VString("xml_settings")), nullptr);
}

TEST(IESettings, SettingsTextThatDoesNotParseGivesNoSettings) {
  // An unclosed root, text that is not XML, and a well-formed document whose root has another
  // name.
  const std::string bad[] = {"<settings-import-export table_no=\"1\">", "not xml at all",
                             "<?xml version=\"1.0\"?><other table_no=\"1\"/>"};
  for (const std::string& xml : bad) {
    auto bag = NewBag();
    EXPECT_NE(IE_Settings::CreateBagFromSettingsBuffer(xml, *bag), kelp::VE_OK) << xml;
    // A refused text leaves the bag as it was, so no key from it (table_no in every case here) is
    // half-loaded.
    EXPECT_TRUE(bag->IsEmpty()) << xml;
  }
}

TEST(IESettings, PlatformsLineEndingsAndEncodings) {
  struct Ending {
    uint8_t platform;
    IE_Delimiter bytes;
    uint8_t used;
  };
  // Each platform's line ending and the number the call returns. Platforms 0 and 1 both give CR
  // and both return 1. Platform 4 leaves the bytes as they were and returns 4.
  for (const Ending& e : {Ending{0, {13, 0, 0, 0}, 1}, Ending{1, {13, 0, 0, 0}, 1}, Ending{2, {13, 10, 0, 0}, 2},
                          Ending{3, {10, 0, 0, 0}, 3}, Ending{4, {7, 7, 0, 0}, 4}}) {
    // The bytes start as {7,7,0,0} so an untouched delimiter is visible, as platform 4 expects.
    IE_Delimiter bytes{7, 7, 0, 0};
    EXPECT_EQ(PlatformToLineEnding(e.platform, bytes), e.used);
    EXPECT_EQ(bytes, e.bytes) << int(e.platform);
    // Mapping the bytes back gives the returned number, so CR maps to 1 and never to 0.
    EXPECT_EQ(LineEndingToPlatform(bytes), e.used == 4 ? 4 : e.used);
  }
  // The same two bytes in the other order are no platform's ending and read as custom.
  EXPECT_EQ(LineEndingToPlatform({10, 13, 0, 0}), kIEPlatform_Custom);

  // format, platform: import, export
  struct Valid {
    uint8_t format, platform;
    bool import, exportOK;
  };
  // Validity differs by direction: format 2 takes platform 0 for import but not for export, and
  // neither direction takes custom platform 4.
  for (const Valid& v : {Valid{0, 4, true, true}, Valid{1, 0, true, true}, Valid{2, 4, false, false},
                         Valid{2, 0, true, false}, Valid{3, 2, true, true}, Valid{6, 0, true, true},
                         Valid{6, 3, true, false}, Valid{6, 4, false, false}, Valid{4, 0, true, true},
                         Valid{4, 1, false, false}, Valid{5, 2, false, false}, Valid{9, 4, true, true}}) {
    EXPECT_EQ(IsPlatformValidForFormat(true, v.format, v.platform), v.import) << int(v.format) << "/" << int(v.platform);
    EXPECT_EQ(IsPlatformValidForFormat(false, v.format, v.platform), v.exportOK)
        << int(v.format) << "/" << int(v.platform);
  }

  struct Encoding {
    uint8_t format;
    bool exporting, choose, visible;
  };
  for (const Encoding& e : {Encoding{0, true, true, true}, Encoding{1, false, true, true}, Encoding{3, true, true, true},
                            Encoding{2, true, false, true}, Encoding{4, false, false, true},
                            Encoding{5, true, false, false}, Encoding{7, true, false, false},
                            Encoding{6, true, true, true}, Encoding{6, false, false, false}}) {
    // Both outputs start at the opposite of the expected value, so the test proves the call writes
    // each of them.
    bool choose = !e.choose, visible = !e.visible;
    // The return value is the same as the "choose" output.
    EXPECT_EQ(GetSettingsEncodingInfo(e.exporting, e.format, &choose, &visible), e.choose) << int(e.format);
    EXPECT_EQ(choose, e.choose) << int(e.format);
    EXPECT_EQ(visible, e.visible) << int(e.format);
  }
}

}  // namespace
