// JSON values in memory: the value type, the ordered object and the array, with deep equality.
//
// A VJSONValue is a small copyable value. Strings share VString's buffer; objects and arrays are
// counted (IRefCountable) and shared by every value that holds them, so copying a value never
// copies a tree. Use VJSONCloner for a deep copy.
//
// Plain reference counting cannot free cycles (an object that holds itself, directly or through
// others). The owner of a graph that may hold cycles breaks them before letting go, with
// VJSONObject::ClearAll or VJSONArray::ClearAll (or Clear on an object or array on every cycle).
//
// Objects and arrays are not synchronised: one task at a time may use a graph. Destroying a graph
// of any depth, comparing and cloning never recurse on the C stack.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VJSONObject;
class VStorageLocker;
class VJSONArray;

// ---------------------------------------------------------------------------------------------
// VJSONNodeArena

// Where the objects and arrays of one document live while it is read. While an arena is in scope
// on a thread, the objects and arrays made on that thread, the storage of their properties and
// elements (up to kLargestPooled bytes each), and the buffers of the document's strings
// (NewStringBuffer), are carved from the arena's blocks of kBlockSize bytes instead of being
// allocated one by one. Each piece remembers its block; freeing it (on any thread, at any time,
// before or after the arena ends) counts the block down, and the last piece freed gives the whole
// block back. So a document freed whole costs one count per piece and one step per block, and a part
// kept after the rest is freed (a string taken out of it included) holds at most the blocks it
// touches. Blocks given back are kept for the next documents, up to kMaxCachedBlocks in the process;
// beyond that they go back to the C library.
// Outside an arena the same pieces come from the heap, with the same one-word header.
class VJSONNodeArena {
 public:
  static constexpr size_t kBlockSize = 16 * 1024;
  static constexpr size_t kLargestPooled = 2 * 1024;
  static constexpr size_t kMaxCachedBlocks = 1024;  // 16 MB

  VJSONNodeArena();
  ~VJSONNodeArena();
  VJSONNodeArena(const VJSONNodeArena&) = delete;
  VJSONNodeArena& operator=(const VJSONNodeArena&) = delete;

  // size bytes, 8-byte aligned: from the thread's arena when one is in scope and size is at most
  // kLargestPooled, else from the heap. Throws std::bad_alloc when memory is short.
  static void* Allocate(size_t size);
  // Frees what Allocate gave for size bytes (null does nothing).
  static void Free(void* p, size_t size) noexcept;
  // A string buffer with one reference and room for capacity characters: carved from the thread's
  // arena when one is in scope and it fits kLargestPooled (a pooled buffer, see
  // VStringBuffer::kPooled), else VStringBuffer::New. Null when memory is short. A string of the
  // document taken out of it keeps its block, as any other piece does.
  static VStringBuffer* NewStringBuffer(VIndex capacity);
  // Blocks of every arena not yet given back, process-wide (for tests and diagnostics).
  static size_t GetBlocksInUse();
  // Blocks given back and kept for the next documents (for tests and diagnostics).
  static size_t GetBlocksCached();

 private:
  friend class VJSONValue;

  struct Block;
  void* _Carve(size_t size);
  // Counts count pieces (or the arena's hold) of block out, and gives the block back after the last.
  static void _Drop(Block* block, size_t count = 1) noexcept;
  // Between these two (nested on a thread, as a tree is freed), the pieces freed on the thread count
  // their block down together, a run of pieces of one block at once, so that freeing a document
  // takes a locked instruction per block rather than per piece. Every block is counted down by the
  // time the outermost _EndFrees returns.
  static void _BeginFrees() noexcept;
  static void _EndFrees() noexcept;

  Block* fBlock = nullptr;  // the block being carved, held by the arena until it is full
  size_t fUsed = 0;         // bytes of fBlock carved so far
  VJSONNodeArena* fPrevious = nullptr;
};

