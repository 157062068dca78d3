// Settings handed over as a block of bytes: the settings XML, or the binary record older versions wrote
// (versions 1 to 3, in either byte order), read field by field into the settings bag.
#include <memory>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtext_converters.h"
#include "structure/form_list.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "language/runtime/language_context.h"
#include "language/runtime/operators.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_settings.h"

using kelp::sLONG;
using kelp::VString;
using kelp::VValueBag;

// Returns true with an empty string when the count is below 1, and false only when a read fails or
// the record is damaged or cut short. A count of 1 or more is followed by a kind long: 2 means
// UTF-16 units and 0 means single bytes. Either way the text is followed by one more unit that is
// read and dropped. For example, "abc" with kind 0 is stored as count 3, kind 0 and 4 bytes, and 3
// of those bytes are converted.
bool GetOldboxVStringFromVStream(kelp::VStream* stream, VString& out) {
  out.Clear();
  if (!stream) return false;
  sLONG count = stream->GetLong();
  // A count below 1 has no kind field after it, so nothing more is read. The answer then depends
  // only on whether the count itself was read.
  if (stream->GetLastError() != kelp::VE_OK || count < 1) return stream->GetLastError() == kelp::VE_OK;
  sLONG kind = stream->GetLong();
  if (stream->GetLastError() != kelp::VE_OK) return false;
  // The width is used only to size the check against what is left of the record.
  int width = kind == 2 ? 2 : 1;
  // A count larger than what is left of the record is a record cut short: nothing of that size is
  // allocated, and the stream is read to its end.
  kelp::sLONG8 left = stream->GetSize() - stream->GetPos();
  // The count is widened before the terminating unit is added, so a count near the sLONG maximum
  // cannot overflow. For example, count 3 with kind 2 needs (3 + 1) * 2 = 8 bytes.
  kelp::sLONG8 bytes = (kelp::sLONG8(count) + 1) * width;
  if (kind != 0 && kind != 2) {
    // No writer of the record made other kinds: the record is damaged.
    stream->SetError(kelp::VE_STREAM_EOF);
    return false;
  }
  if (bytes > left) {
    // A negative remainder is clamped to 0 so the vector size is never negative.
    std::vector<uint8_t> rest(size_t(left > 0 ? left : 0));
    stream->GetData(rest.data(), kelp::VSize(rest.size()));
    stream->SetError(kelp::VE_STREAM_EOF);
    return false;
  }
  if (kind == 2) {
    // The extra unit holds the terminator. The loop below copies only the first count units.
    std::vector<kelp::sWORD> units(size_t(count) + 1);
    if (stream->GetWords(units.data(), units.size()) != kelp::VE_OK) return false;
    std::u16string text(size_t(count), u'\0');
    // Going through uint16_t keeps the bit pattern of units above 0x7FFF that sWORD holds as
    // negative.
    for (sLONG k = 0; k < count; ++k) text[size_t(k)] = char16_t(uint16_t(units[size_t(k)]));
    out = VString(std::u16string_view(text));
    return true;
  }
  std::vector<uint8_t> chars(size_t(count) + 1);
  if (stream->GetData(chars.data(), kelp::VSize(chars.size())) != kelp::VE_OK) return false;
  // Only count bytes are converted, so the terminator never reaches the text.
  kelp::VTextConverters::ConvertToVString(kelp::VTC_MAC_ROMAN, chars.data(), size_t(count), out);
  return true;
}

namespace {

// Reads the record's fields in order. Every Get answers 0 once the record is cut short, and the keys
// of a field are set only when the field was read whole.
class LegacyReader {
 public:
  // The reader keeps the stream pointer and does not release it.
  explicit LegacyReader(kelp::VStream* stream) : fStream(stream) {}
  // This reads the stream's last error, so one failed read makes every later Ok() false as well.
  bool Ok() const { return fStream->GetLastError() == kelp::VE_OK; }
  uint8_t Byte() { return fStream->GetByte(); }
  int16_t Word() { return fStream->GetWord(); }
  sLONG Long() { return fStream->GetLong(); }
  // The four bytes are copied raw with GetData, so they are not affected by the byte-order swap.
  // On a failed read all four are reset to 0, so a partial copy leaves no stray bytes.
  IE_Delimiter Bytes4() {
    IE_Delimiter out{};
    fStream->GetData(out.data(), 4);
    if (!Ok()) out = {};
    return out;
  }
  // A failure shows only through the stream's error, so callers test Ok() before keeping the text.
  VString String() {
    VString text;
    GetOldboxVStringFromVStream(fStream, text);
    return text;
  }

