// Style sheets: named font settings that form objects refer to by number. A style sheet holds a font
// name (or a special font), a size and a face for each of four platforms; the platform this system
// draws with is the first (3). Each database keeps its set in one design resource, 'StlN' 128, the
// stream form of a bag with one "stylesheet" element per sheet; older databases carry the fixed
// layout 'Stlx', which is read and converted.
//
// Sheets never change once registered: every change registers a new sheet that replaces the one of
// its id, so a caller holding a sheet keeps what it saw.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_bag.h"

class VQ7Database;
class VQ7UserLock;
namespace kelp {
class VFont;
class VGraphicContext;
class VWindow;
}

constexpr uint32_t kStyleSheetsResType = 0x53746C4E;     // 'StlN'
constexpr int32_t kStyleSheetsResID = 128;
constexpr uint32_t kOldStyleSheetsResType = 0x53746C78;  // 'Stlx'

class VStyleSheet : public kelp::VObject, public kelp::IRefCountable {
 public:
  enum StyleSheetPlatform : int {
    kWin2000 = 2,
    kMacOSX = 3,
    kWinXP = 4,
    kWinVista = 5,
  };

  // A sheet with the default settings of every platform.
  static VStyleSheet* Create(int id, const kelp::VString& name);
  static VStyleSheet* Create(int id, const class VStyleSheet_mutable& settings);
  // Reads one "stylesheet" element.
  static VStyleSheet* CreateFromBag_v11(const kelp::VValueBag& bag);
  // Same id and platform settings (shared), another name.
  VStyleSheet* CloneWithNewName(const kelp::VString& name) const;
  // Writes name, id and the four platform elements (empty bags for platforms without settings).
  void SaveToBag(kelp::VValueBag& bag);

  int GetID() const { return fID; }
  const kelp::VString& GetName() const { return fName; }

  void GetFontNameForPlatform(StyleSheetPlatform platform, kelp::VString* out);
  uint8_t GetSizeForPlatform(StyleSheetPlatform platform);
  uint8_t GetFaceForPlatform(StyleSheetPlatform platform);
  int16_t GetSpecialFontIdForPlatform(StyleSheetPlatform platform);
  void GetFontNameForThisPlatform(kelp::VString* out) { GetFontNameForPlatform(GetCurrentPlatform(), out); }
  // Computed once per sheet.
  uint8_t GetSizeForThisPlatform();
  uint8_t GetFaceForThisPlatform();

  static StyleSheetPlatform GetCurrentPlatform() { return kMacOSX; }
  // The names of the application font and of the system font, computed once.
  static const kelp::VString& GetApplicationFontStr();
  static const kelp::VString& GetSystemFontStr();

 protected:
  ~VStyleSheet() override;

 private:
  VStyleSheet(int id, const kelp::VString& name);
  // The bag of a platform, made empty on the first question when the sheet has none; null for a
  // value that names no platform.
  kelp::VValueBag* _GetRelevantPlatformBag(StyleSheetPlatform platform);

  kelp::VString fName;
  int fID;
  uint8_t fFace = 0;
  bool fFaceComputed = false;
  uint16_t fSize = 0;
  bool fSizeComputed = false;
  kelp::VValueBag* fBags[4] = {nullptr, nullptr, nullptr, nullptr};  // Mac OS X, XP, 2000, Vista; retained
};

// Steps to the next platform value (callers loop from 2 to 5).
VStyleSheet::StyleSheetPlatform& operator++(VStyleSheet::StyleSheetPlatform& platform);

// The editable settings handed to a manager.
class VStyleSheet_mutable : public kelp::VObject {
 public:
  VStyleSheet_mutable();
  ~VStyleSheet_mutable() override;
  VStyleSheet_mutable(const VStyleSheet_mutable&) = delete;
  VStyleSheet_mutable& operator=(const VStyleSheet_mutable&) = delete;

  void SetName(const kelp::VString& name) { fName = name; }
  const kelp::VString& GetName() const { return fName; }
  // Without nameAsIs, the names of the application and system fonts become their special ids.
  void SetPlatformInfo(VStyleSheet::StyleSheetPlatform platform, const kelp::VString& fontName, int size, int face,
                       bool nameAsIs);
  void SetPlatformInfoSpecialFont(VStyleSheet::StyleSheetPlatform platform, short specialFontId, int size, int face);
  // The bag of a platform (null for a value that names none).
  const kelp::VValueBag* GetPlatformBag(VStyleSheet::StyleSheetPlatform platform) const;

