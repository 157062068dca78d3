// Resource files of the program's own layout.
#include "core/binary/byte_swap.h"
#include "structure/pseudo_res_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "core/text/text_compare.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vfile.h"

namespace {

// Allocation unit in bytes; every block, the map and the page table take whole units, and each
// bitmap bit stands for one unit.
constexpr int32_t kUnit = 64;
// 512 bytes of 8 bits each, so one bitmap page describes 4096 × 64 bytes = 256 KiB of the file.
constexpr int32_t kUnitsPerPage = 4096;
constexpr int32_t kPageBytes = 512;
constexpr int32_t kMaxPages = 32767;
constexpr int32_t kHeaderBytes = 48;
// Init reads only the first 36 bytes of the 48-byte header; UpdateRes writes all 48, with the
// fields past byte 20 as zero.
constexpr int32_t kHeaderReadBytes = 36;
// Map entry: bytes 4–7 offset, 8–11 size, 12–13 attributes, 14–15 id, 16–19 stamp; bytes 0–3 are
// written as zero and ignored on reading.
constexpr int32_t kMapEntryBytes = 20;
// Name entry: 2-byte id, then a 32-byte Pascal string (length byte at offset 2, up to 31
// characters from offset 3).
constexpr int32_t kNameEntryBytes = 34;
constexpr int32_t kPageTableHome = 64;
constexpr int32_t kPageTableHomeEntries = 1022;
constexpr int32_t kPageTableMovedBytes = 32 * 1024;
// (64 + 4096) / 64 = 65 units, so the first 4160 bytes, the header and the page table's first
// home, are never handed out by FindPlace.
constexpr int32_t kReservedUnits = (kPageTableHome + 4096) / kUnit;
constexpr uint16_t kBlockMarker = 0x4446;  // 'DF'
// Only these attribute bits go to the map on disk; the others are runtime state rebuilt on load.
constexpr uint16_t kStoredAttributes = 0x2C00;
constexpr int64_t kSeconds1904To1970 = 2082844800;

// The words mixed into crypted resources, by word index modulo 16, and the factor of the key's variant.
constexpr uint32_t kScramble[16] = {0x5A3C96E1, 0x0F1E2D3C, 0xC3A5B4D2, 0x7E6F5D4C, 0x13579BDF, 0x2468ACE0,
                                    0x9B8A7F6E, 0x31415926, 0x27182818, 0xDEADC0DE, 0x6A09E667, 0xBB67AE85,
                                    0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C};
constexpr uint32_t kVariantFactor = 0x0019660D;

// Rounds up to a multiple of step and narrows to int32: RoundUp(1000, 1024) = 1024, RoundUp(1024,
// 1024) = 1024, RoundUp(0, 64) = 0.
int32_t RoundUp(int64_t value, int32_t step) { return int32_t((value + step - 1) / step * step); }

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t Swap16(uint16_t v) { return __builtin_bswap16(v); }


// Numbers of the names resource and of the map in the file's order.
class Order {
 public:
  // native is true when the file stores numbers in the host's byte order; otherwise every Get and
  // Put swaps bytes.
  explicit Order(bool native) : fNative(native) {}
  uint32_t Get32(const uint8_t* p) const { return fNative ? LoadNative<uint32_t>(p) : Swap32(LoadNative<uint32_t>(p)); }
  uint16_t Get16(const uint8_t* p) const { return fNative ? LoadNative<uint16_t>(p) : Swap16(LoadNative<uint16_t>(p)); }
  void Put32(uint8_t* p, uint32_t v) const {
    v = fNative ? v : Swap32(v);
    std::memcpy(p, &v, 4);
  }
  void Put16(uint8_t* p, uint16_t v) const {
    v = fNative ? v : Swap16(v);
    std::memcpy(p, &v, 2);
  }

