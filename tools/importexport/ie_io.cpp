// The reading and writing primitives the file formats share: characters of the file's character set,
// fields up to a delimiter, lines and blocks, the line-ending guess, the kind a value looks like, and
// the buffered writers.
#include <algorithm>
#include <cstring>

#include "core/text/dates.h"
#include "core/text/legacy_handles.h"
#include "language/syntax/definition/legacy_language.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_stream.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtext_converters.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_field.h"

using kelp::VError;
using kelp::VString;

namespace {

// The read buffer is refilled 64 KiB at a time. Write_File flushes once 256 KiB are waiting.
constexpr size_t kReadBufferSize = 64 * 1024;
constexpr size_t kWriteBufferSize = 256 * 1024;

// The bytes of a 16- or 32-bit unit in the order the character set stores them.
void PutUnit(std::string& out, uint32_t code, int width, bool bigEndian) {
  // Shifts out the code's bytes most significant first when big-endian. For example, 0x00E9 at
  // width 2 gives 00 E9 big-endian and E9 00 little-endian.
  for (int k = 0; k < width; ++k) {
    int shift = bigEndian ? 8 * (width - 1 - k) : 8 * k;
    out.push_back(char((code >> shift) & 0xFF));
  }
}

// A delimiter matcher: the bytes of one delimiter matched in order. A character that breaks a match
// sets it back to the start without being tried as a new start.
struct Matcher {
  const IE_Delimiter& delimiter;
  int length;
  // The number of delimiter characters matched so far; a full match is reported by Feed and not
  // kept here.
  int matched = 0;
  // When the delimiter completes, the readers cut this many bytes from the value, removing the
  // characters matched before the last one, which is never stored.
  int storedBytes = 0;  // bytes of the matched characters already stored in the value

