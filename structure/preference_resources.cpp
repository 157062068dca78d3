// Preference values as numbered resources of the application's containers.
#include "structure/preference_resources.h"

#include <cstring>

#include "core/text/legacy_handles.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"

namespace {

// Without a resource manager there is no current container, so the overloads that take a container
// answer kPrefNoContainer.
CPseudoResContainer* CurrentContainer() { return g_resManager ? g_resManager->GetCurFile() : nullptr; }

}  // namespace

int16_t GetPrefData(CPseudoResContainer* container, uint32_t type, int32_t number, void* buffer, int32_t length) {
  if (!container) return kPrefNoContainer;
  int16_t error = 0;
  char** handle = container->GetRes(type, number, &error);
  if (!handle) return kPrefNotFound;
  int16_t result = 0;
  // A negative length, or a resource smaller than length, gives kPrefTooShort and leaves buffer
  // untouched. A larger resource is accepted and only its first length bytes are copied. Length 0
  // only tests whether the resource exists.
  if (length < 0 || gethsize(handle) < length) {
    result = kPrefTooShort;
  } else if (length > 0 && buffer) {
    std::memcpy(buffer, *handle, size_t(length));
  }
  // This happens after the copy, so the handle's bytes are still in place while memcpy reads them.
  // It runs on the too-short path as well.
  container->HPurgeRes(handle);
  return result;
}

int16_t SetPrefData(CPseudoResContainer* container, uint32_t type, int32_t number, const void* data, int32_t length) {
  if (!container) return kPrefNoContainer;
  // Negative lengths, and a missing data pointer for a positive length, are refused before any
  // handle is allocated. Length 0 stores an empty resource.
  if (length < 0 || (length > 0 && !data)) return kResErrFailed;
  char** handle = nouvhandle(length);
  if (!handle) return kResErrMemory;
  if (length > 0) std::memcpy(*handle, data, size_t(length));
  int16_t error = container->AddResHandle(handle, type, number, nullptr, true);
  if (error != 0) {
    // Refused: the handle is still ours.
    effhandle(handle);
    return error;
  }
  // Once the container has accepted the handle, it is passed to the manager's HPurgeRes instead of
  // being freed here. This step is skipped when there is no manager.
  if (g_resManager) g_resManager->HPurgeRes(handle);
  return 0;
}

int16_t GetPrefData(uint32_t type, int32_t number, void* buffer, int32_t length) {
  return GetPrefData(CurrentContainer(), type, number, buffer, length);
}

int16_t SetPrefData(uint32_t type, int32_t number, const void* data, int32_t length) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // Only writing is blocked, and only for a remote database with a broken connection. Reads are
  // not checked, so values stored earlier stay readable.
  if (database && database->IsRemote() && database->IsConnectionBroken()) return kPrefNoContainer;
  return SetPrefData(CurrentContainer(), type, number, data, length);
}

int32_t GetPrefLong(uint32_t type, int32_t number, int32_t defaultValue) {
  int32_t value = 0;
  // Exactly 4 bytes are read in machine order. Any nonzero result, kPrefTooShort included, yields
  // defaultValue.
  return GetPrefData(type, number, &value, int32_t(sizeof value)) == 0 ? value : defaultValue;
}

int16_t SetPrefLong(uint32_t type, int32_t number, int32_t value) {
  return SetPrefData(type, number, &value, int32_t(sizeof value));
}

int16_t GetPrefPString(uint32_t type, int32_t number, unsigned char* buffer) {
  if (!buffer) return kResErrFailed;
  buffer[0] = 0;
  // The length byte L is read first, then L + 1 bytes go into the same buffer, which rewrites the
  // length byte with the same value. For "\x05hello" the second read copies 6 bytes.
  int16_t error = GetPrefData(type, number, buffer, 1);
  if (error == 0) error = GetPrefData(type, number, buffer, int32_t(buffer[0]) + 1);
  // A failure at either step, for example a length byte that promises more than is stored, leaves
  // the empty text.
  if (error != 0) buffer[0] = 0;
  return error;
}
