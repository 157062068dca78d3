// The object and shared-object commands: objects and collections made, read and written by property
// name and by dotted path, copied, shared between processes, and moved to and from arrays.
//
// A shared object or collection is changed only while its storage locker is claimed: each command
// claims it once (VJSONSharedLocker) around its whole change; a claim that would close a cycle of
// processes waiting for each other's shared objects raises kErrQ7SharedDeadlock, and the command does
// nothing.
#include <algorithm>
#include <string>
#include <vector>

#include "structure/q7_database.h"
#include "commands/json/json_command_support.h"
#include "commands/json/json_commands.h"
#include "core/value/array_elements.h"
#include "core/value/conversions.h"
#include "core/value/pointer_services.h"
#include "core/value/values_json.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vjson_shared_locker.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vsync_event.h"

using kelp::VJSONArray;
using kelp::VJSONObject;
using kelp::VJSONValue;
using kelp::VRefPtr;
using kelp::VString;

// ------------------------------------------------------------------------------------------------
// Dotted paths (SplitPath and GetPropertyWithPath in json_command_support.cpp)

// Sets value at path inside object, making the intermediate objects that are missing (undefined or
// null). A step that holds something other than an object is left alone, and nothing is set.
void SetPropertyWithPath(VJSONObject* object, const VString& path, const VJSONValue& value) {
  // The path is split into its names, and all but the last are walked as steps. For example,
  // "a.b.c" walks a and then b, and sets c on b's object. A missing step is made as an empty
  // object and stored before the walk goes into it.
  std::vector<VString> names = SplitPath(path);
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    // Each step is looked up on the object reached so far, so every later step searches inside the
    // step before it.
    VJSONValue step = object->GetProperty(names[i]);
    if (step.IsUndefined() || step.IsNull()) {
      step = VJSONValue(kelp::JSON_object);
      object->SetProperty(names[i], step);
    }
    object = step.GetObject();
    if (!object) return;
  }
  // Only the last name gets the value; the names before it were used only to reach this object.
  object->SetProperty(names.back(), value);
}

