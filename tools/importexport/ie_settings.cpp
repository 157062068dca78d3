// The settings of one import or export, their value bag and its XML text, and the helpers on formats,
// line-ending platforms and encodings.
#include "tools/importexport/ie_settings.h"

#include <algorithm>
#include <memory>

#include "data/named_selections.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vfile.h"
#include "platform/marlo/vxml_bag.h"
#include "structure/field_attributes.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_field.h"

using kelp::sLONG;
using kelp::VString;
using kelp::VValueBag;

// SetTable uses this name for the named selection that carries the current selection over to the
// new table.
const char* const UNLIKELY_USER_SELECTION = "$q7_export_temporary_selection";
const char* const kXML_HEADER_BASE64 = "data:;base64,";
// Root element of the settings XML, used both to write it and to parse it.
const char* const kIESettingsXMLRoot = "settings-import-export";

// ------------------------------------------------------------------------------------------------
// Bag keys and value maps

namespace IEBagKeys {
// A key with a default gives that default through Get when the bag lacks it. Keys without a
// default are used through GetName and Has.
const kelp::StBagKeyWithDefault<sLONG> table_no("table_no", 0);
const kelp::StBagKeyWithDefault<VString> table_name("table_name", VString());
const kelp::StBagKeyWithDefault<VString> file_path("file_path", VString());
const kelp::StBagKeyWithDefault<VString> encoding("encoding", VString());
const kelp::StBagKeyNoDefault<VString> format("format");
const kelp::StBagKeyWithDefault<VString> form_name("form_name", VString());
const kelp::StBagKeyNoDefault<VString> char_display_format("char_display_format");
const kelp::StBagKeyNoDefault<VString> platform("platform");
const kelp::StBagKeyWithDefault<bool> all_records("all_records", false);
const kelp::StBagKeyWithDefault<bool> create_table("create_table", false);
const kelp::StBagKeyNoDefault<VString> import_mode("import_mode");
// Missing from the bag means true: indexes are rebuilt unless the bag says otherwise.
const kelp::StBagKeyWithDefault<bool> rebuild_indexes("rebuild_indexes", true);
const VString text_settings("text_settings");
const VString xml_settings("xml_settings");
const VString field("field");
const kelp::StBagKeyNoDefault<VString> title("title");
const kelp::StBagKeyWithDefault<bool> with_column_title("with_column_title", false);
const kelp::StBagKeyWithDefault<bool> with_line_number("with_line_number", false);
// Missing from the bag means true, so a byte-order mark is written unless the bag says otherwise.
const kelp::StBagKeyWithDefault<bool> with_bom("with_bom", true);
// Missing from the bag means 1, the first line of the file.
const kelp::StBagKeyWithDefault<sLONG> first_imported_line("first_imported_line", 1);
const kelp::StBagKeyNoDefault<VString> delimiter_record("delimiter_record");
const kelp::StBagKeyNoDefault<VString> delimiter_field("delimiter_field");
const kelp::StBagKeyNoDefault<VString> delimiter_file("delimiter_file");
const kelp::StBagKeyWithDefault<sLONG> padding_alpha("padding_alpha", 0);
const kelp::StBagKeyWithDefault<sLONG> padding_numerical("padding_numerical", 0);
const kelp::StBagKeyWithDefault<sLONG> padding_date("padding_date", 0);
const kelp::StBagKeyNoDefault<VString> export_dtd_mode("export_dtd_mode");
const kelp::StBagKeyWithDefault<VString> export_dtd_name("export_dtd_name", VString());
const kelp::StBagKeyWithDefault<VString> import_alternate_dtd("import_alternate_dtd", VString());
const kelp::StBagKeyNoDefault<VString> export_xsl_mode("export_xsl_mode");
const kelp::StBagKeyWithDefault<VString> export_xsl_name("export_xsl_name", VString());
const kelp::StBagKeyWithDefault<bool> validate_xml("validate_xml", false);
const kelp::StBagKeyWithDefault<bool> replace_spaces("replace_spaces", true);
const kelp::StBagKeyWithDefault<bool> encode_picture_as_png("encode_picture_as_png", true);
const kelp::StBagKeyWithDefault<bool> encode_binary_as_base64("encode_binary_as_base64", true);
const kelp::StBagKeyWithDefault<bool> with_indentation("with_indentation", true);
// Uses the same name "table_no" as table_no, but is set only on field elements.
const kelp::StBagKeyWithDefault<sLONG> field_table_no("table_no", 0);
const kelp::StBagKeyWithDefault<sLONG> field_no("field_no", 0);
const kelp::StBagKeyWithDefault<VString> name("name", VString());
const kelp::StBagKeyNoDefault<VString> kind("kind");
const kelp::StBagKeyWithDefault<sLONG> fixed_size("fixed_size", 0);
const kelp::StBagKeyWithDefault<VString> value_format("value_format", VString());
const kelp::StBagKeyWithDefault<sLONG> value_format_no("value_format_no", 0);

// Each map pairs names with values and has a default, which is returned for a missing or unknown
// name. The legacy reader relies on these numbers; for example, 7 is ODBC.
const IEValueMap kFormatMap{{{"text", 0},
                             {"fixed-text", 1},
                             {"DIFF", 2},
                             {"SYLK", 3},
                             {"DBF", 4},
                             {"Q7", 5},
                             {"XML", 6},
                             {"ODBC", 7}},
                            0};
// "win" and "windows" both read as 2. When writing, the first match, "win", is the one used.
const IEValueMap kPlatformMap{
    {{"automatic", 0}, {"custom", 4}, {"mac", 1}, {"win", 2}, {"windows", 2}, {"unix", 3}}, 0};
// The default is 2, "decimal".
const IEValueMap kCharDisplayMap{{{"character", 1}, {"decimal", 2}, {"hexa", 3}}, 2};
// The values are not in list order: "update" is 2 and "replace" is 1.
const IEValueMap kImportModeMap{{{"create", 0}, {"update", 2}, {"replace", 1}}, 0};
const IEValueMap kDTDModeMap{{{"none", 0}, {"generate-inside", 1}, {"generate-outside", 2}, {"reference", 3}}, 0};
const IEValueMap kXSLModeMap{{{"none", 0}, {"apply", 1}, {"reference", 2}}, 0};
// Values are the kinds that GetFieldKind returns. An unknown name loads as 0, "alpha".
const IEValueMap kKindMap{{{"alpha", 0},
                           {"text", 2},
                           {"date", 4},
                           {"time", 11},
                           {"boolean", 6},
                           {"int16", 8},
                           {"int32", 9},
                           {"int64", 25},
                           {"real", 1},
                           {"float", 35},
                           {"blob", 30},
                           {"picture", 3},
                           {"object", 38}},
                          0};
}  // namespace IEBagKeys