// The property or element storage of an object or array: count built slots of capacity, in one
// piece from VJSONNodeArena::Allocate, or carved in one piece with the container itself (inline:
// never freed on its own, since the container's piece holds it). Growth moves the slots to a new
// piece. Mutators that allocate throw std::bad_alloc and leave the list as it was.
template <class T>
class VJSONNodeList {
 public:
  VJSONNodeList() = default;
  VJSONNodeList(const VJSONNodeList&) = delete;
  VJSONNodeList& operator=(const VJSONNodeList&) = delete;
  // Takes over other's slots (inline ones included) and leaves other empty with no storage.
  VJSONNodeList(VJSONNodeList&& other) noexcept;
  ~VJSONNodeList();

  size_t size() const { return fCount; }
  bool empty() const { return fCount == 0; }
  T& operator[](size_t i) { return fData[i]; }
  const T& operator[](size_t i) const { return fData[i]; }
  T& back() { return fData[fCount - 1]; }
  T* begin() { return fData; }
  T* end() { return fData + fCount; }
  const T* begin() const { return fData; }
  const T* end() const { return fData + fCount; }

  // Uses capacity slots at data, which the caller's piece holds for as long as this list: only on
  // a list with no storage yet.
  void UseInline(T* data, uint32_t capacity) noexcept;
  void reserve(size_t capacity);
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (fCount == Capacity()) _Grow(size_t(fCount) + 1);
    T* slot = new (fData + fCount) T(std::forward<Args>(args)...);
    ++fCount;
    return *slot;
  }
  // Inserts before pos (at most the count), moving the later slots up.
  void insert(size_t pos, T&& value);
  // Appends copies of value until the count is count (never shrinks).
  void grow_to(size_t count, const T& value);
  // Destroys the slots first…last-1 and moves the later ones down.
  void erase(size_t first, size_t last) noexcept;

 private:
  static constexpr uint32_t kInlineBit = uint32_t(1) << 31;
  uint32_t Capacity() const { return fCapacity & ~kInlineBit; }
  // Moves the slots to a new piece with room for at least need.
  void _Grow(size_t need);
  void _Destroy() noexcept;

  T* fData = nullptr;
  uint32_t fCount = 0;
  uint32_t fCapacity = 0;  // slots at fData; kInlineBit when they are the container's own
};

// How deep JSON text and the binary form nest: the importers refuse a document with more than this
// many objects and arrays inside one another, and a writer asked for text that must read back
// refuses a deeper tree, so that nothing is written that cannot be read again.
constexpr sLONG kJSONMaxDepth = 1024;
constexpr VError VE_JSON_TOO_DEEP = MakeVError(kCOMPONENT_KELP, 902);

// The kinds of JSON value. The numbers are reported to the language and never change.
enum JSONType : sLONG {
  JSON_null = 0,
  JSON_false = 1,
  JSON_true = 2,
  JSON_string = 3,
  JSON_number = 4,     // a double
  JSON_object = 5,
  JSON_array = 6,
  JSON_undefined = 7,  // no value at all (a missing property)
  JSON_date = 8,       // a calendar date without time
};

// ---------------------------------------------------------------------------------------------
// VJSONValue

// One JSON value. Invariant: fType says which member of the union is live; for JSON_object and
// JSON_array the pointer is non-null and the value holds one reference to it.
class VJSONValue {
 public:
  // An undefined value.
  VJSONValue() : fType(JSON_undefined), fNumber(0) {}
  // The default value of a kind: null, undefined, false, true, "", 0, the empty date 0000-00-00,
  // or a new empty object or array.
  explicit VJSONValue(JSONType type);
  // The same, a new object or array having room for count properties or elements (kept with it in
  // one piece when small), so that filling it up to that many allocates nothing more. Throws
  // std::bad_alloc when memory is short.
  VJSONValue(JSONType type, VIndex count);
  // Only a true bool picks this one, so that pointers and integers do not become booleans.
  template <std::same_as<bool> B>
  explicit VJSONValue(B value) : fType(value ? JSON_true : JSON_false), fNumber(0) {}
  explicit VJSONValue(Real value) : fType(JSON_number), fNumber(value) {}
  explicit VJSONValue(const VString& value);
  explicit VJSONValue(VString&& value);
  // Retain the object or array; a null pointer gives JSON null.
  explicit VJSONValue(VJSONObject* object);
  explicit VJSONValue(VJSONArray* array);

