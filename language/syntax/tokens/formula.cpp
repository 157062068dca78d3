// Formulas: creation, the builder and the conversion from the 5.5 token format.
#include "language/syntax/tokens/formula.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/binary/byte_swap.h"
#include "core/binary/method_stream_swap.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/legacy_forms.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/token_strings.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"

namespace {

// Decides which kinds PutKeyword accepts as bare two-byte tokens: the kinds listed in the cases
// answer true and every other kind answers false.
bool IsKeywordKind(uint8_t kind) {
  switch (kind) {
    case 4: case 5: case 6: case 7: case 12:
    case 14: case 15: case 16: case 17: case 18: case 19: case 20: case 21:
    case 24: case 25:
    case 28: case 29: case 30: case 31: case 32: case 33: case 34:
    case 37: case 38: case 43: case 44: case 49: case 50:
      return true;
    default:
      return false;
  }
}

// A token of kind with a 16-bit payload.
champoper MakeWordToken(uint8_t kind, int16_t value) {
  // Value-initialised, so all bytes after the 16-bit value stay zero.
  champoper token{};
  token.kind = kind;
  TokenSet<int16_t>(token, kTokenOff_Payload, value);
  return token;
}

// The double is stored as is; Put repacks it into the 10-byte real form when it is written.
champoper MakeRealConstant(double value) {
  champoper token{};
  token.kind = kToken_Constant;
  token.payload[0] = kTokenConst_Real;
  TokenSet<double>(token, kTokenOff_ConstValue, value);
  return token;
}

// ------------------------------------------------------------------------------------------------
// The 5.5 token format

// The size of the 5.5 token at bytes (available bytes readable); 0 for a kind that ends a 5.5
// formula or a token that does not end within available. Kinds not named here had their current
// sizes already.
int32_t TokenSizeIn55(const uint8_t* token, int32_t available) {
  // A 0 answer ends ConvertFormulaFrom55's loop, so a truncated tail is dropped rather than read
  // past the source.
  if (available < 2) return 0;
  int32_t size;
  uint8_t kind = token[0];
  switch (kind) {
    case kToken_Constant: {
      // With fewer than 4 bytes, reading ends before the constant's type byte is looked at.
      if (available < 4) return 0;
      switch (token[kTokenOff_ConstType]) {
        case kTokenConst_Text:
        case kTokenConst_Real:
        case kTokenConst_Date:
        case kTokenConst_Longint:
        case kTokenConst_Time:
        case kTokenConst_Long8:
          return GetPackedTokenSize(token, available);
        default:
          size = 12;
          break;
      }
      break;
    }
    case kToken_Field: {
      if (available < 8) return 0;
      int16_t count;
      // Copied with memcpy because the count may sit unaligned in the byte stream.
      std::memcpy(&count, token + kTokenOff_FieldPathCount, sizeof count);
      if (count < 0) return 0;
      // Two bytes per path step, counting at most five steps: a count of 3 gives 14 bytes, and a
      // count of 9 gives 18.
      size = 8 + 2 * std::min<int16_t>(count, 5);
      break;
    }
    case kToken_ProcessVariable:
    case kToken_LocalVariable:
    case kToken_InterprocessVariable:
      if (available < 3) return 0;
      // The name's length byte picks between the two 5.5 sizes: length 3 gives 8 bytes and length
      // 6 gives 14.
      size = token[kTokenOff_Name] <= 5 ? 8 : 14;
      break;
    case kToken_ProjectMethod:
    case kToken_PluginCommand:
      size = 18;
      break;
    case kToken_Order:
    case kToken_NamedConstant:
      return 0;
    default:
      // Kinds 40 to 48 also end a 5.5 formula, like the two kinds above.
      if (kind >= 40 && kind <= 48) return 0;
      return GetPackedTokenSize(token, available);
  }
  // A token that would run past the available bytes answers 0 and so ends the conversion.
  return size <= available ? size : 0;
}

}  // namespace

calcrec** CreateFormula() {
  char** handle = nouvhandle(kEmptyFormulaSize, 0);
  if (!handle) return nullptr;
  InitTokenLineHeader(reinterpret_cast<calcrec*>(*handle), 0);
  return reinterpret_cast<calcrec**>(handle);
}

