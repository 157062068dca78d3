// Resource files of the program's own layout (older structures, component and object libraries): a
// header, a map of types and entries, the resource blocks, a names resource ('NAM#' 128) and a
// bitmap of used 64-byte units. CPseudoResFile answers the container interface over such a file; the
// manager opens them read-only (OpenLegacyFile), and a container opened for writing keeps the same
// layout when it writes data, map, bitmap and header back (UpdateRes, at Close(true)).
//
// Every count, offset and size read from the file is checked against the file before it is used: a
// map that points outside the file, a type list longer than the map or a page table out of the file
// refuses the opening, and a block outside the file is not read.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "structure/pseudo_resources.h"

// File magics ('DDUU' is too old to open; 'DDUW' is upgraded to 'DDUX').
constexpr uint32_t kResFileMagicTooOld = 0x44445555;  // 'DDUU'
constexpr uint32_t kResFileMagicV = 0x44445556;       // 'DDUV'
constexpr uint32_t kResFileMagicW = 0x44445557;       // 'DDUW'
constexpr uint32_t kResFileMagicX = 0x44445558;       // 'DDUX'
constexpr uint32_t kResFileMagicY = 0x44445559;       // 'DDUY'
constexpr uint32_t kResFileNamesType = 0x4E414D23;    // 'NAM#'
constexpr int16_t kResFileNamesID = 128;
// The opening's answer for a file of the oldest layout.
constexpr int16_t kResErrFileTooOld = 4;
constexpr int16_t kResErrMapUnreadable = -2;

// Bits of an entry's state word.
constexpr uint16_t kResStateLocked = 0x8000;
constexpr uint16_t kResStatePurgeable = 0x4000;
constexpr uint16_t kResStateToWrite = 0x2000;
constexpr uint16_t kResStateWasPurgeable = 0x1000;
constexpr uint16_t kResStateCrypted = 0x0800;
constexpr uint16_t kResStateCryptVariant = 0x0400;

class CPseudoResFile : public CPseudoResContainer {
 public:
  // Registers with manager (may be null); nothing is read before Init.
  CPseudoResFile(kelp::VFile* file, bool readOnly, CPseudoResManager* manager);
  ~CPseudoResFile() override;

  // Opens the file and reads its header and map; with addToChain the container joins the manager's
  // chain. 0, or the error (also kept as the last error).
  int16_t Init(bool addToChain, bool ignored);
  int16_t GetLastError() const { return fLastError; }
  bool IsNativeOrder() const { return fNative; }

  int16_t AddResData(const void* data, int32_t size, uint32_t type, int32_t id, const VResourceInfo* info,
                     uint32_t* outStamp, bool flag) override;
  int16_t AddResHandle(char** handle, uint32_t type, int32_t id, const VResourceInfo* info, bool flag) override;
  int16_t GetResID(uint32_t type, const kelp::VString& name) override;
  int16_t GetResName(uint32_t type, int32_t id, kelp::VString& out) override;
  int16_t SetResName(uint32_t type, int32_t id, const kelp::VString& name) override;
  char** GetResNameList(uint32_t type) override;
  std::vector<uint32_t>* GetResIDList(uint32_t type) override;
  int16_t GetResIDList(uint32_t type, std::vector<int32_t>& out) override;
  std::vector<uint32_t>* GetTypeList() override;
  int32_t GetResSize(uint32_t type, int32_t id) override;
  uint32_t GetIndTyp(int16_t index) override;
  char** GetRes(uint32_t type, int32_t id, int16_t* outErr) override;
  char** GetIndRes(uint32_t type, int32_t index) override;
  int16_t ApplyToRes(uint32_t type, int32_t id, IPseudoResFunctor& functor) override;
  int16_t RemoveResource(uint32_t type, int32_t id) override;
  int16_t RemoveResources(uint32_t type) override;
  bool WasPurgeable(char** handle) override;
  int32_t CompteTypes() override;
  char** GetResConnect(uint32_t type, int32_t id) override;
  bool GetResInfo(char** handle, int32_t* outID, uint32_t* outType) override;
  bool ReloadRes(char** handle) override;
  char** GetResList() override;
  int16_t WriteResource(char** handle) override;
  bool FindID(uint32_t type, int32_t id) override;
  int32_t LibereRes(int32_t bytes, int32_t level) override;
  // With update, writes what changed first; then ends the container.
  void Close(bool update) override;
  bool FindRes(char** handle) override;
  bool IsCrypted(char** handle) override;
  int16_t GetIndResAttributes(uint32_t type, int32_t index, int32_t* outID) override;
  int16_t GetResStamp(uint32_t type, int32_t id, uint32_t& out) override;
  bool GetResModificationTime(uint32_t type, int32_t id, kelp::VTime& out) override;
  int32_t CountRes(uint32_t type) override;
  int32_t CountRes() override;
  int16_t UniqueID(uint32_t type, int16_t* outErr) override;
  int32_t UniqueID32(uint32_t type, int16_t* outErr) override;
  bool RemoveAll() override;
  bool ActionRes(char** handle, int16_t action) override;