  VJSONValue(const VJSONValue& other);
  // Leaves other undefined.
  VJSONValue(VJSONValue&& other) noexcept : fType(JSON_undefined), fNumber(0) { _MoveFrom(other); }
  VJSONValue& operator=(const VJSONValue& other);
  VJSONValue& operator=(VJSONValue&& other) noexcept {
    if (this == &other) return *this;
    VJSONValue taken(std::move(other));  // other may live inside what this value lets go of
    if (_Holds()) _Reset();
    _MoveFrom(taken);
    return *this;
  }
  ~VJSONValue() {
    if (_Holds()) _Reset();
  }

  // --- setters
  void SetNull();
  void SetUndefined();
  void SetBool(bool value);
  void SetNumber(Real value);
  void SetString(const VString& value);
  // A date with year 0…9999, month 0…12 and day 0…31, and a real calendar day (proleptic
  // Gregorian) when month and day are both given. 0000-00-00 is the empty date. Anything else
  // raises VE_INVALID_PARAMETER and leaves the value as it was.
  VError SetDate(sLONG year, sLONG month, sLONG day);
  // Retain the object or array; a null pointer gives JSON null.
  void SetObject(VJSONObject* object);
  void SetArray(VJSONArray* array);

  // --- readers
  JSONType GetType() const { return fType; }
  bool IsNull() const { return fType == JSON_null; }
  bool IsUndefined() const { return fType == JSON_undefined; }
  bool IsBool() const { return fType == JSON_true || fType == JSON_false; }
  bool IsTrue() const { return fType == JSON_true; }
  bool IsNumber() const { return fType == JSON_number; }
  bool IsString() const { return fType == JSON_string; }
  bool IsObject() const { return fType == JSON_object; }
  bool IsArray() const { return fType == JSON_array; }
  bool IsDate() const { return fType == JSON_date; }

  // True only for JSON true.
  bool GetBool() const { return fType == JSON_true; }
  // The number; 0 for any other kind.
  Real GetNumber() const { return fType == JSON_number ? fNumber : 0; }
  // The string form: strings as they are, numbers in the shortest decimal form that reads back
  // to the same double ("NaN", "Infinity", "-Infinity" for the values that have none), "true",
  // "false", dates as "YYYY-MM-DD", "null" for null; empty for undefined, objects and arrays.
  void GetString(VString& out) const;
  // The characters of a string, borrowed: valid while this value holds them. Empty for any other
  // kind.
  std::u16string_view GetStringView() const {
    return fType == JSON_string ? fString.View() : std::u16string_view();
  }
  // The date's parts; false (and zeros) when the value is not a date.
  bool GetDate(sLONG& year, sLONG& month, sLONG& day) const;
  // Borrowed pointers, valid while this value holds them; null for any other kind.
  VJSONObject* GetObject() const { return fType == JSON_object ? fObject : nullptr; }
  VJSONArray* GetArray() const { return fType == JSON_array ? fArray : nullptr; }

  // Deep equality: same kind; numbers compared exactly (so NaN is unequal to itself); strings
  // code unit by code unit; objects with the same binary content (see VJSONObject) and the same
  // names bound to equal values, in any order; arrays element by element. Cyclic graphs compare
  // equal when they unfold to the same tree.
  bool operator==(const VJSONValue& other) const;

  // The JSON text of this value, as VJSONWriter(options).StringifyValue writes it.
  VError Stringify(VString& out, sLONG options = 0) const;

  // The stamp of the place that holds this value in an object or an array: a new number each time
  // the container stores a value there or is told that the value changed (TouchPropertyStamp); 0 for
  // a value that no container stamped. Copies carry it; equality ignores it.
  uint32_t GetStamp() const { return fStamp; }

