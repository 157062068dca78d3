// Moves of list items by displayed row.
#include "structure/tree_moves.h"

#include "structure/tree_model.h"

namespace {

// Walks the displayed rows of list depth first; stops at row target (its item in found) and
// answers the rows counted.
int32_t Walk(const VTree* list, int32_t target, int32_t counted, VTreeItem*& found) {
  for (int32_t i = 1; list && i <= list->GetChildrenCount() && !found; ++i) {
    VTreeItem* item = list->GetNthChild(i);
    if (++counted == target) {
      found = item;
      break;
    }
    if (item->IsExpanded() && item->GetChildren()) counted = Walk(item->GetChildren(), target, counted, found);
  }
  return counted;
}

// Whether list is the sublist of item or lies below it.
bool IsBelow(const VTree* list, const VTreeItem* item) {
  const VTree* children = item->GetChildren();
  if (!children) return false;
  if (children == list) return true;
  for (int32_t i = 1; i <= children->GetChildrenCount(); ++i)
    if (IsBelow(list, children->GetNthChild(i))) return true;
  return false;
}

// Takes item out of its list; the caller holds a reference.
void Detach(VTreeItem* item) {
  if (VTree* parent = item->GetParent()) parent->RemoveNth(parent->Find(item));
}

}  // namespace

int32_t CountDisplayedItems(const VTree* tree) {
  VTreeItem* none = nullptr;
  return Walk(tree, 0, 0, none);
}

VTreeItem* GetDisplayedItem(const VTree* tree, int32_t row) {
  VTreeItem* found = nullptr;
  if (row >= 1) Walk(tree, row, 0, found);
  return found;
}

VTreeItem* wMoveTreeItemAndRetainFrom(VTree* tree, int32_t from, int32_t to, bool* detached, void*) {
  if (detached) *detached = false;
  VTreeItem* item = GetDisplayedItem(tree, from);
  if (!item) return nullptr;
  item->Retain();  // the caller's
  if (to == -2) {
    Detach(item);
    if (detached) *detached = true;
    return item;
  }
  const int32_t count = CountDisplayedItems(tree);
  VTree* list = nullptr;
  VTreeItem* before = nullptr;
  if (to == -1 || to > count) {
    list = GetDisplayedItem(tree, count)->GetParent();
  } else if (to >= 1) {
    before = GetDisplayedItem(tree, to);
    list = before->GetParent();
  }
  if (!list || before == item || IsBelow(list, item)) return item;
  Detach(item);
  // Found again after the detach, which may have shifted it.
  list->InsertChild(item, before ? list->Find(before) : 0);
  return item;
}
