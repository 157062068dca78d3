// Token lines: the stored and executed form of every piece of language code. A line is a handle
// holding a 16-byte header (`calcrec`) and the packed tokens; this file fixes that layout, the token
// kinds with their payloads and sizes, the unpacked token `champoper`, the readers that walk a line
// and the names of the kinds.
//
// Every multi-byte integer of a line is in the byte order of the machine that wrote it. A position
// counts bytes from the end of the header. Readers trust nothing in a line: a length beyond the
// handle, an unknown kind, an invalid constant type or a token running past the length all read as
// the end token, and no reader ever touches a byte outside the handle.
#pragma once

#include <cstdint>
#include <cstring>

class VStrataTableProxy;

// ------------------------------------------------------------------------------------------------
// The header

#pragma pack(push, 1)
// The 16 bytes in front of the packed tokens of a line.
struct calcrec {
  int16_t reserved0;   // written 0, kept as is by copies
  int16_t length;      // bytes of packed tokens (a stored end token after them is not counted)
  int32_t reserved4;   // written 0, kept as is by copies
  int16_t markers[3];  // kCalcMarker0..2
  int16_t version;     // kCalcVersion: names and texts in UTF-8
};
#pragma pack(pop)
static_assert(sizeof(calcrec) == 16);

constexpr int32_t kCalcHeaderSize = 16;
constexpr int16_t kCalcMarker0 = 0x5645;
constexpr int16_t kCalcMarker1 = 0x5253;
constexpr int16_t kCalcMarker2 = 0x494F;
constexpr int16_t kCalcVersion = 13;
// The handle size of a new empty formula.
constexpr int32_t kEmptyFormulaSize = 32;
// The largest token area a line can describe: its length is a signed 16-bit number.
constexpr int32_t kMaxTokenLineLength = 32767;

// Writes a fresh header with the markers, the version and length; the reserved words become 0.
void InitTokenLineHeader(calcrec* header, int16_t length);

// The number of token bytes a reader may walk: the header's length, or less when the handle is
// shorter; 0 for a null handle, a handle shorter than the header, or a negative length.
int32_t GetTokenLineLength(calcrec** line);
// The first token byte of a line (the byte after the header).
inline uint8_t* GetTokenBytes(calcrec** line) { return reinterpret_cast<uint8_t*>(*line) + kCalcHeaderSize; }

// ------------------------------------------------------------------------------------------------
// Token kinds. A packed token is its kind byte, its flag byte and the payload of the kind.

enum ETokenKind : uint8_t {
  kToken_Operation = 0,           // operator code, pad byte
  kToken_Command = 1,             // int16 command number
  kToken_Constant = 2,            // value type, display flag, value
  kToken_Field = 3,               // int16 field, int16 table, int16 n, n int16 path entries
  kToken_OpenParen = 4,
  kToken_CloseParen = 5,
  kToken_Separator = 6,
  kToken_Assign = 7,
  kToken_End = 8,
  kToken_ProcessVariable = 9,     // name
  kToken_Order = 10,              // never in a line
  kToken_ProjectMethod = 11,      // name
  kToken_Spec1 = 12,
  kToken_Parameter = 13,          // int16 parameter number
  kToken_While = 14,
  kToken_EndWhile = 15,
  kToken_If = 16,
  kToken_Else = 17,
  kToken_EndIf = 18,
  kToken_CaseOf = 19,
  kToken_CaseColon = 20,
  kToken_EndCase = 21,
  kToken_PluginCommand = 22,      // name or 5-byte reference
  kToken_Comment = 23,            // 2 bytes, text
  kToken_LeftBracket = 24,
  kToken_RightBracket = 25,
  kToken_LocalVariable = 26,      // name
  kToken_ErrorChars = 27,         // 2 bytes, text
  kToken_Pointer = 28,
  kToken_For = 29,
  kToken_EndFor = 30,
  kToken_Repeat = 31,
  kToken_Until = 32,
  kToken_LeftString = 33,
  kToken_RightString = 34,
  kToken_InterprocessVariable = 35,  // name
  kToken_NamedConstant = 36,      // name or 5-byte reference
  kToken_BeginSQL = 37,
  kToken_EndSQL = 38,
  kToken_SQLCode = 39,            // 2 bytes (first token of a line: statement-start mark), text
  kToken_Unused = 40,             // parse trees only
  kToken_Member = 41,             // name, always UTF-8
  kToken_Variable = 42,           // parse trees only
  kToken_LeftSubscript = 43,
  kToken_RightSubscript = 44,
  kToken_Use = 49,
  kToken_EndUse = 50,
  kToken_LastConst = 51,          // end of the parser's input only
};

// Value types of a constant (byte 2 of kind 2).
enum : uint8_t {
  kTokenConst_Text = 0,     // name field at 4
  kTokenConst_Real = 1,     // 10-byte extended at 4 packed; double at 4 unpacked
  kTokenConst_Date = 4,     // day, month, year (int16 each) at 4
  kTokenConst_Longint = 9,  // int32 at 4
  kTokenConst_Time = 11,    // int32 seconds at 4
  kTokenConst_Long8 = 25,   // int64 at 4
  kTokenConst_Unicode = 33, // parse trees only: an inline string at 4; never packed
};

// Flag byte values.
enum : uint8_t {
  kTokenFlag_LineContinues = 2,  // the source continued on the next physical line after this token
  kTokenFlag_SQLStatementStart = 1,  // on the first SQL code token of a line
};

