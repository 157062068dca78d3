// VPreferences: a set of preferences (a value bag) with a change signal. Preferences without a file
// live in memory only; flushing them has nothing to write.
#pragma once

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vsignal.h"

namespace kelp {

class VValueBag;

class VPreferences : public IRefCountable {
 public:
  // New empty preferences in memory (one reference for the caller).
  static VPreferences* Create();
  // Preferences over bag (retained): what is read and written through them is bag's.
  static VPreferences* CreateOver(VValueBag* bag);

  VValueBag* GetBag() const { return fBag.Get(); }
  // Writes changed preferences to their file, when they have one; true when nothing was lost.
  bool Flush(bool force);
  // Tells the connected delegates that the preferences changed.
  void Changed() { fChangeSignal.Trigger(); }
  VSignalT_0& GetChangeSignal() { return fChangeSignal; }
  int CountFlushes() const { return fFlushes; }
  // Held by whoever reads or writes several keys that belong together; always taken before the lock
  // of an object that loads from the preferences.
  VCriticalSection& GetLock() const { return fLock; }

 protected:
  ~VPreferences() override;

 private:
  VPreferences();
  VRefPtr<VValueBag> fBag;
  VSignalT_0 fChangeSignal{1};
  int fFlushes = 0;
  mutable VCriticalSection fLock;
};

}  // namespace kelp
