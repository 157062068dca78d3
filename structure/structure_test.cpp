// Method lists.

#include <gtest/gtest.h>

#include "structure/method_list.h"

using kelp::VRefPtr;
using kelp::VString;

// Three methods with ids 1 to 3 and names M1 to M3: the iterator yields them in id order, the name
// lookup matches "m2" to id 2 regardless of letter case, and an unknown name or id gives null.
TEST(MethodList, IteratesInOrderAndFindsByNameOrID) {
  auto list = VRefPtr<VMethodList_resource>::Adopt(new VMethodList_resource());
  for (int id = 1; id <= 3; ++id)
    list->Add(VRefPtr<VMethodInfo_resource>::Adopt(new VMethodInfo_resource(id, VString("M" + std::to_string(id)))).Get());
  VMethodListIterator it(list.Get());
  int count = 0;
  while (VMethodInfo_resource* method = it.Next()) EXPECT_EQ(method->GetID(), ++count);
  EXPECT_EQ(count, 3);
  auto found = VRefPtr<VMethodInfo_resource>::Adopt(list->RetainMethodByName(VString("m2")));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetID(), 2);
  EXPECT_EQ(list->RetainMethodByName(VString("M4")), nullptr);
  EXPECT_EQ(list->RetainMethodByID(9), nullptr);
}
