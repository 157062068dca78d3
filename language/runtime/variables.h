// VQ7Variables: a table of named variables (the interprocess variables of a language root, the
// process variables of a language context, the locals of one method frame).
//
// A variable is a name, one value cell, two attributes (dimmed, type frozen) and a modification
// stamp. Names are found first through a hash of their exact token bytes (UTF-8, length-prefixed),
// then by halving a vector kept in the collator's order of the names, so that names the collator
// counts equal (case, by the process's rules) designate one variable. Names beginning with '$'
// (temporary names) are never hashed. A table has no lock: it belongs to one process, or to the
// cooperative processes of the main thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VCollator;
}  // namespace kelp

// Options of SetValue.
enum : uint32_t {
  kSetValueTouchAlways = 1,  // raise the stamp even when the value is equal
  kSetValueTakePayload = 2,  // the table takes the value's payload; the caller must not dispose it
  kSetValueConvert = 4,      // convert the value into the variable's kind
  kSetValueConvertFlag = 8,  // passed on to the value conversion
};

// Status codes of the table's operations.
enum : int32_t {
  kVariablesNoSuchVariable = -1,  // a null value given for a variable that does not exist
  kVariablesFrozenKind = -2,      // the value cannot take or be converted to the frozen kind
  kVariablesStoreFailed = -3,     // out of memory, or storing the value failed
  kVariablesBadKind = -5,         // the kind cannot be declared in this table
};

// The hash of a token-form name (length byte, then the bytes): over every byte up to 16 bytes, over
// the first and last 8 bytes of a longer name.
uint64_t ComputeConstStringPtrHash(const unsigned char* tokenName);

class VQ7Variables;

// One variable, owned by its table.
class VQ7Variable {
 public:
  // Value record attributes.
  static constexpr uint16_t kDimmed = 0x8000;
  static constexpr uint16_t kTypeFrozen = 0x4000;

  // A variable named name (nameOffset: where its token form is in the table's pool, -1 when not
  // pooled) with value (shallow copy; undefined when none), the attributes and the stamp (1 when none).
  // Null when memory runs out.
  static VQ7Variable* Create(VQ7Variables* table, const kelp::VString& name, int64_t nameOffset,
                             const ChampVar* value, const bool* dimmed, const uint32_t* stamp, bool typeFrozen);
  ~VQ7Variable();

  // Stores value as a shallow copy (the previous payload is not freed here); the stamp becomes
  // stamp when given, else is raised when touch, a change of the dimmed bit or a different value
  // says so. A null value changes only the attributes and the stamp.
  bool ReplaceValue(const ChampVar* value, bool touch, const bool* dimmed, const uint32_t* stamp);
  // ReplaceValue(nullptr, true, nullptr, nullptr): the value was changed in place; its stamp is raised.
  void TouchStamp() { ++fRecord.stamp; }
  // The token-form name inside the owner's pool; null for a name that is not pooled.
  const unsigned char* GetTokenString() const;

  const kelp::VString& GetName() const { return fName; }
  ChampVar* GetValue() { return &fRecord.value; }
  uint16_t GetAttributes() const { return fRecord.attributes; }
  void SetAttributes(uint16_t attributes) { fRecord.attributes = attributes; }
  uint32_t GetStamp() const { return fRecord.stamp; }
  int64_t GetNameOffset() const { return fNameOffset; }

 private:
  struct Record {
    uint16_t attributes;
    uint32_t stamp;
    ChampVar value;
  };
  VQ7Variable(VQ7Variables* table, const kelp::VString& name, int64_t nameOffset);

  VQ7Variables* fTable;  // borrowed: the owner
  kelp::VString fName;   // the name as text
  int64_t fNameOffset;   // of the token-form name in the owner's pool; -1 when not pooled
  Record fRecord;        // the attributes, the stamp and the value cell
};

class VQ7Variables : public kelp::IRefCountable {
 public:
  // An empty table; unicodePolicy says whether its texts are Unicode texts.
  explicit VQ7Variables(bool unicodePolicy);

