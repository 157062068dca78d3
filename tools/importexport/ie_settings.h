// IE_Settings: everything that describes one import or export (direction, table, file and format,
// delimiters and paddings, XML options, field lists) and the engine that carries it out; the keys of
// its value bag (IEBagKeys), the conversions between the object, the bag and the bag's XML text, and the
// small functions on formats, line-ending platforms and encodings.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_bag.h"

namespace kelp {
class VFile;
class VStream;
}

class IE;
class IE_Field;
class VWindowRecord;
class VDBLanguageContext;
class VStrataTableProxy;

// A delimiter: up to four bytes, used up to the first zero byte; all zero means none.
using IE_Delimiter = std::array<uint8_t, 4>;

// Format numbers (the names are the bag's).
enum : uint8_t {
  kIEFormat_Text = 0,       // "text"
  kIEFormat_FixedText = 1,  // "fixed-text"
  kIEFormat_DIF = 2,        // "DIFF"
  kIEFormat_SYLK = 3,       // "SYLK"
  kIEFormat_DBF = 4,        // "DBF"
  kIEFormat_Q7 = 5,         // "Q7"
  kIEFormat_XML = 6,        // "XML"
  kIEFormat_ODBC = 7,       // "ODBC"
};

// Line-ending platforms.
enum : uint8_t {
  kIEPlatform_Automatic = 0,
  kIEPlatform_Mac = 1,      // 13
  kIEPlatform_Windows = 2,  // 13 10
  kIEPlatform_Unix = 3,     // 10
  kIEPlatform_Custom = 4,   // the record delimiter as typed
};

// Import modes.
enum : int16_t {
  kIEImport_Create = 0,   // add the records
  kIEImport_Replace = 1,  // delete every record of the table first
  kIEImport_Update = 2,   // the record path writes nothing; the bulk path creates the records
};

// The named selection under which the user's current selection waits while every record is exported.
extern const char* const UNLIKELY_USER_SELECTION;

// One target or source of a field: a table field (table and field number 1 or more), or else a
// process variable by name.
class IE_Item : public kelp::VObject {
 public:
  IE_Item(VStrataTableProxy* table, int16_t field, const kelp::VString& variable);

  void Get(VStrataTableProxy*& table, int16_t& field, kelp::VString& variable) const;
  // Whether the item names a field of a table (else a variable).
  bool IsTableField() const { return fTable && fField > 0; }
  VStrataTableProxy* GetTable() const { return fTable; }
  int16_t GetField() const { return fField; }
  const kelp::VString& GetVariable() const { return fVariable; }
  void SetField(VStrataTableProxy* table, int16_t field) {
    fTable = table;
    fField = field;
  }
  // The kind of the table field, 0 when the item names none.
  uint8_t GetType() const;
  // The field's name (with " (length)" when asked and the field has one), or the variable's name.
  // Decorated names are the structure's own names here.
  void GetName(kelp::VString& out, bool decorated, bool withLength) const;
  IE_Item* Clone() const { return new IE_Item(fTable, fField, fVariable); }

 private:
  VStrataTableProxy* fTable;  // borrowed: a proxy lives as long as its structure
  int16_t fField;
  kelp::VString fVariable;
};

// A value map of the bag: names and numbers in order; the number of a name that is absent or unknown is
// the default; the name of a number is its first entry.
struct IEValueMap {
  struct Entry {
    const char* name;
    int32_t value;
  };
  std::vector<Entry> entries;
  int32_t defaultValue;
};

