// The pointer services the interpreter installs, and the nil pointer record.
#include "core/value/pointer_services.h"

#include <algorithm>
#include <cstring>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace {
VQ7PointerServices sServices;  // written once at start-up, before any process runs
}

// The whole table is copied, so a service left null here becomes unset even if an earlier call
// installed it.
void SetQ7PointerServices(const VQ7PointerServices& services) { sServices = services; }
const VQ7PointerServices& GetQ7PointerServices() { return sServices; }

void GetNullPointer(pointeurrec& record) {
  // Zeroing gives kind 0 and zero field and table numbers, which IsPointerNull reports as nil.
  std::memset(&record, 0, sizeof record);
}

bool IsPointerNull(const pointeurrec& record) {
  if (record.kind != 0) return record.name[0] == 0;
  int16_t field, table;
  // The field and table numbers are two int16 values in the first four name bytes, in host byte
  // order. memcpy reads them at any alignment.
  std::memcpy(&field, record.name, 2);
  std::memcpy(&table, record.name + 2, 2);
  return field == 0 && table == 0;
}

int32_t FlattenVariableNameBase(uint8_t scope, const unsigned char* name, unsigned char* out, int32_t capacity,
                                int32_t& length) {
  // A null name counts as length 0, giving the two bytes {scope, 0}.
  int32_t n = name ? name[0] : 0;
  // A 5-byte name needs a capacity of 7 and writes 7 bytes.
  if (capacity < n + 2) {
    length = 0;
    return 0;
  }
  out[0] = scope;
  out[1] = uint8_t(n);
  if (n > 0) std::memcpy(out + 2, name + 1, size_t(n));
  length = n + 2;
  return n >= 254 ? 257 : 1;
}

bool UnflattenVariableNameBase(const unsigned char* in, int32_t length, int32_t& used, uint8_t& scope,
                               unsigned char* name, int32_t capacity) {
  used = 0;
  scope = 1;
  if (capacity > 0) name[0] = 0;
  // Example rejection: {2, 3, 'a', 'b'} with length 4, because 3 + 2 > 4.
  if (!in || length < 3 || in[0] > 3 || in[1] + 2 > length) return false;
  scope = in[0];
  int32_t n = in[1];
  // Capacity includes the length byte, so a capacity of 2 keeps one name byte. used still counts
  // the whole name so the caller can step past it.
  int32_t kept = capacity > 0 ? std::min(n, capacity - 1) : 0;
  if (capacity > 0) {
    name[0] = uint8_t(kept);
    std::memcpy(name + 1, in + 2, size_t(kept));
  }
  used = n + 2;
  return true;
}

int32_t FlattenVariableName(VDBLanguageContext* context, uint8_t scope, const unsigned char* name, bool swap,
                            unsigned char* out, int32_t capacity, int32_t& length) {
  // Both a context and an installed service are needed. Otherwise the base form is used.
  if (context && sServices.flattenName) return sServices.flattenName(context, scope, name, swap, out, capacity, length);
  return FlattenVariableNameBase(scope, name, out, capacity, length);
}

bool UnflattenVariableName(VDBLanguageContext* context, const unsigned char* in, int32_t length, int32_t& used,
                           uint8_t& scope, unsigned char* name, int32_t capacity, bool swap) {
  if (context && sServices.unflattenName)
    return sServices.unflattenName(context, in, length, used, scope, name, capacity, swap);
  return UnflattenVariableNameBase(in, length, used, scope, name, capacity);
}

bool Q7PointersEqual(VDBLanguageContext* context, kelp::IRefCountable* a, kelp::IRefCountable* b) {
  // An installed equal service decides every case, even for identical or null pointers.
  if (sServices.equal) return sServices.equal(context, a, b);
  if (a == b) return true;
  if (!a || !b || !sServices.getLegacyPointer) return false;
  pointeurrec first, second;
  sServices.getLegacyPointer(a, first);
  sServices.getLegacyPointer(b, second);
  // Pointers without a legacy form (long variable names) all give the nil record: not comparable.
  if (IsPointerNull(first)) return false;
  // The two records are compared byte by byte over their full size.
  return std::memcmp(&first, &second, sizeof first) == 0;
}

void Q7PointerToString(kelp::IRefCountable* pointer, VDBLanguageContext* context, kelp::VString& out) {
  if (sServices.toString) {
    sServices.toString(pointer, context, out);
    return;
  }
  out = pointer ? kelp::VString() : kelp::VString("Nil");
}

kelp::VJSONObject* CreatePointerJSONObject(kelp::IRefCountable* pointer) {
  return sServices.createJSONObject ? sServices.createJSONObject(pointer) : nullptr;
}

kelp::VJSONObject* CreatePointerJSONObjectFromLegacy(const pointeurrec& record) {
  if (!sServices.createJSONObject) return nullptr;
  // Without createFromLegacy the object is built over null, that is, the nil pointer.
  kelp::IRefCountable* pointer = sServices.createFromLegacy ? sServices.createFromLegacy(record) : nullptr;
  kelp::VJSONObject* object = sServices.createJSONObject(pointer);
  // Drops the reference that createFromLegacy handed over. createJSONObject has added its own.
  if (pointer) pointer->Release();
  return object;
}

bool CastPointerJSONObject(const kelp::VJSONObject* object, kelp::IRefCountable** pointer) {
  kelp::IRefCountable* found = nullptr;
  bool is = object && sServices.castJSONObject && sServices.castJSONObject(object, &found);
  // *pointer is set to null whenever the answer is false, so no stale value is returned.
  if (pointer) *pointer = is ? found : nullptr;
  return is;
}