 private:
  bool fNative;
};

// The groups of the names resource, checked against its size: (offset of the group, type, count).
struct NameGroup {
  int64_t offset;  // of the first entry
  uint32_t type;
  int32_t count;
};

// The layout is a 4-byte group count, then for each group a 4-byte type, a 4-byte count and that
// many 34-byte entries. Size 0 means no groups, 1–3 bytes are refused, and bytes past the last
// group are allowed. For example, 46 bytes holding count 1, then a type and count 1, give one
// group whose entries start at offset 12.
bool ReadNameGroups(const uint8_t* data, int64_t size, const Order& order, std::vector<NameGroup>& out) {
  out.clear();
  if (size < 4) return size == 0;
  const int32_t groups = int32_t(order.Get32(data));
  int64_t at = 4;
  for (int32_t g = 0; g < groups; ++g) {
    if (at + 8 > size) return false;
    const uint32_t type = order.Get32(data + at);
    const int32_t count = int32_t(order.Get32(data + at + 4));
    at += 8;
    // The count is checked by dividing the bytes left rather than multiplying, so a huge count
    // can't overflow; an entry running past the end fails the whole read.
    if (count < 0 || count > (size - at) / kNameEntryBytes) return false;
    out.push_back({at, type, count});
    at += int64_t(count) * kNameEntryBytes;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Construction and opening

CPseudoResFile::CPseudoResFile(kelp::VFile* file, bool readOnly, CPseudoResManager* manager)
    : CPseudoResContainer(file, readOnly, manager) {
  fKind = kResKindFile;
}

CPseudoResFile::~CPseudoResFile() { ReleaseAll(); }

// Disposes every loaded handle, forgets the map and the bitmap, and closes the descriptor. Init
// calls it before opening and again after any failure, so a failed open leaves nothing held.
void CPseudoResFile::ReleaseAll() {
  for (TypeList& list : fMap)
    for (Entry& entry : list.entries) effhandle(entry.handle);
  fMap.clear();
  fPages.clear();
  fPageTable.clear();
  if (fDescriptor >= 0) ::close(fDescriptor);
  fDescriptor = -1;
}

// Local seconds since 1904: the Unix time plus the zone offset plus the 1904–1970 gap, narrowed
// through uint32, so values past 2^31 come out negative as int32.
int32_t CPseudoResFile::Now() const {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return int32_t(uint32_t(int64_t(now) + local.tm_gmtoff + kSeconds1904To1970));
}

int64_t CPseudoResFile::PhysicalSize() const {
  struct stat info {};
  // Returns 0 when there is no descriptor or fstat fails, so callers bounding reads by it then
  // refuse every block.
  return fDescriptor >= 0 && ::fstat(fDescriptor, &info) == 0 ? int64_t(info.st_size) : 0;
}

int16_t CPseudoResFile::ReadAt(int64_t position, void* data, int64_t size) {
  if (fDescriptor < 0 || position < 0 || size < 0) return kResErrIO;
  auto* bytes = static_cast<uint8_t*>(data);
  // pread may return fewer bytes than asked, so the loop continues; a 0 at end of file counts as
  // failure, which refuses any read past the end.
  while (size > 0) {
    const ssize_t got = ::pread(fDescriptor, bytes, size_t(size), off_t(position));
    if (got <= 0) return kResErrIO;
    bytes += got;
    position += got;
    size -= got;
  }
  return 0;
}

int16_t CPseudoResFile::WriteAt(int64_t position, const void* data, int64_t size) {
  if (fDescriptor < 0 || fReadOnly) return kResErrNoCurrentFile;
  // Past the end of the file, only as far as the data end and one block more.
  if (position < 0 || (position > PhysicalSize() && position >= int64_t(fDataEnd) + kPageBytes)) return kResErrIO;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t put = ::pwrite(fDescriptor, bytes, size_t(size), off_t(position));
    if (put <= 0) return kResErrIO;
    bytes += put;
    position += put;
    size -= put;
  }
  return 0;
}

// Opens the file, reads the header, page table and map, and checks that none of them overlap. The
// error state stays failed until the end, and every failure path releases whatever was read. The
// second argument is unused.
int16_t CPseudoResFile::Init(bool addToChain, bool) {
  ReleaseAll();
  SetError(kResErrFailed);
  fOpenTime = Now();
  const std::string path = fFile ? fFile->GetPath().GetPath().ToUTF8() : std::string();
  // A container with no file or an empty path gets descriptor -1 and fails with an I/O error.
  fDescriptor = path.empty() ? -1 : ::open(path.c_str(), (fReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fDescriptor < 0) return SetError(kResErrIO);

  int16_t error = 0;
  uint8_t header[kHeaderReadBytes];
  const int64_t fileSize = PhysicalSize();
  if (ReadAt(0, header, kHeaderReadBytes) != 0) {
    error = kResErrIO;
  } else {
    // Byte order is chosen by whether the first word, read natively, falls inside the known magic
    // range; any other value makes the file be read swapped.
    const uint32_t raw = LoadNative<uint32_t>(header);
    fNative = raw >= kResFileMagicTooOld && raw <= kResFileMagicY;
    const Order order(fNative);
    fMagic = order.Get32(header);
    // This magic is taken as the next one in memory, and it is rewritten on disk only when the
    // file is writable; the write's result is ignored.
    if (fMagic == kResFileMagicW) {
      fMagic = kResFileMagicX;
      if (!fReadOnly) {
        uint8_t magic[4];
        order.Put32(magic, fMagic);
        WriteAt(0, magic, 4);
      }
    }
    fDataEnd = int32_t(order.Get32(header + 4));
    fMapOffset = int32_t(order.Get32(header + 8));
    fPageTableOffset = int32_t(order.Get32(header + 12));
    fMapLength = int32_t(order.Get32(header + 16));
    if (fMagic == kResFileMagicTooOld) {
      error = kResErrFileTooOld;
    } else if (fMagic != kResFileMagicV && fMagic != kResFileMagicX && fMagic != kResFileMagicY) {
      error = kResErrFailed;
    } else if (fDataEnd < 0 || fPageTableOffset < 0) {
      error = kResErrIO;
    } else {
      // The page table, within the file.
      const int64_t pages = (int64_t(fDataEnd) + int64_t(kUnit) * kUnitsPerPage - 1) / (int64_t(kUnit) * kUnitsPerPage);
      if (pages > kMaxPages || fPageTableOffset + pages * 4 > fileSize) {
        error = kResErrIO;
      } else {
        std::vector<uint8_t> table(size_t(pages) * 4);
        if (pages > 0 && ReadAt(fPageTableOffset, table.data(), int64_t(table.size())) != 0) {
          error = kResErrIO;
        } else {
          fPageTable.resize(size_t(pages));
          for (size_t p = 0; p < size_t(pages); ++p) fPageTable[p] = int32_t(order.Get32(table.data() + 4 * p));
          // Pages start unloaded; GetPage reads each one on first use.
          fPages.assign(size_t(pages), Page());
        }
      }
      // The map: every list within the map's stated length, and the map within the file.
      if (error == 0) {
        std::vector<uint8_t> map;
        // The map needs at least its 2-byte type count and must lie wholly inside the file.
        if (fMapOffset < 0 || fMapLength < 2 || int64_t(fMapOffset) + fMapLength > fileSize) {
          error = kResErrMapUnreadable;
        } else {
          map.resize(size_t(fMapLength));
          if (ReadAt(fMapOffset, map.data(), fMapLength) != 0) error = kResErrMapUnreadable;
        }
        if (error == 0) {
          // Counts are read as signed 16-bit, so stored values above 32767 become negative and are
          // refused.
          const int32_t types = int16_t(order.Get16(map.data()));
          size_t at = 2;
          if (types < 0) error = kResErrMapUnreadable;
          for (int32_t t = 0; error == 0 && t < types; ++t) {
            if (at + 6 > map.size()) {
              error = kResErrMapUnreadable;
              break;
            }
            const int32_t count = int16_t(order.Get16(map.data() + at));
            TypeList list;
            list.type = order.Get32(map.data() + at + 2);
            at += 6;
            // Comparing against the bytes left, rather than adding to the position, keeps a bad
            // count from overflowing.
            if (count < 0 || size_t(count) * kMapEntryBytes > map.size() - at) {
              error = kResErrMapUnreadable;
              break;
            }
            list.entries.resize(size_t(count));
            for (Entry& entry : list.entries) {
              const uint8_t* e = map.data() + at;
              entry.offset = int32_t(order.Get32(e + 4));
              entry.size = int32_t(order.Get32(e + 8));
              entry.state = uint16_t(order.Get16(e + 12) & kStoredAttributes);
              entry.id = int16_t(order.Get16(e + 14));
              entry.time = int32_t(order.Get32(e + 16));
              // A stamp of -1 is replaced by the time this file was opened.
              if (entry.time == -1) entry.time = fOpenTime;
              at += kMapEntryBytes;
            }
            fMap.push_back(std::move(list));
          }
        }
      }
    }
  }
  if (error == 0) {
    // The header, the map, the page table and the bitmap pages may not lie over one another: each is
    // written back in its place.
    auto apart = [](int64_t a, int64_t aSize, int64_t b, int64_t bSize) { return a + aSize <= b || b + bSize <= a; };
    // The page table's place: what it may grow into (4 KiB at its first home, 32 KiB once moved).
    const int64_t table = std::max<int64_t>(int64_t(fPageTable.size()) * 4,
                                            fPageTableOffset == kPageTableHome ? 4096 : kPageTableMovedBytes);
    const int64_t map = RoundUp(fMapLength, 1024);  // the map's place is whole KiB
    bool sound = apart(fMapOffset, map, 0, kHeaderBytes) && apart(fPageTableOffset, table, 0, kHeaderBytes) &&
                 apart(fMapOffset, map, fPageTableOffset, table);
    // Each bitmap page must start past the header, avoid the map and the table's place, and avoid
    // every earlier page.
    for (size_t p = 0; sound && p < fPageTable.size(); ++p) {
      const int32_t at = fPageTable[p];
      sound = at >= kHeaderBytes && apart(at, kPageBytes, fMapOffset, map) && apart(at, kPageBytes, fPageTableOffset, table);
      for (size_t q = 0; sound && q < p; ++q) sound = apart(at, kPageBytes, fPageTable[q], kPageBytes);
    }
    if (!sound) error = kResErrIO;
  }
  if (error != 0) {
    ReleaseAll();
    return SetError(error);
  }
  SetError(0);
  // The container joins the manager's chain only after a successful open.
  if (addToChain && fManager) fManager->AddResFile(this);
  return 0;
}

// ------------------------------------------------------------------------------------------------
// Entries

CPseudoResFile::Entry* CPseudoResFile::Find(uint32_t type, int32_t id, TypeList** outList) {
  for (auto list = fMap.rbegin(); list != fMap.rend(); ++list) {
    if (list->type != type) continue;
    for (auto entry = list->entries.rbegin(); entry != list->entries.rend(); ++entry) {
      if (entry->id != id) continue;
      if (outList) *outList = &*list;
      return &*entry;
    }
  }
  return nullptr;
}

const CPseudoResFile::Entry* CPseudoResFile::Find(uint32_t type, int32_t id) const {
  return const_cast<CPseudoResFile*>(this)->Find(type, id, nullptr);
}

// Linear search; a null handle never matches, even an entry whose handle is null.
CPseudoResFile::Entry* CPseudoResFile::FindHandle(char** handle, uint32_t* outType) {
  if (!handle) return nullptr;
  for (TypeList& list : fMap) {
    for (Entry& entry : list.entries) {
      if (entry.handle != handle) continue;
      if (outType) *outType = list.type;
      return &entry;
    }
  }
  return nullptr;
}

// Returns the 1-based index of the first list of this type, or 0 when there is none; callers
// subtract 1 before indexing fMap.
int16_t CPseudoResFile::FindType(uint32_t type) const {
  for (size_t k = 0; k < fMap.size(); ++k)
    if (fMap[k].type == type) return int16_t(k + 1);
  return 0;
}

int32_t CPseudoResFile::GetState(uint32_t type, int32_t id) const {
  const Entry* entry = Find(type, id);
  return entry ? int32_t(entry->state) : -1;
}

int32_t CPseudoResFile::GetBlockOffset(uint32_t type, int32_t id) const {
  const Entry* entry = Find(type, id);
  return entry ? entry->offset : -1;
}

void CPseudoResFile::Touch(Entry& entry) {
  const uint16_t state = entry.state;
  // Keeps the 0xAC00 bits, advances the low byte by one with wraparound (0xFE becomes 0xFF, and
  // 0xFF becomes 0x00), sets kResStateWasPurgeable from the state shifted right by two, and clears
  // every other bit.
  entry.state = uint16_t((state & 0xAC00) | ((state + 1) & 0xFF) | ((state >> 2) & kResStateWasPurgeable));
}

// XOR with a word chosen by word index and a key from the stamp (multiplied for the variant), so
// the same call both scrambles and unscrambles. Bytes past the last whole word are left as they
// are, and each word's mask is applied most significant byte first.
void CPseudoResFile::Scramble(void* data, int32_t size, int32_t time, bool variant) {
  uint32_t key = uint32_t(time);
  if (variant) key *= kVariantFactor;
  auto* bytes = static_cast<uint8_t*>(data);
  for (int32_t word = 0; word < size / 4; ++word) {
    uint32_t value = kScramble[word % 16] ^ key;
    for (int b = 0; b < 4; ++b) bytes[4 * word + b] ^= uint8_t(value >> (24 - 8 * b));
  }
}

char** CPseudoResFile::Load(uint32_t type, Entry& entry) {
  // A block outside the file, or said to be shorter than its own header, is not read.
  if (fDescriptor < 0 || entry.size < 8 || entry.offset < 0 || int64_t(entry.offset) + entry.size > PhysicalSize()) {
    entry.state = uint16_t((entry.state & 0x1C00) | 0x00FE);
    SetError(kResErrIO);
    return nullptr;
  }
  const int32_t size = entry.size - 8;
  char** handle = nouvhandle(size);
  if (!handle) {
    SetError(kResErrMemory);
    return nullptr;
  }
  if (ReadAt(int64_t(entry.offset) + 8, *handle, size) != 0) {
    effhandle(handle);
    entry.state = uint16_t((entry.state & 0x1C00) | 0x00FE);
    SetError(kResErrIO);
    return nullptr;
  }
  // Stored bytes are scrambled in the file's order, so they are unscrambled before the swap below;
  // WriteBlock does the two steps in the reverse order.
  if (entry.state & kResStateCrypted) Scramble(*handle, size, entry.time, entry.state & kResStateCryptVariant);
  // The names resource stays in the file's order: this container reads and writes it so.
  if (!fNative && type != kResFileNamesType) fSwapProc(true, type, size, *handle);
  entry.handle = handle;
  entry.state = uint16_t((entry.state & 0x1C00) | 0x40FE);
  return handle;
}

char** CPseudoResFile::GetRes(uint32_t type, int32_t id, int16_t* outErr) {
  Entry* entry = Find(type, id);
  int16_t error = 0;
  char** handle = nullptr;
  if (!entry) {
    error = kResErrNotFound;
  } else {
    // A cached handle is reused without reading again; Touch runs even when the load failed.
    handle = entry->handle ? entry->handle : Load(type, *entry);
    if (!handle) error = fLastError;
    Touch(*entry);
  }
  SetError(error);
  if (outErr) *outErr = error;
  return handle;
}

// index is 1-based within the first list of the type. A cached handle of size zero is disposed and
// the data read from the file again.
char** CPseudoResFile::GetIndRes(uint32_t type, int32_t index) {
  const int16_t k = FindType(type);
  if (k == 0 || index < 1 || size_t(index) > fMap[size_t(k - 1)].entries.size()) {
    SetError(kResErrNotFound);
    return nullptr;
  }
  Entry& entry = fMap[size_t(k - 1)].entries[size_t(index - 1)];
  if (entry.handle && gethsize(entry.handle) == 0) {
    effhandle(entry.handle);
    entry.handle = nullptr;
  }
  char** handle = entry.handle ? entry.handle : Load(type, entry);
  Touch(entry);
  SetError(handle ? 0 : fLastError);
  return handle;
}

// Never loads: returns the cached handle, or null when the resource exists but isn't in memory.
char** CPseudoResFile::GetResConnect(uint32_t type, int32_t id) {
  Entry* entry = Find(type, id);
  SetError(entry ? 0 : kResErrNotFound);
  return entry ? entry->handle : nullptr;
}

// The functor gets a blob over the handle's bytes. The purgeable bit it had before loading is
// restored afterwards. The entry is looked up again because the functor receives this container
// and may add or remove resources, which can move entries within their vectors.
int16_t CPseudoResFile::ApplyToRes(uint32_t type, int32_t id, IPseudoResFunctor& functor) {
  Entry* entry = Find(type, id);
  if (!entry) return SetError(kResErrNotFound);
  const uint16_t purgeable = entry->state & kResStatePurgeable;
  int16_t error = 0;
  char** handle = GetRes(type, id, &error);
  if (!handle) return error;
  kelp::VBlobWithPtr bytes(*handle, kelp::VSize(gethsize(handle)));
  functor(this, type, id, bytes);
  if ((entry = Find(type, id)) != nullptr) entry->state = uint16_t((entry->state & ~kResStatePurgeable) | purgeable);
  return 0;
}

int32_t CPseudoResFile::GetResSize(uint32_t type, int32_t id) {
  const Entry* entry = Find(type, id);
  if (!entry) {
    SetError(kResErrNotFound);
    return -1;
  }
  // Without a loaded handle the size comes from the map entry through DataSize.
  return entry->handle ? int32_t(gethsize(entry->handle)) : DataSize(*entry);
}

bool CPseudoResFile::FindID(uint32_t type, int32_t id) { return Find(type, id) != nullptr; }
bool CPseudoResFile::FindRes(char** handle) { return FindHandle(handle) != nullptr; }

bool CPseudoResFile::GetResInfo(char** handle, int32_t* outID, uint32_t* outType) {
  uint32_t type = 0;
  Entry* entry = FindHandle(handle, &type);
  if (!entry) {
    if (outID) *outID = kResForeignID;
    if (outType) *outType = kResForeignType;
    SetError(kResErrNotFound);
    return false;
  }
  if (outID) *outID = entry->id;
  if (outType) *outType = type;
  return true;
}

// Handles are only read from the file on demand, so there is nothing to reload and the call always
// succeeds.
bool CPseudoResFile::ReloadRes(char**) { return true; }

bool CPseudoResFile::WasPurgeable(char** handle) {
  Entry* entry = FindHandle(handle);
  if (!entry) {
    SetError(kResErrForeignHandle);
    return false;
  }
  return (entry->state & kResStateWasPurgeable) != 0;
}

bool CPseudoResFile::IsCrypted(char** handle) {
  Entry* entry = FindHandle(handle);
  if (!entry) {
    SetError(kResErrForeignHandle);
    return false;
  }
  return (entry->state & kResStateCrypted) != 0;
}

bool CPseudoResFile::ActionRes(char** handle, int16_t action) {
  Entry* entry = FindHandle(handle);
  if (!entry) {
    SetError(kResErrForeignHandle);
    return false;
  }
  switch (action) {
    case kResActionLock: entry->state |= kResStateLocked; break;
    case kResActionUnlock: entry->state &= uint16_t(~kResStateLocked); break;
    case kResActionPurge: entry->state |= kResStatePurgeable; break;
    case kResActionUnpurge: entry->state &= uint16_t(~kResStatePurgeable); break;
    // The handle is forgotten without being disposed, so the caller now owns it; clearing the
    // to-write bit drops any change that was still pending for it.
    case kResActionDetach:
      entry->handle = nullptr;
      entry->state &= uint16_t(~(kResStateLocked | kResStatePurgeable | kResStateToWrite));
      break;
    default: return CPseudoResContainer::ActionRes(handle, action);
  }
  return true;
}

// ------------------------------------------------------------------------------------------------
// Lists and counts

std::vector<uint32_t>* CPseudoResFile::GetTypeList() {
  // The caller owns the returned vector.
  auto* types = new std::vector<uint32_t>;
  for (const TypeList& list : fMap) types->push_back(list.type);
  return types;
}

int32_t CPseudoResFile::CompteTypes() { return int32_t(fMap.size()); }

uint32_t CPseudoResFile::GetIndTyp(int16_t index) {
  // 1-based; an index out of range gives kResNoType.
  return index >= 1 && size_t(index) <= fMap.size() ? fMap[size_t(index - 1)].type : kResNoType;
}

int16_t CPseudoResFile::GetResIDList(uint32_t type, std::vector<int32_t>& out) {
  out.clear();
  const int16_t k = FindType(type);
  if (k == 0) return SetError(kResErrNotFound);
  for (const Entry& entry : fMap[size_t(k - 1)].entries) out.push_back(entry.id);
  return 0;
}

std::vector<uint32_t>* CPseudoResFile::GetResIDList(uint32_t type) {
  std::vector<int32_t> ids;
  GetResIDList(type, ids);
  auto* out = new std::vector<uint32_t>;
  // Negative ids become large unsigned values; an unknown type gives an empty vector.
  for (int32_t id : ids) out->push_back(uint32_t(id));
  return out;
}

int32_t CPseudoResFile::CountRes(uint32_t type) {
  const int16_t k = FindType(type);
  if (k == 0) {
    SetError(kResErrNotFound);
    return 0;
  }
  return int32_t(fMap[size_t(k - 1)].entries.size());
}

int32_t CPseudoResFile::CountRes() {
  int32_t count = 0;
  for (const TypeList& list : fMap) count += int32_t(list.entries.size());
  return count;
}

// Returns the state narrowed to int16 and sets outID; a bad type or index gives 0, with outID 0.
int16_t CPseudoResFile::GetIndResAttributes(uint32_t type, int32_t index, int32_t* outID) {
  const int16_t k = FindType(type);
  if (k == 0 || index < 1 || size_t(index) > fMap[size_t(k - 1)].entries.size()) {
    if (outID) *outID = 0;
    SetError(kResErrFailed);
    return 0;
  }
  const Entry& entry = fMap[size_t(k - 1)].entries[size_t(index - 1)];
  if (outID) *outID = entry.id;
  return int16_t(entry.state);
}

int16_t CPseudoResFile::GetResStamp(uint32_t type, int32_t id, uint32_t& out) {
  const Entry* entry = Find(type, id);
  if (!entry) return SetError(kResErrNotFound);
  out = uint32_t(entry->time);
  return 0;
}

bool CPseudoResFile::GetResModificationTime(uint32_t type, int32_t id, kelp::VTime& out) {
  uint32_t stamp = 0;
  if (GetResStamp(type, id, stamp) != 0) return false;
  VResourceInfo::ConvertTimeStampToVTime(stamp, out, true);
  return true;
}

char** CPseudoResFile::GetResList() {
  const int32_t count = CountRes();
  // Five host-order int32 per resource: type, id, size, offset and stamp, 20 bytes each, in map
  // order.
  char** handle = nouvhandle(int64_t(count) * 20);
  if (!handle) {
    SetError(kResErrMemory);
    return nullptr;
  }
  uint8_t* at = reinterpret_cast<uint8_t*>(*handle);
  for (const TypeList& list : fMap) {
    for (const Entry& entry : list.entries) {
      const int32_t values[5] = {int32_t(list.type), entry.id, entry.handle ? int32_t(gethsize(entry.handle)) : DataSize(entry),
                                 entry.offset, entry.time};
      std::memcpy(at, values, sizeof values);
      at += sizeof values;
    }
  }
  return handle;
}

// Ids 1–32767 already used by the first list of the type are marked, and 0 and negative ids are
// ignored. A random start is drawn and the scan runs upward to the first free id. A start of
// 32768, or a scan that reaches the end without a free id, draws again; the loop ends because at
// least one id is free.
int16_t CPseudoResFile::UniqueID(uint32_t type, int16_t* outErr) {
  const int16_t k = FindType(type);
  std::vector<bool> used(32768, false);
  int32_t free = 32767;
  if (k != 0) {
    for (const Entry& entry : fMap[size_t(k - 1)].entries) {
      if (entry.id >= 1 && !used[size_t(entry.id)]) {
        used[size_t(entry.id)] = true;
        --free;
      }
    }
  }
  if (free == 0) {
    if (outErr) *outErr = kResErrNoFreeID;
    return 0;
  }
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int32_t> draw(0, 32767);
  for (;;) {
    for (int32_t id = draw(random) + 1; id <= 32767; ++id) {
      if (!used[size_t(id)]) {
        if (outErr) *outErr = 0;
        return int16_t(id);
      }
    }
  }
}

// The id range is the same as UniqueID's, 1 to 32767.
int32_t CPseudoResFile::UniqueID32(uint32_t type, int16_t* outErr) { return UniqueID(type, outErr); }

// Does nothing and reports success.
bool CPseudoResFile::RemoveAll() { return true; }

// Disposes loaded handles that are purgeable, have no pending write, and whose low ten state bits
// are at most level. It stops once more than bytes have been freed, or at least bytes at the end
// of a type's list: with bytes 100 and handles of 60 each, the second handle brings freed to 120
// and returns.
int32_t CPseudoResFile::LibereRes(int32_t bytes, int32_t level) {
  if (bytes < 1) return 0;
  int32_t freed = 0;
  for (TypeList& list : fMap) {
    for (Entry& entry : list.entries) {
      if (!entry.handle || !(entry.state & kResStatePurgeable) || (entry.state & kResStateToWrite) ||
          int32_t(entry.state & 0x3FF) > level)
        continue;
      freed += int32_t(gethsize(entry.handle));
      effhandle(entry.handle);
      entry.handle = nullptr;
      if (freed > bytes) return freed;
    }
    if (freed >= bytes) return freed;
  }
  return freed;
}

// ------------------------------------------------------------------------------------------------
// Names

char** CPseudoResFile::Names() {
  // The names resource is loaded lazily like any other and, unlike the rest, stays in the file's
  // byte order after loading.
  Entry* entry = Find(kResFileNamesType, kResFileNamesID);
  if (!entry) return nullptr;
  return entry->handle ? entry->handle : Load(kResFileNamesType, *entry);
}

int16_t CPseudoResFile::GetResID(uint32_t type, const kelp::VString& name) {
  char** names = Names();
  std::vector<NameGroup> groups;
  const Order order(fNative);
  // A names resource that is missing or has a bad layout gives the same result as a name that
  // isn't found.
  if (names && ReadNameGroups(reinterpret_cast<uint8_t*>(*names), gethsize(names), order, groups)) {
    unsigned char wanted[32];
    VStringToMacPString(name, wanted, 32);
    const uint8_t* data = reinterpret_cast<uint8_t*>(*names);
    for (const NameGroup& group : groups) {
      if (group.type != type) continue;
      for (int32_t n = 0; n < group.count; ++n) {
        const uint8_t* entry = data + group.offset + int64_t(n) * kNameEntryBytes;
        // The stored length is capped at 31 so that a bad length byte can't read past the 34-byte
        // entry.
        const int32_t length = std::min<int32_t>(entry[2], 31);
        if (CompareStringQ7(reinterpret_cast<const char*>(entry + 3), reinterpret_cast<const char*>(wanted + 1),
                            length, wanted[0], false) == 0) {
          SetError(0);
          // Returns the id of the first match across every group of this type.
          return int16_t(order.Get16(entry));
        }
      }
    }
  }
  SetError(kResErrNotFound);
  return 0;
}

int16_t CPseudoResFile::GetResName(uint32_t type, int32_t id, kelp::VString& out) {
  out.Clear();
  // A resource that exists but has no name gives an empty string and success.
  if (!Find(type, id)) return SetError(kResErrNotFound);
  char** names = Names();
  std::vector<NameGroup> groups;
  const Order order(fNative);
  if (names && ReadNameGroups(reinterpret_cast<uint8_t*>(*names), gethsize(names), order, groups)) {
    const uint8_t* data = reinterpret_cast<uint8_t*>(*names);
    for (const NameGroup& group : groups) {
      if (group.type != type) continue;
      for (int32_t n = 0; n < group.count; ++n) {
        const uint8_t* entry = data + group.offset + int64_t(n) * kNameEntryBytes;
        if (int16_t(order.Get16(entry)) != id) continue;
        MacStringToVString(reinterpret_cast<const char*>(entry + 3), std::min<int32_t>(entry[2], 31), out);
        return 0;
      }
    }
  }
  return 0;
}

char** CPseudoResFile::GetResNameList(uint32_t type) {
  std::vector<int32_t> ids;
  GetResIDList(type, ids);
  // One 32-byte Pascal string for each id of the type, in map order; ids without a name get an
  // empty string.
  char** list = nouvhandle(int64_t(ids.size()) * 32, 0);
  if (!list) {
    SetError(kResErrMemory);
    return nullptr;
  }
  for (size_t k = 0; k < ids.size(); ++k) {
    kelp::VString name;
    GetResName(type, ids[k], name);
    VStringToMacPString(name, reinterpret_cast<unsigned char*>(*list + 32 * k), 32);
  }
  return list;
}

// Changes the names resource as a byte vector: it replaces this id's entry, or inserts one at the
// start of the type's first group and raises that group's count, or appends a new group and raises
// the total group count. The result is copied back and marked for writing; the bytes reach the
// file at the next UpdateRes.
int16_t CPseudoResFile::SetResName(uint32_t type, int32_t id, const kelp::VString& name) {
  if (!Find(type, id)) return SetError(kResErrNotFound);
  if (fDescriptor < 0 || fReadOnly) return SetError(kResErrNoCurrentFile);
  const Order order(fNative);
  char** names = Names();
  std::vector<NameGroup> groups;
  if (!names) {
    // A missing names resource starts as 4 bytes, a group count of zero, and is added as a new
    // resource with its own place.
    names = nouvhandle(4, 0);
    if (!names) return SetError(kResErrMemory);
    if (int16_t error = AddResHandle(names, kResFileNamesType, kResFileNamesID, nullptr, true)) {
      effhandle(names);
      return error;
    }
  }
  if (!ReadNameGroups(reinterpret_cast<uint8_t*>(*names), gethsize(names), order, groups))
    return SetError(kResErrMapUnreadable);
  std::vector<uint8_t> data(reinterpret_cast<uint8_t*>(*names), reinterpret_cast<uint8_t*>(*names) + gethsize(names));
  // ReadNameGroups refuses 1–3 bytes, so only an empty names resource gets here, and it becomes a
  // zero group count.
  if (data.size() < 4) data.assign(4, 0);
  uint8_t entry[kNameEntryBytes] = {};
  order.Put16(entry, uint16_t(id));
  VStringToMacPString(name, entry + 2, 32);
  bool done = false;
  for (const NameGroup& group : groups) {
    if (group.type != type) continue;
    for (int32_t n = 0; n < group.count && !done; ++n) {
      uint8_t* at = data.data() + group.offset + int64_t(n) * kNameEntryBytes;
      if (int16_t(order.Get16(at)) != id) continue;
      std::memcpy(at, entry, kNameEntryBytes);
      done = true;
    }
    if (!done) {
      // A new name goes first in its type's group.
      order.Put32(data.data() + group.offset - 4, uint32_t(group.count + 1));
      data.insert(data.begin() + group.offset, entry, entry + kNameEntryBytes);
      done = true;
    }
    // Only the first group of the type is looked at.
    break;
  }
  if (!done) {
    uint8_t head[8];
    order.Put32(head, type);
    order.Put32(head + 4, 1);
    data.insert(data.end(), head, head + 8);
    data.insert(data.end(), entry, entry + kNameEntryBytes);
    // Example: with no groups, the data becomes 4 + 8 + 34 = 46 bytes with a group count of 1.
    order.Put32(data.data(), uint32_t(groups.size() + 1));
  }
  if (sethsize(names, int64_t(data.size())) != 0) return SetError(kResErrMemory);
  std::memcpy(*names, data.data(), data.size());
  return WriteResource(names);
}

// Removes only the first matching entry of the type's first group and lowers its count. A missing
// or unreadable names resource, or a failed resize, leaves the names as they were, and write
// errors are ignored.
void CPseudoResFile::RemoveName(uint32_t type, int32_t id) {
  char** names = Names();
  std::vector<NameGroup> groups;
  const Order order(fNative);
  if (!names || !ReadNameGroups(reinterpret_cast<uint8_t*>(*names), gethsize(names), order, groups)) return;
  std::vector<uint8_t> data(reinterpret_cast<uint8_t*>(*names), reinterpret_cast<uint8_t*>(*names) + gethsize(names));
  for (const NameGroup& group : groups) {
    if (group.type != type) continue;
    for (int32_t n = 0; n < group.count; ++n) {
      const int64_t at = group.offset + int64_t(n) * kNameEntryBytes;
      if (int16_t(order.Get16(data.data() + at)) != id) continue;
      data.erase(data.begin() + at, data.begin() + at + kNameEntryBytes);
      order.Put32(data.data() + group.offset - 4, uint32_t(group.count - 1));
      if (sethsize(names, int64_t(data.size())) == 0) {
        std::memcpy(*names, data.data(), data.size());
        WriteResource(names);
      }
      return;
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Changes

int16_t CPseudoResFile::WriteBlock(uint32_t type, Entry& entry, const void* data, int32_t size) {
  const Order order(fNative);
  std::vector<uint8_t> block(size_t(size) + 8);
  order.Put16(block.data(), kBlockMarker);
  order.Put32(block.data() + 2, type);
  order.Put16(block.data() + 6, uint16_t(entry.id));
  if (size > 0) std::memcpy(block.data() + 8, data, size_t(size));
  if (!fNative && type != kResFileNamesType) fSwapProc(false, type, size, block.data() + 8);
  if (entry.state & kResStateCrypted) Scramble(block.data() + 8, size, entry.time, entry.state & kResStateCryptVariant);
  return WriteAt(entry.offset, block.data(), int64_t(block.size()));
}

// Writes the data at once rather than waiting for UpdateRes. A replaced resource's place is freed
// first, so the new block may reuse it, and its cached handle is disposed. The to-write bit stays
// set if the write fails. The last argument is unused.
int16_t CPseudoResFile::AddResData(const void* data, int32_t size, uint32_t type, int32_t id,
                                   const VResourceInfo* info, uint32_t* outStamp, bool) {
  if (outStamp) *outStamp = 0;
  if (fDescriptor < 0 || fReadOnly) return SetError(kResErrNoCurrentFile);
  // Ids must fit in 16 bits, because the map and the block header store them as int16.
  if (size < 0 || (size > 0 && !data) || id < INT16_MIN || id > INT16_MAX) return SetError(kResErrFailed);
  Entry* entry = Find(type, id);
  if (entry) {
    if (entry->size > 0) FreePlace(entry->offset, entry->size);
    effhandle(entry->handle);
    entry->handle = nullptr;
  } else {
    const int16_t k = FindType(type);
    TypeList* list = k ? &fMap[size_t(k - 1)] : nullptr;
    if (!list) {
      fMap.push_back(TypeList{type, {}});
      list = &fMap.back();
    }
    list->entries.push_back(Entry());
    entry = &list->entries.back();
    entry->id = int16_t(id);
  }
  fMapChanged = true;
  entry->time = int32_t(VResourceInfo::GetModificationTimeAsTimeStamp(info));
  // The crypt bits are cleared, so new data is always stored unscrambled.
  entry->state = uint16_t((entry->state & ~(kResStateCrypted | kResStateCryptVariant)) | kResStateToWrite);
  entry->size = size + 8;
  entry->offset = FindPlace(entry->size);
  // The entry stays in the map with offset -1 when no place fits.
  if (entry->offset < 0) return SetError(kResErrIO);
  const int16_t error = WriteBlock(type, *entry, data, size);
  if (error == 0) entry->state &= uint16_t(~kResStateToWrite);
  if (outStamp) *outStamp = uint32_t(entry->time);
  return SetError(error);
}

// The entry keeps the handle, and ReleaseAll disposes it later; giving a different handle for an
// existing resource disposes the old one. A place is reserved now, but the bytes are written only
// by UpdateResNoMap. The change is announced before the id range is checked against anything else
// in the map.
int16_t CPseudoResFile::AddResHandle(char** handle, uint32_t type, int32_t id, const VResourceInfo* info, bool) {
  if (fDescriptor < 0 || fReadOnly) return SetError(kResErrNoCurrentFile);
  if (id < INT16_MIN || id > INT16_MAX) return SetError(kResErrFailed);
  CPseudoResManager::NotifyResChanged(type, id, kResChangeAdded);
  fMapChanged = true;
  const int32_t time = int32_t(VResourceInfo::GetModificationTimeAsTimeStamp(info));
  Entry* entry = Find(type, id);
  if (entry) {
    entry->time = time;
    entry->state |= kResStateToWrite;
    if (handle) {
      if (entry->handle != handle) effhandle(entry->handle);
      entry->handle = handle;
      if (entry->size > 0) FreePlace(entry->offset, entry->size);
      entry->size = int32_t(gethsize(handle)) + 8;
      entry->offset = FindPlace(entry->size);
    }
    return SetError(entry->offset < 0 ? kResErrIO : 0);
  }
  const int16_t k = FindType(type);
  TypeList* list = k ? &fMap[size_t(k - 1)] : nullptr;
  if (!list) {
    fMap.push_back(TypeList{type, {}});
    list = &fMap.back();
  }
  Entry added;
  added.id = int16_t(id);
  added.time = time;
  if (handle) {
    added.handle = handle;
    added.size = int32_t(gethsize(handle)) + 8;
    added.offset = FindPlace(added.size);
    added.state = kResStateToWrite;
  }
  list->entries.push_back(added);
  return SetError(added.offset < 0 ? kResErrIO : 0);
}

int16_t CPseudoResFile::WriteResource(char** handle) {
  uint32_t type = 0;
  Entry* entry = FindHandle(handle, &type);
  if (!entry) return SetError(kResErrForeignHandle);
  entry->time = Now();
  CPseudoResManager::NotifyResChanged(type, entry->id, kResChangeData);
  const int32_t size = int32_t(gethsize(handle)) + 8;
  // The block moves when its unit count changes or its place overlaps the bookkeeping. For
  // example, with entry.size 72 (2 units), a handle grown to 100 bytes gives 108, still 2 units,
  // and stays; grown to 130 it gives 138, 3 units, and moves. Shrinking across a unit boundary
  // moves it too.
  if ((size + kUnit - 1) / kUnit != (entry->size + kUnit - 1) / kUnit || entry->offset < 0 ||
      Overlaps(entry->offset, size)) {
    if (entry->size > 0) FreePlace(entry->offset, entry->size);
    entry->size = size;
    entry->offset = FindPlace(size);
    fMapChanged = true;
  } else if (size != entry->size) {
    entry->size = size;
    fMapChanged = true;
  }
  // The data itself is written later by UpdateResNoMap; this only updates the stamp, the place and
  // the pending bit.
  entry->state |= kResStateToWrite;
  return SetError(entry->offset < 0 ? kResErrIO : 0);
}

int16_t CPseudoResFile::RemoveResource(uint32_t type, int32_t id) {
  // A missing resource is reported as kResErrForeignHandle, and that is checked before the
  // read-only check.
  if (!Find(type, id)) return SetError(kResErrForeignHandle);
  if (fDescriptor < 0 || fReadOnly) return SetError(kResErrNoCurrentFile);
  CPseudoResManager::NotifyResChanged(type, id, kResChangeRemoved);
  // Searching from the back removes the same entry Find returns when duplicates exist.
  for (size_t k = fMap.size(); k-- > 0;) {
    TypeList& list = fMap[k];
    if (list.type != type) continue;
    for (size_t e = list.entries.size(); e-- > 0;) {
      Entry& entry = list.entries[e];
      if (entry.id != id) continue;
      effhandle(entry.handle);
      if (entry.size > 0) FreePlace(entry.offset, entry.size);
      list.entries.erase(list.entries.begin() + std::ptrdiff_t(e));
      if (list.entries.empty()) fMap.erase(fMap.begin() + std::ptrdiff_t(k));
      fMapChanged = true;
      // The name goes with the resource, except for the names resource itself.
      if (type != kResFileNamesType) RemoveName(type, id);
      return SetError(0);
    }
  }
  return SetError(kResErrForeignHandle);
}

// Removes the last entry of the first list of the type until no list of that type is left, and
// stops at the first error.
int16_t CPseudoResFile::RemoveResources(uint32_t type) {
  for (;;) {
    const int16_t k = FindType(type);
    if (k == 0) return 0;
    if (int16_t error = RemoveResource(type, fMap[size_t(k - 1)].entries.back().id)) return error;
  }
}

// ------------------------------------------------------------------------------------------------
// Free space

CPseudoResFile::Page* CPseudoResFile::GetPage(int32_t index) {
  if (index < 0 || size_t(index) >= fPages.size()) return nullptr;
  Page& page = fPages[size_t(index)];
  if (!page.loaded) {
    const int32_t at = fPageTable[size_t(index)];
    // A page stored at or past the data end (or nowhere) is all free.
    if (at >= 0 && at < fDataEnd && ReadAt(at, page.bits.data(), kPageBytes) != 0) {
      // Unreadable: taken as all used, so that nothing is placed over data it may describe.
      page.bits.fill(0xFF);
    }
    page.loaded = true;
  }
  return &page;
}

// Returns the end of the first bookkeeping region that [start, start+length) touches, or 0 when it
// touches none. The regions are the reserved 4160 bytes, the map rounded to whole KiB, the page
// table's place and each bitmap page. For example, start 100 with length 64 gives 4160.
int64_t CPseudoResFile::OverlapEnd(int64_t start, int64_t length) const {
  auto within = [start, length](int64_t from, int64_t size) { return start + length > from && start < from + size; };
  if (within(0, int64_t(kReservedUnits) * kUnit)) return int64_t(kReservedUnits) * kUnit;
  if (within(fMapOffset, RoundUp(fMapLength, 1024))) return int64_t(fMapOffset) + RoundUp(fMapLength, 1024);
  const int64_t table = std::max<int64_t>(int64_t(fPageTable.size()) * 4,
                                          fPageTableOffset == kPageTableHome ? 4096 : kPageTableMovedBytes);
  if (within(fPageTableOffset, table)) return fPageTableOffset + table;
  for (size_t p = 0; p < fPageTable.size(); ++p)
    if (fPageTable[p] >= 0 && within(fPageTable[p], kPageBytes)) return int64_t(fPageTable[p]) + kPageBytes;
  return 0;
}

bool CPseudoResFile::IsReserved(int32_t unit) const {
  // What the file's own bookkeeping occupies is never given out, even where a damaged bitmap says free.
  return Overlaps(int64_t(unit) * kUnit, kUnit);
}

bool CPseudoResFile::IsUnitUsed(int32_t unit) {
  // Units past the existing pages count as free.
  Page* page = GetPage(unit / kUnitsPerPage);
  if (!page) return false;
  const int32_t bit = unit % kUnitsPerPage;
  // Bits are taken least significant first: unit 4100 is page 1, byte 0, bit 4.
  return (page->bits[size_t(bit / 8)] >> (bit % 8)) & 1;
}

void CPseudoResFile::SetUnit(int32_t unit, bool used) {
  const int32_t index = unit / kUnitsPerPage;
  // Only marking a unit used adds pages, up to kMaxPages. New pages are all free, dirty, and have
  // no place yet (-1) until FindPlace gives them one.
  while (used && size_t(index) >= fPages.size() && fPages.size() < size_t(kMaxPages)) {
    Page fresh;
    fresh.loaded = true;
    fresh.dirty = true;
    fPages.push_back(fresh);
    fPageTable.push_back(-1);  // placed by FindPlace
    fPageTableChanged = true;
  }
  Page* page = GetPage(index);
  if (!page) return;
  const int32_t bit = unit % kUnitsPerPage;
  if (used) page->bits[size_t(bit / 8)] |= uint8_t(1u << (bit % 8));
  else page->bits[size_t(bit / 8)] &= uint8_t(~(1u << (bit % 8)));
  page->dirty = true;
}

// A first-fit scan of the bitmap from unit 65 for a run of size/64 units, rounded up: size 100
// needs 2. Without a fitting run the block goes at the data end. The units are then marked used
// and fDataEnd is raised. The result is -1 when the block would end within 32 KiB of INT32_MAX.
int32_t CPseudoResFile::FindPlace(int32_t size) {
  if (size < 1) size = 1;
  const int32_t needed = (size + kUnit - 1) / kUnit;
  const int32_t units = int32_t(fPages.size()) * kUnitsPerPage;
  int32_t start = -1, run = 0;
  // The header and the page table's first home are never given out, whatever the bitmap says.
  for (int32_t unit = kReservedUnits; unit < units && run < needed; ++unit) {
    // Byte skipping happens only at a byte boundary with no run in progress, so a run is never cut
    // short by it.
    if (unit % 8 == 0 && run == 0 && unit + 8 <= units) {
      // Whole used bytes are passed over at once.
      Page* page = GetPage(unit / kUnitsPerPage);
      if (page && page->bits[size_t((unit % kUnitsPerPage) / 8)] == 0xFF) {
        unit += 7;
        continue;
      }
    }
    if (IsUnitUsed(unit) || IsReserved(unit)) {
      run = 0;
    } else {
      if (run++ == 0) start = unit;
    }
  }
  // A free run that reaches the end of the last page is taken even when shorter, unless what follows
  // it is the file's bookkeeping; else the place is at the data end, past the reserved units and past
  // whatever of the bookkeeping lies there (a file without bitmap pages has its map anywhere).
  int64_t place = run > 0 ? int64_t(start) * kUnit : -1;
  if (place < 0 || Overlaps(place, size)) {
    // The data end is rounded to a unit and held at or past the reserved 4160 bytes.
    place = std::max<int64_t>(RoundUp(fDataEnd, kUnit), int64_t(kReservedUnits) * kUnit);
    // Each step jumps past the bookkeeping region the candidate touches, until none is touched.
    for (int64_t end; (end = OverlapEnd(place, size)) > 0 && place <= int64_t(INT32_MAX);) place = RoundUp(end, kUnit);
  }
  if (place + size > int64_t(INT32_MAX) - kPageTableMovedBytes) return -1;
  // The data end only ever grows here; FreePlace never lowers it.
  fDataEnd = std::max(fDataEnd, RoundUp(place + size, kUnit));
  for (int64_t unit = place / kUnit; unit <= (place + size - 1) / kUnit; ++unit) SetUnit(int32_t(unit), true);
  // Each new page gets its own place at the data end.
  for (size_t p = 0; p < fPageTable.size(); ++p) {
    if (fPageTable[p] != -1) continue;
    int64_t at = RoundUp(fDataEnd, kPageBytes);
    for (int64_t end; (end = OverlapEnd(at, kPageBytes)) > 0 && at <= int64_t(INT32_MAX) - kPageTableMovedBytes;)
      at = RoundUp(end, kPageBytes);
    fPageTable[p] = int32_t(at);
    fDataEnd = int32_t(at) + kPageBytes;
    // A bitmap page's own 512 bytes are 8 units, marked used so that no block is placed over them.
    for (int64_t unit = at / kUnit; unit < (at + kPageBytes) / kUnit; ++unit) SetUnit(int32_t(unit), true);
  }
  return int32_t(place);
}

// Clears every unit the range touches, including partly touched ones; units on pages that don't
// exist yet are ignored. fDataEnd is not lowered.
void CPseudoResFile::FreePlace(int32_t offset, int32_t size) {
  if (offset < 0 || size < 1) return;
  for (int64_t unit = offset / kUnit; unit <= (int64_t(offset) + size - 1) / kUnit; ++unit) {
    if (unit / kUnitsPerPage < int64_t(fPages.size())) SetUnit(int32_t(unit), false);
  }
}

// ------------------------------------------------------------------------------------------------
// Update and close

int32_t CPseudoResFile::MapLength() const {
  // 2 bytes of type count, then per list 6 bytes of count and type plus 20 per entry: 2 lists of 3
  // and 1 entries give 2 + 66 + 26 = 94.
  int32_t length = 2;
  for (const TypeList& list : fMap) length += 6 + kMapEntryBytes * int32_t(list.entries.size());
  return length;
}

// Writes the layout that Init parses; counts are narrowed to 16 bits, and bytes 0–3 of each entry
// stay zero.
int16_t CPseudoResFile::WriteMapAt(int32_t offset) {
  const Order order(fNative);
  std::vector<uint8_t> map(size_t(MapLength()), 0);
  order.Put16(map.data(), uint16_t(fMap.size()));
  size_t at = 2;
  for (const TypeList& list : fMap) {
    order.Put16(map.data() + at, uint16_t(list.entries.size()));
    order.Put32(map.data() + at + 2, list.type);
    at += 6;
    for (const Entry& entry : list.entries) {
      uint8_t* e = map.data() + at;
      order.Put32(e + 4, uint32_t(entry.offset));
      order.Put32(e + 8, uint32_t(entry.size));
      order.Put16(e + 12, uint16_t(entry.state & kStoredAttributes));
      order.Put16(e + 14, uint16_t(entry.id));
      order.Put32(e + 16, uint32_t(entry.time));
      at += kMapEntryBytes;
    }
  }
  return WriteAt(offset, map.data(), int64_t(map.size()));
}

// Writes each loaded handle marked to write. A handle that outgrew its place or overlaps the
// bookkeeping is moved; a smaller one keeps its place with the size lowered. The first failure
// stops the loop and leaves later entries pending.
int16_t CPseudoResFile::UpdateResNoMap() {
  if (fDescriptor < 0 || fReadOnly) return SetError(kResErrNoCurrentFile);
  for (TypeList& list : fMap) {
    for (Entry& entry : list.entries) {
      if (!(entry.state & kResStateToWrite) || !entry.handle) continue;
      const int32_t size = int32_t(gethsize(entry.handle));
      if (size + 8 > entry.size || entry.offset < 0 || Overlaps(entry.offset, size + 8)) {
        // The holder grew the handle without telling: it gets a place of its size.
        FreePlace(entry.offset, entry.size);
        entry.size = size + 8;
        entry.offset = FindPlace(entry.size);
        fMapChanged = true;
        if (entry.offset < 0) return SetError(kResErrIO);
      } else if (size + 8 != entry.size) {
        entry.size = size + 8;
        fMapChanged = true;
      }
      if (int16_t error = WriteBlock(list.type, entry, *entry.handle, size)) return SetError(error);
      entry.state &= uint16_t(~kResStateToWrite);
    }
  }
  return SetError(0);
}

// The order is data blocks, then the map, then the page table's place, then the header, dirty
// pages and table. FindPlace for the map may add bitmap pages, so the table check comes after it,
// and the header is written only once every place is known. A read-only or closed file reports
// success.
bool CPseudoResFile::UpdateRes() {
  if (fReadOnly || fDescriptor < 0) return true;
  if (UpdateResNoMap() != 0) return false;
  const Order order(fNative);
  if (fMapChanged) {
    const int32_t length = MapLength();
    const int32_t rounded = RoundUp(length, 1024);
    const int32_t oldRounded = RoundUp(fMapLength, 1024);
    // A map whose whole-KiB size is unchanged is rewritten in place. For example, 94 and 1000
    // bytes both round to 1024, while 1100 rounds to 2048 and moves.
    if (rounded == oldRounded) {
      if (WriteMapAt(fMapOffset) != 0) return SetError(kResErrIO), false;
    } else {
      // The new place is taken before the old one is freed, so the new map never lands on the old
      // one.
      const int32_t place = FindPlace(rounded);
      if (place < 0 || WriteMapAt(place) != 0) return SetError(kResErrIO), false;
      FreePlace(fMapOffset, oldRounded);
      fMapOffset = place;
    }
    fMapLength = length;
    fMapChanged = false;
  }
  // More than 1022 entries no longer fit in the table's first home, so the table moves to a 32 KiB
  // place. The freed home stays inside the 65 reserved units, and FindPlace never hands it out.
  if (fPageTableChanged && fPageTableOffset == kPageTableHome && fPageTable.size() > size_t(kPageTableHomeEntries)) {
    const int32_t place = FindPlace(kPageTableMovedBytes);
    if (place < 0) return SetError(kResErrIO), false;
    FreePlace(kPageTableHome, 4096);
    fPageTableOffset = place;
  }
  uint8_t header[kHeaderBytes] = {};
  order.Put32(header, fMagic);
  order.Put32(header + 4, uint32_t(fDataEnd));
  order.Put32(header + 8, uint32_t(fMapOffset));
  order.Put32(header + 12, uint32_t(fPageTableOffset));
  order.Put32(header + 16, uint32_t(fMapLength));
  if (WriteAt(0, header, kHeaderBytes) != 0) return SetError(kResErrIO), false;
  for (size_t p = 0; p < fPages.size(); ++p) {
    Page& page = fPages[p];
    if (!page.dirty) continue;
    // Every dirty page has a place by now, because FindPlace gives one to each page it adds.
    if (WriteAt(fPageTable[p], page.bits.data(), kPageBytes) != 0) return SetError(kResErrIO), false;
    page.dirty = false;
  }
  if (fPageTableChanged) {
    std::vector<uint8_t> table(fPageTable.size() * 4);
    for (size_t p = 0; p < fPageTable.size(); ++p) order.Put32(table.data() + 4 * p, uint32_t(fPageTable[p]));
    if (!table.empty() && WriteAt(fPageTableOffset, table.data(), int64_t(table.size())) != 0)
      return SetError(kResErrIO), false;
    fPageTableChanged = false;
  }
  SetError(0);
  return true;
}

// Updates first only when asked; ReleaseAll then disposes loaded handles and closes the descriptor
// before the base container closes.
void CPseudoResFile::Close(bool update) {
  if (update) UpdateRes();
  ReleaseAll();
  CPseudoResContainer::Close(update);
}
