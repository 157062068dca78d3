// The checks of two design resources of the explorer and the toolbox that the maintenance tools run:
// an explorer folder ('#GRP'), whose entries must name existing objects, and the help tips index
// ('LiHe' 0), whose tip numbers must be unique. Their editors are not built yet; these read and
// write the resources as stored.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/basalt/vstring.h"

class VQ7Database;

constexpr uint32_t kExplorerFolderResType = 0x23475250;  // '#GRP'
constexpr uint32_t kHelpTipsIndexResType = 0x4C694865;   // 'LiHe'
// The version word that opens an explorer folder resource.
constexpr int16_t kExplorerFolderVersion = 251;

// Checks the explorer folder folderNumber held by handle (16-bit version 251, 16-bit 0, then pairs of
// 32-bit kind and value, host order, ending with kind -1): an entry of kind 1 must name an existing
// table, of kind 2 an existing project method, of kind 23 a folder other than itself, of kind 24 an
// existing project form. Each dropped entry goes to problems as (kind, value); an entry of another
// kind goes there with its kind and ends the reading. When entries were dropped, the handle is
// rewritten in memory with the kept entries and the answer is true. A handle of fewer than 8 bytes,
// of a size not a multiple of 4 or of another version is left alone (false).
bool VerifyAndRepairExplorerFolder(VQ7Database* database, std::vector<std::pair<int32_t, int32_t>>& problems,
                                   char** handle, int32_t folderNumber);

// The help tips index of a database's structure container: entries of 18 bytes (a length byte, 15
// bytes of name in the application's script, a 16-bit tip number in host order).
class VTipsManager_resource {
 public:
  explicit VTipsManager_resource(VQ7Database* database) : fDatabase(database) {}
  // True when no tip number repeats. duplicates receives (name, number) of each entry whose number an
  // earlier entry has; with repair they are removed from the index, which is written back, and a
  // missing index is made empty.
  bool SanityCheck(bool repair, std::vector<std::pair<kelp::VString, int32_t>>& duplicates);

 private:
  VQ7Database* fDatabase;  // borrowed
};