  // The 1-based index of the type's list (searched from the front), or 0.
  int16_t FindType(uint32_t type) const;
  // The state word of the entry (type, id), or -1 when there is none.
  int32_t GetState(uint32_t type, int32_t id) const;
  // Writes what is marked to be written (data, map, page table, pages, header). True without error.
  bool UpdateRes();
  // Writes the data of the entries marked to be written; 0 or the error.
  int16_t UpdateResNoMap();
  // A place of size bytes (a free run of 64-byte units, or the data end), marked used; its offset,
  // or -1 when the bitmap could not be read or grown.
  int32_t FindPlace(int32_t size);
  void FreePlace(int32_t offset, int32_t size);
  int32_t GetDataEnd() const { return fDataEnd; }
  // The block offset of (type, id), or -1.
  int32_t GetBlockOffset(uint32_t type, int32_t id) const;

  // Scrambles (or restores: the transform is its own inverse) size bytes of a crypted resource
  // stored with time and variant.
  static void Scramble(void* data, int32_t size, int32_t time, bool variant);

 private:
  struct Entry {
    char** handle = nullptr;  // owned; may be null
    int32_t offset = 0;       // block offset
    int32_t size = 0;         // block size: data size + 8
    uint16_t state = 0;
    int16_t id = 0;
    int32_t time = 0;
  };
  struct TypeList {
    uint32_t type = 0;
    std::vector<Entry> entries;
  };
  struct Page {
    std::array<uint8_t, 512> bits{};
    bool loaded = false;
    bool dirty = false;
  };

  Entry* Find(uint32_t type, int32_t id, TypeList** outList = nullptr);
  const Entry* Find(uint32_t type, int32_t id) const;
  Entry* FindHandle(char** handle, uint32_t* outType = nullptr);
  char** Load(uint32_t type, Entry& entry);
  void Touch(Entry& entry);
  int16_t ReadAt(int64_t position, void* data, int64_t size);
  int16_t WriteAt(int64_t position, const void* data, int64_t size);
  int64_t PhysicalSize() const;
  Page* GetPage(int32_t index);
  bool IsUnitUsed(int32_t unit);
  bool IsReserved(int32_t unit) const;
  // Whether [start, start + length) lies over the header, the map, the page table or a bitmap page.
  bool Overlaps(int64_t start, int64_t length) const { return OverlapEnd(start, length) > 0; }
  // The bytes of an entry's data: its block less the block's header (0 for a damaged size).
  static int32_t DataSize(const Entry& entry) { return entry.size >= 8 ? entry.size - 8 : 0; }
  // The end of a part of the bookkeeping that [start, start + length) lies over, or 0.
  int64_t OverlapEnd(int64_t start, int64_t length) const;
  void SetUnit(int32_t unit, bool used);
  int16_t WriteBlock(uint32_t type, Entry& entry, const void* data, int32_t size);
  int16_t WriteMapAt(int32_t offset);
  int32_t MapLength() const;
  void ReleaseAll();
  int16_t SetError(int16_t error) { return fLastError = error; }
  int32_t Now() const;
  // The names resource: its handle (loaded), or null.
  char** Names();
  void RemoveName(uint32_t type, int32_t id);

  int fDescriptor = -1;
  bool fNative = true;
  uint32_t fMagic = 0;
  int32_t fDataEnd = 0;
  int32_t fMapOffset = 0;
  int32_t fPageTableOffset = 0;
  int32_t fMapLength = 0;
  int32_t fOpenTime = 0;  // seconds since 1904, local time, at the opening
  std::vector<int32_t> fPageTable;
  std::vector<Page> fPages;
  bool fPageTableChanged = false;
  std::vector<TypeList> fMap;
  bool fMapChanged = false;
  int16_t fLastError = kResErrFailed;
};