 private:
  kelp::VStream* fStream;
};

// Writes the map name matching value. A value with no entry writes no key; for example, display 2
// gives "decimal".
void SetMapped(VValueBag& bag, const kelp::VString& key, const IEValueMap& map, int32_t value) {
  IE_Settings::ConvertToBagString(&bag, key, map, value);
}

// The name of form n of the table's form list; empty when there is none.
VString FormName(int16_t table, int16_t n) {
  // Returns an empty name when there is no database, when the table or form number is 0 or
  // negative, or when the table number is past the last table.
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  if (!database || table <= 0 || n <= 0 || table > database->GetLastTableNo()) return VString();
  VFormList* list = database->GetTableFormList(database->GetCritHandle(table));
  if (!list || n > list->GetCount()) return VString();
  VString name;
  // The info is retained, so it is released once its name has been copied.
  if (VFormInfo* info = list->RetainNthFormInfo(n)) {
    info->GetName(name);
    info->Release();
  }
  return name;
}

bool ReadLegacyRecord(VDBLanguageContext* context, kelp::VStream* stream, int16_t version, VValueBag& result);

}  // namespace

// The header is a reserved long, a version word and an order byte. Only versions 1 to 3 lead to
// the record's fields being read.
bool IE_Settings::ConvertOldStreamSettingsToBag(VDBLanguageContext* context, kelp::VStream* stream, VValueBag* bag) {
  if (!stream || !bag) return false;
  int16_t version = 0;
  bool whole = false;
  {
    // The end of a record cut short is told by the answer, not left on the caller's error stack.
    kelp::StErrorContextInstaller quiet(false);
    LegacyReader in(stream);
    // Swapping is turned off so the header is read as stored. The order byte then decides whether
    // the rest of the record is swapped.
    stream->SetNeedSwap(false);
    in.Long();  // reserved
    version = in.Word();
    uint8_t order = in.Byte();
    if (order == 1) {
      stream->SetNeedSwap(true);
      // The version was read before the order was known, so its two bytes are swapped by hand. For
      // example, version 3 read as 0x0300 becomes 3.
      version = int16_t(uint16_t(version) >> 8 | uint16_t(version) << 8);
    }
    // A header cut short returns false without an alert.
    if (!in.Ok()) return false;
    if (version >= 1 && version <= 3) whole = ReadLegacyRecord(context, stream, version, *bag);
  }
  // The alert is raised after the quiet scope has closed.
  if (version < 1 || version > 3) {
    IE_Alert(kIEAlert_LegacySettingsVersion, kelp::VE_OK, VString());
    return false;
  }
  // True only when every field of a known version was read.
  return whole;
}

namespace {

// Fields are read strictly in record order, and a field's key is set only if every read so far has
// succeeded. Text and XML keys gather in their own bags, which are attached at the end only when
// they hold something.
bool ReadLegacyRecord(VDBLanguageContext* context, kelp::VStream* stream, int16_t version, VValueBag& result) {
  using namespace IEBagKeys;
  LegacyReader in(stream);
  VValueBag* bag = &result;
  // Adopt takes the bag's first reference. AddElement at the end is given the raw pointer.
  auto textBag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
  auto xmlBag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);