namespace {

VQ7Database* ApplicationDatabase() { return VQ7Database::GetApplicationDatabase(); }

// A padding or delimiter byte read from the bag: the number when present and 0..255, else 0.
uint8_t ReadByte(const kelp::StBagKeyWithDefault<sLONG>& key, const VValueBag* bag) {
  sLONG value = key.Get(bag);
  // For example, 42 gives 42, while 300 or -1 gives 0.
  return (value >= 0 && value < 256) ? uint8_t(value) : 0;
}

// The process's field and record delimiters (9 and 13 without a process).
void ProcessDelimiters(IE_Delimiter& field, IE_Delimiter& record) {
  uint16_t f = 9, r = 13;
  // The context may be null; the defaults then stay.
  if (VDBLanguageContext* context = GetProcessLanguageContext(ApplicationDatabase())) context->GetImportDelimiters(&f, &r);
  // Only the low byte is kept, so each delimiter is a single byte.
  field = {uint8_t(f), 0, 0, 0};
  record = {uint8_t(r), 0, 0, 0};
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// IE_Item

IE_Item::IE_Item(VStrataTableProxy* table, int16_t field, const VString& variable)
    : fTable(table), fField(field), fVariable(variable) {}

void IE_Item::Get(VStrataTableProxy*& table, int16_t& field, VString& variable) const {
  table = fTable;
  field = fField;
  variable = fVariable;
}

// Variables answer kind 0.
uint8_t IE_Item::GetType() const {
  if (!IsTableField()) return 0;
  return VStrataTableProxy::GetFieldKind(fTable, fField, nullptr, false);
}

// For a variable, this is its name. For a field, the length is appended only when asked for and
// positive; for example, "Name (20)". The decorated flag is ignored.
void IE_Item::GetName(VString& out, bool /*decorated*/, bool withLength) const {
  out.Clear();
  if (!IsTableField()) {
    out = fVariable;
    return;
  }
  VStrataTableProxy::GetFieldName(fTable, fField, out);
  kelp::sWORD length = 0;
  VStrataTableProxy::GetFieldKind(fTable, fField, &length, false);
  if (withLength && length > 0) out.AppendUTF8(" (").AppendLong(length).AppendUTF8(")");
}

// ------------------------------------------------------------------------------------------------
// Construction and lists

IE_Settings::IE_Settings(int16_t table, bool importing) : fImporting(importing), fTableNumber(table) {
  // A new settings object starts with the process's delimiters.
  ProcessDelimiters(fFieldDelimiter, fRecordDelimiter);
}

// The settings own both field lists and the engine, so these are deleted here and the file is
// released.
IE_Settings::~IE_Settings() {
  InitBaseFieldList();
  InitStreamFieldList();
  delete fIE;
  if (fFile) fFile->Release();
}

void IE_Settings::SetIE(IE* engine) {
  // Passing the engine already held is a no-op, so it is not deleted while still in use.
  if (engine == fIE) return;
  delete fIE;
  fIE = engine;
}

void IE_Settings::InitBaseFieldList() {
  for (IE_Field* field : fBaseFields) delete field;
  fBaseFields.clear();
}

void IE_Settings::InitStreamFieldList() {
  for (IE_Field* field : fStreamFields) delete field;
  fStreamFields.clear();
}

// A null after inserts at the front, and an after that is not in the list appends at the end. For
// example, with [a, b] and after a, the list becomes [a, new, b].
IE_Field* IE_Settings::AddStreamField(uint8_t kind, const VString& name, int16_t fixedLength, IE_Field* after) {
  auto* field = new IE_StreamField(kind, name, fixedLength, fIE);
  if (!after) {
    fStreamFields.insert(fStreamFields.begin(), field);
    return field;
  }
  auto it = std::find(fStreamFields.begin(), fStreamFields.end(), after);
  fStreamFields.insert(it == fStreamFields.end() ? it : it + 1, field);
  return field;
}

void IE_Settings::AppendBaseField(IE_Field* field) { fBaseFields.push_back(field); }

// The end-of-file delimiter is cleared, and the field and record delimiters go back to the
// process's.
void IE_Settings::SetDefaultDelimit() {
  fEOFDelimiter = {};
  ProcessDelimiters(fFieldDelimiter, fRecordDelimiter);
}

VStrataTableProxy* IE_Settings::GetTableProxy() const {
  VQ7Database* database = ApplicationDatabase();
  // Null for table 0 or below, or when there is no database.
  return database && fTableNumber > 0 ? database->GetCritHandle(fTableNumber) : nullptr;
}

void IE_Settings::SetTable(int16_t table) {
  // Only exporting all records with an engine moves a selection.
  if (!fAllRecords || !fIE) {
    fTableNumber = table;
    return;
  }
  VDBLanguageContext* context = fIE->GetLanguageContext();
  // The named selection is used while fTableNumber still holds the old table, and moved once it
  // holds the new one. The engine then selects all records.
  sel_useselect(context, VString(UNLIKELY_USER_SELECTION), false);
  fTableNumber = table;
  sel_moveselect(context, VString(UNLIKELY_USER_SELECTION), table);
  fIE->IE_Q7_SelectAll();
}

// ------------------------------------------------------------------------------------------------
// Value maps and delimiters

void IE_Settings::ConvertToBagString(VValueBag* bag, const VString& key, const IEValueMap& map, int32_t value) {
  // The first entry with a matching value wins. No match writes nothing, so a key already in the
  // bag keeps its old value.
  if (!bag) return;
  for (const IEValueMap::Entry& entry : map.entries) {
    if (entry.value == value) {
      bag->SetAttribute(key, VString(entry.name));
      return;
    }
  }
}

int32_t IE_Settings::ConvertFromBagString(const VValueBag* bag, const VString& key, const IEValueMap& map) {
  VString text;
  // A missing key or an unmatched name gives the map's default. For example, "Win" does not match
  // "win" and gives 0, "automatic".
  if (!bag || !bag->GetString(key, text)) return map.defaultValue;
  for (const IEValueMap::Entry& entry : map.entries) {
    // Names are plain ASCII: compared code unit by code unit.
    if (text == VString(entry.name)) return entry.value;
  }
  return map.defaultValue;
}

void IE_Settings::ConvertToBagStringFromDelimiter(VValueBag* bag, const VString& key, const IE_Delimiter& delimiter) {
  // A delimiter starting with a zero byte writes no key. Otherwise the bytes before the first zero
  // are joined by single spaces, so {13, 10, 0, 0} gives "13 10".
  if (!bag || delimiter[0] == 0) return;
  VString text;
  for (uint8_t byte : delimiter) {
    if (byte == 0) break;
    if (!text.IsEmpty()) text.AppendUniChar(' ');
    text.AppendLong(byte);
  }
  bag->SetAttribute(key, text);
}

IE_Delimiter IE_Settings::ConvertBagStringToDelimiter(const VValueBag* bag, const VString& key) {
  IE_Delimiter out{};
  VString text;
  if (!bag || !bag->GetString(key, text)) return out;
  std::string bytes = text.ToUTF8();
  size_t begin = bytes.find_first_not_of(" \t\r\n");
  size_t end = bytes.find_last_not_of(" \t\r\n");
  // Text that is all blank becomes empty, and then gives a zero delimiter.
  bytes = begin == std::string::npos ? std::string() : bytes.substr(begin, end - begin + 1);
  // Up to four numbers separated by single spaces, the last one running to the end of the text.
  size_t position = 0;
  for (int n = 0; n < 4 && position <= bytes.size(); ++n) {
    size_t space = n < 3 ? bytes.find(' ', position) : std::string::npos;
    std::string number = bytes.substr(position, space == std::string::npos ? std::string::npos : space - position);
    long value = 0;
    // More than 9 digits counts as no number, which keeps stol from overflowing.
    bool digits = !number.empty() && number.size() <= 9 &&
                  std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) value = std::stol(number);
    // Values of 256 or more become 0. For example, " 13 10 " gives {13, 10, 0, 0}, and "13  10"
    // gives an empty second number, so 0.
    out[size_t(n)] = (digits && value < 256) ? uint8_t(value) : 0;
    if (space == std::string::npos) break;
    position = space + 1;
  }
  // The delimiter ends at its first zero byte.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == 0) {
      // For example, "0 10" first gives {0, 10, 0, 0}, and then all four bytes become zero.
      std::fill(out.begin() + long(i), out.end(), 0);
      break;
    }
  }
  return out;
}

