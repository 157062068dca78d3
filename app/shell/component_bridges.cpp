// The engine's bridge to the application.
#include "app/shell/component_bridges.h"

#include "process/method_executor.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "web/web_settings.h"

using kelp::VString;

CStrataBase* VComponentBridgeStrata::GetMainBase() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? database->GetStrataBase() : nullptr;
}

bool VComponentBridgeStrata::WithObjectSyntax() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database && database->WithDotSyntax();
}

kelp::VError VComponentBridgeStrata::ConvertImageToPreferredFormat(kelp::VValueSingle&,
                                                                   const std::vector<kelp::VString>&) {
  return kelp::VE_OK;
}

bool VComponentBridgeStrata::GetGroupNameByID(kelp::sLONG id, VString& outName) {
  if (id == VSecurityManager::NOBODY) {
    outName = VString("<NOBODY>");
    return true;
  }
  if (id == VSecurityManager::EVERYONE) {
    outName = VString("<EVERYBODY>");
    return true;
  }
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  return security && security->GetGroupNameByID(id, outName);
}

kelp::VError VComponentBridgeStrata::DescribePermissionsForSchema(kelp::sLONG schemaID, kelp::sLONG outGroups[3],
                                                                  VString outNames[3]) {
  const VString notAvailable("<NOT AVAILABLE>");
  for (int i = 0; i < 3; ++i) outGroups[i] = VSecurityManager::NOBODY;
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  if (!security || !security->SQLSchemaExists(int32_t(schemaID))) {
    for (int i = 0; i < 3; ++i) outNames[i].AppendString(notAvailable);
    return MakeBridgeError(kBridgeErrNoSuchSchema);
  }
  for (int i = 0; i < 3; ++i) outNames[i].Clear();
  int32_t groups[3] = {VSecurityManager::NOBODY, VSecurityManager::NOBODY, VSecurityManager::NOBODY};
  const kelp::VError error = security->SQLSchemaDescribe(int32_t(schemaID), &groups[0], &groups[1], &groups[2]);
  if (error != kelp::VE_OK) {
    for (int i = 0; i < 3; ++i) outNames[i].AppendString(notAvailable);
    return error;
  }
  for (int i = 0; i < 3; ++i) {
    outGroups[i] = groups[i];
    GetGroupNameByID(groups[i], outNames[i]);
  }
  return kelp::VE_OK;
}

bool VComponentBridgeStrata::GetQ7Methods(std::vector<PublicQ7MethodInfo>& outMethods) {
  outMethods.clear();
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VMethodList_resource* list = database ? database->GetMethodList() : nullptr;
  if (!list) return false;
  std::vector<kelp::VRefPtr<const VMethodInfo_resource>> methods;
  list->GetRESTMethods(0, methods);
  outMethods.resize(methods.size());
  for (size_t i = 0; i < methods.size(); ++i) {
    methods[i]->GetName(outMethods[i].fName);
    if (VStrataTableProxy* table = GetCritHandle(methods[i]->GetRESTTable())) table->GetName(outMethods[i].fTableName);
    outMethods[i].fRESTMode = methods[i]->GetRESTMode();
  }
  return false;
}

bool VComponentBridgeStrata::AcceptRestConnection(const VString&, const VString&, const kelp::VUUID&, const VString&,
                                                  bool) {
  return false;
}

kelp::sLONG VComponentBridgeStrata::GetRESTAccessGroup() { return VWebSettings::Get().GetRESTAccessGroup(); }
