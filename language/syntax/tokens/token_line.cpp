// Token lines: the header, the sizes of the token kinds and the readers that walk a line.
#include "language/syntax/tokens/token_line.h"

#include <algorithm>
#include <cstddef>

#include "core/text/legacy_handles.h"
#include "core/value/legacy_forms.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"

namespace {

// memcpy reads a 16-bit value from a position that may be unaligned, in native byte order.
int16_t ReadInt16(const uint8_t* bytes) {
  int16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Byte 0 of a packed token is its kind.
bool IsRealConstant(const uint8_t* token) {
  return token[0] == kToken_Constant && token[kTokenOff_ConstType] == kTokenConst_Real;
}

// The token every reader gives at the end and for what it cannot read.
const champoper kEndToken = {kToken_End, 0, {}};

// Indexed by token kind; kinds 45 to 48 have empty names, and the static_assert keeps the table
// one entry longer than kToken_LastConst.
const char* const kTokenTypeNames[] = {
    "operation", "fonction",  "constante",  "xcritere",  "pareng",      "parend",      "virgule",
    "assigne",   "plusrien",  "variab",     "ordre",     "xproc",       "spec1",       "parametre",
    "tantque",   "fintant",   "si",         "sinon",     "finsi",       "caseof",      "deuxpoint",
    "endcase",   "externq7",  "comment",    "leftbracket", "rightbracket", "localvar",  "errchar",
    "pointeur",  "pour",      "finpour",    "repeter",   "jusqua",      "leftstring",  "rightstring",
    "globglobvar", "xconstant", "beginSQL", "endSQL",    "codeSQL",     "unused",      "tokenMember",
    "tokenVariable", "tokenLeftSubscript", "tokenRightSubscript", "", "", "", "", "tokenUse",
    "tokenEndUse", "lastTokenConst",
};
static_assert(sizeof(kTokenTypeNames) / sizeof(kTokenTypeNames[0]) == kToken_LastConst + 1);

}  // namespace

// Answers the packed byte size of the token, or 0 when it cannot be read within available bytes.
// Each kind first checks that the bytes deciding its size are present before reading them. For
// example, a field token with path count 2 takes 8 + 2*2 = 12 bytes, and a real constant takes 14.
int32_t GetPackedTokenSize(const uint8_t* token, int32_t available) {
  if (available < 2) return 0;
  int32_t size;
  switch (token[0]) {
    case kToken_Operation:
    case kToken_Command:
    case kToken_Parameter:
      size = 4;
      break;
    case kToken_Constant:
      if (available < 4) return 0;
      switch (token[kTokenOff_ConstType]) {
        case kTokenConst_Text:
          if (available < 5) return 0;
          size = 4 + TokenStringFieldSize(token[kTokenOff_ConstValue]);
          break;
        case kTokenConst_Real: size = 14; break;
        case kTokenConst_Date: size = 10; break;
        case kTokenConst_Longint:
        case kTokenConst_Time: size = 8; break;
        case kTokenConst_Long8: size = 12; break;
        default: return 0;
      }
      break;
    case kToken_Field: {
      if (available < 8) return 0;
      int16_t count = ReadInt16(token + kTokenOff_FieldPathCount);
      if (count < 0 || count > kMaxFieldPathCount) return 0;
      size = 8 + 2 * count;
      break;
    }
    case kToken_ProcessVariable:
    case kToken_ProjectMethod:
    case kToken_PluginCommand:
    case kToken_LocalVariable:
    case kToken_InterprocessVariable:
    case kToken_NamedConstant:
    case kToken_Member:
      if (available < 3) return 0;
      size = 2 + TokenStringFieldSize(token[kTokenOff_Name]);
      break;
    case kToken_Comment:
    case kToken_ErrorChars:
    case kToken_SQLCode:
      if (available < 5) return 0;
      size = 4 + TokenStringFieldSize(token[kTokenOff_Text]);
      break;
    case kToken_Order:
    case kToken_Unused:
    case kToken_Variable:
    // These kinds are never sized, so readers treat them as unreadable.
    case 45:
    case 46:
    case 47:
    case 48:
      return 0;
    default:
      // Kinds from kToken_LastConst upward are unknown; other plain kinds are just kind and flag,
      // 2 bytes.
      if (token[0] >= kToken_LastConst) return 0;
      size = 2;
      break;
  }
  return size <= available ? size : 0;
}

// Fills the fixed markers and version; length counts the token bytes after the header.
void InitTokenLineHeader(calcrec* header, int16_t length) {
  header->reserved0 = 0;
  header->length = length;
  header->reserved4 = 0;
  header->markers[0] = kCalcMarker0;
  header->markers[1] = kCalcMarker1;
  header->markers[2] = kCalcMarker2;
  header->version = kCalcVersion;
}

// Answers 0 for a null handle, a handle no bigger than the header, or a non-positive length. A
// stored length larger than the handle is clamped: a length of 100 with 60 bytes after the header
// gives 60.
int32_t GetTokenLineLength(calcrec** line) {
  if (!line || !*line) return 0;
  int64_t available = gethsize(reinterpret_cast<char**>(line)) - kCalcHeaderSize;
  if (available <= 0) return 0;
  int16_t length = ReadInt16(reinterpret_cast<const uint8_t*>(*line) + offsetof(calcrec, length));
  if (length <= 0) return 0;
  return int32_t(std::min<int64_t>(length, available));
}

bool IsTokenReference(const champoper& token) {
  return (token.kind == kToken_PluginCommand || token.kind == kToken_NamedConstant) &&
         TokenGet<int16_t>(token, kTokenOff_Name) == kTokenReferenceMark;
}

// Resolves a field token to its table and field number; paths deeper than one level fail. Table
// number 0 means defaultTable. With a one-step path through a subtable field, the subtable and the
// path's field, checked against 1..CountFields, replace them. When no table is found, the outputs
// are null and 0.
bool GetCritHandle(const champoper& token, VStrataTableProxy* defaultTable, VStrataTableProxy** outTable,
                   int16_t* outField) {
  int16_t field = TokenGet<int16_t>(token, kTokenOff_FieldNumber);
  int16_t tableNo = TokenGet<int16_t>(token, kTokenOff_FieldTable);
  int16_t level = TokenGet<int16_t>(token, kTokenOff_FieldPathCount);
  VStrataTableProxy* table = nullptr;
  bool ok = false;
  if (level <= 1) {
    if (tableNo != 0) {
      table = GetApplicationStructure() ? GetCritHandle(tableNo) : nullptr;
    } else {
      table = defaultTable;
    }
    ok = table != nullptr;
  }
  if (!ok) {
    table = nullptr;
    field = 0;
  } else if (field != 0 && level > 0) {
    if (VStrataTableProxy::IsFieldSubTable(table, field)) {
      table = table->GetSubTable(field);
      field = TokenGet<int16_t>(token, kTokenOff_FieldPath);
      ok = table && field >= 1 && field <= table->CountFields();
    } else {
      ok = false;
    }
  }
  if (outTable) *outTable = table;
  if (outField) *outField = field;
  return ok;
}

const champoper* GetEndToken() { return &kEndToken; }

void get2champ(calcrec** line, const champoper*& token, int32_t& position) {
  get2champ(line, GetTokenLineLength(line), token, position);
}

// The packed bytes are copied for exactly the size get2champ advanced by. A real constant's
// 10-byte value is then converted to a double in place. At the end of the line, only the kind and
// flag are set.
void getchamp(calcrec** line, champoper& token, int32_t& position) {
  int32_t start = position;
  const champoper* packed;
  get2champ(line, packed, position);
  if (packed == GetEndToken()) {
    token.kind = kToken_End;
    token.flag = 0;
    return;
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(packed);
  std::memcpy(&token, bytes, size_t(position - start));
  if (IsRealConstant(bytes)) {
    double value;
    Convert10To8(bytes + kTokenOff_ConstValue, &value);
    TokenSet<double>(token, kTokenOff_ConstValue, value);
  }
}

// The whole champoper counts as available, so only the token's own contents decide its size.
int32_t GetTokenSize(const champoper& token) {
  return GetPackedTokenSize(reinterpret_cast<const uint8_t*>(&token), int32_t(sizeof(champoper)));
}

// The first token is read on construction: fPosition marks the start of the current token and
// fNextPosition the start of the one after it.
VQ7TokenIterator::VQ7TokenIterator(calcrec** line) : fLine(line), fPosition(0), fNextPosition(0) {
  getchamp(fLine, fToken, fNextPosition);
}

VQ7TokenIterator& VQ7TokenIterator::operator++() {
  fPosition = fNextPosition;
  getchamp(fLine, fToken, fNextPosition);
  return *this;
}

// Kinds past kToken_LastConst get an empty name.
const char* tokenTypeName(uint8_t kind) {
  return kind <= kToken_LastConst ? kTokenTypeNames[kind] : "";
}