namespace {

// Reads the name-and-value pairs from parameter first on (a trailing name without value is ignored).
std::vector<std::pair<VString, VJSONValue>> ReadPairs(runtimeq7Link* link, int32_t first) {
  std::vector<std::pair<VString, VJSONValue>> pairs;
  for (int32_t n = first; n + 1 <= link->fParameterCount; n += 2) {
    VString name;
    GetStringParam(link, n, name);
    VJSONValue value;
    GetParamJSONValue(link, n + 1, value);
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

// Sets the pairs of parameter 2 on, by name or by path, on the object of the variable or field of
// parameter 1 (made when it holds none).
void SetPairs(runtimeq7Link* link, bool byPath) {
  // The true argument makes an object when the variable or field holds none. A null result means
  // no object could be had, and nothing is set.
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(RetainObjectOfParam(link, 1, true));
  if (!object) return;
  // The parameters are all read before the claim, so the shared locker is held only while
  // properties change.
  std::vector<std::pair<VString, VJSONValue>> pairs = ReadPairs(link, 2);
  auto locked = ClaimSharedForCall(link, object.Get());
  if (!locked) return;
  for (auto& [name, value] : pairs) {
    // Pairs are applied in parameter order, so a name that appears twice ends with its last value.
    if (byPath) SetPropertyWithPath(object.Get(), name, value);
    else object->SetProperty(name, value);
  }
}

// The object of parameter 1 (retained, null when none) and the value of the property (or path) of
// parameter 2; undefined when either is missing.
VJSONValue ReadProperty(runtimeq7Link* link, bool byPath, VRefPtr<VJSONObject>* outObject = nullptr) {
  // The false argument never makes an object, so reading from an empty variable returns undefined
  // instead of creating one.
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, false));
  // The object is handed out even when parameter 2 is missing, so the defined-checks can tell a
  // missing object from a missing property.
  if (outObject) *outObject = object;
  if (!object || !IsParamPassed(link, 2)) return VJSONValue();
  VString name;
  GetStringParam(link, 2, name);
  auto locked = ClaimSharedForCall(link, object.Get());
  if (!locked) return VJSONValue();
  // The return value is built before the claim goes out of scope, so the read takes place while
  // the shared locker is held.
  return byPath ? GetPropertyWithPath(object.Get(), name) : object->GetProperty(name);
}

// The kind asked for in parameter n, 12 when it was not passed.
uint8_t KindParam(runtimeq7Link* link, int32_t n, bool* passed = nullptr) {
  // When the parameter is not passed, kind keeps this default. Any passed value is cut down to its
  // low eight bits by the cast below.
  int32_t kind = kCV_AnyNumber;
  bool given = GetLongOptParam(link, n, &kind);
  if (passed) *passed = given;
  return uint8_t(kind);
}

void NewObject(runtimeq7Link* link, bool shared) {
  // The new object is adopted, so the only reference is the local one until it is returned.
  auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  // A shared object gets its own new storage locker, and the locker is tied to this object only.
  if (shared) object->SetStorageLocker(VRefPtr<kelp::VStorageLocker>::Adopt(new kelp::VStorageLocker()).Get());
  std::vector<std::pair<VString, VJSONValue>> pairs = ReadPairs(link, 1);
  {
    // The object was made a few lines above and has not been returned yet, so no other process can
    // hold its locker. For that reason the claim result is not checked.
    auto locked = ClaimShared(object.Get());
    for (auto& [name, value] : pairs) object->SetProperty(name, value);
  }
  returnJSONObject(link, object.Get());
}

void NewCollection(runtimeq7Link* link, bool shared) {
  auto array = VRefPtr<VJSONArray>::Adopt(new VJSONArray());
  if (shared) array->SetStorageLocker(VRefPtr<kelp::VStorageLocker>::Adopt(new kelp::VStorageLocker()).Get());
  std::vector<VJSONValue> values;
  // Every parameter gives one element, in order.
  for (int32_t n = 1; n <= link->fParameterCount; ++n) {
    VJSONValue value;
    GetParamJSONValue(link, n, value);
    // An undefined parameter is stored as null, so every parameter keeps its position. For
    // example, (1, undefined, "x") gives [1, null, "x"].
    if (value.IsUndefined()) value.SetNull();
    values.push_back(std::move(value));
  }
  {
    auto locked = ClaimShared(array.Get());
    // Values are moved in, so each one is given up to the collection.
    for (VJSONValue& value : values) array->Push(std::move(value));
  }
  returnJSONArray(link, array.Get());
}

// ------------------------------------------------------------------------------------------------
// Arrays and collections

// One array of the pairs after the collection: its source, its cell (a private copy), its path.
struct ArrayOperand {
  // This reference is given up in ~ArrayOperands, including when Read stops early.
  VDataSource* fSource = nullptr;  // retained
  // This cell is an owned copy of the array's contents. It is filled by CollectionToArray and
  // emptied once it has been handed back to fSource.
  ChampVar fCell;
  // Empty when no path followed the array; the array then takes whole collection elements.
  VString fPath;
};

// The (array, optional path) pairs from parameter 2 on, read once; released with the object.
class ArrayOperands {
 public:
  // False after an error (52 for a parameter that is not an array).
  bool Read(runtimeq7Link* link) {
    // n moves forward by one for the array and by one more when a text path follows it. For
    // example, (coll, arr1, "a.b", arr2) gives two operands, and only the first has a path.
    for (int32_t n = 2; n <= link->fParameterCount;) {
      ArrayOperand operand;
      operand.fSource = CreateDataSource(link, n, false);
      BuildEmptyCV(kCV_Undefined, 0, operand.fCell);
      ChampVar borrowed;
      // A parameter that yields no data source is treated as a kind mismatch.
      EDataSourceError code = operand.fSource ? operand.fSource->GetValue(&borrowed) : kDS_KindMismatch;
      // Only array kinds are copied into the private cell. A failed copy is reported as a memory
      // error.
      if (code == kDS_OK && IsArrayKind(borrowed.kind) && !copycv(borrowed, operand.fCell)) code = kDS_Memory;
      else if (code == kDS_OK) operand.fCell.kind = borrowed.kind;  // no payload: only the kind is checked
      if (code == kDS_OK && !IsArrayKind(operand.fCell.kind)) code = kDS_KindMismatch;
      // The operand is stored before the error is reported, so the destructor still releases its
      // source when Read returns false.
      fArrays.push_back(operand);
      // A false return means the error was raised, and the command stops.
      if (!ReportDataSourceError(link->fBlock, code, kCV_2DArray, false, 0)) return false;
      ++n;
      // A text parameter right after an array is taken as that array's path, never as another
      // array.
      if (n <= link->fParameterCount && IsAlphaKind(GetParamKind(link, n))) {
        GetStringParam(link, n, fArrays.back().fPath);
        ++n;
      }
    }
    return true;
  }
  ~ArrayOperands() {
    for (ArrayOperand& operand : fArrays) {
      // A cell that was handed over was reset to undefined, so releasing it here does not free its
      // data a second time.
      effcv(operand.fCell);
      if (operand.fSource) operand.fSource->Release();
    }
  }
  std::vector<ArrayOperand>& Get() { return fArrays; }

