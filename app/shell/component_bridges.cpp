// The engine's bridge to the application.
#include "app/shell/component_bridges.h"

#include "structure/q7_database.h"

CStrataBase* VComponentBridgeStrata::GetMainBase() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? database->GetStrataBase() : nullptr;
}

bool VComponentBridgeStrata::WithObjectSyntax() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  return database ? database->WithDotSyntax() : true;
}

kelp::VError VComponentBridgeStrata::ConvertImageToPreferredFormat(kelp::VValueSingle&,
                                                                   const std::vector<kelp::VString>&) {
  return kelp::VE_OK;
}