  // The texts of null and of the undefined value: "null" and "undefined". The second is not JSON;
  // writers give it for a value that has no JSON text at all.
  static const VString sNullString;
  static const VString sUndefinedString;

 private:
  friend class VJSONValueReleaser;
  friend class VJSONObject;
  friend class VJSONArray;
  friend class VJSONParsedTree;

  // A stamp that no place had before (process-wide, wrapping after 2^32 changes).
  static uint32_t NextStamp();

  struct DateParts {
    sLONG fYear;
    sWORD fMonth;
    sWORD fDay;
  };

  // Whether the value holds a string, an object or an array, which _Reset has to let go of.
  bool _Holds() const { return fType == JSON_string || fType == JSON_object || fType == JSON_array; }
  // Drops what the value holds and makes it undefined.
  void _Reset();
  void _CopyFrom(const VJSONValue& other);
  // Takes what other holds, leaving it undefined; this value must be undefined. A VString is a
  // pointer and a length with nothing pointing back at it, so every kind moves by its bytes.
  void _MoveFrom(VJSONValue& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(VJSONValue));
    other.fType = JSON_undefined;
    other.fNumber = 0;
  }

  JSONType fType;
  uint32_t fStamp = 0;       // see GetStamp
  union {
    Real fNumber;            // JSON_number
    DateParts fDate;         // JSON_date
    VJSONObject* fObject;    // JSON_object: one reference held
    VJSONArray* fArray;      // JSON_array: one reference held
    VString fString;         // JSON_string
  };
};

// ---------------------------------------------------------------------------------------------
// VJSONObject

// What a subclass of VJSONObject carries beside its properties that JSON text cannot hold (a
// picture). fTag (never 0) names the factory that rebuilds such an object from fBytes (see
// RegisterJSONBinaryObjectFactory in vjson_binary.h); fBytes are borrowed from the object and stay
// valid until it is next modified.
struct VJSONBinaryContent {
  OsType fTag = 0;
  std::string_view fBytes;
};

// A JSON object: properties in insertion order, looked up by name. Names are compared code unit
// by code unit. Created with one reference (new VJSONObject, then VRefPtr<…>::Adopt).
class VJSONObject : public IRefCountable {
 public:
  VJSONObject() = default;
  VJSONObject(const VJSONObject&) = delete;
  VJSONObject& operator=(const VJSONObject&) = delete;