// ------------------------------------------------------------------------------------------------
// Loading from a bag

bool IE_Settings::LoadSettingsFromBag(const VValueBag* bag) {
  using namespace IEBagKeys;
  fTableNumber = int16_t(table_no.Get(bag));
  fTableName = table_name.Get(bag);
  fFilePath = file_path.Get(bag);
  fEncoding = encoding.Get(bag);
  fFormat = uint8_t(ConvertFromBagString(bag, format.GetName(), kFormatMap));
  fFormName = form_name.Get(bag);
  fCharDisplay = uint8_t(ConvertFromBagString(bag, char_display_format.GetName(), kCharDisplayMap));
  fPlatform = uint8_t(ConvertFromBagString(bag, platform.GetName(), kPlatformMap));
  fAllRecords = all_records.Get(bag);
  fCreateTable = create_table.Get(bag);
  fImportMode = int16_t(ConvertFromBagString(bag, import_mode.GetName(), kImportModeMap));
  fRebuildIndexes = rebuild_indexes.Get(bag);
  // Missing encodings default to IBM437 for DIF and DBF, and to UTF-8 for every other format.
  if (fEncoding.IsEmpty())
    fEncoding = VString((fFormat == kIEFormat_DIF || fFormat == kIEFormat_DBF) ? "IBM437" : "UTF-8");
  // A missing sub-element is passed as null to the loaders below.
  LoadTextSettingsFromBag(bag ? bag->GetUniqueElement(text_settings) : nullptr);
  LoadXMLSettingsFromBag(bag ? bag->GetUniqueElement(xml_settings) : nullptr);
  // Settings that do not say their format are not settings of an import or export: the defaults are
  // loaded, and the caller is told.
  return !bag || format.Has(bag);
}