namespace IEBagKeys {
// Top level.
extern const kelp::StBagKeyWithDefault<kelp::sLONG> table_no;
extern const kelp::StBagKeyWithDefault<kelp::VString> table_name;
extern const kelp::StBagKeyWithDefault<kelp::VString> file_path;
extern const kelp::StBagKeyWithDefault<kelp::VString> encoding;
extern const kelp::StBagKeyNoDefault<kelp::VString> format;
extern const kelp::StBagKeyWithDefault<kelp::VString> form_name;
extern const kelp::StBagKeyNoDefault<kelp::VString> char_display_format;
extern const kelp::StBagKeyNoDefault<kelp::VString> platform;
extern const kelp::StBagKeyWithDefault<bool> all_records;
extern const kelp::StBagKeyWithDefault<bool> create_table;
extern const kelp::StBagKeyNoDefault<kelp::VString> import_mode;
extern const kelp::StBagKeyWithDefault<bool> rebuild_indexes;
// Elements.
extern const kelp::VString text_settings;
extern const kelp::VString xml_settings;
extern const kelp::VString field;
// "text_settings".
extern const kelp::StBagKeyNoDefault<kelp::VString> title;
extern const kelp::StBagKeyWithDefault<bool> with_column_title;
extern const kelp::StBagKeyWithDefault<bool> with_line_number;
extern const kelp::StBagKeyWithDefault<bool> with_bom;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> first_imported_line;
extern const kelp::StBagKeyNoDefault<kelp::VString> delimiter_record;
extern const kelp::StBagKeyNoDefault<kelp::VString> delimiter_field;
extern const kelp::StBagKeyNoDefault<kelp::VString> delimiter_file;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> padding_alpha;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> padding_numerical;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> padding_date;
// "xml_settings".
extern const kelp::StBagKeyNoDefault<kelp::VString> export_dtd_mode;
extern const kelp::StBagKeyWithDefault<kelp::VString> export_dtd_name;
extern const kelp::StBagKeyWithDefault<kelp::VString> import_alternate_dtd;
extern const kelp::StBagKeyNoDefault<kelp::VString> export_xsl_mode;
extern const kelp::StBagKeyWithDefault<kelp::VString> export_xsl_name;
extern const kelp::StBagKeyWithDefault<bool> validate_xml;
extern const kelp::StBagKeyWithDefault<bool> replace_spaces;
extern const kelp::StBagKeyWithDefault<bool> encode_picture_as_png;
extern const kelp::StBagKeyWithDefault<bool> encode_binary_as_base64;
extern const kelp::StBagKeyWithDefault<bool> with_indentation;
// "field".
extern const kelp::StBagKeyWithDefault<kelp::sLONG> field_table_no;  // "table_no"
extern const kelp::StBagKeyWithDefault<kelp::sLONG> field_no;
extern const kelp::StBagKeyWithDefault<kelp::VString> name;
extern const kelp::StBagKeyNoDefault<kelp::VString> kind;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> fixed_size;
extern const kelp::StBagKeyWithDefault<kelp::VString> value_format;
extern const kelp::StBagKeyWithDefault<kelp::sLONG> value_format_no;

// The value maps.
extern const IEValueMap kFormatMap;
extern const IEValueMap kPlatformMap;
extern const IEValueMap kCharDisplayMap;
extern const IEValueMap kImportModeMap;
extern const IEValueMap kDTDModeMap;
extern const IEValueMap kXSLModeMap;
extern const IEValueMap kKindMap;
}  // namespace IEBagKeys

// The prefix of Base64 data in XML values.
extern const char* const kXML_HEADER_BASE64;
// The root element of the settings as XML text.
extern const char* const kIESettingsXMLRoot;

class IE_Settings : public kelp::VObject {
 public:
  // The defaults; the field and record delimiters from the process's delimiter variables.
  IE_Settings(int16_t table, bool importing);
  ~IE_Settings() override;
  IE_Settings(const IE_Settings&) = delete;
  IE_Settings& operator=(const IE_Settings&) = delete;

  // --- engines and files (ie_files.cpp); replacing the engine deletes the previous one.
  // The open dialog, then OpenImportIE on the chosen file (not interactive); null when cancelled or
  // when no engine reads the file.
  virtual IE* GetImportIE(VDBLanguageContext* context);
  // A base engine as the placeholder of an export (counting records, holding the fields) when the
  // settings have none; the settings' engine.
  virtual IE* GetExportIE(VDBLanguageContext* context);
  IE* GetIE() const { return fIE; }
  void SetIE(IE* engine);
  // The engine of format on file (retained), without reading a header; false for a format that has
  // no engine here.
  bool NewIEForFormat(VDBLanguageContext* context, kelp::VFile* file, uint8_t format);
  // The engine that reads the settings' file: by its kind, else by letting the engines probe it.
  IE* NewImportIE(VDBLanguageContext* context, bool interactive);
  // Takes file as the import file and finds its engine and columns; false when the file does not exist
  // (an interactive call raises alert 6 and goes on) or no engine reads it.
  bool OpenImportIE(VDBLanguageContext* context, kelp::VFile* file, bool interactive);
  // For formats 0, 1 and 6: a new engine of format on the same file, its header read.
  void ChangeIE(uint8_t format);
  bool GetExportFile(const kelp::VString& path);
  bool GetExportFile(kelp::VFile* file);
  // The save dialog over window (null: none); false when cancelled.
  bool GetExportFileWithDialog(VWindowRecord* window);
  void CloseImportFile();
  void CloseExportFile();
  void GetPath(kelp::VString& out) const;

