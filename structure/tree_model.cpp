// The hierarchical list model: lists, items, their custom values and the selection kept headless.
#include "structure/tree_model.h"

#include <algorithm>
#include <atomic>

#include "platform/basalt/vcollator.h"
#include "platform/basalt/vvalue_bag.h"

namespace {

// List reference numbers are given in creation order, program-wide, from 1.
std::atomic<int32_t> sNextTreeRef{1};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Custom data

VTreeCustomData::VTreeCustomData(const VTreeCustomData& other) {
  // The source's bag is cloned rather than shared, so later writes to either object never reach
  // the other. A source with no bag leaves this one with none.
  if (other.fBag) fBag = other.fBag->Clone();
}

VTreeCustomData& VTreeCustomData::operator=(const VTreeCustomData& other) {
  if (this == &other) return *this;
  // The clone is made before the old bag is released, so this object lets go of its former bag
  // only once the replacement exists. A source without a bag leaves this object with none.
  kelp::VValueBag* copy = other.fBag ? other.fBag->Clone() : nullptr;
  if (fBag) fBag->Release();
  fBag = copy;
  return *this;
}

VTreeCustomData::~VTreeCustomData() {
  // Releases the single reference this object holds; an object never written to holds no bag.
  if (fBag) fBag->Release();
}

void VTreeCustomData::SetCustomDataLong(const kelp::VString& key, int32_t value) {
  // The bag is made on the first write, so lists and items that never get a value carry none.
  if (!fBag) fBag = new kelp::VValueBag;
  fBag->SetAttribute(key, kelp::sLONG(value));
}

bool VTreeCustomData::GetCustomDataLong(const kelp::VString& key, int32_t& value) const {
  // Reads into a local first, so on a miss (no bag yet, or no such key) the caller's value is left
  // as it was.
  kelp::sLONG read = 0;
  if (!fBag || !fBag->GetLong(key, read)) return false;
  value = read;
  return true;
}

void VTreeCustomData::SetCustomDataString(const kelp::VString& key, const kelp::VString& value) {
  if (!fBag) fBag = new kelp::VValueBag;
  fBag->SetAttribute(key, value);
}

bool VTreeCustomData::GetCustomDataString(const kelp::VString& key, kelp::VString& value) const {
  // False whenever no value was ever stored; otherwise the bag answers.
  return fBag && fBag->GetString(key, value);
}

// ---------------------------------------------------------------------------------------------
// Items

VTreeItem::VTreeItem(VQ7Database* database, const kelp::VString& text, int32_t reference, int32_t iconID, void* data)
    : fDatabase(database), fText(text), fReference(reference), fIconID(iconID), fData(data) {}

VTreeItem::~VTreeItem() {
  // Only the sublist is released. The parent was never retained, so it is not released here.
  if (fChildren) fChildren->Release();
}

void VTreeItem::SetChildren(VTree* list) {
  // Setting the same list again returns here, so its count is not touched. Otherwise the new list
  // gains a reference before the old one loses its own.
  if (list == fChildren) return;
  if (list) list->Retain();
  if (fChildren) fChildren->Release();
  fChildren = list;
}

// Uses the parent's pointer search, so the answer is 1-based, and 0 when the item is in no list.
int32_t VTreeItem::GetIndexInParent() const { return fParent ? fParent->Find(this) : 0; }

// ---------------------------------------------------------------------------------------------
// Lists

VTree::VTree(VQ7Database* database) : fDatabase(database), fTreeRef(sNextTreeRef.fetch_add(1)) {}

VTree::~VTree() { MakeEmpty(); }

// The items are swapped into a local deque first, so the list is already empty while they are
// released. The selection is cleared before anything else, so it never names a released item.
// Clearing fParent leaves any item still held elsewhere with no link to this list.
void VTree::MakeEmpty() {
  fSelection.clear();
  std::deque<VTreeItem*> items;
  items.swap(fChildren);
  for (VTreeItem* item : items) {
    item->fParent = nullptr;
    item->Release();
  }
}

VTreeItem* VTree::NewChild(const kelp::VString& text, int32_t reference, int32_t iconID, void* data, int32_t position) {
  // The initial reference from new becomes the list's, and the caller borrows it. For example,
  // with three items, position 2 inserts at index 1 so the item becomes the second, while position
  // 4, 0 or -1 appends.
  auto* item = new VTreeItem(fDatabase, text, reference, iconID, data);
  item->fParent = this;
  if (position >= 1 && position <= GetChildrenCount())
    fChildren.insert(fChildren.begin() + (position - 1), item);
  else
    fChildren.push_back(item);
  return item;
}

bool VTree::InsertChild(VTreeItem* item, int32_t position) {
  // Keeps each item in at most one list. The list adds its own reference, and the caller keeps
  // theirs.
  if (!item || item->fParent) return false;
  item->Retain();
  item->fParent = this;
  if (position >= 1 && position <= GetChildrenCount())
    fChildren.insert(fChildren.begin() + (position - 1), item);
  else
    fChildren.push_back(item);
  return true;
}

VTree* VTree::Copy() const {
  auto* copy = new VTree(fDatabase);
  // The base-class assignment deep-copies the list's custom data. The new list gets a fresh number
  // from the constructor, and its selection starts empty.
  static_cast<VTreeCustomData&>(*copy) = *this;
  copy->fDrawProc = fDrawProc;
  for (const VTreeItem* item : fChildren) {
    // NewChild with the default position appends, so the copy keeps the source's order.
    VTreeItem* own = copy->NewChild(item->fText, item->fReference, item->fIconID, item->fData);
    static_cast<VTreeCustomData&>(*own) = *item;
    own->fFontStyle = item->fFontStyle;
    own->fTreeItemRef = item->fTreeItemRef;
    own->fExpanded = item->fExpanded;
    if (item->fChildren) {
      // Copy answers with its own reference and SetChildren adds the item's, so the Release below
      // leaves the sublist held only by the copied item.
      VTree* children = item->fChildren->Copy();
      own->SetChildren(children);
      children->Release();
    }
  }
  return copy;
}

VTreeItem* VTree::GetNthChild(int32_t position) const {
  // Positions are 1-based: 1 is fChildren[0], and GetChildrenCount() is the last item.
  if (position < 1 || position > GetChildrenCount()) return nullptr;
  return fChildren[size_t(position - 1)];
}

int32_t VTree::Find(const VTreeItem* item) const {
  // Compares pointers, so it finds this exact item, not one with the same text.
  auto found = std::find(fChildren.begin(), fChildren.end(), item);
  return found == fChildren.end() ? 0 : int32_t(found - fChildren.begin()) + 1;
}

bool VTree::RemoveNth(int32_t position) {
  VTreeItem* item = GetNthChild(position);
  if (!item) return false;
  // The item leaves the selection before it is erased and released, so fSelection never keeps a
  // dangling pointer.
  fSelection.erase(std::remove(fSelection.begin(), fSelection.end(), item), fSelection.end());
  fChildren.erase(fChildren.begin() + (position - 1));
  item->fParent = nullptr;
  item->Release();
  return true;
}

bool VTree::MoveNth(int32_t from, int32_t to) {
  VTreeItem* item = GetNthChild(from);
  if (!item || to < 1) return false;
  // to counts positions after the removal. For example, with A,B,C, MoveNth(1,3) leaves B,C, and 3
  // > 2 appends, giving B,C,A. MoveNth(3,1) gives C,A,B. The item stays in the list, so its parent
  // and selection are unchanged.
  fChildren.erase(fChildren.begin() + (from - 1));
  if (to > GetChildrenCount())
    fChildren.push_back(item);
  else
    fChildren.insert(fChildren.begin() + (to - 1), item);
  return true;
}

void VTree::SortLevel(bool ascending) {
  kelp::VCollator* collator = kelp::VCollator::GetCurrent();
  auto compare = [&](const VTreeItem* a, const VTreeItem* b) {
    const kelp::VString& x = a->GetText();
    const kelp::VString& y = b->GetText();
    int32_t order = 0;
    // Without a current collator, texts are ordered by comparing their views directly.
    if (collator) {
      order = collator->CompareString(x.View().data(), kelp::VIndex(x.GetLength()), y.View().data(),
                                      kelp::VIndex(y.GetLength()), false);
    } else {
      order = x.View() < y.View() ? -1 : (y.View() < x.View() ? 1 : 0);
    }
    // Descending tests order > 0 rather than negating the ascending result, so equal texts compare
    // false both ways and stable_sort keeps them in their current order.
    return ascending ? order < 0 : order > 0;
  };
  std::stable_sort(fChildren.begin(), fChildren.end(), compare);
}

void VTree::SortFirstLevelChildren(bool ascending) { SortLevel(ascending); }

void VTree::SortChildren(bool ascending) {
  SortLevel(ascending);
  // Every sublist is sorted, whether its item is expanded or not.
  for (VTreeItem* item : fChildren)
    if (item->GetChildren()) item->GetChildren()->SortChildren(ascending);
}

// ---------------------------------------------------------------------------------------------
// Selection

void VTreeTools::DD_SelectItem(VTree* list, VTreeItem* item) {
  if (!list) return;
  list->fSelection.clear();
  // The selection is always cleared. An item that is not in this level (Find answers 0) leaves it
  // empty.
  if (item && list->Find(item) > 0) list->fSelection.push_back(item);
}

void VTreeTools::DD_AddItemToSelection(VTree* list, VTreeItem* item) {
  // Only items of this level are added, each at most once, in the order they were added.
  if (!list || !item || list->Find(item) == 0) return;
  if (std::find(list->fSelection.begin(), list->fSelection.end(), item) == list->fSelection.end())
    list->fSelection.push_back(item);
}

VTreeItem* VTreeTools::DD_GetFirstSelectedItem(const VTree* list) {
  if (!list) return nullptr;
  // Walks fChildren, not fSelection, so the answer follows list order. For example, selecting C
  // and then adding A answers A.
  for (VTreeItem* item : list->fChildren)
    if (std::find(list->fSelection.begin(), list->fSelection.end(), item) != list->fSelection.end()) return item;
  return nullptr;
}

// A null list counts as having no selection.
int32_t VTreeTools::DD_GetSelectedItemCount(const VTree* list) { return list ? int32_t(list->fSelection.size()) : 0; }
