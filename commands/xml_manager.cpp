// VXMLMgr: the registry of XML objects, the XML errors and name checks, the conversions between
// values and XML text, and the commands on XML options, Base64 and XML decoding.
#include "commands/xml_manager.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "commands/file_manager.h"
#include "commands/xml_settings.h"
#include "core/text/byte_strings.h"
#include "core/text/dates.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/marlo/vxml_names.h"
#include "platform/pigmo/vpicture.h"

using kelp::VString;

namespace {


// A null link or a link without a block gives null.
VDBLanguageContext* ContextOf(runtimeq7Link* link) {
  return link && link->fBlock ? link->fBlock->GetLanguageContext() : nullptr;
}

// The bytes of a handle as a string, and back.
std::string HandleBytes(char** handle) {
  // Copies exactly gethsize bytes, zero bytes included; a null handle gives an empty string.
  if (!handle) return {};
  return std::string(*handle, size_t(gethsize(handle)));
}

// Null when the handle cannot be allocated. An empty view gives a handle of size 0 with nothing
// copied.
char** NewHandleWith(std::string_view bytes) {
  char** handle = nouvhandle(int64_t(bytes.size()));
  if (handle && !bytes.empty()) std::memcpy(*handle, bytes.data(), bytes.size());
  return handle;
}

// Base64 of bytes; false when memory runs out.
bool EncodeBase64(std::string_view bytes, VString& outText) {
  // Both temporary handles are freed here on every path past the first allocation. The encoded
  // bytes are read back as UTF-8.
  char** source = NewHandleWith(bytes);
  if (!source) return false;
  char** encoded = Base64Encode(source, false);
  effhandle(source);
  if (!encoded) return false;
  outText.FromUTF8(HandleBytes(encoded));
  effhandle(encoded);
  return true;
}

// The bytes of Base64 text; false when it is not Base64.
bool DecodeBase64(const VString& text, std::string& outBytes) {
  std::string ascii;
  for (kelp::UniChar c : text.View()) {
    // A character at or above 0x80 cannot be Base64, so the text is refused before any handle is
    // made.
    if (c >= 0x80) return false;
    ascii.push_back(char(c));
  }
  char** source = NewHandleWith(ascii);
  if (!source) return false;
  char** decoded = Base64Decode(source);
  effhandle(source);
  if (!decoded) return false;
  outBytes = HandleBytes(decoded);
  effhandle(decoded);
  return true;
}

// Whether text is made only of decimal digits after an optional minus sign.
bool IsPlainInteger(const VString& text, int64_t& outValue) {
  std::u16string_view s = text.View();
  // A leading minus is skipped when digits are counted. An empty text, or "-" alone, has no digit
  // to refuse and gives 0.
  size_t i = !s.empty() && s[0] == u'-' ? 1 : 0;
  if (s.size() - i > 18) return false;  // keeps the value within 64 bits; longer goes as a real
  int64_t value = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < u'0' || s[k] > u'9') return false;
    // Example: "-42" builds 4, then 42, and outValue becomes -42.
    value = value * 10 + (s[k] - u'0');
  }
  outValue = i ? -value : value;
  return true;
}

void DateText(const datum& date, const VXMLSettings& settings, VString& outText) {
  static const kelp::uLONG kOptions[] = {kelp::XML_TIME_FORM_LOCAL, kelp::XML_TIME_FORM_LOCAL_DATE,
                                         kelp::XML_TIME_FORM_LOCAL_NO_ZONE, kelp::XML_TIME_FORM_UTC_DATE,
                                         kelp::XML_TIME_FORM_UTC};
  // Encodings 1 to 3 build the time from the local date and 4 to 5 from UTC. The encoding also
  // picks kOptions[encoding - 1]; for example, 4 writes with XML_TIME_FORM_UTC_DATE.
  int32_t encoding = settings.fDateEncoding;
  kelp::VTime time;
  bool made = false;
  if (encoding >= 1 && encoding <= 3) made = time.FromLocalTime(date.year, date.month, date.day);
  if (encoding >= 4 && encoding <= 5) made = time.FromUTCTime(date.year, date.month, date.day);
  if (!made) {
    // Encodings out of range, and the null date, which no time holds.
    outText.FromUTF8("0000-00-00T00:00:00Z");
    return;
  }
  time.GetXMLString(outText, kOptions[encoding - 1]);
}

