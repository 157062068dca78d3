// The in-memory structure and the lookups in the application's database.
#include "structure/structure.h"

#include <gtest/gtest.h>

#include "structure/method_list.h"

using kelp::VRefPtr;
using kelp::VString;

TEST(Structure, LookupsIgnoreCaseAndFollowTheApplicationStructure) {
  auto structure = VRefPtr<VQ7Structure>::Adopt(new VQ7Structure());
  VStrataTableProxy* customers = structure->AddTable(VString("Customers"));
  auto lines = VRefPtr<VStrataTableProxy>::Adopt(new VStrataTableProxy(0, VString("Lines")));
  lines->AddField(VString("Qty"), 8);
  EXPECT_EQ(customers->AddField(VString("Name"), 0, 80), 1);
  EXPECT_EQ(customers->AddField(VString("Orders"), kFieldKindSubTable, 0, lines.Get()), 2);
  customers->SetVirtualName(VString("Clients"));
  customers->SetFieldVirtualName(1, VString("Nom"));
  structure->AddTable(VString("Gone"))->SetTrashed(true);

  EXPECT_EQ(FindTableNoByName(VString("Customers")), 0);  // no application database yet
  EXPECT_EQ(GetCritHandle(1), nullptr);
  SetApplicationStructure(structure.Get());
  EXPECT_EQ(FindTableNoByName(VString("cUSTOMERS")), 1);
  EXPECT_EQ(FindTableNoByName(VString("Clients")), 0);
  EXPECT_EQ(FindTableNoByVirtualName(VString("clients"), true), 1);
  EXPECT_EQ(FindTableNoByName(VString("Gone")), 0);  // trashed
  EXPECT_EQ(GetCritHandle(1), customers);
  EXPECT_EQ(GetCritHandle(2), nullptr);
  EXPECT_EQ(GetLastTableNo(), 2);
  EXPECT_EQ(GetNextTableNo(structure.Get(), 0), 1);
  EXPECT_EQ(GetNextTableNo(structure.Get(), 1), 0);

  EXPECT_EQ(FindFieldNoByName(customers, VString("name")), 1);
  EXPECT_EQ(FindFieldNoByVirtualName(customers, VString("NOM"), true), 1);
  EXPECT_EQ(FindFieldNoByName(nullptr, VString("Name")), 0);
  EXPECT_TRUE(VStrataTableProxy::IsFieldSubTable(customers, 2));
  EXPECT_FALSE(VStrataTableProxy::IsFieldSubTable(customers, 1));
  EXPECT_EQ(GetCritHandle(customers, 2), lines.Get());

  kelp::sLONG length = -1;
  EXPECT_EQ(VStrataTableProxy::GetFieldKind(customers, 1, length, false), 0);
  EXPECT_EQ(length, 80);
  EXPECT_EQ(VStrataTableProxy::GetFieldKind(customers, 3, length, false), 5);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(VStrataTableProxy::GetFieldKind(nullptr, 1, length, false), 5);

  customers->SetFieldDeleted(1, true);
  EXPECT_EQ(FindFieldNoByName(customers, VString("Name")), 0);
  SetApplicationStructure(nullptr);
}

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
