// Moving an item of a hierarchical list as the user drags it: positions count the rows as the list
// displays them, an item's sublist showing when the item is expanded.
#pragma once

#include <cstdint>

class VTree;
class VTreeItem;

// The number of rows tree displays, and the item shown at row (1-based; null out of range).
int32_t CountDisplayedItems(const VTree* tree);
VTreeItem* GetDisplayedItem(const VTree* tree, int32_t row);

// Moves the item displayed at row from and answers it with a reference for the caller (null, nothing
// done, when there is no such row). to: -2 takes the item out of its list (*detached becomes true);
// -1 or a row past the last appends it to the list of the last displayed item; another row puts it
// just before the item displayed there, in that item's list. A move into the item's own sublist,
// onto itself or to row 0 changes nothing. dialog is the list's dialog record, not needed here: the
// expanded state is the items'.
VTreeItem* wMoveTreeItemAndRetainFrom(VTree* tree, int32_t from, int32_t to, bool* detached, void* dialog = nullptr);
