// Pointer values: variable, table and field pointers, and their legacy record form.
#include "language/runtime/q7_pointer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/text/mac_text.h"
#include "core/value/formula_utilities.h"
#include "core/value/pointer_services.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/operand_reference.h"
#include "language/syntax/tokens/token_line.h"
#include "language/syntax/tokens/formula.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vjson_value.h"

namespace {

// The JSON face of a pointer: an object without properties that carries the pointer, so that pointers
// travel inside objects and collections. A writer that is not exact writes its text form as a string;
// its binary content is the pointer's binary form, so that the binary JSON form, the cloner and
// equality keep the pointer.
class VQ7PointerJSONObject final : public kelp::VJSONObject {
 public:
  // Takes its own reference through fPointer, so the caller keeps its reference;
  // PointerObjectFromBinaryContent relies on this when it releases its own right after. The binary
  // form is computed once here, and GetBinaryContent hands out the stored bytes.
  explicit VQ7PointerJSONObject(VQ7Pointer* pointer) : fPointer(pointer) {
    if (pointer) pointer->GetBinaryForm(fBinary);
  }
  // Borrowed: no reference is added, and the pointer stays held by this object for as long as the
  // object lives.
  VQ7Pointer* GetPointer() const { return fPointer.Get(); }

  // Written as JSON text, a pointer is its text form with the arrow ("->x", "Nil").
  bool GetSubstituteText(kelp::VString& text) const override {
    // With no context, an encoded variable name does not resolve and shows as "n/a"; a null
    // pointer gives "Nil".
    VQ7Pointer::ToString(fPointer.Get(), nullptr, text);
    return true;
  }

  // For the nil pointer fBinary stays empty, and CreateFromBinaryForm reads empty bytes back as
  // the nil pointer.
  bool GetBinaryContent(kelp::VJSONBinaryContent& out) const override {
    out.fTag = VQ7Pointer::kBinaryTag;
    out.fBytes = fBinary;
    return true;
  }

 private:
  kelp::VRefPtr<VQ7Pointer> fPointer;  // null for the nil pointer
  std::string fBinary;                 // the pointer's binary form (pointers never change)
};

// The factory registered under kBinaryTag in InstallValueServices. It returns null for bytes that
// are not a pointer's binary form; empty bytes give the object of the nil pointer.
kelp::VJSONObject* PointerObjectFromBinaryContent(std::string_view bytes) {
  VQ7Pointer* pointer = nullptr;
  if (!VQ7Pointer::CreateFromBinaryForm(bytes, pointer)) return nullptr;
  kelp::VJSONObject* object = new VQ7PointerJSONObject(pointer);
  // CreateFromBinaryForm answered one reference, and the object took its own, so this one is
  // dropped to leave the object as the only owner.
  if (pointer) pointer->Release();
  return object;
}

// Little-endian integers of the binary form.
template <class T>
void Put(std::string& out, T value) {
  using U = std::make_unsigned_t<T>;
  // The value goes through its unsigned type so the shifts are defined for negatives, low byte
  // first: Put<int16_t>(out, -2) pushes 0xFE then 0xFF.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(char(uint8_t(U(value) >> (8 * i))));
}

// Reads sizeof(T) bytes low byte first and consumes them. It answers false and leaves in untouched
// when too few bytes remain; bytes FE FF read as int16_t give -2.
template <class T>
bool Get(std::string_view& in, T& value) {
  if (in.size() < sizeof(T)) return false;
  std::make_unsigned_t<T> u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u |= std::make_unsigned_t<T>(uint8_t(in[i])) << (8 * i);
  value = T(u);
  in.remove_prefix(sizeof(T));
  return true;
}

}  // namespace


// Tests the first code unit against 7 and needs at least five units. "abcde" is plain because its
// first unit is 97; a name whose first unit is 1, with four more units, counts as encoded.
bool IsEncodedVariableName(const kelp::VString& name) { return name.GetLength() >= 5 && name.GetCPointer()[0] <= 7; }

// ------------------------------------------------------------------------------------------------
// Construction

VQ7Pointer* VQ7Pointer::CreateVariablePointerWithStackFrame(uint8_t scope, const kelp::VString& name, int32_t index,
                                                            int32_t index2, uint32_t stackFrame) {
  // Every variable constructor ends here, so the empty-name and scope checks hold for all of them.
  // A frame above INT32_MAX is kept bit for bit as a negative fStackFrame, and later uint32_t
  // casts give back the same value.
  if (name.IsEmpty() || scope > 2) return nullptr;
  auto* p = new VQ7Pointer;
  p->fIsVariable = true;
  p->fScope = scope;
  p->fName = name;
  p->fIndex = index;
  p->fIndex2 = index2;
  p->fStackFrame = int32_t(stackFrame);
  return p;
}