  int16_t table = in.Word();
  if (in.Ok()) bag->SetAttribute(table_no.GetName(), sLONG(table));
  uint8_t formatNumber = in.Byte();
  // The format number also decides which parts follow. ODBC records omit the text part and
  // everything that depends on it.
  if (in.Ok()) SetMapped(*bag, format.GetName(), kFormatMap, formatNumber);
  in.Word();  // reserved
  int16_t form = in.Word();
  if (in.Ok()) {
    // A form number with no matching form gives no key.
    VString name = FormName(table, form);
    if (!name.IsEmpty()) bag->SetAttribute(form_name.GetName(), name);
  }
  bool text = formatNumber != kIEFormat_ODBC;
  if (text) {
    uint8_t display = in.Byte();
    // Display values outside 1 to 3 write no key.
    if (in.Ok() && display >= 1 && display <= 3) SetMapped(*bag, char_display_format.GetName(), kCharDisplayMap, display);
    for (const auto* key : {&padding_alpha, &padding_numerical, &padding_date}) {
      IE_Delimiter padding = in.Bytes4();
      // Only the first of the four bytes is kept. For example, '*' gives padding_alpha=42, and a
      // zero byte writes no key.
      if (in.Ok() && padding[0] != 0) textBag->SetAttribute(key->GetName(), sLONG(padding[0]));
    }
    for (const auto* key : {&delimiter_field, &delimiter_record, &delimiter_file}) {
      IE_Delimiter delimiter = in.Bytes4();
      // For example, the bytes CR LF give "13 10", and a delimiter whose first byte is zero writes
      // no key.
      if (in.Ok()) IE_Settings::ConvertToBagStringFromDelimiter(textBag.Get(), key->GetName(), delimiter);
    }
    in.Byte();  // reserved
    uint8_t platformByte = in.Byte();
    if (in.Ok()) SetMapped(*bag, platform.GetName(), kPlatformMap, platformByte);
    in.Byte();  // reserved
  }
  // Options.
  in.Byte();
  in.Byte();
  if (text) in.Byte();
  uint8_t all = in.Byte();
  // Any nonzero byte counts as true.
  if (in.Ok()) bag->SetAttribute(all_records.GetName(), all != 0);
  if (text) in.Byte();
  uint8_t create = in.Byte();
  if (in.Ok()) bag->SetAttribute(create_table.GetName(), create != 0);
  if (text) {
    // hasTitle is read here but only decides, further down, whether the title string is kept.
    uint8_t hasTitle = in.Byte();
    uint8_t columnTitles = in.Byte();
    if (in.Ok()) textBag->SetAttribute(with_column_title.GetName(), columnTitles != 0);
    uint8_t lineNumbers = in.Byte();
    if (in.Ok()) textBag->SetAttribute(with_line_number.GetName(), lineNumbers != 0);
    sLONG firstLine = in.Long();
    if (in.Ok()) textBag->SetAttribute(first_imported_line.GetName(), firstLine);
    // The title string is always read, so the position moves past it even when hasTitle is 0.
    VString titleText = in.String();
    if (in.Ok() && hasTitle != 0) textBag->SetAttribute(title.GetName(), titleText);
    in.Byte();  // reserved
  }
  int16_t mode = in.Word();
  // For example, mode 1 maps to "replace".
  if (in.Ok()) SetMapped(*bag, import_mode.GetName(), kImportModeMap, mode);
  VString tableName = in.String();
  if (in.Ok()) bag->SetAttribute(table_name.GetName(), tableName);
  if (text) {
    VString path = in.String();
    if (in.Ok()) bag->SetAttribute(file_path.GetName(), path);
    uint8_t rebuild = in.Byte();
    if (in.Ok()) bag->SetAttribute(rebuild_indexes.GetName(), rebuild != 0);
  }

  // The XML part of versions 2 and 3.
  if (text && version >= 2) {
    // A present byte of 0 means none of the XML fields are in the record.
    uint8_t present = in.Byte();
    if (in.Ok() && present != 0) {
      VString encodingName = in.String();
      if (in.Ok()) bag->SetAttribute(encoding.GetName(), encodingName);
      uint8_t noDTD = in.Byte();
      uint8_t replace = in.Byte();
      if (in.Ok()) xmlBag->SetAttribute(replace_spaces.GetName(), replace != 0);
      uint8_t generate = in.Byte();
      uint8_t inside = in.Byte();
      uint8_t reference = in.Byte();
      // noDTD takes precedence. Generate with inside gives 1, generate alone gives 2, and
      // reference gives 3. For example, noDTD 0 with generate 1 and inside 1 gives 1,
      // "generate-inside".
      int32_t dtdMode = noDTD ? 0 : (generate && inside) ? 1 : generate ? 2 : reference ? 3 : 0;
      if (in.Ok()) SetMapped(*xmlBag, export_dtd_mode.GetName(), kDTDModeMap, dtdMode);
      // The DTD name is always in the record but is kept only for modes 2 and 3, which name a
      // file.
      VString dtdName = in.String();
      if (in.Ok() && (dtdMode == 2 || dtdMode == 3)) xmlBag->SetAttribute(export_dtd_name.GetName(), dtdName);
      uint8_t useXSL = in.Byte();
      uint8_t byReference = in.Byte();
      uint8_t apply = in.Byte();
      // For example, useXSL 1, byReference 1 and apply 0 give 2, "reference".
      int32_t xslMode = !useXSL ? 0 : apply ? 1 : byReference ? 2 : 0;
      if (in.Ok()) SetMapped(*xmlBag, export_xsl_mode.GetName(), kXSLModeMap, xslMode);
      VString xslName = in.String();
      if (in.Ok() && (xslMode == 1 || xslMode == 2)) xmlBag->SetAttribute(export_xsl_name.GetName(), xslName);
      uint8_t validate = in.Byte();
      if (in.Ok()) xmlBag->SetAttribute(validate_xml.GetName(), validate != 0);
      uint8_t hasAlternate = in.Byte();
      // The alternate DTD string is in the record only when this flag is nonzero.
      if (hasAlternate != 0) {
        VString alternate = in.String();
        if (in.Ok()) xmlBag->SetAttribute(import_alternate_dtd.GetName(), alternate);
      }
    }
  }

