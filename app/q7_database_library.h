// VQ7Database_Library: a structure file opened only for its design objects (tables and their forms,
// project methods and forms, style sheets, choice lists, database methods), without data, language
// root or components: the object library of the form editor and the compile command's other
// structure. It keeps its own table proxies, and completes the structure's parameters record and
// form lists when they are missing (when the structure could be opened for writing).
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "structure/q7_database.h"

class VQ7LocalizationManager;

class VQ7Database_Library : public VQ7Database {
 public:
  // Opens structure: for writing first unless readOnly (the engine's refusals of that attempt are
  // dropped), else read-only. The library (one reference) or null when any step failed.
  static VQ7Database_Library* Open(kelp::VFile* structure, bool readOnly);

  VQ7LocalizationManager* GetLocalizationManager() const override { return fLocalization.Get(); }
  bool IsObjectVisible(uint32_t, int32_t, int32_t, VSecurityToken*) const override { return true; }
  // The structure file's name, without its extension when asked; the identifier keeps it.
  void GetName(kelp::VString& outName, bool withoutExtension) const override;
  void GetID(kelp::VString& outID) const override { GetName(outID, false); }
  bool _Init_Settings() override;

 protected:
  explicit VQ7Database_Library(kelp::VFile* structure);
  ~VQ7Database_Library() override;

 private:
  bool _Open(bool readOnly);
  bool _Init_Param();
  bool _Init_CritHandles();
  bool _Init_FormLists();

  kelp::VRefPtr<kelp::VFile> fStructure;
  kelp::VRefPtr<VQ7LocalizationManager> fLocalization;
};
