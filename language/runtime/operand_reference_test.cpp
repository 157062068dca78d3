/*
 * Tests the three CopyChampOper overloads by filling each target with 0xEE before copying. Fields
 * the copy sets can then be checked by value, and UntouchedFrom shows that bytes outside the
 * source kind's payload were left alone. Sources are zero-filled or filled with another byte, then
 * given a kind and its payload. The cases cover the payload of each kind, the clamping of damaged
 * path counts to each record's bound, and variable references taking scope and indexes from the
 * definition but their name from the token.
 */
#include "language/runtime/operand_reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/value/champvar.h"
#include "language/syntax/tokens/token_line.h"

namespace {

// Sets every byte of the record to one value, so bytes a copy left alone can be recognised
// afterwards.
template <class T>
T Filled(uint8_t byte) {
  T record;
  std::memset(&record, byte, sizeof record);
  return record;
}

// Writes a length byte and the characters with no terminator. The name must fit in 255 bytes.
template <class T>
void PutName(T& record, int offset, const std::string& name) {
  auto* bytes = reinterpret_cast<uint8_t*>(&record);
  bytes[offset] = uint8_t(name.size());
  std::memcpy(bytes + offset + 1, name.data(), name.size());
}

// Reads back exactly as many bytes as the length byte gives, so bytes after the name do not
// matter.
template <class T>
std::string NameAt(const T& record, int offset) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  return std::string(reinterpret_cast<const char*>(bytes + offset + 1), bytes[offset]);
}

// The bytes of target from offset on that still hold the fill byte.
template <class T>
bool UntouchedFrom(const T& record, size_t offset, uint8_t fill) {
  // Checks through to sizeof record, so every byte after offset counts, including any trailing
  // bytes the payload never reaches.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  for (size_t i = offset; i < sizeof record; ++i)
    if (bytes[i] != fill) return false;
  return true;
}

}  // namespace

TEST(CopyChampOper, ReferenceToReferenceCopiesThePayloadOfItsKind) {
  const std::string longName(200, 'v');  // longer than the older 31-byte names: kept whole

  // The source is zeroed so that any byte the copy takes from it differs from the target's 0xEE
  // fill.
  auto variable = Filled<champoper_runtime>(0);
  variable.kind = kRef_Variable;
  variable.refmark = 1;
  RefSet<uint8_t>(variable, kRefOff_VarScope, 2);
  RefSet<int32_t>(variable, kRefOff_VarIndex, 7);
  RefSet<int32_t>(variable, kRefOff_VarIndex2, -1);
  RefSet<uint32_t>(variable, kRefOff_VarFrame, 99);
  PutName(variable, kRefOff_VarName, longName);
  // A field the copy skipped would read back as 0xEE bytes. For example, a skipped index would be
  // 0xEEEEEEEE rather than 7.
  auto target = Filled<champoper_runtime>(0xEE);
  CopyChampOper(variable, target);
  EXPECT_EQ(target.kind, kRef_Variable);
  EXPECT_EQ(target.refmark, 1);
  EXPECT_EQ(RefGet<uint8_t>(target, kRefOff_VarScope), 2);
  EXPECT_EQ(RefGet<int32_t>(target, kRefOff_VarIndex), 7);
  EXPECT_EQ(RefGet<int32_t>(target, kRefOff_VarIndex2), -1);
  EXPECT_EQ(RefGet<uint32_t>(target, kRefOff_VarFrame), 99u);
  EXPECT_EQ(NameAt(target, kRefOff_VarName), longName);

  auto field = Filled<champoper_runtime>(0);
  field.kind = kRef_Field;
  RefSet<int16_t>(field, kRefOff_FieldNumber, 3);
  RefSet<int16_t>(field, kRefOff_FieldTable, 12);
  RefSet<int16_t>(field, kRefOff_FieldPathCount, 2);
  RefSet<int16_t>(field, kRefOff_FieldPath, 5);
  RefSet<int16_t>(field, kRefOff_FieldPath + 2, 6);
  target = Filled<champoper_runtime>(0xEE);
  // A count of 2 copies 4 path bytes starting at kRefOff_FieldPath. Path level 0 (5) is not
  // checked here, but level 1 (6) and the untouched tail are.
  CopyChampOper(field, target);
  EXPECT_EQ(RefGet<int16_t>(target, kRefOff_FieldNumber), 3);
  EXPECT_EQ(RefGet<int16_t>(target, kRefOff_FieldTable), 12);
  EXPECT_EQ(RefGet<int16_t>(target, kRefOff_FieldPathCount), 2);
  EXPECT_EQ(RefGet<int16_t>(target, kRefOff_FieldPath + 2), 6);
  EXPECT_TRUE(UntouchedFrom(target, kRefOff_FieldPath + 4, 0xEE));  // only the two levels

  // A damaged level count copies what the record holds, never beyond it.
  RefSet<int16_t>(field, kRefOff_FieldPathCount, 30000);
  CopyChampOper(field, target);
  // 30000 is clamped to kMaxRefFieldPath. The block is 15 + 256 = 271 bytes, which gives (271 - 8)
  // / 2 = 131 levels. That covers 262 path bytes, ending at byte 270.
  EXPECT_EQ(RefGet<int16_t>(target, kRefOff_FieldPathCount), kMaxRefFieldPath);
  RefSet<int16_t>(field, kRefOff_FieldPathCount, -4);
  CopyChampOper(field, target);
  // A negative count is clamped to 0, so no path bytes are copied.
  EXPECT_EQ(RefGet<int16_t>(target, kRefOff_FieldPathCount), 0);

  auto parameter = Filled<champoper_runtime>(0);
  parameter.kind = kRef_Parameter;
  RefSet<int16_t>(parameter, kRefOff_Parameter, -3);
  target = Filled<champoper_runtime>(0xEE);
  CopyChampOper(parameter, target);
  EXPECT_EQ(RefGet<int16_t>(target, kRefOff_Parameter), -3);
  // A parameter copies only its two bytes at offset 2, so everything from byte 4 onward keeps the
  // fill.
  EXPECT_TRUE(UntouchedFrom(target, 4, 0xEE));

  // Another kind: the kind and mark bytes alone.
  auto other = Filled<champoper_runtime>(0x11);
  // Kind 22 reaches the default case: only bytes 0 and 1 are copied, and refmark keeps the
  // source's 0x11 fill.
  other.kind = kRef_NotAReference;
  target = Filled<champoper_runtime>(0xEE);
  CopyChampOper(other, target);
  EXPECT_EQ(target.kind, kRef_NotAReference);
  EXPECT_EQ(target.refmark, 0x11);
  EXPECT_TRUE(UntouchedFrom(target, 2, 0xEE));
}

