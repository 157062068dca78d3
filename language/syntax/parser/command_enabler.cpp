// ACommandEnabler: what restricted formulas may call.
#include "language/syntax/parser/command_enabler.h"

#include <atomic>

#include "structure/q7_database.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vvalue_bag.h"

namespace {

// Process-wide switches read by the static bypass check from any thread, hence atomic; the method
// collections are guarded by fMutex instead.
std::atomic<bool> sFullLists{false};
std::atomic<bool> sNoFilteringForDesigners{false};

bool HasWildcard(const kelp::VString& name) { return name.FindUniChar(kelp::VCollator::kWildChar) >= 0; }

}  // namespace

// Built once, on first call; the constructor copies it into a set, so IsCmdEnabled is a lookup
// instead of a scan of this list.
const std::vector<int32_t>& ACommandEnabler::GetBuiltInCommands() {
  // Text, dates and times, numbers, statistics, record numbers, printing and JSON functions.
  static const std::vector<int32_t> sCommands = {
      215, 214, 34,  90,  10,  91,  360, 231, 520, 16,  519, 463, 13,   14,   11,   15,   234,  233,  12,  232,
      464, 393, 25,  23,  24,  114, 180, 102, 33,  179, 178, 459, 458,  243,  244,  99,   94,   9,    8,   98,
      95,  20,  18,  21,  22,  17,  19,  676, 100, 539, 26,  28,  27,   3,    4,    2,    1,    356,  101, 275,
      97,  524, 955, 1217, 1218, 1224, 1230, 1231, 1297};
  return sCommands;
}

ACommandEnabler::ACommandEnabler() : fEnabledCommands(GetBuiltInCommands().begin(), GetBuiltInCommands().end()) {}

ACommandEnabler* ACommandEnabler::GetEnabler() {
  // Made on first call and never deleted, so the pointer stays valid for the whole process.
  static ACommandEnabler* sEnabler = new ACommandEnabler();
  return sEnabler;
}

void ACommandEnabler::UpdateFromSettings(const kelp::VValueBag* preferences) {
  if (!preferences) return;
  bool on = false;
  // A switch changes only when GetBool answers true; a key it does not find leaves the switch as
  // it was.
  if (preferences->GetBool(kelp::VString("formula_editor_with_full_lists"), on)) sFullLists = on;
  if (preferences->GetBool(kelp::VString("disable_formula_editor_filtering"), on)) sNoFilteringForDesigners = on;
}

void ACommandEnabler::SetFullLists(bool on) { sFullLists = on; }
void ACommandEnabler::SetNoFilteringForDesigners(bool on) { sNoFilteringForDesigners = on; }

bool ACommandEnabler::CanBypassCommandEnabler() {
  if (!VQ7Database::GetApplicationDatabase() || sFullLists) return true;
  // With the no-filtering switch on, everything is open to any user kind other than the plain
  // user.
  return sNoFilteringForDesigners && GetQ7CurrentUserKind() != EQ7UserKind::kPlainUser;
}

bool ACommandEnabler::IsCmdEnabled(int32_t number) const {
  return CanBypassCommandEnabler() || fEnabledCommands.count(number) != 0;
}

bool ACommandEnabler::IsMethodEnabled(const kelp::VString& name) const {
  if (CanBypassCommandEnabler()) return true;
  // The bypass check comes before the lock, so unfiltered callers never wait; patterns are tried
  // before exact names, with the current collator.
  std::lock_guard<std::mutex> lock(fMutex);
  const kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  for (const kelp::VString& pattern : fAllowedPatterns)
    if (collator->EqualString_Like(name, pattern, false)) return true;
  return fAllowedMethods.count(name) != 0;
}

void ACommandEnabler::SetAllowedMethods(const std::vector<kelp::VString>& names) {
  std::lock_guard<std::mutex> lock(fMutex);
  // Both collections are emptied and refilled under one lock, so a reader never sees old and new
  // entries mixed.
  fAllowedMethods.clear();
  fAllowedPatterns.clear();
  for (const kelp::VString& name : names) {
    if (HasWildcard(name)) {
      fAllowedPatterns.push_back(name);
    } else {
      fAllowedMethods.insert(name);
    }
  }
}

void ACommandEnabler::GetAllowedMethods(std::vector<kelp::VString>& out) const {
  std::lock_guard<std::mutex> lock(fMutex);
  out.assign(fAllowedMethods.begin(), fAllowedMethods.end());
  out.insert(out.end(), fAllowedPatterns.begin(), fAllowedPatterns.end());
}