 private:
  std::vector<ArrayOperand> fArrays;
};

// Whether elements of an array kind take values from collections (other kinds keep their defaults).
bool TakesCollectionValues(uint8_t arrayKind) {
  // These array kinds are resized to the collection's count and filled from it. Any other array
  // kind is resized but left unfilled.
  switch (arrayKind) {
    case kCV_RealArray: case kCV_IntegerArray: case kCV_LongintArray: case kCV_DateArray: case kCV_TextArray:
    case kCV_StringArray: case kCV_UnicodeArray: case kCV_BooleanArray: case kCV_TimeArray:
    case kCV_PictureArray: case kCV_LegacyPointerArray: case kCV_PointerArray: case kCV_ObjectArray:
      return true;
    default:
      return false;
  }
}

// Stores value as element index of array, by the array's kind.
int32_t StoreElement(ChampVar& array, int32_t index, const VJSONValue& value, int32_t options) {
  uint8_t elementKind = GetArrayElementKind(array.kind);
  // Every text element is converted through a Unicode cell. SetArrayCVElem then converts it to the
  // array's own text kind.
  if (IsAlphaKind(elementKind)) elementKind = kCV_Unicode;
  ChampVar cell;
  BuildEmptyCV(elementKind, 0, cell);
  bool replaced = false;
  int32_t code = VJSONValueToCV(value, cell, options, replaced);
  if (code != 0) {
    effcv(cell);
    // A refused value returns 0, so the caller goes on to the next element.
    return code == kCVErr_KindRefused ? 0 : code;  // a value the element cannot take leaves it empty
  }
  // The cell is moved into the array, so it is not released here.
  return SetArrayCVElem(array, index, -1, cell, kCVAdjust_Convert | kCVAdjust_Move);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Making objects and collections

void do_OBNew(runtimeq7Link* link) { NewObject(link, false); }
// Same as do_OBNew, but the object gets its own storage locker.
void do_NewSharedObject(runtimeq7Link* link) { NewObject(link, true); }
void do_NewJSONArray(runtimeq7Link* link) { NewCollection(link, false); }
void do_NewSharedCollection(runtimeq7Link* link) { NewCollection(link, true); }

void do_GetStorage(runtimeq7Link* link) {
  VQ7Database* database = GetLinkDatabase(link);
  // Returns a null object when the call has no database.
  returnJSONObject(link, database ? database->GetStorage() : nullptr);
}

void do_GetSharedID(runtimeq7Link* link) {
  kelp::VStorageLocker* locker = nullptr;
  VRefPtr<VJSONObject> object;
  VRefPtr<VJSONArray> array;
  // The parameter's kind decides whether it is read as a collection or as an object, because the
  // two are retained by different calls.
  if (GetParamKind(link, 1) == kCV_Collection) {
    array = VRefPtr<VJSONArray>::Adopt(RetainJSONArrayParam(link, 1, true));
    if (array) locker = array->GetStorageLocker();
  } else {
    object = VRefPtr<VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, true));
    if (object) locker = object->GetStorageLocker();
  }
  int32_t id = 0;
  if (locker) {
    uint64_t full = locker->GetID();
    uint32_t low = uint32_t(full);
    // When any of bits 32 to 47 of the ID are set, the low 32 bits are negated. For example,
    // 0x0000000100000005 gives -5, while 0x0000000000000005 gives 5. An unshared value has no
    // locker and gives 0.
    id = (full & 0x0000FFFF00000000ull) != 0 ? int32_t(0u - low) : int32_t(low);
  }
  returnLong(link, id);
}

