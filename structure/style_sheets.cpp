// Style sheets and their managers.
#include "core/binary/byte_swap.h"
#include "structure/style_sheets.h"

#include <algorithm>
#include <cstring>

#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "core/text/mac_text.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vstream.h"
#include "platform/os/vresource_chain.h"
#include "platform/pigmo/vfont.h"
#include "platform/pigmo/vgraphic_context.h"
#include "platform/vistra/vfont_mgr.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/user_lock.h"

using kelp::VString;
using kelp::VValueBag;
using kelp::sLONG;

namespace {

// The attribute names of a platform bag, then the element and attribute names of a saved sheet.
const VString kFontName("fontname");
const VString kSpecialFontID("specialfontid");
const VString kFace("face");
const VString kSize("size");
const VString kSheetElement("stylesheet");
const VString kNameKey("name");
const VString kIDKey("id");

// Stored in "specialfontid": 0 means the font name counts, and any negative value is a special
// font. GetFontNameForPlatform maps -3 to the application font and every other negative value to
// the system font.
constexpr int16_t kApplicationFontID = -3;
constexpr int16_t kSystemFontID = -2;

// The platforms in the order of a sheet's bags, with their element names and default keys.
struct PlatformRow {
  VStyleSheet::StyleSheetPlatform platform;
  const char* element;
  const char* fontKey;
  const char* sizeKey;
};
// The row order is the index into fBags, so Mac OS X sits at 0 even though its enum value is 3.
const PlatformRow kPlatforms[4] = {
    {VStyleSheet::kMacOSX, "info_OSX", "k_Default_OSX_Font", "k_Default_OSX_Size"},
    {VStyleSheet::kWinXP, "info_XP", "k_Default_WXP_Font", "k_Default_WXP_Size"},
    {VStyleSheet::kWin2000, "info_Win2000", "k_Default_W2K_Font", "k_Default_W2K_Size"},
    {VStyleSheet::kWinVista, "info_WinVista", "k_Default_WinVista_Font", "k_Default_WinVista_Size"},
};

// The index of a platform's bag, or -1.
int Slot(VStyleSheet::StyleSheetPlatform platform) {
  // For example, kWin2000 (2) gives 2 and kMacOSX (3) gives 0, while 6, past kWinVista, gives -1.
  for (int k = 0; k < 4; ++k)
    if (kPlatforms[k].platform == platform) return k;
  return -1;
}

// 0 when bag is null.
sLONG LongOf(const VValueBag* bag, const VString& key) {
  sLONG value = 0;
  if (bag) bag->GetLong(key, value);
  return value;
}

// Toolbox comparison with the accents flag off: neither case nor accents count.
int Compare(const VString& a, const VString& b) { return a.CompareTo(b, kelp::CompareOptions::Insensitive); }

// The size of a default sheet: the decimal number at the start of the localized text (at most 32 bytes
// of its UTF-8 form), 0 when it starts with no digit.
int DefaultSize(const char* key) {
  // The fallback "12" is the default argument handed to gs, and only the first 32 bytes are
  // parsed.
  std::string text = gs(VString(key), "12").ToUTF8().substr(0, 32);
  int size = 0;
  for (char c : text) {
    // Parsing stops at the first non-digit, and once the value passes 100000 no more digits are
    // taken, which keeps the result at most 1000009. For example, "12pt" gives 12 and "pt" gives
    // 0.
    if (c < '0' || c > '9' || size > 100000) break;
    size = size * 10 + (c - '0');
  }
  return size;
}

// One platform's settings, the older fixed layout: a 68-byte record.
void ReadOldRecord(uint8_t* record, VStyleSheet_mutable& settings, VStyleSheet::StyleSheetPlatform platform) {
  // Layout: byte 0 is the name length, or a special font id when its top bit is set; bytes 1 to 65
  // hold the name; byte 66 is the size and byte 67 the face.
  const uint8_t length = record[0];
  const int size = record[66];
  const int face = record[67];
  if (length & 0x80) {
    // The length byte is read as a signed byte, so 0xFD becomes the special id -3.
    settings.SetPlatformInfoSpecialFont(platform, short(int8_t(length)), size, face);
    return;
  }
  // The name is cut at 65 bytes and at its first zero byte; in that case the record's own length
  // byte is rewritten in the caller's buffer.
  int used = std::min<int>(length, 65);
  const void* zero = std::memchr(record + 1, 0, size_t(used));
  if (zero) {
    used = int(static_cast<const uint8_t*>(zero) - (record + 1));
    record[0] = uint8_t(used);
  }
  VString name;
  MacStringToVString(reinterpret_cast<const char*>(record + 1), used, name);
  // nameAsIs keeps a name that happens to match the application or system font as a plain name
  // instead of a special id.
  settings.SetPlatformInfo(platform, name, size, face, true);
}

// Reverses the byte order of the 16-bit value at p, in place.
void Swap16At(uint8_t* p) { std::swap(p[0], p[1]); }

// 376 bytes is a 36-byte entry header (name with its length byte in bytes 0 to 31, id at 32,
// record count at 34) followed by five 68-byte records.
constexpr int kOldEntry = 376;
constexpr int kOldestEntry = 238;
constexpr int kOldRecord = 68;

}  // namespace

