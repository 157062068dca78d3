// The hierarchical list model: a list (VTree) is an ordered sequence of reference-counted items
// (VTreeItem), each with a text, an item reference, an icon id, a font style, named custom values and
// optionally a sublist. Editors and dialogs fill such lists with tables, fields and methods for the
// user to pick from. So far the model holds what those fillers and pickers need: no display links,
// list registry or list streams yet. Without a display, the selection a view would keep is held by
// the list itself (VTreeTools), so that whoever stands in for the user can select rows.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VValueBag;
}
class VQ7Database;
class VTree;

// Named values of an item or a list, kept in a value bag made on the first write. Copies are deep.
class VTreeCustomData {
 public:
  VTreeCustomData() = default;
  VTreeCustomData(const VTreeCustomData& other);
  VTreeCustomData& operator=(const VTreeCustomData& other);
  virtual ~VTreeCustomData();

  void SetCustomDataLong(const kelp::VString& key, int32_t value);
  // False, value unchanged, without bag or key.
  bool GetCustomDataLong(const kelp::VString& key, int32_t& value) const;
  void SetCustomDataString(const kelp::VString& key, const kelp::VString& value);
  bool GetCustomDataString(const kelp::VString& key, kelp::VString& value) const;
  // The keys of the older choice lists: "X" and its second copy "Xl".
  void SetCustomDataX(int32_t value) { SetCustomDataLong(kelp::VString("X"), value); }
  void SetCustomDataXl(int32_t value) { SetCustomDataLong(kelp::VString("Xl"), value); }
  // The bag (borrowed); null until a value was stored.
  const kelp::VValueBag* GetCustomDataBag() const { return fBag; }

 private:
  kelp::VValueBag* fBag = nullptr;  // one reference held; null until the first write
};

// Font style bits of an item as the language gives them.
enum : int32_t { kTreeStyleBold = 1, kTreeStyleItalic = 2 };

// Where a row drawing procedure draws (a view's row): kept for the display layer.
class VTreeViewRectContext;
using VTreeDrawProc = void (*)(VTreeViewRectContext& context);

class VTreeItem : public VTreeCustomData, public kelp::IRefCountable {
 public:
  VTreeItem(VQ7Database* database, const kelp::VString& text, int32_t reference, int32_t iconID, void* data);

  const kelp::VString& GetText() const { return fText; }
  void SetText(const kelp::VString& text) { fText = text; }
  int32_t GetItemRef() const { return fReference; }
  void SetItemRef(int32_t reference) { fReference = reference; }
  int32_t GetIconID() const { return fIconID; }
  void SetIconID(int32_t id) { fIconID = id; }
  int32_t GetFontStyle() const { return fFontStyle; }
  void SetFontStyle(int32_t style) { fFontStyle = style; }
  // The number that identifies the item within a list family (0: none given).
  int32_t GetTreeItemRef() const { return fTreeItemRef; }
  void SetTreeItemRef(int32_t reference) { fTreeItemRef = reference; }
  void* GetAnonymousData() const { return fData; }
  void SetAnonymousData(void* data) { fData = data; }
  // The item's sublist (borrowed), null when it has none.
  VTree* GetChildren() const { return fChildren; }
  // Makes list (a reference is added; null removes) the item's sublist.
  void SetChildren(VTree* list);
  // The list holding the item (borrowed), null when it is in none.
  VTree* GetParent() const { return fParent; }
  // The 1-based position in the parent list; 0 outside any list.
  int32_t GetIndexInParent() const;
  // Whether the sublist is shown (expanded) where the list is displayed.
  bool IsExpanded() const { return fExpanded; }
  void SetExpanded(bool expanded) { fExpanded = expanded; }

 protected:
  ~VTreeItem() override;

 private:
  friend class VTree;
  VQ7Database* fDatabase;  // not owned
  kelp::VString fText;
  int32_t fReference;
  int32_t fIconID;
  int32_t fFontStyle = 0;
  int32_t fTreeItemRef = 0;
  void* fData;               // the caller's, not owned
  bool fExpanded = false;
  VTree* fChildren = nullptr;  // one reference held
  VTree* fParent = nullptr;    // not retained
};

class VTree : public VTreeCustomData, public kelp::IRefCountable {
 public:
  // An empty list of database (may be null), with a new list reference number.
  explicit VTree(VQ7Database* database);

  // The number by which the language designates the list.
  int32_t GetTreeRef() const { return fTreeRef; }
  VQ7Database* GetDatabase() const { return fDatabase; }
  // Removes every item (their references released) and the selection.
  void MakeEmpty();
  // A new list (the caller's reference) in the same database with copies of the items, their values
  // and custom data, expanded state and sublists (copied too), and the list's own custom data and
  // drawing procedure; a new list reference number. The selection is not copied.
  VTree* Copy() const;
  // A new item inserted at position (1-based; 0 or past the end appends); the list holds its
  // reference and the answer is borrowed.
  VTreeItem* NewChild(const kelp::VString& text, int32_t reference, int32_t iconID, void* data, int32_t position = 0);
  // Inserts item, which must be in no list, at position as NewChild does; the list takes a reference.
  // False, nothing changed, for a null item or one already in a list.
  bool InsertChild(VTreeItem* item, int32_t position = 0);
  int32_t GetChildrenCount() const { return int32_t(fChildren.size()); }
  // The item at position (1-based), borrowed; null out of range.
  VTreeItem* GetNthChild(int32_t position) const;
  // The 1-based position of item; 0 when it is not in this list.
  int32_t Find(const VTreeItem* item) const;
  // Removes the item at position (its reference released); false out of range.
  bool RemoveNth(int32_t position);
  // Moves the item at from to position to (both 1-based; to past the end appends); false out of range.
  bool MoveNth(int32_t from, int32_t to);
  // Sorts the items by text with the current collator (stable), ascending or descending, then every
  // sublist the same way.
  void SortChildren(bool ascending);
  // Sorts only this list's items.
  void SortFirstLevelChildren(bool ascending);

  void SetDrawProc(VTreeDrawProc proc) { fDrawProc = proc; }
  VTreeDrawProc GetDrawProc() const { return fDrawProc; }

 protected:
  ~VTree() override;

 private:
  friend class VTreeTools;
  friend class VTreeItem;
  void SortLevel(bool ascending);

  VQ7Database* fDatabase;  // not owned
  int32_t fTreeRef;
  std::deque<VTreeItem*> fChildren;    // one reference each, in order
  std::vector<VTreeItem*> fSelection;  // the selected items of this level (members of fChildren)
  VTreeDrawProc fDrawProc = nullptr;
};

// The selection of a list as a view would keep it.
class VTreeTools {
 public:
  // Selects item (in list) alone; a null item clears the selection.
  static void DD_SelectItem(VTree* list, VTreeItem* item);
  // Adds item to the selection.
  static void DD_AddItemToSelection(VTree* list, VTreeItem* item);
  // The first selected item in list order (borrowed); null when none.
  static VTreeItem* DD_GetFirstSelectedItem(const VTree* list);
  static int32_t DD_GetSelectedItemCount(const VTree* list);
};
