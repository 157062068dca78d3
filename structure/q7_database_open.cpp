// The database object's steps shared by the open sequences of its kinds.
#include "structure/q7_database.h"
#include "structure/form_list.h"
#include "structure/pseudo_resources.h"

namespace {

constexpr uint32_t kOldFormsType = 0x464F5635;  // 'FOV5'

}  // namespace

void VQ7Database::SetProjectFormList(VFormList* list) { fProjectFormList.reset(list); }

bool VQ7Database::_Init_Constants(bool) { return true; }

bool VQ7Database::_Init_Filters() { return true; }

bool VQ7Database::_Init_FileSystems() { return true; }

bool VQ7Database::_ConvertV5Forms() {
  CPseudoResManager* manager = GetResourceManager();
  if (!manager || !manager->GetCurFile()) return true;
  return manager->GetResSize(kOldFormsType, 1) <= 0;
}