// ------------------------------------------------------------------------------------------------
// VStyleSheet

VStyleSheet::StyleSheetPlatform& operator++(VStyleSheet::StyleSheetPlatform& platform) {
  // No wrapping or range check: stepping past kWinVista gives 6, which Slot answers with -1.
  platform = VStyleSheet::StyleSheetPlatform(int(platform) + 1);
  return platform;
}

VStyleSheet::VStyleSheet(int id, const VString& name) : fName(name), fID(id) {}

// Bags may be shared with clones made by CloneWithNewName, which retain them, so each sheet
// releases only its own references.
VStyleSheet::~VStyleSheet() {
  for (VValueBag* bag : fBags)
    if (bag) bag->Release();
}

VStyleSheet* VStyleSheet::Create(int id, const VString& name) {
  auto* sheet = new VStyleSheet(id, name);
  for (int k = 0; k < 4; ++k) {
    VValueBag* bag = new VValueBag();
    // Each platform gets its localized default font (the gs default "DejaVu Sans"), no special
    // font, face 0 and the localized default size.
    bag->SetAttribute(kFontName, gs(VString(kPlatforms[k].fontKey), "DejaVu Sans"));
    bag->SetAttribute(kSpecialFontID, sLONG(0));
    bag->SetAttribute(kFace, sLONG(0));
    bag->SetAttribute(kSize, sLONG(DefaultSize(kPlatforms[k].sizeKey)));
    sheet->fBags[k] = bag;
  }
  return sheet;
}

VStyleSheet* VStyleSheet::Create(int id, const VStyleSheet_mutable& settings) {
  auto* sheet = new VStyleSheet(id, settings.GetName());
  for (int k = 0; k < 4; ++k) {
    const VValueBag* bag = settings.GetPlatformBag(kPlatforms[k].platform);
    // The bags are cloned, so later edits to settings never reach the registered sheet.
    sheet->fBags[k] = bag ? bag->Clone() : nullptr;
  }
  return sheet;
}

VStyleSheet* VStyleSheet::CreateFromBag_v11(const VValueBag& bag) {
  VString name;
  bag.GetString(kNameKey, name);
  // A missing "id" attribute gives id 0. A missing platform element leaves a null bag, which
  // _GetRelevantPlatformBag later replaces with an empty one.
  auto* sheet = new VStyleSheet(int(LongOf(&bag, kIDKey)), name);
  for (int k = 0; k < 4; ++k) {
    const VValueBag* platform = bag.GetUniqueElement(VString(kPlatforms[k].element));
    sheet->fBags[k] = platform ? platform->Clone() : nullptr;
  }
  return sheet;
}

