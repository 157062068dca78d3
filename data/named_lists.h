// The lists of named sets and named selections, by name. A process keeps one of each; the host
// language root keeps the interprocess ones. Named selections and their list: named_selection.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "data/named_selection.h"
#include "data/user_set.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"

// The named sets of one process, or of every process (the interprocess list, thread-safe: locked on
// every access, and every set it stores is made thread-safe). Names match with case and accents
// ignored. The stamp rises at every store and every delete call, found or not, so that a watcher adding
// the stamps of the lists notices any change.
class VNamedSetList : public kelp::VObject, public kelp::IRefCountable {
 public:
  explicit VNamedSetList(bool threadSafe);
  bool IsShared() const { return fLock != nullptr; }

  // The set of that name (a reference for the caller), or null.
  kelp::VRefPtr<VNamedSet> GetNamedSet(const kelp::VString& name) const;
  // Stores set under its own name, replacing any set of that name; null does nothing.
  void SetNamedSet(VNamedSet* set);
  // True when a set was removed.
  bool DeleteNamedSet(const kelp::VString& name);
  // The table of a server-side set as the server last reported it; 0 when none.
  int16_t GetServerSetTableNo(const kelp::VString& name) const;
  void SetServerSetTableNo(const kelp::VString& name, int16_t table);
  // Empties names, then appends the names of every set in order.
  void GetNames(std::vector<kelp::VString>& names) const;
  uint32_t GetStamp() const;

 protected:
  ~VNamedSetList() override;

 private:
  struct NameLess {
    bool operator()(const kelp::VString& a, const kelp::VString& b) const;
  };

  std::map<kelp::VString, kelp::VRefPtr<VNamedSet>, NameLess> fSets;
  std::map<kelp::VString, int16_t, NameLess> fServerTableNumbers;
  uint32_t fStamp = 0;
  std::unique_ptr<kelp::VCriticalSection> fLock;  // the interprocess list's only
};
