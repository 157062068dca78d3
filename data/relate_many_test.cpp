// The relation chain search: chains of one and two relations, no chain, a cycle, and the start as
// the target, over table contexts that follow the structure's many-to-one relations.
#include "data/relate_many.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "data/field_desc_array.h"
#include "language/runtime/base_context.h"
#include "language/runtime/table_context.h"
#include "structure/strata_table_proxy.h"
#include "testing/support/structure/structure_test_support.h"

using kelp::VRefPtr;

namespace {

// An inert context whose fields lead where the structure's many-to-one relations go.
class LinkedContext : public VDBTableContext_void {
 public:
  using VDBTableContext_void::VDBTableContext_void;
  // Follows the structure: the field numbered field of this context's table, its many-to-one
  // relation, and that relation's destination field; a null at any step gives no destination. Each
  // retained object is adopted, so it is released at scope end.
  VDBTableContext* GetLinkDestination(int16_t field, int16_t* outField) override {
    auto table = VRefPtr<CStrataTable>::Adopt(GetTable()->RetainStrataTable());
    auto source = VRefPtr<CStrataField>::Adopt(table ? table->RetainNthField(field) : nullptr);
    auto relation = VRefPtr<CStrataRelation>::Adopt(source ? source->RetainManyToOneRelation() : nullptr);
    auto destination = VRefPtr<CStrataField>::Adopt(relation ? relation->RetainDestination() : nullptr);
    if (!destination) return nullptr;
    if (outField) *outField = destination->GetNumber();
    // The destination's context comes from the same base and is made when missing, so it too is a
    // LinkedContext.
    return GetBaseContext()->GetTableContext(destination->GetOwner()->GetID(), true);
  }
};

class LinkedBase : public VDBBaseContext {
 public:
  using VDBBaseContext::VDBBaseContext;
  // Every context this base makes is a LinkedContext, so the search sees the relations the
  // structure declares.
  VDBTableContext* DoCreateTableContext(VStrataTableProxy* table) override { return new LinkedContext(this, table); }
};

kelp::VRefPtr<kelp::VValueBag> ChainStructure() {
  using structure_test::MakeRelation;
  // Fields are numbered from 1 in the order listed, which the expected pairs use: Lines.Invoice is
  // 3, Invoices.Customer is 2, Customers.City is 2.
  auto bag = structure_test::MakeStructureBag({
      {"Lines", {{"ID", kStrataField_Long}, {"Qty", kStrataField_Long}, {"Invoice", kStrataField_Long}}},
      {"Invoices", {{"ID", kStrataField_Long}, {"Customer", kStrataField_Long}}},
      {"Customers", {{"ID", kStrataField_Long}, {"City", kStrataField_Long}}},
      {"Cities", {{"ID", kStrataField_Long}, {"Customer", kStrataField_Long}}},
      {"Notes", {{"ID", kStrataField_Long}}},
  });
  // Each relation runs from a source field to the destination table's ID, field 1; Notes takes
  // part in none.
  bag->AddElement("relation", MakeRelation("Lines", "Invoice", "Invoices", "ID").Get());
  bag->AddElement("relation", MakeRelation("Invoices", "Customer", "Customers", "ID").Get());
  // Customers and Cities lead to each other.
  bag->AddElement("relation", MakeRelation("Customers", "City", "Cities", "ID").Get());
  bag->AddElement("relation", MakeRelation("Cities", "Customer", "Customers", "ID").Get());
  return bag;
}

TEST(RelateMany, ChainsOfRelations) {
  structure_test::TestDatabase db(ChainStructure(), true);
  ASSERT_TRUE(db.IsReady());
  auto base = VRefPtr<VDBBaseContext>::Adopt(new LinkedBase(db.Database()));
  // Maps a table name to the number the search works with.
  auto number = [&](const char* name) { return db.Table(name)->GetTableNumber(); };
  int16_t lines = number("Lines"), invoices = number("Invoices"), customers = number("Customers"),
          cities = number("Cities"), notes = number("Notes");
  using Pairs = std::vector<std::pair<int16_t, int16_t>>;
  // Each case gives the start, the target, the expected result and the pairs expected in out, in
  // order.
  struct Case {
    const char* what;
    int16_t from, to;
    bool found;
    Pairs pairs;
  } cases[] = {
      {"one relation", lines, invoices, true, {{invoices, 1}, {lines, 3}}},
      {"two relations, the target's side first", lines, customers, true,
       {{customers, 1}, {invoices, 2}, {invoices, 1}, {lines, 3}}},
      {"through a cycle", invoices, cities, true, {{cities, 1}, {customers, 2}, {customers, 1}, {invoices, 2}}},
      {"no relation leads there", lines, notes, false, {}},
      {"a cycle that never reaches the target", customers, lines, false, {}},
      {"against the relations", customers, invoices, false, {}},
      {"the start is the target", lines, lines, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh list per case, so the pairs seen are only those of that search.
    AFieldDescArray out;
    // For invoices to cities the walk follows Invoices.Customer to Customers, skips Customers.ID,
    // which has no relation, then follows Customers.City to Cities; the way back from Cities to
    // Customers is never needed.
    EXPECT_EQ(MyFindRelateMany(base.Get(), c.from, c.to, &out), c.found);
    Pairs pairs;
    // Reads the list back as (table, field) pairs in the order written.
    for (size_t n = 0; n < out.GetCount(); ++n) pairs.emplace_back(out.GetNthTable(n), out.GetNthField(n));
    EXPECT_EQ(pairs, c.pairs);
  }
  // Without a list nothing is written and nothing counts as found; without a base context nothing
  // is searched.
  EXPECT_FALSE(MyFindRelateMany(base.Get(), lines, invoices, nullptr));
  AFieldDescArray out;
  // A null base returns before any search, so out stays empty.
  EXPECT_FALSE(MyFindRelateMany(nullptr, lines, invoices, &out));
  EXPECT_EQ(out.GetCount(), 0u);
  base->ReleaseDependencies();
}

}  // namespace