VStyleSheet* VStyleSheet::CloneWithNewName(const VString& name) const {
  auto* sheet = new VStyleSheet(fID, name);
  sheet->fFace = fFace;
  sheet->fFaceComputed = fFaceComputed;
  sheet->fSize = fSize;
  sheet->fSizeComputed = fSizeComputed;
  for (int k = 0; k < 4; ++k) {
    // The bags are shared, each retained once more instead of copied, and the cached face and size
    // carry over.
    sheet->fBags[k] = fBags[k];
    if (fBags[k]) fBags[k]->Retain();
  }
  return sheet;
}

void VStyleSheet::SaveToBag(VValueBag& bag) {
  bag.SetAttribute(kNameKey, fName);
  bag.SetAttribute(kIDKey, sLONG(fID));
  for (int k = 0; k < 4; ++k) {
    // A platform without a bag is written as an empty element, so every saved sheet has all four
    // elements.
    VValueBag* platform = fBags[k] ? fBags[k]->Clone() : new VValueBag();
    bag.AddElement(VString(kPlatforms[k].element), platform);
    platform->Release();
  }
}

VValueBag* VStyleSheet::_GetRelevantPlatformBag(StyleSheetPlatform platform) {
  const int k = Slot(platform);
  if (k < 0) return nullptr;
  // This makes even the getters modify the sheet: a null bag becomes an empty one on the first
  // question.
  if (!fBags[k]) fBags[k] = new VValueBag();
  return fBags[k];
}

void VStyleSheet::GetFontNameForPlatform(StyleSheetPlatform platform, VString* out) {
  if (!out) return;
  out->Clear();
  VValueBag* bag = _GetRelevantPlatformBag(platform);
  // An empty bag reads as special id 0, so the name comes from "fontname", and it stays empty when
  // that attribute is absent.
  const int16_t special = int16_t(LongOf(bag, kSpecialFontID));
  if (special < 0) {
    *out = special == kApplicationFontID ? GetApplicationFontStr() : GetSystemFontStr();
    return;
  }
  if (bag) bag->GetString(kFontName, *out);
}

uint8_t VStyleSheet::GetSizeForPlatform(StyleSheetPlatform platform) {
  // The stored size is cut to 8 bits: 300 comes back as 44.
  return uint8_t(LongOf(_GetRelevantPlatformBag(platform), kSize));
}

uint8_t VStyleSheet::GetFaceForPlatform(StyleSheetPlatform platform) {
  return uint8_t(LongOf(_GetRelevantPlatformBag(platform), kFace));
}

int16_t VStyleSheet::GetSpecialFontIdForPlatform(StyleSheetPlatform platform) {
  return int16_t(LongOf(_GetRelevantPlatformBag(platform), kSpecialFontID));
}

uint8_t VStyleSheet::GetSizeForThisPlatform() {
  // The cache is never reset.
  if (!fSizeComputed) {
    fSize = GetSizeForPlatform(GetCurrentPlatform());
    fSizeComputed = true;
  }
  return uint8_t(fSize);
}

uint8_t VStyleSheet::GetFaceForThisPlatform() {
  if (!fFaceComputed) {
    fFace = GetFaceForPlatform(GetCurrentPlatform());
    fFaceComputed = true;
  }
  return fFace;
}

const VString& VStyleSheet::GetApplicationFontStr() {
  // String 2 of the group of this platform (805 plus three times its index, 1).
  static const VString name = [] {
    VString text;
    // The string is fetched once per process; a failed lookup or an empty string falls back to
    // "DejaVu Sans".
    if (!gs(text, 808, 2) || text.IsEmpty()) text = VString("DejaVu Sans");
    return text;
  }();
  return name;
}

const VString& VStyleSheet::GetSystemFontStr() {
  static const VString name = kelp::VFontMgr::LocalizeFontName(VString("System Font"));
  return name;
}

// ------------------------------------------------------------------------------------------------
// VStyleSheet_mutable

