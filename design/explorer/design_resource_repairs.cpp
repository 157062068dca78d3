// The checks of explorer folders.
#include "design/explorer/design_resource_repairs.h"

#include <cstring>

#include "core/text/legacy_handles.h"
#include "structure/form_list.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/structure.h"

namespace {

template <class T>
T ReadAt(const char* data, int64_t offset) {
  T value;
  // memcpy reads at any offset regardless of alignment, in host byte order.
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

bool TableExists(VQ7Database* database, int32_t table) {
  VQ7Structure* structure = database ? database->GetStructure() : nullptr;
  // Numbers outside 1 to 32767 are refused before the cast to kelp::sWORD.
  return structure && table > 0 && table <= 32767 && structure->GetCritHandle(kelp::sWORD(table)) != nullptr;
}

bool FormExists(VQ7Database* database, int32_t form) {
  VFormList* list = database ? database->GetProjectFormList() : nullptr;
  return list && list->GetFormIndexFromID(form) > 0;
}

bool MethodExists(VQ7Database* database, int32_t method) {
  if (!database) return false;
  // Adopt takes over the reference that RetainMethodInfo returned, so it is released when info
  // goes out of scope.
  kelp::VRefPtr<VMethodInfo_resource> info = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->RetainMethodInfo(method));
  return info != nullptr;
}

}  // namespace

bool VerifyAndRepairExplorerFolder(VQ7Database* database, std::vector<std::pair<int32_t, int32_t>>& problems,
                                   char** handle, int32_t folderNumber) {
  if (!handle || !*handle) return false;
  int64_t size = gethsize(handle);
  if (size < 8 || size % 4 != 0 || ReadAt<int16_t>(*handle, 0) != kExplorerFolderVersion) return false;
  std::vector<std::pair<int32_t, int32_t>> kept;
  bool dropped = false;
  // Entries start after the 4-byte header of the version word and a 16-bit 0. Without a -1 kind,
  // the loop stops at the handle's end.
  int64_t at = 4;
  for (; at + 8 <= size; at += 8) {
    int32_t kind = ReadAt<int32_t>(*handle, at);
    if (kind == -1) break;
    int32_t value = ReadAt<int32_t>(*handle, at + 4);
    bool keep = false;
    switch (kind) {
      case 1: keep = TableExists(database, value); break;
      case 2: keep = MethodExists(database, value); break;
      // A folder entry that names this folder itself is dropped.
      case 23: keep = value != folderNumber; break;
      case 24: keep = FormExists(database, value); break;
      default:
        problems.push_back({kind, value});
        dropped = true;
        // An unknown kind is recorded, and setting at to size ends the loop. Later entries are
        // neither kept nor reported, so the rewrite below discards them.
        at = size;
        continue;
    }
    if (keep) {
      kept.push_back({kind, value});
    } else {
      problems.push_back({kind, value});
      dropped = true;
    }
  }
  // With nothing dropped, the handle stays untouched, even when it lacks a -1 terminator.
  if (!dropped) return false;
  // The new size is the header, the kept pairs and the terminator: 3 kept entries give 4 + 24 + 4
  // = 32 bytes. Header bytes 0 to 3 are kept as they were.
  int64_t newSize = 4 + int64_t(kept.size()) * 8 + 4;
  // When the resize fails, the handle is not rewritten and false is returned, yet problems already
  // lists the dropped entries.
  if (sethsize(handle, newSize) != 0) return false;
  char* out = *handle + 4;
  for (const auto& [kind, value] : kept) {
    std::memcpy(out, &kind, 4);
    std::memcpy(out + 4, &value, 4);
    out += 8;
  }
  const int32_t end = -1;
  std::memcpy(out, &end, 4);
  return true;
}
