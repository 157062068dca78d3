// The entry attributes record: creation with its defaults, copies with their own lists, and freeing.
#include "forms/document/entry_attributes.h"

#include <cassert>
#include <cstring>

#include "core/text/legacy_handles.h"

namespace {

// Installed by SetEntryListHandlers; while null, copying a record with a list fails and delsatt
// leaves its lists unreleased.
EntryListCopier sCopier = nullptr;
EntryListReleaser sReleaser = nullptr;

// The offsets of the three owned VTree pointers, walked by the copy and by delsatt.
constexpr int kListOffsets[] = {kSattChoiceList, kSattRequiredList, kSattExcludedList};

// Reads only the kind byte of the limit at offset; its flag and value bytes are ignored.
bool IsDefaultBorne(saisieatt** handle, int offset) { return uint8_t((*handle)[offset]) == kBorneNone; }

}  // namespace

template <class T>
T SattGet(saisieatt** handle, int offset) {
  assert(handle && *handle && offset >= 0 && offset + int(sizeof(T)) <= kSattSize);
  T value;
  // memcpy rather than a cast, since an offset such as 44 for a VTree* need not be aligned for T.
  std::memcpy(&value, *handle + offset, sizeof value);
  return value;
}

template <class T>
void SattSet(saisieatt** handle, int offset, T value) {
  assert(handle && *handle && offset >= 0 && offset + int(sizeof(T)) <= kSattSize);
  std::memcpy(*handle + offset, &value, sizeof value);
}

// Explicit instantiations for the field types the offsets use; any other T would not link.
template int16_t SattGet<int16_t>(saisieatt**, int);
template int32_t SattGet<int32_t>(saisieatt**, int);
template uint8_t SattGet<uint8_t>(saisieatt**, int);
template borne SattGet<borne>(saisieatt**, int);
template VTree* SattGet<VTree*>(saisieatt**, int);
template void SattSet<int16_t>(saisieatt**, int, int16_t);
template void SattSet<int32_t>(saisieatt**, int, int32_t);
template void SattSet<uint8_t>(saisieatt**, int, uint8_t);
template void SattSet<borne>(saisieatt**, int, borne);
template void SattSet<VTree*>(saisieatt**, int, VTree*);

void SetEntryListHandlers(EntryListCopier copier, EntryListReleaser releaser) {
  sCopier = copier;
  sReleaser = releaser;
}

saisieatt** newsatt() {
  char** handle = nouvhandle(kSattSize, 0);
  if (!handle) return nullptr;
  // The record starts zero-filled, so every field not set below (list pointers, flags, scroll
  // bars) is 0.
  SattSet<int16_t>(handle, kSattChoiceNumber, -1);
  SattSet<int16_t>(handle, kSattRequiredNumber, -1);
  SattSet<int16_t>(handle, kSattExcludedNumber, -1);
  SattSet<uint8_t>(handle, kSattMaximum, kBorneNone);
  SattSet<uint8_t>(handle, kSattMinimum, kBorneNone);
  SattSet<uint8_t>(handle, kSattEnterable, 1);
  SattSet<int32_t>(handle, kSattSaveMode, 1);
  return handle;
}

saisieatt** newsatt(saisieatt** source) {
  if (!source || !*source) return nullptr;
  char** copy = nouvhandle(kSattSize);
  if (!copy) return nullptr;
  // All 68 bytes are copied, then the three list pointers are replaced below.
  std::memcpy(*copy, *source, kSattSize);
  bool copied = true;
  for (int offset : kListOffsets) {
    const VTree* list = SattGet<VTree*>(source, offset);
    VTree* own = nullptr;
    if (list) {
      // Without a copier, a set list counts as a failed copy; a null list in the source needs no
      // copier.
      own = sCopier ? sCopier(list) : nullptr;
      copied = copied && own;
    }
    // Every slot is written, even after a failure, so delsatt on the copy releases only lists this
    // copy made, never the source's.
    SattSet<VTree*>(copy, offset, own);
  }
  if (!copied) {
    // The two records would otherwise share a list, and freeing one would free it under the other.
    delsatt(&copy);
    return nullptr;
  }
  return copy;
}

void delsatt(saisieatt*** handle) {
  if (!handle || !*handle) return;
  // A handle whose master pointer is null has no lists to read, but it is still freed below.
  if (**handle) {
    for (int offset : kListOffsets) {
      VTree* list = SattGet<VTree*>(*handle, offset);
      if (list && sReleaser) sReleaser(list);
    }
  }
  effhandle(*handle);
  *handle = nullptr;
}

void delchecksatt(saisieatt*** handle, void*) {
  if (!handle || !*handle || !**handle) return;
  saisieatt** record = *handle;
  // Only these ten fields decide; save mode, bytes 3, 42 and 43 and the list pointers are not
  // read.
  bool defaults = SattGet<uint8_t>(record, kSattEnterable) != 0 && IsDefaultBorne(record, kSattMaximum) &&
                  IsDefaultBorne(record, kSattMinimum) && SattGet<int16_t>(record, kSattChoiceNumber) == -1 &&
                  SattGet<int16_t>(record, kSattRequiredNumber) == -1 &&
                  SattGet<int16_t>(record, kSattExcludedNumber) == -1 && SattGet<uint8_t>(record, kSattHasChoice) == 0 &&
                  SattGet<uint8_t>(record, kSattOption271) == 0 && SattGet<uint8_t>(record, kSattVerticalScroll) == 0 &&
                  SattGet<uint8_t>(record, kSattHorizontalScroll) == 0;
  if (defaults) delsatt(handle);
}