// The cast keeps the bits, so a frame of -1 travels as 0xFFFFFFFF and is stored back as -1.
VQ7Pointer* VQ7Pointer::CreateVariablePointer(uint8_t scope, const kelp::VString& name, int32_t index,
                                              int32_t index2, int32_t stackFrame) {
  return CreateVariablePointerWithStackFrame(scope, name, index, index2, uint32_t(stackFrame));
}

// Checks the name before the context is asked, so a context never receives an empty name.
VQ7Pointer* VQ7Pointer::CreateVariablePointer(VDBLanguageContext* context, uint8_t scope, const kelp::VString& name,
                                              int32_t index, int32_t index2) {
  if (name.IsEmpty()) return nullptr;
  if (context) return context->CreateVariablePointer(scope, name, index, index2);
  return CreateVariablePointerWithStackFrame(scope, name, index, index2, 0);
}

// Does not check the table number: table 0 is accepted, and ToString shows it as "[]". Field 0
// makes this a table pointer.
VQ7Pointer* VQ7Pointer::CreateFieldPointer(int16_t table, int16_t field, const std::vector<int16_t>& path) {
  auto* p = new VQ7Pointer;
  p->fTable = table;
  p->fField = field;
  p->fPath = path;
  return p;
}

VQ7Pointer* VQ7Pointer::CreateTablePointer(VStrataTableProxy* table) {
  if (!table) return nullptr;
  return CreateFieldPointer(table, 0);
}

// GetCyFromField fills a reference block for the proxy and field, and CreateFromToken turns that
// block into a pointer with its subtable path. When the block gives no pointer, the fallback reads
// the block's table word directly and keeps no path.
VQ7Pointer* VQ7Pointer::CreateFieldPointer(VStrataTableProxy* table, int16_t field) {
  if (!table) return nullptr;
  champoper_runtime ref;
  GetCyFromField(table, field, &ref);
  VQ7Pointer* p = CreateFromToken(ref);
  if (!p) p = CreateFieldPointer(RefGet<int16_t>(ref, kRefOff_FieldTable), field);
  return p;
}

VQ7Pointer* VQ7Pointer::CreateFieldPointer(const champoper& token) {
  // A negative path count runs the loop zero times; a count above kMaxFieldPathCount reads only
  // that many words.
  if (token.kind != kToken_Field) return nullptr;
  int16_t table = TokenGet<int16_t>(token, kTokenOff_FieldTable);
  if (table == 0) return nullptr;
  int16_t count = TokenGet<int16_t>(token, kTokenOff_FieldPathCount);
  std::vector<int16_t> path;
  for (int16_t i = 0; i < count && i < kMaxFieldPathCount; ++i)
    path.push_back(TokenGet<int16_t>(token, kTokenOff_FieldPath + 2 * i));
  return CreateFieldPointer(table, TokenGet<int16_t>(token, kTokenOff_FieldNumber), path);
}

namespace {

// The legacy record's field form: field at 2, table at 4, level count at 6, five path words at 8;
// the variable form's stack frame at 38 (where the value model's record keeps its second word).
constexpr size_t kLegacyField = 2, kLegacyTable = 4, kLegacyLevels = 6, kLegacyPath = 8;
constexpr int16_t kLegacyMaxLevels = 5;

// memcpy reads at a raw byte offset without alignment or aliasing trouble, in host byte order,
// unlike the explicit little-endian binary form.
template <class T>
T RecordGet(const pointeurrec& record, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&record) + offset, sizeof(T));
  return value;
}

// The writing twin of RecordGet, at the same offsets and in host byte order.
template <class T>
void RecordSet(pointeurrec& record, size_t offset, T value) {
  std::memcpy(reinterpret_cast<char*>(&record) + offset, &value, sizeof(T));
}

}  // namespace