void IE_Settings::LoadTextSettingsFromBag(const VValueBag* element) {
  using namespace IEBagKeys;
  // Get reports whether the title is present. The title is cleared when it is absent.
  fHasTitle = title.Get(element, fTitle);
  if (!fHasTitle) fTitle.Clear();
  fWithColumnTitles = with_column_title.Get(element);
  fWithLineNumbers = with_line_number.Get(element);
  fFirstImportedLine = first_imported_line.Get(element);
  fWithBOM = with_bom.Get(element);
  // A missing delimiter key gives an all-zero delimiter, not the process's delimiter.
  fRecordDelimiter = ConvertBagStringToDelimiter(element, delimiter_record.GetName());
  fFieldDelimiter = ConvertBagStringToDelimiter(element, delimiter_field.GetName());
  fEOFDelimiter = ConvertBagStringToDelimiter(element, delimiter_file.GetName());
  fAlphaPadding = ReadByte(padding_alpha, element);
  fNumericPadding = ReadByte(padding_numerical, element);
  fDatePadding = ReadByte(padding_date, element);
}

void IE_Settings::LoadXMLSettingsFromBag(const VValueBag* element) {
  using namespace IEBagKeys;
  int32_t dtdMode = ConvertFromBagString(element, export_dtd_mode.GetName(), kDTDModeMap);
  // Mode 0 means no DTD, 1 and 2 mean generate, 1 means inside, and 3 means reference.
  fNoDTD = dtdMode == 0;
  fGenerateDTD = dtdMode == 1 || dtdMode == 2;
  fDTDInside = dtdMode == 1;
  fReferenceDTD = dtdMode == 3;
  fDTDName = export_dtd_name.Get(element);
  if (fDTDName.IsEmpty() && fReferenceDTD) {
    // A reference to no DTD is no DTD at all.
    fReferenceDTD = false;
    fNoDTD = true;
  }
  fAlternateDTD = import_alternate_dtd.Get(element);
  // An alternate DTD counts as present only when its name is non-empty.
  fHasAlternateDTD = !fAlternateDTD.IsEmpty();
  int32_t xslMode = ConvertFromBagString(element, export_xsl_mode.GetName(), kXSLModeMap);
  VString xslName = export_xsl_name.Get(element);
  fUseXSL = xslMode != 0;
  fApplyXSL = xslMode == 1;
  fXSLByReference = xslMode == 2;
  // The one XSL name is stored in the slot for its mode, and the other slot is cleared.
  fXSLToApply = xslMode == 1 ? xslName : VString();
  fXSLToReference = xslMode == 2 ? xslName : VString();
  fReplaceSpaces = replace_spaces.Get(element);
  fValidateXML = validate_xml.Get(element);
  fEncodePictureAsPNG = encode_picture_as_png.Get(element);
  fEncodeBinaryAsBase64 = encode_binary_as_base64.Get(element);
  fWithIndentation = with_indentation.Get(element);
}