  static void* operator new(size_t size) { return VJSONNodeArena::Allocate(size); }
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p, size_t size) noexcept { VJSONNodeArena::Free(p, size); }

  // The binary content of a subclass that carries one: true and out filled. A plain object has
  // none. Writers of text that must read back refuse such an object (VE_JSON_BINARY_CONTENT), the
  // binary form stores it, the cloner and equality take it into account.
  virtual bool GetBinaryContent(VJSONBinaryContent& out) const {
    (void)out;
    return false;
  }

  // The text a subclass is written as, instead of its properties, by a writer that is not exact: true
  // and text filled (written as a JSON string). A plain object has none.
  virtual bool GetSubstituteText(VString& text) const {
    (void)text;
    return false;
  }
  // Whether the substitute text is written as it stands rather than as a JSON string (a description
  // for a person, which no reader takes back). A plain object has no substitute text at all.
  virtual bool IsSubstituteTextVerbatim() const { return false; }

  // A subclass that the cloner cannot rebuild from binary content answers a new empty object of its
  // own kind (one reference for the caller), into which the cloner then copies the properties; null
  // for a plain object, which the cloner copies as a plain object.
  virtual VJSONObject* CreateEmptyCopy() const { return nullptr; }

  VIndex GetCount() const { return VIndex(fProperties.size()); }
  bool IsEmpty() const { return fProperties.empty(); }

  // Binds name to value. An existing property keeps its position; a new one goes last.
  // VE_MEMORY_FULL when memory is short (nothing changes).
  VError SetProperty(const VString& name, const VJSONValue& value);
  // The same, taking over name and value (both are left empty, even on failure).
  VError SetProperty(VString&& name, VJSONValue&& value);
  // Makes room for count properties in all, so that adding up to that many allocates only the
  // name index. VE_MEMORY_FULL when memory is short (nothing changes).
  VError Reserve(VIndex count);
  // The value bound to name; undefined when there is none.
  VJSONValue GetProperty(const VString& name) const;
  bool HasProperty(const VString& name) const { return _Find(name) >= 0; }
  // The stamp of the property (0 when there is none): it changes each time the property is set or
  // touched, so that a view that remembers it learns that the value changed.
  uint32_t GetPropertyStamp(const VString& name) const;
  // Gives the property a new stamp (nothing when there is none).
  void TouchPropertyStamp(const VString& name);
  // Removes the property; false when there was none. Later properties keep their order.
  bool RemoveProperty(const VString& name);

  // Properties by position, counting from 0 in insertion order; empty name and undefined value
  // outside 0…count-1.
  VString GetNthName(VIndex index) const;
  VJSONValue GetNthValue(VIndex index) const;

  // The object's detailed description, for a person to read (a debugger, an explorer): its JSON text
  // laid out one property per line with tab indentation, dates as "YYYY-MM-DD". An object that
  // carries binary content shows its properties. Fails as the writer does (VE_JSON_CYCLE for a graph
  // that holds itself), with out empty and the error pushed.
  VError GetDescription(VString& out) const;

  // The lock of a shared object: null for an object that is not shared. Setting one (retained)
  // makes the object shared; tasks then claim it before they change it.
  VStorageLocker* GetStorageLocker() const { return fLocker; }
  void SetStorageLocker(VStorageLocker* locker);

  // Removes every property of this object.
  void Clear();
  // Empties this object and every object and array reachable from it, shared ones included.
  // This is how an owner frees a graph that may hold cycles.
  void ClearAll();

 protected:
  ~VJSONObject() override;

 private:
  friend class VJSONPropertyConstOrderedIterator;
  friend class VJSONValue;
  friend class VJSONParsedTree;

  using Property = std::pair<VString, VJSONValue>;

  // A new empty plain object (one reference for the caller) with room for count properties, carved
  // in one piece with it when they fit VJSONNodeArena::kLargestPooled, so that a parsed object takes
  // one piece in all. Throws std::bad_alloc when memory is short.
  static VJSONObject* NewWithRoom(VIndex count);

  // Position of name, or -1.
  VIndex _Find(const VString& name) const;
  // Adds the property at the end of fProperties, the name being new.
  VError _Append(VString&& name, VJSONValue&& value);
  // Binds name as a parse does, taking it over (left empty): the value to fill in place, undefined
  // and freshly stamped. When distinct is true the caller knows that no property has this name yet
  // and no look-up is made. added tells whether a property was added (false: an existing one let
  // go of its value). Throws std::bad_alloc when memory is short (nothing changes then).
  VJSONValue& _AddParsed(VString& name, bool distinct, bool& added);
  // Takes the property just put at the end of fProperties into the name bits and the index.
  void _NoteAppended();
  // Rebuilds fIndex from fProperties (when it becomes worth having, or after a removal); leaves it
  // empty when the object is too small or memory is short.
  void _RebuildIndex();
  // Enters fProperties[pos] in fIndex, which has room for it.
  void _IndexAt(size_t pos);
  // Frees fIndex, leaving none.
  void _DropIndex() noexcept;

  // fIndex's slots (0 when there is none); first, so that it fills the base's spare bytes.
  uint32_t fIndexSlots = 0;
  // Properties in insertion order; names are unique.
  VJSONNodeList<Property> fProperties;
  // The name index, kept only for larger objects (null below kIndexThreshold properties, where
  // a linear scan is faster than hashing): an open-addressing table of fIndexSlots slots, a power of
  // two at least twice the count, each holding a position in fProperties plus one, or 0 when free.
  uint32_t* fIndex = nullptr;
  VStorageLocker* fLocker = nullptr;  // retained; null when the object is not shared
  // One bit for each name held (from its length and first unit; see NameBit), set as names are
  // added and cleared with them all: a name whose bit is clear is not here, without a scan.
  uint64_t fNameBits = 0;
};