TEST(CopyChampOper, TokenToTokenCopiesThePayloadOfItsKind) {
  struct Case {
    uint8_t kind;
    int nameOffset;  // 0: no name field
  };
  // Name kinds keep their name at kTokenOff_Name. Comment, unreadable-character and SQL tokens
  // keep it at kTokenOff_Text, after two payload bytes that are also copied.
  const Case named[] = {{kToken_ProcessVariable, kTokenOff_Name}, {kToken_ProjectMethod, kTokenOff_Name},
                        {kToken_PluginCommand, kTokenOff_Name},   {kToken_LocalVariable, kTokenOff_Name},
                        {kToken_InterprocessVariable, kTokenOff_Name}, {kToken_NamedConstant, kTokenOff_Name},
                        {kToken_Member, kTokenOff_Name},          {kToken_Comment, kTokenOff_Text},
                        {kToken_ErrorChars, kTokenOff_Text},      {kToken_SQLCode, kTokenOff_Text}};
  // 255 is the longest name a length byte can give, so the whole name field is exercised.
  const std::string name(255, 'n');
  for (const Case& c : named) {
    SCOPED_TRACE(int(c.kind));
    auto token = Filled<champoper>(0);
    token.kind = c.kind;
    token.flag = 2;
    // Only the text kinds get these two bytes at offset 2, and only for them is their copy
    // checked.
    if (c.nameOffset == kTokenOff_Text) TokenSet<int16_t>(token, 2, 0x0102);
    PutName(token, c.nameOffset, name);
    auto target = Filled<champoper>(0xEE);
    CopyChampOper(token, target);
    EXPECT_EQ(target.kind, c.kind);
    EXPECT_EQ(target.flag, 2);
    EXPECT_EQ(NameAt(target, c.nameOffset), name);
    if (c.nameOffset == kTokenOff_Text) EXPECT_EQ(TokenGet<int16_t>(target, 2), 0x0102);
  }

  auto constant = Filled<champoper>(0);
  constant.kind = kToken_Constant;
  // A constant copies its whole payload, so both the constant's subtype and its real value come
  // through.
  constant.payload[0] = kTokenConst_Real;
  TokenSet<double>(constant, kTokenOff_ConstValue, 2.5);
  auto target = Filled<champoper>(0xEE);
  CopyChampOper(constant, target);
  EXPECT_EQ(target.payload[0], kTokenConst_Real);
  EXPECT_EQ(TokenGet<double>(target, kTokenOff_ConstValue), 2.5);

  auto field = Filled<champoper>(0);
  field.kind = kToken_Field;
  TokenSet<int16_t>(field, kTokenOff_FieldNumber, 4);
  TokenSet<int16_t>(field, kTokenOff_FieldTable, 9);
  // A count of 1 copies one level, so every byte after the first path entry keeps the fill.
  TokenSet<int16_t>(field, kTokenOff_FieldPathCount, 1);
  TokenSet<int16_t>(field, kTokenOff_FieldPath, 8);
  target = Filled<champoper>(0xEE);
  CopyChampOper(field, target);
  EXPECT_EQ(TokenGet<int16_t>(target, kTokenOff_FieldTable), 9);
  EXPECT_EQ(TokenGet<int16_t>(target, kTokenOff_FieldPath), 8);
  EXPECT_TRUE(UntouchedFrom(target, kTokenOff_FieldPath + 2, 0xEE));
  TokenSet<int16_t>(field, kTokenOff_FieldPathCount, 32767);
  CopyChampOper(field, target);
  // 32767 is clamped to the token's own bound, kMaxFieldPathCount.
  EXPECT_EQ(TokenGet<int16_t>(target, kTokenOff_FieldPathCount), kMaxFieldPathCount);

  auto command = Filled<champoper>(0);
  command.kind = kToken_Command;
  // A command copies just the two bytes at offset 2.
  TokenSet<int16_t>(command, 2, 1234);
  target = Filled<champoper>(0xEE);
  CopyChampOper(command, target);
  EXPECT_EQ(TokenGet<int16_t>(target, 2), 1234);
  EXPECT_TRUE(UntouchedFrom(target, 4, 0xEE));

  auto keyword = Filled<champoper>(0x33);
  // kToken_If has no case in the switch, so only the kind and flag bytes are copied.
  keyword.kind = kToken_If;
  target = Filled<champoper>(0xEE);
  CopyChampOper(keyword, target);
  EXPECT_EQ(target.kind, kToken_If);
  EXPECT_TRUE(UntouchedFrom(target, 2, 0xEE));
}