// ------------------------------------------------------------------------------------------------
// Saving to a bag

void IE_Settings::SaveSettingsToBag(VValueBag* bag) const {
  using namespace IEBagKeys;
  if (!bag) return;
  bag->SetAttribute(table_no.GetName(), sLONG(fTableNumber));
  bag->SetAttribute(table_name.GetName(), fTableName);
  bag->SetAttribute(file_path.GetName(), fFilePath);
  bag->SetAttribute(encoding.GetName(), fEncoding);
  ConvertToBagString(bag, format.GetName(), kFormatMap, fFormat);
  bag->SetAttribute(form_name.GetName(), fFormName);
  ConvertToBagString(bag, char_display_format.GetName(), kCharDisplayMap, fCharDisplay);
  ConvertToBagString(bag, platform.GetName(), kPlatformMap, fPlatform);
  // An export writes only all_records. An import writes only the create, mode and rebuild keys.
  if (!fImporting) {
    bag->SetAttribute(all_records.GetName(), fAllRecords);
  } else {
    bag->SetAttribute(create_table.GetName(), fCreateTable);
    ConvertToBagString(bag, import_mode.GetName(), kImportModeMap, fImportMode);
    bag->SetAttribute(rebuild_indexes.GetName(), fRebuildIndexes);
  }
  // Text settings are written only for text and fixed-length text, and XML settings only for XML.
  if (fFormat == kIEFormat_Text || fFormat == kIEFormat_FixedText) {
    auto element = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    SaveTextSettingsToBag(element.Get());
    bag->AddElement(text_settings, element.Get());
  }
  if (fFormat == kIEFormat_XML) {
    auto element = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    SaveXMLSettingsToBag(element.Get());
    bag->AddElement(xml_settings, element.Get());
  }
  SaveFieldsToBag(bag);
}

void IE_Settings::SaveTextSettingsToBag(VValueBag* element) const {
  using namespace IEBagKeys;
  if (!element) return;
  // An export writes title, column, line-number and byte-order-mark keys. An import writes only
  // the first imported line. Both write the delimiters.
  if (!fImporting) {
    if (fHasTitle) element->SetAttribute(title.GetName(), fTitle);
    element->SetAttribute(with_column_title.GetName(), fWithColumnTitles);
    element->SetAttribute(with_line_number.GetName(), fWithLineNumbers);
    element->SetAttribute(with_bom.GetName(), fWithBOM);
  } else {
    element->SetAttribute(first_imported_line.GetName(), sLONG(fFirstImportedLine));
  }
  ConvertToBagStringFromDelimiter(element, delimiter_record.GetName(), fRecordDelimiter);
  ConvertToBagStringFromDelimiter(element, delimiter_field.GetName(), fFieldDelimiter);
  ConvertToBagStringFromDelimiter(element, delimiter_file.GetName(), fEOFDelimiter);
  // Padding is written only for fixed-length text, and only when it is nonzero.
  if (fFormat == kIEFormat_FixedText) {
    if (fAlphaPadding) element->SetAttribute(padding_alpha.GetName(), sLONG(fAlphaPadding));
    if (fNumericPadding) element->SetAttribute(padding_numerical.GetName(), sLONG(fNumericPadding));
    if (fDatePadding) element->SetAttribute(padding_date.GetName(), sLONG(fDatePadding));
  }
}