  explicit Matcher(const IE_Delimiter& d) : delimiter(d), length(DelimiterLength(d)) {}
  // Whether code completes the delimiter.
  bool Feed(uint32_t code) {
    // An empty delimiter never matches, so that stop can never happen.
    if (length == 0) return false;
    if (code == delimiter[size_t(matched)]) {
      if (++matched == length) return true;
    } else {
      matched = 0;
      storedBytes = 0;
    }
    return false;
  }
  void Restart() { matched = storedBytes = 0; }
};

// Whether any character of the delimiter is a brace; such a delimiter turns brace nesting off in
// Read_Stop.
bool HasBrace(const IE_Delimiter& delimiter) {
  for (int k = 0; k < DelimiterLength(delimiter); ++k)
    if (delimiter[size_t(k)] == '{' || delimiter[size_t(k)] == '}') return true;
  return false;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Character sets

void IE::ResetTextConverters() {}

// Plain ASCII under character set 0 or UTF-8 is appended as is. Any other bytes go through the
// converter, and a conversion that fails with nothing written is tried again as UTF-8.
void IE::DecodeText(const uint8_t* bytes, size_t count, VString& out) {
  out.Clear();
  if (count == 0) return;
  kelp::sLONG charSet = GetActualCharSet();
  if (charSet == 0 || charSet == kelp::VTC_UTF_8) {
    bool ascii = true;
    for (size_t k = 0; k < count && ascii; ++k) ascii = bytes[k] < 0x80;
    if (ascii) {
      out.AppendUTF8(std::string_view(reinterpret_cast<const char*>(bytes), count));
      return;
    }
    charSet = kelp::VTC_UTF_8;
  }
  if (!kelp::VTextConverters::ConvertToVString(charSet, bytes, count, out) && out.IsEmpty())
    kelp::VTextConverters::ConvertToVString(kelp::VTC_UTF_8, bytes, count, out);
}

// Appends to out rather than replacing it. Set 0, UTF-8 or a set the converters do not know is
// written as UTF-8 and answers true.
bool IE::EncodeText(const VString& text, std::string& out) {
  kelp::sLONG charSet = GetActualCharSet();
  if (charSet == 0 || charSet == kelp::VTC_UTF_8 || !kelp::VTextConverters::IsKnownCharSet(charSet)) {
    out += text.ToUTF8();
    return true;
  }
  return kelp::VTextConverters::ConvertFromVString(charSet, text, out);
}

// Answers whether the text had to be cut to fit maxBytes; text that fits is appended whole and
// answers false.
bool IE::EncodeTextCut(const VString& text, size_t maxBytes, std::string& out) {
  std::string bytes;
  EncodeText(text, bytes);
  if (bytes.size() <= maxBytes) {
    out += bytes;
    return false;
  }
  // Text that fits has already returned, so here bytes has more than maxBytes bytes and
  // bytes[maxBytes] exists.
  kelp::sLONG charSet = GetActualCharSet();
  if (charSet == 0 || charSet == kelp::VTC_UTF_8 || !kelp::VTextConverters::IsKnownCharSet(charSet)) {
    // A UTF-8 character starts at a byte that is not 10xxxxxx.
    size_t cut = maxBytes;
    while (cut > 0 && (uint8_t(bytes[cut]) & 0xC0) == 0x80) --cut;
    // For example, "é" is C3 A9 in UTF-8; with maxBytes 1, A9 is a continuation byte, so the cut
    // steps back to 0 and nothing is appended.
    out.append(bytes, 0, cut);
    return true;
  }
  // Any other set: character by character (a surrogate pair is one character), while it fits.
  std::u16string_view units = text.View();
  // Each character is encoded alone and appended only while the running total stays within
  // maxBytes; the first one that would overflow ends the loop.
  size_t used = 0;
  for (size_t k = 0; k < units.size();) {
    size_t width = 1;
    if (units[k] >= 0xD800 && units[k] < 0xDC00 && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] < 0xE000)
      width = 2;
    std::string one;
    EncodeText(VString(units.substr(k, width)), one);
    if (used + one.size() > maxBytes) break;
    out += one;
    used += one.size();
    k += width;
  }
  return true;
}

// ------------------------------------------------------------------------------------------------
// Reading

bool IE::OpenInputStream() {
  // An open stream is kept; only the first call opens the settings' file.
  if (fInputStream) return true;
  if (!fSettings || !fSettings->fFile) return false;
  auto* stream = new kelp::VFileStream(fSettings->fFile);
  if (stream->OpenReading() != kelp::VE_OK) {
    delete stream;
    return false;
  }
  fFileSize = stream->GetSize();
  SetInputStream(stream);
  return true;
}

bool IE::FillReadBuffer() {
  if (!fInputStream) return false;
  // The stream pushes the end of the data as an error: it is no error here, and a real one is kept in
  // fInputError for the run to raise.
  kelp::StErrorContextInstaller quiet(false);
  // Moves the window past the bytes of the last fill, so sequential reads go on where the previous
  // buffer ended.
  fReadBufferStart += kelp::sLONG8(fReadCount);
  fReadIndex = fReadCount = 0;
  if (fReadBuffer.size() < kReadBufferSize) fReadBuffer.resize(kReadBufferSize);
  // The stream is moved only when a SetPos outside the window left it elsewhere.
  if (fInputStream->GetPos() != fReadBufferStart) {
    fInputStream->ResetLastError();
    if (fInputStream->SetPos(fReadBufferStart) != kelp::VE_OK) {
      if (fInputError == kelp::VE_OK) fInputError = fInputStream->GetLastError();
      return false;
    }
  }
  kelp::VSize got = 0;
  VError error = fInputStream->GetData(fReadBuffer.data(), fReadBuffer.size(), &got);
  fReadCount = size_t(got);
  if (error != kelp::VE_OK) {
    // The end of the data is the normal end; anything else is a failing medium, which must not pass
    // for the end of the file.
    if (error != kelp::VE_STREAM_EOF && fInputError == kelp::VE_OK) fInputError = error;
    fInputStream->ResetLastError();
    // A real error empties the fill, so the reader sees the end and the error waits in
    // fInputError.
    if (error != kelp::VE_STREAM_EOF) fReadCount = 0;
  }
  return fReadCount > 0;
}

kelp::sLONG8 IE::GetPos() const { return fReadBufferStart + kelp::sLONG8(fReadIndex); }

// Inside the current window, or at its very end, only the index moves. Otherwise the window
// empties, the stream seeks, and the answer is true when the seek failed. On output, the buffer is
// flushed before seeking.
bool IE::SetPos(kelp::sLONG8 position) {
  if (fInputStream) {
    if (position >= fReadBufferStart && position <= fReadBufferStart + kelp::sLONG8(fReadCount)) {
      fReadIndex = size_t(position - fReadBufferStart);
      return false;
    }
    fReadBufferStart = position;
    fReadIndex = fReadCount = 0;
    kelp::StErrorContextInstaller quiet(false);
    fInputStream->ResetLastError();
    return fInputStream->SetPos(position) != kelp::VE_OK;
  }
  if (fOutputStream) {
    if (!FlushOutput()) return true;
    return fOutputStream->SetPos(position) != kelp::VE_OK;
  }
  return false;
}

VError IE::GetChar(uint32_t& code, int* width) { return ReadUnit(GetActualCharSet(), code, width); }

// Sets 1 and 2 read 16-bit units, 1 big-endian; sets 3 to 6 read 32-bit units, 3 and 5 big-endian;
// every other set reads single bytes.
VError IE::ReadUnit(kelp::sLONG charSet, uint32_t& code, int* width) {
  int size = 1;
  if (charSet == 1 || charSet == 2) size = 2;
  else if (charSet >= 3 && charSet <= 6) size = 4;
  if (size == 1) {
    uint8_t byte = 0;
    // The input error kept by FillReadBuffer comes before the plain end of data.
    if (!ReadByte(byte)) return fInputError != kelp::VE_OK ? fInputError : kelp::VE_STREAM_EOF;
    code = byte;
    if (width) *width = 1;
    return kelp::VE_OK;
  }
  uint8_t bytes[4];
  kelp::sLONG8 start = GetPos();
  for (int k = 0; k < size; ++k) {
    if (!ReadByte(bytes[k])) {
      if (fInputError != kelp::VE_OK) return fInputError;
      // An odd byte at the end of a 16-bit file is no character: the data ends before it.
      SetPos(start);
      return kelp::VE_STREAM_EOF;
    }
  }
  if (size == 2) {
    // For example, bytes 00 41 read as 0x0041 in set 1 and as 0x4100 in set 2.
    code = charSet == 1 ? uint32_t(bytes[0] << 8 | bytes[1]) : uint32_t(bytes[1] << 8 | bytes[0]);
  } else {
    bool bigEndian = charSet == 3 || charSet == 5;
    code = bigEndian ? uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]
                     : uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0];
  }
  if (width) *width = size;
  return kelp::VE_OK;
}

