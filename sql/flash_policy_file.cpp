// The location of the SQL server's socket policy file.
#include "sql/flash_policy_file.h"

#include "structure/q7_database.h"

using namespace kelp;

VFlashPolicyFile::VFlashPolicyFile(VQ7Database* database) {
  if (!database) database = VQ7Database::GetApplicationDatabase();
  if (!database || database->GetStructureFilePath().IsEmpty()) return;
  VFilePath folder = database->GetStructureFilePath();
  if (!folder.ToParent() || !folder.ToSubFolder(VString("Preferences")) || !folder.ToSubFolder(VString("SQL")) ||
      !folder.ToSubFolder(VString("Flash")))
    return;
  VFilePath disabled = folder;
  disabled.ToSubFile(VString("disabled_socketpolicy.xml"));
  auto file = VRefPtr<VFile>::Adopt(new VFile(disabled));
  if (file->Exists()) {
    fFile = file;
    fActive = false;
    return;
  }
  VFilePath active = folder;
  active.ToSubFile(VString("socketpolicy.xml"));
  fFile = VRefPtr<VFile>::Adopt(new VFile(active));
  fActive = true;
}

bool VFlashPolicyFile::AllowsRequests(bool) const {
  // Browser plug-ins that asked for socket policies are gone; answering them only opens the
  // server's port to pages of any site.
  return false;
}