VQ7Pointer* VQ7Pointer::CreateFromLegacy(const pointeurrec& record) {
  if (IsPointerNull(record)) return nullptr;
  if (record.kind != 0) {
    kelp::VString name;
    // The cap of 31 matches GetLegacyPointer, which writes no variable whose name is 32 bytes or
    // more.
    uint8_t length = std::min<uint8_t>(record.name[0], 31);
    MacStringToVString(reinterpret_cast<const char*>(record.name + 1), length, name);
    int32_t index;
    uint32_t frame;
    std::memcpy(&index, &record.index, 4);
    std::memcpy(&frame, &record.stackFrame, 4);
    // The legacy record has no second index, so it becomes -1. A scope above 2 in the record gives
    // null.
    return CreateVariablePointerWithStackFrame(record.scope, name, index, -1, frame);
  }
  // Example: a stored count of 9 reads five path words, and a count of -3 reads none.
  int16_t levels = std::clamp<int16_t>(RecordGet<int16_t>(record, kLegacyLevels), 0, kLegacyMaxLevels);
  std::vector<int16_t> path;
  for (int16_t i = 0; i < levels; ++i) path.push_back(RecordGet<int16_t>(record, kLegacyPath + 2 * size_t(i)));
  return CreateFieldPointer(RecordGet<int16_t>(record, kLegacyTable), RecordGet<int16_t>(record, kLegacyField), path);
}

VQ7Pointer* VQ7Pointer::CreateFromToken(const champoper_runtime& token) {
  // Both variable kinds carry a UTF-8 name with a length byte at kRefOff_VarName; an empty name
  // gives null. Only kRef_Variable has a second index word, so kind 9 gives -1.
  if (token.kind == kRef_Variable || token.kind == kRef_Variable9) {
    const uint8_t* name = reinterpret_cast<const uint8_t*>(&token) + kRefOff_VarName;
    if (name[0] == 0) return nullptr;
    kelp::VString text;
    text.FromUTF8(std::string_view(reinterpret_cast<const char*>(name + 1), name[0]));
    int32_t index2 = token.kind == kRef_Variable ? RefGet<int32_t>(token, kRefOff_VarIndex2) : -1;
    return CreateVariablePointerWithStackFrame(RefGet<uint8_t>(token, kRefOff_VarScope), text,
                                               RefGet<int32_t>(token, kRefOff_VarIndex), index2,
                                               RefGet<uint32_t>(token, kRefOff_VarFrame));
  }
  if (token.kind == kRef_Field) {
    int16_t table = RefGet<int16_t>(token, kRefOff_FieldTable);
    if (table == 0) return nullptr;
    // The count is clamped to kMaxRefFieldPath, so a damaged count never reads past the path
    // words.
    int16_t count = std::clamp<int16_t>(RefGet<int16_t>(token, kRefOff_FieldPathCount), 0, kMaxRefFieldPath);
    std::vector<int16_t> path;
    for (int16_t i = 0; i < count; ++i) path.push_back(RefGet<int16_t>(token, kRefOff_FieldPath + 2 * i));
    return CreateFieldPointer(table, RefGet<int16_t>(token, kRefOff_FieldNumber), path);
  }
  return nullptr;
}

namespace {

// Reads "{n}" after a variable token of a tokenized pointer text: false when a brace is not followed
// by a numeric constant and its closing brace.
bool ReadTokenIndex(calcrec** line, int32_t& position, int32_t& index) {
  // Works on a copy of the position and commits it only after the closing brace. With no "{" it
  // answers true, leaving both position and index as they were (-1 from the caller). "x{3}" sets
  // index 3 and moves past "}".
  champoper token;
  int32_t at = position;
  getchamp(line, token, at);
  if (token.kind != kToken_LeftBracket) return true;
  getchamp(line, token, at);
  if (token.kind != kToken_Constant) return false;
  uint8_t type = token.payload[0];
  if (type == kTokenConst_Longint) {
    index = TokenGet<int32_t>(token, kTokenOff_ConstValue);
  } else if (type == kTokenConst_Real) {
    // A real constant is taken only when it holds a whole number: 3.0 gives 3, while 2.5 fails the
    // round-trip test and the whole parse fails.
    double value = TokenGet<double>(token, kTokenOff_ConstValue);
    // Out of range (or not a number), the conversion itself would be undefined.
    if (!(value >= double(INT32_MIN) && value <= double(INT32_MAX)) || value != double(int32_t(value))) return false;
    index = int32_t(value);
  } else {
    return false;
  }
  getchamp(line, token, at);
  if (token.kind != kToken_RightBracket) return false;
  position = at;
  return true;
}

}  // namespace