// Offsets inside a token.
enum : int {
  kTokenOff_Payload = 2,
  kTokenOff_ConstType = 2,
  kTokenOff_ConstDisplayFlag = 3,
  kTokenOff_ConstValue = 4,
  kTokenOff_FieldNumber = 2,
  kTokenOff_FieldTable = 4,
  kTokenOff_FieldPathCount = 6,
  kTokenOff_FieldPath = 8,
  kTokenOff_Name = 2,      // kinds 9, 11, 22, 26, 35, 36, 41
  kTokenOff_Text = 4,      // kinds 23, 27, 39
};

// Bytes 2-3 of a plug-in command or named constant stored as a 5-byte reference (the name field's
// length byte 5 and the mark byte 2): the field then holds an int16 group and an int16 index, and is
// never converted between character sets.
constexpr int16_t kTokenReferenceMark = 0x0205;

// A name field: a length byte, the bytes, and a pad byte when the length is even, so that the field
// takes an even number of bytes.
inline int32_t TokenStringFieldSize(uint8_t length) { return (int32_t(length) + 2) & ~1; }

// ------------------------------------------------------------------------------------------------
// The unpacked token: laid out like the packed token with room for the largest payload, except that
// a real constant holds a double at 4 (bytes 12-13 then mean nothing).

#pragma pack(push, 1)
struct champoper {
  uint8_t kind;
  uint8_t flag;
  uint8_t payload[260];
};
#pragma pack(pop)
static_assert(sizeof(champoper) == 262);

// The largest path count of a field token: its packed form must fit in an unpacked token.
constexpr int32_t kMaxFieldPathCount = (int32_t(sizeof(champoper)) - kTokenOff_FieldPath) / 2;

template <class T>
inline T TokenGet(const champoper& token, int offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&token) + offset, sizeof(T));
  return value;
}

template <class T>
inline void TokenSet(champoper& token, int offset, T value) {
  std::memcpy(reinterpret_cast<char*>(&token) + offset, &value, sizeof(T));
}

// True when the token (unpacked or in place) is a plug-in command or named constant held as a
// 5-byte reference.
bool IsTokenReference(const champoper& token);

// Resolves a field or table token: the table (the application's table of the token's number, or
// defaultTable for number 0) and the field; through a subtable field for a level-1 token.
bool GetCritHandle(const champoper& token, VStrataTableProxy* defaultTable, VStrataTableProxy** outTable,
                   int16_t* outField);

// ------------------------------------------------------------------------------------------------
// Readers

// Unpacks the token at position into token and advances position by its packed size; a real
// constant's value becomes a double. At or beyond the line's length (and for a negative position)
// the token is the end token (flag 0) and position stays. A token that cannot be read (an invalid
// kind or constant type, or one running past the length) is the end token too and position advances
// by 2, so a damaged line ends there.
void getchamp(calcrec** line, champoper& token, int32_t& position);
// The same walk without copying: token points into the line (a real constant keeps its 10-byte form
// there), or to a shared end token where getchamp gives the end token. The pointer is valid until
// the line changes; only the token's packed size may be read through it.
void get2champ(calcrec** line, const champoper*& token, int32_t& position);
// The packed size of the packed token at bytes, of which available may be read; 0 for an invalid
// kind or constant type, a field path that no token can hold, or a token that does not end within
// available.
int32_t GetPackedTokenSize(const uint8_t* bytes, int32_t available);
// The token every reader gives at the end of a line and for what it cannot read.
const champoper* GetEndToken();
// get2champ for a reader that took the line's length once (GetTokenLineLength) and reads many tokens:
// the same walk without asking the handle its size at every token. The line must not be resized
// while it is read this way.
inline void get2champ(calcrec** line, int32_t length, const champoper*& token, int32_t& position) {
  if (position < 0 || position >= length) {
    token = GetEndToken();
    return;
  }
  const uint8_t* bytes = GetTokenBytes(line) + position;
  int32_t size = GetPackedTokenSize(bytes, length - position);
  if (size == 0) {
    token = GetEndToken();
    position += 2;
    return;
  }
  token = reinterpret_cast<const champoper*>(bytes);
  position += size;
}
// The packed size of an unpacked token; 0 for an invalid kind or constant type, or a field token
// whose path count is negative or too large.
int32_t GetTokenSize(const champoper& token);

// Walks the tokens of a line: the current token, where it starts and where the next one starts.
class VQ7TokenIterator {
 public:
  // Reads the first token; a null line gives the end token.
  explicit VQ7TokenIterator(calcrec** line);

  // Reads the token after the current one.
  VQ7TokenIterator& operator++();
  // True until the end token is read.
  bool IsValid() const { return fToken.kind != kToken_End; }

  const champoper& operator*() const { return fToken; }
  const champoper* operator->() const { return &fToken; }
  int32_t GetPosition() const { return fPosition; }
  int32_t GetNextPosition() const { return fNextPosition; }

 private:
  calcrec** fLine;        // the line walked; not owned
  champoper fToken;       // the current token, unpacked
  int32_t fPosition;      // where the current token starts
  int32_t fNextPosition;  // where the next one starts
};

// The name of a kind ("operation", "fonction", ... "externq7"); the empty text for kinds 45 to 48
// and above 51.
const char* tokenTypeName(uint8_t kind);