// ------------------------------------------------------------------------------------------------
// Writing properties

void do_JSONSet(runtimeq7Link* link) { SetPairs(link, false); }
void do_JSONPathSet(runtimeq7Link* link) { SetPairs(link, true); }

void do_JSONSetNull(runtimeq7Link* link) {
  // Setting null makes the object if the variable holds none, just as setting a value does.
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(RetainObjectOfParam(link, 1, true));
  if (!object) return;
  VString name;
  if (!GetStringParam(link, 2, name)) return;
  auto locked = ClaimSharedForCall(link, object.Get());
  if (!locked) return;
  object->SetProperty(name, VJSONValue(kelp::JSON_null));
}

void do_JSONRemove(runtimeq7Link* link) {
  // Removing never makes an object, so removing from an empty variable does nothing.
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(RetainObjectOfParam(link, 1, false));
  if (!object) return;
  VString name;
  if (!GetStringParam(link, 2, name)) return;
  auto locked = ClaimSharedForCall(link, object.Get());
  if (!locked) return;
  object->RemoveProperty(name);
}

void do_JSONSetArray(runtimeq7Link* link) {
  // Without parameter 3, error 52 is raised and nothing is read.
  if (!IsParamPassed(link, 3)) {
    zsyntax(52, link);
    return;
  }
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(RetainObjectOfParam(link, 1, true));
  if (!object) return;
  VString name;
  if (!GetStringParam(link, 2, name)) return;
  ChampVar value;
  GetParamCV(link, 3, &value);
  VJSONValue json;
  // The value is converted before the claim, so the shared locker is not held while the conversion
  // runs.
  int32_t code = CVToVJSONValue(value, json, GetJSONConversionOptions(link));
  // Only a language array that converts to a collection is stored as it is.
  bool whole = IsArrayKind(value.kind) && json.IsArray();
  // The cell is released before the error check, so it is freed on both paths.
  effcv(value);
  if (!ReportDataSourceError(link->fBlock, code, kCV_2DArray, false, 0)) return;
  auto collection = VRefPtr<VJSONArray>(json.GetArray());
  // Anything else, whether a single value or an array that did not convert to a collection, is
  // wrapped as the one element of a new collection.
  if (!whole) {
    collection = VRefPtr<VJSONArray>::Adopt(new VJSONArray());
    collection->Push(json);
  }
  auto locked = ClaimSharedForCall(link, object.Get());
  if (!locked) return;
  object->SetProperty(name, VJSONValue(collection.Get()));
}

// ------------------------------------------------------------------------------------------------
// Reading properties