VStyleSheet_mutable::VStyleSheet_mutable() {
  // Every platform has a bag from the start, so Bag gives null only for a value that names no
  // platform.
  for (VValueBag*& bag : fBags) bag = new VValueBag();
}

VStyleSheet_mutable::~VStyleSheet_mutable() {
  for (VValueBag* bag : fBags) bag->Release();
}

VValueBag* VStyleSheet_mutable::Bag(VStyleSheet::StyleSheetPlatform platform) const {
  const int k = Slot(platform);
  return k < 0 ? nullptr : fBags[k];
}

const VValueBag* VStyleSheet_mutable::GetPlatformBag(VStyleSheet::StyleSheetPlatform platform) const {
  return Bag(platform);
}

void VStyleSheet_mutable::SetPlatformInfo(VStyleSheet::StyleSheetPlatform platform, const VString& fontName, int size,
                                          int face, bool nameAsIs) {
  VValueBag* bag = Bag(platform);
  if (!bag) return;
  int16_t special = 0;
  if (!nameAsIs) {
    // Both comparisons ignore case and accents. A name matching the application font is stored
    // with an empty "fontname" and special id -3, so it is resolved again each time it is read.
    if (Compare(fontName, VStyleSheet::GetApplicationFontStr()) == 0) special = kApplicationFontID;
    else if (Compare(fontName, VStyleSheet::GetSystemFontStr()) == 0) special = kSystemFontID;
  }
  bag->SetAttribute(kFontName, special ? VString() : fontName);
  bag->SetAttribute(kSpecialFontID, sLONG(special));
  bag->SetAttribute(kFace, sLONG(face));
  bag->SetAttribute(kSize, sLONG(size));
}

void VStyleSheet_mutable::SetPlatformInfoSpecialFont(VStyleSheet::StyleSheetPlatform platform, short specialFontId,
                                                     int size, int face) {
  VValueBag* bag = Bag(platform);
  if (!bag) return;
  // The name is cleared so that only the special id decides the font.
  bag->SetAttribute(kFontName, VString());
  bag->SetAttribute(kSpecialFontID, sLONG(specialFontId));
  bag->SetAttribute(kFace, sLONG(face));
  bag->SetAttribute(kSize, sLONG(size));
}

// ------------------------------------------------------------------------------------------------
// VStyleSheetManager

VStyleSheetManager::~VStyleSheetManager() = default;

// The base manager repairs nothing.
bool VStyleSheetManager::RepairMissingStyleSheet(int) { return false; }

VStyleSheet* VStyleSheetManager::GetStyleSheetById(int id) const {
  auto found = fByID.find(id);
  return found == fByID.end() ? nullptr : found->second.Get();
}

VStyleSheet* VStyleSheetManager::GetStyleSheetByName(const VString& name) const {
  // A binary search that relies on _RegisterStyleSheet keeping fByName sorted with the same
  // comparison; lower_bound lands on the first of several equal names.
  auto found = std::lower_bound(fByName.begin(), fByName.end(), name, [](const kelp::VRefPtr<VStyleSheet>& sheet,
                                                                          const VString& wanted) {
    return Compare(sheet->GetName(), wanted) < 0;
  });
  return found != fByName.end() && Compare((*found)->GetName(), name) == 0 ? found->Get() : nullptr;
}

void VStyleSheetManager::GetOrderedStyleNames(std::set<VString>& out) {
  out.clear();
  for (const auto& sheet : fByName) out.insert(sheet->GetName());
}

bool VStyleSheetManager::GetStyleInfo(int id, VString& fontName, short* size, short* face) {
  // -1 skips the lookup entirely.
  VStyleSheet* sheet = id == -1 ? nullptr : GetStyleSheetById(id);
  if (!sheet) {
    fontName.Clear();
    if (size) *size = 12;
    if (face) *face = 0;
    return false;
  }
  sheet->GetFontNameForThisPlatform(&fontName);
  if (size) *size = sheet->GetSizeForThisPlatform();
  if (face) *face = sheet->GetFaceForThisPlatform();
  return true;
}