TEST(CopyChampOper, TokenToReferenceResolvesVariablesThroughTheirDefinition) {
  vardef definition{};
  definition.index = 4;
  definition.index2 = 2;
  definition.scope = 0;
  // The definition's scope is 0 for every token kind and its name differs from the token's. This
  // shows which values come from which source.
  PutName(definition, offsetof(vardef, name), "other");  // the definition's name is not the one used

  for (uint8_t kind : {kToken_LocalVariable, kToken_ProcessVariable, kToken_InterprocessVariable}) {
    SCOPED_TRACE(int(kind));
    auto token = Filled<champoper>(0);
    token.kind = kind;
    token.flag = 1;
    PutName(token, kTokenOff_Name, "total");
    auto target = Filled<champoper_runtime>(0xEE);
    CopyChampOper(token, target, definition, 77);
    EXPECT_EQ(target.kind, kRef_Variable);
    EXPECT_EQ(target.refmark, 1);
    EXPECT_EQ(RefGet<uint8_t>(target, kRefOff_VarScope), 0);  // from the definition, whatever the token
    EXPECT_EQ(RefGet<int32_t>(target, kRefOff_VarIndex), 4);
    EXPECT_EQ(RefGet<int32_t>(target, kRefOff_VarIndex2), 2);
    EXPECT_EQ(RefGet<uint32_t>(target, kRefOff_VarFrame), 77u);
    EXPECT_EQ(NameAt(target, kRefOff_VarName), "total");
  }

  auto field = Filled<champoper>(0);
  field.kind = kToken_Field;
  TokenSet<int16_t>(field, kTokenOff_FieldNumber, 3);
  TokenSet<int16_t>(field, kTokenOff_FieldTable, 12);
  TokenSet<int16_t>(field, kTokenOff_FieldPathCount, 32767);  // damaged: bounded by the token
  auto target = Filled<champoper_runtime>(0xEE);
  CopyChampOper(field, target, definition, 0);
  EXPECT_EQ(target.kind, kRef_Field);
  EXPECT_EQ(RefGet<int16_t>(target, kRefOff_FieldTable), 12);
  // The expected count is the token's bound, which is how the min of both bounds in CopyChampOper
  // shows here.
  EXPECT_EQ(RefGet<int16_t>(target, kRefOff_FieldPathCount), kMaxFieldPathCount);

  auto parameter = Filled<champoper>(0);
  parameter.kind = kToken_Parameter;
  TokenSet<int16_t>(parameter, 2, 5);
  // The target is not refilled here, so only the kind and the parameter bytes are checked.
  CopyChampOper(parameter, target, definition, 0);
  EXPECT_EQ(target.kind, kRef_Parameter);
  EXPECT_EQ(RefGet<int16_t>(target, kRefOff_Parameter), 5);

  auto op = Filled<champoper>(0);
  op.kind = kToken_Operation;
  // The operator code is carried over as a single byte at kRefOff_Operator.
  op.payload[0] = 17;
  CopyChampOper(op, target, definition, 0);
  EXPECT_EQ(target.kind, kRef_Operator);
  EXPECT_EQ(RefGet<uint8_t>(target, kRefOff_Operator), 17);

  auto method = Filled<champoper>(0);
  method.kind = kToken_ProjectMethod;
  PutName(method, kTokenOff_Name, "m");
  target = Filled<champoper_runtime>(0xEE);
  // A method token reaches the default case: its kind value is stored in the reference's kind byte
  // and nothing else is written.
  CopyChampOper(method, target, definition, 0);
  EXPECT_EQ(target.kind, kToken_ProjectMethod);
  EXPECT_TRUE(UntouchedFrom(target, 2, 0xEE));
}