void IE_Settings::SaveXMLSettingsToBag(VValueBag* element) const {
  using namespace IEBagKeys;
  if (!element) return;
  // An import writes only the alternate DTD and the validation flag.
  if (fImporting) {
    if (fHasAlternateDTD) element->SetAttribute(import_alternate_dtd.GetName(), fAlternateDTD);
    element->SetAttribute(validate_xml.GetName(), fValidateXML);
    return;
  }
  // This mirrors LoadXMLSettingsFromBag, with noDTD checked first. For example, generate without
  // inside saves as 2 and loads back the same.
  int32_t dtdMode = 0;
  if (!fNoDTD) {
    if (fGenerateDTD && fDTDInside) dtdMode = 1;
    else if (fGenerateDTD) dtdMode = 2;
    else if (fReferenceDTD) dtdMode = 3;
  }
  ConvertToBagString(element, export_dtd_mode.GetName(), kDTDModeMap, dtdMode);
  // A DTD name is written only for modes that name a file.
  if (dtdMode == 2 || dtdMode == 3) element->SetAttribute(export_dtd_name.GetName(), fDTDName);
  int32_t xslMode = !fUseXSL ? 0 : fApplyXSL ? 1 : fXSLByReference ? 2 : 0;
  ConvertToBagString(element, export_xsl_mode.GetName(), kXSLModeMap, xslMode);
  if (xslMode == 1) element->SetAttribute(export_xsl_name.GetName(), fXSLToApply);
  if (xslMode == 2) element->SetAttribute(export_xsl_name.GetName(), fXSLToReference);
  element->SetAttribute(replace_spaces.GetName(), fReplaceSpaces);
  element->SetAttribute(encode_picture_as_png.GetName(), fEncodePictureAsPNG);
  element->SetAttribute(encode_binary_as_base64.GetName(), fEncodeBinaryAsBase64);
  element->SetAttribute(with_indentation.GetName(), fWithIndentation);
}

void IE_Settings::SaveFieldsToBag(VValueBag* bag) const {
  using namespace IEBagKeys;
  // Nothing is written without a table or an engine.
  if (!bag || fTableNumber == 0 || !fIE) return;
  // An import writes the stream fields, and an export writes the base fields, in list order.
  for (IE_Field* f : fImporting ? fStreamFields : fBaseFields) {
    auto element = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    VStrataTableProxy* table = nullptr;
    int16_t fieldNumber = 0;
    VString variable;
    f->Get(table, fieldNumber, variable);
    bool tableField = f->GetLinkItem() && f->GetLinkItem()->IsTableField();
    if (tableField) {
      element->SetAttribute(field_table_no.GetName(), sLONG(table->GetTableNumber()));
      element->SetAttribute(field_no.GetName(), sLONG(fieldNumber));
    }
    // The name is written for every field, even when it is empty.
    element->SetAttribute(name.GetName(), variable);
    uint8_t kindValue = f->GetKind();
    int16_t length = f->GetFxLen();
    // For a table field on import, the kind and length come from the table's declared field, not
    // from the column.
    if (fImporting && tableField) {
      kelp::sWORD declared = 0;
      kindValue = VStrataTableProxy::GetFieldKind(table, fieldNumber, &declared, false);
      length = declared;
    }
    ConvertToBagString(element.Get(), kind.GetName(), kKindMap, kindValue);
    // A fixed size is written only when it is nonzero and the format is fixed-length text.
    if (length != 0 && fFormat == kIEFormat_FixedText) element->SetAttribute(fixed_size.GetName(), sLONG(length));
    element->SetAttribute(value_format.GetName(), f->GetDisplayFormat());
    element->SetAttribute(value_format_no.GetName(), sLONG(f->GetDisplayFormatNumber()));
    bag->AddElement(field, element.Get());
  }
}

// ------------------------------------------------------------------------------------------------
// Field lists from a bag

IE_Item* IE_Settings::MakeItemFromElement(const VValueBag& element) {
  using namespace IEBagKeys;
  sLONG tableNumber = field_table_no.Get(&element);
  sLONG fieldNumber = field_no.Get(&element);
  VString variable = name.Get(&element);
  // Field 0 names a variable, whatever the table.
  if (fieldNumber == 0) return new IE_Item(nullptr, 0, variable);
  VQ7Database* database = ApplicationDatabase();
  VStrataTableProxy* table = nullptr;
  // Table numbers outside 1 to the last table leave the table null, and the element is then
  // refused.
  if (database && tableNumber >= 1 && tableNumber <= database->GetLastTableNo())
    table = database->GetCritHandle(int16_t(tableNumber));
  if (table && fieldNumber >= 1 && fieldNumber <= table->CountFields() && table->IsFieldValid(int16_t(fieldNumber)))
    return new IE_Item(table, int16_t(fieldNumber), VString());
  // A typo must not turn into a process variable that silently receives the data.
  fRefusedField = VString("table ");
  fRefusedField.AppendLong(tableNumber).AppendUTF8(", field ").AppendLong(fieldNumber);
  IE_Alert(kIEAlert_UnknownField, kelp::VE_OK, fRefusedField);
  return nullptr;
}