kelp::VFont* VStyleSheetManager::RetainVFont(int id, unsigned int face, double scale) {
  VString name;
  short size = 12, style = 0;
  // The result is ignored: for an id no sheet has, the values set here are overwritten with an
  // empty name, size 12 and face 0, and that empty name is what gets asked for.
  GetStyleInfo(id, name, &size, &style);
  // The caller's face bits are combined with the sheet's own style.
  const kelp::VFontFace fontFace = face | StyleToFontFace(uint8_t(style));
  // For example, size 12 with scale 1.5 asks for 18 points, while scale 0 keeps 12.
  return kelp::VFontMgr::RetainFont(name, fontFace, scale == 0 ? size : size * scale, 72);
}

void VStyleSheetManager::SetupStyle(kelp::VGraphicContext& gc, int id, unsigned int face) {
  auto font = kelp::VRefPtr<kelp::VFont>::Adopt(RetainVFont(id, face, gc.GetFontScale()));
  gc.SetFont(font.Get(), 1);
}

int16_t VStyleSheetManager::GetStyleSheetHeight(int id, kelp::VGraphicContext* gc) {
  auto font = kelp::VRefPtr<kelp::VFont>::Adopt(RetainVFont(id, 0, 0));
  if (!font) return 12;
  // Measured in the context given, else in one made for measuring.
  kelp::VRefPtr<kelp::VGraphicContext> measuring(gc);
  if (!measuring) measuring = kelp::VRefPtr<kelp::VGraphicContext>::Adopt(kelp::VGraphicContext::CreateForComputingMetrics());
  // The rendering mode is switched only for the measurement and then put back, so a caller's
  // context comes out unchanged.
  const uint32_t mode = measuring->GetTextRenderingMode();
  measuring->SetTextRenderingMode(kelp::kTextRenderingMode_Normalized);
  const double height = kelp::VFontMetrics(font.Get(), measuring.Get()).GetNormalizedTextHeight();
  measuring->SetTextRenderingMode(mode);
  // The height is clamped to 0..INT16_MAX and then truncated, so 14.7 becomes 14.
  return int16_t(std::clamp<double>(height, 0, INT16_MAX));
}

void VStyleSheetManager::LoadFromBag(const VValueBag& bag) {
  const kelp::VBagArray* sheets = bag.GetElements(kSheetElement);
  if (!sheets) return;
  for (const auto& element : *sheets) {
    auto sheet = kelp::VRefPtr<VStyleSheet>::Adopt(VStyleSheet::CreateFromBag_v11(*element));
    // A sheet whose id is already registered replaces the earlier one.
    _RegisterStyleSheet(sheet.Get());
  }
}

void VStyleSheetManager::SaveToBag(VValueBag& bag) const {
  // fByID is ordered by id, so sheets are written in ascending id order.
  for (const auto& [id, sheet] : fByID) {
    auto element = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag());
    sheet->SaveToBag(*element);
    bag.AddElement(kSheetElement, element.Get());
  }
}

VQ7UserLock* VStyleSheetManager::Lock(const kelp::VWindow* window, VQ7UserLock* lock) {
  VQ7Database* database = GetDatabase();
  // null when the manager has no database.
  return database ? database->GetUserLockManager()->AcquireStyleSheets(1, window, lock) : nullptr;
}

bool VStyleSheetManager::_RegisterStyleSheet(VStyleSheet* sheet) {
  if (!sheet) return false;
  try {
    // The old sheet of the same id leaves the name list first, so each id appears in both
    // containers only once.
    if (fByID.count(sheet->GetID())) _RemoveFromMapByName(sheet->GetID());
    fByID[sheet->GetID()] = kelp::VRefPtr<VStyleSheet>(sheet);
    // A new sheet goes before any existing sheets of an equal name, so GetStyleSheetByName finds
    // the most recently registered one.
    auto place = std::lower_bound(fByName.begin(), fByName.end(), sheet->GetName(),
                                  [](const kelp::VRefPtr<VStyleSheet>& existing, const VString& name) {
                                    return Compare(existing->GetName(), name) < 0;
                                  });
    fByName.insert(place, kelp::VRefPtr<VStyleSheet>(sheet));
  } catch (const std::bad_alloc&) {
    // Running out of memory answers false.
    return false;
  }
  return true;
}