// Only the first token and up to two brace indexes are read; any tokens after them are ignored.
// Without a context, or one with no root, the text is tokenized with no database.
VQ7Pointer* VQ7Pointer::CreateFromString(VDBLanguageContext* context, const kelp::VString& text, int16_t* error) {
  int16_t code = 0;
  VQ7Pointer* result = nullptr;
  VQ7Database* database = context && context->GetRoot() ? context->GetRoot()->GetDatabase() : nullptr;
  calcrec** line = wTokenize(nullptr, text, database, false, false);
  if (!line) {
    code = -108;
  } else {
    champoper token;
    int32_t position = 0;
    getchamp(line, token, position);
    // An empty text gives null with code 0, the same code as success, so callers must test the
    // result and not only the code.
    if (token.kind == kToken_End) {
      code = 0;
    } else if (IsVariableToken(token.kind)) {
      int32_t index = -1, index2 = -1;
      // The second brace is looked for only after the first gave a non-negative index: "a{2}{5}"
      // gives indexes 2 and 5, and "a" gives -1 and -1.
      bool read = ReadTokenIndex(line, position, index) && (index < 0 || ReadTokenIndex(line, position, index2));
      if (read) {
        // This can still be null with code 0 when the context makes no pointer.
        result = CreateVariablePointer(context, ScopeOfVariableToken(token.kind), GetTokenName(&token), index, index2);
      } else {
        code = 77;
      }
    } else {
      code = 77;
    }
    // The tokenized line is freed on every path once tokenizing succeeded.
    DisposeFormula(line);
  }
  if (error) *error = code;
  return result;
}

// ------------------------------------------------------------------------------------------------
// Conversion and resolution

void VQ7Pointer::GetLegacyPointer(pointeurrec& record) const {
  // Starts from the nil record, so the early return below for a long name leaves exactly the nil
  // record.
  GetNullPointer(record);
  if (!fIsVariable) {
    RecordSet<int16_t>(record, kLegacyField, fField);
    RecordSet<int16_t>(record, kLegacyTable, fTable);
    // Path levels past five are dropped, so a deeper field pointer does not come back the same
    // through CreateFromLegacy.
    int16_t levels = int16_t(std::min<size_t>(fPath.size(), kLegacyMaxLevels));
    RecordSet<int16_t>(record, kLegacyLevels, levels);
    for (int16_t i = 0; i < levels; ++i) RecordSet<int16_t>(record, kLegacyPath + 2 * size_t(i), fPath[size_t(i)]);
    return;
  }
  unsigned char name[256];
  // The name becomes a Mac Pascal string whose length byte, up to 255, is tested against the
  // legacy cap.
  VStringToMacPString(fName, name, 256);
  if (name[0] >= 32) return;  // no legacy form: the nil record
  record.kind = 1;
  record.scope = fScope;
  // Copies the length byte and at most 31 name bytes; fIndex2 has no place in the record and is
  // lost.
  std::memcpy(record.name, name, size_t(name[0]) + 1);
  std::memcpy(&record.index, &fIndex, 4);
  std::memcpy(&record.stackFrame, &fStackFrame, 4);
}

void VQ7Pointer::ConvertToToken(champoper_runtime& token) const {
  // Zeroing first leaves every byte not written below at zero.
  std::memset(&token, 0, sizeof token);
  token.refmark = 1;
  if (fIsVariable) {
    token.kind = kRef_Variable;
    RefSet<uint8_t>(token, kRefOff_VarScope, fScope);
    RefSet<int32_t>(token, kRefOff_VarIndex, fIndex);
    RefSet<int32_t>(token, kRefOff_VarIndex2, fIndex2);
    RefSet<uint32_t>(token, kRefOff_VarFrame, uint32_t(fStackFrame));
    std::string utf8 = fName.ToUTF8();
    // The UTF-8 name is cut to 255 bytes to fit its single length byte.
    size_t length = std::min<size_t>(utf8.size(), 255);
    uint8_t* name = reinterpret_cast<uint8_t*>(&token) + kRefOff_VarName;
    name[0] = uint8_t(length);
    std::memcpy(name + 1, utf8.data(), length);
    return;
  }
  token.kind = kRef_Field;
  RefSet<int16_t>(token, kRefOff_FieldNumber, fField);
  RefSet<int16_t>(token, kRefOff_FieldTable, fTable);
  int16_t levels = int16_t(std::min<size_t>(fPath.size(), kLegacyMaxLevels));
  RefSet<int16_t>(token, kRefOff_FieldPathCount, levels);
  for (int16_t i = 0; i < levels; ++i) RefSet<int16_t>(token, kRefOff_FieldPath + 2 * i, fPath[size_t(i)]);
}

