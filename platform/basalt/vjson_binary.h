// The binary form of JSON values: what stores a value that JSON text cannot hold exactly (objects
// with binary content such as pictures, NaN, unpaired surrogates, dates), and the registry of the
// factories that rebuild objects with binary content.
//
// Layout (every integer little-endian whatever the machine; the layout never changes for version 1):
//   header   the 4 bytes "kjsb", then the version byte 1
//   value    a type byte (the JSONType number, 0 to 8), then by type:
//              null, false, true, undefined   nothing
//              string   uint32 n, then n UTF-16 code units of 2 bytes (unpaired surrogates kept)
//              number   the 8 bytes of the IEEE 754 double (NaN, infinities and -0 kept)
//              date     int16 year, uint8 month, uint8 day
//              object   uint32 binary tag (0 for none); with a tag, uint32 size and the bytes of
//                       the binary content; then uint32 property count, and per property its
//                       name (uint32 n and n code units) and its value
//              array    uint32 count, then the values
//   The header and one value make the whole form: nothing may follow.
// Objects shared by several parents are stored once per parent, as in JSON text; a graph that
// contains itself has no binary form (VE_JSON_CYCLE).
//
// The reader trusts nothing: every count and size is checked against the bytes that remain before
// anything is allocated or read, it never reads past the end, nesting is limited to kJSONMaxDepth
// objects and arrays, dates must be dates a JSON date value holds, and nothing of a malformed form
// is kept.
#pragma once

#include <string_view>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {

class VJSONValue;
class VJSONObject;

// The errors of the binary form (component 'kelp').
constexpr VError VE_JSON_BINARY_MALFORMED = MakeVError(kCOMPONENT_KELP, 920);       // not a binary form
constexpr VError VE_JSON_UNKNOWN_BINARY_OBJECT = MakeVError(kCOMPONENT_KELP, 921);  // no factory for a tag

// Makes a new object (one reference for the caller) of the subclass that gave bytes as its binary
// content, or returns null when the bytes are not acceptable (the caller then reports
// VE_JSON_BINARY_MALFORMED). Properties are set afterwards by the caller.
using JSONBinaryObjectFactory = VJSONObject* (*)(std::string_view bytes);

// Registers the factory of the objects whose binary content has this tag (not 0), replacing an
// earlier one. Thread-safe; subclasses register themselves when their library is loaded.
void RegisterJSONBinaryObjectFactory(OsType tag, JSONBinaryObjectFactory factory);

// Rebuilds an object from its binary content through the registered factory. VE_OK and out set,
// or the error pushed and returned (VE_JSON_UNKNOWN_BINARY_OBJECT when no factory has the tag,
// VE_JSON_BINARY_MALFORMED when it refuses the bytes).
VError CreateJSONObjectFromBinaryContent(OsType tag, std::string_view bytes, VRefPtr<VJSONObject>& out);

class VJSONBinaryWriter {
 public:
  // No option bit is defined; callers keep their setting here (GetOptions).
  explicit VJSONBinaryWriter(sLONG options = 0) : fOptions(options) {}

  sLONG GetOptions() const { return fOptions; }

  // Replaces out with the binary form of value. On failure out is empty and the error pushed and
  // returned: VE_JSON_CYCLE, VE_JSON_TOO_DEEP (more than kJSONMaxDepth levels), VE_CANNOT_FLATTEN
  // (binary content of 4 GB or more), VE_MEMORY_FULL.
  VError WriteValue(const VJSONValue& value, std::vector<uBYTE>& out) const;

 private:
  sLONG fOptions;
};

class VJSONBinaryImporter {
 public:
  // The bytes stay the caller's and must outlive the importer.
  VJSONBinaryImporter(const void* data, VSize size) : fData(static_cast<const uBYTE*>(data)), fSize(size) {}

  // Reads the value. On failure out is undefined and the error pushed and returned:
  // VE_JSON_BINARY_MALFORMED, VE_JSON_TOO_DEEP, VE_JSON_UNKNOWN_BINARY_OBJECT, VE_MEMORY_FULL.
  VError ImportValue(VJSONValue& out) const;

 private:
  const uBYTE* fData;
  VSize fSize;
};

}  // namespace kelp
