// The pointer services the interpreter installs, and the nil pointer record.
#include "core/value/pointer_services.h"

#include <cstring>

namespace {
VQ7PointerServices sServices;  // written once at start-up, before any process runs
}

void SetQ7PointerServices(const VQ7PointerServices& services) { sServices = services; }
const VQ7PointerServices& GetQ7PointerServices() { return sServices; }

void GetNullPointer(pointeurrec& record) {
  std::memset(&record, 0, sizeof record);
}

bool IsPointerNull(const pointeurrec& record) {
  if (record.kind == 1) return false;
  int16_t field, table;
  std::memcpy(&field, record.name, 2);
  std::memcpy(&table, record.name + 2, 2);
  return field == 0 && table == 0;
}
