// VPreferences: a set of preferences (a value bag) with a change signal. Preferences without a file
// live in memory only; flushing them has nothing to write. Preferences over a file read it as an XML
// document whose element "preferences" is the bag, and write it back when flushed.
#pragma once

#include <string>

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vsignal.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VFile;
class VValueBag;

class VPreferences : public IRefCountable {
 public:
  // New empty preferences in memory (one reference for the caller).
  static VPreferences* Create();
  // Preferences over bag (retained): what is read and written through them is bag's.
  static VPreferences* CreateOver(VValueBag* bag);
  // Preferences over file (null: in memory), with the preferences of defaults (may be null or
  // missing) beneath them in GetDefaultBag. A missing file starts empty. A file that cannot be read
  // or parsed starts empty too; it is kept beside itself as "<name>.damaged" before it is first
  // written again, so that nothing of it is lost.
  static VPreferences* Create(const VFile* file, const VFile* defaults);
  // The program's default preferences of the extension: "default.<extension>" in the resources
  // folder, whether or not it exists (one reference for the caller); null without that folder.
  static VFile* RetainDefaultPreferencesFile(const VString& extension);
  // The defaults read from the defaults file: empty without one.
  const VValueBag* GetDefaultBag() const { return fDefaultBag.Get(); }
  // The file the preferences are written to; empty for preferences in memory.
  const VFilePath& GetFilePath() const { return fFilePath; }
  bool WasDamaged() const { return fDamaged; }

  VValueBag* GetBag() const { return fBag.Get(); }
  // Writes changed preferences to their file, when they have one (force: even when unchanged); true
  // when nothing was lost. A file that cannot be written (read-only, a full disk) answers false with
  // the error pushed, and the preferences stay as they are in memory.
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
  VRefPtr<VValueBag> fDefaultBag;
  VFilePath fFilePath;
  std::string fWritten;  // the preferences as last read from or written to the file
  bool fDamaged = false;
  VSignalT_0 fChangeSignal{1};
  int fFlushes = 0;
  mutable VCriticalSection fLock;
};

}  // namespace kelp