// Encodings 2 and 4 write the seconds as an XML duration, in hours form or compact form. The
// others write today's local date plus the seconds as a clock time.
void TimeText(int32_t seconds, const VXMLSettings& settings, VString& outText) {
  int32_t encoding = settings.fTimeEncoding;
  if (encoding == 2 || encoding == 4) {
    kelp::VDuration duration;
    duration.FromNbMilliseconds(int64_t(seconds) * 1000);
    duration.GetXMLString(outText, encoding == 2 ? kelp::VDuration::XML_DURATION_HOURS
                                                 : kelp::VDuration::XML_DURATION_COMPACT);
    return;
  }
  // Any encoding other than 1 and 3 maps to UTC milliseconds; encodings out of range are refused
  // just below.
  kelp::uLONG option = encoding == 1   ? kelp::XML_TIME_FORM_LOCAL_TIME
                       : encoding == 3 ? kelp::XML_TIME_FORM_LOCAL_MILLISECONDS
                                       : kelp::XML_TIME_FORM_UTC_MILLISECONDS;
  kelp::sLONG year, month, day, hour, minute, second, ms;
  kelp::VTime::Now().GetLocalTime(year, month, day, hour, minute, second, ms);
  kelp::VTime time;
  // Example: 3600 seconds with encoding 1 adds one hour to today's local date, written as local
  // time.
  if (encoding < 1 || encoding > 5 || !time.FromLocalTime(year, month, day) ||
      !time.AddMilliseconds(int64_t(seconds) * 1000)) {
    outText.FromUTF8("0000-00-00T00:00:00Z");
    return;
  }
  time.GetXMLString(outText, option);
}

// The text of bytes (a BLOB or a picture): Base64, or the bytes read as UTF-8.
bool BytesText(std::string_view bytes, VString& outText, bool header, const VXMLSettings& settings, bool utf8) {
  // Empty bytes give empty text, with no Base64 header even when one is asked for.
  if (bytes.empty()) {
    outText.Clear();
    return true;
  }
  if (utf8) {
    VString text;
    // Bytes that are not valid UTF-8 raise a kelp error and fail; outText keeps its old value.
    if (!text.FromUTF8(bytes)) {
      kelp::_ThrowError(kelp::MakeVError(kelp::kCOMPONENT_KELP, 3));
      return false;
    }
    outText = text;
    return true;
  }
  VString encoded;
  if (!EncodeBase64(bytes, encoded)) {
    outText.Clear();
    return false;
  }
  // The header is written only when the caller asks for it and the settings turn it on.
  if (header && settings.fBase64Header) {
    outText.FromUTF8(kXML_HEADER_BASE64);
    outText.AppendString(encoded);
  } else {
    outText = encoded;
  }
  return true;
}

// The picture's bytes as written to XML; false when it cannot be converted. The picture stand-in
// holds its data in one format; without picture codecs, that data is written whether the settings
// ask for PNG (when the data is PNG) or for the picture's own format, and any other picture is not
// converted.
bool PictureBytes(const kelp::VPicture* picture, const VXMLSettings& settings, std::string& outBytes) {
  outBytes.clear();
  // No picture, or one with no content, succeeds with empty bytes. A picture made of parts, or
  // with no bytes, fails.
  if (!picture || !picture->HasContent()) return true;
  if (!picture->GetParts().empty() || picture->GetBytes().empty()) return false;
  static constexpr char kPNG[] = "\x89PNG\r\n\x1a\n";
  // A picture shorter than 8 bytes compares unequal and is not taken as PNG.
  bool isPNG = picture->GetBytes().compare(0, 8, kPNG, 8) == 0;
  // When PNG is asked for, only data that already begins with kPNG passes. Otherwise the bytes are
  // written as they are.
  if (settings.fPicturesAsPNG && !isPNG) return false;
  outBytes = picture->GetBytes();
  return true;
}

