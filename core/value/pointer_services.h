// How the value model reaches the language's pointer values (VQ7Pointer), which the interpreter owns:
// the interpreter installs these services when it starts; until then pointers cannot be built from
// legacy records and come back null.
#pragma once

#include "core/value/champvar.h"

namespace kelp {
class IRefCountable;
}

struct VQ7PointerServices {
  // A new pointer (one reference, owned by the caller) from a legacy record; null for the nil record.
  kelp::IRefCountable* (*createFromLegacy)(const pointeurrec& record) = nullptr;
  // Fills a legacy record from a pointer.
  void (*getLegacyPointer)(kelp::IRefCountable* pointer, pointeurrec& record) = nullptr;
};

void SetQ7PointerServices(const VQ7PointerServices& services);
const VQ7PointerServices& GetQ7PointerServices();

// The nil pointer record: kind 0 and zero numbers.
void GetNullPointer(pointeurrec& record);
bool IsPointerNull(const pointeurrec& record);
