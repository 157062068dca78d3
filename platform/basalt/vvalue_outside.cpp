// Outside paths of values, kept in one table by the value's address.
#include "platform/basalt/vvalue_outside.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue.h"

namespace kelp {

namespace {

// One entry per value address that has been given a path or a store. Prune erases an entry once it
// has an empty path and no store, so an entry can exist for a value that has no path.
struct Outside {
  VString fPath;  // empty: kept inside
  bool fRelative = false;
  VRefPtr<VValueOutsideStore> fStore;
};

// Every map access holds fMutex. fCount mirrors fEntries.size() and must be refreshed through
// Recount after each insert or erase, so that the lock-free IsAny check stays right.
struct Table {
  std::mutex fMutex;
  std::unordered_map<const VValue*, Outside> fEntries;
  // The number of entries, read without the lock so that values without any cost nothing.
  std::atomic<size_t> fCount{0};

  void Recount() { fCount.store(fEntries.size(), std::memory_order_release); }
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: values may go away during exit
  return *table;
}

// This is the fast path: while no entry exists, callers return their empty answer without taking
// the mutex.
bool IsAny() { return TheTable().fCount.load(std::memory_order_acquire) != 0; }

// Drops an entry that holds nothing any more.
void Prune(Table& table, std::unordered_map<const VValue*, Outside>::iterator it) {
  // Recount runs whether or not the entry was erased; it only re-reads the map's size.
  if (it->second.fPath.IsEmpty() && !it->second.fStore) table.fEntries.erase(it);
  table.Recount();
}

}  // namespace

void GetOutsidePath(const VValue& value, VString& out, bool* outIsRelative) {
  out.Clear();
  if (outIsRelative) *outIsRelative = false;
  if (!IsAny()) return;
  VString path;
  bool relative = false;
  VRefPtr<VValueOutsideStore> store;
  {
    Table& table = TheTable();
    std::lock_guard lock(table.fMutex);
    auto it = table.fEntries.find(&value);
    if (it == table.fEntries.end()) return;
    path = it->second.fPath;
    relative = it->second.fRelative;
    store = it->second.fStore;
  }
  // With outIsRelative the caller gets the stored text as is, for example "../a.txt" with true,
  // and the store is never consulted.
  if (outIsRelative) {
    out = path;
    *outIsRelative = relative;
    return;
  }
  // The store is called after the lock is released. Full paths, values without a store, and paths
  // the store cannot resolve all fall back to the stored text; with the test's store, "../a.txt"
  // becomes "/base/../a.txt".
  if (!relative || !store || !store->GetFullOutsidePath(path, out)) out = path;
}

VError SetOutsidePath(VValue& value, const VString& path, bool isRelative) {
  // FindUniChar gives a non-negative index when a zero unit occurs anywhere, so such paths are
  // refused before the store sees them.
  if (path.FindUniChar(0) >= 0) return _ThrowError(VE_INVALID_PATH);
  if (!path.IsEmpty()) {
    // The store checks outside the table's lock: it may look at the disk.
    VRefPtr<VValueOutsideStore> store = VRefPtr<VValueOutsideStore>::Adopt(RetainOutsideStore(value));
    if (store) {
      if (VError error = store->CheckOutsidePath(path)) return error;
    }
  } else if (!IsAny()) {
    return VE_OK;
  }
  Table& table = TheTable();
  std::lock_guard lock(table.fMutex);
  // An empty path clears only the path part; the entry survives while it still holds a store.
  if (path.IsEmpty()) {
    auto it = table.fEntries.find(&value);
    if (it != table.fEntries.end()) {
      it->second.fPath.Clear();
      it->second.fRelative = false;
      Prune(table, it);
    }
    return VE_OK;
  }
  // operator[] creates a default entry for a value seen for the first time and keeps any store
  // already installed.
  Outside& entry = table.fEntries[&value];
  entry.fPath = path;
  // "*" is never relative, "/x" is relative only when isRelative is passed, and "a/b" is always
  // relative.
  entry.fRelative = !(path == VString("*")) && (isRelative || !path.BeginsWith(VString("/")));
  table.Recount();
  return VE_OK;
}

VError ReloadFromOutsidePath(VValue& value) {
  if (!IsAny()) return VE_OK;
  VString path;
  VRefPtr<VValueOutsideStore> store;
  {
    Table& table = TheTable();
    std::lock_guard lock(table.fMutex);
    auto it = table.fEntries.find(&value);
    if (it == table.fEntries.end() || it->second.fPath.IsEmpty()) return VE_OK;
    path = it->second.fPath;
    store = it->second.fStore;
  }
  // "*" names no file yet, so there is nothing to read.
  if (path == VString("*")) return VE_OK;
  if (!store) return _ThrowError(VE_UNIMPLEMENTED);
  return store->LoadFromOutsidePath(value, path);
}

bool HasOutsidePath(const VValue& value) {
  if (!IsAny()) return false;
  Table& table = TheTable();
  std::lock_guard lock(table.fMutex);
  auto it = table.fEntries.find(&value);
  return it != table.fEntries.end() && !it->second.fPath.IsEmpty();
}

void SetOutsideStore(VValue& value, VValueOutsideStore* store) {
  if (!store && !IsAny()) return;
  Table& table = TheTable();
  std::lock_guard lock(table.fMutex);
  if (!store) {
    auto it = table.fEntries.find(&value);
    if (it != table.fEntries.end()) {
      it->second.fStore = nullptr;
      Prune(table, it);
    }
    return;
  }
  // Any earlier store is replaced; the VRefPtr retains the new one for as long as the entry holds
  // it.
  table.fEntries[&value].fStore = VRefPtr<VValueOutsideStore>(store);
  table.Recount();
}

VValueOutsideStore* RetainOutsideStore(const VValue& value) {
  if (!IsAny()) return nullptr;
  Table& table = TheTable();
  std::lock_guard lock(table.fMutex);
  auto it = table.fEntries.find(&value);
  // The temporary VRefPtr takes a new reference and Forget hands it out, so the caller owns one
  // reference and must release it.
  return it != table.fEntries.end() ? VRefPtr<VValueOutsideStore>(it->second.fStore).Forget() : nullptr;
}

void CopyOutsidePath(const VValue& from, VValue& to) {
  if (&from == &to || !IsAny()) return;
  Table& table = TheTable();
  std::lock_guard lock(table.fMutex);
  auto it = table.fEntries.find(&from);
  if (it == table.fEntries.end()) {
    // When from has nothing, to is made to have nothing too.
    table.fEntries.erase(&to);
  } else {
    // The copy is taken before operator[] may insert &to and rehash the map, which would
    // invalidate it.
    Outside copy = it->second;
    table.fEntries[&to] = std::move(copy);
  }
  table.Recount();
}

void ForgetOutsidePath(const VValue& value) {
  if (!IsAny()) return;
  Table& table = TheTable();
  std::lock_guard lock(table.fMutex);
  // Recount runs only when an entry was actually erased.
  if (table.fEntries.erase(&value) != 0) table.Recount();
}

}  // namespace kelp