// Gives the parts exactly as held, so an encoded name comes out unresolved; the frame keeps its
// signed form.
bool VQ7Pointer::ResolveVariablePointer(uint8_t& scope, kelp::VString& name, int32_t& index, int32_t& index2,
                                        int32_t& stackFrame) const {
  if (!fIsVariable) return false;
  scope = fScope;
  name = fName;
  index = fIndex;
  index2 = fIndex2;
  stackFrame = fStackFrame;
  return true;
}

// The context receives the name as a UTF-8 Pascal string and writes the resolved name into out. On
// failure every output is reset, so a caller never sees a partial result.
bool VQ7Pointer::ResolveVariablePointer(VDBLanguageContext* context, uint8_t& scope, kelp::VString& name,
                                        int32_t& index, int32_t& index2, uint32_t& stackFrame) const {
  if (!fIsVariable) return false;
  scope = fScope;
  index = fIndex;
  index2 = fIndex2;
  stackFrame = uint32_t(fStackFrame);
  bool resolved;
  if (context) {
    std::string utf8 = fName.ToUTF8();
    unsigned char in[256], out[256];
    in[0] = uint8_t(std::min<size_t>(utf8.size(), 255));
    std::memcpy(in + 1, utf8.data(), in[0]);
    resolved = context->ResolveVariableName(in, fScope, uint32_t(fStackFrame), out, 256);
    if (resolved) name.FromUTF8(std::string_view(reinterpret_cast<const char*>(out + 1), out[0]));
  } else {
    // Without a context only plain names succeed, and they are passed through unchanged.
    resolved = !IsEncodedVariableName(fName);
    if (resolved) name = fName;
  }
  if (resolved) return true;
  name = kelp::VString();
  scope = 1;
  stackFrame = 0;
  index = -1;
  index2 = -1;
  return false;
}

bool VQ7Pointer::ResolveVariablePointer(uint8_t* scope, uint8_t* name, size_t capacity, int32_t* index,
                                        int32_t* index2, uint32_t* stackFrame) const {
  if (!fIsVariable) return false;
  if (scope) *scope = fScope;
  if (index) *index = fIndex;
  if (index2) *index2 = fIndex2;
  if (stackFrame) *stackFrame = uint32_t(fStackFrame);
  if (name && capacity > 0) {
    std::string utf8 = fName.ToUTF8();
    // Example: a capacity of 10 and a 20-byte name write length 9 and nine bytes, filling all 10
    // bytes of the buffer.
    size_t length = std::min({utf8.size(), capacity - 1, size_t(255)});
    name[0] = uint8_t(length);
    std::memcpy(name + 1, utf8.data(), length);
  }
  return true;
}

// The field answered is fField, above the path; the proxy overload gives the field finally meant.
bool VQ7Pointer::ResolveFieldPointer(int16_t& table, int16_t& field) const {
  if (fIsVariable) return false;
  table = fTable;
  field = fField;
  return true;
}

// Example: table 5, field 3, path {2}. It starts at table 5's proxy, checks that field 3 is a
// subtable field, descends to that subtable, and answers field 2 there. Any failed step answers a
// null table and field 0.
bool VQ7Pointer::ResolveFieldPointer(VStrataTableProxy** table, int16_t* field) const {
  VStrataTableProxy* current = fIsVariable ? nullptr : GetCritHandle(fTable);
  int16_t currentField = fIsVariable ? 0 : fField;
  for (size_t level = 0; current && level < fPath.size(); ++level) {
    if (!VStrataTableProxy::IsFieldSubTable(current, currentField)) {
      current = nullptr;
      break;
    }
    current = GetCritHandle(current, currentField);
    currentField = fPath[level];
  }
  if (!current) currentField = 0;
  if (table) *table = current;
  if (field) *field = currentField;
  return current != nullptr;
}

// Only fIndex is tested, because an element pointer always has it set. The new pointer drops both
// indexes, and the caller owns one reference either way.
VQ7Pointer* VQ7Pointer::RetainBasePointer() {
  if (!fIsVariable || fIndex == -1) {
    Retain();
    return this;
  }
  return CreateVariablePointerWithStackFrame(fScope, fName, -1, -1, uint32_t(fStackFrame));
}

// ------------------------------------------------------------------------------------------------
// Equality

