// VQ7Database_dialq7: the database of the program's own dialogs (or of a plug-in's): its method and
// form lists come from the legacy resources of a resource chain, it runs interpreted code only, has no
// data or settings file, and loads the program's internal components. The application's instance is
// opened when the core application starts and lives until it quits; it also opens, read-only, the
// structure made from the dialogs' text sources the program ships (app/dialogs_structure.h), whose
// project methods and tips are then its own. A structure that is missing or damaged is reported and
// the instance opens without it.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "structure/q7_database.h"

class CStrataBase;
class VQ7LocalizationManager;
class VQ7Plugin;

class VQ7Database_dialq7 : public VQ7Database {
 public:
  // The application's instance on chain with the program's two localization managers (each may be
  // null): the instance (one reference), or null when its opening failed; the errors gathered while
  // opening are shown either way.
  static VQ7Database_dialq7* OpenForQ7(kelp::VResourceChain* chain, VQ7LocalizationManager* application,
                                       VQ7LocalizationManager* language);
  // A plug-in's instance on its resource chain and localization manager; null when it failed (no
  // report). The plug-in's path names it ("dialq7_" and the file or folder name).
  static VQ7Database_dialq7* OpenForPlugin(VQ7Plugin* plugin, kelp::VResourceChain* chain,
                                           VQ7LocalizationManager* localization, const kelp::VFilePath& pluginPath,
                                           bool unicode);

  bool IsDialQ7() const override { return true; }
  bool IsDialQ7ForPlugin() const override { return fPlugin != nullptr; }
  VQ7Database* GetHostDatabase() override { return this; }
  VQ7Database_application* GetHostDatabase_application() override;
  bool IsDebuggerAllowed(int32_t) const override { return false; }
  bool IsObjectVisible(uint32_t, int32_t, int32_t, VSecurityToken*) const override { return true; }
  // Its forms are not packed form records: never found (-5).
  int16_t LoadFormForRuntime(VStrataTableProxy*, int32_t, int32_t, VFormObjectList** out) override;
  // "dialq7", followed for a plug-in by "_" and its file or folder name; the identifier puts "/" first.
  void GetName(kelp::VString& outName, bool withoutExtension) const override;
  void GetID(kelp::VString& outID) const override;
  // The application's resources folder; for a plug-in whose path is a folder, its "Contents/Resources".
  kelp::VFolder* RetainResourcesFolder() const override;
  kelp::VResourceChain* GetResourceChain() const override { return fChain.Get(); }
  VQ7LocalizationManager* GetLocalizationManager() const override { return fLocalization.Get(); }
  bool _Init_Settings() override;

 protected:
  VQ7Database_dialq7(VQ7Plugin* plugin, kelp::VResourceChain* chain, VQ7LocalizationManager* localization,
                     const kelp::VFilePath& pluginPath, bool unicode);
  ~VQ7Database_dialq7() override;

 private:
  bool _Open();
  // The structure made from the shipped sources, opened read-only with its design resources; a
  // damaged one is reported and made again once. False (reported) when none could be had.
  bool _OpenDialogsStructure();
  bool _OpenStructureFile(const kelp::VFilePath& structure);

  VQ7Plugin* fPlugin;                                   // borrowed; null for the application's instance
  kelp::VFilePath fPluginPath;                          // empty for the application's instance
  bool fPluginUnicode;
  kelp::VRefPtr<kelp::VResourceChain> fChain;           // may be null
  kelp::VRefPtr<VQ7LocalizationManager> fLocalization;  // may be null
  kelp::VRefPtr<kelp::VIntlMgr> fIntl;                  // the opening task's settings, copied
  kelp::VRefPtr<CStrataBase> fBase;                     // the shipped structure, read-only; may be null
};

// The dialogs database of plug-in index (from 1) of the application database's plug-in list, opened
// (OpenForPlugin, on a resource chain of its own) and kept for the plug-in on the first request when
// create is set; null when there is no such plug-in, or it has none and create is not set, or it could
// not be opened.
VQ7Database* GetPluginDatabase(int32_t index, bool create);
// Lets go of the plug-ins' dialogs databases (the program's quit).
void ReleasePluginDatabases();