void VStyleSheetManager::_RemoveFromMapByName(int id) {
  // A linear scan by id, because fByName is sorted by name.
  auto found = std::find_if(fByName.begin(), fByName.end(), [id](const auto& sheet) { return sheet->GetID() == id; });
  if (found != fByName.end()) fByName.erase(found);
}

// One more than the highest id, so gaps are never reused: ids {0, 4} give 5, and an empty set
// gives 1.
int VStyleSheetManager::_FetchNewID() const { return fByID.empty() ? 1 : fByID.rbegin()->first + 1; }

// ------------------------------------------------------------------------------------------------
// VStyleSheetManager_resource

bool VStyleSheetManager_resource::InitFromPseudoResource() {
  // Without a resource manager nothing is read, and the set falls through to the default sheet.
  CPseudoResManager* resources = fDatabase ? fDatabase->GetResourceManager() : nullptr;
  int16_t error = 0;
  char** handle = resources ? resources->GetRes(kStyleSheetsResType, kStyleSheetsResID, &error) : nullptr;
  if (handle && gethsize(handle) > 0) {
    kelp::VConstPtrStream stream(*handle, kelp::VSize(gethsize(handle)));
    auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag());
    // A bag that does not read leaves the set empty, which gets the default sheet below.
    if (stream.OpenReading() == kelp::VE_OK && bag->ReadFromStream(&stream) == kelp::VE_OK) LoadFromBag(*bag);
    stream.CloseReading();
  } else if (!handle && resources) {
    char** empty = nouvhandle(0);
    // The empty handle is freed here only when AddRes reports an error.
    if (empty && resources->AddRes(empty, kStyleSheetsResType, kStyleSheetsResID, true) != 0) effhandle(empty);
  }
  if (fByID.empty()) {
    // The default sheet has id 0 and is saved at once, so the resource is no longer empty.
    CreateDefaultStyleSheet();
    SaveToPseudoResource();
  }
  return true;
}

bool VStyleSheetManager_resource::InitFromResource(short baseID) {
  // Integer division rounds toward zero: 7421 gives 6000.
  const short number = short(baseID / 3000 * 3000);
  kelp::VResourceChain* chain = fDatabase ? fDatabase->GetResourceChain() : nullptr;
  // Without a chain, nothing is loaded and no default sheet is made.
  if (!chain) return true;
  if (os::Handle handle = chain->GetResource(kStyleSheetsResType, number); handle && os::GetHandleSize(handle) > 0) {
    kelp::VConstPtrStream stream(*handle, kelp::VSize(os::GetHandleSize(handle)));
    auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag());
    const bool read = stream.OpenReading() == kelp::VE_OK && bag->ReadFromStream(&stream) == kelp::VE_OK;
    stream.CloseReading();
    if (read) LoadFromBag(*bag);
    // A 'StlN' that fails to read answers false, and 'Stlx' is not tried.
    return read;
  }
  if (os::Handle old = chain->GetResource(kOldStyleSheetsResType, number)) InitFromOldHandle(old);
  return true;
}

