// Pointer values: variable, table and field pointers, and their legacy record form.
#include "language/runtime/q7_pointer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/text/mac_text.h"
#include "core/value/pointer_services.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vjson_value.h"

namespace {

// The JSON face of a pointer: an object without properties that carries the pointer, so that pointers
// travel inside objects and collections. It has no text of its own (the writer gives its properties);
// its binary content is the pointer's binary form, so that the binary JSON form, the cloner and
// equality keep the pointer.
class VQ7PointerJSONObject final : public kelp::VJSONObject {
 public:
  explicit VQ7PointerJSONObject(VQ7Pointer* pointer) : fPointer(pointer) {
    if (pointer) pointer->GetBinaryForm(fBinary);
  }
  VQ7Pointer* GetPointer() const { return fPointer.Get(); }

  bool GetBinaryContent(kelp::VJSONBinaryContent& out) const override {
    out.fTag = VQ7Pointer::kBinaryTag;
    out.fBytes = fBinary;
    return true;
  }

 private:
  kelp::VRefPtr<VQ7Pointer> fPointer;  // null for the nil pointer
  std::string fBinary;                 // the pointer's binary form (pointers never change)
};

kelp::VJSONObject* PointerObjectFromBinaryContent(std::string_view bytes) {
  VQ7Pointer* pointer = nullptr;
  if (!VQ7Pointer::CreateFromBinaryForm(bytes, pointer)) return nullptr;
  kelp::VJSONObject* object = new VQ7PointerJSONObject(pointer);
  if (pointer) pointer->Release();
  return object;
}

// Little-endian integers of the binary form.
template <class T>
void Put(std::string& out, T value) {
  using U = std::make_unsigned_t<T>;
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(char(uint8_t(U(value) >> (8 * i))));
}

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
  if (in.empty()) return true;  // the nil pointer
  uint8_t kind = uint8_t(in[0]);
  in.remove_prefix(1);
  if (kind == 1) {
    uint8_t scope = 0;
    int32_t index = 0, index2 = 0, frame = 0;
    uint32_t length = 0;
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
  if (kind != 2 || !Get(in, table) || !Get(in, field) || !Get(in, count) || in.size() != size_t(count) * 2)
    return false;
  VQ7Pointer* p = CreateFieldPointer(table, field);
  p->fPath.resize(count);
  for (uint16_t i = 0; i < count; ++i) Get(in, p->fPath[i]);
  out = p;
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

void VQ7Pointer::ToString(const VQ7Pointer* pointer, VDBLanguageContext* context, kelp::VString& out) {
  (void)context;  // will name tables and fields through the context's structure
  if (!pointer) {
    out = kelp::VString("Nil");
    return;
  }
  if (pointer->fIsVariable) {
    out = pointer->fName;
    return;
  }
  out = kelp::VString("[");
  out.AppendLong(pointer->fTable).AppendUniChar(u']');
  if (pointer->fField != 0) out.AppendLong(pointer->fField);
}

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
  kelp::RegisterJSONBinaryObjectFactory(kBinaryTag, PointerObjectFromBinaryContent);
}