void IE::SkipNL() {
  uint32_t code = 0;
  int width = 0;
  // Called after a carriage return: a following line feed is consumed, and any other character is
  // put back by its width.
  if (GetChar(code, &width) == kelp::VE_OK && code != 10) SetPos(GetPos() - width);
}

// Collects the raw bytes in the file's character set and decodes them once at the end. It answers
// false when the data ended or failed before any stop.
bool IE::Read_Stop(VString& out, uint16_t* stop, int32_t limit, const IE_Delimiter& field, const IE_Delimiter& record,
                   bool braces) {
  out.Clear();
  // A zero limit stops at once with an empty value and reads nothing.
  if (limit == 0) {
    *stop = kIEStop_Limit;
    return true;
  }
  // Inside braces neither delimiter ends the value, so a nested value keeps its commas or tabs.
  // Brace counting is off when either delimiter holds a brace.
  bool useBraces = braces && !HasBrace(field) && !HasBrace(record);
  kelp::sLONG charSet = GetActualCharSet();
  bool bigEndian = charSet == 1 || charSet == 3 || charSet == 5;
  Matcher fieldMatch(field), recordMatch(record);
  std::string& bytes = fValueBytes;
  bytes.clear();
  int depth = 0;
  uint32_t code = 0;
  bool ended = false;
  bool answer = true;
  while (true) {
    int width = 1;
    // At the end of the data the bytes gathered so far are still decoded into out.
    if (ReadUnit(charSet, code, &width) != kelp::VE_OK) {
      answer = false;
      break;
    }
    if (useBraces) {
      if (code == '{') ++depth;
      else if (code == '}' && depth > 0) --depth;
    }
    if (depth == 0) {
      if (fieldMatch.Feed(code)) {
        // For example, with field delimiter "::" and input "a::", the first ':' is stored and
        // counted in storedBytes; the second completes the match, and the resize turns "a:" into
        // "a".
        bytes.resize(bytes.size() - size_t(fieldMatch.storedBytes));
        *stop = kIEStop_Field;
        ended = true;
        break;
      }
      if (recordMatch.Feed(code)) {
        bytes.resize(bytes.size() - size_t(recordMatch.storedBytes));
        *stop = kIEStop_Record;
        ended = true;
        break;
      }
    }
    // A line feed outside braces is left out of the value, but it has already been fed to the
    // matchers and can complete a delimiter.
    if (code == 10 && depth == 0) continue;
    if (width == 1) bytes.push_back(char(code));
    else PutUnit(bytes, code, width, bigEndian);
    if (fieldMatch.matched) fieldMatch.storedBytes += width;
    if (recordMatch.matched) recordMatch.storedBytes += width;
    // The limit counts stored bytes, not characters.
    if (int64_t(bytes.size()) >= limit) {
      *stop = kIEStop_Limit;
      ended = true;
      break;
    }
  }
  // A stop on a carriage return also consumes the line feed that follows it.
  if (ended && code == 13) SkipNL();
  DecodeText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  return answer;
}

