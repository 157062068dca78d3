// Moves of list items by displayed row: a table of moves over one small list.
#include "structure/tree_moves.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/basalt/vstring.h"
#include "structure/tree_model.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

std::string Render(const VTree* tree) {
  std::string out;
  for (int32_t i = 1; i <= tree->GetChildrenCount(); ++i) {
    const VTreeItem* item = tree->GetNthChild(i);
    if (i > 1) out += ",";
    out += item->GetText().ToUTF8();
    if (const VTree* children = item->GetChildren(); children && children->GetChildrenCount())
      out += "(" + Render(children) + ")";
  }
  return out;
}

void AddChildren(VTreeItem* item, std::initializer_list<const char*> texts, bool expanded) {
  auto list = VRefPtr<VTree>::Adopt(new VTree(nullptr));
  for (const char* text : texts) list->NewChild(VString(text), 0, 0, nullptr);
  item->SetChildren(list.Get());
  item->SetExpanded(expanded);
}

// A, B (expanded: B1, B2), C (collapsed unless asked: C1). Displayed rows: A, B, B1, B2, C.
VRefPtr<VTree> MakeList(bool expandC = false) {
  auto tree = VRefPtr<VTree>::Adopt(new VTree(nullptr));
  tree->NewChild(VString("A"), 0, 0, nullptr);
  AddChildren(tree->NewChild(VString("B"), 0, 0, nullptr), {"B1", "B2"}, true);
  AddChildren(tree->NewChild(VString("C"), 0, 0, nullptr), {"C1"}, expandC);
  return tree;
}

}  // namespace

TEST(TreeMoves, DisplayedRowsFollowTheExpandedState) {
  auto tree = MakeList();
  EXPECT_EQ(CountDisplayedItems(tree.Get()), 5);
  EXPECT_EQ(GetDisplayedItem(tree.Get(), 4)->GetText(), VString("B2"));
  EXPECT_EQ(GetDisplayedItem(tree.Get(), 6), nullptr);
  EXPECT_EQ(GetDisplayedItem(tree.Get(), 0), nullptr);
  EXPECT_EQ(CountDisplayedItems(MakeList(true).Get()), 6);
}

TEST(TreeMoves, MovesByDisplayedRow) {
  struct Case {
    int32_t from, to;
    bool expandC;
    const char* moved;  // the text of the answer, "" for null
    bool detached;
    const char* after;
  };
  const Case cases[] = {
      {1, -2, false, "A", true, "B(B1,B2),C(C1)"},
      {1, -1, false, "A", false, "B(B1,B2),C(C1),A"},
      {1, 99, false, "A", false, "B(B1,B2),C(C1),A"},
      {1, -1, true, "A", false, "B(B1,B2),C(C1,A)"},  // the list of the last row, C1
      {1, 4, false, "A", false, "B(B1,A,B2),C(C1)"},  // just before B2, in B's list
      {4, 1, false, "B2", false, "B2,A,B(B1),C(C1)"},
      {3, 5, false, "B1", false, "A,B(B2),B1,C(C1)"},
      {2, 5, false, "B", false, "A,B(B1,B2),C(C1)"},  // before C: where it was
      {5, 2, false, "C", false, "A,C(C1),B(B1,B2)"},
      {2, -1, true, "B", false, "A,C(C1,B(B1,B2))"},
      // Into its own sublist, onto itself, to row 0: nothing moves.
      {2, 3, false, "B", false, "A,B(B1,B2),C(C1)"},
      {5, -1, true, "C", false, "A,B(B1,B2),C(C1)"},
      {2, 2, false, "B", false, "A,B(B1,B2),C(C1)"},
      {2, 0, false, "B", false, "A,B(B1,B2),C(C1)"},
      // No row there.
      {6, 1, false, "", false, "A,B(B1,B2),C(C1)"},
      {0, 1, false, "", false, "A,B(B1,B2),C(C1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    auto tree = MakeList(c.expandC);
    bool detached = true;
    auto moved = VRefPtr<VTreeItem>::Adopt(wMoveTreeItemAndRetainFrom(tree.Get(), c.from, c.to, &detached));
    EXPECT_EQ(moved ? moved->GetText().ToUTF8() : "", c.moved);
    EXPECT_EQ(detached, c.detached);
    EXPECT_EQ(Render(tree.Get()), c.after);
  }
}

TEST(TreeMoves, TheCallerHoldsTheAnsweredReference) {
  auto tree = MakeList();
  VTreeItem* item = wMoveTreeItemAndRetainFrom(tree.Get(), 3, -2, nullptr);
  ASSERT_NE(item, nullptr);
  tree = nullptr;  // the list and its other items go; the detached item stays the caller's
  EXPECT_EQ(item->GetText(), VString("B1"));
  EXPECT_EQ(item->GetParent(), nullptr);
  EXPECT_EQ(item->Release(), 0);
}

TEST(TreeCopy, CopiesAreIndependent) {
  auto tree = MakeList();
  VTreeItem* b = tree->GetNthChild(2);
  b->SetCustomDataLong(VString("field_id"), 4);
  b->SetFontStyle(kTreeStyleBold);
  tree->SetCustomDataLong(VString("kind"), 3);
  VTreeTools::DD_SelectItem(tree.Get(), b);

  auto copy = VRefPtr<VTree>::Adopt(tree->Copy());
  EXPECT_EQ(Render(copy.Get()), Render(tree.Get()));
  EXPECT_NE(copy->GetTreeRef(), tree->GetTreeRef());
  VTreeItem* copiedB = copy->GetNthChild(2);
  int32_t value = 0;
  EXPECT_TRUE(copiedB->GetCustomDataLong(VString("field_id"), value));
  EXPECT_EQ(value, 4);
  EXPECT_TRUE(copy->GetCustomDataLong(VString("kind"), value));
  EXPECT_EQ(value, 3);
  EXPECT_EQ(copiedB->GetFontStyle(), kTreeStyleBold);
  EXPECT_TRUE(copiedB->IsExpanded());
  EXPECT_EQ(CountDisplayedItems(copy.Get()), 5);
  EXPECT_EQ(VTreeTools::DD_GetSelectedItemCount(copy.Get()), 0);

  // Changing or dropping one leaves the other whole.
  copiedB->GetChildren()->GetNthChild(1)->SetText(VString("changed"));
  copiedB->SetCustomDataLong(VString("field_id"), 9);
  EXPECT_EQ(Render(tree.Get()), "A,B(B1,B2),C(C1)");
  EXPECT_TRUE(b->GetCustomDataLong(VString("field_id"), value));
  EXPECT_EQ(value, 4);
  tree = nullptr;
  EXPECT_EQ(Render(copy.Get()), "A,B(changed,B2),C(C1)");
}
