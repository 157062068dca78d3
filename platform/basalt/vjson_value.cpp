// JSON values in memory: the value type, ordered objects, arrays, deep equality and the release
// of deep graphs without recursion.
#include "platform/basalt/vjson_value.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vsync_event.h"

namespace kelp {

namespace {

// Objects with at least this many properties keep a name index.
constexpr VIndex kIndexThreshold = 16;

// The largest element or property count, so that every position fits a VIndex.
constexpr size_t kMaxCount = size_t(std::numeric_limits<VIndex>::max());

bool IsLeapYear(sLONG year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

sLONG DaysInMonth(sLONG year, sLONG month) {
  static const sLONG kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (month == 2 && IsLeapYear(year)) ? 29 : kDays[month - 1];
}

// Makes room for count elements in all (VJSONObject::Reserve, VJSONArray::Reserve).
template <class Vector>
VError ReserveIn(Vector& values, VIndex count) {
  if (count < 0) return _ThrowError(VE_INVALID_PARAMETER);
  try {
    values.reserve(size_t(count));
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  } catch (const std::length_error&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  return VE_OK;
}

struct PointerPairHash {
  size_t operator()(const std::pair<const void*, const void*>& p) const noexcept {
    size_t a = std::hash<const void*>()(p.first);
    size_t b = std::hash<const void*>()(p.second);
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Releasing deep graphs
//
// Releasing the last reference to an object deletes it, which releases its children, which may
// delete them in turn: a chain 100,000 deep would take as many nested destructor calls. So nesting
// is bounded: down to kDirectDepth containers being destroyed inside one another, children are
// released at once (the common case, a document a few levels deep, with no list at all). The
// container destroyed at that depth becomes the drainer: its destructor, and the destructors of every
// container deleted while it drains, only hand their child containers over to one pending list, and
// the drainer releases the list's entries one at a time.

class VJSONValueReleaser {
 public:
  template <class Values, class Project>
  static void ReleaseChildren(Values& values, Project valueOf) {
    if (tPending) {
      for (auto& entry : values) Defer(valueOf(entry), *tPending);
      return;
    }
    if (tDepth < kDirectDepth) {
      ++tDepth;
      for (auto& entry : values) {
        VJSONValue& value = valueOf(entry);
        if (value.fType == JSON_object || value.fType == JSON_array) value._Reset();
      }
      --tDepth;
      return;
    }
    std::vector<const IRefCountable*> pending;
    for (auto& entry : values) Defer(valueOf(entry), pending);
    if (pending.empty()) return;
    tPending = &pending;
    while (!pending.empty()) {
      const IRefCountable* next = pending.back();
      pending.pop_back();
      next->Release();  // may delete, whose destructor appends to pending
    }
    tPending = nullptr;
  }

 private:
  // Containers destroyed inside one another before the pending list takes over: a few hundred
  // bytes of stack each.
  static constexpr int kDirectDepth = 16;

  // Moves the value's reference to a container onto pending, leaving the value undefined. When
  // pending cannot grow, the value keeps its reference and releases it the ordinary way.
  static void Defer(VJSONValue& value, std::vector<const IRefCountable*>& pending) {
    const IRefCountable* held = value.fType == JSON_object ? static_cast<IRefCountable*>(value.fObject)
                                : value.fType == JSON_array ? static_cast<IRefCountable*>(value.fArray)
                                                            : nullptr;
    if (!held) return;
    try {
      pending.push_back(held);
    } catch (const std::bad_alloc&) {
      return;
    }
    value.fType = JSON_undefined;
    value.fNumber = 0;
  }

  // The drainer's list while one runs on this task.
  static thread_local std::vector<const IRefCountable*>* tPending;
  // Containers being destroyed inside one another on this task, outside a drain.
  static thread_local int tDepth;
};

thread_local int VJSONValueReleaser::tDepth = 0;
thread_local std::vector<const IRefCountable*>* VJSONValueReleaser::tPending = nullptr;

// Collects every object and array reachable from root (root included), then empties them all.
// The collected references keep each one alive until all are empty, so none is freed mid-way.
static void ClearReachable(const VJSONValue& root) {
  std::vector<VRefPtr<VJSONObject>> objects;
  std::vector<VRefPtr<VJSONArray>> arrays;
  try {
    std::unordered_set<const void*> seen;
    std::vector<VJSONValue> work{root};
    while (!work.empty()) {
      VJSONValue value = std::move(work.back());
      work.pop_back();
      if (VJSONObject* object = value.GetObject()) {
        if (!seen.insert(object).second) continue;
        objects.emplace_back(object);
        for (VIndex i = 0; i < object->GetCount(); ++i) {
          VJSONValue child = object->GetNthValue(i);
          if (child.IsObject() || child.IsArray()) work.push_back(std::move(child));
        }
      } else if (VJSONArray* array = value.GetArray()) {
        if (!seen.insert(array).second) continue;
        arrays.emplace_back(array);
        for (VIndex i = 0; i < array->GetCount(); ++i) {
          VJSONValue child = array->GetNth(i);
          if (child.IsObject() || child.IsArray()) work.push_back(std::move(child));
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Empty what was reached; the rest of the graph stays as it was.
    _ThrowError(VE_MEMORY_FULL);
  }
  for (auto& object : objects) object->Clear();
  for (auto& array : arrays) array->Clear();
}

// ---------------------------------------------------------------------------------------------
// VJSONValue

// VJSONValue::_MoveFrom moves a string by its bytes: a tripwire for a VString that grows a member
// that could point back at itself (an inline buffer).
static_assert(sizeof(VString) == 16, "VString is a pointer and a length");

const VString VJSONValue::sNullString("null");
const VString VJSONValue::sUndefinedString("undefined");

VError VJSONValue::Stringify(VString& out, sLONG options) const {
  return VJSONWriter(options).StringifyValue(*this, out);
}

VJSONValue::VJSONValue(JSONType type) : fType(JSON_undefined), fNumber(0) {
  switch (type) {
    case JSON_string:
      new (&fString) VString();
      break;
    case JSON_date:
      fDate = {0, 0, 0};
      break;
    case JSON_object:
      fObject = new VJSONObject();
      break;
    case JSON_array:
      fArray = new VJSONArray();
      break;
    case JSON_null:
    case JSON_false:
    case JSON_true:
    case JSON_number:
      break;
    default:
      return;  // not a kind: stays undefined
  }
  fType = type;
}

VJSONValue::VJSONValue(JSONType type, VIndex count) : fType(JSON_undefined), fNumber(0) {
  if (type == JSON_object) {
    fObject = VJSONObject::NewWithRoom(count);
  } else if (type == JSON_array) {
    fArray = VJSONArray::NewWithRoom(count);
  } else {
    *this = VJSONValue(type);
    return;
  }
  fType = type;
}

VJSONValue::VJSONValue(const VString& value) : fType(JSON_string) { new (&fString) VString(value); }

VJSONValue::VJSONValue(VString&& value) : fType(JSON_string) { new (&fString) VString(std::move(value)); }

VJSONValue::VJSONValue(VJSONObject* object) : fType(JSON_undefined), fNumber(0) { SetObject(object); }

VJSONValue::VJSONValue(VJSONArray* array) : fType(JSON_undefined), fNumber(0) { SetArray(array); }

VJSONValue::VJSONValue(const VJSONValue& other) : fType(JSON_undefined), fNumber(0) { _CopyFrom(other); }

VJSONValue& VJSONValue::operator=(const VJSONValue& other) {
  if (this == &other) return *this;
  // Copy first: other may live inside the tree this value is about to let go of.
  VJSONValue copy(other);
  _Reset();
  _MoveFrom(copy);
  return *this;
}

void VJSONValue::_Reset() {
  // The last reference to a container needs no locked instruction (no one else holds one that
  // could change the count meanwhile); the tree under it is freed with its blocks counted down in
  // batches.
  switch (fType) {
    case JSON_string:
      fString.~VString();
      break;
    case JSON_object:
      if (fObject->GetRefCount() == 1) {
        VJSONNodeArena::_BeginFrees();
        delete fObject;
        VJSONNodeArena::_EndFrees();
      } else {
        fObject->Release();
      }
      break;
    case JSON_array:
      if (fArray->GetRefCount() == 1) {
        VJSONNodeArena::_BeginFrees();
        delete fArray;
        VJSONNodeArena::_EndFrees();
      } else {
        fArray->Release();
      }
      break;
    default:
      break;
  }
  fType = JSON_undefined;
  fNumber = 0;
}

// _CopyFrom expects this value to be undefined (just built or reset).
void VJSONValue::_CopyFrom(const VJSONValue& other) {
  switch (other.fType) {
    case JSON_string:
      new (&fString) VString(other.fString);
      break;
    case JSON_object:
      fObject = other.fObject;
      fObject->Retain();
      break;
    case JSON_array:
      fArray = other.fArray;
      fArray->Retain();
      break;
    case JSON_date:
      fDate = other.fDate;
      break;
    default:
      fNumber = other.fNumber;
      break;
  }
  fType = other.fType;
  fStamp = other.fStamp;
}

uint32_t VJSONValue::NextStamp() {
  // Each task takes stamps from the process-wide counter a block at a time, so that a parse, which
  // stamps every property it sets, takes no locked instruction for each. Stamps stay unique; only
  // their order across tasks no longer follows time, which nothing relies on.
  static constexpr uint32_t kBlock = 256;
  static std::atomic<uint32_t> sLast{0};
  thread_local uint32_t tNext = 0, tLeft = 0;
  for (;;) {
    if (tLeft == 0) {
      tNext = sLast.fetch_add(kBlock, std::memory_order_relaxed) + 1;
      tLeft = kBlock;
    }
    uint32_t stamp = tNext++;
    --tLeft;
    if (stamp != 0) return stamp;  // 0 stays "never stamped"
  }
}

void VJSONValue::SetNull() {
  _Reset();
  fType = JSON_null;
}

void VJSONValue::SetUndefined() { _Reset(); }

void VJSONValue::SetBool(bool value) {
  _Reset();
  fType = value ? JSON_true : JSON_false;
}

void VJSONValue::SetNumber(Real value) {
  _Reset();
  fType = JSON_number;
  fNumber = value;
}

void VJSONValue::SetString(const VString& value) {
  VString copy(value);  // value may be our own string
  _Reset();
  new (&fString) VString(std::move(copy));
  fType = JSON_string;
}

VError VJSONValue::SetDate(sLONG year, sLONG month, sLONG day) {
  bool valid = year >= 0 && year <= 9999 && month >= 0 && month <= 12 && day >= 0 && day <= 31;
  if (valid && month > 0 && day > 0) valid = day <= DaysInMonth(year, month);
  if (!valid) return _ThrowError(VE_INVALID_PARAMETER);
  _Reset();
  fDate = {year, sWORD(month), sWORD(day)};
  fType = JSON_date;
  return VE_OK;
}

void VJSONValue::SetObject(VJSONObject* object) {
  if (!object) {
    SetNull();
    return;
  }
  object->Retain();  // before the reset, which may drop the last other reference to it
  _Reset();
  fObject = object;
  fType = JSON_object;
}

void VJSONValue::SetArray(VJSONArray* array) {
  if (!array) {
    SetNull();
    return;
  }
  array->Retain();
  _Reset();
  fArray = array;
  fType = JSON_array;
}

void VJSONValue::GetString(VString& out) const {
  switch (fType) {
    case JSON_string:
      out = fString;
      return;
    case JSON_null:
      out = VString("null");
      return;
    case JSON_true:
      out = VString("true");
      return;
    case JSON_false:
      out = VString("false");
      return;
    case JSON_number: {
      if (std::isnan(fNumber)) {
        out = VString("NaN");
      } else if (std::isinf(fNumber)) {
        out = VString(fNumber < 0 ? "-Infinity" : "Infinity");
      } else {
        // The plain overload gives the shortest text that reads back to the same double.
        char text[32];
        auto result = std::to_chars(text, text + sizeof text, fNumber);
        out = VString(std::string_view(text, size_t(result.ptr - text)));
      }
      return;
    }
    case JSON_date: {
      char text[32];
      std::snprintf(text, sizeof text, "%04d-%02d-%02d", int(fDate.fYear), int(fDate.fMonth), int(fDate.fDay));
      out = VString(text);
      return;
    }
    default:
      out.Clear();
      return;
  }
}

bool VJSONValue::GetDate(sLONG& year, sLONG& month, sLONG& day) const {
  if (fType != JSON_date) {
    year = month = day = 0;
    return false;
  }
  year = fDate.fYear;
  month = fDate.fMonth;
  day = fDate.fDay;
  return true;
}

bool VJSONValue::operator==(const VJSONValue& other) const {
  // Pairs of values still to compare. A pair of containers met again (through sharing or a
  // cycle) is taken as equal: any difference below it is found through its first visit.
  try {
    std::vector<std::pair<const VJSONValue*, const VJSONValue*>> work{{this, &other}};
    std::unordered_set<std::pair<const void*, const void*>, PointerPairHash> seen;
    while (!work.empty()) {
      auto [a, b] = work.back();
      work.pop_back();
      if (a->fType != b->fType) return false;
      switch (a->fType) {
        case JSON_number:
          if (!(a->fNumber == b->fNumber)) return false;
          break;
        case JSON_string:
          if (!(a->fString == b->fString)) return false;
          break;
        case JSON_date:
          if (a->fDate.fYear != b->fDate.fYear || a->fDate.fMonth != b->fDate.fMonth ||
              a->fDate.fDay != b->fDate.fDay)
            return false;
          break;
        case JSON_object: {
          const VJSONObject* x = a->fObject;
          const VJSONObject* y = b->fObject;
          if (x == y) break;
          if (x->GetCount() != y->GetCount()) return false;
          if (!seen.emplace(x, y).second) break;
          VJSONBinaryContent xContent, yContent;
          bool xBinary = x->GetBinaryContent(xContent);
          if (xBinary != y->GetBinaryContent(yContent)) return false;
          if (xBinary && (xContent.fTag != yContent.fTag || xContent.fBytes != yContent.fBytes)) return false;
          for (const auto& [name, value] : x->fProperties) {
            VIndex pos = y->_Find(name);
            if (pos < 0) return false;
            work.emplace_back(&value, &y->fProperties[size_t(pos)].second);
          }
          break;
        }
        case JSON_array: {
          const VJSONArray* x = a->fArray;
          const VJSONArray* y = b->fArray;
          if (x == y) break;
          if (x->GetCount() != y->GetCount()) return false;
          if (!seen.emplace(x, y).second) break;
          for (size_t i = 0; i < x->fValues.size(); ++i) work.emplace_back(&x->fValues[i], &y->fValues[i]);
          break;
        }
        default:
          break;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    _ThrowError(VE_MEMORY_FULL);
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// VJSONNodeArena

// Every piece starts with one word: its block, or null for a piece of its own on the heap. A block
// counts its pieces still in use, plus one while its arena still carves it.
struct VJSONNodeArena::Block {
  // Pieces not yet freed, plus kHeld while the arena carves the block. The arena counts the pieces
  // it carves in fCarved, without a locked instruction each, and adds them when it lets go.
  std::atomic<size_t> fLive;
  size_t fCarved = 0;
  // Pieces follow, from offset kBlockHeader.
};

namespace {

constexpr size_t kWord = 8;
constexpr size_t kBlockHeader = (sizeof(std::atomic<size_t>) + sizeof(size_t) + kWord - 1) / kWord * kWord;
// The arena's own hold on the block it carves: more than the pieces a block can hold, so that
// pieces freed meanwhile never bring the count to zero.
constexpr size_t kHeld = size_t(1) << 40;

thread_local VJSONNodeArena* tArena = nullptr;
// Frees being batched on this task (see VJSONNodeArena::_BeginFrees): the nesting, and the block
// whose pieces were freed last with how many of them it has yet to be counted down by.
thread_local int tFreeDepth = 0;
thread_local void* tDropBlock = nullptr;  // a VJSONNodeArena::Block
thread_local size_t tDropCount = 0;
std::atomic<size_t> sBlocksInUse{0};

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
void Poison(void* p, size_t size) { __asan_poison_memory_region(p, size); }
void Unpoison(void* p, size_t size) { __asan_unpoison_memory_region(p, size); }
#else
void Poison(void*, size_t) {}
void Unpoison(void*, size_t) {}
#endif

// Blocks given back, kept for the next documents up to kMaxCachedBlocks. Freeing a whole
// document's blocks to the C library lets them merge into the top of its heap, which it then hands
// back to the system, so that every page of the next document faults in again (measured: a parse
// four to five times slower).
struct CachedBlock {
  CachedBlock* fNext;
};
std::mutex sCacheLock;
CachedBlock* sCache = nullptr;
size_t sCached = 0;

void* TakeCachedBlock() {
  std::lock_guard<std::mutex> lock(sCacheLock);
  CachedBlock* block = sCache;
  if (!block) return nullptr;
  Unpoison(block, VJSONNodeArena::kBlockSize);
  sCache = block->fNext;
  --sCached;
  return block;
}

bool CacheBlock(void* memory) {
  std::lock_guard<std::mutex> lock(sCacheLock);
  if (sCached >= VJSONNodeArena::kMaxCachedBlocks) return false;
  auto* block = static_cast<CachedBlock*>(memory);
  block->fNext = sCache;
  sCache = block;
  ++sCached;
  // The link stays readable, so that leak checkers see the cached blocks as held.
  Poison(reinterpret_cast<char*>(block) + sizeof(CachedBlock), VJSONNodeArena::kBlockSize - sizeof(CachedBlock));
  return true;
}

}  // namespace

VJSONNodeArena::VJSONNodeArena() : fPrevious(tArena) {
  static_assert(sizeof(Block) <= kBlockHeader);
  tArena = this;
}

VJSONNodeArena::~VJSONNodeArena() {
  tArena = fPrevious;
  if (fBlock) {
    // The hold becomes the pieces counted meanwhile; the last reference goes through _Drop.
    fBlock->fLive.fetch_sub(kHeld - fBlock->fCarved - 1, std::memory_order_acq_rel);
    _Drop(fBlock);
  }
}

void* VJSONNodeArena::_Carve(size_t size) {
  size_t need = kWord + (size + kWord - 1) / kWord * kWord;
  if (!fBlock || fUsed + need > kBlockSize) {
    void* memory = TakeCachedBlock();
    if (!memory) memory = std::malloc(kBlockSize);
    if (!memory) throw std::bad_alloc();
    sBlocksInUse.fetch_add(1, std::memory_order_relaxed);
    Block* full = fBlock;
    fBlock = new (memory) Block();
    fBlock->fLive.store(kHeld, std::memory_order_relaxed);
    fUsed = kBlockHeader;
    Poison(static_cast<char*>(memory) + kBlockHeader, kBlockSize - kBlockHeader);
    // The arena lets go of the full block: its pieces alone keep it now.
    if (full) {
      full->fLive.fetch_sub(kHeld - full->fCarved - 1, std::memory_order_acq_rel);
      _Drop(full);
    }
  }
  char* piece = reinterpret_cast<char*>(fBlock) + fUsed;
  fUsed += need;
  ++fBlock->fCarved;
  Unpoison(piece, need);
  *reinterpret_cast<Block**>(piece) = fBlock;
  return piece + kWord;
}

void* VJSONNodeArena::Allocate(size_t size) {
  if (VJSONNodeArena* arena = tArena; arena && size <= kLargestPooled) return arena->_Carve(size);
  if (size > size_t(-1) - kWord) throw std::bad_alloc();
  void* memory = std::malloc(size + kWord);
  if (!memory) throw std::bad_alloc();
  *static_cast<Block**>(memory) = nullptr;
  return static_cast<char*>(memory) + kWord;
}

void VJSONNodeArena::_Drop(Block* block, size_t count) noexcept {
  if (block->fLive.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  Unpoison(block, kBlockSize);
  block->~Block();
  if (!CacheBlock(block)) std::free(block);
  sBlocksInUse.fetch_sub(1, std::memory_order_relaxed);
}

void VJSONNodeArena::Free(void* p, size_t size) noexcept {
  if (!p) return;
  char* piece = static_cast<char*>(p) - kWord;
  Block* block = *reinterpret_cast<Block**>(piece);
  if (!block) {
    std::free(piece);
    return;
  }
  Poison(piece, kWord + (size + kWord - 1) / kWord * kWord);
  if (tFreeDepth == 0) {
    _Drop(block);
  } else if (block == tDropBlock) {
    ++tDropCount;
  } else {
    if (tDropBlock) _Drop(static_cast<Block*>(tDropBlock), tDropCount);
    tDropBlock = block;
    tDropCount = 1;
  }
}

void VJSONNodeArena::_BeginFrees() noexcept { ++tFreeDepth; }

void VJSONNodeArena::_EndFrees() noexcept {
  if (--tFreeDepth != 0 || !tDropBlock) return;
  auto* block = static_cast<Block*>(std::exchange(tDropBlock, nullptr));
  _Drop(block, std::exchange(tDropCount, 0));
}

namespace {
size_t StringBufferSize(VIndex capacity) { return sizeof(VStringBuffer) + (size_t(capacity) + 1) * sizeof(UniChar); }
}  // namespace

VStringBuffer* VJSONNodeArena::NewStringBuffer(VIndex capacity) {
  VJSONNodeArena* arena = tArena;
  if (!arena || capacity < 0 || StringBufferSize(capacity) > kLargestPooled) return VStringBuffer::New(capacity);
  void* piece;
  try {
    piece = arena->_Carve(StringBufferSize(capacity));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  auto* buffer = static_cast<VStringBuffer*>(piece);
  new (&buffer->fRefCount) std::atomic<sLONG>(VStringBuffer::kPooled + 1);
  buffer->fCapacity = capacity;
  buffer->Chars()[0] = 0;
  return buffer;
}

void ReleasePooledStringBuffer(VStringBuffer* buffer) noexcept {
  size_t size = StringBufferSize(buffer->fCapacity);
  buffer->fRefCount.~atomic();
  VJSONNodeArena::Free(buffer, size);
}

size_t VJSONNodeArena::GetBlocksInUse() { return sBlocksInUse.load(std::memory_order_relaxed); }

size_t VJSONNodeArena::GetBlocksCached() {
  std::lock_guard<std::mutex> lock(sCacheLock);
  return sCached;
}

// ---------------------------------------------------------------------------------------------
// VJSONNodeList

namespace {
// The most slots a list holds: every position fits a VIndex.
constexpr size_t kMaxSlots = kMaxCount;
}  // namespace

template <class T>
VJSONNodeList<T>::VJSONNodeList(VJSONNodeList&& other) noexcept
    : fData(std::exchange(other.fData, nullptr)),
      fCount(std::exchange(other.fCount, 0)),
      fCapacity(std::exchange(other.fCapacity, 0)) {}

template <class T>
VJSONNodeList<T>::~VJSONNodeList() {
  _Destroy();
}

template <class T>
void VJSONNodeList<T>::_Destroy() noexcept {
  for (uint32_t i = 0; i < fCount; ++i) fData[i].~T();
  if (fCapacity & kInlineBit) {
    // The slots stay in the container's piece: hidden from use until the piece goes.
    Poison(fData, size_t(Capacity()) * sizeof(T));
  } else if (fData) {
    VJSONNodeArena::Free(fData, size_t(fCapacity) * sizeof(T));
  }
  fData = nullptr;
  fCount = fCapacity = 0;
}

template <class T>
void VJSONNodeList<T>::UseInline(T* data, uint32_t capacity) noexcept {
  fData = data;
  fCapacity = capacity | kInlineBit;
}

template <class T>
void VJSONNodeList<T>::reserve(size_t capacity) {
  if (capacity > Capacity()) _Grow(capacity);
}

template <class T>
void VJSONNodeList<T>::_Grow(size_t need) {
  if (need > kMaxSlots) throw std::bad_alloc();
  size_t capacity = std::min(std::max(need, size_t(Capacity()) * 2), kMaxSlots);
  T* data = static_cast<T*>(VJSONNodeArena::Allocate(capacity * sizeof(T)));
  for (uint32_t i = 0; i < fCount; ++i) {
    new (data + i) T(std::move(fData[i]));
    fData[i].~T();
  }
  uint32_t count = fCount;
  fCount = 0;
  _Destroy();
  fData = data;
  fCount = count;
  fCapacity = uint32_t(capacity);
}

template <class T>
void VJSONNodeList<T>::insert(size_t pos, T&& value) {
  if (fCount == Capacity()) _Grow(size_t(fCount) + 1);
  if (pos == fCount) {
    new (fData + fCount) T(std::move(value));
  } else {
    new (fData + fCount) T(std::move(fData[fCount - 1]));
    for (size_t i = fCount - 1; i > pos; --i) fData[i] = std::move(fData[i - 1]);
    fData[pos] = std::move(value);
  }
  ++fCount;
}

template <class T>
void VJSONNodeList<T>::grow_to(size_t count, const T& value) {
  reserve(count);
  while (fCount < count) {
    new (fData + fCount) T(value);
    ++fCount;
  }
}

template <class T>
void VJSONNodeList<T>::erase(size_t first, size_t last) noexcept {
  if (first >= last) return;
  size_t to = first;
  for (size_t from = last; from < fCount; ++from, ++to) fData[to] = std::move(fData[from]);
  for (size_t i = to; i < fCount; ++i) fData[i].~T();
  fCount = uint32_t(to);
}

template class VJSONNodeList<std::pair<VString, VJSONValue>>;
template class VJSONNodeList<VJSONValue>;

void* VJSONObject::operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return VJSONNodeArena::Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* VJSONArray::operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return VJSONNodeArena::Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A new object or array with room for count members, carved with its members in one arena piece
// when they fit one; else allocated on its own with its members reserved.
template <class Node, class Member>
Node* NewNodeWithRoom(VIndex count, VJSONNodeList<Member> Node::*members) {
  size_t room = count > 0 ? size_t(count) : 0;
  if (room == 0 || room > (VJSONNodeArena::kLargestPooled - sizeof(Node)) / sizeof(Member)) {
    VRefPtr<Node> node = VRefPtr<Node>::Adopt(new Node());
    if (room) (node.Get()->*members).reserve(room);
    return node.Forget();
  }
  static_assert(sizeof(Node) % alignof(Member) == 0);
  void* piece = VJSONNodeArena::Allocate(sizeof(Node) + room * sizeof(Member));
  auto* node = ::new (piece) Node();
  (node->*members).UseInline(reinterpret_cast<Member*>(static_cast<char*>(piece) + sizeof(Node)), uint32_t(room));
  return node;
}

// ---------------------------------------------------------------------------------------------
// VJSONObject

VJSONObject::~VJSONObject() {
  VJSONValueReleaser::ReleaseChildren(fProperties, [](auto& entry) -> VJSONValue& { return entry.second; });
  _DropIndex();
  if (fLocker) fLocker->Release();
}

VJSONObject* VJSONObject::NewWithRoom(VIndex count) { return NewNodeWithRoom(count, &VJSONObject::fProperties); }

void VJSONObject::SetStorageLocker(VStorageLocker* locker) {
  if (locker) locker->Retain();
  if (fLocker) fLocker->Release();
  fLocker = locker;
}

namespace {

size_t NameHash(const VString& name) { return std::hash<std::u16string_view>()(name.View()); }

// The bit of a name in VJSONObject::fNameBits.
uint64_t NameBit(const VString& name) {
  VIndex length = name.GetLength();
  if (length == 0) return 1;
  return uint64_t(1) << ((uint32_t(length) * 7 + name.GetBuffer()->Chars()[0]) & 63);
}

// Names often share one buffer (the importer decodes each name once per document): the same buffer
// and length are the same name without reading it, and a different length is a different name.
bool SameName(const VString& a, const VString& b) {
  VIndex length = a.GetLength();
  if (length != b.GetLength()) return false;
  if (length == 0 || a.GetBuffer() == b.GetBuffer()) return true;
  const UniChar* x = a.GetBuffer()->Chars();
  const UniChar* y = b.GetBuffer()->Chars();
  return x[0] == y[0] && std::memcmp(x, y, size_t(length) * sizeof(UniChar)) == 0;
}

}  // namespace

VIndex VJSONObject::_Find(const VString& name) const {
  if (fIndex) {
    size_t mask = fIndexSlots - 1;
    for (size_t slot = NameHash(name) & mask;; slot = (slot + 1) & mask) {
      uint32_t entry = fIndex[slot];
      if (entry == 0) return -1;
      if (SameName(fProperties[entry - 1].first, name)) return VIndex(entry - 1);
    }
  }
  if (!(fNameBits & NameBit(name))) return -1;
  for (size_t i = 0; i < fProperties.size(); ++i)
    if (SameName(fProperties[i].first, name)) return VIndex(i);
  return -1;
}

void VJSONObject::_IndexAt(size_t pos) {
  size_t mask = fIndexSlots - 1;
  size_t slot = NameHash(fProperties[pos].first) & mask;
  while (fIndex[slot] != 0) slot = (slot + 1) & mask;
  fIndex[slot] = uint32_t(pos + 1);
}

void VJSONObject::_DropIndex() noexcept {
  VJSONNodeArena::Free(fIndex, size_t(fIndexSlots) * sizeof(uint32_t));
  fIndex = nullptr;
  fIndexSlots = 0;
}

void VJSONObject::_RebuildIndex() {
  _DropIndex();
  if (GetCount() < kIndexThreshold) return;
  // Without an index lookups scan, which is slower but still right, so failing here is harmless.
  size_t slots = 16;
  while (slots < fProperties.size() * 2) slots *= 2;
  if (slots > size_t(UINT32_MAX)) return;
  try {
    fIndex = static_cast<uint32_t*>(VJSONNodeArena::Allocate(slots * sizeof(uint32_t)));
  } catch (const std::bad_alloc&) {
    return;
  }
  std::memset(fIndex, 0, slots * sizeof(uint32_t));
  fIndexSlots = uint32_t(slots);
  for (size_t i = 0; i < fProperties.size(); ++i) _IndexAt(i);
}

VError VJSONObject::_Append(VString&& name, VJSONValue&& value) {
  if (fProperties.size() >= kMaxCount) return _ThrowError(VE_MEMORY_FULL);
  try {
    fProperties.emplace_back(std::move(name), std::move(value));
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  _NoteAppended();
  return VE_OK;
}

void VJSONObject::_NoteAppended() {
  fNameBits |= NameBit(fProperties.back().first);
  if (fIndex && fIndexSlots >= fProperties.size() * 2) {
    _IndexAt(fProperties.size() - 1);
  } else if (GetCount() >= kIndexThreshold) {
    _RebuildIndex();  // grows the table, or makes the first one
  }
}

VJSONValue& VJSONObject::_AddParsed(VString& name, bool distinct, bool& added) {
  added = false;
  if (!distinct) {
    VIndex pos = _Find(name);
    if (pos >= 0) {
      VJSONValue& slot = fProperties[size_t(pos)].second;
      slot._Reset();
      slot.fStamp = VJSONValue::NextStamp();
      name = VString();
      return slot;
    }
  }
  if (fProperties.size() >= kMaxCount) throw std::bad_alloc();
  // The name is moved member by member: it was just written so, and reading it back whole before
  // those writes have landed would stall the processor.
  Property& property =
      fProperties.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)), std::tuple<>());
  property.second.fStamp = VJSONValue::NextStamp();
  _NoteAppended();
  added = true;
  return fProperties.back().second;
}

VError VJSONObject::SetProperty(const VString& name, const VJSONValue& value) {
  // Copies first: name or value may belong to this object and move when it grows.
  return SetProperty(VString(name), VJSONValue(value));
}

VError VJSONObject::SetProperty(VString&& name, VJSONValue&& value) {
  VString key(std::move(name));
  VJSONValue taken(std::move(value));
  taken.fStamp = VJSONValue::NextStamp();
  VIndex pos = _Find(key);
  if (pos >= 0) {
    fProperties[size_t(pos)].second = std::move(taken);
    return VE_OK;
  }
  return _Append(std::move(key), std::move(taken));
}

uint32_t VJSONObject::GetPropertyStamp(const VString& name) const {
  VIndex pos = _Find(name);
  return pos < 0 ? 0 : fProperties[size_t(pos)].second.fStamp;
}

void VJSONObject::TouchPropertyStamp(const VString& name) {
  VIndex pos = _Find(name);
  if (pos >= 0) fProperties[size_t(pos)].second.fStamp = VJSONValue::NextStamp();
}

VError VJSONObject::Reserve(VIndex count) {
  return ReserveIn(fProperties, count);
}

VJSONValue VJSONObject::GetProperty(const VString& name) const {
  VIndex pos = _Find(name);
  return pos < 0 ? VJSONValue() : fProperties[size_t(pos)].second;
}

bool VJSONObject::RemoveProperty(const VString& name) {
  VIndex pos = _Find(name);
  if (pos < 0) return false;
  // The value goes last: releasing it may run arbitrary destructors.
  VJSONValue removed = std::move(fProperties[size_t(pos)].second);
  fProperties.erase(size_t(pos), size_t(pos) + 1);
  if (fIndex) _RebuildIndex();  // later positions moved down
  return true;
}

VString VJSONObject::GetNthName(VIndex index) const {
  if (index < 0 || index >= GetCount()) return {};
  return fProperties[size_t(index)].first;
}

VJSONValue VJSONObject::GetNthValue(VIndex index) const {
  if (index < 0 || index >= GetCount()) return {};
  return fProperties[size_t(index)].second;
}

void VJSONObject::Clear() {
  // Swapped out first so that this object is already empty while the old values are released.
  decltype(fProperties) old(std::move(fProperties));
  _DropIndex();
  fNameBits = 0;
}

void VJSONObject::ClearAll() { ClearReachable(VJSONValue(this)); }

// ---------------------------------------------------------------------------------------------
// VJSONArray

VJSONArray::~VJSONArray() {
  VJSONValueReleaser::ReleaseChildren(fValues, [](VJSONValue& value) -> VJSONValue& { return value; });
  if (fLocker) fLocker->Release();
}

VJSONArray* VJSONArray::NewWithRoom(VIndex count) { return NewNodeWithRoom(count, &VJSONArray::fValues); }

void VJSONArray::SetStorageLocker(VStorageLocker* locker) {
  if (locker) locker->Retain();
  if (fLocker) fLocker->Release();
  fLocker = locker;
}

VJSONValue VJSONArray::GetNth(VIndex index) const {
  if (index < 0 || index >= GetCount()) return {};
  return fValues[size_t(index)];
}

const VJSONValue& VJSONArray::GetNthRef(VIndex index) const {
  static const VJSONValue sUndefined;
  if (index < 0 || index >= GetCount()) return sUndefined;
  return fValues[size_t(index)];
}

VError VJSONArray::Push(const VJSONValue& value) {
  return Push(VJSONValue(value));  // a copy first: value may be one of our elements
}

VError VJSONArray::Push(VJSONValue&& value) {
  VJSONValue taken(std::move(value));
  if (fValues.size() >= kMaxCount) return _ThrowError(VE_MEMORY_FULL);
  try {
    fValues.emplace_back(std::move(taken));
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  return VE_OK;
}

VJSONValue& VJSONArray::_PushParsed() {
  if (fValues.size() >= kMaxCount) throw std::bad_alloc();
  return fValues.emplace_back();
}

VError VJSONArray::Reserve(VIndex count) {
  return ReserveIn(fValues, count);
}

VError VJSONArray::SetNth(VIndex index, const VJSONValue& value) {
  if (index < 0) return _ThrowError(VE_INVALID_PARAMETER);
  VJSONValue copy(value);
  copy.fStamp = VJSONValue::NextStamp();
  if (index < GetCount()) {
    fValues[size_t(index)] = std::move(copy);
    return VE_OK;
  }
  if (size_t(index) >= kMaxCount) return _ThrowError(VE_MEMORY_FULL);
  try {
    fValues.reserve(size_t(index) + 1);  // all the allocation happens here, or nothing changes
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  } catch (const std::length_error&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  fValues.grow_to(size_t(index), VJSONValue(JSON_null));
  fValues.emplace_back(std::move(copy));
  return VE_OK;
}

VError VJSONArray::Insert(VIndex index, const VJSONValue& value) {
  if (index < 0) return _ThrowError(VE_INVALID_PARAMETER);
  VJSONValue copy(value);
  size_t grownTo = std::max(fValues.size(), size_t(index)) + 1;
  if (grownTo > kMaxCount) return _ThrowError(VE_MEMORY_FULL);
  try {
    fValues.reserve(grownTo);
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  } catch (const std::length_error&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  if (size_t(index) > fValues.size()) fValues.grow_to(size_t(index), VJSONValue(JSON_null));
  fValues.insert(size_t(index), std::move(copy));
  return VE_OK;
}

VError VJSONArray::Remove(VIndex index, VIndex count) {
  if (index < 0 || count < 0 || index > GetCount()) return _ThrowError(VE_INVALID_PARAMETER);
  VIndex last = index + std::min(count, GetCount() - index);
  fValues.erase(size_t(index), size_t(last));
  return VE_OK;
}

VError VJSONArray::Resize(VIndex count) {
  if (count < 0) return _ThrowError(VE_INVALID_PARAMETER);
  if (count <= GetCount()) return Remove(count, GetCount() - count);
  try {
    fValues.grow_to(size_t(count), VJSONValue(JSON_null));
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  } catch (const std::length_error&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  return VE_OK;
}

void VJSONArray::Clear() {
  decltype(fValues) old(std::move(fValues));
}

void VJSONArray::ClearAll() { ClearReachable(VJSONValue(this)); }

}  // namespace kelp