// The same scan without keeping text, reading single bytes. It gives where the value starts, its
// byte length without line feeds, and the bytes consumed up to the stop minus the delimiter.
bool IE::Read_Stop(kelp::sLONG8* start, int32_t* length, int32_t* count, uint16_t* stop, int32_t limit,
                   const IE_Delimiter& field, const IE_Delimiter& record) {
  *start = GetPos();
  *length = 0;
  *count = 0;
  Matcher fieldMatch(field), recordMatch(record);
  uint8_t byte = 0;
  while (true) {
    if (!ReadByte(byte)) return false;
    ++*count;
    if (fieldMatch.Feed(byte)) {
      *count -= fieldMatch.length;
      *length -= fieldMatch.storedBytes;
      *stop = kIEStop_Field;
      break;
    }
    if (recordMatch.Feed(byte)) {
      *count -= recordMatch.length;
      *length -= recordMatch.storedBytes;
      *stop = kIEStop_Record;
      break;
    }
    if (byte != 10) {
      ++*length;
      if (fieldMatch.matched) ++fieldMatch.storedBytes;
      if (recordMatch.matched) ++recordMatch.storedBytes;
    }
    if (*length >= limit) {
      *stop = kIEStop_Limit;
      break;
    }
  }
  // The subtractions can go below zero, for example when a delimiter ends right at the start; both
  // counts are clamped to 0.
  if (*length < 0) *length = 0;
  if (*count < 0) *count = 0;
  if (byte == 13) SkipNL();
  return true;
}

