// The entry attributes of an enterable form object (a field or a variable on a form): its choice,
// required and excluded lists, minimum and maximum values, whether it is enterable, its scroll bars
// and how its choice list behaves. A form object creates the record on the first option that differs
// from the defaults and frees it when it holds nothing but defaults again.
#pragma once

#include <cstddef>
#include <cstdint>

// The hierarchical lists (choice, required and excluded lists) that the record owns.
class VTree;

// A limit value, 12 bytes: byte 0 the kind, byte 1 a flag byte, the value from byte 2.
#pragma pack(push, 1)
struct borne {
  uint8_t kind;   // kBorneReal, kBorneDate, kBorneTime or kBorneNone
  uint8_t flags;
  uint8_t value[10];  // real and time: a double at 0; date: int16 day, month, year
};
#pragma pack(pop)
static_assert(sizeof(borne) == 12);

constexpr uint8_t kBorneReal = 1;
constexpr uint8_t kBorneDate = 4;
constexpr uint8_t kBorneNone = 5;  // no limit
constexpr uint8_t kBorneTime = 11;

// The record (`saisieatt`): 68 bytes in a relocatable handle, byte offsets in machine order.
enum : int {
  kSattChoiceNumber = 0,      // int16, valid only when kSattHasChoice is set; -1 new
  kSattHasChoice = 2,         // byte: a choice list is set
  kSattOption272 = 3,         // byte: the form editor's boolean object property 272
  kSattRequiredNumber = 4,    // int16, -1 = none
  kSattOption271 = 6,         // byte: the form editor's boolean object property 271
  kSattVerticalScroll = 7,    // byte
  kSattExcludedNumber = 8,    // int16, -1 = none
  kSattMaximum = 10,          // borne
  kSattMinimum = 22,          // borne
  kSattEnterable = 34,        // byte, 1 new
  kSattHorizontalScroll = 36, // byte
  kSattSaveMode = 38,         // int32: 1 save the value, 2 save the reference
  kSattAutoInsert = 42,       // byte: new values are inserted into the choice list
  kSattUserMayDelete = 43,    // byte: the user may delete values of the choice list
  kSattChoiceList = 44,       // VTree*, owned
  kSattRequiredList = 52,     // VTree*, owned
  kSattExcludedList = 60,     // VTree*, owned
  kSattSize = 68,
};

using saisieatt = char;  // the record is read through its handle with SattGet / SattSet

// How the record copies and frees its list objects: installed by the hierarchical lists. Without
// them, a record holding a list object cannot be copied (newsatt answers null) and its lists are not
// freed.
using EntryListCopier = VTree* (*)(const VTree* source);
using EntryListReleaser = void (*)(VTree* list);
void SetEntryListHandlers(EntryListCopier copier, EntryListReleaser releaser);

// A new record with the defaults (zero-filled first: lists -1, both limits kBorneNone, enterable, save
// mode 1, no list objects). Null, erreure set, when memory is short.
saisieatt** newsatt();
// A copy of source with list objects of its own, each copied from the source's. Null for a null
// source, when memory is short, or when a list object cannot be copied (nothing is kept then).
saisieatt** newsatt(saisieatt** source);
// Releases the list objects that are set, frees the handle and sets *handle to null; a null handle
// does nothing.
void delsatt(saisieatt*** handle);
// delsatt when the record holds nothing but defaults (enterable, both limits kBorneNone, choice,
// required and excluded numbers -1, bytes 2, 6, 7 and 36 zero); otherwise nothing. The second
// argument is not used.
void delchecksatt(saisieatt*** handle, void* unused = nullptr);

// Field access by offset (kSatt...), bounds within the 68 bytes checked by assert.
template <class T>
T SattGet(saisieatt** handle, int offset);
template <class T>
void SattSet(saisieatt** handle, int offset, T value);
