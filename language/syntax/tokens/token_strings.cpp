// Names and texts inside token lines: UTF-8 and the application's script, one name at a time or
// over a whole line.
#include "language/syntax/tokens/token_strings.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/vstring.h"

namespace {

// The largest byte string a field holds, its length byte included.
constexpr int32_t kFieldBufferSize = 256;

bool IsContinuationByte(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Writes the UTF-8 form of text into out, at most capacity bytes and never part of a character.
// Answers the number of bytes written and sets consumed to the UTF-16 units they stand for.
int32_t EncodeUTF8Prefix(const kelp::VString& text, unsigned char* out, int32_t capacity, int32_t& consumed) {
  consumed = 0;
  if (capacity <= 0) return 0;
  // Every unit gives a byte at least, so one unit more than the capacity decides every cut; a pair
  // split there only spoils bytes beyond the capacity.
  std::u16string_view units = text.View().substr(0, size_t(capacity) + 1);
  std::string utf8;
  kelp::AppendUTF16AsUTF8(units, utf8);
  size_t count = std::min(utf8.size(), size_t(capacity));
  if (count < utf8.size()) {
    while (count > 0 && IsContinuationByte(uint8_t(utf8[count]))) --count;
  }
  std::memcpy(out, utf8.data(), count);
  for (size_t i = 0; i < count; ++i) {
    uint8_t byte = uint8_t(utf8[i]);
    if (!IsContinuationByte(byte)) consumed += (byte & 0xF8) == 0xF0 ? 2 : 1;
  }
  return int32_t(count);
}

// The number of Unicode characters in units (a valid surrogate pair counts once).
int32_t CountCharacters(std::u16string_view units) {
  int32_t count = 0;
  for (size_t i = 0; i < units.size(); ++i, ++count) {
    bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) ++i;
  }
  return count;
}

bool IsASCIIString(const unsigned char* s) {
  for (int32_t i = 1; i <= s[0]; ++i) {
    if (s[i] >= 0x80) return false;
  }
  return true;
}

// The last count characters of the byte string in, in its own encoding (UTF-8 when utf8, else the
// application's script), as a byte string into out (256 bytes). False when memory runs out.
bool TailOfTokenString(const unsigned char* in, int32_t count, bool utf8, unsigned char* out) {
  out[0] = 0;
  if (count <= 0) return true;
  if (utf8) {
    int32_t start = in[0];
    while (count > 0 && start > 0) {
      --start;
      while (start > 0 && IsContinuationByte(in[1 + start])) --start;
      --count;
    }
    out[0] = uint8_t(in[0] - start);
    std::memcpy(out + 1, in + 1 + start, out[0]);
    return true;
  }
  // One unit per script character: the tail's units are the tail's characters.
  kelp::VString text;
  if (!MacStringToVString(reinterpret_cast<const char*>(in + 1), in[0], text)) return false;
  kelp::VIndex units = std::min<kelp::VIndex>(count, text.GetLength());
  VStringToMacPString(text.SubString(text.GetLength() - units, units), out, kFieldBufferSize);
  return true;
}

void WriteLength(calcrec** line, int32_t length) {
  int16_t value = int16_t(length);
  std::memcpy(reinterpret_cast<char*>(*line) + offsetof(calcrec, length), &value, sizeof value);
}

// Makes the oldSize bytes at offset (from the handle's start, inside the token area) take newSize
// bytes: what follows them in the handle moves, the handle grows when needed (and keeps its size
// when the range shrinks; the freed bytes at its end become 0), and the line's length follows.
// False, changing nothing, when the handle cannot grow or the length would pass its largest value.
bool ResizeRange(calcrec** line, int32_t offset, int32_t oldSize, int32_t newSize, int32_t& length) {
  char** handle = reinterpret_cast<char**>(line);
  int32_t difference = newSize - oldSize;
  int64_t handleSize = gethsize(handle);
  if (difference > 0) {
    if (length + difference > kMaxTokenLineLength) return false;
    if (sethsize(handle, handleSize + difference) != 0) return false;
  }
  char* bytes = *handle;
  int64_t restSize = handleSize - (offset + oldSize);
  if (difference != 0) std::memmove(bytes + offset + newSize, bytes + offset + oldSize, size_t(restSize));
  if (difference < 0) std::memset(bytes + handleSize + difference, 0, size_t(-difference));
  length += difference;
  WriteLength(line, length);
  return true;
}

// Writes a byte string into a field of its own size, the pad byte 0.
void WriteField(uint8_t* field, const unsigned char* value) {
  std::memcpy(field, value, size_t(value[0]) + 1);
  if (TokenStringFieldSize(value[0]) > value[0] + 1) field[value[0] + 1] = 0;
}

// After a constant text whose conversion left cut characters of text out, inserts at position the
// rest in further text constants, each joined to the one before by operator 0. Stops, the line kept
// consistent, when a conversion fails or the line cannot grow.
void InsertPlusStringTokens(calcrec** line, const unsigned char* text, int32_t cut, TokenStringConverter converter,
                            int32_t& length, int32_t& position) {
  bool utf8Source = converter == MacPStringFromUTF8;
  unsigned char overflow[kFieldBufferSize];
  if (!TailOfTokenString(text, cut, utf8Source, overflow)) return;
  while (overflow[0] > 0) {
    unsigned char converted[kFieldBufferSize];
    int32_t nextCut = 0;
    if (!converter(overflow, converted, kFieldBufferSize, &nextCut)) return;
    if (converted[0] == 0) return;  // not even one character fits: no progress is possible
    int32_t size = 8 + TokenStringFieldSize(converted[0]);
    if (!ResizeRange(line, kCalcHeaderSize + position, 0, size, length)) return;
    uint8_t* token = GetTokenBytes(line) + position;
    const uint8_t joinAndConstant[8] = {kToken_Operation, 0, 0, 0, kToken_Constant, 0, kTokenConst_Text, 0};
    std::memcpy(token, joinAndConstant, sizeof joinAndConstant);
    WriteField(token + sizeof joinAndConstant, converted);
    position += size;
    unsigned char next[kFieldBufferSize];
    if (!TailOfTokenString(overflow, nextCut, utf8Source, next)) return;
    std::memcpy(overflow, next, size_t(next[0]) + 1);
  }
}

// Converts the field at offset (from the handle's start) of the token that ends at position; a
// constant text (splitOverflow) that does not fit goes on in further constants.
void ConvertField(calcrec** line, int32_t offset, TokenStringConverter converter, bool splitOverflow,
                  int32_t& length, int32_t& position) {
  unsigned char original[kFieldBufferSize];
  const uint8_t* field = reinterpret_cast<const uint8_t*>(*line) + offset;
  std::memcpy(original, field, size_t(field[0]) + 1);
  if (IsASCIIString(original)) return;
  unsigned char converted[kFieldBufferSize];
  int32_t cut = 0;
  if (!converter(original, converted, kFieldBufferSize, splitOverflow ? &cut : nullptr)) return;
  int32_t oldSize = TokenStringFieldSize(original[0]);
  int32_t newSize = TokenStringFieldSize(converted[0]);
  if (!ResizeRange(line, offset, oldSize, newSize, length)) return;
  position += newSize - oldSize;
  WriteField(reinterpret_cast<uint8_t*>(*line) + offset, converted);
  if (splitOverflow && cut > 0) InsertPlusStringTokens(line, original, cut, converter, length, position);
}

}  // namespace