// Reads a fixed-width value, which also ends at two padding bytes in a row. width gets the number
// of bytes kept.
bool IE::Read_Fx(VString& out, uint16_t* stop, int32_t limit, const IE_Delimiter& field, const IE_Delimiter& record,
                 int32_t* width) {
  out.Clear();
  Matcher fieldMatch(field), recordMatch(record);
  std::string bytes;
  uint8_t padding = fSettings ? fSettings->fAlphaPadding : 32;
  // No padding in the settings pads with spaces (a NUL byte has no place in a text file).
  if (padding == 0) padding = ' ';
  bool answer = true;
  bool ended = false;
  uint8_t byte = 0;
  int paddings = 0;
  while (true) {
    if (!ReadByte(byte)) {
      answer = false;
      break;
    }
    if (fieldMatch.Feed(byte)) {
      bytes.resize(bytes.size() - size_t(fieldMatch.storedBytes));
      *stop = kIEStop_Field;
      ended = true;
      break;
    }
    if (recordMatch.Feed(byte)) {
      bytes.resize(bytes.size() - size_t(recordMatch.storedBytes));
      *stop = kIEStop_Record;
      ended = true;
      break;
    }
    if (byte != 10) {
      bytes.push_back(char(byte));
      if (fieldMatch.matched) ++fieldMatch.storedBytes;
      if (recordMatch.matched) ++recordMatch.storedBytes;
    }
    if (int64_t(bytes.size()) >= limit) {
      *stop = kIEStop_Limit;
      ended = true;
      break;
    }
    // For example, with space padding and input "ab  cd", the second space makes two in a row. The
    // inner loop meets 'c', steps back one byte, and the value is "ab  " with a field stop.
    paddings = byte == padding ? paddings + 1 : 0;
    if (paddings == 2) {
      // The padding that follows belongs to this field, up to the limit.
      while (int64_t(bytes.size()) < limit && ReadByte(byte)) {
        if (byte != padding) {
          SetPos(GetPos() - 1);
          break;
        }
        bytes.push_back(char(byte));
      }
      *stop = int64_t(bytes.size()) >= limit ? kIEStop_Limit : kIEStop_Field;
      ended = true;
      break;
    }
  }
  if (ended && byte == 13) SkipNL();
  if (width) *width = int32_t(bytes.size());
  DecodeText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  return answer;
}

// A line ends at LF, CR or CR LF, and the ending is not kept. The answer is false when the data
// ended before any line ending.
bool IE::Read_Line(VString& out) {
  std::string bytes;
  uint8_t byte = 0;
  bool ended = false;
  while (ReadByte(byte)) {
    if (byte == 10) {
      ended = true;
      break;
    }
    if (byte == 13) {
      uint8_t next = 0;
      // A carriage return followed by anything but a line feed puts that byte back.
      if (ReadByte(next) && next != 10) SetPos(GetPos() - 1);
      ended = true;
      break;
    }
    bytes.push_back(char(byte));
  }
  DecodeText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  return ended;
}

// With no delimiter, a line runs through a carriage return (and an optional line feed), and a line
// feed alone does not end it. With a delimiter, the line runs through its match. The answer is
// false when the data ends first.
bool IE::Skip_Line(const IE_Delimiter* delimiter) {
  uint32_t code = 0;
  int width = 0;
  if (!delimiter || DelimiterLength(*delimiter) == 0) {
    while (GetChar(code, &width) == kelp::VE_OK) {
      if (code == 13) {
        SkipNL();
        return true;
      }
    }
    return false;
  }
  Matcher match(*delimiter);
  while (GetChar(code, &width) == kelp::VE_OK)
    if (match.Feed(code)) {
      if (code == 13) SkipNL();
      return true;
    }
  return false;
}

// True only when all count bytes were read without an input error; a count of zero or less reads
// nothing.
bool IE::Read_Buff(int32_t count, VString& out) {
  std::string bytes;
  bytes.reserve(size_t(std::max(count, 0)));
  uint8_t byte = 0;
  for (int32_t k = 0; k < count && ReadByte(byte); ++k) bytes.push_back(char(byte));
  DecodeText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
  return fInputError == kelp::VE_OK && int32_t(bytes.size()) == count;
}