// Date text into a date: "/" texts by the language's date reader, else ISO 8601 without its zone.
datum ParseDateText(const VString& text) {
  // The date stays {0,0,0} when the text cannot be read.
  datum date{0, 0, 0};
  if (text.View().find(u'/') != std::u16string_view::npos) {
    unsigned char pstring[256];
    // Texts with "/" go to evaldate as a Pascal string cut to the 256-byte buffer.
    VStringToMacPString(text, pstring, 256);
    evaldate(pstring, &date);
    return date;
  }
  std::u16string s(text.View());
  // Everything from "+" on is cut. Without "+", a last dash after the date is taken as a negative
  // zone. Example: "YYYY-MM-DD-hh:mm" has its first dash at index 4 and its last at 10, so 11 > 10
  // and the text is cut back to "YYYY-MM-DD"; a bare "YYYY-MM-DD" has its last dash at 7 and keeps
  // it.
  size_t plus = s.find(u'+');
  if (plus != std::u16string::npos) {
    s.erase(plus);
  } else {
    size_t first = s.find(u'-');
    size_t last = s.rfind(u'-');
    if (last != std::u16string::npos) {
      // The date's own dashes stay: a four-digit year puts its first at position 5 (from 1), and a
      // zone then comes after position 10.
      if (first != 4 || last + 1 > 10) s.erase(last);
    }
  }
  // A text with no "Z" is read as UTC, so GetUTCTime below gives back the date exactly as written.
  if (s.find(u'Z') == std::u16string::npos) s += u'Z';
  kelp::VTime time;
  VString cut;
  cut.FromUTF16(s);
  if (!time.FromXMLString(cut)) return date;
  kelp::sLONG year, month, day, hour, minute, second, ms;
  time.GetUTCTime(year, month, day, hour, minute, second, ms);
  date.year = int16_t(year);
  date.month = int16_t(month);
  date.day = int16_t(day);
  return date;
}

// Whether the time part of an ISO text names a zone ("Z", "+hh:mm", "-hh:mm" after the date).
bool HasZone(std::u16string_view s) {
  // Only the text after "T" is searched, so the date's own dashes do not count as a zone. A text
  // with no "T" is searched whole.
  size_t t = s.find(u'T');
  std::u16string_view clock = t == std::u16string_view::npos ? s : s.substr(t + 1);
  return clock.find_first_of(u"Z+-") != std::u16string_view::npos;
}