bool VQ7Pointer::Equal(VDBLanguageContext* context, const VQ7Pointer* a, const VQ7Pointer* b) {
  // Nulls are equal only to each other. Table and field pointers compare their path too, so a
  // field of a subtable never equals the plain field above it. For variables the indexes must
  // match before any name work is done.
  if (!a || !b) return a == b;
  if (a == b) return true;
  if (a->fIsVariable != b->fIsVariable) return false;
  if (!a->fIsVariable) return a->fTable == b->fTable && a->fField == b->fField && a->fPath == b->fPath;
  if (a->fIndex != b->fIndex || a->fIndex2 != b->fIndex2) return false;
  // Without a context the scope, the frame and the name under the diacritical option must all
  // match.
  if (!context) {
    return a->fScope == b->fScope && a->fStackFrame == b->fStackFrame &&
           a->fName.EqualTo(b->fName, kelp::CompareOptions::Diacritical);
  }
  // The same cell when either variable exists.
  ChampVar* cellA = context->GetVariableValue(a->fScope, a->fName, uint32_t(a->fStackFrame));
  ChampVar* cellB = context->GetVariableValue(b->fScope, b->fName, uint32_t(b->fStackFrame));
  if (cellA || cellB) return cellA == cellB;
  // When neither cell exists, an encoded name cannot be compared by text, so the two pointers
  // count as different.
  if (IsEncodedVariableName(a->fName) || IsEncodedVariableName(b->fName)) return false;
  VDBLanguageContext* ownerA = context->GetVariableContext(a->fScope, a->fName, uint32_t(a->fStackFrame));
  VDBLanguageContext* ownerB = context->GetVariableContext(b->fScope, b->fName, uint32_t(b->fStackFrame));
  // Each owning context is replaced by its own owner when it has one, so variables of contexts
  // under the same owner can count as the same.
  if (ownerA && ownerA->GetOwner()) ownerA = ownerA->GetOwner();
  if (ownerB && ownerB->GetOwner()) ownerB = ownerB->GetOwner();
  if (ownerA != ownerB || a->fScope != b->fScope) return false;
  kelp::VCollator* collator = context->GetCollator();
  // The context's collator decides when it has one; otherwise the same diacritical comparison as
  // without a context.
  if (!collator) return a->fName.EqualTo(b->fName, kelp::CompareOptions::Diacritical);
  return collator->EqualString(a->fName, b->fName, true);
}

// ------------------------------------------------------------------------------------------------
// Text

void VQ7Pointer::ToString(const VQ7Pointer* pointer, VDBLanguageContext* context, kelp::VString& out) {
  if (!pointer) {
    out = kelp::VString("Nil");
    return;
  }
  pointer->ToString(context, out, true);
}

// Example: scope 0, name "a", index 2 gives "->$a{2}". An unresolved name replaces the whole text,
// arrow included, with "n/a".
void VQ7Pointer::ToString(VDBLanguageContext* context, kelp::VString& out, bool withArrow) const {
  out = kelp::VString(withArrow ? "->" : "");
  if (fIsVariable) {
    uint8_t scope;
    kelp::VString name;
    int32_t index, index2;
    uint32_t frame;
    if (!ResolveVariablePointer(context, scope, name, index, index2, frame)) {
      out = kelp::VString("n/a");
      return;
    }
    if (scope == 0) out.AppendUniChar(u'$');
    if (scope == 2) out.AppendString(kelp::VString("<>"));
    out.AppendString(name);
    if (index != -1) out.AppendUniChar(u'{').AppendLong(index).AppendUniChar(u'}');
    if (index2 != -1) out.AppendUniChar(u'{').AppendLong(index2).AppendUniChar(u'}');
    return;
  }
  // A table number of 0 shows as "[]" with no field.
  if (fTable == 0) {
    out.AppendString(kelp::VString("[]"));
    return;
  }
  VStrataTableProxy* table = GetCritHandle(fTable);
  out.AppendUniChar(u'[');
  if (table) {
    kelp::VString name;
    table->GetName(name);
    out.AppendString(name);
  } else {
    // For a table the structure does not know, the field is also shown by number, as in "[12]7".
    out.AppendLong(fTable);  // a table the structure does not know: its number
  }
  out.AppendUniChar(u']');
  if (fField == 0) return;
  kelp::VString name;
  if (table) {
    table->GetFieldName(fField, name);
    out.AppendString(name);
  } else {
    out.AppendLong(fField);
  }
  // The path is shown only when fField is a subtable field. Each level adds "'" and the field
  // name, as in "[T]Sub'Child", and the walk stops after a level that is not itself a subtable
  // field.
  if (fPath.empty() || !VStrataTableProxy::IsFieldSubTable(table, fField)) return;
  VStrataTableProxy* current = GetCritHandle(table, fField);
  for (int16_t entry : fPath) {
    out.AppendUniChar(u'\'');
    VStrataTableProxy::GetFieldName(current, entry, name);
    out.AppendString(name);
    if (!VStrataTableProxy::IsFieldSubTable(current, entry)) break;
    current = GetCritHandle(current, entry);
  }
}

