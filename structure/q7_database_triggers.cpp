// The database's table triggers (which table has one for which event, the switch for all of them)
// and the settings that tell the data contexts how to run query formulas.
#include "structure/q7_database.h"

#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_table_proxy.h"

namespace {

// The boolean setting name of the settings' "server/misc" element; true when absent.
bool GetServerMiscSetting(const kelp::VValueBag* settings, const char* name) {
  const kelp::VValueBag* server = settings ? settings->GetUniqueElement(kelp::VString("server")) : nullptr;
  const kelp::VValueBag* misc = server ? server->GetUniqueElement(kelp::VString("misc")) : nullptr;
  bool value = true;
  if (misc && misc->GetBool(kelp::VString(name), value)) return value;
  return true;
}

}  // namespace

bool VQ7Database::IsTriggerDefined(VStrataTableProxy* table, uint8_t event) const {
  if (!table) return false;
  bool flag = false;
  switch (event) {
    case 1: flag = table->HasTriggerOnSavingNew(); break;
    case 2: flag = table->HasTriggerOnSavingExisting(); break;
    case 3: flag = table->HasTriggerOnDeleting(); break;
    case 4: flag = table->HasTriggerOnLoading(); break;
    default: return false;
  }
  return flag && GetTriggerMethodID(table) != 0;
}

bool VQ7Database::QueryByFormulaOnServer() const {
  return GetServerMiscSetting(fSettings.Get(), "query_by_formula_on_server");
}

bool VQ7Database::QueryByFormulaUsesJoins() const {
  return GetServerMiscSetting(fSettings.Get(), "query_by_formula_uses_joins");
}
