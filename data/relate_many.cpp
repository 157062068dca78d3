// MyFindRelateMany: a depth-first walk of the many-to-one relations between tables.
#include "data/relate_many.h"

#include <algorithm>
#include <vector>

#include "language/runtime/base_context.h"
#include "language/runtime/table_context.h"
#include "language/runtime/current_process.h"
#include "data/field_desc_array.h"
#include "structure/strata_table_proxy.h"

namespace {

// Holds the state of one search: fVisited gathers each table entered, so a table reached again by
// another path is skipped rather than walked twice.
class RelationChainSearch {
 public:
  RelationChainSearch(VDBBaseContext* base, int16_t target, AFieldDescArray* out)
      : fBase(base), fTarget(target), fOut(out) {}

  // Whether table leads to the target; on the way back the relations of the chain are written out.
  // A table stays visited once explored in vain.
  bool Visit(int16_t table) {
    fVisited.push_back(table);
    // Reaching the target writes nothing here; the caller's frame writes the relation that led
    // here. When the start is the target, out stays empty.
    if (table == fTarget) return true;
    VDBTableContext* context = fBase->GetTableContext(table, true);
    if (!context || !context->GetTable()) return false;
    // Fields are walked in field order until the iterator gives field number 0; the first field
    // whose chain reaches the target wins.
    for (VFieldIterator it(context->GetTable()); it.GetFieldNo() != 0; ++it) {
      int16_t field = it.GetFieldNo();
      int16_t destinationField = 0;
      VDBTableContext* destination = context->GetLinkDestination(field, &destinationField);
      // Fields without a many-to-one relation give no destination or destination field 0.
      if (!destination || destinationField == 0) continue;
      int16_t destinationTable = destination->GetTableNumber();
      // Skipping visited tables ends cycles such as Customers to Cities and back.
      if (std::find(fVisited.begin(), fVisited.end(), destinationTable) != fVisited.end()) continue;
      if (!Visit(destinationTable)) continue;
      if (fOut) {
        // Deeper frames write first, so for Lines to Invoices to Customers out holds
        // (Customers,1), (Invoices,2), then (Invoices,1), (Lines,3).
        fOut->AddFileField(destinationTable, destinationField);
        fOut->AddFileField(table, field);
      }
      fVisited.erase(std::find(fVisited.begin(), fVisited.end(), destinationTable));
      return true;
    }
    return false;
  }

 private:
  VDBBaseContext* fBase;
  int16_t fTarget;
  AFieldDescArray* fOut;
  std::vector<int16_t> fVisited;
};

}  // namespace

bool MyFindRelateMany(VDBBaseContext* base, int16_t fromTable, int16_t toTable, AFieldDescArray* out) {
  if (!base) return false;
  // The result of Visit is not used: the answer comes from out, so with a null out a chain that
  // was found still gives false.
  RelationChainSearch(base, toTable, out).Visit(fromTable);
  // A found chain adds two pairs per relation, so at least two; a start that is the target adds
  // none.
  return out && out->GetCount() > 1;
}

bool MyFindRelateMany(int16_t fromTable, int16_t toTable, AFieldDescArray* out) {
  return MyFindRelateMany(GetCurrentProcessBaseContext(), fromTable, toTable, out);
}