// Example: a variable of scope 1 named "ab" with no indexes and frame 0 takes 22 bytes: 01 01,
// then FF×8, 00×4, 02 00 00 00, then 61 00 62 00. A field pointer to table 3, field 4 with no path
// takes 7 bytes: 02 03 00 04 00 00 00.
void VQ7Pointer::GetBinaryForm(std::string& out) const {
  out.clear();
  if (fIsVariable) {
    out.push_back(1);
    out.push_back(char(fScope));
    Put<int32_t>(out, fIndex);
    Put<int32_t>(out, fIndex2);
    Put<int32_t>(out, fStackFrame);
    Put<uint32_t>(out, uint32_t(fName.GetLength()));
    for (kelp::VIndex i = 0; i < fName.GetLength(); ++i) Put<uint16_t>(out, uint16_t(fName.GetCPointer()[i]));
    return;
  }
  out.push_back(2);
  Put<int16_t>(out, fTable);
  Put<int16_t>(out, fField);
  Put<uint16_t>(out, uint16_t(fPath.size()));
  for (int16_t word : fPath) Put<int16_t>(out, word);
}

bool VQ7Pointer::CreateFromBinaryForm(std::string_view in, VQ7Pointer*& out) {
  out = nullptr;
  // Empty bytes are the nil pointer: success, with a null out.
  if (in.empty()) return true;  // the nil pointer
  uint8_t kind = uint8_t(in[0]);
  in.remove_prefix(1);
  if (kind == 1) {
    uint8_t scope = 0;
    int32_t index = 0, index2 = 0, frame = 0;
    uint32_t length = 0;
    // The remaining size must equal exactly two bytes per name unit, so trailing bytes make the
    // form invalid. The unit reads below therefore cannot run short.
    if (!Get(in, scope) || !Get(in, index) || !Get(in, index2) || !Get(in, frame) || !Get(in, length) ||
        in.size() != size_t(length) * 2)
      return false;
    std::u16string units(length, u'\0');
    for (uint32_t i = 0; i < length; ++i) {
      uint16_t unit = 0;
      Get(in, unit);
      units[i] = char16_t(unit);
    }
    kelp::VString name;
    name.FromUTF16(units);
    out = CreateVariablePointer(scope, name, index, index2, frame);
    return true;
  }
  int16_t table = 0, field = 0;
  uint16_t count = 0;
  // Any kind byte other than 1 or 2 is rejected here, as is a size that does not match the path
  // count.
  if (kind != 2 || !Get(in, table) || !Get(in, field) || !Get(in, count) || in.size() != size_t(count) * 2)
    return false;
  VQ7Pointer* p = CreateFieldPointer(table, field);
  // The path is filled in place after construction, and the size check above guarantees each read
  // succeeds.
  p->fPath.resize(count);
  for (uint16_t i = 0; i < count; ++i) Get(in, p->fPath[i]);
  out = p;
  return true;
}

// Unlike the legacy overload, a null pointer still gives an object: the one for the nil pointer.
kelp::VJSONObject* VQ7Pointer::CreateJSONObject(VQ7Pointer* pointer) { return new VQ7PointerJSONObject(pointer); }

kelp::VJSONObject* VQ7Pointer::CreateJSONObject(const pointeurrec& record) {
  // Adopt takes the new reference without adding one, so it is released on return after the object
  // holds its own.
  kelp::VRefPtr<VQ7Pointer> pointer = kelp::VRefPtr<VQ7Pointer>::Adopt(CreateFromLegacy(record));
  if (!pointer) return nullptr;
  return CreateJSONObject(pointer.Get());
}

bool VQ7Pointer::CastJSONObject(const kelp::VJSONObject* object, VQ7Pointer*& pointer) {
  // Only objects of this class count; the pointer answered is borrowed from the object.
  auto* face = dynamic_cast<const VQ7PointerJSONObject*>(object);
  pointer = face ? face->GetPointer() : nullptr;
  return face != nullptr;
}

