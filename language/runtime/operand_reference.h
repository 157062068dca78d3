// champoper_runtime: the run-time operand reference. One block stands for a reference argument of a
// command (a field, a variable, a method parameter, or an operator token passed as such); commands
// read or assign what it designates. Pointers convert to and from it.
#pragma once

#include <cstdint>
#include <cstring>

// The kinds of a reference block (byte 0).
enum : uint8_t {
  kRef_Operator = 0,    // an operator token: its code at kRefOff_Operator
  kRef_Field = 3,       // a field: number, table, subtable path
  kRef_Variable9 = 9,   // a variable token as the parsers fill it (no second index)
  kRef_Parameter = 13,  // $n: its number at kRefOff_Parameter
  kRef_NotAReference = 22,
  kRef_Variable = 42,   // a resolved variable
};

// The reference byte (byte 1) of a command's argument: a reference block, or a value cell the command
// may write into (any other value is read only).
constexpr uint8_t kMarkReference = 1;
constexpr uint8_t kMarkWritableValue = 4;

// Byte offsets inside a block, by kind.
enum : int {
  kRefOff_Operator = 2,         // uint8
  kRefOff_Parameter = 2,        // int16
  kRefOff_FieldNumber = 2,      // int16
  kRefOff_FieldTable = 4,       // int16; 0 means the root table of the calling block
  kRefOff_FieldPathCount = 6,   // int16
  kRefOff_FieldPath = 8,        // int16 per level
  kRefOff_VarScope = 2,         // uint8: 0 local, 1 process, 2 interprocess
  kRefOff_VarIndex = 3,         // int32, -1 the whole variable
  kRefOff_VarIndex2 = 7,        // int32, -1 none
  kRefOff_VarFrame = 11,        // uint32, 0 the innermost frame
  kRefOff_VarName = 15,         // length byte and up to 255 bytes (UTF-8)
};

#pragma pack(push, 1)
struct champoper_runtime {
  uint8_t kind;      // kRef_...
  uint8_t refmark;   // 1 when the block stands for a reference
  uint8_t payload[kRefOff_VarName - 2 + 256];
};
#pragma pack(pop)
static_assert(sizeof(champoper_runtime) == kRefOff_VarName + 256);

// The most subtable levels a field reference holds.
constexpr int32_t kMaxRefFieldPath = (int32_t(sizeof(champoper_runtime)) - kRefOff_FieldPath) / 2;

template <class T>
inline T RefGet(const champoper_runtime& ref, int offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&ref) + offset, sizeof(T));
  return value;
}

template <class T>
inline void RefSet(champoper_runtime& ref, int offset, T value) {
  std::memcpy(reinterpret_cast<char*>(&ref) + offset, &value, sizeof(T));
}

struct champoper;
struct vardef;

// Copies a reference: the kind and reference bytes, then what the source's kind holds (the operator
// code; the field, table and subtable path; the variable's scope, indexes, frame and name; the
// parameter number). Of any other kind only the two first bytes are copied. The rest of target is
// left as it was.
void CopyChampOper(const champoper_runtime& source, champoper_runtime& target);
// Copies an unpacked token: the kind and flag bytes, then what the source's kind holds (the operator
// code; the command or parameter number; the constant, a shallow copy of its value; the field path;
// the name of a variable, method, plug-in command, named constant or member; the text of a comment,
// of unreadable characters or of SQL code). Of any other kind only the two first bytes are copied.
void CopyChampOper(const champoper& source, champoper& target);
// Builds a reference from a token: byte 1 comes from the token; an operator, a field or a parameter
// keeps its kind and payload; a process, local or interprocess variable becomes a resolved variable
// (kRef_Variable) with the scope and indexes of definition, the given frame and the token's name. Of
// any other token only the kind is taken.
void CopyChampOper(const champoper& source, champoper_runtime& target, const vardef& definition, uint32_t frame);