void VStringToTokenString(const kelp::VString& text, unsigned char* out, int32_t size) {
  if (!out || size < 1) return;
  int32_t consumed;
  out[0] = uint8_t(EncodeUTF8Prefix(text, out + 1, std::min(size, kFieldBufferSize) - 1, consumed));
}

void TokenStringToVString(const unsigned char* tokenString, kelp::VString& text) {
  if (!tokenString) {
    text.Clear();
    return;
  }
  text.FromUTF8(std::string_view(reinterpret_cast<const char*>(tokenString + 1), tokenString[0]));
}

bool MacPStringToUTF8(const unsigned char* in, unsigned char* out, int32_t size, int32_t* cut) {
  if (!in || !out || size < 1) return false;
  kelp::VString text;
  if (!MacStringToVString(reinterpret_cast<const char*>(in + 1), in[0], text)) return false;
  int32_t consumed;
  out[0] = uint8_t(EncodeUTF8Prefix(text, out + 1, std::min(size, kFieldBufferSize) - 1, consumed));
  // The script gives one unit per character, so the units left out are the characters left out.
  if (cut) *cut = text.GetLength() - consumed;
  return true;
}

bool MacPStringFromUTF8(const unsigned char* in, unsigned char* out, int32_t size, int32_t* cut) {
  if (!in || !out || size < 1) return false;
  kelp::VString text;
  text.FromUTF8(std::string_view(reinterpret_cast<const char*>(in + 1), in[0]));
  VStringToMacPString(text, out, std::min(size, kFieldBufferSize));
  if (cut) {
    // Every unit written gave one script character, and each reads back as one unit: the result's
    // length read back is the number of units that went in.
    kelp::VString back;
    if (!MacStringToVString(reinterpret_cast<const char*>(out + 1), out[0], back)) return false;
    *cut = CountCharacters(text.View().substr(std::min<size_t>(back.GetLength(), text.GetLength())));
  }
  return true;
}

void ConvertTokenStrings(calcrec** line, TokenStringConverter converter) {
  if (!converter) return;
  int32_t length = GetTokenLineLength(line);
  int32_t position = 0;
  for (;;) {
    int32_t start = position;
    const champoper* token;
    get2champ(line, token, position);
    int32_t fieldOffset;
    bool constantText = false;
    switch (token->kind) {
      case kToken_End:
        return;
      case kToken_Constant:
        if (token->payload[0] != kTokenConst_Text) continue;
        fieldOffset = kTokenOff_ConstValue;
        constantText = true;
        break;
      case kToken_ProcessVariable:
      case kToken_ProjectMethod:
      case kToken_LocalVariable:
      case kToken_InterprocessVariable:
        fieldOffset = kTokenOff_Name;
        break;
      case kToken_PluginCommand:
      case kToken_NamedConstant:
        if (IsTokenReference(*token)) continue;
        fieldOffset = kTokenOff_Name;
        break;
      case kToken_Comment:
      case kToken_ErrorChars:
      case kToken_SQLCode:
        fieldOffset = kTokenOff_Text;
        break;
      default:
        continue;
    }
    ConvertField(line, kCalcHeaderSize + start + fieldOffset, converter, constantText, length, position);
  }
}

void ConvertAsciiFormulaToUnicode(calcrec** line) { ConvertTokenStrings(line, MacPStringToUTF8); }

void ConvertUnicodeFormulaToAscii(calcrec** line) { ConvertTokenStrings(line, MacPStringFromUTF8); }