// Taking the reference lets the caller's pointer be cleared, so a second call does nothing.
void DisposeFormula(calcrec**& formula) {
  if (!formula) return;
  effhandle(reinterpret_cast<char**>(formula));
  formula = nullptr;
}

// ================================================================================================
// VQ7FormulaBuilder

bool VQ7FormulaBuilder::Append(const void* bytes, size_t size) {
  // A range insert at the end that fails on allocation leaves the vector unchanged, so a refused
  // Put writes nothing.
  try {
    const uint8_t* first = static_cast<const uint8_t*>(bytes);
    fBytes.insert(fBytes.end(), first, first + size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool VQ7FormulaBuilder::Put(const champoper& token) {
  // A size of 0 marks an invalid kind or constant type.
  int32_t size = GetTokenSize(token);
  if (size == 0) return false;
  // Only real constants differ from their packed form; every other token is appended as its first
  // size bytes.
  if (token.kind != kToken_Constant || token.payload[0] != kTokenConst_Real) return Append(&token, size_t(size));
  uint8_t packed[14];
  // The bytes before the value are copied unchanged, then the double is written after them in the
  // 10-byte form.
  std::memcpy(packed, &token, kTokenOff_ConstValue);
  double value = TokenGet<double>(token, kTokenOff_ConstValue);
  Convert8To10(&value, packed + kTokenOff_ConstValue);
  return Append(packed, sizeof packed);
}

bool VQ7FormulaBuilder::PutKeyword(uint8_t kind) {
  if (!IsKeywordKind(kind)) return false;
  // A keyword token is its kind followed by a zero byte.
  const uint8_t token[2] = {kind, 0};
  return Append(token, sizeof token);
}

bool VQ7FormulaBuilder::PutOperation(uint8_t code) {
  // An operation token is four bytes, with the operation code in the third byte.
  const uint8_t token[4] = {kToken_Operation, 0, code, 0};
  return Append(token, sizeof token);
}

bool VQ7FormulaBuilder::PutCommand(int16_t number) { return Put(MakeWordToken(kToken_Command, number)); }

bool VQ7FormulaBuilder::PutParameter(int16_t number) { return Put(MakeWordToken(kToken_Parameter, number)); }

bool VQ7FormulaBuilder::PutField(int16_t table, int16_t field) {
  champoper token{};
  token.kind = kToken_Field;
  TokenSet<int16_t>(token, kTokenOff_FieldNumber, field);
  TokenSet<int16_t>(token, kTokenOff_FieldTable, table);
  TokenSet<int16_t>(token, kTokenOff_FieldPathCount, 0);
  return Put(token);
}

bool VQ7FormulaBuilder::PutVariable(const vardef& variable) {
  champoper token{};
  switch (variable.scope) {
    // The scope picks the variable kind. Any other scope is refused before anything is written.
    case 0: token.kind = kToken_LocalVariable; break;
    case 1: token.kind = kToken_ProcessVariable; break;
    case 2: token.kind = kToken_InterprocessVariable; break;
    default: return false;
  }
  // The name is length-prefixed: "abc" has length byte 3, so 4 bytes are copied.
  std::memcpy(token.payload, variable.name, size_t(variable.name[0]) + 1);
  // If any bracket or index token fails, everything written since this point is cut away, the
  // variable included.
  size_t rollback = fBytes.size();
  bool ok = Put(token);
  // -1 means no index. The second index is only looked at when the first one is present.
  if (ok && variable.index != -1) {
    ok = PutKeyword(kToken_LeftBracket) && PutConstant(double(variable.index)) && PutKeyword(kToken_RightBracket);
    if (ok && variable.index2 != -1)
      ok = PutKeyword(kToken_LeftBracket) && PutConstant(double(variable.index2)) && PutKeyword(kToken_RightBracket);
  }
  if (!ok) fBytes.resize(rollback);
  return ok;
}

bool VQ7FormulaBuilder::PutConstant(double value) { return Put(MakeRealConstant(value)); }

bool VQ7FormulaBuilder::PutTextToken(uint8_t kind, int32_t textOffset, const kelp::VString& text) {
  champoper token{};
  token.kind = kind;
  // The UTF-8 text is written into the token itself at textOffset, with at most 256 bytes of room;
  // Put then measures the token from it.
  VStringToTokenString(text, reinterpret_cast<unsigned char*>(&token) + textOffset, 256);
  return Put(token);
}

bool VQ7FormulaBuilder::PutConstant(const kelp::VString& text) {
  // Value type 0 and display flag 0 are the zeros of the token.
  return PutTextToken(kToken_Constant, kTokenOff_ConstValue, text);
}

bool VQ7FormulaBuilder::PutConstant(const ChampVar& value) {
  // Text kinds become text constants and numeric kinds become reals. Dates copy 6 payload bytes
  // and times copy 4. A failed conversion or any other kind is refused.
  uint8_t kind = GetCVKind(value);
  if (IsAlphaKind(kind)) {
    kelp::VString text;
    if (!CVToString(value, text)) return false;
    return PutConstant(text);
  }
  if (IsNumericalKind(kind)) {
    double real;
    if (!CVToReal(value, &real, false)) return false;
    return PutConstant(real);
  }
  champoper token{};
  token.kind = kToken_Constant;
  if (kind == kCV_Date) {
    token.payload[0] = kTokenConst_Date;
    std::memcpy(token.payload + 2, CVPayload(value), 6);
  } else if (kind == kCV_Time) {
    token.payload[0] = kTokenConst_Time;
    std::memcpy(token.payload + 2, CVPayload(value), 4);
  } else {
    return false;
  }
  return Put(token);
}

bool VQ7FormulaBuilder::PutMember(const kelp::VString& name) {
  return PutTextToken(kToken_Member, kTokenOff_Name, name);
}

bool VQ7FormulaBuilder::PutComment(const kelp::VString& text) {
  return PutTextToken(kToken_Comment, kTokenOff_Text, text);
}

bool VQ7FormulaBuilder::PutFormula(calcrec** formula) {
  int32_t length = GetTokenLineLength(formula);
  // An empty formula succeeds without appending anything.
  if (length == 0) return true;
  return Append(GetTokenBytes(formula), size_t(length));
}

calcrec** VQ7FormulaBuilder::Create() const {
  // The length is checked before the cast to int32 and before any allocation.
  if (fBytes.size() > size_t(kMaxTokenLineLength)) return nullptr;
  int32_t length = int32_t(fBytes.size());
  // Short lines still get a handle the size of an empty formula.
  char** handle = nouvhandle(std::max(kCalcHeaderSize + length, kEmptyFormulaSize));
  if (!handle) return nullptr;
  // Zeroing the empty-formula size first leaves the header fields and the spare bytes of a short
  // line at zero before the header is set.
  std::memset(*handle, 0, kEmptyFormulaSize);
  InitTokenLineHeader(reinterpret_cast<calcrec*>(*handle), int16_t(length));
  if (length > 0) std::memcpy(*handle + kCalcHeaderSize, fBytes.data(), size_t(length));
  return reinterpret_cast<calcrec**>(handle);
}

// ================================================================================================
// The 5.5 token format

calcrec** ConvertFormulaFrom55(calcrec** formula) {
  VQ7FormulaBuilder builder;
  int32_t length = GetTokenLineLength(formula);
  int32_t position = 0;
  while (position < length) {
    const uint8_t* bytes = GetTokenBytes(formula) + position;
    // A size of 0 means a kind that ends the formula or a token cut short, so reading stops there.
    int32_t size = TokenSizeIn55(bytes, length - position);
    if (size == 0) break;
    champoper token{};
    // The token was zeroed, so any bytes beyond the 5.5 size stay zero.
    std::memcpy(&token, bytes, size_t(size));
    // Clamped so that the path count agrees with the at most five steps that TokenSizeIn55 counted
    // and copied.
    if (token.kind == kToken_Field && TokenGet<int16_t>(token, kTokenOff_FieldPathCount) > 5)
      TokenSet<int16_t>(token, kTokenOff_FieldPathCount, 5);
    if (token.kind == kToken_Constant && token.payload[0] == kTokenConst_Real) {
      double value;
      // In 5.5 the real sits in 10-byte form. It is turned into a double here so that Put can pack
      // it the current way.
      Convert10To8(bytes + kTokenOff_ConstValue, &value);
      TokenSet<double>(token, kTokenOff_ConstValue, value);
    }
    position += size;
    // A refused token (a constant type without a current form) is dropped; only memory stops here.
    if (!builder.Put(token) && GetTokenSize(token) != 0) return nullptr;
  }
  calcrec** converted = builder.Create();
  // Names are converted to Unicode once the whole line is built; a null line skips this.
  if (converted) ConvertAsciiFormulaToUnicode(converted);
  return converted;
}

// ------------------------------------------------------------------------------------------------
// The formula record in a stream

namespace {

// Converts the 16-byte header of a line between the two byte orders (layout 31: word, word, long,
// three words, word); the conversion is its own inverse.
void SwapCalcHeader(calcrec* header) {
  auto* bytes = reinterpret_cast<uint8_t*>(header);
  ASI_ByteSwapWORDS(bytes, 4);
  ASI_ByteSwapLONG(bytes + 4);
  ASI_ByteSwapWORDS(bytes + 8, 8);
}

// The token bytes of a line of size bytes whose header holds length (in native order): what lies
// inside the record, none for a negative length (a compiled formula has no tokens).
int32_t SwappableLength(int16_t length, int64_t size) {
  if (length < 0) return 0;
  // A header that claims more token bytes than the record holds is clamped. For example, a length
  // of 100 with 40 bytes after the header swaps only 40.
  return int32_t(std::min<int64_t>(length, size - kCalcHeaderSize));
}

}  // namespace

kelp::VError wWriteCalcToStream(kelp::VStream* stream, calcrec** tokens) {
  if (!stream) return kelp::VE_INVALID_PARAMETER;
  // A null formula writes the size 0 alone.
  const int64_t size = tokens ? gethsize(reinterpret_cast<char**>(tokens)) : 0;
  // The size must fit the int32 size field of the record.
  if (size > INT32_MAX) return stream->SetError(kelp::VE_STREAM_BAD_DATA);
  stream->PutLong(kelp::sLONG(size));
  if (size <= 0) return stream->GetLastError();
  // A record too short to hold a header is written as it is, even to a stream of the other byte
  // order.
  if (!stream->NeedSwap() || size < kCalcHeaderSize) {
    stream->PutData(*tokens, kelp::VSize(size));
    return stream->GetLastError();
  }
  // Tokens are converted reading their native sizes, then back reading the foreign ones.
  calcrec* header = *tokens;
  // The length is read here, while the header is still native; after SwapCalcHeader it would be in
  // the foreign order.
  const int32_t length = SwappableLength(header->length, size);
  SwapLine(false, length, GetTokenBytes(tokens));
  SwapCalcHeader(header);
  stream->PutData(*tokens, kelp::VSize(size));
  // The swaps are undone in reverse order whether or not PutData failed, so the caller's line ends
  // as it began.
  SwapCalcHeader(header);
  SwapLine(true, length, GetTokenBytes(tokens));
  return stream->GetLastError();
}

kelp::VError wReadCalcFromStream(kelp::VStream* stream, int32_t, calcrec*** tokens) {
  // Cleared first, so every error path below leaves the caller with null.
  if (!tokens) return kelp::VE_INVALID_PARAMETER;
  *tokens = nullptr;
  if (!stream) return kelp::VE_INVALID_PARAMETER;
  kelp::sLONG size = 0;
  if (kelp::VError error = stream->GetLong(size)) return error;
  // The size comes from outside: it must describe a whole line that the stream still holds.
  const int64_t left = std::max<int64_t>(stream->GetSize() - stream->GetPos(), 0);
  if (size < 0 || size > kMaxFormulaStreamSize || size > left || (size > 0 && size < kCalcHeaderSize))
    return stream->SetError(kelp::VE_STREAM_BAD_DATA);
  // A size of 0 gives an empty handle, which is handed back as the result.
  char** handle = nouvhandle(size);
  if (!handle) return kelp::VE_MEMORY_FULL;
  if (size > 0) {
    if (kelp::VError error = stream->GetData(*handle, kelp::VSize(size))) {
      // The handle is freed on a failed read, so nothing leaks and *tokens stays null.
      effhandle(handle);
      return error;
    }
  }
  auto* line = reinterpret_cast<calcrec**>(handle);
  if (size > 0 && stream->NeedSwap()) {
    // The header is made native first, so SwappableLength reads a native length; SwapLine then
    // reads the foreign token sizes.
    SwapCalcHeader(*line);
    SwapLine(true, SwappableLength((*line)->length, size), GetTokenBytes(line));
  }
  *tokens = line;
  // The line is handed out even if the stream reports an error afterwards.
  return stream->GetLastError();
}