void do_JSONGet(runtimeq7Link* link) {
  bool kindPassed = false;
  uint8_t kind = KindParam(link, 3, &kindPassed);
  VJSONValue value = ReadProperty(link, false);
  VQ7Database* database = GetLinkDatabase(link);
  // When no kind is passed and the property is null or missing, an empty string is returned. This
  // does not happen for a database that uses dot syntax, which gets the value itself.
  if (!kindPassed && (value.IsNull() || value.IsUndefined()) && !(database && database->WithDotSyntax())) {
    returnString(link, VString());
    return;
  }
  returnJSONValue(link, value, kind);
}

void do_JSONPathGet(runtimeq7Link* link) { returnJSONValue(link, ReadProperty(link, true), KindParam(link, 3)); }

void do_JSONGetArray(runtimeq7Link* link) {
  // Parameter 3 must be an array variable for the property to be written into it; otherwise error
  // 52 is raised.
  if (!IsArrayKind(GetParamKind(link, 3))) {
    zsyntax(52, link);
    return;
  }
  SetParamJSONValue(link, 3, ReadProperty(link, false), kCV_2DArray);
}

void do_JSONGetType(runtimeq7Link* link) { returnLong(link, JSONTypeToQ7Kind(ReadProperty(link, false).GetType())); }
void do_JSONPathGetType(runtimeq7Link* link) { returnLong(link, JSONTypeToQ7Kind(ReadProperty(link, true).GetType())); }

void do_JSONIsDefined(runtimeq7Link* link) {
  VRefPtr<VJSONObject> object;
  VJSONValue value = ReadProperty(link, false, &object);
  // With a property name, a property holding null still counts as defined. With no name, only
  // whether the object exists is answered.
  returnBool(link, IsParamPassed(link, 2) ? !value.IsUndefined() : object.Get() != nullptr);
}

void do_JSONPathIsDefined(runtimeq7Link* link) {
  VRefPtr<VJSONObject> object;
  VJSONValue value = ReadProperty(link, true, &object);
  returnBool(link, IsParamPassed(link, 2) ? !value.IsUndefined() : object.Get() != nullptr);
}

void do_JSONIsEmpty(runtimeq7Link* link) {
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, false));
  // A missing object counts as empty.
  returnBool(link, !object || object->IsEmpty());
}

void do_JSONGetPropertyNames(runtimeq7Link* link) {
  ChampVar names;
  // The names array is written to parameter 2 straight away, so the variable is emptied even when
  // the object turns out to be missing or empty.
  if (NewArray(names, kCV_UnicodeArray, 0, 0) != 0 || !SetParamCV(link, 2, names)) {
    effcv(names);
    return;
  }
  bool withKinds = IsParamPassed(link, 3);
  ChampVar kinds;
  BuildEmptyCV(kCV_Undefined, 0, kinds);
  // The kinds array is made and cleared only when parameter 3 is passed, and it follows the same
  // rule as the names.
  if (withKinds && (NewArray(kinds, kCV_LongintArray, 0, 0) != 0 || !SetParamCV(link, 3, kinds))) {
    effcv(names);
    effcv(kinds);
    return;
  }
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, false));
  if (object && !object->IsEmpty()) {
    auto locked = ClaimSharedForCall(link, object.Get());
    if (!locked) return;
    // The ordered iterator puts each name and its kind at the same position in the two arrays.
    for (kelp::VJSONPropertyConstOrderedIterator it(object.Get()); it.IsValid(); ++it) {
      AddStringToArray(names, it.GetName());
      if (withKinds) AddLongToArray(kinds, JSONTypeToQ7Kind(it.GetValue().GetType()));
    }
    // The arrays are written again after filling, and the kinds only when the names were written.
    if (SetParamCV(link, 2, names) && withKinds) SetParamCV(link, 3, kinds);
  }
  effcv(names);
  effcv(kinds);
}

// ------------------------------------------------------------------------------------------------
// Copying