bool IE::ReadMore(kelp::sLONG8 start, IE_Field* field, int32_t bytesRead, uint16_t* stop) {
  kelp::sLONG8 scanStart = 0;
  int32_t length = 0, count = 0;
  IE_Delimiter record = GetActualEndRec();
  // The rest of the value, from the current position to its delimiter, is scanned first within the
  // limit left after bytesRead.
  Read_Stop(&scanStart, &length, &count, stop, kIE_NoLimit - bytesRead, fSettings->fFieldDelimiter, record);
  kelp::sLONG8 reached = GetPos();
  SetPos(start);
  VString text;
  // Reads again from start to the end of the value, delimiter excluded, as one text. Afterwards
  // the position returns to just past the delimiter.
  bool answer = Read_Buff(int32_t(scanStart + count - start), text);
  // A field of bytes only (a line of line feeds) has nothing to keep of them.
  if (field) field->SetValue(text, fCurrentRecord - fBatchStart, fPreview);
  SetPos(reached);
  return answer;
}

// The first line feed means Unix, and a carriage return means Windows when a line feed follows it,
// Mac otherwise. No line ending in the first 65536 bytes also gives Mac. The read position is
// restored.
void IE::GuessLineEnding() {
  kelp::sLONG8 position = GetPos();
  uint8_t platform = kIEPlatform_Mac;
  uint8_t byte = 0;
  for (int32_t k = 0; k < 65536 && ReadByte(byte); ++k) {
    if (byte == 10) {
      platform = kIEPlatform_Unix;
      break;
    }
    if (byte == 13) {
      uint8_t next = 0;
      platform = ReadByte(next) && next == 10 ? kIEPlatform_Windows : kIEPlatform_Mac;
      break;
    }
  }
  SetPos(position);
  fLinePlatform = PlatformToLineEnding(platform, fLineEnding);
}

// Under the automatic platform, a record delimiter that starts with CR or LF is replaced by the
// line ending GuessLineEnding found; any other delimiter is used as typed.
IE_Delimiter IE::GetActualEndRec() const {
  const IE_Delimiter& own = fSettings->fRecordDelimiter;
  if ((own[0] == 13 || own[0] == 10) && fSettings->fPlatform == kIEPlatform_Automatic) return fLineEnding;
  return own;
}

// Cached lengths; they hold only while the delimiters and the guessed line ending stay as they
// were.
void IE::CalcEndLen() {
  fFieldDelimiterLength = uint8_t(DelimiterLength(fSettings->fFieldDelimiter));
  fRecordDelimiterLength = uint8_t(DelimiterLength(GetActualEndRec()));
  fEOFDelimiterLength = uint8_t(DelimiterLength(fSettings->fEOFDelimiter));
}

