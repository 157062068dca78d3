// The checks of two design resources of the explorer and the toolbox that the maintenance tools run:
// an explorer folder ('#GRP'), whose entries must name existing objects, and the help tips index
// ('LiHe' 0, VTipsManager_resource::SanityCheck of structure/tips_manager.h), whose tip numbers must be
// unique. Their editors are not built yet; these read and write the resources as stored.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/basalt/vstring.h"
#include "structure/tips_manager.h"

class VQ7Database;

constexpr uint32_t kExplorerFolderResType = 0x23475250;  // '#GRP'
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
