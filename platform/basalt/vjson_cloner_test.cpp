/*
 * Tests VJSONCloner on independence of the copy, preserved sharing, reproduced cycles, a
 * 100000-level chain, and bad arguments. Each test builds a graph, clones it, compares with
 * operator==, then checks identities and reference counts of the containers.
 */
#include "platform/basalt/vjson_cloner.h"

#include <gtest/gtest.h>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"

using namespace kelp;

namespace {

VRefPtr<VJSONObject> NewObject() { return VRefPtr<VJSONObject>::Adopt(new VJSONObject()); }
VRefPtr<VJSONArray> NewArray() { return VRefPtr<VJSONArray>::Adopt(new VJSONArray()); }

VJSONValue Text(const char* s) { return VJSONValue(VString(s)); }

}  // namespace

TEST(JSONCloner, CopyIsEqualAndIndependent) {
  auto inner = NewObject();
  inner->SetProperty("name", Text("inner"));
  auto list = NewArray();
  list->Push(VJSONValue(1.0));
  list->Push(VJSONValue(inner.Get()));
  auto original = NewObject();
  original->SetProperty("list", VJSONValue(list.Get()));
  original->SetProperty("when", VJSONValue(JSON_date));
  original->SetProperty("flag", VJSONValue(true));

  VJSONObject* raw = nullptr;
  ASSERT_EQ(VJSONCloner().CloneObject(original.Get(), &raw), VE_OK);
  // CloneObject hands over one reference, which Adopt takes without adding another, so the count
  // is 1.
  auto copy = VRefPtr<VJSONObject>::Adopt(raw);
  EXPECT_EQ(copy->GetRefCount(), 1);
  EXPECT_TRUE(VJSONValue(copy.Get()) == VJSONValue(original.Get()));

  // Every container is new; property order is the original's.
  VJSONArray* copiedList = copy->GetProperty("list").GetArray();
  ASSERT_NE(copiedList, nullptr);
  EXPECT_NE(copiedList, list.Get());
  EXPECT_NE(copiedList->GetNth(1).GetObject(), inner.Get());
  // The properties were set in the order list, when, flag, so index 1 is "when".
  EXPECT_EQ(copy->GetNthName(1).ToUTF8(), "when");

  copiedList->GetNth(1).GetObject()->SetProperty("name", Text("changed"));
  copiedList->Push(VJSONValue(2.0));
  copy->RemoveProperty("flag");
  EXPECT_EQ(inner->GetProperty("name").GetType(), JSON_string);
  EXPECT_TRUE(inner->GetProperty("name") == Text("inner"));
  EXPECT_EQ(list->GetCount(), 2);
  EXPECT_TRUE(original->HasProperty("flag"));
  // The original's containers are still held only by the original.
  EXPECT_EQ(inner->GetRefCount(), 2);
  EXPECT_EQ(list->GetRefCount(), 2);
}

TEST(JSONCloner, SharedSubObjectsStayShared) {
  auto shared = NewObject();
  auto array = NewArray();
  array->Push(VJSONValue(shared.Get()));
  array->Push(VJSONValue(shared.Get()));
  auto root = NewObject();
  root->SetProperty("array", VJSONValue(array.Get()));
  root->SetProperty("again", VJSONValue(shared.Get()));

  VJSONValue copy;
  ASSERT_EQ(VJSONCloner().CloneValue(VJSONValue(root.Get()), copy), VE_OK);
  VJSONObject* one = copy.GetObject()->GetProperty("array").GetArray()->GetNth(0).GetObject();
  ASSERT_NE(one, nullptr);
  EXPECT_NE(one, shared.Get());
  EXPECT_EQ(copy.GetObject()->GetProperty("array").GetArray()->GetNth(1).GetObject(), one);
  EXPECT_EQ(copy.GetObject()->GetProperty("again").GetObject(), one);
  // Two array slots and the "again" property. Nothing from the cloner's run still holds it.
  EXPECT_EQ(one->GetRefCount(), 3);  // the three places that hold it
}

