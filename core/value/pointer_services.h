// How the value model reaches the language's pointer values (VQ7Pointer), which the interpreter owns:
// the interpreter installs these services when it starts; until then pointers cannot be built from
// legacy records and come back null.
#pragma once

#include "core/value/champvar.h"

namespace kelp {
class IRefCountable;
class VJSONObject;
}
class VDBLanguageContext;

struct VQ7PointerServices {
  // A new pointer (one reference, owned by the caller) from a legacy record; null for the nil record.
  kelp::IRefCountable* (*createFromLegacy)(const pointeurrec& record) = nullptr;
  // Fills a legacy record from a pointer.
  void (*getLegacyPointer)(kelp::IRefCountable* pointer, pointeurrec& record) = nullptr;
  // Whether two pointers designate the same thing for the language context (either may be null).
  bool (*equal)(VDBLanguageContext* context, kelp::IRefCountable* a, kelp::IRefCountable* b) = nullptr;
  // A new pointer object (the JSON face of a pointer, one reference for the caller) holding the
  // pointer (a reference added; null makes a pointer object of the nil pointer).
  kelp::VJSONObject* (*createJSONObject)(kelp::IRefCountable* pointer) = nullptr;
  // True when the object is a pointer object; *pointer is then its pointer (no reference added; null
  // for the nil pointer).
  bool (*castJSONObject)(const kelp::VJSONObject* object, kelp::IRefCountable** pointer) = nullptr;
};

void SetQ7PointerServices(const VQ7PointerServices& services);
const VQ7PointerServices& GetQ7PointerServices();

// The nil pointer record: kind 0 and zero numbers.
void GetNullPointer(pointeurrec& record);
// A record whose first byte is not zero designates a variable and is nil when its name is empty;
// one whose first byte is zero is nil when its field and table numbers are both zero.
bool IsPointerNull(const pointeurrec& record);

// The pointer comparison of the language (the `equal` service). Until the interpreter installs it, two
// pointers are equal when they are the same object or have the same legacy record, and a null pointer
// equals only a null one.
bool Q7PointersEqual(VDBLanguageContext* context, kelp::IRefCountable* a, kelp::IRefCountable* b);

// A new pointer object (one reference for the caller) over the pointer, or null until the interpreter
// has installed its services.
kelp::VJSONObject* CreatePointerJSONObject(kelp::IRefCountable* pointer);
// A new pointer object built from a legacy record (the nil pointer for the nil record); null until the
// services are installed.
kelp::VJSONObject* CreatePointerJSONObjectFromLegacy(const pointeurrec& record);
// True when object is a pointer object; *pointer (may be null) is then its pointer, no reference added.
bool CastPointerJSONObject(const kelp::VJSONObject* object, kelp::IRefCountable** pointer);
