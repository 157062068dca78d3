// The byte-swap engine: numbered record layouts read from "ByteSwap.TXT", the two walkers that convert
// a record to native or to foreign byte order by a layout, and the fixed 16/32/64-bit swaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/basalt/vobject.h"

// Result of a walk that ran past the record's limit.
constexpr int16_t kSwapRecordOverrun = -193;
// Result of InitTokens when the description file cannot be found or read.
constexpr int16_t kSwapFileNotFound = -43;
// Result of InitTokens when memory for the file's contents cannot be obtained.
constexpr int16_t kSwapNoMemory = -108;
// Result of loading a description text that breaks the grammar (see ParseDescription).
constexpr int16_t kSwapBadDescription = -1;
// The end of the description text, as the line reader reports it.
constexpr int16_t kSwapEndOfText = -39;

// Limits of a description, refused beyond them while loading.
constexpr int32_t kSwapMaxMembers = 60;      // members of one structure, switch or case
constexpr int32_t kSwapMaxNumber = 32767;    // highest description number
constexpr int32_t kSwapMaxNesting = 32;      // structures, switches, cases and arrays inside each other
constexpr int32_t kSwapMaxLineLength = 255;  // characters of one line

// Keyword indexes: the kind of a layout element.
enum ESwapKind : int32_t {
  kSwapRien = 0,
  kSwapChar = 1,
  kSwapWord = 2,
  kSwapLong = 3,
  kSwapStrVar = 4,
  kSwapStrFix = 5,
  kSwapTabVar = 6,
  kSwapTabFix = 7,
  kSwapEndStruct = 8,
  kSwapStruct = 9,  // "Title"; a structure definition is held with this kind
  kSwapEndOfFile = 10,
  kSwapReal = 11,
  kSwapSwitch = 12,
  kSwapCase = 13,
  kSwapEndSwitch = 14,
  kSwapEndCase = 15,
  kSwapPadWord = 16,
  kSwapPadLong = 17,
};

// One layout element: a line of the description file.
struct TokenInv {
  int32_t kind = kSwapRien;  // keyword index (ESwapKind)
  std::string name;          // the word the line named (a structure's name, a unit's name); empty: none
  // The count, byte count, case label, structure number, or the index of the referenced member of the
  // enclosing structure (TABVAR, SWITCH), by kind.
  int32_t value = 0;
  TokenInv* elementType = nullptr;  // the structure an array repeats (TABVAR, TABFIX)
  int32_t memberCount = 0;          // number of members
  std::vector<TokenInv*> members;   // members of a structure, switch or case, in file order
  // Levels of structures and arrays under this element, itself included: bounds the walk's depth.
  int32_t nesting = 0;
};

// The description table: description n is slot n of a relocatable handle laid out as an int32 count
// (the highest registered number) followed by one pointer slot per number (slot 0 unused). The
// manager owns the elements it read; they live as long as it does.
class VSwapMgr : public kelp::VObject {
 public:
  VSwapMgr();
  ~VSwapMgr() override;
  VSwapMgr(const VSwapMgr&) = delete;
  VSwapMgr& operator=(const VSwapMgr&) = delete;

  // Reads a whole description text and registers its structures. Returns 0 when the text ends (or
  // its end line is read), kSwapBadDescription for a line the grammar does not allow (what was
  // registered before it stays), kSwapNoMemory when memory runs out.
  int16_t ParseDescription(const unsigned char* text, size_t length);

  // The keyword index of a first word: the first keyword, in table order, that begins with it
  // (case-sensitively); 0 when none does.
  static int32_t AnalyseToken(const unsigned char* word, size_t length);
  // The registered structure of that name, or null.
  TokenInv* FindToken(const std::string& name) const;
  // Registers a structure under its number (value); the table grows as needed. False, leaving the
  // table as it was, when the number is out of range or memory is short.
  bool RegisterToken(TokenInv* element);
  // The description registered under number, or null.
  TokenInv* GetDescription(int32_t number) const;
  // The highest registered number.
  int32_t GetCount() const;

  // Converts the record by description number, to native (toNative) or to foreign order. limit is the
  // record's length, negative for none; processed (optional) receives the bytes the walk covered.
  // Returns 0, or kSwapRecordOverrun (errSwap set) when the record is shorter than the layout: the walk
  // ran past limit, or a part of the layout that covers bytes begins at limit.
  int16_t Swap(int32_t number, void* record, int32_t skip, int32_t* processed, int64_t limit,
               bool toNative) const;

  // The two walkers: walk element over the record from offset position, with enclosing the structure
  // (or case) that holds the element and lastValues that structure's native last values, one per
  // member. end is the record's length, negative for none. Return the offset after the element.
  int64_t InvertBytes(const TokenInv* element, unsigned char* record, int64_t position,
                      const TokenInv* enclosing, int32_t* lastValues, int64_t end) const;
  int64_t InvertBytesEnvoi(const TokenInv* element, unsigned char* record, int64_t position,
                           const TokenInv* enclosing, int32_t* lastValues, int64_t end) const;

 private:
  friend class VSwapParser;
  int64_t Walk(const TokenInv* element, unsigned char* record, int64_t position, const TokenInv* enclosing,
               int32_t* lastValues, int64_t end, bool toNative) const;
  int64_t WalkStructure(const TokenInv* structure, unsigned char* record, int64_t position, int64_t end,
                        bool toNative) const;
  TokenInv* NewElement();

  char** fTable = nullptr;                          // int32 count, then TokenInv* slots
  std::vector<std::unique_ptr<TokenInv>> fElements;  // every element read, owned here
};

// The process's description manager (null until InitTokens ran).
extern VSwapMgr* gSwapper;
// Set by any swap of the calling task that ran out of data or met a layout it cannot follow; cleared
// at the start of each conversion. Kept per task: preemptive processes convert on their own threads.
extern thread_local uint8_t errSwap;

// Loads "ByteSwap.TXT" (from the resources folder, else from the extensions folder) and builds the
// table, once; later calls return the first call's result. Returns 0, kSwapFileNotFound, kSwapNoMemory
// or kSwapBadDescription.
int16_t InitTokens();

// Converts the record to native (SwapBytes2) or foreign (SwapBytesEnvoi2) order by description number.
// number 0 or skip -1 do nothing; an unregistered number converts nothing. limit < 0: no limit.
// Returns 0, kSwapRecordOverrun when the record is shorter than the layout, or (errSwap set, nothing
// converted) the error of InitTokens when the descriptions were not loaded (kSwapFileNotFound before
// InitTokens ran) and the number is not registered.
int16_t SwapBytes2(int32_t number, void* record, int32_t skip, int32_t* processed, int64_t limit);
int16_t SwapBytesEnvoi2(int32_t number, void* record, int32_t skip, int32_t* processed, int64_t limit);

// Fixed swaps, in place: one 32-bit, 16-bit or 64-bit unit; n bytes as n/2 16-bit or n/4 32-bit units
// (trailing bytes stay).
// A number of the machine's order at an unaligned place of stored bytes the caller checked.
template <class T>
T LoadNative(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void StoreNative(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

void ASI_ByteSwapLONG(void* p);
void ASI_ByteSwapWORD(void* p);
void ASI_ByteSwapDOUBLE(void* p);
void ASI_ByteSwapWORDS(void* p, int64_t n);
void ASI_ByteSwapLONGS(void* p, int64_t n);

// The size of a print record.
constexpr int32_t kTPrintSize = 120;
// Converts a 120-byte print record by description 135 in the given direction; returns as SwapBytes2.
int16_t SwapTPrint(bool toNative, void* record);