bool VStyleSheetManager_resource::InitFromOldHandle(char** handle) {
  // A null handle gives only the default sheet.
  if (!handle) return CreateDefaultStyleSheet();
  const int64_t size = gethsize(handle);
  if (size < 4) return true;
  auto* bytes = reinterpret_cast<uint8_t*>(*handle);
  // This writes the entry size into the second header word of the caller's handle.
  StoreNative<uint16_t>(bytes + 2, kOldEntry);
  // Only whole entries within the handle are read, whatever the count says.
  const int count = std::min<int>(LoadNative<int16_t>(bytes) < 0 ? 0 : LoadNative<int16_t>(bytes), int((size - 4) / kOldEntry));
  int highest = 0;
  // The highest id among all entries is the starting point for renumbering.
  for (int k = 0; k < count; ++k) highest = std::max<int>(highest, LoadNative<int16_t>(bytes + 4 + k * kOldEntry + 32));
  for (int k = count - 1; k >= 0; --k) {
    uint8_t* entry = bytes + 4 + k * kOldEntry;
    int id = LoadNative<int16_t>(entry + 32);
    // Entries are taken last to first, so when an id repeats, the earlier entry in the handle is
    // renumbered to highest + 1, and so is any id already registered.
    if (FindStyleId(id)) {
      id = ++highest;
      StoreNative<uint16_t>(entry + 32, uint16_t(id));
    }
    VStyleSheet_mutable settings;
    VString name;
    MacStringToVString(reinterpret_cast<const char*>(entry + 1), std::min<int>(entry[0], 31), name);
    settings.SetName(name);
    // At most five records are counted.
    const int records = std::min<int>(LoadNative<int16_t>(entry + 34), 5);
    const struct {
      int record;
      VStyleSheet::StyleSheetPlatform platform;
    } reads[] = {{2, VStyleSheet::kWin2000}, {3, VStyleSheet::kMacOSX}, {4, VStyleSheet::kWinXP}, {4, VStyleSheet::kWinVista}};
    for (const auto& read : reads)
      if (records > read.record) ReadOldRecord(entry + 36 + read.record * kOldRecord, settings, read.platform);
    auto sheet = kelp::VRefPtr<VStyleSheet>::Adopt(VStyleSheet::Create(id, settings));
    _RegisterStyleSheet(sheet.Get());
  }
  return true;
}

void VStyleSheetManager_resource::SwapStyleSheets(bool toNative, int size, void* data) {
  if (!data || size < 4) return;
  auto* bytes = static_cast<uint8_t*>(data);
  auto native16 = [toNative](uint8_t* p, bool beforeSwap) {
    // The value in the host's order, whichever side of the swap it is read from.
    const uint16_t raw = LoadNative<uint16_t>(p);
    // Bytes still in the other order need swapping: before the swap when toNative, after it
    // otherwise.
    return int16_t(beforeSwap == toNative ? __builtin_bswap16(raw) : raw);
  };
  // The count is read before the header words are swapped.
  const int count = native16(bytes, true);
  Swap16At(bytes);
  Swap16At(bytes + 2);
  const int rest = size - 4;
  int layout = 0;
  // The layout is guessed from the bytes after the header. A size divisible by only one entry size
  // picks that one; a size divisible by both keeps 376 only when every 376-byte entry says 5
  // records.
  const bool byNew = rest % kOldEntry == 0, byOldest = rest % kOldestEntry == 0;
  if (byNew && !byOldest) {
    layout = kOldEntry;
  } else if (byOldest && !byNew) {
    layout = kOldestEntry;
  } else if (byNew && byOldest) {
    layout = kOldEntry;
    for (int k = 0; k < rest / kOldEntry; ++k)
      if (native16(bytes + 4 + k * kOldEntry + 34, true) != 5) layout = kOldestEntry;
  }
  // An unrecognized size or a negative count leaves everything after the header as it was.
  if (layout == 0 || count < 0) return;
  int at = 4;
  for (int k = 0; k < count; ++k) {
    // Swapping stops at the first entry whose 36-byte header would run past size.
    if (at + 36 > size) return;
    Swap16At(bytes + at + 32);
    // Oldest entries have only their id swapped.
    if (layout == kOldestEntry) {
      at += kOldestEntry;
      continue;
    }
    // The record count is read before its own swap; the 68-byte records after it are skipped, not
    // swapped.
    const int records = native16(bytes + at + 34, true);
    Swap16At(bytes + at + 34);
    if (records < 0) return;
    // The step follows each entry's own count: 5 records give 376 bytes.
    at += 36 + kOldRecord * records;
  }
}