// Walks the properties of an object in insertion order:
//   for (VJSONPropertyConstOrderedIterator it(object); it.IsValid(); ++it) … it.GetName() …
// The iterator holds a reference to the object. The references it returns stay valid until the
// object is next modified; modifying it while iterating is safe but may skip or repeat entries.
class VJSONPropertyConstOrderedIterator {
 public:
  explicit VJSONPropertyConstOrderedIterator(const VJSONObject* object) : fObject(object) {}

  bool IsValid() const { return fObject && fPos < fObject->GetCount(); }
  VJSONPropertyConstOrderedIterator& operator++() {
    ++fPos;
    return *this;
  }
  // Only while IsValid().
  const VString& GetName() const { return fObject->fProperties[size_t(fPos)].first; }
  const VJSONValue& GetValue() const { return fObject->fProperties[size_t(fPos)].second; }

 private:
  VRefPtr<const VJSONObject> fObject;
  VIndex fPos = 0;
};

// ---------------------------------------------------------------------------------------------
// VJSONArray

// A JSON array. Positions count from 0 everywhere (there are no 1-based helpers: callers that
// count from 1 convert at their own boundary). Created with one reference.
class VJSONArray : public IRefCountable {
 public:
  VJSONArray() = default;
  VJSONArray(const VJSONArray&) = delete;
  VJSONArray& operator=(const VJSONArray&) = delete;


  static void* operator new(size_t size) { return VJSONNodeArena::Allocate(size); }
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p, size_t size) noexcept { VJSONNodeArena::Free(p, size); }

  VIndex GetCount() const { return VIndex(fValues.size()); }
  bool IsEmpty() const { return fValues.empty(); }

  // The element at index; undefined outside 0…count-1.
  VJSONValue GetNth(VIndex index) const;
  // The same, borrowed: valid until the array is next modified.
  const VJSONValue& GetNthRef(VIndex index) const;

  // The mutators return VE_INVALID_PARAMETER for a negative index or count and VE_MEMORY_FULL
  // when memory is short; on error the array is unchanged.

  VError Push(const VJSONValue& value);
  // The same, taking over value (left undefined, even on failure).
  VError Push(VJSONValue&& value);
  // Makes room for count elements in all, so that pushing up to that many allocates nothing.
  VError Reserve(VIndex count);
  // Replaces the element at index (which takes a new stamp, see VJSONValue::GetStamp); beyond the end
  // the array grows, new slots being null.
  VError SetNth(VIndex index, const VJSONValue& value);
  // Inserts before index; beyond the end the array first grows with nulls up to index.
  VError Insert(VIndex index, const VJSONValue& value);
  // Removes count elements from index on (fewer when the end comes first); index may be at most
  // the count.
  VError Remove(VIndex index, VIndex count = 1);
  // Truncates, or grows with nulls.
  VError Resize(VIndex count);

  // The lock of a shared array, as for objects: null when the array is not shared.
  VStorageLocker* GetStorageLocker() const { return fLocker; }
  void SetStorageLocker(VStorageLocker* locker);

  // Removes every element of this array.
  void Clear();
  // Empties this array and every object and array reachable from it, shared ones included.
  void ClearAll();

 protected:
  ~VJSONArray() override;

 private:
  friend class VJSONValue;
  friend class VJSONParsedTree;

  // Appends an undefined element for a parse to fill in place. Throws std::bad_alloc when memory is
  // short (nothing changes then).
  VJSONValue& _PushParsed();

  // A new empty array (one reference for the caller) with room for count elements, carved in one
  // piece with it when they fit VJSONNodeArena::kLargestPooled. Throws std::bad_alloc when memory is
  // short.
  static VJSONArray* NewWithRoom(VIndex count);

  VJSONNodeList<VJSONValue> fValues;
  VStorageLocker* fLocker = nullptr;  // retained; null when the array is not shared
};

}  // namespace kelp
