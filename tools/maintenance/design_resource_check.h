// VPseudoResourceVerifyAndFixManager: the verification, and on request the repair, of the design
// resources a structure holds (method code, database and trigger methods, the picture library, users
// and groups, help tips, explorer folders, menu bars, choice lists, names of tables and fields), every
// finding written into the log of the data tool that runs it.
//
// A manager serves one run: made on the caller's stack, fCheckMethods set (false for a compiled
// structure), Verify or Repair called once. Verification writes no resource; a repair writes each
// change through the resource's own operations and leaves an owner as it was when a step fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class GenericDataTools;
class VQ7Database;
class VQ7Tokens;
namespace kelp {
class VFile;
}

// The menus and the picture library of a database as the check reads and repairs them. Both live
// above this floor (the application's menu list, the picture library): whoever holds them installs
// an implementation (SetDesignResourceCheckServices); without one, the two checks find nothing.
class IDesignResourceCheckServices {
 public:
  struct MenuItem {
    kelp::VString fTitle;
    int32_t fStandardAction = 0;
    bool fSeparator = false;
    int32_t fIconID = 0;            // a picture library number; 0 none
    kelp::VString fIconReference;   // the custom data "Q7_ItemIcon"
  };
  struct Menu {
    kelp::VString fName;
    std::vector<MenuItem> fItems;
  };
  struct MenuBar {
    kelp::VString fName;
    kelp::VString fPictureReference;
  };
  struct LibraryPicture {
    int32_t fNumber = 0;
    kelp::VString fName;
    bool fDeprecatedKind = false;  // a picture of a deprecated format
    int32_t fFormatCount = 1;
    bool fHasPDF = false;
    bool fHasEMF = false;
  };

  virtual ~IDesignResourceCheckServices() = default;
  // False when the database has no menu list.
  virtual bool GetMenus(VQ7Database* database, std::vector<MenuBar>& bars, std::vector<Menu>& menus) = 0;
  // Sets the standard action of item (from 1) of menu (from 1) in memory.
  virtual bool SetMenuItemStandardAction(VQ7Database* database, int32_t menu, int32_t item, int32_t action) = 0;
  // Stores the menus changed in memory; false when they could not be written.
  virtual bool SaveMenus(VQ7Database* database) = 0;
  // The pictures of the library that can be had.
  virtual void GetLibraryPictures(VQ7Database* database, std::vector<LibraryPicture>& out) = 0;
};
void SetDesignResourceCheckServices(IDesignResourceCheckServices* services);

// The database whose design resources a structure-alone tool checks: the application's database when
// its structure is that file, else one opened for tools by the installed opener (the application
// installs it; without it, none). Retained for the caller; null when none.
using StructureCheckDatabaseOpener = VQ7Database* (*)(kelp::VFile* structureFile, GenericDataTools* tool);
void SetStructureCheckDatabaseOpener(StructureCheckDatabaseOpener opener);
VQ7Database* RetainDatabaseForStructureCheck(kelp::VFile* structureFile, GenericDataTools* tool);

class VPseudoResourceVerifyAndFixManager : public kelp::VObject {
 public:
  struct DeprecatedPictInfo {
    kelp::VString fName;
    bool fSingleFormat = false;
    kelp::VString fPlatforms;  // "MAC", "WIN" or "MAC/WIN"
  };

  VPseudoResourceVerifyAndFixManager(VQ7Database* database, GenericDataTools* tool)
      : fCheckedDatabase(database), fLogTool(tool) {}
  ~VPseudoResourceVerifyAndFixManager() override = default;

  void Verify();
  void Repair();

  // Registers of the resources met so far: number to the name of the first owner.
  std::map<int32_t, kelp::VString> fMethodOwners;
  std::map<int32_t, kelp::VString> fFormOwners;
  std::map<int32_t, kelp::VString> fFormListOwners;
  std::map<int32_t, DeprecatedPictInfo> fDeprecatedLibraryPictures;
  VQ7Database* fCheckedDatabase;  // not retained
  GenericDataTools* fLogTool;     // not owned
  bool fCheckMethods = true;      // false for a compiled structure
  bool fRepairMode = false;

 private:
  void _DoJob();
  void _BeginProgression(int32_t group, int32_t number);
  void _CheckTableAndFieldNames();
  void _CheckDatabaseMethods();
  void _CheckTriggerMethods();
  void _CheckProjectMethods();
  void _CheckPictureLib();
  void _CheckForms();
  void _CheckUsersAndGroups();
  void _CheckTips();
  void _CheckExplorerFolders();
  void _CheckMenuBars();
  void _CheckEnums();
  void _CheckOrphansCCQ7();
  bool _CheckOneMethod(const kelp::VString& name, int32_t number, VQ7Tokens* tokens, bool& outShared,
                       int16_t& outError, bool checkName);
  void _RegisterCCQ7(int32_t number, const kelp::VString& owner, bool& outShared);
  bool _NewCCQ7(int32_t& outNumber, char** handle);
  bool _NewMissingCCQ7(int32_t number);
  // Gives a shared method a copy of its code (outNumber its new number) after _CheckOneMethod.
  bool _CopySharedCode(int32_t number, const kelp::VString& owner, int32_t& outNumber);
  // Checks the code number that a database method or a trigger holds under name; in repair mode,
  // shared code is given a copy and missing code is cleared, the new number stored through setID.
  void _CheckHeldMethod(const kelp::VString& name, int32_t number, const std::function<void(int32_t)>& setID);
  bool _IsPictureLibPictureDeprecated(int32_t number, DeprecatedPictInfo& out) const;
  // An error under the dot syntax, a warning otherwise.
  void _ReportNameProblem(int32_t group, int32_t number, const kelp::VString& name, const kelp::VString& name2);
};

// Whether picture is deprecated, as the check counts it: a single format of a deprecated kind, or one
// missing the formats of a platform (platforms: "MAC" without PDF, "WIN" without EMF).
bool IsDeprecatedLibraryPicture(const IDesignResourceCheckServices::LibraryPicture& picture, bool& outSingle,
                                kelp::VString& outPlatforms);
