// VQ7Database_component: a structure file that a host database loads from one of its component
// folders and runs beside its own code. It has its own engine base (opened read-only), design
// resources, settings, localization, method and form lists and language root (a child of the host's),
// shares the host's plug-ins, and runs in the host's processes through per-component language
// contexts. Its methods marked as shared are callable from the host; the host's shared methods and
// those of the other components are callable from it.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "structure/q7_database.h"

class CStrataBase;
class VQ7LocalizationManager;

class VQ7Database_component : public VQ7Database {
 public:
  // Opens structure as component number of host, loaded from the folder of kind: the component (one
  // reference) or null when any step of its opening failed.
  static VQ7Database_component* Open(VQ7Database* host, int32_t kind, kelp::VFile* structure, int32_t number);
  int32_t GetComponentNumber() const { return fNumber; }
  // The folder kind it was loaded from.
  int32_t GetComponentFolderKind() const { return fKind; }

  // ======== what a component answers of the database questions
  bool IsComponent() const override { return true; }
  VQ7Database* GetHostDatabase() override { return fHost; }
  VQ7Database_application* GetHostDatabase_application() override;
  VQ7Database* GetHostApplicationDatabase() override;
  bool IsDebuggerAllowed(int32_t) const override { return !IsCompiled(); }
  CStrataBase* GetStrataBase() const override { return fBase.Get(); }
  kelp::VFile* GetStructureFile() const override { return fStructureFile.Get(); }
  VQ7LocalizationManager* GetLocalizationManager() const override { return fLocalization.Get(); }
  // Its own project form or method of that name, else the host's shared one, else a shared one of
  // another component of the host.
  VFormInfo* RetainRunnableProjectFormInfo(const kelp::VString& name) const override;
  VMethodInfo_resource* RetainRunnableMethodInfo(const kelp::VString& name) const override;
  bool HasAtLeastOneRunnableMethod() const override;
  bool IsObjectVisible(uint32_t, int32_t, int32_t, VSecurityToken*) const override { return true; }
  // The structure file's name without its extension, whatever the flag; the identifier is the same.
  void GetName(kelp::VString& outName, bool withoutExtension) const override;
  void GetID(kelp::VString& outID) const override { GetName(outID, true); }
  bool _Init_Settings() override;

 protected:
  VQ7Database_component(VQ7Database* host, int32_t kind, kelp::VFile* structure, int32_t number);
  ~VQ7Database_component() override;

 private:
  bool _Open();
  bool _Init_Localization_Manager();
  bool _Init_LanguageRuntime();
  bool _Init_FormLists();

  VQ7Database* fHost;                             // borrowed: the host outlives its components
  int32_t fKind;                                  // the folder kind it was loaded from
  int32_t fNumber;                                // its position (from 1) in the host's list
  kelp::VRefPtr<kelp::VFile> fStructureFile;
  kelp::VRefPtr<CStrataBase> fBase;               // null until opened
  kelp::VRefPtr<VQ7LocalizationManager> fLocalization;  // null without localization folders
};

// ======== the components of a host database, in its component list (VQ7Database::GetNthComponent)
// Loads every component of the folder of that kind of host (RetainQ7Folder, not made): its structure
// files (interpreted "Q7B" or compiled "Q7C"), in name order, then one structure of each package
// folder ("q7base") there, the kind the host runs first (compiled for a host running compiled code),
// else the other. Nothing without the folder. False when some candidate was refused; each refusal
// is reported (shown at once, as the program shows errors) and the others load all the same.
bool _LoadComponents(VQ7Database* host, int32_t kind);
// Loads structure as the next component of host: true when loaded or skipped silently (the host's
// own structure or a loaded component's file; a component of that name from another folder kind,
// which stays), false when refused: a component of that name from the same folder kind ('q7cm' error
// 11, "db_name" the name), or one that does not open (the generic error -10510, "component_name" its
// file name, "path" its path, "reason" what stopped it). Components of the program's own folders
// (kinds 9 and 50) may act on their host from commands.
bool _LoadOneComponent(VQ7Database* host, int32_t kind, kelp::VFile* structure);
// The first component of host whose name equals name by the default text equality; null when none.
VQ7Database* GetComponent(const VQ7Database* host, const kelp::VString& name);