// Replaces every pointer object inside the copy by the JSON value of what its pointer designates in
// context (the copy holds no cycle that a pointer made: the values are read, not linked).
void ResolvePointersInCopy(VJSONValue root, VDBLanguageContext* context, int32_t options) {
  const VQ7PointerServices& services = GetQ7PointerServices();
  // The walk is depth-first and uses an explicit stack.
  std::vector<VJSONValue> stack{root};
  // Each container is visited only once, even when it is reached more than once or through a
  // cycle.
  std::vector<const void*> seen;
  auto resolved = [&](const VJSONValue& value, VJSONValue& out) {
    kelp::IRefCountable* pointer = nullptr;
    if (!value.IsObject() || !CastPointerJSONObject(value.GetObject(), &pointer)) return false;
    ChampVar cell;
    BuildEmptyCV(kCV_Undefined, 0, cell);
    // A null pointer or a missing copy service leaves the cell undefined, and that undefined cell
    // is then converted in place of the pointer.
    if (pointer && services.copyVariableValue) services.copyVariableValue(context, pointer, cell);
    out.SetUndefined();
    CVToVJSONValue(cell, out, options);
    effcv(cell);
    return true;
  };
  while (!stack.empty()) {
    VJSONValue current = std::move(stack.back());
    stack.pop_back();
    // Values that are not containers give a null key and are skipped.
    const void* key = current.IsObject() ? static_cast<const void*>(current.GetObject()) : current.GetArray();
    if (!key || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    if (VJSONObject* object = current.GetObject()) {
      for (kelp::VIndex i = 0; i < object->GetCount(); ++i) {
        VJSONValue value = object->GetNthValue(i), replacement;
        // A replacement is not pushed onto the stack, so pointer objects inside a value that was
        // read from a pointer are left as they are.
        if (resolved(value, replacement)) object->SetProperty(object->GetNthName(i), replacement);
        else stack.push_back(value);
      }
    } else if (VJSONArray* array = current.GetArray()) {
      for (kelp::VIndex i = 0; i < array->GetCount(); ++i) {
        VJSONValue value = array->GetNth(i), replacement;
        if (resolved(value, replacement)) array->SetNth(i, replacement);
        else stack.push_back(value);
      }
    }
  }
}

void do_JSONCopy(runtimeq7Link* link) {
  VRefPtr<VJSONObject> object = VRefPtr<VJSONObject>::Adopt(RetainJSONObjectParam(link, 1, false));
  bool resolvePointers = false;
  // Parameter 2 is optional and leaves resolvePointers false when omitted.
  GetBoolOptParam(link, 2, &resolvePointers);
  if (!object) {
    returnJSONObject(link, nullptr);
    return;
  }
  // The second argument asks the cloner to keep pointer objects, and ResolvePointersInCopy then
  // replaces them.
  VJSONClonerQ7 cloner(GetLinkContext(link), resolvePointers ? 1 : 0);
  VJSONObject* copy = nullptr;
  {
    auto locked = ClaimSharedForCall(link, object.Get());
    if (!locked) return;
    // When cloning fails, the command returns nothing.
    if (cloner.CloneObject(object.Get(), &copy) != kelp::VE_OK) return;
  }
  auto owned = VRefPtr<VJSONObject>::Adopt(copy);
  // Pointer resolution runs after the claim is released and works on the copy, never on the source
  // object.
  if (resolvePointers) ResolvePointersInCopy(VJSONValue(copy), GetLinkContext(link), GetJSONConversionOptions(link));
  returnJSONObject(link, copy);
}

// ------------------------------------------------------------------------------------------------
// Collections and arrays

void do_CollectionToArray(runtimeq7Link* link) {
  VRefPtr<VJSONArray> collection = VRefPtr<VJSONArray>::Adopt(RetainJSONArrayParam(link, 1, false));
  if (!collection) return;
  ArrayOperands operands;
  if (!operands.Read(link)) return;
  std::vector<ArrayOperand>& arrays = operands.Get();
  int32_t options = GetJSONConversionOptions(link);
  {
    auto locked = ClaimSharedForCall(link, collection.Get());
    if (!locked) return;
    // Every array is sized to the collection's element count, whatever the array's kind.
    int32_t count = int32_t(collection->GetCount());
    for (ArrayOperand& operand : arrays) {
      int32_t code = ResizeArrayCV(operand.fCell, kCV_Undefined, 0, count, true);
      for (int32_t i = 0; code == 0 && i < count && TakesCollectionValues(operand.fCell.kind); ++i) {
        const VJSONValue& element = collection->GetNthRef(i);
        // With a path, each element is read at that path. An element that is not an object gives
        // undefined there.
        VJSONValue value = operand.fPath.IsEmpty() ? element
                           : element.IsObject()    ? GetPropertyWithPath(element.GetObject(), operand.fPath)
                                                   : VJSONValue();
        // Array elements are 1-based, so collection element i goes to element i + 1.
        code = StoreElement(operand.fCell, i + 1, value, options);
      }
      // The first error stops the command, and no array has been written back yet at that point.
      if (!ReportDataSourceError(link->fBlock, code, kCV_2DArray, false, 0)) return;
    }
  }
  for (ArrayOperand& operand : arrays) {
    // The filled cell is handed over to the source. The cell is then reset, so the destructor does
    // not free what the source now owns.
    EDataSourceError code = operand.fSource->SetValue(operand.fCell, operand.fSource->GetOptions() | kDSOption_HandOver);
    BuildEmptyCV(kCV_Undefined, 0, operand.fCell);
    if (!ReportDataSourceError(link->fBlock, code, kCV_2DArray, false, 0)) return;
  }
}

void do_ArrayToCollection(runtimeq7Link* link) {
  VRefPtr<VJSONArray> collection = VRefPtr<VJSONArray>::Adopt(RetainJSONArrayParam(link, 1, false));
  if (!collection) return;
  ArrayOperands operands;
  if (!operands.Read(link)) return;
  std::vector<ArrayOperand>& arrays = operands.Get();
  int32_t options = GetJSONConversionOptions(link);
  int32_t size = 0;
  // The collection gets the length of the longest array. For example, arrays of 3 and 5 elements
  // give 5 elements.
  for (const ArrayOperand& operand : arrays) size = std::max(size, GetArraySize(operand.fCell));
  auto locked = ClaimSharedForCall(link, collection.Get());
  if (!locked) return;
  // A failed resize is reported as a memory error on a collection.
  if (collection->Resize(size) != kelp::VE_OK) {
    ReportDataSourceError(link->fBlock, kDS_Memory, kCV_Collection, false, 0);
    return;
  }
  for (int32_t i = 0; i < size; ++i) {
    VJSONValue element = collection->GetNth(i);
    // Every element that is not already an object becomes an empty object, so paths can be set on
    // it.
    if (!element.IsObject()) {
      element = VJSONValue(kelp::JSON_object);
      collection->SetNth(i, element);
    }
    for (const ArrayOperand& operand : arrays) {
      VJSONValue value;
      // An array shorter than the collection gives undefined for the remaining elements.
      if (i < GetArraySize(operand.fCell)) {
        ChampVar cell;
        bool owns = false;
        // The element is read at i + 1, the array's 1-based position. It is released only when
        // this call owns it.
        if (GetArrayCVElem(operand.fCell, i + 1, -1, cell, owns, false) == 0) {
          CVToVJSONValue(cell, value, options);
          if (owns) effcv(cell);
        }
      }
      // An array without a path replaces the whole element with its value.
      if (operand.fPath.IsEmpty()) collection->SetNth(i, value);
      else SetPropertyWithPath(element.GetObject(), operand.fPath, value);
    }
  }
}
