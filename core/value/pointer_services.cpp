// The pointer services the interpreter installs, and the nil pointer record.
#include "core/value/pointer_services.h"

#include <cstring>

#include "platform/basalt/vobject.h"

namespace {
VQ7PointerServices sServices;  // written once at start-up, before any process runs
}

void SetQ7PointerServices(const VQ7PointerServices& services) { sServices = services; }
const VQ7PointerServices& GetQ7PointerServices() { return sServices; }

void GetNullPointer(pointeurrec& record) {
  std::memset(&record, 0, sizeof record);
}

bool IsPointerNull(const pointeurrec& record) {
  if (record.kind != 0) return record.name[0] == 0;
  int16_t field, table;
  std::memcpy(&field, record.name, 2);
  std::memcpy(&table, record.name + 2, 2);
  return field == 0 && table == 0;
}

bool Q7PointersEqual(VDBLanguageContext* context, kelp::IRefCountable* a, kelp::IRefCountable* b) {
  if (sServices.equal) return sServices.equal(context, a, b);
  if (a == b) return true;
  if (!a || !b || !sServices.getLegacyPointer) return false;
  pointeurrec first, second;
  sServices.getLegacyPointer(a, first);
  sServices.getLegacyPointer(b, second);
  // Pointers without a legacy form (long variable names) all give the nil record: not comparable.
  if (IsPointerNull(first)) return false;
  return std::memcmp(&first, &second, sizeof first) == 0;
}

kelp::VJSONObject* CreatePointerJSONObject(kelp::IRefCountable* pointer) {
  return sServices.createJSONObject ? sServices.createJSONObject(pointer) : nullptr;
}

kelp::VJSONObject* CreatePointerJSONObjectFromLegacy(const pointeurrec& record) {
  if (!sServices.createJSONObject) return nullptr;
  kelp::IRefCountable* pointer = sServices.createFromLegacy ? sServices.createFromLegacy(record) : nullptr;
  kelp::VJSONObject* object = sServices.createJSONObject(pointer);
  if (pointer) pointer->Release();
  return object;
}

bool CastPointerJSONObject(const kelp::VJSONObject* object, kelp::IRefCountable** pointer) {
  kelp::IRefCountable* found = nullptr;
  bool is = object && sServices.castJSONObject && sServices.castJSONObject(object, &found);
  if (pointer) *pointer = is ? found : nullptr;
  return is;
}