// Tests in order: empty and JSON arrays give 0, JSON objects 38, numbers 1, texts starting with
// either command name 6, times 11, dates 4, and everything else 0.
uint8_t IE::GetFieldType(const VString& text) const {
  if (text.IsEmpty()) return 0;
  kelp::VJSONValue json;
  {
    kelp::StErrorContextInstaller quiet(false);
    if (kelp::VJSONImporter::ParseString(text, json) == kelp::VE_OK) {
      if (json.IsObject()) return 38;
      // A list of values is text, not the date its first three numbers would read as.
      if (json.IsArray()) return 0;
    }
  }
  std::u16string_view chars = text.View();
  auto isDigit = [](char16_t c) { return c >= '0' && c <= '9'; };
  bool numeric = true;
  // Scans backward from the second-to-last character to the first non-digit, which must be '.' or
  // ','. For example, "12.5" passes and "1a5" does not; a text shorter than two characters passes.
  if (chars.size() >= 2) {
    for (size_t k = chars.size() - 1; k-- > 0;) {
      if (isDigit(chars[k])) continue;
      numeric = chars[k] == '.' || chars[k] == ',';
      break;
    }
  }
  if (numeric) {
    char16_t padding = fSettings ? fSettings->fNumericPadding : 32;
    // Every character must then be a digit, space, comma, minus, dot or the numeric padding.
    bool all = std::all_of(chars.begin(), chars.end(), [&](char16_t c) {
      return isDigit(c) || c == ' ' || c == ',' || c == '-' || c == '.' || c == padding;
    });
    if (all) return 1;
  }
  for (int32_t command : {214, 215}) {
    VString name;
    VLegacyLanguage::sInstance.GetCommandName(command, name);
    if (!name.IsEmpty() && text.BeginsWith(name)) return 6;
  }
  int32_t seconds = 0;
  // A text counts as a time only if writing its seconds back in one of the duration formats 0 to 5
  // gives the very same text.
  if (EvalTime(text, &seconds)) {
    for (int32_t format = 0; format <= 5; ++format) {
      VString written;
      FormatVDuration(kelp::VDuration(kelp::sLONG8(seconds) * 1000), format, written);
      if (written == text) return 11;
    }
  }
  datum date{};
  EvalDate(text, &date);
  // A date needs a nonzero day, month and year and must be valid.
  if (date.day != 0 && date.month != 0 && date.year != 0 && datevalide(&date)) return 4;
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Writing (buffered: the output stream sees large blocks)

kelp::VStream* IE::MakeOutputStream(kelp::VFile* file) { return new kelp::VFileStream(file); }

// An empty buffer only reports the state of the output. A missing stream or an earlier error
// throws the buffer away and answers false; a failing write is kept in fOutputError and erreure.
bool IE::FlushOutput() {
  if (fWriteBuffer.empty()) return fOutputError == kelp::VE_OK;
  if (!fOutputStream || fOutputError != kelp::VE_OK) {
    fWriteBuffer.clear();
    return false;
  }
  VError error = fOutputStream->PutData(fWriteBuffer.data(), kelp::VSize(fWriteBuffer.size()));
  fWriteBuffer.clear();
  if (error != kelp::VE_OK) {
    // A full disk must not pass for a written file.
    fOutputError = error;
    erreure = IE_AlertNumber(error);
    return false;
  }
  return true;
}

// A count of zero succeeds unless output already failed, and a negative count fails. Bytes are
// only buffered until 256 KiB are waiting, and then the answer is the flush's.
bool IE::Write_File(const void* bytes, int32_t count) {
  if (count <= 0) return count == 0 && fOutputError == kelp::VE_OK;
  if (!fOutputStream || fOutputError != kelp::VE_OK) return false;
  fWriteBuffer.append(static_cast<const char*>(bytes), size_t(count));
  if (fWriteBuffer.size() >= kWriteBufferSize) return FlushOutput();
  return true;
}

bool IE::Write_CR() {
  // The automatic platform uses the line ending guessed from the file; a file with none found
  // gives a carriage return.
  uint8_t platform = fSettings->fPlatform == kIEPlatform_Automatic ? fLinePlatform : fSettings->fPlatform;
  switch (platform) {
    case kIEPlatform_Windows: return Write_File("\r\n", 2);
    case kIEPlatform_Unix: return Write_File("\n", 1);
    case kIEPlatform_Custom: {
      // A line of a custom platform ends with the record delimiter as typed.
      const IE_Delimiter& own = fSettings->fRecordDelimiter;
      if (DelimiterLength(own) > 0) return Write_File(own.data(), DelimiterLength(own));
      return Write_File("\r", 1);
    }
    default:
      // An export with the automatic platform ends its lines with a carriage return.
      return Write_File("\r", 1);
  }
}

bool IE::Write_TAB() { return Write_File("\t", 1); }

// The text is encoded in the file's character set before it is buffered.
bool IE::Write_StringFile(const VString& text) {
  std::string bytes;
  EncodeText(text, bytes);
  return Write_File(bytes.data(), int32_t(bytes.size()));
}