namespace {

// What a "field" element sets besides its item.
void ApplyElement(IE_Field& field, const VValueBag& element, bool withKind) {
  using namespace IEBagKeys;
  // A missing fixed_size sets 0, which LoadImportFieldsFromBag undoes afterwards.
  if (withKind) field.SetKind(uint8_t(IE_Settings::ConvertFromBagString(&element, kind.GetName(), kKindMap)));
  field.SetFxLen(int16_t(fixed_size.Get(&element)));
  field.SetDisplayFormat(value_format.Get(&element));
  field.SetDisplayFormatNumber(int16_t(value_format_no.Get(&element)));
}

}  // namespace

bool IE_Settings::LoadImportFieldsFromBag(const VValueBag* bag) {
  fRefusedField.Clear();
  const kelp::VBagArray* elements = bag ? bag->GetElements(IEBagKeys::field) : nullptr;
  // With no field elements, the fields stay as they are and the load succeeds.
  if (!elements) return true;
  // Every element is checked before anything changes: a refused element leaves the fields as they were.
  std::vector<std::unique_ptr<IE_Item>> items;
  for (const auto& element : *elements) {
    IE_Item* item = MakeItemFromElement(*element);
    if (!item) return false;
    items.emplace_back(item);
  }
  // Element i is paired with stream field i, and fields are appended when there are fewer of them.
  // Stream fields past the last element keep their links.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i >= fStreamFields.size())
      AddStreamField(0, VString(), 0, fStreamFields.empty() ? nullptr : fStreamFields.back());
    IE_Field* field = fStreamFields[i];
    const VValueBag& element = *(*elements)[i];
    // A column's width measured in the file stays unless the element gives another.
    int16_t measured = field->GetFxLen();
    ApplyElement(*field, element, true);
    if (!IEBagKeys::fixed_size.Has(&element)) field->SetFxLen(measured);
    field->SetLinkItem(items[i].get(), false);
  }
  return true;
}

bool IE_Settings::LoadExportFieldsFromBag(const VValueBag* bag) {
  fRefusedField.Clear();
  const kelp::VBagArray* elements = bag ? bag->GetElements(IEBagKeys::field) : nullptr;
  if (!elements) return true;
  // Fields are built first and appended only when every element is accepted. Existing base fields
  // are kept and the new ones are added after them.
  std::vector<IE_Field*> fields;
  for (const auto& bagElement : *elements) {
    const VValueBag& element = *bagElement;
    IE_Item* item = MakeItemFromElement(element);
    if (!item) {
      // On a refusal, the fields built so far are deleted.
      for (IE_Field* field : fields) delete field;
      return false;
    }
    IE_Field* field = item->IsTableField() ? static_cast<IE_Field*>(new IE_CritField(item, fIE))
                                           : static_cast<IE_Field*>(new IE_VarField(item, fIE));
    ApplyElement(*field, element, true);
    fields.push_back(field);
  }
  fBaseFields.insert(fBaseFields.end(), fields.begin(), fields.end());
  return true;
}

// ------------------------------------------------------------------------------------------------
// Default field lists

namespace {

bool ImportableKind(uint8_t kind) {
  switch (kind) {
    // These are the kinds a table field may have and still be linked on import. Kinds 3, 10, 30
    // and 38 are importable but not exportable.
    case 0: case 1: case 2: case 3: case 4: case 6: case 8: case 9: case 10: case 11: case 25: case 30: case 35:
    case 38:
      return true;
    default:
      return false;
  }
}

bool ExportableKind(uint8_t kind) {
  switch (kind) {
    case 0: case 1: case 2: case 4: case 6: case 8: case 9: case 11: case 25: case 35:
      return true;
    default:
      return false;
  }
}

}  // namespace

void IE_Settings::DefaultImportFields(bool visibleOnly) {
  VStrataTableProxy* table = GetTableProxy();
  if (!table) return;
  size_t next = 0;
  // Stops when the table's fields or the stream fields run out.
  for (kelp::sWORD n = 1; n <= table->CountFields() && next < fStreamFields.size(); ++n) {
    if (!table->IsFieldValid(n)) continue;
    if (visibleOnly && !IsFieldVisible(table, n)) continue;
    uint8_t kind = VStrataTableProxy::GetFieldKind(table, n, nullptr, false);
    // A field whose kind cannot be imported is given a variable item with field 0. The column
    // still takes it, so later columns stay aligned with later fields.
    IE_Item item(ImportableKind(kind) ? table : nullptr, ImportableKind(kind) ? n : 0, VString());
    fStreamFields[next++]->SetLinkItem(&item, false);
  }
}

