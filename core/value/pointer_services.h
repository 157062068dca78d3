// How the value model reaches the language's pointer values (VQ7Pointer), which the interpreter owns:
// the interpreter installs these services when it starts; until then pointers cannot be built from
// legacy records and come back null.
#pragma once

#include "core/value/champvar.h"

namespace kelp {
class IRefCountable;
class VJSONObject;
class VString;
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

  // Variable pointers. False for a null pointer or one to a table or field; otherwise its scope, name
  // (length-prefixed, in the legacy byte encoding, at most 255 bytes) and element indexes.
  bool (*resolveVariable)(kelp::IRefCountable* pointer, uint8_t& scope, unsigned char name[256], int32_t& index,
                          int32_t& index2) = nullptr;
  // A new pointer to a variable (one reference for the caller); the context may be null.
  kelp::IRefCountable* (*createVariable)(uint8_t scope, const unsigned char* name, int32_t index, int32_t index2,
                                         VDBLanguageContext* context) = nullptr;
  // The language context's name flattening (see FlattenVariableName below).
  int32_t (*flattenName)(VDBLanguageContext* context, uint8_t scope, const unsigned char* name, bool swap,
                         unsigned char* out, int32_t capacity, int32_t& length) = nullptr;
  bool (*unflattenName)(VDBLanguageContext* context, const unsigned char* in, int32_t length, int32_t& used,
                        uint8_t& scope, unsigned char* name, int32_t capacity, bool swap) = nullptr;
  // A copy of the current value of the variable (or element) the pointer designates in the context;
  // kind 5 when the context holds no such variable.
  void (*copyVariableValue)(VDBLanguageContext* context, kelp::IRefCountable* pointer, ChampVar& out) = nullptr;
  // The pointer's display text in the context (the pointer may be null, the context too).
  void (*toString)(kelp::IRefCountable* pointer, VDBLanguageContext* context, kelp::VString& out) = nullptr;
};

void SetQ7PointerServices(const VQ7PointerServices& services);
const VQ7PointerServices& GetQ7PointerServices();

// The nil pointer record: kind 0 and zero numbers.
void GetNullPointer(pointeurrec& record);
// A record whose first byte is not zero designates a variable and is nil when its name is empty;
// one whose first byte is zero is nil when its field and table numbers are both zero.
bool IsPointerNull(const pointeurrec& record);

// The interpreter's flattened variable name: the scope byte, then the name as a length byte and its
// bytes. Answers 0 (length 0) when capacity is below the name's length + 2; otherwise the length is
// the name's length + 2 and the answer 257 when the name has 254 bytes or more, else 1.
int32_t FlattenVariableNameBase(uint8_t scope, const unsigned char* name, unsigned char* out, int32_t capacity,
                                int32_t& length);
// Reads that form back: at least 3 bytes, a scope of at most 3 and the whole name within length.
// Gives the scope, the name (cut to capacity - 1 bytes) and the bytes used (name length + 2). Any other
// input gives false, scope 1, an empty name and used 0.
bool UnflattenVariableNameBase(const unsigned char* in, int32_t length, int32_t& used, uint8_t& scope,
                               unsigned char* name, int32_t capacity);

// The context's flattening when the interpreter has installed it and a context is given, else the
// interpreter's own form above.
int32_t FlattenVariableName(VDBLanguageContext* context, uint8_t scope, const unsigned char* name, bool swap,
                            unsigned char* out, int32_t capacity, int32_t& length);
bool UnflattenVariableName(VDBLanguageContext* context, const unsigned char* in, int32_t length, int32_t& used,
                           uint8_t& scope, unsigned char* name, int32_t capacity, bool swap);

// The pointer comparison of the language (the `equal` service). Until the interpreter installs it, two
// pointers are equal when they are the same object or have the same legacy record, and a null pointer
// equals only a null one.
bool Q7PointersEqual(VDBLanguageContext* context, kelp::IRefCountable* a, kelp::IRefCountable* b);

// The display text of a pointer (the `toString` service). Until the interpreter installs it, the null
// pointer shows as "Nil" and any other as the empty text.
void Q7PointerToString(kelp::IRefCountable* pointer, VDBLanguageContext* context, kelp::VString& out);

// A new pointer object (one reference for the caller) over the pointer, or null until the interpreter
// has installed its services.
kelp::VJSONObject* CreatePointerJSONObject(kelp::IRefCountable* pointer);
// A new pointer object built from a legacy record (the nil pointer for the nil record); null until the
// services are installed.
kelp::VJSONObject* CreatePointerJSONObjectFromLegacy(const pointeurrec& record);
// True when object is a pointer object; *pointer (may be null) is then its pointer, no reference added.
bool CastPointerJSONObject(const kelp::VJSONObject* object, kelp::IRefCountable** pointer);
