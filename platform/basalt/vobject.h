// The root classes of the platform layer: plain objects, reference-counted objects and the smart
// pointer that holds a counted reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace kelp {

// Base of objects that are deleted through a base pointer.
class VObject {
 public:
  VObject() = default;
  VObject(const VObject&) = default;
  VObject& operator=(const VObject&) = default;
  virtual ~VObject() = default;
};

// A shared object: created with one reference held by its creator, deleted when the last reference
// is released. Retain and Release are thread-safe.
class IRefCountable {
 public:
  IRefCountable() : fRefCount(1) {}
  // A copy is a new object with its own single reference.
  IRefCountable(const IRefCountable&) : fRefCount(1) {}
  IRefCountable& operator=(const IRefCountable&) { return *this; }

  // Adds a reference; returns the new count.
  int32_t Retain() const { return fRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Drops a reference and deletes the object when it was the last; returns the new count.
  int32_t Release() const {
    int32_t count = fRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
  }

  int32_t GetRefCount() const { return fRefCount.load(std::memory_order_acquire); }

 protected:
  virtual ~IRefCountable() = default;

 private:
  mutable std::atomic<int32_t> fRefCount;
};

inline void RetainRefCountable(const IRefCountable* obj) { if (obj) obj->Retain(); }
inline void ReleaseRefCountable(const IRefCountable* obj) { if (obj) obj->Release(); }

// Holds one counted reference. Constructing from a raw pointer retains it; use Adopt to take over a
// reference that the caller already owns (the result of a Retain… or New… function).
template <class T>
class VRefPtr {
 public:
  VRefPtr() = default;
  VRefPtr(std::nullptr_t) {}
  explicit VRefPtr(T* obj) : fObj(obj) { if (fObj) fObj->Retain(); }
  VRefPtr(const VRefPtr& other) : fObj(other.fObj) { if (fObj) fObj->Retain(); }
  VRefPtr(VRefPtr&& other) noexcept : fObj(std::exchange(other.fObj, nullptr)) {}
  template <class U>
  VRefPtr(const VRefPtr<U>& other) : fObj(other.Get()) { if (fObj) fObj->Retain(); }
  ~VRefPtr() { if (fObj) fObj->Release(); }

  // Takes over a reference already owned by the caller (no Retain).
  static VRefPtr Adopt(T* obj) {
    VRefPtr p;
    p.fObj = obj;
    return p;
  }

  VRefPtr& operator=(const VRefPtr& other) {
    Set(other.fObj);
    return *this;
  }
  VRefPtr& operator=(VRefPtr&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(fObj, std::exchange(other.fObj, nullptr));
      if (old) old->Release();
    }
    return *this;
  }
  VRefPtr& operator=(std::nullptr_t) {
    Clear();
    return *this;
  }

  // Points at obj, retaining it.
  void Set(T* obj) {
    if (obj) obj->Retain();
    T* old = std::exchange(fObj, obj);
    if (old) old->Release();
  }
  void Clear() {
    T* old = std::exchange(fObj, nullptr);
    if (old) old->Release();
  }
  // Gives up the reference to the caller, who must release it.
  [[nodiscard]] T* Forget() { return std::exchange(fObj, nullptr); }

  T* Get() const { return fObj; }
  T* operator->() const { return fObj; }
  T& operator*() const { return *fObj; }
  explicit operator bool() const { return fObj != nullptr; }
  bool operator==(const VRefPtr& other) const { return fObj == other.fObj; }
  bool operator==(const T* other) const { return fObj == other; }

 private:
  T* fObj = nullptr;
};

}  // namespace kelp
