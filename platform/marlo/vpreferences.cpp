// Preferences held in memory, or over an XML file read at creation and written when flushed.
#include "platform/marlo/vpreferences.h"

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vxml_bag.h"

namespace kelp {

namespace {

const VString kElement("preferences");

// The bag of file's "preferences" document into bag; false when the file exists but cannot be read
// or parsed (bag is then empty). A missing file is not damaged.
bool ReadPreferencesFile(const VFile& file, VValueBag& bag, std::string& bytes) {
  if (!file.Exists()) return true;
  StErrorContextInstaller quiet(false);
  if (file.GetContent(bytes) != VE_OK) return false;
  return LoadBagFromXML(bytes, file.GetPath().GetPath(), kElement, bag) == VE_OK;
}

}  // namespace

VPreferences::VPreferences()
    : fBag(VRefPtr<VValueBag>::Adopt(new VValueBag())), fDefaultBag(VRefPtr<VValueBag>::Adopt(new VValueBag())) {}

VPreferences::~VPreferences() = default;

VPreferences* VPreferences::Create() { return new VPreferences(); }

VPreferences* VPreferences::CreateOver(VValueBag* bag) {
  auto* preferences = new VPreferences();
  if (bag) preferences->fBag = VRefPtr<VValueBag>(bag);
  return preferences;
}

VPreferences* VPreferences::Create(const VFile* file, const VFile* defaults) {
  auto* preferences = new VPreferences();
  if (defaults) {
    std::string ignored;
    ReadPreferencesFile(*defaults, *preferences->fDefaultBag, ignored);
  }
  if (file) {
    preferences->fFilePath = file->GetPath();
    std::string bytes;
    if (ReadPreferencesFile(*file, *preferences->fBag, bytes)) {
      // What the file holds as this layer writes it: preferences left unchanged are not written.
      preferences->fWritten = WriteBagToXML(*preferences->fBag, kElement);
    } else {
      preferences->fDamaged = true;
    }
  }
  return preferences;
}

VFile* VPreferences::RetainDefaultPreferencesFile(const VString& extension) {
  VProcess* process = VProcess::Get();
  VFolder* folder = process ? process->RetainFolder(MakeOsType("RSRC")) : nullptr;
  if (!folder) return nullptr;
  VFilePath path = folder->GetPath();
  folder->Release();
  if (!path.ToSubFile(VString("default.") + extension)) return nullptr;
  return new VFile(path);
}

bool VPreferences::Flush(bool force) {
  ++fFlushes;
  if (fFilePath.IsEmpty()) return true;  // nothing is pending without a file
  std::string bytes;
  {
    StLocker locker(fLock);
    bytes = WriteBagToXML(*fBag, kElement);
  }
  if (!force && !fDamaged && bytes == fWritten) return true;
  auto file = VRefPtr<VFile>::Adopt(new VFile(fFilePath));
  if (fDamaged && file->Exists()) {
    VFilePath kept = fFilePath;
    VString name;
    fFilePath.GetName(name);
    auto old = VRefPtr<VFile>::Adopt(
        kept.ToParent() && kept.ToSubFile(name + VString(".damaged")) ? new VFile(kept) : nullptr);
    if (old) {
      StErrorContextInstaller quiet(false);
      old->Delete();
    }
    if (!old || file->CopyTo(old->GetPath()) != VE_OK) return false;
  }
  if (file->SetContent(bytes) != VE_OK) return false;
  fWritten = bytes;
  fDamaged = false;
  return true;
}

}  // namespace kelp
