// The lists of named sets and named selections, by name. A process keeps one of each; the host
// language root keeps the interprocess ones. Named selections and their list: named_selection.h.
#pragma once

#include <cstdint>

#include "data/named_selection.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"

class VNamedSetList : public kelp::IRefCountable {
 public:
  // shared: the list holds interprocess sets.
  explicit VNamedSetList(bool shared);
  bool IsShared() const { return fShared; }

 protected:
  ~VNamedSetList() override;

 private:
  bool fShared;
  kelp::VCriticalSection fLock;
};