  // --- bag conversions
  // Loads every key (absent or unknown: the default); false when a bag is given without "format".
  bool LoadSettingsFromBag(const kelp::VValueBag* bag);
  void SaveSettingsToBag(kelp::VValueBag* bag) const;
  void LoadTextSettingsFromBag(const kelp::VValueBag* element);
  void LoadXMLSettingsFromBag(const kelp::VValueBag* element);
  void SaveTextSettingsToBag(kelp::VValueBag* element) const;
  void SaveXMLSettingsToBag(kelp::VValueBag* element) const;
  void SaveFieldsToBag(kelp::VValueBag* bag) const;
  // Build the field lists from the "field" elements. An element naming a table or field (other than
  // field 0, which names a variable) that does not exist is refused: the answer is false and
  // GetRefusedField describes it and IE_Alert (type 17) raises it; the lists are then left as they were.
  virtual bool LoadImportFieldsFromBag(const kelp::VValueBag* bag);
  virtual bool LoadExportFieldsFromBag(const kelp::VValueBag* bag);
  const kelp::VString& GetRefusedField() const { return fRefusedField; }

  // The bag's XML text (UTF-8, root "settings-import-export"), and a bag read from one; a text that does
  // not parse gives the parser's error and an empty bag.
  static std::string BagToXML(const kelp::VValueBag& bag);
  static kelp::VError CreateBagFromSettingsBuffer(std::string_view xml, kelp::VValueBag& outBag);
  // A block of settings bytes (a BLOB given to a command): the settings XML when it begins with
  // "<?xml" (after a byte-order mark), else the binary record of older versions. A new bag that the
  // caller releases, or null when the XML cannot be read (the error is reported). outWhole (may be
  // null) is false when the binary record was refused (its version) or cut short.
  static kelp::VValueBag* CreateBagFromSettingsBuffer(VDBLanguageContext* context, const void* bytes,
                                                      unsigned long size, bool* outWhole = nullptr);
  // Fills bag from the binary record on stream (opened for reading). False for a null stream, an
  // unknown version (alert 14, no keys) or a record cut short (the keys read whole are kept).
  static bool ConvertOldStreamSettingsToBag(VDBLanguageContext* context, kelp::VStream* stream,
                                            kelp::VValueBag* bag);

  // The value maps: name of a number (nothing written when the number has none or bag is null), and
  // number of a name (unknown or absent: the default).
  static void ConvertToBagString(kelp::VValueBag* bag, const kelp::VString& key, const IEValueMap& map,
                                 int32_t value);
  static int32_t ConvertFromBagString(const kelp::VValueBag* bag, const kelp::VString& key, const IEValueMap& map);
  // Delimiters: "13 10" for the bytes 13 10 0 0; nothing for an empty delimiter.
  static void ConvertToBagStringFromDelimiter(kelp::VValueBag* bag, const kelp::VString& key,
                                              const IE_Delimiter& delimiter);
  static IE_Delimiter ConvertBagStringToDelimiter(const kelp::VValueBag* bag, const kelp::VString& key);

  // --- field lists
  void InitBaseFieldList();
  void InitStreamFieldList();
  // A new stream field inserted after `after` (at the end when it is not in the list; at the head for
  // null).
  IE_Field* AddStreamField(uint8_t kind, const kelp::VString& name, int16_t fixedLength, IE_Field* after);
  void AppendBaseField(IE_Field* field);  // takes ownership
  const std::vector<IE_Field*>& GetStreamFields() const { return fStreamFields; }
  const std::vector<IE_Field*>& GetBaseFields() const { return fBaseFields; }
  // The settings' table fields for the stream fields (visibleOnly: no invisible field), and the
  // exportable fields of the table as base fields.
  void DefaultImportFields(bool visibleOnly);
  void DefaultExportFields();
  // There are no form documents yet: the table's fields stand for the form's objects. Both answer
  // false (nothing changed) without a table.
  bool ImportFieldsFromForm(VDBLanguageContext* context);
  bool ExportFieldsFromForm(VDBLanguageContext* context);

