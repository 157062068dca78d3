// Copies of operand references and unpacked tokens.
#include "language/runtime/operand_reference.h"

#include <algorithm>

#include "core/value/champvar.h"
#include "language/syntax/tokens/token_line.h"

namespace {

char* Bytes(champoper_runtime& ref) { return reinterpret_cast<char*>(&ref); }
const char* Bytes(const champoper_runtime& ref) { return reinterpret_cast<const char*>(&ref); }
char* Bytes(champoper& token) { return reinterpret_cast<char*>(&token); }
const char* Bytes(const champoper& token) { return reinterpret_cast<const char*>(&token); }

// The number of subtable levels a field payload holds, kept within what the record can take (a
// damaged count copies no path rather than bytes beyond the record).
int16_t PathCount(int16_t count, int32_t most) { return int16_t(std::clamp<int32_t>(count, 0, most)); }

// Copies a field payload (number, table, count and path) from source at 2 to target at 2.
void CopyFieldPayload(const char* source, char* target, int32_t most) {
  int16_t count;
  std::memcpy(&count, source + kRefOff_FieldPathCount, sizeof count);
  count = PathCount(count, most);
  std::memcpy(target + kRefOff_FieldNumber, source + kRefOff_FieldNumber, 4);
  std::memcpy(target + kRefOff_FieldPathCount, &count, sizeof count);
  std::memcpy(target + kRefOff_FieldPath, source + kRefOff_FieldPath, size_t(count) * 2);
}

// Copies a name field (a length byte and that many bytes) at offset.
void CopyNameField(const char* source, char* target, int offset) {
  std::memcpy(target + offset, source + offset, size_t(uint8_t(source[offset])) + 1);
}

}  // namespace

void CopyChampOper(const champoper_runtime& source, champoper_runtime& target) {
  if (&source == &target) return;
  target.kind = source.kind;
  target.refmark = source.refmark;
  switch (source.kind) {
    case kRef_Operator:
      Bytes(target)[kRefOff_Operator] = Bytes(source)[kRefOff_Operator];
      break;
    case kRef_Field:
      CopyFieldPayload(Bytes(source), Bytes(target), kMaxRefFieldPath);
      break;
    case kRef_Variable9:
    case kRef_Variable:
      std::memcpy(Bytes(target) + kRefOff_VarScope, Bytes(source) + kRefOff_VarScope, kRefOff_VarName - kRefOff_VarScope);
      CopyNameField(Bytes(source), Bytes(target), kRefOff_VarName);
      break;
    case kRef_Parameter:
      std::memcpy(Bytes(target) + kRefOff_Parameter, Bytes(source) + kRefOff_Parameter, 2);
      break;
    default:
      break;
  }
}

void CopyChampOper(const champoper& source, champoper& target) {
  if (&source == &target) return;
  target.kind = source.kind;
  target.flag = source.flag;
  switch (source.kind) {
    case kToken_Operation:
      target.payload[0] = source.payload[0];
      break;
    case kToken_Command:
    case kToken_Parameter:
      std::memcpy(target.payload, source.payload, 2);
      break;
    case kToken_Constant:
      // The value as it stands: a text constant's bytes, a number, a date, or the inline string of a
      // parse tree, which the copy shares with the source.
      std::memcpy(target.payload, source.payload, sizeof source.payload);
      break;
    case kToken_Field:
      CopyFieldPayload(Bytes(source), Bytes(target), kMaxFieldPathCount);
      break;
    case kToken_ProcessVariable:
    case kToken_ProjectMethod:
    case kToken_PluginCommand:
    case kToken_LocalVariable:
    case kToken_InterprocessVariable:
    case kToken_NamedConstant:
    case kToken_Member:
      CopyNameField(Bytes(source), Bytes(target), kTokenOff_Name);
      break;
    case kToken_Comment:
    case kToken_ErrorChars:
    case kToken_SQLCode:
      std::memcpy(target.payload, source.payload, 2);
      CopyNameField(Bytes(source), Bytes(target), kTokenOff_Text);
      break;
    default:
      break;
  }
}

void CopyChampOper(const champoper& source, champoper_runtime& target, const vardef& definition, uint32_t frame) {
  target.refmark = source.flag;
  switch (source.kind) {
    case kToken_Operation:
      target.kind = kRef_Operator;
      Bytes(target)[kRefOff_Operator] = char(source.payload[0]);
      break;
    case kToken_Field:
      target.kind = kRef_Field;
      // A token holds fewer levels than a reference: its own bound keeps the read within it.
      CopyFieldPayload(Bytes(source), Bytes(target), std::min(kMaxFieldPathCount, kMaxRefFieldPath));
      break;
    case kToken_ProcessVariable:
    case kToken_LocalVariable:
    case kToken_InterprocessVariable:
      target.kind = kRef_Variable;
      RefSet<uint8_t>(target, kRefOff_VarScope, definition.scope);
      RefSet<int32_t>(target, kRefOff_VarIndex, definition.index);
      RefSet<int32_t>(target, kRefOff_VarIndex2, definition.index2);
      RefSet<uint32_t>(target, kRefOff_VarFrame, frame);
      std::memcpy(Bytes(target) + kRefOff_VarName, Bytes(source) + kTokenOff_Name,
                  size_t(uint8_t(Bytes(source)[kTokenOff_Name])) + 1);
      break;
    case kToken_Parameter:
      target.kind = kRef_Parameter;
      std::memcpy(Bytes(target) + kRefOff_Parameter, source.payload, 2);
      break;
    default:
      target.kind = source.kind;
      break;
  }
}
