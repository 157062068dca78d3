// ACommandEnabler: the commands and project methods that formulas typed by users may call. One shared
// instance holds the built-in list of enabled commands, the allowed method names and patterns, and
// two switches read from the preferences: full lists for everyone, and no filtering for the
// Administrator and the Designer.
#pragma once

#include <mutex>
#include <set>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VValueBag;
}

struct VExactNameLess {
  bool operator()(const kelp::VString& a, const kelp::VString& b) const { return a.CompareTo(b, kelp::CompareOptions::Strict) < 0; }
};

class ACommandEnabler : public kelp::VObject {
 public:
  ACommandEnabler();

  // The shared instance, made on first use.
  static ACommandEnabler* GetEnabler();

  // Reads the user setting "formula_editor_with_full_lists" and the developer setting
  // "disable_formula_editor_filtering" (booleans at the top of preferences); null changes nothing.
  // The switches are process-wide.
  static void UpdateFromSettings(const kelp::VValueBag* preferences);
  static void SetFullLists(bool on);
  static void SetNoFilteringForDesigners(bool on);

  // True when no application database is open, when the full-lists switch is on, or when the
  // no-filtering switch is on and the current user is the Administrator or the Designer.
  static bool CanBypassCommandEnabler();
  bool IsCmdEnabled(int32_t number) const;
  // The name matches an allowed pattern (wildcard "@", case ignored) or is an allowed name.
  bool IsMethodEnabled(const kelp::VString& name) const;
  // Replaces the allowed methods: names holding the wildcard become patterns, the others exact names.
  void SetAllowedMethods(const std::vector<kelp::VString>& names);
  // The exact names in order, then the patterns in the order given.
  void GetAllowedMethods(std::vector<kelp::VString>& out) const;

  // The built-in enabled commands.
  static const std::vector<int32_t>& GetBuiltInCommands();

 private:
  std::set<int32_t> fEnabledCommands;
  mutable std::mutex fMutex;  // guards the two method collections
  std::set<kelp::VString, VExactNameLess> fAllowedMethods;
  std::vector<kelp::VString> fAllowedPatterns;
};