bool VStyleSheetManager_resource::Reload() {
  // A local database answers false without reloading.
  if (!fDatabase || !fDatabase->IsRemote()) return false;
  fByID.clear();
  fByName.clear();
  // If the remote set comes back empty, the default sheet is made and saved.
  InitFromPseudoResource();
  return true;
}

bool VStyleSheetManager_resource::SaveToPseudoResource() {
  auto bag = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag());
  SaveToBag(*bag);
  kelp::VMemoryStream stream;
  // Always true, even when nothing could be written.
  if (stream.OpenWriting() != kelp::VE_OK) return true;
  const kelp::VError error = bag->WriteToStream(&stream);
  stream.CloseWriting(true);
  CPseudoResManager* resources = fDatabase ? fDatabase->GetResourceManager() : nullptr;
  CPseudoResContainer* structure = resources ? resources->GetDBResFile() : nullptr;
  // The set is written only when the stream was written without error and the database has a
  // resource file.
  if (error == kelp::VE_OK && structure)
    structure->AddResData(stream.GetDataPtr(), int32_t(stream.GetDataSize()), kStyleSheetsResType, kStyleSheetsResID,
                          nullptr, nullptr, true);
  return true;
}

bool VStyleSheetManager_resource::CreateDefaultStyleSheet() {
  auto sheet = kelp::VRefPtr<VStyleSheet>::Adopt(VStyleSheet::Create(0, VString("default")));
  return _RegisterStyleSheet(sheet.Get());
}

bool VStyleSheetManager_resource::AddStyleSheet(const VStyleSheet_mutable& settings, int* outID) {
  // The id is taken before registration, so outID is set even when registration fails, and the set
  // is saved either way.
  const int id = _FetchNewID();
  auto sheet = kelp::VRefPtr<VStyleSheet>::Adopt(VStyleSheet::Create(id, settings));
  const bool done = _RegisterStyleSheet(sheet.Get());
  if (outID) *outID = id;
  SaveToPseudoResource();
  return done;
}

bool VStyleSheetManager_resource::UpdateStyleSheet(int id, const VStyleSheet_mutable& settings) {
  // Replaces the sheet of id, or adds one if no sheet has it.
  auto sheet = kelp::VRefPtr<VStyleSheet>::Adopt(VStyleSheet::Create(id, settings));
  const bool done = _RegisterStyleSheet(sheet.Get());
  SaveToPseudoResource();
  return done;
}

bool VStyleSheetManager_resource::RenameStyleSheet(int id, const VString& name) {
  bool done = true;
  // For an id no sheet has, nothing is registered but the set is still saved and the answer is
  // true.
  if (VStyleSheet* existing = GetStyleSheetById(id)) {
    auto sheet = kelp::VRefPtr<VStyleSheet>::Adopt(existing->CloneWithNewName(name));
    done = _RegisterStyleSheet(sheet.Get());
  }
  SaveToPseudoResource();
  return done;
}

void VStyleSheetManager_resource::DeleteOneStyleSheet(int id) {
  // An id no sheet has is ignored.
  if (!fByID.count(id)) return;
  _RemoveFromMapByName(id);
  fByID.erase(id);
}

bool VStyleSheetManager_resource::RepairMissingStyleSheet(int id) {
  // For example, id 7 becomes "Missing_7", registered with the default settings.
  VString name("Missing_");
  name.AppendLong(id);
  auto sheet = kelp::VRefPtr<VStyleSheet>::Adopt(VStyleSheet::Create(id, name));
  _RegisterStyleSheet(sheet.Get());
  SaveToPseudoResource();
  return true;
}

VStyleSheet* VStyleSheetManager_resource::CreateAndRetainNewStyleSheet(const VString& name) {
  // The creation reference goes to the caller, and registration keeps the manager's own reference.
  VStyleSheet* sheet = VStyleSheet::Create(_FetchNewID(), name);
  _RegisterStyleSheet(sheet);
  return sheet;
}