TEST(JSONCloner, CyclesAreReproduced) {
  // root → child → root, and root → root.
  auto root = NewObject();
  auto child = NewArray();
  root->SetProperty("self", VJSONValue(root.Get()));
  root->SetProperty("child", VJSONValue(child.Get()));
  child->Push(VJSONValue(root.Get()));

  VJSONObject* raw = nullptr;
  ASSERT_EQ(VJSONCloner().CloneObject(root.Get(), &raw), VE_OK);
  auto copy = VRefPtr<VJSONObject>::Adopt(raw);
  EXPECT_NE(copy.Get(), root.Get());
  // Root's reference to itself becomes the copy's reference to itself, not to the original root.
  EXPECT_EQ(copy->GetProperty("self").GetObject(), copy.Get());
  VJSONArray* copiedChild = copy->GetProperty("child").GetArray();
  ASSERT_NE(copiedChild, nullptr);
  EXPECT_NE(copiedChild, child.Get());
  EXPECT_EQ(copiedChild->GetNth(0).GetObject(), copy.Get());
  EXPECT_TRUE(VJSONValue(copy.Get()) == VJSONValue(root.Get()));

  // Both graphs hold themselves through cycles, so each is cleared before its last VRefPtr goes
  // away.
  copy->ClearAll();
  root->ClearAll();
  // After ClearAll only the VRefPtr copy holds the copied root.
  EXPECT_EQ(copy->GetRefCount(), 1);
}

TEST(JSONCloner, ClonesA100000LevelChain) {
  VJSONValue chain(VString("bottom"));
  for (int i = 0; i < 100000; ++i) {
    // The last iteration, i = 99999, is odd, so the top of the chain is an array, which the
    // GetArray check below relies on.
    VJSONValue parent(i % 2 ? JSON_array : JSON_object);
    if (parent.IsArray())
      parent.GetArray()->Push(chain);
    else
      parent.GetObject()->SetProperty("next", chain);
    chain = std::move(parent);
  }
  VJSONValue copy;
  // The cloner works from a stack on the heap, so this depth does not depend on the call stack.
  ASSERT_EQ(VJSONCloner().CloneValue(chain, copy), VE_OK);
  EXPECT_NE(copy.GetArray(), chain.GetArray());
  EXPECT_TRUE(copy == chain);
}

TEST(JSONCloner, PlainValuesAndBadArguments) {
  VJSONCloner cloner(7);
  EXPECT_EQ(cloner.GetFlags(), 7);

  // out starts as a number, to show that CloneValue replaces it with the string.
  VJSONValue out(1.0);
  ASSERT_EQ(cloner.CloneValue(Text("s"), out), VE_OK);
  EXPECT_TRUE(out == Text("s"));

  // Cloning a value into itself replaces it with its copy.
  auto array = NewArray();
  array->Push(VJSONValue(2.0));
  VJSONValue v(array.Get());
  ASSERT_EQ(cloner.CloneValue(v, v), VE_OK);
  EXPECT_NE(v.GetArray(), array.Get());
  EXPECT_EQ(v.GetArray()->GetNth(0).GetNumber(), 2.0);
  // Once v holds the copy, only the test's VRefPtr still holds the original array.
  EXPECT_EQ(array->GetRefCount(), 1);

  StErrorContextInstaller errors(false);
  // A non-null pointer that is never dereferenced, so the check below shows that *out is set to
  // null even when the arguments are refused.
  VJSONObject* object = reinterpret_cast<VJSONObject*>(&out);  // must be overwritten
  EXPECT_EQ(cloner.CloneObject(nullptr, &object), VE_INVALID_PARAMETER);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(cloner.CloneArray(array.Get(), nullptr), VE_INVALID_PARAMETER);
  EXPECT_EQ(errors.GetLastError(), VE_INVALID_PARAMETER);
}