 private:
  kelp::VValueBag* Bag(VStyleSheet::StyleSheetPlatform platform) const;
  kelp::VString fName;
  kelp::VValueBag* fBags[4];  // Mac OS X, XP, 2000, Vista; owned
};

class VStyleSheetManager : public kelp::VObject {
 public:
  ~VStyleSheetManager() override;

  virtual VQ7Database* GetDatabase() const = 0;
  virtual bool Reload() = 0;
  virtual bool RepairMissingStyleSheet(int id);

  // Borrowed: the manager keeps the sheet while it is registered.
  VStyleSheet* GetStyleSheetById(int id) const;
  // The first sheet of that name in name order (letter case and accents not significant), or null.
  VStyleSheet* GetStyleSheetByName(const kelp::VString& name) const;
  bool FindStyleId(int id) const { return fByID.count(id) != 0; }
  void GetOrderedStyleSheets(std::vector<kelp::VRefPtr<VStyleSheet>>& out) const { out = fByName; }
  void GetOrderedStyleNames(std::set<kelp::VString>& out);
  // The settings of this platform; false (empty name, size 12, face 0) for -1 or an id no sheet has.
  bool GetStyleInfo(int id, kelp::VString& fontName, short* size, short* face);
  // The font of a sheet for drawing and measuring (a new reference): its font, size and face (face
  // added) at 72 dots per inch, the size times scale unless scale is 0. An id no sheet has asks for
  // the default font at 12 points.
  kelp::VFont* RetainVFont(int id, unsigned int face, double scale);
  // Sets the font of a sheet on gc, at the context's own font scale.
  void SetupStyle(kelp::VGraphicContext& gc, int id, unsigned int face);
  // The height of a line of text in the sheet's font, measured in whole pixels in gc (a measuring
  // context when null); 12 when there is no font.
  int16_t GetStyleSheetHeight(int id, kelp::VGraphicContext* gc);
  void LoadFromBag(const kelp::VValueBag& bag);
  void SaveToBag(kelp::VValueBag& bag) const;
  // Takes the design lock of the style sheets of the manager's database.
  VQ7UserLock* Lock(const kelp::VWindow* window, VQ7UserLock* lock);

  bool _RegisterStyleSheet(VStyleSheet* sheet);
  void _RemoveFromMapByName(int id);
  int _FetchNewID() const;

 protected:
  std::map<int, kelp::VRefPtr<VStyleSheet>> fByID;
  std::vector<kelp::VRefPtr<VStyleSheet>> fByName;
};

// The manager of a database, whose set lives in its design resources.
class VStyleSheetManager_resource : public VStyleSheetManager {
 public:
  // database may be null (a conversion).
  explicit VStyleSheetManager_resource(VQ7Database* database) : fDatabase(database) {}

  VQ7Database* GetDatabase() const override { return fDatabase; }
  bool Reload() override;
  bool RepairMissingStyleSheet(int id) override;

  // From 'StlN' 128 of the database's resources; a database without sheets gets the default one.
  bool InitFromPseudoResource();
  // From the resource chain (dialog databases): 'StlN', else the older 'Stlx', numbered baseID
  // rounded down to a multiple of 3000.
  bool InitFromResource(short baseID);
  // From an older 'Stlx' handle (host order); ids met twice are renumbered, in the handle too.
  bool InitFromOldHandle(char** handle);
  bool SaveToPseudoResource();

  bool CreateDefaultStyleSheet();
  bool AddStyleSheet(const VStyleSheet_mutable& settings, int* outID);
  bool UpdateStyleSheet(int id, const VStyleSheet_mutable& settings);
  bool RenameStyleSheet(int id, const kelp::VString& name);
  // Not saved: the caller saves.
  void DeleteOneStyleSheet(int id);
  // Not saved; the caller's reference.
  VStyleSheet* CreateAndRetainNewStyleSheet(const kelp::VString& name);

  // Byte swap of an older 'Stlx' resource; toNative: it arrives in the other order.
  static void SwapStyleSheets(bool toNative, int size, void* data);

 private:
  VQ7Database* fDatabase;  // not owned
};