// Appends one field for each valid field of an exportable kind, in the order GetValidFields gives,
// without clearing existing base fields.
void IE_Settings::DefaultExportFields() {
  VStrataTableProxy* table = GetTableProxy();
  if (!table) return;
  std::vector<kelp::sWORD> numbers;
  table->GetValidFields(numbers);
  for (kelp::sWORD n : numbers) {
    uint8_t kind = VStrataTableProxy::GetFieldKind(table, n, nullptr, false);
    if (!ExportableKind(kind)) continue;
    AppendBaseField(new IE_CritField(new IE_Item(table, n, VString()), fIE));
  }
}

bool IE_Settings::ImportFieldsFromForm(VDBLanguageContext* /*context*/) {
  // No form documents exist yet: the form's field objects are the table's visible fields.
  if (!GetTableProxy()) return false;
  DefaultImportFields(true);
  return true;
}

bool IE_Settings::ExportFieldsFromForm(VDBLanguageContext* /*context*/) {
  if (!GetTableProxy()) return false;
  DefaultExportFields();
  return true;
}

// ------------------------------------------------------------------------------------------------
// XML text

std::string IE_Settings::BagToXML(const VValueBag& bag) { return kelp::WriteBagToXML(bag, VString(kIESettingsXMLRoot)); }

kelp::VError IE_Settings::CreateBagFromSettingsBuffer(std::string_view xml, VValueBag& outBag) {
  // Returns the parser's error, with the root name checked against kIESettingsXMLRoot.
  return kelp::LoadBagFromXML(xml, VString("settings"), VString(kIESettingsXMLRoot), outBag);
}

// ------------------------------------------------------------------------------------------------
// Formats, platforms and encodings

uint8_t PlatformToLineEnding(uint8_t platform, IE_Delimiter& bytes) {
  // Automatic is treated as Mac, and the returned platform says so. Custom and unknown platforms
  // leave the bytes untouched.
  if (platform == kIEPlatform_Automatic) platform = kIEPlatform_Mac;
  switch (platform) {
    case kIEPlatform_Mac: bytes = {13, 0, 0, 0}; break;
    case kIEPlatform_Windows: bytes = {13, 10, 0, 0}; break;
    case kIEPlatform_Unix: bytes = {10, 0, 0, 0}; break;
    default: break;
  }
  return platform;
}

uint8_t LineEndingToPlatform(const IE_Delimiter& bytes) {
  // Any other sequence, for example {10, 13, 0, 0}, gives custom.
  if (bytes == IE_Delimiter{13, 0, 0, 0}) return kIEPlatform_Mac;
  if (bytes == IE_Delimiter{13, 10, 0, 0}) return kIEPlatform_Windows;
  if (bytes == IE_Delimiter{10, 0, 0, 0}) return kIEPlatform_Unix;
  return kIEPlatform_Custom;
}

bool IsPlatformValidForFormat(bool importing, uint8_t format, uint8_t platform) {
  // DIF and SYLK imports accept any platform except custom, and their exports need Mac, Windows or
  // Unix. XML exports need automatic. DBF, Q7 and ODBC always need automatic. Other formats accept
  // any platform.
  switch (format) {
    case kIEFormat_DIF:
    case kIEFormat_SYLK:
      return importing ? platform != kIEPlatform_Custom : (platform >= kIEPlatform_Mac && platform <= kIEPlatform_Unix);
    case kIEFormat_XML:
      return importing ? platform != kIEPlatform_Custom : platform == kIEPlatform_Automatic;
    case kIEFormat_DBF:
    case kIEFormat_Q7:
    case kIEFormat_ODBC:
      return platform == kIEPlatform_Automatic;
    default:
      return true;
  }
}

bool GetSettingsEncodingInfo(bool exporting, uint8_t format, bool* canChoose, bool* visible) {
  bool choose = false, show = false;
  // DIF and DBF show their encoding but do not let it be chosen. XML allows choosing only on
  // export. The answer is whether it can be chosen.
  switch (format) {
    case kIEFormat_Text: case kIEFormat_FixedText: case kIEFormat_SYLK: choose = show = true; break;
    case kIEFormat_DIF: case kIEFormat_DBF: show = true; break;
    case kIEFormat_XML: choose = show = exporting; break;
    default: break;
  }
  if (canChoose) *canChoose = choose;
  if (visible) *visible = show;
  return choose;
}

int DelimiterLength(const IE_Delimiter& delimiter) {
  int n = 0;
  while (n < 4 && delimiter[size_t(n)] != 0) ++n;
  return n;
}
