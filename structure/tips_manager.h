// The help tips of a database: numbered tips, each a name in an index ('LiHe' 0, entries of 18 bytes:
// a length byte, 15 bytes of name in the application's script, a 16-bit tip number) and a text
// ('HEQ7' numbered by the tip: a length byte and up to 255 bytes in the application's script).
// Every database owns one manager: the design-resource kind reads them from the structure's
// container, the legacy kind from the database's legacy resource chain (the dialogs database). Their
// editing belongs to the tips page of the toolbox, which is not built; this is the reading side.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/basalt/vstring.h"

class VQ7Database;
class CPseudoResContainer;
namespace kelp {
class VResourceChain;
}

constexpr uint32_t kHelpTipsIndexResType = 0x4C694865;  // 'LiHe'
constexpr uint32_t kHelpTipTextResType = 0x48455137;    // 'HEQ7'
constexpr int32_t kHelpTipEntrySize = 18;

class VTipsManager {
 public:
  explicit VTipsManager(VQ7Database* database) : fDatabase(database) {}
  virtual ~VTipsManager() = default;
  VTipsManager(const VTipsManager&) = delete;
  VTipsManager& operator=(const VTipsManager&) = delete;

  VQ7Database* GetDatabase() const { return fDatabase; }
  // 1 at creation; grows when a numbered tip is created, renamed or removed.
  int32_t GetStamp() const { return fStamp; }

  // True when no tip number repeats; duplicates receives (name, number) of each repeated entry. The
  // base has nothing to check.
  virtual bool SanityCheck(bool repair, std::vector<std::pair<kelp::VString, int32_t>>& duplicates);
  // The number of index entries (reload: take the index again where the kind can).
  virtual int32_t GetOldTipsCount(bool reload) const = 0;
  // The text of tip number; false (text emptied) for 0 or an unknown number.
  virtual bool DoGetOldTipText(int32_t number, kelp::VString& text) const = 0;
  // The name of the first index entry with that number; false (name emptied) for 0 or none.
  virtual bool DoGetOldTipName(int32_t number, kelp::VString& name) const;
  // The names and numbers of the index entries, in index order.
  virtual void DoGetOldTipsList(std::vector<kelp::VString>& names, std::vector<int32_t>& numbers) const;
  // The number of the first entry whose name equals name once cut to 15 bytes of the application's
  // script, byte for byte; 0 when none.
  int32_t GetOldTipID(const kelp::VString& name) const;

 protected:
  // The index bytes as they are now (empty without index).
  virtual std::vector<char> GetIndex() const = 0;

  // The tip number of entry i (from 0) of index: host order, or big-endian for the index of a legacy
  // file (which is read as it was written).
  int32_t NumberAt(const std::vector<char>& index, int64_t i) const;

  VQ7Database* fDatabase;  // borrowed
  int32_t fStamp = 1;
  bool fBigEndianNumbers = false;
};

// Tips kept as design resources of the structure's container.
class VTipsManager_resource : public VTipsManager {
 public:
  explicit VTipsManager_resource(VQ7Database* database) : VTipsManager(database) {}

  // With repair, duplicates are removed from the index, which is written back, and a missing index
  // is made empty.
  bool SanityCheck(bool repair, std::vector<std::pair<kelp::VString, int32_t>>& duplicates) override;
  int32_t GetOldTipsCount(bool reload) const override;
  bool DoGetOldTipText(int32_t number, kelp::VString& text) const override;

 protected:
  std::vector<char> GetIndex() const override;

 private:
  CPseudoResContainer* GetContainer() const;
};

// Tips read from the legacy resource files of the database's chain; the index is taken and counted
// once, when the manager is made.
class VLegacyTipsManager : public VTipsManager {
 public:
  explicit VLegacyTipsManager(VQ7Database* database);

  int32_t GetOldTipsCount(bool) const override { return fCount; }
  bool DoGetOldTipText(int32_t number, kelp::VString& text) const override;

 protected:
  std::vector<char> GetIndex() const override { return fIndex; }

 private:
  kelp::VResourceChain* fChain;  // borrowed: the database's
  std::vector<char> fIndex;
  int32_t fCount = 0;
};