  // Found: out receives a shallow copy of the value (handles and objects shared) with its reference
  // mark cleared, and the outputs that are given the variable's attributes. Not found: false, the flags
  // false, out undefined.
  bool GetValue(const kelp::VCollator* collator, const kelp::VString& name, ChampVar* out, bool* typeFrozen,
                bool* dimmed, uint32_t* stamp);
  // The value cell of the variable whose token-form name is exactly tokenName (length byte, UTF-8),
  // found through the hash alone; null when the hash has no such name (a temporary name, a name
  // written in another case: GetValue finds those by the collator).
  ChampVar* FindExactValue(const unsigned char* tokenName);
  VQ7Variable* FindExact(const unsigned char* tokenName);
  // SetValue and ReplaceValue on a variable of this table already found (FindExact).
  int32_t SetExistingValue(VQ7Variable* variable, const ChampVar* value, uint32_t options);
  int32_t ReplaceExistingValue(VQ7Variable* variable, const ChampVar* value);
  // The address of the variable's value cell, valid until the variable is removed; null when none.
  ChampVar* GetVariableAttributedValue(const kelp::VCollator* collator, const kelp::VString& name);
  // Stores value as the variable's value (created when missing) as options say; a null value changes
  // only the attributes and the stamp of an existing variable (-1 when it does not exist). 0 or a
  // value-model error (-2 a kind the variable refuses).
  int32_t SetValue(const kelp::VCollator* collator, const kelp::VString& name, const ChampVar* value, uint32_t options,
                   const bool* dimmed, const uint32_t* stamp);
  // Declares name of kind (with its declared length for strings): a new variable gets an empty value
  // of the kind; an existing one is converted to it; either way its type is frozen from then on. 0,
  // or -5 for a kind the table cannot declare (arrays, Unicode text without the Unicode policy).
  int32_t DefineVariable(const kelp::VCollator* collator, const kelp::VString& name, uint8_t kind,
                         int16_t declaredLength);
  // Stores value as the variable's new cell without freeing the previous payload and without
  // conversion: the caller passes back a value it read and changed, and keeps the old payload's care.
  int32_t ReplaceValue(const kelp::VCollator* collator, const kelp::VString& name, const ChampVar* value,
                       const bool* dimmed, const uint32_t* stamp);
  // Destroys every variable, keeping the storage for the variables to come (a frame's table given
  // to the next call); a removal like any other when there was a variable.
  void Clear();
  // Appends every name, in the table's order.
  void GetVariableNames(std::vector<kelp::VString>& names) const;
  // Removes and destroys every variable whose name begins with prefix by the collator's rule.
  void RemoveVariablesWithPrefix(const kelp::VCollator* collator, const kelp::VString& prefix);
  // Whether two values differ for the purpose of the stamp (texts, pictures, BLOBs, arrays, objects
  // and pointers always count as different).
  static bool IsDifferentCV(const ChampVar* a, const ChampVar* b);

  bool GetUnicodePolicy() const { return fUnicodePolicy; }
  // How many times variables were removed from the table: a caller that kept a variable's address
  // knows it still holds while this number has not moved.
  uint32_t GetRemovalCount() const { return fRemovals; }
  // The token-form name at offset in the name pool.
  const unsigned char* GetPooledName(int64_t offset) const;

 protected:
  ~VQ7Variables() override;

 private:
  struct Entries;
  VQ7Variable* _Find(const kelp::VCollator* collator, const kelp::VString& name, const unsigned char* tokenName,
                     size_t* position);
  VQ7Variable* _AddVariable(const kelp::VString& name, const unsigned char* tokenName, size_t position,
                            const ChampVar* value, const bool* dimmed, const uint32_t* stamp, bool typeFrozen);

  int32_t _SetExisting(VQ7Variable* variable, const ChampVar* value, uint32_t options, const bool* dimmed,
                       const uint32_t* stamp);

  Entries* fEntries = nullptr;  // the hash, the sorted vector and the name pool
  bool fUnicodePolicy;          // texts are Unicode texts (kind 33)
  uint32_t fRemovals = 0;       // raised by every removal of variables
};