// Time text into seconds: a duration ("P..."), a date and time, a time of day, else a duration.
int32_t ParseTimeText(const VString& text) {
  std::u16string_view s = text.View();
  auto fromDuration = [&]() -> int32_t {
    kelp::VDuration duration;
    if (!duration.FromXMLString(text)) return 0;
    // The milliseconds are cut to whole seconds, and a duration that cannot be read gives 0.
    return int32_t(duration.GetLong8() / 1000);
  };
  if (!s.empty() && s[0] == u'P') return fromDuration();
  // A text without ":" cannot be a clock time, so it is tried as a duration.
  if (s.find(u':') == std::u16string_view::npos) return fromDuration();
  kelp::VTime time;
  VString full = text;
  if (!time.FromXMLString(full)) {
    // A time of day alone: on today's date.
    kelp::sLONG year, month, day, hour, minute, second, ms;
    kelp::VTime::Now().GetUTCTime(year, month, day, hour, minute, second, ms);
    char prefix[16];
    // Today's UTC date is put in front as "YYYY-MM-DDT" and the text read again; if that fails
    // too, the result is 0.
    std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT", int(year), int(month), int(day));
    full.FromUTF8(prefix);
    full.AppendString(text);
    if (!time.FromXMLString(full)) return 0;
  }
  kelp::sLONG year, month, day, hour, minute, second, ms;
  // A zone gives an instant, read on the local clock; without one, the text is the wall clock itself.
  if (HasZone(s))
    time.GetLocalTime(year, month, day, hour, minute, second, ms);
  else
    time.GetUTCTime(year, month, day, hour, minute, second, ms);
  // Only the clock part is kept and the date is dropped. Example: 01:02:03 gives 3600 + 120 + 3 =
  // 3723.
  return hour * 3600 + minute * 60 + second;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Settings and registered objects

VXMLSettings::VXMLSettings(const VXMLSettings& other)
    : kelp::IRefCountable(),
      fEncoding(other.fEncoding),
      fIndentation(other.fIndentation),
      fStandalone(other.fStandalone),
      fStringEncoding(other.fStringEncoding),
      fDateEncoding(other.fDateEncoding),
      fTimeEncoding(other.fTimeEncoding),
      fBase64Header(other.fBase64Header),
      fPicturesAsPNG(other.fPicturesAsPNG),
      fDiacriticSensitiveNames(other.fDiacriticSensitiveNames) {}

VXMLMgr::VXMLMgr() = default;

// The manager owns every registered document, SAX writer and SAX reader, and frees them all here.
VXMLMgr::~VXMLMgr() {
  for (XMLQ7Doc* document : fDocuments) delete document;
  for (auto& [number, writer] : fSaxWriters) delete writer;
  for (auto& [number, reader] : fSaxReaders) delete reader;
}

XMLQ7Doc* VXMLMgr::RegisterDOM(XMLQ7Doc* document) {
  // One count for the whole program: a number names one document of one manager, ever.
  static std::atomic<uint64_t> sLastNumber{0};
  // A document already registered keeps its number. Because the counter is increased before use,
  // no document ever gets 0, and FindDocumentOfReference refuses 0.
  if (!document || fDocuments.count(document)) return document;
  document->fNumber = ++sLastNumber;
  fDocuments.insert(document);
  fDocumentsByNumber[document->fNumber] = document;
  return document;
}

// Only documents this manager registered are deleted; any other pointer is left untouched.
void VXMLMgr::UnRegisterDOM(XMLQ7Doc* document) {
  if (!fDocuments.erase(document)) return;
  fDocumentsByNumber.erase(document->fNumber);
  delete document;
}

XMLQ7Doc* VXMLMgr::FindDocument(uint64_t number) const {
  auto found = fDocumentsByNumber.find(number);
  return found == fDocumentsByNumber.end() ? nullptr : found->second;
}

// A reference must be exactly 32 characters, but only the first 16 are read, as uppercase
// hexadecimal. Example: "000000000000001A" followed by any 16 characters finds document 26.
// Lowercase letters, any other character, or a number of 0 find nothing.
XMLQ7Doc* VXMLMgr::FindDocumentOfReference(const VString& reference) const {
  std::u16string_view s = reference.View();
  if (s.size() != 32) return nullptr;
  uint64_t number = 0;
  for (size_t i = 0; i < 16; ++i) {
    char16_t c = s[i];
    int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (digit < 0) return nullptr;
    number = (number << 4) | uint64_t(digit);
  }
  return number ? FindDocument(number) : nullptr;
}

// Needs an open file with this number whose position is still 0. The writer is registered only
// after IsValid passes; until release it stays in the unique_ptr, so every failure path deletes
// it.
XMLQ7SaxWriter* VXMLMgr::CreateSaxWriter(runtimeq7Link* link, int32_t number, const VXMLSettings& settings,
                                         int16_t& outError) {
  VDBLanguageContext* context = ContextOf(link);
  VQ7FileManager* files = context ? context->GetQ7FileManager() : nullptr;
  VQ7OpenDocument* file = files ? files->GetFileByID(number) : nullptr;
  if (!file) {
    outError = kXMLErr_NoSaxDocument;
    return nullptr;
  }
  if (file->GetPosition() != 0) {
    outError = kXMLErr_NotAtStart;
    return nullptr;
  }
  auto writer = std::make_unique<XMLQ7SaxWriter>(number, settings);
  writer->SetContext(link->fBlock, file);
  if (!writer->IsValid()) {
    outError = kXMLErr_BadOption;
    return nullptr;
  }
  try {
    fSaxWriters[number] = writer.get();
  } catch (const std::bad_alloc&) {
    outError = kXMLErr_Memory;
    return nullptr;
  }
  outError = 0;
  return writer.release();
}

// Parameter 1 is the document number. An existing writer is returned as it is. Otherwise a new one
// is made from default settings with the given encoding, and its prologue is written once, when it
// is created.
XMLQ7SaxWriter* VXMLMgr::GetSaxWriter(runtimeq7Link* link, const VString& encoding, int16_t& outError) {
  int32_t number = GetLongParam(link, 1);
  if (XMLQ7SaxWriter* writer = FindSaxWriter(number)) {
    outError = 0;
    return writer;
  }
  kelp::VRefPtr<VXMLSettings> settings = kelp::VRefPtr<VXMLSettings>::Adopt(new VXMLSettings());
  settings->fEncoding = encoding;
  XMLQ7SaxWriter* writer = CreateSaxWriter(link, number, *settings, outError);
  if (writer) writer->WritePrologue(link->fBlock);
  return writer;
}

XMLQ7SaxWriter* VXMLMgr::FindSaxWriter(int32_t number) const {
  auto found = fSaxWriters.find(number);
  return found == fSaxWriters.end() ? nullptr : found->second;
}

void VXMLMgr::UnRegisterSaxWriter(int32_t number) {
  auto found = fSaxWriters.find(number);
  if (found == fSaxWriters.end()) return;
  delete found->second;
  fSaxWriters.erase(found);
}

// Open elements are closed one at a time until none is left or a close returns non-zero. Then the
// writer's context is cleared, and the writer and reader for the number are both deleted, even
// when no writer existed.
void VXMLMgr::CloseSaxDocument(runtimeq7Link* link, int32_t number) {
  if (XMLQ7SaxWriter* writer = FindSaxWriter(number)) {
    VDBLanguageContext* context = ContextOf(link);
    VQ7FileManager* files = context ? context->GetQ7FileManager() : nullptr;
    writer->SetContext(link->fBlock, files ? files->GetFileByID(number) : nullptr);
    while (writer->HasOpenElement() && writer->CloseElement() == 0) {
    }
    writer->SetContext(nullptr, nullptr);
  }
  UnRegisterSaxWriter(number);
  UnRegisterSaxReader(number);
}

XMLQ7SaxReader* VXMLMgr::RegisterSaxReader(runtimeq7Link* link, int32_t number) {
  auto reader = std::make_unique<XMLQ7SaxReader>(number);
  // The reader starts with the manager's current external-entity choice. If setup returns
  // non-zero, the result is null and the reader is deleted.
  if (reader->XMLReaderInit(link ? link->fBlock : nullptr, fResolveExternalEntities) != 0) return nullptr;
  try {
    fSaxReaders[number] = reader.get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return reader.release();
}

XMLQ7SaxReader* VXMLMgr::GetSaxReader(int32_t number) const {
  auto found = fSaxReaders.find(number);
  return found == fSaxReaders.end() ? nullptr : found->second;
}

void VXMLMgr::UnRegisterSaxReader(int32_t number) {
  auto found = fSaxReaders.find(number);
  if (found == fSaxReaders.end()) return;
  delete found->second;
  fSaxReaders.erase(found);
}

// ------------------------------------------------------------------------------------------------
// Errors and checks

void VXMLMgr::XMLQ7Error(calcblock* block, int32_t index, int16_t code, const VString* text) {
  // A null text is passed on as an empty string.
  procerrXML(block, index, code, text ? *text : VString());
}

VString VXMLMgr::ParserProblemDetail(const VString& message, int32_t line, int32_t column) {
  VString lineWord, columnWord;
  gs(lineWord, 440, 9);
  gs(columnWord, 440, 14);
  VString detail = message;
  detail += VString(" : ");
  detail += lineWord;
  detail += VString((" " + std::to_string(line) + ",").c_str());
  detail += columnWord;
  detail += VString((" " + std::to_string(column) + ".").c_str());
  return detail;
}

bool VXMLMgr::IsValidElementName(const VString& name) { return kelp::IsValidXMLName(name); }

// A text without "/" or "[" is not a path and passes here, with outIsPath false. A path may begin
// with one "/" and then has steps separated by "/". Each step is a valid XML name, which may end
// in "[n]" with n from 1 to INT32_MAX. Example: "/a/b[2]" passes, while "a[0]", "a[]" and "a[2]x"
// fail.
bool VXMLMgr::IsValidPath(const VString& path, bool* outIsPath) {
  std::u16string_view s = path.View();
  bool isPath = s.find_first_of(u"/[") != std::u16string_view::npos;
  if (outIsPath) *outIsPath = isPath;
  if (!isPath) return true;
  if (!s.empty() && s[0] == u'/') s.remove_prefix(1);
  while (true) {
    size_t slash = s.find(u'/');
    std::u16string_view step = s.substr(0, slash);
    size_t open = step.find(u'[');
    if (open != std::u16string_view::npos) {
      size_t close = step.find(u']', open);
      if (close == std::u16string_view::npos || close + 1 != step.size() || close == open + 1) return false;
      int64_t index = 0;
      for (char16_t c : step.substr(open + 1, close - open - 1)) {
        if (c < u'0' || c > u'9') return false;
        index = index * 10 + (c - u'0');
        // Checked at each digit, so a long index fails before it can overflow int64_t.
        if (index > INT32_MAX) return false;
      }
      if (index < 1) return false;
      step = step.substr(0, open);
    }
    VString name;
    name.FromUTF16(step);
    if (!kelp::IsValidXMLName(name)) return false;
    if (slash == std::u16string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

// ------------------------------------------------------------------------------------------------
// Values as XML text

kelp::VRefPtr<VXMLSettings> VXMLMgr::RetainSettings(const runtimeq7Link* link) {
  // Shares the context's settings by taking a new reference. Without a context or settings, a
  // fresh default set is returned.
  VDBLanguageContext* context = GetLinkContext(link);
  if (VXMLSettings* settings = context ? context->GetXMLSettings() : nullptr) return kelp::VRefPtr<VXMLSettings>(settings);
  return kelp::VRefPtr<VXMLSettings>::Adopt(new VXMLSettings());
}

bool VXMLMgr::CvToText(const ChampVar& value, VString& outText, bool header, const VXMLSettings& settings,
                       bool utf8) {
  VDataSource_const_value source(&value, 4);
  // Numbers are written in decimal, booleans as "true" or "false", dates and times by the
  // settings' encodings, and BLOBs and pictures as Base64 or UTF-8. Any other kind fails.
  switch (value.kind) {
    case kCV_String:
    case kCV_Text:
    case kCV_FixedString:
    case kCV_Unicode:
      return source.GetString(outText) == kDS_OK;
    case kCV_Real:
      kelp::VReal::RealToXMLString(CVGet<double>(value, kCVOff_Payload), outText);
      return true;
    case kCV_Date:
      DateText(CVGet<datum>(value, kCVOff_Payload), settings, outText);
      return true;
    case kCV_Boolean:
      outText.FromUTF8(CVGet<uint8_t>(value, kCVOff_Payload) ? "true" : "false");
      return true;
    case kCV_Integer:
      outText.FromUTF8(std::to_string(CVGet<int16_t>(value, kCVOff_Payload)));
      return true;
    case kCV_Longint:
      outText.FromUTF8(std::to_string(CVGet<int32_t>(value, kCVOff_Payload)));
      return true;
    case kCV_Long8:
      outText.FromUTF8(std::to_string(CVGet<int64_t>(value, kCVOff_Payload)));
      return true;
    case kCV_Time:
      TimeText(CVGet<int32_t>(value, kCVOff_Payload), settings, outText);
      return true;
    case kCV_Picture: {
      std::string bytes;
      // A picture is first reduced to its bytes by PictureBytes, so with PNG asked for, a picture
      // whose data is not PNG fails.
      if (!PictureBytes(CVPicture(value), settings, bytes)) return false;
      return BytesText(bytes, outText, header, settings, utf8);
    }
    case kCV_Blob: {
      kelp::VMemoryBuffer bytes;
      if (source.GetBlob(bytes) != kDS_OK) return false;
      return BytesText(std::string_view(reinterpret_cast<const char*>(bytes.GetDataPtr()), size_t(bytes.GetDataSize())),
                       outText, header, settings, utf8);
    }
    default:
      return false;
  }
}

bool VXMLMgr::GetXMLTextParam(runtimeq7Link* link, int32_t n, VString& outText, bool header,
                              const VXMLSettings& settings, bool utf8) {
  // The data source made for parameter n is adopted and released on return; a null source fails.
  kelp::VRefPtr<VDataSource> source = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, true));
  if (!source) return false;
  return GetXMLTextParam(source.Get(), outText, header, settings, utf8);
}

bool VXMLMgr::GetXMLTextParam(VDataSource* source, VString& outText, bool header, const VXMLSettings& settings,
                              bool utf8) {
  ChampVar value;
  // The value starts undefined so that its kind is known even if GetValue fails.
  BuildEmptyCV(kCV_Undefined, 0, value);
  if (!source || source->GetValue(&value) != kDS_OK) return false;
  return CvToText(value, outText, header, settings, utf8);  // the value is borrowed
}

void VXMLMgr::SetTextParam(const VString& text, VDataSource* target) {
  if (!target) return;
  uint8_t kind = target->GetValueKind();
  // Writes text into the target after converting it to the target's kind. Undefined and any-number
  // targets take the text as a string.
  switch (kind) {
    case kCV_String:
    case kCV_Text:
    case kCV_FixedString:
    case kCV_Unicode:
    case kCV_Undefined:
    case kCV_AnyNumber:
      target->SetString(text);
      return;
    case kCV_Real:
    case kCV_Integer:
    case kCV_Longint:
    case kCV_Long8: {
      int64_t integer = 0;
      // A plain integer is stored through SetLong8 even when the target is a real. Anything else
      // is read as a real after every comma becomes a point; for example, "3,5" becomes "3.5".
      if (IsPlainInteger(text, integer)) {
        target->SetLong8(integer);
        return;
      }
      std::u16string s(text.View());
      for (char16_t& c : s)
        if (c == u',') c = u'.';
      VString pointed;
      pointed.FromUTF16(s);
      target->SetReal(kelp::VReal::XMLStringToReal(pointed));
      return;
    }
    case kCV_Date:
      target->SetDate(ParseDateText(text));
      return;
    case kCV_Boolean: {
      // Compared with case and accents ignored.
      auto is = [&](const char* word) { return text.EqualTo(VString(word), kelp::CompareOptions::Insensitive); };
      // Any other text, the empty text included, gives false.
      bool value = is("true") || is("1") || is("vrai");
      target->SetBool(value);
      return;
    }
    case kCV_Time:
      target->SetTime(ParseTimeText(text));
      return;
    case kCV_Picture:
    case kCV_Blob: {
      std::string bytes;
      bool decoded = false;
      if (!text.IsEmpty()) {
        std::u16string_view s = text.View();
        // Everything up to and including the first comma is dropped before decoding; a text with
        // no comma is decoded whole.
        size_t comma = s.find(u',');
        VString rest;
        rest.FromUTF16(comma == std::u16string_view::npos ? s : s.substr(comma + 1));
        decoded = DecodeBase64(rest, bytes);
        if (!decoded) {
          bytes.clear();
          // Text that is not Base64 becomes the BLOB's UTF-8 bytes plus a final zero byte, and it
          // becomes an empty picture.
          if (kind == kCV_Blob) {
            bytes = text.ToUTF8();
            bytes.push_back('\0');
          }
        }
      }
      // Empty text gives an empty BLOB or an empty picture.
      if (kind == kCV_Blob) {
        target->SetBlobData(bytes.data(), int64_t(bytes.size()));
      } else if (bytes.empty()) {
        target->SetEmptyVPicture();
      } else {
        target->SetVPicture(kelp::VPicture(bytes));
      }
      return;
    }
    default:
      return;  // arrays, pointers, objects: nothing is stored
  }
}

void VXMLMgr::SetTextParam(const VString& text, ChampVar& target) {
  // Writes into a ChampVar through a temporary data source that is released on return.
  kelp::VRefPtr<VDataSource> source = kelp::VRefPtr<VDataSource>::Adopt(new VDataSource_value(&target, 4, false));
  SetTextParam(text, source.Get());
}

void VXMLMgr::SetTextParam(const VString& text, runtimeq7Link* link, int32_t n) {
  // Writes into parameter n of the command; a null source is ignored by the SetTextParam it calls.
  kelp::VRefPtr<VDataSource> source = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, false));
  SetTextParam(text, source.Get());
}