  // The field list. Its count is checked against what is left: each field takes at least 9 bytes.
  int16_t count = in.Word();
  // For example, a count of 32767 needs 294903 bytes. With only 2 bytes left, the error is set,
  // the loop never runs and the record is reported as not whole.
  if (in.Ok() && count > 0 && kelp::sLONG8(count) * 9 > stream->GetSize() - stream->GetPos())
    stream->SetError(kelp::VE_STREAM_EOF);
  // The loop stops at the first failed read.
  for (int16_t k = 0; k < count && in.Ok(); ++k) {
    auto element = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
    int16_t fieldTable = in.Word();
    int16_t fieldNumber = in.Word();
    VString variable;
    // The variable name is present only for field 0.
    if (fieldNumber == 0) variable = in.String();
    uint8_t kindValue = in.Byte();
    int16_t fixed = in.Word();
    VString displayFormat = in.String();
    int16_t displayNumber = in.Word();
    // A field cut short adds no element at all.
    if (!in.Ok()) break;
    element->SetAttribute(field_table_no.GetName(), sLONG(fieldTable));
    element->SetAttribute(field_no.GetName(), sLONG(fieldNumber));
    if (fieldNumber == 0) element->SetAttribute(name.GetName(), variable);
    SetMapped(*element, kind.GetName(), kKindMap, kindValue);
    // The fixed size is read for every field but kept only for fixed-length text.
    if (formatNumber == kIEFormat_FixedText) element->SetAttribute(fixed_size.GetName(), sLONG(fixed));
    element->SetAttribute(value_format.GetName(), displayFormat);
    element->SetAttribute(value_format_no.GetName(), sLONG(displayNumber));
    bag->AddElement(IEBagKeys::field, element.Get());
  }

  // with_bom comes from the operator language, not from the record, and is set only for text and
  // fixed-length text.
  if (text && (formatNumber == kIEFormat_Text || formatNumber == kIEFormat_FixedText)) {
    bool unicode = IsOperatorLanguageUnicode(context);
    textBag->SetAttribute(with_bom.GetName(), unicode);
  }
  // Empty parts are left out, so an ODBC record produces no text_settings element.
  if (!textBag->IsEmpty()) bag->AddElement(text_settings, textBag.Get());
  if (!xmlBag->IsEmpty()) bag->AddElement(xml_settings, xmlBag.Get());
  return in.Ok();
}

}  // namespace

VValueBag* IE_Settings::CreateBagFromSettingsBuffer(VDBLanguageContext* context, const void* bytes, unsigned long size,
                                                    bool* outWhole) {
  // Starts as true so the XML paths, which never change it, report the block as whole.
  if (outWhole) *outWhole = true;
  const auto* data = static_cast<const uint8_t*>(bytes);
  std::string utf8;
  // FF FE is the UTF-16 little-endian byte-order mark. The two bytes after it are converted and
  // re-encoded as UTF-8.
  if (size >= 3 && data[0] == 255 && data[1] == 254) {
    VString text;
    kelp::VTextConverters::ConvertToVString(kelp::VTC_UTF_16_SMALLENDIAN, data + 2, size - 2, text);
    utf8 = text.ToUTF8();
  } else if (size >= 3 && data[0] == 254 && data[1] == 255) {
    VString text;
    kelp::VTextConverters::ConvertToVString(kelp::VTC_UTF_16_BIGENDIAN, data + 2, size - 2, text);
    utf8 = text.ToUTF8();
  } else if (size > 3 && data[0] == 239 && data[1] == 187 && data[2] == 191) {
    utf8.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
  } else {
    utf8.assign(reinterpret_cast<const char*>(data), size);
  }
  auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag);
  // Only a block starting with "<?xml" is parsed as XML. Anything else is read as the binary
  // record.
  if (utf8.compare(0, 5, "<?xml") == 0) {
    // A parse failure returns null. The binary path below always returns a bag, which may be
    // empty.
    if (CreateBagFromSettingsBuffer(utf8, *bag) != kelp::VE_OK) return nullptr;
    return bag.Forget();
  }
  // The stream reads the caller's bytes, not the converted UTF-8 text.
  kelp::VConstPtrStream stream(bytes, size);
  bool whole = false;
  if (stream.OpenReading() == kelp::VE_OK) {
    whole = ConvertOldStreamSettingsToBag(context, &stream, bag.Get());
    // Errors raised while closing are kept off the caller's error stack.
    kelp::StErrorContextInstaller quiet(false);
    stream.CloseReading();
  }
  // Reports false for a binary record that was cut short or has an unknown version.
  if (outWhole) *outWhole = whole;
  return bag.Forget();
}
