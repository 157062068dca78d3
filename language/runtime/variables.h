// VQ7Variables: a table of named variables (the interprocess variables of a language root, the
// process variables of a language context, the locals of one method frame). Only the operations the
// interpreter calls are declared here; the table itself comes with the variable table's own code.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"

namespace kelp {
class VCollator;
class VString;
}  // namespace kelp
struct champvar_template;
using ChampVar = champvar_template;

// Options of SetValue.
enum : uint32_t {
  kSetValueTouchAlways = 1,  // raise the stamp even when the value is equal
  kSetValueTakePayload = 2,  // the table takes the value's payload; the caller must not dispose it
  kSetValueConvert = 4,      // convert the value into the variable's kind
  kSetValueConvertFlag = 8,  // passed on to the value conversion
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

 protected:
  ~VQ7Variables() override;

 private:
  struct Entries;
  Entries* fEntries = nullptr;  // the names and values, owned by the table's implementation
};