  void SetDefaultDelimit();
  // Changes the table; with the all-records member, the user's selection of the old table comes back
  // and the new table's is kept aside while every record is selected.
  void SetTable(int16_t table);
  virtual bool CanUseForm() const { return true; }

  // The proxy of the settings' table; null when none.
  VStrataTableProxy* GetTableProxy() const;

  // --- members (public as the engines and the dialog read and write them directly)
  bool fImporting;
  int16_t fTableNumber;
  uint8_t fFormat = kIEFormat_Text;
  kelp::VString fFormName;
  uint8_t fCharDisplay = 2;
  uint8_t fAlphaPadding = 32;
  uint8_t fNumericPadding = 32;
  uint8_t fDatePadding = 32;
  IE_Delimiter fFieldDelimiter{};
  IE_Delimiter fRecordDelimiter{};
  IE_Delimiter fEOFDelimiter{};
  uint8_t fPlatform = kIEPlatform_Automatic;
  bool fAllRecords = false;
  bool fCreateTable = false;
  bool fHasTitle = false;
  bool fWithColumnTitles = false;
  bool fWithLineNumbers = false;
  int32_t fFirstImportedLine = 1;
  kelp::VString fTitle;
  int16_t fImportMode = kIEImport_Create;
  kelp::VString fTableName;
  kelp::VString fFilePath;
  bool fWithBOM = true;
  kelp::VString fEncoding{"UTF-8"};
  bool fNoDTD = true;
  bool fReplaceSpaces = true;
  bool fGenerateDTD = false;
  bool fDTDInside = false;
  bool fReferenceDTD = false;
  bool fWithIndentation = true;
  kelp::VString fDTDName;
  bool fUseXSL = false;
  bool fXSLByReference = false;
  bool fApplyXSL = false;
  kelp::VString fXSLToApply;
  kelp::VString fXSLToReference;
  bool fEncodeBinaryAsBase64 = true;
  bool fEncodePictureAsPNG = true;
  bool fValidateXML = false;
  bool fHasAlternateDTD = false;
  kelp::VString fAlternateDTD;
  bool fRebuildIndexes = true;
  bool fReportXMLErrors = true;
  kelp::VFile* fFile = nullptr;  // retained

 private:
  // The item an element names; null (fRefusedField set) when it names a table or field that does not
  // exist.
  IE_Item* MakeItemFromElement(const kelp::VValueBag& element);

  IE* fIE = nullptr;  // owned
  std::vector<IE_Field*> fStreamFields;  // owned, in file order
  std::vector<IE_Field*> fBaseFields;    // owned, in output order
  kelp::VString fRefusedField;
};

// One string of the binary settings record: a 32-bit count n (none when below 1), a 32-bit kind (0 bytes
// in the Mac script, 2 UTF-16 units in the stream's byte order), then n characters and a terminator.
// False when the record ends first (or the kind is unknown); nothing beyond the record is read.
bool GetOldboxVStringFromVStream(kelp::VStream* stream, kelp::VString& out);

// --- formats, platforms and encodings
// Writes the line ending of platform (0 is taken as 1; 4 leaves bytes as they are); answers the platform
// used.
uint8_t PlatformToLineEnding(uint8_t platform, IE_Delimiter& bytes);
uint8_t LineEndingToPlatform(const IE_Delimiter& bytes);
bool IsPlatformValidForFormat(bool importing, uint8_t format, uint8_t platform);
// Whether the encoding can be chosen for format; canChoose and visible may be null.
bool GetSettingsEncodingInfo(bool exporting, uint8_t format, bool* canChoose, bool* visible);
// The number of bytes of a delimiter (up to its first zero byte).
int DelimiterLength(const IE_Delimiter& delimiter);
// A new engine of format on settings (its header not read); null for a format without an engine here.
IE* MakeIEForFormat(uint8_t format, IE_Settings* settings, VDBLanguageContext* context);
// The engine of format made on settings with its header read; null when the format has no engine
// here or the engine refuses the file.
IE* CreateImportEngine(uint8_t format, IE_Settings* settings, VDBLanguageContext* context);
// The name the save dialog proposes for an export of format: the localized "My Export" followed by
// the format's extension.
kelp::VString IEExportDefaultName(uint8_t format);
// The save dialog of an export of format, proposing IEExportDefaultName; the chosen file (retained) or
// null.
kelp::VFile* RunIEPutFileDialog(uint8_t format, VWindowRecord* window);
