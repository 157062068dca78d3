// The alternate container of a structure: a structure file of its own beside the structure (same
// name, extension "Q7A") holding design resources. It makes its file only at the first write; until
// then every read answers as an empty container would, and nothing is created. It is not in the
// manager's chain: its owner (the structure's container) reaches it and closes it with itself.
#pragma once

#include "structure/pseudo_res_strata.h"

// The alternate structure extension.
extern const char* const kQ7AlternateStructureFileExtension;
// The kind of engine file the alternate container makes.
constexpr uint32_t kAlternateFixedKind = 0x42415341;  // 'BASA'

class CPseudoCustResStrata : public CPseudoResStrata {
 public:
  // A container on file, without base until it is opened (Init) or first written to. The type is
  // not kept: the file is always of kind 'BASA'.
  CPseudoCustResStrata(kelp::VFile* file, bool readOnly, uint32_t type, uint32_t creator, CPseudoResManager* manager);

  // Opens the file; on a writable container a missing file is made. A file that exists and does not
  // open is left as it is (it is never replaced by an empty one): the error is answered.
  int16_t Init(bool addToChain, bool createIndexes, bool openOption2) override;
  // Makes the file when there is none yet; whether the container has a base afterwards.
  virtual bool CreateOnWrite();
  // Whether the container has a base (its file is open).
  virtual bool FileExists();
  uint32_t CacheFileKind() override { return kAlternateFixedKind; }
  uint32_t GetFixedKind() const { return kAlternateFixedKind; }
  uint32_t GetCreator() const { return fCreator; }

  int16_t AddResData(const void* data, int32_t size, uint32_t type, int32_t id, const VResourceInfo* info,
                     uint32_t* outStamp, bool flag) override;
  int16_t AddResHandle(char** handle, uint32_t type, int32_t id, const VResourceInfo* info, bool flag) override;
  int16_t AddResDataNoNotify(VQ7ServerUser* user, const void* data, int32_t size, char** handle, uint32_t type,
                             int32_t id, const VResourceInfo& info, uint32_t* outStamp, bool flag) override;
  int16_t WriteResource(char** handle) override;
  int16_t WriteResourceData(uint32_t type, int32_t id, const void* data, int32_t size, uint32_t* outStamp) override;
  int16_t GetResName(uint32_t type, int32_t id, kelp::VString& out) override;
  int16_t SetResName(uint32_t type, int32_t id, const kelp::VString& name) override;
  int16_t GetResIDList(uint32_t type, std::vector<int32_t>& out) override;
  int16_t GetResBlob(uint32_t type, int32_t id, bool engineFlag, kelp::VBlob& out, bool* outNeedsSwap) override;
  int16_t ApplyToRes(uint32_t type, int32_t id, IPseudoResFunctor& functor) override;
  int16_t GetResStamp(uint32_t type, int32_t id, uint32_t& out) override;
  char** GetRes(uint32_t type, int32_t id, int16_t* outErr) override;
  char** GetResNameList(uint32_t type) override;
  std::vector<uint32_t>* GetResIDList(uint32_t type) override;
  std::vector<uint32_t>* GetTypeList() override;
  char** GetIndRes(uint32_t type, int32_t index) override;
  char** GetResConnect(uint32_t type, int32_t id) override;
  char** GetResList() override;
  int32_t GetResSize(uint32_t type, int32_t id) override;
  int32_t CompteTypes() override;
  int32_t CountRes(uint32_t type) override;
  int32_t CountRes() override;
  int16_t RemoveResource(uint32_t type, int32_t id) override;
  uint32_t GetIndTyp(int16_t index) override;
  bool WasPurgeable(char** handle) override;
  bool GetResInfo(char** handle, int32_t* outID, uint32_t* outType) override;
  bool ReloadRes(char** handle) override;
  bool FindID(uint32_t type, int32_t id) override;
  bool FindRes(char** handle) override;
  bool IsCrypted(char** handle) override;
  bool GetResModificationTime(uint32_t type, int32_t id, kelp::VTime& out) override;
  bool ActionRes(char** handle, int16_t action) override;
  int16_t GetIndResAttributes(uint32_t type, int32_t index, int32_t* out) override;
  int16_t UniqueID(uint32_t type, int16_t* outErr) override;
  int32_t UniqueID32(uint32_t type, int16_t* outErr) override;

 private:
  uint32_t fCreator;
};
