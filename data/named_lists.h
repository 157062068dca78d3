// The lists of named sets and named selections, by name. A process keeps one of each; the host
// language root keeps the interprocess ones. Their operations come with sets and selections.
#pragma once

#include <cstdint>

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

class VNamedSelectionList : public kelp::IRefCountable {
 public:
  VNamedSelectionList();
  int32_t GetCount() const { return fCount; }

 protected:
  ~VNamedSelectionList() override;

 private:
  int32_t fCount = 0;
  kelp::VCriticalSection fLock;
};
