// Pointer values: variable, table and field pointers, and their legacy record form.
#include "language/runtime/q7_pointer.h"

#include <algorithm>
#include <cstring>

#include "core/text/mac_text.h"
#include "core/value/pointer_services.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vjson_value.h"

namespace {

// The JSON face of a pointer: an object without properties that carries the pointer, so that pointers
// travel inside objects and collections. It has no text of its own (the writer gives its properties).
class VQ7PointerJSONObject final : public kelp::VJSONObject {
 public:
  explicit VQ7PointerJSONObject(VQ7Pointer* pointer) : fPointer(pointer) {}
  VQ7Pointer* GetPointer() const { return fPointer.Get(); }

 private:
  kelp::VRefPtr<VQ7Pointer> fPointer;  // null for the nil pointer
};

}  // namespace

VQ7Pointer* VQ7Pointer::CreateVariablePointer(uint8_t scope, const kelp::VString& name, int32_t index,
                                              int32_t index2, int32_t stackFrame) {
  auto* p = new VQ7Pointer;
  p->fIsVariable = true;
  p->fScope = scope;
  p->fName = name;
  p->fIndex = index;
  p->fIndex2 = index2;
  p->fStackFrame = stackFrame;
  return p;
}

VQ7Pointer* VQ7Pointer::CreateFieldPointer(int16_t table, int16_t field) {
  auto* p = new VQ7Pointer;
  p->fTable = table;
  p->fField = field;
  return p;
}

VQ7Pointer* VQ7Pointer::CreateFromLegacy(const pointeurrec& record) {
  if (IsPointerNull(record)) return nullptr;
  if (record.kind == 1) {
    kelp::VString name;
    uint8_t length = std::min<uint8_t>(record.name[0], 31);
    MacStringToVString(reinterpret_cast<const char*>(record.name + 1), length, name);
    int32_t index, index2;
    std::memcpy(&index, &record.index, 4);
    std::memcpy(&index2, &record.index2, 4);
    return CreateVariablePointer(record.scope, name, index, index2);
  }
  int16_t field, table;
  std::memcpy(&field, record.name, 2);
  std::memcpy(&table, record.name + 2, 2);
  return CreateFieldPointer(table, field);
}

void VQ7Pointer::GetLegacyPointer(pointeurrec& record) const {
  GetNullPointer(record);
  if (!fIsVariable) {
    std::memcpy(record.name, &fField, 2);
    std::memcpy(record.name + 2, &fTable, 2);
    // The subtable path words follow, as far as the record has room.
    size_t words = std::min<size_t>(fPath.size(), (sizeof record - 6) / 2);
    if (words > 0) std::memcpy(reinterpret_cast<char*>(&record) + 6, fPath.data(), words * 2);
    return;
  }
  unsigned char name[256];
  VStringToMacPString(fName, name, 256);
  if (name[0] >= 32) return;  // no legacy form: the nil record
  record.kind = 1;
  record.scope = fScope;
  std::memcpy(record.name, name, size_t(name[0]) + 1);
  std::memcpy(&record.index, &fIndex, 4);
  std::memcpy(&record.index2, &fIndex2, 4);
}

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

bool VQ7Pointer::ResolveFieldPointer(int16_t& table, int16_t& field) const {
  if (fIsVariable) return false;
  table = fTable;
  field = fField;
  return true;
}

bool VQ7Pointer::Equal(VDBLanguageContext*, const VQ7Pointer* a, const VQ7Pointer* b) {
  if (a == b) return true;
  if (!a || !b || a->fIsVariable != b->fIsVariable) return false;
  if (!a->fIsVariable) return a->fTable == b->fTable && a->fField == b->fField && a->fPath == b->fPath;
  return a->fScope == b->fScope && a->fIndex == b->fIndex && a->fIndex2 == b->fIndex2 &&
         a->fStackFrame == b->fStackFrame && a->fName.EqualTo(b->fName, kelp::CompareOptions::Diacritical);
}

kelp::VJSONObject* VQ7Pointer::CreateJSONObject(VQ7Pointer* pointer) { return new VQ7PointerJSONObject(pointer); }

kelp::VJSONObject* VQ7Pointer::CreateJSONObject(const pointeurrec& record) {
  kelp::VRefPtr<VQ7Pointer> pointer = kelp::VRefPtr<VQ7Pointer>::Adopt(CreateFromLegacy(record));
  return CreateJSONObject(pointer.Get());
}

bool VQ7Pointer::CastJSONObject(const kelp::VJSONObject* object, VQ7Pointer*& pointer) {
  auto* face = dynamic_cast<const VQ7PointerJSONObject*>(object);
  pointer = face ? face->GetPointer() : nullptr;
  return face != nullptr;
}

void VQ7Pointer::InstallValueServices() {
  VQ7PointerServices services;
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
  services.resolveVariable = [](kelp::IRefCountable* pointer, uint8_t& scope, unsigned char name[256],
                                int32_t& index, int32_t& index2) {
    auto* p = dynamic_cast<VQ7Pointer*>(pointer);
    kelp::VString text;
    int32_t frame = 0;
    if (!p || !p->ResolveVariablePointer(scope, text, index, index2, frame)) return false;
    VStringToMacPString(text, name, 256);
    return true;
  };
  services.createVariable = [](uint8_t scope, const unsigned char* name, int32_t index, int32_t index2,
                               VDBLanguageContext*) -> kelp::IRefCountable* {
    kelp::VString text;
    MacStringToVString(reinterpret_cast<const char*>(name + 1), name[0], text);
    return CreateVariablePointer(scope, text, index, index2);
  };
  services.flattenName = [](VDBLanguageContext* context, uint8_t scope, const unsigned char* name, bool swap,
                            unsigned char* out, int32_t capacity, int32_t& length) {
    return context->FlattenVariableName(scope, name, swap, out, capacity, length);
  };
  services.unflattenName = [](VDBLanguageContext* context, const unsigned char* in, int32_t length, int32_t& used,
                              uint8_t& scope, unsigned char* name, int32_t capacity, bool swap) {
    return context->UnflattenVariableName(in, length, used, scope, name, capacity, swap);
  };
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
}
