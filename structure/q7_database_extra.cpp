// The database's extra properties: the bags the engine keeps with the structure and with the data
// file, and what the structure's bag says of its source and compiled code.
#include "engine/strata_base.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/q7_database.h"
#include "structure/strata_bag_keys.h"

using kelp::VRefPtr;
using kelp::VValueBag;

// Returns the structure's bag as a retained reference that the caller must release, as every
// caller here does with Adopt, or null when the database has no base.
kelp::VValueBag* VQ7Database::RetainExtraProperties() const {
  CStrataBase* base = GetStrataBase();
  return base ? base->RetainExtraProperties() : nullptr;
}

// Never returns null: with no base, or no stored bag, it hands back a new empty bag.
// SetCompiledCodeStamps and SetStructJournalFlagEnabled can therefore edit the result without a
// check.
kelp::VValueBag* VQ7Database::CopyExtraProperties() const {
  auto bag = VRefPtr<VValueBag>::Adopt(RetainExtraProperties());
  return bag ? bag->Clone() : new VValueBag();
}

// Does nothing when there is no base or the bag is null, so a null bag cannot clear the stored
// one.
void VQ7Database::SetExtraProperties(kelp::VValueBag* bag) {
  if (CStrataBase* base = GetStrataBase(); base && bag) base->SetExtraProperties(bag);
}

kelp::VValueBag* VQ7Database::RetainDataFileExtraProperties() const {
  CStrataBase* base = GetStrataBase();
  return base ? base->RetainDataExtraProperties() : nullptr;
}

kelp::VValueBag* VQ7Database::CopyDataFileExtraProperties() const {
  auto bag = VRefPtr<VValueBag>::Adopt(RetainDataFileExtraProperties());
  return bag ? bag->Clone() : new VValueBag();
}

void VQ7Database::SetDataFileExtraProperties(kelp::VValueBag* bag) {
  if (CStrataBase* base = GetStrataBase(); base && bag) base->SetDataExtraProperties(bag);
}

// With no base the bag is null. The test's first case shows that a null bag reads as having source
// available.
bool VQ7Database::ContainsValidSourceCode() const {
  auto bag = VRefPtr<VValueBag>::Adopt(RetainExtraProperties());
  return StrataBagKeys::source_code_available.Get(bag.Get());
}

// Compiled code for arch is valid only when its stamp matches the source stamp. For example,
// source stamp 7 with 64-bit stamp 7 is valid, while a 32-bit stamp of 0 is not. An arch other
// than the two constants returns false.
bool VQ7Database::ContainsValidCompiledCode(int32_t arch) const {
  auto bag = VRefPtr<VValueBag>::Adopt(RetainExtraProperties());
  uint32_t stamp = 0;
  if (arch == kCompiledCode32) stamp = uint32_t(StrataBagKeys::intel_code_stamp.Get(bag.Get()));
  else if (arch == kCompiledCode64) stamp = uint32_t(StrataBagKeys::intel64_code_stamp.Get(bag.Get()));
  else return false;
  // The nonzero test stops a never-written stamp of 0 from matching a source stamp that is also 0.
  return stamp != 0 && stamp == uint32_t(StrataBagKeys::source_code_stamp.Get(bag.Get()));
}

uint32_t VQ7Database::GetSourceCodeStamp() const {
  auto bag = VRefPtr<VValueBag>::Adopt(RetainExtraProperties());
  return uint32_t(StrataBagKeys::source_code_stamp.Get(bag.Get()));
}

// Edits a copy and writes the whole bag back, so every other key survives. With both flags false
// the bag is rewritten unchanged.
void VQ7Database::SetCompiledCodeStamps(uint32_t stamp, bool for32, bool for64) {
  if (!GetStrataBase()) return;
  auto copy = VRefPtr<VValueBag>::Adopt(CopyExtraProperties());
  if (for32) StrataBagKeys::intel_code_stamp.Set(copy.Get(), kelp::sLONG(stamp));
  if (for64) StrataBagKeys::intel64_code_stamp.Set(copy.Get(), kelp::sLONG(stamp));
  SetExtraProperties(copy.Get());
}

// The bag may be null and so may mode. The result is 1 when no source is available, 2 when source
// and valid 64-bit code are both present, and 0 otherwise.
int32_t VQ7Database::GetDatabaseTypeFromBag(const kelp::VValueBag* bag, int32_t* mode) {
  // Only the 64-bit code counts: no other can run here.
  auto stamp64 = uint32_t(StrataBagKeys::intel64_code_stamp.Get(bag));
  bool valid = stamp64 != 0 && stamp64 == uint32_t(StrataBagKeys::source_code_stamp.Get(bag));
  bool source = StrataBagKeys::source_code_available.Get(bag);
  // Example: source available, source stamp 7 and 64-bit stamp 6 give valid false, so the type is
  // 0.
  int32_t type = !source ? 1 : valid ? 2 : 0;
  // Type 2 reports the stored last opening mode, type 1 always reports 1, and type 0 reports 0.
  if (mode) *mode = type == 2 ? StrataBagKeys::last_opening_mode.Get(bag) : type == 1 ? 1 : 0;
  return type;
}

int32_t VQ7Database::GetType(int32_t* mode) const {
  auto bag = VRefPtr<VValueBag>::Adopt(RetainExtraProperties());
  return GetDatabaseTypeFromBag(bag.Get(), mode);
}

bool VQ7Database::GetStructJournalFlagEnabled() const {
  auto bag = VRefPtr<VValueBag>::Adopt(RetainExtraProperties());
  const VValueBag* journal = bag ? bag->GetUniqueElement(StrataBagKeys::journal_file.GetName()) : nullptr;
  bool enabled = false;
  // The return value of GetBool is checked, so an element without the attribute reads as disabled
  // rather than as the default of the local.
  return journal && journal->GetBool(StrataBagKeys::journal_file_enabled.GetName(), enabled) && enabled;
}

void VQ7Database::SetStructJournalFlagEnabled(bool enabled) {
  if (!GetStrataBase()) return;
  auto copy = VRefPtr<VValueBag>::Adopt(CopyExtraProperties());
  // Passing true makes the element when it is missing and reuses it when it is present; the test
  // sees exactly one element after repeated sets.
  auto journal = VRefPtr<VValueBag>::Adopt(copy->RetainUniqueElement(StrataBagKeys::journal_file.GetName(), true));
  if (!journal) return;
  journal->SetAttribute(StrataBagKeys::journal_file_enabled.GetName(), enabled);
  SetExtraProperties(copy.Get());
}
