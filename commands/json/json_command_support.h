// What the JSON and object commands share: the star argument, the process's language context and
// database, objects in writable parameters, and JSON values stored into parameters through their
// sources.
#pragma once

#include <cstdint>
#include <vector>

#include "core/value/champvar.h"
#include "language/runtime/data_source.h"
#include "platform/basalt/vobject.h"

struct runtimeq7Link;
class VDBLanguageContext;
class VQ7Database;
namespace kelp {
class VJSONArray;
class VJSONSharedLocker;
class VJSONObject;
class VJSONValue;
class VString;
}  // namespace kelp

VQ7Database* GetLinkDatabase(const runtimeq7Link* link);

// The object held by the variable or field of parameter n, retained; one that holds no object yet
// (undefined, null, or an object variable without object) is given a new empty object first, stored
// through the source. A source that holds another kind raises the kind error 54; one that cannot be
// written raises its error. Null after an error. With create false, a missing object gives null
// without error. *source receives the parameter's source (retained) when asked for.
kelp::VJSONObject* RetainObjectOfParam(runtimeq7Link* link, int32_t n, bool create, VDataSource** source = nullptr);

// Claims the storage locker of a shared object or collection until the answer is released (one that is
// not shared is only retained).
kelp::VRefPtr<kelp::VJSONSharedLocker> ClaimShared(kelp::VJSONObject* object);
kelp::VRefPtr<kelp::VJSONSharedLocker> ClaimShared(kelp::VJSONArray* array);
// The same for a call that must not go on without the claim: null when the claim failed, after the
// language error kErrQ7SharedDeadlock when waiting would have closed a cycle of waiting processes
// (nothing when the process was killed while it waited).
kelp::VRefPtr<kelp::VJSONSharedLocker> ClaimSharedForCall(runtimeq7Link* link, kelp::VJSONArray* array);
kelp::VRefPtr<kelp::VJSONSharedLocker> ClaimSharedForCall(runtimeq7Link* link, kelp::VJSONObject* object);

// Dotted paths: "a.b.c" names property c of the object in property b of the object in property a.
std::vector<kelp::VString> SplitPath(const kelp::VString& path);
// The value at path inside object; undefined when a step is missing or not an object.
kelp::VJSONValue GetPropertyWithPath(const kelp::VJSONObject* object, const kelp::VString& path);
// Sets value at path inside object, making the intermediate objects that are missing (undefined or
// null). A step that holds something other than an object is left alone, and nothing is set
// (object_commands.cpp).
void SetPropertyWithPath(kelp::VJSONObject* object, const kelp::VString& path, const kelp::VJSONValue& value);

// Replaces every pointer object inside a copy just made by the JSON value of what its pointer
// designates in context, converted with options (object_commands.cpp).
void ResolvePointersInCopy(kelp::VJSONValue root, VDBLanguageContext* context, int32_t options);

// Stores a JSON value into the variable, element or field of parameter n, converted to its kind (an
// array is filled element by element; a target that holds nothing takes the value's natural kind).
// The source's error, reported with expected kind; false after an error.
bool SetParamJSONValue(runtimeq7Link* link, int32_t n, const kelp::VJSONValue& value, uint8_t expectedKind);