// Every callback dynamic_casts its value, so a value that is not a VQ7Pointer is treated as null:
// toString gives "Nil" and getLegacyPointer gives the nil record. The factory is registered after
// the services are set.
void VQ7Pointer::InstallValueServices() {
  VQ7PointerServices services;
  services.toString = [](kelp::IRefCountable* pointer, VDBLanguageContext* context, kelp::VString& out) {
    ToString(dynamic_cast<VQ7Pointer*>(pointer), context, out);
  };
  services.createFromLegacy = [](const pointeurrec& record) -> kelp::IRefCountable* {
    return CreateFromLegacy(record);
  };
  services.getLegacyPointer = [](kelp::IRefCountable* pointer, pointeurrec& record) {
    if (auto* p = dynamic_cast<VQ7Pointer*>(pointer)) p->GetLegacyPointer(record);
    else GetNullPointer(record);
  };
  services.equal = [](VDBLanguageContext* context, kelp::IRefCountable* a, kelp::IRefCountable* b) {
    return Equal(context, dynamic_cast<VQ7Pointer*>(a), dynamic_cast<VQ7Pointer*>(b));
  };
  services.createJSONObject = [](kelp::IRefCountable* pointer) {
    return CreateJSONObject(dynamic_cast<VQ7Pointer*>(pointer));
  };
  services.castJSONObject = [](const kelp::VJSONObject* object, kelp::IRefCountable** pointer) {
    VQ7Pointer* found = nullptr;
    bool is = CastJSONObject(object, found);
    *pointer = found;
    return is;
  };
  // Uses the context-free overload, so the name comes out as held (encoded or not), cut to a Mac
  // Pascal string; the stack frame is dropped.
  services.resolveVariable = [](kelp::IRefCountable* pointer, uint8_t& scope, unsigned char name[256],
                                int32_t& index, int32_t& index2) {
    auto* p = dynamic_cast<VQ7Pointer*>(pointer);
    kelp::VString text;
    int32_t frame = 0;
    if (!p || !p->ResolveVariablePointer(scope, text, index, index2, frame)) return false;
    VStringToMacPString(text, name, 256);
    return true;
  };
  // The name arrives as a Mac Pascal string; the context is asked first, and the fallback uses
  // frame 0.
  services.createVariable = [](uint8_t scope, const unsigned char* name, int32_t index, int32_t index2,
                               VDBLanguageContext* context) -> kelp::IRefCountable* {
    kelp::VString text;
    MacStringToVString(reinterpret_cast<const char*>(name + 1), name[0], text);
    // A context that keeps no variables (the base context) makes no pointer: the plain form then.
    VQ7Pointer* pointer = context ? context->CreateVariablePointer(scope, text, index, index2) : nullptr;
    return pointer ? pointer : CreateVariablePointerWithStackFrame(scope, text, index, index2, 0);
  };
  // Both name callbacks call through context directly, so the value model must pass a non-null
  // context.
  services.flattenName = [](VDBLanguageContext* context, uint8_t scope, const unsigned char* name, bool swap,
                            unsigned char* out, int32_t capacity, int32_t& length) {
    return context->FlattenVariableName(scope, name, swap, out, capacity, length);
  };
  services.unflattenName = [](VDBLanguageContext* context, const unsigned char* in, int32_t length, int32_t& used,
                              uint8_t& scope, unsigned char* name, int32_t capacity, bool swap) {
    return context->UnflattenVariableName(in, length, used, scope, name, capacity, swap);
  };
  // Gives an undefined empty value when there is no context, for a value that is not a pointer,
  // and for a table or field pointer. Otherwise the copy uses the raw name and both indexes, and
  // the frame is not passed.
  services.copyVariableValue = [](VDBLanguageContext* context, kelp::IRefCountable* pointer, ChampVar& out) {
    auto* p = dynamic_cast<VQ7Pointer*>(pointer);
    uint8_t scope = 0;
    kelp::VString name;
    int32_t index = -1, index2 = -1, frame = 0;
    if (!context || !p || !p->ResolveVariablePointer(scope, name, index, index2, frame)) {
      BuildEmptyCV(kCV_Undefined, 0, out);
      return;
    }
    context->CopyVariableValue(scope, name, index, index2, out);
  };
  SetQ7PointerServices(services);
  kelp::RegisterJSONBinaryObjectFactory(kBinaryTag, PointerObjectFromBinaryContent);
}
